#pragma once

#include "ns/Object.h"
#include "ns/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

class OperationQueue;
class NotificationCenter;
struct NotificationCenterState;
struct NotificationRegistration;

// The identity an observer or a notification's sender is known by: the address of the ns::Object
// part of an ns::Object (so a pointer of any class in its hierarchy names the same object), the
// plain address of anything else. Null matches every sender in an observer's filter.
class ObjectIdentity {
public:
    constexpr ObjectIdentity() = default;
    constexpr ObjectIdentity(std::nullptr_t) { }
    template <typename T>
    ObjectIdentity(const T* pointer)
        : m_address(addressOf(pointer))
    {
    }
    template <typename T>
    ObjectIdentity(const std::shared_ptr<T>& pointer)
        : ObjectIdentity(static_cast<const T*>(pointer.get()))
    {
    }

    const void* address() const { return m_address; }
    explicit operator bool() const { return m_address != nullptr; }
    bool operator==(const ObjectIdentity&) const = default;

private:
    template <typename T> static const void* addressOf(const T* pointer)
    {
        if constexpr (std::is_base_of_v<Object, T>)
            return pointer ? static_cast<const void*>(static_cast<const Object*>(pointer)) : nullptr;
        else
            return static_cast<const void*>(pointer);
    }

    const void* m_address { nullptr };
};

struct Notification {
    std::string name;
    // What the poster sends along (an object, a number, a dictionary...).
    Value object;
    Dictionary userInfo;
    // The identity observers filter on: the posted ns::Object, or the pointer of a poster that is
    // not one. Null when the object is a plain value.
    ObjectIdentity sender;
};

// The registration of a block observer. Destroying it (or calling remove()) ends the
// registration; after that the block is never called again, and a call under way on another
// thread has returned.
class NotificationObserver {
public:
    NotificationObserver() = default;
    ~NotificationObserver();
    NotificationObserver(NotificationObserver&&) noexcept;
    NotificationObserver& operator=(NotificationObserver&&) noexcept;
    NotificationObserver(const NotificationObserver&) = delete;
    NotificationObserver& operator=(const NotificationObserver&) = delete;

    void remove();
    bool isActive() const { return m_registration != nullptr; }

private:
    friend class NotificationCenter;
    NotificationObserver(std::weak_ptr<NotificationCenterState>, std::shared_ptr<NotificationRegistration>);

    std::weak_ptr<NotificationCenterState> m_center;
    std::shared_ptr<NotificationRegistration> m_registration;
};

// Synchronous notification posting: post() calls every matching observer on the posting thread
// before it returns, in the order they were added. An observer bound to a queue runs inline when
// the post happens on that queue's thread and is enqueued on the queue otherwise.
//
// Observers are held weakly. A target observer is a weak_ptr and is never called once its object
// is gone (it is kept alive during a call); a block observer lives as long as its
// NotificationObserver handle. Observers added during a post are not called by that post;
// observers removed during a post are not called after their removal.
//
// An empty name matches every name; a null object matches every sender.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls `handler` while `observer` lives. `observer` is also the identity removeObserver()
    // takes.
    template <typename T>
    void addObserver(const std::shared_ptr<T>& observer, Handler handler, std::string_view name,
        ObjectIdentity object = {}, std::shared_ptr<OperationQueue> queue = nullptr)
    {
        addObserverImpl(std::weak_ptr<const void>(std::shared_ptr<const void>(observer)), ObjectIdentity(observer),
            std::move(handler), name, object, std::move(queue));
    }
    // The selector form: calls `(observer.get()->*method)(notification)`.
    template <typename T>
    void addObserver(const std::shared_ptr<T>& observer, void (T::*method)(const Notification&), std::string_view name,
        ObjectIdentity object = {})
    {
        T* raw = observer.get();
        addObserver(
            observer, [raw, method](const Notification& notification) { (raw->*method)(notification); }, name, object);
    }

    [[nodiscard]] NotificationObserver addObserver(
        std::string_view name, ObjectIdentity object, std::shared_ptr<OperationQueue> queue, Handler block);

    // Removes every registration of `observer`, or those for `name` (empty: any) and `object`
    // (null: any).
    void removeObserver(ObjectIdentity observer);
    void removeObserver(ObjectIdentity observer, std::string_view name, ObjectIdentity object = {});
    void removeObserver(NotificationObserver&);

    void post(const Notification&);
    // `sender` defaults to the identity of `object` when it is an ns::Object.
    void post(std::string_view name, Value object = {}, Dictionary userInfo = {}, ObjectIdentity sender = {});

private:
    friend class NotificationObserver;
    using Registration = NotificationRegistration;

    void addObserverImpl(std::weak_ptr<const void> observer, ObjectIdentity, Handler, std::string_view name,
        ObjectIdentity object, std::shared_ptr<OperationQueue>);
    static void deliver(const std::shared_ptr<NotificationRegistration>&, const Notification&);

    std::shared_ptr<NotificationCenterState> m_state;
};

} // namespace ns
