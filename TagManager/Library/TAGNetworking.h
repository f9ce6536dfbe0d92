#pragma once

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Operation.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TAGURLConnection;
namespace ns {
class OperationQueue;
}

// Watches whether a host can be reached and reports every change of its status (0 unknown, 1 not
// reachable, 2 reachable, 3 reachable over the cellular network).
class TAGNetReachability : public std::enable_shared_from_this<TAGNetReachability> {
public:
    enum Status : int32_t { Unknown = 0, NotReachable = 1, ReachableViaWiFi = 2, ReachableViaWWAN = 3 };
    enum Flags : uint32_t {
        Reachable = 2,
        ConnectionRequired = 4,
        ConnectionOnTraffic = 8,
        InterventionRequired = 16,
        ConnectionOnDemand = 32,
        IsWWAN = 1u << 18,
    };

    // The platform's reachability service: starts watching a host and reports its flags on the
    // main thread; answers false when it cannot. This platform has none by default, so the status
    // stays unknown (and the host counts as reachable).
    using PlatformWatch = std::function<bool(const std::string& host, std::function<void(uint32_t flags)>)>;
    static void setPlatformWatchForTesting(PlatformWatch);

    static std::shared_ptr<TAGNetReachability> create(std::string host);
    const std::string& host() const { return m_host; }
    bool start();
    void stop();
    bool isStarted() const;

    static int32_t statusForFlags(uint32_t flags);
    void reachabilityFlagsChanged(uint32_t flags);
    int32_t reachabilityStatus() const { return m_reachabilityStatus.load(); }
    // Calls the status-change block when the status differs from the current one.
    void setReachabilityStatus(int32_t);
    void setStatusChange(std::function<void(int32_t)>);

private:
    explicit TAGNetReachability(std::string host)
        : m_host(std::move(host))
    {
    }
    const std::string m_host;
    std::atomic<int32_t> m_reachabilityStatus { Unknown };
    mutable std::mutex m_lock;
    // Guards: m_statusChange, m_started.
    std::function<void(int32_t)> m_statusChange;
    bool m_started { false };
};

// One GET of a pixel hit. Its connection, its completion and its cancellation all run on
// "TAGThread". The completion runs once.
class TAGNetOperation final : public ns::Operation {
public:
    using Completion = std::function<void(TAGNetOperation&)>;
    static std::shared_ptr<TAGNetOperation> operationWithRequest(
        std::string url, std::vector<std::pair<std::string, std::string>> headers, Completion);

    bool isConcurrent() const override { return true; }
    // An operation cancelled before it started sends nothing.
    void start() override;
    void cancel() override;

    const std::string& url() const { return m_url; }
    // Touched on "TAGThread" only.
    const std::optional<int>& responseStatusCode() const { return m_statusCode; }
    const ns::Data& data() const { return m_data; }
    const std::optional<ns::Error>& error() const { return m_error; }

private:
    TAGNetOperation(std::string url, std::vector<std::pair<std::string, std::string>> headers, Completion);
    void startOnThread();
    void finish();

    const std::string m_url;
    const std::vector<std::pair<std::string, std::string>> m_headers;
    // Touched on "TAGThread" only.
    Completion m_completion;
    std::shared_ptr<TAGURLConnection> m_connection;
    std::optional<int> m_statusCode;
    ns::Data m_data;
    std::optional<ns::Error> m_error;
};

// The queue that sends pixel hits one at a time, and whether the network can be reached.
class TAGNetworking : public std::enable_shared_from_this<TAGNetworking> {
public:
    static constexpr const char* kReachabilityHost = "www.quorv.com";

    static std::shared_ptr<TAGNetworking> create();
    ~TAGNetworking();

    std::shared_ptr<TAGNetOperation> sendURL(const std::string& url, TAGNetOperation::Completion);
    // The request's headers: the tag manager's user agent, and no cached answer from anyone.
    static std::vector<std::pair<std::string, std::string>> requestHeaders();

    bool isReachable() const { return m_isReachable.load(); }
    void setIsReachable(bool);
    // Called after every assignment of isReachable, on the thread that made it.
    void setIsReachableObserver(std::function<void()>);
    const std::shared_ptr<TAGNetReachability>& reachability() const { return m_reachability; }
    const std::shared_ptr<ns::OperationQueue>& queue() const { return m_queue; }

private:
    TAGNetworking() = default;

    std::shared_ptr<ns::OperationQueue> m_queue;
    std::shared_ptr<TAGNetReachability> m_reachability;
    std::atomic<bool> m_isReachable { true };
    mutable std::mutex m_lock;
    // Guards: m_isReachableObserver.
    std::function<void()> m_isReachableObserver;
};
