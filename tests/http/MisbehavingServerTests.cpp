#include "HTTPTestSupport.h"

#include "http/HTDataDecompressor.h"
#include "net/Cookie.h"
#include "net/NetError.h"
#include "ns/String.h"
#include "support/StoreFileChanges.h"

#include <csignal>
#include <fstream>
#include <sys/resource.h>

using servers::ScriptServer;

namespace {

// The text coding_server.py encodes.
std::string misbehavingText()
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "The quick brown fox jumps over the lazy dog. ";
    return text;
}

// Where the body goes: kept compressed in memory and inflated when asked for, inflated as it
// arrives, or written to a file.
enum class Storage { Memory, InflateWhileReading, File };

struct CodingCase {
    const char* path;
    std::string expectedBody; // empty: the request fails
    int code; // HTRequestErrorDomain code of the failure
    int underlyingCode; // 0: not checked
};

void PrintTo(const CodingCase& c, std::ostream* os) { *os << c.path; }

const CodingCase kCodingCases[] = {
    { "/multi-member", "first member|second member", 0, 0 },
    { "/truncated-gzip", "", HTCompressionError, 0 },
    { "/gzip-upper", misbehavingText(), 0, 0 },
    { "/gzip-twice", misbehavingText(), 0, 0 },
    { "/deflate", misbehavingText(), 0, 0 },
    { "/unknown-content-coding", "", HTCompressionError, 0 },
    { "/chunked-identity", misbehavingText(), 0, 0 },
    { "/gzip-chunked", misbehavingText(), 0, 0 },
    { "/gzip-transfer-until-close", misbehavingText(), 0, 0 },
    { "/truncated-gzip-chunked", "", HTConnectionFailureErrorType, net::kCFErrorHTTPConnectionLost },
    { "/unknown-transfer-coding", "", HTConnectionFailureErrorType, net::kCFErrorHTTPParseFailure },
    { "/leading-zero-length", "0123456789", 0, 0 },
};

class HTRequestAgainstAMisbehavingServer : public testing::TestWithParam<std::tuple<CodingCase, Storage, Mode>> { };

std::string codingCaseName(const testing::TestParamInfo<std::tuple<CodingCase, Storage, Mode>>& info)
{
    std::string name = std::get<0>(info.param).path + 1;
    std::replace(name.begin(), name.end(), '-', '_');
    const char* storage[] = { "Memory", "InflateWhileReading", "File" };
    return name + "_" + storage[int(std::get<1>(info.param))]
        + (std::get<2>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
}

} // namespace

TEST_P(HTRequestAgainstAMisbehavingServer, DecodesWhatCanBeDecodedAndFailsOtherwise)
{
    const auto& c = std::get<0>(GetParam());
    auto storage = std::get<1>(GetParam());
    auto mode = std::get<2>(GetParam());
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    test::TempDir dir;
    auto request = HTRequest::requestWithURL(urlOf(server->url(c.path)));
    if (storage == Storage::InflateWhileReading)
        request->setShouldWaitToInflateCompressedResponses(false);
    if (storage == Storage::File)
        request->setDownloadDestinationPath((dir.path() / "download").string());
    auto recorder = runRequest(request, mode);
    if (c.expectedBody.empty()) {
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code(), c.code) << request->error()->description();
        if (c.underlyingCode) {
            EXPECT_EQ(request->error()->userInfo()["NSUnderlyingErrorCode"].integerValue(), c.underlyingCode);
        }
        EXPECT_EQ(recorder->count("finished"), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "download"));
        return;
    }
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(recorder->count("finished"), 1);
    if (storage == Storage::File) {
        EXPECT_EQ(test::readFile(dir.path() / "download"), c.expectedBody);
    } else {
        EXPECT_EQ(body(*request), c.expectedBody);
    }
    if (std::string(c.path) == "/leading-zero-length") {
        EXPECT_EQ(request->contentLength(), 10u);
    }
}

