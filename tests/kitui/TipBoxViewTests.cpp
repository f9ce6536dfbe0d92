#include "KitUITestSupport.h"
#include "kitui/TipBoxView.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "support/RegionGuard.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SystemNotifications.h"

#include <atomic>
#include <numbers>
#include <thread>

using kitui_test::useDevice;

namespace {

// The application's window, noting on which thread views come and go.
class RecordingWindow : public ui::Window {
public:
    static std::shared_ptr<RecordingWindow> create()
    {
        auto window = make<RecordingWindow>(cg::Rect { 0, 0, 320, 568 });
        window->makeKeyAndVisible();
        return window;
    }
    void didAddSubview(ui::View*) override { offMain += !ns::Thread::isMainThread(); }
    void willRemoveSubview(ui::View*) override { offMain += !ns::Thread::isMainThread(); }
    std::atomic<int> offMain { 0 };

protected:
    friend class ui::View;
    explicit RecordingWindow(const cg::Rect& frame)
        : Window(frame)
    {
    }
};

bool onScreen(const std::shared_ptr<ui::View>& square, const std::shared_ptr<ui::Window>& window)
{
    return square && square->superview() == window;
}

} // namespace

TEST(TipBoxView, ShowsInTheMiddleAndShrinksAway)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = RecordingWindow::create();
    auto tip = TipBoxView::sharedTipBox();
    EXPECT_EQ(tip, TipBoxView::sharedTipBox());
    tip->labelText("Followed", "Thanks for Support", "QVKitUIResource.bundle/IconTipCheck", true);
    auto square = tip->square();
    ASSERT_TRUE(onScreen(square, window));
    // Centred in the application frame (320 x 548), the frame's origin not added.
    EXPECT_EQ(kitui_test::describe(square->frame()), "96 210 128 128");
    EXPECT_EQ(tip->label()->frame().y(), 85);
    EXPECT_EQ(tip->descLabel()->text(), "Thanks for Support");
    EXPECT_TRUE(tip->tipImage()->image());

    environment.advance(TipBoxView::kPopDuration + TipBoxView::kShowTime + TipBoxView::kShrinkDuration - 0.01);
    EXPECT_TRUE(onScreen(square, window));
    EXPECT_EQ(square->transform(), cg::AffineTransform::scale(0.01, 0.01));
    environment.advance(0.02);
    EXPECT_FALSE(square->superview());

    // No description: the title stays at 90; a missing icon leaves the icon empty.
    tip->labelText("Add Succeed", "", "NoSuchIcon", true);
    EXPECT_EQ(tip->label()->frame().y(), 90);
    EXPECT_EQ(tip->descLabel()->text(), "");
    EXPECT_FALSE(tip->tipImage()->image());
    // The next tip starts unshrunk.
    EXPECT_TRUE(tip->square()->transform().isIdentity());
}

// Every tip the application shows ends inside the box in both of its languages: the title and the
// second line show whole, neither cut with "…" nor clipped.
TEST(TipBoxView, EveryTipShowsWholeInBothLanguages)
{
    ns::TestEnvironment environment;
    test::RegionGuard region;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = RecordingWindow::create();
    struct Tip {
        const char* title;
        const char* detail;
    };
    // The application's titles and second lines (the social kit's titles come without one).
    const Tip tips[] = {
        { "Add Succeed", "" },
        { "Add Failed", "NearbyAddFailedDetail" },
        { "Followed", "Thanks for Support" },
    };
    for (const char* language : { "en", "zh-Hans" }) {
        ns::Bundle::setPreferredLanguages({ language });
        for (auto& t : tips) {
            SCOPED_TRACE(testing::Message() << language << ": " << t.title << " / " << t.detail);
            std::string detail = *t.detail ? ns::localizedString(t.detail) : std::string();
            TipBoxView::sharedTipBox()->labelText(ns::localizedString(t.title), detail, "IconTipError.png", true);
            auto tip = TipBoxView::sharedTipBox();
            ASSERT_TRUE(onScreen(tip->square(), window));
            EXPECT_EQ(tip->descLabel()->text(), detail);
            EXPECT_FALSE(tip->label()->isTextCut()) << tip->label()->text();
            EXPECT_FALSE(tip->descLabel()->isTextCut()) << tip->descLabel()->text();
            // Both lines lie inside the box, one below the other.
            cg::Rect box = tip->square()->bounds();
            auto inside = [&](const cg::Rect& frame) {
                return frame.x() >= box.x() && frame.y() >= box.y() && frame.maxX() <= box.maxX()
                    && frame.maxY() <= box.maxY();
            };
            EXPECT_TRUE(inside(tip->label()->frame())) << kitui_test::describe(tip->label()->frame());
            if (!detail.empty()) {
                EXPECT_TRUE(inside(tip->descLabel()->frame())) << kitui_test::describe(tip->descLabel()->frame());
                EXPECT_LE(tip->label()->frame().maxY(), tip->descLabel()->frame().y() + 1);
            }
            environment.advance(TipBoxView::kPopDuration + TipBoxView::kShowTime + TipBoxView::kShrinkDuration + 0.1);
        }
    }
}

