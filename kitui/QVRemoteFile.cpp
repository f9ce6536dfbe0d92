#include "kitui/QVSimpleImageView.h"

#include "http/HTRequest.h"
#include "kit/QVConfig.h"
#include "kit/QVDownloadFolder.h"
#include "kit/QVFile.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVPictureDecoder.h"
#include "ns/DispatchQueue.h"
#include "ns/OperationQueue.h"
#include "ns/UUID.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace {

// The file's bytes through the kit's cached remote file: cached where the configuration says, one
// request for every view asking for the same picture at once. A failed load, or an answer other
// than 2xx, brings nothing.
class CachedRemoteFile final : public QVRemoteFile, public std::enable_shared_from_this<CachedRemoteFile> {
public:
    explicit CachedRemoteFile(std::string url)
        : m_url(std::move(url))
    {
    }

    const std::string& originURL() const override { return m_url; }

    void asyncRequestWithCompletion(Completion completion) override
    {
        auto file = makeFile();
        m_answeredFromCache = false;
        std::weak_ptr<CachedRemoteFile> weakSelf = shared_from_this();
        file->asyncRequestWithCompletion(
            [weakSelf, completion = std::move(completion)](const std::shared_ptr<QVFile>& file,
                const std::optional<ns::Data>& data, const std::optional<ns::Error>& error) {
                // No request went out: the bytes are the cache file's.
                if (auto self = weakSelf.lock())
                    self->m_answeredFromCache = !error && data && !file->requestProvider();
                completion(error ? std::nullopt : data);
            });
    }

    void asyncRequestWithinLength(uint64_t limit, LimitedCompletion completion) override
    {
        if (limit >= maximumLength()) {
            asyncRequestWithCompletion(
                [completion = std::move(completion)](auto data) { completion(std::move(data), std::nullopt); });
            return;
        }
        m_answeredFromCache = false;
        std::weak_ptr<CachedRemoteFile> weakSelf = shared_from_this();
        auto file = makeFile();
        // A kept copy longer than the limit is neither read nor removed: it asks for room for all
        // of it. Measured away from the main thread, as the copy is read.
        ns::DispatchQueue::global()->async([weakSelf, file, limit, completion = std::move(completion)] {
            auto cap = QVLoadPolicy::kMaxDownloadLength;
            if (auto path = file->cachePath()) {
                std::error_code error;
                auto size
                    = std::filesystem::is_regular_file(*path, error) ? std::filesystem::file_size(*path, error) : 0;
                if (!error && size > limit && size <= cap) {
                    ns::DispatchQueue::main()->async([completion, size] {
                        completion(std::nullopt, Needed { size, true });
                    });
                    return;
                }
            }
            file->setMaximumLength(limit);
            file->asyncRequestWithCompletion(
                [weakSelf, limit, cap, completion](const std::shared_ptr<QVFile>& file,
                    const std::optional<ns::Data>& data, const std::optional<ns::Error>& error) {
                    auto request = file->requestProvider();
                    if (auto self = weakSelf.lock())
                        self->m_answeredFromCache = !error && data && !request;
                    std::optional<uint64_t> needed;
                    if (error && request)
                        needed = QVPictureDecoder::roomBeyondPledge(request->contentLength(), request->totalBytesRead(),
                            cap,
                            request->isResponseCompressed() ? QVPictureDecoder::Coding::Coded
                                                            : QVPictureDecoder::Coding::Identity);
                    else if (error && error->domain() == HTRequestErrorDomain
                        && error->code() == HTConnectionFailureErrorType)
                        // This file joined another's load, which may have been refused at its pledge:
                        // asked for again whole within the cap, it joins that load's second request or
                        // reads what it kept.
                        needed = cap;
                    if (needed && *needed <= limit)
                        needed.reset();
                    completion(
                        error ? std::nullopt : data, needed ? std::optional<Needed>(Needed { *needed }) : std::nullopt);
                });
        });
    }

