#include "AppTestSupport.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "dev/InProcessAir.h"
#include "exchange/ExchangePayload.h"
#include "exchange/FlitcastGuideView.h"
#include "exchange/NearbySendObject.h"
#include "exchange/NearbyViewController.h"
#include "kit/QVPictureDecoder.h"
#include "kitui/TipBoxView.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/Format.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"
#include "support/StrictMainThread.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/SystemNotifications.h"
#include "ui/TableViewCell.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

const std::string kOverlayKeyHex = apptest::hex(ExchangePayloadKey) + std::string(16, '0');

std::string overlayPayloadsScript() { return (test::sourceDir() / "tests/exchange/payloads.py").string(); }

// A plain archive authored in Python, as another installation writes it.
std::string overlayAuthored(const test::TempDir& folder, const std::string& kind, const std::string& variant = {})
{
    auto path = folder / ("authored-" + kind + variant);
    test::python(test::readFile(overlayPayloadsScript()), { "author", kind, path.string(), variant });
    return test::readFile(path);
}

std::string overlayEncrypt(const std::string& plain)
{
    auto result
        = test::run({ "openssl", "enc", "-aes-256-cbc", "-K", kOverlayKeyHex, "-iv", std::string(32, '0') }, plain);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// Another device in the air, played with the session layer only: it says what it is told to and
// records every signal and content it hears.
struct Remote {
    std::string name;
    std::shared_ptr<RollSessionHandler> handler;
    std::vector<int> signals;
    // Who sent each signal, in the same order.
    std::vector<std::string> senders;
    std::vector<std::string> contents;

    std::string id() const { return handler->rollSession()->peerID(); }
    int count(int signal) const { return int(std::count(signals.begin(), signals.end(), signal)); }
    int countFrom(int signal, const std::string& peer) const
    {
        int n = 0;
        for (size_t i = 0; i < signals.size(); ++i)
            n += signals[i] == signal && senders[i] == peer;
        return n;
    }
};

class NearbyOverlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults());
        window = ui::Window::create();
        window->makeKeyAndVisible();
    }

    void TearDown() override
    {
        for (auto& remote : remotes)
            remote->handler->stop();
        device.environment.runUntilIdle();
    }

    RollSessionHandler::SessionFactory factory(const std::string& name)
    {
        auto air = this->air;
        return [air, name](const std::string& sessionID) { return air->createSession(sessionID, name); };
    }

    Remote& remote(const std::string& name, RollRole role)
    {
        auto made = std::make_unique<Remote>();
        auto* r = made.get();
        r->name = name;
        r->handler = RollSessionHandler::create(factory(name));
        r->handler->requestRoleBlock = [role](const std::string&) { return role; };
        r->handler->signalBlcok = [r](int signal, const ns::Data&, const std::string&, const std::string& peer) {
            r->signals.push_back(signal);
            r->senders.push_back(peer);
        };
        r->handler->receiveDataBlock
            = [r](const ns::Data& content, const std::string&) { r->contents.push_back(content.toString()); };
        r->handler->start();
        remotes.push_back(std::move(made));
        return *r;
    }

    std::shared_ptr<NearbyViewController> overlay(const std::string& name, int type)
    {
        auto controller = ui::ViewController::create<NearbyViewController>();
        controller->setSessionFactory(factory(name));
        controller->setType(type);
        return controller;
    }

    bool waitFor(const std::function<bool()>& condition) { return device.environment.runUntil(condition); }

    static std::string peerOf(NearbyViewController& controller)
    {
        auto session = controller.sessionHandler() ? controller.sessionHandler()->rollSession() : nullptr;
        return session ? session->peerID() : std::string();
    }

    // Opens the overlay and waits until it is connected to every remote.
    void show(NearbyViewController& controller)
    {
        controller.showInWindow(window);
        ASSERT_TRUE(waitFor([&] {
            auto session = controller.sessionHandler() ? controller.sessionHandler()->rollSession() : nullptr;
            return session && session->isAvailable() && session->connectedPeers().size() >= remotes.size();
        }));
        device.environment.runUntilIdle();
    }

    std::string counts()
    {
        return device.sql("SELECT (SELECT count(*) FROM Veltrane), (SELECT count(*) FROM Course), (SELECT count(*) "
                          "FROM Exam)");
    }

    std::vector<std::string> rows(NearbyViewController& controller)
    {
        std::vector<std::string> out;
        auto& table = *controller.tableView();
        for (int row = 0; row < controller.numberOfRows(table, 0); ++row) {
            auto cell = controller.cellForRow(table, { 0, row });
            std::string text = cell->textLabel()->text() + "|" + cell->detailTextLabel()->text();
            if (cell->accessoryType() == ui::TableViewCellAccessory::Checkmark)
                text += "|x";
            out.push_back(text);
        }
        return out;
    }

    apptest::Device device;
    test::TempDir folder;
    std::shared_ptr<dev::InProcessAir> air = dev::InProcessAir::create();
    std::shared_ptr<ui::Window> window;
    std::vector<std::unique_ptr<Remote>> remotes;
};

struct CloseCounter : NearbyViewControllerDelgate {
    int closed { 0 };
    void didCloseViewNearbyViewController(NearbyViewController&) override { ++closed; }
};

// Taps the overlay's button whose title or label is `text` as a finger does: at its centre in the
// window, which must reach that button and nothing in front of it.
::testing::AssertionResult tapButton(
    const std::shared_ptr<ui::Window>& window, NearbyViewController& overlay, const std::string& text)
{
    for (auto& button :
        { overlay.acceptButton(), overlay.denyButton(), overlay.cloudButton(), overlay.closeButton() }) {
        if (button->titleForState(ui::ControlStateNormal) != text && button->accessibilityLabel() != text)
            continue;
        auto centre = button->convertPoint(button->bounds().center(), window.get());
        if (window->hitTest(centre, nullptr) != button)
            return ::testing::AssertionFailure() << "\"" << text << "\" is not what a finger reaches there";
        ui::tap(window, centre);
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no button \"" << text << "\"";
}

// Taps the overlay's list row whose text starts with `text`, as a finger does.
::testing::AssertionResult tapRowNamed(
    const std::shared_ptr<ui::Window>& window, NearbyViewController& overlay, const std::string& text)
{
    for (auto& cell : overlay.tableView()->visibleCells()) {
        if (cell->textLabel()->text().rfind(text, 0) != 0)
            continue;
        auto centre = cell->convertPoint(cell->bounds().center(), window.get());
        auto hit = window->hitTest(centre, nullptr);
        bool inCell = false;
        for (auto view = hit; view && !inCell; view = view->superview())
            inCell = view == cell;
        if (!inCell)
            return ::testing::AssertionFailure() << "the row \"" << text << "\" is not what a finger reaches there";
        ui::tap(window, centre);
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no row \"" << text << "\"";
}

TEST_F(NearbyOverlay, ATimetableGoesFromOneOverlayToAnotherAndBecomesCurrent)
{
    auto before = counts();
    auto receiver = overlay("Phone B", NearbyModeReceive);
    auto sender = overlay("Phone A", NearbyModeSend);
    auto thumbnail = cg::Image::create(40, 20, cg::PixelVector(800, 0xff3366cc));
    sender->setSendObject(std::make_shared<NearbySendObject>(
        ns::Data::fromString(overlayAuthored(folder, "timetable")), 1, "Phone A sends Spring term", thumbnail));
    auto closes = std::make_shared<CloseCounter>();
    receiver->setDelegate(closes);
    receiver->showInWindow(window);
    show(*sender);
    ASSERT_TRUE(waitFor([&] { return rows(*sender) == std::vector<std::string> { "Phone B|" }; }));
    EXPECT_EQ(sender->cloudButton()->titleForState(ui::ControlStateNormal), "Send");

    // Nothing selected: the main button sends nothing and the overlay stays.
    sender->start();
    device.environment.runUntilIdle();
    EXPECT_FALSE(receiver->currentRequestSendPeedID());
    sender->tableView()->tapRow({ 0, 0 });
    EXPECT_EQ(rows(*sender), std::vector<std::string> { "Phone B||x" });
    sender->start();
    EXPECT_EQ(rows(*sender), std::vector<std::string> { "Phone B|Asked" });
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID().has_value(); }));
    EXPECT_EQ(receiver->statusLabel()->text(), "Phone A sends Spring term");
    // The picture shows once decoded; it keeps its 2:1 shape at 160 points high, so it is 260 wide
    // at most.
    ASSERT_TRUE(waitFor([&] { return receiver->sendInfoThumbnailsView()->image() != nullptr; }));
    EXPECT_EQ(receiver->sendInfoThumbnailsView()->frame().size, (cg::Size { 260, 130 }));

    receiver->acceptSendRequest();
    // The sender's row shows no state once the receiver confirmed (before the receiver goes).
    ASSERT_TRUE(waitFor([&] { return rows(*sender) == std::vector<std::string> { "Phone B|" }; }));
    // The overlay fades out on the clock once the content is in.
    ASSERT_TRUE(waitFor([&] {
        device.environment.advance(0.05);
        return closes->closed == 1;
    }));
    EXPECT_FALSE(receiver->view()->superview());
    EXPECT_FALSE(receiver->dimmingView()->superview());

    EXPECT_NE(counts(), before);
    auto current = DataHandler::currentTable();
    ASSERT_TRUE(current);
    EXPECT_EQ(device.sql("SELECT v.tableName, (SELECT group_concat(name, ',') FROM (SELECT name FROM Course WHERE "
                         "veltrane = v._pk ORDER BY name)) FROM Veltrane v WHERE v.tableID = '"
                  + current->tableID() + "'"),
        "Spring term|Algebra,History\n");
    // The timetable is made anew here; its courses keep the sender's identifiers.
    EXPECT_EQ(device.sql("SELECT count(*) FROM Veltrane WHERE tableID LIKE 'sender-%'")
            + device.sql("SELECT count(*) FROM Course WHERE courseID LIKE 'sender-%'"),
        "0\n2\n");
}

