#include "HTTPTestSupport.h"

#include "dev/Device.h"
#include "ns/Clock.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/Application.h"

namespace {

// The indicator's changes, in order.
struct IndicatorLog {
    IndicatorLog()
    {
        ui::Application::setNetworkActivityIndicatorObserver([this](bool visible) {
            std::lock_guard lock(mutex);
            changes.push_back(visible);
        });
    }
    ~IndicatorLog() { ui::Application::setNetworkActivityIndicatorObserver(nullptr); }
    std::vector<bool> get()
    {
        std::lock_guard lock(mutex);
        return changes;
    }
    std::mutex mutex;
    std::vector<bool> changes;
};

// Turns the main run loop until it has run everything queued for it so far: the network thread's
// word that the last running request ended, which starts the indicator's half second, among them.
bool mainThreadCaughtUp()
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ns::RunLoop::main()->performSoon([ran] { *ran = true; });
    return runMainUntil([ran] { return ran->load(); });
}

} // namespace

TEST(NetworkActivityIndicator, ShowsWhileRequestsRunAndHidesHalfASecondAfterTheLastEnds)
{
    // The indicator and the checks that hide it are the process's: requests of earlier cases may
    // have left it shown, with their checks due on a clock and a run loop that are gone.
    if (!test::runInOwnProcess())
        return;
    ns::TestEnvironment environment(ns::SystemClock().now());
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    struct UpdateIndicatorAgain {
        ~UpdateIndicatorAgain() { HTRequest::setShouldUpdateNetworkActivityIndicator(true); }
    } updateAgain;
    IndicatorLog log;
    auto first = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
    runRequest(first, Mode::Asynchronous);
    ASSERT_FALSE(first->error());
    ASSERT_TRUE(runMainUntil([] { return !HTRequest::isNetworkInUse(); }));
    ASSERT_TRUE(mainThreadCaughtUp());
    EXPECT_TRUE(ui::Application::isNetworkActivityIndicatorVisible());
    // The next request starts before the half second is over and is still running when it is:
    // the indicator stays until half a second after that one ends.
    environment.advance(0.3);
    EXPECT_TRUE(ui::Application::isNetworkActivityIndicatorVisible());
    auto second = HTRequest::requestWithURL(urlOf(nginx->url("/slow/big.bin")));
    auto recorder = std::make_shared<Recorder>();
    second->setDelegate(recorder);
    second->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return HTRequest::isNetworkInUse(); }));
    environment.advance(0.3);
    EXPECT_TRUE(ui::Application::isNetworkActivityIndicatorVisible());
    second->cancel();
    ASSERT_TRUE(runMainUntil([&] { return recorder->done.load() && !HTRequest::isNetworkInUse(); }));
    ASSERT_TRUE(mainThreadCaughtUp());
    environment.advance(0.3);
    EXPECT_TRUE(ui::Application::isNetworkActivityIndicatorVisible());
    environment.advance(0.3);
    EXPECT_FALSE(ui::Application::isNetworkActivityIndicatorVisible());
    EXPECT_EQ(log.get(), (std::vector<bool> { true, false }));

    // Switched off, requests leave the indicator alone.
    HTRequest::setShouldUpdateNetworkActivityIndicator(false);
    auto third = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
    runRequest(third, Mode::Synchronous);
    environment.advance(1);
    EXPECT_EQ(log.get(), (std::vector<bool> { true, false }));
}

TEST(BackgroundTasks, ARequestHoldsATaskWhileItRunsAndIsCancelledWhenTheAllowanceEnds)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);

    // A request that finishes gives its task back.
    auto quick = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
    quick->setShouldContinueWhenAppEntersBackground(true);
    runRequest(quick, Mode::Asynchronous);
    ASSERT_FALSE(quick->error());
    EXPECT_TRUE(runMainUntil([] { return ui::Application::backgroundTaskCount() == 0; }));
    EXPECT_EQ(quick->backgroundTask(), ui::Application::UIBackgroundTaskInvalid);

    // One still running when the allowance ends is cancelled.
    auto slow = HTRequest::requestWithURL(urlOf(nginx->url("/slow/big.bin")));
    slow->setShouldContinueWhenAppEntersBackground(true);
    slow->setTimeOutSeconds(60);
    auto recorder = std::make_shared<Recorder>();
    slow->setDelegate(recorder);
    slow->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return recorder->count("started") == 1; }));
    EXPECT_EQ(ui::Application::backgroundTaskCount(), 1u);
    EXPECT_NE(slow->backgroundTask(), ui::Application::UIBackgroundTaskInvalid);
    ui::Application::expireBackgroundTasks();
    ASSERT_TRUE(runMainUntil([&] { return recorder->done.load(); }));
    ASSERT_TRUE(slow->error());
    EXPECT_EQ(slow->error()->code(), HTRequestCancelledErrorType);
    EXPECT_TRUE(runMainUntil([] { return ui::Application::backgroundTaskCount() == 0; }));

    // Requests that do not ask for it hold none.
    auto plain = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
    runRequest(plain, Mode::Synchronous);
    EXPECT_EQ(plain->backgroundTask(), ui::Application::UIBackgroundTaskInvalid);
}

TEST(BackgroundTasks, ADeviceWithoutMultitaskingGivesNone)
{
    test::TempDir root;
    test::python("import plistlib, sys\n"
                 "with open(sys.argv[1], 'wb') as f: plistlib.dump({'systemVersion': '3.2'}, f)\n",
        { (root.path() / "device.plist").string() });
    auto device = dev::Device::load(root.path().string());
    ASSERT_FALSE(device.isError());
    ScopedSetting<dev::Device> current(
        [] { return dev::Device::current(); }, dev::Device::setCurrentForTesting, *device);
    EXPECT_FALSE(HTRequest::isMultitaskingSupported());
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    auto request = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
    request->setShouldContinueWhenAppEntersBackground(true);
    runRequest(request, Mode::Synchronous);
    EXPECT_EQ(request->backgroundTask(), ui::Application::UIBackgroundTaskInvalid);
    EXPECT_EQ(ui::Application::backgroundTaskCount(), 0u);
}
