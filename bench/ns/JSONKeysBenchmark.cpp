// The platform JSON reader on objects of more and more distinct keys. Each case reads one object of
// N times the base count of keys next to the same keys spread over N objects of the base count in
// one array: the same bytes and the same work per key, so the ratio of the two is the growth of the
// cost per key as one object gets larger. A reader whose key index grows linearly keeps it near 1.

#include "ns/JSONSerialization.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr size_t kBaseKeys = 25000;

void appendMember(std::string& out, size_t key)
{
    char text[32];
    std::snprintf(text, sizeof text, "\"k%07zu\":%zu", key, key % 1000);
    out += text;
}

// One object of `objects * kBaseKeys` keys, or `objects` objects of kBaseKeys keys in an array.
std::string document(size_t objects, bool oneObject)
{
    std::string out = oneObject ? "{" : "[{";
    for (size_t key = 0; key < objects * kBaseKeys; ++key) {
        if (key != 0)
            out += (!oneObject && key % kBaseKeys == 0) ? "},{" : ",";
        appendMember(out, key);
    }
    out += oneObject ? "}" : "}]";
    return out;
}

void read(benchmark::State& state, size_t objects, bool oneObject)
{
    std::string text = document(objects, oneObject);
    for (auto _ : state) {
        auto value = ns::JSONSerialization::JSONObjectWithBytes(text);
        if (!value)
            state.SkipWithError("not read");
        benchmark::DoNotOptimize(value);
    }
    state.counters["keys/s"]
        = benchmark::Counter(double(objects * kBaseKeys) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void registerFamily()
{
    for (size_t times : { 2, 4, 8, 16, 32 }) {
        std::string workload = "json-keys/" + std::to_string(times) + "x/";
        benchmark::RegisterBenchmark((workload + "ours").c_str(), read, times, true)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((workload + "1x-objects").c_str(), read, times, false)
            ->Unit(benchmark::kMillisecond);
    }
}

const int registered = (registerFamily(), 0);

} // namespace
