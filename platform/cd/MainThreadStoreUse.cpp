/*
 * Puts a pass-through layer under SQLite that reports file reads, writes, truncations and syncs to
 * the main-thread checker, and limits how long a connection waits for a locked store.
 * prepareStoreFile runs before a store is opened: it installs the layer and registers any
 * allowance under the full path. SQLite then opens files through seenOpen, which places the real
 * file right behind a SeenFile, and later calls step across to that real file. s_underlying links
 * the two layers and is set once, before registration. The busy handler at the end works apart
 * from the layer.
 */
#include "cd/MainThreadStoreUse.h"

#include "cd/SQLiteStore.h"
#include "ns/MainThreadAllowances.h"
#include "ns/Thread.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sqlite3.h>

namespace cd {

namespace {

    // The file layer under every SQLite connection of the process: each read, write, sync and
    // truncation goes to the layer that was the default before, and the strict main thread hears of
    // it with the file's path and the bytes it moves. Seeing it here, under SQLite, reports every
    // connection, whoever opened it, and every statement that touches the disk, not only those a
    // caller thought of.
    struct SeenFile {
        // Has to stay the first member: SQLite hands back a pointer to this base, and seen() casts
        // it to the whole SeenFile.
        sqlite3_file base;
        // Valid until the file closes (SQLite keeps the name for as long as the file is open).
        const char* path;
        // The real file starts at the first byte after this struct, in the same allocation. With a
        // SeenFile of 16 bytes and an underlying file of 120, SQLite allocates the 136 that
        // szOsFile asks for, and this answers byte 16.
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    // The default layer found at installation. Every forwarder below dereferences it without a
    // test, which holds because the layer is registered only after this is set.
    sqlite3_vfs* s_underlying = nullptr;

    SeenFile& seen(sqlite3_file* file) { return *reinterpret_cast<SeenFile*>(file); }

    // Runs before the work is forwarded, so the report comes ahead of the disk access. It doesn't
    // look at the thread itself but leaves that to the checker. SQLite opens temporary files with
    // a null name, hence the substitute text.
    void note(sqlite3_file* file, ns::MainThreadWork work, uint64_t length)
    {
        if (!ns::MainThreadChecker::isStrict())
            return;
        auto* path = seen(file).path;
        ns::MainThreadChecker::check(work, path ? path : "a temporary file of SQLite", length);
    }

    // The real file may have no methods, in which case there is nothing to close beneath. Clearing
    // our own methods marks the file as closed for SQLite whatever the result was.
    int seenClose(sqlite3_file* file)
    {
        auto* real = seen(file).real();
        int result = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
        file->pMethods = nullptr;
        return result;
    }
    int seenRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
    {
        note(file, ns::MainThreadWork::FileRead, uint64_t(amount));
        auto* real = seen(file).real();
        return real->pMethods->xRead(real, buffer, amount, offset);
    }
    int seenWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
    {
        note(file, ns::MainThreadWork::FileWrite, uint64_t(amount));
        auto* real = seen(file).real();
        return real->pMethods->xWrite(real, buffer, amount, offset);
    }
    int seenTruncate(sqlite3_file* file, sqlite3_int64 size)
    {
        // The length is 0 because a truncation, like the sync below, moves no bytes of the
        // caller's.
        note(file, ns::MainThreadWork::FileWrite, 0);
        auto* real = seen(file).real();
        return real->pMethods->xTruncate(real, size);
    }
    int seenSync(sqlite3_file* file, int flags)
    {
        note(file, ns::MainThreadWork::FileSync, 0);
        auto* real = seen(file).real();
        return real->pMethods->xSync(real, flags);
    }

