/*
 * Drives a picker of scrolling wheels through simulated drags, taps and programmatic selection,
 * and compares its geometry, reports and sounds with worked numbers or with Python scripts that
 * restate the rules. A shared fixture connects the picker to a scripted data source and delegate,
 * which records what the picker reports back. Tests set up the picker first, then show it in a
 * window so that layout builds the wheels, then advance the test environment's clock to let
 * animations finish. Two tests bring their own delegates, for rows drawn by views and for long
 * titles.
 */
#include "KitUITestSupport.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "kitui/QVPickerView.h"
#include "ns/Exception.h"
#include "ui/Control.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SystemSound.h"

#include <cmath>
#include <sstream>

using kitui_test::appWindow;
using kitui_test::describe;
using kitui_test::useDevice;

namespace {

// Answers the picker from plain fields that a test may change before the wheels are laid out, and
// logs its callbacks. A selection is logged as "component:row". Each entry of rows is one wheel,
// and its value is that wheel's row count.
struct Wheels : QVPickerViewDataSource, QVPickerViewDelegate {
    std::vector<int> rows { 3 };
    double rowHeight = 40;
    std::vector<double> widths;
    std::vector<std::string> selections;
    std::vector<std::string> taps;
    bool titles = true;

    int numberOfComponentsInPickerView(QVPickerView&) override { return int(rows.size()); }
    int numberOfRowsInComponent(QVPickerView&, int component) override { return rows[component]; }
    std::optional<std::string> titleForRow(QVPickerView&, int row, int component) override
    {
        // Together with a viewForRow that is not overridden here, an empty title leaves the picker
        // with nothing to draw for a row, which is the case the exception test needs.
        if (!titles)
            return std::nullopt;
        return std::to_string(component) + ":" + std::to_string(row);
    }
    std::optional<double> rowHeightForComponent(QVPickerView&, int) override { return rowHeight; }
    std::optional<double> widthForComponent(QVPickerView&, int component) override
    {
        if (widths.empty())
            return std::nullopt;
        // Once widths has an entry it needs one for every component, because the index is not
        // checked.
        return widths[component];
    }
    void didSelectRow(QVPickerView&, int row, int component) override
    {
        selections.push_back(std::to_string(component) + ":" + std::to_string(row));
    }
    void didTapSelectedCell(QVPickerView&, ui::TableViewCell& cell, int component) override
    {
        // The log holds the cell's title, which itself starts with the component, so a tap on row
        // 7 of wheel 0 is logged as "0:0:7".
        taps.push_back(std::to_string(component) + ":" + cell.textLabel()->text());
    }
};

// The environment is the first member, so it exists before the window and picker are made and is
// destroyed after them.
struct Fixture {
    ns::TestEnvironment environment;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<Wheels> wheels = std::make_shared<Wheels>();
    std::shared_ptr<QVPickerView> picker;

    // The braced list is per wheel: { 3 } means one wheel of three rows, and { 4, 0 } means two
    // wheels, the second empty. The picker is not put in the window yet, so a test can still set
    // images, gaps or a selection before the first layout.
    explicit Fixture(std::vector<int> rows, double rowHeight = 40, cg::Rect frame = { 0, 0, 320, 150 })
    {
        useDevice(dev::UserInterfaceIdiom::Phone);
        window = appWindow();
        wheels->rows = std::move(rows);
        wheels->rowHeight = rowHeight;
        picker = QVPickerView::create(frame);
        picker->setDataSource(wheels);
        picker->setDelegate(wheels);
    }
    // Also serves to put a removed picker back into the window.
    void show()
    {
        window->addSubview(picker);
        window->layoutIfNeeded();
    }
    // The reference is good only while the picker keeps that table view. A component without a
    // wheel makes at() throw.
    QVPickerTableView& wheel(int component = 0) { return *picker->tableViews().at(component); }
};

std::shared_ptr<cg::Image> solidImage(double width, double height)
{
    auto context = cg::BitmapContext::create({ width, height }, 1);
    context->setFillColor(cg::Color(0.2, 0.4, 0.8));
    context->fillRect({ 0, 0, width, height });
    return context->makeImage();
}

} // namespace

