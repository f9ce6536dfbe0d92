#include "exchange/NearbyViewController.h"

#include "cd/Context.h"
#include "cd/FetchRequest.h"
#include "cg/Font.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "exchange/ExchangeImporter.h"
#include "exchange/ExchangePayload.h"
#include "exchange/FlitcastGuideView.h"
#include "exchange/NearbySendObject.h"
#include "kit/QVPictureDecoder.h"
#include "kitui/TipBoxView.h"
#include "model/Course.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/DispatchQueue.h"
#include "ns/Log.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ui/Animation.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/SystemNotifications.h"
#include "ui/TableViewCell.h"
#include "ui/Window.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr const char* kCellIdentifier = "CellIdentier";
constexpr double kHeaderHeight = 110;
constexpr double kRadarShift = 50;
constexpr double kButtonShift = 42;

std::shared_ptr<ui::Label> overlayLabel(const cg::Rect& frame, double fontSize)
{
    auto label = ui::Label::create(frame);
    label->setBackgroundColor(cg::Color::clear());
    label->setTextColor(cg::Color::white(0.3));
    label->setFont(cg::Font::systemFont(fontSize));
    label->setTextAlignment(cg::TextAlignment::Center);
    return label;
}

std::shared_ptr<ui::Button> overlayButton(const cg::Rect& frame, const char* image, const char* title)
{
    auto button = ui::Button::create(frame);
    button->setBackgroundImage(cg::Image::named(image), ui::ControlStateNormal);
    if (title) {
        button->setTitle(ns::localizedString(title), ui::ControlStateNormal);
        button->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
        button->titleLabel()->setFont(cg::Font::boldSystemFont(18));
    }
    return button;
}

// A button that no longer answers the request looks so: dimmed, as well as disabled. Showing the
// next request brings it back in full.
void stopAnswering(ui::Button& button)
{
    button.setEnabled(false);
    button.setAlpha(0.7);
}

// A row of the list. Its background is a white card standing 10 pt inside the row (drawn as the
// rows are shown); the texts and the tick stand a further 10 pt inside the card, as a grouped
// table's rows keep theirs inside their rounded block.
class NearbyCardCell final : public ui::TableViewCell {
public:
    static constexpr double kCardInset = 10;

    static std::shared_ptr<NearbyCardCell> create(std::string reuseIdentifier)
    {
        return make<NearbyCardCell>(std::move(reuseIdentifier));
    }

    void layoutSubviews() override
    {
        ui::TableViewCell::layoutSubviews();
        ui::View* tick = accessoryView().get();
        for (auto& subview : subviews()) {
            if (!tick && accessoryType() != ui::TableViewCellAccessory::None && subview != contentView()
                && subview->tag() == int(accessoryType()))
                tick = subview.get();
        }
        bool tickShown = tick && !tick->isHidden();
        if (tickShown) {
            auto frame = tick->frame();
            tick->setFrame({ frame.x() - kCardInset, frame.y(), frame.width(), frame.height() });
        }
        // The base layout leaves the texts 10 pt from the content's edges; the card takes another
        // 10 pt at each side, and the tick moved in takes 10 pt more of the right.
        auto& text = *textLabel();
        auto& detail = *detailTextLabel();
        double left = text.frame().x() + kCardInset;
        double right = detail.frame().maxX() - kCardInset - (tickShown ? kCardInset : 0);
        double detailWidth = std::min(detail.frame().width(), std::max(0.0, right - left));
        detail.setFrame({ right - detailWidth, detail.frame().y(), detailWidth, detail.frame().height() });
        double textRight = detail.text().empty() ? right : detail.frame().x();
        double textWidth = std::min(text.frame().width(), std::max(0.0, textRight - left));
        text.setFrame({ left, text.frame().y(), textWidth, text.frame().height() });
    }

    std::string className() const override { return "UITableViewCell"; }

protected:
    friend class ui::View;
    explicit NearbyCardCell(std::string reuseIdentifier)
        : TableViewCell(ui::TableViewCellStyle::Value1, std::move(reuseIdentifier))
    {
    }
};

void moveBy(ui::View& view, double dy)
{
    auto frame = view.frame();
    frame.origin.y += dy;
    view.setFrame(frame);
}

} // namespace

NearbyViewController::NearbyViewController() = default;

NearbyViewController::~NearbyViewController()
{
    if (m_sessionHandler) {
        m_sessionHandler->availablePeersDidChangBlock = nullptr;
        m_sessionHandler->receiveDataBlock = nullptr;
        m_sessionHandler->signalBlcok = nullptr;
        m_sessionHandler->requestRoleBlock = nullptr;
        m_sessionHandler->stop();
    }
}

std::weak_ptr<NearbyViewController> NearbyViewController::weakSelf()
{
    return std::static_pointer_cast<NearbyViewController>(shared_from_this());
}

