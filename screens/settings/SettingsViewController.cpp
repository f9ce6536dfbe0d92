/*
 * Builds a settings table whose rows depend on the device and on iCloud being available, and
 * applies each change at once. rowsInSection gives a section's rows as Row values, and rowAt turns
 * an index path into one, so the table callbacks work by meaning and not by row number. The
 * switches are created once and moved into whichever cell needs them; switchValueChanged tells
 * them apart by address. Plain settings go to the user defaults, while iCloud and Weibo work goes
 * to the callbacks in the shared SettingsServices.
 */
#include "screens/settings/SettingsViewController.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "dev/UbiquityContainer.h"
#include "kitui/QVShareSheet.h"
#include "model/Notifications.h"
#include "model/SettingsKeys.h"
#include "ns/Bundle.h"
#include "ns/UserDefaults.h"
#include "screens/settings/NotificationSettingsViewController.h"
#include "screens/widgets/NavigationChrome.h"
#include "screens/widgets/PMSwitch.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SimpleControls.h"
#include "ui/TableViewCell.h"
#include "ui/Window.h"

namespace {

// One set of callbacks for all instances of the screen, replaced as a whole by setServices. Cells
// and handlers read it at the moment of use, so it should be filled before the screen loads.
SettingsServices s_services;

using dev::isPad;

// Asked anew on each call, so the answer, and with it the rows of the first section, can change
// between two table reloads.
bool iCloudAvailable() { return dev::UbiquityContainer::URLForUbiquityContainerIdentifier().has_value(); }

// A question nobody supplied counts as no. The test matters because calling an empty std::function
// throws.
bool answer(const std::function<bool()>& question) { return question && question(); }

// An action that was not supplied is skipped, for the same reason as in answer.
void call(const std::function<void()>& action)
{
    if (action)
        action();
}

// Numeric comparison of the leading "major.minor" of a version string.
double versionNumber(const std::string& version)
{
    // stod stops at the second dot, so "7.1.2" gives 7.1. It throws when there is no leading
    // number, and that case counts as version 0, older than any real one.
    try {
        return std::stod(version);
    } catch (...) {
        return 0;
    }
}

// The order must match the section numbers in rowsInSection. Outside 0 to 4 the result is null,
// and the header then stays without text.
const char* headerKey(int section)
{
    static constexpr const char* keys[] = { "SettingsSectionTitleICloud", "SettingsSectionTitleNotifcation",
        "SettingsSectionTitleAlertTime", "SettingsSectionTitleShare", "SettingsSectionTitleAbout" };
    return section >= 0 && section < 5 ? keys[section] : nullptr;
}

} // namespace

void SettingsViewController::setServices(SettingsServices services) { s_services = std::move(services); }

const SettingsServices& SettingsViewController::services() { return s_services; }

SettingsViewController::~SettingsViewController() = default;

// Asking for view() first makes the base class load it, which runs loadView and sets m_tableView.
// Without that, a caller could get null before the screen is shown.
const std::shared_ptr<ui::TableView>& SettingsViewController::tableView()
{
    (void)view();
    return m_tableView;
}

void SettingsViewController::loadView()
{
    ui::ViewController::loadView();
    auto bounds = view()->bounds();
    m_tableView = ui::TableView::create({ 0, 0, bounds.width(), bounds.height() }, ui::TableViewStyle::Plain);
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view()->addSubview(m_tableView);
}

void SettingsViewController::viewDidLoad()
{
    auto self = std::static_pointer_cast<SettingsViewController>(shared_from_this());
    std::weak_ptr<SettingsViewController> weak = self;
    setTitle(ns::localizedString("SettingsTitle"));
    navigationItem().setTitleView(ui::ImageView::create(cg::Image::named("BackgroundHeadSetting")));
    if (auto background = cg::Image::named("Background"))
        m_tableView->setBackgroundColor(cg::Color::pattern(background));
    // Goes through dismiss rather than popping directly, because the screen can also be a detail
    // pane or presented on its own.
    navigationItem().setLeftBarButtonItem(chrome::backButtonWithTitle(ns::localizedString("Back"), [weak] {
        if (auto strong = weak.lock())
            strong->dismiss();
    }));
    // One spinner, started here and left running; cellForRow places it in the iCloud row while a
    // sync is under way.
    m_activityIndicator = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::Gray);
    m_activityIndicator->startAnimating();
    // Has to happen before the first reload, because cellForRow takes the switches from this
    // array. They outlive the cells, which are built anew each time, and share one handler.
    for (auto& item : m_switches) {
        item = PMSwitch::create({});
        item->addTarget(
            this,
            [weak](ui::Control& sender) {
                if (auto strong = weak.lock())
                    strong->switchValueChanged(static_cast<PMSwitch&>(sender));
            },
            ui::ControlEventValueChanged);
    }
    // No queue is given, so the handler runs on the thread that posts. It changes views, which
    // means the notification has to be posted on the main thread.
    m_statusObserver = ns::NotificationCenter::defaultCenter().addObserver(
        UbiquityStoreManageriCloudStatusDidChangeNotification, {}, nullptr, [weak](const ns::Notification&) {
            if (auto strong = weak.lock())
                strong->iCloudStatusChanged();
        });
    m_tableView->setDataSource(self);
    m_tableView->setTableDelegate(self);
    m_tableView->reloadData();
}

