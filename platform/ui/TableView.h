#pragma once

#include "ui/ScrollView.h"
#include "ui/TableViewCell.h"

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ui {

class TableView;

struct IndexPath {
    int section { 0 };
    int row { 0 };
    auto operator<=>(const IndexPath&) const = default;
};

// Supplies the rows. numberOfRows and cellForRow are required.
class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView&) { return 1; }
    virtual int numberOfRows(TableView&, int section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath) = 0;
    virtual std::optional<std::string> titleForHeader(TableView&, int /*section*/) { return std::nullopt; }
    virtual std::optional<std::string> titleForFooter(TableView&, int /*section*/) { return std::nullopt; }
    virtual bool canEditRow(TableView&, IndexPath) { return true; }
    virtual void commitEditingStyle(TableView&, TableViewCellEditingStyle, IndexPath) { }
    // Whether commitEditingStyle acts on the rows: only then does a swipe to the left outside
    // editing mode offer to delete a row.
    virtual bool commitsEditing(TableView&) { return false; }
};

// Shapes the rows and hears about selection. Every method is optional: an empty answer takes the
// table's default.
class TableViewDelegate : public ScrollViewDelegate {
public:
    virtual std::optional<double> heightForRow(TableView&, IndexPath) { return std::nullopt; }
    virtual std::optional<double> heightForHeader(TableView&, int /*section*/) { return std::nullopt; }
    virtual std::optional<double> heightForFooter(TableView&, int /*section*/) { return std::nullopt; }
    virtual std::shared_ptr<View> viewForHeader(TableView&, int /*section*/) { return nullptr; }
    virtual std::shared_ptr<View> viewForFooter(TableView&, int /*section*/) { return nullptr; }
    virtual void willDisplayCell(TableView&, TableViewCell&, IndexPath) { }
    // The row to select instead, or nothing to refuse.
    virtual std::optional<IndexPath> willSelectRow(TableView&, IndexPath path) { return path; }
    virtual void didSelectRow(TableView&, IndexPath) { }
    virtual void didDeselectRow(TableView&, IndexPath) { }
    virtual std::optional<TableViewCellEditingStyle> editingStyleForRow(TableView&, IndexPath) { return std::nullopt; }
};

enum class TableViewStyle { Plain, Grouped };
enum class TableViewRowAnimation { None, Fade, Right, Left, Top, Bottom, Automatic };
enum class TableViewScrollPosition { None, Top, Middle, Bottom };
enum class TableViewSeparatorStyle { None, SingleLine, SingleLineEtched };

// A scroll view of rows in sections.
//
// Geometry is worked out once per reload or update (heights from the delegate, prefix sums per
// section); each layout pass finds the rows in the bounds by binary search, so a screen step costs
// the same at any row count. Rows that leave the bounds give their cells back to a pool by reuse
// identifier; dequeueReusableCell() hands the very same objects out again after prepareForReuse().
//
// Updates (insert, delete, reload of rows and sections, alone or between beginUpdates and
// endUpdates) are checked against the data source's new counts: counts that do not add up throw
// ns::Exception NSInternalInconsistencyException and leave the table as it was.
class TableView : public ScrollView {
public:
    static std::shared_ptr<TableView> create(const cg::Rect& frame, TableViewStyle = TableViewStyle::Plain);
    ~TableView() override;

    TableViewStyle style() const { return m_style; }
    std::shared_ptr<TableViewDataSource> dataSource() const { return m_dataSource.lock(); }
    void setDataSource(std::weak_ptr<TableViewDataSource>);
    std::shared_ptr<TableViewDelegate> tableDelegate() const { return m_tableDelegate.lock(); }
    // Also the scroll view's delegate.
    void setTableDelegate(const std::shared_ptr<TableViewDelegate>&);

    double rowHeight() const { return m_rowHeight; }
    void setRowHeight(double height) { m_rowHeight = height; }
    TableViewSeparatorStyle separatorStyle() const { return m_separatorStyle; }
    void setSeparatorStyle(TableViewSeparatorStyle style) { m_separatorStyle = style; }
    // The colour of the lines between rows, for rows that draw their own.
    const cg::Color& separatorColor() const { return m_separatorColor; }
    void setSeparatorColor(const cg::Color& color) { m_separatorColor = color; }
    const std::shared_ptr<View>& tableHeaderView() const { return m_tableHeaderView; }
    void setTableHeaderView(std::shared_ptr<View>);
    const std::shared_ptr<View>& tableFooterView() const { return m_tableFooterView; }
    void setTableFooterView(std::shared_ptr<View>);
    bool allowsSelection() const { return m_allowsSelection; }
    void setAllowsSelection(bool allows) { m_allowsSelection = allows; }
    bool allowsSelectionDuringEditing() const { return m_allowsSelectionDuringEditing; }
    void setAllowsSelectionDuringEditing(bool allows) { m_allowsSelectionDuringEditing = allows; }
    bool isEditing() const { return m_editing; }
    void setEditing(bool editing, bool animated = false);

