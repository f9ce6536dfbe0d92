#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "cg/Text.h"
#include "ns/Exception.h"
#include "support/RegionGuard.h"
#include "support/ScreenTaps.h"
#include "support/TestEnvironment.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/TableView.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

using namespace ui;

namespace {

// Sections of rows numbered by their content; cells reused by one identifier.
struct Source : TableViewDataSource, TableViewDelegate {
    std::vector<std::vector<std::string>> sections;
    std::map<int, double> headerHeights;
    std::map<int, double> footerHeights;
    std::map<IndexPath, double> rowHeights;
    int cellsMade = 0;
    std::vector<std::string> log;

    int numberOfSections(TableView&) override { return static_cast<int>(sections.size()); }
    int numberOfRows(TableView&, int section) override { return static_cast<int>(sections[section].size()); }
    std::shared_ptr<TableViewCell> cellForRow(TableView& table, IndexPath path) override
    {
        auto cell = table.dequeueReusableCell("row");
        if (!cell) {
            cell = TableViewCell::create(TableViewCellStyle::Value1, "row");
            ++cellsMade;
        }
        cell->textLabel()->setText(sections[path.section][path.row]);
        return cell;
    }
    std::optional<double> heightForHeader(TableView&, int section) override
    {
        auto it = headerHeights.find(section);
        return it == headerHeights.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<double> heightForFooter(TableView&, int section) override
    {
        auto it = footerHeights.find(section);
        return it == footerHeights.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<double> heightForRow(TableView&, IndexPath path) override
    {
        auto it = rowHeights.find(path);
        return it == rowHeights.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<IndexPath> willSelectRow(TableView&, IndexPath path) override
    {
        log.push_back("willSelect " + std::to_string(path.row));
        if (path.row == 3)
            return std::nullopt;
        return path;
    }
    void didSelectRow(TableView&, IndexPath path) override { log.push_back("didSelect " + std::to_string(path.row)); }
    void didDeselectRow(TableView&, IndexPath path) override
    {
        log.push_back("didDeselect " + std::to_string(path.row));
    }
};

std::vector<std::string> rows(int count, const std::string& prefix = "r")
{
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(prefix + std::to_string(i));
    return rows;
}

// A titled header over every section.
struct DayHeaders : Source {
    std::optional<std::string> titleForHeader(TableView&, int section) override
    {
        return "Day " + std::to_string(section);
    }
};

struct Fixture {
    ns::TestEnvironment environment;
    std::shared_ptr<Source> source = std::make_shared<Source>();
    std::shared_ptr<TableView> table;
    explicit Fixture(TableViewStyle style = TableViewStyle::Plain)
    {
        table = TableView::create({ 0, 0, 320, 440 }, style);
        table->setDataSource(source);
        table->setTableDelegate(source);
    }
    std::vector<std::string> visibleTexts()
    {
        std::vector<std::string> texts;
        for (auto& cell : table->visibleCells())
            texts.push_back(cell->textLabel()->text());
        return texts;
    }
};

} // namespace

TEST(TableView, VisibleRowsFollowTheOffsetAndCellsAreReusedObjects)
{
    Fixture f;
    f.source->sections = { rows(100) };
    f.table->layoutIfNeeded();
    // 440 points of 44-point rows: exactly ten rows.
    EXPECT_EQ(f.table->indexPathsForVisibleRows().size(), 10u);
    EXPECT_EQ(f.visibleTexts().front(), "r0");
    EXPECT_EQ(f.table->contentSize(), (cg::Size { 320, 4400 }));
    std::set<TableViewCell*> first;
    for (auto& cell : f.table->visibleCells())
        first.insert(cell.get());
    f.table->setContentOffset({ 0, 440 });
    auto paths = f.table->indexPathsForVisibleRows();
    ASSERT_EQ(paths.size(), 10u);
    EXPECT_EQ(paths.front(), (IndexPath { 0, 10 }));
    EXPECT_EQ(paths.back(), (IndexPath { 0, 19 }));
    // The second screen shows the very cells of the first one.
    for (auto& cell : f.table->visibleCells())
        EXPECT_TRUE(first.count(cell.get()));
    EXPECT_EQ(f.source->cellsMade, 10);
    EXPECT_EQ(f.table->cellForRow({ 0, 12 })->frame(), (cg::Rect { 0, 528, 320, 44 }));
    EXPECT_EQ(f.table->cellForRow({ 0, 12 })->textLabel()->text(), "r12");
    EXPECT_EQ(f.table->cellForRow({ 0, 2 }), nullptr);
    // Half a row in: eleven rows touch the bounds.
    f.table->setContentOffset({ 0, 22 });
    EXPECT_EQ(f.table->indexPathsForVisibleRows().size(), 11u);
    EXPECT_LE(f.table->liveCellCount(), 12u);
}

TEST(TableView, HeaderAndFooterHeightsShiftRows)
{
    Fixture f;
    f.source->sections = { rows(2, "a"), rows(3, "b") };
    f.source->headerHeights = { { 0, 30 }, { 1, 25 } };
    f.source->footerHeights = { { 0, 12 } };
    f.source->rowHeights = { { { 1, 0 }, 60 } };
    auto header = View::create({ 0, 0, 320, 100 });
    f.table->setTableHeaderView(header);
    f.table->layoutIfNeeded();
    struct Case {
        IndexPath path;
        cg::Rect rect;
    };
    for (auto c : std::vector<Case> { { { 0, 0 }, { 0, 130, 320, 44 } }, { { 0, 1 }, { 0, 174, 320, 44 } },
             { { 1, 0 }, { 0, 218 + 12 + 25, 320, 60 } }, { { 1, 1 }, { 0, 315, 320, 44 } },
             { { 1, 2 }, { 0, 359, 320, 44 } }, { { 2, 0 }, {} }, { { 0, 2 }, {} } }) {
        EXPECT_EQ(f.table->rectForRow(c.path), c.rect) << c.path.section << "." << c.path.row;
    }
    EXPECT_EQ(f.table->rectForFooter(0), (cg::Rect { 0, 218, 320, 12 }));
    EXPECT_EQ(f.table->rectForHeader(1), (cg::Rect { 0, 230, 320, 25 }));
    // A plain section without a title and without a height from the delegate has no footer.
    EXPECT_EQ(f.table->rectForFooter(1).height(), 0);
    EXPECT_EQ(f.table->contentSize().height, 403);
    EXPECT_EQ(f.table->indexPathForRowAtPoint({ 10, 260 }), (IndexPath { 1, 0 }));
    EXPECT_EQ(f.table->indexPathForRowAtPoint({ 10, 220 }), std::nullopt); // in the footer
    EXPECT_EQ(f.table->cellForRow({ 1, 0 })->frame(), (cg::Rect { 0, 255, 320, 60 }));
}

TEST(TableView, BatchUpdatesThatDoNotAddUpAreRefusedAndChangeNothing)
{
    Fixture f;
    f.source->sections = { rows(5), rows(2, "s") };
    f.table->layoutIfNeeded();
    auto before = f.visibleTexts();

    // The data source gained one row but the update deletes one.
    f.source->sections[0].push_back("extra");
    f.table->beginUpdates();
    f.table->deleteRows({ { 0, 1 } });
    try {
        f.table->endUpdates();
        FAIL() << "the update was accepted";
    } catch (const ns::Exception& error) {
        EXPECT_EQ(error.name(), ns::NSInternalInconsistencyException);
        EXPECT_NE(error.reason().find("section 0"), std::string::npos) << error.reason();
    }
    EXPECT_EQ(f.table->numberOfRows(0), 5);
    EXPECT_EQ(f.visibleTexts(), before);

    // A section count that does not add up.
    f.source->sections[0].pop_back();
    f.source->sections.push_back(rows(1));
    EXPECT_THROW(f.table->deleteSections({ 1 }), ns::Exception);
    EXPECT_EQ(f.table->numberOfSections(), 2);
    // Rows out of range.
    f.source->sections.pop_back();
    EXPECT_THROW(f.table->deleteRows({ { 0, 9 } }), ns::Exception);
    EXPECT_THROW(f.table->reloadRows({ { 4, 0 } }), ns::Exception);
    EXPECT_EQ(f.visibleTexts(), before);

    // Counts that add up are applied: delete two, insert one, in one batch, and a section.
    f.source->sections[0] = { "r0", "new", "r3", "r4" };
    f.source->sections.insert(f.source->sections.begin(), rows(1, "first"));
    f.table->beginUpdates();
    f.table->deleteRows({ { 0, 1 }, { 0, 2 } });
    f.table->insertRows({ { 1, 1 } });
    f.table->insertSections({ 0 });
    f.table->endUpdates();
    EXPECT_EQ(f.table->numberOfSections(), 3);
    EXPECT_EQ(f.table->numberOfRows(1), 4);
    EXPECT_EQ(f.visibleTexts(), (std::vector<std::string> { "first0", "r0", "new", "r3", "r4", "s0", "s1" }));
}

TEST(TableView, SelectionAsksTheDelegateAndFollowsDeletedRows)
{
    Fixture f;
    f.source->sections = { rows(6) };
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    window->addSubview(f.table);
    f.table->layoutIfNeeded();
    ASSERT_TRUE(test::tap("r1"));
    ASSERT_TRUE(test::tap("r3")); // refused by willSelect
    ASSERT_TRUE(test::tap("r4"));
    EXPECT_EQ(f.source->log,
        (std::vector<std::string> {
            "willSelect 1", "didSelect 1", "willSelect 3", "willSelect 4", "didDeselect 1", "didSelect 4" }));
    EXPECT_EQ(f.table->indexPathForSelectedRow(), (IndexPath { 0, 4 }));
    EXPECT_TRUE(f.table->cellForRow({ 0, 4 })->isSelected());
    EXPECT_FALSE(f.table->cellForRow({ 0, 1 })->isSelected());
    // Deleting a row above moves the selection with its row.
    f.source->sections[0].erase(f.source->sections[0].begin());
    f.table->deleteRows({ { 0, 0 } });
    EXPECT_EQ(f.table->indexPathForSelectedRow(), (IndexPath { 0, 3 }));
    EXPECT_TRUE(f.table->cellForRow({ 0, 3 })->isSelected());
    EXPECT_EQ(f.table->cellForRow({ 0, 3 })->textLabel()->text(), "r4");
    f.table->deselectRow({ 0, 3 }, false);
    EXPECT_FALSE(f.table->cellForRow({ 0, 3 })->isSelected());
    EXPECT_THROW(f.table->scrollToRow({ 0, 40 }, TableViewScrollPosition::Top, false), ns::Exception);
}

TEST(TableView, ScrollToRowPositions)
{
    Fixture f;
    f.source->sections = { rows(50) };
    f.table->layoutIfNeeded();
    f.table->scrollToRow({ 0, 20 }, TableViewScrollPosition::Top, false);
    EXPECT_EQ(f.table->contentOffset().y, 880);
    f.table->scrollToRow({ 0, 20 }, TableViewScrollPosition::Bottom, false);
    EXPECT_EQ(f.table->contentOffset().y, 924 - 440);
    f.table->scrollToRow({ 0, 49 }, TableViewScrollPosition::Top, false);
    EXPECT_EQ(f.table->contentOffset().y, 2200 - 440);
    EXPECT_EQ(f.table->indexPathsForVisibleRows().back(), (IndexPath { 0, 49 }));
}

TEST(TableView, GroupedTitlesGetDefaultHeights)
{
    struct Titled : Source {
        std::optional<std::string> titleForHeader(TableView&, int section) override
        {
            return section == 0 ? std::optional<std::string>("Head") : std::nullopt;
        }
    };
    ns::TestEnvironment environment;
    auto source = std::make_shared<Titled>();
    source->sections = { rows(1), rows(1) };
    auto table = TableView::create({ 0, 0, 320, 440 }, TableViewStyle::Grouped);
    table->setDataSource(source);
    table->layoutIfNeeded();
    EXPECT_EQ(table->rectForHeader(0).height(), 45);
    EXPECT_EQ(table->rectForHeader(1).height(), 10);
    auto header = std::dynamic_pointer_cast<Label>(table->headerViewForSection(0));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text(), "Head");
    EXPECT_EQ(table->rectForRow({ 1, 0 }).y(), 45 + 44 + 10 + 10);
}

// In a plain table the header of the section at the top of the bounds stays in sight above its
// rows (below the top inset) until the next section's header pushes it away; rows scroll under it.
TEST(TableView, PlainSectionHeadersFloatAtTheTopOfTheirSection)
{
    ns::TestEnvironment environment;
    auto source = std::make_shared<DayHeaders>();
    // Five sections of twenty 44-pt rows under 30-pt headers: each section spans 910 pt.
    source->sections = { rows(20), rows(20), rows(20), rows(20), rows(20) };
    for (int s = 0; s < 5; ++s)
        source->headerHeights[s] = 30;
    auto table = TableView::create({ 0, 0, 320, 440 });
    table->setDataSource(source);
    table->setTableDelegate(source);
    struct Case {
        double inset;
        double offset;
        int section; // the header drawn at the top of the bounds
        double y; // its frame's top in content coordinates
    } cases[] = {
        { 0, 0, 0, 0 },
        { 0, 300, 0, 300 },
        { 0, 895, 0, 880 }, // pushed up by the next header, which starts at 910
        { 0, 2000, 2, 2000 },
        { 64, -64, 0, 0 },
        { 64, 1000, 1, 1064 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "inset " << c.inset << " offset " << c.offset);
        table->setContentInset({ c.inset, 0, 0, 0 });
        table->setContentOffset({ 0, c.offset });
        table->layoutIfNeeded();
        auto header = table->headerViewForSection(c.section);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->frame().y(), c.y);
        // Floating over rows, it covers them rather than being covered by them.
        auto path = table->indexPathForRowAtPoint({ 10, header->frame().midY() });
        EXPECT_EQ(bool(path), header->frame().y() != table->rectForHeader(c.section).y());
        if (!path)
            continue;
        auto cell = table->cellForRow(*path);
        ASSERT_TRUE(cell);
        auto& views = table->subviews();
        auto index = [&](const View* view) {
            return std::find_if(views.begin(), views.end(), [&](auto& v) { return v.get() == view; }) - views.begin();
        };
        EXPECT_GT(index(header.get()), index(cell.get()));
    }
}

// Scrolled to the top, a row of a plain table lies just below its section's floating header, so the
// header that names it stays in sight.
TEST(TableView, ARowScrolledToTheTopShowsItsSectionHeader)
{
    ns::TestEnvironment environment;
    auto source = std::make_shared<DayHeaders>();
    source->sections = { rows(20), rows(20), rows(20) };
    auto table = TableView::create({ 0, 0, 320, 440 });
    table->setDataSource(source);
    table->setTableDelegate(source);
    for (IndexPath path : { IndexPath { 1, 0 }, IndexPath { 2, 3 } }) {
        SCOPED_TRACE(testing::Message() << path.section << "." << path.row);
        table->scrollToRow(path, TableViewScrollPosition::Top, false);
        table->layoutIfNeeded();
        auto header = table->headerViewForSection(path.section);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->frame().y(), table->contentOffset().y);
        EXPECT_EQ(table->rectForRow(path).y(), header->frame().maxY());
    }
}

