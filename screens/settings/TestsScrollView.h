#pragma once

#include "kit/TestListEntry.h"
#include "ns/Value.h"
#include "ui/ScrollView.h"

#include <functional>
#include <memory>
#include <vector>

class TestPageView;

// The pager of the test pages: a horizontally paging scroll view that keeps only the pages that
// intersect the visible area and reuses the pages that leave it.
class TestsScrollView : public ui::View, public ui::ScrollViewDelegate {
public:
    static std::shared_ptr<TestsScrollView> create(const cg::Rect& frame);

    bool adHidden() const { return m_adHidden; }
    void setAdHidden(bool hidden) { m_adHidden = hidden; }
    int curPage() const { return m_curPage; }
    // The page placed last by tiling.
    std::shared_ptr<TestPageView> curPageView() const { return m_curPageView.lock(); }
    // The page showing `index`, if it is in the scroll view.
    std::shared_ptr<TestPageView> pageForIndex(int index) const;
    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::vector<std::shared_ptr<TestPageView>>& visiblePages() const { return m_visiblePages; }
    size_t pageCount() const { return m_visiblePages.size() + m_recycledPages.size(); }

    // The ads offered to the pages' strips, read once when the pages are first set up (never with
    // ads hidden); told to adListArrivalBlock, empty when there is none.
    void loadAdList();
    // The kept ad list, read for this pager after it asked: the visible pages show it.
    void adListDidArrive(const ns::Value& list);
    const ns::Array& adList() const { return m_adList; }
    std::function<void(const ns::Array&)> adListArrivalBlock;

    // Told the page a swipe settled on.
    std::function<void(int page)> didMovePage;

    void buildEntryList(std::vector<TestListEntry>);
    void tilePages();
    void moveToIndex(int index, bool animated = false);
    cg::Rect frameForPageAtIndex(size_t) const;

    void scrollViewDidScroll(ui::ScrollView&) override { tilePages(); }
    void layoutSubviews() override;
    void scrollViewDidEndDecelerating(ui::ScrollView&) override;
    std::string className() const override { return "TestsScrollView"; }

protected:
    friend class ui::View;
    explicit TestsScrollView(const cg::Rect& frame);

private:
    void setupPage();
    void configurePage(TestPageView&, size_t index);

    bool m_adHidden { false };
    ns::Array m_adList;
    int m_curPage { 0 };
    std::vector<TestListEntry> m_entries;
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::vector<std::shared_ptr<TestPageView>> m_visiblePages;
    std::vector<std::shared_ptr<TestPageView>> m_recycledPages;
    std::weak_ptr<TestPageView> m_curPageView;
    // The page size the pages were last laid out for.
    cg::Size m_pageSize {};
};
