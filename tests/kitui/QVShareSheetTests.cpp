/*
 * Drives QVShareSheet on simulated phone and pad screens: a test sets the device, builds a sheet,
 * fills it with items, shows it, moves the test clock on, and then checks frames, delegate events
 * or lifetimes. Grid layout is compared as text, with expectedGrid working the cells out in Python
 * and actualGrid printing the real frames in the same form. Idiom and orientation decide widths,
 * height caps and the cancel button, so they have to be set first. Showing and hiding are
 * animated, so advance(0.3) precedes checks of a finished state, and layoutIfNeeded precedes
 * checks of child frames.
 */
#include "KitUITestSupport.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVPopoverView.h"
#include "kitui/QVShareSheet.h"
#include "ns/Exception.h"
#include "ns/NotificationCenter.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"
#include "ui/SystemNotifications.h"
#include "ui/Touch.h"

#include <cmath>
#include <sstream>

using kitui_test::appWindow;
using kitui_test::describe;
using kitui_test::useDevice;

namespace {

// The blocks leave their bool argument alone, so a tap on one of these items also hides the sheet.
// The log is captured as a plain pointer and has to outlive the items; with the default null the
// blocks do nothing.
std::vector<std::shared_ptr<QVShareSheetButtonItem>> shareItems(int count, std::vector<std::string>* log = nullptr)
{
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> items;
    for (int i = 0; i < count; ++i) {
        std::string title = "Item " + std::to_string(i);
        items.push_back(QVShareSheetButtonItem::buttonItemWithTitle(
            title, QVKitUIConstants::imageNamed("ShareSheetMail"), [log, title](bool*) {
                if (log)
                    log->push_back(title);
            }));
    }
    return items;
}

// Keeps the delegate calls in order of arrival, so one comparison of the vector checks both which
// calls came and their sequence.
struct Recorder : QVShareSheetDelegate {
    std::vector<std::string> events;
    void shareSheetWillShow(QVShareSheet&) override { events.push_back("willShow"); }
    void shareSheetDidShow(QVShareSheet&) override { events.push_back("didShow"); }
    void shareSheetWillHide(QVShareSheet&) override { events.push_back("willHide"); }
    void shareSheetDidHide(QVShareSheet&) override { events.push_back("didHide"); }
};

// Share items added together end up as cells of one grid view among the sheet's item views, so the
// grid has to be found by its type. The first match is returned, or null when the sheet has no
// grid.
std::shared_ptr<QVShareSheetGridView> onlyGrid(QVShareSheet& sheet)
{
    for (auto& view : sheet.itemViews()) {
        if (auto grid = std::dynamic_pointer_cast<QVShareSheetGridView>(view))
            return grid;
    }
    return nullptr;
}

// The grid's cells laid out by the rule "cells share the content width less the 1-point gaps; the
// last column takes what is left; rows are 46 high, 1 apart", worked out by Python.
std::string expectedGrid(double gridWidth, int columns, int count)
{
    // For width 300, 2 columns and 3 items there are 2 rows, so the height is 2 * 46 + 1 + 6 = 99.
    // The inner width is 294 and a cell is floor(293 / 2) = 146 wide; the last column starts at
    // 147 and takes the remaining 147. The heights stay Python integers and so print without a
    // decimal point, as a whole-numbered double does in the C++ stream.
    std::ostringstream input;
    input << gridWidth << " " << columns << " " << count << "\n";
    return test::python(R"(
import math, sys
w, columns, n = sys.stdin.read().split()
w, columns, n = float(w), int(columns), int(n)
rows = math.ceil(n / columns)
print('height', rows * 46 + max(rows - 1, 0) + 6)
inner = w - 6
cell = math.floor((inner - (columns - 1)) / columns)
for i in range(n):
    column, row = i % columns, i // columns
    x = column * (cell + 1)
    width = inner - x if column == columns - 1 else cell
    print('%g %g %g %g' % (x, row * 47, width, 46))
)",
        {}, input.str());
}

