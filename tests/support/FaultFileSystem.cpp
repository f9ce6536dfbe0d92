#include "support/FaultFileSystem.h"

#include "cd/MainThreadStoreUse.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

const char* nameOf(IOStep step)
{
    switch (step) {
    case IOStep::Read:
        return "read";
    case IOStep::Write:
        return "write";
    case IOStep::Sync:
        return "sync";
    case IOStep::Truncate:
        return "truncate";
    }
    return "";
}

const char* nameOf(IOFault fault)
{
    switch (fault) {
    case IOFault::Fail:
        return "fails";
    case IOFault::Short:
        return "is cut short";
    case IOFault::Full:
        return "fills the disk";
    case IOFault::Kill:
        return "kills the process";
    }
    return "";
}

bool appliesTo(IOFault fault, IOStep step)
{
    switch (fault) {
    case IOFault::Fail:
        return true;
    case IOFault::Short:
        // A read comes back short only at the end of its file, which SQLite reads as zeros: not
        // a fault.
        return step == IOStep::Write;
    case IOFault::Full:
        return step == IOStep::Write || step == IOStep::Truncate;
    case IOFault::Kill:
        return true;
    }
    return false;
}

namespace {

    // The layer's state is the process's: SQLite calls it from whichever thread runs a connection.
    struct State {
        sqlite3_vfs* real { nullptr };
        std::array<std::atomic<size_t>, 4> counts {};
        std::mutex lock;
        // Guarded by lock.
        bool armed { false };
        IOStep step { IOStep::Read };
        size_t at { 0 };
        IOFault fault { IOFault::Fail };
        bool fired { false };
        bool diskFull { false };
        // The real disk's, when the fault fills it (see fillRealDisk).
        std::function<void()> fill;
        std::function<void()> room;
        bool realDiskFull { false };
    };

    State& state()
    {
        static State s_state;
        return s_state;
    }

    enum class Outcome { Pass, Fail, Short, Full };

    // Counts the step and says what becomes of it.
    Outcome step(IOStep step)
    {
        auto& s = state();
        size_t n = ++s.counts[size_t(step)];
        std::lock_guard guard(s.lock);
        if (s.diskFull && (step == IOStep::Write || step == IOStep::Truncate))
            return Outcome::Full;
        if (!s.armed || s.fired || s.step != step || n != s.at)
            return Outcome::Pass;
        s.fired = true;
        switch (s.fault) {
        case IOFault::Fail:
            return Outcome::Fail;
        case IOFault::Short:
            return Outcome::Short;
        case IOFault::Full:
            if (s.fill) {
                // The step itself then meets the real disk as it is now.
                s.fill();
                s.realDiskFull = true;
                return Outcome::Pass;
            }
            s.diskFull = true;
            return Outcome::Full;
        case IOFault::Kill:
            // As the system ends a process: no handler, no destructor, nothing flushed by it.
            ::kill(::getpid(), SIGKILL);
            for (;;)
                ::pause();
        }
        return Outcome::Pass;
    }