void NearbyViewController::loadView()
{
    auto root = ui::View::create({ 0, 0, kWidth, kHeight });
    m_backgroundImageView = ui::ImageView::create(cg::Image::named("BackgroundiCloud"));
    m_backgroundImageView->setFrame({ 0, 0, kWidth, kHeight });
    root->addSubview(m_backgroundImageView);

    m_radarBackgroundImageView = ui::ImageView::create(cg::Image::named("RadarBackground"));
    m_radarBackgroundImageView->setFrame({ 129, 36, 62, 62 });
    root->addSubview(m_radarBackgroundImageView);
    m_radarInnerImageView = ui::ImageView::create(cg::Image::named("RadarInner"));
    m_radarInnerImageView->setFrame({ 129, 36, 62, 62 });
    root->addSubview(m_radarInnerImageView);

    m_cloudLabel = overlayLabel({ 20, 108, 280, 22 }, 16);
    root->addSubview(m_cloudLabel);
    m_statusLabel = overlayLabel({ 20, 46, 280, 60 }, 15);
    // As many lines as the label holds; a request longer than that (a long timetable name) ends
    // in "…" rather than stopping short without a sign.
    m_statusLabel->setNumberOfLines(0);
    m_statusLabel->setLineBreakMode(cg::LineBreakMode::TruncateTail);
    root->addSubview(m_statusLabel);
    m_guideView = ui::ImageView::create(cg::Image::named("BackgroundFlitcastHowToReceive"));
    m_guideView->setFrame({ 40, 150, 240, 40 });
    root->addSubview(m_guideView);
    m_tipsLabel = overlayLabel({ 20, 210, 280, 44 }, 13);
    root->addSubview(m_tipsLabel);
    m_sendInfoThumbnailsView = ui::ImageView::create({ 80, 110, 160, 160 });
    m_sendInfoThumbnailsView->setContentMode(ui::ContentMode::ScaleAspectFit);
    root->addSubview(m_sendInfoThumbnailsView);

    m_tableView = ui::TableView::create({ 0, 0, kWidth, 286 });
    root->addSubview(m_tableView);

    m_lineImageView = ui::ImageView::create(cg::Image::named("iCloudLine"));
    m_lineImageView->setFrame({ 20, 286, 280, 1 });
    root->addSubview(m_lineImageView);
    m_cloudButton = overlayButton({ 20, 291, 280, 47 }, "ButtoniCloud", "NearbyCloudButtonCancelTitle");
    root->addSubview(m_cloudButton);
    m_denyButton = overlayButton({ 25, 348, 130, 44 }, "ButtonNearbyDeny", "NearbyDenyButtonTitle");
    root->addSubview(m_denyButton);
    m_acceptButton = overlayButton({ 165, 348, 130, 44 }, "ButtonNearbyAccept", "NearbyAcceptButtonTitle");
    root->addSubview(m_acceptButton);
    m_helpButton = overlayButton({ 280, 10, 30, 30 }, "ButtonFlitcast", nullptr);
    m_helpButton->setAccessibilityLabel(ns::localizedString("NearbyHelpButtonLabel"));
    root->addSubview(m_helpButton);
    // Whatever state the overlay is in (peers listed, a request accepted whose content never comes),
    // one control always closes it.
    m_closeButton = overlayButton({ 10, 10, 30, 30 }, "ButtonNearbyClose", nullptr);
    m_closeButton->setAccessibilityLabel(ns::localizedString("NearbyCloseButtonTitle"));
    root->addSubview(m_closeButton);
    setView(root);

    auto weak = weakSelf();
    auto action = [weak](void (NearbyViewController::*method)()) {
        return [weak, method](ui::Control&) {
            if (auto self = weak.lock())
                ((*self).*method)();
        };
    };
    m_cloudButton->addTarget(this, action(&NearbyViewController::start), ui::ControlEventTouchUpInside);
    m_acceptButton->addTarget(this, action(&NearbyViewController::acceptSendRequest), ui::ControlEventTouchUpInside);
    m_denyButton->addTarget(this, action(&NearbyViewController::denyRequest), ui::ControlEventTouchUpInside);
    m_helpButton->addTarget(this, action(&NearbyViewController::showFlitcastGuideView), ui::ControlEventTouchUpInside);
    m_closeButton->addTarget(this, action(&NearbyViewController::close), ui::ControlEventTouchUpInside);
}

void NearbyViewController::viewDidLoad()
{
    // The window is laid out the way the screen is seen, so on either idiom the overlay follows a
    // turn by moving back to the middle of the window and fitting into it.
    auto weak = weakSelf();
    m_statusBarObserver = ns::NotificationCenter::defaultCenter().addObserver(
        ui::UIApplicationDidChangeStatusBarFrameNotification, {}, nullptr, [weak](const ns::Notification&) {
            if (auto self = weak.lock())
                self->placeInWindow();
        });
    configViews();
}

void NearbyViewController::configViews()
{
    m_cloudLabel->setAlpha(1);
    m_tableView->setAlpha(0);
    m_tableView->setBackgroundColor(cg::Color::clear());
    m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    m_tableView->setShowsVerticalScrollIndicator(false);
    m_tableView->setTableHeaderView(ui::View::create({ 0, 0, m_tableView->bounds().width(), kHeaderHeight }));
    m_tableView->setDataSource(std::static_pointer_cast<NearbyViewController>(shared_from_this()));
    m_tableView->setTableDelegate(std::static_pointer_cast<NearbyViewController>(shared_from_this()));
    m_denyButton->setBackgroundImage(cg::Image::named("ButtonNearbyDenyHighlighted"), ui::ControlStateHighlighted);
    m_acceptButton->setBackgroundImage(cg::Image::named("ButtonNearbyAcceptHighlighted"), ui::ControlStateHighlighted);
    m_helpButton->setBackgroundImage(cg::Image::named("ButtonFlitcastHighlighted"), ui::ControlStateHighlighted);
    m_dimmingView = ui::View::create();
    m_dimmingView->setBackgroundColor(cg::Color(0, 0, 0, 0.5));
}

void NearbyViewController::showInWindow(const std::shared_ptr<ui::Window>& window)
{
    if (!window)
        return;
    auto keep = shared_from_this();
    beginAppearanceTransition(true, true);
    window->addSubview(view());
    endAppearanceTransition();
}

void NearbyViewController::viewWillAppear(bool)
{
    m_closing = false;
    m_courseInserted = false;
    m_importing = false;
    m_sentPeerIDs.clear();
    m_askedPeerIDs.clear();
    m_askedToWaitPeerIDs.clear();
    configRollSession();
    m_currentSelectVeltraneIndex = kNoCourseWaiting;
    view()->setAlpha(0);
    m_dimmingView->setAlpha(0);
    m_tableView->setContentOffset({ 0, 0 });
}

