#pragma once

#include "StoreAdapter.h"
#include "support/FaultFileSystem.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace storetable {

// The moments of a store's life the faults are put into, in the order a run goes through them: a
// launch, an item written, the application to the background, back to the foreground (where what
// the store keeps is handed out to be sent), and quitting.
enum class Phase { Open, Write, Background, Send, Quit };
inline constexpr Phase kPhases[] = { Phase::Open, Phase::Write, Phase::Background, Phase::Send, Phase::Quit };
const char* nameOf(Phase);

struct SweptStore {
    const char* name;
    std::function<std::unique_ptr<StoreAdapter>()> make;
};
std::vector<SweptStore> sweptStores();

struct Fault {
    Phase phase;
    test::IOStep step;
    size_t nth;
    test::IOFault fault;
};
std::string describe(const Fault&);

// The launches that find the disk still full, after the one that filled it.
inline constexpr int kLaunchesOnAFullDisk = 3;

// The items of an earlier launch every run starts with.
std::vector<std::string> earlierItems();

// I/O steps by kind (test::IOStep).
using StepCounts = std::array<size_t, 4>;

struct Tally {
    // The I/O steps each phase took, by kind.
    std::vector<StepCounts> steps;
    int fullLaunches { 0 };
    // What was counted at the end, and what is wrong with it (empty when nothing).
    std::string counted;
    std::string wrong;
};

// Plays one phase of a run. `written` and `message` take the answer of the write.
void playPhase(StoreAdapter&, Phase, std::optional<bool>& written, std::string& message);

// Counts what a run kept or delivered against what it made: every item of an earlier launch, the
// item written when the store said it kept it, none twice (beyond `mayComeAgain`: items handed out
// by a process killed before it could delete them, which are sent again, once).
void count(Tally&, const std::multiset<std::string>& kept, const std::optional<bool>& written,
    const std::string& message, const std::multiset<std::string>& mayComeAgain = {});

// One run of a store's life in this process: the items of an earlier launch, the store opened
// again, one item written, the application to the background and back, where what the store keeps
// is handed out to be sent (and deleted), then quitting; with the fault (when given) in its phase.
// A disk that filled stays full for a few launches more; then a launch with room hands out what the
// store kept.
Tally run(const SweptStore&, test::FaultFileSystem&, const std::optional<Fault>&);

// Sweeps every step of every phase of the store with each fault that applies (of `kinds`); answers
// the wrong runs (described), and the steps reached and the runs made.
struct Sweep {
    std::vector<std::string> wrong;
    std::string reached;
    size_t runs { 0 };
    size_t steps { 0 };
};
Sweep sweep(const SweptStore&, test::FaultFileSystem&, const std::vector<test::IOFault>& kinds);

// The command line of a launch of this program that plays part of a store's life on the device
// folder `root`, and the entry point that plays it (see StoreTableMain.cpp).
inline constexpr const char* kLaunchOption = "--store-launch";
int playLaunch(int argc, char** argv);

} // namespace storetable
