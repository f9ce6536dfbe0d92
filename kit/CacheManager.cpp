/*
 * Fetches JSON feeds over HTTP, keeps them as files under the documents folder and announces them
 * by notification; it also raises the upgrade alert, posts tab badges and keeps an archive of
 * values with expiry times. An async method queues an operation that runs the matching refresh
 * method, which calls the load method. That load goes through loadFeed() to the kept file or a
 * download, except for the honored list, which comes from QVHonoredAppsProvider.
 * initializationOps() must register the observers before it starts the first refreshes. The update
 * info is shared between threads under m_lock.
 */
#include "kit/CacheManager.h"

#include "dev/PhotoAlbum.h"
#include "http/HTRequest.h"
#include "http/Reachability.h"
#include "kit/QVCachedFeed.h"
#include "kit/QVDeviceTraits.h"
#include "kit/QVFile.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVTracker.h"
#include "kit/QVURLBuilder.h"
#include "kit/json/JSONDecoder.h"
#include "net/NetworkActivity.h"
#include "net/URLConnection.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/NotificationCenter.h"
#include "ns/Operation.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"
#include "ui/Screen.h"
#include "ui/URLRouter.h"

#include <cmath>

namespace {

constexpr double kRequestTimeout = 10;
constexpr const char* kArchiveCacheName = "veltrane";

// Does not own the manager: the static instance inside sharedCacheManager() does.
std::weak_ptr<CacheManager> s_shared;

bool isPad() { return QVDeviceTraits::current().idiom == QVDeviceTraits::Idiom::Pad; }

std::string documentsPath() { return QVFile::pathForPosition(QVFileCachePositionDocuments); }

std::string libraryPath() { return QVFile::pathForPosition(QVFileCachePositionLibrary); }

// A feed counts when it decodes to the expected kind with at least one element.
std::optional<ns::Value> usableFeed(const ns::Data& data, ns::Value::Kind kind)
{
    auto value = CacheManager::decodeFeed(data);
    // The count test refuses a well-formed but empty feed: "[]" decodes to an array of 0 elements
    // and is treated like a failed decode.
    if (!value || value->kind() != kind || value->count() == 0)
        return std::nullopt;
    return value;
}

// Answers from the kept file when refresh is false and the file exists; otherwise it downloads. So
// refresh false still goes to the network when nothing is kept, and blocks the calling thread
// while it does. A failed download with refresh true gives nothing, even if an older file is on
// disk.
std::optional<ns::Value> loadFeed(
    const std::string& path, const std::string& folder, const std::string& fileName, bool refresh, ns::Value::Kind kind)
{
    auto filePath = documentsPath() + folder + "/" + fileName;
    // The file is read within the download's own bound: one past it, or one that is no usable feed,
    // did not come from a download and is removed unread.
    if (!refresh && ns::FileManager::defaultManager().fileExistsAtPath(filePath)) {
        return QVCachedFeed::read(
            filePath, QVLoadPolicy::kMaxFeedLength, [kind](const ns::Data& data) { return usableFeed(data, kind); });
    }
    auto url = CacheManager::buildRequestURLWithPath(path);
    // A body that is not a usable feed never replaces the one on disk; the one that does is decoded
    // once, here.
    std::optional<ns::Value> decoded;
    // Capturing decoded by reference is fine because loadFromCache() runs the check before it
    // returns and does not keep it.
    auto data = CacheManager::loadFromCache(url, folder, fileName, refresh, [kind, &decoded](const ns::Data& body) {
        decoded = usableFeed(body, kind);
        return decoded.has_value();
    });
    // With refresh false, loadFromCache() can answer from a file that appeared after the test
    // above, and it does not run the check on such a file. Then data is set but decoded is not, so
    // both are tested.
    if (!data || !decoded)
        return std::nullopt;
    // Comes after loadFromCache() has tried to write the file, and uses the same path that read()
    // is given above, so both speak of the same feed.
    QVCachedFeed::remember(filePath, *decoded);
    return decoded;
}

std::string serviceName() { return isPad() ? "ivelt_hd" : "ivelt"; }

// Posts nothing for a missing or empty value, so observers get no word of a failed refresh.
void postFeed(const char* name, const std::optional<ns::Value>& value)
{
    if (value && value->count() > 0)
        ns::NotificationCenter::defaultCenter().post(name, *value);
}

} // namespace

