// The application's start and life: what it reports about the device.
#include "AppTestSupport.h"

#include "Analytics/ALTracker.h"
#include "dev/Device.h"
#include "exchange/ExchangePayload.h"
#include "exchange/WCApiObject.h"
#include "kit/QVTracker.h"
#include "kitui/TipBoxView.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/TimetableModel.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ui/AlertView.h"
#include "ui/Application.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

TEST(Lifecycle, TheDeviceReportNamesTheServiceAndKindOfTheIdiom)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad);
        apptest::Device device;
        auto traits = dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone);
        traits.setValue("pushServerHost", ns::Value("127.0.0.1:8123"));
        dev::Device::setCurrentForTesting(traits);
        VLAppDelegate::registerConfig();
        auto parsed = test::python(R"(
import sys
from urllib.parse import urlsplit, parse_qs
url = urlsplit(sys.argv[1])
query = parse_qs(url.query, strict_parsing=True)
print(url.scheme, url.netloc, url.path, query["ver"], query["app_ver"])
)",
            { VLAppDelegate::deviceReportURL() });
        EXPECT_EQ(parsed,
            pad ? "http 127.0.0.1:8123 /app/ivelt_hd/device_token ['hd'] ['11']\n"
                : "http 127.0.0.1:8123 /app/ivelt/device_token ['iphone'] ['11']\n");
    }
}

TEST(Lifecycle, AMessageFromTheMessengerOffersItsFileOnly)
{
    apptest::Device device;
    auto plain = device.root / "exam.plist";
    test::python(
        test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), { "author", "exam", plain.string() });
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto cipher = test::run(
        { "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, test::readFile(plain));
    ASSERT_EQ(cipher.exitCode, 0) << cipher.err;

    auto request = [](std::optional<ns::Data> file) {
        auto object = std::make_shared<WCAppExtendObject>();
        object->fileData = std::move(file);
        auto message = WCMediaMessage::message();
        message->mediaObject = object;
        auto shown = std::make_shared<ShowMessageFromWCReq>();
        shown->message = message;
        return shown;
    };
    // Without a file, or a request of another kind: nothing is asked.
    device.delegate->onReq(request(std::nullopt));
    device.delegate->onReq(std::make_shared<BaseReq>());
    EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
    device.delegate->onReq(request(ns::Data(cipher.out.data(), cipher.out.size())));
    // Decoded off the main thread, then asked about.
    ASSERT_TRUE(device.environment.runUntil([] { return !ui::AlertView::visibleAlerts().empty(); }));
    auto alerts = ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.front()->title(), "Add the exam \"Final\"?");
    alerts.front()->press(1);
    // The item goes in on the data queue, which tells the main thread when it is done.
    ASSERT_TRUE(device.environment.runUntil([] { return !DataHandler::dataOperationQueue()->operationCount(); }));
    device.environment.runUntilIdle();
    EXPECT_EQ(device.sql("SELECT name, place FROM Exam"), "Final|Hall B\n");
}