// Has to print exactly what the Python script prints, the height line first and then one line for
// each button in order, since the two are compared as strings. Placeholders are left out here and
// are covered by cellsAreWhole. The frames are meaningful only after the grid has been laid out.
std::string actualGrid(QVShareSheetGridView& grid)
{
    std::ostringstream out;
    out << "height " << grid.preferredHeight() << "\n";
    for (auto& button : grid.buttons())
        out << describe(button->frame()) << "\n";
    return out.str();
}

// Every cell lies whole inside the clipping content view, and no two cells overlap.
testing::AssertionResult cellsAreWhole(QVShareSheetGridView& grid)
{
    // Only the size of the bounds matters below: the cells' frames are measured from the content
    // view's top left corner, so its width and height are the limits.
    cg::Rect content = grid.contentView()->bounds();
    std::vector<cg::Rect> cells;
    for (auto& button : grid.buttons())
        cells.push_back(button->frame());
    // Hidden placeholders may keep frames that would count as overlaps, so just the shown ones
    // join the buttons.
    for (auto& placeholder : grid.placeholders()) {
        if (!placeholder->isHidden())
            cells.push_back(placeholder->frame());
    }
    // A cell that ends exactly on the right or bottom edge still counts as whole, because the
    // comparison is strict.
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].x() < 0 || cells[i].y() < 0 || cells[i].maxX() > content.width()
            || cells[i].maxY() > content.height())
            return testing::AssertionFailure()
                << "cell " << i << " (" << describe(cells[i]) << ") is cut by the content view " << describe(content);
        // Starting at i + 1 compares each pair once and keeps a cell from being tested against
        // itself.
        for (size_t j = i + 1; j < cells.size(); ++j) {
            if (cells[i].intersects(cells[j]))
                return testing::AssertionFailure() << "cells " << i << " and " << j << " overlap";
        }
    }
    return testing::AssertionSuccess();
}

// One device setup and the grid it must give. PrintTo is what googletest looks up to print a
// parameter; without it a failure would show the raw bytes of the struct.
struct GridCase {
    const char* name;
    dev::UserInterfaceIdiom idiom;
    ui::InterfaceOrientation orientation;
    // The sheet's width less its side padding: in landscape, for example, 568 - 2 * 20 = 528.
    double gridWidth;
    int columns;
    friend void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }
};

class ShareSheetGrid : public testing::TestWithParam<GridCase> { };

} // namespace

TEST_P(ShareSheetGrid, OneToTwelveItemsGiveWholeCells)
{
    const auto& param = GetParam();
    // With 2 or 3 columns, one to twelve items cover a lone cell, incomplete last rows and full
    // last rows.
    for (int count = 1; count <= 12; ++count) {
        SCOPED_TRACE(std::to_string(count) + " items");
        // A new environment for each count keeps windows and pending animations of one round out
        // of the next. It is declared before the window and the sheet, so it is destroyed after
        // them.
        ns::TestEnvironment environment;
        useDevice(param.idiom, param.orientation);
        auto window = appWindow();
        auto anchor = ui::View::create({ 300, 300, 40, 40 });
        window->addSubview(anchor);
        auto sheet = QVShareSheet::create(std::nullopt, std::string("Cancel"));
        sheet->addShareButtonItems(shareItems(count));
        // The pad presents the sheet from an anchor view, the phone from the window itself.
        if (param.idiom == dev::UserInterfaceIdiom::Pad)
            sheet->showFromView(anchor);
        else
            sheet->showInView(window);
        environment.advance(0.3);
        ASSERT_TRUE(sheet->isVisible());
        // Layout runs from the outside in: the sheet's pass gives the grid its frame, and the
        // grid's own pass then places the cells within it. Reading the cells after the first pass
        // alone could give stale frames.
        sheet->layoutIfNeeded();
        auto grid = onlyGrid(*sheet);
        ASSERT_TRUE(grid);
        grid->layoutIfNeeded();
        EXPECT_EQ(grid->numberOfColumns(), param.columns);
        EXPECT_EQ(grid->frame().width(), param.gridWidth);
        EXPECT_EQ(actualGrid(*grid), expectedGrid(param.gridWidth, param.columns, count));
        EXPECT_TRUE(cellsAreWhole(*grid));
        // An incomplete last row is filled out by placeholders; a full one shows none.
        size_t shown = 0;
        for (auto& placeholder : grid->placeholders())
            shown += !placeholder->isHidden();
        // Five items in 3 columns leave 5 % 3 = 2 in the last row, so 3 - 2 = 1 placeholder shows.
        // Six items leave no remainder; without the conditional the formula would give 3 instead
        // of 0.
        EXPECT_EQ(shown, count % param.columns ? param.columns - count % param.columns : 0);
    }
}

