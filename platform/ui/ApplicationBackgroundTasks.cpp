/*
 * Holds the network indicator flag and the background tasks in one process-wide object that
 * threads share. The flag is atomic, while the observer, the task table and the next identifier
 * are guarded by a mutex. Observers and expiration handlers are copied out under the lock and
 * called after it is released, so they can call back into these functions.
 */
#include "ui/Application.h"

#include <atomic>
#include <map>
#include <mutex>

namespace ui {

namespace {

    struct ApplicationServices {
        std::atomic<bool> indicatorVisible { false };
        // Guards: indicatorObserver, tasks, nextTask.
        std::mutex lock;
        Application::IndicatorObserver indicatorObserver;
        std::map<Application::BackgroundTaskIdentifier, std::function<void()>> tasks;
        // Starts at 1 because 0 is UIBackgroundTaskInvalid.
        Application::BackgroundTaskIdentifier nextTask { 1 };
    };

    ApplicationServices& services()
    {
        // Never destroyed, so worker threads still running at process exit do not touch a dead
        // object.
        static auto* s_services = new ApplicationServices;
        return *s_services;
    }

} // namespace

bool Application::isNetworkActivityIndicatorVisible() { return services().indicatorVisible.load(); }

void Application::setNetworkActivityIndicatorVisible(bool visible)
{
    auto& s = services();
    // The exchange lets only the call that really flips the flag go on to notify; setting the same
    // value twice reports once.
    if (s.indicatorVisible.exchange(visible) == visible)
        return;
    IndicatorObserver observer;
    {
        std::lock_guard lock(s.lock);
        observer = s.indicatorObserver;
    }
    if (observer)
        observer(visible);
}

void Application::setNetworkActivityIndicatorObserver(IndicatorObserver observer)
{
    auto& s = services();
    std::lock_guard lock(s.lock);
    s.indicatorObserver = std::move(observer);
}

Application::BackgroundTaskIdentifier Application::beginBackgroundTaskWithExpirationHandler(
    std::function<void()> handler)
{
    auto& s = services();
    std::lock_guard lock(s.lock);
    auto identifier = s.nextTask++;
    s.tasks.emplace(identifier, std::move(handler));
    return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier)
{
    auto& s = services();
    // Declared before the lock guard, so it is destroyed after the mutex is released; whatever the
    // handler captured may then call back here as it dies.
    std::function<void()> released;
    std::lock_guard lock(s.lock);
    if (auto it = s.tasks.find(identifier); it != s.tasks.end()) {
        released = std::move(it->second);
        s.tasks.erase(it);
    }
}

void Application::expireBackgroundTasks()
{
    auto& s = services();
    // Handlers usually call endBackgroundTask(), which takes the same non-recursive mutex, so
    // running them under the lock would deadlock.
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(s.lock);
        for (auto& [identifier, handler] : s.tasks)
            handlers.push_back(handler);
    }
    // A handler is expected to end its task; one that does not keeps it until it does.
    for (auto& handler : handlers) {
        if (handler)
            handler();
    }
}

size_t Application::backgroundTaskCount()
{
    auto& s = services();
    std::lock_guard lock(s.lock);
    return s.tasks.size();
}

} // namespace ui
