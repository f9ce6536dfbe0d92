/*
 * Runs the layout code of the More screens over tables of sizes and compares it with numbers
 * worked out in Python. The header, block, grid and honored-apps tests describe a case twice, as
 * C++ arguments and as JSON for one oracle script, then compare both outputs as text, so the two
 * sides must agree on the order of values and on number format. The strip and badge tests run
 * short Python snippets of their own, and a few literal frames can be checked by hand.
 */
#include "MoreTestSupport.h"

#include "cg/Image.h"
#include "cg/Text.h"
#include "ns/NotificationCenter.h"
#include "screens/more/HonoredApps.h"
#include "screens/more/QVMoreContentView.h"
#include "screens/more/QVMoreHeaderView.h"
#include "screens/more/SupportViewController.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"

#include <sstream>

// The More screens' frames against Python computing the same rules (more_geometry_oracle.py).
namespace {

// The script is read from the source tree, run without arguments and given the JSON on standard
// input. What it prints is returned unparsed, so callers compare whole strings.
std::string oracle(const std::string& json)
{
    return test::python(test::readFile(test::sourceDir() / "tests/more/more_geometry_oracle.py"), {}, json);
}

// One rectangle per line as x, y, width, height. An empty list gives an empty string, and a
// missing or extra rectangle fails the comparison just as a wrong number does.
std::string frames(const std::vector<cg::Rect>& rects)
{
    // Default stream formatting writes 73 rather than 73.0 and keeps six significant digits; the
    // Python side has to print the same form.
    std::ostringstream out;
    for (auto& r : rects)
        out << r.x() << " " << r.y() << " " << r.width() << " " << r.height() << "\n";
    return out.str();
}

} // namespace

TEST(MoreGeometry, HeaderButtonsShareTheWidthLeftByFixedOnes)
{
    struct Case {
        double width, height;
        // One entry per button; 0 marks a button without a width of its own, which takes a share
        // of what is left.
        std::vector<float> fixed;
    };
    const Case cases[] = {
        { 320, 58, { 0, 0, 0, 0 } },
        { 768, 58, { 0, 0, 0, 0 } },
        { 703, 58, { 0, 0, 0, 0 } },
        { 320, 58, { 0, 0, 50, 50 } },
        { 320, 58, { 50, 50, 50, 50 } },
        { 100, 58, { 0, 0, 0, 0 } },
        { 20, 30, { 0, 0, 0 } },
    };
    for (auto& c : cases) {
        std::ostringstream json;
        json << "{\"kind\": \"header\", \"bounds\": [" << c.width << ", " << c.height << "], \"fixed\": [";
        std::vector<double> heights;
        for (size_t i = 0; i < c.fixed.size(); ++i) {
            json << (i ? ", " : "") << c.fixed[i];
            // Heights differ by one point per button (40, 41, 42, 43), so a height applied to the
            // wrong button shows up in the frames.
            heights.push_back(40 + double(i));
        }
        // The JSON lists four heights even for the case with three buttons, while the C++ call
        // gets one per button, so 43 matters only when there is a fourth.
        json << "], \"heights\": [40, 41, 42, 43]}";
        SCOPED_TRACE(json.str());
        EXPECT_EQ(
            frames(QVMoreHeaderView::buttonFrames({ 0, 0, c.width, c.height }, c.fixed, heights)), oracle(json.str()));
    }
    // The four buttons of a 320-point phone header.
    auto four = QVMoreHeaderView::buttonFrames({ 0, 0, 320, 58 }, { 0, 0, 0, 0 }, { 40, 40, 40, 40 });
    // Each button has 5 points before it: 4 * (5 + 73) = 312 of the 320 points. The y of 9 centres
    // a height of 40 in 58, (58 - 40) / 2.
    EXPECT_EQ(frames(four), "5 9 73 40\n83 9 73 40\n161 9 73 40\n239 9 73 40\n");
}

