#include "AppTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

std::string runner() { return std::string(VELTRANE_BINARY_DIR) + "/runner/veltrane"; }

// The sample a person runs: the exam is added by taps and typing after the blank name is refused,
// and every step leaves a picture at the phone's points times its scale.
TEST(ExamsRunner, TheSampleAddsAnExamByTapsAndTyping)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto result = test::run({ "env", "--chdir=" + dir.path().string(), "TZ=Europe/Berlin", runner(), "--device",
        device.string(), "--now", "2026-03-20 09:00", (test::sourceDir() / "samples/add-an-exam.txt").string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(
        result.out.find("alert: Cannot save\nmessage: Please give the exam a name.\nbutton: OK\n"), std::string::npos)
        << result.out;
    auto store = device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";
    auto rows = test::run({ "sqlite3", store.string(),
        "SELECT name, place, topMost, datetime(date + 978307200, 'unixepoch') FROM Exam" });
    EXPECT_EQ(rows.out, "Linear Algebra|Hall 3|0|2026-03-20 07:00:00\n");
    auto sizes = test::python(R"(
import sys
from PIL import Image
for name in sys.argv[1:]:
    print(name.rsplit("/", 1)[-1], Image.open(name).size)
)",
        { (dir / "exams-empty.png").string(), (dir / "exam-editor.png").string(), (dir / "exams-list.png").string(),
            (dir / "exam-page.png").string(), (dir / "exam-share.png").string() });
    EXPECT_EQ(sizes,
        "exams-empty.png (640, 1136)\nexam-editor.png (640, 1136)\nexams-list.png (640, 1136)\n"
        "exam-page.png (640, 1136)\nexam-share.png (640, 1136)\n");
}

} // namespace

namespace {

TEST(ExamsRunner, MidnightBringsOneNewBadge)
{
    test::TempDir dir;
    auto result = test::run(
        { "env", "--chdir=" + dir.path().string(), "TZ=Europe/Berlin", runner(), "--device", (dir / "phone").string(),
            "--now", "2026-03-20 23:00", (test::sourceDir() / "samples/exam-badge-at-midnight.txt").string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The exams tab's badge in each of the three printouts.
    auto badges = test::python(R"PY(
import re, sys
for line in sys.stdin.read().splitlines():
    if line.strip().startswith("CNumberBadgeView (130 "):
        found = re.search(r'"(\d+)"', line)
        print(found.group(1) if found else "-")
)PY",
        {}, result.out);
    EXPECT_EQ(badges, "2\n1\n1\n");
}

} // namespace
