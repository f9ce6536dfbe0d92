#include "HTTPTestSupport.h"
#include "http/HTDataCompressor.h"
#include "http/HTDownloadCache.h"
#include "http/HTInputStream.h"
#include "ns/Format.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

using servers::Apache;

namespace {

// What another thread writes while the requests run: equal values in fresh strings, so that
// every request still succeeds when each read and write is whole, and a torn one shows.
struct Written {
    std::string user { Apache::user() };
    std::string password { Apache::password() };
    int policies[2] { HTCacheNoRead | HTCacheNoWrite, HTCacheNoRead };
    double timeOuts[2] { 20, 30 };
};

} // namespace

// The caller's thread keeps setting the credentials, the proxy, the cache policy and the time-out
// of requests that the network thread is running (a server challenge makes each run read the
// credentials more than once); a third thread reads them back. Every read sees a value that was
// written, and every request ends with the page the credentials open.
TEST(HTRequestProperties, SettingsSetFromAnotherThreadWhileTheRequestsRun)
{
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    test::TempDir folder;
    auto cache = std::make_shared<HTDownloadCache>();
    cache->setStoragePath(folder.path().string());
    const Written written;

    std::vector<std::shared_ptr<HTRequest>> requests;
    for (int i = 0; i < 16; ++i) {
        auto request
            = HTRequest::requestWithURL(urlOf(apache->url("/basic/secret.txt")), cache.get(), written.policies[i % 2]);
        request->setUsername(written.user);
        request->setPassword(written.password);
        request->setUseSessionPersistence(false);
        request->setTimeOutSeconds(written.timeOuts[0]);
        requests.push_back(request);
    }
    std::atomic<bool> stop { false };
    std::atomic<int> strayReads { 0 };
    std::thread setter([&] {
        for (unsigned turn = 0; !stop; ++turn) {
            for (auto& request : requests) {
                request->setUsername(std::string(written.user));
                request->setPassword(std::string(written.password));
                request->setProxyHost(std::nullopt);
                request->setProxyPort(0);
                request->setCachePolicy(written.policies[turn % 2]);
                request->setTimeOutSeconds(written.timeOuts[turn % 2]);
            }
        }
    });
    std::thread reader([&] {
        while (!stop) {
            for (auto& request : requests) {
                int policy = request->cachePolicy();
                double timeOut = request->timeOutSeconds();
                if (request->username() != written.user || request->password() != written.password
                    || request->proxyHost() || (policy != written.policies[0] && policy != written.policies[1])
                    || (timeOut != written.timeOuts[0] && timeOut != written.timeOuts[1]))
                    ++strayReads;
            }
        }
    });
    for (auto& request : requests)
        request->startAsynchronous();
    bool ended = runMainUntil([&] {
        return std::all_of(requests.begin(), requests.end(), [](auto& request) { return request->isFinished(); });
    });
    stop = true;
    setter.join();
    reader.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(strayReads.load(), 0);
    for (auto& request : requests) {
        ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
        EXPECT_EQ(request->responseStatusCode(), 200);
        EXPECT_EQ(body(*request), "the basic secret\n");
        EXPECT_EQ(request->authenticationScheme(), "Basic");
    }
}

