/*
 * Holds one tag container: its current runtime, the loads that replace it and the application's
 * handlers. create() installs a default resource, loadWithCallback() reads the saved copy, and
 * that load's outcome schedules the first network load; each network result then schedules the
 * next. Load callbacks enter through the disk and network methods, which swap in a new runtime
 * under m_lock. Getters copy the runtime pointer under a lock of its own, so they do not wait for
 * a load. A null runtime marks a closed container.
 */
#include "TagManager/Library/TAGContainer.h"

#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/TAGManager.h"
#include "TagManager/Library/TAGResourceLoader.h"
#include "TagManager/Library/TAGResourceUtil.h"
#include "TagManager/Library/TAGRuntime.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Schema/TAGPResourceWithMetadata.pb.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/Exception.h"
#include "ns/Format.h"

#include <cmath>

using namespace veltrane::tagmanager;

namespace {

// The two load callbacks: each tells its container what happened, then the container callback
// (which a closed container no longer has).
class TAGContainerLoadCallbackBase {
public:
    TAGContainerLoadCallbackBase(std::shared_ptr<TAGContainerCallback> callback, std::weak_ptr<TAGContainer> container)
        : m_callback(std::move(callback))
        , m_container(std::move(container))
    {
    }
    virtual ~TAGContainerLoadCallbackBase() = default;
    void close()
    {
        // A load already under way may still report after the container is closed; dropping the
        // pointer keeps that report from the application.
        std::lock_guard guard(m_lock);
        m_callback.reset();
    }

protected:
    std::shared_ptr<TAGContainerCallback> callback() const
    {
        // The pointer is copied out so that the application's callback runs without this lock
        // held, and may itself close the container.
        std::lock_guard guard(m_lock);
        return m_callback;
    }
    // Null once the container is gone; the load methods then give up without reporting.
    std::shared_ptr<TAGContainer> container() const { return m_container.lock(); }
    void begin(int32_t type) const
    {
        auto container = this->container();
        if (auto callback = this->callback(); callback && container)
            callback->containerRefreshBegin(container, type);
    }
    void success(const std::shared_ptr<TAGContainer>& container, int32_t type) const
    {
        if (auto callback = this->callback())
            callback->containerRefreshSuccess(container, type);
    }
    // Load codes are translated here, since the same code means different things for a saved copy
    // and for the network.
    void failure(const std::shared_ptr<TAGContainer>& container, int32_t loadFailure, int32_t type) const
    {
        if (auto callback = this->callback())
            callback->containerRefreshFailure(
                container, TAGContainer::failureToRefreshFailure(loadFailure, type), type);
    }

private:
    mutable std::mutex m_lock;
    // Guards: m_callback.
    std::shared_ptr<TAGContainerCallback> m_callback;
    // Weak because the container owns its callbacks; a strong pointer would keep both alive for
    // good.
    const std::weak_ptr<TAGContainer> m_container;
};

// Reports the saved copy's load. A failure does not end the loading: it leads to an immediate
// network load.
class TAGDiskLoadCallback final : public TAGDiskLoadCallbackInterface, public TAGContainerLoadCallbackBase {
public:
    using TAGContainerLoadCallbackBase::TAGContainerLoadCallbackBase;
    void startLoad() override { begin(TAGContainerRefreshTypeSaved); }
    void onSuccess(std::shared_ptr<const TAGPResourceWithMetadata> record) override
    {
        auto container = this->container();
        if (!container || !record)
            return;
        // False means the saved record could not be expanded. It then takes the same path as an
        // unreadable file, so the network is asked at once.
        if (!container->diskLoadSucceeded(record)) {
            onFailure(TAGLoadFailureIOError);
            return;
        }
        success(container, TAGContainerRefreshTypeSaved);
    }
    void onFailure(int32_t code) override
    {
        auto container = this->container();
        if (!container)
            return;
        failure(container, code, TAGContainerRefreshTypeSaved);
        // Runs after the report. If the application closed the container in its callback, the
        // scheduler is gone and no load is started.
        container->diskLoadFailed();
    }
};

// Reports network loads. The same object serves each load the scheduler makes, so it keeps no
// state about a single one.
class TAGNetworkLoadCallback final : public TAGNetworkLoadCallbackInterface, public TAGContainerLoadCallbackBase {
public:
    using TAGContainerLoadCallbackBase::TAGContainerLoadCallbackBase;
    void startLoad() override { begin(TAGContainerRefreshTypeNetwork); }
    void onSuccess(std::shared_ptr<const TAGPResource> resource) override
    {
        auto container = this->container();
        if (!container)
            return;
        // An answer that cannot be used is reported as a server error, and onFailure() also
        // schedules the retry.
        if (!container->networkLoadSucceeded(resource)) {
            onFailure(TAGLoadFailureServerError);
            return;
        }
        success(container, TAGContainerRefreshTypeNetwork);
    }
    void onFailure(int32_t code) override
    {
        auto container = this->container();
        if (!container)
            return;
        // The retry is scheduled before the report, so an application that closes the container in
        // its callback also stops that retry.
        container->networkLoadFailed();
        failure(container, code, TAGContainerRefreshTypeNetwork);
    }
};

// Runs the application's handlers for the runtime's custom function calls. Holds its container
// weakly: the container owns the runtime that owns the adapter.
class TAGFunctionCallTagHandlerAdapter final : public TAGCustomEvaluator {
public:
    explicit TAGFunctionCallTagHandlerAdapter(std::weak_ptr<TAGContainer> container)
        : m_container(std::move(container))
    {
    }
    std::optional<ns::Value> evaluate(const std::string& name, const ns::Dictionary& parameters) override
    {
        if (auto container = m_container.lock()) {
            if (auto handler = container->functionCallTagHandlerForTag(name))
                handler->execute(name, parameters);
        }
        // A tag is run for its effect, so the result is the default string whether or not a
        // handler was found.
        return ns::Value(TAGTypes::defaultString());
    }

private:
    const std::weak_ptr<TAGContainer> m_container;
};

class TAGFunctionCallMacroHandlerAdapter final : public TAGCustomEvaluator {
public:
    explicit TAGFunctionCallMacroHandlerAdapter(std::weak_ptr<TAGContainer> container)
        : m_container(std::move(container))
    {
    }
    std::optional<ns::Value> evaluate(const std::string& name, const ns::Dictionary& parameters) override
    {
        auto container = m_container.lock();
        auto handler = container ? container->functionCallMacroHandlerForMacro(name) : nullptr;
        // No value, rather than a default one, tells the runtime that no handler supplied a
        // result; a container already destroyed counts the same.
        if (!handler)
            return std::nullopt;
        return handler->valueForMacro(name, parameters);
    }

private:
    const std::weak_ptr<TAGContainer> m_container;
};

} // namespace