// Decides which rows exist, in display order. The first section shows why fixed row numbers would
// not do: on the phone AutoTopExam is row 1 with iCloud available and row 0 without it, and on the
// pad without iCloud the section is empty. An unknown section has no rows.
std::vector<SettingsViewController::Row> SettingsViewController::rowsInSection(int section) const
{
    bool pad = isPad();
    switch (section) {
    case 0: {
        std::vector<Row> rows;
        if (iCloudAvailable())
            rows.push_back(Row::UseICloud);
        if (!pad)
            rows.push_back(Row::AutoTopExam);
        return rows;
    }
    case 1:
        if (pad)
            return { Row::ClassReminders, Row::ExamReminders, Row::IconBadge };
        return { Row::ClassReminders, Row::ExamReminders, Row::IconBadge, Row::TopExamTabBadge };
    case 2:
        return { Row::ReminderTimes, Row::NotificationHelp };
    case 3:
        return { Row::WeiboAccount, Row::HonorAllApps };
    case 4:
        return { Row::Version };
    }
    return {};
}

// The row list is computed afresh, so a path can be out of date if iCloud availability has changed
// since the last reload. Such a path falls back to Version, for which didSelectRow takes no action
// beyond deselecting.
SettingsViewController::Row SettingsViewController::rowAt(ui::IndexPath path) const
{
    auto rows = rowsInSection(path.section);
    if (path.row < 0 || size_t(path.row) >= rows.size())
        return Row::Version;
    return rows[size_t(path.row)];
}

