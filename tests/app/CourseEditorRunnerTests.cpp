/*
 * Runs the application's runner as a separate process on small text scripts, then checks what each
 * run left behind with outside tools: sqlite3, openssl, and Python with its json, plistlib, email
 * and PIL modules. A device is a folder passed with --device, so runs given the same folder
 * continue from one another's state, while a new temporary folder starts afresh. The clock and
 * time zone are pinned on the command line, because stored times, grid pictures and tap positions
 * are compared with fixed values. A script's printed output and its exit code are the first
 * evidence; the store file, the pictures and the Outbox folder are the second.
 */
#include "AppTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Runs one script against the device folder `dir/phone`. Calls with the same `dir` share that
// device, so a later script starts with the store the earlier one left and needs no second "Got
// It".
test::ProcessResult runScript(const test::TempDir& dir, const std::string& name, const std::string& script)
{
    // The name becomes a file beside the device folder; a name used twice in one `dir` would
    // replace the earlier script.
    auto path = dir / (name + ".txt");
    test::writeFile(path, script);
    // A pinned clock and zone: every run starts at the same instant of the same Monday.
    return test::run({ "/usr/bin/env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", (dir / "phone").string(),
        "--now", "2026-03-09 10:00", path.string() });
}

// The result keeps the newline that Python's print adds, so compare it only with another result of
// this function.
std::string sha256(const std::filesystem::path& path)
{
    return test::python(
        "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())", { path.string() });
}

