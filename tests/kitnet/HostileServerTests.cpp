// The kit's downloads against servers that never stop, trickle, or can only be reached through
// the device's proxy: every load is bounded in size and time and goes where the device sends it.
#include "FeedServers.h"

#include "dev/NetworkState.h"
#include "http/HTRequest.h"
#include "http/HTRequestErrors.h"
#include "kit/ADHandler.h"
#include "kit/CacheManager.h"
#include "kit/PMURLConnection.h"
#include "kit/QVCloudFile.h"
#include "kit/QVFile.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVTracker.h"
#include "kit/TestListEntry.h"
#include "net/ProxyConfiguration.h"
#include "net/URLConnection.h"
#include "ns/Clock.h"
#include "ns/DispatchQueue.h"
#include "ns/OperationQueue.h"
#include "ns/PropertyListFiles.h"
#include "ns/Thread.h"
#include "support/StrictMainThread.h"
#include "support/TestEnvironment.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>

using namespace feeds;

namespace {

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::filesystem::path cachesFile(const std::string& name)
{
    return std::filesystem::path(ns::homeDirectory()) / "Library" / "Caches" / name;
}

std::filesystem::path documentsFile(const std::string& relative)
{
    return std::filesystem::path(ns::homeDirectory()) / "Documents" / relative;
}

// One of the kit's loads, as the application starts it and as it shows its outcome.
struct Surface {
    const char* name;
    // The address below the data server (or the today-in-history host) that the load asks for.
    const char* path;
    // Starts the load on the cache manager's queue (as the application does).
    std::function<void()> start;
    // What the application holds once the load ended: the kept list or file, or nothing.
    std::function<std::optional<ns::Value>()> kept;
};

std::optional<ns::Value> keptFile(const std::filesystem::path& file)
{
    if (!std::filesystem::exists(file))
        return std::nullopt;
    return parsed(test::readFile(file));
}

const std::vector<Surface>& surfaces()
{
    static const std::vector<Surface> all {
        { "test list", "/feeds-cdn.test/api/list/testlist", [] { (void)ADHandler::loadTestList(); },
            [] { return keptFile(cachesFile("testlist")); } },
        { "today in history", "/history/app/ikaro/on_this_day", [] { (void)ADHandler::loadTodayInHistory(); },
            []() -> std::optional<ns::Value> {
                auto kept = ns::readPropertyListFile(ADHandler::todayInHistoryPath());
                if (kept.isError())
                    return std::nullopt;
                return kept.value();
            } },
        { "ads", "/feeds-cdn.test/app/ivelt/app_ad?ver=2&device=iphone",
            [] { CacheManager::sharedCacheManager()->asyncADListNeedsRefresh(true); },
            [] { return keptFile(documentsFile("goodies/ads.json")); } },
        { "version", "/feeds-cdn.test/app/ivelt/version?device=iphone",
            [] { CacheManager::sharedCacheManager()->asyncRefreshVersionInfoNeedsRefresh(true); },
            [] { return keptFile(documentsFile("goodies/version.json")); } },
    };
    return all;
}

// The fixture each surface's load brings when it succeeds.
std::string fixtureOf(const Surface& surface)
{
    std::string name = surface.name;
    if (name == "test list")
        return "testlist.json";
    if (name == "today in history")
        return "on_this_day.json";
    return name + ".json";
}

bool queueIsIdle() { return CacheManager::sharedCacheManager()->asyncOperationsQueue()->operationCount() == 0; }

class HostileServerTest : public ::testing::Test {
protected:
    void SetUp() override { ns::Sandbox::setDeviceRoot(m_device.path().string()); }
    void TearDown() override { ADHandler::setTodayInHistoryHostForTesting("history.quorvel.com"); }
    test::TempDir m_device;
};

// A load against a body that never ends fails once it passed its cap, and what it held stays
// within the cap; without one it grows until the process has no memory left.
TEST_F(HostileServerTest, AnEndlessBodyFailsAtTheCapHoldingNoMoreThanIt)
{
    FailureServer server;
    constexpr uint64_t cap = 256 * 1024;
    for (auto mode : { "endless", "endlesschunked", "huge", "gzipbombchunked" }) {
        SCOPED_TRACE(mode);
        server.setMode(mode);
        std::optional<ns::Error> error;
        bool ended = false;
        auto operation = PMURLConnection::create(net::URLRequest::requestWithURL(server.url("/endless")),
            [&](const std::optional<ns::Data>&, const std::optional<net::HTTPURLResponse>&,
                const std::optional<ns::Error>& failure) {
                error = failure;
                ended = true;
            });
        operation->setMaximumBodyLength(cap);
        uint64_t held = 0;
        std::weak_ptr<PMURLConnection> weak = operation;
        operation->setReceivingTracker([&held, weak](float) {
            auto load = weak.lock();
            if (!load)
                return;
            held = std::max(held, load->receivedLength());
            // Far past the cap: the load is not bounded; stop it rather than the machine.
            if (held > 2 * cap)
                load->cancel();
        });
        ns::OperationQueue::create()->addOperation(operation);
        ASSERT_TRUE(runMainUntil([&] { return ended; }));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), net::NSURLErrorDataLengthExceedsMaximum);
        EXPECT_LE(held, cap);
        EXPECT_LT(held, 2 * cap);
    }
}