// Makes a new cell each time instead of reusing one, so no accessory or selection style is left
// over from another row. The case fills in the content; the look shared by all rows is applied
// afterwards.
std::shared_ptr<ui::TableViewCell> SettingsViewController::cellForRow(ui::TableView&, ui::IndexPath path)
{
    auto cell = ui::TableViewCell::create(ui::TableViewCellStyle::Value1, "Cell");
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    // Shows the setting on the long-lived switch and hands that switch to the new cell. A view has
    // one superview at a time, so it leaves the cell that held it before. Highlighting is off
    // because the switch, not the row, is what the user operates.
    auto useSwitch = [&](SwitchIndex index, bool on) {
        m_switches[index]->setOn(on);
        cell->setAccessoryView(m_switches[index]);
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
    };
    switch (rowAt(path)) {
    case Row::UseICloud:
        // During a sync the spinner takes the place of the switch, so the setting cannot be
        // flipped halfway through.
        if (answer(s_services.syncing)) {
            cell->textLabel()->setText(ns::localizedString("Connecting to iCloud..."));
            cell->setAccessoryView(m_activityIndicator);
            cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
        } else {
            cell->textLabel()->setText(ns::localizedString("SettingsCellUseICloud"));
            useSwitch(ICloudSwitch, answer(s_services.iCloudEnabled));
        }
        break;
    case Row::AutoTopExam:
        cell->textLabel()->setText(ns::localizedString("SettingsCellAutoTopExam"));
        useSwitch(AutoTopExamSwitch, defaults.boolForKey(VeltraneSettingsAutomaticTopExamKey));
        break;
    case Row::ClassReminders:
        cell->textLabel()->setText(ns::localizedString("SettingsCellClassAlert"));
        useSwitch(ClassSwitch, defaults.boolForKey(VeltraneSettingsNotificationClassKey));
        break;
    case Row::ExamReminders:
        cell->textLabel()->setText(ns::localizedString("SettingsCellExamAlert"));
        useSwitch(ExamSwitch, defaults.boolForKey(VeltraneSettingsNotificationExamKey));
        break;
    case Row::IconBadge: {
        cell->textLabel()->setText(ns::localizedString("SettingsCellCountdownBadge"));
        // 0 is no badge, 1 the top exam and 2 the number of classes, the same numbers
        // showBadgeSheet stores. Any other value leaves the detail text blank.
        switch (defaults.integerForKey(VeltraneSettingsBadgeKey)) {
        case 0:
            cell->detailTextLabel()->setText(ns::localizedString("SettingsCellCountdownBadgeNone"));
            break;
        case 1:
            cell->detailTextLabel()->setText(ns::localizedString("SettingsCellCountdownBadgeTopExam"));
            break;
        case 2:
            cell->detailTextLabel()->setText(ns::localizedString("SettingsCellCountdownBadgeNumberOfClasses"));
            break;
        }
        break;
    }
    case Row::TopExamTabBadge:
        cell->textLabel()->setText(ns::localizedString("SettingsCellTopExamTabBadge"));
        useSwitch(TopExamSwitch, defaults.boolForKey(VeltraneSettingsTabBadgeTopExamKey));
        break;
    case Row::ReminderTimes:
        cell->textLabel()->setText(ns::localizedString("SettingsCellAlertTime"));
        cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
        break;
    case Row::NotificationHelp:
        cell->textLabel()->setText(ns::localizedString("SettingsCellAlertHelp"));
        break;
    case Row::WeiboAccount:
        cell->textLabel()->setText(ns::localizedString("SettingsCellSinaWeiboAccount"));
        // The state comes from the service, not from the user defaults. The switch is attached
        // without useSwitch, so this row keeps the cell's default selection style.
        m_switches[WeiboSwitch]->setOn(answer(s_services.weiboSignedIn));
        cell->setAccessoryView(m_switches[WeiboSwitch]);
        break;
    case Row::HonorAllApps:
        cell->textLabel()->setText(ns::localizedString("SettingsCellHonorAllApps"));
        useSwitch(HonorAllAppsSwitch, defaults.boolForKey(QVUserDefaultsHonorAllApps));
        break;
    case Row::Version:
        cell->textLabel()->setText(ns::localizedString("SettingsCellVersion"));
        cell->detailTextLabel()->setText(
            ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion").stringValue());
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
        break;
    }

    cell->setAccessibilityLabel(cell->textLabel()->text());
    bool pad = isPad();
    cell->textLabel()->setFont(cg::Font::boldSystemFont(pad ? 17 : 14));
    cell->textLabel()->setTextColor(cg::Color::white(82 / 255.0));
    cell->textLabel()->setBackgroundColor(cg::Color::clear());
    cell->detailTextLabel()->setFont(cg::Font::boldSystemFont(pad ? 16 : 13));
    cell->detailTextLabel()->setBackgroundColor(cg::Color::clear());
    // A white sheet between the table's pattern and the row's content. It is added as the topmost
    // subview, so the content view must be brought forward afterwards or the sheet would cover the
    // labels.
    auto backing = ui::View::create(cell->bounds());
    backing->setBackgroundColor(cg::Color::whiteColor());
    backing->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    cell->addSubview(backing);
    cell->bringSubviewToFront(cell->contentView().get());
    // The accessory lies beside the content view, so it comes forward as well.
    if (auto& accessory = cell->accessoryView())
        cell->bringSubviewToFront(accessory.get());
    return cell;
}

std::optional<double> SettingsViewController::heightForRow(ui::TableView&, ui::IndexPath) { return isPad() ? 60 : 44; }

std::optional<double> SettingsViewController::heightForHeader(ui::TableView&, int) { return isPad() ? 30 : 26; }

// Draws the section title on the same background pattern as the table, if the picture exists.
std::shared_ptr<ui::View> SettingsViewController::viewForHeader(ui::TableView& table, int section)
{
    bool pad = isPad();
    double width = table.bounds().width();
    auto header = ui::View::create(cg::Rect { 0, 0, width, 22 });
    if (auto background = cg::Image::named("Background"))
        header->setBackgroundColor(cg::Color::pattern(background));
    // The phone's inset depends on the system version: "6.1.3" parses as 6.1 and gives 10, while
    // 7.0 and later give 15. The pad uses 12 regardless.
    double x = pad ? 12 : (versionNumber(dev::Device::current().systemVersion()) >= 7.0 ? 15 : 10);
    auto label = ui::Label::create(cg::Rect { x, pad ? 5.0 : 1.0, width - 40, 26 });
    label->setTextColor(cg::Color::white(0.5));
    label->setFont(cg::Font::systemFont(pad ? 16 : 13));
    label->setBackgroundColor(cg::Color::clear());
    if (auto key = headerKey(section))
        label->setText(ns::localizedString(key));
    header->addSubview(label);
    return header;
}

// Returning no path refuses the selection, so didSelectRow is not called for that row. Sections 2
// and 3 are let through whole, including their switch rows, for which didSelectRow does nothing
// but deselect.
std::optional<ui::IndexPath> SettingsViewController::willSelectRow(ui::TableView&, ui::IndexPath path)
{
    if (path.section == 2 || path.section == 3 || rowAt(path) == Row::IconBadge)
        return path;
    return std::nullopt;
}

// Opens what belongs to the row, then clears the highlight in every case so that the row does not
// stay marked after returning or cancelling.
void SettingsViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    switch (rowAt(path)) {
    case Row::ReminderTimes:
        if (auto navigation = navigationController())
            navigation->pushViewController(ui::ViewController::create<NotificationSettingsViewController>(), true);
        break;
    case Row::NotificationHelp:
        shownotificationGuideView();
        break;
    case Row::IconBadge:
        showBadgeSheet(path);
        break;
    default:
        break;
    }
    table.deselectRow(path, true);
}

