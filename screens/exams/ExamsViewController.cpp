/*
 * Runs one table that shows either the stored exams or a public test list, with m_listIndex (0 or
 * 1) choosing the rows for the table's callbacks. Exams are fetched while the store is held;
 * updateTopExam then sorts them, reloads the rows, tells open pages the new order, fills the
 * header, posts the tab badge and sets a timer for the next exam to run out. Public tests arrive
 * by notification and replace m_list when they hold something usable. A tapped row opens paged
 * details, in the split view's pane if there is one, otherwise on the navigation stack.
 */
#include "screens/exams/ExamsViewController.h"

#include "cd/Context.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/ADHandler.h"
#include "kit/TestListEntry.h"
#include "kitui/RefreshTableHeaderView.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/NSDate+Dovetta.h"
#include "model/Notifications.h"
#include "model/SettingsKeys.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/Timer.h"
#include "ns/UserDefaults.h"
#include "screens/exams/ExamDetailViewController.h"
#include "screens/exams/ExamEditViewController.h"
#include "screens/exams/ExamHeaderView.h"
#include "screens/exams/ExamTableViewCell.h"
#include "screens/exams/TestListEntries.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/Button.h"
#include "ui/GestureRecognizer.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"

#include <cmath>

namespace {

constexpr const char* kUpdateTabBadge = "updateTabBadge";
constexpr int kTitleViewTag = 555;

using dev::isPad;

// One factory serves all instances of the screen. It is made on first use, so it does not depend
// on the order in which statics are set up, and it is empty until setTestDetailFactory fills it; a
// tapped test then opens no new page.
ExamsViewController::TestDetailFactory& testDetailFactory()
{
    static ExamsViewController::TestDetailFactory factory;
    return factory;
}

// The list buttons' pictures fill the buttons, so the control still shows whole when the bar
// narrows the title view to the room left of its "+".
void setImageForAllStates(ui::Button& button, const char* name)
{
    auto image = cg::Image::named(name);
    for (unsigned state : { ui::ControlStateNormal, ui::ControlStateHighlighted, ui::ControlStateSelected })
        button.setBackgroundImage(image, state);
}

// Calendar days from today to the date "content" gives, 0 when it does not parse.
int daysToCome(const ns::DateFormatter& formatter, const ns::Dictionary& entry)
{
    // A missing text and an unreadable date both give 0, which cellForRow shows as it does a day
    // already reached: the picture instead of a number.
    auto content = testEntryString(entry, "content");
    if (!content)
        return 0;
    auto date = formatter.dateFromString(*content);
    return date ? Dovetta::numberOfDaysToCome(*date) : 0;
}

} // namespace

void ExamsViewController::setTestDetailFactory(TestDetailFactory factory) { testDetailFactory() = std::move(factory); }

ExamsViewController::~ExamsViewController()
{
    // Some observers hold a raw this, so they must go with the object. The identity is built from
    // the plain pointer because shared_from_this() no longer works in a destructor.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
    if (m_overdueTimer)
        m_overdueTimer->invalidate();
}

void ExamsViewController::loadView()
{
    auto bounds = ui::Screen::mainScreen().bounds();
    m_tableView = ui::TableView::create({ 0, 0, bounds.width(), bounds.height() });
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    // The table is itself the screen's view, so what is added to view() later, such as the
    // placeholder, becomes a subview of the table.
    setView(m_tableView);
}

