// Items received by mail and from the messenger: bounded whatever they carry, and stored off the
// main thread in one save. Every file another party puts in place (received files, pasteboard
// records, proxy scripts, URL-scheme registrations, other devices' change logs) is read within its
// bound, without blocking.
#include "AppTestSupport.h"

#include "app/HandOverWiring.h"
#include "app/VLAppDelegate.h"
#include "app/icloud/UbiquityStoreManager.h"
#include "cd/UbiquitousContent.h"
#include "dev/Device.h"
#include "dev/NetworkState.h"
#include "dev/PaymentQueue.h"
#include "dev/SystemProxy.h"
#include "exchange/AppCommunicate.h"
#include "exchange/AppCommunicateData.h"
#include "exchange/ExchangePayload.h"
#include "exchange/WCApi.h"
#include "exchange/WCApiObject.h"
#include "exchange/WCApiRegister.h"
#include "exchange/WeChatApiUtil.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVWeChatAPI.h"
#include "http/HTRequest.h"
#include "kitui/TipBoxView.h"
#include "model/DataHandler.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "net/ProxyConfiguration.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/URL.h"
#include "ns/UserDefaults.h"
#include "screens/more/PurchaseManager.h"
#include "support/ReadsOfFile.h"
#include "support/StrictMainThread.h"
#include "support/TestSupport.h"
#include "ui/AlertView.h"
#include "ui/Label.h"
#include "ui/Pasteboard.h"
#include "ui/URLRouter.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

enum class Route { File, Messenger };

// The encrypted payload of a kind authored in Python, as another installation sends it.
std::string authoredPayload(apptest::Device& device, const std::string& kind, const std::string& variant = {})
{
    auto plain = device.root / (kind + variant + ".plist");
    std::vector<std::string> args { "author", kind, plain.string() };
    if (!variant.empty())
        args.push_back(variant);
    test::python(test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), args);
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto cipher = test::run(
        { "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, test::readFile(plain));
    EXPECT_EQ(cipher.exitCode, 0) << cipher.err;
    return cipher.out;
}

// Hands the payload over as the route does: a file opened from mail, or a message from the messenger.
void handOver(apptest::Device& device, Route route, const std::string& payload)
{
    if (route == Route::File) {
        auto file = device.root / "Received.ivlbak";
        test::writeFile(file, payload);
        device.delegate->handleOpenURL("file://" + file.string());
        return;
    }
    auto object = std::make_shared<WCAppExtendObject>();
    object->fileData = ns::Data(payload.data(), payload.size());
    auto message = WCMediaMessage::message();
    message->mediaObject = object;
    auto shown = std::make_shared<ShowMessageFromWCReq>();
    shown->message = message;
    device.delegate->onReq(shown);
}

// The bytes are read and decoded on the data queue; whatever the application asks comes after, on
// the main thread.
void decoded(apptest::Device& device)
{
    EXPECT_TRUE(device.environment.runUntil(
        [] {
            return !DataHandler::dataOperationQueue()->operationCount()
                && !ns::OperationQueue::main()->operationCount();
        },
        120));
}

void deliver(apptest::Device& device, Route route, const std::string& payload)
{
    handOver(device, route, payload);
    decoded(device);
}

std::string tipText()
{
    auto box = TipBoxView::sharedTipBox();
    bool shown = box->label() && box->square() && box->square()->superview();
    return shown ? box->label()->text() : std::string();
}

std::string counts(apptest::Device& device)
{
    return device.sql("SELECT (SELECT count(*) FROM Veltrane), (SELECT count(*) FROM Course), (SELECT count(*) FROM "
                      "CourseClass), (SELECT count(*) FROM ClassTime), (SELECT count(*) FROM Exam)");
}

} // namespace

