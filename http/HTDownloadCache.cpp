/*
 * Keeps HTTP responses on disk as pairs of files, a property list of headers and a body, named by
 * a digest of the URL, in a session folder or a permanent one. A response is checked against its
 * status, policy and cache headers before it is written; look-ups go through entryForURL, which
 * searches the session folder first and validates what it finds. Entries already read are
 * remembered and trusted while an inotify watch reports no change, or else after their file stamps
 * are compared. Nothing can be stored or found before setStoragePath has run. Methods nest while
 * holding m_accessLock, so that lock has to be recursive.
 */
#include "http/HTDownloadCache.h"

#include "http/HTRequest.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponseParser.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "sec/Digest.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

// Folder names directly under the storage path. Where the two stores sit in arrays, index 0 is the
// session store and 1 the permanent one.
static constexpr const char* kSessionStore = "SessionStore";
static constexpr const char* kPermanentStore = "PermanentStore";

// The session stores this process has written to since they were last emptied. A session store
// belongs to the running process (it is emptied whenever a cache is pointed at it), so one not in
// this list is empty and a look-up need not search it.
namespace {

// Shared by the cache objects of the process, hence a lock of its own beside m_accessLock. The
// strings are session folder paths ending in a slash; without it they would not match
// m_sessionFolder in entryForURL, and stored responses would be skipped.
struct SessionStores {
    std::mutex lock;
    std::unordered_set<std::string> written;
};

SessionStores& sessionStores()
{
    static SessionStores s_stores;
    return s_stores;
}

void noteSessionStore(const std::string& folder, bool written)
{
    auto& stores = sessionStores();
    std::lock_guard lock(stores.lock);
    if (written)
        stores.written.insert(folder);
    else
        stores.written.erase(folder);
}

bool sessionStoreWritten(const std::string& folder)
{
    auto& stores = sessionStores();
    std::lock_guard lock(stores.lock);
    return stores.written.count(folder) != 0;
}

} // namespace

HTDownloadCache::HTDownloadCache() = default;
HTDownloadCache::~HTDownloadCache() = default;

// The first call builds the cache, and concurrent first calls wait for it. If setStoragePath
// throws, the static stays unset and the next call tries again.
const std::shared_ptr<HTDownloadCache>& HTDownloadCache::sharedCache()
{
    // Never destroyed, as the process's other shared objects: workers may still use it while the
    // process exits.
    static const auto* s_cache = new std::shared_ptr<HTDownloadCache>([] {
        auto cache = std::make_shared<HTDownloadCache>();
        auto caches = ns::searchPathForDirectoriesInDomains(
            ns::SearchPathDirectory::Caches, ns::UserDomainMask, ns::ExpandTilde::Yes);
        // Without a caches folder the object is still returned, but with no storage path: look-ups
        // miss and storing does nothing.
        if (!caches.empty())
            cache->setStoragePath(caches.front() + "/HTRequestCache");
        return cache;
    }());
    return *s_cache;
}

std::optional<std::string> HTDownloadCache::storagePath() const
{
    std::lock_guard lock(m_accessLock);
    return m_storagePath;
}

// Empties the session store at the old path, switches over, creates the folders, then empties the
// session store at the new path, so that files left by an earlier run are not taken for answers.
// Passing nothing turns storage off. Throws when a folder cannot be created or a plain file is in
// its place.
void HTDownloadCache::setStoragePath(std::optional<std::string> path)
{
    std::unique_lock lock(m_accessLock);
    clearCachedResponsesForStoragePolicy(HTStoreForSession);
    m_storagePath = std::move(path);
    // The remembered names are full paths under the old folder, and the watch is on that folder
    // too, so both go before the new path is used.
    m_fileNames.clear();
    m_watch.stop();
    m_sessionFolder = m_storagePath ? *m_storagePath + "/" + kSessionStore + "/" : std::string();
    if (!m_storagePath)
        return;
    auto& files = ns::FileManager::defaultManager();
    for (auto& folder :
        { *m_storagePath, *m_storagePath + "/" + kSessionStore, *m_storagePath + "/" + kPermanentStore }) {
        bool isDirectory = false;
        if (files.fileExistsAtPath(folder, &isDirectory)) {
            if (!isDirectory) {
                lock.unlock();
                throw ns::Exception("FileExistsAtCachePath",
                    ns::format("Cannot create a directory for the cache at '%s', because a file already exists",
                        folder.c_str()));
            }
            continue;
        }
        (void)files.createDirectoryAtPath(folder, ns::IntermediateDirectories::No);
        // The result of the creation is ignored and the folder looked for instead, so one that
        // another process made in the meantime is accepted.
        if (!files.fileExistsAtPath(folder, &isDirectory) || !isDirectory) {
            lock.unlock();
            throw ns::Exception("FailedToCreateCacheDirectory",
                ns::format("Failed to create a directory for the cache at '%s'", folder.c_str()));
        }
    }
    clearCachedResponsesForStoragePolicy(HTStoreForSession);
}

