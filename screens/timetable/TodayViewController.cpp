/*
 * Fills a table with the events of today's date from a cached feed and shares one of them through
 * a sheet. updateContent or a notification hands a feed to showFeed, which has todaysEntries pick
 * today's part and stores it in m_history, where the table callbacks find their rows. showFeed
 * does not touch the table, so refreshEnded and the kept-feed observer reload it afterwards. A
 * pull sets m_reloading and only refreshEnded clears it, which holds off further pulls in between.
 * Banners and share services are reached through the hooks in services(), each tested before it is
 * called.
 */
#include "screens/timetable/TodayViewController.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/ADHandler.h"
#include "kitui/QVShareSheet.h"
#include "kitui/RefreshTableHeaderView.h"
#include "model/NSDate+Dovetta.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/Locale.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/TimeZone.h"
#include "ns/UserDefaults.h"
#include "screens/timetable/HistoryTableViewCell.h"
#include "screens/timetable/TableEditTableViewCell.h"
#include "screens/timetable/TimetableScreenSupport.h"
#include "screens/timetable/TodayHeaderView.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

#include <algorithm>
#include <cmath>

namespace {

using dev::isPad;

// A feed's text: strings as they are, numbers as written, anything else (null, arrays) empty.
std::string textOf(const ns::Value& value)
{
    if (value.isString())
        return value.stringValue();
    if (value.isNumber())
        return value.description();
    return {};
}

// The notification's registration lives as long as the process, as the screen does.
ns::NotificationObserver& feedObserver()
{
    static ns::NotificationObserver s_observer;
    return s_observer;
}

// A second slot, so that storing one registration does not overwrite the other.
ns::NotificationObserver& keptFeedObserver()
{
    static ns::NotificationObserver s_observer;
    return s_observer;
}

} // namespace

TodayViewController::Services& TodayViewController::services()
{
    // Built on the first call and shared by all controllers, so the hooks can be set before a
    // screen exists.
    static Services s_services;
    return s_services;
}

// A text longer than a row shows, cut between characters and ended in "…".
static std::string cutToRow(std::string text)
{
    if (text.size() <= TodayViewController::kMaxContentLength)
        return text;
    constexpr std::string_view kEllipsis = "\u2026";
    // Lengths count bytes of UTF-8, and the ellipsis takes three, so the cut starts at 1997 to
    // stay within 2000. A byte of the form 10xxxxxx continues a character, so the cut moves back
    // to where that character begins: if byte 1997 is the second of a three-byte character, end
    // becomes 1996 and the result has 1999 bytes.
    size_t end = TodayViewController::kMaxContentLength - kEllipsis.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    text += kEllipsis;
    return text;
}

std::optional<TodayViewController::Day> TodayViewController::todaysEntries(const ns::Dictionary& feed)
{
    // The keys are Gregorian dates: a user calendar (Buddhist, Japanese) would read "2014" as
    // another year and never find today.
    ns::DateFormatter formatter;
    formatter.setLocale(ns::Locale::posix());
    formatter.setTimeZone(ns::TimeZone::defaultTimeZone());
    formatter.setDateFormat("yyyy-MM-dd");
    for (auto& [key, value] : feed) {
        auto date = formatter.dateFromString(key);
        if (!date || !Dovetta::isToday(*date))
            continue;
        // Today's key counts even if its value is no array. The day then has no entries, which
        // empties the list, while nullopt makes showFeed keep the old rows.
        Day day { *date, {} };
        if (value.isArray()) {
            for (auto& item : value.array()) {
                if (!item.isDictionary())
                    continue;
                auto& entry = item.dictionary();
                day.entries.push_back({ cutToRow(textOf(entry.get("year"))), cutToRow(textOf(entry.get("content"))) });
                if (day.entries.size() == kMaxEntries)
                    break;
            }
        }
        return day;
    }
    return std::nullopt;
}