// Run state a caller sets before the run steers it as the run's own would: headers marked built
// go out as the caller wrote them, redirects counted already count towards the limit, and a request
// marked synchronous asks nobody for credentials.
TEST(HTRequestProperties, RunStateSetBeforeTheRunSteersIt)
{
    auto apache = Apache::start();
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(apache && nginx);

    // The jar holds a cookie for the server, which a run that builds the headers sends.
    EmptyCookieJar jar;
    auto server = net::URLParts::parse(nginx->url("/"));
    ASSERT_TRUE(server);
    net::CookieStorage::shared().setCookies(
        net::Cookie::cookiesWithResponseHeaderLines({ "flavour=oat; Path=/" }, *server), *server);
    for (bool built : { false, true }) {
        SCOPED_TRACE(built ? "marked built" : "built by the run");
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/method")));
        request->addRequestHeader("Authorization", "Bearer caller");
        request->setHaveBuiltRequestHeaders(built);
        runRequest(request, Mode::Asynchronous);
        ASSERT_FALSE(request->error()) << request->error()->description();
        // method|length|type|authorization|cookie, as nginx saw them.
        EXPECT_EQ(body(*request), built ? "GET|||Bearer caller|" : "GET|||Bearer caller|flavour=oat");
    }

    struct RedirectCase {
        int countBefore;
        int code; // 0: the redirect is followed
    };
    for (auto c : { RedirectCase { 0, 0 }, RedirectCase { 4, 0 }, RedirectCase { 5, HTTooMuchRedirectionErrorType } }) {
        SCOPED_TRACE(c.countBefore);
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/redirect/302")));
        request->setRedirectCount(c.countBefore);
        runRequest(request, Mode::Asynchronous);
        if (c.code) {
            ASSERT_TRUE(request->error());
            EXPECT_EQ(request->error()->code(), c.code);
        } else {
            ASSERT_FALSE(request->error()) << request->error()->description();
            EXPECT_EQ(body(*request).substr(0, 4), "GET|");
            EXPECT_EQ(request->redirectCount(), c.countBefore + 1);
        }
    }

    auto delegate = std::make_shared<CredentialsDelegate>();
    delegate->user = Apache::user();
    delegate->secret = Apache::password();
    auto quiet = HTRequest::requestWithURL(urlOf(apache->url("/basic/secret.txt")));
    quiet->setDelegate(delegate);
    quiet->setSynchronous(true);
    quiet->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return delegate->done.load(); }));
    ASSERT_TRUE(quiet->error());
    EXPECT_EQ(quiet->error()->code(), HTAuthenticationErrorType);
    EXPECT_EQ(delegate->asked.load(), 0);
}

namespace {

// The hostile server's 100-byte resource: "000,001,...,024,".
std::string hundredBytes()
{
    std::string text;
    for (int i = 0; i < 25; ++i)
        text += ns::format("%03d,", i);
    return text;
}

uint64_t sizeOf(const std::optional<std::string>& path)
{
    std::error_code ec;
    auto size = path ? std::filesystem::file_size(*path, ec) : 0;
    return ec ? 0 : size;
}

} // namespace

// While an answer arrives the request shows the state it reads it with: its stream is scheduled,
// the file it writes the body to is open and holds what was read, and the bytes read at the last
// progress report are those read so far. Once the whole answer is there it says so, and the file
// is closed.
TEST(HTRequestProperties, DownloadStateWhileTheAnswerArrivesAndAfter)
{
    auto server = servers::ScriptServer::start("hostile_server.py");
    ASSERT_TRUE(server);
    test::TempDir folder;

    // The server sends the head and 30 of 100 bytes, then holds the rest.
    auto held = HTRequest::requestWithURL(urlOf(server->url("/resource/stalls-once")));
    held->setDownloadDestinationPath((folder / "held").string());
    held->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return held->lastBytesRead() == 30; }));
    EXPECT_EQ(held->totalBytesRead(), 30u);
    EXPECT_TRUE(held->readStreamIsScheduled());
    EXPECT_FALSE(held->downloadComplete());
    auto stream = held->fileDownloadOutputStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->streamStatus(), ns::StreamStatus::Open);
    EXPECT_EQ(test::readFile(*held->temporaryFileDownloadPath()), hundredBytes().substr(0, 30));
    EXPECT_FALSE(held->inflatedFileDownloadOutputStream());
    EXPECT_FALSE(held->dataDecompressor());
    held->cancel();
    ASSERT_TRUE(runMainUntil([&] { return held->isFinished(); }));
    EXPECT_FALSE(held->readStreamIsScheduled());
    EXPECT_FALSE(held->fileDownloadOutputStream());
    // Let go, the stream the request wrote with is closed, not left open for whoever holds it.
    EXPECT_EQ(stream->streamStatus(), ns::StreamStatus::Closed);
    EXPECT_FALSE(held->downloadComplete());

    // Asked again, the server answers all of it.
    auto whole = HTRequest::requestWithURL(urlOf(server->url("/resource/stalls-once")));
    whole->setDownloadDestinationPath((folder / "whole").string());
    runRequest(whole, Mode::Asynchronous);
    ASSERT_FALSE(whole->error()) << whole->error()->description();
    EXPECT_TRUE(whole->downloadComplete());
    EXPECT_EQ(whole->lastBytesRead(), 100u);
    EXPECT_FALSE(whole->readStreamIsScheduled());
    EXPECT_FALSE(whole->fileDownloadOutputStream());
    EXPECT_EQ(test::readFile(folder / "whole"), hundredBytes());
}

