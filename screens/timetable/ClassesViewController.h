#pragma once

#include "cd/FetchRequest.h"
#include "kitui/QVShareSheet.h"
#include "ns/Error.h"
#include "screens/timetable/TimetableScreenSupport.h"
#include "ui/GestureRecognizer.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cd {
class FetchedResultsController;
}
namespace ns {
struct Notification;
}
namespace ui {
class AlertView;
class Button;
} // namespace ui
class ClassTime;
class Veltrane;
class VeltraneViewCell;

// Every class time of the current timetable, whatever its dates, in one section per weekday from
// Monday to Sunday, each row telling whether the class meets this week, next week, in n weeks or
// never again. A bar above the list clears the timetable, shares it and receives one from a nearby
// device; a timetable without classes shows an empty state with an add button instead.
class ClassesViewController : public ui::ViewController,
                              public ui::TableViewDataSource,
                              public ui::TableViewDelegate,
                              public QVShareSheetDelegate,
                              public ui::GestureRecognizerDelegate {
public:
    // What the list hands over to screens and services of other parts of the application. Each is
    // optional: an empty one does nothing, so the list works before they are wired.
    struct Routes {
        // Opens the course editor for a new course, presented by the given screen.
        std::function<void(ui::ViewController& presenter)> addCourse;
        // Opens the course detail pages of the class time's weekday at its course (on the pad in the
        // split view's detail pane).
        std::function<void(ui::ViewController& from, const std::shared_ptr<ClassTime>&)> showCourse;
        // Empties the split view's detail pane (pad).
        std::function<void()> clearDetailPane;
        // One of the week screen's share operations by name: "shareViaFlitcast", "saveTable",
        // "shareViaWeChat", "shareViaWeChatTimeline", "shareViaWeibo", "shareViaMail".
        std::function<void(const std::string& operation)> shareOperation;
        // Shows the nearby overlay in its receive mode over the application window.
        std::function<void()> receiveNearby;
        // Whether the messenger can take shares.
        std::function<bool()> canShareToWeChat;
    };
    static Routes& routes();

    ClassesViewController();
    ~ClassesViewController() override;

    // Monday first, Sunday last.
    using Sections = std::array<std::vector<std::shared_ptr<ClassTime>>, 7>;

    static cd::FetchRequest fetchRequest(const std::shared_ptr<Veltrane>&);
    // Groups class times by weekday: in each day the ones still to come before the finished ones,
    // this week's by begin time, then next week's and later ones by how soon they come.
    static Sections groupClassTimes(std::vector<std::shared_ptr<ClassTime>>);
    // The status line of a row ("" for a class due this week).
    static std::string statusText(int status);
    static void configureCell(VeltraneViewCell&, ClassTime&);

    const Sections& contents() const { return m_contents; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<ui::View>& topView() const { return m_topView; }
    const std::shared_ptr<ui::View>& placeHoderView() const { return m_placeHoderView; }
    const std::vector<std::shared_ptr<ui::Button>>& barButtons() const { return m_barButtons; }
    const std::shared_ptr<ui::Button>& titleButton() const { return m_titleButton; }
    bool sheetIsVisable() const { return m_sheetIsVisable; }
    void setSplitViewController(std::weak_ptr<ui::ViewController> split) { m_splitViewController = std::move(split); }
    std::shared_ptr<ui::ViewController> splitViewController() const { return m_splitViewController.lock(); }

    // Actions.
    void switchTable();
    void addCourse();
    void shareTable();
    void shareCurrentVeltrane(const std::shared_ptr<ui::View>& sender);
    void clearCurrentVeltrane();
    void receiveClassData();

    // Deletes every course of the current timetable in one save. On failure nothing is deleted
    // and the error comes back.
    static ns::ErrorOr<void> deleteAllCoursesOfCurrentTable();

    void handleMainContextUpdate(const ns::Notification*);
    void currentVeltraneChanged(const ns::Notification&);

    // Data source and delegate.
    int numberOfSections(ui::TableView&) override { return int(m_contents.size()); }
    int numberOfRows(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    bool canEditRow(ui::TableView&, ui::IndexPath) override { return false; }
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<double> heightForHeader(ui::TableView&, int section) override;
    std::shared_ptr<ui::View> viewForHeader(ui::TableView&, int section) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;

    void shareSheetWillShow(QVShareSheet&) override { m_sheetIsVisable = true; }
    void shareSheetDidHide(QVShareSheet&) override { m_sheetIsVisable = false; }

    bool shouldAutorotate() override { return false; }
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    std::string className() const override { return "ClassesViewController"; }

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

private:
    void buildTopView();
    void buildEmptyView();
    void reloadPlaceHoderView();
    void refresh();
    void reloadContents();
    void updateTitleButton();
    void showClearFailure(const ns::Error&);
    void confirmClear(int step);
    void clearNow();

    std::shared_ptr<cd::FetchedResultsController> m_fetchedResultsController;
    std::shared_ptr<ui::View> m_topView;
    std::vector<std::shared_ptr<ui::Button>> m_barButtons;
    std::shared_ptr<ui::TableView> m_tableView;
    double m_rowHeight { 60 };
    std::shared_ptr<ui::View> m_placeHoderView;
    std::shared_ptr<ui::Button> m_titleButton;
    std::shared_ptr<ui::AlertView> m_clearAlertView;
    std::shared_ptr<ui::AlertView> m_clearConfirmAlertView;
    std::weak_ptr<ui::ViewController> m_splitViewController;
    Sections m_contents;
    bool m_sheetIsVisable { false };
    FetchFailureAlert m_fetchFailure;
};
