#include "HTTPTestSupport.h"

#include "dev/NetworkState.h"
#include "net/Connection.h"
#include "net/ConnectionPool.h"
#include "net/ProxyConfiguration.h"
#include "ns/Log.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"

#include <algorithm>
#include <chrono>

namespace {

enum class Scheme { HTTP, HTTPS };

struct Servers {
    std::unique_ptr<servers::Nginx> nginx;

    static Servers start()
    {
        Servers s;
        s.nginx = servers::Nginx::start();
        EXPECT_TRUE(s.nginx);
        if (s.nginx) {
            EXPECT_TRUE(net::TLSSettings::addTrustedCertificateFile(s.nginx->caPath().string()));
        }
        return s;
    }
    std::string url(Scheme scheme, const std::string& path) const
    {
        return scheme == Scheme::HTTP ? nginx->url(path) : nginx->tlsURL(path);
    }
    uint16_t port(Scheme scheme) const { return scheme == Scheme::HTTP ? nginx->port() : nginx->tlsPort(); }
};

// What the proxy's log shows for a request to `url`: the URL itself for http, the tunnel for https.
// Squid logs a tunnel once it is closed, so the kept-alive connections are let go first.
std::string proxyLogNeedle(const Servers& servers, Scheme scheme, const std::string& path)
{
    if (scheme == Scheme::HTTP)
        return servers.url(scheme, path);
    net::ConnectionPool::shared().removeAll();
    return "CONNECT 127.0.0.1:" + std::to_string(servers.port(scheme));
}

std::shared_ptr<HTRequest> throughProxy(const std::string& url, uint16_t port, const char* type)
{
    auto request = HTRequest::requestWithURL(urlOf(url));
    request->setProxyHost("127.0.0.1");
    request->setProxyPort(port);
    request->setProxyType(type);
    return request;
}

// The system proxy settings, written the way another process (the runner) writes them: a property
// list made by Python's plistlib in the device's folder. The file the device had is put back when
// this goes, so that later requests of the process do not go through a test's proxies.
class SystemProxySettingsFile {
public:
    SystemProxySettingsFile()
        : m_path(ns::Sandbox::deviceRoot() + "/NetworkState.plist")
    {
        if (std::filesystem::exists(m_path))
            m_saved = test::readFile(m_path);
    }
    ~SystemProxySettingsFile()
    {
        std::error_code ec;
        if (m_saved)
            test::writeFile(m_path, *m_saved);
        else
            std::filesystem::remove(m_path, ec);
    }
    void write(const std::string& pythonDictionary) const
    {
        test::python("import plistlib, sys\n"
                     "with open(sys.argv[1], 'wb') as f: plistlib.dump({'Interface': 'wifi', 'Proxies': "
                + pythonDictionary + "}, f)\n",
            { m_path });
    }

private:
    std::string m_path;
    std::optional<std::string> m_saved;
};

struct HTTPProxyCase {
    servers::Proxy::Kind proxy;
    Scheme scheme;
    Mode mode;
};

std::string proxyCaseName(const testing::TestParamInfo<HTTPProxyCase>& info)
{
    return std::string(info.param.proxy == servers::Proxy::Kind::Squid ? "Squid" : "Tinyproxy")
        + (info.param.scheme == Scheme::HTTP ? "Http" : "Https")
        + (info.param.mode == Mode::Synchronous ? "Synchronous" : "Asynchronous");
}

class HTTPProxy : public testing::TestWithParam<HTTPProxyCase> { };

} // namespace

