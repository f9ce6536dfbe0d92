// The settings and reminder-time screens on their own: rows per device, what each control writes
// and announces, and the interval texts.
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"
#include "screens/settings/NotificationSettingsViewController.h"
#include "screens/settings/SettingsViewController.h"
#include "screens/widgets/NavigationChrome.h"
#include "screens/widgets/PMSwitch.h"
#include "support/RegionGuard.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/Label.h"
#include "ui/SimpleControls.h"
#include "ui/TableViewCell.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

// Sets up one device and a settings screen on it. The device folder, device file and defaults come
// first and the controller last, so the screen is built on the requested idiom and container.
// Tests call rows() before flip(), so the cells have been asked for by the time a switch is used.
struct Screen {
    explicit Screen(dev::UserInterfaceIdiom idiom = dev::UserInterfaceIdiom::Phone, bool container = false)
    {
        ns::Sandbox::setDeviceRoot(root.path().string());
        // The container is looked up in the device's file on every question.
        test::writePlistWithPython(root / dev::Device::kFileName,
            std::string("{'idiom': '") + (idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone") + "'"
                + (container ? ", 'capabilities': ['" + std::string(dev::CapabilityUbiquityContainer)
                            + "'], 'ubiquityContainer': 'container', 'ubiquityIdentityToken': 'user-1'"
                             : std::string())
                + "}");
        // A constructor cannot use ASSERT, which returns from the function, so a failed load is
        // recorded with EXPECT and the check below keeps value() from being called on an error.
        auto device = dev::Device::load(root.path().string());
        EXPECT_FALSE(device.isError());
        if (!device.isError())
            dev::Device::setCurrentForTesting(std::move(device.value()));
        (void)ns::Bundle::mainBundle();
        auto& defaults = ns::UserDefaults::standardUserDefaults();
        // The four boolean settings start as true, so one flip of their switches must store false.
        // The two lead times are in seconds: 600 is ten minutes.
        defaults.registerDefaults({ { "com.quorvel.veltrane.settings.notification.class", true },
            { "com.quorvel.veltrane.settings.notification.exam", true }, { "com.quorvel.veltrane.settings.badge", 2 },
            { "com.quorvel.veltrane.settings.tabbadge.topexam", true },
            { "com.quorvel.veltrane.settings.automatic.topexam", true },
            { "com.quorvel.veltrane.settings.notification.exam.time", 600.0 },
            { "com.quorvel.veltrane.settings.notification.class.begin.time", 600.0 } });
        settings = ui::ViewController::create<SettingsViewController>();
        (void)settings->view();
    }
    // The title of every row, section by section.
    std::vector<std::vector<std::string>> rows()
    {
        // Cells are requested from the controller itself, so rows that would lie outside the
        // visible area are included. A section without rows still adds an empty list, which keeps
        // the section numbers in step with the table.
        std::vector<std::vector<std::string>> titles;
        auto& table = *settings->tableView();
        for (int section = 0; section < table.numberOfSections(); ++section) {
            titles.emplace_back();
            for (int row = 0; row < table.numberOfRows(section); ++row)
                titles.back().push_back(settings->cellForRow(table, { section, row })->textLabel()->text());
        }
        return titles;
    }
    // Changes the switch and then sends the value-changed event by hand, as a tap would. It does
    // not look at isEnabled(), so a test can also try a disabled switch.
    void flip(SettingsViewController::SwitchIndex index)
    {
        auto& item = *settings->switchAt(index);
        item.setOn(!item.isOn());
        item.sendActionsForControlEvents(ui::ControlEventValueChanged);
    }

    // Members are built in this order before the constructor body runs and destroyed in reverse:
    // the controller goes first, then the environment, and the folder last.
    test::TempDir root;
    ns::TestEnvironment environment { 794916000 };
    std::shared_ptr<SettingsViewController> settings;
};

using Rows = std::vector<std::vector<std::string>>;

} // namespace

