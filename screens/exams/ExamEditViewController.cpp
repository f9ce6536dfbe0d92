/*
 * Runs a form over four values (name, date, place, pin) held in the controller and written to the
 * exam only on save. The constructor opens a context of its own and finds or inserts the exam
 * there, then the table rows, date wheels and switch read and change the held values. saveChanges
 * gathers text still being typed, checks it, copies everything into the exam and saves the context
 * before closing. The keyboard handlers share out the height between table, wheels and keyboard.
 * Text is matched to a value by comparing field pointers, so cellForRow must record the fields it
 * hands out.
 */
#include "screens/exams/ExamEditViewController.h"

#include "cd/Context.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/QVTracker.h"
#include "model/DataHandler.h"
#include "model/EditorHost.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/DateFormatter.h"
#include "ns/DispatchQueue.h"
#include "ns/NotificationCenter.h"
#include "ns/ProcessInfo.h"
#include "screens/widgets/EditTableViewCell.h"
#include "screens/widgets/NavigationChrome.h"
#include "screens/widgets/PMSwitch.h"
#include "ui/AlertView.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/SimpleControls.h"
#include "ui/Window.h"

#include <algorithm>

namespace {

using dev::isPad;

// The values are row positions in section 0 and also index the identifiers array in cellForRow, so
// the two must change together. The pad shows three rows, which works only while TopMostRow stays
// last.
enum Row { NameRow = 0, DateRow = 1, PlaceRow = 2, TopMostRow = 3 };

// Only year, month and day are asked for, and the time is then filled in: opened on 14 May at
// 15:30, it gives 14 May 08:00, which may already be past. If the calendar can't build the date,
// the present moment is used.
ns::Date todayAtEight()
{
    auto calendar = ns::Calendar::current();
    auto day = calendar.components(
        ns::CalendarUnit::Year | ns::CalendarUnit::Month | ns::CalendarUnit::Day, ns::Date::now());
    day.hour = 8;
    day.minute = 0;
    day.second = 0;
    return calendar.dateFromComponents(day).value_or(ns::Date::now());
}

} // namespace

ExamEditViewController::ExamEditViewController(std::shared_ptr<Exam> exam)
{
    // Paired with the -1 in the destructor, so the count stays raised for as long as this
    // controller lives, not just while it is on screen.
    EditorHost::addPendingEditing(1);
    m_sessionContext = cd::Context::create();
    // The session shares the main context's coordinator, so objectWithID below can look up an exam
    // of the main context by its ID. Without a main context the session has no coordinator set
    // here.
    if (auto main = DataHandler::applicationMainContext())
        m_sessionContext->setPersistentStoreCoordinator(main->persistentStoreCoordinator());
    EditorHost::registerContext(m_sessionContext);
    m_date = todayAtEight();
    if (exam) {
        m_new = false;
        // The exam is taken again from the session context by its ID. Writing to the object that
        // was passed in would change the main context directly, before Save.
        m_exam = std::dynamic_pointer_cast<Exam>(m_sessionContext->objectWithID(exam->objectID()));
    }
    if (m_exam) {
        auto name = m_exam->value("name");
        auto place = m_exam->value("place");
        // A value that isn't a string becomes nullopt, so a missing place stays distinct from
        // text, and a missing name is later refused by validateValues.
        m_name = name.isString() ? std::optional<std::string>(name.string()) : std::nullopt;
        m_place = place.isString() ? std::optional<std::string>(place.string()) : std::nullopt;
        m_date = m_exam->date();
        m_topMost = m_exam->topMost();
    } else {
        // Also reached when an exam was passed but its ID gave no Exam in this context: m_new goes
        // back to true and the form continues as one for a new exam.
        m_new = true;
        m_exam = m_sessionContext->insertNew<Exam>("Exam");
        // If the insert gives nothing the form still opens, and saveChanges then reports the
        // failure instead of writing through a null pointer.
        if (m_exam) {
            m_exam->setExamID(ns::ProcessInfo::processInfo().globallyUniqueString());
            auto now = ns::Date::now();
            m_exam->setCreatedAt(now);
            m_exam->setLastModified(now);
        }
    }
    (void)QVTracker::sharedTracker().trackEvent("input", m_new ? "new" : "edit", "exam", -1);
}

