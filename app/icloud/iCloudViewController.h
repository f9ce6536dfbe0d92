#pragma once

#include "ns/NotificationCenter.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <memory>

class UbiquityStoreManager;
namespace ui {
class ActivityIndicatorView;
class Button;
class ImageView;
class Label;
class Window;
} // namespace ui

inline constexpr const char* iCloudViewVisibleKey = "iCloudViewVisible";

// The overlay that takes the user into iCloud: it checks that iCloud can be used, explains what
// turning it on means, offers three ways of combining the device's data with what iCloud already
// holds, and starts the store manager's switch. It lies on the window above a dimming view; it is
// not presented.
class iCloudViewController : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    static std::shared_ptr<iCloudViewController> create(std::weak_ptr<UbiquityStoreManager>);
    iCloudViewController() = default;
    ~iCloudViewController() override;

    // Puts the chooser and its dimming view on the window and makes it appear.
    void showInWindow(const std::shared_ptr<ui::Window>&);
    bool isShowing() const { return m_showing; }

    // The start button's action.
    void start();
    // Closes the chooser; `cancelling` also keeps iCloud off.
    void close(bool cancelling);

    bool canUseiCloud() const { return m_canUseiCloud; }
    int selectedIndex() const { return m_selectedIndex; }
    const std::shared_ptr<ui::View>& backgroudView() const { return m_backgroudView; }
    const std::shared_ptr<ui::Button>& cloudButton() const { return m_cloudButton; }
    const std::shared_ptr<ui::Button>& cancelButton() const { return m_cancelButton; }
    const std::shared_ptr<ui::Label>& statusLabel() const { return m_statusLabel; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<ui::ActivityIndicatorView>& activityIndicatorView() const { return m_activityIndicatorView; }

    int numberOfRows(ui::TableView&, int) override { return 3; }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    void willDisplayCell(ui::TableView&, ui::TableViewCell&, ui::IndexPath) override;
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override { return 74; }
    void didSelectRow(ui::TableView&, ui::IndexPath) override;

    std::string className() const override { return "iCloudViewController"; }

    static constexpr double kWidth = 320;
    static constexpr double kHeight = 410;
    static constexpr double kFadeDuration = 0.25;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool) override;
    void viewDidAppear(bool) override;
    void viewWillDisappear(bool) override;

private:
    void checkAvailability();
    void applyAvailability(bool available);
    void rotateToStatusBar();

    std::weak_ptr<UbiquityStoreManager> m_manager;
    bool m_canUseiCloud { false };
    bool m_showing { false };
    bool m_placed { false };
    int m_selectedIndex { 0 };
    std::shared_ptr<ui::View> m_backgroudView;
    std::shared_ptr<ui::ImageView> m_cloudImageView;
    std::shared_ptr<ui::ImageView> m_lineImageView;
    std::shared_ptr<ui::Button> m_cloudButton;
    // The way back in every state: the user changed their mind and iCloud stays off.
    std::shared_ptr<ui::Button> m_cancelButton;
    std::shared_ptr<ui::Label> m_cloudLabel;
    std::shared_ptr<ui::Label> m_tipsLabel;
    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<ui::ActivityIndicatorView> m_activityIndicatorView;
    std::shared_ptr<ui::Label> m_statusLabel;
    ns::NotificationObserver m_statusBarObserver;
};