// The row in the band and the offset a drag snaps to, for offsets across and beyond the wheel.
TEST(QVPickerView, BandRowsAndSnapOffsetsAgainstPython)
{
    struct Wheel {
        int rows;
        double rowHeight;
        double height;
    } wheels[] { { 3, 40, 150 }, { 12, 44, 216 }, { 1, 30, 100 } };
    for (auto& w : wheels) {
        SCOPED_TRACE(std::to_string(w.rows) + " rows");
        Fixture fixture({ w.rows }, w.rowHeight, { 0, 0, 320, w.height });
        fixture.show();
        auto& wheel = fixture.wheel();
        std::ostringstream offsets, actual;
        // The step of 7.5 is exact in binary, so the sum does not drift. The default stream format
        // prints six significant digits, as %g does, which lets the two outputs be compared as
        // text.
        for (double y = -w.height; y <= w.rows * w.rowHeight + w.height; y += 7.5) {
            offsets << y << "\n";
            int row = wheel.rowAtOffset(y).value();
            actual << y << " " << row << " " << wheel.offsetForRow(row) << "\n";
        }
        // The row is the one under the wheel's centre. For 3 rows of 40 in 150 points, y = -15
        // puts the centre at 60, and ceil(60 / 40) - 1 = 1; that row's own offset is 40 * 1.5 - 75
        // = -15. A centre exactly on the line between two rows counts for the earlier one, and
        // offsets outside the wheel are clamped to the first or last row.
        std::string expected = test::python(R"(
import math, sys
n, r, h = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
for line in sys.stdin:
    y = float(line)
    row = int(math.ceil((y + h / 2) / r) - 1)
    row = max(row, 0)
    row = min(row, n - 1)
    print('%g %d %g' % (y, row, r * (row + 0.5) - h / 2))
)",
            { std::to_string(w.rows), std::to_string(w.rowHeight), std::to_string(w.height) }, offsets.str());
        EXPECT_EQ(actual.str(), expected);
    }
    // The worked example: 3 rows of 40 in a 150-point wheel.
    Fixture fixture({ 3 });
    fixture.show();
    auto& wheel = fixture.wheel();
    EXPECT_EQ(wheel.rowAtOffset(-55), 0);
    EXPECT_EQ(wheel.rowAtOffset(-15), 1);
    // Far past the end the answer is clamped to the last row, index 2.
    EXPECT_EQ(wheel.rowAtOffset(1000), 2);
    EXPECT_EQ(wheel.offsetForRow(0), -55);
}

TEST(QVPickerView, DragDeceleratesSnapsAndSelects)
{
    Fixture fixture({ 20 }, 40, { 0, 0, 320, 200 });
    fixture.show();
    auto& wheel = fixture.wheel();
    // Row 0 rests at 40 * 0.5 - 100 = -80, a negative offset, since its centre has to reach the
    // middle of the wheel.
    EXPECT_EQ(wheel.contentOffset().y, wheel.offsetForRow(0));
    EXPECT_EQ(fixture.picker->selectedRowInComponent(0), 0);

    // A flick: the natural resting place is replaced by the nearest row's band position.
    wheel.beginDragging();
    wheel.dragBy({ 0, -30 });
    wheel.dragBy({ 0, -37 });
    // Taken before the drag ends, while the wheel still stands where the finger left it. It is the
    // stop without snapping, from which the expected row is worked out below.
    cg::Point natural = wheel.restingOffsetForVelocity({ 0, 900 });
    wheel.endDragging({ 0, 900 });
    EXPECT_TRUE(wheel.isDecelerating());
    // Nothing is reported while the wheel still moves; the selection comes once it has come to
    // rest.
    EXPECT_TRUE(fixture.wheels->selections.empty());
    fixture.environment.advance(5);
    EXPECT_FALSE(wheel.isDecelerating());
    int expectedRow = wheel.rowAtOffset(natural.y).value();
    EXPECT_EQ(wheel.contentOffset().y, wheel.offsetForRow(expectedRow));
    EXPECT_EQ(fixture.picker->selectedRowInComponent(0), expectedRow);
    EXPECT_EQ(fixture.wheels->selections, std::vector<std::string> { "0:" + std::to_string(expectedRow) });
    EXPECT_EQ(fixture.picker->selectedIndexes().at(0), expectedRow);
    // The row remembered for the click rule is dropped after the drag, and -1 stands for none.
    EXPECT_EQ(wheel.lastSelectedIndex(), -1);

    // A drag that ends without velocity selects at once, also when the row did not change.
    wheel.simulateDrag({ 0, -4 });
    fixture.environment.advance(1);
    EXPECT_EQ(fixture.wheels->selections.size(), 2u);
    EXPECT_EQ(fixture.wheels->selections.back(), "0:" + std::to_string(expectedRow));
}