// A gzip answer inflated as it arrives into a file: while it arrives the request holds the
// inflater and the second file's stream, and the inflated file holds the start of what the server
// compressed.
TEST(HTRequestProperties, InflatingDownloadStateWhileTheAnswerArrives)
{
    auto server = servers::ScriptServer::start("hostile_server.py");
    ASSERT_TRUE(server);
    test::TempDir folder;
    auto request = HTRequest::requestWithURL(urlOf(server->url("/coded/stalls")));
    request->setDownloadDestinationPath((folder / "coded").string());
    request->setShouldWaitToInflateCompressedResponses(false);
    request->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return sizeOf(request->temporaryUncompressedDataDownloadPath()) > 0; }));
    EXPECT_TRUE(request->dataDecompressor());
    EXPECT_TRUE(request->fileDownloadOutputStream());
    auto inflated = request->inflatedFileDownloadOutputStream();
    ASSERT_TRUE(inflated);
    EXPECT_EQ(inflated->streamStatus(), ns::StreamStatus::Open);
    // The server's own text, from its first line.
    auto start = test::readFile(*request->temporaryUncompressedDataDownloadPath());
    EXPECT_EQ(start.substr(0, 30), "line 00000 of the coded answer") << start.substr(0, 40);
    EXPECT_FALSE(request->downloadComplete());
    request->cancel();
    ASSERT_TRUE(runMainUntil([&] { return request->isFinished(); }));
    EXPECT_FALSE(request->dataDecompressor());
    EXPECT_FALSE(request->inflatedFileDownloadOutputStream());
    EXPECT_EQ(inflated->streamStatus(), ns::StreamStatus::Closed);
}

// While a body goes out to a server that stops reading it, the request shows the stream it reads
// the body from and the bytes sent at its last check, which settle on all the server took.
TEST(HTRequestProperties, UploadStateWhileTheBodyGoesOut)
{
    auto server = servers::BrokenServer::start("no-answer");
    ASSERT_TRUE(server);
    test::TempDir folder;
    // Far more than the sockets between the two can hold.
    std::string body(32 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char((i * 2654435761u) >> 13);
    test::writeFile(folder / "body", body);

    auto request = HTRequest::requestWithURL(urlOf(server->url("/")));
    request->setShouldStreamPostDataFromDisk(true);
    request->appendPostDataFromFile((folder / "body").string());
    // Written through the request's own stream to its own file before the run.
    auto writer = request->postBodyWriteStream();
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->streamStatus(), ns::StreamStatus::Open);
    EXPECT_EQ(sizeOf(request->postBodyFilePath()), body.size());
    EXPECT_FALSE(request->postBodyReadStream());

    request->startAsynchronous();
    // Two checks with nothing more sent: the server's side is full.
    ASSERT_TRUE(runMainUntil(
        [&] { return request->totalBytesSent() > 0 && request->lastBytesSent() == request->totalBytesSent(); }));
    EXPECT_LT(request->lastBytesSent(), body.size());
    EXPECT_EQ(request->postLength(), body.size());
    EXPECT_TRUE(request->haveBuiltPostBody());
    // Built, the body file is closed and read from by the request's input stream.
    EXPECT_FALSE(request->postBodyWriteStream());
    EXPECT_EQ(writer->streamStatus(), ns::StreamStatus::Closed);
    auto reader = request->postBodyReadStream();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->request(), request);
    request->cancel();
    ASSERT_TRUE(runMainUntil([&] { return request->isFinished(); }));
    EXPECT_FALSE(request->postBodyReadStream());
}

