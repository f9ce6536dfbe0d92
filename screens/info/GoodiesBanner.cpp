/*
 * Shows one promotion as a full-size picture or as a strip of picture and text, and carries out
 * the tap on it. Entries come from the cached position lists or the kept ad list; ad entries are
 * first renamed to the banner's keys, so drawing and tapping read one set of names. A build sets
 * m_aBanner before it makes views, because the picture, the text and the tap read it. A tap tries
 * the related test, then the store sheet, then the installed app, then the link.
 */
#include "screens/info/GoodiesBanner.h"

#include "cg/Font.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/CacheManager.h"
#include "kit/NSArray+QVKit.h"
#include "kit/QVAppUtils.h"
#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "screens/info/SinglePhotoViewCell.h"
#include "sec/Random.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <cmath>

namespace {

// Both hooks are optional and shared by every banner: without a detector a related test is only
// logged, and without a presenter presentingController searches the windows.
struct Hooks {
    GoodiesBanner::AdDetector adDetector;
    GoodiesBanner::PresentingControllerProvider presenter;
};

Hooks& hooks()
{
    // Allocated once and not deleted, so the hooks outlive static destruction.
    static Hooks* shared = new Hooks;
    return *shared;
}

std::string stringValue(const ns::Dictionary& entry, std::string_view key)
{
    auto& value = entry.get(key);
    return value.isString() ? value.string() : std::string();
}

bool hasElements(const ns::Value& value)
{
    return (value.isArray() && !value.array().empty()) || (value.isDictionary() && !value.dictionary().empty());
}

using dev::isPad;

constexpr const char* kStoreSheetClassName = "SKStoreProductViewController";

// An entry's "related" test shown as a one-page test screen; false when it has none. Only a test
// entry can be shown as a test; anything else under "related" is ignored.
bool showRelatedTest(const ns::Dictionary& entry)
{
    auto& related = entry.get("related");
    if (!related.isDictionary())
        return false;
    // With no detector the result is still true: the tap counts as handled, and the caller goes on
    // to neither the store nor the link.
    if (hooks().adDetector)
        hooks().adDetector(related.dictionary());
    else
        ns::log("GoodiesBanner: no test screen to show the promotion's test");
    return true;
}

} // namespace

void GoodiesBanner::setAdDetector(AdDetector detector) { hooks().adDetector = std::move(detector); }

void GoodiesBanner::setPresentingControllerProvider(PresentingControllerProvider provider)
{
    hooks().presenter = std::move(provider);
}

std::shared_ptr<ui::ViewController> GoodiesBanner::presentingController()
{
    // A provider that is set has the last word, even when it returns null; the window search is no
    // fallback for it.
    if (hooks().presenter)
        return hooks().presenter();
    auto windows = ui::Window::windows();
    if (windows.empty())
        return nullptr;
    auto root = ui::ViewController::rootViewController(windows.front().get());
    // The pad presents from the root. The phone goes down to the selected tab's visible screen, so
    // that a sheet comes up over what the user is looking at.
    if (isPad() || !root)
        return root;
    if (auto* tabs = dynamic_cast<ui::TabBarController*>(root.get())) {
        auto selected = tabs->selectedViewController();
        if (auto* navigation = dynamic_cast<ui::NavigationController*>(selected.get()))
            return navigation->visibleViewController();
        return selected;
    }
    return root;
}

std::shared_ptr<GoodiesBanner> GoodiesBanner::create(const cg::Rect& frame) { return make<GoodiesBanner>(frame); }

GoodiesBanner::GoodiesBanner(const cg::Rect& frame)
    : View(frame)
{
}

GoodiesBanner::~GoodiesBanner()
{
    // A store sheet this banner opened goes with it.
    if (m_isLoadingStore)
        dismissVisibleStoreSheet();
}

// Walks to the end of the presentation chain and compares the class name there, so a different
// screen on top is left alone.
void GoodiesBanner::dismissVisibleStoreSheet()
{
    auto top = presentingController();
    while (top && top->presentedViewController())
        top = top->presentedViewController();
    if (top && top->className() == kStoreSheetClassName)
        top->dismissViewController(true);
}

// A missing list, a missing key and an empty container all come back as null, so callers need only
// one check.
ns::Value GoodiesBanner::getGoodiesExistAtPotition(const std::string& key)
{
    auto info = CacheManager::sharedCacheManager()->loadHonoredListNeedsRefresh(false);
    if (!info)
        return {};
    auto& value = info->get(key);
    return hasElements(value) ? value : ns::Value();
}

