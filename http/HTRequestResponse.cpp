/*
 * Carries an HTTP answer from its first bytes to a finished, redirected or failed request. Stream
 * events enter at handleNetworkEvent, which reads the head under the request's lock and then sends
 * the body to the delegate, to temporary files or to memory. The end of the stream checks the
 * decoding, moves files into place and reports; a redirect or a credential challenge is noted in a
 * flag and acted on afterwards. A usable cached answer takes the place of the server's as soon as
 * the head is in. The connection pool, the running count, progress and bandwidth are shared
 * between requests, and each has its lock in shared().
 */
#include "http/HTRequest.h"

#include "ui/Application.h"

#include "http/HTDataDecompressor.h"
#include "http/HTRequestShared.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPMessage.h"
#include "net/HTTPReadStream.h"
#include "net/HTTPResponseParser.h"
#include "net/Inflater.h"
#include "net/NetError.h"
#include "ns/Clock.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/Thread.h"
#include "ns/Timer.h"
#include "ns/Value.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>

// `format` must contain exactly one %s, for the path. The path also goes under its own key, so a
// caller need not cut it out of the message, and the POSIX cause is stored as its description
// text, not as an error object.
static ns::Error fileError(const char* format, const std::string& path, int code)
{
    ns::Dictionary info;
    info.set(ns::NSLocalizedDescriptionKey, ns::Value(ns::format(format, path.c_str())));
    info.set(ns::NSFilePathErrorKey, ns::Value(path));
    info.set(ns::NSUnderlyingErrorKey,
        ns::Value(ns::Error::withDescription(ns::NSPOSIXErrorDomain, code, std::strerror(code)).description()));
    return ns::Error(HTRequestErrorDomain, HTFileManagementError, std::move(info));
}

ns::Error HTFileWriteError(const std::string& path, int code)
{
    return fileError("Failed to write to file at path '%s'", path, code);
}

ns::Error HTFileReadError(const std::string& path, int code)
{
    return fileError("Failed to read file at path '%s'", path, code);
}

// Falls back to EIO when the stream has no error or one from another domain, because the result is
// passed to strerror and must be an errno value.
static int posixCodeOf(const ns::Stream& stream)
{
    auto error = stream.streamError();
    return error && error->domain() == ns::NSPOSIXErrorDomain ? int(error->code()) : EIO;
}

// A failed open is noticed from the status afterwards. Callers get either a stream that is open or
// the error, so they need not look at the status again.
ns::ErrorOr<std::shared_ptr<ns::OutputStream>> HTOpenFileStream(const std::string& path, bool append)
{
    auto stream = ns::OutputStream::outputStreamToFileAtPath(path, append);
    stream->open();
    if (stream->streamStatus() != ns::StreamStatus::Open)
        return HTFileWriteError(path, posixCodeOf(*stream));
    return stream;
}

// One write may take part of the bytes, so the rest is offered again: of 10,000 bytes, a write
// that takes 4,096 leaves 5,904 for the next turn. A count of zero is treated as a failure, or the
// loop could spin for ever. A null stream is an error even when there is nothing to write.
std::optional<ns::Error> HTWriteAll(ns::OutputStream* stream, const std::string& path, std::span<const uint8_t> bytes)
{
    if (!stream)
        return HTFileWriteError(path, EIO);
    while (!bytes.empty()) {
        auto count = stream->write(bytes.data(), bytes.size());
        if (count <= 0)
            return HTFileWriteError(path, posixCodeOf(*stream));
        bytes = bytes.subspan(size_t(count));
    }
    return std::nullopt;
}

// The caller's pointer is emptied before the close, so a second call, or a call with a null
// pointer, does nothing.
void HTCloseStream(std::shared_ptr<ns::OutputStream>& stream)
{
    if (auto closing = std::exchange(stream, nullptr))
        closing->close();
}

// Field names are ASCII tokens: no full case folding needed. Names of another length are passed
// over without a call.
static const ns::Value* findHeaderIgnoringCase(const ns::Dictionary& headers, std::string_view name)
{
    for (auto& [key, value] : headers) {
        if (key.size() == name.size() && net::equalsIgnoringCase(key, name))
            return &value;
    }
    return nullptr;
}

// An absent header gives no value, while a header that is present but empty gives an empty string.
std::optional<std::string> headerIgnoringCase(const ns::Dictionary& headers, std::string_view name)
{
    if (auto* value = findHeaderIgnoringCase(headers, name))
        return value->stringValue();
    return std::nullopt;
}

std::optional<std::string> HTRequest::responseHeader(std::string_view name) const
{
    if (!m_responseHeaders)
        return std::nullopt;
    return headerIgnoringCase(*m_responseHeaders, name);
}

// The pointer leads into m_responseHeaders, so it must not be kept past a change of that
// dictionary.
const ns::Value* HTRequest::responseHeaderValue(std::string_view name) const
{
    return m_responseHeaders ? findHeaderIgnoringCase(*m_responseHeaders, name) : nullptr;
}

// Stream events.

void HTRequest::handleNetworkEvent(unsigned event)
{
    // Finishing the request can drop the last reference others hold to it, and the code below
    // still reads its members.
    auto keepAlive = self();
    {
        // The handlers can come back to this lock on the same thread: a redirect found in the
        // cache reaches willAskDelegateToConfirmRedirect, which locks it again. It therefore has
        // to stay a recursive lock.
        std::unique_lock lock(m_cancelledLock);
        // An event may still arrive after the request has completed or been cancelled; handling it
        // would finish the request twice.
        if (m_complete || m_cancelled)
            return;
        switch (event) {
        case net::HTTPReadStream::HasBytesAvailable:
            handleBytesAvailable();
            break;
        case net::HTTPReadStream::EndEncountered:
            handleStreamComplete();
            break;
        case net::HTTPReadStream::ErrorOccurred:
            handleStreamError();
            break;
        default:
            break;
        }
        performThrottling();
    }
    // willRedirect sets its flag when the head arrives, but the rest of the body may still be on
    // its way, so both cases wait for m_downloadComplete. This part runs after the scope of the
    // lock above. A redirect takes precedence over a challenge.
    if (m_downloadComplete && m_needsRedirect) {
        if (!willAskDelegateToConfirmRedirect())
            performRedirect();
    } else if (m_downloadComplete && m_authenticationNeeded) {
        attemptToApplyCredentialsAndResume();
    }
}

// True means that the question has gone to the main thread and the caller must not redirect on its
// own. False leaves the redirect to the caller, as for a synchronous request.
bool HTRequest::willAskDelegateToConfirmRedirect()
{
    std::unique_lock lock(m_cancelledLock);
    if (m_isSynchronous)
        return false;
    auto delegate = this->delegate();
    auto queue = this->queue();
    // The queue is asked only when the delegate does not answer the selector, so one redirect is
    // put to one of them, not to both.
    bool askDelegate = delegate && delegate->respondsToSelector(willRedirectSelector());
    bool askQueue = !askDelegate && queue && queue->respondsToSelector(HTSelector::requestWillRedirectToURL);
    if (!askDelegate && !askQueue)
        return false;
    auto target = *m_redirectURL;
    m_redirectURL.reset();
    auto request = self();
    onMainThread([request, target] { request->requestWillRedirectToURL(target); });
    return true;
}

