#pragma once

#include <memory>

class VLAppDelegate;
namespace ui {
class ViewController;
}

// Connects the course pages' share channels to the share kit and the nearby overlay: Sina Weibo,
// text message, mail with the course as an exchange file, WeChat, and sending to a nearby device.
void installCourseShareChannels(const std::shared_ptr<VLAppDelegate>&);
// The nearby overlay sending a course, from the first nearby send until it closes.
std::shared_ptr<ui::ViewController> courseNearbyOverlay();
