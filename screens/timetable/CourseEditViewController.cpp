/*
 * Shows a form for creating or changing a course and writes the result through a managed object
 * context of its own, so edits stay apart from the rest of the app until they are saved. The table
 * is the hub: selecting a row brings up the wheels or the date picker, and their callbacks look at
 * the selected row to decide which value to write. Name, note, alert and the date options are held
 * in members until saving, while class times, class deletions and the colour go straight into the
 * context's objects. Saving validates first, splits workday and everyday classes into single days,
 * saves the context and then dismisses.
 */
#include "screens/timetable/CourseEditViewController.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/QVTracker.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/EditorHost.h"
#include "model/NSDate+Dovetta.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/ProcessInfo.h"
#include "ns/Thread.h"
#include "screens/widgets/EditTableViewCell.h"
#include "screens/widgets/NavigationChrome.h"
#include "screens/widgets/PMSwitch.h"
#include "ui/AlertView.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"
#include "ui/SimpleControls.h"
#include "ui/Window.h"

#include <algorithm>
#include <cmath>

namespace {

using dev::isPad;

// A vector of derived pointers does not convert to a vector of base pointers, so the elements are
// copied one by one into the type that setObjects is given in saveChanges.
std::vector<std::shared_ptr<cd::ManagedObject>> asObjects(const std::vector<std::shared_ptr<CourseClass>>& classes)
{
    return { classes.begin(), classes.end() };
}

// Orders classes by day of week, then by begin time. A class without a time counts as day 0 and
// one without a begin time as 0, so incomplete classes still compare consistently, which the sort
// depends on.
bool sortsBefore(const std::shared_ptr<CourseClass>& a, const std::shared_ptr<CourseClass>& b)
{
    auto ta = a->time(), tb = b->time();
    int da = ta ? ta->dayOfWeek() : 0, db = tb ? tb->dayOfWeek() : 0;
    if (da != db)
        return da < db;
    double ba = ta && ta->beginAt() ? ta->beginAt()->timeIntervalSinceReferenceDate() : 0;
    double bb = tb && tb->beginAt() ? tb->beginAt()->timeIntervalSinceReferenceDate() : 0;
    return ba < bb;
}

} // namespace

CourseEditViewController::CourseEditViewController(
    std::shared_ptr<Course> course, std::shared_ptr<cd::Coordinator> coordinator)
    : m_coordinator(std::move(coordinator))
    , m_mainCourse(std::move(course))
{
    // The pending-editing count and the context registration below are both undone in the
    // destructor. A change to one side needs the matching change on the other.
    EditorHost::addPendingEditing(1);
    m_sessionContext = cd::Context::create(cd::ConcurrencyType::Confinement);
    if (m_coordinator)
        m_sessionContext->setPersistentStoreCoordinator(m_coordinator);
    EditorHost::registerContext(m_sessionContext);

    auto& tracker = QVTracker::sharedTracker();
    if (m_mainCourse) {
        (void)tracker.trackEvent("input", "edit", "course", -1);
        // Managed objects belong to one context, so the course is looked up again by its ID in the
        // session context. Everything edited from here on hangs off this copy and not off
        // m_mainCourse.
        m_course = std::dynamic_pointer_cast<Course>(m_sessionContext->objectWithID(m_mainCourse->objectID()));
        m_mainTimetable = m_mainCourse->veltrane();
    } else {
        (void)tracker.trackEvent("input", "new", "course", -1);
        // A new course goes into the current timetable, while an edited one stays in the timetable
        // it already belongs to.
        m_mainTimetable = DataHandler::currentTable();
    }
    if (m_course) {
        m_name = m_course->name();
        m_note = m_course->note().value_or("");
        m_classes = m_course->courseClasses();
        // The stable sort keeps classes with equal day and begin time in the order they were
        // stored in. The sorted order also decides the row order and which class is read below for
        // the date options.
        std::stable_sort(m_classes.begin(), m_classes.end(), sortsBefore);
        m_shouldAlert = m_course->shouldAlert();
        if (!m_classes.empty()) {
            auto& any = m_classes.front();
            // The first class speaks for the whole course, because saveChanges writes the same
            // dates and repeat to each class when the options are on. The repeat is read only when
            // a date exists, which fits validateValues: a repeat of 1 or more is refused without a
            // start date.
            if (any->startDate() || any->endDate()) {
                m_advanced = true;
                m_startDate = any->startDate();
                m_endDate = any->endDate();
                // The stored repeat becomes a wheel row later, so it is held to 0 through
                // RepeatRows - 1.
                m_repeats = int(std::clamp<int64_t>(any->weeklyRepeat(), 0, RepeatRows - 1));
            }
        }
    } else {
        m_course = m_sessionContext->insertNew<Course>("Course");
        if (m_course) {
            // One timestamp is used for both fields, so a new course starts with equal creation
            // and modification times.
            auto now = ns::Date::now();
            m_course->setCourseID(ns::ProcessInfo::processInfo().globallyUniqueString());
            m_course->setCreatedAt(now);
            m_course->setLastModified(now);
        }
    }

    m_timeFormatter.setDateStyle(ns::DateFormatterStyle::None);
    m_timeFormatter.setTimeStyle(ns::DateFormatterStyle::Short);
    m_dateFormatter.setDateStyle(ns::DateFormatterStyle::Long);
    m_dateFormatter.setTimeStyle(ns::DateFormatterStyle::None);
    // Appends the short weekday to the pattern the long style produced. The styles have to be set
    // first, because the pattern is read back from the formatter here.
    m_dateFormatter.setDateFormat(m_dateFormatter.dateFormat() + " EEE");

    m_weekdays = m_timeFormatter.shortWeekdaySymbols();
    // The list is indexed by day of week, so it must hold exactly seven day names before the two
    // group labels follow at index 7 (workday) and index 8 (everyday).
    m_weekdays.resize(7);
    m_weekdays.push_back(ns::localizedString("CourseEditPickerWorkday"));
    m_weekdays.push_back(ns::localizedString("CourseEditPickerEveryday"));
}

// Takes back what the constructor and viewDidLoad registered and drops delayed calls that are
// still waiting under this object's address. Changes not saved by now were made in the session
// context alone.
CourseEditViewController::~CourseEditViewController()
{
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
    ns::cancelPreviousPerformRequests(this);
    EditorHost::deregisterContext(m_sessionContext);
    EditorHost::addPendingEditing(-1);
}

