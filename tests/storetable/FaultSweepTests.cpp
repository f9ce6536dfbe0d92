#include "Sweep.h"

#include "support/TestSupport.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace storetable;
using test::IOFault;
using test::IOStep;

std::string report(const std::vector<std::string>& wrong)
{
    std::ostringstream text;
    for (size_t i = 0; i < wrong.size() && i < 20; ++i)
        text << "\n  " << wrong[i];
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class FaultSweep : public ::testing::TestWithParam<size_t> { };
class SmallDiskSweep : public ::testing::TestWithParam<size_t> { };
class KillSweep : public ::testing::TestWithParam<size_t> { };

std::string storeName(const ::testing::TestParamInfo<size_t>& info)
{
    return std::string(sweptStores().at(info.param).name);
}

} // namespace

// A file layer under SQLite makes every read, write, sync and truncate of a store's open, write,
// background, foreground and quit go wrong in turn: fail, come out short (a write), or find the
// disk full from there on, as a disk is full: writes inside a file's length go through, no file
// grows, and it stays so over the end of the process and several launches until room comes back.
// Counted by name against what was made: nothing of an earlier launch is lost, an item the store
// said it kept is kept, a failure to keep one says why, and nothing is kept or delivered twice.
TEST_P(FaultSweep, NothingLostNoneTwiceNoFailureSilent)
{
    auto swept = sweptStores().at(GetParam());
    test::FaultFileSystem files;
    auto result = sweep(swept, files, { std::begin(test::kIOFaults), std::end(test::kIOFaults) });
    RecordProperty("steps", result.reached);
    RecordProperty("runs", std::to_string(result.runs));
    // Every phase reaches the file: a phase with no step would sweep nothing.
    for (auto phase : kPhases)
        EXPECT_EQ(result.reached.find(std::string(nameOf(phase)) + ": 0 reads 0 writes 0 syncs 0 truncates"),
            std::string::npos)
            << result.reached;
    EXPECT_TRUE(result.wrong.empty()) << result.wrong.size() << " of " << result.runs << " runs went wrong over "
                                      << result.steps << " I/O steps (" << result.reached
                                      << "):" << report(result.wrong);
}

INSTANTIATE_TEST_SUITE_P(EveryStore, FaultSweep, ::testing::Range(size_t(0), sweptStores().size()), storeName);

// The same sweep on a disk that really fills: a small file system of the test's own (a few MB in
// memory, mounted in a mount namespace of a process of its own), filled to its last byte at each
// step that writes, kept full over several launches, then emptied.
TEST_P(SmallDiskSweep, NothingLostNoneTwiceOnAReallyFullDisk)
{
    test::TempDir mountPoint;
    std::vector<std::string> command { "unshare" };
    if (::geteuid() != 0)
        command.push_back("--map-root-user");
    for (std::string arg : { "--mount", "--propagation", "private" })
        command.push_back(arg);
    for (std::string arg : { self(), std::string(kLaunchOption), std::to_string(GetParam()), mountPoint.path().string(),
             std::string("small-disk") })
        command.push_back(arg);
    auto result = test::run(command);
    if (result.exitCode != 0 && result.out.find("runs ") == std::string::npos)
        GTEST_SKIP() << "no small file system of its own can be mounted here: " << result.out << result.err;
    std::vector<std::string> wrong;
    std::string steps, runs;
    for (auto& line : linesOf(result.out)) {
        if (line.starts_with("wrong "))
            wrong.push_back(line.substr(6));
        else if (line.starts_with("steps "))
            steps = line.substr(6);
        else if (line.starts_with("runs "))
            runs = line.substr(5);
    }
    RecordProperty("steps", steps);
    RecordProperty("runs", runs);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(runs.empty() || runs == "0") << result.out;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << runs << " runs went wrong (" << steps
                               << "):" << report(wrong);
}

INSTANTIATE_TEST_SUITE_P(EveryStore, SmallDiskSweep, ::testing::Range(size_t(0), sweptStores().size()), storeName);

