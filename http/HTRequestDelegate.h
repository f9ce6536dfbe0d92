#pragma once

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/URL.h"
#include "ns/Value.h"

#include <cstdint>
#include <optional>
#include <string>

class HTRequest;

// The selectors a request can be told to send to its delegate or queue. A request's configurable
// selectors (didStartSelector, ...) hold one of these.
enum class HTSelector : uint8_t {
    None,
    requestStarted,
    requestDidReceiveResponseHeaders,
    requestWillRedirectToURL,
    requestFinished,
    requestFailed,
    requestRedirected,
    requestDidReceiveData,
    authenticationNeededForRequest,
    proxyAuthenticationNeededForRequest,
};

// The request's delegate; every method is optional. A delegate answers the selectors it
// implements through respondsToSelector, as the platform asks before each call.
class HTRequestDelegate {
public:
    virtual ~HTRequestDelegate();
    virtual bool respondsToSelector(HTSelector) const { return false; }

    virtual void requestStarted(HTRequest&) { }
    virtual void requestDidReceiveResponseHeaders(HTRequest&, const ns::Dictionary&) { }
    virtual void requestWillRedirectToURL(HTRequest&, const ns::URL&) { }
    virtual void requestFinished(HTRequest&) { }
    virtual void requestFailed(HTRequest&) { }
    virtual void requestRedirected(HTRequest&) { }
    virtual void requestDidReceiveData(HTRequest&, const ns::Data&) { }
    virtual void authenticationNeededForRequest(HTRequest&) { }
    virtual void proxyAuthenticationNeededForRequest(HTRequest&) { }
};

enum class HTProgressSelector : uint8_t {
    setProgress,
    requestDidReceiveBytes,
    requestDidSendBytes,
    requestIncrementDownloadSizeBy,
    requestIncrementUploadSizeBy,
};

// A progress indicator; every method is optional.
class HTProgressDelegate {
public:
    virtual ~HTProgressDelegate();
    virtual bool respondsToProgressSelector(HTProgressSelector) const { return false; }

    virtual void setProgress(float) { }
    virtual void requestDidReceiveBytes(HTRequest&, int64_t) { }
    virtual void requestDidSendBytes(HTRequest&, int64_t) { }
    virtual void requestIncrementDownloadSizeBy(HTRequest&, int64_t) { }
    virtual void requestIncrementUploadSizeBy(HTRequest&, int64_t) { }
};

// What a request's owning queue (the network queue) may answer: the request callbacks and the
// progress callbacks.
class HTRequestQueueDelegate : public HTRequestDelegate, public HTProgressDelegate { };

// A stored answer as one look-up finds it: headers, where the body lies and, when asked for, the
// body itself.
struct HTCachedResponse {
    ns::Dictionary headers;
    std::string bodyPath;
    std::optional<ns::Data> body;
};

// The response cache as the request uses it (the cache itself implements this).
class HTCacheDelegate {
public:
    virtual ~HTCacheDelegate();
    virtual int defaultCachePolicy() const = 0;
    virtual bool canUseCachedDataForRequest(HTRequest&) = 0;
    virtual bool isCachedDataCurrentForRequest(HTRequest&) = 0;
    virtual std::optional<ns::Dictionary> cachedResponseHeadersForURL(const ns::URL&) = 0;
    virtual std::optional<std::string> pathToCachedResponseDataForURL(const ns::URL&) = 0;
    virtual std::optional<std::string> pathToCachedResponseHeadersForURL(const ns::URL&) = 0;
    virtual std::optional<ns::Data> cachedResponseDataForURL(const ns::URL&) = 0;
    virtual void storeResponseForRequest(HTRequest&, double maxAge) = 0;
    virtual void updateExpiryForRequest(HTRequest&, double maxAge) = 0;
    virtual std::optional<ns::Date> expiryDateForRequest(HTRequest&, double maxAge) = 0;
    virtual void clearCachedResponsesForStoragePolicy(int) = 0;
    // The stored answer of a URL whole (headers, body path and, when withBody, the body), or
    // nothing. By default it is put together from the single calls above; a cache can answer it
    // in one pass.
    virtual std::optional<HTCachedResponse> cachedResponseForURL(const ns::URL&, bool withBody);
};
