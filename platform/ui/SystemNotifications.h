#pragma once

// The names the platform posts its system events under (the runner and tests post them when the
// device turns), with the user-info key that carries an orientation's number.
namespace ui {

inline constexpr const char* UIApplicationWillChangeStatusBarOrientationNotification
    = "UIApplicationWillChangeStatusBarOrientationNotification";
inline constexpr const char* UIApplicationDidChangeStatusBarOrientationNotification
    = "UIApplicationDidChangeStatusBarOrientationNotification";
inline constexpr const char* UIApplicationDidChangeStatusBarFrameNotification
    = "UIApplicationDidChangeStatusBarFrameNotification";
inline constexpr const char* UIDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";
inline constexpr const char* UIApplicationStatusBarOrientationUserInfoKey
    = "UIApplicationStatusBarOrientationUserInfoKey";

// How long the status bar takes to turn a quarter, in seconds.
inline constexpr double StatusBarOrientationAnimationDuration = 0.3;

} // namespace ui
