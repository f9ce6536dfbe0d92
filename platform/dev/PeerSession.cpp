#include "dev/PeerSession.h"

#include "ns/RunLoop.h"
#include "sec/Random.h"

namespace dev {

const char* peerStateName(PeerState state)
{
    switch (state) {
    case PeerState::Available:
        return "available";
    case PeerState::Unavailable:
        return "unavailable";
    case PeerState::Connected:
        return "connected";
    case PeerState::Disconnected:
        return "disconnected";
    case PeerState::Connecting:
        return "connecting";
    }
    return "unknown";
}

static std::string randomPeerID()
{
    // Nine or ten digits, never starting with 0, so ids compare as numbers and as texts alike
    // within one length. The system's random source, not a generator of this process: a process
    // started by fork would otherwise take the same ids as its parent, and sessions of several
    // threads would race on one generator.
    constexpr uint64_t lowest = 100'000'000;
    constexpr uint64_t highest = 4'294'967'295;
    return std::to_string(lowest + sec::Random::uniform(uint32_t(highest - lowest + 1)));
}

PeerSession::PeerSession(std::string sessionID, std::string displayName)
    : m_sessionID(std::move(sessionID))
    , m_peerID(randomPeerID())
    , m_displayName(std::move(displayName))
{
}

PeerSession::~PeerSession() = default;

ns::Error PeerSession::error(int code, std::string description)
{
    return ns::Error::withDescription(kPeerSessionErrorDomain, code, std::move(description));
}

void PeerSession::later(std::function<void(PeerSession&)> work)
{
    std::weak_ptr<PeerSession> weak = weak_from_this();
    ns::RunLoop::main()->perform([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void PeerSession::reportState(const std::string& peerID, PeerState state)
{
    later([peerID, state](PeerSession& self) {
        if (self.m_callbacks.peerChangedState)
            self.m_callbacks.peerChangedState(peerID, state);
    });
}

void PeerSession::reportConnectionRequest(const std::string& peerID)
{
    later([peerID](PeerSession& self) {
        if (self.m_callbacks.connectionRequest)
            self.m_callbacks.connectionRequest(peerID);
    });
}

void PeerSession::reportConnectionFailed(const std::string& peerID, ns::Error error)
{
    later([peerID, error = std::move(error)](PeerSession& self) {
        if (self.m_callbacks.connectionFailed)
            self.m_callbacks.connectionFailed(peerID, error);
    });
}

void PeerSession::reportData(ns::Data data, const std::string& peerID)
{
    later([peerID, data = std::move(data)](PeerSession& self) {
        if (self.m_callbacks.receivedData)
            self.m_callbacks.receivedData(data, peerID);
    });
}

void PeerSession::reportFailure(ns::Error error)
{
    later([error = std::move(error)](PeerSession& self) {
        if (self.m_callbacks.failed)
            self.m_callbacks.failed(error);
    });
}

} // namespace dev
