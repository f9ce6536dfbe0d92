/*
 * Gives the analytics tests their surroundings: a Python collection server in a child process, a
 * logger that keeps lines in memory, and a fixture that points the sandbox at a temporary folder.
 * Server and test meet in the server's own folder. The child is handed the path of records.jsonl
 * there, the test counts that file's newlines to learn how many requests have come, and a second
 * script then turns the file into JSON, from which the ReceivedRequest values are filled. Signals
 * to the server go the other way, as empty ".go" files.
 */
#include "AnalyticsTestSupport.h"

#include "Analytics/ANThread.h"
#include "ns/Bundle.h"
#include "ns/JSONSerialization.h"
#include "ns/Sandbox.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace antest {

void CapturingLogger::add(const char* level, const std::string& message)
{
    std::lock_guard guard(m_lock);
    m_lines.push_back(std::string(level) + ": " + message);
}

std::vector<std::string> CapturingLogger::lines() const
{
    std::lock_guard guard(m_lock);
    return m_lines;
}

size_t CapturingLogger::count(const std::string& text) const
{
    size_t found = 0;
    // lines() takes the lock and returns a copy, so the search runs unlocked. Holding m_lock here
    // as well would deadlock, since the mutex is not recursive.
    for (const auto& line : lines())
        found += line.find(text) != std::string::npos;
    return found;
}

std::string ReceivedRequest::field(size_t index, const std::string& name) const
{
    // A hit that never came and a field the hit lacks give different marks, so a failed comparison
    // tells which it was. If a name occurs twice, the first value is returned.
    if (index >= hits.size())
        return "<no hit>";
    for (const auto& [key, value] : hits[index]) {
        if (key == name)
            return value;
    }
    return "<absent>";
}

static std::filesystem::path hereDir() { return test::sourceDir() / "tests" / "AnalyticsV3"; }

void CollectServer::release(const std::string& name) const { test::writeFile(m_dir / (name + ".go"), ""); }

std::unique_ptr<CollectServer> CollectServer::start(const std::string& script, bool tls)
{
    auto server = std::unique_ptr<CollectServer>(new CollectServer);
    server->m_port = servers::freePort();
    server->m_tls = tls;
    std::vector<std::string> argv { "/usr/bin/python3", (hereDir() / "collect_server.py").string(),
        std::to_string(server->m_port), (server->m_dir / "records.jsonl").string(), script };
    // The certificate must exist before the fork, because its two paths become the last arguments
    // of the script.
    if (tls) {
        auto dir = server->m_dir.path().string();
        auto made = test::run(
            { "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
                dir + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1" });
        if (made.exitCode != 0)
            return nullptr;
        server->m_certificate = server->m_dir / "cert.pem";
        argv.push_back(dir + "/cert.pem");
        argv.push_back(dir + "/key.pem");
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    server->m_process = servers::Process(pid);
    if (!servers::waitForPort(server->m_port))
        return nullptr;
    return server;
}

std::string CollectServer::url(const std::string& path) const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

size_t CollectServer::requestCount() const
{
    auto text = test::readFile(m_dir / "records.jsonl");
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

std::vector<ReceivedRequest> CollectServer::requests(size_t atLeast) const
{
    // Running out of time is not reported here: the caller gets whatever has come after 20 seconds
    // and has to check the size itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (requestCount() < atLeast && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<ReceivedRequest> requests;
    if (!std::filesystem::exists(m_dir / "records.jsonl"))
        return requests;
    auto out = test::python(test::readFile(hereDir() / "decode_requests.py"), { (m_dir / "records.jsonl").string() });
    auto json = ns::JSONSerialization::JSONObjectWithBytes(out);
    EXPECT_TRUE(json.hasValue()) << out;
    if (json.isError())
        return requests;
    for (const auto& item : json->array()) {
        ReceivedRequest request;
        request.method = item["method"].stringValue();
        request.path = item["path"].stringValue();
        request.encoding = item["encoding"].stringValue();
        request.contentType = item["contentType"].stringValue();
        request.userAgent = item["userAgent"].stringValue();
        request.contentLength = item["contentLength"].stringValue();
        request.bodyLength = size_t(item["bodyLength"].integerValue());
        request.behaviour = item["behaviour"].stringValue();
        for (const auto& hit : item["hits"].array()) {
            std::vector<std::pair<std::string, std::string>> pairs;
            // Pairs stay in a vector rather than a map, which keeps their order and any repeated
            // name.
            for (const auto& pair : hit.array())
                pairs.emplace_back(pair[size_t(0)].stringValue(), pair[size_t(1)].stringValue());
            request.hits.push_back(std::move(pairs));
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

AnalyticsFixture::AnalyticsFixture(double start)
    : m_env(start)
    , m_logger(std::make_shared<CapturingLogger>())
{
    ns::Sandbox::setDeviceRoot(m_dir.path().string());
    ns::Bundle::setPreferredLanguages({ "en-GB" });
    ANLog::setLogger(m_logger);
}

void drainAnalyticsThread()
{
    // The first call waits for the work already queued. That work may queue more behind it while
    // it runs, and the second call waits for this.
    ANThread::perform([] {}, ns::WaitUntilDone::Yes);
    ANThread::perform([] {}, ns::WaitUntilDone::Yes);
}

// A destructor's body runs before the members are destroyed, so m_dir, m_env and m_logger all
// still exist while the queue empties.
AnalyticsFixture::~AnalyticsFixture() { drainAnalyticsThread(); }

std::string AnalyticsFixture::libraryPath(const std::string& name) const
{
    auto folders = ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Library, ns::UserDomainMask, ns::ExpandTilde::Yes);
    return folders.front() + "/" + name;
}

bool AnalyticsFixture::waitFor(const std::function<bool()>& condition, double seconds)
{
    return m_env.runUntil(condition, seconds);
}

std::string AnalyticsFixture::sqlite(const std::string& path, const std::string& sql) const
{
    auto result = test::run({ "sqlite3", path, sql });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

} // namespace antest
