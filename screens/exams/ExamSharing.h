#pragma once

#include "cg/Geometry.h"
#include "ns/Data.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cg {
class Image;
}
namespace ui {
class View;
class ViewController;
} // namespace ui
class Exam;

// What the exam pages hand to the sharing services (mail, SMS, Weibo, the messenger, a nearby
// device) and how they get the exchange file of an exam. The application installs the services at
// start; until a service is there its request is kept as the last one made, and nothing is sent.
class ExamSharing {
public:
    struct MailRequest {
        std::string title;
        std::string content;
        std::string preContent;
        std::shared_ptr<const cg::Image> image;
        ns::Data attachmentData;
        std::string attachmentMimeType;
        std::string attachmentFileName;
        std::shared_ptr<ui::ViewController> presenter;
    };
    struct SMSRequest {
        std::string body;
        std::string sign;
        std::shared_ptr<ui::ViewController> presenter;
    };
    struct WeiboRequest {
        std::string title;
        std::string caption;
        ns::Data photoData;
        std::shared_ptr<ui::ViewController> presenter;
    };
    struct WeChatSessionRequest {
        ns::Data data;
        std::string url;
        std::string title;
        std::string description;
        std::shared_ptr<const cg::Image> thumbnail;
    };
    // A picture for a chat or the timeline, with the words that go with it (none for an exam).
    struct WeChatPhotoRequest {
        std::shared_ptr<const cg::Image> photo;
        std::shared_ptr<const cg::Image> thumbnail;
        std::string title;
        std::string description;
    };
    using WeChatTimelineRequest = WeChatPhotoRequest;
    struct NearbyRequest {
        ns::Data archive;
        std::string brief;
        std::shared_ptr<const cg::Image> thumbnail;
    };
    struct Hooks {
        // The exam as an exchange payload: its keyed archive, plain and encrypted.
        std::function<ns::ErrorOr<ns::Data>(const std::shared_ptr<Exam>&)> archivedExam;
        std::function<ns::ErrorOr<ns::Data>(const std::shared_ptr<Exam>&)> encryptedExam;
        std::function<bool()> canShareToWeChat;
        std::function<void(const MailRequest&)> displayMailComposer;
        std::function<void(const SMSRequest&)> displaySMSComposer;
        std::function<void(const WeiboRequest&)> displaySinaWeiboShare;
        std::function<void(const WeChatSessionRequest&)> shareToWeChatSession;
        std::function<void(const WeChatTimelineRequest&)> shareToWeChatTimeline;
        std::function<void(const WeChatPhotoRequest&)> shareToWeChatPhoto;
        std::function<void(const NearbyRequest&)> sendNearby;
    };
    static void install(Hooks);
    static const Hooks& hooks();

    static ns::ErrorOr<ns::Data> archivedExam(const std::shared_ptr<Exam>&);
    static ns::ErrorOr<ns::Data> encryptedExam(const std::shared_ptr<Exam>&);
    static bool canShareToWeChat();
    static void displayMailComposer(const MailRequest&);
    static void displaySMSComposer(const SMSRequest&);
    static void displaySinaWeiboShare(const WeiboRequest&);
    static void shareToWeChatSession(const WeChatSessionRequest&);
    static void shareToWeChatTimeline(const WeChatTimelineRequest&);
    static void shareToWeChatPhoto(const WeChatPhotoRequest&);
    static void sendNearby(const NearbyRequest&);

    // The last request of each kind that found no service.
    static const MailRequest* lastUnsentMailForTesting();
    static const SMSRequest* lastUnsentSMSForTesting();
    static void resetForTesting();

    // The exchange file's name for an exam: its name made safe to be a file name anywhere (no
    // folder separators, control characters, leading dots or endless length) plus ".ivlbak".
    static std::string attachmentFileName(std::string_view examName);
    // The controller a page's sharing screens are shown over: on the pad the root controller of the
    // page's window, on the phone the controller the user sees in the selected tab.
    static std::shared_ptr<ui::ViewController> presenterFor(const ui::View&);
    // A page's share picture: the background over `size`, the paper drawn at `paperAt` and the
    // sharing bar, at the paper's width, at `barAt`.
    static std::shared_ptr<const cg::Image> sharePicture(
        ui::View& paper, cg::Size size, cg::Point paperAt, cg::Point barAt);
    // Text made safe to stand in an HTML body.
    static std::string htmlEscaped(std::string_view);
};