// With the filter on, a dictionary value turns into null, because the filter accepts arrays only.
ns::Value GoodiesBanner::getGoodiesExistAtPotition(const std::string& key, bool filterInstalledApp)
{
    auto value = getGoodiesExistAtPotition(key);
    if (filterInstalledApp)
        return filterInstalledAppsWithArray(value, "schemes");
    return value;
}

bool GoodiesBanner::isGoodiesExistAtPotition(const std::string& key)
{
    return !getGoodiesExistAtPotition(key).isNull();
}

bool GoodiesBanner::isAppInstalledWithScheme(const std::string& scheme)
{
    return !scheme.empty() && ui::URLRouter::shared().canOpenURL(scheme);
}

// Of three dictionaries where the second names a scheme that can be opened, the first and third
// are kept. An entry without a string scheme stays, since nothing shows its app to be installed,
// while elements that aren't dictionaries are dropped. If none is left the result is null, not an
// empty array.
ns::Value GoodiesBanner::filterInstalledAppsWithArray(const ns::Value& array, const std::string& key)
{
    if (!array.isArray() || array.array().empty())
        return {};
    ns::Array kept;
    for (auto& element : array.array()) {
        if (!element.isDictionary())
            continue;
        auto& scheme = element.dictionary().get(key);
        if (scheme.isString() && isAppInstalledWithScheme(scheme.string()))
            continue;
        kept.push_back(element);
    }
    if (kept.empty())
        return {};
    return ns::Value(std::move(kept));
}

bool GoodiesBanner::isADListExist()
{
    auto list = CacheManager::sharedCacheManager()->keptADList();
    return list && !list->empty();
}

std::optional<ns::Dictionary> GoodiesBanner::fetchSingleAD()
{
    auto list = CacheManager::sharedCacheManager()->keptADList();
    if (!list || list->empty())
        return std::nullopt;
    // The remainder keeps the index in range: with 4 entries a draw of 10 gives index 2. The empty
    // check above must come first, as a size of zero would divide by zero.
    auto& element = (*list)[sec::Random::uniform32() % list->size()];
    if (!element.isDictionary())
        return std::nullopt;
    return element.dictionary();
}

std::optional<ns::Array> GoodiesBanner::pagerAdList()
{
    auto cached = CacheManager::sharedCacheManager()->keptADList();
    if (!cached)
        return std::nullopt;
    return pagerAdList(ns::Value(*cached));
}

std::optional<ns::Array> GoodiesBanner::pagerAdList(const ns::Value& cached)
{
    auto kept = filterInstalledAppsWithArray(cached, "related_scheme");
    if (!kept.isArray() || kept.array().empty())
        return std::nullopt;
    return kept.array();
}

// Changes the page's strip and adJson together: an empty list takes both away, and a later call
// with entries makes a new strip or reuses the one in place.
void GoodiesBanner::buildPageStrip(
    ui::View& page, std::shared_ptr<GoodiesBanner>& strip, const ns::Array& adList, ns::Value& adJson)
{
    if (adList.empty()) {
        if (strip)
            strip->removeFromSuperview();
        strip = nullptr;
        adJson = ns::Value();
        return;
    }
    adJson = adList[sec::Random::uniform32() % adList.size()];
    // Stays unset when the chosen element isn't a dictionary; the strip then draws an entry from
    // the kept ad list itself.
    std::optional<ns::Dictionary> entry;
    if (adJson.isDictionary())
        entry = adJson.dictionary();
    if (!strip) {
        strip = create();
        page.addSubview(strip);
    }
    // Must precede the build, which takes its sizes from the strip's bounds.
    placePageStrip(page, *strip);
    strip->buildADBannerListWithStyle(2, entry);
}

void GoodiesBanner::placePageStrip(const ui::View& page, GoodiesBanner& strip)
{
    double height = isPad() ? 75 : 64;
    // On a phone page 480 points high, y is 480 - 64 = 416, so the strip ends at the page's bottom
    // edge.
    strip.setFrame({ 0, page.bounds().height() - height, page.bounds().width(), height });
}

ns::Dictionary GoodiesBanner::bannerEntryFromADEntry(const ns::Dictionary& ad)
{
    // Ad key first, banner key second. Only keys listed here reach m_aBanner, so a new field that
    // drawing or tapping needs has to be added to this table.
    static constexpr std::pair<const char*, const char*> kKeys[] = {
        { "img", "pic" },
        { "img_hd", "pic_2x" },
        { "title", "title" },
        { "desc", "desc" },
        { "link", "url" },
        { "related", "related" },
        { "related_app", "related_app" },
        { "related_scheme", "related_scheme" },
    };
    ns::Dictionary entry;
    for (auto& [from, to] : kKeys) {
        if (auto* value = ad.find(from); value && !value->isNull())
            entry.set(to, *value);
    }
    return entry;
}

