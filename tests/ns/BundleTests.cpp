/*
 * Builds a small application folder on disk and checks how ns::Bundle finds files and translated
 * strings in it. For the fixture tests, SetUp writes the tree with put() and opens it, and
 * expected values go through path(), so both sides of a comparison share one root. The MainBundle
 * tests build or pick their own application folder and reach it through mainBundle(). Preferred
 * languages and the main bundle path are set by static calls on Bundle, so a test that looks up
 * localized content sets the languages first.
 */
#include "ns/Bundle.h"

#include "ns/Log.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>

namespace {

using ns::Bundle;

// GoogleTest constructs a new fixture object for every test, so files and links that one test adds
// to its temporary folder are not there for the next.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The contents overlap on purpose: "Cancel" is in all three main tables, "OnlyRoot" and
        // "OnlyEn" in one each, the icon is both at the root and in en.lproj, and the guide exists
        // only in language folders. The answer therefore shows which place won.
        put("icon.png", "unlocalized icon");
        put("Localizable.strings", "\"OnlyRoot\" = \"from the unlocalized table\";\n\"Cancel\" = \"root cancel\";");
        put("en.lproj/Localizable.strings", "\"Cancel\" = \"Cancel\";\n\"OnlyEn\" = \"English only\";\n");
        put("en.lproj/icon.png", "english icon");
        put("en.lproj/guide.png", "english guide");
        put("zh-Hans.lproj/Localizable.strings", "\"Cancel\" = \"\xE5\x8F\x96\xE6\xB6\x88\";\n\"Empty\" = \"\";");
        put("zh-Hans.lproj/guide.png", "chinese guide");
        // The first entry lacks its semicolon, so parsing can only fail on reaching the second
        // line, which is the line the log message has to name.
        put("zh-Hans.lproj/Broken.strings", "\"a\" = \"b\"\n\"c\" = \"d\";");
        put("images/arrow.png", "arrow");
        put("images/arrow@2x.png", "arrow 2x");
        put("QVKitUIResource.bundle/en.lproj/Localizable.strings", "\"Back\" = \"Go back\";");
        put("QVKitUIResource.bundle/Back.png", "back");
        // The folder has to exist by now, because bundleWithPath() answers null for a path that is
        // missing.
        m_bundle = Bundle::bundleWithPath(path());
        // A fatal failure in SetUp keeps the test body from running, so the tests may use m_bundle
        // without a null check.
        ASSERT_TRUE(m_bundle);
    }

    void put(const std::string& relative, const std::string& contents)
    {
        auto file = m_dir.path() / "App.app" / relative;
        std::filesystem::create_directories(file.parent_path());
        test::writeFile(file, contents);
    }
    // The root is returned without joining, since appending an empty path would add a trailing
    // slash. Joining does not normalize, so "images//arrow.png" and "./icon.png" keep their
    // spelling in expected values.
    std::string path(const std::string& relative = {}) const
    {
        auto p = m_dir.path() / "App.app";
        return relative.empty() ? p.string() : (p / relative).string();
    }

    struct ResourceCase {
        const char* name;
        const char* type;
        const char* subdirectory;
        const char* expected; // relative to the bundle, or null for none
    };
    // Each name, type and folder is found where the case expects it, or not at all.
    void expectResources(std::span<const ResourceCase> cases) const
    {
        for (const ResourceCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / " + c.type + " in " + c.subdirectory);
            auto found = m_bundle->pathForResource(c.name, c.type, c.subdirectory);
            if (!c.expected) {
                // The streamed value is evaluated only when the expectation fails, and then found
                // does hold a path.
                EXPECT_FALSE(found) << *found;
                continue;
            }
            // A failure here leaves only this helper: the remaining cases are skipped, but the
            // calling test goes on.
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, path(c.expected));
        }
    }

    test::TempDir m_dir;
    std::shared_ptr<Bundle> m_bundle;
};

TEST_F(BundleTest, LooksUpStringsInThePreferredLocalizationThenTheDevelopmentOne)
{
    Bundle::setPreferredLanguages({ "zh-Hans" });
    // The root table also has "Cancel", so a localized string beats the unlocalized one. Files go
    // the other way: the root icon.png hides the one in en.lproj.
    EXPECT_EQ(m_bundle->localizedStringForKey("Cancel", ""), "\xE5\x8F\x96\xE6\xB6\x88");
    EXPECT_EQ(m_bundle->localizedStringForKey("OnlyEn", ""), "English only");
    EXPECT_EQ(m_bundle->localizedStringForKey("OnlyRoot", ""), "from the unlocalized table");
    // A key present with an empty translation answers the empty translation.
    EXPECT_EQ(m_bundle->localizedStringForKey("Empty", "default"), "");

    // The bundle is already open and has answered in Chinese, so a language change has to reach
    // existing objects.
    Bundle::setPreferredLanguages({ "en" });
    EXPECT_EQ(m_bundle->localizedStringForKey("Cancel", ""), "Cancel");
}