int HTDownloadCache::defaultCachePolicy() const
{
    std::lock_guard lock(m_accessLock);
    return m_defaultCachePolicy;
}

void HTDownloadCache::setDefaultCachePolicy(int policy)
{
    std::lock_guard lock(m_accessLock);
    // A policy of 0 is not kept: it restores HTCacheRevalidateIfStale.
    m_defaultCachePolicy = policy ? policy : HTCacheRevalidateIfStale;
}

bool HTDownloadCache::shouldRespectCacheControlHeaders() const
{
    std::lock_guard lock(m_accessLock);
    return m_shouldRespectCacheControlHeaders;
}

void HTDownloadCache::setShouldRespectCacheControlHeaders(bool value)
{
    std::lock_guard lock(m_accessLock);
    m_shouldRespectCacheControlHeaders = value;
}

// Keys and paths.

std::optional<std::string> HTDownloadCache::keyForURL(const ns::URL& url)
{
    std::string text = url.absoluteString();
    if (text.empty())
        return std::nullopt;
    // One trailing slash is dropped, so "host/a/" and "host/a" share a key, while "host/a//"
    // becomes "host/a/" and gets a different one.
    if (text.back() == '/')
        text.pop_back();
    // The 16 digest bytes become 32 hex digits, which fit in a file name whatever the URL
    // contained. A change to this form would orphan the entries already in the permanent store.
    return sec::Digest::hex(sec::Digest::md5(text), sec::HexCase::Upper);
}

// Entries must be lower case, because bodyFileName lower-cases the URL's extension before
// comparing.
const std::vector<std::string>& HTDownloadCache::fileExtensionsToHandleAsHTML()
{
    // Never destroyed: a worker may still ask for a cached picture while the process exits.
    static const auto* s_extensions
        = new std::vector<std::string> { "asp", "aspx", "jsp", "php", "rb", "py", "pl", "cgi" };
    return *s_extensions;
}

// A path ending in "list.PHP" gives key.html, "logo.PNG" gives key.PNG with its case kept, and a
// path without an extension gives key.html.
std::string HTDownloadCache::bodyFileName(const ns::URL& url, const std::string& key)
{
    auto extension = ns::pathExtension(url.path());
    auto& dynamic = fileExtensionsToHandleAsHTML();
    if (extension.empty() || std::find(dynamic.begin(), dynamic.end(), ns::lowercaseString(extension)) != dynamic.end())
        extension = "html";
    return key + "." + extension;
}

// Any policy other than HTStoreForSession counts as permanent.
std::string HTDownloadCache::storeFolder(int storagePolicy)
{
    return storagePolicy == HTStoreForSession ? kSessionStore : kPermanentStore;
}

// Reports a file that exists now, trying the session store before the permanent one. The
// pathToStore methods instead name where a file would go, whether or not it is there.
std::optional<std::string> HTDownloadCache::pathToFile(const std::string& name)
{
    std::lock_guard lock(m_accessLock);
    if (!m_storagePath)
        return std::nullopt;
    auto& files = ns::FileManager::defaultManager();
    for (auto* store : { kSessionStore, kPermanentStore }) {
        auto path = *m_storagePath + "/" + store + "/" + name;
        if (files.fileExistsAtPath(path))
            return path;
    }
    return std::nullopt;
}

