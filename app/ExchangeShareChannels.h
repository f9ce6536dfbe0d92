#pragma once

#include "screens/timetable/VeltraneShareChannels.h"

// The week screen's share channels over the exchange layer: the payload, the nearby overlay on the
// application window and the share façade.
class ExchangeShareChannels : public VeltraneShareChannels {
public:
    static std::shared_ptr<ExchangeShareChannels> create() { return std::make_shared<ExchangeShareChannels>(); }

    ns::ErrorOr<ns::Data> archivedExchangeData(
        const std::shared_ptr<Veltrane>&, const std::vector<std::shared_ptr<Course>>&) override;
    ns::ErrorOr<ns::Data> encryptedExchangeData(const ns::Data& archive) override;
    bool canShareToWeChat() override;
    void displaySinaWeiboShare(
        const std::string& title, const std::string& caption, const ns::Data& photoData) override;
    void displayMailComposer(const Mail&) override;
    void shareToWeChatSession(const ns::Data& data, const std::string& url, const std::string& title,
        const std::string& description, const std::shared_ptr<cg::Image>& thumbnail) override;
    void shareToWeChatTimeline(const std::string& title, const std::string& description,
        const std::shared_ptr<cg::Image>& photo, const std::shared_ptr<cg::Image>& thumbnail) override;
    std::shared_ptr<ui::ViewController> createNearbyOverlay(std::function<void()> didClose) override;
    void showNearbyOverlay(
        const std::shared_ptr<ui::ViewController>&, int type, const std::optional<NearbyItem>&) override;

    // Where composers are presented: the split view on the pad, the visible screen on the phone.
    static std::shared_ptr<ui::ViewController> presentingController();
};