TEST(MoreGeometry, BlocksFlowInRowsByColumnsLeadersInsetsAndGaps)
{
    using Block = QVMoreContentView::Block;
    // A page of every kind: a row (1 / 2 columns by orientation), a grid, a clipped banner, a pair of
    // clipped banners, one banner left alone in its pair row, an unclipped banner, the strip.
    struct Spec {
        unsigned columns;
        // A leader starts a new row even when the row before it still has a free column.
        bool leader;
        // Left inset, right inset, gap between columns, fitting height and set height, in the
        // order the initialisers below rely on.
        double il, ir, gap, fit, height;
    };
    const std::vector<Spec> specs {
        { 1, false, 0, 0, 0, 72, 65 },
        { 2, false, 0, 0, 0, 65, 65 },
        { 2, false, 0, 0, 0, 80, 65 },
        { 2, false, 0, 0, 0, 65, 65 },
        { 1, true, 0, 0, 0, 226, 0 },
        { 1, true, 7, 7, 10, 0, 90 },
        { 2, true, 7, 7, 10, 0, 60 },
        { 2, false, 7, 7, 10, 0, 60 },
        { 2, true, 7, 7, 10, 0, 44.5 },
        { 1, true, 0, 0, 0, 0, 120 },
        { 1, true, 0, 0, 0, 110, 0 },
    };
    // The last two widths are the tight ones: a padded pair gets (90 - 14 - 10) / 2 = 33 points a
    // column at 90, while at 0 the insets and gap alone exceed the page.
    for (double width : { 320.0, 768.0, 1024.0, 90.0, 0.0 }) {
        std::vector<Block> blocks;
        std::ostringstream json;
        json << "{\"kind\": \"rows\", \"width\": " << width << ", \"blocks\": [";
        for (size_t i = 0; i < specs.size(); ++i) {
            auto& s = specs[i];
            Block b;
            b.columns = s.columns;
            b.leader = s.leader;
            // Insets go top, left, bottom, right; just the horizontal two vary here and reach the
            // JSON.
            b.insets = { 0, s.il, 0, s.ir };
            b.gap = s.gap;
            b.fittingHeight = s.fit;
            b.height = s.height;
            blocks.push_back(b);
            json << (i ? ", " : "") << "{\"columns\": " << s.columns
                 << ", \"leader\": " << (s.leader ? "true" : "false") << ", \"insets\": [" << s.il << ", " << s.ir
                 << "], \"gap\": " << s.gap << ", \"fit\": " << s.fit << ", \"height\": " << s.height << "}";
        }
        json << "]}";
        SCOPED_TRACE(json.str());
        EXPECT_EQ(frames(QVMoreContentView::layoutBlocks(width, blocks)), oracle(json.str()));
    }
    // A clipping pair on a 320-point page.
    Block pair { 2, true, { 0, 7, 0, 7 }, 10, 0, 60 };
    // Only the leader flag differs, so the second block joins the first one's row. Each is (320 -
    // 7 - 7 - 10) / 2 = 148 wide, and the second starts at 7 + 148 + 10 = 165.
    Block second = pair;
    second.leader = false;
    EXPECT_EQ(frames(QVMoreContentView::layoutBlocks(320, { pair, second })), "7 0 148 60\n165 0 148 60\n");
}