// A name of a million characters (in a file well inside the size a payload may have) is cut to
// the bound of names when it is read: the question asks about the cut name at once, and the store
// keeps it cut, as it keeps the notes and places cut to theirs.
TEST(ReceivedItems, ANameOfAMillionCharactersIsCutToTheBoundOfNames)
{
    ns::Bundle::setPreferredLanguages({ "en" });
    struct Case {
        Route route;
        const char* kind;
        const char* query; // the lengths of what was stored, in characters
        bool asksByName; // whether the question names the item (an array of courses is asked by a default name)
    };
    const std::string names = std::to_string(kMaxArchivedNameLength);
    const std::string notes = std::to_string(kMaxArchivedNoteLength);
    const Case cases[] = {
        { Route::File, "course",
            "SELECT DISTINCT length(name), length(note) FROM Course; SELECT DISTINCT length(note) FROM CourseClass;",
            true },
        { Route::Messenger, "courses",
            "SELECT DISTINCT length(name), length(note) FROM Course; SELECT DISTINCT length(note) FROM CourseClass;",
            false },
        { Route::File, "exam", "SELECT length(name), length(place) FROM Exam;", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.route == Route::File ? " by file" : " by message"));
        apptest::Device device;
        auto window = ui::Window::create();
        window->makeKeyAndVisible();
        auto payload = authoredPayload(device, c.kind, "long-texts");
        ASSERT_LT(payload.size(), ExchangePayload::kMaxSize);
        deliver(device, c.route, payload);
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        // The question holds the cut name, not the million characters.
        EXPECT_LT(ns::utf16Length(alerts.front()->title()), kMaxArchivedNameLength + 100);
        if (c.asksByName) {
            EXPECT_NE(alerts.front()->title().find("\u2026"), std::string::npos)
                << alerts.front()->title().substr(0, 80);
        }
        alerts.front()->press(1);
        ASSERT_TRUE(device.environment.runUntil([&] { return !tipText().empty(); }));
        EXPECT_EQ(tipText(), "Added");
        std::string expected
            = std::string(c.kind) == "exam" ? names + "|" + names + "\n" : names + "|" + notes + "\n" + notes + "\n";
        EXPECT_EQ(device.sql(c.query), expected);
        // Cut between characters: what is kept reads back as the start of the name.
        auto start = device.sql(std::string("SELECT substr(name, 1, 12) FROM ")
            + (std::string(c.kind) == "exam" ? "Exam" : "Course") + " LIMIT 1");
        EXPECT_EQ(start, "Algebra \u00e9 Al\n");
        // The tip goes away before the next case.
        device.environment.advance(5);
    }
}

// A timetable of ten thousand classes, received by file or by message, is read and decoded away from
// the main thread: the strict main thread hears of nothing until the question is asked, and Add
// keeps every class.
TEST(ReceivedItems, TenThousandClassesAreDecodedOffTheMainThread)
{
    ns::Bundle::setPreferredLanguages({ "en" });
    for (auto route : { Route::File, Route::Messenger }) {
        SCOPED_TRACE(route == Route::File ? "by file" : "by message");
        apptest::Device device;
        auto window = ui::Window::create();
        window->makeKeyAndVisible();
        auto payload = authoredPayload(device, "timetable", "many-classes");
        ASSERT_LT(payload.size(), ExchangePayload::kMaxSize);
        {
            test::StrictMainThread strict;
            handOver(device, route, payload);
            ASSERT_TRUE(device.environment.runUntil([] { return !ui::AlertView::visibleAlerts().empty(); }, 120));
            EXPECT_TRUE(test::noMainThreadReports());
        }
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_NE(alerts.front()->title().find("Spring term"), std::string::npos) << alerts.front()->title();
        alerts.front()->press(1);
        ASSERT_TRUE(device.environment.runUntil([&] { return !tipText().empty(); }, 120));
        EXPECT_EQ(tipText(), "Added");
        EXPECT_EQ(counts(device), "1|50|10000|10000|0\n");
        device.environment.advance(5);
    }
}

// What the messenger leaves on the general pasteboard, as its application writes it: the record of
// a shown message whose file is `fileData`.
std::string leaveMessengerRecord(apptest::Device& device, const std::string& fileData)
{
    auto folder = ui::Pasteboard::pasteboardsDirectory() + "/general";
    std::filesystem::create_directories(folder);
    auto file = device.root / "message-file";
    test::writeFile(file, fileData);
    test::python("import plistlib, sys\n"
                 "folder, path, app = sys.argv[1:4]\n"
                 "record = {'command': '1010', 'returnFromApp': '0', 'result': '1', 'sdkver': '1.4.2.1',\n"
                 "          'objectType': '7', 'title': 'Shared', 'fileData': open(path, 'rb').read(),\n"
                 "          'account': 'sender-account'}\n"
                 "open(folder + '/content', 'wb').write(plistlib.dumps({app: record}, fmt=plistlib.FMT_BINARY))\n",
        { folder, file.string(), "wx3c7e19a05bd284f6" });
    return folder + "/content";
}