void HTRequest::handleBytesAvailable()
{
    // Works in a fixed order: the head, a check of the main thread's backlog, the size of the
    // read, the read itself, the counters, and then one of three destinations. Received data is
    // handed on, written to files or kept in memory, and the first two branches return so that
    // nothing is stored twice.
    if (!m_responseHeaders) {
        readResponseHeaders();
        if (m_complete)
            return;
    }
    // The head may come without body bytes behind it, and a refused answer may have no stream
    // left. Either way this turn has nothing to read.
    if (!m_readStream || !m_readStream->hasBytesAvailable())
        return;
    // Only bytes handed to the main thread can pile up there, so other requests are not held back.
    // When holdBackReading returns false the backlog has shrunk meanwhile and the reading goes on
    // at once.
    if (handsOnReceivedData() && m_bytesOnTheirWay.load() >= kMaxBytesOnTheirWay && holdBackReading())
        return;
    // Larger bodies get larger reads: an announced length of 100,000 bytes gives a buffer of
    // 65,536, one of 1,000,000 gives 262,144. An unknown length counts as 0 and keeps 16,384.
    size_t bufferSize = 16384;
    if (m_contentLength > 262144)
        bufferSize = 262144;
    else if (m_contentLength > 65536)
        bufferSize = 65536;
    {
        auto& s = shared();
        std::lock_guard bandwidth(s.bandwidthLock);
        // Under a limit one read takes at most a quarter of what is left of the allowance. With a
        // limit of 100,000 and 60,000 used, 40,000 remain and the buffer shrinks from 16,384 to
        // 10,000. Use beyond the limit is tested first, so the subtraction cannot go below zero.
        if (s.isBandwidthThrottledLocked() && s.maxBandwidthPerSecond > 0) {
            if (s.bandwidthUsedInLastSecond > s.maxBandwidthPerSecond)
                bufferSize = 1;
            else if ((s.maxBandwidthPerSecond - s.bandwidthUsedInLastSecond) / 4 < bufferSize)
                bufferSize = (s.maxBandwidthPerSecond - s.bandwidthUsedInLastSecond) / 4;
            // At exactly the limit the quarter is 0. Reading a single byte keeps the transfer
            // moving instead of asking for nothing.
            if (bufferSize < 1)
                bufferSize = 1;
        }
    }
    // Each thread reads into one buffer it keeps; a read nested in a callback of this one (a
    // synchronous request started by a delegate) finds it taken and makes its own.
    static thread_local std::vector<uint8_t> t_readBuffer;
    // Moving the vector out leaves the thread's own one empty, which is what a nested read finds.
    // The destructor puts the buffer back on every return path; the nested read ends first, so the
    // outer buffer is the one that stays.
    struct BorrowedBuffer {
        std::vector<uint8_t> bytes { std::move(t_readBuffer) };
        ~BorrowedBuffer() { t_readBuffer = std::move(bytes); }
    } buffer;
    // The buffer grows and is not shrunk again, so it can be larger than this read may be. The
    // read is therefore given bufferSize and not the vector's size, or the bandwidth limit would
    // be lost.
    if (buffer.bytes.size() < bufferSize)
        buffer.bytes.resize(bufferSize);
    long count = m_readStream->read(buffer.bytes.data(), bufferSize);
    if (count < 0) {
        handleStreamError();
        return;
    }
    // No bytes is neither an error nor the end here: the end of the stream comes as an event of
    // its own.
    if (count == 0)
        return;
    std::span<const uint8_t> raw(buffer.bytes.data(), size_t(count));
    // `bound` has a value for every request. `cap` below has one only when the request sets its
    // own maximum and keeps the body in memory.
    uint64_t bound = bodyBound();
    bool handedOn = handsOnReceivedData();
    auto cap = keptBodyCap();
    // A body kept in memory under a cap is inflated as it arrives even when the caller waits to
    // inflate: the cap bounds what the body inflates to, and a few KiB on the wire can inflate to
    // anything. The coded bytes are kept beside it for those who ask for them.
    bool inflatingWhileWaiting = cap && isResponseCompressed() && shouldWaitToInflateCompressedResponses();
    bool inflating = isResponseCompressed() && !shouldWaitToInflateCompressedResponses();
    // At most one of the two flags is true. The decompressor is made once and kept across reads,
    // because a coded stream continues from one read to the next.
    if ((inflating || inflatingWhileWaiting) && !m_dataDecompressor) {
        m_dataDecompressor = HTDataDecompressor::decompressor(contentCodingLayers().value_or(1));
        m_dataDecompressor->setMaxInflatedLength(inflatedBodyBound());
    }
    // Counts bytes as they came off the stream, still coded, and not what they inflate to. The
    // same number feeds progress and the bandwidth count.
    m_totalBytesRead += uint64_t(count);
    m_lastActivityTime = ns::Date::now();
    incrementBandwidthUsedInLastSecond((unsigned long)count);
    // The bytes are counted as received and then dropped, so the partly downloaded file stays as
    // it was.
    if (answerLeavesResumableFileAlone())
        return;
    // Inflates what was read in pieces of a few KiB, each handed to `sink` as it comes, so that a
    // few coded bytes never inflate whole into one buffer. False when the request failed, or when
    // the sink stopped (having said why).
    auto inflate = [&](const HTDataDecompressor::Sink& sink) {
        ns::Error inflateError;
        if (m_dataDecompressor->uncompressBytes(raw.data(), raw.size(), sink, &inflateError))
            return true;
        // An error without a domain is how a stop by the sink is told from a failure of the
        // decoding. A new sink that returns false must therefore report its own reason.
        if (inflateError.domain().empty())
            return false;
        // Past the request's cap the answer is refused as too long, as an uncoded one is.
        if (m_dataDecompressor->exceededMaxInflatedLength() && maxResponseDataLength())
            failWithOverlongResponse(bound);
        else
            failWithError(inflateError);
        return false;
    };
    if (handedOn) {
        auto request = self();
        auto passOn = [&](std::span<const uint8_t> piece) {
            // The piece points into a read or inflate buffer that will be used again, while the
            // block may run later on the main thread, so the block captures a data object instead
            // of the span.
            ns::Data chunk(piece.data(), piece.size());
            handOnLater(piece.size(), [request, chunk] { request->passOnReceivedData(chunk); });
            return true;
        };
        // When the caller waits to inflate, `inflating` is false and the receiver gets the coded
        // bytes just as they came.
        if (inflating)
            (void)inflate(passOn);
        else
            passOn(raw);
        return;
    }
    // The bytes as read go to the temporary file in any case; when inflating, the inflated pieces
    // go to a second file as well. The length check here covers uncoded bodies, since a coded one
    // is limited by inflatedBodyBound as it inflates.
    if (m_downloadDestinationPath) {
        // The cap holds for a body that goes to a file as for one kept in memory.
        if (!inflating && !isResponseCompressed() && m_totalBytesRead > bound) {
            failWithOverlongResponse(bound);
            return;
        }
        if (!m_fileDownloadOutputStream && !openDownloadFile(inflating))
            return;
        // A short write would leave a truncated file that completion reports as the download.
        auto writeError = HTWriteAll(m_fileDownloadOutputStream.get(), *m_temporaryFileDownloadPath, raw);
        if (!writeError && inflating) {
            bool inflated = inflate([&](std::span<const uint8_t> piece) {
                writeError = HTWriteAll(
                    m_inflatedFileDownloadOutputStream.get(), *m_temporaryUncompressedDataDownloadPath, piece);
                return !writeError;
            });
            // A decoding failure has already been reported by inflate. A failed write to either
            // file has not, and falls through to the shared report below.
            if (!inflated && !writeError)
                return;
        }
        if (writeError) {
            cancelLoad();
            failWithError(*writeError);
        }
        return;
    }
    if (!m_rawResponseData)
        m_rawResponseData = ns::Data();
    // Appends the inflated pieces to `data` within `limit`.
    auto inflateInto = [&](ns::Data& data, uint64_t limit) {
        // The test comes before the append, so `data` does not grow past `limit`: with 900 bytes
        // held and a limit of 1,000, a piece of 200 is refused and the 900 stay.
        bool overlong = false;
        bool inflated = inflate([&](std::span<const uint8_t> piece) {
            overlong = data.length() + piece.size() > limit;
            if (!overlong)
                data.append(piece.data(), piece.size());
            return !overlong;
        });
        // Reported only after inflate has returned, because failWithOverlongResponse empties
        // m_rawResponseData, which `data` may refer to.
        if (overlong)
            failWithOverlongResponse(limit);
        return inflated;
    };
    // On this path m_rawResponseData holds inflated bytes in spite of its name, and responseData
    // returns it unchanged.
    if (inflating) {
        (void)inflateInto(*m_rawResponseData, bound);
        return;
    }
    if (m_rawResponseData->length() + raw.size() > bound) {
        failWithOverlongResponse(bound);
        return;
    }
    // The inflated copy is extended first, so coded bytes that fail to decode or run past the cap
    // are not added to the raw body. inflatingWhileWaiting is true only when `cap` has a value.
    if (inflatingWhileWaiting) {
        if (!m_inflatedResponseData)
            m_inflatedResponseData = ns::Data();
        if (!inflateInto(*m_inflatedResponseData, *cap))
            return;
    }
    m_rawResponseData->append(raw.data(), raw.size());
}

