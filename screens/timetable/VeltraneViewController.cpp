#include "screens/timetable/VeltraneViewController.h"

#include "cd/Context.h"
#include "cd/FetchedResultsController.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/NSDate+Dovetta.h"
#include "model/Notifications.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "screens/timetable/ClassesViewController.h"
#include "screens/timetable/CourseDetailViewController.h"
#include "screens/timetable/CourseEditViewController.h"
#include "screens/timetable/VeltraneHeaderView.h"
#include "screens/timetable/VeltraneShareOperations.h"
#include "screens/timetable/VeltraneSideView.h"
#include "screens/timetable/VeltranesViewController.h"
#include "screens/widgets/NavigationChrome.h"
#include "screens/widgets/UIImage+iOS7Addition.h"
#include "ui/AlertView.h"
#include "ui/Animation.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace {

constexpr double kHeaderHeight = 21;
constexpr const char* kCurrentVeltraneDidChange = "VeltraneCurrentVeltraneDidChangeNotification";
constexpr const char* kSignificantTimeChange = "UIApplicationSignificantTimeChangeNotification";

using dev::isPad;

VeltraneViewController::CloudStatus& cloudStatus()
{
    static VeltraneViewController::CloudStatus status;
    return status;
}

bool ask(const std::function<bool()>& question) { return question && question(); }

// The screen's root view: it lets the screen know when a new size has been laid out.
class WeekRootView : public ui::View {
public:
    static std::shared_ptr<WeekRootView> create(const cg::Rect& frame) { return make<WeekRootView>(frame); }
    explicit WeekRootView(const cg::Rect& frame)
        : ui::View(frame)
    {
    }
    void layoutSubviews() override
    {
        if (onLayout)
            onLayout();
    }
    std::function<void()> onLayout;
};

cg::Size gridSize()
{
    return isPad() ? cg::Size { 893, VeltraneView::kPadHeight } : cg::Size { 630, VeltraneView::kPhoneHeight };
}

} // namespace

VeltraneViewController::VeltraneViewController() = default;

void VeltraneViewController::setCloudStatus(CloudStatus status) { cloudStatus() = std::move(status); }

