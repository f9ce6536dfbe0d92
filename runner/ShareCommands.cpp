/*
 * Runs the "share" and "nearby" commands against the application's screens. "share" finds the week
 * screen and calls its share operations. "nearby" prints the overlay that is on screen, opens one
 * that sends a stored course or exam, or sets up a simulated device that offers a course. The
 * opened overlay and the offering device are kept in file-level pointers so that they outlive the
 * command that made them.
 */
#include "runner/ShareCommands.h"

#include "app/CourseShareChannels.h"
#include "app/ExchangeShareChannels.h"
#include "app/VLAppDelegate.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "cd/Context.h"
#include "cd/FetchRequest.h"
#include "dev/Device.h"
#include "dev/SocketAir.h"
#include "exchange/ExchangePayload.h"
#include "exchange/NearbyViewController.h"
#include "exchange/RollSessionHandler.h"
#include "model/Course.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "runner/DeviceSession.h"
#include "screens/timetable/ClassesViewController.h"
#include "screens/timetable/VeltraneShareOperations.h"
#include "screens/timetable/VeltraneViewController.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/TableViewCell.h"

#include <cstdio>
#include <set>

namespace {

ns::Error commandError(const std::string& message) { return ns::Error::withDescription("VeltraneRunner", 2, message); }

// Looks in the tab bar first and in the root controller otherwise. Null when the delegate has
// neither.
std::shared_ptr<VeltraneViewController> weekScreen(VLAppDelegate& delegate)
{
    if (auto tabs = delegate.tabBarController())
        return tabs->tableViewController();
    if (auto root = delegate.rootViewController())
        return root->veltraneViewController();
    return nullptr;
}

// The week's share sheet as a person opens it: on the pad from the week screen's bar, on the phone
// from the bar above the list of classes, where the week's share button is.
ns::ErrorOr<void> showShareSheet(VeltraneViewController& screen)
{
    if (dev::Device::current().isPad()) {
        screen.shareOperations()->shareTable(screen.titleButton());
        return {};
    }
    // Has to come before the list controller is fetched and checked below, as this call brings the
    // list up.
    screen.showList();
    auto& list = screen.listViewController();
    if (!list)
        return commandError("share: the week screen shows no list of classes");
    (void)list->view();
    auto& buttons = list->barButtons();
    // The bar's buttons: clear, share, receive.
    if (buttons.size() < 2)
        return commandError("share: the list of classes has no share button");
    // Index 1 is the share button, which the size check above guarantees to exist. Sending the
    // touch event runs the button's own action, just as a tap would.
    buttons[1]->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    return {};
}

// Takes exactly one word. Apart from "sheet", which can report its own error, a known word answers
// success as soon as the call returns, whatever becomes of the share afterwards.
ns::ErrorOr<void> share(DeviceSession& session, const std::vector<std::string>& args)
{
    static const char* usage = "share takes weibo|mail|wechat|timeline|nearby|receive|album|sheet";
    if (args.size() != 1)
        return commandError(usage);
    auto screen = session.delegate() ? weekScreen(*session.delegate()) : nullptr;
    if (!screen)
        return commandError("share: there is no week screen");
    auto& operations = screen->shareOperations();
    const std::string& what = args[0];
    if (what == "weibo")
        operations->shareViaWeibo();
    else if (what == "mail")
        operations->shareViaMail();
    else if (what == "wechat")
        operations->shareViaWeChat();
    else if (what == "timeline")
        operations->shareViaWeChatTimeline();
    else if (what == "nearby")
        operations->shareViaFlitcast();
    else if (what == "receive")
        operations->receiveViaFlitcast();
    else if (what == "album")
        operations->saveTable();
    else if (what == "sheet")
        return showShareSheet(*screen);
    else
        return commandError(usage);
    return {};
}

// The overlay the runner opened in place of a course or exam page; kept while it is on the screen.
std::shared_ptr<ui::ViewController> s_sendingOverlay;

// The nearby overlay on the screen, whichever screen opened it: the week screen, a course or exam
// page, the pad's root screen, or the runner.
NearbyViewController* overlayOnScreen(DeviceSession& session)
{
    // Gathers the places that may hold an overlay, in order of preference. Entries may be null:
    // the cast below turns them into null and they are passed over.
    std::vector<std::shared_ptr<ui::ViewController>> candidates;
    if (auto screen = session.delegate() ? weekScreen(*session.delegate()) : nullptr)
        candidates.push_back(screen->shareOperations()->nearbyViewController());
    if (auto root = session.delegate() ? session.delegate()->rootViewController() : nullptr)
        candidates.push_back(root->nearbyViewController());
    candidates.push_back(courseNearbyOverlay());
    candidates.push_back(ExchangeShareChannels::examNearbyOverlay());
    candidates.push_back(s_sendingOverlay);
    for (auto& candidate : candidates) {
        auto* overlay = dynamic_cast<NearbyViewController*>(candidate.get());
        // An overlay can still be held after it has left the screen, so it counts only when its
        // view has a window. isViewLoaded() is asked first so that the check itself doesn't load a
        // view.
        if (overlay && overlay->isViewLoaded() && overlay->view()->window())
            return overlay;
    }
    return nullptr;
}

// "nearby: send, 2 rows: Phone B (Asked), Pad C [x]; request: ..."
ns::ErrorOr<void> printNearby(DeviceSession& session)
{
    auto* overlay = overlayOnScreen(session);
    FILE* out = runnerOutput();
    if (!overlay) {
        std::fprintf(out, "nearby: closed\n");
        return {};
    }
    auto& table = *overlay->tableView();
    // The rows are read by calling the overlay's own table methods for section 0, so rows scrolled
    // out of sight are printed too.
    int rows = overlay->numberOfRows(table, 0);
    std::string text = ns::format("nearby: %s, %d rows", overlay->type() == NearbyModeSend ? "send" : "receive", rows);
    for (int row = 0; row < rows; ++row) {
        auto cell = overlay->cellForRow(table, { 0, row });
        // The first row follows ": " and later ones ", ". A row with detail text "Asked" and a
        // checkmark prints as "NAME (Asked) [x]".
        text += row ? ", " : ": ";
        text += cell->textLabel()->text();
        if (!cell->detailTextLabel()->text().empty())
            text += " (" + cell->detailTextLabel()->text() + ")";
        if (cell->accessoryType() == ui::TableViewCellAccessory::Checkmark)
            text += " [x]";
    }
    // The chooser keeps the request but no longer shows its text.
    if (overlay->currentRequestSendPeedID() && !overlay->statusLabel()->text().empty())
        text += "; request: " + overlay->statusLabel()->text();
    std::fprintf(out, "%s\n", text.c_str());
    return {};
}

// Finds a stored object by its exact name. Sorting on createdAt makes the choice repeatable when
// several share the name. Null covers a missing context, a failed fetch, no match and an object of
// another type, so callers report all of these as "no such name".
template <typename Entity> std::shared_ptr<Entity> storedNamed(const char* entity, const std::string& name)
{
    auto context = DataHandler::applicationMainContext();
    if (!context)
        return nullptr;
    auto request = cd::FetchRequest::withEntityName(entity);
    request.predicate = cd::Predicate::equal("name", ns::Value(name));
    request.sortDescriptors = { { "createdAt", true } };
    auto found = context->executeFetchRequest(request);
    if (found.isError() || found->empty())
        return nullptr;
    return std::dynamic_pointer_cast<Entity>(found->front());
}

// Opens the overlay in send mode with a stored course or exam, as the course and exam pages do.
ns::ErrorOr<void> sendNearby(const std::vector<std::string>& args, const std::string& name)
{
    static const char* usage = "nearby takes nothing, send course|exam NAME, or offer course NAME";
    // The size is tested first, which keeps args[1] in range and ensures that the name has at
    // least one word.
    if (args.size() < 3 || args[0] != "send" || (args[1] != "course" && args[1] != "exam"))
        return commandError(usage);
    VeltraneShareChannels::NearbyItem item;
    // Starts as empty data only to have a value; both branches below replace it, and the error
    // check after them covers either.
    ns::ErrorOr<ns::Data> archive = ns::Data();
    if (args[1] == "course") {
        auto course = storedNamed<Course>("Course", name);
        if (!course)
            return commandError("nearby: no course is named " + name);
        archive = ExchangePayload::withCourse(course).archivedData();
        // The type number tells the two kinds apart: 2 for a course here, 3 for an exam below.
        item.type = 2;
        item.brief = ns::localizedStringWithFormat(
            "CourseDetailShareViaFlitcastAskToReceiveCourse", dev::Device::current().name(), course->name());
    } else {
        auto exam = storedNamed<Exam>("Exam", name);
        if (!exam)
            return commandError("nearby: no exam is named " + name);
        archive = ExchangePayload::withExam(exam).archivedData();
        item.type = 3;
        item.brief = ns::localizedStringWithFormat(
            "ExamDetailShareViaFlitcastAskToReceiveExam", dev::Device::current().name(), exam->name());
    }
    if (archive.isError())
        return commandError("nearby: " + archive.error().localizedDescription());
    item.data = archive.value();
    auto channels = ExchangeShareChannels::create();
    // The callback drops the runner's reference when it is called. Until then the pointer keeps
    // the overlay alive and lets overlayOnScreen() find it.
    s_sendingOverlay = channels->createNearbyOverlay([] { s_sendingOverlay = nullptr; });
    channels->showNearbyOverlay(s_sendingOverlay, NearbyModeSend, item);
    return {};
}

// A device nearby, in the air this device names, that offers one course: it asks every device it
// finds to take it and sends it to each that accepts, as a sender's overlay does.
struct OfferingPeer {
    std::shared_ptr<RollSessionHandler> handler;
    ns::Data content;
    std::string brief;
    // Identifiers already asked, kept for the life of the peer so that none is asked twice.
    std::set<std::string> asked;
};
// The lasting owner of the peer, since the handler's blocks hold it weakly. There is one at a
// time: a new offer replaces the earlier one.
std::shared_ptr<OfferingPeer> s_offeringPeer;

// Every check and conversion that can fail comes before the running peer is touched, so a refused
// offer leaves an earlier one working.
ns::ErrorOr<void> offerNearby(const std::vector<std::string>& args, const std::string& name)
{
    if (args.size() < 3 || args[1] != "course")
        return commandError("nearby offer takes course NAME");
    auto& air = dev::Device::current().value(RollSessionHandler::kNearbyAirKey);
    if (!air.isString() || air.string().empty())
        return commandError(std::string("nearby: this device names no air (") + RollSessionHandler::kNearbyAirKey
            + " in its device.plist), so no device is nearby");
    auto course = storedNamed<Course>("Course", name);
    if (!course)
        return commandError("nearby: no course is named " + name);
    auto archive = ExchangePayload::withCourse(course).archivedData();
    if (archive.isError())
        return commandError("nearby: " + archive.error().localizedDescription());
    // Encrypted once here, because the signal block below hands these bytes straight to the
    // handler for each peer that accepts.
    auto content = ExchangePayload::encrypt(archive.value());
    if (content.isError())
        return commandError("nearby: " + content.error().localizedDescription());
    auto peer = std::make_shared<OfferingPeer>();
    peer->content = content.value();
    peer->brief = ns::localizedStringWithFormat(
        "CourseDetailShareViaFlitcastAskToReceiveCourse", kNearbyPeerName, course->name());
    std::string folder = air.string();
    // The folder is captured by value, as the handler may create its session after this function
    // has returned.
    peer->handler = RollSessionHandler::create([folder](const std::string& sessionID) {
        return dev::SocketAir::create(folder)->createSession(sessionID, kNearbyPeerName);
    });
    // The peer owns the handler, which holds the blocks; a shared pointer captured in them would
    // form a cycle and neither would ever be freed.
    std::weak_ptr<OfferingPeer> weak = peer;
    peer->handler->availablePeersDidChangBlock = [weak](const ns::Dictionary& peers) {
        auto self = weak.lock();
        if (!self)
            return;
        for (auto& [peerID, state] : peers) {
            // insert().second is true only for a new identifier. If the block gets A and later A
            // and B, the second call asks B alone.
            if (self->asked.insert(peerID).second)
                self->handler->sendRequestToPeerID(peerID, self->brief, nullptr);
        }
    };
    // Signals other than an acceptance are ignored. The content goes only to the peer that
    // accepted.
    peer->handler->signalBlcok = [weak](int signal, const ns::Data&, const std::string&, const std::string& peerID) {
        if (auto self = weak.lock(); self && signal == RollSignalAccept)
            self->handler->sendData(self->content, peerID);
    };
    // The old handler is stopped before its peer is let go, so that two offers don't run side by
    // side.
    if (s_offeringPeer)
        s_offeringPeer->handler->stop();
    s_offeringPeer = peer;
    // Started last, once both blocks are set and the static pointer holds the peer, so early
    // events find everything in place.
    peer->handler->start();
    return {};
}

} // namespace

// An empty optional means that the command is neither "share" nor "nearby" and is left to other
// handlers.
std::optional<ns::ErrorOr<void>> handleShareCommand(
    DeviceSession& session, const std::string& command, const std::vector<std::string>& args)
{
    if (command == "share")
        return share(session, args);
    if (command == "nearby") {
        if (args.empty())
            return printNearby(session);
        std::string name;
        // The name starts at the third word, so "send course Linear Algebra" gives "Linear
        // Algebra". With fewer than three words it stays empty, and the function called below
        // answers with a usage error.
        for (size_t word = 2; word < args.size(); ++word)
            name += (word > 2 ? " " : "") + args[word];
        if (args[0] == "offer")
            return offerNearby(args, name);
        return sendNearby(args, name);
    }
    return std::nullopt;
}