std::shared_ptr<SinglePhotoViewCell> GoodiesBanner::makePicture(const cg::Rect& frame)
{
    auto picture = SinglePhotoViewCell::create(frame);
    picture->setIsClipsToBounds(true);
    picture->setIsFadeIn(true);
    picture->setBackgroundColor(cg::Color::clear());
    auto size = frame.size;
    picture->resetActivity({ (size.width - 16) / 2, (size.height - 16) / 2, 20, 20 });
    picture->startDownload(CacheManager::retinaURL(stringValue(m_aBanner, "pic_2x"), stringValue(m_aBanner, "pic")));
    return picture;
}

void GoodiesBanner::addBannerButton()
{
    m_bannerButton = ui::Button::create(cg::Rect { 0, 0, bounds().width(), bounds().height() });
    // The banner holds the button, so a strong capture would make a cycle that keeps both alive.
    // shared_from_this also needs the banner to be owned already, which rules out calling this
    // from the constructor.
    std::weak_ptr<GoodiesBanner> weak = std::static_pointer_cast<GoodiesBanner>(shared_from_this());
    m_bannerButton->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto self = weak.lock())
                self->clickedBtn();
        },
        ui::ControlEventTouchUpInside);
    m_bannerView->addSubview(m_bannerButton);
}

void GoodiesBanner::buildBannerForArray(const ns::Value& array)
{
    clearBanner();
    if (!array.isArray())
        return;
    // Taking the first of the shuffled elements is the random choice. If it isn't a dictionary,
    // the banner stays blank and no other element is tried.
    auto shuffled = shuffledArray(array.array());
    if (shuffled.empty() || !shuffled.front().isDictionary())
        return;
    m_aBanner = shuffled.front().dictionary();
    buildPictureBanner();
}

// Removing the container takes its subviews off the screen. The members are reset as well, because
// buildBannerWithStyle reads a null label or button as the sign to make it again.
void GoodiesBanner::clearBanner()
{
    if (m_bannerView)
        m_bannerView->removeFromSuperview();
    m_bannerView = nullptr;
    m_pic = nullptr;
    m_labelDesc = nullptr;
    m_poweredBy = nullptr;
    m_stripLine = nullptr;
    m_bannerButton = nullptr;
}

void GoodiesBanner::buildPictureBanner()
{
    // Callers have already cleared the old views, so returning here leaves the banner blank.
    if (stringValue(m_aBanner, "pic").empty())
        return;
    auto size = bounds().size;
    m_bannerView = ui::View::create({ 0, 0, size.width, size.height });
    addSubview(m_bannerView);
    m_pic = makePicture({ 0, 0, size.width, size.height });
    m_bannerView->addSubview(m_pic);
    // Comes last so that the button lies above the picture and gets the touch.
    addBannerButton();
}

void GoodiesBanner::buildBannerForPosition(const std::string& key)
{
    // Kept so that buildBannerList can later draw again for the same position.
    m_position = key;
    buildBannerList();
}

void GoodiesBanner::buildBannerList() { buildBannerForArray(getGoodiesExistAtPotition(m_position)); }

void GoodiesBanner::buildADBannerListWithStyle(int style, const std::optional<ns::Dictionary>& entry)
{
    m_bannerStyle = style;
    // The caller's entry wins over a random one. With neither, the views already shown stay as
    // they are.
    auto ad = entry ? entry : fetchSingleAD();
    if (!ad)
        return;
    m_aBanner = bannerEntryFromADEntry(*ad);
    buildBannerWithStyle(style);
}

void GoodiesBanner::buildADBannerListWithStyle(int style) { buildADBannerListWithStyle(style, std::nullopt); }

void GoodiesBanner::updateADBanner() { buildADBannerListWithStyle(m_bannerStyle); }