void NearbyViewController::viewDidAppear(bool)
{
    auto root = view();
    auto window = root->window();
    if (window && !m_dimmingView->superview())
        window->insertSubviewBelow(m_dimmingView, root.get());
    root->setBounds({ 0, 0, kWidth, kHeight });
    placeInWindow();
    auto dimming = m_dimmingView;
    ui::View::animate(kFadeDuration, [root, dimming] {
        root->setAlpha(1);
        dimming->setAlpha(1);
    });

    bool send = m_type == NearbyModeSend;
    m_cloudButton->setTitle(ns::localizedString("NearbyCloudButtonCancelTitle"), ui::ControlStateNormal);
    m_statusLabel->setText("");
    m_statusLabel->setHidden(false);
    m_cloudLabel->setText(ns::localizedString(send ? "NearbyCloudLabelSearching" : "NearbyCloudLabelWaiting"));
    m_cloudLabel->setAlpha(1);
    m_tipsLabel->setText(ns::localizedString("NearbyOpenBluetoothOrWifiTips"));
    m_tipsLabel->setNumberOfLines(0);
    m_tipsLabel->setLineBreakMode(cg::LineBreakMode::WordWrap);
    m_tipsLabel->setAlpha(1);
    m_helpButton->setAlpha(1);
    m_guideView->setImage(cg::Image::named(send ? "BackgroundFlitcastHowToReceive" : "BackgroundFlitcastHowToSend"));
    m_guideView->setAlpha(1);
    m_guideView->setHidden(false);
    m_acceptButton->setHidden(true);
    m_denyButton->setHidden(true);
    m_acceptButton->setEnabled(true);
    m_denyButton->setEnabled(true);
    m_acceptButton->setAlpha(1);
    m_cloudButton->setHidden(false);
    m_tipsLabel->setHidden(false);
    m_tableView->setAlpha(0);
    m_sendInfoThumbnailsView->setAlpha(0);

    auto radar = m_radarBackgroundImageView->frame();
    radar.origin.y = 36;
    m_radarBackgroundImageView->setFrame(radar);
    m_radarInnerImageView->setFrame(radar);
    auto button = m_cloudButton->frame();
    button.origin.y = 291;
    m_cloudButton->setFrame(button);
    m_cloudButton->setAlpha(1);
    auto line = m_lineImageView->frame();
    line.origin.y = 286;
    m_lineImageView->setFrame(line);
    FlitcastGuideView::spinRadar(*m_radarInnerImageView);
}

void NearbyViewController::placeInWindow()
{
    if (!isViewLoaded())
        return;
    auto root = view();
    auto window = root->window();
    if (!window)
        return;
    auto bounds = window->bounds();
    if (m_dimmingView->superview().get() == window.get())
        m_dimmingView->setFrame(bounds);
    // Below the status bar on the phone; a phone held sideways is lower than the overlay, which
    // then shrinks to the height left, so that every control stays on the screen.
    bool pad = dev::Device::current().isPad();
    double top = pad ? 0 : FlitcastGuideView::kStatusBarHeight;
    double scale = FlitcastGuideView::scaleToFit({ kWidth, kHeight }, bounds, top);
    double centreY = bounds.midY() + (pad ? 0 : 20);
    if (scale < 1 || centreY + kHeight / 2 > bounds.maxY())
        centreY = top + (bounds.height() - top) / 2;
    root->setCenter({ bounds.midX(), centreY });
    auto turn = FlitcastGuideView::rotationInKeyWindow(ui::Application::sharedApplication().statusBarOrientation());
    root->setTransform(scale < 1 ? turn.scaled(scale, scale) : turn);
}

void NearbyViewController::configRollSession()
{
    if (!m_sessionHandler)
        m_sessionHandler = RollSessionHandler::create(m_sessionFactory);
    // The blocks are in place before the session starts, so a device that connects at once is
    // answered with a role and listed.
    auto weak = weakSelf();
    m_sessionHandler->requestRoleBlock = [weak](const std::string&) {
        auto self = weak.lock();
        if (!self)
            return RollRoleSender;
        if (self->m_currentRequestSendPeedID)
            return RollRoleBusy;
        return self->m_type != NearbyModeSend ? RollRoleReceiver : RollRoleSender;
    };
    m_sessionHandler->availablePeersDidChangBlock = [weak](const ns::Dictionary&) {
        if (auto self = weak.lock())
            self->peersDidChange();
    };
    m_sessionHandler->signalBlcok
        = [weak](int signal, const ns::Data& thumbnail, const std::string& brief, const std::string& peerID) {
              auto self = weak.lock();
              if (!self)
                  return;
              if (signal == RollSignalRequest && self->m_type == NearbyModeReceive) {
                  self->askToReceiveDataFromPeerID(peerID, brief, thumbnail);
              } else if (signal == RollSignalDeny && self->m_type == NearbyModeReceive) {
                  // The sender accepted from could not send its content: nothing will come.
                  if (self->m_acceptedPeerID == peerID)
                      self->contentNotAdded(peerID, NotAdded::SenderSaidNo);
              } else if (signal == RollSignalAccept && self->m_type == NearbyModeSend) {
                  // Only a receiver this device asked gets the payload, and only once.
                  auto* state = self->m_sessionHandler->availablePeers().find(peerID);
                  if (!state || state->intValue() != RollPeerStateRequested || self->m_sentPeerIDs.count(peerID)) {
                      ns::log("Nearby: ignored an Accept from %@, which was not asked", peerID);
                      return;
                  }
                  auto data = self->needToSharedData();
                  self->m_sentPeerIDs.insert(peerID);
                  self->m_askedToWaitPeerIDs.erase(peerID);
                  if (data.isError()) {
                      self->m_sessionHandler->sendDataFailed({ peerID }, data.error());
                      return;
                  }
                  self->m_sessionHandler->sendData(data.value(), peerID);
              } else if (self->m_type == NearbyModeSend) {
                  self->senderHeard(signal, peerID);
              }
          };
    m_sessionHandler->receiveDataBlock = [weak](const ns::Data& content, const std::string& peerID) {
        if (auto self = weak.lock())
            self->receiveContent(content, peerID);
    };
    m_sessionHandler->sendDataFailedBlock = [](const std::vector<std::string>&, const ns::Error&) {
        TipBoxView::sharedTipBox()->labelText(ns::localizedString("NearbySendFailedTitle"),
            ns::localizedString("NearbySendFailedDetail"), "IconTipError.png", true);
    };
    auto handler = m_sessionHandler;
    ns::DispatchQueue::createSerial("loadFilesQueue")->async([handler] { handler->start(); });
}

