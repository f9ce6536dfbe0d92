/*
 * Builds the outgoing half of a request: its body, kept in memory or in a file, and its headers.
 * Appended data passes through setupPostBody, which readies the store chosen by
 * m_shouldStreamPostDataFromDisk; a failure while appending is kept in m_postBodyError until
 * buildPostBody reports it. buildPostBody then fixes m_postLength and may change the method to
 * POST, and buildRequestHeaders tests the method, so the body is built first. HEADRequest makes a
 * companion request that takes its headers from the request it was made from.
 */
#include "http/HTRequest.h"

#include "http/HTDataCompressor.h"
#include "http/HTRequestShared.h"
#include "net/HTTPMessage.h"
#include "ns/Format.h"

#include <cerrno>
#include <filesystem>
#include <random>

// Bytes asked of each read when a file is appended. A file of 600000 bytes arrives as 262144,
// 262144 and 75712.
static constexpr size_t kFileChunkSize = 262144;

// The process id separates running processes and the counter separates calls within one; the
// random words keep a name from matching one left by an earlier process with the same id. Only the
// path is made here, not the file.
std::string uniqueTemporaryPath()
{
    // Atomic because requests on different threads share it; each call gets its own number.
    static std::atomic<uint64_t> s_counter { 0 };
    std::random_device random;
    auto name = ns::format("%u-%llu-%08x%08x", unsigned(getpid()), static_cast<unsigned long long>(++s_counter),
        unsigned(random()), unsigned(random()));
    return (std::filesystem::temp_directory_path() / name).string();
}

void HTRequest::addRequestHeader(const std::string& name, const std::string& value)
{
    m_requestHeaders.set(name, ns::Value(value));
}

// Runs before each append and does each step once. A path that was already set is used as it
// stands; only a path made here is marked in m_didCreateTemporaryPostDataFile.
void HTRequest::setupPostBody()
{
    if (m_shouldStreamPostDataFromDisk) {
        if (!m_postBodyFilePath) {
            m_postBodyFilePath = uniqueTemporaryPath();
            m_didCreateTemporaryPostDataFile = true;
        }
        // A failed open is not tried again: the error stays, and writePostBodyBytes then returns
        // before it touches the null stream.
        if (!m_postBodyWriteStream && !m_postBodyError) {
            auto stream = HTOpenFileStream(*m_postBodyFilePath, false);
            if (stream)
                m_postBodyWriteStream = stream.release();
            else
                m_postBodyError = stream.error();
        }
    } else if (!m_postBody) {
        // An empty value rather than none, because the append methods dereference m_postBody
        // unchecked.
        m_postBody = ns::Data();
    }
}

void HTRequest::appendPostData(const ns::Data& data)
{
    // Comes before the test for empty data, so appending nothing still leaves an empty body or an
    // opened file.
    setupPostBody();
    if (data.isEmpty())
        return;
    if (m_shouldStreamPostDataFromDisk)
        writePostBodyBytes(data.bytes(), data.length());
    else
        m_postBody->append(data);
}

void HTRequest::appendPostDataFromFile(const std::string& path)
{
    setupPostBody();
    // fopen need not set errno on every platform. Clearing it keeps an older failure from being
    // reported as this one; a zero left here becomes EIO.
    errno = 0;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        // The body would go out without this part: the request fails when it is built instead.
        if (!m_postBodyError)
            m_postBodyError = HTFileReadError(path, errno ? errno : EIO);
        return;
    }
    std::vector<uint8_t> buffer(kFileChunkSize);
    while (true) {
        size_t count = std::fread(buffer.data(), 1, buffer.size(), in);
        // A short read is still appended; only a count of zero ends the loop. ferror then tells a
        // failed read from the end of the file, and an earlier error is kept over a new one.
        if (count == 0) {
            if (std::ferror(in) && !m_postBodyError)
                m_postBodyError = HTFileReadError(path, errno ? errno : EIO);
            break;
        }
        if (m_shouldStreamPostDataFromDisk)
            writePostBodyBytes(buffer.data(), count);
        else
            m_postBody->append(buffer.data(), count);
    }
    std::fclose(in);
}

// Needs setupPostBody to have run, since the stream and the path are used unchecked. Once an error
// is held, later writes are dropped, so the first cause is the one reported.
void HTRequest::writePostBodyBytes(const uint8_t* bytes, size_t length)
{
    if (m_postBodyError)
        return;
    m_postBodyError = HTWriteAll(m_postBodyWriteStream.get(), *m_postBodyFilePath, { bytes, length });
}

