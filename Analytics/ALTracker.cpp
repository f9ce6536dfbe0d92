/*
 * Takes in pageviews, events, orders and settings under m_lock and hands the resulting ALEvent
 * records to a serial queue, where the hit store is opened, written, read and closed. A dispatch,
 * asked for by a caller or the repeating timer, reads the stored hits on that queue and passes
 * them to the data dispatcher; each hit it confirms comes back through a callback that queues the
 * deletion. StoreSide carries the store and the figures published for other threads, while Private
 * holds the state of one run from start to stop. Tracking calls before a start answer
 * kALErrorNotStarted.
 */
#include "Analytics/ALTracker.h"

#include "Analytics/ALAdHitIdGenerator.h"
#include "Analytics/ALErrors.h"
#include "Analytics/ALHitBuilder.h"
#include "Analytics/ALOptOut.h"
#include "Analytics/ALPersistentHitStore.h"
#include "Analytics/ALUtils.h"
#include "ns/DispatchQueue.h"
#include "ns/Log.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/Timer.h"
#include "ui/Application.h"

#include <atomic>
#include <cmath>
#include <map>
#include <set>

// The store and its hit builder, touched only on the tracker's store queue, and what the queue
// tells the other threads of them after each piece of work.
struct ALTracker::StoreSide {
    // Shared with the store, so account IDs set here on the queue reach the builder the store was
    // given.
    std::shared_ptr<ALHitBuilder> hitBuilder { std::make_shared<ALHitBuilder>() };
    std::unique_ptr<ALPersistentHitStore> store;

    // The hits stored, and the work handed over that may change their number and has not run yet
    // (the opening, events): none of either means there is nothing to send.
    std::atomic<unsigned> storedHits { 0 };
    // Raised before a task is queued and lowered after that task has published. A reader that sees
    // 0 here can therefore rely on storedHits.
    std::atomic<unsigned> pending { 0 };
    // The store was opened without its file.
    std::atomic<bool> withoutDatabase { false };

    mutable std::mutex lock;
    // Guarded by lock.
    std::optional<std::string> visitorIDForAds;
    std::optional<std::string> sessionIDForAds;
    // The first failure since storedForTesting() last took one; later ones are only logged.
    std::optional<ns::Error> failure;

    // On the queue, after each piece of work.
    void publish()
    {
        // With the store closed, this publishes no hits, no missing database and no IDs.
        storedHits = store ? store->storedHits() : 0;
        withoutDatabase = store && !store->hasDatabase();
        std::lock_guard guard(lock);
        visitorIDForAds = store ? store->visitorIDForAds() : std::nullopt;
        sessionIDForAds = store ? store->sessionIDForAds() : std::nullopt;
    }
    void failed(const char* what, const ns::Error& error)
    {
        ns::log("Error: Failed to store %s: %@", what, error.description());
        std::lock_guard guard(lock);
        if (!failure)
            failure = error;
    }
};

// What one look at the store found. `stored` is counted before the hits already confirmed sent are
// taken out, so it can be larger than the size of `hits`.
struct ALTracker::HitsRead {
    unsigned stored { 0 };
    std::vector<ALHit> hits;
};

// The state of one run. It is held by shared_ptr, as a dispatch or a callback in progress may need
// it a little longer than m_private does.
struct ALTracker::Private {
    int dispatchPeriod { -1 };
    std::shared_ptr<ns::Timer> dispatchTaskTimer;
    std::weak_ptr<ALTrackerDelegate> delegate;
    unsigned eventsAccepted { 0 };
    // The events accepted when the running dispatch asked for the hits.
    unsigned eventsAtDispatch { 0 };
    unsigned hitsDispatched { 0 };
    // Not 0 while hits are out with the dispatcher, which also makes dispatch() turn further calls
    // away.
    unsigned hitsBeingDispatched { 0 };
    std::vector<std::string> accountIDs;
    std::shared_ptr<StoreSide> store;
    std::unique_ptr<ALDataDispatcher> dataDispatcher;
    // Null until a variable is set; the next pageview or event that is stored takes the whole
    // buffer with it.
    std::shared_ptr<ALCustomVariableBuffer> customVars;
    // Set when a dispatch found nothing to send and stopped the timer; the next event starts the
    // timer again.
    bool powerSaveMode { false };
    bool useServerTime { false };
    // Keyed by order ID, and the items below by order ID and then SKU, so adding the same key
    // again replaces the entry.
    std::map<std::string, ALTransaction> transactionQueue;
    std::map<std::string, std::map<std::string, ALItem>> itemQueue;
    std::shared_ptr<ALAdHitIdGenerator> hitIdGenerator;
    std::optional<std::string> lastPagePath;

