/*
 * Shows sections of rows in a scroll view, keeping cells for the rows in sight and a pool of spare
 * ones. Heights asked of the delegate and the data source become a table of offsets, in which
 * layout, scrolling and touches look rows up. Layout pools the cells that left the bounds and asks
 * the data source for the missing ones. A new source, delegate or width marks the offsets stale,
 * and the next layout rebuilds them. Rows changed in the source must be announced by a reload or
 * an update, whose counts are checked against the offsets still held.
 */
#include "ui/TableView.h"

#include "ns/Exception.h"
#include "ns/Format.h"
#include "ui/Label.h"
#include "ui/TextField.h"
#include "ui/Touch.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ui {

namespace {
    constexpr double PlainTitledHeaderHeight = 22;
    constexpr double GroupedTitledHeaderHeight = 45;
    constexpr double GroupedTitledFooterHeight = 30;
    constexpr double GroupedSpacing = 10;
    // How far a finger moves left across a row, mostly sideways, before the row offers deletion.
    constexpr double SwipeToDeleteDistance = 30;

    // Called by applyUpdates before it touches the geometry, the selection or the cells, so a
    // refused update leaves all three as they were.
    [[noreturn]] void refuse(const std::string& reason)
    {
        throw ns::Exception(ns::NSInternalInconsistencyException, "Invalid update: " + reason);
    }
} // namespace

std::shared_ptr<TableView> TableView::create(const cg::Rect& frame, TableViewStyle style)
{
    return make<TableView>(frame, style);
}

TableView::TableView(const cg::Rect& frame, TableViewStyle style)
    : ScrollView(frame)
    , m_style(style)
{
    setAlwaysBounceVertical(true);
    setBackgroundColor(style == TableViewStyle::Grouped ? cg::Color(0.87, 0.89, 0.92) : cg::Color::whiteColor());
}

TableView::~TableView() = default;

// The source is held weakly and locked anew at each use, so it may go away at any time; the table
// then has no rows at its next reload. Clearing m_loaded makes the next layout pass reload instead
// of placing rows by the old source's heights.
void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource)
{
    m_dataSource = std::move(dataSource);
    m_loaded = false;
    setNeedsLayout();
}

// One object serves both as table delegate and as the scroll view's delegate. Its heights take
// precedence over the defaults, so the geometry has to be computed again.
void TableView::setTableDelegate(const std::shared_ptr<TableViewDelegate>& delegate)
{
    m_tableDelegate = delegate;
    setDelegate(delegate);
    m_loaded = false;
    setNeedsLayout();
}

void TableView::setTableHeaderView(std::shared_ptr<View> view)
{
    if (m_tableHeaderView)
        m_tableHeaderView->removeFromSuperview();
    m_tableHeaderView = std::move(view);
    if (m_tableHeaderView)
        addSubview(m_tableHeaderView);
    // The header's height shifts every section down, so offsets already computed are stale. Before
    // the first load there is nothing to correct: loading computes them anyway.
    if (m_loaded)
        computeGeometry();
    setNeedsLayout();
}

void TableView::setTableFooterView(std::shared_ptr<View> view)
{
    if (m_tableFooterView)
        m_tableFooterView->removeFromSuperview();
    m_tableFooterView = std::move(view);
    if (m_tableFooterView)
        addSubview(m_tableFooterView);
    // The footer sits below the last section and its height is part of the content size, which has
    // to follow.
    if (m_loaded)
        computeGeometry();
    setNeedsLayout();
}

// Only cells in m_visible are changed here; a row that comes into sight later is configured by
// layoutCells when it gets its cell. An open delete button is put away first, and the change is
// not animated.
void TableView::setEditing(bool editing, bool)
{
    m_editing = editing;
    setConfirmingRow(std::nullopt);
    for (auto& [path, cell] : m_visible)
        configureEditing(*cell, path);
}

// None wins when there is no source, no such row, or the source forbids editing. Otherwise the
// delegate chooses, and Delete stands in when it has no answer.
TableViewCellEditingStyle TableView::editingStyleForRow(IndexPath path)
{
    auto dataSource = m_dataSource.lock();
    if (!dataSource || rectForRow(path).isEmpty() || !dataSource->canEditRow(*this, path))
        return TableViewCellEditingStyle::None;
    auto delegate = m_tableDelegate.lock();
    std::optional<TableViewCellEditingStyle> style
        = delegate ? delegate->editingStyleForRow(*this, path) : std::nullopt;
    return style.value_or(TableViewCellEditingStyle::Delete);
}

// Sets all three editing properties each time, because a cell from the pool may still carry those
// of the row it showed before.
void TableView::configureEditing(TableViewCell& cell, IndexPath path)
{
    auto dataSource = m_dataSource.lock();
    bool editable = dataSource && dataSource->canEditRow(*this, path);
    cell.setEditingStyle(editable ? editingStyleForRow(path) : TableViewCellEditingStyle::None);
    cell.setEditing(m_editing && editable, false);
    cell.setShowingDeleteConfirmation(m_confirmingRow == path);
}

