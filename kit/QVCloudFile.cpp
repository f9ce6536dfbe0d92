#include "kit/QVCloudFile.h"

#include "kit/QVFile.h"
#include "ns/DispatchQueue.h"
#include "ns/JSONSerialization.h"

std::optional<ns::Value> QVCloudFile::ObjectCache::objectForKey(const std::string& key) const
{
    std::lock_guard lock(m_lock);
    auto found = m_objects.find(key);
    if (found == m_objects.end())
        return std::nullopt;
    return found->second;
}

void QVCloudFile::ObjectCache::setObject(const std::string& key, ns::Value value)
{
    std::lock_guard lock(m_lock);
    m_objects.insert_or_assign(key, std::move(value));
}

void QVCloudFile::ObjectCache::removeAllObjects()
{
    std::lock_guard lock(m_lock);
    m_objects.clear();
}

QVCloudFile::ObjectCache& QVCloudFile::objectCache()
{
    static auto* cache = new ObjectCache;
    return *cache;
}

std::optional<ns::Value> QVCloudFile::parse(const ns::Data& data)
{
    if (data.isEmpty())
        return std::nullopt;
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
// good copy.
static void load(const std::shared_ptr<QVFile>& file, bool useMemCache, std::function<bool(const ns::Value&)> accept,
    QVCloudFile::Completion completion)
{
    auto url = file->originURL();
    if (useMemCache) {
        if (auto cached = QVCloudFile::objectCache().objectForKey(url)) {
            if (completion)
                completion(cached);
            return;
        }
    }
    file->setCacheWriteFilter([accept](const ns::Data& data) {
        auto value = QVCloudFile::parse(data);
        return value && accept(*value);
    });
    // Parsed where the bytes were read, off the main thread; only the answer goes to the main queue.
    file->asyncRequestWithBackgroundCompletion(
        [url, accept, completion](
            const std::shared_ptr<QVFile>&, const std::optional<ns::Data>& data, const std::optional<ns::Error>&) {
            auto value = data ? QVCloudFile::parse(*data) : std::nullopt;
            if (value && accept(*value))
                QVCloudFile::objectCache().setObject(url, *value);
            ns::DispatchQueue::main()->async([value = std::move(value), completion] {
                if (completion)
                    completion(value);
            });
        });
}

void QVCloudFile::loadJSONWithFile(const std::shared_ptr<QVFile>& file, bool useMemCache, Completion completion)
{
    load(
        file, useMemCache, [](const ns::Value&) { return true; }, std::move(completion));
}

void QVCloudFile::loadJSONWithFile(
    const std::shared_ptr<QVFile>& file, bool useMemCache, ClassType type, Completion completion)
{
    load(
        file, useMemCache, [type](const ns::Value& value) { return isKind(value, type); },
        [type, completion](const std::optional<ns::Value>& value) {
            if (!completion)
                return;
            if (value && isKind(*value, type))
                completion(value);
            else
                completion(std::nullopt);
        });
}