// Offers the icon badge modes and stores the chosen one at once. The row at path is reloaded
// afterwards because its detail text names the current mode.
void SettingsViewController::showBadgeSheet(ui::IndexPath path)
{
    auto sheet = QVShareSheet::create(std::nullopt, ns::localizedString("ActionSheetCancelButtonTitle"));
    std::weak_ptr<SettingsViewController> weak = std::static_pointer_cast<SettingsViewController>(shared_from_this());
    // The title is looked up immediately, so the key is not kept. The action captures the screen
    // weakly: the choice is saved even if the screen is gone by then, and just the reload is
    // skipped.
    auto item = [weak, path](const char* key, int mode) {
        return QVShareSheetButtonItem::buttonItemWithTitle(
            ns::localizedString(key), nullptr, [weak, path, mode](bool*) {
                auto& defaults = ns::UserDefaults::standardUserDefaults();
                defaults.setInteger(mode, VeltraneSettingsBadgeKey);
                defaults.synchronize();
                if (auto strong = weak.lock())
                    strong->m_tableView->reloadRows({ path }, ui::TableViewRowAnimation::Fade);
            });
    };
    // The modes are listed in display order, not by number: 0, 2 and, on the phone, 1. They must
    // agree with the cases in cellForRow.
    sheet->addActionButtonItem(item("SettingsCellCountdownBadgeNone", 0));
    sheet->addActionButtonItem(item("SettingsCellCountdownBadgeNumberOfClasses", 2));
    if (!isPad())
        sheet->addActionButtonItem(item("SettingsCellCountdownBadgeTopExam", 1));
    // The table has no cell for a row that is scrolled out of sight. The pad then shows the sheet
    // in the whole view, as the phone does, instead of pointing it at the row.
    auto cell = m_tableView->cellForRow(path);
    if (isPad() && cell)
        sheet->showFromView(cell);
    else
        sheet->showInView(view());
}

// Handles all the switches. The sender is matched by address, which works because the objects in
// m_switches are never replaced after viewDidLoad. The switch has already flipped, so isOn gives
// the new value.
void SettingsViewController::switchValueChanged(PMSwitch& sender)
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    auto& center = ns::NotificationCenter::defaultCenter();
    bool on = sender.isOn();
    if (&sender == m_switches[ICloudSwitch].get()) {
        // A store change is not started while a sync is running.
        if (answer(s_services.syncing))
            return;
        if (on) {
            call(s_services.startUsingICloudStore);
        } else {
            // Turning iCloud off takes two calls in this order: the migration first, then the
            // change to the local store.
            call(s_services.migrateICloudStore);
            call(s_services.useLocalStore);
        }
    } else if (&sender == m_switches[ExamSwitch].get()) {
        defaults.setBool(on, VeltraneSettingsNotificationExamKey);
    } else if (&sender == m_switches[AutoTopExamSwitch].get()) {
        // Written before the notification is posted, so a listener that reads the defaults finds
        // the new value. The tab badge switch below follows the same order.
        defaults.setBool(on, VeltraneSettingsAutomaticTopExamKey);
        center.post(AutoTopResentExamSettingValueDidChangedNotification);
    } else if (&sender == m_switches[ClassSwitch].get()) {
        defaults.setBool(on, VeltraneSettingsNotificationClassKey);
    } else if (&sender == m_switches[TopExamSwitch].get()) {
        defaults.setBool(on, VeltraneSettingsTabBadgeTopExamKey);
        center.post(TopExamTabBadgeSwitchDidToggleNotification);
    } else if (&sender == m_switches[WeiboSwitch].get()) {
        if (on) {
            std::weak_ptr<SettingsViewController> weak
                = std::static_pointer_cast<SettingsViewController>(shared_from_this());
            // The switch already shows on, although signing in may still fail or be cancelled.
            // Running this afterwards sets it to the real state. Without a sign-in service it runs
            // right away, so the switch does not claim an account that is not there.
            auto showState = [weak] {
                if (auto strong = weak.lock())
                    strong->m_switches[WeiboSwitch]->setOn(answer(s_services.weiboSignedIn));
            };
            if (s_services.signInWeibo)
                s_services.signInWeibo(*this, showState);
            else
                showState();
        } else {
            call(s_services.signOutWeibo);
        }
    } else if (&sender == m_switches[HonorAllAppsSwitch].get()) {
        // Stored first, so that whatever m_reloadMore refreshes can already read the new choice.
        // An unset callback is skipped.
        defaults.setBool(on, QVUserDefaultsHonorAllApps);
        call(m_reloadMore);
    }
}

