// Every picture slot of the application against a server that misbehaves, through the runner as a
// person uses it: one table of slots and cases. In each row the runner's peak memory stays under
// 400 MB, the strict main thread reports nothing and no turn of its main run loop costs the main
// thread a second of its own processor time; a picture that the server sends right again is
// shown again, also when a wrong answer or a file too long for its cap came before.
#include "AppTestSupport.h"
#include "FeedServers.h"
#include "RunnerFigures.h"

#include "kit/QVLoadPolicy.h"
#include "kit/QVPictureDecoder.h"
#include "support/ScriptServer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;

using namespace runner_figures;

// One place where the application shows a remote picture: the longest body its loads take, the
// colour its pictures are drawn in here, the feed (the honored information, the test list, the
// follow-us list or the pages' advertisements) that names the pictures for it, and the way a finger
// brings it on screen.
struct Slot {
    const char* name;
    uint64_t cap;
    const char* colour;
    const char* feedFile;
    std::function<std::string(const std::vector<std::string>& urls)> feed;
    const char* show;
    // Where the pad's finger goes another way.
    const char* showOnPad = nullptr;
    // A slot of a course's page: the first launch opens the sample timetable, whose classes lie on
    // the grid where the finger taps in China Standard Time.
    bool withTimetable = false;
    // A feed the slot needs besides its own, served as it is.
    const char* otherFeedFile = nullptr;
    const char* otherFeed = nullptr;
    // A slot that fits a picture's long side into a small box shows a wide strip as a sliver.
    feeds::PictureShape shape = feeds::PictureShape::Wide;
    // The device has every application of the feed installed (its scheme opens).
    bool installed = false;
    // Shows one picture at a time: no case of many bodies asked for at once.
    bool onePictureAtATime = false;
};

std::string join(const std::vector<std::string>& parts)
{
    std::string all;
    for (auto& part : parts)
        all += (all.empty() ? "" : ", ") + part;
    return all;
}

// A wait for the network ends as soon as no load is under way; its bound only ends a load that
// hangs, and decoding thirty pictures at the cap on two busy cores takes more than a minute.
const char* kToMore = "wait-network 600\nadvance 1\ntap More\nadvance 1\nwait-network 600\nadvance 1\n";
const char* kToToday = "wait-network 600\nadvance 1\ntap Today\nadvance 1\nwait-network 600\nadvance 1\n";
const char* kToTests = "wait-network 600\nadvance 1\ntests\nadvance 1\nwait-network 600\nadvance 1\n";
const char* kToFollow
    = "wait-network 600\nadvance 1\ntap More\nadvance 1\ntap Weibo\nadvance 1\nwait-network 600\nadvance 1\n";
// Tuesday's first class of the sample timetable on each idiom's grid; the phone's grid, which
// opens at today, is first dragged back to the week's start.
const char* kToCourse = "wait-network 600\nadvance 1\ndrag 100 200 310 200 1\nadvance 2\n"
                        "tap 185 395\nadvance 1\nwait-network 600\nadvance 1\n";
const char* kToCourseOnPad = "wait-network 600\nadvance 1\ntap 320 490\nadvance 1\nwait-network 600\nadvance 1\n";

std::string installedScheme(size_t i) { return "ours" + std::to_string(i) + "app"; }

// The pages' advertisements, each with its picture (the same for both scales).
std::string advertisements(const std::vector<std::string>& urls)
{
    std::vector<std::string> ads;
    for (size_t i = 0; i < urls.size(); ++i)
        ads.push_back(R"({"id": )" + std::to_string(i + 1)
            + R"(, "title": "Flash cards", "desc": "Learn words", "img": ")" + urls[i] + R"(", "img_hd": ")" + urls[i]
            + R"(", "link": "https://example.invalid/app"})");
    return "[" + join(ads) + "]";
}

