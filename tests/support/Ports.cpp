/*
 * Has the kernel pick an unused loopback port, tries to connect to a port until a listener
 * answers, and adds up what this process's own sockets hold unread from one. Both waits poll
 * against a steady-clock deadline, so a change of the wall clock neither cuts them short nor
 * stretches them.
 */
#include "support/Ports.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which makes the kernel choose one; getsockname then tells which.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool waitForPort(uint16_t port, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try takes a fresh socket, since one whose connect failed cannot portably be used
        // for another. The server sees the successful try as a connection that closes at once.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (up)
            return true;
        poll(nullptr, 0, 10); // the server is still starting
    }
    return false;
}

namespace {

    // Goes through the process's own descriptor table, so connections opened deep inside the
    // application count without being handed over.
    size_t unreadBytesFrom(uint16_t port)
    {
        size_t total = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            int fd = 0;
            try {
                fd = std::stoi(entry.path().filename().string());
            } catch (const std::exception&) {
                continue;
            }
            struct stat status;
            if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
                continue;
            sockaddr_in peer {};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET
                || ntohs(peer.sin_port) != port || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK)
                continue;
            // FIONREAD tells how many bytes are queued without taking them, so the application
            // still reads them all.
            int unread = 0;
            if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0)
                total += size_t(unread);
        }
        return total;
    }

} // namespace

bool waitForUnreadBytesFrom(uint16_t port, size_t bytes, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The sum over all connections counts: 300 bytes on one and 200 on another satisfy a wait for
    // 500.
    while (unreadBytesFrom(port) < bytes) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        poll(nullptr, 0, 2); // the server is still answering
    }
    return true;
}

} // namespace test