    bool diskFull()
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        return s.diskFull;
    }

    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        // The main file's path (for its shared memory's), when this is a database.
        const char* name;
    };

    sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    int xClose(sqlite3_file* file)
    {
        int result = real(file)->pMethods->xClose(real(file));
        return result;
    }

    int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
    {
        switch (step(IOStep::Read)) {
        case Outcome::Pass:
        case Outcome::Full:
            break;
        case Outcome::Fail:
        case Outcome::Short:
            return SQLITE_IOERR_READ;
        }
        return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
    }

    int xWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
    {
        switch (step(IOStep::Write)) {
        case Outcome::Pass:
            break;
        case Outcome::Fail:
            return SQLITE_IOERR_WRITE;
        case Outcome::Short:
            // Half of it reaches the file, as when the disk stops taking it midway.
            (void)real(file)->pMethods->xWrite(real(file), buffer, amount / 2, offset);
            return SQLITE_IOERR_WRITE;
        case Outcome::Full: {
            // What lies inside the file's length is written; the disk has no room for the rest.
            sqlite3_int64 length = 0;
            if (real(file)->pMethods->xFileSize(real(file), &length) != SQLITE_OK)
                return SQLITE_FULL;
            if (offset + amount <= length)
                break;
            if (offset < length)
                (void)real(file)->pMethods->xWrite(real(file), buffer, int(length - offset), offset);
            return SQLITE_FULL;
        }
        }
        return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
    }

    int xTruncate(sqlite3_file* file, sqlite3_int64 size)
    {
        switch (step(IOStep::Truncate)) {
        case Outcome::Pass:
            break;
        case Outcome::Fail:
        case Outcome::Short:
            return SQLITE_IOERR_TRUNCATE;
        case Outcome::Full: {
            // Only a file that would grow needs room.
            sqlite3_int64 now = 0;
            if (real(file)->pMethods->xFileSize(real(file), &now) != SQLITE_OK || size > now)
                return SQLITE_FULL;
            break;
        }
        }
        return real(file)->pMethods->xTruncate(real(file), size);
    }

    int xSync(sqlite3_file* file, int flags)
    {
        switch (step(IOStep::Sync)) {
        case Outcome::Pass:
        case Outcome::Full:
            break;
        case Outcome::Fail:
        case Outcome::Short:
            return SQLITE_IOERR_FSYNC;
        }
        // Counted, not waited for: the process under test never loses power, and the thousands of
        // runs of a sweep would otherwise wait for the disk at every commit.
        (void)file;
        (void)flags;
        return SQLITE_OK;
    }

    int xFileSize(sqlite3_file* file, sqlite3_int64* size) { return real(file)->pMethods->xFileSize(real(file), size); }
    int xLock(sqlite3_file* file, int level) { return real(file)->pMethods->xLock(real(file), level); }
    int xUnlock(sqlite3_file* file, int level) { return real(file)->pMethods->xUnlock(real(file), level); }
    int xCheckReservedLock(sqlite3_file* file, int* out)
    {
        return real(file)->pMethods->xCheckReservedLock(real(file), out);
    }
    int xFileControl(sqlite3_file* file, int op, void* argument)
    {
        // The file a connection hands out for SQLITE_FCNTL_FILE_POINTER is this layer's, whose
        // reads are counted like every other.
        return real(file)->pMethods->xFileControl(real(file), op, argument);
    }
    int xSectorSize(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
    int xDeviceCharacteristics(sqlite3_file* file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); }
    int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out)
    {
        // Shared memory that must grow takes room on the disk (its file beside the database).
        auto* name = reinterpret_cast<File*>(file)->name;
        if (extend && name && diskFull()) {
            struct stat st;
            std::string shm = std::string(name) + "-shm";
            if (::stat(shm.c_str(), &st) != 0 || st.st_size < sqlite3_int64(region + 1) * size) {
                *out = nullptr;
                return SQLITE_IOERR_SHMSIZE;
            }
        }
        return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
    }
    int xShmLock(sqlite3_file* file, int offset, int n, int flags)
    {
        return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
    }
    void xShmBarrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
    int xShmUnmap(sqlite3_file* file, int deleteFlag)
    {
        return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
    }
    int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
    {
        // No memory-mapped pages: every page is read through xRead, where it is counted.
        *out = nullptr;
        (void)file;
        (void)offset;
        (void)amount;
        return SQLITE_OK;
    }
    int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
    {
        (void)file;
        (void)offset;
        (void)page;
        return SQLITE_OK;
    }

    const sqlite3_io_methods kMethods
        = { 3, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock, xFileControl,
              xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap, xFetch, xUnfetch };

    int xOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
    {
        auto* real = state().real;
        auto* wrapper = reinterpret_cast<File*>(file);
        wrapper->base.pMethods = nullptr;
        wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
        // SQLite keeps the name of a main database for as long as the file is open.
        wrapper->name = (flags & SQLITE_OPEN_MAIN_DB) ? name : nullptr;
        (void)vfs;
        // Making a file takes no room of the disk's blocks; a full disk refuses only its growth.
        int result = real->xOpen(real, name, wrapper->real, flags, outFlags);
        if (wrapper->real->pMethods)
            wrapper->base.pMethods = &kMethods;
        return result;
    }

    int xDelete(sqlite3_vfs*, const char* name, int syncDir)
    {
        return state().real->xDelete(state().real, name, syncDir);
    }
    int xAccess(sqlite3_vfs*, const char* name, int flags, int* out)
    {
        return state().real->xAccess(state().real, name, flags, out);
    }
    int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
    {
        return state().real->xFullPathname(state().real, name, size, out);
    }
    void* xDlOpen(sqlite3_vfs*, const char* name) { return state().real->xDlOpen(state().real, name); }
    void xDlError(sqlite3_vfs*, int size, char* out) { state().real->xDlError(state().real, size, out); }
    void (*xDlSym(sqlite3_vfs*, void* handle, const char* name))(void)
    {
        return state().real->xDlSym(state().real, handle, name);
    }
    void xDlClose(sqlite3_vfs*, void* handle) { state().real->xDlClose(state().real, handle); }
    int xRandomness(sqlite3_vfs*, int size, char* out) { return state().real->xRandomness(state().real, size, out); }
    int xSleep(sqlite3_vfs*, int microseconds) { return state().real->xSleep(state().real, microseconds); }
    int xCurrentTime(sqlite3_vfs*, double* out) { return state().real->xCurrentTime(state().real, out); }
    int xGetLastError(sqlite3_vfs*, int size, char* out)
    {
        return state().real->xGetLastError ? state().real->xGetLastError(state().real, size, out) : 0;
    }
    int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out)
    {
        return state().real->xCurrentTimeInt64(state().real, out);
    }

} // namespace