double TodayViewController::rowHeight(const std::string& content, double width)
{
    // The text is measured at the width the cell gives its detail label, then padded. A text 40
    // high on system 7 makes 50, so the row is 85 on a pad and 60 on a phone; one 12 high makes 22
    // + 10 = 32 on a phone and is raised to the minimum of 35.
    double h = HistoryTableViewCell::detailHeight(content, HistoryTableViewCell::detailWidth(width));
    if (systemVersionIsAtLeast7())
        h += 10;
    return isPad() ? std::max(45.0, h + 35) : std::max(35.0, h + 10);
}

TodayViewController::TodayViewController() = default;

TodayViewController::~TodayViewController() = default;

void TodayViewController::viewDidLoad()
{
    auto self = std::static_pointer_cast<TodayViewController>(shared_from_this());
    // The callbacks below hold only this weak pointer. The observers are static and the button
    // belongs to the controller's own navigation item, so a strong one would keep the controller
    // alive.
    std::weak_ptr<TodayViewController> weak = self;
    bool pad = isPad();
    navigationItem().setTitleView(ui::ImageView::create(cg::Image::named("BackgroundHeadHistory")));

    auto bounds = view()->bounds();
    // The eight digit cells take 434 points: a narrower screen shows the header scaled down.
    constexpr double kHeaderWidth = 434, kHeaderHeight = 100;
    // Wider screens keep the scale at 1. A width of 320 gives about 0.737, so the table starts at
    // floor(73.7) = 73.
    double scale = std::min(1.0, bounds.width() / kHeaderWidth);
    double headerHeight = std::floor(kHeaderHeight * scale);
    // Created at full size because the digit cells have fixed widths; the transform shrinks the
    // whole drawing. The position is set through the centre, which a scale around the middle does
    // not move, whereas the frame changes with it.
    m_headerView = TodayHeaderView::create({ 0, 0, kHeaderWidth, kHeaderHeight });
    m_headerView->setTransform(cg::AffineTransform::scale(scale, scale));
    m_headerView->setCenter({ bounds.width() / 2, headerHeight / 2 });
    m_headerView->setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleRightMargin);
    m_headerView->setBackgroundColor(cg::Color::clear());
    view()->addSubview(m_headerView);
    m_tableView = ui::TableView::create({ 0, headerHeight, bounds.width(), bounds.height() - headerHeight });
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view()->addSubview(m_tableView);
    if (pad) {
        view()->setBackgroundColor(cg::Color::white(240 / 255.0));
        m_tableView->setBackgroundColor(cg::Color::clear());
    } else if (auto pattern = cg::Image::named("Background2.png")) {
        view()->setBackgroundColor(cg::Color::pattern(pattern));
        m_tableView->setBackgroundColor(cg::Color::pattern(pattern));
    }
    m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    m_tableView->setContentInset({ 5, 0, 0, 0 });
    m_tableView->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
    m_tableView->setTableDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));

    if (!m_refreshHeaderView) {
        auto table = m_tableView->bounds();
        // Placed directly above the first row, at a negative y, so it comes into sight only when
        // the list is pulled down.
        m_refreshHeaderView = RefreshTableHeaderView::create({ 0, -table.height(), table.width(), table.height() });
        m_refreshHeaderView->setBackgroundColor(cg::Color::clear());
        m_refreshHeaderView->setBottomBorderThickness(1);
        m_refreshHeaderView->setState(RefreshState::Normal);
        m_tableView->addSubview(m_refreshHeaderView);
        m_tableView->setShowsVerticalScrollIndicator(true);
    }

    navigationItem().setRightBarButtonItem(chrome::styledButtonWithStyle(4, [weak] {
        if (auto strong = weak.lock())
            strong->updateContent();
    }));

    // Delivered inline when the download ends on the main thread, with the feed it brought (empty
    // when it brought none): the refresh end reads the cache while the download still counts as
    // running, so reading it starts no second one.
    feedObserver() = ns::NotificationCenter::defaultCenter().addObserver(ADHandlerTodayInHistoryDidUpdateNotification,
        {}, ns::OperationQueue::main(), [weak](const ns::Notification& notification) {
            if (auto strong = weak.lock())
                strong->refreshEnded(notification.userInfo);
        });
    // The kept feed, read off the main thread after the screen asked for it.
    keptFeedObserver()
        = ns::NotificationCenter::defaultCenter().addObserver(ADHandlerKeptTodayInHistoryReadNotification, {},
            ns::OperationQueue::main(), [weak](const ns::Notification& notification) {
                auto strong = weak.lock();
                if (!strong)
                    return;
                strong->showFeed(notification.userInfo);
                if (strong->m_tableView)
                    strong->m_tableView->reloadData();
            });
    // Comes after both registrations, because reading the cache can start a download or a
    // background read whose result arrives through those notifications.
    updateContent();
}