// The last argument turns each case's name into the test's suffix, which googletest requires to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Devices, ShareSheetGrid,
    testing::Values(
        GridCase { "PhonePortrait", dev::UserInterfaceIdiom::Phone, ui::InterfaceOrientation::Portrait, 300, 2 },
        GridCase { "PhoneLandscape", dev::UserInterfaceIdiom::Phone, ui::InterfaceOrientation::LandscapeLeft, 528, 3 },
        GridCase { "Pad", dev::UserInterfaceIdiom::Pad, ui::InterfaceOrientation::Portrait, 280, 2 }),
    [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

TEST(ShareSheet, ContentHeightsOfThePhone)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();

    auto cancelOnly = QVShareSheet::create(std::nullopt, std::string("Cancel"));
    cancelOnly->showInView(window);
    // The height is known as soon as showInView returns, without waiting for the animation. With
    // no title and no items it comes to 80.
    EXPECT_EQ(cancelOnly->preferredContentHeight(), 10 + 60 + 10);

    auto titled = QVShareSheet::create(std::string("Delete this course?"), std::string("Cancel"));
    titled->addDeleteButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Delete", nullptr, {}));
    titled->showInView(window);
    // The title wraps within the 300-point content width less 6, so it is measured at 294 points
    // with no limit on height. Measuring here instead of writing a number keeps the test
    // independent of the font's metrics.
    double titleHeight = cg::sizeWithFont("Delete this course?", cg::Font::boldSystemFont(15),
        { 300 - 6, cg::kUnboundedTextSize }, cg::LineBreakMode::WordWrap)
                             .height;
    // The fixed parts add up to 151, and the floor is taken once over the whole sum: a title 17.9
    // high would give floor(168.9) = 168.
    EXPECT_EQ(titled->preferredContentHeight(), std::floor(10 + titleHeight + 3 + 6 + 50 + 12 + 60 + 10));
    environment.advance(0.3);
    titled->layoutIfNeeded();
    // Without a title the first row starts at 10; with one, below the title.
    EXPECT_EQ(titled->titleLabel()->frame().y(), 10);
    // Here the title height is floored by itself before the 3 and 6 points below it are added:
    // 17.9 would put the row at 10 + 17 + 9 = 36.
    EXPECT_EQ(titled->itemViews()[0]->frame().y(), 10 + std::floor(titleHeight) + 9);
    // The button is placed from the sheet's bottom edge: it starts 60 above it and is 40 high,
    // which leaves 20 below.
    EXPECT_EQ(describe(titled->cancelButton()->frame()), describe({ 10, titled->bounds().height() - 60, 300, 40 }));

    // Tall content is capped, and scrolls above the fixed cancel button.
    auto tall = QVShareSheet::create(std::nullopt, std::string("Cancel"));
    // Ten rows of 50 with nine gaps of 6 take 554 points, well past the 400 expected below even
    // before the cancel button is counted.
    for (int i = 0; i < 10; ++i)
        tall->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Row", nullptr, {}));
    tall->showInView(window);
    EXPECT_EQ(tall->preferredHeight(), 400);
    environment.advance(0.3);
    tall->layoutIfNeeded();
    EXPECT_EQ(tall->frame().height(), 400);
    // The capped sheet still rests on the bottom edge of the 568-point screen, so its top is at
    // 168.
    EXPECT_EQ(tall->frame().maxY(), 568);
    // Content taller than the scroll view's frame is what makes the rows cut off by the cap
    // reachable.
    EXPECT_GT(tall->scrollView()->contentSize().height, tall->scrollView()->frame().height());
    EXPECT_EQ(tall->itemViews()[0]->frame().y(), 10);
}