TEST_F(NearbyOverlay, OnlyTheAcceptedRequesterIsImportedAndOnlyOnce)
{
    auto timetable = overlayEncrypt(overlayAuthored(folder, "timetable"));
    auto& first = remote("First sender", RollRoleSender);
    auto& second = remote("Second sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    // Both heard the overlay's role, though they were there before it started.
    ASSERT_TRUE(waitFor([&] { return first.count(RollSignalReady) == 1 && second.count(RollSignalReady) == 1; }));
    std::string me = peerOf(*receiver);
    auto before = counts();

    // Content before any request, and a request's content before Accept: nothing.
    first.handler->sendData(ns::Data::fromString(timetable), me);
    first.handler->sendRequestToPeerID(me, std::string("First asks"), nullptr);
    first.handler->sendData(ns::Data::fromString(timetable), me);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == first.id(); }));
    device.environment.runUntilIdle();
    EXPECT_EQ(counts(), before);
    // Content that was not taken is not confirmed, and frees nobody.
    EXPECT_EQ(first.count(RollSignalReceived), 0);
    EXPECT_EQ(second.count(RollSignalReady), 1);

    // A second sender is asked to wait; the first request stays on screen, also when a third device
    // appears.
    second.handler->sendRequestToPeerID(me, std::string("Second asks"), nullptr);
    ASSERT_TRUE(waitFor([&] { return second.count(RollSignalPleaseWait) == 1; }));
    auto& third = remote("Third device", RollRoleReceiver);
    ASSERT_TRUE(waitFor([&] { return third.count(RollSignalReady) + third.count(RollSignalPleaseWait) == 1; }));
    EXPECT_EQ(receiver->currentRequestSendPeedID(), first.id());
    EXPECT_EQ(receiver->statusLabel()->text(), "First asks");

    // Accept once, however often it is tapped.
    receiver->acceptSendRequest();
    receiver->acceptSendRequest();
    ASSERT_TRUE(waitFor([&] { return first.count(RollSignalAccept) >= 1; }));
    device.environment.runUntilIdle();
    EXPECT_EQ(first.count(RollSignalAccept), 1);

    // The waiting sender's content: nothing. (The requester's own content that does not decrypt
    // would end the request, as NearbyOverlayNotAdded shows.)
    second.handler->sendData(ns::Data::fromString(timetable), me);
    device.environment.runUntilIdle();
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(first.count(RollSignalReceived) + second.count(RollSignalReceived), 0);
    EXPECT_EQ(second.countFrom(RollSignalPleaseWait, me), 1);
    EXPECT_EQ(second.countFrom(RollSignalReady, me), 1)
        << "the waiting sender is told Ready only when the overlay is free";

    // The real content goes in once and only it is confirmed; the waiting sender hears, once, that
    // the overlay is free.
    first.handler->sendData(ns::Data::fromString(timetable), me);
    first.handler->sendData(ns::Data::fromString(timetable), me);
    ASSERT_TRUE(waitFor([&] { return first.countFrom(RollSignalReceived, me) == 1; }));
    ASSERT_TRUE(waitFor([&] { return second.countFrom(RollSignalReady, me) == 2; }));
    device.environment.advance(1);
    EXPECT_EQ(device.sql("SELECT count(*) FROM Veltrane WHERE tableName = 'Spring term'"), "1\n");
    EXPECT_EQ(first.countFrom(RollSignalReceived, me), 1);
    EXPECT_EQ(second.countFrom(RollSignalReady, me), 2);

    // The waiting sender has its turn: the overlay waits for it instead of closing.
    EXPECT_FALSE(receiver->currentRequestSendPeedID());
    second.handler->sendRequestToPeerID(me, std::string("Second asks again"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == second.id(); }));
    EXPECT_EQ(receiver->statusLabel()->text(), "Second asks again");
}

// The accepted sender's timetable of ten thousand classes is decrypted and decoded away from the
// main thread: the strict main thread hears of nothing until the sender is told it arrived.
TEST_F(NearbyOverlay, TenThousandClassesAreDecodedOffTheMainThread)
{
    auto plain = folder / "many-classes";
    test::python(test::readFile(overlayPayloadsScript()), { "author", "timetable", plain.string(), "many-classes" });
    auto timetable = overlayEncrypt(test::readFile(plain));
    auto& sender = remote("Sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    std::string me = peerOf(*receiver);
    sender.handler->sendRequestToPeerID(me, std::string("Sender asks"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == sender.id(); }));
    receiver->acceptSendRequest();
    ASSERT_TRUE(waitFor([&] { return sender.count(RollSignalAccept) == 1; }));
    {
        test::StrictMainThread strict;
        sender.handler->sendData(ns::Data::fromString(timetable), me);
        ASSERT_TRUE(device.environment.runUntil([&] { return sender.countFrom(RollSignalReceived, me) == 1; }, 120));
        EXPECT_TRUE(test::noMainThreadReports());
    }
    EXPECT_EQ(device.sql("SELECT count(*) FROM ClassTime"), "10000\n");
}

TEST_F(NearbyOverlay, ARequestGoesWhenItsRequesterLeavesAndTheWaitingSenderHearsReady)
{
    auto& first = remote("First sender", RollRoleSender);
    auto& second = remote("Second sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    std::string me = peerOf(*receiver);
    first.handler->sendRequestToPeerID(me, std::string("First asks"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID().has_value(); }));
    second.handler->sendRequestToPeerID(me, std::string("Second asks"), nullptr);
    ASSERT_TRUE(waitFor([&] { return second.count(RollSignalPleaseWait) == 1; }));
    int readyBefore = second.count(RollSignalReady);

    receiver->acceptSendRequest();
    first.handler->stop();
    ASSERT_TRUE(waitFor([&] { return !receiver->currentRequestSendPeedID(); }));
    EXPECT_TRUE(receiver->acceptButton()->alpha() == 0 || receiver->acceptButton()->isHidden());
    ASSERT_TRUE(waitFor([&] { return second.count(RollSignalReady) == readyBefore + 1; }));
    // Accept has nobody to answer now.
    receiver->acceptSendRequest();
    device.environment.runUntilIdle();
    EXPECT_EQ(second.count(RollSignalAccept), 0);
    // The second sender may now ask, and is shown.
    second.handler->sendRequestToPeerID(me, std::string("Second asks again"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == second.id(); }));
    EXPECT_EQ(receiver->statusLabel()->text(), "Second asks again");
}