TEST_P(HTTPProxy, CarriesHttpWholeAndHttpsThroughATunnel)
{
    auto [kind, scheme, mode] = GetParam();
    auto servers = Servers::start();
    auto proxy = kind == servers::Proxy::Kind::Squid ? servers::Proxy::startSquid() : servers::Proxy::startTinyproxy();
    ASSERT_TRUE(proxy);
    auto request = throughProxy(servers.url(scheme, "/proxy-headers"), proxy->port(), net::kCFProxyTypeHTTP);
    runRequest(request, mode);
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseStatusCode(), 200);
    // A proxy that forwards a request says so in Via; a tunnel carries bytes it cannot read.
    std::string via = kind == servers::Proxy::Kind::Squid ? "veltrane-test-proxy" : "tinyproxy-test";
    if (scheme == Scheme::HTTP) {
        EXPECT_NE(body(*request).find(via), std::string::npos) << body(*request);
    } else {
        EXPECT_EQ(body(*request), "via=[] proxy-authorization=[]");
    }
    EXPECT_EQ(proxy->logLinesWith(proxyLogNeedle(servers, scheme, "/proxy-headers")).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Proxies, HTTPProxy,
    testing::Values(HTTPProxyCase { servers::Proxy::Kind::Squid, Scheme::HTTP, Mode::Synchronous },
        HTTPProxyCase { servers::Proxy::Kind::Squid, Scheme::HTTPS, Mode::Asynchronous },
        HTTPProxyCase { servers::Proxy::Kind::Tinyproxy, Scheme::HTTP, Mode::Asynchronous },
        HTTPProxyCase { servers::Proxy::Kind::Tinyproxy, Scheme::HTTPS, Mode::Synchronous }),
    proxyCaseName);

namespace {
class ProxyAuthentication : public testing::TestWithParam<std::tuple<Scheme, Mode>> { };
std::string authCaseName(const testing::TestParamInfo<std::tuple<Scheme, Mode>>& info)
{
    return std::string(std::get<0>(info.param) == Scheme::HTTP ? "Http" : "Https")
        + (std::get<1>(info.param) == Mode::Synchronous ? "Synchronous" : "Asynchronous");
}
} // namespace

TEST_P(ProxyAuthentication, SquidsChallengeIsAnsweredWithTheProxyCredentialsWhichNeverReachTheServer)
{
    auto [scheme, mode] = GetParam();
    auto servers = Servers::start();
    auto proxy = servers::Proxy::startSquid(true);
    ASSERT_TRUE(proxy);

    // Without credentials the proxy's 407 ends the request as an authentication failure.
    auto refused = throughProxy(servers.url(scheme, "/proxy-headers"), proxy->port(), net::kCFProxyTypeHTTP);
    refused->setShouldPresentProxyAuthenticationDialog(false);
    runRequest(refused, mode);
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(refused->error()->code(), HTAuthenticationErrorType);
    EXPECT_EQ(refused->responseStatusCode(), 407);

    auto request = throughProxy(servers.url(scheme, "/proxy-headers"), proxy->port(), net::kCFProxyTypeHTTP);
    request->setProxyUsername(servers::Proxy::user());
    request->setProxyPassword(servers::Proxy::password());
    runRequest(request, mode);
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseStatusCode(), 200);
    EXPECT_NE(body(*request).find("proxy-authorization=[]"), std::string::npos) << body(*request);
    EXPECT_EQ(request->proxyAuthenticationScheme().value_or(""), "Basic");
    // Squid's log names the user it let through.
    auto lines = proxy->logLinesWith(proxyLogNeedle(servers, scheme, "/proxy-headers"), 3);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](auto& line) { return line.find(servers::Proxy::user()) != std::string::npos; }),
        1);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyAuthentication,
    testing::Values(std::tuple { Scheme::HTTP, Mode::Synchronous }, std::tuple { Scheme::HTTP, Mode::Asynchronous },
        std::tuple { Scheme::HTTPS, Mode::Synchronous }, std::tuple { Scheme::HTTPS, Mode::Asynchronous }),
    authCaseName);

TEST(SOCKSProxy, ReachesServersByAddressAndByName)
{
    auto servers = Servers::start();
    auto socks = servers::Socks5Proxy::start();
    ASSERT_TRUE(socks);
    struct Case {
        std::string url;
        Mode mode;
        std::string logged;
    };
    std::string tlsByName = "https://localhost:" + std::to_string(servers.nginx->tlsPort()) + "/ok.txt";
    const Case cases[] = {
        { servers.url(Scheme::HTTP, "/ok.txt"), Mode::Synchronous,
            "1 127.0.0.1 " + std::to_string(servers.nginx->port()) },
        { tlsByName, Mode::Asynchronous, "3 localhost " + std::to_string(servers.nginx->tlsPort()) },
    };
    size_t connects = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = throughProxy(c.url, socks->port(), net::kCFProxyTypeSOCKS);
        runRequest(request, c.mode);
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(body(*request), "ok\n");
        auto log = socks->connects();
        ASSERT_EQ(log.size(), ++connects);
        EXPECT_EQ(log.back(), c.logged);
    }
}

