/*
 * Turns POSIX calls on paths into results that hold either a value or an NSCocoaErrorDomain error.
 * Failures pass through posixError to errorForPOSIXError, so errno has to be read or saved before
 * another call can change it. Whole-file reads run through openRegularFileAtPath and readToEnd
 * under one byte bound, and whole-file writes through writeToFile, which puts a regular file at
 * the path. Copying, moving and removing judge the item itself with lstat, and a move between file
 * systems becomes a copy followed by a removal. The read observer is shared between threads and
 * guarded by a lock.
 */
#include "ns/FileManager.h"

#include "ns/MainThreadChecker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ns {

namespace {

    enum class Access { Reading, Writing };

    // Access chooses between the read and the write code for the same errno; ENOENT gives 260 for
    // Reading and 4 for Writing.
    Error posixError(int errorNumber, const std::string& path, Access access)
    {
        return FileManager::errorForPOSIXError(errorNumber, path, access == Access::Writing);
    }

    // "/a/b" gives "/a"; a bare "b" has an empty parent path and gives ".", so the result can
    // always be handed to a system call.
    std::string parentOf(const std::string& path)
    {
        std::filesystem::path p(path);
        std::string parent = p.parent_path().string();
        return parent.empty() ? "." : parent;
    }

    // lstat makes a dangling link count as existing, unlike fileExistsAtPath. On false, errno
    // still holds lstat's reason, and callers read it straight afterwards.
    bool itemExists(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    // write may take fewer bytes than asked: with 10 bytes and 4 written, the loop goes on from
    // the fifth with 6 remaining. Empty contents succeed without a call. The descriptor stays the
    // caller's to close, on failure too.
    ErrorOr<void> writeAll(int fd, const Data& contents, const std::string& path)
    {
        const uint8_t* bytes = contents.bytes();
        size_t remaining = contents.length();
        while (remaining) {
            ssize_t written = ::write(fd, bytes, remaining);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return posixError(errno, path, Access::Writing);
            }
            bytes += written;
            remaining -= size_t(written);
        }
        return {};
    }

    // Recurses through folders and stops at the first failure, leaving what was already made;
    // copyItemAtPath clears that away.
    ErrorOr<void> copyTree(const std::string& source, const std::string& destination)
    {
        struct stat st;
        if (::lstat(source.c_str(), &st) != 0)
            return posixError(errno, source, Access::Reading);
        if (S_ISLNK(st.st_mode)) {
            // The size of a link is the length of its target, but some file systems report 0,
            // hence the 4096 in that case. readlink writes no terminating zero and returns the
            // length, so for "a/b" the buffer of 4 is cut back to 3.
            std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
            if (length < 0)
                return posixError(errno, source, Access::Reading);
            target.resize(size_t(length));
            // The link is made again with the same text, so a relative target is resolved from the
            // new place.
            if (::symlink(target.c_str(), destination.c_str()) != 0)
                return posixError(errno, destination, Access::Writing);
            return {};
        }
        if (S_ISDIR(st.st_mode)) {
            // The mask drops the file type and keeps the permission, set-id and sticky bits:
            // 040755 becomes 0755. The process's umask still applies.
            if (::mkdir(destination.c_str(), st.st_mode & 07777) != 0)
                return posixError(errno, destination, Access::Writing);
            auto names = NS_TRY(FileManager::defaultManager().contentsOfDirectoryAtPath(source));
            for (const std::string& name : names) {
                NS_TRY(copyTree(source + "/" + name, destination + "/" + name));
            }
            return {};
        }
        // Only a regular file is copied; a FIFO, a device or a socket in the tree is not waited on.
        if (!S_ISREG(st.st_mode))
            return posixError(ENODEV, source, Access::Reading);
        // The path may have changed since lstat, so the flags keep this open from following a link
        // or waiting on a FIFO.
        int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (in < 0)
            return posixError(errno, source, Access::Reading);
        // O_EXCL makes the open fail with EEXIST if something has appeared at the destination
        // since it was checked.
        int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
        if (out < 0) {
            // Saved first, because close may overwrite errno.
            int saved = errno;
            ::close(in);
            return posixError(saved, destination, Access::Writing);
        }
        char buffer[65536];
        ErrorOr<void> result;
        for (;;) {
            ssize_t got = ::read(in, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                result = posixError(errno, source, Access::Reading);
                break;
            }
            if (got == 0)
                break;
            auto written = writeAll(out, Data(buffer, size_t(got)), destination);
            if (written.isError()) {
                result = written;
                break;
            }
        }
        ::close(in);
        // A write error can surface only at close, so its result counts; an earlier error is kept,
        // being nearer the cause.
        if (::close(out) != 0 && result.hasValue())
            result = posixError(errno, destination, Access::Writing);
        return result;
    }

} // namespace