void GoodiesBanner::buildBannerWithStyle(int style)
{
    // Style 2 is the detail pages' strip of picture and text; any other style shows the entry as
    // the full-size picture banner, in place of what was shown.
    if (style != 2) {
        clearBanner();
        buildPictureBanner();
        return;
    }
    bool pad = isPad();
    auto size = bounds().size;
    // The strip's container, separator, labels and button are made once; a picture banner shown
    // before gives way to them.
    if (!m_bannerView || !m_labelDesc) {
        // Only the strip has a description label, so a container without one is a picture banner.
        clearBanner();
        m_bannerView = ui::View::create({ 0, 0, size.width, size.height });
        addSubview(m_bannerView);
        // Starts at the strip's bottom edge and so lies outside its bounds; clipping the container
        // would hide it.
        m_stripLine = ui::ImageView::create(cg::Rect { 0, size.height, size.width, 12 });
        m_stripLine->setImage(cg::Image::named("BackgroundGoodiesLine"));
        m_bannerView->addSubview(m_stripLine);
    }
    if (m_pic)
        m_pic->removeFromSuperview();
    // Made anew on each build, because makePicture starts the download for the current entry.
    m_pic = makePicture(stripPictureFrame());
    m_bannerView->addSubview(m_pic);
    if (!m_labelDesc) {
        // The empty frame is filled in by layOutStrip at the end of the build and again on later
        // layouts.
        m_labelDesc = ui::Label::create({});
        m_labelDesc->setFont(pad ? cg::Font::boldSystemFont(12) : cg::Font::boldSystemFont(11));
        m_labelDesc->setTextAlignment(cg::TextAlignment::Right);
        m_labelDesc->setLineBreakMode(cg::LineBreakMode::WordWrap);
        m_labelDesc->setNumberOfLines(0);
        m_labelDesc->setBackgroundColor(cg::Color::clear());
        m_labelDesc->setTextColor(cg::Color::white(1.0 / 3));
        m_labelDesc->setShadowColor(cg::Color::whiteColor());
        m_bannerView->addSubview(m_labelDesc);
        if (pad) {
            m_poweredBy = ui::Label::create({});
            m_poweredBy->setFont(cg::Font::systemFont(11));
            m_poweredBy->setTextColor(cg::Color::white(0.5));
            m_poweredBy->setShadowColor(cg::Color::whiteColor());
            m_poweredBy->setTextAlignment(cg::TextAlignment::Right);
            m_poweredBy->setLineBreakMode(cg::LineBreakMode::WordWrap);
            m_poweredBy->setNumberOfLines(0);
            m_poweredBy->setBackgroundColor(cg::Color::clear());
            m_poweredBy->setText(ns::localizedString("GoodiesPoweredBy"));
            m_bannerView->addSubview(m_poweredBy);
        }
    }
    if (pad)
        m_labelDesc->setText(stringValue(m_aBanner, "title") + "\n" + stringValue(m_aBanner, "desc"));
    else
        m_labelDesc->setText(stringValue(m_aBanner, "desc"));
    if (!m_bannerButton)
        addBannerButton();
    // The new picture was just added on top; a button kept from an earlier build would lie under
    // it without this.
    m_bannerView->bringSubviewToFront(m_bannerButton.get());
    layOutStrip();
}

cg::Rect GoodiesBanner::stripPictureFrame() const
{
    if (!isPad())
        return { 240, 15, 50, 34 };
    // At a width of 768, half the spare width is 184, so the picture starts at 484. The texts run
    // from 174 to 474, which leaves a gap of 10. layOutStrip works out the same left edge, so the
    // two must change together.
    return { std::ceil((bounds().width() - 400) / 2) + 300, 10, 75, 50 };
}

void GoodiesBanner::layOutStrip()
{
    // layoutSubviews calls this for picture banners too. Style 2 alone doesn't prove that a strip
    // is up, since buildBannerForArray leaves m_bannerStyle untouched; the label does.
    if (m_bannerStyle != 2 || !m_bannerView || !m_labelDesc)
        return;
    // The picture and the texts share the strip's middle 400 points on the pad: both follow the
    // strip's width, so the picture never lands on the texts.
    auto size = bounds().size;
    double left = std::ceil((size.width - 400) / 2);
    m_bannerView->setFrame({ 0, 0, size.width, size.height });
    if (m_stripLine)
        m_stripLine->setFrame({ 0, size.height, size.width, 12 });
    if (m_pic)
        m_pic->setFrame(stripPictureFrame());
    m_labelDesc->setFrame(isPad() ? cg::Rect { left - 10, 10, 300, 35 } : cg::Rect { 30, 15, 200, 35 });
    if (m_poweredBy)
        m_poweredBy->setFrame({ left - 10, 48, 300, 12 });
    if (m_bannerButton)
        m_bannerButton->setFrame({ 0, 0, size.width, size.height });
}

void GoodiesBanner::layoutSubviews() { layOutStrip(); }

