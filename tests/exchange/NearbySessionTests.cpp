/*
 * Runs RollSessionHandler conversations between simulated devices in one process and checks the
 * peer tables, signals and contents that each side ends with. The fixture's add gives a device its
 * blocks, starts its handler on the shared in-process air and pumps the environment, so the
 * devices have met by the time it returns. The blocks write what they hear into the SessionDevice
 * record, with peer IDs turned into short names, and the tests compare those records. Effects
 * reach the other side while the environment runs, so an action is usually followed by
 * runUntilIdle before it is checked. The last test bypasses the air and hands archives straight to
 * a receiver.
 */
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/InProcessAir.h"
#include "exchange/RollSessionHandler.h"
#include "ns/KeyedArchiver.h"
#include "ns/Log.h"
#include "ns/Sandbox.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

// One device's handler with everything its blocks were told.
struct SessionDevice {
    std::shared_ptr<RollSessionHandler> handler;
    std::string name;
    // Read through requestRoleBlock whenever the handler asks, so a test can change it after add:
    // peers met earlier keep what they heard, later ones hear the new role.
    RollRole role { RollRoleReceiver };
    // Whether its screen keeps the content it gets: then it confirms it and is free again.
    bool takesContent { true };
    // One line per signal, as its number, the brief and the sender's name. A signal without a
    // brief shows "(null)", as in "5 (null) from S".
    std::vector<std::string> signals;
    std::vector<std::string> contents;
    ns::Dictionary lastTable;
    // The bytes of the last request picture heard, as they came.
    ns::Data lastThumbnail;
};

// Keeps the devices of one test together with the air they share. Peers are compared by name
// because the handlers know them by session IDs, which a test cannot write down in advance.
class NearbyConversation : public ::testing::Test {
protected:
    // Points the sandbox at this test's own temporary directory before a handler exists, so tests
    // do not see each other's files.
    void SetUp() override { ns::Sandbox::setDeviceRoot(root.path().string()); }

    SessionDevice& add(const std::string& name, RollRole role)
    {
        // Held by pointer because the blocks below capture the record's raw address, and the
        // references that add returns are used after later adds. A vector of plain records would
        // move them when it grows and leave both dangling.
        auto device = std::make_unique<SessionDevice>();
        device->name = name;
        device->role = role;
        auto* d = device.get();
        // The handler calls this for its session, and again when it is started after a stop. The
        // name is captured by value, since the parameter may be gone by the second call.
        d->handler = RollSessionHandler::create(
            [this, name](const std::string& sessionID) { return air->createSession(sessionID, name); });
        d->handler->requestRoleBlock = [d](const std::string&) { return d->role; };
        d->handler->availablePeersDidChangBlock = [d](const ns::Dictionary& table) { d->lastTable = table; };
        // Signals are kept in the order heard, so a test can compare a whole conversation. The
        // thumbnail is overwritten each time, and so belongs to the latest signal, whichever that
        // was.
        d->handler->signalBlcok
            = [this, d](int signal, const ns::Data& thumbnail, const std::string& brief, const std::string& peer) {
                  d->signals.push_back(std::to_string(signal) + " " + brief + " from " + nameOf(peer));
                  d->lastThumbnail = thumbnail;
              };
        // Plays the screen. The confirmation moves the sender from Sending to Done, and the second
        // call frees the senders queued while this device was busy. With takesContent off neither
        // happens, and a test must say so itself.
        d->handler->receiveDataBlock = [this, d](const ns::Data& content, const std::string& peer) {
            d->contents.push_back(content.toString() + " from " + nameOf(peer));
            if (d->takesContent) {
                d->handler->confirmReceiptFromPeerID(peer);
                d->handler->tellWaitingPeersReady();
            }
        };
        // Listed before it starts, because other devices' blocks may hear of it while the
        // environment is pumped and nameOf finds names in this list. Started first, it could be
        // recorded as "?".
        devices.push_back(std::move(device));
        d->handler->start();
        environment.runUntilIdle();
        return *d;
    }

    // Needs a device that has a session. nameOf checks for one before calling this, as a stopped
    // device may still be in the list.
    std::string idOf(const SessionDevice& device) { return device.handler->rollSession()->peerID(); }
    // Answers "?" when no listed device has a session with this ID, so an unexpected peer shows up
    // as a readable mismatch in the compared text.
    std::string nameOf(const std::string& peer)
    {
        for (auto& device : devices) {
            if (device->handler->rollSession() && idOf(*device) == peer)
                return device->name;
        }
        return "?";
    }

