#pragma once

#include "ns/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class ANTrackerModel;

// A named analytics tracker: fields set on it go with every hit it sends.
class ANTracker {
public:
    virtual ~ANTracker();

    // Sets a field for every later hit; nothing stores NSNull, so the field is not sent.
    virtual void set(std::string_view key, const std::optional<std::string>& value) = 0;
    virtual std::optional<std::string> get(std::string_view key) = 0;
    // Sends one hit: the tracker's fields overlaid by `fields`.
    virtual void send(const ns::Dictionary& fields) = 0;
    virtual std::string name() const = 0;

    // The same operations without recording the caller's use.
    virtual void an_set(std::string_view key, const std::optional<std::string>& value) = 0;
    virtual std::optional<std::string> an_get(std::string_view key) = 0;
    virtual void an_send(const ns::Dictionary& fields) = 0;
};

// Where trackers hand their hits (the batching dispatcher).
class ANDispatchSender {
public:
    virtual ~ANDispatchSender();
    // A finished field dictionary.
    virtual void queueDispatch(const ns::Dictionary& fields) = 0;
    // A tracker's model with the hit laid over it; the final dictionary is built on the analytics
    // thread.
    virtual void queueModel(std::unique_ptr<ANTrackerModel>) = 0;
};