TEST(ShareSheet, LandscapePhoneCapsAt300AndPadIsUncappedWithoutCancel)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone, ui::InterfaceOrientation::LandscapeRight);
    auto window = appWindow();
    auto sheet = QVShareSheet::create(std::nullopt, std::string("Cancel"));
    // Six rows need 6 * 50 + 5 * 6 = 330 points, already more than the landscape limit of 300.
    for (int i = 0; i < 6; ++i)
        sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Row", nullptr, {}));
    sheet->showInView(window);
    EXPECT_EQ(sheet->contentHorizontalPadding(), 20);
    EXPECT_EQ(sheet->preferredContentWidth(), 568 - 40);
    EXPECT_EQ(sheet->preferredHeight(), 300);

    // The device changes before the second sheet is created. On the pad the cancel title handed to
    // create is dropped, so neither a title nor a button exists even before the sheet is shown.
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto pad = QVShareSheet::create(std::nullopt, std::string("Cancel"));
    EXPECT_FALSE(pad->cancelTitle());
    EXPECT_FALSE(pad->cancelButton());
    for (int i = 0; i < 10; ++i)
        pad->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Row", nullptr, {}));
    EXPECT_EQ(pad->preferredWidth(), 300);
    EXPECT_EQ(pad->preferredContentWidth(), 280);
    // This comes to 574, above both phone caps, which shows that the pad applies neither. The
    // sheet has not been shown; its preferred sizes can be asked for without that.
    EXPECT_EQ(pad->preferredHeight(), 10 + 10 * 50 + 9 * 6 + 10);
}

TEST(ShareSheet, TapsRunTheBlockAndHide)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto recorder = std::make_shared<Recorder>();
    std::vector<std::string> log;
    // Watches the sheet without keeping it alive, so the test can tell when its last owner lets
    // go.
    std::weak_ptr<QVShareSheet> weak;
    {
        auto sheet = QVShareSheet::create(std::string("Share"), std::string("Cancel"));
        sheet->setDelegate(recorder);
        sheet->addShareButtonItems(shareItems(3, &log));
        // The block receives a pointer to the dismiss flag. Writing false keeps the sheet open
        // after the tap, while a block that leaves the flag alone lets it hide.
        sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Keep", nullptr, [&](bool* dismiss) {
            log.push_back("Keep");
            *dismiss = false;
        }));
        sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("No block", nullptr, {}));
        sheet->showInView(window);
        weak = sheet;
    }
    // The caller let go: the backdrop and the animation hold the sheet.
    ASSERT_FALSE(weak.expired());
    // willShow is sent during showInView itself; didShow waits for the animation to end.
    EXPECT_EQ(recorder->events, std::vector<std::string> { "willShow" });
    environment.advance(0.3);
    // A strong reference for the checks below. It has to be given up before the sheet is expected
    // to expire.
    auto sheet = weak.lock();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(recorder->events, (std::vector<std::string> { "willShow", "didShow" }));
    auto sheetWindow = sheet->sheetWindow();
    EXPECT_TRUE(sheetWindow->isKeyWindow());
    // Just above the status bar, so the sheet's window covers it too.
    EXPECT_EQ(sheetWindow->windowLevel(), ui::WindowLevelStatusBar + 0.1);

    // Adding while visible changes nothing.
    sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Late", nullptr, {}));
    // Three share items, "Keep" and "No block" make five; "Late" is not among them.
    EXPECT_EQ(sheet->items().size(), 5u);

    // A touch is given in window coordinates, so the view's bounds are converted with a null
    // target, which means the window. Pending layout is flushed first, or the tap could land where
    // the view used to be.
    auto tapView = [&](const std::shared_ptr<ui::View>& view) {
        sheetWindow->layoutIfNeeded();
        cg::Rect frame = view->convertRect(view->bounds(), nullptr);
        ui::tap(sheetWindow, frame.center());
    };
    // The three share items share one grid at index 0, so index 1 is the "Keep" row.
    tapView(sheet->itemViews()[1]);
    EXPECT_EQ(log, std::vector<std::string> { "Keep" });
    // Time enough for a hide to finish, so a sheet that wrongly began to hide would be caught by
    // the next check.
    environment.advance(0.3);
    EXPECT_TRUE(sheet->isVisible());

    auto grid = onlyGrid(*sheet);
    tapView(grid->buttons()[2]);
    EXPECT_EQ(log, (std::vector<std::string> { "Keep", "Item 2" }));
    // The block has run and the hide has begun before any time passes, while didHide has to wait
    // for the animation.
    EXPECT_EQ(recorder->events.back(), "willHide");
    // The running hide animation now has to keep the sheet alive until it has sent didHide.
    sheet = nullptr;
    environment.advance(0.3);
    EXPECT_EQ(recorder->events.back(), "didHide");
    // Once hidden, the sheet (and its window) are gone, and the application's window is key again.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(window->isKeyWindow());
}

