#include "app/shell/VLSplitViewController.h"

#include "cg/Image.h"
#include "cg/Path.h"
#include "dev/Device.h"
#include "ui/ImageView.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

#include <algorithm>

void VLSplitViewController::loadView()
{
    auto size = splitViewSizeForOrientation(interfaceOrientation());
    auto view = ui::View::create({ 0, 0, size.width, size.height });
    view->setBackgroundColor(cg::Color::clear());
    setView(view);
    m_dividerView = ui::View::create({});
    m_dividerView->setBackgroundColor(cg::Color::black());
    m_dividerView->setUserInteractionEnabled(false);
}

void VLSplitViewController::viewWillAppear(bool) { layoutSubviews(); }

std::vector<std::shared_ptr<ui::ViewController>> VLSplitViewController::appearanceChildren() const
{
    std::vector<std::shared_ptr<ui::ViewController>> children;
    if (m_tabBarController)
        children.push_back(m_tabBarController);
    if (m_master && isShowingMaster())
        children.push_back(m_master);
    if (m_detail)
        children.push_back(m_detail);
    return children;
}

void VLSplitViewController::styleLayer(const ui::ViewController& controller, double shadowOffset)
{
    if (!controller.isViewLoaded())
        return;
    auto& view = const_cast<ui::ViewController&>(controller).view();
    auto& layer = view->layer();
    layer->setShadowColor(cg::Color::black());
    layer->setShadowOpacity(0.5);
    layer->setShadowOffset({ 0, shadowOffset });
    cg::Path path;
    path.addRect(view->bounds());
    layer->setShadowPath(path);
}

std::shared_ptr<ui::ViewController> VLSplitViewController::masterViewController() const
{
    if (m_master)
        styleLayer(*m_master, 10.5);
    return m_master;
}

std::shared_ptr<ui::ViewController> VLSplitViewController::detailViewController() const
{
    if (m_detail)
        styleLayer(*m_detail, 6);
    return m_detail;
}

bool VLSplitViewController::shouldShowMasterForInterfaceOrientation(ui::InterfaceOrientation orientation) const
{
    return ui::isLandscape(orientation) ? m_showsMasterInLandscape : m_showsMasterInPortrait;
}

bool VLSplitViewController::isShowingMaster() const
{
    if (!shouldShowMaster() || !m_master || !m_master->isViewLoaded() || !isViewLoaded())
        return false;
    auto self = const_cast<VLSplitViewController*>(this);
    return m_master->view()->superview() == self->view();
}

cg::Size VLSplitViewController::splitViewSizeForOrientation(ui::InterfaceOrientation orientation) const
{
    auto& screen = ui::Screen::mainScreen();
    double w = screen.bounds().width();
    double h = screen.bounds().height();
    if (dev::Device::current().compareSystemVersion("7.0") < 0) {
        auto application = screen.applicationFrame();
        h -= std::max(w - application.width(), h - application.height());
    }
    return ui::isLandscape(orientation) ? cg::Size { h, w } : cg::Size { w, h };
}

void VLSplitViewController::layoutSubviewsForInterfaceOrientation(ui::InterfaceOrientation orientation, bool)
{
    auto container = view();
    auto size = splitViewSizeForOrientation(orientation);
    double width = size.width;
    double height = size.height;
    bool showMaster = shouldShowMasterForInterfaceOrientation(orientation);
    double masterX = showMaster ? kTabColumnWidth : kTabColumnWidth - (m_splitPosition + m_splitWidth);
    double dividerX = masterX + m_splitPosition;
    double detailX = dividerX + m_splitWidth;
    double detailWidth = width - detailX;

    auto addChild = [&](const std::shared_ptr<ui::ViewController>& child, bool animated) {
        child->beginAppearanceTransition(true, animated);
        container->addSubview(child->view());
    };
    if (auto master = masterViewController()) {
        auto& masterView = master->view();
        masterView->setFrame({ masterX, 0, m_splitPosition, height });
        if (!masterView->superview()) {
            addChild(master, false);
            master->endAppearanceTransition();
        }
    }
    if (m_tabBarController) {
        auto& column = m_tabBarController->view();
        column->setFrame({ 0, 0, kTabColumnWidth, height });
        if (!column->superview()) {
            addChild(m_tabBarController, false);
            m_tabBarController->endAppearanceTransition();
        }
    }
    m_dividerView->setFrame({ dividerX, 0, m_splitWidth, height });
    if (!m_dividerView->superview())
        container->addSubview(m_dividerView);
    if (auto detail = detailViewController()) {
        auto& detailView = detail->view();
        cg::Rect frame { detailX, 0, detailWidth, height };
        if (detailView->superview()) {
            detailView->setFrame(frame);
            container->bringSubviewToFront(detailView.get());
        } else {
            detail->beginAppearanceTransition(true, true);
            bool popIn = detailWidth < kPopInLimit && !m_showsDetailView;
            detailView->setFrame(frame);
            if (popIn) {
                detailView->setAlpha(0);
                detailView->setTransform(cg::AffineTransform::scale(1.05, 1.05));
            }
            if (m_master && m_master->isViewLoaded() && m_master->view()->superview() == container)
                container->insertSubviewAbove(detailView, m_master->view().get());
            else
                container->addSubview(detailView);
            if (popIn) {
                std::weak_ptr<VLSplitViewController> weak
                    = std::static_pointer_cast<VLSplitViewController>(shared_from_this());
                ui::View::animate(
                    kPaneAnimationDuration,
                    [detailView, frame] {
                        detailView->setAlpha(1);
                        detailView->setTransform(cg::AffineTransform::identity());
                        detailView->setFrame(frame);
                    },
                    [weak](bool) {
                        if (auto split = weak.lock())
                            split->m_showsDetailView = true;
                    });
            }
            detail->endAppearanceTransition();
        }
    }
    if (!m_backgroundView) {
        m_backgroundView = ui::ImageView::create(cg::Rect {});
        m_backgroundView->setImage(cg::Image::named("BackgroundWood.jpg"));
        m_backgroundView->setContentMode(ui::ContentMode::Center);
        container->addSubview(m_backgroundView);
        container->sendSubviewToBack(m_backgroundView.get());
    }
    double backgroundY = dev::Device::current().compareSystemVersion("7.0") >= 0 ? 10 : 0;
    m_backgroundView->setFrame({ detailX, backgroundY, detailWidth, height });
}