// Every feed fails at its cap the same way: nothing replaces what is kept.
TEST_F(HostileServerTest, EveryFeedRefusesABodyPastItsCap)
{
    FailureServer server;
    configureKit(server.host());
    ADHandler::setTodayInHistoryHostForTesting(server.host() + "/history");
    for (auto& surface : surfaces()) {
        SCOPED_TRACE(surface.name);
        server.setMode("good");
        surface.start();
        ASSERT_TRUE(runMainUntil([&] { return queueIsIdle() && surface.kept(); }));
        drainQueues();
        auto kept = surface.kept();
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, parsed(fixture(fixtureOf(surface))));
        for (auto mode : { "endless", "endlesschunked", "huge", "gzipbomb", "deflatebomb", "gzipbombchunked" }) {
            SCOPED_TRACE(mode);
            server.setMode(mode);
            auto before = server.requestCount();
            surface.start();
            ASSERT_TRUE(runMainUntil([&] { return server.requestCount() > before && queueIsIdle(); }, 60));
            drainQueues();
            EXPECT_EQ(surface.kept(), kept);
        }
    }
}

// A fast endless download leaves the main run loop its turns: work queued behind it runs after a
// slice of the body, not after the whole of it.
TEST_F(HostileServerTest, AFastEndlessBodyYieldsTheMainRunLoopInSlices)
{
    FailureServer server;
    server.setMode("endless");
    bool ended = false;
    auto operation = PMURLConnection::create(net::URLRequest::requestWithURL(server.url("/endless")),
        [&](const std::optional<ns::Data>&, const std::optional<net::HTTPURLResponse>&,
            const std::optional<ns::Error>&) { ended = true; });
    constexpr uint64_t plenty = 256 * 1024 * 1024;
    operation->setMaximumBodyLength(plenty);
    std::optional<uint64_t> heldWhenQueuedWorkRan;
    bool queued = false;
    std::weak_ptr<PMURLConnection> weak = operation;
    operation->setReceivingTracker([&](float) {
        auto load = weak.lock();
        if (!load)
            return;
        if (!queued) {
            queued = true;
            ns::DispatchQueue::main()->async([&, weak] {
                if (auto load = weak.lock())
                    heldWhenQueuedWorkRan = load->receivedLength();
                else
                    heldWhenQueuedWorkRan = plenty;
            });
        }
        if (heldWhenQueuedWorkRan || load->receivedLength() > 64 * 1024 * 1024)
            load->cancel();
    });
    ns::OperationQueue::create()->addOperation(operation);
    ASSERT_TRUE(runMainUntil([&] { return ended; }));
    drainQueues();
    ASSERT_TRUE(heldWhenQueuedWorkRan);
    EXPECT_LT(*heldWhenQueuedWorkRan, 4u * 1024 * 1024);
}

