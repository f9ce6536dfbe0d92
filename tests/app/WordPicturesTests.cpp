// Pictures that carry words (screen titles drawn as pictures, labelled buttons) are read as text:
// each is found in the device's language, as the string tables are.
#include "AppTestSupport.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "support/RegionGuard.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The pictures with words, as the art scripts list them when they draw them: their names as the
// screens ask for them.
std::vector<std::string> wordPictures()
{
    std::vector<std::string> names;
    std::istringstream lines(test::readFile(test::sourceDir() / "scripts" / "picture-words.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#')
            names.push_back(line.substr(0, line.find('\t')));
    }
    return names;
}

// The picture `name` as a device of `language` and `idiom` finds it.
std::shared_ptr<cg::Image> pictureOnDevice(const std::string& name, const char* language, dev::UserInterfaceIdiom idiom)
{
    auto device = dev::Device::defaults(idiom);
    device.setLanguage(language);
    dev::Device::setCurrentForTesting(device);
    cg::Image::clearNamedCacheForTesting();
    return cg::Image::named(name);
}

TEST(WordPictures, EachIsDrawnInTheDevicesLanguage)
{
    test::RegionGuard region { "UTC" };
    apptest::Device device;
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        SCOPED_TRACE(idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone");
        auto names = wordPictures();
        // The titles, list buttons and guides of the screens, the switch, the markers and badges.
        ASSERT_GE(names.size(), 30u);
        for (auto& name : names) {
            SCOPED_TRACE(name);
            auto english = pictureOnDevice(name, "en", idiom);
            auto chinese = pictureOnDevice(name, "zh-Hans", idiom);
            ASSERT_TRUE(english);
            ASSERT_TRUE(chinese);
            // The same place on the screen: the same size, other words in it.
            EXPECT_EQ(chinese->size(), english->size());
            EXPECT_EQ(chinese->scale(), english->scale());
            EXPECT_NE(chinese->pixels(), english->pixels()) << "the Chinese device reads the English picture";
            EXPECT_EQ(english->localization(), "en");
            EXPECT_EQ(chinese->localization(), "zh-Hans");
        }
    }
}

} // namespace

// The list is whole: every picture of a language folder of the bundles is on it, so the screens'
// language checks know every picture a person reads.
TEST(WordPictures, TheArtScriptsListEveryPictureOfALanguage)
{
    auto listed = wordPictures();
    std::set<std::string> names(listed.begin(), listed.end());
    static const std::regex variant(R"((@2x)?(~ipad)?\.png$)");
    auto app = test::sourceDir() / "resources" / "Veltrane.app";
    int seen = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(app)) {
        auto folder = entry.path().parent_path();
        if (entry.path().extension() != ".png" || folder.extension() != ".lproj")
            continue;
        ++seen;
        auto bundle = std::filesystem::relative(folder.parent_path(), app);
        std::string name = std::regex_replace(entry.path().filename().string(), variant, "");
        std::string path = bundle == "." ? name : (bundle / name).string();
        EXPECT_TRUE(names.count(path)) << path << " (" << entry.path() << ") is not on scripts/picture-words.txt";
    }
    EXPECT_GT(seen, 0);
}
