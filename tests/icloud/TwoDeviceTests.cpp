/*
 * Runs a device program as two separate devices of one user that share a container directory, and
 * compares what they hold afterwards. Each device keeps its state in its own directory, so a test
 * is a chain of short process runs in which a later run finds what an earlier one left. The
 * receiving device imports before its dump is judged. One test starts the program by hand instead,
 * so that it can be killed at a chosen moment.
 */
#include "IcloudTestSupport.h"

#include "support/TestSupport.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace icloudtest;

extern char** environ;

namespace {

struct TwoDevices : ::testing::Test {
    // Must stay ahead of the three paths, which are built from it: members are initialised in
    // order of declaration.
    test::TempDir dir;
    std::filesystem::path container = dir / "container";
    std::filesystem::path phone = dir / "phone";
    std::filesystem::path pad = dir / "pad";

    void SetUp() override
    {
        writeDevicePlist(phone, container, "user-1", "Phone");
        writeDevicePlist(pad, container, "user-1", "Pad");
    }

    // Runs the device once with the commands; answers its output, failing the test when it fails.
    std::string run(const std::filesystem::path& device, std::vector<std::string> commands)
    {
        std::vector<std::string> argv { ICLOUD_DEVICE, device.string() };
        argv.insert(argv.end(), commands.begin(), commands.end());
        auto result = test::run(argv);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; after a failure the test goes on with whatever was printed.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    // A multiset ignores the order of rows but keeps duplicates, so a row imported twice still
    // shows as a difference.
    static std::multiset<std::string> lines(const std::string& text)
    {
        std::multiset<std::string> out;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            out.insert(line);
        return out;
    }

    // Counts rows by prefix. The closing quote and bar belong to the prefix, so C1 looks for
    // C|'C1'| and does not match C10.
    static size_t coursesNamed(const std::multiset<std::string>& rows, const std::string& id)
    {
        size_t n = 0;
        for (auto& row : rows)
            n += row.rfind("C|'" + id + "'|", 0) == 0;
        return n;
    }
};

} // namespace

TEST_F(TwoDevices, ChangesTravelBothWaysAndConcurrentEditsEndTheSame)
{
    run(phone, { "--icloud", "add-course:C1:Algebra", "add-course:C2:Physics" });
    auto pad1 = lines(run(pad, { "--icloud", "import", "dump" }));
    EXPECT_EQ(coursesNamed(pad1, "C1"), 1u);
    EXPECT_EQ(coursesNamed(pad1, "C2"), 1u);
    EXPECT_EQ(pad1, lines(run(phone, { "dump" })));

    // A deletion on the pad reaches the phone.
    run(pad, { "delete-course:C1" });
    auto phone1 = lines(run(phone, { "import", "dump" }));
    EXPECT_EQ(coursesNamed(phone1, "C1"), 0u);
    EXPECT_EQ(coursesNamed(phone1, "C2"), 1u);

    // Both rename C2 without hearing of the other; after both imported they agree.
    run(phone, { "rename-course:C2:Physics (phone)" });
    run(pad, { "rename-course:C2:Physics (pad)", "add-course:C3:Chemistry" });
    run(phone, { "import" });
    run(pad, { "import" });
    auto onPhone = lines(run(phone, { "dump" }));
    auto onPad = lines(run(pad, { "dump" }));
    // Only agreement is asked for; which of the two names wins is left open.
    EXPECT_EQ(onPhone, onPad);
    EXPECT_EQ(coursesNamed(onPad, "C2"), 1u);
    EXPECT_EQ(coursesNamed(onPad, "C3"), 1u);
}

TEST_F(TwoDevices, ADeviceKilledWhileWritingALogLosesNothingAndNothingIsImportedTwice)
{
    run(phone, { "--icloud", "add-course:C1:Algebra" });
    run(pad, { "--icloud", "import" });

    // The phone saves a course and is killed with its log half written.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args { ICLOUD_DEVICE, phone.string(), "pause-mid-log", "add-course:C4:Biology" };
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a device that dies early gives end of file,
    // and read returns 0, instead of a wait for the full 60 seconds.
    close(out[1]);
    std::string said;
    // The word may arrive split over several reads, so the text is gathered before each search.
    while (said.find("paused\n") == std::string::npos) {
        pollfd ready { out[0], POLLIN, 0 };
        ASSERT_EQ(poll(&ready, 1, 60000), 1) << "the phone never reached its log";
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0) << said;
        said.append(buffer, size_t(n));
    }
    // SIGKILL cannot be caught, so the device gets no chance to finish its log.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

    // Half a log is no log: the pad sees nothing new yet.
    EXPECT_EQ(coursesNamed(lines(run(pad, { "import", "dump" })), "C4"), 0u);
    // The phone's next start writes the log its save was owed; the pad takes it in once.
    auto onPhone = lines(run(phone, { "dump" }));
    EXPECT_EQ(coursesNamed(onPhone, "C4"), 1u);
    // Importing twice in one run, and again in a later run, covers repeats both within a process
    // and across processes.
    auto onPad = lines(run(pad, { "import", "import", "dump" }));
    EXPECT_EQ(coursesNamed(onPad, "C4"), 1u);
    EXPECT_EQ(coursesNamed(lines(run(pad, { "import", "dump" })), "C4"), 1u);
    EXPECT_EQ(onPad, lines(run(phone, { "dump" })));
}

TEST_F(TwoDevices, ARestartDoesNotBringBackWhatAnotherDeviceDeleted)
{
    run(phone, { "--icloud", "add-course:C1:Algebra", "add-course:C2:Physics", "migrate" });
    run(pad, { "--icloud", "import", "delete-course:C1" });
    EXPECT_EQ(coursesNamed(lines(run(phone, { "import", "dump" })), "C1"), 0u);
    // The phone's local mirror still holds C1; starting again must not copy it back.
    auto onPhone = lines(run(phone, { "dump" }));
    EXPECT_EQ(coursesNamed(onPhone, "C1"), 0u);
    EXPECT_EQ(coursesNamed(onPhone, "C2"), 1u);
    // Had the phone's restart copied C1 back, this import could bring it to the pad again.
    EXPECT_EQ(coursesNamed(lines(run(pad, { "import", "dump" })), "C1"), 0u);
}