void NearbyViewController::senderHeard(int signal, const std::string& peerID)
{
    switch (signal) {
    case RollSignalPleaseWait:
        // A receiver busy with another sender answers this device's request later.
        if (m_askedPeerIDs.count(peerID) && !m_sentPeerIDs.count(peerID))
            m_askedToWaitPeerIDs.insert(peerID);
        break;
    case RollSignalReady:
        // The receiver is free now: the request it put off goes again, as the person made it.
        if (m_askedToWaitPeerIDs.erase(peerID))
            m_sessionHandler->sendRequestToPeerIDs(
                { peerID }, needToSharedDataBrief(), m_sendObject ? m_sendObject->thumbnails() : nullptr);
        break;
    case RollSignalDeny:
    case RollSignalReceived:
        m_askedToWaitPeerIDs.erase(peerID);
        break;
    default:
        break;
    }
}

void NearbyViewController::peersDidChange()
{
    if (m_type == NearbyModeSend) {
        m_tableView->reloadData();
        reloadView();
        return;
    }
    // A received item that arrived whole (being decoded, waiting for its timetable, or on its way
    // into the store) keeps its request until it is stored or refused: the requester leaving
    // changes nothing of that.
    if (!m_currentRequestSendPeedID || m_decoding || m_receivedCourse || m_importing)
        return;
    // A receiver drops every sender from its table once it announced itself, so the table says
    // nothing about the requester: only its link does.
    auto session = m_sessionHandler ? m_sessionHandler->rollSession() : nullptr;
    auto connected = session ? session->connectedPeers() : std::vector<std::string> {};
    if (std::find(connected.begin(), connected.end(), *m_currentRequestSendPeedID) != connected.end())
        return;
    forgetRequest();
    // Nothing of the request that went is left on the overlay for the next one to stand over.
    returnToWaiting();
    tellWaitingPeersReady();
}

void NearbyViewController::forgetRequest()
{
    m_currentRequestSendPeedID.reset();
    m_acceptedPeerID.reset();
    cancelContentDeadline();
    m_currentSelectVeltraneIndex = kNoCourseWaiting;
}

void NearbyViewController::tellWaitingPeersReady()
{
    if (m_sessionHandler)
        m_sessionHandler->tellWaitingPeersReady();
}

void NearbyViewController::reloadView()
{
    if (m_type != NearbyModeSend || !m_sessionHandler)
        return;
    bool hasPeers = !m_sessionHandler->availablePeers().empty();
    if (hasPeers && m_tableView->alpha() == 0) {
        m_cloudButton->setTitle(ns::localizedString("NearbySendToSelectedPeer"), ui::ControlStateNormal);
        showNearbyPeersList();
    } else if (!hasPeers && m_tableView->alpha() == 1) {
        m_cloudButton->setTitle(ns::localizedString("NearbyCloudButtonCancelTitle"), ui::ControlStateNormal);
        hideNearbyList();
    }
}

void NearbyViewController::start()
{
    if (m_type != NearbyModeSend || !m_sessionHandler || m_sessionHandler->availablePeers().empty()) {
        close();
        return;
    }
    std::vector<std::string> selected;
    for (auto& [peer, state] : m_sessionHandler->availablePeers()) {
        if (state.intValue() == RollPeerStateSelected)
            selected.push_back(peer);
    }
    if (selected.empty())
        return;
    m_askedPeerIDs.insert(selected.begin(), selected.end());
    m_sessionHandler->sendRequestToPeerIDs(
        selected, needToSharedDataBrief(), m_sendObject ? m_sendObject->thumbnails() : nullptr);
}

ns::ErrorOr<ns::Data> NearbyViewController::needToSharedData() const
{
    if (!m_sendObject)
        return ns::Error::withDescription(ExchangePayloadErrorDomain, 1, "Nothing to send.");
    return ExchangePayload::encrypt(m_sendObject->data());
}

std::string NearbyViewController::needToSharedDataBrief() const
{
    return m_sendObject ? m_sendObject->brief() : std::string();
}

cg::Rect NearbyViewController::thumbnailFrame(cg::Size size, double centreX, double centreY)
{
    double height = kThumbnailHeight;
    double width = size.height > 0 ? size.width * height / size.height : 0;
    if (width > kThumbnailMaxWidth) {
        width = kThumbnailMaxWidth;
        height = size.width > 0 ? size.height * width / size.width : 0;
    }
    return { centreX - width / 2, centreY - height / 2, width, height };
}

