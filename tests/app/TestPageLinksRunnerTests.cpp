// The link buttons of the test pages, pressed in the runner on a new device: Download opens the
// store's sheet for the item, Play plays the video full screen, Weibo and Website ask before the
// link leaves for the browser.
#include "AppTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kVideo = "http://127.0.0.1:9/camp.mp4";
constexpr const char* kWeibo = "http://weibo.com/u/1#weibo";
constexpr const char* kWebsite = "http://www.example.com/camp";

// A new device whose application keeps a test list of three promotion pages (as the list downloaded
// at an earlier launch).
struct DeviceWithTestList {
    explicit DeviceWithTestList(const std::string& idiom)
        : idiom(idiom)
    {
        auto caches = device / "Applications/com.quorvel.veltrane/Library/Caches";
        fs::create_directories(caches);
        test::writeFile(caches / "testlist",
            std::string(R"([{"title": "Summer camp", "content": "Come along", "is_banner": true, )")
                + R"("website": "https://itunes.apple.com/app/id614285937#appstore-614285937", "video": ")" + kVideo
                + R"("}, {"title": "Follow us", "content": "News", "is_banner": true, "phone": "10086", "website": ")"
                + kWeibo
                + R"("}, {"title": "Our site", "content": "More", "is_banner": true, "phone": "10086", "website": ")"
                + kWebsite + "\"}]");
    }
    test::ProcessResult run(const std::string& script) const
    {
        return test::run(
            { test::runnerBinary(), "--device", device.string(), "--idiom", idiom, "--now", "2026-03-04 10:30", "-" },
            script);
    }
    test::TempDir dir;
    fs::path device { dir / "device" };
    std::string idiom;
};

} // namespace

class TestPageLinksRunner : public ::testing::TestWithParam<const char*> { };

TEST_P(TestPageLinksRunner, DownloadOpensTheStoreSheetPlayPlaysAndLinksAskFirst)
{
    DeviceWithTestList phone(GetParam());
    auto result = phone.run("tap Got It\ntests\nadvance 1\n"
                            "tap Download\nadvance 1\ntree\ntap Done\nadvance 1\n"
                            "tap Play\nadvance 1\ntree\ntap Done\nadvance 1\n"
                            "tests 1\nadvance 1\ntap Weibo\nadvance 1\nalert\npress Open\nadvance 1\n"
                            "tests 2\nadvance 1\ntap Website\nadvance 1\nalert\npress Cancel\nadvance 1\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The store's sheet shows the item of the link's "#appstore-" number; the player plays the
    // page's video.
    EXPECT_NE(result.out.find("\"App Store item 614285937\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(std::string("\"Playing\\n") + kVideo + "\""), std::string::npos) << result.out;
    // Weibo and Website each asked; only the link the person let go reached the system.
    size_t asked = 0;
    for (size_t at = result.out.find("alert: Open Link"); at != std::string::npos;
         at = result.out.find("alert: Open Link", at + 1))
        ++asked;
    EXPECT_EQ(asked, 2u) << result.out;
    EXPECT_EQ(test::readFile(phone.device / "OpenedURLs.log"), std::string(kWeibo) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Idioms, TestPageLinksRunner, ::testing::Values("phone", "pad"));

// A test page mailed from its share sheet carries its picture and nothing else: no empty file
// beside it.
TEST(TestPageMail, TheMailCarriesThePictureAlone)
{
    DeviceWithTestList phone("phone");
    // The share button is the bar's right button, a picture without a title.
    auto result = phone.run("tap Got It\ntests\nadvance 1\ntap 289 21\nadvance 1\ntap Mail\nadvance 1\ncomposer\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> attachments;
    for (size_t at = result.out.find("attachment: "); at != std::string::npos;
         at = result.out.find("attachment: ", at + 1))
        attachments.push_back(result.out.substr(at, result.out.find('\n', at) - at));
    ASSERT_EQ(attachments.size(), 1u) << result.out;
    EXPECT_EQ(attachments[0].rfind("attachment: image.png (image/png, ", 0), 0u) << attachments[0];
}
