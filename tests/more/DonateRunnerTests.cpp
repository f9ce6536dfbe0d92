#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

// Donations as a person makes them in the runner, the store answering each payment; the counts are
// read back from the preferences file with plistlib.
namespace {

std::string counts(const std::filesystem::path& device)
{
    return test::python(R"(
import glob, plistlib, sys
paths = glob.glob(sys.argv[1] + '/Applications/*/Library/Preferences/*.plist')
p = {}
for path in paths:
    p.update(plistlib.load(open(path, 'rb')))
print(*[p.get('com.quorvel.veltrane.donate.product.%03d.count' % n, 0) for n in (1, 2, 3)])
)",
        { device.string() });
}

std::string pictures() { return std::string(VELTRANE_BINARY_DIR) + "/more-runner-"; }

} // namespace

TEST(DonateRunner, Product2PurchasedCancelledAndFailed)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto script = dir / "donate.txt";
    test::writeFile(script,
        "tap Got It\n"
        "tap More\n"
        "screenshot "
            + pictures()
            + "more.png\n"
              "tap Support\n"
              "advance 1\n"
              "screenshot "
            + pictures()
            + "support-0.png\n"
              "tap Donate 2\n"
              "purchases\n"
              "purchase purchased\n"
              "advance 1\n"
              "screenshot "
            + pictures()
            + "support-1.png\n"
              "tap Donate 2\n"
              "purchase cancelled\n"
              "advance 1\n"
              "tap Donate 2\n"
              "purchase failed The card was declined.\n"
              "advance 1\n"
              "screenshot "
            + pictures()
            + "failed.png\n"
              "alert\n"
              "press Cancel\n"
              "purchases\n");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), script.string() });
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    EXPECT_EQ(counts(device), "0 1 0\n");
    // The first listing shows the waiting payment; the last, three finished ones; the alert of the
    // failure with the store's reason.
    auto report = test::python(R"(
import re, sys
lines = sys.stdin.read().splitlines()
payments = [l.split() for l in lines if re.match(r'^[0-9A-F-]{36} ', l)]
print(payments[0][1:], [p[1:] for p in payments[1:]])
print([l for l in lines if l.split(':')[0] in ('alert', 'message', 'button')])
)",
        {}, result.out);
    EXPECT_EQ(report,
        "['com.quorvel.veltrane.donate.product.002', 'purchasing'] "
        "[['com.quorvel.veltrane.donate.product.002', 'purchased', 'finished'], "
        "['com.quorvel.veltrane.donate.product.002', 'failed', 'finished'], "
        "['com.quorvel.veltrane.donate.product.002', 'failed', 'finished']]\n"
        "['alert: Your purchase could not be completed', 'message: Reason: The card was declined.', 'button: "
        "Cancel']\n");
    for (auto name : { "more", "support-0", "support-1", "failed" })
        EXPECT_TRUE(std::filesystem::exists(pictures() + name + ".png")) << name;
}

// A payment the store answers while the application is not running is counted at the next launch,
// before any Donate tap, and only once.
TEST(DonateRunner, PaymentAnsweredWhileTheApplicationWasDownCountsAtNextLaunch)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto first = dir / "first.txt";
    test::writeFile(first,
        "tap Got It\ntap More\nscreenshot " + (dir / "more.png").string() + "\ntap Support\nadvance 1\nscreenshot "
            + (dir / "support.png").string() + "\ntap Donate 2\npurchases\n");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), first.string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(counts(device), "0 0 0\n");
    // The store answers on its own, as a script writing the payment's file.
    test::python(R"(
import glob, plistlib, sys
(path,) = glob.glob(sys.argv[1] + '/Purchases/*.plist')
p = plistlib.load(open(path, 'rb'))
assert p['state'] == 'purchasing', p
p['state'] = 'purchased'
plistlib.dump(p, open(path, 'wb'))
)",
        { device.string() });
    auto second = dir / "second.txt";
    test::writeFile(second, "advance 1\npurchases\n");
    for (int launch = 0; launch < 2; ++launch) {
        result = test::run({ test::runnerBinary(), "--device", device.string(), second.string() });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("com.quorvel.veltrane.donate.product.002 purchased finished"), std::string::npos)
            << result.out;
        EXPECT_EQ(counts(device), "0 1 0\n") << "launch " << launch;
    }
}
