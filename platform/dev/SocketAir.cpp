/*
 * Links sessions of several processes through Unix-domain sockets in a shared folder, where a
 * socket file named after a peer id announces that peer. An inotify watch turns files coming and
 * going into availability reports. Of two peers the one with the smaller id dials and sends a
 * hello, the other accepts with its own, and then messages travel as chunks. Run loop sources
 * drive all of this on the main run loop and hold the session weakly. Links are found again by
 * descriptor after any step that may have dropped them.
 */
#include "dev/SocketAir.h"

#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/PropertyListSerialization.h"
#include "ns/RunLoop.h"
#include "ns/RunLoopSource.h"
#include "ns/Timer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace dev {

namespace {

    constexpr const char* kSocketSuffix = ".sock";

    // A file descriptor owned by its holder.
    class FileDescriptor {
    public:
        FileDescriptor() = default;
        // Takes over the descriptor. Declaring the moves rules out copies, so one descriptor is
        // never closed by two holders.
        explicit FileDescriptor(int fd)
            : m_fd(fd)
        {
        }
        FileDescriptor(FileDescriptor&& other) noexcept
            : m_fd(std::exchange(other.m_fd, -1))
        {
        }
        FileDescriptor& operator=(FileDescriptor&& other) noexcept
        {
            // Without this check a self-move would close the descriptor it is meant to keep.
            if (this != &other) {
                reset();
                m_fd = std::exchange(other.m_fd, -1);
            }
            return *this;
        }
        ~FileDescriptor() { reset(); }
        int get() const { return m_fd; }
        explicit operator bool() const { return m_fd >= 0; }
        void reset()
        {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
        }

    private:
        int m_fd { -1 };
    };

    std::optional<sockaddr_un> socketAddress(const std::string& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path,
        // 107 characters fit and 108 do not.
        if (path.size() >= sizeof(address.sun_path))
            return std::nullopt;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    }

    // Peer ids are decimal numbers; the smaller one dials.
    bool dialsFirst(const std::string& a, const std::string& b)
    {
        // Without leading zeros the shorter number is the smaller: 987654321 comes before
        // 1234567890, which a plain text comparison would turn round. Both sides must reach the
        // same verdict, or both or neither would dial.
        if (a.size() != b.size())
            return a.size() < b.size();
        return a < b;
    }

    // Tells ids from other text, both in file names (sawName) and in hellos (readHello): one to
    // twenty decimal digits and nothing else.
    bool isPeerID(std::string_view text)
    {
        if (text.empty() || text.size() > 20)
            return false;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
        }
        return true;
    }

} // namespace

class SocketSession final : public PeerSession {
public:
    // The parameter has been moved into the base by the time m_folder is built, so the id is read
    // back through this->sessionID(). Each session id gets its own subfolder, which keeps sessions
    // with different ids out of each other's sight.
    SocketSession(std::string folder, std::string sessionID, std::string displayName)
        : PeerSession(std::move(sessionID), std::move(displayName))
        , m_folder(std::move(folder) + "/" + this->sessionID())
    {
    }

    // Closes the links without reports, since nobody can be told any more: the weak pointers to
    // this session have already expired.
    ~SocketSession() override
    {
        for (auto& [fd, link] : m_links)
            link.close();
        stopListening();
    }

    void setAvailable(bool available) override
    {
        if (available == isAvailable())
            return;
        if (!available) {
            stopListening();
            return;
        }
        if (auto result = startListening(); result.isError()) {
            ns::log("Nearby: cannot advertise: %@", result.error().localizedDescription());
            stopListening();
            reportFailure(result.error());
        }
    }

    bool isAvailable() const override { return bool(m_listener); }

