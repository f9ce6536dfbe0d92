// The legacy hit store next to raw SQLite prepared statements writing the same rows with the same
// durability (one transaction per event), and the dispatcher sending 1 000 hits to the local
// collector (collector.py) over its pipelined connection.

#include "Analytics/ALDataDispatcher.h"
#include "Analytics/ALHitBuilder.h"
#include "Analytics/ALPersistentHitStore.h"
#include "LocalServers.h"
#include "kit/QVDeviceTraits.h"
#include "ns/Sandbox.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Events per pass, which makes ten batches of kBatch.
constexpr int kEvents = 10000;
// The store holds at most 1 000 hits: both sides empty the table after each thousand, untimed.
constexpr int kBatch = 1000;

// In memory-backed files when the machine has them, so both sides measure their own work rather
// than the disk's flushes (both make one durable transaction per event).
std::filesystem::path freshFolder()
{
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string and
    // not a literal.
    std::string pattern
        = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/analytics-bench-XXXXXX" : "/tmp/analytics-bench-XXXXXX";
    return mkdtemp(pattern.data());
}

void storeOurs(benchmark::State& state)
{
    auto folder = freshFolder();
    ns::Sandbox::setDeviceRoot(folder.string());
    auto builder = std::make_shared<ALHitBuilder>();
    builder->setAccountIDs({ "UA-12345678-1" });
    for (auto _ : state) {
        // Each pass starts from a deleted file and a new store, with that setup left out of the
        // timing.
        state.PauseTiming();
        std::filesystem::remove(folder / "analytics.sql");
        auto store = std::make_unique<ALPersistentHitStore>(builder, (folder / "analytics.sql").string());
        store->startNewSession();
        state.ResumeTiming();
        for (int i = 0; i < kEvents; ++i) {
            // Built inside the timed loop, so creating the event counts towards this side's
            // result.
            ALEvent event(ALEventKind::Event, std::string("/home"), std::string("Course"), std::string("add"),
                std::string("label"), -1);
            if (store->persistEvent(event).isError())
                state.SkipWithError("persisting failed");
            // True after i = 999, 1999 and so on up to 9999, so the last batch is cleared as well.
            if ((i + 1) % kBatch == 0) {
                state.PauseTiming();
                for (auto& hit : store->peekHits(-1))
                    store->deleteHit(hit.hitId);
                state.ResumeTiming();
            }
        }
    }
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
}

// The same rows: a hit string of the same length per event, each insert its own transaction.
void storeSQLite(benchmark::State& state)
{
    auto folder = freshFolder();
    auto builder = std::make_shared<ALHitBuilder>();
    builder->setAccountIDs({ "UA-12345678-1" });
    // No store fills in the visitor and session fields here, so they are set by hand before the
    // builder turns the event into a hit string.
    ALEvent sample(
        ALEventKind::Event, std::string("/home"), std::string("Course"), std::string("add"), std::string("label"), -1);
    sample.randomVal = 1;
    sample.visitorId = 1;
    sample.timestampFirst = sample.timestampPrevious = sample.timestampCurrent = 1386640000;
    sample.visits = 1;
    // Made once and bound for every row, so building the string is not part of the raw SQLite
    // time.
    auto hit = builder->constructHitRequestPath(sample, nullptr).value().at(0);
    for (auto _ : state) {
        state.PauseTiming();
        auto path = (folder / "raw.sql").string();
        std::filesystem::remove(path);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
            "CREATE TABLE hits ( 'hit_id' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, 'hit_string' TEXT NOT NULL);",
            nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO hits (hit_string) VALUES (?);", -1, &insert, nullptr);
        state.ResumeTiming();
        for (int i = 0; i < kEvents; ++i) {
            sqlite3_bind_text(insert, 1, hit.data(), int(hit.size()), SQLITE_STATIC);
            // With no BEGIN around it, SQLite commits each insert by itself, which gives the one
            // transaction per event.
            if (sqlite3_step(insert) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            sqlite3_reset(insert);
            if ((i + 1) % kBatch == 0) {
                state.PauseTiming();
                // A single statement clears the table here while the other side deletes hit by
                // hit; the pause keeps that difference out of the results.
                sqlite3_exec(db, "DELETE FROM hits;", nullptr, nullptr, nullptr);
                state.ResumeTiming();
            }
        }
        // Closing is untimed too. The timer is resumed afterwards so that every pause is matched
        // before the next pass.
        state.PauseTiming();
        sqlite3_finalize(insert);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
}

// Sends 1 000 stored hits, 150 per dispatch (five pipelined writes of 30), to collector.py.
void dispatchOurs(benchmark::State& state)
{
    // Chosen before the fork, so the child's argument and the parent's wait use the same port.
    uint16_t port = servers::freePort();
    auto program = std::string(VELTRANE_SOURCE_DIR) + "/tests/Analytics/collector.py";
    pid_t pid = fork();
    if (pid == 0) {
        // Sends the collector's output away, so it can't mix with the benchmark report.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/python3", "python3", program.c_str(), "--port", std::to_string(port).c_str(), "--log",
            "/dev/null", nullptr);
        // Reached only if execl fails. _exit ends the child without running exit handlers or
        // flushing stdio buffers copied from the parent.
        _exit(127);
    }
    // Declared before the dispatcher and therefore destroyed after it.
    servers::Process collector(pid);
    if (!servers::waitForPort(port)) {
        state.SkipWithError("collector did not start");
        return;
    }
    std::string hit = "/__utm.gif?utmwv=4.9.1mi&utmn=1234567&utmt=event&utme=5(App*version*11)&utmcs=UTF-8&utmsr="
                      "320x568&utmsc=24-bit&utmul=en-us&utmac=UA-12345678-1&utmcc=__utma%3D1.987654321.1386640000."
                      "1386640000.1386640000.1%3B&utmht=1386640000123";
    ALDataDispatcher dispatcher(nullptr, "Analytics", "1.5.1");
    dispatcher.setDestinationHost("127.0.0.1");
    dispatcher.setDestinationPort(port);
    for (auto _ : state) {
        int sent = 0;
        while (sent < 1000) {
            std::vector<ALHit> hits;
            // 1000 is 6 × 150 + 100, so a pass makes seven dispatches. The last one carries 100
            // hits, in batches of 30, 30, 30 and 10.
            for (int i = 0; i < 150 && sent + i < 1000; ++i)
                hits.emplace_back(hit, uint64_t(sent + i));
            // Read before the move, after which the vector's size can't be relied on.
            size_t count = hits.size();
            if (!dispatcher.dispatchHitsSynchronously(std::move(hits), 30)) {
                // The break leaves only the inner loop; the reported error then ends the outer
                // one.
                state.SkipWithError("dispatch failed");
                break;
            }
            sent += int(count);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}

} // namespace

// The fixed iteration count stops the library from choosing its own, which keeps runs of 10 000
// transactions short.
BENCHMARK(storeOurs)->Name("analytics/store10k/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(storeSQLite)->Name("analytics/store10k/sqlite")->Unit(benchmark::kMillisecond)->Iterations(3);
// Measures wall time, because much of a dispatch may be spent waiting for the collector process,
// which this process's CPU time would leave out.
BENCHMARK(dispatchOurs)->Name("analytics/dispatch1k/ours")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