TAGContainer::TAGContainer(
    std::string containerId, std::shared_ptr<TAGManager> tagManager, std::shared_ptr<TAGResourceStorage> storage)
    : m_containerId(std::move(containerId))
    , m_tagManager(std::move(tagManager))
    , m_resourceStorage(std::move(storage))
{
}

TAGContainer::~TAGContainer()
{
    // Covers a container dropped without close(). After close() the pointer is null and there is
    // nothing left to stop.
    if (m_networkLoadScheduler)
        m_networkLoadScheduler->close();
}

// Builds the container in two steps, because weak_from_this() yields an empty pointer until a
// shared_ptr owns the object. Setting up the runtime in the constructor would give the function
// adapters a container they could not reach.
std::shared_ptr<TAGContainer> TAGContainer::create(
    std::string containerId, std::shared_ptr<TAGManager> tagManager, std::shared_ptr<TAGResourceStorage> storage)
{
    // Must come before the identifier is moved into the constructor.
    if (!storage)
        storage = std::make_shared<TAGResourceStorageImpl>(containerId);
    std::shared_ptr<TAGContainer> container(
        new TAGContainer(std::move(containerId), std::move(tagManager), std::move(storage)));
    container->createInitialContainer();
    return container;
}

double TAGContainer::currentTimeInMilliseconds()
{
    // The clock counts seconds from its own reference date; the offset moves that to 1970 and the
    // factor gives milliseconds, the unit used for refresh times and saved time stamps.
    return (ns::Clock::current().now() + ns::Date::kTimeIntervalSince1970) * 1000;
}

