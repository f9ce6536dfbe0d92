/*
 * Drives QVFile and QVFileQueue against local servers and checks what the caller hears, what lands
 * in the cache and how many requests were sent. Most tests build files with makeFile, start them
 * with recorder() as the completion, then block in waitForAnswers, which runs the main loop until
 * the shared answers list has grown far enough. That list is cumulative: a test that starts a
 * second load either waits for a higher count or clears the list first. The remaining tests call
 * the path, cache and registry functions directly, with no server involved.
 */
#include "FeedServers.h"

#include <set>

#include "kit/QVCloudFile.h"
#include "kit/QVFile.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"
#include "ns/Thread.h"

using namespace feeds;

namespace {

// One completion call. The shared pointer keeps the file alive after the test has dropped its own
// handle, so its cachePath() can still be asked for when the answers are checked.
struct Answer {
    std::shared_ptr<QVFile> file;
    std::optional<ns::Data> data;
    std::optional<ns::Error> error;
    // Sampled inside the completion itself, since the test body could not tell afterwards which
    // thread delivered it.
    bool onMainThread { false };
};

// Records every completion of the files it configures.
class QVFileTest : public ::testing::Test {
protected:
    // A fixture object is made per test, so each test gets its own device folder, and a file
    // cached by one test cannot turn another test's miss into a hit.
    void SetUp() override { ns::Sandbox::setDeviceRoot(m_device.path().string()); }

    // Folder and name alone tell the cache paths of these files apart, because the position is
    // fixed. Two files made with the defaults share one cache file, which the hit and fallback
    // tests rely on; tests that need separate copies pass different folders.
    std::shared_ptr<QVFile> makeFile(const std::string& url, unsigned policy, const std::string& folder = "files",
        std::optional<std::string> name = std::string("feed.json"))
    {
        auto file = QVFile::create();
        file->setOriginURL(url);
        file->setCachePolicy(policy);
        file->setCachePosition(QVFileCachePositionLibrary);
        file->setCacheFolder(folder);
        file->setCacheFileName(std::move(name));
        return file;
    }
    // The block captures the fixture by pointer, so a test has to wait for the loads it starts
    // before it ends. Answers are appended in the order in which the completions run.
    QVFile::CompletionBlock recorder()
    {
        return [this](const std::shared_ptr<QVFile>& file, const std::optional<ns::Data>& data,
                   const std::optional<ns::Error>& error) {
            answers.push_back({ file, data, error, ns::Thread::isMainThread() });
        };
    }
    // Accepts more answers than asked for, so tests that must rule out a second completion also
    // compare the exact size. The queues are drained after the wait to let work still pending run
    // before the caller counts. The result tells only whether the count was reached.
    bool waitForAnswers(size_t count)
    {
        bool arrived = runMainUntil([&] { return answers.size() >= count; });
        drainQueues();
        return arrived;
    }
    std::filesystem::path library() const { return m_device.path() / "Applications"; }

    // Declared before answers, so it is destroyed after them: the recorded files are released
    // while their folder still exists.
    test::TempDir m_device;
    std::vector<Answer> answers;
};

// Absent data reads as "<nothing>" and empty data as "", so a failed comparison shows which of the
// two arrived.
std::string text(const std::optional<ns::Data>& data) { return data ? data->toString() : "<nothing>"; }

TEST_F(QVFileTest, OverlappingLoadsOfOneURLMakeOneRequestAndEveryFileHearsOnce)
{
    // The slow path keeps the first request under way while the other two files register for the
    // same URL. Separate folders then show which file wrote a cache copy.
    FeedNginx nginx;
    auto url = nginx.url("/slow/feeds-cdn.test/app/ivelt/honored");
    std::vector<std::shared_ptr<QVFile>> files;
    for (auto folder : { "first", "second", "third" })
        files.push_back(makeFile(url, QVFileCachePolicyNetworkFirst, folder));
    for (auto& file : files)
        file->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(3));

