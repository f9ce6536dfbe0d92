/*
 * Runs a picker as one scrolling table per component, where the row under the middle of a table is
 * its selection, computed from the scroll offset. Wheels takes the tables' callbacks and hands
 * them to the picker, which finds the component by table identity. reloadAllComponents rebuilds
 * tables and pictures from the data source, and the layout pass that follows sizes them and
 * scrolls each to its recorded row. A drag snaps to a row, clicks on the way and ends in
 * selectAtBand, which records the row and tells the delegate; a tap goes through didTapRow
 * instead.
 */
#include "kitui/QVPickerView.h"

#include "cg/Image.h"
#include "ns/Exception.h"
#include "ui/Control.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SystemSound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// MARK: - Wheel table

std::shared_ptr<QVPickerTableView> QVPickerTableView::create(const cg::Rect& frame)
{
    return make<QVPickerTableView>(frame);
}

QVPickerTableView::QVPickerTableView(const cg::Rect& frame)
    : TableView(frame, ui::TableViewStyle::Plain)
{
    setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    setBackgroundColor(cg::Color::clear());
    setShowsVerticalScrollIndicator(false);
    setShowsHorizontalScrollIndicator(false);
    setScrollsToTop(false);
}

// Finds the row that covers the middle of the table at this offset, clamped to the first and last
// rows so overscroll still gives a row. With height 200 and rows 40 high, offset 40 puts the
// middle at 140, and ceil(3.5) - 1 is row 3. A middle exactly on an edge, such as 120, belongs to
// the row above it, row 2.
std::optional<int> QVPickerTableView::rowAtOffset(double y) const
{
    int rows = numberOfSections() ? numberOfRows(0) : 0;
    if (rows <= 0)
        return std::nullopt;
    double h = bounds().height();
    double r = rowHeight();
    int row = int(std::ceil((y + h / 2) / r) - 1);
    if (row <= 0)
        row = 0;
    if (row >= rows - 1)
        row = rows - 1;
    return row;
}

std::optional<int> QVPickerTableView::selectedIndex() const { return rowAtOffset(contentOffset().y); }

// Inverse of rowAtOffset for a row's centre: height 200 and rows of 40 give -80 for row 0 and 40
// for row 3. The row is not clamped. The negative offsets of the first rows are reachable through
// the insets set in layoutSubviews.
double QVPickerTableView::offsetForRow(int row) const { return rowHeight() * (row + 0.5) - bounds().height() / 2; }

// MARK: - Wheel row

std::shared_ptr<QVPickerTableViewCell> QVPickerTableViewCell::create(std::string reuseIdentifier)
{
    return make<QVPickerTableViewCell>(std::move(reuseIdentifier));
}

QVPickerTableViewCell::QVPickerTableViewCell(std::string reuseIdentifier)
    : TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
}

void QVPickerTableViewCell::setTextColor(const cg::Color& color)
{
    m_textColor = color;
    textLabel()->setTextColor(isHighlighted() && m_highlightedTextColor ? *m_highlightedTextColor : color);
}

void QVPickerTableViewCell::setHighlighted(bool highlighted, bool animated)
{
    TableViewCell::setHighlighted(highlighted, animated);
    textLabel()->setTextColor(highlighted && m_highlightedTextColor ? *m_highlightedTextColor : m_textColor);
    for (auto& view : contentView()->subviews()) {
        if (auto cell = std::dynamic_pointer_cast<ui::TableViewCell>(view))
            cell->setHighlighted(highlighted, animated);
        else if (auto control = std::dynamic_pointer_cast<ui::Control>(view))
            control->setHighlighted(highlighted);
    }
}

void QVPickerTableViewCell::layoutSubviews()
{
    TableViewCell::layoutSubviews();
    cg::Rect content = contentView()->bounds();
    // Set after the base layout so that this frame wins; content 100 wide gives the title 92, with
    // 4 points free on each side.
    textLabel()->setFrame({ content.x() + 4, content.y(), content.width() - 8, content.height() });
}

// MARK: - The tables' data source and delegate

