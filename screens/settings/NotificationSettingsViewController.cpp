/*
 * Edits one time of day and two advance intervals through a table and two pickers that share the
 * bottom of the screen. viewDidLoad copies the stored values into members, and cellForRow shows
 * those members. Selecting a row decides which picker is visible and which value the wheel edits,
 * so the table's selection is state the picker callbacks depend on. A picker change updates the
 * member and the user defaults, reloads the row and then selects it again.
 */
#include "screens/settings/NotificationSettingsViewController.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "model/NSDate+Dovetta.h"
#include "model/SettingsKeys.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SimpleControls.h"
#include "ui/TableViewCell.h"

#include <cmath>

namespace {

// Height of the strip at the bottom that both pickers occupy; the table gets the rest, so a view
// 480 high leaves it 264.
constexpr double kWheelHeight = 216;

using dev::isPad;

// The margins of 50 at top and bottom and 20 at the sides keep their shape while the middle is
// resized. Returns null if the picture is missing.
std::shared_ptr<cg::Image> pickerFrameImage()
{
    auto image = cg::Image::named("BackgroundPicker");
    return image ? image->resizableImage({ 50, 20, 50, 20 }) : nullptr;
}

} // namespace

// Splits the seconds into whole hours and the minutes left over, and drops a part that is not
// positive. 900 gives 0 hours and 15 minutes, so the hour part is empty; 3600 gives 1 hour and no
// minutes. Anything under a minute, negative or not finite leaves both parts empty and reads as on
// time.
std::string NotificationSettingsViewController::intervalText(double seconds)
{
    // Truncated as the stored value is: 5400 s is one hour and thirty minutes.
    int hours = std::isfinite(seconds) ? int(std::trunc(seconds / 3600)) : 0;
    int minutes = std::isfinite(seconds) ? int(std::trunc((seconds - hours * 3600.0) / 60)) : 0;
    std::string hourPart = hours > 0 ? ns::localizedStringWithFormat("NotificationAlertHour", hours) : "";
    std::string minutePart = minutes > 0 ? ns::localizedStringWithFormat("NotificationAlertMinute", minutes) : "";
    if (hourPart.empty() && minutePart.empty())
        return ns::localizedString("NotificationAlertOnTime");
    // The hour format ends in the space that parts it from the minutes ("1 h 30 min"); with no
    // minutes that space would stand next to the format's own ("1 h  ahead").
    if (minutePart.empty())
        hourPart = ns::trimmingWhitespace(hourPart);
    // The format receives both parts, hours first, even when one of them is empty.
    return ns::localizedStringWithFormat("NotificationAlertInAdvance", hourPart, minutePart);
}

// The base class goes first because the frames are computed from the bounds of the view it
// creates. The time picker and the wheel get the same rectangle and rely on didSelectRow to show
// one at a time. On a height change the table stretches, while the flexible top margin keeps the
// pickers at the bottom.
void NotificationSettingsViewController::loadView()
{
    ui::ViewController::loadView();
    auto bounds = view()->bounds();
    m_tableView = ui::TableView::create({ 0, 0, bounds.width(), bounds.height() - kWheelHeight });
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view()->addSubview(m_tableView);
    cg::Rect wheel { 0, bounds.height() - kWheelHeight, bounds.width(), kWheelHeight };
    m_datePicker = ui::DatePicker::create(wheel);
    m_datePicker->setMode(ui::DatePickerMode::Time);
    m_datePicker->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    view()->addSubview(m_datePicker);
    m_pickerView = QVPickerView::create(wheel);
    m_pickerView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    view()->addSubview(m_pickerView);
}

