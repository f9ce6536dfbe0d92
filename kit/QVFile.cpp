/*
 * Loads the bytes of a URL from a cache file or over HTTP and answers through a completion block.
 * An asynchronous load moves to the global queue, tries the cache unless the policy puts the
 * network first, then starts a request or joins one already running. selectAnswer() judges and
 * caches what arrives, and the result goes to each file registered for the URL. Synchronous loads
 * take the same steps on the calling thread. Overlapping loads meet in a registry keyed by URL:
 * one for the process for asynchronous loads, one per QVFileQueue for synchronous ones. Files must
 * be configured before their load starts.
 */
#include "kit/QVFile.h"

#include "http/HTRequest.h"
#include "kit/NSString+QVKit.h"
#include "kit/QVLoadPolicy.h"
#include "ns/DispatchQueue.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/Thread.h"
#include "ns/URL.h"

namespace {

constexpr double kRequestTimeout = 10;

// Made on first use and never destroyed, so a load that finishes on another thread while the
// process exits still finds a live registry.
QVFileLoadingRegistry& processRegistry()
{
    static auto* registry = new QVFileLoadingRegistry;
    return *registry;
}

ns::Error fileError(QVFileErrorCode code, std::string description)
{
    return ns::Error::withDescription(QVFileErrorDomain, code, std::move(description));
}

// Returns only after the work has run, which lets callers capture their locals by reference. On
// the main thread the work runs inline, because waiting there for the main queue would be waiting
// for itself.
void callOnMainAndWait(std::function<void()> work)
{
    if (ns::Thread::isMainThread())
        work();
    else
        ns::DispatchQueue::main()->sync(std::move(work));
}

void callBlock(
    const std::shared_ptr<QVFile>& file, const std::optional<ns::Data>& data, const std::optional<ns::Error>& error)
{
    // The block is copied out under the file's lock and called after the lock is released, so it
    // may start another load on the same file.
    if (auto block = file->requestCompletionBlock())
        block(file, data, error);
}

} // namespace

// Registry.

bool QVFileLoadingRegistry::add(const std::shared_ptr<QVFile>& file)
{
    auto url = file->originURL();
    if (url.empty())
        return false;
    std::lock_guard lock(m_lock);
    auto& list = m_files[url];
    list.push_back(file);
    // The size after the push decides who loads: the first file makes it 1 and its caller must
    // start the request; a second makes it 2 and its caller only waits.
    return list.size() == 1;
}

bool QVFileLoadingRegistry::remove(const std::shared_ptr<QVFile>& file)
{
    std::lock_guard lock(m_lock);
    // This takes the file's lock while the registry's is held, so no code may call into a registry
    // while holding a file's lock. The URL must also be the one the file was added under, or the
    // file is not found.
    auto entry = m_files.find(file->originURL());
    if (entry == m_files.end())
        return false;
    auto& list = entry->second;
    auto found = std::find(list.begin(), list.end(), file);
    if (found == list.end())
        return false;
    // The other files stay, even when the one removed started the request: the answer is handed
    // out by URL, not by file.
    list.erase(found);
    if (list.empty())
        m_files.erase(entry);
    return true;
}

std::vector<std::shared_ptr<QVFile>> QVFileLoadingRegistry::take(const std::string& url)
{
    std::lock_guard lock(m_lock);
    auto entry = m_files.find(url);
    if (entry == m_files.end())
        return {};
    // The whole list leaves in one step under the lock, so each entry is answered by one finisher,
    // and a file added afterwards counts as first and starts a new request.
    auto files = std::move(entry->second);
    m_files.erase(entry);
    return files;
}

size_t QVFileLoadingRegistry::count(const std::string& url) const
{
    std::lock_guard lock(m_lock);
    auto entry = m_files.find(url);
    return entry == m_files.end() ? 0 : entry->second.size();
}

// QVFile.

QVFile::QVFile()
    : m_maximumLength(QVLoadPolicy::kMaxDownloadLength)
{
}

