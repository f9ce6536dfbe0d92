/*
 * Shows the class times of the current timetable as a weekday list, with buttons to clear, share
 * and receive timetables. refresh() fetches through a results controller, reloadContents() picks
 * out the ClassTime objects, and groupClassTimes() sorts them into the seven Monday-first lists of
 * m_contents, which the table callbacks and the empty state read. Content changes, refresh
 * notifications and a switch of timetable lead back into that path, so m_contents has to be
 * rebuilt before the table reloads. Clearing asks twice, deletes in a separate context and posts a
 * refresh notification that updates this list as well. Work for other screens goes out through the
 * shared routes(), whose entries may be empty.
 */
#include "screens/timetable/ClassesViewController.h"

#include "cd/Context.h"
#include "cd/FetchedResultsController.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Notifications.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/Locale.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/TimeZone.h"
#include "screens/timetable/TimetableScreenSupport.h"
#include "screens/timetable/VeltraneViewCell.h"
#include "screens/timetable/VeltraneViewController.h"
#include "screens/timetable/VeltranesViewController.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <typeinfo>

namespace {

using dev::isPad;

// Monday 0 .. Sunday 6.
int sectionOfWeekday(int dayOfWeek) { return (dayOfWeek + 6) % 7; }

// Puts the stretch caps at half the image's size, so corners and edges keep their shape while the
// middle grows. The halves are cut to whole numbers: an image 21 wide gets a left cap of 10. A
// missing image gives null.
std::shared_ptr<const cg::Image> stretchedHalf(const char* name)
{
    auto image = cg::Image::named(name);
    if (!image)
        return nullptr;
    return image->stretchableImage(int(image->size().width / 2), int(image->size().height / 2));
}

// Formats a time as 24-hour "HH:mm", for example "08:05". A missing date gives an empty string,
// which configureCell() places as it is on its side of the dash.
std::string hourMinute(const std::optional<ns::Date>& date)
{
    if (!date)
        return {};
    // Cells are configured a screenful at a time: the formatter is made again only when the time
    // zone or the locale it was made with is no longer the current one.
    struct Cached {
        Cached(ns::TimeZone zone, ns::Locale locale)
            : zone(std::move(zone))
            , locale(std::move(locale))
        {
            formatter.setDateFormat("HH:mm");
        }
        // The zone and locale serve as the cache key: they record what was current when the
        // formatter beside them was built.
        ns::TimeZone zone;
        ns::Locale locale;
        ns::DateFormatter formatter;
    };
    // One cache per thread, so no formatter is shared between threads and no lock is needed.
    thread_local std::optional<Cached> s_cached;
    auto zone = ns::TimeZone::defaultTimeZone();
    auto locale = ns::Locale::current();
    // The first call on a thread finds the cache empty and fills it here; later calls rebuild it
    // just after a change of zone or locale.
    if (!s_cached || !(s_cached->zone == zone) || !(s_cached->locale == locale))
        s_cached.emplace(std::move(zone), std::move(locale));
    return s_cached->formatter.stringFromDate(*date);
}

} // namespace

// One set of routes serves every instance. It is built on first use and returned by reference, so
// the application fills in the entries through this same call.
ClassesViewController::Routes& ClassesViewController::routes()
{
    static Routes s_routes;
    return s_routes;
}

ClassesViewController::ClassesViewController() = default;

