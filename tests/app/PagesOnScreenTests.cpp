// Pages as a person sees them in the launched application, phone and pad: where they lie on the
// screen, what they cover, and the pixels drawn where a header or a picture should be.
#include "AppTestSupport.h"

#include "app/NotificationTipsView.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "cd/Coordinator.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "exchange/FlitcastGuideView.h"
#include "kit/QVCachedFeed.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/NotificationCenter.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"
#include "screens/exams/ExamsViewController.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/info/SinglePhotoViewCell.h"
#include "screens/more/QVMoreHeaderView.h"
#include "screens/settings/TestPageView.h"
#include "screens/settings/TestsScrollView.h"
#include "screens/timetable/ClassesViewController.h"
#include "screens/timetable/CourseDetailViewController.h"
#include "screens/timetable/CoursePageView.h"
#include "screens/timetable/CourseScrollView.h"
#include "screens/timetable/TodayHeaderView.h"
#include "screens/timetable/TodayViewController.h"
#include "screens/timetable/VeltraneView.h"
#include "screens/timetable/VeltraneViewController.h"
#include "support/RegionGuard.h"
#include "support/ScreenTaps.h"
#include "support/StrictMainThread.h"
#include "ui/AlertView.h"
#include "ui/Application.h"
#include "ui/BarItems.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/TableView.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sqlite3.h>

namespace {

namespace fs = std::filesystem;

using Idiom = dev::UserInterfaceIdiom;

// The application launched on a device whose user has seen the first-launch guide, with what the
// device's caches hold written before the launch.
struct Launched {
    explicit Launched(Idiom idiom, const std::function<void(const fs::path& caches)>& prepare = {})
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
        ns::UserDefaults::standardUserDefaults().setBool(true, "FlitcastGuideIsShowd");
        if (prepare) {
            fs::path caches = fs::path(ns::homeDirectory()) / "Library/Caches";
            fs::create_directories(caches);
            prepare(caches);
        }
        device.delegate->loadMainInterface();
        device.delegate->didFinishLaunchingWithOptions({});
        settle();
    }

    void settle()
    {
        device.environment.advance(1);
        // A kept feed a screen asked for is read off the main thread: it shows a moment later.
        EXPECT_TRUE(device.environment.runUntil([] { return QVCachedFeed::readsWithoutBlockingUnderWay() == 0; }, 60));
        window()->layoutIfNeeded();
    }

    const std::shared_ptr<ui::Window>& window() const { return device.delegate->window(); }
    std::shared_ptr<cg::Image> picture()
    {
        window()->layoutIfNeeded();
        return window()->snapshot(1);
    }

    apptest::Device device;
};

cg::Rect frameOnScreen(const ui::View& view) { return view.convertRect(view.bounds(), nullptr); }

// The views of a kind that show on the screen: not hidden, and at least partly inside the window.
template <typename T>
std::vector<std::shared_ptr<T>> viewsOnScreen(const std::shared_ptr<ui::View>& root, const cg::Rect& screen)
{
    std::vector<std::shared_ptr<T>> found;
    std::function<void(const std::shared_ptr<ui::View>&)> visit = [&](const std::shared_ptr<ui::View>& view) {
        if (view->isHidden() || view->alpha() <= 0)
            return;
        if (auto match = std::dynamic_pointer_cast<T>(view)) {
            auto frame = frameOnScreen(*match);
            if (frame.intersects(screen) && frame.width() > 0 && frame.height() > 0)
                found.push_back(match);
        }
        for (auto& child : view->subviews())
            visit(child);
    };
    visit(root);
    return found;
}

template <typename T> std::vector<std::shared_ptr<T>> viewsOnScreen(Launched& app)
{
    return viewsOnScreen<T>(app.window(), app.window()->bounds());
}

::testing::AssertionResult inside(const cg::Rect& inner, const cg::Rect& outer)
{
    if (inner.minX() >= outer.minX() - 0.5 && inner.maxX() <= outer.maxX() + 0.5 && inner.minY() >= outer.minY() - 0.5
        && inner.maxY() <= outer.maxY() + 0.5)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << inner.x() << ", " << inner.y() << ", " << inner.width() << " x "
                                         << inner.height() << ") reaches out of (" << outer.x() << ", " << outer.y()
                                         << ", " << outer.width() << " x " << outer.height() << ")";
}

// The pixels of a rectangle (in points, the picture at scale 1) that are opaque black.
int pageBlackPixels(const cg::Image& picture, const cg::Rect& rect)
{
    int count = 0;
    for (int y = int(rect.minY()); y < int(rect.maxY()); ++y) {
        for (int x = int(rect.minX()); x < int(rect.maxX()); ++x) {
            if (x >= 0 && y >= 0 && uint32_t(x) < picture.pixelWidth() && uint32_t(y) < picture.pixelHeight()
                && picture.pixelAt(uint32_t(x), uint32_t(y)) == 0xFF000000u)
                ++count;
        }
    }
    return count;
}

// The class list as a finger reaches it: the pad's master pane, the phone's week turned to its list.
std::shared_ptr<ClassesViewController> openClassList(Launched& app, bool pad)
{
    if (pad) {
        app.device.delegate->rootViewController()->selectClassList();
        return std::dynamic_pointer_cast<ClassesViewController>(
            app.device.delegate->rootViewController()->visibleMasterViewController());
    }
    auto week = app.device.delegate->tabBarController()->tableViewController();
    if (!week)
        return nullptr;
    week->showList();
    return week->listViewController();
}

// Two courses on Tuesdays in the current timetable.
void addTuesdayCourses(apptest::Device& device)
{
    auto context = device.delegate->managedObjectContext();
    int hour = 8;
    for (auto name : { "Algebra", "History" }) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID(name);
        course->setName(name);
        course->setColorInfo(DataHandler::colorInfo()[0]);
        course->setVeltrane(DataHandler::currentTable());
        auto time
            = DataHandler::newClassTimeOnDayOfWeek(2, ns::Date(hour * 3600), ns::Date((hour + 1) * 3600), context);
        time->setTimeID(name);
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
        courseClass->setWeeklyRepeat(1);
        courseClass->setCourse(course);
        hour += 2;
    }
    device.delegate->saveContext();
    device.environment.runUntilIdle();
}

// A tap at the middle of a row of a table that shows on the screen.
void tapRow(Launched& app, ui::TableView& table, ui::IndexPath path)
{
    auto cell = table.cellForRow(path);
    ASSERT_TRUE(cell) << "row " << path.section << "." << path.row << " is not on the screen";
    auto frame = frameOnScreen(*cell);
    ui::tap(app.window(), { frame.midX(), frame.midY() });
    app.settle();
}

// The name on the course page that shows in full on the screen.
std::string courseOnScreen(Launched& app)
{
    for (auto& page : viewsOnScreen<CoursePageView>(app)) {
        if (inside(frameOnScreen(*page), app.window()->bounds()) && page->course())
            return page->course()->name();
    }
    return {};
}

} // namespace