void HTRequest::handOnLater(size_t length, std::function<void()> block)
{
    // On the main thread the bytes are not counted, so they cannot trigger holdBackReading.
    if (ns::Thread::isMainThread()) {
        onMainThread(std::move(block));
        return;
    }
    // Counted before the block is posted. The other way round, the block could subtract first and
    // wrap the unsigned count below zero.
    m_bytesOnTheirWay += length;
    auto request = self();
    onMainThread([request, length, block = std::move(block)] {
        block();
        // fetch_sub returns the count before the subtraction, so `length` is taken off once more:
        // from 300, a block of 100 leaves 200. Reading starts again only below half the limit, so
        // it does not stop and start with every block. The exchange lets just one side do the
        // restart.
        uint64_t left = request->m_bytesOnTheirWay.fetch_sub(length) - length;
        if (left < kMaxBytesOnTheirWay / 2 && request->m_readingHeldBack.exchange(false)) {
            request->m_heldBackRunLoop->perform(
                [request] { request->resumeHeldBackReading(); }, ns::RunLoopModes { request->runLoopMode() });
        }
    });
}

bool HTRequest::holdBackReading()
{
    // The stream leaves the run loop, so neither its socket nor its buffered bytes are looked at
    // until the main thread has caught up: the server waits, and nothing piles up here.
    m_heldBackRunLoop = ns::RunLoop::current();
    m_readStream->unschedule(m_heldBackRunLoop, m_runLoopMode);
    // Raised after the run loop is stored and the stream unscheduled, because the main thread uses
    // m_heldBackRunLoop as soon as it sees the flag.
    m_readingHeldBack = true;
    // The main thread may have caught up between the count and the flag, seeing no flag to clear:
    // then the reading goes on here.
    if (m_bytesOnTheirWay.load() < kMaxBytesOnTheirWay && m_readingHeldBack.exchange(false)) {
        m_readStream->schedule(m_heldBackRunLoop, m_runLoopMode);
        return false;
    }
    return true;
}

void HTRequest::resumeHeldBackReading()
{
    std::unique_lock lock(m_cancelledLock);
    // The request may have ended while its reading was paused, and its stream may be gone.
    if (m_complete || m_cancelled || !m_readStream)
        return;
    // Scheduled again, the stream announces the bytes it holds on its next turn.
    m_readStream->schedule(ns::RunLoop::current(), m_runLoopMode);
}

bool HTRequest::handsOnReceivedData() const
{
    auto delegate = this->delegate();
    return (delegate && delegate->respondsToSelector(didReceiveDataSelector())) || m_dataReceivedBlock;
}

namespace {
// 512 * 1024 * 1024 is 536,870,912 bytes, shared by the whole process. It is atomic so that one
// thread can change it while loads on other threads read it.
std::atomic<uint64_t> s_defaultMaxResponseDataLength { 512ull * 1024 * 1024 };
}

uint64_t HTRequest::defaultMaxResponseDataLength() { return s_defaultMaxResponseDataLength.load(); }

void HTRequest::setDefaultMaxResponseDataLength(uint64_t bytes) { s_defaultMaxResponseDataLength.store(bytes); }

uint64_t HTRequest::bodyBound() const
{
    // The request's own maximum wins outright, even when it is larger than the default.
    if (auto cap = maxResponseDataLength())
        return *cap;
    // A body written to a file takes room on the disk, not in memory.
    if (m_downloadDestinationPath)
        return defaultMaxResponseDataLength();
    return std::min(defaultMaxResponseDataLength(), kMaxDefaultKeptResponseDataLength);
}

uint64_t HTRequest::inflatedBodyBound() const
{
    // With its own maximum or a file as destination, a body has the same limit inflated as coded.
    // Otherwise the decompressor's default applies too, whichever is smaller.
    if (maxResponseDataLength() || m_downloadDestinationPath)
        return bodyBound();
    return std::min(bodyBound(), HTDataDecompressor::defaultMaxInflatedLength());
}

std::optional<uint64_t> HTRequest::keptBodyCap() const
{
    // An empty result does not mean an unlimited body: it says that no maximum set by the caller
    // applies to a body kept in memory, and bodyBound still does.
    auto bound = maxResponseDataLength();
    if (!bound || m_downloadDestinationPath || handsOnReceivedData())
        return std::nullopt;
    return bound;
}

