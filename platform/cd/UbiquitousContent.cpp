/*
 * Keeps copies of one store on several devices alike by exchanging numbered property-list logs
 * through a shared folder. Temp triggers installed by setUp run inside a save and give a changed
 * row a global identifier, a clock stamp and a place in the outbox. exportPendingChanges turns the
 * outbox into one log file and only then clears it. importPeerLogs walks the other folders and has
 * applyLog write each log in a transaction of its own, with the triggers muted. The higher stamp
 * wins between two puts of an object, and a deletion wins over both.
 */
#include "cd/UbiquitousContent.h"

#include "cd/Errors.h"
#include "cd/Model.h"
#include "cd/SQLiteStore.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/PropertyListSerialization.h"
#include "ns/String.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <unistd.h>

namespace cd {

namespace {

    using Storage = RelationshipDescription::Storage;

    // Limits for logs read from the shared folder.
    constexpr size_t kMaxIdentifierLength = 128;

    std::mutex& hookLock()
    {
        static std::mutex s_lock; // Guards: midLogHook().
        return s_lock;
    }
    // Reach the hook only while holding hookLock(), as one thread may set it while another writes
    // a log.
    std::function<void()>& midLogHook()
    {
        static std::function<void()> s_hook;
        return s_hook;
    }

    ns::Error logError(const std::string& what) { return makeError(kPersistentStoreOperationError, what); }

    // Pads to sixteen digits, so log 1 is 0000000000000001.plist. Writer and reader both build
    // names here, and import asks for each number by its exact name instead of listing the folder,
    // so a change of the format would hide the logs already written.
    std::string logName(int64_t sequence)
    {
        char name[40];
        std::snprintf(name, sizeof name, "%016" PRId64 ".plist", sequence);
        return name;
    }

    // Checks strings that may come from other devices before they serve as entity names, global
    // identifiers or folder names. The bound is in bytes, so 128 pass and 129 do not, and a slash
    // is refused because it would make a path out of a name.
    bool isIdentifier(const ns::Value& value)
    {
        return value.isString() && !value.string().empty() && value.string().size() <= kMaxIdentifierLength
            && value.string().find('/') == std::string::npos;
    }

    // Makes an SQL literal by doubling each quote: it's becomes 'it''s'. Trigger bodies need
    // literals, since SQLite allows no bound parameters in them.
    std::string sqlString(const std::string& text)
    {
        std::string out = "'";
        for (char c : text) {
            out += c;
            if (c == '\'')
                out += '\'';
        }
        return out + "'";
    }

    // Binds by the attribute's type and not by the value's, so the value must already be of the
    // matching kind; acceptedValue sees to that for values from a log. Indexes begin at 1, as
    // SQLite counts them.
    void bindValue(sqlite3_stmt* statement, int index, const AttributeDescription& attribute, const ns::Value& value)
    {
        if (value.isNull()) {
            sqlite3_bind_null(statement, index);
            return;
        }
        switch (attribute.type()) {
        case AttributeType::Integer:
        case AttributeType::Boolean:
            sqlite3_bind_int64(statement, index, value.integerValue());
            return;
        case AttributeType::Real:
            sqlite3_bind_double(statement, index, value.doubleValue());
            return;
        case AttributeType::Date:
            sqlite3_bind_double(statement, index, value.date().timeIntervalSinceReferenceDate());
            return;
        case AttributeType::String:
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value need not
            // live until the statement is stepped.
            sqlite3_bind_text(statement, index, value.string().data(), int(value.string().size()), SQLITE_TRANSIENT);
            return;
        case AttributeType::Binary:
            sqlite3_bind_blob(statement, index, value.data().bytes(), int(value.data().length()), SQLITE_TRANSIENT);
            return;
        }
    }

    // Whether a value read from a log fits the attribute (after the attribute's own coercion).
    std::optional<ns::Value> acceptedValue(const AttributeDescription& attribute, const ns::Value& value)
    {
        // The kind is checked before coercion, so a string such as "12" is turned down for an
        // Integer attribute and not converted. Any number passes this step for the numeric types,
        // Boolean included, but what coerce makes of it must still satisfy accepts.
        switch (attribute.type()) {
        case AttributeType::Integer:
        case AttributeType::Boolean:
        case AttributeType::Real:
            if (!value.isNumber())
                return std::nullopt;
            break;
        case AttributeType::Date:
            if (!value.isDate())
                return std::nullopt;
            break;
        case AttributeType::String:
            if (!value.isString())
                return std::nullopt;
            break;
        case AttributeType::Binary:
            if (!value.isData())
                return std::nullopt;
            break;
        }
        auto coerced = attribute.coerce(value);
        if (!attribute.accepts(coerced))
            return std::nullopt;
        return coerced;
    }

    // _ubiq_state is held to one row with the local clock and the next log's number, and OR IGNORE
    // leaves both as they are when the store is opened again. The partial index allows one live
    // identifier per row while deleted ones stay behind as tombstones, even several with the same
    // key. AUTOINCREMENT keeps outbox numbers rising after the outbox was emptied. _ubiq_peers
    // holds the number of the last log applied from each peer folder.
    const char* kSchema = "CREATE TABLE IF NOT EXISTS _ubiq_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
                          "clock INTEGER NOT NULL, nextLog INTEGER NOT NULL);"
                          "INSERT OR IGNORE INTO _ubiq_state (id, clock, nextLog) VALUES (1, 0, 1);"
                          "CREATE TABLE IF NOT EXISTS _ubiq_ids (gid TEXT PRIMARY KEY, entity TEXT NOT NULL, "
                          "pk INTEGER NOT NULL, clock INTEGER NOT NULL, device TEXT NOT NULL, "
                          "deleted INTEGER NOT NULL DEFAULT 0);"
                          "CREATE UNIQUE INDEX IF NOT EXISTS _ubiq_ids_row ON _ubiq_ids (entity, pk) WHERE deleted = 0;"
                          "CREATE TABLE IF NOT EXISTS _ubiq_outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "gid TEXT NOT NULL);"
                          "CREATE TABLE IF NOT EXISTS _ubiq_peers (device TEXT PRIMARY KEY, lastLog INTEGER NOT NULL);";

} // namespace