std::optional<ns::Value> CacheManager::decodeFeed(const ns::Data& data)
{
    auto object = objectFromJSONData(data);
    if (!object)
        return std::nullopt;
    return object.toValue();
}

bool isRetinaScreen() { return ui::Screen::mainScreen().scale() == 2.0; }

// The lock makes the test and the creation one step, so two threads calling for the first time
// cannot each build a manager.
std::shared_ptr<CacheManager> CacheManager::sharedCacheManager()
{
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (auto manager = s_shared.lock())
        return manager;
    // This strong reference keeps the manager alive for the rest of the process, so from the
    // second call on the weak lookup above succeeds.
    static std::shared_ptr<CacheManager> instance;
    instance = std::shared_ptr<CacheManager>(new CacheManager);
    s_shared = instance;
    return instance;
}

CacheManager::CacheManager()
{
    buildQueue();
    HTRequest::setShouldUpdateNetworkActivityIndicator(false);
}

void CacheManager::buildQueue()
{
    // One operation at a time, so whatever is put on this queue does not overlap; the async queue
    // below runs up to five side by side.
    m_listOperationsQueue = ns::OperationQueue::create();
    m_listOperationsQueue->setMaxConcurrentOperationCount(1);
    m_asyncOperationsQueue = ns::OperationQueue::create();
    m_asyncOperationsQueue->setMaxConcurrentOperationCount(5);
    m_shareQueue = ns::OperationQueue::create();
}

// Returns by value under the lock, so callers work on their own result while updateAlert() may be
// replacing m_updateInfo on a worker thread.
std::optional<ns::Dictionary> CacheManager::updateInfo() const
{
    std::lock_guard lock(m_lock);
    return m_updateInfo;
}

// Queues a member function to be called with the argument. The name "async" picks the concurrent
// queue, and any other name falls to the serial one without an error. A null selector is ignored.
// The manager must already be owned by a shared_ptr, since shared_from_this() is used.
void CacheManager::addAsyncOperation(Selector selector, ns::Value argument, int priority, const std::string& queueName)
{
    if (!selector)
        return;
    // The queued block holds only a weak reference: if the manager is gone when its turn comes,
    // the selector is skipped.
    std::weak_ptr<CacheManager> weakThis = shared_from_this();
    // A feed waiting in the queue is a load under way too, until what it brought has been posted.
    auto operation = ns::BlockOperation::create(
        [weakThis, selector, argument = std::move(argument), load = net::NetworkActivity::beginLoad()]() mutable {
            if (auto manager = weakThis.lock())
                ((*manager).*selector)(argument);
            // Ends the load as soon as the selector returns, rather than when the operation object
            // is destroyed. Changing a captured value is why the lambda is mutable.
            load.reset();
        });
    // Set before the operation is added, so that the queue can take it into account when it picks
    // what to run next.
    operation->setQueuePriority(priority);
    (queueName == "async" ? m_asyncOperationsQueue : m_listOperationsQueue)->addOperation(operation);
}

void CacheManager::addAsyncOperation(Selector selector, ns::Value argument, int priority)
{
    addAsyncOperation(selector, std::move(argument), priority, "async");
}

void CacheManager::addAsyncOperation(Selector selector, ns::Value argument)
{
    addAsyncOperation(selector, std::move(argument), ns::Operation::PriorityNormal);
}

void CacheManager::initializationOps()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    auto self = shared_from_this();
    // Dropping earlier registrations first lets this method run again without each notification
    // being delivered twice.
    center.removeObserver(ns::ObjectIdentity(self));
    // Registered before the version refresh below is queued: that refresh posts this notification,
    // and a delivery without the observer would raise no alert.
    center.addObserver(self, &CacheManager::updateAlert, CacheManagerUpdateVersionAlertNotification);
    center.addObserver(self, &CacheManager::updateHonored, QVHonoredInfoDidRefreshNotification);
    asyncRefreshWTFListNeedsRefresh(true);
    asyncADListNeedsRefresh(true);
    asyncRefreshVersionInfoNeedsRefresh(true);
}

// Feeds.

std::optional<ns::Array> CacheManager::loadADListNeedsRefresh(bool refresh)
{
    auto path = isPad() ? "/app/ivelt_hd/app_ad?ver=2" : "/app/ivelt/app_ad?ver=2";
    auto value = loadFeed(path, "/goodies", "ads.json", refresh, ns::Value::Kind::Array);
    if (!value)
        return std::nullopt;
    return value->array();
}

