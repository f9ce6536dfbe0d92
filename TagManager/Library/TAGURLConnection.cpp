#include "TagManager/Library/TAGURLConnection.h"

#include "net/HTTPFetch.h"
#include "net/NetError.h"
#include "ns/RunLoop.h"

#include <mutex>
#include <unordered_set>

namespace {

// The connections under way: each is kept alive by this set until it ends, as the platform keeps
// a running connection, so a request still in flight when its owner goes is never left dangling.
std::mutex s_runningLock;
// Guards (s_runningLock): s_running.
auto* s_running = new std::unordered_set<std::shared_ptr<TAGURLConnection>>;
}

TAGURLConnection::TAGURLConnection(Completion completion)
    : m_completion(std::move(completion))
{
}

TAGURLConnection::~TAGURLConnection() = default;

std::shared_ptr<TAGURLConnection> TAGURLConnection::start(
    const std::string& url, const Headers& headers, std::shared_ptr<ns::RunLoop> runLoop, Completion completion)
{
    std::shared_ptr<TAGURLConnection> connection(new TAGURLConnection(std::move(completion)));
    {
        std::lock_guard guard(s_runningLock);
        s_running->insert(connection);
    }
    auto message = net::HTTPRequestMessage::create("GET", url);
    if (!message) {
        // The caller hears of it on a later turn, as of every other outcome.
        runLoop->perform([connection] {
            connection->finish({ {}, {}, net::networkError(net::kCFURLErrorUnsupportedURL, "unsupported URL") });
        });
        return connection;
    }
    for (const auto& [name, value] : headers)
        message->setHeader(name, value);
    net::HTTPFetch::Options options { ns::RunLoopCommonModes, kTimeout, kMaxBodyLength, kMaxRedirects };
    connection->m_fetch = net::HTTPFetch::create(
        std::move(*message), std::move(runLoop), std::move(options), [connection](net::HTTPFetch::Result result) {
            connection->finish({ result.statusCode, std::move(result.body), std::move(result.error) });
        });
    connection->m_fetch->start();
    return connection;
}

void TAGURLConnection::cancel()
{
    m_completion = nullptr;
    if (m_fetch)
        m_fetch->cancel();
    finish({});
}

void TAGURLConnection::finish(Result result)
{
    if (m_finished)
        return;
    m_finished = true;
    auto protect = shared_from_this();
    {
        std::lock_guard guard(s_runningLock);
        s_running->erase(protect);
    }
    auto completion = std::move(m_completion);
    m_completion = nullptr;
    if (!completion)
        return;
    completion(result);
}
