/*
 * Keeps a nested key-value model that is changed by merging updates into it, and tells listeners
 * of each update after it is merged. A push is checked for depth, queued, and drained by the
 * outermost push; pushes made by listeners during the drain join the queue and are handled in
 * order. Dotted keys are unfolded into nested maps before merging, and get walks the same dotted
 * paths. The push lock is held for the whole drain, the model lock just for a merge or a read, and
 * the listener lock just to copy or change the list, so listeners may call back in.
 */
#include "TagManager/Library/TAGDataLayer.h"

#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/Util/TAGClickReferrerUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/URL.h"

#include <algorithm>

namespace {

constexpr int kMaxUpdatesPerDrain = 500;

class UnchangedElement final : public ns::Object {
public:
    std::string className() const override { return "TAGDataLayerUnchangedElement"; }
};

// Yields at least one part, even for an empty path, which expandKey relies on for size() - 1 and
// front(). Empty parts are kept: "a..b" gives "a", "", "b", in step with the count in
// keyPathLength.
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

size_t keyPathLength(const std::string& key) { return size_t(std::count(key.begin(), key.end(), '.')) + 1; }

// Whether maps and lists nest in `value` more than `levels` deep; walks no deeper than that.
bool nestsDeeperThan(const ns::Value& value, size_t levels)
{
    // A plain value takes no level, while a map or list takes one even when empty. So [[1]] passes
    // with 2 levels and is too deep with 1.
    if (!value.isArray() && !value.isDictionary())
        return false;
    if (levels == 0)
        return true;
    if (value.isArray()) {
        for (const auto& element : value.array()) {
            if (nestsDeeperThan(element, levels - 1))
                return true;
        }
        return false;
    }
    for (const auto& [key, element] : value.dictionary()) {
        if (nestsDeeperThan(element, levels - 1))
            return true;
    }
    return false;
}

// Whether `value` put under the dotted `key` nests deeper than the data layer takes.
bool isTooDeep(const std::string& key, const ns::Value& value)
{
    size_t path = keyPathLength(key);
    // The path is compared first because the subtraction is unsigned and would wrap for a longer
    // path. If the limit were 5, the key "a.b" would leave 3 levels for the value.
    return path > TAGDataLayer::kMaxDepth || nestsDeeperThan(value, TAGDataLayer::kMaxDepth - path);
}

void logTooDeep()
{
    TAGLog::error(ns::format(
        "Data layer update nested deeper than %lu levels; ignored.", (unsigned long)TAGDataLayer::kMaxDepth));
}

bool isUnchangedElement(const ns::Value& value)
{
    // Compares with the one shared marker object, so no ordinary value, whatever its content, is
    // taken for it.
    return value.isObject() && value.object() == TAGDataLayer::unchangedElement().object();
}

} // namespace

const ns::Value& TAGDataLayer::unchangedElement()
{
    // Created on first use and never destroyed, so the returned reference stays valid through
    // program exit.
    static const auto* marker = new ns::Value(ns::ObjectPtr(std::make_shared<UnchangedElement>()));
    return *marker;
}

void TAGDataLayer::push(const ns::Dictionary& update)
{
    // One entry that is too deep drops the whole update before anything is queued, so an update is
    // never applied in part.
    for (const auto& [key, value] : update) {
        if (isTooDeep(key, value)) {
            logTooDeep();
            return;
        }
    }
    std::lock_guard pushLock(m_pushLock);
    // New updates go in at the front and are taken from the back, so they are handled in the order
    // pushed.
    m_updateQueue.push_front(update);
    // The lock is held during the drain, so a depth above 0 means this push comes from a listener
    // on the same thread. It only queues; the outer push's loop picks the update up.
    int32_t depth = m_pushDepth++;
    struct DepthRestorer {
        int32_t& depth;
        // Runs on an exception too. Otherwise the depth would stay above 0 and later pushes would
        // queue without ever being drained.
        ~DepthRestorer() { --depth; }
    } restorer { m_pushDepth };
    if (depth == 0)
        processQueuedUpdates();
}

void TAGDataLayer::pushValue(const ns::Value& value, const std::string& key)
{
    // Checked before the key is unfolded into nested maps.
    if (isTooDeep(key, value)) {
        logTooDeep();
        return;
    }
    push(expandKey(key, value));
}

void TAGDataLayer::processQueuedUpdates()
{
    int count = 0;
    while (!m_updateQueue.empty()) {
        ns::Dictionary update = std::move(m_updateQueue.back());
        m_updateQueue.pop_back();
        processUpdate(update);
        // 500 updates in one drain pass; the 501st is still merged and announced, then the rest
        // are discarded and the outermost push throws. Clearing the queue keeps the leftovers out
        // of the next push.
        if (++count > kMaxUpdatesPerDrain) {
            m_updateQueue.clear();
            throw ns::Exception(
                TAGListenerPushLoopException, "Seems like an infinite loop of pushing to the data layer?");
        }
    }
}

void TAGDataLayer::processUpdate(const ns::Dictionary& update)
{
    {
        std::lock_guard lock(m_modelLock);
        // Merged into a copy (cheap: containers are shared until changed) that replaces the model
        // in one step, so a failure part-way leaves the model as it was.
        ns::Dictionary merged = m_model;
        for (const auto& [key, value] : update)
            mergeMap(expandKey(key, value), merged);
        m_model = std::move(merged);
    }
    // Called after the model lock is released, so listeners can read the merged model. They get
    // the update as pushed, with its dotted keys not unfolded.
    notifyListeners(update);
}