void NotificationSettingsViewController::viewDidLoad()
{
    auto self = std::static_pointer_cast<NotificationSettingsViewController>(shared_from_this());
    // The bar names this screen, in the white bold face of the bar's title pictures, so a person
    // who came from the settings sees where they are.
    setTitle(ns::localizedString("SettingsCellAlertTime"));
    auto title = ui::Label::create();
    title->setBackgroundColor(cg::Color::clear());
    title->setFont(cg::Font::boldSystemFont(isPad() ? 23 : 18));
    title->setTextAlignment(cg::TextAlignment::Center);
    title->setTextColor(cg::Color::whiteColor());
    title->setShadowColor(cg::Color(0, 0, 0, 90 / 255.0));
    title->setShadowOffset({ 0, 1 });
    title->setText(this->title());
    // Has to come after the font and the text, since the label is sized to them.
    title->sizeToFit();
    navigationItem().setTitleView(title);
    if (auto background = cg::Image::named("Background"))
        m_tableView->setBackgroundColor(cg::Color::pattern(background));
    // The back button and the picker target belong to this screen, so their closures hold it
    // weakly to avoid a cycle.
    std::weak_ptr<NotificationSettingsViewController> weak = self;
    navigationItem().setLeftBarButtonItem(
        chrome::backButtonWithTitle(ns::localizedString("NavigationBarBackButtonTitle"), [weak] {
            auto strong = weak.lock();
            if (strong && strong->navigationController())
                strong->navigationController()->popViewController(true);
        }));
    m_tableView->setDataSource(self);
    m_tableView->setTableDelegate(self);
    m_datePicker->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->datePickerValueChanged();
        },
        ui::ControlEventValueChanged);

    auto& defaults = ns::UserDefaults::standardUserDefaults();
    auto stored = defaults.objectForKey(VeltraneSettingsNotificationClassTimeKey);
    // Without a stored date the picker starts at the current time. That fallback is not written
    // back; the key is set once the user moves the picker.
    m_date = stored.isDate() ? stored.date() : ns::Date::now();
    m_interval = defaults.doubleForKey(VeltraneSettingsNotificationExamTimeKey);
    m_beginInterval = defaults.doubleForKey(VeltraneSettingsNotificationClassBeginTimeKey);
    m_datePicker->setDate(m_date);

    // The wheel sits in a frame picture, as the time picker does.
    auto pickerBounds = m_pickerView->bounds();
    // Begins 5 points above the wheel and is 5 points taller, so its lower edge still meets the
    // wheel's: for a wheel 216 high, y is -5 and the height 221.
    auto frame = ui::ImageView::create(cg::Rect { 0, -5, pickerBounds.width(), pickerBounds.height() + 5 });
    frame->setImage(pickerFrameImage());
    frame->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    // Index 0 puts the picture behind the wheel's other subviews.
    m_pickerView->insertSubview(frame, 0);
    m_pickerView->setDataSource(self);
    m_pickerView->setDelegate(self);
    m_pickerView->setContentInsets({ 10, 16, 10, 16 });
    m_pickerView->setPickerSelectionImage(cg::Image::named("OverlayPicker"));
    m_pickerView->setPickerSelectionImageLayout(0);
    m_pickerView->setShouldAdjustNonSelectionAlpha(true);
    // Rows away from the selection are dark grey and the selected one is black, both without a
    // visible shadow.
    QVPickerTextAttributes normal;
    normal.textColor = cg::Color::white(1.0 / 3);
    normal.textShadowColor = cg::Color::clear();
    m_pickerView->setTitleTextAtributes(normal, ui::ControlStateNormal);
    QVPickerTextAttributes selected;
    selected.textColor = cg::Color::black();
    selected.textShadowColor = cg::Color::clear();
    m_pickerView->setTitleTextAtributes(selected, ui::ControlStateSelected);
    // Comes after the data source, the delegate and the text attributes, which the rows are built
    // from.
    m_pickerView->reloadAllComponents();
    // Matches the first row, which viewWillAppear selects: the time picker is visible and the
    // wheel is not.
    m_pickerView->setHidden(true);

    auto pickerFrame = m_datePicker->frame();
    // This picture is a sibling of the time picker, not a subview as the wheel's is. It therefore
    // does not disappear with the picker, and didSelectRow has to hide and show it separately.
    m_datePickerBackgroundView
        = ui::ImageView::create(cg::Rect { 0, pickerFrame.y() - 5, pickerFrame.width(), pickerFrame.height() + 5 });
    m_datePickerBackgroundView->setImage(pickerFrameImage());
    m_datePickerBackgroundView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    view()->insertSubviewBelow(m_datePickerBackgroundView, m_datePicker.get());
    // Runs after the stored values are in the members, because the cells read their texts from
    // there.
    m_tableView->reloadData();
}

// Gives the table a selected row from the start, since the picker callbacks look it up to know
// what to reload and select again.
void NotificationSettingsViewController::viewWillAppear(bool)
{
    m_tableView->selectRow(ui::IndexPath { 0, 0 }, true, ui::TableViewScrollPosition::None);
}

