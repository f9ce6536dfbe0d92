#include "HTTPTestSupport.h"

#include "net/ProxyConfiguration.h"
#include "ns/OperationQueue.h"
#include "support/ClockJumps.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/Application.h"

#include <chrono>
#include <condition_variable>
#include <thread>

using servers::ScriptServer;

namespace {

// Whether the request's exchange is under way: its bytes are counted from then on.
bool exchangeUnderWay(HTRequest& request) { return bool(request.lastActivityTime()); }

// Whether the request's exchange began and its stream was then taken off the run loop, as the
// throttle does once the second's bytes are spent. The stream is put on the run loop under the
// same hold of the request's lock that marks the exchange as under way, so the two are read in
// that order.
bool sleepingInTheThrottle(HTRequest& request)
{
    return request.lastActivityTime() && !request.readStreamIsScheduled();
}

// Moves the device's clock as soon as `ready` holds for the request (by default, once its exchange
// is under way), and cancels the request if it is still running after `bound` seconds of real time,
// so that a wait that never ends fails the case instead of holding it.
class JumpDuringLoad {
public:
    JumpDuringLoad(ns::VirtualClock& clock, std::shared_ptr<HTRequest> request, double jump, double bound,
        bool (*ready)(HTRequest&) = exchangeUnderWay)
        : m_thread([this, &clock, request = std::move(request), jump, bound, ready] {
            auto started = std::chrono::steady_clock::now();
            auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started); };
            std::unique_lock lock(m_lock);
            while (!m_stop && !ready(*request) && elapsed().count() < bound)
                m_wake.wait_for(lock, std::chrono::milliseconds(5));
            if (m_stop)
                return;
            test::jumpClock(clock, jump);
            jumped = true;
            m_wake.wait_for(
                lock, std::chrono::duration<double>(std::max(0.0, bound - elapsed().count())), [&] { return m_stop; });
            if (!m_stop)
                request->cancel();
        })
    {
    }
    ~JumpDuringLoad()
    {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    std::atomic<bool> jumped { false };

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop { false };
    std::thread m_thread;
};

struct LoadCase {
    const char* name;
    const char* path;
    double timeOutSeconds;
    std::optional<double> deadline;
    int expectedCode; // 0: the load succeeds
};

// Paths of coding_server.py: a head and part of the body, then silence; an answer 0.4 s late; a
// body that trickles a byte every 0.2 s without end.
const LoadCase kLoadCases[] = {
    // Silence past the time-out ends the load, however the clock moved meanwhile.
    { "SilenceTimesOut", "/stall", 1, std::nullopt, HTRequestTimedOutErrorType },
    // An answer that comes within the time-out in real time is taken, even after the clock leapt on.
    { "ALateAnswerWithinTheTimeOutArrives", "/slow-redirect/0", 5, std::nullopt, 0 },
    // Bytes that keep coming end at the deadline, even after the clock was set back.
    { "ATrickleEndsAtTheDeadline", "/trickled-script", 5, 2.0, HTRequestTimedOutErrorType },
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class HTRequestClockJump : public testing::TestWithParam<std::tuple<LoadCase, Mode>> { };

std::string loadCaseName(const testing::TestParamInfo<std::tuple<LoadCase, Mode>>& info)
{
    return std::string(std::get<0>(info.param).name)
        + (std::get<1>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
}

} // namespace

TEST_P(HTRequestClockJump, TimeOutsAndDeadlinesRunInRealTime)
{
    const auto& c = std::get<0>(GetParam());
    auto mode = std::get<1>(GetParam());
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    test::StillDeviceClock device;
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        auto request = HTRequest::requestWithURL(urlOf(server->url(c.path)));
        request->setTimeOutSeconds(c.timeOutSeconds);
        if (c.deadline)
            request->setDeadline(ns::Seconds(*c.deadline));
        std::shared_ptr<Recorder> recorder;
        {
            JumpDuringLoad jumper(device.clock(), request, jump.seconds, 15);
            recorder = runRequest(request, mode);
            EXPECT_TRUE(jumper.jumped.load());
        }
        EXPECT_EQ(recorder->count("failed") + recorder->count("finished"), 1);
        if (c.expectedCode) {
            ASSERT_TRUE(request->error()) << "ended with " << body(*request);
            EXPECT_EQ(request->error()->code(), c.expectedCode) << request->error()->description();
        } else {
            ASSERT_FALSE(request->error()) << request->error()->description();
            EXPECT_EQ(body(*request), "arrived");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, HTRequestClockJump,
    testing::Combine(testing::ValuesIn(kLoadCases), testing::Values(Mode::Synchronous, Mode::Asynchronous)),
    loadCaseName);

// A proxy script that trickles without end is given up after its download's time of real time,
// whichever way the clock moved meanwhile, and the load then goes on without a proxy.
TEST(HTRequestClockJumpDuringAScript, AScriptThatTricklesIsGivenUpInRealTime)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    test::StillDeviceClock device;
    ScopedProxyScript script(server->url("/trickled-script"));
    auto queue = HTRequest::sharedQueue();
    int width = queue->maxConcurrentOperationCount();
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        auto request = HTRequest::requestWithURL(urlOf(server->url("/slow-redirect/0")));
        request->setTimeOutSeconds(60);
        auto recorder = std::make_shared<Recorder>();
        request->setDelegate(recorder);
        request->startAsynchronous();
        // The queue is one wider while the script downloads.
        ASSERT_TRUE(runMainUntil([&] { return queue->maxConcurrentOperationCount() > width; }));
        test::jumpClock(device.clock(), jump.seconds);
        bool ended = runMainUntil([&] { return recorder->done.load(); }, 3 * net::PACLimits().downloadSeconds);
        if (!ended)
            request->cancel();
        ASSERT_TRUE(ended) << "the script's download never ended";
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(body(*request), "arrived");
        EXPECT_FALSE(request->proxyHost());
        EXPECT_TRUE(runMainUntil([&] { return queue->maxConcurrentOperationCount() == width; }, 5));
    }
}