// The constructor is private, which std::make_shared could not reach. Files must be owned by a
// shared_ptr because self() relies on shared_from_this().
std::shared_ptr<QVFile> QVFile::create() { return std::shared_ptr<QVFile>(new QVFile); }

std::string QVFile::originURL() const
{
    std::lock_guard lock(m_lock);
    return m_originURL;
}

void QVFile::setOriginURL(std::string url)
{
    std::lock_guard lock(m_lock);
    m_originURL = std::move(url);
}

std::optional<std::string> QVFile::cacheFileName() const
{
    std::lock_guard lock(m_lock);
    return m_cacheFileName;
}

void QVFile::setCacheFileName(std::optional<std::string> name)
{
    std::lock_guard lock(m_lock);
    m_cacheFileName = std::move(name);
}

std::string QVFile::cacheFolder() const
{
    std::lock_guard lock(m_lock);
    return m_cacheFolder;
}

void QVFile::setCacheFolder(std::string folder)
{
    std::lock_guard lock(m_lock);
    m_cacheFolder = std::move(folder);
}

std::shared_ptr<HTRequest> QVFile::requestProvider() const
{
    std::lock_guard lock(m_lock);
    return m_requestProvider;
}

std::shared_ptr<QVFileQueue> QVFile::queue() const
{
    std::lock_guard lock(m_lock);
    // Null when no queue was set or the queue is gone: a file does not keep its queue alive.
    return m_queue.lock();
}

void QVFile::setQueue(const std::shared_ptr<QVFileQueue>& queue)
{
    std::lock_guard lock(m_lock);
    m_queue = queue;
}

QVFile::CompletionBlock QVFile::requestCompletionBlock() const
{
    std::lock_guard lock(m_lock);
    return m_completion;
}

void QVFile::setCacheWriteFilter(CacheWriteFilter filter)
{
    std::lock_guard lock(m_lock);
    m_cacheWriteFilter = std::move(filter);
}

void QVFile::setRequestCompletionBlock(CompletionBlock block)
{
    std::lock_guard lock(m_lock);
    m_completion = std::move(block);
}

// Paths and the cache file.

std::string QVFile::md5StringFromURL(const std::string& url) { return qv_md5(url); }

std::string QVFile::pathForPosition(unsigned position)
{
    // A position other than Documents (0) or Library (1) means Caches, so 2 and 7 give the same
    // folder.
    auto directory = position == QVFileCachePositionDocuments ? ns::SearchPathDirectory::Document
        : position == QVFileCachePositionLibrary              ? ns::SearchPathDirectory::Library
                                                              : ns::SearchPathDirectory::Caches;
    auto paths = ns::searchPathForDirectoriesInDomains(directory, ns::UserDomainMask, ns::ExpandTilde::Yes);
    return paths.empty() ? std::string() : paths.front();
}

std::optional<std::string> QVFile::cachePathWithFileName(
    const std::string& name, const std::string& folder, unsigned position)
{
    if (name.empty())
        return std::nullopt;
    auto path = pathForPosition(position);
    // With the Caches position, folder "img" and name "a.png" give img/a.png below the caches
    // folder; an empty folder puts a.png directly in it.
    if (!folder.empty())
        path = ns::stringByAppendingPathComponent(path, folder);
    return ns::stringByAppendingPathComponent(path, name);
}

std::optional<std::string> QVFile::cachePathWithURL(
    const std::string& url, const std::string& folder, unsigned position)
{
    if (url.empty())
        return std::nullopt;
    return cachePathWithFileName(md5StringFromURL(url), folder, position);
}

std::optional<std::string> QVFile::cachePath() const
{
    // A name that is set wins over the URL, even an empty one: that gives no path at all, so
    // nothing is read or written. Without a name, the MD5 of the URL names the file.
    if (auto name = cacheFileName())
        return cachePathWithFileName(*name, cacheFolder(), cachePosition());
    return cachePathWithURL(originURL(), cacheFolder(), cachePosition());
}