// A sender that leaves while its item is being stored does not end its turn: the overlay says it is
// adding until the store answered, and only then tells the waiting sender it is free, shows that
// sender's request and answers it.
TEST_F(NearbyOverlay, ASenderLeavingWhileItsItemIsStoredKeepsTheNextWaitingUntilTheStoreAnswered)
{
    auto timetable = overlayEncrypt(overlayAuthored(folder, "timetable"));
    auto& first = remote("First sender", RollRoleSender);
    auto& second = remote("Second sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    auto closes = std::make_shared<CloseCounter>();
    receiver->setDelegate(closes);
    show(*receiver);
    std::string me = peerOf(*receiver);
    first.handler->sendRequestToPeerID(me, std::string("First asks"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == first.id(); }));
    second.handler->sendRequestToPeerID(me, std::string("Second asks"), nullptr);
    ASSERT_TRUE(waitFor([&] { return second.countFrom(RollSignalPleaseWait, me) == 1; }));
    device.environment.advance(1);
    ASSERT_TRUE(tapButton(window, *receiver, "Accept"));
    ASSERT_TRUE(waitFor([&] { return first.count(RollSignalAccept) == 1; }));

    // Another program holds the store, so the item waits on its way in; meanwhile its sender goes.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(device.storePath().c_str(), &other), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(other, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    first.handler->sendData(ns::Data::fromString(timetable), me);
    ASSERT_TRUE(
        waitFor([&] { return receiver->statusLabel()->text() == ns::localizedString("NearbyAddingReceivedItem"); }));
    int readyBefore = second.countFrom(RollSignalReady, me);
    first.handler->stop();
    device.environment.advance(0.5);
    EXPECT_EQ(receiver->statusLabel()->text(), ns::localizedString("NearbyAddingReceivedItem"));
    EXPECT_EQ(second.countFrom(RollSignalReady, me), readyBefore) << "not free before the store answered";
    second.handler->sendRequestToPeerID(me, std::string("Second asks meanwhile"), nullptr);
    ASSERT_TRUE(waitFor([&] { return second.countFrom(RollSignalPleaseWait, me) == 2; }));
    EXPECT_NE(receiver->statusLabel()->text(), "Second asks meanwhile");

    // The store answers: the item is in, and the waiting sender hears the overlay is free, once.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(device.environment.runUntil(
        [&] {
            device.environment.advance(0.05);
            return second.countFrom(RollSignalReady, me) == readyBefore + 1;
        },
        60));
    device.environment.advance(1);
    EXPECT_EQ(device.sql("SELECT count(*) FROM Veltrane WHERE tableName = 'Spring term'"), "1\n");
    EXPECT_EQ(closes->closed, 0);
    EXPECT_EQ(second.countFrom(RollSignalReady, me), readyBefore + 1);

    // Its request is shown and answered; with nobody left waiting the overlay then closes.
    second.handler->sendRequestToPeerID(me, std::string("Second asks again"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == second.id(); }));
    EXPECT_EQ(receiver->statusLabel()->text(), "Second asks again");
    device.environment.advance(1);
    ASSERT_TRUE(tapButton(window, *receiver, "Accept"));
    ASSERT_TRUE(waitFor([&] { return second.countFrom(RollSignalAccept, me) == 1; }));
    second.handler->sendData(ns::Data::fromString(overlayEncrypt(overlayAuthored(folder, "exam"))), me);
    ASSERT_TRUE(waitFor([&] { return second.countFrom(RollSignalReceived, me) == 1; }));
    ASSERT_TRUE(waitFor([&] {
        device.environment.advance(0.05);
        return closes->closed == 1;
    }));
    EXPECT_EQ(device.sql("SELECT name FROM Exam"), "Final\n");
}

// Whichever way the overlay goes, no sender that asked it is left without an answer: the request
// on screen and every sender told to wait hear No.
TEST_F(NearbyOverlay, LeavingAnswersTheRequestOnScreenAndEverySenderKeptWaiting)
{
    for (const char* control : { "Decline", "Close" }) {
        SCOPED_TRACE(control);
        remotes.clear();
        auto& first = remote("First sender", RollRoleSender);
        auto& second = remote("Second sender", RollRoleSender);
        auto receiver = overlay("Phone B", NearbyModeReceive);
        show(*receiver);
        std::string me = peerOf(*receiver);
        first.handler->sendRequestToPeerID(me, std::string("First asks"), nullptr);
        ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == first.id(); }));
        second.handler->sendRequestToPeerID(me, std::string("Second asks"), nullptr);
        ASSERT_TRUE(waitFor([&] { return second.countFrom(RollSignalPleaseWait, me) == 1; }));
        device.environment.advance(1);
        ASSERT_TRUE(tapButton(window, *receiver, control));
        ASSERT_TRUE(waitFor(
            [&] { return first.countFrom(RollSignalDeny, me) == 1 && second.countFrom(RollSignalDeny, me) == 1; }));
        device.environment.advance(1);
        EXPECT_EQ(first.countFrom(RollSignalDeny, me), 1);
        EXPECT_EQ(second.countFrom(RollSignalDeny, me), 1);
        for (auto& remote : remotes)
            remote->handler->stop();
        device.environment.runUntilIdle();
    }
}

// A request that comes while the overlay fades out is answered No, not shown to nobody.
TEST_F(NearbyOverlay, ARequestThatComesWhileTheOverlayLeavesHearsNo)
{
    auto& first = remote("First sender", RollRoleSender);
    auto& late = remote("Late sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    std::string me = peerOf(*receiver);
    first.handler->sendRequestToPeerID(me, std::string("First asks"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == first.id(); }));
    device.environment.advance(1);
    ASSERT_TRUE(tapButton(window, *receiver, "Decline"));
    // The fade has not run yet: the overlay is still in the air.
    late.handler->sendRequestToPeerID(me, std::string("Late asks"), nullptr);
    ASSERT_TRUE(waitFor([&] { return late.countFrom(RollSignalDeny, me) == 1; }));
    EXPECT_NE(receiver->currentRequestSendPeedID(), late.id());
    EXPECT_NE(receiver->statusLabel()->text(), "Late asks");
    EXPECT_EQ(late.countFrom(RollSignalPleaseWait, me), 0);
}

// A sending overlay whose request a busy receiver put off asks again, by itself, when that receiver
// says it is free; a receiver that was busy when it appeared is asked nothing the person did not ask.
TEST_F(NearbyOverlay, ARequestPutOffByABusyReceiverGoesAgainWhenItIsFree)
{
    auto& busy = remote("Busy phone", RollRoleBusy);
    auto& asked = remote("Asked phone", RollRoleReceiver);
    auto sender = overlay("Phone A", NearbyModeSend);
    sender->setSendObject(std::make_shared<NearbySendObject>(
        ns::Data::fromString(overlayAuthored(folder, "exam")), 3, "An exam", nullptr));
    show(*sender);
    std::string me = peerOf(*sender);
    ASSERT_TRUE(waitFor([&] { return rows(*sender).size() == 2; }));
    device.environment.advance(1);
    ASSERT_TRUE(tapRowNamed(window, *sender, "Asked"));
    ASSERT_TRUE(tapButton(window, *sender, "Send"));
    ASSERT_TRUE(waitFor([&] { return asked.countFrom(RollSignalRequest, me) == 1; }));
    asked.handler->pleaseWaitWithPeerID(me);
    device.environment.runUntilIdle();
    asked.handler->sendSignal(RollSignalReady, { me });
    busy.handler->sendSignal(RollSignalReady, { me });
    ASSERT_TRUE(waitFor([&] { return asked.countFrom(RollSignalRequest, me) == 2; }));
    device.environment.advance(1);
    EXPECT_EQ(asked.countFrom(RollSignalRequest, me), 2);
    EXPECT_EQ(busy.countFrom(RollSignalRequest, me), 0);
    // Asked once more, it is asked only once more.
    asked.handler->sendSignal(RollSignalReady, { me });
    device.environment.advance(1);
    EXPECT_EQ(asked.countFrom(RollSignalRequest, me), 2);
    asked.handler->acceptRequestFromPeerID(me);
    ASSERT_TRUE(waitFor([&] { return asked.contents.size() == 1; }));
}

// A receiver that was busy when it appeared can still be picked and asked: it puts the request off,
// and hears it again once it is free.
TEST_F(NearbyOverlay, AReceiverBusyWhenItAppearedCanBeAskedAndHearsTheRequestWhenFree)
{
    auto& busy = remote("Busy phone", RollRoleBusy);
    auto sender = overlay("Phone A", NearbyModeSend);
    sender->setSendObject(std::make_shared<NearbySendObject>(
        ns::Data::fromString(overlayAuthored(folder, "exam")), 3, "An exam", nullptr));
    show(*sender);
    std::string me = peerOf(*sender);
    ASSERT_TRUE(
        waitFor([&] { return rows(*sender).size() == 1 && busy.handler->waitingForConnectionPeerIDs().size() == 1; }));
    device.environment.advance(1);
    ASSERT_TRUE(tapRowNamed(window, *sender, "Busy phone"));
    EXPECT_EQ(rows(*sender), std::vector<std::string> { "Busy phone||x" });
    ASSERT_TRUE(tapButton(window, *sender, "Send"));
    ASSERT_TRUE(waitFor([&] { return busy.countFrom(RollSignalRequest, me) == 1; }));
    busy.handler->pleaseWaitWithPeerID(me);
    device.environment.runUntilIdle();
    busy.handler->tellWaitingPeersReady();
    ASSERT_TRUE(waitFor([&] { return busy.countFrom(RollSignalRequest, me) == 2; }));
    busy.handler->acceptRequestFromPeerID(me);
    ASSERT_TRUE(waitFor([&] { return busy.contents.size() == 1; }));
}