// A body streamed from a file and compressed, sent to a server that takes it and never answers:
// the compressed file the request built is what went out (Python's gzip reads it back to the
// body). Stopping the load removes both temporary body files, unless a retry is under way, which
// sends them again; then they go with the request.
TEST(HTRequestProperties, CompressedBodyFileIsTheOneSent)
{
    auto server = servers::BrokenServer::start("no-answer");
    ASSERT_TRUE(server);
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "a line of the body " + std::to_string(i % 7) + "\n";

    for (bool retrying : { false, true }) {
        SCOPED_TRACE(retrying ? "stopped for a retry" : "stopped");
        auto request = HTRequest::requestWithURL(urlOf(server->url("/")));
        request->setShouldStreamPostDataFromDisk(true);
        request->setShouldCompressRequestBody(true);
        request->appendPostData(ns::Data::fromString(text));
        EXPECT_FALSE(request->compressedPostBodyFilePath());
        request->startAsynchronous();
        ASSERT_TRUE(runMainUntil(
            [&] { return request->postLength() > 0 && request->totalBytesSent() == request->postLength(); }));
        auto path = request->compressedPostBodyFilePath();
        auto plain = request->postBodyFilePath();
        ASSERT_TRUE(path && plain);
        EXPECT_NE(*path, *plain);
        EXPECT_EQ(sizeOf(path), request->postLength());
        EXPECT_LT(request->postLength(), text.size() / 10);
        EXPECT_EQ(test::python("import gzip, sys\nsys.stdout.write(gzip.open(sys.argv[1]).read().decode())", { *path }),
            text);

        request->setWillRetryRequest(retrying);
        request->cancel();
        ASSERT_TRUE(runMainUntil([&] { return request->isFinished(); }));
        EXPECT_EQ(std::filesystem::exists(*path), retrying);
        EXPECT_EQ(std::filesystem::exists(*plain), retrying);
        EXPECT_EQ(request->compressedPostBodyFilePath().has_value(), retrying);
        // Let go by the queue and the main thread too.
        std::weak_ptr<HTRequest> gone = std::exchange(request, nullptr);
        ASSERT_TRUE(runMainUntil([&] { return gone.expired(); }));
        EXPECT_FALSE(std::filesystem::exists(*path));
        EXPECT_FALSE(std::filesystem::exists(*plain));
    }
}

// A gzip form of the body file that the caller made already is sent as it is.
TEST(HTRequestProperties, CompressedBodyFileOfTheCallerIsSentAsItIs)
{
    auto server = servers::BrokenServer::start("gunzip-echo");
    ASSERT_TRUE(server);
    test::TempDir folder;
    auto callers = (folder / "callers.gz").string();
    // "other text" compressed by Python, while the plain body says something else.
    test::python("import gzip, sys\nopen(sys.argv[1], 'wb').write(gzip.compress(b'other text'))", { callers });
    auto size = sizeOf(callers);
    auto request = HTRequest::requestWithURL(urlOf(server->url("/")));
    request->setShouldStreamPostDataFromDisk(true);
    request->setShouldCompressRequestBody(true);
    request->setCompressedPostBodyFilePath(callers);
    request->appendPostData(ns::Data::fromString("the plain body"));
    runRequest(request, Mode::Asynchronous);
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(body(*request), "other text");
    EXPECT_EQ(request->postLength(), size);
}