ClassesViewController::~ClassesViewController()
{
    // The refresh and title observers registered in viewDidLoad() hold a raw pointer to this
    // object, so their registration must end with it.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

// Builds the query for one timetable's class times. A null table stands for the default timetable,
// whose courses have no timetable set, so it asks for nil instead of dropping the filter; without
// that, the classes of other timetables would show up too.
cd::FetchRequest ClassesViewController::fetchRequest(const std::shared_ptr<Veltrane>& table)
{
    using P = cd::Predicate;
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.predicate
        = table ? P::equal("courseClass.course.veltrane", ns::Value(table)) : P::isNil("courseClass.course.veltrane");
    // dayOfWeek comes first to agree with the section key path that refresh() gives the results
    // controller. This order starts with Sunday as 0; groupClassTimes() makes the Monday-first
    // order for display.
    request.sortDescriptors = { { "dayOfWeek", true }, { "beginAt", true } };
    // Every row reads its class's dates and its course's name and note: loaded with the fetch, not
    // one fault at a time.
    request.relationshipKeyPathsForPrefetching = { "courseClass", "courseClass.course" };
    return request;
}

// Works in two passes: it builds a key for each non-null time and sorts the keys, then deals the
// times out to their weekday lists in sorted order. Since the dealing keeps the order, no list
// needs a sort of its own.
ClassesViewController::Sections ClassesViewController::groupClassTimes(std::vector<std::shared_ptr<ClassTime>> times)
{
    // The sort moves small keys that refer to the times by position, not the times themselves.
    struct Keyed {
        int day;
        int status;
        double begin;
        // Position in the times vector. It stays valid during the sort because that vector isn't
        // touched until the lists are filled.
        size_t time;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(times.size());
    // A timetable repeats the same weekdays and terms over and over: each distinct schedule's
    // status is worked out once.
    ClassTimeDueDates statuses(ns::Date::now());
    for (size_t i = 0; i < times.size(); ++i) {
        auto& time = times[i];
        if (!time)
            continue;
        auto begin = time->beginAt();
        // A status the object marks as valid is used directly. Otherwise it is worked out against
        // the one moment taken before the loop, so a batch can't straddle a change of week halfway
        // through.
        int status = time->isStatusValid() ? time->status() : statuses.status(*time);
        // A time without a begin counts as 0 seconds from the reference date, so it still has a
        // definite place in the order.
        keyed.push_back({ time->dayOfWeek(), status, begin ? begin->timeIntervalSinceReferenceDate() : 0, i });
    }
    // Compares by weekday, then finished or not, then status, then begin time. On one day the
    // statuses 2, -1, 0, 1 come out as 0, 1, 2, -1. The stable sort leaves complete ties in the
    // order they were fetched.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Sunday is stored as 0 and is compared as 7, which puts it after Saturday's 6.
        int dayA = a.day == 0 ? 7 : a.day, dayB = b.day == 0 ? 7 : b.day;
        if (dayA != dayB)
            return dayA < dayB;
        // Finished times have status -1, which would sort ahead of this week's 0 if the numbers
        // were compared directly, so they are told apart first.
        bool finishedA = a.status == -1, finishedB = b.status == -1;
        if (finishedA != finishedB)
            return finishedB;
        if (a.status == b.status)
            return a.begin < b.begin;
        return a.status < b.status;
    });
    Sections sections;
    for (auto& item : keyed) {
        // Weekdays outside 0-6 come from damaged or foreign data: they belong to no section.
        if (item.day < 0 || item.day > 6)
            continue;
        // Each position occurs once among the keys, so a pointer is moved out of times at most
        // once. A Wednesday, stored as 3, goes to section (3 + 6) % 7 = 2.
        sections[size_t(sectionOfWeekday(item.day))].push_back(std::move(times[item.time]));
    }
    return sections;
}

// Turns a status into the row's wording: 0 gives no text, 1 next week, -1 finished, and other
// values are put into the "weeks after" format, so 3 appears there as the number 3.
std::string ClassesViewController::statusText(int status)
{
    switch (status) {
    case 0:
        return {};
    case 1:
        return ns::localizedString("ClassListCellNextWeek");
    case -1:
        return ns::localizedString("ClassListCellFinish");
    default:
        return ns::localizedStringWithFormat("ClassListCellWeeksAfter", status);
    }
}

// Fills every label and both flags on each call, because the table reuses cells and anything left
// out would still show the previous row's value. A time without a class or course gets an empty
// name and the "no note" text.
void ClassesViewController::configureCell(VeltraneViewCell& cell, ClassTime& time)
{
    auto courseClass = time.courseClass();
    auto course = courseClass ? courseClass->course() : nullptr;
    cell.nameLabel()->setText(course ? course->name() : std::string());
    auto note = course ? course->note() : std::nullopt;
    // A missing note and an empty note are treated alike.
    cell.noteLabel()->setText(note && !note->empty() ? *note : ns::localizedString("ClassListCellNoNote"));
    cell.timeLabel()->setText(ns::format("%s - %s", hourMinute(time.beginAt()), hourMinute(time.endAt())));
    int status = time.status();
    cell.statusLabel()->setText(statusText(status));
    cell.setIsActive(status == 0);
    cell.setIsExpired(status == -1);
}

// MARK: - Loading

