/*
 * Runs the application on a device folder and drives it with one-line commands from a script, a
 * pipe or a terminal. main reads the options, prepares the folder under a lock, puts the clock and
 * the sandbox root in place, creates the delegate and its session, and launches. Then it either
 * hands the session to a crawl or loops over the commands, each of which leaves its outcome in one
 * result. A failed command is reported with its line number and stops a script unless --keep-going
 * was given. Wrong options end with status 2, other failures before the launch with 1.
 */
#include "TagManager/Library/TAGStartup.h"
#include "app/AnalyticsWiring.h"
#include "app/VLAppDelegate.h"
#include "cd/MainThreadStoreUse.h"
#include "cg/LeakSuppressions.h"
#include "dev/Device.h"
#include "dev/MailApplication.h"
#include "exchange/RollSessionHandler.h"
#include "kit/json/JXSerializer.h"
#include "model/DataHandler.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/DateFormatter.h"
#include "ns/Error.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/MainThreadChecker.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "runner/AnalyticsBridges.h"
#include "runner/ComposerCommands.h"
#include "runner/Crawler.h"
#include "runner/DeviceSession.h"
#include "runner/FeedServer.h"
#include "runner/KitShareCommands.h"
#include "runner/PickerCommands.h"
#include "runner/PurchaseCommands.h"
#include "runner/SettingsCommands.h"
#include "runner/ShareCommands.h"
#include "runner/Slowness.h"
#include "runner/TimetableCommands.h"
#include "screens/info/InfoBrowsers.h"
#include "ui/Application.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

#ifdef VELTRANE_RUNNER_SANITIZED
// A sanitizer keeps freed blocks in quarantine and shadows every byte: the program holds several
// times what a plain build holds, whatever its speed.
constexpr double kMemoryScale = 4;
#else
// Multiplies the memory bound of a crawl, in crawlOptions below; 1 leaves the bound as it is.
constexpr double kMemoryScale = 1;
#endif

// One row of the command table. An empty arguments string means that the command takes none, and
// wrongArguments in main then says "nothing".
struct Command {
    const char* name;
    const char* arguments;
    const char* help;
};

// Read in three places: usage prints it, nearestCommand searches it for a suggestion, and
// wrongArguments in main takes the expected arguments from it. It does not dispatch: a new command
// needs a row here and a branch or handler in main's loop. Without the row it would still run, but
// help would not list it.
const Command kCommands[] = {
    { "tap", "TEXT | X Y",
        "tap the view whose title, text or label is TEXT (else a link or form button of a web page), or a point of the "
        "window" },
    { "drag", "X1 Y1 X2 Y2 [SECONDS]",
        "drag a finger from one point to another (scroll views scroll, pages turn; from the left edge it swipes "
        "back)" },
    { "type", "TEXT",
        "type into the text field being edited (\\n is the return key, \\b the delete key, \\\\ a backslash)" },
    { "rotate", "portrait|landscape|left|right|upside-down", "turn the device" },
    { "shake", "", "shake the device (the screen on show hears it as a shake motion)" },
    { "alert", "", "print the open alert, action sheet or credentials dialog: title, message, buttons" },
    { "press", "TITLE", "press a button of the open alert, action sheet or credentials dialog" },
    { "open", "PATH | URL", "hand a file (as a mail attachment) or a URL to the application" },
    { "background", "", "leave the application (home button)" },
    { "foreground", "", "come back to the application" },
    { "advance", "SECONDS", "let SECONDS pass: timers, time-outs, animations and the \"now\" marker follow" },
    { "clock", "SECONDS",
        "set the clock on (or, below 0, back) by SECONDS at once, as by hand: nothing fires on the way, and "
        "time-outs run on in real time" },
    { "wait", "SECONDS", "serve the other devices for SECONDS of real time; the clock stands still" },
    { "wait-until", "TEXT",
        "serve the other devices in real time until a text on the screen holds TEXT (60 s at most)" },
    { "wait-colour", "RRGGBB",
        "serve in real time until the screen shows a picture drawn in the colour RRGGBB (60 s at most); the clock "
        "stands still" },
    { "wait-network", "[SECONDS]",
        "let the network answer (at most SECONDS, 60 by default): until no load is under way (requests, downloads, "
        "feeds, pages), or the credentials dialog asks" },
    { "spin", "year|month|day|hour|minute STEPS", "turn a wheel of the date picker on the screen by STEPS rows" },
    { "screenshot", "FILE.png", "save a picture of the screen at the device's scale (keyboard and alerts included)" },
    { "store", "", "print the timetable store as JSON" },
    { "grid", "FILE.png", "save a picture of the whole week grid (every day and hour) at the device's scale" },
    { "tree", "", "print the view tree: class, frame, texts, pictures, one view a line" },
    { "figures", "",
        "print the longest turn of the main run loop since launch or the last ask (real and main-thread "
        "processor time), the main-thread reports since launch, and the peak memory" },
    { "notifications", "", "print the scheduled local notifications and the icon badge" },
    { "settings", "", "open the settings screen (as the More tab does)" },
    { "tests", "[PAGE]", "open the pages of the public test list kept on the device" },
    { "composer", "[send|save|cancel|fail]", "print the open mail or message composer, or answer it" },
    { "purchases", "", "print the store payments: id, product, state" },
    { "purchase", "purchased|cancelled|failed [REASON]", "answer the oldest waiting store payment" },
    { "mailapp", "", "print the mailto URLs the device's mail application was handed" },
    { "kitshare", "mail|sms|wechat|timeline|weibo|signin TEXT",
        "share TEXT through the share kit from the screen on show" },
    { "share", "OPERATION", "share the week: weibo, mail, wechat, timeline, nearby, receive, album, sheet" },
    { "nearby", "[send course|exam NAME | offer course NAME]",
        "print the nearby overlay: mode, rows, the request on screen; send a stored course or exam; or have a "
        "device nearby offer a stored course to this one" },
    { "help", "", "list the commands" },
    { "quit", "", "save and end (as the end of the input does)" },
};

