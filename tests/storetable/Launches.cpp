#include "Sweep.h"

#include "support/SmallDisk.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace storetable {

namespace {

    // Written through at once: the process may be killed at its next step.
    void say(const std::string& line)
    {
        std::string text = line + "\n";
        (void)!::write(STDOUT_FILENO, text.data(), text.size());
    }

    // storetable_tests --store-launch STORE ROOT make
    //   The earlier launch: the store's items made, then quitting.
    // storetable_tests --store-launch STORE ROOT phases LOG [PHASE STEP NTH]
    //   A launch through every phase, killed at the NTH step of kind STEP of PHASE (numbers); says
    //   the steps each phase took and what the write answered, and logs what it hands out to LOG.
    // storetable_tests --store-launch STORE ROOT send
    //   A launch that hands out what the store keeps, then says every item kept or delivered.
    // storetable_tests --store-launch STORE MOUNTPOINT small-disk
    //   Mounts a small disk of its own at MOUNTPOINT (in a mount namespace of its own) and sweeps
    //   the store's phases there with a disk that fills for real; says the steps reached, the runs
    //   and every run that went wrong.
    int play(const std::vector<std::string>& args)
    {
        if (args.size() < 3)
            return 2;
        auto stores = sweptStores();
        size_t index = std::stoul(args[0]);
        if (index >= stores.size())
            return 2;
        auto& swept = stores[index];
        const std::string& root = args[1];
        const std::string& mode = args[2];
        if (mode == "small-disk") {
            test::SmallDisk disk(root, 8 * 1024 * 1024);
            if (!disk.works()) {
                say("cannot mount: " + disk.reason());
                return 3;
            }
            setenv("TMPDIR", root.c_str(), 1);
            test::FaultFileSystem files;
            files.fillRealDisk([&disk] { disk.fill(); }, [&disk] { disk.makeRoom(); });
            auto swept_ = sweep(swept, files, { test::IOFault::Full });
            say("steps " + std::to_string(swept_.steps) + " " + swept_.reached);
            say("runs " + std::to_string(swept_.runs));
            for (auto& wrong : swept_.wrong)
                say("wrong " + wrong);
            return 0;
        }
        test::TempDir::adoptNextForTesting(root);
        if (mode == "make") {
            auto adapter = swept.make();
            adapter->make(earlierItems());
            adapter->quit();
            adapter->end();
            return 0;
        }
        if (mode == "send") {
            auto adapter = swept.make();
            adapter->send();
            for (auto& name : adapter->keptOrDelivered())
                say("kept " + name);
            adapter->end();
            return 0;
        }
        if (mode == "phases" && args.size() >= 4) {
            std::optional<Fault> kill;
            if (args.size() >= 7)
                kill = Fault { kPhases[std::stoul(args[4])], test::kIOSteps[std::stoul(args[5])], std::stoul(args[6]),
                    test::IOFault::Kill };
            test::FaultFileSystem files;
            auto adapter = swept.make();
            adapter->logDeliveriesTo(args[3]);
            std::optional<bool> written;
            std::string message;
            for (auto phase : kPhases) {
                files.resetCounts();
                if (kill && kill->phase == phase)
                    files.arm(kill->step, kill->nth, kill->fault);
                playPhase(*adapter, phase, written, message);
                if (phase == Phase::Write)
                    say(written && *written ? std::string("written 1") : "written 0 " + message);
                std::string counts = "steps";
                for (auto step : test::kIOSteps)
                    counts += " " + std::to_string(files.count(step));
                say(counts);
            }
            files.disarm();
            adapter->end();
            return 0;
        }
        return 2;
    }

} // namespace

int playLaunch(int argc, char** argv)
{
    std::vector<std::string> args(argv + 2, argv + argc);
    return play(args);
}

} // namespace storetable
