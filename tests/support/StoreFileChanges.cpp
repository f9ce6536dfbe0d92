/*
 * Supplies named ways to spoil a store's file behind the application's back, and two guards that
 * make writes to it fail while they live. The changes are values holding a function, applied when
 * a test calls it with the path. The guards alter the whole process (a resource limit, a signal
 * handler, the effective user), so their destructors have to undo each step in a workable order.
 */
#include "support/StoreFileChanges.h"

#include "support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

// The last value of an entry is true where the original file is taken away from its path, and
// false where the same file stays there with other contents.
std::vector<StoreFileChange> storeFileChanges()
{
    auto otherTables = [](const std::filesystem::path& path) {
        auto made
            = run({ "sqlite3", path.string(), "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x');" });
        ASSERT_EQ(made.exitCode, 0) << made.err;
    };
    return {
        { "deleted", [](const std::filesystem::path& path) { std::filesystem::remove(path); }, true },
        { "cut to 0 bytes", [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 0); }, false },
        { "replaced by a folder",
            [](const std::filesystem::path& path) {
                // The file has to go first: a folder cannot be created at a path where a file
                // stands.
                std::filesystem::remove(path);
                std::filesystem::create_directories(path / "inside");
            },
            true },
        { "replaced by another file",
            [otherTables](const std::filesystem::path& path) {
                otherTables(path.string() + ".other");
                // The rename puts a different file at the path, so a connection that has the old
                // one open goes on with the old one.
                std::filesystem::rename(path.string() + ".other", path);
            },
            true },
        { "overwritten by a file of other tables",
            [otherTables](const std::filesystem::path& path) {
                otherTables(path.string() + ".other");
                // Copying over the existing file keeps that file in place, so a descriptor already
                // open on it meets the new contents.
                std::filesystem::copy_file(
                    path.string() + ".other", path, std::filesystem::copy_options::overwrite_existing);
                std::filesystem::remove(path.string() + ".other");
            },
            false },
    };
}

StoreFileChange tablesDropped()
{
    return { "tables dropped",
        [](const std::filesystem::path& path) {
            // The first query only writes the statements: for tables a and b it prints DROP TABLE
            // "a"; DROP TABLE "b"; and the second run executes them. SQLite's own sqlite_ tables
            // are left out because it refuses to drop them.
            auto tables = run({ "sqlite3", path.string(),
                "SELECT group_concat('DROP TABLE \"' || name || '\";', ' ') FROM sqlite_master WHERE type = 'table' "
                "AND name NOT LIKE 'sqlite_%';" });
            ASSERT_EQ(tables.exitCode, 0) << tables.err;
            auto dropped = run({ "sqlite3", path.string(), tables.out });
            ASSERT_EQ(dropped.exitCode, 0) << dropped.err;
        },
        false };
}

std::vector<StoreFileChange> storeFileCuts()
{
    // Turns a rule for the new length into a change of the file. The length is worked out when the
    // change is applied, from the size at that moment: a file of 12288 bytes is cut to 100, 4096,
    // 6144 or 12287 bytes by the entries below.
    auto cut = [](uint64_t (*length)(uint64_t size)) {
        return [length](const std::filesystem::path& path) {
            std::filesystem::resize_file(path, length(std::filesystem::file_size(path)));
        };
    };
    return {
        { "cut to its header", cut([](uint64_t) -> uint64_t { return 100; }), false },
        { "cut to a third", cut([](uint64_t size) { return size / 3; }), false },
        { "cut to half", cut([](uint64_t size) { return size / 2; }), false },
        { "cut short by a byte", cut([](uint64_t size) { return size - 1; }), false },
    };
}

const char* nameOf(StoreMoment moment)
{
    switch (moment) {
    case StoreMoment::BeforeNextWrite:
        return "before the next write";
    case StoreMoment::BeforeBackground:
        return "before the background";
    case StoreMoment::BeforeQuit:
        return "before quitting";
    }
    return "";
}

FileSizeLimit::FileSizeLimit(uint64_t bytes)
{
    // A write past the limit fails with EFBIG instead of ending the process.
    m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, because an ordinary process
    // could not raise it again and the destructor could then not restore the old value.
    getrlimit(RLIMIT_FSIZE, &m_saved);
    rlimit limit { rlim_t(bytes), m_saved.rlim_max };
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

FileSizeLimit::~FileSizeLimit()
{
    // The limit goes back before the handler, so that no write can meet the low limit while
    // SIGXFSZ would again end the process.
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_savedHandler);
}

