/*
 * Runs the nearby exchange between processes over socket files in a shared directory. The
 * project's side, a session handler or the whole overlay, works in the test process, while its
 * partner is a Python script or the test binary started again. Both get the same air directory,
 * and callbacks set before the start answer signals as they come. The test turns the environment's
 * loop until a condition holds, then reaps the partner and compares what both sides recorded.
 * Payloads are encrypted by openssl, so the project's own code never checks itself.
 */
#include "AppTestSupport.h"
#include "dev/Device.h"
#include "dev/SocketAir.h"
#include "exchange/ExchangePayload.h"
#include "exchange/NearbyViewController.h"
#include "exchange/RollSessionHandler.h"
#include "kit/QVPictureDecoder.h"
#include "ns/Log.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Sandbox.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string peerScript() { return (test::sourceDir() / "tests/exchange/nearby_peer.py").string(); }

// A process running beside the test; its standard output goes to a file.
struct Background {
    pid_t pid { -1 };
    std::filesystem::path output;

    Background(const std::vector<std::string>& argv, std::filesystem::path out)
        : output(std::move(out))
    {
        // execv wants mutable pointers but does not write through them, hence the cast. They point
        // into argv, which outlives the fork, and the child has its own copy of that memory.
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the list by this null. It does not search PATH either, so argv[0]
        // has to be a full path such as /usr/bin/python3.
        args.push_back(nullptr);
        // The argument list is complete before the fork, so the child has only system calls left
        // to make before it becomes the new program.
        pid = ::fork();
        // Only the child enters here. If execv returns, it failed, and _exit ends the child
        // without running the test process's exit handlers or flushing its copied buffers; wait()
        // then answers 127.
        if (pid == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // Blocks the calling thread without turning the environment's loop, so whatever the partner
    // still needs from this side must have been sent before. Call it once, since it reaps the
    // child.
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A partner ended by a signal has no exit code and gives -1, which cannot be taken for
        // success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The encrypted bytes of a payload, as openssl makes them, and their plain archive.
struct Payload {
    std::string archive;
    std::string encrypted;
};

// Python authors the archive into a file in `work`, and openssl encrypts the bytes read back from
// it. The name "archive" in `work` is therefore taken.
Payload makePayload(const test::TempDir& work)
{
    auto path = work / "archive";
    test::python(
        test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), { "author", "timetable", path.string() });
    Payload payload;
    payload.archive = test::readFile(path);
    // AES-256 takes 32 bytes, or 64 hex digits. The sixteen '0' digits append eight zero bytes, so
    // a key of 24 characters fills it exactly: 48 + 16 = 64. The IV's 32 digits make its 16 bytes.
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto result
        = test::run({ "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, payload.archive);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function has
    // one to return.
    EXPECT_EQ(result.exitCode, 0);
    payload.encrypted = result.out;
    return payload;
}

class NearbyAir : public ::testing::Test {
protected:
    void SetUp() override { ns::Sandbox::setDeviceRoot(device.path().string()); }

    // Makes a handler that answers the same role to every peer. Each call opens its own SocketAir
    // on work/"air", the directory the scripts are given; the factory's copy of the pointer keeps
    // that air alive.
    std::shared_ptr<RollSessionHandler> handler(RollRole role)
    {
        auto air = dev::SocketAir::create((work / "air").string());
        auto made = RollSessionHandler::create(
            [air](const std::string& sessionID) { return air->createSession(sessionID, "Project device"); });
        made->requestRoleBlock = [role](const std::string&) { return role; };
        return made;
    }

    // Members are destroyed in reverse order, so the environment goes before the directories it
    // may still be using.
    test::TempDir device;
    test::TempDir work;
    ns::TestEnvironment environment;
};

// The script dials when its id is the smaller one, and is dialled otherwise.
class NearbyAirBothWays : public NearbyAir, public ::testing::WithParamInterface<const char*> { };

TEST_P(NearbyAirBothWays, ReceivingFromTheScriptedSender)
{
    auto payload = makePayload(work);
    test::writeFile(work / "payload", payload.encrypted);
    auto receiver = handler(RollRoleReceiver);
    std::vector<std::string> signals;
    std::string content;
    receiver->signalBlcok
        = [&](int signal, const ns::Data& thumbnail, const std::string& brief, const std::string& peer) {
              // Keeps the number, the brief and whether the thumbnail decodes, so "0 From the
              // script +image" shows in one string that the request's text and a readable picture
              // both arrived.
              signals.push_back(
                  std::to_string(signal) + " " + brief + (cg::Image::imageWithData(thumbnail) ? " +image" : ""));
              if (signal == RollSignalRequest)
                  receiver->acceptRequestFromPeerID(peer);
          };
    // The receipt is sent from inside the block, so once `content` is filled and the loop ends,
    // the script has been answered and waiting for its exit makes sense.
    receiver->receiveDataBlock = [&](const ns::Data& data, const std::string& peer) {
        content = data.toString();
        receiver->confirmReceiptFromPeerID(peer);
    };
    receiver->start();
    Background script({ "/usr/bin/python3", peerScript(), "sender", (work / "air").string(), GetParam(),
                          (work / "payload").string() },
        work / "script.out");
    ASSERT_TRUE(environment.runUntil([&] { return !content.empty(); }, 20));
    EXPECT_EQ(script.wait(), 0);
    receiver->stop();
    EXPECT_EQ(signals, std::vector<std::string>({ "5 (null)", "0 From the script +image" }));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary content.
    EXPECT_TRUE(content == payload.encrypted) << "the content arrives byte for byte";
    EXPECT_EQ(test::readFile(work / "script.out"), "signal 6 \nsignal 1 \nsignal 3 \n");
    EXPECT_TRUE(ExchangePayload::fromEncryptedData(ns::Data::fromString(content)).hasValue());
}

TEST_P(NearbyAirBothWays, SendingToTheScriptedReceiver)
{
    auto payload = makePayload(work);
    auto sender = handler(RollRoleSender);
    // The script's signals drive the whole exchange: Ready brings the request and Accept brings
    // the content. Nothing is sent from outside this block.
    sender->signalBlcok = [&](int signal, const ns::Data&, const std::string&, const std::string& peer) {
        if (signal == RollSignalReady)
            sender->sendRequestToPeerID(peer, std::string("Spring term"), nullptr);
        if (signal == RollSignalAccept)
            sender->sendData(ns::Data::fromString(payload.encrypted), peer);
    };
    sender->start();
    Background script({ "/usr/bin/python3", peerScript(), "receiver", (work / "air").string(), GetParam(),
                          (work / "received").string() },
        work / "script.out");
    // The size is tested first, because begin() of an empty map must not be dereferenced.
    auto done = [&] {
        auto& peers = sender->availablePeers();
        return peers.size() == 1 && peers.begin()->second.intValue() == RollPeerStateDone;
    };
    ASSERT_TRUE(environment.runUntil(done, 20));
    // The script must have ended before its files are read below, or they might be only partly
    // written.
    EXPECT_EQ(script.wait(), 0);
    sender->stop();
    EXPECT_TRUE(test::readFile(work / "received") == payload.encrypted);
    // openssl reads back the archive Python wrote.
    auto key = test::python("import sys; print(sys.argv[1].encode().hex() + '0'*16, end='')", { ExchangePayloadKey });
    auto decrypted = test::run({ "openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0'), "-in",
        (work / "received").string() });
    EXPECT_TRUE(decrypted.out == payload.archive);
    // The size is that of the encrypted bytes, which openssl pads to whole 16-byte blocks: an
    // archive of 100 bytes would be reported as 112.
    EXPECT_EQ(test::readFile(work / "script.out"),
        "signal 5 \nsignal 0 Spring term\ncontent " + std::to_string(payload.encrypted.size()) + " bytes\n");
}

// The parameter is the script's id. With "1" it is the smaller one and the script dials; with
// "99999999999" the handler has to dial it.
INSTANTIATE_TEST_SUITE_P(Dialling, NearbyAirBothWays, ::testing::Values("1", "99999999999"));

TEST_F(NearbyAir, HostileMessagesAreIgnoredAndTheRealRequestStillArrives)
{
    std::vector<std::string> logs;
    // The handler is shared by the whole process and holds `logs` by reference, so it is taken off
    // again below before `logs` goes out of scope. The line is only a view and is copied.
    ns::setLogHandler([&](std::string_view line) { logs.emplace_back(line); });
    auto receiver = handler(RollRoleReceiver);
    std::vector<std::string> briefs;
    receiver->signalBlcok = [&](int signal, const ns::Data&, const std::string& brief, const std::string& peer) {
        // Every signal's brief is kept, not just the request's, so the comparison with a single
        // entry also shows that none of the ignored messages reached this block.
        briefs.push_back(brief);
        if (signal == RollSignalRequest)
            receiver->acceptRequestFromPeerID(peer);
    };
    receiver->start();
    Background script(
        { "/usr/bin/python3", peerScript(), "hostile", (work / "air").string(), "1" }, work / "script.out");
    ASSERT_TRUE(environment.runUntil([&] { return !briefs.empty(); }, 20));
    EXPECT_EQ(script.wait(), 0);
    receiver->stop();
    ns::setLogHandler({});
    EXPECT_EQ(briefs, std::vector<std::string>({ "after the noise" }));
    // The exact count catches a message dropped without a word as well as one logged twice.
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](auto& l) { return l.starts_with("Nearby: ignored"); }), 5);
}

// The receiving device's part: a device of its own in `air` accepts the first request and writes
// what it receives to `received`. Answers whether something arrived.
bool receiveOnce(const std::string& air, const std::string& received)
{
    // The process gets a device directory of its own, set as the root before the environment is
    // built, so the two sides share nothing but the air and the `received` file.
    test::TempDir device;
    ns::Sandbox::setDeviceRoot(device.path().string());
    ns::TestEnvironment environment;
    auto socketAir = dev::SocketAir::create(air);
    auto receiver = RollSessionHandler::create(
        [&](const std::string& sessionID) { return socketAir->createSession(sessionID, "Receiver"); });
    receiver->requestRoleBlock = [](const std::string&) { return RollRoleReceiver; };
    receiver->signalBlcok = [&](int signal, const ns::Data&, const std::string&, const std::string& peer) {
        if (signal == RollSignalRequest)
            receiver->acceptRequestFromPeerID(peer);
    };
    bool got = false;
    receiver->receiveDataBlock = [&](const ns::Data& data, const std::string& peer) {
        test::writeFile(received, data.toString());
        receiver->confirmReceiptFromPeerID(peer);
        // Set last: when the loop sees it, the file is written and the receipt is already on its
        // way.
        got = true;
    };
    receiver->start();
    // False after 20 seconds without content, which the caller turns into exit status 1.
    bool ok = environment.runUntil([&] { return got; }, 20);
    // Let the confirmation leave before the link goes.
    environment.runUntil([] { return false; }, 0.2);
    receiver->stop();
    return ok;
}

// Two processes of the project meet in one air: this one sends, this case again in a process of its
// own receives.
TEST(NearbyAirProcesses, TwoDevicesExchangeAPayload)
{
    // This has to come first, since the second process runs this same body and must not go on to
    // send. _exit leaves without returning to the test framework, and the status carries the
    // result to waitpid below.
    if (test::isOwnProcess())
        ::_exit(receiveOnce(getenv("NEARBY_TEST_AIR"), getenv("NEARBY_TEST_RECEIVED")) ? 0 : 1);
    test::TempDir work;
    auto payload = makePayload(work);
    auto air = (work / "air").string();
    auto received = work / "received";
    // The variables are how the child learns both paths; it reads them in the branch at the top.
    pid_t child = test::startOwnProcess({ { "NEARBY_TEST_AIR", air }, { "NEARBY_TEST_RECEIVED", received.string() } });
    ASSERT_GT(child, 0);
    test::TempDir device;
    ns::Sandbox::setDeviceRoot(device.path().string());
    ns::TestEnvironment environment;
    auto socketAir = dev::SocketAir::create(air);
    auto sender = RollSessionHandler::create(
        [&](const std::string& sessionID) { return socketAir->createSession(sessionID, "Sender"); });
    sender->requestRoleBlock = [](const std::string&) { return RollRoleSender; };
    std::string receiverName;
    sender->signalBlcok = [&](int signal, const ns::Data&, const std::string&, const std::string& peer) {
        if (signal == RollSignalReady) {
            receiverName = sender->displayNameForPeerID(peer);
            sender->selectPeerID(peer);
            sender->sendRequestToPeerID(peer, std::string("brief"), nullptr);
        }
        if (signal == RollSignalAccept)
            sender->sendData(ns::Data::fromString(payload.encrypted), peer);
    };
    sender->start();
    auto done = [&] {
        auto& peers = sender->availablePeers();
        return peers.size() == 1 && peers.begin()->second.intValue() == RollPeerStateDone;
    };
    // EXPECT lets the test go on after a failure, so the child is still reaped and the sender
    // stopped. The child gives up after 20 seconds of its own, so the waitpid below ends too.
    EXPECT_TRUE(environment.runUntil(done, 20));
    int status = 0;
    ::waitpid(child, &status, 0);
    sender->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The name was given to the session in the other process, so finding it here shows that it
    // crossed the air.
    EXPECT_EQ(receiverName, "Receiver");
    EXPECT_TRUE(std::filesystem::exists(received) && test::readFile(received) == payload.encrypted);
}

// A sender from another process that sends content and an Accept nobody asked for, then a request
// with a picture too large to decode, and leaves once accepted: nothing is imported, the request
// goes with its sender, and closing the overlay ends its session.
TEST(NearbyAirProcesses, AnUnfinishedSenderImportsNothingAndItsRequestGoesWithIt)
{
    apptest::Device device;
    dev::Device::setCurrentForTesting(dev::Device::defaults());
    test::TempDir work;
    auto payload = makePayload(work);
    test::writeFile(work / "payload", payload.encrypted);
    auto air = dev::SocketAir::create((work / "air").string());
    auto window = ui::Window::create();
    window->makeKeyAndVisible();
    // Both row counts come back as one string, so a single comparison before and after covers
    // timetables and courses.
    auto counts = [&] { return device.sql("SELECT (SELECT count(*) FROM Veltrane), (SELECT count(*) FROM Course)"); };
    auto before = counts();

    auto overlay = ui::ViewController::create<NearbyViewController>();
    overlay->setSessionFactory(
        [air](const std::string& sessionID) { return air->createSession(sessionID, "Phone B"); });
    overlay->setType(NearbyModeReceive);
    overlay->showInWindow(window);
    Background peer(
        { "/usr/bin/python3", peerScript(), "unfinished", (work / "air").string(), "1", (work / "payload").string() },
        work / "peer.out");
    // The early content and Accept must leave no request behind; only the real request sets this
    // id. The script's output is added to a failure to show how far it came.
    ASSERT_TRUE(device.environment.runUntil([&] { return overlay->currentRequestSendPeedID().has_value(); }, 20))
        << test::readFile(work / "peer.out");
    EXPECT_EQ(overlay->statusLabel()->text(), "Unfinished");
    // The decoder works one picture at a time and the main queue in order: once this one's answer
    // is in, so is the request picture's.
    bool drained = false;
    // Empty data holds no picture. Only the callback's place in the queue matters here, not what
    // it delivers.
    QVPictureDecoder::decode(ns::Data(), {}, 1, [&](std::shared_ptr<cg::Image>) { drained = true; });
    ASSERT_TRUE(device.environment.runUntil([&] { return drained; }, 20));
    // Without the wait above, an empty view might only mean that decoding had not finished.
    EXPECT_FALSE(overlay->sendInfoThumbnailsView()->image()) << "a picture of 60000 x 60000 is not decoded";
    overlay->acceptSendRequest();
    EXPECT_EQ(peer.wait(), 0) << test::readFile(work / "peer.out");
    // The peer is gone already, but this side notices the lost link only while its loop turns, so
    // the request is not expected to clear straight after wait().
    ASSERT_TRUE(device.environment.runUntil([&] { return !overlay->currentRequestSendPeedID(); }, 20));
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(test::readFile(work / "peer.out").find("signal 3"), std::string::npos)
        << "content that was dropped is not confirmed";

    // Taken before close() and held here, so that its state can still be asked once the overlay
    // has let go of it.
    auto session = overlay->sessionHandler()->rollSession();
    ASSERT_TRUE(session);
    overlay->close();
    // The overlay fades out on the environment's clock, so each check moves that clock on by 0.05
    // s; otherwise the fade would not progress.
    ASSERT_TRUE(device.environment.runUntil(
        [&] {
            device.environment.advance(0.05);
            return !session->isAvailable();
        },
        20));
    EXPECT_FALSE(overlay->view()->superview());
}

} // namespace

