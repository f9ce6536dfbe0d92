#pragma once

#include "http/HTRequestDelegate.h"
#include "http/HTRequestErrors.h"
#include "net/Connection.h"
#include "net/Cookie.h"
#include "net/HTTPAuthentication.h"
#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/Lock.h"
#include "ns/Operation.h"
#include "ns/Seconds.h"
#include "ns/Stream.h"
#include "ns/StringEncoding.h"
#include "ns/URL.h"
#include "ns/Value.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace net {
class HTTPReadStream;
class HTTPRequestMessage;
}
namespace ns {
class InputStream;
class StreamDelegate;
class OperationQueue;
class RunLoop;
class Thread;
class Timer;
}
namespace net {
struct ProxyEntry;
}
class HTDataDecompressor;
class HTInputStream;
class HTPACFetchDelegate;

inline constexpr const char* HTRequestRunLoopMode = "HTRequestRunLoopMode";

// A header of a header dictionary looked up without regard to case, as text.
std::optional<std::string> headerIgnoringCase(const ns::Dictionary& headers, std::string_view name);

// The record of a pooled connection ("id", "host", "port", "scheme", "stream", "request", "expires").
struct HTConnectionRecord {
    int64_t id { 0 };
    std::string host;
    int port { 0 };
    std::string scheme;
    std::shared_ptr<net::HTTPReadStream> stream;
    std::optional<int64_t> request;
    // When the idle connection is closed, a moment of ns::Clock::monotonic().
    std::optional<double> expires;
};

// Credentials for a server or a proxy; the account domain serves NTLM.
using HTCredentials = net::HTTPCredentials;

// A record of credentials that worked, kept for the session: for a server (url) or a proxy (host
// and port). Records are told apart by the identity of their credentials.
struct HTSessionCredentialRecord {
    std::shared_ptr<net::HTTPAuthentication> authentication;
    std::shared_ptr<const HTCredentials> credentials;
    std::optional<ns::URL> url;
    std::string host;
    int port { 0 };
    std::string authenticationScheme;
    std::optional<std::string> authenticationRealm;
};

// One HTTP exchange, run by an operation queue on the network thread or synchronously on the
// calling thread. Delegates, blocks and progress indicators hear of it on the main thread.
class HTRequest : public ns::Operation {
public:
    using Block = std::function<void()>;
    using HeadersBlock = std::function<void(const ns::Dictionary&)>;
    using ProgressBlock = std::function<void(uint64_t size, uint64_t total)>;
    using SizeBlock = std::function<void(int64_t size)>;
    using DataBlock = std::function<void(const ns::Data&)>;

    static std::shared_ptr<HTRequest> requestWithURL(std::optional<ns::URL>);
    static std::shared_ptr<HTRequest> requestWithURL(
        std::optional<ns::URL>, HTCacheDelegate* cache, int cachePolicy = 0);
    ~HTRequest() override;

    // Running.
    void startAsynchronous();
    void startSynchronous();
    void start() override;
    void main() override;
    bool isConcurrent() const override { return true; }
    // start() only posts the run to the network thread.
    bool startsWithoutBlocking() const override { return true; }
    bool isExecuting() const override { return m_inProgress; }
    bool isFinished() const override { return m_finished; }
    bool isCancelled() const override;
    void startRequest();

    // Stopping and redirects.
    void cancel() override;
    void clearDelegatesAndCancel();
    void cancelLoad();
    // Removes the body files the request made for its upload, unless they serve another attempt.
    void removeTemporaryPostDataFilesUnlessKept();
    void failWithError(const ns::Error&);
    void redirectToURL(const ns::URL&);
    void performRedirect();

    // Copying: a new request with the copied settings of this one.
    virtual std::shared_ptr<HTRequest> copy() const;

    // Body and headers.
    void addRequestHeader(const std::string& name, const std::string& value);
    void setupPostBody();
    void appendPostData(const ns::Data&);
    void appendPostDataFromFile(const std::string& path);
    virtual void buildPostBody();
    void buildRequestHeaders();
    void applyCookieHeader();
    void updatePartialDownloadSize();
    std::shared_ptr<HTRequest> HEADRequest();

    // Response.
    // The response carries a gzip or deflate content coding (names ignore case).
    bool isResponseCompressed() const;
    // How many gzip or deflate codings the response's "Content-Encoding" lists ("gzip, gzip" is
    // two); nothing when it names a coding that cannot be undone.
    std::optional<size_t> contentCodingLayers() const;
    std::optional<ns::Data> responseData() const;
    std::optional<std::string> responseString() const;
    // A response header looked up without regard to case.
    std::optional<std::string> responseHeader(std::string_view name) const;
    // The same header's value as stored, without a copy; null when the response has none.
    const ns::Value* responseHeaderValue(std::string_view name) const;

    // Target and message.
    std::optional<ns::URL> url() const;
    void setURL(std::optional<ns::URL>);
    std::optional<ns::URL> originalURL() const { return underRunLock(m_originalURL); }
    void setOriginalURL(std::optional<ns::URL> value) { assignUnderRunLock(m_originalURL, std::move(value)); }
    std::optional<ns::URL> redirectURL() const { return underRunLock(m_redirectURL); }
    void setRedirectURL(std::optional<ns::URL> value) { assignUnderRunLock(m_redirectURL, std::move(value)); }
    std::string requestMethod() const;
    void setRequestMethod(const std::string&);
    const ns::Dictionary& requestHeaders() const { return m_requestHeaders; }
    void setRequestHeaders(ns::Dictionary headers) { m_requestHeaders = std::move(headers); }
    // Set, the run sends the headers as they are: it adds none of its own (agent, coding, cookies).
    bool haveBuiltRequestHeaders() const { return underRunLock(m_haveBuiltRequestHeaders); }
    void setHaveBuiltRequestHeaders(bool value) { assignUnderRunLock(m_haveBuiltRequestHeaders, std::move(value)); }
    std::optional<std::string> userAgentString() const { return guarded(m_userAgentString); }
    void setUserAgentString(std::optional<std::string> value) { assign(m_userAgentString, std::move(value)); }
    bool useHTTPVersionOne() const { return guarded(m_useHTTPVersionOne); }
    void setUseHTTPVersionOne(bool value) { assign(m_useHTTPVersionOne, std::move(value)); }
    std::vector<net::Cookie>& requestCookies() { return m_requestCookies; }
    void setRequestCookies(std::vector<net::Cookie> cookies) { m_requestCookies = std::move(cookies); }
    bool useCookiePersistence() const { return guarded(m_useCookiePersistence); }
    void setUseCookiePersistence(bool value) { assign(m_useCookiePersistence, std::move(value)); }
    ns::Dictionary userInfo() const { return guarded(m_userInfo); }
    void setUserInfo(ns::Dictionary value) { assign(m_userInfo, std::move(value)); }
    int tag() const { return guarded(m_tag); }
    void setTag(int value) { assign(m_tag, std::move(value)); }
    std::optional<int64_t> requestID() const { return m_requestID; }
    // A number set before the first start is the one the connection pool knows the request by.
    void setRequestID(std::optional<int64_t> value) { assignUnderRunLock(m_requestID, std::move(value)); }

