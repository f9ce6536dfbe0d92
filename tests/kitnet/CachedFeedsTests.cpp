#include "FeedServers.h"

#include "dev/NetworkState.h"
#include "kit/ADHandler.h"
#include "kit/CacheManager.h"
#include "kit/QVCachedFeed.h"
#include "kit/QVCloudFile.h"
#include "kit/QVFile.h"
#include "kit/QVLoadPolicy.h"
#include "kit/TestListEntry.h"
#include "ns/FileManager.h"
#include "ns/NotificationCenter.h"
#include "ns/Sandbox.h"
#include "ns/Thread.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sys/resource.h>

using namespace feeds;

namespace {

// Every feed the application keeps in a file of its own, read back past its bound and damaged: the
// screens get nothing from it, the file is removed (the next download makes it again), a file past
// its bound is never read, and memory stays far from what the file would cost.
enum class Condition { PastItsBound, Damaged };

struct CachedFeed {
    const char* name;
    // The file, under the device's sandbox home.
    const char* relativePath;
    uint64_t bound;
    // Loads the feed as the application does, on the main thread; answers whether anything came.
    std::function<bool(const std::filesystem::path&)> load;
    // The screens ask for it on the main thread, which never reads the file itself.
    bool askedOnTheMainThread { false };
};

// What a screen asks for on the main thread: the answer at once, or the value handed on by
// `notification` once the file is read; whether anything came.
bool askAsAScreen(const char* notification, const std::function<bool()>& ask)
{
    std::optional<ns::Value> arrived;
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(
        notification, {}, nullptr, [&arrived](const ns::Notification& posted) { arrived = posted.object; });
    bool answered = ask();
    EXPECT_TRUE(runMainUntil([] { return QVCachedFeed::readsWithoutBlockingUnderWay() == 0; }, 60));
    ns::NotificationCenter::defaultCenter().removeObserver(observer);
    return answered || arrived.has_value();
}

std::shared_ptr<QVFile> honoredFile()
{
    auto file = QVFile::create();
    // Nothing listens there: only the file can answer.
    file->setOriginURL("http://127.0.0.1:1/app/ivelt/honored");
    file->setCacheFileName("honored.json");
    file->setCacheFolder("goodies");
    file->setCachePosition(QVFileCachePositionLibrary);
    file->setMaximumLength(QVLoadPolicy::kMaxFeedLength);
    return file;
}

const CachedFeed kCachedFeeds[] = {
    { "ads", "Documents/goodies/ads.json", QVLoadPolicy::kMaxFeedLength,
        [](const std::filesystem::path&) {
            return CacheManager::sharedCacheManager()->loadADListNeedsRefresh(false).has_value();
        } },
    { "wtf", "Documents/goodies/wtf.json", QVLoadPolicy::kMaxFeedLength,
        [](const std::filesystem::path&) {
            return CacheManager::sharedCacheManager()->loadWTFListNeedsRefresh(false).has_value();
        } },
    { "version", "Documents/goodies/version.json", QVLoadPolicy::kMaxFeedLength,
        [](const std::filesystem::path&) { return CacheManager::loadVersionInfoNeedsRefresh(false).has_value(); } },
    { "on this day", "Documents/list/on_this_day.json", QVLoadPolicy::kMaxFeedLength,
        [](const std::filesystem::path&) {
            return CacheManager::sharedCacheManager()->loadOnThisDayNeedsRefresh(false).has_value();
        } },
    { "ads on a screen", "Documents/goodies/ads.json", QVLoadPolicy::kMaxFeedLength,
        [](const std::filesystem::path&) {
            return askAsAScreen(CacheManagerKeptAdsReadNotification,
                [] { return CacheManager::sharedCacheManager()->keptADList().has_value(); });
        },
        true },
    { "test list", "Library/Caches/testlist", TestListEntry::kMaxListSize,
        [](const std::filesystem::path&) {
            bool got = askAsAScreen(
                ADHandlerKeptTestListReadNotification, [] { return ADHandler::loadTestList().has_value(); });
            // The refresh it starts fails against nothing; it is let end before the case does.
            EXPECT_TRUE(runMainUntil([] { return !ADHandler::isTestListInFlightForTesting(); }, 60));
            return got;
        },
        true },
    { "cloud file", "Library/goodies/honored.json", QVLoadPolicy::kMaxFeedLength,
        [](const std::filesystem::path&) {
            std::optional<ns::Value> answer;
            bool ended = false;
            QVCloudFile::loadJSONWithFile(honoredFile(), false, [&](const std::optional<ns::Value>& value) {
                answer = value;
                ended = true;
            });
            EXPECT_TRUE(runMainUntil([&] { return ended; }, 60));
            return answer.has_value();
        } },
    { "archive entry", "Library/Caches/veltrane/entry", QVLoadPolicy::kMaxDownloadLength,
        [](const std::filesystem::path&) { return CacheManager::get("entry").has_value(); } },
};

// A feed the screens could show, as long as asked: entries a test list and an ad list both take.
void writeFeed(const std::filesystem::path& path, uint64_t length)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string entry = R"({"title": "CET", "content": "2026-03-20 09:00", "img": "x"},)";
    out << "[";
    uint64_t written = 1;
    for (; written + entry.size() + 2 < length; written += entry.size())
        out << entry;
    out << std::string(length - written - 2, ' ') << "{}]";
}

