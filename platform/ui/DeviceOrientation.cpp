#include "ui/DeviceOrientation.h"

namespace ui {

namespace {

    // Guards: nothing; main thread only, like every caller.
    int s_generating = 0;

} // namespace

bool DeviceOrientationNotifications::isGenerating() { return s_generating > 0; }

void DeviceOrientationNotifications::begin() { ++s_generating; }

void DeviceOrientationNotifications::end()
{
    if (s_generating > 0)
        --s_generating;
}

} // namespace ui
