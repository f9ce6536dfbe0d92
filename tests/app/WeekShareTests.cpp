// The week screen's pictures, shares and exports.
#include "AppTestSupport.h"

#include "app/ExchangeShareChannels.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "dev/PhotoAlbum.h"
#include "exchange/ExchangePayload.h"
#include "kit/NSString+QVKit.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "screens/timetable/VeltraneShareOperations.h"
#include "screens/timetable/VeltraneSideView.h"
#include "screens/timetable/VeltraneView.h"
#include "screens/timetable/VeltraneViewController.h"
#include "ui/AlertView.h"
#include "ui/ImageView.h"
#include "ui/Window.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Checks what leaves the week screen as a picture or a mail, and where the "Now" marker stands as
// time passes. Most tests build a Week, which sets up a simulated phone or pad with a fixed clock,
// call its fill to store four courses and show the screen, and then drive the screen's share
// operations. The results are read back from the photo album, the recorded mails and the alerts,
// often by Python or openssl, so that the application's own code is not its own judge. Device
// idiom, image cache and share channels are process-wide, so each Week sets them afresh.
constexpr double kShareDay = 86400;
// 2026-03-11 03:00 UTC, a Wednesday (the tests run in UTC).
constexpr double kWednesday3am = apptest::kWednesdayMorning - 7 * 3600;

// The real channels, with the mail recorded instead of composed.
struct RecordingChannels : ExchangeShareChannels {
    // Grows by one for each composer call, so its size shows both that a mail left and that it
    // left only once.
    std::vector<Mail> mails;
    void displayMailComposer(const Mail& mail) override { mails.push_back(mail); }
};

// One test's device, channels and screen. The constructor leaves screen and window null; they
// exist only once fill has run, which lets a test choose the current timetable first.
struct Week {
    explicit Week(bool pad = false, double now = kWednesday3am)
        : device(now)
    {
        dev::Device::setCurrentForTesting(
            dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
        // Cleared after the idiom is set, so images named from here on are looked up for this
        // device and not taken from an earlier Week.
        cg::Image::clearNamedCacheForTesting();
        channels = std::make_shared<RecordingChannels>();
        VeltraneShareChannels::setShared(channels);
    }
    // The shared channels are process-wide, so they are reset here to keep a later test from
    // recording into this Week.
    ~Week() { VeltraneShareChannels::setShared(nullptr); }

    // Three weekly classes of 90, 45 and 100 minutes, in `table` (the default timetable for null),
    // and a course whose only class starts next month.
    void fill(const std::shared_ptr<Veltrane>& table)
    {
        auto context = device.delegate->managedObjectContext();
        struct Spec {
            const char* name;
            // Counted from 1 for Sunday, so 2 is Monday and 6 is Friday.
            int day;
            // Minutes since midnight. Multiplied by 60 it gives the seconds ns::Date takes: 8 * 60
            // becomes 28800, which is 08:00 on the reference day, of which only the time of day
            // matters.
            int begin;
            int minutes;
        };
        for (auto& spec : { Spec { "Algebra", 2, 8 * 60, 90 }, Spec { "History", 4, 10 * 60, 45 },
                 Spec { "Art", 6, 14 * 60, 100 }, Spec { "Later", 3, 9 * 60, 60 } }) {
            auto course = context->insertNew<Course>("Course");
            course->setCourseID(std::string("course-") + spec.name);
            course->setName(spec.name);
            course->setColorInfo(DataHandler::colorInfo()[0]);
            course->setVeltrane(table);
            auto time = DataHandler::newClassTimeOnDayOfWeek(
                spec.day, ns::Date(spec.begin * 60.0), ns::Date((spec.begin + spec.minutes) * 60.0), context);
            auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
            courseClass->setCourse(course);
            // The other three classes get no dates here and so count in the current week. This one
            // runs from 30 to 60 days after the test's Wednesday, which keeps it off the grid but
            // still in the timetable.
            if (std::string(spec.name) == "Later") {
                courseClass->setStartDate(ns::Date(apptest::kWednesdayMorning + 30 * kShareDay));
                courseClass->setEndDate(ns::Date(apptest::kWednesdayMorning + 60 * kShareDay));
            }
        }
        device.delegate->saveContext();
        // Created after the save, so the first load already finds the classes and tests can read
        // the grid without waiting for a refresh.
        screen = ui::ViewController::create<VeltraneViewController>();
        window = ui::Window::create();
        window->addSubview(screen->view());
        window->makeKeyAndVisible();
        // Laid out at once because the picture sizes and marker positions are worked out from
        // frames that tests read straight after fill.
        screen->view()->layoutIfNeeded();
    }

    // Returns width and height in pixels as Python prints them, with a space between and a newline
    // at the end, so an expected value needs that newline too.
    std::string pngSize(const std::string& path)
    {
        return test::python("import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)", { path });
    }

    apptest::Device device;
    std::shared_ptr<RecordingChannels> channels;
    std::shared_ptr<VeltraneViewController> screen;
    std::shared_ptr<ui::Window> window;
};

// Lists an archive's contents through the payload script. The bytes go through one fixed file in
// the folder, which each call overwrites.
std::string walkViews(const test::TempDir& folder, const std::string& archive)
{
    auto path = folder / "walked";
    test::writeFile(path, archive);
    return test::python(test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), { "walk", path.string() });
}