// When the status bar turns, the sheet takes the size of the turned backdrop, not of the old one.
TEST(ShareSheet, FollowsTheStatusBarToLandscape)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto sheet = QVShareSheet::create(std::nullopt, std::string("Cancel"));
    sheet->addShareButtonItems(shareItems(5));
    sheet->showInView(window);
    environment.advance(0.3);
    // On the upright phone the sheet spans the 320-point width and its bottom edge lies at 568.
    EXPECT_EQ(describe(sheet->frame()), describe({ 0, 568 - sheet->preferredHeight(), 320, sheet->preferredHeight() }));

    // The new orientation is set before the notification goes out, because posting calls the
    // observers at once and they would otherwise still find the old one.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
    ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
    auto backdrop = sheet->backgroundView();
    // The backdrop is rotated inside a window that keeps its upright coordinates. Its own bounds
    // are therefore 568 by 320, while its frame, measured in the parent, still covers 320 by 568.
    // Taking the integral frame absorbs the rounding of the rotation.
    EXPECT_EQ(backdrop->bounds().size, (cg::Size { 568, 320 }));
    EXPECT_EQ(backdrop->frame().integral(), (cg::Rect { 0, 0, 320, 568 }));
    // Three columns now: five items make two rows.
    EXPECT_EQ(sheet->preferredContentWidth(), 568 - 40);
    // The sheet's frame is in the backdrop's turned coordinates, so its bottom edge is now at 320
    // and its width 568. preferredHeight is asked for again, as the change of columns and width
    // can alter it.
    EXPECT_EQ(describe(sheet->frame()), describe({ 0, 320 - sheet->preferredHeight(), 568, sheet->preferredHeight() }));
    sheet->layoutIfNeeded();
    auto grid = onlyGrid(*sheet);
    grid->layoutIfNeeded();
    EXPECT_EQ(grid->frame().width(), 528);
    EXPECT_TRUE(cellsAreWhole(*grid));
}

TEST(ShareSheet, ItemWithoutBlockAndCancelDismiss)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto sheet = QVShareSheet::create(std::nullopt, std::string("Cancel"));
    int cancelled = 0;
    sheet->setCancelBlock([&] { ++cancelled; });
    sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("No block", nullptr, {}));
    sheet->showInView(window);
    environment.advance(0.3);
    auto sheetWindow = sheet->sheetWindow();
    sheetWindow->layoutIfNeeded();
    auto row = sheet->itemViews()[0];
    ui::tap(sheetWindow, row->convertRect(row->bounds(), nullptr).center());
    environment.advance(0.3);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(sheet->superview());
    // Leaving through an item is not a cancellation, so the cancel block stays silent.
    EXPECT_EQ(cancelled, 0);

    auto second = QVShareSheet::create(std::nullopt, std::string("Cancel"));
    second->setCancelBlock([&] { ++cancelled; });
    second->showInView(window);
    environment.advance(0.3);
    auto secondWindow = second->sheetWindow();
    secondWindow->layoutIfNeeded();
    auto cancel = second->cancelButton();
    ui::tap(secondWindow, cancel->convertRect(cancel->bounds(), nullptr).center());
    // The cancel block runs with the tap, before the hide animation has had any time.
    EXPECT_EQ(cancelled, 1);
    environment.advance(0.3);
    EXPECT_FALSE(second->isVisible());
}