    // Runs when the last holder lets go, which can be later than the stop itself.
    ~Private()
    {
        if (dispatchTaskTimer)
            dispatchTaskTimer->invalidate();
        if (dataDispatcher)
            dataDispatcher->cancelDispatch();
        ALAdNetInfo::sharedALAdNetInfo().setAdHitId(0);
    }
};

namespace {

ns::Error trackerError(int64_t code) { return ns::Error(kALTrackerErrorDomain, code); }

void debugLog(std::string_view message)
{
    if (ALUtils::debugEnabled())
        ns::logMessage(message);
}

} // namespace

ALTracker& ALTracker::sharedTracker()
{
    // Never destroyed, so store tasks that capture `this` cannot outlive the instance.
    static ALTracker* instance = new ALTracker;
    return *instance;
}

ALTracker::ALTracker()
    : m_storeQueue(ns::DispatchQueue::createSerial("ALTracker.hitStore"))
{
}

bool ALTracker::isRunning() const
{
    std::lock_guard guard(m_lock);
    return m_private != nullptr;
}

void ALTracker::startTrackerWithAccountID(
    const std::string& accountIDs, int dispatchPeriod, std::weak_ptr<ALTrackerDelegate> delegate)
{
    std::lock_guard guard(m_lock);
    // A start while already running keeps the store, the dispatcher and the event count. It
    // replaces the accounts, the delegate and the period, and begins a new session.
    if (!m_private) {
        auto state = std::make_shared<Private>();
        auto side = state->store = std::make_shared<StoreSide>();
        side->pending += 1;
        // The settings are copied into the task, because the queue does not hold m_lock and must
        // not read the members.
        m_storeQueue->async([side, anonymizeIp = m_anonymizeIp, sampleRate = m_sampleRate] {
            side->store = std::make_unique<ALPersistentHitStore>(side->hitBuilder);
            side->store->setAnonymizeIp(anonymizeIp);
            side->store->setSampleRate(sampleRate);
            side->publish();
            side->pending -= 1;
        });
        // Product and version are taken here, so a later setProduct() or setVersion() counts from
        // the next state on.
        state->dataDispatcher = std::make_unique<ALDataDispatcher>(this, m_product, m_version);
        state->dataDispatcher->setDryRun(m_dryRun);
        state->hitIdGenerator = std::make_shared<ALAdHitIdGenerator>();
        if (m_destinationHost)
            state->dataDispatcher->setDestinationHost(*m_destinationHost);
        if (m_destinationPort != 0)
            state->dataDispatcher->setDestinationPort(m_destinationPort);
        if (m_destinationPathPrefix)
            state->dataDispatcher->setDestinationPathPrefix(*m_destinationPathPrefix);
        // The destination now lives in the dispatcher. After a stop these are empty, so the next
        // start uses the defaults unless they are set again; dry run, IP anonymizing and sample
        // rate carry over.
        m_destinationHost.reset();
        m_destinationPort = 0;
        m_destinationPathPrefix.reset();
        m_private = std::move(state);
    }
    // "A,B" gives two accounts, and accountIDForAfma() answers the first of them, "A".
    auto ids = ns::componentsSeparatedByString(accountIDs, ",");
    m_private->accountIDs = ids;
    auto side = m_private->store;
    side->pending += 1;
    // The queue is serial, so on a first start this runs after the task that opens the store.
    m_storeQueue->async([side, ids = std::move(ids)]() mutable {
        side->hitBuilder->setAccountIDs(std::move(ids));
        if (side->store) {
            side->store->startNewSession();
            // The store opened before the accounts were known: events of its older layout become
            // hits now.
            side->store->convertOlderEvents();
        }
        side->publish();
        side->pending -= 1;
    });
    m_private->delegate = std::move(delegate);
    m_private->dispatchPeriod = dispatchPeriod;
    // A period of 0 or less means no timer, also when one was running from an earlier start.
    if (dispatchPeriod > 0)
        startTimer();
    else
        stopTimer();
}

// Expects m_lock held. m_private is emptied first, so from here on the tracker counts as stopped;
// events already queued are still stored before the closing task runs.
void ALTracker::releaseState()
{
    auto state = std::move(m_private);
    if (!state)
        return;
    if (state->dispatchTaskTimer) {
        state->dispatchTaskTimer->invalidate();
        state->dispatchTaskTimer.reset();
    }
    closeStore(state->store);
    if (m_callbackDepth > 0) {
        // A dispatcher callback is on the stack: the dispatcher must outlive it, so the state goes
        // on a later turn. Its connection closes now.
        state->dataDispatcher->cancelDispatch();
        ns::RunLoop::current()->perform([state] {});
    }
}