void ClassesViewController::viewDidLoad()
{
    // The title is left blank because the button set as the title view below shows the timetable's
    // name.
    setTitle({});
    auto self = std::static_pointer_cast<ClassesViewController>(shared_from_this());
    auto bounds = view()->bounds();
    buildTopView();
    // buildTopView() has to run first: the table's position and height are worked out from the
    // bar's frame.
    double barHeight = m_topView->frame().height();
    // Asked for every row of every reload: the idiom is looked up once.
    m_rowHeight = isPad() ? 78 : 60;
    m_tableView = ui::TableView::create({ 0, barHeight, bounds.width(), bounds.height() - barHeight });
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    m_tableView->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
    m_tableView->setTableDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));
    if (isPad())
        m_tableView->setBackgroundColor(cg::Color::white(240 / 255.0));
    else if (auto pattern = cg::Image::named("Background 2"))
        m_tableView->setBackgroundColor(cg::Color::pattern(pattern));
    view()->addSubview(m_tableView);
    view()->addSubview(m_topView);
    buildEmptyView();

    m_titleButton = ui::Button::create({ 0, 0, 160, 30 });
    m_titleButton->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    // The button belongs to this controller, so its action holds the controller weakly; a strong
    // pointer would make the two keep each other alive. The other actions set up here do the same.
    std::weak_ptr<ClassesViewController> weak = self;
    m_titleButton->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->switchTable();
        },
        ui::ControlEventTouchUpInside);
    navigationItem().setTitleView(m_titleButton);
    updateTitleButton();
    navigationItem().setRightBarButtonItem(chrome::styledButtonWithStyle(0, [weak] {
        if (auto strong = weak.lock())
            strong->addCourse();
    }));
    if (!isPad()) {
        navigationItem().setLeftBarButtonItem(chrome::styledButtonWithStyle(8, [weak] {
            if (auto strong = weak.lock())
                strong->shareTable();
        }));
    }

    auto& center = ns::NotificationCenter::defaultCenter();
    // Only the title is brought up to date here; the list is not fetched again.
    center.addObserver(
        self, [raw = this](const ns::Notification&) { raw->updateTitleButton(); },
        UbiquityStoreManageriCloudStatusDidChangeNotification);
    auto refreshing
        = [raw = this](const ns::Notification& notification) { raw->handleMainContextUpdate(&notification); };
    center.addObserver(self, refreshing, ApplicationSignificantTimeChangeNotification);
    center.addObserver(self, refreshing, RefreshAllViewsNotification);
    center.addObserver(
        self, &ClassesViewController::currentVeltraneChanged, VeltraneCurrentVeltraneDidChangeNotification);
    // Runs last because refresh() uses the table, the empty view and the title button created
    // above.
    refresh();
}

// Creates the bar with its clear, share and receive buttons, in that order. The loop index ties
// together the title, the image and the action, so a change of order has to be made in the two
// arrays and in the action's branches.
void ClassesViewController::buildTopView()
{
    bool pad = isPad();
    double width = view()->bounds().width();
    m_topView = ui::View::create({ 0, 0, width, pad ? 69.0 : 57.0 });
    m_topView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleBottomMargin);
    if (auto pattern = cg::Image::named("classListTopViewBackground"))
        m_topView->setBackgroundColor(cg::Color::pattern(pattern));
    struct Spec {
        const char* padTitle;
        const char* phoneTitle;
        const char* image;
        void (ClassesViewController::*action)(const std::shared_ptr<ui::View>&);
    };
    auto self = std::static_pointer_cast<ClassesViewController>(shared_from_this());
    std::weak_ptr<ClassesViewController> weak = self;
    cg::Rect frame = pad ? cg::Rect { 17, 11, 136, 45 } : cg::Rect { 12, 7, 94, 39 };
    double gap = pad ? 17 : 8;
    // The first string of each pair is the pad's longer title, the second the phone's short one.
    const char* titles[3][2] = { { "ClassListClearButtonTitle", "ClassListClearButtonSimpleTitle" },
        { "ClassListShareButtonTitle", "ClassListShareButtonSimpleTitle" },
        { "ClassListReciveButtonTitle", "ClassListReciveButtonSimpleTitle" } };
    const char* images[3] = { "classListClearButton", "classListShareButton", "classListNearbyButton" };
    // Drops the buttons of an earlier build, so barButtons() holds just the current three.
    m_barButtons.clear();
    for (int i = 0; i < 3; ++i) {
        auto button = ui::Button::create(frame);
        button->setBackgroundImage(stretchedHalf("classListButtonBackground"), ui::ControlStateNormal);
        auto pressed = stretchedHalf("classListButtonPressBackground");
        button->setBackgroundImage(pressed, ui::ControlStateHighlighted);
        button->setBackgroundImage(pressed, ui::ControlStateSelected);
        button->setTitle(ns::localizedString(titles[i][pad ? 0 : 1]), ui::ControlStateNormal);
        button->titleLabel()->setFont(cg::Font::boldSystemFont(pad ? 20 : 14));
        button->setTitleColor(cg::Color::white(60 / 255.0), ui::ControlStateNormal);
        auto image = cg::Image::named(images[i]);
        button->setImage(image, ui::ControlStateNormal);
        if (i == 2)
            button->setImage(image, ui::ControlStateHighlighted);
        else
            button->setAdjustsImageWhenHighlighted(false);
        button->setImageEdgeInsets({ 0, 0, 0, 10 });
        // The index is captured by value, since the loop variable is gone by the time a button is
        // tapped. The tapped button itself is passed on as the view the share sheet is shown from.
        button->addTarget(
            this,
            [weak, i](ui::Control& sender) {
                auto strong = weak.lock();
                if (!strong)
                    return;
                if (i == 0)
                    strong->clearCurrentVeltrane();
                else if (i == 1)
                    strong->shareCurrentVeltrane(std::static_pointer_cast<ui::View>(sender.shared_from_this()));
                else
                    strong->receiveClassData();
            },
            ui::ControlEventTouchUpInside);
        m_topView->addSubview(button);
        m_barButtons.push_back(button);
        // Moves one width plus one gap to the right. On the phone the buttons start at 12, 114 and
        // 216, the last ending at 310; on the pad they start at 17, 170 and 323.
        frame = { frame.maxX() + gap, frame.y(), frame.width(), frame.height() };
    }
}