TEST(WeekShare, TheAlbumPictureHasTheComposedSizeAndShowsTheWeekNotTheMoment)
{
    Week week;
    auto spring = DataHandler::addVeltraneWithName("Spring");
    DataHandler::setCurrentTable(spring);
    week.fill(spring);
    // Three of the four courses: "Later" has no class this week.
    ASSERT_EQ(week.screen->contentView()->classes().size(), 3u);
    week.screen->shareOperations()->saveTable();
    week.device.environment.advance(7 * 3600); // 10:00: the "Now" marker moved
    week.screen->contentView()->layoutNowIndicator();
    week.screen->shareOperations()->saveTable();
    auto photos = dev::PhotoAlbum::savedPhotos();
    ASSERT_EQ(photos.size(), 2u);
    // Ruler beside grid; ruler, weekday header (21) and title bar (44) above each other; then the
    // watermark bar; at the phone's scale of 2.
    double width = week.screen->sideView()->frame().width() + week.screen->contentView()->bounds().width();
    double height = week.screen->sideView()->frame().height() + 21 + 44
        + cg::Image::named("BackgroundShardImageComeFromBar")->size().height;
    EXPECT_EQ(week.pngSize(photos[0]), std::to_string(int(width * 2)) + " " + std::to_string(int(height * 2)) + "\n");
    EXPECT_EQ(test::python("import sys\nfrom PIL import Image, ImageChops\n"
                           "a, b = (Image.open(p).convert('RGBA') for p in sys.argv[1:3])\n"
                           "print(ImageChops.difference(a, b).getbbox())",
                  { photos[0], photos[1] }),
        "None\n");
    // The marker is back on the screen after each picture.
    EXPECT_FALSE(week.screen->contentView()->nowIndicator()->isHidden());
}

TEST(WeekShare, ADeniedAlbumGetsNothingAndAFailedWriteIsTold)
{
    Week week;
    week.fill(nullptr);
    // The plist is rewritten while the screen is live, here and again below, so the test relies on
    // the permission being read at each save and not once at launch.
    test::writePlistWithPython(week.device.root / "device.plist", "{'photoAlbumAuthorization': 'denied'}");
    week.screen->shareOperations()->saveTable();
    // Lets queued work finish first, so a picture written late would still be caught by the next
    // check.
    week.device.environment.runUntilIdle();
    EXPECT_TRUE(dev::PhotoAlbum::savedPhotos().empty());
    ASSERT_TRUE(ui::AlertView::topAlert());
    // Dismisses the alert about the denied album; otherwise topAlert below could find this one and
    // not the one for the failed write.
    ui::AlertView::pressButton(0);

    // Allowed, but the album cannot be written (its folder is a file): the user hears of it.
    test::writePlistWithPython(week.device.root / "device.plist", "{'photoAlbumAuthorization': 'authorized'}");
    // The folder has to go before a file can take its path. A file there makes every write below
    // it fail, even for a user whom file permissions would not stop.
    std::filesystem::remove_all(week.device.root / "Photos");
    test::writeFile(week.device.root / "Photos", "not a folder");
    week.screen->shareOperations()->saveTable();
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "The picture was not saved");
}

TEST(WeekShare, SharedPicturesAreHalvedOnARetinaPadOnly)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad ? "pad" : "phone");
        // Built anew in each turn, since the idiom is chosen in the constructor, before the screen
        // and its images exist.
        Week week(pad);
        week.fill(nullptr);
        auto plain = week.screen->shareOperations()->snapVeltrane();
        auto shared = week.screen->shareOperations()->scaledSnapVeltrane();
        ASSERT_TRUE(plain && shared);
        EXPECT_EQ(shared->pixelWidth(), pad ? plain->pixelWidth() / 2 : plain->pixelWidth());
        EXPECT_EQ(shared->pixelHeight(), pad ? plain->pixelHeight() / 2 : plain->pixelHeight());
    }
}

