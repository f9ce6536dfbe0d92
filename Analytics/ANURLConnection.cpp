/*
 * Runs one HTTP request on the analytics thread and hands its outcome to a completion handler.
 * create() posts start() to that thread; start() opens a net::HTTPFetch or, in dry-run mode, makes
 * up an answer; cancel() posts its own block there too. These paths all end in finish(), whose
 * flag lets the first outcome through and drops later ones, so the per-connection state needs no
 * lock. The two process-wide settings are atomics because other threads may change them.
 */
#include "Analytics/ANURLConnection.h"

#include "Analytics/ANThread.h"
#include "net/HTTPFetch.h"
#include "ns/DispatchQueue.h"
#include "ns/RunLoop.h"

#include <atomic>

namespace {
std::atomic<bool> s_dryRun { false };
std::atomic<double> s_timeout { ANURLConnection::kDefaultTimeout };

// A missing status code becomes an empty response, so the handler can tell "no answer" from an
// answer with a status.
std::optional<ANURLConnection::Response> responseOf(const net::HTTPFetch::Result& result)
{
    if (!result.statusCode)
        return std::nullopt;
    return ANURLConnection::Response { *result.statusCode, result.headers };
}
}

void ANURLConnection::setDryRun(bool dryRun) { s_dryRun.store(dryRun); }

bool ANURLConnection::dryRun() { return s_dryRun.load(); }

void ANURLConnection::setTimeout(double seconds) { s_timeout.store(seconds); }

double ANURLConnection::timeout() { return s_timeout.load(); }

ANURLConnection::ANURLConnection(
    net::HTTPRequestMessage request, std::shared_ptr<ns::DispatchQueue> completionQueue, CompletionHandler handler)
    : m_request(std::move(request))
    , m_completionQueue(std::move(completionQueue))
    , m_completionHandler(std::move(handler))
{
}

ANURLConnection::~ANURLConnection() = default;

std::shared_ptr<ANURLConnection> ANURLConnection::create(
    net::HTTPRequestMessage request, std::shared_ptr<ns::DispatchQueue> completionQueue, CompletionHandler handler)
{
    std::shared_ptr<ANURLConnection> connection(
        new ANURLConnection(std::move(request), std::move(completionQueue), std::move(handler)));
    // The block's copy of the pointer keeps the connection alive until start() has run, even if
    // the caller drops the returned one.
    ANThread::perform([connection] { connection->start(); }, ns::WaitUntilDone::No);
    return connection;
}

void ANURLConnection::start()
{
    if (m_finished)
        return;
    if (dryRun()) {
        finish(Response { 200, {} }, {}, std::nullopt);
        return;
    }
    // The time-out is read here, so a later setTimeout() leaves a fetch that is already running
    // unchanged.
    net::HTTPFetch::Options options { ns::RunLoopDefaultMode, timeout(), kMaxBodyLength, kMaxRedirects };
    // The fetch holds the connection until it ends.
    m_fetch = net::HTTPFetch::create(
        m_request, ANThread::runLoop(), std::move(options), [self = shared_from_this()](net::HTTPFetch::Result result) {
            self->finish(responseOf(result), std::move(result.body), std::move(result.error));
        });
    m_fetch->start();
}

void ANURLConnection::cancel()
{
    auto self = shared_from_this();
    ANThread::perform(
        [self] {
            std::optional<Response> response;
            // A dry run creates no fetch, and then the response stays empty.
            if (self->m_fetch)
                response = responseOf(self->m_fetch->cancel());
            self->finish(std::move(response), {}, std::nullopt);
        },
        ns::WaitUntilDone::No);
}

void ANURLConnection::finish(std::optional<Response> response, ns::Data data, std::optional<ns::Error> error)
{
    if (m_finished)
        return;
    m_finished = true;
    auto handler = std::move(m_completionHandler);
    // A moved-from std::function has an unspecified value, so the member is cleared explicitly.
    m_completionHandler = nullptr;
    if (!handler)
        return;
    auto deliver = [handler = std::move(handler), response = std::move(response), data = std::move(data),
                       error = std::move(error)] { handler(response, data, error); };
    // With no queue the handler runs right here, on the analytics thread.
    if (m_completionQueue)
        m_completionQueue->async(std::move(deliver));
    else
        deliver();
}