TEST(TableViewCell, StylesLayTheirLabelsOut)
{
    ns::TestEnvironment environment;
    auto value1 = TableViewCell::create(TableViewCellStyle::Value1, "a");
    value1->textLabel()->setText("Name");
    value1->detailTextLabel()->setText("Detail");
    value1->setAccessoryType(TableViewCellAccessory::Checkmark);
    value1->layoutIfNeeded();
    EXPECT_EQ(value1->contentView()->frame().width(), 290);
    EXPECT_EQ(value1->textLabel()->frame().x(), 10);
    EXPECT_EQ(value1->detailTextLabel()->frame().maxX(), 280);
    EXPECT_LT(value1->textLabel()->frame().maxX(), value1->detailTextLabel()->frame().x());
    EXPECT_EQ(TableViewCell::create(TableViewCellStyle::Default, "b")->detailTextLabel(), nullptr);

    auto subtitle = TableViewCell::create(TableViewCellStyle::Subtitle, "c");
    subtitle->detailTextLabel()->setText("below");
    subtitle->layoutIfNeeded();
    EXPECT_LT(subtitle->textLabel()->frame().maxY(), subtitle->detailTextLabel()->frame().y() + 1);

    auto selected = View::create();
    value1->setSelectedBackgroundView(selected);
    EXPECT_TRUE(selected->isHidden());
    value1->setSelected(true);
    EXPECT_FALSE(selected->isHidden());
    value1->prepareForReuse();
    EXPECT_FALSE(value1->isSelected());
    EXPECT_TRUE(selected->isHidden());
}