// A new phone that has loaded nothing yet shows its Today header over the page's paper, not over a
// black band, and the page itself is the paper picture, not plain white.
TEST(PagesOnScreen, TodayOnANewPhoneIsPaperUnderTheHeader)
{
    Launched app(Idiom::Phone);
    app.device.delegate->tabBarController()->setSelectedIndex(2);
    app.settle();
    auto today = viewsOnScreen<TodayHeaderView>(app);
    ASSERT_EQ(today.size(), 1u);
    auto header = frameOnScreen(*today.front());
    auto picture = app.picture();
    EXPECT_EQ(pageBlackPixels(*picture, header), 0);
    auto paper = cg::Image::named("Background2.png");
    ASSERT_TRUE(paper) << "the bundle has no picture of the name the page asks for";
    // Below the header, where no row is yet, the page shows the paper's own colour.
    auto below = picture->pixelAt(uint32_t(header.midX()), uint32_t(header.maxY() + 100));
    EXPECT_NE(below, 0xFFFFFFFFu);
    EXPECT_NE(below, 0xFF000000u);
}

// A row of the class list opens that course's pages: on the phone pushed over the list in the
// week tab, on the pad in the detail pane beside the list. The pages cover no list and stay with
// their tab: another tab shows none of them.
TEST(PagesOnScreen, AClassListRowOpensTheCoursePagesInItsOwnTab)
{
    for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
        bool pad = idiom == Idiom::Pad;
        SCOPED_TRACE(pad ? "pad" : "phone");
        Launched app(idiom);
        addTuesdayCourses(app.device);
        auto list = openClassList(app, pad);
        app.settle();
        ASSERT_TRUE(list);
        auto listFrame = frameOnScreen(*list->tableView());
        tapRow(app, *list->tableView(), { 1, 1 });
        EXPECT_EQ(courseOnScreen(app), "History");
        auto pages = viewsOnScreen<CoursePageView>(app);
        ASSERT_FALSE(pages.empty());
        for (auto& page : pages) {
            auto frame = frameOnScreen(*page);
            if (pad) {
                EXPECT_FALSE(frame.intersects(listFrame)) << "the page lies over the list";
                EXPECT_GE(frame.minX(), listFrame.maxX());
            }
            // A page is wholly on the screen, or wholly beside it waiting for a swipe.
            EXPECT_TRUE(inside(frame, app.window()->bounds()) || !frame.intersects(app.window()->bounds()))
                << inside(frame, app.window()->bounds());
        }
        if (pad) {
            // The pane's pager turns to a course of the same day.
            tapRow(app, *list->tableView(), { 1, 0 });
            EXPECT_EQ(courseOnScreen(app), "Algebra");
            // A change of timetable empties the pane.
            ns::NotificationCenter::defaultCenter().post("VeltraneCurrentVeltraneDidChangeNotification");
            app.settle();
            EXPECT_EQ(courseOnScreen(app), "");
            tapRow(app, *list->tableView(), { 1, 0 });
            EXPECT_EQ(courseOnScreen(app), "Algebra");
            app.device.delegate->rootViewController()->selectExamList();
        } else {
            app.device.delegate->tabBarController()->setSelectedIndex(1);
        }
        app.settle();
        EXPECT_TRUE(viewsOnScreen<CoursePageView>(app).empty()) << "the course pages stay over the other tab";
    }
}

namespace {

// How often the week had been filled when the save under test began.
unsigned weekRefreshes = 0;

} // namespace