TEST_F(BundleTest, AMissingKeyAnswersTheDefaultOrTheKey)
{
    Bundle::setPreferredLanguages({ "en" });
    EXPECT_EQ(m_bundle->localizedStringForKey("NoSuchKey", ""), "NoSuchKey");
    EXPECT_EQ(m_bundle->localizedStringForKey("NoSuchKey", "Fallback"), "Fallback");
    EXPECT_EQ(m_bundle->localizedStringForKey("Cancel", "", "NoSuchTable"), "Cancel");
    // The default comes back although Localizable.strings has "Cancel", which shows that an
    // unknown table does not fall back to the main one. The line above cannot show this, as key
    // and English text are equal.
    EXPECT_EQ(m_bundle->localizedStringForKey("Cancel", "x", "NoSuchTable"), "x");
    // A table that does not parse is no table at all, and says so once.
    ns::LogCapture log;
    Bundle::setPreferredLanguages({ "zh-Hans" });
    // "c" stands on a well-formed line, yet it is not found either: one syntax error discards the
    // whole table.
    EXPECT_EQ(m_bundle->localizedStringForKey("c", "", "Broken"), "c");
    EXPECT_EQ(m_bundle->localizedStringForKey("a", "", "Broken"), "a");
    // Two lookups in the broken table give one message, so the failed parse must be remembered.
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_NE(log.messages()[0].find("Broken.strings"), std::string::npos);
    EXPECT_NE(log.messages()[0].find("line 2"), std::string::npos);
}

TEST_F(BundleTest, ChoosesThePreferredLocalization)
{
    EXPECT_EQ(m_bundle->localizations(), (std::vector<std::string> { "en", "zh-Hans" }));
    struct Case {
        std::vector<std::string> preferences;
        std::string expected;
    };
    // "zh-Hans-CN" matches after its region is dropped, while "zh_CN" names no script and must
    // still reach zh-Hans. With "fr" and "en-GB" the first has no folder, so the second decides.
    // No match, or no preference, ends at "en".
    const Case cases[] = {
        { { "zh-Hans" }, "zh-Hans" },
        { { "zh-Hans-CN" }, "zh-Hans" },
        { { "zh_CN" }, "zh-Hans" },
        { { "fr", "en-GB" }, "en" },
        { { "EN" }, "en" },
        { { "fr" }, "en" },
        { {}, "en" },
    };
    for (const Case& c : cases) {
        // front() on an empty vector is undefined, hence the placeholder for the case without
        // preferences.
        SCOPED_TRACE(c.preferences.empty() ? "(none)" : c.preferences.front());
        Bundle::setPreferredLanguages(c.preferences);
        EXPECT_EQ(m_bundle->preferredLocalizations(), std::vector<std::string> { c.expected });
    }
    // The available localizations come first and the preferences second. Without a match the first
    // available one is taken, and with none available the result is empty.
    EXPECT_EQ(Bundle::preferredLocalizationsFromArray({ "de", "fr" }, { "it" }), std::vector<std::string> { "de" });
    EXPECT_TRUE(Bundle::preferredLocalizationsFromArray({}, { "en" }).empty());
}