const Slot kSlots[] = {
    { "MoreIcon", QVLoadPolicy::kMaxDownloadLength, "8e24aa", "honored.json",
        [](const std::vector<std::string>& urls) {
            std::vector<std::string> apps, ids;
            for (size_t i = 0; i < urls.size(); ++i) {
                auto id = "a" + std::to_string(i);
                apps.push_back(R"({"hnd_id": ")" + id + R"(", "name": "App )" + std::to_string(i) + R"(", "icon": ")"
                    + urls[i] + R"(", "url": "http://apps.example.invalid/)" + id + R"(", "schemes": ")" + id
                    + R"(app://"})");
                ids.push_back("\"" + id + "\"");
            }
            return R"({"apps": [)" + join(apps) + R"(], "grids": [{"type": 1, "title": "From the maker", "apps": [)"
                + join(ids) + "]}]}";
        },
        kToMore },
    { "MoreBanner", QVLoadPolicy::kMaxDownloadLength, "24aa8e", "honored.json",
        [](const std::vector<std::string>& urls) {
            std::vector<std::string> grids;
            for (auto& url : urls)
                grids.push_back(R"({"type": 2, "height": 60, "goodies": [{"pic": ")" + url
                    + R"(", "clip": true, "url": "http://www.example.com/x"}]})");
            return R"({"apps": [], "grids": [)" + join(grids) + "]}";
        },
        kToMore },
    { "TodayBanner", QVLoadPolicy::kMaxCellPictureLength, "aa8e24", "honored.json",
        [](const std::vector<std::string>& urls) {
            std::vector<std::string> banners;
            for (auto& url : urls)
                banners.push_back(R"({"pic": ")" + url + R"(", "url": "https://promo.example.test/spring"})");
            return R"({"apps": {}, "banner": [)" + join(banners) + "]}";
        },
        kToToday },
    { "TestCover", QVLoadPolicy::kMaxCellPictureLength, "2460aa", "testlist",
        [](const std::vector<std::string>& urls) {
            std::vector<std::string> tests;
            for (size_t i = 0; i < urls.size(); ++i)
                tests.push_back(R"({"title": "Camp )" + std::to_string(i)
                    + R"(", "summary": "By the sea", "content": "Two weeks by the sea", "is_banner": 1, "cover": ")"
                    + urls[i] + R"(", "cover_hd": ")" + urls[i] + R"("})");
            return "[" + join(tests) + "]";
        },
        kToTests },
    { "FollowAvatar", QVLoadPolicy::kMaxDownloadLength, "c02480", "wtf.json",
        [](const std::vector<std::string>& urls) {
            std::vector<std::string> accounts;
            for (size_t i = 0; i < urls.size(); ++i)
                accounts.push_back(R"({"uid": ")" + std::to_string(1000 + i) + R"(", "name": "Account )"
                    + std::to_string(i) + R"(", "pic": ")" + urls[i] + R"("})");
            return "[" + join(accounts) + "]";
        },
        kToFollow, nullptr, false, nullptr, nullptr, feeds::PictureShape::Square },
    // The honored applications each in a block of its own, as the More page shows one application
    // with its description, apart from the grid of several.
    { "HonoredIcon", QVLoadPolicy::kMaxDownloadLength, "24c080", "honored.json",
        [](const std::vector<std::string>& urls) {
            std::vector<std::string> apps, blocks;
            for (size_t i = 0; i < urls.size(); ++i) {
                auto id = "h" + std::to_string(i);
                apps.push_back(R"({"hnd_id": ")" + id + R"(", "name": "Honored )" + std::to_string(i)
                    + R"(", "desc": "One of ours", "icon": ")" + urls[i] + R"(", "url": "http://apps.example.invalid/)"
                    + id + R"(", "schemes": ")" + id + R"(app://"})");
                blocks.push_back(R"({"type": 0, "apps": [")" + id + R"("]})");
            }
            return R"({"apps": [)" + join(apps) + R"(], "grids": [)" + join(blocks) + "]}";
        },
        kToMore, nullptr, false, nullptr, nullptr, feeds::PictureShape::Square },
    // The honored applications the device has, in the More page's strip of installed applications.
    { "InstalledIcon", QVLoadPolicy::kMaxDownloadLength, "2480c0", "honored.json",
        [](const std::vector<std::string>& urls) {
            std::vector<std::string> apps;
            for (size_t i = 0; i < urls.size(); ++i)
                apps.push_back(R"({"hnd_id": "i)" + std::to_string(i) + R"(", "name": "Ours )" + std::to_string(i)
                    + R"(", "icon": ")" + urls[i] + R"(", "url": "http://apps.example.invalid/i)" + std::to_string(i)
                    + R"(", "schemes": ")" + installedScheme(i) + R"(://"})");
            return R"({"apps": [)" + join(apps) + R"(], "grids": []})";
        },
        kToMore, nullptr, false, nullptr, nullptr, feeds::PictureShape::Square, true },
    // No ThirtyAtTheCap: a page's strip shows one advertisement, and the pager builds only the pages in
    // view.
    { "CourseAdStrip", QVLoadPolicy::kMaxCellPictureLength, "8024c0", "ads.json", advertisements, kToCourse,
        kToCourseOnPad, true, nullptr, nullptr, feeds::PictureShape::Square, false, true },
    // No ThirtyAtTheCap, as for the course's page.
    { "TestAdStrip", QVLoadPolicy::kMaxCellPictureLength, "c08024", "ads.json", advertisements, kToTests, nullptr,
        false, "testlist",
        R"([{"title": "CET-4", "content": "2026-12-19 09:00", "is_banner": false},
            {"title": "Postgraduate entrance", "content": "2026-12-26 08:30", "is_banner": false}])",
        feeds::PictureShape::Square, false, true },
};

