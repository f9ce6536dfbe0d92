#pragma once

#include "TagManager/Library/TAGDataLayer.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TAGContainer;
class TAGContainerCallback;
class TAGLogger;

// The process-wide entry of the tag manager: the data layer, the open containers by id, and the
// application of preview URLs. Its lock is taken before any container's.
class TAGManager : public std::enable_shared_from_this<TAGManager> {
public:
    // The shared manager, made on first use.
    static std::shared_ptr<TAGManager> instance();
    // With `sameInstance` the shared manager when there is one; otherwise a new manager that
    // becomes the shared one.
    static std::shared_ptr<TAGManager> initWithSameInstance(bool sameInstance);
    static void clearManagerInstance();
    ~TAGManager();

    // Nothing (with an error line) when the id is open already.
    std::shared_ptr<TAGContainer> openContainerById(
        const std::string& containerId, std::shared_ptr<TAGContainerCallback>);
    std::shared_ptr<TAGContainer> getContainerById(const std::string& containerId) const;
    void removeContainerById(const std::string& containerId);
    // A new container of this manager that is not stored.
    std::shared_ptr<TAGContainer> containerById(const std::string& containerId);
    void refreshTagsInAllContainers(const std::string& eventName);
    // Enters or leaves preview for a preview URL; false for any other URL.
    bool previewWithUrl(const std::string& url);

    void setLogger(std::shared_ptr<TAGLogger>);
    std::shared_ptr<TAGLogger> logger() const;
    std::optional<std::string> ctfeServerAddress() const;
    void setCtfeServerAddress(std::optional<std::string>);
    // 0: containers load from disk and network; 1: they keep their default version.
    int32_t refreshMode() const { return m_refreshMode.load(); }
    void setRefreshMode(int32_t mode) { m_refreshMode.store(mode); }
    const std::shared_ptr<TAGDataLayer>& dataLayer() const { return m_dataLayer; }

private:
    TAGManager();

    std::atomic<int32_t> m_refreshMode { 0 };
    const std::shared_ptr<TAGDataLayer> m_dataLayer;
    mutable std::recursive_mutex m_lock;
    // Guards (m_lock): m_containers, m_ctfeServerAddress.
    std::map<std::string, std::shared_ptr<TAGContainer>> m_containers;
    std::optional<std::string> m_ctfeServerAddress;
};

// Turns a pushed "event" into tag firing in every open container.
class TAGManagerListener final : public TAGDataLayerListener {
public:
    explicit TAGManagerListener(std::weak_ptr<TAGManager> tagManager)
        : m_tagManager(std::move(tagManager))
    {
    }
    void changed(const ns::Dictionary& update) override;

private:
    const std::weak_ptr<TAGManager> m_tagManager;
};

// Which container is previewed, and the path that fetches its preview version.
class TAGPreviewManager {
public:
    static std::shared_ptr<TAGPreviewManager> instance();

    bool generatePreviewDataForUrl(const std::optional<std::string>& url);
    bool isPreviewingContainer(const std::string& containerId) const;
    // The text between the first and any second "=" of the query's first "&"-part.
    static std::optional<std::string> containerIdForQuery(const std::string& query);
    void clear();

    int32_t previewMode() const;
    std::optional<std::string> ctfeUrlPath() const;
    std::optional<std::string> containerId() const;

private:
    mutable std::mutex m_lock;
    // Guards: everything below.
    int32_t m_previewMode { 0 };
    std::optional<std::string> m_ctfeUrlPath;
    std::optional<std::string> m_containerId;
};