INSTANTIATE_TEST_SUITE_P(, HTRequestAgainstAMisbehavingServer,
    testing::Combine(testing::ValuesIn(kCodingCases),
        testing::Values(Storage::Memory, Storage::InflateWhileReading, Storage::File),
        testing::Values(Mode::Synchronous, Mode::Asynchronous)),
    codingCaseName);

namespace {

// Where a gzip bomb names its coding: the transfer coding (chunked, or up to the end of the
// connection) or the content coding.
struct BombCase {
    const char* where;
    int code; // HTRequestErrorDomain code of the failure
    int underlyingCode; // 0: not checked
};

void PrintTo(const BombCase& c, std::ostream* os) { *os << c.where; }

const BombCase kBombCases[] = {
    { "transfer-chunked", HTCompressionError, net::kCFErrorHTTPCodedBodyTooLarge },
    { "transfer-until-close", HTCompressionError, net::kCFErrorHTTPCodedBodyTooLarge },
    { "content", HTCompressionError, 0 },
};

class HTRequestAgainstAGzipBomb : public testing::TestWithParam<std::tuple<BombCase, Storage, Mode>> { };

std::string bombCaseName(const testing::TestParamInfo<std::tuple<BombCase, Storage, Mode>>& info)
{
    std::string name = std::get<0>(info.param).where;
    std::replace(name.begin(), name.end(), '-', '_');
    return name + (std::get<1>(info.param) == Storage::Memory ? "_Memory" : "_InflateWhileReading")
        + (std::get<2>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
}

} // namespace

TEST_P(HTRequestAgainstAGzipBomb, EveryCodingLayerStopsAtTheOneBound)
{
    const auto& c = std::get<0>(GetParam());
    auto storage = std::get<1>(GetParam());
    auto mode = std::get<2>(GetParam());
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    constexpr uint64_t kBound = 1 << 20;
    InflatedLengthBound bound(kBound);
    auto fetch = [&](uint64_t size) {
        auto request = HTRequest::requestWithURL(
            urlOf(server->url(std::string("/bomb/") + c.where + "/" + std::to_string(size))));
        request->setShouldWaitToInflateCompressedResponses(storage != Storage::InflateWhileReading);
        runRequest(request, mode);
        return request;
    };
    // Just under the bound inflates whole; eight times the bound (a few KiB on the wire) fails.
    auto small = fetch(kBound - 1000);
    ASSERT_FALSE(small->error()) << small->error()->description();
    EXPECT_EQ(body(*small), std::string(kBound - 1000, '\0'));

    auto bomb = fetch(8 * kBound);
    ASSERT_TRUE(bomb->error());
    EXPECT_EQ(bomb->error()->code(), c.code) << bomb->error()->description();
    // Whichever coding carries it, the failure names the bound it broke.
    EXPECT_NE(bomb->error()->localizedDescription().find(std::to_string(kBound) + " bytes"), std::string::npos)
        << bomb->error()->localizedDescription();
    if (c.underlyingCode) {
        EXPECT_EQ(bomb->error()->userInfo()["NSUnderlyingErrorCode"].integerValue(), c.underlyingCode);
    }
    EXPECT_FALSE(bomb->rawResponseData() && bomb->rawResponseData()->length() > kBound);
}

INSTANTIATE_TEST_SUITE_P(, HTRequestAgainstAGzipBomb,
    testing::Combine(testing::ValuesIn(kBombCases), testing::Values(Storage::Memory, Storage::InflateWhileReading),
        testing::Values(Mode::Synchronous, Mode::Asynchronous)),
    bombCaseName);

namespace {

class HTRequestCodedBodyPastTheCap : public testing::TestWithParam<std::tuple<const char*, Storage, Mode>> { };

} // namespace

// A request's cap bounds its body after every coding, content and transfer alike: a few KiB on the
// wire that inflate past the cap are refused while they arrive, and nothing past the cap is held.
TEST_P(HTRequestCodedBodyPastTheCap, IsRefusedAndNothingPastTheCapIsHeld)
{
    // Named apart: a lambda may not capture structured bindings in every compiler the tests build with.
    const std::string where = std::get<0>(GetParam());
    const Storage storage = std::get<1>(GetParam());
    const Mode mode = std::get<2>(GetParam());
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    constexpr uint64_t kCap = 256 * 1024;
    test::TempDir dir;
    auto download = dir.path() / "download";
    auto fetch = [&](uint64_t size) {
        auto request
            = HTRequest::requestWithURL(urlOf(server->url(std::string("/bomb/") + where + "/" + std::to_string(size))));
        request->setShouldWaitToInflateCompressedResponses(storage != Storage::InflateWhileReading);
        request->setMaxResponseDataLength(kCap);
        // A body that goes to a file inflates in memory on its way there, as one kept in memory does.
        if (storage == Storage::File)
            request->setDownloadDestinationPath(download.string());
        runRequest(request, mode);
        return request;
    };
    auto small = fetch(kCap - 1000);
    ASSERT_FALSE(small->error()) << small->error()->description();
    if (storage == Storage::File) {
        EXPECT_EQ(test::readFile(download), std::string(kCap - 1000, '\0'));
        std::filesystem::remove(download);
    } else {
        EXPECT_EQ(body(*small), std::string(kCap - 1000, '\0'));
    }

    // 64 times the cap, far below the process's own inflating bound.
    auto bomb = fetch(64 * kCap);
    ASSERT_TRUE(bomb->error()) << "kept " << body(*bomb).size() << " bytes";
    EXPECT_FALSE(std::filesystem::exists(download)) << "nothing is put in place";
    // A file's content coding fails where its inflater stops, as a coded body past its bound does.
    auto code = bomb->error()->code();
    if (storage == Storage::File && where.starts_with("content")) {
        EXPECT_EQ(code, HTCompressionError) << bomb->error()->description();
    } else {
        EXPECT_EQ(code, HTConnectionFailureErrorType) << bomb->error()->description();
    }
    EXPECT_NE(bomb->error()->localizedDescription().find(std::to_string(kCap) + " bytes"), std::string::npos)
        << bomb->error()->localizedDescription();
    EXPECT_FALSE(bomb->responseData() && bomb->responseData()->length() > kCap);
    EXPECT_FALSE(bomb->rawResponseData() && bomb->rawResponseData()->length() > kCap);
}

INSTANTIATE_TEST_SUITE_P(, HTRequestCodedBodyPastTheCap,
    testing::Combine(testing::Values("content", "content-deflate", "content-chunked", "content-and-transfer",
                         "content-twice", "transfer-chunked", "transfer-until-close"),
        testing::Values(Storage::Memory, Storage::InflateWhileReading, Storage::File),
        testing::Values(Mode::Synchronous, Mode::Asynchronous)),
    [](const testing::TestParamInfo<std::tuple<const char*, Storage, Mode>>& info) {
        std::string name = std::get<0>(info.param);
        std::replace(name.begin(), name.end(), '-', '_');
        auto storage = std::get<1>(info.param);
        return name
            + (storage == Storage::Memory                     ? "_Memory"
                    : storage == Storage::InflateWhileReading ? "_InflateWhileReading"
                                                              : "_File")
            + (std::get<2>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
    });

// A HEAD answer has no body: the length it announces for the resource is no reason to refuse it.
TEST(HTRequestHead, AHeadRequestWithACapIsNotRefusedOnTheAnnouncedLength)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    for (auto mode : { Mode::Synchronous, Mode::Asynchronous }) {
        SCOPED_TRACE(int(mode));
        auto request = HTRequest::requestWithURL(urlOf(server->url("/bomb/content/2000000")));
        request->setRequestMethod("HEAD");
        request->setMaxResponseDataLength(1000);
        runRequest(request, mode);
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(request->responseStatusCode(), 200);
        EXPECT_GT(request->contentLength(), 1000u);
    }
}

namespace {

using test::FileSizeLimit;

std::string requestCounts(const ScriptServer& server)
{
    auto request = HTRequest::requestWithURL(urlOf(server.url("/count")));
    request->startSynchronous();
    return request->responseString().value_or("<none>");
}

} // namespace

namespace {

class HTRequestEmptyCodedBody : public testing::TestWithParam<std::tuple<Storage, Mode>> { };

} // namespace

// A gzip-coded answer without a single body byte has an empty body, framed by its length, by the
// end of the connection or by chunks.
TEST_P(HTRequestEmptyCodedBody, IsEmptyData)
{
    auto storage = std::get<0>(GetParam());
    auto mode = std::get<1>(GetParam());
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    for (auto* path : { "/empty-gzip", "/empty-gzip-until-close", "/empty-gzip-chunked" }) {
        SCOPED_TRACE(path);
        auto request = HTRequest::requestWithURL(urlOf(server->url(path)));
        request->setShouldWaitToInflateCompressedResponses(storage != Storage::InflateWhileReading);
        auto recorder = runRequest(request, mode);
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(recorder->count("finished"), 1);
        auto data = request->responseData();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->length(), 0u);
        EXPECT_EQ(request->responseString(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(, HTRequestEmptyCodedBody,
    testing::Combine(testing::Values(Storage::Memory, Storage::InflateWhileReading),
        testing::Values(Mode::Synchronous, Mode::Asynchronous)),
    [](const testing::TestParamInfo<std::tuple<Storage, Mode>>& info) {
        return std::string(std::get<0>(info.param) == Storage::Memory ? "Memory" : "InflateWhileReading")
            + (std::get<1>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
    });

// A TLS answer that the server cuts without its close notification fails as a connection failure
// that says so; it does not send the user looking at certificates and clocks, as a failed handshake
// does.
TEST(HTRequestSecureConnection, AnAnswerCutWithoutCloseNotificationSaysSo)
{
    auto server = ScriptServer::start("tls_close_server.py");
    ASSERT_TRUE(server);
    auto request = HTRequest::requestWithURL(
        urlOf("https://127.0.0.1:" + std::to_string(server->port()) + "/until-close-abrupt"));
    request->setValidatesSecureCertificate(false);
    runRequest(request, Mode::Synchronous);
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTConnectionFailureErrorType);
    EXPECT_EQ(request->error()->userInfo()["NSUnderlyingErrorCode"].integerValue(), net::errSSLClosedNoNotify);
    auto text = request->error()->localizedDescription();
    EXPECT_EQ(text.find("certificate"), std::string::npos) << text;
    EXPECT_EQ(text.find("clock"), std::string::npos) << text;
    EXPECT_NE(text.find("close notification"), std::string::npos) << text;

    // A handshake that fails over the certificate still points at it.
    auto checked = HTRequest::requestWithURL(
        urlOf("https://127.0.0.1:" + std::to_string(server->port()) + "/until-close-notify"));
    runRequest(checked, Mode::Synchronous);
    ASSERT_TRUE(checked->error());
    EXPECT_EQ(checked->error()->code(), HTConnectionFailureErrorType);
    EXPECT_NE(checked->error()->localizedDescription().find("certificate"), std::string::npos)
        << checked->error()->localizedDescription();
}

TEST(HTRequestResending, APostWhoseConnectionBrokeIsNotSentAgain)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    auto post = HTRequest::requestWithURL(urlOf(server->url("/close-at-once")));
    post->appendPostData(ns::Data::fromString("order=1"));
    post->startSynchronous();
    ASSERT_TRUE(post->error());
    EXPECT_EQ(post->error()->code(), HTConnectionFailureErrorType);
    EXPECT_EQ(requestCounts(*server), "/close-at-once=1\n");

    // An idempotent request is tried once more on a fresh connection.
    auto get = HTRequest::requestWithURL(urlOf(server->url("/close-at-once")));
    get->startSynchronous();
    ASSERT_TRUE(get->error());
    EXPECT_EQ(requestCounts(*server), "/close-at-once=3\n");
}

TEST(HTRequestResending, AnAnswerSentBeforeTheBodyWasReadIsDelivered)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    // Far more than the socket buffers hold, so the writes are still going when the server stops
    // reading.
    std::string big(32 * 1024 * 1024, 'x');
    for (auto mode : { Mode::Synchronous, Mode::Asynchronous }) {
        SCOPED_TRACE(int(mode));
        auto post = HTRequest::requestWithURL(urlOf(server->url("/too-large")));
        post->appendPostData(ns::Data::fromString(big));
        runRequest(post, mode);
        ASSERT_FALSE(post->error()) << post->error()->description();
        EXPECT_EQ(post->responseStatusCode(), 413);
        EXPECT_EQ(body(*post), "too large");
    }
}

TEST(HTRequestFiles, AFileThatCannotBeWrittenFailsTheDownloadWithCode8)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    test::TempDir dir;
    // No folder to create the file in, and a disk that fills up during the download.
    for (bool full : { false, true }) {
        SCOPED_TRACE(full);
        auto request = HTRequest::requestWithURL(urlOf(server->url("/chunked-identity")));
        request->setDownloadDestinationPath((dir.path() / "download").string());
        if (!full)
            request->setTemporaryFileDownloadPath((dir.path() / "missing" / "part").string());
        std::optional<FileSizeLimit> limit;
        if (full)
            limit.emplace(1000);
        auto recorder = runRequest(request, Mode::Synchronous);
        limit.reset();
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code(), HTFileManagementError) << request->error()->description();
        EXPECT_EQ(recorder->count("finished"), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "download"));
    }
}