    // The rest pass through as they are.
    int seenFileSize(sqlite3_file* file, sqlite3_int64* size)
    {
        auto* real = seen(file).real();
        return real->pMethods->xFileSize(real, size);
    }
    int seenLock(sqlite3_file* file, int level)
    {
        auto* real = seen(file).real();
        return real->pMethods->xLock(real, level);
    }
    int seenUnlock(sqlite3_file* file, int level)
    {
        auto* real = seen(file).real();
        return real->pMethods->xUnlock(real, level);
    }
    int seenCheckReservedLock(sqlite3_file* file, int* reserved)
    {
        auto* real = seen(file).real();
        return real->pMethods->xCheckReservedLock(real, reserved);
    }
    int seenFileControl(sqlite3_file* file, int operation, void* argument)
    {
        auto* real = seen(file).real();
        return real->pMethods->xFileControl(real, operation, argument);
    }
    int seenSectorSize(sqlite3_file* file)
    {
        auto* real = seen(file).real();
        return real->pMethods->xSectorSize(real);
    }
    int seenDeviceCharacteristics(sqlite3_file* file)
    {
        auto* real = seen(file).real();
        return real->pMethods->xDeviceCharacteristics(real);
    }
    int seenShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** mapped)
    {
        auto* real = seen(file).real();
        return real->pMethods->xShmMap(real, page, pageSize, extend, mapped);
    }
    int seenShmLock(sqlite3_file* file, int offset, int count, int flags)
    {
        auto* real = seen(file).real();
        return real->pMethods->xShmLock(real, offset, count, flags);
    }
    void seenShmBarrier(sqlite3_file* file)
    {
        auto* real = seen(file).real();
        real->pMethods->xShmBarrier(real);
    }
    // Like the other shared-memory calls, this is reached only through the tables of version 2 and
    // 3, so the underlying file has the method.
    int seenShmUnmap(sqlite3_file* file, int deleteFlag)
    {
        auto* real = seen(file).real();
        return real->pMethods->xShmUnmap(real, deleteFlag);
    }
    int seenFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** page)
    {
        // A page mapped into memory is read as memory is: the read the strict main thread would
        // not see. Fetching none makes SQLite read it through xRead.
        (void)file;
        (void)offset;
        (void)amount;
        *page = nullptr;
        return SQLITE_OK;
    }
    // seenFetch hands out no page, so there is none to give back. A null page is how SQLite asks a
    // file to drop its mapping, and that request still has to reach the underlying file.
    int seenUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
    {
        (void)page;
        auto* real = seen(file).real();
        return real->pMethods->xUnfetch(real, offset, nullptr);
    }

    // One table per version of the methods the underlying file has: SQLite asks a file for no more
    // than its version names.
    const sqlite3_io_methods* methodsOfVersion(int version)
    {
        // Static because each open file keeps a pointer to its table for as long as it is open.
        static const sqlite3_io_methods tables[3] = {
            { 1, seenClose, seenRead, seenWrite, seenTruncate, seenSync, seenFileSize, seenLock, seenUnlock,
                seenCheckReservedLock, seenFileControl, seenSectorSize, seenDeviceCharacteristics, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr },
            { 2, seenClose, seenRead, seenWrite, seenTruncate, seenSync, seenFileSize, seenLock, seenUnlock,
                seenCheckReservedLock, seenFileControl, seenSectorSize, seenDeviceCharacteristics, seenShmMap,
                seenShmLock, seenShmBarrier, seenShmUnmap, nullptr, nullptr },
            { 3, seenClose, seenRead, seenWrite, seenTruncate, seenSync, seenFileSize, seenLock, seenUnlock,
                seenCheckReservedLock, seenFileControl, seenSectorSize, seenDeviceCharacteristics, seenShmMap,
                seenShmLock, seenShmBarrier, seenShmUnmap, seenFetch, seenUnfetch },
        };
        // Version 1 takes the first table, and a later version such as 4 is held to the third.
        // Claiming more than the underlying file has would let SQLite call, say, xShmMap on a file
        // whose table lacks it.
        return &tables[std::clamp(version, 1, 3) - 1];
    }

