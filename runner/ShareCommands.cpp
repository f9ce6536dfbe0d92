#include "runner/ShareCommands.h"

#include "app/CourseShareChannels.h"
#include "app/VLAppDelegate.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "exchange/NearbyViewController.h"
#include "ns/Format.h"
#include "runner/DeviceSession.h"
#include "screens/timetable/VeltraneShareOperations.h"
#include "screens/timetable/VeltraneViewController.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/TableViewCell.h"

#include <cstdio>

namespace {

ns::Error commandError(const std::string& message) { return ns::Error::withDescription("VeltraneRunner", 2, message); }

std::shared_ptr<VeltraneViewController> weekScreen(VLAppDelegate& delegate)
{
    if (auto tabs = delegate.tabBarController())
        return tabs->tableViewController();
    if (auto root = delegate.rootViewController())
        return root->veltraneViewController();
    return nullptr;
}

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
        operations->shareTable(screen->titleButton());
    else
        return commandError(usage);
    return {};
}

// "nearby: send, 2 rows: Phone B (Asked), Pad C [x]; request from Phone B: ..."
ns::ErrorOr<void> printNearby(DeviceSession& session)
{
    auto screen = session.delegate() ? weekScreen(*session.delegate()) : nullptr;
    auto overlay = screen
        ? std::dynamic_pointer_cast<NearbyViewController>(screen->shareOperations()->nearbyViewController())
        : nullptr;
    if (!overlay)
        overlay = std::dynamic_pointer_cast<NearbyViewController>(courseNearbyOverlay());
    FILE* out = runnerOutput();
    if (!overlay) {
        std::fprintf(out, "nearby: closed\n");
        return {};
    }
    auto& table = *overlay->tableView();
    int rows = overlay->numberOfRows(table, 0);
    std::string text = ns::format("nearby: %s, %d rows", overlay->type() == NearbyModeSend ? "send" : "receive", rows);
    for (int row = 0; row < rows; ++row) {
        auto cell = overlay->cellForRow(table, { 0, row });
        text += row ? ", " : ": ";
        text += cell->textLabel()->text();
        if (!cell->detailTextLabel()->text().empty())
            text += " (" + cell->detailTextLabel()->text() + ")";
        if (cell->accessoryType() == ui::TableViewCellAccessory::Checkmark)
            text += " [x]";
    }
    if (overlay->currentRequestSendPeedID())
        text += "; request: " + overlay->statusLabel()->text();
    std::fprintf(out, "%s\n", text.c_str());
    return {};
}

} // namespace

std::optional<ns::ErrorOr<void>> handleShareCommand(
    DeviceSession& session, const std::string& command, const std::vector<std::string>& args)
{
    if (command == "share")
        return share(session, args);
    if (command == "nearby") {
        if (!args.empty())
            return ns::ErrorOr<void>(commandError("nearby takes nothing"));
        return printNearby(session);
    }
    return std::nullopt;
}