class QVPickerView::Wheels final : public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    explicit Wheels(QVPickerView& picker)
        : m_picker(picker)
    {
    }

    int numberOfRows(ui::TableView& table, int) override
    {
        int component = m_picker.componentOf(table);
        auto source = m_picker.dataSource();
        // A table dropped by a reload is no longer in the picker's list and reports no rows, as
        // does a picker whose data source is gone.
        if (component < 0 || !source)
            return 0;
        return std::max(source->numberOfRowsInComponent(m_picker, component), 0);
    }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath path) override
    {
        // The cast holds because reloadAllComponents installs this object on QVPickerTableView
        // instances alone.
        return m_picker.cellForRow(static_cast<QVPickerTableView&>(table), path.row);
    }
    void scrollViewDidScroll(ui::ScrollView& view) override
    {
        m_picker.tableDidScroll(static_cast<QVPickerTableView&>(view));
    }
    void scrollViewWillBeginDragging(ui::ScrollView& view) override
    {
        auto& table = static_cast<QVPickerTableView&>(view);
        // Arms the clicks: tableDidScroll stays silent while this index is -1, so scrolling by
        // code outside a drag makes no sound.
        table.setLastSelectedIndex(table.selectedIndex().value_or(-1));
    }
    void scrollViewWillEndDragging(ui::ScrollView& view, cg::Point, cg::Point& target) override
    {
        auto& table = static_cast<QVPickerTableView&>(view);
        // Moves the point the scroll is heading for onto the centre of the row found there, so the
        // wheel comes to rest with a row squarely in the band.
        if (auto row = table.rowAtOffset(target.y))
            target.y = table.offsetForRow(*row);
    }
    void scrollViewDidEndDragging(ui::ScrollView& view, bool decelerate) override
    {
        // When the wheel keeps rolling, the selection waits for scrollViewDidEndDecelerating, so
        // the row is not reported while still moving.
        if (!decelerate)
            m_picker.selectAtBand(static_cast<QVPickerTableView&>(view));
    }
    void scrollViewDidEndDecelerating(ui::ScrollView& view) override
    {
        m_picker.selectAtBand(static_cast<QVPickerTableView&>(view));
    }
    void didSelectRow(ui::TableView& table, ui::IndexPath path) override
    {
        m_picker.didTapRow(static_cast<QVPickerTableView&>(table), path.row);
    }

private:
    QVPickerView& m_picker;
};

// MARK: - Picker

const std::map<unsigned, QVPickerTextAttributes>& QVPickerView::defaultAtrributesByState()
{
    // Never freed, so the returned reference stays valid until the process ends. Only the normal
    // state has an entry, and it sets no shadow.
    static const auto* defaults = new std::map<unsigned, QVPickerTextAttributes> {
        { ui::ControlStateNormal,
            { cg::Font::fontWithName("HelveticaNeue-Bold", 17), cg::Color::whiteColor(), std::nullopt, std::nullopt } },
    };
    return *defaults;
}

std::shared_ptr<QVPickerView> QVPickerView::create(const cg::Rect& frame) { return make<QVPickerView>(frame); }

QVPickerView::QVPickerView(const cg::Rect& frame)
    : View(frame)
{
}

QVPickerView::~QVPickerView() = default;

void QVPickerView::didCreate()
{
    m_wheels = std::make_shared<Wheels>(*this);
    m_backgroundImageView = ui::ImageView::create(bounds());
    m_backgroundImageView->setImage(m_backgroundImage);
    addSubview(m_backgroundImageView);
    m_contentView = ui::View::create(bounds());
    m_overlayImageView = ui::ImageView::create(m_contentView->bounds());
    m_contentView->addSubview(m_overlayImageView);
    // Has no parent yet; reloadAllComponents adds it after the content view and before the tables,
    // which then lie over the band.
    m_selectionImageView = ui::ImageView::create(cg::Rect {});
    addSubview(m_contentView);
}

void QVPickerView::setBackgroundImage(ImagePtr image)
{
    m_backgroundImage = std::move(image);
    m_backgroundImageView->setImage(m_backgroundImage);
}