void ExamsViewController::viewDidLoad()
{
    bool pad = isPad();
    auto self = std::static_pointer_cast<ExamsViewController>(shared_from_this());
    m_tableView->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
    m_tableView->setTableDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));
    m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    // The same heights as in heightForRow; change both together.
    m_tableView->setRowHeight(pad ? 71 : 60);
    if (pad)
        m_tableView->setBackgroundColor(cg::Color(240 / 255.0, 240 / 255.0, 240 / 255.0, 1));
    else if (auto pattern = cg::Image::named("Background 2"))
        m_tableView->setBackgroundColor(cg::Color::pattern(pattern));

    auto size = m_tableView->bounds().size;
    // One table height above the first row, so it is seen only when the list is pulled down. The
    // refresh header and the blank picture share this place, and toggleList shows one and hides
    // the other.
    cg::Rect above { 0, -size.height, size.width, size.height };
    m_refreshHeaderView = RefreshTableHeaderView::create(above);
    m_refreshHeaderView->setBackgroundColor(cg::Color::clear());
    m_refreshHeaderView->setBottomBorderThickness(1);
    m_tableView->addSubview(m_refreshHeaderView);
    m_tableView->setShowsVerticalScrollIndicator(true);
    m_refreshHeaderView->setHidden(true);

    m_blankHeaderView = ui::ImageView::create(above);
    m_blankHeaderView->setImage(cg::Image::named("ExamNormalHeader"));
    m_blankHeaderView->setBackgroundColor(cg::Color::whiteColor());
    m_tableView->addSubview(m_blankHeaderView);

    // Made on the pad too, but put into the table only on the phone.
    m_headerView = ExamHeaderView::create({ 0, 0, view()->bounds().width(), ExamHeaderView::kHeight });

    auto footer = cg::Image::named("BackgroundtestText");
    m_footerView = ui::ImageView::create(footer ? footer->stretchableImage(300, 0) : nullptr);
    m_footerView->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_footerView->setContentMode(ui::ContentMode::Center);

    auto titleView = ui::View::create(pad ? cg::Rect { 0, 0, 400, 62 } : cg::Rect { 0, 0, 278, 44 });
    titleView->setTag(kTitleViewTag);
    // The two buttons overlap: on the phone the first ends at 164 and the second begins at 130, on
    // the pad at 232 and 160. The one in front owns the shared strip, which is why toggleList
    // brings the chosen button forward.
    m_myListButton = ui::Button::create(pad ? cg::Rect { 0, 0, 232, 62 } : cg::Rect { 0, 0, 164, 44 });
    m_testListButton = ui::Button::create(pad ? cg::Rect { 160, 0, 232, 62 } : cg::Rect { 130, 0, 145, 44 });
    m_myListButton->setAccessibilityLabel(ns::localizedString("ExamsMyListButtonLabel"));
    m_testListButton->setAccessibilityLabel(ns::localizedString("ExamsTestListButtonLabel"));
    m_myListButton->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleRightMargin);
    m_testListButton->setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleWidth);
    // The buttons live in views this screen keeps, so their closures hold it weakly; a strong
    // pointer would form a cycle.
    std::weak_ptr<ExamsViewController> weak = self;
    for (auto& button : { m_myListButton, m_testListButton }) {
        button->addTarget(
            this,
            [weak](ui::Control& sender) {
                if (auto strong = weak.lock())
                    strong->toggleList(dynamic_cast<ui::Button*>(&sender));
            },
            ui::ControlEventTouchDown);
    }
    setListButtonImages("Testlist", "Mylist");
    titleView->addSubview(m_testListButton);
    titleView->addSubview(m_myListButton);
    titleView->bringSubviewToFront(m_myListButton.get());
    navigationItem().setTitleView(titleView);

    if (!pad)
        m_tableView->setTableHeaderView(m_headerView);
    m_tableView->setTableFooterView(m_footerView);
    auto add = [weak] {
        if (auto strong = weak.lock())
            strong->addExam();
    };
    if (pad) {
        auto item = chrome::styledButtonWithStyle(0, add);
        if (auto button = item->customView())
            button->setAccessibilityLabel(ns::localizedString("ExamsNewButtonLabel"));
        navigationItem().setRightBarButtonItem(item);
    } else {
        auto button = ui::Button::create({ 0, 0, 40, 40 });
        button->setImage(cg::Image::named("ButtonAdd"), ui::ControlStateNormal);
        button->setImage(cg::Image::named("ButtonAddHighlighted"), ui::ControlStateHighlighted);
        button->setImage(cg::Image::named("ButtonAddHighlighted"), ui::ControlStateSelected);
        button->imageView()->setContentMode(ui::ContentMode::ScaleAspectFit);
        button->setAccessibilityLabel(ns::localizedString("ExamsNewButtonLabel"));
        button->addTarget(
            this, [add](ui::Control&) { add(); }, ui::ControlEventTouchUpInside);
        navigationItem().setRightBarButtonItem(ui::BarButtonItem::withCustomView(button));
    }

    // Needs m_headerView, whose size the phone's placeholder takes, and must come before the first
    // reloadPlaceHoderView, which does nothing without a placeholder.
    buildEmpteView();
    // Observing starts once the views exist, because the handlers use the table, the refresh
    // header and the buttons.
    auto& center = ns::NotificationCenter::defaultCenter();
    center.addObserver(
        self, [raw = this](const ns::Notification& notification) { raw->handleMainContextUpdate(&notification); },
        RefreshAllViewsNotification);
    center.addObserver(self, &ExamsViewController::testListDidUpdate, ADHandlerTestListDidUpdateNotification);
    center.addObserver(self, &ExamsViewController::keptTestListDidArrive, ADHandlerKeptTestListReadNotification);
    center.addObserver(
        self, [raw = this](const ns::Notification&) { raw->updateTopExam(); }, AutoTopResentExamSettingValueDidChanged);
    loadExams();
    m_tableView->reloadData();
    reloadPlaceHoderView();
    // No reload is needed here: the screen starts on the exams, and toggleList reloads the table
    // when it turns to the tests.
    m_list = usableTestListEntries(ADHandler::loadTestList());
}

