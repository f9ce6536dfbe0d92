/*
 * Takes analytics hits from queueing through a hit store to an HTTP collection server.
 * queueDispatch samples and timestamps a hit and persist stores it; a timer tick, dispatch(), a
 * backoff retry or a settled answer then leads to dispatchOn, which picks a batch and opens one
 * connection. didSendHits deletes that batch or leaves it stored for another try. Work on the
 * store, timer, connection and backoff is passed to the analytics thread, while flags and settings
 * are atomics readable elsewhere. A changed flag goes through rescheduleDispatch, which starts or
 * stops the timer. Callbacks need a shared owner, so instances come from create() or dispatcher().
 */
#include "Analytics/ANBatchingDispatcher.h"

#include "Analytics/ANDataStore.h"
#include "Analytics/ANHitUtil.h"
#include "Analytics/ANLogger.h"
#include "Analytics/ANThread.h"
#include "Analytics/ANTrackerModel.h"
#include "ns/Clock.h"
#include "ns/DispatchQueue.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ns/URL.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr const char* kFile = "ANBatchingDispatcher";
constexpr const char* kDefaultCollectionHost = "collect.quorvel.com";

// Process-wide starting addresses. Each dispatcher copies them in its constructor, so a later
// change leaves existing dispatchers as they are.
struct DefaultAddresses {
    std::mutex lock; // Guards http and https.
    std::string http = std::string("http://") + kDefaultCollectionHost + "/collect";
    std::string https = std::string("https://") + kDefaultCollectionHost + "/collect";
};

// Never destroyed: dispatchers may be made while the process exits.
DefaultAddresses& defaultAddresses()
{
    static auto* s_addresses = new DefaultAddresses;
    return *s_addresses;
}

// Only the string "0" selects plain HTTP; a missing or non-string "useSecure" means HTTPS.
bool usesPlainHttp(const ANHitRecord& hit)
{
    const ns::Value& useSecure = hit.parameters.get("useSecure");
    return useSecure.isString() && useSecure.string() == "0";
}

