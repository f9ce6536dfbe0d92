/*
 * Delivers notifications to handlers registered by name and sender. Registrations sit in one
 * locked state, listed in the order of adding and indexed by observer identity; a post collects
 * the matching ones under that lock and calls or enqueues them after letting it go, so handlers
 * can add, remove and post in turn. Each delivery counts itself in its registration under the
 * registration's own lock. Removal takes the registration off the list, marks it removed, then
 * waits for the calls of other threads. The state's lock and a registration's lock are never held
 * together.
 */
#include "ns/NotificationCenter.h"

#include "ns/Operation.h"
#include "ns/OperationQueue.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <unordered_map>

namespace ns {

// A block observer's handle, a running post or an operation waiting in a queue can hold a
// registration after it has left the list; `removed` is what stops a late call then.
struct NotificationRegistration {
    uint64_t order = 0; // place in the center's list
    std::string name;
    ObjectIdentity object;
    const void* identity = nullptr;
    // Tells a target observer from a block observer. A block observer has no owner, and an empty
    // weak_ptr also reports expired(), so without this flag the next post would drop it.
    bool heldWeakly = false;
    std::weak_ptr<const void> owner;
    NotificationCenter::Handler handler;
    std::shared_ptr<OperationQueue> queue;

    // Guards: removed, callsUnderWay.
    std::mutex lock;
    std::condition_variable idle;
    // Never goes back to false. deliver() tests it and raises callsUnderWay in one locked step, so
    // a call is either refused or seen by the remover's wait.
    bool removed = false;
    int callsUnderWay = 0;

    bool matches(const Notification& notification) const
    {
        // A registration with a filter object never matches a notification whose sender is null.
        return (name.empty() || name == notification.name) && (!object || object == notification.sender);
    }
};

struct NotificationCenterState {
    std::mutex lock; // Guards: registrations, byIdentity, nextOrder.
    // In the order they were added, which is the order posts call them in.
    std::map<uint64_t, std::shared_ptr<NotificationRegistration>> registrations;
    // The registrations of each observer identity, so that removing an observer does not scan
    // everyone's (objects by the ten thousand each observe and go).
    std::unordered_multimap<const void*, uint64_t> byIdentity;
    uint64_t nextOrder = 0;

    // The caller holds `lock`. The order is the key in the list and the value in the index, so it
    // is set before either insertion.
    void add(std::shared_ptr<NotificationRegistration> registration)
    {
        registration->order = nextOrder++;
        byIdentity.emplace(registration->identity, registration->order);
        registrations.emplace(registration->order, std::move(registration));
    }

    // Forgets one registration's index entry (the caller takes it off the list).
    void unindex(const NotificationRegistration& registration)
    {
        auto [first, last] = byIdentity.equal_range(registration.identity);
        for (auto it = first; it != last; ++it) {
            if (it->second == registration.order) {
                byIdentity.erase(it);
                return;
            }
        }
    }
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
            // A handler that posts can be entered again on the same thread, so one registration
            // may stand here more than once. With two calls on this thread and one on another,
            // callsUnderWay is 3 and own is 2: the wait ends when the other call returns. Waiting
            // for 0 would block this thread on itself.
            auto own = static_cast<int>(std::count(t_delivering.begin(), t_delivering.end(), registration.get()));
            std::unique_lock guard(registration->lock);
            // Set before the wait, which lets go of the lock: a delivery arriving meanwhile is
            // refused, so the count can only fall.
            registration->removed = true;
            registration->idle.wait(guard, [&] { return registration->callsUnderWay <= own; });
        }
    }

    // Takes the registrations of an observer identity that satisfy the predicate off the list.
    std::vector<std::shared_ptr<Registration>> takeRegistrations(
        NotificationCenterState& state, const void* identity, const std::function<bool(const Registration&)>& predicate)
    {
        // Handed to the caller, so the handlers are destroyed after the state's lock is free. The
        // predicate runs under that lock and must not call the center.
        std::vector<std::shared_ptr<Registration>> taken;
        std::lock_guard guard(state.lock);
        auto [first, last] = state.byIdentity.equal_range(identity);
        for (auto it = first; it != last;) {
            auto entry = state.registrations.find(it->second);
            if (entry == state.registrations.end() || predicate(*entry->second)) {
                if (entry != state.registrations.end()) {
                    taken.push_back(std::move(entry->second));
                    state.registrations.erase(entry);
                }
                it = state.byIdentity.erase(it);
            } else {
                ++it;
            }
        }
        // Removal keeps the order in which they were added.
        std::sort(taken.begin(), taken.end(), [](auto& a, auto& b) { return a->order < b->order; });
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
    // Empties the handle first, so a second call, or the destructor after an explicit remove(),
    // does nothing.
    auto registration = std::move(m_registration);
    if (!registration)
        return;
    // With the center gone there is no list to clean, but the registration must still be ended: an
    // operation waiting in a queue may hold it.
    if (auto center = m_center.lock())
        takeRegistrations(*center, registration->identity,
            [&](const Registration& candidate) { return &candidate == registration.get(); });
    endRegistrations({ registration });
}

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed, so code that runs while the process exits can still use it.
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
    // A null observer arrives as an empty weak_ptr, which counts as expired.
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
    m_state->add(std::move(registration));
}

