#pragma once

#include "TagManager/Library/TAGTrackingTags.h"
#include "cd/Forward.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class TAGDataProvider;
class TAGDispatcher;
class TAGNetOperation;
class TAGNetworking;
namespace ns {
class Timer;
}

// Admission of new hits: a bucket of `maxTokens` that refills one token per `secondsPerToken`.
// The first request fills it.
class TAGRateLimiter {
public:
    static std::shared_ptr<TAGRateLimiter> rateLimiterWithMaxTokens(double maxTokens, double secondsPerToken);
    // Takes a token; without one, warns the owner's logger ("Excessive tracking detected and
    // throttled.") and answers false.
    bool tokenAvailable();
    void setOwner(std::weak_ptr<TAGDispatcher> owner) { m_owner = std::move(owner); }

    double tokens() const;
    double maxTokens() const { return m_maxTokens; }
    double secondsPerToken() const { return m_secondsPerToken; }

private:
    TAGRateLimiter(double maxTokens, double secondsPerToken)
        : m_maxTokens(maxTokens)
        , m_secondsPerToken(secondsPerToken)
    {
    }
    const double m_maxTokens;
    const double m_secondsPerToken;
    std::weak_ptr<TAGDispatcher> m_owner;
    mutable std::mutex m_lock;
    // Guards: m_tokens, m_lastTrackTime.
    double m_tokens { 0 };
    double m_lastTrackTime { 0 };
};

// The persistent, rate-limited sender of pixel hits. Hits go to the store at once; a repeating
// timer on "TAGThread" sends them in batches while hits wait, the network is reachable and the
// interval is positive. A hit is deleted once answered with a 2xx status, or when it fails again
// more than 4 hours after its first failure.
class TAGDispatcher final : public TAGHitSender, public std::enable_shared_from_this<TAGDispatcher> {
public:
    static constexpr double kDefaultDispatchInterval = 120.0;
    static constexpr uint32_t kDefaultMaxRequestsPerDispatch = 40;
    static constexpr double kMaxFailureAge = 14400;

    // The process-wide dispatcher, made on first use.
    static std::shared_ptr<TAGDispatcher> instance();
    // A dispatcher of its own (instance() makes the shared one with it).
    static std::shared_ptr<TAGDispatcher> create();
    ~TAGDispatcher() override;

    void sendHitToUrl(const std::string& url) override;

    std::shared_ptr<TAGLogger> logger() const;
    void setLogger(std::weak_ptr<TAGLogger>);
    void setWrapperUrl(std::optional<std::string>);
    void setWrapperQueryParameter(std::optional<std::string>);
    double dispatchInterval() const { return m_dispatchInterval.load(); }
    void setDispatchInterval(double seconds);
    uint32_t maxRequestsPerDispatch() const { return m_maxRequestsPerDispatch.load(); }
    void setMaxRequestsPerDispatch(uint32_t count) { m_maxRequestsPerDispatch.store(count); }

    bool canDispatch() const;
    bool canScheduleDispatch() const;
    const std::shared_ptr<TAGDataProvider>& store() const { return m_store; }
    const std::shared_ptr<TAGNetworking>& network() const { return m_network; }
    const std::shared_ptr<TAGRateLimiter>& rateLimiter() const { return m_rateLimiter; }

    // On "TAGThread".
    void timerFired();
    void dispatch();
    void rescheduleDispatch();
    double timerInterval() const;
    size_t operationCount() const;

private:
    TAGDispatcher() = default;
    void initialDispatch();
    void conditionChanged();
    void reactToConditionChange();
    void startTimer();
    void cancelTimer();
    void hitRequestFinished(const std::shared_ptr<TAGNetOperation>&, const std::shared_ptr<cd::ManagedObject>& hit);

    std::atomic<double> m_dispatchInterval { kDefaultDispatchInterval };
    std::atomic<uint32_t> m_maxRequestsPerDispatch { kDefaultMaxRequestsPerDispatch };
    std::shared_ptr<TAGRateLimiter> m_rateLimiter;
    std::shared_ptr<TAGDataProvider> m_store;
    std::shared_ptr<TAGNetworking> m_network;

    mutable std::mutex m_lock;
    // Guards (m_lock): m_logger, m_wrapperUrl, m_wrapperQueryParameter.
    std::weak_ptr<TAGLogger> m_logger;
    std::optional<std::string> m_wrapperUrl;
    std::optional<std::string> m_wrapperQueryParameter;

    // Touched on "TAGThread" only.
    std::set<std::shared_ptr<TAGNetOperation>> m_operations;
    std::shared_ptr<ns::Timer> m_timer;
    bool m_lastCanScheduleDispatch { false };
};
