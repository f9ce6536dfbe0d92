// Rows of the timetable store that cannot be read (their overflow chains broken, as a disk that lost
// a write leaves them), seen through every screen and service of the running application that reads
// the store: the week grid, the class list, the exams list and the exams tab's badge, the reminders,
// and the mail export of the week. Each is counted on screen (or in what the runner prints of it)
// against the same device undamaged: only what hangs on the rows is missing.
#include "AppTestSupport.h"

#include "exchange/ExchangePayload.h"
#include "support/PageDamage.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

constexpr const char* kNow = "2026-03-11 18:00";

// Three timetables, Spring, Summer and Autumn (rows 1 to 3), and the default timetable; the courses
// of Spring and of the default timetable take turns: rows 1, 3 and 5
// (Anatomy, Botany, Chemistry) are Spring's, rows 2, 4 and 6 (Dance, Economics, Forestry) belong to
// no timetable. Each course has one class with one time this evening; three exams follow, the
// middle one pinned.
const std::vector<std::string> kCourses = { "Anatomy", "Dance", "Botany", "Economics", "Chemistry", "Forestry" };
const std::vector<std::string> kExams = { "Xenology", "Yachting", "Zoology" };
const std::vector<std::string> kTimetables = { "Spring", "Summer", "Autumn" };

constexpr const char* kFill = R"SQL(
INSERT INTO Veltrane (_pk, tableID, tableName, displayOrder, createdAt, lastModified) VALUES
  (1, 'T-spring', 'Spring', 0, 793000000, 793000000), (2, 'T-summer', 'Summer', 1, 793000000, 793000000),
  (3, 'T-autumn', 'Autumn', 2, 793000000, 793000000);
INSERT INTO Course (_pk, courseID, name, color, colorInfo, shouldAlert, createdAt, lastModified, veltrane) VALUES
  (1, 'c-1', 'Anatomy', 1, '0xEF885A64:0xE44C3764:0xffffff64:0x00000010', 1, 793000001, 793000001, 1),
  (2, 'c-2', 'Dance', 2, '0xF4B99B64:0xEC7E5964:0xffffff64:0x00000010', 1, 793000002, 793000002, NULL),
  (3, 'c-3', 'Botany', 3, '0xFDBA2C64:0xFD842464:0xffffff64:0x00000010', 1, 793000003, 793000003, 1),
  (4, 'c-4', 'Economics', 4, '0xB1D33B64:0x73B02964:0xffffff64:0x00000010', 1, 793000004, 793000004, NULL),
  (5, 'c-5', 'Chemistry', 5, '0xC9DF8764:0x9FC65264:0xffffff64:0x00000010', 1, 793000005, 793000005, 1),
  (6, 'c-6', 'Forestry', 6, '0xA4DCF564:0x62C0EE64:0xffffff64:0x00000010', 1, 793000006, 793000006, NULL);
INSERT INTO CourseClass (_pk, classID, startDate, endDate, weeklyRepeat, course, time)
  SELECT _pk, 'k-' || _pk, 794016000, 804556800, 0, _pk, _pk FROM Course;
INSERT INTO ClassTime (_pk, timeID, dayOfWeek, beginAt, endAt, courseClass)
  SELECT _pk, 't-' || _pk, 3, 68400 + ((_pk - 1) / 2) * 3600, 71400 + ((_pk - 1) / 2) * 3600, _pk FROM Course;
INSERT INTO Exam (_pk, examID, name, place, date, topMost, colorInfo, createdAt, lastModified) VALUES
  (1, 'e-1', 'Xenology', 'Hall A', 796726800, 0, '0x56B7EC64:0x327CDE64', 793000000, 793000000),
  (2, 'e-2', 'Yachting', 'Hall B', 797504400, 1, '0x56B7EC64:0x327CDE64', 793000000, 793000000),
  (3, 'e-3', 'Zoology', 'Hall C', 798368400, 0, '0x56B7EC64:0x327CDE64', 793000000, 793000000);
