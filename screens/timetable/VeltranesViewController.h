#pragma once

#include "screens/timetable/TimetableScreenSupport.h"
#include "ui/TableView.h"
#include "ui/TextField.h"
#include "ui/ViewController.h"

#include <memory>
#include <vector>

namespace ns {
struct Notification;
}
namespace ui {
class AlertView;
class Button;
} // namespace ui
class Veltrane;

// The user's timetables, shown modally: choose the current one, add one, rename one in place and
// delete one. Row 0 stands for the default timetable, which can be chosen but neither renamed nor
// deleted.
class VeltranesViewController : public ui::ViewController,
                                public ui::TableViewDataSource,
                                public ui::TableViewDelegate,
                                public ui::TextFieldDelegate {
public:
    VeltranesViewController();
    ~VeltranesViewController() override;

    // Presents the list in its navigation controller over `presenter`.
    static void presentFrom(ui::ViewController& presenter);

    const std::vector<std::shared_ptr<Veltrane>>& tables() const { return m_tables; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<ui::Button>& addButton() const { return m_addButton; }
    const std::shared_ptr<Veltrane>& tableToDelete() const { return m_tableToDelete; }

    void updateContent();
    void dismiss();
    void refreshUnlessRenaming();
    void editWeekTable();
    void addVeltrane();
    void accessoryButtonTapped(const ui::View& sender);
    void setEditing(bool editing, bool animated);
    // Makes the row's timetable current (row 0: the default one) and closes the list.
    void choose(int row);

    int numberOfRows(ui::TableView&, int) override { return int(m_tables.size()) + 1; }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    bool canEditRow(ui::TableView&, ui::IndexPath) override { return true; }
    void commitEditingStyle(ui::TableView&, ui::TableViewCellEditingStyle, ui::IndexPath) override;
    bool commitsEditing(ui::TableView&) override { return true; }
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<ui::TableViewCellEditingStyle> editingStyleForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;
    void didDeselectRow(ui::TableView&, ui::IndexPath) override;

    void textFieldDidBeginEditing(ui::TextField&) override;
    void textFieldDidEndEditing(ui::TextField&) override;
    bool textFieldShouldReturn(ui::TextField&) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    std::string className() const override { return "VeltranesViewController"; }

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void deleteRow(int row);
    void deleteTableToDelete();
    void updateHeadButton();
    void endRename(const std::string& typed);

    std::vector<std::shared_ptr<Veltrane>> m_tables;
    std::shared_ptr<Veltrane> m_tableToDelete;
    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<ui::Button> m_addButton;
    std::shared_ptr<ui::Button> m_headButton;
    std::shared_ptr<ui::AlertView> m_deleteAlert;
    std::shared_ptr<ui::AlertView> m_confirmDeleteAlert;
    // The timetable whose name is under edit: the rename is stored against it however the editing
    // ends, even when the selection has already moved on.
    std::shared_ptr<Veltrane> m_renamedTable;
    FetchFailureAlert m_fetchFailure;
};
