#pragma once

#include "dev/PeerSession.h"

#include <memory>
#include <string>

namespace dev {

// An air between processes: a folder that several devices name in their device.plist. A session
// that is available listens on `<folder>/<session id>/<peer id>.sock`, a Unix-domain
// SOCK_SEQPACKET socket, and watches that folder (inotify) to see peers come and go.
//
// The wire, one frame per packet, the first byte naming the frame:
//   'H' + binary property list {"sessionID", "peerID", "displayName"}: the dialler's hello;
//   'A' + the same from the listener: the connection is accepted (the listener closes the socket
//       instead to refuse it);
//   'C' + bytes: a chunk of a message that goes on; 'D' + bytes: its last chunk.
// Of two peers the one with the smaller id dials, so a pair has one link; a frame longer than
// kMaxFrameSize, a message longer than PeerSession::kMaxMessageSize, or a chunk that would take the
// unfinished messages of every link past PeerSession::kMaxUnfinishedBytes drops the link, and end of
// stream reports the peer disconnected.
class SocketAir : public std::enable_shared_from_this<SocketAir> {
public:
    static constexpr size_t kMaxChunkSize = 60 * 1024;
    static constexpr size_t kMaxFrameSize = kMaxChunkSize + 1;

    static std::shared_ptr<SocketAir> create(std::string folder);
    const std::string& folder() const { return m_folder; }

    std::shared_ptr<PeerSession> createSession(const std::string& sessionID, const std::string& displayName);

private:
    explicit SocketAir(std::string folder)
        : m_folder(std::move(folder))
    {
    }

    std::string m_folder;
};

} // namespace dev
