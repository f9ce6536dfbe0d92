// Received items at their bound, through the runner as a person uses it: a file of a course opened
// as from mail, the question answered, the week looked at, and the week shared again. What the
// bound lets in is shown within the memory bound with the main thread free; one class more is
// refused with a reason the person reads; what the application writes, every phone reads.
#include "AppTestSupport.h"
#include "RunnerFigures.h"

#include "exchange/ExchangePayload.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using namespace runner_figures;

// The file of one course of `classes` classes, as a compact sender writes it: authored in Python
// and encrypted with openssl under the shared key.
fs::path courseFile(const fs::path& folder, size_t classes)
{
    auto plain = folder / ("course-" + std::to_string(classes) + ".plist");
    auto file = folder / ("course-" + std::to_string(classes) + ".ivlbak");
    if (fs::exists(file))
        return file;
    test::python(test::readFile(test::sourceDir() / "tests/exchange/payloads.py"),
        { "author", "course", plain.string(), "classes-" + std::to_string(classes) });
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto result = test::run({ "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0'), "-in",
        plain.string(), "-out", file.string() });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return file;
}

struct Device {
    explicit Device(fs::path root, std::string idiom, std::string language = "en")
        : root(std::move(root))
        , idiom(std::move(idiom))
        , language(std::move(language))
    {
        // The messenger is installed, so that its share gets as far as the file.
        fs::create_directories(this->root / "URLSchemes");
        for (auto scheme : { "weixin", "wechat" })
            test::writePlistWithPython(this->root / "URLSchemes" / (std::string(scheme) + ".plist"),
                "{'command': ['/usr/bin/python3', '" + (test::sourceDir() / "tests/exchange/messenger.py").string()
                    + "']}");
    }
    test::ProcessResult run(const std::string& script) const
    {
        return test::run({ test::runnerBinary(), "--device", root.string(), "--idiom", idiom, "--language", language,
                             "--now", "2026-03-04 10:30", "-" },
            script);
    }
    std::string sql(const std::string& query) const
    {
        auto result = test::run(
            { "sqlite3", (root / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite").string(), query });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
    fs::path root;
    std::string idiom;
    std::string language;
};

bool chineseDevice(const std::string& language) { return language == "zh-Hans"; }

// The first launch's guide closed, in the device's language.
std::string closeGuide(const std::string& language)
{
    return chineseDevice(language) ? "tap \xe7\x9f\xa5\xe9\x81\x93\xe4\xba\x86\n" : "tap Got It\n";
}

// Opens the file as from mail and answers the question the application asks with Add.
std::string openAndAdd(const fs::path& file, const std::string& language)
{
    return "open " + file.string() + "\nadvance 1\nalert\npress "
        + (chineseDevice(language) ? "\xe6\xb7\xbb\xe5\x8a\xa0" : "Add") + "\nadvance 2\nadvance 2\n";
}

struct Row {
    size_t classes;
    bool added;
};

class ItemsAtBound : public ::testing::TestWithParam<const char*> { };

} // namespace

// A course of as many classes as an item may bring is added and its week is shown within the
// memory bound, no turn holding the main thread, and a tap on one of its classes opens the
// course's page; a course of more is refused before anything is
// asked or stored, and the person reads why, in the device's language.
TEST_P(ItemsAtBound, ACourseAtTheBoundIsShownAndOnePastItIsRefusedWithAReason)
{
    test::TempDir dir;
    const Row rows[] = {
        { ExchangePayload::kMaxClasses, true },
        { ExchangePayload::kMaxClasses + 1, false },
        { 40000, false },
        // As many as the payload's bound of bytes lets in.
        { 60000, false },
    };
    for (auto& row : rows) {
        for (const char* language : { "en", "zh-Hans" }) {
            SCOPED_TRACE(std::to_string(row.classes) + " classes, " + language);
            auto file = courseFile(dir.path(), row.classes);
            ASSERT_LE(fs::file_size(file), ExchangePayload::kMaxSize + 16);
            Device device(dir / (std::to_string(row.classes) + language), GetParam(), language);
            // A refusal is answered by its only button. Once added, a finger taps a class on the
            // week (Tuesday at ten on the phone's scrolled grid, Wednesday at ten on the pad's), and
            // the turn that lays the grid out for the touch counts with the others.
            auto answer = row.added ? openAndAdd(file, language)
                    + (GetParam() == std::string("pad") ? "tap 446 240\n" : "tap 100 200\n") + "advance 1\n"
                                    : "open " + file.string() + "\nadvance 1\nalert\npress "
                    + (chineseDevice(language) ? "\xe5\xa5\xbd" : "OK") + "\nadvance 1\n";
            auto figures = figuresOf(device.run(closeGuide(language) + "figures\n" + answer
                                         + "alert\ntree\nfigures\nscreenshot " + (dir / "week.png").string() + "\n"),
                dir / "none.png", "000000");
            auto& out = figures.result.out;
            expectBounded(figures);
            if (row.added) {
                auto question = chineseDevice(language) ? "alert: \xe6\xb7\xbb\xe5\x8a\xa0\xe8\xaf\xbe\xe7\xa8\x8b"
                                                          "\xe2\x80\x9c"
                                                          "Algebra\xe2\x80\x9d"
                                                        : "alert: Add the course \"Algebra\"?";
                EXPECT_NE(out.find(question), std::string::npos) << out.substr(0, 2000);
                EXPECT_EQ(device.sql("SELECT count(*) FROM CourseClass; SELECT count(*) FROM ClassTime;"),
                    std::to_string(row.classes) + "\n" + std::to_string(row.classes) + "\n");
                // The week shows the course's classes, and the tapped class opened its course's page.
                EXPECT_NE(out.find("\"Algebra\\nNote of Algebra\""), std::string::npos) << out.substr(0, 3000);
                EXPECT_NE(out.find("CoursePageView"), std::string::npos) << out.substr(0, 3000);
                continue;
            }
            // No question: the refusal, with its reason, and nothing stored.
            EXPECT_EQ(out.find("Add the course"), std::string::npos) << out.substr(0, 2000);
            bool chinese = chineseDevice(language);
            auto title
                = chinese ? "alert: \xe6\x97\xa0\xe6\xb3\x95\xe6\xb7\xbb\xe5\x8a\xa0" : "alert: It cannot be added";
            EXPECT_NE(out.find(title), std::string::npos) << out.substr(0, 2000);
            EXPECT_NE(out.find(std::to_string(ExchangePayload::kMaxClasses)), std::string::npos) << out.substr(0, 2000);
            EXPECT_EQ(device.sql("SELECT count(*) FROM CourseClass;"), "0\n");
        }
    }
}

// A timetable that grew past what one file carries (courses received one after another) is not
// written into a file no phone reads: the mail and the messenger share say so, in the device's
// language, and send nothing.
TEST_P(ItemsAtBound, AWeekPastTheReadersBoundIsNotSent)
{
    test::TempDir dir;
    auto file = courseFile(dir.path(), ExchangePayload::kMaxClasses);
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        Device device(dir / language, GetParam(), language);
        bool chinese = chineseDevice(language);
        std::string script = closeGuide(language);
        for (int i = 0; i < 4; ++i)
            script += openAndAdd(file, language);
        script += "share mail\nalert\nadvance 1\npress " + std::string(chinese ? "\xe5\xa5\xbd" : "OK")
            + "\nadvance 1\nshare wechat\nalert\nadvance 1\n";
        auto mailed = device.run(script);
        ASSERT_EQ(mailed.exitCode, 0) << mailed.err;
        EXPECT_EQ(
            device.sql("SELECT count(*) FROM CourseClass;"), std::to_string(4 * ExchangePayload::kMaxClasses) + "\n");
        // The mail's alert names why.
        auto attached = chinese ? "alert: \xe8\xaf\xbe\xe8\xa1\xa8\xe6\x96\x87\xe4\xbb\xb6\xe6\x97\xa0\xe6\xb3\x95"
                                : "alert: The timetable could not be attached";
        EXPECT_NE(mailed.out.find(attached), std::string::npos) << mailed.out.substr(0, 3000);
        EXPECT_NE(mailed.out.find("10 MB"), std::string::npos) << mailed.out.substr(0, 3000);
        auto tooLarge
            = chinese ? "alert: \xe5\x86\x85\xe5\xae\xb9\xe5\xa4\xaa\xe5\xa4\xa7" : "alert: Too large to share";
        EXPECT_NE(mailed.out.find(tooLarge), std::string::npos) << mailed.out.substr(0, 3000);
        EXPECT_FALSE(fs::exists(device.root / "Outbox") && !fs::is_empty(device.root / "Outbox"));
        // Nothing went to the messenger: no record on the pasteboard, no hand-over.
        auto record = device.root / "Pasteboards/general/content";
        EXPECT_FALSE(fs::exists(record) && fs::file_size(record) > 0);
        EXPECT_FALSE(fs::exists(device.root / "messenger.log"));
    }
}

INSTANTIATE_TEST_SUITE_P(Idioms, ItemsAtBound, ::testing::Values("phone", "pad"),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