// Takes an ad entry under its own keys, so the address is read from "link" and not from the
// banner's "url".
void GoodiesBanner::adViewClicked(const ns::Value& ad)
{
    if (!ad.isDictionary() || ad.dictionary().empty())
        return;
    auto& entry = ad.dictionary();
    (void)QVTracker::sharedTracker().trackEvent(
        std::string("adView"), std::string("clicked"), ns::format("/ad/%d", entry.get("id").integerValue()), -1);
    if (showRelatedTest(entry))
        return;
    auto presenter = presentingController();
    QVAppUtils::openURL(stringValue(entry, "link"), presenter.get(), QVPresentationStylePageSheet);
}

void GoodiesBanner::clickedBtn()
{
    auto url = stringValue(m_aBanner, "url");
    (void)QVTracker::sharedTracker().trackEvent(std::string("App"), std::string("Banner"), url, -1);
    // Stored in a member because the alert is answered later, and its confirm button opens what
    // m_curURL holds then.
    m_curURL = url;
    if (showRelatedTest(m_aBanner))
        return;
    bool installed = false;
    auto scheme = stringValue(m_aBanner, "related_scheme");
    // For an installed app the scheme replaces the web address, and the flag makes
    // showStorePageWithID decline, so the tap leads to the alert that offers to open the app.
    if (!scheme.empty() && ui::URLRouter::shared().canOpenURL(scheme)) {
        m_curURL = scheme;
        installed = true;
    }
    if (showStorePageWithID(m_aBanner.get("related_app").integerValue(), installed))
        return;
    if (installed) {
        openLink(ns::localizedString("Thanks for your support"), ns::localizedString("GoodiesOpenAppMessage"));
        return;
    }
    auto presenter = presentingController();
    // The share kit's link handler with display type 1: the router with the page-sheet style.
    QVAppUtils::openURL(m_curURL, presenter.get(), QVPresentationStylePageSheet);
}

// True tells clickedBtn that the tap is dealt with, also when an earlier sheet is still up and the
// new one is dropped. False, for an installed app, an ID that isn't positive or no sheet, lets it
// go on to the alert or the link.
bool GoodiesBanner::showStorePageWithID(int64_t appID, bool installed)
{
    if (appID <= 0 || installed)
        return false;
    std::weak_ptr<GoodiesBanner> weak = std::static_pointer_cast<GoodiesBanner>(shared_from_this());
    // The callback returns false once the banner is gone, as nothing here has then dismissed the
    // sheet.
    auto sheet = QVAppUtils::makeOwnedStoreSheet(appID, [weak](ui::ViewController& sheet) {
        auto self = weak.lock();
        if (self)
            self->productViewControllerDidFinish(sheet);
        return self != nullptr;
    });
    if (!sheet)
        return false;
    // Allows one sheet at a time. The flag stays set from presenting until
    // productViewControllerDidFinish, and the destructor reads it to decide whether to look for a
    // sheet.
    if (!m_isLoadingStore) {
        if (auto presenter = presentingController()) {
            presenter->presentViewController(sheet, true);
            m_isLoadingStore = true;
        }
    }
    return true;
}

void GoodiesBanner::productViewControllerDidFinish(ui::ViewController& sheet)
{
    m_isLoadingStore = false;
    // Asks the sheet for its own presenter, since presentingController may by now give a different
    // screen.
    if (auto presenter = sheet.presentingViewController())
        presenter->dismissViewController(true);
}

void GoodiesBanner::openLink(const std::string& title, const std::string& message)
{
    auto alert = ui::AlertView::create(title, message, {}, ns::localizedString("GoodiesAlertCancelButtonTitle"),
        { ns::localizedString("GoodiesAlertConfirmButtonTitle") });
    // Weak, so an alert left open doesn't keep the banner alive; an answer that comes after the
    // banner is gone does nothing.
    std::weak_ptr<GoodiesBanner> weak = std::static_pointer_cast<GoodiesBanner>(shared_from_this());
    alert->setOnButton([weak](ui::AlertView&, int index) {
        if (auto self = weak.lock())
            self->alertClickedButtonAtIndex(index);
    });
    alert->show();
}

void GoodiesBanner::openLink()
{
    // The marker only changes the alert's wording; confirming opens the same m_curURL either way.
    if (m_curURL.find("#appstore") != std::string::npos)
        openLink(ns::localizedString("GoodiesOpenStoreTitle"), "");
    else
        openLink(ns::localizedString("GoodiesOpenLinkTitle"), ns::localizedString("GoodiesOpenLinkMessage"));
}

void GoodiesBanner::alertClickedButtonAtIndex(int index)
{
    // Index 1 is the confirm button; any other index, cancel included, opens nothing.
    if (index == 1)
        ui::URLRouter::shared().openURL(m_curURL);
}
