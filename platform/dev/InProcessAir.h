#pragma once

#include "dev/PeerSession.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace dev {

class InProcessSession;

// An air inside one process, for tests: sessions made by one air find each other by session id,
// and everything they report goes through the main run loop in order, so a test that runs the loop
// (or advances the virtual clock) sees a deterministic conversation. Faults can be injected.
class InProcessAir : public std::enable_shared_from_this<InProcessAir> {
public:
    static std::shared_ptr<InProcessAir> create();

    std::shared_ptr<PeerSession> createSession(const std::string& sessionID, const std::string& displayName);

    enum class ConnectFault { Fail, TimeOut };
    // The next connection attempt to `peerID` fails at once, or is never answered (it then fails
    // when the caller's time-out passes).
    void injectConnectFault(const std::string& peerID, ConnectFault);
    // The next message from `from` to `to` is lost without notice.
    void dropNextMessage(const std::string& from, const std::string& to);
    // Breaks the link between two peers; both hear "disconnected".
    void disconnect(const std::string& a, const std::string& b);
    // The session of `peerID` breaks down: its links go, it becomes unavailable and hears of the
    // failure.
    void failSession(const std::string& peerID);

private:
    friend class InProcessSession;
    InProcessAir() = default;

    std::shared_ptr<InProcessSession> session(const std::string& peerID) const;
    void forget(const std::string& peerID);

    std::map<std::string, std::weak_ptr<InProcessSession>> m_sessions;
    std::map<std::string, ConnectFault> m_connectFaults;
    std::set<std::pair<std::string, std::string>> m_drops;
};

} // namespace dev
