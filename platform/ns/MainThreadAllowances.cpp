#include "ns/MainThreadAllowances.h"

namespace ns {

namespace {

    struct Allowance {
        const char* name;
        const char* reason;
    };

    // The one list of what the main thread may do though it would be reported, each with why.
    Allowance allowanceOf(MainThreadAllowance allowance)
    {
        switch (allowance) {
        case MainThreadAllowance::UserDefaults:
            return { "user defaults",
                "A small property list of the application's own settings; a screen reads a setting as "
                "it draws, and a write must land before the application can be suspended." };
        case MainThreadAllowance::BundleResources:
            return { "bundle resources",
                "The application's own string tables, pictures and information list: shipped with it, "
                "small, and read once into memory." };
        case MainThreadAllowance::SystemServices:
            return { "system services",
                "The device's own services (URL-scheme registrations, pasteboards, scheduled local "
                "notifications, the device's description and network settings) answer at once on a "
                "phone; here each stands in as a small file of the device, read within a small bound." };
        case MainThreadAllowance::RunnerCommands:
            return { "runner commands",
                "What the runner does in the person's place (setting up the device, copying a handed-over "
                "file into the inbox, saving a screenshot) is not the application's work." };
        case MainThreadAllowance::TimetableStore:
            return { "timetable store",
                "The person's own timetables, courses and exams: a small store that the main context reads "
                "a screen at a time and writes an edit at a time, so that what a screen shows is what was "
                "saved. Waiting for the store held by another thread or process is still reported." };
        }
        return { "?", "" };
    }

} // namespace

const char* nameOf(MainThreadAllowance allowance) { return allowanceOf(allowance).name; }

const char* reasonFor(MainThreadAllowance allowance) { return allowanceOf(allowance).reason; }

} // namespace ns