// The click rule over the offsets a real drag and deceleration go through, replayed by Python.
TEST(QVPickerView, ClicksFollowTheBandDuringADragOnly)
{
    Fixture fixture({ 30 }, 40, { 0, 0, 320, 200 });
    fixture.show();
    auto& wheel = fixture.wheel();
    // The list of played sounds outlives a single picker, so sounds left by an earlier test would
    // be counted here.
    ui::clearPlayedSystemSoundsForTesting();

    // Programmatic scrolls never click.
    fixture.picker->selectRow(9, 0, true);
    fixture.environment.advance(1);
    EXPECT_TRUE(ui::playedSystemSoundsForTesting().empty());

    std::ostringstream trace;
    // Row 9 rests at 40 * 9.5 - 100 = 280. The "begin" line gives the script the row that counts
    // as last clicked when the drag starts.
    trace << "begin " << wheel.contentOffset().y << "\n";
    wheel.beginDragging();
    // The steps mix short moves, a jump of 95 points that crosses more than two rows, and moves
    // back, so that both branches of the click rule have offsets to work on.
    for (double step : { -3.0, -5.0, -9.0, -13.0, -2.0, -30.0, -6.0, -95.0, 4.0, 17.0, -1.0 }) {
        wheel.dragBy({ 0, step });
        trace << "scroll " << wheel.contentOffset().y << "\n";
    }
    wheel.endDragging({ 0, 700 });
    while (wheel.isDecelerating()) {
        // Advancing by one scroll step at a time puts each offset of the deceleration in the
        // trace. A longer advance would skip offsets at which the wheel may have clicked, and the
        // counts would differ.
        fixture.environment.advance(ui::ScrollView::StepInterval);
        trace << "scroll " << wheel.contentOffset().y << "\n";
    }
    int clicks = 0;
    for (auto sound : ui::playedSystemSoundsForTesting()) {
        EXPECT_EQ(sound, QVPickerView::kClickSoundID);
        ++clicks;
    }
    // A new row clicks within 8 points of its resting offset, or at any distance once it is two
    // rows from the last click. From last = 9, offset 312 is row 10 but exactly 8 points short of
    // 320, so it is silent; offset 342 is row 11, two rows on, and clicks although it is 18 points
    // off. An offset equal to the one before is skipped.
    std::string expected = test::python(R"(
import math, sys
n, r, h = 30, 40.0, 200.0
def band(y):
    row = int(math.ceil((y + h / 2) / r) - 1)
    return min(max(row, 0), n - 1)
def offset(row): return r * (row + 0.5) - h / 2
last, clicks, seen = -1, 0, None
for line in sys.stdin:
    kind, y = line.split(); y = float(y)
    if kind == 'begin':
        last = band(y); continue
    if y == seen: continue
    seen = y
    s = band(y)
    if s != last and abs(y - offset(s)) < 8:
        clicks += 1; last = s
    elif abs(s - last) >= 2:
        clicks += 1; last = s
print(clicks)
)",
        {}, trace.str());
    // Without this check the comparison would also pass if both sides counted zero.
    EXPECT_GT(clicks, 0);
    EXPECT_EQ(std::to_string(clicks) + "\n", expected);
    EXPECT_EQ(wheel.lastSelectedIndex(), -1);
}