// Behind a network that reaches out only through its proxy, every load of the kit goes through the
// device's proxy, as the HTTP client's requests do: one named in the settings, or one that the
// settings' auto-configuration script chooses.
TEST_F(HostileServerTest, EveryLoadGoesThroughTheDevicesProxy)
{
    FailureServer proxy;
    // Nothing listens there: only the proxy can answer.
    auto origin = "127.0.0.1:" + std::to_string(servers::freePort());
    configureKit(origin);
    ADHandler::setTodayInHistoryHostForTesting(origin + "/history");
    auto port = std::stoi(proxy.host().substr(proxy.host().rfind(':') + 1));
    auto script = std::filesystem::path(ns::homeDirectory()) / "tmp" / "proxy.pac";
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script) << "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" << port
                          << "; DIRECT\"; }\n";
    const std::pair<const char*, ns::Dictionary> settings[] = {
        { "named",
            { { net::kProxiesHTTPEnable, ns::Value(1) }, { net::kProxiesHTTPProxy, ns::Value("127.0.0.1") },
                { net::kProxiesHTTPPort, ns::Value(port) } } },
        { "script",
            { { net::kProxiesProxyAutoConfigEnable, ns::Value(1) },
                { net::kProxiesProxyAutoConfigURLString, ns::Value("file://" + script.string()) } } },
    };
    for (auto& [name, proxySettings] : settings) {
        dev::NetworkState::shared().setProxySettings(proxySettings);
        for (auto& surface : surfaces()) {
            SCOPED_TRACE(std::string(name) + " " + surface.name);
            auto asked = "http://" + origin + surface.path + "\n";
            auto before = occurrences(proxy.proxiedURLs(), asked);
            surface.start();
            ASSERT_TRUE(runMainUntil([&] { return queueIsIdle() && surface.kept(); }));
            drainQueues();
            EXPECT_EQ(surface.kept(), parsed(fixture(fixtureOf(surface))));
            EXPECT_GT(occurrences(proxy.proxiedURLs(), asked), before) << proxy.proxiedURLs();
        }
    }
}

// The device's proxy auto-configuration script is fetched and run for every address a load goes to,
// the redirect's too, and a server may take seconds over it: that wait is never the main thread's.
// The main run loop keeps turning while the redirect is followed, and the load goes on through the
// proxy the script names.
TEST_F(HostileServerTest, ASlowProxyScriptNeverHoldsTheMainThread)
{
    FailureServer server;
    dev::NetworkState::shared().setProxySettings({ { net::kProxiesProxyAutoConfigEnable, ns::Value(1) },
        { net::kProxiesProxyAutoConfigURLString, ns::Value(server.url("/_slowpac")) } });
    auto target = server.url("/feeds-cdn.test/api/list/testlist");
    std::optional<ns::Data> body;
    std::optional<ns::Error> error;
    bool ended = false;
    auto operation = PMURLConnection::create(net::URLRequest::requestWithURL(server.url("/_redirect?to=" + target)),
        [&](const std::optional<ns::Data>& data, const std::optional<net::HTTPURLResponse>&,
            const std::optional<ns::Error>& failure) {
            body = data;
            error = failure;
            ended = true;
        });
    // A main thread that waited for the script, or for the network, is reported by the strict main
    // thread, however fast or slow the machine.
    bool finished = false;
    {
        test::StrictMainThread strict;
        ns::OperationQueue::create()->addOperation(operation);
        finished = runMainUntil([&] { return ended; });
        EXPECT_TRUE(test::noMainThreadReports());
    }
    dev::NetworkState::shared().setProxySettings({});
    ASSERT_TRUE(finished);
    drainQueues();
    EXPECT_FALSE(error) << (error ? error->localizedDescription() : "");
    ASSERT_TRUE(body);
    EXPECT_EQ(parsed(body->toString()), parsed(fixture("testlist.json")));
    // Both addresses went through the proxy, the redirect's once.
    auto proxied = "\n" + server.proxiedURLs();
    EXPECT_EQ(occurrences(proxied, "\n" + server.url("/_redirect?to=" + target) + "\n"), 1u) << proxied;
    EXPECT_EQ(occurrences(proxied, "\n" + target + "\n"), 1u) << proxied;
}