namespace {

// Pixels of `area` (points, in the cell) whose grey level lies below `level` (of 255) in a picture of
// the cell alone.
int darkPixels(TableViewCell& cell, const cg::Rect& area, unsigned level = 128)
{
    auto window = Window::create(cell.bounds());
    window->addSubview(cell.shared_from_this());
    cell.setFrame(cell.bounds());
    window->makeKeyAndVisible();
    window->layoutIfNeeded();
    auto picture = window->snapshot(1);
    int dark = 0;
    for (auto y = uint32_t(std::max(0.0, area.minY())); y < uint32_t(area.maxY()) && y < picture->pixelHeight(); ++y) {
        for (auto x = uint32_t(std::max(0.0, area.minX())); x < uint32_t(area.maxX()) && x < picture->pixelWidth();
             ++x) {
            uint32_t pixel = picture->pixelAt(x, y);
            if (((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff) < 3 * level)
                ++dark;
        }
    }
    window->setHidden(true);
    cell.removeFromSuperview();
    return dark;
}

} // namespace

// What a row shows is drawn where a person looks: the texts of a selected row over its selected
// background, a value-2 title whole, and the disclosure chevron over a view a screen lays over the
// row.
TEST(TableViewCell, TextsAndAccessoriesAreDrawnOverWhatLiesBehindThem)
{
    ns::TestEnvironment environment;
    auto lightBlue = [] {
        auto view = View::create();
        view->setBackgroundColor({ 0.8, 0.88, 0.97 });
        return view;
    };
    auto selected = TableViewCell::create(TableViewCellStyle::Value2, "a");
    selected->textLabel()->setText("Tomorrow's classes:");
    selected->detailTextLabel()->setText("21:00");
    selected->setSelectedBackgroundView(lightBlue());
    selected->setSelected(true);
    selected->layoutIfNeeded();
    // The title is not cut: its frame takes its whole text, left of the value.
    auto title = selected->textLabel();
    EXPECT_GE(title->frame().width() + 0.5, title->sizeThatFits({ 1000, 44 }).width);
    EXPECT_LE(title->frame().maxX(), selected->detailTextLabel()->frame().minX());
    EXPECT_GT(darkPixels(*selected, selected->detailTextLabel()->frame()), 20);

    // A white view laid over the row, with the content brought in front of it again.
    auto covered = TableViewCell::create(TableViewCellStyle::Default, "b");
    covered->textLabel()->setText("Reminder times");
    covered->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    auto backing = View::create(covered->bounds());
    backing->setBackgroundColor(cg::Color::whiteColor());
    covered->addSubview(backing);
    covered->bringSubviewToFront(covered->contentView().get());
    covered->layoutIfNeeded();
    auto right
        = cg::Rect { covered->contentView()->frame().maxX(), 0, 320 - covered->contentView()->frame().maxX(), 44 };
    // The chevron is a light grey on the white.
    EXPECT_GT(darkPixels(*covered, right, 230), 5);
    EXPECT_GT(darkPixels(*covered, covered->textLabel()->frame()), 20);
}

TEST(TableView, AFingerLiftedOnARowSelectsItButADragOrAMoveOffDoesNot)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto source = std::make_shared<Source>();
    source->sections = { std::vector<std::string>(40, "row") };
    auto table = TableView::create({ 0, 0, 320, 440 });
    table->setDataSource(source);
    table->setTableDelegate(source);
    window->addSubview(table);
    table->reloadData();
    table->layoutIfNeeded();