// Cells are reused across the three rows under one identifier, so both labels are set in each
// case. The highlight picture is the same for all rows and is set once, when a cell is created.
std::shared_ptr<ui::TableViewCell> NotificationSettingsViewController::cellForRow(
    ui::TableView& table, ui::IndexPath path)
{
    auto cell = table.dequeueReusableCell("Cell");
    if (!cell) {
        cell = ui::TableViewCell::create(ui::TableViewCellStyle::Value2, "Cell");
        if (auto highlighted = cg::Image::named("ButtonEditViewCellHighlighted"))
            cell->setSelectedBackgroundView(ui::ImageView::create(highlighted->stretchableImage(8, 8)));
    }
    switch (path.row) {
    case 0: {
        cell->textLabel()->setText(ns::localizedString("NotificationDailyClasses"));
        ns::DateFormatter formatter;
        // No date part: the row shows just the clock time, in the short style of the user's
        // locale.
        formatter.setDateStyle(ns::DateFormatterStyle::None);
        formatter.setTimeStyle(ns::DateFormatterStyle::Short);
        cell->detailTextLabel()->setText(formatter.stringFromDate(m_date));
        break;
    }
    case 1:
        cell->textLabel()->setText(ns::localizedString("NotificationExam"));
        cell->detailTextLabel()->setText(intervalText(m_interval));
        break;
    // The table reports three rows, so this is the row at index 2.
    default:
        cell->textLabel()->setText(ns::localizedString("NotificationClass"));
        cell->detailTextLabel()->setText(intervalText(m_beginInterval));
        break;
    }
    cell->setAccessibilityLabel(cell->textLabel()->text());
    return cell;
}

// Row 0 brings up the time picker with its picture; the other rows bring up the wheel and turn it
// to the stored interval.
void NotificationSettingsViewController::didSelectRow(ui::TableView&, ui::IndexPath path)
{
    bool time = path.row == 0;
    m_pickerView->setHidden(time);
    m_datePicker->setHidden(!time);
    m_datePickerBackgroundView->setHidden(!time);
    if (time)
        return;
    double value = path.row == 1 ? m_interval : m_beginInterval;
    for (size_t i = 0; i < kIntervals.size(); ++i) {
        // Exact comparison works because the wheel stores values taken from this same table: 900
        // matches at index 2. A stored value that is not in the table, such as 1200, leaves the
        // wheel where it was.
        if (kIntervals[i] == value) {
            m_pickerView->selectRow(int(i), 0, true);
            break;
        }
    }
}

// A row outside the table gets an empty title. Row 3 holds 1800 seconds and so reads as 30 minutes
// in advance.
std::optional<std::string> NotificationSettingsViewController::titleForRow(QVPickerView&, int row, int)
{
    if (row < 0 || row >= int(kIntervals.size()))
        return std::string();
    return intervalText(kIntervals[size_t(row)]);
}

void NotificationSettingsViewController::didSelectRow(QVPickerView&, int row, int)
{
    // Guards the array access below; a row outside the table changes nothing.
    if (row < 0 || row >= int(kIntervals.size()))
        return;
    auto selected = m_tableView->indexPathForSelectedRow().value_or(ui::IndexPath { 0, 0 });
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    double value = kIntervals[size_t(row)];
    if (selected.row == 1) {
        m_interval = value;
        defaults.setDouble(value, VeltraneSettingsNotificationExamTimeKey);
    } else {
        m_beginInterval = value;
        defaults.setDouble(value, VeltraneSettingsNotificationClassBeginTimeKey);
    }
    // The member is updated before this, since the reloaded cell reads it. Reloading can drop the
    // selection, so the row is selected again; the next turn of the wheel needs it to know which
    // interval to change.
    m_tableView->reloadRows({ selected }, ui::TableViewRowAnimation::None);
    m_tableView->selectRow(selected, false, ui::TableViewScrollPosition::None);
}

void NotificationSettingsViewController::datePickerValueChanged()
{
    // Read before the reload, which can drop the selection, and restored at the end.
    auto selected = m_tableView->indexPathForSelectedRow();
    // The reminders count the summary's seconds from its own day's midnight: kept on the base day,
    // which has no clock change, the time of day is what the user picked on any day it was set.
    m_date = Dovetta::referenceDateWithDate(m_datePicker->date());
    m_tableView->reloadRows({ ui::IndexPath { 0, 0 } }, ui::TableViewRowAnimation::None);
    // The converted date is stored, the same value the row shows, so opening the screen again
    // gives the same time of day.
    ns::UserDefaults::standardUserDefaults().setObject(m_date, VeltraneSettingsNotificationClassTimeKey);
    m_tableView->selectRow(selected, false, ui::TableViewScrollPosition::None);
}

// The pad accepts any orientation, the phone just upright portrait.
bool NotificationSettingsViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
