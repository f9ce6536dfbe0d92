/*
 * Finds the table rows whose cells SQLite's own check reports as broken, reading raw b-tree pages
 * through the files the connection already has open. The check names faults by page and cell
 * number only, so each table's tree is then walked from its root, and a faulty cell met in a leaf
 * is decoded to its row ID. Pages come from a reader that prefers the newest committed frame of
 * the log over the file. That choice rests on a scan of the log that accepts frames just as far as
 * their salts and running checksums hold.
 */
#include "cd/OpenedPages.h"

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sqlite3.h>
#include <vector>

namespace cd {

namespace {

    struct PageQueryFinalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using PageQuery = std::unique_ptr<sqlite3_stmt, PageQueryFinalizer>;

    // Yields null when the statement cannot be prepared, so callers test the result before
    // stepping it and treat a failure like a query without rows.
    PageQuery preparePageQuery(sqlite3* database, const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        return PageQuery(statement);
    }

    uint32_t pageBigEndian32(const unsigned char* bytes)
    {
        return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
    }

    // The running checksum of the log over `size` bytes (a multiple of 8), its words read in the byte
    // order the log's magic number gives.
    void pageLogChecksum(const unsigned char* bytes, size_t size, bool bigEndian, uint32_t& s0, uint32_t& s1)
    {
        // Assembling the word byte by byte gives the same result on any host and needs no
        // alignment of the buffer.
        auto word = [&](size_t offset) {
            const unsigned char* at = bytes + offset;
            return bigEndian ? pageBigEndian32(at)
                             : uint32_t(at[3]) << 24 | uint32_t(at[2]) << 16 | uint32_t(at[1]) << 8 | uint32_t(at[0]);
        };
        // The two sums feed each other, so words must be taken in pairs and in order. The caller's
        // s0 and s1 are the starting point, which lets one checksum run on from the log's header
        // through its frames.
        for (size_t offset = 0; offset + 8 <= size; offset += 8) {
            s0 += word(offset) + s1;
            s1 += word(offset + 4) + s0;
        }
    }

    // The returned file still belongs to the connection: use it for reads, never close it, and do
    // not keep it longer than the connection. A file without a method table is not open, so it
    // counts as absent.
    sqlite3_file* openedFileOf(sqlite3* database, int operation)
    {
        sqlite3_file* file = nullptr;
        if (!database || sqlite3_file_control(database, "main", operation, &file) != SQLITE_OK || !file
            || !file->pMethods)
            return nullptr;
        return file;
    }

    // SQLite's variable-length integer at `at` of `bytes`; `at` moves past it.
    int64_t pageVarint(const std::string& bytes, size_t& at)
    {
        // Seven bits come from each of the first eight bytes, high bits first, and all eight from
        // a ninth. The bytes 0x82 0x2C give 2 * 128 + 44 = 300. If the page ends early, the bits
        // gathered so far are returned.
        uint64_t value = 0;
        for (int i = 0; i < 9 && at < bytes.size(); ++i) {
            auto byte = uint8_t(bytes[at++]);
            if (i == 8)
                return int64_t(value << 8 | byte);
            value = value << 7 | (byte & 0x7f);
            if (!(byte & 0x80))
                break;
        }
        return int64_t(value);
    }

    // A page as the log (its last committed frame) or else the file holds it.
    class PageReader {
    public:
        explicit PageReader(sqlite3* database)
            : m_file(openedFileOf(database, SQLITE_FCNTL_FILE_POINTER))
            , m_log(openedFileOf(database, SQLITE_FCNTL_JOURNAL_POINTER))
        {
            auto size = preparePageQuery(database, "PRAGMA main.page_size");
            if (size && sqlite3_step(size.get()) == SQLITE_ROW)
                m_pageSize = uint32_t(sqlite3_column_int64(size.get(), 0));
            auto count = preparePageQuery(database, "PRAGMA main.page_count");
            if (count && sqlite3_step(count.get()) == SQLITE_ROW)
                m_pageCount = uint32_t(sqlite3_column_int64(count.get(), 0));
            if (m_pageSize)
                m_frames = committedLogFrames(database, m_pageSize);
        }
        uint32_t pageCount() const { return m_pageCount; }
        std::optional<std::string> page(uint32_t number) const
        {
            // Page numbers start at 1. Numbers taken from a damaged tree may be anything, so those
            // outside the database are refused here before they become an offset.
            if (!m_file || !m_pageSize || number < 1 || number > m_pageCount)
                return std::nullopt;
            std::string bytes(m_pageSize, '\0');
            auto frame = m_frames.find(number);
            // A frame's page follows its 24-byte header. In the file, page 3 of 4096-byte pages
            // starts at 2 * 4096 = 8192; the product is formed in 64 bits so that large files do
            // not overflow it. A short read is not SQLITE_OK and gives no page.
            int read = frame != m_frames.end() && m_log
                ? m_log->pMethods->xRead(m_log, bytes.data(), int(m_pageSize), frame->second + 24)
                : m_file->pMethods->xRead(m_file, bytes.data(), int(m_pageSize), int64_t(number - 1) * m_pageSize);
            if (read != SQLITE_OK)
                return std::nullopt;
            return bytes;
        }