TEST(QVPickerView, RowsFadeWithDistanceFromTheBand)
{
    Fixture fixture({ 20 }, 25, { 0, 0, 320, 150 });
    // Selected before the picker is in a window, so the choice has to survive until the wheels are
    // built.
    fixture.picker->selectRow(10, 0, false);
    fixture.show();
    auto& wheel = fixture.wheel();
    EXPECT_EQ(wheel.contentOffset().y, 25 * 10.5 - 75);
    auto band = wheel.cellForRow({ 0, 10 });
    ASSERT_TRUE(band);
    EXPECT_EQ(band->alpha(), 1.0);
    EXPECT_TRUE(band->isHighlighted());
    auto near = wheel.cellForRow({ 0, 11 });
    ASSERT_TRUE(near);
    // Alpha falls in a straight line from 1 in the band to 0.6 at half the wheel's height. Row 11
    // is one row of 25 points away out of 75, which gives 1 - 0.4 / 3, about 0.867.
    EXPECT_NEAR(near->alpha(), 1 - 0.4 * 25 / 75, 1e-9);
    EXPECT_FALSE(near->isHighlighted());
    // A row whose centre lies half the wheel's height from the band's centre.
    auto edge = wheel.cellForRow({ 0, 13 });
    ASSERT_TRUE(edge);
    EXPECT_NEAR(edge->alpha(), 0.6, 1e-9);
}

// A wheel without rows has no selection: callers get the "not found" answer they already check
// for, never a negative row, and hear of no selection.
TEST(QVPickerView, AWheelWithoutRowsSelectsNothing)
{
    Fixture fixture({ 4, 0 });
    fixture.show();
    EXPECT_EQ(fixture.picker->numberOfComponents(), 2u);
    EXPECT_EQ(fixture.picker->numberOfRowsInComponent(1), 0u);
    EXPECT_EQ(fixture.picker->selectedRowInComponent(1), QVPickerView::NotFound);
    // Component 2 is one past the last wheel and -1 lies before the first; both get the same
    // answer as an empty wheel.
    EXPECT_EQ(fixture.picker->selectedRowInComponent(2), QVPickerView::NotFound);
    EXPECT_EQ(fixture.picker->selectedRowInComponent(-1), QVPickerView::NotFound);
    auto& empty = fixture.wheel(1);
    empty.simulateDrag({ 0, -20 });
    fixture.environment.advance(2);
    EXPECT_TRUE(fixture.wheels->selections.empty());
    // The map has no entry at all for the empty wheel, so callers must look the key up before they
    // read it.
    EXPECT_EQ(fixture.picker->selectedIndexes().count(1), 0u);
    // The picker has to answer this without asking Wheels, where rows[5] would read past the end
    // of the vector.
    EXPECT_EQ(fixture.picker->numberOfRowsInComponent(5), 0u);
    EXPECT_EQ(fixture.picker->rowSizeForComponent(5), cg::Size {});
}

