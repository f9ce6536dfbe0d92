/*
 * Reads test list entries out of server data, dropping what is unusable at each level.
 * entriesFromData bounds and decodes the body, entriesFromValue walks the array, and fromValue
 * admits a dictionary with a string title. An entry keeps the whole dictionary, so its other keys
 * are checked only when they are read.
 */
#include "kit/TestListEntry.h"

#include "kit/CacheManager.h"

std::optional<TestListEntry> TestListEntry::fromValue(const ns::Value& value)
{
    if (!value.isDictionary())
        return std::nullopt;
    auto* title = value.dictionary().find("title");
    if (!title || !title->isString())
        return std::nullopt;
    return TestListEntry(value.dictionary(), title->string());
}

std::optional<std::vector<TestListEntry>> TestListEntry::entriesFromValue(const ns::Value& value)
{
    if (!value.isArray())
        return std::nullopt;
    std::vector<TestListEntry> entries;
    for (auto& element : value.array()) {
        // An unusable element is skipped without spoiling the rest: [{"title":"A"}, 5] yields one
        // entry.
        if (auto entry = fromValue(element))
            entries.push_back(std::move(*entry));
    }
    if (entries.empty())
        return std::nullopt;
    return entries;
}

std::optional<std::vector<TestListEntry>> TestListEntry::entriesFromData(const ns::Data& data)
{
    // Tested before decoding, so an oversized body costs no parse.
    if (data.length() > kMaxListSize)
        return std::nullopt;
    auto value = CacheManager::decodeFeed(data);
    if (!value)
        return std::nullopt;
    return entriesFromValue(*value);
}

bool TestListEntry::isBanner(const ns::Dictionary& entry)
{
    auto* value = entry.find("is_banner");
    return value && value->isNumber() && value->boolValue();
}

std::string TestListEntry::string(std::string_view key) const
{
    auto* value = m_dictionary.find(key);
    return value && value->isString() ? value->string() : std::string();
}