// Without a manager the container counts as being in the normal refresh mode.
bool TAGContainer::isDefaultContainerRefreshMode() const { return m_tagManager && m_tagManager->refreshMode() == 1; }

// The returned pointer keeps the runtime alive for the caller even if close() or a new resource
// replaces it in the middle of an evaluation.
std::shared_ptr<TAGRuntime> TAGContainer::runtime() const
{
    std::lock_guard guard(m_runtimeLock);
    return m_runtime;
}

std::string TAGContainer::resourceVersion() const
{
    std::lock_guard guard(m_lock);
    return m_resourceVersion;
}

// Tries the packaged sources in a fixed order: binary container file, property list, JSON. The
// first one found decides.
void TAGContainer::createInitialContainer()
{
    auto storage = m_resourceStorage;
    if (auto resource = storage->loadResourceFromContainerFile(m_containerId)) {
        // The flag keeps the packaged resource out of m_lastLoadedResource, so its version is not
        // sent with network requests.
        setupEvaluatorsWithResource(*resource, true);
        return;
    }
    if (auto expanded = storage->loadExpandedResourceFromPlistFile(m_containerId)) {
        setupEvaluatorsWithExpandedResource(expanded);
        return;
    }
    if (auto expanded = storage->loadExpandedResourceFromJsonFile(m_containerId)) {
        setupEvaluatorsWithExpandedResource(expanded);
        return;
    }
    TAGLog::error("No default container found; creating an empty container.");
    // Even an empty resource gives a runtime, so getters evaluate normally instead of treating the
    // container as closed.
    setupEvaluatorsWithExpandedResource(TAGExpandedResourceBuilder().build());
}

// Expands the resource first and touches the container afterwards, so an invalid one returns false
// and leaves the current runtime and version in place.
bool TAGContainer::setupEvaluatorsWithResource(const TAGPResource& resource, bool isDefaultResource)
{
    std::shared_ptr<TAGExpandedResource> expanded;
    try {
        expanded = TAGResourceUtil::expandResource(resource);
    } catch (const ns::Exception& exception) {
        // Other exceptions are not about the resource's content and go on to the caller.
        if (exception.name() != TAGInvalidResourceException)
            throw;
        // The dump is cut at 1024 characters to keep a large resource from flooding the log.
        TAGLog::error(ns::format("Not loading resource: %@ because it is invalid: %@",
            resource.ShortDebugString().substr(0, 1024), exception.reason()));
        return false;
    }
    // Callers such as networkLoadSucceeded() already hold m_lock, and the call below takes it once
    // more, so it must be a recursive mutex.
    std::lock_guard guard(m_lock);
    // Kept for its version, which goes with the next request, and for reuse when a network load
    // brings no new resource.
    if (!isDefaultResource)
        m_lastLoadedResource = std::make_shared<TAGPResource>(resource);
    setupEvaluatorsWithExpandedResource(expanded);
    return true;
}

void TAGContainer::setupEvaluatorsWithExpandedResource(std::shared_ptr<const TAGExpandedResource> expanded)
{
    std::lock_guard guard(m_lock);
    m_resourceVersion = expanded->version();
    std::weak_ptr<TAGContainer> weak = weak_from_this();
    // The new runtime is built completely before it is published, so getters keep using the old
    // one until then.
    auto runtime = TAGRuntime::runtimeWithResource(expanded, m_tagManager ? m_tagManager->dataLayer() : nullptr,
        std::make_shared<TAGFunctionCallMacroHandlerAdapter>(weak),
        std::make_shared<TAGFunctionCallTagHandlerAdapter>(weak));
    // The runtime lock is taken inside m_lock here and in close(); taking them the other way round
    // elsewhere could deadlock.
    std::lock_guard runtimeGuard(m_runtimeLock);
    m_runtime = std::move(runtime);
}

void TAGContainer::loadWithCallback(std::shared_ptr<TAGContainerCallback> callback)
{
    loadWithCallback(std::move(callback), TAGResourceLoaderScheduler::create(m_containerId));
}