void ALTracker::closeStore(std::shared_ptr<StoreSide> side)
{
    // The application stops the tracker as it leaves for the background or quits: the events handed
    // over before, and the closing, are finished within the time the device gives a background task.
    auto task = std::make_shared<std::atomic<ui::Application::BackgroundTaskIdentifier>>(
        ui::Application::UIBackgroundTaskInvalid);
    // Both the expiration handler and the closing task call this. The exchange hands the
    // identifier to whichever comes first, and the other gets the invalid one, so the task is not
    // ended twice.
    auto endTask
        = [task] { ui::Application::endBackgroundTask(task->exchange(ui::Application::UIBackgroundTaskInvalid)); };
    task->store(ui::Application::beginBackgroundTaskWithExpirationHandler(endTask));
    m_storeQueue->async([side = std::move(side), endTask] {
        side->store.reset();
        // Clears the published count and IDs for whoever still holds this StoreSide.
        side->publish();
        endTask();
    });
}

void ALTracker::forgetSentHitsForTesting()
{
    // m_sentButStored is touched only on the store queue, hence the trip there.
    m_storeQueue->sync([this] { m_sentButStored.clear(); });
}

void ALTracker::waitForStoreForTesting() const
{
    // An empty task on a serial queue returns once everything queued before it has run.
    m_storeQueue->sync([] {});
}

ALPersistentHitStore* ALTracker::persistentHitStoreForTesting() const
{
    std::shared_ptr<StoreSide> side;
    {
        std::lock_guard guard(m_lock);
        if (!m_private)
            return nullptr;
        side = m_private->store;
    }
    waitForStoreForTesting();
    // The pointer is good until the closing task of a stop resets the store.
    return side->store.get();
}

ns::ErrorOr<void> ALTracker::storedForTesting()
{
    std::shared_ptr<StoreSide> side;
    {
        std::lock_guard guard(m_lock);
        if (!m_private)
            return trackerError(kALErrorNotStarted);
        side = m_private->store;
    }
    waitForStoreForTesting();
    std::lock_guard guard(side->lock);
    // Taking the failure also clears it, so each one is reported once.
    if (auto failure = std::exchange(side->failure, std::nullopt))
        return *failure;
    return {};
}

// Expects m_lock held and a running tracker. The queue reads the event later on its own thread, so
// it must be complete before it is passed in and not be changed afterwards.
void ALTracker::storeEvent(std::shared_ptr<ALEvent> event)
{
    auto side = m_private->store;
    side->pending += 1;
    m_storeQueue->async([side, event = std::move(event)] {
        auto stored
            = side->store ? side->store->persistEvent(*event) : ns::ErrorOr<void>(trackerError(kALErrorNotStarted));
        if (stored.isError())
            side->failed("an event", stored.error());
        side->publish();
        side->pending -= 1;
    });
}

void ALTracker::stopTracker()
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return;
    releaseState();
}

void ALTracker::startTimer()
{
    // Stopping first means a repeated start replaces the timer instead of leaving two of them
    // running.
    stopTimer();
    if (!m_private || m_private->dispatchPeriod <= 0)
        return;
    m_private->dispatchTaskTimer = ns::Timer::scheduled(
        double(m_private->dispatchPeriod), ns::Timer::Repeats::Yes, [](ns::Timer&) { sharedTracker().dispatch(); });
}

void ALTracker::stopTimer()
{
    if (!m_private || !m_private->dispatchTaskTimer)
        return;
    m_private->dispatchTaskTimer->invalidate();
    m_private->dispatchTaskTimer.reset();
}

void ALTracker::resetPowerSaveMode()
{
    // With a period of 0 or less there is no timer to bring back, and the flag stays as it is.
    if (m_private && m_private->powerSaveMode && m_private->dispatchPeriod > 0) {
        m_private->powerSaveMode = false;
        startTimer();
    }
}

ns::ErrorOr<void> ALTracker::validateEvent(const ALEvent& event)
{
    if (!event.category)
        return trackerError(kALErrorInvalidInput);
    // A pageview needs a path, and each other kind needs an action, though an empty one will do.
    if (event.kind == ALEventKind::Pageview ? !event.pagePath : !event.action)
        return trackerError(kALErrorInvalidInput);
    // Checked last, so malformed input does not use up the allowance. The count before the
    // increment is compared: with a limit of N, counts 0 to N - 1 pass. It begins again at 0 only
    // with a new state.
    if (m_private->eventsAccepted++ >= kMaxEventsPerSession)
        return trackerError(kALErrorTooManyEvents);
    return {};
}

