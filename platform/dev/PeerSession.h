#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dev {

// What a session reports about one nearby peer.
enum class PeerState {
    Available, // a device of the same session id was found
    Unavailable, // it went away
    Connected,
    Disconnected,
    Connecting,
};

const char* peerStateName(PeerState);

// A session of the nearby link: devices that make a session of the same id available find each
// other, connect in pairs and send each other whole messages reliably and in order. Every device is
// both advertiser and browser (peer mode).
//
// The session delivers everything through its callbacks on the main run loop, one turn after the
// event, never from inside a call of its own API. It lives on the main thread: call it there.
//
// The "air" the devices share is a medium: an in-process air for tests (InProcessAir) or a folder of
// Unix-domain sockets between processes (SocketAir). A session belongs to the air that made it.
class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    // Messages above this size are refused by the sender and drop the link when received.
    static constexpr size_t kMaxMessageSize = 16 * 1024 * 1024;
    // What the messages still coming in on all the links of a session may hold together; a link
    // whose next chunk would pass it is dropped. Many peers streaming at once hold no more than
    // this, and thirty requests that each bring a picture at its bound still fit.
    static constexpr size_t kMaxUnfinishedBytes = 96 * 1024 * 1024;
    // A connection attempt that nobody answers fails after this many seconds unless the caller gives
    // another time-out.
    static constexpr double kDefaultConnectTimeout = 15;

    struct Callbacks {
        std::function<void(const std::string& peerID, PeerState)> peerChangedState;
        // A peer asks to connect; answer with acceptConnectionFromPeer or denyConnectionFromPeer.
        std::function<void(const std::string& peerID)> connectionRequest;
        std::function<void(const std::string& peerID, const ns::Error&)> connectionFailed;
        std::function<void(const ns::Data&, const std::string& peerID)> receivedData;
        // The session broke down: it is unavailable and has no links any more.
        std::function<void(const ns::Error&)> failed;
    };

    virtual ~PeerSession();

    const std::string& sessionID() const { return m_sessionID; }
    // Random decimal digits, new for every session object.
    const std::string& peerID() const { return m_peerID; }
    const std::string& displayName() const { return m_displayName; }

    void setCallbacks(Callbacks callbacks) { m_callbacks = std::move(callbacks); }

    // Advertising and browsing. Going unavailable keeps the links that exist.
    virtual void setAvailable(bool) = 0;
    virtual bool isAvailable() const = 0;

    virtual void connectToPeer(const std::string& peerID, double timeout = kDefaultConnectTimeout) = 0;
    virtual ns::ErrorOr<void> acceptConnectionFromPeer(const std::string& peerID) = 0;
    virtual void denyConnectionFromPeer(const std::string& peerID) = 0;

    // Sends one message to each listed peer that is connected. Fails, sending nothing, when a peer is
    // not connected or the message is too large.
    virtual ns::ErrorOr<void> sendData(const ns::Data&, const std::vector<std::string>& peerIDs) = 0;

    // The name a peer announced, or empty for a peer this session never heard from.
    virtual std::string displayNameForPeer(const std::string& peerID) const = 0;
    virtual std::vector<std::string> connectedPeers() const = 0;
    virtual void disconnectFromAllPeers() = 0;

protected:
    PeerSession(std::string sessionID, std::string displayName);

    // Each reports on the next turn of the main run loop, if the session is still alive then.
    void reportState(const std::string& peerID, PeerState);
    void reportConnectionRequest(const std::string& peerID);
    void reportConnectionFailed(const std::string& peerID, ns::Error);
    void reportData(ns::Data, const std::string& peerID);
    void reportFailure(ns::Error);

    static ns::Error error(int code, std::string description);

private:
    void later(std::function<void(PeerSession&)>);

    std::string m_sessionID;
    std::string m_peerID;
    std::string m_displayName;
    Callbacks m_callbacks;
};

// Error codes of the domain "dev.PeerSession".
enum PeerSessionError : int {
    PeerSessionNotConnected = 1,
    PeerSessionMessageTooLarge = 2,
    PeerSessionConnectionTimedOut = 3,
    PeerSessionConnectionDenied = 4,
    PeerSessionConnectionFailed = 5,
    PeerSessionFailed = 6,
    PeerSessionUnavailable = 7,
};

inline constexpr const char* kPeerSessionErrorDomain = "dev.PeerSession";

} // namespace dev