ExamEditViewController::~ExamEditViewController()
{
    EditorHost::addPendingEditing(-1);
    EditorHost::deregisterContext(m_sessionContext);
    // Matches the two keyboard observers added in viewDidLoad, which are registered for this same
    // object.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

void ExamEditViewController::loadView()
{
    bool pad = isPad();
    // On the pad the view starts at a fixed 540 by 576; on the phone it takes the screen's size.
    auto bounds = pad ? cg::Rect { 0, 0, 540, 576 } : ui::Screen::mainScreen().bounds();
    auto view = ui::View::create({ 0, 0, bounds.width(), bounds.height() });
    view->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view->setBackgroundColor(cg::Color::whiteColor());
    setView(view);
    m_datePicker = ui::DatePicker::create();
    auto pickerHeight = m_datePicker->bounds().height();
    // The wheels keep their own height at the bottom and the table gets what is left: with wheels
    // 216 high in a view of 576, the picker starts at y 360 and the table is 360 high.
    // keyboardWillHide restores this same split.
    m_datePicker->setFrame({ 0, bounds.height() - pickerHeight, bounds.width(), pickerHeight });
    m_datePicker->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    m_tableView = ui::TableView::create({ 0, 0, bounds.width(), bounds.height() - pickerHeight });
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view->addSubview(m_tableView);
    view->addSubview(m_datePicker);
}

void ExamEditViewController::viewDidLoad()
{
    bool pad = isPad();
    auto self = std::static_pointer_cast<ExamEditViewController>(shared_from_this());
    // The button and control handlers below capture this weak pointer. The controller owns those
    // controls, so a strong capture would form a cycle, and the destructor that lowers the
    // pending-editing count would not run.
    std::weak_ptr<ExamEditViewController> weak = self;
    m_tableView->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
    m_tableView->setTableDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));

    if (!pad && dev::Device::current().compareSystemVersion("7.0") >= 0) {
        if (auto* navigation = navigationController())
            navigation->navigationBar()->setBackgroundImage(cg::Image::named("BackgroundHeader-OS7"));
    }
    setTitle(m_new ? "AddNewTest" : "EditTest");
    navigationItem().setTitleView(
        ui::ImageView::create(cg::Image::named(m_new ? "BackgroundHeadAddNewTest" : "BackgroundHeadEditTest")));

    auto size = m_tableView->bounds().size;
    auto top = cg::Image::named("BackgroundTestTableAddList");
    // Placed one table height above the first row, this picture comes into view only when the
    // table is pulled down past its top.
    auto above = ui::ImageView::create(cg::Rect { 0, -size.height, size.width, size.height });
    above->setImage(top ? top->stretchableImage(80, 1) : nullptr);
    above->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_tableView->addSubview(above);
    m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    m_tableView->setTableFooterView(ui::ImageView::create(cg::Image::named("BackgroundTestTableListFoot")));
    if (m_date)
        m_datePicker->setDate(*m_date);

    if (dev::Device::current().compareSystemVersion("6.0") >= 0) {
        auto frame = m_datePicker->frame();
        auto picture = cg::Image::named("BackgroundPicker");
        // The frame starts 5 points above the picker and is 5 higher, so both end at the same
        // bottom edge: a picker at y 360 and 216 high gets a background from 355 to 576.
        m_datePickerBackgroundView
            = ui::ImageView::create(cg::Rect { 0, frame.y() - 5, frame.width(), frame.height() + 5 });
        m_datePickerBackgroundView->setImage(picture ? picture->resizableImage({ 50, 20, 50, 20 }) : nullptr);
        m_datePickerBackgroundView->setAutoresizingMask(
            ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
        view()->insertSubviewBelow(m_datePickerBackgroundView, m_datePicker.get());
    }

    navigationItem().setRightBarButtonItem(
        chrome::styledButtonWithTitle(ns::localizedString("NavigationBarSaveButtonTitle"), [weak] {
            if (auto strong = weak.lock())
                strong->saveChanges();
        }));
    navigationItem().setLeftBarButtonItem(
        chrome::styledButtonWithTitle(ns::localizedString("NavigationBarDiscardButtonTitle"), [weak] {
            if (auto strong = weak.lock())
                strong->discardChanges();
        }));

    // One switch is made here and kept for the form's life; cellForRow attaches it to the pin row,
    // so its state doesn't depend on which cell shows it.
    m_topMostSwitch = PMSwitch::create({});
    m_topMostSwitch->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->switchValueChanged();
        },
        ui::ControlEventValueChanged);
    m_datePicker->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->datePickerValueChanged();
        },
        ui::ControlEventValueChanged);

    auto& center = ns::NotificationCenter::defaultCenter();
    center.addObserver(self, &ExamEditViewController::keyboardWillShow, ui::Keyboard::WillShowNotification);
    center.addObserver(self, &ExamEditViewController::keyboardWillHide, ui::Keyboard::WillHideNotification);
}