TEST_F(NearbyOverlay, ThePayloadGoesOnlyToAskedReceiversAndOnce)
{
    auto& asked = remote("Asked", RollRoleReceiver);
    auto& stranger = remote("Stranger", RollRoleReceiver);
    auto sender = overlay("Phone A", NearbyModeSend);
    sender->setSendObject(std::make_shared<NearbySendObject>(
        ns::Data::fromString(overlayAuthored(folder, "exam")), 3, "An exam", nullptr));
    show(*sender);
    std::string me = peerOf(*sender);
    ASSERT_TRUE(waitFor([&] { return rows(*sender).size() == 2; }));
    // Select only "Asked" (rows follow the order peers joined).
    auto table = rows(*sender);
    int row = table[0].rfind("Asked", 0) == 0 ? 0 : 1;
    sender->tableView()->tapRow({ 0, row });
    sender->start();
    ASSERT_TRUE(waitFor([&] { return asked.count(RollSignalRequest) == 1; }));
    EXPECT_EQ(stranger.count(RollSignalRequest), 0);

    stranger.handler->acceptRequestFromPeerID(me);
    asked.handler->acceptRequestFromPeerID(me);
    asked.handler->acceptRequestFromPeerID(me);
    ASSERT_TRUE(waitFor([&] { return asked.contents.size() == 1; }));
    device.environment.advance(1);
    EXPECT_EQ(asked.contents.size(), 1u);
    EXPECT_TRUE(stranger.contents.empty());
    // What went is the archive, encrypted: openssl reads it back.
    auto plain
        = test::run({ "openssl", "enc", "-d", "-aes-256-cbc", "-K", kOverlayKeyHex, "-iv", std::string(32, '0') },
            asked.contents[0]);
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.out, overlayAuthored(folder, "exam"));
}

TEST_F(NearbyOverlay, AReceivedCourseWaitsForItsTimetableAndGoesInOnce)
{
    DataHandler::addVeltraneWithName("Autumn");
    auto spring = DataHandler::addVeltraneWithName("Spring");
    DataHandler::setCurrentTable(spring);
    auto& sender = remote("Sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    std::string me = peerOf(*receiver);
    sender.handler->sendRequestToPeerID(me, std::string("A course"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID().has_value(); }));
    receiver->acceptSendRequest();
    ASSERT_TRUE(waitFor([&] { return sender.count(RollSignalAccept) == 1; }));
    sender.handler->sendData(ns::Data::fromString(overlayEncrypt(overlayAuthored(folder, "course"))), me);
    ASSERT_TRUE(waitFor([&] { return receiver->receivedCourse() != nullptr; }));
    device.environment.runUntilIdle();
    EXPECT_EQ(sender.count(RollSignalReceived), 0) << "nothing is confirmed before the course is in the store";

    // Row 0 is the default timetable; the current timetable's row is ticked; the order is the
    // store's (display order, then newest first), as sqlite3 reads it.
    auto expected = device.sql("SELECT tableName FROM Veltrane ORDER BY displayOrder, createdAt DESC");
    auto shown = rows(*receiver);
    std::string listed;
    for (size_t i = 1; i < shown.size(); ++i)
        listed += shown[i].substr(0, shown[i].find('|')) + "\n";
    EXPECT_EQ(shown[0], "My Timetable|");
    EXPECT_EQ(listed, expected);
    int springRow = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == "Spring||x")
            springRow = int(i);
    }
    EXPECT_GT(springRow, 0);
    EXPECT_EQ(receiver->currentSelectVeltraneIndex(), springRow);

    // The user picks the default timetable: the course goes there, once.
    receiver->tableView()->tapRow({ 0, 0 });
    EXPECT_EQ(rows(*receiver)[0], "My Timetable||x");
    receiver->acceptSendRequest();
    EXPECT_FALSE(receiver->acceptButton()->isEnabled());
    receiver->acceptSendRequest();
    // Confirmed once the store has it.
    ASSERT_TRUE(waitFor([&] { return sender.count(RollSignalReceived) == 1; }));
    device.environment.advance(1);
    EXPECT_EQ(device.sql("SELECT count(*), sum(veltrane IS NULL) FROM Course WHERE name = 'Algebra'"), "1|1\n");
    EXPECT_EQ(sender.count(RollSignalReceived), 1);
}

// Another program holds the timetable store locked (a write transaction of its own) when a
// received timetable arrives. The overlay keeps running and says it is adding while the store
// waits; it says Added, and confirms to the sender, only once the store has the timetable, and says
// it could not add when the store stays locked past the wait.
struct LockedStoreCase {
    const char* name;
    bool freedWhileWaiting;
    const char* tipKey;
    const char* stored;
    int confirmed;
};

void PrintTo(const LockedStoreCase& c, std::ostream* out) { *out << c.name; }

class NearbyOverlayLockedStore : public NearbyOverlay, public ::testing::WithParamInterface<LockedStoreCase> { };