    // Body.
    const std::optional<ns::Data>& postBody() const { return m_postBody; }
    void setPostBody(std::optional<ns::Data> body) { m_postBody = std::move(body); }
    const std::optional<std::string>& postBodyFilePath() const { return m_postBodyFilePath; }
    void setPostBodyFilePath(std::optional<std::string> path) { m_postBodyFilePath = std::move(path); }
    bool shouldStreamPostDataFromDisk() const { return m_shouldStreamPostDataFromDisk; }
    void setShouldStreamPostDataFromDisk(bool value) { m_shouldStreamPostDataFromDisk = value; }
    bool didCreateTemporaryPostDataFile() const { return m_didCreateTemporaryPostDataFile; }
    // Set, the body file is taken as the request's own: it is removed once the run no longer needs it.
    void setDidCreateTemporaryPostDataFile(bool value)
    {
        assignUnderRunLock(m_didCreateTemporaryPostDataFile, std::move(value));
    }
    // The gzip form of the body file, made when the body is built; one set before is taken as that
    // form already and sent as it is.
    std::optional<std::string> compressedPostBodyFilePath() const { return underRunLock(m_compressedPostBodyFilePath); }
    void setCompressedPostBodyFilePath(std::optional<std::string> value)
    {
        assignUnderRunLock(m_compressedPostBodyFilePath, std::move(value));
    }
    // The stream that writes the body file while the body is appended; closed (and let go) when
    // the body is built or the request goes away.
    std::shared_ptr<ns::OutputStream> postBodyWriteStream() const { return underRunLock(m_postBodyWriteStream); }
    void setPostBodyWriteStream(std::shared_ptr<ns::OutputStream> value)
    {
        assignUnderRunLock(m_postBodyWriteStream, std::move(value));
    }
    // The stream the body is sent from, made anew at each start (none for a request without a
    // body, and none once the load is stopped).
    std::shared_ptr<HTInputStream> postBodyReadStream() const { return underRunLock(m_postBodyReadStream); }
    void setPostBodyReadStream(std::shared_ptr<HTInputStream> value)
    {
        assignUnderRunLock(m_postBodyReadStream, std::move(value));
    }
    std::optional<ns::Data> compressedPostBody() const { return underRunLock(m_compressedPostBody); }
    void setCompressedPostBody(std::optional<ns::Data> value)
    {
        assignUnderRunLock(m_compressedPostBody, std::move(value));
    }
    bool shouldCompressRequestBody() const { return m_shouldCompressRequestBody; }
    void setShouldCompressRequestBody(bool value) { m_shouldCompressRequestBody = value; }
    // Set, the run takes the body, its length and its headers as they are.
    bool haveBuiltPostBody() const { return underRunLock(m_haveBuiltPostBody); }
    void setHaveBuiltPostBody(bool value) { assignUnderRunLock(m_haveBuiltPostBody, std::move(value)); }
    uint64_t postLength() const { return underRunLock(m_postLength); }
    void setPostLength(uint64_t value) { assignUnderRunLock(m_postLength, std::move(value)); }
    uint64_t uploadBufferSize() const { return underRunLock(m_uploadBufferSize); }
    void setUploadBufferSize(uint64_t value) { assignUnderRunLock(m_uploadBufferSize, std::move(value)); }