// A connection started on the main thread asks its proxy resolver on another thread, and the wait
// counts against its time-out. One that ends while the resolver is still choosing (cancelled, or
// timed out) raises the resolver's stop and opens nothing, whatever the resolver answers later.
TEST_F(HostileServerTest, AConnectionEndedWhileItsProxyIsChosenOpensNothing)
{
    FailureServer server;
    struct ProxyWaitRecorder : net::URLConnectionDelegate {
        void connectionDidReceiveResponse(net::URLConnection&, const net::HTTPURLResponse&) override
        {
            responded = true;
        }
        void connectionDidFinishLoading(net::URLConnection&) override { ended = true; }
        void connectionDidFailWithError(net::URLConnection&, const ns::Error& failure) override
        {
            error = failure;
            ended = true;
        }
        bool responded { false };
        bool ended { false };
        std::optional<ns::Error> error;
    };
    for (bool cancel : { true, false }) {
        SCOPED_TRACE(cancel ? "cancelled" : "timed out");
        auto before = server.requestCount();
        struct Asked {
            std::atomic<bool> asked { false };
            std::atomic<bool> onMainThread { false };
            std::atomic<bool> stopped { false };
            std::atomic<bool> answered { false };
        };
        auto resolver = std::make_shared<Asked>();
        auto delegate = std::make_shared<ProxyWaitRecorder>();
        auto connection = net::URLConnection::create(
            net::URLRequest::requestWithURL(server.url("/feeds-cdn.test/api/list/testlist"),
                net::URLRequest::CachePolicy::UseProtocolCachePolicy, 0.5),
            delegate, net::URLConnection::StartImmediately::No);
        connection->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
        connection->setProxyResolver(
            [resolver](const std::string&, std::stop_token stop) -> std::optional<net::HTTPReadStream::Proxy> {
                resolver->onMainThread = ns::Thread::isMainThread();
                resolver->asked = true;
                // Chooses until the connection wants no answer any more (bounded, should it never say so).
                std::mutex mutex;
                std::condition_variable_any wakeUp;
                std::unique_lock lock(mutex);
                resolver->stopped = wakeUp.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; })
                    || stop.stop_requested();
                resolver->answered = true;
                // Direct: a stream opened after all would reach the server.
                return std::nullopt;
            });
        connection->start();
        ASSERT_TRUE(runMainUntil([&] { return resolver->asked.load(); }));
        if (cancel)
            connection->cancel();
        ASSERT_TRUE(runMainUntil([&] { return resolver->answered.load(); }, 60));
        drainQueues();
        EXPECT_FALSE(resolver->onMainThread.load());
        EXPECT_TRUE(resolver->stopped.load());
        EXPECT_FALSE(delegate->responded);
        EXPECT_EQ(delegate->ended, !cancel);
        if (!cancel) {
            ASSERT_TRUE(delegate->error);
            EXPECT_EQ(delegate->error->code(), net::NSURLErrorTimedOut);
        }
        EXPECT_EQ(server.requestCount(), before);
    }
}

// A server that trickles a byte now and then renews the idle time-out for ever; the overall
// deadline ends the load and frees its slot of the shared queue.
TEST_F(HostileServerTest, ATrickledFeedEndsAtItsDeadline)
{
    FailureServer server;
    configureKit(server.host());
    ADHandler::setTodayInHistoryHostForTesting(server.host() + "/history");
    server.setMode("trickle");
    for (auto& surface : surfaces()) {
        SCOPED_TRACE(surface.name);
        ns::TestEnvironment environment(ns::SystemClock().now());
        auto before = server.requestCount();
        surface.start();
        ASSERT_TRUE(environment.runUntil([&] { return server.requestCount() > before; }));
        double took = trickleUntil(server, environment, queueIsIdle);
        EXPECT_TRUE(queueIsIdle());
        EXPECT_LE(took, QVLoadPolicy::kDeadlineInterval + kTrickleStep);
        EXPECT_FALSE(surface.kept());
        drainQueues();
    }
}

bool trackerIsIdle() { return QVTracker::sharedTracker().trackerQueue()->operationCount() == 0; }

// A load the product starts through the HTTP client, as its owner starts it: `start` begins a load of
// `url` and answers whether it has ended.
struct ClientLoad {
    const char* name;
    std::function<std::function<bool()>(const std::string& url)> start;
};

const std::vector<ClientLoad>& clientLoads()
{
    static const std::vector<ClientLoad> all {
        { "request under the policy",
            [](const std::string& url) -> std::function<bool()> {
                auto request = QVLoadPolicy::request(ns::URL::URLWithString(url));
                auto ended = std::make_shared<std::atomic<bool>>(false);
                request->setCompletionBlock([ended] { *ended = true; });
                request->setFailedBlock([ended] { *ended = true; });
                request->startAsynchronous();
                return [request, ended] { return ended->load(); };
            } },
        { "device report",
            [](const std::string& url) -> std::function<bool()> {
                QVTracker::sharedTracker().startStatsWithURL(url);
                return trackerIsIdle;
            } },
        { "tracking hit",
            [](const std::string& url) -> std::function<bool()> {
                QVTracker::sharedTracker().trackPageViewWithURLs({ ns::Value(url) }, false);
                return trackerIsIdle;
            } },
        { "cached remote file",
            [](const std::string& url) -> std::function<bool()> {
                auto file = QVFile::create();
                file->setOriginURL(url);
                file->setCacheFileName("hostile");
                file->setCachePolicy(QVFileCachePolicyNetworkFirst);
                auto ended = std::make_shared<bool>(false);
                file->asyncRequestWithCompletion([ended](const std::shared_ptr<QVFile>&, const std::optional<ns::Data>&,
                                                     const std::optional<ns::Error>&) { *ended = true; });
                return [ended] { return *ended; };
            } },
    };
    return all;
}