// The container adds "Use iCloud" at the head of the first section. The pad lacks "Nearest exam on
// top" and "Top exam on Exams tab", so a pad without a container has an empty first section, which
// must still be there for the later sections to keep their numbers.
TEST(SettingsScreen, RowsFollowTheIdiomAndTheContainer)
{
    struct Case {
        dev::UserInterfaceIdiom idiom;
        bool container;
        Rows rows;
    };
    // These two sections are the same in all four cases, so they are written once.
    const std::vector<std::string> sharing { "Sina Weibo", "Show all our apps" };
    const std::vector<std::string> times { "Reminder times", "Reminders do not arrive?" };
    const Case cases[] = {
        { dev::UserInterfaceIdiom::Phone, false,
            { { "Nearest exam on top" }, { "Class reminders", "Exam reminders", "Icon badge", "Top exam on Exams tab" },
                times, sharing, { "Version" } } },
        { dev::UserInterfaceIdiom::Phone, true,
            { { "Use iCloud", "Nearest exam on top" },
                { "Class reminders", "Exam reminders", "Icon badge", "Top exam on Exams tab" }, times, sharing,
                { "Version" } } },
        { dev::UserInterfaceIdiom::Pad, false,
            { {}, { "Class reminders", "Exam reminders", "Icon badge" }, times, sharing, { "Version" } } },
        { dev::UserInterfaceIdiom::Pad, true,
            { { "Use iCloud" }, { "Class reminders", "Exam reminders", "Icon badge" }, times, sharing,
                { "Version" } } },
    };
    for (auto& expected : cases) {
        SCOPED_TRACE(testing::Message() << "pad " << (expected.idiom == dev::UserInterfaceIdiom::Pad) << " container "
                                        << expected.container);
        // A new screen for each case, because the idiom and the container are fixed when it is
        // constructed.
        Screen screen(expected.idiom, expected.container);
        EXPECT_EQ(screen.rows(), expected.rows);
    }
}

TEST(SettingsScreen, SwitchesWriteTheirSettingsAndTwoAnnounceIt)
{
    Screen screen;
    std::vector<std::string> posted;
    // Declared after posted, so the observer handles are destroyed before the list their callbacks
    // write to.
    std::vector<ns::NotificationObserver> observers;
    for (auto* name :
        { AutoTopResentExamSettingValueDidChangedNotification, TopExamTabBadgeSwitchDidToggleNotification })
        observers.push_back(ns::NotificationCenter::defaultCenter().addObserver(
            name, {}, nullptr, [&posted, name](const ns::Notification&) { posted.push_back(name); }));
    (void)screen.rows();
    using S = SettingsViewController;
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    // One flip of a switch: the key it writes, the value stored afterwards, and the notifications
    // it posts, in order.
    struct Step {
        S::SwitchIndex index;
        const char* key;
        bool after;
        std::vector<std::string> announced;
    };
    // The first four settings are registered as true and so end up false. The last one is not
    // registered by Screen and goes from off to on. The iCloud and Weibo switches are left out
    // because they work through services, which the next two tests replace.
    const Step steps[] = {
        { S::ClassSwitch, "com.quorvel.veltrane.settings.notification.class", false, {} },
        { S::ExamSwitch, "com.quorvel.veltrane.settings.notification.exam", false, {} },
        { S::TopExamSwitch, "com.quorvel.veltrane.settings.tabbadge.topexam", false,
            { TopExamTabBadgeSwitchDidToggleNotification } },
        { S::AutoTopExamSwitch, "com.quorvel.veltrane.settings.automatic.topexam", false,
            { AutoTopResentExamSettingValueDidChangedNotification } },
        { S::HonorAllAppsSwitch, QVUserDefaultsHonorAllApps, true, {} },
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.key);
        // Emptied before each flip, so a notification from one step cannot count for the next.
        posted.clear();
        screen.flip(step.index);
        EXPECT_EQ(defaults.boolForKey(step.key), step.after);
        // For a switch with an empty list this also checks that neither observed notification is
        // posted.
        EXPECT_EQ(posted, step.announced);
    }
}