    int seenOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
    {
        auto& opened = seen(file);
        // SQLite judges by this pointer whether it must close the file, so it is null until the
        // underlying open has given the real file its methods.
        opened.base.pMethods = nullptr;
        opened.path = name;
        auto* real = opened.real();
        // The underlying open may fail before it writes anything here, and the test after it must
        // not read leftover memory.
        real->pMethods = nullptr;
        // The underlying layer gets itself as the first argument, not this layer, since it may
        // read its own data from there. A failed open that still left methods gets ours as well,
        // so that SQLite's close reaches the real file.
        int result = s_underlying->xOpen(s_underlying, name, real, flags, outFlags);
        // Without methods of its own the file is not open, and SQLite does not close it.
        if (real->pMethods)
            opened.base.pMethods = methodsOfVersion(real->pMethods->iVersion);
        return result;
    }

    int seenDelete(sqlite3_vfs*, const char* name, int syncDirectory)
    {
        return s_underlying->xDelete(s_underlying, name, syncDirectory);
    }
    int seenAccess(sqlite3_vfs*, const char* name, int flags, int* result)
    {
        return s_underlying->xAccess(s_underlying, name, flags, result);
    }
    int seenFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
    {
        return s_underlying->xFullPathname(s_underlying, name, size, out);
    }
    void* seenDlOpen(sqlite3_vfs*, const char* name) { return s_underlying->xDlOpen(s_underlying, name); }
    void seenDlError(sqlite3_vfs*, int size, char* message) { s_underlying->xDlError(s_underlying, size, message); }
    // Returns a pointer to a function without parameters; the odd shape of the declaration is how
    // C writes that.
    void (*seenDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void)
    {
        return s_underlying->xDlSym(s_underlying, handle, symbol);
    }
    void seenDlClose(sqlite3_vfs*, void* handle) { s_underlying->xDlClose(s_underlying, handle); }
    int seenRandomness(sqlite3_vfs*, int size, char* out) { return s_underlying->xRandomness(s_underlying, size, out); }
    int seenSleep(sqlite3_vfs*, int microseconds) { return s_underlying->xSleep(s_underlying, microseconds); }
    int seenCurrentTime(sqlite3_vfs*, double* now) { return s_underlying->xCurrentTime(s_underlying, now); }
    int seenGetLastError(sqlite3_vfs*, int size, char* out)
    {
        // This method is optional in a layer; 0 stands for no error to tell.
        return s_underlying->xGetLastError ? s_underlying->xGetLastError(s_underlying, size, out) : 0;
    }
    // Exists in layers from version 2 on, and is installed only for those, so the underlying
    // pointer needs no test here.
    int seenCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now)
    {
        return s_underlying->xCurrentTimeInt64(s_underlying, now);
    }

} // namespace

void seeFileUseOnMainThread()
{
    // Several threads may open their first stores at once. The others wait here until the layer is
    // complete, and later calls pass straight through.
    static std::once_flag once;
    std::call_once(once, [] {
        // Has to come before the registration: once this layer is the default, the same question
        // would answer the layer itself, and each call would forward to itself without end.
        s_underlying = sqlite3_vfs_find(nullptr);
        if (!s_underlying)
            return;
        // Static because SQLite keeps the pointer and links the layer into its list for the life
        // of the process.
        static sqlite3_vfs layer {};
        // Version 2 at most: the system-call overrides of version 3 stay with the underlying layer.
        layer.iVersion = std::min(s_underlying->iVersion, 2);
        // SQLite allocates this many bytes for each file it opens, so the sum makes room for the
        // real file behind SeenFile.
        layer.szOsFile = int(sizeof(SeenFile)) + s_underlying->szOsFile;
        layer.mxPathname = s_underlying->mxPathname;
        layer.zName = "veltrane-main-thread";
        layer.xOpen = seenOpen;
        layer.xDelete = seenDelete;
        layer.xAccess = seenAccess;
        layer.xFullPathname = seenFullPathname;
        layer.xDlOpen = seenDlOpen;
        layer.xDlError = seenDlError;
        layer.xDlSym = seenDlSym;
        layer.xDlClose = seenDlClose;
        layer.xRandomness = seenRandomness;
        layer.xSleep = seenSleep;
        layer.xCurrentTime = seenCurrentTime;
        layer.xGetLastError = seenGetLastError;
        layer.xCurrentTimeInt64 = layer.iVersion >= 2 ? seenCurrentTimeInt64 : nullptr;
        // The 1 makes the layer the default. It comes last, since another thread may open a file
        // through the layer as soon as it is registered.
        sqlite3_vfs_register(&layer, 1);
    });
}