// Gives 06:00 on the day of Date(0) in the current calendar. It is the zero point of the begin
// wheel: pickerRowsForTime measures from it, and titleForRow and the wheel callback add to it, so
// all three must share it.
ns::Date CourseEditViewController::baseTime()
{
    auto calendar = ns::Calendar::current();
    // Asking for year, month and day alone leaves the time of day out, so setting the hour yields
    // exactly 06:00.
    auto day
        = calendar.components(ns::CalendarUnit::Year | ns::CalendarUnit::Month | ns::CalendarUnit::Day, ns::Date(0));
    day.hour = 6;
    return calendar.dateFromComponents(day).value_or(ns::Date(0));
}

// Turns a class time into the rows of the three wheels; the wheel callback does the reverse. Day 2
// from 08:00 to 08:45 gives row 4 (2 + 2), row 24 (7200 s / 300) and row 3 ((45 - 30) / 5).
std::array<int, 3> CourseEditViewController::pickerRowsForTime(int dayOfWeek, ns::Date beginAt, ns::Date endAt)
{
    // Rows 0 and 1 are everyday and workdays, so single days start at row 2. Day values outside 0
    // to 6 that are neither group are pulled to the nearest end.
    int weekday = dayOfWeek == Everyday ? 0 : dayOfWeek == Workdays ? 1 : std::clamp(dayOfWeek, 0, 6) + 2;
    double begin = (beginAt.timeIntervalSinceReferenceDate() - baseTime().timeIntervalSinceReferenceDate()) / 300;
    double duration
        = ((endAt.timeIntervalSinceReferenceDate() - beginAt.timeIntervalSinceReferenceDate()) / 60 - 30) / 5;
    // Times between two steps drop to the earlier row and times outside the wheel land on its
    // first or last row. The finite check comes first because converting a NaN to int is
    // undefined.
    auto row = [](double value, int rows) {
        if (!std::isfinite(value))
            return 0;
        return int(std::clamp(std::trunc(value), 0.0, double(rows - 1)));
    };
    return { weekday, row(begin, BeginRows), row(duration, DurationRows) };
}

void CourseEditViewController::didCreate()
{
    // Text fields and tables hold their delegates weakly: they are handed out once the controller
    // is shared.
}

// Builds the view tree with the table at the back and both pickers in the same frame along the
// bottom edge. The pickers start hidden; handleSelection shows one of them at a time.
void CourseEditViewController::loadView()
{
    auto& screen = ui::Screen::mainScreen();
    auto view = ui::View::create({ 0, 0, screen.bounds().width(), screen.bounds().height() });
    view->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view->setBackgroundColor(cg::Color(244 / 255.0, 245 / 255.0, 247 / 255.0, 1));
    setView(view);
    auto bounds = view->bounds();
    m_tableView = ui::TableView::create(bounds, ui::TableViewStyle::Plain);
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view->addSubview(m_tableView);
    cg::Rect pickerFrame { 0, bounds.height() - PickerHeight, bounds.width(), PickerHeight };
    m_datePicker = ui::DatePicker::create(pickerFrame);
    m_datePicker->setMode(ui::DatePickerMode::Date);
    // The flexible top margin keeps the picker at the bottom edge when the view changes its
    // height.
    m_datePicker->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    m_datePicker->setHidden(true);
    view->addSubview(m_datePicker);
    m_pickerView = QVPickerView::create(pickerFrame);
    m_pickerView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    m_pickerView->setHidden(true);
    view->addSubview(m_pickerView);
}

// Finishes the setup that needs a shared controller: buttons, switches, observers, delegates and
// picker artwork. The closures hold the controller weakly, since it owns the controls that keep
// them and strong references would form a cycle.
void CourseEditViewController::viewDidLoad()
{
    auto self = std::static_pointer_cast<CourseEditViewController>(shared_from_this());
    std::weak_ptr<CourseEditViewController> weak = self;

    auto title = ui::ImageView::create(
        cg::Image::named(m_mainCourse ? "BackgroundHeadEditClass" : "BackgroundHeadAddNewClass"));
    navigationItem().setTitleView(title);

    // The table stays in editing mode so that its insert and delete controls show all the time,
    // and rows must still be selectable in that mode to open the pickers.
    m_tableView->setAllowsSelectionDuringEditing(true);
    m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    m_tableView->setTableFooterView(ui::ImageView::create(cg::Image::named("BackgroundTestTableListFoot")));
    auto tableBounds = m_tableView->bounds();
    // This picture is as tall as the table and sits wholly above the first row, so it comes into
    // view when the table is pulled down past its top.
    auto pull = ui::ImageView::create(cg::Rect { 0, -tableBounds.height(), tableBounds.width(), tableBounds.height() });
    if (auto image = cg::Image::named("BackgroundTestTableAddList"))
        pull->setImage(image->stretchableImage(80, 1));
    pull->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_tableView->addSubview(pull);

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

    // Both switches share one handler, which tells them apart by address. They have to exist
    // before the table gets its data source, because cellForRow sets their state and hands them
    // out as accessory views.
    for (auto* field : { &m_alertSwitch, &m_advanceSwitch }) {
        *field = PMSwitch::create({});
        (*field)->addTarget(
            this,
            [weak](ui::Control& sender) {
                if (auto strong = weak.lock())
                    strong->switchValueChanged(static_cast<PMSwitch&>(sender));
            },
            ui::ControlEventValueChanged);
    }
    m_alertSwitch->setOn(m_shouldAlert);
    m_advanceSwitch->setOn(m_advanced);

    auto& center = ns::NotificationCenter::defaultCenter();
    center.addObserver(self, &CourseEditViewController::keyboardWillShow, ui::Keyboard::WillShowNotification);
    center.addObserver(self, &CourseEditViewController::keyboardWillHide, ui::Keyboard::WillHideNotification);

    m_tableView->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
    m_tableView->setTableDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));
    m_tableView->setEditing(true);

    m_pickerView->setDataSource(std::static_pointer_cast<QVPickerViewDataSource>(self));
    m_pickerView->setDelegate(std::static_pointer_cast<QVPickerViewDelegate>(self));
    auto pickerBackground = cg::Image::named("BackgroundPicker");
    auto resizable = pickerBackground ? pickerBackground->resizableImage({ 50, 20, 50, 20 }) : nullptr;
    // The backing starts WheelsDressOverhang above the picker and ends 5 pt short of its bottom:
    // the top is at -overhang and the height is picker + overhang - 5. Index 0 puts it behind the
    // wheels.
    auto dress = ui::ImageView::create(cg::Rect { 0, -WheelsDressOverhang, m_pickerView->bounds().width(),
        m_pickerView->bounds().height() + WheelsDressOverhang - 5 });
    dress->setImage(resizable);
    dress->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_pickerView->insertSubview(dress, 0);
    m_pickerView->setContentInsets({ 6, 16, 16, 16 });
    m_pickerView->setPickerSelectionImage(cg::Image::named("OverlayPicker"));
    m_pickerView->setShouldAdjustNonSelectionAlpha(true);
    m_pickerView->setPickerSelectionImageLayout(0);
    QVPickerTextAttributes normal;
    normal.textColor = cg::Color::white(0.2);
    normal.textShadowColor = cg::Color::clear();
    m_pickerView->setTitleTextAtributes(normal, ui::ControlStateNormal);
    QVPickerTextAttributes selected = normal;
    selected.textColor = cg::Color::black();
    m_pickerView->setTitleTextAtributes(selected, ui::ControlStateSelected);
    auto dateFrame = m_datePicker->frame();
    // The date picker's backing is a sibling view, not a child as with the wheels, so it has to be
    // hidden and shown separately; showDatePicker switches the two together.
    m_datePickerBackgroundView = ui::ImageView::create(cg::Rect {
        0, dateFrame.y() - DatePickerDressOverhang, dateFrame.width(), dateFrame.height() + DatePickerDressOverhang });
    m_datePickerBackgroundView->setImage(resizable);
    m_datePickerBackgroundView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    m_datePickerBackgroundView->setHidden(true);
    view()->insertSubviewBelow(m_datePickerBackgroundView, m_datePicker.get());
    m_datePicker->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->datePickerValueChanged();
        },
        ui::ControlEventValueChanged);
    // Loading and laying out at once creates the visible cells now, which fills m_nameTextField
    // when the name row is among them.
    m_tableView->reloadData();
    m_tableView->layoutIfNeeded();
}

