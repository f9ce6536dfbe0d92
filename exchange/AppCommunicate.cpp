/*
 * Stores and takes hand-over records by turning a dictionary keyed by application id into
 * property-list bytes on a pasteboard. setAppCommunicateData and appCommunicateDataForAppID choose
 * the path by isiOS7plus, and writer and reader must choose alike, since the two paths use
 * different pasteboards. Dictionary reads pass through takeDictionary, which removes what it
 * decodes, so a second read finds nothing until someone writes again.
 */
#include "exchange/AppCommunicate.h"

#include "exchange/WeChatApiUtil.h"
#include "ui/Pasteboard.h"

namespace {

constexpr const char* kContentType = "content";

// May return null; writeContent, takeDictionary and fileDataForAppID each test for that.
std::shared_ptr<ui::Pasteboard> persistentPasteboard(const std::string& name)
{
    auto pasteboard = ui::Pasteboard::pasteboardWithName(name, true);
    if (pasteboard)
        pasteboard->setPersistent(true);
    return pasteboard;
}

// False covers both a missing pasteboard and a failed write; callers cannot tell them apart.
bool writeContent(const std::shared_ptr<ui::Pasteboard>& pasteboard, const ns::Data& data)
{
    return pasteboard && pasteboard->setData(data, kContentType).hasValue();
}

} // namespace

std::shared_ptr<ui::Pasteboard> AppCommunicate::getDataPasteboard()
{
    return persistentPasteboard(getDataPasteboardName());
}

std::shared_ptr<ui::Pasteboard> AppCommunicate::getFilePasteboard()
{
    return persistentPasteboard(getFilePasteboardName());
}

std::shared_ptr<ui::Pasteboard> AppCommunicate::getDataPasteboardForiOS7Plus()
{
    return ui::Pasteboard::generalPasteboard();
}

std::optional<ns::Dictionary> AppCommunicate::takeDictionary(const std::shared_ptr<ui::Pasteboard>& pasteboard)
{
    if (!pasteboard)
        return std::nullopt;
    // Filled by the callback through its reference capture, so it outlives the call.
    std::optional<ns::Value> plist;
    // Oversized records are left alone rather than parsed; a record that decodes is consumed under
    // the pasteboard's lock, so it reaches one reader only.
    pasteboard->takeDataForPasteboardType(
        kContentType,
        [&](const ns::Data& data) {
            // Returning false leaves the data where it is; empty data is not parsed.
            if (data.isEmpty())
                return false;
            plist = WeChatApiUtil::propertyListFromData(data);
            return plist.has_value();
        },
        WCLimits::kRecord);
    // A list that decoded to something other than a dictionary was already consumed above, yet the
    // caller gets nothing.
    if (!plist || !plist->isDictionary())
        return std::nullopt;
    return plist->dictionary();
}

std::optional<ns::Dictionary> AppCommunicate::propertyListForAllApp() { return takeDictionary(getDataPasteboard()); }

std::optional<ns::Dictionary> AppCommunicate::propertyListForAllAppForiOS7Plus()
{
    return takeDictionary(getDataPasteboardForiOS7Plus());
}

// An entry that is not a dictionary counts as no record.
static std::optional<ns::Dictionary> recordIn(const std::optional<ns::Dictionary>& all, const std::string& appID)
{
    if (!all)
        return std::nullopt;
    auto& record = all->get(appID);
    if (!record.isDictionary())
        return std::nullopt;
    return record.dictionary();
}

std::optional<ns::Dictionary> AppCommunicate::propertyListForAppID(const std::optional<std::string>& appID)
{
    // Tested before the read, because the read takes the whole dictionary, other applications'
    // records included. A call without an id consumes nothing.
    if (!appID)
        return std::nullopt;
    return recordIn(propertyListForAllApp(), *appID);
}

std::optional<ns::Dictionary> AppCommunicate::propertyListForAppIDForiOS7Plus(const std::optional<std::string>& appID)
{
    if (!appID)
        return std::nullopt;
    return recordIn(propertyListForAllAppForiOS7Plus(), *appID);
}

bool AppCommunicate::setPropertyList(
    const std::optional<ns::Dictionary>& record, const std::optional<std::string>& appID)
{
    if (!record || !appID)
        return false;
    // Takes the stored dictionary, replaces one entry and writes all of it back: with A and B
    // stored, setting B keeps A. When nothing can be taken it starts empty.
    auto all = propertyListForAllApp().value_or(ns::Dictionary());
    all.set(*appID, ns::Value(*record));
    auto data = WeChatApiUtil::dataFromPropertyList(ns::Value(std::move(all)));
    return data && writeContent(getDataPasteboard(), *data);
}

bool AppCommunicate::setPropertyListForiOS7Plus(
    const std::optional<ns::Dictionary>& record, const std::optional<std::string>& appID)
{
    if (!record || !appID)
        return false;
    // Unlike setPropertyList, this does not read first, so the dictionary written holds this
    // application's record alone.
    ns::Dictionary all;
    all.set(*appID, ns::Value(*record));
    auto data = WeChatApiUtil::dataFromPropertyList(ns::Value(std::move(all)));
    return data && writeContent(getDataPasteboardForiOS7Plus(), *data);
}

// The id is required but not stored with the bytes, so the file pasteboard does not tell whose
// file it holds. Absent data is still written, as empty data.
bool AppCommunicate::setFileData(const std::optional<ns::Data>& data, const std::optional<std::string>& appID)
{
    if (!appID)
        return false;
    return writeContent(getFilePasteboard(), data.value_or(ns::Data()));
}

std::optional<ns::Data> AppCommunicate::fileDataForAppID(const std::optional<std::string>&)
{
    auto pasteboard = getFilePasteboard();
    if (!pasteboard)
        return std::nullopt;
    // The callback accepts whatever it is given, empty data included, so a file within the limit
    // is consumed by this read.
    auto data = pasteboard->takeDataForPasteboardType(
        kContentType, [](const ns::Data&) { return true; }, WCLimits::kFileData);
    if (!data)
        return std::nullopt;
    return data;
}

bool AppCommunicate::setAppCommunicateData(
    const std::shared_ptr<AppCommunicateData>& record, const std::optional<std::string>& appID)
{
    if (!record || !appID)
        return false;
    // No separate file write here: the reader looks for the bytes under "fileData" in the record
    // itself.
    if (WeChatApiUtil::isiOS7plus())
        return setPropertyListForiOS7Plus(record->propertList(), appID);
    // Both halves must be stored for the record to be.
    bool stored = setPropertyList(record->propertList(), appID);
    // Kept apart from the && below, which would skip the file write when the dictionary write
    // failed.
    bool fileStored = setFileData(record->fileData, appID);
    return stored && fileStored;
}

std::shared_ptr<AppCommunicateData> AppCommunicate::appCommunicateDataForAppID(const std::optional<std::string>& appID)
{
    if (!appID)
        return nullptr;
    if (WeChatApiUtil::isiOS7plus()) {
        auto record = propertyListForAppIDForiOS7Plus(appID);
        if (!record)
            return nullptr;
        auto data = AppCommunicateData::initWithPropertList(*record);
        auto& bytes = record->get("fileData");
        // A missing or differently typed entry leaves the field as initWithPropertList set it.
        if (bytes.isData())
            data->fileData = bytes.data();
        return data;
    }
    auto record = propertyListForAppID(appID);
    if (!record)
        return nullptr;
    auto data = AppCommunicateData::initWithPropertList(*record);
    // Read after the record is found, so a missing record leaves the file pasteboard untouched.
    // Without file bytes the record is still returned.
    data->fileData = fileDataForAppID(appID);
    return data;
}
