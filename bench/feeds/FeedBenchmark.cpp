// A warm cached feed: the cloud file's cache-first load (the file read off the main thread, the
// parse, the answer on the main thread) next to a plain read() of the same bytes and the same
// parse on one thread. The feed is an honored-apps document of a few hundred apps.
#include "kit/QVCloudFile.h"
#include "kit/QVFile.h"
#include "ns/JSONSerialization.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Writes the document through QVFile's own cache and keeps the resulting path, so both benchmarks
// read the same file.
struct Feed {
    Feed()
    {
        // mkdtemp overwrites the X characters in place, so it needs a writable string, and it
        // returns that same buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-feed-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        ns::Sandbox::setDeviceRoot(root.string());
        std::string body = "{\"apps\": [";
        for (int i = 0; i < 300; ++i) {
            // The comma precedes each entry but the first, which keeps the array valid JSON.
            body += (i ? "," : "") + std::string("{\"hnd_id\": \"app") + std::to_string(i) + "\", \"schemes\": \"app"
                + std::to_string(i) + "://\", \"name\": \"Application number " + std::to_string(i)
                + "\", \"desc\": \"A short description of what it does\", \"price\": \"Free\", "
                + "\"icon\": \"http://img.example.invalid/" + std::to_string(i) + ".png\", \"is_new\": false}";
        }
        body += "], \"badge\": {\"timestamp\": 1700000000, \"num\": 3}}";
        file = QVFile::create();
        file->setOriginURL("http://cdn.example.invalid/app/ivelt/honored");
        file->setCacheFileName("honored.json");
        file->setCacheFolder("goodies");
        file->setCachePosition(QVFileCachePositionLibrary);
        // Comes after the name, folder and position are set, as these describe where the cached
        // copy belongs.
        file->writeDataToCache(ns::Data::fromString(body));
        path = *file->cachePath();
    }
    // Runs at process exit, because the one instance is a static in feed().
    ~Feed() { std::filesystem::remove_all(root); }
    std::filesystem::path root;
    std::shared_ptr<QVFile> file;
    std::string path;
};

Feed& feed()
{
    // Built by whichever benchmark runs first. Both call feed() ahead of their loop, so writing
    // the file is not timed.
    static Feed instance;
    return instance;
}

void ours(benchmark::State& state)
{
    auto& f = feed();
    for (auto _ : state) {
        // The callback holds a reference to this flag, which belongs to a single round.
        bool answered = false;
        QVCloudFile::loadJSONWithFile(
            f.file, false, QVCloudFile::ClassType::Dictionary, [&](const std::optional<ns::Value>& value) {
                benchmark::DoNotOptimize(value);
                answered = true;
            });
        // The answer arrives on the main thread, so this thread has to run its loop for the
        // callback to fire; the wait ends once the flag is set.
        ns::RunLoop::main()->runUntilForTesting(
            ns::RunLoopDefaultMode, [&] { return answered; }, 10);
    }
}

// Opens the file anew each round, as a cache load would, and parses on the calling thread.
void plain(benchmark::State& state)
{
    auto& f = feed();
    for (auto _ : state) {
        int fd = open(f.path.c_str(), O_RDONLY);
        std::string bytes;
        char buffer[65536];
        // Reads in pieces of up to 64 KB; a count of 0 marks the end of the file, and a negative
        // one also stops the loop.
        for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, size_t(count));
        close(fd);
        auto value = ns::JSONSerialization::JSONObjectWithBytes(bytes, ns::JSONSerialization::FragmentsAllowed);
        benchmark::DoNotOptimize(value);
    }
}

} // namespace

BENCHMARK(ours)->Name("feed/disk_hit/ours");
BENCHMARK(plain)->Name("feed/disk_hit/plain");
BENCHMARK_MAIN();
