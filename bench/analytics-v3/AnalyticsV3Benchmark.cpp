// The version-3 analytics hot paths next to the libraries that do the same job: gzip of a
// 20-hit request body (zlib driven directly), the wire encoding of hits (libcurl's escaping), and
// storing hit after hit with a save each (raw SQLite, one transaction per hit, same file settings).

#include "Analytics/ANCompressionUtil.h"
#include "Analytics/ANDataStore.h"
#include "Analytics/ANRequestBuilder.h"
#include "Analytics/ANThread.h"
#include "ns/Sandbox.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// Only the label and "&z" depend on i, so the hits are alike but not identical. The label's spaces
// and ampersand give the escaping something to do.
ANHitRecord sampleHit(int i)
{
    ANHitRecord hit;
    hit.timestamp = ns::Date::now();
    const std::pair<const char*, std::string> fields[] = {
        { "&t", "event" },
        { "&tid", "UA-12345678-1" },
        { "&cid", "35009a79-1a05-49d7-b876-2b884d0f825b" },
        { "&ec", "Timetable" },
        { "&ea", "open course" },
        { "&el", "Linear algebra & geometry " + std::to_string(i) },
        { "&ev", "-1" },
        { "&sr", "320x568" },
        { "&ul", "zh-hans" },
        { "&an", "Veltrane" },
        { "&av", "1.1" },
        { "&_v", "mi3.0.3c" },
        { "&v", "1" },
        { "&_u", ".oyL" },
        { "&z", std::to_string(1234567890123ull + i) },
    };
    for (const auto& [key, value] : fields)
        hit.parameters.set(key, value);
    return hit;
}

// Newlines go between hits, with none before the first or after the last.
std::string payload()
{
    ANRequestBuilder builder;
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += (i ? "\n" : "") + builder.parametersForHit(sampleHit(i));
    return text;
}

void gzipOurs(benchmark::State& state)
{
    // Built once before the loop, so that only compression is timed.
    auto data = ns::Data::fromString(payload());
    for (auto _ : state)
        benchmark::DoNotOptimize(ANCompressionUtil::gzip(data));
    // Counts uncompressed input bytes, as the zlib peer does, so the two rates can be compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.length()));
}
BENCHMARK(gzipOurs)->Name("analytics/gzip-payload/ours");

void gzipZlib(benchmark::State& state)
{
    std::string text = payload();
    // compressBound covers the zlib wrapper, which is smaller than gzip's; the extra 64 bytes
    // leave room for the difference, so a single deflate call can finish the stream.
    std::vector<uint8_t> out(compressBound(uLong(text.size())) + 64);
    for (auto _ : state) {
        // Zeroed allocator fields make zlib use its default allocator. Setup and teardown sit
        // inside the loop, so each pass pays for a fresh stream.
        z_stream stream {};
        // 31 is 15 + 16: the largest window, 32 KB, plus the flag that asks for a gzip header and
        // trailer.
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        stream.next_in = reinterpret_cast<Bytef*>(text.data());
        stream.avail_in = uInt(text.size());
        stream.next_out = out.data();
        stream.avail_out = uInt(out.size());
        deflate(&stream, Z_FINISH);
        benchmark::DoNotOptimize(stream.total_out);
        deflateEnd(&stream);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(gzipZlib)->Name("analytics/gzip-payload/zlib");

void wireOurs(benchmark::State& state)
{
    ANRequestBuilder builder;
    auto hit = sampleHit(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(builder.parametersForHit(hit));
}
BENCHMARK(wireOurs)->Name("analytics/wire-encode/ours");

// The same pairs escaped by libcurl (which writes a space as "%20") and joined the same way.
void wireCurl(benchmark::State& state)
{
    // One handle serves all passes, which keeps its creation out of the timing.
    CURL* curl = curl_easy_init();
    auto hit = sampleHit(1);
    for (auto _ : state) {
        std::string wire;
        for (const auto& [key, value] : hit.parameters) {
            // Held back here and appended last, after "&ht".
            if (key == "&z")
                continue;
            // Skips the leading '&' of the key and shortens the length to match: "&tid" is passed
            // as "tid" with length 3.
            char* name = curl_easy_escape(curl, key.c_str() + 1, int(key.size() - 1));
            char* escaped = curl_easy_escape(curl, value.string().c_str(), int(value.string().size()));
            if (!wire.empty())
                wire += '&';
            wire.append(name).append("=").append(escaped);
            // libcurl allocates both strings, so they must go back through curl_free once their
            // text has been appended.
            curl_free(name);
            curl_free(escaped);
        }
        wire += "&ht=1400000000000&z=" + hit.parameters.get("&z").string();
        benchmark::DoNotOptimize(wire);
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(wireCurl)->Name("analytics/wire-encode/curl");

// The process id keeps benchmarks running at the same time apart. Leftovers are removed first, so
// a store never starts with old rows.
std::string freshDeviceRoot()
{
    auto root = std::filesystem::temp_directory_path() / ("an-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root.string();
}

void storeOurs(benchmark::State& state)
{
    auto root = freshDeviceRoot();
    // Set before the store is asked for, so the scratch folder is already the device root by then.
    ns::Sandbox::setDeviceRoot(root);
    {
        auto store = ANDataStore::dataStore();
        store->setMaxHitCount(0);
        auto hit = sampleHit(1);
        for (auto _ : state) {
            // A failure ends the whole process, so no figure is reported for hits that weren't
            // stored.
            if (store->addHit(hit.timestamp, hit.parameters).isError() || store->save().isError())
                std::abort();
        }
    }
    // The store pointer has gone out of scope by now; waiting for an empty block on ANThread comes
    // before the folder is deleted.
    ANThread::perform([] {}, ns::WaitUntilDone::Yes);
    std::filesystem::remove_all(root);
}
BENCHMARK(storeOurs)->Name("analytics/store-hit/ours");

// Raw SQLite: one row per hit (a date and the same binary field list) in its own transaction,
// with the store's WAL journal and NORMAL synchronisation.
void storeSqlite(benchmark::State& state)
{
    auto root = freshDeviceRoot();
    sqlite3* db = nullptr;
    sqlite3_open((root + "/raw.sql").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(
        db, "CREATE TABLE hit (pk INTEGER PRIMARY KEY, timestamp REAL, parameters BLOB)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE INDEX hit_timestamp ON hit (timestamp)", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO hit (timestamp, parameters) VALUES (?, ?)", -1, &insert, nullptr);
    auto hit = sampleHit(1);
    std::string blob;
    // Each key and value ends in a zero byte: "&t" with "event" takes 2 + 1 + 5 + 1 = 9 bytes.
    // Built once, so the loop times SQLite and not the encoding.
    for (const auto& [key, value] : hit.parameters)
        blob += key + '\0' + value.string() + '\0';
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_double(insert, 1, hit.timestamp.timeIntervalSinceReferenceDate());
        // SQLITE_STATIC means SQLite keeps the pointer without copying, so blob must stay alive
        // and unchanged while the statement uses it.
        sqlite3_bind_blob(insert, 2, blob.data(), int(blob.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        // Needed before the next pass, because binding to a stepped statement that wasn't reset
        // fails.
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // The statement must go first: sqlite3_close refuses to close a connection that still has one
    // open.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(root);
}
BENCHMARK(storeSqlite)->Name("analytics/store-hit/sqlite");

} // namespace

BENCHMARK_MAIN();