// A messenger record up to the hand-over's bound, opened through the application's URL, is read
// from the pasteboard and decoded on the data queue, as a received file is: the strict main thread
// hears of none of it, and only the question (for content that decodes) comes to the main thread.
TEST(ReceivedItems, AMessengerRecordAtItsBoundIsReadAndDecodedOffTheMainThread)
{
    ns::Bundle::setPreferredLanguages({ "en" });
    struct Case {
        const char* name;
        std::function<std::string(apptest::Device&)> fileData;
        const char* question; // none for content that does not decode
    };
    const Case cases[] = {
        { "10 MB that hold no timetable", [](apptest::Device&) { return std::string(10'000'000, 'x'); }, nullptr },
        { "a course of 19 000 classes",
            [](apptest::Device& device) { return authoredPayload(device, "course", "most-classes"); },
            "Add the course \"Algebra\"?" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::Device device;
        auto window = ui::Window::create();
        window->makeKeyAndVisible();
        auto fileData = c.fileData(device);
        ASSERT_LE(fileData.size(), WCLimits::kFileData);
        auto record = leaveMessengerRecord(device, fileData);
        ASSERT_GT(std::filesystem::file_size(record), 9'000'000u) << "near the hand-over's bound";
        test::ReadsOfFile reads(record);
        {
            test::StrictMainThread strict;
            device.delegate->handleOpenURL("wx3c7e19a05bd284f6://");
            decoded(device);
            EXPECT_TRUE(test::noMainThreadReports());
        }
        EXPECT_EQ(reads.reads(), 1);
        EXPECT_EQ(reads.mainThreadReads(), 0);
        EXPECT_EQ(std::filesystem::file_size(record), 0u) << "the record was taken";
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), c.question ? 1u : 0u);
        if (c.question) {
            EXPECT_EQ(alerts.front()->title(), c.question);
            alerts.front()->press(0);
        }
        device.environment.advance(5);
    }
}