// A screen opened by a finger while a save holds the store on the data queue (another program holds
// the store's file, so the save waits inside it, as an import's save may): the main thread never
// waits for the store, and the screen shows what the store holds once the save is done.
TEST(PagesOnScreen, AScreenOpenedDuringASaveLeavesTheMainThreadFree)
{
    struct Case {
        const char* name;
        // Before the save, then by a finger during it, and what shows afterwards.
        std::function<std::shared_ptr<ClassesViewController>(Launched&)> prepare;
        std::function<void(Launched&, ClassesViewController*)> open;
        std::function<std::string(Launched&)> shown;
        const char* expected;
    };
    const Case cases[] = {
        { "a course page from the pad's class list",
            [](Launched& app) {
                auto list = openClassList(app, true);
                app.settle();
                return list;
            },
            [](Launched& app, ClassesViewController* list) {
                tapRow(app, *list->tableView(), { 1, 1 });
            },
            [](Launched& app) { return courseOnScreen(app); }, "History" },
        { "the pad's exams list", [](Launched&) { return std::shared_ptr<ClassesViewController>(); },
            [](Launched&, ClassesViewController*) { ASSERT_TRUE(test::tap("Exams")); },
            [](Launched&) { return test::reachable("Linear Algebra") ? "Linear Algebra" : ""; }, "Linear Algebra" },
        { "a course deleted from its page on the pad",
            [](Launched& app) {
                auto list = openClassList(app, true);
                app.settle();
                tapRow(app, *list->tableView(), { 1, 1 });
                return list;
            },
            [](Launched&, ClassesViewController*) {
                ASSERT_TRUE(test::tap("Delete"));
                ASSERT_TRUE(test::tap("Delete course"));
            },
            [](Launched& app) { return app.device.sql("SELECT count(*) FROM Course WHERE name = 'History'"); }, "0\n" },
        // Midnight comes during the save: the week is fetched again for the new day.
        { "the pad's week at midnight",
            [](Launched& app) {
                weekRefreshes
                    = app.device.delegate->rootViewController()->veltraneViewController()->refreshCountForTesting();
                return std::shared_ptr<ClassesViewController>();
            },
            [](Launched&, ClassesViewController*) {
                ns::NotificationCenter::defaultCenter().post("UIApplicationSignificantTimeChangeNotification");
            },
            [](Launched& app) {
                auto week = app.device.delegate->rootViewController()->veltraneViewController();
                if (week->refreshCountForTesting() == weekRefreshes)
                    return std::string("not fetched again");
                std::set<std::string> names;
                for (auto& time : week->contentView()->classes())
                    names.insert(time->courseClass()->course()->name());
                std::string shown;
                for (auto& name : names)
                    shown += name + "\n";
                return shown;
            },
            "Algebra\nHistory\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launched app(Idiom::Pad);
        addTuesdayCourses(app.device);
        app.device.delegate->managedObjectContext()->insertNew<Exam>("Exam")->setName("Linear Algebra");
        app.device.delegate->saveContext();
        // The screens hear of that save before the one under test begins.
        app.settle();
        auto list = c.prepare(app);
        auto coordinator = app.device.delegate->managedObjectContext()->persistentStoreCoordinator();
        auto heldByTheSave = [&] {
            if (!coordinator->lock().tryLock())
                return true;
            coordinator->lock().unlock();
            return false;
        };

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(app.device.storePath().c_str(), &other), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> otherProgram(other, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        auto saved = std::make_shared<bool>(false);
        DataHandler::performOperationInBackground(
            [](const std::shared_ptr<cd::Context>& context) {
                DataHandler::addVeltraneWithName(*context, "Autumn term");
            },
            [saved](std::optional<ns::Error>) { *saved = true; });
        ASSERT_TRUE(app.device.environment.runUntil(heldByTheSave, 60));
        {
            test::StrictMainThread strict;
            c.open(app, list.get());
            app.settle();
            EXPECT_TRUE(test::noMainThreadReports());
        }
        EXPECT_TRUE(heldByTheSave()) << "the save ended before the screen opened: it showed nothing";
        ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_TRUE(app.device.environment.runUntil([&] { return *saved; }, 60));
        // The screen's own fetch waits behind the save on the data queue and answers on the main
        // thread after it, however long that takes on a busy machine.
        app.device.environment.runUntil([&] {
            app.window()->layoutIfNeeded();
            return c.shown(app) == c.expected;
        });
        app.settle();
        EXPECT_EQ(c.shown(app), c.expected);
        EXPECT_EQ(app.device.sql("SELECT tableName FROM Veltrane WHERE tableName = 'Autumn term'"), "Autumn term\n");
    }
}

// On the pad a second row of the public tests turns the pages already in the detail pane to that
// test; the pane shows the same pager, now at the second test.
TEST(PagesOnScreen, APadsSecondTestRowTurnsThePagesInThePane)
{
    Launched app(Idiom::Pad, [](const fs::path& caches) {
        fs::copy_file(test::sourceDir() / "tests/kitnet/fixtures/testlist.json", caches / "testlist");
    });
    auto root = app.device.delegate->rootViewController();
    root->selectExamList();
    app.settle();
    auto exams = app.device.delegate->examsViewController();
    exams->toggleList(exams->testListButton().get());
    app.settle();
    tapRow(app, *exams->tableView(), { 0, 0 });
    auto pagers = viewsOnScreen<TestsScrollView>(app);
    ASSERT_EQ(pagers.size(), 1u);
    auto pager = pagers.front();
    tapRow(app, *exams->tableView(), { 0, 2 });
    pagers = viewsOnScreen<TestsScrollView>(app);
    ASSERT_EQ(pagers.size(), 1u);
    EXPECT_EQ(pagers.front(), pager) << "a new pager took the pane";
    auto pages = viewsOnScreen<TestPageView>(app);
    std::vector<std::string> titles;
    for (auto& page : pages) {
        if (inside(frameOnScreen(*page), frameOnScreen(*pager)))
            titles.push_back(page->entry() ? page->entry()->title() : "");
    }
    EXPECT_EQ(titles, std::vector<std::string> { "Postgraduate entrance" });
}

// The public test pages fit the room they are shown in: on the phone pushed over the whole screen,
// on the pad in the detail pane beside the list. The paper, the Add button and the promotion strip
// at the foot lie inside it, and the strip's picture leaves its texts readable.
TEST(PagesOnScreen, TestPagesFitTheirRoom)
{
    for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
        bool pad = idiom == Idiom::Pad;
        SCOPED_TRACE(pad ? "pad" : "phone");
        Launched app(idiom, [](const fs::path& caches) {
            fs::copy_file(test::sourceDir() / "tests/kitnet/fixtures/testlist.json", caches / "testlist");
            fs::path goodies = fs::path(ns::homeDirectory()) / "Documents/goodies";
            fs::create_directories(goodies);
            test::writeFile(goodies / "ads.json",
                R"([{"id": 7, "title": "Flash cards", "desc": "Learn words on the way to class",
                     "related_scheme": "flashcards-not-installed://", "link": "https://example.invalid/app"}])");
        });
        if (pad)
            app.device.delegate->rootViewController()->selectExamList();
        else
            app.device.delegate->tabBarController()->setSelectedIndex(1);
        app.settle();
        auto exams = app.device.delegate->examsViewController();
        exams->toggleList(exams->testListButton().get());
        app.settle();
        auto listFrame = frameOnScreen(*exams->tableView());
        tapRow(app, *exams->tableView(), { 0, 0 });
        auto room = app.window()->bounds();
        if (pad)
            room = { listFrame.maxX(), 0, room.maxX() - listFrame.maxX(), room.height() };
        auto pages = viewsOnScreen<TestPageView>(app);
        ASSERT_FALSE(pages.empty());
        for (auto& page : pages) {
            EXPECT_TRUE(inside(frameOnScreen(*page), room)) << "the page";
            EXPECT_TRUE(inside(frameOnScreen(*page->wireframe()), room)) << "the paper";
            EXPECT_TRUE(inside(frameOnScreen(*page->addButton()), room)) << "the Add button";
            page->addButton()->layoutIfNeeded();
            auto& add = *page->addButton()->titleLabel();
            EXPECT_TRUE(inside(add.frame(), page->addButton()->bounds())) << "the Add button's title";
            EXPECT_LE(cg::sizeWithFont(add.text(), add.drawnFont()).width, add.frame().width()) << add.text();
            auto strip = page->goodiesBanner();
            ASSERT_TRUE(strip);
            EXPECT_TRUE(inside(frameOnScreen(*strip), room)) << "the promotion strip";
            ASSERT_TRUE(strip->pic() && strip->labelDesc());
            EXPECT_FALSE(frameOnScreen(*strip->pic()).intersects(frameOnScreen(*strip->labelDesc())))
                << "the strip's picture covers its text";
        }
        // An advertisement page keeps its title, its text and its picture on its paper.
        if (!pad) {
            auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(
                app.device.delegate->tabBarController()->selectedViewController());
            navigation->popViewController(false);
            app.settle();
        }
        tapRow(app, *exams->tableView(), { 0, 1 });
        int advertisements = 0;
        for (auto& page : viewsOnScreen<TestPageView>(app)) {
            if (!page->entry() || !page->entry()->isBanner() || !inside(frameOnScreen(*page), room))
                continue;
            ++advertisements;
            auto paper = frameOnScreen(*page->wireframe());
            EXPECT_TRUE(inside(frameOnScreen(*page->titleLabel()), paper)) << "the title";
            EXPECT_TRUE(inside(frameOnScreen(*page->textView()), paper)) << "the text";
            EXPECT_TRUE(inside(frameOnScreen(*page->banner()), paper)) << "the picture";
        }
        EXPECT_EQ(advertisements, 1);
    }
}

// The follow-us screen fills the pad's form sheet below its bar and reaches no further.
TEST(PagesOnScreen, FollowUsFitsItsFormSheet)
{
    Launched app(Idiom::Pad);
    app.device.delegate->rootViewController()->selectMore();
    app.settle();
    std::shared_ptr<QVMoreButton> follow;
    for (auto& button : viewsOnScreen<QVMoreButton>(app)) {
        if (button->identifier() == kQVMoreButtonFollowUs)
            follow = button;
    }
    ASSERT_TRUE(follow);
    follow->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    app.settle();
    std::shared_ptr<ui::ViewController> sheet;
    for (auto presenter = ui::ViewController::rootViewController(app.window().get()); presenter;
         presenter = presenter->presentedViewController())
        sheet = presenter;
    ASSERT_TRUE(sheet && sheet != ui::ViewController::rootViewController(app.window().get()));
    auto sheetFrame = frameOnScreen(*sheet->view());
    EXPECT_EQ(sheetFrame.size, (cg::Size { 540, 620 }));
    auto tables = viewsOnScreen<ui::TableView>(app.window(), app.window()->bounds());
    std::erase_if(tables, [&](auto& table) { return !frameOnScreen(*table).intersects(sheetFrame); });
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_TRUE(inside(frameOnScreen(*tables.front()), sheetFrame));
}