// A body the caller built and measured: the run neither builds it again nor measures it, and
// reports upload progress against the length the caller gave.
TEST(HTRequestProperties, BodyMarkedBuiltKeepsTheCallersLength)
{
    auto server = servers::BrokenServer::start("gunzip-echo");
    ASSERT_TRUE(server);
    auto compressed = test::python("import gzip, sys\nsys.stdout.buffer.write(gzip.compress(b'built by the caller'))");
    auto request = HTRequest::requestWithURL(urlOf(server->url("/")));
    // Left to the run, this body would be compressed again and its length measured anew.
    request->setShouldCompressRequestBody(true);
    request->setRequestMethod("PUT");
    request->setPostBody(ns::Data::fromString(compressed));
    request->addRequestHeader("Content-Length", std::to_string(compressed.size()));
    request->setPostLength(compressed.size());
    request->setHaveBuiltPostBody(true);
    std::atomic<uint64_t> reportedTotal { 0 };
    request->setBytesSentBlock([&](uint64_t, uint64_t total) { reportedTotal = total; });
    runRequest(request, Mode::Asynchronous);
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(body(*request), "built by the caller");
    EXPECT_EQ(request->postLength(), compressed.size());
    EXPECT_EQ(reportedTotal.load(), compressed.size());
    EXPECT_FALSE(request->compressedPostBody());
}

namespace {

ns::Dictionary headersOf(std::initializer_list<std::pair<const char*, const char*>> fields)
{
    ns::Dictionary headers;
    for (auto& [name, value] : fields)
        headers.set(name, ns::Value(value));
    return headers;
}

ns::Data gzipped(const std::string& text) { return *HTDataCompressor::compressData(ns::Data::fromString(text)); }

// What a case does with the request it sets the field of.
struct SetCase {
    const char* field;
    std::function<void()> showsItIsUsed;
};

} // namespace