void HTRequest::failWithOverlongResponse(uint64_t bound)
{
    // The load is stopped before the failure is reported, and the part already collected is
    // dropped so that it cannot pass for the whole body. `bound` serves only for the message.
    cancelLoad();
    m_rawResponseData.reset();
    ns::Dictionary info;
    info.set(
        ns::NSLocalizedDescriptionKey, ns::Value("The response is longer than " + std::to_string(bound) + " bytes"));
    failWithError(ns::Error(HTRequestErrorDomain, HTConnectionFailureErrorType, std::move(info)));
}

// Response head.

void HTRequest::readResponseHeaders()
{
    // The same request can run again with credentials, so the challenge noted for an earlier
    // answer must not carry over to this one.
    m_authenticationNeeded = 0;
    if (!m_readStream)
        return;
    std::optional<std::string> version;
    // Cookies are taken from the head's separate lines, since the header dictionary may join
    // repeated fields into one value.
    std::vector<std::string> setCookieLines;
    bool complete = m_readStream->withResponseHead([&](const net::HTTPResponseHead& head) {
        m_responseHeaders = head.headers.dictionary();
        m_responseStatusCode = head.statusCode;
        m_responseStatusMessage = head.statusLine;
        version = head.version;
        setCookieLines = head.setCookieLines();
    });
    // Nothing below may run on part of a head. A later event comes back here for as long as
    // m_responseHeaders is empty.
    if (!complete)
        return;
    // The cache is asked once the server's head is known. If its copy can be used,
    // useDataFromCache takes over the request, so the rest of this method must be skipped.
    if (m_downloadCache && m_downloadCache->canUseCachedDataForRequest(*this)) {
        m_downloadCache->updateExpiryForRequest(*this, secondsToCache());
        useDataFromCache();
        return;
    }
    // 1 stands for a challenge from the server, 2 for one from a proxy. Code that only needs to
    // know whether the request must go on tests for non-zero.
    if (m_responseStatusCode == 401)
        m_authenticationNeeded = 1;
    else if (m_responseStatusCode == 407)
        m_authenticationNeeded = 2;
    parseStringEncodingFromHeaders();
    rememberUnchallengedBasicCredentials();
    if (setCookieLines.empty()) {
        m_responseCookies.clear();
    } else if (m_url) {
        auto parts = net::URLParts::parse(m_url->absoluteString());
        if (parts) {
            m_responseCookies = net::Cookie::cookiesWithResponseHeaderLines(setCookieLines, *parts);
            if (useCookiePersistence() && !m_responseCookies.empty()) {
                net::CookieStorage::shared().setCookies(m_responseCookies, *parts);
                for (auto& cookie : m_responseCookies)
                    addSessionCookie(cookie);
            }
        }
    }
    // willRedirect is more than a test: when it returns true it has already rewritten the method
    // and headers for the next run. The lengths are skipped then, because they describe the
    // redirect's body and not the one the caller wants.
    if (!willRedirect()) {
        // A HEAD sent on behalf of another request records its length and progress there, not on
        // itself.
        auto target = isHEADForMainRequest() ? mainRequest() : self();
        if (auto length = responseHeader("Content-Length")) {
            // A Content-Length that cannot be parsed counts as 0, which the rest of the code takes
            // as unknown.
            uint64_t value = net::parseContentLength({ *length }).value_or(0);
            if (isHEADForMainRequest() && allowCompressedResponse() && value == 20 && showAccurateProgress()
                && shouldResetDownloadProgress()) {
                target->setShowAccurateProgress(false);
                target->incrementDownloadSizeBy(1);
            } else {
                target->m_contentLength = value;
                // The part already on disk counts towards the total: with 300 bytes present and a
                // Content-Length of 700, the expected size grows by 1,000.
                if (showAccurateProgress() && shouldResetDownloadProgress())
                    target->incrementDownloadSizeBy(int64_t(target->m_contentLength + target->m_partialDownloadSize));
            }
        } else if (showAccurateProgress() && shouldResetDownloadProgress()) {
            // Without a length there is nothing to measure against, so accurate progress is
            // switched off and the download adds a single unit to the total.
            target->setShowAccurateProgress(false);
            target->incrementDownloadSizeBy(1);
        }
    }
    // An answer that announces more than the request keeps is refused from its head, before any of
    // its body is read; one kept in a file, or handed on as it arrives, is not held in memory.
    // A HEAD answer has no body: its length is the resource's.
    auto cap = keptBodyCap();
    // A body kept in memory without a maximum of its own is still refused early, against the
    // general bound.
    if (!cap && !m_downloadDestinationPath && !handsOnReceivedData())
        cap = bodyBound();
    if (cap && m_contentLength > *cap && !willRedirect() && m_requestMethod != "HEAD") {
        failWithOverlongResponse(*cap);
        return;
    }
    if (m_shouldAttemptPersistentConnection)
        applyKeepAliveRule(version);
    if (!m_error && (m_headersReceivedBlock || hasListener(Listener::Delegate | Listener::Queue))) {
        auto request = self();
        // The block may run after the request has gone on to another answer, so it carries its own
        // copy of the headers.
        auto headers = *m_responseHeaders;
        onMainThread([request, headers] { request->requestReceivedResponseHeaders(headers); });
    }
}

void HTRequest::applyKeepAliveRule(const std::optional<std::string>& version)
{
    // HTTP/1.0 connections close unless the server says keep-alive; others stay open unless it
    // says close. A Keep-Alive header must also leave more than five uses: "timeout=15, max=100"
    // marks the connection reusable for 15 seconds, "max=3" does not. A header without max reads
    // as 0 and does not mark it either.
    auto connection = ns::lowercaseString(responseHeader("Connection").value_or(""));
    if ((version != net::kHTTPVersion1_0 || connection == "keep-alive") && connection != "close") {
        if (auto keepAlive = responseHeader("Keep-Alive")) {
            int timeout = 0;
            int max = 0;
            std::string_view text = *keepAlive;
            if (auto at = text.find("timeout="); at != std::string_view::npos)
                timeout = ns::Value(text.substr(at + 8)).intValue();
            if (auto at = text.find("max="); at != std::string_view::npos)
                max = ns::Value(text.substr(at + 4)).intValue();
            if (max > 5) {
                m_connectionCanBeReused = true;
                setPersistentConnectionTimeoutSeconds(timeout);
            }
        } else {
            m_connectionCanBeReused = true;
        }
    }
}

bool HTSameOrigin(const ns::URL& a, const ns::URL& b)
{
    // A missing port is filled in from the scheme, so an https URL without a port matches one that
    // names 443. Any other scheme gets 80.
    auto portOf
        = [](const ns::URL& u) { return u.port().value_or(ns::lowercaseString(u.scheme()) == "https" ? 443 : 80); };
    return ns::lowercaseString(a.scheme()) == ns::lowercaseString(b.scheme())
        && ns::lowercaseString(a.host()) == ns::lowercaseString(b.host()) && portOf(a) == portOf(b);
}

