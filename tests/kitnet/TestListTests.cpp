// The public test list from hostile servers: what is kept, what is announced, and how entries read.
#include "FeedServers.h"
#include "kit/ADHandler.h"
#include "kit/TestListEntry.h"
#include "ns/UserDefaults.h"

#include <gtest/gtest.h>

using namespace feeds;

namespace {

// Built from the home directory at each call, so the device root has to be set first.
std::filesystem::path testListCachesFile(const std::string& name)
{
    return std::filesystem::path(ns::homeDirectory()) / "Library" / "Caches" / name;
}

// The list's last download date as the preferences file holds it, read by plistlib.
std::string storedListDate()
{
    // Python reads the file on disk, so values still held in memory must be written out first. A
    // missing key prints as "None" rather than failing.
    ns::UserDefaults::standardUserDefaults().synchronize();
    return test::python(R"(
import glob, plistlib, sys
files = glob.glob(sys.argv[1] + "/Library/Preferences/*.plist")
print(plistlib.load(open(files[0], "rb")).get("VeltraneTestListLastUpdatedKey"))
)",
        { ns::homeDirectory() });
}

} // namespace

// Loads the good list once, then swaps the served file for one hostile body after another. Every
// load must show the kept list at once, announce its end with a null object, and leave both the
// cached bytes and the stored date untouched.
TEST(TestList, HostileBodiesLeaveTheKeptListAndItsDate)
{
    // The body sets state that belongs to the whole process, such as the device root and the
    // preferences, so it runs in a process of its own and the other side returns here.
    if (!test::runInOwnProcess())
        return;
    test::TempDir device;
    ns::Sandbox::setDeviceRoot(device.path().string());
    FeedNginx nginx;
    configureKit(nginx.host());
    Observations observations;
    auto updates = observations.observe(ADHandlerTestListDidUpdateNotification);
    (void)ADHandler::loadTestList();
    ASSERT_TRUE(runMainUntil([&] { return updates->size() == 1; }));
    ASSERT_TRUE(sameBytes(testListCachesFile("testlist"), fixtures() / "testlist.json"));
    auto date = storedListDate();
    // Without a stored date, the comparisons in the loop would hold trivially, "None" against
    // "None".
    ASSERT_NE(date, "None\n");

    // Hostile bodies made by Python, one file each.
    auto hostile = device / "hostile";
    std::filesystem::create_directories(hostile);
    test::python(R"(
import json, os, sys
out = sys.argv[1]
def put(name, data):
    open(os.path.join(out, name), "wb").write(data if isinstance(data, bytes) else data.encode())
kinds = [None, 1, 2.5, True, [], {}, "x"]
put("not-json", "<html>captive portal</html>")
put("dictionary", json.dumps({"title": "CET-4", "content": "2026-12-19 09:00"}))
put("numbers", json.dumps([1, 2, 3]))
put("nulls", json.dumps([None, None]))
put("strings", json.dumps(["title", "content"]))
put("wrong-kinds", json.dumps([{"title": k, "content": k, "is_banner": k, "website": k, "phone": k, "video": k,
                                "cover": k, "cover_hd": k} for k in kinds if not isinstance(k, str)]))
put("missing-keys", json.dumps([{}, {"content": "2026-12-19 09:00"}, {"is_banner": True}]))
put("deep", "[" * 100000 + "]" * 100000)
put("deep-entry", '[{"title": ' + "[" * 50000 + "]" * 50000 + "}]")
put("huge-title", json.dumps([{"title": "T" * (1 << 20), "content": "2026-12-19 09:00"}]))
put("many", json.dumps([{"title": "t%d" % i, "content": "2026-12-19 09:00"} for i in range(200000)]))
put("empty", "")
)",
        { hostile.string() });
    // The server reads this file from its root, so overwriting it changes the next answer without
    // a restart.
    auto served = nginx.root() / "feeds-cdn.test/api/list/testlist";
    // Directory order is unspecified, so no case may depend on the one before it; each has to
    // leave the good state behind.
    for (auto& file : std::filesystem::directory_iterator(hostile)) {
        SCOPED_TRACE(file.path().filename().string());
        std::filesystem::copy_file(file.path(), served, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(served, std::filesystem::perms(0644));
        // The previous round's notification would otherwise satisfy the wait below before this
        // load had ended.
        updates->clear();
        // The return value is the list kept from earlier, available before the server has
        // answered; the result of the new download shows only in the notification.
        auto shown = ADHandler::loadTestList();
        ASSERT_TRUE(shown);
        EXPECT_EQ(*shown, parsed(fixture("testlist.json")));
        ASSERT_TRUE(runMainUntil([&] { return updates->size() == 1; }));
        EXPECT_TRUE((*updates)[0].object.isNull());
        EXPECT_TRUE(sameBytes(testListCachesFile("testlist"), fixtures() / "testlist.json"));
        EXPECT_EQ(storedListDate(), date);
    }
}

TEST(TestList, EntriesReadKeysOfTheirKindOnly)
{
    // Two elements are dropped: the one whose title is a number and the loose string. In the
    // others a value of the wrong kind reads as if absent, so "Tips" has empty content and
    // website, and its is_banner, the string "true", does not make it an ad.
    auto value = parsed(R"([
        {"title": "CET-4", "content": "2026-12-19 09:00", "is_banner": false, "phone": "010-1", "cover": 5},
        {"title": 7, "content": "2026-12-19 09:00"},
        "loose",
        {"title": "Tips", "content": ["x"], "is_banner": "true", "website": {"a": 1}, "summary": "S"},
        {"title": "Ad", "is_banner": true, "video": "http://v.invalid/a.mp4"}
    ])");
    auto entries = TestListEntry::entriesFromValue(value);
    ASSERT_TRUE(entries);
    std::vector<std::string> seen;
    for (auto& entry : *entries)
        seen.push_back(entry.title() + "|" + entry.content() + "|" + (entry.isBanner() ? "ad" : "test") + "|"
            + entry.phone() + "|" + entry.website() + "|" + entry.video() + "|" + entry.cover() + "|"
            + entry.summary());
    EXPECT_EQ(seen,
        (std::vector<std::string> {
            "CET-4|2026-12-19 09:00|test|010-1||||", "Tips||test|||||S", "Ad||ad|||http://v.invalid/a.mp4||" }));
    // A number, a null and a dictionary without a title leave no entry, and the result is then
    // nothing rather than an empty list.
    EXPECT_FALSE(TestListEntry::entriesFromValue(parsed("[1, null, {\"content\": \"x\"}]")));
    // Trailing spaces keep the JSON valid, so only its size can get it refused. The first 16 bytes
    // are the complete list and pass; the whole text is 16 bytes over the limit.
    std::string padded = "[{\"title\": \"t\"}]" + std::string(TestListEntry::kMaxListSize, ' ');
    EXPECT_TRUE(TestListEntry::entriesFromData(ns::Data(padded.data(), 16)));
    EXPECT_FALSE(TestListEntry::entriesFromData(ns::Data(padded.data(), padded.size())));
}
