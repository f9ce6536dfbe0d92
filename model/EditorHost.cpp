/*
 * Forwards each editor call to the matching installed hook, and does nothing when that hook is
 * empty.
 */
#include "model/EditorHost.h"

namespace {
// Main thread only, like the editors that call it.
EditorHost::Hooks& hooks()
{
    static EditorHost::Hooks s_hooks;
    return s_hooks;
}
} // namespace

// Replaces all three hooks together, so one left empty in the argument turns its call off.
void EditorHost::install(Hooks installed) { hooks() = std::move(installed); }

void EditorHost::registerContext(const std::shared_ptr<cd::Context>& context)
{
    if (hooks().registerContext)
        hooks().registerContext(context);
}

void EditorHost::deregisterContext(const std::shared_ptr<cd::Context>& context)
{
    if (hooks().deregisterContext)
        hooks().deregisterContext(context);
}

void EditorHost::addPendingEditing(int delta)
{
    if (hooks().addPendingEditing)
        hooks().addPendingEditing(delta);
}
