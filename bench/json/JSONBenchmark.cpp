// Decoding and encoding the standard corpus documents side by side with RapidJSON (DOM, UTF-8
// validation on) and nlohmann/json, and decoding beside simdjson's DOM where its package is
// installed.

#include "kit/json/JSONDecoder.h"
#include "kit/json/JXSerializer.h"
#include "ns/Error.h"
#include "ns/Value.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if VELTRANE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Each entry is both the file's name without ".json" and the middle part of the benchmark names.
const char* const s_files[] = { "canada", "citm_catalog", "twitter" };

// The document's text, or empty when the shared data folder is not there.
const std::string& corpus(const std::string& name)
{
    // Keeps each text for the life of the process, so a file is read once however many benchmarks
    // use it. Later insertions do not move a map's elements, so references handed out earlier stay
    // valid.
    static std::map<std::string, std::string> loaded;
    auto found = loaded.find(name);
    if (found != loaded.end())
        return found->second;
    std::ifstream file(
        std::filesystem::path(VELTRANE_SHARED_DATA) / "json/corpus" / (name + ".json"), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // If the file could not be opened, the stream is empty and so is the stored string. That
    // result is kept as well, and the file is not tried again.
    return loaded[name] = text.str();
}

// Points text at the shared copy without copying it. On false the benchmark is already marked as
// skipped, and the caller has to return without entering its loop.
bool load(benchmark::State& state, const std::string& name, const std::string*& text)
{
    text = &corpus(name);
    if (text->empty()) {
        state.SkipWithError("shared JSON corpus not found");
        return false;
    }
    return true;
}

void decodeOurs(benchmark::State& state, std::string name)
{
    const std::string* text;
    if (!load(state, name, text))
        return;
    // Created once, outside the timing, and used for every pass.
    JSONDecoder decoder;
    for (auto _ : state) {
        auto object = decoder.objectWithUTF8String(text->data(), text->size());
        if (!object)
            state.SkipWithError("decode failed");
        // Keeps the compiler from dropping work whose result is otherwise unused. The other
        // benchmarks here do the same.
        benchmark::DoNotOptimize(object);
    }
    // Decoding speed is measured in bytes of input text.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text->size()));
}

void decodeRapidJSON(benchmark::State& state, std::string name)
{
    const std::string* text;
    if (!load(state, name, text))
        return;
    for (auto _ : state) {
        // A new document for each pass, so allocating and freeing its memory is part of the
        // measured time.
        rapidjson::Document document;
        // Parse leaves the source text unchanged, unlike RapidJSON's in-situ parsing, so the same
        // shared string can be read in every pass.
        document.Parse<rapidjson::kParseValidateEncodingFlag>(text->data(), text->size());
        if (document.HasParseError())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text->size()));
}

void decodeNlohmann(benchmark::State& state, std::string name)
{
    const std::string* text;
    if (!load(state, name, text))
        return;
    for (auto _ : state) {
        // Malformed text makes parse throw, so there is no result to test here.
        auto document = nlohmann::json::parse(*text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text->size()));
}

#if VELTRANE_HAVE_SIMDJSON
// The parser is reused from one document to the next, as ours is, and the text is copied once into
// the padded buffer the library reads from.
void decodeSimdjson(benchmark::State& state, std::string name)
{
    const std::string* text;
    if (!load(state, name, text))
        return;
    simdjson::padded_string padded(*text);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        // The element only refers to memory held by the parser and is valid until the next parse,
        // so it is used within the pass.
        simdjson::dom::element root;
        if (parser.parse(padded).get(root))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text->size()));
}
#endif

void encodeOurs(benchmark::State& state, std::string name)
{
    const std::string* text;
    if (!load(state, name, text))
        return;
    // Decoded once before the loop, so only the encoding is timed.
    auto object = objectFromJSONString(*text);
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = JSONString(object.value());
        // Encoding speed is measured in bytes of output, which differs from the input's size where
        // the source has whitespace. The last pass's size stands for all of them: 3 passes of 1000
        // bytes count as 3000.
        bytes = out ? out->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void encodeRapidJSON(benchmark::State& state, std::string name)
{
    const std::string* text;
    if (!load(state, name, text))
        return;
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text->data(), text->size());
    size_t bytes = 0;
    for (auto _ : state) {
        // The buffer starts empty in each pass, so the cost of growing it is included.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        // The copy makes the result a std::string of its own, which is also what nlohmann's dump()
        // returns.
        std::string out(buffer.GetString(), buffer.GetSize());
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void encodeNlohmann(benchmark::State& state, std::string name)
{
    const std::string* text;
    if (!load(state, name, text))
        return;
    auto document = nlohmann::json::parse(*text);
    size_t bytes = 0;
    for (auto _ : state) {
        // Without arguments dump() writes the compact form, with no indentation, as RapidJSON's
        // plain Writer does.
        auto out = document.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The initializer runs before main(), so everything is registered by the time the benchmarks
// start. Three files make 18 benchmarks, or 21 with simdjson. No corpus file is read yet: that
// happens when a benchmark first asks for it.
const bool s_registered = [] {
    for (const char* file : s_files) {
        std::string name = file;
        // The first name is "json/canada/ours". The name is also passed on as the function's
        // second argument, to find the file.
        benchmark::RegisterBenchmark(("json/" + name + "/ours").c_str(), decodeOurs, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("json/" + name + "/rapidjson").c_str(), decodeRapidJSON, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("json/" + name + "/nlohmann").c_str(), decodeNlohmann, name)
            ->Unit(benchmark::kMillisecond);
#if VELTRANE_HAVE_SIMDJSON
        benchmark::RegisterBenchmark(("json/" + name + "/simdjson").c_str(), decodeSimdjson, name)
            ->Unit(benchmark::kMillisecond);
#endif
        // The separate prefix lets a filter such as "json/" pick the decoding benchmarks alone,
        // since "json-encode/" does not contain it.
        benchmark::RegisterBenchmark(("json-encode/" + name + "/ours").c_str(), encodeOurs, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("json-encode/" + name + "/rapidjson").c_str(), encodeRapidJSON, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("json-encode/" + name + "/nlohmann").c_str(), encodeNlohmann, name)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

// Supplies the main() that reads the command line and runs what the initializer above registered.
BENCHMARK_MAIN();