TEST_P(NearbyOverlayLockedStore, NeitherFreezesNorSaysAddedBeforeTheStoreHasIt)
{
    auto& c = GetParam();
    auto timetable = overlayEncrypt(overlayAuthored(folder, "timetable"));
    auto& sender = remote("Sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    auto closes = std::make_shared<CloseCounter>();
    receiver->setDelegate(closes);
    show(*receiver);
    std::string me = peerOf(*receiver);
    sender.handler->sendRequestToPeerID(me, std::string("Spring term"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID().has_value(); }));
    receiver->acceptSendRequest();
    ASSERT_TRUE(waitFor([&] { return sender.count(RollSignalAccept) == 1; }));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(device.storePath().c_str(), &other), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(other, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto before = counts();
    // The tip on screen, if any.
    auto tip = [] {
        auto box = TipBoxView::sharedTipBox();
        bool shown = box->label() && box->square() && box->square()->superview();
        return shown ? box->label()->text() : std::string();
    };
    sender.handler->sendData(ns::Data::fromString(timetable), me);

    // While the store is held the main thread turns: the overlay says it is adding, and nothing
    // claims success.
    ASSERT_TRUE(
        waitFor([&] { return receiver->statusLabel()->text() == ns::localizedString("NearbyAddingReceivedItem"); }));
    device.environment.advance(0.5);
    EXPECT_NE(tip(), ns::localizedString("Add Succeed"));
    EXPECT_EQ(closes->closed, 0);
    EXPECT_FALSE(receiver->denyButton()->isEnabled()) << "the request is no longer answered";
    EXPECT_EQ(sender.count(RollSignalReceived), 0);

    if (c.freedWhileWaiting) {
        ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The overlay closes once the store answered, the tip saying how it went.
    ASSERT_TRUE(device.environment.runUntil(
        [&] {
            device.environment.advance(0.05);
            return closes->closed == 1;
        },
        60));
    EXPECT_EQ(tip(), ns::localizedString(c.tipKey));
    if (!c.freedWhileWaiting) {
        // Said in words that fit the box, not in the store's own.
        auto& detail = TipBoxView::sharedTipBox()->descLabel();
        ASSERT_TRUE(detail);
        EXPECT_EQ(detail->text(), ns::localizedString("NearbyAddFailedDetail"));
        auto needed = detail->sizeThatFits({ detail->bounds().width(), 1000 });
        EXPECT_LE(needed.width, detail->bounds().width());
        EXPECT_LE(needed.height, detail->bounds().height());
    }
    ASSERT_TRUE(TipBoxView::sharedTipBox()->tipImage());
    EXPECT_TRUE(TipBoxView::sharedTipBox()->tipImage()->image()) << "the tip has its mark";
    if (!c.freedWhileWaiting) {
        ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(device.sql("SELECT count(*) FROM Veltrane WHERE tableName = 'Spring term'"), c.stored);
    if (!c.freedWhileWaiting) {
        EXPECT_EQ(counts(), before) << "nothing of a refused item is kept";
    }
    EXPECT_EQ(sender.count(RollSignalReceived), c.confirmed);
    // The store works on once the other program let go.
    DataHandler::addVeltraneWithName("Afterwards");
    EXPECT_EQ(device.sql("SELECT count(*) FROM Veltrane WHERE tableName = 'Afterwards'"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(Nearby, NearbyOverlayLockedStore,
    ::testing::Values(LockedStoreCase { "FreedWhileTheSaveWaits", true, "Add Succeed", "1\n", 1 },
        LockedStoreCase { "HeldPastTheWait", false, "Add Failed", "0\n", 0 }),
    [](const auto& info) { return std::string(info.param.name); });

// The radar turns for as long as the overlay searches, and stops with it.
TEST_F(NearbyOverlay, TheRadarTurnsUntilTheSearchEnds)
{
    auto sender = overlay("Phone A", NearbyModeSend);
    sender->showInWindow(window);
    device.environment.advance(0.1);
    auto layer = sender->radarInnerImageView()->layer();
    for (double step : { 1.3, 5.1, 33.7 }) {
        device.environment.advance(step);
        auto spin = layer->animationForKey("transform.rotation");
        ASSERT_TRUE(spin);
        double progress = spin->progressAt(ns::Clock::current().now());
        EXPECT_GT(progress, 0) << "still after " << step << " s more";
        EXPECT_LT(progress, 1) << "still after " << step << " s more";
    }
    sender->close();
    ASSERT_TRUE(waitFor([&] {
        device.environment.advance(0.05);
        return !sender->view()->superview();
    }));
    EXPECT_EQ(layer->animationForKey("transform.rotation"), nullptr);
}

TEST_F(NearbyOverlay, TheOverlayAndTheGuideArePicturesAPersonCanLookAt)
{
    auto save = [](const std::string& name, ui::Window& window) {
        auto png = window.snapshot()->pngData();
        ASSERT_FALSE(png.isError());
        auto path = std::string(VELTRANE_BINARY_DIR) + "/nearby-" + name + ".png";
        test::writeFile(path, png.value().toString());
        // PIL reads it: the window's size at the screen's scale.
        EXPECT_EQ(test::python("import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)", { path }),
            std::to_string(int(window.bounds().width() * 2)) + " " + std::to_string(int(window.bounds().height() * 2))
                + "\n");
    };
    auto& receiverRemote = remote("Pad of Ada", RollRoleReceiver);
    auto sender = overlay("Phone A", NearbyModeSend);
    sender->setSendObject(std::make_shared<NearbySendObject>(
        ns::Data::fromString(overlayAuthored(folder, "exam")), 3, "An exam", nullptr));
    show(*sender);
    device.environment.advance(1);
    save("listing", *window);
    sender->tableView()->tapRow({ 0, 0 });
    device.environment.advance(1);
    save("selected", *window);
    (void)receiverRemote;
    sender->close();
    device.environment.advance(1);

    auto& ada = remote("Ada", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    device.environment.advance(1);
    save("waiting", *window);
    ada.handler->sendRequestToPeerID(peerOf(*receiver), std::string("Ada sends you the timetable \"Spring\"."),
        cg::Image::create(60, 90, cg::PixelVector(5400, 0xff2a9d8f)));
    ASSERT_TRUE(waitFor([&] { return receiver->sendInfoThumbnailsView()->image() != nullptr; }));
    device.environment.advance(1);
    EXPECT_NEAR(receiver->sendInfoThumbnailsView()->frame().width(), 160.0 * 60 / 90, 1e-9);
    EXPECT_EQ(receiver->sendInfoThumbnailsView()->frame().height(), 160);
    save("request", *window);

    receiver->showFlitcastGuideView();
    device.environment.advance(1);
    save("guide", *window);
}

// A request whose text needs more lines than the overlay gives it (a long timetable name) shows as
// much as fits and ends in "…", in English and in Chinese; its pictures stay in the build folder.
TEST_F(NearbyOverlay, ARequestTooLongForItsLinesEndsInAnEllipsis)
{
    test::RegionGuard region;
    const std::string longName(67, 'W');
    auto& sender = remote("Ada", RollRoleSender);
    for (auto* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        ns::Bundle::setPreferredLanguages({ language });
        auto receiver = overlay("Phone B", NearbyModeReceive);
        show(*receiver);
        // The text as the timetable's sender composes it, in the receiver's language here.
        std::string brief
            = ns::format(ns::localizedString("VeltraneShareViaFlitcastAskToReceiveVeltrane"), "Ada", longName);
        sender.handler->sendRequestToPeerID(peerOf(*receiver), brief, nullptr);
        ASSERT_TRUE(waitFor([&] { return receiver->statusLabel()->text() == brief; }));
        device.environment.advance(1);
        auto& label = *receiver->statusLabel();
        ASSERT_FALSE(label.isHidden());
        ASSERT_GT(label.alpha(), 0.9);
        auto lines = cg::linesOfText(label.text(), label.layoutStyle(), label.bounds().size);
        ASSERT_FALSE(lines.empty());
        EXPECT_LE(lines.size(), 3u);
        EXPECT_TRUE(lines.back().ends_with("\u2026")) << lines.back();
        auto png = window->snapshot()->pngData();
        ASSERT_FALSE(png.isError());
        test::writeFile(
            std::string(VELTRANE_BINARY_DIR) + "/nearby-long-request-" + language + ".png", png.value().toString());
        receiver->close();
        device.environment.advance(1);
    }
}

// The pad's pictures, in a window turned to landscape with the device: the list of receivers, a
// request, and the guide the help button opens (without a mask).
TEST_F(NearbyOverlay, ThePadsOverlayAndGuideArePicturesToo)
{
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
    window = ui::Window::create({ 0, 0, 1024, 768 });
    window->makeKeyAndVisible();
    auto save = [&](const std::string& name) {
        auto png = window->snapshot()->pngData();
        ASSERT_FALSE(png.isError());
        auto path = std::string(VELTRANE_BINARY_DIR) + "/nearby-pad-" + name + ".png";
        test::writeFile(path, png.value().toString());
        EXPECT_EQ(test::python("import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)", { path }),
            "2048 1536\n");
    };
    remote("Phone of Ada", RollRoleReceiver);
    auto sender = overlay("Pad A", NearbyModeSend);
    sender->setSendObject(std::make_shared<NearbySendObject>(
        ns::Data::fromString(overlayAuthored(folder, "exam")), 3, "An exam", nullptr));
    show(*sender);
    device.environment.advance(1);
    EXPECT_EQ(sender->view()->transform(), cg::AffineTransform::identity()) << "upright in the turned window";
    save("listing");
    sender->close();
    device.environment.advance(1);

    auto& ada = remote("Ada", RollRoleSender);
    auto receiver = overlay("Pad B", NearbyModeReceive);
    show(*receiver);
    device.environment.advance(1);
    ada.handler->sendRequestToPeerID(peerOf(*receiver), std::string("Ada sends you the timetable \"Spring\"."),
        cg::Image::create(90, 60, cg::PixelVector(5400, 0xff2a9d8f)));
    ASSERT_TRUE(waitFor([&] { return receiver->sendInfoThumbnailsView()->image() != nullptr; }));
    device.environment.advance(1);
    save("request");
    receiver->showFlitcastGuideView();
    device.environment.advance(1);
    save("guide");
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::Portrait);
}

// The pad's chooser: the overlay on the window's centre, not lowered, the ticked row the current
// timetable's.
TEST_F(NearbyOverlay, TheCourseChooserIsAPictureOnThePadToo)
{
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    window = ui::Window::create({ 0, 0, 768, 1024 });
    window->makeKeyAndVisible();
    DataHandler::setCurrentTable(DataHandler::addVeltraneWithName("Spring"));
    auto& sender = remote("Phone A", RollRoleSender);
    auto receiver = overlay("Pad B", NearbyModeReceive);
    show(*receiver);
    sender.handler->sendRequestToPeerID(peerOf(*receiver), std::string("A course"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID().has_value(); }));
    receiver->acceptSendRequest();
    ASSERT_TRUE(waitFor([&] { return sender.count(RollSignalAccept) == 1; }));
    sender.handler->sendData(
        ns::Data::fromString(overlayEncrypt(overlayAuthored(folder, "course"))), peerOf(*receiver));
    ASSERT_TRUE(waitFor([&] { return receiver->receivedCourse() != nullptr; }));
    device.environment.runUntilIdle();
    EXPECT_EQ(sender.count(RollSignalReceived), 0) << "nothing is confirmed before the course is in the store";
    device.environment.advance(1);
    EXPECT_EQ(rows(*receiver), std::vector<std::string>({ "My Timetable|", "Spring||x" }));
    EXPECT_EQ(receiver->view()->center(), window->center());
    auto png = window->snapshot()->pngData();
    ASSERT_FALSE(png.isError());
    auto path = std::string(VELTRANE_BINARY_DIR) + "/nearby-chooser-pad.png";
    test::writeFile(path, png.value().toString());
    EXPECT_EQ(test::python("import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)", { path }),
        "1536 2048\n");
}

// Turned to landscape, the card stands upright: a window whose coordinates stay portrait turns the
// card a quarter, a window that turned with the device leaves it as it is.
TEST(FlitcastGuide, EitherButtonClosesItAndThePadKeepsTheCardUpright)
{
    apptest::Device device;
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    struct Case {
        const char* button;
        cg::Rect window;
        cg::Rect card; // on the window's centre on the pad: x rounded down less one, y rounded down
        bool turnsCard;
    };
    const Case cases[] = {
        { "dismiss", { 0, 0, 1024, 768 }, { 351, 180, 320, 408 }, false },
        { "corner", { 0, 0, 768, 1024 }, { 223, 308, 320, 408 }, true },
    };
    for (auto& c : cases) {
        std::string which = c.button;
        SCOPED_TRACE(which);
        auto window = ui::Window::create(c.window);
        window->makeKeyAndVisible();
        auto guide = FlitcastGuideView::create(window->bounds(), true);
        window->addSubview(guide);
        EXPECT_EQ(guide->contentView()->frame(), c.card);
        ui::Button* button = nullptr;
        for (auto& view : guide->contentView()->subviews()) {
            if (auto b = std::dynamic_pointer_cast<ui::Button>(view)) {
                bool corner = b->frame() == cg::Rect { 260, 0, 60, 60 };
                if (corner == (which == "corner"))
                    button = b.get();
            }
        }
        ASSERT_TRUE(button);
        device.environment.advance(10);
        EXPECT_TRUE(guide->superview()) << "no time-out closes it";
        ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
        ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
        EXPECT_EQ(guide->contentView()->transform(),
            c.turnsCard ? FlitcastGuideView::rotationForOrientation(ui::InterfaceOrientation::LandscapeRight)
                        : cg::AffineTransform::identity());
        if (!c.turnsCard) {
            auto png = window->snapshot()->pngData();
            ASSERT_FALSE(png.isError());
            test::writeFile(std::string(VELTRANE_BINARY_DIR) + "/nearby-guide-pad-rotated.png", png.value().toString());
        }
        ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::Portrait);
        ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
        EXPECT_EQ(guide->contentView()->transform(), cg::AffineTransform::identity());
        button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        device.environment.advance(FlitcastGuideView::kFadeOutDuration + 0.01);
        EXPECT_FALSE(guide->superview());
    }
}

} // namespace

// The rows of nearby devices make one card: rounded at its top and bottom only, with no notch
// where one row meets the next.
TEST_F(NearbyOverlay, TheListIsOneCardRoundedAtItsEndsOnly)
{
    remote("One", RollRoleReceiver);
    remote("Two", RollRoleReceiver);
    remote("Three", RollRoleReceiver);
    auto sender = overlay("Phone A", NearbyModeSend);
    show(*sender);
    ASSERT_TRUE(waitFor([&] { return rows(*sender).size() == 3; }));
    device.environment.advance(1);
    auto picture = ui::Window::screenSnapshot(1);
    ASSERT_TRUE(picture);
    auto table = sender->tableView();
    // The card's edge (10 pt into the row) at the top and bottom pixel row of each row.
    auto edge = [&](int row, bool top) {
        auto cell = table->cellForRow({ 0, row });
        auto frame = cell->convertRect(cell->bounds(), nullptr);
        return picture->pixelAt(uint32_t(frame.x() + 10), uint32_t(top ? frame.y() : frame.maxY() - 1));
    };
    constexpr uint32_t kWhite = 0xffffffff;
    EXPECT_NE(edge(0, true), kWhite) << "the card's top corner is rounded";
    EXPECT_EQ(edge(0, false), kWhite) << "the first row meets the second square";
    EXPECT_EQ(edge(1, true), kWhite);
    EXPECT_EQ(edge(1, false), kWhite);
    EXPECT_EQ(edge(2, true), kWhite) << "the last row meets the one above square";
    EXPECT_NE(edge(2, false), kWhite) << "the card's bottom corner is rounded";
}

namespace {

// Whether the window's picture at a point of `view` shows a colour near `colour` (0xAARRGGBB).
bool showsColour(const cg::Image& picture, ui::View& view, cg::Point point, uint32_t colour)
{
    auto at = view.convertPoint(point, nullptr);
    uint32_t pixel = picture.pixelAt(uint32_t(at.x), uint32_t(at.y));
    for (int shift : { 16, 8, 0 }) {
        if (std::abs(int((pixel >> shift) & 0xff) - int((colour >> shift) & 0xff)) > 24)
            return false;
    }
    return true;
}

} // namespace

// A request stands alone on the overlay: the picture of an earlier request whose sender went is
// not left behind a later request that brings none.
TEST_F(NearbyOverlay, ALaterRequestNeverShowsThePictureOfARequestWhoseSenderWent)
{
    constexpr uint32_t kWeekColour = 0xffd0202a;
    auto& first = remote("Sender A", RollRoleSender);
    auto& later = remote("Sender C", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    std::string me = peerOf(*receiver);
    auto week = cg::Image::create(60, 90, cg::PixelVector(5400, kWeekColour));
    first.handler->sendRequestToPeerID(me, std::string("A sends its week"), week);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == first.id(); }));
    ASSERT_TRUE(waitFor([&] { return receiver->sendInfoThumbnailsView()->image() != nullptr; }));
    device.environment.advance(1);
    auto& thumbnail = *receiver->sendInfoThumbnailsView();
    auto centre = thumbnail.bounds().center();
    auto shown = ui::Window::screenSnapshot(1);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(showsColour(*shown, thumbnail, centre, kWeekColour)) << "A's week is on screen";

    first.handler->stop();
    ASSERT_TRUE(waitFor([&] { return !receiver->currentRequestSendPeedID(); }));
    device.environment.advance(1);
    later.handler->sendRequestToPeerID(me, std::string("C sends a course"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == later.id(); }));
    device.environment.advance(1);
    EXPECT_EQ(receiver->statusLabel()->text(), "C sends a course");
    auto after = ui::Window::screenSnapshot(1);
    ASSERT_TRUE(after);
    EXPECT_FALSE(showsColour(*after, thumbnail, centre, kWeekColour)) << "A's week stands under C's question";
}