TEST(WeekShare, TheMailCarriesTheSummaryAndEveryCourseUnderASafeName)
{
    test::TempDir folder;
    struct Row {
        const char* table; // nullptr: the default timetable
        const char* fileName;
        const char* root;
    };
    // In the first name each unsuitable character becomes one underscore: the closing quote, the
    // carriage return, the line feed and the "<" give the four between "A" and "b". The root
    // differs too: a named timetable is archived as its own object, while the default one has no
    // such object and its courses go out as an array.
    for (auto& row : { Row { "Term/1 \"A\"\r\n<b>x</b>", "Term_1 _A____b_x__b_.ivlbak", "Veltrane" },
             Row { nullptr, "My Timetable.ivlbak", "NSArray" } }) {
        SCOPED_TRACE(row.fileName);
        Week week;
        std::shared_ptr<Veltrane> table;
        if (row.table) {
            table = DataHandler::addVeltraneWithName(row.table);
            DataHandler::setCurrentTable(table);
        }
        week.fill(table);
        week.screen->shareOperations()->shareViaMail();
        ASSERT_EQ(week.channels->mails.size(), 1u);
        auto& mail = week.channels->mails[0];
        // The sum is 90 + 45 + 100 = 235 minutes, or 3 h 55 min. "Later" is left out of this
        // week's count although the attachment carries it.
        EXPECT_EQ(mail.content,
            "This week: 3 classes, 3 h 55 min.<br /><br />Open the attached file on a phone with Veltrane to add the "
            "timetable.");
        EXPECT_EQ(mail.attachmentMimeType, "application/com.pello.Veltrane.backup");
        EXPECT_EQ(mail.attachmentFileName, row.fileName);
        ASSERT_TRUE(mail.image);
        // openssl opens the file; Python walks the archive: every course, also the one whose only
        // class is next month.
        auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
        auto plain = test::run({ "openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') },
            mail.attachmentData.toString());
        ASSERT_EQ(plain.exitCode, 0) << plain.err;
        auto walked = walkViews(folder, plain.out);
        // The script's first line names the class of the archive's root object; the lines after it
        // are searched for the course names.
        EXPECT_EQ(walked.substr(0, walked.find('\n')), std::string("root ") + row.root) << walked;
        for (const char* course : { "Algebra", "History", "Art", "Later" })
            EXPECT_NE(walked.find(course), std::string::npos) << course << "\n" << walked;
    }
}

TEST(WeekShare, AnExportThatCannotBeMadeIsToldAndNoMailLeaves)
{
    Week week;
    week.fill(nullptr);
    // Takes the channels away after the screen is up, so the export fails when the mail is asked
    // for. The Week keeps its own pointer to the recorder, so the absence of mails can still be
    // checked.
    VeltraneShareChannels::setShared(nullptr);
    week.screen->shareOperations()->shareViaMail();
    EXPECT_TRUE(week.channels->mails.empty());
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "The timetable could not be attached");
}

// Samples travel as hex both ways, so quotes, backslashes and non-ASCII text reach Python
// unchanged. Text that is already escaped is escaped again: "&amp;" becomes "&amp;amp;".
TEST(WeekShare, InsertedTextsAreEscapedAsPythonEscapesThem)
{
    const char* samples[] = { "plain", "Tom & Jerry's <b>\"best\"</b>", "a/b\\c:d &amp;", "Ünïcödé 课程表 <", "" };
    std::vector<std::string> args;
    std::string ours;
    for (auto* sample : samples) {
        args.push_back(apptest::hex(sample));
        ours += apptest::hex(qv_stringByEscapingHTML(sample)) + "\n";
    }
    EXPECT_EQ(test::python("import html, sys\nfor a in sys.argv[1:]:\n"
                           "    print(html.escape(bytes.fromhex(a).decode(), quote=True).encode().hex())",
                  args),
        ours);
}

TEST(WeekShare, FileNamesNeverNameAFolderAHiddenFileOrAnotherHeaderLine)
{
    struct Case {
        const char* name;
        const char* safe;
    };
    // The replacement goes by character: the three-byte line separator U+2028 gives one
    // underscore, while the invalid bytes ff and fe give one each. Dots at the start and dots and
    // spaces at the end are dropped. A name left with nothing but underscores, such as "///",
    // gives way to the fallback.
    const Case cases[] = {
        { "Spring", "Spring" },
        { "a/b\\c:d", "a_b_c_d" },
        { "\"quoted\" 'too'", "_quoted_ _too_" },
        { "line\r\nbreak\tand\x7f", "line__break_and_" },
        { "..hidden", "hidden" },
        { "课程表 \xe2\x80\xa8 end \xc2\x85", "课程表 _ end _" },
        { "\xff\xfe broken", "__ broken" },
        { "", "My Timetable" },
        { "///", "My Timetable" },
        { "...", "My Timetable" },
        { "a*b?c<d>e|f", "a_b_c_d_e_f" },
        { "notes. . ", "notes" },
    };
    // A failing name is printed as hex because several hold control characters or bytes that are
    // not valid UTF-8.
    for (auto& item : cases)
        EXPECT_EQ(qv_safeFileName(item.name, "My Timetable"), item.safe) << apptest::hex(item.name);
}

} // namespace

