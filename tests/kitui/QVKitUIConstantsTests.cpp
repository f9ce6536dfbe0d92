/*
 * Checks how the kit finds its bundle, its localized words and its named pictures. Each word check
 * first sets the preferred languages through a static call, so the order of those lines matters,
 * and "en" stays set when the first test ends.
 */
#include "cg/Image.h"
#include "kitui/QVKitUIConstants.h"
#include "ns/Bundle.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>

// The kit bundle is the folder inside the application bundle, one object for the process; its
// words come from its own tables in the user's language.
TEST(QVKitUIConstants, BundleIsTheKitFolderAndItsWordsFollowTheLanguage)
{
    auto bundle = QVKitUIConstants::resourceBundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(std::filesystem::path(bundle->bundlePath()).filename(), "QVKitUIResource.bundle");
    EXPECT_EQ(bundle, QVKitUIConstants::resourceBundle());
    EXPECT_TRUE(std::filesystem::is_directory(bundle->bundlePath()));

    ns::Bundle::setPreferredLanguages({ "zh-Hans" });
    EXPECT_EQ(QVKitUIConstants::localizedString("Cancel"), "取消");
    ns::Bundle::setPreferredLanguages({ "en" });
    EXPECT_EQ(QVKitUIConstants::localizedString("Cancel"), "Cancel");
    // A key that the tables lack comes back unchanged, so a caller gets the key as its text and no
    // sign of failure.
    EXPECT_EQ(QVKitUIConstants::localizedString("NoSuchWord"), "NoSuchWord");
}

TEST(QVKitUIConstants, PicturesOfTheTablesExist)
{
    for (const char* name : { "ShareSheetBackground", "ShareSheetActionCancelButtonBackground",
             "ShareSheetActionCancelButtonBackgroundPress", "ShareSheetSeperatorLine",
             "ShareSheetActionDeleteButtonBackground", "ShareSheetActionDeleteButtonBackgroundPress", "ShareSheetMail",
             "ShareSheetMessage", "ShareSheetPhotoLibrary", "ShareSheetSinaWeibo", "ShareSheetWeChat",
             "ShareSheetWeChatTimeline", "ShareSheetAppStore", "ShareSheetNearby", "IconTipCheck", "IconSad" }) {
        SCOPED_TRACE(name);
        auto image = QVKitUIConstants::imageNamed(name);
        ASSERT_TRUE(image);
        EXPECT_GT(image->size().width, 0);
    }
    // The same picture is reachable by its path through the bundle folder, while imageNamed takes
    // the bare name. An unknown name gives a null image.
    EXPECT_TRUE(cg::Image::named("QVKitUIResource.bundle/IconSad.png"));
    EXPECT_FALSE(QVKitUIConstants::imageNamed("NoSuchPicture"));
}