FileManager& FileManager::defaultManager()
{
    // Allocated once and never destroyed, so code that runs during process exit can still use it.
    // The initialization of a local static is thread-safe.
    static FileManager* manager = new FileManager;
    return *manager;
}

// Groups errno values under the platform's codes. Some groups ignore `writing`, since they concern
// only writes: EEXIST gives 516 either way. Numbers without a case, such as EINVAL, EISDIR and
// ENODEV, end as 256 for a read or 512 for a write.
Error FileManager::errorForPOSIXError(int errorNumber, const std::string& path, bool writing)
{
    int64_t code;
    std::string description;
    // The texts show only the last component, "b.txt" for "/a/b.txt"; the full path goes into the
    // user info.
    std::string name = std::filesystem::path(path).filename().string();
    switch (errorNumber) {
    case ENOENT:
    case ENOTDIR:
        code = writing ? NSFileNoSuchFileError : NSFileReadNoSuchFileError;
        description = writing ? "The file \xE2\x80\x9C" + name + "\xE2\x80\x9D doesn\xE2\x80\x99t exist."
                              : "The file \xE2\x80\x9C" + name
                + "\xE2\x80\x9D couldn\xE2\x80\x99t be opened because there is no such file.";
        break;
    case EACCES:
    case EPERM:
        code = writing ? NSFileWriteNoPermissionError : NSFileReadNoPermissionError;
        description = writing
            ? "You don\xE2\x80\x99t have permission to save the file \xE2\x80\x9C" + name + "\xE2\x80\x9D."
            : "The file \xE2\x80\x9C" + name
                + "\xE2\x80\x9D couldn\xE2\x80\x99t be opened because you don\xE2\x80\x99t have permission to view it.";
        break;
    case EEXIST:
    case ENOTEMPTY:
        code = NSFileWriteFileExistsError;
        description = "The file \xE2\x80\x9C" + name
            + "\xE2\x80\x9D couldn\xE2\x80\x99t be saved because a file with the same name already exists.";
        break;
    case ENAMETOOLONG:
        code = writing ? NSFileWriteInvalidFileNameError : NSFileReadInvalidFileNameError;
        description = "The file name is invalid.";
        break;
    case ENOSPC:
    case EDQUOT:
        code = NSFileWriteOutOfSpaceError;
        description = "The file \xE2\x80\x9C" + name
            + "\xE2\x80\x9D couldn\xE2\x80\x99t be saved because there isn\xE2\x80\x99t enough space.";
        break;
    case EROFS:
        code = NSFileWriteVolumeReadOnlyError;
        description = "The file \xE2\x80\x9C" + name
            + "\xE2\x80\x9D couldn\xE2\x80\x99t be saved because the volume is read only.";
        break;
    case EFBIG:
        code = writing ? NSFileWriteOutOfSpaceError : NSFileReadTooLargeError;
        description = "The file \xE2\x80\x9C" + name + "\xE2\x80\x9D is too large.";
        break;
    default:
        code = writing ? NSFileWriteUnknownError : NSFileReadUnknownError;
        description = writing ? "The file \xE2\x80\x9C" + name + "\xE2\x80\x9D couldn\xE2\x80\x99t be saved."
                              : "The file \xE2\x80\x9C" + name + "\xE2\x80\x9D couldn\xE2\x80\x99t be opened.";
        break;
    }
    Dictionary info;
    info.set(NSLocalizedDescriptionKey, Value(std::move(description)));
    info.set(NSFilePathErrorKey, Value(path));
    // Several errno values share one code, so the number itself is kept;
    // contentsOfRegularFileAtPath looks for EFBIG here.
    info.set(NSPOSIXErrorCodeKey, Value(errorNumber));
    return Error(NSCocoaErrorDomain, code, std::move(info));
}