// Unlike loadADListNeedsRefresh(false), this never downloads: with no file it returns nothing at
// once. When a file exists but no list can be given yet, the caller should watch for
// CacheManagerKeptAdsReadNotification, which the second callback posts.
std::optional<ns::Array> CacheManager::keptADList()
{
    if (!isFileExists("ads.json", "/goodies"))
        return std::nullopt;
    auto value = QVCachedFeed::readWithoutBlocking(
        documentsPath() + "/goodies/ads.json", QVLoadPolicy::kMaxFeedLength,
        [](const ns::Data& data) { return usableFeed(data, ns::Value::Kind::Array); },
        [](const ns::Value& list) {
            ns::NotificationCenter::defaultCenter().post(CacheManagerKeptAdsReadNotification, list);
        });
    if (!value)
        return std::nullopt;
    return value->array();
}

void CacheManager::asyncADListNeedsRefresh(bool refresh)
{
    // The flag travels as an ns::Value, because selectors take one, and refreshADList() turns it
    // back with boolValue().
    addAsyncOperation(&CacheManager::refreshADList, refresh, ns::Operation::PriorityLow, "async");
}

// Runs on a worker thread. After a failed refresh the file test matters: without it,
// loadADListNeedsRefresh(false) would start a second download when nothing is kept. The list read
// as a fallback is not posted, because list itself stays empty.
void CacheManager::refreshADList(const ns::Value& refresh)
{
    auto list = loadADListNeedsRefresh(refresh.boolValue());
    // Without a new list the kept one is read here, off the main thread, so that the screens
    // asking for it on the main thread find it decoded already.
    if (!list && refresh.boolValue() && isFileExists("ads.json", "/goodies"))
        (void)loadADListNeedsRefresh(false);
    postFeed(CacheManagerUpdateAdsNotification, list ? std::optional<ns::Value>(*list) : std::nullopt);
}

std::optional<ns::Array> CacheManager::loadWTFListNeedsRefresh(bool refresh)
{
    auto path = isPad() ? "/app/ivelt_hd/wtf" : "/app/ivelt/wtf";
    auto value = loadFeed(path, "/goodies", "wtf.json", refresh, ns::Value::Kind::Array);
    if (!value)
        return std::nullopt;
    return value->array();
}

void CacheManager::asyncRefreshWTFListNeedsRefresh(bool refresh)
{
    addAsyncOperation(&CacheManager::refreshWTFList, refresh, ns::Operation::PriorityLow, "async");
}

// Follows the same steps as refreshADList(): only a list returned by the first load is posted, and
// the fallback read happens only when wtf.json exists.
void CacheManager::refreshWTFList(const ns::Value& refresh)
{
    auto list = loadWTFListNeedsRefresh(refresh.boolValue());
    // Without a new list the kept one is read here, off the main thread, so that the screens
    // asking for it on the main thread find it decoded already.
    if (!list && refresh.boolValue() && isFileExists("wtf.json", "/goodies"))
        (void)loadWTFListNeedsRefresh(false);
    postFeed(CacheManagerUpdateWeiboWTFNotification, list ? std::optional<ns::Value>(*list) : std::nullopt);
}

std::optional<ns::Dictionary> CacheManager::loadVersionInfoNeedsRefresh(bool refresh)
{
    // On a phone this gives "/app/ivelt/version", on a pad "/app/ivelt_hd/version".
    auto path = ns::format("/app/%@/version", serviceName());
    auto value = loadFeed(path, "/goodies", "version.json", refresh, ns::Value::Kind::Dictionary);
    if (!value)
        return std::nullopt;
    return value->dictionary();
}

void CacheManager::asyncRefreshVersionInfoNeedsRefresh(bool refresh)
{
    addAsyncOperation(&CacheManager::refreshVersionInfo, refresh, ns::Operation::PriorityLow, "async");
}

void CacheManager::refreshVersionInfo(const ns::Value& refresh)
{
    auto info = loadVersionInfoNeedsRefresh(refresh.boolValue());
    // updateAlert() observes this notification and receives the dictionary as its object, so the
    // upgrade check runs as part of this post.
    postFeed(CacheManagerUpdateVersionAlertNotification, info ? std::optional<ns::Value>(*info) : std::nullopt);
}

