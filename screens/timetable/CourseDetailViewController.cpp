/*
 * Fetches the class times of one weekday, reduces them to a list of distinct courses and shows
 * that list in a pager. reloadData runs the query and hands the result to setCourses, which
 * refills the vector that the pager shares. m_currentPage is the index into that vector, and
 * editing, sharing and deleteCourse find their course through it. The first load happens in
 * didCreate, before the pager exists, so the list and page are kept here until buildScrollView
 * passes them on. An empty list closes the screen through dismiss.
 */
#include "screens/timetable/CourseDetailViewController.h"

#include "cd/Context.h"
#include "cd/FetchRequest.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Notifications.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "screens/timetable/CourseEditViewController.h"
#include "screens/timetable/CoursePageView.h"
#include "screens/timetable/CourseScrollView.h"
#include "screens/timetable/CourseSharing.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/AlertView.h"
#include "ui/ImageView.h"

#include <algorithm>
#include <utility>

namespace {

using dev::isPad;

// Keeps the proportions by taking the smaller of the two ratios: 600 x 400 in a 300 x 300 box
// gives min(0.5, 0.75) = 0.5, so 300 x 200. A smaller image is enlarged by the same rule. A null
// image or one without area comes back as it is, which also avoids a division by zero.
std::shared_ptr<cg::Image> scaledToFit(const std::shared_ptr<cg::Image>& image, cg::Size box)
{
    if (!image || image->size().width <= 0 || image->size().height <= 0)
        return image;
    double factor = std::min(box.width / image->size().width, box.height / image->size().height);
    return image->scaledBy(factor);
}

} // namespace

// The bar is passed as a factory, so the navigation controller gets a bar of the right kind when
// it is created. A phone on exactly 7.0 compares as 0, not below it, and gets the VLNavigationBar.
void presentInFormSheet(ui::ViewController& presenter, const std::shared_ptr<ui::ViewController>& root)
{
    auto& device = dev::Device::current();
    ui::NavigationController::BarFactory bar;
    if (device.isPad() || device.compareSystemVersion("7.0") < 0)
        bar = [] { return chrome::IPNavigationBar::create(); };
    else
        bar = [] { return chrome::VLNavigationBar::create(); };
    auto navigation = ui::ViewController::create<ui::NavigationController>(root, bar);
    navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    // The sheet is narrower than the screen the bar was first laid out for.
    navigation->navigationBar()->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    presenter.presentViewController(navigation, true);
}

// The vector is created here and never replaced, so m_courses is not null even before the first
// load.
CourseDetailViewController::CourseDetailViewController(int dayOfWeek, bool thisWeekOnly)
    : m_thisWeekOnly(thisWeekOnly)
    , m_courses(std::make_shared<std::vector<std::shared_ptr<Course>>>())
    , m_dayOfWeek(dayOfWeek)
{
}

