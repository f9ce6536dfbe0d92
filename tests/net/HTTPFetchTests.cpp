#include "LocalServers.h"
#include "net/HTTPFetch.h"
#include "net/NetError.h"
#include "ns/Clock.h"
#include "ns/JSONSerialization.h"
#include "ns/RunLoop.h"
#include "support/Ports.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using net::HTTPFetch;

namespace {

const char* kMode = "FetchTestMode";

std::unique_ptr<servers::ScriptServer> startFetchServer(const std::vector<std::string>& args = {})
{
    return servers::ScriptServer::start((test::sourceDir() / "tests/net/fetch_server.py").string(), args);
}

std::shared_ptr<HTTPFetch> makeFetch(net::HTTPRequestMessage request, std::optional<HTTPFetch::Result>& result,
    size_t maxBodyLength = size_t(1) << 20, double timeout = 20)
{
    HTTPFetch::Options options { kMode, timeout, maxBodyLength, 16 };
    return HTTPFetch::create(std::move(request), ns::RunLoop::current(), std::move(options),
        [&result](HTTPFetch::Result outcome) { result = std::move(outcome); });
}

bool runUntil(const std::function<bool()>& done) { return ns::RunLoop::current()->runUntilForTesting(kMode, done, 20); }

} // namespace

// What the server saw after the redirect: the method and body go on only through a 307 or 308, and
// the fields describing a body go with the body.
TEST(HTTPFetch, FollowsARedirectKeepingTheBodyOnlyWhereTheStatusSaysSo)
{
    auto server = startFetchServer();
    ASSERT_TRUE(server);
    struct Case {
        int status;
        bool keepsBody;
    };
    const Case cases[] = { { 301, false }, { 302, false }, { 303, false }, { 307, true }, { 308, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto request = net::HTTPRequestMessage::create("PUT", server->url("/redirect/" + std::to_string(c.status)));
        ASSERT_TRUE(request);
        request->setHeader("X-Trace", "kept");
        request->setHeader("Content-Length", "11");
        request->setHeader("Content-Encoding", "identity");
        request->setBody(ns::Data::fromString("the payload"));
        std::optional<HTTPFetch::Result> result;
        auto fetch = makeFetch(std::move(*request), result);
        fetch->start();
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
        ASSERT_FALSE(result->error) << result->error->description();
        EXPECT_EQ(result->statusCode, 200);
        auto echo = ns::JSONSerialization::JSONObjectWithData(result->body);
        ASSERT_TRUE(echo) << result->body.toString();
        const auto& seen = echo.value().dictionary();
        const auto& headers = seen.get("headers").dictionary();
        EXPECT_EQ(seen.get("method").string(), c.keepsBody ? "PUT" : "GET");
        EXPECT_EQ(seen.get("body").string(), c.keepsBody ? "the payload" : "");
        EXPECT_EQ(headers.contains("content-length"), c.keepsBody);
        EXPECT_EQ(headers.contains("content-encoding"), c.keepsBody);
        EXPECT_TRUE(headers.contains("x-trace"));
    }
}

// A body past the bound fails the fetch at the bound; one at the bound arrives whole.
TEST(HTTPFetch, BoundsTheBody)
{
    auto server = startFetchServer();
    ASSERT_TRUE(server);
    const size_t bound = 100000;
    for (size_t size : { bound, bound + 1 }) {
        SCOPED_TRACE(size);
        auto request = net::HTTPRequestMessage::create("GET", server->url("/bytes/" + std::to_string(size)));
        ASSERT_TRUE(request);
        std::optional<HTTPFetch::Result> result;
        auto fetch = makeFetch(std::move(*request), result, bound);
        fetch->start();
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->statusCode, 200);
        EXPECT_LE(result->body.length(), bound);
        if (size <= bound) {
            EXPECT_FALSE(result->error);
            EXPECT_EQ(result->body.length(), size);
        } else {
            ASSERT_TRUE(result->error);
            EXPECT_EQ(result->error->code(), net::kCFErrorHTTPParseFailure);
        }
    }
}

