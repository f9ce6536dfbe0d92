// The picture a nearby peer sends with its request, through the runner as a person receives it: one
// table of what peers may send. The receiving device is a runner with the overlay open to receive;
// the peers are scripted devices in the same air (tests/exchange/nearby_peer.py), each its own
// process. In each row the runner's peak memory stays under 400 MB, the strict main thread reports
// nothing and no turn of its main run loop costs the main thread a second of its own
// processor time.
//
// The receiver keeps no copy of a request's picture: its bytes are decoded to the box they show in
// and dropped, and the picture goes with its request. There is no kept file to grow, so the table
// has no row for one; the rows that show a picture check that no file of the device holds it.
#include "AppTestSupport.h"
#include "FeedServers.h"
#include "RunnerFigures.h"

#include "exchange/RollSessionHandler.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace nearby_picture_rows {

namespace fs = std::filesystem;

using namespace runner_figures;
// The largest picture whose text (base64) the receiver still takes.
constexpr uint64_t kPictureAtTheBound = RollSessionHandler::kMaxThumbnailLength / 4 * 3;
constexpr const char* kColour = "2a8ed0";

enum class Case { NotAPicture, AtTheBound, PastTheBound, PastTheLinkBound, ThirtyAtTheBound, ThirtyPastTheBound };

const char* caseName(Case c)
{
    switch (c) {
    case Case::NotAPicture:
        return "NotAPicture";
    case Case::AtTheBound:
        return "AtTheBound";
    case Case::PastTheBound:
        return "PastTheBound";
    case Case::PastTheLinkBound:
        return "PastTheLinkBound";
    case Case::ThirtyAtTheBound:
        return "ThirtyAtTheBound";
    case Case::ThirtyPastTheBound:
        return "ThirtyPastTheBound";
    }
    return "";
}

// A scripted device asking the receiver to take something; what it heard goes to a file, read
// while it runs.
struct Peer {
    fs::path output;
    std::future<test::ProcessResult> process;

    std::string heard() const { return fs::exists(output) ? test::readFile(output) : std::string(); }
    bool says(const std::string& line) const { return heard().find(line) != std::string::npos; }
};

class NearbyPicture : public ::testing::TestWithParam<std::tuple<Case, const char*>> {
public:
    using Run = FiguredRun;

protected:
    void SetUp() override
    {
        fs::create_directories(device);
        test::writePlistWithPython(device / "device.plist",
            std::string("{'name': 'Phone B', 'idiom': '") + idiom() + "', 'nearbyAir': '" + (dir / "air").string()
                + "'}");
        // The first launch shows the guide.
        auto first = runner("tap Got It\n");
        ASSERT_EQ(first.exitCode, 0) << first.err;
    }

    // Whatever a case asserted, and wherever it stopped, every peer it started leaves: the peers'
    // processes are waited for as the fixture goes.
    void TearDown() override { test::writeFile(quit(), ""); }

    const char* idiom() const { return std::get<1>(GetParam()); }
    fs::path quit() const { return dir / "quit"; }

    test::ProcessResult runner(const std::string& script)
    {
        return test::run(
            { test::runnerBinary(), "--device", device.string(), "--idiom", idiom(), "--now", "2026-03-04 10:30", "-" },
            script);
    }

    fs::path picture(const std::string& name, uint64_t bytes)
    {
        auto path = dir / (name + ".png");
        feeds::writeStoredPNG(path, bytes, kColour);
        return path;
    }

    // Starts peer `i` (ids of the script's peers start with 77, the receiver's never do).
    Peer& ask(size_t i, const std::string& brief, const fs::path& picture, const char* role = "asks",
        const fs::path& leave = {})
    {
        auto peer = std::make_unique<Peer>();
        peer->output = dir / ("peer" + std::to_string(i) + ".txt");
        std::vector<std::string> argv { "/usr/bin/env", "NEARBY_PEER_QUIT=" + quit().string(), "/bin/sh", "-c",
            "out=$1; shift; exec \"$@\" >\"$out\" 2>&1", "sh", peer->output.string(), "/usr/bin/python3",
            (test::sourceDir() / "tests/exchange/nearby_peer.py").string(), role, (dir / "air").string(),
            std::to_string(7700000 + i), brief, picture.string() };
        if (!leave.empty())
            argv.push_back(leave.string());
        peer->process = std::async(std::launch::async, [argv] { return test::run(argv); });
        peers.push_back(std::move(peer));
        return *peers.back();
    }

