#pragma once

#include "ns/Error.h"

#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace cd {

// What reading a table past its damage met.
struct RowsRead {
    // Some row or page of the table could not be read; the first failure's SQLite code and message.
    bool damaged { false };
    int code { 0 };
    std::string message;
    // The statements could not even be made (no such table, no such column).
    bool unprepared { false };
};

// Reads every row of a table that SQLite can still read, however many damaged stretches (a page
// that fails to read, an overflow chain that leads nowhere, a child pointer out of the file) lie
// between them. `columns` is the select list, whose first column is the table's integer key
// `key` (its rowid, or the column that is it); `from` names the table (" FROM t" and an alias). A
// scan in key order reads up to the first damage and one from the table's end back down to the
// last; what lies between is split in halves, each read the same way, down to stretches short
// enough to be read one key at a time. Each key found is then read on its own, by its key (a
// damaged page may hand a scan a cell that is no row), and each row read is handed to `row` once, in
// key order, with the statement on it.
RowsRead readRowsPastDamage(sqlite3*, const std::string& columns, const std::string& from, const std::string& key,
    const std::function<void(sqlite3_stmt*)>& row);

// The error of a store whose file is a database with damaged pages (SQLite's "malformed", at its
// opening or its check), as opposed to a file that is no database at all: the rest of it can still
// be read, and its owner makes the store again with those rows.
bool isDamagedPagesError(const ns::Error&);

// Has the connection check the cells of each page as it reads the page: a cell whose offset leads out
// of its page (or into another cell) then fails the page as damage, instead of reading bytes that are
// no row as one.
void checkCellsOfEachPage(sqlite3*);

} // namespace cd
