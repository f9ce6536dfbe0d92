/*
 * Drives one net::Connection either in line, where connect() and send() block with poll() until
 * done or timed out, or on a run loop, where a descriptor source feeds handleEvents(). Both ways
 * repeat establish() until it wants nothing more. Outgoing bytes pass through m_output: send()
 * appends, flush() writes from m_outputOffset on, and updateInterest() asks for writable events
 * while some are left. Once m_failed is set, send() and read() answer -1.
 */
#include "Analytics/ALTCPSocket.h"

#include "net/Connection.h"
#include "ns/RunLoop.h"
#include "ns/RunLoopSource.h"

#include <algorithm>
#include <chrono>
#include <poll.h>

namespace {

using Want = net::Connection::Want;

bool waitFor(int fd, Want want, double seconds)
{
    pollfd entry { fd, short(want == Want::Write ? POLLOUT : POLLIN), 0 };
    // The added millisecond keeps a short wait from being cut to 0, which would make the caller's
    // loop spin: 0.0004 seconds gives 1 ms. Zero or less asks poll() for the present state without
    // waiting.
    int milliseconds = seconds <= 0 ? 0 : int(seconds * 1000) + 1;
    // poll() also counts an error or a hang-up as an event, so the caller goes on to the next
    // operation, which finds out about it.
    return poll(&entry, 1, milliseconds) > 0;
}

} // namespace

ALTCPSocket::ALTCPSocket(ALTCPSocketDelegate* delegate)
    : m_delegate(delegate)
{
}

ALTCPSocket::~ALTCPSocket() { close(); }

bool ALTCPSocket::isConnected() const { return m_connected && !m_failed; }

bool ALTCPSocket::connect(const std::string& host, uint16_t port, bool inLine, double inLineTimeout)
{
    if (m_connection)
        return false;
    auto opened = net::Connection::open(host, port, nullptr);
    if (opened.isError())
        return false;
    m_connection = opened.release();

    if (inLine) {
        // Bounded so that no time-out, however large, overflows the clock's arithmetic.
        double timeout = inLineTimeout > 0 ? std::min(inLineTimeout, 1e6) : 0;
        auto deadline = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
        // Each round waits for just the time left until the deadline, so several steps together
        // stay within the one time-out.
        while (true) {
            auto want = m_connection->establish();
            if (want.isError()) {
                close();
                return false;
            }
            if (*want == Want::Nothing)
                break;
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !waitFor(m_connection->fd(), *want, left)) {
                close();
                return false;
            }
        }
        m_connected = true;
        return true;
    }

    m_hookedInRunLoop = true;
    // The source's callback holds the socket weakly, so it does not keep it alive. The socket must
    // be owned by a shared_ptr: otherwise this pointer is empty and every event is dropped.
    std::weak_ptr<ALTCPSocket> weakThis = weak_from_this();
    m_source = ns::FileDescriptorSource::create(m_connection->fd(), connectingInterest(), [weakThis](unsigned events) {
        // Keeps the socket alive while its delegate, which may close and drop it, hears of the
        // event.
        if (auto self = weakThis.lock())
            self->handleEvents(events);
    });
    ns::RunLoop::current()->addSource(m_source);
    return true;
}

unsigned ALTCPSocket::connectingInterest() const
{
    // A host name is looked up first; the connection says when through its descriptor turning
    // readable.
    return m_connection && m_connection->isResolving() ? ns::FileDescriptorSource::Readable
                                                       : ns::FileDescriptorSource::Writable;
}

void ALTCPSocket::updateInterest()
{
    if (!m_source)
        return;
    unsigned interest = 0;
    if (!m_connected) {
        interest = connectingInterest();
    } else {
        interest = ns::FileDescriptorSource::Readable;
        // A connected socket is writable nearly all the time, so this interest is asked for only
        // while unsent bytes remain.
        if (m_outputOffset < m_output.size())
            interest |= ns::FileDescriptorSource::Writable;
    }
    m_source->setInterest(interest);
}

