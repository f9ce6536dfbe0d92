/*
 * Runs HTTP streams against local servers and checks what their clients get to see: events,
 * bodies, errors and connection reuse. A test usually opens a stream through openStream, whose
 * callback records into an Outcome, and then turns the run loop with runUntilDone in the same mode
 * until the stream ends or fails. The callbacks are expected on the test's own thread while the
 * loop turns, so Outcome has no lock. It is captured by reference and has to outlive the stream's
 * events. The pipelining test uses no stream and drives a connection and the response parser by
 * hand.
 */
#include "LocalServers.h"
#include "net/ConnectionPool.h"
#include "net/HTTPReadStream.h"
#include "net/HTTPResponseParser.h"
#include "net/NetError.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>

using net::HTTPReadStream;

namespace {

// What one stream reported. The callback in openStream only ever sets the three flags, so a flag
// once true stays true for the checks after the run.
struct Outcome {
    // Holds every event in order of arrival, including the offers of bytes that were left unread.
    std::vector<unsigned> events;
    std::string body;
    bool ended { false };
    bool failed { false };
    bool offThread { false };
    // How many offers of bytes the client leaves alone before it reads.
    int offersToLeaveUnread { 0 };
};

// Opens a stream for a GET scheduled on the calling thread's run loop in `mode`, collecting
// what it reports.
std::shared_ptr<HTTPReadStream> openStream(const std::string& url, const std::string& mode, Outcome& outcome,
    std::optional<net::TLSSettings> tls = std::nullopt)
{
    auto message = net::HTTPRequestMessage::create("GET", url);
    EXPECT_TRUE(message);
    auto stream = HTTPReadStream::create(*message);
    if (tls)
        stream->setTLSSettings(*tls);
    auto runLoop = ns::RunLoop::current();
    // The stream keeps its client callback, so a strong pointer captured in it would be a cycle
    // that keeps the stream alive for good.
    std::weak_ptr<HTTPReadStream> weak = stream;
    stream->setClient(
        HTTPReadStream::HasBytesAvailable | HTTPReadStream::ErrorOccurred | HTTPReadStream::EndEncountered,
        [&outcome, weak, runLoop](HTTPReadStream::Event event) {
            if (ns::RunLoop::current() != runLoop)
                outcome.offThread = true;
            outcome.events.push_back(event);
            auto s = weak.lock();
            if (event == HTTPReadStream::HasBytesAvailable) {
                // The event is already recorded at this point, so an ignored offer still counts.
                // With 2 to leave, the first and second offers return here and the third one
                // reads.
                if (outcome.offersToLeaveUnread > 0) {
                    --outcome.offersToLeaveUnread;
                    return;
                }
                // One read for each offer. A body above 4096 bytes therefore arrives whole only if
                // the stream goes on offering what remains.
                uint8_t buffer[4096];
                long count = s->read(buffer, sizeof buffer);
                if (count > 0)
                    outcome.body.append(reinterpret_cast<char*>(buffer), size_t(count));
            } else if (event == HTTPReadStream::EndEncountered) {
                outcome.ended = true;
            } else {
                outcome.failed = true;
            }
        });
    // Scheduled before it is opened, so that the first event already has a run loop and mode to
    // arrive in.
    stream->schedule(runLoop, mode);
    // Opening succeeds even for streams that fail later: a refused certificate or an unknown host
    // is reported as an event, not by this result.
    EXPECT_TRUE(stream->open());
    return stream;
}

// Stops at the end or at an error, whichever comes first, so a true result does not mean success;
// callers check `ended` or `failed` afterwards. The mode must be the one the stream is scheduled
// in, or its events never come.
bool runUntilDone(const std::string& mode, Outcome& outcome)
{
    return ns::RunLoop::current()->runUntilForTesting(
        mode, [&] { return outcome.ended || outcome.failed; }, 20);
}

} // namespace

