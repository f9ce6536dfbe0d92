#pragma once

namespace ns {

// What may stay on the main thread though the strict main thread would report it. Every entry
// has its reason in MainThreadAllowances.cpp, the one place that names them.
enum class MainThreadAllowance {
    UserDefaults,
    BundleResources,
    SystemServices,
    RunnerCommands,
    TimetableStore,
};

const char* nameOf(MainThreadAllowance);
const char* reasonFor(MainThreadAllowance);

// While one lives on the main thread, the work it names is not reported. Scopes nest.
class AllowedOnMainThread {
public:
    explicit AllowedOnMainThread(MainThreadAllowance);
    ~AllowedOnMainThread();
    AllowedOnMainThread(const AllowedOnMainThread&) = delete;
    AllowedOnMainThread& operator=(const AllowedOnMainThread&) = delete;
};

} // namespace ns