INSERT OR REPLACE INTO _keys (entity, max)
  VALUES ('Veltrane', 3), ('Course', 6), ('CourseClass', 6), ('ClassTime', 6), ('Exam', 3);
)SQL";

std::filesystem::path storeOf(const std::filesystem::path& device)
{
    return device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";
}

test::ProcessResult runRunner(const std::filesystem::path& device, const std::string& script)
{
    return test::run({ "env", "TZ=UTC", test::runnerBinary(), "--device", device.string(), "--now", kNow }, script);
}

// Turns on the device's class and exam reminders and, with `spring`, makes Spring the current
// timetable, in the application's preferences.
void turnOnReminders(const std::filesystem::path& device, bool spring)
{
    test::python(R"(
import plistlib, sys
path = sys.argv[1]
with open(path, 'rb') as f:
    settings = plistlib.load(f)
settings['com.quorvel.veltrane.settings.notification.class'] = True
settings['com.quorvel.veltrane.settings.notification.exam'] = True
if sys.argv[2] == 'spring':
    settings['VeltraneCurrentVeltraneIDKey'] = 'T-spring'
with open(path, 'wb') as f:
    plistlib.dump(settings, f, fmt=plistlib.FMT_BINARY)
)",
        { (device / "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist").string(),
            spring ? "spring" : "none" });
}

// A device past its first launch holding the rows above, with reminders on and, with `spring`,
// Spring as the current timetable.
void makeDevice(const std::filesystem::path& device, bool spring)
{
    auto first = runRunner(device, "tap Got It\n");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    auto filled = test::run({ "sqlite3", storeOf(device).string(), kFill });
    ASSERT_EQ(filled.exitCode, 0) << filled.err;
    turnOnReminders(device, spring);
}

// What each reader showed of the names, and the numbers that stand for the rows.
struct Seen {
    // reader -> name -> how often it shows
    std::map<std::string, std::map<std::string, size_t>> counts;
    // The class buttons of the week grid, named or not.
    size_t gridCells { 0 };
    std::string examBadge;
    std::string weekClasses;
    // The objects of the mailed timetable file, one line each.
    std::multiset<std::string> exported;
    std::string log;
};

size_t occurrences(const std::string& text, const std::string& word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++count;
    return count;
}

