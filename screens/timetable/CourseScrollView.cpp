/*
 * Lays the courses out side by side in a paging scroll view and keeps in it only the pages that
 * meet the visible area. buildEntryList stores the shared list and has setupPage run on the main
 * thread, which makes the scroll view once, sizes its content, reads the ads and tiles. Each
 * scroll step then reaches tilePages, which moves pages between the visible and the recycled list,
 * while configurePage gives a page its ads, index, frame and course. Taps on a page come back
 * through closures that call the pager's own blocks.
 */
#include "screens/timetable/CourseScrollView.h"

#include "kit/CacheManager.h"
#include "model/Course.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/timetable/CoursePageView.h"

#include <algorithm>
#include <cmath>

std::shared_ptr<CourseScrollView> CourseScrollView::create(const cg::Rect& frame)
{
    return make<CourseScrollView>(frame);
}

CourseScrollView::CourseScrollView(const cg::Rect& frame)
    : ui::View(frame)
{
}

// An empty or null list is stored, but no setup is started for it.
void CourseScrollView::buildEntryList(std::shared_ptr<Entries> entries)
{
    m_entryList = std::move(entries);
    if (entryCount() == 0)
        return;
    m_curPage = 0;
    // shared_from_this needs a pager already held by a shared_ptr, so this cannot run from the
    // constructor. The weak pointer lets the block do nothing if the pager has gone.
    std::weak_ptr<CourseScrollView> weak = std::static_pointer_cast<CourseScrollView>(shared_from_this());
    ns::performOnMainThread(
        [weak] {
            if (auto strong = weak.lock())
                strong->setupPage();
        },
        ns::WaitUntilDone::Yes);
}

void CourseScrollView::setupPage()
{
    // Later calls reuse the scroll view, so the observer below is added only once.
    if (!m_scrollView) {
        m_scrollView = ui::ScrollView::create(bounds());
        m_scrollView->setBackgroundColor(cg::Color::clear());
        m_scrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
        m_scrollView->setDelegate(std::static_pointer_cast<ui::ScrollViewDelegate>(
            std::static_pointer_cast<CourseScrollView>(shared_from_this())));
        m_scrollView->setScrollsToTop(false);
        m_scrollView->setCanCancelContentTouches(true);
        m_scrollView->setShowsVerticalScrollIndicator(false);
        m_scrollView->setShowsHorizontalScrollIndicator(false);
        m_scrollView->setUserInteractionEnabled(true);
        m_scrollView->setClipsToBounds(true);
        m_scrollView->setScrollEnabled(true);
        m_scrollView->setPagingEnabled(true);
        m_scrollView->setAlwaysBounceHorizontal(true);
        addSubview(m_scrollView);
        ns::NotificationCenter::defaultCenter().addObserver(
            shared_from_this(),
            [raw = this](const ns::Notification& notification) { raw->adListDidArrive(notification.object); },
            CacheManagerKeptAdsReadNotification);
    }
    m_pageSize = bounds().size;
    // Three courses on a 320 wide pager give a content width of 960.
    m_scrollView->setContentSize({ m_pageSize.width * double(entryCount()), m_pageSize.height });
    // The ads first, so the pages built below show the current list.
    loadAdList();
    // Visible pages show the new entries; one whose entry is gone (the list got shorter) leaves.
    auto visible = m_visiblePages;
    // The loop walks a copy because recycle erases from m_visiblePages.
    for (auto& page : visible) {
        if (page->index() < entryCount())
            configurePage(*page, page->index());
        else
            recycle(page);
    }
    tilePages();
}

// Pass a pointer taken from a copy of m_visiblePages: a reference into the list itself would be
// changed by the erase before the page is queued. The search keeps a page from being queued twice
// and later handed out for two indexes.
void CourseScrollView::recycle(const std::shared_ptr<CoursePageView>& page)
{
    page->removeFromSuperview();
    std::erase(m_visiblePages, page);
    if (std::find(m_recycledPages.begin(), m_recycledPages.end(), page) == m_recycledPages.end())
        m_recycledPages.push_back(page);
}

