#pragma once

#include "ns/Lock.h"
#include "ns/Value.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Hears every update pushed into a data layer, after it has been merged, exactly as pushed.
class TAGDataLayerListener {
public:
    virtual ~TAGDataLayerListener() = default;
    virtual void changed(const ns::Dictionary& update) = 0;
};

// The tag manager's shared key-value model. Pushed maps merge deeply into the model (lists index
// by index, never shorter); values are read back by dotted key paths. Any thread may push; a
// listener may push from changed(), which queues its update behind the current one.
class TAGDataLayer {
public:
    // Levels of maps and lists an update may nest, counting each part of a dotted key as one.
    // Deeper updates are refused whole: merging and reading walk values recursively.
    static constexpr size_t kMaxDepth = 200;

    TAGDataLayer() = default;
    TAGDataLayer(const TAGDataLayer&) = delete;
    TAGDataLayer& operator=(const TAGDataLayer&) = delete;

    // Throws ns::Exception "TAGListenerPushLoop" when more than 500 updates are drained in one go
    // (listeners that keep pushing); exceptions from listeners are logged and do not leave here.
    // An update nested deeper than kMaxDepth is logged and changes nothing.
    void push(const ns::Dictionary& update);
    void pushValue(const ns::Value& value, const std::string& key);
    // Nothing when the path is absent or runs into a non-map; null when it meets a null.
    std::optional<ns::Value> get(const std::string& keyPath) const;

    void registerListener(std::shared_ptr<TAGDataLayerListener>);
    void unregisterListener(const std::shared_ptr<TAGDataLayerListener>&);

    // As an element of a pushed list, leaves the model's element at that index as it is.
    static const ns::Value& unchangedElement();

    static ns::Dictionary expandKey(const std::string& key, const ns::Value&);
    static void mergeMap(const ns::Dictionary& source, ns::Dictionary& target);
    static void mergeList(const ns::Array& source, ns::Array& target);

private:
    void processQueuedUpdates();
    void processUpdate(const ns::Dictionary& update);
    void notifyListeners(const ns::Dictionary& update);

    // Held for the whole of each push; re-entrant so listeners can push.
    ns::RecursiveLock m_pushLock;
    // Guards (with m_pushLock held): m_updateQueue, m_pushDepth.
    std::deque<ns::Dictionary> m_updateQueue;
    int32_t m_pushDepth { 0 };

    mutable std::mutex m_modelLock;
    // Guards: m_model.
    ns::Dictionary m_model;

    mutable std::mutex m_listenersLock;
    // Guards: m_listeners.
    std::vector<std::shared_ptr<TAGDataLayerListener>> m_listeners;
};

// Records the ad-click referrer of a URL pushed under "tm.url".
class TAGAdClickReferrerListener final : public TAGDataLayerListener {
public:
    void changed(const ns::Dictionary& update) override;
};
