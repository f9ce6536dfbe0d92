#pragma once

namespace ui {

// Whether the device tells the application when it turns (UIDeviceOrientationDidChangeNotification).
// Those who want the notification switch it on and off in pairs; it stays on while any of them
// wants it. Main thread only.
class DeviceOrientationNotifications {
public:
    static bool isGenerating();
    static void begin();
    static void end();
};

} // namespace ui
