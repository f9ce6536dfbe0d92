#pragma once

#include "kit/QVConfig.h"

#include "ns/NotificationCenter.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

class PMSwitch;
namespace ui {
class ActivityIndicatorView;
class NavigationController;
} // namespace ui

inline constexpr const char* AutoTopResentExamSettingValueDidChangedNotification
    = "AutoTopResentExamSettingValueDidChanged";
inline constexpr const char* TopExamTabBadgeSwitchDidToggleNotification = "TopExamTabBadgeSwitchDidToggle";

// What the settings screen asks of the application around it. The application fills it in once at
// launch; a part left empty reads as absent (no store manager, no guide, no Weibo account).
struct SettingsServices {
    // The iCloud store manager, where the device has ubiquity containers.
    std::function<bool()> iCloudEnabled;
    std::function<bool()> syncing;
    std::function<void()> startUsingICloudStore;
    std::function<void()> migrateICloudStore;
    std::function<void()> useLocalStore;
    // A new notification guide that calls `needClosed` when the user is done with it.
    std::function<std::shared_ptr<ui::ViewController>(std::function<void()> needClosed)> makeNotificationGuide;
    // The share kit's Sina Weibo account: signed in and enabled; the sign-in page (`done` runs when
    // it closes, signed in or not); signing out.
    std::function<bool()> weiboSignedIn;
    std::function<void(ui::ViewController& presenter, std::function<void()> done)> signInWeibo;
    std::function<void()> signOutWeibo;
};

// The settings screen: where the store lives, which reminders go out, what the icon badge counts,
// the Exams tab's top-exam badge and automatic top exam, the Weibo account, the More tab's
// application list, the reminder times, the notification guide and the build.
class SettingsViewController : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    enum class Row {
        UseICloud,
        AutoTopExam,
        ClassReminders,
        ExamReminders,
        IconBadge,
        TopExamTabBadge,
        ReminderTimes,
        NotificationHelp,
        WeiboAccount,
        HonorAllApps,
        Version,
    };
    // The seven switches, in the order they are made.
    enum SwitchIndex {
        ICloudSwitch,
        ClassSwitch,
        ExamSwitch,
        TopExamSwitch,
        WeiboSwitch,
        AutoTopExamSwitch,
        HonorAllAppsSwitch,
    };

    static void setServices(SettingsServices);
    static const SettingsServices& services();

    ~SettingsViewController() override;

    // The More screen's list is rebuilt when the honor-all-apps switch changes.
    void setMoreViewReload(std::function<void()> reload) { m_reloadMore = std::move(reload); }
    // The pad's split view: the back button clears its detail.
    void setSplitViewDetailClear(std::function<void()> clear) { m_clearSplitDetail = std::move(clear); }

    // The rows of a section as the device and the store manager have them now.
    std::vector<Row> rowsInSection(int section) const;
    const std::shared_ptr<ui::TableView>& tableView();
    const std::shared_ptr<PMSwitch>& switchAt(SwitchIndex index) const { return m_switches[index]; }
    const std::shared_ptr<ui::ActivityIndicatorView>& activityIndicator() const { return m_activityIndicator; }
    const std::shared_ptr<ui::ViewController>& notificationGuideViewController() const { return m_guide; }

    void switchValueChanged(PMSwitch&);
    void iCloudStatusChanged();
    void dismiss();
    void shownotificationGuideView();
    void notificationGuideViewControllerNeedClosed();

    int numberOfSections(ui::TableView&) override { return 5; }
    int numberOfRows(ui::TableView&, int section) override { return int(rowsInSection(section).size()); }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<double> heightForHeader(ui::TableView&, int section) override;
    std::shared_ptr<ui::View> viewForHeader(ui::TableView&, int section) override;
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    std::string className() const override { return "SettingsViewController"; }

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    Row rowAt(ui::IndexPath path) const;
    void showBadgeSheet(ui::IndexPath);

    std::shared_ptr<ui::TableView> m_tableView;
    std::array<std::shared_ptr<PMSwitch>, 7> m_switches;
    std::shared_ptr<ui::ActivityIndicatorView> m_activityIndicator;
    std::shared_ptr<ui::ViewController> m_guide;
    std::function<void()> m_reloadMore;
    std::function<void()> m_clearSplitDetail;
    ns::NotificationObserver m_statusObserver;
};