void TAGDataLayer::notifyListeners(const ns::Dictionary& update)
{
    std::vector<std::shared_ptr<TAGDataLayerListener>> snapshot;
    {
        std::lock_guard lock(m_listenersLock);
        // Iterating over a copy lets a listener register or unregister during the call; such a
        // change takes effect from the next update.
        snapshot = m_listeners;
    }
    for (const auto& listener : snapshot) {
        try {
            listener->changed(update);
        } catch (const std::exception& exception) {
            // One listener's exception is logged here so that the others still hear the update and
            // the drain goes on.
            TAGLog::error(std::string("Data layer listener threw exception: ") + exception.what());
        }
    }
}

ns::Dictionary TAGDataLayer::expandKey(const std::string& key, const ns::Value& value)
{
    auto parts = splitPath(key);
    ns::Value nested = value;
    // Builds from the innermost part outwards: "a.b.c" with 1 becomes {c: 1}, then {b: {c: 1}},
    // and the first part is put around it last.
    for (size_t i = parts.size() - 1; i > 0; --i) {
        ns::Dictionary level;
        level.set(parts[i], std::move(nested));
        nested = ns::Value(std::move(level));
    }
    ns::Dictionary result;
    result.set(parts.front(), std::move(nested));
    return result;
}

void TAGDataLayer::mergeMap(const ns::Dictionary& source, ns::Dictionary& target)
{
    for (const auto& [key, value] : source) {
        if (value.isArray()) {
            ns::Value* existing = target.find(key);
            // A new list starts empty and goes through mergeList instead of being stored directly,
            // so that unchanged markers in it are not kept as elements.
            if (!existing || !existing->isArray()) {
                target.set(key, ns::Value(ns::Array()));
                existing = target.find(key);
            }
            mergeList(value.array(), existing->mutableArray());
        } else if (value.isDictionary()) {
            ns::Value* existing = target.find(key);
            if (!existing || !existing->isDictionary()) {
                target.set(key, ns::Value(ns::Dictionary()));
                existing = target.find(key);
            }
            mergeMap(value.dictionary(), existing->mutableDictionary());
        } else {
            // Plain values, null included, replace what was there, even a whole map or list.
            target.set(key, value);
        }
    }
}

void TAGDataLayer::mergeList(const ns::Array& source, ns::Array& target)
{
    // The target grows but never shrinks: merging [unchanged, 9] into [1, 2, 3] gives [1, 9, 3]. A
    // marker beyond the old end leaves the default value added here.
    while (target.size() < source.size())
        target.push_back(ns::Value());
    for (size_t i = 0; i < source.size(); ++i) {
        const ns::Value& element = source[i];
        if (element.isArray()) {
            if (!target[i].isArray())
                target[i] = ns::Value(ns::Array());
            mergeList(element.array(), target[i].mutableArray());
        } else if (element.isDictionary()) {
            if (!target[i].isDictionary())
                target[i] = ns::Value(ns::Dictionary());
            mergeMap(element.dictionary(), target[i].mutableDictionary());
        } else if (!isUnchangedElement(element)) {
            target[i] = element;
        }
    }
}

std::optional<ns::Value> TAGDataLayer::get(const std::string& keyPath) const
{
    std::lock_guard lock(m_modelLock);
    const ns::Dictionary* current = &m_model;
    const ns::Value* found = nullptr;
    for (const auto& part : splitPath(keyPath)) {
        if (!current)
            return std::nullopt;
        found = current->find(part);
        if (!found)
            return std::nullopt;
        // A null anywhere on the path ends the walk with a null value, so "a.b" yields null when
        // "a" is null. A missing key, or a plain value with parts still to go, yields nothing.
        if (found->isNull())
            return ns::Value();
        current = found->isDictionary() ? &found->dictionary() : nullptr;
    }
    return found ? std::optional<ns::Value>(*found) : std::nullopt;
}

void TAGDataLayer::registerListener(std::shared_ptr<TAGDataLayerListener> listener)
{
    std::lock_guard lock(m_listenersLock);
    // Registering the same listener twice has no effect, so it hears each update once.
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(std::move(listener));
}

void TAGDataLayer::unregisterListener(const std::shared_ptr<TAGDataLayerListener>& listener)
{
    std::lock_guard lock(m_listenersLock);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void TAGAdClickReferrerListener::changed(const ns::Dictionary& update)
{
    // The address can arrive under a dotted key in a pushed dictionary or as nested maps, the form
    // pushValue produces. The dotted key wins if both are present.
    const ns::Value* url = update.find("tm.url");
    if (!url) {
        const ns::Value* tm = update.find("tm");
        if (!tm || !tm->isDictionary())
            return;
        url = tm->dictionary().find("url");
        if (!url)
            return;
    }
    if (!url->isString())
        return;
    auto parsed = ns::URL::URLWithString(url->string());
    if (!parsed || !parsed->query())
        return;
    auto components = TAGClickReferrerUtil::parseComponentsFromQueryParameters(parsed->query());
    if (auto* referrer = components.find("referrer"))
        TAGClickReferrerUtil::addClickReferrer(referrer->string());
}
