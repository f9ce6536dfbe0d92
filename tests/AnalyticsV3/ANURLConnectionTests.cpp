/*
 * Sends real requests through ANURLConnection to a collection server started by the test, and
 * checks what the handler receives when the body stays below the cap or runs past it. The server's
 * behaviour is picked by name for each case, and the send() helper turns the asynchronous answer
 * into a returned Outcome.
 */
#include "Analytics/ANURLConnection.h"
#include "AnalyticsTestSupport.h"
#include "net/NetError.h"
#include "ns/DispatchQueue.h"

#include <gtest/gtest.h>

namespace {

using antest::AnalyticsFixture;
using antest::CollectServer;

// Copies of the handler's three arguments, which it receives by reference and which need to
// outlive the call.
struct Outcome {
    std::optional<ANURLConnection::Response> response;
    ns::Data data;
    std::optional<ns::Error> error;
};

// Sends one request to the collection server and waits (bounded, on the virtual clock's main run
// loop, which never reaches the time-out) for the handler.
std::optional<Outcome> send(AnalyticsFixture& fixture, const CollectServer& server)
{
    auto request = net::HTTPRequestMessage::create("GET", server.url("/collect?v=1&t=appview"));
    EXPECT_TRUE(request);
    if (!request)
        return std::nullopt;
    std::optional<Outcome> outcome;
    // The handler runs on the main queue, which this thread serves inside waitFor(); blocking here
    // in another way would keep it from running.
    auto connection = ANURLConnection::create(std::move(*request), ns::DispatchQueue::main(),
        [&outcome](const std::optional<ANURLConnection::Response>& response, const ns::Data& data,
            const std::optional<ns::Error>& error) {
            outcome = Outcome { response, data, error };
        });
    if (!fixture.waitFor([&] { return outcome.has_value(); }))
        ADD_FAILURE() << "the request never ended";
    return outcome;
}

TEST(ANURLConnection, AnAnswerPastTheBodyCapFailsAtTheCap)
{
    struct Case {
        const char* behaviour;
        bool fails;
    };
    const Case cases[] = {
        { "200", false },
        { "big", true },
        { "endless", true },
    };
    AnalyticsFixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        auto server = CollectServer::start(c.behaviour);
        ASSERT_TRUE(server);
        auto outcome = send(fixture, *server);
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->response);
        // The status line precedes the body, so the response is there with its 200 even when the
        // body later fails.
        EXPECT_EQ(outcome->response->statusCode, 200);
        // What the connection held never went past its cap, however much the server sent.
        EXPECT_LE(outcome->data.length(), ANURLConnection::kMaxBodyLength);
        if (c.fails) {
            ASSERT_TRUE(outcome->error);
            // Hitting the cap is reported as a network-level parse failure, which tells it apart
            // from a server's error status.
            EXPECT_EQ(outcome->error->domain(), net::kCFErrorDomainCFNetwork);
            EXPECT_EQ(outcome->error->code(), net::kCFErrorHTTPParseFailure);
        } else {
            EXPECT_FALSE(outcome->error) << outcome->error->description();
        }
    }
}

} // namespace
