/*
 * Runs HTDownloadCache against a real nginx and judges it from three sides: what the request
 * reports, what lies in the store folders, and which requests nginx logged. The usual path is a
 * first fetch that stores a response, a change to the clock, the policy, the files or the server,
 * and a second fetch whose source is then checked. Log counts add up over a case, so cases with
 * several rounds keep a running total. The default cache and the clock are shared by the whole
 * process, and a case that replaces them puts them back at its end.
 */
#include "HTTPTestSupport.h"

#include "http/HTDownloadCache.h"
#include "ns/Clock.h"
#include "ns/Exception.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using servers::Nginx;

namespace {

// GoogleTest builds a new fixture for each case, so each one starts with its own server, an empty
// folder and a cache that has stored nothing.
class HTDownloadCacheAgainstNginx : public testing::Test {
protected:
    void SetUp() override
    {
        nginx = Nginx::start();
        // A fatal failure in SetUp makes GoogleTest skip the case's body, so the cases can use
        // nginx without a null check.
        ASSERT_TRUE(nginx) << "nginx did not start";
        cache = std::make_shared<HTDownloadCache>();
        cache->setStoragePath((dir.path() / "cache").string());
    }

    // A synchronous GET through the cache.
    std::shared_ptr<HTRequest> fetch(const std::string& path, int policy = 0, int storage = HTStoreForSession)
    {
        auto request = HTRequest::requestWithURL(urlOf(nginx->url(path)), cache.get(), policy);
        // Has to be set before the run, since the response is stored while the request is carried
        // out.
        request->setCacheStoragePolicy(storage);
        runRequest(request, Mode::Synchronous);
        return request;
    }
    // The answers nginx gave for a path, as "<status>" each; waits (bounded) until there are at
    // least `expected` of them, since nginx logs a request after it answered.
    std::vector<std::string> served(const std::string& path, size_t expected = 0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            // Built anew in each round because the whole log is read again; keeping the old
            // entries would count them twice.
            std::vector<std::string> statuses;
            for (auto& line : nginx->statusLog()) {
                // The space at the end keeps a path from matching a longer one that begins with
                // it.
                auto prefix = "GET " + path + " ";
                if (line.rfind(prefix, 0) == 0)
                    statuses.push_back(line.substr(prefix.size()));
            }
            // With `expected` at 0 this returns at once with whatever is logged. After five
            // seconds it returns a list that is too short, so the caller's comparison fails and
            // the case doesn't hang.
            if (statuses.size() >= expected || std::chrono::steady_clock::now() > deadline)
                return statuses;
            // With no descriptors to watch, this is a sleep of 5 milliseconds.
            poll(nullptr, 0, 5);
        }
    }
    std::string expectedBody(const std::string& name) { return "cached body of " + name + "\n"; }
    // Works out where the cache keeps a file: the store's folder, then the URL's key with the
    // extension. It looks only under "cache", so cases that use another storage folder put their
    // paths together themselves. The URL must have a key, as the result is dereferenced unchecked.
    std::filesystem::path storeFile(
        const std::string& path, const std::string& extension, const char* store = "SessionStore")
    {
        auto key = HTDownloadCache::keyForURL(urlOf(nginx->url(path)));
        return dir.path() / "cache" / store / (*key + "." + extension);
    }

    // Members are destroyed in reverse order, so the folder outlives both the cache and the
    // server.
    test::TempDir dir;
    std::unique_ptr<Nginx> nginx;
    std::shared_ptr<HTDownloadCache> cache;
};

} // namespace

TEST_F(HTDownloadCacheAgainstNginx, AFreshStoredResponseIsServedWithoutARequest)
{
    for (auto* name : { "fresh.txt", "expires.txt" }) {
        SCOPED_TRACE(name);
        auto path = std::string("/cache/") + name;
        auto first = fetch(path);
        ASSERT_FALSE(first->error());
        EXPECT_FALSE(first->didUseCachedResponse());
        auto second = fetch(path);
        ASSERT_FALSE(second->error());
        EXPECT_TRUE(second->didUseCachedResponse());
        EXPECT_EQ(second->responseStatusCode(), 200);
        EXPECT_EQ(body(*second), expectedBody(name));
        // A single 200 for two fetches: the second one never reached the server.
        EXPECT_EQ(served(path, 1), std::vector<std::string> { "200" });
    }
}