bool FileManager::fileExistsAtPath(const std::string& path) const { return fileExistsAtPath(path, nullptr); }

// Follows links, so a dangling link does not exist here and a link to a folder is a directory.
// isDirectory may be null; otherwise it is always written, and is false for a missing item.
bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const
{
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (isDirectory)
        *isDirectory = exists && S_ISDIR(st.st_mode);
    return exists;
}

ErrorOr<void> FileManager::createDirectoryAtPath(const std::string& path, IntermediateDirectories intermediates) const
{
    if (intermediates == IntermediateDirectories::No) {
        if (::mkdir(path.c_str(), 0755) != 0)
            return posixError(errno, path, Access::Writing);
        return {};
    }
    bool isDirectory = false;
    if (fileExistsAtPath(path, &isDirectory)) {
        if (isDirectory)
            return {};
        return posixError(EEXIST, path, Access::Writing);
    }
    std::string parent = parentOf(path);
    // Recursion ends at the first ancestor that exists: with only "/a" present, "/a/b/c" first
    // makes "/a/b", then itself. The comparison stops at the root, whose parent is itself. For
    // "/a/b/" the parent is "/a/b", so the folder is made there and the mkdir below meets EEXIST,
    // which passes as success.
    if (parent != path && !fileExistsAtPath(parent)) {
        NS_TRY(createDirectoryAtPath(parent, IntermediateDirectories::Yes));
    }
    // Another thread or process may make the same folder at the same moment; that is success.
    if (::mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && fileExistsAtPath(path, &isDirectory) && isDirectory))
        return posixError(errno, path, Access::Writing);
    return {};
}

ErrorOr<void> FileManager::createFileAtPath(const std::string& path, const Data& contents) const
{
    // Atomic, so a failed write leaves an existing regular file as it was.
    return writeToFile(path, contents, WriteOptions::Atomic);
}

