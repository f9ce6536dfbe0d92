#include "exchange/RollSessionHandler.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "dev/InProcessAir.h"
#include "dev/SocketAir.h"
#include "exchange/ExchangePayload.h"
#include "kit/NSData+QVKit.h"
#include "ns/Bundle.h"
#include "ns/DispatchQueue.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Log.h"
#include "ns/MainThreadChecker.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "sec/Base64.h"

#include <algorithm>

namespace {

constexpr const char* kSignalKey = "signal";
constexpr const char* kBriefKey = "brief";
constexpr const char* kThumbnailsKey = "thumbnails";
constexpr const char* kContentKey = "content";
constexpr const char* kUserInfoKey = "userInfo";

std::shared_ptr<dev::PeerSession> defaultSession(const std::string& sessionID)
{
    auto& device = dev::Device::current();
    auto& folder = device.value(RollSessionHandler::kNearbyAirKey);
    if (folder.isString() && !folder.string().empty())
        return dev::SocketAir::create(folder.string())->createSession(sessionID, device.name());
    // A device that names no air meets nobody.
    static auto lonelyAir = dev::InProcessAir::create();
    return lonelyAir->createSession(sessionID, device.name());
}

} // namespace

std::shared_ptr<RollSessionHandler> RollSessionHandler::create(SessionFactory factory)
{
    return std::shared_ptr<RollSessionHandler>(new RollSessionHandler(std::move(factory)));
}

RollSessionHandler::RollSessionHandler(SessionFactory factory)
    : m_factory(factory ? std::move(factory) : SessionFactory(defaultSession))
{
}

std::shared_ptr<dev::PeerSession> RollSessionHandler::rollSession()
{
    if (m_session)
        return m_session;
    m_session = m_factory(kSessionID);
    if (!m_session)
        return nullptr;
    std::weak_ptr<RollSessionHandler> weak = weak_from_this();
    dev::PeerSession::Callbacks callbacks;
    callbacks.peerChangedState = [weak](const std::string& peer, dev::PeerState state) {
        if (auto self = weak.lock())
            self->peerDidChangeState(peer, state);
    };
    // Every request is accepted; whether it worked is not looked at.
    std::weak_ptr<dev::PeerSession> weakSession = m_session;
    callbacks.connectionRequest = [weakSession](const std::string& peer) {
        if (auto session = weakSession.lock())
            (void)session->acceptConnectionFromPeer(peer);
    };
    callbacks.receivedData = [weak](const ns::Data& data, const std::string& peer) {
        if (auto self = weak.lock())
            self->receiveData(data, peer);
    };
    callbacks.failed = [weak](const ns::Error&) {
        if (auto self = weak.lock())
            self->sessionDidFail();
    };
    m_session->setCallbacks(std::move(callbacks));
    return m_session;
}

void RollSessionHandler::start()
{
    if (ns::Thread::isMainThread()) {
        startOnMainThread();
        return;
    }
    std::weak_ptr<RollSessionHandler> weak = weak_from_this();
    ns::RunLoop::main()->perform([weak] {
        if (auto self = weak.lock())
            self->startOnMainThread();
    });
}

void RollSessionHandler::stop()
{
    if (ns::Thread::isMainThread()) {
        stopOnMainThread();
        return;
    }
    std::weak_ptr<RollSessionHandler> weak = weak_from_this();
    ns::RunLoop::main()->perform([weak] {
        if (auto self = weak.lock())
            self->stopOnMainThread();
    });
}

void RollSessionHandler::startOnMainThread()
{
    if (auto session = rollSession())
        session->setAvailable(true);
}

void RollSessionHandler::stopOnMainThread()
{
    if (m_session) {
        m_session->setAvailable(false);
        m_session->disconnectFromAllPeers();
    }
    m_availablePeers.clear();
    m_waiting.clear();
    m_session = nullptr;
    // What the stopped session delivered and is still being read is not handled.
    ++m_readsStopped;
}

void RollSessionHandler::selectPeerID(const std::string& peerID) { updatePeerID(peerID, RollPeerStateSelected); }

void RollSessionHandler::deselectPeerID(const std::string& peerID) { updatePeerID(peerID, RollPeerStateIdle); }

void RollSessionHandler::updatePeerID(const std::string& peerID, RollPeerState state)
{
    updatePeerIDs({ peerID }, state);
}

void RollSessionHandler::updatePeerIDs(const std::vector<std::string>& peerIDs, RollPeerState state)
{
    for (auto& peer : peerIDs)
        m_availablePeers.set(peer, ns::Value(int(state)));
    tellPeersChanged();
}

