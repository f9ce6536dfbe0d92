#include "ns/UserDefaults.h"

#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/MainThreadAllowances.h"
#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace ns {

namespace {

    // Guards: s_standard, s_standardRoot, s_retired.
    std::mutex s_standardLock;
    UserDefaults* s_standard;
    // The device root s_standard was made for.
    std::string* s_standardRoot;
    // Standard objects replaced by a reset. Kept alive, and reachable from here, for holders of a
    // reference from before the reset; the list itself is never destroyed, so it outlives them all.
    std::vector<UserDefaults*>* s_retired;

    // Lets go of the standard object, keeping it alive for earlier holders; answers it (or null).
    UserDefaults* retireStandardLocked()
    {
        UserDefaults* previous = s_standard;
        s_standard = nullptr;
        if (previous) {
            if (!s_retired)
                s_retired = new std::vector<UserDefaults*>;
            s_retired->push_back(previous);
        }
        return previous;
    }

    // A device folder removed while the process ran stays gone: writing its defaults would make
    // its folders again.
    bool deviceIsThere(const std::string& root)
    {
        return root.empty() || FileManager::defaultManager().fileExistsAtPath(root);
    }

    std::string standardRootLocked() { return s_standardRoot ? *s_standardRoot : std::string(); }

    void synchronizeStandardAtExit()
    {
        UserDefaults* standard;
        std::string root;
        {
            std::lock_guard guard(s_standardLock);
            standard = s_standard;
            root = standardRootLocked();
        }
        if (standard && deviceIsThere(root))
            standard->writePendingChanges();
    }