void NearbyViewController::askToReceiveDataFromPeerID(
    const std::string& peerID, const std::string& brief, const ns::Data& thumbnail)
{
    // An overlay on its way out takes nothing more: the sender hears No at once.
    if (m_closing) {
        if (m_sessionHandler)
            m_sessionHandler->denyRequestFromPeerID(peerID);
        return;
    }
    if (m_currentRequestSendPeedID) {
        if (*m_currentRequestSendPeedID == peerID)
            return;
        // The overlay tells this sender when it is free again.
        auto& waiting = m_sessionHandler->waitingForConnectionPeerIDs();
        if (std::find(waiting.begin(), waiting.end(), peerID) == waiting.end())
            waiting.push_back(peerID);
        m_sessionHandler->pleaseWaitWithPeerID(peerID);
        return;
    }
    m_currentRequestSendPeedID = peerID;
    m_acceptedPeerID.reset();
    m_statusLabel->setText(brief);
    // A request without a picture shows none, whatever an earlier one showed. A picture is decoded
    // away from the main thread to the box it shows in, and shows only if its request is still the
    // one on screen by then.
    m_sendInfoThumbnailsView->setImage(nullptr);
    uint64_t request = ++m_requestsAsked;
    if (!thumbnail.isEmpty()) {
        double scale = ui::Screen::mainScreen().scale();
        QVPictureDecoder::decode(thumbnail, QVPictureDecoder::boxForPoints(kThumbnailMaxWidth, kThumbnailHeight, scale),
            scale, [weak = weakSelf(), request](std::shared_ptr<cg::Image> picture) {
                auto self = weak.lock();
                if (self && picture && self->m_requestsAsked == request && self->m_currentRequestSendPeedID)
                    self->showThumbnail(std::move(picture));
            });
    }
    showSendRequestInfo();
}

void NearbyViewController::showThumbnail(std::shared_ptr<cg::Image> picture)
{
    auto parent = m_sendInfoThumbnailsView->superview();
    double centreX = parent ? parent->bounds().width() / 2 : kWidth / 2;
    if (dev::Device::current().isPad())
        centreX -= 50;
    m_sendInfoThumbnailsView->setFrame(
        thumbnailFrame(picture->size(), centreX, m_sendInfoThumbnailsView->frame().midY()));
    m_sendInfoThumbnailsView->setImage(std::move(picture));
}

void NearbyViewController::acceptSendRequest()
{
    if (m_currentSelectVeltraneIndex == kNoCourseWaiting) {
        // One Accept per request: later taps before the content arrives do nothing.
        if (!m_currentRequestSendPeedID || m_acceptedPeerID)
            return;
        m_acceptedPeerID = m_currentRequestSendPeedID;
        m_sessionHandler->acceptRequestFromPeerID(*m_currentRequestSendPeedID);
        awaitContent(*m_acceptedPeerID);
        return;
    }
    if (m_courseInserted || !m_receivedCourse)
        return;
    m_courseInserted = true;
    stopAnswering(*m_acceptButton);
    ExchangeImporter::Destination destination;
    int row = m_currentSelectVeltraneIndex;
    if (row >= 1 && size_t(row) <= m_veltranes.size())
        destination.courseTimetable = m_veltranes[size_t(row - 1)];
    importPayload(std::make_shared<ExchangePayload>(ExchangePayload::withCourse(m_receivedCourse)),
        std::move(destination), m_receivedCourseSenderPeerID);
}

void NearbyViewController::importPayload(
    std::shared_ptr<ExchangePayload> payload, ExchangeImporter::Destination destination, const std::string& peerID)
{
    // The store may be held by another process: the insert waits for it on the data queue, and
    // the overlay stays alive meanwhile, saying what it does; the request is no longer answered.
    m_importing = true;
    m_statusLabel->setText(ns::localizedString("NearbyAddingReceivedItem"));
    for (auto* button : { m_acceptButton.get(), m_denyButton.get() })
        stopAnswering(*button);
    auto self = std::static_pointer_cast<NearbyViewController>(shared_from_this());
    ExchangeImporter::insertInBackground(
        std::move(payload), std::move(destination), [self, peerID](const std::optional<ns::Error>& error) {
            self->m_importing = false;
            // A session already stopped (the overlay was closed meanwhile) is not started again.
            bool linked = !self->m_closing && self->m_sessionHandler;
            if (error) {
                ns::log("Nearby: the received item was not stored: %@", error->localizedDescription());
                self->tellNotAdded(peerID, NotAdded::NotStored, linked);
            } else {
                // Only now is the content taken, and the sender hears it.
                if (linked)
                    self->m_sessionHandler->confirmReceiptFromPeerID(peerID);
                self->alertAddSuccess();
            }
            self->finishRequest();
        });
}

void NearbyViewController::tellNotAdded(const std::string& peerID, NotAdded why, bool linked)
{
    // The store's own words ("SQL failed: database is locked") mean nothing to the user and do not
    // fit the tip; the log keeps them. Content that cannot be read would be refused again: the
    // person hears that, not to try again.
    TipBoxView::sharedTipBox()->labelText(ns::localizedString("Add Failed"),
        ns::localizedString(why == NotAdded::Refused ? "NearbyRefusedContentDetail" : "NearbyAddFailedDetail"),
        "IconTipError.png", true);
    // The sender is not left sending: its item was not taken. A sender that said no itself knows;
    // an answer would only turn its "Not sent" into "Declined".
    if (linked && why != NotAdded::SenderSaidNo)
        m_sessionHandler->denyRequestFromPeerID(peerID);
}

void NearbyViewController::contentNotAdded(const std::string& peerID, NotAdded why)
{
    ns::log("Nearby: nothing was added of what %@ sent", peerID);
    cancelContentDeadline();
    tellNotAdded(peerID, why, !m_closing && m_sessionHandler);
    finishRequest();
}

