/*
 * Gives tag manager tests a scripted local server, a recording logger and a device with a virtual
 * clock. The C++ side and the Python server talk through files in one temporary folder:
 * script.json and the ".go" files are written here, and requests.jsonl is read back. TMFixture
 * swaps in its own bundle path and logger for the length of a case. The functions at the end have
 * Python build the container bytes that a server answers or a saved copy holds.
 */
#include "TagManagerServer.h"

#include "TagManager/Library/TAGDispatchUtil.h"
#include "TagManagerTestSupport.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/JSONSerialization.h"
#include "ns/Sandbox.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tmtest {

// Returns a copy made under the lock, so a caller can walk the lines while other threads go on
// logging.
std::vector<std::string> RecordingLogger::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1. The lock is taken inside
// messages(); taking it here as well would deadlock, as std::mutex is not recursive.
size_t RecordingLogger::count(const std::string& text) const
{
    size_t found = 0;
    for (const auto& line : messages())
        found += line.find(text) != std::string::npos;
    return found;
}

void RecordingLogger::record(std::string m)
{
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(m));
}

// Answers null when the script does not start, so callers must check before using the server.
std::unique_ptr<TMServer> TMServer::start()
{
    auto server = std::unique_ptr<TMServer>(new TMServer);
    server->m_server
        = servers::ScriptServer::start("../../tagmanager/tm_server.py", { "0", server->m_dir.path().string() });
    if (!server->m_server)
        return nullptr;
    return server;
}

std::string TMServer::base() const { return "http://127.0.0.1:" + std::to_string(m_server->port()); }

// The file's existence is the signal; its content stays empty.
void TMServer::release(const std::string& name) const { test::writeFile(m_dir / (name + ".go"), ""); }

void TMServer::setScript(const std::map<std::string, std::vector<std::string>>& script)
{
    // Written beside and renamed, so the server never reads half a script.
    auto temporary = m_dir / "script.json.tmp";
    // Builds text such as {"/a":["x","y"]}. Prefixes and answers go in unescaped, so they must not
    // contain quotes or backslashes.
    std::string text = "{";
    bool first = true;
    for (const auto& [prefix, answers] : script) {
        text += (first ? "\"" : ",\"") + prefix + "\":[";
        for (size_t i = 0; i < answers.size(); ++i)
            text += (i ? ",\"" : "\"") + answers[i] + "\"";
        text += "]";
        first = false;
    }
    text += "}";
    test::writeFile(temporary, text);
    std::filesystem::rename(temporary, m_dir / "script.json");
}

size_t TMServer::requestCount() const
{
    if (!std::filesystem::exists(m_dir / "requests.jsonl"))
        return 0;
    auto text = test::readFile(m_dir / "requests.jsonl");
    // Each finished line ends in a newline, so a line still being written is not counted.
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

std::vector<TMServer::Request> TMServer::requests(size_t atLeast) const
{
    // The steady clock is real time, so the wait ends even while the virtual clock stands still.
    // After 20 seconds the requests found so far are returned, so callers should check the size.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (requestCount() < atLeast && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<Request> requests;
    if (!std::filesystem::exists(m_dir / "requests.jsonl"))
        return requests;
    auto text = test::readFile(m_dir / "requests.jsonl");
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // Text after the last newline is an unfinished line and is left for a later call:
        // "A\nB\nC" yields A and B.
        if (end == std::string::npos)
            break;
        auto line = ns::JSONSerialization::JSONObjectWithBytes(text.substr(start, end - start));
        start = end + 1;
        // A line that is not valid JSON is skipped, so the result can be shorter than
        // requestCount().
        if (line.isError())
            continue;
        requests.push_back({ (*line)["path"].stringValue(), (*line)["userAgent"].stringValue(),
            (*line)["cacheControl"].stringValue(), (*line)["answer"].stringValue() });
    }
    return requests;
}

TMFixture::TMFixture(double start)
    : m_env(start)
    , m_logger(std::make_shared<RecordingLogger>())
{
    // The members are built before this body runs, so the device folder exists and the guard has
    // already noted the earlier logger when it is replaced below.
    std::filesystem::create_directories(bundlePath());
    ns::Bundle::setMainBundlePath(bundlePath().string());
    TAGLog::setLogger(m_logger);
}

// The guards put the logger and the device root back; the main bundle returns to the resources
// setting.
TMFixture::~TMFixture()
{
    // What the case queued on the tag manager's thread lands before the device folder goes.
    TAGDispatchUtil::background([] {}, TAGWait::Yes);
    // The members go after this body in reverse order, so the guard restores the logger before the
    // device folder disappears.
    ns::Bundle::setMainBundlePath({});
}

std::filesystem::path TMFixture::libraryPath() const
{
    auto folders = ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Library, ns::UserDomainMask, ns::ExpandTilde::Yes);
    // Without a Library folder the path is empty, and savedCopyPath() then gives a relative path.
    return folders.empty() ? std::filesystem::path() : std::filesystem::path(folders.front());
}

std::filesystem::path TMFixture::savedCopyPath(const std::string& containerId) const
{
    return libraryPath() / "Application Support" / "TagManager" / ("resource_" + containerId);
}

bool TMFixture::waitFor(const std::function<bool()>& condition, double seconds)
{
    return m_env.runUntil(condition, seconds);
}

// The virtual clock does not count from 1970, so the offset is added in seconds before the sum is
// scaled to milliseconds.
double TMFixture::nowMilliseconds() { return (m_env.now() + ns::Date::kTimeIntervalSince1970) * 1000; }

namespace {

    std::string builderLines(const std::string& version, const std::map<std::string, std::string>& macros)
    {
        // Names and values land inside single-quoted Python strings, so they must not contain
        // quotes, backslashes or line breaks.
        std::string lines = "b = Builder(version=" + std::string("'") + version + "')\n";
        for (const auto& [name, value] : macros)
            lines += "b.macro('_c', '" + name + "', value='" + value + "')\n";
        return lines;
    }

} // namespace

std::string servedContainerHex(const std::string& version, const std::map<std::string, std::string>& macros)
{
    // The answer stays hex text, while savedCopyBytes() decodes its record to bytes. CopyFrom is
    // needed because Python's protobuf does not allow assigning to a message field.
    return runBuilder(builderLines(version, macros)
        + "s = sv.TAGPSupplementedResource()\ns.resource.CopyFrom(b.r)\n"
          "sys.stdout.write(s.SerializeToString().hex())\n");
}

std::vector<uint8_t> savedCopyBytes(
    int64_t timeStampMilliseconds, const std::string& version, const std::map<std::string, std::string>& macros)
{
    return fromHex(runBuilder(builderLines(version, macros)
        + "m = md.TAGPResourceWithMetadata()\nm.time_stamp = " + std::to_string(timeStampMilliseconds)
        + "\nm.resource.CopyFrom(b.r)\nsys.stdout.write(m.SerializeToString().hex())\n"));
}

} // namespace tmtest