std::optional<std::string> HTDownloadCache::pathToCachedResponseHeadersForURL(const ns::URL& url)
{
    auto key = keyForURL(url);
    if (!key)
        return std::nullopt;
    return pathToFile(*key + ".cachedheaders");
}

std::optional<std::string> HTDownloadCache::pathToCachedResponseDataForURL(const ns::URL& url)
{
    auto key = keyForURL(url);
    if (!key)
        return std::nullopt;
    return pathToFile(bodyFileName(url, *key));
}

std::optional<std::string> HTDownloadCache::pathToStoreCachedResponseHeadersForRequest(HTRequest& request)
{
    std::lock_guard lock(m_accessLock);
    auto url = request.url();
    auto key = url ? keyForURL(*url) : std::nullopt;
    if (!m_storagePath || !key)
        return std::nullopt;
    return *m_storagePath + "/" + storeFolder(request.cacheStoragePolicy()) + "/" + *key + ".cachedheaders";
}

std::optional<std::string> HTDownloadCache::pathToStoreCachedResponseDataForRequest(HTRequest& request)
{
    std::lock_guard lock(m_accessLock);
    auto url = request.url();
    auto key = url ? keyForURL(*url) : std::nullopt;
    if (!m_storagePath || !key)
        return std::nullopt;
    return *m_storagePath + "/" + storeFolder(request.cacheStoragePolicy()) + "/" + bodyFileName(*url, *key);
}

// Reading.

static bool isStorableStatus(int64_t status)
{
    // Applied both when writing and when reading back, so taking a status out of this list also
    // turns entries already stored with it into misses.
    return status == 200 || status == 301 || status == 302 || status == 303 || status == 307;
}

// What identifies a file's contents cheaply: a rewritten file changes at least one of these.
static HTDownloadCache::FileStamp stampOf(const struct stat& info)
{
    // The time is in whole nanoseconds: 5 s and 20 ns give 5000000020. The inode helps to tell a
    // file replaced by a rename from the one before it.
    return { uint64_t(info.st_ino), uint64_t(info.st_size),
        int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
}

static std::optional<HTDownloadCache::FileStamp> stampOf(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return stampOf(info);
}

// A file last written long enough ago that a change to it would show in its stamp.
static bool settled(const HTDownloadCache::FileStamp& stamp)
{
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // File times can advance in coarse steps, so two writes close together may leave the same size
    // and time. With this 100 ms margin a file written 40 ms ago is not settled and one written
    // 250 ms ago is.
    return stamp.modified < now - 100'000'000;
}

// The whole of an open regular file of the size its stamp gives; a file that changes size while it
// is read is no answer.
static std::optional<ns::Data> readWhole(int fd, uint64_t size)
{
    // One byte of room beyond the expected size exposes growth: for a size of 10, a file now 12
    // long fills 11 bytes and is refused, while one cut to 7 ends early with 7. A size of 0 gives
    // empty data.
    std::vector<uint8_t> bytes(size + 1);
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        filled += size_t(count);
    }
    if (filled != size)
        return std::nullopt;
    bytes.resize(size);
    return ns::Data(std::move(bytes));
}

// Returns the paths and remembered entries of a URL, building the paths on first use. The pointer
// leads into m_fileNames, so use it only under m_accessLock and before that map is next cleared.
// Null means no storage path or no key.
HTDownloadCache::FileNames* HTDownloadCache::fileNamesForURL(const ns::URL& url)
{
    if (!m_storagePath)
        return nullptr;
    const std::string& text = url.absoluteString();
    // The map goes by the URL as written, so spellings with and without the trailing slash have
    // separate records for the same headers files.
    if (auto known = m_fileNames.find(text); known != m_fileNames.end())
        return &known->second;
    auto key = keyForURL(url);
    if (!key)
        return nullptr;
    auto body = bodyFileName(url, *key);
    FileNames names;
    const std::string permanentFolder = *m_storagePath + "/" + kPermanentStore + "/";
    for (int store = 0; store < 2; ++store) {
        const std::string& folder = store ? permanentFolder : m_sessionFolder;
        names.headers[store] = folder + *key + ".cachedheaders";
        names.body[store] = folder + body;
    }
    // A full map is emptied whole rather than trimmed. Only the memory of the files is lost, and
    // later look-ups read them again.
    if (m_fileNames.size() >= kMaxRememberedURLs)
        m_fileNames.clear();
    return &m_fileNames.emplace(text, std::move(names)).first->second;
}

