/*
 * Checks the process-level parts of the ns library against sources that do not depend on it:
 * Python's uuid module, coreutils' nproc, getpid and exact expected text. The process information
 * object, the clock, the default time zone and the environment are shared by the whole process, so
 * tests that change them first create a ScopedProcessState. Affinity belongs to a thread, so that
 * test narrows it on a thread it then discards. The log tests read messages either through a
 * LogCapture or from standard error.
 */
#include "ns/Clock.h"
#include "ns/Log.h"
#include "ns/ProcessInfo.h"
#include "ns/TimeZone.h"
#include "ns/UUID.h"

#include "support/ScopedProcessState.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Python's uuid module reads each string and reports its version and variant.
TEST(UUID, RandomVersionFourStringsPythonAccepts)
{
    std::string input;
    // Two equal strings would collapse into one entry, so the size check after the loop is the
    // check for repeats.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string s = ns::UUID().UUIDString();
        // The fixed 4 that opens the third group is the version; the fourth group may open only
        // with 8, 9, A or B, the hex digits whose top two bits are 10, which is the variant.
        EXPECT_TRUE(
            std::regex_match(s, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
            << s;
        seen.insert(s);
        input += s + "\n";
    }
    EXPECT_EQ(seen.size(), 200u);
    std::string out = test::python(R"PY(
import sys, uuid
for line in sys.stdin.read().split():
    u = uuid.UUID(line)
    print(u.version, u.variant == uuid.RFC_4122, str(u).upper() == line)
)PY",
        {}, input);
    std::istringstream lines(out);
    std::string version, rfc, same;
    int count = 0;
    while (lines >> version >> rfc >> same) {
        EXPECT_EQ(version, "4");
        EXPECT_EQ(rfc, "True");
        EXPECT_EQ(same, "True");
        ++count;
    }
    // Without this count an empty answer from Python would skip the loop above and pass unnoticed.
    EXPECT_EQ(count, 200);
}

TEST(UUID, ParsesItsOwnFormOnly)
{
    ns::UUID u;
    EXPECT_EQ(ns::UUID::fromString(u.UUIDString()), u);
    // Lower case is accepted on reading, but the text form comes back in upper case.
    auto lower = ns::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ(lower->UUIDString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // In order: empty, no hyphens, one digit short, a letter that is not hexadecimal, a plus where
    // a hyphen belongs, and one digit too many.
    for (const char* bad : { "", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "E621E1F8-C36C-495A+93FC-0C247A3E6E5F",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ns::UUID::fromString(bad), std::nullopt);
    }
}

TEST(ProcessInfo, GloballyUniqueStringsNeverRepeat)
{
    auto& info = ns::ProcessInfo::processInfo();
    std::set<std::string> seen;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The string is made before the lock is taken, so the four threads can really
                // overlap in the call; the mutex protects only the set.
                auto s = info.globallyUniqueString();
                std::lock_guard guard(lock);
                seen.insert(s);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Four threads times 2000 strings; one duplicate, within a thread or between two, would leave
    // fewer.
    EXPECT_EQ(seen.size(), 8000u);
    EXPECT_NE(seen.begin()->find("-" + std::to_string(getpid()) + "-"), std::string::npos);
}

// What coreutils' nproc answers for the calling thread's processors (a child process inherits the
// thread's affinity); the OpenMP variables it would honour are left out.
int nprocForThisThread()
{
    FILE* out = ::popen("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc", "r");
    if (!out)
        return -1;
    // A failed start or unreadable output gives -1, which no processor count equals, so the
    // caller's comparison fails instead of passing by chance.
    int count = -1;
    if (std::fscanf(out, "%d", &count) != 1)
        count = -1;
    ::pclose(out);
    return count;
}

TEST(ProcessInfo, ActiveProcessorsFollowTheAffinity)
{
    // On a thread of its own, so that narrowing its processors leaves the test's thread alone.
    std::thread([] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
        // Allowed processors need not be numbered from 0 without gaps, so their real numbers are
        // collected and later masks are built from these.
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
        }
        ASSERT_FALSE(cpus.empty());
        auto& info = ns::ProcessInfo::processInfo();
        // All the processors allowed, then the first one, then the first two where there are two.
        for (size_t wanted : { cpus.size(), size_t(1), size_t(2) }) {
            // On a machine with one allowed processor the round for two is skipped, as there is no
            // second one to add.
            if (wanted > cpus.size())
                continue;
            SCOPED_TRACE(wanted);
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < wanted; ++i)
                CPU_SET(cpus[i], &set);
            ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
            EXPECT_EQ(info.activeProcessorCount(), int(wanted));
            // The child that popen starts takes over this thread's mask, so nproc sees the same
            // narrowed set.
            EXPECT_EQ(info.activeProcessorCount(), nprocForThisThread());
        }
    }).join();
}

