#include "HTTPTestSupport.h"

#include "net/NetError.h"

namespace {

struct BrokenCase {
    const char* behaviour;
    int code; // HTRequestErrorDomain; 0: the request succeeds
    std::string underlyingDomain;
    int underlyingCode;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.behaviour; }

class HTRequestAgainstABrokenServer : public testing::TestWithParam<std::tuple<BrokenCase, bool>> { };

std::string caseName(const testing::TestParamInfo<std::tuple<BrokenCase, bool>>& info)
{
    std::string name = std::get<0>(info.param).behaviour;
    std::replace(name.begin(), name.end(), '-', '_');
    return name + (std::get<1>(info.param) ? "_Synchronous" : "_Asynchronous");
}

} // namespace

TEST_P(HTRequestAgainstABrokenServer, EndsInTheRightErrorAndNeverInAPartialSuccess)
{
    auto [c, synchronous] = GetParam();
    auto server = servers::BrokenServer::start(c.behaviour);
    ASSERT_TRUE(server);
    auto request = HTRequest::requestWithURL(urlOf(server->url("/")));
    request->setTimeOutSeconds(0.5);
    auto recorder = std::make_shared<Recorder>();
    request->setDelegate(recorder);
    std::atomic<int> completions { 0 };
    request->setCompletionBlock([&] { ++completions; });
    if (synchronous)
        request->startSynchronous();
    else
        request->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return recorder->done.load(); }));
    if (c.code == 0) {
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(request->responseStatusCode(), 200);
        EXPECT_EQ(request->responseData()->toString(), "final");
        return;
    }
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->domain(), HTRequestErrorDomain);
    EXPECT_EQ(request->error()->code(), c.code) << request->error()->description();
    if (!c.underlyingDomain.empty()) {
        EXPECT_EQ(request->error()->userInfo()["NSUnderlyingErrorDomain"].string(), c.underlyingDomain);
        EXPECT_EQ(request->error()->userInfo()["NSUnderlyingErrorCode"].integerValue(), c.underlyingCode);
    }
    EXPECT_EQ(completions.load(), 0);
    EXPECT_EQ(recorder->count("finished"), 0);
    EXPECT_EQ(recorder->count("failed"), 1);
    // What arrived before the failure is not offered as the body.
    EXPECT_FALSE(request->rawResponseData() && request->rawResponseData()->length() > 0);
}

INSTANTIATE_TEST_SUITE_P(, HTRequestAgainstABrokenServer,
    testing::Combine(testing::Values(BrokenCase { "truncated-body", HTConnectionFailureErrorType,
                                         net::kCFErrorDomainCFNetwork, net::kCFErrorHTTPConnectionLost },
                         BrokenCase { "bad-chunk-size", HTConnectionFailureErrorType, net::kCFErrorDomainCFNetwork,
                             net::kCFErrorHTTPParseFailure },
                         BrokenCase { "length-mismatch", HTConnectionFailureErrorType, net::kCFErrorDomainCFNetwork,
                             net::kCFErrorHTTPParseFailure },
                         BrokenCase { "closed-mid-chunk", HTConnectionFailureErrorType, net::kCFErrorDomainCFNetwork,
                             net::kCFErrorHTTPConnectionLost },
                         BrokenCase { "interim-then-final", 0, "", 0 },
                         BrokenCase { "endless-interim", HTConnectionFailureErrorType, net::kCFErrorDomainCFNetwork,
                             net::kCFErrorHTTPParseFailure },
                         BrokenCase { "huge-headers", HTConnectionFailureErrorType, net::kCFErrorDomainCFNetwork,
                             net::kCFErrorHTTPParseFailure },
                         BrokenCase { "not-http", HTConnectionFailureErrorType, net::kCFErrorDomainCFNetwork,
                             net::kCFErrorHTTPParseFailure },
                         // Taken for a dropped connection: retried once, then reported.
                         BrokenCase { "close-at-once", HTConnectionFailureErrorType, net::kCFErrorDomainCFNetwork,
                             net::kCFURLErrorNetworkConnectionLost },
                         BrokenCase { "no-answer", HTRequestTimedOutErrorType, "", 0 }),
        testing::Bool()),
    caseName);

TEST(HTRequest, ARefusedConnectionFailsWithCode1)
{
    auto port = servers::freePort();
    auto request = HTRequest::requestWithURL(urlOf("http://127.0.0.1:" + std::to_string(port) + "/"));
    request->startSynchronous();
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTConnectionFailureErrorType);
    EXPECT_EQ(request->error()->localizedDescription(), "A connection failure occurred");
    EXPECT_EQ(request->error()->userInfo()["NSUnderlyingErrorDomain"].string(), ns::NSPOSIXErrorDomain);
    EXPECT_EQ(request->error()->userInfo()["NSUnderlyingErrorCode"].integerValue(), net::kPOSIXConnectionRefused);
}

TEST(HTRequest, AnUntrustedCertificateFailsWithTheSSLText)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    auto request = HTRequest::requestWithURL(urlOf(nginx->tlsURL("/ok.txt")));
    request->startSynchronous();
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTConnectionFailureErrorType);
    EXPECT_EQ(request->error()->localizedDescription(),
        "A connection failure occurred: SSL problem (Possible causes may include a bad/expired/self-signed "
        "certificate, clock set to wrong date)");
    EXPECT_EQ(request->error()->userInfo()["NSUnderlyingErrorCode"].integerValue(), net::errSSLNoRootCert);

    // Switching validation off accepts the same server.
    auto lax = HTRequest::requestWithURL(urlOf(nginx->tlsURL("/ok.txt")));
    lax->setValidatesSecureCertificate(false);
    lax->startSynchronous();
    ASSERT_FALSE(lax->error());
    EXPECT_EQ(lax->responseData()->toString(), "ok\n");
}

TEST(HTRequest, TrustsACertificateOfACATheProcessAdded)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    ASSERT_TRUE(net::TLSSettings::addTrustedCertificateFile(nginx->caPath().string()));
    auto request = HTRequest::requestWithURL(urlOf(nginx->tlsURL("/gzip/text.txt")));
    request->startSynchronous();
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseData()->toString(), test::readFile(nginx->root() / "gzip" / "text.txt"));
}
