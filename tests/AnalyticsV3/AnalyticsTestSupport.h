#pragma once

#include "Analytics/ANLogger.h"
#include "LocalServers.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace antest {

// Keeps every analytics log line (at every level) for the test to look at.
class CapturingLogger final : public ANLogger {
public:
    void verbose(const std::string& m) override { add("VERBOSE", m); }
    void info(const std::string& m) override { add("INFO", m); }
    void warning(const std::string& m) override { add("WARNING", m); }
    void error(const std::string& m) override { add("ERROR", m); }
    unsigned logLevel() const override { return Verbose; }
    void setLogLevel(unsigned) override { }

    std::vector<std::string> lines() const;
    // Lines that contain `text`.
    size_t count(const std::string& text) const;

private:
    void add(const char* level, const std::string& message);
    mutable std::mutex m_lock; // Guards m_lines.
    std::vector<std::string> m_lines;
};

// One request the collection server received, decoded by Python's standard library.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string encoding;
    std::string contentType;
    std::string userAgent;
    std::string contentLength;
    size_t bodyLength { 0 };
    std::string behaviour;
    // Each hit's pairs in wire order.
    std::vector<std::vector<std::pair<std::string, std::string>>> hits;

    // The value of a field of hit `index`, or "<absent>".
    std::string field(size_t index, const std::string& name) const;
};

// collect_server.py on a free port of 127.0.0.1, answering by `script` ("500,200": the first request
// gets 500, every later one 200). With TLS it serves a certificate for 127.0.0.1 made by openssl.
class CollectServer {
public:
    static std::unique_ptr<CollectServer> start(const std::string& script, bool tls = false);
    std::string url(const std::string& path) const;
    uint16_t port() const { return m_port; }
    // Lets the "held:NAME" answers go.
    void release(const std::string& name) const;
    const std::filesystem::path& certificatePath() const { return m_certificate; }
    // The requests recorded so far, waiting (bounded) until there are at least `atLeast`.
    std::vector<ReceivedRequest> requests(size_t atLeast = 0) const;
    size_t requestCount() const;

private:
    test::TempDir m_dir;
    uint16_t m_port { 0 };
    bool m_tls { false };
    std::filesystem::path m_certificate;
    servers::Process m_process;
};

// Lets everything queued on the analytics thread run, and a released store end there.
void drainAnalyticsThread();

// A device folder, the virtual clock on the calling (main) thread and a capturing logger. The
// analytics thread's queued work lands before the folder goes (it would make the store again).
//
// The service, its dispatcher and the usage sequence are made once per process and run for it, on
// the device they first met; cases that use them run in a process of their own
// (`if (!test::runInOwnProcess()) return;`).
class AnalyticsFixture {
public:
    explicit AnalyticsFixture(double start = 400000000);
    ~AnalyticsFixture();

    ns::TestEnvironment& env() { return m_env; }
    CapturingLogger& logger() { return *m_logger; }
    const test::TempDir& dir() const { return m_dir; }
    std::string libraryPath(const std::string& name) const;
    // Turns the main run loop until `condition` holds (bounded); false when it never did.
    bool waitFor(const std::function<bool()>& condition, double seconds = 20);
    // Runs sqlite3 on a file and answers its output.
    std::string sqlite(const std::string& path, const std::string& sql) const;

private:
    test::TempDir m_dir;
    ns::TestEnvironment m_env;
    std::shared_ptr<CapturingLogger> m_logger;
};

} // namespace antest