    void reloadData();
    int numberOfSections() const { return static_cast<int>(m_sections.size()); }
    int numberOfRows(int section) const;
    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);
    // The cell shown for the row, if it is visible.
    std::shared_ptr<TableViewCell> cellForRow(IndexPath) const;
    std::vector<std::shared_ptr<TableViewCell>> visibleCells();
    std::vector<IndexPath> indexPathsForVisibleRows();
    std::optional<IndexPath> indexPathForCell(const TableViewCell&) const;
    std::optional<IndexPath> indexPathForRowAtPoint(cg::Point) const;
    // Geometry in the table's content coordinates. Out-of-range paths give an empty rect.
    cg::Rect rectForRow(IndexPath) const;
    cg::Rect rectForSection(int section) const;
    cg::Rect rectForHeader(int section) const;
    cg::Rect rectForFooter(int section) const;
    std::shared_ptr<View> headerViewForSection(int section) const;
    void scrollToRow(IndexPath, TableViewScrollPosition, bool animated);

    std::optional<IndexPath> indexPathForSelectedRow() const { return m_selected; }
    void selectRow(std::optional<IndexPath>, bool animated, TableViewScrollPosition);
    void deselectRow(IndexPath, bool animated);
    // A user's tap on the row: asks willSelect, selects, tells didSelect.
    void tapRow(IndexPath);

    // A finger on a row highlights its cell; lifted on the same row it taps the row. A finger
    // that moves off the row or as far as a swipe, or whose touch the table's drag takes, taps
    // nothing.
    void touchesBegan(const TouchSet&, Event&) override;
    void touchesMoved(const TouchSet&, Event&) override;
    void touchesEnded(const TouchSet&, Event&) override;
    void touchesCancelled(const TouchSet&, Event&) override;
    // Commits the row's editing style (delete or insert) to the data source, as the row's editing
    // controls do: the insert control at once, the delete control through the "Delete" button it
    // shows at the row's right.
    void commitEditing(IndexPath);
    // The style of the control the row shows while editing: None for a row that cannot be edited.
    TableViewCellEditingStyle editingStyleForRow(IndexPath);
    // The row whose "Delete" button waits for a touch, shown by its delete control or by a swipe to
    // the left outside editing mode. Any other touch on the table puts the button away.
    std::optional<IndexPath> rowConfirmingDeletion() const { return m_confirmingRow; }

    void beginUpdates();
    void endUpdates();
    void insertSections(const std::set<int>&, TableViewRowAnimation = TableViewRowAnimation::Automatic);
    void deleteSections(const std::set<int>&, TableViewRowAnimation = TableViewRowAnimation::Automatic);
    void reloadSections(const std::set<int>&, TableViewRowAnimation = TableViewRowAnimation::Automatic);
    void insertRows(const std::vector<IndexPath>&, TableViewRowAnimation = TableViewRowAnimation::Automatic);
    void deleteRows(const std::vector<IndexPath>&, TableViewRowAnimation = TableViewRowAnimation::Automatic);
    void reloadRows(const std::vector<IndexPath>&, TableViewRowAnimation = TableViewRowAnimation::Automatic);

    // Cells made by the data source over the table's life, and cells the table holds (shown and
    // pooled): for tests and the benchmark.
    size_t liveCellCount() const;

    void layoutSubviews() override;
    void setFrame(const cg::Rect&) override;
    std::string className() const override { return "UITableView"; }

protected:
    friend class View;
    friend class TableViewCell;
    TableView(const cg::Rect& frame, TableViewStyle);
    void didScroll() override;

private:
    struct Section {
        double top { 0 };
        double headerHeight { 0 };
        double footerHeight { 0 };
        std::vector<double> rowTops; // relative to the end of the header; one more entry than rows
    };
    struct Updates {
        std::set<int> insertedSections, deletedSections, reloadedSections;
        std::set<IndexPath> insertedRows, deletedRows, reloadedRows;
    };
    void computeGeometry();
    // Every row goes back to the pool; with KeepEditingRow, the row whose field is being edited
    // stays where it is (the table is laid out anew for another width, its rows unchanged).
    enum class Recycling { All, KeepEditingRow };
    void recycleAll(Recycling = Recycling::All);
    void reload(Recycling);
    void recycle(const std::shared_ptr<TableViewCell>&);
    void layoutCells();
    void layoutSectionViews(double top, double bottom);
    double contentHeight() const;
    void applyUpdates();
    std::optional<IndexPath> firstRowAtOrBelow(double y) const;
    double defaultHeaderHeight(int section, bool footer);
    void validPathOrThrow(IndexPath, const char* what) const;
    void configureEditing(TableViewCell&, IndexPath);
    void setConfirmingRow(std::optional<IndexPath>);
    bool canSwipeToDelete(IndexPath);
    // From the row's controls.
    void editingControlTapped(TableViewCell&);
    void deleteConfirmationTapped(TableViewCell&);

    TableViewStyle m_style;
    std::weak_ptr<TableViewDataSource> m_dataSource;
    std::weak_ptr<TableViewDelegate> m_tableDelegate;
    double m_rowHeight { TableViewCell::DefaultHeight };
    TableViewSeparatorStyle m_separatorStyle { TableViewSeparatorStyle::SingleLine };
    cg::Color m_separatorColor { 0.78, 0.78, 0.8, 1 };
    std::shared_ptr<View> m_tableHeaderView;
    std::shared_ptr<View> m_tableFooterView;
    bool m_allowsSelection { true };
    bool m_allowsSelectionDuringEditing { false };
    bool m_editing { false };
    bool m_loaded { false };
    // The width changed since the rows were laid out: they are laid out anew, the data unchanged.
    bool m_widthChanged { false };
    bool m_inLayout { false };

    std::vector<Section> m_sections;
    std::map<IndexPath, std::shared_ptr<TableViewCell>> m_visible;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> m_pool;
    std::map<int, std::shared_ptr<View>> m_headerViews;
    std::map<int, std::shared_ptr<View>> m_footerViews;
    std::optional<IndexPath> m_selected;
    // The row under a finger that may still tap it.
    std::optional<IndexPath> m_touchedRow;
    // Where the finger came down, and the row it may still swipe to the left.
    cg::Point m_touchStart;
    std::optional<IndexPath> m_swipeRow;
    std::optional<IndexPath> m_confirmingRow;
    int m_updateDepth { 0 };
    Updates m_updates;
};

} // namespace ui