// The inverse of parseChangeLog, so the two must change together. The version lets a reader turn
// down a layout it does not know. A deletion carries only the object's identity and stamp, since
// nothing of the row is left to send.
ns::Value ChangeLog::propertyList() const
{
    ns::Array changes;
    for (auto& entry : entries) {
        ns::Dictionary change;
        change.set("op", entry.kind == ChangeLogEntry::Kind::Put ? "put" : "delete");
        change.set("entity", entry.entity);
        change.set("gid", entry.globalID);
        change.set("clock", static_cast<long long>(entry.clock));
        change.set("device", entry.device);
        if (entry.kind == ChangeLogEntry::Kind::Put) {
            change.set("attributes", entry.attributes);
            change.set("toOne", entry.toOne);
            change.set("toMany", entry.toMany);
        }
        changes.push_back(ns::Value(std::move(change)));
    }
    ns::Dictionary log;
    log.set("version", 1);
    // This names the log's folder, which stands for a device and one store file, while the device
    // of a change is the one in that change's stamp.
    log.set("device", device);
    log.set("sequence", static_cast<long long>(sequence));
    log.set("changes", ns::Value(std::move(changes)));
    return ns::Value(std::move(log));
}

// The log may come from another device, so its size, kinds and identifiers are checked here, and
// the first bad item fails the whole log instead of dropping one change. Attribute values are not
// compared with the model yet; applyLog does that through acceptedValue.
ns::ErrorOr<ChangeLog> parseChangeLog(const ns::Data& data)
{
    if (data.length() > UbiquitousContent::kMaxLogBytes)
        return logError("The change log is too large.");
    auto plist = ns::PropertyListSerialization::propertyListWithData(data);
    if (plist.isError())
        return logError("The change log is not a property list: " + plist.error().localizedDescription());
    auto& root = plist.value();
    if (!root.isDictionary())
        return logError("The change log is not a dictionary.");
    auto& dictionary = root.dictionary();
    if (!dictionary.get("version").isInteger() || dictionary.get("version").integerValue() != 1)
        return logError("The change log has an unknown version.");
    ChangeLog log;
    auto& device = dictionary.get("device");
    auto& sequence = dictionary.get("sequence");
    auto& changes = dictionary.get("changes");
    // Log numbers start at 1, because importPeerLogs uses 0 for a peer with no log applied yet.
    if (!isIdentifier(device) || !sequence.isInteger() || sequence.integerValue() < 1 || !changes.isArray())
        return logError("The change log's header is malformed.");
    log.device = device.string();
    log.sequence = sequence.integerValue();
    for (auto& item : changes.array()) {
        if (!item.isDictionary())
            return logError("A change of the log is not a dictionary.");
        auto& change = item.dictionary();
        ChangeLogEntry entry;
        auto& op = change.get("op");
        if (!op.isString() || (op.string() != "put" && op.string() != "delete"))
            return logError("A change of the log has an unknown operation.");
        entry.kind = op.string() == "put" ? ChangeLogEntry::Kind::Put : ChangeLogEntry::Kind::Delete;
        auto& entity = change.get("entity");
        auto& gid = change.get("gid");
        auto& clock = change.get("clock");
        auto& changeDevice = change.get("device");
        // A negative clock is refused: the local clock starts at 0 and only rises.
        if (!isIdentifier(entity) || !isIdentifier(gid) || !clock.isInteger() || clock.integerValue() < 0
            || !isIdentifier(changeDevice))
            return logError("A change of the log is malformed.");
        entry.entity = entity.string();
        entry.globalID = gid.string();
        entry.clock = clock.integerValue();
        entry.device = changeDevice.string();
        if (entry.kind == ChangeLogEntry::Kind::Put) {
            // A null section passes and leaves the entry's dictionary empty, while any other kind
            // but a dictionary fails the log. applyLog takes an empty section to mean null
            // attributes or no links.
            for (const char* key : { "attributes", "toOne", "toMany" }) {
                auto& value = change.get(key);
                if (!value.isNull() && !value.isDictionary())
                    return logError(std::string("A change's ") + key + " is not a dictionary.");
            }
            if (change.get("attributes").isDictionary())
                entry.attributes = change.get("attributes").dictionary();
            if (change.get("toOne").isDictionary()) {
                entry.toOne = change.get("toOne").dictionary();
                // applyLog calls string() and array() on the targets without asking their kind, so
                // a wrong kind has to be caught here.
                for (auto& [name, target] : entry.toOne) {
                    if (!isIdentifier(target))
                        return logError("A change's relationship " + name + " is malformed.");
                }
            }
            if (change.get("toMany").isDictionary()) {
                entry.toMany = change.get("toMany").dictionary();
                for (auto& [name, targets] : entry.toMany) {
                    if (!targets.isArray())
                        return logError("A change's relationship " + name + " is malformed.");
                    for (auto& target : targets.array()) {
                        if (!isIdentifier(target))
                            return logError("A change's relationship " + name + " is malformed.");
                    }
                }
            }
        }
        log.entries.push_back(std::move(entry));
    }
    return log;
}

