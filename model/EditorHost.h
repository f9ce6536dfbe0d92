#pragma once

#include <functional>
#include <memory>

namespace cd {
class Context;
}

// What an editor needs of the application while it edits in a context of its own: the context's
// saves merged into the main context (and announced to every screen), and a count of open editors
// that keeps the store from being switched under them. The application installs the hooks at start;
// without them an editor still edits and saves, but nothing merges its saves.
class EditorHost {
public:
    struct Hooks {
        std::function<void(const std::shared_ptr<cd::Context>&)> registerContext;
        std::function<void(const std::shared_ptr<cd::Context>&)> deregisterContext;
        std::function<void(int delta)> addPendingEditing;
    };
    static void install(Hooks);

    static void registerContext(const std::shared_ptr<cd::Context>&);
    static void deregisterContext(const std::shared_ptr<cd::Context>&);
    static void addPendingEditing(int delta);
};
