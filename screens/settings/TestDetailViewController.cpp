/*
 * Runs a screen that pages through test entries, with a back button, a share button and a bar
 * behind the advertisement strips. The entry list and the current page index live here, and a
 * TestsScrollView made at the first appearance draws them. The index goes to the pager through
 * moveToIndex() and comes back through its didMovePage callback, so sharing can ask for the page
 * at that index. Lists and page changes that arrive before the pager exists are just stored, and
 * buildScrollView() picks them up.
 */
#include "screens/settings/TestDetailViewController.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "screens/settings/TestPageView.h"
#include "screens/settings/TestsScrollView.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/BarItems.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"

#include <algorithm>

namespace {

using dev::isPad;

// Lets the ad list callback find the bar again through viewWithTag(), as no member holds it.
constexpr int kAdBarTag = 234;

} // namespace

// m_allTests copies the member, not the parameter, which is already moved from. This relies on
// m_tests being declared first in the class.
TestDetailViewController::TestDetailViewController(std::vector<TestListEntry> tests, bool adHidden)
    : m_tests(std::move(tests))
    , m_allTests(m_tests)
    , m_adHidden(adHidden)
{
}

void TestDetailViewController::setTests(std::vector<TestListEntry> tests)
{
    // The four-iterator std::equal also compares lengths, so a list that merely starts with the
    // old entries counts as different.
    auto same = [](const std::vector<TestListEntry>& a, const std::vector<TestListEntry>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
            [](const TestListEntry& x, const TestListEntry& y) { return x.dictionary() == y.dictionary(); });
    };
    if (same(tests, m_tests))
        return;
    m_tests = std::move(tests);
    m_allTests = m_tests;
    // An empty list must leave before the clamp below, whose upper bound would be -1, under its
    // lower bound of 0.
    if (m_tests.empty()) {
        dismiss();
        return;
    }
    // The page shown stays when the new list still has it, else the last page shows.
    m_currentPage = std::clamp(m_currentPage, 0, int(m_tests.size()) - 1);
    if (!m_entryScrollView)
        return;
    // Same order as in buildScrollView(): the ad flag, then the pages, then the move to an index
    // those pages have.
    m_entryScrollView->setAdHidden(m_adHidden);
    m_entryScrollView->buildEntryList(m_tests);
    m_entryScrollView->moveToIndex(m_currentPage);
}

bool TestDetailViewController::moveToTest(const TestListEntry& entry)
{
    // Entries are matched by content, so a separate copy of an entry is found. Of two equal
    // entries the first wins.
    auto found = std::find_if(m_allTests.begin(), m_allTests.end(),
        [&](const TestListEntry& test) { return test.dictionary() == entry.dictionary(); });
    // The index comes from m_allTests but is used on the pages of m_tests, so it must be in range
    // there too.
    if (found == m_allTests.end() || size_t(found - m_allTests.begin()) >= m_tests.size())
        return false;
    setCurrentPage(int(found - m_allTests.begin()));
    return true;
}

// The page is not range-checked here. Without a pager the index is kept and used when
// buildScrollView() runs.
void TestDetailViewController::setCurrentPage(int page)
{
    m_currentPage = page;
    if (m_entryScrollView)
        m_entryScrollView->moveToIndex(page);
}

void TestDetailViewController::viewDidLoad()
{
    // The bar buttons belong to this controller, so a strong reference in their actions would keep
    // it alive in a cycle.
    std::weak_ptr<TestDetailViewController> weak
        = std::static_pointer_cast<TestDetailViewController>(shared_from_this());
    setHidesBottomBarWhenPushed(true);
    navigationItem().setTitleView(ui::ImageView::create(cg::Image::named("BackgroundHeadTest")));
    if (auto background = cg::Image::named("BackgroundTestTable"))
        view()->setBackgroundColor(cg::Color::pattern(background));
    navigationItem().setLeftBarButtonItem(
        chrome::backButtonWithTitle(ns::localizedString("NavigationBarBackButtonTitle"), [weak] {
            if (auto strong = weak.lock())
                strong->dismiss();
        }));
    // Kept in a member because share() passes its custom view on as the place the share sheet
    // points to.
    m_shareItem = chrome::styledButtonWithStyle(6, [weak] {
        if (auto strong = weak.lock())
            strong->share();
    });
    if (auto button = m_shareItem->customView())
        button->setAccessibilityLabel(ns::localizedString("TestShareActionSheetTitle"));
    navigationItem().setRightBarButtonItem(m_shareItem);
}

