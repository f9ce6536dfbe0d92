#pragma once

#include "Analytics/ALHTTPResponseParser.h"
#include "Analytics/ALRecords.h"
#include "Analytics/ALTCPSocket.h"
#include "net/NetworkActivity.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ns {
class RunLoop;
class Timer;
}
class ALDataDispatcher;

// The collection server of the legacy hits. The name is a setting of the deployment; a tracker that
// is not told another one sends nowhere (the name never resolves) and keeps its hits.
inline constexpr const char* kALDefaultDestinationHost = "collector.analytics.invalid";

class ALDataDispatcherDelegate {
public:
    virtual ~ALDataDispatcherDelegate() = default;
    // The server confirmed the hit.
    virtual void dataDispatcherDispatched(ALDataDispatcher&, const ALHit&) = 0;
    virtual void dataDispatcherDidComplete(ALDataDispatcher&) = 0;
};

// Sends stored hits over its own TCP connection: up to 30 pipelined requests per write, at most 5
// writes per dispatch, each hit reported to the delegate once its 200 arrived, and a randomised,
// doubling wait after a 500 or 503. The asynchronous mode runs on the run loop of the thread that
// started it and gives up when the server stays silent for dispatchTimeout() seconds.
class ALDataDispatcher final : public ALHTTPResponseParserDelegate, public ALTCPSocketDelegate {
public:
    static constexpr size_t kMaxPipelinedRequests = 30;
    static constexpr unsigned kMaxWritesPerDispatch = 5;
    static constexpr size_t kMaxGETHitLength = 2036;
    static constexpr size_t kReadChunk = 1024;
    // Seconds of real time (Clock::monotonic()) the server may stay silent.
    static constexpr double kDefaultDispatchTimeout = 60;

    using SocketFactory = std::function<std::shared_ptr<ALTCPSocket>(ALTCPSocketDelegate*)>;

    ALDataDispatcher(ALDataDispatcherDelegate*, std::string product, std::string version);
    ~ALDataDispatcher() override;
    ALDataDispatcher(const ALDataDispatcher&) = delete;
    ALDataDispatcher& operator=(const ALDataDispatcher&) = delete;

    // Starts an asynchronous dispatch unless one is running.
    void dispatchHits(std::vector<ALHit>);
    // Begins an asynchronous dispatch whose hits are still being read (off this thread): from now the
    // dispatcher is dispatching, and counts among the device's loads, until dispatchHits() hands them
    // over and they are sent, or cancelDispatch(). False when a dispatch is running.
    bool prepareDispatch();
    // Blocks at most `timeout` seconds of real time. True when every hit handed over was confirmed.
    bool dispatchHitsSynchronously(std::vector<ALHit>, double timeout);
    // Closes the connection without the completion callback.
    void cancelDispatch();
    bool isDispatching() const { return m_dispatching; }

    // The request text of one hit: its queue time measured now, then GET, or POST for a long hit.
    std::string constructRequestFromHit(ALHit&) const;

    // Sockets are made by the factory instead (tests); an injected factory skips the back-off.
    void injectSocketFactory(SocketFactory);

    bool pipelineMode() const { return m_pipelineMode; }
    void setPipelineMode(bool value) { m_pipelineMode = value; }
    bool dryRun() const { return m_dryRun; }
    void setDryRun(bool value) { m_dryRun = value; }
    const std::string& destinationHost() const { return m_destinationHost; }
    void setDestinationHost(std::string host) { m_destinationHost = std::move(host); }
    unsigned destinationPort() const { return m_destinationPort; }
    void setDestinationPort(unsigned port) { m_destinationPort = port; }
    const std::string& destinationPathPrefix() const { return m_destinationPathPrefix; }
    void setDestinationPathPrefix(std::string prefix) { m_destinationPathPrefix = std::move(prefix); }
    const std::string& userAgent() const { return m_userAgent; }
    double dispatchTimeout() const { return m_dispatchTimeout; }
    void setDispatchTimeout(double seconds) { m_dispatchTimeout = seconds; }
    int lastStatusCode() const { return m_lastStatusCode; }
    double retryInterval() const { return m_retryInterval; }
    const std::deque<ALHit>& pendingHits() const { return m_pendingHits; }

    static std::string makeUserAgent(const std::string& product, const std::string& version);

private:
    // ALHTTPResponseParserDelegate
    void responseParsed(bool persistentConnection) override;
    void parseError(int statusCode, bool responseFramed) override;
    // ALTCPSocketDelegate
    void socketConnectDidSucceed(ALTCPSocket&) override;
    void socketConnectDidFail(ALTCPSocket&) override;
    void socketBecameReadable(ALTCPSocket&) override;

    void dispatchPendingHits();
    std::string constructRequest();
    void sendData();
    void reportHitDispatched();
    void finishDispatch();
    void closeConnection();
    std::shared_ptr<ALTCPSocket> makeSocket();
    void armStallTimer();
    void cancelTimers();
    void cancelStallTimer();
    bool batchConfirmed() const { return m_batchConfirmed >= m_batchSize; }

    ALDataDispatcherDelegate* m_delegate;
    std::shared_ptr<ALTCPSocket> m_socket;
    std::string m_destinationHost { kALDefaultDestinationHost };
    unsigned m_destinationPort { 80 };
    std::string m_destinationPathPrefix;
    bool m_pipelineMode { true };
    std::deque<ALHit> m_pendingHits;
    // Hits of this dispatch the server refused: they stay stored for a later dispatch.
    std::vector<ALHit> m_refusedHits;
    std::string m_pendingRequest;
    unsigned m_hitsDispatched { 0 };
    ALHTTPResponseParser m_responseParser;
    SocketFactory m_socketFactory;
    std::string m_userAgent;
    unsigned m_sequentialRequests { 0 };
    size_t m_batchSize { 0 };
    size_t m_batchConfirmed { 0 };
    int m_lastStatusCode { 0 };
    double m_retryInterval { 2.0 };
    bool m_dryRun { false };
    bool m_sendingSynchronously { false };
    bool m_responseFailed { false };
    bool m_dispatching { false };
    // Prepared, waiting for its hits.
    bool m_awaitingHits { false };
    // Counts the dispatch among the device's loads, so that whoever waits for the network waits for
    // the hits too.
    net::NetworkActivity::Token m_load;
    double m_dispatchTimeout { kDefaultDispatchTimeout };
    // On the monotonic clock, armed again whenever the server is heard from.
    std::shared_ptr<ns::Timer> m_stallTimer;
    std::shared_ptr<ns::RunLoop> m_runLoop;
    // The address that names this dispatcher's delayed retry on the run loop.
    char m_retryTarget { 0 };
};