// A request's picture, however large the sender made it, is decoded away from the main thread and
// only to the box it is shown in (160 points high and 260 wide at most, at the screen's scale).
TEST_F(NearbyOverlay, ALargeRequestPictureIsDecodedOffTheMainThreadToTheBoxItShowsIn)
{
    constexpr uint32_t kWeekColour = 0xffd0202a;
    std::atomic<int> onMainThread { 0 }, elsewhere { 0 };
    QVPictureDecoder::setDecodeObserverForTesting([&] { ++(ns::Thread::isMainThread() ? onMainThread : elsewhere); });
    auto& sender = remote("Sender A", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    auto week = cg::Image::create(6000, 6000, cg::PixelVector(size_t(6000) * 6000, kWeekColour));
    sender.handler->sendRequestToPeerID(peerOf(*receiver), std::string("A sends its week"), week);
    week.reset();
    auto& thumbnail = *receiver->sendInfoThumbnailsView();
    ASSERT_TRUE(waitFor([&] { return thumbnail.image() != nullptr; }));
    QVPictureDecoder::setDecodeObserverForTesting({});
    EXPECT_EQ(onMainThread, 0);
    EXPECT_EQ(elsewhere, 1);
    double scale = ui::Screen::mainScreen().scale();
    EXPECT_LE(thumbnail.image()->pixelWidth(), uint32_t(160 * scale));
    EXPECT_LE(thumbnail.image()->pixelHeight(), uint32_t(160 * scale));
    EXPECT_EQ(thumbnail.frame().size, (cg::Size { 160, 160 }));
    device.environment.advance(1);
    auto shown = ui::Window::screenSnapshot(1);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(showsColour(*shown, thumbnail, thumbnail.bounds().center(), kWeekColour));
}

// A picture that is still being decoded when its request goes never shows under a later request.
TEST_F(NearbyOverlay, APictureDecodedAfterItsRequestWentIsNotShown)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> decoding { false };
    QVPictureDecoder::setDecodeObserverForTesting([&decoding, released] {
        decoding = true;
        released.wait();
    });
    auto& first = remote("Sender A", RollRoleSender);
    auto& later = remote("Sender C", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    std::string me = peerOf(*receiver);
    first.handler->sendRequestToPeerID(
        me, std::string("A sends its week"), cg::Image::create(60, 90, cg::PixelVector(5400, 0xffd0202a)));
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == first.id() && decoding; }));
    first.handler->stop();
    ASSERT_TRUE(waitFor([&] { return !receiver->currentRequestSendPeedID(); }));
    later.handler->sendRequestToPeerID(me, std::string("C sends a course"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == later.id(); }));
    release.set_value();
    // The decoder works one picture at a time and the main queue in order: once this one's answer
    // is in, so is A's.
    QVPictureDecoder::setDecodeObserverForTesting({});
    bool drained = false;
    QVPictureDecoder::decode(ns::Data(), {}, 1, [&](std::shared_ptr<cg::Image>) { drained = true; });
    ASSERT_TRUE(waitFor([&] { return drained; }));
    EXPECT_EQ(receiver->statusLabel()->text(), "C sends a course");
    EXPECT_EQ(receiver->sendInfoThumbnailsView()->image(), nullptr) << "A's week stands under C's question";
}

