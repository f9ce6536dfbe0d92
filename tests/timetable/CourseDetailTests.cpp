/*
 * Drives the course detail screen from opening to closing: the pager that shows a page for each
 * course of a weekday, the card on such a page, and the deleting, editing, sharing and ad strip
 * that go with it. PagerHarness builds the device, the store, a window and a root controller;
 * open() presents the screen, and the tests then scroll, tap or change the store and read the
 * result. After a change they save and advance the device's clock before they look. Layouts, texts
 * and picture sizes are often worked out by a Python script, so the expected values do not come
 * from the code under test.
 */
#include "AppTestSupport.h"

#include "cd/Context.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/QVLoadPolicy.h"
#include "kitui/QVShareSheet.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/FileManager.h"
#include "ns/Thread.h"
#include "ns/TimeZone.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/timetable/CourseDetailViewController.h"
#include "screens/timetable/CourseEditViewController.h"
#include "screens/timetable/CoursePageView.h"
#include "screens/timetable/CourseScrollView.h"
#include "screens/timetable/CourseSharing.h"
#include "screens/timetable/VeltraneViewController.h"
#include "support/ReadsOfFile.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/GestureRecognizer.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

namespace {

// The harness hands this to its RegionGuard, so the expected clock times do not depend on the zone
// of the machine.
constexpr const char* kDetailZone = "Asia/Shanghai";

// One weekly class. Weekday 1 is Monday, and the begin is an offset from the editor's base time,
// so 60 means 07:00.
struct DetailClassSpec {
    const char* course;
    int weekday;
    int beginMinutes; // after 06:00
};

// Four courses meet on Monday (in begin order A, B, C, D); B also meets on Wednesday.
const DetailClassSpec kDetailClasses[] = {
    { "A", 1, 60 },
    { "B", 1, 120 },
    { "B", 3, 240 },
    { "C", 1, 300 },
    { "D", 1, 480 },
};

// Shared setup of the tests. The constructor stores the classes above and shows an empty root
// controller; the detail screen comes up only when a test calls open(). The helpers names(),
// visible() and pageInSight() read the detail member, so they need open() first.
struct PagerHarness {
    explicit PagerHarness(bool pad = false)
        : device(apptest::kWednesdayMorning)
    {
        // The idiom has to be set before a view is built, and the image cache emptied with it, so
        // that no picture loaded for another idiom is reused.
        dev::Device::setCurrentForTesting(
            dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
        cg::Image::clearNamedCacheForTesting();
        for (auto& spec : kDetailClasses)
            addClass(spec.course, spec.weekday, spec.beginMinutes);
        (void)context()->save();
        // Lets the work started by the save finish before there is a screen to react to it.
        device.environment.runUntilIdle();
        window = ui::Window::create();
        root = ui::ViewController::create<ui::ViewController>();
        ui::ViewController::setRootViewController(window, root);
        // The root must be in a visible window before open() can present on it and before hit
        // tests can find a page.
        window->makeKeyAndVisible();
    }

    // The delegate's main context, so what a test changes here and what it reads from the screen
    // belong to the same store.
    std::shared_ptr<cd::Context> context() { return device.delegate->managedObjectContext(); }

    // Finds or makes the course with this name. Both classes of B therefore hang on one course,
    // and a test can ask for a course by name later and get the same object.
    std::shared_ptr<Course> course(const std::string& name)
    {
        // A reference into the map: a missing name first gets a null entry, and the assignment
        // below fills that entry in place.
        auto& course = courses[name];
        if (!course) {
            course = context()->insertNew<Course>("Course");
            course->setCourseID("course-" + name);
            course->setName(name);
        }
        return course;
    }

    // Adds a class of 2700 seconds, or 45 minutes, to the named course, so B at 120 runs from
    // 08:00 to 08:45. It does not save; tests that add classes later save themselves and then
    // advance the clock.
    void addClass(const std::string& name, int weekday, int beginMinutes)
    {
        auto base = CourseEditViewController::baseTime();
        auto begin = base.addingTimeInterval(beginMinutes * 60.0);
        auto time = DataHandler::newClassTimeOnDayOfWeek(weekday, begin, begin.addingTimeInterval(2700), context());
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context());
        courseClass->setCourse(course(name));
    }

    // Presents the screen for one weekday in a form sheet and waits a second for the presentation
    // to finish. Calling it again replaces the detail member, so the earlier screen should be
    // dismissed first, as the Friday case does.
    std::shared_ptr<CourseDetailViewController> open(int weekday)
    {
        detail = ui::ViewController::create<CourseDetailViewController>(weekday, false);
        presentInFormSheet(*root, detail);
        device.environment.advance(1);
        return detail;
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (auto& course : detail->courses())
            result.push_back(course->name());
        return result;
    }

    // Page numbers in the form the Python script prints them, each followed by a blank, as in "0 1
    // ". They are sorted so that the order in which the pager keeps its pages does not matter.
    std::string visible() const
    {
        auto pages = detail->entryScrollView()->visiblePages();
        std::vector<unsigned> indexes;
        for (auto& page : pages)
            indexes.push_back(page->index());
        std::sort(indexes.begin(), indexes.end());
        std::string text;
        for (auto i : indexes)
            text += std::to_string(i) + " ";
        return text;
    }

