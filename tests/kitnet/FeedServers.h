#pragma once

#include "LocalServers.h"
#include "kit/QVConfig.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVURLBuilder.h"
#include "ns/Data.h"
#include "ns/DispatchQueue.h"
#include "ns/JSONSerialization.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "support/StrictMainThread.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace feeds {

inline std::filesystem::path fixtures() { return test::sourceDir() / "tests" / "kitnet" / "fixtures"; }
inline std::filesystem::path serverScript(const std::string& name)
{
    return test::sourceDir() / "tests" / "kitnet" / "servers" / name;
}
inline std::string fixture(const std::string& name) { return test::readFile(fixtures() / name); }

// Where each fixture is served, below the document root, as the maker's servers lay them out.
// The CDN server is "<prefix>-cdn.<domain>", here a folder of the local server.
inline constexpr const char* kCDN = "feeds-cdn.test";
inline const std::vector<std::pair<std::string, std::string>>& layout()
{
    static const std::vector<std::pair<std::string, std::string>> files {
        { "honored.json", "feeds-cdn.test/app/ivelt/honored" },
        { "wtf.json", "feeds-cdn.test/app/ivelt/wtf" },
        { "ads.json", "feeds-cdn.test/app/ivelt/app_ad/v2" },
        { "ads.json", "feeds-cdn.test/app/ivelt/app_ad/index.json" },
        { "version.json", "feeds-cdn.test/app/ivelt/version" },
        { "testlist.json", "feeds-cdn.test/api/list/testlist" },
        { "on_this_day.json", "history/app/ikaro/on_this_day" },
        { "on_this_day.json", "feeds-cdn.test/app/ikaro/on_this_day" },
    };
    return files;
}

inline void fillDocumentRoot(const std::filesystem::path& www)
{
    for (auto& [name, target] : layout()) {
        std::filesystem::create_directories((www / target).parent_path());
        std::filesystem::copy_file(fixtures() / name, www / target, std::filesystem::copy_options::overwrite_existing);
    }
    // Pictures made by PIL: a PNG, a JPEG, and bytes that claim to be a PNG.
    std::filesystem::create_directories(www / "img");
    test::python(R"(
import sys
from PIL import Image
root = sys.argv[1]
picture = Image.new("RGB", (24, 16), (200, 40, 90))
for x in range(24):
    picture.putpixel((x, 8), (10, 220, 30))
picture.save(root + "/img/stripe.png")
Image.new("RGB", (20, 10), (30, 60, 240)).save(root + "/img/blue.jpg", quality=95)
open(root + "/img/broken.png", "wb").write(b"\x89PNG\r\n\x1a\n" + b"not really a picture" * 4)
)",
        { www.string() });
    // Every folder readable by nginx's workers.
    for (auto& entry : std::filesystem::recursive_directory_iterator(www))
        std::filesystem::permissions(
            entry.path(), entry.is_directory() ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
}

// nginx serving the fixtures.
class FeedNginx {
public:
    FeedNginx()
    {
        std::filesystem::permissions(m_dir.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(root());
        fillDocumentRoot(root());
        std::filesystem::permissions(root(), std::filesystem::perms(0755));
        m_server = servers::ScriptServer::start(
            serverScript("feed_nginx.py").string(), { m_dir.path().string(), root().string() });
        EXPECT_TRUE(m_server && servers::waitForPort(m_server->port()));
    }
    uint16_t port() const { return m_server ? m_server->port() : 0; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string url(const std::string& path) const { return "http://" + host() + path; }
    std::filesystem::path root() const { return m_dir.path() / "www"; }
    // "<method> <uri> <status>" per request, once at least `expected` are there (nginx logs after
    // answering).
    std::vector<std::string> accessLog(size_t expected = 0) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            std::vector<std::string> lines;
            if (std::filesystem::exists(m_dir / "access.log")) {
                std::istringstream in(test::readFile(m_dir / "access.log"));
                for (std::string line; std::getline(in, line);)
                    lines.push_back(line);
            }
            if (lines.size() >= expected || std::chrono::steady_clock::now() > deadline)
                return lines;
            std::this_thread::yield();
        }
    }

private:
    test::TempDir m_dir;
    std::unique_ptr<servers::ScriptServer> m_server;
};

