#pragma once

#include "ui/ViewController.h"

#include <memory>
#include <string>

namespace ui {
class ImageView;
}

// The pad's root: across the landscape screen, the tab strip in a 69-point column, the master pane
// (splitPosition wide), a divider and the detail pane that takes the rest, over a background
// picture. A detail narrower than 500 points pops in when it first appears after the master
// changed, and fades out when it is cleared.
class VLSplitViewController : public ui::ViewController {
public:
    static constexpr double kTabColumnWidth = 69;
    static constexpr double kPopInLimit = 500;
    static constexpr double kPaneAnimationDuration = 0.3;

    VLSplitViewController() = default;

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
    double splitWidth() const { return m_splitWidth; }
    void setSplitWidth(double);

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

    const std::shared_ptr<ui::View>& dividerView() const { return m_dividerView; }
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

    std::shared_ptr<ui::ViewController> m_master;
    std::shared_ptr<ui::ViewController> m_detail;
    std::shared_ptr<ui::ViewController> m_tabBarController;
    std::shared_ptr<ui::View> m_dividerView;
    std::shared_ptr<ui::ImageView> m_backgroundView;
    bool m_showsDetailView { false };
    bool m_showsMasterInPortrait { false };
    bool m_showsMasterInLandscape { true };
    double m_splitWidth { 0 };
    double m_splitPosition { 477 };
};
