#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace test {

// A fresh folder under the system's temporary directory, removed with everything in it when the
// object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    // The next TempDir made in this process is `path` (made when missing), and is left in place when
    // it goes: a process that plays one launch of a device another process made and reads after.
    static void adoptNextForTesting(const std::filesystem::path&);
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
    bool m_adopted { false };
};

// Pictures a test leaves in the build folder for a person to look at, as `VELTRANE_BINARY_DIR/name/`.
// They are drawn into a folder of this process's own, so that runs of a binary side by side (or
// shuffled) never write into one folder or read each other's pictures; when the object goes, that
// folder takes the place of the shown one, and where the pictures went is printed.
class KeptPictures {
public:
    explicit KeptPictures(const std::string& name);
    ~KeptPictures();
    KeptPictures(const KeptPictures&) = delete;
    KeptPictures& operator=(const KeptPictures&) = delete;

    // The folder being drawn into.
    const std::filesystem::path& path() const { return m_drawing; }
    std::filesystem::path operator/(const std::string& name) const { return m_drawing / name; }

private:
    std::filesystem::path m_shown;
    std::filesystem::path m_drawing;
};

struct ProcessResult {
    int exitCode { -1 };
    std::string out;
    std::string err;
};

// Runs a program with arguments (no shell), feeding `input` to its standard input.
ProcessResult run(const std::vector<std::string>& argv, const std::string& input = {});

// Runs a Python script with Debian's interpreter (the oracles' modules come from Debian packages).
// Fails the current test when the interpreter exits non-zero.
std::string python(const std::string& script, const std::vector<std::string>& args = {}, const std::string& input = {});
// Writes at `path` the file the Python `script` writes at the path given as its first argument, with
// `args` after it. What a script made is kept in the build folder under the script and its arguments,
// and copied from there when a case of this process or another asks for the same file again: the
// pictures the tables serve take Python seconds each, and many rows of a table serve the same one.
void writeMadeByPython(
    const std::filesystem::path& path, const std::string& script, const std::vector<std::string>& args = {});
// Whether the property list a device keeps at `plistPath` is the JSON text `json` as Python reads it
// with every null left out (an array element gone, a key absent): "True\n" or "False\n".
std::string keptAsJSONWithoutNulls(const std::string& plistPath, const std::string& json);
// Writes the Python literal `pythonLiteral` (a dict, list, ...) as a binary property list with plistlib.
void writePlistWithPython(const std::filesystem::path& path, const std::string& pythonLiteral);

// A case about what a process settles once (a value read on first use and kept for the process)
// or about a process that dies runs in a process of its own: this test binary started again for
// just that case, so that neither the cases before it nor threads they left interfere.
//
// In the test's process, runInOwnProcess() runs the current case in a new process, fails the test
// with that run's output when the case fails there, and answers false; in the new process it answers
// true and the case goes on. So a case begins: `if (!test::runInOwnProcess()) return;`.
bool runInOwnProcess();
// True in a process that runInOwnProcess() or startOwnProcess() started for the current case.
bool isOwnProcess();
// Starts the current case in a new process without waiting for it, with `environment` added and
// the descriptor `keepOpen` (when not -1) left open in it; answers its process id, or -1.
pid_t startOwnProcess(const std::vector<std::pair<std::string, std::string>>& environment = {}, int keepOpen = -1);

std::string readFile(const std::filesystem::path&);
void writeFile(const std::filesystem::path&, const std::string& contents);
// A file of `length` zero bytes that takes no room on the disk.
void writeSparseFile(const std::filesystem::path&, uint64_t length);

// The folder of shared conformance suites and corpora, or nothing when it is absent.
std::optional<std::filesystem::path> sharedData(const std::string& relative);
std::filesystem::path sourceDir();
// The runner of this build (runner/veltrane).
std::string runnerBinary();

} // namespace test