void ExamsViewController::viewDidAppear(bool) { chrome::applyInteractivePopRule(*this); }

void ExamsViewController::setListButtonImages(const char* test, const char* mine)
{
    setImageForAllStates(*m_testListButton, test);
    setImageForAllStates(*m_myListButton, mine);
}

void ExamsViewController::loadExams()
{
    fetchExams();
    // Runs even when the store was busy and the fetch was put off; it then works on the exams
    // already held.
    updateTopExam();
}

void ExamsViewController::fetchExams()
{
    // Kept to the end of the function, so the store stays held while the exams are read, though
    // nothing else uses the variable.
    auto store = DataHandler::holdStoreIfFree();
    if (!store) {
        // The list keeps what it shows until the store is free, and reads it then.
        fetchAfterStoreWork();
        return;
    }
    // Cleared only once the store is held. From here on, a missing context or a failed fetch
    // leaves the list empty, while a busy store leaves the old one standing.
    m_exams.clear();
    if (auto context = DataHandler::applicationMainContext()) {
        // The store answers with the exams it can read; only a store of which none can be read fails.
        auto fetched = context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
        if (fetched.isError())
            ns::log("The exams cannot be read: %@", fetched.error().localizedDescription());
        if (!fetched.isError()) {
            for (auto& object : fetched.value()) {
                if (auto exam = std::dynamic_pointer_cast<Exam>(object))
                    m_exams.push_back(std::move(exam));
            }
        }
    }
}

void ExamsViewController::fetchAfterStoreWork()
{
    // Runs the whole of loadExams, not just the fetch, so that order, header, badge and timer
    // follow the exams that were read late.
    DataHandler::afterStoreWorkOnce(weak_from_this(), m_fetchAwaited, [this] {
        loadExams();
        reloadPlaceHoderView();
    });
}

std::shared_ptr<ui::View> ExamsViewController::currentHeader() const
{
    // The header that is in the table now, not m_headerView. It is null on the pad and while the
    // public tests show, and updateTopExam then leaves the header alone.
    return m_tableView ? m_tableView->tableHeaderView() : nullptr;
}