// Pictures of a point or two still get caps, and no cap goes below zero.
TEST(QVPickerView, CapsOfTinyPicturesNeverGoNegative)
{
    // Two wheels give two background views and, with one gap between them, one separator view,
    // which accounts for the count checked below.
    Fixture fixture({ 3, 3 });
    fixture.picker->setPickerSelectionImage(solidImage(1, 1));
    fixture.picker->setContentViewOverlayImage(solidImage(1, 1));
    fixture.picker->setComponentBackgroundImage(solidImage(1, 1));
    fixture.picker->setComponentSpliterImage(solidImage(1, 2));
    fixture.picker->setComponentsGap(4);
    fixture.show();
    std::vector<std::shared_ptr<const cg::Image>> images { fixture.picker->pickerSelectionImageView()->image(),
        fixture.picker->contentViewOverlayImageView()->image() };
    for (auto& view : fixture.picker->componentBackgroundImageViews())
        images.push_back(view->image());
    for (auto& view : fixture.picker->componentSpliterImageViews())
        images.push_back(view->image());
    EXPECT_EQ(images.size(), 2u + 2u + 1u);
    for (auto& image : images) {
        ASSERT_TRUE(image);
        auto caps = image->capInsets();
        EXPECT_GE(caps.top, 0);
        EXPECT_GE(caps.left, 0);
        EXPECT_GE(caps.bottom, 0);
        EXPECT_GE(caps.right, 0);
    }
    // A 20 x 44 band keeps the caps of its halves.
    Fixture wide({ 3 });
    wide.picker->setPickerSelectionImage(solidImage(20, 44));
    wide.show();
    // The caps are 10 on the left and 9 on the right, leaving one of the 20 columns to stretch.
    // The same halving of a 1-point picture would put the right cap below zero, hence the checks
    // above.
    EXPECT_EQ(wide.picker->pickerSelectionImageView()->image()->capInsets(), (cg::EdgeInsets { 0, 10, 0, 9 }));
    // The band spans the full width at the picture's own height and is centred: (150 - 44) / 2 =
    // 53.
    EXPECT_EQ(describe(wide.picker->pickerSelectionImageView()->frame()), "0 53 320 44");
}

TEST(QVPickerView, LayoutOfComponentsWithAndWithoutDelegateWidths)
{
    Fixture even({ 5, 5, 5 }, 40, { 0, 0, 320, 216 });
    even.picker->setComponentsGap(5);
    even.picker->setContentInsets({ 8, 10, 8, 10 });
    even.show();
    // (320 - 20 - 10) / 3 = 96.67, floored; the area is centred.
    EXPECT_EQ(describe(even.wheel(0).frame()), "10 8 96 200");
    // Each wheel starts one width and one gap after the last: 10 + 2 * (96 + 5) = 212. The area is
    // 3 * 96 + 2 * 5 = 298 wide, so it starts at 10 + (300 - 298) / 2 = 11.
    EXPECT_EQ(describe(even.wheel(2).frame()), "212 8 96 200");
    EXPECT_EQ(describe(even.picker->contentView()->frame()), "11 8 298 200");
    // An inset of (200 - 40) / 2 = 80 at both ends lets the first and last rows scroll into the
    // band.
    EXPECT_EQ(even.wheel(1).contentInset(), (cg::EdgeInsets { 80, 0, 80, 0 }));

    Fixture given({ 5, 5 }, 40, { 0, 0, 320, 216 });
    given.wheels->widths = { 100, 150 };
    given.picker->setComponentsGap(10);
    given.show();
    EXPECT_EQ(describe(given.wheel(0).frame()), "0 0 100 216");
    EXPECT_EQ(describe(given.wheel(1).frame()), "110 0 150 216");
    // The given widths are used as they are: 100 + 10 + 150 = 260, centred at (320 - 260) / 2 =
    // 30.
    EXPECT_EQ(describe(given.picker->contentView()->frame()), "30 0 260 216");
    EXPECT_EQ(given.picker->rowSizeForComponent(1), (cg::Size { 150, 40 }));
}

