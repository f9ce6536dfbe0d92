/*
 * Runs peer sessions over an in-process air and over an air of Unix sockets, and checks what each
 * session reports through its callbacks. A recorder turns the callbacks into lines of text, and a
 * pair of sessions with their recorders is shared by both fixtures. Sessions are made available,
 * find each other, connect and only then send. The in-process tests run the environment until idle
 * or advance its clock, while the socket tests mostly wait for a condition. Raw socket clients
 * send hand-made frames to one session, and a last test forks to compare the peer ids of two
 * processes.
 */
#include "dev/InProcessAir.h"
#include "dev/SocketAir.h"
#include "ns/PropertyListSerialization.h"
#include "support/ClockJumps.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Everything one session reported, as lines "<event> <peer name>", with peer ids replaced by the
// names the test gave the sessions.
struct PeerRecorder {
    // Kept in order of arrival, since many tests compare the whole list.
    std::vector<std::string> events;
    std::vector<std::pair<std::string, std::string>> messages;
    std::map<std::string, std::string> names;

    // An id without a name comes back unchanged. The raw clients rely on this: peer 99 is reported
    // as "connected 99".
    std::string name(const std::string& peer) const
    {
        auto it = names.find(peer);
        return it == names.end() ? peer : it->second;
    }

    // How the session answers a connection request: yes, no, or not at all.
    enum class Answer { Accept, Deny, Leave };

    // The callbacks hold this recorder's address, so it must stay in place while the session can
    // call them. Attaching again replaces the callbacks, and so the answer, but keeps the names
    // and what was recorded.
    void attach(dev::PeerSession& session, Answer answer = Answer::Accept)
    {
        // The session stores these callbacks, so a shared pointer in them would keep the session
        // alive for good, and letting go of it in a test would not end it.
        std::weak_ptr<dev::PeerSession> weak = session.shared_from_this();
        dev::PeerSession::Callbacks callbacks;
        callbacks.peerChangedState = [this](const std::string& peer, dev::PeerState state) {
            events.push_back(std::string(dev::peerStateName(state)) + " " + name(peer));
        };
        callbacks.connectionRequest = [this, weak, answer](const std::string& peer) {
            // Recorded before the answer is given, so "request A" stands ahead of whatever the
            // answer brings about.
            events.push_back("request " + name(peer));
            auto session = std::static_pointer_cast<dev::PeerSession>(weak.lock());
            if (!session)
                return;
            // Leave matches neither branch: the request is recorded and stays unanswered.
            if (answer == Answer::Accept)
                EXPECT_FALSE(session->acceptConnectionFromPeer(peer).isError());
            else if (answer == Answer::Deny)
                session->denyConnectionFromPeer(peer);
        };
        callbacks.connectionFailed = [this](const std::string& peer, const ns::Error& error) {
            // The error code ends the line, as in "failed B 3" for an answer that never came in
            // time.
            events.push_back("failed " + name(peer) + " " + std::to_string(error.code()));
        };
        callbacks.receivedData = [this](const ns::Data& data, const std::string& peer) {
            messages.push_back({ name(peer), data.toString() });
        };
        callbacks.failed = [this](const ns::Error&) { events.push_back("session failed"); };
        session.setCallbacks(std::move(callbacks));
    }

    // Compares whole lines, so "disconnected A" does not count as "connected A".
    bool saw(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

// Once attached, the sessions' callbacks point at ra and rb inside this object, so an attached
// pair is not to be moved elsewhere.
struct Pair {
    std::shared_ptr<dev::PeerSession> a;
    std::shared_ptr<dev::PeerSession> b;
    PeerRecorder ra;
    PeerRecorder rb;

    // Needs both sessions to exist. Each recorder learns both names.
    void name()
    {
        for (auto* recorder : { &ra, &rb }) {
            recorder->names[a->peerID()] = "A";
            recorder->names[b->peerID()] = "B";
        }
    }
};

// The members are public because the fault cases reach them through a reference to this base
// class, which protected access would not allow from a test's derived class.
class InProcessAirTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Tests that loop call SetUp again for each round. This lets go of the last round's
        // sessions and empties both recorders, so no recorded event carries over.
        pair = Pair();
        air = dev::InProcessAir::create();
        pair.a = air->createSession("s", "Alice's phone");
        pair.b = air->createSession("s", "Bob's pad");
        pair.name();
        pair.ra.attach(*pair.a);
        pair.rb.attach(*pair.b);
    }

