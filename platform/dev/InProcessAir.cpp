/*
 * Connects peer sessions inside one process, with no network beneath them. The air maps peer ids
 * to weak session references, and a session reaches another by looking it up there and changing
 * that session's sets directly. A connection starts in connectToPeer, which normally records the
 * request on both sides and starts a timer; an accept, a denial or the time-out then clears it
 * from both. After an accept each side holds the other's id in m_links, which sendData requires.
 * Injected faults wait in the air until a matching connect or send uses them up.
 */
#include "dev/InProcessAir.h"

#include "ns/RunLoop.h"
#include "ns/Timer.h"

#include <utility>

namespace dev {

// A session of the in-process air. The air owns nothing but weak references; a session that is
// destroyed leaves the air as if it had stopped.
class InProcessSession final : public PeerSession {
public:
    InProcessSession(std::shared_ptr<InProcessAir> air, std::string sessionID, std::string displayName)
        : PeerSession(std::move(sessionID), std::move(displayName))
        , m_air(std::move(air))
    {
    }

    // Removes what this session left on the others: first its unanswered requests, then its links,
    // then its advertised presence. The links must go before announce, which passes over sessions
    // still linked to this peer; a former partner that advertises thus hears Disconnected and then
    // Unavailable.
    ~InProcessSession() override
    {
        auto air = m_air.lock();
        if (!air)
            return;
        for (auto& [peer, timer] : m_outgoing) {
            if (timer)
                timer->invalidate();
            if (auto other = air->session(peer))
                other->m_incoming.erase(peerID());
        }
        for (auto& peer : m_links) {
            if (auto other = air->session(peer)) {
                other->m_links.erase(peerID());
                other->reportState(peerID(), PeerState::Disconnected);
            }
        }
        if (m_available)
            announce(*air, PeerState::Unavailable);
        air->forget(peerID());
    }

    void setAvailable(bool available) override
    {
        auto air = m_air.lock();
        if (!air || available == m_available)
            return;
        m_available = available;
        announce(*air, available ? PeerState::Available : PeerState::Unavailable);
        if (!available)
            return;
        // announce told the others about this session; this pass tells this session about them,
        // under the same conditions seen from its side. Going unavailable skips it and leaves
        // existing links in place.
        for (auto& [id, weak] : air->m_sessions) {
            auto other = weak.lock();
            if (other && other.get() != this && other->m_available && other->sessionID() == sessionID()
                && !m_links.contains(id))
                reportState(id, PeerState::Available);
        }
    }

    bool isAvailable() const override { return m_available; }

    void connectToPeer(const std::string& peer, double timeout) override
    {
        auto air = m_air.lock();
        if (!air || m_links.contains(peer) || m_outgoing.contains(peer))
            return;
        auto other = air->session(peer);
        if (other && other->m_outgoing.contains(peerID()))
            return; // the peer's own request makes the link
        if (!other || !other->m_available || other->sessionID() != sessionID()) {
            reportConnectionFailed(peer, error(PeerSessionUnavailable, "The peer is not available."));
            return;
        }
        // Looked up only after the peer proved reachable, so an attempt refused above leaves the
        // fault armed. It is erased as it is read and therefore affects a single attempt.
        std::optional<InProcessAir::ConnectFault> fault;
        if (auto it = air->m_connectFaults.find(peer); it != air->m_connectFaults.end()) {
            fault = it->second;
            air->m_connectFaults.erase(it);
        }
        if (fault == InProcessAir::ConnectFault::Fail) {
            reportConnectionFailed(peer, error(PeerSessionConnectionFailed, "The connection failed."));
            return;
        }
        // Held weakly, so a pending timer does not keep the session alive once its owner lets go.
        std::weak_ptr<PeerSession> weakSelf = weak_from_this();
        // Real time: a clock set on or back neither ends the wait at once nor holds it for ever.
        auto timer = ns::Timer::createOnMonotonicClock(timeout, [weakSelf, peer](ns::Timer&) {
            auto self = std::static_pointer_cast<InProcessSession>(weakSelf.lock());
            if (self)
                self->timedOut(peer);
        });
        ns::RunLoop::main()->addTimer(timer);
        // The entry must exist before the peer can answer: accepting or denying looks for it to
        // stop the timer.
        m_outgoing[peer] = timer;
        reportState(peer, PeerState::Connecting);
        // Only TimeOut can still be set here. The peer then gets no request to answer, and the
        // timer ends the attempt through timedOut.
        if (!fault)
            other->m_incoming.insert(peerID()), other->reportConnectionRequest(peerID());
    }