TEST(HTRequestFiles, ABodyThatCannotBeReadOrWrittenFailsBeforeAnythingIsSent)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    test::TempDir dir;
    auto missingPart = HTRequest::requestWithURL(urlOf(server->url("/upload")));
    missingPart->appendPostData(ns::Data::fromString("head|"));
    missingPart->appendPostDataFromFile((dir.path() / "missing").string());
    missingPart->startSynchronous();
    ASSERT_TRUE(missingPart->error());
    EXPECT_EQ(missingPart->error()->code(), HTFileManagementError);

    auto fullDisk = HTRequest::requestWithURL(urlOf(server->url("/upload")));
    fullDisk->setShouldStreamPostDataFromDisk(true);
    {
        FileSizeLimit limit(50000);
        fullDisk->appendPostData(ns::Data::fromString(std::string(100000, 'b')));
    }
    fullDisk->startSynchronous();
    ASSERT_TRUE(fullDisk->error());
    EXPECT_EQ(fullDisk->error()->code(), HTFileManagementError);
    EXPECT_EQ(requestCounts(*server), "");
}

TEST(HTRequestFiles, AGzipDownloadToAFileIsNotBoundByTheMemoryBound)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    InflatedLengthBound bound(1000);
    auto expected = test::readFile(nginx->root() / "static" / "pre.txt");
    ASSERT_GT(expected.size(), 1000u);
    test::TempDir dir;
    for (bool wait : { true, false }) {
        SCOPED_TRACE(wait);
        auto path = dir.path() / (wait ? "waited" : "streamed");
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/static/pre.txt")));
        request->setShouldWaitToInflateCompressedResponses(wait);
        request->setDownloadDestinationPath(path.string());
        request->startSynchronous();
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_TRUE(request->isResponseCompressed());
        EXPECT_EQ(test::readFile(path), expected);
    }
}