    void asyncKeepWhole(uint64_t limit, LimitedCompletion completion) override
    {
        auto file = makeFile();
        auto path = file->cachePath();
        auto url = ns::URL::URLWithString(m_url);
        if (!path || !url) {
            asyncRequestWithinLength(limit, std::move(completion));
            return;
        }
        m_answeredFromCache = false;
        // Written to the disk as it arrives, in the kit's download folder, and put in the kept
        // copy's place once whole: a body on its way holds no memory, however slowly or quickly its
        // server sends it.
        auto whole = QVDownloadFolder::path() + "picture-" + ns::UUID().UUIDString();
        auto request = QVLoadPolicy::request(url, std::min(limit, maximumLength()));
        request->setDownloadDestinationPath(whole);
        request->setTemporaryFileDownloadPath(whole + ".part");
        std::weak_ptr<HTRequest> weakRequest = request;
        auto finish = [weakRequest, whole, kept = *path, completion = std::move(completion)](bool loaded) {
            auto request = weakRequest.lock();
            int status = request ? request->responseStatusCode() : 0;
            // The blocks hold what they answer; a later turn lets them go with the request.
            ns::DispatchQueue::main()->async([weakRequest] {
                if (auto request = weakRequest.lock()) {
                    request->setCompletionBlock({});
                    request->setFailedBlock({});
                }
            });
            ns::DispatchQueue::global()->async([loaded, status, whole, kept, completion] {
                std::error_code error;
                std::optional<Needed> needed;
                auto size
                    = std::filesystem::is_regular_file(whole, error) ? std::filesystem::file_size(whole, error) : 0;
                // An error page is not the picture: it is neither kept nor answered.
                if (loaded && !error && status >= 200 && status < 300 && size > 0) {
                    std::filesystem::create_directories(std::filesystem::path(kept).parent_path(), error);
                    std::filesystem::rename(whole, kept, error);
                    if (!error)
                        needed = Needed { size, true };
                }
                std::filesystem::remove(whole, error);
                std::filesystem::remove(whole + ".part", error);
                ns::DispatchQueue::main()->async([completion, needed] { completion(std::nullopt, needed); });
            });
        };
        request->setCompletionBlock([finish] { finish(true); });
        request->setFailedBlock([finish] { finish(false); });
        // The download folder and the kept copy's folder are made away from the main thread, before
        // the body needs them.
        ns::DispatchQueue::global()->async([request, folder = std::filesystem::path(*path).parent_path()] {
            QVDownloadFolder::prepare();
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            QVPictureDecoder::loadQueue()->addOperation(request);
        });
    }

    uint64_t maximumLength() const override { return QVLoadPolicy::kMaxDownloadLength; }
    bool answeredFromCache() const override { return m_answeredFromCache; }

    // Removed at once (a removal reads nothing), so that a request that follows finds no copy.
    void discardCachedCopy() override { makeFile()->flush(); }

private:
    std::shared_ptr<QVFile> makeFile() const
    {
        auto& config = QVConfig::defaultConfig();
        auto file = QVFile::create();
        file->setOriginURL(m_url);
        file->setCachePosition(unsigned(std::max<int64_t>(config.integerForKey(QVImageCachePosition), 0)));
        auto& folder = config.objectForKey(QVImageCacheFolder);
        file->setCacheFolder(folder.isString() ? folder.string() : std::string());
        file->setRequestQueue(QVPictureDecoder::loadQueue());
        return file;
    }

    std::string m_url;
    bool m_answeredFromCache { false };
};

} // namespace

uint64_t QVRemoteFile::maximumLength() const { return QVLoadPolicy::kMaxDownloadLength; }

void QVRemoteFile::asyncKeepWhole(uint64_t limit, LimitedCompletion completion)
{
    asyncRequestWithinLength(limit, std::move(completion));
}

void QVRemoteFile::asyncRequestWithinLength(uint64_t, LimitedCompletion completion)
{
    asyncRequestWithCompletion([completion = std::move(completion)](
                                   std::optional<ns::Data> data) { completion(std::move(data), std::nullopt); });
}

std::shared_ptr<QVRemoteFile> QVRemoteFile::fileWithURL(const std::string& url)
{
    return std::make_shared<CachedRemoteFile>(url);
}
