#pragma once

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Operation.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class HTRequest;
class QVFileQueue;
namespace ns {
class OperationQueue;
}

enum QVFileCachePosition : unsigned {
    QVFileCachePositionDocuments = 0,
    QVFileCachePositionLibrary = 1,
    QVFileCachePositionCaches = 2,
};

enum QVFileCachePolicy : unsigned {
    QVFileCachePolicyNetworkFirst = 0x1,
    QVFileCachePolicyNoCacheWrite = 0x2,
    QVFileCachePolicyNeverNetwork = 0x8,
    QVFileCachePolicyCacheOnEmptyResponse = 0x10,
};

inline constexpr const char* QVFileErrorDomain = "QVFileErrorDomain";
enum QVFileErrorCode : int64_t {
    // The file has no URL to load.
    QVFileErrorNoURL = 1,
    // Nothing is cached and the policy forbids the network.
    QVFileErrorNotCached = 2,
    // The load was cancelled before an answer came.
    QVFileErrorCancelled = 3,
    // The server answered with a status that is not a success; the user info's "statusCode" says which.
    QVFileErrorBadStatus = 4,
};

// The bytes behind one URL through a file on disk. The cached copy answers at once unless the
// policy asks for the network first; network loads of one URL that overlap are coalesced, so one
// request serves every waiting file. Work happens off the main thread; completions run on the main
// thread, exactly once per load.
class QVFile : public ns::Operation {
public:
    using CompletionBlock = std::function<void(
        const std::shared_ptr<QVFile>&, const std::optional<ns::Data>&, const std::optional<ns::Error>&)>;

    static std::shared_ptr<QVFile> create();

    // Properties; configure them before a load.
    std::string originURL() const;
    void setOriginURL(std::string);
    std::optional<std::string> cacheFileName() const;
    void setCacheFileName(std::optional<std::string>);
    std::string cacheFolder() const;
    void setCacheFolder(std::string);
    unsigned cachePosition() const { return m_cachePosition; }
    void setCachePosition(unsigned position) { m_cachePosition = position; }
    unsigned cachePolicy() const { return m_cachePolicy; }
    void setCachePolicy(unsigned policy) { m_cachePolicy = policy; }
    bool allowDuplicateRequest() const { return m_allowDuplicateRequest; }
    void setAllowDuplicateRequest(bool value) { m_allowDuplicateRequest = value; }
    bool allowBackup() const { return m_allowBackup; }
    void setAllowBackup(bool value) { m_allowBackup = value; }
    // The most bytes the file may have, on the network (after every coding) and in the cache: a
    // longer answer is refused and a longer cache file is not read (the kit's download cap unless
    // told).
    uint64_t maximumLength() const { return m_maximumLength; }
    void setMaximumLength(uint64_t length) { m_maximumLength = length; }
    std::shared_ptr<HTRequest> requestProvider() const;
    std::shared_ptr<QVFileQueue> queue() const;
    void setQueue(const std::shared_ptr<QVFileQueue>&);
    // Where the file's request runs: the HTTP client's shared queue unless told.
    void setRequestQueue(std::shared_ptr<ns::OperationQueue>);
    bool isLoading() const { return false; }
    bool fromCache() const { return m_fromCache; }
    // Decides whether a network answer may replace the cache file (all may without one).
    using CacheWriteFilter = std::function<bool(const ns::Data&)>;
    void setCacheWriteFilter(CacheWriteFilter);
    CompletionBlock requestCompletionBlock() const;
    void setRequestCompletionBlock(CompletionBlock);

    void asyncRequestWithCompletion(CompletionBlock);
    // The asynchronous load, answered on the global queue instead of the main queue: for callers
    // that go on working off the main thread with the data.
    using BackgroundCompletion = CompletionBlock;
    void asyncRequestWithBackgroundCompletion(BackgroundCompletion);
    void syncRequestWithCompletion(CompletionBlock);
    void syncRequestWithCompletion(CompletionBlock, const std::shared_ptr<QVFileQueue>&);
    void main() override;
    // Takes the file out of its queue's registry and marks it cancelled. A waiting file hears of the
    // cancellation at once; a request already on the wire runs to its end.
    void cancelRequest();

    // The cache file's bytes; nothing when there is none or it is longer than the maximum length
    // (such a file is removed rather than read whole).
    std::optional<ns::Data> readDataFromCache() const;
    // Creates the folders on the way, then replaces the cache file atomically with non-empty data.
    bool writeDataToCache(const ns::Data&) const;
    void flush() const;
    std::optional<std::string> cachePath() const;