TEST(QVPickerView, SelectTapAndTitles)
{
    Fixture fixture({ 10 });
    fixture.picker->selectRow(4, 0, false);
    fixture.show();
    EXPECT_EQ(fixture.picker->selectedRowInComponent(0), 4);
    auto& wheel = fixture.wheel();
    EXPECT_EQ(wheel.cellForRow({ 0, 4 })->textLabel()->text(), "0:4");
    EXPECT_EQ(wheel.cellForRow({ 0, 4 })->textLabel()->font(), cg::Font::fontWithName("HelveticaNeue-Bold", 17));

    // Animated: the band still shows the old row until the animation ends.
    fixture.picker->selectRow(7, 0, true);
    EXPECT_EQ(fixture.picker->selectedRowInComponent(0), 4);
    fixture.environment.advance(1);
    EXPECT_EQ(fixture.picker->selectedRowInComponent(0), 7);
    // Selecting from code is not reported to the delegate, whether animated or not; the log is
    // still empty after both calls.
    EXPECT_TRUE(fixture.wheels->selections.empty());

    // A tap on the recorded row reports the tapped cell; any tap selects at once.
    wheel.tapRow({ 0, 7 });
    EXPECT_EQ(fixture.wheels->taps, std::vector<std::string> { "0:0:7" });
    EXPECT_EQ(fixture.wheels->selections, std::vector<std::string> { "0:7" });
    wheel.tapRow({ 0, 8 });
    // Row 8 was not the recorded row, so its tap adds no entry to taps, yet the selection is
    // reported before the wheel has scrolled there.
    EXPECT_EQ(fixture.wheels->taps.size(), 1u);
    EXPECT_EQ(fixture.wheels->selections.back(), "0:8");
    fixture.environment.advance(1);
    EXPECT_EQ(fixture.picker->selectedRowInComponent(0), 8);

    // Moving out of and back into a window rebuilds the wheels and keeps the selection.
    fixture.picker->removeFromSuperview();
    fixture.show();
    EXPECT_EQ(fixture.picker->selectedRowInComponent(0), 8);
}

TEST(QVPickerView, TitleAttributesAndTheMissingRowMethods)
{
    Fixture fixture({ 5 });
    QVPickerTextAttributes normal;
    normal.textColor = cg::Color(0.1, 0.2, 0.3);
    normal.textShadowOffset = cg::Size { 0, 1 };
    QVPickerTextAttributes selected;
    // Only the colour is set for the selected state, and neither set of attributes names a font.
    selected.textColor = cg::Color(1, 0, 0);
    fixture.picker->setTitleTextAtributes(normal, ui::ControlStateNormal);
    fixture.picker->setTitleTextAtributes(selected, ui::ControlStateSelected);
    fixture.show();
    auto& wheel = fixture.wheel();
    auto band = wheel.cellForRow({ 0, 0 });
    auto other = wheel.cellForRow({ 0, 1 });
    // The class default font stays; the band row shows the selected colour.
    EXPECT_EQ(other->textLabel()->font(), cg::Font::fontWithName("HelveticaNeue-Bold", 17));
    EXPECT_EQ(other->textLabel()->textColor(), cg::Color(0.1, 0.2, 0.3));
    EXPECT_EQ(band->textLabel()->textColor(), cg::Color(1, 0, 0));

    Fixture bare({ 5 });
    // Must be cleared before show(), as layout is what asks for the titles and so raises the
    // exception.
    bare.wheels->titles = false;
    try {
        bare.show();
        FAIL() << "no exception";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name(), "MethodNotImplementedException");
        EXPECT_EQ(exception.reason(),
            "Method -pickerView:titleForRow:forComponent: or -pickerView:viewForRow:forComponent:reusingView: not "
            "implemented in the delegate of UIPickerView");
    }
}

