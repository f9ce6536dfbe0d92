#include "TagManager/Library/TAGStartup.h"
#include "app/VLAppDelegate.h"
#include "app/model/DataHandler.h"
#include "kit/json/JXSerializer.h"
#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/FileManager.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "runner/AnalyticsBridges.h"
#include "runner/StoreReport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Command {
    const char* name;
    const char* help;
};

const Command kCommands[] = {
    { "store", "print the timetable store as JSON" },
    { "help", "list the commands" },
    { "quit", "save and end (as the end of the input does)" },
};

void usage(FILE* out)
{
    std::fprintf(out,
        "usage: veltrane [--device DIR] [SCRIPT]\n"
        "\n"
        "Runs the application on the device folder DIR (default: $XDG_DATA_HOME/veltrane/device or\n"
        "~/.local/share/veltrane/device) and reads commands from SCRIPT, or from standard input when\n"
        "SCRIPT is missing or \"-\". One command a line; \"#\" starts a comment, also after a command.\n"
        "\n"
        "commands:\n");
    for (auto& command : kCommands)
        std::fprintf(out, "  %-6s %s\n", command.name, command.help);
}

// The device a person runs when they name none: a folder under the user's data directory.
std::string defaultDeviceRoot()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::string(data) + "/veltrane/device";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/veltrane/device";
    return "veltrane-device";
}

std::string parentFolder(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the device folder, or says why it cannot be made in words that point at the real obstacle:
// the nearest part of the path that exists, when it is a file or a folder that takes no new folders.
bool makeDeviceFolder(const std::string& device)
{
    auto made = ns::FileManager::defaultManager().createDirectoryAtPath(device, ns::IntermediateDirectories::Yes);
    if (!made.isError())
        return true;
    std::string existing = device;
    std::string firstMissing;
    struct stat st;
    while (::stat(existing.c_str(), &st) != 0) {
        auto parent = parentFolder(existing);
        if (parent == existing)
            break;
        firstMissing = existing;
        existing = parent;
    }
    if (existing == device) {
        std::fprintf(stderr, "veltrane: the device folder %s is a file, not a folder\n", device.c_str());
    } else if (::stat(existing.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "veltrane: cannot make the device folder %s: %s is a file, not a folder\n", device.c_str(),
            existing.c_str());
    } else {
        // Some file systems (/proc, /sys) answer "no such file" for a folder they will not make.
        int reason = firstMissing.empty() || ::mkdir(firstMissing.c_str(), 0755) == 0 ? 0 : errno;
        std::fprintf(stderr, "veltrane: cannot make the device folder %s: the folder %s takes no new folders%s%s\n",
            device.c_str(), existing.c_str(), reason && reason != ENOENT ? ": " : "",
            reason && reason != ENOENT ? std::strerror(reason) : "");
    }
    return false;
}

// Holds the device's lock while the application sets the device up, so that two runners starting on
// one fresh device do not create its store at the same moment: the second waits for the first.
class DeviceSetUpLock {
public:
    explicit DeviceSetUpLock(const std::string& device)
        : m_fd(::open(device.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
        }
    }
    ~DeviceSetUpLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // closing releases the lock
    }
    DeviceSetUpLock(const DeviceSetUpLock&) = delete;
    DeviceSetUpLock& operator=(const DeviceSetUpLock&) = delete;

private:
    int m_fd;
};

// What a person can do about a store that does not open, from the store's own error code.
std::string storeAdvice(const ns::Error& error)
{
    int sqliteCode = int(error.userInfo().get("NSSQLiteErrorDomain").integerValue() & 0xff);
    switch (sqliteCode) {
    case 11: // corrupt
    case 26: // not a database
        return "The file is damaged or is not a timetable store. Move it away to start with an empty store, or "
               "put back a copy of it.";
    case 3: // permission
    case 8: // read-only
    case 23: // not authorised
        return "The store cannot be written: let this user read and write the file and its folder.";
    case 5: // busy
    case 6: // locked
        return "Another program is using the store: end it and try again.";
    case 14: // cannot open
        return "The file cannot be opened: check that its folder exists and that this user may read and write "
               "there.";
    default:
        return "Check the file and its folder; if the file is damaged, move it away to start with an empty store.";
    }
}