// Python's plistlib reads the headers file; its keys and values are as received plus the two of
// the cache.
TEST_F(HTDownloadCacheAgainstNginx, StoresHeadersAsAPropertyListAndTheBodyBesideIt)
{
    // Taken before the request, so the stored expiry lies 3600 seconds plus the request's own
    // duration after it. If that takes 0.2 seconds, 3600.2 rounds to 3600; it has to stay under
    // half a second.
    auto before = ns::Date::now().timeIntervalSince1970();
    auto request = fetch("/cache/fresh.txt");
    ASSERT_FALSE(request->error());
    auto headersFile = storeFile("/cache/fresh.txt", "cachedheaders");
    // Reading with another plist implementation shows that the file is a valid property list, not
    // just one the cache can read back. A missing ETag is passed as "?", which turns the
    // comparison into False.
    auto out = test::python(
        "import plistlib, sys\n"
        "h = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "print(h['X-HTRequest-Response-Status-Code'], round(h['X-HTRequest-Expires'] - float(sys.argv[2])),"
        " h['ETag'] == sys.argv[3], h['Cache-Control'])",
        { headersFile.string(), std::to_string(before), request->responseHeader("ETag").value_or("?") });
    EXPECT_EQ(out, "200 3600 True max-age=3600\n");
    EXPECT_EQ(test::readFile(storeFile("/cache/fresh.txt", "txt")), expectedBody("fresh.txt"));
}

TEST_F(HTDownloadCacheAgainstNginx, AStaleResponseIsRevalidatedWithAConditionalGet)
{
    // No expiry: under the default policy the server is asked, with the stored ETag, and answers 304.
    ASSERT_FALSE(fetch("/cache/stale.txt")->error());
    auto second = fetch("/cache/stale.txt");
    ASSERT_FALSE(second->error());
    // Counts as a cached response although the server was asked: the 304 brings no body, so the
    // body comes from the store.
    EXPECT_TRUE(second->didUseCachedResponse());
    EXPECT_EQ(body(*second), expectedBody("stale.txt"));
    EXPECT_EQ(served("/cache/stale.txt", 2), (std::vector<std::string> { "200", "304" }));
}

TEST_F(HTDownloadCacheAgainstNginx, EachPolicyReadsAndWritesAsItSays)
{
    // One policy with the source it should lead to. `served` covers the second request alone; the
    // first is accounted for separately.
    struct Case {
        const char* name;
        int policy;
        bool storedFirst; // a first plain GET stored the response
        std::vector<std::string> served; // what nginx answered to the second request
        bool usedCache;
    };
    // The last row sends its first request under the same no-write policy, so nothing is stored
    // and the second gets a full 200. Had the first one been stored, the second would have been a
    // 304 as in the case above.
    const Case cases[] = {
        { "fresh.txt", HTCacheRevalidateIfStale, true, {}, true },
        { "fresh.txt", HTCacheRevalidateAlways, true, { "304" }, true },
        { "fresh.txt", HTCacheNoRead, true, { "200" }, false },
        { "stale.txt", HTCachePreferStored, true, {}, true },
        { "stale.txt", HTCacheRevalidateIfStale | HTCacheNoWrite, false, { "200" }, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.policy));
        cache->setStoragePath((dir.path() / "cache").string()); // empties the session store
        auto path = std::string("/cache/") + c.name;
        // The log keeps the entries of earlier rows for the same path. In the second row one entry
        // is there already, so the code waits for 1 + 1 + 1 = 3 and compares from index 2 on,
        // which leaves just the 304.
        auto before = served(path).size();
        ASSERT_FALSE(fetch(path, c.storedFirst ? 0 : c.policy)->error());
        auto second = fetch(path, c.policy);
        ASSERT_FALSE(second->error());
        EXPECT_EQ(second->didUseCachedResponse(), c.usedCache);
        EXPECT_EQ(body(*second), expectedBody(c.name));
        auto all = served(path, before + 1 + c.served.size());
        // Skips the older entries and the one of the first fetch, leaving the answers to the
        // second. An empty list means that it was served without contact.
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before) + 1, all.end()), c.served);
    }
    // Never load: served from nothing, without a request, with no headers and no body.
    auto never = fetch("/cache/never.txt", HTCacheNeverLoad);
    EXPECT_FALSE(never->error());
    EXPECT_TRUE(served("/cache/never.txt").empty());
    // Accepts both a missing body and one of length zero.
    EXPECT_FALSE(never->responseData() && never->responseData()->length() > 0);
}

