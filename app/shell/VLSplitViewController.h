#pragma once

#include "ui/ViewController.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {
class BarButtonItem;
class ImageView;
class PopoverController;
class PopoverControllerDelegate;
} // namespace ui

class VLSplitCornersView;
class VLSplitDividerView;
class VLSplitViewController;

// What a split view tells the one who arranges around it; every operation may be left as it is.
class VLSplitViewControllerDelegate {
public:
    virtual ~VLSplitViewControllerDelegate() = default;
    // The master went into a popover, reachable through `button`.
    virtual void splitViewControllerWillHideViewController(
        VLSplitViewController&, ui::ViewController&, ui::BarButtonItem&, ui::PopoverController&)
    {
    }
    // The master came out of its popover; `button` is dropped.
    virtual void splitViewControllerWillShowViewController(
        VLSplitViewController&, ui::ViewController&, ui::BarButtonItem&)
    {
    }
    virtual void splitViewControllerPopoverWillPresent(
        VLSplitViewController&, ui::PopoverController&, ui::ViewController&)
    {
    }
    virtual void splitViewControllerWillChangeSplitOrientationToVertical(VLSplitViewController&, bool) { }
    virtual void splitViewControllerWillMoveSplitToPosition(VLSplitViewController&, double) { }
    // The position to use instead of one asked for; nothing leaves the split view's own limits.
    virtual std::optional<double> splitViewControllerConstrainSplitPosition(VLSplitViewController&, double, cg::Size)
    {
        return std::nullopt;
    }
};

// The pad's root: across the landscape screen, the tab strip in a 69-point column, the master pane
// (splitPosition wide), a divider and the detail pane that takes the rest, over a background
// picture. A detail narrower than 500 points pops in when it first appears after the master
// changed, and fades out when it is cleared. The master may also be stacked above the detail or
// follow it, live in a popover while it is not shown, and be resized by dragging a pane splitter.
class VLSplitViewController : public ui::ViewController {
public:
    static constexpr double kTabColumnWidth = 69;
    static constexpr double kPopInLimit = 500;
    static constexpr double kPaneAnimationDuration = 0.3;

    enum DividerStyle { DividerStyleThin = 0, DividerStylePaneSplitter = 1 };
    static constexpr double kMinimumPaneSize = 200;

    VLSplitViewController();
    ~VLSplitViewController() override;

    std::vector<std::shared_ptr<ui::ViewController>> viewControllers() const;
    // Needs a master and a detail; fewer logs the error and leaves both panes empty.
    void setViewControllers(std::vector<std::shared_ptr<ui::ViewController>>);

    std::shared_ptr<ui::ViewController> masterViewController() const;
    void setMasterViewController(std::shared_ptr<ui::ViewController>);
    std::shared_ptr<ui::ViewController> detailViewController() const;
    void setDetailViewController(std::shared_ptr<ui::ViewController>);

    const std::shared_ptr<ui::ViewController>& tabBarController() const { return m_tabBarController; }
    void setTabBarController(std::shared_ptr<ui::ViewController> controller)
    {
        m_tabBarController = std::move(controller);
    }

    bool showsMasterInPortrait() const { return m_showsMasterInPortrait; }
    void setShowsMasterInPortrait(bool);
    bool showsMasterInLandscape() const { return m_showsMasterInLandscape; }
    void setShowsMasterInLandscape(bool);
    double splitPosition() const { return m_splitPosition; }
    void setSplitPosition(double);
    void setSplitPosition(double, bool animated);
    double splitWidth() const { return m_splitWidth; }
    void setSplitWidth(double);
    // Room at the foot of the screen that the panes leave free for a bar lying over the window
    // (the notification tips bar), so that no page ends under it; the tab column keeps the full
    // height and the wood shows in the room.
    double footRoom() const { return m_footRoom; }
    void setFootRoom(double);

    const std::weak_ptr<VLSplitViewControllerDelegate>& delegate() const { return m_delegate; }
    void setDelegate(std::weak_ptr<VLSplitViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }

    // Side by side (true) or stacked; the master first or after the detail.
    bool isVertical() const { return m_vertical; }
    void setVertical(bool);
    bool isMasterBeforeDetail() const { return m_masterBeforeDetail; }
    void setMasterBeforeDetail(bool);
    void toggleSplitOrientation();
    void toggleMasterBeforeDetail();
    void toggleMasterView();

    int dividerStyle() const { return m_dividerStyle; }
    void setDividerStyle(int);
    void setDividerStyle(int, bool animated);
    bool allowsDraggingDivider() const;
    void setAllowsDraggingDivider(bool);
    // The two corner decorations, made by the first layout (none before).
    const std::vector<std::shared_ptr<VLSplitCornersView>>& cornerViews() const { return m_cornerViews; }

    // The master's popover while the master is not shown, and the button that opens it.
    const std::shared_ptr<ui::PopoverController>& hiddenPopoverController() const { return m_hiddenPopover; }
    const std::shared_ptr<ui::BarButtonItem>& barButtonItem() const { return m_barButtonItem; }
    void reconfigureForMasterInPopover(bool inPopover);
    void showMasterPopover();
    void popoverControllerDidDismissPopover();

    // Whether a detail popped in and has not been cleared or replaced by a master change since.
    bool showsDetailView() const { return m_showsDetailView; }

    bool isLandscape() const { return ui::isLandscape(interfaceOrientation()); }
    bool shouldShowMasterForInterfaceOrientation(ui::InterfaceOrientation) const;
    bool shouldShowMaster() const { return shouldShowMasterForInterfaceOrientation(interfaceOrientation()); }
    bool isShowingMaster() const;
    cg::Size splitViewSizeForOrientation(ui::InterfaceOrientation) const;
    void layoutSubviewsForInterfaceOrientation(ui::InterfaceOrientation, bool animated);
    void layoutSubviews() { layoutSubviewsForInterfaceOrientation(interfaceOrientation(), false); }
    static std::string nameOfInterfaceOrientation(ui::InterfaceOrientation);

    const std::shared_ptr<VLSplitDividerView>& dividerView() const { return m_dividerView; }
    const std::shared_ptr<ui::ImageView>& backgroundView() const { return m_backgroundView; }

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    unsigned supportedInterfaceOrientations() override;
    void willAnimateRotationToInterfaceOrientation(ui::InterfaceOrientation, double duration) override;

    std::string className() const override { return "VLSplitViewController"; }

protected:
    void loadView() override;
    void viewWillAppear(bool animated) override;
    std::vector<std::shared_ptr<ui::ViewController>> appearanceChildren() const override;

private:
    static void styleLayer(const ui::ViewController&, double shadowOffset);
    void dismissVisiblePopover();
    double splitAxisLength() const;

    std::shared_ptr<ui::ViewController> m_master;
    std::shared_ptr<ui::ViewController> m_detail;
    std::shared_ptr<ui::ViewController> m_tabBarController;
    std::shared_ptr<VLSplitDividerView> m_dividerView;
    std::vector<std::shared_ptr<VLSplitCornersView>> m_cornerViews;
    std::weak_ptr<VLSplitViewControllerDelegate> m_delegate;
    std::shared_ptr<ui::PopoverController> m_hiddenPopover;
    std::shared_ptr<ui::BarButtonItem> m_barButtonItem;
    std::shared_ptr<ui::PopoverControllerDelegate> m_popoverDelegate;
    bool m_vertical { true };
    bool m_masterBeforeDetail { true };
    bool m_reconfigurePopup { false };
    int m_dividerStyle { DividerStyleThin };
    std::shared_ptr<ui::ImageView> m_backgroundView;
    bool m_showsDetailView { false };
    bool m_showsMasterInPortrait { false };
    bool m_showsMasterInLandscape { true };
    double m_splitWidth { 0 };
    double m_footRoom { 0 };
    double m_splitPosition { 477 };
};