    void connectToPeer(const std::string& peer, double timeout) override
    {
        // An attempt under way or an existing link makes the call do nothing, so a second call
        // neither dials twice nor extends the first time-out.
        if (peer == peerID() || findLink(peer) || m_waiting.contains(peer))
            return;
        if (!dialsFirst(peerID(), peer)) {
            // The peer dials us; we only bound how long we wait for it.
            armTimeout(peer, timeout);
            return;
        }
        // A Unix-domain connect either succeeds at once or fails, even on a non-blocking socket,
        // so there is no pending state to wait for and any non-zero result counts as unreachable.
        FileDescriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        auto address = socketAddress(socketPath(peer));
        if (!fd || !address
            || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
            reportConnectionFailed(peer, error(PeerSessionConnectionFailed, "The peer cannot be reached."));
            return;
        }
        auto& link = addLink(std::move(fd));
        // Peer and state are set before the flush, because removeLink goes by them when it chooses
        // what to report. The link stays Dialling until handleFrame gets the peer's 'A' frame.
        link.peerID = peer;
        link.state = Link::State::Dialling;
        link.send(frame('H', hello()));
        flush(link);
        reportState(peer, PeerState::Connecting);
        armTimeout(peer, timeout);
    }

    ns::ErrorOr<void> acceptConnectionFromPeer(const std::string& peer) override
    {
        auto* link = findLink(peer);
        // The request may have vanished since it was reported, when the peer gave up or its link
        // broke; the caller then gets this error.
        if (!link || link->state != Link::State::Requested)
            return error(PeerSessionNotConnected, "No connection request from this peer is waiting.");
        link->state = Link::State::Connected;
        // The dialler leaves its Dialling state only on this frame. The queue is first in, first
        // out, so data sent right after accepting cannot overtake it.
        link->send(frame('A', hello()));
        flush(*link);
        disarmTimeout(peer);
        reportState(peer, PeerState::Connected);
        return {};
    }

    // No refusal is sent: closing the socket is the answer, and the dialling side reports it as a
    // refused connection. This side stays quiet because the application itself decided.
    void denyConnectionFromPeer(const std::string& peer) override
    {
        auto* link = findLink(peer);
        if (link && link->state == Link::State::Requested)
            removeLink(link->fd.get(), Quietly::Yes);
    }

    ns::ErrorOr<void> sendData(const ns::Data& data, const std::vector<std::string>& peers) override
    {
        if (data.length() > kMaxMessageSize)
            return error(PeerSessionMessageTooLarge, "The message is too large.");
        // Every peer is checked before the first frame is queued, so one missing peer means that
        // nobody gets the message.
        std::vector<Link*> targets;
        for (auto& peer : peers) {
            auto* link = findLink(peer);
            if (!link || link->state != Link::State::Connected)
                return error(PeerSessionNotConnected, "A peer is not connected.");
            targets.push_back(link);
        }
        for (auto* link : targets) {
            size_t offset = 0;
            // The body runs at least once, so an empty message still goes out as a single 'D'
            // frame. A message of two and a half chunks becomes C, C, D; one of exactly two chunks
            // becomes C, D.
            do {
                size_t length = std::min(SocketAir::kMaxChunkSize, data.length() - offset);
                bool last = offset + length == data.length();
                link->send(frame(last ? 'D' : 'C', std::string_view(data.view().substr(offset, length))));
                offset += length;
            } while (offset < data.length());
        }
        // Flushing may drop a link that broke, which invalidates the pointers.
        std::vector<int> fds;
        for (auto* link : targets)
            fds.push_back(link->fd.get());
        for (int fd : fds) {
            if (auto it = m_links.find(fd); it != m_links.end())
                flush(it->second);
        }
        // Success means the message was queued, not that it arrived. A link that broke during the
        // flush is reported as disconnected instead.
        return {};
    }

    // Names come from hellos and are kept after the link ends. A peer that was merely seen in the
    // folder has none yet.
    std::string displayNameForPeer(const std::string& peer) const override
    {
        auto it = m_names.find(peer);
        return it == m_names.end() ? std::string() : it->second;
    }

    std::vector<std::string> connectedPeers() const override
    {
        std::vector<std::string> peers;
        for (auto& [fd, link] : m_links) {
            if (link.state == Link::State::Connected)
                peers.push_back(link.peerID);
        }
        return peers;
    }

