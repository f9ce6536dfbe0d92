/*
 * Shows a list of entries as side-by-side pages in a horizontal pager, holding page views just for
 * the stretch on screen. buildEntryList stores the entries and sets up the scroll view, and from
 * then on scrolling drives tilePages, which moves page views between the visible list and the
 * recycled pool. A page gets its ads, index, frame and entry in configurePage, whether it is new
 * or reused. The ad-hidden flag and adListArrivalBlock are read during the first setup, so they
 * need to be set before the first non-empty list.
 */
#include "screens/settings/TestsScrollView.h"

#include "kit/CacheManager.h"
#include "ns/NotificationCenter.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/settings/TestPageView.h"

#include <algorithm>
#include <cmath>

std::shared_ptr<TestsScrollView> TestsScrollView::create(const cg::Rect& frame) { return make<TestsScrollView>(frame); }

TestsScrollView::TestsScrollView(const cg::Rect& frame)
    : ui::View(frame)
{
}

// An empty list stops before setup: no scroll view is made and m_curPage keeps its value.
void TestsScrollView::buildEntryList(std::vector<TestListEntry> entries)
{
    m_entries = std::move(entries);
    if (m_entries.empty())
        return;
    m_curPage = 0;
    setupPage();
}

void TestsScrollView::setupPage()
{
    if (!m_scrollView) {
        m_scrollView = ui::ScrollView::create(bounds());
        m_scrollView->setBackgroundColor(cg::Color::clear());
        m_scrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
        m_scrollView->setDelegate(std::static_pointer_cast<TestsScrollView>(shared_from_this()));
        m_scrollView->setShowsVerticalScrollIndicator(false);
        m_scrollView->setShowsHorizontalScrollIndicator(false);
        m_scrollView->setClipsToBounds(true);
        m_scrollView->setPagingEnabled(true);
        m_scrollView->setAlwaysBounceHorizontal(true);
        addSubview(m_scrollView);
        if (!m_adHidden) {
            ns::NotificationCenter::defaultCenter().addObserver(
                shared_from_this(),
                [raw = this](const ns::Notification& notification) { raw->adListDidArrive(notification.object); },
                CacheManagerKeptAdsReadNotification);
            loadAdList();
        }
    }
    // Recording the size here lets layoutSubviews return early until the pager's size really
    // changes.
    m_pageSize = m_scrollView->bounds().size;
    m_scrollView->setContentSize({ m_pageSize.width * double(m_entries.size()), m_pageSize.height });
    // Visible pages show the new entries; those past a shorter list go back to the pool as tiling
    // finds them outside the content.
    for (auto& page : m_visiblePages) {
        if (page->index() < m_entries.size())
            configurePage(*page, page->index());
    }
    tilePages();
}

cg::Rect TestsScrollView::frameForPageAtIndex(size_t index) const
{
    auto b = m_scrollView ? m_scrollView->bounds() : bounds();
    return { b.width() * double(index), 0, b.width(), b.height() };
}

std::shared_ptr<TestPageView> TestsScrollView::pageForIndex(int index) const
{
    for (auto& page : m_visiblePages) {
        if (int(page->index()) == index)
            return page;
    }
    return nullptr;
}

// Finds the page range from the scroll offset. With pages 320 wide and an offset of 400, the view
// spans 400 to 720, so pages 1 and 2 are kept. The minus one stops a page that merely touches the
// right edge from counting: at offset 320 only page 1 is placed. Clamping covers the bounce past
// either end, and with no entries last is -1, so each visible page is recycled.
void TestsScrollView::tilePages()
{
    if (!m_scrollView)
        return;
    auto b = m_scrollView->bounds();
    if (b.width() <= 0)
        return;
    long n = long(m_entries.size());
    long first = std::max(0L, long(std::floor(b.minX() / b.width())));
    long last = std::min(n - 1, long(std::floor((b.maxX() - 1) / b.width())));
    // Runs before the loop below so that a page leaving the screen can be reused in the same pass.
    std::erase_if(m_visiblePages, [&](const std::shared_ptr<TestPageView>& page) {
        if (long(page->index()) >= first && long(page->index()) <= last)
            return false;
        page->removeFromSuperview();
        m_recycledPages.push_back(page);
        return true;
    });
    for (long i = first; i <= last; ++i) {
        if (pageForIndex(int(i)))
            continue;
        std::shared_ptr<TestPageView> page;
        if (!m_recycledPages.empty()) {
            page = m_recycledPages.back();
            m_recycledPages.pop_back();
        } else {
            page = TestPageView::create(frameForPageAtIndex(size_t(i)));
            page->setAdHidden(m_adHidden);
            page->buildPage();
        }
        m_scrollView->addSubview(page);
        m_visiblePages.push_back(page);
        configurePage(*page, size_t(i));
        m_curPageView = page;
    }
}

void TestsScrollView::layoutSubviews()
{
    // A pager that changed size (a pane narrower than the screen, a turn of the device) keeps one
    // page per width and stays on the page it showed.
    if (!m_scrollView || m_scrollView->bounds().size == m_pageSize)
        return;
    m_pageSize = m_scrollView->bounds().size;
    m_scrollView->setContentSize({ m_pageSize.width * double(m_entries.size()), m_pageSize.height });
    for (auto& page : m_visiblePages)
        page->setFrame(frameForPageAtIndex(page->index()));
    // The offset follows from the page number because the old offset fits the old width: page 2
    // goes from 1536 at width 768 to 640 at width 320.
    m_scrollView->setContentOffset({ m_pageSize.width * m_curPage, 0 });
    tilePages();
}

void TestsScrollView::loadAdList()
{
    m_adList = GoodiesBanner::pagerAdList().value_or(ns::Array {});
    if (adListArrivalBlock)
        adListArrivalBlock(m_adList);
}

void TestsScrollView::adListDidArrive(const ns::Value& list)
{
    if (m_adHidden)
        return;
    m_adList = GoodiesBanner::pagerAdList(list).value_or(ns::Array {});
    if (adListArrivalBlock)
        adListArrivalBlock(m_adList);
    // Recycled pages are left out, since configurePage hands them the current list when they
    // return.
    for (auto& page : m_visiblePages) {
        page->setAdList(m_adList);
        page->buildGoodiesBanner();
    }
}

// The index must be below the entry count; setupPage checks this and tilePages clamps to it.
void TestsScrollView::configurePage(TestPageView& page, size_t index)
{
    page.setAdList(m_adList);
    page.setIndex(unsigned(index));
    page.setFrame(frameForPageAtIndex(index));
    page.updatePageWithEntry(m_entries[index]);
}

void TestsScrollView::scrollViewDidEndDecelerating(ui::ScrollView& scrollView)
{
    double w = scrollView.frame().width();
    if (w <= 0)
        return;
    // Rounds to the nearest page, halfway going up: at width 320, offset 630 gives floor(1.47) + 1
    // = 2.
    m_curPage = int(std::floor((scrollView.contentOffset().x - w / 2) / w) + 1);
    if (didMovePage)
        didMovePage(m_curPage);
}

// The page number is stored even without a scroll view, but buildEntryList sets it back to 0 for a
// non-empty list, so move after building.
void TestsScrollView::moveToIndex(int index, bool animated)
{
    m_curPage = index;
    if (!m_scrollView)
        return;
    auto f = m_scrollView->frame();
    m_scrollView->scrollRectToVisible({ f.width() * index, 0, f.width(), f.height() }, animated);
}