void CourseScrollView::tilePages()
{
    if (!m_scrollView)
        return;
    auto visibleBounds = m_scrollView->bounds();
    double width = visibleBounds.width();
    size_t n = entryCount();
    if (width <= 0 || n == 0) {
        auto visible = m_visiblePages;
        for (auto& page : visible)
            recycle(page);
        return;
    }
    // With width 320 and offset 400 this gives pages 1 and 2 (400 / 320 and 719 / 320, rounded
    // down). The - 1 keeps the next page out when one is exactly aligned: offset 320 gives 639 /
    // 320, so page 1 alone.
    double firstValue = std::floor(visibleBounds.x() / width);
    double lastValue = std::floor((visibleBounds.x() + width - 1) / width);
    // Clamped for the bounce at either end: offset -50 gives -1, which becomes 0, and with three
    // courses offset 700 gives a last page of 3, which becomes 2.
    long first = long(std::max(0.0, firstValue));
    long last = long(std::min(lastValue, double(n - 1)));

    // Pages out of range are recycled first, so the loop below can reuse them instead of making
    // new ones.
    auto visible = m_visiblePages;
    for (auto& page : visible) {
        if (long(page->index()) < first || long(page->index()) > last)
            recycle(page);
    }
    // An offset wholly past the last page, such as 960 with three pages 320 wide, gives first 3
    // and last 2.
    if (first > last)
        return;

    for (long i = first; i <= last; ++i) {
        if (isDisplayingPageForIndex(unsigned(i)))
            continue;
        auto page = dequeueRecycledPage();
        if (!page) {
            page = CoursePageView::create(frameForPageAtIndex(unsigned(i)));
            ++m_pagesCreated;
            std::weak_ptr<CourseScrollView> weak = std::static_pointer_cast<CourseScrollView>(shared_from_this());
            // The page stores these closures and the pager stores the page, so a strong pointer to
            // either would form a cycle and keep it alive.
            std::weak_ptr<CoursePageView> weakPage = page;
            // Takes a pointer to the member, not the block itself, so a block set on the pager
            // after the page was made is still found at the tap. The index is read at the tap too,
            // because a reused page changes its index.
            auto forward = [weak, weakPage](ImageBlock CourseScrollView::*block) {
                return [weak, weakPage, block](const std::shared_ptr<cg::Image>& image) {
                    auto strong = weak.lock();
                    auto page = weakPage.lock();
                    if (strong && page && (*strong).*block)
                        ((*strong).*block)(page->index(), image);
                };
            };
            page->shareViaBluetoothTappesBlock = forward(&CourseScrollView::shareCourseViaBluetoothBlock);
            page->shareViaWeChatButtonTappedBlock = forward(&CourseScrollView::shareCourseViaWeChatBlock);
            page->shareViaWeChatTimelineButtonTappedBlock
                = forward(&CourseScrollView::shareCourseViaWeChatTimelineBlcok);
            page->deleteCourseBlock = [weak](const std::shared_ptr<Course>& course) {
                if (auto strong = weak.lock(); strong && strong->deleteCourseBlock)
                    strong->deleteCourseBlock(course);
            };
            page->buildPage();
        }
        m_scrollView->addSubview(page);
        m_visiblePages.push_back(page);
        // A reused page carries its old index until this call, and both the range check and
        // isDisplayingPageForIndex go by that index.
        configurePage(*page, unsigned(i));
    }
}

// An index past the end leaves the page as it was.
void CourseScrollView::configurePage(CoursePageView& page, unsigned index)
{
    if (index >= entryCount())
        return;
    page.setAdList(m_adList.value_or(ns::Array {}));
    page.setIndex(index);
    page.setFrame(frameForPageAtIndex(index));
    page.updatePageWithEntry((*m_entryList)[index]);
}

// Null tells tilePages to make a new page.
std::shared_ptr<CoursePageView> CourseScrollView::dequeueRecycledPage()
{
    if (m_recycledPages.empty())
        return nullptr;
    auto page = m_recycledPages.back();
    m_recycledPages.pop_back();
    return page;
}

bool CourseScrollView::isDisplayingPageForIndex(unsigned index) const
{
    return std::any_of(
        m_visiblePages.begin(), m_visiblePages.end(), [index](auto& page) { return page->index() == index; });
}

cg::Rect CourseScrollView::frameForPagingScrollView() const { return bounds(); }

// Page 2 of a 320 wide pager starts at x = 640.
cg::Rect CourseScrollView::frameForPageAtIndex(unsigned index) const
{
    auto b = bounds();
    return { b.width() * index, b.y(), b.width(), b.height() };
}

// An index out of range is ignored. The current page is recorded at once, even when the scroll is
// animated, and didMovePage is not called from here.
void CourseScrollView::moveToIndex(int index, bool animated)
{
    if (!m_scrollView || index < 0 || size_t(index) >= entryCount())
        return;
    m_curPage = index;
    auto frame = m_scrollView->frame();
    m_scrollView->scrollRectToVisible({ frame.width() * index, 0, frame.width(), frame.height() }, animated);
}

void CourseScrollView::layoutSubviews()
{
    // A pager given another size (the pad's detail pane is narrower than the screen the pager was
    // made on) makes its pages afresh for it and stays on the page it showed.
    if (!m_scrollView || bounds().size == m_pageSize)
        return;
    m_pageSize = bounds().size;
    for (auto& page : m_visiblePages)
        page->removeFromSuperview();
    // Recycled pages were made for the old size as well, so they are dropped rather than reused.
    m_visiblePages.clear();
    m_recycledPages.clear();
    m_scrollView->setContentSize({ m_pageSize.width * double(entryCount()), m_pageSize.height });
    // The offset is worked out again from the page number: page 2 goes from 640 at width 320 to
    // 800 at width 400.
    m_scrollView->setContentOffset({ m_pageSize.width * m_curPage, 0 });
    tilePages();
}

void CourseScrollView::scrollViewDidScroll(ui::ScrollView&) { tilePages(); }

void CourseScrollView::scrollViewDidEndDecelerating(ui::ScrollView& scrollView)
{
    double width = scrollView.frame().width();
    if (width <= 0)
        return;
    // Rounds to the nearest page: with width 320, offset 470 gives floor(0.97) + 1 = 1 and offset
    // 480 gives floor(1.0) + 1 = 2.
    m_curPage = int(std::floor((scrollView.contentOffset().x - width / 2) / width) + 1);
    if (didMovePage)
        didMovePage(m_curPage);
}

// Leaves the pages alone; setupPage configures them right after this call.
void CourseScrollView::loadAdList()
{
    // Only ads for applications the device does not have yet.
    m_adList = GoodiesBanner::pagerAdList();
    if (adListArrivalBlock)
        adListArrivalBlock(m_adList);
}

// Renews only the banner of the visible pages, not their course. Recycled pages get the new list
// from configurePage when they are used again.
void CourseScrollView::adListDidArrive(const ns::Value& list)
{
    m_adList = GoodiesBanner::pagerAdList(list);
    if (adListArrivalBlock)
        adListArrivalBlock(m_adList);
    for (auto& page : m_visiblePages) {
        page->setAdList(m_adList.value_or(ns::Array {}));
        page->buildGoodiesBanner();
    }
}
