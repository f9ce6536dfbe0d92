#include "support/ScriptServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// A picture longer than what a load reads first is written to the disk as it arrives. A device
// whose application is killed while such a picture trickles in keeps nothing of it once the
// application has been launched again.
namespace {

namespace fs = std::filesystem;

// The files under `folder` whose names end in ".part" and that hold at least `bytes` bytes.
std::vector<fs::path> partFiles(const fs::path& folder, uintmax_t bytes)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code sizeError;
        if (it->path().extension() == ".part" && it->is_regular_file(sizeError) && it->file_size(sizeError) >= bytes
            && !sizeError)
            found.push_back(it->path());
    }
    return found;
}

// A phone reaching the maker's servers through a local origin, whose More page shows one banner
// picture announced at 512 KB and sent a byte a second.
struct SlowBannerPhone {
    SlowBannerPhone()
    {
        test::useHTTPProxy(device, server.port());
        test::writeFile(origin / "honored.json",
            R"({"apps": [], "grids": [{"type": 2, "height": 60, "goodies": [{"pic": )"
            R"("http://app-cdn.quorvel.com/pics/slow.png", "clip": true, "url": "http://www.example.com/x"}]}]})");
        fs::create_directories(origin / "pics");
        test::writeFile(origin / "pics" / "slow.png", "\x89PNG\r\n\x1a\n");
        fs::resize_file(origin / "pics" / "slow.png", 512 * 1024);
        test::writeFile(origin / "slow", "slow.png\n");
    }

    fs::path temporaryFolder() const { return device / "Applications/com.quorvel.veltrane/tmp"; }
    size_t pictureRequests() const
    {
        std::istringstream log(test::readFile(origin / "log"));
        size_t count = 0;
        for (std::string line; std::getline(log, line);)
            count += line == "GET http://app-cdn.quorvel.com/pics/slow.png";
        return count;
    }

    test::TempDir dir;
    test::TempDir origin;
    test::ScriptServer server { "tests/more/servers/promotion_origin.py", { origin.path().string() } };
    fs::path device { dir / "phone" };
};

} // namespace

TEST(KilledDownload, LeavesNoPartFileOnceTheApplicationIsLaunchedAgain)
{
    SlowBannerPhone phone;
    ASSERT_TRUE(phone.server.isRunning());
    // The first launch opens the More page and waits on its banner, which trickles into a part file.
    test::writeFile(phone.dir / "first.txt",
        "tap Got It\nwait-network 60\nadvance 1\ntap More\nadvance 1\n"
        "wait-network 600\n");
    std::vector<std::string> args { test::runnerBinary(), "--device", phone.device.string(), "--now",
        "2026-03-04 10:30", (phone.dir / "first.txt").string() };
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto printed = (phone.dir / "first.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Killed as the system kills it (no handler, no destructor runs) once the picture's bytes are
    // on the disk. Only a runner that ends on its own, or hangs, ends the wait another way.
    std::vector<fs::path> left;
    bool ended = false;
    for (int polls = 0; left.empty() && polls < 6000; ++polls) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        left = partFiles(phone.temporaryFolder(), 1);
        if (left.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    ASSERT_FALSE(left.empty()) << "no part file while the picture trickled in:\n" << test::readFile(printed);

    // The next launch does not show the More page: nothing of its own is on its way.
    fs::remove(phone.origin / "slow");
    auto requested = phone.pictureRequests();
    test::writeFile(phone.dir / "second.txt", "wait-network 60\nadvance 1\n");
    auto second = test::run({ test::runnerBinary(), "--device", phone.device.string(), "--now", "2026-03-04 10:40",
        (phone.dir / "second.txt").string() });
    ASSERT_EQ(second.exitCode, 0) << second.err << second.out;
    // The leftovers went at launch, not because the picture was asked for again.
    EXPECT_EQ(phone.pictureRequests(), requested);
    for (auto& file : left)
        EXPECT_FALSE(fs::exists(file)) << file;
    for (auto& file : partFiles(phone.temporaryFolder(), 0))
        ADD_FAILURE() << "left after the next launch: " << file;
}