size_t peakResidentBytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return size_t(usage.ru_maxrss) * 1024;
}

class CachedFeedTable : public ::testing::TestWithParam<std::tuple<CachedFeed, Condition>> {
protected:
    void SetUp() override { ns::Sandbox::setDeviceRoot(m_device.path().string()); }
    void TearDown() override { ns::FileManager::setBoundedReadObserverForTesting({}); }
    test::TempDir m_device;
};

TEST_P(CachedFeedTable, IsNeitherShownNorKeptNorReadPastItsBound)
{
    if (!test::runInOwnProcess())
        return;
    auto& [feed, condition] = GetParam();
    configureKit("127.0.0.1:1");
    // A refresh would replace the file from the network: there is none.
    dev::NetworkState::shared().setInterface(dev::NetworkInterface::None);
    QVCachedFeed::forgetAllForTesting();
    auto path = std::filesystem::path(ns::homeDirectory()) / feed.relativePath;
    std::filesystem::create_directories(path.parent_path());
    if (condition == Condition::PastItsBound) {
        // Sixty megabytes, as a file left by an older version or put there by hand.
        writeFeed(path, std::max<uint64_t>(60 << 20, feed.bound + 1));
    } else {
        test::writeFile(path, R"([{"title": "CET", "content": "2026-03-20 09:00"}, {"title": )");
    }
    std::mutex lock;
    uint64_t readBytes = 0;
    int mainThreadReads = 0;
    ns::FileManager::setBoundedReadObserverForTesting([&](const std::string& read) {
        if (read != path.string())
            return;
        std::error_code ec;
        auto size = std::filesystem::file_size(read, ec);
        std::lock_guard guard(lock);
        readBytes = std::max<uint64_t>(readBytes, ec ? 0 : size);
        if (ns::Thread::isMainThread())
            ++mainThreadReads;
    });
    size_t peakBefore = peakResidentBytes();

    EXPECT_FALSE(feed.load(path)) << "the screens get nothing from it";
    EXPECT_FALSE(std::filesystem::exists(path)) << "it is removed, to be made again";
    {
        std::lock_guard guard(lock);
        EXPECT_GT(readBytes, 0u) << "it went through the bounded read";
        if (feed.askedOnTheMainThread) {
            EXPECT_EQ(mainThreadReads, 0) << "the main thread read it";
        }
    }
    // The bounded read refuses the file on its size before reading a byte of it; the peak stays
    // where a few feeds at their cap would put it.
    EXPECT_LT(peakResidentBytes() - peakBefore, size_t(400) << 20);
    EXPECT_LT(peakResidentBytes() - peakBefore, size_t(4 * feed.bound) + (size_t(32) << 20));
}

INSTANTIATE_TEST_SUITE_P(, CachedFeedTable,
    testing::Combine(testing::ValuesIn(kCachedFeeds), testing::Values(Condition::PastItsBound, Condition::Damaged)),
    [](const testing::TestParamInfo<std::tuple<CachedFeed, Condition>>& info) {
        std::string name = std::get<0>(info.param).name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name + (std::get<1>(info.param) == Condition::PastItsBound ? "_PastItsBound" : "_Damaged");
    });

// A feed the screens ask for on the main thread, kept at just under its bound: the main thread never
// reads or decodes the file, the value reaches the screen, the file stays, and the next ask answers
// at once from what was decoded when that was small enough to keep.
class CachedFeedOnScreenTable : public ::testing::TestWithParam<CachedFeed> {
protected:
    void SetUp() override { ns::Sandbox::setDeviceRoot(m_device.path().string()); }
    void TearDown() override { ns::FileManager::setBoundedReadObserverForTesting({}); }
    test::TempDir m_device;
};

TEST_P(CachedFeedOnScreenTable, IsReadOffTheMainThreadAtItsBound)
{
    if (!test::runInOwnProcess())
        return;
    auto& feed = GetParam();
    configureKit("127.0.0.1:1");
    dev::NetworkState::shared().setInterface(dev::NetworkInterface::None);
    QVCachedFeed::forgetAllForTesting();
    auto path = std::filesystem::path(ns::homeDirectory()) / feed.relativePath;
    writeFeed(path, feed.bound - 8);
    auto length = std::filesystem::file_size(path);
    ASSERT_LE(length, feed.bound);
    ASSERT_GT(length, feed.bound - 64);
    std::atomic<int> reads { 0 };
    std::atomic<int> mainThreadReads { 0 };
    ns::FileManager::setBoundedReadObserverForTesting([&](const std::string& read) {
        if (read != path.string())
            return;
        ++reads;
        if (ns::Thread::isMainThread())
            ++mainThreadReads;
    });

    EXPECT_TRUE(feed.load(path)) << "the screen gets it";
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mainThreadReads.load(), 0) << "the main thread read it";
    EXPECT_EQ(std::filesystem::file_size(path), length) << "it is kept";
}

std::vector<CachedFeed> feedsAskedOnTheMainThread()
{
    std::vector<CachedFeed> feeds;
    for (auto& feed : kCachedFeeds) {
        if (feed.askedOnTheMainThread)
            feeds.push_back(feed);
    }
    return feeds;
}

INSTANTIATE_TEST_SUITE_P(, CachedFeedOnScreenTable, testing::ValuesIn(feedsAskedOnTheMainThread()),
    [](const testing::TestParamInfo<CachedFeed>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

} // namespace
