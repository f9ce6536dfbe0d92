#pragma once

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/Sandbox.h"
#include "ns/URL.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace ns {

// Codes of the platform's file errors in NSCocoaErrorDomain.
enum FileErrorCode : int64_t {
    NSFileNoSuchFileError = 4,
    NSFileLockingError = 255,
    NSFileReadUnknownError = 256,
    NSFileReadNoPermissionError = 257,
    NSFileReadInvalidFileNameError = 258,
    NSFileReadCorruptFileError = 259,
    NSFileReadNoSuchFileError = 260,
    NSFileReadTooLargeError = 263,
    NSFileWriteUnknownError = 512,
    NSFileWriteNoPermissionError = 513,
    NSFileWriteInvalidFileNameError = 514,
    NSFileWriteFileExistsError = 516,
    NSFileWriteOutOfSpaceError = 640,
    NSFileWriteVolumeReadOnlyError = 642,
};

inline constexpr const char* NSFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* NSFileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* NSFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* NSFileTypeUnknown = "NSFileTypeUnknown";

// The error key under which file errors carry the POSIX error number that caused them.
inline constexpr const char* NSPOSIXErrorCodeKey = "NSPOSIXErrorCode";

struct FileAttributes {
    uint64_t fileSize { 0 };
    Date fileModificationDate;
    std::string fileType;
    uint32_t filePosixPermissions { 0 };
};

enum class IntermediateDirectories : bool { No, Yes };

// What a bounded read does with an item it cannot read: a file past the bound, or something that is
// no regular file (a folder, a FIFO, a device, a socket).
enum class UnreadableItem : bool {
    Keep,
    // For a file the application keeps itself (a cache): what is there is not what it wrote, and the
    // next write makes it again.
    Remove,
};

enum class WriteOptions : unsigned {
    Plain = 0,
    // Writes a temporary file beside the target and renames it over the target, so a reader sees
    // either the old contents or the new, never a part.
    Atomic = 1,
};

// A regular file open for reading, closed when this goes. Made by FileManager::openRegularFileAtPath.
class RegularFile {
public:
    RegularFile(RegularFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
        , m_status(other.m_status)
        , m_maximumLength(other.m_maximumLength)
        , m_path(std::move(other.m_path))
    {
    }
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();

    int descriptor() const { return m_fd; }
    // What fstat said of the file when it was opened.
    const struct stat& status() const { return m_status; }
    // The rest of the file; one that grows past its bound while it is read is refused.
    ErrorOr<Data> readToEnd();

private:
    friend class FileManager;
    RegularFile(int fd, const struct stat& status, uint64_t maximumLength, std::string path)
        : m_fd(fd)
        , m_status(status)
        , m_maximumLength(maximumLength)
        , m_path(std::move(path))
    {
    }
    int m_fd;
    struct stat m_status;
    uint64_t m_maximumLength;
    std::string m_path;
};

// The file manager of the platform over the real file system. Paths are plain strings; a relative
// path is taken from the current folder. Every failure is an ns::Error in NSCocoaErrorDomain with
// the platform's code and the path under NSFilePathErrorKey.
class FileManager {
public:
    static FileManager& defaultManager();

    // The sandbox's folders as file URLs (for the user domain only).
    std::vector<URL> URLsForDirectory(SearchPathDirectory, unsigned domainMask) const;

    bool fileExistsAtPath(const std::string& path) const;
    bool fileExistsAtPath(const std::string& path, bool* isDirectory) const;

    // Without intermediates, an existing item or a missing parent is an error; with them, an
    // existing folder is success.
    ErrorOr<void> createDirectoryAtPath(const std::string& path, IntermediateDirectories) const;
    // Creates or replaces a file with the given contents.
    ErrorOr<void> createFileAtPath(const std::string& path, const Data& contents) const;
    // The names in a folder, sorted, without "." and "..".
    ErrorOr<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path) const;
    // Removes a file, a link or a whole tree.
    ErrorOr<void> removeItemAtPath(const std::string& path) const;
    // Copy and move never replace an existing destination.
    ErrorOr<void> copyItemAtPath(const std::string& source, const std::string& destination) const;
    ErrorOr<void> moveItemAtPath(const std::string& source, const std::string& destination) const;
    // Of the item itself (a link is not followed).
    ErrorOr<FileAttributes> attributesOfItemAtPath(const std::string& path) const;

    // The bound of contentsAtPath: the largest file (a picture, a resource of the bundle) the
    // application reads whole without a bound of its own.
    static constexpr uint64_t kMaxContentsLength = 256 * 1024 * 1024;

    // Whole-file reads and writes. contentsAtPath is the bounded read below, with kMaxContentsLength.
    ErrorOr<Data> contentsAtPath(const std::string& path) const;
    // The one read of a file that something outside the application may have put there or replaced
    // (a received file, a pasteboard record, a proxy script, a cache file): only a regular file of at
    // most `maximumLength` bytes. The file is opened so that opening cannot block (a FIFO without a
    // writer, a device) and judged on the opened descriptor, so nothing swapped in after a check is
    // read; a longer file is refused before a byte of it is read (NSFileReadTooLargeError), and one
    // that grows while it is read is refused as well. Something that is no regular file fails with
    // NSFileReadUnknownError (EISDIR, ENODEV or the like under NSPOSIXErrorCodeKey).
    ErrorOr<Data> contentsOfRegularFileAtPath(
        const std::string& path, uint64_t maximumLength, UnreadableItem = UnreadableItem::Keep) const;
    // The open of contentsOfRegularFileAtPath, for a reader that reads the file itself (in parts, or
    // judging it by what fstat says before reading): the same refusals, the same bound.
    ErrorOr<RegularFile> openRegularFileAtPath(
        const std::string& path, uint64_t maximumLength, UnreadableItem = UnreadableItem::Keep) const;
    // Sees every bounded read as it starts, with its path, on the reading thread (nothing when unset).
    static void setBoundedReadObserverForTesting(std::function<void(const std::string&)>);
    // The one write of a whole file. It never blocks on what stands at the path and never writes
    // through it: a folder, a FIFO, a link (to /dev/zero or to another file), a device or a socket is
    // taken away and a regular file made in its place. A file that cannot be written (a read-only
    // one, without WriteOptions::Atomic) is an error the caller is told of.
    ErrorOr<void> writeToFile(const std::string& path, const Data& contents, WriteOptions = WriteOptions::Plain) const;

    // The error the platform reports for a failed system call on `path`; `writing` tells whether the
    // operation was a write (a missing item is then NSFileNoSuchFileError, not the read code).
    static Error errorForPOSIXError(int errorNumber, const std::string& path, bool writing);

private:
    FileManager() = default;
};

} // namespace ns