void CourseEditViewController::viewWillAppear(bool) { chrome::roundSheetCorners(*this); }

// Starts editing the name shortly after the form appears. The field is handed over through a
// lambda, so it is read at the time of the call and not when the delay is set up.
void CourseEditViewController::viewDidAppear(bool)
{
    std::weak_ptr<CourseEditViewController> weak
        = std::static_pointer_cast<CourseEditViewController>(shared_from_this());
    ns::performAfterDelay(
        0.01,
        [weak] {
            if (auto strong = weak.lock())
                EditTableViewCell::beginEditingOnScreen(strong->m_tableView, [&] { return strong->m_nameTextField; });
        },
        this);
}

// Builds text such as a day name followed by "begin - end". A class without a time gives an empty
// text, and a missing begin or end leaves its place empty.
std::string CourseEditViewController::classRowText(const CourseClass& courseClass) const
{
    auto time = courseClass.time();
    if (!time)
        return {};
    // The day is clamped to the label list because it comes from stored data and is used directly
    // as an index.
    int day = std::clamp(time->dayOfWeek(), 0, int(m_weekdays.size()) - 1);
    auto format = [&](std::optional<ns::Date> date) { return date ? m_timeFormatter.stringFromDate(*date) : ""; };
    return ns::format("%@ %@ - %@", m_weekdays[day], format(time->beginAt()), format(time->endAt()));
}

// The repeat value is the wheel row: 0 means every week, and values from 1 up are put into the
// counted text.
std::string CourseEditViewController::repeatText(int repeats) const
{
    if (repeats < 1)
        return ns::localizedString("CourseEditCellRepeatEveryWeek");
    return ns::localizedStringWithFormat("CourseEditCellRepeatWeeks", repeats);
}

int CourseEditViewController::numberOfSections(ui::TableView&) { return 3; }

// Section 0 holds the name, the n classes, the add row, the alert, the note and the options
// switch, hence n + 5. With two classes these are row 0, rows 1 to 2, then rows 3, 4, 5 and 6.
// Many methods here compute with these positions, so a new row means changing them all. Section 1
// has rows only while m_advanced is set.
int CourseEditViewController::numberOfRows(ui::TableView&, int section)
{
    switch (section) {
    case 0:
        return classCount() + 5;
    case 1:
        return m_advanced ? 3 : 0;
    case 2:
        return 1;
    }
    return 0;
}