    // Declared first so that the zone is set before the device and everything dated is created,
    // and is released last. Members are built from top to bottom and destroyed the other way
    // round.
    test::RegionGuard region { kDetailZone };
    apptest::Device device;
    std::map<std::string, std::shared_ptr<Course>> courses;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> root;
    std::shared_ptr<CourseDetailViewController> detail;
};

TEST(CourseDetailPager, TilesAndSettlesAsPythonComputes)
{
    PagerHarness harness;
    auto detail = harness.open(1);
    ASSERT_EQ(harness.names(), (std::vector<std::string> { "A", "B", "C", "D" }));
    auto pager = detail->entryScrollView();
    auto scroll = pager->scrollView();
    double W = scroll->frame().width();
    ASSERT_GT(W, 0);
    EXPECT_EQ(scroll->contentSize().width, 4 * W);
    EXPECT_TRUE(scroll->isPagingEnabled());
    EXPECT_TRUE(scroll->alwaysBounceHorizontal());

    // The offsets sit on page bounds, half a point to either side, at half a page, and 30 points
    // past both ends as in a bounce. With W = 320, offset 319.5 shows pages 0 and 1, while 320.5
    // shows page 1 alone, because the script counts the right edge as x + W - 1.
    const double offsets[] = { 0, W / 2, W - 0.5, W + 0.5, 2 * W - 0.5, 2 * W + 0.5, 3 * W, -30, 3 * W + 30 };
    std::string input = std::to_string(W) + "\n4\n";
    for (double x : offsets)
        input += std::to_string(x) + "\n";
    // The settled page is the one that fills more than half the view, and an exact half goes to
    // the later page: offset W / 2 gives floor(0) + 1 = 1. An offset of -30 gives page 0 and one
    // of 3W + 30 gives page 3, so a bounce never leaves the range.
    auto expected = test::python(R"(
import sys, math
lines = sys.stdin.read().split()
W, n = float(lines[0]), int(lines[1])
for x in map(float, lines[2:]):
    first = max(0, math.floor(x / W))
    last = min(n - 1, math.floor((x + W - 1) / W))
    visible = ''.join('%d ' % i for i in range(first, last + 1))
    print('%s| %d' % (visible, int(math.floor((x - W / 2) / W) + 1)))
)",
        {}, input);
    std::string actual;
    for (double x : offsets) {
        scroll->setContentOffset({ x, 0 });
        // Read before the deceleration callback is called by hand, so that it shows what the
        // scrolling alone tiled. The callback then settles the current page.
        auto visible = harness.visible();
        pager->scrollViewDidEndDecelerating(*scroll);
        actual += visible + "| " + std::to_string(pager->curPage()) + "\n";
        EXPECT_EQ(detail->currentPage(), pager->curPage());
        // Shown and waiting pages together: no stop of the pager needs more than two, so a third
        // would mean that pages are not reused.
        EXPECT_LE(pager->visiblePages().size() + pager->recycledPages().size(), 2u);
        // Each visible page shows its own entry.
        for (auto& page : pager->visiblePages())
            EXPECT_EQ(page->course(), detail->courses()[page->index()]);
    }
    EXPECT_EQ(actual, expected);
    EXPECT_LE(pager->pagesCreatedForTesting(), 2u) << "pages are reused, none made after the first two";
}

TEST(CourseDetailPager, AReloadKeepsTheCourseAndItsWeekday)
{
    PagerHarness harness;
    auto detail = harness.open(1);
    detail->setCurrentPage(1); // B, which also meets on Wednesday
    // Kept as the object, because its page number is about to change.
    auto b = detail->courses()[1];
    // A new course that comes first on Monday shifts B to the next page.
    harness.addClass("E", 1, 0);
    (void)harness.context()->save();
    // The screen is not told to reload; it has to notice the save by itself while the clock runs.
    harness.device.environment.advance(1);
    ASSERT_EQ(harness.names(), (std::vector<std::string> { "E", "A", "B", "C", "D" }));
    // E begins at 06:00, ahead of A at 07:00, so B moves from page 1 to page 2. The scroll offset
    // has to move along, or the pager would show A under B's number.
    EXPECT_EQ(detail->currentPage(), 2);
    EXPECT_EQ(detail->entryScrollView()->scrollView()->contentOffset().x,
        2 * detail->entryScrollView()->scrollView()->frame().width());

    // B's Monday class moves to Tuesday: it no longer meets on the screen's day, so the screen
    // follows it to the day it meets on first.
    for (auto& courseClass : b->courseClasses()) {
        if (courseClass->time()->dayOfWeek() == 1)
            courseClass->time()->setDayOfWeek(2);
    }
    auto wednesday = b->courseClasses();
    (void)harness.context()->save();
    harness.device.environment.advance(1);
    ASSERT_FALSE(detail->courses().empty());
    // The page number is left open here. What counts is that the current page, on whatever day the
    // screen now shows, still belongs to B.
    auto current = detail->courses()[size_t(detail->currentPage())];
    EXPECT_EQ(current, b);
}