// The services are replaced by functions that record their calls and read two local flags. They
// hold references to this test's variables, so they must be taken out again before the test
// returns.
TEST(SettingsScreen, TheICloudSwitchGoesThroughTheStoreManager)
{
    std::vector<std::string> calls;
    bool syncing = false;
    bool enabled = false;
    SettingsServices services;
    services.iCloudEnabled = [&] { return enabled; };
    services.syncing = [&] { return syncing; };
    services.startUsingICloudStore = [&] { calls.push_back("start"); };
    services.migrateICloudStore = [&] { calls.push_back("migrate"); };
    services.useLocalStore = [&] { calls.push_back("local"); };
    // Installed before the screen is built, so the controller finds these services from its first
    // question on.
    SettingsViewController::setServices(services);
    Screen screen(dev::UserInterfaceIdiom::Phone, true);
    EXPECT_EQ(screen.rows()[0][0], "Use iCloud");
    screen.flip(SettingsViewController::ICloudSwitch);
    screen.flip(SettingsViewController::ICloudSwitch);
    // enabled is false, so the first flip turns the switch on and the second turns it off. The
    // list covers both, so it checks the order of the calls as well as which ones were made.
    EXPECT_EQ(calls, (std::vector<std::string> { "start", "migrate", "local" }));

    // While the store switches, the row shows it and its switch takes nothing.
    syncing = true;
    // Changing the flag tells the screen nothing; the notification is what makes it ask the
    // services again.
    ns::NotificationCenter::defaultCenter().post("UbiquityStoreManageriCloudStatusDidChangeNotification");
    EXPECT_EQ(screen.rows()[0][0], "Connecting to iCloud...");
    EXPECT_FALSE(screen.settings->switchAt(SettingsViewController::ICloudSwitch)->isEnabled());
    calls.clear();
    // flip() sends the event even though the switch is disabled, so the empty list shows that no
    // service is called while the store is switching.
    screen.flip(SettingsViewController::ICloudSwitch);
    EXPECT_TRUE(calls.empty());
    syncing = false;
    // Both flags change before the notification, so the screen must take the end of the switching
    // and the new on state from one update.
    enabled = true;
    ns::NotificationCenter::defaultCenter().post("UbiquityStoreManageriCloudStatusDidChangeNotification");
    EXPECT_EQ(screen.rows()[0][0], "Use iCloud");
    EXPECT_TRUE(screen.settings->switchAt(SettingsViewController::ICloudSwitch)->isEnabled());
    EXPECT_TRUE(screen.settings->switchAt(SettingsViewController::ICloudSwitch)->isOn());
    // Empty services replace the ones that refer to locals of this test, and later tests start
    // without them.
    SettingsViewController::setServices({});
}

// A cancelled sign-in is one that calls done() while weiboSignedIn still answers false. The switch
// must go back to off by itself, and the sign-in must be asked for just once.
TEST(SettingsScreen, ACancelledWeiboSignInLeavesTheSwitchOff)
{
    int signIns = 0;
    SettingsServices services;
    services.weiboSignedIn = [] { return false; };
    services.signInWeibo = [&](ui::ViewController&, std::function<void()> done) {
        ++signIns;
        // Called at once, before signInWeibo returns, so the controller must cope with the answer
        // arriving inside its own call.
        done();
    };
    SettingsViewController::setServices(services);
    Screen screen;
    (void)screen.rows();
    screen.flip(SettingsViewController::WeiboSwitch);
    EXPECT_EQ(signIns, 1);
    EXPECT_FALSE(screen.settings->switchAt(SettingsViewController::WeiboSwitch)->isOn());
    SettingsViewController::setServices({});
}

TEST(NotificationSettingsScreen, IntervalTextsFollowTheStringTable)
{
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    // Covers each shape of text: 0 and 59 have no whole minute and read as on time, 600 and 900
    // have minutes alone, 3600 an hour alone, and 5400 is one hour and (5400 - 3600) / 60 = 30
    // minutes.
    std::string seconds = "0 59 600 900 3600 5400";
    // The texts built from the same string table by Python: whole hours, then whole minutes.
    auto expected = test::python(R"PY(
import re, sys
table = dict(re.findall(r'^"(.*?)" = "(.*?)";$', open(sys.argv[1], encoding="utf-8").read(), re.M))
def fill(fmt, *args):
    for arg in args:
        fmt = re.sub(r"%(d|@)", lambda m: str(arg), fmt, count=1)
    return fmt
for t in map(int, sys.argv[2].split()):
    h = t // 3600
    m = (t - h * 3600) // 60
    hour = fill(table["NotificationAlertHour"], h) if h > 0 else ""
    minute = fill(table["NotificationAlertMinute"], m) if m > 0 else ""
    # The hour part's own trailing space only separates it from a minute part.
    hour = hour if minute else hour.rstrip()
    print(table["NotificationAlertOnTime"] if not hour and not minute else fill(table["NotificationAlertInAdvance"], hour, minute))
)PY",
        { (test::sourceDir() / "resources/Veltrane.app/en.lproj/Localizable.strings").string(), seconds });
    std::string actual;
    // Must list the same times in the same order as the string given to Python. The newline after
    // each text matches the one print adds there.
    for (double t : { 0.0, 59.0, 600.0, 900.0, 3600.0, 5400.0 })
        actual += NotificationSettingsViewController::intervalText(t) + "\n";
    EXPECT_EQ(actual, expected);
}

