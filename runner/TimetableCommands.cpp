/*
 * Draws the whole week grid into a PNG file for the grid command. saveGrid finds the week screen
 * through the tab bar or the root controller, lays the grid out, paints first what lies behind it
 * and then the grid itself on a bitmap, and writes the file. viewBehind picks that backdrop from
 * the live view tree, so the screen must be loaded by then.
 */
#include "runner/TimetableCommands.h"

#include "app/VLAppDelegate.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "cg/BitmapContext.h"
#include "cg/Context.h"
#include "cg/Image.h"
#include "screens/timetable/VeltraneView.h"
#include "screens/timetable/VeltraneViewController.h"
#include "ui/Screen.h"

#include <algorithm>
#include <fstream>

namespace {

ns::Error failure(const std::string& message) { return ns::Error::withDescription("VeltraneRunner", 1, message); }

// A pattern counts as paint, whatever alpha its colour reports; a view at an alpha of 0.01 or less
// counts as not there.
bool paintsBackground(const ui::View& view)
{
    return !view.isHidden() && view.alpha() > 0.01
        && (view.backgroundColor().alpha() > 0 || view.backgroundColor().isPattern());
}

// The view whose background shows through `view` on the screen: at the middle of the part of it
// the screen shows, the topmost view behind it that paints a background.
std::shared_ptr<ui::View> viewBehind(const ui::View& view)
{
    // Cut down by each ancestor that clips, so that the middle taken below lies in the part of a
    // large grid that shows.
    auto shown = view.convertRect(view.bounds(), nullptr);
    for (auto parent = view.superview(); parent; parent = parent->superview()) {
        if (parent->clipsToBounds())
            shown = shown.intersection(parent->convertRect(parent->bounds(), nullptr));
    }
    cg::Point middle { shown.midX(), shown.midY() };
    // Climbs from the view to the root. At each level the siblings before child are tried from the
    // nearest one back, as later subviews are drawn over earlier ones, and then the parent, which
    // is drawn behind its subviews. With siblings A, B and child the order is B, A, parent.
    const ui::View* child = &view;
    for (auto parent = view.superview(); parent; child = parent.get(), parent = parent->superview()) {
        auto& siblings = parent->subviews();
        auto at = std::find_if(siblings.begin(), siblings.end(), [&](auto& sibling) { return sibling.get() == child; });
        for (auto it = at; it != siblings.begin();) {
            auto& sibling = *--it;
            if (paintsBackground(*sibling) && sibling->convertRect(sibling->bounds(), nullptr).contains(middle))
                return sibling;
        }
        if (paintsBackground(*parent))
            return parent;
    }
    return nullptr;
}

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
    // Layout comes first, because the bitmap takes its size from the grid's bounds.
    grid->layoutIfNeeded();
    auto context = cg::BitmapContext::create(grid->bounds().size, ui::Screen::mainScreen().scale(), true);
    if (!context)
        return failure("grid: the grid is too large to draw");
    // The grid paints only every other column; the others show what lies behind it on the screen,
    // drawn across the whole grid in the screen's phase.
    auto size = grid->bounds().size;
    auto gridFrame = grid->convertRect(grid->bounds(), nullptr);
    if (auto backdrop = viewBehind(*grid)) {
        auto frame = backdrop->convertRect(backdrop->bounds(), nullptr);
        context->saveState();
        // Moves the origin to the backdrop's corner, so a pattern starts where it does on the
        // screen. With the backdrop at x 0 and the grid at x -100, the shift is 100 and the
        // rectangle starts at -100, which is 0 in the bitmap.
        context->translate(frame.x() - gridFrame.x(), frame.y() - gridFrame.y());
        context->setFillColor(backdrop->backgroundColor());
        context->fillRect({ gridFrame.x() - frame.x(), gridFrame.y() - frame.y(), size.width, size.height });
        context->restoreState();
    } else {
        context->setFillColor(cg::Color::whiteColor());
        context->fillRect({ 0, 0, size.width, size.height });
    }
    grid->renderInContext(*context);
    auto png = context->takeImage()->pngData();
    if (png.isError())
        return failure("grid: " + png.error().localizedDescription());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png->bytes()), std::streamsize(png->length()));
    // Closing writes out what is still buffered, so the test below also catches a write that fails
    // only at the end.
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
        // The path is the text, not args[0], so a file name with spaces works.
        return saveGrid(text, delegate);
    }
    return std::nullopt;
}