void TodayViewController::viewDidAppear(bool) { updateBanners(); }

void TodayViewController::updateContent()
{
    // Without a feed at hand the rows and the date stay as they are.
    if (auto feed = ADHandler::loadTodayInHistory())
        showFeed(*feed);
}

void TodayViewController::showFeed(const ns::Dictionary& feed)
{
    if (feed.empty())
        return;
    // A feed without today keeps what was shown, as does a failed download (the cache is unchanged).
    auto day = todaysEntries(feed);
    if (!day)
        return;
    // The date is the one parsed from the key, the start of the day, so another feed on the same
    // day compares equal in setDate and causes no redraw.
    if (m_headerView)
        m_headerView->setDate(day->date);
    m_history = std::move(day->entries);
}

// Runs at the end of any download, not just one started by a pull, so it must also work when the
// header is not in its loading state. An empty dictionary means the download brought nothing.
void TodayViewController::refreshEnded(const ns::Dictionary& brought)
{
    m_reloading = false;
    if (m_tableView)
        ui::View::animate(0.3, [table = m_tableView] { table->setContentInset({ 0, 0, 0, 0 }); });
    if (m_refreshHeaderView) {
        m_refreshHeaderView->setState(RefreshState::Normal);
        auto last = ns::UserDefaults::standardUserDefaults().objectForKey(ADHandlerTodayInHistoryLastUpdatedKey);
        // If no date is stored, the header is given none.
        m_refreshHeaderView->setLastRefreshDate(last.isDate() ? std::optional<ns::Date>(last.date()) : std::nullopt);
    }
    // What the download brought is shown as it came: a disk without room did not keep it, and the
    // file would show what was kept before, or nothing.
    if (brought.empty())
        updateContent();
    else
        showFeed(brought);
    if (m_tableView)
        m_tableView->reloadData();
    updateBanners();
}

void TodayViewController::updateBanners()
{
    // A rotation or an appearance may call this before there is a table to carry the banner.
    if (!m_tableView)
        return;
    // Cleared first, so that when a hook is not set or there are no entries the footer is removed
    // below instead of keeping the old banner.
    m_goodiesBanner = nullptr;
    auto& seam = services();
    std::optional<ns::Array> entries;
    if (seam.bannerEntries)
        entries = seam.bannerEntries("banner");
    if (entries && !entries->empty() && seam.buildBanner) {
        // The width is read anew on each call, which is why a rotation comes through here: the
        // banner is rebuilt, not stretched.
        cg::Rect frame = isPad() ? cg::Rect { 0, 0, m_tableView->bounds().width(), 85 }
                                 : cg::Rect { 0, 0, view()->bounds().width(), 65 };
        m_goodiesBanner = seam.buildBanner(frame, *entries);
    }
    m_tableView->setTableFooterView(m_goodiesBanner);
}

// MARK: - Pull to refresh

