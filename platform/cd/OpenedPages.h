#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

struct sqlite3;

namespace cd {

// The pages of the file a connection opened as the file and its log hold them now, read through the
// connection's own files (another descriptor of the file, once closed, would drop the connection's
// locks on it).

// The offset in the log of the last committed frame of each page the log holds: a frame of an earlier
// round of the log, or one half written, ends what it holds.
std::map<int64_t, int64_t> committedLogFrames(sqlite3*, uint32_t pageSize);

// The rows of each table of the main database whose overflow chain the connection's check of the
// file finds broken: a page number past the file, a page another chain or tree holds as well, a chain
// shorter or longer than its row. SQLite reads such a row without an error when the broken link is
// its chain's last (a page past the file reads as zeros, another page as its bytes): its value is
// then not the one stored.
std::map<std::string, std::set<int64_t>> rowsOfBrokenOverflowChains(sqlite3*);

} // namespace cd