    // Leaves the two sessions linked and the event lists empty, so a test lists only what happens
    // after the connection.
    void connect()
    {
        pair.a->setAvailable(true);
        pair.b->setAvailable(true);
        environment.runUntilIdle();
        pair.a->connectToPeer(pair.b->peerID());
        environment.runUntilIdle();
        ASSERT_TRUE(pair.ra.saw("connected B"));
        ASSERT_TRUE(pair.rb.saw("connected A"));
        pair.ra.events.clear();
        pair.rb.events.clear();
    }

    ns::TestEnvironment environment;
    std::shared_ptr<dev::InProcessAir> air;
    Pair pair;
};

TEST_F(InProcessAirTest, PeersOfOneSessionFindConnectAndTalkInOrder)
{
    // Shares the air but has another session id, so it must neither see the pair nor be seen by
    // it.
    auto stranger = air->createSession("other", "Stranger");
    PeerRecorder rs;
    rs.attach(*stranger);
    stranger->setAvailable(true);
    pair.a->setAvailable(true);
    pair.b->setAvailable(true);
    environment.runUntilIdle();
    EXPECT_EQ(pair.ra.events, std::vector<std::string>({ "available B" }));
    EXPECT_EQ(pair.rb.events, std::vector<std::string>({ "available A" }));
    EXPECT_TRUE(rs.events.empty());

    pair.a->connectToPeer(pair.b->peerID());
    // The other side asking at the same time makes no second link.
    pair.b->connectToPeer(pair.a->peerID());
    // A asked first, so B gets the request and A goes through "connecting". B's own call adds no
    // event on either side.
    environment.runUntilIdle();
    EXPECT_EQ(pair.rb.events, std::vector<std::string>({ "available A", "request A", "connected A" }));
    EXPECT_EQ(pair.ra.events, std::vector<std::string>({ "available B", "connecting B", "connected B" }));
    EXPECT_EQ(pair.a->displayNameForPeer(pair.b->peerID()), "Bob's pad");

    // All three are sent before the loop runs again, so their order has to survive the queueing.
    for (auto text : { "one", "two", "three" })
        ASSERT_FALSE(pair.a->sendData(ns::Data::fromString(text), { pair.b->peerID() }).isError());
    ASSERT_FALSE(pair.b->sendData(ns::Data::fromString("back"), { pair.a->peerID() }).isError());
    environment.runUntilIdle();
    using Messages = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(pair.rb.messages, (Messages { { "A", "one" }, { "A", "two" }, { "A", "three" } }));
    EXPECT_EQ(pair.ra.messages, (Messages { { "B", "back" } }));
}

TEST_F(InProcessAirTest, SendingRefusesPeersThatAreNotConnectedAndOversizedMessages)
{
    connect();
    auto stranger = air->createSession("s", "C");
    // One receiver is linked and the other is not. The send is refused as a whole, so B must not
    // get the message either.
    auto notLinked = pair.a->sendData(ns::Data::fromString("x"), { pair.b->peerID(), stranger->peerID() });
    EXPECT_EQ(notLinked.error().code(), dev::PeerSessionNotConnected);
    ns::Data huge;
    // One byte past the largest size allowed.
    huge.setLength(dev::PeerSession::kMaxMessageSize + 1);
    EXPECT_EQ(pair.a->sendData(huge, { pair.b->peerID() }).error().code(), dev::PeerSessionMessageTooLarge);
    environment.runUntilIdle();
    EXPECT_TRUE(pair.rb.messages.empty()) << "a refused send delivers to nobody";
}