namespace {

// The device turned as the system turns it: the root controller is told, the status bar follows
// and the window takes the turned size. What lies over the shell follows the window whatever the
// shell's screens answer.
void turn(Launched& app, ui::InterfaceOrientation orientation)
{
    apptest::turnDevice(app.window(), orientation);
    app.settle();
}

// The pixels of a rectangle within a few steps of a colour (0xRRGGBB).
int pixelsOfColour(const cg::Image& picture, const cg::Rect& rect, uint32_t rgb)
{
    int count = 0;
    auto near = [](uint32_t a, uint32_t b) { return std::abs(int(a & 0xFF) - int(b & 0xFF)) <= 4; };
    for (int y = int(rect.minY()); y < int(rect.maxY()); ++y) {
        for (int x = int(rect.minX()); x < int(rect.maxX()); ++x) {
            if (x < 0 || y < 0 || uint32_t(x) >= picture.pixelWidth() || uint32_t(y) >= picture.pixelHeight())
                continue;
            uint32_t pixel = picture.pixelAt(uint32_t(x), uint32_t(y));
            if (near(pixel >> 16, rgb >> 16) && near(pixel >> 8, rgb >> 8) && near(pixel, rgb))
                ++count;
        }
    }
    return count;
}

std::shared_ptr<NotificationTipsView> tipsBar(Launched& app)
{
    auto bars = viewsOnScreen<NotificationTipsView>(app);
    return bars.size() == 1 ? bars.front() : nullptr;
}

} // namespace

// The tips bar comes up at launch only for a user who has seen the nearby guide, has never had the
// bar before and still keeps some kind of notification (badge 1, sound 2, alert 4) from the
// application.
TEST(PagesOnScreen, TheTipsBarComesUpAtLaunchOnlyWhenItIsDue)
{
    struct Case {
        const char* name;
        bool guideSeen;
        bool barSeen;
        int allowed;
        bool shown;
    };
    const Case cases[] = {
        { "nothing allowed", true, false, 0, true },
        { "badge and alert allowed", true, false, 5, true },
        { "sound alone allowed", true, false, 2, true },
        { "badge and sound allowed", true, false, 3, true },
        { "sound and alert allowed", true, false, 6, true },
        { "every kind allowed", true, false, 7, false },
        { "every kind and more allowed", true, false, 15, false },
        { "bar seen before", true, true, 0, false },
        { "guide not seen", false, false, 0, false },
    };
    for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(idiom == Idiom::Pad ? "pad, " : "phone, ") + c.name);
            Launched app(idiom, [&](const fs::path&) {
                auto device = dev::Device::defaults(idiom);
                device.setValue("enabledRemoteNotificationTypes", ns::Value(c.allowed));
                dev::Device::setCurrentForTesting(device);
                auto& defaults = ns::UserDefaults::standardUserDefaults();
                defaults.setBool(c.guideSeen, "FlitcastGuideIsShowd");
                defaults.setBool(c.barSeen, NotificationTipsView::kHasBeenShowKey);
            });
            EXPECT_EQ(bool(tipsBar(app)), c.shown);
        }
    }
}

// The tips bar's title is drawn whole in the room between the bar's left edge and its close area.
TEST(PagesOnScreen, TheTipsTitleFitsItsBar)
{
    for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
        SCOPED_TRACE(idiom == Idiom::Pad ? "pad" : "phone");
        Launched app(idiom);
        auto bar = tipsBar(app);
        ASSERT_TRUE(bar);
        bar->layoutIfNeeded();
        auto& title = *bar->titleLabel();
        auto room = title.frame();
        EXPECT_GE(room.minX(), 0);
        EXPECT_LE(room.maxX(), bar->closeButton()->frame().minX());
        EXPECT_LE(cg::sizeWithFont(title.text(), title.drawnFont()).width, room.width()) << title.text();
    }
}

// On a phone turned before the guide opens, a screen lower than its card, every button of the guide
// (the close button on the card's top corner among them) lies on the screen.
TEST(PagesOnScreen, OnATurnedPhoneTheNotificationGuideKeepsItsButtonsOnTheScreen)
{
    Launched app(Idiom::Phone);
    turn(app, ui::InterfaceOrientation::LandscapeLeft);
    auto bar = tipsBar(app);
    ASSERT_TRUE(bar);
    bar->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    app.settle();
    auto screen = app.window()->bounds();
    ASSERT_LT(screen.height(), 330) << "the phone did not turn";
    auto buttons = viewsOnScreen<ui::Button>(app);
    auto close = std::find_if(
        buttons.begin(), buttons.end(), [](auto& button) { return button->accessibilityLabel() == "Close guide"; });
    ASSERT_NE(close, buttons.end());
    auto guide = (*close)->superview();
    for (auto& button : buttons) {
        if (!button->isDescendantOfView(guide.get()))
            continue;
        EXPECT_TRUE(inside(frameOnScreen(*button), screen)) << button->accessibilityLabel();
    }
}

// The guide the tips bar opens shows its card: the steps, the close button and the two buttons are
// drawn. On the pad, turned to portrait and back, the card stays upright in the middle of the
// screen with its close button on it.
TEST(PagesOnScreen, TheNotificationGuideShowsItsCardInTheMiddle)
{
    for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
        bool pad = idiom == Idiom::Pad;
        SCOPED_TRACE(pad ? "pad" : "phone");
        Launched app(idiom);
        auto bar = tipsBar(app);
        ASSERT_TRUE(bar);
        bar->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        app.settle();
        auto guides = viewsOnScreen<ui::ImageView>(app);
        std::erase_if(guides, [](auto& view) { return view->frame().size != cg::Size { 306, 330 }; });
        ASSERT_EQ(guides.size(), 1u) << "one card";
        auto card = guides.front();
        // As opened, then (on the pad) after each turn.
        std::vector<std::optional<ui::InterfaceOrientation>> turns { std::nullopt };
        if (pad)
            turns = { std::nullopt, ui::InterfaceOrientation::Portrait, ui::InterfaceOrientation::LandscapeLeft };
        for (size_t i = 0; i < turns.size(); ++i) {
            SCOPED_TRACE(i);
            if (turns[i])
                turn(app, *turns[i]);
            auto screen = app.window()->bounds();
            auto frame = frameOnScreen(*card);
            EXPECT_EQ(frame.size, (cg::Size { 306, 330 })) << "the card is turned";
            EXPECT_NEAR(frame.midX(), screen.midX(), 1);
            EXPECT_NEAR(frame.midY(), screen.midY(), 1);
            auto picture = app.picture();
            EXPECT_GT(pixelsOfColour(*picture, frame, 0x4CAA5C), 0) << "no step is drawn";
            EXPECT_GT(pixelsOfColour(*picture, frame, 0xF6BA28), 0) << "no OK button is drawn";
            auto close = viewsOnScreen<ui::Button>(app);
            std::erase_if(close, [](auto& button) { return button->accessibilityLabel() != "Close guide"; });
            ASSERT_EQ(close.size(), 1u);
            auto closeFrame = frameOnScreen(*close.front());
            EXPECT_TRUE(closeFrame.intersects(frame)) << "the close button left the card";
            EXPECT_GT(pixelsOfColour(*picture, closeFrame, 0x464646), 0) << "the close button is not drawn";
        }
    }
}

