/*
 * Puts a simulated device on disk, starts the application on it inside the test process, and reads
 * its stores back from outside. A test writes the device's property list first, because starting
 * the application loads the device from that folder. Objects are then made and found through a
 * context, while the stored result is read with the sqlite3 command, so the check does not go
 * through the object layer under test. The process-wide device root, current device and user
 * defaults are shared state that each start sets up before the delegate is created.
 */
#include "IcloudTestSupport.h"

#include "cd/Model.h"
#include "dev/Device.h"
#include "model/TimetableModel.h"
#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"
#include "support/TestSupport.h"

#include <sstream>

namespace icloudtest {

void writeDevicePlist(const std::filesystem::path& root, const std::filesystem::path& container,
    const std::string& token, const std::string& name)
{
    std::filesystem::create_directories(root);
    std::string path = (root / dev::Device::kFileName).string();
    ns::Dictionary plist;
    // Keep the device's identifier (and anything else) when the file is written again.
    if (auto old = ns::readPropertyListFile(path); !old.isError() && old.value().isDictionary())
        plist = old.value().dictionary();
    plist.set("name", name);
    plist.set("capabilities", ns::Value::array({ "mail", dev::CapabilityUbiquityContainer }));
    plist.set("ubiquityContainer", container.string());
    // An earlier call may have left a token in the list that was read back, so signing out has to
    // remove the key; not setting it would keep the device signed in.
    if (token.empty())
        plist.remove("ubiquityIdentityToken");
    else
        plist.set("ubiquityIdentityToken", token);
    auto written = ns::writePropertyListFile(path, ns::Value(std::move(plist)));
    (void)written;
}

App::App(const std::filesystem::path& root, std::optional<bool> iCloudEnabled)
{
    ns::Sandbox::setDeviceRoot(root.string());
    if (auto device = dev::Device::load(root.string()); !device.isError())
        dev::Device::setCurrentForTesting(std::move(device.value()));
    // Without a value the stored choice stays as an earlier run left it. A given value is written
    // before the delegate is created, so the start already sees it.
    if (iCloudEnabled) {
        auto& defaults = ns::UserDefaults::standardUserDefaults();
        defaults.setBool(*iCloudEnabled, UbiquityStoreManageriCloudEnabledKey);
        defaults.synchronize();
    }
    delegate = VLAppDelegate::create();
    delegate->setUpTimetableStore();
    delegate->registerNotification();
    delegate->managedObjectContext();
}

App::~App() = default;

// Only for a device whose delegate has a UbiquityStoreManager: the cast gives null for anything
// else and the result is dereferenced unchecked. The reference does not keep the manager alive.
UbiquityStoreManager& App::manager() const
{
    return *std::dynamic_pointer_cast<UbiquityStoreManager>(delegate->ubiquityStoreManager());
}

// The object is only inserted; saving is left to the caller, who can first set relations on the
// returned object.
cd::ManagedObjectPtr insert(
    cd::Context& context, const char* entity, std::initializer_list<std::pair<const char*, ns::Value>> values)
{
    auto object = context.insertNewObject(entity);
    for (auto& [key, value] : values)
        object->setValue(key, value);
    return object;
}

// Null stands for a failed fetch, for no match and for several matches alike, so a caller never
// gets an arbitrary one of two duplicates.
cd::ManagedObjectPtr fetchOne(cd::Context& context, const char* entity, const char* key, const std::string& value)
{
    auto request = cd::FetchRequest::withEntityName(entity);
    request.predicate = cd::Predicate::equal(key, ns::Value(value));
    auto found = context.executeFetchRequest(request);
    return !found.isError() && found.value().size() == 1 ? found.value().front() : nullptr;
}

// A failure comes back as text in place of the output, so a comparison with expected rows fails
// and shows the reason.
std::string sqlite(const std::string& storePath, const std::string& sql)
{
    auto result = test::run({ "sqlite3", "-readonly", "-batch", storePath, sql });
    if (result.exitCode != 0)
        return "sqlite3 failed: " + result.err;
    return result.out;
}

std::multiset<std::string> dump(const std::string& storePath)
{
    // The many-to-many table is named after one of its two sides, and _src holds the key of the
    // side the name starts with: in Course_photos that is the course, in Photo_course the photo.
    auto joinTable = sqlite(
        storePath, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('Course_photos', 'Photo_course')");
    while (!joinTable.empty() && joinTable.back() == '\n')
        joinTable.pop_back();
    bool courseOwns = joinTable == "Course_photos";
    std::string courseKey = courseOwns ? "_src" : "_dst";
    std::string photoKey = courseOwns ? "_dst" : "_src";
    // The leading letter keeps rows of different entities apart. quote() tells NULL from an empty
    // string and prints blobs as hex, and the left joins keep rows that point at nothing, such as
    // a course without a timetable.
    std::string sql
        = "SELECT 'T', quote(tableID), quote(tableName), quote(displayOrder), quote(createdAt), quote(lastModified) "
          "FROM Veltrane;"
          "SELECT 'C', quote(c.courseID), quote(c.name), quote(c.note), quote(c.color), quote(c.colorInfo), "
          "quote(c.shouldAlert), quote(c.createdAt), quote(c.lastModified), quote(v.tableID) FROM Course c "
          "LEFT JOIN Veltrane v ON v._pk = c.veltrane;"
          "SELECT 'K', quote(k.classID), quote(k.note), quote(k.startDate), quote(k.endDate), quote(k.weeklyRepeat), "
          "quote(c.courseID), quote(t.timeID) FROM CourseClass k LEFT JOIN Course c ON c._pk = k.course "
          "LEFT JOIN ClassTime t ON t._pk = k.time;"
          "SELECT 'M', quote(t.timeID), quote(t.dayOfWeek), quote(t.beginAt), quote(t.endAt), quote(k.classID) "
          "FROM ClassTime t LEFT JOIN CourseClass k ON k._pk = t.courseClass;"
          "SELECT 'E', quote(examID), quote(name), quote(place), quote(date), quote(topMost), quote(colorInfo), "
          "quote(createdAt), quote(lastModified) FROM Exam;"
          "SELECT 'P', quote(photoID), quote(name), quote(note), quote(localURL), quote(createdAt), quote(date), "
          "quote(thumbnailData), quote(favorited), quote(year), quote(month), quote(day), quote(yearMonth), "
          "quote(yearMonthDay) FROM Photo;";
    if (!joinTable.empty())
        sql += "SELECT 'J', quote(c.courseID), quote(p.photoID) FROM " + joinTable + " j JOIN Course c ON c._pk = j."
            + courseKey + " JOIN Photo p ON p._pk = j." + photoKey + ";";
    // A multiset ignores row order but counts equal lines, so an object stored twice does not pass
    // for one.
    std::multiset<std::string> rows;
    std::istringstream out(sqlite(storePath, sql));
    for (std::string line; std::getline(out, line);)
        rows.insert(line);
    return rows;
}

} // namespace icloudtest