TEST_F(InProcessAirTest, InjectedFaults)
{
    struct Case {
        const char* name;
        std::function<void(InProcessAirTest&)> act;
        std::vector<std::string> eventsOfA;
        std::vector<std::string> eventsOfB;
    };
    // Each case starts from two available sessions that saw each other.
    std::vector<Case> cases {
        { "connect fails",
            [](InProcessAirTest& t) {
                // This fault ends the attempt at once: A never reports "connecting B", and B hears
                // nothing.
                t.air->injectConnectFault(t.pair.b->peerID(), dev::InProcessAir::ConnectFault::Fail);
                t.pair.a->connectToPeer(t.pair.b->peerID());
                t.environment.runUntilIdle();
            },
            { "failed B 5" }, {} },
        { "connect times out after the caller's time-out",
            [](InProcessAirTest& t) {
                t.air->injectConnectFault(t.pair.b->peerID(), dev::InProcessAir::ConnectFault::TimeOut);
                t.pair.a->connectToPeer(t.pair.b->peerID());
                // No time-out is passed here, so the default applies: still waiting at 14.9
                // seconds, given up by 14.9 + 0.2 = 15.1.
                t.environment.advance(14.9);
                EXPECT_FALSE(t.pair.ra.saw("failed B 3"));
                t.environment.advance(0.2);
            },
            { "connecting B", "failed B 3" }, {} },
        { "the peer refuses",
            [](InProcessAirTest& t) {
                // Replaces the accepting answer from SetUp. The next round's SetUp attaches an
                // accepting one again.
                t.pair.rb.attach(*t.pair.b, PeerRecorder::Answer::Deny);
                t.pair.a->connectToPeer(t.pair.b->peerID());
                t.environment.runUntilIdle();
            },
            { "connecting B", "failed B 4" }, { "request A" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new air and new sessions for each case, so an injected fault or a changed answer does
        // not reach the next one.
        SetUp();
        pair.a->setAvailable(true);
        pair.b->setAvailable(true);
        environment.runUntilIdle();
        // Drops the "available" lines, which the cases' expected lists leave out.
        pair.ra.events.clear();
        pair.rb.events.clear();
        c.act(*this);
        EXPECT_EQ(pair.ra.events, c.eventsOfA);
        EXPECT_EQ(pair.rb.events, c.eventsOfB);
        EXPECT_TRUE(pair.a->connectedPeers().empty());
    }
}

// The wait for a peer's answer is real time: the clock set on does not end it at once, the clock
// set back does not hold it for the hour or the day.
TEST_F(InProcessAirTest, AnAnswerWaitRunsInRealTimeWhateverTheClockDoes)
{
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        SetUp();
        pair.a->setAvailable(true);
        pair.b->setAvailable(true);
        environment.runUntilIdle();
        // With this fault no answer comes, so only the time-out can end the attempt.
        air->injectConnectFault(pair.b->peerID(), dev::InProcessAir::ConnectFault::TimeOut);
        pair.a->connectToPeer(pair.b->peerID(), 15);
        // The jump comes after the wait has begun. A deadline kept in wall-clock time would then
        // be passed at once or pushed far away.
        test::jumpClock(environment.clock(), jump.seconds);
        environment.advance(10);
        EXPECT_FALSE(pair.ra.saw("failed B 3")) << "given up at the jump";
        // 10 + 6 = 16 seconds of real time have gone by, one more than the time-out of 15.
        environment.advance(6);
        EXPECT_TRUE(pair.ra.saw("failed B 3")) << "still waiting past the time-out";
    }
}

TEST_F(InProcessAirTest, DroppedMessagesDisconnectsAndFailures)
{
    connect();
    // Affects one message in one direction. The sender is not told: both sends below succeed, and
    // only "kept" arrives.
    air->dropNextMessage(pair.a->peerID(), pair.b->peerID());
    ASSERT_FALSE(pair.a->sendData(ns::Data::fromString("lost"), { pair.b->peerID() }).isError());
    ASSERT_FALSE(pair.a->sendData(ns::Data::fromString("kept"), { pair.b->peerID() }).isError());
    environment.runUntilIdle();
    ASSERT_EQ(pair.rb.messages.size(), 1u);
    EXPECT_EQ(pair.rb.messages[0].second, "kept");

    // A broken link is noticed on both sides, and peers still advertising see each other again.
    air->disconnect(pair.a->peerID(), pair.b->peerID());
    environment.runUntilIdle();
    EXPECT_EQ(pair.ra.events, std::vector<std::string>({ "disconnected B", "available B" }));
    EXPECT_EQ(pair.rb.events, std::vector<std::string>({ "disconnected A", "available A" }));

    // Linked again so that the failure below meets a live connection.
    pair.a->connectToPeer(pair.b->peerID());
    environment.runUntilIdle();
    pair.ra.events.clear();
    pair.rb.events.clear();
    air->failSession(pair.b->peerID());
    environment.runUntilIdle();
    // The failing session first loses its link and then reports its own failure. The other side
    // sees a disconnect and then a peer that is gone, not one to be found again.
    EXPECT_EQ(pair.rb.events, std::vector<std::string>({ "disconnected A", "session failed" }));
    EXPECT_EQ(pair.ra.events, std::vector<std::string>({ "disconnected B", "unavailable B" }));
    EXPECT_FALSE(pair.b->isAvailable());
}

TEST_F(InProcessAirTest, ASessionThatGoesAwayLeavesTheAir)
{
    connect();
    // The recorder holds the session only weakly, so this lets go of the test's one strong
    // reference.
    pair.b.reset();
    environment.runUntilIdle();
    EXPECT_EQ(pair.ra.events, std::vector<std::string>({ "disconnected B", "unavailable B" }));
    EXPECT_TRUE(pair.a->connectedPeers().empty());
}

// The socket air, with both sessions in this process: real sockets in a temporary folder, served
// by the main run loop.
class SocketAirTest : public ::testing::Test {
protected:
    // Unlike the in-process fixture, this does not clear the pair first. A test that calls it
    // again has to do so itself.
    void SetUp() override
    {
        air = dev::SocketAir::create(folder.path().string());
        pair.a = air->createSession("s", "Alice");
        pair.b = air->createSession("s", "Bob");
        pair.name();
        pair.ra.attach(*pair.a);
        pair.rb.attach(*pair.b);
    }

    // Runs the loop until the condition holds or 10 seconds pass, and returns false in the latter
    // case.
    bool waitFor(const std::function<bool()>& condition) { return environment.runUntil(condition, 10); }

    // Both sides ask at once, so a test that starts here also covers crossing requests. The events
    // stay in the lists, and a test that compares them afterwards clears them first.
    void connect()
    {
        pair.a->setAvailable(true);
        pair.b->setAvailable(true);
        ASSERT_TRUE(waitFor([&] { return pair.ra.saw("available B") && pair.rb.saw("available A"); }));
        pair.a->connectToPeer(pair.b->peerID());
        pair.b->connectToPeer(pair.a->peerID());
        ASSERT_TRUE(waitFor([&] { return pair.ra.saw("connected B") && pair.rb.saw("connected A"); }));
    }

    // Declared first and so destroyed last, after the sessions and the air whose sockets lie in
    // it.
    test::TempDir folder;
    ns::TestEnvironment environment;
    std::shared_ptr<dev::SocketAir> air;
    Pair pair;
};

TEST_F(SocketAirTest, PeersConnectOnceAndCarryLargeMessagesIntact)
{
    connect();
    // One entry on each side: the two crossing requests made a single link.
    EXPECT_EQ(pair.a->connectedPeers(), std::vector<std::string>({ pair.b->peerID() }));
    EXPECT_EQ(pair.b->connectedPeers(), std::vector<std::string>({ pair.a->peerID() }));
    EXPECT_EQ(pair.a->displayNameForPeer(pair.b->peerID()), "Bob");
    EXPECT_EQ(pair.b->displayNameForPeer(pair.a->peerID()), "Alice");

    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The bytes run 0, 131, 11 and so on, and repeat every 251. A piece lost or moved by a power
    // of two in length therefore shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 131 % 251);
    ASSERT_FALSE(pair.a->sendData(ns::Data::fromString("first"), { pair.b->peerID() }).isError());
    ASSERT_FALSE(pair.a->sendData(ns::Data::fromString(big), { pair.b->peerID() }).isError());
    // An empty message still counts as a message and must arrive as the third.
    ASSERT_FALSE(pair.a->sendData(ns::Data(), { pair.b->peerID() }).isError());
    ASSERT_TRUE(waitFor([&] { return pair.rb.messages.size() == 3; }));
    EXPECT_EQ(pair.rb.messages[0].second, "first");
    // Compared outside the macro so that a failure does not print megabytes of bytes.
    EXPECT_TRUE(pair.rb.messages[1].second == big);
    EXPECT_EQ(pair.rb.messages[2].second, "");
}

TEST_F(SocketAirTest, StoppingIsSeenAsDisconnectedAndNotFoundAgain)
{
    connect();
    pair.rb.events.clear();
    // Advertising stops before the links are cut, so that A is no longer there to be found when B
    // notices the break.
    pair.a->setAvailable(false);
    pair.a->disconnectFromAllPeers();
    ASSERT_TRUE(waitFor([&] { return pair.rb.saw("disconnected A"); }));
    // Still advertising, B would find A again; A stopped, so it does not.
    environment.runUntil([] { return false; }, 0.3);
    // Another "available A" during the 0.3 seconds above would make this list longer.
    EXPECT_EQ(pair.rb.events, std::vector<std::string>({ "disconnected A" }));
    // Each available session has a socket file named by its peer id in the folder of its session
    // id. Stopping takes A's away.
    EXPECT_FALSE(std::filesystem::exists(folder / ("s/" + pair.a->peerID() + ".sock")));
}

// The wait for a peer's answer is real time: the clock set on does not end it at once, the clock
// set back does not hold it for the hour or the day. The peer hears the request and leaves it.
TEST_F(SocketAirTest, AnAnswerWaitRunsInRealTimeWhateverTheClockDoes)
{
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        // Without this the last round's "failed B 3" would still be recorded and fail the check at
        // 10 seconds, and the old "available" lines would end the wait too early.
        pair = Pair();
        SetUp();
        // B stays reachable and records the request, so the time-out alone ends A's wait.
        pair.rb.attach(*pair.b, PeerRecorder::Answer::Leave);
        pair.a->setAvailable(true);
        pair.b->setAvailable(true);
        ASSERT_TRUE(waitFor([&] { return pair.ra.saw("available B") && pair.rb.saw("available A"); }));
        pair.a->connectToPeer(pair.b->peerID(), 15);
        test::jumpClock(environment.clock(), jump.seconds);
        environment.advance(10);
        EXPECT_FALSE(pair.ra.saw("failed B 3")) << "given up at the jump";
        environment.advance(6);
        EXPECT_TRUE(pair.ra.saw("failed B 3")) << "still waiting past the time-out";
        EXPECT_TRUE(pair.a->connectedPeers().empty());
    }
}

