/*
 * Shows the accounts of the follow list as tickable rows and follows the ticked ones. reloadData,
 * run when the view loads and again on each refresh notification, stores the entries and adds the
 * preticked accounts to m_pendingList; rows read their mark from that set and taps change it.
 * commitFollow hands the set to the installed QVWeiboFollowService, going through sign-in first
 * when the service is not available. The slot that holds the shared service lives here too.
 */
#include "screens/info/QVSinaWeiboFollowViewController.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/QVFollowListProvider.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/TipBoxView.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "screens/info/QVFollowViewCell.h"
#include "screens/info/QVWeiboFollowService.h"
#include "ui/Application.h"
#include "ui/BarItems.h"
#include "ui/Button.h"
#include "ui/Screen.h"

#include <cmath>

namespace {

// A function-local static, so the slot is built on first use and does not depend on the start-up
// order of other globals. It holds null until setShared fills it.
std::shared_ptr<QVWeiboFollowService>& serviceSlot()
{
    static std::shared_ptr<QVWeiboFollowService> s_service;
    return s_service;
}

// With nothing installed this gives a default-constructed service, so the callers below need no
// null check. shared(), in contrast, returns the slot as it is and may be null.
QVWeiboFollowService& service()
{
    static QVWeiboFollowService s_none;
    auto& installed = serviceSlot();
    return installed ? *installed : s_none;
}

using dev::isPad;

} // namespace

std::shared_ptr<QVWeiboFollowService> QVWeiboFollowService::shared() { return serviceSlot(); }

void QVWeiboFollowService::setShared(std::shared_ptr<QVWeiboFollowService> service)
{
    serviceSlot() = std::move(service);
}

QVSinaWeiboFollowViewController::QVSinaWeiboFollowViewController() = default;

QVSinaWeiboFollowViewController::~QVSinaWeiboFollowViewController()
{
    // The notification handler holds a raw pointer to this controller, so the registration must
    // not outlive it.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

void QVSinaWeiboFollowViewController::didCreate()
{
    // Registration is done here rather than in the constructor because shared_from_this needs an
    // owning shared_ptr to exist already.
    auto self = std::static_pointer_cast<QVSinaWeiboFollowViewController>(shared_from_this());
    ns::NotificationCenter::defaultCenter().addObserver(
        self, [raw = this](const ns::Notification&) { raw->reloadData(); }, QVFollowListDidRefreshNotification);
    setHidesBottomBarWhenPushed(true);
}

std::string QVSinaWeiboFollowViewController::uidOfEntry(const ns::Value& entry)
{
    if (!entry.isDictionary())
        return {};
    auto* uid = entry.dictionary().find("uid");
    if (!uid)
        return {};
    // Strings are taken as they are and integers in decimal, so 12 and "12" give the same key for
    // m_pendingList.
    if (uid->isString())
        return uid->string();
    if (uid->isInteger())
        return std::to_string(uid->integerValue());
    if (uid->isReal()) {
        double value = uid->doubleValue();
        // Accepts only whole reals: 12.0 gives "12", while 12.5 falls through to empty. The limit
        // stays below 2 to the 53rd, where a double still holds every whole number exactly, and
        // keeps the cast to int64_t in range.
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
            return std::to_string(int64_t(value));
    }
    return {};
}

void QVSinaWeiboFollowViewController::viewDidLoad()
{
    auto& screen = ui::Screen::mainScreen().bounds();
    cg::Rect frame;
    auto* navigation = navigationController();
    if (navigation && navigation->modalPresentationStyle() == ui::ModalPresentationStyle::FormSheet) {
        frame = { 0, 0, 540, 576 };
    } else if (ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation())) {
        // Width and height are swapped for landscape: screen bounds of 320 by 568 give a view 568
        // by 320, and 320 by 548 in portrait.
        frame = { 0, 0, screen.height(), screen.width() };
    } else {
        frame = { 0, 0, screen.width(), screen.height() - 20 };
    }
    setView(ui::View::create(frame));
    // The view may load before its navigation controller is put in a form sheet: it follows the
    // room its container gives it.
    view()->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view()->setBackgroundColor(cg::Color::whiteColor());

    auto weak = std::weak_ptr<QVSinaWeiboFollowViewController>(
        std::static_pointer_cast<QVSinaWeiboFollowViewController>(shared_from_this()));
    // Read once for the button's title and style, and read again by popToUpperView to choose how
    // to leave, so the type should be set before the view loads.
    bool pushed = m_displayType == kDisplayTypePush;
    qv_setLeftBarButtonItemWithLayoutFix(navigationItem(),
        qv_barButtonItemWithTitle(
            qv_navigationBarOf(*this), QVKitUIConstants::localizedString(pushed ? "Back" : "Close"),
            [weak] {
                if (auto self = weak.lock())
                    self->popToUpperView();
            },
            pushed));
    setTitle(ns::localizedString("Follow Us on Weibo"));
    // The table and its button come before the first load, so that a list delivered at once finds
    // them ready to fill and show.
    buildTableView();
    reloadData();
}