// The built flag is set only at the end, so a call that failed does not count as built.
void HTRequest::buildPostBody()
{
    if (m_haveBuiltPostBody)
        return;
    // Every write went to the file as it was made: closing loses nothing.
    HTCloseStream(m_postBodyWriteStream);
    // The append methods return nothing, so this is where their failures reach the request.
    if (m_postBodyError) {
        failWithError(*m_postBodyError);
        return;
    }
    if (m_postBodyFilePath) {
        std::string path = *m_postBodyFilePath;
        if (m_shouldCompressRequestBody) {
            if (!m_compressedPostBodyFilePath) {
                m_compressedPostBodyFilePath = uniqueTemporaryPath();
                ns::Error error;
                if (!HTDataCompressor::compressDataFromFile(
                        *m_postBodyFilePath, *m_compressedPostBodyFilePath, &error)) {
                    failWithError(error);
                    return;
                }
            }
            // The length below is measured on the compressed copy, so Content-Length counts the
            // compressed bytes. The original file keeps its own path.
            path = *m_compressedPostBodyFilePath;
        }
        std::error_code ec;
        // The overload taking an error code reports failure through ec instead of throwing.
        auto size = std::filesystem::file_size(path, ec);
        if (ec) {
            ns::Dictionary info;
            info.set(ns::NSLocalizedDescriptionKey,
                ns::Value(ns::format("Failed to get attributes for file at path '%s'", path.c_str())));
            info.set(ns::NSUnderlyingErrorKey, ns::Value(ec.message()));
            failWithError(ns::Error(HTRequestErrorDomain, HTFileManagementError, std::move(info)));
            return;
        }
        m_postLength = size;
    } else {
        if (m_shouldCompressRequestBody && m_postBody) {
            ns::Error error;
            auto compressed = HTDataCompressor::compressData(*m_postBody, &error);
            // A missing result counts as a failure only when the error carries a domain; otherwise
            // the body becomes empty, with length 0.
            if (!compressed && !error.domain().empty()) {
                failWithError(error);
                return;
            }
            m_compressedPostBody = compressed.value_or(ns::Data());
            m_postLength = m_compressedPostBody->length();
        } else {
            m_postLength = m_postBody ? m_postBody->length() : 0;
        }
    }
    // A body turns GET, DELETE and HEAD into POST, while other methods, such as PUT, stay as they
    // are. An empty body changes no method and adds no Content-Length.
    if (m_postLength > 0) {
        if (m_requestMethod == "GET" || m_requestMethod == "DELETE" || m_requestMethod == "HEAD")
            setRequestMethodLocked("POST");
        addRequestHeader("Content-Length", ns::format("%llu", static_cast<unsigned long long>(m_postLength)));
    }
    m_haveBuiltPostBody = true;
}

void HTRequest::buildRequestHeaders()
{
    if (m_haveBuiltRequestHeaders)
        return;
    m_haveBuiltRequestHeaders = true;
    // A HEAD companion copies the headers its main request holds at this moment and returns before
    // the agent, encoding and range steps below.
    if (auto main = mainRequest(); main && m_requestMethod == "HEAD") {
        // The main request's cookies are for its URL; a redirected HEAD request builds its own.
        bool redirected = m_redirectCount > 0;
        for (auto& [name, value] : main->m_requestHeaders) {
            if (!redirected || name != "Cookie")
                m_requestHeaders.set(name, value);
        }
        if (redirected)
            applyCookieHeader();
        return;
    }
    applyCookieHeader();
    // A User-Agent set by the caller wins, then the request's own agent string, then the default.
    // With none of them the header is left out.
    if (!m_requestHeaders.contains("User-Agent")) {
        if (auto agent = userAgentString())
            addRequestHeader("User-Agent", *agent);
        else if (auto agent = defaultUserAgentString())
            addRequestHeader("User-Agent", *agent);
    }
    if (allowCompressedResponse())
        addRequestHeader("Accept-Encoding", "gzip");
    if (m_shouldCompressRequestBody)
        addRequestHeader("Content-Encoding", "gzip");
    // Must come before the test below, which reads the size it stores. With 1000 bytes on disk the
    // header is "bytes=1000-": offsets start at 0, so byte 1000 is the first one lacking.
    updatePartialDownloadSize();
    if (m_partialDownloadSize > 0)
        addRequestHeader("Range", ns::format("bytes=%llu-", static_cast<unsigned long long>(m_partialDownloadSize)));
}

