/*
 * Tests a link for keywords in a fixed order and sends it to a store sheet, an in-app browser, a
 * movie player, a confirmation alert or straight to the URL router; it also keeps a visit time per
 * key in the user defaults. The screens come from makers in one shared set, so these have to be
 * registered before a link needs them. Without a store maker the link falls back to the alert,
 * without a browser maker nothing is shown, and without a movie maker the device's player is used.
 */
#include "kit/QVAppUtils.h"

#include "dev/MoviePlayerViewController.h"
#include "kit/QVAppKit.h"
#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/URL.h"
#include "ns/UserDefaults.h"
#include "ns/Value.h"
#include "ui/AlertView.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"

#include <cctype>
#include <limits>

namespace {

struct Factories {
    QVAppUtils::BrowserFactory browser;
    QVAppUtils::StoreSheetFactory storeSheet;
    QVAppUtils::MoviePlayerFactory moviePlayer;
};

Factories& factories()
{
    // Allocated once and never freed, so the makers stay usable even while static objects are
    // destroyed at exit. There is no lock around them, which is why setters and readers must share
    // the main thread.
    static Factories* shared = new Factories;
    return *shared;
}

// The app-information kit's strings: its bundle's default table, the key itself when missing.
std::string appKitString(const std::string& key)
{
    // The lookup runs once, on first use. A missing bundle is remembered as a null pointer for the
    // rest of the run, and each key then serves as its own text.
    static std::shared_ptr<ns::Bundle>* bundle = [] {
        auto* slot = new std::shared_ptr<ns::Bundle>;
        if (auto path = ns::Bundle::mainBundle()->pathForResource("QVAppKitResource", "bundle"))
            *slot = ns::Bundle::bundleWithPath(*path);
        return slot;
    }();
    return *bundle ? (*bundle)->localizedStringForKey(key, {}) : key;
}

std::string kitUIString(const std::string& key)
{
    static std::shared_ptr<ns::Bundle>* bundle = [] {
        auto* slot = new std::shared_ptr<ns::Bundle>;
        if (auto path = ns::Bundle::mainBundle()->pathForResource("QVKitUIResource", "bundle"))
            *slot = ns::Bundle::bundleWithPath(*path);
        return slot;
    }();
    return *bundle ? (*bundle)->localizedStringForKey(key, {}) : key;
}

void track(const char* action, const std::string& url)
{
    (void)QVTracker::sharedTracker().trackEvent(std::string("App"), std::string(action), url, -1);
}

bool contains(const std::string& url, const char* keyword) { return url.find(keyword) != std::string::npos; }

} // namespace