void prepareStoreFile(const std::string& path, const StoreOptions& options)
{
    // Comes first because the path below is resolved through s_underlying, which this sets.
    seeFileUseOnMainThread();
    if (!options.mainThreadAllowance)
        return;
    // The file layer names the file by its full path, as the layer under it makes it.
    std::string full(size_t(std::max(s_underlying ? s_underlying->mxPathname : 0, 1)) + 1, '\0');
    // When there is no underlying layer, or it can't resolve the path, the allowance is registered
    // under the path as given.
    if (!s_underlying
        || s_underlying->xFullPathname(s_underlying, path.c_str(), int(full.size()), full.data()) != SQLITE_OK)
        full = path;
    // The buffer is as long as the longest path and padded with zeros. Without the cut the zeros
    // would count as part of the name, which would then differ from the path the layer reports.
    full.resize(std::strlen(full.c_str()));
    ns::allowFileOnMainThread(*options.mainThreadAllowance, full);
}

namespace {

    // Short steps first, so that a brief hold costs little; then steady ones.
    constexpr int kBusySteps[] = { 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100 };

    // SQLite tells the handler just the number of attempts, so the time waited is added up from
    // the steps: 3 attempts give 1 + 2 + 5 = 8 ms. Past the table the last step repeats: 14
    // attempts give 328 + 2 * 100 = 528 ms. This is the planned time, not a measured one.
    int waitedAfter(int attempts)
    {
        int waited = 0;
        for (int i = 0; i < attempts; ++i)
            waited += i < int(std::size(kBusySteps)) ? kBusySteps[i] : kBusySteps[std::size(kBusySteps) - 1];
        return waited;
    }

    // SQLite calls this each time it finds the file locked: 1 makes it try again, 0 makes the
    // statement fail as busy. On the main thread, with a limit of 100 ms, seven attempts use up
    // 78, the eighth sleeps the remaining 22 instead of 25, and the next call finds 103 and gives
    // up.
    int waitOnce(void* context, int attempts)
    {
        bool onMainThread = ns::Thread::isMainThread();
        int limit = onMainThread ? kMainThreadStoreBusyWaitMilliseconds : kStoreBusyWaitMilliseconds;
        int waited = waitedAfter(attempts);
        if (waited >= limit)
            return 0;
        // Attempt 0 is the start of a wait, so one wait is reported once however many steps it
        // takes.
        if (!attempts && onMainThread && ns::MainThreadChecker::isStrict()) {
            auto* path = static_cast<const std::string*>(context);
            ns::MainThreadChecker::check(
                ns::MainThreadWork::LockWait, "the store file " + *path + " held by another connection");
        }
        int step = attempts < int(std::size(kBusySteps)) ? kBusySteps[attempts] : kBusySteps[std::size(kBusySteps) - 1];
        // Cutting the step to what is left keeps the planned wait from running past the limit.
        sqlite3_sleep(std::min(step, limit - waited));
        return 1;
    }

} // namespace

void waitWhileStoreBusy(sqlite3* database, const std::string& path)
{
    // SQLite stores the address of the string, not a copy, and waitOnce reads it during later
    // statements. The cast is there because the callback takes a plain void pointer; the string is
    // not written to.
    sqlite3_busy_handler(database, waitOnce, const_cast<std::string*>(&path));
}

} // namespace cd
