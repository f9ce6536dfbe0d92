#pragma once

#include "ns/Value.h"
#include "ui/ScrollView.h"

#include <functional>
#include <memory>
#include <vector>

namespace cg {
class Image;
}
class Exam;
class ExamPageView;

// A horizontal pager over the exams: a page per exam, of which only those on screen exist; pages
// that scroll away are kept for reuse.
class ExamsScrollView : public ui::View, public ui::ScrollViewDelegate {
public:
    using Entries = std::vector<std::shared_ptr<Exam>>;
    using ShareBlock = std::function<void(unsigned index, std::shared_ptr<const cg::Image>)>;

    static std::shared_ptr<ExamsScrollView> create(const cg::Rect& frame);

    // The list is shared with the owner: the pager reads it as it stands.
    void buildEntryList(std::shared_ptr<const Entries>);
    void setupPage();
    void tilePages();
    void loadAdList();
    // The kept ad list, read for this pager after it asked: the visible pages show it.
    void adListDidArrive(const ns::Value& list);
    void configurePage(ExamPageView&, unsigned index);
    std::shared_ptr<ExamPageView> dequeueRecycledPage();
    bool isDisplayingPageForIndex(unsigned index) const;
    cg::Rect frameForPagingScrollView() const;
    cg::Rect frameForPageAtIndex(unsigned index) const;
    void moveToIndex(int index) { moveToIndex(index, false); }
    void moveToIndex(int index, bool animated);

    void layoutSubviews() override;
    void scrollViewDidScroll(ui::ScrollView&) override;
    void scrollViewDidEndDecelerating(ui::ScrollView&) override;

    int curPage() const { return m_curPage; }
    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::vector<std::shared_ptr<ExamPageView>>& visiblePages() const { return m_visiblePages; }
    size_t recycledPageCount() const { return m_recycledPages.size(); }
    // The page showing `index`, when one does.
    std::shared_ptr<ExamPageView> pageForIndex(unsigned index) const;
    size_t entryCount() const { return m_entries ? m_entries->size() : 0; }

    std::function<void(int page)> didMovePage;
    std::function<void(const ns::Array&)> adListArrivalBlock;
    ShareBlock shareExamViaFlitcastBlock;
    ShareBlock shareExamViaWeChatBlock;
    ShareBlock shareExamViaWeChatTimelineBlock;

    std::string className() const override { return "ExamsScrollView"; }

protected:
    friend class ui::View;
    using ui::View::View;

private:
    std::shared_ptr<const Entries> m_entries;
    std::shared_ptr<ui::ScrollView> m_scrollView;
    int m_curPage { 0 };
    std::vector<std::shared_ptr<ExamPageView>> m_recycledPages;
    std::vector<std::shared_ptr<ExamPageView>> m_visiblePages;
    ns::Array m_adList;
};