void ExamEditViewController::viewWillAppear(bool) { chrome::roundSheetCorners(*this); }

void ExamEditViewController::viewDidAppear(bool)
{
    std::weak_ptr<ExamEditViewController> weak = std::static_pointer_cast<ExamEditViewController>(shared_from_this());
    // The short delay lets the current pass of the main queue finish first. The name field is
    // fetched through a function because cellForRow sets m_nameTextField only once the row is
    // built.
    ns::DispatchQueue::main()->after(0.01, [weak] {
        if (auto strong = weak.lock())
            EditTableViewCell::beginEditingOnScreen(strong->m_tableView, [&] { return strong->m_nameTextField; });
    });
}

// The pad leaves out the pin row. m_topMost then keeps the value loaded from the exam, and
// saveChanges writes it back unchanged.
int ExamEditViewController::numberOfRows(ui::TableView&, int) { return isPad() ? 3 : 4; }

std::optional<double> ExamEditViewController::heightForRow(ui::TableView&, ui::IndexPath) { return isPad() ? 50 : 44; }

std::shared_ptr<ui::TableViewCell> ExamEditViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    // Name and place share "EditCell", so a cell that showed one may be reused for the other. That
    // is why both cases set the image, placeholder, text, enabled state and accessibility label
    // again.
    static constexpr const char* identifiers[] = { "EditCell", "Cell", "EditCell", "SwitchCell" };
    int row = std::clamp(path.row, 0, 3);
    auto cell = std::dynamic_pointer_cast<EditTableViewCell>(table.dequeueReusableCell(identifiers[row]));
    if (!cell) {
        auto self = std::static_pointer_cast<ExamEditViewController>(shared_from_this());
        cell = EditTableViewCell::create(
            ui::TableViewCellStyle::Default, identifiers[row], std::static_pointer_cast<ui::TextFieldDelegate>(self));
    }
    auto& field = cell->textField();
    switch (row) {
    case NameRow:
        cell->imageView()->setImage(cg::Image::named("itemTitle"));
        cell->setLabelText({}, ns::localizedString("ExamEditCellTitlePlaceholder"));
        field->setEnabled(true);
        field->setText(m_name.value_or(""));
        field->setAccessibilityLabel(ns::localizedString("ExamEditCellTitlePlaceholder"));
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
        // storeText tells the fields apart by address, so this must point to the field now showing
        // the name; with an outdated pointer the typed text would be ignored or end up under the
        // wrong value.
        m_nameTextField = field;
        break;
    case DateRow:
        cell->imageView()->setImage(cg::Image::named("itemTime"));
        cell->setLabelText({}, ns::localizedString("ExamEditCellDatePlaceholder"));
        // The field only displays the date. Changes come from the wheels through
        // datePickerValueChanged.
        field->setEnabled(false);
        field->setText(m_date ? ns::DateFormatter::localizedStringFromDate(
                           *m_date, ns::DateFormatterStyle::Long, ns::DateFormatterStyle::Short)
                              : std::string());
        break;
    case PlaceRow:
        cell->imageView()->setImage(cg::Image::named("itemNote"));
        cell->setLabelText({}, ns::localizedString("ExamEditCellPlacePlaceholder"));
        field->setEnabled(true);
        field->setText(m_place.value_or(""));
        field->setAccessibilityLabel(ns::localizedString("ExamEditCellPlacePlaceholder"));
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
        m_placeTextField = field;
        break;
    case TopMostRow:
        cell->imageView()->setImage(cg::Image::named("itemTop"));
        cell->setLabelText({}, {});
        field->setEnabled(false);
        field->setText(ns::localizedString(m_topMost ? "ExamEditCellTopTurnOn" : "ExamEditCellTopTurnOff"));
        cell->setAccessoryView(m_topMostSwitch);
        if (m_topMostSwitch)
            m_topMostSwitch->setOn(m_topMost);
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::Blue);
        break;
    }
    return cell;
}

// Returning nothing refuses the selection, so a tap on the name or place row goes to its text
// field, and didSelectRow has only the date and pin rows to handle.
std::optional<ui::IndexPath> ExamEditViewController::willSelectRow(ui::TableView&, ui::IndexPath path)
{
    if (path.row == DateRow || path.row == TopMostRow)
        return path;
    return std::nullopt;
}

void ExamEditViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    // Ending the editing lets the keyboard go, and keyboardWillHide then brings back the wheels
    // that a tap on the date row is meant to reach.
    for (auto& field : { m_nameTextField, m_placeTextField }) {
        if (field)
            field->resignFirstResponder();
    }
    if (path.row == DateRow && m_date) {
        m_datePicker->setDate(*m_date);
    } else if (path.row == TopMostRow) {
        // A tap anywhere on the row flips the pin as the switch does. m_topMost changes first, and
        // the switch and the text are then set from it.
        m_topMost = !m_topMost;
        if (m_topMostSwitch)
            m_topMostSwitch->setOn(m_topMost, true);
        updateTopMostRow();
    }
    table.deselectRow(path, true);
}

void ExamEditViewController::updateTopMostRow()
{
    if (!m_tableView)
        return;
    // Only the text of a cell the table can supply is changed. Without one nothing is lost, since
    // cellForRow reads m_topMost when it builds the row.
    if (auto cell = std::dynamic_pointer_cast<EditTableViewCell>(m_tableView->cellForRow({ 0, TopMostRow })))
        cell->textField()->setText(ns::localizedString(m_topMost ? "ExamEditCellTopTurnOn" : "ExamEditCellTopTurnOff"));
}

// Here the switch leads and m_topMost follows, the reverse of a tap on the row.
void ExamEditViewController::switchValueChanged()
{
    m_topMost = m_topMostSwitch && m_topMostSwitch->isOn();
    updateTopMostRow();
}

void ExamEditViewController::datePickerValueChanged()
{
    m_date = m_datePicker->date();
    // The reload may build the rows afresh: what is being typed is kept first.
    for (auto& field : { m_nameTextField, m_placeTextField }) {
        if (field)
            storeText(*field);
    }
    m_tableView->reloadRows({ { 0, DateRow } }, ui::TableViewRowAnimation::None);
}

// Copies a field's text into the value it belongs to; a field that is neither of the two is
// ignored. An empty name is kept as an empty string, which validateValues treats like a missing
// one.
void ExamEditViewController::storeText(ui::TextField& field)
{
    if (&field == m_nameTextField.get())
        m_name = field.text();
    else if (&field == m_placeTextField.get())
        // A place left empty is no place: the exam then shows that its place is unknown.
        m_place = field.text().empty() ? std::nullopt : std::optional<std::string>(field.text());
}

// Stores the text and always lets the editing end. textFieldDidEndEditing stores it once more,
// which is harmless because the same text gives the same value.
bool ExamEditViewController::textFieldShouldEndEditing(ui::TextField& field)
{
    storeText(field);
    return true;
}

void ExamEditViewController::textFieldDidEndEditing(ui::TextField& field) { storeText(field); }

// Return in the name field only ends its editing, while Return in the place field, the last one to
// type in, acts as Save.
bool ExamEditViewController::textFieldShouldReturn(ui::TextField& field)
{
    if (&field == m_nameTextField.get())
        field.resignFirstResponder();
    else if (&field == m_placeTextField.get())
        saveChanges();
    return true;
}

std::optional<ns::Error> ExamEditViewController::validateValues() const
{
    std::string message;
    // The name is checked before the date, so a form lacking both reports just the title. The
    // place is optional and isn't checked.
    if (!m_name || m_name->empty())
        message = ns::localizedString("ExamEditErrorBlankTitle");
    else if (!m_date)
        message = ns::localizedString("ExamEditErrorBlankDate");
    else
        return std::nullopt;
    return ns::Error::withDescription(VeltraneErrorDomain, kErrorCodeInvalidValues, message);
}

void ExamEditViewController::showError(const std::string& message)
{
    ui::AlertView::create(
        ns::localizedString("ExamEditErrorAlertTitle"), message, {}, ns::localizedString("AlertViewCancelButtonTitle"))
        ->show();
}

