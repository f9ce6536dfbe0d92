// Downloads far longer than anything the client may hold, from a local nginx that sends faster than
// the client reads: what the client holds stays the same whatever the length, and a body it would
// keep in memory past its cap is refused from the head.
#include "HTTPTestSupport.h"
#include "support/PeakMemory.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Long enough that a client holding what it read would stand out, short enough for a test run; the
// benchmark (bench/http) takes 600 and 1 000 MiB.
constexpr uint64_t kLength = 200 * kMiB;
// The stream's read-ahead, the client's read buffers and pieces of inflated bytes, with room for the
// allocator's slack: a few MiB, whatever the length of the download.
constexpr uint64_t kFlatBound = 32 * kMiB;
// A body that announces this much is longer than any client keeps in memory by default.
constexpr uint64_t kAnnouncedLength = 600 * kMiB;

// `length` zero bytes as gzip members of at most 50 MiB one after the other (gzip -d reads them as
// one file), made by zlib.
std::string gzipZeros(uint64_t length)
{
    std::string out;
    std::vector<uint8_t> zeros(kMiB);
    std::vector<uint8_t> buffer(kMiB);
    while (length > 0) {
        uint64_t member = std::min<uint64_t>(length, 50 * kMiB);
        length -= member;
        z_stream stream {};
        EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
        while (true) {
            uint64_t piece = std::min<uint64_t>(member, zeros.size());
            member -= piece;
            stream.next_in = zeros.data();
            stream.avail_in = uInt(piece);
            int flush = member == 0 ? Z_FINISH : Z_NO_FLUSH;
            int status;
            do {
                stream.next_out = buffer.data();
                stream.avail_out = uInt(buffer.size());
                status = deflate(&stream, flush);
                out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
            } while (stream.avail_out == 0);
            if (flush == Z_FINISH) {
                EXPECT_EQ(status, Z_STREAM_END);
                break;
            }
        }
        deflateEnd(&stream);
    }
    return out;
}

// Whether the file at `path` holds `length` zero bytes, read in pieces.
testing::AssertionResult holdsZeros(const std::string& path, uint64_t length)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size != length)
        return testing::AssertionFailure() << path << " holds " << (ec ? 0 : size) << " bytes, not " << length;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(kMiB);
    uint64_t offset = 0;
    while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0) {
        auto count = size_t(in.gcount());
        for (size_t i = 0; i < count; ++i) {
            if (piece[i] != 0)
                return testing::AssertionFailure() << "byte " << offset + i << " is not zero";
        }
        offset += count;
    }
    return testing::AssertionSuccess();
}

class LargeDownload : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = servers::Nginx::start().release();
        ASSERT_TRUE(s_server);
        test::writeSparseFile(s_server->root() / "large.bin", kLength);
        test::writeSparseFile(s_server->root() / "announced.bin", kAnnouncedLength);
        // Served with "Content-Encoding: gzip" from the .gz file beside the plain one.
        test::writeSparseFile(s_server->root() / "static" / "zeros.bin", kLength);
        test::writeFile(s_server->root() / "static" / "zeros.bin.gz", gzipZeros(kLength));
        test::writeSparseFile(s_server->root() / "static" / "zeros72.bin", 72 * kMiB);
        test::writeFile(s_server->root() / "static" / "zeros72.bin.gz", gzipZeros(72 * kMiB));
        test::writeSparseFile(s_server->root() / "static" / "zeros2.bin", 2 * kMiB);
        test::writeFile(s_server->root() / "static" / "zeros2.bin.gz", gzipZeros(2 * kMiB));
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_server); }

    static std::shared_ptr<HTRequest> requestFor(const std::string& path)
    {
        auto request = HTRequest::requestWithURL(urlOf(s_server->url(path)));
        // A slow run (under a sanitizer) is not cut short by the client's idle time-out.
        request->setTimeOutSeconds(120);
        return request;
    }
    static void run(const std::shared_ptr<HTRequest>& request, Mode mode)
    {
        auto recorder = std::make_shared<Recorder>();
        request->setDelegate(recorder);
        if (mode == Mode::Synchronous) {
            request->startSynchronous();
        } else {
            request->startAsynchronous();
            ASSERT_TRUE(runMainUntil([&] { return recorder->done.load(); }, 600));
        }
        EXPECT_TRUE(recorder->done.load());
    }

    static inline servers::Nginx* s_server { nullptr };
    test::TempDir m_dir;
};

enum class Destination { File, DataBlock };

struct FlatCase {
    const char* name;
    Destination destination;
    Mode mode;
};

class FlatDownload : public LargeDownload, public testing::WithParamInterface<FlatCase> { };