    // Delegates, queue and selectors.
    std::shared_ptr<HTRequestDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<HTRequestDelegate>&);
    // Held until the request has reported its end to it (a size probe: until it ended), so a
    // queue that keeps an ended request, as a suspended one keeps those it cancelled, is not kept
    // by it in turn.
    std::shared_ptr<HTRequestQueueDelegate> queue() const;
    void setQueue(std::shared_ptr<HTRequestQueueDelegate>);
    std::shared_ptr<HTProgressDelegate> uploadProgressDelegate() const;
    void setUploadProgressDelegate(const std::shared_ptr<HTProgressDelegate>&);
    std::shared_ptr<HTProgressDelegate> downloadProgressDelegate() const;
    void setDownloadProgressDelegate(const std::shared_ptr<HTProgressDelegate>&);
    HTSelector didStartSelector() const { return guarded(m_didStartSelector); }
    void setDidStartSelector(HTSelector value) { assign(m_didStartSelector, std::move(value)); }
    HTSelector didReceiveResponseHeadersSelector() const { return guarded(m_didReceiveResponseHeadersSelector); }
    void setDidReceiveResponseHeadersSelector(HTSelector value)
    {
        assign(m_didReceiveResponseHeadersSelector, std::move(value));
    }
    HTSelector willRedirectSelector() const { return guarded(m_willRedirectSelector); }
    void setWillRedirectSelector(HTSelector value) { assign(m_willRedirectSelector, std::move(value)); }
    HTSelector didFinishSelector() const { return guarded(m_didFinishSelector); }
    void setDidFinishSelector(HTSelector value) { assign(m_didFinishSelector, std::move(value)); }
    HTSelector didFailSelector() const { return guarded(m_didFailSelector); }
    void setDidFailSelector(HTSelector value) { assign(m_didFailSelector, std::move(value)); }
    HTSelector didReceiveDataSelector() const { return guarded(m_didReceiveDataSelector); }
    void setDidReceiveDataSelector(HTSelector value) { assign(m_didReceiveDataSelector, std::move(value)); }

    // Blocks.
    void setStartedBlock(Block block) { m_startedBlock = std::move(block); }
    void setHeadersReceivedBlock(HeadersBlock block) { m_headersReceivedBlock = std::move(block); }
    void setCompletionBlock(Block block) { m_completionBlock = std::move(block); }
    void setFailedBlock(Block block) { m_failureBlock = std::move(block); }
    void setBytesReceivedBlock(ProgressBlock block) { m_bytesReceivedBlock = std::move(block); }
    void setBytesSentBlock(ProgressBlock block) { m_bytesSentBlock = std::move(block); }
    void setDownloadSizeIncrementedBlock(SizeBlock block) { m_downloadSizeIncrementedBlock = std::move(block); }
    void setUploadSizeIncrementedBlock(SizeBlock block) { m_uploadSizeIncrementedBlock = std::move(block); }
    void setDataReceivedBlock(DataBlock block) { m_dataReceivedBlock = std::move(block); }
    void setAuthenticationNeededBlock(Block block) { m_authenticationNeededBlock = std::move(block); }
    void setProxyAuthenticationNeededBlock(Block block) { m_proxyAuthenticationNeededBlock = std::move(block); }
    void setRequestRedirectedBlock(Block block) { m_requestRedirectedBlock = std::move(block); }

    // Response.
    // The response's fields, as the run sets them when the answer arrives. Set by a caller (a cache,
    // a subclass, a test), they are the answer the request reads from then on: its body and text, its
    // coding, and what a cache stores of it; the next run sets them again.
    int responseStatusCode() const { return m_responseStatusCode; }
    void setResponseStatusCode(int value) { assignUnderRunLock(m_responseStatusCode, std::move(value)); }
    const std::string& responseStatusMessage() const { return m_responseStatusMessage; }
    void setResponseStatusMessage(std::string value) { assignUnderRunLock(m_responseStatusMessage, std::move(value)); }
    const std::optional<ns::Dictionary>& responseHeaders() const { return m_responseHeaders; }
    // The headers say whether the body is coded: the body inflated for the earlier ones is let go.
    void setResponseHeaders(std::optional<ns::Dictionary>);
    const std::vector<net::Cookie>& responseCookies() const { return m_responseCookies; }
    void setResponseCookies(std::vector<net::Cookie> value) { assignUnderRunLock(m_responseCookies, std::move(value)); }
    const std::optional<ns::Data>& rawResponseData() const { return m_rawResponseData; }
    // The body inflated from the earlier bytes is let go with them.
    void setRawResponseData(std::optional<ns::Data>);
    ns::StringEncoding defaultResponseEncoding() const { return guarded(m_defaultResponseEncoding); }
    void setDefaultResponseEncoding(ns::StringEncoding value) { assign(m_defaultResponseEncoding, std::move(value)); }
    ns::StringEncoding responseEncoding() const { return m_responseEncoding; }
    void setResponseEncoding(ns::StringEncoding value) { assignUnderRunLock(m_responseEncoding, std::move(value)); }
    bool allowCompressedResponse() const { return guarded(m_allowCompressedResponse); }
    void setAllowCompressedResponse(bool value) { assign(m_allowCompressedResponse, std::move(value)); }
    bool shouldWaitToInflateCompressedResponses() const { return guarded(m_shouldWaitToInflateCompressedResponses); }
    void setShouldWaitToInflateCompressedResponses(bool value)
    {
        assign(m_shouldWaitToInflateCompressedResponses, std::move(value));
    }
    // The inflater of a coded body inflated as it arrives (none otherwise, and after the body).
    std::shared_ptr<HTDataDecompressor> dataDecompressor() const { return underRunLock(m_dataDecompressor); }
    void setDataDecompressor(std::shared_ptr<HTDataDecompressor> value)
    {
        assignUnderRunLock(m_dataDecompressor, std::move(value));
    }
    uint64_t contentLength() const { return m_contentLength; }
    void setContentLength(uint64_t value) { assignUnderRunLock(m_contentLength, std::move(value)); }
    uint64_t totalBytesRead() const { return m_totalBytesRead; }
    void setTotalBytesRead(uint64_t value) { assignUnderRunLock(m_totalBytesRead, std::move(value)); }
    // Body bytes read when download progress was last reported.
    uint64_t lastBytesRead() const { return underRunLock(m_lastBytesRead); }
    void setLastBytesRead(uint64_t value) { assignUnderRunLock(m_lastBytesRead, std::move(value)); }
    // Request bytes written as of the latest status check (the request's thread counts them).
    uint64_t totalBytesSent() const { return underRunLock(m_totalBytesSent); }
    void setTotalBytesSent(uint64_t value) { assignUnderRunLock(m_totalBytesSent, std::move(value)); }
    // Request bytes written as of the status check before the latest one (whose count is
    // totalBytesSent): the two are equal once the server takes no more.
    uint64_t lastBytesSent() const { return underRunLock(m_lastBytesSent); }
    void setLastBytesSent(uint64_t value) { assignUnderRunLock(m_lastBytesSent, std::move(value)); }
    std::optional<ns::Error> error() const;
    // A request that has an error when it starts does not load: it ends at once with that error.
    void setError(std::optional<ns::Error>);

    // Files.
    const std::optional<std::string>& downloadDestinationPath() const { return m_downloadDestinationPath; }
    void setDownloadDestinationPath(std::optional<std::string> path) { m_downloadDestinationPath = std::move(path); }
    const std::optional<std::string>& temporaryFileDownloadPath() const { return m_temporaryFileDownloadPath; }
    void setTemporaryFileDownloadPath(std::optional<std::string> path)
    {
        m_temporaryFileDownloadPath = std::move(path);
    }
    bool allowResumeForFileDownloads() const { return guarded(m_allowResumeForFileDownloads); }
    void setAllowResumeForFileDownloads(bool value) { assign(m_allowResumeForFileDownloads, std::move(value)); }
    uint64_t partialDownloadSize() const { return m_partialDownloadSize; }
    // The bytes of the body the caller has already: the request asks for the rest (a resumed
    // download measures its file instead).
    void setPartialDownloadSize(uint64_t value) { assignUnderRunLock(m_partialDownloadSize, std::move(value)); }
    // The streams writing the download file and its inflated form while the body arrives; closed
    // (and let go) when the body ends or the load stops.
    std::shared_ptr<ns::OutputStream> fileDownloadOutputStream() const
    {
        return underRunLock(m_fileDownloadOutputStream);
    }
    void setFileDownloadOutputStream(std::shared_ptr<ns::OutputStream> value)
    {
        assignUnderRunLock(m_fileDownloadOutputStream, std::move(value));
    }
    std::shared_ptr<ns::OutputStream> inflatedFileDownloadOutputStream() const
    {
        return underRunLock(m_inflatedFileDownloadOutputStream);
    }
    void setInflatedFileDownloadOutputStream(std::shared_ptr<ns::OutputStream> value)
    {
        assignUnderRunLock(m_inflatedFileDownloadOutputStream, std::move(value));
    }
    std::optional<std::string> temporaryUncompressedDataDownloadPath() const
    {
        return underRunLock(m_temporaryUncompressedDataDownloadPath);
    }
    void setTemporaryUncompressedDataDownloadPath(std::optional<std::string> value)
    {
        assignUnderRunLock(m_temporaryUncompressedDataDownloadPath, std::move(value));
    }

    // Authentication.
    std::optional<std::string> username() const { return guarded(m_username); }
    void setUsername(std::optional<std::string> value) { assign(m_username, std::move(value)); }
    std::optional<std::string> password() const { return guarded(m_password); }
    void setPassword(std::optional<std::string> value) { assign(m_password, std::move(value)); }
    std::optional<std::string> domain() const { return guarded(m_domain); }
    void setDomain(std::optional<std::string> value) { assign(m_domain, std::move(value)); }
    std::optional<std::string> proxyUsername() const { return guarded(m_proxyUsername); }
    void setProxyUsername(std::optional<std::string> value) { assign(m_proxyUsername, std::move(value)); }
    std::optional<std::string> proxyPassword() const { return guarded(m_proxyPassword); }
    void setProxyPassword(std::optional<std::string> value) { assign(m_proxyPassword, std::move(value)); }
    std::optional<std::string> proxyDomain() const { return guarded(m_proxyDomain); }
    void setProxyDomain(std::optional<std::string> value) { assign(m_proxyDomain, std::move(value)); }
    std::optional<std::string> authenticationScheme() const { return guarded(m_authenticationScheme); }
    void setAuthenticationScheme(std::optional<std::string> value) { assign(m_authenticationScheme, std::move(value)); }
    std::optional<std::string> proxyAuthenticationScheme() const { return guarded(m_proxyAuthenticationScheme); }
    void setProxyAuthenticationScheme(std::optional<std::string> value)
    {
        assign(m_proxyAuthenticationScheme, std::move(value));
    }
    std::optional<std::string> authenticationRealm() const { return guarded(m_authenticationRealm); }
    void setAuthenticationRealm(std::optional<std::string> value) { assign(m_authenticationRealm, std::move(value)); }
    std::optional<std::string> proxyAuthenticationRealm() const { return guarded(m_proxyAuthenticationRealm); }
    void setProxyAuthenticationRealm(std::optional<std::string> value)
    {
        assign(m_proxyAuthenticationRealm, std::move(value));
    }
    bool useKeychainPersistence() const { return guarded(m_useKeychainPersistence); }
    void setUseKeychainPersistence(bool value) { assign(m_useKeychainPersistence, std::move(value)); }
    bool useSessionPersistence() const { return guarded(m_useSessionPersistence); }
    void setUseSessionPersistence(bool value) { assign(m_useSessionPersistence, std::move(value)); }
    bool shouldPresentCredentialsBeforeChallenge() const { return guarded(m_shouldPresentCredentialsBeforeChallenge); }
    void setShouldPresentCredentialsBeforeChallenge(bool value)
    {
        assign(m_shouldPresentCredentialsBeforeChallenge, std::move(value));
    }
    bool shouldPresentAuthenticationDialog() const { return guarded(m_shouldPresentAuthenticationDialog); }
    void setShouldPresentAuthenticationDialog(bool value)
    {
        assign(m_shouldPresentAuthenticationDialog, std::move(value));
    }
    bool shouldPresentProxyAuthenticationDialog() const { return guarded(m_shouldPresentProxyAuthenticationDialog); }
    void setShouldPresentProxyAuthenticationDialog(bool value)
    {
        assign(m_shouldPresentProxyAuthenticationDialog, std::move(value));
    }
    int authenticationNeeded() const { return m_authenticationNeeded; }
    void setAuthenticationNeeded(int value) { assignUnderRunLock(m_authenticationNeeded, std::move(value)); }
    // Credential applications so far: an NTLM handshake past its second gives up.
    int authenticationRetryCount() const { return m_authenticationRetryCount; }
    void setAuthenticationRetryCount(int value) { assignUnderRunLock(m_authenticationRetryCount, std::move(value)); }
    int proxyAuthenticationRetryCount() const { return m_proxyAuthenticationRetryCount; }
    void setProxyAuthenticationRetryCount(int value)
    {
        assignUnderRunLock(m_proxyAuthenticationRetryCount, std::move(value));
    }
    // The credentials last applied: the next challenge gets them again; refused, they leave the session store.
    std::shared_ptr<const HTCredentials> requestCredentials() const { return m_requestCredentials; }
    void setRequestCredentials(std::shared_ptr<const HTCredentials> value)
    {
        assignUnderRunLock(m_requestCredentials, std::move(value));
    }
    std::shared_ptr<const HTCredentials> proxyCredentials() const { return m_proxyCredentials; }
    void setProxyCredentials(std::shared_ptr<const HTCredentials> value)
    {
        assignUnderRunLock(m_proxyCredentials, std::move(value));
    }
    // Called by the delegate or dialog once credentials are set on the request, or to give up.
    void retryUsingSuppliedCredentials();
    void cancelAuthentication();
    void addBasicAuthenticationHeaderWithUsername(const std::string& user, const std::string& password);
    bool applyCredentials(std::shared_ptr<const HTCredentials>);
    bool applyProxyCredentials(std::shared_ptr<const HTCredentials>);
    std::shared_ptr<const HTCredentials> findCredentials();
    std::shared_ptr<const HTCredentials> findProxyCredentials();
    std::shared_ptr<HTSessionCredentialRecord> findSessionAuthenticationCredentials();
    std::shared_ptr<HTSessionCredentialRecord> findSessionProxyAuthenticationCredentials();
    void saveCredentialsToKeychain(const HTCredentials&);
    void saveProxyCredentialsToKeychain(const HTCredentials&);

    static void storeAuthenticationCredentialsInSessionStore(std::shared_ptr<HTSessionCredentialRecord>);
    static void storeProxyAuthenticationCredentialsInSessionStore(std::shared_ptr<HTSessionCredentialRecord>);
    static void removeAuthenticationCredentialsFromSessionStore(const std::shared_ptr<const HTCredentials>&);
    static void removeProxyAuthenticationCredentialsFromSessionStore(const std::shared_ptr<const HTCredentials>&);
    static void saveCredentials(const HTCredentials&, const std::string& host, int port, const std::string& protocol,
        const std::optional<std::string>& realm);
    static void saveCredentialsForProxy(
        const HTCredentials&, const std::string& host, int port, const std::optional<std::string>& realm);
    static std::optional<HTCredentials> savedCredentialsForHost(
        const std::string& host, int port, const std::string& protocol, const std::optional<std::string>& realm);
    static std::optional<HTCredentials> savedCredentialsForProxy(
        const std::string& host, int port, const std::optional<std::string>& realm);
    static void removeCredentialsForHost(
        const std::string& host, int port, const std::string& protocol, const std::optional<std::string>& realm);
    static void removeCredentialsForProxy(const std::string& host, int port, const std::optional<std::string>& realm);

    // Connection, proxy and security.
    bool shouldAttemptPersistentConnection() const { return m_shouldAttemptPersistentConnection; }
    void setShouldAttemptPersistentConnection(bool value) { m_shouldAttemptPersistentConnection = value; }
    double persistentConnectionTimeoutSeconds() const { return guarded(m_persistentConnectionTimeoutSeconds); }
    void setPersistentConnectionTimeoutSeconds(double value)
    {
        assign(m_persistentConnectionTimeoutSeconds, std::move(value));
    }
    bool connectionCanBeReused() const { return m_connectionCanBeReused; }
    // Cleared, the connection is closed when the request lets it go instead of going back to the pool.
    void setConnectionCanBeReused(bool value) { assignUnderRunLock(m_connectionCanBeReused, std::move(value)); }
    std::optional<int64_t> connectionID() const;
    std::shared_ptr<HTConnectionRecord> connectionInfo() const { return underRunLock(m_connectionInfo); }
    void setConnectionInfo(std::shared_ptr<HTConnectionRecord> value)
    {
        assignUnderRunLock(m_connectionInfo, std::move(value));
    }
    std::optional<std::string> proxyHost() const { return guarded(m_proxyHost); }
    void setProxyHost(std::optional<std::string> value) { assign(m_proxyHost, std::move(value)); }
    int proxyPort() const { return guarded(m_proxyPort); }
    void setProxyPort(int value) { assign(m_proxyPort, std::move(value)); }
    std::optional<std::string> proxyType() const { return guarded(m_proxyType); }
    void setProxyType(std::optional<std::string> value) { assign(m_proxyType, std::move(value)); }
    std::optional<ns::URL> PACurl() const { return guarded(m_PACurl); }
    void setPACurl(std::optional<ns::URL> value) { assign(m_PACurl, std::move(value)); }
    bool isPACFileRequest() const { return underRunLock(m_isPACFileRequest); }
    void setIsPACFileRequest(bool value) { assignUnderRunLock(m_isPACFileRequest, std::move(value)); }
    std::shared_ptr<HTRequest> PACFileRequest() const { return underRunLock(m_PACFileRequest); }
    void setPACFileRequest(std::shared_ptr<HTRequest> value) { assignUnderRunLock(m_PACFileRequest, std::move(value)); }
    std::shared_ptr<ns::InputStream> PACFileReadStream() const { return underRunLock(m_PACFileReadStream); }
    void setPACFileReadStream(std::shared_ptr<ns::InputStream> value)
    {
        assignUnderRunLock(m_PACFileReadStream, std::move(value));
    }
    std::optional<ns::Data> PACFileData() const { return underRunLock(m_PACFileData); }
    void setPACFileData(std::optional<ns::Data> value) { assignUnderRunLock(m_PACFileData, std::move(value)); }
    // Runs a proxy auto-configuration script for the request's URL: its first answer becomes the
    // request's proxy; a script that fails or answers nothing leaves the request without one.
    void runPACScript(const std::optional<std::string>& script);
    // Fetches the script of `PACurl` (a file, or over http or https) and starts the request once
    // it has run.
    void fetchPACFile();
    void timeOutPACRead();
    // Called when the request fetching the script ended, whether it succeeded or failed.
    void finishedDownloadingPACFile(HTRequest& PACRequest);
    // Applies what a script answered for the request's URL, as runPACScript does.
    void applyPACAnswer(const ns::ErrorOr<std::vector<net::ProxyEntry>>&);
    bool validatesSecureCertificate() const { return guarded(m_validatesSecureCertificate); }
    void setValidatesSecureCertificate(bool value) { assign(m_validatesSecureCertificate, std::move(value)); }
    // A client identity: PEM certificate chain and key files; extra certificates follow it.
    std::optional<std::pair<std::string, std::string>> clientCertificateIdentity() const
    {
        return guarded(m_clientCertificateIdentity);
    }
    void setClientCertificateIdentity(std::optional<std::pair<std::string, std::string>> value)
    {
        assign(m_clientCertificateIdentity, std::move(value));
    }
    std::vector<std::string> clientCertificates() const { return guarded(m_clientCertificates); }
    void setClientCertificates(std::vector<std::string> value) { assign(m_clientCertificates, std::move(value)); }

    // Run state.
    bool complete() const { return m_complete; }
    // A request let go while not complete removes its temporary download files.
    void setComplete(bool value) { m_complete = value; }
    bool inProgress() const { return m_inProgress; }
    // A request in progress that fails is marked finished for its queue.
    void setInProgress(bool value) { m_inProgress = value; }
    // The whole response of the current exchange has arrived.
    bool downloadComplete() const { return underRunLock(m_downloadComplete); }
    void setDownloadComplete(bool value) { assignUnderRunLock(m_downloadComplete, std::move(value)); }
    // Set while the load is stopped to be sent again on a new connection: the request's temporary
    // body files are kept for it.
    bool willRetryRequest() const { return underRunLock(m_willRetryRequest); }
    void setWillRetryRequest(bool value) { assignUnderRunLock(m_willRetryRequest, std::move(value)); }
    bool shouldRedirect() const { return guarded(m_shouldRedirect); }
    void setShouldRedirect(bool value) { assign(m_shouldRedirect, std::move(value)); }
    bool shouldUseRFC2616RedirectBehaviour() const { return guarded(m_shouldUseRFC2616RedirectBehaviour); }
    void setShouldUseRFC2616RedirectBehaviour(bool value)
    {
        assign(m_shouldUseRFC2616RedirectBehaviour, std::move(value));
    }
    int redirectCount() const { return underRunLock(m_redirectCount); }
    // The sixth redirect fails the request: a count set here counts towards it.
    void setRedirectCount(int value) { assignUnderRunLock(m_redirectCount, std::move(value)); }
    bool needsRedirect() const { return underRunLock(m_needsRedirect); }
    void setNeedsRedirect(bool value) { assignUnderRunLock(m_needsRedirect, std::move(value)); }
    int retryCount() const { return m_retryCount; }
    // Retries made count towards numberOfTimesToRetryOnTimeout.
    void setRetryCount(int value) { assignUnderRunLock(m_retryCount, std::move(value)); }
    int numberOfTimesToRetryOnTimeout() const { return guarded(m_numberOfTimesToRetryOnTimeout); }
    void setNumberOfTimesToRetryOnTimeout(int value) { assign(m_numberOfTimesToRetryOnTimeout, std::move(value)); }
    double timeOutSeconds() const { return guarded(m_timeOutSeconds); }
    void setTimeOutSeconds(double value) { assign(m_timeOutSeconds, std::move(value)); }
    // The most body bytes the request keeps in memory or writes to its file, after every coding
    // (what a gzip or deflate body inflates to is bounded by it, whatever the decompressor's own
    // default); a longer answer fails the request when it passes the bound, while it arrives, and
    // one kept in memory that announces more is refused from its head, before its body is read.
    // Without one of its own the request is bounded by the client's default; a body kept in memory
    // by kMaxDefaultKeptResponseDataLength too (and a coded one by the decompressor's default).
    std::optional<uint64_t> maxResponseDataLength() const { return guarded(m_maxResponseDataLength); }
    void setMaxResponseDataLength(std::optional<uint64_t> value) { assign(m_maxResponseDataLength, std::move(value)); }
    // The bound of every request that names none: far more than any answer this system reads, and
    // far less than a disk a few coded kilobytes could fill.
    static uint64_t defaultMaxResponseDataLength();
    static void setDefaultMaxResponseDataLength(uint64_t);
    // What a request that names no cap keeps in memory at most, whatever the default above: a small
    // part of the memory the whole application may take, so that a few such requests at once never
    // fill it. A body written to a file is bounded by the default alone (the disk holds it).
    static constexpr uint64_t kMaxDefaultKeptResponseDataLength = 64 * 1024 * 1024;
    // The longest the load may last from its first start, redirects, retries and answers to
    // authentication included, however steadily bytes come (the time-out above only ends a
    // silence); past it the request fails as timed out and is not retried. None by default.
    std::optional<ns::Seconds> deadline() const { return guarded(m_deadline); }
    void setDeadline(std::optional<ns::Seconds> value) { assign(m_deadline, std::move(value)); }
    std::string runLoopMode() const { return underRunLock(m_runLoopMode); }
    // The mode the stream and the status timer are scheduled in when the run starts (a synchronous
    // run uses its own).
    void setRunLoopMode(std::string value) { assignUnderRunLock(m_runLoopMode, std::move(value)); }
    bool isSynchronous() const { return underRunLock(m_isSynchronous); }
    // A synchronous request asks neither the delegate nor the user for credentials.
    void setSynchronous(bool value) { assignUnderRunLock(m_isSynchronous, std::move(value)); }
    // The last time bytes moved; none stops the inactivity time-out (as while waiting for credentials).
    std::optional<ns::Date> lastActivityTime() const
    {
        std::unique_lock lock(m_cancelledLock);
        return m_lastActivityTime.date();
    }
    void setLastActivityTime(std::optional<ns::Date> value)
    {
        std::unique_lock lock(m_cancelledLock);
        if (value)
            m_lastActivityTime = *value;
        else
            m_lastActivityTime.reset();
    }
    std::shared_ptr<ns::Timer> statusTimer() const { return underRunLock(m_statusTimer); }
    // Invalidates the timer it replaces.
    void setStatusTimer(std::shared_ptr<ns::Timer>);
    std::shared_ptr<net::HTTPReadStream> readStream() const { return underRunLock(m_readStream); }
    void setReadStream(std::shared_ptr<net::HTTPReadStream> value)
    {
        assignUnderRunLock(m_readStream, std::move(value));
    }
    // The response stream is on the run loop (a throttled request's is taken off for a while).
    bool readStreamIsScheduled() const { return underRunLock(m_readStreamIsScheduled); }
    void setReadStreamIsScheduled(bool value) { assignUnderRunLock(m_readStreamIsScheduled, std::move(value)); }
    bool updatedProgress() const { return underRunLock(m_updatedProgress); }
    void setUpdatedProgress(bool value) { assignUnderRunLock(m_updatedProgress, std::move(value)); }
    bool showAccurateProgress() const { return guarded(m_showAccurateProgress); }
    void setShowAccurateProgress(bool value) { assign(m_showAccurateProgress, std::move(value)); }
    bool shouldResetDownloadProgress() const { return guarded(m_shouldResetDownloadProgress); }
    void setShouldResetDownloadProgress(bool value) { assign(m_shouldResetDownloadProgress, std::move(value)); }
    bool shouldResetUploadProgress() const { return guarded(m_shouldResetUploadProgress); }
    void setShouldResetUploadProgress(bool value) { assign(m_shouldResetUploadProgress, std::move(value)); }
    bool shouldContinueWhenAppEntersBackground() const { return guarded(m_shouldContinueWhenAppEntersBackground); }
    void setShouldContinueWhenAppEntersBackground(bool value)
    {
        assign(m_shouldContinueWhenAppEntersBackground, std::move(value));
    }
    // The background task the request holds while it runs (0 when none).
    uint64_t backgroundTask() const { return m_backgroundTask.load(); }
    ns::RecursiveLock& cancelledLock() { return m_cancelledLock; }
    // Handed to the delegate or the dialog for credentials, and not answered yet.
    bool isWaitingForCredentials() const
    {
        std::lock_guard lock(m_cancelledLock);
        return m_waitingForCredentials;
    }

    // Cache.
    HTCacheDelegate* downloadCache() const { return m_downloadCache; }
    void setDownloadCache(HTCacheDelegate* cache) { m_downloadCache = cache; }
    int cachePolicy() const { return guarded(m_cachePolicy); }
    void setCachePolicy(int value) { assign(m_cachePolicy, std::move(value)); }
    int cacheStoragePolicy() const { return guarded(m_cacheStoragePolicy); }
    void setCacheStoragePolicy(int value) { assign(m_cacheStoragePolicy, std::move(value)); }
    double secondsToCache() const { return guarded(m_secondsToCache); }
    void setSecondsToCache(double value) { assign(m_secondsToCache, std::move(value)); }
    bool didUseCachedResponse() const { return m_didUseCachedResponse; }
    void setDidUseCachedResponse(bool value) { assignUnderRunLock(m_didUseCachedResponse, std::move(value)); }
    // The request a size probe (a HEAD request) is made for: its length and progress go to it. Not
    // held.
    std::shared_ptr<HTRequest> mainRequest() const { return m_mainRequest.lock(); }
    void setMainRequest(const std::shared_ptr<HTRequest>& value)
    {
        assignUnderRunLock(m_mainRequest, std::weak_ptr<HTRequest>(value));
    }

    // Process-wide services.
    static std::shared_ptr<ns::Thread> threadForRequest(HTRequest*);
    static std::shared_ptr<ns::OperationQueue> sharedQueue();
    static double defaultTimeOutSeconds();
    static void setDefaultTimeOutSeconds(double);
    static std::optional<std::string> defaultUserAgentString();
    static void setDefaultUserAgentString(std::optional<std::string>);
    // Builds the default text again from the bundle, device and locale (the default is built once).
    static std::optional<std::string> buildDefaultUserAgentForTesting() { return buildDefaultUserAgent(); }
    static std::optional<std::string> mimeTypeForFileAtPath(const std::string& path);
    static std::string base64forData(const ns::Data&);
    static std::optional<ns::Date> dateFromRFC1123String(const std::string&);
    static std::optional<ns::Date> expiryDateForRequest(HTRequest&, double maxAge);
    // The cache new requests start with (none unless set).
    static std::shared_ptr<HTCacheDelegate> defaultCache();
    static void setDefaultCache(std::shared_ptr<HTCacheDelegate>);
    // Forgets the session: server credentials of the session store, the session cookies and the
    // default cache's session store.
    static void clearSession();
    static std::vector<std::shared_ptr<HTSessionCredentialRecord>> sessionCredentialsStore();
    static std::vector<std::shared_ptr<HTSessionCredentialRecord>> sessionProxyCredentialsStore();
    static std::vector<net::Cookie> sessionCookies();
    static void setSessionCookies(std::vector<net::Cookie>);
    static void addSessionCookie(const net::Cookie&);
    static bool isBandwidthThrottled();
    static unsigned long maxBandwidthPerSecond();
    static void setMaxBandwidthPerSecond(unsigned long);
    static void incrementBandwidthUsedInLastSecond(unsigned long);
    static unsigned long averageBandwidthUsedPerSecond();
    static unsigned long maxUploadReadLength();
    static bool isNetworkInUse();
    // Throttling on the mobile network: a limit of 14800 bytes a second while the device's
    // internet connection goes over it (followed through reachability changes).
    static void setShouldThrottleBandwidthForWWAN(bool);
    static void throttleBandwidthForWWANUsingLimit(unsigned long limit);
    static bool isNetworkReachableViaWWAN();
    static void registerForNetworkReachabilityNotifications();
    static void unsubscribeFromNetworkReachabilityNotifications();
    static void reachabilityChanged();
    static void setShouldUpdateNetworkActivityIndicator(bool);
    // Whether the device lets applications finish work in the background (systems from 4.0 on).
    static bool isMultitaskingSupported();
    static void showNetworkActivityIndicator();
    static void hideNetworkActivityIndicator();
    static void hideNetworkActivityIndicatorAfterDelay();
    static void hideNetworkActivityIndicatorIfNeeeded();
    // Parses "type/subtype; charset=name" into the MIME type and, for a known charset, its encoding.
    static void parseMimeType(
        std::string* mimeType, ns::StringEncoding* encoding, const std::optional<std::string>& contentType);
    // Pooled-connection records (tests look at them).
    static std::vector<HTConnectionRecord> persistentConnections();
    static void expirePersistentConnections();
    void performThrottling();