// Parses blanks, one optional sign, then digits up to the first other character: "#appstore- 42?x"
// gives 42, "#appstore-x" gives 0 and "#appstore--7" gives -7, which the store sheet path turns
// away like 0.
int64_t QVAppUtils::appStoreIDOfURL(const std::string& url)
{
    auto at = url.find("#appstore-");
    if (at == std::string::npos)
        return 0;
    // The keyword is 10 characters long, so the index lands just past its dash, at most at the end
    // of the string.
    size_t i = at + 10;
    while (i < url.size() && (url[i] == ' ' || url[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < url.size() && (url[i] == '+' || url[i] == '-'))
        negative = url[i++] == '-';
    int64_t value = 0;
    // The cast matters because isdigit is undefined for negative char values, which bytes outside
    // ASCII can be.
    for (; i < url.size() && std::isdigit(static_cast<unsigned char>(url[i])); ++i) {
        // The limit is tested before multiplying, since signed overflow is undefined. With
        // 922337203685477580 read so far, a 7 still fits and gives the largest int64_t, while an 8
        // ends the parse with 0.
        int digit = url[i] - '0';
        // A number no store item has: no item at all, rather than a wrong one.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

void QVAppUtils::openURL(const std::string& url, ui::ViewController* controller, unsigned style)
{
    if (url.empty())
        return;
    // The longer keyword has to be tested first: "#appstore" is also found in every "#appstore-"
    // link, and would send those to the alert without trying the sheet. In a link with several
    // keywords the earliest test wins, wherever the keywords stand.
    if (contains(url, "#appstore-"))
        presentStoreViewControllerWithAppID(appStoreIDOfURL(url), url, controller, style);
    else if (contains(url, "#appstore"))
        askToOpenURL(
            url, appKitString("Visit App Store"), appKitString("Confirm to Open App Store"), appKitString("Open"));
    else if (contains(url, "#inapp"))
        presentWebViewControllerWithURL(url, true, controller, QVPresentationStyleFullScreen);
    else if (contains(url, "#fancybox"))
        presentWebViewControllerWithURL(url, true, controller, QVPresentationStyleFormSheet);
    else if (contains(url, "#video"))
        playVideoWithURL(url, controller, style);
    else if (contains(url, "#direct"))
        directOpenURL(url);
    else
        askToOpenURL(url, appKitString("Open Link"), appKitString("Confirm to Open Safari"), appKitString("Open"));
}

void QVAppUtils::askToOpenURL(
    const std::string& url, const std::string& title, const std::string& message, const std::string& confirmButton)
{
    // Reported when the question is asked, so a link the user then cancels is counted as well.
    track("Link", url);
    auto alert = ui::AlertView::create(title, message, {}, kitUIString("Cancel"), { confirmButton });
    // The link is captured by value because the button is pressed after this call has returned.
    alert->setOnButton([url](ui::AlertView& alert, int index) {
        if (index != alert.cancelButtonIndex())
            directOpenURL(url);
    });
    alert->show();
}

void QVAppUtils::directOpenURL(const std::string& url)
{
    // Text that does not parse as a URL is dropped silently; the router receives the original
    // string.
    if (ns::URL::URLWithString(url))
        ui::URLRouter::shared().openURL(url);
}

void QVAppUtils::presentStoreViewControllerWithAppID(
    int64_t appID, const std::string& fallbackURL, ui::ViewController* controller, unsigned)
{
    std::shared_ptr<ui::ViewController> sheet;
    // An ID of 0 or below means the link named no usable item. That case, a missing controller and
    // a maker that yields no sheet all end in the alert below.
    if (appID > 0 && controller)
        sheet = makeStoreSheet(appID, [](ui::ViewController& sheet) {
            // The presenter is looked up when the sheet ends, and may be null by then if the sheet
            // is no longer presented.
            if (auto presenter = sheet.presentingViewController())
                presenter->dismissViewController(true);
        });
    if (!sheet) {
        askToOpenURL(fallbackURL, appKitString("Visit App Store"), appKitString("Confirm to Open App Store"),
            appKitString("Open"));
        return;
    }
    controller->presentViewController(sheet, true);
}

void QVAppUtils::presentWebViewControllerWithURL(
    const std::string& url, bool, ui::ViewController* controller, unsigned style)
{
    track("Browser", url);
    auto& browserFactory = factories().browser;
    if (!browserFactory || !controller)
        return;
    auto browser = browserFactory(url, style);
    if (!browser)
        return;
    browser->setHidesBottomBarWhenPushed(true);
    // Push is the kit's own value, 100, and no modal style, so it must be handled before the cast
    // below. A controller outside a navigation controller shows nothing here.
    if (style == QVPresentationStylePush) {
        if (auto* navigation = controller->navigationController())
            navigation->pushViewController(browser, true);
        return;
    }
    // Modal screens of the kit are wrapped in the navigation controller class the app kit names.
    auto navigation = QVAppKit::sharedInstance().navigationControllerWithRootViewController(browser);
    navigation->setModalPresentationStyle(static_cast<ui::ModalPresentationStyle>(style));
    controller->presentViewController(navigation, true);
}

void QVAppUtils::playVideoWithURL(const std::string& url, ui::ViewController* controller, unsigned)
{
    if (!controller)
        return;
    MoviePlayer player;
    if (auto& playerFactory = factories().moviePlayer) {
        player = playerFactory(url);
    } else {
        // The closure shares ownership of the movie controller, so it stays valid until playback
        // is started.
        auto movie = ui::ViewController::create<dev::MoviePlayerViewController>(url);
        player = { movie, [movie] { movie->play(); } };
    }
    if (!player.controller)
        return;
    auto play = player.play;
    // Playback is passed as the completion of the presentation rather than started here; a player
    // without a play function is just shown.
    controller->presentViewController(player.controller, true, [play] {
        if (play)
            play();
    });
}

std::string QVAppUtils::userDefaultsKeyForTimestampKey(const std::string& key)
{
    // The key "news" becomes "newsLastVisitedTimestamp". Changing the suffix would orphan the
    // visit times already stored.
    return ns::format("%@LastVisitedTimestamp", key);
}

void QVAppUtils::setVisitTimestamp(double timestamp, const std::string& key)
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setDouble(timestamp, userDefaultsKeyForTimestampKey(key));
    defaults.synchronize();
}

double QVAppUtils::lastVisitTimestampForKey(const std::string& key)
{
    return ns::UserDefaults::standardUserDefaults().doubleForKey(userDefaultsKeyForTimestampKey(key));
}

void QVAppUtils::resetVisitTimestampForKey(const std::string& key) { setVisitTimestamp(0, key); }

void QVAppUtils::updateLastVisitTimestampForKey(const std::string& key)
{
    setVisitTimestamp(ns::Date::now().timeIntervalSince1970(), key);
}

// Stores nothing, despite its name: it compares the timestamp with the last visit and posts a
// notification carrying the key and number when there is something newer.
void QVAppUtils::setLastUpdateTimestamp(double timestamp, int64_t number, const std::string& key)
{
    // Only a strictly later timestamp passes: after a visit at 100, an update at 100 is ignored
    // and one at 101 is announced. The negated form also rejects NaN.
    if (!(lastVisitTimestampForKey(key) < timestamp))
        return;
    ns::Dictionary object;
    object.set(QVAppKitLastUpdateKey, ns::Value(key));
    object.set(QVAppKitLastUpdateNumber, ns::Value(number));
    ns::NotificationCenter::defaultCenter().post(QVAppKitLastUpdateNotification, ns::Value(std::move(object)));
}

void QVAppUtils::setBrowserFactory(BrowserFactory factory) { factories().browser = std::move(factory); }

void QVAppUtils::setStoreSheetFactory(StoreSheetFactory factory) { factories().storeSheet = std::move(factory); }

std::shared_ptr<ui::ViewController> QVAppUtils::makeStoreSheet(
    int64_t itemID, std::function<void(ui::ViewController&)> didFinish)
{
    auto& factory = factories().storeSheet;
    // With no maker set the result is null and didFinish is dropped without running, so callers
    // must check for a sheet.
    return factory ? factory(itemID, std::move(didFinish)) : nullptr;
}

std::shared_ptr<ui::ViewController> QVAppUtils::makeOwnedStoreSheet(
    int64_t itemID, std::function<bool(ui::ViewController&)> ownerFinished)
{
    return makeStoreSheet(itemID, [ownerFinished = std::move(ownerFinished)](ui::ViewController& sheet) {
        // True means the owner has ended the sheet itself, and dismissing again here would act on
        // its presenter a second time. ownerFinished is called unchecked, so it must not be empty.
        if (ownerFinished(sheet))
            return;
        if (auto presenter = sheet.presentingViewController())
            presenter->dismissViewController(true);
    });
}

void QVAppUtils::setMoviePlayerFactory(MoviePlayerFactory factory) { factories().moviePlayer = std::move(factory); }
