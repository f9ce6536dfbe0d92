#pragma once

#include "TagManager/Library/TAGFunctionCallImplementation.h"
#include "TagManager/Library/TAGResourceStorage.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TAGContainer;
class TAGManager;
class TAGResourceLoaderScheduler;
class TAGRuntime;

// Which source a refresh came from.
enum TAGContainerRefreshType : int32_t { TAGContainerRefreshTypeSaved = 0, TAGContainerRefreshTypeNetwork = 1 };

// Why a refresh failed, as a container callback hears it.
enum TAGContainerRefreshFailure : int32_t {
    TAGContainerRefreshFailureNoSavedContainer = 0,
    TAGContainerRefreshFailureIoError = 1,
    TAGContainerRefreshFailureNoNetwork = 2,
    TAGContainerRefreshFailureNetworkError = 3,
    TAGContainerRefreshFailureServerError = 4,
    TAGContainerRefreshFailureUnknownError = 5,
};

// Hears the progress of a container's loads. Called on the thread the load reports on (the main
// thread), never while the container's lock is held.
class TAGContainerCallback {
public:
    virtual ~TAGContainerCallback() = default;
    virtual void containerRefreshBegin(const std::shared_ptr<TAGContainer>&, int32_t refreshType) = 0;
    virtual void containerRefreshSuccess(const std::shared_ptr<TAGContainer>&, int32_t refreshType) = 0;
    virtual void containerRefreshFailure(const std::shared_ptr<TAGContainer>&, int32_t failure, int32_t refreshType)
        = 0;
};

// The application's handlers of custom tags and macros, called with the name they were registered
// under and the call's parameters.
class TAGFunctionCallTagHandler {
public:
    virtual ~TAGFunctionCallTagHandler() = default;
    virtual void execute(const std::string& tagName, const ns::Dictionary& parameters) = 0;
};
class TAGFunctionCallMacroHandler {
public:
    virtual ~TAGFunctionCallMacroHandler() = default;
    virtual std::optional<ns::Value> valueForMacro(const std::string& macroName, const ns::Dictionary& parameters) = 0;
};

// One opened container: macro values and tag firing over its current version, which starts as the
// default version of the bundle, is replaced by the saved copy and then by the container server's
// version, fetched every 12 hours (1 hour after a failure). Manual refreshes are limited by a token
// bucket. Any thread may read values and fire tags.
//
// Lock order: the tag manager's lock before a container's. A container never calls the manager, a
// callback or the application while holding its own lock.
class TAGContainer : public std::enable_shared_from_this<TAGContainer> {
public:
    static constexpr double refreshPeriodOnSuccess = 43200000;
    static constexpr double refreshPeriodOnFailure = 3600000;
    static constexpr double minimumRefreshPeriod = 900000;
    static constexpr double minimumRefreshPeriodInBurstMode = 5000;
    static constexpr uint32_t maximumTokenCount = 30;

    // Installs the default version at once.
    static std::shared_ptr<TAGContainer> create(
        std::string containerId, std::shared_ptr<TAGManager>, std::shared_ptr<TAGResourceStorage> = nullptr);
    ~TAGContainer();

    // Throws ns::Exception "ContainerAlreadyLoadedException" on a second call.
    void loadWithCallback(std::shared_ptr<TAGContainerCallback>);
    void loadWithCallback(std::shared_ptr<TAGContainerCallback>, std::shared_ptr<TAGResourceLoaderScheduler>);

    bool booleanForKey(const std::string&) const;
    double doubleForKey(const std::string&) const;
    int64_t int64ForKey(const std::string&) const;
    std::string stringForKey(const std::string&) const;
    void evaluateTags(const std::string& eventName);

    void refresh();
    void close();
    bool isDefault() const { return lastRefreshTime() == 0; }
    const std::string& containerId() const { return m_containerId; }
    double lastRefreshTime() const { return m_lastRefreshTime.load(); }
    double lastRefreshMethodCalledTime() const { return m_lastRefreshMethodCalledTime.load(); }
    uint32_t numTokens() const { return m_numTokens.load(); }
    std::string resourceVersion() const;