namespace {

// No session factory is given here, so the handler has to take both its name and its air from the
// current device. The plist must be written before the device is loaded, and the device set before
// the handler is created.
TEST_F(NearbyAir, TheDeviceNamesTheAirItSharesWithOthers)
{
    auto air = work / "air";
    ns::Dictionary plist;
    plist.set("name", ns::Value("Kim's phone"));
    plist.set(RollSessionHandler::kNearbyAirKey, ns::Value(air.string()));
    test::writeFile(device / "device.plist",
        ns::PropertyListSerialization::dataWithPropertyList(ns::Value(plist), ns::PropertyListFormat::XML)->toString());
    dev::Device::setCurrentForTesting(dev::Device::load(device.path().string()).release());
    auto handler = RollSessionHandler::create();
    handler->start();
    auto session = handler->rollSession();
    EXPECT_EQ(session->displayName(), "Kim's phone");
    // Checked before stop(), while the session is in the air. A peer id of 42 would give the file
    // 42.sock in the folder named after the session id.
    EXPECT_TRUE(std::filesystem::exists(air / RollSessionHandler::kSessionID / (session->peerID() + ".sock")));
    handler->stop();
}

} // namespace

// A scripted peer asking a receiver that never answers (the test that started it failed before it
// could let it go) still ends: when the test's quit file appears, or at the end of its patience.
// The receiver here is a socket that takes the request and says nothing; the peer runs under a
// `timeout` that only a peer waiting for ever reaches.
TEST(NearbyAirProcesses, AnAskingPeerNobodyAnswersEndsByItself)
{
    // Patience is text because it is passed on through the environment; `said` is the line the
    // peer must print as it ends.
    struct Case {
        const char* name;
        const char* patience;
        bool quitFileWritten;
        const char* said;
    };
    // Each case leaves one way out. A patience of 600 s is far beyond the 30 s timeout, so only
    // the quit file can end the first peer in time; the second gets no file and has 1 s.
    const Case cases[] = {
        { "quit file", "600", true, "quit" },
        { "patience", "1", false, "gave up waiting" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that no quit file or socket of the previous one is
        // found.
        test::TempDir work;
        auto air = work / "air";
        auto quit = work / "quit";
        // The script greets the peer, then reads until two frames starting with "D" have come, so
        // the quit file is written only once the peer has spoken. It prints the exit code on the
        // first line and the peer's output after it.
        auto output = test::python(R"(
import os, plistlib, socket, subprocess, sys, time
script, air, quit, patience, write_quit = sys.argv[1:6]
folder = os.path.join(air, "com.quorv.veltrane")
os.makedirs(folder, exist_ok=True)
# The silent receiver is in the air under a smaller id, so it dials the peer.
listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
listener.bind(os.path.join(folder, "1.sock"))
listener.listen(1)
env = dict(os.environ, NEARBY_PEER_PATIENCE=patience, NEARBY_PEER_QUIT=quit)
peer = subprocess.Popen(["timeout", "30", "/usr/bin/python3", script, "asks", air, "7700000", "Peer asks", ""],
                        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
peer_socket = os.path.join(folder, "7700000.sock")
while not os.path.exists(peer_socket):
    time.sleep(0.02)
link = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
link.connect(peer_socket)
link.send(b"H" + plistlib.dumps({"sessionID": "com.quorv.veltrane", "peerID": "1", "displayName": "Silent"},
                                fmt=plistlib.FMT_BINARY))
assert link.recv(1 << 20)[:1] == b"A"
# Takes what the peer sends and answers nothing.
heard = 0
while heard < 2:
    frame = link.recv(1 << 20)
    if not frame:
        break
    heard += frame[:1] == b"D"
if write_quit == "yes":
    open(quit, "w").close()
out, _ = peer.communicate()
print(peer.returncode)
print(out.decode())
)",
            { (test::sourceDir() / "tests/exchange/nearby_peer.py").string(), air.string(), quit.string(), c.patience,
                c.quitFileWritten ? "yes" : "no" });
        // 124 is timeout's: the peer was still waiting.
        EXPECT_EQ(output.substr(0, output.find('\n')), "0") << output;
        // The word must stand on a line of its own. The exit code's line comes before it, so the
        // leading newline is there even when it is the first thing the peer printed: "0\nquit\n".
        EXPECT_NE(output.find("\n" + std::string(c.said) + "\n"), std::string::npos) << output;
    }
}
