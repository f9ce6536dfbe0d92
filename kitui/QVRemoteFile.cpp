#include "kitui/QVSimpleImageView.h"

#include "http/HTRequest.h"
#include "ns/Thread.h"

namespace {

// The file's bytes through one HTTP request. A failed request, or an answer other than 2xx, brings
// nothing.
class HTRequestRemoteFile final : public QVRemoteFile, public std::enable_shared_from_this<HTRequestRemoteFile> {
public:
    explicit HTRequestRemoteFile(std::string url)
        : m_url(std::move(url))
    {
    }

    const std::string& originURL() const override { return m_url; }

    void asyncRequestWithCompletion(Completion completion) override
    {
        auto url = ns::URL::URLWithString(m_url);
        auto request = url ? HTRequest::requestWithURL(*url) : nullptr;
        if (!request) {
            ns::performOnMainThread(
                [completion = std::move(completion)] { completion(std::nullopt); }, ns::WaitUntilDone::No);
            return;
        }
        auto once = std::make_shared<Completion>(std::move(completion));
        std::weak_ptr<HTRequest> weakRequest = request;
        auto finish = [once, weakRequest](bool succeeded) {
            auto request = weakRequest.lock();
            std::optional<ns::Data> data;
            if (succeeded && request && request->responseStatusCode() / 100 == 2)
                data = request->responseData();
            if (*once) {
                auto callback = std::move(*once);
                *once = nullptr;
                callback(std::move(data));
            }
            // The request lets go of its blocks (and of itself) on a later turn, not inside its
            // own callback.
            if (request) {
                ns::performOnNextTurn([request] {
                    request->setCompletionBlock({});
                    request->setFailedBlock({});
                });
            }
        };
        request->setCompletionBlock([finish, request] { finish(true); });
        request->setFailedBlock([finish, request] { finish(false); });
        request->startAsynchronous();
    }

private:
    std::string m_url;
};

} // namespace

std::shared_ptr<QVRemoteFile> QVRemoteFile::fileWithURL(const std::string& url)
{
    return std::make_shared<HTRequestRemoteFile>(url);
}
