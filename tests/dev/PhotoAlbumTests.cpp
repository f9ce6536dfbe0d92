/*
 * Checks the photo album by saving a tiny picture and looking at the result from outside. Each
 * test points the sandbox at a fresh temporary folder and writes a device.plist there, because the
 * album takes its permission from that file and puts its pictures in the Photos folder beside it.
 * The first test has Python's PIL decode the saved files; the second runs a table of plists
 * through one device root.
 */
#include "cg/Image.h"
#include "dev/PhotoAlbum.h"
#include "ns/Sandbox.h"

#include "../support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace dev;

namespace {

// A 3 x 2 picture of opaque primaries and one half-transparent pixel.
std::shared_ptr<cg::Image> smallPicture()
{
    // Pixels are 0xAARRGGBB with the colour already multiplied by alpha. In the last one red 0x40
    // (64) under alpha 0x80 (128) stands for 64 * 255 / 128 = 127.5, which PIL reads back from the
    // file as 128.
    return cg::Image::create(3, 2, { 0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff, 0xff000000, 0x80400000 });
}

} // namespace

TEST(PhotoAlbum, SavedPicturesArePNGFilesNumberedInOrder)
{
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    test::writePlistWithPython(root / "device.plist", "{'photoAlbumAuthorization': 'authorized'}");
    auto first = PhotoAlbum::writeImageToSavedPhotosAlbum(*smallPicture());
    ASSERT_FALSE(first.isError());
    auto second = PhotoAlbum::writeImageToSavedPhotosAlbum(*smallPicture());
    ASSERT_FALSE(second.isError());
    EXPECT_EQ(PhotoAlbum::savedPhotos(), (std::vector<std::string> { first.value(), second.value() }));
    EXPECT_EQ(std::filesystem::path(first.value()).parent_path(), root / "Photos");
    // PIL reads what the album holds: names, size and the unpremultiplied pixels.
    auto seen = test::python("import os, sys\nfrom PIL import Image\n"
                             "for name in sorted(os.listdir(sys.argv[1])):\n"
                             "    im = Image.open(os.path.join(sys.argv[1], name)).convert('RGBA')\n"
                             "    print(name, im.size, list(im.getdata()))\n",
        { (root / "Photos").string() });
    std::string pixels = "[(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 255, 255), "
                         "(0, 0, 0, 255), (128, 0, 0, 128)]";
    EXPECT_EQ(seen, "IMG_0001.png (3, 2) " + pixels + "\nIMG_0002.png (3, 2) " + pixels + "\n");
}

TEST(PhotoAlbum, PermissionComesFromDevicePlistAndARefusalWritesNothing)
{
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    struct Case {
        const char* plist;
        PhotoAuthorizationStatus status;
        bool writes;
    };
    // Where the authorization key is absent, the capabilities list decides: with cameraRoll the
    // album is open, without it restricted. An undetermined permission still writes, so only
    // Denied and Restricted refuse.
    Case cases[] = {
        { "{'photoAlbumAuthorization': 'authorized'}", PhotoAuthorizationStatus::Authorized, true },
        { "{'photoAlbumAuthorization': 'notDetermined'}", PhotoAuthorizationStatus::NotDetermined, true },
        { "{'photoAlbumAuthorization': 'denied'}", PhotoAuthorizationStatus::Denied, false },
        { "{'photoAlbumAuthorization': 'restricted'}", PhotoAuthorizationStatus::Restricted, false },
        { "{'photoAlbumAuthorization': 7}", PhotoAuthorizationStatus::Authorized, true }, // default phone
        { "{'capabilities': ['mail']}", PhotoAuthorizationStatus::Restricted, false },
        { "{'capabilities': ['cameraRoll']}", PhotoAuthorizationStatus::Authorized, true },
        { "{'screen': 'broken'}", PhotoAuthorizationStatus::Restricted, false },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.plist);
        // The cases share one root, so the picture saved by the case before has to go first.
        // Otherwise a refusal would still find one file, and a second success would count two.
        std::filesystem::remove_all(root / "Photos");
        test::writePlistWithPython(root / "device.plist", item.plist);
        EXPECT_EQ(PhotoAlbum::authorizationStatus(), item.status);
        auto saved = PhotoAlbum::writeImageToSavedPhotosAlbum(*smallPicture());
        EXPECT_EQ(saved.isError(), !item.writes);
        EXPECT_EQ(PhotoAlbum::savedPhotos().size(), item.writes ? 1u : 0u);
    }
}