enum class SlotCase {
    NotAPicture,
    GoneThenGood,
    ThirtyAtTheCap,
    HugeCachedFile,
    OneAtTheCap,
    // Thirty pictures of 16384 x 2441 pixels at three quarters of the cap, in formats whose decoding
    // holds more than their finished pixels.
    ThirtyProgressiveJPEGs,
    ThirtyGIFs,
    ThirtyDeflatedPNGs,
    // A progressive JPEG whose decoding alone passes the room every picture shares, then the right
    // picture on the next day.
    NeverFitsThenRight,
};

const char* caseName(SlotCase c)
{
    switch (c) {
    case SlotCase::NotAPicture:
        return "NotAPicture";
    case SlotCase::GoneThenGood:
        return "GoneThenGood";
    case SlotCase::ThirtyAtTheCap:
        return "ThirtyAtTheCap";
    case SlotCase::HugeCachedFile:
        return "HugeCachedFile";
    case SlotCase::OneAtTheCap:
        return "OneAtTheCap";
    case SlotCase::ThirtyProgressiveJPEGs:
        return "ThirtyProgressiveJPEGs";
    case SlotCase::ThirtyGIFs:
        return "ThirtyGIFs";
    case SlotCase::ThirtyDeflatedPNGs:
        return "ThirtyDeflatedPNGs";
    case SlotCase::NeverFitsThenRight:
        return "NeverFitsThenRight";
    }
    return "";
}

// A device reaching the maker's servers through the test's server, which serves the slot's feed and
// pictures from `origin`.
struct PictureSlot {
    PictureSlot(const Slot& slot, std::string idiom)
        : slot(slot)
        , idiom(std::move(idiom))
    {
        test::useHTTPProxy(device, server.port());
        fs::create_directories(origin / "pics");
    }