void TodayViewController::scrollViewDidScroll(ui::ScrollView& scrollView)
{
    // Only the finger's own movement counts. After the release the list springs back through the
    // same offsets, and during a refresh the header must stay in its loading state.
    if (!scrollView.isDragging() || !m_refreshHeaderView || m_reloading)
        return;
    double y = scrollView.contentOffset().y;
    auto state = m_refreshHeaderView->state();
    // Offsets are negative while the list is pulled down. Dragging to -70 switches to Pulling, and
    // easing back to -40 returns to Normal; exactly -65 changes neither state.
    if (state == RefreshState::Pulling && y > kPullThreshold && y < 0)
        m_refreshHeaderView->setState(RefreshState::Normal);
    else if (state == RefreshState::Normal && y < kPullThreshold)
        m_refreshHeaderView->setState(RefreshState::Pulling);
}

void TodayViewController::scrollViewDidEndDragging(ui::ScrollView& scrollView, bool)
{
    // A release at exactly -65 still refreshes, since only offsets above the threshold are turned
    // away.
    if (m_reloading || scrollView.contentOffset().y > kPullThreshold)
        return;
    // Set before updateContent: if the end of a download were delivered inside that call, setting
    // the flag afterwards would undo refreshEnded and block later pulls.
    m_reloading = true;
    if (m_refreshHeaderView)
        m_refreshHeaderView->setState(RefreshState::Loading);
    // The inset holds the list down so that the header stays visible while loading. The block
    // keeps the table alive, not the controller.
    ui::View::animate(0.2, [table = m_tableView] { table->setContentInset({ kLoadingInset, 0, 0, 0 }); });
    updateContent();
}

// MARK: - Table

std::optional<double> TodayViewController::heightForRow(ui::TableView&, ui::IndexPath path)
{
    // updateContent can replace m_history before the table reloads, so a path may point past the
    // new end.
    if (path.row < 0 || size_t(path.row) >= m_history.size())
        return std::nullopt;
    return rowHeight(m_history[size_t(path.row)].content, view()->bounds().width());
}

std::shared_ptr<ui::TableViewCell> TodayViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    auto cell = std::dynamic_pointer_cast<HistoryTableViewCell>(table.dequeueReusableCell("Cell"));
    if (!cell)
        cell = HistoryTableViewCell::create(ui::TableViewCellStyle::Subtitle, "Cell");
    if (path.row < 0 || size_t(path.row) >= m_history.size())
        return cell;
    auto& entry = m_history[size_t(path.row)];
    cell->textLabel()->setText(entry.year);
    cell->detailTextLabel()->setText(entry.content);
    // A new button for each use replaces the one a recycled cell brought along, so no handler or
    // row tag of an earlier row remains.
    auto share = ui::Button::create();
    share->setTag(path.row);
    share->setImage(cg::Image::named("TableButtonShare"), ui::ControlStateNormal);
    auto highlighted = cg::Image::named("TableButtonShareHighlighted");
    share->setImage(highlighted, ui::ControlStateHighlighted);
    share->setImage(highlighted, ui::ControlStateSelected);
    // The controller holds the table, which holds the cell and its button, so a strong pointer in
    // the handler would close a cycle.
    std::weak_ptr<TodayViewController> weak = std::static_pointer_cast<TodayViewController>(shared_from_this());
    share->addTarget(
        this,
        [weak](ui::Control& sender) {
            if (auto strong = weak.lock())
                strong->shareButtonPressed(sender.tag(), std::static_pointer_cast<ui::View>(sender.shared_from_this()));
        },
        ui::ControlEventTouchUpInside);
    share->sizeToFit();
    cell->setAccessoryView(share);
    return cell;
}

void TodayViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    // Tapping the row does the same as its share button, and the button serves as the anchor for
    // the sheet. If the table has no cell for the path, the sheet is shown without an anchor.
    auto cell = table.cellForRow(path);
    shareButtonPressed(path.row, cell ? cell->accessoryView() : nullptr);
}

// MARK: - Sharing