void QVPickerView::setContentInsets(cg::EdgeInsets insets)
{
    m_contentInsets = insets;
    setNeedsLayout();
}

int QVPickerView::componentOf(const ui::TableView& table) const
{
    for (size_t i = 0; i < m_tableViews.size(); ++i) {
        if (m_tableViews[i].get() == &table)
            return int(i);
    }
    return -1;
}

void QVPickerView::willMoveToWindow(ui::Window*) { reloadAllComponents(); }

namespace {

// Caps that stretch the middle of a picture; a picture only a point or two across has no room for
// them, and a cap never goes below zero.
double cap(double value) { return std::max(value, 0.0); }

std::shared_ptr<const cg::Image> withCaps(
    const std::shared_ptr<const cg::Image>& image, const std::function<cg::EdgeInsets(double w, double h)>& caps)
{
    if (!image || image->hasCapInsets())
        return image;
    cg::Size size = image->size();
    cg::EdgeInsets insets = caps(size.width, size.height);
    return image->resizableImage({ cap(insets.top), cap(insets.left), cap(insets.bottom), cap(insets.right) });
}

cg::EdgeInsets sideCaps(double w, double, double rightExtra)
{
    return { 0, std::floor(w / 2), 0, std::floor(w / 2) + rightExtra };
}

} // namespace

// Replaces all tables and pictures, so tables obtained earlier no longer belong to the picker.
// m_selectedIndexes is kept, and the next layout scrolls the new tables to it.
void QVPickerView::reloadAllComponents()
{
    auto source = dataSource();
    int components = source ? std::max(source->numberOfComponentsInPickerView(*this), 0) : 0;

    for (auto& table : m_tableViews)
        table->removeFromSuperview();
    m_tableViews.clear();
    for (auto& view : m_componentBackgroundImageViews)
        view->removeFromSuperview();
    m_componentBackgroundImageViews.clear();
    for (auto& view : m_componentSpliterImageViews)
        view->removeFromSuperview();
    m_componentSpliterImageViews.clear();

    auto background = withCaps(m_componentBackgroundImage, [](double w, double h) { return sideCaps(w, h, 1); });
    auto divider = withCaps(m_componentSpliterImage, [](double w, double h) { return sideCaps(w, h, 1); });
    // The extra of -1 leaves a middle to stretch: a picture 20 wide gets caps of 10 and 9, so one
    // point stretches.
    auto selection = withCaps(m_pickerSelectionImage, [](double w, double h) { return sideCaps(w, h, -1); });
    m_selectionImageView->setImage(selection);
    addSubview(m_selectionImageView);

    auto delegate = this->delegate();
    for (int i = 0; i < components; ++i) {
        if (background) {
            auto view = ui::ImageView::create(background);
            m_componentBackgroundImageViews.push_back(view);
            m_contentView->addSubview(view);
        }
        // Dividers stand between wheels, so three wheels get two.
        if (divider && i != components - 1) {
            auto view = ui::ImageView::create(divider);
            m_componentSpliterImageViews.push_back(view);
            m_contentView->addSubview(view);
        }
        auto table = QVPickerTableView::create();
        table->setDataSource(m_wheels);
        table->setTableDelegate(m_wheels);
        // Listed before reloadData, because the row count and the cells look up the table's
        // component in this list, and an unlisted table counts as empty.
        m_tableViews.push_back(table);
        addSubview(table);
        if (delegate) {
            // No answer, or a height of zero or less, keeps the table's own row height;
            // rowAtOffset divides by the row height, so zero must not get in.
            if (auto height = delegate->rowHeightForComponent(*this, i); height && *height > 0)
                table->setRowHeight(*height);
        }
        table->reloadData();
    }

    auto overlay = withCaps(m_contentViewOverlayImage, [](double w, double h) {
        return cg::EdgeInsets { std::floor(h / 2), std::floor(w / 2), std::floor(h / 2) - 1, std::floor(w / 2) - 1 };
    });
    m_overlayImageView->setImage(overlay);
    // The overlay was added before these backgrounds and dividers, so it must be raised to cover
    // them; the tables are children of the picker and still lie above it.
    m_contentView->bringSubviewToFront(m_overlayImageView.get());
    setNeedsLayout();
}