    // "R:Idle S2:Waiting", by name, in table order.
    std::string table(SessionDevice& device)
    {
        // Indexed by the number of the peer state, so the order must follow the values of
        // RollPeerState: 0 reads "Idle", 4 "Sending", 6 "Waiting".
        static const char* names[] = { "Idle", "Selected", "Requested", "Denied", "Sending", "Done", "Waiting" };
        std::string text;
        for (auto& [peer, state] : device.handler->availablePeers()) {
            if (!text.empty())
                text += " ";
            // A value outside 0 to 6 prints "?" and does not read past the end of the array.
            auto value = state.intValue();
            text += nameOf(peer) + ":" + (value >= 0 && value <= 6 ? names[value] : "?");
        }
        return text;
    }

    // Members are destroyed in reverse order. The devices go first, while the air and the
    // environment their handlers use still exist, and the directory goes last.
    test::TempDir root;
    ns::TestEnvironment environment;
    std::shared_ptr<dev::InProcessAir> air = dev::InProcessAir::create();
    std::vector<std::unique_ptr<SessionDevice>> devices;
};

// A small picture with nothing drawn on it. Its 8 by 6 size at scale 1 is what matters: the width
// of 8 must still be there after the picture has been sent as bytes and decoded on the other side.
std::shared_ptr<cg::Image> thumbnailImage()
{
    auto context = cg::BitmapContext::create(cg::Size { 8, 6 }, 1);
    return context->makeImage();
}

// Follows one transfer through all its stages, looking at the sender's table and the receiver's
// last signal after each.
TEST_F(NearbyConversation, SenderAndReceiverFromMeetingToDone)
{
    auto& sender = add("S", RollRoleSender);
    auto& receiver = add("R", RollRoleReceiver);
    // Each announced its role: the receiver dropped the sender from its table.
    EXPECT_EQ(table(sender), "R:Idle");
    EXPECT_EQ(table(receiver), "");
    // The opening exchange: the sender announces itself with signal 5, the receiver answers for
    // its role with 6, which is Ready. Neither carries a brief.
    EXPECT_EQ(receiver.signals, std::vector<std::string>({ "5 (null) from S" }));
    EXPECT_EQ(sender.signals, std::vector<std::string>({ "6 (null) from R" }));

    struct Step {
        const char* what;
        std::function<void()> act;
        const char* senderTable;
        const char* receiverLastSignal;
    };
    // The steps build on each other and must stay in this order. Selecting leaves the receiver's
    // last signal at 5, so the pick is local to the sender. Accepting leaves the sender at
    // "Requested", because the answer is reported through its signal block and not in the table.
    // After the content the table already reads "Done": the receiver's block confirms during the
    // same pump, so "Sending" has passed by the time it is checked.
    std::vector<Step> steps {
        { "select", [&] { sender.handler->selectPeerID(idOf(receiver)); }, "R:Selected", "5 (null) from S" },
        { "request", [&] { sender.handler->sendRequestToPeerIDs({ idOf(receiver) }, "Spring term", thumbnailImage()); },
            "R:Requested", "0 Spring term from S" },
        { "accept", [&] { receiver.handler->acceptRequestFromPeerID(idOf(sender)); }, "R:Requested",
            "0 Spring term from S" },
        { "content", [&] { sender.handler->sendData(ns::Data::fromString("payload"), idOf(receiver)); }, "R:Done",
            "0 Spring term from S" },
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        environment.runUntilIdle();
        EXPECT_EQ(table(sender), step.senderTable);
        EXPECT_EQ(receiver.signals.back(), step.receiverLastSignal);
    }
    // The bytes were stored as they came, so decoding them here proves that the picture survived
    // the trip. The assertion below guards the use of the pointer.
    auto picture = cg::Image::imageWithData(receiver.lastThumbnail);
    ASSERT_NE(picture, nullptr) << "the request's thumbnail arrives as the bytes of its picture";
    EXPECT_EQ(picture->size().width, 8);
    EXPECT_EQ(receiver.contents, std::vector<std::string>({ "payload from S" }));
    // The sender's whole side in order: 6 from the meeting, 1 for the accepted request, 3 for the
    // confirmed content.
    EXPECT_EQ(sender.signals, std::vector<std::string>({ "6 (null) from R", "1 (null) from R", "3 (null) from R" }));
    EXPECT_EQ(sender.lastTable.size(), 1u) << "the table block saw the last state";
}