// Keeps at most one row with its delete button open: the old row's cell is closed before the new
// one's is opened. A row out of sight has no cell, and then only m_confirmingRow changes.
void TableView::setConfirmingRow(std::optional<IndexPath> path)
{
    if (m_confirmingRow == path)
        return;
    if (m_confirmingRow) {
        if (auto cell = cellForRow(*m_confirmingRow))
            cell->setShowingDeleteConfirmation(false);
    }
    m_confirmingRow = path;
    if (m_confirmingRow) {
        if (auto cell = cellForRow(*m_confirmingRow))
            cell->setShowingDeleteConfirmation(true);
    }
}

// Swiping is offered only outside editing mode, where the cells show no editing control, and only
// if the source says it commits edits.
bool TableView::canSwipeToDelete(IndexPath path)
{
    auto dataSource = m_dataSource.lock();
    return !m_editing && dataSource && dataSource->commitsEditing(*this)
        && editingStyleForRow(path) == TableViewCellEditingStyle::Delete;
}

// Insertion is committed at once, while deletion takes a second step: the first tap opens the
// delete button, and another tap on the same control closes it.
void TableView::editingControlTapped(TableViewCell& cell)
{
    auto path = indexPathForCell(cell);
    if (!path)
        return;
    if (cell.editingStyle() == TableViewCellEditingStyle::Insert) {
        setConfirmingRow(std::nullopt);
        commitEditing(*path);
        return;
    }
    setConfirmingRow(m_confirmingRow == path ? std::nullopt : path);
}

void TableView::deleteConfirmationTapped(TableViewCell& cell)
{
    auto path = indexPathForCell(cell);
    // The button is closed while the path still names this row. The commit may remove the row, and
    // m_confirmingRow would then point at whichever row took its place.
    setConfirmingRow(std::nullopt);
    if (path)
        commitEditing(*path);
}

void TableView::setFrame(const cg::Rect& frame)
{
    // Read before the base class changes the bounds. Only a new width makes the row heights stale,
    // since the delegate may derive them from it; a new height merely shows more or fewer rows.
    double oldWidth = bounds().width();
    ScrollView::setFrame(frame);
    if (m_loaded && frame.width() != oldWidth) {
        m_loaded = false;
        m_widthChanged = true;
    }
}

// rowTops holds one entry more than there are rows, the last being the end of the last row:
// offsets 0, 44, 88, 132 mean three rows. A section that does not exist counts as having none.
int TableView::numberOfRows(int section) const
{
    if (section < 0 || section >= numberOfSections())
        return 0;
    return static_cast<int>(m_sections[section].rowTops.size()) - 1;
}

// A plain table gives room only to titled headers, and its footers get none even with a title. A
// grouped table keeps a gap of 10 around untitled sections, so neighbouring groups do not touch.
double TableView::defaultHeaderHeight(int section, bool footer)
{
    auto dataSource = m_dataSource.lock();
    bool titled = dataSource
        && (footer ? dataSource->titleForFooter(*this, section) : dataSource->titleForHeader(*this, section));
    if (m_style == TableViewStyle::Plain)
        return titled && !footer ? PlainTitledHeaderHeight : 0;
    if (!titled)
        return GroupedSpacing;
    return footer ? GroupedTitledFooterHeight : GroupedTitledHeaderHeight;
}

// Rebuilds the offsets from nothing. In a plain table without a header view, a titled section with
// three rows of 44 starts at 0, has a header of 22 and rowTops 0, 44, 88, 132, so the next section
// starts at 154. Row offsets count from the end of the section's header, not from the top of the
// content.
void TableView::computeGeometry()
{
    auto dataSource = m_dataSource.lock();
    auto delegate = m_tableDelegate.lock();
    m_sections.clear();
    double y = m_tableHeaderView ? m_tableHeaderView->bounds().height() : 0;
    int sections = dataSource ? std::max(0, dataSource->numberOfSections(*this)) : 0;
    m_sections.resize(sections);
    for (int s = 0; s < sections; ++s) {
        Section& section = m_sections[s];
        section.top = y;
        std::optional<double> header = delegate ? delegate->heightForHeader(*this, s) : std::nullopt;
        // The test is whether the delegate answered, not what it answered: a height of 0 is an
        // answer and hides the header, where no answer brings in the default.
        section.headerHeight = header ? *header : defaultHeaderHeight(s, false);
        std::optional<double> footer = delegate ? delegate->heightForFooter(*this, s) : std::nullopt;
        section.footerHeight = footer ? *footer : defaultHeaderHeight(s, true);
        // The source is not null here, since without one the section count is 0 and the loop never
        // runs. A negative count is taken as 0, so rowTops has at least one entry and back() can
        // be called on it everywhere.
        int rows = std::max(0, dataSource->numberOfRows(*this, s));
        section.rowTops.resize(rows + 1);
        double rowY = 0;
        for (int r = 0; r < rows; ++r) {
            section.rowTops[r] = rowY;
            std::optional<double> height = delegate ? delegate->heightForRow(*this, { s, r }) : std::nullopt;
            rowY += height ? *height : m_rowHeight;
        }
        section.rowTops[rows] = rowY;
        y += section.headerHeight + rowY + section.footerHeight;
    }
    if (m_tableHeaderView) {
        cg::Rect frame = m_tableHeaderView->frame();
        m_tableHeaderView->setFrame({ 0, 0, bounds().width(), frame.height() });
    }
    if (m_tableFooterView) {
        cg::Rect frame = m_tableFooterView->frame();
        // Placed only now, because y is the end of the last section once the loop is done. The
        // view is stretched to the table's width and keeps its own height.
        m_tableFooterView->setFrame({ 0, y, bounds().width(), frame.height() });
        y += frame.height();
    }
    setContentSize({ bounds().width(), y });
    m_loaded = true;
}