std::optional<ns::Dictionary> CacheManager::loadOnThisDayNeedsRefresh(bool refresh)
{
    auto value = loadFeed("/app/ikaro/on_this_day", "/list", "on_this_day.json", refresh, ns::Value::Kind::Dictionary);
    if (!value)
        return std::nullopt;
    return value->dictionary();
}

void CacheManager::asyncOnThisDayNeedsRefresh(bool refresh)
{
    addAsyncOperation(&CacheManager::refreshOnThisDay, refresh, ns::Operation::PriorityLow, "async");
}

// Unlike the refreshes that use postFeed(), this one posts two notifications without the feed, so
// an observer has to load the dictionary itself.
void CacheManager::refreshOnThisDay(const ns::Value& refresh)
{
    auto day = loadOnThisDayNeedsRefresh(refresh.boolValue());
    if (!day || day->empty())
        return;
    auto& center = ns::NotificationCenter::defaultCenter();
    center.post(CacheManagerUpdateOnTomorrowDayListNotification);
    center.post(CacheManagerUpdateOnThisDayListNotification);
}

// The refresh flag is ignored, so true and false give the same answer.
std::optional<ns::Dictionary> CacheManager::loadHonoredListNeedsRefresh(bool)
{
    // Only an answer that the provider has in memory counts; a later one is dropped.
    auto answer = std::make_shared<std::optional<ns::Dictionary>>();
    // The answer lives in a shared_ptr that the completion also holds, so a completion that runs
    // after this method has returned still writes to valid memory. A reference to a local would
    // dangle there.
    QVHonoredAppsProvider::defaultProvider().getHonredInfoWithCompletion(
        [answer](const std::optional<ns::Dictionary>& info) { *answer = info; });
    if (*answer && !(*answer)->empty())
        return *answer;
    return std::nullopt;
}

void CacheManager::asyncRefreshHonoredListNeedsRefresh(bool refresh)
{
    addAsyncOperation(&CacheManager::refreshHonoredList, refresh, ns::Operation::PriorityLow, "async");
}

// Stores the guide video address for later use. A missing entry, a value that is not a string or
// an empty string leaves the address stored earlier in place.
static void applyGuideVideo(const ns::Dictionary& info)
{
    auto& video = info.get("video_guide_urls")["notification_video"];
    if (video.isNull())
        return;
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    if (video.isString() && !video.string().empty())
        defaults.setObject(video, CacheManagerGuideVideoURLKey);
    defaults.synchronize();
}

// Does nothing unless the provider answered at once. Otherwise it applies the same video and badge
// steps as updateHonored(), and also hands the "analytics" section to the tracker, which
// updateHonored() does not.
void CacheManager::refreshHonoredList(const ns::Value& refresh)
{
    auto info = loadHonoredListNeedsRefresh(refresh.boolValue());
    if (!info)
        return;
    applyGuideVideo(*info);
    QVTracker::sharedTracker().startTrackerWithSectionSet(info->get("analytics"));
    auto& badge = info->get("badge");
    updateLastUpdatedBadge("more", uint32_t(badge["timestamp"].intValue()), uint32_t(badge["num"].intValue()));
    ns::NotificationCenter::defaultCenter().post(CacheManagerUpdateGoodiesNotification);
}

// Handles an honored list that the provider announces by itself, which covers answers that came
// too late for loadHonoredListNeedsRefresh().
void CacheManager::updateHonored(const ns::Notification& notification)
{
    auto& info = notification.object.dictionary();
    if (!notification.object.isDictionary() || info.empty())
        return;
    applyGuideVideo(info);
    auto& badge = info.get("badge");
    updateLastUpdatedBadge("more", uint32_t(badge["timestamp"].intValue()), uint32_t(badge["num"].intValue()));
    ns::NotificationCenter::defaultCenter().post(CacheManagerUpdateGoodiesNotification);
}

// Downloads and the file cache.

std::string CacheManager::buildRequestURLWithPath(const std::string& path)
{
    // A path may already carry a query. "/app/ivelt/app_ad?ver=2" gets "&device=iphone", while
    // "/app/ivelt/wtf" gets "?device=iphone".
    const char* separator = path.find('?') == std::string::npos ? "?" : "&";
    auto device = ns::format("%sdevice=%s", separator, isPad() ? "ipad" : "iphone");
    return ns::format("http://%@%@%@", QVURLBuilder::defaultBuilder().dataServer(), path, device);
}

