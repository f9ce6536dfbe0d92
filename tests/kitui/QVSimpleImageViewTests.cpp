/*
 * Tests the remote image view against a local picture server in a child process, then the
 * screen-dependent pickers, bar button helpers and the counting label. The loading tests start
 * requests, pump the environment with runUntil until the completion blocks have set their Result,
 * and only then look at the picture and the loading state. They declare the server before the
 * environment, so it is stopped after the environment is gone. Main screen, default config and
 * decode observer are shared by the whole process, so tests set what they need and the latter two
 * are put back.
 */
#include "KitUITestSupport.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "kit/QVConfig.h"
#include "kit/QVPictureDecoder.h"
#include "kitui/QVJumpNumberLabel.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVSimpleImageView.h"
#include "ns/Thread.h"
#include "tests/support/Ports.h"
#include "ui/BarItems.h"
#include "ui/ImageView.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/SimpleControls.h"

#include <atomic>
#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using kitui_test::describe;
using kitui_test::useDevice;

namespace {

// The picture server of image_server.py on a free port, stopped by its pid.
class ImageServer {
public:
    ImageServer()
        : m_port(test::freePort())
    {
        // The strings are built before the fork, so the child has nothing left to do but start
        // Python.
        std::string script = (test::sourceDir() / "tests/kitui/image_server.py").string();
        std::string port = std::to_string(m_port);
        m_pid = fork();
        if (m_pid == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the child at once, without running the
            // exit handlers and buffer flushes it inherited from the test process.
            _exit(127);
        }
        // The server needs a moment to start; without the wait the first request could be refused.
        // The check is a non-fatal EXPECT because googletest's ASSERT macros cannot be used in a
        // constructor.
        EXPECT_TRUE(test::waitForPort(m_port));
    }
    ~ImageServer()
    {
        // After a failed fork the pid is -1, and kill with -1 would signal every process the user
        // may signal. waitpid then collects the child, so that no zombie stays behind.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    uint16_t m_port;
    pid_t m_pid { -1 };
};

// Two flags, because a false answer and no answer yet are different: the tests wait for called and
// then judge shown.
struct Result {
    bool called { false };
    bool shown { false };
};

// Drawn at scale 1, so the size in points is also the size in pixels.
std::shared_ptr<cg::Image> plainImage(double width, double height)
{
    auto context = cg::BitmapContext::create({ width, height }, 1);
    context->setFillColor(cg::Color(0.2, 0.4, 0.8));
    context->fillRect({ 0, 0, width, height });
    return context->makeImage();
}

} // namespace

// Two loads in a row: the first answer arrives last and must not replace the picture of the load
// asked for last.
TEST(QVSimpleImageView, TheLastRequestedPictureWins)
{
    ImageServer server;
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto view = QVSimpleImageView::create({ 0, 0, 80, 40 });
    Result slow, fast;
    // The blocks write to locals by reference, so the test has to stay in this scope until both
    // have been called.
    view->asyncLoadWithURL(server.url("/slow.png"), [&](bool shown) { slow = { true, shown }; });
    EXPECT_TRUE(view->isLoading());
    EXPECT_TRUE(view->activityIndicatorView()->isAnimating());
    view->asyncLoadWithURL(server.url("/fast.png"), [&](bool shown) { fast = { true, shown }; });
    // The address follows the latest request at once, before either answer is in.
    EXPECT_EQ(view->URL(), server.url("/fast.png"));

    // Waiting for both answers is the point: with the fast one alone, the late slow picture would
    // not yet have had its chance to replace it.
    ASSERT_TRUE(environment.runUntil([&] { return slow.called && fast.called; }, 30));
    EXPECT_TRUE(fast.shown);
    // A load that was overtaken still calls its block, with false.
    EXPECT_FALSE(slow.shown);
    EXPECT_FALSE(view->isLoading());
    auto image = view->imageView()->image();
    ASSERT_TRUE(image);
    // Pixels read as alpha, red, green, blue from the top byte down, so this is opaque blue.
    EXPECT_EQ(image->pixelAt(1, 1), 0xff0000ffu);
    // Faded in over 0.3 s.
    auto fade = view->imageView()->layer()->animationForKey("opacity");
    ASSERT_TRUE(fade);
    EXPECT_DOUBLE_EQ(fade->duration(), QVSimpleImageView::kFadeDuration);
    // The alpha is already at its final value while the animation plays over it, so nothing has to
    // be set when the fade ends.
    EXPECT_EQ(view->imageView()->alpha(), 1.0);
}

TEST(QVSimpleImageView, BrokenPicturesEndInTheFailurePath)
{
    ImageServer server;
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    for (const char* path : { "/truncated.png", "/garbage.png", "/missing.png" }) {
        SCOPED_TRACE(path);
        // Each path gets a new view, so an empty image afterwards belongs to this load.
        auto view = QVSimpleImageView::create({ 0, 0, 80, 40 });
        Result result;
        int calls = 0;
        view->asyncLoadWithURL(server.url(path), [&](bool shown) {
            ++calls;
            result = { true, shown };
        });
        ASSERT_TRUE(environment.runUntil([&] { return result.called; }, 30));
        // Lets any work still queued finish, so that a second call of the block would show up in
        // the count.
        environment.runUntilIdle();
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(result.shown);
        EXPECT_FALSE(view->imageView()->image());
        EXPECT_FALSE(view->isLoading());
    }
    // Nothing listens here.
    auto view = QVSimpleImageView::create({ 0, 0, 80, 40 });
    // A refused connection has no HTTP answer at all, unlike the three paths above, yet has to end
    // in the same false result.
    Result refused;
    view->asyncLoadWithURL("http://127.0.0.1:" + std::to_string(test::freePort()) + "/x.png", [&](bool shown) {
        refused = { true, shown };
    });
    ASSERT_TRUE(environment.runUntil([&] { return refused.called; }, 30));
    EXPECT_FALSE(refused.shown);
}

// Pictures longer than the first room a load starts with are asked for again whole, and decoded
// within room for all of them: one announced longer, one coded with gzip that inflates past that
// room, and two views asking for one address together, the second joining the first's load.
TEST(QVSimpleImageView, PicturesLongerThanTheFirstRoomAreAskedForAgain)
{
    ImageServer server;
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    const std::vector<std::vector<std::string>> cases = {
        { "/stored.png" },
        { "/gzipped.png" },
        { "/shared.png", "/shared.png" },
    };
    for (auto& paths : cases) {
        SCOPED_TRACE(paths.front() + " x" + std::to_string(paths.size()));
        std::vector<std::shared_ptr<QVSimpleImageView>> views;
        // Sized once before the loads begin, because the blocks keep a reference to the vector and
        // write to their own index, which is captured by value.
        std::vector<Result> results(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            auto view = QVSimpleImageView::create({ 0, 0, 80, 40 });
            view->asyncLoadWithURL(server.url(paths[i]), [&results, i](bool shown) { results[i] = { true, shown }; });
            views.push_back(view);
        }
        ASSERT_TRUE(environment.runUntil(
            [&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r.called; }); }, 30));
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(results[i].shown);
            auto image = views[i]->imageView()->image();
            ASSERT_TRUE(image);
            EXPECT_EQ(image->pixelAt(1, 1), 0xff0000ffu);
        }
        // The count of body bytes in transit must return to zero in every case, including the
        // repeated and the joined loads. A remainder would mean that room taken for a body was not
        // given back.
        environment.runUntilIdle();
        EXPECT_EQ(QVPictureDecoder::bodyBytesOnTheirWay(), 0u);
    }
}