protected:
    explicit HTRequest(std::optional<ns::URL>);
    // Makes an empty request of the receiving class for `copy()` and `HEADRequest()`.
    virtual std::shared_ptr<HTRequest> makeEmpty(std::optional<ns::URL>) const;
    void copySettingsTo(HTRequest&) const;
    void setRequestMethodLocked(const std::string&);

    friend class HTFormDataRequest;
    friend class HTInputStream;
    friend class HTPACFetchDelegate;

private:
    // A copy of a guarded setting, taken whole.
    template <typename T> T guarded(const T& field) const
    {
        std::lock_guard lock(m_propertyLock);
        return field;
    }
    // Stores a guarded setting; the value it replaces goes after the lock is given back.
    template <typename T> void assign(T& field, T value)
    {
        {
            std::lock_guard lock(m_propertyLock);
            std::swap(field, value);
        }
    }

    // A field the request's run reads and writes under its lock, taken whole by callers.
    template <typename T> T underRunLock(const T& field) const
    {
        std::unique_lock lock(m_cancelledLock);
        return field;
    }
    template <typename T> void assignUnderRunLock(T& field, T value)
    {
        {
            std::unique_lock lock(m_cancelledLock);
            std::swap(field, value);
        }
    }

    struct Shared;
    static Shared& shared();
    static void clearSessionCredentials();
    static std::optional<std::string> buildDefaultUserAgent();
    std::shared_ptr<HTRequest> self();

    // Run (request run).
    void checkRequestStatus();
    bool shouldTimeOut();
    bool deadlineHasPassed() const;
    // Ends the request because its answer is longer than the bound it keeps in memory.
    void failWithOverlongResponse(uint64_t bound);
    void cancelOnRequestThread();
    void wakeSynchronousRun();
    void releaseBlocksOnMainThread();
    bool configureProxies();
    void applyAuthorizationHeader();
    void attemptToApplyCredentialsAndResume();
    struct Challenge;
    static const Challenge s_serverChallenge;
    static const Challenge s_proxyChallenge;
    void answerChallenge(const Challenge&);
    // Hands the question to the delegate or the dialog; false when neither takes it.
    bool handOverForCredentials(const Challenge&);
    void endWaitForCredentials();
    void failAuthentication();
    bool willAskDelegateForCredentials();
    bool willAskDelegateForProxyCredentials();
    void askDelegateForCredentials();
    void askDelegateForProxyCredentials();
    bool showAuthenticationDialog();
    bool showProxyAuthenticationDialog();
    void rememberUnchallengedBasicCredentials();
    // Whether this request may give the credentials set on it to the URL it is about to ask: only
    // the server (scheme, host and port) they were given for.
    bool mayPresentOwnCredentials() const;
    void writePostBodyBytes(const uint8_t*, size_t);
    void choosePooledConnection(net::HTTPReadStream&, std::shared_ptr<net::HTTPReadStream>& oldStream);
    // The connection the request used is closed: its record leaves the pool, so that no record is
    // left marked as in use by a request that no longer holds it.
    void releaseConnectionRecord();
    void applyProxyToReadStream(net::HTTPReadStream&);
    void handlePACFileStreamEvent(ns::StreamEvent);
    // Runs the script (asynchronous requests: on the global queue), then starts the request on its
    // own thread.
    void runPACScriptThenStart(std::optional<std::string> script);
    static std::string scriptText(const ns::Data&);
    // What is left of the deadline since the first start; infinity without one.
    double remainingDeadlineSeconds() const;
    void closePACFileStream();
    // Ends a script fetch still under way (the request is cancelled): its download is cancelled
    // and the slot the queue lent it is given back.
    void stopFetchingPACFile();
    // Lets go of the script's download and gives back the queue's slot it had.
    std::shared_ptr<HTRequest> endPACDownload();
    // The request that downloads the script at `url` for this one.
    std::shared_ptr<HTRequest> makePACRequest(const ns::URL&);
    // The script in the file at `url`; none (logged) when it cannot be read.
    static std::optional<std::string> readPACFile(const ns::URL&);
    // A synchronous request's script fetch and run, then its start, on the caller's thread after the
    // preparation let go of the request's lock: a cancel meanwhile stops the download or the script
    // at once, and the request then does not start.
    void fetchPACFileSynchronously();

    // Response reading and completion.
    void handleNetworkEvent(unsigned event);
    void handleBytesAvailable();
    void handleStreamComplete();
    void handleStreamError();
    bool willAskDelegateToConfirmRedirect();
    void markAsFinished();
    void useDataFromCache();
    bool retryUsingNewConnection();
    void scheduleReadStream();
    void unscheduleReadStream();
    // One request fewer on the network: the indicator goes when none is left.
    static void decrementRunningRequestCount();
    void beginBackgroundTaskIfNeeded();
    void destroyReadStream();
    // A resumable download file waits for the answer that continues or replaces it: the body of a
    // redirect or of a challenge is not written to it, and it is not put in place after them.
    bool answerLeavesResumableFileAlone() const
    {
        return allowResumeForFileDownloads() && ((m_needsRedirect && shouldRedirect()) || m_authenticationNeeded);
    }
    // What the response does to a partly downloaded file the request asked the rest of.
    enum class PartialFileAnswer { Replaces, Continues, IsComplete, DoesNotFit };
    PartialFileAnswer partialFileAnswer() const;
    // Opens the temporary download file for the response's body: false when the body is not
    // written (the file is complete already, or the request failed).
    bool openDownloadFile(bool inflating);
    bool removeTemporaryDownloadFile();
    bool removeTemporaryUncompressedDownloadFile();
    bool removeTemporaryUploadFile();
    bool removeTemporaryCompressedUploadFile();
    static bool removeFileAtPath(const std::string& path, ns::Error* error);
    void parseStringEncodingFromHeaders();
    void readResponseHeaders();
    bool willRedirect();
    void applyKeepAliveRule(const std::optional<std::string>& responseVersion);

    // Progress and callbacks.
    void requestStarted();
    void requestReceivedResponseHeaders(const ns::Dictionary&);
    void requestRedirected();
    void requestWillRedirectToURL(const ns::URL&);
    void requestFinished();
    void reportFinished();
    void reportFailure();
    void passOnReceivedData(const ns::Data&);
    void updateProgressIndicators();
    void updateUploadProgress();
    void updateDownloadProgress();
    void incrementUploadSizeBy(int64_t);
    void incrementDownloadSizeBy(int64_t);
    void removeUploadProgressSoFar();
    void setDownloadProgress(uint64_t progress, uint64_t total);
    void setUploadProgress(uint64_t progress, uint64_t total);
    bool isHEADForMainRequest() const { return !m_mainRequest.expired() && m_requestMethod == "HEAD"; }
    // Body chunks go to the delegate or the block instead of being stored.
    bool handsOnReceivedData() const;
    // The cap of a body the request keeps in memory (none for one written to a file or handed on).
    std::optional<uint64_t> keptBodyCap() const;
    // The most body bytes the request takes: its own cap, or without one the client's default (and
    // for a body it keeps in memory, kMaxDefaultKeptResponseDataLength).
    uint64_t bodyBound() const;
    // The most a gzip or deflate body may inflate to: the request's own cap when it names one; for
    // a body in memory or handed on without one, the lesser of the client's and the decompressor's
    // defaults.
    uint64_t inflatedBodyBound() const;
    // Whether any of the listeners named is set, read under one lock without taking a reference on
    // them: a reporting point with none to tell skips its hand-off to the main thread.
    struct Listener {
        static constexpr unsigned Delegate = 1;
        static constexpr unsigned Queue = 2;
        static constexpr unsigned UploadProgress = 4;
        static constexpr unsigned DownloadProgress = 8;
    };
    bool hasListener(unsigned listeners) const;
    // Runs on the main thread, waiting only when already there.
    void onMainThread(std::function<void()>);
    // Hands `length` body bytes on to the main thread through `block`. Past kMaxBytesOnTheirWay
    // not yet handed on, the request stops reading until the main thread has caught up, so a server
    // faster than the main thread never fills the memory with what waits for it.
    void handOnLater(size_t length, std::function<void()> block);
    // Stops reading while the main thread is behind; false when it has caught up meanwhile.
    bool holdBackReading();
    void resumeHeldBackReading();
    static constexpr uint64_t kMaxBytesOnTheirWay = 4 * 1024 * 1024;

    // Target and message.
    std::optional<ns::URL> m_url;
    std::optional<ns::URL> m_originalURL;
    std::optional<ns::URL> m_redirectURL;
    std::string m_requestMethod { "GET" };
    ns::Dictionary m_requestHeaders;
    bool m_haveBuiltRequestHeaders { false };
    std::vector<net::Cookie> m_requestCookies;
    std::optional<int64_t> m_requestID;
    std::unique_ptr<net::HTTPRequestMessage> m_request;

    // Body.
    std::optional<ns::Data> m_postBody;
    std::optional<ns::Data> m_compressedPostBody;
    std::optional<std::string> m_postBodyFilePath;
    std::optional<std::string> m_compressedPostBodyFilePath;
    bool m_shouldStreamPostDataFromDisk { false };
    bool m_didCreateTemporaryPostDataFile { false };
    std::shared_ptr<ns::OutputStream> m_postBodyWriteStream;
    std::shared_ptr<HTInputStream> m_postBodyReadStream;
    // The first failure to read a body part or write the body file; building the body fails with it.
    std::optional<ns::Error> m_postBodyError;
    bool m_shouldCompressRequestBody { false };
    bool m_haveBuiltPostBody { false };
    uint64_t m_postLength { 0 };
    uint64_t m_uploadBufferSize { 0 };

    // Delegates, queue, blocks.
    // Guards: m_delegate, m_queue, m_uploadProgressDelegate, m_downloadProgressDelegate. Taken
    // alone (never while calling out), so the main thread reaching a delegate does not wait for a
    // network thread that holds the request's state lock.
    mutable std::mutex m_delegateLock;
    std::weak_ptr<HTRequestDelegate> m_delegate;
    std::shared_ptr<HTRequestQueueDelegate> m_queue;
    std::weak_ptr<HTProgressDelegate> m_uploadProgressDelegate;
    std::weak_ptr<HTProgressDelegate> m_downloadProgressDelegate;
    Block m_startedBlock;
    HeadersBlock m_headersReceivedBlock;
    Block m_completionBlock;
    Block m_failureBlock;
    ProgressBlock m_bytesReceivedBlock;
    ProgressBlock m_bytesSentBlock;
    SizeBlock m_downloadSizeIncrementedBlock;
    SizeBlock m_uploadSizeIncrementedBlock;
    DataBlock m_dataReceivedBlock;
    Block m_authenticationNeededBlock;
    Block m_proxyAuthenticationNeededBlock;
    Block m_requestRedirectedBlock;

    // Response.
    int m_responseStatusCode { 0 };
    std::string m_responseStatusMessage;
    std::optional<ns::Dictionary> m_responseHeaders;
    std::vector<net::Cookie> m_responseCookies;
    std::optional<ns::Data> m_rawResponseData;
    ns::StringEncoding m_responseEncoding { ns::StringEncoding::ISOLatin1 };
    std::shared_ptr<HTDataDecompressor> m_dataDecompressor;
    // The inflated body, made once when a compressed body kept in memory completes.
    std::optional<ns::Data> m_inflatedResponseData;
    uint64_t m_contentLength { 0 };
    uint64_t m_totalBytesRead { 0 };
    uint64_t m_lastBytesRead { 0 };
    // Body bytes handed to the main thread whose block has not run yet, and whether the request
    // stopped reading for them (the run loop its stream left then).
    std::atomic<uint64_t> m_bytesOnTheirWay { 0 };
    std::atomic<bool> m_readingHeldBack { false };
    std::shared_ptr<ns::RunLoop> m_heldBackRunLoop;
    uint64_t m_totalBytesSent { 0 };
    uint64_t m_lastBytesSent { 0 };
    std::optional<ns::Error> m_error;

    // Files.
    std::optional<std::string> m_downloadDestinationPath;
    std::optional<std::string> m_temporaryFileDownloadPath;
    std::optional<std::string> m_temporaryUncompressedDataDownloadPath;
    std::shared_ptr<ns::OutputStream> m_fileDownloadOutputStream;
    std::shared_ptr<ns::OutputStream> m_inflatedFileDownloadOutputStream;
    uint64_t m_partialDownloadSize { 0 };

    // Authentication state.
    int m_authenticationNeeded { 0 };
    std::shared_ptr<net::HTTPAuthentication> m_requestAuthentication;
    std::shared_ptr<net::HTTPAuthentication> m_proxyAuthentication;
    std::shared_ptr<const HTCredentials> m_requestCredentials;
    std::shared_ptr<const HTCredentials> m_proxyCredentials;
    int m_authenticationRetryCount { 0 };
    int m_proxyAuthenticationRetryCount { 0 };
    // The server that `username` and `password` are for: the one whose challenge the delegate or
    // the dialog answered, else (unset) the URL the request was made for.
    std::optional<ns::URL> m_credentialsOrigin;
    // The challenge that refused credentials, kept while the delegate or the dialog is asked again:
    // the response it came with is gone by the time the answer arrives.
    std::optional<net::HTTPResponseHead> m_refusedChallenge;
    // Handed to the delegate or the dialog and not answered yet: cancelling ends the wait.
    bool m_waitingForCredentials { false };

    // Connection and security.
    bool m_shouldAttemptPersistentConnection { true };
    bool m_connectionCanBeReused { false };
    std::shared_ptr<HTConnectionRecord> m_connectionInfo;

    // Run state.
    std::atomic<bool> m_complete { false };
    std::atomic<bool> m_inProgress { false };
    std::atomic<bool> m_finished { false };
    std::atomic<bool> m_cancelled { false };
    bool m_downloadComplete { false };
    bool m_needsRedirect { false };
    int m_redirectCount { 0 };
    bool m_willRetryRequest { false };
    int m_retryCount { 0 };
    // When bytes last moved: a date for readers, and the same moment on the monotonic clock, which
    // the time-out is measured on, since the device's clock may be set on or back while a load runs.
    class ActivityTime {
    public:
        ActivityTime& operator=(ns::Date);
        void reset()
        {
            m_date.reset();
            m_monotonic.reset();
        }
        explicit operator bool() const { return m_date.has_value(); }
        const std::optional<ns::Date>& date() const { return m_date; }
        // Seconds of real time since the moment (set).
        double secondsSince() const;

    private:
        std::optional<ns::Date> m_date;
        std::optional<double> m_monotonic;
    };
    ActivityTime m_lastActivityTime;
    std::shared_ptr<ns::Timer> m_statusTimer;
    std::shared_ptr<net::HTTPReadStream> m_readStream;
    bool m_readStreamIsScheduled { false };
    std::string m_runLoopMode;
    bool m_isSynchronous { false };
    std::weak_ptr<ns::RunLoop> m_synchronousRunLoop;
    // Guards: the request's state that the network thread and callers share (URL, method, body,
    // read stream, delegates, cancelled and complete flags): held by every accessor of them.
    mutable ns::RecursiveLock m_cancelledLock;
    std::weak_ptr<HTRequest> m_mainRequest;
    bool m_updatedProgress { false };
    bool m_isPACFileRequest { false };
    std::atomic<uint64_t> m_backgroundTask { 0 };
    // The script being fetched for this request (configureProxies until the request starts).
    std::shared_ptr<HTRequest> m_PACFileRequest;
    // The same for a synchronous request, whose download borrows no slot of the queue.
    std::shared_ptr<HTRequest> m_synchronousPACFileRequest;
    // The preparation of a synchronous request found a script to fetch once it let go of the lock.
    bool m_synchronousPACFetchPending { false };
    std::shared_ptr<ns::InputStream> m_PACFileReadStream;
    std::shared_ptr<HTPACFetchDelegate> m_PACFetchDelegate;
    std::shared_ptr<ns::Timer> m_PACReadTimeout;
    std::optional<ns::Data> m_PACFileData;
    // Stops the request's script running on the global queue once the request no longer waits for
    // it (cancelled, failed), so that a script that never ends frees its thread with its load.
    std::stop_source m_PACScriptStop;

    // Settings that callers on any thread set while the request's thread reads them. Each is
    // read and written whole under m_propertyLock; a run that needs several to agree takes them
    // into locals once.
    // Guards: the fields below, up to the cache's. Held only across a copy or a swap, never across
    // a call out or any input or output, so a thread that finds it taken waits no longer than a copy:
    // a plain mutex, not one the strict main thread reports as a wait.
    mutable std::mutex m_propertyLock;
    // m_error as callers read it: set beside m_error (once set, an error stays), so that reading it
    // never waits for the request's run.
    std::optional<ns::Error> m_publishedError;
    HTSelector m_didStartSelector { HTSelector::requestStarted };
    HTSelector m_didReceiveResponseHeadersSelector { HTSelector::requestDidReceiveResponseHeaders };
    HTSelector m_willRedirectSelector { HTSelector::requestWillRedirectToURL };
    HTSelector m_didFinishSelector { HTSelector::requestFinished };
    HTSelector m_didFailSelector { HTSelector::requestFailed };
    HTSelector m_didReceiveDataSelector { HTSelector::requestDidReceiveData };
    std::optional<std::string> m_username, m_password, m_domain;
    std::optional<std::string> m_proxyUsername, m_proxyPassword, m_proxyDomain;
    std::optional<std::string> m_authenticationScheme, m_proxyAuthenticationScheme;
    std::optional<std::string> m_authenticationRealm, m_proxyAuthenticationRealm;
    bool m_useKeychainPersistence { false };
    bool m_useSessionPersistence { true };
    bool m_shouldPresentCredentialsBeforeChallenge { true };
    bool m_shouldPresentAuthenticationDialog { false };
    bool m_shouldPresentProxyAuthenticationDialog { true };
    std::optional<std::string> m_proxyHost;
    int m_proxyPort { 0 };
    std::optional<std::string> m_proxyType;
    std::optional<ns::URL> m_PACurl;
    std::optional<std::pair<std::string, std::string>> m_clientCertificateIdentity;
    std::vector<std::string> m_clientCertificates;
    bool m_shouldContinueWhenAppEntersBackground { false };
    int m_cachePolicy { 0 };
    int m_cacheStoragePolicy { 0 };
    double m_secondsToCache { 0 };
    double m_timeOutSeconds { 10.0 };
    std::optional<uint64_t> m_maxResponseDataLength;
    std::optional<ns::Seconds> m_deadline;
    // When the load first started, on the monotonic clock: the deadline is real time.
    std::optional<double> m_loadStartTime;
    bool m_shouldRedirect { true };
    bool m_shouldUseRFC2616RedirectBehaviour { false };
    int m_numberOfTimesToRetryOnTimeout { 0 };
    bool m_validatesSecureCertificate { true };
    double m_persistentConnectionTimeoutSeconds { 60.0 };
    std::optional<std::string> m_userAgentString;
    bool m_useHTTPVersionOne { false };
    bool m_allowCompressedResponse { true };
    bool m_useCookiePersistence { true };
    bool m_shouldWaitToInflateCompressedResponses { true };
    bool m_allowResumeForFileDownloads { false };
    ns::StringEncoding m_defaultResponseEncoding { ns::StringEncoding::ISOLatin1 };
    int m_tag { 0 };
    ns::Dictionary m_userInfo;
    bool m_shouldResetDownloadProgress { true };
    bool m_shouldResetUploadProgress { true };
    bool m_showAccurateProgress { true };

    // Cache.
    HTCacheDelegate* m_downloadCache { nullptr };
    bool m_didUseCachedResponse { false };
};