// Blocks the calling thread until the answer or a failure arrives. A transport error, a missing
// response and an unsuccessful status all give nothing, so callers cannot tell them apart.
std::optional<ns::Data> CacheManager::performGetRequestWithURL(const std::string& url)
{
    auto request = net::URLRequest::requestWithURL(
        url, net::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData, kRequestTimeout);
    auto result = QVLoadPolicy::sendSynchronousRequest(request, QVLoadPolicy::kMaxFeedLength);
    if (result.error || !result.response || !result.response->isSuccessful())
        return std::nullopt;
    return std::move(result.data);
}

// Also creates the folder when it is missing, so asking has a side effect. Only the last path
// component is created, so the documents folder must already exist. The folder is passed with its
// leading slash and the file name without one.
bool CacheManager::isFileExists(const std::string& fileName, const std::string& folder)
{
    auto& manager = ns::FileManager::defaultManager();
    auto folderPath = documentsPath() + folder;
    if (!manager.fileExistsAtPath(folderPath))
        (void)manager.createDirectoryAtPath(folderPath, ns::IntermediateDirectories::No);
    return manager.fileExistsAtPath(folderPath + "/" + fileName);
}

// Returns the kept file when refresh is false, else a downloaded body that it also stores. The
// check applies to downloaded bodies only, and an empty check accepts any body. The result of the
// write is ignored, so a body that could not be stored is still returned.
std::optional<ns::Data> CacheManager::loadFromCache(const std::string& url, const std::string& folder,
    const std::string& fileName, bool refresh, const BodyCheck& check)
{
    auto& manager = ns::FileManager::defaultManager();
    auto folderPath = documentsPath() + folder;
    if (!manager.fileExistsAtPath(folderPath))
        (void)manager.createDirectoryAtPath(folderPath, ns::IntermediateDirectories::No);
    auto filePath = folderPath + "/" + fileName;
    if (!refresh && manager.fileExistsAtPath(filePath)) {
        auto contents
            = manager.contentsOfRegularFileAtPath(filePath, QVLoadPolicy::kMaxFeedLength, ns::UnreadableItem::Remove);
        // A file that cannot be read ends the call with nothing; it does not fall through to a
        // download.
        if (contents.isError())
            return std::nullopt;
        return std::move(contents).value();
    }
    // Tested before the request so that, with no connection, the caller does not sit through the
    // request timeout.
    if (!checkInterfaceWithReachability())
        return std::nullopt;
    auto body = performGetRequestWithURL(url);
    if (!body || (check && !check(*body)))
        return std::nullopt;
    (void)manager.writeToFile(filePath, *body, ns::WriteOptions::Atomic);
    return body;
}

// Creates parent folders as well, so a nested folder name works here, unlike in isFileExists().
// The path is returned even when creating it failed.
std::string CacheManager::getDocumentPath(const std::string& folder)
{
    auto path = documentsPath() + folder;
    auto& manager = ns::FileManager::defaultManager();
    if (!manager.fileExistsAtPath(path))
        (void)manager.createDirectoryAtPath(path, ns::IntermediateDirectories::Yes);
    return path;
}

bool CacheManager::checkInterfaceWithReachability()
{
    return Reachability::reachabilityForInternetConnection()->isReachable();
}

// Badges.

std::string CacheManager::getLastVisitedTimestampKey(const std::string& category)
{
    // The category "more" gives the key "moreLastVisitedTimestamp". Reading and writing both go
    // through here, so they cannot drift apart.
    return ns::format("%@LastVisitedTimestamp", category);
}

// Posts a badge only for news later than the last visit. With 100 stored, a timestamp of 100 posts
// nothing and 101 does. Nothing is stored here, so the same news posts again on each refresh until
// setLastVisitedTimestamp() moves the mark. The number is sent as a string: 3 becomes "3".
void CacheManager::updateLastUpdatedBadge(const std::string& category, uint32_t timestamp, uint32_t num)
{
    auto stored
        = uint32_t(ns::UserDefaults::standardUserDefaults().integerForKey(getLastVisitedTimestampKey(category)));
    if (stored >= timestamp)
        return;
    ns::NotificationCenter::defaultCenter().post(CacheManagerUpdateTabBadgeNotification,
        ns::Value::dictionary({ { "category", category }, { "badgeNum", ns::format("%d", int(num)) } }));
}

