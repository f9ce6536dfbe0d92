/*
 * Stores and loads containers: a saved copy with metadata in the data folder, and default
 * containers shipped in the main bundle. Background work runs on a separate storage object, so it
 * does not depend on the lifetime of the one that started it. Saves share one serial queue, which
 * keeps them in order, while loads go through TAGAsyncUtil and report to the disk callback.
 * Problems finding, reading or parsing these files are logged or turned into failure codes or
 * null, not thrown to the caller.
 */
#include "TagManager/Library/TAGResourceStorage.h"

#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/TAGManager.h"
#include "TagManager/Library/TAGSerialization.h"
#include "TagManager/Library/Util/TAGAsyncUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Schema/TAGPResourceWithMetadata.pb.h"
#include "TagManager/Schema/TAGPSchema.h"
#include "ns/Bundle.h"
#include "ns/DispatchQueue.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/JSONSerialization.h"
#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"
#include "ns/String.h"

using namespace veltrane::tagmanager;

namespace {

// One queue serves all storages, so two saves for the same container cannot overlap and the later
// one wins. The pointer is deliberately not freed, so no destructor runs on it while the process
// exits.
const std::shared_ptr<ns::DispatchQueue>& saveQueue()
{
    static auto* queue = new std::shared_ptr<ns::DispatchQueue>(ns::DispatchQueue::createSerial("TAGResourceSaves"));
    return *queue;
}

// The default-container file named exactly as given in the main bundle, nothing when there is none.
std::optional<std::string> bundleFile(const std::string& name)
{
    auto bundle = ns::Bundle::mainBundle();
    // A slash is refused so that the name stays a direct child of the resource folder.
    if (!bundle || name.empty() || ns::containsString(name, "/"))
        return std::nullopt;
    auto path = ns::stringByAppendingPathComponent(bundle->resourcePath(), name);
    bool isDirectory = false;
    if (!ns::FileManager::defaultManager().fileExistsAtPath(path, &isDirectory) || isDirectory)
        return std::nullopt;
    return path;
}

} // namespace

TAGResourceStorageImpl::TAGResourceStorageImpl(std::string containerId)
    : m_containerId(std::move(containerId))
{
}

std::shared_ptr<TAGDiskLoadCallbackInterface> TAGResourceStorageImpl::loadCallback() const
{
    // Returns a copy, so the caller can use the callback after the lock is released, even if it is
    // replaced meanwhile.
    std::lock_guard guard(m_lock);
    return m_loadCallback;
}

void TAGResourceStorageImpl::setLoadCallback(std::shared_ptr<TAGDiskLoadCallbackInterface> callback)
{
    std::lock_guard guard(m_lock);
    m_loadCallback = std::move(callback);
}

// Creates the folder on first use. Throws when there is no Library directory or the folder cannot
// be made, so callers of resourceFilename must handle that too.
std::string TAGResourceStorageImpl::dataPath()
{
    auto folders = ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Library, ns::UserDomainMask, ns::ExpandTilde::Yes);
    if (folders.empty()) {
        TAGLog::error("Create directory error: no Library directory");
        throw ns::Exception(TAGUnableToCreateDataDirectoryException, "");
    }
    auto path = ns::stringByAppendingPathComponent(
        ns::stringByAppendingPathComponent(folders.front(), "Application Support"), "TagManager");
    auto& files = ns::FileManager::defaultManager();
    if (!files.fileExistsAtPath(path)) {
        auto made = files.createDirectoryAtPath(path, ns::IntermediateDirectories::Yes);
        if (made.isError()) {
            TAGLog::error("Create directory error: " + made.error().description());
            throw ns::Exception(TAGUnableToCreateDataDirectoryException, "");
        }
    }
    return path;
}

// The id "a/b" gives the name "resource_a%2Fb".
std::string TAGResourceStorageImpl::resourceFilename() const
{
    // An id with a slash must not name a file outside the data folder.
    return ns::stringByAppendingPathComponent(
        dataPath(), "resource_" + ns::stringByReplacingOccurrencesOfString(m_containerId, "/", "%2F"));
}

