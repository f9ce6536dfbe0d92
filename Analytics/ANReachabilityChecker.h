#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ANReachabilityChecker;

// Told when the collection server's host changes between reachable and not.
class ANReachabilityDelegate {
public:
    virtual ~ANReachabilityDelegate();
    virtual void reachabilityStatusChanged(ANReachabilityChecker&, int status) = 0;
};

// The platform's host-reachability operations, replaceable while the checker is stopped. The
// platform here has no reachability service: the default table watches nothing, so the status
// stays unknown (and the host counts as reachable).
struct ANReachabilityApi {
    using Reference = std::shared_ptr<void>;
    using FlagsCallback = std::function<void(uint32_t flags)>;
    std::function<Reference(const std::string& host)> createWithName;
    std::function<bool(const Reference&, FlagsCallback)> setCallback;
    std::function<bool(const Reference&)> scheduleWithMainRunLoop;
    std::function<void(const Reference&)> unscheduleFromMainRunLoop;
    std::function<void(Reference&)> release;

    static const ANReachabilityApi& platformDefault();
};

class ANReachabilityChecker : public std::enable_shared_from_this<ANReachabilityChecker> {
public:
    enum Status : int { Unknown = 0, NotReachable = 1, ReachableViaWiFi = 2, ReachableViaWWAN = 3 };
    enum Flags : uint32_t {
        IsWWAN = 1u << 18,
        Reachable = 2,
        ConnectionRequired = 4,
        ConnectionOnTraffic = 8,
        InterventionRequired = 16,
        ConnectionOnDemand = 32,
    };

    // Nothing for an empty host (with the error line).
    static std::shared_ptr<ANReachabilityChecker> create(std::weak_ptr<ANReachabilityDelegate>, std::string host);
    ~ANReachabilityChecker();

    bool setReachabilityApi(const ANReachabilityApi&);
    bool isActive() const { return bool(m_reference); }
    bool start();
    void stop();
    void reachabilityFlagsChanged(uint32_t flags);
    static int statusForFlags(uint32_t flags);

    int reachabilityStatus() const { return m_status; }
    const std::string& host() const { return m_host; }
    void setDelegate(std::weak_ptr<ANReachabilityDelegate> delegate) { m_delegate = std::move(delegate); }

private:
    ANReachabilityChecker(std::weak_ptr<ANReachabilityDelegate>, std::string host);

    ANReachabilityApi m_api;
    ANReachabilityApi::Reference m_reference;
    int m_status { Unknown };
    std::string m_host;
    std::weak_ptr<ANReachabilityDelegate> m_delegate;
};
