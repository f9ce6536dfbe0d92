#pragma once

#include "ns/Data.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cg {
class Image;
}
namespace ns {
class OperationQueue;
}
namespace ui {
class ViewController;
}
class QVSignInWebViewControllerDelegate;

// The one object the screens share through: it turns a few plain arguments into a share item and
// hands it to the sharing UI, sends WeChat app-extend messages with the encrypted exchange payload,
// asks and changes the Sina Weibo sign-in, and routes links and videos to the link router.
class QVShareKit {
public:
    static QVShareKit& sharedManager();

    // Kept for callers; the façade itself never uses it.
    const std::shared_ptr<ns::OperationQueue>& shareQueue() const { return m_shareQueue; }
    void setShareQueue(std::shared_ptr<ns::OperationQueue> queue) { m_shareQueue = std::move(queue); }

    // The recipient is not used: the user picks one in the composer.
    void displaySMSComposerWithBody(const std::optional<std::string>& body, const std::optional<std::string>& sign,
        const std::optional<std::string>& recipient, const std::shared_ptr<ui::ViewController>&);

    void displayMailComposerWithTitle(const std::optional<std::string>& title,
        const std::optional<std::string>& content, const std::optional<std::string>& preContent,
        const std::shared_ptr<cg::Image>& image, const std::shared_ptr<ui::ViewController>&);
    // The same with a file after the picture (the screens pass the encrypted exchange payload).
    void displayMailComposerWithTitle(const std::optional<std::string>& title,
        const std::optional<std::string>& content, const std::optional<std::string>& preContent,
        const std::shared_ptr<cg::Image>& image, const std::optional<ns::Data>& attachmentData,
        const std::optional<std::string>& attachmentMimeType, const std::optional<std::string>& attachmentFileName,
        const std::shared_ptr<ui::ViewController>&);

    // WeChat is installed and speaks the API: the screens show their WeChat buttons only then.
    static bool canShareToWeChat();
    void shareToWeChatWithTitle(const std::optional<std::string>& title, const std::optional<std::string>& description,
        const std::shared_ptr<cg::Image>& photo, const std::shared_ptr<cg::Image>& thumbnail);
    void shareToWeChatTimelineWithTitle(const std::optional<std::string>& title,
        const std::optional<std::string>& description, const std::shared_ptr<cg::Image>& photo,
        const std::shared_ptr<cg::Image>& thumbnail);
    // Sends the archived data, encrypted as an exchange payload, to a WeChat chat at once. Nothing
    // reports how it went, but an archive past what a reader takes is not sent: an alert says so.
    void shareToWeChatSessionWithData(const ns::Data& archivedData, const std::optional<std::string>& url,
        const std::optional<std::string>& title, const std::optional<std::string>& description,
        const std::shared_ptr<cg::Image>& thumbnail);

    // Sina Weibo for 0, Tencent Weibo for any other value.
    static bool shareServiceDidVerified(int type);
    static bool isShareServiceEnabled(int) { return true; }
    // Turning a service off signs out of it; turning it on does nothing.
    static void enableShareService(bool enable, int type);

    // Photo URL and link are not used: the post carries the caption and the picture's data.
    void displaySinaWeiboShareWithTitle(const std::optional<std::string>& title,
        const std::optional<std::string>& caption, const std::optional<std::string>& photoURL,
        const std::optional<ns::Data>& photoData, const std::optional<std::string>& shareLink,
        const std::shared_ptr<ui::ViewController>&);
    // The delegate hears the sign-in page's own callbacks.
    void displaySinaWeiboShareAuthWithDisplayType(
        int displayType, std::weak_ptr<QVSignInWebViewControllerDelegate>, const std::shared_ptr<ui::ViewController>&);

    // Videos and links go to the link router: the video full screen, a link pushed onto the
    // screen's navigation controller for display type 0 and in a page sheet otherwise.
    void playVideoWithURL(const std::string& url, const std::shared_ptr<ui::ViewController>&);
    void urlDetector(const std::string& url, const std::shared_ptr<ui::ViewController>&, int displayType);

    // The two choices of a picture address: the first on a retina screen when it is not empty.
    static std::string retinaURL(const std::string& retina, const std::string& replace);

private:
    QVShareKit() = default;
    std::shared_ptr<ns::OperationQueue> m_shareQueue;
};