void QVSinaWeiboFollowViewController::buildTableView()
{
    if (m_tableView)
        return;
    auto bounds = view()->bounds();
    bool system7 = dev::Device::current().compareSystemVersion("7.0") >= 0;
    m_tableView = ui::TableView::create(
        { 0, 0, bounds.width(), bounds.height() }, system7 ? ui::TableViewStyle::Plain : ui::TableViewStyle::Grouped);
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    auto self = std::static_pointer_cast<QVSinaWeiboFollowViewController>(shared_from_this());
    m_tableView->setDataSource(self);
    m_tableView->setTableDelegate(self);
    m_tableView->setBackgroundColor(cg::Color::clear());
    m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::SingleLine);
    // Only the pad shifts the start of the list: down 44 points from system version 7 on, up 20 on
    // earlier ones.
    double top = isPad() ? (system7 ? 44 : -20) : 0;
    m_tableView->setContentInset({ top, 0, 10, 0 });
    view()->addSubview(m_tableView);
    // Has to follow the creation of the table, since the button becomes its footer.
    buildFollowButton();
}

void QVSinaWeiboFollowViewController::buildFollowButton()
{
    if (m_buttonFollow)
        return;
    auto normal = cg::Image::named("QVAppKitResource.bundle/ButtonWeiboFollow");
    // The button takes the size of its picture; 280 by 44 stands in when the picture cannot be
    // loaded, so the button still has an area to tap.
    cg::Size size = normal ? normal->size() : cg::Size { 280, 44 };
    m_buttonFollow = ui::Button::create({ 0, 0, size.width, size.height });
    m_buttonFollow->setBackgroundImage(normal, ui::ControlStateNormal);
    m_buttonFollow->setBackgroundImage(
        cg::Image::named("QVAppKitResource.bundle/ButtonWeiboFollowHighlighted"), ui::ControlStateHighlighted);
    m_buttonFollow->setTitle(ns::localizedString("Follow Us on Weibo"), ui::ControlStateNormal);
    m_buttonFollow->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    m_buttonFollow->setAccessibilityLabel(ns::localizedString("Follow Us on Weibo"));
    // Stays hidden until reloadData receives a list with at least one entry.
    m_buttonFollow->setHidden(true);
    std::weak_ptr<QVSinaWeiboFollowViewController> weak
        = std::static_pointer_cast<QVSinaWeiboFollowViewController>(shared_from_this());
    // The button belongs to the controller through the table, so the action holds the controller
    // weakly; a strong reference would keep both alive forever.
    m_buttonFollow->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto self = weak.lock())
                self->commitFollow();
        },
        ui::ControlEventTouchUpInside);
    m_tableView->setTableFooterView(m_buttonFollow);
}

// Asks the provider for the list and applies the answer on the main thread, where the views may be
// touched. A missing or empty answer hides the follow button but leaves the rows and ticks of an
// earlier list in place.
void QVSinaWeiboFollowViewController::reloadData()
{
    std::weak_ptr<QVSinaWeiboFollowViewController> weak
        = std::static_pointer_cast<QVSinaWeiboFollowViewController>(shared_from_this());
    QVFollowListProvider::defaultProvider().getFollowListWithCompletion([weak](const std::optional<ns::Array>& list) {
        // Takes its own copy of the list and locks the controller only when it runs, so an answer
        // that arrives after the screen is gone does nothing.
        auto apply = [weak, list] {
            auto self = weak.lock();
            if (!self)
                return;
            if (list && !list->empty()) {
                self->m_followList = *list;
                // The set is filled before the table reloads, because cellForRow takes each mark
                // from it.
                self->initPedingList(*list);
                if (self->m_buttonFollow)
                    self->m_buttonFollow->setHidden(false);
            } else if (self->m_buttonFollow) {
                self->m_buttonFollow->setHidden(true);
            }
            if (self->m_tableView)
                self->m_tableView->reloadData();
        };
        ns::performOnMainThread(apply, ns::WaitUntilDone::Yes);
    });
}