void QVPickerView::reloadComponent(int component)
{
    if (component < 0 || size_t(component) >= m_tableViews.size())
        return;
    m_tableViews[component]->reloadData();
}

void QVPickerView::selectRow(int row, int component, bool animated)
{
    // Recorded before the range check, so a row chosen before the wheels exist is applied by the
    // first layout that has them. The delegate is not told.
    m_selectedIndexes[component] = row;
    if (component < 0 || size_t(component) >= m_tableViews.size())
        return;
    auto& table = m_tableViews[component];
    table->setContentOffset({ 0, table->offsetForRow(row) }, animated);
}

int64_t QVPickerView::selectedRowInComponent(int component) const
{
    if (component < 0 || size_t(component) >= m_tableViews.size())
        return NotFound;
    // Read from the scroll position, not from m_selectedIndexes, so during an animated scroll this
    // is the row passing the band.
    auto row = m_tableViews[component]->selectedIndex();
    return row ? *row : NotFound;
}

unsigned QVPickerView::numberOfRowsInComponent(int component) const
{
    if (component < 0 || size_t(component) >= m_tableViews.size())
        return 0;
    auto& table = m_tableViews[component];
    return table->numberOfSections() ? unsigned(table->numberOfRows(0)) : 0;
}

cg::Size QVPickerView::rowSizeForComponent(int component) const
{
    if (component < 0 || size_t(component) >= m_tableViews.size())
        return {};
    auto& table = m_tableViews[component];
    return { table->frame().width(), table->rowHeight() };
}

void QVPickerView::setTitleTextAtributes(std::optional<QVPickerTextAttributes> attributes, unsigned state)
{
    if (attributes)
        m_titleTextAttributesByState[state] = *attributes;
    else
        m_titleTextAttributesByState.erase(state);
    for (auto& table : m_tableViews)
        table->reloadData();
}

void QVPickerView::layoutSubviews()
{
    if (m_tableViews.empty())
        return;
    double W = bounds().width();
    double H = bounds().height();
    const auto& in = m_contentInsets;
    double c = H - in.top - in.bottom;
    int count = int(m_tableViews.size());
    double gap = m_componentsGap;
    auto delegate = this->delegate();
    // The answer for wheel 0 decides for all: if there is one, another wheel without an answer
    // gets width 0; if there is none, the others are not asked.
    bool delegateWidths = delegate && delegate->widthForComponent(*this, 0).has_value();

    std::vector<double> widths;
    if (delegateWidths) {
        for (int i = 0; i < count; ++i)
            widths.push_back(delegate->widthForComponent(*this, i).value_or(0));
    } else {
        // Equal shares, rounded down: 320 wide, insets of 10 left and right, gap 4 and three
        // wheels give (320 - 20 - 8) / 3 = 97.3, so 97 each. The count is at least 1 after the
        // early return.
        double cw = std::floor((W - in.left - in.right - gap * (count - 1)) / count);
        widths.assign(count, cw);
    }
    double x = 0;
    double total = 0;
    for (int i = 0; i < count; ++i) {
        double w = widths[i];
        m_tableViews[i]->setFrame({ in.left + x, in.top, w, c });
        if (size_t(i) < m_componentBackgroundImageViews.size())
            m_componentBackgroundImageViews[i]->setFrame({ x, 0, w, c });
        if (size_t(i) < m_componentSpliterImageViews.size())
            m_componentSpliterImageViews[i]->setFrame({ x + w, 0, gap, c });
        x += w + gap;
        total += w;
    }
    double S = total + gap * (count - 1);
    if (delegateWidths)
        m_contentView->setFrame({ std::floor((W - S) / 2), std::floor((H - c) / 2), S, c });
    else
        m_contentView->setFrame({ std::floor((W - S) / 2), in.top, S, c });

    for (int i = 0; i < count; ++i) {
        auto& table = m_tableViews[i];
        // Padding of half the spare height lets the first and last rows reach the middle: 200 high
        // with rows of 40 gives 80, and the topmost offset of -80 equals offsetForRow(0).
        double inset = (c - table->rowHeight()) / 2;
        table->setContentInset({ inset, 0, inset, 0 });
        auto recorded = m_selectedIndexes.find(i);
        // The offset depends on the table's height, so it is set again after the frame changes; a
        // wheel without a record starts at row 0.
        table->setContentOffset({ 0, table->offsetForRow(recorded == m_selectedIndexes.end() ? 0 : recorded->second) });
    }

    m_overlayImageView->setFrame(m_contentView->bounds());
    double bandHeight = m_selectionImageView->image() ? m_selectionImageView->image()->size().height : 0;
    double bandWidth = m_pickerSelectionImageLayout == 0 ? W : m_contentView->bounds().width();
    m_selectionImageView->setFrame(
        { 0, std::floor(m_contentView->center().y - bandHeight / 2), bandWidth, bandHeight });

    for (auto& table : m_tableViews) {
        // Cells must be in place before tableDidScroll can highlight and fade them.
        table->layoutIfNeeded();
        tableDidScroll(*table);
    }
    m_backgroundImageView->setFrame(bounds());
}