// Rows drawn by views: the delegate gets its tagged view back when a cell is reused.
TEST(QVPickerView, RowViewsAreHandedBackForReuse)
{
    // Counts how many row views are created and how many come back for reuse. On a first use the
    // view handed in is null or no label, the cast gives null, and a new tagged label is made. The
    // tag is what the picker and the checks below find the view by.
    struct ViewRows : QVPickerViewDataSource, QVPickerViewDelegate {
        int made = 0;
        int reused = 0;
        int numberOfComponentsInPickerView(QVPickerView&) override { return 1; }
        int numberOfRowsInComponent(QVPickerView&, int) override { return 100; }
        std::optional<std::shared_ptr<ui::View>> viewForRow(
            QVPickerView&, int row, int, const std::shared_ptr<ui::View>& reusing) override
        {
            auto label = std::dynamic_pointer_cast<ui::Label>(reusing);
            if (label) {
                ++reused;
            } else {
                ++made;
                label = ui::Label::create();
                label->setTag(QVPickerView::kReusableViewTag);
            }
            label->setText("Row " + std::to_string(row));
            return std::shared_ptr<ui::View>(label);
        }
    };
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto rows = std::make_shared<ViewRows>();
    auto picker = QVPickerView::create({ 0, 0, 320, 216 });
    picker->setDataSource(rows);
    picker->setDelegate(rows);
    window->addSubview(picker);
    window->layoutIfNeeded();
    // The number of views that the first layout needs to fill the wheel, used as the measure for
    // reuse.
    int shownAtOnce = rows->made;
    EXPECT_GT(shownAtOnce, 0);
    picker->selectRow(60, 0, false);
    picker->layoutIfNeeded();
    auto& wheel = *picker->tableViews()[0];
    // The wheel is laid out as well, so that the cells around row 60 exist before they are counted
    // and looked up.
    wheel.layoutIfNeeded();
    EXPECT_GT(rows->reused, 0);
    // Leaves room for two extra views, while a picker that made a new view for each cell it shows
    // would go over the limit.
    EXPECT_LE(rows->made, shownAtOnce + 2);
    auto cell = wheel.cellForRow({ 0, 60 });
    ASSERT_TRUE(cell);
    auto label = std::dynamic_pointer_cast<ui::Label>(cell->contentView()->viewWithTag(QVPickerView::kReusableViewTag));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "Row 60");
    // The delegate gave the label no frame, so it is the picker that stretches it over the cell.
    EXPECT_EQ(label->frame(), cell->contentView()->bounds());
    // Reuse never stacks a second row view in the cell.
    int rowViews = 0;
    for (auto& subview : cell->contentView()->subviews())
        rowViews += subview->tag() == QVPickerView::kReusableViewTag;
    EXPECT_EQ(rowViews, 1);
}

// Three wheels share a phone's width: a title longer than its wheel is drawn smaller, whole, and
// one that fits keeps the wheel's font.
TEST(QVPickerView, ATitleLongerThanItsWheelShrinksToFit)
{
    // Gives the first wheel two long titles and a short one, so that both outcomes appear in one
    // wheel. The other wheels always fit.
    struct LongTitles : Wheels {
        std::optional<std::string> titleForRow(QVPickerView&, int row, int component) override
        {
            if (component != 0)
                return std::string("16:00");
            return std::string(row == 0 ? "Every single day" : row == 1 ? "All the workdays" : "Tue");
        }
    };
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = appWindow();
    auto wheels = std::make_shared<LongTitles>();
    wheels->rows = { 3, 3, 3 };
    // Without widths from the delegate, each wheel gets a third of 320, floored to 106 points.
    auto picker = QVPickerView::create({ 0, 0, 320, 216 });
    picker->setDataSource(wheels);
    picker->setDelegate(wheels);
    window->addSubview(picker);
    window->layoutIfNeeded();
    auto& wheel = *picker->tableViews().at(0);
    // Three rows of 40 fit in 216 points even with row 0 in the band, so every row has a cell.
    for (int row = 0; row < 3; ++row) {
        auto cell = wheel.cellForRow({ 0, row });
        ASSERT_TRUE(cell);
        auto& label = *cell->textLabel();
        SCOPED_TRACE(label.text());
        EXPECT_LE(cg::widthOfText(label.text(), label.drawnFont()), label.bounds().width());
        // Compares two booleans, so it fails both when a title that fits is shrunk and when one
        // that is too long keeps its font. font() stays the wheel's font, and drawnFont() is the
        // one really used.
        EXPECT_EQ(
            label.drawnFont() == label.font(), cg::widthOfText(label.text(), label.font()) <= label.bounds().width());
    }
}
