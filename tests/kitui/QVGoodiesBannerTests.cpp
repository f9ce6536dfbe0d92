/*
 * Checks the layout of a banner's content in its styles, the glow of its button, its tracking
 * requests and what a tap does. The layout is written out as text and compared with the same table
 * computed by a Python script. The tests with a fixture run against a local web server, whose
 * request log shows which URLs were fetched, while a recorder registered with the tracker keeps
 * usage events. Requests arrive later than the call that causes them, so those tests wait before
 * counting.
 */
#include "KitUITestSupport.h"
#include "kit/QVAnalyticsTracker.h"
#include "kit/QVAppUtils.h"
#include "kit/QVGoody.h"
#include "kit/QVTracker.h"
#include "kitui/QVGoodiesBanner.h"
#include "kitui/QVSimpleImageView.h"
#include "ns/Format.h"
#include "support/ScriptServer.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/ViewController.h"

#include <fstream>

using kitui_test::describe;
using kitui_test::useDevice;

namespace {

// Keeps the events the usage tracker sends.
class EventRecorder : public QVAnalyticsTracker {
public:
    void start(const std::string&, double) override { }
    void stop() override { }
    ns::ErrorOr<void> trackEvent(const std::optional<std::string>& category, const std::optional<std::string>& action,
        const std::optional<std::string>& label, int64_t value) override
    {
        // One line per event, with the parts joined by slashes. A missing part becomes an empty
        // string, so it cannot be told from one that was sent empty.
        events.push_back(
            category.value_or("") + "/" + action.value_or("") + "/" + label.value_or("") + "/" + std::to_string(value));
        return {};
    }
    std::vector<std::string> events;
};

// The same recorder stands in for both tracker generations, so an event is seen whichever of them
// it is sent to. One sent to both would appear twice, which a comparison of the whole list would
// catch.
std::shared_ptr<EventRecorder> recordEvents()
{
    auto recorder = std::make_shared<EventRecorder>();
    QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Legacy, recorder);
    QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Version3, recorder);
    return recorder;
}

// The names are those the Python table prints. A value outside the three gives "?", which occurs
// nowhere in the table and so fails the comparison.
const char* alignmentName(cg::TextAlignment alignment)
{
    switch (alignment) {
    case cg::TextAlignment::Left:
        return "left";
    case cg::TextAlignment::Center:
        return "center";
    case cg::TextAlignment::Right:
        return "right";
    }
    return "?";
}

// The wording must match the script character for character: "-" for a style without the label,
// "bold" only when it applies, and colours rounded to fixed decimals, so that 144 / 255 reads
// 0.565 on both sides.
std::string describeLabel(const std::shared_ptr<ui::Label>& label)
{
    if (!label)
        return "-";
    auto color = label->textColor();
    return describe(label->frame()) + " " + (label->font().isBold() ? "bold " : "")
        + ns::format("%g", label->font().pointSize()) + " " + alignmentName(label->textAlignment()) + " lines "
        + std::to_string(label->numberOfLines())
        + ns::format(" rgba %.3f %.3f %.3f %.2f", color.red(), color.green(), color.blue(), color.alpha());
}

} // namespace