    // Rows are 44 points: (160, 100) is row 2. A finger resting there highlights it.
    auto touch = TouchSequence::begin(window, { 160, 100 });
    environment.advance(ScrollView::ContentTouchDelay);
    EXPECT_TRUE(table->cellForRow({ 0, 2 })->isHighlighted());
    touch->end();
    EXPECT_FALSE(table->cellForRow({ 0, 2 })->isHighlighted());
    EXPECT_EQ(source->log, (std::vector<std::string> { "willSelect 2", "didSelect 2" }));
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath { 0, 2 }));

    // Moved off its row (by less than a drag), the finger taps nothing.
    source->log.clear();
    touch = TouchSequence::begin(window, { 160, 180 });
    touch->moveTo({ 163, 172 });
    touch->end();
    EXPECT_TRUE(source->log.empty());

    // A drag scrolls and cancels the row's highlight.
    touch = TouchSequence::begin(window, { 160, 300 });
    environment.advance(ScrollView::ContentTouchDelay);
    EXPECT_TRUE(table->cellForRow({ 0, 6 })->isHighlighted());
    environment.advance(0.1);
    touch->moveTo({ 160, 280 });
    environment.advance(0.1);
    touch->moveTo({ 160, 200 });
    EXPECT_FALSE(table->cellForRow({ 0, 6 })->isHighlighted());
    environment.advance(0.5);
    touch->end();
    EXPECT_TRUE(source->log.empty());
    EXPECT_EQ(table->contentOffset(), (cg::Point { 0, 80 }));
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath { 0, 2 }));
}