// The rows read as sentences in either language: words one space apart, nothing hanging at an end,
// whichever of the hour and minute parts a lead time has.
TEST(NotificationSettingsScreen, RowTextsKeepOneSpaceBetweenWords)
{
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    ns::TestEnvironment environment { 794916000 };
    // Declared outside the loop that changes the preferred languages, so it outlives every screen
    // made there.
    test::RegionGuard region;
    struct Case {
        const char* language;
        double seconds;
        const char* text;
    };
    // English covers an hour part alone, both parts and a minute part alone. The Chinese texts
    // have no spaces at all, so a space left over from joining the parts would show.
    const Case cases[] = {
        { "en", 3600, "1 h ahead" },
        { "en", 7200, "2 h ahead" },
        { "en", 5400, "1 h 30 min ahead" },
        { "en", 900, "15 min ahead" },
        { "zh-Hans", 3600, "提前1小时" },
        { "zh-Hans", 5400, "提前1小时30分钟" },
    };
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.seconds));
        ns::Bundle::setPreferredLanguages({ c.language });
        // Both lead times get the same value, so rows 1 and 2 must show the same text.
        defaults.setDouble(c.seconds, "com.quorvel.veltrane.settings.notification.exam.time");
        defaults.setDouble(c.seconds, "com.quorvel.veltrane.settings.notification.class.begin.time");
        // Created anew after the language and the defaults are set, so no text from the previous
        // case can remain.
        auto screen = ui::ViewController::create<NotificationSettingsViewController>();
        (void)screen->view();
        // Row 0 is left out: it is the row that brings up the date picker and has no lead time to
        // show.
        for (int row : { 1, 2 }) {
            std::string shown = screen->cellForRow(*screen->tableView(), { 0, row })->detailTextLabel()->text();
            EXPECT_EQ(shown, c.text) << "row " << row;
        }
    }
}

// The two lead times start out different, so a wheel that wrote to the wrong row, or to both,
// would be caught by the checks on the other key.
TEST(NotificationSettingsScreen, AWheelChangesOnlyTheSelectedRowsAdvance)
{
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    ns::TestEnvironment environment { 794916000 };
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setDouble(5400, "com.quorvel.veltrane.settings.notification.exam.time");
    defaults.setDouble(600, "com.quorvel.veltrane.settings.notification.class.begin.time");
    auto screen = ui::ViewController::create<NotificationSettingsViewController>();
    (void)screen->view();
    auto& table = *screen->tableView();
    // A stored value the wheel does not offer still reads, but does not move the wheel.
    EXPECT_EQ(screen->cellForRow(table, { 0, 1 })->detailTextLabel()->text(), "1 h 30 min ahead");
    // Selecting the exam row brings up the wheel, and from here on the wheel's choices belong to
    // that row.
    table.tapRow({ 0, 1 });
    EXPECT_FALSE(screen->pickerView()->isHidden());
    EXPECT_TRUE(screen->datePicker()->isHidden());
    // The clock is moved on before the wheel is read, so work the tap has put off for a moment is
    // done.
    environment.advance(1);
    // 5400 is not among the wheel's choices, so the wheel stays at row 0 although the cell reads
    // "1 h 30 min ahead".
    EXPECT_EQ(screen->pickerView()->selectedRowInComponent(0), 0);
    // Calls the controller as the wheel would, with row 2 of component 0, which stands for 900
    // seconds.
    screen->didSelectRow(*screen->pickerView(), 2, 0);
    EXPECT_EQ(defaults.doubleForKey("com.quorvel.veltrane.settings.notification.exam.time"), 900);
    EXPECT_EQ(defaults.doubleForKey("com.quorvel.veltrane.settings.notification.class.begin.time"), 600);
    // The row must stay selected after its text changes, because the selection decides which
    // setting the next turn of the wheel writes.
    EXPECT_EQ(table.indexPathForSelectedRow(), (ui::IndexPath { 0, 1 }));
    table.tapRow({ 0, 2 });
    environment.advance(1);
    // The class row still holds 600, which the wheel offers at row 1, so this time it moves to the
    // stored value.
    EXPECT_EQ(screen->pickerView()->selectedRowInComponent(0), 1);
    // Row 4 stands for 3600 seconds. The exam setting must keep the 900 chosen before, since its
    // row is no longer the selected one.
    screen->didSelectRow(*screen->pickerView(), 4, 0);
    EXPECT_EQ(defaults.doubleForKey("com.quorvel.veltrane.settings.notification.exam.time"), 900);
    EXPECT_EQ(defaults.doubleForKey("com.quorvel.veltrane.settings.notification.class.begin.time"), 3600);
    // Row 0 takes a time of day, not a lead time, so the date picker replaces the wheel.
    table.tapRow({ 0, 0 });
    EXPECT_TRUE(screen->pickerView()->isHidden());
    EXPECT_FALSE(screen->datePicker()->isHidden());
}

