#pragma once

#include "ns/Error.h"
#include "ui/GestureRecognizer.h"
#include "ui/ViewController.h"

#include <functional>
#include <memory>
#include <vector>

namespace cg {
class Image;
}
namespace ns {
struct Notification;
}
class Course;
class CourseScrollView;

// The courses that meet on one weekday, one page each, swiped through sideways. It fetches its
// courses at once and again on every store change, keeps the user on the course they were looking
// at, and closes when no course is left.
class CourseDetailViewController : public ui::ViewController, public ui::GestureRecognizerDelegate {
public:
    explicit CourseDetailViewController(int dayOfWeek, bool thisWeekOnly = false);
    ~CourseDetailViewController() override;

    static constexpr int AdBarTag = 123;

    void reloadData();
    void setCourses(const std::vector<std::shared_ptr<Course>>&);
    const std::vector<std::shared_ptr<Course>>& courses() const { return *m_courses; }
    int dayOfWeek() const { return m_dayOfWeek; }
    bool thisWeekOnly() const { return m_thisWeekOnly; }

    int currentPage() const;
    void setCurrentPage(int);
    void moveToCourse(const std::shared_ptr<Course>&);
    void didMovePage(int page) { setCurrentPage(page); }

    void dismiss();
    void editCourse();
    void deleteCourse();
    void shareCurrentCourseViaWeChatWithThumbnails(const std::shared_ptr<cg::Image>&);
    void shareCurrentCourseViaWeChatTimelineWithThumbnails(const std::shared_ptr<cg::Image>&);
    void shareCurrentCourseViaBluetoothWithThumbnails(const std::shared_ptr<cg::Image>&);

    // When the screen is the pad's detail pane, what clears that pane (set by the class list).
    void setDetailPaneCloser(std::function<void()> closer) { m_detailPaneCloser = std::move(closer); }

    const std::shared_ptr<CourseScrollView>& entryScrollView() const { return m_entryScrollView; }

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    unsigned supportedInterfaceOrientations() override;
    std::string className() const override { return "CourseDetailViewController"; }

protected:
    void didCreate() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

private:
    void buildScrollView();
    void deleteCourseFromPage(const std::shared_ptr<Course>&);
    std::shared_ptr<Course> courseAtCurrentPage() const;
    void showFetchFailure(const ns::Error&);
    void reloadAfterStoreWork();

    std::shared_ptr<CourseScrollView> m_entryScrollView;
    bool m_thisWeekOnly;
    std::shared_ptr<std::vector<std::shared_ptr<Course>>> m_courses;
    int m_dayOfWeek;
    int m_currentPage { 0 };
    bool m_fetchFailureShown { false };
    // A reload waits for the store to be free; until it comes the page may have no course, and the
    // course asked for is kept for it.
    bool m_reloadAwaited { false };
    std::shared_ptr<Course> m_awaitedCourse;
    std::function<void()> m_detailPaneCloser;
};

// Wraps `root` in a navigation controller (the pad's bar on the pad and before system 7) and
// presents it from `presenter` as a form sheet, animated.
void presentInFormSheet(ui::ViewController& presenter, const std::shared_ptr<ui::ViewController>& root);