bool HTRequest::willRedirect()
{
    // Decides whether the answer is a redirect to follow and, if so, prepares the request for its
    // next run. When the result is false, nothing in the request has changed.
    auto location = responseHeader("Location");
    if (!shouldRedirect() || !location)
        return false;
    // Other statuses, 304 and 308 among them, are taken as final answers even when they carry a
    // Location.
    int status = m_responseStatusCode;
    if (status != 301 && status != 302 && status != 303 && status != 307)
        return false;
    // Location may be relative, so it is resolved against the URL that was asked.
    auto target = m_url ? ns::URL::URLWithString(*location, *m_url) : std::nullopt;
    if (!m_error && (m_requestRedirectedBlock || hasListener(Listener::Delegate))) {
        auto request = self();
        onMainThread([request] { request->requestRedirected(); });
    }
    // Here the method and body are kept: for a 307 in any case, for a 301 or 302 only under the
    // RFC 2616 behaviour. Otherwise the request becomes a GET without a body, so a POST answered
    // with 302 normally goes on as GET, and one answered with 303 does so under either setting.
    if (status == 307 || (shouldUseRFC2616RedirectBehaviour() && status != 303)) {
        // Credentials the caller gave for one server are not handed to another.
        if (target && m_url && !HTSameOrigin(*target, *m_url))
            m_requestHeaders.remove("Authorization");
        // Cookies belong to a URL: the next run builds the header again for the new one, with
        // those this answer stored.
        m_requestHeaders.remove("Cookie");
        m_haveBuiltRequestHeaders = false;
    } else {
        setRequestMethodLocked("GET");
        m_postBody.reset();
        m_postLength = 0;
        // Only these two headers survive the change to GET. Those that described the dropped body,
        // and any Authorization or Cookie, stay behind.
        ns::Dictionary kept;
        for (const char* name : { "User-Agent", "Accept" }) {
            if (auto value = m_requestHeaders.find(name))
                kept.set(name, *value);
        }
        m_requestHeaders = std::move(kept);
        m_haveBuiltRequestHeaders = false;
    }
    if (target)
        m_redirectURL = target->absoluteURL();
    else
        m_redirectURL = std::nullopt; // an unusable Location fails the next run with "bad url"
    m_needsRedirect = true;
    m_requestCookies.clear();
    return true;
}

// End of the response.

void HTRequest::handleStreamComplete()
{
    setStatusTimer(nullptr);
    m_downloadComplete = true;
    // A short answer can end before any earlier event has read its head.
    if (!m_responseHeaders) {
        readResponseHeaders();
        if (m_complete)
            return;
    }
    // An answer without a body still decides what becomes of a partly downloaded file.
    if (m_downloadDestinationPath && m_partialDownloadSize > 0 && !m_fileDownloadOutputStream && !m_needsRedirect
        && !m_authenticationNeeded && !m_didUseCachedResponse) {
        openDownloadFile(false);
        if (m_complete)
            return;
    }
    auto& s = shared();
    // Collects what goes wrong from here on, decoding errors included, and is reported only after
    // the shared locks below are released. Inside this method it hides the function of the same
    // name.
    std::optional<ns::Error> fileError;
    {
        std::lock_guard progress(s.progressLock);
        m_lastBytesSent = m_totalBytesSent;
        if (m_readStream)
            m_totalBytesSent = m_readStream->requestBytesWritten();
        m_complete = true;
        // With no announced length, the number of bytes read becomes the length, so that the
        // progress update below works with a real size.
        if (m_contentLength == 0)
            m_contentLength = m_totalBytesRead;
        updateProgressIndicators();
        // A body must decode to its end: a gzip stream cut before its end marker and checksum is
        // not a complete response.
        if (m_dataDecompressor) {
            if (auto inflateError = m_dataDecompressor->closeStream())
                fileError = *inflateError;
            m_dataDecompressor.reset();
        } else if (!contentCodingLayers()) {
            // An unknown coding makes isResponseCompressed return false, so the bytes were
            // collected as if uncoded. The request fails here rather than present them as the
            // decoded body.
            fileError = ns::Error::withDescription(HTRequestErrorDomain, HTCompressionError,
                ns::format("Decompression of data failed: unknown content coding '%s'",
                    responseHeader("Content-Encoding").value_or("").c_str()));
        } else if (isResponseCompressed() && shouldWaitToInflateCompressedResponses() && !m_downloadDestinationPath
            && m_rawResponseData && !m_didUseCachedResponse) {
            // An answer without body bytes (a HEAD's, a 204, or a server that codes nothing) has an
            // empty body, not a broken one.
            ns::Error inflateError;
            // A body with a cap was inflated on arrival and took the decompressor branch above.
            // This one was only collected, and is inflated in one go.
            m_inflatedResponseData = m_rawResponseData->length() == 0
                ? ns::Data()
                : HTDataDecompressor::uncompressData(
                    *m_rawResponseData, &inflateError, *contentCodingLayers(), inflatedBodyBound());
            if (!m_inflatedResponseData)
                fileError = inflateError;
        }
        // While credentials are still to be applied, the upload files stay, because the same body
        // has to be sent again.
        if (m_didCreateTemporaryPostDataFile && !m_authenticationNeeded) {
            removeTemporaryUploadFile();
            removeTemporaryCompressedUploadFile();
        }
        if (m_temporaryFileDownloadPath && m_downloadDestinationPath) {
            // Both streams are closed before their files are moved, inflated or removed below.
            HTCloseStream(m_fileDownloadOutputStream);
            HTCloseStream(m_inflatedFileDownloadOutputStream);
            if (fileError) {
                // A body that cannot be decoded is not put in place.
                removeTemporaryDownloadFile();
                removeTemporaryUncompressedDownloadFile();
            } else if (!answerLeavesResumableFileAlone()) {
                std::error_code ec;
                // A coded body the caller wanted left alone is inflated from the temporary file
                // into the destination. One inflated on arrival already lies in a second file,
                // which is moved there. An uncoded one replaces whatever the destination holds.
                if (isResponseCompressed()) {
                    if (shouldWaitToInflateCompressedResponses()) {
                        ns::Error inflateError;
                        if (!HTDataDecompressor::uncompressDataFromFile(*m_temporaryFileDownloadPath,
                                *m_downloadDestinationPath, &inflateError, *contentCodingLayers(), inflatedBodyBound()))
                            fileError = inflateError;
                    } else {
                        // The comma expression does the rename and then yields `ec`, so the branch
                        // is taken when the move fails. A destination that already exists counts
                        // as a failure here too, and is not overwritten.
                        if (std::filesystem::exists(*m_downloadDestinationPath, ec)
                            || (std::filesystem::rename(
                                    *m_temporaryUncompressedDataDownloadPath, *m_downloadDestinationPath, ec),
                                ec))
                            fileError = ns::Error::withDescription(HTRequestErrorDomain, HTFileManagementError,
                                ns::format("Failed to move file from '%s' to '%s'",
                                    m_temporaryUncompressedDataDownloadPath->c_str(),
                                    m_downloadDestinationPath->c_str()));
                        m_temporaryUncompressedDataDownloadPath.reset();
                    }
                    removeTemporaryDownloadFile();
                } else {
                    ns::Error removeError;
                    // A missing destination counts as removed, so a first download passes this
                    // step as well.
                    if (!removeFileAtPath(*m_downloadDestinationPath, &removeError)) {
                        fileError = removeError;
                    } else {
                        std::filesystem::rename(*m_temporaryFileDownloadPath, *m_downloadDestinationPath, ec);
                        if (ec)
                            fileError = ns::Error::withDescription(HTRequestErrorDomain, HTFileManagementError,
                                ns::format("Failed to move file from '%s' to '%s'",
                                    m_temporaryFileDownloadPath->c_str(), m_downloadDestinationPath->c_str()));
                        m_temporaryFileDownloadPath.reset();
                    }
                }
            }
        }
        // Comes after the file has been moved, so the body is in its final place, and is skipped
        // when the body could not be decoded or moved.
        if (m_downloadCache && !m_didUseCachedResponse && !fileError)
            m_downloadCache->storeResponseForRequest(*this, secondsToCache());
    }
    {
        // unscheduleReadStream takes connectionsLock again through decrementRunningRequestCount,
        // so this lock must be recursive.
        std::lock_guard connections(s.connectionsLock);
        if (!m_connectionCanBeReused)
            unscheduleReadStream();
        if (m_connectionInfo) {
            // Clearing the request marks the record as idle, and the expiry starts now: with a
            // timeout of 60 seconds and the clock at 1,000, it expires at 1,060.
            m_connectionInfo->request.reset();
            m_connectionInfo->expires = ns::Clock::monotonic() + persistentConnectionTimeoutSeconds();
        }
    }
    // A challenged request is not over yet, so its stream is left in place for the resumption that
    // handleNetworkEvent starts next.
    if (!m_authenticationNeeded)
        destroyReadStream();
    // A redirect or a challenge goes on with another run, and an answer from the cache has done
    // its own reporting. The others report first and are marked finished after that.
    if (!m_needsRedirect && !m_authenticationNeeded && !m_didUseCachedResponse) {
        if (fileError)
            failWithError(*fileError);
        else
            requestFinished();
        markAsFinished();
    }
}