void ExamsViewController::updateTopExam()
{
    // Until the view is loaded nothing tells the screen of store changes: the exams are fetched
    // afresh. The order, the counts and the automatic top exam all move with the clock (midnight,
    // two hours past an exam), so every call sorts afresh and shows the rows again.
    if (!isViewLoaded())
        fetchExams();
    Exam::sortForList(m_exams);
    // Rows are found by their position in m_exams, so the table reloads right after the sort;
    // otherwise a tap could open another exam than the one the row shows.
    if (m_tableView && isViewLoaded())
        m_tableView->reloadData();
    // Set anew on each call, since the exams or the clock may have moved. The timer calls
    // updateTopExam again, which sets the next one, until no exam is left to run out.
    scheduleNextOverdue();
    // Open exam pages follow the list: its order, and every name, date and count as they are now.
    ns::Array shown;
    for (auto& exam : m_exams)
        shown.push_back(ns::Value(exam));
    ns::NotificationCenter::defaultCenter().post(ExamsDidUpdateNotification, ns::Value(std::move(shown)));

    auto header = std::dynamic_pointer_cast<ExamHeaderView>(currentHeader());
    // Passes through null even when the top exam stays the same object. A header that skips an
    // unchanged pointer, as the cell's setExam does, would otherwise keep its old texts.
    if (header)
        header->setExam(nullptr);
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    auto top = Exam::topExam(m_exams, defaults.boolForKey(VeltraneSettingsAutomaticTopExamKey));
    // Without a top exam the count is 0, which posts no badge and clears the stamp below.
    int days = top ? top->countDown() : 0;
    if (header)
        header->setExam(top);
    if (isPad())
        return;

    // The stamp limits the badge to one post a day. With 5 days left, the first call of the day
    // posts 5 and stores the time, and later calls that day post nothing. Turning the badge off
    // removes the stamp at the next call, so turning it on again can post on the same day.
    auto last = defaults.objectForKey(VeltraneSettingsTabBadgeTopExamLastBadgeKey);
    bool badgeOn = defaults.boolForKey(VeltraneSettingsTabBadgeTopExamKey);
    if (!badgeOn || days == 0)
        defaults.removeObjectForKey(VeltraneSettingsTabBadgeTopExamLastBadgeKey);
    bool badgedToday = last.isDate() && Dovetta::isToday(last.date());
    if (badgeOn && !badgedToday && days >= 1) {
        ns::NotificationCenter::defaultCenter().post(kUpdateTabBadge,
            ns::Value::dictionary({ { "category", ns::Value("exam") }, { "badgeNum", ns::Value(int64_t(days)) } }));
        defaults.setObject(ns::Value(ns::Date::now()), VeltraneSettingsTabBadgeTopExamLastBadgeKey);
    }
    defaults.synchronize();
}

void ExamsViewController::scheduleNextOverdue()
{
    // At most one timer is pending; the old one may have been set for an exam that has since
    // changed or gone.
    if (m_overdueTimer)
        m_overdueTimer->invalidate();
    m_overdueTimer = nullptr;
    auto now = ns::Date::now();
    std::optional<double> soonest;
    for (auto& exam : m_exams) {
        auto date = exam->date();
        if (!date)
            continue;
        // Seconds until the exam counts as overdue. If the interval is two hours, an exam at 10:00
        // seen at 11:30 gives 1800.
        double wait = date->addingTimeInterval(Exam::kOverdueInterval).timeIntervalSinceDate(now);
        // Moments already past are left out; a timer set for one would fire at once, and again
        // after each update.
        if (wait > 0 && (!soonest || wait < *soonest))
            soonest = wait;
    }
    if (!soonest)
        return;
    std::weak_ptr<ExamsViewController> weak = std::static_pointer_cast<ExamsViewController>(shared_from_this());
    m_overdueTimer = ns::Timer::scheduled(*soonest, ns::Timer::Repeats::No, [weak](ns::Timer&) {
        if (auto self = weak.lock())
            self->updateTopExam();
    });
}

void ExamsViewController::toggleList(const ui::Button* sender)
{
    if (!sender)
        return;
    // Acts only when the button of the other list is pressed. A press on the list already showing
    // falls through to the return, with no reload.
    if (m_listIndex == 0 && sender == m_testListButton.get()) {
        setListButtonImages("TestlistPress", "MylistPress");
        m_testListButton->superview()->bringSubviewToFront(m_testListButton.get());
        // The header and footer belong to the exams, so the public tests take them out of the
        // table.
        m_tableView->setTableHeaderView(nullptr);
        m_tableView->setTableFooterView(nullptr);
        m_refreshHeaderView->setHidden(false);
        m_blankHeaderView->setHidden(true);
        m_listIndex = 1;
    } else if (m_listIndex == 1 && sender == m_myListButton.get()) {
        setListButtonImages("Testlist", "Mylist");
        m_myListButton->superview()->bringSubviewToFront(m_myListButton.get());
        m_tableView->setTableHeaderView(isPad() ? nullptr : std::static_pointer_cast<ui::View>(m_headerView));
        m_tableView->setTableFooterView(m_footerView);
        m_blankHeaderView->setHidden(false);
        m_refreshHeaderView->setHidden(true);
        m_listIndex = 0;
        // Has to follow the lines that put the header back and set m_listIndex: before them
        // currentHeader() would give no header to fill, and the reload would still count the
        // tests.
        updateTopExam();
    } else {
        return;
    }
    m_tableView->reloadData();
    reloadPlaceHoderView();
}

