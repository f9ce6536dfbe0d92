#pragma once

#include "http/HTRequest.h"
#include "http/Reachability.h"
#include "ns/Lock.h"
#include "ns/NotificationCenter.h"

#include <mutex>
#include <span>

// Code 8 errors for a file the request could not write (or read), with the POSIX error under the
// underlying-error key.
ns::Error HTFileWriteError(const std::string& path, int posixCode);
ns::Error HTFileReadError(const std::string& path, int posixCode);
// A stream writing a file of the request, open; or the error that kept the file from opening.
ns::ErrorOr<std::shared_ptr<ns::OutputStream>> HTOpenFileStream(const std::string& path, bool append);
// Writes all the bytes, or answers the error that stopped the write.
std::optional<ns::Error> HTWriteAll(ns::OutputStream*, const std::string& path, std::span<const uint8_t>);
// Closes a stream the request wrote with and lets it go: whoever else holds it holds a closed stream.
void HTCloseStream(std::shared_ptr<ns::OutputStream>&);

// Whether two URLs name the same server: scheme, host and port (default ports filled in).
bool HTSameOrigin(const ns::URL&, const ns::URL&);

// The state every request shares, with the locks that guard it.
struct HTRequest::Shared {
    std::vector<std::shared_ptr<HTConnectionRecord>> persistentConnectionsPool;
    // Guards: persistentConnectionsPool and the records in it, nextConnectionID, nextRequestID,
    // runningRequestCount, shouldUpdateNetworkActivityIndicator.
    ns::RecursiveLock connectionsLock;
    // Guards: a request's sent-byte counters while they are reset or completed, so that the
    // progress delegates see one update at a time.
    ns::RecursiveLock progressLock;
    // Guards: the bandwidth fields from maxBandwidthPerSecond to shouldThrottleBandwidthForWWANOnly.
    ns::Lock bandwidthLock;
    // Guards: sessionCookies.
    ns::RecursiveLock sessionCookiesLock;
    // Guards: the session's credentials.
    ns::RecursiveLock sessionCredentialsLock;
    // Guards: asking a delegate for credentials, one request at a time.
    ns::RecursiveLock delegateAuthenticationLock;
    // Guards: networkThread, defaultUserAgent, defaultCache.
    std::mutex classLock;

    ns::Error timedOutError;
    ns::Error authenticationError;
    ns::Error cancelledError;
    ns::Error unableToCreateRequestError;
    ns::Error tooMuchRedirectionError;
    std::shared_ptr<ns::OperationQueue> queue;

    std::shared_ptr<ns::Thread> networkThread;
    std::optional<std::string> defaultUserAgent;
    bool defaultUserAgentBuilt { false };
    // Guards: defaultCache, defaultUserAgent (classLock).
    std::shared_ptr<HTCacheDelegate> defaultCache;
    std::vector<net::Cookie> sessionCookies;
    // Guards: sessionCredentials, sessionProxyCredentials (sessionCredentialsLock).
    std::vector<std::shared_ptr<HTSessionCredentialRecord>> sessionCredentials;
    std::vector<std::shared_ptr<HTSessionCredentialRecord>> sessionProxyCredentials;

    int64_t nextConnectionID { 0 };
    int64_t nextRequestID { 0 };
    unsigned long runningRequestCount { 0 };
    bool shouldUpdateNetworkActivityIndicator { true };

    unsigned long maxBandwidthPerSecond { 0 };
    unsigned long bandwidthUsedInLastSecond { 0 };
    // The end of the second being measured, and when a throttled stream goes back on its run loop:
    // moments of ns::Clock::monotonic(), so that a clock set back never holds a load asleep.
    std::optional<double> measurementDate;
    std::vector<unsigned long> bandwidthUsageTracker;
    unsigned long averageBandwidthUsedPerSecond { 0 };
    std::optional<double> throttleWakeUpTime;
    bool isThrottlingBecauseOnWWAN { false };
    // The internet-connection reachability followed while throttling on the mobile network, and
    // its notification registration (bandwidthLock).
    std::shared_ptr<Reachability> wwanReachability;
    std::optional<ns::NotificationObserver> reachabilityObserver;
    bool shouldThrottleBandwidthForWWANOnly { false };

    bool isBandwidthThrottledLocked() const
    {
        return isThrottlingBecauseOnWWAN || (!shouldThrottleBandwidthForWWANOnly && maxBandwidthPerSecond > 0);
    }
    void recordBandwidthUsageLocked();
    void measureBandwidthUsageLocked();
};

// A fresh path in the system's temporary folder for a request's upload or download file.
std::string uniqueTemporaryPath();
