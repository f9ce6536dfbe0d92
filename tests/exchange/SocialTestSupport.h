#pragma once

#include "AppTestSupport.h"
#include "dev/Device.h"
#include "exchange/social/QVSocial.h"
#include "kit/QVConfig.h"
#include "ns/JSONSerialization.h"
#include "ns/OperationQueue.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"
#include "support/OrientationGuard.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace socialtest {

// 2026-03-11 10:00:00 UTC, as seconds since 2001.
inline constexpr double kNow = 794916000;
inline constexpr double kUnixNow = kNow + 978307200;

// The Sina Weibo application settings of the tests: the API at `apiHost`, a made-up key and secret.
inline ns::Dictionary sinaWeiboConfig(const std::string& apiHost, const std::string& redirect)
{
    ns::Dictionary config;
    config.set(QVSocialSinaWeiboApiUrl, ns::Value(apiHost));
    config.set(QVSocialSinaWeiboAuthorizeUrl, ns::Value("/oauth2/authorize"));
    config.set(QVSocialSinaWeiboAppKey, ns::Value("123456789"));
    config.set(QVSocialSinaWeiboAppSecret, ns::Value("0123456789abcdef0123456789abcdef"));
    config.set(QVSocialSinaWeiboRedirectUrl, ns::Value(redirect));
    return config;
}

inline void writePlist(const std::filesystem::path& path, const ns::Value& value)
{
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(
        path, ns::PropertyListSerialization::dataWithPropertyList(value, ns::PropertyListFormat::XML)->toString());
}

// A device in a fresh folder with the given capabilities and system version, the virtual clock at
// kNow, and the application's defaults in its sandbox.
struct Device {
    explicit Device(std::vector<std::string> capabilities = {}, const std::string& systemVersion = "7.0")
        : environment(kNow)
    {
        ns::Sandbox::setDeviceRoot(root.path().string());
        reset(capabilities, systemVersion);
    }
    void reset(const std::vector<std::string>& capabilities, const std::string& systemVersion)
    {
        ns::Dictionary device;
        device.set("systemVersion", ns::Value(systemVersion));
        ns::Array list;
        for (auto& c : capabilities)
            list.push_back(ns::Value(c));
        device.set("capabilities", ns::Value(list));
        writePlist(root.path() / "device.plist", ns::Value(device));
        dev::Device::setCurrentForTesting(dev::Device::load(root.path().string()).release());
    }
    // The defaults file as Python's plistlib reads it, as JSON (dates and data left out).
    ns::Value storedDefaults() const
    {
        auto path = ns::UserDefaults::standardUserDefaults().path();
        auto out = test::python("import plistlib,json,sys,os\n"
                                "p=sys.argv[1]\n"
                                "d=plistlib.load(open(p,'rb')) if os.path.exists(p) else {}\n"
                                "print(json.dumps(d))\n",
            { path });
        return ns::JSONSerialization::JSONObjectWithBytes(out).valueOr(ns::Value());
    }

    // An application a case launched on this device ends with it.
    ~Device() { apptest::endApplication(environment); }

    test::TempDir root;
    ns::TestEnvironment environment;
    // A case that turns the device leaves it as it found it.
    test::OrientationGuard orientation;
};

// Turns the main run loop until the share queue has run out. Its operations hand their results to
// the main thread and wait there, so the main thread must keep turning while it waits for them.
inline bool shareQueueRanOut(ns::TestEnvironment& environment)
{
    auto queue = QVSocial::sharedInstance().shareQueue();
    return environment.runUntil([&] { return queue->operationCount() == 0; }, 60);
}

inline std::filesystem::path oracleScript() { return test::sourceDir() / "tests/exchange/weibo_oracle.py"; }

// Runs the oracle script and parses what it printed.
inline ns::Value oracle(const std::vector<std::string>& args, const std::string& input = {})
{
    auto out = test::python(test::readFile(oracleScript()), args, input);
    auto parsed = ns::JSONSerialization::JSONObjectWithBytes(out);
    EXPECT_FALSE(parsed.isError()) << out;
    return parsed.isError() ? ns::Value() : parsed.release();
}

} // namespace socialtest