FaultFileSystem::FaultFileSystem()
{
    sqlite3_initialize();
    // The strict main thread's layer goes under this one, never over it: this one is taken away
    // again.
    cd::seeFileUseOnMainThread();
    auto& s = state();
    // Made once and never freed: a connection opened through it keeps using it for its log and
    // journal after this object is gone.
    static sqlite3_vfs* s_vfs = [&] {
        s.real = sqlite3_vfs_find(nullptr);
        auto* vfs = new sqlite3_vfs {};
        vfs->iVersion = 2;
        vfs->szOsFile = int(sizeof(File)) + s.real->szOsFile;
        vfs->mxPathname = s.real->mxPathname;
        vfs->zName = "veltrane-faults";
        vfs->xOpen = xOpen;
        vfs->xDelete = xDelete;
        vfs->xAccess = xAccess;
        vfs->xFullPathname = xFullPathname;
        vfs->xDlOpen = xDlOpen;
        vfs->xDlError = xDlError;
        vfs->xDlSym = xDlSym;
        vfs->xDlClose = xDlClose;
        vfs->xRandomness = xRandomness;
        vfs->xSleep = xSleep;
        vfs->xCurrentTime = xCurrentTime;
        vfs->xGetLastError = xGetLastError;
        vfs->xCurrentTimeInt64 = xCurrentTimeInt64;
        return vfs;
    }();
    m_vfs = s_vfs;
    sqlite3_vfs_register(m_vfs, 1);
    resetCounts();
    disarm();
    makeRoom();
}

FaultFileSystem::~FaultFileSystem()
{
    disarm();
    makeRoom();
    fillRealDisk(nullptr, nullptr);
    sqlite3_vfs_register(state().real, 1);
}

void FaultFileSystem::resetCounts()
{
    for (auto& count : state().counts)
        count = 0;
}

size_t FaultFileSystem::count(IOStep step) const { return state().counts[size_t(step)]; }

void FaultFileSystem::arm(IOStep step, size_t nth, IOFault fault)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.armed = true;
    s.step = step;
    s.at = s.counts[size_t(step)] + nth;
    s.fault = fault;
    s.fired = false;
}

void FaultFileSystem::disarm()
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.armed = false;
    s.fired = false;
}

void FaultFileSystem::fillRealDisk(std::function<void()> fill, std::function<void()> room)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.fill = std::move(fill);
    s.room = std::move(room);
}

void FaultFileSystem::makeRoom()
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.diskFull = false;
    if (s.realDiskFull && s.room)
        s.room();
    s.realDiskFull = false;
}

bool FaultFileSystem::isDiskFull() const
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.diskFull || s.realDiskFull;
}

bool FaultFileSystem::fired() const
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.fired;
}

} // namespace test
