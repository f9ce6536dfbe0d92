#pragma once

#include "dev/Device.h"
#include "kit/QVConfig.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/Application.h"

#include <gtest/gtest.h>

#include <string>

namespace moretest {

// A device of its own folder: device.plist written by plistlib from `extraKeys` (a Python dict
// literal's inside, e.g. "'payments': {'allowed': False}"), the donation products configured as
// the application configures them.
struct Device {
    explicit Device(
        const std::string& idiom = "phone", const std::string& extraKeys = {}, const std::string& version = "7.0")
    {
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

    test::TempDir root;
    ns::TestEnvironment environment { 794916000 };
};

} // namespace moretest
