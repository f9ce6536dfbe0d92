/*
 * Checks how the iCloud container and the device identifier follow device.plist. The tests rewrite
 * that file in a temporary device root and ask again within the same process, so an answer
 * remembered from an earlier file would show up as a failure. A container is expected only when
 * the file holds both a string path and a token that is not empty.
 */
#include "dev/UbiquityContainer.h"
#include "ns/Sandbox.h"

#include "../support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace dev;

TEST(UbiquityContainer, TheContainerExistsOnlyWhileSomebodyIsSignedIn)
{
    test::TempDir root;
    test::TempDir shared;
    ns::Sandbox::setDeviceRoot(root.path().string());
    // Lies outside the device root, so an absolute path is told apart from the relative 'cloud',
    // which has to resolve against the root.
    std::string container = (shared / "iCloud").string();
    struct Case {
        const char* name;
        std::string plist;
        std::optional<std::string> expected;
    };
    Case cases[] = {
        { "no device.plist", "", std::nullopt },
        { "no container named", "{'name': 'x'}", std::nullopt },
        { "signed out (no token)", "{'ubiquityContainer': '" + container + "'}", std::nullopt },
        { "signed out (empty token)", "{'ubiquityContainer': '" + container + "', 'ubiquityIdentityToken': ''}",
            std::nullopt },
        { "signed in", "{'ubiquityContainer': '" + container + "', 'ubiquityIdentityToken': 'user-1'}", container },
        { "relative to the device root", "{'ubiquityContainer': 'cloud', 'ubiquityIdentityToken': 'user-1'}",
            (root / "cloud").string() },
        { "not a string", "{'ubiquityContainer': 7, 'ubiquityIdentityToken': 'user-1'}", std::nullopt },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Takes away the file of the case before. An empty plist text means that none is written
        // in its place, which is how the first case runs without a device.plist.
        std::filesystem::remove(root / "device.plist");
        if (!item.plist.empty())
            test::writePlistWithPython(root / "device.plist", item.plist);
        auto url = UbiquityContainer::URLForUbiquityContainerIdentifier();
        EXPECT_EQ(url, item.expected);
        // The test creates neither container folder itself, so an answer must come with the
        // directory already made.
        if (url) {
            EXPECT_TRUE(std::filesystem::is_directory(*url));
        }
        // Only the default container exists.
        EXPECT_EQ(UbiquityContainer::URLForUbiquityContainerIdentifier("com.other"), std::nullopt);
    }
    // Signing in as somebody else changes the token at once.
    test::writePlistWithPython(
        root / "device.plist", "{'ubiquityContainer': '" + container + "', 'ubiquityIdentityToken': 'user-2'}");
    EXPECT_EQ(UbiquityContainer::ubiquityIdentityToken(), "user-2");
}

TEST(UbiquityContainer, TheDeviceIdentifierIsMadeOnceAndKeptInDevicePlist)
{
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    test::writePlistWithPython(root / "device.plist", "{'name': 'Phone A', 'airFolder': '/tmp/air'}");
    auto first = UbiquityContainer::deviceIdentifier();
    ASSERT_FALSE(first.isError());
    EXPECT_EQ(UbiquityContainer::deviceIdentifier().value(), first.value());
    auto stored = test::python("import plistlib, sys\nd = plistlib.load(open(sys.argv[1], 'rb'))\n"
                               "print(d['ubiquityDeviceID'], d['name'], d['airFolder'])",
        { (root / "device.plist").string() });
    // The identifier is written into the existing file, and the keys that were there before must
    // survive it.
    EXPECT_EQ(stored, first.value() + " Phone A /tmp/air\n");
}