NotificationObserver NotificationCenter::addObserver(
    std::string_view name, ObjectIdentity object, std::shared_ptr<OperationQueue> queue, Handler block)
{
    if (!block)
        return {};
    auto registration = std::make_shared<Registration>();
    registration->name = std::string(name);
    registration->object = object;
    // Its own address is unique while it lives, so the handle's removal finds just this entry.
    registration->identity = registration.get();
    registration->handler = std::move(block);
    registration->queue = std::move(queue);
    {
        std::lock_guard guard(m_state->lock);
        m_state->add(registration);
    }
    return NotificationObserver(m_state, std::move(registration));
}

void NotificationCenter::removeObserver(ObjectIdentity observer)
{
    if (!observer)
        return;
    endRegistrations(takeRegistrations(*m_state, observer.address(), [](const Registration&) { return true; }));
}

void NotificationCenter::removeObserver(ObjectIdentity observer, std::string_view name, ObjectIdentity object)
{
    if (!observer)
        return;
    // Compares filters, not what they would receive: removing for name "a" leaves a registration
    // made with the empty name in place, although that one is called for "a" too.
    endRegistrations(takeRegistrations(*m_state, observer.address(), [&](const Registration& registration) {
        return (name.empty() || registration.name == name) && (!object || registration.object == object);
    }));
}

void NotificationCenter::removeObserver(NotificationObserver& observer) { observer.remove(); }

void NotificationCenter::post(std::string_view name, Value object, Dictionary userInfo, ObjectIdentity sender)
{
    Notification notification;
    notification.name = std::string(name);
    // Must come before the object is moved away below. A sender given by the caller wins.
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
    // Keeps dead registrations until the function returns, so their handlers are not destroyed
    // under the state's lock.
    std::vector<std::shared_ptr<Registration>> expired;
    {
        std::lock_guard guard(m_state->lock);
        for (auto it = m_state->registrations.begin(); it != m_state->registrations.end();) {
            auto& registration = it->second;
            if (registration->heldWeakly && registration->owner.expired()) {
                m_state->unindex(*registration);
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
        // The operation may run after this post has returned, so it holds the registration itself;
        // deliver() then checks again for removal and a dead owner.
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
            // The owner can have died since the post collected it. The handler is skipped then,
            // but the call is still counted down below.
            keepAlive = registration->owner.lock();
            alive = keepAlive != nullptr;
        }
        if (alive)
            registration->handler(notification);
        // The observer may go here, on this thread, and remove itself on the way: that is a call
        // of this thread, which endRegistrations() does not wait for.
    }
    // Searches from the back for this call's entry; base() lies one past the element found. In [A,
    // B, A] the match for A is index 2, base() is index 3, and index 2 is erased.
    t_delivering.erase(std::find(t_delivering.rbegin(), t_delivering.rend(), registration.get()).base() - 1);
    std::lock_guard guard(registration->lock);
    // Comes after keepAlive is gone, so a remover waiting on another thread returns with this
    // call's hold on the owner released.
    --registration->callsUnderWay;
    registration->idle.notify_all();
}

} // namespace ns