TEST(WeekShare, TheSummaryCountsOneClassApartFromSeveral)
{
    Week week;
    auto context = week.device.delegate->managedObjectContext();
    std::vector<std::shared_ptr<ClassTime>> times;
    for (auto expected :
        { "This week: 0 classes, 0 h 0 min.", "This week: 1 class, 1 h 30 min.", "This week: 2 classes, 3 h 0 min." }) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(VeltraneShareOperations::summaryText(times), expected);
        // Added after the check, so the turns see 0, 1 and 2 times of 90 minutes each: 0 min, 1 h
        // 30 min and 3 h 0 min. Nothing is saved or tied to a course, so the summary must work
        // from the list it is given.
        times.push_back(DataHandler::newClassTimeOnDayOfWeek(2, ns::Date(8 * 3600.0), ns::Date(9.5 * 3600), context));
    }
}

namespace {

// The week grid left on screen from a Wednesday night into Thursday morning: the "Now" marker
// follows the clock minute by minute, across midnight into Thursday's column, without the screen
// being left or shown again.
TEST(WeekNow, TheMarkerFollowsTheClockAcrossMidnightIntoTheNewDay)
{
    // 03:00 plus 20 h 50 min is 23:50, ten minutes before the day changes.
    constexpr double kWednesday2350 = kWednesday3am + 20 * 3600 + 50 * 60;
    Week week(false, kWednesday2350);
    week.fill(nullptr);
    auto& grid = *week.screen->contentView();
    auto& marker = *grid.nowIndicator();
    double w = grid.cellWidth(), h = grid.cellHeight();
    auto size = marker.bounds().size;
    // Where the marker stands `minutes` past 06:00 in the column of `day` (0 Monday).
    auto place = [&](int day, int minutes) {
        // Centred in the day's column, with the marker's lower edge 12 points below the line of
        // the time. A cell is one hour high, so 17 h 50 min is 1070 minutes or about 17.83 cells
        // down. Both values are rounded down to whole points, and the comparison is exact.
        return std::pair { std::floor(w * day + (w - size.width) / 2),
            std::floor(minutes * 60.0 / 3600 * h - size.height + 12) };
    };
    auto at = [&] { return std::pair { marker.frame().x(), marker.frame().y() }; };
    ASSERT_EQ(at(), place(2, 17 * 60 + 50)) << "Wednesday 23:50";

    // The column changes at midnight but the height is still counted from 06:00, so 00:30 stands
    // at 18 h 30 min in Thursday's column. The count starts again only at 06:00, as the next step
    // shows.
    week.device.environment.advance(40 * 60); // Thursday 00:30: past midnight, below the last row
    EXPECT_EQ(at(), place(3, 18 * 60 + 30)) << "Thursday 00:30";
    week.device.environment.advance(6 * 3600); // Thursday 06:30: half an hour into the first row
    EXPECT_EQ(at(), place(3, 30)) << "Thursday 06:30";
    // A step of two minutes, so a marker that moved only by the hour or half hour would be caught.
    week.device.environment.advance(2 * 60); // 06:32: the minute's own place
    EXPECT_EQ(at(), place(3, 32)) << "Thursday 06:32";

    // The grid's picture shows the red marker there, in Thursday's column.
    auto context = cg::BitmapContext::create(grid.bounds().size, 1);
    ASSERT_TRUE(context);
    // Drawn at scale 1, so a point is a pixel and the marker's frame can be used directly to pick
    // one.
    grid.renderInContext(*context);
    auto picture = context->makeImage();
    ASSERT_TRUE(picture);
    auto frame = marker.frame();
    uint32_t pixel = picture->pixelAt(uint32_t(frame.midX()), uint32_t(frame.minY() + 6));
    // The pixel holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. The limits are
    // loose so that the exact shade of red does not matter.
    EXPECT_GT(int((pixel >> 16) & 0xff), 180) << std::hex << pixel;
    EXPECT_LT(int((pixel >> 8) & 0xff), 100) << std::hex << pixel;
    EXPECT_LT(int(pixel & 0xff), 100) << std::hex << pixel;
}

} // namespace