    // Comparing the whole log, not just looking for the line, makes a second request fail the
    // test.
    EXPECT_EQ(nginx.accessLog(1), std::vector<std::string> { "GET /slow/feeds-cdn.test/app/ivelt/honored 200" });
    ASSERT_EQ(answers.size(), 3u);
    // Three answers that collapse to three distinct files mean each heard exactly once. Had one
    // file heard twice and another not at all, the set would hold two.
    std::set<std::shared_ptr<QVFile>> heard;
    for (auto& answer : answers) {
        heard.insert(answer.file);
        EXPECT_EQ(text(answer.data), fixture("honored.json"));
        EXPECT_FALSE(answer.error);
        EXPECT_TRUE(answer.onMainThread);
    }
    EXPECT_EQ(heard, std::set<std::shared_ptr<QVFile>>(files.begin(), files.end()));
    // The file that registered first ran the request, wrote its cache and heard first; the others
    // only waited.
    EXPECT_TRUE(sameBytes(*answers[0].file->cachePath(), fixtures() / "honored.json"));
    EXPECT_FALSE(std::filesystem::exists(*answers[1].file->cachePath()));
    EXPECT_FALSE(std::filesystem::exists(*answers[2].file->cachePath()));
    // The URL must be free again once the load is over, or a later file would count as one more
    // waiter instead of sending its own request.
    EXPECT_EQ(QVFile::loadingFileCountForTesting(url), 0u);
}

TEST_F(QVFileTest, AllowingDuplicatesSendsOneRequestPerFile)
{
    FeedNginx nginx;
    auto url = nginx.url("/feeds-cdn.test/app/ivelt/wtf");
    for (auto folder : { "a", "b" }) {
        auto file = makeFile(url, QVFileCachePolicyNetworkFirst, folder);
        // Set before the request starts, so that the second file does not join the first one's
        // load. Each then fetches for itself and writes its own folder.
        file->setAllowDuplicateRequest(true);
        file->asyncRequestWithCompletion(recorder());
    }
    ASSERT_TRUE(waitForAnswers(2));
    EXPECT_EQ(nginx.accessLog(2).size(), 2u);
    for (auto& answer : answers)
        EXPECT_TRUE(sameBytes(*answer.file->cachePath(), fixtures() / "wtf.json"));
}

TEST_F(QVFileTest, ACacheHitAnswersWithoutTheNetworkAndAMissLoadsAndStores)
{
    FeedNginx nginx;
    auto url = nginx.url("/feeds-cdn.test/app/ivelt/wtf");
    // Policy 0 tries the cache first and goes to the network only on a miss.
    auto miss = makeFile(url, 0);
    miss->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_TRUE(miss->fromCache()) << "the cache was consulted, even though the data came from the network";
    EXPECT_EQ(text(answers[0].data), fixture("wtf.json"));
    EXPECT_TRUE(sameBytes(*miss->cachePath(), fixtures() / "wtf.json"));

    // Same folder and name as the miss, hence the same path: this load reads what the first one
    // stored.
    auto hit = makeFile(url, 0);
    hit->asyncRequestWithCompletion(recorder());
    // The miss's answer is still in the list, so the hit's is the second.
    ASSERT_TRUE(waitForAnswers(2));
    EXPECT_TRUE(hit->fromCache());
    EXPECT_EQ(text(answers[1].data), fixture("wtf.json"));
    EXPECT_TRUE(answers[1].onMainThread);
    EXPECT_EQ(nginx.accessLog(1).size(), 1u) << "the hit sent nothing";
}

TEST_F(QVFileTest, NoCacheWriteLeavesTheCacheFileAlone)
{
    FeedNginx nginx;
    auto file = makeFile(
        nginx.url("/feeds-cdn.test/app/ivelt/wtf"), QVFileCachePolicyNetworkFirst | QVFileCachePolicyNoCacheWrite);
    file->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_EQ(text(answers[0].data), fixture("wtf.json"));
    EXPECT_FALSE(std::filesystem::exists(*file->cachePath()));
}