    // Equal and of the same kinds throughout, so that what a file holds would not change: a Boolean
    // and an integer that read the same are different values to store.
    bool sameStoredValue(const Value& a, const Value& b)
    {
        if (a.kind() != b.kind())
            return false;
        switch (a.kind()) {
        case Value::Kind::Real: {
            double x = a.doubleValue(), y = b.doubleValue();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Value::Kind::Array: {
            auto& x = a.array();
            auto& y = b.array();
            if (x.size() != y.size())
                return false;
            for (size_t i = 0; i < x.size(); ++i) {
                if (!sameStoredValue(x[i], y[i]))
                    return false;
            }
            return true;
        }
        case Value::Kind::Dictionary: {
            auto& x = a.dictionary();
            auto& y = b.dictionary();
            if (x.size() != y.size())
                return false;
            auto other = y.begin();
            for (const auto& [key, value] : x) {
                if (key != other->first || !sameStoredValue(value, other->second))
                    return false;
                ++other;
            }
            return true;
        }
        case Value::Kind::Null:
        case Value::Kind::Bool:
        case Value::Kind::Integer:
        case Value::Kind::String:
        case Value::Kind::Data:
        case Value::Kind::Date:
        case Value::Kind::Object:
            return a == b;
        }
        return false;
    }

    bool equalsIgnoringASCIICase(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }

} // namespace

UserDefaults& UserDefaults::standardUserDefaults()
{
    // The defaults belong to the device: once the process's device root is another folder, they
    // are read from that device's file, and the previous device's changes go to its own file
    // (unless that device is gone).
    std::string root = Sandbox::deviceRoot();
    UserDefaults* previous = nullptr;
    std::string previousRoot;
    UserDefaults* standard;
    {
        std::lock_guard guard(s_standardLock);
        if (s_standard && s_standardRoot && *s_standardRoot != root) {
            previousRoot = *s_standardRoot;
            previous = retireStandardLocked();
        }
        if (!s_standard) {
            // Never destroyed, so that threads still running at exit, or holders of a reference from
            // before a reset, never meet a destroyed object; changes are written when the process
            // exits normally.
            std::string path
                = Sandbox::homeDirectory() + "/Library/Preferences/" + Sandbox::applicationIdentifier() + ".plist";
            s_standard = new UserDefaults(path);
            if (!s_standardRoot)
                s_standardRoot = new std::string;
            *s_standardRoot = root;
            static bool registered = (std::atexit(synchronizeStandardAtExit), true);
            (void)registered;
        }
        standard = s_standard;
    }
    if (previous && deviceIsThere(previousRoot))
        previous->synchronize();
    return *standard;
}

void UserDefaults::resetStandardUserDefaults()
{
    UserDefaults* previous;
    std::string root;
    {
        std::lock_guard guard(s_standardLock);
        root = standardRootLocked();
        previous = retireStandardLocked();
    }
    if (previous && deviceIsThere(root))
        previous->synchronize();
}

UserDefaults::UserDefaults(std::string path)
    : m_path(std::move(path))
{
}

UserDefaults::~UserDefaults()
{
    std::lock_guard guard(m_lock);
    (void)writePendingLocked();
}

std::optional<UserDefaults::FileStamp> UserDefaults::stampOfFile() const
{
    struct stat status;
    if (::stat(m_path.c_str(), &status) != 0)
        return std::nullopt;
    return FileStamp { uint64_t(status.st_dev), uint64_t(status.st_ino), uint64_t(status.st_size),
        int64_t(status.st_mtim.tv_sec), int64_t(status.st_mtim.tv_nsec) };
}

void UserDefaults::loadLocked() const
{
    AllowedOnMainThread allowed(MainThreadAllowance::UserDefaults);
    if (m_loaded)
        return;
    m_loaded = true;
    // Taken before the read: a file replaced in between looks changed later, never the reverse.
    m_stamp = stampOfFile();
    auto stored = readPropertyListFile(m_path);
    if (stored.hasValue() && stored->isDictionary())
        m_persistent = stored->dictionary();
}

const Value* UserDefaults::lookupLocked(std::string_view key) const
{
    loadLocked();
    if (const Value* value = m_persistent.find(key))
        return value;
    return m_registered.find(key);
}

bool UserDefaults::writeLocked()
{
    AllowedOnMainThread allowed(MainThreadAllowance::UserDefaults);
    std::string folder = m_path.substr(0, m_path.rfind('/') == std::string::npos ? 0 : m_path.rfind('/'));
    if (!folder.empty())
        (void)FileManager::defaultManager().createDirectoryAtPath(folder, IntermediateDirectories::Yes);
    auto written = writePropertyListFile(m_path, Value(m_persistent));
    if (written.isError()) {
        ns::log("Cannot write the user defaults to %@: %@", m_path, written.error().localizedDescription());
        return false;
    }
    m_dirty = false;
    m_setUnchanged = false;
    m_stamp = stampOfFile();
    return true;
}

std::optional<bool> UserDefaults::writePendingLocked()
{
    AllowedOnMainThread allowed(MainThreadAllowance::UserDefaults);
    if (m_dirty)
        return writeLocked();
    if (!m_setUnchanged)
        return std::nullopt;
    m_setUnchanged = false;
    if (m_stamp && stampOfFile() == m_stamp)
        return std::nullopt;
    // Another process wrote the file since: what was set here goes over it, as it would have had
    // the set been a change.
    auto stored = readPropertyListFile(m_path);
    if (stored.hasValue() && stored->isDictionary()
        && sameStoredValue(Value(stored->dictionary()), Value(m_persistent)))
        return std::nullopt;
    return writeLocked();
}

void UserDefaults::writePendingChanges()
{
    std::lock_guard guard(m_lock);
    (void)writePendingLocked();
}

void UserDefaults::registerDefaults(const Dictionary& defaults)
{
    std::lock_guard guard(m_lock);
    for (const auto& [key, value] : defaults)
        m_registered.set(key, value);
}

Value UserDefaults::objectForKey(std::string_view key) const
{
    std::lock_guard guard(m_lock);
    const Value* value = lookupLocked(key);
    return value ? *value : Value();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const
{
    Value value = objectForKey(key);
    if (value.isString())
        return value.string();
    if (value.isNumber())
        return value.stringValue();
    return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const
{
    Value value = objectForKey(key);
    if (!value.isArray())
        return std::nullopt;
    return value.array();
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const
{
    Value value = objectForKey(key);
    if (!value.isDictionary())
        return std::nullopt;
    return value.dictionary();
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const
{
    Value value = objectForKey(key);
    if (!value.isData())
        return std::nullopt;
    return value.data();
}

bool UserDefaults::boolForKey(std::string_view key) const
{
    Value value = objectForKey(key);
    if (value.isBool())
        return value.boolValue();
    // A real counts by its integer part, as the platform reads numbers here.
    if (value.isNumber())
        return value.integerValue() != 0;
    if (value.isString()) {
        const std::string& text = value.string();
        if (equalsIgnoringASCIICase(text, "YES") || equalsIgnoringASCIICase(text, "true"))
            return true;
        if (equalsIgnoringASCIICase(text, "NO") || equalsIgnoringASCIICase(text, "false"))
            return false;
        return value.integerValue() != 0;
    }
    return false;
}

int64_t UserDefaults::integerForKey(std::string_view key) const
{
    Value value = objectForKey(key);
    return value.isNumber() || value.isString() ? value.integerValue() : 0;
}

double UserDefaults::doubleForKey(std::string_view key) const
{
    Value value = objectForKey(key);
    return value.isNumber() || value.isString() ? value.doubleValue() : 0.0;
}

float UserDefaults::floatForKey(std::string_view key) const { return float(doubleForKey(key)); }

bool UserDefaults::setObject(const Value& value, std::string_view key)
{
    if (value.isNull()) {
        removeObjectForKey(key);
        return true;
    }
    if (!isPropertyListValue(value)) {
        ns::log("Attempt to set a value that is not a property list for key %@", key);
        return false;
    }
    std::lock_guard guard(m_lock);
    loadLocked();
    if (const Value* current = m_persistent.find(key); current && sameStoredValue(*current, value)) {
        m_setUnchanged = true;
        return true;
    }
    m_persistent.set(std::string(key), value);
    m_dirty = true;
    return true;
}

void UserDefaults::setBool(bool value, std::string_view key) { (void)setObject(Value(value), key); }

void UserDefaults::setInteger(int64_t value, std::string_view key) { (void)setObject(Value(value), key); }

void UserDefaults::setDouble(double value, std::string_view key) { (void)setObject(Value(value), key); }

void UserDefaults::setFloat(float value, std::string_view key) { (void)setObject(Value(value), key); }

void UserDefaults::removeObjectForKey(std::string_view key)
{
    std::lock_guard guard(m_lock);
    loadLocked();
    if (m_persistent.remove(key))
        m_dirty = true;
}

bool UserDefaults::synchronize()
{
    AllowedOnMainThread allowed(MainThreadAllowance::UserDefaults);
    std::lock_guard guard(m_lock);
    if (auto written = writePendingLocked())
        return *written;
    m_stamp = stampOfFile();
    auto stored = readPropertyListFile(m_path);
    if (stored.hasValue() && stored->isDictionary()) {
        m_persistent = stored->dictionary();
        m_loaded = true;
    }
    return true;
}

Dictionary UserDefaults::dictionaryRepresentation() const
{
    std::lock_guard guard(m_lock);
    loadLocked();
    Dictionary merged = m_registered;
    for (const auto& [key, value] : m_persistent)
        merged.set(key, value);
    return merged;
}

} // namespace ns
