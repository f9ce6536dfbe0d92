/*
 * Keeps the referrer text recorded for each conversion id and answers either the whole text or one
 * of its query components. Recording finds the id with extractComponent, updates the in-memory map
 * and queues a write of the whole map to a property-list file. A lookup tries the map first and
 * the file second. One mutex covers the map and the file reads; the parsing functions share no
 * state.
 */
#include "TagManager/Library/Util/TAGClickReferrerUtil.h"

#include "TagManager/Library/TAGValueEscapeUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Library/Util/TAGPropertyListUtil.h"

#include <mutex>

namespace {

constexpr const char* kClickReferrerFile = "ClickReferrer";

struct ReferrerCache {
    std::mutex mutex;
    // Guards: map (absent until the first recorded referrer, and after clearCache).
    std::optional<ns::Dictionary> map;
};

ReferrerCache& cache()
{
    // Allocated once and never freed, so it stays valid for threads still running at process exit.
    static auto* c = new ReferrerCache;
    return *c;
}

// Empty pieces are kept: "a&" gives "a" and "", and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::optional<ns::Dictionary> readFile()
{
    auto list = TAGPropertyListUtil::readPropertyList(kClickReferrerFile);
    if (!list || !list->isDictionary())
        return std::nullopt;
    return list->dictionary();
}

} // namespace

ns::Dictionary TAGClickReferrerUtil::parseComponentsFromQueryParameters(const std::optional<std::string>& query)
{
    ns::Dictionary components;
    if (!query)
        return components;
    for (const auto& piece : split(*query, '&')) {
        // Decoding comes after both splits, so an escaped "&" or "=" inside a value does not cut
        // it. An unescaped one does: "a=b=c" gives three parts and is dropped.
        auto parts = split(piece, '=');
        if (parts.size() != 2) {
            TAGLog::warning("Invalid component: " + piece);
            continue;
        }
        auto name = TAGValueEscapeUtil::urlDecode(parts[0]);
        auto value = TAGValueEscapeUtil::urlDecode(parts[1]);
        if (!name || !value) {
            TAGLog::warning("Invalid component: " + piece);
            continue;
        }
        components.set(*name, ns::Value(*value));
    }
    return components;
}

std::optional<std::string> TAGClickReferrerUtil::extractComponent(
    const std::optional<std::string>& component, const std::optional<std::string>& referrer)
{
    if (!referrer)
        return std::nullopt;
    if (component) {
        auto components = parseComponentsFromQueryParameters(*referrer);
        if (auto* value = components.find(*component))
            return value->string();
        return std::nullopt;
    }
    // An empty referrer counts as none; the lookup below uses empty text for "not found".
    if (referrer->empty())
        return std::nullopt;
    return referrer;
}

void TAGClickReferrerUtil::addClickReferrer(const std::string& referrer)
{
    auto conversionId = extractComponent(std::string("conv"), referrer);
    if (!conversionId || conversionId->empty())
        return;
    auto& c = cache();
    // Held until the write has been asked for, so writes are ordered the way the map changed.
    std::lock_guard lock(c.mutex);
    // Each write replaces the whole file, so the stored entries must be loaded before the first
    // change or they would be lost.
    if (!c.map)
        c.map = readFile().value_or(ns::Dictionary());
    c.map->set(*conversionId, ns::Value(referrer));
    // The writer gets its own copy; the file writes land in the order they were asked for.
    TAGPropertyListUtil::writePropertyListAsync(kClickReferrerFile, ns::Value(*c.map));
}

std::optional<std::string> TAGClickReferrerUtil::clickReferrerForConversionId(
    const std::string& conversionId, const std::optional<std::string>& component)
{
    std::string referrer;
    {
        auto& c = cache();
        std::lock_guard lock(c.mutex);
        const ns::Value* found = c.map ? c.map->find(conversionId) : nullptr;
        if (found) {
            referrer = found->string();
        } else {
            auto file = readFile();
            if (file) {
                if (auto* stored = file->find(conversionId))
                    referrer = stored->string();
            }
            // A miss is remembered as empty text, so the next lookup of this id skips the file.
            // While no map is loaded, nothing is cached.
            if (c.map)
                c.map->set(conversionId, ns::Value(referrer));
        }
    }
    return extractComponent(component, referrer);
}

void TAGClickReferrerUtil::clearCache()
{
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    // Drops only the memory copy; the next recorded referrer loads the file again.
    c.map.reset();
}