// Turns the wrong mode first, then the right one. The first run waits for an event that must not
// come, so it uses up its whole 0.3 when the stream behaves.
TEST(HTTPReadStream, DeliversItsEventsOnlyInTheModeItIsScheduledIn)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    Outcome outcome;
    auto stream = openStream(nginx->url("/big.bin"), "PrivateMode", outcome);
    // The default mode serves nothing of the stream.
    ns::RunLoop::current()->runUntilForTesting(
        ns::RunLoopDefaultMode, [&] { return !outcome.events.empty(); }, 0.3);
    EXPECT_TRUE(outcome.events.empty());
    ASSERT_TRUE(runUntilDone("PrivateMode", outcome));
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.offThread);
    EXPECT_EQ(outcome.body, test::readFile(nginx->root() / "big.bin"));
    auto head = stream->responseHeader();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->statusCode, 200);
    EXPECT_EQ(outcome.events.back(), HTTPReadStream::EndEncountered);
}

// A stream hears most of its answer straight from its descriptor; what its client leaves unread
// is offered again on a later turn of the modes it is scheduled in, and of no other.
TEST(HTTPReadStream, BytesTheClientLeavesUnreadAreOfferedAgainOnALaterTurn)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    Outcome outcome;
    // Two offers ignored and one read make at least three, the number checked at the end. The body
    // is only a few bytes, so a single read empties it.
    outcome.offersToLeaveUnread = 2;
    auto offers
        = [&] { return std::count(outcome.events.begin(), outcome.events.end(), HTTPReadStream::HasBytesAvailable); };
    auto stream = openStream(nginx->url("/ok.txt"), "PrivateMode", outcome);
    // Stops at the first offer, which leaves the bytes unread while the default mode is turned
    // next.
    ASSERT_TRUE(ns::RunLoop::current()->runUntilForTesting(
        "PrivateMode", [&] { return offers() == 1; }, 20));
    // The bytes left unread wait for the stream's own mode.
    ns::RunLoop::current()->runUntilForTesting(
        ns::RunLoopDefaultMode, [&] { return offers() > 1; }, 0.3);
    EXPECT_EQ(offers(), 1);
    ASSERT_TRUE(runUntilDone("PrivateMode", outcome));
    EXPECT_TRUE(outcome.ended);
    EXPECT_GE(offers(), 3);
    EXPECT_EQ(outcome.body, test::readFile(nginx->root() / "ok.txt"));
}

TEST(HTTPReadStream, StreamsWithOneSharingKeyShareTheirConnection)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    // Runs one request to its end and tells whether it went over a connection that was already
    // open. The body is read only to let the stream reach its end, and is thrown away.
    auto fetch = [&](const std::string& key) {
        Outcome outcome;
        auto message = net::HTTPRequestMessage::create("GET", nginx->url("/ok.txt"));
        auto stream = HTTPReadStream::create(*message);
        stream->setShouldAttemptPersistentConnection(true);
        stream->setConnectionSharingKey(key);
        // Capturing the local `stream` by reference makes no cycle, and the variable lives until
        // the loop has finished turning.
        stream->setClient(
            HTTPReadStream::HasBytesAvailable | HTTPReadStream::ErrorOccurred | HTTPReadStream::EndEncountered,
            [&](HTTPReadStream::Event event) {
                uint8_t buffer[64];
                if (event == HTTPReadStream::HasBytesAvailable)
                    stream->read(buffer, sizeof buffer);
                outcome.ended = event == HTTPReadStream::EndEncountered;
                outcome.failed = event == HTTPReadStream::ErrorOccurred;
            });
        stream->schedule(ns::RunLoop::current(), ns::RunLoopDefaultMode);
        stream->open();
        EXPECT_TRUE(runUntilDone(ns::RunLoopDefaultMode, outcome));
        EXPECT_TRUE(outcome.ended);
        return stream->reusedConnection();
    };
    // The first request opens a connection and the second reuses it. Key "2" must not borrow it
    // and opens its own, and the fourth request finds the connection of key "1" still there.
    EXPECT_FALSE(fetch("1"));
    EXPECT_TRUE(fetch("1"));
    EXPECT_FALSE(fetch("2"));
    EXPECT_TRUE(fetch("1"));
    auto log = nginx->accessLog(4);
    ASSERT_EQ(log.size(), 4u);
    // The text before the first space in a log line identifies the connection, so the first and
    // last requests must show the same one.
    EXPECT_EQ(log[0].substr(0, log[0].find(' ')), log[3].substr(0, log[3].find(' ')));
}

