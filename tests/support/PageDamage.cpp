/*
 * Maps the pages of a SQLite file to trees and rowids by parsing its raw bytes, and overwrites
 * bytes in place to damage a chosen page or row. sqlitePages does the mapping, taking the root
 * pages from the sqlite3 command-line tool; the two damage functions look their target up in that
 * map, then write. The parser sees the main file alone, so content still in the write-ahead log
 * has to be folded in first with checkpointSQLiteFile. Connections already open may hold old pages
 * until makeConnectionsReread. The last functions read through SQLite itself, to tell which rows
 * can still be had.
 */
#include "support/PageDamage.h"

#include "support/TestSupport.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sqlite3.h>
#include <sstream>

namespace test {

namespace {

    // The file's bytes and the layout its header gives them.
    struct FileBytes {
        // A snapshot from construction: writes made to the file later do not show here.
        std::string bytes;
        // Stays 0 when the header is not SQLite's, which makes pageCount 0 as well.
        size_t pageSize { 0 };
        // The page less the bytes reserved at its end. Payload sizes are reckoned from this, page
        // offsets from pageSize.
        size_t usable { 0 };

        explicit FileBytes(const std::filesystem::path& path)
            : bytes(readFile(path))
        {
            if (bytes.size() < 100 || !bytes.starts_with("SQLite format 3"))
                return;
            // Big-endian, as all numbers in the format: 0x10 0x00 is 4096. 65536 does not fit in
            // two bytes and is stored as 1.
            pageSize = size_t(uint8_t(bytes[16])) << 8 | uint8_t(bytes[17]);
            if (pageSize == 1)
                pageSize = 65536;
            usable = pageSize - uint8_t(bytes[20]);
        }
        uint32_t pageCount() const { return pageSize ? uint32_t(bytes.size() / pageSize) : 0; }
        // Pages are numbered from 1, so callers check the range before asking.
        size_t offsetOf(uint32_t page) const { return size_t(page - 1) * pageSize; }
        // Past the end reads as 0, so an offset taken from a damaged page cannot run off the
        // string.
        uint8_t byte(size_t at) const { return at < bytes.size() ? uint8_t(bytes[at]) : 0; }
        uint32_t be16(size_t at) const { return uint32_t(byte(at)) << 8 | byte(at + 1); }
        uint32_t be32(size_t at) const { return be16(at) << 16 | be16(at + 2); }
        // SQLite's variable-length integer at `at`; `at` moves past it.
        int64_t varint(size_t& at) const
        {
            // The first eight bytes give 7 bits each, and a clear top bit ends the number: 0x81
            // 0x00 is 1 << 7 | 0 = 128. A ninth byte gives all its 8 bits, which makes 64.
            uint64_t value = 0;
            for (int i = 0; i < 8; ++i) {
                uint8_t b = byte(at++);
                value = value << 7 | (b & 0x7f);
                if (!(b & 0x80))
                    return int64_t(value);
            }
            value = value << 8 | byte(at++);
            return int64_t(value);
        }
        // Where the b-tree page's header starts (page 1 holds the file's header first).
        size_t headerOf(uint32_t page) const { return offsetOf(page) + (page == 1 ? 100 : 0); }
        // The offset in the file of the `index`th cell pointer of the page.
        size_t cellPointerAt(uint32_t page, size_t index) const
        {
            size_t header = headerOf(page);
            uint8_t type = byte(header);
            // An interior page's header (types 2 and 5) is 4 bytes longer, for its right-most
            // child. Cell 3 of a leaf on page 2, with 4096-byte pages, has its pointer at 4096 + 8
            // + 6 = 4110.
            return header + (type == 2 || type == 5 ? 12 : 8) + 2 * index;
        }
    };

    void writeBytes(const std::filesystem::path& path, size_t offset, const std::string& bytes)
    {
        // Opening for both reading and writing keeps the rest of the file; for writing alone it
        // would be emptied.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(std::streamoff(offset));
        file.write(bytes.data(), std::streamsize(bytes.size()));
        file.flush();
        ASSERT_TRUE(file.good()) << path;
    }