std::optional<ns::Data> QVFile::readDataFromCache() const
{
    auto path = cachePath();
    if (!path)
        return std::nullopt;
    // Past the maximum length, or no regular file: what is there is not what a load wrote, and it
    // goes unread.
    auto data = ns::FileManager::defaultManager().contentsOfRegularFileAtPath(
        *path, maximumLength(), ns::UnreadableItem::Remove);
    if (data.isError())
        return std::nullopt;
    return std::move(data).value();
}

bool QVFile::writeDataToCache(const ns::Data& data) const
{
    auto path = cachePath();
    // Empty data is turned away before the disk is touched, so it cannot replace a cache file that
    // has content.
    if (!path || data.isEmpty())
        return false;
    auto& manager = ns::FileManager::defaultManager();
    auto folder = ns::stringByDeletingLastPathComponent(*path);
    if (!manager.fileExistsAtPath(folder)
        && manager.createDirectoryAtPath(folder, ns::IntermediateDirectories::Yes).isError())
        return false;
    // A reader on another thread sees the old file or the new one, never a part of it.
    return !manager.writeToFile(*path, data, ns::WriteOptions::Atomic).isError();
}

void QVFile::flush() const
{
    // The result is dropped on purpose: a file that was never cached needs no flushing.
    if (auto path = cachePath())
        (void)ns::FileManager::defaultManager().removeItemAtPath(*path);
}

// Loads.

void QVFile::answerLater(
    const std::shared_ptr<QVFile>& file, std::optional<ns::Data> data, std::optional<ns::Error> error)
{
    // A background completion takes precedence over the main-queue block. Off the main thread it
    // runs inline; from the main thread it is sent to the global queue, so its work does not hold
    // up the main thread.
    if (auto background = file->backgroundCompletion()) {
        if (!ns::Thread::isMainThread())
            return background(file, data, error);
        ns::DispatchQueue::global()->async(
            [background, file, data = std::move(data), error = std::move(error)] { background(file, data, error); });
        return;
    }
    // callBlock() fetches the block when this turn runs, so a block set in the meantime is the one
    // called.
    ns::DispatchQueue::main()->async(
        [file, data = std::move(data), error = std::move(error)] { callBlock(file, data, error); });
}

void QVFile::answerNow(
    const std::shared_ptr<QVFile>& file, const std::optional<ns::Data>& data, const std::optional<ns::Error>& error)
{
    if (file->backgroundCompletion())
        return answerLater(file, data, error);
    // Runs inline, so the caller must already be on the main thread.
    callBlock(file, data, error);
}

void QVFile::completeLater(std::optional<ns::Data> data, std::optional<ns::Error> error)
{
    answerLater(self(), std::move(data), std::move(error));
}

void QVFile::asyncRequestWithBackgroundCompletion(BackgroundCompletion block)
{
    setRequestCompletionBlock({});
    {
        std::lock_guard lock(m_lock);
        m_backgroundCompletion = std::move(block);
    }
    startAsyncLoad();
}

QVFile::BackgroundCompletion QVFile::backgroundCompletion() const
{
    std::lock_guard lock(m_lock);
    return m_backgroundCompletion;
}

void QVFile::asyncRequestWithCompletion(CompletionBlock block)
{
    setRequestCompletionBlock(std::move(block));
    {
        std::lock_guard lock(m_lock);
        // Cleared because answerLater() prefers it: a file used earlier for a background load
        // would otherwise answer that old completion instead of this block.
        m_backgroundCompletion = nullptr;
    }
    startAsyncLoad();
}

