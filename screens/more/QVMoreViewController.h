#pragma once

#include "screens/more/QVMoreContentView.h"
#include "screens/more/QVMoreHeaderView.h"
#include "ui/ViewController.h"

#include <functional>
#include <memory>

namespace ui {
class ScrollView;
}

inline constexpr const char* QVUserDefaultsNeedRefreshMore = "QVUserDefaultsNeedRefreshMore";

// The pad's split view as the More screens use it: who presents, and its detail pane.
struct MoreSplitView {
    std::weak_ptr<ui::ViewController> controller;
    std::function<void(std::shared_ptr<ui::ViewController>)> setDetailViewController;
    explicit operator bool() const { return !controller.expired(); }
};

// The app kit's More screen: header buttons over the blocks of the honored-info feed, and a heart
// button that recommends the application.
class QVMoreViewController : public ui::ViewController,
                             public QVMoreContentViewDelegate,
                             public QVMoreHeaderViewDelegate {
public:
    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::shared_ptr<QVMoreContentView>& contentView() const { return m_contentView; }
    const std::shared_ptr<ui::View>& headerView() const { return m_headerView; }

    void reloadData();
    void love(const std::shared_ptr<ui::View>& sender);
    // The promote sheet shown last (tests and the runner read it).
    const std::shared_ptr<ui::View>& promoteSheet() const { return m_sheet; }

    virtual std::shared_ptr<ui::View> createHeaderView();
    std::shared_ptr<ui::ViewController> viewControllerForPresenting() override;
    ui::InterfaceOrientation moreContentViewInterfaceOrientation(QVMoreContentView&) override;
    void moreContentViewDidLayout(QVMoreContentView&) override;
    void moreContentViewDidPressURL(QVMoreContentView&, const std::string& url) override;
    void moreHeaderViewDidPressButton(QVMoreHeaderView&, QVMoreButton&) override;

    // The header, content and page frames for a page `width` wide.
    struct PageLayout {
        cg::Rect header;
        cg::Rect content;
        cg::Size contentSize;
    };
    static PageLayout pageLayout(double width, double headerHeight, double contentHeight);

    std::string className() const override { return "QVMoreViewController"; }

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void pushOrPresent(const std::shared_ptr<ui::ViewController>&, int displayTypeOnPad,
        const std::shared_ptr<ui::ViewController>& padPresenter,
        const std::function<void(int displayType)>& setDisplayType);

private:
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<QVMoreContentView> m_contentView;
    std::shared_ptr<ui::View> m_headerView;
    std::shared_ptr<ui::View> m_sheet;
    bool m_observing { false };
};

// The application's More screen: its own four header buttons and a Feedback button, routing
// Settings, Feedback, Donate and the nearby receive itself.
class VLMoreViewController : public QVMoreViewController {
public:
    const MoreSplitView& splitViewController() const { return m_split; }
    void setSplitViewController(MoreSplitView split) { m_split = std::move(split); }

    std::shared_ptr<ui::View> createHeaderView() override;
    std::shared_ptr<ui::ViewController> viewControllerForPresenting() override;
    ui::InterfaceOrientation moreContentViewInterfaceOrientation(QVMoreContentView&) override;
    void moreHeaderViewDidPressButton(QVMoreHeaderView&, QVMoreButton&) override;
    void setupNavigationBarItem();
    void performSettings();
    void performFeedback();
    void performDonate();
    void performReceive();
    void didCloseViewNearbyViewController();
    bool isNearbyOverlayOpen() const { return m_nearbyOpen; }

    unsigned supportedInterfaceOrientations() override { return 30; }
    bool shouldAutorotate() override { return true; }
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override { return true; }
    std::string className() const override { return "VLMoreViewController"; }

    // "/app/ivelt_hd/feedback?style=white" on the pad, "/app/ivelt/feedback?style=white" on the phone,
    // on the app-information server.
    static std::string feedbackURL();

protected:
    void viewDidLoad() override;

private:
    void showAsDetail(const std::shared_ptr<ui::ViewController>&);
    MoreSplitView m_split;
    bool m_nearbyOpen { false };
};
