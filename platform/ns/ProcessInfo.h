#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// Facts about the running process: its name and identifier, the environment, and fresh globally
// unique strings.
class ProcessInfo {
public:
    static ProcessInfo& processInfo();

    // A string never answered before, in this process or any other: a random UUID followed by the
    // process identifier and a counter.
    std::string globallyUniqueString();
    std::map<std::string, std::string> environment() const;
    std::optional<std::string> environmentValue(std::string_view name) const;
    // The executable's name unless set (the runner names the application).
    std::string processName() const;
    void setProcessName(std::string);
    int processIdentifier() const;
    // The processors the process may run on (its affinity, which can be fewer than the machine
    // has), at least one.
    int activeProcessorCount() const;

private:
    ProcessInfo();
};

} // namespace ns