// The misbehaving server (failure_server.py) over the same fixtures.
class FailureServer {
public:
    FailureServer()
    {
        fillDocumentRoot(m_root.path());
        m_server = servers::ScriptServer::start(serverScript("failure_server.py").string(), { m_root.path().string() });
        EXPECT_TRUE(m_server != nullptr);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_server->port()); }
    std::string url(const std::string& path) const { return "http://" + host() + path; }
    void setMode(const std::string& mode) const { fetch("/_mode/" + mode); }
    int requestCount() const { return std::stoi(fetch("/_count")); }
    int trickledBytes() const { return std::stoi(fetch("/_trickled")); }
    // In the trickle mode: lets the answer under way write one more byte, and answers once it has;
    // false when no answer was under way (its client had gone).
    bool trickleByte() const { return std::stoi(fetch("/_trickle")) == 1; }
    // The absolute URLs the server was asked for as a proxy, one a line.
    std::string proxiedURLs() const { return fetch("/_proxied"); }

private:
    std::string fetch(const std::string& path) const
    {
        return test::python(
            "import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())", { url(path) });
    }
    test::TempDir m_root;
    std::unique_ptr<servers::ScriptServer> m_server;
};

// Lets the trickled answer under way write a byte for every `kTrickleStep` virtual seconds until
// `ended` holds or `limit` virtual seconds have passed; answers the virtual seconds it took. A step
// is half the shortest idle time-out, so the time-out is renewed before it could fall due: only an
// overall deadline ends such a load. The server writes a byte only when asked, so however slowly
// this runs, the answer never ends on its own.
inline constexpr double kTrickleStep = 5;
inline double trickleUntil(const FailureServer& server, ns::TestEnvironment& environment,
    const std::function<bool()>& ended, double limit = 2 * QVLoadPolicy::kDeadlineInterval)
{
    double started = environment.now();
    while (!ended() && environment.now() - started < limit) {
        if (!server.trickleByte()) {
            // The load let go of the connection: it is ending.
            EXPECT_TRUE(environment.runUntil(ended));
            break;
        }
        environment.advance(kTrickleStep);
    }
    return environment.now() - started;
}

// The answers of the failure server that never end, in size or in time.
struct HostileAnswer {
    const char* mode;
    bool trickled;
};
inline constexpr HostileAnswer kHostileAnswers[] = {
    { "endless", false },
    { "endlesschunked", false },
    { "huge", false },
    { "trickle", true },
};

// Runs a load (`start` begins it and answers whether it has ended) against each hostile answer:
// an endless or hugely announced body ends the load at once, at its cap; a trickle by the
// policy's deadline. Then, with the server well again, the same load goes out once more and ends:
// nothing the hostile answer held (a queue's slot, an entry of a registry) keeps it back. All the
// while the main thread reads no file, decodes nothing large and waits for nothing.
inline void expectBoundedAgainstEveryHostileAnswer(
    const FailureServer& server, ns::TestEnvironment& environment, const std::function<std::function<bool()>()>& start)
{
    for (auto& answer : kHostileAnswers) {
        SCOPED_TRACE(answer.mode);
        test::StrictMainThread strict;
        server.setMode(answer.mode);
        auto before = server.requestCount();
        auto ended = start();
        if (answer.trickled) {
            ASSERT_TRUE(environment.runUntil([&] { return server.requestCount() > before; }));
            double took = trickleUntil(server, environment, ended);
            EXPECT_TRUE(ended());
            EXPECT_LE(took, QVLoadPolicy::kDeadlineInterval + kTrickleStep);
        } else {
            // Real seconds: a load without a cap would still be reading, growing all the while.
            EXPECT_TRUE(environment.runUntil(ended, 10));
        }
        if (!ended())
            return; // the load still holds the server; the next answers would only queue behind it
        server.setMode("good");
        auto again = server.requestCount();
        auto endedAgain = start();
        EXPECT_TRUE(environment.runUntil([&] { return server.requestCount() > again && endedAgain(); }));
        EXPECT_TRUE(test::noMainThreadReports());
    }
}