TEST(ShareSheet, MissingItemsAreProgrammingErrors)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto sheet = QVShareSheet::create(std::nullopt, std::nullopt);
    // Runs the call and hands back the exception's reason, or a text that matches none of the
    // expected ones when nothing is thrown. Both returns must have the type std::string, since the
    // lambda's return type is deduced. An exception of another type passes through and fails the
    // test.
    auto reasonOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const ns::Exception& exception) {
            EXPECT_EQ(exception.name(), ns::NSInvalidArgumentException);
            return exception.reason();
        }
        return std::string("no exception");
    };
    EXPECT_EQ(reasonOf([&] { sheet->addActionButtonItem(nullptr); }), "Button item can not be nil.");
    EXPECT_EQ(reasonOf([&] { sheet->addDeleteButtonItem(nullptr); }), "Button item can not be nil.");
    EXPECT_EQ(reasonOf([&] { sheet->addShareButtonItems(nullptr); }), "Button items can not be nil.");
    EXPECT_EQ(reasonOf([&] { sheet->addCustomViewItem(nullptr); }), "Button item can not be nil.");
    // Here the item itself exists and only its view is missing, which has a message of its own.
    EXPECT_EQ(reasonOf([&] { sheet->addCustomViewItem(QVShareSheetButtonItem::buttonItemWithCustomView(nullptr)); }),
        "Custom view can not be nil.");
    // A rejected call must leave nothing behind in the sheet.
    EXPECT_TRUE(sheet->items().empty());
}

TEST(ShareSheet, PadSheetLivesInAPopoverAndATapOutsideClosesIt)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto window = appWindow();
    auto anchor = ui::View::create({ 300, 900, 44, 44 });
    window->addSubview(anchor);
    auto recorder = std::make_shared<Recorder>();
    std::weak_ptr<QVShareSheet> weak;
    {
        // The sheet goes out of scope after it is shown, so from then on the presentation alone
        // has to keep it alive.
        auto sheet = QVShareSheet::create(std::string("Share"), std::string("Cancel"));
        sheet->setDelegate(recorder);
        sheet->addShareButtonItems(shareItems(4));
        sheet->showFromView(anchor);
        weak = sheet;
    }
    environment.advance(0.3);
    auto sheet = weak.lock();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    std::shared_ptr<QVPopoverView> popover;
    // Climbs from the sheet through its superviews until one is a popover. If the top is reached
    // without finding one, the pointer stays null and the assertion below stops the test.
    for (auto view = sheet->superview(); view && !popover; view = view->superview())
        popover = std::dynamic_pointer_cast<QVPopoverView>(view);
    ASSERT_TRUE(popover);
    EXPECT_EQ(sheet->bounds().width(), 300);
    // The anchor sits low on the screen: the panel opens above it, arrow down.
    EXPECT_EQ(popover->chromeView()->arrowDirection(), QVPopoverArrowDirectionDown);
    // These strong references would keep the sheet alive through the hide and make the expiry
    // check fail, so they are dropped before the tap.
    sheet = nullptr;
    popover = nullptr;

    // A tap on the dimmed area, away from the panel.
    ui::tap(window, { 100, 100 });
    environment.advance(0.3);
    // A tap outside sends the same four events in the same order as a sheet closed from inside.
    EXPECT_EQ(recorder->events, (std::vector<std::string> { "willShow", "didShow", "willHide", "didHide" }));
    EXPECT_TRUE(weak.expired());
    // The dimming and darkening views went with the popover.
    EXPECT_EQ(window->subviews().size(), 1u);
}

