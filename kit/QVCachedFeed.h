#pragma once

#include "ns/Data.h"
#include "ns/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// A feed the application keeps in a file of its own (the download layer's "ads.json", "wtf.json",
// the test list): read within the bound its download has, decoded, and remembered while the file
// stays as it was, so that the screens asking for it again and again cost neither a read nor a
// parse. A file past the bound, something that is no regular file, or a file that does not decode
// to a usable feed is not what a download wrote: it is removed, and the next download makes it
// again. Thread-safe.
class QVCachedFeed {
public:
    // The value of usable bytes, nothing for damaged ones.
    using Decoder = std::function<std::optional<ns::Value>(const ns::Data&)>;
    // A decoded value held for a file costs at most this; a larger one is decoded again when asked.
    static constexpr size_t kMaxRememberedCost = 4 * 1024 * 1024;

    static std::optional<ns::Value> read(const std::string& path, uint64_t maximumLength, const Decoder&);
    // The file at `path` has just been written with bytes that decode to `value`.
    static void remember(const std::string& path, const ns::Value& value);
    static void forgetAllForTesting();
};
