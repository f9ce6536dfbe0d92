#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace test {

// What happens to a store's file while the store has it open, short of damaged pages: deleted,
// emptied, replaced by a folder or by another file, or overwritten in place by a file of other
// tables. `rowsReachable` says whether the rows in the file when
// it changed can still be read through the file the store opened; where not, rows of its log that
// never reached the file may still be.
struct StoreFileChange {
    const char* name;
    std::function<void(const std::filesystem::path&)> apply;
    bool rowsReachable;
};

std::vector<StoreFileChange> storeFileChanges();
// Every table of the file dropped by another program, which leaves the file itself in place: no
// row of it can be read any more.
StoreFileChange tablesDropped();
// The file cut in place by another program to lengths from its header alone to all but its last
// byte: the rows past the cut cannot be read from it any more.
std::vector<StoreFileChange> storeFileCuts();

// The moments a change can come: while the store runs, before its next write; just before the
// application goes to the background; just before it quits.
enum class StoreMoment { BeforeNextWrite, BeforeBackground, BeforeQuit };
const char* nameOf(StoreMoment);
inline constexpr StoreMoment kStoreMoments[]
    = { StoreMoment::BeforeNextWrite, StoreMoment::BeforeBackground, StoreMoment::BeforeQuit };

// While it lives, no file this process writes grows past `bytes` (a write past it fails, as on a
// full disk): a file-size limit, which root is held to as well.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // The limit that lets none of the files at `paths` (those that exist) grow: the largest of them.
    static uint64_t noGrowthOf(const std::vector<std::string>& paths);

private:
    rlimit m_saved {};
    void (*m_savedHandler)(int) { nullptr };
};

// While it lives, the file at `path` cannot be written by this process, while its folder can: its
// permissions say read-only, and a process running as root gives up its privileges (its effective
// user becomes "nobody", who owns the folder) so that they hold. `works()` says whether that took.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path&);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool works() const { return m_works; }
    // Why it did not.
    const std::string& reason() const { return m_reason; }

private:
    std::filesystem::path m_path;
    std::filesystem::perms m_perms {};
    bool m_droppedPrivileges { false };
    bool m_works { false };
    std::string m_reason;
    std::vector<std::pair<std::filesystem::path, std::pair<uid_t, gid_t>>> m_owners;
    std::vector<std::filesystem::path> m_passable;
};

// While it lives, the store at `path` cannot be written: "read-only" makes the file read-only,
// anything else fills the disk for it and its companion files `sidecars`. `works()` says whether
// that took, `reason()` why not.
class UnwritableStore {
public:
    UnwritableStore(const std::string& condition, const std::string& path, const std::vector<std::string>& sidecars)
    {
        if (condition == "read-only") {
            m_readOnly.emplace(path);
            return;
        }
        std::vector<std::string> all { path };
        all.insert(all.end(), sidecars.begin(), sidecars.end());
        m_full.emplace(FileSizeLimit::noGrowthOf(all));
    }
    bool works() const { return !m_readOnly || m_readOnly->works(); }
    std::string reason() const { return m_readOnly ? m_readOnly->reason() : std::string(); }
    bool isReadOnly() const { return m_readOnly.has_value(); }

private:
    std::optional<ReadOnlyFile> m_readOnly;
    std::optional<FileSizeLimit> m_full;
};

} // namespace test