// A field set from outside the run is the one the request goes by: the pool knows it by the
// number set, a body file marked its own goes after the run, the answer set is the one its text,
// its coding and the cache take, an error set beforehand keeps it from loading, the retries and
// credential applications set count towards their limits, the credentials set answer a server's or a proxy's challenge,
// a size probe fills in the request set as its main one, and the bytes set as there already are not asked for again.
TEST(HTRequestProperties, FieldsSetByACallerAreTheOnesTheRequestUses)
{
    auto nginx = servers::Nginx::start();
    auto hostile = servers::ScriptServer::start("hostile_server.py");
    auto apache = Apache::start();
    auto ntlm = servers::ScriptServer::start("ntlm_server.py", { "ada", "LAB", "Pa55word" });
    auto squid = servers::Proxy::startSquid(true);
    ASSERT_TRUE(nginx && hostile && apache && ntlm && squid);
    test::TempDir folder;
    auto get = [&](const std::string& path) { return HTRequest::requestWithURL(urlOf(nginx->url(path))); };
    const std::string text = "Timetable text\n";

    // Without a user name, a delegate or the dialog, the challenge is answered with the credentials
    // set, or fails.
    auto answeredWithTheCredentialsSet = [](const std::function<std::shared_ptr<HTRequest>()>& make,
                                             void (*set)(HTRequest&, std::shared_ptr<const HTCredentials>),
                                             const HTCredentials& credentials, const std::string& page) {
        for (bool given : { false, true }) {
            SCOPED_TRACE(given);
            HTRequest::clearSession();
            auto request = make();
            request->setUseSessionPersistence(false);
            request->setShouldPresentProxyAuthenticationDialog(false);
            if (given)
                set(*request, std::make_shared<const HTCredentials>(credentials));
            runRequest(request, Mode::Asynchronous);
            if (given) {
                ASSERT_FALSE(request->error()) << request->error()->description();
                EXPECT_EQ(body(*request), page);
            } else {
                ASSERT_TRUE(request->error());
                EXPECT_EQ(request->error()->code(), HTAuthenticationErrorType);
            }
        }
    };

    const SetCase cases[] = {
        { "requestID",
            [&] {
                // The server sends 30 of its 100 bytes and holds the rest: the request is on its
                // connection meanwhile.
                auto request = HTRequest::requestWithURL(urlOf(hostile->url("/resource/stalls-once")));
                request->setDownloadDestinationPath((folder / "held").string());
                request->setRequestID(4242);
                request->startAsynchronous();
                ASSERT_TRUE(runMainUntil([&] { return request->lastBytesRead() == 30; }));
                auto pool = HTRequest::persistentConnections();
                EXPECT_TRUE(std::any_of(pool.begin(), pool.end(), [](auto& record) { return record.request == 4242; }));
                request->cancel();
                ASSERT_TRUE(runMainUntil([&] { return request->isFinished(); }));
            } },
        { "didCreateTemporaryPostDataFile",
            [&] {
                for (bool own : { false, true }) {
                    SCOPED_TRACE(own);
                    auto path = folder / (own ? "own-body" : "callers-body");
                    test::writeFile(path, "a body of 17 byte");
                    auto request = get("/method");
                    request->setRequestMethod("POST");
                    request->setPostBodyFilePath(path.string());
                    request->setShouldStreamPostDataFromDisk(true);
                    request->setDidCreateTemporaryPostDataFile(own);
                    runRequest(request, Mode::Asynchronous);
                    EXPECT_EQ(body(*request).substr(0, 8), "POST|17|");
                    EXPECT_EQ(std::filesystem::exists(path), !own);
                }
            } },
        { "responseStatusCode, responseHeaders, rawResponseData",
            [&] {
                // A cache stores the answer set on a request as it stores one that arrived.
                auto cache = std::make_shared<HTDownloadCache>();
                cache->setStoragePath((folder / "cache").string());
                for (int status : { 200, 503 }) {
                    SCOPED_TRACE(status);
                    auto url = urlOf("http://127.0.0.1:9/answer/" + std::to_string(status));
                    auto request = HTRequest::requestWithURL(url, cache.get());
                    request->setResponseStatusCode(status);
                    request->setResponseHeaders(headersOf({ { "Cache-Control", "max-age=3600" } }));
                    request->setRawResponseData(ns::Data::fromString(text));
                    cache->storeResponseForRequest(*request, 0);
                    auto stored = cache->cachedResponseDataForURL(url);
                    if (status == 200) {
                        ASSERT_TRUE(stored);
                        EXPECT_EQ(stored->toString(), text);
                    } else {
                        EXPECT_FALSE(stored);
                    }
                }
            } },
        { "responseHeaders",
            [&] {
                // The headers set say whether the body is coded.
                auto request = get("/ok.txt");
                request->setRawResponseData(gzipped(text));
                EXPECT_NE(request->responseString(), text);
                request->setResponseHeaders(headersOf({ { "Content-Encoding", "gzip" } }));
                EXPECT_EQ(request->responseString(), text);
            } },
        { "rawResponseData",
            [&] {
                // After a coded answer was read and inflated, the body set is the one read.
                auto request = get("/gzip/text.txt");
                runRequest(request, Mode::Asynchronous);
                ASSERT_TRUE(request->isResponseCompressed());
                auto arrived = request->responseString();
                ASSERT_TRUE(arrived && !arrived->empty());
                request->setRawResponseData(gzipped(text));
                EXPECT_EQ(request->responseString().value_or("").substr(0, 40), text);
            } },
        { "responseEncoding",
            [&] {
                auto request = get("/ok.txt");
                request->setRawResponseData(ns::Data::fromString("caf\xc3\xa9"));
                request->setResponseEncoding(ns::StringEncoding::ISOLatin1);
                EXPECT_EQ(request->responseString(), "caf\u00c3\u00a9");
                request->setResponseEncoding(ns::StringEncoding::UTF8);
                EXPECT_EQ(request->responseString(), "caf\u00e9");
            } },
        { "error",
            [&] {
                auto request = get("/method");
                request->setError(ns::Error::withDescription("Caller", 77, "given up beforehand"));
                request->startAsynchronous();
                ASSERT_TRUE(runMainUntil([&] { return request->isFinished(); }));
                ASSERT_TRUE(request->error());
                EXPECT_EQ(request->error()->code(), 77);
                EXPECT_EQ(request->responseStatusCode(), 0);
                EXPECT_FALSE(request->responseHeaders());
            } },
        { "complete",
            [&] {
                // A request let go before it completed removes its temporary download file.
                for (bool complete : { false, true }) {
                    SCOPED_TRACE(complete);
                    auto path = folder / (complete ? "complete.download" : "incomplete.download");
                    test::writeFile(path, "partial");
                    auto request = get("/ok.txt");
                    request->setTemporaryFileDownloadPath(path.string());
                    request->setComplete(complete);
                    request.reset();
                    EXPECT_EQ(std::filesystem::exists(path), complete);
                }
            } },
        { "inProgress",
            [&] {
                // A failing request in progress is finished for its queue; one never started is not.
                for (bool inProgress : { false, true }) {
                    SCOPED_TRACE(inProgress);
                    auto request = get("/ok.txt");
                    request->setInProgress(inProgress);
                    request->failWithError(ns::Error::withDescription("Caller", 78, "failed"));
                    EXPECT_EQ(request->isFinished(), inProgress);
                }
            } },
        { "retryCount",
            [&] {
                // One byte a second: every attempt times out. A retry made already leaves one.
                auto request = get("/slow/big.bin");
                request->setTimeOutSeconds(0.3);
                request->setNumberOfTimesToRetryOnTimeout(2);
                request->setRetryCount(1);
                auto recorder = runRequest(request, Mode::Asynchronous);
                ASSERT_TRUE(request->error());
                EXPECT_EQ(request->error()->code(), HTRequestTimedOutErrorType);
                EXPECT_EQ(recorder->count("started"), 2);
                EXPECT_EQ(request->retryCount(), 2);
            } },
        { "mainRequest",
            [&] {
                // The probe's answer is the length of the request it was made for.
                auto main = get("/big.bin");
                auto probe = get("/big.bin");
                probe->setRequestMethod("HEAD");
                probe->setMainRequest(main);
                probe->startAsynchronous();
                ASSERT_TRUE(runMainUntil([&] { return probe->isFinished(); }));
                ASSERT_FALSE(probe->error()) << probe->error()->description();
                EXPECT_EQ(main->contentLength(), 200000u);
                EXPECT_EQ(probe->contentLength(), 0u);
            } },
        { "requestCredentials",
            [&] {
                answeredWithTheCredentialsSet(
                    [&] { return HTRequest::requestWithURL(urlOf(apache->url("/basic/secret.txt"))); },
                    [](HTRequest& request, std::shared_ptr<const HTCredentials> credentials) {
                        request.setRequestCredentials(credentials);
                    },
                    { Apache::user(), Apache::password(), std::nullopt }, "the basic secret\n");
            } },
        { "proxyCredentials",
            [&] {
                answeredWithTheCredentialsSet(
                    [&] {
                        auto request = get("/ok.txt");
                        request->setProxyHost("127.0.0.1");
                        request->setProxyPort(squid->port());
                        return request;
                    },
                    [](HTRequest& request, std::shared_ptr<const HTCredentials> credentials) {
                        request.setProxyCredentials(credentials);
                    },
                    { servers::Proxy::user(), servers::Proxy::password(), std::nullopt }, "ok\n");
            } },
        { "authenticationRetryCount",
            [&] {
                // NTLM takes two applications; one counted already leaves one.
                for (int before : { 0, 1 }) {
                    SCOPED_TRACE(before);
                    HTRequest::clearSession();
                    auto request = HTRequest::requestWithURL(urlOf(ntlm->url("/private")));
                    request->setUsername("ada");
                    request->setDomain("LAB");
                    request->setPassword("Pa55word");
                    request->setAuthenticationRetryCount(before);
                    runRequest(request, Mode::Asynchronous);
                    if (before == 0) {
                        ASSERT_FALSE(request->error()) << request->error()->description();
                        EXPECT_EQ(body(*request), "hello LAB\\ada");
                    } else {
                        ASSERT_TRUE(request->error());
                        EXPECT_EQ(request->error()->code(), HTAuthenticationErrorType);
                    }
                }
            } },
        { "partialDownloadSize",
            [&] {
                // The server's "ok\n": the first byte is there already.
                auto request = get("/ok.txt");
                request->setPartialDownloadSize(1);
                runRequest(request, Mode::Asynchronous);
                ASSERT_FALSE(request->error()) << request->error()->description();
                EXPECT_EQ(request->responseStatusCode(), 206);
                EXPECT_EQ(body(*request), "k\n");
            } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.field);
        c.showsItIsUsed();
    }
}