void usage(FILE* out)
{
    std::fprintf(out,
        "usage: veltrane [--device DIR] [--idiom phone|pad] [--language en|zh-Hans]\n"
        "                [--now \"YYYY-MM-DD HH:MM\"] [--open PATH] [--collector HOST:PORT] [--feeds DIR]\n"
        "                [--keep-going] [SCRIPT]\n"
        "       veltrane crawl [--seed N] [--steps K] [--idiom phone|pad] [--language en|zh-Hans] (crawl --help)\n"
        "\n"
        "Runs the application on the device folder DIR (default: $XDG_DATA_HOME/veltrane/device or\n"
        "~/.local/share/veltrane/device) and reads commands from SCRIPT, or from standard input when\n"
        "SCRIPT is missing or \"-\". One command a line; \"#\" starts a comment, also after a command.\n"
        "\n"
        "  --idiom      the kind of a new device (a phone unless told); kept in its device.plist\n"
        "  --language   the language of a new device (en unless told); kept in its device.plist\n"
        "  --now        start the device's clock at this local time (default: the computer's time)\n"
        "  --open       launch the application with this file, as when it is opened from mail\n"
        "  --feeds      serve the device's web addresses from the files of DIR (DIR/HOST/PATH) while the\n"
        "               runner runs, through a proxy on 127.0.0.1 named in the device's network settings\n"
        "  --keep-going go on after a command that cannot act (the status is still non-zero)\n"
        "  --collector  send the application's usage hits to this analytics collector; kept in its\n"
        "               device.plist\n"
        "\n"
        "commands:\n");
    // The widths pad but do not cut, so an arguments text longer than 26 characters pushes its
    // help to the right.
    for (auto& command : kCommands)
        std::fprintf(out, "  %-13s %-26s %s\n", command.name, command.arguments, command.help);
}

// The device a person runs when they name none: a folder under the user's data directory.
std::string defaultDeviceRoot()
{
    // Only an absolute path counts. An empty or relative XDG_DATA_HOME falls through to HOME, so
    // the device does not depend on the folder the runner was started in.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::string(data) + "/veltrane/device";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/veltrane/device";
    // With neither variable usable, the device is a folder in the current directory.
    return "veltrane-device";
}

// Answers "/a" for "/a/b", "/" for "/a" and "." for "a". The answers "/" and "." are their own
// parents, which is what ends the climb in makeDeviceFolder.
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
    // Climbs until something exists, keeping the last missing path on the way. For /a/b/c where
    // only /a exists, existing ends as /a and firstMissing as /a/b, the folder whose making
    // failed.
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
        // Asked again because the climb can also end by the break, with nothing found; st would
        // then hold no answer.
        std::fprintf(stderr, "veltrane: cannot make the device folder %s: %s is a file, not a folder\n", device.c_str(),
            existing.c_str());
    } else {
        // Some file systems (/proc, /sys) answer "no such file" for a folder they will not make.
        int reason = firstMissing.empty() || ::mkdir(firstMissing.c_str(), 0755) == 0 ? 0 : errno;
        // The plain mkdir above is there for its errno. The reason is added only when there is one
        // and it is not ENOENT, which would contradict the words before it, as they name a folder
        // that exists.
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
    // The lock is taken on the folder itself, so no lock file appears in the device. An flock
    // belongs to the open file, so a program started from here that inherited the descriptor could
    // keep the lock held; O_CLOEXEC closes it on exec.
    explicit DeviceSetUpLock(const std::string& device)
        : m_fd(::open(device.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd >= 0) {
            // The call blocks until the other holder lets go. A signal can interrupt it with EINTR
            // before the lock is held, so it is then tried again.
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
        }
    }
    ~DeviceSetUpLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // closing releases the lock
    }
    // A copy would close the same descriptor twice, and the first close would end the lock while
    // the other object still counted on it.
    DeviceSetUpLock(const DeviceSetUpLock&) = delete;
    DeviceSetUpLock& operator=(const DeviceSetUpLock&) = delete;

