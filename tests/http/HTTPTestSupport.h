#pragma once

#include "LocalServers.h"
#include "dev/NetworkState.h"
#include "http/HTDataDecompressor.h"
#include "http/HTRequest.h"
#include "net/Cookie.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

inline ns::URL urlOf(const std::string& text)
{
    auto url = ns::URL::URLWithString(text);
    EXPECT_TRUE(url) << text;
    return *url;
}

// Gives a process-wide setting a value for as long as it lives, then puts the earlier one back.
template <typename T> class ScopedSetting {
public:
    ScopedSetting(std::function<T()> get, std::function<void(T)> set, T value)
        : m_set(std::move(set))
        , m_saved(get())
    {
        m_set(std::move(value));
    }
    ~ScopedSetting() { m_set(m_saved); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::function<void(T)> m_set;
    T m_saved;
};

// Names `scriptURL` as the device's proxy auto-configuration script for the life of the guard, then
// puts the earlier proxy settings back.
class ScopedProxyScript : public ScopedSetting<ns::Dictionary> {
public:
    explicit ScopedProxyScript(const std::string& scriptURL)
        : ScopedSetting([] { return dev::NetworkState::shared().proxySettings(); },
            [](ns::Dictionary value) { dev::NetworkState::shared().setProxySettings(std::move(value)); },
            settingsFor(scriptURL))
    {
    }

private:
    static ns::Dictionary settingsFor(const std::string& scriptURL)
    {
        ns::Dictionary proxies;
        proxies.set("ProxyAutoConfigEnable", ns::Value(1));
        proxies.set("ProxyAutoConfigURLString", ns::Value(scriptURL));
        return proxies;
    }
};

// Turns the main run loop until the condition holds. The bound only ends a case that hangs: it is
// no measure of how long anything may take, which a sanitizer build or a busy machine stretches.
inline bool runMainUntil(const std::function<bool()>& condition, double seconds = 600)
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

// Answers challenges from the main thread as a delegate does: with the given credentials (at most
// `answers` times, so that a request that keeps asking ends), or by giving up.
class CredentialsDelegate : public Recorder {
public:
    bool respondsToSelector(HTSelector selector) const override
    {
        return selector == HTSelector::authenticationNeededForRequest || Recorder::respondsToSelector(selector);
    }
    void authenticationNeededForRequest(HTRequest& request) override
    {
        ++asked;
        if (!ns::Thread::isMainThread())
            offMainThread = true;
        if (!user || asked > answers) {
            request.cancelAuthentication();
            return;
        }
        request.setUsername(user);
        request.setPassword(secret);
        request.retryUsingSuppliedCredentials();
    }
    std::optional<std::string> user, secret;
    int answers { 100 };
    std::atomic<int> asked { 0 };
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

// Sets the process's bound for inflating a coded body for the life of the guard.
class InflatedLengthBound : public ScopedSetting<uint64_t> {
public:
    explicit InflatedLengthBound(uint64_t bytes)
        : ScopedSetting(
            HTDataDecompressor::defaultMaxInflatedLength, HTDataDecompressor::setDefaultMaxInflatedLength, bytes)
    {
    }
};

// Empties the shared cookie jar and the session's cookies for the life of the guard, then puts back
// what they held.
class EmptyCookieJar {
public:
    EmptyCookieJar()
        : m_jar(net::CookieStorage::shared().cookies())
        , m_session(HTRequest::sessionCookies())
    {
        net::CookieStorage::shared().removeAll();
        HTRequest::setSessionCookies({});
    }
    ~EmptyCookieJar()
    {
        HTRequest::setSessionCookies(m_session);
        net::CookieStorage::shared().removeAll();
        if (auto anywhere = net::URLParts::parse("http://127.0.0.1/"))
            net::CookieStorage::shared().setCookies(m_jar, *anywhere);
    }

private:
    std::vector<net::Cookie> m_jar;
    std::vector<net::Cookie> m_session;
};
