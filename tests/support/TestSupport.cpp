#include "support/TestSupport.h"

#include "cg/LeakSuppressions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

    // A death test in the threadsafe style runs the test again from its start in a child process,
    // which dies without removing the folders it made. The children's folders go into one folder of
    // their parent's instead, which the parent removes as it ends.
    bool inDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

    std::filesystem::path childrenFolder(pid_t parent)
    {
        return std::filesystem::temp_directory_path() / ("veltrane-test-children-" + std::to_string(parent));
    }

    struct ChildrenFolderRemover {
        ~ChildrenFolderRemover()
        {
            if (inDeathTestChild())
                return;
            std::error_code ec;
            std::filesystem::remove_all(childrenFolder(::getpid()), ec);
        }
    } s_childrenFolderRemover;

} // namespace

namespace {

    std::optional<std::filesystem::path>& adoptedFolder()
    {
        static std::optional<std::filesystem::path> s_folder;
        return s_folder;
    }

} // namespace

void TempDir::adoptNextForTesting(const std::filesystem::path& path) { adoptedFolder() = path; }

TempDir::TempDir()
{
    if (auto& adopted = adoptedFolder()) {
        m_path = *adopted;
        m_adopted = true;
        adopted.reset();
        std::error_code ec;
        std::filesystem::create_directories(m_path, ec);
        return;
    }
    auto parent = std::filesystem::temp_directory_path();
    if (inDeathTestChild()) {
        parent = childrenFolder(::getppid());
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
    std::string pattern = (parent / "veltrane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    if (m_adopted)
        return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

KeptPictures::KeptPictures(const std::string& name)
    : m_shown(std::filesystem::path(VELTRANE_BINARY_DIR) / name)
    , m_drawing(std::filesystem::path(VELTRANE_BINARY_DIR) / (name + "." + std::to_string(::getpid())))
{
    std::filesystem::remove_all(m_drawing);
    std::filesystem::create_directories(m_drawing);
}

KeptPictures::~KeptPictures()
{
    // Another run may put its own pictures there at the same moment: the pictures then stay in this
    // run's folder, which is said.
    std::error_code ec;
    std::filesystem::remove_all(m_shown, ec);
    std::filesystem::rename(m_drawing, m_shown, ec);
    std::printf("pictures kept in %s\n", (ec ? m_drawing : m_shown).c_str());
}

ProcessResult run(const std::vector<std::string>& argv, const std::string& input)
{
    ProcessResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (outOpen) {
            fds[n] = { out[0], POLLIN, 0 };
            outIndex = n++;
        }
        if (errOpen) {
            fds[n] = { err[0], POLLIN, 0 };
            errIndex = n++;
        }
        if (inFd >= 0) {
            fds[n] = { inFd, POLLOUT, 0 };
            inIndex = n++;
        }
        if (poll(fds, nfds_t(n), -1) < 0 && errno != EINTR)
            break;
        char buffer[65536];
        auto drain = [&](int index, int fd, std::string& sink, bool& open) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t r = read(fd, buffer, sizeof buffer);
            if (r <= 0)
                open = false;
            else
                sink.append(buffer, size_t(r));
        };
        drain(outIndex, out[0], result.out, outOpen);
        drain(errIndex, err[0], result.err, errOpen);
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0)
                written += size_t(w);
            if (w < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string python(const std::string& script, const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> argv { "/usr/bin/python3", "-c", script };
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run(argv, input);
    EXPECT_EQ(r.exitCode, 0) << "python failed:\n" << r.err;
    return r.out;
}

void writeMadeByPython(
    const std::filesystem::path& path, const std::string& script, const std::vector<std::string>& args)
{
    std::string key = script;
    for (auto& arg : args)
        key += '\0' + arg;
    char name[32];
    std::snprintf(name, sizeof name, "%016zx", std::hash<std::string> {}(key));
    auto folder = std::filesystem::path(VELTRANE_BINARY_DIR) / "test-made-files";
    auto kept = folder / name;
    std::error_code error;
    if (!std::filesystem::exists(kept, error)) {
        std::filesystem::create_directories(folder, error);
        // Made under a name of this process's own and renamed into place whole, so that a binary
        // run beside another never copies a file still being written.
        auto making = folder / (std::string(name) + "." + std::to_string(::getpid()));
        std::vector<std::string> all { making.string() };
        all.insert(all.end(), args.begin(), args.end());
        python(script, all);
        std::filesystem::rename(making, kept, error);
        EXPECT_FALSE(error) << error.message();
    }
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(kept, path, std::filesystem::copy_options::overwrite_existing);
}

std::string keptAsJSONWithoutNulls(const std::string& plistPath, const std::string& json)
{
    return python(R"PY(
import json, plistlib, sys
def without_nulls(value):
    if isinstance(value, list):
        return [without_nulls(v) for v in value if v is not None]
    if isinstance(value, dict):
        return {k: without_nulls(v) for k, v in value.items() if v is not None}
    return value
print(plistlib.load(open(sys.argv[1], 'rb')) == without_nulls(json.loads(sys.stdin.read())))
)PY",
        { plistPath }, json);
}

namespace {

    // Names the case a process was started for.
    constexpr const char* kOwnProcessVariable = "VELTRANE_TEST_OWN_PROCESS";

    std::string currentCaseName()
    {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    }

    // What a process started for one case must not inherit: the variable naming the case this
    // process runs for, and the shard a CTest run gave this process, which would leave the one case
    // out of the child's shard.
    constexpr const char* kNotInherited[] = { kOwnProcessVariable, "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX" };

    // The argument vector that runs just `name` of this binary; the filter takes the exact name.
    std::vector<std::string> ownProcessArguments(const std::string& name)
    {
        return { std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name,
            "--gtest_shuffle=0", "--gtest_repeat=1" };
    }

} // namespace

bool isOwnProcess()
{
    auto* name = getenv(kOwnProcessVariable);
    return name && *name && name == currentCaseName();
}

bool runInOwnProcess()
{
    if (isOwnProcess())
        return true;
    auto name = currentCaseName();
    std::vector<std::string> argv { "/usr/bin/env" };
    for (auto* variable : kNotInherited)
        argv.insert(argv.end(), { "-u", variable });
    argv.push_back(std::string(kOwnProcessVariable) + "=" + name);
    for (auto& argument : ownProcessArguments(name))
        argv.push_back(argument);
    auto result = run(argv);
    // A filter that matched nothing passes too; the case must have run and passed.
    bool passed = result.exitCode == 0 && result.out.find("[  PASSED  ] 1 test.") != std::string::npos;
    EXPECT_TRUE(passed) << name << " in a process of its own exited with " << result.exitCode << ":\n"
                        << result.out << result.err;
    return false;
}

pid_t startOwnProcess(const std::vector<std::pair<std::string, std::string>>& environment, int keepOpen)
{
    auto argv = ownProcessArguments(currentCaseName());
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view variable(*entry);
        variable = variable.substr(0, variable.find('='));
        if (std::find(std::begin(kNotInherited), std::end(kNotInherited), variable) == std::end(kNotInherited))
            env.emplace_back(*entry);
    }
    env.push_back(std::string(kOwnProcessVariable) + "=" + currentCaseName());
    for (auto& [key, value] : environment)
        env.push_back(key + "=" + value);
    // Everything the child needs is made before fork: between fork and exec only calls that are
    // safe in a copy of a threaded process run.
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (keepOpen >= 0)
            fcntl(keepOpen, F_SETFD, 0);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeSparseFile(const std::filesystem::path& path, uint64_t length)
{
    std::ofstream(path).close();
    std::filesystem::resize_file(path, length);
}

void writeFile(const std::filesystem::path& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::optional<std::filesystem::path> sharedData(const std::string& relative)
{
    std::filesystem::path p = std::filesystem::path(VELTRANE_SHARED_DATA) / relative;
    if (std::filesystem::exists(p))
        return p;
    return std::nullopt;
}

std::filesystem::path sourceDir() { return VELTRANE_SOURCE_DIR; }

std::string runnerBinary() { return std::string(VELTRANE_BINARY_DIR) + "/runner/veltrane"; }

void writePlistWithPython(const std::filesystem::path& path, const std::string& pythonLiteral)
{
    python("import plistlib, sys\nplistlib.dump(" + pythonLiteral + ", open(sys.argv[1], 'wb'))", { path.string() });
}

} // namespace test

// Allocations the leak checker of sanitizer builds is told to accept. Built into every test binary,
// so they hold however the binary is started.
extern "C" const char* __lsan_default_suppressions() { return cg::kFontLibraryLeakSuppressions; }

#ifdef VELTRANE_TSAN_SUPPRESSIONS
// The race detector's own options, read before main; TSAN_OPTIONS given at the start adds to them.
// Tests of the stores fork a child of a process with threads running, and the child's store syncs
// its log on a thread of its own: the detector would end such a child unless told not to.
extern "C" const char* __tsan_default_options()
{
    return "suppressions=" VELTRANE_TSAN_SUPPRESSIONS ":die_after_fork=0";
}
#endif