// Loads that cannot reach the network still end, once, with an error.
TEST_F(QVFileTest, LoadsThatNeverReachTheNetworkEndWithOneCompletion)
{
    // Each case ends before any server could answer, and the error code tells which check stopped
    // it. The first case has a well-formed URL, so its NotCached code shows that the policy, not
    // the address, ended the load.
    struct Case {
        const char* name;
        std::string url;
        unsigned policy;
        std::optional<std::string> cacheName;
        int64_t code;
    } cases[] = {
        { "never network, nothing cached", "http://127.0.0.1:9/feed", QVFileCachePolicyNeverNetwork, "absent.json",
            QVFileErrorNotCached },
        { "no URL", "", 0, std::nullopt, QVFileErrorNoURL },
        { "no URL, network first", "", QVFileCachePolicyNetworkFirst, std::string("x.json"), QVFileErrorNoURL },
        { "not a URL", "http://[broken", QVFileCachePolicyNetworkFirst, std::string("x.json"), QVFileErrorNoURL },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        auto file = makeFile(c.url, c.policy, "files", c.cacheName);
        file->asyncRequestWithCompletion(recorder());
        ASSERT_TRUE(waitForAnswers(1));
        // waitForAnswers is content with one or more; this line catches a completion that runs
        // twice.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].data);
        ASSERT_TRUE(answers[0].error);
        EXPECT_EQ(answers[0].error->domain(), QVFileErrorDomain);
        EXPECT_EQ(answers[0].error->code(), c.code);
    }
}

// Every way a server can fail leaves the good cached copy as it was, and the caller hears of it.
TEST_F(QVFileTest, FailedAnswersNeverReplaceTheGoodCopy)
{
    FailureServer server;
    auto url = server.url("/feeds-cdn.test/app/ivelt/honored");
    // The server answers normally until setMode is called, so this load puts the good copy in
    // place for the failures that follow.
    auto seed = makeFile(url, QVFileCachePolicyNetworkFirst);
    seed->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(1));
    auto cache = *seed->cachePath();
    ASSERT_TRUE(sameBytes(cache, fixtures() / "honored.json"));

    // An empty body is the one case without an error: the caller gets neither data nor error, yet
    // the cached copy must still not be overwritten with nothing.
    struct Case {
        const char* mode;
        bool expectError;
    } cases[] = { { "404", true }, { "502", true }, { "truncated", true }, { "empty", false } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        server.setMode(c.mode);
        answers.clear();
        // Built with the seed's URL, folder and name, so a wrong write would land on the very file
        // compared below.
        auto file = makeFile(url, QVFileCachePolicyNetworkFirst);
        file->asyncRequestWithCompletion(recorder());
        ASSERT_TRUE(waitForAnswers(1));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].data) << text(answers[0].data);
        EXPECT_EQ(answers[0].error.has_value(), c.expectError);
        EXPECT_TRUE(sameBytes(cache, fixtures() / "honored.json"));
    }
    // An error page says which status it carried.
    server.setMode("404");
    answers.clear();
    // The test keeps no handle to this file, so the load has to live on past the temporary until
    // its completion hands the file over.
    makeFile(url, QVFileCachePolicyNetworkFirst)->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(1));
    ASSERT_TRUE(answers[0].error);
    EXPECT_EQ(answers[0].error->code(), QVFileErrorBadStatus);
    EXPECT_EQ(answers[0].error->userInfo().get("statusCode").intValue(), 404);

    // A cache-first load afterwards still finds the good copy.
    answers.clear();
    makeFile(url, 0)->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_EQ(text(answers[0].data), fixture("honored.json"));
}

