// Buttons that show only a picture are found by their name, as a person using the screen reader
// (and the runner's "tap") finds them, on the phone and the pad, in English and in Chinese: what
// each opens is on the screen afterwards.
#include "AppTestSupport.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace namedbuttons {

struct Case {
    const char* name;
    const char* idiom;
    const char* language;
    std::string script;
    // A text of what the button opens.
    const char* opened;
};

TEST(NamedButtonsRunner, PictureButtonsAreFoundByTheirNames)
{
    const Case cases[] = {
        { "the More heart", "phone", "en", "tap Got It\ntap More\nadvance 1\ntap Recommend Veltrane\nadvance 1\n",
            "Rate Us" },
        { "the More heart", "pad", "zh-Hans", "tap 知道了\ntap 更多\nadvance 1\ntap 推荐 Veltrane\nadvance 1\n",
            "给我们评分" },
        { "the Exams plus", "pad", "zh-Hans", "tap 知道了\ntap 考试\nadvance 1\ntap 新建考试\nadvance 1\n",
            "考试名称" },
        { "the Exams plus", "pad", "en", "tap Got It\ntap Exams\nadvance 1\ntap New exam\nadvance 1\n", "Exam name" },
        { "the Exams plus", "phone", "en", "tap Got It\ntap Exams\nadvance 1\ntap New exam\nadvance 1\n", "Exam name" },
        { "the test page's share button", "phone", "en",
            "tap Got It\nwait-network\ntests\nadvance 1\ntap Share this test\nadvance 1\n", "Sina Weibo" },
        { "the test page's share button", "pad", "zh-Hans",
            "tap 知道了\nwait-network\ntests\nadvance 1\ntap 分享这场考试\nadvance 1\n", "新浪微博" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.idiom + ", " + c.language);
        test::TempDir dir;
        auto result = test::run(
            { test::runnerBinary(), "--device", (dir / "device").string(), "--idiom", c.idiom, "--language", c.language,
                "--now", "2026-03-11 18:00", "--feeds", (test::sourceDir() / "samples/feeds").string(), "-" },
            c.script + "tree\n");
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find(std::string("\"") + c.opened + "\""), std::string::npos) << result.out;
    }
}

} // namespace namedbuttons