// Pushed from the settings, the reminder-time screen's bar names that screen, in the user's
// language, whole and clear of the back button.
TEST(NotificationSettingsScreen, TheBarReadsTheScreensOwnTitle)
{
    // The geometry is checked in a real window with a navigation bar, once for each language,
    // since the width of the title depends on the language.
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    ns::TestEnvironment environment { 794916000 };
    test::RegionGuard region;
    struct Case {
        const char* language;
        const char* title;
    };
    for (auto [language, title] : { Case { "en", "Reminder times" }, Case { "zh-Hans", "提醒时间" } }) {
        SCOPED_TRACE(language);
        ns::Bundle::setPreferredLanguages({ language });
        auto settings = ui::ViewController::create<SettingsViewController>();
        // The second argument makes the bar, so the test measures the app's own bar class and not
        // the default one.
        auto navigation = ui::ViewController::create<ui::NavigationController>(
            settings, [] { return chrome::VLNavigationBar::create(); });
        auto window = ui::Window::create({ 0, 0, 320, 568 });
        ui::ViewController::setRootViewController(window, navigation);
        window->makeKeyAndVisible();
        // Pushed without animation. Moving the clock on and then forcing a layout settles the
        // frames before any of them is measured.
        navigation->pushViewController(ui::ViewController::create<NotificationSettingsViewController>(), false);
        environment.advance(1);
        window->layoutIfNeeded();

        auto& bar = *navigation->navigationBar();
        // The cast gives null when the title view is missing or is not a label, and the assertion
        // then stops the test before the label is used.
        auto label = std::dynamic_pointer_cast<ui::Label>(bar.topItem()->titleView());
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), title);
        // A null target converts to window coordinates. The title, the bar and the back button are
        // all converted this way, as their own bounds could not be compared with each other.
        cg::Rect shown = label->convertRect(label->bounds(), nullptr);
        cg::Rect barFrame = bar.convertRect(bar.bounds(), nullptr);
        // sizeThatFits gives the width the whole text needs when it has ample room. A narrower
        // label would cut the title short; the half point allows for rounding.
        EXPECT_GE(shown.width() + 0.5, label->sizeThatFits({ 1000, 44 }).width);
        EXPECT_TRUE(shown.minX() >= barFrame.minX() && shown.maxX() <= barFrame.maxX()
            && shown.minY() >= barFrame.minY() && shown.maxY() <= barFrame.maxY())
            << shown.x() << " " << shown.y() << " " << shown.width() << " x " << shown.height();
        auto back = bar.topItem()->leftBarButtonItem()->customView();
        ASSERT_TRUE(back);
        // The right edge of the back button may touch the left edge of the title but not pass it.
        EXPECT_LE(back->convertRect(back->bounds(), nullptr).maxX(), shown.minX());
        // Hidden before the next language makes its own key window, so two windows are not showing
        // at once.
        window->setHidden(true);
    }
}
