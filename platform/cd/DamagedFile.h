#pragma once

#include "ns/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

// A store file that SQLite reports as damaged (or as no database at all) is set aside and made
// again, keeping what can still be read from it: the owners of SQLite files, the object store's and
// those that use SQLite directly, do it the same way with these steps.
namespace cd {

// SQLite's result code (primary or extended) says the file is damaged or is no database.
bool isDamageCode(int sqliteResultCode);
// An error of the object store, or one that carries SQLite's code, that says its file is damaged;
// or that a table of an open store is not there any more (see isMissingTableResult).
bool isDamageError(const ns::Error&);

// The result of a statement over a table the store made that is not there any more: its file was
// rewritten under it (replaced in place by a file of other tables, or emptied), which is damage too.
bool isMissingTableResult(sqlite3*, int sqliteResultCode);

// How a store looks at its file: by the status of its path, reading the file only when that
// changed since the last look that found nothing (before each save or event); or reading it whole
// (when the application goes to the background or quits, and on an error).
enum class FileLook { SinceLastLook, Whole };

// The file a store opened, told apart from whatever its path names later. A store whose file is
// deleted, replaced (by another file or a folder) or emptied while it runs would otherwise go on
// writing into a file nobody reads again; one written over or cut in place by another program
// would go on with pages of another file, or with none.
class OpenedFile {
public:
    OpenedFile() = default;
    // Remembers the file the path names now.
    static OpenedFile at(const std::string& path);
    // Remembers the file the path names now, which the connection opened, with its mark (see
    // markOpenedFile; 0 for none) and its length.
    static OpenedFile of(sqlite3*, const std::string& path, uint32_t mark);
    // What became of the file since: nothing while the path still names it, with its header.
    std::optional<std::string> change() const;
    // What another program did to the file the connection opened, at its own path: wrote another
    // SQLite file over it (the mark in its header is another), or cut it (shorter than it was seen,
    // or than its header counts). The length seen follows the file as it grows.
    std::optional<std::string> changeInPlace(sqlite3*);
    // change(), then changeInPlace() (with a connection): the file is read only when the status of
    // its path (inode, length, times) differs from the last look that found nothing, so that a
    // store can look before every write for the cost of one stat.
    std::optional<std::string> changeSinceLastLook(sqlite3*);
    std::optional<std::string> changeAt(sqlite3*, FileLook);
    // Gives a file cut or emptied under the connection the length it had: the pages the connection
    // still holds of the part cut off are only read again while the file is as long as the database
    // it holds (the rest reads as zeros, which is damage the copy steps over).
    void restoreLength(sqlite3*) const;

private:
    std::string m_path;
    uint64_t m_device { 0 };
    uint64_t m_inode { 0 };
    bool m_known { false };
    uint32_t m_mark { 0 };
    // The longest the file was seen: it never gets shorter while its store has it.
    int64_t m_length { 0 };
    struct Status {
        uint64_t device { 0 };
        uint64_t inode { 0 };
        int64_t size { 0 };
        int64_t modified { 0 };
        int64_t changed { 0 };
        bool operator==(const Status&) const = default;
    };
    std::optional<Status> m_lastLook;
};

// Gives the file the connection opened a mark of its own in SQLite's header (its application id),
// unless it has one, and writes it through to the file itself, so that another SQLite file written
// over it in place is told apart (OpenedFile::changeInPlace). Answers the mark, or 0 when the file
// does not carry it (a checkpoint another connection held back leaves it in the log only).
ns::ErrorOr<uint32_t> markOpenedFile(sqlite3*);

// Reads every page of the file the connection opened into its page cache, when the file is at most
// `budget` bytes long: what the connection holds is what it can still copy out once another program
// cut the file or wrote over it. The connection keeps those pages while no other connection writes.
// The read checks every page it passes: answers the first damage it met (a page that is no page of
// its b-tree, an overflow chain that leads nowhere, a cell out of its page), if any.
std::optional<std::string> holdOpenedFile(sqlite3*, int64_t budget);

// The application id in the header of the file the connection opened, as the file has it now (the
// log aside): a store that gives its file a mark of its own there tells it from another SQLite file
// written over it in place. 0 when there is none.
uint32_t applicationIDOfOpenedFile(sqlite3*);

// A damage error (as SQLite's "not a database") saying that the store's file changed under it.
ns::Error lostFileError(const std::string& path, const std::string& change);

class Context;

// The damage error for the store at `path` under the context, when its file changed while open.
std::optional<ns::Error> changedStoreFile(const Context&, const std::string& path, FileLook = FileLook::SinceLastLook);

// Copies what the connection reads (the file it opened, wherever that is now) to a new file at
// `copy`, replacing one there, with its indexes built again from its rows; its readable rows can
// then be kept as a damaged file's are.
ns::ErrorOr<void> copyOpenedDatabase(sqlite3*, const std::string& copy);

// Copies what the connection can still read of the file it opened to a new file at `copy`: the whole
// database when every page it needs is there (copyOpenedDatabase), or else its schema and, table by
// table, the rows it can read (from the pages it holds, its log and the file), stepping over a
// damaged stretch as keepReadableRows does. A table of keys handed out (the object store's) is
// raised past the rows copied. Fails when not even the schema could be read.
ns::ErrorOr<void> copyHeldDatabase(sqlite3*, const std::string& copy);

// Moves the file (or whatever is in its place, a folder too) and its log, shared-memory and
// rollback-journal files to PATH.damaged and its companions, replacing an earlier damaged copy,
// so that a new file can be made at PATH. Answers the path it was moved to.
ns::ErrorOr<std::string> setAsideDamagedFile(const std::string& path);

// Marks the file set aside at `aside` as one whose rows are not kept yet; keepReadableRows from it
// takes the mark away. A file so marked is never replaced by a later one set aside.
ns::ErrorOr<void> markUnread(const std::string& aside);
void forgetUnreadMark(const std::string& aside);
// The file set aside from `path` whose rows were not kept yet (its process ended first, or the disk
// had no room for them), when there is one.
std::optional<std::string> unreadAsideOf(const std::string& path);
// Keeps the readable rows of the file set aside from `path` that were not kept yet into the store
// now at `path` (keepReadableRows); nothing to do is no error.
ns::ErrorOr<size_t> readBackAside(const std::string& path);
// Undoes setAsideDamagedFile: whatever is at `path` now (a store made again that could not be
// finished) goes, and the file set aside goes back there with its companions.
ns::ErrorOr<void> putBackDamagedFile(const std::string& aside, const std::string& path);

// Copies every row that can still be read from the set-aside file into the table of the same name
// of the SQLite file at `path`, which its owner has made again with its tables: the columns both
// tables have, each row under its own key (a row of the new file with that key is replaced). A
// damaged stretch of a table is stepped over: rows after it are read from the table's end back.
// Rows the new table refuses are left out. A table of keys handed out (the object store's) is
// raised past the kept rows. Answers the number of rows kept; nothing kept is no error.
ns::ErrorOr<size_t> keepReadableRows(const std::string& aside, const std::string& path);

class Coordinator;
class SQLiteStore;
struct StoreOptions;

// The file at `path` failed to open as a store: sets it aside, adds a store made again at the path
// to the coordinator and keeps the rows that can still be read from the file set aside.
ns::ErrorOr<std::shared_ptr<SQLiteStore>> addStoreAgain(Coordinator&, const std::string& path, const StoreOptions&);

// Which files addWritableStore sets aside: those that fail to open as the store and those it could
// not write, or only the latter (a file that does not open is then left where it is, for its owner
// to explain).
enum class SetAsideFiles { UnopenedOrUnwritable, UnwritableOnly };

// Adds the store at `path` to the coordinator; a file that fails to open as the store, or that the
// store could not write (made read-only), is set aside and the store made again there, keeping its
// readable rows (addStoreAgain). `setAside` tells why, when it was. A file that cannot be written
// and cannot be set aside either (its folder takes no new files) fails with the error that it
// cannot be written.
ns::ErrorOr<std::shared_ptr<SQLiteStore>> addWritableStore(Coordinator&, const std::string& path, const StoreOptions&,
    std::optional<ns::Error>* setAside = nullptr, SetAsideFiles = SetAsideFiles::UnopenedOrUnwritable);

struct StoreMadeAgain {
    std::shared_ptr<Context> context;
    // Object IDs of the damaged store name the same objects in the new one by their keys:
    // ObjectID::permanent(entity, newStoreToken, key).
    uint64_t oldStoreToken { 0 };
    uint64_t newStoreToken { 0 };
};

// The store at `path` under a confined context reported damage: sets the file aside, adds a store
// made again at the path (with the model and options of the damaged one) to a new coordinator, keeps
// the readable rows, and carries the context's unsaved changes to a new context of the same merge
// policy: inserted objects are inserted again, changed and deleted ones are found by their keys.
// Attributes are carried, not relationships: the stores that do this keep flat records. The old
// context is not used any more.
ns::ErrorOr<StoreMadeAgain> makeStoreAgain(Context& damaged, const std::string& path);

} // namespace cd
