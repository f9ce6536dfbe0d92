#include "AppTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

void makeDevice(const std::filesystem::path& root, const std::string& capabilities)
{
    std::filesystem::create_directories(root);
    test::writePlistWithPython(
        root / "device.plist", "{'name': 'Lin', 'idiom': 'phone', 'capabilities': " + capabilities + "}");
}

} // namespace

TEST(ShareRunner, MailAndTextMessagesSentByThePersonAreInTheOutbox)
{
    test::TempDir dir;
    auto device = dir / "phone";
    makeDevice(device, "['mail', 'sms']");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--now", "2026-03-11 10:00", "-" },
        "kitshare mail Spring 课程表\ncomposer cancel\nkitshare mail Autumn\ncomposer send\n"
        "kitshare sms Exam on <b>Monday</b>\ncomposer send\ncomposer\n");
    // The last "composer" finds none open: each answer closed its composer.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("no mail or message composer is open"), std::string::npos) << result.err;
    auto out = test::python(R"(
import email, email.policy, sys, os
box = sys.argv[1]
print(sorted(os.listdir(box)))
for name in sorted(os.listdir(box)):
    m = email.message_from_binary_file(open(os.path.join(box, name), 'rb'), policy=email.policy.default)
    body = m.get_body(('html', 'plain'))
    print(m['X-Message-Kind'], m['subject'], '<strong>Autumn</strong>' in body.get_content(), repr(body.get_content()[:7]))
)",
        { (device / "Outbox").string() });
    EXPECT_EQ(out, "['1.eml', '2.eml']\nmail Autumn True '<style>'\nsms  False 'Exam on'\n");
}

TEST(ShareRunner, WithoutAccountOrMessagesThePersonIsTold)
{
    test::TempDir dir;
    auto device = dir / "phone";
    makeDevice(device, "[]");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "-" },
        "kitshare mail T\nalert\npress Set Up\nmailapp\nkitshare sms B\nalert\npress OK\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("No Email Account"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Messages Not Available"), std::string::npos) << result.out;
    auto url = result.out.substr(result.out.find("mailto:"));
    url = url.substr(0, url.find('\n'));
    EXPECT_EQ(test::python("import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); "
                           "print(p.scheme, u.parse_qs(p.query, keep_blank_values=True))",
                  { url }),
        "mailto {'subject': [''], 'body': ['']}\n");
    EXPECT_FALSE(std::filesystem::exists(device / "Outbox"));
}

// The sharing screens shown modally are wrapped like the More screens: their bar is the device's
// own navigation bar, not the platform's plain one.
TEST(ShareRunner, TheSignInPageComesInTheMoreScreensNavigation)
{
    for (const char* idiom : { "phone", "pad" }) {
        SCOPED_TRACE(idiom);
        test::TempDir dir;
        auto result = test::run({ test::runnerBinary(), "--device", (dir / "device").string(), "--idiom", idiom,
                                    "--now", "2026-03-11 10:00", "-" },
            "tap Got It\nkitshare signin Spring\nadvance 1\ntree\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::string bar = std::string(idiom) == "pad" ? "IPNavigationBar (" : "VLNavigationBar (";
        // The page's title is on a bar of that class: the last bar of the tree before the title is one
        // (the tabs' own bars come earlier in the tree).
        auto title = result.out.find("\"Sign In to Weibo\"");
        ASSERT_NE(title, std::string::npos) << result.out;
        auto last = result.out.rfind("NavigationBar (", title);
        ASSERT_NE(last, std::string::npos) << result.out;
        auto lineStart = result.out.rfind('\n', last) + 1;
        auto line = result.out.substr(lineStart, last + std::string("NavigationBar (").size() - lineStart);
        EXPECT_EQ(line.substr(line.find_first_not_of(' ')), bar);
    }
}

// Pictures of the sharing screens a person meets, on the phone and the pad, kept in the build
// folder's share-pictures/: the nearby overlay searching, the sign-in page, the mail and message
// composers, the Weibo composer.
TEST(ShareRunner, PicturesOfTheSharingScreens)
{
    test::KeptPictures pictures("share-pictures");
    for (const char* idiom : { "phone", "pad" }) {
        SCOPED_TRACE(idiom);
        test::TempDir dir;
        auto device = dir / "device";
        std::filesystem::create_directories(device);
        test::writePlistWithPython(device / "device.plist",
            std::string("{'name': 'Lin', 'idiom': '") + idiom + "', 'capabilities': ['mail', 'sms']}");
        // Signed in to Sina Weibo until 2100, so the share opens the composer: the phone's light box,
        // the pad's form sheet.
        auto preferences = device / "Applications/com.quorvel.veltrane/Library/Preferences";
        std::filesystem::create_directories(preferences);
        test::writePlistWithPython(preferences / "com.quorvel.veltrane.plist",
            "{'QVShareServiceSinaWeiboVerified': True, 'QVShareServiceSinaWeiboAccessToken': '2.00Token', "
            "'QVShareServiceSinaWeiboUID': '1904178193', 'QVShareServiceSinaWeiboExpireTime': 4102444800}");
        auto picture
            = [&](const std::string& what) { return (pictures / (std::string(idiom) + "-" + what + ".png")).string(); };
        auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--now", "2026-03-11 10:00", "-" },
            "tap Got It\nshare nearby\nadvance 1\nscreenshot " + picture("nearby-searching")
                + "\ntap Close\nadvance 1\nkitshare signin Spring\nadvance 1\nscreenshot " + picture("signin")
                + "\ntap Close\nadvance 1\nkitshare mail Spring term 课程表\nadvance 1\nscreenshot " + picture("mail")
                + "\ncomposer cancel\nadvance 1\nkitshare sms Exam on Monday, room 101\nadvance 1\nscreenshot "
                + picture("sms")
                + "\ncomposer cancel\nadvance 1\nkitshare weibo Spring term 课程表 😀\nadvance 1\nscreenshot "
                + picture("weibo-composer") + "\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        for (const char* what : { "nearby-searching", "signin", "mail", "sms", "weibo-composer" }) {
            EXPECT_EQ(test::python(
                          "import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)", { picture(what) }),
                std::string(idiom) == "pad" ? "2048 1536\n" : "640 1136\n")
                << what;
        }
    }
}