// Expects m_lock held. With `store` false the checked event comes back unsent, for the caller to
// complete and pass to storeEvent() itself; custom variables and the ad hit ID are then left out.
ns::ErrorOr<std::shared_ptr<ALEvent>> ALTracker::createEvent(ALEventKind kind,
    const std::optional<std::string>& pagePath, const std::optional<std::string>& category,
    const std::optional<std::string>& action, const std::optional<std::string>& label, int value, bool store)
{
    auto event = std::make_shared<ALEvent>(kind, pagePath, category, action, label, value);
    // NS_TRY leaves only this lambda on an error, so resetPowerSaveMode() below runs in either
    // case.
    auto result = [&]() -> ns::ErrorOr<std::shared_ptr<ALEvent>> {
        NS_TRY(validateEvent(*event));
        event->useServerTime = m_private->useServerTime;
        if (!store)
            return event;
        // The variables go with this one event; the next has none unless they are set again.
        event->customVariableBuffer = std::move(m_private->customVars);
        m_private->customVars.reset();
        event->adHitId = m_private->hitIdGenerator ? m_private->hitIdGenerator->adHitId() : 0;
        storeEvent(event);
        return event;
    }();
    resetPowerSaveMode();
    return result;
}

ns::ErrorOr<void> ALTracker::trackPageview(const std::optional<std::string>& pagePath)
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return trackerError(kALErrorNotStarted);
    if (!pagePath)
        return trackerError(kALErrorInvalidInput);
    auto path = *pagePath;
    // "home" becomes "/home", and an empty path becomes "/".
    if (path.empty() || path[0] != '/')
        path = "/" + path;
    // Remembered before the opt-out check, because trackEvent() gives its events the path of the
    // latest pageview.
    m_private->lastPagePath = path;
    // Opting out is not an error: the call succeeds and stores nothing.
    if (ALOptOut::isOptOutAppPresent())
        return {};
    NS_TRY(createEvent(
        ALEventKind::Pageview, path, std::string(kALPageviewCategory), std::nullopt, std::nullopt, 0, true));
    return {};
}

ns::ErrorOr<void> ALTracker::trackEvent(const std::optional<std::string>& category,
    const std::optional<std::string>& action, const std::optional<std::string>& label, int value)
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return trackerError(kALErrorNotStarted);
    if (ALOptOut::isOptOutAppPresent())
        return {};
    // Before the first pageview of this state the path is empty, which validateEvent() accepts for
    // an event.
    NS_TRY(createEvent(ALEventKind::Event, m_private->lastPagePath, category, action, label, value, true));
    return {};
}

ns::ErrorOr<void> ALTracker::setCustomVariableAtIndex(
    unsigned index, const std::optional<std::string>& name, const std::optional<std::string>& value, int scope)
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return trackerError(kALErrorNotStarted);
    // Lengths count UTF-16 units, not characters: 64 plain letters fit, while an emoji of two
    // units fits 32 times at most.
    if (index == 0 || index > kALMaxCustomVariables || !name || ns::utf16Length(*name) > 64 || !value
        || ns::utf16Length(*value) > 64 || scope <= 0 || scope > 3)
        return trackerError(kALErrorInvalidInput);
    if (!m_private->customVars)
        m_private->customVars = std::make_shared<ALCustomVariableBuffer>();
    if (!m_private->customVars->addCustomVariable(ALCustomVariable(index, *name, *value, scope)))
        return trackerError(kALErrorInvalidInput);
    return {};
}

std::optional<std::string> ALTracker::getVisitorCustomVarAtIndex(unsigned index)
{
    std::lock_guard guard(m_lock);
    if (!m_private) {
        ns::log("Error: getVisitorCustomVarAtIndex called when tracker is not started");
        return std::nullopt;
    }
    if (index == 0 || index > kALMaxCustomVariables) {
        ns::log("Error: index must be between 1 and kALMaxCustomVariables");
        return std::nullopt;
    }
    std::optional<std::string> value;
    auto side = m_private->store;
    // Waits for all the work queued earlier, so the answer reflects it. m_lock stays held
    // meanwhile, so a store task must not take m_lock.
    m_storeQueue->sync([&] {
        if (side->store)
            value = side->store->visitorCustomVarAtIndex(index);
    });
    return value;
}

