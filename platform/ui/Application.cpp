/*
 * Keeps the application's scheduled local notifications and icon badge in memory, mirrors them to
 * a property list under the device root, and delivers notifications from a one-shot timer. Every
 * change of the list goes through replace(), which filters, sorts, trims and re-arms the timer but
 * does not write; callers that change the list for good follow it with store(). When the timer
 * fires, deliverDueNotifications() splits the list into due and pending, puts the next dates of
 * repeating ones back, and then informs the observers. Shake events and the status bar orientation
 * are passed on from here too, without being stored.
 */
#include "ui/Application.h"

#include "ns/Clock.h"
#include "ns/Log.h"
#include "ns/MainThreadAllowances.h"
#include "ns/PropertyListFiles.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/Timer.h"
#include "ui/Keyboard.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/ViewController.h"

#include <algorithm>
#include <filesystem>

namespace ui {

namespace {

    // A repeating notification far behind its schedule catches up in bounded steps.
    constexpr int kMaxCatchUpSteps = 100000;

    // A notification with no effective date counts as distant future, so it sorts last and is not
    // due.
    double fireTime(const LocalNotification& notification)
    {
        return notification.effectiveFireDate().value_or(ns::Date::distantFuture()).timeIntervalSinceReferenceDate();
    }

    // Moves a repeating notification to its first date after `now`; nothing once a one-shot has passed.
    std::optional<LocalNotification> afterDelivery(LocalNotification notification, double now)
    {
        // A daily notification due at day 0, seen at day 2.5, steps to days 1, 2 and 3; day 3 is
        // the first past `now` and is returned, so missed dates are skipped rather than delivered
        // one by one.
        for (int step = 0; step < kMaxCatchUpSteps; ++step) {
            auto next = notification.repeated();
            if (!next)
                return std::nullopt;
            notification = std::move(*next);
            if (fireTime(notification) > now)
                return notification;
        }
        // One still behind after the last step is dropped like a one-shot.
        return std::nullopt;
    }

} // namespace

// The device root the shared application's notifications and badge were read from (main thread).
static std::string& loadedRoot()
{
    static std::string s_root;
    return s_root;
}

Application& Application::sharedApplication()
{
    // Never deleted, so the `this` captured by the timer stays valid for the life of the process.
    // The constructor already loads, which makes the root comparison below equal on a first call.
    static Application* application = new Application;
    // What the application keeps outside the process belongs to the device: once the process's
    // device root is another folder, that device's notifications and badge are the application's.
    if (loadedRoot() != ns::Sandbox::deviceRoot())
        application->load();
    return *application;
}

Application::Application() { load(); }

std::string Application::localNotificationsPath()
{
    return (std::filesystem::path(ns::Sandbox::deviceRoot()) / kLocalNotificationsFileName).string();
}

void Application::load()
{
    // Recorded before reading, so a missing or unreadable file is not tried again on each
    // sharedApplication() call.
    loadedRoot() = ns::Sandbox::deviceRoot();
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    // Cleared first so that the early returns leave no badge from the previous device. It is set
    // directly, without changeBadge(), so a load does not call the badge observer.
    m_badge = 0;
    auto path = localNotificationsPath();
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        // An empty replacement also cancels the timer armed for the previous device's
        // notifications.
        replace({});
        return;
    }
    auto contents = ns::readPropertyListFile(path);
    if (contents.isError()) {
        ns::log("The device's local notifications could not be read: %@", contents.error().localizedDescription());
        replace({});
        return;
    }
    m_badge = contents.value()["badge"].integerValue();
    std::vector<LocalNotification> kept;
    double now = ns::Clock::current().now();
    for (auto& entry : contents.value()["notifications"].array()) {
        auto notification = LocalNotification::fromPropertyList(entry);
        if (!notification)
            continue;
        // Future notifications are kept as they are; passed ones survive only if they repeat,
        // moved to their next date, and no observer hears of the missed ones.
        if (fireTime(*notification) > now) {
            kept.push_back(std::move(*notification));
        } else if (auto next = afterDelivery(std::move(*notification), now)) {
            kept.push_back(std::move(*next));
        }
    }
    replace(std::move(kept));
}

void Application::store() const
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    ns::Array notifications;
    for (auto& notification : m_scheduled)
        notifications.push_back(notification.propertyList());
    ns::Dictionary contents;
    contents.set("badge", ns::Value(m_badge));
    contents.set("notifications", ns::Value(std::move(notifications)));
    auto written = ns::writePropertyListFile(localNotificationsPath(), ns::Value(std::move(contents)));
    if (written.isError())
        ns::log("The device's local notifications could not be written: %@", written.error().localizedDescription());
}

