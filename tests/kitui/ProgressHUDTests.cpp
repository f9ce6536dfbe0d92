/*
 * Checks when a progress HUD appears and goes away, how it lays out its box, and how it and the
 * tip box turn with the window they cover. A HUD is made for a host view and shown directly,
 * through showHUDAddedTo or around a task that runs on another thread. Delays run on the
 * environment's clock, so tests advance it to just before and just after a limit; the end of a
 * task is awaited with runUntil. A delegate counts how often the HUD reports being hidden.
 */
#include "KitUITestSupport.h"
#include "cg/Text.h"
#include "kitui/KitUIOrientation.h"
#include "kitui/ProgressHUD.h"
#include "kitui/TipBoxView.h"
#include "ns/Exception.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "ui/Label.h"
#include "ui/SimpleControls.h"
#include "ui/SystemNotifications.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

using kitui_test::appWindow;
using kitui_test::describe;
using kitui_test::useDevice;

namespace {

// Counts the calls instead of setting a flag, so a HUD reporting its end twice would be noticed.
struct HiddenRecorder : ProgressHUDDelegate {
    int hidden = 0;
    void hudWasHidden() override { ++hidden; }
};

} // namespace

// A grace time delays the HUD; without a task it still shows once the time is up.
TEST(ProgressHUD, GraceTimeWithoutATaskStillShows)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto host = ui::View::create({ 0, 0, 320, 480 });
    window->addSubview(host);
    auto hud = ProgressHUD::create(host);
    host->addSubview(hud);
    hud->setGraceTime(0.5);
    hud->show(false);
    EXPECT_EQ(hud->alpha(), 0);
    // The two steps enclose the grace time: 0.49 s is still short of 0.5, and 0.49 + 0.02 = 0.51
    // is past it. Without animation the alpha goes from 0 to 1 in one go.
    environment.advance(0.49);
    EXPECT_EQ(hud->alpha(), 0);
    environment.advance(0.02);
    EXPECT_EQ(hud->alpha(), 1);
    EXPECT_TRUE(hud->showStarted());

    // Hidden before the grace time is up: it never shows.
    auto quick = ProgressHUD::create(host);
    host->addSubview(quick);
    quick->setGraceTime(0.5);
    quick->show(false);
    quick->hide(false);
    // Waiting twice the grace time shows that hide also called off the pending appearance, not
    // just that it had not come yet.
    environment.advance(1);
    EXPECT_EQ(quick->alpha(), 0);
    EXPECT_FALSE(quick->showStarted());
}

TEST(ProgressHUD, ATaskEndingWithinTheGraceTimeNeverShows)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto recorder = std::make_shared<HiddenRecorder>();
    auto graced = ProgressHUD::create(window);
    window->addSubview(graced);
    graced->setDelegate(recorder);
    graced->setGraceTime(5);
    // Both values are written on the task's thread and read here, hence atomic. They start at the
    // values that fail the checks, so a task that never ran cannot pass.
    std::atomic<bool> ran { false };
    std::atomic<bool> onMain { true };
    graced->showWhileExecuting(
        [&] {
            onMain = ns::Thread::isMainThread();
            ran = true;
        },
        false);
    EXPECT_TRUE(graced->taskInProgress());
    ASSERT_TRUE(environment.runUntil([&] { return !graced->taskInProgress(); }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(onMain);
    // The delegate hears of the end even though the HUD was never seen, so an owner can rely on
    // the call to clean up.
    EXPECT_EQ(recorder->hidden, 1);
    // Goes past the 5 s grace time, to show that its timer no longer brings up a HUD whose task is
    // over.
    environment.advance(6);
    EXPECT_EQ(graced->alpha(), 0);
    EXPECT_FALSE(graced->showStarted());
}

TEST(ProgressHUD, ATaskLongerThanTheGraceTimeShowsAndHides)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto hud = ProgressHUD::create(window);
    window->addSubview(hud);
    hud->setGraceTime(0.2);
    // Keeps the task open for as long as the test needs. The task refers to these locals, so the
    // test must not return before it has ended; runUntil below waits for that.
    std::mutex lock;
    std::condition_variable wake;
    bool release = false;
    hud->showWhileExecuting(
        [&] {
            std::unique_lock guard(lock);
            // The condition is tested before waiting, so a release that comes before the task gets
            // here is not missed.
            wake.wait(guard, [&] { return release; });
        },
        false);
    environment.advance(0.3);
    // A check that carries on when it fails: returning here would leave the task waiting on locals
    // that no longer exist.
    EXPECT_EQ(hud->alpha(), 1);
    {
        std::lock_guard guard(lock);
        release = true;
    }
    wake.notify_all();
    ASSERT_TRUE(environment.runUntil([&] { return !hud->taskInProgress(); }));
    EXPECT_EQ(hud->alpha(), 0);
    EXPECT_TRUE(hud->isFinished());
}

