#include "HTTPTestSupport.h"

#include "dev/NetworkState.h"
#include "net/Cookie.h"
#include "ns/OperationQueue.h"
#include "ns/PercentEscape.h"
#include "ns/String.h"

#include <chrono>
#include <poll.h>
#include <thread>

using servers::ScriptServer;

// Requests against hostile_server.py: a server that leads credentials and cookies elsewhere, never
// ends a challenge, answers a resumed download with a range that does not fit, or never answers.

namespace {

// The resource the server's "/resource/..." paths serve: 100 bytes that tell every offset apart.
std::string resource()
{
    std::string text;
    for (int i = 0; i < 25; ++i)
        text += std::string(i < 10 ? "00" : "0") + std::to_string(i) + ",";
    return text;
}

class HostileServer {
public:
    static std::unique_ptr<HostileServer> start()
    {
        auto server = std::unique_ptr<HostileServer>(new HostileServer);
        server->m_server = ScriptServer::start("hostile_server.py");
        return server->m_server ? std::move(server) : nullptr;
    }
    uint16_t port() const { return m_server->port(); }
    // The same server under two names: for the client, two origins whose cookies are apart.
    std::string url(const std::string& path) const { return m_server->url(path); }
    std::string otherHostURL(const std::string& path) const
    {
        return "http://localhost:" + std::to_string(port()) + path;
    }
    // Read with Python's client, so that looking changes nothing in the client under test.
    std::vector<std::string> log() const
    {
        auto text = test::python("import sys, urllib.request\n"
                                 "print(urllib.request.urlopen(sys.argv[1]).read().decode(), end='')",
            { url("/log") });
        auto lines = ns::componentsSeparatedByString(text, "\n");
        if (!lines.empty() && lines.back().empty())
            lines.pop_back();
        return lines;
    }
    // The log's lines that start with `prefix`.
    std::vector<std::string> logOf(const std::string& prefix) const
    {
        std::vector<std::string> lines;
        for (auto& line : log()) {
            if (line.starts_with(prefix))
                lines.push_back(line);
        }
        return lines;
    }
    // Waits (bounded) until the log has a line that starts with `prefix`: the server notes a
    // request when it arrives, and a closed connection after the client closed it.
    bool waitForLine(const std::string& prefix, double seconds = 10) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!logOf(prefix).empty())
                return true;
            poll(nullptr, 0, 20);
        }
        return false;
    }

private:
    std::unique_ptr<ScriptServer> m_server;
};

std::string escaped(const std::string& text)
{
    return ns::stringByAddingPercentEscapes(text, ns::URLUnreservedCharacters);
}

const std::string kAuthorization = "Basic YWRhOnMzY3JldA=="; // ada:s3cret

} // namespace

// Credentials after a redirect: those the delegate gives answer the server that asked, once; they
// never follow a later redirect to another server by themselves.

namespace {

struct RedirectedChallengeCase {
    const char* name;
    // The first URL, made from the server: it leads to one or more challenges on other origins.
    std::string (*start)(const HostileServer&);
    int asked; // how often the delegate is asked
    std::vector<std::string> challenged; // the Authorization of each request for /private, in order
};

void PrintTo(const RedirectedChallengeCase& c, std::ostream* os) { *os << c.name; }

const RedirectedChallengeCase kRedirectedChallengeCases[] = {
    { "found_on_another_host",
        [](const HostileServer& s) { return s.url("/redirect?status=302&to=" + escaped(s.otherHostURL("/private"))); },
        1, { "-", kAuthorization } },
    { "temporary_redirect_to_another_host",
        [](const HostileServer& s) { return s.url("/redirect?status=307&to=" + escaped(s.otherHostURL("/private"))); },
        1, { "-", kAuthorization } },
    { "back_to_the_first_host_after_answering",
        [](const HostileServer& s) {
            auto back = s.otherHostURL("/private?next=" + escaped(s.url("/private")));
            return s.url("/redirect?status=302&to=" + escaped(back));
        },
        2, { "-", kAuthorization, "-", kAuthorization } },
};

class HTRequestRedirectedChallenge : public testing::TestWithParam<RedirectedChallengeCase> {
protected:
    void TearDown() override { HTRequest::clearSession(); }
};

} // namespace

TEST_P(HTRequestRedirectedChallenge, TheDelegatesCredentialsAnswerTheServerThatAsked)
{
    auto& c = GetParam();
    auto server = HostileServer::start();
    ASSERT_TRUE(server);
    auto delegate = std::make_shared<CredentialsDelegate>();
    delegate->user = "ada";
    delegate->secret = "s3cret";
    delegate->answers = 4;
    auto request = HTRequest::requestWithURL(urlOf(c.start(*server)));
    request->setDelegate(delegate);
    request->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return delegate->done.load(); }));
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(body(*request), "private");
    EXPECT_EQ(delegate->asked.load(), c.asked);
    std::vector<std::string> challenged;
    for (auto& line : server->logOf("/private ")) {
        auto auth = line.substr(line.find("auth=") + 5);
        challenged.push_back(auth.substr(0, auth.find(" cookie=")));
    }
    EXPECT_EQ(challenged, c.challenged);
}

