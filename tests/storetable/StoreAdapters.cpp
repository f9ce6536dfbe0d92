#include "StoreAdapter.h"

#include "Analytics/ALHitBuilder.h"
#include "Analytics/ALPersistentHitStore.h"
#include "Analytics/ALTracker.h"
#include "Analytics/ALUtils.h"
#include "Analytics/ANDataStore.h"
#include "Analytics/AnalyticsTestSupport.h"
#include "AnalyticsV3/AnalyticsTestSupport.h"
#include "TagManager/Library/TAGDataProvider.h"
#include "TagManager/Library/TAGDispatchUtil.h"
#include "app/AppTestSupport.h"
#include "cd/Context.h"
#include "cd/ManagedObject.h"
#include "model/DataHandler.h"
#include "ns/Date.h"
#include "ns/NotificationCenter.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "tagmanager/TagManagerServer.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace storetable {

void StoreAdapter::logDelivery(const std::string& line) const
{
    if (m_deliveryLog.empty())
        return;
    // Written through at once: the process may be killed at its next step.
    int fd = ::open(m_deliveryLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void StoreAdapter::relaunchOnto(const std::string& fileBytes)
{
    end();
    auto file = path();
    for (const char* suffix : { "-wal", "-shm", "-journal" }) {
        std::error_code ignored;
        std::filesystem::remove(file + suffix, ignored);
    }
    test::writeFile(file, fileBytes);
    relaunch();
}

namespace {

    // The timetable store: an item is a timetable added as the user adds one; kept is what sqlite3 reads
    // in the file at the store's path, the file the next launch opens.
    class TimetableStore final : public StoreAdapter {
    public:
        TimetableStore()
            : m_context(DataHandler::applicationMainContext())
        {
            EXPECT_TRUE(m_context);
            // The runner ends its process with the reason when the store cannot be opened; here the
            // reason is kept, and the application asks for its store again at its next change.
            VLAppDelegate::setStoreOpenFailureHandler(
                [this](const std::string&, const ns::Error& error) { m_openFailure = error.localizedDescription(); });
        }
        ~TimetableStore() override { VLAppDelegate::setStoreOpenFailureHandler(nullptr); }
        std::string path() const override { return m_device.storePath(); }
        void make(const std::vector<std::string>& names) override
        {
            for (auto& name : names) {
                DataHandler::addVeltraneWithName(*m_context, name);
                auto saved = m_context->save();
                ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();
            }
        }
        bool write(const std::string& name, std::string& message) override
        {
            if (!m_context)
                m_context = DataHandler::applicationMainContext();
            if (!m_context) {
                message = "the timetable store could not be opened: " + m_openFailure;
                return false;
            }
            DataHandler::addVeltraneWithName(*m_context, name);
            auto saved = m_context->save();
            if (saved.isError())
                message = saved.error().localizedDescription();
            return !saved.isError();
        }
        void background() override
        {
            m_device.delegate->applicationDidEnterBackground();
            waitForTheHitStore();
        }
        void quit() override
        {
            m_device.delegate->applicationWillTerminate();
            waitForTheHitStore();
        }
        // The timetable store sends nothing: a foreground is what reads it again.
        void send() override
        {
            m_device.delegate->applicationWillEnterForeground();
            m_device.delegate->applicationDidBecomeActive();
            waitForTheHitStore();
        }
        void end() override { }
        // The application quits and starts again on the same device: the store's connection closes,
        // folding its log back into the file, and a new application opens it.
        void relaunch() override
        {
            relaunchAfter([] {});
        }
        void relaunchOnto(const std::string& fileBytes) override
        {
            auto file = path();
            relaunchAfter([&] {
                for (const char* suffix : { "-wal", "-shm", "-journal" }) {
                    std::error_code ignored;
                    std::filesystem::remove(file + suffix, ignored);
                }
                test::writeFile(file, fileBytes);
            });
        }
        bool keepsWhatItHeldOfAFileChangedInPlace() const override { return true; }
        std::multiset<std::string> keptOrDelivered() override
        {
            auto result = test::run({ "sqlite3", path(), "SELECT tableName FROM Veltrane" });
            std::multiset<std::string> names;
            std::istringstream lines(result.out);
            for (std::string name; result.exitCode == 0 && std::getline(lines, name);)
                names.insert(name);
            return names;
        }

    private:
        // The application's usage hit store opens and closes on its tracker's queue as the
        // application comes and goes: its file work is done within the moment that caused it.
        static void waitForTheHitStore() { ALTracker::sharedTracker().waitForStoreForTesting(); }

        // The application quits and starts again on the same device: the store's connection
        // closes, folding its log back into the file, `between` runs, and a new application opens it.
        void relaunchAfter(const std::function<void()>& between)
        {
            quit();
            m_context.reset();
            apptest::endApplication(m_device.environment);
            m_device.delegate.reset();
            between();
            m_device.delegate = VLAppDelegate::create();
            m_device.delegate->setUpTimetableStore();
            m_device.delegate->registerNotification();
            m_openFailure.clear();
            m_context = DataHandler::applicationMainContext();
            // A store that did not open said why.
            EXPECT_TRUE(m_context || !m_openFailure.empty());
        }

        apptest::Device m_device;
        std::shared_ptr<cd::Context> m_context;
        std::string m_openFailure;
    };

    // The legacy hit store ("analytics.sql") behind the shared tracker: an item is an event; delivered
    // is what a local collector confirmed.
    class LegacyHitStore final : public StoreAdapter {
    public:
        LegacyHitStore()
            : m_collector(analytics_test::Collector::start("ok"))
            , m_tracker(ALTracker::sharedTracker())
        {
            EXPECT_TRUE(m_collector);
        }
        std::string path() const override { return m_device.storePath(); }
        void make(const std::vector<std::string>& names) override
        {
            m_tracker.startTrackerWithAccountID("UA-1-1", 0);
            for (auto& name : names) {
                std::string message;
                ASSERT_TRUE(write(name, message)) << message;
            }
        }
        bool write(const std::string& name, std::string& message) override
        {
            m_names.push_back(name);
            // A long action, so that the hits fill more than a page of the file. The event is stored
            // on the tracker's queue: what the store said of it is asked for there.
            auto tracked = m_tracker.trackEvent("c", name + " " + std::string(200, '.'), std::nullopt, -1);
            if (!tracked.isError())
                tracked = m_tracker.storedForTesting();
            if (tracked.isError())
                message = tracked.error().localizedDescription();
            return !tracked.isError();
        }
        // Both stop the tracker, and its store closes within the background task the tracker holds
        // (the device waits for it).
        void background() override { analytics_test::stopTrackerAndStore(); }
        void quit() override { analytics_test::stopTrackerAndStore(); }
        // A foreground: the tracker sends every ten seconds for a few rounds (a dispatch confirms at
        // most 150 hits), then the application goes to the background again.
        void send() override
        {
            if (!m_collector)
                return;
            m_tracker.setDestinationHost("127.0.0.1");
            m_tracker.setDestinationPort(m_collector->port());
            m_tracker.startTrackerWithAccountID("UA-1-1", 10);
            for (int round = 0; round < 4; ++round) {
                m_device.environment().advance(10);
                ASSERT_TRUE(
                    m_device.environment().runUntil([&] { return !m_tracker.getDispatcher()->isDispatching(); }));
            }
            analytics_test::stopTrackerAndStore();
        }
        // What the tracker remembers of this run goes with the process.
        void end() override
        {
            analytics_test::stopTrackerAndStore();
            m_tracker.forgetSentHitsForTesting();
        }
        void relaunch() override
        {
            analytics_test::stopTrackerAndStore();
            m_tracker.startTrackerWithAccountID("UA-1-1", 0);
            m_tracker.waitForStoreForTesting();
        }
        bool keepsWhatItHeldOfAFileChangedInPlace() const override { return true; }
        std::multiset<std::string> keptOrDelivered() override
        {
            std::multiset<std::string> delivered;
            if (!m_collector)
                return delivered;
            for (auto& hit : m_collector->delivered()) {
                auto action = analytics_test::parameter(hit, "utme");
                for (auto& name : m_names)
                    if (action.starts_with(ALUtils::urlEncodeString(std::string_view("5(c*" + name + " "))))
                        delivered.insert(name);
            }
            return delivered;
        }

    private:
        analytics_test::Device m_device;
        std::unique_ptr<analytics_test::Collector> m_collector;
        ALTracker& m_tracker;
        std::vector<std::string> m_names;
    };

    // The legacy hit store alone, without its tracker and collector: an item is an event stored;
    // delivered is what the store handed out to be sent and then deleted. Each launch opens the
    // store anew, as the tracker does at each start.
    class LegacyHitStoreAlone final : public StoreAdapter {
    public:
        LegacyHitStoreAlone() { m_builder->setAccountIDs({ "UA-1-1" }); }
        std::string path() const override { return m_device.storePath(); }
        void make(const std::vector<std::string>& names) override
        {
            for (auto& name : names) {
                std::string message;
                ASSERT_TRUE(write(name, message)) << message;
            }
        }
        bool write(const std::string& name, std::string& message) override
        {
            ALEvent event(ALEventKind::Event, std::nullopt, std::string("c"), name, std::nullopt, -1);
            auto stored = store().persistEvent(event);
            if (stored.isError())
                message = stored.error().localizedDescription();
            return !stored.isError();
        }
        void background() override { m_store.reset(); }
        void quit() override { m_store.reset(); }
        void send() override
        {
            for (auto& hit : store().peekHits(-1)) {
                // Sent: the collector has it whether or not the deletion that follows works.
                auto action = analytics_test::parameter(hit.hitString, "utme");
                // "5(c*" name ")"; a hit that reads otherwise is counted as it reads.
                auto name = action.size() > 5 ? action.substr(4, action.size() - 5) : hit.hitString;
                m_sent.insert(name);
                logDelivery("sent " + name);
                (void)store().deleteHit(hit.hitId);
            }
            logDelivery("done");
        }
        void end() override { m_store.reset(); }
        void relaunch() override
        {
            m_store.reset();
            store();
        }
        bool keepsWhatItHeldOfAFileChangedInPlace() const override { return true; }
        std::multiset<std::string> keptOrDelivered() override { return m_sent; }

    private:
        ALPersistentHitStore& store()
        {
            if (!m_store) {
                m_store = std::make_unique<ALPersistentHitStore>(m_builder);
                m_store->startNewSession();
            }
            return *m_store;
        }

        analytics_test::Device m_device;
        std::shared_ptr<ALHitBuilder> m_builder { std::make_shared<ALHitBuilder>() };
        std::unique_ptr<ALPersistentHitStore> m_store;
        std::multiset<std::string> m_sent;
    };

    // The version-3 hit store: an item is a hit saved; delivered is what the store handed out to be
    // sent (and then deleted).
    class Version3HitStore final : public StoreAdapter {
    public:
        Version3HitStore()
            : m_store(ANDataStore::dataStore())
        {
        }
        ~Version3HitStore() override { end(); }
        std::string path() const override { return m_fixture.libraryPath("analytics-v3.sql"); }
        void make(const std::vector<std::string>& names) override
        {
            for (auto& name : names) {
                std::string message;
                ASSERT_TRUE(write(name, message)) << message;
            }
        }
        bool write(const std::string& name, std::string& message) override
        {
            ns::Dictionary parameters;
            parameters.set("&t", std::string("event"));
            parameters.set("&ec", name);
            auto added = store().addHit(ns::Date::now(), parameters);
            if (added.isError()) {
                message = added.error().localizedDescription();
                return false;
            }
            auto saved = store().save();
            if (saved.isError())
                message = saved.error().localizedDescription();
            return !saved.isError();
        }
        void background() override { post(kANApplicationWillResignActiveNotification); }
        void quit() override
        {
            post(kANApplicationWillTerminateNotification);
            end();
        }
        void send() override
        {
            // A store that cannot be read this time hands out nothing: its hits wait for the next round.
            auto hits = store().fetchHits(0);
            if (!hits.hasValue())
                return;
            std::vector<cd::ObjectID> ids;
            for (auto& hit : *hits) {
                m_sent.insert(hit.parameters.get("&ec").string());
                logDelivery("sent " + hit.parameters.get("&ec").string());
                ids.push_back(hit.objectID);
            }
            (void)store().deleteHits(ids);
            (void)store().save();
            logDelivery("done");
        }
        void end() override
        {
            m_store.reset();
            antest::drainAnalyticsThread();
        }
        void relaunch() override
        {
            quit();
            (void)store().hitCount();
        }
        bool keepsWhatItHeldOfAFileChangedInPlace() const override { return true; }
        std::multiset<std::string> keptOrDelivered() override { return m_sent; }

    private:
        ANDataStore& store()
        {
            if (!m_store)
                m_store = ANDataStore::dataStore();
            return *m_store;
        }
        static void post(const char* notification)
        {
            ns::NotificationCenter::defaultCenter().post(notification);
            antest::drainAnalyticsThread();
        }

        antest::AnalyticsFixture m_fixture;
        std::shared_ptr<ANDataStore> m_store;
        std::multiset<std::string> m_sent;
    };

    // The tag manager's hit store ("TM.sql"): an item is a hit URL; delivered is what the store handed
    // out to be sent (and then deleted).
    class TagManagerHitStore final : public StoreAdapter {
    public:
        TagManagerHitStore()
            : m_store(TAGDataProvider::create())
        {
        }
        ~TagManagerHitStore() override { end(); }
        std::string path() const override { return (m_fixture.libraryPath() / kTAGHitStoreName).string(); }
        void make(const std::vector<std::string>& names) override
        {
            for (auto& name : names) {
                std::string message;
                write(name, message);
            }
        }
        // The store says only in its log that it could not keep a hit.
        bool write(const std::string& name, std::string& message) override
        {
            auto failure = "Hit could not be stored: " + kPrefix + name;
            size_t failures = m_fixture.logger().count(failure);
            store().addHitWithURLString(kPrefix + name);
            drain();
            m_fixture.env().clock().advance(1);
            if (m_fixture.logger().count(failure) == failures)
                return true;
            message = failure;
            return false;
        }
        void background() override { post("UIApplicationWillResignActiveNotification"); }
        void quit() override
        {
            post("UIApplicationWillTerminateNotification");
            end();
        }
        void send() override
        {
            std::vector<std::shared_ptr<cd::ManagedObject>> hits;
            std::promise<void> fetched;
            store().fetchHitsWithLimit(0, [&](const std::vector<std::shared_ptr<cd::ManagedObject>>& found) {
                hits = found;
                fetched.set_value();
            });
            ASSERT_EQ(fetched.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
            for (auto& hit : hits) {
                // A hit that reads otherwise is counted as it reads.
                auto url = hit->stringValue("dispatchURL");
                auto name = url.starts_with(kPrefix) ? url.substr(kPrefix.size()) : url;
                m_sent.insert(name);
                logDelivery("sent " + name);
            }
            store().deleteHits(hits);
            drain();
            logDelivery("done");
        }
        void end() override
        {
            m_store.reset();
            drain();
        }
        void relaunch() override
        {
            quit();
            store();
            drain();
        }
        bool keepsWhatItHeldOfAFileChangedInPlace() const override { return true; }
        std::multiset<std::string> keptOrDelivered() override { return m_sent; }

    private:
        inline static const std::string kPrefix = "http://hits.test/";
        TAGDataProvider& store()
        {
            if (!m_store)
                m_store = TAGDataProvider::create();
            return *m_store;
        }
        // Waits until every block queued on the tag manager's thread so far has run.
        static void drain()
        {
            for (int i = 0; i < 3; ++i)
                TAGDispatchUtil::background([] {}, TAGWait::Yes);
        }
        static void post(const char* notification)
        {
            ns::NotificationCenter::defaultCenter().post(notification);
            drain();
        }

        tmtest::TMFixture m_fixture;
        std::shared_ptr<TAGDataProvider> m_store;
        std::multiset<std::string> m_sent;
    };

} // namespace

std::unique_ptr<StoreAdapter> timetableStore() { return std::make_unique<TimetableStore>(); }
std::unique_ptr<StoreAdapter> legacyHitStore() { return std::make_unique<LegacyHitStore>(); }
std::unique_ptr<StoreAdapter> legacyHitStoreAlone() { return std::make_unique<LegacyHitStoreAlone>(); }
std::unique_ptr<StoreAdapter> version3HitStore() { return std::make_unique<Version3HitStore>(); }
std::unique_ptr<StoreAdapter> tagManagerHitStore() { return std::make_unique<TagManagerHitStore>(); }

} // namespace storetable