    ns::ErrorOr<void> acceptConnectionFromPeer(const std::string& peer) override
    {
        auto air = m_air.lock();
        auto other = air ? air->session(peer) : nullptr;
        // The erase doubles as the check, so a second accept, or one after the requester timed
        // out, gets this error.
        if (!other || !m_incoming.erase(peer))
            return error(PeerSessionNotConnected, "No connection request from this peer is waiting.");
        // With the requester's entry gone, timedOut finds nothing to erase and cannot report a
        // failure for a link that is already up.
        if (auto it = other->m_outgoing.find(peerID()); it != other->m_outgoing.end()) {
            if (it->second)
                it->second->invalidate();
            other->m_outgoing.erase(it);
        }
        m_links.insert(peer);
        other->m_links.insert(peerID());
        reportState(peer, PeerState::Connected);
        other->reportState(peerID(), PeerState::Connected);
        return {};
    }

    // Clears the request as an accept does, but makes no link and tells only the requester.
    // Denying a request that is not waiting does nothing.
    void denyConnectionFromPeer(const std::string& peer) override
    {
        auto air = m_air.lock();
        auto other = air ? air->session(peer) : nullptr;
        if (!other || !m_incoming.erase(peer))
            return;
        if (auto it = other->m_outgoing.find(peerID()); it != other->m_outgoing.end()) {
            if (it->second)
                it->second->invalidate();
            other->m_outgoing.erase(it);
        }
        other->reportConnectionFailed(peerID(), error(PeerSessionConnectionDenied, "The peer refused the connection."));
    }

    ns::ErrorOr<void> sendData(const ns::Data& data, const std::vector<std::string>& peers) override
    {
        if (data.length() > kMaxMessageSize)
            return error(PeerSessionMessageTooLarge, "The message is too large.");
        auto air = m_air.lock();
        if (!air)
            return error(PeerSessionNotConnected, "The air is gone.");
        // Checks the whole list before delivering anything, so one unconnected peer means that no
        // peer gets the message.
        for (auto& peer : peers) {
            if (!m_links.contains(peer) || !air->session(peer))
                return error(PeerSessionNotConnected, "A peer is not connected.");
        }
        for (auto& peer : peers) {
            // Erasing the pair uses up the drop. The call still succeeds, so the sender cannot
            // tell that the message was lost.
            if (air->m_drops.erase({ peerID(), peer }))
                continue;
            air->session(peer)->reportData(data, peerID());
        }
        return {};
    }

    std::string displayNameForPeer(const std::string& peer) const override
    {
        auto air = m_air.lock();
        auto other = air ? air->session(peer) : nullptr;
        return other ? other->displayName() : std::string();
    }

    std::vector<std::string> connectedPeers() const override { return { m_links.begin(), m_links.end() }; }

    void disconnectFromAllPeers() override
    {
        // A copy, because unlink erases from m_links and would invalidate the iterator of a loop
        // over the set itself.
        auto links = m_links;
        for (auto& peer : links)
            unlink(peer);
    }

    // Both sides hear "disconnected"; two peers still advertising find each other again.
    void unlink(const std::string& peer)
    {
        auto air = m_air.lock();
        // Whichever side unlinks first clears both sets, so a repeated call, or one from the other
        // side, stops here without a second report.
        if (!air || !m_links.erase(peer))
            return;
        reportState(peer, PeerState::Disconnected);
        auto other = air->session(peer);
        if (!other)
            return;
        other->m_links.erase(peerID());
        other->reportState(peerID(), PeerState::Disconnected);
        if (m_available && other->m_available) {
            reportState(peer, PeerState::Available);
            other->reportState(peerID(), PeerState::Available);
        }
    }

