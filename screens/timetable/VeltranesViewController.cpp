/*
 * Keeps the fetched timetables in m_tables and draws the rows from them with a shift of one: row 0
 * is the default timetable, row n is entry n - 1. Changes go through DataHandler, and
 * updateContent then fetches the list again. A rename crosses several callbacks: didSelectRow in
 * editing mode opens the field, textFieldDidBeginEditing notes the timetable, and
 * textFieldDidEndEditing passes the text to endRename. A delete keeps its timetable in
 * m_tableToDelete until the user has answered. Refresh notifications go through
 * refreshUnlessRenaming, so they do not cut a rename short.
 */
#include "screens/timetable/VeltranesViewController.h"

#include "cd/Context.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/DataHandler.h"
#include "model/Notifications.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "screens/timetable/CourseDetailViewController.h"
#include "screens/timetable/TableEditTableViewCell.h"
#include "screens/timetable/TimetableScreenSupport.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"

#include <algorithm>
#include <utility>

namespace {

using dev::isPad;

// Gives null when the named image is missing, so callers may pass on a null picture instead of
// failing here.
std::shared_ptr<const cg::Image> stretched(const char* name, int leftCap, int topCap)
{
    auto image = cg::Image::named(name);
    return image ? image->stretchableImage(leftCap, topCap) : nullptr;
}

} // namespace

VeltranesViewController::VeltranesViewController() = default;

VeltranesViewController::~VeltranesViewController()
{
    // The observers added in viewDidLoad capture a raw pointer to this object, so they must be
    // gone before it is.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

void VeltranesViewController::presentFrom(ui::ViewController& presenter)
{
    auto list = ui::ViewController::create<VeltranesViewController>();
    // The pad's sheet takes the bar of the application's other sheets, which draws its background.
    if (isPad()) {
        presentInFormSheet(presenter, list);
        return;
    }
    // The second argument is a factory for the bar, which gives the phone's navigation controller
    // the application's own bar class.
    auto navigation = ui::ViewController::create<ui::NavigationController>(
        list, [] { return std::static_pointer_cast<ui::NavigationBar>(chrome::VLNavigationBar::create()); });
    presenter.presentViewController(navigation, true);
}

void VeltranesViewController::viewWillAppear(bool) { chrome::roundSheetCorners(*this); }

void VeltranesViewController::viewDidLoad()
{
    // The callbacks below hold a weak pointer: the controller owns the buttons, and a strong one
    // in their actions would keep both alive for ever.
    auto self = std::static_pointer_cast<VeltranesViewController>(shared_from_this());
    std::weak_ptr<VeltranesViewController> weak = self;
    bool pad = isPad();
    bool seven = systemVersionIsAtLeast7();

    if (pad) {
        navigationItem().setTitleView(ui::ImageView::create(cg::Image::named("BackgroundHeadVeltraneList")));
    } else {
        // Made on the phone only. On the pad m_headButton stays null, and updateHeadButton relies
        // on that to do nothing.
        m_headButton = ui::Button::create();
        m_headButton->addTarget(
            this,
            [weak](ui::Control&) {
                if (auto strong = weak.lock())
                    strong->dismiss();
            },
            ui::ControlEventTouchUpInside);
        navigationItem().setTitleView(m_headButton);
        updateHeadButton();
    }

    m_tableView = ui::TableView::create(view()->bounds());
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    // Renaming starts from a row selection made in editing mode, so without this didSelectRow
    // would not get the tap that opens the name field.
    m_tableView->setAllowsSelectionDuringEditing(true);
    if (auto pattern = cg::Image::named("Background"))
        m_tableView->setBackgroundColor(cg::Color::pattern(pattern));
    if (seven)
        m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    m_tableView->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
    m_tableView->setTableDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));
    view()->addSubview(m_tableView);

    navigationItem().setLeftBarButtonItem(chrome::styledButtonWithStyle(8, [weak] {
        if (auto strong = weak.lock())
            strong->dismiss();
    }));
    navigationItem().setRightBarButtonItem(chrome::styledButtonWithStyle(9, [weak] {
        if (auto strong = weak.lock())
            strong->editWeekTable();
    }));

    m_addButton = ui::Button::create();
    m_addButton->setTitle(ns::localizedString("VeltraneListAddNewVeltraneButtonTitle"), ui::ControlStateNormal);
    m_addButton->setBackgroundImage(stretched("ButtonAddNewTable", 80, 0), ui::ControlStateNormal);
    auto pressed = stretched("ButtonAddNewTablePress", 80, 0);
    m_addButton->setBackgroundImage(pressed, ui::ControlStateHighlighted);
    m_addButton->setBackgroundImage(pressed, ui::ControlStateSelected);
    m_addButton->titleLabel()->setFont(cg::Font::boldSystemFont(pad ? 17 : 15));
    m_addButton->setTitleShadowColor(cg::Color(245 / 255.0, 155 / 255.0, 0, 1), ui::ControlStateNormal);
    m_addButton->titleLabel()->setShadowOffset({ 0, -1 });
    m_addButton->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->addVeltrane();
        },
        ui::ControlEventTouchUpInside);
    // Only the height of this fit is kept; the width is fixed per device by the frame set below.
    m_addButton->sizeToFit();
    double height = m_addButton->frame().height();
    m_addButton->setFrame(pad ? cg::Rect { 30, 0, 480, height } : cg::Rect { 10, 0, 300, height });
    // The header reaches to the button's right edge, left margin included: 30 + 480 = 510 on the
    // pad, 10 + 300 = 310 on the phone.
    auto header = ui::View::create({ 0, 0, m_addButton->frame().maxX(), height });
    header->addSubview(m_addButton);
    m_tableView->setTableHeaderView(header);

    auto& center = ns::NotificationCenter::defaultCenter();
    center.addObserver(
        self, [raw = this](const ns::Notification&) { raw->updateHeadButton(); },
        UbiquityStoreManageriCloudStatusDidChangeNotification);
    center.addObserver(
        self, [raw = this](const ns::Notification&) { raw->refreshUnlessRenaming(); }, RefreshAllViewsNotification);
    // The first fill comes last, when the table view and its data source are in place to be
    // reloaded.
    updateContent();
}