void ALTCPSocket::handleEvents(unsigned events)
{
    if (!m_connection)
        return;
    // Until connected, whatever event arrives is just the cue to take establish() one step
    // further.
    if (!m_connected) {
        auto want = m_connection->establish();
        if (want.isError()) {
            m_failed = true;
            if (m_delegate)
                m_delegate->socketConnectDidFail(*this);
            return;
        }
        if (*want != Want::Nothing) {
            updateInterest();
            return;
        }
        m_connected = true;
        // Done before the delegate is told, as the delegate may close the socket or send from
        // within the call.
        updateInterest();
        if (m_delegate)
            m_delegate->socketConnectDidSucceed(*this);
        return;
    }
    if (events & ns::FileDescriptorSource::Writable) {
        if (!flush())
            m_failed = true;
        // The delegate is not told of writable events; they only drain m_output, and the interest
        // drops once it is empty.
        updateInterest();
    }
    if (events
        & (ns::FileDescriptorSource::Readable | ns::FileDescriptorSource::Failed | ns::FileDescriptorSource::HungUp)) {
        if (m_delegate)
            m_delegate->socketBecameReadable(*this);
    } else if (m_failed && m_delegate) {
        // A write failed with nothing to read. The delegate hears of it as readable, and its next
        // read() answers -1 because m_failed is set.
        m_delegate->socketBecameReadable(*this);
    }
}

// Writes until the buffer is empty or the kernel takes no more; false only on an error. With 10
// bytes queued and 4 taken, the offset stays at 4, and the buffer is cleared once it reaches 10.
bool ALTCPSocket::flush()
{
    while (m_connection && m_outputOffset < m_output.size()) {
        Want want = Want::Nothing;
        auto written = m_connection->write(m_output.data() + m_outputOffset, m_output.size() - m_outputOffset, want);
        if (written.isError())
            return false;
        if (*written == 0)
            break; // the kernel's buffer is full: continue on the next writable event
        m_outputOffset += *written;
    }
    if (m_outputOffset == m_output.size()) {
        m_output.clear();
        m_outputOffset = 0;
    }
    return true;
}

ssize_t ALTCPSocket::send(const uint8_t* bytes, size_t length)
{
    if (!m_connection || !m_connected || m_failed)
        return -1;
    // New bytes go behind the unsent ones, so the stream keeps its order even while an earlier
    // send() is still draining.
    m_output.insert(m_output.end(), bytes, bytes + length);
    if (!flush()) {
        m_failed = true;
        return -1;
    }
    if (!m_hookedInRunLoop) {
        // In line the caller waits for its answers right after, so the rest goes out now.
        while (m_outputOffset < m_output.size()) {
            // The 10 seconds apply to each wait, not to the whole send.
            if (!waitFor(m_connection->fd(), Want::Write, 10) || !flush()) {
                m_failed = true;
                return -1;
            }
        }
    }
    updateInterest();
    return ssize_t(length);
}

bool ALTCPSocket::readyToRead()
{
    // Bytes the connection has already taken from the descriptor are invisible to poll(), so they
    // are asked for first.
    return m_connection && (m_connection->hasBufferedBytes() || waitFor(m_connection->fd(), Want::Read, 0));
}

bool ALTCPSocket::waitUntilReadable(double seconds)
{
    return m_connection && (m_connection->hasBufferedBytes() || waitFor(m_connection->fd(), Want::Read, seconds));
}

ssize_t ALTCPSocket::read(uint8_t* buffer, size_t capacity)
{
    if (!m_connection || m_failed)
        return -1;
    Want want = Want::Nothing;
    auto count = m_connection->read(buffer, capacity, want);
    if (count.isError())
        return -1;
    // A count of 0 is ambiguous: with a want the bytes are still to come, without one the stream
    // has ended.
    if (*count == 0 && want != Want::Nothing)
        return kWouldBlock;
    return ssize_t(*count);
}

// Drops unsent bytes. The source goes before the connection, so that the run loop does not watch a
// descriptor whose connection is gone.
void ALTCPSocket::close()
{
    if (m_source) {
        m_source->invalidate();
        m_source.reset();
    }
    m_connection.reset();
    m_connected = false;
    m_hookedInRunLoop = false;
    m_output.clear();
    m_outputOffset = 0;
}