ns::ErrorOr<void> ALTracker::addTransaction(const std::optional<std::string>& orderID, double totalPrice,
    const std::optional<std::string>& storeName, double totalTax, double shippingCost)
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return trackerError(kALErrorNotStarted);
    if (!orderID || orderID->empty())
        return trackerError(kALErrorInvalidInput);
    // The same order ID replaces the earlier transaction; items queued for that order stay.
    m_private->transactionQueue.insert_or_assign(
        *orderID, ALTransaction(*orderID, storeName, totalPrice, totalTax, shippingCost));
    return {};
}

ns::ErrorOr<void> ALTracker::addItem(const std::optional<std::string>& orderID,
    const std::optional<std::string>& itemSKU, double itemPrice, double itemCount,
    const std::optional<std::string>& itemName, const std::optional<std::string>& itemCategory)
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return trackerError(kALErrorNotStarted);
    if (!orderID || orderID->empty() || !itemSKU || itemSKU->empty())
        return trackerError(kALErrorInvalidInput);
    // Counts outside int's range (or not numbers at all) are not counts.
    if (!std::isfinite(itemCount) || itemCount <= double(INT32_MIN) - 1 || itemCount >= double(INT32_MAX) + 1)
        return trackerError(kALErrorInvalidInput);
    // trackTransactions() finds items by walking the transactions, so an item without one gets a
    // transaction with zero totals. A later addTransaction() for the order replaces it.
    if (!m_private->transactionQueue.contains(*orderID))
        m_private->transactionQueue.emplace(*orderID, ALTransaction(*orderID, std::nullopt, 0, 0, 0));
    // The same SKU in one order replaces the item and does not add up: a count of 2 and then 3
    // leaves 3.
    m_private->itemQueue[*orderID].insert_or_assign(*itemSKU,
        ALItem { *orderID, *itemSKU, itemName, itemCategory, itemPrice, static_cast<int>(std::trunc(itemCount)) });
    return {};
}

ns::ErrorOr<void> ALTracker::trackTransactions()
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return trackerError(kALErrorNotStarted);
    if (ALOptOut::isOptOutAppPresent())
        return {};
    // Taken out before any event is made, so a later call does not send the same orders again.
    // While opted out, the return above leaves them queued.
    auto transactions = std::move(m_private->transactionQueue);
    auto items = std::move(m_private->itemQueue);
    m_private->transactionQueue.clear();
    m_private->itemQueue.clear();
    for (auto& [orderID, transaction] : transactions) {
        // The action is an empty string because validateEvent() refuses a missing one.
        auto event = NS_TRY(createEvent(ALEventKind::Transaction, std::nullopt, std::string(kALTransactionCategory),
            std::string(), std::string(), -1, false));
        // Filled in before storeEvent(), after which the queue may read the event at any moment.
        event->transaction = transaction;
        storeEvent(event);
        auto found = items.find(orderID);
        if (found == items.end())
            continue;
        // Items are queued behind their own transaction, in the order of their SKUs.
        for (auto& [sku, item] : found->second) {
            auto itemEvent = NS_TRY(createEvent(ALEventKind::Item, std::nullopt, std::string(kALItemCategory),
                std::string(), std::string(), -1, false));
            itemEvent->item = item;
            storeEvent(itemEvent);
        }
    }
    return {};
}

ns::ErrorOr<void> ALTracker::clearTransactions()
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return trackerError(kALErrorNotStarted);
    m_private->transactionQueue.clear();
    m_private->itemQueue.clear();
    return {};
}

ns::ErrorOr<void> ALTracker::setReferrer(const std::optional<std::string>& campaign)
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return trackerError(kALErrorNotStarted);
    // Checked here so that a malformed campaign is answered to the caller at once; a failure while
    // storing happens later and can only be recorded.
    if (!ALPersistentHitStore::formatReferrer(campaign))
        return trackerError(kALErrorInvalidInput);
    auto side = m_private->store;
    // The flag can be relied on only when no opening is outstanding. With work still pending the
    // task is queued, and an error from the store goes to failed().
    if (side->pending == 0 && side->withoutDatabase)
        return trackerError(kALErrorReferrerWithoutDatabase);
    // Not counted in `pending`, as a referrer does not change the number of stored hits.
    m_storeQueue->async([side, campaign] {
        if (!side->store)
            return;
        if (auto stored = side->store->setReferrer(campaign); stored.isError())
            side->failed("the referrer", stored.error());
        side->publish();
    });
    return {};
}

bool ALTracker::dispatch()
{
    debugLog("dispatch called");
    std::lock_guard guard(m_lock);
    return dispatch(false, 0);
}

