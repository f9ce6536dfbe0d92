/*
 * Shows a shared list of exams as pages side by side, holding page views in place only for the
 * entries in view. buildEntryList takes the list, and setupPage makes the scroll view the first
 * time, sizes its content and refreshes the pages. tilePages then moves pages between the visible
 * list and the reuse pool as the offset, the size or the list changes. m_curPage is the page last
 * moved to or settled on, not the one passing by during a swipe.
 */
#include "screens/exams/ExamsScrollView.h"

#include "kit/CacheManager.h"
#include "model/Exam.h"
#include "ns/NotificationCenter.h"
#include "screens/exams/ExamPageView.h"
#include "screens/info/GoodiesBanner.h"

#include <algorithm>
#include <cmath>

std::shared_ptr<ExamsScrollView> ExamsScrollView::create(const cg::Rect& frame) { return make<ExamsScrollView>(frame); }

void ExamsScrollView::buildEntryList(std::shared_ptr<const Entries> entries)
{
    m_entries = std::move(entries);
    setupPage();
}

void ExamsScrollView::loadAdList()
{
    // No ads become an empty list, which is reported as well. The first call comes from setupPage,
    // so an owner that wants this report sets the block before it hands over entries.
    m_adList = GoodiesBanner::pagerAdList().value_or(ns::Array {});
    if (adListArrivalBlock)
        adListArrivalBlock(m_adList);
}

void ExamsScrollView::adListDidArrive(const ns::Value& list)
{
    m_adList = GoodiesBanner::pagerAdList(list).value_or(ns::Array {});
    if (adListArrivalBlock)
        adListArrivalBlock(m_adList);
    // Pages in the pool are left out: tilePages gives them the current list when it takes them
    // back.
    for (auto& page : m_visiblePages) {
        page->setAdList(m_adList);
        page->buildGoodiesBanner();
    }
}

void ExamsScrollView::setupPage()
{
    auto size = frame().size;
    // Done once, so later lists reuse the scroll view and add no second observer.
    if (!m_scrollView) {
        m_scrollView = ui::ScrollView::create({ 0, 0, size.width, size.height });
        m_scrollView->setPagingEnabled(true);
        m_scrollView->setShowsHorizontalScrollIndicator(false);
        m_scrollView->setShowsVerticalScrollIndicator(false);
        m_scrollView->setDelegate(std::static_pointer_cast<ExamsScrollView>(shared_from_this()));
        addSubview(m_scrollView);
        ns::NotificationCenter::defaultCenter().addObserver(
            shared_from_this(),
            [raw = this](const ns::Notification& notification) { raw->adListDidArrive(notification.object); },
            CacheManagerKeptAdsReadNotification);
        loadAdList();
    }
    m_scrollView->setContentSize({ size.width * double(entryCount()), size.height });
    // Pages for entries that are gone go back to the pool; the rest show their entry afresh.
    size_t count = entryCount();
    std::erase_if(m_visiblePages, [&](const std::shared_ptr<ExamPageView>& page) {
        if (page->index() < count)
            return false;
        page->removeFromSuperview();
        m_recycledPages.push_back(page);
        return true;
    });
    for (auto& page : m_visiblePages)
        configurePage(*page, page->index());
    // When the list shrinks from 5 to 3 entries while page 4 is current, the pager moves to page
    // 2. moveToIndex tiles by itself.
    if (count && m_curPage >= int(count))
        moveToIndex(int(count) - 1);
    else
        tilePages();
}

cg::Rect ExamsScrollView::frameForPagingScrollView() const { return { 0, 0, frame().width(), frame().height() }; }

cg::Rect ExamsScrollView::frameForPageAtIndex(unsigned index) const
{
    auto bounds = frameForPagingScrollView();
    return { bounds.width() * index, 0, bounds.width(), bounds.height() };
}

bool ExamsScrollView::isDisplayingPageForIndex(unsigned index) const { return pageForIndex(index) != nullptr; }

std::shared_ptr<ExamPageView> ExamsScrollView::pageForIndex(unsigned index) const
{
    for (auto& page : m_visiblePages) {
        if (page->index() == index)
            return page;
    }
    return nullptr;
}

std::shared_ptr<ExamPageView> ExamsScrollView::dequeueRecycledPage()
{
    if (m_recycledPages.empty())
        return nullptr;
    auto page = m_recycledPages.back();
    m_recycledPages.pop_back();
    return page;
}

void ExamsScrollView::configurePage(ExamPageView& page, unsigned index)
{
    // Only entries that exist get a page: a shortened list never configures a missing one.
    if (!m_entries || index >= m_entries->size())
        return;
    // The share closures read this index at the tap, so a reused page reports the entry it shows
    // now.
    page.setIndex(index);
    page.setFrame(frameForPageAtIndex(index));
    page.updatePageWithEntry((*m_entries)[index]);
}

