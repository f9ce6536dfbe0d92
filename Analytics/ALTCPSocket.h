#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace net {
class Connection;
}
namespace ns {
class FileDescriptorSource;
class RunLoop;
}
class ALTCPSocket;

class ALTCPSocketDelegate {
public:
    virtual ~ALTCPSocketDelegate() = default;
    virtual void socketConnectDidSucceed(ALTCPSocket&) = 0;
    virtual void socketConnectDidFail(ALTCPSocket&) = 0;
    // Bytes, the end of the stream or an error are waiting: the next read() tells which.
    virtual void socketBecameReadable(ALTCPSocket&) = 0;
};

// One TCP connection to the collection server. On the run loop it reports "connected" once and
// then every readable, error or end-of-stream event to its delegate on the thread that connected
// it; in line it blocks the caller. Writes that the kernel takes only in part are continued.
class ALTCPSocket : public std::enable_shared_from_this<ALTCPSocket> {
public:
    // What read() answers when no byte is there yet.
    static constexpr ssize_t kWouldBlock = -2;

    explicit ALTCPSocket(ALTCPSocketDelegate*);
    virtual ~ALTCPSocket();
    ALTCPSocket(const ALTCPSocket&) = delete;
    ALTCPSocket& operator=(const ALTCPSocket&) = delete;

    // False when a connection exists already or the host cannot be reached. On the run loop the
    // outcome of connecting arrives through the delegate; in line the call waits at most
    // `inLineTimeout` seconds of real time.
    virtual bool connect(const std::string& host, uint16_t port, bool inLine, double inLineTimeout = 10);
    // True when a read would not block.
    virtual bool readyToRead();
    // Waits in line, at most `seconds` of real time, until a read would not block.
    virtual bool waitUntilReadable(double seconds);
    // Bytes read, 0 at the end of the stream, -1 on an error or without a connection, kWouldBlock.
    virtual ssize_t read(uint8_t* buffer, size_t capacity);
    // Takes all the bytes (what the connection does not take at once goes out as it drains) and
    // answers their count, or -1 when the connection failed or there is none.
    virtual ssize_t send(const uint8_t* bytes, size_t length);
    virtual void close();

    bool isConnected() const;
    ALTCPSocketDelegate* delegate() const { return m_delegate; }
    void setDelegate(ALTCPSocketDelegate* delegate) { m_delegate = delegate; }

private:
    void handleEvents(unsigned events);
    bool flush();
    void updateInterest();
    unsigned connectingInterest() const;

    ALTCPSocketDelegate* m_delegate;
    std::unique_ptr<net::Connection> m_connection;
    std::shared_ptr<ns::FileDescriptorSource> m_source;
    bool m_hookedInRunLoop { false };
    bool m_connected { false };
    bool m_failed { false };
    std::vector<uint8_t> m_output;
    size_t m_outputOffset { 0 };
};