bool ALTracker::dispatchSynchronous(double timeout)
{
    debugLog("synchronous dispatch called");
    std::lock_guard guard(m_lock);
    return dispatch(true, timeout);
}

// Expects m_lock held. In line the answer is the dispatcher's result; otherwise true means that
// the reading of the hits was queued, not that a hit was sent.
bool ALTracker::dispatch(bool synchronous, double timeout)
{
    if (!m_private) {
        debugLog("dispatch called while tracker is not active");
        return false;
    }
    if (m_private->hitsBeingDispatched != 0 || m_private->dataDispatcher->isDispatching()) {
        debugLog("dispatch called while dispatcher was busy");
        return false;
    }
    // Held locally, so that a stop from a delegate's callback does not destroy the state while
    // this function still uses it.
    auto state = m_private;
    auto side = state->store;
    auto nothingToDispatch = [&] {
        debugLog("dispatch called with nothing to dispatch");
        // The timer rests until an event arrives, so an idle application is not woken for nothing.
        stopTimer();
        state->powerSaveMode = true;
        return false;
    };
    // The order matters: each counted task publishes its number before lowering `pending`. Read
    // the other way round, a task finishing in between could hide its new hit.
    if (side->pending == 0 && side->storedHits == 0)
        return nothingToDispatch();
    if (synchronous) {
        HitsRead read;
        m_storeQueue->sync([&] { read = readHitsToSend(*side); });
        if (read.stored == 0)
            return nothingToDispatch();
        state->hitsBeingDispatched = read.stored;
        state->hitsDispatched = 0;
        bool result = state->dataDispatcher->dispatchHitsSynchronously(std::move(read.hits), timeout);
        // Cleared here too, so the tracker does not stay busy if the run ends without a completion
        // callback.
        state->hitsBeingDispatched = 0;
        // The hits confirmed are deleted before this returns.
        m_storeQueue->sync([] {});
        return result;
    }
    if (!state->dataDispatcher->prepareDispatch())
        return false;
    // Lets hitsRead() tell whether an event came in while the store was being read.
    state->eventsAtDispatch = state->eventsAccepted;
    std::weak_ptr<Private> weak = state;
    // The run loop is taken here, on the calling thread, and not inside the task, so hitsRead()
    // comes back to the thread that asked. The weak pointer lets a stop free the state meanwhile.
    m_storeQueue->async([this, side, weak, runLoop = ns::RunLoop::current()] {
        auto read = readHitsToSend(*side);
        runLoop->perform([this, weak, read = std::move(read)]() mutable { hitsRead(weak, std::move(read)); });
    });
    return true;
}

// Runs on the store queue, the only place where the store and m_sentButStored may be touched.
ALTracker::HitsRead ALTracker::readHitsToSend(StoreSide& side)
{
    HitsRead read;
    auto* store = side.store.get();
    if (!store)
        return read;
    read.stored = store->storedHits();
    if (read.stored == 0)
        return read;
    auto hits = store->peekHits(-1);
    // A hit confirmed sent whose deletion failed is deleted again instead of being sent again; one
    // no longer in the store is forgotten.
    std::set<SentHit> stillStored;
    std::erase_if(hits, [&](const ALHit& hit) {
        // The set belongs to the tracker and outlives a single store, so path, ID and text must
        // all match; an ID alone would not tell the hits of two stores apart.
        SentHit sent { store->path(), hit.hitId, hit.hitString };
        if (!m_sentButStored.contains(sent))
            return false;
        // If the deletion fails again the entry is kept for the next attempt; the hit is left out
        // of this dispatch either way.
        if (!store->deleteHit(hit.hitId))
            stillStored.insert(std::move(sent));
        return true;
    });
    // Entries that matched no stored hit, or were deleted now, disappear with the old set.
    m_sentButStored = std::move(stillStored);
    side.publish();
    if (ALUtils::debugEnabled())
        ns::log("dispatching %d hits", int(hits.size()));
    read.hits = std::move(hits);
    return read;
}

void ALTracker::hitsRead(const std::weak_ptr<Private>& weak, HitsRead read)
{
    std::lock_guard guard(m_lock);
    auto state = weak.lock();
    // A state stopped meanwhile cancelled its dispatch; its hits stay stored.
    if (!state || state != m_private)
        return;
    if (read.stored == 0) {
        debugLog("dispatch called with nothing to dispatch");
        // Takes back the prepareDispatch() made when this read was queued.
        state->dataDispatcher->cancelDispatch();
        // An event accepted since the dispatch asked keeps the timer going.
        if (state->eventsAccepted == state->eventsAtDispatch) {
            stopTimer();
            state->powerSaveMode = true;
        }
        return;
    }
    // Set before the hits are handed over, because the dispatcher's callbacks count against these
    // numbers.
    state->hitsBeingDispatched = read.stored;
    state->hitsDispatched = 0;
    state->dataDispatcher->dispatchHits(std::move(read.hits));
}