TEST(SOCKSProxy, AProxyThatRefusesFailsTheRequestSayingWhy)
{
    auto servers = Servers::start();
    struct Case {
        const char* behaviour;
        const char* says;
    };
    const Case cases[] = {
        { "refuse", "The SOCKS proxy could not connect to 127.0.0.1" },
        { "password-only", "The SOCKS proxy asks for an authentication method" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        auto socks = servers::Socks5Proxy::start(c.behaviour);
        ASSERT_TRUE(socks);
        auto request = throughProxy(servers.url(Scheme::HTTP, "/ok.txt"), socks->port(), net::kCFProxyTypeSOCKS);
        request->startSynchronous();
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code(), HTConnectionFailureErrorType);
        EXPECT_NE(request->error()->description().find(c.says), std::string::npos) << request->error()->description();
    }
    EXPECT_EQ(servers.nginx->accessLog().size(), 0u);
}

TEST(SystemProxySettings, RequestsTakeTheProxyTheDeviceNamesForTheirScheme)
{
    auto servers = Servers::start();
    auto http = servers::Proxy::startTinyproxy();
    auto https = servers::Proxy::startSquid();
    ASSERT_TRUE(http && https);
    SystemProxySettingsFile settings;
    settings.write("{'HTTPEnable': 1, 'HTTPProxy': '127.0.0.1', 'HTTPPort': " + std::to_string(http->port())
        + ", 'HTTPSEnable': 1, 'HTTPSProxy': '127.0.0.1', 'HTTPSPort': " + std::to_string(https->port()) + "}");
    for (auto scheme : { Scheme::HTTP, Scheme::HTTPS }) {
        auto request = HTRequest::requestWithURL(urlOf(servers.url(scheme, "/ok.txt")));
        runRequest(request, Mode::Asynchronous);
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(body(*request), "ok\n");
        EXPECT_EQ(request->proxyHost().value_or(""), "127.0.0.1");
        auto& used = scheme == Scheme::HTTP ? http : https;
        auto& unused = scheme == Scheme::HTTP ? https : http;
        EXPECT_EQ(used->logLinesWith(proxyLogNeedle(servers, scheme, "/ok.txt")).size(), 1u);
        EXPECT_EQ(unused->logLinesWith(proxyLogNeedle(servers, scheme, "/ok.txt"), 0).size(), 0u);
    }

    auto socks = servers::Socks5Proxy::start();
    ASSERT_TRUE(socks);
    settings.write("{'SOCKSEnable': 1, 'SOCKSProxy': '127.0.0.1', 'SOCKSPort': " + std::to_string(socks->port()) + "}");
    auto request = HTRequest::requestWithURL(urlOf(servers.url(Scheme::HTTP, "/ok.txt")));
    request->startSynchronous();
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(socks->connects().size(), 1u);
}

TEST(SystemProxySettings, SettingsThatCannotBeUsedFailTheRequestWithCode6)
{
    auto servers = Servers::start();
    SystemProxySettingsFile settings;
    settings.write("{'HTTPEnable': 1, 'HTTPPort': 3128}");
    for (auto mode : { Mode::Synchronous, Mode::Asynchronous }) {
        auto request = HTRequest::requestWithURL(urlOf(servers.url(Scheme::HTTP, "/ok.txt")));
        auto recorder = runRequest(request, mode);
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code(), HTInternalErrorWhileBuildingRequestType);
        EXPECT_EQ(request->error()->localizedDescription(),
            "Unable to obtain information on proxy servers needed for request");
        EXPECT_EQ(recorder->count("failed"), 1);
    }
    EXPECT_EQ(servers.nginx->accessLog().size(), 0u);
}