// Reminders (scheduled on the way to the background), the week grid, the class list over it, the
// exams list, the week mailed, then the list of timetables its title opens.
Seen look(const std::filesystem::path& device)
{
    Seen seen;
    auto result = runRunner(device,
        "background\nnotifications\nforeground\nadvance 1\ntree\ntap 31 21\nadvance 1\ntree\ntap Exams\nadvance "
        "1\ntree\ntap Timetable\nadvance 1\nshare mail\ncomposer\ncomposer send\nadvance 1\ntap 160 22\nadvance "
        "1\ntree\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    seen.log = result.err;
    auto& out = result.out;
    std::vector<size_t> trees;
    for (size_t at = out.find("UIWindow ("); at != std::string::npos; at = out.find("UIWindow (", at + 1))
        trees.push_back(at);
    auto mail = out.find("[Mail]");
    EXPECT_EQ(trees.size(), 4u) << out;
    EXPECT_NE(mail, std::string::npos) << out;
    if (trees.size() != 4 || mail == std::string::npos)
        return seen;
    std::map<std::string, std::string> chunks {
        { "reminders", out.substr(0, trees[0]) },
        { "week grid", out.substr(trees[0], trees[1] - trees[0]) },
        { "class list", out.substr(trees[1], trees[2] - trees[1]) },
        { "exams list", out.substr(trees[2], mail - trees[2]) },
        { "timetable list", out.substr(trees[3]) },
    };
    for (auto& [reader, text] : chunks) {
        for (auto& names : { kCourses, kExams, kTimetables }) {
            for (auto& name : names)
                seen.counts[reader][name]
                    = reader == "reminders" ? occurrences(text, name) : occurrences(text, "\"" + name + "\"");
        }
    }
    // The grid's cells: the buttons in the subtree of the grid view.
    std::istringstream grid(chunks["week grid"]);
    size_t gridIndent = std::string::npos;
    for (std::string line; std::getline(grid, line);) {
        size_t indent = line.find_first_not_of(' ');
        if (gridIndent == std::string::npos) {
            if (line.compare(indent, 13, "VeltraneView ") == 0)
                gridIndent = indent;
            continue;
        }
        if (indent <= gridIndent)
            break;
        if (line.compare(indent, 9, "UIButton ") == 0)
            ++seen.gridCells;
    }
    std::smatch match;
    // The badge of the exams tab (the second of four), as the week screen shows it.
    if (std::regex_search(chunks["week grid"], match, std::regex("CNumberBadgeView \\(130 [^)]*\\) \"([0-9]+)\"")))
        seen.examBadge = match[1];
    auto mailText = out.substr(mail, trees[3] - mail);
    if (std::regex_search(mailText, match, std::regex("This week: ([0-9]+) class")))
        seen.weekClasses = match[1];
    // The attached file as openssl opens it and plistlib reads it: each course, class and time.
    auto listed = test::python(R"(
import email, email.policy, plistlib, subprocess, sys
message = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
data = next(part.get_payload(decode=True) for part in message.iter_attachments()
            if (part.get_filename() or '').endswith('.ivlbak'))
plain = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', sys.argv[2], '-iv', '0' * 32],
                       input=data, capture_output=True, check=True).stdout
objects = plistlib.loads(plain)['$objects']
def get(record, key):
    uid = record.get(key)
    return objects[uid.data] if isinstance(uid, plistlib.UID) and uid.data else None
for record in objects:
    if not isinstance(record, dict) or '$class' not in record:
        continue
    name = objects[record['$class'].data]['$classname']
    if name == 'Course':
        print('course', get(record, 'CourseName'))
    elif name == 'CourseClass':
        time = get(record, 'CourseClassTime')
        print('class', get(record, 'CourseClassClassID'), 'time', get(time, 'ClassTimeTimeID') if time else None)
    elif name == 'ClassTime':
        print('time', get(record, 'ClassTimeTimeID'), get(record, 'ClassTimeDayOfWeek'))
)",
        { (device / "Outbox/1.eml").string(), apptest::hex(ExchangePayloadKey) + std::string(16, '0') });
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);)
        seen.exported.insert(line);
    return seen;
}

// Runs the runner as the unprivileged user "nobody", for whom a file's permissions hold (root
// writes a read-only file all the same). The device's folder becomes nobody's.
test::ProcessResult runRunnerAsNobody(const std::filesystem::path& device, const std::string& script)
{
    auto owned = test::run({ "chown", "-R", "nobody:nogroup", device.string() });
    EXPECT_EQ(owned.exitCode, 0) << owned.err;
    return test::run({ "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "HOME=/tmp", "TZ=UTC",
                         test::runnerBinary(), "--device", device.string(), "--now", kNow },
        script);
}

} // namespace

