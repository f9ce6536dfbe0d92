// A URL connection's download far longer than anything it may hold, from a local nginx that sends
// faster than the delegate reads: what the connection holds stays the same whatever the length.
#include "LocalServers.h"
#include "net/URLConnection.h"
#include "ns/RunLoop.h"
#include "support/PeakMemory.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Long enough that a stream holding what was read would stand out; the benchmark (bench/http)
// takes 600 and 1 000 MiB.
constexpr uint64_t kLength = 200 * kMiB;
// The stream's read-ahead and the connection's slice, with room for the allocator's slack.
constexpr uint64_t kFlatBound = 32 * kMiB;

class CountingDelegate : public net::URLConnectionDelegate {
public:
    void connectionDidReceiveData(net::URLConnection&, const ns::Data& data) override { received += data.length(); }
    void connectionDidFinishLoading(net::URLConnection&) override { done = true; }
    void connectionDidFailWithError(net::URLConnection&, const ns::Error& failure) override
    {
        error = failure;
        done = true;
    }
    uint64_t received { 0 };
    bool done { false };
    std::optional<ns::Error> error;
};

// Loads `url` to its end with a delegate that keeps nothing, and answers how far the memory rose.
uint64_t peakGrowthOfLoading(const std::string& url, uint64_t expectedLength)
{
    auto delegate = std::make_shared<CountingDelegate>();
    auto request = net::URLRequest::requestWithURL(url);
    test::PeakMemoryGrowth growth;
    auto connection = net::URLConnection::create(request, delegate, net::URLConnection::StartImmediately::No);
    connection->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
    connection->setLimits({ .maximumBodyLength = 2048 * kMiB, .deadlineInterval = 0 });
    connection->start();
    EXPECT_TRUE(ns::RunLoop::main()->runUntilForTesting(
        ns::RunLoopDefaultMode, [&] { return delegate->done; }, 600));
    EXPECT_FALSE(delegate->error) << delegate->error->description();
    EXPECT_EQ(delegate->received, expectedLength);
    return growth.bytes();
}

TEST(URLConnectionLargeDownload, HoldsTheSameWhateverTheLength)
{
    auto server = servers::Nginx::start();
    ASSERT_TRUE(server);
    test::writeSparseFile(server->root() / "large.bin", kLength);
    EXPECT_LT(peakGrowthOfLoading(server->url("/large.bin"), kLength), test::PeakMemoryGrowth::boundAbove(kFlatBound));
}

// A body in a gzip transfer coding inflates in pieces as it is read: a few KiB on the wire that
// inflate to 60 MiB never stand in the stream's buffer whole.
TEST(URLConnectionLargeDownload, AGzipTransferCodingInflatesInPieces)
{
    auto server = servers::ScriptServer::start("coding_server.py");
    ASSERT_TRUE(server);
    constexpr uint64_t kInflated = 60 * kMiB;
    for (const char* where : { "transfer-until-close", "transfer-chunked" }) {
        SCOPED_TRACE(where);
        auto url = server->url(std::string("/bomb/") + where + "/" + std::to_string(kInflated));
        EXPECT_LT(peakGrowthOfLoading(url, kInflated), test::PeakMemoryGrowth::boundAbove(kFlatBound));
    }
}

} // namespace