// An editor for something new opens with its name field taking the keyboard: what a person types
// right after it opened goes into the name, whatever pictures of the screen are taken meanwhile,
// and is saved with it.
TEST(PagesOnScreen, ANewItemsEditorOpensEditingItsName)
{
    struct Case {
        const char* name;
        Idiom idiom;
        std::vector<const char*> opening; // the taps that open the editor
        const char* nameLabel;
        std::vector<double> picturesAt; // seconds after the last tap
        const char* stored; // the query that finds what was saved
    };
    const Case cases[] = {
        { "exam, phone", Idiom::Phone, { "Exams", "Add exam" }, "Exam name", {}, "SELECT name FROM Exam" },
        { "exam, pad", Idiom::Pad, { "Exams", "Add exam" }, "Exam name", {}, "SELECT name FROM Exam" },
        { "course, pad", Idiom::Pad, { "Add course" }, "Course name", {}, "SELECT name FROM Course" },
        { "course, pad, a picture at once", Idiom::Pad, { "Add course" }, "Course name", { 0 },
            "SELECT name FROM Course" },
        { "course, pad, pictures in the first second", Idiom::Pad, { "Add course" }, "Course name",
            { 0.005, 0.2, 0.5, 0.9 }, "SELECT name FROM Course" },
        { "course, phone, pictures in the first second", Idiom::Phone, { "Add course" }, "Course name", { 0, 0.2, 0.9 },
            "SELECT name FROM Course" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launched app(c.idiom);
        for (auto* text : c.opening) {
            ASSERT_TRUE(test::tap(text));
            app.settle();
        }
        // The last tap opened the editor: its pictures are taken while it comes up.
        double elapsed = 0;
        for (double at : c.picturesAt) {
            app.device.environment.advance(at - elapsed);
            elapsed = at;
            EXPECT_TRUE(app.picture());
        }
        app.device.environment.advance(1 - elapsed);
        auto* field = ui::TextField::firstResponder();
        ASSERT_TRUE(field) << "no field is being edited";
        EXPECT_EQ(
            field->accessibilityLabel().empty() ? field->placeholder() : field->accessibilityLabel(), c.nameLabel);
        ASSERT_TRUE(field->typeText("Thermodynamics"));
        ASSERT_TRUE(test::tap("Save"));
        app.settle();
        // A new course is refused until it has a class: the editor adds one, and the next Save keeps it.
        if (std::string_view(c.stored).ends_with("Course")) {
            auto alerts = ui::AlertView::visibleAlerts();
            ASSERT_FALSE(alerts.empty());
            alerts.back()->press(0);
            app.settle();
            ASSERT_TRUE(test::tap("Save"));
            app.settle();
        }
        EXPECT_EQ(app.device.sql(c.stored), "Thermodynamics\n");
    }
}

namespace {

// The mean brightness (0 to 255) of a rectangle of a picture at scale 1.
double brightness(const cg::Image& picture, const cg::Rect& rect)
{
    double sum = 0;
    int count = 0;
    for (int y = int(rect.minY()); y < int(rect.maxY()); ++y) {
        for (int x = int(rect.minX()); x < int(rect.maxX()); ++x) {
            if (x < 0 || y < 0 || uint32_t(x) >= picture.pixelWidth() || uint32_t(y) >= picture.pixelHeight())
                continue;
            uint32_t pixel = picture.pixelAt(uint32_t(x), uint32_t(y));
            sum += ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF);
            count += 3;
        }
    }
    return count ? sum / count : 0;
}

} // namespace

// On the pad a form sheet stands on a dimmed screen: around the sheet the screen darkens, and what
// lies there takes no finger until the sheet has gone.
TEST(PagesOnScreen, APadsFormSheetDimsTheScreenAroundIt)
{
    Launched app(Idiom::Pad);
    ASSERT_TRUE(test::tap("Exams"));
    app.settle();
    auto before = app.picture();
    ASSERT_TRUE(test::tap("Add exam"));
    app.settle();
    // The sheet that holds the name field being edited.
    auto* field = ui::TextField::firstResponder();
    ASSERT_TRUE(field);
    auto sheet = ui::ViewController::formSheetHolding(*field);
    ASSERT_TRUE(sheet);
    auto sheetFrame = frameOnScreen(*sheet->view());
    ASSERT_LT(sheetFrame.width(), app.window()->bounds().width());
    auto after = app.picture();
    // The band left of the sheet, below the status bar.
    cg::Rect aside { 0, 40, sheetFrame.minX() - 1, app.window()->bounds().height() - 80 };
    EXPECT_LT(brightness(*after, aside), 0.75 * brightness(*before, aside));
    EXPECT_GT(brightness(*after, sheetFrame.insetBy(20, 60)), 0.75 * brightness(*before, sheetFrame.insetBy(20, 60)))
        << "the sheet itself is dimmed";
    EXPECT_FALSE(test::tap("Timetable")) << "a tab under the sheet took the finger";
    ASSERT_TRUE(test::tap(ns::localizedString("NavigationBarDiscardButtonTitle")));
    app.settle();
    EXPECT_NEAR(brightness(*app.picture(), aside), brightness(*before, aside), 2);
    ASSERT_TRUE(test::tap("Timetable"));
}

// A shake of the device draws new colours for the courses without a colour of their own, while the
// week grid is what the timetable tab shows; over another tab a shake changes nothing.
TEST(PagesOnScreen, AShakeDrawsNewColoursWhileTheGridShows)
{
    struct Case {
        const char* name;
        Idiom idiom;
        const char* tab; // the tab a person taps before the shake
        bool drawsAnew;
    };
    const Case cases[] = {
        { "phone, week", Idiom::Phone, "Timetable", true },
        { "phone, exams", Idiom::Phone, "Exams", false },
        { "pad, week", Idiom::Pad, "Timetable", true },
        { "pad, class list", Idiom::Pad, "Class list", false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launched app(c.idiom);
        auto context = app.device.delegate->managedObjectContext();
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("Optics");
        course->setName("Optics");
        int today = ns::Calendar::current().component(ns::CalendarUnit::Weekday, ns::Date::now());
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            (today + 5) % 7 + 1, ns::Date(9 * 3600), ns::Date(11 * 3600), context);
        time->setTimeID("Optics");
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
        courseClass->setWeeklyRepeat(1);
        courseClass->setCourse(course);
        app.device.delegate->saveContext();
        app.settle();
        auto week = c.idiom == Idiom::Pad ? app.device.delegate->rootViewController()->veltraneViewController()
                                          : app.device.delegate->tabBarController()->tableViewController();
        ASSERT_TRUE(week && week->contentView());
        unsigned draws = 0;
        week->contentView()->setRandomSourceForTesting([&draws] { return draws++; });
        ASSERT_TRUE(test::tap(c.tab));
        app.settle();
        unsigned before = draws;
        ui::Application::sharedApplication().sendMotionEvent(ui::EventSubtype::MotionShake);
        app.settle();
        EXPECT_EQ(draws > before, c.drawsAnew) << draws - before << " colours drawn";
    }
}