HTDownloadCache::StoreWatch::~StoreWatch() { stop(); }

// Closing the inotify descriptor ends its watches too. m_unavailable is left as it was, so a watch
// given up for lack of resources stays off, while another can be started again by watch().
void HTDownloadCache::StoreWatch::stop()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_root = -1;
    m_stores[0] = m_stores[1] = -1;
}

// Watches the storage folder and both stores, or does nothing when already running. After false,
// entries have to be checked by their stamps.
bool HTDownloadCache::StoreWatch::watch(const std::string& storagePath)
{
    if (m_fd >= 0)
        return true;
    if (m_unavailable)
        return false;
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        // Exhausted descriptors or memory, or a kernel without inotify, are taken as lasting:
        // later look-ups do not try again.
        m_unavailable = errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOSYS;
        return false;
    }
    // The stores themselves going or being renamed shows in the storage folder.
    constexpr uint32_t folderEvents
        = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    constexpr uint32_t fileEvents = folderEvents | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
    m_root = ::inotify_add_watch(m_fd, storagePath.c_str(), folderEvents);
    for (int store = 0; store < 2 && m_root >= 0; ++store) {
        auto folder = storagePath + "/" + (store ? kPermanentStore : kSessionStore);
        m_stores[store] = ::inotify_add_watch(m_fd, folder.c_str(), fileEvents);
        // m_root doubles as the failure mark for the loop and the test below. A watch on one store
        // alone must not pass for a complete one.
        if (m_stores[store] < 0)
            m_root = -1;
    }
    if (m_root < 0) {
        // errno is read before stop(), whose close could overwrite it. Running out of watches or
        // memory is taken as lasting; after another failure, such as a missing folder, the next
        // look-up tries again.
        m_unavailable = errno == ENOSPC || errno == ENOMEM;
        stop();
        return false;
    }
    return true;
}

// Drains the queued events and calls `changed` with the store index and file name of those that
// can be placed. Store -1 with an empty name means that the record of changes is incomplete and
// everything remembered must go.
void HTDownloadCache::StoreWatch::takeChanges(const std::function<void(int store, std::string_view name)>& changed)
{
    // The kernel hands over whole events, so none is split between two reads. The alignment is
    // needed for the cast to inotify_event.
    alignas(inotify_event) char buffer[4096];
    while (m_fd >= 0) {
        ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        // An empty queue gives EAGAIN on this non-blocking descriptor, which is the normal way
        // out.
        if (length <= 0)
            return;
        bool lost = false;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
            auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // An event is followed by `len` bytes of name, padded with zero bytes; hence this step
            // and the strnlen below.
            offset += ssize_t(sizeof(inotify_event) + event->len);
            // Events from the storage folder itself match neither store and so count as lost, as
            // does a queue overflow, which belongs to no watch.
            int store = event->wd == m_stores[0] ? 0 : event->wd == m_stores[1] ? 1 : -1;
            if (store < 0 || !event->len
                || (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))
                lost = true;
            else
                changed(store, std::string_view(event->name, ::strnlen(event->name, event->len)));
        }
        if (lost) {
            // Stopping also ends the outer loop, as m_fd is now -1. The next look-up starts a
            // fresh watch.
            stop();
            changed(-1, {});
        }
    }
}