    std::string url(size_t i) const { return "http://app-cdn.quorvel.com/pics/slot" + std::to_string(i) + ".png"; }
    fs::path picture(size_t i) const { return origin / "pics" / ("slot" + std::to_string(i) + ".png"); }
    void serve(size_t count)
    {
        std::vector<std::string> urls;
        for (size_t i = 0; i < count; ++i)
            urls.push_back(url(i));
        test::writeFile(origin / slot.feedFile, slot.feed(urls));
        if (slot.otherFeedFile)
            test::writeFile(origin / slot.otherFeedFile, slot.otherFeed);
        if (slot.installed) {
            // Each application's scheme opens on the device, as an installed application's does.
            std::vector<std::string> schemes;
            for (size_t i = 0; i < count; ++i)
                schemes.push_back(installedScheme(i));
            test::python(R"(
import os, plistlib, sys
folder = os.path.join(sys.argv[1], "URLSchemes")
os.makedirs(folder, exist_ok=True)
for scheme in sys.argv[2:]:
    with open(os.path.join(folder, scheme + ".plist"), "wb") as f:
        plistlib.dump({"command": ["/bin/true"]}, f)
)",
                [&] {
                    std::vector<std::string> args { device.string() };
                    args.insert(args.end(), schemes.begin(), schemes.end());
                    return args;
                }());
        }
    }
    void goodPictures(size_t count, uint64_t bytes)
    {
        for (size_t i = 0; i < count; ++i)
            feeds::writeStoredPNG(picture(i), bytes, slot.colour, slot.shape);
    }
    // `count` copies of one picture of `format` at `bytes`, each at an address of its own.
    void codedPictures(size_t count, const std::string& format, uint64_t bytes)
    {
        feeds::writeCodedPicture(picture(0), format, bytes, slot.colour, 16384, 2441);
        for (size_t i = 1; i < count; ++i)
            fs::copy_file(picture(0), picture(i), fs::copy_options::overwrite_existing);
    }

    using Run = FiguredRun;
    // Runs the application to the slot on a day of March (a later day is a relaunch the next day).
    Run run(int day)
    {
        // The first launch of the device shows the guide.
        std::string script;
        if (!fs::exists(device / "Applications")) {
            script = "tap Got It\n";
            if (slot.withTimetable)
                script += "open " + (test::sourceDir() / "samples/spring-term.ivlbak").string()
                    + "\npress Add\nadvance 2\n";
        }
        auto screenshot = dir / ("day" + std::to_string(day) + ".png");
        char now[32];
        std::snprintf(now, sizeof now, "2026-03-%02d 10:30", day);
        std::vector<std::string> argv { test::runnerBinary(), "--device", device.string(), "--idiom", idiom, "--now",
            now, "-" };
        if (slot.withTimetable)
            argv.insert(argv.begin(), { "/usr/bin/env", "TZ=Asia/Shanghai" });
        auto show = idiom == "pad" && slot.showOnPad ? slot.showOnPad : slot.show;
        return figuresOf(
            test::run(
                argv, script + show + "wait-network 600\nadvance 1\nfigures\nscreenshot " + screenshot.string() + "\n"),
            screenshot, slot.colour);
    }
    // The files of the device that keep picture `i`: those holding exactly its bytes, or named
    // after its address (a kept copy of the picture as shown).
    std::vector<fs::path> copiesOf(size_t i) const
    {
        auto bytes = test::readFile(picture(i));
        auto named = url(i);
        std::erase(named, '/');
        std::vector<fs::path> copies;
        for (auto& entry : fs::recursive_directory_iterator(device)) {
            if (!entry.is_regular_file())
                continue;
            if (entry.path().filename() == named
                || (entry.file_size() == bytes.size() && test::readFile(entry.path()) == bytes))
                copies.push_back(entry.path());
        }
        return copies;
    }
    uint64_t requestsFor(size_t i) const
    {
        if (!fs::exists(origin / "log"))
            return 0;
        std::istringstream in(test::readFile(origin / "log"));
        uint64_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line == "GET " + url(i);
        return count;
    }

    const Slot& slot;
    std::string idiom;
    test::TempDir dir;
    test::TempDir origin;
    fs::path device { dir / "phone" };
    test::ScriptServer server { "tests/more/servers/promotion_origin.py", { origin.path().string() } };
};

using Row = std::tuple<size_t, SlotCase, const char*>;
class PictureSlots : public ::testing::TestWithParam<Row> { };

} // namespace