void HTRequest::handleStreamError()
{
    auto streamError = m_readStream ? m_readStream->error() : std::nullopt;
    // The request has failed already. Its first error is kept and only the load is ended.
    if (m_error) {
        cancelLoad();
        return;
    }
    // A stream that failed without giving a reason is treated as a lost connection.
    ns::Error underlying
        = streamError.value_or(net::networkError(net::kCFErrorHTTPConnectionLost, "The connection failed"));
    bool deadConnection
        = (underlying.domain() == ns::NSPOSIXErrorDomain
              && (underlying.code() == net::kPOSIXNotConnected || underlying.code() == net::kPOSIXBrokenPipe))
        || (underlying.domain() == net::kCFErrorDomainCFNetwork
            && underlying.code() == net::kCFURLErrorNetworkConnectionLost);
    // Sending again is safe for an idempotent request; any other is resent only when the server
    // cannot have seen it: a kept-alive connection that took none of its bytes.
    static constexpr std::string_view idempotent[] = { "GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE" };
    // A POST on a reused connection that has sent nothing may go again; once a single byte has
    // gone out, it may not.
    bool canResend = std::find(std::begin(idempotent), std::end(idempotent), m_requestMethod) != std::end(idempotent)
        || (m_readStream && m_readStream->reusedConnection() && !m_readStream->sentAnyBytes());
    // The retry is granted once per request. After that retryUsingNewConnection returns false and
    // the failure is reported below.
    if (deadConnection && canResend && retryUsingNewConnection())
        return;
    int code = HTConnectionFailureErrorType;
    std::string text = "A connection failure occurred";
    auto cap = keptBodyCap();
    if (underlying.domain() == net::kCFErrorDomainCFNetwork && underlying.code() == net::kCFErrorHTTPCodedBodyTooLarge
        && cap && *cap < HTDataDecompressor::defaultMaxInflatedLength()) {
        // The transfer coding was decoded only up to the request's own cap.
        return failWithOverlongResponse(*cap);
    }
    if (underlying.domain() == net::kCFErrorDomainCFNetwork
        && underlying.code() == net::kCFErrorHTTPCodedBodyTooLarge) {
        // A transfer coding that inflates past the bound is the same bomb as a content coding that
        // does, and fails the same way.
        auto inflated = HTDataDecompressor::inflatedTooLargeError(HTDataDecompressor::defaultMaxInflatedLength());
        code = inflated.code();
        text = inflated.localizedDescription();
    } else if (underlying.domain() == net::NSOSStatusErrorDomain && underlying.code() == net::errSSLClosedNoNotify) {
        // The connection was sound and its certificate accepted; only its end is in doubt.
        text = text
            + ": the server ended the secure connection without its close notification, so the response may be "
              "cut short";
    } else if (underlying.domain() == net::NSOSStatusErrorDomain && underlying.code() >= -9818
        && underlying.code() <= -9800) {
        // errSSLClosedNoNotify lies in this range as well, so its own test has to come first.
        text = text
            + ": SSL problem (Possible causes may include a bad/expired/self-signed certificate, clock set to wrong "
              "date)";
    }
    cancelLoad();
    ns::Dictionary info;
    info.set(ns::NSLocalizedDescriptionKey, ns::Value(text));
    // The cause is stored as plain values, its description, domain and code, so a caller can
    // examine it without an error object.
    info.set(ns::NSUnderlyingErrorKey, ns::Value(underlying.description()));
    info.set("NSUnderlyingErrorDomain", ns::Value(underlying.domain()));
    info.set("NSUnderlyingErrorCode", ns::Value(underlying.code()));
    failWithError(ns::Error(HTRequestErrorDomain, code, std::move(info)));
    checkRequestStatus();
}

bool HTRequest::retryUsingNewConnection()
{
    if (m_retryCount != 0)
        return false;
    m_willRetryRequest = true;
    cancelLoad();
    m_willRetryRequest = false;
    // The record must leave the pool before startRequest, or choosePooledConnection could hand the
    // dead connection back to this request.
    releaseConnectionRecord();
    m_retryCount++;
    startRequest();
    return true;
}

void HTRequest::markAsFinished()
{
    auto keepAlive = self();
    m_request.reset();
    m_requestAuthentication = nullptr;
    m_proxyAuthentication = nullptr;
    // The old values are kept so that a second call announces nothing again. The change of
    // IsExecuting lies inside that of IsFinished, so by the time observers hear of the finish the
    // request no longer counts as executing.
    bool wasInProgress = m_inProgress;
    bool wasFinished = m_finished;
    if (!wasFinished)
        willChangeValueForKey(Key::IsFinished);
    if (wasInProgress) {
        willChangeValueForKey(Key::IsExecuting);
        m_inProgress = false;
        didChangeValueForKey(Key::IsExecuting);
    }
    m_finished = true;
    if (!wasFinished)
        didChangeValueForKey(Key::IsFinished);
    if (shouldContinueWhenAppEntersBackground() && isMultitaskingSupported()) {
        ns::performOnMainThread(
            [keepAlive] {
                // The exchange takes the task's identifier out in one step, so the task is not
                // ended twice if this runs again.
                auto task = keepAlive->m_backgroundTask.exchange(ui::Application::UIBackgroundTaskInvalid);
                if (task != ui::Application::UIBackgroundTaskInvalid)
                    ui::Application::endBackgroundTask(task);
            },
            ns::WaitUntilDone::No);
    }
}

