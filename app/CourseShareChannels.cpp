/*
 * Fills in the course pages' share handlers, each turning a course or its pictures into a call on
 * the share kit or the nearby overlay. The mail, WeChat session and nearby handlers first pack the
 * course through ExchangePayload, which can fail, and go on only with the packed data. Handlers
 * that open a composer look up the controller to present from when the share is made. Nearby sends
 * share one overlay slot, which is cleared when the overlay closes.
 */
#include "app/CourseShareChannels.h"

#include "app/ExchangeShareChannels.h"
#include "app/VLAppDelegate.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "exchange/ExchangePayload.h"
#include "exchange/social/QVShareKit.h"
#include "model/Course.h"
#include "ns/Bundle.h"
#include "screens/timetable/CourseSharing.h"
#include "ui/AlertView.h"

namespace {

constexpr const char* kExchangeMimeType = "application/com.pello.Veltrane.backup";
constexpr const char* kMakerURL = "https://veltrane.example/app";

// Sheets and composers come from the pad's root controller, or the phone's visible controller.
std::shared_ptr<ui::ViewController> presenter(const std::weak_ptr<VLAppDelegate>& weak)
{
    // The delegate is held weakly, so a share made after it has gone gets a null presenter instead
    // of keeping it alive.
    auto delegate = weak.lock();
    if (!delegate)
        return nullptr;
    if (auto& root = delegate->rootViewController())
        return root;
    if (auto& tabs = delegate->tabBarController())
        return tabs->visibleViewController();
    return nullptr;
}

// The single slot used by sending, by the closing callback and by courseNearbyOverlay(). It is
// returned by reference so that callers can fill or empty it.
std::shared_ptr<ui::ViewController>& nearbyOverlay()
{
    static std::shared_ptr<ui::ViewController> overlay;
    return overlay;
}

void sendCourseNearby(
    const std::shared_ptr<Course>& course, const std::string& brief, const std::shared_ptr<cg::Image>& thumbnail)
{
    // The course is packed before the overlay is touched, so a failure shows the alert and leaves
    // an overlay already open with its earlier item.
    auto archive = ExchangePayload::withCourse(course).archivedData();
    if (archive.isError()) {
        auto alert = ui::AlertView::create(ns::localizedString("CourseShareFileFailedTitle"),
            archive.error().localizedDescription(), {}, ns::localizedString("AlertViewCancelButtonTitle"));
        alert->show();
        return;
    }
    ExchangeShareChannels channels;
    auto& overlay = nearbyOverlay();
    // An overlay still held is used again with the new item. The closing callback empties the
    // slot, which makes the next send build a fresh one; the slot is static, so the callback needs
    // no capture.
    if (!overlay)
        overlay = channels.createNearbyOverlay([] { nearbyOverlay() = nullptr; });
    if (!overlay)
        return;
    VeltraneShareChannels::NearbyItem item;
    item.data = archive.value();
    item.type = 2;
    item.brief = brief;
    item.thumbnails = thumbnail;
    channels.showNearbyOverlay(overlay, 0, item);
}

} // namespace

// Returns a copy of the shared pointer, null while no overlay is held. A caller that stores it
// keeps the overlay alive after the slot has been emptied.
std::shared_ptr<ui::ViewController> courseNearbyOverlay() { return nearbyOverlay(); }

void installCourseShareChannels(const std::shared_ptr<VLAppDelegate>& delegate)
{
    // The handlers stay installed after this call returns, so a shared pointer captured in them
    // would keep the delegate alive with them.
    std::weak_ptr<VLAppDelegate> weak = delegate;
    // Designated initializers must follow the order in which the members are declared, so a new
    // handler has to be put in at its declared place.
    CourseSharing::install({
        .canShareToWeChat = [] { return QVShareKit::canShareToWeChat(); },
        .weibo =
            [weak](const std::string& title, const std::string& caption, const ns::Data& png) {
                QVShareKit::sharedManager().displaySinaWeiboShareWithTitle(
                    title, caption, std::nullopt, png, std::nullopt, presenter(weak));
            },
        .sms =
            [weak](const std::string& body, const std::string& sign) {
                QVShareKit::sharedManager().displaySMSComposerWithBody(body, sign, std::nullopt, presenter(weak));
            },
        .mail =
            [weak](const CourseSharing::Mail& mail) {
                // The mail attaches the encrypted form, while the WeChat session and the nearby
                // overlay take the result of archivedData().
                auto file = ExchangePayload::withCourse(mail.course).encryptedData();
                if (file.isError()) {
                    // The mail would leave without the course: say so instead.
                    auto alert = ui::AlertView::create(ns::localizedString("CourseShareFileFailedTitle"),
                        file.error().localizedDescription(), {}, ns::localizedString("AlertViewCancelButtonTitle"));
                    alert->show();
                    return;
                }
                QVShareKit::sharedManager().displayMailComposerWithTitle(mail.title, mail.content, mail.preContent,
                    mail.picture, file.value(), std::string(kExchangeMimeType), mail.fileName, presenter(weak));
            },
        .weChatSession =
            [](const std::shared_ptr<Course>& course, const std::string& description,
                const std::shared_ptr<cg::Image>& thumbnail) {
                auto archive = ExchangePayload::withCourse(course).archivedData();
                if (archive.isError())
                    return;
                QVShareKit::sharedManager().shareToWeChatSessionWithData(
                    archive.value(), std::string(kMakerURL), course->name(), description, thumbnail);
            },
        .weChatTimeline =
            [](const std::shared_ptr<cg::Image>& picture, const std::shared_ptr<cg::Image>& thumbnail) {
                // The timeline gets the picture and its thumbnail alone; title and description are
                // passed empty.
                QVShareKit::sharedManager().shareToWeChatTimelineWithTitle(
                    std::string(), std::string(), picture, thumbnail);
            },
        .nearby = sendCourseNearby,
    });
}