// Starts loading, once per container. The callbacks and the scheduler are fully connected before
// the disk load begins, because its result schedules the first network load.
void TAGContainer::loadWithCallback(
    std::shared_ptr<TAGContainerCallback> callback, std::shared_ptr<TAGResourceLoaderScheduler> scheduler)
{
    std::shared_ptr<TAGResourceStorage> storage;
    {
        std::lock_guard guard(m_lock);
        // The disk callback doubles as the "already loaded" mark. It is set before the mode check,
        // so a second call throws in default-container mode too.
        if (m_diskLoadCallback)
            throw ns::Exception(
                TAGContainerAlreadyLoadedException, "Container already loaded: container Id:" + m_containerId);
        auto diskLoadCallback = std::make_shared<TAGDiskLoadCallback>(callback, weak_from_this());
        m_diskLoadCallback = diskLoadCallback;
        if (isDefaultContainerRefreshMode()) {
            TAGLog::info("Container is in DEFAULT_CONTAINER mode. Use default container.");
            return;
        }
        // After close() there is no storage, so nothing is loaded.
        if (!m_resourceStorage)
            return;
        m_resourceStorage->setLoadCallback(m_diskLoadCallback);
        m_networkLoadCallback = std::make_shared<TAGNetworkLoadCallback>(callback, weak_from_this());
        scheduler->setLoadCallback(m_networkLoadCallback);
        auto preview = TAGPreviewManager::instance();
        // A previewed container is fetched from the preview's path, which replaces a path stored
        // earlier.
        if (preview->isPreviewingContainer(m_containerId)) {
            m_ctfeUrlPathAndQuery = preview->ctfeUrlPath();
            scheduler->setCtfeUrlPathAndQuery(m_ctfeUrlPathAndQuery);
        }
        // An address set before loading had no scheduler to go to and is handed over now.
        if (m_ctfeServerAddress)
            scheduler->setCtfeServerAddress(m_ctfeServerAddress);
        m_networkLoadScheduler = scheduler;
        // A local copy lets the load start after the lock is released, and keeps the storage alive
        // if close() resets the member in between.
        storage = m_resourceStorage;
    }
    storage->loadResourceFromDiskInBackground();
}

bool TAGContainer::diskLoadSucceeded(const std::shared_ptr<const TAGPResourceWithMetadata>& record)
{
    std::lock_guard guard(m_lock);
    // A container that already has a loaded resource, or was closed meanwhile, ignores the saved
    // copy. That is not a failure, so the result is true.
    if (!isDefault() || !runtime())
        return true;
    // A saved copy that does not expand is no version to wait twelve hours on.
    if (!setupEvaluatorsWithResource(record->resource(), false))
        return false;
    TAGLog::verbose(ns::format("Setting refresh time to saved time: %lld", (long long)record->time_stamp()));
    m_lastRefreshTime = double(record->time_stamp());
    // The next network load comes one period after the save, limited to between zero and one full
    // period. With the twelve-hour period, a copy saved 5 hours ago waits 7 more and one saved 20
    // hours ago gives -8, so 0. A time stamp in the future, as after the clock was set back, would
    // give more than 12 and is held at 12.
    double delay = std::max(0.0,
        std::min(
            refreshPeriodOnSuccess, m_lastRefreshTime.load() + refreshPeriodOnSuccess - currentTimeInMilliseconds()));
    loadAfterDelayLocked(delay);
    return true;
}

void TAGContainer::diskLoadFailed()
{
    std::lock_guard guard(m_lock);
    // If a loaded resource is already in place, its own schedule stands and no extra load is
    // started.
    if (isDefault())
        loadAfterDelayLocked(0);
}