void ExamsScrollView::tilePages()
{
    if (!m_scrollView)
        return;
    size_t count = entryCount();
    auto bounds = m_scrollView->bounds();
    double width = bounds.width();
    // This empty range stays when there are no entries or no width: every visible page is then
    // pooled and none is made.
    int first = 0;
    int last = -1;
    if (count && width > 0) {
        first = std::max(0, int(std::floor(bounds.minX() / width)));
        // The 1 taken off keeps the next page out while one page fills the view. At width 320,
        // offset 320 gives pages 1 to 1, and offset 400 gives 1 to 2.
        last = std::min(int(count) - 1, int(std::floor((bounds.maxX() - 1) / width)));
    }
    // Pages leave before new ones are sought, so a page that scrolls out can serve again in the
    // same pass.
    std::erase_if(m_visiblePages, [&](const std::shared_ptr<ExamPageView>& page) {
        if (int(page->index()) >= first && int(page->index()) <= last)
            return false;
        page->removeFromSuperview();
        m_recycledPages.push_back(page);
        return true;
    });
    for (int index = first; index <= last; ++index) {
        if (isDisplayingPageForIndex(unsigned(index)))
            continue;
        auto page = dequeueRecycledPage();
        if (!page) {
            page = ExamPageView::create(frameForPageAtIndex(unsigned(index)));
            // The page owns these closures; a strong pointer to the page would keep it alive for
            // ever.
            std::weak_ptr<ExamPageView> weakPage = page;
            std::weak_ptr<ExamsScrollView> weak = std::static_pointer_cast<ExamsScrollView>(shared_from_this());
            // Takes the member's address, not the block itself, so a block the owner sets after
            // the page was made is still found at the tap.
            auto forward = [weak, weakPage](ShareBlock ExamsScrollView::*block) {
                return [weak, weakPage, block](std::shared_ptr<const cg::Image> image) {
                    auto pager = weak.lock();
                    auto shown = weakPage.lock();
                    if (pager && shown && pager.get()->*block)
                        (pager.get()->*block)(shown->index(), std::move(image));
                };
            };
            page->shareViaFlitcastTappedBlock = forward(&ExamsScrollView::shareExamViaFlitcastBlock);
            page->shareViaWeChatTappedBlock = forward(&ExamsScrollView::shareExamViaWeChatBlock);
            page->shareViaWeChatTimelineTappedBlock = forward(&ExamsScrollView::shareExamViaWeChatTimelineBlock);
        }
        page->setAdList(m_adList);
        configurePage(*page, unsigned(index));
        m_scrollView->addSubview(page);
        m_visiblePages.push_back(page);
    }
}

void ExamsScrollView::moveToIndex(int index, bool animated)
{
    size_t count = entryCount();
    if (!m_scrollView || !count)
        return;
    // With 3 entries, -1 becomes 0 and 9 becomes 2.
    index = std::clamp(index, 0, int(count) - 1);
    // didMovePage is not called here; it reports only pages reached by a swipe.
    m_curPage = index;
    m_scrollView->setContentOffset({ m_scrollView->bounds().width() * index, 0 }, animated);
    tilePages();
}

void ExamsScrollView::layoutSubviews()
{
    // A pane that changes size (the pad's detail pane, a rotation) gets pages of its new size, on the
    // same entry.
    if (!m_scrollView)
        return;
    auto size = frame().size;
    // Without this, each layout pass would throw a swipe in progress back to m_curPage.
    if (m_scrollView->frame().size == size)
        return;
    m_scrollView->setFrame({ 0, 0, size.width, size.height });
    m_scrollView->setContentSize({ size.width * double(entryCount()), size.height });
    for (auto& page : m_visiblePages)
        configurePage(*page, page->index());
    // The old offset belongs to the old width: page 2 lies at 640 when pages are 320 wide, but at
    // 960 when they are 480.
    moveToIndex(m_curPage);
}

void ExamsScrollView::scrollViewDidScroll(ui::ScrollView&) { tilePages(); }

void ExamsScrollView::scrollViewDidEndDecelerating(ui::ScrollView& scrollView)
{
    double width = scrollView.bounds().width();
    if (width <= 0 || !entryCount())
        return;
    // Rounds because the offset may rest just short of a page: 639.6 over 320 gives 2, where
    // cutting off would give 1.
    m_curPage = std::clamp(int(std::lround(scrollView.contentOffset().x / width)), 0, int(entryCount()) - 1);
    if (didMovePage)
        didMovePage(m_curPage);
}