// Object IDs go out as URI strings. All three keys are set even when their list is empty.
ns::Dictionary ImportedChanges::userInfo() const
{
    auto uris = [](const std::vector<ObjectID>& ids) {
        ns::Array out;
        for (auto& id : ids)
            out.push_back(ns::Value(id.uriRepresentation()));
        return ns::Value(std::move(out));
    };
    ns::Dictionary info;
    info.set("inserted", uris(inserted));
    info.set("updated", uris(updated));
    info.set("deleted", uris(deleted));
    return info;
}

// Takes the same lock under which writeLogFile copies the hook, so it can be set while another
// thread exports.
void UbiquitousContent::setMidLogHookForTesting(std::function<void()> hook)
{
    std::lock_guard guard(hookLock());
    midLogHook() = std::move(hook);
}

UbiquitousContent::UbiquitousContent(SQLiteStore& store)
    : m_store(store)
    , m_folder(store.options().ubiquitousContentURL)
    , m_device(store.options().ubiquitousPeerID)
{
}

UbiquitousContent::~UbiquitousContent() = default;

// Each store file logs into a folder of its own: a device whose store was made anew starts its
// logs from 1 again, and other devices must not take those for logs they already applied.
std::string UbiquitousContent::ownFolderName() const { return m_device + "~" + m_store.identifier(); }

std::string UbiquitousContent::ownFolder() const
{
    return ns::stringByAppendingPathComponent(m_folder, ownFolderName());
}

// Checks the options before anything is created on disk. The result keeps a reference to the
// store, so the store must outlive it. When setUp fails, the new object is destroyed and only the
// error is handed out.
ns::ErrorOr<std::unique_ptr<UbiquitousContent>> UbiquitousContent::attach(SQLiteStore& store)
{
    auto& options = store.options();
    if (options.ubiquitousContentURL.empty() || !isIdentifier(ns::Value(options.ubiquitousPeerID)))
        return logError("A ubiquitous store needs a content folder and a device identifier.");
    std::unique_ptr<UbiquitousContent> content(new UbiquitousContent(store));
    NS_TRY(content->setUp());
    return content;
}

// The order matters: first the folder, then the tables in one transaction, then the triggers that
// write to those tables, and last the export of what an earlier run left in the outbox. The steps
// can be repeated on a store that was set up before, as the statements create or insert only what
// is missing.
ns::ErrorOr<void> UbiquitousContent::setUp()
{
    NS_TRY(ns::FileManager::defaultManager().createDirectoryAtPath(ownFolder(), ns::IntermediateDirectories::Yes));
    // IMMEDIATE takes the write lock at once, so a file locked by another writer fails here and
    // not halfway through the schema.
    NS_TRY(m_store.exec("BEGIN IMMEDIATE"));
    auto created = m_store.exec(kSchema);
    if (!created.isError())
        created = m_store.exec("COMMIT");
    if (created.isError()) {
        (void)m_store.exec("ROLLBACK");
        return created.error();
    }

    // The recording runs inside each save's own transaction, so a change is either saved and
    // recorded or neither. Imports turn it off through the mute table. The triggers belong to
    // this connection only: a store opened without its content name records nothing.
    std::string sql = "CREATE TEMP TABLE IF NOT EXISTS _ubiq_mute (on_ INTEGER);";
    std::string device = sqlString(m_device);
    // Opens a trigger's body and raises the clock once for each changed row. From clock 7, a save
    // that inserts one row and updates two others leaves the clock at 10, with the rows stamped 8,
    // 9 and 10.
    std::string unmuted = " WHEN NOT EXISTS (SELECT 1 FROM temp._ubiq_mute) BEGIN "
                          "UPDATE _ubiq_state SET clock = clock + 1; ";
    // Builds the trigger statements that mark a row as changed: give it a random 128-bit
    // identifier if it has no live one, stamp it with the clock just raised and this device, and
    // queue its identifier. The clock of 0 in the insert is overwritten by the second statement. A
    // row saved before recording began gets its identifier this way at its first change.
    auto touch = [&](const std::string& entity, const std::string& key) {
        std::string name = sqlString(entity);
        return "INSERT INTO _ubiq_ids (gid, entity, pk, clock, device, deleted) SELECT lower(hex(randomblob(16))), "
            + name + ", " + key + ", 0, " + device
            + ", 0 WHERE NOT EXISTS (SELECT 1 FROM _ubiq_ids WHERE entity = " + name + " AND pk = " + key
            + " AND deleted = 0); " + "UPDATE _ubiq_ids SET clock = (SELECT clock FROM _ubiq_state), device = " + device
            + " WHERE entity = " + name + " AND pk = " + key + " AND deleted = 0; "
            + "INSERT INTO _ubiq_outbox (gid) SELECT gid FROM _ubiq_ids WHERE entity = " + name + " AND pk = " + key
            + " AND deleted = 0; ";
    };
    for (auto& entity : m_store.model().entities()) {
        std::string table = "main." + quoteIdentifier(entity->name());
        std::string name = sqlString(entity->name());
        // quoteIdentifier ends the name with a quote, which substr cuts off below so that the
        // suffix lands inside it: "_ubiq_Note" becomes "_ubiq_Note_ins".
        std::string prefix = "CREATE TEMP TRIGGER IF NOT EXISTS " + quoteIdentifier("_ubiq_" + entity->name());
        sql += prefix.substr(0, prefix.size() - 1) + "_ins\" AFTER INSERT ON " + table + unmuted
            + touch(entity->name(), "NEW.\"_pk\"") + "END;";
        sql += prefix.substr(0, prefix.size() - 1) + "_upd\" AFTER UPDATE ON " + table + unmuted
            + touch(entity->name(), "NEW.\"_pk\"") + "END;";
        // The outbox row is added before the identifier is marked deleted. Both statements look
        // for deleted = 0, so the other order would queue nothing. A row that has no identifier
        // queues nothing either.
        sql += prefix.substr(0, prefix.size() - 1) + "_del\" AFTER DELETE ON " + table + unmuted
            + "INSERT INTO _ubiq_outbox (gid) SELECT gid FROM _ubiq_ids WHERE entity = " + name
            + " AND pk = OLD.\"_pk\" AND deleted = 0; "
            + "UPDATE _ubiq_ids SET deleted = 1, clock = (SELECT clock FROM _ubiq_state), device = " + device
            + " WHERE entity = " + name + " AND pk = OLD.\"_pk\" AND deleted = 0; END;";
        for (auto& relationship : entity->relationships()) {
            // A foreign key is a column of the entity's own table, so the update trigger above
            // already covers it.
            if (relationship.storage() != Storage::JoinTable || !relationship.isJoinTableOwner())
                continue;
            // A change of a many-to-many relationship is a change of its owner's side.
            std::string join = "main." + quoteIdentifier(relationship.joinTable());
            std::string joinPrefix = "CREATE TEMP TRIGGER IF NOT EXISTS \"_ubiq_" + relationship.joinTable();
            sql += joinPrefix + "_ins\" AFTER INSERT ON " + join + unmuted + touch(entity->name(), "NEW.\"_src\"")
                + "END;";
            // If the owner's own deletion comes before that of its links, touch would find no live
            // identifier and make a new one for a row that is gone. The extra condition on
            // _ubiq_ids rules that out.
            sql += joinPrefix + "_del\" AFTER DELETE ON " + join
                + " WHEN NOT EXISTS (SELECT 1 FROM temp._ubiq_mute) AND EXISTS (SELECT 1 FROM _ubiq_ids WHERE entity = "
                + name + " AND pk = OLD.\"_src\" AND deleted = 0) BEGIN UPDATE _ubiq_state SET clock = clock + 1; "
                + touch(entity->name(), "OLD.\"_src\"") + "END;";
        }
    }
    NS_TRY(m_store.exec(sql));
    // A process that ended between its commit and its log writes the log now.
    return exportPendingChanges();
}

