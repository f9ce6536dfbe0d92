#pragma once

#include "dev/PeerSession.h"
#include "ns/Data.h"
#include "ns/DispatchQueue.h"
#include "ns/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg {
class Image;
}

enum RollSignal : int {
    RollSignalRequest = 0,
    RollSignalAccept = 1,
    RollSignalDeny = 2,
    RollSignalReceived = 3,
    RollSignalPleaseWait = 4,
    RollSignalSender = 5,
    RollSignalReady = 6,
};

enum RollPeerState : int {
    RollPeerStateIdle = 0,
    RollPeerStateSelected = 1,
    RollPeerStateRequested = 2,
    RollPeerStateDenied = 3,
    RollPeerStateSending = 4,
    RollPeerStateDone = 5,
    RollPeerStateWaiting = 6,
    // The content could not go to the peer (too large for the air, or the link went).
    RollPeerStateFailed = 7,
};

enum RollRole : int {
    RollRoleSender = 0,
    RollRoleReceiver = 1,
    // A receiver already handling a request.
    RollRoleBusy = 2,
};

// The nearby link of the exchange screen: finds devices of the same application, connects to each,
// keeps a table of the connected peers and their progress, and carries small signals and one
// content message (the encrypted payload, as opaque bytes). What a signal means to the user is the
// screen's business, told through four blocks.
//
// Messages are keyed archives of dictionaries: {"signal", "brief"?, "thumbnails"? (base64 of a PNG),
// "userInfo"} or {"content", "userInfo"}. Messages from peers are untrusted: one that does not
// unarchive into such a dictionary, or whose parts are of another kind or too large, is dropped
// with a log line.
//
// The handler lives on the main thread; start and stop called from another thread do their work
// there, on a later turn.
class RollSessionHandler : public std::enable_shared_from_this<RollSessionHandler> {
public:
    static constexpr const char* kSessionID = "com.quorv.veltrane";
    // The key of device.plist that names the folder of the air the device shares with others.
    static constexpr const char* kNearbyAirKey = "nearbyAir";
    static constexpr double kConnectTimeout = 15;
    // Largest brief text and base64 thumbnail accepted from a peer.
    static constexpr size_t kMaxBriefLength = 64 * 1024;
    static constexpr size_t kMaxThumbnailLength = 2 * 1024 * 1024;
    // Largest message accepted from a peer: a payload, or a request with the largest brief and
    // picture, with room for the archive around them. A longer one is dropped unread.
    static constexpr size_t kMaxMessageLength = 10 * 1024 * 1024 + 64 * 1024;

    using SessionFactory = std::function<std::shared_ptr<dev::PeerSession>(const std::string& sessionID)>;
    // The default factory uses the air the device names, else an air no one else is in.
    static std::shared_ptr<RollSessionHandler> create(SessionFactory = {});

    std::function<void(const ns::Dictionary& peers)> availablePeersDidChangBlock;
    std::function<void(const ns::Data& content, const std::string& peerID)> receiveDataBlock;
    // `thumbnail` holds the bytes of the picture a request brings, not decoded (empty when none).
    std::function<void(int signal, const ns::Data& thumbnail, const std::string& brief, const std::string& peerID)>
        signalBlcok;
    std::function<RollRole(const std::string& peerID)> requestRoleBlock;
    // Content that could not be sent: the peers it was for are marked failed and told no.
    std::function<void(const std::vector<std::string>& peerIDs, const ns::Error&)> sendDataFailedBlock;

    // Peer id to RollPeerState (a number), in the order peers joined.
    ns::Dictionary& availablePeers() { return m_availablePeers; }
    std::vector<std::string>& waitingForConnectionPeerIDs() { return m_waiting; }
    std::shared_ptr<dev::PeerSession> rollSession();

    void start();
    void stop();

    void selectPeerID(const std::string& peerID);
    void deselectPeerID(const std::string& peerID);
    void updatePeerID(const std::string& peerID, RollPeerState);
    void updatePeerIDs(const std::vector<std::string>& peerIDs, RollPeerState);
    std::string displayNameForPeerID(const std::string& peerID);

    void sendSignal(RollSignal, const std::vector<std::string>& peedIDs, const std::optional<std::string>& brief = {},
        const std::shared_ptr<cg::Image>& thumbnails = nullptr);
    void sendRequestToPeerID(const std::string& peerID, const std::optional<std::string>& brief,
        const std::shared_ptr<cg::Image>& thumbnails);
    void sendRequestToPeerIDs(const std::vector<std::string>& peerIDs, const std::optional<std::string>& brief,
        const std::shared_ptr<cg::Image>& thumbnails);
    void acceptRequestFromPeerID(const std::string& peerID);
    void denyRequestFromPeerID(const std::string& peerID);
    void pleaseWaitWithPeerID(const std::string& peerID);
    // Tells the sender that its content was taken. The handler never confirms by itself: the
    // screen calls this for content it keeps, and for nothing it discards.
    void confirmReceiptFromPeerID(const std::string& peerID);
    // Tells every peer that was asked to wait, and is still connected, that this device is free
    // again, once each; the waiting list is empty afterwards.
    void tellWaitingPeersReady();
    // Tells every peer that was asked to wait, and is still connected, that its request is refused
    // (this device leaves without taking it); the waiting list is empty afterwards.
    void denyWaitingPeers();
    void sendData(const ns::Data& content, const std::string& peerID);
    void sendData(const ns::Data& content, const std::vector<std::string>& peerIDs);
    // Content that cannot go: the receivers hear no, their rows read failed, and
    // sendDataFailedBlock is told.
    void sendDataFailed(const std::vector<std::string>& peerIDs, const ns::Error&);

    // The session's callbacks; public so tests may drive them directly.
    void peerDidChangeState(const std::string& peerID, dev::PeerState);
    void receiveData(const ns::Data& message, const std::string& peerID);
    // Whether long messages are still being read (their handling, and that of whatever came after
    // them, follows on the receiving thread).
    bool isReadingMessages() const { return m_messagesBeingRead > 0; }
    void sessionDidFail();

private:
    explicit RollSessionHandler(SessionFactory);
    void startOnMainThread();
    void stopOnMainThread();
    ns::ErrorOr<void> send(const ns::Dictionary& message, const std::vector<std::string>& peerIDs);
    void tellPeersChanged();
    void answerWaitingPeers(RollSignal);
    static ns::Dictionary userInfo();
    void handleMessage(const ns::Dictionary&, const std::string& peerID);
    void applyPeerState(const std::string& peerID, dev::PeerState);
    // Runs `read` on the read queue, then `handle` back on this thread, after everything given
    // here before it.
    void inTurn(std::function<void(RollSessionHandler&)> handle, std::function<void()> read = {});

    SessionFactory m_factory;
    std::shared_ptr<dev::PeerSession> m_session;
    ns::Dictionary m_availablePeers;
    std::vector<std::string> m_waiting;
    // Long messages are read here, away from the thread the session delivers on; what the session
    // delivers after one waits here for its turn. Counted, and how often the handler stopped (what a
    // stopped session delivered is dropped).
    std::shared_ptr<ns::DispatchQueue> m_readQueue;
    int m_messagesBeingRead { 0 };
    uint64_t m_readsStopped { 0 };
};