void QVPickerView::applyAttributes(QVPickerTableViewCell& cell) const
{
    const auto& defaults = defaultAtrributesByState();
    auto find = [](const std::map<unsigned, QVPickerTextAttributes>& map, unsigned state) {
        auto it = map.find(state);
        return it == map.end() ? nullptr : &it->second;
    };
    const auto* normal = find(m_titleTextAttributesByState, ui::ControlStateNormal);
    const auto* normalDefault = find(defaults, ui::ControlStateNormal);
    // Each field is looked up on its own, first in the picker's normal attributes, then in the
    // defaults. Setting only a font thus keeps the default white text.
    auto pick = [&](auto member) -> std::remove_cvref_t<decltype(QVPickerTextAttributes {}.*member)> {
        if (normal && (normal->*member))
            return normal->*member;
        if (normalDefault && (normalDefault->*member))
            return normalDefault->*member;
        return std::nullopt;
    };
    auto label = cell.textLabel();
    if (auto font = pick(&QVPickerTextAttributes::font))
        label->setFont(*font);
    // A wheel is as narrow as the screen shares it out: a longer title ("Every day" on a phone's
    // three wheels) shrinks to fit rather than lose its end.
    label->setAdjustsFontSizeToFitWidth(true);
    label->setMinimumScaleFactor(0.5);
    cell.setTextColor(pick(&QVPickerTextAttributes::textColor).value_or(cg::Color::clear()));
    label->setShadowColor(pick(&QVPickerTextAttributes::textShadowColor).value_or(cg::Color::clear()));
    label->setShadowOffset(pick(&QVPickerTextAttributes::textShadowOffset).value_or(cg::Size {}));

    std::optional<cg::Color> selectedColor;
    // Here the fallback is by state, not by field: a selected entry without a colour gives no
    // highlighted colour, and the cell then keeps its normal colour while highlighted.
    if (const auto* selected = find(m_titleTextAttributesByState, ui::ControlStateSelected))
        selectedColor = selected->textColor;
    else if (const auto* selectedDefault = find(defaults, ui::ControlStateSelected))
        selectedColor = selectedDefault->textColor;
    cell.setHighlightedTextColor(selectedColor);
}