// Builds the empty state once, without adding it to the screen; reloadPlaceHoderView() adds and
// removes it as the contents change. It needs m_topView, because it starts at the bar's lower edge
// and leaves the bar's buttons uncovered.
void ClassesViewController::buildEmptyView()
{
    bool pad = isPad();
    auto bar = m_topView->frame();
    double height = view()->bounds().height() - bar.height();
    m_placeHoderView = ui::View::create({ 0, bar.height(), bar.width(), height });
    m_placeHoderView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    auto image = ui::ImageView::create(cg::Image::named("IconClassesEmpty"));
    // Share of the height under the bar at which the image is centred. With 400 points left on the
    // pad, the centre lies at 400 * 0.26 = 104.
    double factor = pad ? 0.26 : (ui::Screen::mainScreen().bounds().height() == 568 ? 0.3 : 0.27);
    auto size = image->frame().size;
    cg::Point centre { pad ? 240.0 : 160.0, height * factor };
    // Rounding up puts the image's origin on whole points, so its real centre can differ slightly
    // from the computed one. The button below is therefore placed from the image's final frame.
    image->setFrame(
        { std::ceil(centre.x - size.width / 2), std::ceil(centre.y - size.height / 2), size.width, size.height });
    m_placeHoderView->addSubview(image);
    auto imageCentre = image->frame().center();
    // Centres a 180 by 55 button 130 points below the image's centre. For an image centred at
    // (160, 200) the origin is x = 70 and y = 302.5, rounded up to 303.
    auto add = ui::Button::create({ std::ceil(imageCentre.x - 90), std::ceil(imageCentre.y + 130 - 27.5), 180, 55 });
    auto addImage = cg::Image::named("ButtonClassesEmptyAddNew");
    add->setBackgroundImage(addImage, ui::ControlStateNormal);
    add->setBackgroundImage(addImage, ui::ControlStateHighlighted);
    add->setTitle(ns::localizedString("ClassListEmptyAddButtonTitle"), ui::ControlStateNormal);
    add->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    add->titleLabel()->setFont(cg::Font::boldSystemFont(18));
    std::weak_ptr<ClassesViewController> weak = std::static_pointer_cast<ClassesViewController>(shared_from_this());
    add->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->addCourse();
        },
        ui::ControlEventTouchUpInside);
    m_placeHoderView->addSubview(add);
}

// Follows m_contents, so it has to be called after reloadContents(). The empty state shows only
// when all seven days are empty.
void ClassesViewController::reloadPlaceHoderView()
{
    bool empty = std::all_of(m_contents.begin(), m_contents.end(), [](auto& day) { return day.empty(); });
    if (empty) {
        if (!m_placeHoderView->superview())
            view()->addSubview(m_placeHoderView);
        // Raised on each call, even when already added, so that it stays above the table.
        view()->bringSubviewToFront(m_placeHoderView.get());
    } else {
        m_placeHoderView->removeFromSuperview();
    }
}

// Without a current table the button shows the localized default name, matching the nil case in
// fetchRequest(). The check on the button lets the method be called before the view is built.
void ClassesViewController::updateTitleButton()
{
    if (!m_titleButton)
        return;
    auto table = DataHandler::currentTable();
    m_titleButton->setTitle(
        table ? table->tableName() : ns::localizedString("VeltraneDefaultVeltraneName"), ui::ControlStateNormal);
    m_titleButton->setImage(cg::Image::named("BackgroundHeadVeltrane"), ui::ControlStateNormal);
}

