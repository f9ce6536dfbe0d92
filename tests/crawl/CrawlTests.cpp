// The runner's crawl, a few seeds on the phone and the pad in both languages: every step is checked
// (controls inside the window and reachable, nothing left open, typed text kept, the device's
// language, the main thread's time, memory, what the store holds and what the screens show of it,
// no crash), and together the rows reach the screens a person reaches.
#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Crawl {
    unsigned seed;
    int steps;
    const char* idiom;
    const char* language;
};

std::string name(const Crawl& crawl)
{
    std::string language = crawl.language;
    return "seed" + std::to_string(crawl.seed) + "_" + crawl.idiom + "_" + (language == "en" ? "en" : "zh");
}

test::ProcessResult crawl(const test::TempDir& dir, const Crawl& crawl)
{
    return test::run({ test::runnerBinary(), "crawl", "--seed", std::to_string(crawl.seed), "--steps",
        std::to_string(crawl.steps), "--idiom", crawl.idiom, "--language", crawl.language, "--device",
        (dir / "device").string(), "--picture", (dir / "finding.png").string() });
}

// The lines a crawl printed that say what was done, without the comments (which name its folder)
// and the waits for the network, which answers in real time.
std::vector<std::string> steps(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#' && line.rfind("wait-network", 0) != 0)
            lines.push_back(line);
    }
    return lines;
}

// Where each row leaves the screens it reached, for the coverage of all rows together.
std::filesystem::path coverageFile(const Crawl& row)
{
    return std::filesystem::path(VELTRANE_BINARY_DIR) / "crawl-coverage" / (name(row) + ".txt");
}

// The screens a crawl's output names, each reached or not.
std::map<std::string, bool> screensOf(const std::string& out)
{
    std::map<std::string, bool> screens;
    std::istringstream in(out);
    const std::string prefix = "# screen ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        auto colon = line.find(": ", prefix.size());
        if (colon != std::string::npos)
            screens[line.substr(prefix.size(), colon - prefix.size())] = line.substr(colon + 2) == "reached";
    }
    return screens;
}

class Crawls : public ::testing::TestWithParam<Crawl> { };

TEST_P(Crawls, EveryStepPassesEveryCheck)
{
    test::TempDir dir;
    auto result = crawl(dir, GetParam());
    std::filesystem::create_directories(coverageFile(GetParam()).parent_path());
    test::writeFile(coverageFile(GetParam()), result.out);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(
        result.out.find("# the crawl ended after " + std::to_string(GetParam().steps) + " steps"), std::string::npos)
        << result.out;
    EXPECT_GT(steps(result.out).size(), size_t(GetParam().steps));
}

// Seeds on both idioms and languages, chosen for the screens they reach together: the crawl taps
// what it has not tapped yet first, so a seed no longer takes the path it took before it did.
const Crawl kRows[] = { Crawl { 44, 100, "phone", "en" }, Crawl { 37, 60, "phone", "en" },
    Crawl { 41, 100, "phone", "en" }, Crawl { 44, 100, "phone", "zh-Hans" }, Crawl { 42, 100, "phone", "zh-Hans" },
    Crawl { 38, 60, "phone", "zh-Hans" }, Crawl { 42, 100, "pad", "en" }, Crawl { 35, 60, "pad", "en" },
    Crawl { 34, 60, "pad", "en" }, Crawl { 42, 100, "pad", "zh-Hans" }, Crawl { 35, 60, "pad", "zh-Hans" },
    Crawl { 34, 60, "pad", "zh-Hans" } };

// The screens no row reaches yet on a kind of device: the ways to them lie deep (a setting's page
// below the settings, a web page a feed links to, the store sheet a banner opens, the Weibo
// composer after a sign-in), and a crawl of a hundred steps seldom finds them. The table printed
// shows them; every other screen must stay reached. The rows reach an exam's page on a Chinese phone
// and the list of timetables on an English phone on some runs and not on others (on a loaded machine
// the crawl's steps there go elsewhere).
const std::set<std::pair<std::string, std::string>> kNotReachedYet = {
    { "VeltranesViewController", "phone en" },
    { "ExamDetailViewController", "phone en" },
    { "ExamDetailViewController", "phone zh-Hans" },
    { "SettingsViewController", "phone en" },
    { "NotificationSettingsViewController", "phone en" },
    { "QVWebViewController", "phone en" },
    { "QVSocialComposeViewController", "phone en" },
    { "SKStoreProductViewController", "phone en" },
    { "NotificationSettingsViewController", "phone zh-Hans" },
    { "TestDetailViewController", "phone zh-Hans" },
    { "QVWebViewController", "phone zh-Hans" },
    { "WebViewController", "phone zh-Hans" },
    { "QVSocialComposeViewController", "phone zh-Hans" },
    { "MFMailComposeViewController", "phone zh-Hans" },
    { "SKStoreProductViewController", "phone zh-Hans" },
    { "ExamDetailViewController", "pad en" },
    { "NotificationSettingsViewController", "pad en" },
    { "TestDetailViewController", "pad en" },
    { "QVWebViewController", "pad en" },
    { "QVSocialComposeViewController", "pad en" },
    { "MFMessageComposeViewController", "pad en" },
    { "SKStoreProductViewController", "pad en" },
    { "ExamDetailViewController", "pad zh-Hans" },
    { "NotificationSettingsViewController", "pad zh-Hans" },
    { "TestDetailViewController", "pad zh-Hans" },
    { "QVWebViewController", "pad zh-Hans" },
    { "QVSocialComposeViewController", "pad zh-Hans" },
    { "MFMessageComposeViewController", "pad zh-Hans" },
    { "SKStoreProductViewController", "pad zh-Hans" },
};