namespace {

// Sets the client's bound of requests that name none for the life of the guard.
class DefaultResponseCap : public ScopedSetting<uint64_t> {
public:
    explicit DefaultResponseCap(uint64_t bytes)
        : ScopedSetting(HTRequest::defaultMaxResponseDataLength, HTRequest::setDefaultMaxResponseDataLength, bytes)
    {
    }
};

class HTRequestWithoutACap : public testing::TestWithParam<std::tuple<const char*, bool>> { };

} // namespace

// A download to a file that names no cap of its own is bounded by the client's default: a few KiB
// of coded bytes never inflate into the disk, whether the body is inflated as it arrives or at its
// end, and nothing is put in place.
TEST_P(HTRequestWithoutACap, ACodedDownloadToAFileStopsAtTheClientsDefault)
{
    const std::string where = std::get<0>(GetParam());
    const bool wait = std::get<1>(GetParam());
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    constexpr uint64_t kDefault = 1 << 20;
    DefaultResponseCap cap(kDefault);
    test::TempDir dir;
    auto download = dir.path() / "download";
    auto fetch = [&](uint64_t size) {
        auto request
            = HTRequest::requestWithURL(urlOf(server->url(std::string("/bomb/") + where + "/" + std::to_string(size))));
        request->setShouldWaitToInflateCompressedResponses(wait);
        request->setDownloadDestinationPath(download.string());
        request->setTemporaryFileDownloadPath((dir.path() / "part").string());
        // The server packs 64 MiB before it sends a byte, which takes a loaded machine longer than
        // the default time-out: the cap is what is judged here, not how soon the server answers.
        request->setTimeOutSeconds(60);
        request->startSynchronous();
        return request;
    };
    auto small = fetch(kDefault - 1000);
    ASSERT_FALSE(small->error()) << small->error()->description();
    EXPECT_EQ(test::readFile(download), std::string(kDefault - 1000, '\0'));
    std::filesystem::remove(download);

    // 64 times the default: about 64 KiB on the wire.
    auto bomb = fetch(64 * kDefault);
    ASSERT_TRUE(bomb->error()) << "wrote "
                               << (std::filesystem::exists(download) ? std::filesystem::file_size(download) : 0)
                               << " bytes";
    EXPECT_EQ(bomb->error()->code(), HTCompressionError) << bomb->error()->description();
    EXPECT_NE(bomb->error()->localizedDescription().find(std::to_string(kDefault) + " bytes"), std::string::npos)
        << bomb->error()->localizedDescription();
    EXPECT_FALSE(std::filesystem::exists(download));
    for (auto& left : std::filesystem::directory_iterator(dir.path()))
        EXPECT_LE(left.file_size(), kDefault) << left.path();
}