    void disconnectFromAllPeers() override
    {
        // The keys are collected first because removeLink erases from the map. With Rediscover::No
        // the peers are not announced as available again straight after the disconnect.
        std::vector<int> fds;
        for (auto& [fd, link] : m_links)
            fds.push_back(fd);
        for (int fd : fds)
            removeLink(fd, Quietly::No, Rediscover::No);
    }

private:
    struct Link {
        // An accepted link starts Unidentified, becomes Requested with a valid hello and Connected
        // when the application accepts. A link we dialled goes from Dialling to Connected when the
        // peer's answer arrives.
        enum class State { Unidentified, Requested, Dialling, Connected };
        FileDescriptor fd;
        std::shared_ptr<ns::FileDescriptorSource> source;
        State state { State::Unidentified };
        std::string peerID;
        // Whole frames not yet taken by the socket, oldest first; flush empties it.
        std::deque<std::string> outgoing;
        // The message coming in, grown only as far as its chunks need (see makeRoom).
        std::vector<uint8_t> message;

        void send(std::string frame) { outgoing.push_back(std::move(frame)); }
        void close()
        {
            // The source goes before the descriptor is closed. Otherwise the run loop could go on
            // watching a number that the system may already have given to another file.
            if (source)
                source->invalidate();
            source.reset();
            fd.reset();
        }
    };
    // Quiet removal is for callers that report the outcome themselves or need no report.
    // Rediscover tells whether a lost peer whose socket is still in the folder is announced as
    // available again.
    enum class Quietly { No, Yes };
    enum class Rediscover { No, Yes };

    // A frame is one kind byte and its body: 'H' a dialler's hello, 'A' the acceptor's answer, 'C'
    // a chunk with more to follow, 'D' the last chunk. It carries no length, as SOCK_SEQPACKET
    // keeps packet boundaries.
    static std::string frame(char kind, std::string_view body)
    {
        std::string frame(1, kind);
        frame.append(body);
        return frame;
    }

    std::string hello() const
    {
        ns::Dictionary dictionary;
        dictionary.set("sessionID", ns::Value(sessionID()));
        dictionary.set("peerID", ns::Value(peerID()));
        dictionary.set("displayName", ns::Value(displayName()));
        auto data = ns::PropertyListSerialization::dataWithPropertyList(
            ns::Value(std::move(dictionary)), ns::PropertyListFormat::Binary);
        return data.isError() ? std::string() : data->toString();
    }

    std::string socketPath(const std::string& peer) const { return m_folder + "/" + peer + kSocketSuffix; }