// The observer's callback holds a raw pointer to this object, so the registration must not outlive
// it. It is removed by address because shared_from_this cannot be used in a destructor.
CourseDetailViewController::~CourseDetailViewController()
{
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

// This cannot be done in the constructor, where shared_from_this does not work yet. An empty first
// load already calls dismiss from here, before the screen has appeared, and viewDidAppear makes
// the same check again.
void CourseDetailViewController::didCreate()
{
    reloadData();
    auto self = std::static_pointer_cast<CourseDetailViewController>(shared_from_this());
    ns::NotificationCenter::defaultCenter().addObserver(
        self, [raw = this](const ns::Notification&) { raw->reloadData(); }, RefreshAllViewsNotification);
}

// Runs at creation, on each RefreshAllViewsNotification and after a wait for the store. It picks
// the course to stay on, chooses the weekday from it, fetches, and finally returns to that course
// in the new list. A missing context or a failed fetch leaves the present list alone.
void CourseDetailViewController::reloadData()
{
    auto context = DataHandler::applicationMainContext();
    if (!context) {
        showFetchFailure(ns::Error::withDescription("VeltraneErrorDomain", 1, "The timetable store is not open."));
        return;
    }
    // The store stays held until the pages are built: building them reads the courses.
    auto store = DataHandler::holdStoreIfFree();
    if (!store) {
        reloadAfterStoreWork();
        return;
    }
    // Only this local value follows a moved course. m_dayOfWeek keeps the day the screen was
    // opened with, and each reload works the day out again from there.
    int weekday = m_dayOfWeek;
    // A course asked for during a wait comes before the one on the current page, and is used once.
    // It is taken only after the store is held, so a further wait does not lose it.
    std::shared_ptr<Course> remembered = std::exchange(m_awaitedCourse, nullptr);
    if (!remembered && m_currentPage >= 0 && size_t(m_currentPage) < m_courses->size())
        remembered = (*m_courses)[size_t(m_currentPage)];
    // The current course keeps the screen on its own weekday while it still meets on that day; one
    // moved away by an edit takes the screen to its new day.
    if (remembered && !remembered->isDeleted()) {
        auto classes = remembered->courseClasses();
        bool meetsHere = std::any_of(classes.begin(), classes.end(), [&](auto& courseClass) {
            auto time = courseClass->time();
            return time && time->dayOfWeek() == m_dayOfWeek;
        });
        // If the screen was opened for day 2 and the course now meets only on day 4, the query
        // asks for day 4. A course with no times left gives no other day, so the query stays on
        // day 2.
        if (!meetsHere) {
            for (auto& courseClass : classes) {
                if (auto time = courseClass->time(); time && time->dayOfWeek() != m_dayOfWeek) {
                    weekday = time->dayOfWeek();
                    break;
                }
            }
        }
    }

    using P = cd::Predicate;
    // Without a current table the query asks for courses that belong to no table, rather than
    // dropping the condition and mixing the courses of several tables.
    auto table = DataHandler::currentTable();
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.predicate = P::allOf({
        table ? P::equal("courseClass.course.veltrane", ns::Value(table)) : P::isNil("courseClass.course.veltrane"),
        P::equal("dayOfWeek", ns::Value(int64_t(weekday))),
    });
    // The start time decides the order of the pages, since courses are collected in the order
    // their times arrive.
    request.sortDescriptors = { { "beginAt", true } };
    auto fetched = context->executeFetchRequest(request);
    if (fetched.isError()) {
        // What the pages show stays: an empty list would close the screen as if every course were gone.
        showFetchFailure(fetched.error());
        return;
    }
    // A fetch that works lets the next failure show an alert again, even if the earlier alert is
    // still open.
    m_fetchFailureShown = false;
    std::vector<std::shared_ptr<Course>> entries;
    // A course that meets more than once that day gets one page, at the place of its first time.
    // Times of A, B and A again give the pages A, B. With m_thisWeekOnly, a time whose status is
    // not 0 is skipped, but another time of the same course can still bring it in.
    for (auto& object : *fetched) {
        auto time = std::dynamic_pointer_cast<ClassTime>(object);
        if (!time || (m_thisWeekOnly && time->status() != 0))
            continue;
        auto courseClass = time->courseClass();
        auto course = courseClass ? courseClass->course() : nullptr;
        if (course && std::find(entries.begin(), entries.end(), course) == entries.end())
            entries.push_back(course);
    }
    setCourses(entries);
    // setCourses keeps only the page number, so a course that went from page 2 to page 1 has to be
    // found again. Checking for it first keeps a course that has left the list from being stored
    // by moveToCourse as one to wait for.
    if (!m_courses->empty() && remembered
        && std::find(m_courses->begin(), m_courses->end(), remembered) != m_courses->end())
        moveToCourse(remembered);
}

// m_reloadAwaited is handed over here and not assigned elsewhere in this class. moveToCourse and
// viewDidAppear read it to tell a list that is still to come from one that is really empty.
void CourseDetailViewController::reloadAfterStoreWork()
{
    DataHandler::afterStoreWorkOnce(weak_from_this(), m_reloadAwaited, [this] { reloadData(); });
}

// Several reloads can fail in a row, and the flag keeps them from stacking alerts. It is cleared
// by a button of the alert or by the next fetch that works.
void CourseDetailViewController::showFetchFailure(const ns::Error& error)
{
    if (m_fetchFailureShown)
        return;
    m_fetchFailureShown = true;
    auto alert = ui::AlertView::create(ns::localizedString("CourseDetailFetchFailedTitle"),
        error.localizedDescription(), {}, ns::localizedString("AlertViewCancelButtonTitle"));
    std::weak_ptr<CourseDetailViewController> weak
        = std::static_pointer_cast<CourseDetailViewController>(shared_from_this());
    // The alert can outlast the screen, so its handler holds the controller weakly.
    alert->setOnButton([weak](ui::AlertView&, int) {
        if (auto strong = weak.lock())
            strong->m_fetchFailureShown = false;
    });
    alert->show();
}

// The pager is rebuilt before the page is corrected, because the new index refers to the new list.
// With four courses and page 3 showing, losing one leaves size 3, and 3 >= 3 moves the screen to
// page 2. An empty list returns before this, as there is no last page to go to.
void CourseDetailViewController::setCourses(const std::vector<std::shared_ptr<Course>>& courses)
{
    // The same vector object stays shared with the pager: it is refilled, never replaced.
    *m_courses = courses;
    if (m_courses->empty()) {
        dismiss();
        return;
    }
    if (m_entryScrollView)
        m_entryScrollView->buildEntryList(m_courses);
    // A shorter list (the last page's course deleted) leaves the pager past its end: the last page
    // left is shown, so a page is in sight and Edit has a course.
    if (size_t(std::max(m_currentPage, 0)) >= m_courses->size())
        setCurrentPage(int(m_courses->size()) - 1);
}

// m_currentPage can point past the end after deleteCourseFromPage has shortened the list, and then
// the pager is asked which page it is displaying. If it names none, the stale number is returned,
// so callers have to check the range as courseAtCurrentPage does.
int CourseDetailViewController::currentPage() const
{
    if (size_t(std::max(m_currentPage, 0)) >= m_courses->size() && !m_courses->empty() && m_entryScrollView) {
        for (unsigned i = 0; i < m_courses->size(); ++i) {
            if (m_entryScrollView->isDisplayingPageForIndex(i))
                return int(i);
        }
    }
    return m_currentPage;
}

// The page is stored without a range check, and before the pager exists it is only stored;
// buildScrollView applies it later. A page reported by the pager comes through here too, by way of
// didMovePage.
void CourseDetailViewController::setCurrentPage(int page)
{
    m_currentPage = page;
    if (m_entryScrollView)
        m_entryScrollView->moveToIndex(page);
}

// Courses are compared by pointer. One that is not in the list is kept only while a reload is
// awaited, and reloadData then picks it up; otherwise the call does nothing.
void CourseDetailViewController::moveToCourse(const std::shared_ptr<Course>& course)
{
    auto found = std::find(m_courses->begin(), m_courses->end(), course);
    if (found != m_courses->end())
        setCurrentPage(int(found - m_courses->begin()));
    else if (m_reloadAwaited)
        m_awaitedCourse = course;
}

// Null when the list is empty or the page is out of range, so callers test the result before they
// use it.
std::shared_ptr<Course> CourseDetailViewController::courseAtCurrentPage() const
{
    int page = currentPage();
    if (page < 0 || size_t(page) >= m_courses->size())
        return nullptr;
    return (*m_courses)[size_t(page)];
}

void CourseDetailViewController::viewDidLoad()
{
    // The bar buttons belong to this controller's navigation item, so a strong pointer in their
    // handlers would keep the controller alive.
    std::weak_ptr<CourseDetailViewController> weak
        = std::static_pointer_cast<CourseDetailViewController>(shared_from_this());
    if (auto pattern = cg::Image::named("BackgroundTestTable"))
        view()->setBackgroundColor(cg::Color::pattern(pattern));
    navigationItem().setTitleView(ui::ImageView::create(cg::Image::named("BackgroundHeadClass")));
    navigationItem().setLeftBarButtonItem(
        chrome::backButtonWithTitle(ns::localizedString("NavigationBarBackButtonTitle"), [weak] {
            if (auto strong = weak.lock())
                strong->dismiss();
        }));
    navigationItem().setRightBarButtonItem(
        chrome::styledButtonWithTitle(ns::localizedString("NavigationBarEditButtonTitle"), [weak] {
            if (auto strong = weak.lock())
                strong->editCourse();
        }));
}

// This can run more than once, for example after a sheet over the screen closes. buildScrollView
// therefore returns at once when the pager is already there.
void CourseDetailViewController::viewWillAppear(bool)
{
    chrome::roundSheetCorners(*this);
    buildScrollView();
}

void CourseDetailViewController::buildScrollView()
{
    if (m_entryScrollView)
        return;
    // Everything here is laid out from the page's own bounds and follows them: the page is sized
    // after it is built (the pad's detail pane, a sheet), and a device turned while it shows, or
    // before it opens, gives it another width and height.
    auto bounds = view()->bounds();
    if (!isPad()) {
        if (auto image = cg::Image::named("BackgroundTestTable")) {
            auto floor = ui::ImageView::create(image);
            auto size = image->size();
            // Sits on the bottom edge at the image's own size, and the flexible top margin keeps
            // it there when the height changes.
            floor->setFrame({ 0, bounds.height() - size.height, size.width, size.height });
            floor->setAutoresizingMask(ui::AutoresizingFlexibleTopMargin);
            view()->addSubview(floor);
        }
    }
    double adBarHeight = isPad() ? 75 : 62;
    auto adBar = ui::ImageView::create(cg::Image::named("adbar.png"));
    adBar->setTag(AdBarTag);
    // On a phone view 568 high the bar starts at 568 - 62 = 506. It is added before the pager and
    // so lies beneath it.
    adBar->setFrame({ 0, bounds.height() - adBarHeight, bounds.width(), adBarHeight });
    adBar->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    view()->addSubview(adBar);

    m_entryScrollView = CourseScrollView::create(bounds);
    m_entryScrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    std::weak_ptr<CourseDetailViewController> weak
        = std::static_pointer_cast<CourseDetailViewController>(shared_from_this());
    // A missing list and an empty one both hide the bar. The bar is looked up by its tag in the
    // view, so the handler needs no pointer to it.
    m_entryScrollView->adListArrivalBlock = [weak](const std::optional<ns::Array>& list) {
        if (auto strong = weak.lock()) {
            if (auto bar = strong->view()->viewWithTag(AdBarTag))
                bar->setHidden(!list || list->empty());
        }
    };
    // The page number that comes with a share request is ignored here and in the two handlers
    // below; the controller works from its own current page.
    m_entryScrollView->shareCourseViaBluetoothBlock = [weak](unsigned, const std::shared_ptr<cg::Image>& image) {
        if (auto strong = weak.lock())
            strong->shareCurrentCourseViaBluetoothWithThumbnails(image);
    };
    m_entryScrollView->shareCourseViaWeChatBlock = [weak](unsigned, const std::shared_ptr<cg::Image>& image) {
        if (auto strong = weak.lock())
            strong->shareCurrentCourseViaWeChatWithThumbnails(image);
    };
    m_entryScrollView->shareCourseViaWeChatTimelineBlcok = [weak](unsigned, const std::shared_ptr<cg::Image>& image) {
        if (auto strong = weak.lock())
            strong->shareCurrentCourseViaWeChatTimelineWithThumbnails(image);
    };
    m_entryScrollView->deleteCourseBlock = [weak](const std::shared_ptr<Course>& course) {
        if (auto strong = weak.lock())
            strong->deleteCourseFromPage(course);
    };
    m_entryScrollView->buildEntryList(m_courses);
    // Set only after the first build, so a page move during that build cannot overwrite
    // m_currentPage before moveToIndex uses it.
    m_entryScrollView->didMovePage = [weak](int page) {
        if (auto strong = weak.lock())
            strong->didMovePage(page);
    };
    m_entryScrollView->moveToIndex(m_currentPage);
    view()->addSubview(m_entryScrollView);
}

void CourseDetailViewController::viewDidAppear(bool)
{
    // An empty list closes the screen only when no reload is pending, since the courses may still
    // arrive after the store is free.
    if (m_courses->empty() && !m_reloadAwaited) {
        dismiss();
        return;
    }
    chrome::applyInteractivePopRule(*this);
}

// The course is matched by its ID, so another object for the same course is found too. It leaves
// the shared list before the store work starts, which means the pager's list is shorter at once
// while m_currentPage stays unchanged; currentPage covers that gap.
void CourseDetailViewController::deleteCourseFromPage(const std::shared_ptr<Course>& course)
{
    if (!course)
        return;
    auto id = course->courseID();
    auto found = std::find_if(
        m_courses->begin(), m_courses->end(), [&](auto& entry) { return entry && entry->courseID() == id; });
    if (found != m_courses->end())
        m_courses->erase(found);
    DataHandler::deleteSchedulesOfCourse(course);
}

// Unlike deleteCourseFromPage, this leaves m_courses alone, so the course stays in the list until
// a reload refills it.
void CourseDetailViewController::deleteCourse()
{
    if (auto course = courseAtCurrentPage())
        DataHandler::deleteSchedulesOfCourse(course);
}

// The editor gets the store coordinator of the main context, not the context itself, so both a
// course and an open context are needed. The sheet is presented from the navigation controller
// when there is one.
void CourseDetailViewController::editCourse()
{
    auto course = courseAtCurrentPage();
    auto context = DataHandler::applicationMainContext();
    if (!course || !context)
        return;
    auto editor = ui::ViewController::create<CourseEditViewController>(course, context->persistentStoreCoordinator());
    if (auto navigation = navigationController())
        presentInFormSheet(*navigation, editor);
    else
        presentInFormSheet(*this, editor);
}

// The way out depends on how the screen was shown. A detail pane is cleared by its closer, which
// comes first because nothing was pushed or presented there. On a phone with at least two
// controllers on the stack the screen is popped, and otherwise the modal presentation is
// dismissed.
void CourseDetailViewController::dismiss()
{
    if (m_detailPaneCloser) {
        m_detailPaneCloser();
        return;
    }
    auto navigation = navigationController();
    if (!isPad() && navigation && navigation->viewControllers().size() >= 2) {
        navigation->popViewController(true);
        return;
    }
    if (navigation)
        navigation->dismissViewController(true);
    else
        dismissViewController(true);
}

void CourseDetailViewController::shareCurrentCourseViaWeChatWithThumbnails(const std::shared_ptr<cg::Image>& image)
{
    auto course = courseAtCurrentPage();
    // The service is a callable that may be unset, so it is tested before any text is put
    // together.
    auto& share = CourseSharing::services().weChatSession;
    if (!course || !share)
        return;
    ns::DateFormatter time;
    time.setDateStyle(ns::DateFormatterStyle::None);
    time.setTimeStyle(ns::DateFormatterStyle::Short);
    auto symbols = time.shortWeekdaySymbols();
    auto description = ns::localizedString("CourseDetailShareViaWeChatTips");
    // Adds one line for each class that has a time: the weekday, the start and the end. Day 1
    // takes symbols[1]; a day outside the symbols or a missing date becomes an empty text, and the
    // rest of the line stays.
    for (auto& courseClass : course->courseClasses()) {
        auto classTime = courseClass->time();
        if (!classTime)
            continue;
        int day = classTime->dayOfWeek();
        auto format = [&](std::optional<ns::Date> date) { return date ? time.stringFromDate(*date) : ""; };
        description += ns::format("%@ %@ - %@\n", day >= 0 && size_t(day) < symbols.size() ? symbols[size_t(day)] : "",
            format(classTime->beginAt()), format(classTime->endAt()));
    }
    share(course, description, scaledToFit(image, { 300, 300 }));
}

// Sends the picture itself and a thumbnail 300 wide, and needs no course. The box takes the
// picture's own proportions, so 600 x 1200 gives a box of 300 x 600 and a factor of 0.5 both ways.
// The width is checked first because it is the divisor.
void CourseDetailViewController::shareCurrentCourseViaWeChatTimelineWithThumbnails(
    const std::shared_ptr<cg::Image>& picture)
{
    auto& share = CourseSharing::services().weChatTimeline;
    if (!share || !picture || picture->size().width <= 0)
        return;
    share(picture, scaledToFit(picture, { 300, 300 * picture->size().height / picture->size().width }));
}

// The message names this device and the course, for the person asked to receive it. The image is
// passed on at its full size, unlike in the WeChat calls.
void CourseDetailViewController::shareCurrentCourseViaBluetoothWithThumbnails(const std::shared_ptr<cg::Image>& image)
{
    auto course = courseAtCurrentPage();
    auto& send = CourseSharing::services().nearby;
    if (!course || !send)
        return;
    auto brief = ns::localizedStringWithFormat(
        "CourseDetailShareViaFlitcastAskToReceiveCourse", dev::Device::current().name(), course->name());
    send(course, brief, image);
}

// States the same rule as supportedInterfaceOrientations, for systems that ask about one
// orientation at a time. The two have to be changed together.
bool CourseDetailViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}

// The phone's mask holds upright portrait only, so it does not turn upside down either.
unsigned CourseDetailViewController::supportedInterfaceOrientations()
{
    return isPad() ? ui::InterfaceOrientationMaskAll : ui::InterfaceOrientationMaskPortrait;
}
