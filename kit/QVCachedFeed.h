#pragma once

#include "ns/Data.h"
#include "ns/FileManager.h"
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
// again. The main thread never reads such a file: it asks without blocking, and the file is read
// and decoded on a background queue. Thread-safe.
class QVCachedFeed {
public:
    // The value of usable bytes, nothing for damaged ones.
    using Decoder = std::function<std::optional<ns::Value>(const ns::Data&)>;
    // Gets a value read on a background queue, on the main thread.
    using Delivery = std::function<void(const ns::Value&)>;
    // A decoded value held for a file costs at most this; a larger one is decoded again when asked.
    static constexpr size_t kMaxRememberedCost = 4 * 1024 * 1024;

    // Reads on the calling thread: never the main thread's way to a feed.
    static std::optional<ns::Value> read(const std::string& path, uint64_t maximumLength, const Decoder&);
    // The screens' way, on the main thread: the value remembered for the file as it is now, at once,
    // with no more than a look at the file's attributes. Otherwise the file is read and decoded on a
    // background queue, as read() does (one read of a file at a time: an ask while it runs joins
    // it), and the value reaches `delivered` on the main thread, unless the file decoded to nothing
    // or was replaced meanwhile (whoever replaced it tells of the new one). The read counts as a load
    // under way until then. Off the main thread this is read(). `unusable`: whether a file past the
    // bound or one that does not decode is removed, as for read(), or left where it is.
    static std::optional<ns::Value> readWithoutBlocking(const std::string& path, uint64_t maximumLength, const Decoder&,
        Delivery delivered, ns::UnreadableItem unusable = ns::UnreadableItem::Remove);
    // Whether readWithoutBlocking() is reading the file for the main thread (until its value is
    // handed on there).
    static bool isReadingWithoutBlocking(const std::string& path);
    // How many files readWithoutBlocking() is reading for the main thread.
    static size_t readsWithoutBlockingUnderWay();
    // The file at `path` has just been written with bytes that decode to `value`.
    static void remember(const std::string& path, const ns::Value& value);
    static void forgetAllForTesting();
};
