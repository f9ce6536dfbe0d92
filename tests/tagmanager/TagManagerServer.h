#pragma once

#include "LocalServers.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManagerTestSupport.h"
#include "ns/Clock.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tmtest {

// Keeps every tag-manager log line, prefixed by its level's letter ("E ", "W ", "I ", "D ", "V ").
class RecordingLogger final : public TAGLogger {
public:
    void error(const std::string& m) override { record("E " + m); }
    void warning(const std::string& m) override { record("W " + m); }
    void info(const std::string& m) override { record("I " + m); }
    void debug(const std::string& m) override { record("D " + m); }
    void verbose(const std::string& m) override { record("V " + m); }
    void setLogLevel(int32_t) override { }
    int32_t logLevel() const override { return 0; }
    std::vector<std::string> messages() const;
    // Lines that contain `text`.
    size_t count(const std::string& text) const;

private:
    void record(std::string m);
    mutable std::mutex m_mutex;
    // Guards: m_messages.
    std::vector<std::string> m_messages;
};

// tm_server.py on 127.0.0.1: scripted answers by path prefix, every request recorded.
class TMServer {
public:
    struct Request {
        std::string path;
        std::string userAgent;
        std::string cacheControl;
        std::string answer;
    };

    static std::unique_ptr<TMServer> start();
    // "http://127.0.0.1:<port>".
    std::string base() const;
    uint16_t port() const { return m_server->port(); }
    // Lets the "held:NAME" answers go.
    void release(const std::string& name) const;
    // Path prefix to answers (see tm_server.py); replaces the whole script.
    void setScript(const std::map<std::string, std::vector<std::string>>&);
    // The requests so far, waiting (bounded, real time) until there are at least `atLeast`.
    std::vector<Request> requests(size_t atLeast = 0) const;
    size_t requestCount() const;

private:
    test::TempDir m_dir;
    std::unique_ptr<servers::ScriptServer> m_server;
};

// A device folder with an empty main bundle, the virtual clock on the calling (main) thread and a
// recording logger at every level; the device root, main bundle and logger the process had are
// back when it goes.
class TMFixture {
public:
    explicit TMFixture(double start = 400000000);
    ~TMFixture();

    ns::TestEnvironment& env() { return m_env; }
    RecordingLogger& logger() { return *m_logger; }
    const std::shared_ptr<RecordingLogger>& sharedLogger() const { return m_logger; }
    const test::TempDir& dir() const { return m_device.dir(); }
    std::filesystem::path bundlePath() const { return dir() / "Bundle.app"; }
    std::filesystem::path libraryPath() const;
    // Where a container's saved copy lives.
    std::filesystem::path savedCopyPath(const std::string& containerId) const;
    // Turns the main run loop until `condition` holds (bounded, real time).
    bool waitFor(const std::function<bool()>& condition, double seconds = 20);
    // Milliseconds since 1970 of the virtual now.
    double nowMilliseconds();

private:
    OwnDevice m_device;
    TagLoggerGuard m_loggerGuard;
    ns::TestEnvironment m_env;
    std::shared_ptr<RecordingLogger> m_logger;
};

// Python's protobuf writes these: a served answer (TAGPSupplementedResource) whose resource has the
// version and one constant macro per entry, and the record of a saved copy with its time stamp.
std::string servedContainerHex(const std::string& version, const std::map<std::string, std::string>& macros);
std::vector<uint8_t> savedCopyBytes(
    int64_t timeStampMilliseconds, const std::string& version, const std::map<std::string, std::string>& macros);

} // namespace tmtest
