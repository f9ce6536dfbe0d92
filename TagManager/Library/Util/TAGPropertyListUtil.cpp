/*
 * Reads, writes and removes property-list files in the Documents folder. Both kinds of write end
 * in writeSnapshot, which serializes the value and replaces the file under one mutex shared by all
 * files. Asynchronous writes also carry a ticket taken when they were asked for, so background
 * work that runs out of order cannot put older content over newer. Reads and removals take neither
 * the mutex nor a ticket.
 */
#include "TagManager/Library/Util/TAGPropertyListUtil.h"

#include "TagManager/Library/Util/TAGAsyncUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/Lock.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Sandbox.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace {

// Orders the writes of each file: every write asked for takes the next ticket of its file, and
// a write whose ticket is older than the last one written is dropped.
struct WriteOrder {
    std::mutex mutex;
    std::condition_variable idle;
    // Guards: the maps and `pending`.
    std::map<std::string, uint64_t> lastTicket;
    // Tickets start at 1 and a file without an entry counts as 0, so its first write passes the
    // check.
    std::map<std::string, uint64_t> lastWritten;
    // Asynchronous writes asked for and not yet finished, over all files together.
    size_t pending { 0 };
};

WriteOrder& writeOrder()
{
    static auto* order = new WriteOrder;
    return *order;
}

bool writeSnapshot(const std::string& name, const ns::Value& propertyList, std::optional<uint64_t> ticket)
{
    // Serialized before the lock is taken, so a large value does not hold up other writes.
    auto data = ns::PropertyListSerialization::dataWithPropertyList(propertyList, ns::PropertyListFormat::Binary);
    if (data.isError()) {
        TAGLog::warning(
            ns::format("Failed to Write property list %@ with error %@", name, data.error().localizedDescription()));
        return false;
    }
    auto& order = writeOrder();
    // The file write happens under the lock so that the ticket check and the rename are one step.
    std::lock_guard lock(order.mutex);
    // Tickets 1 and 2 of one file may run in either order. If 2 goes first, lastWritten becomes 2,
    // and ticket 1 then returns true without touching the file. A write without a ticket skips
    // this check and leaves lastWritten alone.
    if (ticket) {
        auto& written = order.lastWritten[name];
        if (*ticket < written)
            return true;
        written = *ticket;
    }
    auto path = TAGPropertyListUtil::plistFilePath(name);
    auto result = ns::FileManager::defaultManager().writeToFile(path, data.value(), ns::WriteOptions::Atomic);
    if (result.isError()) {
        TAGLog::error(ns::format("Failed to write property list %@: %@", path, result.error().localizedDescription()));
        return false;
    }
    return true;
}

} // namespace

std::string TAGPropertyListUtil::plistFilePath(const std::string& name)
{
    auto folders = ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Document, ns::UserDomainMask, ns::ExpandTilde::Yes);
    return (folders.empty() ? std::string() : folders.front()) + "/" + name;
}

std::optional<ns::Value> TAGPropertyListUtil::readPropertyList(const std::string& name)
{
    auto path = plistFilePath(name);
    auto contents = ns::FileManager::defaultManager().contentsAtPath(path);
    // An empty file is treated like a missing one.
    if (contents.isError() || contents.value().length() == 0) {
        TAGLog::debug(ns::format("No plist file: %@ found.", path));
        return std::nullopt;
    }
    ns::PropertyListFormat format = ns::PropertyListFormat::Binary;
    auto list = ns::PropertyListSerialization::propertyListWithData(contents.value(), &format);
    if (list.isError()) {
        // 200 is the platform's number for the binary format, 100 for XML.
        TAGLog::info(ns::format("Error reading plist: %@, format: %lur", list.error().description(),
            uint64_t(format == ns::PropertyListFormat::Binary ? 200 : 100)));
        return std::nullopt;
    }
    return std::move(list).value();
}

bool TAGPropertyListUtil::writePropertyList(const std::string& name, const ns::Value& propertyList)
{
    return writeSnapshot(name, propertyList, std::nullopt);
}

void TAGPropertyListUtil::writePropertyListAsync(const std::string& name, const ns::Value& propertyList)
{
    auto& order = writeOrder();
    uint64_t ticket;
    {
        // Done on the calling thread before the work is queued, so tickets follow the order of the
        // calls and a wait started right after this call already counts the write.
        std::lock_guard lock(order.mutex);
        ticket = ++order.lastTicket[name];
        ++order.pending;
    }
    // Captured by value, because the work may run after the caller's arguments are gone.
    TAGAsyncUtil::invokeAsync([name, propertyList, ticket] {
        bool written = writeSnapshot(name, propertyList, ticket);
        auto& order = writeOrder();
        // writeSnapshot has released this mutex by now. The mutex is not recursive, so the count
        // cannot be lowered while that lock is held.
        std::lock_guard lock(order.mutex);
        --order.pending;
        order.idle.notify_all();
        return ns::Value(written);
    });
}

bool TAGPropertyListUtil::removePropertyList(const std::string& name)
{
    auto path = plistFilePath(name);
    auto result = ns::FileManager::defaultManager().removeItemAtPath(path);
    if (result.isError()) {
        // Code 4 is not logged, yet the answer is still false.
        if (result.error().code() != 4)
            TAGLog::error(
                ns::format("Error clearing out plist: %@ with error: %@", path, result.error().description()));
        return false;
    }
    return true;
}

bool TAGPropertyListUtil::waitForPendingWritesForTesting()
{
    auto& order = writeOrder();
    std::unique_lock lock(order.mutex);
    // Waiting releases the mutex, which lets the writers lower the count. Writes asked for during
    // the wait count too; false means some were still pending at the time limit.
    return order.idle.wait_for(lock, std::chrono::seconds(30), [&] { return order.pending == 0; });
}