// Fills a cell for its position from the members, so a reload shows the current state. It also
// records which text field serves the name, the note and each date, since the text field callbacks
// identify fields by comparing with those pointers.
std::shared_ptr<ui::TableViewCell> CourseEditViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    auto self = std::static_pointer_cast<CourseEditViewController>(shared_from_this());
    int n = classCount();
    if (path.section == 2) {
        auto cell = std::dynamic_pointer_cast<ColorPickerTableViewCell>(table.dequeueReusableCell("ColorCell"));
        if (!cell)
            cell = ColorPickerTableViewCell::create(ui::TableViewCellStyle::Default, "ColorCell");
        // A reused cell has given up its colours: every display hands them over again.
        cell->setColors(DataHandler::colorInfo());
        cell->setSelectedColor(m_course ? m_course->colorInfo() : std::nullopt);
        cell->setDelegate(std::static_pointer_cast<ColorPickerDelegate>(self));
        return cell;
    }

    // The reuse identifier separates kinds of rows, but some are shared: the name row and the
    // repeat row both use EditCell. Whatever one of them changes on a cell must therefore be reset
    // for the other, as done below.
    const char* identifier = "Cell";
    if (path.section == 0 && (path.row == 0))
        identifier = "EditCell";
    else if (path.section == 0 && path.row == n + 2)
        identifier = "SwitchCell";
    else if (path.section == 0 && path.row == n + 3)
        identifier = "NoteEditCell";
    else if (path.section == 0 && path.row == n + 4)
        identifier = "AdvanceSwitchCell";
    else if (path.section == 1)
        identifier = path.row == 0 ? "EditCell" : "ClearCell";

    auto cell = std::dynamic_pointer_cast<EditTableViewCell>(table.dequeueReusableCell(identifier));
    if (!cell)
        cell = EditTableViewCell::create(
            ui::TableViewCellStyle::Default, identifier, std::static_pointer_cast<ui::TextFieldDelegate>(self));
    auto field = cell->textField();
    // A reused cell may have served another row: it is no longer that row's field.
    for (auto* mine : { &m_nameTextField, &m_noteTextField, &m_startDateTextField, &m_endDateTextField }) {
        if (*mine == field)
            *mine = nullptr;
    }
    // A reused cell may still carry a switch, a clear button or another selection style, so these
    // go back to defaults before the row sets its own.
    cell->setAccessoryView(nullptr);
    cell->setSelectionStyle(ui::TableViewCellSelectionStyle::Blue);
    field->setClearButtonMode(ui::TextFieldViewMode::Never);
    auto setRow = [&](const char* icon, const std::string& placeholder, const std::string& text) {
        cell->imageView()->setImage(icon ? cg::Image::named(icon) : nullptr);
        cell->setLabelText({}, placeholder);
        field->setText(text);
    };
    // A row whose field does not edit is selected by a tap anywhere on it, the field included.
    auto setEditable = [&](bool editable) {
        field->setEnabled(editable);
        field->setUserInteractionEnabled(editable);
        cell->setAccessibilityLabel(editable ? std::string()
                : field->text().empty()      ? field->placeholder()
                                             : field->text());
    };
    bool editable = false;

    if (path.section == 0) {
        if (path.row == 0) {
            setRow("itemTitle", ns::localizedString("CourseEditCellTitlePlaceholder"), m_name);
            editable = true;
            cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
            field->setClearButtonMode(ui::TextFieldViewMode::WhileEditing);
            m_nameTextField = field;
        } else if (path.row <= n) {
            // Row 1 shows class 0, so the index is the row minus one.
            setRow(nullptr, {}, classRowText(*m_classes[size_t(path.row - 1)]));
        } else if (path.row == n + 1) {
            setRow(nullptr, ns::localizedString("CourseEditCellAddClass"), {});
        } else if (path.row == n + 2) {
            setRow("alertOff", {},
                ns::localizedString(
                    m_shouldAlert ? "CourseEditCellClassAlertTurnOn" : "CourseEditCellClassAlertTurnOff"));
            m_alertSwitch->setOn(m_shouldAlert);
            cell->setAccessoryView(m_alertSwitch);
        } else if (path.row == n + 3) {
            setRow("itemNote", ns::localizedString("CourseEditCellNotePlaceholder"), m_note);
            editable = true;
            cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
            field->setClearButtonMode(ui::TextFieldViewMode::WhileEditing);
            m_noteTextField = field;
        } else {
            setRow("itemAdv", {}, ns::localizedString("CourseEditCellAdvanceTitle"));
            m_advanceSwitch->setOn(m_advanced);
            cell->setAccessoryView(m_advanceSwitch);
        }
    } else if (path.row == 0) {
        setRow("itemRepeat", {}, repeatText(m_repeats));
    } else {
        bool start = path.row == 1;
        auto date = start ? m_startDate : m_endDate;
        setRow(start ? "itemStart" : "itemStop",
            ns::localizedString(start ? "CourseEditCellStartDatePlaceholder" : "CourseEditCellEndDatePlaceholder"),
            date ? m_dateFormatter.stringFromDate(*date) : "");
        // The date fields are enabled so that they receive taps and show a clear button, though no
        // text is typed into them: textFieldShouldBeginEditing refuses the keyboard and opens the
        // date picker instead.
        editable = true;
        field->setClearButtonMode(ui::TextFieldViewMode::Always);
        (start ? m_startDateTextField : m_endDateTextField) = field;
    }
    // This comes after setRow because the accessibility label is taken from the field's text, or
    // from its placeholder when the text is empty.
    setEditable(editable);
    return cell;
}

// Editing controls belong to the class rows and the add row below them. In editingStyleForRow the
// add row gets the insert style and the rest delete, which counts just for the rows allowed here.
bool CourseEditViewController::canEditRow(ui::TableView&, ui::IndexPath path)
{
    return path.section == 0 && path.row >= 1 && path.row <= classCount() + 1;
}

std::optional<ui::TableViewCellEditingStyle> CourseEditViewController::editingStyleForRow(
    ui::TableView&, ui::IndexPath path)
{
    if (path.section == 0 && path.row == classCount() + 1)
        return ui::TableViewCellEditingStyle::Insert;
    return ui::TableViewCellEditingStyle::Delete;
}

std::optional<double> CourseEditViewController::heightForRow(ui::TableView&, ui::IndexPath path)
{
    if (path.section == 2)
        return 50;
    return isPad() ? 50 : 44;
}

// Lets class rows, the add row and the date options be selected. A tap on the alert or options row
// toggles it here and returns nothing, so the row does not stay selected; the other rows are
// refused without further effect.
std::optional<ui::IndexPath> CourseEditViewController::willSelectRow(ui::TableView&, ui::IndexPath path)
{
    int n = classCount();
    if (path.section == 1 || (path.section == 0 && path.row >= 1 && path.row <= n + 1))
        return path;
    if (path.section == 0 && path.row == n + 2) {
        // The switch is animated first, and the row is then reloaded because its text differs
        // between on and off.
        m_shouldAlert = !m_shouldAlert;
        m_alertSwitch->setOn(m_shouldAlert, true);
        m_tableView->reloadRows({ path }, ui::TableViewRowAnimation::None);
    } else if (path.section == 0 && path.row == n + 4) {
        setAdvanced(!m_advanced, false);
    }
    return std::nullopt;
}

// Shows or removes the three option rows. The dates and the repeat keep their values when the
// options go off, so switching them on again brings them back.
void CourseEditViewController::setAdvanced(bool on, bool fromSwitch)
{
    if (on == m_advanced)
        return;
    // A selected option row is let go before it disappears, since the picker callbacks take the
    // selected row as their target.
    if (auto selected = m_tableView->indexPathForSelectedRow(); selected && selected->section == 1 && !on)
        m_tableView->deselectRow(*selected, false);
    // The flag changes before the rows do, because numberOfRows reads it and must agree with the
    // count after the insertion or deletion.
    m_advanced = on;
    std::vector<ui::IndexPath> rows { { 1, 0 }, { 1, 1 }, { 1, 2 } };
    if (on)
        m_tableView->insertRows(rows, ui::TableViewRowAnimation::Top);
    else
        m_tableView->deleteRows(rows, ui::TableViewRowAnimation::Top);
    // After a tap on the row the switch still shows the old state and is moved here; when the
    // switch itself was used it already shows the new one.
    if (!fromSwitch)
        m_advanceSwitch->setOn(on, true);
    if (on) {
        selectAndHandle({ 1, 0 }, true, ui::TableViewScrollPosition::Bottom);
        return;
    }
    if (fromSwitch) {
        m_tableView->setContentOffset({ 0, 0 }, true);
        std::weak_ptr<CourseEditViewController> weak
            = std::static_pointer_cast<CourseEditViewController>(shared_from_this());
        // The wait lets the animated scroll to the top run before editName scrolls by itself and
        // gives the name field the keyboard.
        ns::performAfterDelay(
            0.35,
            [weak] {
                if (auto strong = weak.lock())
                    strong->editName();
            },
            this);
    } else if (!m_pickerView->isHidden()) {
        showWheelPicker(false);
        m_tableView->setFrame(view()->bounds());
    }
}

