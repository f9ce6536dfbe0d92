/*
 * Shows a list of exams as pages in a scroll view and lets the user edit, share or leave them. The
 * list sits behind one shared pointer that is also handed to the scroll view, and an index beside
 * it marks the current page. Update notifications replace the list through one method, which
 * rebuilds the pages or closes the screen when nothing is left. Callbacks from the scroll view
 * report page moves, ad arrivals and share requests. Sharing and editing both take their exam from
 * the index, so it must be up to date before they run.
 */
#include "screens/exams/ExamDetailViewController.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "screens/exams/ExamEditViewController.h"
#include "screens/exams/ExamPageView.h"
#include "screens/exams/ExamSharing.h"
#include "screens/exams/ExamsScrollView.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"

#include <algorithm>

namespace {

using dev::isPad;

// Links the bar made in buildScrollView() to the ad callback, which finds it again by this tag
// instead of through a member.
constexpr int kAdBarTag = 143;

} // namespace

ExamDetailViewController::ExamDetailViewController(Exams exams)
    : m_exams(std::make_shared<Exams>(std::move(exams)))
{
}

ExamDetailViewController::~ExamDetailViewController()
{
    // Identifies the observer by address, since shared_from_this() can no longer give an owner
    // once destruction has begun.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

void ExamDetailViewController::didCreate()
{
    // Registration waits for this step because shared_from_this() does not work inside the
    // constructor, before a shared_ptr owns the object.
    auto self = std::static_pointer_cast<ExamDetailViewController>(shared_from_this());
    ns::NotificationCenter::defaultCenter().addObserver(
        self, &ExamDetailViewController::handleExamsUpdate, ExamsDidUpdateNotification);
}

void ExamDetailViewController::loadView()
{
    auto bounds = ui::Screen::mainScreen().bounds();
    auto view = ui::View::create({ 0, 0, bounds.width(), bounds.height() });
    view->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    setView(view);
}

void ExamDetailViewController::viewDidLoad()
{
    auto* navigation = navigationController();
    // Applies only to phones on 7.0 or later, and only when the controller sits in a navigation
    // stack.
    if (!isPad() && dev::Device::current().compareSystemVersion("7.0") >= 0 && navigation)
        navigation->navigationBar()->setBackgroundImage(cg::Image::named("BackgroundHeader-OS7"));
    setHidesBottomBarWhenPushed(true);
    if (auto pattern = cg::Image::named("BackgroundTestTable"))
        view()->setBackgroundColor(cg::Color::pattern(pattern));
    navigationItem().setTitleView(ui::ImageView::create(cg::Image::named("BackgroundHeadMyTest")));
    // The button handlers hold a weak pointer because this controller keeps the buttons through
    // its navigation item; a strong one would form a cycle and keep it alive.
    std::weak_ptr<ExamDetailViewController> weak
        = std::static_pointer_cast<ExamDetailViewController>(shared_from_this());
    navigationItem().setLeftBarButtonItem(
        chrome::backButtonWithTitle(ns::localizedString("NavigationBarBackButtonTitle"), [weak] {
            if (auto strong = weak.lock())
                strong->dismiss();
        }));
    navigationItem().setRightBarButtonItem(
        chrome::styledButtonWithTitle(ns::localizedString("NavigationBarEditButtonTitle"), [weak] {
            if (auto strong = weak.lock())
                strong->editExam();
        }));
}

void ExamDetailViewController::viewWillAppear(bool)
{
    // The view can appear many times, for example after the editor closes, but the pages are built
    // only the first time. A page chosen earlier is just stored until then.
    if (!m_entryScrollView)
        buildScrollView();
}

void ExamDetailViewController::buildScrollView()
{
    auto bounds = view()->bounds();
    // The bar behind the pages' promotion strips, hidden while there is no ad.
    auto adBar = ui::ImageView::create(cg::Image::named("adbar.png"));
    adBar->setTag(kAdBarTag);
    adBar->setAutoresizingMask(
        ui::AutoresizingFlexibleTopMargin | (isPad() ? ui::AutoresizingFlexibleWidth : ui::AutoresizingNone));
    // The bar is pinned to the bottom edge: on a phone with a view 480 high it starts at 480 - 62
    // = 418.
    adBar->setFrame(isPad() ? cg::Rect { 0, bounds.height() - 75, bounds.width(), 75 }
                            : cg::Rect { 0, bounds.height() - 62, 320, 62 });
    // Added before the scroll view so that it lies beneath the pages.
    view()->addSubview(adBar);
    m_entryScrollView = ExamsScrollView::create({ 0, 0, bounds.width(), bounds.height() });
    m_entryScrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    std::weak_ptr<ExamDetailViewController> weak
        = std::static_pointer_cast<ExamDetailViewController>(shared_from_this());
    // The callbacks are set before buildEntryList(), so one raised while the pages are being built
    // already has a receiver.
    m_entryScrollView->didMovePage = [weak](int page) {
        if (auto strong = weak.lock())
            strong->didMovePage(page);
    };
    m_entryScrollView->adListArrivalBlock = [weak](const ns::Array& list) {
        auto strong = weak.lock();
        if (!strong || !strong->isViewLoaded())
            return;
        if (auto bar = strong->view()->viewWithTag(kAdBarTag))
            bar->setHidden(list.empty());
    };
    m_entryScrollView->shareExamViaFlitcastBlock = [weak](unsigned index, std::shared_ptr<const cg::Image> image) {
        // The page whose sheet was used is the one on screen, whatever the stored index says.
        if (auto strong = weak.lock()) {
            // Has to come before the share call, which picks its exam through currentExam() and
            // thus from m_currentPage.
            strong->didMovePage(int(index));
            strong->shareCurrentExamViaFlitcastWithThumbnails(std::move(image));
        }
    };
    m_entryScrollView->shareExamViaWeChatBlock = [weak](unsigned index, std::shared_ptr<const cg::Image> image) {
        // The page whose sheet was used is the one on screen, whatever the stored index says.
        if (auto strong = weak.lock()) {
            strong->didMovePage(int(index));
            strong->shareCurrentExamViaWeChatWithThumbnails(std::move(image));
        }
    };
    m_entryScrollView->shareExamViaWeChatTimelineBlock
        = [weak](unsigned index, std::shared_ptr<const cg::Image> image) {
              // The page whose sheet was used is the one on screen, whatever the stored index says.
              if (auto strong = weak.lock()) {
                  strong->didMovePage(int(index));
                  strong->shareCurrentExamViaWeChatTimelineWithThumbnails(std::move(image));
              }
          };
    view()->addSubview(m_entryScrollView);
    m_entryScrollView->buildEntryList(m_exams);
    m_entryScrollView->moveToIndex(m_currentPage);
}

// With an equal count the same exam stays on screen even if the order changed: showing B of A, B,
// C, an update to B, A, C moves the index from 1 to 0. With a different count the index is kept
// and only clamped.
void ExamDetailViewController::handleExamsUpdate(const ns::Notification& notification)
{
    // Entries that are not exams are skipped. Without an array this stays empty, and setExams()
    // then closes the screen.
    Exams updated;
    if (notification.object.isArray()) {
        for (auto& value : notification.object.array()) {
            if (auto exam = value.objectAs<Exam>())
                updated.push_back(std::move(exam));
        }
    }
    size_t count = m_exams->size();
    if (updated.size() == count && count && m_currentPage >= 0 && size_t(m_currentPage) < count) {
        // Copies the pointer out first, because setExams() overwrites the list it comes from.
        auto shown = (*m_exams)[m_currentPage];
        setExams(std::move(updated));
        moveToExam(shown);
    } else {
        setExams(std::move(updated));
    }
}

void ExamDetailViewController::setExams(Exams exams)
{
    // The same exams may come back changed (an edit changes the objects in place) or shown
    // otherwise (the clock moved on): the pages are built again either way.
    *m_exams = std::move(exams);
    // Must return before the clamp below: with no exams its upper bound would be -1, under the
    // lower bound 0, which std::clamp does not allow.
    if (m_exams->empty()) {
        dismiss();
        return;
    }
    // A shorter list may leave the index past its end: bring it back before anything uses it.
    m_currentPage = std::clamp(m_currentPage, 0, int(m_exams->size()) - 1);
    // Before the first appearance there is no scroll view yet; buildScrollView() later picks up
    // the new list and index.
    if (m_entryScrollView) {
        m_entryScrollView->buildEntryList(m_exams);
        m_entryScrollView->moveToIndex(m_currentPage);
    }
}

void ExamDetailViewController::setCurrentPage(int page)
{
    m_currentPage = page;
    if (m_entryScrollView)
        m_entryScrollView->moveToIndex(page);
}

void ExamDetailViewController::moveToExam(const std::shared_ptr<Exam>& exam)
{
    // Compares pointers, not contents, so an equal but separate Exam object does not match. If
    // nothing matches, the page stays where it is.
    auto found = std::find(m_exams->begin(), m_exams->end(), exam);
    if (found != m_exams->end())
        setCurrentPage(int(found - m_exams->begin()));
}

// Not a plain getter: it also writes the clamped index back, so an index of 4 with three exams
// becomes 2. Callers must handle null, returned for an empty list.
std::shared_ptr<Exam> ExamDetailViewController::currentExam()
{
    if (m_exams->empty())
        return nullptr;
    m_currentPage = std::clamp(m_currentPage, 0, int(m_exams->size()) - 1);
    return (*m_exams)[m_currentPage];
}

void ExamDetailViewController::editExam()
{
    auto exam = currentExam();
    if (!exam)
        return;
    auto editor = ui::ViewController::create<ExamEditViewController>(exam);
    ui::NavigationController::BarFactory bar;
    // The reverse of the phone and 7.0 test in viewDidLoad(); in the remaining case the factory
    // stays empty.
    if (isPad() || dev::Device::current().compareSystemVersion("7.0") < 0)
        bar = [] { return chrome::IPNavigationBar::create(); };
    auto navigation = ui::ViewController::create<ui::NavigationController>(editor, bar);
    navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    presentViewController(navigation, true);
}

void ExamDetailViewController::deleteExam()
{
    // Leaves m_exams and the pages untouched; they change when setExams() runs.
    if (auto exam = currentExam())
        DataHandler::deleteExam(exam);
}

void ExamDetailViewController::dismiss()
{
    // In a split view, leaving means emptying the detail pane, and the return keeps the navigation
    // stack from being popped as well.
    if (auto pane = m_splitViewController.lock()) {
        pane->setDetailViewController(nullptr);
        return;
    }
    if (auto* navigation = navigationController())
        navigation->popViewController(true);
}

void ExamDetailViewController::shareCurrentExamViaWeChatWithThumbnails(std::shared_ptr<const cg::Image> image)
{
    auto exam = currentExam();
    if (!exam)
        return;
    auto archive = ExamSharing::archivedExam(exam);
    if (archive.isError())
        return;
    auto date = exam->date();
    // An exam without a date still gets shared, with empty text in the date's place.
    std::string dateText = date
        ? ns::DateFormatter::localizedStringFromDate(*date, ns::DateFormatterStyle::Long, ns::DateFormatterStyle::Short)
        : std::string();
    auto description
        = ns::format(ns::localizedString("ExamDetailShareViaWeChatTips"), dateText, ExamPageView::shareText(*exam));
    std::shared_ptr<const cg::Image> thumbnail;
    if (image) {
        auto size = image->size();
        // Fits the thumbnail within 300 by 300, keeping its proportions: 600 by 1200 gives min(1,
        // 0.5, 0.25) = 0.25, so 150 by 300. The 1.0 prevents enlarging, and the inner max avoids
        // dividing by zero.
        double factor = std::min({ 1.0, 300 / std::max(size.width, 1.0), 300 / std::max(size.height, 1.0) });
        thumbnail = image->scaledBy(factor);
    }
    ExamSharing::shareToWeChatSession({ archive.value(), kMakerURL, exam->name(), description, thumbnail });
}

void ExamDetailViewController::shareCurrentExamViaWeChatTimelineWithThumbnails(std::shared_ptr<const cg::Image> picture)
{
    // The picture itself is what gets posted here, so without one there is nothing to share, and
    // no exam is looked up or archived.
    if (!picture)
        return;
    auto size = picture->size();
    // Only the width is limited: 600 by 1200 is halved to 300 by 600.
    double factor = std::min(1.0, 300 / std::max(size.width, 1.0));
    ExamSharing::shareToWeChatTimeline({ picture, picture->scaledBy(factor), {}, {} });
}

void ExamDetailViewController::shareCurrentExamViaFlitcastWithThumbnails(std::shared_ptr<const cg::Image> image)
{
    auto exam = currentExam();
    if (!exam)
        return;
    auto archive = ExamSharing::archivedExam(exam);
    if (archive.isError())
        return;
    auto brief = ns::format(
        ns::localizedString("ExamDetailShareViaFlitcastAskToReceiveExam"), dev::Device::current().name(), exam->name());
    // The image goes along at its original size and may be null, unlike in the WeChat methods,
    // which scale it or check it first.
    ExamSharing::sendNearby({ archive.value(), brief, std::move(image) });
}

bool ExamDetailViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