void TestDetailViewController::viewWillAppear(bool) { buildScrollView(); }

// Runs at each appearance but builds once. Subviews are added from back to front: bottom image, ad
// bar, pager.
void TestDetailViewController::buildScrollView()
{
    if (m_entryScrollView)
        return;
    auto bounds = view()->bounds();
    double height = bounds.height();
    if (!isPad()) {
        if (auto bottom = cg::Image::named("BackgroundTestTable")) {
            auto image = ui::ImageView::create(bottom);
            // Sets the image on the bottom edge: one 100 points high in a view of 460 starts at
            // 360.
            image->setFrame(
                { 0, bounds.height() - bottom->size().height, bottom->size().width, bottom->size().height });
            view()->addSubview(image);
        }
    }
    // The bar behind the pages' promotion strips, hidden while there is no ad.
    if (!m_adHidden) {
        auto adBar = ui::ImageView::create(cg::Image::named("adbar.png"));
        adBar->setTag(kAdBarTag);
        adBar->setFrame(
            isPad() ? cg::Rect { 0, bounds.height() - 75, bounds.width(), 75 } : cg::Rect { 0, height - 62, 320, 62 });
        // The flexible top margin holds the bar to the bottom edge when the view's height changes.
        adBar->setAutoresizingMask(
            ui::AutoresizingFlexibleTopMargin | (isPad() ? ui::AutoresizingFlexibleWidth : ui::AutoresizingNone));
        view()->addSubview(adBar);
    }
    m_entryScrollView = TestsScrollView::create({ bounds.x(), bounds.y(), bounds.width(), height });
    m_entryScrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    std::weak_ptr<TestDetailViewController> weak
        = std::static_pointer_cast<TestDetailViewController>(shared_from_this());
    // The list may arrive after the screen is gone or its view unloaded, hence both checks.
    m_entryScrollView->adListArrivalBlock = [weak](const ns::Array& list) {
        auto strong = weak.lock();
        if (!strong || !strong->isViewLoaded())
            return;
        if (auto bar = strong->view()->viewWithTag(kAdBarTag))
            bar->setHidden(list.empty());
    };
    m_entryScrollView->setAdHidden(m_adHidden);
    m_entryScrollView->buildEntryList(m_tests);
    // Connected after the pages are built, so nothing reported during this first build can
    // overwrite m_currentPage before it is used below.
    m_entryScrollView->didMovePage = [weak](int page) {
        if (auto strong = weak.lock())
            strong->didMovePage(page);
    };
    m_entryScrollView->moveToIndex(m_currentPage);
    view()->addSubview(m_entryScrollView);
}

std::shared_ptr<TestPageView> TestDetailViewController::pageOnScreen() const
{
    return m_entryScrollView ? m_entryScrollView->pageForIndex(m_currentPage) : nullptr;
}

void TestDetailViewController::share()
{
    // The page placed last by tiling may be one a swipe showed and took back; the user shares the
    // page they see.
    auto page = pageOnScreen();
    if (page)
        page->shareButtonPressed(m_shareItem ? m_shareItem->customView() : nullptr);
}

void TestDetailViewController::dismiss()
{
    auto navigation = navigationController();
    // A controller that is the root of its stack has nothing to pop to, so it goes on to the split
    // view's clear function, or else to a modal dismissal.
    if (navigation && navigation->viewControllers().size() >= 2) {
        navigation->popViewController(true);
        return;
    }
    if (m_clearSplitDetail) {
        m_clearSplitDetail();
        return;
    }
    dismissViewController(true);
}

bool TestDetailViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
