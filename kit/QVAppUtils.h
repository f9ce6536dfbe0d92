#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ui {
class ViewController;
}

inline constexpr const char* QVAppKitLastUpdateNotification = "QVAppKitLastUpdateNotification";
inline constexpr const char* QVAppKitLastUpdateKey = "QVAppKitLastUpdateKey";
inline constexpr const char* QVAppKitLastUpdateNumber = "QVAppKitLastUpdateNumber";

// Presentation styles of the kit's screens: the platform's modal styles, or pushed.
enum QVPresentationStyle : unsigned {
    QVPresentationStyleFullScreen = 0,
    QVPresentationStylePageSheet = 1,
    QVPresentationStyleFormSheet = 2,
    QVPresentationStylePush = 100,
};

// What happens to a link from the maker's servers: a keyword in the link ("#appstore-<id>",
// "#appstore", "#inapp", "#fancybox", "#video", "#direct") picks the store sheet, a confirmation
// before leaving, the in-app browser, the movie player or opening at once. Also the per-key visit
// timestamps of the feeds. Main thread only.
class QVAppUtils {
public:
    static void openURL(const std::string& url, ui::ViewController* controller, unsigned style);
    static void playVideoWithURL(const std::string& url, ui::ViewController* controller, unsigned style);
    static void askToOpenURL(
        const std::string& url, const std::string& title, const std::string& message, const std::string& confirmButton);
    static void directOpenURL(const std::string& url);
    static void presentStoreViewControllerWithAppID(
        int64_t appID, const std::string& fallbackURL, ui::ViewController* controller, unsigned style);
    static void presentWebViewControllerWithURL(
        const std::string& url, bool toolBarEnabled, ui::ViewController* controller, unsigned style);

    static std::string userDefaultsKeyForTimestampKey(const std::string& key);
    static void setVisitTimestamp(double timestamp, const std::string& key);
    static double lastVisitTimestampForKey(const std::string& key);
    static void resetVisitTimestampForKey(const std::string& key);
    static void updateLastVisitTimestampForKey(const std::string& key);
    static void setLastUpdateTimestamp(double timestamp, int64_t number, const std::string& key);

    // The screens the router shows live above the kit; they are handed to it here.
    // The kit's browser for a link and a display type (the info screens register it).
    using BrowserFactory
        = std::function<std::shared_ptr<ui::ViewController>(const std::string& url, unsigned displayType)>;
    static void setBrowserFactory(BrowserFactory);
    // The store's product sheet for an item, or nothing when the platform has none; `didFinish`
    // runs when the user ends the sheet.
    using StoreSheetFactory = std::function<std::shared_ptr<ui::ViewController>(
        int64_t itemID, std::function<void(ui::ViewController& sheet)> didFinish)>;
    static void setStoreSheetFactory(StoreSheetFactory);
    static std::shared_ptr<ui::ViewController> makeStoreSheet(
        int64_t itemID, std::function<void(ui::ViewController& sheet)> didFinish);
    // The sheet of a view that may go while it shows: `ownerFinished` ends it and answers true while
    // the view lives; once the view is gone the sheet closes itself.
    static std::shared_ptr<ui::ViewController> makeOwnedStoreSheet(
        int64_t itemID, std::function<bool(ui::ViewController& sheet)> ownerFinished);
    // The movie player for a URL, with what starts its playback (the device's player unless set).
    struct MoviePlayer {
        std::shared_ptr<ui::ViewController> controller;
        std::function<void()> play;
    };
    using MoviePlayerFactory = std::function<MoviePlayer(const std::string& url)>;
    static void setMoviePlayerFactory(MoviePlayerFactory);

    // The link's integer after the first "#appstore-": its leading digits (0 when none, and when
    // they do not fit).
    static int64_t appStoreIDOfURL(const std::string& url);
};