TEST(EveryReader, OneUnreadableRowCostsOnlyWhatHangsOnIt)
{
    test::TempDir dir;
    enum class Kind { Course, Exam, Timetable };
    struct Table {
        const char* name;
        // The column given a value long enough to run onto an overflow page, whose chain is broken.
        const char* column;
        Kind kind;
    };
    // The columns are the tables' text columns: some come first in a row, some last.
    const Table course { "Course", "note", Kind::Course };
    const Table courseName { "Course", "name", Kind::Course };
    const Table courseClass { "CourseClass", "note", Kind::Course };
    const Table classTime { "ClassTime", "timeID", Kind::Course };
    const Table exam { "Exam", "place", Kind::Exam };
    const Table timetable { "Veltrane", "tableName", Kind::Timetable };
    struct Damage {
        const Table* table;
        // Which of the first, middle and last row of the table among those on show (0 to 2).
        int which;
    };
    for (bool spring : { true, false }) {
        SCOPED_TRACE(spring ? "Spring current" : "My Timetable");
        auto pristine = dir / (spring ? "spring" : "mine");
        makeDevice(pristine, spring);
        auto whole = dir / (std::string(spring ? "spring" : "mine") + "-whole");
        std::filesystem::copy(pristine, whole, std::filesystem::copy_options::recursive);
        auto before = look(whole);
        ASSERT_FALSE(before.counts.empty());
        // Every course of the timetable on show is in the grid, the list and the reminders, every
        // exam in the list and the reminders, and the pinned one's days on the tab.
        for (size_t row = spring ? 0 : 1; row < kCourses.size(); row += 2) {
            for (const char* reader : { "week grid", "class list", "reminders" })
                ASSERT_GT(before.counts[reader][kCourses[row]], 0u) << reader << " " << kCourses[row];
        }
        for (auto& name : kExams) {
            for (const char* reader : { "exams list", "reminders" })
                ASSERT_GT(before.counts[reader][name], 0u) << reader << " " << name;
        }
        for (auto& name : kTimetables)
            ASSERT_GT(before.counts["timetable list"][name], 0u) << name;
        ASSERT_EQ(before.weekClasses, "3");
        ASSERT_EQ(before.gridCells, 3u);
        ASSERT_FALSE(before.examBadge.empty());

        // Every table's first, middle and last row on show is damaged once. A launch takes rows of
        // two courses of the week (of two tables) and one exam or timetable row, which hang on
        // nothing of each other: each launch is read through every reader for all of them. The
        // current timetable's own row takes a launch of its own, since the screens then show
        // another timetable.
        std::vector<std::vector<Damage>> launches;
        for (auto pair : { std::pair { &course, &courseName }, std::pair { &courseClass, &classTime } }) {
            for (int which = 0; which < 3; ++which)
                launches.push_back({ { pair.first, which }, { pair.second, (which + 1) % 3 } });
        }
        std::vector<Damage> others { { &exam, 0 }, { &exam, 1 }, { &exam, 2 }, { &timetable, 1 }, { &timetable, 2 } };
        if (spring)
            launches.push_back({ { &timetable, 0 } });
        else
            others.push_back({ &timetable, 0 });
        for (size_t i = 0; i < others.size(); ++i)
            launches[i].push_back(others[i]);

        int run = 0;
        for (auto& damages : launches) {
            auto device = dir / (std::string(spring ? "spring" : "mine") + std::to_string(run++));
            std::filesystem::copy(pristine, device, std::filesystem::copy_options::recursive);
            auto store = storeOf(device);
            std::set<std::string> lost;
            std::set<int> lostCourseRows;
            std::string trace;
            std::map<std::string, std::string> lostTables;
            std::vector<std::pair<const Table*, int>> rows;
            for (auto& damage : damages) {
                // The courses of the timetable on show are every other row, the exams every row.
                auto& table = *damage.table;
                bool isCourse = table.kind == Kind::Course;
                int row = !isCourse ? damage.which + 1 : spring ? 2 * damage.which + 1 : 2 * damage.which + 2;
                auto& name = table.kind == Kind::Exam ? kExams[size_t(row - 1)]
                    : isCourse                        ? kCourses[size_t(row - 1)]
                                                      : kTimetables[size_t(row - 1)];
                lost.insert(name);
                if (isCourse)
                    lostCourseRows.insert(row);
                lostTables[name] = table.name;
                rows.emplace_back(&table, row);
                trace += std::string(trace.empty() ? "" : ", ") + table.name + " row " + std::to_string(row) + " ("
                    + name + ", its " + table.column + ")";
                auto lengthened = test::run({ "sqlite3", store.string(),
                    std::string("UPDATE \"") + table.name + "\" SET \"" + table.column + "\" = ifnull(\"" + table.column
                        + "\", '') || printf('%.6000c', '.') WHERE _pk = " + std::to_string(row) });
                ASSERT_EQ(lengthened.exitCode, 0) << lengthened.err;
            }
            SCOPED_TRACE(trace);
            // The rows' overflow chains lead past the end of the file, as after a disk lost a write.
            for (auto& [table, row] : rows)
                ASSERT_TRUE(test::damageSQLiteRow(store, table->name, row, test::PageDamage::PointerPastTheFile))
                    << table->name << " " << row;
            auto damagedBytes = test::readFile(store);
            auto after = look(device);
            // The file is kept aside as it was, and the store made again with the rest.
            EXPECT_EQ(test::readFile(store.string() + ".damaged"), damagedBytes);
            EXPECT_NE(after.log.find("set aside and made again"), std::string::npos) << after.log;
            if (spring && lost.contains("Spring")) {
                // The current timetable cannot be read: it is left out of the list, and the
                // screens show the default timetable, as when it is gone.
                EXPECT_EQ(after.counts["timetable list"]["Spring"], 0u);
                for (size_t c = 0; c < kCourses.size(); ++c)
                    EXPECT_EQ(after.counts["week grid"][kCourses[c]] > 0, c % 2 == 1) << kCourses[c];
                continue;
            }
            for (auto& [reader, counts] : before.counts) {
                for (auto& [name, count] : counts) {
                    // The reminders of a week ahead are cut to a budget: with a course fewer, the
                    // others' later weeks fit in. The screens show each row once.
                    if (reader == "reminders")
                        EXPECT_EQ(after.counts[reader][name] > 0, !lost.contains(name) && count > 0) << name;
                    else
                        EXPECT_EQ(after.counts[reader][name], lost.contains(name) ? 0 : count)
                            << reader << ": " << name;
                }
            }
            EXPECT_EQ(after.weekClasses, std::to_string(3 - lostCourseRows.size()));
            // The file carries no blank object: what hangs on the row is left out of it, and a
            // class whose time cannot be read goes without one.
            auto exported = before.exported;
            for (auto& [table, row] : rows) {
                if (table->kind != Kind::Course)
                    continue;
                auto key = std::to_string(row);
                auto classLine = "class k-" + key + " time t-" + key;
                auto timeLine = "time t-" + key + " 3";
                ASSERT_EQ(exported.count(classLine), 1u) << testing::PrintToString(exported);
                ASSERT_EQ(exported.count(timeLine), 1u) << testing::PrintToString(exported);
                exported.erase(timeLine);
                exported.erase(classLine);
                if (table == &classTime)
                    exported.insert("class k-" + key + " time None");
                if (table == &course || table == &courseName)
                    exported.erase("course " + kCourses[size_t(row - 1)]);
            }
            EXPECT_EQ(after.exported, exported);
            EXPECT_EQ(after.gridCells, before.gridCells - lostCourseRows.size());
            // The badge hangs on the pinned exam alone.
            if (!lost.contains("Yachting")) {
                EXPECT_EQ(after.examBadge, before.examBadge);
            }
        }
    }
}