void VeltranesViewController::updateHeadButton()
{
    if (!m_headButton)
        return;
    m_headButton->setImage(cg::Image::named("BackgroundHeadVeltraneList"), ui::ControlStateNormal);
    m_headButton->setImage(cg::Image::named("ButtonHeadPress"), ui::ControlStateHighlighted);
    m_headButton->sizeToFit();
}

void VeltranesViewController::updateContent()
{
    // Without a main context the list stays as it is, as it does after a failed fetch.
    auto context = DataHandler::applicationMainContext();
    if (!context)
        return;
    auto request = cd::FetchRequest::withEntityName("Veltrane");
    // Timetables with the same displayOrder are listed newest first: of two with order 0, the one
    // created later takes the higher row.
    request.sortDescriptors = { { "displayOrder", true }, { "createdAt", false } };
    auto fetched = context->executeFetchRequest(request);
    if (fetched.isError()) {
        // The list keeps what it showed: an empty list would read as "no timetables".
        m_fetchFailure.show("VeltraneListFetchFailedTitle", fetched.error());
        return;
    }
    m_tables.clear();
    for (auto& object : fetched.value()) {
        if (auto table = std::dynamic_pointer_cast<Veltrane>(object))
            m_tables.push_back(std::move(table));
    }
    // Before viewDidLoad there is no table view; the fetched timetables are then just kept in
    // m_tables.
    if (m_tableView)
        m_tableView->reloadData();
}

void VeltranesViewController::refreshUnlessRenaming()
{
    // Reloading the rows would take the name field off its row and end the rename (the store's save of
    // a new timetable brings this refresh a moment after its row started editing): the refresh waits
    // for the rename to end, which refetches anyway.
    if (auto selected = m_tableView ? m_tableView->indexPathForSelectedRow() : std::nullopt) {
        // The cast gives null when the selected row has no cell at the moment, and the refresh
        // then goes ahead.
        auto cell = std::dynamic_pointer_cast<TableEditTableViewCell>(m_tableView->cellForRow(*selected));
        if (cell && cell->textField()->isFirstResponder())
            return;
    }
    updateContent();
}

void VeltranesViewController::dismiss()
{
    // A name under edit is stored before the list goes.
    if (m_tableView)
        ui::endEditing(*m_tableView);
    dismissViewController(true);
}

void VeltranesViewController::editWeekTable() { setEditing(!m_tableView->isEditing(), true); }