// A picture of 6000 x 6000 pixels in 100 KB, as a promotion feed may name: each view decodes it
// away from the main thread and keeps no more pixels than it shows it at on a 2x screen (a view
// fitted to one side bounds the other by the screen).
TEST(QVSimpleImageView, HugePicturesAreDecodedOffTheMainThreadAtTheSizeShown)
{
    ImageServer server;
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    // Follows useDevice so that this scale holds; the expected pixel sizes are points times 2.
    ui::Screen::mainScreen().configure({ 320, 568 }, 2);
    // Atomic because the observer may run on several decoding threads at once.
    std::atomic<int> onMainThread { 0 }, elsewhere { 0 };
    QVPictureDecoder::setDecodeObserverForTesting([&] { ++(ns::Thread::isMainThread() ? onMainThread : elsewhere); });
    // The picture is square, so one side is enough to describe the result. A 320 by 100 frame with
    // aspect fit shows it 100 points high, which is 200 pixels; 67 points give 134. The fitted
    // views take the bounding side of 50 points, so 100, and the view without a size takes the
    // 320-point screen width, so 640.
    struct Case {
        cg::Rect frame;
        int mode;
        uint32_t side;
    };
    const Case cases[] = {
        { { 0, 0, 320, 100 }, int(ui::ContentMode::ScaleAspectFit), 200 },
        { { 0, 0, 67, 67 }, 0, 134 },
        { { 0, 0, 300, 50 }, QVSimpleImageView::kContentModeFitHeight, 100 },
        { { 0, 0, 50, 300 }, QVSimpleImageView::kContentModeFitWidth, 100 },
        // Not laid out yet: the screen is the most it shows.
        { {}, 0, 640 },
    };
    std::vector<std::shared_ptr<QVSimpleImageView>> views;
    std::vector<Result> results(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto view = QVSimpleImageView::create(cases[i].frame);
        // Frame and mode together decide the decoded size, so both are in place before the load
        // starts.
        view->setImageContentMode(cases[i].mode);
        // The differing query gives each view its own address. With the same one, later views
        // could join the first load, and the decodes could not be counted per view.
        view->asyncLoadWithURL(server.url("/huge.png?n=" + std::to_string(i)), [&results, i](bool shown) {
            results[i] = { true, shown };
        });
        views.push_back(view);
    }
    ASSERT_TRUE(environment.runUntil(
        [&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r.called; }); }, 60));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].shown);
        auto image = views[i]->imageView()->image();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pixelWidth(), cases[i].side);
        EXPECT_EQ(image->pixelHeight(), cases[i].side);
    }
    EXPECT_EQ(onMainThread.load(), 0);
    // Exactly one decode for each view, five in all.
    EXPECT_EQ(elsewhere.load(), int(std::size(cases)));
    // The observer refers to the two local counters, so it is removed before they go out of scope.
    QVPictureDecoder::setDecodeObserverForTesting({});
}