namespace {

// Twelve courses of the current timetable Spring, each with one class this week, and twelve exams
// to come, in the order of their keys. Classes and exams carry long notes and places, so that each
// table spans several pages of a few rows each.
constexpr const char* kManyRows = R"SQL(
INSERT INTO Veltrane (_pk, tableID, tableName, displayOrder, createdAt, lastModified) VALUES
  (1, 'T-spring', 'Spring', 0, 793000000, 793000000);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
INSERT INTO Course (_pk, courseID, name, color, colorInfo, shouldAlert, createdAt, lastModified, veltrane)
  SELECT i, 'c-' || i, printf('Lecture-%02d', i), i, '0xEF885A64:0xE44C3764:0xffffff64:0x00000010', 1, 793000000 + i,
         793000000 + i, 1 FROM n;
INSERT INTO CourseClass (_pk, classID, note, startDate, endDate, weeklyRepeat, course, time)
  SELECT _pk, printf('k-%02d', _pk), printf('%.1200c', 'n'), 794016000, 804556800, 0, _pk, _pk FROM Course;
INSERT INTO ClassTime (_pk, timeID, dayOfWeek, beginAt, endAt, courseClass)
  SELECT _pk, 't-' || _pk, 1 + (_pk - 1) % 7, 28800 + ((_pk - 1) / 7) * 7200 + ((_pk - 1) % 7) * 3600,
         34200 + ((_pk - 1) / 7) * 7200 + ((_pk - 1) % 7) * 3600, _pk FROM Course;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
INSERT INTO Exam (_pk, examID, name, place, date, topMost, colorInfo, createdAt, lastModified)
  SELECT i, 'e-' || i, printf('Quiz-%02d', i), printf('Hall %.1200c', 'p'), 795000000 + i * 86400, 0,
         '0x56B7EC64:0x327CDE64', 793000000, 793000000 FROM n;
INSERT OR REPLACE INTO _keys (entity, max)
  VALUES ('Veltrane', 1), ('Course', 12), ('CourseClass', 12), ('ClassTime', 12), ('Exam', 12);
)SQL";

