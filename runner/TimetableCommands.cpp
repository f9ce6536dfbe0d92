#include "runner/TimetableCommands.h"

#include "app/VLAppDelegate.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "screens/timetable/VeltraneView.h"
#include "screens/timetable/VeltraneViewController.h"
#include "ui/Screen.h"

#include <fstream>

namespace {

ns::Error failure(const std::string& message) { return ns::Error::withDescription("VeltraneRunner", 1, message); }

// The whole week grid, every day and hour, whatever part of it the screen shows.
ns::ErrorOr<void> saveGrid(const std::string& path, VLAppDelegate& delegate)
{
    std::shared_ptr<VeltraneViewController> screen;
    if (auto& tabs = delegate.tabBarController())
        screen = tabs->tableViewController();
    else if (auto& root = delegate.rootViewController())
        screen = root->veltraneViewController();
    if (!screen || !screen->isViewLoaded() || !screen->contentView())
        return failure("grid: the week screen is not shown");
    auto& grid = screen->contentView();
    grid->layoutIfNeeded();
    auto context = cg::BitmapContext::create(grid->bounds().size, ui::Screen::mainScreen().scale(), true);
    if (!context)
        return failure("grid: the grid is too large to draw");
    grid->renderInContext(*context);
    auto png = context->takeImage()->pngData();
    if (png.isError())
        return failure("grid: " + png.error().localizedDescription());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png->bytes()), std::streamsize(png->length()));
    file.close();
    if (!file)
        return failure("grid: cannot write " + path);
    return {};
}

} // namespace

std::optional<ns::ErrorOr<void>> runTimetableCommand(
    const std::string& command, const std::vector<std::string>& args, const std::string& text, VLAppDelegate& delegate)
{
    if (command == "grid") {
        if (args.empty())
            return ns::ErrorOr<void>(failure("grid takes FILE.png"));
        return saveGrid(text, delegate);
    }
    return std::nullopt;
}
