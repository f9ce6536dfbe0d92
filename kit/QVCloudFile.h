#pragma once

#include "ns/Value.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class QVFile;

// A parsed JSON value behind a cached remote file: loaded through the file's disk cache, parsed off
// the main thread, kept in a process-wide memory cache by URL, handed over on the main thread.
class QVCloudFile {
public:
    // The kinds a caller may insist on; numbers include booleans, as the platform's number does.
    enum class ClassType { Dictionary, Array, String, Number };
    using Completion = std::function<void(const std::optional<ns::Value>&)>;

    // The process-wide memory cache: URL to parsed value, bounded by the memory its values hold and
    // by their count; the least recently used go first. Thread-safe.
    class ObjectCache {
    public:
        // The feeds of a few KiB each hold some tens of KiB once parsed. The bytes a value was
        // parsed from say little of its cost: a megabyte of "{}," is a third of a million
        // dictionaries, some seventy megabytes.
        static constexpr uint64_t kMaxCost = 16 * 1024 * 1024;
        static constexpr size_t kMaxCount = 32;

        std::optional<ns::Value> objectForKey(const std::string&) const;
        // `cost`: the memory the value holds (its estimate, ns::Value::estimatedMemoryCost, unless
        // given). A value that costs more than the whole cache is not kept (and drops what the key
        // held).
        void setObject(const std::string&, ns::Value, std::optional<uint64_t> cost = std::nullopt);
        void removeAllObjects();
        uint64_t totalCost() const;
        size_t count() const;

    private:
        struct Entry {
            ns::Value value;
            uint64_t cost;
            std::list<std::string>::iterator use;
        };
        void removeLocked(std::unordered_map<std::string, Entry>::iterator);

        mutable std::mutex m_lock;
        // Guarded by m_lock: the entries, their keys from the most to the least recently used, and
        // the sum of their costs.
        std::unordered_map<std::string, Entry> m_objects;
        mutable std::list<std::string> m_uses;
        uint64_t m_totalCost { 0 };
    };
    static ObjectCache& objectCache();

    // A memory hit answers at once on the calling thread; otherwise the file loads and the value (or
    // nothing: a failed load, empty or unparsable data) reaches the block on the main queue.
    static void loadJSONWithFile(const std::shared_ptr<QVFile>&, bool useMemCache, Completion);
    // As above; a value of another kind reaches the block as nothing (but is still cached).
    static void loadJSONWithFile(const std::shared_ptr<QVFile>&, bool useMemCache, ClassType, Completion);
    // As above; an array keeps its first `maxEntries` elements (0: all of them). The rest are let go
    // where the file was parsed, before the value is cached or handed on.
    static void loadJSONWithFile(
        const std::shared_ptr<QVFile>&, bool useMemCache, ClassType, size_t maxEntries, Completion);

    // The parse the loads use: JSON text with a scalar allowed at the top level.
    static std::optional<ns::Value> parse(const ns::Data&);
    // How many bodies parse() has parsed in this process.
    static uint64_t parseCountForTesting();
    static bool isKind(const ns::Value&, ClassType);

    std::shared_ptr<QVFile> file() const { return m_file; }
    void setFile(std::shared_ptr<QVFile> file) { m_file = std::move(file); }

private:
    std::shared_ptr<QVFile> m_file;
};

class QVCloudWTFList : public QVCloudFile {
public:
    static void loadWithNeedRefresh(bool, const Completion&) { }
};