// The cookies a stored header dictionary sets for the URL (one "Set-Cookie" entry may join several
// cookies with commas, as the platform joins repeated fields).
static std::vector<net::Cookie> cookiesFromHeaders(const ns::Dictionary& headers, const ns::URL& url)
{
    std::vector<std::string> lines;
    for (auto& [key, value] : headers) {
        if (net::equalsIgnoringCase(key, "Set-Cookie") && value.isString()) {
            for (auto& line : net::splitJoinedSetCookie(value.string()))
                lines.push_back(line);
        }
    }
    if (lines.empty())
        return {};
    auto parts = net::URLParts::parse(url.absoluteString());
    if (!parts)
        return {};
    return net::Cookie::cookiesWithResponseHeaderLines(lines, *parts);
}

void HTRequest::useDataFromCache()
{
    // A helper made for a main request puts the stored answer on the main one, which is the
    // request the caller looks at.
    auto target = mainRequest() ? mainRequest() : self();
    if (m_url && m_downloadCache) {
        // For a download to a file the body is not loaded: the destination path is changed to the
        // cache's own file, and nothing is copied to the path the caller gave.
        bool toFile = target->m_downloadDestinationPath.has_value();
        if (auto stored = m_downloadCache->cachedResponseForURL(*m_url, !toFile)) {
            // Read from the stored headers before they are moved into the target further down.
            m_responseStatusCode = stored->headers.get("X-HTRequest-Response-Status-Code").intValue();
            m_didUseCachedResponse = true;
            target->m_responseHeaders = std::move(stored->headers);
            if (toFile)
                target->m_downloadDestinationPath = std::move(stored->bodyPath);
            else
                target->m_rawResponseData = std::move(*stored->body);
            // An inflated body left from an earlier run would otherwise be returned by
            // responseData in place of the stored one.
            target->m_inflatedResponseData.reset();
            target->m_contentLength
                = net::parseContentLength({ target->responseHeader("Content-Length").value_or("0") }).value_or(0);
            target->m_totalBytesRead = target->m_contentLength;
            target->parseStringEncodingFromHeaders();
            target->m_responseCookies = cookiesFromHeaders(*target->m_responseHeaders, *m_url);
            // A stored redirect is followed like one from the network, and the request is not
            // reported as finished.
            if (willRedirect()) {
                if (!willAskDelegateToConfirmRedirect())
                    performRedirect();
                return;
            }
        }
    }
    target->m_complete = true;
    target->m_downloadComplete = true;
    if (!target->m_needsRedirect)
        target->m_originalURL = target->m_url;
    target->updateProgressIndicators();
    target->requestFinished();
    target->markAsFinished();
    // The helper is marked as finished too, after the main request has reported.
    if (target.get() != this)
        markAsFinished();
}

// Read-stream scheduling.

void HTRequest::scheduleReadStream()
{
    // m_readStreamIsScheduled keeps the running count in step: it is raised together with the
    // count here, and lowered together with it in unscheduleReadStream and destroyReadStream.
    // holdBackReading leaves the flag alone, so a paused request still counts as running.
    if (!m_readStream || m_readStreamIsScheduled)
        return;
    {
        auto& s = shared();
        std::lock_guard connections(s.connectionsLock);
        s.runningRequestCount++;
        if (s.shouldUpdateNetworkActivityIndicator)
            showNetworkActivityIndicator();
    }
    m_lastActivityTime = ns::Date::now();
    m_readStream->schedule(ns::RunLoop::current(), m_runLoopMode);
    m_readStreamIsScheduled = true;
}

void HTRequest::decrementRunningRequestCount()
{
    auto& s = shared();
    std::lock_guard connections(s.connectionsLock);
    if (s.runningRequestCount > 0)
        s.runningRequestCount--;
    if (s.runningRequestCount == 0 && s.shouldUpdateNetworkActivityIndicator) {
        // From the network thread the main thread hears it with the wake-up the event's other
        // work (a finished request's report) sends anyway.
        if (ns::Thread::isMainThread())
            ns::performOnMainThread([] { hideNetworkActivityIndicatorAfterDelay(); }, ns::WaitUntilDone::Yes);
        else
            ns::RunLoop::main()->performSoon([] { hideNetworkActivityIndicatorAfterDelay(); });
    }
}

void HTRequest::unscheduleReadStream()
{
    if (!m_readStream || !m_readStreamIsScheduled)
        return;
    decrementRunningRequestCount();
    m_readStream->unschedule(ns::RunLoop::current(), m_runLoopMode);
    m_readStreamIsScheduled = false;
}

void HTRequest::destroyReadStream()
{
    m_postBodyReadStream = nullptr;
    if (!m_readStream)
        return;
    if (m_readStreamIsScheduled) {
        decrementRunningRequestCount();
        m_readStreamIsScheduled = false;
    }
    // The stream may be scheduled on another thread's run loop (a synchronous request cancelled
    // from the network thread), so it leaves every run loop by closing or by losing its client.
    m_readStream->setClient(0, nullptr);
    m_readStream->unscheduleFromAll();
    // A reusable connection stays open here, and the record in the pool keeps its stream alive for
    // the next request.
    if (!m_connectionCanBeReused)
        m_readStream->close();
    m_readStream = nullptr;
}

// Temporary files.

bool HTRequest::removeFileAtPath(const std::string& path, ns::Error* error)
{
    std::error_code ec;
    // A file that is not there counts as deleted. `error` may be null when the caller does not
    // need the reason.
    if (!std::filesystem::exists(path, ec))
        return true;
    if (std::filesystem::remove(path, ec) && !ec)
        return true;
    if (error)
        *error = ns::Error::withDescription(HTRequestErrorDomain, HTFileManagementError,
            ns::format("Failed to delete file at path '%s'", path.c_str()));
    return false;
}

static bool removeTemporary(HTRequest& request, std::optional<std::string>& path)
{
    // Unlike removeFileAtPath, a failed removal fails the whole request. The path is forgotten
    // either way, so the same file is not tried again.
    if (!path)
        return true;
    ns::Error error;
    bool ok = true;
    std::error_code ec;
    if (std::filesystem::exists(*path, ec) && !std::filesystem::remove(*path, ec)) {
        ok = false;
        error = ns::Error::withDescription(HTRequestErrorDomain, HTFileManagementError,
            ns::format("Failed to delete file at path '%s'", path->c_str()));
        request.failWithError(error);
    }
    path.reset();
    return ok;
}

bool HTRequest::removeTemporaryDownloadFile() { return removeTemporary(*this, m_temporaryFileDownloadPath); }

bool HTRequest::removeTemporaryUncompressedDownloadFile()
{
    return removeTemporary(*this, m_temporaryUncompressedDataDownloadPath);
}