// Leaves m_scheduled sorted by fire time, which armTimer() relies on when it takes the front as
// the soonest.
void Application::replace(std::vector<LocalNotification> notifications)
{
    std::erase_if(notifications, [](const LocalNotification& notification) { return !notification.fireDate; });
    // Stable, so among equal fire times the ones given first stay ahead and survive the cut below.
    std::stable_sort(notifications.begin(), notifications.end(),
        [](const LocalNotification& a, const LocalNotification& b) { return fireTime(a) < fireTime(b); });
    if (notifications.size() > kMaxScheduledLocalNotifications)
        notifications.resize(kMaxScheduledLocalNotifications);
    m_scheduled = std::move(notifications);
    armTimer();
}

bool Application::sendMotionEvent(EventSubtype motion)
{
    Responder* responder = TextField::firstResponder();
    // The shared pointer is held to the end of the function, which keeps the controller alive
    // through both motion calls.
    auto controller = responder ? nullptr : ViewController::firstResponder();
    if (controller)
        responder = controller.get();
    if (!responder)
        return false;
    Event event;
    event.m_type = EventType::Motion;
    event.m_subtype = motion;
    event.m_timestamp = ns::Clock::current().now();
    responder->motionBegan(motion, event);
    responder->motionEnded(motion, event);
    return true;
}

void Application::setStatusBarOrientation(InterfaceOrientation orientation)
{
    InterfaceOrientation previous = m_statusBarOrientation;
    // Stored before the keyboard is told, so code it runs reads the new orientation here and gets
    // the old one as the argument.
    m_statusBarOrientation = orientation;
    if (previous != orientation)
        Keyboard::interfaceDidTurn(previous);
}

std::vector<LocalNotification> Application::scheduledLocalNotifications() const { return m_scheduled; }

void Application::setScheduledLocalNotifications(std::vector<LocalNotification> notifications)
{
    replace(std::move(notifications));
    store();
}

void Application::scheduleLocalNotification(LocalNotification notification)
{
    // Works on a copy and goes through the full replacement, so the limit applies: with 64
    // scheduled, a new one later than all of them is itself dropped.
    auto all = m_scheduled;
    all.push_back(std::move(notification));
    setScheduledLocalNotifications(std::move(all));
}

void Application::cancelAllLocalNotifications() { setScheduledLocalNotifications({}); }

int64_t Application::applicationIconBadgeNumber() const { return m_badge; }

void Application::setApplicationIconBadgeNumber(int64_t badge)
{
    changeBadge(badge);
    store();
}

// Does not write the file; callers store afterwards. Negative numbers become 0, so -3 on a badge
// of 0 is no change and the observer is not called.
void Application::changeBadge(int64_t badge)
{
    if (badge < 0)
        badge = 0;
    if (badge == m_badge)
        return;
    m_badge = badge;
    if (m_badgeObserver)
        m_badgeObserver(badge);
}

void Application::setLocalNotificationObserver(NotificationObserver observer)
{
    m_notificationObserver = std::move(observer);
}

void Application::setBadgeObserver(BadgeObserver observer) { m_badgeObserver = std::move(observer); }

void Application::armTimer()
{
    // Only one timer is armed at a time; the old one must go, or it would fire for a list that has
    // been replaced.
    if (m_timer) {
        m_timer->invalidate();
        m_timer = nullptr;
    }
    if (m_scheduled.empty())
        return;
    m_timer = ns::Timer::createWithFireDate(
        fireTime(m_scheduled.front()), 0, ns::Timer::Repeats::No, [this](ns::Timer&) { deliverDueNotifications(); });
    // The common modes let it fire while the run loop is in a tracking mode as well as the default
    // one.
    ns::RunLoop::main()->addTimer(m_timer, ns::RunLoopCommonModes);
}

void Application::deliverDueNotifications()
{
    // One reading of the clock serves both the split and afterDelivery(), so a notification moved
    // on is later than this `now` and cannot be due twice in one pass.
    double now = ns::Clock::current().now();
    std::vector<LocalNotification> due;
    std::vector<LocalNotification> pending;
    for (auto& notification : m_scheduled)
        (fireTime(notification) <= now ? due : pending).push_back(notification);
    for (auto& notification : due) {
        if (auto next = afterDelivery(notification, now))
            pending.push_back(std::move(*next));
    }
    // Replaced before the observers run, so one that schedules or cancels works on the updated
    // list and its change is not overwritten. If nothing was due, this simply arms the timer
    // again.
    replace(std::move(pending));
    for (auto& notification : due) {
        // A number of 0 leaves the badge as it is rather than clearing it.
        if (notification.applicationIconBadgeNumber > 0)
            changeBadge(notification.applicationIconBadgeNumber);
        if (m_notificationObserver)
            m_notificationObserver(notification);
    }
    store();
}

} // namespace ui