void endWithStoreOpenFailure(const std::string& path, const ns::Error& error)
{
    std::fprintf(stderr, "veltrane: cannot open the timetable store %s: %s\n%s\n", path.c_str(),
        error.localizedDescription().c_str(), storeAdvice(error).c_str());
    std::exit(EXIT_FAILURE);
}

size_t editDistance(std::string_view a, std::string_view b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known command nearest to a mistyped one, if one is near enough to be meant.
const char* nearestCommand(std::string_view typed)
{
    const char* best = nullptr;
    size_t bestDistance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (auto& command : kCommands) {
        size_t distance = editDistance(ns::lowercaseString(std::string(typed)), command.name);
        if (distance < bestDistance) {
            best = command.name;
            bestDistance = distance;
        }
    }
    return best;
}

// Runs what the application queued on the main run loop until nothing more is ready, without waiting.
void drainMainRunLoop()
{
    auto loop = ns::RunLoop::main();
    while (loop->runMode(ns::RunLoopDefaultMode, ns::Date::now().timeIntervalSinceReferenceDate())
        == ns::RunLoop::RunResult::HandledSource) { }
}

} // namespace

int main(int argc, char** argv)
{
    std::string device;
    bool deviceGiven = false;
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
            deviceGiven = true;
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
    if (deviceGiven && device.empty()) {
        std::fprintf(stderr, "veltrane: --device needs a folder; leave it out to use the default device\n");
        return 2;
    }
    if (!deviceGiven)
        device = defaultDeviceRoot();

    std::ifstream file;
    if (!script.empty() && script != "-") {
        struct stat st;
        if (::stat(script.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "veltrane: the script %s is a folder, not a file\n", script.c_str());
            return 1;
        }
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "veltrane: cannot read the script %s: %s\n", script.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::istream& input = file.is_open() ? static_cast<std::istream&>(file) : std::cin;
    bool interactive = !file.is_open() && ::isatty(STDIN_FILENO);

    if (!makeDeviceFolder(device))
        return 1;
    ns::Sandbox::setDeviceRoot(device);

    VLAppDelegate::setStoreOpenFailureHandler(endWithStoreOpenFailure);
    TAGRegisterAtProcessStart();
    registerAnalyticsAtProcessStart();
    auto delegate = VLAppDelegate::create();
    {
        DeviceSetUpLock lock(device);
        ns::Sandbox::homeDirectory();
        VLAppDelegate::registerConfig();
        delegate->setUpTimetableStore();
        delegate->registerNotification();
        delegate->managedObjectContext();
    }
    drainMainRunLoop();

    int status = 0;
    std::string line;
    while (true) {
        if (interactive) {
            std::fputs("veltrane> ", stderr);
            std::fflush(stderr);
        }
        if (!std::getline(input, line)) {
            if (interactive)
                std::fputs("\n", stderr);
            break;
        }
        if (auto comment = line.find('#'); comment != std::string::npos)
            line.erase(comment);
        auto command = ns::trimmingWhitespaceAndNewlines(line);
        if (command.empty())
            continue;
        if (command == "quit")
            break;
        if (command == "help") {
            usage(stdout);
            std::fflush(stdout);
        } else if (command == "store") {
            auto report = timetableStoreReport(DataHandler::applicationMainContext());
            if (report.isError()) {
                std::fprintf(stderr, "veltrane: cannot read the timetable store: %s\n",
                    report.error().localizedDescription().c_str());
                status = 1;
            } else {
                auto text = JSONStringWithOptions(report.value(), JXSerializeOptionPretty);
                std::printf("%s\n", text ? text->c_str() : "null");
                std::fflush(stdout);
            }
        } else {
            std::fprintf(stderr, "veltrane: unknown command: %s", command.c_str());
            if (const char* nearest = nearestCommand(command))
                std::fprintf(stderr, " (did you mean %s?)", nearest);
            std::fprintf(stderr, "; \"help\" lists the commands\n");
            status = 1;
        }
        drainMainRunLoop();
    }
    delegate->saveContext();
    drainMainRunLoop();
    return status;
}
