#pragma once

#include "ns/Error.h"

#include <string>

namespace cd {

// The object store reports its failures in the platform's Cocoa error domain with the platform's
// codes, so callers that log or compare them see what they expect.
inline constexpr int kValidationError = 1550;
inline constexpr int kValidationMissingMandatoryPropertyError = 1570;
inline constexpr int kFileReadCorruptFileError = 259;
inline constexpr int kManagedObjectReferentialIntegrityError = 133000;
inline constexpr int kManagedObjectExternalRelationshipError = 133010;
inline constexpr int kManagedObjectMergeError = 133020;
inline constexpr int kPersistentStoreInvalidTypeError = 134000;
inline constexpr int kPersistentStoreSaveError = 134030;
inline constexpr int kCoreDataError = 134060;
inline constexpr int kPersistentStoreOperationError = 134070;
inline constexpr int kPersistentStoreOpenError = 134080;
inline constexpr int kPersistentStoreIncompatibleVersionHashError = 134100;
inline constexpr int kMigrationError = 134110;
inline constexpr int kSQLiteError = 134180;

// User-info key of a merge error: the descriptions of the conflicting objects.
inline constexpr const char* ConflictListKey = "conflictList";
// User-info key of a save error after some stores committed: the paths of those stores.
inline constexpr const char* CommittedStoresKey = "committedStores";
// User-info key of an error loading one object: the URI of the object the store could not read.
inline constexpr const char* UnreadableObjectKey = "unreadableObject";
// User-info key with SQLite's own message and result code, when SQLite failed.
inline constexpr const char* SQLiteErrorKey = "NSSQLiteErrorDomain";
// User-info key of the error of a store whose file opened but has damaged pages (the rest of it
// readable): the first damage its check found.
inline constexpr const char* DamagedPagesKey = "damagedPages";

inline ns::Error makeError(int code, std::string description)
{
    return ns::Error::withDescription(ns::NSCocoaErrorDomain, code, std::move(description));
}

} // namespace cd