// Every style on the phone and the pad at two widths: frames, fonts, alignment and colours of the
// content view's parts, against Python computing the layout table.
TEST(QVGoodiesBanner, StylesLayOutAsTheTableSays)
{
    ns::TestEnvironment environment;
    std::string actual;
    // Idiom, style and width are nested as in the script, because the 2 * 5 * 2 = 20 lines are
    // compared as one string; a different order would fail although the layouts agree.
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        useDevice(idiom);
        for (unsigned style = 0; style <= 4; ++style) {
            for (double width : { 320.0, 540.0 }) {
                auto content = QVGoodiesBannerContentView::create(style);
                content->setFrame({ 0, 0, width, 100 });
                // Frames of the parts are read only after this call, which places them for the
                // width just set.
                content->layoutIfNeeded();
                actual
                    += ns::format("%s %u %g | ", idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone", style, width);
                actual += (content->imageView() ? describe(content->imageView()->frame()) : std::string("-")) + " | ";
                actual
                    += describeLabel(content->textLabel()) + " | " + describeLabel(content->detailTextLabel()) + " | ";
                actual += describe(content->button()->frame()) + "\n";
                // The button lies on top.
                EXPECT_EQ(content->subviews().back(), content->button());
            }
        }
    }
    // In style 3 the measures follow the width: at 540 the picture starts at 540 - 100 = 440 and
    // the texts are 540 - 120 = 420 wide. A line count of 0 means no limit, used on the phone
    // where the pad allows 2. Style 4 has nothing but the button, and the button always fills the
    // whole content view.
    auto expected = test::python(R"(
def frame(x, y, w, h): return '%g %g %g %g' % (x, y, w, h)
for idiom in ('phone', 'pad'):
    pad = idiom == 'pad'
    for style in range(5):
        for W in (320, 540):
            lines = 2 if pad else 0
            image = {0: frame(0, 0, W, 100), 1: frame(15, 10, 50, 34), 2: frame(250, 10, 50, 34),
                     3: frame(W - 100, 28, 100, 68)}.get(style, '-')
            text, detail = '-', '-'
            if style == 1:
                text = '%s 12 %s lines %d rgba 0.333 0.333 0.333 1.00' % (frame(75, 10, 215, 35), 'right' if pad else 'left', lines)
            if style == 2:
                text = '%s bold 12 right lines %d rgba 1.000 1.000 1.000 1.00' % (frame(25, 10, 215, 35), lines)
            if style == 3:
                brown = 'rgba %.3f %.3f %.3f' % (144 / 255, 110 / 255, 56 / 255)
                text = '%s bold 13 %s lines %d %s 1.00' % (frame(0, 30, W - 120, 40), 'right' if pad else 'left', lines, brown)
                detail = '%s 12 right lines 1 %s 0.60' % (frame(0, 65, W - 120, 25), brown)
            print('%s %d %g | %s | %s | %s | %s' % (idiom, style, W, image, text, detail, frame(0, 0, W, 100)))
)");
    EXPECT_EQ(actual, expected);
}

// Whatever the style, the banner's button glows under a finger, over the picture and the texts.
TEST(QVGoodiesBanner, EveryStylesButtonGlowsWhenTouched)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    for (unsigned style = 0; style <= 4; ++style) {
        SCOPED_TRACE(style);
        auto content = QVGoodiesBannerContentView::create(style);
        content->setFrame({ 0, 0, 320, 80 });
        content->layoutIfNeeded();
        auto& button = content->button();
        EXPECT_TRUE(button->showsTouchWhenHighlighted());
        EXPECT_FALSE(button->touchGlowView());
        // The glow exists only while the button is highlighted. It sits in the middle of the 320
        // by 80 banner, at (160, 40), and the button stays the topmost subview while it glows.
        button->setHighlighted(true);
        auto glow = button->touchGlowView();
        ASSERT_TRUE(glow);
        EXPECT_EQ(glow->center(), (cg::Point { 160, 40 }));
        EXPECT_EQ(content->subviews().back(), button);
        button->setHighlighted(false);
        EXPECT_FALSE(button->touchGlowView());
    }
}

// Gives each test its own server, log and event recorder. Members are built in the order written:
// the folder before the log path inside it, and the path before the server that receives it. They
// are torn down in reverse, so the folder outlives the server.
class GoodiesBannerWithServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failure here keeps the test body from running, so it does not sit waiting for requests
        // that cannot arrive.
        ASSERT_TRUE(server.isRunning());
        useDevice(dev::UserInterfaceIdiom::Phone);
        recorder = recordEvents();
    }
    // The log is read afresh on each call because it grows while the test runs. If it cannot be
    // opened, the result is simply empty.
    std::vector<std::string> fetched()
    {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Whole lines are compared, so "GET /track?n=1" does not also count a line ending in "n=10".
    size_t count(const std::string& line)
    {
        auto lines = fetched();
        return size_t(std::count(lines.begin(), lines.end(), line));
    }

    test::TempDir folder;
    std::string log { (folder / "requests.log").string() };
    test::ScriptServer server { "tests/dev/web_server.py", { log } };
    ns::TestEnvironment environment;
    std::shared_ptr<EventRecorder> recorder;
};