    std::string be32Bytes(uint32_t value)
    {
        return { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
    }

    // Reads the b-tree of `root` into `pages`, each page once.
    void walkTree(const FileBytes& file, const std::string& tree, uint32_t root, std::vector<SQLitePage>& pages)
    {
        // Stops a walk that meets a page again, so a tree whose pointers form a loop still ends.
        std::set<uint32_t> seen;
        std::function<void(uint32_t)> walk = [&](uint32_t number) {
            if (number < 1 || number > file.pageCount() || !seen.insert(number).second)
                return;
            auto& page = pages[number - 1];
            size_t header = file.headerOf(number);
            uint8_t type = file.byte(header);
            bool table = type == 5 || type == 13;
            bool interior = type == 2 || type == 5;
            // 2 and 10 are an index's interior and leaf pages, 5 and 13 a table's. A page with
            // another type byte, such as a zeroed one, keeps just its number.
            if (type != 2 && type != 5 && type != 10 && type != 13)
                return;
            page.number = number;
            page.tree = tree;
            // Page 1 is the root of sqlite_master but keeps the kind Header; its children are
            // walked like those of other pages.
            if (number != 1)
                page.kind = table ? (interior ? PageKind::TableInterior : PageKind::TableLeaf)
                                  : (interior ? PageKind::IndexInterior : PageKind::IndexLeaf);
            size_t cells = file.be16(header + 3);
            // Cell offsets count from the start of the page, not from its b-tree header, which
            // matters on page 1.
            size_t base = file.offsetOf(number);
            auto followOverflow = [&](uint32_t first) {
                // An overflow page starts with the number of the next one; 0 ends the chain.
                for (uint32_t next = first; next && next <= file.pageCount() && seen.insert(next).second;) {
                    pages[next - 1].number = next;
                    pages[next - 1].kind = PageKind::Overflow;
                    pages[next - 1].tree = tree;
                    next = file.be32(file.offsetOf(next));
                }
            };
            // What of a payload of `size` bytes stays on the page; whether the rest overflows.
            size_t u = file.usable;
            // With 4096 usable bytes a table leaf keeps up to 4061 bytes of a payload and an index
            // page up to 1002; least is 489 for both.
            size_t most = table ? u - 35 : (u - 12) * 64 / 255 - 23;
            size_t least = (u - 12) * 32 / 255 - 23;
            auto local = [&](size_t size) {
                if (size <= most)
                    return size;
                // What overflows should fill whole overflow pages of u - 4 bytes. With u = 4096, a
                // table row of 5000 bytes keeps 489 + 4511 % 4092 = 908, leaving 4092. One of 4500
                // would keep 4500, above 4061, so it keeps 489.
                size_t kept = least + (size - least) % (u - 4);
                return kept <= most ? kept : least;
            };
            for (size_t i = 0; i < cells; ++i) {
                size_t at = base + file.be16(file.cellPointerAt(number, i));
                // An interior cell starts with its left child. In a table just a key follows, with
                // no payload; in an index the payload comes next.
                if (interior) {
                    page.children.push_back(file.be32(at));
                    if (table)
                        continue;
                    at += 4;
                }
                size_t size = size_t(file.varint(at));
                if (table)
                    page.rowids.push_back(file.varint(at));
                uint32_t overflow = size > most ? file.be32(at + local(size)) : 0;
                // Pushed for rows without overflow too, as 0, so that overflow[i] belongs to
                // rowids[i].
                if (table)
                    page.overflow.push_back(overflow);
                followOverflow(overflow);
            }
            // The right-most child is in the page's header, not in a cell.
            if (interior)
                page.children.push_back(file.be32(header + 8));
            for (auto child : page.children)
                walk(child);
        };
        walk(root);
    }

} // namespace

const char* nameOf(PageDamage kind)
{
    switch (kind) {
    case PageDamage::Zeroed:
        return "zeroed";
    case PageDamage::Scrambled:
        return "scrambled";
    case PageDamage::PointerPastTheFile:
        return "pointer past the file";
    case PageDamage::CellOffsetOutOfPage:
        return "cell offset out of its page";
    }
    return "";
}

std::vector<SQLitePage> sqlitePages(const std::filesystem::path& path)
{
    FileBytes file(path);
    std::vector<SQLitePage> pages(file.pageCount());
    // Element n - 1 describes page n, including pages no walk reaches, such as free ones.
    for (uint32_t n = 1; n <= pages.size(); ++n)
        pages[n - 1].number = n;
    if (pages.empty())
        return pages;
    pages[0].kind = PageKind::Header;
    // sqlite_master does not list itself; its root is always page 1.
    walkTree(file, "sqlite_master", 1, pages);
    auto roots = run({ "sqlite3", "-readonly", "-batch", path.string(),
        "SELECT name, rootpage FROM sqlite_master WHERE rootpage > 0" });
    EXPECT_EQ(roots.exitCode, 0) << roots.err;
    std::istringstream lines(roots.out);
    for (std::string line; std::getline(lines, line);) {
        // The root page is the last column, so splitting at the last bar keeps a name with bars
        // whole: "a|b|7" gives "a|b" and 7.
        auto bar = line.rfind('|');
        if (bar != std::string::npos)
            walkTree(file, line.substr(0, bar), uint32_t(std::stoul(line.substr(bar + 1))), pages);
    }
    return pages;
}

// False means the page does not exist or has nothing this kind could damage, and that nothing was
// written.
bool damageSQLitePage(const std::filesystem::path& path, uint32_t number, PageDamage kind)
{
    FileBytes file(path);
    if (!file.pageSize || number < 1 || number > file.pageCount())
        return false;
    size_t base = file.offsetOf(number);
    uint32_t pastTheFile = file.pageCount() + 1000;
    switch (kind) {
    case PageDamage::Zeroed:
        writeBytes(path, base, std::string(file.pageSize, '\0'));
        return true;
    case PageDamage::Scrambled: {
        std::string bytes(file.pageSize, '\0');
        // Seeded with the page number, so a page gets the same bytes on each run and different
        // pages get different ones.
        uint32_t state = 0x9e3779b9u ^ number;
        for (auto& b : bytes) {
            state = state * 1664525u + 1013904223u;
            b = char(state >> 24);
        }
        writeBytes(path, base, bytes);
        return true;
    }
    case PageDamage::PointerPastTheFile: {
        auto pages = sqlitePages(path);
        auto& page = pages[number - 1];
        switch (page.kind) {
        case PageKind::TableInterior:
        case PageKind::IndexInterior:
            // The first four bytes of an interior cell are its child pointer, in tables and
            // indexes alike.
            writeBytes(path, base + file.be16(file.cellPointerAt(number, 0)), be32Bytes(pastTheFile));
            return true;
        case PageKind::TableLeaf:
            // Takes the first row of the leaf that overflows. damageSQLiteRow calls back here just
            // for Zeroed and Scrambled, so the two do not recurse without end.
            for (size_t i = 0; i < page.overflow.size(); ++i) {
                if (!page.overflow[i])
                    continue;
                // The pointer ends the row's local payload: found again as the walk found it.
                return damageSQLiteRow(path, page.tree, page.rowids[i], kind);
            }
            return false;
        case PageKind::Overflow:
            // The last page of a chain has no pointer to damage.
            if (!file.be32(base))
                return false;
            writeBytes(path, base, be32Bytes(pastTheFile));
            return true;
        default:
            return false;
        }
    }
    case PageDamage::CellOffsetOutOfPage: {
        auto pages = sqlitePages(path);
        auto kindOf = pages[number - 1].kind;
        if (kindOf != PageKind::TableLeaf && kindOf != PageKind::IndexLeaf && kindOf != PageKind::TableInterior
            && kindOf != PageKind::IndexInterior)
            return false;
        if (!file.be16(file.headerOf(number) + 3))
            return false;
        // Eight bytes past the page's end: 4104 for 4096-byte pages, written as 0x10 0x08.
        uint32_t out = uint32_t(file.pageSize) + 8;
        writeBytes(path, file.cellPointerAt(number, 0), std::string { char(out >> 8 & 0xff), char(out & 0xff) });
        return true;
    }
    }
    return false;
}

std::optional<uint32_t> pageToDamageForRow(
    const std::filesystem::path& path, const std::string& table, int64_t rowid, PageDamage kind)
{
    auto pages = sqlitePages(path);
    for (auto& page : pages) {
        if (page.tree != table || page.kind != PageKind::TableLeaf)
            continue;
        for (size_t i = 0; i < page.rowids.size(); ++i) {
            if (page.rowids[i] != rowid)
                continue;
            if (kind != PageDamage::PointerPastTheFile)
                return page.number;
            if (page.overflow[i])
                return page.number;
            // A rowid occurs once in a table, so the search ends here: this row fits on its leaf
            // and has no overflow pointer.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool damageSQLiteRow(const std::filesystem::path& path, const std::string& table, int64_t rowid, PageDamage kind)
{
    // For PointerPastTheFile this also makes sure the row overflows, which the arithmetic below
    // relies on.
    auto leaf = pageToDamageForRow(path, table, rowid, kind);
    if (!leaf)
        return false;
    FileBytes file(path);
    auto pages = sqlitePages(path);
    auto& page = pages[*leaf - 1];
    size_t index = 0;
    // The walk notes one rowid per cell, in order, so this is the cell's index too.
    while (index < page.rowids.size() && page.rowids[index] != rowid)
        ++index;
    size_t base = file.offsetOf(*leaf);
    switch (kind) {
    case PageDamage::Zeroed:
    case PageDamage::Scrambled:
        // Takes the whole leaf, and with it the other rows stored there.
        return damageSQLitePage(path, *leaf, kind);
    case PageDamage::PointerPastTheFile: {
        // The row's overflow pointer follows the part of its payload kept on the leaf.
        size_t at = base + file.be16(file.cellPointerAt(*leaf, index));
        // The payload's size comes first, then the rowid, read just to move past it; `at` is then
        // where the payload starts.
        size_t size = size_t(file.varint(at));
        (void)file.varint(at);
        size_t u = file.usable;
        size_t most = u - 35;
        size_t least = (u - 12) * 32 / 255 - 23;
        // The same split as in walkTree. For 10000 bytes and u = 4096: 489 + 9511 % 4092 = 1816,
        // so the pointer lies 1816 bytes into the payload.
        size_t kept = least + (size - least) % (u - 4);
        size_t local = kept <= most ? kept : least;
        writeBytes(path, at + local, be32Bytes(file.pageCount() + 1000));
        return true;
    }
    case PageDamage::CellOffsetOutOfPage: {
        uint32_t out = uint32_t(file.pageSize) + 8;
        writeBytes(path, file.cellPointerAt(*leaf, index), std::string { char(out >> 8 & 0xff), char(out & 0xff) });
        return true;
    }
    }
    return false;
}

void checkpointSQLiteFile(const std::filesystem::path& path)
{
    auto folded = run({ "sqlite3", "-batch", path.string(), "PRAGMA wal_checkpoint(TRUNCATE)" });
    EXPECT_EQ(folded.exitCode, 0) << folded.err;
    EXPECT_TRUE(folded.out.starts_with("0|")) << "the log was not folded back: " << folded.out;
}

void makeConnectionsReread(const std::filesystem::path& path)
{
    // A write of page 1 alone, through a connection of this process: the other connections see the
    // log changed and drop every page they hold. (Another process, closing as the last one to use
    // the log, would fold it back and remove it, and a connection of this process that holds the
    // log's shared memory would not see that.)
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(database, 5000);
    int version = 0;
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(database, "PRAGMA user_version", -1, &read, nullptr) == SQLITE_OK
        && sqlite3_step(read) == SQLITE_ROW)
        version = sqlite3_column_int(read, 0);
    // Finished before the write, as an open statement would hold its read transaction and keep the
    // connection from closing.
    sqlite3_finalize(read);
    // A value other than the present one, so that page 1 really changes. The file's user_version
    // is left one higher.
    auto sql = "PRAGMA user_version = " + std::to_string(version + 1);
    int written = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(written, SQLITE_OK) << sqlite3_errmsg(database);
    sqlite3_close(database);
}

std::map<int64_t, std::string> readableOneByOne(const std::filesystem::path& path, const std::string& table,
    const std::string& keyColumn, const std::string& column, const std::vector<int64_t>& keys)
{
    std::map<int64_t, std::string> read;
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a connection, which has to be closed.
        sqlite3_close(database);
        return read;
    }
    // As the store reads: a cell whose offset leads out of its page fails its page.
    sqlite3_exec(database, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);
    sqlite3_stmt* select = nullptr;
    // Every column is read: a value past the damage (on a lost overflow page) fails the row.
    auto sql = "SELECT \"" + column + "\", * FROM \"" + table + "\" WHERE \"" + keyColumn + "\" = ?";
    if (sqlite3_prepare_v2(database, sql.c_str(), -1, &select, nullptr) == SQLITE_OK) {
        for (int64_t key : keys) {
            sqlite3_bind_int64(select, 1, key);
            if (sqlite3_step(select) == SQLITE_ROW) {
                // Column 0 is the wanted one, selected ahead of the *. Its text is copied before
                // the next step, which ends the pointer's life; NULL becomes an empty string.
                auto* text = sqlite3_column_text(select, 0);
                std::string value = text ? reinterpret_cast<const char*>(text) : "";
                // The key counts as read when the statement ends cleanly after one row; an error,
                // or a second row with the same key, leaves it out.
                if (sqlite3_step(select) == SQLITE_DONE)
                    read.emplace(key, value);
            }
            // Needed after a failed step as well, so that the next key can be bound and tried on
            // its own.
            sqlite3_reset(select);
        }
    }
    sqlite3_finalize(select);
    sqlite3_close(database);
    return read;
}

std::vector<int64_t> keysOf(const std::filesystem::path& path, const std::string& table, const std::string& keyColumn)
{
    auto result = run({ "sqlite3", "-readonly", "-batch", path.string(),
        "SELECT \"" + keyColumn + "\" FROM \"" + table + "\" ORDER BY 1" });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<int64_t> keys;
    std::istringstream lines(result.out);
    // Keys have to be whole numbers: std::stoll throws on other text, such as the empty line a
    // NULL prints.
    for (std::string line; std::getline(lines, line);)
        keys.push_back(std::stoll(line));
    return keys;
}

} // namespace test