// On the phone, what lies over the shell on the window follows the device when it turns to
// landscape: the tips bar, the first-launch nearby guide, the nearby overlay and the guide its help
// button opens each stay whole on the screen, and their buttons take a finger.
TEST(PagesOnScreen, OnThePhoneTheOverlaysFollowATurn)
{
    struct Case {
        const char* name;
        bool guideSeen;
        // What a person does before the turn, and the button they tap after it.
        std::function<::testing::AssertionResult()> open;
        std::string tapped;
    };
    auto openReceiving = [] {
        auto list = test::tapPoint(42, 21); // the week screen's left bar button: the class list
        if (!list)
            return list;
        return test::tap(ns::localizedString("ClassListReciveButtonSimpleTitle"));
    };
    const Case cases[] = {
        { "tips bar", true, [] { return ::testing::AssertionSuccess(); },
            ns::localizedString("NotificationGuideViewTitle") },
        { "first-launch guide", false, [] { return ::testing::AssertionSuccess(); },
            ns::localizedString("FlitcastGuideDismissButtonTitle") },
        { "nearby overlay", true, openReceiving, ns::localizedString("NearbyCloudButtonCancelTitle") },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launched app(Idiom::Phone, [&](const fs::path&) {
            ns::UserDefaults::standardUserDefaults().setBool(c.guideSeen, "FlitcastGuideIsShowd");
        });
        ASSERT_TRUE(c.open());
        app.settle();
        turn(app, ui::InterfaceOrientation::LandscapeLeft);
        ASSERT_GT(app.window()->bounds().width(), app.window()->bounds().height()) << "the shell did not turn";
        ASSERT_TRUE(test::tap(c.tapped));
        app.settle();
    }
}

// The nearby overlay's help opens its guide over a phone held sideways: the card fits between the
// status bar and the foot of the screen, and its button closes it and gives the overlay back.
TEST(PagesOnScreen, OnAPhoneHeldSidewaysTheNearbyHelpFitsTheScreen)
{
    Launched app(Idiom::Phone);
    ASSERT_TRUE(test::tapPoint(42, 21));
    app.settle();
    ASSERT_TRUE(test::tap(ns::localizedString("ClassListReciveButtonSimpleTitle")));
    app.settle();
    turn(app, ui::InterfaceOrientation::LandscapeRight);
    ASSERT_TRUE(test::tap("help"));
    app.settle();
    auto guides = viewsOnScreen<FlitcastGuideView>(app);
    ASSERT_EQ(guides.size(), 1u);
    auto card = frameOnScreen(*guides.front()->contentView());
    EXPECT_TRUE(inside(card, { 0, 20, app.window()->bounds().width(), app.window()->bounds().height() - 20 }));
    ASSERT_TRUE(test::tap(ns::localizedString("FlitcastGuideDismissButtonTitle")));
    app.settle();
    EXPECT_TRUE(viewsOnScreen<FlitcastGuideView>(app).empty());
    ASSERT_TRUE(test::tap(ns::localizedString("NearbyCloudButtonCancelTitle")));
    app.settle();
}

// On the phone the tips bar waits on the tabs' root screens: a page pushed over a root (a list, an
// editor with wheels at its foot, a test page with its strip) shows whole, on any tab, and the bar
// comes back with the root.
TEST(PagesOnScreen, TheTipsBarKeepsOffPushedPages)
{
    Launched app(Idiom::Phone, [](const fs::path& caches) {
        fs::copy_file(test::sourceDir() / "tests/kitnet/fixtures/testlist.json", caches / "testlist");
    });
    auto tabs = app.device.delegate->tabBarController();
    ASSERT_TRUE(tipsBar(app));
    auto week = tabs->tableViewController();
    week->showList();
    app.settle();
    EXPECT_FALSE(tipsBar(app)) << "over the class list";
    // Another tab shows its root: the bar is there; back on the list's tab it is not.
    tabs->setSelectedIndex(1);
    app.settle();
    EXPECT_TRUE(tipsBar(app)) << "over the exams";
    auto exams = app.device.delegate->examsViewController();
    exams->toggleList(exams->testListButton().get());
    app.settle();
    tapRow(app, *exams->tableView(), { 0, 0 });
    EXPECT_FALSE(tipsBar(app)) << "over a test page";
    tabs->setSelectedIndex(0);
    app.settle();
    EXPECT_FALSE(tipsBar(app)) << "over the class list again";
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(navigation);
    navigation->popViewController(false);
    app.settle();
    EXPECT_TRUE(tipsBar(app)) << "over the week";
}

namespace {

// How far two pixels differ: the largest difference of their red, green and blue.
int difference(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift : { 0, 8, 16 })
        most = std::max(most, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    return most;
}

// A page the pad shows in its panes, opened as a person opens it, with the parts of it a person
// must be able to reach.
struct PaneCase {
    const char* name;
    std::function<std::vector<std::pair<std::string, std::shared_ptr<ui::View>>>(Launched&)> open;
};

// The panes as they show: the master (unless the tab hides it) and the detail, when there is one.
std::vector<std::pair<std::string, std::shared_ptr<ui::View>>> visiblePanes(Launched& app)
{
    std::vector<std::pair<std::string, std::shared_ptr<ui::View>>> panes;
    auto split = app.device.delegate->splitViewController();
    if (!split)
        return panes;
    if (auto master = split->masterViewController(); master && !master->view()->isHidden())
        panes.push_back({ "the master pane", master->view() });
    if (auto detail = split->detailViewController())
        panes.push_back({ "the detail pane", detail->view() });
    return panes;
}

} // namespace

// The phone's Exams tab: the My exams / Public tests control is drawn at a bar control's height,
// centred on the bar's height, not as tall as the bar; and the page under the bar starts with the
// page's own paper, not a pale band.
TEST(PagesOnScreen, TheExamListsControlIsABarControlOverThePaper)
{
    Launched app(Idiom::Phone);
    app.device.delegate->tabBarController()->setSelectedIndex(1);
    app.settle();
    auto exams = app.device.delegate->examsViewController();
    auto navigation = exams->navigationController();
    ASSERT_TRUE(navigation);
    auto bar = frameOnScreen(*navigation->navigationBar());
    auto picture = app.picture();
    // A column through each button where the other does not lie over it (the chosen one is in front).
    auto mine = frameOnScreen(*exams->myListButton());
    auto tests = frameOnScreen(*exams->testListButton());
    for (auto [name, frame, column] : { std::tuple { "My exams", mine, mine.minX() + 24 },
             std::tuple { "Public tests", tests, tests.maxX() - 24 } }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(inside(frame, bar));
        // The bar's own pixels at each height are those at its left end, where nothing lies over it.
        uint32_t x = uint32_t(column);
        double top = -1, bottom = -1;
        for (double y = bar.minY(); y < bar.maxY(); ++y) {
            uint32_t row = uint32_t(y);
            if (difference(picture->pixelAt(x, row), picture->pixelAt(1, row)) > 24) {
                if (top < 0)
                    top = y;
                bottom = y + 1;
            }
        }
        ASSERT_GE(top, 0) << "nothing of the control is drawn";
        EXPECT_NEAR(bottom - top, 30, 2);
        EXPECT_NEAR(top - bar.minY(), bar.maxY() - bottom, 2);
    }
    // The first rows under the bar are the colour of the paper further down the page's header.
    uint32_t paper = picture->pixelAt(4, uint32_t(bar.maxY() + 60));
    for (double y = bar.maxY() + 2; y < bar.maxY() + 30; y += 4)
        EXPECT_LE(difference(picture->pixelAt(4, uint32_t(y)), paper), 4) << "at y " << y;
}