void QVFile::startAsyncLoad()
{
    auto file = self();
    ns::DispatchQueue::global()->async([file] {
        // With policy 0 the cache is tried first and a miss goes on to the network. With 0x8 a
        // miss ends as QVFileErrorNotCached. With 0x9 the cache is not read either, and the load
        // ends with that error straight away.
        if (!(file->cachePolicy() & QVFileCachePolicyNetworkFirst)) {
            auto data = file->readDataFromCache();
            file->m_fromCache = true;
            if (data) {
                file->completeLater(std::move(data), std::nullopt);
                return;
            }
        }
        // The network step stores whatever block it is given, so the current one is passed back
        // in; an empty one would erase it.
        file->asyncRequestFromNetworkWithCompletion(file->requestCompletionBlock());
    });
}

std::shared_ptr<HTRequest> QVFile::makeRequest()
{
    // The smaller limit wins: a file may lower the kit's download cap for its request but not
    // raise it.
    auto request = QVLoadPolicy::request(
        ns::URL::URLWithString(originURL()), std::min<uint64_t>(maximumLength(), QVLoadPolicy::kMaxDownloadLength));
    request->setTimeOutSeconds(kRequestTimeout);
    std::lock_guard lock(m_lock);
    m_requestProvider = request;
    return request;
}

std::pair<std::optional<ns::Data>, std::optional<ns::Error>> QVFile::selectAnswer(const HTRequest& request)
{
    int status = request.responseStatusCode();
    // Only 200 to 299 pass. A 304, for instance, becomes QVFileErrorBadStatus with "statusCode"
    // 304, and the cache file stays as it was.
    if (status < 200 || status >= 300) {
        // An error page is not the file: it is neither cached nor delivered.
        auto error = fileError(QVFileErrorBadStatus, "the server answered with status " + std::to_string(status));
        error.userInfo().set("statusCode", status);
        return { std::nullopt, error };
    }
    auto data = request.responseData();
    if (data && !data->isEmpty()) {

        // Copied out so that the filter runs without the lock; a filter that asked the file for
        // its URL would otherwise block on the mutex this thread holds.
        CacheWriteFilter filter;
        {
            std::lock_guard lock(m_lock);
            filter = m_cacheWriteFilter;
        }
        // Caching is a side matter: when the policy or the filter forbids the write, or the write
        // fails, the data is still delivered.
        if (!(cachePolicy() & QVFileCachePolicyNoCacheWrite) && (!filter || filter(*data)))
            (void)writeDataToCache(*data);
        return { data, std::nullopt };
    }
    // A success without a body, such as a 204, gets here. With this policy bit the cached copy
    // answers, if there is one; otherwise the completion may receive neither data nor an error.
    if (cachePolicy() & QVFileCachePolicyCacheOnEmptyResponse) {
        m_fromCache = true;
        return { readDataFromCache(), std::nullopt };
    }
    return { std::nullopt, request.error() };
}