TEST(ProgressHUD, MinimumShowTimeKeepsTheBox)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto recorder = std::make_shared<HiddenRecorder>();
    auto hud = ProgressHUD::showHUDAddedTo(window, true);
    hud->setDelegate(recorder);
    // The minimum is set while the HUD is already up and still counts, measured from its
    // appearance and not from the call to hide.
    hud->setMinShowTime(2);
    environment.advance(0.5);
    // True means a HUD was found, not that it has gone: hiding is put off. At 0.5 + 1.4 = 1.9 s
    // the box still stands; the next step passes 2 s and leaves room for the fade as well.
    EXPECT_TRUE(ProgressHUD::hideHUDForView(window, true));
    environment.advance(1.4);
    EXPECT_EQ(hud->alpha(), 1);
    EXPECT_EQ(recorder->hidden, 0);
    environment.advance(0.2 + ProgressHUD::kAnimationDuration);
    EXPECT_EQ(recorder->hidden, 1);
    EXPECT_EQ(hud->alpha(), 0);
    EXPECT_FALSE(hud->superview());
    // The finished HUD has left the window, so a second call finds nothing to hide.
    EXPECT_FALSE(ProgressHUD::hideHUDForView(window, true));
}

TEST(ProgressHUD, LayoutOfTheBoxAndItsTexts)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto host = ui::View::create({ 0, 0, 200, 300 });
    window->addSubview(host);
    auto hud = ProgressHUD::create(host);
    host->addSubview(hud);
    hud->layoutIfNeeded();
    cg::Size spinner = hud->indicator()->bounds().size;
    // With no text the box is the spinner with a margin of 20 points on each side.
    EXPECT_EQ(hud->width(), spinner.width + 40);
    EXPECT_EQ(hud->height(), spinner.height + 40);

    hud->setLabelText(std::string("Loading"));
    hud->setDetailsLabelText(std::string("An explanation far wider than the box can ever hold"));
    hud->layoutIfNeeded();
    cg::Size label = cg::sizeWithFont("Loading", cg::Font::boldSystemFont(16));
    cg::Size detail
        = cg::sizeWithFont("An explanation far wider than the box can ever hold", cg::Font::boldSystemFont(12));
    // Makes sure the text really is too wide; otherwise the cut checked below would prove nothing.
    ASSERT_GT(detail.width, 200 - 40);
    // The detail is cut to the HUD's width less four margins; the box takes the widest line.
    EXPECT_EQ(hud->detailsLabel()->frame().width(), 200 - 80);
    EXPECT_EQ(hud->width(), std::max({ spinner.width, label.width, 120.0 }) + 40);
    EXPECT_EQ(hud->height(), spinner.height + 40 + label.height + 4 + detail.height + 4);
    double indicatorY
        = std::floor((300 - spinner.height) / 2) - std::floor(label.height / 2 + 2) - std::floor(detail.height / 2 + 2);
    EXPECT_EQ(hud->indicator()->frame().y(), indicatorY);
    EXPECT_EQ(hud->label()->frame().y(), std::floor(indicatorY + spinner.height + 4));
    EXPECT_EQ(hud->detailsLabel()->frame().y(), hud->label()->frame().maxY() + 4);
}