TEST(QVSimpleImageView, FittingModes)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto view = QVSimpleImageView::create({ 0, 0, 300, 100 });
    view->imageView()->setImage(plainImage(100, 50));
    view->setImageContentMode(QVSimpleImageView::kContentModeFitHeight);
    // In the fit modes the frame itself carries the proportions, so the picture can simply fill
    // it.
    EXPECT_EQ(view->imageView()->contentMode(), ui::ContentMode::ScaleToFill);
    view->layoutIfNeeded();
    // The 50-point height grows to 100, a factor of 2, so the width becomes 200 and is centred at
    // (300 - 200) / 2 = 50.
    EXPECT_EQ(describe(view->imageView()->frame()), "50 0 200 100");
    view->setImageContentMode(QVSimpleImageView::kContentModeFitWidth);
    view->layoutIfNeeded();
    // The width grows from 100 to 300, a factor of 3. The height of 150 exceeds the view's 100 and
    // is centred at (100 - 150) / 2 = -25.
    EXPECT_EQ(describe(view->imageView()->frame()), "0 -25 300 150");
    view->setImageContentMode(int(ui::ContentMode::ScaleAspectFit));
    view->layoutIfNeeded();
    // An ordinary content mode is passed on to the image view, which then covers the whole view.
    EXPECT_EQ(describe(view->imageView()->frame()), "0 0 300 100");
    EXPECT_EQ(view->imageView()->contentMode(), ui::ContentMode::ScaleAspectFit);

    view->setHideActivityIndicator(true);
    view->setLoading(true);
    // Hiding the indicator changes what is seen, not the loading state.
    EXPECT_TRUE(view->isLoading());
}

TEST(QVKitUI, ObjectsByScreenKind)
{
    ns::TestEnvironment environment;
    // Turns missing strings into null pointers for the call, and a null result into "nil", so that
    // the table can use plain strings.
    auto pick = [](std::optional<std::string> a, std::optional<std::string> b, std::optional<std::string> c) {
        auto value
            = [](const std::optional<std::string>& s) { return s ? std::make_shared<std::string>(*s) : nullptr; };
        auto chosen = QVKitUI::objectWithObject(value(a), value(b), value(c));
        return chosen ? *chosen : std::string("nil");
    };
    // The first object is for 1x screens, the second for 2x and the third for the 568-point phone.
    // A missing one falls back to the one before it: on the tall phone c, then b, then a. The last
    // row shows that a 2x pad takes b even when c is given.
    struct Case {
        cg::Size screen;
        double scale;
        std::optional<std::string> a, b, c;
        const char* expected;
    } cases[] {
        { { 320, 480 }, 1, "a", "b", "c", "a" },
        { { 320, 480 }, 2, "a", std::nullopt, "c", "a" },
        { { 320, 480 }, 2, "a", "b", "c", "b" },
        { { 320, 568 }, 2, "a", std::nullopt, "c", "c" },
        { { 320, 568 }, 2, "a", "b", std::nullopt, "b" },
        { { 320, 568 }, 2, "a", std::nullopt, std::nullopt, "a" },
        { { 768, 1024 }, 2, "a", "b", "c", "b" },
    };
    for (auto& c : cases) {
        ui::Screen::mainScreen().configure(c.screen, c.scale);
        EXPECT_EQ(pick(c.a, c.b, c.c), c.expected) << c.screen.height << "@" << c.scale;
    }
}