namespace {

// Rows whose selected background is a rounded picture stretched from its middle, as forms use to
// mark the row being edited.
struct RoundedHighlights : Source {
    std::shared_ptr<cg::Image> highlight;
    RoundedHighlights()
    {
        auto context = cg::BitmapContext::create({ 17, 17 }, 1);
        context->setFillColor({ 0, 0, 1 });
        context->fillPath(cg::Path::roundedRect({ 0, 0, 17, 17 }, 8));
        highlight = context->makeImage()->stretchableImage(8, 8);
    }
    std::shared_ptr<TableViewCell> cellForRow(TableView& table, IndexPath path) override
    {
        auto cell = Source::cellForRow(table, path);
        cell->textLabel()->setText({});
        cell->setSelectedBackgroundView(ImageView::create(highlight));
        return cell;
    }
};

bool isHighlight(const cg::Image& picture, double x, double y)
{
    uint32_t pixel = picture.pixelAt(uint32_t(x), uint32_t(y));
    return (pixel & 0xff) > 200 && ((pixel >> 16) & 0xff) < 60;
}

} // namespace

// A selected row of a block of rows keeps its picture's rounding at the block's outer corners only:
// the first row is rounded at the top, the last at the bottom, a row alone all round, and the rows
// between at none, so the highlight meets its neighbours square.
TEST(TableView, ASelectedRowIsRoundedOnlyAtTheOuterCornersOfItsSection)
{
    ns::TestEnvironment environment;
    struct Case {
        int rows;
        int row;
        bool roundTop;
        bool roundBottom;
    };
    const Case cases[] = {
        { 1, 0, true, true },
        { 2, 0, true, false },
        { 2, 1, false, true },
        { 3, 0, true, false },
        { 3, 1, false, false },
        { 3, 2, false, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row) + " of " + std::to_string(c.rows));
        auto source = std::make_shared<RoundedHighlights>();
        // A first section above, so the block does not start at the top of the table.
        source->sections = { rows(1, "a"), rows(c.rows) };
        auto window = Window::create({ 0, 0, 320, 440 });
        auto table = TableView::create(window->bounds());
        table->setSeparatorStyle(TableViewSeparatorStyle::None);
        table->setDataSource(source);
        table->setTableDelegate(source);
        window->addSubview(table);
        window->makeKeyAndVisible();
        table->selectRow(IndexPath { 1, c.row }, false, TableViewScrollPosition::None);
        window->layoutIfNeeded();
        auto picture = window->snapshot(1);
        auto row = table->rectForRow({ 1, c.row });
        // One point in from each corner: outside a rounded corner, inside a square one.
        double left = row.minX() + 1, right = row.maxX() - 2, top = row.minY() + 1, bottom = row.maxY() - 2;
        EXPECT_EQ(isHighlight(*picture, left, top), !c.roundTop);
        EXPECT_EQ(isHighlight(*picture, right, top), !c.roundTop);
        EXPECT_EQ(isHighlight(*picture, left, bottom), !c.roundBottom);
        EXPECT_EQ(isHighlight(*picture, right, bottom), !c.roundBottom);
        // The middle of every edge is the highlight's, and nothing of it spills on the neighbours.
        EXPECT_TRUE(isHighlight(*picture, row.midX(), top));
        EXPECT_TRUE(isHighlight(*picture, row.midX(), bottom));
        EXPECT_FALSE(isHighlight(*picture, row.midX(), row.minY() - 2));
        EXPECT_FALSE(isHighlight(*picture, row.midX(), row.maxY() + 1));
        window->setHidden(true);
    }
}