// Tells whether entries marked as watched can be used without looking at their files. Storing and
// removing do not reset remembered entries themselves; their changes arrive here as events too, so
// this has to run before the entries are consulted.
bool HTDownloadCache::takeStoreChanges()
{
    if (!m_storagePath)
        return false;
    if (!m_watch.isWatching()) {
        // Entries read before the watch began were not watched: they are checked by their stamps
        // once more.
        return m_watch.watch(*m_storagePath);
    }
    m_watch.takeChanges([this](int store, std::string_view name) {
        // The whole map is visited, because several URLs may share a file.
        for (auto& [url, names] : m_fileNames) {
            for (int s = 0; s < 2; ++s) {
                if (store >= 0 && s != store)
                    continue;
                // The last path component must match whole: "AB.html" fits "store/AB.html", but
                // "B.html" does not, as the character before it is 'A' and not a slash.
                auto named = [&](const std::string& path) {
                    return path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0
                        && path[path.size() - name.size() - 1] == '/';
                };
                if (store < 0 || named(names.headers[s]) || named(names.body[s]))
                    names.remembered[s].reset();
            }
        }
    });
    // False after lost events, since takeChanges then stopped the watch; the current look-up goes
    // by stamps.
    return m_watch.isWatching();
}

// Finds the entry for a URL and, when `body` is given, fills in its bytes. The first store
// searched that has a headers file decides: if its body is missing or a check fails, the answer is
// a miss and the other store is not tried.
std::optional<HTDownloadCache::Entry> HTDownloadCache::entryForURL(const ns::URL& url, ns::Data* body)
{
    std::lock_guard lock(m_accessLock);
    auto* names = fileNamesForURL(url);
    if (!names)
        return std::nullopt;
    bool watched = takeStoreChanges();
    // The session store is searched first, as pathToFile does.
    for (int store = 0; store < 2; ++store) {
        if (store == 0 && !sessionStoreWritten(m_sessionFolder))
            continue;
        if (auto& memo = names->remembered[store]; watched && memo && memo->watched && (!body || memo->body)) {
            // Nothing was reported changed in the files since they were read.
            if (body)
                *body = *memo->body;
            return memo->entry;
        }
        const std::string& headersPath = names->headers[store];
        auto headersStamp = stampOf(headersPath);
        if (!headersStamp)
            continue;
        const std::string& bodyPath = names->body[store];
        auto& memo = names->remembered[store];
        std::optional<FileStamp> bodyStamp;
        std::optional<ns::RegularFile> bodyFile;
        auto openBody = [&] {
            auto opened = ns::FileManager::defaultManager().openRegularFileAtPath(bodyPath, kMaxStoredBodyLength);
            if (opened.hasValue())
                bodyFile.emplace(std::move(opened).value());
        };
        // When the bytes will be read, the file is opened first and stamped through the open file,
        // so that stamp and bytes belong together even if the path is replaced meanwhile.
        // Otherwise a look at the path is enough.
        if (body && !(memo && memo->body)) {
            openBody();
            if (bodyFile)
                bodyStamp = stampOf(bodyFile->status());
        } else {
            bodyStamp = stampOf(bodyPath);
        }
        if (!bodyStamp)
            return std::nullopt;
        std::optional<Entry> entry;
        // Reading and checking the headers again only when a file changed.
        if (memo) {
            if (memo->headersStamp == *headersStamp && memo->bodyStamp == *bodyStamp) {
                // Stamped after the watch began: a change from here on is reported.
                memo->watched = watched;
                // Without remembered bytes the look-up goes on with this entry, skips readEntry
                // and reads only the body.
                entry = memo->entry;
                if (body && memo->body) {
                    *body = *memo->body;
                    return entry;
                }
            } else {
                memo.reset();
            }
        }
        if (!entry) {
            entry = readEntry(headersPath, bodyPath, bodyStamp->size);
            // The stamps date from before the headers were read, so a change in between shows as a
            // mismatch at the next comparison.
            if (entry)
                memo = RememberedEntry { *headersStamp, *bodyStamp, *entry, {}, watched };
        }
        if (entry && body && !bodyFile) {
            // The body was remembered when this look-up began but its files changed since.
            openBody();
            // The entry was checked against the size in bodyStamp, so the file opened now must
            // still carry that stamp; a further change makes this a miss.
            if (!bodyFile || stampOf(bodyFile->status()) != *bodyStamp)
                entry.reset();
        }
        if (entry && body) {
            auto data = readWhole(bodyFile->descriptor(), bodyStamp->size);
            if (data) {
                // Bytes are kept only if a later change would be noticed: either the watch covers
                // them, or both files are old enough for their stamps to tell.
                if (memo && data->length() <= kMaxRememberedBodySize
                    && (memo->watched || (settled(*headersStamp) && settled(*bodyStamp))))
                    memo->body = *data;
                *body = std::move(*data);
            } else {
                entry.reset();
            }
        }
        return entry;
    }
    return std::nullopt;
}