TEST_F(BundleTest, FindsResourcesByNameTypeAndFolder)
{
    Bundle::setPreferredLanguages({ "zh-Hans" });
    // "../App.app/icon" would lead back to an existing file, yet it must not be found, and neither
    // may an absolute path. A ".bundle" folder is found by its type, unlike the folder named
    // "folder.png" in the links test.
    const ResourceCase cases[] = {
        { "icon", "png", "", "icon.png" },
        { "icon", ".png", "", "icon.png" },
        { "icon.png", "", "", "icon.png" },
        { "guide", "png", "", "zh-Hans.lproj/guide.png" },
        { "arrow", "png", "images", "images/arrow.png" },
        { "images/arrow@2x", "png", "", "images/arrow@2x.png" },
        { "QVKitUIResource", "bundle", "", "QVKitUIResource.bundle" },
        { "QVKitUIResource.bundle", "", "", "QVKitUIResource.bundle" },
        { "QVKitUIResource.bundle/Back", "png", "", "QVKitUIResource.bundle/Back.png" },
        { "icon", "jpg", "", nullptr },
        { "missing", "png", "", nullptr },
        { "../App.app/icon", "png", "", nullptr },
        { "icon", "png", "../App.app", nullptr },
        { "/etc/passwd", "", "", nullptr },
    };
    expectResources(cases);
    Bundle::setPreferredLanguages({ "en" });
    EXPECT_EQ(m_bundle->pathForResource("guide", "png"), path("en.lproj/guide.png"));
    auto url = m_bundle->URLForResource("arrow", "png", "images");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->isFileURL());
    EXPECT_EQ(url->path(), path("images/arrow.png"));
    EXPECT_FALSE(m_bundle->URLForResource("missing", "png"));
    EXPECT_EQ(m_bundle->pathsForResourcesOfType("png", "images"),
        (std::vector<std::string> { path("images/arrow.png"), path("images/arrow@2x.png") }));
    // The unlocalized icon hides the English one.
    auto icons = m_bundle->pathsForResourcesOfType("png");
    // Order counts: root files come before those of the language folder. The arrows are absent
    // because the listing does not descend into images.
    EXPECT_EQ(icons, (std::vector<std::string> { path("icon.png"), path("en.lproj/guide.png") }));
}

TEST_F(BundleTest, NestedBundlesHaveTheirOwnTables)
{
    Bundle::setPreferredLanguages({ "zh-Hans" });
    auto kitPath = m_bundle->pathForResource("QVKitUIResource", "bundle");
    ASSERT_TRUE(kitPath);
    auto kit = Bundle::bundleWithPath(*kitPath);
    ASSERT_TRUE(kit);
    // This compares pointers, so a trailing slash must lead to the same Bundle object and not to a
    // second one.
    EXPECT_EQ(kit, Bundle::bundleWithPath(*kitPath + "/"));
    // Only English exists in the kit, so it serves a Chinese-speaking user too.
    EXPECT_EQ(kit->localizedStringForKey("Back", ""), "Go back");
    // With Chinese preferred, the outer table would give the Chinese text, so "Cancel" here is the
    // key itself: a nested bundle does not ask the one around it.
    EXPECT_EQ(kit->localizedStringForKey("Cancel", ""), "Cancel");
    EXPECT_EQ(m_bundle->localizedStringForKey("Back", ""), "Back");
    EXPECT_FALSE(Bundle::bundleWithPath(path("missing.bundle")));
    EXPECT_FALSE(Bundle::bundleWithPath(path("icon.png")));
}

TEST_F(BundleTest, LinksAndOddNamesAreAnsweredAsTheDiskHasThem)
{
    Bundle::setPreferredLanguages({ "en" });
    // These entries are made after the bundle was opened but before its first lookup. Made later
    // they could be missed, as IsReadOnceForTheRunOfTheApplication shows.
    std::filesystem::create_symlink(path("icon.png"), path("linked.png"));
    std::filesystem::create_directory_symlink(path("images"), path("pictures"));
    std::filesystem::create_symlink(path("gone.png"), path("dangling.png"));
    std::filesystem::create_directories(path("folder.png"));
    // Found paths keep the spelling of the request and the name of the link, not its target. The
    // guide is not found in images because a search in a subfolder does not fall back to the
    // language folders at the top.
    const ResourceCase cases[] = {
        { "linked", "png", "", "linked.png" },
        { "arrow", "png", "pictures", "pictures/arrow.png" },
        { "pictures/arrow@2x", "png", "", "pictures/arrow@2x.png" },
        { "pictures", "", "", "pictures" },
        { "dangling", "png", "", nullptr },
        // A folder is no file, whatever its name says; asked for without a type it is found.
        { "folder", "png", "", nullptr },
        { "folder.png", "", "", "folder.png" },
        { "images/", "", "", "images/" },
        { "images/.", "", "", "images/." },
        { "images//arrow", "png", "", "images//arrow.png" },
        { "./icon", "png", "", "./icon.png" },
        { "guide", "png", "images", nullptr },
        { "arrow", "png", "missing", nullptr },
    };
    expectResources(cases);
    EXPECT_EQ(m_bundle->pathsForResourcesOfType("png", "pictures"),
        (std::vector<std::string> { path("pictures/arrow.png"), path("pictures/arrow@2x.png") }));
}