private:
    // Below 0 when the folder could not be opened; constructor and destructor then leave it alone.
    int m_fd;
};

// What a person can do about a store that does not open, from the store's own error code.
std::string storeAdvice(const ns::Error& error)
{
    // SQLite's extended codes keep the primary code in their low byte, so the mask brings each
    // variant to the case of its kind: 264, a read-only variant, gives 8, and 526, a cannot-open
    // variant, gives 14.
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
    case 13: // full
        return "The disk has no room left: free some space and start again. The store itself is not damaged; "
               "keep it where it is.";
    case 14: // cannot open
        return "The file cannot be opened: check that its folder exists and that this user may read and write "
               "there.";
    default:
        return "Check the file, its folder and the room left on the disk, then start again.";
    }
}

// Installed in main as the handler for a store that does not open, and does not return. std::exit
// leaves main's local objects undestroyed, so a DeviceSetUpLock held at that moment is released by
// the end of the process instead.
void endWithStoreOpenFailure(const std::string& path, const ns::Error& error)
{
    std::fprintf(stderr, "veltrane: cannot open the timetable store %s: %s\n%s\n", path.c_str(),
        error.localizedDescription().c_str(), storeAdvice(error).c_str());
    std::exit(EXIT_FAILURE);
}

// Counts the insertions, deletions and replacements of single characters that turn a into b.
// Swapping two neighbours is no step of its own, so "tpa" and "tap" are 2 apart.
size_t editDistance(std::string_view a, std::string_view b)
{
    // One row of the usual table is enough: after round i, row[j] is the distance between the
    // first i characters of a and the first j of b. Before the first round that is j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the value the previous round left at j - 1. It has to be saved before row[j] is
        // overwritten, as a matching or replaced character builds on it.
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
    // One more than the largest distance accepted, which is 2 or a third of the typed length.
    // Eight letters allow 2, so "scrnshot" still finds "screenshot"; twelve letters allow 4.
    size_t bestDistance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (auto& command : kCommands) {
        // The names in the table are lower case, so only the typed word is folded; "TAP" is then
        // at distance 0 from "tap" and gets it as a suggestion.
        size_t distance = editDistance(ns::lowercaseString(std::string(typed)), command.name);
        // The strict comparison lets the earlier row of the table win a tie.
        if (distance < bestDistance) {
            best = command.name;
            bestDistance = distance;
        }
    }
    return best;
}

// The argument of a command: the rest of its line, without the quotes around it when it has them.
std::string argumentText(std::string_view rest)
{
    // Trimming comes before the quotes are removed, so spaces inside the quotes survive: the
    // argument " a" in quotes keeps its leading space.
    std::string text = ns::trimmingWhitespaceAndNewlines(std::string(rest));
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

// Splits at runs of white space and knows nothing of quotes: "Maths A" in quotes gives two words,
// each with a quote on it. Commands that take free text therefore use argumentText on the rest of
// the line and look at the words only to see whether there are any.
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> result;
    size_t i = 0;
    while (i < text.size()) {
        // The cast is needed because isspace is undefined for negative values, which the bytes of
        // UTF-8 text such as Chinese names have where char is signed.
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        // White space at the end of the text leaves an empty stretch here, which is not a word.
        if (i > start)
            result.emplace_back(text.substr(start, i - start));
    }
    return result;
}

