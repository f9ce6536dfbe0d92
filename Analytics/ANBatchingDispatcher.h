#pragma once

#include "Analytics/ANHitRecord.h"
#include "Analytics/ANReachabilityChecker.h"
#include "Analytics/ANRequestBuilder.h"
#include "Analytics/ANTracker.h"
#include "Analytics/ANURLConnection.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ANDataStore;

namespace ns {
class Timer;
}

// Posted (object: the dispatcher) just before each request is made.
inline constexpr const char* kANWillDispatchNotification = "ANWillDispatchNotification";

// Turns queued hits into stored hits and stored hits into requests to the collection server, on
// the analytics thread: samples by "&sf", persists through the hit store, keeps a repeating
// dispatch timer while there is something to send, chooses each request's hits by a batching
// strategy and deletes them once the server has taken them. A server error (5xx, 408, 429) keeps
// the hits and backs off; a connection failure keeps them for the next tick.
class ANBatchingDispatcher final : public ANDispatchSender,
                                   public ANReachabilityDelegate,
                                   public std::enable_shared_from_this<ANBatchingDispatcher> {
public:
    enum BatchingStrategy : unsigned {
        SingleHit = 0,
        FitToBody = 1,
        TimeGap = 2,
        HalfSize = 3,
        HalfCount = 4,
        SessionSplit = 5,
    };
    static constexpr double kInitialDispatchDelay = 1.0;
    static constexpr double kMinBackoff = 2.0;
    static constexpr double kMaxBackoff = 256.0;

    // A dispatcher over a new hit store.
    static std::shared_ptr<ANBatchingDispatcher> dispatcher();
    static std::shared_ptr<ANBatchingDispatcher> create(std::shared_ptr<ANDataStore>);
    ~ANBatchingDispatcher() override;

    // The collection server's addresses for dispatchers made later ("http://<host>/collect" and
    // "https://<host>/collect" unless set).
    static void setDefaultCollectionURLs(std::string httpURL, std::string httpsURL);

    void queueModel(std::unique_ptr<ANTrackerModel>) override;
    void queueDispatch(const ns::Dictionary& fields) override;
    // Sends one request (and, as answers come, the rest) on the analytics thread.
    void dispatch();

    std::optional<std::string> clientId();
    double dispatchInterval() const { return m_dispatchInterval.load(); }
    // 0 or less: no timer, only dispatch() sends.
    void setDispatchInterval(double seconds);
    bool optOut() const { return m_optOut.load(); }
    // Opting out deletes every pending hit.
    void setOptOut(bool);
    bool hostReachable() const { return m_hostReachable.load(); }
    void setHostReachable(bool);
    bool hasHits() const { return m_hasHits.load(); }
    void setHasHits(bool);
    // Stored hits or a request in flight (the crash reporter waits for them to leave).
    bool hasPendingWork();

    unsigned batchingStrategy() const { return m_batchingStrategy.load(); }
    void setBatchingStrategy(unsigned strategy) { m_batchingStrategy.store(strategy); }
    unsigned compressionStrategy() const { return m_compressionStrategy.load(); }
    void setCompressionStrategy(unsigned strategy) { m_compressionStrategy.store(strategy); }
    unsigned maxHitsPerDispatch() const { return m_maxHitsPerDispatch.load(); }
    void setMaxHitsPerDispatch(unsigned count) { m_maxHitsPerDispatch.store(count); }
    // 0: no limit.
    unsigned maxBodySize() const { return m_maxBodySize.load(); }
    void setMaxBodySize(unsigned bytes) { m_maxBodySize.store(bytes); }
    unsigned maxHitSize() const { return m_maxHitSize.load(); }
    void setMaxHitSize(unsigned bytes) { m_maxHitSize.store(bytes); }
    double maxHitAge() const { return m_maxHitAge.load(); }
    void setMaxHitAge(double seconds) { m_maxHitAge.store(seconds); }
    std::string httpURL() const;
    std::string httpsURL() const;
    void setCollectionURLs(std::string httpURL, std::string httpsURL);
    // The seconds a server error currently holds sending back (0 when none).
    double currentBackoff();

    const std::shared_ptr<ANDataStore>& dataStore() const { return m_dataStore; }
    const std::shared_ptr<ANReachabilityChecker>& reachability() const { return m_reachability; }
    void reachabilityStatusChanged(ANReachabilityChecker&, int status) override;

    // On the analytics thread: the hits of the next request.
    std::vector<ANHitRecord> hitsForDispatch();
    std::vector<ANHitRecord> nextPendingHits();
    std::string buildPayload(const std::vector<ANHitRecord>&) const;
    static size_t batchByTimeGap(const std::vector<ANHitRecord>&, size_t maxHits);
    static size_t batchBySessionSplit(const std::vector<ANHitRecord>&, size_t maxHits);
    static size_t batchByHalfSize(const std::vector<size_t>& runningTotals, size_t halfTotal, size_t fitting);

    // Stops the timers and drops the request in flight; waits for the analytics thread.
    void shutdown();

private:
    explicit ANBatchingDispatcher(std::shared_ptr<ANDataStore>);
    void start();

    enum class DeleteReason { Sent, Rejected, Stale, Unsendable };
    void dispatchOn();
    void persist(ns::Date timestamp, ns::Dictionary parameters);
    void deleteHits(const std::vector<ANHitRecord>&, DeleteReason);
    void deleteAllHits();
    void didSendHits(const std::vector<ANHitRecord>&, const std::optional<ANURLConnection::Response>&,
        const std::optional<ns::Error>&);
    void rescheduleDispatch();
    void cancelDispatch();
    void timerFired();
    bool canDispatch() const;
    bool canScheduleDispatch() const;
    bool isBackingOff() const;

    std::shared_ptr<ANDataStore> m_dataStore;
    ANRequestBuilder m_requestBuilder;
    std::shared_ptr<ANReachabilityChecker> m_reachability;

    std::atomic<bool> m_optOut { false };
    std::atomic<bool> m_hasHits { true };
    std::atomic<bool> m_hostReachable { true };
    std::atomic<unsigned> m_batchingStrategy { SingleHit };
    std::atomic<unsigned> m_compressionStrategy { ANRequestBuilder::None };
    std::atomic<unsigned> m_maxHitsPerDispatch { 20 };
    std::atomic<unsigned> m_maxBodySize { 8192 };
    std::atomic<unsigned> m_maxHitSize { 8192 };
    std::atomic<double> m_maxHitAge { 2592000 };
    std::atomic<double> m_dispatchInterval { 120.0 };

    mutable std::mutex m_urlLock; // Guards m_httpURL and m_httpsURL.
    std::string m_httpURL;
    std::string m_httpsURL;

    // Touched only on the analytics thread.
    std::shared_ptr<ANURLConnection> m_connection;
    std::shared_ptr<ns::Timer> m_timer;
    double m_backoff { 0 };
    double m_retryNotBefore { 0 };
    // Targets of the delayed performs, so they can be cancelled by kind.
    const char m_tickTarget = 0;
    const char m_retryTarget = 0;
};
