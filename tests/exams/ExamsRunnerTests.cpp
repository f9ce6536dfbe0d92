#include "AppTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace {

// The sample a person runs: the exam is added by taps and typing after the blank name is refused,
// and every step leaves a picture at the phone's points times its scale.
TEST(ExamsRunner, TheSampleAddsAnExamByTapsAndTyping)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto result
        = test::run({ "env", "--chdir=" + dir.path().string(), "TZ=Europe/Berlin", test::runnerBinary(), "--device",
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
    auto result = test::run({ "env", "--chdir=" + dir.path().string(), "TZ=Europe/Berlin", test::runnerBinary(),
        "--device", (dir / "phone").string(), "--now", "2026-03-20 23:00",
        (test::sourceDir() / "samples/exam-badge-at-midnight.txt").string() });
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

namespace {

// The sample where an exam passes its two-hour mark, run as it is (the application away while the
// clock moves) and with the application on screen all the while: in each printout of the view tree,
// the exam rows from the top and the Exams tab's badge. Nothing but the clock moves.
TEST(ExamsRunner, TwoHoursPastAnExamTheNextLeadsAndBadgesTheTab)
{
    auto sample = test::readFile(test::sourceDir() / "samples/exam-two-hours-past.txt");
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        { "away", sample },
        { "on screen", std::regex_replace(sample, std::regex("\n(background|foreground)\n"), "\n") },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::writeFile(dir / "script.txt", c.script);
        auto result = test::run({ "env", "--chdir=" + dir.path().string(), "TZ=Europe/Berlin", test::runnerBinary(),
            "--device", (dir / "phone").string(), "--now", "2026-03-20 09:00", "script.txt" });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto seen = test::python(R"PY(
import re, sys
printouts = sys.stdin.read().split("UIWindow ")[1:]
for tree in printouts:
    rows, badge, cell = [], "-", None
    for line in tree.splitlines():
        found = re.match(r"\s*ExamTableViewCell \(0 ([\d.]+);", line)
        if found:
            cell = float(found.group(1))
        name = re.match(r'\s*UILabel \(20 6; [^)]*\) "(.*)"$', line)
        if name and cell is not None:
            rows.append((cell, name.group(1)))
        if line.strip().startswith("CNumberBadgeView (130 "):
            text = re.search(r'"(\d+)"', line)
            badge = text.group(1) if text else "-"
    print(" ".join(n for _, n in sorted(rows)), badge)
)PY",
            {}, result.out);
        EXPECT_EQ(seen, "Morning Friday -\nFriday Morning 2\n");
    }
}

// The sample that mails an exam: the mail in the Outbox read by Python's email package, its
// picture by PIL, its exchange file decrypted by openssl and walked by plistlib; a second device
// opened with that file adds the exam and lists it.
TEST(ExamsRunner, AMailedExamReachesASecondDevice)
{
    test::TempDir dir;
    auto phone = dir / "phone";
    std::filesystem::create_directories(phone);
    test::writePlistWithPython(phone / "device.plist", "{'name': 'Lin', 'idiom': 'phone', 'capabilities': ['mail']}");
    auto sent
        = test::run({ "env", "--chdir=" + dir.path().string(), "TZ=Europe/Berlin", test::runnerBinary(), "--device",
            phone.string(), "--now", "2026-03-11 10:00", (test::sourceDir() / "samples/mail-an-exam.txt").string() });
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    auto mail = test::python(R"(
import email, email.policy, os, plistlib, subprocess, sys
from PIL import Image
box, out, key = sys.argv[1:4]
names = sorted(os.listdir(box))
print(names)
m = email.message_from_binary_file(open(os.path.join(box, names[0]), "rb"), policy=email.policy.default)
print(m["subject"])
for part in m.iter_attachments():
    path = os.path.join(out, part.get_filename())
    open(path, "wb").write(part.get_content())
    print(part.get_filename(), part.get_content_type())
# The share picture at the phone's scale: the 300-point card, 2 pixels a point.
print(Image.open(os.path.join(out, "image.png")).size[0])
plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.encode().ljust(32, b"\0").hex(),
                        "-iv", "0" * 32, "-in", os.path.join(out, "Final.ivlbak")],
                       check=True, capture_output=True).stdout
archive = plistlib.loads(plain)
objects = archive["$objects"]
top = objects[archive["$top"]["root"].data]
print(objects[top["$class"].data]["$classname"], objects[top["ExamName"].data], repr(objects[top["ExamPlace"].data]))
)",
        { (phone / "Outbox").string(), dir.path().string(), "e83b1f6a09c4d27758ab0f3c" });
    EXPECT_EQ(mail,
        "['1.eml']\nFinal\nimage.png image/png\nFinal.ivlbak application/com.pello.veltrane.backup\n600\n"
        "Exam Final '$null'\n");

    // A second device opens the file from the mail, adds the exam and shows it in its list.
    auto other = dir / "other";
    auto opened = test::run(
        { "env", "--chdir=" + dir.path().string(), "TZ=Europe/Berlin", test::runnerBinary(), "--device", other.string(),
            "--now", "2026-03-11 10:00", "--open", (dir / "Final.ivlbak").string(), "-" },
        "alert\npress Add\nadvance 1\ntap Got It\ntap Exams\nadvance 1\nscreenshot second-device-exams.png\ntree\n");
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    EXPECT_NE(opened.out.find("alert: Add the exam \"Final\"?\nbutton: Cancel\nbutton: Add\n"), std::string::npos)
        << opened.out;
    auto store = other / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";
    auto rows = test::run(
        { "sqlite3", store.string(), "SELECT name, quote(place), datetime(date + 978307200, 'unixepoch') FROM Exam" });
    // No place was typed: the exam has none, and shows that its place is unknown.
    EXPECT_EQ(rows.out, "Final|NULL|2026-03-25 07:00:00\n");
    auto listed = opened.out.substr(opened.out.find("ExamTableViewCell"));
    EXPECT_NE(listed.find("\"Final\""), std::string::npos) << opened.out;
    EXPECT_NE(listed.find("\"Place unknown\""), std::string::npos) << opened.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "second-device-exams.png"));
}

} // namespace