void ALTracker::dataDispatcherDispatched(ALDataDispatcher& dispatcher, const ALHit& hit)
{
    auto state = m_private;
    if (!state || state->dataDispatcher.get() != &dispatcher)
        return; // a dispatch of a state that was stopped
    // While this is above 0, a stop made by the delegate keeps the dispatcher alive until a later
    // turn of the run loop.
    ++m_callbackDepth;
    // Queued before the delegate is called: if the delegate stops the tracker, the deletion still
    // runs ahead of the closing. The hit is copied, as the task may run after this call has
    // returned.
    m_storeQueue->async([this, side = state->store, hit] {
        if (!side->store)
            return;
        // A hit that stays stored after being sent is remembered, so that the next read deletes it
        // instead of sending it twice.
        if (!side->store->deleteHit(hit.hitId))
            m_sentButStored.insert({ side->store->path(), hit.hitId, hit.hitString });
        side->publish();
    });
    state->hitsDispatched += 1;
    // The delegate gets the text as it was sent, or the stored text when none was recorded.
    if (auto delegate = state->delegate.lock())
        delegate->hitDispatched(hit.sentString.empty() ? hit.hitString : hit.sentString);
    --m_callbackDepth;
}

void ALTracker::dataDispatcherDidComplete(ALDataDispatcher& dispatcher)
{
    auto state = m_private;
    if (!state || state->dataDispatcher.get() != &dispatcher)
        return;
    // Both counts are copied and the busy mark is cleared before the delegate is called, since a
    // new dispatch from there would overwrite them.
    unsigned atStart = state->hitsBeingDispatched;
    unsigned sent = state->hitsDispatched;
    state->hitsBeingDispatched = 0;
    ++m_callbackDepth;
    // With 5 hits at the start and 3 sent, the delegate hears 3 and 2. The comparison keeps the
    // unsigned difference from wrapping below 0.
    if (auto delegate = state->delegate.lock())
        delegate->trackerDispatchDidComplete(*this, sent, atStart > sent ? atStart - sent : 0);
    --m_callbackDepth;
}

int ALTracker::dispatchPeriod() const
{
    std::lock_guard guard(m_lock);
    return m_private ? m_private->dispatchPeriod : 0;
}

void ALTracker::setDispatchPeriod(int seconds)
{
    std::lock_guard guard(m_lock);
    // Before a start the value is dropped, as startTrackerWithAccountID() brings its own period.
    if (!m_private)
        return;
    if (m_private->dispatchPeriod > 0)
        stopTimer();
    m_private->dispatchPeriod = seconds;
    if (seconds > 0)
        startTimer();
}

void ALTracker::setUseServerTime(bool value)
{
    std::lock_guard guard(m_lock);
    // Applies to events created from now on, as createEvent() copies the flag into each. A new
    // state starts with it off.
    if (m_private)
        m_private->useServerTime = value;
}

void ALTracker::setHitIdGenerator(std::shared_ptr<ALAdHitIdGenerator> generator)
{
    std::lock_guard guard(m_lock);
    if (m_private)
        m_private->hitIdGenerator = std::move(generator);
}

std::optional<std::string> ALTracker::accountIDForAfma() const
{
    std::lock_guard guard(m_lock);
    if (!m_private || m_private->accountIDs.empty())
        return std::nullopt;
    return m_private->accountIDs.front();
}

std::optional<std::string> ALTracker::sessionIDForAds() const
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return std::nullopt;
    // Taken after m_lock, an order to keep wherever both are needed. The value is the one last
    // published, so it may lag behind work still queued.
    std::lock_guard published(m_private->store->lock);
    return m_private->store->sessionIDForAds;
}

std::optional<std::string> ALTracker::visitorIDForAds() const
{
    std::lock_guard guard(m_lock);
    if (!m_private)
        return std::nullopt;
    std::lock_guard published(m_private->store->lock);
    return m_private->store->visitorIDForAds;
}

ALDataDispatcher* ALTracker::getDispatcher() const
{
    std::lock_guard guard(m_lock);
    // The dispatcher belongs to the running state; the pointer must not be kept beyond a stop.
    return m_private ? m_private->dataDispatcher.get() : nullptr;
}

