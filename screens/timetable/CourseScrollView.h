#pragma once

#include "ns/Value.h"
#include "ui/ScrollView.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace cg {
class Image;
}
class Course;
class CoursePageView;

// A row of full-width pages that the user swipes through, one course each. Only the pages that
// meet the visible area live in the scroll view; pages that leave it wait for reuse and are rebuilt
// from their new entry. The entries are shared with the controller that owns them: a course it
// removes is gone from the pager at once.
class CourseScrollView : public ui::View, public ui::ScrollViewDelegate {
public:
    using Entries = std::vector<std::shared_ptr<Course>>;
    using ImageBlock = std::function<void(unsigned index, const std::shared_ptr<cg::Image>&)>;

    static std::shared_ptr<CourseScrollView> create(const cg::Rect& frame);

    void buildEntryList(std::shared_ptr<Entries>);
    const std::shared_ptr<Entries>& entryList() const { return m_entryList; }
    void setupPage();
    void tilePages();
    void loadAdList();
    // The kept ad list, read for this pager after it asked: the visible pages show it.
    void adListDidArrive(const ns::Value& list);
    void configurePage(CoursePageView&, unsigned index);
    std::shared_ptr<CoursePageView> dequeueRecycledPage();
    bool isDisplayingPageForIndex(unsigned index) const;
    cg::Rect frameForPagingScrollView() const;
    cg::Rect frameForPageAtIndex(unsigned index) const;
    void moveToIndex(int index) { moveToIndex(index, false); }
    void moveToIndex(int index, bool animated);

    int curPage() const { return m_curPage; }
    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::vector<std::shared_ptr<CoursePageView>>& visiblePages() const { return m_visiblePages; }
    const std::vector<std::shared_ptr<CoursePageView>>& recycledPages() const { return m_recycledPages; }
    const std::optional<ns::Array>& adList() const { return m_adList; }
    // How many pages the pager has made over its life.
    unsigned pagesCreatedForTesting() const { return m_pagesCreated; }

    void layoutSubviews() override;
    void scrollViewDidScroll(ui::ScrollView&) override;
    void scrollViewDidEndDecelerating(ui::ScrollView&) override;

    // Told the page a swipe settled on.
    std::function<void(int page)> didMovePage;
    ImageBlock shareCourseViaBluetoothBlock;
    ImageBlock shareCourseViaWeChatBlock;
    ImageBlock shareCourseViaWeChatTimelineBlcok;
    std::function<void(const std::optional<ns::Array>&)> adListArrivalBlock;
    std::function<void(const std::shared_ptr<Course>&)> deleteCourseBlock;

    std::string className() const override { return "CourseScrollView"; }

protected:
    friend class ui::View;
    explicit CourseScrollView(const cg::Rect& frame);

private:
    size_t entryCount() const { return m_entryList ? m_entryList->size() : 0; }
    void recycle(const std::shared_ptr<CoursePageView>&);

    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<Entries> m_entryList;
    int m_curPage { 0 };
    std::vector<std::shared_ptr<CoursePageView>> m_recycledPages;
    std::vector<std::shared_ptr<CoursePageView>> m_visiblePages;
    // The page size the pages were made for.
    cg::Size m_pageSize {};
    std::optional<ns::Array> m_adList;
    unsigned m_pagesCreated { 0 };
};
