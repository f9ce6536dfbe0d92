#pragma once

#include "kit/TestListEntry.h"
#include "ui/ViewController.h"

#include <functional>
#include <memory>
#include <vector>

class TestsScrollView;
class TestPageView;
namespace ui {
class BarButtonItem;
}

// The public tests and advertisement pages, one full-width page per entry, swiped through.
class TestDetailViewController : public ui::ViewController {
public:
    explicit TestDetailViewController(std::vector<TestListEntry> tests, bool adHidden = false);

    const std::vector<TestListEntry>& tests() const { return m_tests; }
    // Replaces the entries: the pager shows the new ones; an empty list closes the screen.
    void setTests(std::vector<TestListEntry>);
    // Every entry the screen was given, where moveToTest() looks.
    const std::vector<TestListEntry>& allTests() const { return m_allTests; }
    // Turns to the page of `entry`; false when the screen does not show it.
    bool moveToTest(const TestListEntry& entry);
    bool adHidden() const { return m_adHidden; }
    int currentPage() const { return m_currentPage; }
    void setCurrentPage(int);
    void didMovePage(int page) { m_currentPage = page; }
    const std::shared_ptr<TestsScrollView>& entryScrollView() const { return m_entryScrollView; }
    // The page the user sees: the one showing the current entry.
    std::shared_ptr<TestPageView> pageOnScreen() const;

    // The navigation bar's share button.
    void share();
    void dismiss();
    // The pad's split view: the back button clears its detail.
    void setSplitViewDetailClear(std::function<void()> clear) { m_clearSplitDetail = std::move(clear); }

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    std::string className() const override { return "TestDetailViewController"; }

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void buildScrollView();

    std::vector<TestListEntry> m_tests;
    std::vector<TestListEntry> m_allTests;
    bool m_adHidden { false };
    int m_currentPage { 0 };
    std::shared_ptr<TestsScrollView> m_entryScrollView;
    std::function<void()> m_clearSplitDetail;
    std::shared_ptr<ui::BarButtonItem> m_shareItem;
};