TEST_F(HTDownloadCacheAgainstNginx, StoresOnlyWhatTheServerAndTheStatusAllow)
{
    // `stored` is checked twice: directly in the cache, and by whether a second request is
    // answered from it.
    struct Case {
        const char* path;
        bool stored;
    };
    const Case cases[] = {
        { "/cache/no-store.txt", false },
        { "/cache/pragma.txt", false },
        // A directive forbids storing wherever it stands in the list, in any case.
        { "/cache/private-no-store.txt", false },
        { "/cache/no-cache-no-store.txt", false },
        { "/cache/no-store-max-age.txt", false },
        { "/cache/two-fields.txt", false },
        { "/cache/private-max-age.txt", true }, // a private answer may stay in the device's own cache
        { "/cache/missing.txt", false }, // a 404 is never stored
        { "/cache/redirect", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto request = HTRequest::requestWithURL(urlOf(nginx->url(c.path)), cache.get(), 0);
        // With redirects followed, the request would end at the target's response; turned off, the
        // redirect answer itself is what gets stored and looked up.
        request->setShouldRedirect(false);
        request->startSynchronous();
        EXPECT_EQ(cache->cachedResponseHeadersForURL(urlOf(nginx->url(c.path))).has_value(), c.stored);
        // What was not stored is asked for again.
        auto again = HTRequest::requestWithURL(urlOf(nginx->url(c.path)), cache.get(), 0);
        again->setShouldRedirect(false);
        again->startSynchronous();
        EXPECT_EQ(again->didUseCachedResponse(), c.stored);
    }
}

TEST_F(HTDownloadCacheAgainstNginx, FallsBackToTheStoredResponseWhenTheServerIsGone)
{
    // Needs a response without an expiry: a fresh one would be served without a connection and the
    // stopped server would go unnoticed.
    ASSERT_FALSE(fetch("/cache/stale.txt")->error());
    nginx->stop();
    auto plain = fetch("/cache/stale.txt");
    // A stored copy alone doesn't hide the failure; the policy has to ask for the fallback, as the
    // next request does.
    ASSERT_TRUE(plain->error());
    EXPECT_EQ(plain->error()->code(), HTConnectionFailureErrorType);
    auto rescued = fetch("/cache/stale.txt", HTCacheRevalidateIfStale | HTCacheFallbackOnError);
    ASSERT_FALSE(rescued->error()) << rescued->error()->description();
    EXPECT_TRUE(rescued->didUseCachedResponse());
    EXPECT_EQ(body(*rescued), expectedBody("stale.txt"));
}

TEST_F(HTDownloadCacheAgainstNginx, SessionStoreLastsUntilTheFolderIsSetOrTheSessionCleared)
{
    // One response goes into each store, so every later step can show that the session's is
    // dropped while the permanent one stays.
    ASSERT_FALSE(fetch("/cache/fresh.txt", 0, HTStoreForSession)->error());
    ASSERT_FALSE(fetch("/cache/expires.txt", 0, HTStorePermanently)->error());
    EXPECT_TRUE(std::filesystem::exists(storeFile("/cache/fresh.txt", "txt")));
    EXPECT_TRUE(std::filesystem::exists(storeFile("/cache/expires.txt", "txt", "PermanentStore")));
    // Setting the folder empties the session store even when the path is the one already in use.
    cache->setStoragePath((dir.path() / "cache").string());
    EXPECT_FALSE(cache->cachedResponseHeadersForURL(urlOf(nginx->url("/cache/fresh.txt"))));
    EXPECT_TRUE(cache->cachedResponseHeadersForURL(urlOf(nginx->url("/cache/expires.txt"))));

    // Made the default so that the request below, created without a cache, picks it up. That
    // request names no storage policy either, and its response lands in the session store, as
    // clearing the session removes it.
    HTRequest::setDefaultCache(cache);
    auto request = HTRequest::requestWithURL(urlOf(nginx->url("/cache/fresh.txt")));
    EXPECT_EQ(request->downloadCache(), cache.get());
    request->startSynchronous();
    EXPECT_TRUE(cache->cachedResponseHeadersForURL(urlOf(nginx->url("/cache/fresh.txt"))));
    HTRequest::clearSession();
    EXPECT_FALSE(cache->cachedResponseHeadersForURL(urlOf(nginx->url("/cache/fresh.txt"))));
    EXPECT_TRUE(cache->cachedResponseHeadersForURL(urlOf(nginx->url("/cache/expires.txt"))));
    // The default is held by the class, not by the fixture. Left in place, it would hand later
    // cases a cache whose folder has been deleted.
    HTRequest::setDefaultCache(nullptr);
}

TEST_F(HTDownloadCacheAgainstNginx, ExpiresWithTheClock)
{
    // Starts at the real time and is installed before the first fetch, so the expiry is computed
    // on the same clock that is moved later.
    auto clock = std::make_shared<ns::VirtualClock>(ns::SystemClock().now());
    ns::Clock::install(clock);
    ASSERT_FALSE(fetch("/cache/fresh.txt")->error());
    EXPECT_TRUE(fetch("/cache/fresh.txt")->didUseCachedResponse());
    // One second more than the max-age of 3600, the smallest whole step that is surely past the
    // expiry.
    clock->advance(3601);
    // Expired: asked again with the stored validators; the 304 renews the expiry.
    EXPECT_TRUE(fetch("/cache/fresh.txt")->didUseCachedResponse());
    // Served without a request, because the 304 started a new hour. Had it not, the log would hold
    // a second 304.
    EXPECT_TRUE(fetch("/cache/fresh.txt")->didUseCachedResponse());
    EXPECT_EQ(served("/cache/fresh.txt", 2), (std::vector<std::string> { "200", "304" }));
    ns::Clock::install(std::make_shared<ns::SystemClock>());
}

TEST_F(HTDownloadCacheAgainstNginx, KeysAndFileNamesFollowTheURL)
{
    // A slash at the end of the path makes no difference to the key.
    EXPECT_EQ(HTDownloadCache::keyForURL(urlOf(nginx->url("/cache/dir/"))),
        HTDownloadCache::keyForURL(urlOf(nginx->url("/cache/dir"))));
    auto url = nginx->url("/cache/page.php");
    // The key is the MD5 of the URL's text in upper-case hex. `end=''` keeps Python from adding a
    // newline that would break the comparison.
    EXPECT_EQ(HTDownloadCache::keyForURL(urlOf(url)),
        test::python(
            "import hashlib, sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest().upper(), end='')", { url }));
    ASSERT_FALSE(fetch("/cache/page.php")->error());
    ASSERT_FALSE(fetch("/cache/photo.JPG")->error());
    // The extension comes from the URL, except that a .php page is kept as .html. The case of the
    // letters is kept, so JPG doesn't become jpg.
    EXPECT_TRUE(std::filesystem::exists(storeFile("/cache/page.php", "html")));
    EXPECT_TRUE(std::filesystem::exists(storeFile("/cache/photo.JPG", "JPG")));
}

TEST_F(HTDownloadCacheAgainstNginx, ACompressedResponseIsStoredInflated)
{
    auto request = fetch("/cache/gzip/text.txt");
    ASSERT_FALSE(request->error());
    // Without a compressed answer from nginx the checks below would hold trivially, so the case
    // stops here.
    ASSERT_TRUE(request->isResponseCompressed());
    auto expected = test::readFile(nginx->root() / "cache" / "gzip" / "text.txt");
    auto second = fetch("/cache/gzip/text.txt");
    EXPECT_TRUE(second->didUseCachedResponse());
    // The stored headers have to match the inflated body: were the response still marked as
    // compressed, a reader would try to inflate plain text. For the same reason the length is that
    // of the inflated bytes.
    EXPECT_FALSE(second->isResponseCompressed());
    EXPECT_EQ(body(*second), expected);
    EXPECT_EQ(second->contentLength(), expected.size());
}

TEST_F(HTDownloadCacheAgainstNginx, AServedResponseSetsItsCookies)
{
    ASSERT_FALSE(fetch("/cache/cookie.txt")->error());
    auto second = fetch("/cache/cookie.txt");
    // Fatal, because cookies from a response off the network would say nothing about those
    // restored from stored headers.
    ASSERT_TRUE(second->didUseCachedResponse());
    ASSERT_EQ(second->responseCookies().size(), 1u);
    EXPECT_EQ(second->responseCookies()[0].name, "flavour");
    EXPECT_EQ(second->responseCookies()[0].value, "rye");
}

// Stored files that were cut short, damaged or lost are a miss: the request goes to the server.
TEST_F(HTDownloadCacheAgainstNginx, DamagedStoredFilesAreAMissNeverACrash)
{
    // A way to spoil a stored response. `apply` gets both paths and touches one of them, so each
    // round shows that a single bad file is enough for a miss.
    struct Damage {
        const char* what;
        std::function<void(const std::filesystem::path& headers, const std::filesystem::path& body)> apply;
    };
    const Damage damages[] = {
        { "body cut short", [](auto&, auto& body) { test::writeFile(body, "cached"); } },
        { "body gone", [](auto&, auto& body) { std::filesystem::remove(body); } },
        { "headers gone", [](auto& headers, auto&) { std::filesystem::remove(headers); } },
        { "headers not a property list", [](auto& headers, auto&) { test::writeFile(headers, "garbage\x01\x02"); } },
        { "headers cut short",
            [](auto& headers, auto&) {
                auto bytes = test::readFile(headers);
                test::writeFile(headers, bytes.substr(0, bytes.size() / 2));
            } },
        { "headers of another kind",
            [](auto& headers, auto&) {
                // A valid property list whose root is an array, so parsing succeeds and the type
                // of the root has to be checked before any key is read.
                test::python(
                    "import plistlib, sys; plistlib.dump([1, 2], open(sys.argv[1], 'wb'))", { headers.string() });
            } },
        { "an error page stored as an answer",
            [](auto& headers, auto&) {
                test::python("import plistlib, sys\n"
                             "h = plistlib.load(open(sys.argv[1], 'rb'))\n"
                             "h['X-HTRequest-Response-Status-Code'] = 500\n"
                             "plistlib.dump(h, open(sys.argv[1], 'wb'))",
                    { headers.string() });
            } },
    };
    size_t requests = 0;
    for (auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        // Empties the session store, so what the last round left behind can't answer this one and
        // the first fetch goes to the server.
        cache->setStoragePath((dir.path() / "cache").string());
        ASSERT_FALSE(fetch("/cache/fresh.txt", HTCachePreferStored)->error());
        damage.apply(storeFile("/cache/fresh.txt", "cachedheaders"), storeFile("/cache/fresh.txt", "txt"));
        // This policy takes a stored response without asking the server, whatever its age, so a
        // request to nginx can only mean that the stored one was rejected.
        auto again = fetch("/cache/fresh.txt", HTCachePreferStored);
        ASSERT_FALSE(again->error());
        EXPECT_FALSE(again->didUseCachedResponse());
        EXPECT_EQ(again->responseStatusCode(), 200);
        EXPECT_EQ(body(*again), expectedBody("fresh.txt"));
        // One request to store and one after the damage. The log adds up over the rounds, reaching
        // 14 after the seven kinds of damage.
        requests += 2;
        EXPECT_EQ(served("/cache/fresh.txt", requests).size(), requests);
    }
}

// A stored body that has been served before is answered without reading its file again, but a
// body file changed since (here at the same size) is read anew.
TEST_F(HTDownloadCacheAgainstNginx, AServedBodyChangedOnDiskIsServedAsItNowIs)
{
    ASSERT_FALSE(fetch("/cache/fresh.txt")->error());
    auto bodyFile = storeFile("/cache/fresh.txt", "txt");
    auto headersFile = storeFile("/cache/fresh.txt", "cachedheaders");
    // Files written a while ago, as a cache's files usually are.
    auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(bodyFile, past);
    std::filesystem::last_write_time(headersFile, past);
    // The first round reads the stored body, and the second may use what the first one kept, so
    // both ways of serving are covered before the file changes.
    for (int i = 0; i < 2; ++i) {
        auto served = fetch("/cache/fresh.txt");
        EXPECT_TRUE(served->didUseCachedResponse());
        EXPECT_EQ(body(*served), expectedBody("fresh.txt"));
    }
    auto changed = expectedBody("fresh.txt");
    // Changes one letter and leaves the length alone, so a check of the size by itself would miss
    // it.
    changed[0] = 'C';
    test::writeFile(bodyFile, changed);
    auto again = fetch("/cache/fresh.txt");
    EXPECT_TRUE(again->didUseCachedResponse());
    EXPECT_EQ(body(*again), changed);
    // The changed body was taken from disk; nginx still has just the first request on record.
    EXPECT_EQ(served("/cache/fresh.txt", 1).size(), 1u);
}

// A response served from the cache is served as its files now are once they change on disk, at
// once and however they change: rewritten in place, replaced, renamed, or gone with their folder.
TEST_F(HTDownloadCacheAgainstNginx, ChangesToServedFilesShowAtTheNextLookUp)
{
    // A change made on disk behind the cache's back, and its expected effect on the next look-up.
    struct Change {
        const char* what;
        // The body the next look-up serves from the cache; nothing when it goes to the server.
        std::optional<std::string> servedBody;
        std::function<void(const std::filesystem::path& headers, const std::filesystem::path& body)> apply;
    };
    // Only the first change leaves a whole response behind, so it's served with its new text. The
    // others break the pair of headers and body and send the request to nginx.
    const Change changes[] = {
        { "body rewritten at its length", "CACHED body of fresh.txt\n",
            [](auto&, auto& body) { test::writeFile(body, "CACHED body of fresh.txt\n"); } },
        { "body grown past its stored length", std::nullopt,
            [](auto&, auto& body) { test::writeFile(body, test::readFile(body) + "more"); } },
        { "body removed", std::nullopt, [](auto&, auto& body) { std::filesystem::remove(body); } },
        { "headers renamed away", std::nullopt,
            [](auto& headers, auto&) { std::filesystem::rename(headers, headers.string() + ".old"); } },
        { "headers replaced by an error page's", std::nullopt,
            [](auto& headers, auto&) {
                // Writes a new file and renames it over the old one. The path stays the same but
                // leads to a different file, unlike a rewrite in place.
                test::python("import os, plistlib, sys\n"
                             "h = plistlib.load(open(sys.argv[1], 'rb'))\n"
                             "h['X-HTRequest-Response-Status-Code'] = 500\n"
                             "plistlib.dump(h, open(sys.argv[1] + '.new', 'wb'))\n"
                             "os.replace(sys.argv[1] + '.new', sys.argv[1])",
                    { headers.string() });
            } },
        { "store folder swapped for an empty one", std::nullopt,
            [](auto& headers, auto&) {
                // Afterwards the path exists again but is a different, empty directory. Anything
                // remembered about the old directory must not answer for the new one.
                auto folder = headers.parent_path();
                std::filesystem::rename(folder, folder.string() + ".old");
                std::filesystem::create_directory(folder);
            } },
        { "storage folder swapped for an empty one", std::nullopt,
            [](auto& headers, auto&) {
                auto storage = headers.parent_path().parent_path();
                std::filesystem::rename(storage, storage.string() + ".old");
                // Creates both levels again, the storage folder and the store inside it, because
                // the rename took them away together.
                std::filesystem::create_directories(headers.parent_path());
            } },
    };
    size_t requests = 0;
    for (auto& change : changes) {
        SCOPED_TRACE(change.what);
        cache->setStoragePath((dir.path() / "cache").string());
        // The swap of the store folder leaves this behind. A rename onto a directory with files in
        // it fails, so a later swap would need it gone.
        std::filesystem::remove_all(dir.path() / "cache" / "SessionStore.old");
        ASSERT_FALSE(fetch("/cache/fresh.txt", HTCachePreferStored)->error());
        ++requests;
        // Both fetches have to be hits: the change is meant to meet a response that has already
        // been served from the cache, not one just stored.
        for (int i = 0; i < 2; ++i) {
            auto stored = fetch("/cache/fresh.txt", HTCachePreferStored);
            ASSERT_TRUE(stored->didUseCachedResponse());
            ASSERT_EQ(body(*stored), expectedBody("fresh.txt"));
        }
        change.apply(storeFile("/cache/fresh.txt", "cachedheaders"), storeFile("/cache/fresh.txt", "txt"));
        auto again = fetch("/cache/fresh.txt", HTCachePreferStored);
        ASSERT_FALSE(again->error());
        EXPECT_EQ(again->didUseCachedResponse(), change.servedBody.has_value());
        EXPECT_EQ(body(*again), change.servedBody.value_or(expectedBody("fresh.txt")));
        // A miss costs one more request besides the one that stored the response. Over the seven
        // changes that makes 7 + 6 = 13.
        if (!change.servedBody)
            ++requests;
        EXPECT_EQ(served("/cache/fresh.txt", requests).size(), requests);
    }
}

// Look-ups after the cache moves to another folder read that folder only, even for URLs looked up
// before the move.
TEST_F(HTDownloadCacheAgainstNginx, ACacheMovedToAnotherFolderReadsThatFolder)
{
    auto url = urlOf(nginx->url("/cache/expires.txt"));
    // Stored permanently, since a session response would be deleted by the first change of folder
    // and couldn't be found on the way back.
    ASSERT_FALSE(fetch("/cache/expires.txt", 0, HTStorePermanently)->error());
    ASSERT_TRUE(cache->cachedResponseForURL(url, true));

    cache->setStoragePath((dir.path() / "other").string());
    // The same URL has just been found in the old folder, so these look-ups fail if anything
    // remembered from there is still used.
    EXPECT_FALSE(cache->cachedResponseHeadersForURL(url));
    EXPECT_FALSE(cache->cachedResponseForURL(url, true));
    auto refetched = fetch("/cache/expires.txt", 0, HTStorePermanently);
    ASSERT_FALSE(refetched->error());
    EXPECT_FALSE(refetched->didUseCachedResponse());
    auto key = HTDownloadCache::keyForURL(url);
    EXPECT_EQ(test::readFile(dir.path() / "other" / "PermanentStore" / (*key + ".txt")), expectedBody("expires.txt"));
    EXPECT_EQ(cache->pathToCachedResponseHeadersForURL(url),
        (dir.path() / "other" / "PermanentStore" / (*key + ".cachedheaders")).string());

    // Back in the first folder its stored answer is found again, read from that folder (rewritten at
    // the same length, so it is still whole).
    cache->setStoragePath((dir.path() / "cache").string());
    test::writeFile(storeFile("/cache/expires.txt", "txt", "PermanentStore"), "CACHED body of expires.txt\n");
    auto stored = cache->cachedResponseForURL(url, true);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bodyPath, storeFile("/cache/expires.txt", "txt", "PermanentStore").string());
    ASSERT_TRUE(stored->body);
    EXPECT_EQ(stored->body->toString(), "CACHED body of expires.txt\n");
    // The first fetch and the one after the move; returning to the first folder needed no request.
    EXPECT_EQ(served("/cache/expires.txt", 2).size(), 2u);
}

