#pragma once

#include "ns/Value.h"

#include <functional>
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

    // The process-wide memory cache: URL to parsed value. Thread-safe.
    class ObjectCache {
    public:
        std::optional<ns::Value> objectForKey(const std::string&) const;
        void setObject(const std::string&, ns::Value);
        void removeAllObjects();

    private:
        mutable std::mutex m_lock;
        std::unordered_map<std::string, ns::Value> m_objects; // Guarded by m_lock.
    };
    static ObjectCache& objectCache();

    // A memory hit answers at once on the calling thread; otherwise the file loads and the value (or
    // nothing: a failed load, empty or unparsable data) reaches the block on the main queue.
    static void loadJSONWithFile(const std::shared_ptr<QVFile>&, bool useMemCache, Completion);
    // As above; a value of another kind reaches the block as nothing (but is still cached).
    static void loadJSONWithFile(const std::shared_ptr<QVFile>&, bool useMemCache, ClassType, Completion);

    // The parse the loads use: JSON text with a scalar allowed at the top level.
    static std::optional<ns::Value> parse(const ns::Data&);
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
