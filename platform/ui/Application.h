#pragma once

#include "ns/Seconds.h"
#include "ui/InterfaceOrientation.h"
#include "ui/LocalNotification.h"
#include "ui/Responder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ns {
class Timer;
}

namespace ui {

// The application object: what the phone keeps for the application outside its process. So far
// the local notifications it scheduled and its icon badge.
//
// The device keeps both in `LocalNotifications.plist` of its root folder, so they outlive the
// process. Like the phone, it keeps only the 64 soonest notifications. While the process runs, a
// timer on the main run loop delivers each notification when its fire date passes: the icon badge
// takes its badge number, a repeating one is moved to its next date and the others are dropped,
// and the observer (the runner prints them) hears of it. Notifications whose dates passed while
// no process ran were shown by the device then and are not delivered again.
//
// Main thread only, like the phone's.
class Application {
public:
    static constexpr size_t kMaxScheduledLocalNotifications = 64;
    static constexpr const char* kLocalNotificationsFileName = "LocalNotifications.plist";

    // The application of the process's device: its notifications and badge are read again once
    // the device root is another folder.
    static Application& sharedApplication();

    std::vector<LocalNotification> scheduledLocalNotifications() const;
    // Replaces every scheduled notification. Those without a fire date are not scheduled; of the
    // rest the 64 soonest are kept.
    void setScheduledLocalNotifications(std::vector<LocalNotification>);
    void scheduleLocalNotification(LocalNotification);
    void cancelAllLocalNotifications();

    // Where the status bar is: the interface's orientation (portrait until the device turns). A turn
    // tells the keyboard.
    InterfaceOrientation statusBarOrientation() const { return m_statusBarOrientation; }
    void setStatusBarOrientation(InterfaceOrientation);

    // The device moved (a shake): the motion goes to the first responder, the text field being
    // edited or else the controller that became first responder, and up its responder chain.
    // Answers whether some responder was there to receive it.
    bool sendMotionEvent(EventSubtype);

    int64_t applicationIconBadgeNumber() const;
    void setApplicationIconBadgeNumber(int64_t);

    using NotificationObserver = std::function<void(const LocalNotification&)>;
    using BadgeObserver = std::function<void(int64_t)>;
    // Called on the main thread for each notification as it is delivered.
    void setLocalNotificationObserver(NotificationObserver);
    // Called whenever the icon badge changes.
    void setBadgeObserver(BadgeObserver);

    // The file the device keeps the notifications in.
    static std::string localNotificationsPath();

    // The status bar's network activity indicator. It and the background tasks below belong to
    // the application but are used from worker threads, so they are class-wide and thread-safe.
    static bool isNetworkActivityIndicatorVisible();
    static void setNetworkActivityIndicatorVisible(bool);
    using IndicatorObserver = std::function<void(bool visible)>;
    // Called (on the thread that changed it) whenever the indicator appears or disappears.
    static void setNetworkActivityIndicatorObserver(IndicatorObserver);

    // Background tasks: work that asks to go on while the application is in the background. When
    // the system's allowance ends (expireBackgroundTasks, on the main thread), the expiration
    // handler of every task still held runs there; a task ended before that is forgotten.
    using BackgroundTaskIdentifier = uint64_t;
    static constexpr BackgroundTaskIdentifier UIBackgroundTaskInvalid = 0;
    static BackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()>);
    static void endBackgroundTask(BackgroundTaskIdentifier);
    static void expireBackgroundTasks();
    static size_t backgroundTaskCount();
    // How long, in real time, the device lets the tasks an application holds run on once it has
    // left for the background or quit, before their allowance ends.
    static constexpr ns::Seconds kBackgroundTaskTime { 180 };

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    Application();
    void load();
    void store() const;
    void replace(std::vector<LocalNotification>);
    void armTimer();
    void deliverDueNotifications();
    void changeBadge(int64_t);

    std::vector<LocalNotification> m_scheduled;
    int64_t m_badge { 0 };
    InterfaceOrientation m_statusBarOrientation { InterfaceOrientation::Portrait };
    NotificationObserver m_notificationObserver;
    BadgeObserver m_badgeObserver;
    std::shared_ptr<ns::Timer> m_timer;
};

} // namespace ui