// Selects a row from code and then runs the same handling as a tap does through didSelectRow. A
// path beyond the current rows is ignored, so callers may pass one that has no row at the moment.
void CourseEditViewController::selectAndHandle(ui::IndexPath path, bool animated, ui::TableViewScrollPosition position)
{
    if (path.section >= m_tableView->numberOfSections() || path.row >= m_tableView->numberOfRows(path.section))
        return;
    m_tableView->selectRow(path, animated, position);
    handleSelection(path);
}

void CourseEditViewController::didSelectRow(ui::TableView&, ui::IndexPath path) { handleSelection(path); }

void CourseEditViewController::resignTextFields()
{
    if (m_nameTextField)
        m_nameTextField->resignFirstResponder();
    if (m_noteTextField)
        m_noteTextField->resignFirstResponder();
}

void CourseEditViewController::showWheelPicker(bool shown) { m_pickerView->setHidden(!shown); }

void CourseEditViewController::showDatePicker(bool shown)
{
    m_datePicker->setHidden(!shown);
    m_datePickerBackgroundView->setHidden(!shown);
}

// Gives the table the space above whichever picker is visible, or the whole view when both are
// hidden. The visibility must be set before the call.
void CourseEditViewController::fitTableAbovePicker()
{
    auto bounds = view()->bounds();
    // The pickers' pictures reach above their frames (the wheels' backing by 10 pt, the date
    // picker's by 5), so the table ends where the picture begins and no row sits under it.
    double top = bounds.maxY();
    if (!m_pickerView->isHidden()) {
        top = std::min(top, m_pickerView->frame().minY());
        // The wheels' backing is a subview reaching above the picker's own frame, so each subview
        // is converted to view coordinates and the highest edge wins.
        for (const auto& sub : m_pickerView->subviews())
            top = std::min(top, m_pickerView->convertRect(sub->frame(), view().get()).minY());
    } else if (!m_datePicker->isHidden()) {
        top = std::min({ top, m_datePicker->frame().minY(), m_datePickerBackgroundView->frame().minY() });
    }
    m_tableView->setFrame({ bounds.x(), bounds.y(), bounds.width(), std::max(0.0, top - bounds.y()) });
}

// Opens the right editor for a row: the wheels for a class or the repeat, the date picker for a
// date. Except for the add row, the path has to be the table's selected row already, because the
// wheels ask the table which columns and titles to show.
void CourseEditViewController::handleSelection(ui::IndexPath path)
{
    resignTextFields();
    int n = classCount();
    if (path.section == 0 && path.row == n + 1) {
        addClass();
        // addClass has raised the count, so classCount() is now the row of the new class: with two
        // classes before, it is row 3. The call comes back into this method through the class
        // branch and opens the wheels.
        selectAndHandle({ 0, classCount() }, false, ui::TableViewScrollPosition::Bottom);
        return;
    }
    if (path.section == 0 && path.row >= 1 && path.row <= n) {
        showWheelPicker(true);
        showDatePicker(false);
        // The wheels change between three columns and one depending on the selected row, so they
        // are reloaded before rows are selected in them.
        m_pickerView->reloadAllComponents();
        auto time = m_classes[size_t(path.row - 1)]->time();
        if (time) {
            auto base = baseTime();
            // A missing begin falls back to 06:00 and a missing end to the begin. An end equal to
            // the begin would give row -6 on the duration wheel, which is clamped to row 0, or 30
            // minutes.
            auto rows = pickerRowsForTime(time->dayOfWeek(), time->beginAt().value_or(base),
                time->endAt().value_or(time->beginAt().value_or(base)));
            for (int component = 0; component < 3; ++component)
                m_pickerView->selectRow(rows[size_t(component)], component, true);
        }
    } else if (path.section == 1 && path.row == 0) {
        showWheelPicker(true);
        showDatePicker(false);
        m_pickerView->reloadAllComponents();
        m_pickerView->selectRow(std::clamp(m_repeats, 0, RepeatRows - 1), 0, true);
    } else if (path.section == 1) {
        showWheelPicker(false);
        showDatePicker(true);
        bool start = path.row == 1;
        auto& date = start ? m_startDate : m_endDate;
        // Opening an empty date row already fills in a value: today for the start, tomorrow for
        // the end. Taking both defaults therefore meets the rule that the start lies before the
        // end.
        if (!date) {
            auto today = Dovetta::dateWithoutTime(ns::Date::now());
            date = start ? today : Dovetta::dateByAddingDays(today, 1);
        }
        m_datePicker->setDate(*date);
        m_tableView->reloadRows({ path }, ui::TableViewRowAnimation::None);
        // The row is selected again after its reload because datePickerValueChanged finds the date
        // to change through the selected row.
        m_tableView->selectRow(path, false, ui::TableViewScrollPosition::None);
    } else {
        return;
    }
    // The table is shortened before scrolling, so that the bottom position means just above the
    // picker. For the date options the last row is the target, which brings all three into view
    // where they fit.
    fitTableAbovePicker();
    m_tableView->scrollToRow(
        path.section == 1 ? ui::IndexPath { 1, 2 } : path, ui::TableViewScrollPosition::Bottom, true);
}

// Appends a class to the session context and to the table. The first one gets workdays from 08:00
// (06:00 + 7200 s) to 08:45 (+ 2700 s); later ones copy the day and times of the last class as a
// starting point.
void CourseEditViewController::addClass()
{
    auto base = baseTime();
    int day = Workdays;
    ns::Date begin = base.addingTimeInterval(7200);
    ns::Date end = begin.addingTimeInterval(2700);
    if (!m_classes.empty()) {
        if (auto last = m_classes.back()->time()) {
            day = last->dayOfWeek();
            begin = last->beginAt().value_or(begin);
            end = last->endAt().value_or(end);
        }
    }
    auto time = DataHandler::newClassTimeOnDayOfWeek(day, begin, end, m_sessionContext);
    auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, m_sessionContext);
    if (!courseClass)
        return;
    m_classes.push_back(courseClass);
    // The class is already in m_classes, so classCount() is the row it takes, the one the add row
    // held until now. The table may not exist yet, in which case the class will show on the first
    // load.
    if (m_tableView && m_tableView->numberOfSections())
        m_tableView->insertRows({ { 0, classCount() } }, ui::TableViewRowAnimation::None);
}

