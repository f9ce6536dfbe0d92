#include "LocalServers.h"
#include "net/Connection.h"
#include "net/NetError.h"
#include "ns/WorkerPool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using net::Connection;
using Want = net::Connection::Want;

namespace {

// A descriptor closed when the object goes.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

uint16_t portOf(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Moves the connection on, waiting (bounded) for what it asks, until it is established or fails.
ns::ErrorOr<Want> establishWithin(Connection& connection, int fd, int milliseconds)
{
    while (true) {
        auto want = connection.establish();
        if (want.isError() || *want == Want::Nothing)
            return want;
        EXPECT_EQ(connection.fd(), fd);
        pollfd entry { connection.fd(), short(*want == Want::Read ? POLLIN : POLLOUT), 0 };
        if (::poll(&entry, 1, milliseconds) <= 0)
            return want;
    }
}

} // namespace

TEST(Connection, AConnectionStillInProgressIsNotTakenForARefusedOne)
{
    // A listener that accepts nothing and whose queue is full: the kernel drops further connection
    // requests, so a connection to it stays in progress.
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd(), 0), 0);
    address.sin_port = htons(portOf(listener.fd()));
    std::vector<std::unique_ptr<Descriptor>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(
            std::make_unique<Descriptor>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
        (void)::connect(fillers.back()->fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    auto connection = Connection::open("127.0.0.1", portOf(listener.fd()), nullptr);
    ASSERT_FALSE(connection.isError()) << connection.error().description();
    // Asked at once, before the socket turned writable.
    auto want = (*connection)->establish();
    ASSERT_FALSE(want.isError()) << want.error().description();
    EXPECT_EQ(*want, Want::Write);
}

TEST(Connection, KeepsItsDescriptorNumberFromTheLookupToTheEstablishedConnection)
{
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd(), 4), 0);
    servers::HeldResolver resolver;
    auto connection = Connection::open("slow.lookup.test", portOf(listener.fd()), nullptr);
    ASSERT_FALSE(connection.isError()) << connection.error().description();
    auto& opened = **connection;
    EXPECT_TRUE(opened.isResolving());
    int fd = opened.fd();
    auto waiting = opened.establish();
    ASSERT_FALSE(waiting.isError());
    EXPECT_EQ(*waiting, Want::Read);
    // Nothing to read until the lookup answers.
    pollfd entry { fd, POLLIN, 0 };
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
    resolver.release();
    auto established = establishWithin(opened, fd, 10000);
    ASSERT_FALSE(established.isError()) << established.error().description();
    EXPECT_EQ(*established, Want::Nothing);
    EXPECT_EQ(opened.fd(), fd);
    EXPECT_FALSE(opened.isResolving());
}

// Name servers that never answer: every lookup blocks until the test lets them go. However many
// connections ask (an analytics dispatcher retrying every minute of a device left alone), the
// lookups take a few threads of their own, and the threads that decode, load and save stay free.
TEST(Connection, LookupsThatNeverAnswerLeaveTheWorkerThreadsFree)
{
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::string, int> started;
        int running { 0 };
        int mostAtOnce { 0 };
        bool released { false };
    };
    auto gate = std::make_shared<Gate>();
    Connection::setResolverForTesting([gate](const std::string& host, uint16_t) {
        std::unique_lock lock(gate->lock);
        ++gate->started[host];
        gate->mostAtOnce = std::max(gate->mostAtOnce, ++gate->running);
        gate->changed.wait(lock, [&] { return gate->released; });
        --gate->running;
        return std::vector<std::vector<uint8_t>> {};
    });
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < 300; ++i) {
        // Most ask for the same collector again; some for names of their own.
        auto host = i % 3 ? std::string("collector.test") : "host-" + std::to_string(i) + ".test";
        auto connection = Connection::open(host, 80, nullptr);
        ASSERT_FALSE(connection.isError()) << connection.error().description();
        connections.push_back(std::move(*connection));
    }
    {
        std::unique_lock lock(gate->lock);
        gate->changed.wait(lock, [&] { return gate->started.count("collector.test") > 0; });
    }

    // Work handed to the worker threads runs while every lookup hangs.
    auto ran = std::make_shared<bool>(false);
    ns::WorkerPool::shared().submit([gate, ran] {
        std::lock_guard lock(gate->lock);
        *ran = true;
        gate->changed.notify_all();
    });
    {
        std::unique_lock lock(gate->lock);
        // A guard against a hang only: the job runs at once when a worker thread is free.
        EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return *ran; }));
        EXPECT_EQ(gate->started["collector.test"], 1);
        EXPECT_LE(gate->mostAtOnce, 4);
        gate->released = true;
        gate->changed.notify_all();
    }
    Connection::setResolverForTesting(nullptr);
}