bool TAGContainer::networkLoadSucceeded(const std::shared_ptr<const TAGPResource>& loaded)
{
    std::lock_guard guard(m_lock);
    // The container was closed while the request ran. Nothing is installed, saved or scheduled,
    // and the result is not a failure.
    if (!runtime())
        return true;
    auto resource = loaded;
    // An answer that parses but does not expand is a failed load: saving it would replace the
    // good copy with one that installs nothing on the next launch.
    if (resource) {
        // On false the caller reports the failure and schedules the retry, and the runtime in use
        // stays.
        if (!setupEvaluatorsWithResource(*resource, false))
            return false;
    } else if (!m_lastLoadedResource) {
        return false;
    } else {
        // A null answer after an earlier load keeps the resource and runtime as they are. It still
        // counts as a refresh: the time is renewed and the copy saved again, so the next launch
        // counts its waiting time from now.
        resource = m_lastLoadedResource;
    }
    // Must come before the save, which writes this time into the record.
    m_lastRefreshTime = currentTimeInMilliseconds();
    TAGLog::verbose(ns::format("Setting refresh time to current time: %f", m_lastRefreshTime.load()));
    // A preview is kept off the disk, or a later normal launch would start with it.
    if (!TAGPreviewManager::instance()->isPreviewingContainer(m_containerId))
        saveResourceToDisk(resource);
    loadAfterDelayLocked(refreshPeriodOnSuccess);
    return true;
}

void TAGContainer::networkLoadFailed()
{
    std::lock_guard guard(m_lock);
    // Failures use their own period instead of the success one, and each further failure schedules
    // another try.
    loadAfterDelayLocked(refreshPeriodOnFailure);
}

// Combines the load's code with where it came from. TAGLoadFailureNotAvailable, for example, means
// no saved container on disk but no network for a request, while a server error reads the same for
// both.
int32_t TAGContainer::failureToRefreshFailure(int32_t loadFailure, int32_t refreshType)
{
    bool fromDisk = refreshType == TAGContainerRefreshTypeSaved;
    switch (loadFailure) {
    case TAGLoadFailureNotAvailable:
        return fromDisk ? TAGContainerRefreshFailureNoSavedContainer : TAGContainerRefreshFailureNoNetwork;
    case TAGLoadFailureIOError:
        return fromDisk ? TAGContainerRefreshFailureIoError : TAGContainerRefreshFailureNetworkError;
    case TAGLoadFailureServerError:
        return TAGContainerRefreshFailureServerError;
    default:
        return TAGContainerRefreshFailureUnknownError;
    }
}

void TAGContainer::loadAfterDelay(double delayMilliseconds)
{
    std::lock_guard guard(m_lock);
    loadAfterDelayLocked(delayMilliseconds);
}

// The caller must hold m_lock, since the scheduler and the last resource are read here. Does
// nothing before loading, after close() or in default-container mode.
void TAGContainer::loadAfterDelayLocked(double delayMilliseconds)
{
    if (isDefaultContainerRefreshMode() || !m_networkLoadScheduler)
        return;
    // Stays empty while just the packaged default is in use, so the request names no version.
    std::optional<std::string> version;
    if (m_lastLoadedResource)
        version = m_lastLoadedResource->version();
    m_networkLoadScheduler->loadAfterDelay(delayMilliseconds, version);
}

void TAGContainer::saveResourceToDisk(const std::shared_ptr<const TAGPResource>& resource)
{
    std::lock_guard guard(m_lock);
    // The storage is gone after close(), so a late save is dropped.
    if (!resource || !m_resourceStorage)
        return;
    TAGLog::verbose(ns::format("Saving resource to disk with timestamp of %f", m_lastRefreshTime.load()));
    auto record = std::make_shared<TAGPResourceWithMetadata>();
    // The time is a double with fractions of a millisecond, and the record holds whole ones.
    record->set_time_stamp(int64_t(std::trunc(m_lastRefreshTime.load())));
    *record->mutable_resource() = *resource;
    m_resourceStorage->saveResourceToDiskInBackground(std::move(record));
}

