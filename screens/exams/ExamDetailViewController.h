#pragma once

#include "screens/exams/ExamsViewController.h"
#include "ui/ViewController.h"

#include <memory>
#include <vector>

namespace cg {
class Image;
}
namespace ns {
struct Notification;
}
class Exam;
class ExamsScrollView;

// The exams as pages the user swipes through, in the list's order, with Edit in the bar. It follows
// the list: every update replaces its exams, and it closes when none is left.
class ExamDetailViewController : public ui::ViewController, public ExamsPagedDetail {
public:
    using Exams = std::vector<std::shared_ptr<Exam>>;

    explicit ExamDetailViewController(Exams);
    ~ExamDetailViewController() override;

    void handleExamsUpdate(const ns::Notification&);
    void setExams(Exams);
    const Exams& exams() const { return *m_exams; }
    // The stored index, which may name no exam after an update; currentExam() brings it into range.
    int currentPage() const { return m_currentPage; }
    void setCurrentPage(int) override;
    void moveToExam(const std::shared_ptr<Exam>&);
    void didMovePage(int page) { m_currentPage = page; }
    // The exam the user looks at, the index first brought into range (null without exams).
    std::shared_ptr<Exam> currentExam();
    void editExam();
    void deleteExam();
    void dismiss();
    void setSplitViewController(std::weak_ptr<ExamsDetailPane> pane) override
    {
        m_splitViewController = std::move(pane);
    }

    void shareCurrentExamViaWeChatWithThumbnails(std::shared_ptr<const cg::Image>);
    void shareCurrentExamViaWeChatTimelineWithThumbnails(std::shared_ptr<const cg::Image>);
    void shareCurrentExamViaFlitcastWithThumbnails(std::shared_ptr<const cg::Image>);

    const std::shared_ptr<ExamsScrollView>& entryScrollView() const { return m_entryScrollView; }

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    std::string className() const override { return "ExamDetailViewController"; }

    // The maker's web address that a shared exam links to.
    static constexpr const char* kMakerURL = "http://www.veltrane.example/";

protected:
    void didCreate() override;
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void buildScrollView();

    std::shared_ptr<Exams> m_exams;
    int m_currentPage { 0 };
    std::shared_ptr<ExamsScrollView> m_entryScrollView;
    std::weak_ptr<ExamsDetailPane> m_splitViewController;
};
