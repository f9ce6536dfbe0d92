/*
 * Implements the week screen's share interface by passing its calls to the exchange payload, the
 * share kit and the nearby overlay. Packing and encrypting return either data or an error, which
 * goes back to the caller unhandled. An overlay is made first and shown by a second call, and its
 * owner must hold it in between and drop it in the closing callback. The exam overlay follows this
 * pattern with a slot of its own. Composers are presented from the controller that
 * presentingController() finds at the time of the call.
 */
#include "app/ExchangeShareChannels.h"

#include "app/VLAppDelegate.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "dev/Device.h"
#include "exchange/ExchangePayload.h"
#include "exchange/NearbySendObject.h"
#include "exchange/NearbyViewController.h"
#include "exchange/social/QVShareKit.h"
#include "exchange/social/QVSocialUI.h"
#include "kit/QVMoreNavigationController.h"
#include "ui/Window.h"

namespace {

// Releases the overlay's opener when the overlay has gone.
class NearbyCloseRelay : public NearbyViewControllerDelgate {
public:
    explicit NearbyCloseRelay(std::function<void()> didClose)
        : m_didClose(std::move(didClose))
    {
    }
    void didCloseViewNearbyViewController(NearbyViewController&) override
    {
        // An empty callback is allowed. The call comes last because it may release the overlay
        // and, with it, this relay.
        if (m_didClose)
            m_didClose();
    }

private:
    std::function<void()> m_didClose;
};

// Ties the relay's life to the overlay's: the controller itself owns the relay, so the delegate
// exists for as long as the controller does, whatever kind of reference setDelegate keeps.
class ClosingNearbyViewController : public NearbyViewController {
public:
    std::shared_ptr<NearbyCloseRelay> relay;
};

} // namespace

ns::ErrorOr<ns::Data> ExchangeShareChannels::archivedExchangeData(
    const std::shared_ptr<Veltrane>& timetable, const std::vector<std::shared_ptr<Course>>& courses)
{
    // A timetable takes precedence, and the courses are then ignored. They are packed only when
    // the timetable is null.
    auto payload = timetable ? ExchangePayload::withTimetable(timetable) : ExchangePayload::withCourses(courses);
    return payload.archivedData();
}

// Works on bytes that are already packed, so a caller runs archivedExchangeData first and hands
// its result in here.
ns::ErrorOr<ns::Data> ExchangeShareChannels::encryptedExchangeData(const ns::Data& archive)
{
    return ExchangePayload::encrypt(archive);
}

// Only builds the overlay; nothing appears until showNearbyOverlay is called with it. The callback
// passes to the relay, which calls it when the overlay reports that it has closed.
std::shared_ptr<ui::ViewController> ExchangeShareChannels::createNearbyOverlay(std::function<void()> didClose)
{
    auto controller = ui::ViewController::create<ClosingNearbyViewController>();
    controller->relay = std::make_shared<NearbyCloseRelay>(std::move(didClose));
    controller->setDelegate(controller->relay);
    return controller;
}

void ExchangeShareChannels::showNearbyOverlay(
    const std::shared_ptr<ui::ViewController>& overlay, int type, const std::optional<NearbyItem>& item)
{
    // The interface knows the overlay only as a plain view controller. A null overlay, one of
    // another type, or an application without a delegate or window ends the call with nothing
    // shown.
    auto nearby = std::dynamic_pointer_cast<NearbyViewController>(overlay);
    auto delegate = VLAppDelegate::shared();
    if (!nearby || !delegate || !delegate->window())
        return;
    // The type and the item are set before the overlay appears. Without an item the send object is
    // not touched, so an overlay used again keeps the one it had.
    nearby->setType(type);
    if (item)
        nearby->setSendObject(
            std::make_shared<NearbySendObject>(item->data, item->type, item->brief, item->thumbnails));
    nearby->showInWindow(delegate->window());
}

namespace {
// Holds the exam overlay from its creation until its closing callback empties the slot. It is
// separate from the slot for course sends, so the two never replace each other.
std::shared_ptr<ui::ViewController> s_examOverlay;
} // namespace

void ExchangeShareChannels::sendExamNearby(const NearbyItem& item)
{
    ExchangeShareChannels channels;
    // A send made while the overlay is still held reuses it and only changes the item.
    if (!s_examOverlay)
        s_examOverlay = channels.createNearbyOverlay([] { s_examOverlay = nullptr; });
    channels.showNearbyOverlay(s_examOverlay, NearbyModeSend, item);
}

std::shared_ptr<ui::ViewController> ExchangeShareChannels::examNearbyOverlay() { return s_examOverlay; }

// Looked up anew for each composer, since the visible controller changes as the user moves about.
// The result is null without a delegate or, on the phone, without a tab controller.
std::shared_ptr<ui::ViewController> ExchangeShareChannels::presentingController()
{
    auto delegate = VLAppDelegate::shared();
    if (!delegate)
        return nullptr;
    if (dev::Device::current().isPad())
        return delegate->splitViewController();
    auto tabs = delegate->tabBarController();
    return tabs ? tabs->visibleViewController() : nullptr;
}

bool ExchangeShareChannels::canShareToWeChat() { return QVShareKit::canShareToWeChat(); }

void ExchangeShareChannels::displaySinaWeiboShare(
    const std::string& title, const std::string& caption, const ns::Data& photoData)
{
    QVShareKit::sharedManager().displaySinaWeiboShareWithTitle(
        title, caption, std::nullopt, photoData, std::nullopt, presentingController());
}

void ExchangeShareChannels::displayMailComposer(const Mail& mail)
{
    QVShareKit::sharedManager().displayMailComposerWithTitle(mail.title, mail.content, mail.preContent, mail.image,
        mail.attachmentData, mail.attachmentMimeType, mail.attachmentFileName, presentingController());
}

void ExchangeShareChannels::shareToWeChatSession(const ns::Data& data, const std::string& url, const std::string& title,
    const std::string& description, const std::shared_ptr<cg::Image>& thumbnail)
{
    QVShareKit::sharedManager().shareToWeChatSessionWithData(data, url, title, description, thumbnail);
}

void ExchangeShareChannels::shareToWeChatTimeline(const std::string& title, const std::string& description,
    const std::shared_ptr<cg::Image>& photo, const std::shared_ptr<cg::Image>& thumbnail)
{
    QVShareKit::sharedManager().shareToWeChatTimelineWithTitle(title, description, photo, thumbnail);
}

void ExchangeShareChannels::installSocialUINavigation()
{
    // The kit's More navigation controller takes its bar from the configuration, where the
    // application names the bar of this kind of device.
    QVSocialUI::sharedInstance()->setNavigationControllerClass([](std::shared_ptr<ui::ViewController> root) {
        // The root's ownership moves into the new controller, which is returned as the base
        // navigation type.
        return std::static_pointer_cast<ui::NavigationController>(QVMoreNavigationController::create(std::move(root)));
    });
}
