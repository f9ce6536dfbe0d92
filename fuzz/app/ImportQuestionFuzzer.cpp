// Hostile bytes as a received file, from the bytes to the question the application asks. Whatever
// arrives: no crash, at most one question with a title and the two buttons, and no change to the
// store until the user answers (the fuzzer always cancels).

#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "ns/Data.h"
#include "ns/Sandbox.h"
#include "ns/TestEnvironment.h"
#include "ui/AlertView.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

struct Application {
    Application()
        : environment(794916000)
    {
        auto root = std::filesystem::temp_directory_path() / ("import-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        delegate = VLAppDelegate::create();
        VLAppDelegate::registerConfig();
        delegate->setUpTimetableStore();
        delegate->registerNotification();
        delegate->managedObjectContext();
    }
    ns::TestEnvironment environment;
    std::shared_ptr<VLAppDelegate> delegate;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Application* application = new Application;
    application->delegate->askToInsertObjectWithData(ns::Data(data, size));
    auto alerts = ui::AlertView::visibleAlerts();
    if (alerts.size() > 1)
        abort();
    if (!alerts.empty()) {
        auto& alert = *alerts.front();
        if (alert.title().empty() || alert.numberOfButtons() != 2 || !application->delegate->hasPendingImport())
            abort();
        alert.press(alert.cancelButtonIndex());
    }
    if (application->delegate->managedObjectContext()->hasChanges())
        abort();
    application->environment.runUntilIdle();
    return 0;
}