    void fail()
    {
        // Gone from the air before the links break, so nobody finds it again.
        bool wasAvailable = std::exchange(m_available, false);
        disconnectFromAllPeers();
        // Comes after the links are gone, since announce would pass over peers that are still
        // linked.
        if (wasAvailable) {
            if (auto air = m_air.lock())
                announce(*air, PeerState::Unavailable);
        }
        reportFailure(error(PeerSessionFailed, "The session failed."));
    }

private:
    // Reports the state to other available sessions with the same session id. Those linked to this
    // peer are left out, as they follow it through Connected and Disconnected instead.
    void announce(InProcessAir& air, PeerState state)
    {
        for (auto& [id, weak] : air.m_sessions) {
            auto other = weak.lock();
            if (other && other.get() != this && other->m_available && other->sessionID() == sessionID()
                && !other->m_links.contains(peerID()))
                other->reportState(peerID(), state);
        }
    }

    // Does nothing when the request was already answered. Otherwise it also withdraws the request
    // from the peer, so a late accept there fails instead of making a link.
    void timedOut(const std::string& peer)
    {
        if (!m_outgoing.erase(peer))
            return;
        if (auto air = m_air.lock()) {
            if (auto other = air->session(peer))
                other->m_incoming.erase(peerID());
        }
        reportConnectionFailed(peer, error(PeerSessionConnectionTimedOut, "The connection timed out."));
    }

    std::weak_ptr<InProcessAir> m_air;
    bool m_available { false };
    // Ids of connected peers. Links are symmetric: code that adds or erases an id here must do the
    // same in the peer's set.
    std::set<std::string> m_links;
    // Peers whose request awaits an answer from this session; each has a matching entry in its own
    // m_outgoing.
    std::set<std::string> m_incoming;
    // Requests this session made, by peer id, with the timer that limits the wait. An entry also
    // blocks a second attempt to the same peer.
    std::map<std::string, std::shared_ptr<ns::Timer>> m_outgoing;
};

// The constructor is private, which rules out make_shared. The air has to live in a shared_ptr
// because createSession calls shared_from_this.
std::shared_ptr<InProcessAir> InProcessAir::create() { return std::shared_ptr<InProcessAir>(new InProcessAir); }

// The caller owns the session; the map keeps only a weak reference, and the session's destructor
// removes the entry.
std::shared_ptr<PeerSession> InProcessAir::createSession(const std::string& sessionID, const std::string& displayName)
{
    auto session = std::make_shared<InProcessSession>(shared_from_this(), sessionID, displayName);
    m_sessions[session->peerID()] = session;
    return session;
}

std::shared_ptr<InProcessSession> InProcessAir::session(const std::string& peerID) const
{
    auto it = m_sessions.find(peerID);
    return it == m_sessions.end() ? nullptr : it->second.lock();
}

void InProcessAir::forget(const std::string& peerID) { m_sessions.erase(peerID); }

// Keeps one fault per target peer, whoever connects to it; a later injection replaces one not yet
// used.
void InProcessAir::injectConnectFault(const std::string& peerID, ConnectFault fault)
{
    m_connectFaults[peerID] = fault;
}

// The pairs form a set, so asking twice before a send still loses just one message.
void InProcessAir::dropNextMessage(const std::string& from, const std::string& to) { m_drops.insert({ from, to }); }

// Unlinking from one end is enough, as unlink updates and informs both. Unlinked or unknown peers
// are ignored.
void InProcessAir::disconnect(const std::string& a, const std::string& b)
{
    if (auto session = this->session(a))
        session->unlink(b);
}

void InProcessAir::failSession(const std::string& peerID)
{
    if (auto session = this->session(peerID))
        session->fail();
}

} // namespace dev