void CacheManager::setLastVisitedTimestamp(const std::string& category)
{
    setLastVisitedTimestamp(category, int32_t(std::trunc(ns::Date::now().timeIntervalSince1970())));
}

void CacheManager::setLastVisitedTimestamp(const std::string& category, int32_t time)
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setInteger(time, getLastVisitedTimestampKey(category));
    defaults.synchronize();
}

// With 0 stored, any timestamp above 0 counts as news again, while a timestamp of 0 still posts
// nothing.
void CacheManager::resetLastVisitedTimestamp(const std::string& category) { setLastVisitedTimestamp(category, 0); }

// The upgrade alert.

void CacheManager::updateAlert(const ns::Notification& notification)
{
    int64_t version;
    {
        // The lock covers only the swap and the version read. It is released before the alert is
        // scheduled, because updateAlertView() takes the same lock through updateInfo().
        std::lock_guard lock(m_lock);
        // An object that is not a dictionary clears the info kept earlier, and version then
        // becomes 0.
        m_updateInfo
            = notification.object.isDictionary() ? std::optional(notification.object.dictionary()) : std::nullopt;
        version = m_updateInfo ? m_updateInfo->get("version").intValue() : 0;
    }
    // Only a strictly higher version raises the alert; an equal one leaves the new info stored but
    // shows nothing.
    if (version <= kApplicationIntVersion)
        return;
    // The alert goes on the main thread's queue; this observer, called on the refresh's worker
    // thread, never waits for it: the main thread may itself be waiting on the notification centre
    // for this very delivery to end (removing the observers to register them again).
    auto self = shared_from_this();
    ns::performOnMainThread([self] { self->updateAlertView(); }, ns::WaitUntilDone::No);
}

void CacheManager::updateAlertView()
{
    auto info = updateInfo();
    if (!info)
        return;
    // These references point into the local info, which outlives their use even if updateAlert()
    // replaces m_updateInfo meanwhile.
    auto& title = info->get("title");
    auto& message = info->get("desc");
    openLink(title.isString() && !title.string().empty() ? title.string() : ns::localizedString("UpdateAlertTitle"),
        message.isString() ? message.string() : std::string());
}

// Builds and shows the upgrade alert; no link is opened until clickedButtonAtIndex() is called.
// The "confirm" text from the update info is used when it is a non-empty string, else the
// localized title.
void CacheManager::openLink(const std::string& title, const std::string& message)
{
    auto info = updateInfo();
    auto& confirm = info ? info->get("confirm") : ns::Value::null();
    auto confirmTitle = confirm.isString() && !confirm.string().empty()
        ? confirm.string()
        : ns::localizedString("UpdateAlertConfirmButtonTitle");
    // The manager is passed as the delegate, so the button press comes back to
    // clickedButtonAtIndex(). m_alert keeps the alert, and a later alert replaces it.
    m_alert = ui::AlertView::create(
        title, message, shared_from_this(), ns::localizedString("UpdateAlertLaterButtonTitle"), { confirmTitle });
    m_alert->show();
}

void CacheManager::clickedButtonAtIndex(ui::AlertView&, int index)
{
    // Index 1 is the confirm button, the single entry in the list of other buttons; the "later"
    // button needs no action.
    if (index != 1)
        return;
    // The info is read again at the press, so if a newer one arrived while the alert was up, its
    // address is the one opened.
    auto info = updateInfo();
    if (info && info->get("url").isString() && !info->get("url").string().empty())
        ui::URLRouter::shared().openURL(info->get("url").string());
}

// The archive cache.

std::string CacheManager::archiveCacheFolder() { return libraryPath() + ns::format("/Caches/%@/", kArchiveCacheName); }

// Removes slashes so that a key names one file in the folder and not a subfolder: "a/b" becomes
// "ab". Keys that differ only in slashes therefore share one entry.
static std::string entryName(std::string key)
{
    std::erase(key, '/');
    return key;
}