// A pad cell is 146 points wide; with the icon and insets, "Message" in bold 16 does not fit the
// room its title gets and must shrink instead of being cut.
TEST(ShareSheet, ShareTitlesShrinkToFitTheirCell)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto window = appWindow();
    auto anchor = ui::View::create({ 300, 900, 44, 44 });
    window->addSubview(anchor);
    auto sheet = QVShareSheet::create(std::string("Share"), std::string("Cancel"));
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> items;
    // Short and long titles are mixed, so some can keep their full size while others have to
    // shrink.
    for (const char* title : { "Mail", "Message", "Moments", "App Store" })
        items.push_back(
            QVShareSheetButtonItem::buttonItemWithTitle(title, QVKitUIConstants::imageNamed("ShareSheetMessage"), {}));
    sheet->addShareButtonItems(items);
    sheet->showFromView(anchor);
    environment.advance(0.3);
    auto grid = onlyGrid(*sheet);
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->buttons().size(), 4u);
    sheet->layoutIfNeeded();
    grid->layoutIfNeeded();
    bool anyShrunk = false;
    for (auto& button : grid->buttons()) {
        // The label gets its width from the button's own layout pass, which comes after those of
        // the sheet and the grid.
        button->layoutIfNeeded();
        auto label = button->titleLabel();
        ASSERT_TRUE(label);
        cg::Font drawn = label->drawnFont();
        SCOPED_TRACE(label->text());
        // The text is measured in the font actually drawn, not the one asked for; 0.01 point is
        // allowed for rounding.
        EXPECT_LE(cg::widthOfText(label->text(), drawn), label->bounds().width() + 0.01);
        EXPECT_LE(drawn.pointSize(), 16);
        anyShrunk = anyShrunk || drawn.pointSize() < 16;
    }
    // Without this the test would also pass if the titles all fitted at size 16 and the shrinking
    // never took place.
    EXPECT_TRUE(anyShrunk);
    // The sheet is closed and its animation played out while the environment still exists.
    sheet->dismiss();
    environment.advance(0.3);
}

// On the pad's 300-point sheet an action row's title keeps clear of its icon and shows whole, for
// long and short titles alike.
TEST(ShareSheet, ActionTitlesKeepClearOfTheirIcons)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto window = appWindow();
    auto anchor = ui::View::create({ 300, 900, 44, 44 });
    window->addSubview(anchor);
    auto sheet = QVShareSheet::create(std::string("Share"), std::string("Cancel"));
    for (const char* title : { "Send to a phone nearby", "Save to album", "Sina Weibo" })
        sheet->addActionButtonItem(
            QVShareSheetButtonItem::buttonItemWithTitle(title, cg::Image::named("ShareSheetNearbySend"), {}));
    sheet->showFromView(anchor);
    environment.advance(0.3);
    sheet->layoutIfNeeded();
    int rows = 0;
    for (auto& view : sheet->itemViews()) {
        // Item views of other kinds give null here and are skipped.
        auto button = std::dynamic_pointer_cast<QVShareSheetActionButton>(view);
        if (!button)
            continue;
        ++rows;
        button->layoutIfNeeded();
        auto label = button->titleLabel();
        auto icon = button->imageView();
        // The icon needs a real picture: an empty image view could have no extent, and the overlap
        // check would then pass without proving anything.
        ASSERT_TRUE(label && icon && icon->image());
        SCOPED_TRACE(label->text());
        EXPECT_TRUE(label->frame().intersection(icon->frame()).isEmpty())
            << "title from " << label->frame().x() << ", icon to " << icon->frame().maxX();
        EXPECT_LE(cg::widthOfText(label->text(), label->drawnFont()), label->bounds().width() + 0.01);
        EXPECT_LE(label->frame().maxX(), button->bounds().width());
    }
    // Guards against a loop that matched no view and so checked nothing.
    EXPECT_EQ(rows, 3);
    sheet->dismiss();
    environment.advance(0.3);
}