TEST(CourseDetailPager, DeletingCoursesKeepsThePagesRightAndTheLastCloses)
{
    PagerHarness harness;
    // The only course on Friday, used at the end to see the screen close when its last page goes.
    harness.addClass("Solo", 5, 60);
    (void)harness.context()->save();
    auto detail = harness.open(1);
    detail->setCurrentPage(1);
    auto pager = detail->entryScrollView();
    // Deletes the course of a page the way its button does: open the sheet, then run the action of
    // its single item directly. The assertions inside return from the lambda alone, so the checks
    // after each call have to show whether the delete took place.
    auto deleteVia = [&](const std::shared_ptr<CoursePageView>& page) {
        page->deleteButtonPressed();
        auto sheet = page->shownSheet();
        ASSERT_TRUE(sheet);
        ASSERT_EQ(sheet->items().size(), 1u);
        bool dismiss = true;
        sheet->items()[0]->actionBlock()(&dismiss);
        harness.device.environment.advance(1);
    };
    auto page = pager->visiblePages().front();
    ASSERT_EQ(page->course()->name(), "B");
    deleteVia(page);
    // Asked of the database, so the delete must have been saved and not just have left the list in
    // memory. Solo stays, as it is on another day.
    EXPECT_EQ(harness.device.sql("SELECT name FROM Course ORDER BY name"), "A\nC\nD\nSolo\n");
    ASSERT_EQ(harness.names(), (std::vector<std::string> { "A", "C", "D" }));
    EXPECT_NE(harness.root->presentedViewController(), nullptr);
    for (auto& visible : pager->visiblePages()) {
        // Asserted first because the index is used on the shortened list in the next line; a page
        // left over from the four old ones could point past its end.
        ASSERT_LT(visible->index(), detail->courses().size());
        EXPECT_EQ(visible->course(), detail->courses()[visible->index()]);
    }
    EXPECT_EQ(pager->scrollView()->contentSize().width, 3 * pager->scrollView()->frame().width());

    // Friday's only course: deleting it closes the screen.
    detail->dismiss();
    // The root must be free of the first sheet before the Friday screen can be presented on it.
    harness.device.environment.advance(1);
    ASSERT_EQ(harness.root->presentedViewController(), nullptr);
    auto friday = harness.open(5);
    ASSERT_TRUE(friday->entryScrollView());
    ASSERT_EQ(friday->entryScrollView()->visiblePages().size(), 1u);
    ASSERT_EQ(harness.names(), (std::vector<std::string> { "Solo" }));
    deleteVia(friday->entryScrollView()->visiblePages().front());
    EXPECT_EQ(harness.device.sql("SELECT count(*) FROM Course WHERE name = 'Solo'"), "0\n");
    EXPECT_TRUE(friday->courses().empty());
    EXPECT_EQ(harness.root->presentedViewController(), nullptr);
}

// The page a person sees: the one under the middle of the pager, as a touch there finds it.
std::shared_ptr<CoursePageView> pageInSight(PagerHarness& harness)
{
    // Works by hit test instead of asking the pager for its pages, so a page that is listed but
    // lies outside the view is not taken for the one in sight. The centre is converted to window
    // coordinates, and the loop climbs from the view that was hit to the page that contains it.
    // Null means that no page lies there.
    auto pager = harness.detail->entryScrollView();
    auto centre = pager->convertPoint(pager->bounds().center(), nullptr);
    for (auto view = harness.window->hitTest(centre, nullptr); view; view = view->superview()) {
        if (auto page = std::dynamic_pointer_cast<CoursePageView>(view))
            return page;
    }
    return nullptr;
}

// Taps the middle of a view, as a finger on the screen does.
void tapOn(PagerHarness& harness, const std::shared_ptr<ui::View>& view)
{
    // Layout is brought up to date first, since the touch goes to the view's present middle; the
    // second afterwards lets the action and what it presents finish.
    harness.window->layoutIfNeeded();
    ui::tap(harness.window, view->convertPoint(view->bounds().center(), nullptr));
    harness.device.environment.advance(1);
}

