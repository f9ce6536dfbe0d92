#pragma once

#include "LocalServers.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ns {
class TestEnvironment;
}

namespace analytics_test {

// collector.py on 127.0.0.1: answers "/__utm.gif" requests as its script says and records them.
class Collector {
public:
    static std::unique_ptr<Collector> start(const std::string& script = "ok");
    uint16_t port() const { return m_server->port(); }
    // Every recorded line: "<status> <method> <target>[ <body>]".
    std::vector<std::string> lines() const;
    // The targets (for a POST: "/p/__utm.gif?" and its body) of the requests answered with 200.
    std::vector<std::string> delivered() const;
    // Lets the answers of the "held" requests leave, those waiting and those to come.
    void release() const;

private:
    test::TempDir m_dir;
    std::unique_ptr<servers::ScriptServer> m_server;
};

// The events table of the store's older layout, whose events the store converts into hits.
inline constexpr const char* kOlderLayoutEventsTable
    = "CREATE TABLE events ( 'event_id' INTEGER PRIMARY KEY, 'random_val' INTEGER NOT NULL, 'timestamp_first' "
      "INTEGER NOT NULL, 'timestamp_previous' INTEGER NOT NULL, 'timestamp_current' INTEGER NOT NULL, 'visits' "
      "INTEGER NOT NULL, 'category' CHAR(256) NOT NULL, 'action' CHAR(256) NOT NULL, 'label' CHAR(256), 'value' "
      "INTEGER);";

// The value of one query parameter of a hit string, still encoded; empty when absent.
std::string parameter(const std::string& hit, const std::string& name);

// Stops the shared tracker and waits while its store closes on the tracker's queue, as the device
// waits for the background task that covers the closing.
void stopTrackerAndStore();

// What the legacy tracker keeps for the whole process, put back when a case ends: the shared
// tracker is stopped (its store lives in the case's device folder), and the settings, the random
// source and the opt-out probes a case may change return to what they were.
class SharedTrackerReset {
public:
    SharedTrackerReset();
    ~SharedTrackerReset();
    SharedTrackerReset(const SharedTrackerReset&) = delete;
    SharedTrackerReset& operator=(const SharedTrackerReset&) = delete;

private:
    bool m_debug;
    bool m_dryRun;
    bool m_anonymizeIp;
    unsigned m_sampleRate;
    std::string m_product;
    std::string m_version;
};

// A phone with 320 x 568 points, English in the United States, a virtual clock at `unixTime`, and a
// device root in a temporary folder.
class Device {
public:
    explicit Device(double unixTime = 1386640000);
    ~Device();
    ns::TestEnvironment& environment() { return *m_environment; }
    const std::filesystem::path& root() const { return m_root.path(); }
    std::string libraryPath() const;
    std::string storePath() const;

private:
    test::TempDir m_root;
    std::unique_ptr<ns::TestEnvironment> m_environment;
    // Last, so that the tracker stops while the clock and the device folder are still there.
    SharedTrackerReset m_trackerReset;
};

inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

} // namespace analytics_test
