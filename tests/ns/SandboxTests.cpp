/*
 * Checks that the sandbox turns a device root and an application identifier into a home directory
 * with its standard folders, and that the search paths follow from that home. Root and identifier
 * are set through static calls and hold for the whole process. The tests of the default root
 * therefore run the helper program in a child process and compare what it prints.
 */
#include "ns/Sandbox.h"

#include "ns/FileManager.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(Sandbox, LaysOutTheApplicationHomeUnderTheDeviceRoot)
{
    test::TempDir device;
    // The root is given with a trailing slash, and deviceRoot() must answer it without one, or the
    // joined paths would hold a double slash.
    ns::Sandbox::setDeviceRoot(device.path().string() + "/");
    ns::Sandbox::setApplicationIdentifier("com.quorvel.veltrane");
    std::string home = device.path().string() + "/Applications/com.quorvel.veltrane";
    EXPECT_EQ(ns::Sandbox::deviceRoot(), device.path().string());
    EXPECT_EQ(ns::homeDirectory(), home);
    for (const char* folder :
        { "Documents", "Documents/Inbox", "Library", "Library/Caches", "Library/Preferences", "tmp" }) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(std::filesystem::is_directory(home + "/" + folder));
    }
    // Unlike the home directory, the temporary directory ends in a slash.
    EXPECT_EQ(ns::temporaryDirectory(), home + "/tmp/");

    using ns::SearchPathDirectory;
    struct Case {
        SearchPathDirectory directory;
        const char* relative;
    };
    // Application Support is not among the folders checked above: here only its path is compared,
    // not its existence.
    const Case cases[] = {
        { SearchPathDirectory::Document, "Documents" },
        { SearchPathDirectory::Library, "Library" },
        { SearchPathDirectory::Caches, "Library/Caches" },
        { SearchPathDirectory::ApplicationSupport, "Library/Application Support" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(ns::searchPathForDirectoriesInDomains(c.directory, ns::UserDomainMask, ns::ExpandTilde::Yes),
            std::vector<std::string> { home + "/" + c.relative });
        EXPECT_EQ(ns::searchPathForDirectoriesInDomains(c.directory, ns::UserDomainMask, ns::ExpandTilde::No),
            std::vector<std::string> { std::string("~/") + c.relative });
    }
    EXPECT_TRUE(
        ns::searchPathForDirectoriesInDomains(SearchPathDirectory::Document, ns::SystemDomainMask, ns::ExpandTilde::Yes)
            .empty());

    // Another application of the device has a home of its own.
    ns::Sandbox::setApplicationIdentifier("com.example.other");
    // The home is asked for again after the identifier changed, so a home remembered from the
    // first application would fail here.
    EXPECT_TRUE(std::filesystem::is_directory(ns::homeDirectory() + "/Library/Preferences"));
    EXPECT_EQ(ns::homeDirectory(), device.path().string() + "/Applications/com.example.other");
}

TEST(Sandbox, AProcessTakesItsDeviceRootFromTheEnvironment)
{
    test::TempDir device;
    auto result = test::run({ "/usr/bin/env",
        std::string(ns::kDeviceRootEnvironmentVariable) + "=" + device.path().string(), NS_HELPER, "home" });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string home = device.path().string() + "/Applications/" + ns::kDefaultApplicationIdentifier;
    EXPECT_EQ(result.out, device.path().string() + "\n" + home + "\n" + home + "/tmp/\n");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Documents/Inbox"));
}

TEST(Sandbox, WithoutASettingADeviceIsTemporary)
{
    // Removing the variable keeps a value inherited from the shell from choosing the root.
    auto result = test::run({ "/usr/bin/env", "-u", ns::kDeviceRootEnvironmentVariable, NS_HELPER, "home" });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string root = result.out.substr(0, result.out.find('\n'));
    EXPECT_NE(root.find("veltrane-device-"), std::string::npos) << root;
    // The process cleaned up after itself.
    EXPECT_FALSE(std::filesystem::exists(root));
}

} // namespace