// MARK: - Content

void ClassesViewController::refresh()
{
    // Releases the old controller first, so that its query for a possibly different timetable no
    // longer feeds the list.
    m_fetchedResultsController.reset();
    auto context = DataHandler::applicationMainContext();
    // Without an open store there is nothing to query; the list keeps its rows until a later
    // refresh.
    if (!context)
        return;
    auto controller = std::make_shared<cd::FetchedResultsController>(
        fetchRequest(DataHandler::currentTable()), context, "dayOfWeek");
    std::weak_ptr<ClassesViewController> weak = std::static_pointer_cast<ClassesViewController>(shared_from_this());
    // The controller is owned by this object and its callback holds the object weakly, which
    // avoids an ownership cycle. The callback repeats the three steps below in the same order:
    // regroup, update the empty state, reload the table.
    controller->setDidChangeContent([weak] {
        if (auto self = weak.lock()) {
            self->reloadContents();
            self->reloadPlaceHoderView();
            self->m_tableView->reloadData();
        }
    });
    auto fetched = controller->performFetch();
    // Stored before reloadContents(), which reads the fetched objects through this member.
    m_fetchedResultsController = controller;
    if (fetched.isError()) {
        // The list keeps what it showed: an empty list would look like a timetable without classes.
        m_fetchFailure.show("ClassListFetchFailedTitle", fetched.error());
        return;
    }
    reloadContents();
    reloadPlaceHoderView();
    m_tableView->reloadData();
    updateTitleButton();
}

// Rebuilds m_contents completely instead of patching single rows, since one changed status or
// weekday can move a row to another place or day. Without a results controller all seven lists end
// up empty.
void ClassesViewController::reloadContents()
{
    std::vector<std::shared_ptr<ClassTime>> times;
    if (m_fetchedResultsController) {
        auto& objects = m_fetchedResultsController->fetchedObjects();
        times.reserve(objects.size());
        for (auto& object : objects) {
            // The store makes ClassTime objects for the entity: the exact class needs no hierarchy walk.
            if (const auto* found = object.get(); found && typeid(*found) == typeid(ClassTime))
                times.push_back(std::static_pointer_cast<ClassTime>(object));
            else if (auto time = std::dynamic_pointer_cast<ClassTime>(object))
                times.push_back(std::move(time));
        }
    }
    m_contents = groupClassTimes(std::move(times));
}

// The notification's content isn't used; whatever the cause, the list is fetched again. Before the
// view is loaded nothing needs doing, because viewDidLoad() ends with its own refresh().
void ClassesViewController::handleMainContextUpdate(const ns::Notification*)
{
    if (isViewLoaded())
        refresh();
}

void ClassesViewController::currentVeltraneChanged(const ns::Notification& notification)
{
    // The detail pane may still show a course of the timetable just left, so it is emptied before
    // the list reloads.
    if (isPad() && routes().clearDetailPane)
        routes().clearDetailPane();
    handleMainContextUpdate(&notification);
}

// Scrolls to today's section or, if that is empty, to the next day with classes up to Sunday. It
// doesn't wrap round: on a Saturday with nothing left in the week the list goes to its top.
void ClassesViewController::viewWillAppear(bool)
{
    int weekday = ns::Calendar::current().component(ns::CalendarUnit::Weekday, ns::Date::now());
    // The calendar counts Sunday as 1, while sectionOfWeekday() expects 0, hence the minus one.
    // Wednesday is 4, becomes 3 and gives section 2.
    for (int section = sectionOfWeekday(weekday - 1); section < 7; ++section) {
        if (!m_contents[size_t(section)].empty()) {
            m_tableView->scrollToRow({ section, 0 }, ui::TableViewScrollPosition::Top, false);
            return;
        }
    }
    // The offset that shows the first row is minus the top inset; an offset of 0 would leave the
    // content shifted up by that inset.
    m_tableView->setContentOffset({ 0, -m_tableView->contentInset().top });
}

void ClassesViewController::viewDidAppear(bool) { chrome::applyInteractivePopRule(*this); }

// MARK: - Table

int ClassesViewController::numberOfRows(ui::TableView&, int section)
{
    // A section outside 0 to 6 has no rows, which also lets heightForHeader() pass its section on
    // unchecked.
    return section >= 0 && section < 7 ? int(m_contents[size_t(section)].size()) : 0;
}

