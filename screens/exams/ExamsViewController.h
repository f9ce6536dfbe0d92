#pragma once

#include "ns/Value.h"
#include "ui/GestureRecognizer.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <functional>
#include <memory>
#include <vector>

namespace ns {
struct Notification;
class Timer;
} // namespace ns
namespace ui {
class Button;
class ImageView;
} // namespace ui
class Exam;
class ExamHeaderView;
class RefreshTableHeaderView;

// The pad's split view as the exams screens use it: its detail pane.
class ExamsDetailPane {
public:
    virtual ~ExamsDetailPane() = default;
    virtual std::shared_ptr<ui::ViewController> detailViewController() const = 0;
    virtual void setDetailViewController(std::shared_ptr<ui::ViewController>) = 0;
};

// A paged detail screen that the list opens at the tapped row.
class ExamsPagedDetail {
public:
    virtual ~ExamsPagedDetail() = default;
    virtual void setCurrentPage(int) = 0;
    virtual void setSplitViewController(std::weak_ptr<ExamsDetailPane>) = 0;
};

inline constexpr const char* ExamsDidUpdateNotification = "ExamsDidUpdateNotification";
inline constexpr const char* AutoTopResentExamSettingValueDidChanged = "AutoTopResentExamSettingValueDidChanged";
inline constexpr const char* VeltraneSettingsTabBadgeTopExamLastBadgeKey
    = "com.quorvel.veltrane.settings.tabbadge.topexam.lastbadge";

// The exams tab: the user's exams (with the top exam's countdown above them on the phone) or the
// public test list, one table for both. It decides the top exam and, on the phone, asks the tab
// bar once a day to show its days left.
class ExamsViewController : public ui::ViewController,
                            public ui::TableViewDataSource,
                            public ui::TableViewDelegate,
                            public ui::GestureRecognizerDelegate {
public:
    // How the test list's rows open their pages: a screen of the entries (nothing: the row does
    // nothing); a screen that is an ExamsPagedDetail is opened at the tapped row.
    using TestDetailFactory = std::function<std::shared_ptr<ui::ViewController>(const ns::Array& tests)>;
    static void setTestDetailFactory(TestDetailFactory);

    ExamsViewController() = default;
    ~ExamsViewController() override;

    void setSplitViewController(std::weak_ptr<ExamsDetailPane> pane) { m_splitViewController = std::move(pane); }
    std::shared_ptr<ExamsDetailPane> splitViewController() const { return m_splitViewController.lock(); }

    void updateTopExam();
    void loadExams();
    // Switches lists when the sender is the other list's button.
    void toggleList(const ui::Button*);
    void addExam();
    void handleMainContextUpdate(const ns::Notification*);
    void testListDidUpdate(const ns::Notification&);
    // The kept list, read after the screen asked for it.
    void keptTestListDidArrive(const ns::Notification&);
    void showTestList(const ns::Value&);
    void buildEmpteView();
    void reloadPlaceHoderView();

    int listIndex() const { return m_listIndex; }
    bool isReloading() const { return m_reloading; }
    const std::vector<std::shared_ptr<Exam>>& exams() const { return m_exams; }
    const ns::Array& list() const { return m_list; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<ui::Button>& testListButton() const { return m_testListButton; }
    const std::shared_ptr<ui::Button>& myListButton() const { return m_myListButton; }
    const std::shared_ptr<ExamHeaderView>& headerView() const { return m_headerView; }
    const std::shared_ptr<ui::ImageView>& footerView() const { return m_footerView; }
    const std::shared_ptr<RefreshTableHeaderView>& refreshHeaderView() const { return m_refreshHeaderView; }
    const std::shared_ptr<ui::ImageView>& blankHeaderView() const { return m_blankHeaderView; }
    const std::shared_ptr<ui::View>& placeHoderView() const { return m_placeHoderView; }

    int numberOfRows(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;
    void scrollViewDidScroll(ui::ScrollView&) override;
    void scrollViewDidEndDragging(ui::ScrollView&, bool decelerate) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    bool shouldAutorotate() override { return false; }
    unsigned supportedInterfaceOrientations() override { return ui::InterfaceOrientationMaskAllButUpsideDown; }
    std::string className() const override { return "ExamsViewController"; }

    static constexpr double kPullDistance = 65;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    void setListButtonImages(const char* test, const char* mine);
    void fetchExams();
    void fetchAfterStoreWork();
    void showDetail(std::shared_ptr<ui::ViewController>, int row);
    std::shared_ptr<ui::View> currentHeader() const;
    // Sets the timer for the next moment an exam turns overdue, when the order changes with no
    // store change and no notice of the system.
    void scheduleNextOverdue();

    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<ui::Button> m_testListButton;
    std::shared_ptr<ui::Button> m_myListButton;
    int m_listIndex { 0 };
    std::shared_ptr<ExamHeaderView> m_headerView;
    std::shared_ptr<ui::ImageView> m_footerView;
    bool m_reloading { false };
    // A fetch waits for the store to be free.
    bool m_fetchAwaited { false };
    std::shared_ptr<RefreshTableHeaderView> m_refreshHeaderView;
    std::shared_ptr<ui::ImageView> m_blankHeaderView;
    std::vector<std::shared_ptr<Exam>> m_exams;
    ns::Array m_list;
    std::weak_ptr<ExamsDetailPane> m_splitViewController;
    std::shared_ptr<ui::View> m_placeHoderView;
    std::shared_ptr<ns::Timer> m_overdueTimer;
};
