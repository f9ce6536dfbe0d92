/*
 * Keeps one shared manager, its open containers and the preview state. An "event" pushed to the
 * data layer reaches the manager through a listener, which makes every open container evaluate its
 * tags. A preview URL is first parsed into mode, path and container id by the preview manager, and
 * the manager then applies that result to the containers and refreshes those affected. Containers
 * are built, loaded and evaluated outside the manager's lock, while preview changes are applied
 * under it.
 */
#include "TagManager/Library/TAGManager.h"

#include "TagManager/Library/TAGContainer.h"
#include "TagManager/Library/TAGRegexSupport.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "ns/String.h"

#include <vector>

namespace {

// The shared pointer it guards is allocated once and never freed, so static teardown at exit does
// not destroy the manager.
std::mutex s_managerLock;
// Guards (s_managerLock): s_manager.
std::shared_ptr<TAGManager>* s_manager = new std::shared_ptr<TAGManager>;

// The two patterns cannot match the same URL: entering needs digits after "tm_preview=", while
// leaving needs the URL to end right after the "=".
constexpr const char* kEnterPreviewPattern = R"(^tagmanager.c.\S+:\/\/preview\/p\?id=\S+&tm_auth=\S+&tm_preview=\d+$)";
constexpr const char* kExitPreviewPattern = R"(^tagmanager.c.\S+:\/\/preview\/p\?id=\S+&tm_preview=$)";

bool matchesWhole(const char* pattern, const std::string& text)
{
    // The patterns are anchored at both ends; a line end inside the text must not end a match.
    if (text.find_first_of("\r\n") != std::string::npos)
        return false;
    return TAGRegexFindFirst(pattern, text, false).status == TAGRegexStatus::Matched;
}

// Returns the text between the first "?" and the following "#", or an empty string without a "?".
// For "a?id=X&b=1#f" the marks are at 1 and 10, so 8 characters from position 2 are taken:
// "id=X&b=1".
std::string queryOf(const std::string& url)
{
    auto mark = url.find('?');
    if (mark == std::string::npos)
        return {};
    auto end = url.find('#', mark);
    return url.substr(mark + 1, end == std::string::npos ? std::string::npos : end - mark - 1);
}

} // namespace

TAGManager::TAGManager()
    : m_dataLayer(std::make_shared<TAGDataLayer>())
{
}

TAGManager::~TAGManager() = default;

std::shared_ptr<TAGManager> TAGManager::instance() { return initWithSameInstance(true); }

std::shared_ptr<TAGManager> TAGManager::initWithSameInstance(bool sameInstance)
{
    // Held through creation so that two first callers cannot each make a manager. The mutex is not
    // recursive, so nothing called below may ask for instance().
    std::lock_guard guard(s_managerLock);
    if (*s_manager && sameInstance)
        return *s_manager;
    std::shared_ptr<TAGManager> manager(new TAGManager);
    // The listener stores the manager weakly. A strong pointer would close a cycle from manager to
    // data layer to listener and back, and the manager would never be freed.
    manager->m_dataLayer->registerListener(std::make_shared<TAGManagerListener>(manager));
    manager->m_dataLayer->registerListener(std::make_shared<TAGAdClickReferrerListener>());
    *s_manager = manager;
    return manager;
}

void TAGManager::clearManagerInstance()
{
    std::lock_guard guard(s_managerLock);
    s_manager->reset();
}

std::shared_ptr<TAGContainer> TAGManager::openContainerById(
    const std::string& containerId, std::shared_ptr<TAGContainerCallback> callback)
{
    // Reads m_containers, so it must be called with m_lock held.
    auto alreadyOpen = [&] {
        if (!m_containers.count(containerId))
            return false;
        TAGLog::error("Container id: " + containerId + " has already been opened");
        return true;
    };
    {
        std::lock_guard guard(m_lock);
        if (alreadyOpen())
            return nullptr;
    }
    // Made outside the lock: making it builds its runtime, whose evaluation may reach this manager.
    auto container = containerById(containerId);
    {
        std::lock_guard guard(m_lock);
        // Checked again because another thread may have opened the same id while the lock was
        // free. The later one gets null and its new container is dropped unloaded.
        if (alreadyOpen())
            return nullptr;
        if (m_ctfeServerAddress)
            container->setCtfeServerAddress(m_ctfeServerAddress);
        m_containers[containerId] = container;
    }
    // Loading starts only after the container is stored and the lock released, so a callback can
    // already find it by id.
    container->loadWithCallback(std::move(callback));
    return container;
}

std::shared_ptr<TAGContainer> TAGManager::getContainerById(const std::string& containerId) const
{
    std::lock_guard guard(m_lock);
    auto it = m_containers.find(containerId);
    return it == m_containers.end() ? nullptr : it->second;
}

void TAGManager::removeContainerById(const std::string& containerId)
{
    // Declared before the guard on purpose: locals are destroyed in reverse order, so the lock is
    // released first.
    std::shared_ptr<TAGContainer> removed;
    std::lock_guard guard(m_lock);
    auto it = m_containers.find(containerId);
    if (it == m_containers.end())
        return;
    // Released after the lock, so a container's last reference never ends inside it.
    removed = std::move(it->second);
    m_containers.erase(it);
}

std::shared_ptr<TAGContainer> TAGManager::containerById(const std::string& containerId)
{
    // shared_from_this() needs a manager already owned by a shared_ptr; the private constructor
    // leaves initWithSameInstance() as the way to get one.
    return TAGContainer::create(containerId, shared_from_this());
}