// Proxy auto-configuration: the device names a script that chooses per URL.
namespace {

struct PACCase {
    const char* name;
    // The script; "@PROXY@" stands for the proxy's port. Empty: no script file at all.
    std::string script;
    // Where the script is: "file", "http" (served by nginx) or another scheme's URL.
    const char* where;
    bool viaProxy;
};

std::string routingScript()
{
    return "function FindProxyForURL(url, host) {\n"
           "  if (shExpMatch(url, '*/ok.txt') && isInNet(host, '127.0.0.0', '255.0.0.0')) return 'PROXY "
           "127.0.0.1:@PROXY@; DIRECT';\n"
           "  return 'DIRECT';\n"
           "}\n";
}

class ProxyAutoConfiguration : public testing::TestWithParam<Mode> { };

} // namespace

TEST_P(ProxyAutoConfiguration, TheScriptChoosesAndAScriptThatFailsLeavesTheRequestWithoutAProxy)
{
    auto servers = Servers::start();
    auto proxy = servers::Proxy::startTinyproxy();
    ASSERT_TRUE(proxy);
    SystemProxySettingsFile settings;
    const std::vector<PACCase> cases = {
        { "file script choosing the proxy", routingScript(), "file", true },
        { "downloaded script choosing the proxy", routingScript(), "http", true },
        { "script in ISO Latin 1", "// caf\xe9 au lait\n" + routingScript(), "file", true },
        { "script that answers direct", "function FindProxyForURL(u, h) { return 'DIRECT'; }", "http", false },
        { "script that loops", "function FindProxyForURL(u, h) { for (;;) {} }", "file", false },
        { "script that loops while loading", "while (1) {}", "http", false },
        { "script with a syntax error", "function FindProxyForURL(u, h) { return ", "file", false },
        { "script that throws", "function FindProxyForURL(u, h) { throw 'no'; }", "http", false },
        { "missing file", "", "file", false },
        { "missing download (a 404 page is no script)", "", "http", false },
        { "script URL of another scheme", routingScript(), "ftp://127.0.0.1/proxy.pac", false },
        { "file that never ends", "", "file:///dev/zero", false },
    };
    int expectedProxyLines = 0;
    int index = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "proxy" + std::to_string(index++) + ".pac";
        std::string script = c.script;
        if (auto at = script.find("@PROXY@"); at != std::string::npos)
            script.replace(at, 7, std::to_string(proxy->port()));
        std::string scriptURL;
        if (std::string(c.where) == "file") {
            scriptURL = ns::URL::fileURLWithPath((servers.nginx->root() / name).string()).absoluteString();
        } else if (std::string(c.where) == "http") {
            scriptURL = servers.nginx->url("/" + name);
        } else {
            scriptURL = c.where;
        }
        if (!script.empty())
            test::writeFile(servers.nginx->root() / name, script);
        settings.write("{'ProxyAutoConfigEnable': 1, 'ProxyAutoConfigURLString': '" + scriptURL + "'}");

        auto request = HTRequest::requestWithURL(urlOf(servers.url(Scheme::HTTP, "/ok.txt")));
        auto recorder = runRequest(request, GetParam());
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(body(*request), "ok\n");
        EXPECT_EQ(recorder->count("finished"), 1);
        if (c.viaProxy) {
            ++expectedProxyLines;
            EXPECT_EQ(request->proxyHost().value_or(""), "127.0.0.1");
            EXPECT_EQ(request->proxyPort(), proxy->port());
            EXPECT_EQ(request->proxyType().value_or(""), net::kCFProxyTypeHTTP);
        } else {
            EXPECT_FALSE(request->proxyHost());
        }
        EXPECT_EQ(proxy->logLinesWith(servers.url(Scheme::HTTP, "/ok.txt"), expectedProxyLines).size(),
            size_t(expectedProxyLines));
    }
    // The queue is as wide as before the downloads of the scripts.
    EXPECT_EQ(HTRequest::sharedQueue()->maxConcurrentOperationCount(), 4);
}