void VLSplitViewController::setMasterViewController(std::shared_ptr<ui::ViewController> master)
{
    m_showsDetailView = false;
    if (master == m_master)
        return;
    if (m_master && m_master->isViewLoaded())
        m_master->view()->removeFromSuperview();
    m_master = std::move(master);
    if (isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setDetailViewController(std::shared_ptr<ui::ViewController> detail)
{
    if (detail == m_detail) {
        if (!detail)
            return;
        // The same page again changes nothing.
        return;
    }
    auto old = m_detail;
    if (detail) {
        if (old && old->isViewLoaded())
            old->view()->removeFromSuperview();
        m_detail = std::move(detail);
    } else if (old) {
        bool narrow = !old->isViewLoaded() || old->view()->bounds().width() < kPopInLimit;
        if (narrow && m_showsDetailView && old->isViewLoaded()) {
            auto oldView = old->view();
            oldView->setTransform(cg::AffineTransform::identity());
            oldView->setAutoresizesSubviews(false);
            oldView->setAutoresizingMask(ui::AutoresizingNone);
            auto frame = oldView->frame();
            std::weak_ptr<VLSplitViewController> weak
                = std::static_pointer_cast<VLSplitViewController>(shared_from_this());
            ui::View::animate(
                kPaneAnimationDuration, 0, ui::AnimationOptionCurveEaseIn,
                [oldView, frame] {
                    oldView->setAlpha(0);
                    oldView->setTransform(cg::AffineTransform::scale(1.02, 1.02));
                    oldView->setFrame(frame);
                },
                [weak, old](bool) {
                    auto split = weak.lock();
                    if (!split)
                        return;
                    split->m_showsDetailView = false;
                    // A page set while this one faded has taken the pane: only the faded page goes.
                    if (split->m_detail == old) {
                        old->view()->removeFromSuperview();
                        split->m_detail = nullptr;
                    } else if (old->view()->superview() && old != split->m_detail) {
                        old->view()->removeFromSuperview();
                    }
                });
        } else {
            if (old->isViewLoaded())
                old->view()->removeFromSuperview();
            m_detail = nullptr;
        }
    }
    if (isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setShowsMasterInPortrait(bool shows)
{
    if (shows == m_showsMasterInPortrait)
        return;
    m_showsMasterInPortrait = shows;
    if (!isLandscape() && isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setShowsMasterInLandscape(bool shows)
{
    if (shows == m_showsMasterInLandscape)
        return;
    m_showsMasterInLandscape = shows;
    if (isLandscape() && isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setSplitPosition(double position)
{
    double axis = splitViewSizeForOrientation(interfaceOrientation()).width;
    if (position == m_splitPosition || position < 200 || position > axis - (m_splitWidth + 200))
        return;
    m_splitPosition = position;
    if (isShowingMaster())
        layoutSubviews();
}

void VLSplitViewController::setSplitWidth(double width)
{
    if (width < 0 || width == m_splitWidth)
        return;
    m_splitWidth = width;
    if (isViewLoaded())
        layoutSubviews();
}

std::string VLSplitViewController::nameOfInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    switch (orientation) {
    case ui::InterfaceOrientation::Portrait:
        return "Portrait";
    case ui::InterfaceOrientation::PortraitUpsideDown:
        return "Portrait (Upside Down)";
    case ui::InterfaceOrientation::LandscapeRight:
        return "Landscape (Right)";
    case ui::InterfaceOrientation::LandscapeLeft:
        return "Landscape (Left)";
    }
    return {};
}

bool VLSplitViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    if (!ui::isLandscape(orientation))
        return false;
    if (m_master && !m_master->shouldAutorotateToInterfaceOrientation(orientation))
        return false;
    if (m_detail && !m_detail->shouldAutorotateToInterfaceOrientation(orientation))
        return false;
    return true;
}

unsigned VLSplitViewController::supportedInterfaceOrientations()
{
    unsigned mask = 0;
    for (auto orientation : { ui::InterfaceOrientation::Portrait, ui::InterfaceOrientation::PortraitUpsideDown,
             ui::InterfaceOrientation::LandscapeRight, ui::InterfaceOrientation::LandscapeLeft }) {
        if (shouldAutorotateToInterfaceOrientation(orientation))
            mask |= ui::maskForOrientation(orientation);
    }
    return mask;
}

void VLSplitViewController::willAnimateRotationToInterfaceOrientation(ui::InterfaceOrientation orientation, double)
{
    if (isViewLoaded())
        layoutSubviewsForInterfaceOrientation(orientation, true);
}
