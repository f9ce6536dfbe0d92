#pragma once

#include "ns/Data.h"

#include <functional>
#include <memory>
#include <string>

namespace cg {
class Image;
}
class Course;

// The share channels a course page offers, installed by the application (they live with the share
// kit and the nearby overlay, above the screens). A channel that is not installed is not offered.
// Each channel presents what it needs from the screen the user is on.
class CourseSharing {
public:
    struct Mail {
        std::string title;
        std::string content;
        std::string preContent;
        std::shared_ptr<cg::Image> picture;
        std::shared_ptr<Course> course;
        // The exchange file's name ("<name>.ivlbak", made safe for a file system).
        std::string fileName;
    };
    struct Services {
        std::function<bool()> canShareToWeChat;
        std::function<void(const std::string& title, const std::string& caption, const ns::Data& png)> weibo;
        std::function<void(const std::string& body, const std::string& sign)> sms;
        std::function<void(const Mail&)> mail;
        std::function<void(const std::shared_ptr<Course>&, const std::string& description,
            const std::shared_ptr<cg::Image>& thumbnail)>
            weChatSession;
        std::function<void(const std::shared_ptr<cg::Image>& picture, const std::shared_ptr<cg::Image>& thumbnail)>
            weChatTimeline;
        std::function<void(
            const std::shared_ptr<Course>&, const std::string& brief, const std::shared_ptr<cg::Image>& thumbnail)>
            nearby;
    };
    static void install(Services);
    static const Services& services();

    // "<name>.ivlbak" with the characters a file name cannot carry ("/", quotes, control
    // characters) replaced.
    static std::string exchangeFileName(const std::string& name);
    // The text with "&", "<", ">" and quotes written as HTML entities, for texts placed in a mail's
    // HTML body.
    static std::string escapeHTML(const std::string& text);
};