// Every load through the HTTP client (the tracker's report and hits, cached remote files) ends
// against an answer that never does, and leaves nothing behind that keeps the next load back.
TEST_F(HostileServerTest, EveryClientLoadEndsAgainstEveryHostileAnswer)
{
    FailureServer server;
    for (auto& load : clientLoads()) {
        SCOPED_TRACE(load.name);
        ns::TestEnvironment environment(ns::SystemClock().now());
        auto url = server.url("/feeds-cdn.test/app/ivelt/honored");
        expectBoundedAgainstEveryHostileAnswer(server, environment, [&] { return load.start(url); });
        drainQueues();
    }
}

// An answer announcing more than the request keeps is refused from its head: none of its body is
// read, let alone kept.
TEST_F(HostileServerTest, AnAnnouncedBodyPastTheCapIsRefusedBeforeItIsRead)
{
    FailureServer server;
    server.setMode("huge");
    for (auto cap : { QVLoadPolicy::kMaxDiscardedAnswerLength, QVLoadPolicy::kMaxFeedLength }) {
        SCOPED_TRACE(cap);
        auto request = QVLoadPolicy::request(ns::URL::URLWithString(server.url("/endless")), cap);
        request->startSynchronous();
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code(), HTConnectionFailureErrorType);
        EXPECT_EQ(request->totalBytesRead(), 0u);
        EXPECT_FALSE(request->rawResponseData());
    }
}

// On the mobile network the tracker sends two at a time. Two tracking hits whose answers trickle
// hold both places only until the deadline; then the hits and the report queued behind them go out.
TEST_F(HostileServerTest, TrickledTrackerRequestsHoldTheMobileQueueOnlyUntilTheDeadline)
{
    if (!test::runInOwnProcess())
        return;
    dev::NetworkState::shared().setInterface(dev::NetworkInterface::Cellular);
    FailureServer server;
    ns::TestEnvironment environment(ns::SystemClock().now());
    auto& tracker = QVTracker::sharedTracker();
    ASSERT_EQ(tracker.trackerQueue()->maxConcurrentOperationCount(), 2);
    server.setMode("trickle");
    auto feed = server.url("/feeds-cdn.test/app/ivelt/honored");
    tracker.trackPageViewWithURLs({ ns::Value(feed + "?a"), ns::Value(feed + "?b") }, false);
    ASSERT_TRUE(environment.runUntil([&] { return server.requestCount() == 2; }));
    server.setMode("good");
    tracker.trackPageViewWithURLs({ ns::Value(feed + "?banner") }, false);
    tracker.startStatsWithURL(feed + "?report");
    auto sent = [&] { return server.requestCount() == 4 && trackerIsIdle(); };
    trickleUntil(server, environment, sent);
    EXPECT_TRUE(environment.runUntil(sent));
}

} // namespace

// The feeds and pictures that come through the HTTP client stop at their cap too: an endless answer
// fails the load while it arrives, and the request never held more than the cap.
TEST_F(HostileServerTest, AFileLoadFailsAtItsCapWhileTheAnswerArrives)
{
    FailureServer server;
    for (auto mode : { "endless", "endlesschunked" }) {
        SCOPED_TRACE(mode);
        server.setMode(mode);
        auto file = QVFile::create();
        file->setOriginURL(server.url("/endless"));
        file->setCacheFileName(std::string("endless-") + mode);
        file->setCachePolicy(QVFileCachePolicyNetworkFirst);
        std::optional<ns::Error> error;
        bool ended = false;
        bool delivered = false;
        file->asyncRequestFromNetworkWithCompletion(
            [&](const std::shared_ptr<QVFile>&, const std::optional<ns::Data>& data,
                const std::optional<ns::Error>& failure) {
                delivered = data.has_value();
                error = failure;
                ended = true;
            });
        ASSERT_TRUE(runMainUntil([&] { return ended; }, 60));
        EXPECT_FALSE(delivered);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), HTConnectionFailureErrorType);
        auto request = file->requestProvider();
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->rawResponseData());
        // What was read past the cap is at most the last slice the connection handed over.
        EXPECT_LT(request->totalBytesRead(), 2 * *request->maxResponseDataLength());
    }
}