double TableView::contentHeight() const { return contentSize().height; }

// Leaves m_visible alone, so the caller must drop the entry too; otherwise one cell would be both
// shown and free for reuse.
void TableView::recycle(const std::shared_ptr<TableViewCell>& cell)
{
    cell->setShowingDeleteConfirmation(false);
    cell->removeFromSuperview();
    m_pool[cell->reuseIdentifier()].push_back(cell);
}

// Empties the table of cells, headers and footers before a new layout. Section views are dropped
// rather than pooled, and the selection stays. With KeepEditingRow, the cell that contains the
// focused text field keeps both its place in the view tree and its path, which is right only if
// the rows themselves have not changed.
void TableView::recycleAll(Recycling recycling)
{
    m_confirmingRow.reset();
    auto* editing = recycling == Recycling::KeepEditingRow ? TextField::firstResponder() : nullptr;
    decltype(m_visible) kept;
    // Last row first: the pool hands its last cell out first, so a table laid out again gives each
    // row back the cell that showed it, with what that cell was already showing or loading.
    for (auto it = m_visible.rbegin(); it != m_visible.rend(); ++it) {
        if (editing && editing->isDescendantOfView(it->second.get()))
            kept.insert(*it);
        else
            recycle(it->second);
    }
    m_visible = std::move(kept);
    for (auto& [section, view] : m_headerViews)
        view->removeFromSuperview();
    for (auto& [section, view] : m_footerViews)
        view->removeFromSuperview();
    m_headerViews.clear();
    m_footerViews.clear();
}

void TableView::reloadData()
{
    // A full reload also covers a pending change of width. Left set, the flag would make the next
    // reload from layoutSubviews keep an edited row although the rows may have changed.
    m_widthChanged = false;
    reload(Recycling::All);
}

// The order matters: cells are pooled first so that the layout can reuse them, and the selection
// is tested against the new geometry. The selection is an index, so after a reload it marks
// whatever row now stands there, and it is cleared only if that index is gone.
void TableView::reload(Recycling recycling)
{
    recycleAll(recycling);
    computeGeometry();
    if (m_selected && rectForRow(*m_selected).isEmpty())
        m_selected.reset();
    setNeedsLayout();
    layoutCells();
}

// Takes the cell out of the pool for good, so a caller that does not hand it back to the table
// loses it to reuse. Null means that no spare cell exists and the caller has to create one.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier)
{
    auto it = m_pool.find(identifier);
    if (it == m_pool.end() || it->second.empty())
        return nullptr;
    auto cell = std::move(it->second.back());
    it->second.pop_back();
    cell->prepareForReuse();
    return cell;
}

size_t TableView::liveCellCount() const
{
    size_t count = m_visible.size();
    for (auto& [identifier, cells] : m_pool)
        count += cells.size();
    return count;
}

// The last entry of rowTops is the height of all rows together, so header, rows and footer add up
// to the section's height.
cg::Rect TableView::rectForSection(int section) const
{
    if (section < 0 || section >= numberOfSections())
        return {};
    const Section& s = m_sections[section];
    return { 0, s.top, bounds().width(), s.headerHeight + s.rowTops.back() + s.footerHeight };
}

cg::Rect TableView::rectForHeader(int section) const
{
    if (section < 0 || section >= numberOfSections())
        return {};
    const Section& s = m_sections[section];
    return { 0, s.top, bounds().width(), s.headerHeight };
}

cg::Rect TableView::rectForFooter(int section) const
{
    if (section < 0 || section >= numberOfSections())
        return {};
    const Section& s = m_sections[section];
    return { 0, s.top + s.headerHeight + s.rowTops.back(), bounds().width(), s.footerHeight };
}

// An empty rectangle is the table's sign for a row that does not exist, and many methods here test
// for it. The path may therefore hold any numbers; they are checked before anything is indexed.
cg::Rect TableView::rectForRow(IndexPath path) const
{
    if (path.row < 0 || path.row >= numberOfRows(path.section))
        return {};
    const Section& s = m_sections[path.section];
    double top = s.top + s.headerHeight + s.rowTops[path.row];
    return { 0, top, bounds().width(), s.rowTops[path.row + 1] - s.rowTops[path.row] };
}

// Take a section at 0 with a header of 22 and rows of 44, and y = 100. Relative to the rows that
// is 78; the first row end beyond it is 88, at index 2, so the answer is row 1. A y inside the
// header gives row 0, and a y inside the footer moves on to the next section that has rows.
std::optional<IndexPath> TableView::firstRowAtOrBelow(double y) const
{
    // The first section whose end lies below y, then the first row whose end lies below y.
    auto section = std::upper_bound(m_sections.begin(), m_sections.end(), y,
        [](double y, const Section& s) { return y < s.top + s.headerHeight + s.rowTops.back() + s.footerHeight; });
    for (; section != m_sections.end(); ++section) {
        int index = static_cast<int>(section - m_sections.begin());
        double rowsTop = section->top + section->headerHeight;
        auto& tops = section->rowTops;
        // The search starts at the second entry, since entry n + 1 is the end of row n. A section
        // without rows has only one entry and is passed over.
        auto end = std::upper_bound(tops.begin() + 1, tops.end(), y - rowsTop);
        if (end != tops.end())
            return IndexPath { index, static_cast<int>(end - tops.begin()) - 1 };
    }
    return std::nullopt;
}