// Answers an empty string when the row has no live identifier; collectPending then leaves the link
// out of the log.
ns::ErrorOr<std::string> UbiquitousContent::globalIDFor(const std::string& entity, int64_t key)
{
    auto select = NS_TRY(m_store.statement("SELECT gid FROM _ubiq_ids WHERE entity = ? AND pk = ? AND deleted = 0"));
    sqlite3_bind_text(select, 1, entity.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(select, 2, key);
    std::string gid;
    int step = sqlite3_step(select);
    if (step == SQLITE_ROW)
        gid = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    else if (step != SQLITE_DONE)
        return m_store.sqliteError("reading the global identifiers failed");
    return gid;
}

// Answers 0, which stands for no row as in StoreRow::toOneKeys, when the identifier is unknown,
// deleted or belongs to another entity.
ns::ErrorOr<int64_t> UbiquitousContent::keyFor(const std::string& entity, const std::string& globalID)
{
    auto select = NS_TRY(m_store.statement("SELECT pk FROM _ubiq_ids WHERE gid = ? AND entity = ? AND deleted = 0"));
    sqlite3_bind_text(select, 1, globalID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(select, 2, entity.c_str(), -1, SQLITE_TRANSIENT);
    int step = sqlite3_step(select);
    if (step == SQLITE_ROW)
        return sqlite3_column_int64(select, 0);
    if (step != SQLITE_DONE)
        return m_store.sqliteError("reading the global identifiers failed");
    return int64_t(0);
}

// Makes at most one entry per object, however often it changed, with the row as it is now and not
// as it was at each change. With outbox rows 1 for A, 2 for B and 3 for A, the log has A and then
// B, in the order they were first queued, and lastOutboxRow becomes 3. It stays 0 only when the
// outbox is empty, as its numbers start at 1.
ns::ErrorOr<ChangeLog> UbiquitousContent::collectPending(int64_t& lastOutboxRow)
{
    ChangeLog log;
    log.device = ownFolderName();
    lastOutboxRow = 0;
    auto pending = NS_TRY(
        m_store.statement("SELECT o.gid, MAX(o.seq), i.entity, i.pk, i.clock, i.device, i.deleted FROM _ubiq_outbox o "
                          "JOIN _ubiq_ids i ON i.gid = o.gid GROUP BY o.gid ORDER BY MIN(o.seq)"));
    struct Pending {
        std::string gid, entity, device;
        int64_t key, clock;
        bool deleted;
    };
    // The rows are copied out first, because column text is valid only until the next step and the
    // loop below runs statements of its own.
    std::vector<Pending> rows;
    int step;
    while ((step = sqlite3_step(pending)) == SQLITE_ROW) {
        auto text = [&](int column) {
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(pending, column)));
        };
        rows.push_back({ text(0), text(2), text(5), sqlite3_column_int64(pending, 3), sqlite3_column_int64(pending, 4),
            sqlite3_column_int64(pending, 6) != 0 });
        lastOutboxRow = std::max<int64_t>(lastOutboxRow, sqlite3_column_int64(pending, 1));
    }
    if (step != SQLITE_DONE)
        return m_store.sqliteError("reading the pending changes failed");
    // Rows of the outbox whose identifier went away entirely count as written too.
    auto maximum = NS_TRY(m_store.statement("SELECT IFNULL(MAX(seq), 0) FROM _ubiq_outbox"));
    if (sqlite3_step(maximum) == SQLITE_ROW)
        lastOutboxRow = std::max<int64_t>(lastOutboxRow, sqlite3_column_int64(maximum, 0));

    for (auto& row : rows) {
        // An entity the model lacks gives no entry, yet its outbox rows still count in
        // lastOutboxRow and are cleared with the rest.
        auto* entity = m_store.model().entity(row.entity);
        if (!entity)
            continue;
        ChangeLogEntry entry;
        entry.entity = row.entity;
        entry.globalID = row.gid;
        entry.clock = row.clock;
        entry.device = row.device;
        if (row.deleted) {
            entry.kind = ChangeLogEntry::Kind::Delete;
            log.entries.push_back(std::move(entry));
            continue;
        }
        StoreRow stored;
        if (!NS_TRY(m_store.loadRow(*entity, row.key, stored)))
            continue;
        for (auto& attribute : entity->attributes()) {
            // Nulls are left out, and applyLog writes null for an attribute it does not find, so a
            // cleared value still reaches the other devices.
            auto& value = stored.attributes[attribute.index()];
            if (!attribute.isTransient() && !value.isNull())
                entry.attributes.set(attribute.name(), value);
        }
        // Links travel as global identifiers, since row keys are handed out by each store file for
        // itself and mean nothing in another one. A target without an identifier is left out.
        for (auto& relationship : entity->relationships()) {
            if (relationship.storage() == Storage::ForeignKey) {
                if (int64_t key = stored.toOneKeys[relationship.index()]) {
                    auto gid = NS_TRY(globalIDFor(relationship.destination().name(), key));
                    if (!gid.empty())
                        entry.toOne.set(relationship.name(), gid);
                }
            } else if (relationship.storage() == Storage::JoinTable && relationship.isJoinTableOwner()) {
                ns::Array targets;
                for (int64_t key : NS_TRY(m_store.relatedKeys(relationship, row.key))) {
                    auto gid = NS_TRY(globalIDFor(relationship.destination().name(), key));
                    if (!gid.empty())
                        targets.push_back(ns::Value(gid));
                }
                // Carries all of the owner's links and not just the changed ones, because applyLog
                // replaces the whole list. An empty list tells the reader to remove the links it
                // has.
                entry.toMany.set(relationship.name(), ns::Value(std::move(targets)));
            }
        }
        log.entries.push_back(std::move(entry));
    }
    return log;
}