namespace {

// Rows that delete, one that inserts and one that cannot be edited, on the screen; the data source
// notes what a finger commits.
struct EditableRows : Source {
    bool commits = true;
    bool canEditRow(TableView&, IndexPath path) override { return sections[0][path.row] != "Gamma"; }
    std::optional<TableViewCellEditingStyle> editingStyleForRow(TableView&, IndexPath path) override
    {
        return sections[0][path.row] == "More" ? TableViewCellEditingStyle::Insert : TableViewCellEditingStyle::Delete;
    }
    void commitEditingStyle(TableView&, TableViewCellEditingStyle style, IndexPath path) override
    {
        log.push_back((style == TableViewCellEditingStyle::Insert ? "insert " : "delete ") + sections[0][path.row]);
    }
    bool commitsEditing(TableView&) override { return commits; }
};

struct EditingFixture {
    ns::TestEnvironment environment;
    std::shared_ptr<Window> window = Window::create({ 0, 0, 320, 480 });
    std::shared_ptr<EditableRows> source = std::make_shared<EditableRows>();
    std::shared_ptr<TableView> table = TableView::create({ 0, 0, 320, 440 });
    EditingFixture()
    {
        window->makeKeyAndVisible();
        source->sections = { { "Alpha", "Beta", "Gamma", "More" } };
        table->setDataSource(source);
        table->setTableDelegate(source);
        window->addSubview(table);
        table->layoutIfNeeded();
    }
    // A finger put down on the row's middle and moved by (dx, dy) in small steps, as a swipe.
    void swipe(int row, double dx, double dy)
    {
        cg::Point start { 200, 44.0 * row + 22 };
        auto touch = TouchSequence::begin(window, start);
        for (int step = 1; step <= 6; ++step) {
            environment.advance(0.03);
            touch->moveTo({ start.x + dx * step / 6, start.y + dy * step / 6 });
        }
        touch->end();
        environment.advance(1);
    }
};

} // namespace