// A cancelled fetch never calls its completion, and answers what had arrived.
TEST(HTTPFetch, CancelDropsTheCompletion)
{
    auto server = startFetchServer();
    ASSERT_TRUE(server);
    auto request = net::HTTPRequestMessage::create("GET", server->url("/echo"));
    ASSERT_TRUE(request);
    std::optional<HTTPFetch::Result> result;
    auto fetch = makeFetch(std::move(*request), result);
    fetch->start();
    auto partial = fetch->cancel();
    EXPECT_FALSE(partial.error);
    // Long enough for the server's answer to arrive, were the fetch still listening.
    ns::RunLoop::current()->runUntilForTesting(
        kMode, [&] { return result.has_value(); }, 0.5);
    EXPECT_FALSE(result);
}

// A device sleeps with a request sent and wakes with the clock far on (or, set by hand, back), past
// the fetch's time-out on the clock. The time-out is measured in real time: the answer that came
// while it slept, and the answer still on its way after the jump, are what the fetch delivers (a
// client told "timed out" would send the request again). A server that does not answer still times
// out, after its time-out of real time, whichever way the clock went.
TEST(HTTPFetch, AClockJumpingPastTheTimeOutDeliversTheAnswer)
{
    ns::TestEnvironment environment(1000);
    test::TempDir folder;
    auto server = startFetchServer({ folder.path().string() });
    ASSERT_TRUE(server);
    enum class Answer { BeforeTheJump, AfterTheJump, Never };
    struct Case {
        const char* name;
        double jump;
        Answer answer;
    };
    const Case cases[] = {
        { "hour-on", 3600, Answer::BeforeTheJump },
        { "day-on", 86400, Answer::BeforeTheJump },
        { "hour-back", -3600, Answer::BeforeTheJump },
        { "hour-on-later", 3600, Answer::AfterTheJump },
        { "day-on-later", 86400, Answer::AfterTheJump },
        { "hour-back-later", -3600, Answer::AfterTheJump },
        { "silent-on", 3600, Answer::Never },
        { "silent-back", -3600, Answer::Never },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = net::HTTPRequestMessage::create("GET", server->url(std::string("/held/") + c.name));
        ASSERT_TRUE(request);
        std::optional<HTTPFetch::Result> result;
        // A silent server is given a short time-out, so that the case ends soon in real time.
        auto fetch = makeFetch(std::move(*request), result, size_t(1) << 20, c.answer == Answer::Never ? 0.3 : 60);
        fetch->start();
        // The server holds its answer until told, so the loop cannot have read it.
        ASSERT_TRUE(
            runUntil([&] { return result || std::filesystem::exists(folder / (c.name + std::string(".received"))); }));
        ASSERT_FALSE(result) << (result->error ? result->error->description() : "");
        std::string body = std::string("held ") + c.name;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto release = [&] { test::writeFile(folder / (c.name + std::string(".go")), ""); };
        if (c.answer == Answer::BeforeTheJump) {
            release();
            ASSERT_TRUE(test::waitForUnreadBytesFrom(server->port(), answer.size()));
        }
        environment.clock().set(environment.now() + c.jump);
        ns::RunLoop::wakeAll();
        if (c.answer == Answer::AfterTheJump) {
            // Every timer the jump made due has fired, and the socket is still silent.
            while (ns::RunLoop::current()->runPendingWorkForTesting(kMode)) { }
            ASSERT_FALSE(result) << (result->error ? result->error->description() : "");
            release();
        }
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
        if (c.answer != Answer::Never) {
            ASSERT_FALSE(result->error) << result->error->description();
            EXPECT_EQ(result->statusCode, 200);
            EXPECT_EQ(result->body.toString(), body);
        } else {
            ASSERT_TRUE(result->error);
            EXPECT_EQ(result->error->code(), net::kCFURLErrorTimedOut);
        }
    }
}