void VeltranesViewController::setEditing(bool editing, bool animated)
{
    // Closing the field here lets endRename store the typed name before the table view leaves
    // editing mode.
    if (!editing)
        ui::endEditing(*m_tableView);
    m_tableView->setEditing(editing, animated);
    std::weak_ptr<VeltranesViewController> weak = std::static_pointer_cast<VeltranesViewController>(shared_from_this());
    // The right button is replaced on each switch: style 10 while editing, style 9 otherwise. Both
    // call editWeekTable, which flips the mode.
    navigationItem().setRightBarButtonItem(chrome::styledButtonWithStyle(editing ? 10 : 9, [weak] {
        if (auto strong = weak.lock())
            strong->editWeekTable();
    }));
}

std::shared_ptr<ui::TableViewCell> VeltranesViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    // A reused cell may come from another row, so the label, the accessory and the background are
    // all set again below.
    auto cell = std::dynamic_pointer_cast<TableEditTableViewCell>(table.dequeueReusableCell("Cell"));
    if (!cell) {
        // The controller is the name field's delegate, which is how the start and end of a rename
        // reach it.
        cell = TableEditTableViewCell::create(ui::TableViewCellStyle::Value1, "Cell",
            std::static_pointer_cast<ui::TextFieldDelegate>(
                std::static_pointer_cast<VeltranesViewController>(shared_from_this())));
    }
    // Null means that the default timetable is current, so row 0 gets the check mark.
    auto current = DataHandler::currentTable();
    int count = int(m_tables.size());
    bool isCurrent;
    if (path.row == 0) {
        cell->setLabelText(ns::localizedString("VeltraneDefaultVeltraneName"), {});
        isCurrent = !current;
    } else {
        auto& table = m_tables[size_t(path.row - 1)];
        cell->setLabelText(table->tableName(), {});
        // Compared by object identifier, so that two instances standing for the same stored
        // timetable still match.
        isCurrent = current && current->objectID() == table->objectID();
    }
    if (isCurrent) {
        cell->setAccessoryView(ui::ImageView::create(cg::Image::named("IconSelected")));
    } else {
        auto arrow = ui::Button::create();
        arrow->setImage(cg::Image::named("IconArrow"), ui::ControlStateNormal);
        arrow->sizeToFit();
        std::weak_ptr<VeltranesViewController> weak
            = std::static_pointer_cast<VeltranesViewController>(shared_from_this());
        // The action passes on the button and no row number: rows can move after the cell was
        // made, so accessoryButtonTapped looks the row up at the time of the tap.
        arrow->addTarget(
            this,
            [weak](ui::Control& sender) {
                if (auto strong = weak.lock())
                    strong->accessoryButtonTapped(sender);
            },
            ui::ControlEventTouchUpInside);
        cell->setAccessoryView(arrow);
    }
    bool seven = systemVersionIsAtLeast7();
    // The picture depends on the place in the list. Before system 7, two timetables (count 2) give
    // BackgroundTable1, BackgroundTable2 and BackgroundTable3 for rows 0, 1 and 2, and an empty
    // list gives row 0 BackgroundTable0. From 7 on, row 0 has its own picture and the other rows
    // share BackgroundTable2.
    const char* background = "BackgroundTable2";
    if (path.row == 0)
        background = seven ? "BackgroundTable0-OS7" : (count > 0 ? "BackgroundTable1" : "BackgroundTable0");
    else if (path.row == count)
        background = seven ? "BackgroundTable2" : "BackgroundTable3";
    auto backgroundView = ui::ImageView::create(cg::Rect { 9, 0, 302, 46 });
    backgroundView->setImage(stretched(background, 20, 0));
    cell->setBackgroundView(backgroundView);
    return cell;
}

std::optional<double> VeltranesViewController::heightForRow(ui::TableView&, ui::IndexPath) { return isPad() ? 50 : 44; }

std::optional<ui::TableViewCellEditingStyle> VeltranesViewController::editingStyleForRow(
    ui::TableView&, ui::IndexPath path)
{
    // Row 0 cannot be deleted, so in editing mode it serves as the insert row, which
    // commitEditingStyle turns into addVeltrane.
    return path.row == 0 ? ui::TableViewCellEditingStyle::Insert : ui::TableViewCellEditingStyle::Delete;
}