// Gives the size of the largest file there is, passing over missing ones, and 0 when none exists.
// For files of 4096 and 32768 bytes it is 32768: under that limit both can be rewritten in place,
// but the larger cannot grow.
uint64_t FileSizeLimit::noGrowthOf(const std::vector<std::string>& paths)
{
    uint64_t largest = 0;
    for (auto& path : paths) {
        std::error_code missing;
        auto size = std::filesystem::file_size(path, missing);
        if (!missing)
            largest = std::max<uint64_t>(largest, size);
    }
    return largest;
}

// Takes the write permission away and, when run as root, also root's power to ignore that. Each
// early return leaves a reason and a constructed object, so the destructor still runs and undoes
// what was noted up to then.
ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path)
    : m_path(path)
{
    std::error_code error;
    m_perms = std::filesystem::status(path, error).permissions();
    if (error) {
        m_reason = "no file at " + path.string();
        return;
    }
    std::filesystem::permissions(path,
        std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        std::filesystem::perm_options::replace, error);
    if (::geteuid() == 0) {
        // Root writes whatever the permissions say: the process takes the part of an ordinary user,
        // who owns the store's folder and the file, as an application owns its sandbox.
        constexpr uid_t nobody = 65534;
        auto folder = path.parent_path();
        for (auto& owned : { folder, path }) {
            struct stat st;
            if (::stat(owned.c_str(), &st) == 0) {
                // The owner is noted before the change, so that a later failure still finds it in
                // the list to restore.
                m_owners.push_back({ owned, { st.st_uid, st.st_gid } });
                if (::chown(owned.c_str(), nobody, nobody) != 0) {
                    m_reason = "chown failed";
                    return;
                }
            }
        }
        for (auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.path() == path)
                continue;
            struct stat st;
            if (::lstat(entry.path().c_str(), &st) == 0) {
                // The files beside it change hands too, since the ordinary user must be able to
                // write them; lchown changes a symbolic link itself and not what it leads to.
                m_owners.push_back({ entry.path(), { st.st_uid, st.st_gid } });
                (void)::lchown(entry.path().c_str(), nobody, nobody);
            }
        }
        // The folders above it let that user pass (a test's temporary folder lets only its owner).
        for (auto above = folder.parent_path(); !above.empty() && above != above.root_path();
             above = above.parent_path()) {
            auto perms = std::filesystem::status(above, error).permissions();
            if (error || (perms & std::filesystem::perms::others_exec) != std::filesystem::perms::none)
                continue;
            std::filesystem::permissions(
                above, std::filesystem::perms::others_exec, std::filesystem::perm_options::add, error);
            // Only folders that lacked the bit are noted, so the destructor does not take it from
            // those that had it before.
            m_passable.push_back(above);
        }
        // The group goes first, because a process that has given up its effective root user may no
        // longer take on another group. Only the effective ids change, which lets the process
        // return to root later.
        if (::setegid(nobody) != 0 || ::seteuid(nobody) != 0) {
            m_reason = "the process cannot give up root";
            (void)::setegid(0);
            return;
        }
        m_droppedPrivileges = true;
    }
    // access asks for the real user, who is still root after the switch, and AT_EACCESS for the
    // effective one. Under root it is therefore the second check that shows the file as read-only.
    m_works = ::access(path.c_str(), W_OK) != 0 || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
    if (!m_works)
        m_reason = "the file stays writable";
}

ReadOnlyFile::~ReadOnlyFile()
{
    // Root comes back before the rest, user before group, since the changes of owner below need
    // its rights.
    if (m_droppedPrivileges) {
        (void)::seteuid(0);
        (void)::setegid(0);
    }
    std::error_code ignored;
    if (std::filesystem::exists(m_path, ignored) && !std::filesystem::is_directory(m_path, ignored))
        std::filesystem::permissions(m_path, m_perms, std::filesystem::perm_options::replace, ignored);
    // What the store made meanwhile in its folder is given back to root with the rest.
    for (auto& entry : std::filesystem::directory_iterator(m_path.parent_path(), ignored))
        (void)::lchown(entry.path().c_str(), 0, 0);
    // Runs after the sweep that gives the whole folder to root, so that entries which had another
    // owner end up with theirs.
    for (auto& [owned, owner] : m_owners)
        (void)::lchown(owned.c_str(), owner.first, owner.second);
    for (auto& above : m_passable)
        std::filesystem::permissions(
            above, std::filesystem::perms::others_exec, std::filesystem::perm_options::remove, ignored);
}

} // namespace test