// The names a chunk of the runner's output shows, each with how often (quoted, as the tree prints
// texts; plain in the reminders and the store).
std::map<std::string, size_t> namesIn(const std::string& text, bool quoted)
{
    std::map<std::string, size_t> shown;
    static const std::regex name("(Lecture|Quiz)-[0-9]{2}");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
        auto at = size_t(it->position());
        auto end = at + size_t(it->length());
        bool isQuoted = at > 0 && text[at - 1] == '"' && end < text.size() && text[end] == '"';
        if (isQuoted || !quoted)
            ++shown[it->str()];
    }
    return shown;
}

} // namespace

// A device whose timetable store has one damaged page, the leaf of an exam's row and the leaf of a
// class's row (zeroed, as a disk that lost a block leaves them), walked through its Exams list, week
// grid, class list, reminders and store, on a phone in English and a pad in Chinese: only the rows of
// the damaged pages are missing and nothing shows blank; the damaged file is set aside once and the
// store made again, and the next launch shows the same from a whole file.
TEST(DamagedPageRunner, OnlyTheRowsOfTheDamagedPagesAreMissing)
{
    struct Case {
        const char* idiom;
        const char* language;
        const char* gotIt;
        const char* classList;
        const char* exams;
    };
    const Case cases[] = {
        { "phone", "en", "Got It", "tap 31 21", "tap Exams" },
        { "pad", "zh-Hans", "知道了", "tap 课程列表", "tap 考试" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.idiom) + " " + c.language);
        test::TempDir dir;
        auto device = dir / "device";
        auto launch = [&](const std::string& script, bool first = false) {
            std::vector<std::string> argv { "env", "TZ=UTC", test::runnerBinary(), "--device", device.string(), "--now",
                kNow };
            if (first) {
                for (std::string arg : { "--idiom", c.idiom, "--language", c.language })
                    argv.push_back(arg);
            }
            return test::run(argv, script);
        };
        auto first = launch(std::string("tap ") + c.gotIt + "\n", true);
        ASSERT_EQ(first.exitCode, 0) << first.err;
        auto store = storeOf(device);
        auto filled = test::run({ "sqlite3", store.string(), kManyRows });
        ASSERT_EQ(filled.exitCode, 0) << filled.err;
        turnOnReminders(device, true);
        auto whole = dir / "whole";
        std::filesystem::copy(device, whole, std::filesystem::copy_options::recursive);

        // Reminders, the week grid, the store, the class list, the Exams list.
        auto script = "background\nnotifications\nforeground\nadvance 1\ntree\nstore\n" + std::string(c.classList)
            + "\nadvance 1\ntree\n" + c.exams + "\nadvance 1\ntree\n";
        struct Walk {
            std::map<std::string, std::map<std::string, size_t>> shown;
            std::string out;
            std::string err;
            std::string storeJSON;
        };
        auto walk = [&]() {
            Walk seen;
            auto result = launch(script);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            seen.out = result.out;
            seen.err = result.err;
            auto& out = result.out;
            std::vector<size_t> trees;
            for (size_t at = out.find("UIWindow ("); at != std::string::npos; at = out.find("UIWindow (", at + 1))
                trees.push_back(at);
            EXPECT_EQ(trees.size(), 3u) << out;
            if (trees.size() != 3)
                return seen;
            auto storeAt = out.find("{", trees[0]);
            auto storeEnd = out.rfind("}", trees[1]);
            EXPECT_LT(storeAt, storeEnd);
            seen.shown["reminders"] = namesIn(out.substr(0, trees[0]), false);
            seen.shown["week grid"] = namesIn(out.substr(trees[0], storeAt - trees[0]), true);
            seen.storeJSON = out.substr(storeAt, storeEnd + 1 - storeAt);
            seen.shown["store"] = namesIn(seen.storeJSON, false);
            seen.shown["class list"] = namesIn(out.substr(trees[1], trees[2] - trees[1]), true);
            seen.shown["exams list"] = namesIn(out.substr(trees[2]), true);
            return seen;
        };
        // The undamaged device, as a device in its place shows it.
        std::swap(device, whole);
        auto before = walk();
        std::swap(device, whole);
        for (const char* reader : { "reminders", "week grid", "store", "class list", "exams list" })
            ASSERT_FALSE(before.shown[reader].empty()) << reader << "\n" << before.out;

        // The leaf page holding exam 4, and the one holding class 2.
        std::vector<int64_t> twelve { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
        auto examPage = test::pageToDamageForRow(store, "Exam", 4, test::PageDamage::Zeroed);
        auto classPage = test::pageToDamageForRow(store, "CourseClass", 2, test::PageDamage::Zeroed);
        ASSERT_TRUE(examPage && classPage);
        ASSERT_TRUE(test::damageSQLitePage(store, *examPage, test::PageDamage::Zeroed));
        ASSERT_TRUE(test::damageSQLitePage(store, *classPage, test::PageDamage::Zeroed));
        std::set<std::string> lost;
        auto readableExams = test::readableOneByOne(store, "Exam", "_pk", "name", twelve);
        auto readableClasses = test::readableOneByOne(store, "CourseClass", "_pk", "classID", twelve);
        for (int64_t key : twelve) {
            char name[16];
            if (!readableExams.contains(key)) {
                std::snprintf(name, sizeof name, "Quiz-%02d", int(key));
                lost.insert(name);
            }
            // A course whose class cannot be read has nothing to show but in the store.
            if (!readableClasses.contains(key)) {
                std::snprintf(name, sizeof name, "Lecture-%02d", int(key));
                lost.insert(name);
            }
        }
        // A page holds a few rows of each, never all.
        ASSERT_GT(readableExams.size(), 4u);
        ASSERT_LT(readableExams.size(), 12u);
        ASSERT_GT(readableClasses.size(), 4u);
        ASSERT_LT(readableClasses.size(), 12u);
        auto damagedBytes = test::readFile(store);

        Walk launches[2];
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE(n == 0 ? "the launch onto the damaged page" : "the next launch");
            launches[n] = walk();
            auto& after = launches[n];
            EXPECT_EQ(after.out.find("cannot be read"), std::string::npos) << after.out;
            EXPECT_EQ(after.err.find("cannot be read"), std::string::npos) << after.err;
            // The damaged file is kept aside as it was (set aside once), and the store is whole.
            EXPECT_EQ(test::readFile(store.string() + ".damaged"), damagedBytes);
            auto check = test::run({ "sqlite3", "-readonly", store.string(), "PRAGMA integrity_check" });
            EXPECT_EQ(check.out, "ok\n") << check.err;
            auto shown = [&](const std::string& reader, const std::string& name) -> size_t {
                auto found = after.shown.find(reader);
                if (found == after.shown.end() || !found->second.contains(name))
                    return 0;
                return found->second.at(name);
            };
            for (auto& [reader, names] : before.shown) {
                for (auto& [name, count] : names) {
                    bool gone = lost.contains(name);
                    // The store still holds a course whose class is gone, with no class.
                    if (reader == "store" && name.starts_with("Lecture"))
                        gone = false;
                    // Lists close up over rows left out: every row shown before is shown still.
                    if (reader == "reminders" || reader.ends_with("list"))
                        EXPECT_EQ(shown(reader, name) > 0, !gone) << reader << ": " << name;
                    else
                        EXPECT_EQ(shown(reader, name), gone ? 0 : count) << reader << ": " << name;
                }
            }
            for (auto& [reader, names] : after.shown) {
                for (auto& [name, count] : names)
                    EXPECT_TRUE(!lost.contains(name) || (reader == "store" && name.starts_with("Lecture")))
                        << reader << " shows " << name;
            }
            // Nothing blank: every exam, course and class in the store has its name and key.
            auto blanks = test::python(R"(
import json, sys
text = sys.stdin.read()
store = json.loads(text)
for table in store['timetables']:
    for course in table['courses']:
        if not course['name'] or not course['courseID']:
            print('blank course', course)
        for c in course['classes']:
            if not c['classID'] or not c['time']:
                print('blank class', c['classID'])
for exam in store['exams']:
    if not exam['name'] or not exam['examID'] or not exam['date']:
        print('blank exam', exam.get('examID'))
)",
                {}, after.storeJSON);
            EXPECT_EQ(blanks, "");
        }
        EXPECT_EQ(launches[1].shown, launches[0].shown);
    }
}

