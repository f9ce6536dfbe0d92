#pragma once

#include "cd/FetchRequest.h"
#include "ns/Date.h"
#include "screens/timetable/VeltraneView.h"
#include "ui/GestureRecognizer.h"
#include "ui/ScrollView.h"
#include "ui/ViewController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cd {
class FetchedResultsController;
}
namespace ns {
class Error;
struct Notification;
} // namespace ns
namespace ui {
class Button;
class ImageView;
} // namespace ui
class ClassTime;
class ClassesViewController;
class Veltrane;
class VeltraneHeaderView;
class VeltraneShareOperations;
class VeltraneSideView;

// The timetable tab: the current week of the current timetable on the week grid, with the weekday
// header above and the hour ruler beside it, scrolling together. The grid follows the store: every
// change of the main context, a change of the current timetable and the turn of the day fetch the
// week again, except a save that cannot move a class of the week, after which the grid is filled
// again from the objects already fetched.
class VeltraneViewController : public ui::ViewController,
                               public VeltraneViewDelegate,
                               public ui::ScrollViewDelegate,
                               public ui::GestureRecognizerDelegate {
public:
    // What the title button asks of the iCloud store manager, installed by the application (no
    // manager: the local pictures).
    struct CloudStatus {
        std::function<bool()> iCloudEnabled;
        std::function<bool()> syncing;
    };
    static void setCloudStatus(CloudStatus);
    // The key of the title picture's pulse while the store syncs.
    static constexpr const char* kTitlePulseKey = "opacity";

    VeltraneViewController();
    ~VeltraneViewController() override;

    // The fetch of the class times that may meet the week [weekStart, weekEnd) in a timetable (the
    // default timetable, whose courses belong to none, for null).
    static cd::FetchRequest weekFetchRequest(const std::shared_ptr<Veltrane>&, ns::Date weekStart, ns::Date weekEnd);
    // The class times of the current week of the current timetable that take place this week.
    static ns::ErrorOr<std::vector<std::shared_ptr<ClassTime>>> fetchWeek();

    // Where the grid starts scrolled to: today's column and the current hour near the top third,
    // kept inside the content.
    static cg::Point initialContentOffset(ns::Date now, cg::Size contentSize, cg::Size scrollSize, double hourHeight);

    const std::shared_ptr<VeltraneHeaderView>& headerView() const { return m_headerView; }
    const std::shared_ptr<ui::ImageView>& topView() const { return m_topView; }
    const std::shared_ptr<ui::ImageView>& bottomView() const { return m_bottomView; }
    const std::shared_ptr<VeltraneSideView>& sideView() const { return m_sideView; }
    const std::shared_ptr<VeltraneView>& contentView() const { return m_contentView; }
    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::shared_ptr<ui::Button>& titleButton() const { return m_titleButton; }

    // The phone's list mode: the class list pushed over the grid. hideList() takes the list off the
    // screen but keeps the mode, so that the list comes back when the phone turns back to portrait;
    // only the list's own back button or a back swipe ends the mode.
    bool isListMode() const { return m_listMode; }
    void setListMode(bool listMode) { m_listMode = listMode; }
    void showList();
    void hideList();
    const std::shared_ptr<ClassesViewController>& listViewController() const { return m_listViewController; }
    // The left bar button: the class list on the phone, the timetable's share sheet on the pad.
    void shareTable(const std::shared_ptr<ui::View>& sender);
    // The title button: the list of timetables.
    void switchTable();

    // The pictures, shares and exports of the week (made on first use, kept with the screen).
    const std::shared_ptr<VeltraneShareOperations>& shareOperations();

    void handleMainContextUpdate(const ns::Notification*);
    void handleTimeChange(const ns::Notification&);
    void updateHeadButton();

    // How many times the week was refreshed: each refresh trigger refreshes it once.
    unsigned refreshCountForTesting() const { return m_refreshCount; }

    // The course editor for a new course, and the detail pages of a tapped class's weekday.
    void addCourse();
    void didSelectTime(const std::shared_ptr<ClassTime>&) override;
    void scrollViewDidScroll(ui::ScrollView&) override;
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    unsigned supportedInterfaceOrientations() override;
    // A shake draws new colours for the courses without a scheme, while the grid is what the
    // timetable tab shows.
    bool canBecomeFirstResponder() override { return true; }
    void motionEnded(ui::EventSubtype, ui::Event&) override;

    // The pad's split view while the timetable tab is selected (not kept alive); nil otherwise.
    void setSplitViewController(std::weak_ptr<ui::ViewController> split) { m_splitViewController = std::move(split); }
    std::shared_ptr<ui::ViewController> splitViewController() const { return m_splitViewController.lock(); }

    std::string className() const override { return "VeltraneViewController"; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    void keepContentOffsetInRange();
    void refetch();
    void refetchAfterStoreWork();
    bool refreshWithoutFetching(const ns::Notification&);
    void showChangedContent();
    void updateTitle();
    void updateTitle(const std::shared_ptr<Veltrane>&);
    void showFetchFailure(const ns::Error&);

    std::shared_ptr<VeltraneHeaderView> m_headerView;
    std::shared_ptr<ui::ImageView> m_topView;
    std::shared_ptr<ui::ImageView> m_bottomView;
    std::shared_ptr<VeltraneSideView> m_sideView;
    std::shared_ptr<VeltraneView> m_contentView;
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::View> m_footerBackgroundView;
    std::shared_ptr<ui::Button> m_titleButton;
    std::shared_ptr<cd::FetchedResultsController> m_fetchedResultsController;
    // What the controller's request was made for: the timetable (and the identifier that chose
    // it) and the week's Monday.
    std::shared_ptr<Veltrane> m_fetchedTable;
    std::optional<std::string> m_fetchedTableID;
    ns::Date m_fetchedWeekStart;
    std::shared_ptr<ClassesViewController> m_listViewController;
    std::shared_ptr<VeltraneShareOperations> m_shareOperations;
    std::weak_ptr<ui::ViewController> m_splitViewController;
    bool m_listMode { false };
    bool m_hidingList { false };
    bool m_fetchFailureShown { false };
    // A fetch waits for the store work under way.
    bool m_refetchAwaited { false };
    unsigned m_refreshCount { 0 };
    // The fetched results controller showed a change since the last refresh notification.
    bool m_changeShownBeforeRefresh { false };
};