    private:
        sqlite3_file* m_file;
        sqlite3_file* m_log;
        uint32_t m_pageSize { 0 };
        uint32_t m_pageCount { 0 };
        // Page number to the offset of its frame's header, as the log stood when the reader was
        // made; frames committed later are not seen.
        std::map<int64_t, int64_t> m_frames;
    };

} // namespace

std::map<int64_t, int64_t> committedLogFrames(sqlite3* database, uint32_t pageSize)
{
    std::map<int64_t, int64_t> committed;
    auto* log = openedFileOf(database, SQLITE_FCNTL_JOURNAL_POINTER);
    if (!log || pageSize == 0)
        return committed;
    sqlite3_int64 size = 0;
    unsigned char header[32] = {};
    if (log->pMethods->xFileSize(log, &size) != SQLITE_OK || size < sqlite3_int64(sizeof header)
        || log->pMethods->xRead(log, header, sizeof header, 0) != SQLITE_OK)
        return committed;
    uint32_t magic = pageBigEndian32(header);
    // The magic number's lowest bit picks the byte order of the checksum words, so it is masked
    // out of the comparison. The header's own fields are big-endian either way.
    if ((magic & 0xfffffffe) != 0x377f0682 || pageBigEndian32(header + 8) != pageSize)
        return committed;
    bool bigEndian = magic & 1;
    uint32_t s0 = 0, s1 = 0;
    // The first 24 bytes are summed and checked against the last 8. The sums are then left as they
    // are, because the first frame's checksum continues from them.
    pageLogChecksum(header, 24, bigEndian, s0, s1);
    if (s0 != pageBigEndian32(header + 24) || s1 != pageBigEndian32(header + 28))
        return committed;
    std::map<int64_t, int64_t> pending;
    std::vector<unsigned char> frame(24 + size_t(pageSize));
    // With 4096-byte pages a frame takes 4120 bytes, so frames start at 32, 4152, 8272 and so on.
    // A tail too short for a whole frame is not read.
    for (sqlite3_int64 offset = 32; offset + sqlite3_int64(frame.size()) <= size; offset += frame.size()) {
        if (log->pMethods->xRead(log, frame.data(), int(frame.size()), offset) != SQLITE_OK)
            break;
        // A frame must carry the same eight salt bytes as the header; others are left from before
        // the log was restarted.
        if (std::memcmp(frame.data() + 8, header + 16, 8) != 0)
            break;
        // The salts and the stored checksum are left out of the sum: it covers the frame header's
        // first 8 bytes, then the page.
        pageLogChecksum(frame.data(), 8, bigEndian, s0, s1);
        pageLogChecksum(frame.data() + 24, pageSize, bigEndian, s0, s1);
        if (s0 != pageBigEndian32(frame.data() + 16) || s1 != pageBigEndian32(frame.data() + 20))
            break;
        // A later frame of the same page replaces the earlier one, but stays pending until a
        // commit is seen.
        pending[pageBigEndian32(frame.data())] = offset;
        // A nonzero second word marks the last frame of a transaction. Frames for pages 2, 3
        // (commit) and 2 again leave page 2 at its first frame, since the second was never
        // committed.
        if (pageBigEndian32(frame.data() + 4) != 0) {
            for (auto& [page, at] : pending)
                committed[page] = at;
            pending.clear();
        }
    }
    return committed;
}

std::map<std::string, std::set<int64_t>> rowsOfBrokenOverflowChains(sqlite3* database)
{
    std::map<std::string, std::set<int64_t>> broken;
    // The cells the check finds fault with, by page: "On tree page P cell C: ...".
    std::map<uint32_t, std::set<size_t>> cells;
    {
        auto check = preparePageQuery(database, "PRAGMA main.quick_check");
        // Never destroyed: a store's own queue may still be checking its file while the process ends.
        static const std::regex& cell = *new std::regex("On tree page ([0-9]+) cell ([0-9]+): (invalid page "
                                                        "number|2nd reference to page|overflow list length|failed "
                                                        "to get page)");
        std::smatch match;
        while (check && sqlite3_step(check.get()) == SQLITE_ROW) {
            auto* text = sqlite3_column_text(check.get(), 0);
            std::string line = text ? reinterpret_cast<const char*>(text) : "";
            // The message may sit among other text in the row, hence a search and not a full
            // match. Other kinds of fault are passed over.
            if (std::regex_search(line, match, cell))
                cells[uint32_t(std::stoul(match[1]))].insert(size_t(std::stoul(match[2])));
        }
    }
    if (cells.empty())
        return broken;
    PageReader reader(database);
    // The table whose b-tree holds each of those pages, walked down from its root.
    auto tables = preparePageQuery(
        database, "SELECT name, rootpage FROM main.sqlite_master WHERE type = 'table' AND rootpage > 0");
    while (tables && sqlite3_step(tables.get()) == SQLITE_ROW) {
        auto* name = sqlite3_column_text(tables.get(), 0);
        std::string table = name ? reinterpret_cast<const char*>(name) : "";
        // A damaged tree can link back to a page above it; visiting a page once per table makes
        // the walk end.
        std::set<uint32_t> seen;
        std::vector<uint32_t> pending { uint32_t(sqlite3_column_int64(tables.get(), 1)) };
        while (!pending.empty()) {
            uint32_t number = pending.back();
            pending.pop_back();
            if (!seen.insert(number).second)
                continue;
            auto page = reader.page(number);
            if (!page)
                continue;
            // Page 1 begins with the 100-byte database header, and its b-tree header comes after
            // that. Cell offsets still count from the start of the page.
            size_t header = number == 1 ? 100 : 0;
            auto type = uint8_t((*page)[header]);
            size_t count = size_t(uint8_t((*page)[header + 3])) << 8 | uint8_t((*page)[header + 4]);
            size_t pointers = header + (type == 5 ? 12 : 8);
            // Finds where a cell starts from the two-byte pointers after the page header: in a
            // leaf other than page 1, cell 2 has its pointer at 8 + 2 * 2 = 12. Pointers or
            // offsets outside the page give nothing.
            auto cellAt = [&](size_t index) -> std::optional<size_t> {
                size_t at = pointers + 2 * index;
                if (at + 2 > page->size())
                    return std::nullopt;
                size_t offset = size_t(uint8_t((*page)[at])) << 8 | uint8_t((*page)[at + 1]);
                return offset < page->size() ? std::optional<size_t>(offset) : std::nullopt;
            };
            if (type == 5) {
                // An inner page of the table: its children, then the rightmost one.
                for (size_t i = 0; i < count; ++i) {
                    if (auto at = cellAt(i); at && *at + 4 <= page->size())
                        pending.push_back(pageBigEndian32(reinterpret_cast<const unsigned char*>(page->data() + *at)));
                }
                if (header + 12 <= page->size())
                    pending.push_back(
                        pageBigEndian32(reinterpret_cast<const unsigned char*>(page->data() + header + 8)));
                continue;
            }
            auto faulty = cells.find(number);
            // Type 13 is a leaf of a rowid table. Pages of tables without row IDs have other types
            // and fall out here.
            if (type != 13 || faulty == cells.end())
                continue;
            for (size_t index : faulty->second) {
                auto at = cellAt(index);
                if (!at || index >= count)
                    continue;
                // A leaf cell starts with the length of its payload, then the row ID. The first
                // number is read just to move the cursor to the second.
                size_t cursor = *at;
                (void)pageVarint(*page, cursor);
                broken[table].insert(pageVarint(*page, cursor));
            }
        }
    }
    return broken;
}

} // namespace cd