INSTANTIATE_TEST_SUITE_P(, HTRequestWithoutACap,
    testing::Combine(
        testing::Values("content", "content-deflate", "content-chunked", "content-twice"), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
        std::string name = std::get<0>(info.param);
        std::replace(name.begin(), name.end(), '-', '_');
        return name + (std::get<1>(info.param) ? "_InflatedAtTheEnd" : "_InflatedWhileArriving");
    });

TEST(HTRequestCallbacks, AnUnusableRedirectAlwaysReportsItsHeadersBeforeTheFailure)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/redirect/file")));
        auto recorder = runRequest(request, Mode::Asynchronous);
        ASSERT_TRUE(request->error());
        EXPECT_EQ(recorder->events(), (std::vector<std::string> { "started", "redirected", "headers", "failed" }));
    }
}

TEST(HTRequestRelease, ARequestReleasedWhileItsStreamIsScheduledLeavesNothingBehind)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    test::TempDir dir;
    auto temporary = dir.path() / "part";
    {
        auto request = HTRequest::requestWithURL(urlOf(server->url("/stall")));
        request->setDownloadDestinationPath((dir.path() / "download").string());
        request->setTemporaryFileDownloadPath(temporary.string());
        // Runs the request on this thread's run loop without a queue holding it.
        request->main();
        ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(temporary); }));
        EXPECT_TRUE(HTRequest::isNetworkInUse());
    }
    EXPECT_FALSE(HTRequest::isNetworkInUse());
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "download"));
}

