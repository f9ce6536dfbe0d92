/*
 * Loads the honored-apps information, sorts its apps by whether the device can open their schemes,
 * and hands out the results. A load stores the information, passes on its badge and analytics,
 * then asks for the apps. The sort runs on a global queue, visits the main thread for the scheme
 * questions, stores its three dictionaries and completes on the main thread. Held values are
 * answered at once on the calling thread. The lock is released before a completion or the hook
 * runs, so those may call back in.
 */
#include "kit/QVHonoredAppsProvider.h"

#include "kit/QVAppUtils.h"
#include "kit/QVContentFeed.h"
#include "kit/QVFile.h"
#include "kit/QVTracker.h"
#include "net/NetworkActivity.h"
#include "ns/DispatchQueue.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "ui/URLRouter.h"

QVHonoredAppsProvider& QVHonoredAppsProvider::defaultProvider()
{
    static auto* provider = new QVHonoredAppsProvider;
    return *provider;
}

std::optional<ns::Dictionary> QVHonoredAppsProvider::honoredInfo() const
{
    std::lock_guard lock(m_lock);
    return m_honoredInfo;
}

void QVHonoredAppsProvider::setHonoredInfo(std::optional<ns::Dictionary> info)
{
    std::lock_guard lock(m_lock);
    m_honoredInfo = std::move(info);
}

std::optional<ns::Dictionary> QVHonoredAppsProvider::honoredApps() const
{
    std::lock_guard lock(m_lock);
    return m_honoredApps;
}

std::optional<ns::Dictionary> QVHonoredAppsProvider::allApps() const
{
    std::lock_guard lock(m_lock);
    return m_allApps;
}

std::optional<ns::Dictionary> QVHonoredAppsProvider::installedApps() const
{
    std::lock_guard lock(m_lock);
    return m_installedApps;
}

// Needs exactly one endOperation on every path, or isBusyForTesting stays true.
void QVHonoredAppsProvider::beginOperation()
{
    std::lock_guard lock(m_lock);
    ++m_operationsInFlight;
}

void QVHonoredAppsProvider::endOperation()
{
    std::lock_guard lock(m_lock);
    --m_operationsInFlight;
}

bool QVHonoredAppsProvider::isBusyForTesting() const
{
    std::lock_guard lock(m_lock);
    return m_operationsInFlight > 0;
}

// The sort numbers are not rewound: setting back m_sortsStarted alone would make new sorts look
// older than the stored one. The operation count stays too, since operations under way will still
// lower it.
void QVHonoredAppsProvider::resetForTesting()
{
    std::lock_guard lock(m_lock);
    m_honoredInfo.reset();
    m_honoredApps.reset();
    m_allApps.reset();
    m_installedApps.reset();
}

void QVHonoredAppsProvider::setSortWillStoreHookForTesting(std::function<void()> hook)
{
    std::lock_guard lock(m_lock);
    m_sortWillStoreHook = std::move(hook);
}

void QVHonoredAppsProvider::getHonredInfoWithCompletion(InfoCompletion completion)
{
    getHonredInfoWithCachePolicy(0, std::move(completion));
}

void QVHonoredAppsProvider::getHonredInfoWithCachePolicy(unsigned cachePolicy, InfoCompletion completion)
{
    bool networkFirst = cachePolicy & QVFileCachePolicyNetworkFirst;
    if (!networkFirst) {
        if (auto info = honoredInfo()) {
            if (completion)
                completion(info);
            return;
        }
    }
    beginOperation();
    QVHonoredFeed.load(cachePolicy, [this, cachePolicy, completion](const std::optional<ns::Value>& answer) {
        if (!answer) {
            // A failed load keeps what is held: the caller hears of the failure, the screens keep
            // the last good information.
            if (completion)
                completion(std::nullopt);
            endOperation();
            return;
        }
        auto info = answer->dictionary();
        // Stored before the apps are asked for, so that getHonoredAppsWithCachePolicy finds it
        // held and sorts it instead of starting another load.
        setHonoredInfo(info);
        // The feed's badge: newer than the last visit of the More tab, it is announced.
        if (auto& badge = info.get("badge"); badge.isDictionary()) {
            auto& fields = badge.dictionary();
            QVAppUtils::setLastUpdateTimestamp(
                double(fields.get("timestamp").integerValue()), fields.get("num").integerValue(), "more");
        }
        QVTracker::sharedTracker().startTrackerWithSectionSet(info.get("analytics"));
        getHonoredAppsWithCachePolicy(cachePolicy, [this, completion](const ns::Dictionary&) {
            if (completion)
                completion(honoredInfo());
        });
        // The sort started above has already counted itself, so the count does not touch zero
        // between load and sort.
        endOperation();
    });
}

void QVHonoredAppsProvider::asyncRefreshHonredInfo()
{
    getHonredInfoWithCachePolicy(QVFileCachePolicyNetworkFirst, [](const std::optional<ns::Dictionary>& info) {
        ns::NotificationCenter::defaultCenter().post(
            QVHonoredInfoDidRefreshNotification, info ? ns::Value(*info) : ns::Value());
    });
}