// Another program holds the timetable store (a write transaction of its own) when the user adds a
// received item: the main thread goes on at once, and the item goes in with one save once the
// store is free; held past the store's wait, nothing of it is kept (no empty new timetable) and the
// user hears that it could not be added.
TEST(ReceivedItems, AddingWhileAnotherProgramHoldsTheStoreKeepsTheMainThreadFree)
{
    ns::Bundle::setPreferredLanguages({ "en" });
    struct Case {
        Route route;
        bool freedWhileWaiting;
        const char* tip;
        const char* counts;
    };
    const Case cases[] = {
        { Route::File, true, "Added", "1|3|6|6|0\n" },
        { Route::Messenger, true, "Added", "1|3|6|6|0\n" },
        { Route::File, false, "Could not add", "0|0|0|0|0\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.route == Route::File ? "by file" : "by message")
            + (c.freedWhileWaiting ? ", freed" : ", held"));
        apptest::Device device;
        auto window = ui::Window::create();
        window->makeKeyAndVisible();
        deliver(device, c.route, authoredPayload(device, "courses"));
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        ASSERT_EQ(counts(device), "0|0|0|0|0\n");

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(device.storePath().c_str(), &other), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(other, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        alerts.front()->press(1);
        // The press came back while the store is still held: nothing was decided on the main thread.
        EXPECT_EQ(tipText(), "") << "the main thread waited for the store";
        if (c.freedWhileWaiting) {
            ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        ASSERT_TRUE(device.environment.runUntil([&] { return !tipText().empty(); }, 60));
        EXPECT_EQ(tipText(), c.tip);
        if (!c.freedWhileWaiting) {
            ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        EXPECT_EQ(counts(device), c.counts);
        if (c.freedWhileWaiting) {
            auto current = DataHandler::currentTable();
            ASSERT_TRUE(current);
            EXPECT_EQ(current->tableName(), "My Timetable");
        }
        EXPECT_FALSE(device.delegate->managedObjectContext()->hasChanges());
        device.environment.advance(5);
    }
}

namespace filereads {

// Every file the application reads that something else put in place, against what another party
// can put there instead: a device that never ends, a FIFO nobody writes to, a folder, and a file past
// the reader's bound. The reader refuses each at once (nothing holds its thread, nothing is read whole),
// and the application goes on as if the file were absent.
// Some readers share a row's read: the URLs other applications leave in the application's URL inbox
// are read as the router reads a scheme's registration, and the messenger's information on the
// pasteboard as the registration record (the pasteboard's read of a type, within the same bound).
enum class Kind { DevZero, FIFO, Folder, PastItsBound };

struct FileReader {
    const char* name;
    uint64_t bound;
    // Where the reader looks (made for the case; its folder exists).
    std::function<std::string()> path;
    // Reads as the application does; true when it took something from the file.
    std::function<bool(const std::string& path)> read;
    // The reader runs on the main thread (else on a thread of its own, waited for with a bound).
    bool onMainThread;
};

// The device and application of the case, for the readers that are its own methods.
apptest::Device* s_device = nullptr;
VLAppDelegate* s_delegate = nullptr;

std::string scriptPath() { return ns::homeDirectory() + "/tmp/proxy.pac"; }

void useScript(const std::string& path)
{
    ns::Dictionary settings;
    settings.set(net::kProxiesProxyAutoConfigEnable, ns::Value(1));
    settings.set(net::kProxiesProxyAutoConfigURLString, ns::Value(ns::URL::fileURLWithPath(path).absoluteString()));
    dev::NetworkState::shared().setProxySettings(std::move(settings));
}

std::string pasteboardItemPath(const std::shared_ptr<ui::Pasteboard>& pasteboard)
{
    // The item's file, as the pasteboard lays it out; its name is the pasteboard's business.
    EXPECT_TRUE(pasteboard->setData(ns::Data::fromString("placeholder"), "content").hasValue());
    auto folder = ui::Pasteboard::pasteboardsDirectory();
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && test::readFile(entry.path()) == "placeholder")
            return entry.path().string();
    }
    ADD_FAILURE() << "no item file under " << folder;
    return {};
}

// Where another application of the device registers `scheme`.
std::string registrationPath(const std::string& scheme)
{
    return ui::URLRouter::schemesDirectory() + "/" + scheme + ".plist";
}

// The first URL scheme the application declares: the launch registers it for the application.
std::string ownScheme()
{
    auto& types = ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleURLTypes");
    for (size_t i = 0; types.isArray() && i < types.array().size(); ++i) {
        auto& schemes = types.array()[i]["CFBundleURLSchemes"];
        if (schemes.isArray() && !schemes.array().empty() && schemes.array().front().isString())
            return schemes.array().front().string();
    }
    ADD_FAILURE() << "the application declares no URL scheme";
    return {};
}

// Whether what lies at `path` is the application's own registration, read without the bounded read
// (which the case watches for the application's reads).
bool registeredToThisApplication(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::regular)
        return false;
    return test::readFile(path).find("<string>" + ns::Sandbox::applicationIdentifier() + "</string>")
        != std::string::npos;
}

// The next change log of another device of the user, in the ubiquitous store's shared folder. The
// device is signed in to iCloud with iCloud on, and the application has switched to the ubiquitous
// store, as it does at launch.
std::string peerLogPath()
{
    auto root = s_device->root.path().string();
    ns::Dictionary plist;
    plist.set("capabilities", ns::Value::array({ dev::CapabilityUbiquityContainer }));
    plist.set("ubiquityContainer", root + "/container");
    plist.set("ubiquityIdentityToken", "user-1");
    EXPECT_FALSE(ns::writePropertyListFile(root + "/" + dev::Device::kFileName, ns::Value(plist)).isError());
    auto device = dev::Device::load(root);
    EXPECT_FALSE(device.isError());
    if (device.isError())
        return {};
    dev::Device::setCurrentForTesting(std::move(device.value()));
    ns::UserDefaults::standardUserDefaults().setBool(true, UbiquityStoreManageriCloudEnabledKey);
    // The application launched on this device.
    s_device->delegate = VLAppDelegate::create();
    s_delegate = s_device->delegate.get();
    VLAppDelegate::registerConfig();
    s_delegate->setUpTimetableStore();
    auto manager = std::dynamic_pointer_cast<UbiquityStoreManager>(s_delegate->ubiquityStoreManager());
    EXPECT_TRUE(manager);
    if (!manager)
        return {};
    EXPECT_TRUE(
        s_device->environment.runUntil([&] { return manager->state() == UbiquityStoreManager::State::ICloud; }, 60));
    auto logs = manager->transactionLogsURLForUUID(UbiquityStoreManagerContentName);
    EXPECT_TRUE(logs);
    if (!logs)
        return {};
    return *logs + "/other-device~other-store/0000000000000001.plist";
}

const FileReader kFileReaders[] = {
    { "proxy script of the platform resolver", net::PACLimits {}.scriptBytes, [] { return scriptPath(); },
        [](const std::string& path) {
            useScript(path);
            return dev::systemProxyForURL("http://example.invalid/").has_value();
        },
        false },
    { "proxy script of the HTTP client", net::PACLimits {}.scriptBytes, [] { return scriptPath(); },
        [](const std::string& path) {
            useScript(path);
            auto request = HTRequest::requestWithURL(ns::URL::URLWithString("http://127.0.0.1:1/"));
            request->setTimeOutSeconds(5);
            request->startSynchronous();
            return request->proxyHost().has_value();
        },
        false },
    { "hand-over record on the pasteboard", WCLimits::kRecord,
        [] { return pasteboardItemPath(AppCommunicate::getDataPasteboard()); },
        [](const std::string&) { return AppCommunicate::propertyListForAllApp().has_value(); }, false },
    // Every application that works with the messenger keeps its entry in one registration record;
    // the application adds its own to what the others left when it first shares.
    { "registration record on the pasteboard", WCLimits::kRecord,
        [] {
            return pasteboardItemPath(
                ui::Pasteboard::pasteboardWithName(WCApiRegister::getRegisterPasteboardName(), true));
        },
        [](const std::string& path) {
            (void)QVWeChatAPI::isAvailable();
            // What the record holds now, read here as it lies (the case watches the application's reads).
            std::error_code ec;
            if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::regular)
                return false;
            auto bytes = test::readFile(path);
            auto record = WeChatApiUtil::propertyListFromData(ns::Data(bytes.data(), bytes.size()));
            // An entry besides the application's own came from the file.
            return record && record->isDictionary() && record->dictionary().size() > 1;
        },
        true },
    { "received file in the Inbox", VLAppDelegate::kMaxImportFileSize,
        [] { return ns::homeDirectory() + "/Documents/Inbox/shared.veltrane"; },
        [](const std::string& path) {
            // The application is asked to import it as another application hands it over.
            s_delegate->askRestoreWithURL(ns::URL::fileURLWithPath(path).absoluteString());
            decoded(*s_device);
            return s_delegate->hasPendingImport() || !ui::AlertView::visibleAlerts().empty();
        },
        true },
    // The share sheet asks whether the messenger is there; opening it reads the same registration.
    { "URL-scheme registration asked whether it can be opened", ui::URLRouter::kMaxRegistrationLength,
        [] { return registrationPath("weixin"); }, [](const std::string&) { return QVWeChatAPI::isVerified(); }, true },
    // Sharing to the messenger hands the request over by opening its URL; the share sheet asked
    // whether the messenger is there before the registration was replaced.
    { "URL-scheme registration of a URL opened", ui::URLRouter::kMaxRegistrationLength,
        [] {
            EXPECT_FALSE(QVWeChatAPI::isAvailable());
            return registrationPath("weixin");
        },
        [](const std::string&) {
            auto item = QVSocialItem::create();
            item->setTitle("Algebra");
            bool handedOver = false;
            QVWeChatAPI::postItem(
                item, [&] { handedOver = true; }, nullptr);
            return handedOver;
        },
        true },
    // The launch registers the application's own scheme unless the device already holds that very
    // registration: whatever else lies there, the application registers itself afresh. On a thread of
    // its own, so that a registration held on the FIFO fails the case instead of hanging it.
    { "URL-scheme registration of the application at launch", ui::URLRouter::kMaxRegistrationLength,
        [] { return registrationPath(ownScheme()); },
        [](const std::string& path) {
            registerApplicationURLSchemes();
            return !registeredToThisApplication(path);
        },
        false },
    // The device imports the other devices' changes on its timer while the ubiquitous store is current.
    { "change log of another device", cd::UbiquitousContent::kMaxLogBytes, [] { return peerLogPath(); },
        [](const std::string&) {
            bool imported = false;
            auto token = ns::NotificationCenter::defaultCenter().addObserver(
                cd::PersistentStoreDidImportUbiquitousContentChangesNotification, {}, nullptr,
                [&](const ns::Notification&) { imported = true; });
            s_device->environment.advance(UbiquityStoreManager::kImportInterval + 1);
            ns::NotificationCenter::defaultCenter().removeObserver(token);
            return imported;
        },
        true },
    // The store answers a payment by rewriting its record; the launch takes up the payments left
    // from an earlier run.
    { "payment record of the store", ns::kMaxPropertyListFileLength,
        [] { return dev::PaymentQueue::purchasesDirectory() + "/1000000001.plist"; },
        [](const std::string&) {
            PurchaseManager::sharedManager();
            ns::TestEnvironment::runUntilIdle();
            return !dev::PaymentQueue::defaultQueue().transactions().empty();
        },
        true },
};

