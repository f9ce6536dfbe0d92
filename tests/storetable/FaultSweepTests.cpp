#include "StoreAdapter.h"

#include "support/FaultFileSystem.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using storetable::StoreAdapter;
using test::IOFault;
using test::IOStep;

// The moments of a store's life the faults are put into, in the order a run goes through them.
enum class Phase { Open, Write, Send, Background, Quit };
constexpr Phase kPhases[] = { Phase::Open, Phase::Write, Phase::Send, Phase::Background, Phase::Quit };

const char* nameOf(Phase phase)
{
    switch (phase) {
    case Phase::Open:
        return "open";
    case Phase::Write:
        return "write";
    case Phase::Send:
        return "send";
    case Phase::Background:
        return "background";
    case Phase::Quit:
        return "quit";
    }
    return "";
}

struct SweptStore {
    const char* name;
    std::function<std::unique_ptr<StoreAdapter>()> make;
    // The phases swept.
    std::vector<Phase> phases;
};

std::vector<SweptStore> sweptStores()
{
    return {
        { "Timetables", storetable::timetableStore, { std::begin(kPhases), std::end(kPhases) } },
        { "LegacyHits", storetable::legacyHitStoreAlone, { std::begin(kPhases), std::end(kPhases) } },
        { "Version3Hits", storetable::version3HitStore, { std::begin(kPhases), std::end(kPhases) } },
        { "TagManagerHits", storetable::tagManagerHitStore, { std::begin(kPhases), std::end(kPhases) } },
    };
}

struct Fault {
    Phase phase;
    IOStep step;
    size_t nth;
    IOFault fault;
};

std::string describe(const Fault& fault)
{
    std::ostringstream text;
    text << nameOf(fault.step) << " " << fault.nth << " of " << nameOf(fault.phase) << " " << nameOf(fault.fault);
    return text.str();
}

struct Run {
    // The I/O steps each phase took, by kind.
    std::vector<std::array<size_t, 4>> steps;
    // What was counted at the end, and what is wrong with it (empty when nothing).
    std::string counted;
    std::string wrong;
};

// One run of a store's life: two items of an earlier launch, the store opened again, one item
// written, what it keeps handed out to be sent (and deleted), the application to the background,
// then quitting; with the fault (when given) in its
// phase. Then a launch with room and no fault hands out what the store kept.
Run run(const SweptStore& swept, test::FaultFileSystem& files, const std::optional<Fault>& fault)
{
    Run result;
    files.disarm();
    auto adapter = swept.make();
    const std::vector<std::string> old { "old-0", "old-1" };
    adapter->make(old);
    std::optional<bool> written;
    std::string message;
    for (auto phase : swept.phases) {
        files.resetCounts();
        if (fault && fault->phase == phase)
            files.arm(fault->step, fault->nth, fault->fault);
        switch (phase) {
        case Phase::Open:
            adapter->relaunch();
            break;
        case Phase::Write:
            written = adapter->write("new", message);
            break;
        case Phase::Send:
            adapter->send();
            break;
        case Phase::Background:
            adapter->background();
            break;
        case Phase::Quit:
            adapter->quit();
            break;
        }
        std::array<size_t, 4> counts {};
        for (auto step : test::kIOSteps)
            counts[size_t(step)] = files.count(step);
        result.steps.push_back(counts);
    }
    files.disarm();
    adapter->end();
    adapter->send();
    auto kept = adapter->keptOrDelivered();
    adapter->end();

    size_t keptOld = 0, twice = 0;
    for (auto& name : old)
        keptOld += kept.count(name) > 0;
    for (auto it = kept.begin(); it != kept.end(); it = kept.upper_bound(*it))
        twice += kept.count(*it) - 1;
    bool keptNew = kept.contains("new");
    std::ostringstream counted;
    counted << "made " << old.size() << (written ? "+1" : "") << ", kept or delivered " << keptOld << "+" << keptNew
            << ", twice " << twice;
    result.counted = counted.str();
    std::ostringstream wrong;
    if (keptOld != old.size())
        wrong << " lost " << old.size() - keptOld << " of an earlier launch;";
    if (written && *written && !keptNew)
        wrong << " lost the item it said it kept;";
    if (written && !*written && message.empty())
        wrong << " failed to keep an item without saying why;";
    if (twice)
        wrong << " " << twice << " twice;";
    result.wrong = wrong.str();
    return result;
}

class FaultSweep : public ::testing::TestWithParam<size_t> { };

} // namespace

// A file layer under SQLite makes every read, write, sync and truncate of a store's open, write,
// send, background and quit go wrong in turn: fail, come out short (a write), or find the disk full
// from there on. Counted by name against what was made: nothing of an earlier launch is lost, an item the store
// said it kept is kept, a failure to keep one says why, and nothing is kept or delivered twice.
TEST_P(FaultSweep, NothingLostNoneTwiceNoFailureSilent)
{
    auto swept = sweptStores().at(GetParam());
    test::FaultFileSystem files;
    auto plain = run(swept, files, std::nullopt);
    ASSERT_EQ(plain.wrong, "") << plain.counted;

    std::vector<std::string> wrong;
    size_t runs = 0, total = 0;
    std::ostringstream reached;
    for (size_t p = 0; p < swept.phases.size(); ++p) {
        auto phase = swept.phases[p];
        reached << nameOf(phase) << ":";
        for (auto step : test::kIOSteps) {
            size_t steps = plain.steps[p][size_t(step)];
            reached << " " << steps << " " << nameOf(step) << (steps == 1 ? "" : "s");
            total += steps;
            for (auto kind : test::kIOFaults) {
                if (!test::appliesTo(kind, step))
                    continue;
                for (size_t nth = 1; nth <= steps; ++nth) {
                    Fault fault { phase, step, nth, kind };
                    auto result = run(swept, files, fault);
                    ++runs;
                    if (!result.wrong.empty())
                        wrong.push_back(describe(fault) + ":" + result.wrong + " (" + result.counted + ")");
                }
            }
        }
        reached << "; ";
    }
    RecordProperty("steps", reached.str());
    RecordProperty("runs", std::to_string(runs));
    std::ostringstream report;
    for (size_t i = 0; i < wrong.size() && i < 20; ++i)
        report << "\n  " << wrong[i];
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << runs << " runs went wrong over " << total << " I/O steps ("
                               << reached.str() << "):" << report.str();
}

INSTANTIATE_TEST_SUITE_P(EveryStore, FaultSweep, ::testing::Range(size_t(0), sweptStores().size()),
    [](const ::testing::TestParamInfo<size_t>& info) { return std::string(sweptStores().at(info.param).name); });