// The lookup also returns the next row for a point in a header, a footer or a gap, so the row must
// be shown to contain the point. The x is replaced by 0: a point beside the table still hits the
// row at its height.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(cg::Point point) const
{
    auto path = firstRowAtOrBelow(point.y);
    if (!path || !rectForRow(*path).contains({ 0, point.y }))
        return std::nullopt;
    return path;
}

// Null means only that the row has no cell now, which is normal for a row out of sight. It does
// not tell whether the row exists.
std::shared_ptr<TableViewCell> TableView::cellForRow(IndexPath path) const
{
    auto it = m_visible.find(path);
    return it == m_visible.end() ? nullptr : it->second;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const
{
    for (auto& [path, visible] : m_visible) {
        if (visible.get() == &cell)
            return path;
    }
    return std::nullopt;
}

// Runs a pending layout first, so the answer fits the current bounds and data. A row kept because
// its field is being edited is included even when it is scrolled out of sight.
std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells()
{
    layoutIfNeeded();
    std::vector<std::shared_ptr<TableViewCell>> cells;
    for (auto& [path, cell] : m_visible)
        cells.push_back(cell);
    return cells;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows()
{
    layoutIfNeeded();
    std::vector<IndexPath> paths;
    for (auto& [path, cell] : m_visible)
        paths.push_back(path);
    return paths;
}

std::shared_ptr<View> TableView::headerViewForSection(int section) const
{
    auto it = m_headerViews.find(section);
    return it == m_headerViews.end() ? nullptr : it->second;
}

// Scrolling moves the bounds over unchanged content, so the cells are brought up to date at once,
// without computing any heights.
void TableView::didScroll() { layoutCells(); }

void TableView::layoutSubviews()
{
    if (!m_loaded)
        // Laid out anew for another width, the rows are the same: an edited row keeps its field.
        reload(std::exchange(m_widthChanged, false) ? Recycling::KeepEditingRow : Recycling::All);
    else
        layoutCells();
}

// Brings the cells in line with the bounds in three steps: pool those that left, fill the rows
// from the top edge down to the bottom edge, then place headers and footers. A row that already
// has a cell gets only a new frame and position, so the source is asked once for each row that
// comes into sight.
void TableView::layoutCells()
{
    // The calls below reach the data source and the delegate, which may scroll the table and so
    // come back here through didScroll. A nested pass would change m_visible while the outer one
    // works on it.
    if (m_inLayout)
        return;
    if (!m_loaded) {
        computeGeometry();
    }
    m_inLayout = true;
    auto dataSource = m_dataSource.lock();
    auto delegate = m_tableDelegate.lock();
    cg::Rect visible = bounds();
    double top = visible.minY();
    double bottom = visible.maxY();

    // Rows that left the bounds go back to the pool first, so that new rows can reuse them. The row
    // whose field is being edited stays, out of sight, as on the phone: taking its field off the
    // screen would end the editing, and the field comes back into sight when it is scrolled to.
    auto* editing = TextField::firstResponder();
    for (auto it = m_visible.begin(); it != m_visible.end();) {
        cg::Rect rect = rectForRow(it->first);
        if (!rect.isEmpty() && editing && editing->isDescendantOfView(it->second.get())) {
            // The loop further down reaches only rows within the bounds, so the frame of an edited
            // row out of sight has to be set here.
            it->second->setFrame(rect);
            ++it;
        } else if (rect.isEmpty() || rect.maxY() <= top || rect.minY() >= bottom) {
            // A delete button does not outlast its row's stay on screen: scrolling back shows the
            // row closed.
            if (m_confirmingRow == it->first)
                m_confirmingRow.reset();
            recycle(it->second);
            it = m_visible.erase(it);
        } else {
            ++it;
        }
    }
    std::optional<IndexPath> path = dataSource ? firstRowAtOrBelow(top) : std::nullopt;
    while (path) {
        cg::Rect rect = rectForRow(*path);
        if (rect.minY() >= bottom)
            break;
        auto cell = cellForRow(*path);
        if (!cell) {
            cell = dataSource->cellForRow(*this, *path);
            if (!cell)
                throw ns::Exception(ns::NSInternalInconsistencyException,
                    ns::format("The data source gave no cell for row %d of section %d", path->row, path->section));
            // A cell from the pool that the data source did not take stays pooled; a pooled cell it
            // did take must leave the pool.
            auto& pool = m_pool[cell->reuseIdentifier()];
            std::erase(pool, cell);
            // The selection lives in the table, not in the cell, so a reused cell takes the state
            // of its new row, and a selected row is marked again when it returns.
            cell->setSelected(m_selected == *path, false);
            configureEditing(*cell, *path);
            // Recorded before the delegate is told, so that cellForRow already finds this cell
            // during willDisplayCell.
            m_visible[*path] = cell;
            if (delegate)
                delegate->willDisplayCell(*this, *cell, *path);
            // Inserted at the back, so that a floating section header stays above the rows that
            // pass under it.
            insertSubview(cell, 0);
        }
        cell->setFrame(rect);
        int rows = numberOfRows(path->section);
        // The position counts rows of the section, not rows in sight: the first visible row of a
        // long section is Middle if rows come before it. A single row is tested first because it
        // is both first and last.
        cell->setPosition(rows == 1     ? TableViewCellPosition::Alone
                : path->row == 0        ? TableViewCellPosition::First
                : path->row == rows - 1 ? TableViewCellPosition::Last
                                        : TableViewCellPosition::Middle);
        // Next row, across empty sections.
        IndexPath next { path->section, path->row + 1 };
        // Past the last row of a section this steps to row 0 of the next, and again while that one
        // has no rows; after the last section the path becomes empty and ends the loop.
        while (next.section < numberOfSections() && next.row >= numberOfRows(next.section))
            next = { next.section + 1, 0 };
        path = next.section < numberOfSections() ? std::optional(next) : std::nullopt;
    }
    layoutSectionViews(top, bottom);
    for (auto& [p, cell] : m_visible)
        cell->layoutIfNeeded();
    m_inLayout = false;
}

// Runs after the rows and treats headers and footers alike: those out of sight are removed, the
// missing ones are created, and all in sight get their frame, because a floating header moves with
// each scroll.
void TableView::layoutSectionViews(double top, double bottom)
{
    auto dataSource = m_dataSource.lock();
    auto delegate = m_tableDelegate.lock();
    // A plain table's section header floats: it stays at the top of the visible area (below the top
    // inset) while rows of its section are there, and the next section's header pushes it up.
    double pinnedTop = top + contentInset().top;
    auto frameFor = [&](int s, bool footer) {
        cg::Rect rect = footer ? rectForFooter(s) : rectForHeader(s);
        if (footer || m_style != TableViewStyle::Plain || rect.isEmpty())
            return rect;
        const Section& section = m_sections[s];
        double sectionEnd = section.top + section.headerHeight + section.rowTops.back() + section.footerHeight;
        // Take a header of 22 in a section from 0 to 154. With the visible top at 60 it sits at
        // 60; at 140 it is held at 154 - 22 = 132, so 8 of its height are already pushed out. The
        // outer maximum keeps it from rising above its own place when the section starts further
        // down.
        return cg::Rect { rect.x(), std::max(rect.minY(), std::min(pinnedTop, sectionEnd - rect.height())),
            rect.width(), rect.height() };
    };
    auto place = [&](std::map<int, std::shared_ptr<View>>& views, bool footer) {
        for (auto it = views.begin(); it != views.end();) {
            cg::Rect rect = frameFor(it->first, footer);
            if (rect.isEmpty() || rect.maxY() <= top || rect.minY() >= bottom) {
                it->second->removeFromSuperview();
                it = views.erase(it);
            } else {
                ++it;
            }
        }
        auto first = std::upper_bound(m_sections.begin(), m_sections.end(), top,
            [](double y, const Section& s) { return y < s.top + s.headerHeight + s.rowTops.back() + s.footerHeight; });
        for (int s = static_cast<int>(first - m_sections.begin()); s < numberOfSections(); ++s) {
            cg::Rect rect = frameFor(s, footer);
            // Later sections lie further down, so the first one beyond the bottom edge ends the
            // search.
            if (rect.minY() >= bottom)
                break;
            if (rect.isEmpty() || rect.maxY() <= top)
                continue;
            // This lookup adds an empty entry for a new section; it is either filled below or
            // erased again, so the map holds no null views after the pass.
            auto& view = views[s];
            if (!view) {
                // A view from the delegate takes precedence over the title from the data source. A
                // height without either, such as the gap between groups, leaves the space blank.
                view = delegate ? (footer ? delegate->viewForFooter(*this, s) : delegate->viewForHeader(*this, s))
                                : nullptr;
                if (!view && dataSource) {
                    auto title = footer ? dataSource->titleForFooter(*this, s) : dataSource->titleForHeader(*this, s);
                    if (title) {
                        auto label = Label::create();
                        label->setText(*title);
                        label->setFont(cg::Font::boldSystemFont(footer ? 15 : 17));
                        label->setBackgroundColor(cg::Color::clear());
                        view = label;
                    }
                }
                if (!view) {
                    views.erase(s);
                    continue;
                }
                addSubview(view);
            }
            // A label in a grouped table is moved in by 20 on both sides; other views fill the
            // whole width.
            view->setFrame(
                m_style == TableViewStyle::Grouped && dynamic_cast<Label*>(view.get()) ? rect.insetBy(20, 0) : rect);
        }
    };
    place(m_headerViews, false);
    place(m_footerViews, true);
}

// Throws for a row that does not exist, unlike selectRow, which takes such a row as no selection.
void TableView::scrollToRow(IndexPath path, TableViewScrollPosition position, bool animated)
{
    layoutIfNeeded();
    cg::Rect rect = rectForRow(path);
    if (rect.isEmpty())
        throw ns::Exception(
            ns::NSRangeException, ns::format("Row %d of section %d is not in the table", path.row, path.section));
    // The part of the table a person sees: above the keyboard while a field in it is edited.
    double height = visibleHeight();
    double y = contentOffset().y;
    switch (position) {
    case TableViewScrollPosition::Top:
        // Below the header that floats over the top of a plain table.
        y = rect.minY() - (m_style == TableViewStyle::Plain ? m_sections[path.section].headerHeight : 0);
        break;
    case TableViewScrollPosition::Middle:
        // With the row's middle at 500 and 400 visible, the offset is 300, which leaves 200 above
        // and below the middle.
        y = rect.midY() - height / 2;
        break;
    case TableViewScrollPosition::Bottom:
        y = rect.maxY() - height;
        break;
    case TableViewScrollPosition::None:
        scrollRectToVisible(rect, animated);
        return;
    }
    // Rows near either end of the content cannot reach the wanted place, so the table stops at its
    // scroll limits.
    y = std::clamp(y, minimumContentOffset().y, maximumContentOffset().y);
    setContentOffset({ contentOffset().x, y }, animated);
}

// Changes the selection without telling the delegate; tapRow does that for a person's taps. No
// path, or one that is not in the table, clears the selection. The index is stored even if the row
// has no cell, and layoutCells marks the cell once there is one.
void TableView::selectRow(std::optional<IndexPath> path, bool animated, TableViewScrollPosition position)
{
    layoutIfNeeded();
    if (m_selected && m_selected != path) {
        if (auto cell = cellForRow(*m_selected))
            cell->setSelected(false, animated);
    }
    m_selected = path && !rectForRow(*path).isEmpty() ? path : std::nullopt;
    if (!m_selected)
        return;
    if (auto cell = cellForRow(*m_selected))
        cell->setSelected(true, animated);
    if (position != TableViewScrollPosition::None)
        scrollToRow(*m_selected, position, animated);
}

// Does nothing unless this very row is selected, so a late call for an earlier row cannot clear a
// newer selection.
void TableView::deselectRow(IndexPath path, bool animated)
{
    if (m_selected != path)
        return;
    m_selected.reset();
    if (auto cell = cellForRow(path))
        cell->setSelected(false, animated);
}

// The delegate's willSelectRow may refuse the tap or send it to another row, so its answer is
// checked like the original path. The old row is deselected and reported before the new one is
// selected and reported. Tapping the selected row again skips the deselection but still calls
// didSelectRow.
void TableView::tapRow(IndexPath path)
{
    if (!m_allowsSelection || (m_editing && !m_allowsSelectionDuringEditing))
        return;
    layoutIfNeeded();
    if (rectForRow(path).isEmpty())
        return;
    auto delegate = m_tableDelegate.lock();
    // Holds the table until the method returns, since a delegate may drop the last other reference
    // to it in one of these calls.
    auto keep = shared_from_this();
    std::optional<IndexPath> target = delegate ? delegate->willSelectRow(*this, path) : path;
    if (!target || rectForRow(*target).isEmpty())
        return;
    if (m_selected && m_selected != target) {
        IndexPath old = *m_selected;
        deselectRow(old, false);
        if (delegate)
            delegate->didDeselectRow(*this, old);
    }
    selectRow(target, false, TableViewScrollPosition::None);
    if (delegate)
        delegate->didSelectRow(*this, *target);
}

namespace {
    // The touch of a set, in `view`'s coordinates.
    std::optional<cg::Point> touchLocation(const TouchSet& touches, const View& view)
    {
        if (touches.empty())
            return std::nullopt;
        return (*touches.begin())->locationInView(&view);
    }
} // namespace

// Starts two separate watches on one touch: m_swipeRow for a swipe that offers deletion, and
// m_touchedRow for a tap. Both are cleared first, so nothing from an earlier touch is carried
// over.
void TableView::touchesBegan(const TouchSet& touches, Event&)
{
    m_touchedRow.reset();
    m_swipeRow.reset();
    auto point = touchLocation(touches, *this);
    if (!point)
        return;
    // A touch anywhere but on the "Delete" button puts the button away, and does nothing more.
    if (m_confirmingRow) {
        setConfirmingRow(std::nullopt);
        return;
    }
    auto row = indexPathForRowAtPoint(*point);
    m_touchStart = *point;
    // Set before the selection rules are looked at, so rows can be swiped even in a table that
    // allows no selection.
    if (row && canSwipeToDelete(*row))
        m_swipeRow = row;
    if (!m_allowsSelection || (m_editing && !m_allowsSelectionDuringEditing))
        return;
    m_touchedRow = row;
    if (!m_touchedRow)
        return;
    if (auto cell = cellForRow(*m_touchedRow); cell && cell->selectionStyle() != TableViewCellSelectionStyle::None)
        cell->setHighlighted(true, false);
}

void TableView::touchesMoved(const TouchSet& touches, Event&)
{
    auto point = touchLocation(touches, *this);
    if (!point)
        return;
    double dx = point->x - m_touchStart.x;
    double dy = point->y - m_touchStart.y;
    if (m_swipeRow) {
        // The finger must go at least 30 to the left and more than twice as far sideways as up or
        // down. 40 left and 15 down is a swipe (40 > 30); 40 left and 25 down is not (40 < 50).
        if (dx <= -SwipeToDeleteDistance && -dx > 2 * std::abs(dy)) {
            IndexPath row = *std::exchange(m_swipeRow, std::nullopt);
            if (m_touchedRow) {
                if (auto cell = cellForRow(*m_touchedRow))
                    cell->setHighlighted(false, false);
                // With the touched row forgotten, lifting the finger after the swipe does not also
                // select the row.
                m_touchedRow.reset();
            }
            setConfirmingRow(row);
            return;
        }
        // Moving 30 up, down or to the right gives the swipe up for the rest of this touch, even
        // if the finger turns left afterwards.
        if (std::abs(dy) >= SwipeToDeleteDistance || dx >= SwipeToDeleteDistance)
            m_swipeRow.reset();
    }
    // A finger that moves off its row, or sideways across it as far as a swipe, taps nothing.
    bool swiped = std::hypot(dx, dy) >= SwipeToDeleteDistance;
    if (!m_touchedRow || (!swiped && indexPathForRowAtPoint(*point) == m_touchedRow))
        return;
    if (auto cell = cellForRow(*m_touchedRow))
        cell->setHighlighted(false, false);
    m_touchedRow.reset();
}

// The touched row is cleared and its highlight removed before tapRow runs, because the delegate
// called from there may reload the table. The finger must still be on the row where it came down.
void TableView::touchesEnded(const TouchSet& touches, Event&)
{
    m_swipeRow.reset();
    auto row = std::exchange(m_touchedRow, std::nullopt);
    if (!row)
        return;
    if (auto cell = cellForRow(*row))
        cell->setHighlighted(false, false);
    auto point = touchLocation(touches, *this);
    if (point && indexPathForRowAtPoint(*point) == row)
        tapRow(*row);
}

// Ends the touch like touchesEnded, but taps nothing.
void TableView::touchesCancelled(const TouchSet&, Event&)
{
    m_swipeRow.reset();
    auto row = std::exchange(m_touchedRow, std::nullopt);
    if (!row)
        return;
    if (auto cell = cellForRow(*row))
        cell->setHighlighted(false, false);
}

// The table removes or adds no row itself: the source is told what was confirmed and has to change
// its data and announce that change. The style is asked for again, so a row that has since gone or
// become uneditable commits nothing.
void TableView::commitEditing(IndexPath path)
{
    auto dataSource = m_dataSource.lock();
    TableViewCellEditingStyle style = editingStyleForRow(path);
    if (!dataSource || style == TableViewCellEditingStyle::None)
        return;
    // The source may let go of the table while it commits, so the table is held until the call
    // returns.
    auto keep = shared_from_this();
    dataSource->commitEditingStyle(*this, style, path);
}

void TableView::beginUpdates() { ++m_updateDepth; }

// Calls may be nested, and only the outermost end applies what was gathered. An end without a
// beginning is ignored, which keeps the depth from going below zero.
void TableView::endUpdates()
{
    if (m_updateDepth == 0)
        return;
    if (--m_updateDepth == 0)
        applyUpdates();
}

// Like the five methods after it, this only records the change and applies it at once outside a
// batch. The data source must hold the new data by then, since applying compares its counts with
// the old ones. The animation is not used.
void TableView::insertSections(const std::set<int>& sections, TableViewRowAnimation)
{
    m_updates.insertedSections.insert(sections.begin(), sections.end());
    if (m_updateDepth == 0)
        applyUpdates();
}

void TableView::deleteSections(const std::set<int>& sections, TableViewRowAnimation)
{
    m_updates.deletedSections.insert(sections.begin(), sections.end());
    if (m_updateDepth == 0)
        applyUpdates();
}

void TableView::reloadSections(const std::set<int>& sections, TableViewRowAnimation)
{
    m_updates.reloadedSections.insert(sections.begin(), sections.end());
    if (m_updateDepth == 0)
        applyUpdates();
}

// Inserted paths use the numbering after the whole update, whatever the order of the calls in a
// batch.
void TableView::insertRows(const std::vector<IndexPath>& paths, TableViewRowAnimation)
{
    m_updates.insertedRows.insert(paths.begin(), paths.end());
    if (m_updateDepth == 0)
        applyUpdates();
}

// Deleted paths, like reloaded ones, use the numbering before the update, so deleting rows 1 and 2
// takes out two old neighbours and needs no correction for the first deletion.
void TableView::deleteRows(const std::vector<IndexPath>& paths, TableViewRowAnimation)
{
    m_updates.deletedRows.insert(paths.begin(), paths.end());
    if (m_updateDepth == 0)
        applyUpdates();
}

void TableView::reloadRows(const std::vector<IndexPath>& paths, TableViewRowAnimation)
{
    m_updates.reloadedRows.insert(paths.begin(), paths.end());
    if (m_updateDepth == 0)
        applyUpdates();
}

// Works in two halves: it checks the recorded changes against the old offsets and the source's new
// counts, then moves the selection and rebuilds the table. Until computeGeometry runs,
// numberOfSections and numberOfRows still answer for the state before the update, and the checks
// depend on that.
void TableView::applyUpdates()
{
    // Taken out before any check, so a refused update is not applied again together with the next
    // one.
    Updates updates = std::move(m_updates);
    m_updates = {};
    if (!m_loaded) {
        // Nothing was shown yet: the data source's present state is all there is.
        reloadData();
        return;
    }
    auto dataSource = m_dataSource.lock();
    if (!dataSource)
        return;
    int oldSections = numberOfSections();
    for (int s : updates.deletedSections) {
        if (s < 0 || s >= oldSections)
            refuse(ns::format("cannot delete section %d of %d", s, oldSections));
    }
    for (int s : updates.reloadedSections) {
        if (s < 0 || s >= oldSections)
            refuse(ns::format("cannot reload section %d of %d", s, oldSections));
    }
    int newSections = std::max(0, dataSource->numberOfSections(*this));
    // Three sections, one deleted and two inserted, must leave four in the source. Reloaded
    // sections do not change the sum.
    int expected = oldSections - static_cast<int>(updates.deletedSections.size())
        + static_cast<int>(updates.insertedSections.size());
    if (newSections != expected)
        refuse(ns::format("the number of sections after the update (%d) must be the number before it (%d) plus "
                          "the inserted (%d) minus the deleted (%d)",
            newSections, oldSections, static_cast<int>(updates.insertedSections.size()),
            static_cast<int>(updates.deletedSections.size())));
    for (int s : updates.insertedSections) {
        if (s < 0 || s >= newSections)
            refuse(ns::format("cannot insert section %d of %d", s, newSections));
    }
    for (auto& path : updates.deletedRows) {
        if (path.row < 0 || path.row >= numberOfRows(path.section))
            refuse(ns::format("cannot delete row %d of section %d, which has %d rows", path.row, path.section,
                numberOfRows(path.section)));
    }
    for (auto& path : updates.reloadedRows) {
        if (path.row < 0 || path.row >= numberOfRows(path.section))
            refuse(ns::format("cannot reload row %d of section %d, which has %d rows", path.row, path.section,
                numberOfRows(path.section)));
    }
    // Old sections that stay, in order, take the new indices that were not inserted, in order.
    std::map<int, int> newToOld;
    // With four old sections, old 1 deleted and new 0 inserted, the map becomes 1 to 0, 2 to 2 and
    // 3 to 3. The count check above ensures that enough old sections remain for the new indices.
    int old = 0;
    for (int s = 0; s < newSections; ++s) {
        if (updates.insertedSections.count(s))
            continue;
        while (updates.deletedSections.count(old))
            ++old;
        newToOld[s] = old++;
    }
    std::vector<int> newRows(newSections);
    for (int s = 0; s < newSections; ++s)
        newRows[s] = std::max(0, dataSource->numberOfRows(*this, s));
    for (auto& path : updates.insertedRows) {
        if (path.section < 0 || path.section >= newSections || path.row < 0 || path.row >= newRows[path.section])
            refuse(ns::format("cannot insert row %d into section %d", path.row, path.section));
    }
    for (auto& [s, o] : newToOld) {
        // A reloaded section is read afresh as a whole, so its number of rows may change without
        // inserted or deleted rows to account for it.
        if (updates.reloadedSections.count(o))
            continue;
        auto count = [](const std::set<IndexPath>& paths, int section) {
            return static_cast<int>(std::count_if(
                paths.begin(), paths.end(), [section](const IndexPath& p) { return p.section == section; }));
        };
        int inserted = count(updates.insertedRows, s);
        int deleted = count(updates.deletedRows, o);
        if (newRows[s] != numberOfRows(o) - deleted + inserted)
            refuse(ns::format("the number of rows in section %d after the update (%d) must be the number before it "
                              "(%d) plus the inserted (%d) minus the deleted (%d)",
                s, newRows[s], numberOfRows(o), inserted, deleted));
    }
    // The counts add up: the selection follows its row when it survives.
    if (m_selected) {
        int o = m_selected->section;
        auto it = std::find_if(newToOld.begin(), newToOld.end(), [o](auto& entry) { return entry.second == o; });
        // The selection is lost with its section or row, and also when its section is reloaded,
        // since the rows there may be different ones. Reloading just the selected row keeps it.
        if (it == newToOld.end() || updates.deletedRows.count(*m_selected) || updates.reloadedSections.count(o)) {
            m_selected.reset();
        } else {
            int row = m_selected->row;
            int shift = 0;
            for (auto& p : updates.deletedRows)
                shift -= p.section == o && p.row < row;
            // Deletions are counted in old numbers, then insertions are added in rising order,
            // each tested against the row as moved so far. Selected row 5 with rows 1 and 3
            // deleted becomes 3; inserting rows 0 and 4 makes it 4 and then 5.
            int moved = row + shift;
            for (auto& p : updates.insertedRows)
                moved += p.section == it->first && p.row <= moved;
            m_selected = IndexPath { it->first, moved };
        }
    }
    // No cell is moved on its own: the cells are pooled and the layout asks the source again for
    // the rows in sight. Reloaded rows therefore need no step beyond their check.
    recycleAll();
    computeGeometry();
    // Fewer rows may leave the old offset beyond the end. If the content shrinks to 600 in a table
    // 400 high without insets, an offset of 500 becomes 200. The layout that follows is needed
    // even when the offset stays the same.
    setContentOffset(
        { contentOffset().x, std::clamp(contentOffset().y, minimumContentOffset().y, maximumContentOffset().y) });
    layoutCells();
}

} // namespace ui
