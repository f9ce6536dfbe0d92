#pragma once

#include "ns/Value.h"
#include "ui/View.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class SinglePhotoViewCell;

namespace ui {
class Button;
class ImageView;
class Label;
class ViewController;
} // namespace ui

// The application's promotion strip: at the foot of the Today tab a full-size picture of one entry
// of the honored information's "banner" list; at the bottom of course, exam and test pages one
// entry of the cached ads list as picture and text (style 2). A tap opens what the entry points
// to: its test, the store sheet of its application, the application itself when installed, or
// its link. Main thread only.
class GoodiesBanner : public ui::View {
public:
    static std::shared_ptr<GoodiesBanner> create(const cg::Rect& frame = {});
    ~GoodiesBanner() override;

    // Lists of the cached feeds.
    static ns::Value getGoodiesExistAtPotition(const std::string& key);
    static ns::Value getGoodiesExistAtPotition(const std::string& key, bool filterInstalledApp);
    static bool isGoodiesExistAtPotition(const std::string& key);
    // The dictionaries of `array` whose value under `key` is not the scheme of an installed
    // application; null when `array` is no array, is empty, or nothing is left.
    static ns::Value filterInstalledAppsWithArray(const ns::Value& array, const std::string& key);
    static bool isAppInstalledWithScheme(const std::string& scheme);
    static bool isADListExist();
    static std::optional<ns::Dictionary> fetchSingleAD();
    // The cached ads list without the ads of applications the device has: what the pagers offer
    // their pages' strips; nothing when no ad is left. A list not read yet is nothing until
    // CacheManagerKeptAdsReadNotification brings it (to pagerAdList(const ns::Value&)).
    static std::optional<ns::Array> pagerAdList();
    static std::optional<ns::Array> pagerAdList(const ns::Value& cached);
    // A page's promotion strip for `adList`: without ads it is taken off the page and released;
    // otherwise `adJson` becomes one ad picked at random and the strip, made once at the page's
    // foot (64 points high, 75 on the pad, the page's width), shows it in style 2.
    static void buildPageStrip(
        ui::View& page, std::shared_ptr<GoodiesBanner>& strip, const ns::Array& adList, ns::Value& adJson);
    // Puts a page's strip at its foot, across its width, after the page changed size.
    static void placePageStrip(const ui::View& page, GoodiesBanner&);
    // An ads-list entry as a banner entry ("img" to "pic", "img_hd" to "pic_2x", "link" to "url",
    // the rest by their own names).
    static ns::Dictionary bannerEntryFromADEntry(const ns::Dictionary&);

    // An ad of the cached list tapped on a page rather than in a strip: records the tap under the
    // ad's "id" and opens its "related" test, or else its "link".
    static void adViewClicked(const ns::Value& ad);

    void buildBannerForArray(const ns::Value& array);
    void buildBannerForPosition(const std::string& key);
    void buildBannerList();
    void buildADBannerListWithStyle(int style, const std::optional<ns::Dictionary>& entry);
    void buildADBannerListWithStyle(int style);
    void updateADBanner();
    void buildBannerWithStyle(int style);
    void clickedBtn();
    bool showStorePageWithID(int64_t appID, bool installed);
    void productViewControllerDidFinish(ui::ViewController& sheet);
    void openLink(const std::string& title, const std::string& message);
    void openLink();
    void alertClickedButtonAtIndex(int index);

    const std::string& position() const { return m_position; }
    const ns::Dictionary& aBanner() const { return m_aBanner; }
    const std::string& curURL() const { return m_curURL; }
    const std::shared_ptr<ui::View>& bannerView() const { return m_bannerView; }
    void setBannerView(std::shared_ptr<ui::View> view) { m_bannerView = std::move(view); }
    const std::shared_ptr<SinglePhotoViewCell>& pic() const { return m_pic; }
    const std::shared_ptr<ui::Label>& labelDesc() const { return m_labelDesc; }
    const std::shared_ptr<ui::Button>& bannerButton() const { return m_bannerButton; }
    int bannerStyle() const { return m_bannerStyle; }
    bool isLoadingStore() const { return m_isLoadingStore; }

    // What the banner asks of the application, which sits above the screens: the one-page test
    // screen of an entry's "related" test, and the controller sheets are shown from (by default
    // the first window's root controller, or on the phone its selected tab's visible controller).
    using AdDetector = std::function<void(const ns::Dictionary& test)>;
    static void setAdDetector(AdDetector);
    using PresentingControllerProvider = std::function<std::shared_ptr<ui::ViewController>()>;
    static void setPresentingControllerProvider(PresentingControllerProvider);
    static std::shared_ptr<ui::ViewController> presentingController();
    // Takes away a store sheet that shows on top of the application. On the phone the presenting
    // controller is the visible screen, which is the sheet itself while one shows.
    static void dismissVisibleStoreSheet();

    std::string className() const override { return "GoodiesBanner"; }
    void layoutSubviews() override;

protected:
    friend class ui::View;
    explicit GoodiesBanner(const cg::Rect& frame);

private:
    std::shared_ptr<SinglePhotoViewCell> makePicture(const cg::Rect&);
    // The entry as one picture over the whole banner, under a tap button; nothing without "pic".
    void buildPictureBanner();
    // Takes the shown parts out of the banner.
    void clearBanner();
    void addBannerButton();
    // The strip of picture and text (style 2) laid out for the banner's current size.
    void layOutStrip();
    cg::Rect stripPictureFrame() const;

    std::string m_position;
    ns::Dictionary m_aBanner;
    std::string m_curURL;
    std::shared_ptr<ui::View> m_bannerView;
    std::shared_ptr<SinglePhotoViewCell> m_pic;
    std::shared_ptr<ui::Label> m_labelDesc;
    std::shared_ptr<ui::Label> m_poweredBy;
    std::shared_ptr<ui::ImageView> m_stripLine;
    std::shared_ptr<ui::Button> m_bannerButton;
    int m_bannerStyle { 0 };
    bool m_isLoadingStore { false };
};
