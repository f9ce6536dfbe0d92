/*
 * Answers questions about the process from the C library, the environment and /proc. The process
 * name is the only state that can be set; it is read once, then kept in a string guarded by
 * nameLock().
 */
#include "ns/ProcessInfo.h"

#include "ns/UUID.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

extern char** environ;

namespace ns {

namespace {

    // Guards: storedName().
    std::mutex& nameLock()
    {
        static std::mutex lock;
        return lock;
    }

    std::string& storedName()
    {
        // The kernel cuts comm to 15 characters, so a longer executable name arrives shortened. An
        // unreadable file leaves the string empty and selects the fallback.
        static std::string* name = [] {
            std::string comm;
            std::ifstream in("/proc/self/comm");
            std::getline(in, comm);
            return new std::string(comm.empty() ? "veltrane" : comm);
        }();
        return *name;
    }

} // namespace

ProcessInfo::ProcessInfo() = default;

ProcessInfo& ProcessInfo::processInfo()
{
    static ProcessInfo* info = new ProcessInfo;
    return *info;
}

std::string ProcessInfo::globallyUniqueString()
{
    static std::atomic<uint64_t> counter { 0 };
    char tail[48];
    // The counter starts at 1, so process 1234 first gets the tail "-1234-0000000000000001". The
    // longest tail fits well within 48 bytes.
    std::snprintf(
        tail, sizeof tail, "-%d-%016llX", int(getpid()), static_cast<unsigned long long>(counter.fetch_add(1) + 1));
    return UUID().UUIDString() + tail;
}

std::map<std::string, std::string> ProcessInfo::environment() const
{
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        // Splits at the first equals sign, so "A=b=c" gives "A" the value "b=c".
        size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        // emplace() keeps the first entry when a name occurs twice.
        out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return out;
}

std::optional<std::string> ProcessInfo::environmentValue(std::string_view name) const
{
    // c_str() would end at the embedded null and look up a shorter, different name.
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::string ProcessInfo::processName() const
{
    std::lock_guard guard(nameLock());
    return storedName();
}

void ProcessInfo::setProcessName(std::string name)
{
    std::lock_guard guard(nameLock());
    // Changes only the stored string; the kernel's name for the process stays as it was.
    storedName() = std::move(name);
}

int ProcessInfo::processIdentifier() const { return int(getpid()); }

int ProcessInfo::activeProcessorCount() const
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

} // namespace ns