// Sends three requests in one go on a single connection and cuts the answers apart again from one
// run of bytes.
TEST(HTTPReadStream, PipelinedResponsesAreReadOneAfterTheOther)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    auto connection = net::Connection::open("127.0.0.1", nginx->port(), nullptr);
    ASSERT_FALSE(connection.isError());
    auto& c = *connection.value();
    // Waits up to 10 seconds for the socket to be ready in the direction the connection asked for;
    // a time-out gives false and fails the caller's assertion.
    auto wait = [&](net::Connection::Want want) {
        pollfd fd { c.fd(), short(want == net::Connection::Want::Read ? POLLIN : POLLOUT), 0 };
        return poll(&fd, 1, 10000) == 1;
    };
    // Establishing goes in steps: each call says what it waits for, and Nothing means the
    // connection is ready.
    while (true) {
        auto want = c.establish();
        ASSERT_FALSE(want.isError());
        if (*want == net::Connection::Want::Nothing)
            break;
        ASSERT_TRUE(wait(*want));
    }
    std::string requests;
    for (auto path : { "/ok.txt", "/gzip/text.txt", "/204" })
        requests += net::HTTPRequestMessage::create("GET", nginx->url(path))->serialize();
    net::Connection::Want want;
    size_t sent = 0;
    // A write may take only part of the bytes, so the next one starts again from `sent`.
    while (sent < requests.size()) {
        auto count = c.write(reinterpret_cast<const uint8_t*>(requests.data()) + sent, requests.size() - sent, want);
        ASSERT_FALSE(count.isError());
        if (want != net::Connection::Want::Nothing) {
            ASSERT_TRUE(wait(want));
        }
        sent += *count;
    }
    std::vector<std::string> bodies;
    std::vector<int> statuses;
    std::string pending;
    net::HTTPResponseParser parser;
    std::vector<uint8_t> body;
    while (statuses.size() < 3) {
        // Bytes in hand are parsed before more are read. One read can bring all three answers, and
        // another read would then wait for data the server has no reason to send.
        if (!pending.empty()) {
            auto used = parser.feed({ reinterpret_cast<const uint8_t*>(pending.data()), pending.size() }, body);
            ASSERT_FALSE(used.isError());
            // Only what the parser used is removed; the rest is the start of the next answer.
            pending.erase(0, *used);
            if (parser.isComplete()) {
                statuses.push_back(parser.head().statusCode);
                bodies.emplace_back(body.begin(), body.end());
                body.clear();
                // A parser serves a single response, so the next one starts with a new parser and
                // an empty body.
                parser = net::HTTPResponseParser();
                continue;
            }
        }
        uint8_t buffer[65536];
        auto count = c.read(buffer, sizeof buffer, want);
        ASSERT_FALSE(count.isError());
        if (want != net::Connection::Want::Nothing) {
            ASSERT_TRUE(wait(want));
            continue;
        }
        // Zero bytes with nothing to wait for means that the server closed the connection.
        ASSERT_GT(*count, 0u) << "the server closed early";
        pending.append(reinterpret_cast<char*>(buffer), *count);
    }
    EXPECT_EQ(statuses, (std::vector<int> { 200, 200, 204 }));
    EXPECT_EQ(bodies[0], "ok\n");
    EXPECT_EQ(bodies[1], test::readFile(nginx->root() / "gzip" / "text.txt"));
    EXPECT_EQ(bodies[2], "");
    auto log = nginx->accessLog(3);
    ASSERT_EQ(log.size(), 3u);
    // If the first line starts with "5 ", the third has to start with "5 3 ": the same connection,
    // at its third request. The comparison relies on a connection number of one digit.
    EXPECT_EQ(log[2].substr(0, 4), log[0].substr(0, 2) + "3 ");
}

