// Every file the application writes, against what may stand at its path instead: a FIFO nobody
// reads, a folder, a link to /dev/zero and a read-only file. Writing never holds a thread on it nor
// writes through it: the file is made again as a regular file, and what the application reads back
// is what it wrote.
#include "AppTestSupport.h"
#include "FeedServers.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "http/HTDownloadCache.h"
#include "http/HTRequest.h"
#include "kit/ADHandler.h"
#include "kit/CacheManager.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace writtenfiles {

using namespace feeds;

enum class Standing { FIFO, Folder, DevZero, ReadOnly };

struct WrittenFile {
    const char* name;
    // Where the application writes the file.
    std::function<std::string(const FeedNginx&)> path;
    // Writes it as the application does, on the main thread, and waits (bounded) until it has.
    std::function<void(const FeedNginx&)> write;
    // What the application reads back from the file now is what it wrote.
    std::function<void(const FeedNginx&, const std::string& path)> expectWritten;
};

// The device of the case, for the files that are the application delegate's.
apptest::Device* s_device = nullptr;

std::string cachesFile(const std::string& name)
{
    return ns::stringByAppendingPathComponent(ns::homeDirectory(), "Library/Caches/" + name);
}

// A banner picture as the banners load it: through the client's cache, kept for good.
std::shared_ptr<HTRequest> bannerRequest(const FeedNginx& nginx)
{
    auto request = HTRequest::requestWithURL(ns::URL::URLWithString(nginx.url("/img/stripe.png")),
        HTDownloadCache::sharedCache().get(), HTCachePreferStored);
    request->setCacheStoragePolicy(HTStorePermanently);
    return request;
}

bool loadBanner(const std::shared_ptr<HTRequest>& request)
{
    std::atomic<bool> ended { false };
    request->setCompletionBlock([&ended] { ended = true; });
    request->setFailedBlock([&ended] { ended = true; });
    request->startAsynchronous();
    return runMainUntil([&] { return ended.load(); }, 60);
}

std::string plistHoldsJSON(const std::string& plist, const std::filesystem::path& json)
{
    return test::python(
        "import json, plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb')) == json.load(open(sys.argv[2])))",
        { plist, json.string() });
}

const WrittenFile kWrittenFiles[] = {
    { "stored body of a banner picture",
        [](const FeedNginx& nginx) {
            auto request = bannerRequest(nginx);
            return HTDownloadCache::sharedCache()->pathToStoreCachedResponseDataForRequest(*request).value_or("");
        },
        [](const FeedNginx& nginx) { EXPECT_TRUE(loadBanner(bannerRequest(nginx))) << "the download ends"; },
        [](const FeedNginx& nginx, const std::string& path) {
            EXPECT_TRUE(sameBytes(path, nginx.root() / "img/stripe.png"));
            auto again = bannerRequest(nginx);
            EXPECT_TRUE(loadBanner(again));
            EXPECT_TRUE(again->didUseCachedResponse());
            auto body = again->responseData();
            EXPECT_TRUE(body && body->toString() == test::readFile(nginx.root() / "img/stripe.png"));
        } },
    { "kept ad list", [](const FeedNginx&) { return ns::homeDirectory() + "/Documents/goodies/ads.json"; },
        // As the refresh at launch downloads it.
        [](const FeedNginx&) { (void)CacheManager::sharedCacheManager()->loadADListNeedsRefresh(true); },
        [](const FeedNginx&, const std::string& path) {
            EXPECT_TRUE(sameBytes(path, fixtures() / "ads.json"));
            auto kept = CacheManager::sharedCacheManager()->loadADListNeedsRefresh(false);
            EXPECT_TRUE(kept && ns::Value(*kept) == parsed(fixture("ads.json")));
        } },
    { "kept test list", [](const FeedNginx&) { return cachesFile("testlist"); },
        [](const FeedNginx&) {
            (void)ADHandler::loadTestList();
            EXPECT_TRUE(runMainUntil([] { return !ADHandler::isTestListInFlightForTesting(); }, 60));
        },
        [](const FeedNginx&, const std::string& path) {
            EXPECT_TRUE(sameBytes(path, fixtures() / "testlist.json"));
            auto kept = ADHandler::loadTestList();
            EXPECT_TRUE(kept && *kept == parsed(fixture("testlist.json")));
            EXPECT_TRUE(runMainUntil([] { return !ADHandler::isTestListInFlightForTesting(); }, 60));
        } },
    { "kept today in history", [](const FeedNginx&) { return cachesFile("today.plist"); },
        [](const FeedNginx& nginx) {
            ADHandler::setTodayInHistoryHostForTesting(nginx.host() + "/history");
            (void)ADHandler::loadTodayInHistory();
            EXPECT_TRUE(runMainUntil([] { return !ADHandler::isTodayInHistoryInFlightForTesting(); }, 60));
        },
        [](const FeedNginx&, const std::string& path) {
            EXPECT_EQ(plistHoldsJSON(path, fixtures() / "on_this_day.json"), "True\n");
            auto kept = ADHandler::loadTodayInHistory();
            EXPECT_TRUE(kept && ns::Value(*kept) == parsed(fixture("on_this_day.json")));
            EXPECT_TRUE(runMainUntil([] { return !ADHandler::isTodayInHistoryInFlightForTesting(); }, 60));
            ADHandler::setTodayInHistoryHostForTesting("");
        } },
    { "preferences",
        [](const FeedNginx&) {
            return ns::homeDirectory() + "/Library/Preferences/" + ns::Sandbox::applicationIdentifier() + ".plist";
        },
        [](const FeedNginx&) {
            auto& defaults = ns::UserDefaults::standardUserDefaults();
            defaults.setObject(ns::Value("written"), "WrittenFileTable");
            EXPECT_TRUE(defaults.synchronize());
        },
        [](const FeedNginx&, const std::string& path) {
            EXPECT_EQ(
                test::python("import plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb'))['WrittenFileTable'])",
                    { path }),
                "written\n");
        } },
    // The image store is a cache: what stands in its place is taken away at the start, and the next
    // start makes a fresh store there.
    { "image store", [](const FeedNginx&) { return s_device->delegate->imageStorePath(); },
        [](const FeedNginx&) { EXPECT_TRUE(s_device->delegate->sharedImageStoreCoordinator()); },
        [](const FeedNginx&, const std::string& path) {
            auto next = cd::Coordinator::create(cd::Model::named("Image"));
            auto added = next->addSQLiteStore(path);
            ASSERT_FALSE(added.isError()) << added.error().description();
            auto context = cd::Context::create();
            context->setPersistentStoreCoordinator(next);
            context->insertNewObject("Image")->setValue("imageURL", ns::Value("http://img.invalid/a.png"));
            auto saved = context->save();
            EXPECT_FALSE(saved.isError()) << saved.error().description();
            auto rows = test::run({ "sqlite3", path, "SELECT imageURL FROM Image" });
            EXPECT_EQ(rows.out, "http://img.invalid/a.png\n") << rows.err;
        } },
};

