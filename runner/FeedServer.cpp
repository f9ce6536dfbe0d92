/*
 * Serves files from a folder over HTTP on the loopback address while the device's proxy settings
 * point at it. start() acquires the descriptors and the constructor redirects the proxy and starts
 * the thread, which runs serve(). For a connection, serve() calls answer(), which reads the
 * request head and asks fileFor() for a path to send back. The destructor restores the proxy
 * settings and wakes the thread through a pipe before closing anything.
 */
#include "runner/FeedServer.h"

#include "dev/NetworkState.h"
#include "ns/String.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A request line and headers past this are no request of the application's.
constexpr size_t kMaxRequestHead = 16 * 1024;
// A client that sends nothing for this long is left.
constexpr int kReceiveTimeoutSeconds = 5;

// Takes its reason from errno, so it has to be called before any other call that could change
// errno.
ns::Error failure(const std::string& what)
{
    return ns::Error::withDescription("VeltraneRunner", 1, what + ": " + std::strerror(errno));
}

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a client that has hung
// up into a false result; without it SIGPIPE could end the process.
bool sendAll(int connection, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        // Drops what has gone out: of 5000 bytes with 3000 sent, the next round sends the last
        // 2000.
        bytes.remove_prefix(size_t(sent));
    }
    return true;
}

std::string contentType(const std::string& path)
{
    if (path.ends_with(".png"))
        return "image/png";
    if (path.ends_with(".jpg") || path.ends_with(".jpeg"))
        return "image/jpeg";
    // The feeds' addresses carry no extension; they are JSON.
    return "application/json";
}

} // namespace

// Everything here that can fail is done before the object exists, so the constructor receives open
// descriptors and a known port. Until then this function owns them and closes the listener on each
// failing path after it is opened.
ns::ErrorOr<std::unique_ptr<FeedServer>> FeedServer::start(const std::string& folder)
{
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ns::Error::withDescription("VeltraneRunner", 2, "the feeds folder " + folder + " is no folder");
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return failure("the feed server has no socket");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // The port stays 0, which lets the system pick a free one; getsockname() then writes the
    // chosen port back into the address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The error is built before close(), which could overwrite errno.
        auto error = failure("the feed server cannot listen on 127.0.0.1");
        ::close(listener);
        return error;
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        auto error = failure("the feed server has no pipe");
        ::close(listener);
        return error;
    }
    return std::unique_ptr<FeedServer>(new FeedServer(folder, listener, stop[0], stop[1], ntohs(address.sin_port)));
}

FeedServer::FeedServer(std::string folder, int listener, int stopReader, int stopWriter, uint16_t port)
    : m_folder(std::move(folder))
    , m_listener(listener)
    , m_stopReader(stopReader)
    , m_stopWriter(stopWriter)
    , m_port(port)
{
    // The device's settings are saved before they are replaced, since the destructor puts this
    // copy back.
    auto& network = dev::NetworkState::shared();
    m_deviceProxies = network.proxySettings();
    network.setProxySettings(ns::Dictionary { { "HTTPEnable", ns::Value(int64_t(1)) },
        { "HTTPProxy", ns::Value("127.0.0.1") }, { "HTTPPort", ns::Value(int64_t(port)) } });
    // Started last, when the members that serve() reads are all set.
    m_thread = std::thread([this] { serve(); });
}

// The order matters: the proxy settings go back first, so new loads stop being sent here, then the
// byte ends the poll. The descriptors are closed only after the join, because the thread uses them
// until it returns.
FeedServer::~FeedServer()
{
    dev::NetworkState::shared().setProxySettings(m_deviceProxies);
    char byte = 0;
    while (::write(m_stopWriter, &byte, 1) < 0 && errno == EINTR) { }
    m_thread.join();
    ::close(m_listener);
    ::close(m_stopReader);
    ::close(m_stopWriter);
}

// Handles one connection at a time, on the server's own thread; later clients wait in the listen
// queue of 16.
void FeedServer::serve()
{
    for (;;) {
        pollfd waits[2] = { { m_listener, POLLIN, 0 }, { m_stopReader, POLLIN, 0 } };
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the listener, so a stop wins over a client that arrived at the same
        // moment.
        if (waits[1].revents)
            return;
        int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // A silent client would hold up all the others. The limit applies to each recv(), which
        // then fails and makes answer() return without a reply.
        timeval timeout { kReceiveTimeoutSeconds, 0 };
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        answer(connection);
        ::close(connection);
    }
}

// Reads up to the blank line that ends the headers and ignores any request body. A method other
// than GET leaves the path empty and gets the 404.
void FeedServer::answer(int connection) const
{
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Tested before each read, so the head can pass the limit by one buffer at most: 16384 +
        // 4096 = 20480 bytes.
        if (head.size() > kMaxRequestHead)
            return;
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        head.append(buffer, size_t(got));
    }
    std::istringstream lines(head);
    std::string requestLine;
    std::getline(lines, requestLine);
    std::istringstream words(requestLine);
    std::string method, target;
    words >> method >> target;
    std::string host;
    // getline() removes the "\n" but leaves the "\r", so the blank line arrives as "\r". Header
    // names are compared in lower case because HTTP ignores their case.
    for (std::string line; std::getline(lines, line) && line != "\r";) {
        auto colon = line.find(':');
        if (colon != std::string::npos && ns::lowercaseString(line.substr(0, colon)) == "host")
            host = ns::trimmingWhitespaceAndNewlines(line.substr(colon + 1));
    }
    std::optional<std::string> path;
    if (method == "GET")
        path = fileFor(target, host);
    std::ifstream file;
    if (path)
        file.open(*path, std::ios::binary);
    // A stream never opened reports no failure: what is answered is the file that was opened.
    if (!path || !file.is_open()) {
        // The length of 10 counts "not found" and its newline; change both together.
        constexpr std::string_view notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: "
                                              "10\r\nConnection: close\r\n\r\nnot found\n";
        sendAll(connection, notFound);
        return;
    }
    std::string body { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType(*path)
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (sendAll(connection, response))
        sendAll(connection, body);
}

// After the scheme, "Host:80/a/b?x=1" splits into host "host" and path "/a/b", giving host/a/b
// under the folder. Percent escapes are not decoded, so names on disk must match the address as it
// is sent.
std::optional<std::string> FeedServer::fileFor(const std::string& target, const std::string& hostHeader) const
{
    // A proxy is asked for "http://HOST/PATH"; a request straight to the server names only the path.
    std::string host = hostHeader;
    std::string path = target;
    if (target.starts_with("http://")) {
        auto slash = target.find('/', 7);
        host = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
        path = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (auto query = path.find_first_of("?#"); query != std::string::npos)
        path.erase(query);
    if (auto colon = host.find(':'); colon != std::string::npos)
        host.erase(colon);
    host = ns::lowercaseString(host);
    // Refusing a leading dot also refuses ".." as a host, and refusing a slash keeps the host a
    // single folder name.
    if (host.empty() || host.front() == '.' || host.find('/') != std::string::npos || !path.starts_with("/"))
        return std::nullopt;
    // Each part of the path names a file or folder inside the feeds folder, never one above it.
    std::string file = m_folder + "/" + host;
    std::istringstream parts(path.substr(1));
    // "/a//b" yields an empty part and is refused, while "/a/" yields just "a". A path of "/"
    // yields no parts, leaving the host's folder, which the regular-file test below turns down.
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
            return std::nullopt;
        file += "/" + part;
    }
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return file;
}