    void registerFunctionCallTagHandler(std::shared_ptr<TAGFunctionCallTagHandler>, const std::string& tagName);
    void registerFunctionCallMacroHandler(std::shared_ptr<TAGFunctionCallMacroHandler>, const std::string& macroName);
    std::shared_ptr<TAGFunctionCallTagHandler> functionCallTagHandlerForTag(const std::string&) const;
    std::shared_ptr<TAGFunctionCallMacroHandler> functionCallMacroHandlerForMacro(const std::string&) const;

    void setCtfeServerAddress(std::optional<std::string>);
    void setCtfeUrlPathAndQuery(std::optional<std::string>);
    std::optional<std::string> ctfeUrlPathAndQuery() const;

    void loadAfterDelay(double delayMilliseconds);
    void saveResourceToDisk(const std::shared_ptr<const veltrane::tagmanager::TAGPResource>&);
    // False when the resource does not expand: it is logged and nothing changes.
    bool setupEvaluatorsWithResource(const veltrane::tagmanager::TAGPResource&, bool isDefaultResource);
    void setupEvaluatorsWithExpandedResource(std::shared_ptr<const TAGExpandedResource>);
    static double currentTimeInMilliseconds();
    bool isDefaultContainerRefreshMode() const;
    bool useAvailableTokenWithCurrentTime(double nowMilliseconds);

    // The load callbacks' reactions (on the thread the load reports on); they change the state and
    // leave telling the container callback to the load callback.
    // False when the saved copy does not expand (then handled as a disk failure).
    bool diskLoadSucceeded(const std::shared_ptr<const veltrane::tagmanager::TAGPResourceWithMetadata>&);
    void diskLoadFailed();
    // False for an answer that does not expand, and for a no-change answer while no loaded version
    // is held; both are then handled as failure 3, and the saved copy stays as it was.
    bool networkLoadSucceeded(const std::shared_ptr<const veltrane::tagmanager::TAGPResource>&);
    void networkLoadFailed();
    static int32_t failureToRefreshFailure(int32_t loadFailure, int32_t refreshType);

    std::shared_ptr<TAGResourceLoaderScheduler> schedulerForTesting() const;
    std::shared_ptr<TAGRuntime> runtime() const;

private:
    TAGContainer(std::string containerId, std::shared_ptr<TAGManager>, std::shared_ptr<TAGResourceStorage>);
    void createInitialContainer();
    // Under m_lock.
    void loadAfterDelayLocked(double delayMilliseconds);

    const std::string m_containerId;
    const std::shared_ptr<TAGManager> m_tagManager;

    mutable std::recursive_mutex m_lock;
    // Guards (m_lock): everything down to m_lastLoadedResource.
    std::optional<std::string> m_ctfeServerAddress;
    std::optional<std::string> m_ctfeUrlPathAndQuery;
    std::shared_ptr<TAGResourceStorage> m_resourceStorage;
    std::shared_ptr<TAGDiskLoadCallbackInterface> m_diskLoadCallback;
    std::shared_ptr<TAGNetworkLoadCallbackInterface> m_networkLoadCallback;
    std::shared_ptr<TAGResourceLoaderScheduler> m_networkLoadScheduler;
    std::string m_resourceVersion;
    std::shared_ptr<const veltrane::tagmanager::TAGPResource> m_lastLoadedResource;

    // A lock of its own (taken last): the runtime looks handlers up while it evaluates.
    mutable std::mutex m_handlersLock;
    // Guards: the two handler maps.
    std::map<std::string, std::shared_ptr<TAGFunctionCallTagHandler>> m_functionCallTagHandlers;
    std::map<std::string, std::shared_ptr<TAGFunctionCallMacroHandler>> m_functionCallMacroHandlers;

    mutable std::mutex m_runtimeLock;
    // Guards: m_runtime (read without m_lock by the getters).
    std::shared_ptr<TAGRuntime> m_runtime;

    std::atomic<uint32_t> m_numTokens { maximumTokenCount };
    std::atomic<double> m_lastRefreshTime { 0 };
    std::atomic<double> m_lastRefreshMethodCalledTime { 0 };
};

inline constexpr const char* TAGContainerAlreadyLoadedException = "ContainerAlreadyLoadedException";