std::shared_ptr<ui::TableViewCell> ClassesViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    auto cell = std::dynamic_pointer_cast<VeltraneViewCell>(table.dequeueReusableCell("Cell"));
    if (!cell)
        cell = VeltraneViewCell::create(ui::TableViewCellStyle::Value1, "Cell");
    // A path that no longer matches m_contents gets a cell that isn't configured, rather than an
    // index past the end of a vector.
    if (path.section >= 0 && path.section < 7 && path.row >= 0
        && size_t(path.row) < m_contents[size_t(path.section)].size())
        configureCell(*cell, *m_contents[size_t(path.section)][size_t(path.row)]);
    return cell;
}

std::optional<double> ClassesViewController::heightForRow(ui::TableView&, ui::IndexPath) { return m_rowHeight; }

std::optional<double> ClassesViewController::heightForHeader(ui::TableView&, int section)
{
    // Days without classes get a header of height 0, so their titles take up no room, although
    // numberOfSections() still reports seven sections.
    if (numberOfRows(*m_tableView, section) == 0)
        return 0;
    return isPad() ? 35 : 25;
}

std::shared_ptr<ui::View> ClassesViewController::viewForHeader(ui::TableView& table, int section)
{
    bool pad = isPad();
    // heightForHeader() returns a value on every path, so the optional can be read without a
    // check.
    double height = *heightForHeader(table, section);
    auto header = ui::View::create({ 0, 0, 320, height });
    auto image = cg::Image::named("ButtonVeltraneListSection");
    // The cap is set on the width only, at half the image, so its ends keep their shape as the
    // header widens.
    auto background
        = ui::ImageView::create(image ? image->stretchableImage(int(std::floor(image->size().width / 2)), 0) : nullptr);
    background->setFrame(header->bounds());
    // The header is created 320 wide; the flexible width lets the background follow when the table
    // makes it wider.
    background->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    header->addSubview(background);
    auto label = ui::Label::create({ pad ? 18.0 : 20.0, 0, 320 - 60, height });
    label->setAutoresizingMask(ui::AutoresizingFlexibleRightMargin | ui::AutoresizingFlexibleHeight);
    label->setFont(cg::Font::boldSystemFont(pad ? 16 : 13));
    label->setTextColor(cg::Color(26 / 255.0, 62 / 255.0, 43 / 255.0, 1));
    label->setShadowColor(cg::Color::whiteColor());
    label->setShadowOffset({ 0, 1 });
    label->setBackgroundColor(cg::Color::clear());
    auto names = ns::DateFormatter().shortWeekdaySymbols();
    // The weekday symbols start with Sunday while the sections start with Monday: section 0 reads
    // symbol 1, and section 6 goes back to symbol 0.
    size_t index = section == 6 ? 0 : size_t(section + 1);
    if (index < names.size())
        label->setText(names[index]);
    header->addSubview(label);
    return header;
}

void ClassesViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    // Done before the range check, so the highlight goes away even when the tap leads nowhere.
    table.deselectRow(path, true);
    if (path.section < 0 || path.section > 6 || path.row < 0
        || size_t(path.row) >= m_contents[size_t(path.section)].size())
        return;
    if (routes().showCourse)
        routes().showCourse(*this, m_contents[size_t(path.section)][size_t(path.row)]);
}

// MARK: - Actions

void ClassesViewController::switchTable() { VeltranesViewController::presentFrom(*this); }

void ClassesViewController::addCourse()
{
    if (routes().addCourse)
        routes().addCourse(*this);
}

// Leaves the list for the screen beneath it. If the bottom of the navigation stack is the week
// screen, it is taken out of list mode first, so it is already in the right mode when the pop
// reveals it.
void ClassesViewController::shareTable()
{
    auto* navigation = navigationController();
    if (!navigation)
        return;
    auto& stack = navigation->viewControllers();
    if (!stack.empty()) {
        if (auto week = std::dynamic_pointer_cast<VeltraneViewController>(stack.front()))
            week->setListMode(false);
    }
    navigation->popViewController(false);
}

