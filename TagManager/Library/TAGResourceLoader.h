#pragma once

#include "TagManager/Library/TAGResourceStorage.h"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

class TAGURLConnection;
namespace ns {
class Timer;
}

// One fetch of a container from the container server: a GET of "/r?id=<id>&v=<runtime>[&pv=<held
// version>]" whose protocol-buffer answer goes to the network load callback. Every fetch that
// starts ends with exactly one success or failure.
class TAGResourceLoader : public std::enable_shared_from_this<TAGResourceLoader> {
public:
    static constexpr const char* kDefaultServerAddress = "https://tagmanager.quorv.com";

    // The runtime version as the server knows it, "i57972258".
    static std::string sdkVersion();

    explicit TAGResourceLoader(std::string containerId);

    void setCallback(std::shared_ptr<TAGNetworkLoadCallbackInterface> callback) { m_callback = std::move(callback); }
    const std::string& ctfeServerAddress() const { return m_ctfeServerAddress; }
    void setCtfeServerAddress(std::string address) { m_ctfeServerAddress = std::move(address); }
    const std::string& ctfeUrlPathAndQuery() const { return m_ctfeUrlPathAndQuery; }
    // Nothing restores the default path.
    void setCtfeUrlPathAndQuery(const std::optional<std::string>&);
    void setPreviousVersion(std::optional<std::string> version) { m_previousVersion = std::move(version); }
    // The request URL. The container id and the held version are percent-encoded; a preview path
    // is used as it came.
    std::string ctfeUrl() const;

    // Starts the request on the calling thread's run loop; the callback hears of it there.
    void loadResourceAsync();

    // How a finished exchange is judged (status and body, or a failed connection).
    void connectionDidFinish(int statusCode, std::span<const uint8_t> body);
    void connectionDidFail(const std::string& errorDescription);

private:
    std::shared_ptr<TAGNetworkLoadCallbackInterface> m_callback;
    std::string m_ctfeServerAddress { kDefaultServerAddress };
    std::string m_ctfeUrlPathAndQuery;
    std::optional<std::string> m_previousVersion;
    std::shared_ptr<TAGURLConnection> m_connection;
    const std::string m_containerId;
    const std::string m_defaultCtfeUrlPathAndQuery;
};

// Keeps at most one pending fetch per container: each request for a load replaces the one before.
class TAGResourceLoaderScheduler : public std::enable_shared_from_this<TAGResourceLoaderScheduler> {
public:
    static std::shared_ptr<TAGResourceLoaderScheduler> create(std::string containerId);
    ~TAGResourceLoaderScheduler();

    const std::string& containerId() const { return m_containerId; }
    void setLoadCallback(std::shared_ptr<TAGNetworkLoadCallbackInterface>);
    void setCtfeServerAddress(std::optional<std::string>);
    void setCtfeUrlPathAndQuery(std::optional<std::string>);
    std::optional<std::string> ctfeUrlPathAndQuery() const;

    // A fetch `delayMilliseconds` from now on the calling thread's run loop, sending `previousVersion`.
    void loadAfterDelay(double delayMilliseconds, std::optional<std::string> previousVersion);
    // Starts one loader now; without a load callback it refuses (with an error line) and starts none.
    std::shared_ptr<TAGResourceLoader> requestResource();
    void cancelTimer();
    void close();

    // When the pending fetch falls due (seconds since the reference date), if one is pending.
    std::optional<double> pendingFireDateForTesting() const;

private:
    explicit TAGResourceLoaderScheduler(std::string containerId);

    const std::string m_containerId;
    mutable std::recursive_mutex m_lock;
    // Guards (m_lock): everything below.
    std::shared_ptr<TAGNetworkLoadCallbackInterface> m_loadCallback;
    std::optional<std::string> m_ctfeServerAddress;
    std::optional<std::string> m_ctfeUrlPathAndQuery;
    std::optional<std::string> m_previousVersion;
    std::shared_ptr<ns::Timer> m_timer;
};