std::optional<ui::IndexPath> VeltranesViewController::willSelectRow(ui::TableView& table, ui::IndexPath path)
{
    // Refusing the selection keeps didSelectRow from opening a name field on the default
    // timetable.
    if (table.isEditing() && path.row == 0)
        return std::nullopt;
    return path;
}

void VeltranesViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    // A selection has two meanings: in editing mode it opens the row's name field, otherwise it
    // makes the timetable current and closes the list.
    if (table.isEditing()) {
        if (auto cell = std::dynamic_pointer_cast<TableEditTableViewCell>(table.cellForRow(path))) {
            // The field takes touches only while its row is selected for editing; didDeselectRow
            // turns them off again.
            cell->textField()->setUserInteractionEnabled(true);
            cell->textField()->becomeFirstResponder();
        }
        return;
    }
    choose(path.row);
}

void VeltranesViewController::didDeselectRow(ui::TableView& table, ui::IndexPath path)
{
    if (auto cell = std::dynamic_pointer_cast<TableEditTableViewCell>(table.cellForRow(path))) {
        // Giving up the keyboard ends the editing, so a rename under way is stored from here
        // through endRename.
        cell->textField()->resignFirstResponder();
        cell->textField()->setUserInteractionEnabled(false);
    }
    // Ending the rename may have fetched the list again, so the row is checked against the present
    // size before it is reloaded.
    if (path.row <= int(m_tables.size()))
        table.reloadRows({ path }, ui::TableViewRowAnimation::None);
}

void VeltranesViewController::choose(int row)
{
    // The upper bound is inclusive because of row 0: with two timetables, rows 0, 1 and 2 are
    // valid.
    if (row < 0 || row > int(m_tables.size()))
        return;
    DataHandler::setCurrentTable(row == 0 ? nullptr : m_tables[size_t(row - 1)]);
    m_tableView->reloadData();
    dismiss();
}

void VeltranesViewController::accessoryButtonTapped(const ui::View& sender)
{
    for (int row = 0; row <= int(m_tables.size()); ++row) {
        auto cell = m_tableView->cellForRow({ 0, row });
        // Matches the button itself, not its content. Rows without a cell are skipped, and nothing
        // happens when no row holds the sender.
        if (cell && cell->accessoryView().get() == &sender) {
            choose(row);
            return;
        }
    }
}

void VeltranesViewController::addVeltrane()
{
    // The reload takes the field off a row being renamed, which ends that rename before the new
    // timetable is made.
    if (auto selected = m_tableView->indexPathForSelectedRow()) {
        m_tableView->deselectRow(*selected, true);
        m_tableView->reloadData();
    }
    auto table = DataHandler::addVeltraneWithName(ns::localizedString("VeltraneNewVeltraneDefaultName"));
    // The fetch has to come before the search below, since the sort order decides which row the
    // new timetable gets.
    updateContent();
    // Editing mode must be on before the row is selected; otherwise didSelectRow would choose the
    // new timetable and close the list.
    setEditing(true, false);
    if (!table)
        return;
    auto found = std::find_if(m_tables.begin(), m_tables.end(),
        [&](const std::shared_ptr<Veltrane>& t) { return t->objectID() == table->objectID(); });
    if (found == m_tables.end())
        return;
    // Skips the default timetable's row: the entry at index 0 is row 1.
    ui::IndexPath path { 0, int(found - m_tables.begin()) + 1 };
    m_tableView->selectRow(path, true, ui::TableViewScrollPosition::Bottom);
    // Opens the name field the way a tap would. The row is selected first because
    // textFieldDidBeginEditing reads the selection to learn which timetable is renamed.
    didSelectRow(*m_tableView, path);
}

bool VeltranesViewController::textFieldShouldReturn(ui::TextField& field)
{
    // Ends the editing, and with it the rename, through textFieldDidEndEditing.
    field.resignFirstResponder();
    return true;
}

void VeltranesViewController::textFieldDidBeginEditing(ui::TextField&)
{
    // A row chosen outside editing mode shows its field for a moment too; only editing renames.
    auto selected = m_tableView->indexPathForSelectedRow();
    if (!m_tableView->isEditing() || !selected || selected->row == 0 || selected->row > int(m_tables.size()))
        m_renamedTable = nullptr;
    else
        m_renamedTable = m_tables[size_t(selected->row - 1)];
}

void VeltranesViewController::textFieldDidEndEditing(ui::TextField& field) { endRename(field.text()); }