void HTRequest::applyCookieHeader()
{
    if (useCookiePersistence() && m_url) {
        // The message made for this URL has parsed it already.
        std::optional<net::URLParts> parsed;
        // Points either into the message or at the local value above, which is declared outside
        // the branch so that it outlives the loop. Comparing the URLs keeps out the parts of a
        // message made for another address.
        const net::URLParts* parts = nullptr;
        if (m_request && m_request->url() == m_url->absoluteString()) {
            parts = &m_request->urlParts();
        } else if ((parsed = net::URLParts::parse(m_url->absoluteString()))) {
            parts = &*parsed;
        }
        if (parts) {
            // A cookie already among them (the header built again, a copy of a request that
            // ran) is sent once.
            for (auto& cookie : net::CookieStorage::shared().cookiesForURL(*parts)) {
                if (std::none_of(m_requestCookies.begin(), m_requestCookies.end(),
                        [&](auto& present) { return present.sameIdentity(cookie); }))
                    m_requestCookies.push_back(cookie);
            }
        }
    }
    // Until it is redirected, a companion sends its main request's cookies; after a redirect it
    // sends those gathered for its own URL.
    auto main = m_redirectCount == 0 ? mainRequest() : nullptr;
    auto& cookies = main ? main->m_requestCookies : m_requestCookies;
    if (cookies.empty())
        return;
    // Cookies a=1 and b=2 become "a=1; b=2".
    std::string header;
    for (auto& cookie : cookies) {
        if (!header.empty())
            header += "; ";
        header += cookie.name + "=" + cookie.value;
    }
    addRequestHeader("Cookie", header);
}

// A file that does not exist yet is no error: the size is left as it was. A file that exists but
// cannot be measured fails the request.
void HTRequest::updatePartialDownloadSize()
{
    if (!allowResumeForFileDownloads() || !m_downloadDestinationPath || !m_temporaryFileDownloadPath)
        return;
    std::error_code ec;
    if (!std::filesystem::exists(*m_temporaryFileDownloadPath, ec))
        return;
    auto size = std::filesystem::file_size(*m_temporaryFileDownloadPath, ec);
    if (ec) {
        failWithError(ns::Error::withDescription(HTRequestErrorDomain, HTFileManagementError,
            ns::format("Failed to get attributes for file at path '%s'", m_temporaryFileDownloadPath->c_str())));
        return;
    }
    m_partialDownloadSize = size;
}

// Copies the connection, credential and proxy settings, but no body, delegate, queue or blocks, so
// listeners have to be set on the result separately.
std::shared_ptr<HTRequest> HTRequest::HEADRequest()
{
    auto head = makeEmpty(url());
    head->setRequestMethod("HEAD");
    head->m_mainRequest = self();
    head->m_requestHeaders = m_requestHeaders;
    head->m_requestCookies = m_requestCookies;
    head->setUseCookiePersistence(useCookiePersistence());
    head->setUseKeychainPersistence(useKeychainPersistence());
    head->setUseSessionPersistence(useSessionPersistence());
    head->setAllowCompressedResponse(allowCompressedResponse());
    head->setUsername(username());
    head->setPassword(password());
    // The origin already recorded wins, then the original URL. It is not taken from url(), the
    // address the new request starts with, which can differ.
    head->m_credentialsOrigin = m_credentialsOrigin ? m_credentialsOrigin : m_originalURL;
    head->setDomain(domain());
    head->setProxyUsername(proxyUsername());
    head->setProxyPassword(proxyPassword());
    head->setProxyDomain(proxyDomain());
    head->setProxyHost(proxyHost());
    head->setProxyPort(proxyPort());
    head->setProxyType(proxyType());
    head->setShouldPresentAuthenticationDialog(shouldPresentAuthenticationDialog());
    head->setShouldPresentProxyAuthenticationDialog(shouldPresentProxyAuthenticationDialog());
    head->setTimeOutSeconds(timeOutSeconds());
    head->setUseHTTPVersionOne(useHTTPVersionOne());
    head->setValidatesSecureCertificate(validatesSecureCertificate());
    head->setClientCertificateIdentity(clientCertificateIdentity());
    head->setClientCertificates(clientCertificates());
    head->setPACurl(PACurl());
    head->setShouldPresentCredentialsBeforeChallenge(shouldPresentCredentialsBeforeChallenge());
    head->setNumberOfTimesToRetryOnTimeout(numberOfTimesToRetryOnTimeout());
    head->setShouldUseRFC2616RedirectBehaviour(shouldUseRFC2616RedirectBehaviour());
    head->m_shouldAttemptPersistentConnection = m_shouldAttemptPersistentConnection;
    head->setPersistentConnectionTimeoutSeconds(persistentConnectionTimeoutSeconds());
    return head;
}