// Builds a sheet of two groups, the local actions and the sharing services, from the tables below.
// A chosen entry hands its operation name to the shareOperation route, then records a screen
// event, even if that route is empty.
void ClassesViewController::shareCurrentVeltrane(const std::shared_ptr<ui::View>& sender)
{
    auto sheet = QVShareSheet::create(
        ns::localizedString("ClassListShareActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    // As the sheet's delegate this object learns when it shows and hides, which sets
    // m_sheetIsVisable and so holds off rotation on the phone.
    sheet->setDelegate(std::static_pointer_cast<QVShareSheetDelegate>(
        std::static_pointer_cast<ClassesViewController>(shared_from_this())));
    struct Entry {
        const char* title;
        const char* image;
        // The name passed to the shareOperation route; it has to match one of the names listed at
        // Routes.
        const char* operation;
        const char* category;
        const char* action;
        const char* label;
    };
    // Both tables must remain static: the button handlers keep a reference to their entry and run
    // after this method has returned.
    static const Entry kActions[] = {
        { "ClassListShareActionSheetBluetooth", "ShareSheetNearbySend", "shareViaFlitcast", "App", "Nearby",
            "Send Classes" },
        { "ClassListShareActionSheetSaveToAlbum", "QVKitUIResource.bundle/ShareSheetPhotoLibrary", "saveTable", "Share",
            "Classes", "Save" },
    };
    static const Entry kShares[] = {
        { "ClassListShareActionSheetWeChat", "QVKitUIResource.bundle/ShareSheetWeChat", "shareViaWeChat", "Share",
            "Classes", "WeChat" },
        { "ClassListShareActionSheetWeChatTimeline", "QVKitUIResource.bundle/ShareSheetWeChatTimeline",
            "shareViaWeChatTimeline", "Share", "Classes", "WeChat Timeline" },
        { "ClassListShareActionSheetWeibo", "QVKitUIResource.bundle/ShareSheetSinaWeibo", "shareViaWeibo", "Share",
            "Classes", "Weibo" },
        { "ClassListShareActionSheetMail", "QVKitUIResource.bundle/ShareSheetMail", "shareViaMail", "Share", "Classes",
            "Mail" },
    };
    auto item = [](const Entry& entry) {
        return QVShareSheetButtonItem::buttonItemWithTitle(
            ns::localizedString(entry.title), cg::Image::named(entry.image), [&entry](bool*) {
                if (routes().shareOperation)
                    routes().shareOperation(entry.operation);
                trackScreenEvent(entry.category, entry.action, entry.label);
            });
    };
    for (auto& entry : kActions)
        sheet->addActionButtonItem(item(entry));
    // An empty route counts as no, so the WeChat entries stay hidden until the route is set.
    bool weChat = routes().canShareToWeChat && routes().canShareToWeChat();
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> shares;
    // The two WeChat entries have to stay first in kShares, because starting at index 2 is what
    // skips them.
    for (size_t i = weChat ? 0 : 2; i < std::size(kShares); ++i)
        shares.push_back(item(kShares[i]));
    sheet->addShareButtonItems(shares);
    if (isPad())
        sheet->showFromView(sender);
    else
        sheet->showInView(sender);
}

// First of two confirmations. On the pad the path is this alert, then the alert of
// confirmClear(2), then clearNow(); on the phone confirmClear() shows both steps as sheets.
void ClassesViewController::clearCurrentVeltrane()
{
    if (isPad()) {
        // The alert is created once and kept for later taps, with its handler attached at the same
        // time.
        if (!m_clearAlertView) {
            m_clearAlertView = ui::AlertView::create(ns::localizedString("ClassListClearAlertViewTitle"),
                ns::localizedString("ClassListClearAlertViewMessage"), {},
                ns::localizedString("ActionSheetCancelButtonTitle"),
                { ns::localizedString("ClassListClearAlertViewClear") });
            std::weak_ptr<ClassesViewController> weak
                = std::static_pointer_cast<ClassesViewController>(shared_from_this());
            m_clearAlertView->setOnButton([weak](ui::AlertView&, int index) {
                // Index 1 is the clear button; other indexes, cancel among them, end the process
                // here.
                if (auto self = weak.lock(); self && index == 1)
                    self->confirmClear(2);
            });
        }
        // A second tap while the alert is up must not show it again.
        if (!m_clearAlertView->isVisible())
            m_clearAlertView->show();
        return;
    }
    confirmClear(1);
}

// On the phone, step 1 shows the first sheet and leads to step 2, whose sheet leads to clearNow().
// On the pad the step makes no difference: the second alert is shown, since clearCurrentVeltrane()
// has already asked the first question.
void ClassesViewController::confirmClear(int step)
{
    std::weak_ptr<ClassesViewController> weak = std::static_pointer_cast<ClassesViewController>(shared_from_this());
    if (isPad()) {
        if (!m_clearConfirmAlertView) {
            m_clearConfirmAlertView = ui::AlertView::create(ns::localizedString("ClassListClearConfirmAlertViewTitle"),
                ns::localizedString("ClassListClearConfirmAlertViewMessage"), {},
                ns::localizedString("ActionSheetCancelButtonTitle"),
                { ns::localizedString("ClassListClearAlertViewClear") });
            m_clearConfirmAlertView->setOnButton([weak](ui::AlertView&, int index) {
                if (auto self = weak.lock(); self && index == 1)
                    self->clearNow();
            });
        }
        if (!m_clearConfirmAlertView->isVisible())
            m_clearConfirmAlertView->show();
        return;
    }
    auto sheet = QVShareSheet::create(
        ns::localizedString(step == 1 ? "ClassListClearActionSheetTitle" : "ClassListClearConfirmActionSheetTitle"),
        ns::localizedString("ActionSheetCancelButtonTitle"));
    sheet->addDeleteButtonItem(QVShareSheetButtonItem::buttonItemWithTitle(
        ns::localizedString("ClassListClearActionSheetClear"), nullptr, [weak, step](bool*) {
            auto self = weak.lock();
            if (!self)
                return;
            // The second sheet waits for the first to leave: one sheet at a time.
            ns::OperationQueue::main()->addOperation([weak, step] {
                if (auto self = weak.lock())
                    step == 1 ? self->confirmClear(2) : self->clearNow();
            });
        }));
    auto* tabs = tabBarController();
    // Shown in the tab bar controller's view when there is one, so the sheet isn't confined to
    // this screen's area.
    sheet->showInView(tabs ? tabs->view() : view());
}

// Deletes in a scratch context and, once the save has succeeded, carries the change over to the
// main context. An empty timetable counts as success and causes neither a save nor a notification.
ns::ErrorOr<void> ClassesViewController::deleteAllCoursesOfCurrentTable()
{
    auto main = DataHandler::applicationMainContext();
    if (!main)
        return ns::Error::withDescription("VeltraneErrorDomain", 1, "The timetable store is not open.");
    // The deletion runs in a scratch context: a save that fails leaves the main context (and every
    // screen reading it) exactly as it was, with nothing half-deleted to undo.
    auto scratch = cd::Context::create(cd::ConcurrencyType::Confinement);
    scratch->setPersistentStoreCoordinator(main->persistentStoreCoordinator());
    auto table = DataHandler::currentTable();
    auto request = cd::FetchRequest::withEntityName("Course");
    if (table) {
        // Managed objects belong to their own context, so the table from the main context is
        // looked up again by its ID before it goes into the scratch query.
        auto mine = scratch->objectWithID(table->objectID());
        if (!mine)
            return ns::Error::withDescription("VeltraneErrorDomain", 1, "The timetable is not in the store.");
        request.predicate = cd::Predicate::equal("veltrane", ns::Value(mine));
    } else {
        request.predicate = cd::Predicate::isNil("veltrane");
    }
    auto courses = NS_TRY(scratch->executeFetchRequest(request));
    if (courses.empty())
        return {};
    for (auto& course : courses)
        scratch->deleteObject(course);
    std::optional<ns::Dictionary> saved;
    // Catches the change set that the save announces, listening to the scratch context alone. The
    // handler writes to a local variable, so it has to be removed before this method returns,
    // whether or not the save worked.
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(cd::ContextDidSaveNotification, scratch.get(),
        nullptr, [&saved](const ns::Notification& notification) { saved = notification.userInfo; });
    auto result = scratch->save();
    observer.remove();
    if (result.isError())
        return result.error();
    if (saved) {
        // The merge comes before the post: the screens that react to the notification fetch from
        // the main context and would otherwise still find the deleted courses.
        main->mergeChangesFromContextDidSave(*saved);
        ns::NotificationCenter::defaultCenter().post(RefreshAllViewsNotification, {}, *saved);
    }
    return {};
}

// Does no reload itself: after a successful delete the posted RefreshAllViewsNotification reaches
// this screen's own observer, which calls refresh().
void ClassesViewController::clearNow()
{
    auto cleared = deleteAllCoursesOfCurrentTable();
    if (cleared.isError())
        showClearFailure(cleared.error());
}

void ClassesViewController::showClearFailure(const ns::Error& error)
{
    auto alert = ui::AlertView::create(ns::localizedString("ClassListClearFailedTitle"), error.localizedDescription(),
        {}, ns::localizedString("VeltraneWeekFetchFailedButton"));
    alert->show();
}

// The event is recorded even when no receiver is set.
void ClassesViewController::receiveClassData()
{
    if (routes().receiveNearby)
        routes().receiveNearby();
    trackScreenEvent("App", "Nearby", "Receive in Classes");
}

// Upside down is refused on both devices. The phone also refuses the other orientations while the
// share sheet is up; the pad ignores the sheet.
bool ClassesViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    if (orientation == ui::InterfaceOrientation::PortraitUpsideDown)
        return false;
    return isPad() || !m_sheetIsVisable;
}
