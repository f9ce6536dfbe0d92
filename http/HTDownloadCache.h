#pragma once

#include "http/HTRequestDelegate.h"
#include "ns/Date.h"
#include "ns/Lock.h"
#include "ns/URL.h"
#include "ns/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The bits of a request's cache policy.
enum HTCachePolicy : int {
    HTCacheUseDefault = 0,
    HTCacheNoRead = 1,
    HTCacheNoWrite = 2,
    HTCacheRevalidateIfStale = 4,
    HTCacheRevalidateAlways = 8,
    HTCachePreferStored = 16,
    HTCacheNeverLoad = 32,
    HTCacheFallbackOnError = 64,
};

// Where a response is stored (a request's cacheStoragePolicy): any value but 0 is permanent.
enum HTCacheStoragePolicy : int {
    HTStoreForSession = 0,
    HTStorePermanently = 1,
};

inline constexpr const char* HTCachedExpiresKey = "X-HTRequest-Expires";
inline constexpr const char* HTCachedStatusCodeKey = "X-HTRequest-Response-Status-Code";

// Responses kept on disk, as a headers property list and a body file per URL, in a session store
// (emptied whenever the folder is set) and a permanent store. A stored response whose files are
// missing, cut short or unreadable is simply not there.
class HTDownloadCache : public HTCacheDelegate {
public:
    HTDownloadCache();
    ~HTDownloadCache() override;
    // The process's cache, in the caches folder under "HTRequestCache".
    static const std::shared_ptr<HTDownloadCache>& sharedCache();

    std::optional<std::string> storagePath() const;
    // Raises "FileExistsAtCachePath" or "FailedToCreateCacheDirectory" (ns::Exception) when the
    // folders cannot be made.
    void setStoragePath(std::optional<std::string>);
    int defaultCachePolicy() const override;
    void setDefaultCachePolicy(int);
    bool shouldRespectCacheControlHeaders() const;
    void setShouldRespectCacheControlHeaders(bool);
    ns::RecursiveLock& accessLock() { return m_accessLock; }

    bool canUseCachedDataForRequest(HTRequest&) override;
    bool isCachedDataCurrentForRequest(HTRequest&) override;
    void storeResponseForRequest(HTRequest&, double maxAge) override;
    void updateExpiryForRequest(HTRequest&, double maxAge) override;
    std::optional<ns::Date> expiryDateForRequest(HTRequest&, double maxAge) override;
    std::optional<ns::Dictionary> cachedResponseHeadersForURL(const ns::URL&) override;
    std::optional<ns::Data> cachedResponseDataForURL(const ns::URL&) override;
    std::optional<HTCachedResponse> cachedResponseForURL(const ns::URL&, bool withBody) override;
    std::optional<std::string> pathToCachedResponseDataForURL(const ns::URL&) override;
    std::optional<std::string> pathToCachedResponseHeadersForURL(const ns::URL&) override;
    std::optional<std::string> pathToStoreCachedResponseDataForRequest(HTRequest&);
    std::optional<std::string> pathToStoreCachedResponseHeadersForRequest(HTRequest&);
    void removeCachedDataForURL(const ns::URL&);
    void removeCachedDataForRequest(HTRequest&);
    void clearCachedResponsesForStoragePolicy(int) override;

    // The MD5 of the URL (without one trailing "/") as 32 upper-case hex digits; nothing for an
    // empty URL.
    static std::optional<std::string> keyForURL(const ns::URL&);
    static const std::vector<std::string>& fileExtensionsToHandleAsHTML();
    static bool serverAllowsResponseCachingForRequest(HTRequest&);
    // The stored file of that name in the session store, else the permanent one, else nothing.
    std::optional<std::string> pathToFile(const std::string& name);

private:
    static std::string bodyFileName(const ns::URL&, const std::string& key);
    static std::string storeFolder(int storagePolicy);

public:
    struct FileStamp {
        uint64_t inode { 0 };
        uint64_t size { 0 };
        int64_t modified { 0 };
        bool operator==(const FileStamp&) const = default;
    };

private:
    // The stored headers and body of a URL when both are there and whole: a body shorter or longer
    // than the stored Content-Length, or headers without a storable status, are a miss.
    struct Entry {
        ns::Dictionary headers;
        std::string bodyPath;
    };
    // With a body given, the body file is read through the same opening that checks it.
    std::optional<Entry> entryForURL(const ns::URL&, ns::Data* body = nullptr);
    static std::optional<Entry> readEntry(
        const std::string& headersPath, const std::string& bodyPath, uint64_t bodySize);

    // An entry read before, kept while neither of its files changes.
    struct RememberedEntry {
        FileStamp headersStamp;
        FileStamp bodyStamp;
        Entry entry;
        // A small body, kept once its file has been left alone a while (file times advance in
        // coarse steps, so a file written just now could change again unseen), or at once when
        // the stores are watched.
        std::optional<ns::Data> body;
        // Read while the stores were watched: the kernel reports any change to its files, so it
        // holds without looking at them until it does.
        bool watched { false };
    };
    static constexpr uint64_t kMaxRememberedBodySize = 64 * 1024;
    // A stored body is served whole from memory; a longer file at its place is a miss.
    static constexpr uint64_t kMaxStoredBodyLength = 64 * 1024 * 1024;
    static constexpr size_t kMaxRememberedURLs = 256;
    // Where a URL's headers and body files lie in the session store ([0]) and the permanent store
    // ([1]), which cost a digest and a parse to work out, and what was last read from each.
    struct FileNames {
        std::string headers[2];
        std::string body[2];
        std::optional<RememberedEntry> remembered[2];
    };
    // Valid until the next call or until the storage path changes; the caller holds m_accessLock.
    FileNames* fileNamesForURL(const ns::URL&);

    // A watch on the storage folder and its two stores (inotify), made at the first look-up.
    class StoreWatch {
    public:
        StoreWatch() = default;
        ~StoreWatch();
        StoreWatch(const StoreWatch&) = delete;
        StoreWatch& operator=(const StoreWatch&) = delete;
        // Starts watching the folders of `storagePath` when nothing is watched yet; false when
        // they cannot be watched.
        bool watch(const std::string& storagePath);
        void stop();
        // Takes the reported changes: calls `changed` with the store (0 session, 1 permanent) and
        // the name of each file that changed, or with -1 when anything may have changed (the
        // folders went, or changes were lost); after -1 nothing is watched.
        void takeChanges(const std::function<void(int store, std::string_view name)>& changed);
        bool isWatching() const { return m_fd >= 0; }

    private:
        int m_fd { -1 };
        int m_root { -1 };
        int m_stores[2] { -1, -1 };
        // Set when the kernel refuses a watch (too many of them), so look-ups stop asking.
        bool m_unavailable { false };
    };
    // Forgets what was read from files reported changed; true when the stores are watched, so that
    // entries read under the watch hold (m_accessLock held).
    bool takeStoreChanges();

    mutable ns::RecursiveLock m_accessLock;
    // Guards: m_storagePath, m_sessionFolder, m_fileNames, m_watch, m_defaultCachePolicy,
    // m_shouldRespectCacheControlHeaders and every file of the cache (m_accessLock).
    std::optional<std::string> m_storagePath;
    // The session store's folder with its trailing "/", as noted by the session-store list.
    std::string m_sessionFolder;
    std::unordered_map<std::string, FileNames> m_fileNames;
    StoreWatch m_watch;
    int m_defaultCachePolicy { HTCacheRevalidateIfStale };
    bool m_shouldRespectCacheControlHeaders { true };
};