    ns::ErrorOr<void> startListening()
    {
        NS_TRY(ns::FileManager::defaultManager().createDirectoryAtPath(m_folder, ns::IntermediateDirectories::Yes));
        // The socket listens under a hidden name first and is renamed into place, so a peer that
        // sees it can always connect (a peer dialling between bind and listen would be refused).
        auto path = socketPath(peerID());
        auto hidden = m_folder + "/." + peerID() + ".listening";
        auto address = socketAddress(hidden);
        if (!address || !socketAddress(path))
            return error(PeerSessionFailed, "The air's folder path is too long for a socket.");
        // bind refuses a path that already exists, so a leftover hidden file is unlinked first.
        // The order after that matters: bind, listen, then rename. The socket goes on answering
        // under its new name, and peers notice it as IN_MOVED_TO.
        FileDescriptor listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::unlink(hidden.c_str());
        if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0
            || ::listen(listener.get(), 16) != 0 || ::rename(hidden.c_str(), path.c_str()) != 0) {
            int failure = errno;
            ::unlink(hidden.c_str());
            return error(PeerSessionFailed, std::string("Cannot listen in the air: ") + std::strerror(failure));
        }
        FileDescriptor watcher(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!watcher
            || ::inotify_add_watch(watcher.get(), m_folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM)
                < 0)
            return error(PeerSessionFailed, std::string("Cannot watch the air: ") + std::strerror(errno));
        // Set only once listening and watching both work, because isAvailable goes by m_listener.
        // The sources below are built on these descriptors.
        m_listener = std::move(listener);
        m_watcher = std::move(watcher);
        std::weak_ptr<PeerSession> weak = weak_from_this();
        m_listenerSource = ns::FileDescriptorSource::create(
            m_listener.get(), ns::FileDescriptorSource::Readable, [weak](unsigned events) {
                if (auto self = std::static_pointer_cast<SocketSession>(weak.lock()))
                    self->acceptPending(events);
            });
        m_watcherSource
            = ns::FileDescriptorSource::create(m_watcher.get(), ns::FileDescriptorSource::Readable, [weak](unsigned) {
                  if (auto self = std::static_pointer_cast<SocketSession>(weak.lock()))
                      self->readWatcher();
              });
        ns::RunLoop::main()->addSource(m_listenerSource, ns::RunLoopCommonModes);
        ns::RunLoop::main()->addSource(m_watcherSource, ns::RunLoopCommonModes);
        // The peers already there.
        auto names = ns::FileManager::defaultManager().contentsOfDirectoryAtPath(m_folder);
        if (names.hasValue()) {
            for (auto& name : *names)
                sawName(name, true);
        }
        return {};
    }

    // Existing links are left alone; other sessions see the file go and report this peer as
    // unavailable.
    void stopListening()
    {
        for (auto* source : { &m_listenerSource, &m_watcherSource }) {
            if (*source)
                (*source)->invalidate();
            source->reset();
        }
        // An open listener is the sign that the file is ours, so the unlink comes before the
        // reset.
        if (m_listener)
            ::unlink(socketPath(peerID()).c_str());
        m_listener.reset();
        m_watcher.reset();
        // Cleared without reports, so that becoming available again announces every peer afresh.
        m_seen.clear();
    }

    // Handles a name from the first listing or from the watch: "123456789.sock" yields the peer
    // 123456789. Other files, such as the hidden names of sockets still being set up, are passed
    // over, and so is this session's own.
    void sawName(const std::string& name, bool present)
    {
        if (name.size() <= std::strlen(kSocketSuffix) || !name.ends_with(kSocketSuffix))
            return;
        auto peer = name.substr(0, name.size() - std::strlen(kSocketSuffix));
        if (!isPeerID(peer) || peer == peerID())
            return;
        // insert and erase tell whether anything changed, so each coming and going is reported
        // once.
        if (present ? !m_seen.insert(peer).second : !m_seen.erase(peer))
            return;
        // A connected peer's file changes m_seen but brings no report. removeLink looks there
        // later to decide whether the peer is still around.
        auto* link = findLink(peer);
        if (link && link->state == Link::State::Connected)
            return;
        reportState(peer, present ? PeerState::Available : PeerState::Unavailable);
    }

    void readWatcher()
    {
        // Events vary in size, a fixed header followed by len bytes of padded name. The largest
        // takes 16 + 256 bytes, so at least one always fits; the alignment allows the cast below.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            ssize_t count = ::read(m_watcher.get(), buffer, sizeof(buffer));
            if (count <= 0)
                return;
            for (ssize_t offset = 0; offset < count;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
                offset += sizeof(inotify_event) + event->len;
                // Events without a name concern the folder or the queue itself, not a peer's file.
                if (event->len == 0)
                    continue;
                bool present = event->mask & (IN_CREATE | IN_MOVED_TO);
                sawName(std::string(event->name), present);
            }
            if (!m_watcher)
                return;
        }
    }

    void acceptPending(unsigned events)
    {
        if (events & (ns::FileDescriptorSource::Failed | ns::FileDescriptorSource::HungUp)) {
            fail();
            return;
        }
        // One wake-up may stand for several waiting peers, so connections are taken until accept4
        // has no more. Each new link stays Unidentified until its hello arrives.
        for (;;) {
            FileDescriptor fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd)
                return;
            addLink(std::move(fd));
        }
    }

    // Lost links are reported before the failure, so the application hears what it lost first and
    // finds the session unavailable with no links.
    void fail()
    {
        disconnectFromAllPeers();
        stopListening();
        reportFailure(error(PeerSessionFailed, "The session failed."));
    }

    // The callback keeps the descriptor number, not a pointer, since the link may be gone when it
    // runs; serve looks it up again. The returned reference survives later additions to the map
    // but not the removal of this link.
    Link& addLink(FileDescriptor fd)
    {
        int key = fd.get();
        auto& link = m_links[key];
        link.fd = std::move(fd);
        std::weak_ptr<PeerSession> weak = weak_from_this();
        link.source
            = ns::FileDescriptorSource::create(key, ns::FileDescriptorSource::Readable, [weak, key](unsigned events) {
                  if (auto self = std::static_pointer_cast<SocketSession>(weak.lock()))
                      self->serve(key, events);
              });
        ns::RunLoop::main()->addSource(link.source, ns::RunLoopCommonModes);
        return link;
    }

    Link* findLink(const std::string& peer)
    {
        for (auto& [fd, link] : m_links) {
            // An Unidentified link has no peer id yet, so it must not match.
            if (link.peerID == peer && link.state != Link::State::Unidentified)
                return &link;
        }
        return nullptr;
    }

    // Destroys the link, so references and pointers to it are dead afterwards. An unknown key does
    // nothing.
    void removeLink(int key, Quietly quietly, Rediscover rediscover = Rediscover::Yes)
    {
        auto it = m_links.find(key);
        if (it == m_links.end())
            return;
        // Copied out first, because the erase destroys the link's own strings and the reports
        // below still need them.
        auto peer = it->second.peerID;
        auto state = it->second.state;
        it->second.close();
        m_links.erase(it);
        disarmTimeout(peer);
        if (quietly == Quietly::Yes)
            return;
        switch (state) {
        case Link::State::Unidentified:
        // The application never had a connection here. If it later accepts a request that vanished
        // this way, acceptConnectionFromPeer answers with an error.
        case Link::State::Requested:
            break;
        // The peer's denial arrives as a plain close, so any loss of a link at this stage is
        // reported as a refusal.
        case Link::State::Dialling:
            reportConnectionFailed(peer, error(PeerSessionConnectionDenied, "The peer refused the connection."));
            break;
        case Link::State::Connected:
            reportState(peer, PeerState::Disconnected);
            // The peer's file appeared long ago and will cause no new event, so its availability
            // is announced again here.
            if (rediscover == Rediscover::Yes && isAvailable() && m_seen.contains(peer))
                reportState(peer, PeerState::Available);
            break;
        }
    }

    // Sends queued frames until the queue or the socket's room runs out. It may remove the link on
    // an error, so callers must not rely on their reference afterwards.
    void flush(Link& link)
    {
        while (!link.outgoing.empty()) {
            auto& next = link.outgoing.front();
            // A packet socket takes a frame whole or not at all, so a sent frame is simply popped.
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end
            // the process.
            ssize_t sent = ::send(link.fd.get(), next.data(), next.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                removeLink(link.fd.get(), Quietly::No);
                return;
            }
            link.outgoing.pop_front();
        }
        // Writable is asked for only while frames wait. An idle socket is nearly always writable
        // and would keep waking the run loop.
        unsigned interest = ns::FileDescriptorSource::Readable;
        if (!link.outgoing.empty())
            interest |= ns::FileDescriptorSource::Writable;
        link.source->setInterest(interest);
    }

    void serve(int key, unsigned events)
    {
        auto it = m_links.find(key);
        if (it == m_links.end())
            return;
        if (events & ns::FileDescriptorSource::Writable)
            flush(it->second);
        if (!(events
                & (ns::FileDescriptorSource::Readable | ns::FileDescriptorSource::HungUp
                    | ns::FileDescriptorSource::Failed)))
            return;
        // One frame a turn keeps the run loop responsive while a large message streams in.
        char buffer[SocketAir::kMaxFrameSize + 1];
        // MSG_TRUNC returns the frame's real length even when the buffer cut it short, which is
        // how an oversized frame is noticed below.
        ssize_t count = ::recv(key, buffer, sizeof(buffer), MSG_TRUNC);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Zero means the peer closed its end. Real frames have at least the kind byte, so
        // handleFrame may read frame[0] without a check.
        if (count <= 0 || size_t(count) > SocketAir::kMaxFrameSize) {
            if (count > 0)
                ns::log("Nearby: dropped a link that sent an oversized frame");
            removeLink(key, Quietly::No);
            return;
        }
        if (!handleFrame(it->second, std::string_view(buffer, size_t(count))))
            removeLink(key, Quietly::No);
    }

    // False when the frame breaks the protocol; the link is then dropped.
    bool handleFrame(Link& link, std::string_view frame)
    {
        char kind = frame[0];
        auto body = frame.substr(1);
        switch (link.state) {
        case Link::State::Unidentified: {
            if (kind != 'H')
                return false;
            auto peer = readHello(body);
            // Refuses a second link to the same peer and a hello from a peer that should have
            // waited to be dialled. This keeps a pair from ending up with two crossing links.
            if (!peer || findLink(*peer) || !dialsFirst(*peer, peerID()))
                return false;
            link.peerID = *peer;
            link.state = Link::State::Requested;
            reportConnectionRequest(*peer);
            return true;
        }
        // A dialler has to wait for the answer, so anything it sends before that drops the link.
        case Link::State::Requested:
            return false;
        case Link::State::Dialling: {
            if (kind != 'A')
                return false;
            auto peer = readHello(body);
            // The answer must come from the peer that was dialled, not merely from a valid one.
            if (!peer || *peer != link.peerID)
                return false;
            link.state = Link::State::Connected;
            disarmTimeout(link.peerID);
            reportState(link.peerID, PeerState::Connected);
            return true;
        }
        case Link::State::Connected:
            if (kind != 'C' && kind != 'D')
                return false;
            // Checked before the bytes are added, so a message never grows past its bound.
            // makeRoom then checks the bound shared by all links.
            if (link.message.size() + body.size() > kMaxMessageSize) {
                ns::log("Nearby: dropped a link that sent an oversized message");
                return false;
            }
            if (!makeRoom(link, body.size())) {
                ns::log("Nearby: dropped a link whose message found no room beside the other links' messages");
                return false;
            }
            link.message.insert(link.message.end(), body.begin(), body.end());
            // A 'C' chunk just waits for more. On 'D' the buffer moves out, which also frees its
            // share of the total that makeRoom counts.
            if (kind == 'D') {
                // The message's bytes go on as they are; the link starts the next one empty.
                ns::Data data(std::exchange(link.message, {}));
                reportData(std::move(data), link.peerID);
            }
            return true;
        }
        return false;
    }

    // Grows the link's message for `more` bytes within what every link's unfinished message may
    // take together (counted as allocated); false when there is no room for them.
    bool makeRoom(Link& link, size_t more)
    {
        size_t needed = link.message.size() + more;
        // The allocated space was already counted when it was reserved, so filling it needs no new
        // check.
        if (needed <= link.message.capacity())
            return true;
        size_t held = 0;
        for (auto& [key, other] : m_links)
            held += other.message.capacity();
        // The link's own buffer is taken out of the sum, because the new size replaces it.
        held -= link.message.capacity();
        // A quarter more each time: a message's slack stays small against the bound, and it is
        // copied a few dozen times at most on its way to the largest size.
        size_t grown = std::min(std::max(needed, link.message.size() + link.message.size() / 4), kMaxMessageSize);
        if (held + needed > kMaxUnfinishedBytes)
            return false;
        // Near the bound the spare room is given up before the message is. If other links hold 90
        // MiB and this one 5 MiB, another 0.5 MiB would grow it to 6.25 MiB, making 96.25 of 96;
        // so just 5.5 MiB is reserved.
        link.message.reserve(held + grown > kMaxUnfinishedBytes ? needed : grown);
        return true;
    }

    // The peer id of a valid hello of this session, remembering the peer's name.
    std::optional<std::string> readHello(std::string_view body)
    {
        // A hello is a small dictionary, so parsing is capped at 65536 bytes.
        ns::PropertyListLimits limits;
        limits.maxInputSize = 64 * 1024;
        auto plist
            = ns::PropertyListSerialization::propertyListWithData(ns::Data(body.data(), body.size()), nullptr, limits);
        if (plist.isError() || !plist->isDictionary())
            return std::nullopt;
        auto& hello = plist->dictionary();
        auto& session = hello.get("sessionID");
        auto& peer = hello.get("peerID");
        auto& name = hello.get("displayName");
        // The hello must name this session and a well-formed id other than our own. A missing name
        // is no reason to refuse; it is stored as empty.
        if (!session.isString() || session.string() != sessionID() || !peer.isString() || !isPeerID(peer.string())
            || peer.string() == peerID())
            return std::nullopt;
        m_names[peer.string()] = name.isString() ? name.string() : std::string();
        return peer.string();
    }

    void armTimeout(const std::string& peer, double timeout)
    {
        // A peer has one timer at most, so an earlier one is stopped first.
        disarmTimeout(peer);
        std::weak_ptr<PeerSession> weak = weak_from_this();
        // Real time: a clock set on or back neither ends the wait at once nor holds it for ever.
        auto timer = ns::Timer::createOnMonotonicClock(timeout, [weak, peer](ns::Timer&) {
            auto self = std::static_pointer_cast<SocketSession>(weak.lock());
            // Erasing the entry claims the time-out: if it is already gone, the attempt was
            // settled and nothing is reported.
            if (!self || !self->m_waiting.erase(peer))
                return;
            // Removed quietly, so the application hears of a time-out and not also of a refusal.
            // When we waited to be dialled there is no dialled link to drop.
            if (auto* link = self->findLink(peer); link && link->state == Link::State::Dialling)
                self->removeLink(link->fd.get(), Quietly::Yes);
            self->reportConnectionFailed(peer, error(PeerSessionConnectionTimedOut, "The connection timed out."));
        });
        ns::RunLoop::main()->addTimer(timer);
        m_waiting[peer] = std::move(timer);
    }

    // Called whenever an attempt is settled, by an answer, an acceptance or the loss of its link.
    // A peer without a timer is fine.
    void disarmTimeout(const std::string& peer)
    {
        auto it = m_waiting.find(peer);
        if (it == m_waiting.end())
            return;
        if (it->second)
            it->second->invalidate();
        m_waiting.erase(it);
    }

    std::string m_folder;
    FileDescriptor m_listener;
    FileDescriptor m_watcher;
    std::shared_ptr<ns::FileDescriptorSource> m_listenerSource;
    std::shared_ptr<ns::FileDescriptorSource> m_watcherSource;
    // Keyed by descriptor; a pair of peers has at most one identified link.
    std::map<int, Link> m_links;
    // Ids whose socket files are in the folder as far as the watch has told, connected peers
    // included.
    std::set<std::string> m_seen;
    std::map<std::string, std::string> m_names;
    // Attempts not yet settled, by peer id, whether we dialled or wait to be dialled.
    std::map<std::string, std::shared_ptr<ns::Timer>> m_waiting;
};

std::shared_ptr<SocketAir> SocketAir::create(std::string folder)
{
    return std::shared_ptr<SocketAir>(new SocketAir(std::move(folder)));
}

std::shared_ptr<PeerSession> SocketAir::createSession(const std::string& sessionID, const std::string& displayName)
{
    // The session must be owned by a shared_ptr, since its callbacks and reports use
    // weak_from_this. It touches no files until it is made available.
    return std::make_shared<SocketSession>(m_folder, sessionID, displayName);
}

} // namespace dev