void TodayViewController::shareButtonPressed(int row, const std::shared_ptr<ui::View>& sender)
{
    if (row < 0 || size_t(row) >= m_history.size())
        return;
    auto& entry = m_history[size_t(row)];
    // An entry of 1969 with the text "Moon landing" becomes "=1969= Moon landing" and a line
    // break.
    m_shareContent = ns::format("=%s= %s\n", entry.year, entry.content);

    std::weak_ptr<ui::ViewController> presenter;
    if (isPad())
        presenter = m_splitViewController;
    else if (auto* tabs = tabBarController())
        presenter = tabs->selectedViewController();
    // This also covers a pad without a split controller and a phone without tabs, where the
    // pointer was never set; the controller then presents by itself.
    if (presenter.expired())
        presenter = shared_from_this();

    auto sheet = QVShareSheet::create(
        ns::localizedString("TodayShareActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    // The actions capture copies, because a refresh or another share may change the entry and
    // m_shareContent while the sheet is open.
    std::string content = m_shareContent;
    std::string description = ns::format("%s\n%s", content, ns::localizedString("Recommend via SMS Sign"));
    // Wraps an action so that its usage event is sent after it has run. The label is kept as a
    // bare pointer until the tap, so it must be a string literal or live as long.
    auto item = [](const char* title, const char* image, std::function<void()> action, const char* label) {
        return QVShareSheetButtonItem::buttonItemWithTitle(
            ns::localizedString(title), cg::Image::named(image), [action = std::move(action), label](bool*) {
                action();
                trackScreenEvent("Share", "Today", label);
            });
    };
    sheet->addActionButtonItem(item(
        "TodayShareActionSheetSinaButtonTitle", "QVKitUIResource.bundle/ShareSheetSinaWeibo",
        [content, presenter] {
            auto target = presenter.lock();
            if (target && services().displaySinaWeiboShare)
                services().displaySinaWeiboShare(content, {}, *target);
        },
        "Weibo"));
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> shares;
    // Asked when the sheet is built, so both entries are left out unless the hook is set and
    // returns true. The other hooks are looked up only when their button is tapped.
    if (services().canShareToWeChat && services().canShareToWeChat()) {
        shares.push_back(item(
            "TodayShareActionSheetWeChatSessionButtonTitle", "QVKitUIResource.bundle/ShareSheetWeChat",
            [description] {
                if (services().shareToWeChat)
                    services().shareToWeChat(ns::localizedString("TodayShareTitle"), description);
            },
            "WeChat"));
        shares.push_back(item(
            "TodayShareActionSheetWeChatTimelineButtonTitle", "QVKitUIResource.bundle/ShareSheetWeChatTimeline",
            [description] {
                if (services().shareToWeChatTimeline)
                    services().shareToWeChatTimeline(ns::localizedString("TodayShareTitle"), description);
            },
            "WeChat Timeline"));
    }
    shares.push_back(item(
        "TodayShareActionSheetSMSButtonTitle", "QVKitUIResource.bundle/ShareSheetMessage",
        [content, presenter] {
            // The presenter is held weakly and may be gone by the time of the tap; the action then
            // does nothing.
            auto target = presenter.lock();
            if (target && services().displaySMSComposer)
                services().displaySMSComposer(content, ns::localizedString("Recommend via SMS Sign"), *target);
        },
        "SMS"));
    shares.push_back(item(
        "TodayShareActionSheetMailButtonTitle", "QVKitUIResource.bundle/ShareSheetMail",
        [content, presenter] {
            auto target = presenter.lock();
            if (target && services().displayMailComposer)
                services().displayMailComposer(ns::localizedString("TodayShareTitle"), content,
                    ns::localizedString("TodaySharePreContent"), *target);
        },
        "Mail"));
    sheet->addShareButtonItems(shares);
    // Only a pad with an anchor shows the sheet from the tapped button. Otherwise it goes into the
    // tab controller's view, or into this view when there are no tabs.
    if (isPad() && sender) {
        sheet->showFromView(sender);
    } else {
        auto* tabs = tabBarController();
        sheet->showInView(tabs ? tabs->view() : view());
    }
    // Counts the opening of the sheet; the choice made in it is tracked separately by each item.
    trackScreenEvent("button_press", "share", "today");
}

bool TodayViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return orientation != ui::InterfaceOrientation::PortraitUpsideDown;
}