TEST(HTRequestCookies, AServerSendingCookiesWithoutEndFillsNeitherTheJarNorTheNextRequest)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    EmptyCookieJar jar;
    // 10 000 cookies in 50 answers of 200.
    for (int first = 0; first < 10000; first += 200) {
        auto flood = HTRequest::requestWithURL(urlOf(server->url("/cookie-flood/" + std::to_string(first))));
        flood->startSynchronous();
        ASSERT_FALSE(flood->error()) << flood->error()->description();
    }
    EXPECT_EQ(net::CookieStorage::shared().cookies().size(), net::kMaxCookiesPerSite);
    EXPECT_EQ(HTRequest::sessionCookies().size(), net::kMaxCookiesPerSite);

    auto echo = HTRequest::requestWithURL(urlOf(server->url("/echo-cookie")));
    echo->startSynchronous();
    ASSERT_FALSE(echo->error()) << echo->error()->description();
    // The most recently set cookies are the ones kept.
    auto sent = ns::componentsSeparatedByString(body(*echo), "; ");
    ASSERT_EQ(sent.size(), net::kMaxCookiesPerSite);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent.front(), "c" + std::to_string(10000 - net::kMaxCookiesPerSite) + "=v");
    EXPECT_EQ(sent.back(), "c9999=v");
}

