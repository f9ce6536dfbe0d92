#pragma once

#include "cd/Forward.h"
#include "cd/ObjectID.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cd {

// The did-import notification, posted by a coordinator with itself as object after another
// device's changes came into one of its ubiquitous stores. Its user info lists the changed objects
// under InsertedObjectsKey, UpdatedObjectsKey and DeletedObjectsKey as object ID URIs
// (ObjectID::uriRepresentation), which Context::mergeChangesFromUbiquitousImport merges.
inline constexpr const char* PersistentStoreDidImportUbiquitousContentChangesNotification
    = "NSPersistentStoreDidImportUbiquitousContentChangesNotification";

// One change of a change log: an object as it is after the change (put) or its removal (delete).
// Objects are named by a global identifier that every device's copy of the store shares; the
// stamp (a Lamport clock and the device that made the change) orders concurrent changes of one
// object the same way on every device, so all copies end with the same rows.
struct ChangeLogEntry {
    enum class Kind { Put, Delete };
    Kind kind { Kind::Put };
    std::string entity;
    std::string globalID;
    int64_t clock { 0 };
    std::string device;
    ns::Dictionary attributes; // stored attributes by name; a missing one is nil
    ns::Dictionary toOne; // relationship name -> global ID
    ns::Dictionary toMany; // many-to-many relationship name -> array of global IDs
};

struct ChangeLog {
    std::string device;
    int64_t sequence { 0 };
    std::vector<ChangeLogEntry> entries;

    ns::Value propertyList() const;
};

// Reads a change log written by another device. The file comes from a shared folder, so it is
// checked through: a malformed log is an error and nothing of it is used.
ns::ErrorOr<ChangeLog> parseChangeLog(const ns::Data&);

// What an import brought into a store.
struct ImportedChanges {
    std::vector<ObjectID> inserted;
    std::vector<ObjectID> updated;
    std::vector<ObjectID> deleted;

    bool empty() const { return inserted.empty() && updated.empty() && deleted.empty(); }
    ns::Dictionary userInfo() const;
};

// The ubiquitous side of an SQLite store opened with a content name: every committed save is
// recorded in the store's own transaction and then written as a change log into the content's
// folder of this device's store ("<peer ID>~<store identifier>"); other devices' logs are imported in order, each
// exactly once (the log's number is recorded in the same transaction as its changes).
class UbiquitousContent {
public:
    // The longest change log read from another device; a longer one is not read.
    static constexpr size_t kMaxLogBytes = 64 * 1024 * 1024;

    static ns::ErrorOr<std::unique_ptr<UbiquitousContent>> attach(SQLiteStore&);
    ~UbiquitousContent();

    // Writes the changes recorded since the last log as the next log. Runs after each commit and
    // when the store opens (a process that ended before writing its log writes it then).
    ns::ErrorOr<void> exportPendingChanges();
    // Applies every log of the other devices that was not applied yet.
    ns::ErrorOr<ImportedChanges> importPeerLogs();

    const std::string& folder() const { return m_folder; }
    std::string ownFolderName() const;
    std::string ownFolder() const;

    // Runs in the middle of writing a log file (half of it written), for tests that end a process there.
    static void setMidLogHookForTesting(std::function<void()>);

private:
    explicit UbiquitousContent(SQLiteStore&);
    ns::ErrorOr<void> setUp();
    ns::ErrorOr<ChangeLog> collectPending(int64_t& lastOutboxRow);
    ns::ErrorOr<void> writeLogFile(const std::string& path, const ns::Data&);
    ns::ErrorOr<void> applyLog(const ChangeLog&, ImportedChanges&);
    ns::ErrorOr<std::string> globalIDFor(const std::string& entity, int64_t key);
    ns::ErrorOr<int64_t> keyFor(const std::string& entity, const std::string& globalID);

    SQLiteStore& m_store;
    std::string m_folder;
    std::string m_device;
};

} // namespace cd
