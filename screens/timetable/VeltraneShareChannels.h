#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg {
class Image;
}
namespace ui {
class ViewController;
}
class Course;
class Veltrane;

// Where the week screen's shares go: the share façade, the messenger and the nearby overlay live in
// the exchange layer beside the screens, so the application installs them here at launch. Every
// entry does nothing until then.
class VeltraneShareChannels {
public:
    struct Mail {
        std::string title;
        std::string content; // HTML
        std::string preContent;
        std::shared_ptr<cg::Image> image;
        ns::Data attachmentData;
        std::string attachmentMimeType;
        std::string attachmentFileName;
    };

    struct NearbyItem {
        ns::Data data; // the plain keyed archive
        int type { 1 }; // 1 timetable, 2 course, 3 exam
        std::string brief;
        std::shared_ptr<cg::Image> thumbnails;
    };

    virtual ~VeltraneShareChannels() = default;

    static std::shared_ptr<VeltraneShareChannels> shared();
    static void setShared(std::shared_ptr<VeltraneShareChannels>);

    // The exchange payload: a timetable, or the default timetable's courses (`timetable` null),
    // as the plain keyed archive, and that archive encrypted.
    virtual ns::ErrorOr<ns::Data> archivedExchangeData(
        const std::shared_ptr<Veltrane>& /*timetable*/, const std::vector<std::shared_ptr<Course>>& /*courses*/)
    {
        return unavailable();
    }
    virtual ns::ErrorOr<ns::Data> encryptedExchangeData(const ns::Data& /*archive*/) { return unavailable(); }

    virtual bool canShareToWeChat() { return false; }
    virtual void displaySinaWeiboShare(
        const std::string& /*title*/, const std::string& /*caption*/, const ns::Data& /*photoData*/)
    {
    }
    virtual void displayMailComposer(const Mail&) { }
    virtual void shareToWeChatSession(const ns::Data& /*data*/, const std::string& /*url*/,
        const std::string& /*title*/, const std::string& /*description*/,
        const std::shared_ptr<cg::Image>& /*thumbnail*/)
    {
    }
    virtual void shareToWeChatTimeline(const std::string& /*title*/, const std::string& /*description*/,
        const std::shared_ptr<cg::Image>& /*photo*/, const std::shared_ptr<cg::Image>& /*thumbnail*/)
    {
    }
    // A new nearby overlay whose close calls `didClose`; nothing when none can be made.
    virtual std::shared_ptr<ui::ViewController> createNearbyOverlay(std::function<void()> /*didClose*/)
    {
        return nullptr;
    }
    // Shows the overlay over the application window in a mode (0 send, 1 receive), with what to send.
    virtual void showNearbyOverlay(
        const std::shared_ptr<ui::ViewController>&, int /*type*/, const std::optional<NearbyItem>& /*item*/)
    {
    }

protected:
    static ns::Error unavailable()
    {
        return ns::Error::withDescription("VeltraneShareErrorDomain", 1, "Sharing is not available.");
    }
};