ns::ErrorOr<void> UbiquitousContent::writeLogFile(const std::string& path, const ns::Data& data)
{
    // Written beside its final name and renamed once complete and on disk, so a reader never
    // sees half a log, whenever this process ends.
    std::string temporary = ns::stringByAppendingPathComponent(
        ns::stringByDeletingLastPathComponent(path), "." + ns::lastPathComponent(path) + ".tmp");
    // O_TRUNC clears a temporary file that an interrupted run left behind. The leading dot and the
    // added ending keep its name apart from those logName makes, so import does not ask for it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ns::FileManager::errorForPOSIXError(errno, temporary, true);
    // The caller passes the error number in, because close and unlink may change errno before the
    // error is made.
    auto fail = [&](int error) -> ns::ErrorOr<void> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return ns::FileManager::errorForPOSIXError(error, temporary, true);
    };
    auto writeAll = [&](const uint8_t* bytes, size_t length) -> int {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated, and one that writes nothing is reported as EIO, which
        // keeps the loop from running forever.
        while (length) {
            ssize_t written = ::write(fd, bytes, length);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return written < 0 ? errno : EIO;
            bytes += written;
            length -= size_t(written);
        }
        return 0;
    };
    // Written in two parts so that a test's hook can run while the file is incomplete: 101 bytes
    // go out as 50 and then 51.
    size_t half = data.length() / 2;
    if (int error = writeAll(data.bytes(), half))
        return fail(error);
    {
        std::function<void()> hook;
        {
            // Copied under the lock and called without it, so the hook may itself call
            // setMidLogHookForTesting without a deadlock.
            std::lock_guard guard(hookLock());
            hook = midLogHook();
        }
        if (hook)
            hook();
    }
    if (int error = writeAll(data.bytes() + half, data.length() - half))
        return fail(error);
    if (::fsync(fd) != 0)
        return fail(errno);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return ns::FileManager::errorForPOSIXError(error, path, true);
    }
    return {};
}

// Writes the outbox as the log numbered nextLog, then clears it and raises the number in one
// transaction. The file has to come first: if the outbox were cleared first, a process ending in
// between would lose the changes. After an error the outbox keeps its rows, so a later call takes
// them up again.
ns::ErrorOr<void> UbiquitousContent::exportPendingChanges()
{
    int64_t lastOutboxRow = 0;
    auto log = NS_TRY(collectPending(lastOutboxRow));
    if (lastOutboxRow == 0)
        return {};
    auto next = NS_TRY(m_store.statement("SELECT nextLog FROM _ubiq_state WHERE id = 1"));
    if (sqlite3_step(next) != SQLITE_ROW)
        return m_store.sqliteError("reading the log number failed");
    log.sequence = sqlite3_column_int64(next, 0);
    // Ends the read, so this query is no longer open when the write transaction begins.
    sqlite3_reset(next);
    // The outbox can have rows and still give no entries, for example when they all belong to an
    // entity the model lacks. Then no file is written and nextLog stays as it is, because readers
    // stop at the first missing number and a gap would hold back every later log.
    if (!log.entries.empty()) {
        auto data = NS_TRY(
            ns::PropertyListSerialization::dataWithPropertyList(log.propertyList(), ns::PropertyListFormat::Binary));
        // setUp made this folder already, but a shared folder can lose it while the store is open.
        NS_TRY(ns::FileManager::defaultManager().createDirectoryAtPath(ownFolder(), ns::IntermediateDirectories::Yes));
        NS_TRY(writeLogFile(ns::stringByAppendingPathComponent(ownFolder(), logName(log.sequence)), data));
    }
    // Should the process end before this commit, the same changes are written again under the same
    // number at the next start, which readers that already have it skip.
    NS_TRY(m_store.exec("BEGIN IMMEDIATE"));
    // Bounded by lastOutboxRow, so changes saved after collectPending read the outbox stay queued
    // for the next log.
    std::string sql = "DELETE FROM _ubiq_outbox WHERE seq <= " + std::to_string(lastOutboxRow) + ";";
    if (!log.entries.empty())
        sql += "UPDATE _ubiq_state SET nextLog = nextLog + 1;";
    auto done = m_store.exec(sql);
    if (!done.isError())
        done = m_store.exec("COMMIT");
    if (done.isError())
        (void)m_store.exec("ROLLBACK");
    return done;
}