// While a received item is being added, Decline and Accept no longer answer, and they look so:
// dimmed from how they looked while the request waited for an answer.
TEST_F(NearbyOverlay, WhileAddingDeclineAndAcceptLookAsDisabledAsTheyAre)
{
    auto timetable = overlayEncrypt(overlayAuthored(folder, "timetable"));
    auto& sender = remote("Sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    show(*receiver);
    std::string me = peerOf(*receiver);
    sender.handler->sendRequestToPeerID(me, std::string("Spring term"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID().has_value(); }));
    device.environment.advance(1);
    // A point of each button's own colour, clear of its title.
    auto sample = [](ui::Button& button) { return cg::Point { 12, button.bounds().height() / 2 }; };
    auto live = ui::Window::screenSnapshot(1);
    ASSERT_TRUE(live);
    ASSERT_TRUE(tapButton(window, *receiver, "Accept"));
    ASSERT_TRUE(waitFor([&] { return sender.count(RollSignalAccept) == 1; }));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(device.storePath().c_str(), &other), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(other, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    sender.handler->sendData(ns::Data::fromString(timetable), me);
    ASSERT_TRUE(
        waitFor([&] { return receiver->statusLabel()->text() == ns::localizedString("NearbyAddingReceivedItem"); }));
    device.environment.advance(0.5);
    auto adding = ui::Window::screenSnapshot(1);
    ASSERT_TRUE(adding);
    for (auto& button : { receiver->denyButton(), receiver->acceptButton() }) {
        SCOPED_TRACE(button->titleForState(ui::ControlStateNormal).value_or(""));
        EXPECT_FALSE(button->isEnabled());
        auto at = button->convertPoint(sample(*button), nullptr);
        auto before = live->pixelAt(uint32_t(at.x), uint32_t(at.y));
        EXPECT_FALSE(showsColour(*adding, *button, sample(*button), before)) << "looks as live as before";
    }
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(device.environment.runUntil(
        [&] {
            device.environment.advance(0.05);
            return sender.count(RollSignalReceived) == 1;
        },
        60));
}

// The rows' texts and tick stand inside the white card, clear of its edges, as a grouped table's
// rows keep theirs: nothing dark within 8 points of the card's left and right edges.
TEST_F(NearbyOverlay, TheRowsTextsAndTickStandClearOfTheCardsEdges)
{
    remote("Pad of Ada", RollRoleReceiver);
    remote("Phone of a very long name that fills the row", RollRoleReceiver);
    auto sender = overlay("Phone A", NearbyModeSend);
    sender->setSendObject(std::make_shared<NearbySendObject>(
        ns::Data::fromString(overlayAuthored(folder, "exam")), 3, "An exam", nullptr));
    show(*sender);
    ASSERT_TRUE(waitFor([&] { return rows(*sender).size() == 2; }));
    device.environment.advance(1);
    ASSERT_TRUE(tapRowNamed(window, *sender, "Pad of Ada"));
    device.environment.advance(1);
    auto shown = rows(*sender);
    ASSERT_NE(std::find(shown.begin(), shown.end(), "Pad of Ada||x"), shown.end()) << "the tick shows";
    auto picture = ui::Window::screenSnapshot(1);
    ASSERT_TRUE(picture);
    for (auto& cell : sender->tableView()->visibleCells()) {
        SCOPED_TRACE(cell->textLabel()->text());
        auto frame = cell->convertRect(cell->bounds(), nullptr);
        // The card spans the row less 10 pt at each side.
        int cardLeft = int(frame.x()) + 10, cardRight = int(frame.maxX()) - 10;
        int darkestLeft = cardRight, darkestRight = cardLeft;
        for (int y = int(frame.y()) + 4; y < int(frame.maxY()) - 4; ++y) {
            for (int x = cardLeft; x < cardRight; ++x) {
                uint32_t p = picture->pixelAt(uint32_t(x), uint32_t(y));
                int grey = (int((p >> 16) & 0xff) + int((p >> 8) & 0xff) + int(p & 0xff)) / 3;
                if (grey < 200) {
                    darkestLeft = std::min(darkestLeft, x);
                    darkestRight = std::max(darkestRight, x);
                }
            }
        }
        ASSERT_LT(darkestLeft, darkestRight) << "the row shows its texts";
        EXPECT_GE(darkestLeft - cardLeft, 8) << "the text touches the card's left edge";
        EXPECT_GE(cardRight - 1 - darkestRight, 8) << "the text or tick touches the card's right edge";
    }
}

namespace {

// The tip on screen, if any.
std::string tipOnScreen()
{
    auto box = TipBoxView::sharedTipBox();
    bool shown = box->label() && box->square() && box->square()->superview();
    return shown ? box->label()->text() : std::string();
}

} // namespace

enum class ContentThen { Arrives, SenderSaysNo, NothingComes };

struct NotAddedCase {
    const char* name;
    ContentThen then;
    // What arrives: a timetable archive of payloads.py's variant, or else these bytes as they are.
    const char* variant;
    const char* bytes;
    // The tip's second line: why nothing was added.
    const char* detail;
};

void PrintTo(const NotAddedCase& c, std::ostream* out) { *out << c.name; }

class NearbyOverlayNotAdded : public NearbyOverlay, public ::testing::WithParamInterface<NotAddedCase> { };

// Whatever keeps an accepted request's content from being added (refused as it arrives, never sent,
// never arriving) ends the request as a store that failed does: the person is told, the sender
// hears no, nothing is kept, and the overlay is free again instead of waiting for good.
TEST_P(NearbyOverlayNotAdded, TheAcceptedRequestEndsAndBothAreTold)
{
    auto& c = GetParam();
    auto& sender = remote("Sender", RollRoleSender);
    auto receiver = overlay("Phone B", NearbyModeReceive);
    auto closes = std::make_shared<CloseCounter>();
    receiver->setDelegate(closes);
    show(*receiver);
    auto before = counts();
    std::string me = peerOf(*receiver);
    sender.handler->sendRequestToPeerID(me, std::string("Spring term"), nullptr);
    ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID().has_value(); }));
    device.environment.advance(1);
    ASSERT_TRUE(tapButton(window, *receiver, "Accept"));
    ASSERT_TRUE(waitFor([&] { return sender.count(RollSignalAccept) == 1; }));
    switch (c.then) {
    case ContentThen::Arrives:
        sender.handler->sendData(
            ns::Data::fromString(c.variant ? overlayEncrypt(overlayAuthored(folder, "timetable", c.variant)) : c.bytes),
            me);
        break;
    case ContentThen::SenderSaysNo:
        sender.handler->denyRequestFromPeerID(me);
        break;
    case ContentThen::NothingComes:
        device.environment.advance(NearbyViewController::kContentDeadline + 1);
        break;
    }
    ASSERT_TRUE(waitFor([&] {
        device.environment.advance(0.05);
        return closes->closed == 1;
    })) << "the overlay still waits";
    EXPECT_EQ(tipOnScreen(), ns::localizedString("Add Failed"));
    EXPECT_EQ(TipBoxView::sharedTipBox()->descLabel()->text(), ns::localizedString(c.detail));
    EXPECT_FALSE(TipBoxView::sharedTipBox()->descLabel()->isTextCut());
    // A sender that said no itself knows; any other hears no.
    EXPECT_EQ(sender.count(RollSignalDeny), c.then == ContentThen::SenderSaysNo ? 0 : 1);
    EXPECT_EQ(sender.count(RollSignalReceived), 0);
    EXPECT_EQ(counts(), before) << "nothing is kept";
}

INSTANTIATE_TEST_SUITE_P(Nearby, NearbyOverlayNotAdded,
    ::testing::Values(NotAddedCase { "AReferenceCycle", ContentThen::Arrives, "class-is-its-own-time", nullptr,
                          "NearbyRefusedContentDetail" },
        NotAddedCase {
            "NoPayloadAtAll", ContentThen::Arrives, nullptr, "not an encrypted archive", "NearbyRefusedContentDetail" },
        NotAddedCase {
            "TheSenderCouldNotSendIt", ContentThen::SenderSaysNo, nullptr, nullptr, "NearbyAddFailedDetail" },
        NotAddedCase { "ContentThatNeverComes", ContentThen::NothingComes, nullptr, nullptr, "NearbyAddFailedDetail" }),
    [](const auto& info) { return std::string(info.param.name); });