// Adds the accounts the feed marks as "checked" and removes none, so ticks made before a refresh
// survive it. Entries without a usable uid are skipped, which keeps the empty string out of the
// set.
void QVSinaWeiboFollowViewController::initPedingList(const ns::Array& list)
{
    for (auto& entry : list) {
        if (!entry.isDictionary())
            continue;
        auto* checked = entry.dictionary().find("checked");
        bool isChecked = checked && (checked->isBool() || checked->isNumber()) && checked->boolValue();
        auto uid = uidOfEntry(entry);
        if (isChecked && !uid.empty())
            m_pendingList.insert(uid);
    }
}

int QVSinaWeiboFollowViewController::numberOfRows(ui::TableView&, int) { return int(m_followList.size()); }

std::shared_ptr<ui::TableViewCell> QVSinaWeiboFollowViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    auto cell = std::dynamic_pointer_cast<QVFollowViewCell>(table.dequeueReusableCell(kCellIdentifier));
    if (!cell)
        cell = QVFollowViewCell::create(kCellIdentifier);
    // A row outside the list gets a cell without new content instead of a read past the end.
    if (path.row < 0 || size_t(path.row) >= m_followList.size())
        return cell;
    auto& entry = m_followList[size_t(path.row)];
    // An entry that is no dictionary still gets its row, so row numbers keep matching
    // m_followList; its uid is empty and it therefore shows unticked.
    if (entry.isDictionary())
        cell->buildRowWithDict(entry.dictionary());
    // The mark shows the account's membership, whatever the reused cell showed before.
    cell->isAccessoryChecked(m_pendingList.count(uidOfEntry(entry)) > 0);
    return cell;
}

// Turns the account's membership over and then brings the visible mark in line with it. Two
// entries with the same uid share one membership.
void QVSinaWeiboFollowViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    if (path.row < 0 || size_t(path.row) >= m_followList.size())
        return;
    auto uid = uidOfEntry(m_followList[size_t(path.row)]);
    // Without a uid there is nothing to follow, so the tap changes nothing.
    if (uid.empty())
        return;
    bool checked = m_pendingList.count(uid) > 0;
    if (checked)
        m_pendingList.erase(uid);
    else
        m_pendingList.insert(uid);
    // The table may have no cell for the row at this moment; the set is already changed, so
    // cellForRow will show the right mark later.
    if (auto cell = std::dynamic_pointer_cast<QVFollowViewCell>(table.cellForRow(path)))
        cell->isAccessoryChecked(!checked);
}

// Both ways end in didLoginWeibo: directly when the service is available, otherwise from the
// callback of the sign-in.
void QVSinaWeiboFollowViewController::commitFollow()
{
    if (service().isAvailable())
        didLoginWeibo();
    else
        performLoginBox();
}

void QVSinaWeiboFollowViewController::performLoginBox()
{
    std::weak_ptr<QVSinaWeiboFollowViewController> weak
        = std::static_pointer_cast<QVSinaWeiboFollowViewController>(shared_from_this());
    service().presentSignIn(shared_from_this(), [weak] {
        if (auto self = weak.lock())
            self->didLoginWeibo();
    });
}

void QVSinaWeiboFollowViewController::didLoginWeibo()
{
    std::weak_ptr<QVSinaWeiboFollowViewController> weak
        = std::static_pointer_cast<QVSinaWeiboFollowViewController>(shared_from_this());
    // The thanks are shown from the service's callback rather than right after the call, and not
    // at all if the controller is gone by then.
    service().follow(m_pendingList, [weak] {
        if (auto self = weak.lock())
            self->showFollowed();
    });
}

void QVSinaWeiboFollowViewController::showFollowed()
{
    TipBoxView::sharedTipBox()->labelText(ns::localizedString("Followed"), ns::localizedString("Thanks for Support"),
        "QVKitUIResource.bundle/IconTipCheck", true);
}

void QVSinaWeiboFollowViewController::popToUpperView()
{
    // Leaving the screen may release the last outside reference, yet the members and the delegate
    // call below still need the object.
    auto keep = shared_from_this();
    ui::Application::setNetworkActivityIndicatorVisible(false);
    if (m_displayType == kDisplayTypePush) {
        if (auto* navigation = navigationController())
            navigation->popViewController(true);
    } else if (auto* navigation = navigationController()) {
        // When shown modally inside a navigation controller, it is that controller that gets
        // dismissed, and the screen goes with it.
        navigation->dismissViewController(true);
    } else {
        dismissViewController(true);
    }
    if (auto delegate = m_delegate.lock())
        delegate->weiboFollowViewControllerDidDismiss(*this);
}

// The pad turns to every orientation; the phone stays in upright portrait.
bool QVSinaWeiboFollowViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