// Handles the insert and delete controls. Insertion runs through handleSelection like a tap on the
// add row, while deletion removes the class from the list, the context and the table.
void CourseEditViewController::commitEditingStyle(
    ui::TableView&, ui::TableViewCellEditingStyle style, ui::IndexPath path)
{
    resignTextFields();
    int n = classCount();
    if (path.section != 0)
        return;
    if (style == ui::TableViewCellEditingStyle::Insert && path.row == n + 1) {
        handleSelection(path);
        return;
    }
    if (style != ui::TableViewCellEditingStyle::Delete || path.row < 1 || path.row > n)
        return;
    auto gone = m_classes[size_t(path.row - 1)];
    // The list shrinks before deleteRows, because the table's row count is computed from it. The
    // object is deleted in the session context, so the deletion reaches the store when the form is
    // saved.
    m_classes.erase(m_classes.begin() + (path.row - 1));
    m_sessionContext->deleteObject(gone);
    m_tableView->deleteRows({ path }, ui::TableViewRowAnimation::Top);
    if (m_classes.empty()) {
        editName();
        return;
    }
    // The selection moves to the class above, or to the one that moved up when the first was
    // deleted: removing row 3 selects row 2, and removing row 1 selects row 1 again.
    selectAndHandle({ 0, std::max(1, path.row - 1) }, true, ui::TableViewScrollPosition::None);
}

// The alert takes over the switch's state, whereas the options are flipped through setAdvanced,
// told that the switch was the source so that it does not move it again.
void CourseEditViewController::switchValueChanged(PMSwitch& sender)
{
    if (&sender == m_alertSwitch.get()) {
        m_shouldAlert = sender.isOn();
        m_tableView->reloadRows({ { 0, classCount() + 2 } }, ui::TableViewRowAnimation::None);
    } else if (&sender == m_advanceSwitch.get()) {
        setAdvanced(!m_advanced, true);
    }
}

// Refreshes the row being edited and selects it again afterwards. The next picker change looks for
// the selected row and would be dropped without it.
void CourseEditViewController::reloadSelectedRow()
{
    auto selected = m_tableView->indexPathForSelectedRow();
    if (!selected)
        return;
    m_tableView->reloadRows({ *selected }, ui::TableViewRowAnimation::None);
    m_tableView->selectRow(*selected, false, ui::TableViewScrollPosition::None);
}

void CourseEditViewController::datePickerValueChanged()
{
    // Row 1 of the options is the start and row 2 the end; with any other selection the change is
    // ignored. The time of day is cut off, so validateValues compares whole days.
    auto selected = m_tableView->indexPathForSelectedRow();
    if (!selected || selected->section != 1 || selected->row == 0)
        return;
    (selected->row == 1 ? m_startDate : m_endDate) = Dovetta::dateWithoutTime(m_datePicker->date());
    reloadSelectedRow();
}

// The colour is written to the session's course at once, where cellForRow reads it back. Like the
// other edits it is kept by saving the context.
void CourseEditViewController::didSelectColorWithInfo(const std::optional<std::string>& info)
{
    // Only what the row offers is stored: the palette's schemes, or none for a random colour.
    auto& palette = DataHandler::colorInfo();
    if (info && std::find(palette.begin(), palette.end(), *info) == palette.end())
        return;
    if (m_course)
        m_course->setColorInfo(info);
}

// The selected table row decides the shape of the wheels: day, begin and duration for section 0 or
// no selection, one column for section 1, none for the colour row.
int CourseEditViewController::numberOfComponentsInPickerView(QVPickerView&)
{
    auto selected = m_tableView ? m_tableView->indexPathForSelectedRow() : std::nullopt;
    if (!selected || selected->section == 0)
        return 3;
    return selected->section == 1 ? 1 : 0;
}

int CourseEditViewController::numberOfRowsInComponent(QVPickerView& picker, int component)
{
    int components = numberOfComponentsInPickerView(picker);
    if (components == 1)
        return RepeatRows;
    if (components == 3) {
        // The nine rows of the first wheel are everyday, workdays and the seven single days.
        static constexpr int rows[] = { 9, BeginRows, DurationRows };
        return component >= 0 && component < 3 ? rows[component] : 0;
    }
    return 0;
}

// Supplies the wheel texts with the same row arithmetic as the other picker methods. Row 24 of the
// begin wheel reads 08:00 (06:00 + 24 x 5 min), and row 3 of the duration wheel stands for 45
// minutes.
std::optional<std::string> CourseEditViewController::titleForRow(QVPickerView& picker, int row, int component)
{
    // Rows show no title while no table row is selected (the wheels may lay out meanwhile).
    auto selected = m_tableView ? m_tableView->indexPathForSelectedRow() : std::nullopt;
    if (!selected || row < 0 || row >= numberOfRowsInComponent(picker, component))
        return std::string();
    if (selected->section == 1)
        return repeatText(row);
    if (selected->section != 0)
        return std::string();
    switch (component) {
    case 0:
        return row == 0 ? m_weekdays[Everyday] : row == 1 ? m_weekdays[Workdays] : m_weekdays[size_t(row - 2)];
    case 1: {
        ns::DateFormatter formatter;
        formatter.setDateFormat("HH:mm");
        return formatter.stringFromDate(baseTime().addingTimeInterval(300.0 * row));
    }
    case 2:
        return ns::localizedStringWithFormat("CourseEditPickerDuration", double(30 + 5 * row));
    }
    return std::string();
}

// Writes the wheels back to the selected row's value, the reverse of pickerRowsForTime. Class
// times are changed directly on the session's objects, the repeat in its member.
void CourseEditViewController::didSelectRow(QVPickerView& picker, int row, int component)
{
    auto selected = m_tableView->indexPathForSelectedRow();
    if (!selected)
        return;
    if (selected->section == 1 && selected->row == 0) {
        m_repeats = std::clamp(row, 0, RepeatRows - 1);
    } else if (selected->section == 0 && selected->row >= 1 && selected->row <= classCount()) {
        auto time = m_classes[size_t(selected->row - 1)]->time();
        if (!time)
            return;
        // The wheel that moved reports its row through the argument and the other two are asked
        // for theirs. One without a selection counts as row 0.
        auto wheel = [&](int c) {
            auto at = c == component ? int64_t(row) : picker.selectedRowInComponent(c);
            return at == QVPickerView::NotFound ? 0 : int(at);
        };
        int weekdayRow = wheel(0);
        time->setDayOfWeek(weekdayRow == 0 ? Everyday : weekdayRow == 1 ? Workdays : weekdayRow - 2);
        // Day, begin and end are all rewritten for any wheel, because the end is derived from the
        // begin: moving the begin keeps the length. Rows 4, 24 and 3 give day 2, 08:00 and an end
        // 1800 + 900 s later, 08:45.
        auto begin = baseTime().addingTimeInterval(300.0 * wheel(1));
        time->setBeginAt(begin);
        time->setEndAt(begin.addingTimeInterval(1800 + 300.0 * wheel(2)));
    } else {
        return;
    }
    reloadSelectedRow();
}