// Limits refresh() with a bucket of tokens: each accepted call spends one, and time since the last
// accepted call earns them back. It does not record the call's time; refresh() does that on
// success, so refused calls do not lengthen the wait.
bool TAGContainer::useAvailableTokenWithCurrentTime(double now)
{
    std::lock_guard guard(m_lock);
    double last = m_lastRefreshMethodCalledTime.load();
    // Zero means no call was accepted yet. The first one passes whatever the count, and spends a
    // token if there is one.
    if (last == 0) {
        if (m_numTokens.load() > 0)
            --m_numTokens;
        return true;
    }
    double elapsed = now - last;
    // Calls too close together are refused even with tokens left, and the count is unchanged.
    if (elapsed < minimumRefreshPeriodInBurstMode)
        return false;
    if (m_numTokens.load() < maximumTokenCount) {
        // Whole periods alone earn tokens. With 1 token left and 2.5 periods elapsed, floor gives
        // 2 and the sum is 3 if the maximum allows; one is spent and 2 remain. The half period is
        // lost, because refresh() then restarts the count from now.
        double earned = std::floor(elapsed / minimumRefreshPeriod);
        // Added as doubles and capped before the conversion, so a very long pause cannot overflow
        // the 32-bit count.
        double sum = std::min(double(maximumTokenCount), double(m_numTokens.load()) + earned);
        m_numTokens = uint32_t(sum);
    }
    if (m_numTokens.load() == 0)
        return false;
    --m_numTokens;
    return true;
}

// Asks for an immediate network load if the rate limit allows it. The request is asynchronous: its
// result arrives through the network callback.
void TAGContainer::refresh()
{
    std::lock_guard guard(m_lock);
    try {
        if (!runtime()) {
            TAGLog::warning("refresh called for closed container");
            return;
        }
        if (isDefaultContainerRefreshMode()) {
            TAGLog::warning("Container is in DEFAULT_CONTAINER mode. Refresh request is ignored.");
            return;
        }
        double now = currentTimeInMilliseconds();
        if (useAvailableTokenWithCurrentTime(now)) {
            TAGLog::verbose("Container refresh requested.");
            loadAfterDelayLocked(0);
            // Recorded for accepted calls alone, as the token count expects.
            m_lastRefreshMethodCalledTime = now;
        } else {
            TAGLog::verbose("Container refresh was called too often. Ignored.");
        }
    } catch (const std::exception& exception) {
        TAGLog::error("Calling refresh threw an exception: " + TAGExceptionDescription(exception));
    }
}

// Stops loading, silences the callbacks and removes the runtime, which is what marks the container
// as closed. The container object stays usable: getters return their defaults and refresh() logs a
// warning.
void TAGContainer::close()
{
    try {
        // Declared outside the locked block so that this reference to the runtime is released
        // after both locks, not while they are held.
        std::shared_ptr<TAGRuntime> runtime;
        {
            std::lock_guard guard(m_lock);
            if (m_networkLoadScheduler)
                m_networkLoadScheduler->close();
            m_networkLoadScheduler.reset();
            m_resourceStorage.reset();
            // The member has the load interface's type, which has no close(); the cast crosses
            // over to the other base class and gives null if there is no callback.
            if (auto disk = std::dynamic_pointer_cast<TAGContainerLoadCallbackBase>(m_diskLoadCallback))
                disk->close();
            m_diskLoadCallback.reset();
            if (auto network = std::dynamic_pointer_cast<TAGContainerLoadCallbackBase>(m_networkLoadCallback))
                network->close();
            m_networkLoadCallback.reset();
            std::lock_guard runtimeGuard(m_runtimeLock);
            runtime = std::move(m_runtime);
        }
        // The manager is told after the container's lock is released: its lock comes first.
        if (m_tagManager)
            m_tagManager->removeContainerById(m_containerId);
    } catch (const std::exception& exception) {
        TAGLog::error("Calling close threw an exception: " + TAGExceptionDescription(exception));
    }
}

namespace {

// Shared body of the typed getters: evaluates the key as a macro and converts the result. A closed
// container or an exception is logged and gives the fallback, so neither reaches the application.
template <typename T>
T evaluateForGetter(const TAGContainer& container, const char* getter, const std::string& key, T fallback,
    T (*convert)(const TAGValuePtr&))
{
    try {
        // One copy serves the whole evaluation, so a close() on another thread cannot take the
        // runtime away halfway.
        auto runtime = container.runtime();
        if (!runtime) {
            TAGLog::error(ns::format("%@ called for closed container", getter));
            return fallback;
        }
        return convert(runtime->evaluateMacroReference(key).value);
    } catch (const std::exception& exception) {
        TAGLog::error(ns::format("%@%@%@", ns::format("Calling %@ threw an exception: ", getter),
            TAGExceptionDescription(exception), " Returning default value."));
        return fallback;
    }
}

// A value that has no boolean form counts as false.
bool toBool(const TAGValuePtr& value)
{
    auto boolean = TAGTypes::valueToBoolean(value);
    return boolean && boolean->boolValue();
}

} // namespace