void RollSessionHandler::tellPeersChanged()
{
    if (availablePeersDidChangBlock)
        availablePeersDidChangBlock(m_availablePeers);
}

std::string RollSessionHandler::displayNameForPeerID(const std::string& peerID)
{
    auto session = rollSession();
    return session ? session->displayNameForPeer(peerID) : std::string();
}

ns::Dictionary RollSessionHandler::userInfo()
{
    ns::Dictionary info;
    info.set("userInfoVersion", ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion"));
    return info;
}

ns::ErrorOr<void> RollSessionHandler::send(const ns::Dictionary& message, const std::vector<std::string>& peerIDs)
{
    auto archive = NS_TRY(ns::KeyedArchiver::archivedDataWithRootObject(ns::Value(message)));
    auto session = rollSession();
    if (!session)
        return ns::Error::withDescription(dev::kPeerSessionErrorDomain, dev::PeerSessionNotConnected, "No session.");
    // A peer of this kind reads no message longer than this: one that long would never arrive.
    if (archive.length() > kMaxMessageLength)
        return ns::Error::withDescription(
            dev::kPeerSessionErrorDomain, dev::PeerSessionMessageTooLarge, "The message is too large.");
    return session->sendData(archive, peerIDs);
}

void RollSessionHandler::sendSignal(RollSignal signal, const std::vector<std::string>& peedIDs,
    const std::optional<std::string>& brief, const std::shared_ptr<cg::Image>& thumbnails)
{
    ns::Dictionary message;
    message.set(kSignalKey, ns::Value(int(signal)));
    if (brief)
        message.set(kBriefKey, ns::Value(*brief));
    if (thumbnails) {
        auto png = thumbnails->pngData();
        if (png.hasValue())
            message.set(kThumbnailsKey, ns::Value(sec::Base64::encode(*png)));
    }
    message.set(kUserInfoKey, ns::Value(userInfo()));
    // A signal that does not go is as if the air lost it: the peer's link reports what it must.
    if (auto sent = send(message, peedIDs); sent.isError())
        ns::log("Nearby: a signal could not be sent: %@", sent.error().localizedDescription());
}

void RollSessionHandler::sendRequestToPeerID(
    const std::string& peerID, const std::optional<std::string>& brief, const std::shared_ptr<cg::Image>& thumbnails)
{
    sendRequestToPeerIDs({ peerID }, brief, thumbnails);
}

void RollSessionHandler::sendRequestToPeerIDs(const std::vector<std::string>& peerIDs,
    const std::optional<std::string>& brief, const std::shared_ptr<cg::Image>& thumbnails)
{
    sendSignal(RollSignalRequest, peerIDs, brief, thumbnails);
    updatePeerIDs(peerIDs, RollPeerStateRequested);
}

void RollSessionHandler::acceptRequestFromPeerID(const std::string& peerID)
{
    sendSignal(RollSignalAccept, { peerID });
}

void RollSessionHandler::denyRequestFromPeerID(const std::string& peerID) { sendSignal(RollSignalDeny, { peerID }); }

void RollSessionHandler::pleaseWaitWithPeerID(const std::string& peerID)
{
    sendSignal(RollSignalPleaseWait, { peerID });
}

void RollSessionHandler::confirmReceiptFromPeerID(const std::string& peerID)
{
    sendSignal(RollSignalReceived, { peerID });
}

void RollSessionHandler::tellWaitingPeersReady() { answerWaitingPeers(RollSignalReady); }

void RollSessionHandler::denyWaitingPeers() { answerWaitingPeers(RollSignalDeny); }

void RollSessionHandler::answerWaitingPeers(RollSignal signal)
{
    auto waiting = std::exchange(m_waiting, {});
    // A peer that left meanwhile is not written to.
    auto session = m_session;
    auto connected = session ? session->connectedPeers() : std::vector<std::string> {};
    std::erase_if(waiting, [&](const std::string& peer) {
        return std::find(connected.begin(), connected.end(), peer) == connected.end();
    });
    if (!waiting.empty())
        sendSignal(signal, waiting);
}

void RollSessionHandler::sendData(const ns::Data& content, const std::string& peerID)
{
    sendData(content, std::vector<std::string> { peerID });
}

void RollSessionHandler::sendData(const ns::Data& content, const std::vector<std::string>& peerIDs)
{
    // A peer takes no content past the payload's bound: it would wait for it in vain.
    if (content.length() > ExchangePayload::kMaxSize) {
        sendDataFailed(peerIDs,
            ns::Error::withDescription(
                dev::kPeerSessionErrorDomain, dev::PeerSessionMessageTooLarge, "The content is too large."));
        return;
    }
    updatePeerIDs(peerIDs, RollPeerStateSending);
    ns::Dictionary message;
    message.set(kContentKey, ns::Value(content));
    message.set(kUserInfoKey, ns::Value(userInfo()));
    if (auto sent = send(message, peerIDs); sent.isError())
        sendDataFailed(peerIDs, sent.error());
}

void RollSessionHandler::sendDataFailed(const std::vector<std::string>& peerIDs, const ns::Error& error)
{
    ns::log("Nearby: the content could not be sent: %@", error.localizedDescription());
    // The receivers stop waiting for it, and the sender's rows say so instead of "Sending".
    sendSignal(RollSignalDeny, peerIDs);
    updatePeerIDs(peerIDs, RollPeerStateFailed);
    if (sendDataFailedBlock)
        sendDataFailedBlock(peerIDs, error);
}

void RollSessionHandler::peerDidChangeState(const std::string& peerID, dev::PeerState state)
{
    // A peer's messages still being read come first: a request is never taken after its sender left.
    if (m_messagesBeingRead) {
        inTurn([state, peerID](RollSessionHandler& self) { self.applyPeerState(peerID, state); });
        return;
    }
    applyPeerState(peerID, state);
}

void RollSessionHandler::applyPeerState(const std::string& peerID, dev::PeerState state)
{
    if (auto* entry = m_availablePeers.find(peerID)) {
        auto peerState = entry->intValue();
        if (peerState == RollPeerStateRequested || peerState == RollPeerStateSending)
            ns::log("Connection lost with peerID: %@", peerID);
    }
    m_availablePeers.remove(peerID);
    switch (state) {
    case dev::PeerState::Available:
        if (auto session = rollSession())
            session->connectToPeer(peerID, kConnectTimeout);
        break;
    case dev::PeerState::Connected:
        m_availablePeers.set(peerID, ns::Value(int(RollPeerStateIdle)));
        if (requestRoleBlock) {
            switch (requestRoleBlock(peerID)) {
            case RollRoleBusy:
                m_waiting.push_back(peerID);
                sendSignal(RollSignalPleaseWait, { peerID });
                break;
            case RollRoleReceiver:
                sendSignal(RollSignalReady, { peerID });
                break;
            case RollRoleSender:
                sendSignal(RollSignalSender, { peerID });
                break;
            }
        }
        break;
    case dev::PeerState::Unavailable:
    case dev::PeerState::Disconnected:
    case dev::PeerState::Connecting:
        break;
    }
    tellPeersChanged();
}

static_assert(RollSessionHandler::kMaxMessageLength >= ExchangePayload::kMaxSize + 64 * 1024
    && RollSessionHandler::kMaxMessageLength
        >= RollSessionHandler::kMaxBriefLength + RollSessionHandler::kMaxThumbnailLength + 64 * 1024);

namespace {

std::optional<ns::Dictionary> readMessage(const ns::Data& data, const std::string& peerID)
{
    ns::KeyedUnarchiver::AllowedClasses allowed { "NSDictionary", "NSString", "NSNumber", "NSData" };
    ns::KeyedUnarchiver::Limits limits;
    limits.maxDepth = 8;
    auto root = ns::KeyedUnarchiver::unarchivedObject(data, allowed, limits);
    if (root.isError()) {
        ns::log("Nearby: ignored a message from %@ that does not unarchive: %@", peerID,
            root.error().localizedDescription());
        return std::nullopt;
    }
    if (!root->isDictionary()) {
        ns::log("Nearby: ignored a message from %@ that is not a dictionary", peerID);
        return std::nullopt;
    }
    return std::move(root->dictionary());
}

} // namespace

void RollSessionHandler::receiveData(const ns::Data& data, const std::string& peerID)
{
    // One longer than anything a peer sends is not read at all.
    if (data.length() > kMaxMessageLength) {
        ns::log("Nearby: ignored a message from %@ longer than any message a peer sends", peerID);
        return;
    }
    // A short message (a signal) is read at once. A long one (a request's picture, the content) is
    // read on a queue of its own, and handled back on this thread; what arrives behind it waits its
    // turn there too, so that every message is handled in the order it came.
    if (data.length() <= ns::kMainThreadDecodeLength && !m_messagesBeingRead) {
        if (auto message = readMessage(data, peerID))
            handleMessage(*message, peerID);
        return;
    }
    auto message = std::make_shared<std::optional<ns::Dictionary>>();
    inTurn(
        [message, peerID](RollSessionHandler& self) {
            if (*message)
                self.handleMessage(**message, peerID);
        },
        [message, data, peerID] { *message = readMessage(data, peerID); });
}

void RollSessionHandler::inTurn(std::function<void(RollSessionHandler&)> handle, std::function<void()> read)
{
    if (!m_readQueue)
        m_readQueue = ns::DispatchQueue::createSerial("com.quorvel.veltrane.nearby.read");
    ++m_messagesBeingRead;
    std::weak_ptr<RollSessionHandler> weak = shared_from_this();
    auto back = ns::RunLoop::current();
    m_readQueue->async([weak, back, handle = std::move(handle), read = std::move(read), stops = m_readsStopped] {
        if (read)
            read();
        back->perform([weak, handle, stops] {
            auto self = weak.lock();
            if (!self)
                return;
            --self->m_messagesBeingRead;
            if (self->m_readsStopped == stops)
                handle(*self);
        });
    });
}

void RollSessionHandler::handleMessage(const ns::Dictionary& message, const std::string& peerID)
{
    auto& signalValue = message.get(kSignalKey);
    auto& briefValue = message.get(kBriefKey);
    auto& thumbnailsValue = message.get(kThumbnailsKey);
    if (!(signalValue.isNull() || signalValue.isNumber() || signalValue.isString())
        || !(briefValue.isNull() || briefValue.isString() || briefValue.isNumber())
        || !(thumbnailsValue.isNull() || thumbnailsValue.isString())) {
        ns::log("Nearby: ignored a message from %@ with parts of an unexpected kind", peerID);
        return;
    }
    if ((briefValue.isString() && briefValue.string().size() > kMaxBriefLength)
        || (thumbnailsValue.isString() && thumbnailsValue.string().size() > kMaxThumbnailLength)) {
        ns::log("Nearby: ignored a message from %@ whose brief or thumbnail is too large", peerID);
        return;
    }
    if (auto* content = message.find(kContentKey)) {
        if (!content->isData() || content->data().length() > ExchangePayload::kMaxSize) {
            ns::log("Nearby: ignored a content message from %@ that is not a payload", peerID);
            return;
        }
        // Whether the content was taken, and when this device is free again, is the screen's to say
        // (confirmReceiptFromPeerID, tellWaitingPeersReady): content it discards confirms nothing.
        if (receiveDataBlock)
            receiveDataBlock(content->data(), peerID);
        return;
    }

    int signal = signalValue.intValue();
    auto brief = ns::format("%@", briefValue);
    // The picture's bytes go on as they came: whoever shows it decodes it, off the main thread and
    // at the size it is shown.
    ns::Data thumbnail;
    if (thumbnailsValue.isString())
        thumbnail = qv_dataFromBase64String(thumbnailsValue.string());
    switch (signal) {
    case RollSignalDeny: {
        // A receiver answering this device's own no (its content could not go) has declined
        // nothing: the row keeps saying it was not sent.
        auto* entry = m_availablePeers.find(peerID);
        if (!entry || entry->intValue() != RollPeerStateFailed)
            updatePeerID(peerID, RollPeerStateDenied);
        break;
    }
    case RollSignalReceived:
        updatePeerID(peerID, RollPeerStateDone);
        break;
    case RollSignalPleaseWait:
        updatePeerID(peerID, RollPeerStateWaiting);
        break;
    case RollSignalSender:
        m_availablePeers.remove(peerID);
        tellPeersChanged();
        break;
    case RollSignalReady: {
        // A receiver announces itself when the link comes up, and that announcement may cross this
        // device's own pick or request on the way: it must not undo them, or the receiver's Accept
        // would find the peer idle and the payload would never go.
        auto* entry = m_availablePeers.find(peerID);
        auto current = entry ? entry->intValue() : -1;
        if (current != RollPeerStateSelected && current != RollPeerStateRequested && current != RollPeerStateSending)
            updatePeerID(peerID, RollPeerStateIdle);
        break;
    }
    default:
        break;
    }
    if (signalBlcok)
        signalBlcok(signal, thumbnail, brief, peerID);
}

void RollSessionHandler::sessionDidFail()
{
    if (m_session)
        m_session->disconnectFromAllPeers();
    m_session = nullptr;
}