ErrorOr<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(const std::string& path) const
{
    DIR* directory = ::opendir(path.c_str());
    if (!directory) {
        int saved = errno;
        // ENOTDIR means either that the path is itself not a folder or that one of its ancestors
        // is not. In the first case the item exists, and EINVAL turns the code into 256 instead of
        // the misleading 260, "no such file".
        if (saved == ENOTDIR && fileExistsAtPath(path))
            return posixError(EINVAL, path, Access::Reading);
        return posixError(saved, path, Access::Reading);
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    // readdir gives no particular order; sorting by bytes makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

ErrorOr<void> FileManager::removeItemAtPath(const std::string& path) const
{
    // With lstat a link to a folder is unlinked as a link, and the folder it points to is left
    // alone. A missing item is an error.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return posixError(errno, path, Access::Writing);
    if (S_ISDIR(st.st_mode)) {
        // rmdir takes only an empty folder, so the children go first. The first failure ends the
        // removal, and what has been removed by then stays removed.
        auto names = NS_TRY(contentsOfDirectoryAtPath(path));
        for (const std::string& name : names) {
            NS_TRY(removeItemAtPath(path + "/" + name));
        }
        if (::rmdir(path.c_str()) != 0)
            return posixError(errno, path, Access::Writing);
        return {};
    }
    if (::unlink(path.c_str()) != 0)
        return posixError(errno, path, Access::Writing);
    return {};
}

ErrorOr<void> FileManager::copyItemAtPath(const std::string& source, const std::string& destination) const
{
    MainThreadChecker::check(MainThreadWork::FileWrite, destination);
    // Nothing may come between this call and the use of errno below, which is the one lstat left.
    if (!itemExists(source))
        return posixError(errno, source, Access::Reading);
    if (itemExists(destination))
        return posixError(EEXIST, destination, Access::Writing);
    auto copied = copyTree(source, destination);
    if (copied.isError()) {
        // Leave nothing half-copied behind.
        (void)removeItemAtPath(destination);
    }
    // The error of the copy is returned even if the clean-up failed too.
    return copied;
}

ErrorOr<void> FileManager::moveItemAtPath(const std::string& source, const std::string& destination) const
{
    if (!itemExists(source))
        return posixError(errno, source, Access::Writing);
    // rename(2) would silently replace a file; the platform's move refuses to.
    if (itemExists(destination))
        return posixError(EEXIST, destination, Access::Writing);
    // The kernel checks and renames in one step, so a destination that appears after the test
    // above is refused with EEXIST.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int saved = errno;
    // EINVAL can mean that the file system does not know the flag, and ENOSYS that the kernel
    // lacks the call; plain rename is tried then, and its errno replaces the first.
    if (saved == EINVAL || saved == ENOSYS) {
        if (::rename(source.c_str(), destination.c_str()) == 0)
            return {};
        saved = errno;
    }
    // When ENOENT comes back although the source is still there, the destination's folder is what
    // is missing, so the error names the destination.
    if (saved != EXDEV)
        return posixError(saved, saved == ENOENT && itemExists(source) ? destination : source, Access::Writing);
    // EXDEV: the two paths lie on different file systems. The source is removed only after a
    // complete copy; if that removal fails, the copy stays and the error is returned.
    NS_TRY(copyItemAtPath(source, destination));
    return removeItemAtPath(source);
}

ErrorOr<FileAttributes> FileManager::attributesOfItemAtPath(const std::string& path) const
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return posixError(errno, path, Access::Reading);
    FileAttributes attributes;
    attributes.fileSize = uint64_t(st.st_size);
    // Whole seconds and nanoseconds become one fraction: 10 s and 500000000 ns give 10.5.
    attributes.fileModificationDate
        = Date::fromTimeIntervalSince1970(double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9);
    attributes.filePosixPermissions = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode))
        attributes.fileType = NSFileTypeDirectory;
    else if (S_ISREG(st.st_mode))
        attributes.fileType = NSFileTypeRegular;
    else if (S_ISLNK(st.st_mode))
        attributes.fileType = NSFileTypeSymbolicLink;
    else
        attributes.fileType = NSFileTypeUnknown;
    return attributes;
}

ErrorOr<Data> FileManager::contentsAtPath(const std::string& path) const
{
    return contentsOfRegularFileAtPath(path, kMaxContentsLength);
}

namespace {

    std::mutex s_observerLock;
    // Guarded by s_observerLock. Called outside the lock, so that an observer may wait.
    std::shared_ptr<std::function<void(const std::string&)>>* s_boundedReadObserver;

    // Takes away whatever stands at `path` that is not a regular file (a folder, a FIFO, a link, a
    // device, a socket), so that a regular file can be made there.
    ErrorOr<void> setAsideUnlessRegularFile(const std::string& path)
    {
        // Nothing at the path is success, since the way is already free. A regular file is left in
        // place, so that the atomic write's rename can replace it in one step.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT ? ErrorOr<void>() : posixError(errno, path, Access::Writing);
        if (S_ISREG(st.st_mode))
            return {};
        return FileManager::defaultManager().removeItemAtPath(path);
    }