const char* standingName(Standing standing)
{
    switch (standing) {
    case Standing::FIFO:
        return "FIFO";
    case Standing::Folder:
        return "Folder";
    case Standing::DevZero:
        return "DevZero";
    case Standing::ReadOnly:
        return "ReadOnly";
    }
    return "";
}

void make(Standing standing, const std::string& path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (standing) {
    case Standing::FIFO:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Standing::Folder:
        std::filesystem::create_directory(path);
        test::writeFile(path + "/inside", "x");
        break;
    case Standing::DevZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case Standing::ReadOnly:
        test::writeFile(path, "what was there before");
        ::chmod(path.c_str(), 0444);
        break;
    }
}

// Lets go of a thread held on the FIFO at `path` when the case has not ended in time: a reader and
// writer comes (so an open for writing returns) and puts bytes there (so a read returns), and stays
// until the case ends.
class FIFOWatch {
public:
    explicit FIFOWatch(std::string path)
        : m_state(std::make_shared<State>())
    {
        m_thread = std::thread([state = m_state, path = std::move(path)] {
            std::unique_lock lock(state->lock);
            if (state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->ended; }))
                return;
            state->held = true;
            int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) {
                std::string junk(65536, 'x');
                (void)!::write(fd, junk.data(), junk.size());
            }
            state->changed.wait(lock, [&] { return state->ended; });
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~FIFOWatch()
    {
        {
            std::lock_guard lock(m_state->lock);
            m_state->ended = true;
        }
        m_state->changed.notify_all();
        m_thread.join();
    }
    bool held() const
    {
        std::lock_guard lock(m_state->lock);
        return m_state->held;
    }

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable changed;
        bool ended = false; // Guarded by lock.
        bool held = false; // Guarded by lock.
    };
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

void PrintTo(const WrittenFile& file, std::ostream* out) { *out << file.name; }

class WrittenFileTable : public ::testing::TestWithParam<std::tuple<WrittenFile, Standing>> { };

TEST_P(WrittenFileTable, IsMadeAgainWithoutWaitingOnWhatStoodThere)
{
    if (!test::runInOwnProcess())
        return;
    auto& [file, standing] = GetParam();
    apptest::Device device;
    s_device = &device;
    FeedNginx nginx;
    configureKit(nginx.host());
    auto path = file.path(nginx);
    ASSERT_FALSE(path.empty());
    make(standing, path);
    {
        FIFOWatch watch(path);
        file.write(nginx);
        EXPECT_FALSE(watch.held()) << "writing waited on the FIFO";
    }
    file.expectWritten(nginx, path);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::symlink_status(path, ec).type(), std::filesystem::file_type::regular)
        << "a regular file is made in its place";
}

INSTANTIATE_TEST_SUITE_P(, WrittenFileTable,
    testing::Combine(testing::ValuesIn(kWrittenFiles),
        testing::Values(Standing::FIFO, Standing::Folder, Standing::DevZero, Standing::ReadOnly)),
    [](const testing::TestParamInfo<std::tuple<WrittenFile, Standing>>& info) {
        std::string name = std::get<0>(info.param).name;
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name + "_" + standingName(std::get<1>(info.param));
    });

} // namespace writtenfiles