// The main road of the application: a course typed into the editor reaches the store and the grid.
TEST(CourseEditorRunner, ANewCourseGoesFromTheEditorToTheStoreAndTheGrid)
{
    test::TempDir dir;
    auto store = dir / "phone/Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";
    // The first run dismisses the greeting and takes the empty grid as the picture to compare
    // with. It also leaves a store file behind, which the hash below needs.
    auto first = runScript(dir, "before",
        "tap Got It\n"
        "advance 2\n"
        "grid "
            + (dir / "before.png").string() + "\n");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    auto hash = sha256(store);

    // Save without a name: the alert, and nothing reaches the store.
    auto refused = runScript(dir, "refused",
        "tap Add course\n"
        "advance 1\n"
        "tap Save\n"
        "alert\n"
        "press OK\n");
    // A refused save is an expected outcome for the script: the runner still exits with 0, and the
    // refusal shows only in the printed alert.
    ASSERT_EQ(refused.exitCode, 0) << refused.err;
    EXPECT_NE(
        refused.out.find("alert: The course cannot be saved\nmessage: Give the course a name.\n"), std::string::npos)
        << refused.out;
    // The comparison is of the file's bytes and not of one table, so it does not depend on knowing
    // where a half-made course might have been written.
    EXPECT_EQ(sha256(store), hash);

    // This run continues on the same device, in a new process. Its whole output is later handed to
    // json.loads, so `store` has to stay the only command here that prints anything.
    auto saved = runScript(dir, "saved",
        "tap Add course\n"
        "advance 1\n"
        "type Calculus\n"
        "tap Add a class\n"
        "tap Save\n"
        "store\n"
        "grid "
            + (dir / "after.png").string() + "\n");
    ASSERT_EQ(saved.exitCode, 0) << saved.err;

    // The store file, read by sqlite3, against Python's times for 08:00 and 08:45 on the base day.
    auto sql = test::run({ "sqlite3", "-separator", "|", store.string(),
        "SELECT (SELECT count(*) FROM Course), (SELECT name FROM Course), "
        "(SELECT count(*) FROM ClassTime WHERE _pk NOT IN (SELECT time FROM CourseClass WHERE time IS NOT NULL)); "
        "SELECT t.dayOfWeek, t.beginAt, t.endAt FROM CourseClass c JOIN ClassTime t ON t._pk = c.time "
        "ORDER BY t.dayOfWeek" });
    ASSERT_EQ(sql.exitCode, 0) << sql.err;
    // Times are seconds from 2001-01-01 00:00 UTC. 08:00 in Shanghai on that day is 00:00 UTC, so
    // each row from Monday to Friday reads like `1|0.0|2700.0`, 2700 being 45 minutes. The last
    // number of the first row counts class times no class points to. Its query filters NULL out
    // because NOT IN over a list holding a NULL is never true, and the count would then be 0
    // whatever the table held.
    EXPECT_EQ(sql.out,
        test::python("from datetime import datetime\n"
                     "from zoneinfo import ZoneInfo\n"
                     "z, ref = ZoneInfo('Asia/Shanghai'), datetime(2001, 1, 1, tzinfo=ZoneInfo('UTC'))\n"
                     "b = (datetime(2001, 1, 1, 8, 0, tzinfo=z) - ref).total_seconds()\n"
                     "e = (datetime(2001, 1, 1, 8, 45, tzinfo=z) - ref).total_seconds()\n"
                     "print('1|Calculus|0')\n"
                     "for d in range(1, 6):\n"
                     "    print('%d|%r|%r' % (d, b, e))\n"));

    // The printed store says the same.
    auto printed = test::python(R"(
import json, sys
store = json.loads(sys.stdin.read())
courses = store['defaultCourses']
print(len(courses), courses[0]['name'], courses[0]['note'])
for item in sorted(courses[0]['classes'], key=lambda c: c['time']['dayOfWeek']):
    print(item['time']['dayOfWeek'], item['time']['beginAt'][11:16], item['time']['endAt'][11:16], item['startDate'],
          item['weeklyRepeat'], item['time']['status'])
)",
        {}, saved.out);
    // The slice [11:16] cuts hours and minutes out of the printed date text, which is in UTC:
    // 00:00 to 00:45 is 08:00 to 08:45 in Shanghai.
    EXPECT_EQ(printed,
        "1 Calculus None\n1 00:00 00:45 None 0 0\n2 00:00 00:45 None 0 0\n3 00:00 00:45 None 0 0\n"
        "4 00:00 00:45 None 0 0\n5 00:00 00:45 None 0 0\n")
        << saved.out;

    // The pixels that changed lie in the five class rectangles of the grid's own rules, and each
    // rectangle changed.
    auto diff = test::python(R"(
import json, subprocess, sys
from PIL import Image, ImageChops
before, after, oracle = sys.argv[1:4]
spec = {'zone': 'Asia/Shanghai', 'now': 1773021600, 'width': 630, 'height': 510, 'pad': False, 'nowImage': [34, 24],
        'classes': [[d, '08:00', '08:45'] for d in range(1, 6)], 'headerWidths': []}
lines = subprocess.run([sys.executable, oracle], input=json.dumps(spec), capture_output=True, text=True,
                       check=True).stdout.split('\n')
rects = [tuple(map(int, l.split()[2:6])) for l in lines if l.startswith('frame')]
a, b = Image.open(before).convert('RGBA'), Image.open(after).convert('RGBA')
assert a.size == b.size, (a.size, b.size)
scale = a.size[0] / 630
d = ImageChops.difference(a, b).convert('L').point(lambda v: 255 if v else 0)
outside = d.copy()
for x, y, w, h in rects:
    box = (int(x * scale), int(y * scale), int((x + w) * scale), int((y + h) * scale))
    print('changed inside', d.crop(box).getbbox() is not None)
    outside.paste(0, box)
print('changed outside', outside.getbbox())
)",
        { (dir / "before.png").string(), (dir / "after.png").string(),
            (test::sourceDir() / "tests/timetable/week_grid_oracle.py").string() });
    // The oracle answers in points, and the picture's width divided by 630 turns them into pixels.
    // Each rectangle is blanked after its own check, so a box that remains would be a change
    // outside the five. The spec's `now`, 1773021600, is 2026-03-09 10:00 in Shanghai and must
    // move together with the `--now` in runScript.
    EXPECT_EQ(diff,
        "changed inside True\nchanged inside True\nchanged inside True\nchanged inside True\nchanged inside True\n"
        "changed outside None\n");
}

} // namespace