    // Opens `path` to write it from the start without following a link and without waiting for a
    // FIFO's reader, and answers only a regular file: anything else is set aside and the file made.
    ErrorOr<int> openRegularFileForWriting(const std::string& path)
    {
        int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        // At most two tries. The first may find something that is no regular file and set it
        // aside; the second adds O_EXCL and so accepts only a file it creates itself. If something
        // is back by then, the open fails and that error is returned.
        for (int attempt = 0;; ++attempt) {
            int fd = ::open(path.c_str(), flags, 0644);
            int saved = errno;
            struct stat st;
            // Judged on the descriptor, not the path, so what is checked is what will be written.
            // The caller then owns the descriptor.
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                return fd;
            if (fd >= 0) {
                ::close(fd);
                // The open succeeded, so errno says nothing useful; ENODEV marks the item as one
                // to set aside.
                saved = ENODEV;
            }
            // ELOOP: a link; EISDIR: a folder; ENXIO: a FIFO without a reader; ENODEV/EOPNOTSUPP:
            // a device or a socket. What was set aside once and is back is not fought over.
            bool notAFile = saved == ELOOP || saved == EISDIR || saved == ENXIO || saved == ENODEV
                || saved == EOPNOTSUPP || saved == ETXTBSY;
            if (!notAFile || attempt > 0)
                return posixError(saved, path, Access::Writing);
            NS_TRY(setAsideUnlessRegularFile(path));
            flags |= O_EXCL;
        }
    }

} // namespace

RegularFile::~RegularFile()
{
    // A moved-from object holds -1 and closes nothing, so each descriptor is closed once.
    if (m_fd >= 0)
        ::close(m_fd);
}

ErrorOr<Data> RegularFile::readToEnd()
{
    // Starts at the size fstat gave, capped by the bound. An empty or understated size is no
    // obstacle, as the buffer grows in the loop.
    std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(uint64_t(m_status.st_size), m_maximumLength)));
    size_t filled = 0;
    for (;;) {
        // One byte past what the size promised tells a file that grew from one that did not.
        if (filled == bytes.size()) {
            if (filled > m_maximumLength)
                return posixError(EFBIG, m_path, Access::Reading);
            // Grows to at most one byte past the bound, enough to prove the file too long. For 10
            // bytes under a bound of 100 the buffer goes from 10 to min(101, max(20, 4106)) = 101,
            // the next read returns 0, and the result is cut to 10.
            bytes.resize(std::min<uint64_t>(m_maximumLength + 1, std::max<uint64_t>(filled * 2, filled + 4096)));
        }
        ssize_t got = ::read(m_fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return posixError(errno, m_path, Access::Reading);
        if (got == 0)
            break;
        filled += size_t(got);
    }
    if (filled > m_maximumLength)
        return posixError(EFBIG, m_path, Access::Reading);
    bytes.resize(filled);
    return Data(std::move(bytes));
}

void FileManager::setBoundedReadObserverForTesting(std::function<void(const std::string&)> observer)
{
    // A read already under way holds its own reference to the old observer, so replacing or
    // clearing it here does not destroy it mid-call.
    std::lock_guard lock(s_observerLock);
    if (!s_boundedReadObserver)
        s_boundedReadObserver = new std::shared_ptr<std::function<void(const std::string&)>>;
    *s_boundedReadObserver
        = observer ? std::make_shared<std::function<void(const std::string&)>>(std::move(observer)) : nullptr;
}

ErrorOr<Data> FileManager::contentsOfRegularFileAtPath(
    const std::string& path, uint64_t maximumLength, UnreadableItem unreadable) const
{
    auto file = NS_TRY(openRegularFileAtPath(path, maximumLength, unreadable));
    auto contents = file.readToEnd();
    // Refusals at opening have already returned above, with any removal done there. This handles
    // the file that outgrew its bound during the read; other read errors leave it in place.
    if (contents.isError() && unreadable == UnreadableItem::Remove
        && contents.error().userInfo().get(NSPOSIXErrorCodeKey).intValue() == EFBIG)
        (void)removeItemAtPath(path);
    return contents;
}

