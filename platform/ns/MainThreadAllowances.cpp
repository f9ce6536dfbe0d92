/*
 * Holds the table behind the main thread's allowances: for each one a name, a reason, a set of
 * work kinds as bits, and a bound in bytes. The public functions each look up one column of it.
 * Nothing here changes at run time or counts what was used; MainThreadChecker keeps the running
 * totals and compares them with the bound.
 */
#include "ns/MainThreadAllowances.h"

namespace ns {

namespace {

    constexpr uint64_t KiB = 1024;
    constexpr uint64_t MiB = 1024 * KiB;

    struct Allowance {
        const char* name;
        const char* reason;
        // A bit per MainThreadWork it lets through.
        unsigned works;
        uint64_t bound;
    };

    // Each kind of work takes the bit at its enumerator's value, so the values must stay below the
    // number of bits in an unsigned.
    constexpr unsigned bit(MainThreadWork work) { return 1u << unsigned(work); }
    constexpr unsigned kFileAccess
        = bit(MainThreadWork::FileRead) | bit(MainThreadWork::FileWrite) | bit(MainThreadWork::FileSync);
    // Decoding is kept apart from file access so that an entry can grant one without the other.
    constexpr unsigned kFileWork = kFileAccess | bit(MainThreadWork::Decode);

    // The one list of what the main thread may do though it would be reported, each with why, what
    // it lets through and how much. No allowance lets a wait for the network or another thread go.
    Allowance allowanceOf(MainThreadAllowance allowance)
    {
        // There is no default case, so a compiler that warns about unhandled enumerators can point
        // out a new allowance without an entry.
        switch (allowance) {
        case MainThreadAllowance::UserDefaults:
            return { "user defaults",
                "A small property list of the application's own settings; a screen reads a setting as "
                "it draws, and a write must land before the application can be suspended.",
                kFileWork, 1 * MiB };
        case MainThreadAllowance::BundleResources:
            // Resources are read and decoded but not written: a write or sync under this allowance
            // is still reported.
            return { "bundle resources",
                "The application's own string tables, pictures and information list: shipped with it, "
                "small, and read once into memory.",
                bit(MainThreadWork::FileRead) | bit(MainThreadWork::Decode), 4 * MiB };
        case MainThreadAllowance::SystemServices:
            return { "system services",
                "The device's own services (URL-scheme registrations, pasteboards, scheduled local "
                "notifications, the device's description and network settings) answer at once on a "
                "phone; here each stands in as a small file of the device, read within a small bound. "
                "A larger item (a record another application leaves on a pasteboard) is read off the "
                "main thread.",
                kFileWork, 256 * KiB };
        case MainThreadAllowance::RunnerCommands:
            return { "runner commands",
                "What the runner does in the person's place (setting up the device, copying a handed-over "
                "file into the inbox, saving a screenshot) is not the application's work.",
                kFileWork, 64 * MiB };
        case MainThreadAllowance::TimetableStore:
            // Decode is left out here, so a large decode inside this scope is reported even when
            // the file access that fed it passes.
            return { "timetable store",
                "The person's own timetables, courses and exams: a small store that the main context reads "
                "a screen at a time and writes an edit at a time, so that what a screen shows is what was "
                "saved. Waiting for the store held by another thread or process is still reported.",
                kFileAccess, 8 * MiB };
        }
        // Reached only by a value outside the enumeration. With no work bits set, it lets nothing
        // through.
        return { "?", "", 0, 0 };
    }

} // namespace

const char* nameOf(MainThreadAllowance allowance) { return allowanceOf(allowance).name; }

const char* reasonFor(MainThreadAllowance allowance) { return allowanceOf(allowance).reason; }

bool letsThrough(MainThreadAllowance allowance, MainThreadWork work)
{
    // Non-zero when the kind's bit is in the entry's set. This looks at the kind alone; the bytes
    // are weighed separately against boundOf.
    return allowanceOf(allowance).works & bit(work);
}

uint64_t boundOf(MainThreadAllowance allowance) { return allowanceOf(allowance).bound; }

} // namespace ns