// The load gives up after its ten seconds; the caller hears of it and the cached copy stays.
TEST_F(QVFileTest, AServerThatNeverAnswersTimesOut)
{
    FailureServer server;
    auto url = server.url("/feeds-cdn.test/app/ivelt/wtf");
    auto file = makeFile(url, QVFileCachePolicyNetworkFirst);
    // Seeds the cache directly, without a request, so the only load in this test is the one that
    // stalls.
    ASSERT_TRUE(file->writeDataToCache(ns::Data::fromString(fixture("wtf.json"))));
    server.setMode("stall");
    file->asyncRequestWithCompletion(recorder());
    // Waits with its own limit of 60 because the load takes ten seconds to give up.
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 1; }, 60));
    EXPECT_FALSE(answers[0].data);
    EXPECT_TRUE(answers[0].error);
    EXPECT_TRUE(sameBytes(*file->cachePath(), fixtures() / "wtf.json"));
}

TEST_F(QVFileTest, AnEmptyAnswerCanFallBackToTheCachedCopy)
{
    FailureServer server;
    auto url = server.url("/feeds-cdn.test/app/ivelt/wtf");
    server.setMode("empty");
    // The fallback flag changes nothing while the cache is empty: the answer is still neither data
    // nor error.
    auto none = makeFile(url, QVFileCachePolicyNetworkFirst | QVFileCachePolicyCacheOnEmptyResponse);
    none->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_FALSE(answers[0].data) << "nothing cached yet";
    EXPECT_FALSE(answers[0].error);

    // Written through the first file but read by the second, as both resolve to the same path. The
    // text differs from anything the server sends, so it can only have come from the cache.
    ASSERT_TRUE(none->writeDataToCache(ns::Data::fromString("[\"cached\"]")));
    auto fallback = makeFile(url, QVFileCachePolicyNetworkFirst | QVFileCachePolicyCacheOnEmptyResponse);
    fallback->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(2));
    EXPECT_EQ(text(answers[1].data), "[\"cached\"]");
    EXPECT_FALSE(answers[1].error);
    EXPECT_TRUE(fallback->fromCache());
}

TEST_F(QVFileTest, AFailedSharedLoadReachesEveryWaitingFileAndFreesTheURL)
{
    FailureServer server;
    // The failure comes slowly, which leaves time for all three files to gather on one request
    // before it ends.
    server.setMode("slow502");
    auto url = server.url("/feeds-cdn.test/app/ivelt/wtf");
    for (auto folder : { "a", "b", "c" })
        makeFile(url, QVFileCachePolicyNetworkFirst, folder)->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(3));
    ASSERT_EQ(answers.size(), 3u);
    for (auto& answer : answers) {
        EXPECT_FALSE(answer.data);
        EXPECT_TRUE(answer.error);
    }
    EXPECT_EQ(server.requestCount(), 1);

    server.setMode("good");
    // The three failures stay in the list, so this answer is the fourth, at index 3.
    makeFile(url, QVFileCachePolicyNetworkFirst, "d")->asyncRequestWithCompletion(recorder());
    ASSERT_TRUE(waitForAnswers(4));
    EXPECT_EQ(text(answers[3].data), fixture("wtf.json"));
    EXPECT_EQ(server.requestCount(), 2) << "a file started after the failure sends a new request";
}

TEST_F(QVFileTest, CachePathsFollowThePosition)
{
    auto home = ns::homeDirectory();
    // Position 1 with folder "goodies" gives home/Library/goodies/honored.json. The last row uses
    // 7, a value beyond the known positions, which falls back to the caches folder.
    struct Case {
        unsigned position;
        const char* base;
    } cases[] = { { 0, "/Documents" }, { 1, "/Library" }, { 2, "/Library/Caches" }, { 7, "/Library/Caches" } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(QVFile::cachePathWithFileName("honored.json", "goodies", c.position),
            home + c.base + "/goodies/honored.json");
        // An empty folder must not leave a doubled slash in the path.
        EXPECT_EQ(QVFile::cachePathWithFileName("honored.json", "", c.position), home + c.base + "/honored.json");
    }
    // With nothing to name the file by there is no path at all, rather than the path of the bare
    // folder.
    EXPECT_FALSE(QVFile::cachePathWithFileName("", "goodies", 1));
    EXPECT_FALSE(QVFile::cachePathWithURL("", "goodies", 1));
    // Without a name the file is named by the MD5 of its URL, as Python's hashlib says.
    auto md5 = test::python("import hashlib, sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())",
        { "http://example.invalid/feed?a=1" });
    // Python's print ends the digest with a newline, which is not part of the file name.
    md5.pop_back();
    EXPECT_EQ(QVFile::cachePathWithURL("http://example.invalid/feed?a=1", "", 2), home + "/Library/Caches/" + md5);
}