bool ALTracker::debug() const { return ALUtils::debugEnabled(); }

void ALTracker::setDebug(bool value) { ALUtils::setDebugEnabled(value); }

bool ALTracker::dryRun() const
{
    std::lock_guard guard(m_lock);
    return m_dryRun;
}

void ALTracker::setDryRun(bool value)
{
    std::lock_guard guard(m_lock);
    // Kept for later starts as well as passed to the dispatcher in use.
    m_dryRun = value;
    if (m_private)
        m_private->dataDispatcher->setDryRun(value);
}

bool ALTracker::anonymizeIp() const
{
    std::lock_guard guard(m_lock);
    return m_anonymizeIp;
}

void ALTracker::setAnonymizeIp(bool value)
{
    std::lock_guard guard(m_lock);
    m_anonymizeIp = value;
    if (m_private) {
        // The store may be touched only on its queue, so the change takes its turn behind the
        // events already handed over.
        m_storeQueue->async([side = m_private->store, value] {
            if (side->store)
                side->store->setAnonymizeIp(value);
        });
    }
}

unsigned ALTracker::sampleRate() const
{
    std::lock_guard guard(m_lock);
    return m_sampleRate;
}

void ALTracker::setSampleRate(unsigned rate)
{
    std::lock_guard guard(m_lock);
    // An invalid rate leaves the earlier one in force. A negative argument turns into a huge
    // unsigned number and is refused here too.
    if (rate > 100) {
        ns::log("Invalid sample rate: %d (should be between 0 and 100)", int(rate));
        return;
    }
    m_sampleRate = rate;
    if (m_private) {
        m_storeQueue->async([side = m_private->store, rate] {
            if (side->store)
                side->store->setSampleRate(rate);
        });
    }
}

std::string ALTracker::product() const
{
    std::lock_guard guard(m_lock);
    return m_product;
}

void ALTracker::setProduct(std::string value)
{
    std::lock_guard guard(m_lock);
    // A running dispatcher keeps the value it was created with.
    m_product = std::move(value);
}

std::string ALTracker::version() const
{
    std::lock_guard guard(m_lock);
    return m_version;
}

void ALTracker::setVersion(std::string value)
{
    std::lock_guard guard(m_lock);
    m_version = std::move(value);
}

std::string ALTracker::destinationHost() const
{
    std::lock_guard guard(m_lock);
    // While running, the dispatcher holds the destination; before a start, it is the value set for
    // the next one or else the default.
    if (m_private)
        return m_private->dataDispatcher->destinationHost();
    return m_destinationHost.value_or(kALDefaultDestinationHost);
}

void ALTracker::setDestinationHost(std::string host)
{
    std::lock_guard guard(m_lock);
    if (m_private)
        m_private->dataDispatcher->setDestinationHost(std::move(host));
    else
        m_destinationHost = std::move(host);
}

unsigned ALTracker::destinationPort() const
{
    std::lock_guard guard(m_lock);
    if (m_private)
        return m_private->dataDispatcher->destinationPort();
    // A port of 0 stands for "not set", here and when a start decides what to hand to the
    // dispatcher.
    return m_destinationPort ? m_destinationPort : 80;
}

void ALTracker::setDestinationPort(unsigned port)
{
    std::lock_guard guard(m_lock);
    if (m_private)
        m_private->dataDispatcher->setDestinationPort(port);
    else
        m_destinationPort = port;
}

std::string ALTracker::destinationPathPrefix() const
{
    std::lock_guard guard(m_lock);
    if (m_private)
        return m_private->dataDispatcher->destinationPathPrefix();
    return m_destinationPathPrefix.value_or("");
}

void ALTracker::setDestinationPathPrefix(std::string prefix)
{
    std::lock_guard guard(m_lock);
    if (m_private)
        m_private->dataDispatcher->setDestinationPathPrefix(std::move(prefix));
    else
        m_destinationPathPrefix = std::move(prefix);
}

unsigned ALTracker::eventsAccepted() const
{
    std::lock_guard guard(m_lock);
    return m_private ? m_private->eventsAccepted : 0;
}

bool ALTracker::isPowerSaveMode() const
{
    std::lock_guard guard(m_lock);
    // False when stopped, as the flag goes away with the state.
    return m_private && m_private->powerSaveMode;
}

bool ALTracker::hasDispatchTimer() const
{
    std::lock_guard guard(m_lock);
    return m_private && m_private->dispatchTaskTimer && m_private->dispatchTaskTimer->isValid();
}