// The whole text reads as one floating-point number.
std::optional<double> wholeFloat(const ns::Value& value)
{
    if (!value.isString())
        return std::nullopt;
    const std::string& text = value.string();
    // strtod skips leading whitespace by itself, so text such as " 5" has to be refused before the
    // call.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    char* end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    // The end check refuses trailing text: "12abc" stops after two characters. isfinite refuses
    // "nan", "inf" and overflowing input such as "1e999".
    if (end != text.c_str() + text.size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Server errors and "try later" answers keep the hits; every other answer settles them.
bool keepsHits(int status)
{
    // Redirects and anything below 200 count as unsettled too: 302 and 503 keep the hits, while
    // 204 and 404 settle them.
    return status >= 500 || status == 408 || status == 429 || status < 200 || (status >= 300 && status < 400);
}

} // namespace

void ANBatchingDispatcher::setDefaultCollectionURLs(std::string httpURL, std::string httpsURL)
{
    auto& defaults = defaultAddresses();
    std::lock_guard guard(defaults.lock);
    defaults.http = std::move(httpURL);
    defaults.https = std::move(httpsURL);
}

// Answers null when no store can be had, so callers have to check the result.
std::shared_ptr<ANBatchingDispatcher> ANBatchingDispatcher::dispatcher()
{
    auto store = ANDataStore::dataStore();
    if (!store)
        return nullptr;
    return create(std::move(store));
}

ANBatchingDispatcher::ANBatchingDispatcher(std::shared_ptr<ANDataStore> store)
    : m_dataStore(std::move(store))
{
    auto& defaults = defaultAddresses();
    // Both addresses are copied under one lock, so a concurrent setDefaultCollectionURLs can't
    // leave a mix of old and new.
    std::lock_guard guard(defaults.lock);
    m_httpURL = defaults.http;
    m_httpsURL = defaults.https;
}

std::shared_ptr<ANBatchingDispatcher> ANBatchingDispatcher::create(std::shared_ptr<ANDataStore> store)
{
    // The constructor is private, which rules out make_shared. start() has to wait until the
    // shared_ptr exists, because weak_from_this() is empty during construction.
    std::shared_ptr<ANBatchingDispatcher> dispatcher(new ANBatchingDispatcher(std::move(store)));
    dispatcher->start();
    return dispatcher;
}

// Sets up reachability for the HTTPS host, then queues a first tick on the analytics thread's run
// loop. That tick is needed because m_hasHits starts out true: storing a hit doesn't change the
// flag, so it starts no timer by itself.
void ANBatchingDispatcher::start()
{
    auto url = ns::URL::URLWithString(httpsURL());
    m_reachability = ANReachabilityChecker::create(weak_from_this(), url ? url->host() : std::string());
    if (m_reachability)
        m_reachability->start();
    std::weak_ptr<ANBatchingDispatcher> weak = weak_from_this();
    ANThread::perform(
        [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            // m_tickTarget's address is the key for cancelling this tick. A reschedule that comes
            // first cancels it and sets the repeating timer instead, if one is due.
            ANThread::runLoop()->performAfterDelay(
                kInitialDispatchDelay,
                [weak] {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    self->timerFired();
                    // Hits left from an earlier run that could not be sent now get their timer.
                    if (!self->m_timer)
                        self->rescheduleDispatch();
                },
                &self->m_tickTarget);
        },
        ns::WaitUntilDone::No);
}

// Repeats the cleanup of shutdown() instead of calling it, because shared_from_this() throws once
// the last owner is gone. The delayed callbacks hold weak pointers, so they don't keep the object
// from getting here.
ANBatchingDispatcher::~ANBatchingDispatcher()
{
    if (m_timer)
        m_timer->invalidate();
    if (m_reachability)
        m_reachability->stop();
    auto runLoop = ANThread::runLoop();
    runLoop->cancelPerformRequests(&m_tickTarget);
    runLoop->cancelPerformRequests(&m_retryTarget);
    if (m_connection)
        m_connection->cancel();
}

// Stored hits stay in the store. Since the call waits, the timer, the pending retry and the
// connection are gone when it returns.
void ANBatchingDispatcher::shutdown()
{
    auto self = shared_from_this();
    ANThread::perform(
        [self] {
            self->cancelDispatch();
            ANThread::runLoop()->cancelPerformRequests(&self->m_retryTarget);
            if (self->m_connection) {
                self->m_connection->cancel();
                self->m_connection.reset();
            }
        },
        ns::WaitUntilDone::Yes);
}

std::string ANBatchingDispatcher::httpURL() const
{
    // Returns a copy made under the lock, so the caller's string is unaffected by a later
    // setCollectionURLs.
    std::lock_guard guard(m_urlLock);
    return m_httpURL;
}

std::string ANBatchingDispatcher::httpsURL() const
{
    std::lock_guard guard(m_urlLock);
    return m_httpsURL;
}

void ANBatchingDispatcher::setCollectionURLs(std::string httpURL, std::string httpsURL)
{
    std::lock_guard guard(m_urlLock);
    m_httpURL = std::move(httpURL);
    m_httpsURL = std::move(httpsURL);
}

std::optional<std::string> ANBatchingDispatcher::clientId() { return m_dataStore->clientId(); }

// ---- Queueing ----

void ANBatchingDispatcher::queueModel(std::unique_ptr<ANTrackerModel> model)
{
    if (optOut())
        return;
    auto self = shared_from_this();
    // A lambda that captures a unique_ptr can't be copied, so the model moves into a shared_ptr.
    // Its dictionary is built on the analytics thread, where queueDispatch then checks the opt-out
    // again in case it changed in between.
    std::shared_ptr<ANTrackerModel> shared(std::move(model));
    ANThread::perform([self, shared] { self->queueDispatch(shared->buildDictionary()); }, ns::WaitUntilDone::No);
}

void ANBatchingDispatcher::queueDispatch(const ns::Dictionary& fields)
{
    if (optOut())
        return;
    // Client sampling by percentage, with the hash reduced to 0..9999. For "&sf" of "25" the
    // threshold is 2500, so a remainder of 2499 is kept and 2500 is dropped; "100" keeps
    // everything and "0" nothing. The outcome depends on the client id, not on the single hit, and
    // a missing id counts as empty text. A missing or unreadable rate means no sampling.
    if (auto rate = wholeFloat(fields.get("&sf"))) {
        const ns::Value& clientId = fields.get("&cid");
        uint32_t hash = ANHitUtil::gaHash(clientId.isString() ? clientId.string() : std::string());
        if (float(hash % 10000) >= float(*rate * 100))
            return;
    }
    // Taken before the thread hop, so the hit's age counts from queueing and not from storing.
    ns::Date now = ns::Date::now();
    // On the analytics thread the hit is stored at once, ahead of any dispatch queued behind it.
    if (ANThread::isCurrent()) {
        persist(now, fields);
        return;
    }
    auto self = shared_from_this();
    ANThread::perform([self, now, fields] { self->persist(now, fields); }, ns::WaitUntilDone::No);
}

void ANBatchingDispatcher::persist(ns::Date timestamp, ns::Dictionary parameters)
{
    auto added = m_dataStore->addHit(timestamp, parameters);
    // Saves only if the hit was added; otherwise the add error is carried on to the log below.
    auto saved = added.isError() ? added : m_dataStore->save();
    if (saved.isError())
        ANLog::line(ANLogger::Error, "-[ANBatchingDispatcher persist:]", kFile, 416, "Failed to save hit: %@",
            saved.error().description());
    else
        ANLog::line(ANLogger::Verbose, "-[ANBatchingDispatcher persist:]", kFile, 418, "Saved hit: %@",
            ns::Value(parameters).description());
    // Set after a failure too. A dispatch that then finds no hits sets it back to false.
    setHasHits(true);
}

// ---- Choosing hits ----

std::vector<ANHitRecord> ANBatchingDispatcher::nextPendingHits()
{
    // Each pass fetches up to maxHitsPerDispatch hits. If some are stale they are deleted and the
    // fetch is repeated, so the places they took go to fresh hits; the loop ends with a batch that
    // has none.
    while (true) {
        // With the default age of 2592000 seconds the cutoff lies 30 days back. A hit exactly that
        // old is already stale.
        ns::Date cutoff = ns::Date::now().addingTimeInterval(-maxHitAge());
        auto fetched = m_dataStore->fetchHits(maxHitsPerDispatch());
        if (fetched.isError()) {
            ANLog::line(ANLogger::Error, "-[ANBatchingDispatcher nextPendingHits]", kFile, 388,
                "Failed to load pending hits: %@", fetched.error().description());
            // Callers can't tell a failed fetch from an empty store; both give an empty list.
            return {};
        }
        std::vector<ANHitRecord> stale;
        for (const auto& hit : *fetched) {
            if (hit.timestamp <= cutoff)
                stale.push_back(hit);
        }
        if (stale.empty())
            return std::move(*fetched);
        deleteHits(stale, DeleteReason::Stale);
    }
}

// Picks the hits of one request without removing them from the store. The batching strategies
// matter only when the candidates together exceed the body limit; up to that point all of them go
// at once.
std::vector<ANHitRecord> ANBatchingDispatcher::hitsForDispatch()
{
    auto pending = nextPendingHits();
    if (pending.empty()) {
        ANLog::line(ANLogger::Info, "-[ANBatchingDispatcher hitsForDispatch]", kFile, 275, "No pending hits.");
        return {};
    }
    unsigned strategy = batchingStrategy();
    if (strategy == SingleHit)
        return { pending.front() };
    // The setter accepts any number, so an unknown strategy falls back to sending a single hit.
    if (strategy > SessionSplit) {
        ANLog::line(ANLogger::Error, "-[ANBatchingDispatcher hitsForDispatch]", kFile, 356,
            "unexpected batch strategy: %lu", (unsigned long)strategy);
        return { pending.front() };
    }
    // A request has one address, so only hits with the first one's scheme can join it; the others
    // stay stored for a later request. This is read before the loop because the loop moves the
    // first hit out.
    bool plain = usesPlainHttp(pending.front());
    std::vector<ANHitRecord> kept;
    for (auto& hit : pending) {
        if (usesPlainHttp(hit) == plain)
            kept.push_back(std::move(hit));
    }
    // A limit of 0 means no limit.
    size_t limit = maxBodySize() ? maxBodySize() : SIZE_MAX;
    std::vector<size_t> totals;
    size_t total = 0;
    size_t fitting = 0;
    // Totals never fall, so fitting is the length of the longest prefix within the limit. Sizes
    // 3000, 4000 and 2000 with a limit of 8192 give totals 3000, 7000 and 9000, and fitting 2.
    for (const auto& hit : kept) {
        total += m_requestBuilder.parametersForHit(hit).size();
        totals.push_back(total);
        if (total <= limit)
            ++fitting;
    }
    if (total <= limit)
        return kept;
    size_t count = 0;
    switch (strategy) {
    case FitToBody:
        count = fitting;
        break;
    case TimeGap:
        count = batchByTimeGap(kept, fitting);
        break;
    case HalfSize:
        // Half the total is used only if it is below the limit. A total of 9000 aims at 4500, but
        // 20000 would aim at 10000, over 8192, so the fitting prefix is taken instead.
        count = total / 2 < limit ? batchByHalfSize(totals, total / 2, fitting) : fitting;
        break;
    case HalfCount:
        // Three candidates of which two fit give min(2, 1), one hit.
        count = std::min(fitting, kept.size() / 2);
        break;
    case SessionSplit:
        count = batchBySessionSplit(kept, fitting);
        break;
    }
    // An oldest hit too large for any batch goes alone (and is dropped as too large), instead of
    // holding every later hit back.
    count = std::max<size_t>(count, 1);
    kept.resize(std::min(count, kept.size()));
    return kept;
}

// Cuts the batch at the longest pause between neighbouring hits, looking only at those that fit.
// Hits at 0, 1, 60 and 61 seconds have gaps of 1, 59 and 1, so the answer is 2 and the hit at 60
// opens the next batch.
size_t ANBatchingDispatcher::batchByTimeGap(const std::vector<ANHitRecord>& hits, size_t maxHits)
{
    size_t available = std::min(maxHits, hits.size());
    if (available < 2)
        return available;
    std::optional<size_t> best;
    uint64_t bestGap = 0;
    for (size_t i = 1; i < available; ++i) {
        double seconds = hits[i].timestamp.timeIntervalSinceDate(hits[i - 1].timestamp);
        // A clock set back gives a negative difference, which can't be converted to the unsigned
        // gap. If every pair is like that, all available hits are taken.
        if (seconds < 0)
            continue;
        uint64_t gap = uint64_t(seconds * 1000);
        // With >= a tie goes to the later gap, which makes the larger batch.
        if (!best || gap >= bestGap) {
            best = i;
            bestGap = gap;
        }
    }
    return best.value_or(available);
}

// Cuts at the last session boundary among the fitting hits. With a "start" at index 3 the batch is
// hits 0 to 2, so the new session opens the next one; with an "end" at index 3 that hit is
// included and the count is 4.
size_t ANBatchingDispatcher::batchBySessionSplit(const std::vector<ANHitRecord>& hits, size_t maxHits)
{
    size_t available = std::min(maxHits, hits.size());
    // Runs from the last fitting hit down to index 1. Index 0 is left out because a "start" there
    // would give an empty batch.
    for (size_t b = available; b-- > 1;) {
        const ns::Value& control = hits[b].parameters.get("&sc");
        if (!control.isString())
            continue;
        if (control.string() == "start")
            return b;
        if (control.string() == "end")
            return b + 1;
    }
    return maxHits;
}

// Counts the leading hits whose running total stays within half. Totals 3000, 7000 and 9000 with a
// half of 4500 give 1.
size_t ANBatchingDispatcher::batchByHalfSize(const std::vector<size_t>& runningTotals, size_t halfTotal, size_t fitting)
{
    size_t count = 0;
    while (count < fitting && runningTotals[count] <= halfTotal)
        ++count;
    // At least the oldest hit whenever it fits.
    return std::max<size_t>(count, fitting ? 1 : 0);
}

// Joins the hits' parameter texts, one per line. A hit that is empty or over the size limit is
// left out of the text but remains in the caller's list, so it is deleted along with its batch.
std::string ANBatchingDispatcher::buildPayload(const std::vector<ANHitRecord>& hits) const
{
    std::string payload;
    unsigned hitLimit = maxHitSize();
    for (const auto& hit : hits) {
        std::string wire = m_requestBuilder.parametersForHit(hit);
        if (wire.empty() || (hitLimit && wire.size() > hitLimit))
            continue;
        // Tests the text and not the index, so a skipped first hit leaves no blank line at the
        // top.
        if (!payload.empty())
            payload += '\n';
        payload += wire;
    }
    return payload;
}

// ---- Sending ----

void ANBatchingDispatcher::dispatch()
{
    auto self = shared_from_this();
    ANThread::perform([self] { self->dispatchOn(); }, ns::WaitUntilDone::No);
}

// Opens at most one connection. The loop repeats only after a batch that can't be sent was
// deleted, and it ends when a request goes out, no hits remain or sending isn't allowed.
void ANBatchingDispatcher::dispatchOn()
{
    while (true) {
        // Hits in flight are still in the store until their answer comes, so a second request now
        // would pick the same ones again.
        if (!canDispatch() || m_connection)
            return;
        auto hits = hitsForDispatch();
        if (hits.empty()) {
            // Clearing the flag also stops the repeating timer, through rescheduleDispatch.
            setHasHits(false);
            return;
        }
        ns::NotificationCenter::defaultCenter().post(kANWillDispatchNotification, {}, {}, ns::ObjectIdentity(this));
        std::string url = usesPlainHttp(hits.front()) ? httpURL() : httpsURL();
        std::string payload = buildPayload(hits);
        unsigned bodyLimit = maxBodySize();
        std::optional<net::HTTPRequestMessage> request;
        // The payload is empty when buildPayload skipped every hit.
        if (!payload.empty() && !(bodyLimit && payload.size() > bodyLimit)) {
            unsigned compression = compressionStrategy();
            // One uncompressed hit of up to 1999 bytes goes as a GET; from 2000 bytes, with
            // several hits or with compression, the request is a POST.
            bool post = hits.size() > 1 || payload.size() >= 2000 || compression != ANRequestBuilder::None;
            request = post ? m_requestBuilder.requestPostUrl(url, payload, compression)
                           : m_requestBuilder.requestGetUrl(url, payload);
            if (request && bodyLimit && request->body().length() > bodyLimit)
                request.reset();
        }
        if (!request) {
            ANLog::line(ANLogger::Error, "-[ANBatchingDispatcher dispatch]", kFile, 497,
                "Failed to generate request for hit(s).");
            deleteHits(hits, DeleteReason::Unsendable);
            continue;
        }
        ANLog::line(ANLogger::Verbose, "-[ANBatchingDispatcher dispatch]", kFile, 503, "Sending hit(s) %@: %@",
            request->method(), request->url());
        std::weak_ptr<ANBatchingDispatcher> weak = weak_from_this();
        // The callback owns a copy of the batch, so the answer applies to exactly these hits even
        // if more are stored meanwhile. The weak pointer keeps a slow request from prolonging the
        // dispatcher's life.
        m_connection = ANURLConnection::create(std::move(*request), ns::DispatchQueue::main(),
            [weak, hits](const std::optional<ANURLConnection::Response>& response, const ns::Data&,
                const std::optional<ns::Error>& error) {
                auto self = weak.lock();
                if (!self)
                    return;
                // The answer arrives on the main queue; the store and the state live on the
                // analytics thread.
                ANThread::perform(
                    [self, hits, response, error] { self->didSendHits(hits, response, error); }, ns::WaitUntilDone::No);
            });
        return;
    }
}

void ANBatchingDispatcher::didSendHits(const std::vector<ANHitRecord>& hits,
    const std::optional<ANURLConnection::Response>& response, const std::optional<ns::Error>& error)
{
    // Has to come first: dispatchOn returns at once while m_connection is set, which would stop
    // the follow-up request at the end of this method.
    m_connection.reset();
    constexpr const char* operation = "-[ANBatchingDispatcher didSendHits:response:data:error:]";
    // Without a response the backoff stays untouched and no retry is queued here.
    if (!response) {
        ANLog::line(ANLogger::Info, operation, kFile, 155, "Dispatch error: %@",
            error ? error->description() : std::string("no response"));
        return;
    }
    int status = response->statusCode;
    if (keepsHits(status)) {
        // Repeated refusals wait 2, 4, 8 seconds and so on; the eighth in a row reaches the
        // ceiling of 256.
        m_backoff = m_backoff ? std::min(m_backoff * 2, kMaxBackoff) : kMinBackoff;
        m_retryNotBefore = ns::Clock::current().now() + m_backoff;
        ANLog::line(ANLogger::Info, operation, kFile, 157,
            "Hit(s) not accepted: HTTP status %ld; kept for another try in %.0f seconds", long(status), m_backoff);
        std::weak_ptr<ANBatchingDispatcher> weak = weak_from_this();
        // Uses its own target because every reschedule cancels m_tickTarget and would take the
        // retry with it. Calling dispatchOn directly lets the retry work even when the interval is
        // 0 and no timer runs.
        ANThread::runLoop()->performAfterDelay(
            m_backoff,
            [weak] {
                if (auto self = weak.lock())
                    self->dispatchOn();
            },
            &m_retryTarget);
        return;
    }
    // Any settled answer ends the backoff, a refusal such as 404 included.
    m_backoff = 0;
    m_retryNotBefore = 0;
    bool accepted = status >= 200 && status < 300;
    ANLog::line(ANLogger::Info, operation, kFile, 157, "Hit(s) dispatched: HTTP status %ld", long(status));
    deleteHits(hits, accepted ? DeleteReason::Sent : DeleteReason::Rejected);
    ANLog::line(ANLogger::Info, "-[ANBatchingDispatcher didSendHits:]", kFile, 167, "%lu hit(s) sent",
        (unsigned long)hits.size());
    // Goes straight on to the next batch without waiting for a tick. deleteHits has just refreshed
    // the hasHits flag, so the chain ends when the store is empty.
    if (canDispatch())
        dispatchOn();
}

// Removes a batch, updates the hasHits flag and saves. The reason affects nothing but the log
// text.
void ANBatchingDispatcher::deleteHits(const std::vector<ANHitRecord>& hits, DeleteReason reason)
{
    std::vector<cd::ObjectID> ids;
    for (const auto& hit : hits)
        ids.push_back(hit.objectID);
    auto deleted = m_dataStore->deleteHits(ids);
    // Asks the store instead of assuming it is empty, since hits may have been added while the
    // request was under way.
    setHasHits(m_dataStore->hitCount() > 0);
    constexpr const char* operation = "-[ANBatchingDispatcher deleteHits:]";
    switch (reason) {
    case DeleteReason::Sent:
        ANLog::line(ANLogger::Info, operation, kFile, 430, "hit(s) Successfully dispatched");
        break;
    case DeleteReason::Rejected:
        ANLog::line(ANLogger::Info, operation, kFile, 430, "%lu hit(s) refused by the server and deleted",
            (unsigned long)hits.size());
        break;
    case DeleteReason::Stale:
        ANLog::line(
            ANLogger::Info, operation, kFile, 430, "%lu stale hit(s) deleted unsent", (unsigned long)hits.size());
        break;
    case DeleteReason::Unsendable:
        ANLog::line(
            ANLogger::Info, operation, kFile, 430, "%lu unsendable hit(s) deleted unsent", (unsigned long)hits.size());
        break;
    }
    auto saved = deleted.isError() ? deleted : m_dataStore->save();
    if (saved.isError())
        ANLog::line(ANLogger::Error, operation, kFile, 432, "Unable to save after deleting hit(s): %@",
            saved.error().description());
}

void ANBatchingDispatcher::deleteAllHits()
{
    auto self = shared_from_this();
    ANThread::perform(
        [self] {
            auto deleted = self->m_dataStore->deleteAllHits();
            if (deleted.isError())
                ANLog::line(ANLogger::Error, "-[ANBatchingDispatcher deleteAllHits]", kFile, 442,
                    "Failed to delete all hits for opt-out: %@", deleted.error().description());
            // Saves even after a failed deletion, unlike deleteHits.
            auto saved = self->m_dataStore->save();
            if (saved.isError())
                ANLog::line(ANLogger::Error, "-[ANBatchingDispatcher deleteAllHits]", kFile, 446,
                    "Failed to save after updating opt-out property %@: %@", "and deleting pending hits",
                    saved.error().description());
            self->setHasHits(false);
        },
        ns::WaitUntilDone::No);
}

// ---- Timer and state ----

bool ANBatchingDispatcher::isBackingOff() const
{
    // A zero m_retryNotBefore means no hold is set.
    return m_retryNotBefore && ns::Clock::current().now() < m_retryNotBefore;
}

bool ANBatchingDispatcher::canDispatch() const { return hostReachable() && hasHits() && !isBackingOff(); }

// Ignores the backoff, unlike canDispatch: the timer keeps running through a hold and its ticks do
// nothing. The interval counts here alone, so dispatch() still sends when it is 0.
bool ANBatchingDispatcher::canScheduleDispatch() const
{
    return dispatchInterval() > 0 && hostReachable() && hasHits();
}

void ANBatchingDispatcher::timerFired()
{
    if (canScheduleDispatch())
        dispatchOn();
}

// Ends both the first delayed tick and the repeating timer, but leaves a pending backoff retry in
// place.
void ANBatchingDispatcher::cancelDispatch()
{
    ANThread::runLoop()->cancelPerformRequests(&m_tickTarget);
    if (m_timer) {
        m_timer->invalidate();
        m_timer.reset();
    }
}

void ANBatchingDispatcher::rescheduleDispatch()
{
    auto self = shared_from_this();
    ANThread::perform(
        [self] {
            // Cancelling first keeps a single timer alive and restarts its interval from zero.
            self->cancelDispatch();
            if (!self->canScheduleDispatch())
                return;
            std::weak_ptr<ANBatchingDispatcher> weak = self;
            self->m_timer = ns::Timer::create(self->dispatchInterval(), ns::Timer::Repeats::Yes, [weak](ns::Timer&) {
                if (auto self = weak.lock())
                    self->timerFired();
            });
            ANThread::runLoop()->addTimer(self->m_timer, ns::RunLoopDefaultMode);
        },
        ns::WaitUntilDone::No);
}

void ANBatchingDispatcher::setDispatchInterval(double seconds)
{
    if (m_dispatchInterval.exchange(seconds) != seconds)
        rescheduleDispatch();
}

void ANBatchingDispatcher::setHostReachable(bool reachable)
{
    if (m_hostReachable.exchange(reachable) != reachable)
        rescheduleDispatch();
}

void ANBatchingDispatcher::setHasHits(bool hasHits)
{
    // Only a real change reschedules. persist sets this flag for every hit, and restarting the
    // timer each time would let a steady stream of hits put off the tick forever.
    if (m_hasHits.exchange(hasHits) != hasHits)
        rescheduleDispatch();
}

void ANBatchingDispatcher::setOptOut(bool optOut)
{
    // Stored before the deletion is queued, so hits queued from here on are refused. Opting back
    // in only clears the flag.
    m_optOut.store(optOut);
    if (optOut)
        deleteAllHits();
}

void ANBatchingDispatcher::reachabilityStatusChanged(ANReachabilityChecker&, int status)
{
    setHostReachable(status != ANReachabilityChecker::NotReachable);
}

bool ANBatchingDispatcher::hasPendingWork()
{
    bool pending = true;
    // m_connection belongs to the analytics thread, so it is read there. Capturing the local by
    // reference works because the call waits.
    ANThread::perform([&] { pending = m_connection || m_dataStore->hitCount() > 0; }, ns::WaitUntilDone::Yes);
    return pending;
}

// Gives the full length of the current hold, not the time left: five seconds into an 8 second hold
// it is still 8, and after the hold it is 0.
double ANBatchingDispatcher::currentBackoff()
{
    double backoff = 0;
    ANThread::perform([&] { backoff = isBackingOff() ? m_backoff : 0; }, ns::WaitUntilDone::Yes);
    return backoff;
}