TEST(ProcessInfo, EnvironmentAndName)
{
    test::ScopedProcessState restore;
    auto& info = ns::ProcessInfo::processInfo();
    // The value itself holds an equals sign, so only the first one in the environment entry may
    // separate name from value.
    setenv("VELTRANE_TEST_VALUE", "a=b c", 1);
    EXPECT_EQ(info.environment()["VELTRANE_TEST_VALUE"], "a=b c");
    EXPECT_EQ(info.environmentValue("VELTRANE_TEST_VALUE"), "a=b c");
    EXPECT_EQ(info.environmentValue("VELTRANE_SURELY_UNSET"), std::nullopt);
    EXPECT_EQ(info.environment().count("TZ"), 1u);
    // Has to come before the renaming below: until then the name is that of the test executable.
    EXPECT_EQ(info.processName(), "ns_tests");
    info.setProcessName("Veltrane");
    EXPECT_EQ(info.processName(), "Veltrane");
    EXPECT_EQ(info.processIdentifier(), getpid());
}

TEST(Log, CaptureReceivesFormattedMessages)
{
    ns::LogCapture capture;
    ns::log("Connection lost with peerID: %@", "4242");
    // A null argument for %@ is written as (null), and the argument after it must still land in
    // its own place.
    ns::log("%@ %d", nullptr, 7);
    // Joining before the messages are read makes the thread's message the last one for certain.
    std::thread([] { ns::log("from %s", "a thread"); }).join();
    EXPECT_EQ(capture.messages(),
        (std::vector<std::string> { "Connection lost with peerID: 4242", "(null) 7", "from a thread" }));
}

TEST(Log, StandardErrorLinesCarryLocalTimeNameAndIds)
{
    test::ScopedProcessState restore;
    // The instant is 08:00:00.25 UTC on 1 September 2014; Shanghai is eight hours ahead, hence
    // 16:00:00.250 in the prefix.
    ns::Clock::install(std::make_shared<ns::VirtualClock>(
        ns::Date::fromTimeIntervalSince1970(1409558400.25).timeIntervalSinceReferenceDate()));
    ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named("Asia/Shanghai"));
    ns::ProcessInfo::processInfo().setProcessName("Veltrane");
    {
        // The capture ends with this block, so the messages after it go to standard error again.
        ns::LogCapture capture;
        ns::log("hidden");
    }
    testing::internal::CaptureStderr();
    ns::log("Unresolved error %@, %@", "Error Domain=X", "{}");
    // The match covers the whole output, so a second newline added to this message would fail it.
    ns::log("already ends\n");
    std::string err = testing::internal::GetCapturedStderr();
    std::string prefix = "2014-09-01 16:00:00.250 Veltrane\\[" + std::to_string(getpid()) + ":[0-9]+\\] ";
    EXPECT_TRUE(std::regex_match(
        err, std::regex(prefix + "Unresolved error Error Domain=X, \\{\\}\n" + prefix + "already ends\n")))
        << err;
}

} // namespace