// On the pad the tips bar lies across the foot of the screen while the pages of both panes keep
// clear of it: a course page, a public test page with its Add button, the settings list, the week
// and an editor's sheet with its wheels each end above the bar. Once the bar is closed the panes
// reach the foot again.
TEST(PagesOnScreen, OnThePadTheTipsBarCoversNoPage)
{
    const PaneCase cases[] = {
        { "the week",
            [](Launched& app) {
                auto week = std::dynamic_pointer_cast<VeltraneViewController>(
                    app.device.delegate->rootViewController()->visibleDetailViewController());
                auto views = visiblePanes(app);
                if (week)
                    views.push_back({ "the grid", week->scrollView() });
                return views;
            } },
        { "a course page",
            [](Launched& app) {
                addTuesdayCourses(app.device);
                app.device.delegate->rootViewController()->selectClassList();
                app.settle();
                auto list = std::dynamic_pointer_cast<ClassesViewController>(
                    app.device.delegate->rootViewController()->visibleMasterViewController());
                auto views = visiblePanes(app);
                if (!list)
                    return views;
                views.push_back({ "the class list", list->tableView() });
                tapRow(app, *list->tableView(), { 1, 1 });
                views = visiblePanes(app);
                views.push_back({ "the class list", list->tableView() });
                for (auto& page : viewsOnScreen<CoursePageView>(app))
                    views.push_back({ "the course page", page });
                return views;
            } },
        { "a public test page",
            [](Launched& app) {
                app.device.delegate->rootViewController()->selectExamList();
                app.settle();
                auto exams = app.device.delegate->examsViewController();
                exams->toggleList(exams->testListButton().get());
                app.settle();
                tapRow(app, *exams->tableView(), { 0, 0 });
                auto views = visiblePanes(app);
                views.push_back({ "the test list", exams->tableView() });
                for (auto& page : viewsOnScreen<TestPageView>(app))
                    views.push_back({ "the Add button", page->addButton() });
                return views;
            } },
        { "the settings",
            [](Launched& app) {
                app.device.delegate->rootViewController()->selectMore();
                app.settle();
                for (auto& button : viewsOnScreen<QVMoreButton>(app)) {
                    if (button->identifier() == kQVMoreButtonSettings)
                        button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
                }
                app.settle();
                auto views = visiblePanes(app);
                for (auto& table : viewsOnScreen<ui::TableView>(app)) {
                    if (frameOnScreen(*table).minX() >= frameOnScreen(*views.back().second).minX())
                        views.push_back({ "the settings list", table });
                }
                return views;
            } },
        { "the exam editor's sheet",
            [](Launched& app) {
                app.device.delegate->rootViewController()->selectExamList();
                app.settle();
                auto exams = app.device.delegate->examsViewController();
                exams->addExam();
                app.settle();
                auto views = visiblePanes(app);
                if (auto sheet = exams->presentedViewController())
                    views.push_back({ "the sheet", sheet->view() });
                return views;
            } },
    };
    for (auto& paneCase : cases) {
        SCOPED_TRACE(paneCase.name);
        Launched app(Idiom::Pad, [](const fs::path& caches) {
            fs::copy_file(test::sourceDir() / "tests/kitnet/fixtures/testlist.json", caches / "testlist");
        });
        auto bar = tipsBar(app);
        ASSERT_TRUE(bar);
        auto views = paneCase.open(app);
        ASSERT_GE(views.size(), 2u) << "the page did not open";
        EXPECT_FALSE(visiblePanes(app).empty());
        auto barFrame = frameOnScreen(*bar);
        auto screen = app.window()->bounds();
        EXPECT_TRUE(inside(barFrame, screen)) << "the bar";
        EXPECT_EQ(barFrame.size, (cg::Size { NotificationTipsView::kWidth, NotificationTipsView::kHeight }))
            << "the bar is turned";
        double paneFoot = 0;
        for (auto& [what, view] : views) {
            auto frame = frameOnScreen(*view);
            EXPECT_LE(frame.maxY(), barFrame.minY()) << what << " runs under the bar";
            paneFoot = std::max(paneFoot, frame.maxY());
        }
        // The room the panes leave shows the wood around the bar, not bare black.
        auto picture = app.picture();
        double column = VLSplitViewController::kTabColumnWidth;
        EXPECT_EQ(
            pageBlackPixels(*picture, { column, paneFoot, screen.maxX() - column, barFrame.minY() - paneFoot }), 0);
        EXPECT_EQ(
            pageBlackPixels(*picture, { column, barFrame.minY(), barFrame.minX() - column, barFrame.height() }), 0);
        EXPECT_EQ(pageBlackPixels(*picture,
                      { barFrame.maxX(), barFrame.minY(), screen.maxX() - barFrame.maxX(), barFrame.height() }),
            0);
        bar->closeButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        app.settle();
        EXPECT_FALSE(tipsBar(app));
        for (auto& [what, pane] : visiblePanes(app))
            EXPECT_NEAR(frameOnScreen(*pane).maxY(), screen.maxY(), 0.5) << what << " stops short of the foot";
    }
}

// The pad's two list buttons overlap in the exams title, the chosen one in front: each text lies
// whole on the part of its button that shows, so no letter runs into the seam where the front
// button ends, whichever list is chosen.
TEST(PagesOnScreen, TheExamsListButtonsKeepTheirTextsOffTheSeam)
{
    Launched app(Idiom::Pad);
    app.device.delegate->rootViewController()->selectExamList();
    app.settle();
    auto exams = app.device.delegate->examsViewController();
    for (bool tests : { false, true }) {
        SCOPED_TRACE(tests ? "public tests chosen" : "my exams chosen");
        exams->toggleList(tests ? exams->testListButton().get() : exams->myListButton().get());
        app.settle();
        auto mine = frameOnScreen(*exams->myListButton());
        auto theirs = frameOnScreen(*exams->testListButton());
        // The seam: the right edge of My exams in front, the left edge of Public tests in front.
        double seam = tests ? theirs.minX() : mine.maxX();
        auto picture = app.picture();
        int white = 0;
        for (int y = int(std::max(mine.minY(), 0.0)); y < int(mine.maxY()); ++y) {
            for (int x = int(seam) - 6; x < int(seam) + 6; ++x) {
                uint32_t pixel = picture->pixelAt(uint32_t(x), uint32_t(y));
                if ((pixel & 0xFF) > 0xE0 && ((pixel >> 8) & 0xFF) > 0xE0 && ((pixel >> 16) & 0xFF) > 0xE0)
                    ++white;
            }
        }
        EXPECT_EQ(white, 0) << "a title's letters run into the seam at x " << seam;
    }
}