TEST_P(PictureSlots, StayBoundedAndShowThePictureOnceTheServerIsRight)
{
    auto& slot = kSlots[std::get<0>(GetParam())];
    auto which = std::get<1>(GetParam());
    PictureSlot setup(slot, std::get<2>(GetParam()));
    ASSERT_TRUE(setup.server.isRunning());
    constexpr uint64_t kSmall = 64 * 1024;
    switch (which) {
    case SlotCase::NotAPicture: {
        // A captive portal answers every address with its page, as a success.
        setup.serve(1);
        test::writeFile(setup.picture(0), "{}");
        auto portal = setup.run(4);
        expectBounded(portal);
        EXPECT_FALSE(portal.shown);
        EXPECT_GE(setup.requestsFor(0), 1u);
        // The next day the server is right again: the picture is asked again and shown.
        setup.goodPictures(1, kSmall);
        auto right = setup.run(5);
        expectBounded(right);
        EXPECT_TRUE(right.shown);
        break;
    }
    case SlotCase::GoneThenGood: {
        setup.serve(1);
        setup.goodPictures(1, kSmall);
        test::writeFile(setup.origin / "gone", "slot0.png\n");
        auto gone = setup.run(4);
        expectBounded(gone);
        EXPECT_FALSE(gone.shown);
        fs::remove(setup.origin / "gone");
        auto good = setup.run(5);
        expectBounded(good);
        EXPECT_TRUE(good.shown);
        break;
    }
    case SlotCase::ThirtyAtTheCap: {
        // Thirty bodies, each three quarters of the slot's cap, asked for at once.
        setup.serve(30);
        setup.goodPictures(30, slot.cap * 3 / 4);
        auto thirty = setup.run(4);
        expectBounded(thirty);
        EXPECT_TRUE(thirty.shown);
        break;
    }
    case SlotCase::HugeCachedFile: {
        setup.serve(1);
        setup.goodPictures(1, kSmall);
        auto first = setup.run(4);
        expectBounded(first);
        ASSERT_TRUE(first.shown);
        // The kept copy grows to 60 MB, as a damaged or hostile cache file may.
        auto copies = setup.copiesOf(0);
        ASSERT_FALSE(copies.empty());
        auto huge = setup.dir / "huge.png";
        feeds::writeStoredPNG(huge, 60 * kMiB, slot.colour, slot.shape);
        for (auto& copy : copies)
            fs::copy_file(huge, copy, fs::copy_options::overwrite_existing);
        auto before = setup.requestsFor(0);
        auto again = setup.run(5);
        expectBounded(again);
        EXPECT_TRUE(again.shown);
        // The long file was not kept: the picture came from the server again.
        for (auto& copy : copies)
            EXPECT_FALSE(fs::exists(copy) && fs::file_size(copy) == fs::file_size(huge)) << copy;
        EXPECT_GT(setup.requestsFor(0), before);
        break;
    }
    case SlotCase::OneAtTheCap: {
        setup.serve(1);
        setup.goodPictures(1, slot.cap - 64 * 1024);
        auto atCap = setup.run(4);
        expectBounded(atCap);
        EXPECT_TRUE(atCap.shown);
        break;
    }
    case SlotCase::ThirtyProgressiveJPEGs: {
        // Every coefficient of such a file is held while it is read, several times its finished
        // pixels at any size it is shown: more than the room pictures have, so it is not shown.
        setup.serve(30);
        setup.codedPictures(30, "progressive-jpeg", slot.cap * 3 / 4);
        auto thirty = setup.run(4);
        expectBounded(thirty);
        EXPECT_FALSE(thirty.shown);
        break;
    }
    case SlotCase::NeverFitsThenRight: {
        // No room given back can ever make such a picture fit: it is not kept as if it waited for
        // room, and once the server sends the right picture that one is shown.
        setup.serve(1);
        setup.codedPictures(1, "progressive-jpeg", std::min<uint64_t>(6 * kMiB, slot.cap * 3 / 4));
        auto never = setup.run(4);
        expectBounded(never);
        EXPECT_FALSE(never.shown);
        EXPECT_GE(setup.requestsFor(0), 1u);
        for (auto& copy : setup.copiesOf(0))
            ADD_FAILURE() << "a picture that never fits was kept: " << copy;
        auto before = setup.requestsFor(0);
        setup.goodPictures(1, kSmall);
        auto right = setup.run(5);
        expectBounded(right);
        EXPECT_TRUE(right.shown);
        EXPECT_GT(setup.requestsFor(0), before);
        break;
    }
    case SlotCase::ThirtyGIFs:
    case SlotCase::ThirtyDeflatedPNGs: {
        setup.serve(30);
        setup.codedPictures(30, which == SlotCase::ThirtyGIFs ? "gif" : "png", slot.cap * 3 / 4);
        auto thirty = setup.run(4);
        expectBounded(thirty);
        EXPECT_TRUE(thirty.shown);
        break;
    }
    }
}

