#pragma once

#include "exchange/NearbyViewController.h"
#include "ui/ViewController.h"

#include <array>
#include <memory>
#include <string>

namespace ns {
struct Notification;
}
namespace ui {
class Button;
}
class CNumberBadgeView;
class ExamsDetailPane;
class VLSplitViewController;
class VeltraneViewController;

// The empty master of the pad's timetable tab.
class BlankViewController : public ui::ViewController {
public:
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override { return true; }
    std::string className() const override { return "BlankViewController"; }
};

// The pad's tab strip: a 69-point column of five tabs (timetable, class list, exams, today, more)
// that decides what the split view shows, with count badges on today and more.
class RootViewController : public ui::ViewController, public NearbyViewControllerDelgate {
public:
    static constexpr int kTabCount = 5;
    static constexpr double kTabHeight = 80;
    // The receive button: a square of the strip's width, this far above the strip's foot.
    static constexpr double kReceiveBottomMargin = 10;

    // `screens`: the root screen of each tab, in tab order.
    explicit RootViewController(std::array<std::shared_ptr<ui::ViewController>, kTabCount> screens);
    ~RootViewController() override;

    int selectedIndex() const { return m_selectedIndex; }
    void selectVeltrane();
    void selectClassList() { selectList(1); }
    void selectExamList() { selectList(2); }
    void selectTodayInHistory() { selectList(3); }
    void selectMore() { selectList(4); }

    // Opens the nearby overlay in receive mode; the same overlay until it reports its close.
    void flitcastReceive();
    void didCloseViewNearbyViewController(NearbyViewController&) override;
    const std::shared_ptr<NearbyViewController>& nearbyViewController() const { return m_nearbyViewController; }
    const std::shared_ptr<ui::Button>& flitcastReceiveButton() const { return m_flitcastReceiveButton; }

    void buildBadges();
    void updateTabBadge(const ns::Notification&);
    void resetBadgeNumber();
    void resetTabButtons();

    std::shared_ptr<VLSplitViewController> splitViewController() const { return m_splitViewController.lock(); }
    void setSplitViewController(std::weak_ptr<VLSplitViewController> split)
    {
        m_splitViewController = std::move(split);
    }
    std::shared_ptr<VeltraneViewController> veltraneViewController() const;
    const std::array<std::shared_ptr<ui::NavigationController>, kTabCount>& viewControllers() const
    {
        return m_viewControllers;
    }
    const std::array<std::shared_ptr<ui::Button>, kTabCount>& tabButtons() const { return m_buttons; }
    const std::shared_ptr<CNumberBadgeView>& moreBadgeViewMore() const { return m_moreBadgeViewMore; }
    const std::shared_ptr<CNumberBadgeView>& moreBadgeViewToday() const { return m_moreBadgeViewToday; }
    std::shared_ptr<ui::ViewController> visibleMasterViewController() const;
    std::shared_ptr<ui::ViewController> visibleDetailViewController() const;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override { return true; }
    std::string className() const override { return "RootViewController"; }

protected:
    void didCreate() override;
    void loadView() override;

private:
    void selectList(int index);
    void showSelectedButton(int index);
    void handToScreen(int index, const std::shared_ptr<VLSplitViewController>&);

    std::array<std::shared_ptr<ui::ViewController>, kTabCount> m_screens;
    std::array<std::shared_ptr<ui::NavigationController>, kTabCount> m_viewControllers;
    std::array<std::shared_ptr<ui::Button>, kTabCount> m_buttons;
    std::shared_ptr<ui::View> m_tabBackgroundView;
    std::shared_ptr<CNumberBadgeView> m_moreBadgeViewMore;
    std::shared_ptr<CNumberBadgeView> m_moreBadgeViewToday;
    std::shared_ptr<ui::Button> m_flitcastReceiveButton;
    std::shared_ptr<NearbyViewController> m_nearbyViewController;
    std::weak_ptr<VLSplitViewController> m_splitViewController;
    // The exams screen's view of the split view's detail pane.
    std::shared_ptr<ExamsDetailPane> m_examsDetailPane;
    int m_selectedIndex { -1 };
};
