/*
 * Keeps the registry of trackers and the dispatcher that new trackers are bound to, and passes
 * process-wide settings on. trackerWithName() looks a name up or makes a tracker and keeps it, so
 * repeated calls with one name give one object. A recursive lock guards the fields; operations
 * that forward to the dispatcher copy its pointer first and call it once the lock is released.
 * reset() works in a fixed order: detach the fields, stop the dispatcher, drain the analytics
 * thread, delete the store files.
 */
#include "Analytics/ANService.h"

#include "Analytics/ANBatchingDispatcher.h"
#include "Analytics/ANDataStore.h"
#include "Analytics/ANExceptionHandler.h"
#include "Analytics/ANStringUtil.h"
#include "Analytics/ANThread.h"
#include "Analytics/ANTrackerImpl.h"
#include "Analytics/ANURLConnection.h"
#include "Analytics/ANUsageTracker.h"
#include "ns/DispatchQueue.h"
#include "ns/FileManager.h"

namespace {
constexpr const char* kFile = "ANService";
}

ANService& ANService::sharedInstance()
{
    static ns::OnceFlag s_once;
    static ANService* s_instance;
    // The instance is never deleted, so it outlives the static objects destroyed at process exit.
    ns::dispatchOnce(s_once, [] { s_instance = new ANService; });
    return *s_instance;
}

ANService::ANService()
{
    // Makes the dispatcher early. A failure is only logged: m_dispatcher stays null, and the next
    // call of dispatcher() tries again.
    if (!dispatcher())
        ANLog::line(ANLogger::Error, "-[ANService init]", kFile, 129, "Dispatcher initialization failed: %@", nullptr);
}

std::shared_ptr<ns::Thread> ANService::thread() { return ANThread::thread(); }

std::shared_ptr<ANBatchingDispatcher> ANService::dispatcherLocked()
{
    if (!m_dispatcher) {
        m_dispatcher = ANBatchingDispatcher::dispatcher();
        if (!m_dispatcher) {
            ANLog::line(
                ANLogger::Error, "-[ANService dispatcher]", kFile, 185, "Cannot initiate dispatcher: %@", nullptr);
            return nullptr;
        }
        // m_optOut can be set while there is no dispatcher, and it survives reset(), so a new
        // dispatcher has to be told before it is handed out.
        if (m_optOut)
            m_dispatcher->setOptOut(true);
    }
    return m_dispatcher;
}

std::shared_ptr<ANBatchingDispatcher> ANService::dispatcher()
{
    std::lock_guard guard(m_lock);
    return dispatcherLocked();
}

std::shared_ptr<ANTracker> ANService::trackerWithName(std::string_view rawName, std::string_view trackingId)
{
    // Trackers are keyed by the trimmed name: " main " and "main" give the same tracker.
    std::string name = ANStringUtil::trim(rawName);
    if (name.empty()) {
        ANLog::line(ANLogger::Error, "-[ANService trackerWithName:trackingId:]", kFile, 143,
            "Nil or empty name supplied. Cannot create tracker.");
        return nullptr;
    }
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("trackerWithName:trackingId:");
    // For a known name the tracking id passed in is ignored, and the tracker keeps the "&tid" it
    // has.
    if (auto it = m_trackers.find(name); it != m_trackers.end())
        return it->second;
    // A null dispatcher makes this return null. Nothing is stored then, so a later call with the
    // same name can still succeed.
    auto tracker = ANTrackerImpl::trackerWithDispatcher(dispatcherLocked(), name);
    if (!tracker)
        return nullptr;
    // an_set() instead of set(), so that this internal call is not recorded as use by the
    // application.
    tracker->an_set("&tid", std::string(trackingId));
    m_trackers.emplace(name, tracker);
    // The weak pointer locks to null when no default was set or when its tracker is gone. The next
    // tracker made then takes the place.
    if (!m_defaultTracker.lock())
        m_defaultTracker = tracker;
    return tracker;
}

std::shared_ptr<ANTracker> ANService::trackerWithTrackingId(std::string_view trackingId)
{
    // The id doubles as the name, so this tracker is listed in trackers() under its trimmed id.
    return trackerWithName(trackingId, trackingId);
}

std::shared_ptr<ANTracker> ANService::defaultTracker()
{
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("defaultTracker");
    return m_defaultTracker.lock();
}

void ANService::setDefaultTracker(const std::shared_ptr<ANTracker>& tracker)
{
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("setDefaultTracker:");
    m_defaultTracker = tracker;
}

void ANService::removeTrackerByName(std::string_view name)
{
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("removeTrackerByName:");
    auto it = m_trackers.find(name);
    if (it == m_trackers.end())
        return;
    // This copy keeps the tracker alive after the erase, so it can still be compared with the
    // default. A caller holding the tracker can go on sending through it.
    auto tracker = it->second;
    m_trackers.erase(tracker->name());
    if (m_defaultTracker.lock() == tracker)
        m_defaultTracker.reset();
}