// The box is one view reused by every tip: what an earlier tip's animations do when they end
// never reaches the tip shown after it.
TEST(TipBoxView, AnEarlierTipNeverShrinksOrRemovesALaterOne)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = RecordingWindow::create();
    auto tip = TipBoxView::sharedTipBox();

    tip->labelText("First", "", "QVKitUIResource.bundle/IconSad", true);
    environment.advance(0.1);
    tip->labelText("Second", "", "QVKitUIResource.bundle/IconTipCheck", true);
    environment.runUntilIdle();
    auto square = tip->square();
    // The first tip's pop-in was cut short; the second is still popping in, unshrunk.
    EXPECT_TRUE(square->transform().isIdentity());
    EXPECT_EQ(tip->label()->text(), "Second");
    environment.advance(0.25); // t = 0.35
    EXPECT_TRUE(square->transform().isIdentity());

    // A third tip while the second shrinks; the second's removal must not take the third away.
    environment.advance(1.1); // t = 1.45: the second shrinks from 1.4 to 1.7
    tip->labelText("Third", "", "QVKitUIResource.bundle/IconTipCheck", true);
    environment.runUntilIdle();
    EXPECT_TRUE(onScreen(square, window));
    EXPECT_TRUE(square->transform().isIdentity());
    environment.advance(0.3); // t = 1.75
    EXPECT_TRUE(onScreen(square, window));
    EXPECT_EQ(tip->label()->text(), "Third");
    environment.advance(1.3); // t = 3.05: the third ends at 1.45 + 1.6
    EXPECT_FALSE(square->superview());
    EXPECT_EQ(window->offMain, 0);
}

TEST(TipBoxView, ATipFromAnotherThreadIsBuiltOnTheMainThread)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = RecordingWindow::create();
    auto tip = TipBoxView::sharedTipBox();
    tip->labelText("Earlier", "", "IconTipCheck", false);
    ASSERT_TRUE(onScreen(tip->square(), window));

    std::atomic<bool> returned { false };
    std::thread caller([&] {
        tip->labelText("Share Posted", "", "IconTipCheck", true);
        returned = true;
    });
    // The caller waits until the main thread has put the box up.
    EXPECT_TRUE(environment.runUntil([&] { return returned.load(); }));
    caller.join();
    EXPECT_TRUE(onScreen(tip->square(), window));
    EXPECT_EQ(tip->label()->text(), "Share Posted");
    EXPECT_EQ(window->offMain, 0);
}

TEST(TipBoxView, TurnsWithTheStatusBarAndStaysTurnedWhileShrinking)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone, ui::InterfaceOrientation::LandscapeLeft);
    auto window = RecordingWindow::create();
    auto tip = TipBoxView::sharedTipBox();
    tip->labelText("Followed", "", "IconTipCheck", true);
    auto turn = cg::AffineTransform::rotation(-std::numbers::pi / 2);
    EXPECT_EQ(tip->square()->transform(), turn);
    environment.advance(0.35);
    EXPECT_EQ(tip->square()->transform(), turn.concat(cg::AffineTransform::scale(0.01, 0.01)));

    // A device turn re-applies the rotation on a later turn of the main thread.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::PortraitUpsideDown);
    ns::NotificationCenter::defaultCenter().post(ui::UIDeviceOrientationDidChangeNotification);
    EXPECT_EQ(tip->rotationTransform(), turn);
    environment.runUntilIdle();
    EXPECT_EQ(tip->rotationTransform(), cg::AffineTransform::rotation(std::numbers::pi));
}