void NearbyViewController::awaitContent(const std::string& peerID)
{
    // Content that never comes (the sender went quiet, or sent what this device does not read)
    // ends the request as refused content does, instead of leaving Accept answered for good.
    std::weak_ptr<NearbyViewController> weak = std::static_pointer_cast<NearbyViewController>(shared_from_this());
    auto timer = ns::Timer::createOnMonotonicClock(kContentDeadline, [weak, peerID](ns::Timer&) {
        auto self = weak.lock();
        if (self && self->m_acceptedPeerID == peerID && !self->m_closing)
            self->contentNotAdded(peerID, NotAdded::NeverCame);
    });
    ns::RunLoop::main()->addTimer(timer);
    cancelContentDeadline();
    m_contentDeadline = std::move(timer);
}

void NearbyViewController::cancelContentDeadline()
{
    if (auto timer = std::exchange(m_contentDeadline, nullptr))
        timer->invalidate();
}

void NearbyViewController::finishRequest()
{
    forgetRequest();
    m_receivedCourse = nullptr;
    // A sender that was asked to wait gets its turn: the overlay waits again and tells it so. With
    // nobody waiting, the overlay's work is done.
    bool someoneWaits = false;
    if (!m_closing && m_sessionHandler) {
        auto session = m_sessionHandler->rollSession();
        auto connected = session ? session->connectedPeers() : std::vector<std::string> {};
        for (auto& peer : m_sessionHandler->waitingForConnectionPeerIDs())
            someoneWaits = someoneWaits || std::find(connected.begin(), connected.end(), peer) != connected.end();
    }
    if (!someoneWaits) {
        close();
        return;
    }
    returnToWaiting();
    tellWaitingPeersReady();
}

void NearbyViewController::returnToWaiting()
{
    m_courseInserted = false;
    m_statusLabel->setText("");
    m_sendInfoThumbnailsView->setImage(nullptr);
    m_acceptButton->setEnabled(true);
    m_denyButton->setEnabled(true);
    hideSendRequestInfo();
}

void NearbyViewController::denyRequest()
{
    if (m_importing)
        return;
    close();
}

void NearbyViewController::receiveContent(const ns::Data& content, const std::string& peerID)
{
    if (m_type != NearbyModeReceive || m_closing)
        return;
    if (!m_acceptedPeerID || *m_acceptedPeerID != peerID || m_receivedCourse) {
        ns::log("Nearby: ignored content from %@, whose request was not accepted", peerID);
        return;
    }
    // The content is here: its request no longer waits on the clock.
    cancelContentDeadline();
    // One content is decoded at a time; of what arrives meanwhile only the latest waits its turn.
    if (m_decoding) {
        m_nextContent = std::make_pair(content, peerID);
        return;
    }
    // A payload at its bound is tens of thousands of classes: decoded off the main thread.
    m_decoding = true;
    std::weak_ptr<NearbyViewController> weak = std::static_pointer_cast<NearbyViewController>(shared_from_this());
    ExchangeImporter::payloadFromDataInBackground(content, [weak, peerID](std::shared_ptr<ExchangePayload> payload) {
        auto self = weak.lock();
        if (!self)
            return;
        self->m_decoding = false;
        self->receiveDecodedContent(std::move(payload), peerID);
        if (auto next = std::exchange(self->m_nextContent, std::nullopt))
            self->receiveContent(next->first, next->second);
    });
}

void NearbyViewController::receiveDecodedContent(std::shared_ptr<ExchangePayload> payload, const std::string& peerID)
{
    // The overlay may have closed, or taken another request, while the content was decoded.
    if (m_closing || !m_acceptedPeerID || *m_acceptedPeerID != peerID || m_receivedCourse)
        return;
    if (!payload) {
        // Refused content (a cycle, past a bound, not a payload) ends the request as a store that
        // failed does: the person is told, the sender hears no, and the overlay is free again.
        contentNotAdded(peerID, NotAdded::Refused);
        return;
    }
    // The request is answered: nothing more is imported from anyone for it.
    m_acceptedPeerID.reset();
    std::string senderName = m_sessionHandler ? m_sessionHandler->displayNameForPeerID(peerID) : std::string();
    ExchangeImporter::Destination destination;
    switch (payload->kind()) {
    case ExchangePayload::Kind::Timetable:
    case ExchangePayload::Kind::Exam:
        break;
    case ExchangePayload::Kind::Courses:
        destination.newTimetableName = ExchangeImporter::newTimetableName(ExchangeImporter::Route::Nearby, senderName);
        break;
    case ExchangePayload::Kind::Course:
        m_receivedCourse = payload->course();
        m_receivedCourseSender = senderName;
        m_receivedCourseSenderPeerID = peerID;
        m_sendInfoThumbnailsView->setImage(nullptr);
        m_statusLabel->setText("");
        m_tableView->setAlpha(1);
        m_cloudLabel->setAlpha(0);
        updateVeltranes();
        return;
    }
    importPayload(std::move(payload), std::move(destination), peerID);
}

void NearbyViewController::updateVeltranes()
{
    auto header = m_tableView->tableHeaderView();
    if (header && header->subviews().empty()) {
        auto bounds = header->bounds();
        auto label = overlayLabel({ 0, bounds.height() - 30, bounds.width(), 25 }, 15);
        label->setText(ns::localizedString("NearbySelectedVeltraneToAddCourse"));
        header->addSubview(label);
    }
    m_veltranes.clear();
    if (auto context = DataHandler::applicationMainContext()) {
        auto request = cd::FetchRequest::withEntityName("Veltrane");
        request.sortDescriptors = { { "displayOrder", true }, { "createdAt", false } };
        auto fetched = context->executeFetchRequest(request);
        if (fetched.isError()) {
            ns::log("Nearby: the timetables cannot be read: %@", fetched.error().localizedDescription());
        } else {
            for (auto& object : fetched.value()) {
                if (auto table = std::dynamic_pointer_cast<Veltrane>(object))
                    m_veltranes.push_back(table);
            }
        }
    }
    m_currentSelectVeltraneIndex = 0;
    if (auto current = DataHandler::currentTable()) {
        for (size_t i = 0; i < m_veltranes.size(); ++i) {
            if (m_veltranes[i]->tableID() == current->tableID()) {
                m_currentSelectVeltraneIndex = int(i + 1);
                break;
            }
        }
    }
    m_tableView->reloadData();
}