void TAGManager::refreshTagsInAllContainers(const std::string& eventName)
{
    // Evaluating from a copy lets a tag open or remove containers without disturbing the loop, and
    // keeps a container alive if it is removed meanwhile.
    std::vector<std::shared_ptr<TAGContainer>> snapshot;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, container] : m_containers)
            snapshot.push_back(container);
    }
    for (const auto& container : snapshot)
        container->evaluateTags(eventName);
}

bool TAGManager::previewWithUrl(const std::string& url)
{
    std::lock_guard guard(m_lock);
    auto preview = TAGPreviewManager::instance();
    if (!preview->generatePreviewDataForUrl(url))
        return false;
    auto path = preview->ctfeUrlPath();
    auto previewedId = preview->containerId();
    // Leaving preview: the path is empty by now, but the preview manager still keeps the id, which
    // is how the container to restore is found. If that container is not open, the URL still
    // counts as handled.
    if (preview->previewMode() == 0) {
        if (previewedId) {
            if (auto it = m_containers.find(*previewedId); it != m_containers.end()) {
                it->second->setCtfeUrlPathAndQuery(path);
                it->second->refresh();
            }
        }
        return true;
    }
    for (const auto& [id, container] : m_containers) {
        if (previewedId && id == *previewedId) {
            container->setCtfeUrlPathAndQuery(path);
            container->refresh();
        } else if (container->ctfeUrlPathAndQuery()) {
            // Handles a switch of preview from one container to another: the former still carries
            // a preview path, so it is cleared and refreshed. Containers without a path are left
            // alone.
            container->setCtfeUrlPathAndQuery(std::nullopt);
            container->refresh();
        }
    }
    return true;
}

void TAGManager::setLogger(std::shared_ptr<TAGLogger> logger) { TAGLog::setLogger(std::move(logger)); }

std::shared_ptr<TAGLogger> TAGManager::logger() const { return TAGLog::logger(); }

std::optional<std::string> TAGManager::ctfeServerAddress() const
{
    std::lock_guard guard(m_lock);
    return m_ctfeServerAddress;
}

void TAGManager::setCtfeServerAddress(std::optional<std::string> address)
{
    // Only stores the address. It is handed to containers opened afterwards; those already open
    // keep what they were given.
    std::lock_guard guard(m_lock);
    m_ctfeServerAddress = std::move(address);
}

void TAGManagerListener::changed(const ns::Dictionary& update)
{
    // Updates without an "event" key fire no tags. A value that is not a string is turned into its
    // description and used as the event name.
    if (!update.contains("event"))
        return;
    auto manager = m_tagManager.lock();
    if (!manager)
        return;
    const ns::Value& event = update.get("event");
    manager->refreshTagsInAllContainers(event.isString() ? event.string() : event.description());
}

std::shared_ptr<TAGPreviewManager> TAGPreviewManager::instance()
{
    static auto* shared = new std::shared_ptr<TAGPreviewManager>(std::make_shared<TAGPreviewManager>());
    return *shared;
}

std::optional<std::string> TAGPreviewManager::containerIdForQuery(const std::string& query)
{
    // For "id=X&tm_auth=Y" the first part is "id=X", which splits into "id" and "X", giving "X".
    // The name before the "=" is not checked, and a part without "=" gives nothing.
    auto first = ns::componentsSeparatedByString(query, "&").front();
    auto pieces = ns::componentsSeparatedByString(first, "=");
    if (pieces.size() < 2)
        return std::nullopt;
    return pieces[1];
}

bool TAGPreviewManager::generatePreviewDataForUrl(const std::optional<std::string>& url)
{
    if (!url)
        return false;
    std::string message = "Preview Url = " + *url;
    TAGLog::info(message);
    auto query = queryOf(*url);
    std::lock_guard guard(m_lock);
    if (matchesWhole(kEnterPreviewPattern, *url)) {
        m_previewMode = 1;
        m_ctfeUrlPath = "/r?" + query;
        m_containerId = containerIdForQuery(query);
        return true;
    }
    // Leaving works only for the container entered last; with another id the state stays untouched
    // and the result is false. The id is kept on success because previewWithUrl() reads it next.
    if (matchesWhole(kExitPreviewPattern, *url) && containerIdForQuery(query) == m_containerId) {
        m_previewMode = 0;
        m_ctfeUrlPath.reset();
        return true;
    }
    TAGLog::info("Not a tag manager " + message);
    return false;
}

bool TAGPreviewManager::isPreviewingContainer(const std::string& containerId) const
{
    std::lock_guard guard(m_lock);
    // The mode has to be tested too, since the id outlives the end of a preview.
    return m_previewMode == 1 && m_containerId == containerId;
}

void TAGPreviewManager::clear()
{
    std::lock_guard guard(m_lock);
    m_previewMode = 0;
    m_ctfeUrlPath.reset();
    // Unlike leaving by URL, this forgets the id as well, so a later exit URL no longer matches.
    m_containerId.reset();
}

int32_t TAGPreviewManager::previewMode() const
{
    std::lock_guard guard(m_lock);
    return m_previewMode;
}

std::optional<std::string> TAGPreviewManager::ctfeUrlPath() const
{
    std::lock_guard guard(m_lock);
    return m_ctfeUrlPath;
}

std::optional<std::string> TAGPreviewManager::containerId() const
{
    std::lock_guard guard(m_lock);
    return m_containerId;
}