// Launched onto a timetable file that cannot be written, the application makes the store again with
// the file's rows (the file set aside), so what the person then does is kept: a renamed or deleted
// timetable stays so at the next launch, and quitting saves without an error.
TEST(StoreSaves, AStoreFileThatCannotBeWrittenIsMadeAgainAndTheChangesAreKept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the application as another user";
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
    struct Case {
        const char* name;
        const char* script;
        // The timetables, the number of courses and of exams the store holds afterwards.
        const char* stored;
    };
    const Case cases[] = {
        { "rename",
            "tap Spring\nadvance 1\ntap 289 21\nadvance 1\ntap Spring\nadvance 1\ntype time\ntap 31 22\nadvance 1\n",
            "Springtime\nSummer\nAutumn\n6\n3\n" },
        { "delete", "tap Spring\nadvance 1\ndrag 250 150 80 150\ntap Delete\npress Delete\npress Delete\nadvance 1\n",
            "Summer\nAutumn\n3\n3\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = dir / c.name;
        makeDevice(device, true);
        std::filesystem::permissions(storeOf(device),
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read
                | std::filesystem::perms::others_read);
        auto result = runRunnerAsNobody(device, c.script);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err.find("Unresolved error"), std::string::npos) << result.err;
        // The next launch finds what was done, and every other row.
        auto again = runRunner(device, "store\n");
        EXPECT_EQ(again.exitCode, 0) << again.err;
        auto rows = test::run({ "sqlite3", storeOf(device).string(),
            "SELECT tableName FROM Veltrane ORDER BY _pk; SELECT count(*) FROM Course; SELECT count(*) FROM Exam" });
        EXPECT_EQ(rows.out, c.stored) << rows.err;
    }
}