// After a delete from the first, a middle or the last of several pages, a page is in sight and
// Edit (the bar's button, tapped) opens the editor on the course that page shows.
TEST(CourseDetailPager, AfterADeleteAPageIsInSightAndEditOpensItsCourse)
{
    // Which page is deleted and which course must follow. The next course moves up into the gap,
    // and after the last page the one before it shows.
    struct Case {
        int page;
        const char* deleted;
        const char* inSight;
    } cases[] = {
        { 0, "A", "B" },
        { 1, "B", "C" },
        { 3, "D", "C" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.deleted);
        // Made anew for each case, because the delete changes the store and the next case needs
        // all four courses again.
        PagerHarness harness;
        auto detail = harness.open(1);
        detail->setCurrentPage(c.page);
        harness.device.environment.advance(1);
        auto page = pageInSight(harness);
        ASSERT_TRUE(page);
        // Makes sure the page under the finger is the one to be deleted, so that the check after
        // the delete cannot pass on a wrong start.
        ASSERT_EQ(page->course()->name(), c.deleted);

        page->deleteButtonPressed();
        auto sheet = page->shownSheet();
        ASSERT_TRUE(sheet);
        bool dismiss = true;
        sheet->items()[0]->actionBlock()(&dismiss);
        harness.device.environment.advance(1);
        ASSERT_EQ(harness.names().size(), 3u);

        // Looked up again by hit test, as the pager may have reused or moved the page object held
        // from before.
        auto shown = pageInSight(harness);
        ASSERT_TRUE(shown) << "a blank pager";
        ASSERT_TRUE(shown->course());
        EXPECT_EQ(shown->course()->name(), c.inSight);

        auto edit = detail->navigationItem().rightBarButtonItem();
        ASSERT_TRUE(edit && edit->customView());
        harness.window->layoutIfNeeded();
        ASSERT_TRUE(edit->customView()->window()) << "Edit is on the bar";
        tapOn(harness, edit->customView());
        // The editor comes up on the navigation controller that holds the detail screen, inside a
        // navigation controller of its own, hence the two steps to reach it.
        auto* navigation = detail->navigationController();
        ASSERT_TRUE(navigation);
        auto editorSheet = std::dynamic_pointer_cast<ui::NavigationController>(navigation->presentedViewController());
        ASSERT_TRUE(editorSheet) << "Edit does nothing";
        auto editor = std::dynamic_pointer_cast<CourseEditViewController>(editorSheet->topViewController());
        ASSERT_TRUE(editor);
        // Compares the editor with the page in sight, so a current page number that no longer fits
        // the visible page would be noticed.
        EXPECT_EQ(editor->name(), c.inSight);
    }
}