ErrorOr<RegularFile> FileManager::openRegularFileAtPath(
    const std::string& path, uint64_t maximumLength, UnreadableItem unreadable) const
{
    std::shared_ptr<std::function<void(const std::string&)>> observer;
    {
        // Only the shared pointer is copied under the lock. The call comes after its release, so
        // an observer can set another one without deadlock.
        std::lock_guard lock(s_observerLock);
        if (s_boundedReadObserver)
            observer = *s_boundedReadObserver;
    }
    if (observer)
        (*observer)(path);
    // With Remove, a folder goes with its whole tree, and a link goes rather than its target. A
    // failed removal is ignored: the caller learns why the item was refused. Errors such as ENOENT
    // or EACCES do not come through here, so they never remove anything.
    auto refuse = [&](int errorNumber) -> Error {
        if (unreadable == UnreadableItem::Remove)
            (void)removeItemAtPath(path);
        return posixError(errorNumber, path, Access::Reading);
    };
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes; O_NOCTTY keeps a
    // terminal from becoming the process's own.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Saved before the check below, which may change errno.
        int saved = errno;
        MainThreadChecker::check(MainThreadWork::FileRead, path);
        // A FIFO with no reader or a device that cannot be opened is as unreadable as a folder.
        if (saved == ENXIO || saved == ENODEV)
            return refuse(saved);
        return posixError(saved, path, Access::Reading);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int saved = errno;
        ::close(fd);
        return posixError(saved, path, Access::Reading);
    }
    // What the read takes is what the strict main thread weighs against an allowance's bound.
    MainThreadChecker::check(
        MainThreadWork::FileRead, path, S_ISREG(st.st_mode) ? std::min<uint64_t>(st.st_size, maximumLength) : 0);
    // Takes ownership of the descriptor before the refusals, so each return from here on closes it
    // or moves it to the caller.
    RegularFile file(fd, st, maximumLength, path);
    if (!S_ISREG(st.st_mode))
        return refuse(S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    // A file of exactly maximumLength bytes is accepted.
    if (uint64_t(st.st_size) > maximumLength)
        return refuse(EFBIG);
    return file;
}

ErrorOr<void> FileManager::writeToFile(const std::string& path, const Data& contents, WriteOptions options) const
{
    MainThreadChecker::check(MainThreadWork::FileWrite, path, contents.length());
    if (options == WriteOptions::Plain) {
        int fd = NS_TRY(openRegularFileForWriting(path));
        auto written = writeAll(fd, contents, path);
        // A failed close is reported only if the writing succeeded, so the first error wins.
        if (::close(fd) != 0 && written.hasValue())
            return posixError(errno, path, Access::Writing);
        return written;
    }

    std::filesystem::path target(path);
    // The temporary file lies in the target's own folder because rename cannot cross file systems:
    // "/a/b.txt" is written as "/a/.b.txt." plus six generated characters.
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    if (target.parent_path().empty())
        temporary = "." + target.filename().string() + ".XXXXXX";
    // mkostemp replaces the X's in the string itself, so `temporary` then holds the real name for
    // the rename and the unlink. It creates the file with mode 0600, which the fchmod below widens
    // to 0644 whatever the umask.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return posixError(errno, path, Access::Writing);
    ::fchmod(fd, 0644);
    auto written = writeAll(fd, contents, path);
    if (::close(fd) != 0 && written.hasValue())
        written = posixError(errno, path, Access::Writing);
    // A rename replaces a FIFO, a link or a read-only file, but not a folder.
    if (written.hasValue())
        written = setAsideUnlessRegularFile(path);
    // Runs only after writing, closing and clearing the way have all succeeded, so an incomplete
    // file never takes the target's name.
    if (written.hasValue() && ::rename(temporary.c_str(), path.c_str()) != 0)
        written = posixError(errno, path, Access::Writing);
    // After a successful rename the temporary name is gone; on any failure it is removed here.
    if (written.isError())
        ::unlink(temporary.c_str());
    return written;
}

} // namespace ns