// Whatever stands where a downloaded body is kept (a FIFO nobody reads, a folder, a link to
// /dev/zero, a read-only file) neither holds the network thread nor takes the body: the download
// ends, the stored body is made again as a regular file, and the next request is answered from it.
TEST_F(HTDownloadCacheAgainstNginx, AnythingWhereABodyIsKeptIsReplacedWithoutHoldingTheNetworkThread)
{
    // Something other than a plain writable file, put at the body's path by `make` before the
    // download begins.
    struct Standing {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Standing standings[] = {
        { "a FIFO nobody reads", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); } },
        { "a folder",
            [](const std::string& path) {
                std::filesystem::create_directory(path);
                test::writeFile(path + "/inside", "x");
            } },
        { "a link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); } },
        { "a read-only file",
            [](const std::string& path) {
                test::writeFile(path, "an old body");
                ::chmod(path.c_str(), 0444);
            } },
    };
    const std::string url = "/cache/fresh.txt";
    size_t requests = 0;
    for (auto& standing : standings) {
        SCOPED_TRACE(standing.what);
        // `requests` grows by one a round, so the folders are cache-0 to cache-3 and no obstacle
        // meets the remains of an earlier one.
        cache->setStoragePath((dir.path() / ("cache-" + std::to_string(requests))).string());
        auto bodyFile = dir.path() / ("cache-" + std::to_string(requests)) / "SessionStore"
            / (*HTDownloadCache::keyForURL(urlOf(nginx->url(url))) + ".txt");
        std::filesystem::create_directories(bodyFile.parent_path());
        // Placed after the storage path is set, because setting it empties the session store and
        // would take the obstacle away.
        standing.make(bodyFile.string());
        auto request = HTRequest::requestWithURL(urlOf(nginx->url(url)), cache.get(), HTCachePreferStored);
        request->setCacheStoragePolicy(HTStoreForSession);
        auto recorder = std::make_shared<Recorder>();
        request->setDelegate(recorder);
        // Started asynchronously so that this thread stays free to notice a stuck download. A
        // synchronous request could hang the case itself.
        request->startAsynchronous();
        if (!runMainUntil([&] { return recorder->done.load(); })) {
            ADD_FAILURE() << "the download is held";
            // Lets a write stuck in open() of the FIFO go, so that the process can end.
            int reader = ::open(bodyFile.c_str(), O_RDONLY | O_NONBLOCK);
            runMainUntil([&] { return recorder->done.load(); });
            if (reader >= 0)
                ::close(reader);
            return;
        }
        ASSERT_FALSE(request->error());
        EXPECT_EQ(body(*request), expectedBody("fresh.txt"));
        ++requests;
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link left in place would be reported as a
        // link even if it led to a regular file. The error code keeps a missing file from
        // throwing.
        EXPECT_EQ(std::filesystem::symlink_status(bodyFile, ec).type(), std::filesystem::file_type::regular);
        EXPECT_EQ(test::readFile(bodyFile), expectedBody("fresh.txt"));
        auto again = fetch(url, HTCachePreferStored);
        ASSERT_FALSE(again->error());
        EXPECT_TRUE(again->didUseCachedResponse());
        EXPECT_EQ(body(*again), expectedBody("fresh.txt"));
        // One request a round: the download itself. The fetch after it was answered from the body
        // that replaced the obstacle.
        EXPECT_EQ(served(url, requests).size(), requests);
    }
}

// Needs no server, as both failures come from setting the path. They arrive as exceptions whose
// names tell them apart.
TEST(HTDownloadCache, RefusesAFolderWhereAFileIs)
{
    test::TempDir dir;
    test::writeFile(dir.path() / "taken", "a file");
    HTDownloadCache cache;
    try {
        cache.setStoragePath((dir.path() / "taken").string());
        // Reached only when nothing was thrown; a bare catch would let a silent success pass.
        FAIL() << "no exception";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name(), "FileExistsAtCachePath");
    }
    try {
        // The parent "no" doesn't exist either, and the missing levels aren't created along the
        // way: the call fails.
        cache.setStoragePath((dir.path() / "no" / "parent").string());
        FAIL() << "no exception";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name(), "FailedToCreateCacheDirectory");
    }
}