TEST(QVKitUI, LayoutFixAndBarButtons)
{
    ns::TestEnvironment environment;
    // An empty spacer means the button must stand alone. With the fix off that is so for both tags
    // tried; with it on, tag 0 gets -5 on 7.0 but 5 on 6.1, tag 1 gets -11 on 7.0 only, and tag 2
    // gets none.
    struct Case {
        bool fix;
        const char* version;
        int tag;
        std::optional<double> spacer;
    } cases[] {
        { false, "7.0", 0, std::nullopt },
        { false, "7.0", 1, std::nullopt },
        { true, "7.0", 0, -5 },
        { true, "6.1", 0, 5 },
        { true, "7.0", 1, -11 },
        { true, "6.1", 1, std::nullopt },
        { true, "7.0", 2, std::nullopt },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " tag " + std::to_string(c.tag) + (c.fix ? " fix" : ""));
        useDevice(dev::UserInterfaceIdiom::Phone, ui::InterfaceOrientation::Portrait, c.version);
        ns::Dictionary configs;
        configs.set(QVKitUIFixIOS7NavigationItemOffset, c.fix);
        QVConfig::defaultConfig().setConfigs(configs);
        ui::NavigationItem item("Title");
        auto button = qv_barButtonItemWithTitle("Done", {}, false, true);
        button->setTag(c.tag);
        qv_setRightBarButtonItemWithLayoutFix(item, button);
        // The spacer comes first because right-hand items are listed from the screen edge inwards,
        // so its width moves the button.
        if (c.spacer) {
            ASSERT_EQ(item.rightBarButtonItems().size(), 2u);
            EXPECT_EQ(item.rightBarButtonItems()[0]->width(), *c.spacer);
            EXPECT_EQ(item.rightBarButtonItems()[1], button);
        } else {
            ASSERT_EQ(item.rightBarButtonItems().size(), 1u);
            EXPECT_EQ(item.rightBarButtonItem(), button);
        }
        EXPECT_EQ(button->style(), ui::BarButtonItemStyle::Done);
    }
    // The config is shared by the process; clearing it keeps the last row's setting from reaching
    // later tests.
    QVConfig::defaultConfig().setConfigs({});

    auto imageItem = qv_barButtonItemWithImage(plainImage(30, 30), nullptr, {}, false);
    auto custom = std::dynamic_pointer_cast<ui::Button>(imageItem->customView());
    ASSERT_TRUE(custom);
    EXPECT_EQ(imageItem->tag(), 0);
    EXPECT_TRUE(custom->adjustsImageWhenHighlighted());
    // Made 44 wide, then fitted to its 30-point picture.
    EXPECT_EQ(custom->frame().width(), 30);

    // At scale 2 the 20 by 10 point image has 40 by 20 pixels, so (20, 10) below is its middle.
    ui::Screen::mainScreen().configure({ 320, 568 }, 2);
    auto rounded = qv_imageWithColor(cg::Color(1, 0, 0), { 20, 10 }, 5);
    ASSERT_TRUE(rounded);
    EXPECT_EQ(rounded->pixelWidth(), 40u);
    EXPECT_EQ(rounded->pixelAt(20, 10), 0xffff0000u);
    // The shift leaves just the alpha byte. A radius of 5 is half the height, so the corner pixel
    // lies outside the curve and is clear.
    EXPECT_EQ(rounded->pixelAt(0, 0) >> 24, 0u);
    auto square = qv_imageWithColor(cg::Color(1, 0, 0), { 20, 10 });
    EXPECT_EQ(square->pixelAt(0, 0), 0xffff0000u);
}

// The count's values step by step, as the cubic ease in and out gives them (Python's arithmetic).
TEST(QVJumpNumberLabel, CountsWithACubicEase)
{
    ns::TestEnvironment environment;
    auto label = QVJumpNumberLabel::create();
    label->setNumber(0);
    EXPECT_EQ(label->text(), "0");
    label->jumpToNumber(100);
    std::ostringstream shown;
    // Forty-five firings cover the 41 steps from 0 to 40 and four more, which show that the text
    // stays at 100 once the count is over.
    for (int firing = 0; firing < 45; ++firing) {
        environment.advance(1.0 / 40);
        shown << label->text() << "\n";
    }
    // A quarter of the way, e = 0.015625 and f = 0.421875, so the value is 100 * 0.015625 / 0.4375
    // = 3.57 and shows as 4; halfway it is 50.
    std::string expected = test::python(R"(
out = []
for i in range(41):
    t = i / 40
    e, f = t ** 3, (1 - t) ** 3
    v = 100 * e / (e + f)
    out.append('%.0f' % (100 if v >= 100 else v))
out += ['100'] * 4
print('\n'.join(out))
)");
    EXPECT_EQ(shown.str(), expected);
    EXPECT_EQ(label->currentNumber(), 100);

    label->setAnimationFrame(0);
    // A frame count of zero is not kept but replaced by 30.
    EXPECT_EQ(label->animationFrame(), 30u);
    label->jumpToNumber(10);
    environment.advance(0.05);
    // Stopping partway does not freeze the number reached so far: the label goes straight to the
    // target.
    label->stopJump();
    EXPECT_EQ(label->text(), "10");
}