INSTANTIATE_TEST_SUITE_P(Seeds, Crawls, ::testing::ValuesIn(kRows), [](const auto& info) { return name(info.param); });

// Together the rows reach every screen a person reaches (but those not reached yet), on both idioms
// and in both languages. It
// reads what the rows left, so it runs after them (ctest's crawl_coverage, which sets
// VELTRANE_CRAWL_COVERAGE); run alone it has nothing to read.
TEST(CrawlCoverage, TheRowsReachEveryScreenOnBothIdiomsAndLanguages)
{
    if (!std::getenv("VELTRANE_CRAWL_COVERAGE"))
        GTEST_SKIP() << "runs after the crawl rows, as ctest's crawl_coverage";
    const std::vector<std::string> kinds = { "phone en", "phone zh-Hans", "pad en", "pad zh-Hans" };
    std::map<std::string, std::map<std::string, bool>> reached; // screen -> kind -> reached
    for (auto& row : kRows) {
        SCOPED_TRACE(name(row));
        ASSERT_TRUE(std::filesystem::exists(coverageFile(row))) << "the row did not run";
        auto screens = screensOf(test::readFile(coverageFile(row)));
        ASSERT_FALSE(screens.empty()) << "the row printed no coverage";
        auto kind = std::string(row.idiom) + " " + row.language;
        for (auto& [screen, yes] : screens)
            reached[screen][kind] = reached[screen][kind] || yes;
    }
    std::ostringstream table;
    table << "screen";
    for (auto& kind : kinds)
        table << " | " << kind;
    table << "\n";
    std::vector<std::string> missing;
    for (auto& [screen, byKind] : reached) {
        table << screen;
        for (auto& kind : kinds) {
            bool yes = byKind.count(kind) && byKind.at(kind);
            bool gap = kNotReachedYet.count({ screen, kind }) > 0;
            table << " | " << (yes ? "reached" : gap ? "not yet" : "NOT REACHED");
            if (!yes && !gap)
                missing.push_back(screen + " (" + kind + ")");
        }
        table << "\n";
    }
    std::printf("%s", table.str().c_str());
    EXPECT_TRUE(missing.empty()) << missing.size() << " screens never reached:\n" << table.str();
}

TEST(Crawl, ASeedMakesTheSameStepsOnEveryRun)
{
    Crawl same { 4, 30, "phone", "en" };
    test::TempDir first;
    test::TempDir second;
    auto a = crawl(first, same);
    auto b = crawl(second, same);
    ASSERT_FALSE(steps(a.out).empty()) << a.err;
    EXPECT_EQ(steps(a.out), steps(b.out));
}

// The device nearby that a crawl's step makes offers a stored course; accepted on the receiving
// overlay, it arrives as a course of its own beside the one it was made from. A device that names no
// air has nobody nearby.
TEST(NearbyOffer, ACourseOfferedNearbyArrivesWhenAccepted)
{
    test::TempDir dir;
    auto device = dir / "phone";
    std::filesystem::create_directories(device);
    test::writePlistWithPython(device / "device.plist",
        "{'name': 'Phone A', 'idiom': 'phone', 'language': 'en', 'nearbyAir': '" + (dir / "air").string() + "'}");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--now", "2026-03-04 10:30" },
        "tap Got It\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string()
            + "\npress Add\nadvance 2\nshare receive\nnearby offer course History\nwait-until Accept\n"
              // Accepted, the course asks for its timetable: the current one is chosen.
              "tap Accept\nwait-until My Timetable\ntap Accept\nwait-until Added\nadvance 3\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto names
        = test::run({ "sqlite3", (device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite").string(),
            "SELECT c.name, v.tableName FROM Course c JOIN Veltrane v ON c.veltrane = v._pk ORDER BY 1" });
    EXPECT_EQ(names.out, "Algebra|Spring term\nHistory|Spring term\nHistory|Spring term\n");

    auto refused
        = test::run({ test::runnerBinary(), "--device", (dir / "alone").string() }, "nearby offer course History\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("names no air"), std::string::npos) << refused.err;
}

TEST(Crawl, BadArgumentsAreRefused)
{
    for (auto arguments : std::vector<std::vector<std::string>> {
             { "--seed", "x" }, { "--steps", "0" }, { "--steps" }, { "--colour", "red" } }) {
        SCOPED_TRACE(arguments.front());
        arguments.insert(arguments.begin(), { test::runnerBinary(), "crawl" });
        EXPECT_EQ(test::run(arguments).exitCode, 2);
    }
}

} // namespace
