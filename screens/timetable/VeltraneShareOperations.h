#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <memory>
#include <string>
#include <vector>

namespace cg {
class Image;
}
namespace ui {
class View;
class ViewController;
} // namespace ui
class ClassTime;
class VeltraneViewController;

// The week screen's shares and exports: the picture of the week's timetable, the summary that goes
// with it, and what goes to Weibo, mail, the messenger, the nearby overlay and the photo album.
// Every call renders fresh pictures and archives the store's current objects; only the nearby
// overlay is kept, until it closes.
class VeltraneShareOperations : public std::enable_shared_from_this<VeltraneShareOperations> {
public:
    static constexpr double kTitleBarHeight = 44;
    // The maker's page handed to the messenger with a shared timetable.
    static constexpr const char* kWebsiteURL = "https://veltrane.example.org/";
    static constexpr const char* kBackupMimeType = "application/com.pello.Veltrane.backup";

    static std::shared_ptr<VeltraneShareOperations> create(const std::shared_ptr<VeltraneViewController>&);

    void shareViaWeibo();
    void shareViaMail();
    void shareViaWeChat();
    void shareViaWeChatTimeline();
    void shareViaFlitcast();
    void receiveViaFlitcast();
    void saveTable();
    // The pad's share sheet, opened from the tapped button.
    void shareTable(const std::shared_ptr<ui::View>& button);

    std::shared_ptr<cg::Image> snapVeltrane();
    std::shared_ptr<cg::Image> scaledSnapVeltrane();
    std::shared_ptr<cg::Image> snapVeltraneWithWatermarkNeedScaled(bool scaled);

    // The summary of the class times: "VeltraneShareVeltraneText" with their count, hours and minutes.
    static std::string summaryText(const std::vector<std::shared_ptr<ClassTime>>&);
    // The exchange's name: the current timetable's, or the default timetable's localized name.
    static std::string exchangeName();
    // The keyed archive of the current timetable, or of every course of the default timetable.
    static ns::ErrorOr<ns::Data> archivedExchangeRoot();
    // The mail attachment's file name for an exchange name.
    static std::string exchangeFileName(const std::string& name);

    const std::shared_ptr<ui::ViewController>& nearbyViewController() const { return m_nearbyViewController; }

private:
    explicit VeltraneShareOperations(const std::shared_ptr<VeltraneViewController>&);
    std::string summary() const;
    void openNearby(int type);
    static void tellUser(const std::string& titleKey, const std::string& message);

    std::weak_ptr<VeltraneViewController> m_screen;
    std::shared_ptr<ui::ViewController> m_nearbyViewController;
};