// In editing mode each row that can be edited shows its control at the left. The delete control
// shows a "Delete" button at the row's right, and only that button deletes; the insert control
// inserts at once; any other touch puts the button away.
TEST(TableView, EditingControlsCommitWhatAFingerConfirms)
{
    struct Case {
        const char* name;
        std::vector<const char*> taps;
        std::vector<std::string> committed;
        std::optional<IndexPath> confirming;
    };
    const Case cases[] = {
        { "the delete control asks", { "Delete Alpha" }, {}, IndexPath { 0, 0 } },
        { "its button deletes", { "Delete Beta", "Delete" }, { "delete Beta" }, std::nullopt },
        { "the control again puts the button away", { "Delete Beta", "Delete Beta" }, {}, std::nullopt },
        { "another row's control moves the question", { "Delete Alpha", "Delete Beta" }, {}, IndexPath { 0, 1 } },
        { "a touch on another row puts it away", { "Delete Beta", "Alpha" }, {}, std::nullopt },
        { "the insert control inserts at once", { "Insert More" }, { "insert More" }, std::nullopt },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditingFixture f;
        f.table->setEditing(true, false);
        for (auto* text : c.taps)
            ASSERT_TRUE(test::tap(text)) << text;
        EXPECT_EQ(f.source->log, c.committed);
        EXPECT_EQ(f.table->rowConfirmingDeletion(), c.confirming);
        if (!c.confirming) {
            EXPECT_FALSE(test::tap("Delete")) << "the question was answered or put away";
        }
    }
}

// The row's controls and its red button speak the device's language: the platform's own words,
// as a Chinese device shows them, and a finger reaches them by those words.
TEST(TableView, EditingControlsSpeakTheDevicesLanguage)
{
    struct Case {
        const char* language;
        const char* deleteTitle;
        const char* insertVerb;
    };
    const Case cases[] = {
        { "en", "Delete", "Insert" },
        { "zh-Hans", "删除", "插入" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.language);
        test::RegionGuard region;
        ns::Bundle::setPreferredLanguages({ c.language });
        EditingFixture f;
        f.table->setEditing(true, false);
        EXPECT_TRUE(test::tap(std::string(c.insertVerb) + " More"));
        ASSERT_TRUE(test::tap(std::string(c.deleteTitle) + " Beta"));
        ASSERT_TRUE(test::tap(c.deleteTitle));
        EXPECT_EQ(f.source->log, (std::vector<std::string> { "insert More", "delete Beta" }));
    }
}

TEST(TableView, OnlyEditableRowsInEditingModeShowControls)
{
    EditingFixture f;
    // Out of editing mode no row shows a control.
    EXPECT_FALSE(test::tap("Delete Alpha"));
    EXPECT_FALSE(test::tap("Insert More"));
    f.table->setEditing(true, false);
    ASSERT_TRUE(test::tap("Delete Alpha"));
    EXPECT_FALSE(test::tap("Delete Gamma")) << "a row that cannot be edited";
    f.table->setEditing(false, false);
    EXPECT_FALSE(test::tap("Delete")) << "leaving editing mode puts the button away";
    EXPECT_TRUE(f.source->log.empty());
}