void QVFile::asyncRequestFromNetworkWithCompletion(CompletionBlock block)
{
    setRequestCompletionBlock(std::move(block));
    if (cachePolicy() & QVFileCachePolicyNeverNetwork)
        return completeLater(std::nullopt, fileError(QVFileErrorNotCached, "nothing cached and no network allowed"));
    // Must come before the registry: add() also returns false for an empty URL, and the file would
    // then wait for an answer that no load brings.
    if (originURL().empty())
        return completeLater(std::nullopt, fileError(QVFileErrorNoURL, "the file has no URL"));
    auto file = self();
    bool coalesce = !allowDuplicateRequest();
    if (coalesce && !processRegistry().add(file))
        return; // a running load of the URL answers this file too

    auto deliver = [file, coalesce](const std::optional<ns::Data>& data, const std::optional<ns::Error>& error) {
        if (!coalesce)
            return answerNow(file, data, error);
        // Answers this file and those that joined it, each through its own completion. The URL
        // must still be the one registered, since it is looked up again here.
        finishLoadingURL(
            file->originURL(), [&](const std::shared_ptr<QVFile>& waiting) { answerNow(waiting, data, error); });
    };
    auto request = makeRequest();
    if (!ns::URL::URLWithString(file->originURL())) {
        // The file may be registered by now, so the failure goes through deliver, which clears the
        // URL's entry and answers the files that joined. Returning alone would leave later loads
        // of the URL waiting.
        auto error = fileError(QVFileErrorNoURL, "the file's URL cannot be loaded");
        ns::DispatchQueue::main()->async([deliver, error] { deliver(std::nullopt, error); });
        return;
    }
    // Weak because the request holds the blocks below; a strong capture would make it keep itself
    // alive.
    std::weak_ptr<HTRequest> weakRequest = request;
    // The request's blocks hold the file until the answer is out; they are dropped on a later turn
    // so that the request (which the file keeps) does not keep the file for ever.
    auto release = [weakRequest] {
        ns::DispatchQueue::main()->async([weakRequest] {
            if (auto request = weakRequest.lock()) {
                request->setCompletionBlock({});
                request->setFailedBlock({});
            }
        });
    };
    request->setCompletionBlock([file, weakRequest, deliver, release] {
        auto request = weakRequest.lock();
        // selectAnswer() may read or write the cache file, so it runs off the main thread, and
        // only the delivery returns there. The queued work holds its own references to the file
        // and the request, so release() can drop the blocks meanwhile.
        ns::DispatchQueue::global()->async([file, request, deliver] {
            auto answer = request ? file->selectAnswer(*request)
                                  : std::pair<std::optional<ns::Data>, std::optional<ns::Error>> {};
            ns::DispatchQueue::main()->async([answer, deliver] { deliver(answer.first, answer.second); });
        });
        release();
    });
    request->setFailedBlock([weakRequest, deliver, release] {
        auto request = weakRequest.lock();
        deliver(std::nullopt, request ? request->error() : std::nullopt);
        release();
    });
    std::shared_ptr<ns::OperationQueue> queue;
    {
        std::lock_guard lock(m_lock);
        queue = m_requestQueue;
    }
    if (queue)
        queue->addOperation(request);
    else
        request->startAsynchronous();
}

void QVFile::setRequestQueue(std::shared_ptr<ns::OperationQueue> queue)
{
    std::lock_guard lock(m_lock);
    m_requestQueue = std::move(queue);
}

void QVFile::syncRequestWithCompletion(CompletionBlock block)
{
    setRequestCompletionBlock(std::move(block));

    if (!(cachePolicy() & QVFileCachePolicyNetworkFirst)) {
        auto data = readDataFromCache();
        m_fromCache = true;
        if (data) {
            auto file = self();
            callOnMainAndWait([file, &data] { callBlock(file, data, std::nullopt); });
            return;
        }
    }
    syncRequestFromNetworkWithCompletion(requestCompletionBlock());
}

void QVFile::syncRequestFromNetworkWithCompletion(CompletionBlock block)
{
    setRequestCompletionBlock(std::move(block));
    auto file = self();
    // Synchronous loads answer only the completion block; a background completion set earlier is
    // not consulted.
    auto answerAlone = [file](const std::optional<ns::Data>& data, const std::optional<ns::Error>& error) {
        callOnMainAndWait([&] { callBlock(file, data, error); });
    };
    if (cachePolicy() & QVFileCachePolicyNeverNetwork)
        return answerAlone(std::nullopt, fileError(QVFileErrorNotCached, "nothing cached and no network allowed"));
    if (originURL().empty() || !ns::URL::URLWithString(originURL()))
        return answerAlone(std::nullopt, fileError(QVFileErrorNoURL, "the file has no URL to load"));
    auto queue = this->queue();
    // Without a live queue there is no registry to share, so each synchronous load makes its own
    // request.
    bool coalesce = !allowDuplicateRequest() && queue;
    // The call returns here before its completion has run; the answer comes from the thread that
    // runs the first file's request.
    if (coalesce && !queue->addLoadingFile(file))
        return;

    auto request = makeRequest();
    request->startSynchronous();
    std::optional<ns::Data> data;
    std::optional<ns::Error> error = request->error();
    // Only a request that ended without an error is judged, so a failed one writes nothing to the
    // cache.
    if (!error)
        std::tie(data, error) = selectAnswer(*request);
    if (!coalesce)
        return answerAlone(data, error);
    // The files are answered one after another, and this thread goes on only when the last
    // completion has returned.
    queue->finishLoadingURL(originURL(),
        [&](const std::shared_ptr<QVFile>& waiting) { callOnMainAndWait([&] { callBlock(waiting, data, error); }); });
}

