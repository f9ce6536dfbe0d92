#pragma once

// Internal to the view layer: the block and begin/commit animations of View, as groups of keyed
// layer animations that share one completion.

#include "ui/Animation.h"

#include <functional>
#include <memory>
#include <string>

namespace ui {

class Layer;

namespace detail {

    struct AnimationGroup {
        double duration { 0.2 };
        double delay { 0 };
        AnimationCurve curve { AnimationCurve::EaseInOut };
        std::function<void(bool finished)> completion;
        int pending { 0 };
        int added { 0 };
        bool allFinished { true };
        bool closed { false };
        bool completed { false };
    };

    // The group property changes are being recorded into, or null.
    std::shared_ptr<AnimationGroup> currentGroup();
    void pushGroup(const std::shared_ptr<AnimationGroup>&);
    // Closes the group; one that recorded no change completes on the next turn, finished.
    void popGroup();
    // Records the change of a layer property under the open group, if any.
    void noteLayerChange(Layer&, const char* keyPath, AnimationValue from, AnimationValue to);

} // namespace detail
} // namespace ui