TEST_F(BundleTest, IsReadOnceForTheRunOfTheApplication)
{
    Bundle::setPreferredLanguages({ "zh-Hans" });
    // These first lookups make the bundle read its folder, so they have to come before the files
    // are added.
    ASSERT_EQ(m_bundle->pathForResource("guide", "png"), path("zh-Hans.lproj/guide.png"));
    ASSERT_EQ(m_bundle->localizations(), (std::vector<std::string> { "en", "zh-Hans" }));
    // The application's bundle does not change while it runs: what was there when it was first
    // looked at is what it answers from.
    put("fr.lproj/guide.png", "french guide");
    put("late.png", "added later");
    EXPECT_EQ(m_bundle->localizations(), (std::vector<std::string> { "en", "zh-Hans" }));
    EXPECT_FALSE(m_bundle->pathForResource("late", "png"));
    EXPECT_EQ(m_bundle->pathForResource("icon", "png"), path("icon.png"));
}

TEST(MainBundle, FollowsTheResourcesSetting)
{
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "Veltrane.app/en.lproj");
    test::writeFile(dir.path() / "Veltrane.app/en.lproj/Localizable.strings", "\"Hello\" = \"Hello from the test\";");
    ::setenv(ns::kResourcesEnvironmentVariable, dir.path().c_str(), 1);
    Bundle::setMainBundlePath("");
    Bundle::setPreferredLanguages({ "en" });
    // The variable names the folder that holds Veltrane.app, not the application folder itself.
    EXPECT_EQ(Bundle::mainBundle()->bundlePath(), (dir.path() / "Veltrane.app").string());
    EXPECT_EQ(Bundle::mainBundle()->localizedStringForKey("Hello", ""), "Hello from the test");

    // A main bundle whose folder is missing still answers keys.
    Bundle::setMainBundlePath((dir.path() / "Nowhere.app").string());
    // Unlike bundleWithPath(), mainBundle() still gives a usable object when the folder is
    // missing.
    EXPECT_EQ(Bundle::mainBundle()->localizedStringForKey("Hello", ""), "Hello");
    EXPECT_TRUE(Bundle::mainBundle()->infoDictionary().empty());
}

TEST(MainBundle, IsTheApplicationOfTheSourceTree)
{
    ::unsetenv(ns::kResourcesEnvironmentVariable);
    Bundle::setMainBundlePath("");
    auto main = Bundle::mainBundle();
    // With the variable unset, the application folder in the source tree is used, so the values
    // below must change along with its info dictionary. The version is only checked to be a
    // string, so a new version number does not break the test.
    EXPECT_EQ(main->bundlePath(), test::sourceDir().string() + "/resources/Veltrane.app");
    EXPECT_EQ(main->bundleIdentifier(), "com.quorvel.veltrane");
    EXPECT_EQ(main->objectForInfoDictionaryKey("CFBundleName").string(), "Veltrane");
    EXPECT_TRUE(main->objectForInfoDictionaryKey("CFBundleShortVersionString").isString());
    EXPECT_EQ(main->developmentLocalization(), "en");
}

TEST(MainBundle, FillsLocalizedFormatsSafely)
{
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "Veltrane.app/en.lproj");
    test::writeFile(dir.path() / "Veltrane.app/en.lproj/Localizable.strings",
        "\"RepeatWeeks\" = \"Every %d weeks\";\n"
        "\"ShareText\" = \"%2$@ shared %1$d courses\";\n"
        "\"Duration\" = \"%.1f hours\";\n"
        "\"WrongSpecifier\" = \"%@ weeks and %d\";\n");
    Bundle::setMainBundlePath((dir.path() / "Veltrane.app").string());
    Bundle::setPreferredLanguages({ "en" });
    EXPECT_EQ(ns::localizedString("RepeatWeeks"), "Every %d weeks");
    EXPECT_EQ(ns::localizedString("Missing"), "Missing");
    EXPECT_EQ(ns::localizedStringWithFormat("RepeatWeeks", 3), "Every 3 weeks");
    // Numbered specifiers pick arguments by position: %2$@ takes "Ann" and %1$d takes 12, so a
    // translation may reorder them.
    EXPECT_EQ(ns::localizedStringWithFormat("ShareText", 12, "Ann"), "Ann shared 12 courses");
    EXPECT_EQ(ns::localizedStringWithFormat("Duration", 1.5f), "1.5 hours");
    // A translation that asks for an object and an extra number where one number is given.
    std::string wrong = ns::localizedStringWithFormat("WrongSpecifier", 3);
    // Only the first eight characters, "3 weeks ", are compared, because the text for the number
    // that was not passed is left open.
    EXPECT_EQ(wrong.substr(0, 8), "3 weeks ") << wrong;
}

} // namespace