namespace {

class HTRequestClockJumpWhileThrottled : public testing::TestWithParam<Mode> { };

} // namespace

// A throttled load whose second's bytes are spent sleeps until the next second: the clock set back
// meanwhile does not make it sleep until the clock comes back, and the load arrives whole.
TEST_P(HTRequestClockJumpWhileThrottled, AThrottledLoadWakesUpInRealTime)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    test::StillDeviceClock device;
    // Less than the body, so that each load sleeps at least once.
    ScopedSetting<unsigned long> throttle(
        HTRequest::maxBandwidthPerSecond, HTRequest::setMaxBandwidthPerSecond, 150000);
    auto whole = test::readFile(nginx->root() / "big.bin");
    ASSERT_GT(whole.size(), 150000u);
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/big.bin")));
        {
            JumpDuringLoad jumper(device.clock(), request, jump.seconds, 10, sleepingInTheThrottle);
            runRequest(request, GetParam());
            EXPECT_TRUE(jumper.jumped.load());
        }
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_TRUE(body(*request) == whole) << body(*request).size() << " bytes of " << whole.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    , HTRequestClockJumpWhileThrottled, testing::Values(Mode::Synchronous, Mode::Asynchronous), modeName);

namespace {

struct KeepAliveCase {
    const char* name;
    // The time that passes after the jump, as a share of the connection's keep-alive.
    double share;
    bool reused;
};

const KeepAliveCase kKeepAliveCases[] = {
    { "WithinItsKeepAliveAConnectionServesTheNextRequest", 0.5, true },
    { "PastItsKeepAliveAConnectionIsClosed", 1.05, false },
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class HTRequestClockJumpInThePool : public testing::TestWithParam<KeepAliveCase> { };

} // namespace

// A connection left in the pool is kept for its keep-alive of real time: the clock set on does not
// close it at once, the clock set back does not keep it for the hour or the day.
TEST_P(HTRequestClockJumpInThePool, APooledConnectionIsKeptForItsKeepAliveInRealTime)
{
    const auto& c = GetParam();
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    test::StillDeviceClock device;
    size_t served = 0;
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        auto first = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
        runRequest(first, Mode::Asynchronous);
        ASSERT_FALSE(first->error()) << first->error()->description();
        test::jumpClock(device.clock(), jump.seconds);
        device.clock().advance(c.share * first->persistentConnectionTimeoutSeconds());
        ns::RunLoop::wakeAll();
        auto second = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
        runRequest(second, Mode::Asynchronous);
        ASSERT_FALSE(second->error()) << second->error()->description();
        // nginx numbers its connections.
        served += 2;
        auto log = nginx->accessLog(served);
        ASSERT_EQ(log.size(), served);
        auto connectionOf = [](const std::string& line) { return line.substr(0, line.find(' ')); };
        EXPECT_EQ(connectionOf(log[served - 2]) == connectionOf(log[served - 1]), c.reused)
            << log[served - 2] << " / " << log[served - 1];
    }
}

INSTANTIATE_TEST_SUITE_P(, HTRequestClockJumpInThePool, testing::ValuesIn(kKeepAliveCases),
    [](const testing::TestParamInfo<KeepAliveCase>& info) { return std::string(info.param.name); });

// The indicator goes half a second of real time after the last request ended: the clock set on
// meanwhile does not hide it at once, the clock set back does not keep it for the hour or the day.
TEST(NetworkActivityIndicatorClockJump, HidesHalfASecondAfterTheLastRequestWhateverTheClockDoes)
{
    // The indicator and the checks that hide it are the process's.
    if (!test::runInOwnProcess())
        return;
    ns::TestEnvironment environment(ns::SystemClock().now());
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
        runRequest(request, Mode::Asynchronous);
        ASSERT_FALSE(request->error()) << request->error()->description();
        // The main thread has heard that no request runs, and the half second has begun.
        ASSERT_TRUE(runMainUntil([] { return !HTRequest::isNetworkInUse(); }));
        environment.runUntilIdle();
        ASSERT_TRUE(ui::Application::isNetworkActivityIndicatorVisible());
        test::jumpClock(environment.clock(), jump.seconds);
        environment.advance(0.2);
        EXPECT_TRUE(ui::Application::isNetworkActivityIndicatorVisible()) << "hidden at the jump";
        environment.advance(0.4);
        EXPECT_FALSE(ui::Application::isNetworkActivityIndicatorVisible()) << "still shown after the half second";
    }
}