TEST(ProgressHUD, ModesAndErrors)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto hud = ProgressHUD::create(window);
    EXPECT_TRUE(std::dynamic_pointer_cast<ui::ActivityIndicatorView>(hud->indicator()));
    hud->setMode(ProgressHUDMode::Determinate);
    auto pie = std::dynamic_pointer_cast<RoundProgressView>(hud->indicator());
    ASSERT_TRUE(pie);
    EXPECT_EQ(pie->bounds().size, (cg::Size { 37, 37 }));
    hud->setProgress(0.25);
    EXPECT_EQ(pie->progress(), 0.25);
    // Without a custom view the custom mode shows the spinner.
    hud->setMode(ProgressHUDMode::CustomView);
    EXPECT_TRUE(std::dynamic_pointer_cast<ui::ActivityIndicatorView>(hud->indicator()));

    // From another thread, the change lands on the main thread later.
    std::thread other([&] { hud->setLabelText(std::string("Elsewhere")); });
    // After the join the setter has returned, yet the text is still missing: the change waits for
    // the main thread, which takes it up in runUntilIdle.
    other.join();
    EXPECT_FALSE(hud->labelText());
    environment.runUntilIdle();
    EXPECT_EQ(hud->labelText(), "Elsewhere");

    try {
        ProgressHUD::create(nullptr);
        // Reached only when create did not throw; it fails the test, which would otherwise pass
        // without checking the name and reason.
        FAIL() << "no exception";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name(), "ProgressHUDViewIsNillException");
        EXPECT_EQ(exception.reason(), "The view used in the ProgressHUD initializer is nil.");
    }
}

// Over a window the HUD turns with the status bar and still covers the window exactly.
TEST(ProgressHUD, OverAWindowItTurnsAndCoversIt)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone, ui::InterfaceOrientation::LandscapeLeft);
    auto window = appWindow();
    auto hud = ProgressHUD::showHUDAddedTo(window, false);
    EXPECT_EQ(hud->transform(), cg::AffineTransform::rotation(-std::numbers::pi / 2));
    // The bounds are in the HUD's own turned coordinates, so width and height are swapped against
    // the 320 by 568 window. The frame is rounded to whole points because the cosine of a quarter
    // turn is not exactly 0 in floating point.
    EXPECT_EQ(hud->bounds().size, (cg::Size { 568, 320 }));
    EXPECT_EQ(hud->frame().integral(), (cg::Rect { 0, 0, 320, 568 }));

    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::Portrait);
    // The notification is posted after the status bar has changed, so a HUD reacting to it finds
    // the new orientation.
    ns::NotificationCenter::defaultCenter().post(ui::UIDeviceOrientationDidChangeNotification);
    EXPECT_TRUE(hud->transform().isIdentity());
    EXPECT_EQ(hud->frame(), (cg::Rect { 0, 0, 320, 568 }));
    hud->setLabelText(std::string("Wide enough"));
    hud->layoutIfNeeded();
    // A tolerance of one point allows for positions rounded down to whole points.
    EXPECT_NEAR(hud->label()->frame().midX(), 160, 1);
}

// A window already laid out in landscape (a pad launched that way, a turned device) needs no turn:
// the HUD and the tip box stand upright in it, the tip box at its centre.
TEST(ProgressHUD, OverAWindowAlreadyLaidOutInLandscapeNothingTurns)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Pad, ui::InterfaceOrientation::LandscapeRight);
    auto window = ui::Window::create(cg::Rect { 0, 0, 1024, 768 });
    window->makeKeyAndVisible();
    auto hud = ProgressHUD::showHUDAddedTo(window, false);
    EXPECT_TRUE(hud->transform().isIdentity());
    EXPECT_EQ(hud->frame(), (cg::Rect { 0, 0, 1024, 768 }));

    auto tip = TipBoxView::sharedTipBox();
    tip->labelText("Added", "", "IconTipCheck", true);
    EXPECT_TRUE(tip->square()->transform().isIdentity());
    EXPECT_EQ(tip->square()->center(), (cg::Point { 512, 384 }));

    // The same status bar over a window that stays portrait still turns both.
    auto portrait = appWindow();
    // The result is the turn a view needs inside the window, not the way the device is held. The
    // status bar is the same in all three calls: the portrait window needs its turn, the landscape
    // window needs none and gives Portrait, and without a window the status bar's orientation is
    // returned.
    EXPECT_EQ(kitui::orientationForWindow(portrait.get()), ui::InterfaceOrientation::LandscapeRight);
    EXPECT_EQ(kitui::orientationForWindow(window.get()), ui::InterfaceOrientation::Portrait);
    EXPECT_EQ(kitui::orientationForWindow(nullptr), ui::InterfaceOrientation::LandscapeRight);
}