// A client of our own on the wire, speaking raw frames.
struct RawClient {
    int fd { -1 };
    explicit RawClient(const std::string& path)
    {
        // This socket type keeps message boundaries, so one send is one frame on the other side.
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short, so the path always ends in
        // a zero.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // A constructor cannot use the ASSERT macros, which return from the function.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ~RawClient() { ::close(fd); }
    // MSG_NOSIGNAL makes a send on a closed link fail with an error instead of ending the test
    // process with SIGPIPE.
    void send(const std::string& frame) { EXPECT_GE(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), 0); }
    // True when the other side closed the link.
    bool closedByPeer()
    {
        // Zero means the link has ended, and -1 with nothing waiting means it is still open. Each
        // call takes one waiting frame and drops all but its first byte, so repeated calls work
        // through what the session sent before closing.
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

// An 'H' followed by a binary property list with the session id, peer id and display name. The ids
// are taken as given, so a test can also build a hello that must be refused.
std::string hello(const std::string& session, const std::string& peer)
{
    ns::Dictionary dictionary;
    dictionary.set("sessionID", ns::Value(session));
    dictionary.set("peerID", ns::Value(peer));
    dictionary.set("displayName", ns::Value(std::string("Raw")));
    return "H"
        + ns::PropertyListSerialization::dataWithPropertyList(ns::Value(dictionary), ns::PropertyListFormat::Binary)
              ->toString();
}

TEST_F(SocketAirTest, HostileFramesDropTheLinkWithoutAConnection)
{
    pair.b->setAvailable(true);
    auto path = (folder / ("s/" + pair.b->peerID() + ".sock")).string();
    struct Case {
        const char* name;
        std::vector<std::string> frames;
    };
    // Each row is sent on a link of its own and must end with the session closing it. In "a second
    // hello" the first hello is good, which accounts for the one request counted at the end.
    std::vector<Case> cases {
        { "data before hello", { "Dhello" } },
        { "hello of another session", { hello("other", "1") } },
        { "hello that is not a property list", { "Hnot a plist" } },
        { "peer id that is not a number", { hello("s", "../../x") } },
        { "a second hello", { hello("s", "2"), hello("s", "2") } },
        { "oversized frame", { std::string(dev::SocketAir::kMaxFrameSize + 1, 'H') } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(path);
        for (auto& frame : c.frames)
            client.send(frame);
        ASSERT_TRUE(waitFor([&] { return client.closedByPeer(); }));
    }
    // Only the well-formed hello asked to connect.
    EXPECT_EQ(std::count_if(pair.rb.events.begin(), pair.rb.events.end(),
                  [](const std::string& e) { return e.starts_with("request"); }),
        1);
    // Closing bad links must not stop the session itself from advertising.
    EXPECT_TRUE(pair.b->isAvailable());
}

// Many peers streaming long messages at once: the messages still coming in hold no more than the
// session's one bound together. Links whose chunks find no room are dropped; the others' messages
// arrive whole, and the room they took comes back.
TEST_F(SocketAirTest, MessagesComingInOnEveryLinkTogetherStayWithinOneBound)
{
    pair.b->setAvailable(true);
    auto path = (folder / ("s/" + pair.b->peerID() + ".sock")).string();
    constexpr size_t kPeers = 10;
    constexpr size_t kMessage = 12 * 1024 * 1024;
    // Ten messages of 12 MiB make 120 MiB. Were that within the bound, no link would have to be
    // dropped and the test would show nothing.
    static_assert(kPeers * kMessage > dev::PeerSession::kMaxUnfinishedBytes);
    struct Streamer {
        // Owned by pointer, since a copied client would close the same descriptor twice.
        std::unique_ptr<RawClient> client;
        std::string peer;
        // Message bytes only, without the letter that starts each frame.
        size_t sent { 0 };
        bool dropped { false };
    };
    std::vector<Streamer> streamers;
    for (size_t i = 0; i < kPeers; ++i) {
        Streamer streamer { std::make_unique<RawClient>(path), std::to_string(i + 1) };
        streamer.client->send(hello("s", streamer.peer));
        // Each peer is connected before the next one starts, so every link is open when the
        // streaming begins.
        ASSERT_TRUE(waitFor([&] { return pair.rb.saw("connected " + streamer.peer); }));
        streamers.push_back(std::move(streamer));
    }
    // A 'C' frame carries a piece with more to follow, and a 'D' frame carries the last piece.
    const std::string chunk = "C" + std::string(dev::SocketAir::kMaxChunkSize, 'x');
    // Each peer sends what its socket takes without waiting, turn by turn of the main run loop,
    // until its message is all sent but its last chunk, or its link is dropped.
    auto streaming = [&] {
        // The result tells runUntil to stop: true once each peer has either sent its share or been
        // dropped.
        bool busy = false;
        for (auto& streamer : streamers) {
            // The count grows by whole chunks and can end a little above kMessage, so the size
            // checks further down use the count itself.
            if (streamer.dropped || streamer.sent >= kMessage)
                continue;
            busy = true;
            // The receiving session is served by this same thread, so a send that waited for room
            // would never return. A frame goes out whole or not at all, which is why a success
            // counts the full chunk.
            auto sent = ::send(streamer.client->fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                streamer.sent += chunk.size() - 1;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                streamer.dropped = true;
            else if (streamer.client->closedByPeer())
                streamer.dropped = true;
        }
        return !busy;
    };
    ASSERT_TRUE(environment.runUntil(streaming, 300));
    size_t kept = size_t(std::count_if(streamers.begin(), streamers.end(), [](auto& s) { return !s.dropped; }));
    EXPECT_GE(kept, 1u);
    // The kept links hold their unfinished messages at the same moment, so together these must
    // fit: three links, for example, hold at least 36 MiB.
    EXPECT_LE(kept * kMessage, dev::PeerSession::kMaxUnfinishedBytes) << kept << " links kept";
    // No 'D' frame has been sent yet, so no message may be complete.
    EXPECT_TRUE(pair.rb.messages.empty());
    // The links kept end their messages; each arrives whole.
    for (auto& streamer : streamers) {
        if (!streamer.dropped)
            streamer.client->send("Dend");
    }
    ASSERT_TRUE(waitFor([&] { return pair.rb.messages.size() == kept; }));
    for (auto& received : pair.rb.messages) {
        auto from = std::find_if(streamers.begin(), streamers.end(), [&](auto& s) { return s.peer == received.first; });
        ASSERT_NE(from, streamers.end()) << received.first;
        // The 3 is the length of "end", the payload of the closing frame.
        EXPECT_EQ(received.second.size(), from->sent + 3) << received.first;
    }
    // With those messages in, there is room again: a new peer's message of the largest size comes.
    Streamer late { std::make_unique<RawClient>(path), "99" };
    late.client->send(hello("s", late.peer));
    ASSERT_TRUE(waitFor([&] { return pair.rb.saw("connected 99"); }));
    // The streaming lambda refers to this vector, so replacing its contents lets it drive the late
    // peer. Clearing it also closes the earlier clients.
    streamers.clear();
    streamers.push_back(std::move(late));
    ASSERT_TRUE(environment.runUntil(streaming, 300));
    // A drop here would mean that the room taken by the finished messages was not given back.
    ASSERT_FALSE(streamers[0].dropped);
    streamers[0].client->send("Dend");
    ASSERT_TRUE(waitFor([&] { return pair.rb.messages.size() == kept + 1; }));
    EXPECT_EQ(pair.rb.messages.back().second.size(), streamers[0].sent + 3);
}

} // namespace

namespace {

// A device process started by fork from one that already made sessions takes ids of its own: two
// devices with one id would never see each other in a shared air.
TEST(PeerSessionIDs, AForkedProcessTakesIdsOfItsOwn)
{
    ns::TestEnvironment environment;
    auto air = dev::InProcessAir::create();
    // The parent has made ids before it forks.
    auto before = air->createSession("s", "Parent")->peerID();
    // Carries the child's ids back to the parent, one to a line.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports failure only through its exit status and leaves by _exit, so the test
    // runner and the destructors it inherited from the parent do not run a second time.
    if (child == 0) {
        ::close(fds[0]);
        std::string ids;
        for (int i = 0; i < 8; ++i)
            ids += air->createSession("s", "Child")->peerID() + "\n";
        bool written = ::write(fds[1], ids.data(), ids.size()) == ssize_t(ids.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::set<std::string> parent;
    for (int i = 0; i < 8; ++i)
        parent.insert(air->createSession("s", "Parent")->peerID());
    std::string out;
    char buffer[256];
    // Reading ends when no write end is open any more, which is why the parent closes its own copy
    // first.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::istringstream lines(out);
    int shared = 0, read = 0;
    for (std::string id; std::getline(lines, id); ++read) {
        EXPECT_NE(id, before);
        // Adds 1 for each child id that the parent also made after the fork.
        shared += parent.count(id);
    }
    // Makes sure all eight ids came through. With none read, the count of shared ids would be 0 as
    // well.
    EXPECT_EQ(read, 8);
    EXPECT_EQ(shared, 0) << out;
}

} // namespace