// Each reload fires the entry's tracking URLs once and leaves one content view; an entry without
// a picture leaves the banner empty, without a button and without tracking.
TEST_F(GoodiesBannerWithServer, ReloadsTrackEveryTimeAndAPicturelessEntryStaysEmpty)
{
    ns::Dictionary entry;
    entry.set("pic", ns::Value(server.url("/pic.png")));
    entry.set("title", ns::Value("Title"));
    entry.set("url", ns::Value("http://a.example/x#inapp"));
    entry.set("clip", ns::Value(true));
    entry.set("tracker_urls", ns::Value(ns::Array { ns::Value(server.url("/track?n=1")) }));
    auto banner = QVGoodiesBanner::create({ 0, 0, 320, 110 });
    auto goody = QVGoody::goodyWithDictionary(entry);
    for (int i = 0; i < 3; ++i)
        banner->reloadDataWithStyle(3, goody);
    // Three reloads of the same entry have to give three requests, so tracking is not limited to
    // once per entry. Exactly one subview then shows that each reload replaced the content view
    // instead of adding another.
    ASSERT_TRUE(environment.runUntil([&] { return count("GET /track?n=1") == 3; }));
    EXPECT_EQ(banner->subviews().size(), 1u);
    ASSERT_TRUE(banner->contentView());
    EXPECT_TRUE(banner->contentView()->clipsToBounds());
    EXPECT_EQ(banner->contentView()->layer()->cornerRadius(), 6);
    EXPECT_EQ(banner->contentView()->textLabel()->text(), "Title");
    EXPECT_EQ(banner->contentView()->detailTextLabel()->text(), "Powered by Quorv");
    // Style 0 shows neither the title nor the line.
    banner->reloadDataWithStyle(0, goody);
    EXPECT_FALSE(banner->contentView()->textLabel());
    EXPECT_FALSE(banner->contentView()->detailTextLabel());

    // The copy differs from the first entry in having no picture and in its own tracking number,
    // so its requests can be told apart in the log.
    ns::Dictionary bare = entry;
    bare.remove("pic");
    bare.set("tracker_urls", ns::Value(ns::Array { ns::Value(server.url("/track?n=2")) }));
    auto empty = QVGoodiesBanner::create({ 0, 0, 320, 110 });
    empty->reloadDataWithStyle(1, QVGoody::goodyWithDictionary(bare));
    EXPECT_TRUE(empty->subviews().empty());
    EXPECT_FALSE(empty->contentView());
    // Lets queued tracking finish first; a count of 0 taken earlier might only mean that the
    // request was still on its way.
    QVTracker::sharedTracker().waitUntilAllOperationsAreFinishedForTesting();
    EXPECT_EQ(count("GET /track?n=2"), 0u);
}

// A tap on an "#inapp" entry opens the kit's browser over the presenting controller, full screen,
// and records "App"/"Honored" with the link.
TEST_F(GoodiesBannerWithServer, ATapRoutesTheLink)
{
    auto window = kitui_test::appWindow();
    auto root = ui::ViewController::create();
    ui::ViewController::setRootViewController(window, root);
    std::string opened;
    // Replaces the real browser with a plain controller and notes the link and type it was asked
    // for, here type 0.
    QVAppUtils::setBrowserFactory([&](const std::string& url, unsigned type) {
        opened = url + " " + std::to_string(type);
        return ui::ViewController::create();
    });
    ns::Dictionary entry;
    entry.set("pic", ns::Value(server.url("/pic.png")));
    entry.set("url", ns::Value("http://a.example/x#inapp"));
    auto banner = QVGoodiesBanner::create({ 0, 0, 320, 50 });
    // The controller is set before the tap because the browser is presented over it.
    banner->setViewControllerForPresenting(root);
    banner->reloadDataWithStyle(0, QVGoody::goodyWithDictionary(entry));
    banner->contentView()->button()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    EXPECT_EQ(opened, "http://a.example/x#inapp 0");
    ASSERT_TRUE(root->presentedViewController());
    EXPECT_EQ(root->presentedViewController()->modalPresentationStyle(), ui::ModalPresentationStyle::FullScreen);
    // The whole list is compared, so the order counts too: the browser event comes before the one
    // for the honoured link, and nothing else is recorded.
    EXPECT_EQ(recorder->events,
        (std::vector<std::string> {
            "App/Browser/http://a.example/x#inapp/-1", "App/Honored/http://a.example/x#inapp/-1" }));
    // The factory is shared by the process and refers to the local string above, so it is taken
    // out again before that string goes away.
    QVAppUtils::setBrowserFactory({});
}
