// Pictures that carry words (screen titles drawn as pictures, labelled buttons) are read as text:
// each is found in the device's language, as the string tables are.
#include "AppTestSupport.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "support/RegionGuard.h"

#include <gtest/gtest.h>

namespace {

// The pictures with words of the screens: their names as the screens ask for them.
const char* const kWordPictures[] = {
    "BackgroundHeadVeltraneList", // "Timetables"
    "BackgroundHeadAddNewClass", // "New course"
    "BackgroundHeadEditClass", // "Edit course"
    "BackgroundHeadHistory", // "On this day"
    "Mylist", // "My exams"
    "MylistPress",
    "Testlist", // "Public tests"
    "TestlistPress",
    "BackgroundHeadAddNewTest", // "New exam"
    "BackgroundHeadTest", // "Tests"
    "BackgroundHeadMore", // "More"
    "BackgroundHeadSetting", // "Settings"
    "ButtonHeaderExamEmptyAddNew", // "+ Add exam"
    "ButtonExamEmptyAddNew",
};

// The picture `name` as a device of `language` and `idiom` finds it.
std::shared_ptr<cg::Image> pictureOnDevice(const char* name, const char* language, dev::UserInterfaceIdiom idiom)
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
        for (const char* name : kWordPictures) {
            SCOPED_TRACE(name);
            auto english = pictureOnDevice(name, "en", idiom);
            auto chinese = pictureOnDevice(name, "zh-Hans", idiom);
            ASSERT_TRUE(english);
            ASSERT_TRUE(chinese);
            // The same place on the screen: the same size, other words in it.
            EXPECT_EQ(chinese->size(), english->size());
            EXPECT_EQ(chinese->scale(), english->scale());
            EXPECT_NE(chinese->pixels(), english->pixels()) << "the Chinese device reads the English picture";
        }
    }
}

} // namespace