void ExamsViewController::addExam()
{
    auto editor = ui::ViewController::create<ExamEditViewController>(nullptr);
    // Stays empty on a phone from system 7.0 on; the pad and older systems get the custom bar.
    ui::NavigationController::BarFactory bar;
    if (isPad() || dev::Device::current().compareSystemVersion("7.0") < 0)
        bar = [] { return chrome::IPNavigationBar::create(); };
    auto navigation = ui::ViewController::create<ui::NavigationController>(editor, bar);
    navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    presentViewController(navigation, true);
}

void ExamsViewController::handleMainContextUpdate(const ns::Notification*)
{
    if (!isViewLoaded())
        return;
    // Loading the exams tells the open pages.
    loadExams();
    // A store refresh leads back to the exams when the public tests are showing. With the exams
    // already showing, this call does nothing, so the lines after it still reload.
    toggleList(m_myListButton.get());
    m_tableView->reloadData();
    reloadPlaceHoderView();
}

void ExamsViewController::testListDidUpdate(const ns::Notification& notification)
{
    // Cleared before the list is looked at, so a download that brought nothing still lets the user
    // pull again.
    m_reloading = false;
    if (m_tableView) {
        // Takes back the 60 points that scrollViewDidEndDragging put above the rows while loading.
        ui::View::animate(0.3, [this] { m_tableView->setContentInset({}); });
        m_refreshHeaderView->setState(RefreshState::Normal);
        auto last = ns::UserDefaults::standardUserDefaults().objectForKey(ADHandlerTestListLastUpdatedKey);
        m_refreshHeaderView->setLastRefreshDate(last.isDate() ? std::optional<ns::Date>(last.date()) : std::nullopt);
    }
    showTestList(notification.object);
}

void ExamsViewController::keptTestListDidArrive(const ns::Notification& notification)
{
    // Leaves m_reloading and the refresh header alone, so a pull still waiting for its download
    // goes on showing that it loads.
    showTestList(notification.object);
}

void ExamsViewController::showTestList(const ns::Value& list)
{
    if (list.isNull())
        return;
    auto entries = usableTestListEntries(list);
    // A list with nothing usable in it is as good as a failed download: the old list stays.
    if (entries.empty())
        return;
    // Replaced even while the exams show; the reload then just draws the exams again, and the new
    // tests appear at the next switch.
    m_list = std::move(entries);
    if (m_tableView) {
        m_tableView->reloadData();
        reloadPlaceHoderView();
    }
}

void ExamsViewController::buildEmpteView()
{
    std::weak_ptr<ExamsViewController> weak = std::static_pointer_cast<ExamsViewController>(shared_from_this());
    auto add = [weak](ui::Control&) {
        if (auto strong = weak.lock())
            strong->addExam();
    };
    if (!isPad()) {
        // On the phone the placeholder covers just the countdown header. In a header 320 wide the
        // button starts at 160 - 72.5 = 87.5, rounded to 88, and its middle lies 10 below the
        // header's.
        auto size = m_headerView->bounds().size;
        m_placeHoderView = ui::View::create({ 0, 0, size.width, size.height });
        auto button = ui::Button::create(
            { std::round(size.width / 2 - 145 / 2.0), std::round(size.height / 2 + 10 - 22), 145, 44 });
        for (unsigned state : { ui::ControlStateNormal, ui::ControlStateHighlighted })
            button->setBackgroundImage(cg::Image::named("ButtonHeaderExamEmptyAddNew"), state);
        button->setAccessibilityLabel(ns::localizedString("ExamsEmptyAddButtonLabel"));
        button->addTarget(this, add, ui::ControlEventTouchUpInside);
        m_placeHoderView->addSubview(button);
        return;
    }
    auto size = view()->bounds().size;
    m_placeHoderView = ui::View::create({ 0, 0, size.width, size.height });
    auto icon = ui::ImageView::create(cg::Image::named("IconExamEmpty"));
    auto iconSize = icon->bounds().size;
    // The icon's middle is 28% of the way down and the button's middle 130 below that: in a view
    // 1000 high, 280 and 410, so the button's top is 382.5, rounded up to 383. Both are centred on
    // a fixed x of 240, whatever the view's width.
    double iconY = 0.28 * size.height;
    icon->setFrame({ std::ceil(240 - iconSize.width / 2), std::ceil(iconY - iconSize.height / 2), iconSize.width,
        iconSize.height });
    m_placeHoderView->addSubview(icon);
    auto button = ui::Button::create({ std::ceil(240 - 90.0), std::ceil(iconY + 130 - 27.5), 180, 55 });
    for (unsigned state : { ui::ControlStateNormal, ui::ControlStateHighlighted })
        button->setBackgroundImage(cg::Image::named("ButtonExamEmptyAddNew"), state);
    button->setAccessibilityLabel(ns::localizedString("ExamsEmptyAddButtonLabel"));
    button->addTarget(this, add, ui::ControlEventTouchUpInside);
    m_placeHoderView->addSubview(button);
}