std::optional<HTDownloadCache::Entry> HTDownloadCache::readEntry(
    const std::string& headersPath, const std::string& bodyPath, uint64_t bodySize)
{
    auto plist = ns::readPropertyListFile(headersPath);
    if (plist.isError() || !plist->isDictionary())
        return std::nullopt;
    auto& headers = plist->dictionary();
    // Only answers that were stored as such are answers: anything else in the file is not ours.
    auto* status = headers.find(HTCachedStatusCodeKey);
    if (!status || !status->isNumber() || !isStorableStatus(status->integerValue()))
        return std::nullopt;
    for (auto& [name, value] : headers) {
        if (!value.isString() && !value.isNumber())
            return std::nullopt;
    }
    // Catches a body cut short or replaced: a stored length of 500 beside a file of 320 bytes is a
    // miss. An entry without this header skips the test.
    if (auto length = headerIgnoringCase(headers, "Content-Length")) {
        auto expected = net::parseContentLength({ *length });
        if (!expected || *expected != bodySize)
            return std::nullopt;
    }
    return Entry { headers, bodyPath };
}

std::optional<ns::Dictionary> HTDownloadCache::cachedResponseHeadersForURL(const ns::URL& url)
{
    auto entry = entryForURL(url);
    if (!entry)
        return std::nullopt;
    return std::move(entry->headers);
}

// A stored body of zero bytes comes back as empty data, which is different from nothing, the sign
// of a miss.
std::optional<ns::Data> HTDownloadCache::cachedResponseDataForURL(const ns::URL& url)
{
    ns::Data body;
    if (!entryForURL(url, &body))
        return std::nullopt;
    return body;
}

std::optional<HTCachedResponse> HTDownloadCache::cachedResponseForURL(const ns::URL& url, bool withBody)
{
    ns::Data body;
    auto entry = entryForURL(url, withBody ? &body : nullptr);
    if (!entry)
        return std::nullopt;
    // Without `withBody` the body stays unset, and the caller has only the path, to a file that a
    // later store or removal can change.
    HTCachedResponse response { std::move(entry->headers), std::move(entry->bodyPath), std::nullopt };
    if (withBody)
        response.body = std::move(body);
    return response;
}

// Policies.

bool HTDownloadCache::canUseCachedDataForRequest(HTRequest& request)
{
    std::lock_guard lock(m_accessLock);
    // The order of the tests ranks the flags: HTCacheNoRead beats the rest, and
    // HTCachePreferStored spares an existing entry the checks for freshness.
    int policy = request.cachePolicy();
    if (policy & HTCacheNoRead)
        return false;
    // True here does not promise an entry: the flag is answered before the store is searched, so
    // the caller must cope with a miss.
    if (policy & HTCacheNeverLoad)
        return true;
    auto url = request.url();
    if (!url || !entryForURL(*url))
        return false;
    if (policy & HTCachePreferStored)
        return true;
    if (request.complete() && (policy & HTCacheFallbackOnError))
        return true;
    // With HTCacheRevalidateAlways alone, the stored copy counts only once there are response
    // headers to compare it with.
    if ((policy & HTCacheRevalidateIfStale) || ((policy & HTCacheRevalidateAlways) && request.responseHeaders()))
        return isCachedDataCurrentForRequest(request);
    return false;
}