// The callback is read once, here: replacing it later does not affect a load under way. It hears
// startLoad from the worker's read and the outcome from the second function.
void TAGResourceStorageImpl::loadResourceFromDiskInBackground()
{
    // The work has a storage of its own, so a container closed meanwhile frees this one safely.
    auto callback = loadCallback();
    auto worker = std::make_shared<TAGResourceStorageImpl>(m_containerId);
    worker->setLoadCallback(callback);
    TAGAsyncUtil::invokeAsync(
        [worker]() -> ns::Value {
            return ns::Value(std::static_pointer_cast<ns::Object>(worker->loadResourceFromDisk()));
        },
        [callback](const ns::Value& result) {
            auto outcome = result.objectAs<TAGTypeOrFailure>();
            // Without a callback the file is still read, but the outcome is dropped.
            if (!callback || !outcome)
                return;
            if (outcome->type())
                callback->onSuccess(outcome->type());
            else
                callback->onFailure(outcome->failure());
        });
}

// Only startLoad goes to the callback from here. The outcome is the return value, which the
// background variant passes on, so a direct caller has to handle it.
std::shared_ptr<TAGTypeOrFailure> TAGResourceStorageImpl::loadResourceFromDisk()
{
    if (auto callback = loadCallback())
        callback->startLoad();
    // A container in preview does not use its saved copy, which is reported as not available.
    if (TAGPreviewManager::instance()->isPreviewingContainer(m_containerId))
        return std::make_shared<TAGTypeOrFailure>(TAGLoadFailureNotAvailable);
    std::string path;
    try {
        path = resourceFilename();
    } catch (const ns::Exception&) {
        // Without a data folder there is no saved copy; the container goes to the network.
        return std::make_shared<TAGTypeOrFailure>(TAGLoadFailureNotAvailable);
    }
    auto data = ns::FileManager::defaultManager().contentsAtPath(path);
    if (data.isError()) {
        TAGLog::debug("Resource not on disk");
        return std::make_shared<TAGTypeOrFailure>(TAGLoadFailureNotAvailable);
    }
    auto record = std::make_shared<TAGPResourceWithMetadata>();
    auto parsed = TAGPParse(*record, data->span());
    if (parsed.isError()) {
        // The distinction affects only the log line; both cases end as an I/O error, whereas an
        // unreadable file is "not available".
        if (parsed.error().code() == int(TAGPSchemaError::MissingRequiredFields))
            TAGLog::warning("Resource from disk not initialized.");
        else
            TAGLog::warning("Error reading resource from disk" + parsed.error().description());
        return std::make_shared<TAGTypeOrFailure>(TAGLoadFailureIOError);
    }
    return std::make_shared<TAGTypeOrFailure>(std::shared_ptr<const TAGPResourceWithMetadata>(std::move(record)));
}

void TAGResourceStorageImpl::saveResourceToDiskInBackground(std::shared_ptr<const TAGPResourceWithMetadata> record)
{
    saveResourceToDiskInBackground(std::move(record), nullptr);
}

// The record is shared and const, so it is not copied for the queue.
void TAGResourceStorageImpl::saveResourceToDiskInBackground(
    std::shared_ptr<const TAGPResourceWithMetadata> record, std::function<void(bool)> resultBlock)
{
    // Nothing is queued for a null record, and resultBlock is not called.
    if (!record)
        return;
    auto storage = std::make_shared<TAGResourceStorageImpl>(m_containerId);
    saveQueue()->async([storage, record = std::move(record), resultBlock = std::move(resultBlock)] {
        bool saved = storage->saveResourceToDisk(*record);
        // The result is posted to the main queue, so resultBlock does not hold up later saves.
        if (resultBlock)
            ns::DispatchQueue::main()->async([resultBlock, saved] { resultBlock(saved); });
    });
}

// Returns true only when the whole file was written; failures are caught here and reported as
// false.
bool TAGResourceStorageImpl::saveResourceToDisk(const TAGPResourceWithMetadata& record)
{
    // Declared outside the try block so that the handler can tell whether a path was found before
    // the failure.
    std::optional<std::string> path;
    try {
        path = resourceFilename();
        auto bytes = TAGPSerialize(record);
        // An atomic write replaces the file in one go, so a reader sees the old record or the new
        // one, not a mixture.
        auto written = ns::FileManager::defaultManager().writeToFile(
            *path, ns::Data(bytes.data(), bytes.size()), ns::WriteOptions::Atomic);
        // Turns the error value into an exception, so that a failed write shares the cleanup
        // below.
        if (written.isError())
            throw ns::Exception("NSFileHandleOperationException", written.error().description());
        return true;
    } catch (const std::exception&) {
        TAGLog::warning("Error writing resource to disk. Removing resource from disk.");
        // The earlier copy is removed too, so that an outdated container is not loaded as if it
        // were the last one saved. The result is ignored because there may be no file.
        if (path)
            (void)ns::FileManager::defaultManager().removeItemAtPath(*path);
        return false;
    }
}