void ExamsViewController::reloadPlaceHoderView()
{
    if (!m_placeHoderView)
        return;
    if (m_exams.empty()) {
        // The Add button stands where the countdown header is: it stays above a header the list
        // has put back since (leaving the public tests does).
        if (!m_placeHoderView->superview())
            view()->addSubview(m_placeHoderView);
        else
            view()->bringSubviewToFront(m_placeHoderView.get());
    } else {
        m_placeHoderView->removeFromSuperview();
    }
    // Set on each call because toggleList comes through here: the placeholder speaks for the exams
    // and is hidden over the public tests even when there are no exams.
    m_placeHoderView->setHidden(m_listIndex != 0);
}

int ExamsViewController::numberOfRows(ui::TableView&, int)
{
    // Must choose by m_listIndex as cellForRow does, or the table would ask for rows of the wrong
    // list.
    return static_cast<int>(m_listIndex == 1 ? m_list.size() : m_exams.size());
}

std::optional<double> ExamsViewController::heightForRow(ui::TableView&, ui::IndexPath) { return isPad() ? 71 : 60; }

std::shared_ptr<ui::TableViewCell> ExamsViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    // Each kind of row has its own identifier and so its own reuse pool. A banner row changes the
    // picture and the background, which prepareForReuse does not put back, so a shared pool would
    // carry them into other rows.
    auto cellFor = [&table](const char* identifier) {
        auto cell = std::dynamic_pointer_cast<ExamTableViewCell>(table.dequeueReusableCell(identifier));
        return cell ? cell : ExamTableViewCell::create(identifier);
    };
    if (m_listIndex != 1) {
        auto cell = cellFor(ExamTableViewCell::kExamCell);
        // A row past the end gets an empty cell, because the table needs one in any case.
        if (path.row >= 0 && size_t(path.row) < m_exams.size())
            cell->setExam(m_exams[path.row]);
        return cell;
    }
    if (path.row < 0 || size_t(path.row) >= m_list.size() || !m_list[path.row].isDictionary())
        return cellFor(ExamTableViewCell::kTestCell);
    auto& entry = m_list[path.row].dictionary();
    // Banner and test rows are given no exam, so the cell's layout keeps the texts written here
    // and only places them.
    if (TestListEntry::isBanner(entry)) {
        auto cell = cellFor(ExamTableViewCell::kAdCell);
        cell->nameLabel()->setText(testEntryString(entry, "title").value_or(""));
        cell->dateLabel()->setText(testEntryString(entry, "summary").value_or(""));
        cell->countDownLabel()->setText({});
        cell->dayLabel()->setText({});
        cell->happyView()->setImage(cg::Image::named("adView"));
        cell->happyView()->setHidden(false);
        cell->setBackgroundImages("ButtonTestTableListYellow", "ButtonTestTableListYellowHighlighted");
        return cell;
    }
    auto cell = cellFor(ExamTableViewCell::kTestCell);
    cell->nameLabel()->setText(testEntryString(entry, "title").value_or(""));
    cell->dateLabel()->setText(testEntryString(entry, "content").value_or(""));
    ns::DateFormatter formatter;
    // The entry's text is shown as it is in the date label; this pattern serves only to read it
    // for the day count.
    formatter.setDateFormat("yyyy-MM-dd HH:mm");
    int days = daysToCome(formatter, entry);
    // Covers today, past days and dates that cannot be read; all of them show the picture in place
    // of a number.
    if (days < 1) {
        cell->countDownLabel()->setText({});
        cell->dayLabel()->setText({});
        cell->dayLabel()->setTextColor(cg::Color(1, 0, 0));
        cell->happyView()->setHidden(false);
    } else {
        cell->countDownLabel()->setText(ns::format("%d", days));
        cell->dayLabel()->setText(ns::localizedString("days"));
        cell->dayLabel()->setTextColor(cg::Color::white(2.0 / 3));
        cell->happyView()->setHidden(true);
    }
    cell->setAccessoryView(nullptr);
    return cell;
}

void ExamsViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    // On the pad the pages already in the detail pane, of the list's kind, only turn to the row.
    auto pane = m_splitViewController.lock();
    auto existing = pane ? std::dynamic_pointer_cast<ui::NavigationController>(pane->detailViewController()) : nullptr;
    auto shown = existing && !existing->viewControllers().empty() ? existing->viewControllers().front() : nullptr;
    if (m_listIndex == 1) {
        // Exam pages can pass this cast too, so the next line rules them out; a test's row must
        // not turn the pages of the exams.
        auto shownTests = std::dynamic_pointer_cast<ExamsPagedDetail>(shown);
        if (shownTests && !std::dynamic_pointer_cast<ExamDetailViewController>(shown))
            shownTests->setCurrentPage(path.row);
        else if (auto& factory = testDetailFactory())
            showDetail(factory(m_list), path.row);
    } else if (path.row >= 0 && size_t(path.row) < m_exams.size()) {
        // The row can serve as the page number because updateTopExam posts the sorted list to the
        // open pages.
        if (auto shownExams = std::dynamic_pointer_cast<ExamDetailViewController>(shown))
            shownExams->setCurrentPage(path.row);
        else
            showDetail(ui::ViewController::create<ExamDetailViewController>(m_exams), path.row);
    }
    table.deselectRow(path, true);
}

void ExamsViewController::showDetail(std::shared_ptr<ui::ViewController> detail, int row)
{
    // The factory may return nothing; the tap then opens no page.
    if (!detail)
        return;
    auto pane = m_splitViewController.lock();
    // A detail that is not paged is still shown, but receives neither the split view nor the row.
    auto paged = std::dynamic_pointer_cast<ExamsPagedDetail>(detail);
    if (paged)
        paged->setSplitViewController(m_splitViewController);
    if (pane) {
        auto navigation = ui::ViewController::create<ui::NavigationController>(
            detail, [] { return chrome::IPNavigationBar::create(); });
        pane->setDetailViewController(navigation);
    } else if (auto* navigation = navigationController()) {
        detail->setHidesBottomBarWhenPushed(true);
        navigation->pushViewController(detail, true);
    }
    if (paged)
        paged->setCurrentPage(row);
}

void ExamsViewController::scrollViewDidScroll(ui::ScrollView& scrollView)
{
    // Only a finger on the list changes the header's state. The spring back after release does
    // not, nor does movement while a load is running.
    if (m_listIndex != 1 || !scrollView.isDragging() || m_reloading)
        return;
    double y = scrollView.contentOffset().y;
    // The offset is negative while the list is pulled down. If kPullDistance were 65, reaching -70
    // would arm the header and easing back to -50 would disarm it; at exactly -65 the state stays
    // as it is.
    if (m_refreshHeaderView->state() == RefreshState::Pulling && y > -kPullDistance && y < 0)
        m_refreshHeaderView->setState(RefreshState::Normal);
    else if (m_refreshHeaderView->state() == RefreshState::Normal && y < -kPullDistance)
        m_refreshHeaderView->setState(RefreshState::Pulling);
}

void ExamsViewController::scrollViewDidEndDragging(ui::ScrollView& scrollView, bool)
{
    // A release at exactly the pull distance counts as a pull and loads.
    if (m_listIndex != 1 || m_reloading || scrollView.contentOffset().y > -kPullDistance)
        return;
    // The flag and the Loading state are set before the load starts, so an answer that came during
    // the call would not be overwritten by them. The call's result is dropped, as the list arrives
    // through testListDidUpdate.
    m_reloading = true;
    m_refreshHeaderView->setState(RefreshState::Loading);
    // Holds the rows 60 points down, so the refresh header stays in view until testListDidUpdate
    // removes the gap.
    ui::View::animate(0.2, [this] { m_tableView->setContentInset({ 60, 0, 0, 0 }); });
    (void)ADHandler::loadTestList();
}

bool ExamsViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return orientation != ui::InterfaceOrientation::PortraitUpsideDown;
}
