#pragma once

#include "app/VLAppDelegate.h"
#include "app/icloud/UbiquityStoreManager.h"
#include "cd/Context.h"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace icloudtest {

// Writes device.plist into `root`: a device with a ubiquity container at `container`, signed in as
// `token` (empty: signed out).
void writeDevicePlist(const std::filesystem::path& root, const std::filesystem::path& container,
    const std::string& token, const std::string& name = "Phone");

// Opens the device at `root` in this process: the application delegate with its timetable store set
// up (through the store manager where the device offers a container).
struct App {
    // `iCloudEnabled`: the user's stored choice before the start.
    explicit App(const std::filesystem::path& root, std::optional<bool> iCloudEnabled = std::nullopt);
    ~App();

    UbiquityStoreManager& manager() const;
    std::shared_ptr<cd::Context> context() const { return delegate->managedObjectContext(); }

    std::shared_ptr<VLAppDelegate> delegate;
};

cd::ManagedObjectPtr insert(
    cd::Context&, const char* entity, std::initializer_list<std::pair<const char*, ns::Value>> values);
cd::ManagedObjectPtr fetchOne(cd::Context&, const char* entity, const char* key, const std::string& value);

// Every row of the timetable entities with all their attributes and, in place of keys, the
// identifiers of the objects they point at, as the sqlite3 command prints them.
std::multiset<std::string> dump(const std::string& storePath);
std::string sqlite(const std::string& storePath, const std::string& sql);

} // namespace icloudtest
