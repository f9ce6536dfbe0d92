#pragma once

#include "support/StoreFileChanges.h"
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

} // namespace test