void VeltranesViewController::endRename(const std::string& typed)
{
    // Cleared before anything else, because the deselection and the reload below can end editing
    // again; that second call finds null and returns.
    auto table = std::exchange(m_renamedTable, nullptr);
    // A timetable deleted while its name was under edit keeps nothing.
    if (!table || table->isDeleted() || !table->managedObjectContext())
        return;
    // An empty field gives the default name for new timetables, so a name is not stored blank.
    std::string name = typed.empty() ? ns::localizedString("VeltraneNewVeltraneDefaultName") : typed;
    if (name != table->tableName())
        DataHandler::editVeltrane(table, name, table->displayOrder());
    // The editing may have ended because another row took the selection: only this row's goes, and
    // before the reload, which would otherwise give the row's new cell the keyboard again.
    auto selected = m_tableView->indexPathForSelectedRow();
    if (selected && selected->row >= 1 && selected->row <= int(m_tables.size())
        && m_tables[size_t(selected->row - 1)] == table) {
        m_tableView->deselectRow(*selected, true);
        // Called directly so that the row's field gives up the keyboard and stops taking touches.
        didDeselectRow(*m_tableView, *selected);
    }
    // Also catches up on a refresh that refreshUnlessRenaming put off during the rename.
    updateContent();
}

void VeltranesViewController::commitEditingStyle(
    ui::TableView&, ui::TableViewCellEditingStyle style, ui::IndexPath path)
{
    if (style == ui::TableViewCellEditingStyle::Insert) {
        addVeltrane();
        return;
    }
    if (style == ui::TableViewCellEditingStyle::Delete && path.row >= 1)
        deleteRow(path.row);
}

void VeltranesViewController::deleteRow(int row)
{
    if (row < 1 || row > int(m_tables.size()))
        return;
    if (auto selected = m_tableView->indexPathForSelectedRow()) {
        m_tableView->deselectRow(*selected, true);
        m_tableView->reloadData();
    }
    // Holds the timetable and not its row, since a refresh may reorder the rows while a question
    // is open.
    m_tableToDelete = m_tables[size_t(row - 1)];
    // A timetable without courses is deleted at once; one with courses takes two questions.
    if (m_tableToDelete->courses().empty()) {
        deleteTableToDelete();
        return;
    }
    std::weak_ptr<VeltranesViewController> weak = std::static_pointer_cast<VeltranesViewController>(shared_from_this());
    auto ask = [weak](const char* title, const char* message, std::function<void()> onDelete) {
        auto alert = ui::AlertView::create(ns::localizedString(title), ns::localizedString(message), {},
            ns::localizedString("VeltraneListDeleteAlertCancelButtonTitle"),
            { ns::localizedString("VeltraneListDeleteAlertDeleteButtonTitle") });
        // Button 1 is the delete button. Any other answer forgets the timetable, at the first
        // question or the second.
        alert->setOnButton([weak, onDelete](ui::AlertView&, int index) {
            auto self = weak.lock();
            if (!self)
                return;
            if (index == 1)
                onDelete();
            else
                self->m_tableToDelete = nullptr;
        });
        alert->show();
        return alert;
    };
    // The first question's delete button only brings up the second question, and that one deletes.
    // The lambda holds its own copy of ask because it runs after deleteRow has returned.
    m_deleteAlert = ask("VeltraneListDeleteAlertTitle", "VeltraneListDeleteAlertMessage", [weak, ask] {
        if (auto self = weak.lock()) {
            self->m_confirmDeleteAlert
                = ask("VeltraneListConfirmDeleteAlertTitle", "VeltraneListConfirmDeleteAlertMessage", [weak] {
                      if (auto self = weak.lock())
                          self->deleteTableToDelete();
                  });
        }
    });
}

void VeltranesViewController::deleteTableToDelete()
{
    auto table = std::move(m_tableToDelete);
    m_tableToDelete = nullptr;
    // A timetable deleted elsewhere while the question was open is not deleted again.
    if (!table || table->isDeleted() || !table->managedObjectContext())
        return;
    // Taken out before the delete, so that m_tables does not keep a deleted timetable even if the
    // fetch in updateContent fails and leaves the list alone.
    std::erase(m_tables, table);
    DataHandler::deleteVeltrane(table);
    updateContent();
}

bool VeltranesViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    // The pad accepts every orientation, the phone upright portrait alone.
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