void QVFile::syncRequestWithCompletion(CompletionBlock block, const std::shared_ptr<QVFileQueue>& queue)
{
    setRequestCompletionBlock(std::move(block));
    // Set before the file is queued, because the operation may start at once on another thread;
    // main() would then find the flag unset and return without loading.
    m_awaitingStart = true;
    queue->addOperation(self());
}

void QVFile::main()
{
    // A cancellation that came first has already answered the file.
    if (!m_awaitingStart.exchange(false))
        return;
    syncRequestWithCompletion(requestCompletionBlock());
}

void QVFile::cancelRequest()
{
    bool wasWaiting = false;
    if (!allowDuplicateRequest()) {
        // Only the queue's registry is searched; an asynchronous load is registered process-wide
        // and still gets its answer. Once removed here, the file is not visited when the request
        // ends, so it is not answered twice.
        if (auto queue = this->queue())
            wasWaiting = queue->removeLoadingFile(self());
    }
    // The exchange settles a race with main(): whichever clears the flag first acts on it, so the
    // file is either loaded or told of the cancellation.
    bool notStarted = m_awaitingStart.exchange(false);
    cancel();
    // A file taken out of the registry, or an operation that will now never run, hears of it once.
    if (wasWaiting || notStarted)
        completeLater(std::nullopt, fileError(QVFileErrorCancelled, "the load was cancelled"));
}

bool QVFile::addLoadingFile(const std::shared_ptr<QVFile>& file) { return processRegistry().add(file); }

void QVFile::finishLoadingURL(const std::string& url, const FileVisitor& visitor)
{
    // Visited outside the lock, so a completion may start a new load of the same URL.
    for (auto& file : processRegistry().take(url))
        visitor(file);
}

size_t QVFile::loadingFileCountForTesting(const std::string& url) { return processRegistry().count(url); }

// QVFileQueue.

std::shared_ptr<QVFileQueue> QVFileQueue::create() { return std::shared_ptr<QVFileQueue>(new QVFileQueue); }

QVFileQueue::QVFileQueue()
    : m_queue(ns::OperationQueue::create())
{
}

bool QVFileQueue::addLoadingFile(const std::shared_ptr<QVFile>& file) { return m_registry.add(file); }

bool QVFileQueue::removeLoadingFile(const std::shared_ptr<QVFile>& file) { return m_registry.remove(file); }

void QVFileQueue::finishLoadingURL(const std::string& url, const QVFile::FileVisitor& visitor)
{
    // No lock is held during the visits, so a completion may register a file with this queue
    // again.
    for (auto& file : m_registry.take(url))
        visitor(file);
}

size_t QVFileQueue::loadingFileCount(const std::string& url) const { return m_registry.count(url); }

void QVFileQueue::addOperation(const std::shared_ptr<ns::Operation>& operation)
{
    // The file learns its queue before it is added, since it may run at once and needs the queue
    // to coalesce. Operations of other types are simply run.
    if (auto file = std::dynamic_pointer_cast<QVFile>(operation))
        file->setQueue(shared_from_this());
    m_queue->addOperation(operation);
}

QVOfflineManager& QVOfflineManager::defaultManager()
{
    // Initialised once even when several threads ask first, and never deleted, so the reference
    // stays valid until the process ends.
    static auto* manager = new QVOfflineManager;
    return *manager;
}