TEST_F(QVFileTest, WritingTheCacheCreatesFoldersAndRefusesEmptyData)
{
    auto file = makeFile("http://example.invalid/x", 0, "deep/er/folder", std::string("x.bin"));
    // Refusing empty data must also leave no empty file behind, since that would look like a
    // cached copy.
    EXPECT_FALSE(file->writeDataToCache(ns::Data()));
    EXPECT_FALSE(std::filesystem::exists(*file->cachePath()));
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end: three raw bytes and the seven of " binary" make ten.
    std::string bytes("\x00\x01\xff binary", 10);
    EXPECT_TRUE(file->writeDataToCache(ns::Data::fromString(bytes)));
    EXPECT_EQ(test::readFile(*file->cachePath()), bytes);
    EXPECT_EQ(file->readDataFromCache()->toString(), bytes);
    // Flushing removes the cached copy, so reading afterwards yields nothing instead of empty
    // data.
    file->flush();
    EXPECT_FALSE(file->readDataFromCache());
}

TEST_F(QVFileTest, TheQueueRegistryDropsAURLWithItsLastFile)
{
    auto queue = QVFileQueue::create();
    auto a = makeFile("http://example.invalid/one", 0);
    auto b = makeFile("http://example.invalid/one", 0);
    // The result says whether the file is the first for its URL, not whether it was registered: b
    // gets false, yet it is still counted once a has been removed.
    EXPECT_TRUE(queue->addLoadingFile(a));
    EXPECT_FALSE(queue->addLoadingFile(b));
    EXPECT_TRUE(queue->removeLoadingFile(a));
    EXPECT_EQ(queue->loadingFileCount("http://example.invalid/one"), 1u);
    EXPECT_TRUE(queue->removeLoadingFile(b));
    EXPECT_EQ(queue->loadingFileCount("http://example.invalid/one"), 0u);
    EXPECT_FALSE(queue->addLoadingFile(makeFile("", 0))) << "a file without a URL is not registered";
}

TEST_F(QVFileTest, FilesOnAQueueLoadSynchronouslyAndACancelledOneHearsOnce)
{
    FeedNginx nginx;
    auto queue = QVFileQueue::create();
    // Suspended so that both files are queued and one cancelled before either can start; otherwise
    // the outcome would depend on timing.
    queue->operationQueue()->setSuspended(true);
    auto url = nginx.url("/feeds-cdn.test/app/ivelt/wtf");
    auto kept = makeFile(url, QVFileCachePolicyNetworkFirst, "kept");
    auto dropped = makeFile(url, QVFileCachePolicyNetworkFirst, "dropped");
    kept->syncRequestWithCompletion(recorder(), queue);
    dropped->syncRequestWithCompletion(recorder(), queue);
    EXPECT_EQ(kept->queue(), queue);
    dropped->cancelRequest();
    queue->operationQueue()->setSuspended(false);
    ASSERT_TRUE(waitForAnswers(2));
    ASSERT_EQ(answers.size(), 2u);
    // The cancelled file was queued second but hears first, ahead of the file that still has to
    // load.
    EXPECT_EQ(answers[0].file, dropped);
    ASSERT_TRUE(answers[0].error);
    EXPECT_EQ(answers[0].error->code(), QVFileErrorCancelled);
    EXPECT_EQ(answers[1].file, kept);
    EXPECT_EQ(text(answers[1].data), fixture("wtf.json"));
    EXPECT_TRUE(answers[1].onMainThread);
    // Only the kept file sent a request; the cancelled one never reached the server.
    EXPECT_EQ(nginx.accessLog(1).size(), 1u);
}

} // namespace
