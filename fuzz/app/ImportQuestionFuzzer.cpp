// Hostile bytes as a received file, from the bytes to the question the application asks. Whatever
// arrives: no crash, at most one question with a title and the two buttons once the bytes are
// decoded, and no change to the store until the user answers (the fuzzer always cancels).

#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "model/DataHandler.h"
#include "ns/Clock.h"
#include "ns/Data.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ui/AlertView.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

struct Application {
    Application()
    {
        ns::Clock::install(std::make_shared<ns::VirtualClock>(794916000));
        auto root = std::filesystem::temp_directory_path() / ("import-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        delegate = VLAppDelegate::create();
        VLAppDelegate::registerConfig();
        delegate->setUpTimetableStore();
        delegate->registerNotification();
        delegate->managedObjectContext();
    }
    std::shared_ptr<VLAppDelegate> delegate;
};

// Runs what the application queued, without moving the clock.
void drain()
{
    auto loop = ns::RunLoop::main();
    for (int turns = 0; turns < 1000; ++turns) {
        if (loop->runMode(ns::RunLoopDefaultMode, ns::Date::now().timeIntervalSinceReferenceDate())
            != ns::RunLoop::RunResult::HandledSource)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Application* application = new Application;
    application->delegate->askToInsertObjectWithData(ns::Data(data, size));
    // The bytes are decoded on the data queue; the question comes after, on the main thread.
    DataHandler::dataOperationQueue()->waitUntilAllOperationsAreFinished();
    drain();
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
    drain();
    return 0;
}