int NearbyViewController::numberOfRows(ui::TableView&, int)
{
    if (m_receivedCourse)
        return int(m_veltranes.size() + 1);
    if (m_type == NearbyModeSend && m_sessionHandler)
        return int(m_sessionHandler->availablePeers().size());
    return 0;
}

std::shared_ptr<ui::TableViewCell> NearbyViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    auto cell = table.dequeueReusableCell(kCellIdentifier);
    if (!cell) {
        cell = NearbyCardCell::create(kCellIdentifier);
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
    }
    cell->setAccessoryType(ui::TableViewCellAccessory::None);
    cell->detailTextLabel()->setText("");
    if (m_receivedCourse) {
        int row = path.row;
        if (row == 0)
            cell->textLabel()->setText(ns::localizedString("VeltraneDefaultVeltraneName"));
        else if (size_t(row) <= m_veltranes.size())
            cell->textLabel()->setText(m_veltranes[size_t(row - 1)]->tableName());
        if (row == m_currentSelectVeltraneIndex)
            cell->setAccessoryType(ui::TableViewCellAccessory::Checkmark);
        return cell;
    }
    if (!m_sessionHandler)
        return cell;
    auto& peers = m_sessionHandler->availablePeers();
    if (path.row < 0 || size_t(path.row) >= peers.size())
        return cell;
    auto it = peers.begin();
    std::advance(it, path.row);
    cell->textLabel()->setText(m_sessionHandler->displayNameForPeerID(it->first));
    switch (it->second.intValue()) {
    case RollPeerStateSelected:
        cell->setAccessoryType(ui::TableViewCellAccessory::Checkmark);
        break;
    case RollPeerStateRequested:
        cell->detailTextLabel()->setText(ns::localizedString("NearbySendingStateRequested"));
        break;
    case RollPeerStateDenied:
        cell->detailTextLabel()->setText(ns::localizedString("NearbySendingStateDenied"));
        break;
    case RollPeerStateSending:
        cell->detailTextLabel()->setText(ns::localizedString("NearbySendingStateSending"));
        break;
    case RollPeerStateFailed:
        cell->detailTextLabel()->setText(ns::localizedString("NearbySendingStateFailed"));
        break;
    default:
        break;
    }
    return cell;
}

void NearbyViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    table.deselectRow(path, false);
    if (m_receivedCourse) {
        if (path.row >= 0 && size_t(path.row) <= m_veltranes.size() && !m_courseInserted) {
            m_currentSelectVeltraneIndex = path.row;
            table.reloadData();
        }
        return;
    }
    if (m_type != NearbyModeSend || !m_sessionHandler)
        return;
    auto& peers = m_sessionHandler->availablePeers();
    if (path.row < 0 || size_t(path.row) >= peers.size())
        return;
    auto it = peers.begin();
    std::advance(it, path.row);
    std::string peer = it->first;
    int state = it->second.intValue();
    // A receiver busy with another sender can be picked too: it puts the request off and is asked
    // again when it says it is free.
    if (state == RollPeerStateIdle || state == RollPeerStateWaiting)
        m_sessionHandler->selectPeerID(peer);
    else if (state == RollPeerStateSelected)
        m_sessionHandler->deselectPeerID(peer);
}

void NearbyViewController::willDisplayCell(ui::TableView& table, ui::TableViewCell& cell, ui::IndexPath path)
{
    if (&table != m_tableView.get() || dev::Device::current().compareSystemVersion("7.0") < 0)
        return;
    int rows = numberOfRows(table, 0);
    auto bounds = cell.bounds();
    auto background = ui::View::create(bounds);
    background->setBackgroundColor(cg::Color::clear());
    auto shape = ui::View::create({ 10, 0, bounds.width() - 20, bounds.height() });
    shape->setBackgroundColor(cg::Color::whiteColor());
    bool first = path.row == 0, last = path.row == rows - 1;
    // The rows make one rounded card: the first rounds its top corners, the last its bottom ones.
    if (first || last) {
        shape->layer()->setCornerRadius(5);
        shape->layer()->setMaskedCorners((first ? cg::RectCornerTopLeft | cg::RectCornerTopRight : 0u)
            | (last ? cg::RectCornerBottomLeft | cg::RectCornerBottomRight : 0u));
    }
    background->addSubview(shape);
    if (!last) {
        double hairline = 1 / std::max(1.0, dev::Device::current().screenScale());
        auto separator = ui::View::create({ 20, bounds.height() - hairline, bounds.width() - 30, hairline });
        separator->setBackgroundColor(table.separatorColor());
        background->addSubview(separator);
    }
    cell.setBackgroundView(background);
    // The shape is the row: nothing of the cell's own shows beside it.
    cell.setBackgroundColor(cg::Color::clear());
}

void NearbyViewController::showNearbyPeersList()
{
    auto self = std::static_pointer_cast<NearbyViewController>(shared_from_this());
    ui::View::animate(kPanelDuration, [self] {
        moveBy(*self->m_radarBackgroundImageView, -kRadarShift);
        moveBy(*self->m_radarInnerImageView, -kRadarShift);
        moveBy(*self->m_cloudButton, kButtonShift);
        moveBy(*self->m_lineImageView, kButtonShift);
        for (ui::View* view : std::initializer_list<ui::View*> { self->m_cloudLabel.get(), self->m_tipsLabel.get(),
                 self->m_helpButton.get(), self->m_statusLabel.get(), self->m_guideView.get() })
            view->setAlpha(0);
        self->m_tableView->setAlpha(1);
    });
}

