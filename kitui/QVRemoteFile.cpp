#include "kitui/QVSimpleImageView.h"

#include "kit/QVConfig.h"
#include "kit/QVFile.h"

#include <algorithm>

namespace {

// The file's bytes through the kit's cached remote file: cached where the configuration says, one
// request for every view asking for the same picture at once. A failed load, or an answer other
// than 2xx, brings nothing.
class CachedRemoteFile final : public QVRemoteFile {
public:
    explicit CachedRemoteFile(std::string url)
        : m_url(std::move(url))
    {
    }

    const std::string& originURL() const override { return m_url; }

    void asyncRequestWithCompletion(Completion completion) override
    {
        auto& config = QVConfig::defaultConfig();
        auto file = QVFile::create();
        file->setOriginURL(m_url);
        file->setCachePosition(unsigned(std::max<int64_t>(config.integerForKey(QVImageCachePosition), 0)));
        auto& folder = config.objectForKey(QVImageCacheFolder);
        file->setCacheFolder(folder.isString() ? folder.string() : std::string());
        file->asyncRequestWithCompletion(
            [completion = std::move(completion)](const std::shared_ptr<QVFile>&, const std::optional<ns::Data>& data,
                const std::optional<ns::Error>& error) { completion(error ? std::nullopt : data); });
    }

private:
    std::string m_url;
};

} // namespace

std::shared_ptr<QVRemoteFile> QVRemoteFile::fileWithURL(const std::string& url)
{
    return std::make_shared<CachedRemoteFile>(url);
}
