// The platform JSON reader on two shapes that stress what it does per element rather than per key:
// one array of a million zeros (the cost of storing values), and one object that gives the same key
// 200 000 times (the cost of merging a repeated key, which keeps the first place and the last
// value). RapidJSON's DOM reads the same documents beside it; it keeps every repeated member.

#include "ns/JSONSerialization.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

namespace {

constexpr size_t kZeros = 1'000'000;
constexpr size_t kRepeatedMembers = 200'000;
// The first reads of a process take their memory fresh from the system, at a cost that has nothing
// to do with reading and varies from machine to machine; both sides are timed after that.
constexpr double kWarmUp = 0.5;

std::string zeros()
{
    std::string out = "[";
    for (size_t i = 0; i < kZeros; ++i)
        out += i ? ",0" : "0";
    return out + "]";
}

std::string oneKeyRepeated()
{
    std::string out = "{";
    for (size_t i = 0; i < kRepeatedMembers; ++i) {
        if (i)
            out += ',';
        out += "\"k\":" + std::to_string(i % 1000);
    }
    return out + "}";
}

void readOurs(benchmark::State& state, std::string (*document)())
{
    std::string text = document();
    for (auto _ : state) {
        auto value = ns::JSONSerialization::JSONObjectWithBytes(text);
        if (!value)
            state.SkipWithError("not read");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void readRapidJSON(benchmark::State& state, std::string (*document)())
{
    std::string text = document();
    for (auto _ : state) {
        rapidjson::Document parsed;
        parsed.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
        if (parsed.HasParseError())
            state.SkipWithError("not read");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void registerShapes()
{
    struct Shape {
        const char* workload;
        std::string (*document)();
    };
    for (auto shape :
        { Shape { "json-shapes/zeros-1m/", zeros }, Shape { "json-shapes/one-key-200k/", oneKeyRepeated } }) {
        std::string workload = shape.workload;
        benchmark::RegisterBenchmark((workload + "ours").c_str(), readOurs, shape.document)
            ->MinWarmUpTime(kWarmUp)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((workload + "rapidjson").c_str(), readRapidJSON, shape.document)
            ->MinWarmUpTime(kWarmUp)
            ->Unit(benchmark::kMillisecond);
    }
}

const int registered = (registerShapes(), 0);

} // namespace