// Stores the value together with its lifetime in seconds; the start of that lifetime is not
// stored, as get() takes it from the file's modification date. An expire of 0 means the entry does
// not run out. If archiving fails, an earlier entry under the key stays as it was.
void CacheManager::write(const std::string& key, const ns::Value& object, int32_t expire)
{
    auto& manager = ns::FileManager::defaultManager();
    auto folder = archiveCacheFolder();
    if (!manager.fileExistsAtPath(folder))
        (void)manager.createDirectoryAtPath(folder, ns::IntermediateDirectories::Yes);
    auto archive = ns::KeyedArchiver::archivedDataWithRootObject(
        ns::Value::dictionary({ { "expire", int(expire) }, { "data", object } }));
    if (archive.isError())
        return;
    (void)manager.writeToFile(folder + entryName(key), archive.value(), ns::WriteOptions::Atomic);
}

// Returns the value stored under the key, or nothing when it is missing, unreadable or expired.
// Expired entries are deleted here, when they are asked for, and not by a timer.
std::optional<ns::Value> CacheManager::get(const std::string& key)
{
    auto& manager = ns::FileManager::defaultManager();
    auto path = archiveCacheFolder() + entryName(key);
    if (!manager.fileExistsAtPath(path))
        return std::nullopt;
    // An entry is a value the application archived, a reduced picture at most; anything longer was
    // not written here and goes unread.
    auto contents
        = manager.contentsOfRegularFileAtPath(path, QVLoadPolicy::kMaxDownloadLength, ns::UnreadableItem::Remove);
    auto attributes = manager.attributesOfItemAtPath(path);
    if (contents.isError() || attributes.isError())
        return std::nullopt;
    // Decoding is limited to the classes allowed here, so a new kind of object passed to write()
    // may need its class added.
    ns::KeyedUnarchiver::AllowedClasses allowed;
    allowed.allowFoundation();
    auto entry = ns::KeyedUnarchiver::unarchivedObject(contents.value(), allowed);
    // An entry that is not a readable archive of the expected shape is nothing, and is dropped.
    if (entry.isError() || !entry.value().isDictionary() || !entry.value().dictionary().contains("data")) {
        (void)manager.removeItemAtPath(path);
        return std::nullopt;
    }
    auto& dictionary = entry.value().dictionary();
    auto expire = int64_t(dictionary.get("expire").intValue());
    // The sum is done in 64 bits: a file written at 1700000000 with an expire of 2147483647 gives
    // 3847483647, which a signed 32-bit value cannot hold.
    auto written = int64_t(std::trunc(attributes.value().fileModificationDate.timeIntervalSince1970()));
    auto now = int64_t(std::trunc(ns::Date::now().timeIntervalSince1970()));
    // The end is exclusive. With an expire of 60 and a file dated 1000, the entry is returned at
    // 1059 (1060 > 1059) and dropped at 1060.
    if (expire == 0 || written + expire > now)
        return dictionary.get("data");
    (void)manager.removeItemAtPath(path);
    return std::nullopt;
}

void CacheManager::remove(const std::string& key)
{
    // The same entry name as write() and get() use.
    (void)ns::FileManager::defaultManager().removeItemAtPath(archiveCacheFolder() + entryName(key));
}

// Album permission.

int CacheManager::assetsLibraryAuthorizationStatus()
{
    return static_cast<int>(dev::PhotoAlbum::authorizationStatus());
}

// Has a visible effect besides its answer: for a status other than 0 or 3 it puts up an alert
// before returning false.
bool CacheManager::isAuthorizedToAccessAlbum()
{
    int status = assetsLibraryAuthorizationStatus();
    if (status == 0 || status == 3)
        return true;
    auto self = shared_from_this();
    // Waits until the main thread has run the alert method, so a caller on another thread must not
    // hold a lock that the main thread may need.
    ns::performOnMainThread([self] { self->performAssetsLibraryAlert(); }, ns::WaitUntilDone::Yes);
    return false;
}

void CacheManager::performAssetsLibraryAlert()
{
    // No delegate is passed, so this alert's button does not reach clickedButtonAtIndex(), which
    // would take it for the upgrade alert.
    auto alert = ui::AlertView::create(ns::localizedString("AlbumDeniedAlertTitle"),
        ns::localizedString("AlbumDeniedAlertMessage"), {}, ns::localizedString("AlbumDeniedAlertButtonTitle"));
    alert->show();
}

std::string CacheManager::retinaURL(const std::string& retinaURL, const std::string& normalURL)
{
    // An empty retina address falls back to the normal one, so callers may pass both without
    // testing them.
    return isRetinaScreen() && !retinaURL.empty() ? retinaURL : normalURL;
}
