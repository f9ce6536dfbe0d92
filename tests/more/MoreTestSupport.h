#pragma once

#include "dev/Device.h"
#include "kit/QVConfig.h"
#include "kit/QVHonoredAppsProvider.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"
#include "support/InstalledSchemes.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/AlertView.h"
#include "ui/Application.h"
#include "ui/URLRouter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace moretest {

// A device of its own folder: device.plist written by plistlib from `extraKeys` (a Python dict
// literal's inside, e.g. "'payments': {'allowed': False}"), the donation products configured as
// the application configures them. What the device leaves in the process (alerts still up, schemes
// it handles, its defaults and traits, the honored-apps feed and its sort) goes with it.
struct Device {
    explicit Device(
        const std::string& idiom = "phone", const std::string& extraKeys = {}, const std::string& version = "7.0")
        : previousDevice(dev::Device::current())
    {
        forgetHonoredApps();
        ns::Sandbox::setDeviceRoot(root.path().string());
        test::writePlistWithPython(root / dev::Device::kFileName,
            "{'idiom': '" + idiom + "', 'systemVersion': '" + version + "'"
                + (extraKeys.empty() ? std::string() : ", " + extraKeys) + "}");
        auto device = dev::Device::load(root.path().string());
        EXPECT_FALSE(device.isError());
        dev::Device::setCurrentForTesting(device.release());
        ns::UserDefaults::resetStandardUserDefaults();
        ns::Dictionary configs;
        configs.set(QVAppKitDonatePurchase1ProductID, "com.quorvel.veltrane.donate.product.001");
        configs.set(QVAppKitDonatePurchase2ProductID, "com.quorvel.veltrane.donate.product.002");
        configs.set(QVAppKitDonatePurchase3ProductID, "com.quorvel.veltrane.donate.product.003");
        QVConfig::defaultConfig().setConfigs(std::move(configs));
    }
    ~Device()
    {
        for (auto& alert : ui::AlertView::visibleAlerts())
            alert->dismissWithClickedButtonIndex(alert->cancelButtonIndex(), false);
        m_schemes.clear();
        environment.runUntilIdle();
        forgetHonoredApps();
        ns::UserDefaults::resetStandardUserDefaults();
        dev::Device::setCurrentForTesting(previousDevice);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // An application that handles `scheme` is installed on the device while it lives.
    void installAppForScheme(const std::string& scheme)
    {
        m_schemes.push_back(std::make_unique<test::InstalledSchemes>(std::vector<std::string> { scheme }));
    }

    dev::Device previousDevice;
    test::TempDir root;
    ns::TestEnvironment environment { 794916000 };

private:
    // The provider lives for the process and answers from what it holds: loads and sorts a case
    // started run out first (they would land in the next case, sorted against this case's
    // schemes), then what they left is dropped.
    static void forgetHonoredApps()
    {
        auto& provider = QVHonoredAppsProvider::defaultProvider();
        EXPECT_TRUE(ns::RunLoop::main()->runUntilForTesting(
            ns::RunLoopDefaultMode, [&] { return !provider.isBusyForTesting(); }, 20));
        provider.resetForTesting();
    }

    std::vector<std::unique_ptr<test::InstalledSchemes>> m_schemes;
};

} // namespace moretest