// The bodies that come coded (gzip or deflate content coding, gzip transfer coding): a few dozen KiB
// on the wire that inflate to 16 MiB.
constexpr const char* kCodedBombs[] = { "gzipbomb", "deflatebomb", "gzipbombchunked" };

// Every cap of the policy bounds the body after its codings: the answer is refused and nothing of
// it is kept, however little came over the wire.
TEST_F(HostileServerTest, EveryCapBoundsTheBodyAfterItsCodings)
{
    FailureServer server;
    for (auto mode : kCodedBombs) {
        server.setMode(mode);
        for (auto cap :
            { QVLoadPolicy::kMaxCellPictureLength, QVLoadPolicy::kMaxFeedLength, QVLoadPolicy::kMaxDownloadLength }) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(cap));
            auto request = QVLoadPolicy::request(ns::URL::URLWithString(server.url("/endless")), cap);
            request->startSynchronous();
            ASSERT_TRUE(request->error()) << "kept " << request->responseData().value_or(ns::Data()).length();
            EXPECT_EQ(request->error()->code(), HTConnectionFailureErrorType) << request->error()->description();
            EXPECT_FALSE(request->responseData() && request->responseData()->length() > cap);
        }
    }
}

// A feed answered with a coded body that inflates past the cap is neither handed over nor written
// to its cache file, and the copy kept from before stays.
TEST_F(HostileServerTest, ACodedFeedPastItsCapIsNeitherDeliveredNorCached)
{
    FailureServer server;
    auto load = [&] {
        auto file = QVFile::create();
        file->setOriginURL(server.url("/feeds-cdn.test/app/ivelt/honored"));
        file->setCacheFileName("honored.json");
        file->setCachePosition(QVFileCachePositionLibrary);
        file->setCacheFolder("goodies");
        file->setCachePolicy(QVFileCachePolicyNetworkFirst);
        std::optional<ns::Value> value;
        bool ended = false;
        QVCloudFile::loadJSONWithFile(file, false, [&](const std::optional<ns::Value>& answer) {
            value = answer;
            ended = true;
        });
        EXPECT_TRUE(runMainUntil([&] { return ended; }, 60));
        return std::make_pair(file, value);
    };
    auto [goodFile, good] = load();
    ASSERT_TRUE(good);
    auto path = *goodFile->cachePath();
    auto kept = test::readFile(path);
    for (auto mode : kCodedBombs) {
        SCOPED_TRACE(mode);
        server.setMode(mode);
        auto [file, value] = load();
        EXPECT_FALSE(value);
        EXPECT_EQ(test::readFile(path), kept);
        auto request = file->requestProvider();
        ASSERT_TRUE(request);
        EXPECT_TRUE(request->error());
    }
}

// A cache file longer than the file's cap (written by an older version, or by hand) is not read
// whole: the load goes to the network as if nothing were kept.
TEST_F(HostileServerTest, ACacheFilePastTheCapIsNotRead)
{
    FailureServer server;
    auto file = QVFile::create();
    file->setOriginURL(server.url("/feeds-cdn.test/app/ivelt/honored"));
    file->setCacheFileName("honored.json");
    file->setCachePosition(QVFileCachePositionLibrary);
    file->setCacheFolder("goodies");
    auto path = *file->cachePath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        out << "[";
        std::string entry = "{\"title\": \"again and again\"}, ";
        for (uint64_t written = 0; written <= QVLoadPolicy::kMaxDownloadLength; written += entry.size())
            out << entry;
        out << "{}]";
    }
    server.setMode("good");
    auto before = server.requestCount();
    std::optional<ns::Data> data;
    bool ended = false;
    file->asyncRequestWithCompletion(
        [&](const std::shared_ptr<QVFile>&, const std::optional<ns::Data>& answer, const std::optional<ns::Error>&) {
            data = answer;
            ended = true;
        });
    ASSERT_TRUE(runMainUntil([&] { return ended; }, 60));
    ASSERT_TRUE(data);
    EXPECT_LE(data->length(), QVLoadPolicy::kMaxDownloadLength);
    EXPECT_FALSE(file->fromCache() && data->length() > QVLoadPolicy::kMaxDownloadLength);
    EXPECT_EQ(server.requestCount(), before + 1);
    EXPECT_LE(std::filesystem::file_size(path), QVLoadPolicy::kMaxDownloadLength);
}