// While the device turns, the bars stay drawn where they are: the shells lay them out for each
// orientation themselves, so no bar slides off the screen for the turn and leaves its place bare.
TEST(PagesOnScreen, TheBarsStayDrawnWhileTheDeviceTurns)
{
    struct Case {
        Idiom idiom;
        ui::InterfaceOrientation turnedTo;
    } cases[] = {
        { Idiom::Phone, ui::InterfaceOrientation::LandscapeLeft },
        { Idiom::Pad, ui::InterfaceOrientation::LandscapeRight },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.idiom == Idiom::Pad ? "pad" : "phone");
        Launched app(c.idiom);
        std::vector<cg::Rect> bars;
        for (auto& bar : viewsOnScreen<ui::NavigationBar>(app))
            bars.push_back(frameOnScreen(*bar));
        for (auto& bar : viewsOnScreen<ui::TabBar>(app))
            bars.push_back(frameOnScreen(*bar));
        ASSERT_FALSE(bars.empty());
        auto before = app.picture();
        auto root = ui::ViewController::rootViewController(app.window().get());
        ASSERT_TRUE(root && root->rotateToInterfaceOrientation(c.turnedTo, 0.4));
        app.device.environment.advance(0.2);
        auto during = app.picture();
        for (auto& bar : bars) {
            ASSERT_TRUE(inside(bar, app.window()->bounds()));
            int changed = 0;
            for (int y = int(bar.minY()); y < int(bar.maxY()); ++y) {
                for (int x = int(bar.minX()); x < int(bar.maxX()); ++x)
                    changed += before->pixelAt(uint32_t(x), uint32_t(y)) != during->pixelAt(uint32_t(x), uint32_t(y));
            }
            EXPECT_EQ(changed, 0) << "the bar at (" << bar.x() << ", " << bar.y() << ", " << bar.width() << " x "
                                  << bar.height() << ") mid-turn";
        }
    }
}

namespace {

// A button as a person sees it: the part of it that the views around it that clip leave in sight,
// in window coordinates.
struct ShownButton {
    std::shared_ptr<ui::Button> button;
    cg::Rect visible;
};

void collectShownButtons(const std::shared_ptr<ui::View>& view, const cg::Rect& clip, std::vector<ShownButton>& out)
{
    if (view->isHidden() || view->alpha() <= 0)
        return;
    auto visible = frameOnScreen(*view).intersection(clip);
    if (auto button = std::dynamic_pointer_cast<ui::Button>(view); button && !visible.isEmpty())
        out.push_back({ button, visible });
    auto inner = view->clipsToBounds() ? visible : clip;
    if (view->clipsToBounds() && inner.isEmpty())
        return;
    for (auto& child : view->subviews())
        collectShownButtons(child, inner, out);
}

// A finger put on `from` and moved to `to` in even steps, then lifted.
void dragFinger(Launched& app, cg::Point from, cg::Point to)
{
    auto touch = ui::TouchSequence::begin(app.window(), from);
    for (int step = 1; step <= 10; ++step) {
        app.device.environment.advance(0.02);
        touch->moveTo({ from.x + (to.x - from.x) * step / 10, from.y + (to.y - from.y) * step / 10 });
    }
    touch->end();
    app.settle();
}

} // namespace

// The course page opened on a device held sideways, or turned from one side to the other while open:
// the pager fills the page's room, the ad bar spans its width, every button of the page that shows
// lies on the screen and takes a finger, and Delete (scrolled to when the page is low) opens its
// sheet. Phone and pad, English and Chinese.
TEST(PagesOnScreen, OnATurnedDeviceTheCoursePageKeepsItsButtonsOnTheScreen)
{
    using O = ui::InterfaceOrientation;
    struct Case {
        const char* name;
        std::vector<O> before;
        std::vector<O> after;
    };
    // The phone keeps a page opened upright upright (a turn then shows its sideways week instead):
    // the page turns with the phone when it opens on a turned one.
    const Case cases[] = {
        { "turned before opening", { O::LandscapeLeft }, {} },
        { "turned right before opening, then left", { O::LandscapeRight }, { O::LandscapeLeft } },
    };
    for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
        bool pad = idiom == Idiom::Pad;
        for (std::string language : { "en", "zh-Hans" }) {
            for (auto& c : cases) {
                SCOPED_TRACE(std::string(pad ? "pad, " : "phone, ") + language + ", " + c.name);
                test::RegionGuard region;
                ns::Bundle::setPreferredLanguages({ language });
                Launched app(idiom);
                addTuesdayCourses(app.device);
                for (auto orientation : c.before)
                    turn(app, orientation);
                auto list = openClassList(app, pad);
                app.settle();
                ASSERT_TRUE(list);
                tapRow(app, *list->tableView(), { 1, 1 });
                for (auto orientation : c.after)
                    turn(app, orientation);
                auto screen = app.window()->bounds();
                bool landscape = ui::isLandscape(c.after.empty() ? c.before.back() : c.after.back());
                ASSERT_EQ(screen.width() > screen.height(), landscape) << "the device did not turn";

                auto pagers = viewsOnScreen<CourseScrollView>(app.window(), { -1e7, -1e7, 2e7, 2e7 });
                ASSERT_EQ(pagers.size(), 1u) << "the course page is not open";
                auto pager = pagers.front();
                auto page = pager->superview();
                ASSERT_TRUE(page);
                auto room = frameOnScreen(*page).intersection(screen);
                EXPECT_TRUE(inside(frameOnScreen(*pager), room)) << "the pager";
                EXPECT_NEAR(frameOnScreen(*pager).maxY(), room.maxY(), 0.5) << "the pager ends short of the foot";
                auto adBar = page->viewWithTag(CourseDetailViewController::AdBarTag);
                ASSERT_TRUE(adBar);
                EXPECT_NEAR(adBar->frame().width(), page->bounds().width(), 0.5) << "the ad bar";
                EXPECT_TRUE(inside(frameOnScreen(*adBar), room)) << "the ad bar";

                std::vector<ShownButton> buttons;
                collectShownButtons(page, { -1e7, -1e7, 2e7, 2e7 }, buttons);
                ASSERT_FALSE(buttons.empty());
                for (auto& shown : buttons) {
                    if (!shown.button->isEnabled())
                        continue;
                    auto title = shown.button->currentTitle().value_or(shown.button->accessibilityLabel());
                    EXPECT_TRUE(inside(shown.visible, screen)) << title;
                    auto centre = shown.visible.intersection(screen).center();
                    auto reached = app.window()->hitTest(centre, nullptr);
                    EXPECT_TRUE(reached && (reached == shown.button || reached->isDescendantOfView(shown.button.get())))
                        << title << " takes no finger at its centre";
                }

                // Delete lies below the card: on a low screen the page scrolls up to it.
                auto deleteTitle = ns::localizedString("CourseDetailPageDeleteButtonTitle");
                auto pageFrame = frameOnScreen(*pager).intersection(screen);
                for (int i = 0; i < 6 && !test::reachable(deleteTitle); ++i)
                    dragFinger(app, { pageFrame.midX(), pageFrame.minY() + pageFrame.height() * 0.7 },
                        { pageFrame.midX(), pageFrame.minY() + pageFrame.height() * 0.2 });
                ASSERT_TRUE(test::tap(deleteTitle));
                app.settle();
                EXPECT_TRUE(test::reachable(ns::localizedString("CourseDeleteActionSheetDeleteButtonTitle")))
                    << "Delete opened no sheet";
                // The pad's sheet is a popover that a tap beside it closes; the phone's has Cancel.
                if (!pad) {
                    EXPECT_TRUE(test::tap(ns::localizedString("ActionSheetCancelButtonTitle")));
                }
                app.settle();
            }
        }
    }
}