// Applies each peer's logs from the number after the last one applied and gathers what they
// changed. A missing content folder means there are no peers, not an error. Peers come in the
// order the folder lists them, which need not match the order of the changes; the stamps settle
// which put of an object stays.
ns::ErrorOr<ImportedChanges> UbiquitousContent::importPeerLogs()
{
    ImportedChanges changes;
    auto& files = ns::FileManager::defaultManager();
    if (!files.fileExistsAtPath(m_folder))
        return changes;
    auto peers = NS_TRY(files.contentsOfDirectoryAtPath(m_folder));
    for (auto& peer : peers) {
        // Only this store file's folder is passed over. One that the same device filled from
        // another store file has a different name and is read like any peer's.
        if (peer == ownFolderName() || !isIdentifier(ns::Value(peer)) || peer.front() == '.')
            continue;
        std::string peerFolder = ns::stringByAppendingPathComponent(m_folder, peer);
        bool isDirectory = false;
        if (!files.fileExistsAtPath(peerFolder, &isDirectory) || !isDirectory)
            continue;
        auto last = NS_TRY(m_store.statement("SELECT lastLog FROM _ubiq_peers WHERE device = ?"));
        sqlite3_bind_text(last, 1, peer.c_str(), -1, SQLITE_TRANSIENT);
        // A folder not seen before counts as 0, so its log 1 is asked for first; with 5 applied,
        // the loop begins at 6.
        int64_t applied = sqlite3_step(last) == SQLITE_ROW ? sqlite3_column_int64(last, 0) : 0;
        // Gives the statement back, which resets it, before the write transactions below.
        last = {};
        // Logs are applied in their order and stop at the first one missing (not arrived yet)
        // or unreadable (tried again next time); nothing after it is applied before it.
        for (int64_t sequence = applied + 1;; ++sequence) {
            std::string path = ns::stringByAppendingPathComponent(peerFolder, logName(sequence));
            if (!files.fileExistsAtPath(path))
                break;
            // Another device wrote the log: only a regular file within the bound is read.
            auto contents = files.contentsOfRegularFileAtPath(path, kMaxLogBytes);
            if (contents.isError()) {
                ns::log("Ubiquitous import: %@", contents.error().localizedDescription());
                break;
            }
            auto log = parseChangeLog(contents.value());
            // The header must name the folder and the number the file was found under, so a log
            // copied or renamed to another place is not applied there.
            if (log.isError() || log.value().device != peer || log.value().sequence != sequence) {
                ns::log("Ubiquitous import: the log %@ is unreadable: %@", path,
                    log.isError() ? log.error().localizedDescription() : std::string("its header names another log"));
                break;
            }
            // Hides the number of the same name, which the loop needs only for its start. The
            // lists are merged into the result after the commit, so a log that is rolled back
            // reports nothing.
            ImportedChanges applied;
            NS_TRY(m_store.exec("BEGIN IMMEDIATE"));
            auto done = applyLog(log.value(), applied);
            // Whatever failed, the mute table must end up empty, or this connection's later saves
            // would go unrecorded. The same holds when the commit fails.
            if (done.isError()) {
                (void)m_store.exec("ROLLBACK");
                (void)m_store.exec("DELETE FROM temp._ubiq_mute");
                return done.error();
            }
            if (auto committed = m_store.exec("COMMIT"); committed.isError()) {
                (void)m_store.exec("ROLLBACK");
                (void)m_store.exec("DELETE FROM temp._ubiq_mute");
                return committed.error();
            }
            // The lists are joined as they are, so an object inserted by one log and updated by a
            // later one appears in both inserted and updated.
            for (auto list : { &ImportedChanges::inserted, &ImportedChanges::updated, &ImportedChanges::deleted })
                (changes.*list).insert((changes.*list).end(), (applied.*list).begin(), (applied.*list).end());
        }
    }
    return changes;
}