namespace {

// What the exam page's card shows in each printout of the view tree (title, days, date, place), and
// what the list's row shows beside it on the pad (name, place, days).
std::string shownExams(const std::string& trees)
{
    return test::python(R"PY(
import re, sys
def text(line):
    found = re.search(r'"((?:[^"\\]|\\.)*)"', line)
    return found.group(1) if found else ""
lines = sys.stdin.read().splitlines()
for i, line in enumerate(lines):
    if "picture <BackgroundTestTablePaper>" in line and "ExamPageView" in "".join(lines[max(0, i - 3):i]):
        print("page", *(text(l) for l in lines[i + 1:i + 7]), sep="|")
    if line.strip().startswith("ExamTableViewCell"):
        row = [l for l in lines[i + 1:i + 12] if l.strip().startswith("UILabel")]
        print("row", text(row[1]), text(row[3]), text(row[4]), sep="|")
)PY",
        {}, trees);
}

// The same, as the store holds the exam, on the device's day `today` (UTC).
std::string storedExam(const std::filesystem::path& device, const std::string& today, bool pad)
{
    auto store = device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";
    auto row = test::run({ "sqlite3", "-json", store.string(), "SELECT name, place, date FROM Exam" });
    return test::python(R"PY(
import json, sys
from datetime import date, datetime, timedelta, timezone
exam = json.loads(sys.stdin.read())[0]
when = datetime(2001, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=exam["date"])
days = (when.date() - date.fromisoformat(sys.argv[1])).days
place = exam["place"] or "Place unknown"
if sys.argv[2] == "pad":
    print("row", exam["name"], place, days, sep="|")
print("page", exam["name"], days, "In", "d", when.strftime("%B %-d, %Y at %-I:%M %p"), place, sep="|")
)PY",
        { today, pad ? "pad" : "phone" }, row.out);
}

} // namespace