TEST(MoreGeometry, AppGridOfAnyWidthAndCount)
{
    for (double width : { 320.0, 768.0, 1024.0, 161.0, 150.0, 86.0, 40.0, 0.0 }) {
        for (size_t count : { 1, 4, 5, 9 }) {
            std::ostringstream json;
            json << "{\"kind\": \"grid\", \"width\": " << width << ", \"count\": " << count << "}";
            SCOPED_TRACE(json.str());
            // The cell size is not part of the JSON, so the script has to assume the same 76 by
            // 95.
            auto layout = QVMoreHonoredAppGridView::layoutFor(width, count, { 76, 95 });
            // The content rectangle goes first, then the cells in index order, then the height
            // line; the script prints in this order.
            std::vector<cg::Rect> rects { layout.content };
            rects.insert(rects.end(), layout.cells.begin(), layout.cells.end());
            ns::Array items;
            for (size_t i = 0; i < count; ++i)
                items.push_back(ns::Value(ns::Dictionary { { "name", "App" } }));
            auto grid = QVMoreHonoredAppGridView::create(items);
            std::ostringstream height;
            height << "height " << grid->sizeThatFits({ width, 1000 }).height << "\n";
            EXPECT_EQ(frames(rects) + height.str(), oracle(json.str()));
            // The real view lays its cells out the same way.
            grid->setFrame({ 0, 0, width, 300 });
            // Forces the layout now, since the cell frames are read straight afterwards. The view
            // is given no cell size, so matching the computed cells also shows that its own is 76
            // by 95.
            grid->layoutIfNeeded();
            for (size_t k = 0; k < count; ++k)
                EXPECT_EQ(grid->honoredAppViews()[k]->frame(), layout.cells[k]);
        }
    }
}

TEST(MoreGeometry, InstalledStripPlacesIconsSideBySide)
{
    moretest::Device device;
    ns::Array items;
    for (int i = 0; i < 7; ++i)
        items.push_back(
            ns::Value(ns::Dictionary { { "name", "App" }, { "schemes", "app" + std::to_string(i) + "://" } }));
    auto strip = QVMoreInstalledAppsView::create(items);
    strip->setFrame({ 0, 0, 320, 110 });
    strip->layoutIfNeeded();
    std::vector<cg::Rect> icons;
    for (auto& icon : strip->honoredAppViews())
        icons.push_back(icon->frame());
    // Icons neither wrap nor shrink: the seventh starts at 65 * 6 + 5 = 395 and ends at 460, well
    // past the strip's 320 points.
    std::string expected = test::python("for k in range(7): print(65 * k + 5, 0, 65, 65)\n");
    EXPECT_EQ(frames(icons), expected);
    // The content starts 28 points down and takes the rest of the height, 28 + 82 = 110. The
    // fitting size below keeps the offered width and ignores the offered height.
    EXPECT_EQ(strip->contentView()->frame(), cg::Rect(0, 28, 320, 82));
    EXPECT_EQ(strip->sizeThatFits({ 500, 1000 }), (cg::Size { 500, 110 }));
}

TEST(MoreGeometry, HonoredAppsFramesAndHeights)
{
    moretest::Device device;
    struct Case {
        double width;
        int style;
        int notInstalled, installed, promoted;
    };
    const Case cases[] = {
        { 320, 1, 3, 1, 0 },
        { 320, 2, 5, 2, 1 },
        { 768, 2, 4, 0, 0 },
        { 703, 1, 0, 2, 1 },
        { 703, 2, 0, 0, 0 },
    };
    for (auto& c : cases) {
        auto view = HonoredApps::create({ 0, 0, c.width, 600 });
        ns::Array apps;
        for (int i = 0; i < c.notInstalled; ++i)
            apps.push_back(ns::Value(ns::Dictionary { { "schemes", "missing" + std::to_string(i) + "://" } }));
        for (int i = 0; i < c.installed; ++i)
            apps.push_back(ns::Value(ns::Dictionary { { "schemes", "here" + std::to_string(i) + "://" } }));
        // A promoted app passes the scheme check too, yet is expected in neither list: the second
        // case has 5 missing, 2 installed and 1 promoted, and must give lists of 5 and 2.
        for (int i = 0; i < c.promoted; ++i)
            apps.push_back(ns::Value(ns::Dictionary { { "schemes", "here-promo://" }, { "isPromote", true } }));
        // The app list and the scheme check are both set before the build, which needs them to
        // sort the apps. The check accepts schemes beginning with "here", so the result does not
        // depend on the machine.
        view->setAppsSource([apps] { return apps; });
        view->setSchemeCheck([](const std::string& scheme) { return scheme.rfind("here", 0) == 0; });
        view->buildAppsWithStyle(c.style);
        std::ostringstream json;
        json << "{\"kind\": \"honored\", \"width\": " << c.width << ", \"style\": " << c.style
             << ", \"count\": " << view->appsList().size() << ", \"installed\": " << view->myAppsList().size()
             << ", \"collected\": " << (c.notInstalled == 0 && c.installed > 0 ? "true" : "false") << "}";
        SCOPED_TRACE(json.str());
        std::vector<cg::Rect> rects;
        // With nothing missing this loop adds no frames, and the heights line alone is compared.
        for (size_t i = 0; i < view->appsList().size(); ++i)
            rects.push_back(view->getAppItemFrameAtIndex(i));
        std::ostringstream heights;
        heights << "heights " << view->getTitleHeight() << " " << view->getHonoredAppsViewHeight() << " "
                << view->getMyAppsViewHeight() << " " << view->getViewHeight() << "\n";
        EXPECT_EQ(frames(rects) + heights.str(), oracle(json.str()));
        // The JSON took its counts from the view, so a wrong split would reach both sides and
        // still match; these checks hold the counts against the case itself.
        EXPECT_EQ(view->appsList().size(), size_t(c.notInstalled));
        EXPECT_EQ(view->myAppsList().size(), size_t(c.installed + c.promoted > 0 ? c.installed : 0));
        // Having no apps at all, as in the last case, does not count as collected; at least one
        // must be installed.
        EXPECT_EQ(view->isAllCollected(), c.notInstalled == 0 && c.installed > 0);
    }
}