void NearbyViewController::hideNearbyList()
{
    auto self = std::static_pointer_cast<NearbyViewController>(shared_from_this());
    ui::View::animate(kPanelDuration, [self] {
        moveBy(*self->m_radarBackgroundImageView, kRadarShift);
        moveBy(*self->m_radarInnerImageView, kRadarShift);
        moveBy(*self->m_cloudButton, -kButtonShift);
        moveBy(*self->m_lineImageView, -kButtonShift);
        for (ui::View* view : std::initializer_list<ui::View*> { self->m_cloudLabel.get(), self->m_tipsLabel.get(),
                 self->m_helpButton.get(), self->m_statusLabel.get() })
            view->setAlpha(1);
        self->m_tableView->setAlpha(0);
        self->m_guideView->setAlpha(0);
    });
}

void NearbyViewController::showSendRequestInfo()
{
    m_acceptButton->setHidden(false);
    m_denyButton->setHidden(false);
    m_acceptButton->setAlpha(0);
    m_denyButton->setAlpha(0);
    for (ui::View* view : std::initializer_list<ui::View*> { m_tableView.get(), m_cloudLabel.get(), m_guideView.get(),
             m_helpButton.get(), m_sendInfoThumbnailsView.get() })
        view->setAlpha(0);
    m_tipsLabel->setHidden(true);
    auto self = std::static_pointer_cast<NearbyViewController>(shared_from_this());
    ui::View::animate(kPanelDuration, [self] {
        moveBy(*self->m_radarBackgroundImageView, -kRadarShift);
        moveBy(*self->m_radarInnerImageView, -kRadarShift);
        moveBy(*self->m_lineImageView, kButtonShift);
        moveBy(*self->m_cloudButton, kButtonShift);
        self->m_cloudButton->setAlpha(0);
        self->m_statusLabel->setAlpha(1);
        self->m_sendInfoThumbnailsView->setAlpha(1);
        self->m_acceptButton->setAlpha(1);
        self->m_denyButton->setAlpha(1);
    });
}

void NearbyViewController::hideSendRequestInfo()
{
    m_tipsLabel->setHidden(false);
    m_sendInfoThumbnailsView->setAlpha(0);
    m_statusLabel->setAlpha(0);
    m_guideView->setAlpha(1);
    m_cloudLabel->setAlpha(1);
    if (auto header = m_tableView->tableHeaderView()) {
        for (auto& subview : std::vector(header->subviews()))
            subview->removeFromSuperview();
    }
    auto self = std::static_pointer_cast<NearbyViewController>(shared_from_this());
    ui::View::animate(kPanelDuration, [self] {
        moveBy(*self->m_radarBackgroundImageView, kRadarShift);
        moveBy(*self->m_radarInnerImageView, kRadarShift);
        moveBy(*self->m_lineImageView, -kButtonShift);
        moveBy(*self->m_cloudButton, -kButtonShift);
        self->m_cloudButton->setAlpha(1);
        self->m_tipsLabel->setAlpha(1);
        self->m_helpButton->setAlpha(1);
        self->m_tableView->setAlpha(0);
        self->m_acceptButton->setAlpha(0);
        self->m_denyButton->setAlpha(0);
    });
}

void NearbyViewController::alertAddSuccess()
{
    TipBoxView::sharedTipBox()->labelText(ns::localizedString("Add Succeed"), "", "IconTipCheck.png", true);
}

void NearbyViewController::showFlitcastGuideView()
{
    auto window = isViewLoaded() ? view()->window() : nullptr;
    if (!window)
        return;
    auto guide = FlitcastGuideView::create(window->bounds(), false);
    guide->setAlpha(0);
    window->addSubview(guide);
    ui::View::animate(0.2, [guide] { guide->setAlpha(1); });
}

void NearbyViewController::close()
{
    if (m_closing)
        return;
    m_closing = true;
    // Every sender that asked and was not answered hears No before the overlay leaves the air: the
    // request on screen (an item being stored answers for itself once the store did), and those
    // told to wait.
    if (m_type == NearbyModeReceive && m_sessionHandler) {
        if (m_currentRequestSendPeedID && !m_importing)
            m_sessionHandler->denyRequestFromPeerID(*m_currentRequestSendPeedID);
        m_sessionHandler->denyWaitingPeers();
    }
    auto self = std::static_pointer_cast<NearbyViewController>(shared_from_this());
    auto root = view();
    auto dimming = m_dimmingView;
    ui::View::animate(
        kFadeDuration,
        [root, dimming] {
            root->setAlpha(0);
            dimming->setAlpha(0);
        },
        [self, root, dimming](bool) {
            self->beginAppearanceTransition(false, true);
            root->removeFromSuperview();
            dimming->removeFromSuperview();
            if (auto header = self->m_tableView->tableHeaderView()) {
                for (auto& subview : std::vector(header->subviews()))
                    subview->removeFromSuperview();
            }
            self->endAppearanceTransition();
        });
}

void NearbyViewController::viewWillDisappear(bool)
{
    if (m_sessionHandler) {
        auto handler = m_sessionHandler;
        ns::DispatchQueue::createSerial("loadFilesQueue")->async([handler] { handler->stop(); });
    }
    m_sendInfoThumbnailsView->setImage(nullptr);
    forgetRequest();
    m_receivedCourse = nullptr;
}

void NearbyViewController::viewDidDisappear(bool)
{
    if (auto delegate = m_delegate.lock())
        delegate->didCloseViewNearbyViewController(*this);
}