TEST(Lifecycle, AnImportTheStoreRefusesIsReportedAsFailed)
{
    apptest::Device device;
    auto window = ui::Window::create();
    window->makeKeyAndVisible();
    auto plain = device.root / "exam.plist";
    test::python(
        test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), { "author", "exam", plain.string() });
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto cipher = test::run(
        { "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, test::readFile(plain));
    device.delegate->askToInsertObjectWithData(ns::Data(cipher.out.data(), cipher.out.size()));
    // Decoded off the main thread, then asked about.
    ASSERT_TRUE(device.environment.runUntil([] { return !ui::AlertView::visibleAlerts().empty(); }));
    ASSERT_EQ(ui::AlertView::visibleAlerts().size(), 1u);
    // Another program takes the exams' table away before the user answers.
    device.sql("DROP TABLE Exam");
    ui::AlertView::visibleAlerts().front()->press(1);
    // The item goes in on the data queue, which tells the main thread when it is done.
    ASSERT_TRUE(device.environment.runUntil([] { return !DataHandler::dataOperationQueue()->operationCount(); }));
    device.environment.runUntilIdle();
    auto& tip = *TipBoxView::sharedTipBox();
    ASSERT_TRUE(tip.label());
    EXPECT_EQ(tip.label()->text(), "Could not add");
    EXPECT_FALSE(device.delegate->managedObjectContext()->hasChanges());
}

TEST(Lifecycle, ACourseReceivedWithTheDefaultTimetableOnShowJoinsItsCourses)
{
    enum class Route { File, Messenger };
    for (auto route : { Route::File, Route::Messenger }) {
        SCOPED_TRACE(route == Route::File ? "file" : "messenger");
        apptest::Device device;
        // Another timetable exists, but the default one is on show.
        DataHandler::addVeltraneWithName("Autumn");
        DataHandler::setCurrentTable(nullptr);
        auto plain = device.root / "course.plist";
        test::python(
            test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), { "author", "course", plain.string() });
        auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
        auto cipher = test::run(
            { "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, test::readFile(plain));
        ASSERT_EQ(cipher.exitCode, 0) << cipher.err;
        if (route == Route::File) {
            auto file = device.root / "Algebra.ivlbak";
            test::writeFile(file, cipher.out);
            device.delegate->handleOpenURL("file://" + file.string());
        } else {
            auto object = std::make_shared<WCAppExtendObject>();
            object->fileData = ns::Data(cipher.out.data(), cipher.out.size());
            auto message = WCMediaMessage::message();
            message->mediaObject = object;
            auto shown = std::make_shared<ShowMessageFromWCReq>();
            shown->message = message;
            device.delegate->onReq(shown);
        }
        ASSERT_TRUE(device.environment.runUntil([] { return !ui::AlertView::visibleAlerts().empty(); }));
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        alerts.front()->press(1);
        // The course goes in off the main thread.
        ASSERT_TRUE(device.environment.runUntil([&] { return device.sql("SELECT count(*) FROM Course") == "1\n"; }));
        EXPECT_EQ(device.sql("SELECT name, veltrane IS NULL FROM Course; SELECT tableName FROM Veltrane;"),
            "Algebra|1\nAutumn\n");
        EXPECT_FALSE(DataHandler::currentTable());
    }
}

TEST(Lifecycle, TheTopExamIsSettledBeforeTheLaunchOperationsReportTheDevice)
{
    apptest::Device device;
    auto traits = dev::Device::defaults(dev::UserInterfaceIdiom::Phone);
    // A report address of this device alone, so the tracker's address tells whose report it is.
    traits.setValue("pushServerHost", ns::Value("127.0.0.1:9/" + device.root.path().filename().string()));
    dev::Device::setCurrentForTesting(traits);
    auto exam = std::dynamic_pointer_cast<Exam>(TimetableModel::model()->entity("Exam")->instantiate());
    exam->setName("Final");
    exam->setDate(ns::Date(apptest::kWednesdayMorning + 5 * 86400));
    exam->setTopMost(true);
    DataHandler::insertExam(exam);

    std::vector<std::optional<std::string>> reportAtBadge;
    auto token = ns::NotificationCenter::defaultCenter().addObserver("updateTabBadge", {}, nullptr,
        [&](const ns::Notification&) { reportAtBadge.push_back(QVTracker::sharedTracker().statsURL()); });
    device.delegate->loadMainInterface();
    device.delegate->didFinishLaunchingWithOptions({});
    token.remove();
    ASSERT_EQ(reportAtBadge.size(), 1u);
    EXPECT_NE(reportAtBadge.front(), VLAppDelegate::deviceReportURL());
    EXPECT_EQ(QVTracker::sharedTracker().statsURL(), VLAppDelegate::deviceReportURL());
}

TEST(Lifecycle, TheRemindersAreBuiltInsideABackgroundTaskThatEnds)
{
    struct Case {
        const char* name;
        // What ends the task: the work's own end, the system's allowance, or becoming active.
        enum { WorkDone, TimeUp, Active } end;
    };
    for (auto c : { Case { "when the work is done", Case::WorkDone }, Case { "when the time is up", Case::TimeUp },
             Case { "when the application is active again", Case::Active } }) {
        SCOPED_TRACE(c.name);
        apptest::Device device;
        auto before = ui::Application::backgroundTaskCount();
        device.delegate->applicationDidEnterBackground();
        // The usage tracker closes its store inside a task of its own, ended once its queue has
        // closed it; what is counted below is the reminders' task.
        ALTracker::sharedTracker().waitForStoreForTesting();
        // The reminders were handed over while the task was open.
        EXPECT_TRUE(device.delegate->hasOpenBackgroundTask());
        EXPECT_EQ(ui::Application::backgroundTaskCount(), before + 1);
        switch (c.end) {
        case Case::WorkDone:
            device.environment.runUntilIdle();
            break;
        case Case::TimeUp:
            ui::Application::expireBackgroundTasks();
            device.environment.runUntilIdle();
            break;
        case Case::Active:
            device.delegate->applicationDidBecomeActive();
            break;
        }
        EXPECT_FALSE(device.delegate->hasOpenBackgroundTask());
        EXPECT_EQ(ui::Application::backgroundTaskCount(), before);
        // Ending twice (the queued close after an expiry, becoming active after either) is harmless.
        device.delegate->applicationDidBecomeActive();
        device.environment.runUntilIdle();
        EXPECT_EQ(ui::Application::backgroundTaskCount(), before);
    }
}
