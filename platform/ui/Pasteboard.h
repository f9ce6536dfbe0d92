#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ui {

// A pasteboard of the device, shared by every application on it and kept in files, so that other
// processes (another application, a script) take part: `Pasteboards/<name>/<type>` under the device
// root, names and types percent-escaped. Writes go to a temporary file that is renamed into place.
// Every access takes the pasteboard's file lock (`.lock` in its folder), so a read that consumes a
// record is atomic across processes: two readers never both get it.
class Pasteboard {
public:
    static constexpr const char* kGeneralPasteboardName = "general";

    static std::shared_ptr<Pasteboard> generalPasteboard();
    // The named pasteboard; when it does not exist, a new one if `create`, else nothing.
    static std::shared_ptr<Pasteboard> pasteboardWithName(const std::string& name, bool create);
    // The folder that holds every pasteboard of the device.
    static std::string pasteboardsDirectory();

    const std::string& name() const { return m_name; }

    // A persistent pasteboard outlives the application that made it. The device never removes
    // pasteboards, so this only records the wish (a `.persistent` file).
    void setPersistent(bool);
    bool isPersistent() const;

    // What a reader takes from a pasteboard unless it names a bound of its own: every application of
    // the device (and any script) writes there, so an item is read only within a bound, and only
    // when it is a regular file (a FIFO or a device in its place is no item).
    static constexpr uint64_t kMaxItemLength = 16 * 1024 * 1024;

    // The bytes stored under the type, or nothing when the type is absent or its item is longer
    // than `maximumLength` (which is then not read).
    std::optional<ns::Data> dataForPasteboardType(
        const std::string& type, uint64_t maximumLength = kMaxItemLength) const;
    // Replaces the whole content of the pasteboard by these bytes under the type.
    ns::ErrorOr<void> setData(const ns::Data&, const std::string& type);
    // Reads the bytes under the type (within `maximumLength`, as above) and, when `consume` answers
    // true for them, replaces them by empty data before anyone else can read them.
    std::optional<ns::Data> takeDataForPasteboardType(const std::string& type,
        const std::function<bool(const ns::Data&)>& consume, uint64_t maximumLength = kMaxItemLength);

private:
    Pasteboard(std::string name, std::string folder);
    std::string pathForType(const std::string& type) const;

    std::string m_name;
    std::string m_folder;
};

} // namespace ui