TEST_P(FlatDownload, HoldsTheSameWhateverTheLength)
{
    auto request = requestFor("/large.bin");
    auto path = (m_dir.path() / "large.bin").string();
    std::atomic<uint64_t> handedOn { 0 };
    if (GetParam().destination == Destination::File) {
        request->setDownloadDestinationPath(path);
        request->setMaxResponseDataLength(2048 * kMiB);
    } else {
        // A block that keeps nothing: the client alone holds what is on its way to it.
        request->setDataReceivedBlock([&](const ns::Data& data) { handedOn += data.length(); });
    }
    test::PeakMemoryGrowth growth;
    run(request, GetParam().mode);
    ASSERT_FALSE(request->error()) << request->error()->description();
    if (GetParam().destination == Destination::File)
        EXPECT_TRUE(holdsZeros(path, kLength));
    else
        EXPECT_EQ(handedOn.load(), kLength);
    EXPECT_LT(growth.bytes(), test::PeakMemoryGrowth::boundAbove(kFlatBound));
}

INSTANTIATE_TEST_SUITE_P(Destinations, FlatDownload,
    testing::Values(FlatCase { "FileAsynchronous", Destination::File, Mode::Asynchronous },
        FlatCase { "FileSynchronous", Destination::File, Mode::Synchronous },
        FlatCase { "DataBlockAsynchronous", Destination::DataBlock, Mode::Asynchronous },
        FlatCase { "DataBlockSynchronous", Destination::DataBlock, Mode::Synchronous }),
    [](const auto& info) { return std::string(info.param.name); });

class AnnouncedPastTheDefaultCap : public LargeDownload, public testing::WithParamInterface<Mode> { };

TEST_P(AnnouncedPastTheDefaultCap, IsRefusedFromTheHead)
{
    auto request = requestFor("/announced.bin");
    test::PeakMemoryGrowth growth;
    run(request, GetParam());
    ASSERT_TRUE(request->error());
    EXPECT_NE(request->error()->localizedDescription().find("longer than"), std::string::npos)
        << request->error()->description();
    EXPECT_EQ(request->totalBytesRead(), 0u);
    EXPECT_FALSE(request->responseData() && request->responseData()->length() > 0);
    EXPECT_LT(growth.bytes(), test::PeakMemoryGrowth::boundAbove(kFlatBound));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AnnouncedPastTheDefaultCap, testing::Values(Mode::Synchronous, Mode::Asynchronous), modeName);

// The inflated body goes to the file in pieces, whether it is inflated as it arrives or after.
class InflatedToAFile : public LargeDownload, public testing::WithParamInterface<bool> { };

TEST_P(InflatedToAFile, InBoundedPieces)
{
    auto request = requestFor("/static/zeros.bin");
    auto path = (m_dir.path() / "zeros.bin").string();
    request->setDownloadDestinationPath(path);
    request->setMaxResponseDataLength(2048 * kMiB);
    request->setShouldWaitToInflateCompressedResponses(GetParam());
    test::PeakMemoryGrowth growth;
    run(request, Mode::Asynchronous);
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseHeader("Content-Encoding").value_or(""), "gzip");
    EXPECT_TRUE(holdsZeros(path, kLength));
    EXPECT_LT(growth.bytes(), test::PeakMemoryGrowth::boundAbove(kFlatBound));
}

INSTANTIATE_TEST_SUITE_P(WaitingOrNot, InflatedToAFile, testing::Bool(),
    [](const auto& info) { return std::string(info.param ? "InflatedAfter" : "InflatedAsItArrives"); });

struct CapCase {
    const char* name;
    const char* path;
    uint64_t cap;
    bool waitToInflate;
    // The inflated length, or 0 when the body is refused as longer than the cap.
    uint64_t kept;
};

// Whatever the decompressor's own default, the request's cap says how long a coded body may inflate.
class CapRulesTheDecompressor : public LargeDownload, public testing::WithParamInterface<CapCase> { };

TEST_P(CapRulesTheDecompressor, KeptInMemory)
{
    auto& c = GetParam();
    auto request = requestFor(c.path);
    request->setMaxResponseDataLength(c.cap);
    request->setShouldWaitToInflateCompressedResponses(c.waitToInflate);
    run(request, Mode::Asynchronous);
    if (c.kept) {
        ASSERT_FALSE(request->error()) << request->error()->description();
        auto data = request->responseData();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->length(), c.kept);
        EXPECT_EQ(std::count(data->bytes(), data->bytes() + data->length(), 0), ptrdiff_t(c.kept));
    } else {
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->localizedDescription(),
            "The response is longer than " + std::to_string(c.cap) + " bytes");
    }
}

INSTANTIATE_TEST_SUITE_P(Caps, CapRulesTheDecompressor,
    testing::Values(
        CapCase { "AboveTheDefaultInflatedAsItArrives", "/static/zeros72.bin", 80 * kMiB, false, 72 * kMiB },
        CapCase { "AboveTheDefaultInflatedAfter", "/static/zeros72.bin", 80 * kMiB, true, 72 * kMiB },
        CapCase { "BelowTheBodyInflatedAsItArrives", "/static/zeros2.bin", kMiB, false, 0 },
        CapCase { "BelowTheBodyInflatedAfter", "/static/zeros2.bin", kMiB, true, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