bool HTDownloadCache::isCachedDataCurrentForRequest(HTRequest& request)
{
    std::lock_guard lock(m_accessLock);
    auto url = request.url();
    if (!m_storagePath || !url)
        return false;
    auto entry = entryForURL(*url);
    if (!entry)
        return false;
    // The server has confirmed the copy as unchanged, so neither the validators nor the expiry are
    // looked at.
    if (request.responseStatusCode() == 304)
        return true;
    // Both validators must be present on both sides and equal: a response with an Etag but no
    // Last-Modified counts as changed.
    if (request.responseHeaders() && request.complete()) {
        for (auto* name : { "Etag", "Last-Modified" }) {
            auto mine = request.responseHeader(name);
            auto stored = headerIgnoringCase(entry->headers, name);
            if (!mine || !stored || *mine != *stored)
                return false;
        }
    }
    // An entry without an expiry is stale, and one expiring at this very moment is still current.
    // With the setting off, expiry plays no part.
    if (m_shouldRespectCacheControlHeaders) {
        auto* expires = entry->headers.find(HTCachedExpiresKey);
        return expires && expires->isNumber()
            && ns::Date::fromTimeIntervalSince1970(expires->doubleValue()) >= ns::Date::now();
    }
    return true;
}

// Whether a comma-separated directive list ("private, no-store", "max-age=0") names the directive.
static bool hasDirective(const std::optional<std::string>& value, std::string_view directive)
{
    if (!value)
        return false;
    for (auto& item : ns::componentsSeparatedByString(*value, ",")) {
        std::string_view name = item;
        // Without a '=' find gives npos, and substr takes the whole item. "private, no-store"
        // splits into "private" and " no-store", whose space is trimmed.
        name = net::trimWhitespace(name.substr(0, name.find('=')));
        if (net::equalsIgnoringCase(name, directive))
            return true;
    }
    return false;
}

bool HTDownloadCache::serverAllowsResponseCachingForRequest(HTRequest& request)
{
    // "no-cache" is treated like "no-store": a response that carries it is not stored at all.
    auto control = request.responseHeader("Cache-Control");
    return !hasDirective(control, "no-store") && !hasDirective(control, "no-cache")
        && !hasDirective(request.responseHeader("Pragma"), "no-cache");
}

std::optional<ns::Date> HTDownloadCache::expiryDateForRequest(HTRequest& request, double maxAge)
{
    return HTRequest::expiryDateForRequest(request, maxAge);
}

// Writing.

void HTDownloadCache::storeResponseForRequest(HTRequest& request, double maxAge)
{
    std::lock_guard lock(m_accessLock);
    // Leaving here, or at the checks below, keeps any older entry for the URL as it is.
    if (request.error() || !request.responseHeaders() || (request.cachePolicy() & HTCacheNoWrite))
        return;
    if (!isStorableStatus(request.responseStatusCode()))
        return;
    if (m_shouldRespectCacheControlHeaders && !serverAllowsResponseCachingForRequest(request))
        return;
    auto headersPath = pathToStoreCachedResponseHeadersForRequest(request);
    auto bodyPath = pathToStoreCachedResponseDataForRequest(request);
    if (!headersPath || !bodyPath)
        return;
    // Marked before the first write, so that look-ups search the store even if writing stops
    // halfway.
    if (storeFolder(request.cacheStoragePolicy()) == kSessionStore)
        noteSessionStore(*m_storagePath + "/" + kSessionStore + "/", true);
    auto& files = ns::FileManager::defaultManager();
    ns::Dictionary headers;
    // A response downloaded to a file is copied from that file below instead of being loaded into
    // memory.
    auto body = request.downloadDestinationPath() ? std::nullopt : request.responseData();
    for (auto& [name, value] : *request.responseHeaders()) {
        // The stored body is the inflated one: its coding and its coded length do not apply.
        if (request.isResponseCompressed()
            && (ns::isEqualIgnoringCase(name, "Content-Encoding") || ns::isEqualIgnoringCase(name, "Content-Length")))
            continue;
        headers.set(name, value);
    }
    // readEntry compares this with the size of the body file: 300 coded bytes that inflate to 1200
    // are recorded as 1200. For a compressed response downloaded to a file no length is recorded,
    // so that test is skipped.
    if (request.isResponseCompressed() && body)
        headers.set("Content-Length", ns::Value(ns::format("%llu", static_cast<unsigned long long>(body->length()))));
    if (auto expires = expiryDateForRequest(request, maxAge))
        headers.set(HTCachedExpiresKey, ns::Value(expires->timeIntervalSince1970()));
    // Required by readEntry, which rejects an entry without a numeric, storable status.
    headers.set(HTCachedStatusCodeKey, ns::Value(int64_t(request.responseStatusCode())));
    // Write errors leave an entry that reads as a miss: a body that could not be written takes its
    // headers with it, so that no earlier body is served under them.
    if (ns::writePropertyListFile(*headersPath, ns::Value(std::move(headers))).isError())
        return;
    // A download whose destination is bodyPath itself is neither removed nor copied: it is already
    // in place, and removing it would destroy the body.
    ns::ErrorOr<void> stored;
    if (body) {
        stored = files.writeToFile(*bodyPath, *body, ns::WriteOptions::Atomic);
    } else if (auto download = request.downloadDestinationPath(); download && *download != *bodyPath) {
        (void)files.removeItemAtPath(*bodyPath);
        stored = files.copyItemAtPath(*download, *bodyPath);
    }
    if (stored.isError())
        (void)files.removeItemAtPath(*headersPath);
}