// The wait for a proxy script is part of the load: a request whose deadline is shorter than the
// script's own time limit ends at its deadline, timed out, instead of waiting for the script and
// then starting afresh.
TEST_P(ProxyAutoConfiguration, TheWaitForAScriptCountsAgainstTheDeadline)
{
    auto server = servers::ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    SystemProxySettingsFile settings;
    settings.write(
        "{'ProxyAutoConfigEnable': 1, 'ProxyAutoConfigURLString': '" + server->url("/trickled-script") + "'}");
    constexpr double kDeadline = 3;
    ASSERT_LT(kDeadline, net::PACLimits().downloadSeconds);
    auto request = HTRequest::requestWithURL(urlOf(server->url("/chunked-identity")));
    request->setDeadline(ns::Seconds(kDeadline));
    request->setTimeOutSeconds(2 * net::PACLimits().downloadSeconds);
    auto recorder = runRequest(request, GetParam());
    ASSERT_TRUE(request->error()) << "the load went on after its deadline";
    EXPECT_EQ(request->error()->code(), HTRequestTimedOutErrorType) << request->error()->description();
    EXPECT_EQ(recorder->count("finished"), 0);
    EXPECT_EQ(HTRequest::sharedQueue()->maxConcurrentOperationCount(), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyAutoConfiguration, testing::Values(Mode::Synchronous, Mode::Asynchronous), modeName);

// A script download that never ends, or that trickles for ever, is given up at the limits the
// platform's resolver keeps for the same script (its size, its time): the request then goes on
// without a proxy, instead of holding memory or the request for ever.
TEST_P(ProxyAutoConfiguration, AScriptDownloadThatNeverEndsIsGivenUpAtTheScriptsLimits)
{
    auto server = servers::ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    SystemProxySettingsFile settings;
    for (const char* path : { "/endless-script", "/trickled-script" }) {
        SCOPED_TRACE(path);
        settings.write("{'ProxyAutoConfigEnable': 1, 'ProxyAutoConfigURLString': '" + server->url(path) + "'}");
        // A request that waited for the script past its limits would end at its own time-out, as
        // a failure; however slow the machine, only the script's limits let it finish.
        auto request = HTRequest::requestWithURL(urlOf(server->url("/chunked-identity")));
        request->setTimeOutSeconds(10 * net::PACLimits().downloadSeconds);
        auto recorder = runRequest(request, GetParam());
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(recorder->count("finished"), 1);
        EXPECT_FALSE(request->proxyHost());
    }
    EXPECT_EQ(HTRequest::sharedQueue()->maxConcurrentOperationCount(), 4);
}

namespace proxy_script_tests {

// Counts the loads of a group that have ended, its own among them when it belongs to the group.
class TimedRecorder : public Recorder {
public:
    enum class Membership { InGroup, Outside };
    TimedRecorder(std::shared_ptr<std::atomic<int>> groupEnded, Membership membership)
        : m_groupEnded(std::move(groupEnded))
        , m_membership(membership)
    {
    }
    void requestFinished(HTRequest& request) override
    {
        stamp();
        Recorder::requestFinished(request);
    }
    void requestFailed(HTRequest& request) override
    {
        stamp();
        Recorder::requestFailed(request);
    }

private:
    void stamp()
    {
        if (m_membership == Membership::InGroup)
            ++*m_groupEnded;
    }
    std::shared_ptr<std::atomic<int>> m_groupEnded;
    Membership m_membership;
};

} // namespace proxy_script_tests

// Scripts that never end hold neither the network thread nor one another: eight loads that wait for
// such a script each end, timed out, at their own deadline (a load that waited for the script's own
// time limit instead would then go on without a proxy and succeed), and a load without a script
// started meanwhile gets its answer.
TEST(ProxyAutoConfigurationScripts, LoadsWaitingForLoopingScriptsEndTogetherAtTheirDeadlinesAndOthersGoOn)
{
    using proxy_script_tests::TimedRecorder;
    auto servers = Servers::start();
    auto scriptPath = servers.nginx->root() / "looping.pac";
    test::writeFile(scriptPath, "function FindProxyForURL(u, h) { for (;;) {} }");
    auto scriptURL = ns::URL::fileURLWithPath(scriptPath.string());

    // Well before a script's own limit, so that which of the two ended a load is never in doubt.
    const double deadline = net::PACLimits().seconds / 4;
    ASSERT_LT(3 * deadline, net::PACLimits().seconds);
    constexpr int kLoads = 8;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto queue = ns::OperationQueue::create("looping scripts");
    queue->setMaxConcurrentOperationCount(kLoads);
    queue->setSuspended(true);
    std::vector<std::shared_ptr<HTRequest>> loads;
    std::vector<std::shared_ptr<TimedRecorder>> recorders;
    for (int i = 0; i < kLoads; ++i) {
        auto request = HTRequest::requestWithURL(urlOf(servers.url(Scheme::HTTP, "/ok.txt")));
        request->setPACurl(scriptURL);
        request->setDeadline(ns::Seconds(deadline));
        request->setTimeOutSeconds(60);
        auto recorder = std::make_shared<TimedRecorder>(ended, TimedRecorder::Membership::InGroup);
        request->setDelegate(recorder);
        loads.push_back(request);
        recorders.push_back(recorder);
        queue->addOperation(request);
    }
    queue->setSuspended(false);
    ASSERT_TRUE(runMainUntil(
        [&] { return std::all_of(loads.begin(), loads.end(), [](auto& load) { return load->isExecuting(); }); }));

    // Started after the eight, it reaches the network thread after each of them has handed its
    // script on.
    auto other = HTRequest::requestWithURL(urlOf(servers.url(Scheme::HTTP, "/ok.txt")));
    auto otherRecorder = std::make_shared<TimedRecorder>(ended, TimedRecorder::Membership::Outside);
    other->setDelegate(otherRecorder);
    other->startAsynchronous();

    ASSERT_TRUE(runMainUntil([&] { return ended->load() == kLoads && otherRecorder->done.load(); }));
    ASSERT_FALSE(other->error()) << other->error()->description();
    EXPECT_EQ(body(*other), "ok\n");
    for (int i = 0; i < kLoads; ++i) {
        SCOPED_TRACE("load " + std::to_string(i));
        ASSERT_TRUE(loads[i]->error());
        EXPECT_EQ(loads[i]->error()->code(), HTRequestTimedOutErrorType) << loads[i]->error()->description();
        EXPECT_EQ(recorders[i]->count("finished"), 0);
    }
}

// A request cancelled while its proxy script runs says so; it does not go on, with or without a
// proxy.
TEST(ProxyAutoConfigurationScripts, ARequestCancelledWhileItsScriptRunsSaysItWasCancelled)
{
    auto servers = Servers::start();
    test::writeFile(servers.nginx->root() / "looping.pac", "function FindProxyForURL(u, h) { for (;;) {} }");
    SystemProxySettingsFile settings;
    settings.write(
        "{'ProxyAutoConfigEnable': 1, 'ProxyAutoConfigURLString': '" + servers.nginx->url("/looping.pac") + "'}");
    ns::LogCapture log;
    auto target = servers.url(Scheme::HTTP, "/ok.txt");
    auto request = HTRequest::requestWithURL(urlOf(target));
    auto recorder = std::make_shared<Recorder>();
    request->setDelegate(recorder);
    request->startAsynchronous();
    // nginx logs the script's download once it has sent it: the script runs (for up to its time
    // limit) from then on.
    auto served = [&] {
        auto lines = servers.nginx->accessLog();
        return std::any_of(lines.begin(), lines.end(), [](auto& line) { return line.ends_with("/looping.pac"); });
    };
    ASSERT_TRUE(runMainUntil(served));
    request->cancel();
    auto aboutTheRequest = [&] {
        std::vector<std::string> found;
        for (auto& message : log.messages()) {
            if (message.find(target) != std::string::npos)
                found.push_back(message);
        }
        return found;
    };
    ASSERT_TRUE(runMainUntil([&] { return !aboutTheRequest().empty(); }));
    for (auto& message : aboutTheRequest()) {
        EXPECT_NE(message.find("cancelled"), std::string::npos) << message;
        EXPECT_EQ(message.find("without a proxy"), std::string::npos) << message;
    }
    EXPECT_EQ(recorder->count("finished"), 0);
}
