#include "cd/DamagedRows.h"

#include "cd/Errors.h"

#include <algorithm>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <utility>
#include <vector>

namespace cd {

namespace {

    struct RowStatementFinalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using RowStatement = std::unique_ptr<sqlite3_stmt, RowStatementFinalizer>;

    RowStatement prepareRowStatement(sqlite3* database, const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        return RowStatement(statement);
    }

    // A stretch of keys shorter than this is read one key at a time: each key is a seek of its
    // own, which reaches a readable row between two damaged ones wherever it lies.
    constexpr int64_t kKeysReadOneByOne = 64;
    // How many seeks one read may make in all: a damaged place at a table's end leaves the keys past
    // it unbounded, and a key past the last one read is searched for only this far.
    constexpr size_t kSeekBudget = 16384;

} // namespace

RowsRead readRowsPastDamage(sqlite3* database, const std::string& columns, const std::string& from,
    const std::string& key, const std::function<void(sqlite3_stmt*)>& row)
{
    RowsRead read;
    std::string select = "SELECT " + columns + from;
    auto forward
        = prepareRowStatement(database, select + " WHERE " + key + " >= ?1 AND " + key + " <= ?2 ORDER BY " + key);
    auto backward = prepareRowStatement(
        database, select + " WHERE " + key + " >= ?1 AND " + key + " <= ?2 ORDER BY " + key + " DESC");
    auto one = prepareRowStatement(database, select + " WHERE " + key + " = ?1");
    if (!forward || !backward || !one) {
        read.unprepared = true;
        read.code = sqlite3_extended_errcode(database);
        read.message = sqlite3_errmsg(database);
        return read;
    }
    // Called right after the failed step, before its statement is reset.
    auto noteFailure = [&](int step) {
        if (read.damaged)
            return;
        read.damaged = true;
        read.code = sqlite3_extended_errcode(database);
        read.message = sqlite3_errmsg(database);
        if (read.code == SQLITE_OK || step == SQLITE_CORRUPT) {
            read.code = step;
            read.message = sqlite3_errstr(step);
        }
    };
    // Steps through the statement over [low, high]; answers whether it reached the end, and the
    // last key read (when any was).
    // The keys the scans find; each row is read on its own after, by its key, so that a cell a
    // damaged page hands out (a key out of order, out of the range) yields no row that a read of
    // that key does not.
    std::set<int64_t> found;
    // A key out of order leaves both it and the one before in doubt: the scan counts as read only up
    // to below the smaller of them (down to above the larger, scanning down).
    auto scan = [&](sqlite3_stmt* statement, bool upward, int64_t low, int64_t high, bool& any, int64_t& last) {
        sqlite3_bind_int64(statement, 1, low);
        sqlite3_bind_int64(statement, 2, high);
        any = false;
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            int64_t key = sqlite3_column_int64(statement, 0);
            bool inOrder = key >= low && key <= high && (!any || (upward ? key > last : key < last));
            if (!inOrder) {
                step = SQLITE_CORRUPT;
                if (any && key >= low && key <= high) {
                    int64_t doubt = upward ? std::min(key, last) : std::max(key, last);
                    any = upward ? doubt > low : doubt < high;
                    last = upward ? doubt - 1 : doubt + 1;
                }
                break;
            }
            any = true;
            last = key;
            found.insert(key);
        }
        if (step != SQLITE_DONE)
            noteFailure(step);
        sqlite3_reset(statement);
        return step == SQLITE_DONE;
    };
    // Closed ranges of keys still to read, each with whether the keys just below and just above it
    // were read: a range is searched from a side next to rows read, where its own rows most likely
    // are (keys are handed out in order), and no further than the budget of seeks reaches.
    struct Range {
        int64_t low;
        int64_t high;
        bool lowRead;
        bool highRead;
    };
    std::vector<Range> pending { { INT64_MIN, INT64_MAX, false, false } };
    size_t seeks = 0;
    while (!pending.empty() && seeks < kSeekBudget) {
        auto range = pending.back();
        pending.pop_back();
        bool any = false;
        int64_t last = 0;
        ++seeks;
        if (scan(forward.get(), true, range.low, range.high, any, last))
            continue;
        if (any) {
            if (last == range.high)
                continue;
            range.low = last + 1;
            range.lowRead = true;
        }
        ++seeks;
        if (scan(backward.get(), false, range.low, range.high, any, last))
            continue;
        if (any) {
            if (last == range.low)
                continue;
            range.high = last - 1;
            range.highRead = true;
        }
        // The range lies between two damaged places: read it one key at a time when short, in
        // halves otherwise.
        if (uint64_t(range.high) - uint64_t(range.low) < uint64_t(kKeysReadOneByOne)) {
            for (int64_t candidate = range.low;; ++candidate) {
                ++seeks;
                found.insert(candidate);
                if (candidate == range.high)
                    break;
            }
            continue;
        }
        bool fromLow = !(range.highRead && !range.lowRead);
        int64_t middle = !range.lowRead && !range.highRead && range.low < 0 && range.high > 0
            ? 0
            : int64_t(uint64_t(range.low) + (uint64_t(range.high) - uint64_t(range.low)) / 2);
        Range lower { range.low, middle, range.lowRead, false };
        Range upper { middle + 1, range.high, false, range.highRead };
        if (!range.lowRead && !range.highRead && range.low < 0 && range.high > 0) {
            // Nothing read at either end: keys count up from 1, so the search starts there. Split
            // at 0: the keys from 1 up are searched first, upward; those below 0 downward.
            lower.highRead = true;
            upper.lowRead = true;
            fromLow = false;
        }
        if (fromLow) {
            pending.push_back(upper);
            pending.push_back(lower);
        } else {
            pending.push_back(lower);
            pending.push_back(upper);
        }
    }
    if (!pending.empty() && !read.damaged)
        read.damaged = true;
    for (int64_t key : found) {
        sqlite3_bind_int64(one.get(), 1, key);
        int step = sqlite3_step(one.get());
        if (step == SQLITE_ROW)
            row(one.get());
        else if (step != SQLITE_DONE)
            noteFailure(step);
        sqlite3_reset(one.get());
    }
    return read;
}

void checkCellsOfEachPage(sqlite3* database)
{
    (void)sqlite3_exec(database, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);
}

bool isDamagedPagesError(const ns::Error& error)
{
    if (error.userInfo().get(DamagedPagesKey).isString())
        return true;
    auto& code = error.userInfo().get(SQLiteErrorKey);
    return code.isNumber() && (code.integerValue() & 0xff) == SQLITE_CORRUPT;
}

} // namespace cd