VeltraneViewController::~VeltraneViewController()
{
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

cd::FetchRequest VeltraneViewController::weekFetchRequest(
    const std::shared_ptr<Veltrane>& table, ns::Date weekStart, ns::Date weekEnd)
{
    using P = cd::Predicate;
    ns::Value w(weekStart), n(weekEnd);
    auto inTable
        = table ? P::equal("courseClass.course.veltrane", ns::Value(table)) : P::isNil("courseClass.course.veltrane");
    auto meetsWeek = P::anyOf({
        P::allOf({ P::lessOrEqual("courseClass.startDate", w), P::greaterOrEqual("courseClass.endDate", n) }),
        P::allOf({ P::greaterOrEqual("courseClass.startDate", w), P::less("courseClass.startDate", n),
            P::greaterOrEqual("courseClass.endDate", n) }),
        P::allOf({ P::greaterOrEqual("courseClass.endDate", w), P::less("courseClass.endDate", n),
            P::lessOrEqual("courseClass.startDate", w) }),
        P::allOf({ P::greaterOrEqual("courseClass.startDate", w), P::less("courseClass.endDate", n) }),
        P::anyOf({ P::isNil("courseClass.startDate"), P::isNil("courseClass.endDate") }),
    });
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.predicate = P::allOf({ inTable, meetsWeek });
    request.sortDescriptors = { { "dayOfWeek", true }, { "beginAt", true } };
    // Every cell shows its course: loaded with the fetch, and a time whose class or course the store
    // cannot read is left out by it rather than shown nameless.
    request.relationshipKeyPathsForPrefetching = { "courseClass", "courseClass.course" };
    return request;
}

namespace {

std::vector<std::shared_ptr<ClassTime>> dueThisWeek(const std::vector<cd::ManagedObjectPtr>& objects)
{
    std::vector<std::shared_ptr<ClassTime>> due;
    due.reserve(objects.size());
    // The class times of a week share a few weekdays, dates and repeats: the stale statuses are
    // worked out once for each.
    ClassTimeDueDates dueDates(ns::Date::now());
    for (auto& object : objects) {
        // The store makes ClassTime objects for the entity: the exact class needs no hierarchy walk.
        auto* found = object.get();
        auto* time = found && typeid(*found) == typeid(ClassTime) ? static_cast<ClassTime*>(found)
                                                                  : dynamic_cast<ClassTime*>(found);
        if (time && (time->isStatusValid() ? time->status() : dueDates.status(*time)) == 0)
            due.emplace_back(object, time);
    }
    return due;
}

} // namespace

ns::ErrorOr<std::vector<std::shared_ptr<ClassTime>>> VeltraneViewController::fetchWeek()
{
    auto context = DataHandler::applicationMainContext();
    if (!context)
        return ns::Error::withDescription("VeltraneErrorDomain", 1, "The timetable store is not open.");
    auto weekStart = Dovetta::beginningOfWeek(ns::Date::now());
    auto request = weekFetchRequest(DataHandler::currentTable(), weekStart, Dovetta::dateByAddingWeeks(weekStart, 1));
    auto objects = NS_TRY(context->executeFetchRequest(request));
    return dueThisWeek(objects);
}

cg::Point VeltraneViewController::initialContentOffset(
    ns::Date now, cg::Size contentSize, cg::Size scrollSize, double hourHeight)
{
    auto calendar = ns::Calendar::current();
    int weekday = calendar.component(ns::CalendarUnit::Weekday, now);
    double x = double((weekday + 5) % 7 - 1) * 85;
    // Seconds since 06:00, the grid's first row; the small hours belong to the end of the grid.
    double t = calendar.component(ns::CalendarUnit::Hour, now) * 3600.0
        + calendar.component(ns::CalendarUnit::Minute, now) * 60.0 + calendar.component(ns::CalendarUnit::Second, now)
        - 6 * 3600.0;
    if (t <= 0)
        t += 86400;
    double y = t / 3600 * hourHeight - scrollSize.height / 2.5;
    double maxX = std::max(0.0, contentSize.width - scrollSize.width);
    double maxY = std::max(0.0, contentSize.height - scrollSize.height);
    return { std::clamp(x, 0.0, maxX), std::clamp(y, 0.0, maxY) };
}

void VeltraneViewController::loadView()
{
    auto& screen = ui::Screen::mainScreen();
    auto view = WeekRootView::create({ 0, 0, screen.bounds().width(), screen.bounds().height() });
    view->onLayout = [raw = this] { raw->keepContentOffsetInRange(); };
    view->setBackgroundColor(cg::Color::whiteColor());
    view->setClipsToBounds(true);
    view->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    setView(view);

    double side = VeltraneHeaderView::leftOffset();
    auto bounds = view->bounds();
    m_footerBackgroundView = ui::View::create({ 0, 0, bounds.width(), bounds.height() });
    m_footerBackgroundView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view->addSubview(m_footerBackgroundView);
    m_sideView = VeltraneSideView::create({ 0, kHeaderHeight, side, gridSize().height });
    view->addSubview(m_sideView);
    m_scrollView
        = ui::ScrollView::create({ side, kHeaderHeight, bounds.width() - side, bounds.height() - kHeaderHeight });
    m_scrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view->addSubview(m_scrollView);
    m_contentView = VeltraneView::create({ 0, 0, gridSize().width, gridSize().height });
    m_scrollView->addSubview(m_contentView);
    m_headerView = VeltraneHeaderView::create({ 0, 0, side + gridSize().width, kHeaderHeight });
    view->addSubview(m_headerView);
    m_topView = ui::ImageView::create(cg::Rect { -50, -37, bounds.width(), 40 });
    m_bottomView = ui::ImageView::create(cg::Rect { -50, gridSize().height, bounds.width(), 10 });
    m_contentView->addSubview(m_topView);
    m_contentView->addSubview(m_bottomView);
}

void VeltraneViewController::viewDidLoad()
{
    setTitle({});
    m_titleButton = ui::Button::create({ 0, 0, 160, 30 });
    auto table = DataHandler::currentTable();
    m_titleButton->setTitle(
        table ? table->tableName() : ns::localizedString("VeltraneDefaultVeltraneName"), ui::ControlStateNormal);
    m_titleButton->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    navigationItem().setTitleView(m_titleButton);
    std::weak_ptr<VeltraneViewController> weakSelf
        = std::static_pointer_cast<VeltraneViewController>(shared_from_this());
    m_titleButton->addTarget(
        this,
        [weakSelf](ui::Control&) {
            if (auto strong = weakSelf.lock())
                strong->switchTable();
        },
        ui::ControlEventTouchUpInside);
    if (!isPad()) {
        navigationItem().setLeftBarButtonItem(chrome::styledButtonWithStyle(8, [weakSelf] {
            if (auto strong = weakSelf.lock())
                strong->shareTable(nullptr);
        }));
    } else {
        // The pad's share sheet opens from the button itself.
        auto share = std::make_shared<std::weak_ptr<ui::View>>();
        auto item = chrome::styledButtonWithStyle(7, [weakSelf, share] {
            if (auto strong = weakSelf.lock())
                strong->shareTable(share->lock());
        });
        *share = item->customView();
        if (auto& button = item->customView())
            button->setAccessibilityLabel(ns::localizedString("ClassListShareActionSheetTitle"));
        navigationItem().setLeftBarButtonItem(item);
    }

    auto add = chrome::styledButtonWithStyle(0, [weakSelf] {
        if (auto strong = weakSelf.lock())
            strong->addCourse();
    });
    if (auto& button = add->customView())
        button->setAccessibilityLabel(ns::localizedString("VeltraneAddCourseButtonLabel"));
    navigationItem().setRightBarButtonItem(add);

    m_sideView->setBackgroundColor(cg::Color::white(247 / 255.0));
    m_sideView->setClipsToBounds(true);
    m_scrollView->setBackgroundColor(cg::Color::clear());

    auto grid = gridSize();
    m_contentView->setFrame({ 0, 0, grid.width, grid.height });
    m_contentView->setClipsToBounds(true);
    m_scrollView->setContentSize(grid);
    // The ruler's rows are the grid's: 17 hours over its height on either idiom.
    double hourHeight = grid.height / double(m_contentView->rows());
    m_scrollView->setContentOffset(
        initialContentOffset(ns::Date::now(), grid, m_scrollView->bounds().size, hourHeight));
    auto self = std::static_pointer_cast<VeltraneViewController>(shared_from_this());
    m_scrollView->setDelegate(std::static_pointer_cast<ui::ScrollViewDelegate>(self));
    scrollViewDidScroll(*m_scrollView);

    m_contentView->setDelegate(std::static_pointer_cast<VeltraneViewDelegate>(self));
    refetch();
    // Sized after the week is fetched: its first measured text waits for the fonts loading at
    // launch, which the fetch and the grid's pictures do not need.
    updateHeadButton();
    // The wood, the largest picture of the screen, is still decoding on a worker when the screen
    // loads: it is asked for last, so that the fetch and the title do not wait for it.
    if (auto wood = cg::Image::named("BackgroundWood.jpg"))
        m_footerBackgroundView->setBackgroundColor(cg::Color::pattern(wood));

    auto& center = ns::NotificationCenter::defaultCenter();
    center.addObserver(self, &VeltraneViewController::handleTimeChange, kSignificantTimeChange);
    auto refresh = [raw = this](const ns::Notification& notification) { raw->handleMainContextUpdate(&notification); };
    center.addObserver(self, refresh, RefreshAllViewsNotification);
    center.addObserver(self, refresh, kCurrentVeltraneDidChange);
    center.addObserver(
        self, [raw = this](const ns::Notification&) { raw->updateHeadButton(); },
        UbiquityStoreManageriCloudStatusDidChangeNotification);
}

// The grid is scrolled before its view has its final size (the pad's landscape grid fits its view
// whole): an offset past the content's end would hide the first day under the hours and leave a
// blank strip at the right, so it is brought back into range whenever the view is laid out anew.
void VeltraneViewController::keepContentOffsetInRange()
{
    if (!m_scrollView)
        return;
    auto offset = m_scrollView->contentOffset();
    auto content = m_scrollView->contentSize();
    auto size = m_scrollView->bounds().size;
    cg::Point kept { std::clamp(offset.x, 0.0, std::max(0.0, content.width - size.width)),
        std::clamp(offset.y, 0.0, std::max(0.0, content.height - size.height)) };
    if (kept.x != offset.x || kept.y != offset.y) {
        m_scrollView->setContentOffset(kept);
        scrollViewDidScroll(*m_scrollView);
    }
}

void VeltraneViewController::viewDidAppear(bool)
{
    if (m_contentView)
        m_contentView->layoutNowIndicator();
    // The list left by a back swipe ends the list mode as its back button does; the list hidden
    // for the landscape grid keeps it.
    if (m_listMode && !m_hidingList && m_listViewController && !m_listViewController->navigationController())
        m_listMode = false;
    chrome::applyInteractivePopRule(*this);
    becomeFirstResponder();
}

void VeltraneViewController::motionEnded(ui::EventSubtype motion, ui::Event& event)
{
    if (motion != ui::EventSubtype::MotionShake || !m_contentView) {
        ui::ViewController::motionEnded(motion, event);
        return;
    }
    bool showsGrid = false;
    if (dev::Device::current().isPad()) {
        showsGrid = splitViewController() != nullptr;
    } else if (auto* navigation = navigationController()) {
        auto* tabs = navigation->tabBarController();
        showsGrid = tabs && tabs->selectedViewController().get() == navigation && !navigation->viewControllers().empty()
            && navigation->viewControllers().front().get() == this;
    }
    if (showsGrid)
        m_contentView->shuffleColors();
}

namespace {

// Whether a refresh reports a save: its user info lists the saved objects.
bool isSaveChange(const ns::Notification& notification)
{
    auto& info = notification.userInfo;
    return info.contains(cd::InsertedObjectsKey) || info.contains(cd::UpdatedObjectsKey)
        || info.contains(cd::DeletedObjectsKey);
}

} // namespace

void VeltraneViewController::refetch()
{
    auto context = DataHandler::applicationMainContext();
    if (!context) {
        ++m_refreshCount;
        m_fetchedResultsController.reset();
        showFetchFailure(ns::Error::withDescription("VeltraneErrorDomain", 1, "The timetable store is not open."));
        return;
    }
    // The store stays held until the grid is filled: filling it reads the classes' courses. While a
    // save holds it, the grid keeps what it shows and the week is fetched once the save is done.
    auto store = DataHandler::holdStoreIfFree();
    if (!store) {
        refetchAfterStoreWork();
        return;
    }
    ++m_refreshCount;
    m_fetchedResultsController.reset();
    auto weekStart = Dovetta::beginningOfWeek(ns::Date::now());
    m_fetchedTableID = ns::UserDefaults::standardUserDefaults().stringForKey(VeltraneCurrentVeltraneIDKey);
    auto table = DataHandler::currentTable();
    auto request = weekFetchRequest(table, weekStart, Dovetta::dateByAddingWeeks(weekStart, 1));
    auto controller = std::make_shared<cd::FetchedResultsController>(request, context, "dayOfWeek");
    m_fetchedTable = table;
    m_fetchedWeekStart = weekStart;
    std::weak_ptr<VeltraneViewController> weak = std::static_pointer_cast<VeltraneViewController>(shared_from_this());
    controller->setDidChangeContent([weak] {
        if (auto self = weak.lock())
            self->showChangedContent();
    });
    auto fetched = controller->performFetch();
    m_fetchedResultsController = controller;
    if (fetched.isError()) {
        // The grid keeps what it showed: an empty week would look like a timetable without classes.
        showFetchFailure(fetched.error());
        return;
    }
    m_fetchFailureShown = false;
    m_contentView->setClasses(dueThisWeek(controller->fetchedObjects()));
    updateTitle(table);
}

void VeltraneViewController::refetchAfterStoreWork()
{
    DataHandler::afterStoreWorkOnce(weak_from_this(), m_refetchAwaited, [this] { refetch(); });
}

// A save that the fetched results controller can answer without fetching (nothing added or
// removed, no key of the week's fetch changed), of the week and timetable it was made for: the
// grid is filled again from the objects it holds, as a new fetch would find them. With unsaved
// changes in the context a fetch would see them, so it fetches.
bool VeltraneViewController::refreshWithoutFetching(const ns::Notification& notification)
{
    auto& controller = m_fetchedResultsController;
    auto context = DataHandler::applicationMainContext();
    if (!controller || controller->managedObjectContext() != context || context->hasChanges())
        return false;
    auto changes = cd::SaveChanges::fromUserInfo(notification.userInfo);
    if (!controller->resultsUnaffectedBy(changes) || Dovetta::beginningOfWeek(ns::Date::now()) != m_fetchedWeekStart)
        return false;
    // The timetable of the fetch is still the current one while its identifier is the stored one:
    // no timetable came or went since (that save would have fetched) and none took another identifier.
    for (auto& object : changes.updated) {
        auto* keys = changes.changedKeysOf(*object);
        if (!keys || std::find(keys->begin(), keys->end(), "tableID") != keys->end())
            return false;
    }
    if (ns::UserDefaults::standardUserDefaults().stringForKey(VeltraneCurrentVeltraneIDKey) != m_fetchedTableID)
        return false;
    ++m_refreshCount;
    m_fetchFailureShown = false;
    m_contentView->setClasses(dueThisWeek(controller->fetchedObjects()));
    updateTitle(m_fetchedTable);
    return true;
}

void VeltraneViewController::updateTitle() { updateTitle(DataHandler::currentTable()); }

void VeltraneViewController::updateTitle(const std::shared_ptr<Veltrane>& table)
{
    if (!m_titleButton)
        return;
    auto title = table ? table->tableName() : ns::localizedString("VeltraneDefaultVeltraneName");
    // An equal title would only lay the button out again.
    if (m_titleButton->titleForState(ui::ControlStateNormal) == title)
        return;
    m_titleButton->setTitle(title, ui::ControlStateNormal);
    // Another name needs another width, and the bar places the button again.
    m_titleButton->sizeToFit();
    if (auto bar = m_titleButton->superview())
        bar->setNeedsLayout();
}

void VeltraneViewController::showFetchFailure(const ns::Error& error)
{
    // One question at a time: refreshes that fail again while it is open add nothing.
    if (m_fetchFailureShown)
        return;
    m_fetchFailureShown = true;
    auto alert = ui::AlertView::create(ns::localizedString("VeltraneWeekFetchFailedTitle"),
        error.localizedDescription(), {}, ns::localizedString("VeltraneWeekFetchFailedButton"));
    std::weak_ptr<VeltraneViewController> weak = std::static_pointer_cast<VeltraneViewController>(shared_from_this());
    alert->setOnButton([weak](ui::AlertView&, int) {
        if (auto self = weak.lock())
            self->m_fetchFailureShown = false;
    });
    alert->show();
}

void VeltraneViewController::showChangedContent()
{
    // The fetched results controller has fetched the week again for the change: the grid takes
    // its objects as they are.
    if (!m_fetchedResultsController || !m_contentView)
        return;
    ++m_refreshCount;
    m_contentView->setClasses(dueThisWeek(m_fetchedResultsController->fetchedObjects()));
    // The same save may have renamed the timetable.
    updateTitle();
    m_changeShownBeforeRefresh = true;
}

void VeltraneViewController::handleMainContextUpdate(const ns::Notification* notification)
{
    if (!isViewLoaded())
        return;
    // A save's refresh follows the change the fetched results controller has already shown: the
    // week is not fetched a second time for it, unless the store under it changed meanwhile.
    bool alreadyShown = m_changeShownBeforeRefresh;
    m_changeShownBeforeRefresh = false;
    bool save = notification && notification->name == RefreshAllViewsNotification && isSaveChange(*notification);
    if (save && alreadyShown && m_fetchedResultsController
        && m_fetchedResultsController->managedObjectContext() == DataHandler::applicationMainContext())
        return;
    if (save && refreshWithoutFetching(*notification))
        return;
    refetch();
}

void VeltraneViewController::handleTimeChange(const ns::Notification& notification)
{
    if (m_headerView)
        m_headerView->setNeedsDisplay();
    handleMainContextUpdate(&notification);
}

void VeltraneViewController::updateHeadButton()
{
    if (!m_titleButton)
        return;
    bool syncing = ask(cloudStatus().syncing);
    bool cloud = syncing || ask(cloudStatus().iCloudEnabled);
    auto& button = *m_titleButton;
    auto imageLayer = button.imageView() ? button.imageView()->layer() : nullptr;
    if (imageLayer)
        imageLayer->removeAnimationForKey(kTitlePulseKey);
    auto set = [&button](const char* normal, const char* pressed, bool background) {
        auto normalImage = normal ? ImageAddition::imageNamedNeueiPhoneOnly(normal) : nullptr;
        auto pressedImage = pressed ? ImageAddition::imageNamedNeueiPhoneOnly(pressed) : nullptr;
        for (unsigned state : { unsigned(ui::ControlStateNormal), unsigned(ui::ControlStateDisabled) })
            background ? button.setBackgroundImage(normalImage, state) : button.setImage(normalImage, state);
        for (unsigned state : { unsigned(ui::ControlStateHighlighted), unsigned(ui::ControlStateSelected) })
            background ? button.setBackgroundImage(pressedImage, state) : button.setImage(pressedImage, state);
    };
    if (cloud) {
        set("BackgroundHeadVeltraneCloud", "BackgroundHeadVeltraneCloudPress", false);
        set("BackgroundHeadVeltraneCloudSyncing", "BackgroundHeadVeltraneCloudSyncingPress", true);
    } else {
        set("BackgroundHeadVeltrane", "ButtonHeadPress", false);
        set(nullptr, nullptr, true);
    }
    button.sizeToFit();
    if (syncing && imageLayer) {
        // A slow pulse of the cloud until the next update.
        auto pulse = ui::BasicAnimation::create(kTitlePulseKey);
        pulse->setFromValue(1.0);
        pulse->setToValue(0.0);
        pulse->setDuration(0.8);
        pulse->setAutoreverses(true);
        pulse->setRepeatCount(std::numeric_limits<double>::infinity());
        pulse->setRemovedOnCompletion(false);
        imageLayer->addAnimation(pulse, kTitlePulseKey);
    }
}

void VeltraneViewController::showList()
{
    m_listMode = true;
    if (!m_listViewController)
        m_listViewController = ui::ViewController::create<ClassesViewController>();
    auto* navigation = navigationController();
    if (!navigation)
        return;
    auto& stack = navigation->viewControllers();
    if (std::find(stack.begin(), stack.end(), m_listViewController) == stack.end())
        navigation->pushViewController(m_listViewController, false);
}

void VeltraneViewController::hideList()
{
    if (!m_listMode || !m_listViewController)
        return;
    if (auto* navigation = m_listViewController->navigationController()) {
        m_hidingList = true;
        navigation->popViewController(false);
        m_hidingList = false;
    }
}

void VeltraneViewController::shareTable(const std::shared_ptr<ui::View>& sender)
{
    if (!isPad()) {
        showList();
        return;
    }
    shareOperations()->shareTable(sender);
}

void VeltraneViewController::switchTable() { VeltranesViewController::presentFrom(*this); }

void VeltraneViewController::addCourse()
{
    auto context = DataHandler::applicationMainContext();
    if (!context)
        return;
    presentInFormSheet(
        *this, ui::ViewController::create<CourseEditViewController>(nullptr, context->persistentStoreCoordinator()));
}

void VeltraneViewController::didSelectTime(const std::shared_ptr<ClassTime>& time)
{
    if (!time)
        return;
    auto detail = ui::ViewController::create<CourseDetailViewController>(time->dayOfWeek(), true);
    auto courseClass = time->courseClass();
    auto course = courseClass ? courseClass->course() : nullptr;
    detail->moveToCourse(course);
    presentInFormSheet(*this, detail);
}

void VeltraneViewController::scrollViewDidScroll(ui::ScrollView& scrollView)
{
    auto offset = scrollView.contentOffset();
    if (m_headerView) {
        auto frame = m_headerView->frame();
        m_headerView->setFrame({ -offset.x, frame.y(), frame.width(), frame.height() });
    }
    if (m_sideView) {
        auto frame = m_sideView->frame();
        m_sideView->setFrame({ frame.x(), kHeaderHeight - offset.y, frame.width(), frame.height() });
    }
}

bool VeltraneViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    if (isPad())
        return true;
    if (ns::UserDefaults::standardUserDefaults().boolForKey("iCloudViewVisible"))
        return false;
    return orientation != ui::InterfaceOrientation::PortraitUpsideDown;
}

unsigned VeltraneViewController::supportedInterfaceOrientations()
{
    return isPad() ? ui::InterfaceOrientationMaskAll : ui::InterfaceOrientationMaskAllButUpsideDown;
}
