#pragma once

#include "Analytics/ALDataDispatcher.h"
#include "ns/Error.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

class ALAdHitIdGenerator;
class ALPersistentHitStore;
class ALTracker;
namespace ns {
class DispatchQueue;
}

class ALTrackerDelegate {
public:
    virtual ~ALTrackerDelegate() = default;
    // The hit string as sent, with its queue time.
    virtual void hitDispatched(const std::string&) { }
    virtual void trackerDispatchDidComplete(ALTracker&, unsigned eventsDispatched, unsigned eventsFailedDispatch)
    {
        (void)eventsDispatched;
        (void)eventsFailedDispatch;
    }
};

// The legacy usage-analytics tracker: validates pageviews, events, transactions, items and custom
// variables, stores each as hit strings in the SQLite hit store and sends them on a repeating timer
// of the run loop that started it. One per process. Its working state exists from start to stop.
//
// The hit store's file is never touched on the caller's thread: the store is opened, written, read
// and closed on a serial queue of the tracker's own. A call hands its event over and returns once
// the event is valid (at most kMaxEventsPerSession wait there per working state); a failure to store
// it is logged. A dispatch asks the queue for the hits and sends them when they come back, on the
// run loop that asked. Stopping hands the closing of the store over too, inside a background task
// that ends when the queue has finished everything it was given, so the device lets that work end
// before it suspends or ends the application.
class ALTracker final : public ALDataDispatcherDelegate {
public:
    static constexpr const char* kDefaultProduct = "Analytics";
    static constexpr const char* kDefaultVersion = "1.5.1";
    static constexpr unsigned kMaxEventsPerSession = 500;

    static ALTracker& sharedTracker();

    // `accountIDs`: one id, or several separated by ",". A period of 0 or less runs no timer.
    void startTrackerWithAccountID(
        const std::string& accountIDs, int dispatchPeriod, std::weak_ptr<ALTrackerDelegate> delegate = {});
    void stopTracker();
    bool isRunning() const;

    ns::ErrorOr<void> trackPageview(const std::optional<std::string>& pagePath);
    ns::ErrorOr<void> trackEvent(const std::optional<std::string>& category, const std::optional<std::string>& action,
        const std::optional<std::string>& label, int value);
    ns::ErrorOr<void> setCustomVariableAtIndex(
        unsigned index, const std::optional<std::string>& name, const std::optional<std::string>& value, int scope = 3);
    // Reads the store, waiting for its queue: never for the main thread.
    std::optional<std::string> getVisitorCustomVarAtIndex(unsigned index);
    ns::ErrorOr<void> addTransaction(const std::optional<std::string>& orderID, double totalPrice,
        const std::optional<std::string>& storeName, double totalTax, double shippingCost);
    ns::ErrorOr<void> addItem(const std::optional<std::string>& orderID, const std::optional<std::string>& itemSKU,
        double itemPrice, double itemCount, const std::optional<std::string>& itemName,
        const std::optional<std::string>& itemCategory);
    ns::ErrorOr<void> trackTransactions();
    ns::ErrorOr<void> clearTransactions();
    // Checks the campaign and hands it to the store.
    ns::ErrorOr<void> setReferrer(const std::optional<std::string>& campaign);

    // True when an asynchronous dispatch began: the stored hits are being read, then sent.
    bool dispatch();
    // True when every stored hit handed over was confirmed sent within `timeout` seconds. Waits for
    // the store's queue: never for the main thread.
    bool dispatchSynchronous(double timeout);

    int dispatchPeriod() const;
    void setDispatchPeriod(int seconds);
    void setUseServerTime(bool);
    void setHitIdGenerator(std::shared_ptr<ALAdHitIdGenerator>);

    std::optional<std::string> accountIDForAfma() const;
    // The visit and the visitor as the store had them after the last work it finished.
    std::optional<std::string> sessionIDForAds() const;
    std::optional<std::string> visitorIDForAds() const;

    // The running state's dispatcher (null while stopped).
    ALDataDispatcher* getDispatcher() const;

    bool debug() const;
    void setDebug(bool);
    bool dryRun() const;
    void setDryRun(bool);
    bool anonymizeIp() const;
    void setAnonymizeIp(bool);
    unsigned sampleRate() const;
    void setSampleRate(unsigned);
    std::string product() const;
    void setProduct(std::string);
    std::string version() const;
    void setVersion(std::string);
    std::string destinationHost() const;
    void setDestinationHost(std::string);
    unsigned destinationPort() const;
    void setDestinationPort(unsigned);
    std::string destinationPathPrefix() const;
    void setDestinationPathPrefix(std::string);

    // The running state's counters, for tests and diagnostics.
    unsigned eventsAccepted() const;
    bool isPowerSaveMode() const;
    bool hasDispatchTimer() const;
    // Forgets what only this process remembers of sent hits, as the end of the process does.
    void forgetSentHitsForTesting();
    // Waits until the store's queue has run everything handed to it so far.
    void waitForStoreForTesting() const;
    // The running state's store (null while stopped) once its queue is idle: a test looks at it
    // while the tracker hands it nothing.
    ALPersistentHitStore* persistentHitStoreForTesting() const;
    // Waits for the store's queue, then answers the first failure to store an event or a referrer
    // since the last call.
    ns::ErrorOr<void> storedForTesting();

private:
    struct Private;
    struct StoreSide;
    struct HitsRead;
    ALTracker();

    void dataDispatcherDispatched(ALDataDispatcher&, const ALHit&) override;
    void dataDispatcherDidComplete(ALDataDispatcher&) override;

    ns::ErrorOr<std::shared_ptr<ALEvent>> createEvent(ALEventKind, const std::optional<std::string>& pagePath,
        const std::optional<std::string>& category, const std::optional<std::string>& action,
        const std::optional<std::string>& label, int value, bool store);
    ns::ErrorOr<void> validateEvent(const ALEvent&);
    bool dispatch(bool synchronous, double timeout);
    // The stored hits to send, on the store's queue.
    HitsRead readHitsToSend(StoreSide&);
    void hitsRead(const std::weak_ptr<Private>&, HitsRead);
    void storeEvent(std::shared_ptr<ALEvent>);
    void closeStore(std::shared_ptr<StoreSide>);
    void startTimer();
    void stopTimer();
    void resetPowerSaveMode();
    void releaseState();

    // The class lock: serialises start, stop, tracking, transactions, the referrer and dispatch.
    mutable std::recursive_mutex m_lock;
    std::shared_ptr<Private> m_private; // Guarded by m_lock.
    // Runs all the work of the hit store, in the order it was handed over. Lives for the process.
    const std::shared_ptr<ns::DispatchQueue> m_storeQueue;
    // Hits confirmed sent whose deletion failed (a full disk): never handed to the dispatcher again,
    // and deleted again before each dispatch. Kept by the tracker rather than its state, which goes
    // at every move to the background: they are known by their store, key and text, so a store made
    // again under new hits of the same keys sends those. Touched only on m_storeQueue.
    using SentHit = std::tuple<std::string, uint64_t, std::string>;
    std::set<SentHit> m_sentButStored;
    unsigned m_callbackDepth { 0 };
    bool m_debug { false };
    bool m_dryRun { false };
    bool m_anonymizeIp { false };
    unsigned m_sampleRate { 100 };
    std::string m_product { kDefaultProduct };
    std::string m_version { kDefaultVersion };
    // Held here only while stopped; a start hands them to the new dispatcher.
    std::optional<std::string> m_destinationHost;
    unsigned m_destinationPort { 80 };
    std::optional<std::string> m_destinationPathPrefix;
};