// Needs the caller's transaction, which must be rolled back on an error. The triggers are muted
// from the first statement to the last, so imported rows are not queued for export and keep the
// sender's stamp. The first pass settles each entry by its stamp and writes deletions and
// attributes; the second sets the links. The peer's log number is written in the same transaction,
// so the changes and the number are kept together or not at all.
ns::ErrorOr<void> UbiquitousContent::applyLog(const ChangeLog& log, ImportedChanges& changes)
{
    NS_TRY(m_store.exec("INSERT INTO temp._ubiq_mute VALUES (1)"));
    auto stampOf = NS_TRY(m_store.statement("SELECT entity, pk, clock, device, deleted FROM _ubiq_ids WHERE gid = ?"));
    int64_t highestClock = 0;
    struct Applied {
        const ChangeLogEntry* entry;
        const EntityDescription* entity;
        int64_t key;
    };
    // Holds just the puts that won, so the second pass leaves the links of the others alone. The
    // pointers go into log.entries, which must not change while this runs.
    std::vector<Applied> puts;
    for (auto& entry : log.entries) {
        auto* entity = m_store.model().entity(entry.entity);
        if (!entity)
            continue; // an entity of a later model: not ours to keep
        // Taken before an entry can be passed over for its stamp, so the local clock also moves
        // past changes that lost. With a local clock of 4 and a highest of 9, the clock becomes 9
        // and the next local change is stamped 10.
        highestClock = std::max(highestClock, entry.clock);
        // The entity check below can end a turn with the statement still on its row, and SQLite
        // refuses to bind to a statement in progress, so each turn begins with a reset.
        sqlite3_reset(stampOf);
        sqlite3_bind_text(stampOf, 1, entry.globalID.c_str(), -1, SQLITE_TRANSIENT);
        int step = sqlite3_step(stampOf);
        if (step != SQLITE_ROW && step != SQLITE_DONE)
            return m_store.sqliteError("reading the global identifiers failed");
        bool known = step == SQLITE_ROW;
        std::string knownEntity, knownDevice;
        int64_t knownKey = 0, knownClock = 0;
        bool knownDeleted = false;
        if (known) {
            // Copied into strings, because the column text is gone after the reset below.
            knownEntity = reinterpret_cast<const char*>(sqlite3_column_text(stampOf, 0));
            knownKey = sqlite3_column_int64(stampOf, 1);
            knownClock = sqlite3_column_int64(stampOf, 2);
            knownDevice = reinterpret_cast<const char*>(sqlite3_column_text(stampOf, 3));
            knownDeleted = sqlite3_column_int64(stampOf, 4) != 0;
            if (knownEntity != entry.entity)
                continue; // one identifier cannot name objects of two entities
        }
        sqlite3_reset(stampOf);
        // A deletion wins over every change of the same object, so every copy ends without it.
        if (known && knownDeleted)
            continue;
        // Clocks are compared first and devices only on a tie, so two devices that compare the
        // same stamps pick the same winner: (5, "b") beats (5, "a"), and (9, "a") beats both. An
        // equal stamp is not newer, so a change that is already here is not written again.
        bool newer = !known || std::tie(entry.clock, entry.device) > std::tie(knownClock, knownDevice);
        // newer is not asked in this branch: a deletion stamped 3 removes a row stamped 8.
        if (entry.kind == ChangeLogEntry::Kind::Delete) {
            if (!known) {
                // An object not known here still gets a tombstone, with key 0 as it has no row.
                // Without it, a put of the same object read later from another peer would bring
                // the object back.
                auto tombstone = NS_TRY(m_store.statement(
                    "INSERT INTO _ubiq_ids (gid, entity, pk, clock, device, deleted) VALUES (?, ?, 0, ?, ?, 1)"));
                sqlite3_bind_text(tombstone, 1, entry.globalID.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(tombstone, 2, entry.entity.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(tombstone, 3, entry.clock);
                sqlite3_bind_text(tombstone, 4, entry.device.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(tombstone) != SQLITE_DONE)
                    return m_store.sqliteError("recording a deletion failed");
                continue;
            }
            NS_TRY(m_store.exec(
                "DELETE FROM " + quoteIdentifier(entity->name()) + " WHERE \"_pk\" = " + std::to_string(knownKey)));
            for (auto& relationship : entity->relationships()) {
                // Links go by the side this entity is on: the owner's key is in _src and the other
                // side's in _dst.
                if (relationship.storage() == Storage::JoinTable)
                    NS_TRY(m_store.exec("DELETE FROM " + quoteIdentifier(relationship.joinTable())
                        + (relationship.isJoinTableOwner() ? " WHERE \"_src\" = " : " WHERE \"_dst\" = ")
                        + std::to_string(knownKey)));
            }
            // Nothing may keep pointing at the removed row.
            for (auto& other : m_store.model().entities()) {
                for (auto& relationship : other->relationships()) {
                    // The link is a column of the other row, so clearing it changes that row and
                    // raises its version too.
                    if (relationship.storage() == Storage::ForeignKey && &relationship.destination() == entity)
                        NS_TRY(m_store.exec("UPDATE " + quoteIdentifier(other->name())
                            + " SET \"_opt\" = \"_opt\" + 1, " + quoteIdentifier(relationship.name()) + " = NULL WHERE "
                            + quoteIdentifier(relationship.name()) + " = " + std::to_string(knownKey)));
                }
            }
            // The identifier stays in the table with the deletion's own stamp; the knownDeleted
            // check above relies on it to turn later puts away.
            auto mark
                = NS_TRY(m_store.statement("UPDATE _ubiq_ids SET deleted = 1, clock = ?, device = ? WHERE gid = ?"));
            sqlite3_bind_int64(mark, 1, entry.clock);
            sqlite3_bind_text(mark, 2, entry.device.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(mark, 3, entry.globalID.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(mark) != SQLITE_DONE)
                return m_store.sqliteError("recording a deletion failed");
            changes.deleted.push_back(ObjectID::permanent(*entity, m_store.token(), knownKey));
            continue;
        }
        if (!newer)
            continue;
        // The attributes first; relationships once every object of the log exists.
        std::vector<ns::Value> values;
        // The three texts grow in step with values, and their leading commas join them to the
        // fixed columns. For attributes title and count, columns is , "title", "count" and
        // placeholders is , ?, ? after the key and the row version.
        std::string columns, placeholders, assignments;
        for (auto& attribute : entity->attributes()) {
            if (attribute.isTransient())
                continue;
            ns::Value value;
            if (auto* given = entry.attributes.find(attribute.name())) {
                // One value of the wrong kind fails the whole log, and the caller's rollback takes
                // back the entries written before it.
                auto accepted = acceptedValue(attribute, *given);
                if (!accepted)
                    return logError(
                        "The log's value of " + entity->name() + "." + attribute.name() + " is of the wrong kind.");
                value = *accepted;
            }
            values.push_back(value);
            columns += ", " + quoteIdentifier(attribute.name());
            placeholders += ", ?";
            assignments += ", " + quoteIdentifier(attribute.name()) + " = ?";
        }
        int64_t key = knownKey;
        std::string sql;
        if (known) {
            sql = "UPDATE " + quoteIdentifier(entity->name()) + " SET \"_opt\" = \"_opt\" + 1" + assignments
                + " WHERE \"_pk\" = " + std::to_string(key);
        } else {
            // A new object gets a key of this store, since the sender's key is not in the log; the
            // global identifier is what ties the two rows together.
            key = NS_TRY(m_store.allocateKeys(*entity, 1));
            sql = "INSERT INTO " + quoteIdentifier(entity->name()) + " (\"_pk\", \"_opt\"" + columns + ") VALUES ("
                + std::to_string(key) + ", 1" + placeholders + ")";
        }
        auto write = NS_TRY(m_store.statement(sql));
        int index = 1;
        // index counts parameters from 1 and valueIndex counts values from 0. Both pass over
        // transient attributes, just as the loop that filled values did, or values would land in
        // the wrong columns.
        size_t valueIndex = 0;
        for (auto& attribute : entity->attributes()) {
            if (!attribute.isTransient())
                bindValue(write, index++, attribute, values[valueIndex++]);
        }
        if (sqlite3_step(write) != SQLITE_DONE)
            return m_store.sqliteError("importing a change failed");
        write = {};
        // Stores the sender's stamp and not a local one, so the same change compares alike on each
        // device. For a known object only the clock and device are replaced, as its entity and key
        // were matched above.
        auto stamp = NS_TRY(m_store.statement(
            "INSERT INTO _ubiq_ids (gid, entity, pk, clock, device, deleted) VALUES (?, ?, ?, ?, ?, 0) "
            "ON CONFLICT (gid) DO UPDATE SET clock = excluded.clock, device = excluded.device"));
        sqlite3_bind_text(stamp, 1, entry.globalID.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stamp, 2, entry.entity.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stamp, 3, key);
        sqlite3_bind_int64(stamp, 4, entry.clock);
        sqlite3_bind_text(stamp, 5, entry.device.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stamp) != SQLITE_DONE)
            return m_store.sqliteError("recording an imported change failed");
        // Given back here so that the next entry can take the cached statement again; one still in
        // use is not lent out.
        stamp = {};
        (known ? changes.updated : changes.inserted).push_back(ObjectID::permanent(*entity, m_store.token(), key));
        puts.push_back({ &entry, entity, key });
    }
    stampOf = {};
    for (auto& put : puts) {
        // Every stored relationship is set from the entry, even one the entry does not mention. A
        // to-one link without a target becomes NULL, and so does one whose identifier has no live
        // row here.
        for (auto& relationship : put.entity->relationships()) {
            if (relationship.storage() == Storage::ForeignKey) {
                int64_t target = 0;
                if (auto* gid = put.entry->toOne.find(relationship.name()))
                    target = NS_TRY(keyFor(relationship.destination().name(), gid->string()));
                NS_TRY(m_store.exec("UPDATE " + quoteIdentifier(put.entity->name()) + " SET "
                    + quoteIdentifier(relationship.name()) + " = " + (target ? std::to_string(target) : "NULL")
                    + " WHERE \"_pk\" = " + std::to_string(put.key)));
            } else if (relationship.storage() == Storage::JoinTable && relationship.isJoinTableOwner()) {
                auto table = quoteIdentifier(relationship.joinTable());
                // The list is replaced and not merged: the old links go first, so a link the
                // sender dropped does not stay behind. With no list in the entry, the owner ends
                // with no links.
                NS_TRY(m_store.exec("DELETE FROM " + table + " WHERE \"_src\" = " + std::to_string(put.key)));
                auto* gids = put.entry->toMany.find(relationship.name());
                if (!gids)
                    continue;
                for (auto& gid : gids->array()) {
                    // 0 means this store has no live row for the target; that link is left out and
                    // the rest of the list still goes in.
                    int64_t target = NS_TRY(keyFor(relationship.destination().name(), gid.string()));
                    if (target)
                        NS_TRY(m_store.exec("INSERT OR IGNORE INTO " + table + " (\"_src\", \"_dst\") VALUES ("
                            + std::to_string(put.key) + ", " + std::to_string(target) + ")"));
                }
            }
        }
    }
    // Local changes made after this import are ordered after everything it brought.
    NS_TRY(m_store.exec("UPDATE _ubiq_state SET clock = MAX(clock, " + std::to_string(highestClock) + ");"
        + "INSERT INTO _ubiq_peers (device, lastLog) VALUES (" + sqlString(log.device) + ", "
        + std::to_string(log.sequence) + ") ON CONFLICT (device) DO UPDATE SET lastLog = excluded.lastLog;"
        + "DELETE FROM temp._ubiq_mute;"));
    return {};
}

} // namespace cd
