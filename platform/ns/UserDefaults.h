#pragma once

#include "ns/Value.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// The application's preferences: a persistent domain, kept as a property-list file in the
// sandbox's `Library/Preferences/<bundle id>.plist`, over a registration domain that lives only in
// memory (registered defaults are never written, and a stored value wins over them).
//
// Reads convert as the platform does: a Boolean from a number or from "YES"/"true"/"NO"/"false"
// (or the integer value of any other string); an integer or a real from a number or a string; a
// string from a string or a number. An absent key, or a value of an unconvertible kind, reads NO,
// 0 or nothing. Changes reach the file at synchronize() and when the process ends. Every member is
// safe to call from any thread.
class UserDefaults {
public:
    // The defaults of the application in the sandbox, made on first use from the sandbox settings,
    // and made afresh once the device root is another folder (the old ones are written first).
    static UserDefaults& standardUserDefaults();
    // Writes the standard defaults' changes and lets go of them: the next standardUserDefaults()
    // reads afresh from the sandbox as it is set then. References taken earlier stay valid.
    static void resetStandardUserDefaults();

    // Defaults over the property-list file at `path` (made when the first change is written).
    explicit UserDefaults(std::string path);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& path() const { return m_path; }

    // Adds to the registration domain; keys registered before keep their value unless given again.
    void registerDefaults(const Dictionary&);

    // Null when absent.
    Value objectForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<Array> arrayForKey(std::string_view key) const;
    std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
    std::optional<Data> dataForKey(std::string_view key) const;
    bool boolForKey(std::string_view key) const;
    int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    float floatForKey(std::string_view key) const;

    // Stores a property-list value (string, number, Boolean, date, data, or an array or dictionary
    // of them); null removes the key. Anything else is refused with a message, answering false.
    bool setObject(const Value&, std::string_view key);
    void setBool(bool, std::string_view key);
    void setInteger(int64_t, std::string_view key);
    void setDouble(double, std::string_view key);
    void setFloat(float, std::string_view key);
    void removeObjectForKey(std::string_view key);

    // Writes pending changes to the file; without any, reads the file again so that changes made
    // by another process show. Answers whether that worked.
    bool synchronize();
    // Writes pending changes, without reading the file again when there are none: for the end of
    // the process, when nothing will read them.
    void writePendingChanges();

    // The registration domain overlaid with the persistent one.
    Dictionary dictionaryRepresentation() const;

private:
    // The identity of the file as this object last read or wrote it.
    struct FileStamp {
        uint64_t device { 0 }, inode { 0 }, size { 0 };
        int64_t modifiedSeconds { 0 }, modifiedNanoseconds { 0 };
        bool operator==(const FileStamp&) const = default;
    };
    std::optional<FileStamp> stampOfFile() const;

    void loadLocked() const;
    const Value* lookupLocked(std::string_view key) const;
    bool writeLocked();
    // Writes what was set since the last write, unless the file holds it already. Answers whether
    // there was anything to write, and whether that worked.
    std::optional<bool> writePendingLocked();

    std::string m_path;
    // Guards: m_loaded, m_persistent, m_registered, m_dirty, m_setUnchanged, m_stamp.
    mutable std::mutex m_lock;
    mutable bool m_loaded { false };
    mutable Dictionary m_persistent;
    Dictionary m_registered;
    bool m_dirty { false };
    // A key was set to the value it had: nothing to write unless another process changed the file
    // since, in which case the set wins as a change would.
    bool m_setUnchanged { false };
    mutable std::optional<FileStamp> m_stamp;
};

} // namespace ns
