#pragma once

#include "ui/ViewController.h"

#include <array>
#include <memory>
#include <string>

namespace ns {
struct Notification;
class Value;
} // namespace ns
namespace ui {
class Button;
class Control;
class ImageView;
} // namespace ui
class CNumberBadgeView;
class VeltraneViewController;

// The phone's root: four tabs (timetable, exams, today, more), each a navigation controller, under
// a 44-point bar of the application's own drawing: four 80-point picture buttons, the picture of the
// selected tab over its button, and count badges on the exams, today and more tabs.
class TabBarController : public ui::TabBarController {
public:
    static constexpr double kBarHeight = 44;
    static constexpr double kTabWidth = 80;
    static constexpr const char* kTabNames[4] = { "Veltrane", "Exams", "Today", "More" };

    TabBarController();
    ~TabBarController() override;

    void customizeTabBar();
    void resizeTabBarFrame();
    void buildTabBar();
    void buildTabBarItems();
    void buildBadges();

    void buttonClicked(ui::Control&);
    void selectTab(int index);
    void animateArrowIndicatorToIndex();
    void performArrowIndicatorToIndex();
    void performArrowIndicatorToIndexAnimated(bool animated);
    void trackSelection(int index);
    void updateTabBadge(const ns::Notification&);
    void resetBadgeNumber();

    unsigned supportedInterfaceOrientations() override;
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    void pushViewController(const std::shared_ptr<ui::ViewController>&);
    void popViewController();
    void popToRootView();
    std::shared_ptr<ui::ViewController> visibleViewController() const;

    const std::shared_ptr<VeltraneViewController>& tableViewController() const { return m_tableViewController; }
    void setTableViewController(std::shared_ptr<VeltraneViewController> controller)
    {
        m_tableViewController = std::move(controller);
    }

    // The phone's landscape week view hides the bar and gives its height to the content; turning
    // back shows it again. Either state may be asked for any number of times.
    void setTabBarShown(bool shown) { setTabBarHidden(!shown); }
    bool isTabBarShown() const { return !isTabBarHidden(); }

    const std::shared_ptr<ui::View>& tabBarView() const { return m_tabBarView; }
    const std::shared_ptr<ui::ImageView>& tabBarText() const { return m_tabBarText; }
    const std::shared_ptr<CNumberBadgeView>& moreBadgeViewMore() const { return m_moreBadgeViewMore; }
    const std::shared_ptr<CNumberBadgeView>& moreBadgeViewToday() const { return m_moreBadgeViewToday; }
    const std::shared_ptr<CNumberBadgeView>& moreBadgeViewExam() const { return m_moreBadgeViewExam; }

    std::string className() const override { return "TabBarController"; }

protected:
    void didCreate() override;

private:
    std::shared_ptr<ui::NavigationController> selectedNavigationController() const;

    std::shared_ptr<ui::View> m_tabBarView;
    std::shared_ptr<ui::ImageView> m_tabBarText;
    std::shared_ptr<CNumberBadgeView> m_moreBadgeViewMore;
    std::shared_ptr<CNumberBadgeView> m_moreBadgeViewToday;
    std::shared_ptr<CNumberBadgeView> m_moreBadgeViewExam;
    std::shared_ptr<VeltraneViewController> m_tableViewController;
};

// Records the analytics event of a user action through the tracker the configuration selects.
void trackAppEvent(const std::string& category, const std::string& action, const std::string& label);
// The integer of a badge notification's "badgeNum", given as a number or a decimal string.
int64_t badgeNumberOf(const ns::Value&);