std::map<std::string, std::shared_ptr<ANTracker>> ANService::trackers()
{
    std::lock_guard guard(m_lock);
    // A snapshot: trackers added or removed later do not change the map the caller holds.
    return { m_trackers.begin(), m_trackers.end() };
}

// The calls below that reach the dispatcher make them outside the lock: the dispatcher may wait
// for the analytics thread, which may itself be waiting for this lock.

std::optional<std::string> ANService::clientId()
{
    auto dispatcher = this->dispatcher();
    return dispatcher ? dispatcher->clientId() : std::nullopt;
}

double ANService::dispatchInterval()
{
    auto dispatcher = this->dispatcher();
    // Without a dispatcher the answer is 0, a value that also stands for sending only on
    // dispatch().
    return dispatcher ? dispatcher->dispatchInterval() : 0;
}

void ANService::setDispatchInterval(double seconds)
{
    ANUsageTracker::trackAction("setDispatchInterval:");
    if (auto dispatcher = this->dispatcher())
        dispatcher->setDispatchInterval(seconds);
}

void ANService::dispatch()
{
    ANUsageTracker::trackAction("dispatch");
    if (auto dispatcher = this->dispatcher())
        dispatcher->dispatch();
}

bool ANService::trackUncaughtExceptions()
{
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("trackUncaughtExceptions");
    return m_trackUncaughtExceptions;
}

void ANService::setTrackUncaughtExceptions(bool track)
{
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("setTrackUncaughtExceptions:");
    // The handler is switched under the same lock as the flag, so two threads setting opposite
    // values cannot leave the flag and the handler disagreeing.
    if (track)
        ANInstallUncaughtExceptionHandler();
    else
        ANUninstallUncaughtExceptionHandler();
    m_trackUncaughtExceptions = track;
}

bool ANService::dryRun()
{
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("dryRun");
    return m_dryRun;
}

void ANService::setDryRun(bool dryRun)
{
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("setDryRun:");
    m_dryRun = dryRun;
    // The setting is static to ANURLConnection and needs no dispatcher. m_dryRun only remembers it
    // for dryRun().
    ANURLConnection::setDryRun(dryRun);
}

bool ANService::optOut()
{
    std::lock_guard guard(m_lock);
    ANUsageTracker::trackAction("optOut");
    return m_optOut;
}

void ANService::setOptOut(bool optOut)
{
    std::shared_ptr<ANBatchingDispatcher> dispatcher;
    {
        std::lock_guard guard(m_lock);
        ANUsageTracker::trackAction("setOptOut:");
        m_optOut = optOut;
        // Read directly, not through dispatcher(), which would create one just to be told. If
        // there is none, dispatcherLocked() applies the flag when it makes one.
        dispatcher = m_dispatcher;
    }
    if (dispatcher)
        dispatcher->setOptOut(optOut);
}

std::shared_ptr<ANLogger> ANService::logger() { return ANLog::logger(); }

void ANService::setLogger(std::shared_ptr<ANLogger> logger)
{
    std::lock_guard guard(m_lock);
    // Setting the logger already in use changes nothing and is not recorded as use.
    if (ANLog::logger() == logger)
        return;
    ANUsageTracker::trackAction("setLogger:");
    ANLog::setLogger(std::move(logger));
}

std::shared_ptr<ANLogger> ANService::sharedLogger() { return ANLog::logger(); }

bool ANService::hasPendingHits()
{
    auto dispatcher = this->dispatcher();
    return dispatcher && dispatcher->hasPendingWork();
}

void ANService::reset()
{
    std::shared_ptr<ANBatchingDispatcher> dispatcher;
    {
        std::lock_guard guard(m_lock);
        ANUsageTracker::trackAction("setDispatchInterval:");
        // The move leaves m_dispatcher null, so a call from another thread after the lock is
        // released makes a new dispatcher while the old one is being stopped.
        dispatcher = std::move(m_dispatcher);
        m_trackers.clear();
        m_defaultTracker.reset();
    }
    if (dispatcher) {
        // An interval below zero ends timed sending before the shutdown begins.
        dispatcher->setDispatchInterval(-1.0);
        dispatcher->shutdown();
    }
    dispatcher.reset();
    // Everything queued on the analytics thread before this point has run once this returns.
    ANThread::perform([] {}, ns::WaitUntilDone::Yes);
    // The files go last, after the analytics thread has finished the work queued before. A removal
    // that fails, for instance because there is no file, is ignored.
    for (const char* name : { kANOlderStoreName, kANCurrentStoreName }) {
        if (auto path = ANDataStore::databaseFullPath(name))
            (void)ns::FileManager::defaultManager().removeItemAtPath(*path);
    }
}