// A device of its own with the kit configured for servers at `host`.
// The URL builder names the maker's servers once per process, from the configuration it first
// sees; so a case that points the kit at a server of its own, or that checks the names built from
// a configuration, runs in a process of its own (`if (!test::runInOwnProcess()) return;`).
inline void configureKit(const std::string& host)
{
    QVConfig::defaultConfig().setConfigs({ { QVServerDefaultPrefix, host + "/feeds" },
        { QVServerDefaultDomain, "test" }, { QVAppServiceName, "ivelt" }, { QVAppIntVersion, 11 } });
    QVURLBuilder::rebuildDefaultBuilderForTesting();
}

// A PNG of `width` x `height` pixels of one colour: a few hundred kilobytes that claim far more
// pixels than any screen shows (written row by row, never whole in memory).
inline void writeHugePNG(const std::filesystem::path& path, uint32_t width, uint32_t height)
{
    std::filesystem::create_directories(path.parent_path());
    test::python(R"(
import sys, struct, zlib
path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
row = b'\x00' + bytes((30, 90, 200)) * width
packer = zlib.compressobj(9)
idat = b''.join(packer.compress(row) for _ in range(height)) + packer.flush()
with open(path, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', idat) + chunk(b'IEND', b''))
)",
        { path.string(), std::to_string(width), std::to_string(height) });
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

// The outline of a stored PNG: a wide strip up to 2000 pixels across, or as near a square as its
// length allows (for a slot that fits a picture's long side into a small box).
enum class PictureShape { Wide, Square };

// A PNG of one colour (six hex digits) whose pixels are stored without compression, so that its
// length follows its size: as near `bytes` long as whole rows allow, never longer.
inline void writeStoredPNG(const std::filesystem::path& path, uint64_t bytes, const std::string& colour,
    PictureShape shape = PictureShape::Wide)
{
    std::filesystem::create_directories(path.parent_path());
    test::writeMadeByPython(path, R"(
import math, struct, sys, zlib
path, limit, colour = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
width = min(2000, max(1, (limit - 1000) // 4))
if sys.argv[4] == "square":
    width = min(width, max(1, math.isqrt((limit - 1000) // 3)))
row = b"\x00" + colour * width
height = max(1, (limit - 1000) * 65535 // 65540 // len(row))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
body = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row * height, 0)) + chunk(b"IEND", b"")
assert len(body) <= limit, len(body)
open(path, "wb").write(body)
)",
        { std::to_string(bytes), colour, shape == PictureShape::Square ? "square" : "wide" });
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

// A picture of `width` x `height` pixels whose decoding holds far more than its length: a field of
// one colour (six hex digits) above a band of noise sized so that the file is as near `bytes` long
// as the band allows, never longer. `format` is "progressive-jpeg" (every coefficient kept while
// it is read), "gif" or "png" (both deflate or LZW the field to almost nothing).
inline void writeCodedPicture(const std::filesystem::path& path, const std::string& format, uint64_t bytes,
    const std::string& colour, uint32_t width, uint32_t height)
{
    std::filesystem::create_directories(path.parent_path());
    test::writeMadeByPython(path, R"(
import io, random, sys
from PIL import Image, ImageFile
# A progressive encoder writes each scan whole: room for the largest.
ImageFile.MAXBLOCK = 1 << 26
path, kind, limit, colour = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
width, height = int(sys.argv[5]), int(sys.argv[6])
noise = random.Random(7)
def encoded(band):
    if kind == "gif":
        # Index 0 is the field's colour; the band draws on every other entry.
        picture = Image.new("P", (width, height), 0)
        picture.putpalette(colour + bytes(noise.randrange(256) for _ in range(765)))
        band_mode, band_bytes = "P", width * band
    else:
        picture = Image.new("RGB", (width, height), tuple(colour))
        band_mode, band_bytes = "RGB", width * band * 3
    if band:
        picture.paste(Image.frombytes(band_mode, (width, band), noise.randbytes(band_bytes)), (0, height - band))
    out = io.BytesIO()
    if kind == "progressive-jpeg":
        picture.save(out, "JPEG", quality=95, progressive=True, subsampling=0)
    else:
        picture.save(out, kind.upper(), **({"compress_level": 1} if kind == "png" else {}))
    return out.getvalue()
# The length grows with the band about in proportion: a trial band gives the cost of a row.
field = len(encoded(0))
trial = max(1, height // 32)
per_row = max(1.0, (len(encoded(trial)) - field) / trial)
band = min(height - 1, max(0, int((limit - field) / per_row)))
body = encoded(band)
while len(body) > limit and band > 0:
    band = int(band * 0.97)
    body = encoded(band)
assert len(body) <= limit, len(body)
open(path, "wb").write(body)
)",
        { format, std::to_string(bytes), colour, std::to_string(width), std::to_string(height) });
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

// Turns the main run loop until the condition holds; the bound only ends a case that hangs.
inline bool runMainUntil(const std::function<bool()>& condition, double seconds = 600)
{
    return ns::RunLoop::main()->runUntilForTesting(ns::RunLoopDefaultMode, condition, seconds);
}

// Lets work already handed to the global queue and then to the main queue run out: a marker
// sent the same way arrives after it.
inline void drainQueues()
{
    for (int round = 0; round < 3; ++round) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        ns::DispatchQueue::global()->async([done] { ns::DispatchQueue::main()->async([done] { *done = true; }); });
        EXPECT_TRUE(runMainUntil([&] { return done->load(); }));
    }
}

// A fixture's text as the platform's reader parses it.
inline ns::Value parsed(const std::string& text)
{
    auto value = ns::JSONSerialization::JSONObjectWithBytes(text, ns::JSONSerialization::FragmentsAllowed);
    EXPECT_FALSE(value.isError()) << text.substr(0, 40);
    return value.isError() ? ns::Value() : value.value();
}

// The notifications of one name, as they were posted. The feeds post from their worker threads,
// several at once, while a case reads on the main thread: every use takes the lock, and reading an
// entry answers a copy.
class Observed {
public:
    void add(const ns::Notification& note)
    {
        std::lock_guard guard(m_lock);
        m_seen.push_back(note);
    }
    size_t size() const
    {
        std::lock_guard guard(m_lock);
        return m_seen.size();
    }
    bool empty() const { return size() == 0; }
    ns::Notification operator[](size_t index) const
    {
        std::lock_guard guard(m_lock);
        return m_seen.at(index);
    }
    void clear()
    {
        std::lock_guard guard(m_lock);
        m_seen.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<ns::Notification> m_seen; // Guarded by m_lock.
};

// The notifications of the names observed, while this lives.
class Observations {
public:
    std::shared_ptr<Observed> observe(const char* name)
    {
        auto seen = std::make_shared<Observed>();
        m_tokens.push_back(ns::NotificationCenter::defaultCenter().addObserver(
            name, {}, nullptr, [seen](const ns::Notification& note) { seen->add(note); }));
        return seen;
    }

private:
    std::vector<ns::NotificationObserver> m_tokens;
};

// Byte-for-byte comparison by cmp(1).
inline ::testing::AssertionResult sameBytes(const std::filesystem::path& a, const std::filesystem::path& b)
{
    auto result = test::run({ "cmp", a.string(), b.string() });
    if (result.exitCode == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cmp " << a << " " << b << ": " << result.out << result.err;
}

} // namespace feeds