void HTDownloadCache::updateExpiryForRequest(HTRequest& request, double maxAge)
{
    // Rewrites the expiry alone and keeps the other stored headers and the body. Only the store
    // chosen by the request's policy is looked at, and when no expiry can be worked out the old
    // one stays.
    std::lock_guard lock(m_accessLock);
    auto path = pathToStoreCachedResponseHeadersForRequest(request);
    if (!path)
        return;
    auto plist = ns::readPropertyListFile(*path);
    if (plist.isError() || !plist->isDictionary())
        return;
    auto expires = expiryDateForRequest(request, maxAge);
    if (!expires)
        return;
    auto headers = plist->dictionary();
    headers.set(HTCachedExpiresKey, ns::Value(expires->timeIntervalSince1970()));
    (void)ns::writePropertyListFile(*path, ns::Value(std::move(headers)));
}

// Removing.

void HTDownloadCache::removeCachedDataForURL(const ns::URL& url)
{
    std::lock_guard lock(m_accessLock);
    auto& files = ns::FileManager::defaultManager();
    // The headers go first: entryForURL starts from them, so a body whose removal fails is not
    // found as an entry.
    if (auto path = pathToCachedResponseHeadersForURL(url))
        (void)files.removeItemAtPath(*path);
    if (auto path = pathToCachedResponseDataForURL(url))
        (void)files.removeItemAtPath(*path);
}

void HTDownloadCache::removeCachedDataForRequest(HTRequest& request)
{
    if (auto url = request.url())
        removeCachedDataForURL(*url);
}

// Removes the files but keeps the folder. A missing folder or storage path is not an error; a
// failed listing or removal throws and leaves the remaining files in place.
void HTDownloadCache::clearCachedResponsesForStoragePolicy(int storagePolicy)
{
    std::unique_lock lock(m_accessLock);
    if (!m_storagePath)
        return;
    auto folder = *m_storagePath + "/" + storeFolder(storagePolicy);
    auto& files = ns::FileManager::defaultManager();
    bool isDirectory = false;
    if (!files.fileExistsAtPath(folder, &isDirectory) || !isDirectory)
        return;
    auto names = files.contentsOfDirectoryAtPath(folder);
    if (names.isError()) {
        lock.unlock();
        throw ns::Exception("FailedToTraverseCacheDirectory",
            ns::format("Listing cache directory failed at path '%s'", folder.c_str()));
    }
    for (auto& name : *names) {
        if (files.removeItemAtPath(folder + "/" + name).isError()) {
            lock.unlock();
            throw ns::Exception(
                "FailedToRemoveCacheFile", ns::format("Failed to remove cached data at path '%s'", folder.c_str()));
        }
    }
    // Reached only when the removals succeeded. After a failure the store stays marked as written,
    // and look-ups go on searching it.
    if (storeFolder(storagePolicy) == kSessionStore)
        noteSessionStore(folder + "/", false);
}
