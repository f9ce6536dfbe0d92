/*
 * Reduces a raw list value to its titled dictionaries, in order, through one type-checked string
 * reader.
 */
#include "screens/exams/TestListEntries.h"

ns::Array usableTestListEntries(const std::optional<ns::Value>& list)
{
    ns::Array entries;
    if (!list || !list->isArray())
        return entries;
    for (auto& entry : list->array()) {
        // An empty title passes; only a missing or non-string one drops the entry.
        if (entry.isDictionary() && testEntryString(entry.dictionary(), "title"))
            entries.push_back(entry);
    }
    return entries;
}

std::optional<std::string> testEntryString(const ns::Dictionary& entry, std::string_view key)
{
    auto* value = entry.find(key);
    if (!value || !value->isString())
        return std::nullopt;
    return value->string();
}