INSTANTIATE_TEST_SUITE_P(, HTRequestRedirectedChallenge, testing::ValuesIn(kRedirectedChallengeCases),
    [](const testing::TestParamInfo<RedirectedChallengeCase>& info) { return std::string(info.param.name); });

// A Digest server that answers every attempt with a fresh nonce marked stale never accepts: the
// request fails with the authentication error after a few attempts (the server would give in after
// fifty, which a request that never stops reports as a success).

class HTRequestEndlessChallenge : public testing::TestWithParam<Mode> {
protected:
    void TearDown() override { HTRequest::clearSession(); }
};

TEST_P(HTRequestEndlessChallenge, AServerThatCallsEveryNonceStaleFailsWithCode3)
{
    auto server = HostileServer::start();
    ASSERT_TRUE(server);
    auto request = HTRequest::requestWithURL(urlOf(server->url("/stale-digest")));
    request->setUsername("ada");
    request->setPassword("s3cret");
    auto recorder = runRequest(request, GetParam());
    ASSERT_TRUE(request->error()) << body(*request);
    EXPECT_EQ(request->error()->code(), HTAuthenticationErrorType);
    EXPECT_EQ(recorder->count("failed"), 1);
    EXPECT_LT(server->logOf("/stale-digest ").size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(, HTRequestEndlessChallenge, testing::Values(Mode::Synchronous, Mode::Asynchronous), modeName);

// Cookies on redirects: the redirected request carries exactly the cookies of its new URL, once,
// with those the redirect itself set.

namespace {

struct RedirectedCookiesCase {
    const char* name;
    const char* status;
    bool otherHost; // the redirect leads to the other name of the server
    const char* setByRedirect; // a cookie the redirect answer sets for the first host, or nothing
    std::vector<std::string> expected; // the cookies the redirected request carries, sorted
};

void PrintTo(const RedirectedCookiesCase& c, std::ostream* os) { *os << c.name; }

const RedirectedCookiesCase kRedirectedCookiesCases[] = {
    { "temporary_same_host", "307", false, nullptr, { "first=1" } },
    { "temporary_other_host", "307", true, nullptr, { "second=2" } },
    { "permanent_same_host", "301", false, nullptr, { "first=1" } },
    { "found_other_host", "302", true, nullptr, { "second=2" } },
    { "temporary_same_host_setting_one", "307", false, "third=3", { "first=1", "third=3" } },
    { "temporary_other_host_setting_one", "307", true, "third=3", { "second=2" } },
    { "see_other_same_host_setting_one", "303", false, "third=3", { "first=1", "third=3" } },
};

class HTRequestRedirectedCookies : public testing::TestWithParam<std::tuple<RedirectedCookiesCase, Mode>> {
protected:
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }
    static void forget()
    {
        HTRequest::setSessionCookies({});
        net::CookieStorage::shared().removeAll();
    }
};

std::string redirectedCookiesName(const testing::TestParamInfo<std::tuple<RedirectedCookiesCase, Mode>>& info)
{
    return std::string(std::get<0>(info.param).name)
        + (std::get<1>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
}

} // namespace

TEST_P(HTRequestRedirectedCookies, CarryExactlyTheCookiesOfTheNewURLOnce)
{
    auto [c, mode] = GetParam();
    auto server = HostileServer::start();
    ASSERT_TRUE(server);
    for (auto url : { server->url("/set-cookie?c=first%3D1"), server->otherHostURL("/set-cookie?c=second%3D2") }) {
        auto setting = HTRequest::requestWithURL(urlOf(url));
        setting->startSynchronous();
        ASSERT_FALSE(setting->error()) << setting->error()->description();
    }
    auto target = c.otherHost ? server->otherHostURL("/echo-cookie") : server->url("/echo-cookie");
    std::string path = std::string("/redirect?status=") + c.status + "&to=" + escaped(target);
    if (c.setByRedirect)
        path += "&cookie=" + escaped(c.setByRedirect);
    auto request = HTRequest::requestWithURL(urlOf(server->url(path)));
    runRequest(request, mode);
    ASSERT_FALSE(request->error()) << request->error()->description();
    auto cookies = ns::componentsSeparatedByString(body(*request), "; ");
    std::sort(cookies.begin(), cookies.end());
    EXPECT_EQ(cookies, c.expected) << body(*request);
}

INSTANTIATE_TEST_SUITE_P(, HTRequestRedirectedCookies,
    testing::Combine(
        testing::ValuesIn(kRedirectedCookiesCases), testing::Values(Mode::Synchronous, Mode::Asynchronous)),
    redirectedCookiesName);

// Resumed downloads: only an answer that continues the partial file where it ends is appended; an
// answer saying the file is whole finishes it; an answer that replaces the resource starts over;
// anything else fails and drops the partial file, so that the next attempt starts over.

namespace {

struct ResumeCase {
    const char* behaviour; // the server's "/resource/<behaviour>"
    size_t partial; // bytes of the resource already in the partial file (more than 100: junk after it)
    int status; // the status of the answer that ends the request; 0: the request fails
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.behaviour << " " << c.partial; }

const ResumeCase kResumeCases[] = {
    { "honest", 0, 200 }, { "honest", 40, 206 },
    { "honest", 100, 416 }, // whole already: the 416 page is not the resource
    { "error-page-416", 100, 416 }, { "ignores-range", 50, 200 }, // the whole resource again: written from the start
    { "early-start", 90, 0 }, // appending would repeat ten bytes
    { "no-content-range", 50, 0 }, { "error-page-416", 50, 0 }, // a partial file is not whole
    { "empty-416", 50, 0 }, { "honest", 120, 0 }, // a partial file longer than the resource
};

class HTRequestResume : public testing::TestWithParam<std::tuple<ResumeCase, Mode>> { };

std::string resumeName(const testing::TestParamInfo<std::tuple<ResumeCase, Mode>>& info)
{
    auto& c = std::get<0>(info.param);
    std::string name = std::string(c.behaviour) + "_" + std::to_string(c.partial);
    std::replace(name.begin(), name.end(), '-', '_');
    return name + (std::get<1>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
}

} // namespace

TEST_P(HTRequestResume, AppendsOnlyWhatContinuesTheFileSoFar)
{
    auto [c, mode] = GetParam();
    auto server = HostileServer::start();
    ASSERT_TRUE(server);
    test::TempDir dir;
    auto partial = dir.path() / "partial";
    auto destination = dir.path() / "download";
    auto whole = resource();
    if (c.partial > 0)
        test::writeFile(partial,
            c.partial <= whole.size() ? whole.substr(0, c.partial)
                                      : whole + std::string(c.partial - whole.size(), 'x'));
    auto request = HTRequest::requestWithURL(urlOf(server->url(std::string("/resource/") + c.behaviour)));
    request->setAllowResumeForFileDownloads(true);
    request->setDownloadDestinationPath(destination.string());
    request->setTemporaryFileDownloadPath(partial.string());
    auto recorder = runRequest(request, mode);
    auto ranges = server->logOf("/resource/");
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_TRUE(ranges[0].ends_with(c.partial ? "range=bytes=" + std::to_string(c.partial) + "-" : "range=-"))
        << ranges[0];
    if (!c.status) {
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code(), HTConnectionFailureErrorType) << request->error()->description();
        EXPECT_EQ(recorder->count("finished"), 0);
        EXPECT_FALSE(std::filesystem::exists(destination));
        EXPECT_FALSE(std::filesystem::exists(partial));
        return;
    }
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseStatusCode(), c.status);
    EXPECT_EQ(test::readFile(destination), whole);
    EXPECT_FALSE(std::filesystem::exists(partial));
}

INSTANTIATE_TEST_SUITE_P(, HTRequestResume,
    testing::Combine(testing::ValuesIn(kResumeCases), testing::Values(Mode::Synchronous, Mode::Asynchronous)),
    resumeName);

// A download whose answer stalls is asked again on time-out: the next answer's body replaces what
// came before, or (when resuming) continues it where it ends; never both one after the other.
TEST(HTRequestTimeOutRetry, TheNextAnswerReplacesOrContinuesTheFile)
{
    for (bool resume : { false, true }) {
        SCOPED_TRACE(resume);
        auto server = HostileServer::start();
        ASSERT_TRUE(server);
        test::TempDir dir;
        auto destination = dir.path() / "download";
        auto request = HTRequest::requestWithURL(urlOf(server->url("/resource/stalls-once")));
        request->setDownloadDestinationPath(destination.string());
        request->setAllowResumeForFileDownloads(resume);
        request->setTemporaryFileDownloadPath((dir.path() / "partial").string());
        request->setTimeOutSeconds(0.3);
        request->setNumberOfTimesToRetryOnTimeout(1);
        runRequest(request, Mode::Asynchronous);
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(test::readFile(destination), resource());
        auto ranges = server->logOf("/resource/");
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_TRUE(ranges[1].ends_with(resume ? "range=bytes=30-" : "range=-")) << ranges[1];
    }
}

// Connections: a retry after a time-out leaves no pooled-connection record marked as in use, and
// cancelling a request that waits for its proxy script stops the script's download and gives back
// the queue's slot lent to it.

namespace {

class HTRequestHeldResources : public testing::TestWithParam<Mode> { };

} // namespace

TEST_P(HTRequestHeldResources, ATimeOutRetryLeavesNoConnectionRecordInUse)
{
    auto server = HostileServer::start();
    ASSERT_TRUE(server);
    auto request = HTRequest::requestWithURL(urlOf(server->url("/stall")));
    request->setTimeOutSeconds(0.3);
    request->setNumberOfTimesToRetryOnTimeout(2);
    auto recorder = runRequest(request, GetParam());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTRequestTimedOutErrorType);
    EXPECT_EQ(recorder->count("started"), 3);
    for (auto& record : HTRequest::persistentConnections()) {
        if (record.port == server->port()) {
            EXPECT_FALSE(record.request) << "connection " << record.id << " still in use";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, HTRequestHeldResources, testing::Values(Mode::Synchronous, Mode::Asynchronous), modeName);

TEST(HTRequestProxyScript, CancellingARequestStopsTheDownloadOfItsScript)
{
    auto server = HostileServer::start();
    ASSERT_TRUE(server);
    ScopedProxyScript script(server->url("/stall"));
    auto queue = HTRequest::sharedQueue();
    int width = queue->maxConcurrentOperationCount();

    auto request = HTRequest::requestWithURL(urlOf(server->url("/private")));
    // Long enough that only the cancel can end the script's download within the test.
    request->setTimeOutSeconds(60);
    auto recorder = std::make_shared<Recorder>();
    request->setDelegate(recorder);
    request->startAsynchronous();
    ASSERT_TRUE(server->waitForLine("/stall "));
    EXPECT_EQ(queue->maxConcurrentOperationCount(), width + 1);
    request->cancel();
    ASSERT_TRUE(runMainUntil([&] { return recorder->done.load(); }));
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTRequestCancelledErrorType);
    EXPECT_TRUE(server->waitForLine("closed /stall"));
    EXPECT_TRUE(runMainUntil([&] { return queue->maxConcurrentOperationCount() == width; }, 5));
    EXPECT_TRUE(server->logOf("/private").empty());
}

// A synchronous request cancelled while its proxy script downloads, or runs, ends cancelled: the
// cancel neither waits for the script nor holds the shared network thread meanwhile (another load
// goes on), the script's download stops, and the request itself never goes out.
TEST(HTRequestProxyScript, CancellingASynchronousRequestEndsItWhileItsScriptLoadsOrRuns)
{
    auto server = HostileServer::start();
    ASSERT_TRUE(server);
    test::TempDir dir;
    auto looping = dir.path() / "looping.pac";
    test::writeFile(looping, "function FindProxyForURL(u, h) { for (;;) {} }");
    struct Case {
        const char* name;
        std::string scriptURL;
        const char* scriptLine; // the line the server notes when the script is asked for
    };
    const Case cases[] = {
        { "a download that stalls", server->url("/stall"), "/stall " },
        { "a script that never ends", ns::URL::fileURLWithPath(looping.string()).absoluteString(), nullptr },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedProxyScript> script(c.scriptURL);

        auto request = HTRequest::requestWithURL(urlOf(server->url("/resource/honest")));
        request->setTimeOutSeconds(60);
        auto recorder = std::make_shared<Recorder>();
        request->setDelegate(recorder);
        std::atomic<bool> returned { false };
        std::thread caller([&] {
            request->startSynchronous();
            returned = true;
        });
        if (c.scriptLine)
            ASSERT_TRUE(server->waitForLine(c.scriptLine));
        else
            ASSERT_TRUE(runMainUntil([&] { return request->isExecuting() || returned.load(); }));
        request->cancel();
        // A load without a script, on the network thread after the cancel.
        script.reset();
        auto other = HTRequest::requestWithURL(urlOf(server->url("/echo-cookie")));
        auto otherRecorder = std::make_shared<Recorder>();
        other->setDelegate(otherRecorder);
        other->startAsynchronous();
        bool ended
            = runMainUntil([&] { return returned.load() && recorder->done.load() && otherRecorder->done.load(); });
        caller.join();
        ASSERT_TRUE(ended);
        ASSERT_FALSE(other->error()) << other->error()->description();
        ASSERT_TRUE(request->error()) << "ended with " << body(*request);
        EXPECT_EQ(request->error()->code(), HTRequestCancelledErrorType) << request->error()->description();
        EXPECT_EQ(recorder->count("failed"), 1);
        EXPECT_EQ(recorder->count("finished"), 0);
    }
    EXPECT_TRUE(server->waitForLine("closed /stall"));
    EXPECT_TRUE(server->logOf("/resource/honest").empty());
}