// Every frame of the card, computed by Python from the layout constants and the measured sizes of
// the texts and pictures, against the page's.
void checkPageFrames(bool pad, bool dates)
{
    PagerHarness harness(pad);
    auto course = harness.course("A");
    course->setNote(std::string("Room 204, bring the lab book and the calculator"));
    course->setShouldAlert(true);
    auto classes = course->courseClasses();
    // A start date and a repeat of two weeks bring in the repeat and period rows. Without them
    // those rows stay hidden and the card ends below the note.
    if (dates) {
        for (auto& courseClass : classes) {
            courseClass->setStartDate(ns::Date(apptest::kWednesdayMorning));
            courseClass->setWeeklyRepeat(2);
        }
    }
    double W = pad ? 540 : 320, H = pad ? 570 : 416;
    // The page stands alone, without pager or window, so its frames depend only on this size and
    // the course.
    auto page = CoursePageView::create({ 0, 0, W, H });
    page->updatePageWithEntry(course);

    // A missing image counts as 0 by 0, so the script still gets numbers to work with.
    auto size = [](const std::shared_ptr<const cg::Image>& image) {
        auto s = image ? image->size() : cg::Size {};
        return "[" + std::to_string(s.width) + ", " + std::to_string(s.height) + "]";
    };
    // Measures the text itself instead of reading the label's frame, so that a label with a wrong
    // size shows up as a difference.
    auto fitted = [](const ui::Label& label) {
        auto s = label.sizeThatFits({ 0, 0 });
        return "[" + std::to_string(s.width) + ", " + std::to_string(s.height) + "]";
    };
    // The script's input as JSON. The heights of the times and note labels are taken from the
    // page's own frames, so for these two the script works out place and width, and stacks
    // everything below on the given heights.
    std::ostringstream in;
    in << "{\"pad\": " << (pad ? "true" : "false") << ", \"dates\": " << (dates ? "true" : "false") << ", \"W\": " << W
       << ", \"H\": " << H << ", \"title\": " << fitted(*page->titleLabel())
       << ", \"timesHeight\": " << page->timesLabel()->frame().height()
       << ", \"noteHeight\": " << page->noteLabel()->frame().height()
       << ", \"repeat\": " << fitted(*page->repeatLabel()) << ", \"period\": " << fitted(*page->periodLabel())
       << ", \"line\": " << size(page->line(1)->image()) << ", \"icon\": " << size(page->titleImageView()->image())
       << ", \"alert\": " << size(page->alertImageView()->image())
       << ", \"delete\": " << size(page->deleteButton()->backgroundImageForState(ui::ControlStateNormal))
       << ", \"share\": " << size(page->shareButton()->backgroundImageForState(ui::ControlStateNormal)) << "}";
    // Rows are stacked from the top with the margin m on both sides of each line. On the phone a
    // title 20 high starts at y 10, and the first line follows at 10 + 20 + 10 = 40. The card ends
    // 17 below the note, or 46 below the fourth line with dates. The buttons lie 10 under the
    // card, five points to either side of the middle, so share starts at x 165 on a page 320 wide.
    auto expected = test::python(R"(
import sys, json, math
s = json.loads(sys.stdin.read())
pad = s['pad']
m, label_x, icon_x, lift = (15, 105, 40, 8) if pad else (10, 80, 39, 0)
times_w, note_w = (300, 280) if pad else (200, 200)
out = {}
def maxy(r): return r[1] + r[3]
out['title'] = [label_x, m] + s['title']
out['titleIcon'] = [icon_x, m - lift] + s['icon']
out['line1'] = [0, maxy(out['title']) + m, s['W'], s['line'][1]]
out['times'] = [label_x, maxy(out['line1']) + m, times_w, s['timesHeight']]
out['line2'] = [0, maxy(out['times']) + m, s['W'], s['line'][1]]
out['note'] = [label_x, maxy(out['line2']) + m, note_w, s['noteHeight']]
out['line3'] = [0, maxy(out['note']) + m, s['W'], s['line'][1]]
out['repeat'] = [label_x, maxy(out['line3']) + m] + s['repeat']
out['line4'] = [0, maxy(out['repeat']) + m, s['W'], s['line'][1]]
out['period'] = [label_x, maxy(out['line4']) + m] + s['period']
h = maxy(out['line4']) + (60 if pad else 46) if s['dates'] else maxy(out['note']) + (20 if pad else 17)
out['card'] = [0, 30, s['W'], h]
out['alert'] = [s['W'] - s['alert'][0] - 40, 5] + s['alert']
y = 30 + h + (30 if pad else 10)
out['delete'] = [math.floor(s['W'] * 0.5 - s['delete'][0] - 5), y] + s['delete']
out['share'] = [math.floor(s['W'] * 0.5 + 5), y] + s['share']
out['content'] = [s['W'], maxy(out['delete']) + 20]
out['scroll'] = [0, 0, s['W'], s['H'] - (75 if pad else 62)]
keys = ['title', 'titleIcon', 'line1', 'times', 'line2', 'note', 'line3', 'card', 'alert', 'delete', 'share',
        'content', 'scroll']
if s['dates']:
    keys += ['repeat', 'line4', 'period']
for k in keys:
    print(k, ' '.join('%g' % v for v in out[k]))
)",
        {}, in.str());
    // Streams print six significant digits by default, as Python's %g does, so equal numbers give
    // equal text on both sides.
    auto rect = [](const cg::Rect& r) {
        std::ostringstream o;
        o << r.x() << " " << r.y() << " " << r.width() << " " << r.height();
        return o.str();
    };
    // The lines have to come in the order of the script's keys list, since the two texts are
    // compared whole.
    std::ostringstream actual;
    actual << "title " << rect(page->titleLabel()->frame()) << "\n"
           << "titleIcon " << rect(page->titleImageView()->frame()) << "\n"
           << "line1 " << rect(page->line(1)->frame()) << "\n"
           << "times " << rect(page->timesLabel()->frame()) << "\n"
           << "line2 " << rect(page->line(2)->frame()) << "\n"
           << "note " << rect(page->noteLabel()->frame()) << "\n"
           << "line3 " << rect(page->line(3)->frame()) << "\n"
           << "card " << rect(page->wireframe()->frame()) << "\n"
           << "alert " << rect(page->alertImageView()->frame()) << "\n"
           << "delete " << rect(page->deleteButton()->frame()) << "\n"
           << "share " << rect(page->shareButton()->frame()) << "\n"
           << "content " << page->scrollView()->contentSize().width << " " << page->scrollView()->contentSize().height
           << "\n"
           << "scroll " << rect(page->scrollView()->frame()) << "\n";
    // Added last, as the script appends these keys only when there are dates.
    if (dates)
        actual << "repeat " << rect(page->repeatLabel()->frame()) << "\n"
               << "line4 " << rect(page->line(4)->frame()) << "\n"
               << "period " << rect(page->periodLabel()->frame()) << "\n";
    EXPECT_EQ(actual.str(), expected);
    // The date rows exist on every page and are hidden when not needed, so their visibility is
    // checked apart from their frames.
    for (auto* view : std::initializer_list<ui::View*> { page->line(3).get(), page->line(4).get(),
             page->repeatLabel().get(), page->periodLabel().get(), page->repeatImageView().get() })
        EXPECT_EQ(view->isHidden(), !dates);
    EXPECT_FALSE(page->alertImageView()->isHidden());
    EXPECT_EQ(page->goodiesBanner(), nullptr) << "no ads, no strip";
    EXPECT_EQ(page->noteLabel()->text(), "Room 204, bring the lab book and the calculator");
    EXPECT_EQ(page->periodLabel()->font().pointSize(), pad ? 17 : 13) << "the period shows in the regular font";
}

// Device and dates vary independently: the device picks the margins, widths and paddings, the
// dates decide which row the card's height is counted from.
TEST(CoursePage, FramesOnThePhoneWithoutDates) { checkPageFrames(false, false); }
TEST(CoursePage, FramesOnThePhoneWithDates) { checkPageFrames(false, true); }
TEST(CoursePage, FramesOnThePadWithoutDates) { checkPageFrames(true, false); }
TEST(CoursePage, FramesOnThePadWithDates) { checkPageFrames(true, true); }