// The order of the blocks matters: the untrusted case has to run before the server's authority is
// added, because that addition is not tied to one stream and also serves the blocks after it.
TEST(HTTPReadStream, ChecksTheServersCertificate)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    {
        Outcome outcome;
        auto stream = openStream(nginx->tlsURL("/ok.txt"), ns::RunLoopDefaultMode, outcome);
        ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, outcome));
        ASSERT_TRUE(outcome.failed);
        EXPECT_EQ(stream->error()->domain(), net::NSOSStatusErrorDomain);
        EXPECT_EQ(stream->error()->code(), net::errSSLNoRootCert);
    }
    ASSERT_TRUE(net::TLSSettings::addTrustedCertificateFile(nginx->caPath().string()));
    {
        Outcome outcome;
        auto stream = openStream(nginx->tlsURL("/ok.txt"), ns::RunLoopDefaultMode, outcome);
        ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, outcome));
        ASSERT_TRUE(outcome.ended) << stream->error()->description();
        EXPECT_EQ(outcome.body, "ok\n");
    }
    {
        // The chain is trusted by now, so the wrong name alone causes this failure, and with a
        // different code from the missing root.
        net::TLSSettings tls;
        tls.peerName = "www.example.com";
        Outcome outcome;
        auto stream = openStream(nginx->tlsURL("/ok.txt"), ns::RunLoopDefaultMode, outcome, tls);
        ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, outcome));
        ASSERT_TRUE(outcome.failed);
        EXPECT_EQ(stream->error()->code(), net::errSSLBadCert);
    }
    {
        // Same wrong name as before, but peerNameIsNull takes precedence and no name is compared.
        net::TLSSettings tls;
        tls.peerNameIsNull = true;
        tls.peerName = "www.example.com";
        Outcome outcome;
        auto stream = openStream(nginx->tlsURL("/ok.txt"), ns::RunLoopDefaultMode, outcome, tls);
        ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, outcome));
        EXPECT_TRUE(outcome.ended);
    }
}

TEST(HTTPReadStream, CountsTheBodyBytesWritten)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    auto message = net::HTTPRequestMessage::create("POST", nginx->url("/method"));
    std::string payload(100000, 'p');
    // The length is set by hand because the body comes from a separate source and is not part of
    // the message.
    message->setHeader("Content-Length", std::to_string(payload.size()));
    auto stream
        = HTTPReadStream::create(*message, std::make_unique<net::DataBodySource>(ns::Data::fromString(payload)));
    Outcome outcome;
    stream->setClient(
        HTTPReadStream::HasBytesAvailable | HTTPReadStream::ErrorOccurred | HTTPReadStream::EndEncountered,
        [&](HTTPReadStream::Event event) {
            uint8_t buffer[256];
            if (event == HTTPReadStream::HasBytesAvailable) {
                long count = stream->read(buffer, sizeof buffer);
                if (count > 0)
                    outcome.body.append(reinterpret_cast<char*>(buffer), size_t(count));
            }
            outcome.ended = event == HTTPReadStream::EndEncountered;
            outcome.failed = event == HTTPReadStream::ErrorOccurred;
        });
    stream->schedule(ns::RunLoop::current(), ns::RunLoopDefaultMode);
    stream->open();
    ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, outcome));
    EXPECT_TRUE(outcome.ended);
    // Counts the body alone: the request line and headers would push the number above 100000.
    EXPECT_EQ(stream->requestBytesWritten(), payload.size());
    // The server answers with the method and the length it saw; "POST|100000" is 11 characters
    // long.
    EXPECT_EQ(outcome.body.substr(0, 11), "POST|100000");
}

// When only the close marks the end of a body, a cut connection looks just like a finished one.
// The TLS close notification tells them apart, so without it the stream must fail rather than pass
// off a partial body as whole.
TEST(HTTPReadStream, ABodyOnlyTheEndOfATLSConnectionDelimitsNeedsTheCloseNotification)
{
    auto server = servers::ScriptServer::start("tls_close_server.py");
    ASSERT_TRUE(server);
    // The pattern repeats every 251 bytes, out of step with the 4096-byte reads: a lost block
    // would shift what follows by 80 and show up in the comparison. 5000 bytes also need more than
    // one read.
    std::string expected;
    for (int i = 0; i < 5000; ++i)
        expected += char(i % 251);
    struct Case {
        const char* path;
        int errorCode; // 0: the body arrives whole
        const char* errorDomain;
    };
    // The last row is the reverse case: the close is announced properly, but fewer bytes came than
    // the length promised, so it counts as a lost connection and not as a TLS error.
    const Case cases[] = {
        { "/until-close-notify", 0, "" },
        { "/until-close-abrupt", net::errSSLClosedNoNotify, net::NSOSStatusErrorDomain },
        { "/gzip-until-close-abrupt", net::errSSLClosedNoNotify, net::NSOSStatusErrorDomain },
        // A length or chunks say where the body ends, whatever follows it.
        { "/length-abrupt", 0, "" },
        { "/chunked-abrupt", 0, "" },
        { "/short-length-notify", net::kCFErrorHTTPConnectionLost, net::kCFErrorDomainCFNetwork },
    };
    // Chain and name checks are off so that the way the connection ends is the only thing that can
    // fail a case.
    net::TLSSettings tls;
    tls.validatesCertificateChain = false;
    tls.peerNameIsNull = true;
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome outcome;
        auto url = "https://127.0.0.1:" + std::to_string(server->port()) + c.path;
        auto stream = openStream(url, ns::RunLoopDefaultMode, outcome, tls);
        ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, outcome));
        if (!c.errorCode) {
            ASSERT_TRUE(outcome.ended) << stream->error()->description();
            EXPECT_EQ(outcome.body, expected);
            continue;
        }
        ASSERT_TRUE(outcome.failed);
        EXPECT_EQ(stream->error()->domain(), c.errorDomain);
        EXPECT_EQ(stream->error()->code(), c.errorCode) << stream->error()->description();
    }
}