    // Waits until `condition` holds, or until no peer that could still make it hold runs: what the
    // peers say is all a condition reads, and a peer that ended says nothing more. However slow the
    // machine, only a peer that never ends (a hang) keeps it waiting.
    bool waitFor(const std::function<bool()>& condition)
    {
        while (!condition()) {
            bool anyRunning = std::any_of(peers.begin(), peers.end(), [](auto& peer) {
                return peer->process.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
            });
            if (!anyRunning)
                return condition();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The receiver's person opens the overlay to receive, waits for the request `brief`, looks at
    // it, and declines it.
    std::future<Run> receive(const std::string& brief)
    {
        auto screenshot = dir / "request.png";
        auto script = "share receive\nadvance 1\nwait-until " + brief
            + "\nadvance 1\nwait-network 600\nadvance 1\nnearby\nfigures\nscreenshot " + screenshot.string()
            + "\ntap Decline\nadvance 1\nnearby\n";
        return std::async(
            std::launch::async, [this, script, screenshot] { return figuresOf(runner(script), screenshot, kColour); });
    }

    // The files of the device holding exactly the bytes of `picture`.
    std::vector<fs::path> copiesOf(const fs::path& picture) const
    {
        auto bytes = test::readFile(picture);
        std::vector<fs::path> copies;
        for (auto& entry : fs::recursive_directory_iterator(device)) {
            if (entry.is_regular_file() && entry.file_size() == bytes.size() && test::readFile(entry.path()) == bytes)
                copies.push_back(entry.path());
        }
        return copies;
    }

    // Every peer ended well (answered, or the link closed as the receiver left).
    void expectPeersEnded()
    {
        for (auto& peer : peers) {
            auto result = peer->process.get();
            EXPECT_EQ(result.exitCode, 0) << peer->heard();
        }
    }

    test::TempDir dir;
    fs::path device { dir / "B" };
    std::vector<std::unique_ptr<Peer>> peers;
};

// What every run shows: it ended well, within the memory bound, the main thread never held long.
// `request` is the start of the request's text, up to its end when it ends in a newline.
void expectBounded(const NearbyPicture::Run& run, const std::string& request)
{
    runner_figures::expectBounded(run);
    if (run.result.exitCode != 0)
        return;
    // The request is on the overlay (alone), and declining it closes the overlay.
    EXPECT_NE(run.result.out.find("; request: " + request), std::string::npos) << run.result.out;
    EXPECT_NE(run.result.out.find("nearby: closed\n"), std::string::npos) << run.result.out;
}

TEST_P(NearbyPicture, StaysBoundedAndShowsTheRequest)
{
    switch (std::get<0>(GetParam())) {
    case Case::NotAPicture: {
        // Bytes that decode to nothing: the request still shows, without a picture.
        auto notAPicture = dir / "page.png";
        test::writeFile(notAPicture, "<html><body>Sign in to the network</body></html>" + std::string(200000, ' '));
        auto receiving = receive("Peer sends its week");
        auto& peer = ask(0, "Peer sends its week", notAPicture);
        auto run = receiving.get();
        expectBounded(run, "Peer sends its week\n");
        EXPECT_FALSE(run.shown);
        expectPeersEnded();
        EXPECT_TRUE(peer.says("signal 2")) << peer.heard() << "the sender hears its request declined";
        EXPECT_TRUE(copiesOf(notAPicture).empty());
        break;
    }
    case Case::AtTheBound: {
        auto week = picture("week", kPictureAtTheBound);
        auto receiving = receive("Peer sends its week");
        auto& peer = ask(0, "Peer sends its week", week);
        auto run = receiving.get();
        expectBounded(run, "Peer sends its week\n");
        EXPECT_TRUE(run.shown);
        expectPeersEnded();
        EXPECT_TRUE(peer.says("signal 2")) << peer.heard();
        EXPECT_TRUE(copiesOf(week).empty()) << "the picture went with its request";
        break;
    }
    case Case::PastTheBound: {
        // A request whose picture is past the bound is dropped whole; the same sender's next
        // request, on the same link after it, shows.
        auto week = picture("week", 3 * kMiB);
        auto receiving = receive("Peer sends its week again");
        auto& peer = ask(0, "Peer sends its week", week, "asks-twice");
        auto run = receiving.get();
        expectBounded(run, "Peer sends its week again\n");
        EXPECT_FALSE(run.shown);
        expectPeersEnded();
        EXPECT_TRUE(peer.says("signal 2")) << peer.heard();
        break;
    }
    case Case::PastTheLinkBound: {
        // A message longer than the air carries drops the link it came on, as soon as it passes
        // the bound; a later sender is heard.
        auto week = picture("week", 20 * kMiB);
        auto receiving = receive("Later peer sends a course");
        auto& flood = ask(0, "Peer sends its week", week);
        ASSERT_TRUE(waitFor([&] { return flood.says("link closed"); })) << flood.heard();
        auto& later = ask(1, "Later peer sends a course", {});
        auto run = receiving.get();
        expectBounded(run, "Later peer sends a course\n");
        EXPECT_FALSE(run.shown);
        expectPeersEnded();
        EXPECT_TRUE(later.says("signal 2")) << later.heard();
        break;
    }
    case Case::ThirtyAtTheBound: {
        // Thirty senders ask at once, each with a picture at the bound. One request shows; the
        // others are told to wait. When its sender leaves, each waiting sender is told the receiver
        // is free and asks again, and one of theirs shows with its picture.
        auto week = picture("week", kPictureAtTheBound);
        auto leave = dir / "leave";
        auto receiving = receive("sends its week again");
        for (size_t i = 0; i < 30; ++i)
            ask(i, "Peer " + std::to_string(i) + " sends its week", week, "asks", leave);
        ASSERT_TRUE(waitFor([&] {
            return std::count_if(peers.begin(), peers.end(), [](auto& peer) { return peer->says("signal 4"); }) == 29;
        }));
        test::writeFile(leave, "");
        auto run = receiving.get();
        expectBounded(run, "Peer ");
        EXPECT_NE(run.result.out.find(" sends its week again\n"), std::string::npos) << run.result.out;
        EXPECT_TRUE(run.shown);
        expectPeersEnded();
        EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [](auto& peer) { return peer->says("asked again"); }), 29);
        if (::testing::Test::HasFailure()) {
            for (auto& peer : peers)
                std::printf("  a peer heard: %s\n", peer->heard().c_str());
        }
        break;
    }
    case Case::ThirtyPastTheBound: {
        // Thirty senders ask at once, each with a picture past the bound in a message just within
        // what the air carries: every one is dropped, and a later sender is heard.
        auto week = picture("week", 11 * kMiB);
        auto receiving = receive("Later peer sends a course");
        for (size_t i = 0; i < 30; ++i)
            ask(i, "Peer " + std::to_string(i) + " sends its week", week);
        ASSERT_TRUE(waitFor([&] {
            return std::all_of(peers.begin(), peers.end(),
                [](auto& peer) { return peer->says("asked") || peer->says("link closed"); });
        }));
        auto& later = ask(30, "Later peer sends a course", {});
        auto run = receiving.get();
        expectBounded(run, "Later peer sends a course\n");
        EXPECT_FALSE(run.shown);
        expectPeersEnded();
        EXPECT_TRUE(later.says("signal 2")) << later.heard();
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NearbyPicture,
    ::testing::Combine(::testing::Values(Case::NotAPicture, Case::AtTheBound, Case::PastTheBound,
                           Case::PastTheLinkBound, Case::ThirtyAtTheBound, Case::ThirtyPastTheBound),
        ::testing::Values("phone", "pad")),
    [](const ::testing::TestParamInfo<std::tuple<Case, const char*>>& info) {
        return std::string(caseName(std::get<0>(info.param))) + "_" + std::get<1>(info.param);
    });

} // namespace nearby_picture_rows