void ExamEditViewController::saveChanges()
{
    // Set after a successful save, this stops a second tap on Save during the dismiss delay from
    // writing and saving again.
    if (m_closing)
        return;
    for (auto& field : { m_nameTextField, m_placeTextField }) {
        if (field) {
            // The text is read directly before the field gives up focus, so Save doesn't depend on
            // the end-of-editing callbacks having run.
            storeText(*field);
            field->resignFirstResponder();
        }
    }
    // Must come before the writes below: passing it is what makes dereferencing m_name and m_date
    // valid.
    if (auto invalid = validateValues()) {
        showError(invalid->localizedDescription());
        return;
    }
    if (!m_exam) {
        showError(ns::localizedString("ExamEditErrorSaveFailed"));
        return;
    }
    m_exam->setName(*m_name);
    // An empty Value clears a place the exam had before; skipping the call instead would leave the
    // old one in the store.
    m_exam->setValue("place", m_place ? ns::Value(*m_place) : ns::Value());
    m_exam->setDate(*m_date);
    m_exam->setLastModified(ns::Date::now());
    // The pins are cleared before this exam's own flag is set, because the fetched list may
    // contain this exam too; in the other order it would lose its pin again. All of it goes out in
    // the same save, so the old and new pins change together.
    if (m_topMost) {
        if (auto pinned = DataHandler::topMostExamsInContext(m_sessionContext)) {
            for (auto& other : *pinned)
                other->setTopMost(false);
        }
    }
    m_exam->setTopMost(m_topMost);
    // A save that fails keeps the form open with everything typed, so nothing is lost unseen.
    if (auto saved = m_sessionContext->save(); saved.isError()) {
        showError(saved.error().localizedDescription());
        return;
    }
    // Set only once the save has succeeded. After an error it stays false, so the user can correct
    // the form and tap Save again.
    m_closing = true;
    std::weak_ptr<ExamEditViewController> weak = std::static_pointer_cast<ExamEditViewController>(shared_from_this());
    ns::DispatchQueue::main()->after(kDismissDelay, [weak] {
        if (auto strong = weak.lock())
            strong->dismissViewController(true);
    });
}

void ExamEditViewController::discardChanges() { dismissViewController(true); }

// Changes the table's height alone; its origin and width follow the view. The wheels aren't moved
// here.
void ExamEditViewController::layoutTable(double height, double duration)
{
    auto bounds = view()->bounds();
    ui::View::animate(duration, [this, bounds, height] {
        m_tableView->setFrame({ bounds.x(), bounds.y(), bounds.width(), height });
    });
}

namespace {

// Uses the duration sent with the keyboard notification so that the table moves in step with it,
// and falls back to the default when the key is missing or isn't a number.
double durationOf(const ns::Notification& notification)
{
    auto* value = notification.userInfo.find(ui::Keyboard::AnimationDurationKey);
    return value && value->isNumber() ? value->doubleValue() : ui::Keyboard::AnimationDuration;
}

} // namespace

void ExamEditViewController::keyboardWillShow(const ns::Notification& notification)
{
    // The steps below need the view and the picker, which exist only after loadView.
    if (!isViewLoaded())
        return;
    auto keyboard = view()->convertRectFrom(
        ui::Keyboard::frameFromUserInfo(notification.userInfo, ui::Keyboard::FrameEndKey), nullptr);
    double height;
    if (isPad()) {
        // The form sheet has risen as far as it goes; the table ends at the keyboard's top, and the
        // wheels, which the keyboard would cut in two, wait behind it until it goes.
        auto bounds = view()->bounds();
        double keyboardTop = ui::Keyboard::topInView(*view(), keyboard.height());
        // The clamp keeps the height between zero and the view's own. In a view 576 high from y 0,
        // a keyboard top at 400 gives 400, one at 700 gives 576 and one at -20 gives 0. Wheels
        // ending at 576 are hidden in the first case but stay in the second.
        height = std::clamp(keyboardTop - bounds.y(), 0.0, bounds.height());
        if (m_datePicker->frame().maxY() > keyboardTop)
            showDateWheels(false);
    } else {
        // On the phone the table ends where the keyboard begins: a view of 568 with a keyboard of
        // 216 leaves 352. The wheels aren't hidden here.
        height = view()->bounds().height() - keyboard.height();
    }
    layoutTable(height, durationOf(notification));
}

void ExamEditViewController::keyboardWillHide(const ns::Notification& notification)
{
    if (!isViewLoaded())
        return;
    // Called whether or not the wheels were hidden, so no record of that is needed.
    showDateWheels(true);
    layoutTable(view()->bounds().height() - m_datePicker->bounds().height(), durationOf(notification));
}

void ExamEditViewController::showDateWheels(bool shown)
{
    m_datePicker->setHidden(!shown);
    // The background exists only where viewDidLoad found system version 6.0 or later, and it must
    // be hidden along with the wheels or its picture would remain alone.
    if (m_datePickerBackgroundView)
        m_datePickerBackgroundView->setHidden(!shown);
}

bool ExamEditViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