void make(Kind kind, const std::string& path, uint64_t bound)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    switch (kind) {
    case Kind::DevZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case Kind::FIFO:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Kind::Folder:
        std::filesystem::create_directory(path);
        test::writeFile(path + "/inside", "x");
        break;
    case Kind::PastItsBound: {
        std::ofstream out(path, std::ios::binary);
        std::string block(64 * 1024, ' ');
        for (uint64_t written = 0; written <= bound; written += block.size())
            out << block;
        break;
    }
    }
}

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::DevZero:
        return "DevZero";
    case Kind::FIFO:
        return "FIFO";
    case Kind::Folder:
        return "Folder";
    case Kind::PastItsBound:
        return "PastItsBound";
    }
    return "";
}

size_t peakResidentBytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return size_t(usage.ru_maxrss) * 1024;
}

class FileReadTable : public ::testing::TestWithParam<std::tuple<FileReader, Kind>> {
protected:
    void TearDown() override { ns::FileManager::setBoundedReadObserverForTesting({}); }
};

TEST_P(FileReadTable, RefusesAtOnceWithoutReadingItWhole)
{
    if (!test::runInOwnProcess())
        return;
    auto& [reader, kind] = GetParam();
    apptest::Device device;
    s_device = &device;
    s_delegate = device.delegate.get();
    auto path = reader.path();
    ASSERT_FALSE(path.empty());
    make(kind, path, reader.bound);
    // Shared with the observer, which threads of the application may still call after this case's
    // body has ended and before its tear-down takes the observer away.
    struct Seen {
        std::mutex lock; // Guards: boundedRead.
        bool boundedRead = false;
    };
    auto seen = std::make_shared<Seen>();
    ns::FileManager::setBoundedReadObserverForTesting([seen, path](const std::string& read) {
        std::error_code ec;
        if (std::filesystem::equivalent(read, path, ec) || read == path) {
            std::lock_guard guard(seen->lock);
            seen->boundedRead = true;
        }
    });
    size_t peakBefore = peakResidentBytes();
    bool took = false;
    if (reader.onMainThread) {
        took = reader.read(path);
    } else {
        // On its own thread, so that a read that blocks fails the case instead of hanging the run.
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        std::thread([answer, read = reader.read, path] { answer->set_value(read(path)); }).detach();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader is held";
            // Lets a reader stuck on the FIFO go, so that the process can end: the writer comes and
            // goes at once, and the reader's open returns to read the end of the file.
            int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            future.wait();
            return;
        }
        took = future.get();
    }
    EXPECT_FALSE(took) << "nothing is taken from it";
    {
        std::lock_guard guard(seen->lock);
        EXPECT_TRUE(seen->boundedRead) << "it went through the bounded read";
    }
    EXPECT_LT(peakResidentBytes() - peakBefore, size_t(400) << 20);
    EXPECT_LT(peakResidentBytes() - peakBefore, size_t(reader.bound / 2) + (size_t(32) << 20))
        << "a file past the bound is refused on its size, not read";
}

INSTANTIATE_TEST_SUITE_P(, FileReadTable,
    testing::Combine(
        testing::ValuesIn(kFileReaders), testing::Values(Kind::DevZero, Kind::FIFO, Kind::Folder, Kind::PastItsBound)),
    [](const testing::TestParamInfo<std::tuple<FileReader, Kind>>& info) {
        std::string name = std::get<0>(info.param).name;
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name + "_" + kindName(std::get<1>(info.param));
    });

} // namespace filereads