void TAGResourceStorageImpl::waitForPendingSavesForTesting()
{
    // On a serial queue an empty task runs after all earlier ones, so returning means that those
    // saves are done. Their result blocks, posted to the main queue, may still be waiting.
    saveQueue()->sync([] {});
}

// Reads a bare TAGPResource from a bundle file named by the id alone, without extension. The saved
// copy on disk has a different layout, with metadata around the resource, so the two files cannot
// be exchanged.
std::shared_ptr<const TAGPResource> TAGResourceStorageImpl::loadResourceFromContainerFile(
    const std::string& containerId)
{
    auto path = bundleFile(containerId);
    if (!path) {
        TAGLog::warning(ns::format("Cannot find binary resource file '%@'.", containerId));
        return nullptr;
    }
    TAGLog::verbose("Loading default container from " + containerId);
    auto data = ns::FileManager::defaultManager().contentsAtPath(*path);
    if (data.isError()) {
        TAGLog::warning("Error reading resource from binary container file: " + data.error().description());
        return nullptr;
    }
    auto resource = std::make_shared<TAGPResource>();
    auto parsed = TAGPParse(*resource, data->span());
    if (parsed.isError()) {
        // Missing required fields only change the message; the file is rejected either way.
        if (parsed.error().code() == int(TAGPSchemaError::MissingRequiredFields))
            TAGLog::warning("Resource from container not initialized.");
        else
            TAGLog::warning("Error reading resource from binary container file: " + parsed.error().description());
        return nullptr;
    }
    return resource;
}

// Null covers a missing file, unreadable data, invalid JSON and content that cannot be turned into
// a container; the log tells them apart.
std::shared_ptr<TAGExpandedResource> TAGResourceStorageImpl::loadExpandedResourceFromJsonFile(
    const std::string& containerId)
{
    auto path = bundleFile(containerId + ".json");
    if (!path) {
        TAGLog::warning(ns::format("Cannot find resource file '%@.json'.", containerId));
        return nullptr;
    }
    try {
        TAGLog::verbose(ns::format("loading default container from %@.json", containerId));
        auto data = ns::FileManager::defaultManager().contentsAtPath(*path);
        // Thrown to reach the handler below, which logs and returns null for each step alike.
        if (data.isError())
            throw ns::Exception("NSInvalidArgumentException", data.error().description());
        // A file that is not JSON is reported, not read as a container without macros.
        auto parsed = ns::JSONSerialization::JSONObjectWithData(*data, ns::JSONSerialization::FragmentsAllowed);
        if (parsed.isError())
            throw ns::Exception("NSInvalidArgumentException", parsed.error().description());
        TAGLog::verbose(parsed->description());
        // Fragments are allowed, so the parsed value may be a lone number or string; judging its
        // shape is left to this call.
        return TAGSerialization::expandedResourceFromDeserializedObject(*parsed);
    } catch (const std::exception& exception) {
        TAGLog::warning("Error reading resource from json file: " + TAGExceptionDescription(exception));
        return nullptr;
    }
}

// Follows the JSON variant, with the property list reader both reading and parsing the file, so
// one error check covers both.
std::shared_ptr<TAGExpandedResource> TAGResourceStorageImpl::loadExpandedResourceFromPlistFile(
    const std::string& containerId)
{
    auto path = bundleFile(containerId + ".plist");
    if (!path) {
        TAGLog::warning(ns::format("Cannot find resource file '%@.plist'.", containerId));
        return nullptr;
    }
    try {
        TAGLog::verbose(ns::format("loading default container from %@.plist", containerId));
        auto parsed = ns::readPropertyListFile(*path);
        if (parsed.isError())
            throw ns::Exception("NSInvalidArgumentException", parsed.error().description());
        // Both text formats meet in this call, so a change to how it reads objects affects JSON
        // and property list containers alike.
        return TAGSerialization::expandedResourceFromDeserializedObject(*parsed);
    } catch (const std::exception& exception) {
        TAGLog::warning("Error reading resource from plist file: " + TAGExceptionDescription(exception));
        return nullptr;
    }
}