// Outside editing mode a finger swiped to the left across a row that deletes shows the row's
// "Delete" button, when the data source commits edits at all.
TEST(TableView, ASwipeToTheLeftOffersToDeleteTheRow)
{
    struct Case {
        const char* name;
        int row;
        double dx, dy;
        bool commits;
        bool offered;
        bool taps = false; // a move this short is still a tap on the row
    };
    const Case cases[] = {
        { "to the left", 1, -120, 0, true, true },
        { "to the left and a little down", 1, -120, 20, true, true },
        { "to the right", 1, 120, 0, true, false },
        { "too short", 1, -12, 0, true, false, true },
        { "a row that inserts", 3, -120, 0, true, false },
        { "a row that cannot be edited", 2, -120, 0, true, false },
        { "a data source that commits nothing", 1, -120, 0, false, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditingFixture f;
        f.source->commits = c.commits;
        f.swipe(c.row, c.dx, c.dy);
        EXPECT_EQ(f.table->indexPathForSelectedRow().has_value(), c.taps) << "a swipe selects nothing";
        if (!c.offered) {
            EXPECT_FALSE(test::tap("Delete"));
            continue;
        }
        ASSERT_TRUE(test::tap("Delete"));
        EXPECT_EQ(f.source->log, (std::vector<std::string> { "delete " + f.source->sections[0][c.row] }));
    }
}

// The controls lie inside the row and keep clear of its text, and the button's title fits it.
TEST(TableViewCell, EditingControlsLieInsideTheRowBesideItsText)
{
    EditingFixture f;
    f.source->sections[0][1] = "A timetable with a rather long name";
    f.table->reloadData();
    f.table->setEditing(true, false);
    ASSERT_TRUE(test::tap("Delete A timetable with a rather long name"));
    f.window->layoutIfNeeded();
    auto cell = f.table->cellForRow({ 0, 1 });
    ASSERT_TRUE(cell);
    std::shared_ptr<View> control, button;
    for (auto& subview : cell->subviews()) {
        if (subview->accessibilityLabel() == "Delete")
            button = subview;
        else if (subview->accessibilityLabel().starts_with("Delete "))
            control = subview;
    }
    ASSERT_TRUE(control && button);
    auto text = cell->textLabel()->convertRect(cell->textLabel()->bounds(), cell.get());
    for (auto& view : { control, button }) {
        SCOPED_TRACE(view->className());
        EXPECT_TRUE(cell->bounds().intersection(view->frame()) == view->frame()) << "inside the row";
        EXPECT_FALSE(view->frame().intersects(text)) << "beside the text";
    }
    cg::TextStyle style;
    style.font = cg::Font::boldSystemFont(15);
    EXPECT_GE(button->frame().width(), cg::sizeOfText("Delete", style, { 1000, 100 }).width + 8);

    // Drawn as a person sees them: the control a red disc, the button red with its white title.
    auto picture = f.window->snapshot(1);
    auto isRed = [&](cg::Point p) {
        uint32_t pixel = picture->pixelAt(uint32_t(p.x), uint32_t(p.y));
        return ((pixel >> 16) & 0xff) > 180 && ((pixel >> 8) & 0xff) < 90 && (pixel & 0xff) < 90;
    };
    auto inWindow = [&](const std::shared_ptr<View>& view, double fx, double fy) {
        auto frame = view->convertRect(view->bounds(), nullptr);
        return cg::Point { frame.minX() + frame.width() * fx, frame.minY() + frame.height() * fy };
    };
    EXPECT_TRUE(isRed(inWindow(control, 0.5, 0.3)));
    EXPECT_TRUE(isRed(inWindow(button, 0.08, 0.5)));
    auto area = button->convertRect(button->bounds(), nullptr);
    int white = 0;
    for (auto y = uint32_t(area.minY()); y < uint32_t(area.maxY()); ++y) {
        for (auto x = uint32_t(area.minX()); x < uint32_t(area.maxX()); ++x)
            white += (picture->pixelAt(x, y) & 0xffffff) == 0xffffff;
    }
    EXPECT_GT(white, 30) << "the title shows";
}