TEST(CoursePage, TextsOfTimesNoteAndPeriod)
{
    PagerHarness harness;
    auto course = harness.course("B");
    auto page = CoursePageView::create({ 0, 0, 320, 416 });
    // For B the text is "Mon 8:00 AM - 8:45 AM" and then "Wed 10:00 AM - 10:45 AM", each on its
    // own line; the script strips the leading zero of the hour.
    page->updatePageWithEntry(course);
    // Sunday's classes come first; within a day by begin time. B meets Monday 08:00 and Wednesday 10:00.
    EXPECT_EQ(page->timesText(),
        test::python("from datetime import datetime, timedelta\n"
                     "base = datetime(2001, 1, 1, 6)\n"
                     "for day, minutes in (('Mon', 120), ('Wed', 240)):\n"
                     "    b = base + timedelta(minutes=minutes)\n"
                     "    e = b + timedelta(minutes=45)\n"
                     "    f = lambda t: t.strftime('%I:%M %p').lstrip('0')\n"
                     "    print('%s %s - %s' % (day, f(b), f(e)))\n"));
    // No note has been set on this course, so the page shows the localized placeholder.
    EXPECT_EQ(page->noteText(), ns::localizedString("CourseDetailPageBlankNote"));
    EXPECT_TRUE(page->alertImageView()->isHidden());
    for (auto& courseClass : course->courseClasses())
        courseClass->setStartDate(ns::Date(apptest::kWednesdayMorning));
    // The page is filled again because the dates were set after the first filling. With a start
    // and no end, the period ends in the text for an unknown date.
    page->updatePageWithEntry(course);
    EXPECT_EQ(page->periodLabel()->text(), "Mar 11, 2026 - " + ns::localizedString("CourseDetailPageUnknownDate"));
}

TEST(CourseDetailPager, AGridTapOpensThePagesOfThatDayAtTheTappedCourse)
{
    PagerHarness harness;
    auto week = ui::ViewController::create<VeltraneViewController>();
    // The week grid takes the place of the harness's root, so what it presents is looked up on it
    // and not on the root member.
    ui::ViewController::setRootViewController(harness.window, week);
    harness.device.environment.advance(1);
    auto c = harness.course("C");
    // Calls the grid's handler with the class time of C directly, which stands for the tap.
    week->didSelectTime(c->courseClasses().front()->time());
    harness.device.environment.advance(1);
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(week->presentedViewController());
    ASSERT_TRUE(navigation);
    EXPECT_EQ(navigation->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    auto detail = std::dynamic_pointer_cast<CourseDetailViewController>(navigation->topViewController());
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->thisWeekOnly());
    // All four Monday courses are there and not just the tapped one; C is merely the page the
    // pager starts on.
    ASSERT_EQ(detail->courses().size(), 4u);
    EXPECT_EQ(detail->courses()[size_t(detail->currentPage())], c);
    auto visible = detail->entryScrollView()->visiblePages();
    // The pager must open already settled, with no neighbour in view.
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible.front()->course(), c);

    // Edit opens the editor on that course, over the pages.
    detail->editCourse();
    harness.device.environment.advance(1);
    auto sheet = std::dynamic_pointer_cast<ui::NavigationController>(navigation->presentedViewController());
    ASSERT_TRUE(sheet);
    auto editor = std::dynamic_pointer_cast<CourseEditViewController>(sheet->topViewController());
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->name(), "C");
    // Compared by object ID, which holds whether or not the editor works on the same Course
    // object.
    EXPECT_EQ(editor->course()->objectID(), c->objectID());
}

TEST(CourseDetailPager, CachedAdsForMissingAppsShowTheStripOnEveryPage)
{
    PagerHarness harness;
    auto documents = harness.device.delegate->applicationDocumentsDirectory().path();
    // The list is put in place before the screen opens, since opening is what reads it. Its app
    // scheme is one that is not installed, as the strip is for missing apps.
    std::filesystem::create_directories(documents + "/goodies");
    test::writeFile(documents + "/goodies/ads.json",
        R"([{"id": 7, "title": "Flash cards", "related_scheme": "flashcards-not-installed://", "image": "",
             "link": "https://example.invalid/app"}])");
    auto detail = harness.open(1);
    auto bar = detail->view()->viewWithTag(CourseDetailViewController::AdBarTag);
    ASSERT_TRUE(bar);
    // The kept list is read off the main thread: the strip shows once it arrives.
    ASSERT_TRUE(harness.device.environment.runUntil([&] { return !bar->isHidden(); }, 60));
    ASSERT_TRUE(detail->entryScrollView()->adList());
    EXPECT_EQ(detail->entryScrollView()->adList()->size(), 1u);
    auto page = detail->entryScrollView()->visiblePages().front();
    ASSERT_TRUE(page->goodiesBanner());
    auto frame = page->goodiesBanner()->frame();
    // The strip is 64 high, lies along the bottom edge of the page and takes its full width.
    EXPECT_EQ(frame.y(), page->bounds().height() - 64);
    EXPECT_EQ(frame.height(), 64);
    EXPECT_EQ(frame.width(), page->frame().width());

    // Without the cache file: no bar, no strip.
    std::filesystem::remove(documents + "/goodies/ads.json");
    // The bar and the strip must be gone as soon as this returns; the clock is not advanced in
    // between.
    detail->reloadData();
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(detail->entryScrollView()->visiblePages().front()->goodiesBanner(), nullptr);
}