TEST(HTRequestNameLookup, ASlowLookupHoldsUpNeitherOtherRequestsNorItsOwnTimeOut)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    servers::HeldResolver resolver;
    auto slow = HTRequest::requestWithURL(
        urlOf("http://slow.lookup.test:" + std::to_string(server->port()) + "/chunked-identity"));
    slow->setTimeOutSeconds(0.5);
    auto slowRecorder = std::make_shared<Recorder>();
    slow->setDelegate(slowRecorder);
    slow->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return resolver.lookupsStarted() == 1; }));

    auto quick = HTRequest::requestWithURL(urlOf(server->url("/chunked-identity")));
    runRequest(quick, Mode::Asynchronous);
    ASSERT_FALSE(quick->error()) << quick->error()->description();
    EXPECT_EQ(resolver.lookupsAnswered(), 0);

    // The time-out comes while the lookup is still held.
    ASSERT_TRUE(runMainUntil([&] { return slowRecorder->done.load(); }));
    ASSERT_TRUE(slow->error());
    EXPECT_EQ(slow->error()->code(), HTRequestTimedOutErrorType);
    EXPECT_EQ(resolver.lookupsAnswered(), 0);
}

TEST(HTRequestNameLookup, ASynchronousRequestTimesOutDuringASlowLookup)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    servers::HeldResolver resolver;
    auto slow = HTRequest::requestWithURL(
        urlOf("http://slow.lookup.test:" + std::to_string(server->port()) + "/chunked-identity"));
    slow->setTimeOutSeconds(0.5);
    runRequest(slow, Mode::Synchronous);
    ASSERT_TRUE(slow->error());
    EXPECT_EQ(slow->error()->code(), HTRequestTimedOutErrorType);
    EXPECT_EQ(resolver.lookupsAnswered(), 0);
}

namespace {

class HTRequestDeadline : public testing::TestWithParam<Mode> { };

} // namespace

// The deadline bounds the whole load from its first start: five redirects that each take 0.4 s do
// not each get a deadline of their own.
TEST_P(HTRequestDeadline, CountsFromTheFirstStartAcrossRedirects)
{
    auto server = ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    auto request = HTRequest::requestWithURL(urlOf(server->url("/slow-redirect/5")));
    request->setDeadline(ns::Seconds(1));
    auto recorder = runRequest(request, GetParam());
    // With a deadline of its own, every redirect would arrive well within it.
    ASSERT_TRUE(request->error()) << "ended with " << body(*request);
    EXPECT_EQ(request->error()->code(), HTRequestTimedOutErrorType) << request->error()->description();
    EXPECT_EQ(recorder->count("finished"), 0);
    EXPECT_LT(request->redirectCount(), 5);

    // Without a deadline the same chain ends where it leads.
    auto patient = HTRequest::requestWithURL(urlOf(server->url("/slow-redirect/2")));
    runRequest(patient, GetParam());
    ASSERT_FALSE(patient->error()) << patient->error()->description();
    EXPECT_EQ(body(*patient), "arrived");
}

INSTANTIATE_TEST_SUITE_P(, HTRequestDeadline, testing::Values(Mode::Synchronous, Mode::Asynchronous), modeName);