TEST(HTTPReadStream, AHostNameIsLookedUpWithoutHoldingUpTheRunLoop)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    // Keeps lookups waiting until release is called, and counts those started and answered. It has
    // to exist before the stream is opened.
    servers::HeldResolver resolver;
    auto port = std::to_string(nginx->port());
    Outcome held;
    auto heldStream = openStream("http://slow.lookup.test:" + port + "/ok.txt", ns::RunLoopDefaultMode, held);
    // Opening came back with the lookup still going.
    EXPECT_EQ(resolver.lookupsAnswered(), 0);
    // Waits until the lookup is really under way; otherwise the second stream could finish before
    // it began and prove nothing.
    ASSERT_TRUE(ns::RunLoop::current()->runUntilForTesting(
        ns::RunLoopDefaultMode, [&] { return resolver.lookupsStarted() == 1; }, 20));

    // Another stream on the same run loop is served meanwhile.
    Outcome quick;
    auto quickStream = openStream(nginx->url("/ok.txt"), ns::RunLoopDefaultMode, quick);
    ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, quick));
    EXPECT_TRUE(quick.ended);
    EXPECT_EQ(quick.body, "ok\n");
    EXPECT_TRUE(held.events.empty());
    EXPECT_EQ(resolver.lookupsAnswered(), 0);

    resolver.release();
    ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, held));
    ASSERT_TRUE(held.ended) << heldStream->error()->description();
    EXPECT_EQ(held.body, "ok\n");
    // Wherever the lookup waited, its result has to reach the client on the run loop the stream
    // was scheduled on.
    EXPECT_FALSE(held.offThread);

    // A name that stands for no address fails the stream as a host that cannot be found.
    Outcome nowhere;
    auto nowhereStream = openStream("http://nowhere.lookup.test:" + port + "/ok.txt", ns::RunLoopDefaultMode, nowhere);
    ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, nowhere));
    ASSERT_TRUE(nowhere.failed);
    EXPECT_EQ(nowhereStream->error()->domain(), net::kCFErrorDomainCFNetwork);
    EXPECT_EQ(nowhereStream->error()->code(), net::kCFURLErrorCannotFindHost);
}

TEST(HTTPReadStream, AStreamClosedDuringItsLookupLeavesItBehindUnharmed)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    servers::HeldResolver resolver;
    {
        // Outcome and stream both go away at the end of this block while the lookup is still held,
        // so a late answer that touched either would use freed memory.
        Outcome outcome;
        auto stream = openStream(
            "http://slow.lookup.test:" + std::to_string(nginx->port()) + "/ok.txt", ns::RunLoopDefaultMode, outcome);
        ASSERT_TRUE(ns::RunLoop::current()->runUntilForTesting(
            ns::RunLoopDefaultMode, [&] { return resolver.lookupsStarted() == 1; }, 20));
        stream->close();
    }
    // The lookup ends with nobody listening; the next stream is served as usual.
    resolver.release();
    Outcome next;
    auto stream = openStream(nginx->url("/ok.txt"), ns::RunLoopDefaultMode, next);
    ASSERT_TRUE(runUntilDone(ns::RunLoopDefaultMode, next));
    EXPECT_TRUE(next.ended);
    // Checks that the abandoned lookup did run to its end; without this the test could pass before
    // the late answer had come.
    EXPECT_TRUE(ns::RunLoop::current()->runUntilForTesting(
        ns::RunLoopDefaultMode, [&] { return resolver.lookupsAnswered() == 1; }, 20));
}