// A kept ad list just under the download's bound is read and decoded off the main thread: the
// pages open at once and show its strip once it arrives.
TEST(CourseDetailPager, AKeptAdListAtItsBoundIsReadOffTheMainThreadAndShownWhenItArrives)
{
    PagerHarness harness;
    auto documents = harness.device.delegate->applicationDocumentsDirectory().path();
    std::filesystem::create_directories(documents + "/goodies");
    auto path = documents + "/goodies/ads.json";
    std::string entry = R"({"id": 7, "title": "Flash cards", "related_scheme": "flashcards-not-installed://",)"
                        R"( "image": "", "link": "https://example.invalid/app"},)";
    // As many entries as fit with 16 bytes to spare for the brackets. If the bound were 1000 and
    // an entry 100 bytes, 984 / 100 gives 9 entries and a feed of 901 bytes, between the 884 and
    // 1000 that the assertions allow.
    size_t count = (QVLoadPolicy::kMaxFeedLength - 16) / entry.size();
    std::string feed = "[";
    for (size_t i = 0; i < count; ++i)
        feed += entry;
    // Every entry ends in a comma, so the last one is overwritten with the closing bracket and the
    // length stays the same.
    feed.back() = ']';
    ASSERT_LE(feed.size(), QVLoadPolicy::kMaxFeedLength);
    ASSERT_GT(feed.size(), QVLoadPolicy::kMaxFeedLength - entry.size() - 16);
    test::writeFile(path, feed);
    // Starts counting after the test has written the file and before the screen opens, so the
    // reads it sees come from the screen.
    test::ReadsOfFile reads(path);

    auto detail = harness.open(1);
    auto pager = detail->entryScrollView();
    // Waits for the list, a visible page and its strip together, as the list alone would not show
    // that the pages were updated. The wait is limited to 60.
    ASSERT_TRUE(harness.device.environment.runUntil(
        [&] {
            return pager->adList() && !pager->visiblePages().empty() && pager->visiblePages().front()->goodiesBanner();
        },
        60))
        << "the strip shows the kept list once it is read";
    EXPECT_EQ(pager->adList()->size(), count);
    EXPECT_FALSE(detail->view()->viewWithTag(CourseDetailViewController::AdBarTag)->isHidden());
    // Without at least one counted read, the zero for the main thread on the next line would prove
    // nothing.
    EXPECT_GT(reads.reads(), 0);
    EXPECT_EQ(reads.mainThreadReads(), 0) << "the main thread read the kept list";
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(CourseDetailPager, AFailedFetchSaysSoAndKeepsThePages)
{
    PagerHarness harness;
    auto detail = harness.open(1);
    ASSERT_EQ(detail->courses().size(), 4u);
    auto delegate = harness.device.delegate;
    // With no context to ask, the fetch in reloadData fails.
    DataHandler::setApplicationContextProvider([]() -> std::shared_ptr<cd::Context> { return nullptr; });
    detail->reloadData();
    // Put back before the checks, so that an assertion that fails below cannot leave the null
    // provider to later tests. The delegate is captured by value because this provider stays
    // installed when the test's locals are gone.
    DataHandler::setApplicationContextProvider([delegate] { return delegate->managedObjectContext(); });
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert && alert->isVisible());
    EXPECT_EQ(alert->title(), ns::localizedString("CourseDetailFetchFailedTitle"));
    EXPECT_EQ(detail->courses().size(), 4u);
    EXPECT_NE(harness.root->presentedViewController(), nullptr) << "the screen stays";
    alert->press(0);
    // With the context back the same call succeeds, so the failure left nothing behind that blocks
    // a later reload.
    detail->reloadData();
    EXPECT_EQ(detail->courses().size(), 4u);
}

