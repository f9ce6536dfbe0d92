#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

struct sqlite3_vfs;

namespace test {

// The file operations of SQLite that the fault layer counts and can make fail.
enum class IOStep : uint8_t { Read, Write, Sync, Truncate };
inline constexpr IOStep kIOSteps[] = { IOStep::Read, IOStep::Write, IOStep::Sync, IOStep::Truncate };
const char* nameOf(IOStep);

// What goes wrong at the chosen step: the step fails with an I/O error; only part of it is done (a
// write that stops halfway, and fails); the disk is full from that step on, as a disk is: what
// lies inside a file's length can still be written, but no file grows (a write past its end, a
// truncate that lengthens it, the growth of a log's shared memory), until room comes back
// (makeRoom), across closes and launches; or the process is killed there (SIGKILL, no return).
enum class IOFault : uint8_t { Fail, Short, Full, Kill };
// The faults a process lives through.
inline constexpr IOFault kIOFaults[] = { IOFault::Fail, IOFault::Short, IOFault::Full };
const char* nameOf(IOFault);
// Whether the fault means something for the step (a read cannot fill the disk).
bool appliesTo(IOFault, IOStep);

// While it lives, every SQLite connection this process opens goes through a file layer of its own,
// made the default in place of the one that was: it counts the steps of each kind and, once armed,
// makes the Nth step of a kind (counted from the arming) go wrong. Only one lives at a time.
class FaultFileSystem {
public:
    FaultFileSystem();
    ~FaultFileSystem();
    FaultFileSystem(const FaultFileSystem&) = delete;
    FaultFileSystem& operator=(const FaultFileSystem&) = delete;

    // Starts the counts again from 0.
    void resetCounts();
    size_t count(IOStep) const;
    // From now, the `nth` (1 for the next) step of `step` goes wrong with `fault`.
    void arm(IOStep step, size_t nth, IOFault fault);
    // No fault from now on. A disk that is full stays full.
    void disarm();
    // From now the fault Full fills the real disk the files lie on (`fill` writes until it has no
    // room left) instead of refusing growth itself, and makeRoom empties it again (`room`).
    void fillRealDisk(std::function<void()> fill, std::function<void()> room);
    // The disk has room again.
    void makeRoom();
    bool isDiskFull() const;
    // Whether the armed fault has happened.
    bool fired() const;

private:
    sqlite3_vfs* m_vfs { nullptr };
};

} // namespace test