// Brings the iCloud row in line with the service. The enabled state is set here because cellForRow
// sets just on or off. The reload then swaps spinner and switch as needed and works out the rows
// again, since availability may have changed too.
void SettingsViewController::iCloudStatusChanged()
{
    if (!isViewLoaded())
        return;
    m_switches[ICloudSwitch]->setOn(answer(s_services.iCloudEnabled));
    m_switches[ICloudSwitch]->setEnabled(!answer(s_services.syncing));
    m_tableView->reloadData();
}

// Tries the ways of leaving in order: pop if another screen lies beneath, then clear the split
// view's detail pane if a callback was set, and otherwise dismiss as a presented screen. The early
// returns ensure that one of them runs, not several.
void SettingsViewController::dismiss()
{
    auto navigation = navigationController();
    if (navigation && navigation->viewControllers().size() > 1) {
        navigation->popViewController(true);
        return;
    }
    if (m_clearSplitDetail) {
        m_clearSplitDetail();
        return;
    }
    dismissViewController(true);
}

// Fades the notification guide in over the whole key window, above any navigation bar. Without a
// window, without a factory, or if the factory returns null, nothing is shown. The guide is kept
// in m_guide while it is open, so a second call reuses it instead of stacking another.
void SettingsViewController::shownotificationGuideView()
{
    auto window = ui::Window::keyWindow();
    if (!window)
        return;
    if (!m_guide) {
        if (!s_services.makeNotificationGuide)
            return;
        // The screen owns the guide, so the guide's close callback must not own the screen in
        // return.
        std::weak_ptr<SettingsViewController> weak
            = std::static_pointer_cast<SettingsViewController>(shared_from_this());
        m_guide = s_services.makeNotificationGuide([weak] {
            if (auto strong = weak.lock())
                strong->notificationGuideViewControllerNeedClosed();
        });
        if (!m_guide)
            return;
        m_guide->view()->setFrame(window->bounds());
    }
    auto guideView = m_guide->view();
    // Made transparent before it joins the window; otherwise it would appear at full strength
    // before the fade starts.
    guideView->setAlpha(0);
    window->addSubview(guideView);
    ui::View::animate(0.25, [guideView] { guideView->setAlpha(1); });
}

// Fades the guide out and removes it when the animation ends; the next opening then makes a new
// one. m_guide stays set during the fade, because its controller still belongs to the visible
// view.
void SettingsViewController::notificationGuideViewControllerNeedClosed()
{
    if (!m_guide)
        return;
    auto guideView = m_guide->view();
    std::weak_ptr<SettingsViewController> weak = std::static_pointer_cast<SettingsViewController>(shared_from_this());
    // Both closures hold the view itself, so it can be taken off the window even if the screen has
    // gone in the meantime. m_guide is cleared just when it still owns that view. If closing is
    // requested twice, the second completion finds it empty and leaves it alone.
    ui::View::animate(
        0.25, [guideView] { guideView->setAlpha(0); },
        [weak, guideView](bool) {
            guideView->removeFromSuperview();
            auto strong = weak.lock();
            if (strong && strong->m_guide && strong->m_guide->view() == guideView)
                strong->m_guide.reset();
        });
}

// The phone stays in upright portrait; the pad turns freely.
bool SettingsViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