namespace {

// The steps of a kind a kill sweep tries in a phase that takes `steps` of them: every one of a few,
// else the first, some between, and the last, so that the sweep stays within a minute or two.
std::vector<size_t> killedSteps(size_t steps)
{
    constexpr size_t kMost = 4;
    std::vector<size_t> chosen;
    if (steps <= kMost) {
        for (size_t nth = 1; nth <= steps; ++nth)
            chosen.push_back(nth);
        return chosen;
    }
    for (size_t i = 0; i < kMost; ++i)
        chosen.push_back(1 + i * (steps - 1) / (kMost - 1));
    return chosen;
}

struct Launched {
    test::ProcessResult process;
    std::vector<StepCounts> steps;
    std::optional<bool> written;
    std::string message;
};

Launched launch(size_t store, const std::filesystem::path& root, const std::vector<std::string>& more)
{
    std::vector<std::string> command { self(), kLaunchOption, std::to_string(store), root.string() };
    command.insert(command.end(), more.begin(), more.end());
    Launched launched { test::run(command), {}, {}, {} };
    for (auto& line : linesOf(launched.process.out)) {
        if (line.starts_with("written ")) {
            launched.written = line == "written 1";
            launched.message = line.size() > 10 ? line.substr(10) : "";
        }
        if (!line.starts_with("steps "))
            continue;
        StepCounts counts {};
        std::istringstream in(line.substr(6));
        for (auto& count : counts)
            in >> count;
        launched.steps.push_back(counts);
    }
    return launched;
}

} // namespace

// Each store's process is killed (SIGKILL: no handler, no destructor runs) at its I/O steps in each
// phase, then the application is launched again and hands out what the store keeps. Counted by name:
// nothing of an earlier launch is lost, the item the store said it kept is kept, and nothing is
// delivered twice, but for what the killed process had handed out and not yet deleted (it may go
// once more: the collector had it before the store could forget it).
TEST_P(KillSweep, NothingLostNoneTwiceAfterAKill)
{
    size_t store = GetParam();
    test::TempDir base;
    auto made = base / "made";
    auto earlier = launch(store, made, { "make" });
    ASSERT_EQ(earlier.process.exitCode, 0) << earlier.process.out << earlier.process.err;

    auto play = [&](const std::vector<std::string>& kill, Tally& result, bool& killed) {
        auto root = base / "device";
        auto log = (base / "delivered").string();
        std::filesystem::remove_all(root);
        std::filesystem::remove(log);
        std::filesystem::copy(made, root, std::filesystem::copy_options::recursive);
        std::vector<std::string> phases { "phases", log };
        phases.insert(phases.end(), kill.begin(), kill.end());
        auto run = launch(store, root, phases);
        killed = run.process.exitCode == 128 + SIGKILL;
        result.steps = run.steps;
        auto next = launch(store, root, { "send" });
        std::multiset<std::string> kept, inFlight;
        for (auto& line : linesOf(test::readFile(log))) {
            if (line == "done")
                inFlight.clear();
            else if (line.starts_with("sent ")) {
                kept.insert(line.substr(5));
                inFlight.insert(line.substr(5));
            }
        }
        if (!killed)
            inFlight.clear();
        for (auto& line : linesOf(next.process.out)) {
            if (line.starts_with("kept "))
                kept.insert(line.substr(5));
        }
        count(result, kept, run.written, run.message, inFlight);
        if (next.process.exitCode != 0)
            result.wrong += " the next launch failed: " + next.process.err.substr(0, 400) + ";";
    };

    Tally plain;
    bool killed = false;
    play({}, plain, killed);
    ASSERT_EQ(plain.wrong, "") << plain.counted;
    ASSERT_EQ(plain.steps.size(), std::size(kPhases));

    std::vector<std::string> wrong;
    size_t runs = 0, kills = 0;
    std::ostringstream reached;
    for (size_t p = 0; p < std::size(kPhases); ++p) {
        reached << nameOf(kPhases[p]) << ":";
        for (size_t s = 0; s < std::size(test::kIOSteps); ++s) {
            size_t steps = plain.steps[p][s];
            reached << " " << steps << " " << test::nameOf(test::kIOSteps[s]) << (steps == 1 ? "" : "s");
            for (size_t nth : killedSteps(steps)) {
                Tally result;
                play({ std::to_string(p), std::to_string(s), std::to_string(nth) }, result, killed);
                ++runs;
                kills += killed;
                Fault fault { kPhases[p], test::kIOSteps[s], nth, IOFault::Kill };
                if (!result.wrong.empty())
                    wrong.push_back(describe(fault) + ":" + result.wrong + " (" + result.counted + ")");
            }
        }
        reached << "; ";
    }
    RecordProperty("steps", reached.str());
    RecordProperty("runs", std::to_string(runs));
    RecordProperty("kills", std::to_string(kills));
    std::cout << sweptStores().at(store).name << ": " << reached.str() << runs << " runs, " << kills << " killed\n";
    // Most runs die where they were meant to: a step that comes later in one run than in another
    // may not be reached.
    EXPECT_GE(kills * 2, runs) << reached.str();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << runs << " runs went wrong (" << reached.str()
                               << "):" << report(wrong);
}

INSTANTIATE_TEST_SUITE_P(EveryStore, KillSweep, ::testing::Range(size_t(0), sweptStores().size()), storeName);
