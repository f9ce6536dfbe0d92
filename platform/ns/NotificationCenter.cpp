#include "ns/NotificationCenter.h"

#include "ns/Operation.h"
#include "ns/OperationQueue.h"

#include <algorithm>
#include <condition_variable>

namespace ns {

struct NotificationRegistration {
    std::string name;
    ObjectIdentity object;
    const void* identity = nullptr;
    bool heldWeakly = false;
    std::weak_ptr<const void> owner;
    NotificationCenter::Handler handler;
    std::shared_ptr<OperationQueue> queue;

    // Guards: removed, callsUnderWay.
    std::mutex lock;
    std::condition_variable idle;
    bool removed = false;
    int callsUnderWay = 0;

    bool matches(const Notification& notification) const
    {
        return (name.empty() || name == notification.name) && (!object || object == notification.sender);
    }
};

struct NotificationCenterState {
    // Guards: registrations.
    std::mutex lock;
    std::vector<std::shared_ptr<NotificationRegistration>> registrations;
};

namespace {

    using Registration = NotificationRegistration;

    // The registrations whose handlers run on this thread right now, innermost last.
    thread_local std::vector<const Registration*> t_delivering;

    // Ends registrations that are already off the list: no call starts after this, and calls under
    // way on other threads are waited for. Calls under way on this thread (an observer removing
    // itself or another from inside a handler) cannot be waited for and need not be.
    void endRegistrations(const std::vector<std::shared_ptr<Registration>>& registrations)
    {
        for (auto& registration : registrations) {
            auto own = static_cast<int>(std::count(t_delivering.begin(), t_delivering.end(), registration.get()));
            std::unique_lock guard(registration->lock);
            registration->removed = true;
            registration->idle.wait(guard, [&] { return registration->callsUnderWay <= own; });
        }
    }

    std::vector<std::shared_ptr<Registration>> takeRegistrations(
        NotificationCenterState& state, const std::function<bool(const Registration&)>& predicate)
    {
        std::vector<std::shared_ptr<Registration>> taken;
        std::lock_guard guard(state.lock);
        for (auto it = state.registrations.begin(); it != state.registrations.end();) {
            if (predicate(**it)) {
                taken.push_back(std::move(*it));
                it = state.registrations.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

} // namespace

NotificationObserver::NotificationObserver(
    std::weak_ptr<NotificationCenterState> center, std::shared_ptr<NotificationRegistration> registration)
    : m_center(std::move(center))
    , m_registration(std::move(registration))
{
}

NotificationObserver::~NotificationObserver() { remove(); }

NotificationObserver::NotificationObserver(NotificationObserver&& other) noexcept
    : m_center(std::move(other.m_center))
    , m_registration(std::move(other.m_registration))
{
}

NotificationObserver& NotificationObserver::operator=(NotificationObserver&& other) noexcept
{
    if (this != &other) {
        remove();
        m_center = std::move(other.m_center);
        m_registration = std::move(other.m_registration);
    }
    return *this;
}

void NotificationObserver::remove()
{
    auto registration = std::move(m_registration);
    if (!registration)
        return;
    if (auto center = m_center.lock())
        takeRegistrations(*center, [&](const Registration& candidate) { return &candidate == registration.get(); });
    endRegistrations({ registration });
}

NotificationCenter& NotificationCenter::defaultCenter()
{
    static auto* s_center = new NotificationCenter;
    return *s_center;
}

NotificationCenter::NotificationCenter()
    : m_state(std::make_shared<NotificationCenterState>())
{
}

NotificationCenter::~NotificationCenter() = default;

void NotificationCenter::addObserverImpl(std::weak_ptr<const void> observer, ObjectIdentity identity, Handler handler,
    std::string_view name, ObjectIdentity object, std::shared_ptr<OperationQueue> queue)
{
    if (!handler || observer.expired())
        return;
    auto registration = std::make_shared<Registration>();
    registration->name = std::string(name);
    registration->object = object;
    registration->identity = identity.address();
    registration->heldWeakly = true;
    registration->owner = std::move(observer);
    registration->handler = std::move(handler);
    registration->queue = std::move(queue);
    std::lock_guard guard(m_state->lock);
    m_state->registrations.push_back(std::move(registration));
}

NotificationObserver NotificationCenter::addObserver(
    std::string_view name, ObjectIdentity object, std::shared_ptr<OperationQueue> queue, Handler block)
{
    if (!block)
        return {};
    auto registration = std::make_shared<Registration>();
    registration->name = std::string(name);
    registration->object = object;
    registration->identity = registration.get();
    registration->handler = std::move(block);
    registration->queue = std::move(queue);
    {
        std::lock_guard guard(m_state->lock);
        m_state->registrations.push_back(registration);
    }
    return NotificationObserver(m_state, std::move(registration));
}

void NotificationCenter::removeObserver(ObjectIdentity observer)
{
    if (!observer)
        return;
    endRegistrations(takeRegistrations(
        *m_state, [&](const Registration& registration) { return registration.identity == observer.address(); }));
}

void NotificationCenter::removeObserver(ObjectIdentity observer, std::string_view name, ObjectIdentity object)
{
    if (!observer)
        return;
    endRegistrations(takeRegistrations(*m_state, [&](const Registration& registration) {
        return registration.identity == observer.address() && (name.empty() || registration.name == name)
            && (!object || registration.object == object);
    }));
}

void NotificationCenter::removeObserver(NotificationObserver& observer) { observer.remove(); }

void NotificationCenter::post(std::string_view name, Value object, Dictionary userInfo, ObjectIdentity sender)
{
    Notification notification;
    notification.name = std::string(name);
    if (!sender && object.isObject())
        sender = ObjectIdentity(object.object().get());
    notification.object = std::move(object);
    notification.userInfo = std::move(userInfo);
    notification.sender = sender;
    post(notification);
}

void NotificationCenter::post(const Notification& notification)
{
    std::vector<std::shared_ptr<Registration>> matching;
    std::vector<std::shared_ptr<Registration>> expired;
    {
        std::lock_guard guard(m_state->lock);
        for (auto it = m_state->registrations.begin(); it != m_state->registrations.end();) {
            auto& registration = *it;
            if (registration->heldWeakly && registration->owner.expired()) {
                expired.push_back(std::move(registration));
                it = m_state->registrations.erase(it);
                continue;
            }
            if (registration->matches(notification))
                matching.push_back(registration);
            ++it;
        }
    }
    for (auto& registration : matching) {
        auto& queue = registration->queue;
        if (!queue || queue->isCurrent()) {
            deliver(registration, notification);
            continue;
        }
        queue->addOperation([registration, notification] { deliver(registration, notification); });
    }
}

void NotificationCenter::deliver(const std::shared_ptr<Registration>& registration, const Notification& notification)
{
    {
        std::lock_guard guard(registration->lock);
        if (registration->removed)
            return;
        ++registration->callsUnderWay;
    }
    t_delivering.push_back(registration.get());
    {
        std::shared_ptr<const void> keepAlive;
        bool alive = true;
        if (registration->heldWeakly) {
            keepAlive = registration->owner.lock();
            alive = keepAlive != nullptr;
        }
        if (alive)
            registration->handler(notification);
        // The observer may go here, on this thread, and remove itself on the way: that is a call
        // of this thread, which endRegistrations() does not wait for.
    }
    t_delivering.erase(std::find(t_delivering.rbegin(), t_delivering.rend(), registration.get()).base() - 1);
    std::lock_guard guard(registration->lock);
    --registration->callsUnderWay;
    registration->idle.notify_all();
}

} // namespace ns