// A sender that quits or closes right after sending: its link goes while the content that arrived
// whole is still being decoded. What arrived is added all the same (a course once the person picked
// its timetable), and the person is told; what cannot be read is not, and the person is told that.
TEST_F(NearbyOverlay, ContentThatArrivedWholeIsAddedThoughItsSenderLeftWhileItWasDecoded)
{
    struct Case {
        const char* kind;
        // What the store holds more once it was added.
        const char* added;
        const char* tip;
    };
    const Case cases[] = {
        { "timetable", "1|2|0\n", "Add Succeed" },
        { "exam", "0|0|1\n", "Add Succeed" },
        { "course", "0|1|0\n", "Add Succeed" },
        { "not an archive", "0|0|0\n", "Add Failed" },
    };
    std::string start = counts();
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto& sender = remote(std::string("Sender of a ") + c.kind, RollRoleSender);
        auto receiver = overlay("Phone B", NearbyModeReceive);
        auto closes = std::make_shared<CloseCounter>();
        receiver->setDelegate(closes);
        show(*receiver);
        std::string me = peerOf(*receiver);
        std::string content = std::string(c.kind) == "not an archive" ? std::string("not an encrypted archive")
                                                                      : overlayEncrypt(overlayAuthored(folder, c.kind));
        sender.handler->sendRequestToPeerID(me, std::string("Sender asks"), nullptr);
        ASSERT_TRUE(waitFor([&] { return receiver->currentRequestSendPeedID() == sender.id(); }));
        device.environment.advance(1);
        ASSERT_TRUE(tapButton(window, *receiver, ns::localizedString("NearbyAcceptButtonTitle")));
        ASSERT_TRUE(waitFor([&] { return sender.count(RollSignalAccept) == 1; }));

        // The content waits to be decoded behind other work of the data queue; meanwhile its sender goes.
        // Opened at the latest when the case ends, so that nothing is left waiting on it.
        struct Gate {
            std::promise<void> promise;
            bool open = false;
            void release()
            {
                if (!std::exchange(open, true))
                    promise.set_value();
            }
            ~Gate() { release(); }
        } gate;
        auto opened = gate.promise.get_future().share();
        auto queue = DataHandler::dataOperationQueue();
        queue->addOperation([opened] { opened.wait(); });
        auto peerChanges = std::make_shared<int>(0);
        auto listen = receiver->sessionHandler()->availablePeersDidChangBlock;
        receiver->sessionHandler()->availablePeersDidChangBlock = [peerChanges, listen](const ns::Dictionary& peers) {
            ++*peerChanges;
            listen(peers);
        };
        sender.handler->sendData(ns::Data::fromString(content), me);
        ASSERT_TRUE(waitFor([&] { return queue->operationCount() == 2; })) << "the content is not being decoded";
        int changesBefore = *peerChanges;
        std::string senderID = sender.id();
        sender.handler->stop();
        ASSERT_TRUE(waitFor([&] {
            auto connected = receiver->sessionHandler()->rollSession()->connectedPeers();
            return *peerChanges > changesBefore
                && std::find(connected.begin(), connected.end(), senderID) == connected.end();
        }));
        gate.release();

        if (std::string(c.kind) == "course") {
            ASSERT_TRUE(waitFor([&] { return receiver->receivedCourse() != nullptr; })) << "the course was dropped";
            device.environment.advance(1);
            ASSERT_TRUE(tapRowNamed(window, *receiver, ns::localizedString("VeltraneDefaultVeltraneName")));
            ASSERT_TRUE(tapButton(window, *receiver, ns::localizedString("NearbyAcceptButtonTitle")));
        }
        ASSERT_TRUE(waitFor([&] {
            device.environment.advance(0.05);
            return closes->closed == 1;
        })) << "the overlay went back to waiting with nothing said";
        EXPECT_EQ(tipOnScreen(), ns::localizedString(c.tip));
        auto now = counts();
        auto more = test::python("import sys\na = [int(x) for x in sys.argv[1].split('|')]\nb = [int(x) for x in "
                                 "sys.argv[2].split('|')]\nprint('|'.join(str(y - x) for x, y in zip(a, b)))",
            { start.substr(0, start.size() - 1), now.substr(0, now.size() - 1) });
        EXPECT_EQ(more, c.added);
        start = now;
        remotes.pop_back();
        device.environment.advance(3);
    }
}

// A payload past what a peer takes is not sent into the air: the receiver hears no at once instead
// of waiting for it, the sender's row says it was not sent, also once the receiver answers that no
// with one of its own, and the person sending is told in words that show whole, on the phone and
// the pad, in English and in Chinese.
TEST_F(NearbyOverlay, AnItemTooLargeToSendTellsTheSenderAndTheReceiver)
{
    test::RegionGuard region;
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        for (auto* language : { "en", "zh-Hans" }) {
            bool pad = idiom == dev::UserInterfaceIdiom::Pad;
            SCOPED_TRACE(std::string(pad ? "pad, " : "phone, ") + language);
            ns::Bundle::setPreferredLanguages({ language });
            dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
            window = ui::Window::create(pad ? cg::Rect { 0, 0, 768, 1024 } : cg::Rect { 0, 0, 320, 568 });
            window->makeKeyAndVisible();
            auto& receiver = remote(std::string("Phone B ") + language + (pad ? " pad" : ""), RollRoleReceiver);
            auto sender = overlay("Phone A", NearbyModeSend);
            sender->setSendObject(std::make_shared<NearbySendObject>(
                ns::Data::fromString(std::string(ExchangePayload::kMaxSize + 1, 'c')), 2, "A course of 40000 classes",
                nullptr));
            show(*sender);
            ASSERT_TRUE(waitFor([&] { return rows(*sender) == std::vector<std::string> { receiver.name + "|" }; }));
            // Every signal the sender's overlay hears from the receiver.
            auto heard = std::make_shared<int>(0);
            auto listen = sender->sessionHandler()->signalBlcok;
            sender->sessionHandler()->signalBlcok = [heard, listen](int signal, const ns::Data& thumbnail,
                                                        const std::string& brief, const std::string& peer) {
                ++*heard;
                listen(signal, thumbnail, brief, peer);
            };
            ASSERT_TRUE(tapRowNamed(window, *sender, receiver.name));
            ASSERT_TRUE(tapButton(window, *sender, ns::localizedString("NearbySendToSelectedPeer")));
            ASSERT_TRUE(waitFor([&] { return receiver.count(RollSignalRequest) == 1; }));
            receiver.handler->acceptRequestFromPeerID(peerOf(*sender));
            ASSERT_TRUE(waitFor([&] { return receiver.count(RollSignalDeny) == 1; })) << "the receiver is left waiting";
            EXPECT_TRUE(receiver.contents.empty());
            auto notSent
                = std::vector<std::string> { receiver.name + "|" + ns::localizedString("NearbySendingStateFailed") };
            EXPECT_EQ(rows(*sender), notSent);
            EXPECT_EQ(tipOnScreen(), ns::localizedString("NearbySendFailedTitle"));
            auto tip = TipBoxView::sharedTipBox();
            EXPECT_EQ(tip->descLabel()->text(), ns::localizedString("NearbySendFailedDetail"));
            EXPECT_FALSE(tip->label()->isTextCut()) << tip->label()->text();
            EXPECT_FALSE(tip->descLabel()->isTextCut()) << tip->descLabel()->text();
            // The box as drawn, at the screen's scale, whatever its animations are at.
            auto box = cg::BitmapContext::create(tip->square()->bounds().size, ui::Screen::mainScreen().scale(), false);
            tip->square()->renderInContext(*box);
            auto png = box->makeImage()->pngData();
            ASSERT_FALSE(png.isError());
            test::writeFile(std::string(VELTRANE_BINARY_DIR) + "/nearby-send-failed-" + (pad ? "pad-" : "phone-")
                    + language + ".png",
                png.value().toString());

            // A receiver that answers the sender's no with its own changes nothing of what the row says.
            int before = *heard;
            receiver.handler->denyRequestFromPeerID(peerOf(*sender));
            ASSERT_TRUE(waitFor([&] { return *heard == before + 1; }));
            EXPECT_EQ(rows(*sender), notSent);
            sender->close();
            receiver.handler->stop();
            remotes.pop_back();
            device.environment.advance(1);
        }
    }
}