// An exam edited from its page, the page open all the while: the page (and the pad's list beside it)
// shows what the store holds after the save, and after midnight; what the page shares by mail says
// the same. Each field alone: the name, the place, the place erased, the day.
TEST(ExamsRunner, AnEditedExamsPageShowsWhatTheStoreHolds)
{
    struct Case {
        const char* name;
        const char* phoneEdit;
        const char* padEdit;
    };
    const Case cases[] = {
        { "name", "tap Exam name\ntype \\b\\b\\b\\b\\bMidterm\n", "tap Exam name\ntype \\b\\b\\b\\b\\bMidterm\n" },
        { "place", "tap Place\ntype \\b\\b\\b\\b\\b\\bRoom 7\n", "tap Place\ntype \\b\\b\\b\\b\\b\\bRoom 7\n" },
        { "place erased", "tap Place\ntype \\b\\b\\b\\b\\b\\b\n", "tap Place\ntype \\b\\b\\b\\b\\b\\b\n" },
        { "day", "spin day 1\n", "tap March 25, 2026 at 8:00 AM\nadvance 1\nspin day 1\n" },
    };
    for (bool pad : { false, true }) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(pad ? "pad: " : "phone: ") + c.name);
            test::TempDir dir;
            auto device = dir / "device";
            std::string script = std::string("tap Got It\ntap Exams\nadvance 1\ntap Add exam\nadvance 1\n")
                + "tap Exam name\ntype Final\ntap Place\ntype Hall 3\n"
                + (pad ? "tap March 11, 2026 at 8:00 AM\nadvance 1\n" : "") + "spin day 14\ntap Save\nadvance 1\n"
                + (pad ? "tap 300 90\n" : "tap 160 238\n") + "advance 1\ntap Edit\nadvance 1\n"
                + (pad ? c.padEdit : c.phoneEdit)
                + "tap Save\nadvance 1\ntree\n"
                // Midnight passes with the page open.
                + "advance 50400\ntree\n" + "tap Share\nadvance 1\ntap Mail\nadvance 1\ncomposer\n";
            auto result = test::run({ "env", "TZ=UTC", test::runnerBinary(), "--device", device.string(), "--idiom",
                                        pad ? "pad" : "phone", "--language", "en", "--now", "2026-03-11 10:00", "-" },
                script);
            ASSERT_EQ(result.exitCode, 0) << result.err;
            auto mail = result.out.find("[Mail]");
            ASSERT_NE(mail, std::string::npos) << result.out;
            auto midnight = result.out.rfind("UIWindow", mail);
            auto afterSave = result.out.substr(0, midnight);
            auto afterMidnight = result.out.substr(midnight, mail - midnight);
            EXPECT_EQ(shownExams(afterSave), storedExam(device, "2026-03-11", pad));
            EXPECT_EQ(shownExams(afterMidnight), storedExam(device, "2026-03-12", pad));
            // The mail of the page: the stored name, date and days, as on the page.
            auto expected = test::python(R"PY(
import sys
page = sys.stdin.read().splitlines()[-1].split("|")
print("subject: %s" % page[1])
print("<strong>%s</strong><br /><br />%s<br />%s: %s days to go." % (page[1], page[5], page[1], page[2]))
)PY",
                {}, storedExam(device, "2026-03-12", pad));
            auto body = result.out.substr(mail);
            auto subject = expected.substr(0, expected.find('\n'));
            auto texts = expected.substr(expected.find('\n') + 1);
            texts.pop_back();
            EXPECT_NE(body.find(subject), std::string::npos) << body;
            EXPECT_NE(body.find(texts), std::string::npos) << texts << "\n" << body;
        }
    }
}

namespace {

// With no exam, the phone's list shows the Add button in the countdown header's place. A finger
// reaches it as the list opens and after the public tests were shown and left (which puts the
// header back), in English and in Chinese, and it opens the exam editor.
TEST(ExamsRunner, TheEmptyListsAddButtonAnswersAFinger)
{
    struct Case {
        const char* language;
        bool afterThePublicTests;
        std::string gotIt, exams, publicTests, myExams, add, nameField;
    };
    const Case cases[] = {
        { "en", false, "Got It", "Exams", "Public tests", "My exams", "Add exam", "Exam name" },
        { "en", true, "Got It", "Exams", "Public tests", "My exams", "Add exam", "Exam name" },
        { "zh-Hans", true, "知道了", "考试", "公共考试", "我的考试", "添加考试", "考试名称" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + (c.afterThePublicTests ? ", after the public tests" : ", as it opens"));
        test::TempDir dir;
        std::string publicTests
            = c.afterThePublicTests ? "tap " + c.publicTests + "\nadvance 1\ntap " + c.myExams + "\nadvance 1\n" : "";
        auto result = test::run({ test::runnerBinary(), "--device", (dir / "phone").string(), "--language", c.language,
                                    "--now", "2026-03-04 10:30", "-" },
            "tap " + c.gotIt + "\ntap " + c.exams + "\nadvance 1\n" + publicTests + "tap " + c.add
                + "\nadvance 1\ntree\n");
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("\"" + c.nameField + "\""), std::string::npos) << "no exam editor\n" << result.out;
    }
}

} // namespace
