#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ns {
class Locale;
class RunLoop;
class Thread;
}

enum class TAGWait { No, Yes };

// The tag manager's own thread "TAGThread", on which the pixel-hit store, the dispatch and the
// network operations run, and what they need of the device.
class TAGDispatchUtil {
public:
    // Made and started on first use; runs its run loop for the rest of the process.
    static std::shared_ptr<ns::Thread> thread();
    static std::shared_ptr<ns::RunLoop> runLoop();
    static bool isCurrent();
    // On "TAGThread" the block runs at once; elsewhere it is queued there (in order), and with
    // TAGWait::Yes the caller waits until it has run.
    static void background(std::function<void()>, TAGWait);

    // The file in the Library folder; nothing when there is no Library folder.
    static std::optional<std::string> databaseFullPath(const std::string& name);

    static std::string userAgentString();
    static std::string userAgentStringWithProduct(const std::string& product, const std::string& version,
        const std::string& deviceModel, const std::string& systemName, const std::string& systemVersion,
        const std::string& systemLanguage, const std::string& systemCountry);
    static std::string systemLanguageFromLanguages(const std::vector<std::string>& languages);
    static std::string systemCountryFromLocale(const ns::Locale&);
};
