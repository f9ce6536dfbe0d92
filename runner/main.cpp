#include "TagManager/Library/TAGStartup.h"
#include "app/VLAppDelegate.h"
#include "app/model/DataHandler.h"
#include "kit/json/JXSerializer.h"
#include "ns/FileManager.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "runner/StoreReport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void usage(FILE* out) { std::fprintf(out, "usage: veltrane [--device DIR] [SCRIPT]\n"); }

// The device a person runs when they name none: a folder under the user's data directory.
std::string defaultDeviceRoot()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::string(data) + "/veltrane/device";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/veltrane/device";
    return "veltrane-device";
}

void drainMainRunLoop()
{
    auto loop = ns::RunLoop::main();
    while (loop->runPendingWork(ns::RunLoopDefaultMode)) { }
}

} // namespace

int main(int argc, char** argv)
{
    std::string device;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--device")) {
            if (i + 1 >= argc) {
                usage(stderr);
                return 2;
            }
            device = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1]) {
            std::fprintf(stderr, "veltrane: unknown option %s\n", argv[i]);
            usage(stderr);
            return 2;
        } else if (script.empty()) {
            script = argv[i];
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (device.empty())
        device = defaultDeviceRoot();

    if (auto made = ns::FileManager::defaultManager().createDirectoryAtPath(device, ns::IntermediateDirectories::Yes);
        made.isError()) {
        std::fprintf(stderr, "veltrane: cannot use the device folder %s: %s\n", device.c_str(),
            made.error().localizedDescription().c_str());
        return 1;
    }
    ns::Sandbox::setDeviceRoot(device);
    ns::Sandbox::homeDirectory();

    std::ifstream file;
    if (!script.empty() && script != "-") {
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "veltrane: cannot read the script %s\n", script.c_str());
            return 1;
        }
    }
    std::istream& input = file.is_open() ? static_cast<std::istream&>(file) : std::cin;

    TAGRegisterAtProcessStart();
    auto delegate = VLAppDelegate::create();
    VLAppDelegate::registerConfig();
    delegate->setUpTimetableStore();
    delegate->registerNotification();
    delegate->managedObjectContext();
    drainMainRunLoop();

    int status = 0;
    std::string line;
    while (std::getline(input, line)) {
        auto command = ns::trimmingWhitespaceAndNewlines(line);
        if (command.empty() || command[0] == '#')
            continue;
        if (command == "quit")
            break;
        if (command == "store") {
            auto report = timetableStoreReport(DataHandler::applicationMainContext());
            auto text = JSONStringWithOptions(report, JXSerializeOptionPretty);
            std::printf("%s\n", text ? text->c_str() : "null");
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "veltrane: unknown command: %s\n", command.c_str());
            status = 1;
        }
        drainMainRunLoop();
    }
    delegate->saveContext();
    drainMainRunLoop();
    return status;
}