// A date field selects its table row, which opens the date picker, and refuses the keyboard. The
// name and note fields edit as usual.
bool CourseEditViewController::textFieldShouldBeginEditing(ui::TextField& field)
{
    if (&field == m_startDateTextField.get() || &field == m_endDateTextField.get()) {
        selectAndHandle({ 1, &field == m_startDateTextField.get() ? 1 : 2 }, false, ui::TableViewScrollPosition::None);
        return false;
    }
    return true;
}

// The keyboard takes the place of both pickers while the name or note is typed. A field that is
// neither gives the keyboard up again.
void CourseEditViewController::textFieldDidBeginEditing(ui::TextField& field)
{
    if (&field == m_nameTextField.get() || &field == m_noteTextField.get()) {
        showWheelPicker(false);
        showDatePicker(false);
        return;
    }
    field.resignFirstResponder();
}

// Stores the text already when the field is asked to end. Storing it again in
// textFieldDidEndEditing does no harm, since it copies the same field into the same member.
bool CourseEditViewController::textFieldShouldEndEditing(ui::TextField& field)
{
    textFieldDidEndEditing(field);
    return true;
}

void CourseEditViewController::textFieldDidEndEditing(ui::TextField& field)
{
    if (&field == m_nameTextField.get())
        m_name = field.text();
    else if (&field == m_noteTextField.get())
        m_note = field.text();
}

// Removes one of the dates and empties its field, if a cell currently shows it.
void CourseEditViewController::clearDate(bool start)
{
    (start ? m_startDate : m_endDate) = std::nullopt;
    if (auto& field = start ? m_startDateTextField : m_endDateTextField)
        field->setText({});
    // The selection goes to the repeat row and not back to the date row, since handleSelection
    // would fill an empty date with its default again.
    selectAndHandle({ 1, 0 }, true, ui::TableViewScrollPosition::None);
}

bool CourseEditViewController::textFieldShouldClear(ui::TextField& field)
{
    if (&field == m_startDateTextField.get() || &field == m_endDateTextField.get()) {
        // clearDate empties both the member and the field, so the field's own clearing is refused.
        clearDate(&field == m_startDateTextField.get());
        return false;
    }
    return true;
}

// Return leads through the form: from the name to the first class, which is created if there is
// none, and from the note to saving.
bool CourseEditViewController::textFieldShouldReturn(ui::TextField& field)
{
    if (&field == m_nameTextField.get()) {
        field.resignFirstResponder();
        if (m_classes.empty()) {
            addClass();
            selectAndHandle({ 0, classCount() }, true, ui::TableViewScrollPosition::Bottom);
        } else {
            selectAndHandle({ 0, 1 }, true, ui::TableViewScrollPosition::Bottom);
        }
    } else if (&field == m_noteTextField.get()) {
        saveChanges();
    }
    return true;
}

// Lets go of the selected row, so that picker callbacks find no target while text is edited, and
// shrinks the table to the space above the keyboard.
void CourseEditViewController::keyboardWillShow(const ns::Notification& notification)
{
    if (auto selected = m_tableView->indexPathForSelectedRow())
        m_tableView->deselectRow(*selected, true);
    auto keyboard = ui::Keyboard::frameFromUserInfo(notification.userInfo, ui::Keyboard::FrameEndKey);
    double duration = notification.userInfo[ui::Keyboard::AnimationDurationKey].doubleValue();
    auto bounds = view()->bounds();
    double height = bounds.height() - keyboard.height();
    if (isPad()) {
        // The form sheet has risen as far as it goes; the table ends at the keyboard's top. The
        // wheels belonged to the row just let go.
        height = std::min(ui::Keyboard::topInView(*view(), keyboard.height()) - bounds.y(), bounds.height());
        showWheelPicker(false);
        showDatePicker(false);
    }
    cg::Rect frame { bounds.x(), bounds.y(), bounds.width(), std::max(0.0, height) };
    // The closure holds the table itself and not the controller, so the animation does not depend
    // on the controller's lifetime.
    ui::View::animate(duration, [table = m_tableView, frame] { table->setFrame(frame); });
}

// The table goes back to the space above a visible picker, or to full height. The frame is worked
// out when the animation runs, so it follows the pickers' state at that moment.
void CourseEditViewController::keyboardWillHide(const ns::Notification& notification)
{
    double duration = notification.userInfo[ui::Keyboard::AnimationDurationKey].doubleValue();
    std::weak_ptr<CourseEditViewController> weak
        = std::static_pointer_cast<CourseEditViewController>(shared_from_this());
    ui::View::animate(duration, [weak] {
        if (auto strong = weak.lock())
            strong->fitTableAbovePicker();
    });
}

// Brings the name row into view and gives its field the keyboard, as setAdvanced,
// commitEditingStyle and validateValues need when the name is next.
void CourseEditViewController::editName()
{
    // A field off the screen takes no keyboard, and the one a row that scrolled away held may show
    // another row by now: the name's row comes into sight first, and its field is the one it shows.
    m_tableView->scrollToRow({ 0, 0 }, ui::TableViewScrollPosition::None, false);
    m_tableView->layoutIfNeeded();
    // The layout may have replaced the field, so the pointer is read after it; a field without a
    // window is left alone.
    if (m_nameTextField && m_nameTextField->window())
        m_nameTextField->becomeFirstResponder();
}

