#include "LocalServers.h"
#include "net/URLConnection.h"
#include "ns/RunLoop.h"
#include "support/ClockJumps.h"

#include <gtest/gtest.h>

using servers::ScriptServer;

namespace {

// What the connection reported, once it ended.
class Ending : public net::URLConnectionDelegate {
public:
    void connectionDidReceiveData(net::URLConnection&, const ns::Data& data) override { body.append(data); }
    void connectionDidFinishLoading(net::URLConnection&) override { ++ends; }
    void connectionDidFailWithError(net::URLConnection&, const ns::Error& theError) override
    {
        ++ends;
        error = theError;
    }
    int ends { 0 };
    ns::Data body;
    std::optional<ns::Error> error;
};

struct LoadCase {
    const char* name;
    const char* path;
    double timeoutInterval;
    double deadlineInterval;
    bool arrives;
};

// Paths of coding_server.py: a head and part of the body, then silence; an answer 0.4 s late; a
// body that trickles a byte every 0.2 s without end.
const LoadCase kLoadCases[] = {
    // Silence past the time-out ends the load, however the clock moved meanwhile.
    { "silence", "/stall", 1, 0, false },
    // An answer that comes within the time-out in real time is taken, even after the clock leapt on.
    { "a late answer", "/slow-redirect/0", 5, 0, true },
    // Bytes that keep coming end at the deadline, even after the clock was set back.
    { "a trickle", "/trickled-script", 5, 2, false },
};

} // namespace

TEST(URLConnectionClockJump, TimeOutsAndDeadlinesRunInRealTime)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    test::StillDeviceClock device;
    for (auto& c : kLoadCases) {
        for (auto& jump : test::kClockJumps) {
            SCOPED_TRACE(std::string(c.name) + ", " + jump.name);
            auto ending = std::make_shared<Ending>();
            auto request = net::URLRequest::requestWithURL(
                server->url(c.path), net::URLRequest::CachePolicy::UseProtocolCachePolicy, c.timeoutInterval);
            auto connection = net::URLConnection::create(request, ending, net::URLConnection::StartImmediately::No);
            connection->setLimits({ 0, c.deadlineInterval });
            connection->start();
            test::jumpClock(device.clock(), jump.seconds);
            // A wait that never ends is cut short, so that the case fails instead of hanging.
            bool ended = ns::RunLoop::main()->runUntilForTesting(
                ns::RunLoopDefaultMode, [&] { return ending->ends > 0; }, 15);
            if (!ended)
                connection->cancel();
            ASSERT_TRUE(ended) << "the load never ended";
            EXPECT_EQ(ending->ends, 1);
            if (c.arrives) {
                ASSERT_FALSE(ending->error) << ending->error->description();
                EXPECT_EQ(ending->body.toString(), "arrived");
            } else {
                ASSERT_TRUE(ending->error);
                EXPECT_EQ(ending->error->code(), net::NSURLErrorTimedOut) << ending->error->description();
            }
        }
    }
}
