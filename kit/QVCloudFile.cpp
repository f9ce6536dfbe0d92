#include "kit/QVCloudFile.h"

#include "kit/QVFile.h"
#include "net/NetworkActivity.h"
#include "ns/DispatchQueue.h"
#include "ns/JSONSerialization.h"

#include <atomic>
#include <string_view>

std::optional<ns::Value> QVCloudFile::ObjectCache::objectForKey(const std::string& key) const
{
    std::lock_guard lock(m_lock);
    auto found = m_objects.find(key);
    if (found == m_objects.end())
        return std::nullopt;
    m_uses.splice(m_uses.begin(), m_uses, found->second.use);
    return found->second.value;
}

void QVCloudFile::ObjectCache::removeLocked(std::unordered_map<std::string, Entry>::iterator entry)
{
    m_totalCost -= entry->second.cost;
    m_uses.erase(entry->second.use);
    m_objects.erase(entry);
}

void QVCloudFile::ObjectCache::setObject(const std::string& key, ns::Value value, std::optional<uint64_t> givenCost)
{
    // Measured before the lock: a large value takes a while to walk.
    uint64_t cost = givenCost ? *givenCost : value.estimatedMemoryCost();
    std::lock_guard lock(m_lock);
    if (auto old = m_objects.find(key); old != m_objects.end())
        removeLocked(old);
    if (cost > kMaxCost)
        return;
    while (!m_uses.empty() && (m_totalCost + cost > kMaxCost || m_objects.size() >= kMaxCount))
        removeLocked(m_objects.find(m_uses.back()));
    m_uses.push_front(key);
    m_objects.emplace(key, Entry { std::move(value), cost, m_uses.begin() });
    m_totalCost += cost;
}

void QVCloudFile::ObjectCache::removeAllObjects()
{
    std::lock_guard lock(m_lock);
    m_objects.clear();
    m_uses.clear();
    m_totalCost = 0;
}

uint64_t QVCloudFile::ObjectCache::totalCost() const
{
    std::lock_guard lock(m_lock);
    return m_totalCost;
}

size_t QVCloudFile::ObjectCache::count() const
{
    std::lock_guard lock(m_lock);
    return m_objects.size();
}

QVCloudFile::ObjectCache& QVCloudFile::objectCache()
{
    static auto* cache = new ObjectCache;
    return *cache;
}

static std::atomic<uint64_t> s_parseCount { 0 };

uint64_t QVCloudFile::parseCountForTesting() { return s_parseCount.load(); }

std::optional<ns::Value> QVCloudFile::parse(const ns::Data& data)
{
    if (data.isEmpty())
        return std::nullopt;
    ++s_parseCount;
    auto value = ns::JSONSerialization::JSONObjectWithData(data, ns::JSONSerialization::FragmentsAllowed);
    if (value.isError())
        return std::nullopt;
    return std::move(value).value();
}

bool QVCloudFile::isKind(const ns::Value& value, ClassType type)
{
    switch (type) {
    case ClassType::Dictionary:
        return value.isDictionary();
    case ClassType::Array:
        return value.isArray();
    case ClassType::String:
        return value.isString();
    case ClassType::Number:
        return value.isInteger() || value.isReal() || value.isBool();
    }
    return false;
}

// Loads and parses; only a value that passes `accept` is kept, in memory and on disk, so a body
// that is no feed (an error page, a captive portal's page, JSON of another kind) never replaces a
// good copy. A body from the network is parsed once: the cache-write filter keeps what it parsed
// for the answer.
static void load(const std::shared_ptr<QVFile>& file, bool useMemCache, std::function<bool(const ns::Value&)> accept,
    size_t maxEntries, QVCloudFile::Completion completion)
{
    auto url = file->originURL();
    if (useMemCache) {
        if (auto cached = QVCloudFile::objectCache().objectForKey(url)) {
            if (completion)
                completion(cached);
            return;
        }
    }
    struct Parsed {
        std::mutex lock;
        // Guarded by lock: a fingerprint of the body the filter parsed, and its value.
        std::optional<size_t> fingerprint;
        std::optional<ns::Value> value;
    };
    auto fingerprint = [](const ns::Data& data) {
        return std::hash<std::string_view> {}(
            std::string_view(reinterpret_cast<const char*>(data.bytes()), data.length()));
    };
    auto parsed = std::make_shared<Parsed>();
    file->setCacheWriteFilter([accept, parsed, fingerprint](const ns::Data& data) {
        auto value = QVCloudFile::parse(data);
        bool accepted = value && accept(*value);
        std::lock_guard lock(parsed->lock);
        parsed->fingerprint = fingerprint(data);
        parsed->value = std::move(value);
        return accepted;
    });
    // Parsed where the bytes were read, off the main thread; only the answer goes to the main queue.
    // The load counts until its answer is handed on: parsing a large feed on a slow device takes a
    // while after the last byte came, and whoever waits for the network waits for what it brings.
    // The token is let go once the answer is handed on, not when the request lets go of this block.
    auto load = std::make_shared<net::NetworkActivity::Token>(net::NetworkActivity::beginLoad());
    file->asyncRequestWithBackgroundCompletion(
        [url, accept, maxEntries, completion, parsed, fingerprint, load](
            const std::shared_ptr<QVFile>& file, const std::optional<ns::Data>& data, const std::optional<ns::Error>&) {
            std::optional<ns::Value> value;
            bool reused = false;
            if (data) {
                std::lock_guard lock(parsed->lock);
                // The bytes the filter saw (an answer from the network): their value, taken over.
                if (parsed->fingerprint && *parsed->fingerprint == fingerprint(*data)) {
                    value = std::move(parsed->value);
                    reused = true;
                }
                parsed->fingerprint.reset();
                parsed->value.reset();
            }
            if (data && !reused) {
                value = QVCloudFile::parse(*data);
                // A cache file that does not parse is damaged: it goes, and the next load asks the
                // network again.
                if (!value && file->fromCache())
                    file->flush();
            }
            if (value && maxEntries && value->isArray() && value->count() > maxEntries)
                value->mutableArray().resize(maxEntries);
            if (value && accept(*value))
                QVCloudFile::objectCache().setObject(url, *value);
            ns::DispatchQueue::main()->async([value = std::move(value), completion, load] {
                if (completion)
                    completion(value);
                load->reset();
            });
        });
}

void QVCloudFile::loadJSONWithFile(const std::shared_ptr<QVFile>& file, bool useMemCache, Completion completion)
{
    load(
        file, useMemCache, [](const ns::Value&) { return true; }, 0, std::move(completion));
}

void QVCloudFile::loadJSONWithFile(
    const std::shared_ptr<QVFile>& file, bool useMemCache, ClassType type, Completion completion)
{
    loadJSONWithFile(file, useMemCache, type, 0, std::move(completion));
}

void QVCloudFile::loadJSONWithFile(
    const std::shared_ptr<QVFile>& file, bool useMemCache, ClassType type, size_t maxEntries, Completion completion)
{
    load(
        file, useMemCache, [type](const ns::Value& value) { return isKind(value, type); }, maxEntries,
        [type, completion](const std::optional<ns::Value>& value) {
            if (!completion)
                return;
            if (value && isKind(*value, type))
                completion(value);
            else
                completion(std::nullopt);
        });
}
