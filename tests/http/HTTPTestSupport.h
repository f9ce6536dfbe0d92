#pragma once

#include "LocalServers.h"
#include "http/HTDataDecompressor.h"
#include "http/HTRequest.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

inline ns::URL urlOf(const std::string& text)
{
    auto url = ns::URL::URLWithString(text);
    EXPECT_TRUE(url) << text;
    return *url;
}

// Turns the main run loop until the condition holds (bounded).
inline bool runMainUntil(const std::function<bool()>& condition, double seconds = 20)
{
    return ns::RunLoop::main()->runUntilForTesting(ns::RunLoopDefaultMode, condition, seconds);
}

// Records what a request reports, and on which thread.
class Recorder : public HTRequestDelegate {
public:
    bool respondsToSelector(HTSelector selector) const override
    {
        return selector != HTSelector::requestDidReceiveData && selector != HTSelector::requestWillRedirectToURL
            && selector != HTSelector::authenticationNeededForRequest
            && selector != HTSelector::proxyAuthenticationNeededForRequest;
    }
    void requestStarted(HTRequest&) override { note("started"); }
    void requestDidReceiveResponseHeaders(HTRequest&, const ns::Dictionary&) override { note("headers"); }
    void requestRedirected(HTRequest&) override { note("redirected"); }
    void requestFinished(HTRequest&) override
    {
        note("finished");
        done = true;
    }
    void requestFailed(HTRequest&) override
    {
        note("failed");
        done = true;
    }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    int count(const std::string& event) const
    {
        auto all = events();
        return int(std::count(all.begin(), all.end(), event));
    }
    std::atomic<bool> done { false };
    std::atomic<bool> offMainThread { false };

private:
    void note(const char* event)
    {
        if (!ns::Thread::isMainThread())
            offMainThread = true;
        std::lock_guard lock(m_lock);
        m_events.push_back(event);
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

enum class Mode { Synchronous, Asynchronous };

inline void PrintTo(Mode mode, std::ostream* os)
{
    *os << (mode == Mode::Synchronous ? "synchronous" : "asynchronous");
}

inline std::string modeName(const testing::TestParamInfo<Mode>& info)
{
    return info.param == Mode::Synchronous ? "Synchronous" : "Asynchronous";
}

// Runs a request to its end in the given mode and answers its recorder.
inline std::shared_ptr<Recorder> runRequest(const std::shared_ptr<HTRequest>& request, Mode mode)
{
    auto recorder = std::make_shared<Recorder>();
    request->setDelegate(recorder);
    if (mode == Mode::Synchronous) {
        request->startSynchronous();
        // A synchronous request on the main thread reports inline.
        EXPECT_TRUE(recorder->done.load());
    } else {
        request->startAsynchronous();
        EXPECT_TRUE(runMainUntil([&] { return recorder->done.load(); }));
    }
    EXPECT_FALSE(recorder->offMainThread.load());
    return recorder;
}

inline std::string body(const HTRequest& request)
{
    auto data = request.responseData();
    return data ? data->toString() : std::string("<none>");
}

// Sets the process's default inflation bound for one case and puts the one before back after it.
class ScopedDefaultMaxInflatedLength {
public:
    explicit ScopedDefaultMaxInflatedLength(uint64_t length)
        : m_previous(HTDataDecompressor::defaultMaxInflatedLength())
    {
        HTDataDecompressor::setDefaultMaxInflatedLength(length);
    }
    ~ScopedDefaultMaxInflatedLength() { HTDataDecompressor::setDefaultMaxInflatedLength(m_previous); }
    ScopedDefaultMaxInflatedLength(const ScopedDefaultMaxInflatedLength&) = delete;
    ScopedDefaultMaxInflatedLength& operator=(const ScopedDefaultMaxInflatedLength&) = delete;

private:
    uint64_t m_previous;
};