namespace {

// Every slot with every case that applies to it, on the phone and the pad.
std::vector<Row> rows()
{
    std::vector<Row> all;
    for (size_t slot = 0; slot < std::size(kSlots); ++slot) {
        for (auto which : { SlotCase::NotAPicture, SlotCase::GoneThenGood, SlotCase::ThirtyAtTheCap,
                 SlotCase::HugeCachedFile, SlotCase::OneAtTheCap, SlotCase::ThirtyProgressiveJPEGs,
                 SlotCase::ThirtyGIFs, SlotCase::ThirtyDeflatedPNGs, SlotCase::NeverFitsThenRight }) {
            bool thirty = which == SlotCase::ThirtyAtTheCap || which == SlotCase::ThirtyProgressiveJPEGs
                || which == SlotCase::ThirtyGIFs || which == SlotCase::ThirtyDeflatedPNGs;
            if (thirty && kSlots[slot].onePictureAtATime)
                continue;
            for (auto* idiom : { "phone", "pad" })
                all.emplace_back(slot, which, idiom);
        }
    }
    return all;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, PictureSlots, ::testing::ValuesIn(rows()), [](const ::testing::TestParamInfo<Row>& info) {
        return std::string(kSlots[std::get<0>(info.param)].name) + "_" + caseName(std::get<1>(info.param)) + "_"
            + std::get<2>(info.param);
    });

namespace {

// Thirty application icons of the More page come from a server that sends their headers at once and
// then a byte a second, while the Today tab's banner is answered at once.
struct SlowCase {
    const char* name;
    // The length each slow picture announces: a picture that fits what every load may read first,
    // or one that must be read whole before it can be shown.
    uint64_t announced;
    uint64_t bannerBytes;
};

const SlowCase kSlowCases[] = {
    { "Small", 64 * 1024, 64 * 1024 },
    // Such bodies never arrive within the test: their length alone says nothing of when they will.
    { "AnnouncingSixMB", 6 * kMiB, 909 * 1000 },
};

using SlowRow = std::tuple<size_t, const char*>;
class SlowPictureServers : public ::testing::TestWithParam<SlowRow> { };

} // namespace

// The banner is shown while the device's clock stands still a second after Today opened, not once
// the slow loads have ended by their deadlines; every slow picture is still asked for, and the
// slow loads end by their deadlines once the clock moves on.
TEST_P(SlowPictureServers, NeverHoldBackAnotherSlotsPicture)
{
    auto& c = kSlowCases[std::get<0>(GetParam())];
    auto& slow = kSlots[0];
    auto& banner = kSlots[2];
    PictureSlot setup(slow, std::get<1>(GetParam()));
    ASSERT_TRUE(setup.server.isRunning());
    constexpr size_t kSlow = 30;
    setup.serve(kSlow);
    if (c.announced <= 64 * 1024) {
        setup.goodPictures(kSlow, c.announced);
    } else {
        // Only the announced length matters: one sparse file behind every address.
        test::writeFile(setup.picture(0), "\x89PNG\r\n\x1a\n");
        fs::resize_file(setup.picture(0), c.announced);
        for (size_t i = 1; i < kSlow; ++i)
            fs::create_hard_link(setup.picture(0), setup.picture(i));
    }
    std::string trickled;
    for (size_t i = 0; i < kSlow; ++i)
        trickled += "slot" + std::to_string(i) + ".png\n";
    test::writeFile(setup.origin / "slow", trickled);
    // The honored information names the slow pictures and, for the Today tab, a banner answered at once.
    auto bannerName = std::string("banner-fast.png");
    feeds::writeStoredPNG(setup.origin / "pics" / bannerName, c.bannerBytes, banner.colour);
    auto honored = test::readFile(setup.origin / slow.feedFile);
    honored.insert(honored.rfind('}'),
        R"(, "banner": [{"pic": "http://app-cdn.quorvel.com/pics/)" + bannerName
            + R"(", "url": "https://promo.example.test/spring"}])");
    test::writeFile(setup.origin / slow.feedFile, honored);

    std::string script = "tap Got It\nwait-network 60\nadvance 1\ntap More\nadvance 1\ntap Today\nadvance 1\n"
                         "wait-colour "
        + std::string(banner.colour)
        + "\n"
          // Past every slow load's deadline, however they were queued.
          "advance 40\nadvance 40\nwait-network 60\nadvance 1\nfigures\n";
    auto run = figuresOf(test::run({ test::runnerBinary(), "--device", setup.device.string(), "--idiom",
                                       std::get<1>(GetParam()), "--now", "2026-03-04 10:30", "-" },
                             script),
        setup.dir / "none.png", banner.colour);
    EXPECT_EQ(run.result.err.find("wait-colour"), std::string::npos) << "the banner waited for the slow pictures";
    expectBounded(run);
    // A body longer than what a load may read first is asked for again, whole.
    uint64_t asked = c.announced > QVPictureDecoder::kPledgedBodyBytes ? 2 : 1;
    for (size_t i = 0; i < kSlow; ++i)
        EXPECT_GE(setup.requestsFor(i), asked) << "picture " << i << " was not asked for whole";
}

INSTANTIATE_TEST_SUITE_P(Table, SlowPictureServers,
    ::testing::Combine(::testing::Range<size_t>(0, std::size(kSlowCases)), ::testing::Values("phone", "pad")),
    [](const ::testing::TestParamInfo<SlowRow>& info) {
        return std::string(kSlowCases[std::get<0>(info.param)].name) + "_" + std::get<1>(info.param);
    });