// Collects the usable entries, asks about all their schemes in one batch, then files each entry by
// its answer. Without information all three dictionaries come back empty.
QVHonoredAppsProvider::SortedApps QVHonoredAppsProvider::sortApps(const std::optional<ns::Dictionary>& info)
{
    SortedApps sorted;
    if (!info)
        return sorted;
    struct Candidate {
        std::string identifier;
        std::string scheme;
        ns::Value entry;
    };
    std::vector<Candidate> candidates;
    for (auto& entry : info->get("apps").array()) {
        auto& schemes = entry["schemes"];
        auto& identifier = entry["hnd_id"];
        // Entries lacking a scheme or an identifier are left out. Either may be an integer, but a
        // real is accepted only as identifier.
        if (schemes.isNull() || identifier.isNull() || (!schemes.isString() && !schemes.isInteger()))
            continue;
        if (!identifier.isString() && !identifier.isInteger() && !identifier.isReal())
            continue;
        candidates.push_back({ identifier.stringValue(), schemes.stringValue(), entry });
    }
    // The platform answers scheme questions on the main thread.
    std::vector<bool> installed(candidates.size());
    auto ask = [&] {
        for (size_t i = 0; i < candidates.size(); ++i)
            installed[i] = ui::URLRouter::shared().canOpenURL(candidates[i].scheme);
    };
    // A sync to the main queue from the main thread would wait for itself, so there the questions
    // are asked directly.
    if (ns::Thread::isMainThread())
        ask();
    else
        ns::DispatchQueue::main()->sync(ask);
    // An app listed twice, first with a scheme that opens and then with one that does not, is
    // filed as installed and then moved to notInstalled, so the two never share an identifier.
    for (size_t i = 0; i < candidates.size(); ++i) {
        auto& candidate = candidates[i];
        (installed[i] ? sorted.installed : sorted.notInstalled).set(candidate.identifier, candidate.entry);
        // A later entry of the same app replaces the earlier one in every dictionary.
        (installed[i] ? sorted.notInstalled : sorted.installed).remove(candidate.identifier);
        sorted.all.set(candidate.identifier, candidate.entry);
    }
    return sorted;
}

void QVHonoredAppsProvider::getHonoredAppsWithCompletion(AppsCompletion completion)
{
    getHonoredAppsWithCachePolicy(0, std::move(completion));
}

void QVHonoredAppsProvider::getHonoredAppsWithCachePolicy(unsigned cachePolicy, AppsCompletion completion)
{
    if (!(cachePolicy & QVFileCachePolicyNetworkFirst)) {
        if (auto apps = honoredApps()) {
            if (completion)
                completion(*apps);
            return;
        }
    }
    beginOperation();
    // Asked without the network-first bit even when this call carries it.
    // getHonredInfoWithCachePolicy calls here after each answered load, so passing the bit back
    // would make the two methods load for each other without end.
    getHonredInfoWithCompletion([this, completion](const std::optional<ns::Dictionary>&) {
        // The information is read as the sort takes its number: a sort with a later number never
        // sorts older information.
        uint64_t sort;
        std::optional<ns::Dictionary> info;
        {
            std::lock_guard lock(m_lock);
            sort = ++m_sortsStarted;
            info = m_honoredInfo;
        }
        // The feed's answer is handed on only once it is sorted: the load counts until then.
        ns::DispatchQueue::global()->async(
            [this, info, completion, sort, load = net::NetworkActivity::beginLoad()]() mutable {
                // Runs without the lock: it waits for the main thread, which may itself be waiting
                // for m_lock in a getter, and the two would deadlock.
                auto sorted = sortApps(info);
                std::function<void()> hook;
                {
                    std::lock_guard lock(m_lock);
                    hook = m_sortWillStoreHook;
                }
                if (hook)
                    hook();
                {
                    std::lock_guard lock(m_lock);
                    // Sorts overlap (a refresh starts one while another is asking about schemes); one
                    // that started earlier sorted older information and must not replace a newer result.
                    if (sort > m_storedSort) {
                        m_storedSort = sort;
                        m_allApps = std::move(sorted.all);
                        m_honoredApps = std::move(sorted.notInstalled);
                        m_installedApps = std::move(sorted.installed);
                    }
                }
                // Hands on the stored result, not this sort's own: if sort 2 stored first, sort 1
                // was dropped above and its caller gets the apps of sort 2.
                ns::DispatchQueue::main()->sync([this, completion] {
                    if (completion)
                        completion(honoredApps().value_or(ns::Dictionary()));
                });
                // The sync above returns only after the completion has run, so neither the busy
                // count nor the load ends before it.
                endOperation();
                load.reset();
            });
    });
}

void QVHonoredAppsProvider::getAllAppsWithCompletion(AppsCompletion completion)
{
    if (auto apps = allApps()) {
        if (completion)
            completion(*apps);
        return;
    }
    // One sort fills all three dictionaries, so asking for the honored apps brings these too. The
    // argument holds only the apps not installed, hence the read from allApps.
    getHonoredAppsWithCompletion([this, completion](const ns::Dictionary&) {
        if (completion)
            completion(allApps().value_or(ns::Dictionary()));
    });
}

void QVHonoredAppsProvider::getInstalledAppsWithCompletion(AppsCompletion completion)
{
    if (auto apps = installedApps()) {
        if (completion)
            completion(*apps);
        return;
    }
    getHonoredAppsWithCompletion([this, completion](const ns::Dictionary&) {
        if (completion)
            completion(installedApps().value_or(ns::Dictionary()));
    });
}