// Checks the name, then the classes, then the dates, and stops at the first problem. Besides
// returning the error it takes the user to the place to correct, so it changes the selection and
// may add rows.
ns::ErrorOr<void> CourseEditViewController::validateValues()
{
    auto fail = [](const char* key) {
        return ns::Error::withDescription(ErrorDomain, ErrorCodeInvalidValues, ns::localizedString(key));
    };
    if (m_name.empty()) {
        editName();
        return fail("CourseEditErrorBlankTitle");
    }
    if (m_classes.empty()) {
        // A form without classes gets one with the default times, opened in the wheels, so the
        // next attempt to save passes this check.
        addClass();
        selectAndHandle({ 0, classCount() }, false, ui::TableViewScrollPosition::Bottom);
        return fail("CourseEditErrorBlankClass");
    }
    const char* problem = nullptr;
    // A repeat of two weeks or more needs a start date to count from, and the start must lie
    // strictly before the end: equal dates are refused. The second check also runs while the
    // options are off.
    if (m_advanced && m_repeats >= 1 && !m_startDate)
        problem = "CourseEditErrorBlankStartDate";
    else if (m_startDate && m_endDate && !(*m_startDate < *m_endDate))
        problem = "CourseEditErrorIncorrectStartDate";
    if (problem) {
        // Dates left from an earlier choice still count with the options off: the rows that show
        // them come back so the user can see what to fix.
        if (!m_advanced) {
            m_advanced = true;
            m_tableView->insertRows({ { 1, 0 }, { 1, 1 }, { 1, 2 } }, ui::TableViewRowAnimation::Top);
            m_advanceSwitch->setOn(true, true);
        }
        selectAndHandle({ 1, 1 }, true, ui::TableViewScrollPosition::Bottom);
        return fail(problem);
    }
    return {};
}

void CourseEditViewController::showAlert(const std::string& message)
{
    auto alert = ui::AlertView::create(ns::localizedString("CourseEditErrorAlertTitle"), message, {},
        ns::localizedString("AlertViewCancelButtonTitle"));
    alert->show();
}

// Collects the fields, validates, writes everything to the session's objects and saves. The flag
// checked first is set after a successful save, so a second tap during the short delay before
// dismissal does nothing.
void CourseEditViewController::saveChanges()
{
    if (m_dismissing || !m_course)
        return;
    resignTextFields();
    // The visible fields are read once more after giving up the keyboard, so text counts even if
    // no end-of-editing callback stored it.
    if (m_nameTextField)
        m_name = m_nameTextField->text();
    if (m_noteTextField)
        m_note = m_noteTextField->text();
    auto valid = validateValues();
    if (valid.isError()) {
        showAlert(valid.error().localizedDescription());
        return;
    }

    std::shared_ptr<Veltrane> table;
    // The course can be related only to objects of its own context, so the timetable is fetched by
    // ID from the session context, as the course was in the constructor.
    if (m_mainTimetable)
        table = std::dynamic_pointer_cast<Veltrane>(m_sessionContext->objectWithID(m_mainTimetable->objectID()));

    std::vector<std::shared_ptr<CourseClass>> kept;
    std::vector<std::shared_ptr<CourseClass>> added;
    // Puts the shared date options on each class and sorts them into single days to keep and group
    // days to expand. The dates are set first because the expanded classes copy them from the
    // class they replace.
    for (auto& courseClass : m_classes) {
        if (m_advanced) {
            courseClass->setStartDate(m_startDate);
            courseClass->setEndDate(m_endDate);
            courseClass->setWeeklyRepeat(m_repeats);
        } else {
            // With the options off, the dates are removed and the repeat gets an empty value, so
            // settings from an earlier save do not linger on the class.
            courseClass->setStartDate(std::nullopt);
            courseClass->setEndDate(std::nullopt);
            courseClass->setValue("weeklyRepeat", ns::Value());
        }
        auto time = courseClass->time();
        // A class without a time counts as day 0 and is kept as it is.
        int day = time ? time->dayOfWeek() : 0;
        if (day != Workdays && day != Everyday) {
            kept.push_back(courseClass);
            continue;
        }
        // Workdays become five classes for days 1 to 5, everyday seven for days 0 to 6, each with
        // the same times. The group class itself is deleted after the copies have taken its
        // values.
        int first = day == Workdays ? 1 : 0, last = day == Workdays ? 5 : 6;
        for (int j = first; j <= last; ++j) {
            auto newTime = DataHandler::newClassTimeOnDayOfWeek(
                j, time->beginAt().value_or(baseTime()), time->endAt().value_or(baseTime()), m_sessionContext);
            auto newClass = DataHandler::newClassWithClassTime(newTime, std::nullopt, m_sessionContext);
            if (!newClass)
                continue;
            newClass->setStartDate(courseClass->startDate());
            newClass->setEndDate(courseClass->endDate());
            newClass->setValue("weeklyRepeat", courseClass->value("weeklyRepeat"));
            added.push_back(newClass);
        }
        m_sessionContext->deleteObject(courseClass);
    }
    // The form now holds the expanded list in place of the group classes. If saving fails, a
    // further attempt meets single days here and does not expand them twice.
    kept.insert(kept.end(), added.begin(), added.end());
    m_classes = std::move(kept);

    m_course->setName(m_name);
    // An empty note is stored as no value; the constructor turns that back into an empty text.
    m_course->setNote(m_note.empty() ? std::nullopt : std::optional<std::string>(m_note));
    m_course->setObjects("courseClasses", asObjects(m_classes));
    m_course->setVeltrane(table);
    m_course->setShouldAlert(m_shouldAlert);
    m_course->setLastModified(ns::Date::now());

    auto saved = m_sessionContext->save();
    ns::log("sessionContext save: %@", saved.isError() ? saved.error().description() : std::string("(null)"));
    if (saved.isError()) {
        // The form keeps everything it holds (the expanded classes included), so the user can try
        // again or discard knowingly.
        m_tableView->reloadData();
        showAlert(ns::localizedStringWithFormat("CourseEditSaveFailedMessage", saved.error().localizedDescription()));
        return;
    }
    // Set on success only, so after a failed save the button still works.
    m_dismissing = true;
    std::weak_ptr<CourseEditViewController> weak
        = std::static_pointer_cast<CourseEditViewController>(shared_from_this());
    ns::performAfterDelay(
        0.1,
        [weak] {
            if (auto strong = weak.lock())
                strong->dismissEditor();
        },
        this);
}

// Dismisses through the navigation controller when the form sits in one, otherwise directly.
void CourseEditViewController::dismissEditor()
{
    if (auto navigation = navigationController())
        navigation->dismissViewController(true);
    else
        dismissViewController(true);
}

// Nothing has to be undone by hand: the edits live in the members and the unsaved session context.
void CourseEditViewController::discardChanges() { dismissEditor(); }

// The phone is limited to portrait and the pad may rotate freely; supportedInterfaceOrientations
// gives the same answer as a mask, so the two should change together.
bool CourseEditViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}

unsigned CourseEditViewController::supportedInterfaceOrientations()
{
    return isPad() ? ui::InterfaceOrientationMaskAll : ui::InterfaceOrientationMaskPortrait;
}
