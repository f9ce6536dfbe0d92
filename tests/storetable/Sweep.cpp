/*
 * Plays a store's life again and again with one I/O fault at a time, and finds the runs that lost
 * or doubled an item. A sweep begins with a run without a fault, whose step counts for each phase
 * become the list of places to put faults. Each further run takes a new adapter through the
 * phases, ends and starts it again, and has the items it kept judged by name. The runs share one
 * fault file system, so each begins by disarming it and making room.
 */
#include "Sweep.h"

#include <sstream>

namespace storetable {

using test::IOFault;
using test::IOStep;

const char* nameOf(Phase phase)
{
    switch (phase) {
    case Phase::Open:
        return "open";
    case Phase::Write:
        return "write";
    case Phase::Background:
        return "background";
    case Phase::Send:
        return "send";
    case Phase::Quit:
        return "quit";
    }
    return "";
}

std::vector<SweptStore> sweptStores()
{
    return {
        { "Timetables", timetableStore },
        { "LegacyHits", legacyHitStoreAlone },
        { "Version3Hits", version3HitStore },
        { "TagManagerHits", tagManagerHitStore },
    };
}

// Reads as, say, "write 3 of open fills the disk", with the step counted from one within its
// phase.
std::string describe(const Fault& fault)
{
    std::ostringstream text;
    text << test::nameOf(fault.step) << " " << fault.nth << " of " << nameOf(fault.phase) << " "
         << test::nameOf(fault.fault);
    return text.str();
}

// Used both to make the items and to look for them afterwards; "new" must stay out of the list, as
// it names the item of the write phase.
std::vector<std::string> earlierItems() { return { "old-0", "old-1" }; }

void playPhase(StoreAdapter& adapter, Phase phase, std::optional<bool>& written, std::string& message)
{
    switch (phase) {
    case Phase::Open:
        adapter.relaunch();
        break;
    case Phase::Write:
        written = adapter.write("new", message);
        break;
    case Phase::Background:
        adapter.background();
        break;
    case Phase::Send:
        adapter.send();
        break;
    case Phase::Quit:
        adapter.quit();
        break;
    }
}

void count(Tally& result, const std::multiset<std::string>& kept, const std::optional<bool>& written,
    const std::string& message, const std::multiset<std::string>& mayComeAgain)
{
    auto old = earlierItems();
    size_t keptOld = 0, twice = 0;
    for (auto& name : old)
        keptOld += kept.count(name) > 0;
    // upper_bound skips the equal names, so each name is judged once: three copies of a name in
    // mayComeAgain are allowed two and add one to twice.
    for (auto it = kept.begin(); it != kept.end(); it = kept.upper_bound(*it)) {
        size_t allowed = 1 + (mayComeAgain.contains(*it) ? 1 : 0);
        if (kept.count(*it) > allowed)
            twice += kept.count(*it) - allowed;
    }
    bool keptNew = kept.contains("new");
    std::ostringstream counted;
    counted << "made " << old.size() << (written ? "+1" : "") << ", kept or delivered " << keptOld << "+" << keptNew
            << ", twice " << twice;
    if (!mayComeAgain.empty())
        counted << " (" << mayComeAgain.size() << " handed out as the process was killed)";
    if (result.fullLaunches)
        counted << ", " << result.fullLaunches << " launches on the full disk";
    result.counted = counted.str();
    std::ostringstream wrong;
    if (keptOld != old.size())
        wrong << " lost " << old.size() - keptOld << " of an earlier launch;";
    // An item the store refused but kept all the same is not counted as wrong.
    if (written && *written && !keptNew)
        wrong << " lost the item it said it kept;";
    if (written && !*written && message.empty())
        wrong << " failed to keep an item without saying why;";
    if (twice)
        wrong << " " << twice << " twice;";
    result.wrong = wrong.str();
}

Tally run(const SweptStore& swept, test::FaultFileSystem& files, const std::optional<Fault>& fault)
{
    Tally result;
    files.disarm();
    files.makeRoom();
    auto adapter = swept.make();
    adapter->make(earlierItems());
    std::optional<bool> written;
    std::string message;
    for (auto phase : kPhases) {
        // Must come before arming, which adds nth to the count so far, and makes the counts read
        // below this phase's alone.
        files.resetCounts();
        if (fault && fault->phase == phase)
            files.arm(fault->step, fault->nth, fault->fault);
        playPhase(*adapter, phase, written, message);
        StepCounts counts {};
        for (auto step : test::kIOSteps)
            counts[size_t(step)] = files.count(step);
        result.steps.push_back(counts);
    }
    // Disarming leaves a full disk full; only makeRoom ends that.
    files.disarm();
    // A disk that filled stays full over the end of the process and the next launches, each of
    // which hands out what the store keeps; then room comes back, and one more launch hands out
    // the rest.
    for (; files.isDiskFull() && result.fullLaunches < kLaunchesOnAFullDisk; ++result.fullLaunches) {
        adapter->end();
        adapter->send();
    }
    files.makeRoom();
    adapter->end();
    adapter->send();
    auto kept = adapter->keptOrDelivered();
    adapter->end();
    count(result, kept, written, message);
    return result;
}

// IOFault::Kill must not be among the kinds: the runs are played in this process, which it would
// end.
Sweep sweep(const SweptStore& swept, test::FaultFileSystem& files, const std::vector<IOFault>& kinds)
{
    Sweep result;
    auto plain = run(swept, files, std::nullopt);
    // With the plain run already wrong, no fault could be blamed for a loss, so the sweep stops
    // with no runs counted.
    if (!plain.wrong.empty()) {
        result.wrong.push_back("without a fault:" + plain.wrong + " (" + plain.counted + ")");
        return result;
    }
    std::ostringstream reached;
    for (size_t p = 0; p < std::size(kPhases); ++p) {
        auto phase = kPhases[p];
        reached << nameOf(phase) << ":";
        for (auto step : test::kIOSteps) {
            size_t steps = plain.steps[p][size_t(step)];
            reached << " " << steps << " " << test::nameOf(step) << (steps == 1 ? "" : "s");
            // Added once per kind of step, whatever faults apply: three writes with Fail and Full
            // give three steps but six runs.
            result.steps += steps;
            for (auto kind : kinds) {
                if (!test::appliesTo(kind, step))
                    continue;
                for (size_t nth = 1; nth <= steps; ++nth) {
                    Fault fault { phase, step, nth, kind };
                    auto one = run(swept, files, fault);
                    ++result.runs;
                    if (!one.wrong.empty())
                        result.wrong.push_back(describe(fault) + ":" + one.wrong + " (" + one.counted + ")");
                }
            }
        }
        reached << "; ";
    }
    result.reached = reached.str();
    return result;
}

} // namespace storetable
