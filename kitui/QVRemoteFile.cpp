#include "kitui/QVSimpleImageView.h"

#include "http/HTRequest.h"
#include "kit/QVConfig.h"
#include "kit/QVFile.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVPictureDecoder.h"
#include "ns/DispatchQueue.h"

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
                    ns::DispatchQueue::main()->async([completion, size] { completion(std::nullopt, size); });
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
                        // asked for again within room for the cap, it joins that load's second request
                        // or reads what it kept.
                        needed = cap;
                    if (needed && *needed <= limit)
                        needed.reset();
                    completion(error ? std::nullopt : data, needed);
                });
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

void QVRemoteFile::asyncRequestWithinLength(uint64_t, LimitedCompletion completion)
{
    asyncRequestWithCompletion([completion = std::move(completion)](
                                   std::optional<ns::Data> data) { completion(std::move(data), std::nullopt); });
}

std::shared_ptr<QVRemoteFile> QVRemoteFile::fileWithURL(const std::string& url)
{
    return std::make_shared<CachedRemoteFile>(url);
}
