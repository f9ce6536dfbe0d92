#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

// Damage to an SQLite file as a disk makes it: bytes of one page changed in place, the file keeping
// its length. Each kind costs the rows that page holds or leads to, and SQLite reports it as "database
// disk image is malformed" when a read meets it.
enum class PageDamage {
    // The page reads as zeros (a block the disk lost).
    Zeroed,
    // The page reads as other bytes (a block written to the wrong place).
    Scrambled,
    // A pointer of the page leads past the end of the file: on a page of a b-tree's inner level the
    // pointer to a child, on a leaf the pointer to a row's overflow page, on an overflow page the
    // pointer to the next one.
    PointerPastTheFile,
    // The offset of a cell on a leaf points out of its page.
    CellOffsetOutOfPage,
};

inline constexpr PageDamage kPageDamages[]
    = { PageDamage::Zeroed, PageDamage::Scrambled, PageDamage::PointerPastTheFile, PageDamage::CellOffsetOutOfPage };

const char* nameOf(PageDamage);

// What an SQLite file's pages are, read from its bytes (the log aside: checkpoint it first).
enum class PageKind { Header, TableInterior, TableLeaf, IndexInterior, IndexLeaf, Overflow, Free };

struct SQLitePage {
    uint32_t number { 0 };
    PageKind kind { PageKind::Free };
    // The table or index whose b-tree the page belongs to (empty for a free page).
    std::string tree;
    // On a table leaf, the rowids of its rows; on an inner page, its children.
    std::vector<int64_t> rowids;
    std::vector<uint32_t> children;
    // On a table leaf, the first overflow page of each row that has one (0 otherwise).
    std::vector<uint32_t> overflow;
};

// Every page of the file, by its number (index 0 is page 1), walked from the roots sqlite_master
// names; the walk of a tree stops at a page that is no page of it.
std::vector<SQLitePage> sqlitePages(const std::filesystem::path&);

// Damages page `number` of the file the way `kind` says. Answers false when the page has nothing
// that kind of damage changes (a leaf without an overflowing row has no pointer past it, say); the
// file is then left as it was.
bool damageSQLitePage(const std::filesystem::path&, uint32_t number, PageDamage kind);

// The page of the table's b-tree whose damage of that kind costs the row of that rowid (its leaf,
// the inner page above it, or the leaf again for the row's overflow chain); none when the file has
// no such page for it (a table of one page has no inner page, a short row no overflow chain).
std::optional<uint32_t> pageToDamageForRow(
    const std::filesystem::path&, const std::string& table, int64_t rowid, PageDamage kind);

// Damages the file so that the row of that rowid cannot be read any more, the way `kind` says:
// answers false when it cannot be done that way (see pageToDamageForRow).
bool damageSQLiteRow(const std::filesystem::path&, const std::string& table, int64_t rowid, PageDamage kind);

// Folds the file's log back into it (through another connection), so that its pages can be read
// and damaged in place.
void checkpointSQLiteFile(const std::filesystem::path&);

// Makes every connection that has the file open read its pages again (another connection writes
// to it): a connection otherwise goes on with the pages it holds, and never meets damage done to
// them behind its back.
void makeConnectionsReread(const std::filesystem::path&);

// What SQLite still reads of the rows of those keys, each row read on its own (through a connection
// of its own, by its key): the value of `column` of each row read, by key. A row a read fails on
// is not there.
std::map<int64_t, std::string> readableOneByOne(const std::filesystem::path&, const std::string& table,
    const std::string& keyColumn, const std::string& column, const std::vector<int64_t>& keys);

// Every key of the table, as read from a sound file.
std::vector<int64_t> keysOf(const std::filesystem::path&, const std::string& table, const std::string& keyColumn);

} // namespace test
