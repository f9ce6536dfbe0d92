#pragma once

#include "ns/Error.h"
#include "ns/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// The network a sample script needs, on the computer itself: an HTTP proxy on 127.0.0.1 that answers
// every plain-HTTP address from a folder of files laid out as HOST/PATH (the query left out), and
// "404 Not Found" for any other. While it runs, the device's system proxy names it, so every load of
// the application goes through it as through the proxy of the device's network settings; when it
// stops, the device has its own settings back.
class FeedServer {
public:
    static ns::ErrorOr<std::unique_ptr<FeedServer>> start(const std::string& folder);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    uint16_t port() const { return m_port; }

private:
    FeedServer(std::string folder, int listener, int stopReader, int stopWriter, uint16_t port);
    void serve();
    void answer(int connection) const;
    // The file for an address, or nothing when the address names none inside the folder.
    std::optional<std::string> fileFor(const std::string& target, const std::string& hostHeader) const;

    std::string m_folder;
    int m_listener;
    // Written once to end the serving thread's wait.
    int m_stopReader;
    int m_stopWriter;
    uint16_t m_port;
    ns::Dictionary m_deviceProxies;
    std::thread m_thread;
};