namespace {

// The sample scripts drive every course screen on a phone and a pad; their pictures stay in the
// build folder (course-screens/) for a person to look at.
TEST(CourseEditorRunner, TheSampleScriptsShowEveryCourseScreen)
{
    // `size` is the text Python prints for a PIL size tuple, and `pictures` holds file names
    // without ".png", as the script is expected to write them.
    struct Case {
        const char* idiom;
        const char* script;
        const char* size;
        std::vector<std::string> pictures;
    } cases[] = {
        { "phone", "course-pages.txt", "(640, 1136)",
            { "course-page", "course-delete", "course-editor", "course-editor-wheels", "course-editor-options",
                "course-new" } },
        { "pad", "course-pages-pad.txt", "(2048, 1536)",
            { "course-page", "course-editor", "course-editor-wheels", "course-editor-options", "course-delete" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.idiom);
        // One folder for each idiom, since both scripts write pictures of the same names, such as
        // course-page.png.
        test::KeptPictures pictures(std::string("course-screens/") + c.idiom);
        auto& out = pictures.path();
        // Without options, copy throws when a target file already exists, so the folder has to
        // arrive here without samples from an earlier run.
        std::filesystem::copy(test::sourceDir() / "samples", out / "samples");
        // The device lives apart from the kept pictures and is new for each case, so the pad does
        // not start with the phone's courses.
        test::TempDir device;
        // In the shell line "sh" fills $0 and the folder is $1; shift drops it and exec runs the
        // rest as it stands, spaces included. Relative paths in the script are thereby resolved
        // inside the picture folder.
        auto result = test::run({ "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", out.string(),
            "/usr/bin/env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", (device / "d").string(), "--idiom",
            c.idiom, "--now", "2026-03-04 10:30", (out / "samples" / c.script).string() });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        for (auto& picture : c.pictures) {
            auto path = out / (picture + ".png");
            EXPECT_EQ(test::python(
                          "from PIL import Image\nimport sys\nprint(Image.open(sys.argv[1]).size)", { path.string() }),
                std::string(c.size) + "\n")
                << picture;
        }
    }
}

} // namespace

namespace {

// The sample that deletes the course on a day's last page: Edit then opens the page left (the
// script's Discard finds the editor), and the store keeps only that course, as Python reads it.
TEST(CourseEditorRunner, AfterTheLastPageIsDeletedThePageLeftOpensInTheEditor)
{
    test::TempDir dir;
    std::filesystem::copy(test::sourceDir() / "samples", dir / "samples");
    auto result = test::run({ "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path().string(),
        "/usr/bin/env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", (dir / "d").string(), "--now",
        "2026-03-04 10:30", (dir / "samples/course-last-page.txt").string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The walk collects the name of every object with a courseID at any depth of the printed
    // store, so a course counts wherever it hangs. The names stay a list and not a set: a second
    // Algebra would show as a second entry.
    EXPECT_EQ(test::python("import json, sys\n"
                           "def names(v):\n"
                           "    if isinstance(v, dict):\n"
                           "        if 'courseID' in v: yield v['name']\n"
                           "        for x in v.values(): yield from names(x)\n"
                           "    elif isinstance(v, list):\n"
                           "        for x in v: yield from names(x)\n"
                           "print(sorted(names(json.loads(sys.stdin.read()))))",
                  {}, result.out),
        "['Algebra']\n");
}

} // namespace

namespace {

// Mail from a course page: the message in Outbox/, read by Python's email module; the course file
// decrypted by openssl and read by plistlib.
TEST(CourseEditorRunner, ACourseMailedFromItsPageCarriesTheCourseFile)
{
    test::TempDir dir;
    std::filesystem::copy(test::sourceDir() / "samples", dir / "samples");
    // The tap goes to a point of the grid and not to a title. The expected subject, Algebra,
    // therefore rests on the sample having that course there on the pinned date.
    test::writeFile(dir / "share.txt",
        "tap Got It\n"
        "open samples/spring-term.ivlbak\npress Add\nadvance 2\n"
        "tap 100 395\nadvance 1\ntap Share\nadvance 1\ntap Mail\nadvance 1\ncomposer send\nadvance 1\n");
    // The script is named relative to the folder the shell changes into, as is the sample it
    // opens.
    auto result = test::run({ "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path().string(),
        "/usr/bin/env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", (dir / "d").string(), "--now",
        "2026-03-04 10:30", "share.txt" });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto summary = test::python(R"(
import email, glob, plistlib, subprocess, sys
path = sorted(glob.glob(sys.argv[1] + '/Outbox/*.eml'))[0]
message = email.message_from_binary_file(open(path, 'rb'))
print(message['Subject'])
for part in message.walk():
    name = part.get_filename()
    if not name:
        continue
    print(name, part.get('Content-Type').split(';')[0].strip())
    if name.endswith('.ivlbak'):
        key = b'e83b1f6a09c4d27758ab0f3c'.ljust(32, b'\0').hex()
        plain = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', key, '-iv', '0' * 32],
                               input=part.get_payload(decode=True), capture_output=True, check=True).stdout
        archive = plistlib.loads(plain)
        print('archive has', 'Algebra' in archive['$objects'], 'History' in archive['$objects'])
)",
        { (dir / "d").string() });
    // Parts without a file name are skipped, so the lines follow the order of the attachments:
    // picture first, course file second. The key text is padded to the 32 bytes AES-256 takes, and
    // check=True makes a failed decryption raise an error. Finding Algebra but not History shows
    // that the file carries the one course and not the whole imported timetable.
    EXPECT_EQ(summary,
        "Algebra\nimage.png image/png\nAlgebra.ivlbak application/com.pello.Veltrane.backup\n"
        "archive has True False\n");
}

} // namespace
