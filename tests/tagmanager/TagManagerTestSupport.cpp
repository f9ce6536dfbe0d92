/*
 * Runs Python snippets that build containers, decodes the hex they print, and isolates a test from
 * the process's device root, tag stores and logger. A snippet passes through runBuilder and
 * fromHex, and expandContainer then hands the bytes to the library. The isolating types rely on
 * construction and destruction order to put the earlier state back.
 */
#include "tests/tagmanager/TagManagerTestSupport.h"

#include "TagManager/Library/TAGResourceUtil.h"
#include "TagManager/Library/TAGTrackingTags.h"
#include "TagManager/Library/Util/TAGClickReferrerUtil.h"
#include "TagManager/Library/Util/TAGPropertyListUtil.h"
#include "ns/Log.h"
#include "ns/Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tmtest {

namespace {

    // Python modules generated once per test process into a folder that lives as long as it.
    const std::string& generatedModules()
    {
        // Both statics are set up on the first call, the folder before the path that needs it. If
        // protoc fails, the test running at that moment fails, and later calls return the same
        // path without another try.
        static test::TempDir folder;
        static const std::string path = [] {
            auto root = test::sourceDir();
            auto result = test::run({ "protoc", "--python_out=" + folder.path().string(), "-I", root.string(),
                (root / "TagManager/Schema/TAGPTypeSystem.proto").string(),
                (root / "TagManager/Schema/TAGPServing.proto").string(),
                (root / "TagManager/Schema/TAGPResourceWithMetadata.proto").string() });
            EXPECT_EQ(result.exitCode, 0) << result.err;
            return folder.path().string();
        }();
        return path;
    }

} // namespace

std::string runBuilder(const std::string& snippet)
{
    std::string builder = test::readFile(test::sourceDir() / "tests/tagmanager/container_builder.py");
    return test::python(builder + "\n" + snippet, { generatedModules() });
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Reads two digits at a time and drops an odd last character, such as a newline after the hex:
    // "0a1f\n" gives 0x0a and 0x1f.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<uint8_t> buildContainer(const std::string& snippet) { return fromHex(runBuilder(snippet)); }

std::shared_ptr<TAGExpandedResource> expandContainer(const std::string& snippet)
{
    auto bytes = buildContainer(snippet);
    auto expanded = TAGResourceUtil::expandResourceFromBytes(bytes);
    EXPECT_FALSE(expanded.isError()) << (expanded.isError() ? expanded.error().description() : "");
    // A failed expansion has failed the test but not stopped it, so callers must be ready for
    // null.
    return expanded.isError() ? nullptr : expanded.value();
}

OwnDevice::OwnDevice()
    : m_previousRoot(ns::Sandbox::deviceRoot())
{
    ns::Sandbox::setDeviceRoot(m_dir.path().string());
}

// The root is put back before m_dir is destroyed, so it does not point at a removed folder.
OwnDevice::~OwnDevice() { ns::Sandbox::setDeviceRoot(m_previousRoot); }

FreshTagStores::FreshTagStores()
{
    // m_device has already switched the device root, so what is cleared here is not refilled from
    // the earlier device.
    TAGClickReferrerUtil::clearCache();
    TAGArbitraryPixel::clearCache();
}

FreshTagStores::~FreshTagStores()
{
    // Waiting comes first: a write landing after the clearing could bring old entries back, and
    // the device folder must still exist for it.
    EXPECT_TRUE(TAGPropertyListUtil::waitForPendingWritesForTesting());
    TAGClickReferrerUtil::clearCache();
    TAGArbitraryPixel::clearCache();
}

std::vector<std::string> logged(const std::function<void()>& body)
{
    // Declared first and so destroyed last, the guard restores the logger after the capture has
    // ended, even if body throws.
    TagLoggerGuard guard;
    auto logger = std::make_shared<TAGDefaultLogger>();
    logger->setLogLevel(int32_t(TAGLogLevel::Verbose));
    TAGLog::setLogger(logger);
    ns::LogCapture capture;
    body();
    return capture.messages();
}

} // namespace tmtest