// Accepts a word only when strtod uses all of it, so "12s" is no number. The words "inf" and
// "nan", and "1e999", which overflows to infinity, are refused too, so callers get a finite value.
// The sign is not checked.
std::optional<double> number(const std::string& word)
{
    if (word.empty())
        return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A colour written as six hexadecimal digits, RRGGBB.
std::optional<uint32_t> hexColour(const std::string& word)
{
    if (word.size() != 6)
        return std::nullopt;
    uint32_t colour = 0;
    for (char c : word) {
        int digit = ns::hexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        // Each digit moves the earlier ones up by four bits, so "FF8000" ends as 0xFF8000, red in
        // the highest byte used. Six digits fill 24 bits and cannot overflow.
        colour = colour << 4 | uint32_t(digit);
    }
    return colour;
}

// Reads the form that --now takes. Because of the comparison with the written-back text, "2024-2-3
// 9:00" is refused: the formatter would write it as "2024-02-03 09:00".
std::optional<ns::Date> parseLocalTime(const std::string& text)
{
    ns::DateFormatter formatter;
    formatter.setDateFormat("yyyy-MM-dd HH:mm");
    auto date = formatter.dateFromString(text);
    // The formatter is lenient; the text must be exactly what it writes back.
    if (!date || formatter.stringFromDate(*date) != text)
        return std::nullopt;
    return date;
}

// The languages the application speaks.
const char* const kLanguages[] = { "en", "zh-Hans" };

// Makes a new device of the idiom and language, or checks that an existing one is of the idiom and
// language asked for.
bool prepareDevice(
    const std::string& root, std::optional<dev::UserInterfaceIdiom> idiom, const std::optional<std::string>& language)
{
    // Whether this file exists decides between the two cases. main holds the DeviceSetUpLock
    // around the call, so a second runner cannot find the file missing while the first is about to
    // write it.
    auto plist = root + "/" + dev::Device::kFileName;
    if (!ns::FileManager::defaultManager().fileExistsAtPath(plist)) {
        auto device = dev::Device::defaults(idiom.value_or(dev::UserInterfaceIdiom::Phone));
        // Without a language the device runs in the computer's own, as before there was a choice.
        if (language)
            device.setLanguage(*language);
        auto saved = device.save(root);
        if (saved.isError()) {
            std::fprintf(
                stderr, "veltrane: cannot write %s: %s\n", plist.c_str(), saved.error().localizedDescription().c_str());
            return false;
        }
        return true;
    }
    // With nothing to compare, the existing file is not even read here.
    if (!idiom && !language)
        return true;
    auto device = dev::Device::load(root);
    if (device.isError()) {
        std::fprintf(
            stderr, "veltrane: cannot read %s: %s\n", plist.c_str(), device.error().localizedDescription().c_str());
        return false;
    }
    if (language) {
        // A device whose file names no language is compared as the first of kLanguages, en.
        auto kept = device->language().value_or(kLanguages[0]);
        if (kept != *language) {
            std::fprintf(stderr,
                "veltrane: the device %s speaks %s; leave out --language, or name another --device for %s\n",
                root.c_str(), kept.c_str(), language->c_str());
            return false;
        }
    }
    if (!idiom)
        return true;
    bool pad = device->isPad();
    // Both sides are reduced to "is a pad", so one comparison covers both mismatches. An existing
    // device is not converted; the message names its kind and asks for another folder.
    if (pad != (*idiom == dev::UserInterfaceIdiom::Pad)) {
        std::fprintf(stderr, "veltrane: the device %s is a %s; leave out --idiom, or name another --device for a %s\n",
            root.c_str(), pad ? "pad" : "phone", pad ? "phone" : "pad");
        return false;
    }
    return true;
}

// Names the analytics collector in the device's device.plist, where the application looks for it.
bool keepCollector(const std::string& root, const std::string& collector)
{
    // Loads, changes and saves the device's file, so prepareDevice must have run first to put one
    // there. A failure to load and a failure to save end in the same message.
    auto device = dev::Device::load(root);
    if (!device.isError()) {
        device->setValue(VLAnalyticsCollectorKey, ns::Value(collector));
        if (auto saved = device->save(root); !saved.isError())
            return true;
    }
    std::fprintf(stderr, "veltrane: cannot keep the collector in %s/%s\n", root.c_str(), dev::Device::kFileName);
    return false;
}

// Gives a crawl's device an air of its own in its folder, unless it names one, so that a device
// nearby can offer it a course.
bool keepNearbyAir(const std::string& root)
{
    auto device = dev::Device::load(root);
    if (!device.isError()) {
        auto& air = device->value(RollSessionHandler::kNearbyAirKey);
        // A name that is already there stays, so launching a crawl's device again does not move it
        // to another air.
        if (air.isString() && !air.string().empty())
            return true;
        device->setValue(RollSessionHandler::kNearbyAirKey, ns::Value(root + "/air"));
        if (auto saved = device->save(root); !saved.isError())
            return true;
    }
    std::fprintf(stderr, "veltrane: cannot name the nearby air in %s/%s\n", root.c_str(), dev::Device::kFileName);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Bodies and pictures of a screen's many loads are allocated on the load threads. With an arena
    // for each thread, every arena keeps the megabytes its thread freed resident, and the process
    // holds many times what is in use at once; two arenas share what is freed.
    mallopt(M_ARENA_MAX, 2);
    // Tested before the options are read, because the loop below would take "crawl" for the name
    // of a script.
    if (argc > 1 && !std::strcmp(argv[1], "crawl"))
        return crawlMain(argc, argv);
    std::string device;
    bool deviceGiven = false;
    bool keepGoing = false;
    std::optional<dev::UserInterfaceIdiom> idiom;
    std::optional<std::string> language;
    std::optional<ns::Date> start;
    std::optional<std::string> openAtLaunch;
    std::optional<std::string> collector;
    std::optional<std::string> feeds;
    std::string script;
    // The options a crawl starts each launch of the application with.
    std::optional<CrawlOptions> crawl;
    // The first --crawl- option creates the options and later ones fill in the same object.
    // Whether crawl holds a value is then what tells main to crawl instead of reading commands.
    // The calibration behind buildSlowness is also put off until a crawl needs it.
    auto crawlOptions = [&]() -> CrawlOptions& {
        if (!crawl) {
            crawl.emplace();
            crawl->samples = VELTRANE_SOURCE_DIR "/samples";
            crawl->sourceRoot = VELTRANE_SOURCE_DIR;
            crawl->realTimeScale = buildSlowness();
            crawl->memoryKilobytes = uint64_t(double(crawl->memoryKilobytes) * kMemoryScale);
        }
        return *crawl;
    };
    // Takes the loop's index by reference and moves it on to the value, so the loop does not read
    // the value as an option. With nothing left on the command line it ends the process with
    // status 2 and does not return.
    auto needValue = [&](int& i) -> const char* {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "veltrane: %s needs a value\n", argv[i]);
            usage(stderr);
            std::exit(2);
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--device")) {
            device = needValue(i);
            deviceGiven = true;
        } else if (!std::strcmp(argv[i], "--keep-going")) {
            keepGoing = true;
        } else if (!std::strcmp(argv[i], "--idiom")) {
            std::string value = needValue(i);
            if (value != "phone" && value != "pad") {
                std::fprintf(stderr, "veltrane: --idiom takes phone or pad, not %s\n", value.c_str());
                return 2;
            }
            idiom = value == "pad" ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone;
        } else if (!std::strcmp(argv[i], "--language")) {
            std::string value = needValue(i);
            if (std::find(std::begin(kLanguages), std::end(kLanguages), value) == std::end(kLanguages)) {
                std::fprintf(stderr, "veltrane: --language takes en or zh-Hans, not %s\n", value.c_str());
                return 2;
            }
            language = value;
        } else if (!std::strcmp(argv[i], "--now")) {
            std::string value = needValue(i);
            // A refused time leaves start empty, which the test below turns into an error; without
            // --now it stays empty and the system's time is used.
            start = parseLocalTime(value);
            if (!start) {
                std::fprintf(
                    stderr, "veltrane: --now takes a local time as \"YYYY-MM-DD HH:MM\", not \"%s\"\n", value.c_str());
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--collector")) {
            collector = needValue(i);
        } else if (!std::strcmp(argv[i], "--open")) {
            openAtLaunch = needValue(i);
        } else if (!std::strcmp(argv[i], "--feeds")) {
            feeds = needValue(i);
        } else if (!std::strcmp(argv[i], "--crawl-seed")) {
            crawlOptions().seed = uint32_t(std::strtoul(needValue(i), nullptr, 10));
        } else if (!std::strcmp(argv[i], "--crawl-steps")) {
            crawlOptions().steps = std::atoi(needValue(i));
        } else if (!std::strcmp(argv[i], "--crawl-state")) {
            crawlOptions().statePath = needValue(i);
        } else if (!std::strcmp(argv[i], "--crawl-picture")) {
            crawlOptions().findingPicture = needValue(i);
        } else if (argv[i][0] == '-' && argv[i][1]) {
            std::fprintf(stderr, "veltrane: unknown option %s\n", argv[i]);
            usage(stderr);
            return 2;
        } else if (script.empty()) {
            // A lone "-" also arrives here, since the option test above needs a second character;
            // it later means standard input. A second name finds script filled and ends in the
            // usage text.
            script = argv[i];
        } else {
            usage(stderr);
            return 2;
        }
    }
    // An empty --device, as from an unset shell variable, is refused instead of falling back to
    // the person's default device. deviceGiven is what tells the two apart.
    if (deviceGiven && device.empty()) {
        std::fprintf(stderr, "veltrane: --device needs a folder; leave it out to use the default device\n");
        return 2;
    }
    if (!deviceGiven)
        device = defaultDeviceRoot();

    std::ifstream file;
    if (!script.empty() && script != "-") {
        struct stat st;
        // Checked by hand, as opening a folder for reading can succeed on Linux and only the reads
        // fail, which would look like an empty script.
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
    // Only a terminal on standard input gets the prompt, and there a failed command does not end
    // the session.
    bool interactive = !file.is_open() && ::isatty(STDIN_FILENO);
    std::string scriptName = file.is_open() ? script : std::string("input");

    // The folder has to exist before the lock below, which opens it.
    if (!makeDeviceFolder(device))
        return 1;
    separateRunnerOutput();
    {
        // Held for the three changes to the device's file, so that each load and save is one step
        // to another runner doing the same. prepareDevice comes first, as the other two load the
        // file it makes. The lock ends with the block and is taken again for the store.
        DeviceSetUpLock lock(device);
        if (!prepareDevice(device, idiom, language))
            return 1;
        if (collector && !keepCollector(device, *collector))
            return 1;
        if (crawl && !keepNearbyAir(device))
            return 1;
    }
    // The device's clock: the given moment, or now; it moves when the script says so, so a script
    // shows the same pictures on every run.
    auto clock
        = std::make_shared<ns::VirtualClock>(start ? start->timeIntervalSinceReferenceDate() : ns::SystemClock().now());
    // A crawl that launches the application again goes on at the moment it quit.
    if (double kept = 0; crawl && crawlKeptClock(crawl->statePath, kept))
        clock->set(kept);
    // The clock and the device root are set before the device is first asked for and before the
    // delegate exists, so the launch sees this folder and this time. The session gets the same
    // clock object.
    ns::Clock::install(clock);
    ns::Sandbox::setDeviceRoot(device);
    dev::Device::current();
    // Serving from before the launch, as a network is there before the application starts.
    std::unique_ptr<FeedServer> feedServer;
    // feedServer is declared before the delegate and the session, so it is destroyed after them
    // and outlives the application's use of it.
    if (feeds) {
        auto started = FeedServer::start(*feeds);
        if (started.isError()) {
            std::fprintf(
                stderr, "veltrane: --feeds %s: %s\n", feeds->c_str(), started.error().localizedDescription().c_str());
            return 1;
        }
        feedServer = started.release();
    }
    // A mail application that cannot be installed is only reported; the run goes on without it.
    if (auto mail = dev::MailApplication::install(); mail.isError())
        std::fprintf(stderr, "veltrane: the mail application: %s\n", mail.error().localizedDescription().c_str());

    // Every SQLite connection the process opens from here on is seen by the strict main thread.
    cd::seeFileUseOnMainThread();
    // Must be in place before managedObjectContext is asked for below, so that a store that does
    // not open ends with advice for the person.
    VLAppDelegate::setStoreOpenFailureHandler(endWithStoreOpenFailure);
    TAGRegisterAtProcessStart();
    registerAnalyticsAtProcessStart();
    registerInfoBrowsers();
    // From here on the main thread is the application's: what would keep it from a finger is
    // reported (and counted by `figures`).
    ns::MainThreadChecker::setStrict(true);
    auto delegate = VLAppDelegate::create();
    DeviceSession session(delegate, clock);
    DeviceSession::Options options;
    if (openAtLaunch) {
        ns::Sandbox::homeDirectory();
        // The application is launched with the copy in its inbox, not with the file the person
        // named. If the copy fails, the run ends before the launch.
        auto copy = DeviceSession::copyIntoInbox(*openAtLaunch);
        if (copy.isError()) {
            std::fprintf(stderr, "veltrane: --open %s: %s\n", openAtLaunch->c_str(),
                copy.error().localizedDescription().c_str());
            return 1;
        }
        options.openAtLaunch = copy.value();
    }
    {
        // The second hold of the lock covers the first request for the store's context, when two
        // runners on a fresh device could meet. The launch itself comes after the block, so a
        // waiting runner is not kept for the whole of this one's script.
        DeviceSetUpLock lock(device);
        ns::Sandbox::homeDirectory();
        delegate->loadMainInterface();
        delegate->managedObjectContext();
    }
    session.launch(options);
    if (crawl) {
        auto end = runCrawl(session, *crawl);
        // _exit runs no destructors or exit handlers and does not write out buffered output, so
        // the flush before it is needed to keep what was printed.
        if (end == CrawlEnd::Finding) {
            // What failed is left as it is: ending the application could hide it or fail on it.
            std::fflush(nullptr);
            ::_exit(kCrawlFindingStatus);
        }
        session.terminate();
        // The status tells the process that started this one whether to launch again on the same
        // device or to stop.
        return end == CrawlEnd::Relaunch ? kCrawlRelaunchStatus : 0;
    }

    int status = 0;
    std::string line;
    // Counts every line read, blank lines and comments included, so the number in a message is the
    // one an editor shows.
    for (int lineNumber = 1;; ++lineNumber) {
        if (interactive) {
            // The prompt goes to stderr, which keeps it out of the commands' own output.
            std::fputs("veltrane> ", stderr);
            std::fflush(stderr);
        }
        if (!std::getline(input, line)) {
            // Ends the line the prompt stands on when the input ends without a newline.
            if (interactive)
                std::fputs("\n", stderr);
            break;
        }
        // The cut is made before quotes are looked at, so a "#" inside quotes starts a comment as
        // well.
        if (auto comment = line.find('#'); comment != std::string::npos)
            line.erase(comment);
        auto text = ns::trimmingWhitespaceAndNewlines(line);
        if (text.empty())
            continue;
        // Splits at the first space or tab. For "press Save now" the command is "press", rest is
        // "Save now" and args holds two words; a handler takes whichever form suits it.
        auto space = text.find_first_of(" \t");
        std::string command = text.substr(0, space);
        std::string rest = space == std::string::npos ? std::string() : text.substr(space + 1);
        auto args = words(rest);
        // Runs before each command, quit included, and not for blank lines.
        session.finishDataWork();
        if (command == "quit")
            break;
        ns::ErrorOr<void> result {};
        // Looks up the typed command and quotes its row, giving for example "shake takes nothing".
        // For a command without a row the message is just the name.
        auto wrongArguments = [&](const char* name) {
            for (auto& known : kCommands) {
                if (command == known.name)
                    return ns::Error::withDescription("VeltraneRunner", 2,
                        ns::format("%s takes %s", name, *known.arguments ? known.arguments : "nothing"));
            }
            return ns::Error::withDescription("VeltraneRunner", 2, name);
        };
        // Runs the action only when nothing follows the command, so a stray word is reported
        // instead of ignored.
        auto noArguments = [&](auto action) -> ns::ErrorOr<void> {
            if (!args.empty())
                return wrongArguments(command.c_str());
            return action();
        };
        if (command == "help") {
            usage(runnerOutput());
            std::fflush(runnerOutput());
        } else if (command == "tap") {
            // Two numbers are a point, anything else is a text: "tap 100 200" taps a point and
            // "tap Room 12" looks for a label. Quotes turn two numbers into a text, because the
            // words then carry the quote marks and number refuses them.
            if (args.size() == 2 && number(args[0]) && number(args[1]))
                result = session.tapPoint(*number(args[0]), *number(args[1]));
            else if (!args.empty())
                result = session.tap(argumentText(rest));
            else
                result = wrongArguments("tap");
        } else if (command == "drag") {
            std::vector<double> values;
            // A word that is no number is left out, so the two sizes differ below and the command
            // is refused as a whole.
            for (auto& word : args) {
                if (auto value = number(word))
                    values.push_back(*value);
            }
            // Four values are the two points; the optional fifth is the duration, and 0 is passed
            // when it is missing.
            if (values.size() != args.size() || (values.size() != 4 && values.size() != 5))
                result = wrongArguments("drag");
            else
                result = session.drag(values[0], values[1], values[2], values[3], values.size() == 5 ? values[4] : 0);
        } else if (command == "type") {
            result = rest.empty() ? wrongArguments("type") : session.type(argumentText(rest));
        } else if (command == "rotate") {
            result = args.size() == 1 ? session.rotate(args[0]) : wrongArguments("rotate");
        } else if (command == "shake") {
            result = noArguments([&]() -> ns::ErrorOr<void> {
                ui::Application::sharedApplication().sendMotionEvent(ui::EventSubtype::MotionShake);
                return {};
            });
        } else if (command == "alert") {
            result = noArguments([&] { return session.printAlert(); });
        } else if (command == "press") {
            result = args.empty() ? wrongArguments("press") : session.press(argumentText(rest));
        } else if (command == "open") {
            result = args.empty() ? wrongArguments("open") : session.open(argumentText(rest));
        } else if (command == "background") {
            result = noArguments([&] { return session.background(); });
        } else if (command == "foreground") {
            result = noArguments([&] { return session.foreground(); });
        } else if (command == "advance") {
            // One finite number is required here; a negative one is handed on to the session.
            // clock and wait read their argument the same way.
            auto seconds = args.size() == 1 ? number(args[0]) : std::nullopt;
            result = seconds ? session.advance(*seconds) : wrongArguments("advance");
        } else if (command == "clock") {
            auto seconds = args.size() == 1 ? number(args[0]) : std::nullopt;
            result = seconds ? session.setClock(*seconds) : wrongArguments("clock");
        } else if (command == "wait") {
            auto seconds = args.size() == 1 ? number(args[0]) : std::nullopt;
            result = seconds ? session.wait(*seconds) : wrongArguments("wait");
        } else if (command == "wait-until") {
            // The limit is real time, so it grows with the build: 60 s in a plain build, 150 s
            // where the calibration found 2.5.
            result = args.empty() ? wrongArguments("wait-until")
                                  : session.waitUntil(argumentText(rest), 60 * buildSlowness());
        } else if (command == "wait-colour") {
            auto colour = args.size() == 1 ? hexColour(args[0]) : std::nullopt;
            result = colour ? session.waitForColour(*colour, 60 * buildSlowness()) : wrongArguments("wait-colour");
        } else if (command == "wait-network") {
            // A bound, not a wait: it ends once the network is quiet. A loaded machine or a sanitizer
            // build stretches how long the answers take, so the bound is generous and stretches too.
            auto seconds = args.empty() ? std::optional<double>(60) : args.size() == 1 ? number(args[0]) : std::nullopt;
            // Two or more words leave seconds empty and are refused. The scale also applies to a
            // limit the script gives: "wait-network 10" may take up to 30 s at a slowness of 3.
            result = seconds ? session.waitForNetwork(*seconds * buildSlowness()) : wrongArguments("wait-network");
        } else if (command == "screenshot") {
            result = args.empty() ? wrongArguments("screenshot") : session.screenshot(argumentText(rest));
        } else if (command == "tree") {
            result = noArguments([&] { return session.printTree(); });
        } else if (command == "figures") {
            result = noArguments([&] { return session.printFigures(); });
        } else if (command == "store") {
            result = noArguments([&] { return session.printStore(); });
        } else if (command == "notifications") {
            result = noArguments([&] { return session.printNotifications(); });
        } else if (auto handled = handlePickerCommand(command, args)) {
            // From here on the handlers are asked in turn whether the command is theirs. Some
            // answer an optional, empty for "not mine", and their answer is moved into result. The
            // others answer a bool and are given result to fill, which is why their branches are
            // empty.
            result = std::move(*handled);
        } else if (auto timetable = runTimetableCommand(command, args, argumentText(rest), *delegate)) {
            result = *timetable;
        } else if (handleComposerCommand(command, args, session, result)) {
        } else if (auto settings = runSettingsCommand(*delegate, command, args)) {
            result = std::move(*settings);
        } else if (handlePurchaseCommand(command, args, session, result)) {
        } else if (handleKitShareCommand(command, args, session, result)) {
        } else if (auto shared = handleShareCommand(session, command, args)) {
            result = std::move(*shared);
        } else {
            // Reached only when no handler took the command. For "tpa" the message reads: unknown
            // command: tpa (did you mean tap?); "help" lists the commands.
            std::string message = "unknown command: " + command;
            if (const char* nearest = nearestCommand(command))
                message += ns::format(" (did you mean %s?)", nearest);
            message += "; \"help\" lists the commands";
            result = ns::Error::withDescription("VeltraneRunner", 3, message);
        }
        if (result.isError()) {
            // What the command printed before it failed is written out first, so it comes ahead of
            // the message when both streams go to one place.
            std::fflush(runnerOutput());
            std::fprintf(stderr, "veltrane: %s:%d: %s\n", scriptName.c_str(), lineNumber,
                result.error().localizedDescription().c_str());
            // Stays 1 when later commands succeed, so a run with --keep-going still reports that
            // something failed.
            status = 1;
            if (!keepGoing && !interactive)
                break;
        }
        // Runs between commands, also after a failed one when the loop goes on, but not after quit
        // or a failure that stops the script.
        session.drain();
    }
    // The end of the input, quit and a failure that stops the script all arrive here, so the
    // application is ended properly in each case.
    session.terminate();
    return status;
}

// Allocations the leak checker of sanitizer builds is told to accept in the runner, as in the test
// binaries.
extern "C" const char* __lsan_default_suppressions() { return cg::kFontLibraryLeakSuppressions; }

#ifdef VELTRANE_TSAN_SUPPRESSIONS
// The race detector's options of a ThreadSanitizer build: the reports every test binary leaves out,
// so a runner started by a test reports what the test binary itself would.
extern "C" const char* __tsan_default_options() { return "suppressions=" VELTRANE_TSAN_SUPPRESSIONS; }
#endif