TEST(CoursePage, ShareOffersTheInstalledChannelsAndHandsOverSafeTexts)
{
    PagerHarness harness;
    std::vector<CourseSharing::Mail> mails;
    std::vector<std::string> texts;
    bool weChat = false;
    // Stands in for the real channels. The callbacks hold references to the locals above, so the
    // empty install at the end of the test has to take them out before those locals go.
    CourseSharing::install({
        .canShareToWeChat = [&] { return weChat; },
        .weibo = {},
        .sms = [&](const std::string& body, const std::string&) { texts.push_back(body); },
        .mail = [&](const CourseSharing::Mail& mail) { mails.push_back(mail); },
        .weChatSession = {},
        .weChatTimeline = {},
        .nearby = {},
    });
    auto course = harness.course("A/<b>\r\n");
    course->setNote(std::string("Tom & Jerry"));
    auto page = CoursePageView::create({ 0, 0, 320, 416 });
    page->updatePageWithEntry(course);
    // Reads the sheet shown at the moment of the call, so it follows each press of the share
    // button.
    auto titles = [&] {
        std::string all;
        for (auto& item : page->shownSheet()->items())
            all += item->title() + "|";
        return all;
    };
    page->shareButtonPressed();
    EXPECT_EQ(titles(),
        ns::localizedString("CourseShareActionSheetBluetoothButtonOnTiltle") + "|"
            + ns::localizedString("CourseShareActionSheetSMSButtonTitle") + "|"
            + ns::localizedString("CourseShareActionSheetMailButtonTitle") + "|");
    // The callback looks at this variable each time, so the next press offers two more items. That
    // puts SMS at index 3 and mail at index 4.
    weChat = true;
    page->shareButtonPressed();
    auto items = page->shownSheet()->items();
    ASSERT_EQ(items.size(), 5u);
    bool dismiss = true;
    items[4]->actionBlock()(&dismiss);
    ASSERT_EQ(mails.size(), 1u);
    auto& mail = mails.front();
    // Each of the slash, the two angle brackets, the carriage return and the line feed turns into
    // one underscore: two before the b and three after it.
    EXPECT_EQ(mail.fileName, "A__b___.ivlbak");
    EXPECT_EQ(mail.course, course);
    EXPECT_EQ(mail.content.find("Tom & Jerry"), std::string::npos) << "texts in the HTML body are escaped";
    EXPECT_NE(mail.content.find("Tom &amp; Jerry"), std::string::npos);
    // The picture: the card over the pattern with the bar under it, as PIL reads the PNG.
    ASSERT_TRUE(mail.picture);
    auto png = mail.picture->pngData();
    ASSERT_FALSE(png.isError());
    test::TempDir dir;
    test::writeFile(dir / "share.png", std::string(reinterpret_cast<const char*>(png->bytes()), png->length()));
    auto card = page->wireframe()->frame();
    auto bar = cg::Image::named("BackgroundShardImageComeFromBar")->size().height;
    // The picture is as wide as the card and as high as bar, card and 50 points together, times
    // the scale, with fractions cut off. A bar of 30 and a card of 200 at scale 2 would give (30 +
    // 200 + 50) * 2 = 560 pixels.
    EXPECT_EQ(test::python("from PIL import Image\nimport sys\nprint(Image.open(sys.argv[1]).size)",
                  { (dir / "share.png").string() }),
        test::python(
            "import sys\nw, h, bar, s = map(float, sys.argv[1:])\nprint((int(w * s), int((bar + h + 50) * s)))",
            { std::to_string(card.width()), std::to_string(card.height()), std::to_string(bar),
                std::to_string(ui::Screen::mainScreen().scale()) }));
    items[3]->actionBlock()(&dismiss);
    ASSERT_EQ(texts.size(), 1u);
    // The message begins with the course's name as it stands; the replacing of characters applies
    // to the file name and the escaping to the HTML body.
    EXPECT_EQ(texts.front().substr(0, course->name().size()), course->name());
    // Removes the callbacks while the locals they refer to still exist.
    CourseSharing::install({});
}

TEST(CourseSharing, ExchangeFileNamesAndMailTextsAreSafe)
{
    // A name and the file it must give. In the second case the slash, the line break's two
    // characters and both quotes become five underscores. A name of two dots or none at all falls
    // back to Course.
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        { "Math", "Math.ivlbak" },
        { "a/b\r\n\"c\"", "a_b___c_.ivlbak" },
        { "..", "Course.ivlbak" },
        { "", "Course.ivlbak" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CourseSharing::exchangeFileName(c.name), c.file);
    }
    auto escaped = CourseSharing::escapeHTML("<b>Tom & \"Jerry\"</b>");
    // Unescaping with Python's html module must give back the original, so nothing is lost or
    // escaped twice; the search for an angle bracket then shows that escaping took place at all.
    EXPECT_EQ(test::python("import html, sys\nprint(html.unescape(sys.stdin.read()), end='')", {}, escaped),
        "<b>Tom & \"Jerry\"</b>");
    EXPECT_EQ(escaped.find('<'), std::string::npos);
}

} // namespace

// The back swipe: as the root of its sheet the pager turns it off; pushed onto a stack it turns it
// on as its delegate, and a swipe from the left edge takes it off the stack.
TEST(CourseDetailPager, PushedItTakesTheBackSwipeAndAsARootItTurnsItOff)
{
    PagerHarness harness;
    auto sheetPager = harness.open(1);
    // The sheet's navigation controller has the pager as its root, so there is nothing to go back
    // to and the gesture must be off.
    auto* sheet = sheetPager->navigationController();
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->interactivePopGestureRecognizer()->isEnabled());

    auto list = ui::ViewController::create<ui::ViewController>();
    auto navigation = ui::ViewController::create<ui::NavigationController>(list);
    auto window = ui::Window::create();
    ui::ViewController::setRootViewController(window, navigation);
    window->makeKeyAndVisible();
    auto& gesture = navigation->interactivePopGestureRecognizer();
    // Turned off by hand first, so that finding it on after the push is the pager's doing and not
    // a default.
    gesture->setEnabled(false);
    auto pushed = ui::ViewController::create<CourseDetailViewController>(1, false);
    navigation->pushViewController(pushed, false);
    harness.device.environment.advance(1);
    EXPECT_TRUE(gesture->isEnabled());

    // The finger lands 4 points from the left edge and moves right to 280 in steps with time in
    // between, as the recognizer gets to see a real swipe. It rests for half a second before it
    // lifts.
    auto touch = ui::TouchSequence::begin(window, { 4, 300 });
    for (double x : { 60.0, 140.0, 220.0, 280.0 }) {
        harness.device.environment.advance(0.05);
        touch->moveTo({ x, 300 });
    }
    harness.device.environment.advance(0.5);
    touch->end();
    harness.device.environment.advance(1);
    // The pop has gone through, not just begun: the plain list is on top again once the clock has
    // run on.
    EXPECT_EQ(navigation->topViewController(), list);
}