// The receiver's Ready, sent when the link comes up, can arrive after the sender already picked or
// asked it; it must not turn the peer idle again, or the receiver's Accept finds nothing asked.
TEST_F(NearbyConversation, ALateReadyLeavesAPickOrARequestInFlight)
{
    // One thing the sender does just before the late Ready, and the table expected once both have
    // been delivered.
    struct Case {
        const char* what;
        std::function<void(SessionDevice& sender, const std::string& receiver)> before;
        const char* after;
    };
    // A pick and a request keep their state. The transfer ends as "Done", since the receiver
    // confirms it in the same pump. Waiting is the one state here that Ready does end, so that
    // peer turns "Idle".
    std::vector<Case> cases {
        { "picked", [](SessionDevice& s, const std::string& r) { s.handler->selectPeerID(r); }, "R:Selected" },
        { "asked",
            [](SessionDevice& s, const std::string& r) {
                s.handler->sendRequestToPeerID(r, std::string("T"), nullptr);
            },
            "R:Requested" },
        { "sending", [](SessionDevice& s, const std::string& r) { s.handler->sendData(ns::Data::fromString("x"), r); },
            "R:Done" },
        { "told to wait",
            [](SessionDevice& s, const std::string& r) { s.handler->updatePeerID(r, RollPeerStateWaiting); },
            "R:Idle" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the previous pair, so that names and peer IDs are looked up among this case's
        // devices alone.
        devices.clear();
        auto& sender = add("S", RollRoleSender);
        auto& receiver = add("R", RollRoleReceiver);
        ASSERT_EQ(table(sender), "R:Idle");
        c.before(sender, idOf(receiver));
        // Sent by hand and without pumping in between, so the Ready is handled after the sender
        // has already changed its own table.
        receiver.handler->sendSignal(RollSignalReady, { idOf(sender) });
        environment.runUntilIdle();
        EXPECT_EQ(table(sender), c.after);
        // Both stop and the environment runs before the next pass drops them, so the next pair
        // meets on an air where this one no longer advertises.
        sender.handler->stop();
        receiver.handler->stop();
        environment.runUntilIdle();
    }
}

// The request goes out without a selection first, which shows that selectPeerID is no precondition
// of sendRequestToPeerID.
TEST_F(NearbyConversation, ARefusalMarksThePeerDenied)
{
    auto& sender = add("S", RollRoleSender);
    auto& receiver = add("R", RollRoleReceiver);
    sender.handler->sendRequestToPeerID(idOf(receiver), std::string("Exam"), nullptr);
    environment.runUntilIdle();
    receiver.handler->denyRequestFromPeerID(idOf(sender));
    environment.runUntilIdle();
    EXPECT_EQ(table(sender), "R:Denied");
    EXPECT_TRUE(receiver.contents.empty());
}

TEST_F(NearbyConversation, ABusyReceiverQueuesSendersAndFreesEachOnceAfterATransfer)
{
    auto& first = add("S1", RollRoleSender);
    auto& receiver = add("R", RollRoleReceiver);
    // Changed after S1 has met the receiver. S1 may therefore still send, while S2 and S3 meet a
    // busy device and are told to wait.
    receiver.role = RollRoleBusy;
    auto& second = add("S2", RollRoleSender);
    auto& third = add("S3", RollRoleSender);
    EXPECT_EQ(table(second), "R:Waiting");
    EXPECT_EQ(table(third), "R:Waiting");
    // The receiver remembers the two it turned away. S1 is not among them, having met it before it
    // was busy.
    EXPECT_EQ(receiver.handler->waitingForConnectionPeerIDs().size(), 2u);

    // Arrival runs the receiver's block: confirming turns S1's entry to "Done", then
    // tellWaitingPeersReady sends Ready to S2 and S3 and empties the queue. The role still says
    // busy, so it is this call that frees them and not a change of role.
    first.handler->sendData(ns::Data::fromString("one"), idOf(receiver));
    environment.runUntilIdle();
    EXPECT_EQ(table(first), "R:Done");
    EXPECT_EQ(table(second), "R:Idle");
    EXPECT_EQ(table(third), "R:Idle");
    EXPECT_TRUE(receiver.handler->waitingForConnectionPeerIDs().empty());
    // S2 was told to wait when it met the receiver, so the single Ready it has heard is the one
    // that freed it.
    auto readies = std::count(second.signals.begin(), second.signals.end(), "6 (null) from R");
    EXPECT_EQ(readies, 1);
}

// The session never confirms by itself: content the screen discards leaves its sender sending and
// the waiting senders waiting, until the screen says it is free.
TEST_F(NearbyConversation, ContentTheScreenDiscardsIsNotConfirmedAndFreesNobody)
{
    auto& first = add("S1", RollRoleSender);
    auto& receiver = add("R", RollRoleReceiver);
    receiver.role = RollRoleBusy;
    receiver.takesContent = false;
    auto& second = add("S2", RollRoleSender);
    EXPECT_EQ(table(second), "R:Waiting");

    first.handler->sendData(ns::Data::fromString("junk"), idOf(receiver));
    environment.runUntilIdle();
    EXPECT_EQ(receiver.contents, std::vector<std::string>({ "junk from S1" }));
    // Arrival alone does not finish a transfer: the sender stays at "Sending" until the receiver
    // confirms.
    EXPECT_EQ(table(first), "R:Sending");
    EXPECT_EQ(table(second), "R:Waiting");
    EXPECT_EQ(receiver.handler->waitingForConnectionPeerIDs().size(), 1u);

    // Free again: the waiting sender hears it once, however often it is said.
    receiver.handler->tellWaitingPeersReady();
    // The first call emptied the queue, so this one finds nobody to tell. The count of one Ready
    // below depends on that.
    receiver.handler->tellWaitingPeersReady();
    environment.runUntilIdle();
    EXPECT_EQ(table(second), "R:Idle");
    EXPECT_EQ(std::count(second.signals.begin(), second.signals.end(), "6 (null) from R"), 1);
    EXPECT_TRUE(receiver.handler->waitingForConnectionPeerIDs().empty());
    // Being free again is separate from confirming. S1's content was never confirmed, so its entry
    // does not move.
    EXPECT_EQ(table(first), "R:Sending");
}

// Breaks the link under an open request. The request is forgotten with it: the peer returns as
// "Idle" and would have to be asked again.
TEST_F(NearbyConversation, ALostConnectionIsLoggedAndThePeerComesBackIdle)
{
    std::vector<std::string> logs;
    ns::setLogHandler([&](std::string_view line) { logs.emplace_back(line); });
    auto& sender = add("S", RollRoleSender);
    auto& receiver = add("R", RollRoleReceiver);
    sender.handler->sendRequestToPeerID(idOf(receiver), std::string("x"), nullptr);
    environment.runUntilIdle();
    ASSERT_EQ(table(sender), "R:Requested");
    // Cuts the link from outside, with neither handler having asked for it. The pump that follows
    // covers the loss, the new discovery and the reconnection.
    air->disconnect(idOf(sender), idOf(receiver));
    environment.runUntilIdle();
    // The handler writes into the local vector, so it has to come off before that vector is gone.
    // The lines collected so far stay for the check below.
    ns::setLogHandler({});
    EXPECT_EQ(table(sender), "R:Idle") << "found again, reconnected, and back at the start";
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Connection lost with peerID: " + idOf(receiver)), logs.end());
}

TEST_F(NearbyConversation, StopEmptiesEverythingAndTheNextStartMakesAFreshSession)
{
    auto& sender = add("S", RollRoleSender);
    auto& receiver = add("R", RollRoleReceiver);
    // Kept to compare with the session after the restart, which must be another one.
    auto before = sender.handler->rollSession();
    sender.handler->stop();
    environment.runUntilIdle();
    EXPECT_TRUE(sender.handler->availablePeers().empty());
    EXPECT_TRUE(sender.handler->waitingForConnectionPeerIDs().empty());
    sender.handler->start();
    environment.runUntilIdle();
    EXPECT_NE(sender.handler->rollSession(), before);
    // The receiver kept running throughout, so the restarted sender finds it again and begins at
    // "Idle".
    EXPECT_EQ(table(sender), "R:Idle");
    (void)receiver;
}

TEST_F(NearbyConversation, StartAndStopFromAnotherThreadRunOnTheMainThread)
{
    auto& receiver = add("R", RollRoleReceiver);
    // The thread is joined before the check, so the call has returned by then. That the session
    // still exists shows the stop was handed to the main thread, where the next pump carries it
    // out.
    std::thread([&] { receiver.handler->stop(); }).join();
    EXPECT_NE(receiver.handler->rollSession(), nullptr) << "nothing happens off the main thread";
    environment.runUntilIdle();
    auto& sender = add("S", RollRoleSender);
    EXPECT_EQ(table(sender), "") << "the receiver stopped advertising";
}

// Messages as another device (or an attacker) may send them, straight into the data handler.
TEST_F(NearbyConversation, HostileAndOddMessages)
{
    std::vector<std::string> logs;
    ns::setLogHandler([&](std::string_view line) { logs.emplace_back(line); });
    auto& receiver = add("R", RollRoleReceiver);
    // Packs a dictionary the way the handler expects a message, so a case can vary single entries
    // while the envelope stays valid.
    auto archive = [](ns::Dictionary dictionary) {
        return ns::KeyedArchiver::archivedDataWithRootObject(ns::Value(std::move(dictionary))).release();
    };
    // One character past the limit, so the length is all that is wrong with the brief.
    auto big = std::string(RollSessionHandler::kMaxBriefLength + 1, 'b');
    struct Case {
        const char* name;
        ns::Data message;
        const char* signal; // the signal block's line, or nullptr when ignored
        bool logged;
        // The bytes of the picture handed on: a thumbnail goes on as it came, not decoded (the
        // screen that shows it decodes it, and shows nothing for bytes that are no picture).
        std::string thumbnail;
    };
    // The first group is refused and logged: wrong envelope, wrong kinds, or too long. The others
    // pass with defaults: a missing signal counts as 0, the request, a missing brief shows as
    // "(null)", and the number 12 becomes the text "12". A thumbnail travels as Base64 text, so
    // the four letters "AAAA" come out as three zero bytes.
    std::vector<Case> cases {
        { "not an archive", ns::Data::fromString("hello"), nullptr, true, {} },
        { "an archive of an array",
            ns::KeyedArchiver::archivedDataWithRootObject(ns::Value::array({ ns::Value(1) })).release(), nullptr, true,
            {} },
        { "a signal of another kind", archive({ { "signal", ns::Value(ns::Array {}) } }), nullptr, true, {} },
        { "content that is not bytes", archive({ { "content", ns::Value("text") } }), nullptr, true, {} },
        { "an oversized brief", archive({ { "signal", ns::Value(0) }, { "brief", ns::Value(big) } }), nullptr, true,
            {} },
        // Parts it does not know make a message no shorter: one longer than any peer sends is not
        // read, whatever it holds.
        { "a request padded past any message",
            archive({ { "signal", ns::Value(0) }, { "brief", ns::Value("padded") },
                { "padding", ns::Value(ns::Data(std::vector<uint8_t>(RollSessionHandler::kMaxMessageLength))) } }),
            nullptr, true, {} },
        { "neither content nor signal is a request", archive({}), "0 (null) from S", false, {} },
        { "a thumbnail that is not an image",
            archive({ { "signal", ns::Value(0) }, { "thumbnails", ns::Value("AAAA") } }), "0 (null) from S", false,
            std::string(3, '\0') },
        { "a number as brief", archive({ { "signal", ns::Value(4) }, { "brief", ns::Value(12) } }), "4 12 from S",
            false, {} },
    };
    auto& sender = add("S", RollRoleSender);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a signal, picture or log line left by the previous one
        // cannot satisfy the checks.
        receiver.signals.clear();
        receiver.lastThumbnail = ns::Data();
        logs.clear();
        receiver.handler->receiveData(c.message, idOf(sender));
        // A long message is read off the main thread and handled back on it.
        ASSERT_TRUE(environment.runUntil([&] { return !receiver.handler->isReadingMessages(); }, 60));
        if (c.signal)
            EXPECT_EQ(receiver.signals, std::vector<std::string>({ c.signal }));
        else
            EXPECT_TRUE(receiver.signals.empty());
        // A refused message must leave a log line, and an accepted one must leave none.
        EXPECT_EQ(!logs.empty(), c.logged);
        EXPECT_EQ(receiver.lastThumbnail.toString(), c.thumbnail);
    }
    // Content with a signal beside it is content only.
    receiver.signals.clear();
    // This message is short and is handled within the call, so the checks follow without pumping.
    receiver.handler->receiveData(
        archive({ { "signal", ns::Value(2) }, { "content", ns::Value(ns::Data::fromString("c")) } }), idOf(sender));
    EXPECT_TRUE(receiver.signals.empty());
    EXPECT_EQ(receiver.contents, std::vector<std::string>({ "c from S" }));
    ns::setLogHandler({});
}

} // namespace