bool TAGContainer::booleanForKey(const std::string& key) const
{
    return evaluateForGetter<bool>(*this, "booleanForKey", key, TAGTypes::defaultBoolean()->boolValue(), toBool);
}

double TAGContainer::doubleForKey(const std::string& key) const
{
    return evaluateForGetter<double>(*this, "doubleForKey", key, TAGTypes::defaultDouble(), TAGTypes::valueToDouble);
}

int64_t TAGContainer::int64ForKey(const std::string& key) const
{
    return evaluateForGetter<int64_t>(*this, "int64ForKey", key, TAGTypes::defaultInt64(), TAGTypes::valueToInt64);
}

std::string TAGContainer::stringForKey(const std::string& key) const
{
    return evaluateForGetter<std::string>(
        *this, "stringForKey", key, TAGTypes::defaultString(), TAGTypes::valueToString);
}

void TAGContainer::evaluateTags(const std::string& eventName)
{
    // Unlike the getters, a closed container ignores the event without logging.
    if (auto runtime = this->runtime())
        runtime->evaluateTags(eventName);
}

void TAGContainer::registerFunctionCallTagHandler(
    std::shared_ptr<TAGFunctionCallTagHandler> handler, const std::string& name)
{
    // Handlers have a lock separate from m_lock, so looking one up during an evaluation does not
    // wait for a load in progress.
    std::lock_guard guard(m_handlersLock);
    // Registering a name again replaces the handler. A null handler acts like none, because the
    // adapter checks the pointer it gets.
    m_functionCallTagHandlers[name] = std::move(handler);
}

void TAGContainer::registerFunctionCallMacroHandler(
    std::shared_ptr<TAGFunctionCallMacroHandler> handler, const std::string& name)
{
    std::lock_guard guard(m_handlersLock);
    m_functionCallMacroHandlers[name] = std::move(handler);
}

// Returns a shared copy, so the adapter runs the handler after the lock is released. The handler
// may then register others, and stays alive if it is replaced while running.
std::shared_ptr<TAGFunctionCallTagHandler> TAGContainer::functionCallTagHandlerForTag(const std::string& name) const
{
    std::lock_guard guard(m_handlersLock);
    auto it = m_functionCallTagHandlers.find(name);
    return it == m_functionCallTagHandlers.end() ? nullptr : it->second;
}

std::shared_ptr<TAGFunctionCallMacroHandler> TAGContainer::functionCallMacroHandlerForMacro(
    const std::string& name) const
{
    std::lock_guard guard(m_handlersLock);
    auto it = m_functionCallMacroHandlers.find(name);
    return it == m_functionCallMacroHandlers.end() ? nullptr : it->second;
}

// Stored as well as passed on: before loading there is no scheduler, and loadWithCallback()
// applies the stored address later.
void TAGContainer::setCtfeServerAddress(std::optional<std::string> address)
{
    std::lock_guard guard(m_lock);
    m_ctfeServerAddress = address;
    if (m_networkLoadScheduler)
        m_networkLoadScheduler->setCtfeServerAddress(std::move(address));
}

void TAGContainer::setCtfeUrlPathAndQuery(std::optional<std::string> path)
{
    std::lock_guard guard(m_lock);
    m_ctfeUrlPathAndQuery = path;
    if (m_networkLoadScheduler)
        m_networkLoadScheduler->setCtfeUrlPathAndQuery(std::move(path));
}

std::optional<std::string> TAGContainer::ctfeUrlPathAndQuery() const
{
    // The path is returned by value, as another thread may replace it once the lock is released.
    std::lock_guard guard(m_lock);
    return m_ctfeUrlPathAndQuery;
}

// Null before a load has set up the scheduler and again after close().
std::shared_ptr<TAGResourceLoaderScheduler> TAGContainer::schedulerForTesting() const
{
    std::lock_guard guard(m_lock);
    return m_networkLoadScheduler;
}
