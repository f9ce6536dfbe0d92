#pragma once

#include "exchange/ExchangeImporter.h"
#include "exchange/RollSessionHandler.h"
#include "ns/NotificationCenter.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <climits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ui {
class Button;
class ImageView;
class Label;
class Window;
} // namespace ui
namespace ns {
class DispatchQueue;
class Timer;
} // namespace ns
class Course;
class NearbySendObject;
class NearbyViewController;
class Veltrane;

enum NearbyMode : int { NearbyModeSend = 0, NearbyModeReceive = 1 };

class NearbyViewControllerDelgate {
public:
    virtual ~NearbyViewControllerDelgate() = default;
    virtual void didCloseViewNearbyViewController(NearbyViewController&) { }
};

// The overlay through which a timetable, a course or an exam goes to a nearby device, or comes from
// one. It lies over the application window (it is not presented): the opener sets the mode, the
// send object and itself as delegate, then calls showInWindow(). The overlay runs its own nearby
// session while it is shown, confirms an import with the tip box, and tells the delegate when it
// has gone.
//
// Peers are untrusted: content is imported only from the peer whose request the user accepted, and
// only after Accept; the payload goes only to a peer this device asked, and only once.
class NearbyViewController : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    static constexpr int kNoCourseWaiting = INT_MAX;
    static constexpr double kWidth = 320;
    static constexpr double kHeight = 410;
    // How long an accepted request waits for its content, in seconds: far longer than the largest
    // content a peer takes needs over the air.
    static constexpr double kContentDeadline = 60;
    static constexpr double kFadeDuration = 0.25;
    static constexpr double kPanelDuration = 0.5;
    // A request's picture is shown this high, and at most this wide.
    static constexpr double kThumbnailHeight = 160;
    static constexpr double kThumbnailMaxWidth = 260;

    NearbyViewController();
    ~NearbyViewController() override;

    int type() const { return m_type; }
    void setType(int type) { m_type = type; }
    const std::shared_ptr<NearbySendObject>& sendObject() const { return m_sendObject; }
    void setSendObject(std::shared_ptr<NearbySendObject> object) { m_sendObject = std::move(object); }
    void setDelegate(std::weak_ptr<NearbyViewControllerDelgate> delegate) { m_delegate = std::move(delegate); }

    // The session the overlay runs; tests hand in one on an air of their own.
    void setSessionFactory(RollSessionHandler::SessionFactory factory) { m_sessionFactory = std::move(factory); }

    // Adds the overlay (and its dimming view) to the window and runs its appearance.
    void showInWindow(const std::shared_ptr<ui::Window>&);

    // Actions of the controls.
    void start();
    void acceptSendRequest();
    void denyRequest();
    void showFlitcastGuideView();
    void close();

    // Steps of the overlay.
    // `thumbnail` is the request's picture as it came (not decoded; empty when none).
    void askToReceiveDataFromPeerID(const std::string& peerID, const std::string& brief, const ns::Data& thumbnail);
    void alertAddSuccess();
    void updateVeltranes();
    void reloadView();
    void showNearbyPeersList();
    void hideNearbyList();
    void showSendRequestInfo();
    void hideSendRequestInfo();
    ns::ErrorOr<ns::Data> needToSharedData() const;
    std::string needToSharedDataBrief() const;

    const std::shared_ptr<RollSessionHandler>& sessionHandler() const { return m_sessionHandler; }
    const std::optional<std::string>& currentRequestSendPeedID() const { return m_currentRequestSendPeedID; }
    int currentSelectVeltraneIndex() const { return m_currentSelectVeltraneIndex; }
    const std::shared_ptr<Course>& receivedCourse() const { return m_receivedCourse; }
    const std::vector<std::shared_ptr<Veltrane>>& veltranes() const { return m_veltranes; }
    const std::shared_ptr<ui::View>& dimmingView() const { return m_dimmingView; }

    const std::shared_ptr<ui::ImageView>& radarBackgroundImageView() const { return m_radarBackgroundImageView; }
    const std::shared_ptr<ui::ImageView>& radarInnerImageView() const { return m_radarInnerImageView; }
    const std::shared_ptr<ui::ImageView>& lineImageView() const { return m_lineImageView; }
    const std::shared_ptr<ui::Label>& statusLabel() const { return m_statusLabel; }
    const std::shared_ptr<ui::Button>& cloudButton() const { return m_cloudButton; }
    const std::shared_ptr<ui::Button>& acceptButton() const { return m_acceptButton; }
    const std::shared_ptr<ui::Button>& denyButton() const { return m_denyButton; }
    const std::shared_ptr<ui::Button>& closeButton() const { return m_closeButton; }
    const std::shared_ptr<ui::Label>& cloudLabel() const { return m_cloudLabel; }
    const std::shared_ptr<ui::Label>& tipsLabel() const { return m_tipsLabel; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<ui::ImageView>& guideView() const { return m_guideView; }
    const std::shared_ptr<ui::ImageView>& sendInfoThumbnailsView() const { return m_sendInfoThumbnailsView; }
    const std::shared_ptr<ui::Button>& helpButton() const { return m_helpButton; }

    // The picture view's frame for a request picture of `size`, centred on `centre` (its parent's
    // horizontal centre, 50 points further left on the pad, and the view's own vertical centre).
    static cg::Rect thumbnailFrame(cg::Size pictureSize, double centreX, double centreY);

    // Table.
    int numberOfRows(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;
    void willDisplayCell(ui::TableView&, ui::TableViewCell&, ui::IndexPath) override;

    std::string className() const override { return "NearbyViewController"; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    // Shows a request's decoded picture, its frame fitted to the picture's shape.
    void showThumbnail(std::shared_ptr<cg::Image>);
    void configViews();
    void configRollSession();
    // Centres the overlay (and spreads its dimming over) the window as it is now seen.
    void placeInWindow();
    void peersDidChange();
    // What a receiver answered this device (send mode).
    void senderHeard(int signal, const std::string& peerID);
    void receiveContent(const ns::Data&, const std::string& peerID);
    void receiveDecodedContent(std::shared_ptr<ExchangePayload>, const std::string& peerID);
    void forgetRequest();
    // Stores a received item off the main thread; then confirms it to `peerID` and says Added, or
    // says it failed, and closes.
    void importPayload(std::shared_ptr<ExchangePayload>, ExchangeImporter::Destination, const std::string& peerID);
    // After an import: back to waiting when a sender waits for this overlay, else close.
    void finishRequest();
    // Why nothing of a request was added, as the person is told; a sender that said no itself is
    // not answered.
    enum class NotAdded { NotStored, Refused, NeverCame, SenderSaidNo };
    // Says that what `peerID` sent was not added, and why, and tells the sender no while it is
    // linked.
    void tellNotAdded(const std::string& peerID, NotAdded, bool linked);
    // Ends the accepted request from `peerID` with nothing added: refused or missing content.
    void contentNotAdded(const std::string& peerID, NotAdded);
    void awaitContent(const std::string& peerID);
    void cancelContentDeadline();
    void returnToWaiting();
    void tellWaitingPeersReady();
    std::weak_ptr<NearbyViewController> weakSelf();

    int m_type { NearbyModeSend };
    std::shared_ptr<NearbySendObject> m_sendObject;
    std::weak_ptr<NearbyViewControllerDelgate> m_delegate;
    RollSessionHandler::SessionFactory m_sessionFactory;

    std::shared_ptr<ui::ImageView> m_backgroundImageView;
    std::shared_ptr<ui::ImageView> m_radarBackgroundImageView;
    std::shared_ptr<ui::ImageView> m_radarInnerImageView;
    std::shared_ptr<ui::ImageView> m_lineImageView;
    std::shared_ptr<ui::Label> m_statusLabel;
    std::shared_ptr<ui::Button> m_cloudButton;
    std::shared_ptr<ui::Button> m_acceptButton;
    std::shared_ptr<ui::Button> m_denyButton;
    std::shared_ptr<ui::Button> m_closeButton;
    std::shared_ptr<ui::Label> m_cloudLabel;
    std::shared_ptr<ui::Label> m_tipsLabel;
    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<ui::ImageView> m_guideView;
    std::shared_ptr<ui::ImageView> m_sendInfoThumbnailsView;
    std::shared_ptr<ui::Button> m_helpButton;
    std::shared_ptr<ui::View> m_dimmingView;

    std::shared_ptr<RollSessionHandler> m_sessionHandler;
    std::optional<std::string> m_currentRequestSendPeedID;
    // Requests put on screen so far: a picture decoded for an earlier one is not shown.
    uint64_t m_requestsAsked { 0 };
    // The requester the user accepted, until its content arrives: the only peer whose content is
    // imported.
    std::optional<std::string> m_acceptedPeerID;
    // Ends the accepted request when its content has not come in time.
    std::shared_ptr<ns::Timer> m_contentDeadline;
    // Receivers the payload went to: each gets it once, whatever it answers later.
    std::set<std::string> m_sentPeerIDs;
    // Receivers this device asked, and those of them that asked it to wait: these are asked again
    // when they say they are free.
    std::set<std::string> m_askedPeerIDs;
    std::set<std::string> m_askedToWaitPeerIDs;
    // A received item is being stored: its request holds the overlay until the store answered.
    bool m_importing { false };
    // A content is being decoded, and the latest that arrived meanwhile.
    bool m_decoding { false };
    std::optional<std::pair<ns::Data, std::string>> m_nextContent;
    std::vector<std::shared_ptr<Veltrane>> m_veltranes;
    std::shared_ptr<Course> m_receivedCourse;
    std::string m_receivedCourseSender;
    std::string m_receivedCourseSenderPeerID;
    int m_currentSelectVeltraneIndex { kNoCourseWaiting };
    bool m_courseInserted { false };
    bool m_closing { false };
    ns::NotificationObserver m_statusBarObserver;
};