    void asyncRequestFromNetworkWithCompletion(CompletionBlock);
    void syncRequestFromNetworkWithCompletion(CompletionBlock);

    static std::string md5StringFromURL(const std::string& url);
    static std::string pathForPosition(unsigned position);
    static std::optional<std::string> cachePathWithFileName(
        const std::string& name, const std::string& folder, unsigned position);
    static std::optional<std::string> cachePathWithURL(
        const std::string& url, const std::string& folder, unsigned position);

    // The process-wide registry of network loads in flight: URL to the files waiting for it, the
    // first being the one whose request runs.
    static bool addLoadingFile(const std::shared_ptr<QVFile>&);
    using FileVisitor = std::function<void(const std::shared_ptr<QVFile>&)>;
    // Takes the URL's list out of the registry, then visits the files in registration order.
    static void finishLoadingURL(const std::string& url, const FileVisitor&);
    static size_t loadingFileCountForTesting(const std::string& url);

private:
    QVFile();
    std::shared_ptr<QVFile> self() { return std::static_pointer_cast<QVFile>(shared_from_this()); }
    // Hands this file's answer to its completion on a later turn.
    void completeLater(std::optional<ns::Data>, std::optional<ns::Error>);
    BackgroundCompletion backgroundCompletion() const;
    void startAsyncLoad();
    // Hands an answer to the file's completion on its queue, always on a later turn (or inline
    // when a background completion is asked for off the main thread).
    static void answerLater(const std::shared_ptr<QVFile>&, std::optional<ns::Data>, std::optional<ns::Error>);
    // The same from the main thread, where a main-queue completion runs inline.
    static void answerNow(
        const std::shared_ptr<QVFile>&, const std::optional<ns::Data>&, const std::optional<ns::Error>&);
    std::shared_ptr<HTRequest> makeRequest();
    // The data and error a completed request stands for (status judged, cache written).
    std::pair<std::optional<ns::Data>, std::optional<ns::Error>> selectAnswer(const HTRequest&);

    // Guards: the strings, the request, the queues and the block.
    mutable std::mutex m_lock;
    std::string m_originURL;
    std::optional<std::string> m_cacheFileName;
    std::string m_cacheFolder;
    std::shared_ptr<HTRequest> m_requestProvider;
    std::weak_ptr<QVFileQueue> m_queue;
    std::shared_ptr<ns::OperationQueue> m_requestQueue;
    CompletionBlock m_completion;
    CacheWriteFilter m_cacheWriteFilter;
    BackgroundCompletion m_backgroundCompletion;
    std::atomic<unsigned> m_cachePosition { QVFileCachePositionDocuments };
    std::atomic<unsigned> m_cachePolicy { 0 };
    std::atomic<bool> m_allowDuplicateRequest { false };
    std::atomic<bool> m_allowBackup { false };
    std::atomic<uint64_t> m_maximumLength;
    std::atomic<bool> m_fromCache { false };
    // Queued as an operation and not yet run (or answered by a cancellation).
    std::atomic<bool> m_awaitingStart { false };
};

// URL to the files waiting for that URL's load, in registration order.
class QVFileLoadingRegistry {
public:
    // True when the file is the first for its URL; false when it joined a running load or has no URL.
    bool add(const std::shared_ptr<QVFile>&);
    bool remove(const std::shared_ptr<QVFile>&);
    // The URL's files, taken out of the registry.
    std::vector<std::shared_ptr<QVFile>> take(const std::string& url);
    size_t count(const std::string& url) const;

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::vector<std::shared_ptr<QVFile>>> m_files; // Guarded by m_lock.
};

// An operation queue that runs files as operations, with a loading registry of its own.
class QVFileQueue : public std::enable_shared_from_this<QVFileQueue> {
public:
    static std::shared_ptr<QVFileQueue> create();

    bool addLoadingFile(const std::shared_ptr<QVFile>&);
    bool removeLoadingFile(const std::shared_ptr<QVFile>&);
    void finishLoadingURL(const std::string& url, const QVFile::FileVisitor&);
    size_t loadingFileCount(const std::string& url) const;
    void addOperation(const std::shared_ptr<ns::Operation>&);
    const std::shared_ptr<ns::OperationQueue>& operationQueue() const { return m_queue; }

private:
    QVFileQueue();
    std::shared_ptr<ns::OperationQueue> m_queue;
    QVFileLoadingRegistry m_registry;
};

// A process-wide object with nothing to do yet.
class QVOfflineManager {
public:
    static QVOfflineManager& defaultManager();

private:
    QVOfflineManager() = default;
};
