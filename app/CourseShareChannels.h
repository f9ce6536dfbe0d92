#pragma once

#include <memory>

class VLAppDelegate;

// Connects the course pages' share channels to the share kit: text message, mail with the course
// as an exchange file, and WeChat. Sina Weibo and the nearby overlay are not connected yet.
void installCourseShareChannels(const std::shared_ptr<VLAppDelegate>&);
