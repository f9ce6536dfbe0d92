#pragma once

#include <cstdint>
#include <string>

class DeviceSession;

// A crawl plays a person who does one thing after another at random, chosen by a seed, on a device
// with the sample timetable. Every step is printed as the runner's own script line, so that a run
// can be played again, and after every step the screen, the store and the program are checked.
struct CrawlOptions {
    uint32_t seed { 1 };
    int steps { 100 };
    // Keeps the next step and the device's clock from one launch to the next: a crawl that quits
    // the application goes on in a new process, as a person opens it again.
    std::string statePath;
    // The sample timetable file and the feeds the device is served.
    std::string samples;
    // Where the picture of the screen goes when a check fails.
    std::string findingPicture;
    // The words of the string tables come from the bundles under this folder.
    std::string sourceRoot;
    // The most of its own CPU time the main thread may spend on one turn in a plain build on a quiet
    // machine (scaled by the processor slowness measured when a turn goes over it), and the most
    // memory the program may have held (a sanitizer's build is given more).
    double cpuSecondsPerTurn { 0.5 };
    uint64_t memoryKilobytes { 400 * 1024 };
    // How many times slower than a plain build the program runs (a sanitizer's build is slower).
    double realTimeScale { 1 };
};

enum class CrawlEnd {
    Finished,
    // The crawl quit the application; it goes on in a new process from the kept state.
    Relaunch,
    // A check failed; what failed is printed, and the picture of the screen saved.
    Finding,
};

// The exit status of an application process of a crawl that quit to be launched again, and of one
// that stopped at a finding.
inline constexpr int kCrawlRelaunchStatus = 3;
inline constexpr int kCrawlFindingStatus = 4;

// Runs the steps of a crawl on the launched application, from the step the state file keeps.
CrawlEnd runCrawl(DeviceSession&, const CrawlOptions&);

// The clock a crawl's process starts at, from the state file, if an earlier launch left one.
bool crawlKeptClock(const std::string& statePath, double& clock);

// `veltrane crawl ...`: starts the application in a new process for every launch of the crawl and
// answers the program's exit status.
int crawlMain(int argc, char** argv);
