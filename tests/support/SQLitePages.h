#pragma once

#include "support/TestSupport.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace test {

// The page size an SQLite file's header names; 0 when the file has no such header.
inline size_t sqlitePageSize(const std::filesystem::path& path)
{
    auto header = readFile(path).substr(0, 18);
    if (header.size() < 18 || !header.starts_with("SQLite format 3"))
        return 0;
    size_t size = (size_t(uint8_t(header[16])) << 8) | uint8_t(header[17]);
    return size == 1 ? 65536 : size;
}

inline size_t sqlitePageCount(const std::filesystem::path& path)
{
    size_t pageSize = sqlitePageSize(path);
    return pageSize ? size_t(std::filesystem::file_size(path)) / pageSize : 0;
}

// Overwrites `count` pages of an SQLite file in place with garbage, from page `firstPage` (page 1
// holds the file's header), as a failing disk would; the file keeps its size.
inline void overwriteSQLitePages(const std::filesystem::path& path, size_t firstPage, size_t count)
{
    size_t pageSize = sqlitePageSize(path);
    ASSERT_GT(pageSize, 0u) << path << " is no SQLite file";
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(std::streamoff((firstPage - 1) * pageSize));
    std::string garbage(count * pageSize, '\xA5');
    file.write(garbage.data(), std::streamsize(garbage.size()));
    file.flush();
    ASSERT_TRUE(file.good()) << path;
}

// What happens to a store's file while the store has it open, short of damaged pages: deleted,
// emptied, replaced by a folder or by another file, or overwritten in place by a file of other
// tables. `rowsReachable` says whether the rows in the file when it changed can still be read through
// the file the store opened; where not, rows of its log that never reached the file may still be.
struct StoreFileChange {
    const char* name;
    std::function<void(const std::filesystem::path&)> apply;
    bool rowsReachable;
};

inline std::vector<StoreFileChange> storeFileChanges()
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
                std::filesystem::remove(path);
                std::filesystem::create_directories(path / "inside");
            },
            true },
        { "replaced by another file",
            [otherTables](const std::filesystem::path& path) {
                otherTables(path.string() + ".other");
                std::filesystem::rename(path.string() + ".other", path);
            },
            true },
        { "overwritten by a file of other tables",
            [otherTables](const std::filesystem::path& path) {
                otherTables(path.string() + ".other");
                std::filesystem::copy_file(
                    path.string() + ".other", path, std::filesystem::copy_options::overwrite_existing);
                std::filesystem::remove(path.string() + ".other");
            },
            false },
    };
}

} // namespace test