// Badges as wide as their text in the badge's face (PIL measuring the same font file) plus 10.
TEST(MoreGeometry, SupportBadgesAreTheirTextWidthPlusTen)
{
    moretest::Device device;
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    // Counts are stored before the screen loads. Product 001 gets none, which is why its badge is
    // expected to be hidden; badge numbers match product numbers and start at 1.
    defaults.setInteger(1, "com.quorvel.veltrane.donate.product.002.count");
    defaults.setInteger(12, "com.quorvel.veltrane.donate.product.003.count");
    auto screen = ui::ViewController::create<SupportViewController>();
    screen->view();
    EXPECT_TRUE(screen->badge(1)->isHidden());
    EXPECT_FALSE(screen->badge(2)->isHidden());
    EXPECT_EQ(screen->badge(2)->titleForState(ui::ControlStateNormal), "1");
    EXPECT_EQ(screen->badge(3)->titleForState(ui::ControlStateNormal), "12");
    std::string widths = test::python(R"(
import math, subprocess
from PIL import ImageFont
path = subprocess.run(['fc-match', '--format=%{file}', 'DejaVu Sans:bold'], capture_output=True, text=True).stdout
font = ImageFont.truetype(path, 13, layout_engine=ImageFont.Layout.RAQM)
# Measured text is rounded up to whole points, as the platform rounds it.
print(math.ceil(font.getlength('1')) + 10, math.ceil(font.getlength('12')) + 10)
)");
    // Stay 0 if the script prints nothing, so the width checks fail instead of reading unset
    // values.
    double one = 0, twelve = 0;
    std::istringstream(widths) >> one >> twelve;
    EXPECT_NEAR(screen->badge(2)->frame().width(), one, 0.5);
    EXPECT_NEAR(screen->badge(3)->frame().width(), twelve, 0.5);
    // A new purchase notification refreshes them.
    defaults.setInteger(0, "com.quorvel.veltrane.donate.product.003.count");
    ns::NotificationCenter::defaultCenter().post(
        "QVAppKitInAppPurchaseUpgradeDidSucceedNotification", "com.quorvel.veltrane.donate.product.003");
    // Lets queued main-thread work finish first, so the check holds whether the badge is refreshed
    // at once or on a later turn.
    device.environment.runUntilIdle();
    EXPECT_TRUE(screen->badge(3)->isHidden());
}