bool HTRequest::removeTemporaryUploadFile() { return removeTemporary(*this, m_postBodyFilePath); }

bool HTRequest::removeTemporaryCompressedUploadFile() { return removeTemporary(*this, m_compressedPostBodyFilePath); }

void HTRequest::parseStringEncodingFromHeaders()
{
    // Has to run whenever the response headers are replaced, because responseString decodes with
    // the encoding stored here.
    ns::StringEncoding encoding = defaultResponseEncoding();
    parseMimeType(nullptr, &encoding, responseHeader("Content-Type"));
    m_responseEncoding = encoding;
}

// Body accessors.

std::optional<size_t> HTRequest::contentCodingLayers() const
{
    // 0 means no coding, a positive number how many codings lie on top of one another, and no
    // value a header that cannot be understood. Chunked belongs to the transfer and not to the
    // content, so it counts as not understood.
    auto* encoding = responseHeaderValue("Content-Encoding");
    if (!encoding)
        return 0;
    auto codings = net::parseCodings(encoding->stringValue());
    if (!codings || std::find(codings->begin(), codings->end(), net::Coding::Chunked) != codings->end())
        return std::nullopt;
    return codings->size();
}

// Also false for a coding that is not understood; callers that must tell this from an uncoded body
// ask contentCodingLayers.
bool HTRequest::isResponseCompressed() const { return contentCodingLayers().value_or(0) > 0; }

std::optional<ns::Data> HTRequest::responseData() const
{
    if (isResponseCompressed() && shouldWaitToInflateCompressedResponses()) {
        // Once the request has completed, the inflated body is normally here. Before that the
        // coded bytes are inflated anew on each call, as this const method stores nothing.
        if (m_inflatedResponseData)
            return m_inflatedResponseData;
        if (!m_rawResponseData)
            return std::nullopt;
        if (m_rawResponseData->length() == 0)
            return ns::Data();
        // Never more than the request keeps, whatever the coded bytes claim.
        return HTDataDecompressor::uncompressData(
            *m_rawResponseData, nullptr, *contentCodingLayers(), inflatedBodyBound());
    }
    return m_rawResponseData;
}

std::optional<std::string> HTRequest::responseString() const
{
    auto data = responseData();
    if (!data)
        return std::nullopt;
    // Gives no string when the bytes are not valid in the response's encoding, so an empty result
    // does not prove that there is no body.
    return ns::stringFromBytes(data->view(), m_responseEncoding);
}

// The pool of persistent connections.

std::vector<HTConnectionRecord> HTRequest::persistentConnections()
{
    auto& s = shared();
    std::lock_guard connections(s.connectionsLock);
    // The caller gets copies of the records, which it can read without the lock while the pool
    // goes on changing.
    std::vector<HTConnectionRecord> records;
    for (auto& record : s.persistentConnectionsPool)
        records.push_back(*record);
    return records;
}

void HTRequest::expirePersistentConnections()
{
    auto& s = shared();
    // The streams are gathered under the lock and closed after it, so that closing them does not
    // hold up other requests that need the pool.
    std::vector<std::shared_ptr<net::HTTPReadStream>> toClose;
    {
        std::lock_guard connections(s.connectionsLock);
        double now = ns::Clock::monotonic();
        std::erase_if(s.persistentConnectionsPool, [&](auto& record) {
            // A record in use has its request set and is passed over, even when an expiry from an
            // earlier use has gone by.
            if (record->request || !record->expires || *record->expires > now)
                return false;
            if (record->stream)
                toClose.push_back(record->stream);
            return true;
        });
    }
    for (auto& stream : toClose)
        stream->close();
}

void HTRequest::releaseConnectionRecord()
{
    auto& s = shared();
    std::lock_guard connections(s.connectionsLock);
    if (!m_connectionInfo)
        return;
    m_connectionInfo->request.reset();
    // The record leaves the pool altogether rather than becoming idle, so no later request can
    // pick this connection.
    std::erase(s.persistentConnectionsPool, m_connectionInfo);
    m_connectionInfo = nullptr;
}

void HTRequest::choosePooledConnection(net::HTTPReadStream& stream, std::shared_ptr<net::HTTPReadStream>& oldStream)
{
    auto& s = shared();
    // The URL's parts are worked out once, before the pool's lock is taken.
    std::string host = m_url ? m_url->host() : std::string();
    std::string scheme = m_url ? m_url->scheme() : std::string();
    int port = m_url ? m_url->port().value_or(0) : 0;
    std::lock_guard connections(s.connectionsLock);
    // Without a host and a scheme there is nothing to match records by, so the request goes
    // without the pool.
    if (host.empty() || scheme.empty()) {
        m_connectionInfo = nullptr;
        m_shouldAttemptPersistentConnection = false;
    }
    if (!m_shouldAttemptPersistentConnection)
        return;
    // A port that the URL does not name is 0 here, so a URL with its default port written out gets
    // a record of its own.
    auto matches = [&](const HTConnectionRecord& r) { return r.host == host && r.scheme == scheme && r.port == port; };
    // The record of an earlier run, before a redirect or a challenge, is used again only if it
    // still fits: same server, not expired and not taken. An expired one is removed from the pool;
    // in the other cases it is merely let go.
    if (m_connectionInfo) {
        if (!matches(*m_connectionInfo)) {
            m_connectionInfo = nullptr;
        } else if (m_connectionInfo->expires && *m_connectionInfo->expires <= ns::Clock::monotonic()) {
            std::erase(s.persistentConnectionsPool, m_connectionInfo);
            m_connectionInfo = nullptr;
        } else if (m_connectionInfo->request) {
            m_connectionInfo = nullptr;
        }
    }
    if (!m_connectionInfo) {
        // Only idle records are considered. The loop does not stop at the first match, so the last
        // one in the pool is taken.
        for (auto& record : s.persistentConnectionsPool) {
            if (!record->request && matches(*record))
                m_connectionInfo = record;
        }
    }
    // Handed to the caller before the record's stream is overwritten below, which could otherwise
    // drop the last reference to the old stream too early.
    if (m_connectionInfo && m_connectionInfo->stream)
        oldStream = m_connectionInfo->stream;
    if (!m_connectionInfo) {
        auto record = std::make_shared<HTConnectionRecord>();
        record->id = ++s.nextConnectionID;
        record->host = host;
        record->port = port;
        record->scheme = scheme;
        s.persistentConnectionsPool.push_back(record);
        m_connectionInfo = record;
    }
    // The identifier is given once and stays the same through retries and redirects.
    if (!m_requestID)
        m_requestID = ++s.nextRequestID;
    // Marks the record as taken. This happens under the same lock as the search, so two requests
    // cannot choose the same connection.
    m_connectionInfo->request = m_requestID;
    m_connectionInfo->stream = m_readStream;
    stream.setShouldAttemptPersistentConnection(true);
    // The key comes from the record and not from the host, so two requests running at once to one
    // server have different keys and do not share a connection.
    stream.setConnectionSharingKey(std::to_string(m_connectionInfo->id));
}