std::shared_ptr<ui::TableViewCell> QVPickerView::cellForRow(QVPickerTableView& table, int row)
{
    int component = componentOf(table);
    auto reused = table.dequeueReusableCell("Cell");
    auto cell = std::dynamic_pointer_cast<QVPickerTableViewCell>(reused);
    if (!cell) {
        cell = QVPickerTableViewCell::create("Cell");
        cell->setBackgroundColor(cg::Color::clear());
        cell->textLabel()->setTextAlignment(cg::TextAlignment::Center);
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
        applyAttributes(*cell);
    }
    auto delegate = this->delegate();
    if (delegate) {
        if (auto title = delegate->titleForRow(*this, row, component)) {
            cell->textLabel()->setText(*title);
            return cell;
        }
        auto old = cell->contentView()->viewWithTag(kReusableViewTag);
        // viewWithTag can find the content view itself, which must not be offered for reuse or
        // removed.
        if (old.get() == cell->contentView().get())
            old = nullptr;
        if (auto view = delegate->viewForRow(*this, row, component, old)) {
            // The same view coming back is already in place. A different one replaces the old, and
            // an answer holding a null view removes the old and puts nothing there.
            if (*view != old) {
                if (old)
                    old->removeFromSuperview();
                if (*view) {
                    (*view)->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
                    (*view)->setFrame(cell->contentView()->bounds());
                    cell->contentView()->addSubview(*view);
                }
            }
            return cell;
        }
    }
    throw ns::Exception("MethodNotImplementedException",
        "Method -pickerView:titleForRow:forComponent: or -pickerView:viewForRow:forComponent:reusingView: not "
        "implemented in the delegate of UIPickerView");
}

void QVPickerView::tableDidScroll(QVPickerTableView& table)
{
    double y = table.contentOffset().y;
    double h = table.bounds().height();
    auto band = table.selectedIndex();
    for (auto& cell : table.visibleCells()) {
        // Every visible row loses the highlight first, because the row that just left the band is
        // not remembered.
        if (m_shouldHighlightSelectionRow)
            cell->setHighlighted(false, false);
        if (m_shouldAdjustNonSelectionAlpha && h > 0) {
            // Fades by distance from the middle, reaching 0.6 for a row centred on the edge: with
            // height 200, a row centred 40 points away gets 1 - 0.4 * 40 / 100 = 0.84.
            double d = std::abs(std::trunc(h / 2 - (cell->frame().midY() - y)));
            cell->setAlpha(1 - 0.4 * d / (h / 2));
        }
    }
    if (band) {
        if (auto cell = table.cellForRow({ 0, *band })) {
            if (m_shouldHighlightSelectionRow)
                cell->setHighlighted(true, false);
            if (m_shouldAdjustNonSelectionAlpha)
                cell->setAlpha(1.0);
        }
    }

    int64_t last = table.lastSelectedIndex();
    if (last < 0 || !band)
        return;
    int64_t now = *band;
    // A new row clicks once it is within 8 points of its centre, or at once when it is two or more
    // rows from the last click, since a fast scroll can step over that zone. From row 3, row 4
    // waits for its centre while row 5 clicks immediately.
    if (now != last && std::abs(y - table.offsetForRow(*band)) < 8) {
        ui::playSystemSound(kClickSoundID);
        table.setLastSelectedIndex(now);
    } else if (std::llabs(now - last) >= 2) {
        ui::playSystemSound(kClickSoundID);
        table.setLastSelectedIndex(now);
    }
}

void QVPickerView::selectAtBand(QVPickerTableView& table)
{
    int component = componentOf(table);
    auto row = table.selectedIndex();
    // Disarms the clicks ahead of the early return, so an empty wheel is reset too.
    table.setLastSelectedIndex(-1);
    // A wheel without rows has nothing to select, and its callers hear nothing.
    if (component < 0 || !row)
        return;
    // Recorded before the delegate hears of it, so a callback that reads selectedIndexes or causes
    // a layout finds the new row.
    m_selectedIndexes[component] = *row;
    if (auto delegate = this->delegate())
        delegate->didSelectRow(*this, *row, component);
}

void QVPickerView::didTapRow(QVPickerTableView& table, int row)
{
    int component = componentOf(table);
    if (component < 0)
        return;
    table.setContentOffset({ 0, table.offsetForRow(row) }, true);
    auto recorded = m_selectedIndexes.find(component);
    auto delegate = this->delegate();
    // Compared before the record is overwritten, to tell a tap on the row already chosen. A wheel
    // with no record does not count as having row 0 chosen. didSelectRow still follows a repeated
    // tap.
    if (delegate && recorded != m_selectedIndexes.end() && recorded->second == row) {
        if (auto cell = table.cellForRow({ 0, row }))
            delegate->didTapSelectedCell(*this, *cell, component);
    }
    m_selectedIndexes[component] = row;
    if (delegate)
        delegate->didSelectRow(*this, row, component);
}
