/*
 * Arranges the pad's screen: a tab column, a master pane, a divider and a detail pane over a wood
 * picture. The setters for the panes, sizes and order store their value and then run the one
 * layout routine, which computes the frames afresh, adds views that have no superview yet and
 * moves the rest. A flag set before a layout makes it also settle whether the master lives in its
 * pane or in a popover, and the delegate is told of that move. A second flag, set when a narrow
 * detail has finished popping in, decides whether the next detail pops in and whether a cleared
 * one fades out.
 */
#include "app/shell/VLSplitViewController.h"

#include "app/shell/VLSplitViews.h"

#include "cg/Image.h"
#include "cg/Path.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "ns/Log.h"
#include "ui/BarItems.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

#include <algorithm>

namespace {

// The wood behind the detail pane. While the pad's interface is built the picture is still
// decoding on a worker, so the view asks for it when it is first laid out for drawing rather than
// when it is made: building the interface does not wait for the decode.
class WoodView : public ui::ImageView {
public:
    // The frame starts empty because the split view's layout sets it right after creation and
    // again on every later pass.
    static std::shared_ptr<WoodView> create() { return make<WoodView>(cg::Rect {}); }
    explicit WoodView(const cg::Rect& frame)
        : ui::ImageView(frame)
    {
    }
    void layoutSubviews() override
    {
        ui::ImageView::layoutSubviews();
        // Once a picture is set, later layouts leave it alone; while there is none, each layout
        // asks again.
        if (!image())
            setImage(cg::Image::named("BackgroundWood.jpg"));
    }
};

// The popover's dismissal by a tap outside it, told to the split view.
class PopoverDismissal final : public ui::PopoverControllerDelegate {
public:
    explicit PopoverDismissal(VLSplitViewController* split)
        : m_split(split)
    {
    }
    // Ends in reconfigureForMasterInPopover(false), which drops the popover and its button and
    // tells the delegate.
    void didDismissPopover(ui::PopoverController&) override { m_split->popoverControllerDidDismissPopover(); }

private:
    VLSplitViewController* m_split; // owns this delegate
};

} // namespace

// shared_from_this cannot be used while the object is being constructed, so the divider and the
// popover delegate are given a plain pointer to it.
VLSplitViewController::VLSplitViewController()
    : m_dividerView(VLSplitDividerView::create(this))
    , m_popoverDelegate(std::make_shared<PopoverDismissal>(this))
{
    m_dividerView->setBackgroundColor(cg::Color::black());
}

VLSplitViewController::~VLSplitViewController()
{
    // The delegate goes first, so nothing done during the teardown can reach it.
    m_delegate.reset();
    // The divider is shared through dividerView() and may outlive this object, so its pointer back
    // is cleared here.
    m_dividerView->setSplitViewController(nullptr);
    for (auto& corner : m_cornerViews)
        corner.reset();
    if (isViewLoaded()) {
        // Walks a copy of the list, since removing a view from its parent changes the list being
        // walked.
        for (auto& subview : std::vector(view()->subviews()))
            subview->removeFromSuperview();
    }
}

void VLSplitViewController::loadView()
{
    auto size = splitViewSizeForOrientation(interfaceOrientation());
    auto view = ui::View::create({ 0, 0, size.width, size.height });
    view->setBackgroundColor(cg::Color::clear());
    setView(view);
}

// Raises the flag before the layout, so each appearance also settles afresh whether the master
// belongs in the pane or in the popover.
void VLSplitViewController::viewWillAppear(bool)
{
    m_reconfigurePopup = true;
    layoutSubviews();
}

// The master is listed only while it stands in this view; one that is slid out or held by the
// popover is left out. Panes that are not set are skipped, so the list holds no null.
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

// Gives a pane its shadow. The path is a fixed rectangle of the current bounds and does not follow
// the view, so this must run again after every change of frame. A controller whose view is not
// loaded is left alone, so styling never loads a view.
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

// Reading the master also refreshes its shadow from its present bounds. Code that then changes the
// frame has to call styleLayer again, as the layout does.
std::shared_ptr<ui::ViewController> VLSplitViewController::masterViewController() const
{
    if (m_master)
        styleLayer(*m_master, 10.5);
    return m_master;
}

// Refreshes the shadow as the master's getter does, with a smaller offset of 6 points.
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

// True only when the current orientation wants the master and its view sits directly in this view.
// Being loaded is not enough: inside the popover the view has another parent, and a slid-out
// master fails the orientation test. Both isViewLoaded checks come before view() is called.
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
    // Takes the screen's bounds as portrait whatever the orientation, so landscape swaps the
    // sides: 768 by 1024 becomes 1024 by 768.
    return ui::isLandscape(orientation) ? cg::Size { h, w } : cg::Size { w, h };
}

// Places everything for the given orientation, which during a rotation is the coming one. It may
// run any number of times: views already in place are only moved, and the background and corners
// are made once.
void VLSplitViewController::layoutSubviewsForInterfaceOrientation(ui::InterfaceOrientation orientation, bool)
{
    auto container = view();
    auto size = splitViewSizeForOrientation(orientation);
    double width = size.width;
    double fullHeight = size.height;
    // Foot room larger than the screen gives panes of zero height, not negative ones.
    double height = std::max(0.0, fullHeight - m_footRoom);
    bool showMaster = shouldShowMasterForInterfaceOrientation(orientation);
    // Has to come before the panes are placed: taking the master out of its popover detaches its
    // view, and the superview test below then adds it to this container.
    if (m_reconfigurePopup)
        reconfigureForMasterInPopover(!showMaster);

    // The panes right of the tab column: side by side or stacked, the master first or after the
    // detail; a master that is not shown slides out behind the column (or off the far edge).
    double P = m_splitPosition, W = m_splitWidth;
    double across = width - kTabColumnWidth;
    cg::Rect masterFrame, dividerFrame, detailFrame;
    if (m_vertical && m_masterBeforeDetail) {
        // On a 1024-point width with position 477 and no divider width, a shown master starts at
        // 69 and the detail at 546, 478 wide. Hidden, the master starts at -408 and ends at the
        // column's edge, so the detail starts at 69 and is 955 wide.
        double masterX = showMaster ? kTabColumnWidth : kTabColumnWidth - (P + W);
        masterFrame = { masterX, 0, P, height };
        dividerFrame = { masterX + P, 0, W, height };
        double detailX = masterX + P + W;
        detailFrame = { detailX, 0, width - detailX, height };
    } else if (m_vertical) {
        // With the same numbers the detail takes 478 points and the master runs from 547 to 1024.
        // Hidden, the detail takes all 955 and the master begins at the right edge of the screen.
        double detailWidth = showMaster ? across - P - W : across;
        detailFrame = { kTabColumnWidth, 0, detailWidth, height };
        dividerFrame = { kTabColumnWidth + detailWidth, 0, W, height };
        masterFrame = { kTabColumnWidth + detailWidth + W, 0, P, height };
    } else if (m_masterBeforeDetail) {
        // Stacked, the split position is a height: 477 leaves 291 of 768 points to the detail.
        // Hidden, the master starts at -477 and the detail at 0.
        double masterY = showMaster ? 0 : -(P + W);
        masterFrame = { kTabColumnWidth, masterY, across, P };
        dividerFrame = { kTabColumnWidth, masterY + P, across, W };
        double detailY = masterY + P + W;
        detailFrame = { kTabColumnWidth, detailY, across, height - detailY };
    } else {
        double detailHeight = showMaster ? height - P - W : height;
        detailFrame = { kTabColumnWidth, 0, across, detailHeight };
        dividerFrame = { kTabColumnWidth, detailHeight, across, W };
        masterFrame = { kTabColumnWidth, detailHeight + W, across, P };
    }

    // Starts the appearance before the view is added; the caller must end it afterwards, so that
    // the two calls stay paired.
    auto addChild = [&](const std::shared_ptr<ui::ViewController>& child, bool animated) {
        child->beginAppearanceTransition(true, animated);
        container->addSubview(child->view());
    };
    if (auto master = masterViewController()) {
        auto& masterView = master->view();
        masterView->setFrame(masterFrame);
        // The shadow follows the pane's frame of this orientation, from its first layout on.
        styleLayer(*master, 10.5);
        // Only a view without a parent is added. A master held by the popover's panel has one and
        // stays there.
        if (!masterView->superview()) {
            addChild(master, false);
            master->endAppearanceTransition();
        }
    }
    if (m_tabBarController) {
        auto& column = m_tabBarController->view();
        column->setFrame({ 0, 0, kTabColumnWidth, fullHeight });
        if (!column->superview()) {
            addChild(m_tabBarController, false);
            m_tabBarController->endAppearanceTransition();
        }
    }
    m_dividerView->setFrame(dividerFrame);
    if (!m_dividerView->superview())
        container->addSubview(m_dividerView);
    if (auto detail = detailViewController()) {
        auto& detailView = detail->view();
        cg::Rect frame = detailFrame;
        if (detailView->superview()) {
            detailView->setFrame(frame);
            styleLayer(*detail, 6);
            // Keeps the detail above the master and the divider, which may have been added after
            // it.
            container->bringSubviewToFront(detailView.get());
        } else {
            detail->beginAppearanceTransition(true, true);
            // With the default sizes on a 1024-point width the detail is 478 wide, under the limit
            // of 500, and pops in; with the master hidden it is 955 wide and appears at once.
            bool popIn = frame.width() < kPopInLimit && !m_showsDetailView;
            // The frame and the shadow are set while the transform is still the identity, so the
            // enlargement below starts from the true size.
            detailView->setFrame(frame);
            styleLayer(*detail, 6);
            if (popIn) {
                detailView->setAlpha(0);
                detailView->setTransform(cg::AffineTransform::scale(1.05, 1.05));
            }
            // Puts a new detail directly over the master when that is in this view; otherwise it
            // goes on top of whatever is there.
            if (m_master && m_master->isViewLoaded() && m_master->view()->superview() == container)
                container->insertSubviewAbove(detailView, m_master->view().get());
            else
                container->addSubview(detailView);
            if (popIn) {
                // The completion holds the split view weakly, so a running animation does not keep
                // it alive. The flag is raised only at the end: a detail cleared during its pop-in
                // is therefore removed without a fade.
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
    // Made once and sent behind the panes; later layouts change only its content mode and frame.
    if (!m_backgroundView) {
        m_backgroundView = WoodView::create();
        container->addSubview(m_backgroundView);
        container->sendSubviewToBack(m_backgroundView.get());
    }
    // The wood fills the whole pane: an empty detail pane shows it from its top edge down, and it
    // runs on under both panes through the room kept at the foot.
    // The picture is a pane wide, so across both panes it is stretched rather than left with bare
    // edges.
    if (m_footRoom > 0) {
        m_backgroundView->setContentMode(ui::ContentMode::ScaleToFill);
        m_backgroundView->setFrame({ kTabColumnWidth, 0, width - kTabColumnWidth, fullHeight });
    } else {
        m_backgroundView->setContentMode(ui::ContentMode::Center);
        m_backgroundView->setFrame(detailFrame);
    }

    // The corner decorations flank the divider; they belong to no view, so nothing draws them.
    if (m_cornerViews.empty()) {
        // The radius is taken from the style here because the style may have been set before the
        // first layout, when there were no corners to give it to.
        for (int i = 0; i < 2; ++i) {
            auto corner = VLSplitCornersView::create({ 0, 0, 10, 10 }, this);
            corner->setCornerBackgroundColor(cg::Color::black());
            corner->setCornerRadius(m_dividerStyle == DividerStyleThin ? 5 : 0);
            m_cornerViews.push_back(corner);
        }
    }
    // At least 1, so that square corners still get a strip of some width. With radius 5 and a
    // zero-width divider at 546, the strips start at 541 and 546.
    double radius = std::max(m_cornerViews[0]->cornerRadius(), 1.0);
    if (m_vertical) {
        m_cornerViews[0]->setCornersPosition(0);
        m_cornerViews[1]->setCornersPosition(1);
        m_cornerViews[0]->setFrame({ dividerFrame.minX() - radius, 0, radius, height });
        m_cornerViews[1]->setFrame({ dividerFrame.maxX(), 0, radius, height });
    } else {
        m_cornerViews[0]->setCornersPosition(2);
        m_cornerViews[1]->setCornersPosition(3);
        m_cornerViews[0]->setFrame({ kTabColumnWidth, dividerFrame.minY() - radius, across, radius });
        m_cornerViews[1]->setFrame({ kTabColumnWidth, dividerFrame.maxY(), across, radius });
    }
}

// Gives two entries in every case, null for an empty pane, and reads the fields directly so that
// no shadow is restyled.
std::vector<std::shared_ptr<ui::ViewController>> VLSplitViewController::viewControllers() const
{
    return { m_master, m_detail };
}

void VLSplitViewController::setViewControllers(std::vector<std::shared_ptr<ui::ViewController>> controllers)
{
    // A list of any length but two never equals the current pair, so a short one goes on to empty
    // the panes.
    if (controllers == viewControllers())
        return;
    // The old views leave before the fields are overwritten; the layout at the end adds the new
    // ones. Entries after the second are ignored.
    for (auto& old : viewControllers()) {
        if (old && old->isViewLoaded())
            old->view()->removeFromSuperview();
    }
    m_master = nullptr;
    m_detail = nullptr;
    if (controllers.size() > 1) {
        m_master = controllers[0];
        m_detail = controllers[1];
    } else {
        ns::log("Error: %@ requires 2 view-controllers. (%@)", className(), "setViewControllers");
    }
    if (isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setMasterViewController(std::shared_ptr<ui::ViewController> master)
{
    // Cleared before the comparison, so even setting the same master again lets the next narrow
    // detail pop in. A detail already on screen is not affected, as only a view being added pops
    // in.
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
        // A replacement is immediate. The pop-in flag is kept, so a page that follows one already
        // popped in appears without the effect.
        if (old && old->isViewLoaded())
            old->view()->removeFromSuperview();
        m_detail = std::move(detail);
    } else if (old) {
        bool narrow = !old->isViewLoaded() || old->view()->bounds().width() < kPopInLimit;
        // Only a narrow page that finished popping in fades out; all others are removed at once in
        // the branch below.
        if (narrow && m_showsDetailView && old->isViewLoaded()) {
            auto oldView = old->view();
            // The transform is reset before the frame is read, because a frame taken under a scale
            // would be the scaled one.
            oldView->setTransform(cg::AffineTransform::identity());
            oldView->setAutoresizesSubviews(false);
            oldView->setAutoresizingMask(ui::AutoresizingNone);
            auto frame = oldView->frame();
            std::weak_ptr<VLSplitViewController> weak
                = std::static_pointer_cast<VLSplitViewController>(shared_from_this());
            // The old page stays in m_detail until the fade ends. The layout at the end of this
            // method thus still finds it in place, and the completion can tell whether another
            // page has been set meanwhile.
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
    // Adds a new page, or puts a page that is still fading into its current frame.
    if (isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setShowsMasterInPortrait(bool shows)
{
    if (shows == m_showsMasterInPortrait)
        return;
    m_showsMasterInPortrait = shows;
    // A change for the orientation not in use is only stored; it takes effect when a rotation lays
    // the panes out again.
    if (!isLandscape() && isViewLoaded()) {
        dismissVisiblePopover();
        // Without this flag the layout would move the panes but leave the master's popover and
        // button as they were.
        m_reconfigurePopup = true;
        layoutSubviews();
    }
}

void VLSplitViewController::setShowsMasterInLandscape(bool shows)
{
    if (shows == m_showsMasterInLandscape)
        return;
    m_showsMasterInLandscape = shows;
    if (isLandscape() && isViewLoaded()) {
        dismissVisiblePopover();
        m_reconfigurePopup = true;
        layoutSubviews();
    }
}

// The whole screen length along the split, tab column included.
double VLSplitViewController::splitAxisLength() const
{
    auto size = splitViewSizeForOrientation(interfaceOrientation());
    return m_vertical ? size.width : size.height;
}

void VLSplitViewController::setSplitPosition(double position)
{
    auto delegate = m_delegate.lock();
    std::optional<double> constrained;
    if (delegate)
        constrained = delegate->splitViewControllerConstrainSplitPosition(
            *this, position, splitViewSizeForOrientation(interfaceOrientation()));
    // A delegate's answer is used as it stands, without the range test and even if it equals the
    // current position. Without one, an axis of 1024 and no divider width accept 200 to 824;
    // anything else is ignored, not clamped.
    if (constrained) {
        position = *constrained;
    } else if (position == m_splitPosition || position < kMinimumPaneSize
        || position > splitAxisLength() - (m_splitWidth + kMinimumPaneSize)) {
        return;
    }
    dismissVisiblePopover();
    // Stored before the delegate is told, so splitPosition() already gives the new value in that
    // call while the views still have their old frames.
    m_splitPosition = position;
    if (delegate)
        delegate->splitViewControllerWillMoveSplitToPosition(*this, position);
    // With the master hidden the new position is only kept; the next layout uses it.
    if (isShowingMaster())
        layoutSubviews();
}

void VLSplitViewController::setSplitPosition(double position, bool animated)
{
    // The plain setter runs inside the animation block, so the frames its layout sets are what is
    // animated.
    if (animated && isShowingMaster())
        ui::View::animate(kPaneAnimationDuration, [this, position] { setSplitPosition(position); });
    else
        setSplitPosition(position);
}

void VLSplitViewController::setSplitWidth(double width)
{
    // A negative width is ignored, whereas setFootRoom turns a negative value into zero.
    if (width < 0 || width == m_splitWidth)
        return;
    m_splitWidth = width;
    if (isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setFootRoom(double room)
{
    room = std::max(room, 0.0);
    if (room == m_footRoom)
        return;
    m_footRoom = room;
    if (isViewLoaded())
        layoutSubviews();
}

// The split position is carried over unchanged: a master 477 points wide becomes one 477 points
// high. An open popover is closed even when the direction stays the same.
void VLSplitViewController::setVertical(bool vertical)
{
    dismissVisiblePopover();
    if (vertical == m_vertical)
        return;
    m_vertical = vertical;
    if (auto delegate = m_delegate.lock())
        delegate->splitViewControllerWillChangeSplitOrientationToVertical(*this, vertical);
    if (isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setMasterBeforeDetail(bool first)
{
    dismissVisiblePopover();
    if (first == m_masterBeforeDetail)
        return;
    m_masterBeforeDetail = first;
    // A hidden master is not moved to the other side now; the next layout does that.
    if (isShowingMaster())
        layoutSubviews();
}

namespace {

// Runs `change` with the corners and the divider hidden, animated while the master shows, and
// shows them again at its end.
void rearrange(VLSplitViewController& split, std::function<void()> change)
{
    // Copies the shared pointers, so the views live until the completion shows them again. Before
    // the first layout there are no corners and the list holds just the divider.
    auto decorations = std::vector<std::shared_ptr<ui::View>>(split.cornerViews().begin(), split.cornerViews().end());
    decorations.push_back(split.dividerView());
    for (auto& view : decorations)
        view->setHidden(true);
    auto showAgain = [decorations](bool) {
        for (auto& view : decorations)
            view->setHidden(false);
    };
    if (split.isShowingMaster()) {
        ui::View::animate(VLSplitViewController::kPaneAnimationDuration, std::move(change), showAgain);
    } else {
        // With no master on screen there is nothing to animate, so the change and the showing
        // again happen at once.
        change();
        showAgain(true);
    }
}

} // namespace

void VLSplitViewController::toggleSplitOrientation()
{
    rearrange(*this, [this] { setVertical(!m_vertical); });
}

void VLSplitViewController::toggleMasterBeforeDetail()
{
    rearrange(*this, [this] { setMasterBeforeDetail(!m_masterBeforeDetail); });
}

void VLSplitViewController::toggleMasterView()
{
    dismissVisiblePopover();
    // A hidden master is first taken out of its popover and laid out at its place off the pane.
    // The animated change below then slides it in, from -408 to 69 with the default sizes.
    if (!isShowingMaster()) {
        reconfigureForMasterInPopover(false);
        if (isViewLoaded())
            layoutSubviews();
    }
    // Only the flag of the current orientation is flipped; its setter does the layout inside the
    // animation.
    ui::View::animate(kPaneAnimationDuration, [this] {
        if (isLandscape())
            setShowsMasterInLandscape(!m_showsMasterInLandscape);
        else
            setShowsMasterInPortrait(!m_showsMasterInPortrait);
    });
}

bool VLSplitViewController::allowsDraggingDivider() const { return m_dividerView->allowsDragging(); }

void VLSplitViewController::setAllowsDraggingDivider(bool allows) { m_dividerView->setAllowsDragging(allows); }

void VLSplitViewController::setDividerStyle(int style)
{
    dismissVisiblePopover();
    // Sets the width field directly, so the panes are laid out once, at the end. A pane splitter
    // after a 477-point master moves the detail's start from 546 to 571. Any other style value
    // leaves the width and dragging as they are and makes the corners square.
    m_dividerStyle = style;
    double radius = 0;
    if (style == DividerStylePaneSplitter) {
        m_splitWidth = 25;
        setAllowsDraggingDivider(true);
    } else if (style == DividerStyleThin) {
        m_splitWidth = 0;
        setAllowsDraggingDivider(false);
        radius = 5;
    }
    m_dividerView->setNeedsDisplay();
    for (auto& corner : m_cornerViews)
        corner->setCornerRadius(radius);
    if (isViewLoaded())
        layoutSubviews();
}

void VLSplitViewController::setDividerStyle(int style, bool animated)
{
    if (animated && isShowingMaster())
        ui::View::animate(kPaneAnimationDuration, [this, style] { setDividerStyle(style); });
    else
        setDividerStyle(style);
}

// Closes the panel without animation but keeps the popover and its button, so the master can be
// opened again.
void VLSplitViewController::dismissVisiblePopover()
{
    if (m_hiddenPopover && m_hiddenPopover->isPopoverVisible())
        m_hiddenPopover->dismiss(false);
}

// Moves the master into a popover or back out; asking for the state it is already in does nothing.
void VLSplitViewController::reconfigureForMasterInPopover(bool inPopover)
{
    // Cleared first, so a layout started by the delegate during this call does not come back in
    // here.
    m_reconfigurePopup = false;
    if (inPopover) {
        if (m_hiddenPopover || m_barButtonItem || !m_master)
            return;
        m_master->beginAppearanceTransition(false, false);
        m_hiddenPopover = std::make_shared<ui::PopoverController>(m_master);
        m_hiddenPopover->setDelegate(m_popoverDelegate);
        m_master->endAppearanceTransition();
        // The button that opens the popover, for the delegate to show wherever it likes.
        auto button = ui::Button::create({ 0, 0, 80, 30 });
        button->setTitle(ns::localizedString("Master"), ui::ControlStateNormal);
        button->setTitleColor(cg::Color::white(0.2), ui::ControlStateNormal);
        button->addTarget(
            this, [this](ui::Control&) { showMasterPopover(); }, ui::ControlEventTouchUpInside);
        m_barButtonItem = ui::BarButtonItem::withCustomView(button);
        // The popover and the button both exist by now, so the delegate can use them within the
        // call.
        if (auto delegate = m_delegate.lock())
            delegate->splitViewControllerWillHideViewController(*this, *m_master, *m_barButtonItem, *m_hiddenPopover);
        return;
    }
    if (!m_hiddenPopover || !m_barButtonItem || !m_master)
        return;
    // Shown and taken down at once, so the master leaves the popover's panel.
    m_hiddenPopover->presentFromRect({}, view().get(), ui::PopoverArrowAny, false);
    m_hiddenPopover->dismiss(false);
    m_hiddenPopover = nullptr;
    // The popover is already gone, but the button is kept until this call returns so the delegate
    // can still find and remove it.
    if (auto delegate = m_delegate.lock())
        delegate->splitViewControllerWillShowViewController(*this, *m_master, *m_barButtonItem);
    m_barButtonItem = nullptr;
    // The next layout adds only a view without a parent, so a master still in some other view is
    // detached here; one already in this view stays.
    if (m_master->isViewLoaded() && m_master->view()->superview() && m_master->view()->superview() != view())
        m_master->view()->removeFromSuperview();
}

void VLSplitViewController::showMasterPopover()
{
    // Does nothing while the master is in its pane, or when the popover is already open.
    if (!m_hiddenPopover || m_hiddenPopover->isPopoverVisible() || !m_barButtonItem)
        return;
    if (auto delegate = m_delegate.lock())
        delegate->splitViewControllerPopoverWillPresent(*this, *m_hiddenPopover, *m_master);
    m_hiddenPopover->presentFromBarButtonItem(*m_barButtonItem, ui::PopoverArrowAny, true);
}

void VLSplitViewController::popoverControllerDidDismissPopover() { reconfigureForMasterInPopover(false); }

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
    // Reached only for a value outside the four orientations, which gets an empty name.
    return {};
}

// Portrait is refused outright. In landscape each pane has a veto, and an empty pane raises no
// objection.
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

// Built from the test above, so it holds at most the two landscape bits, and is 0 when a pane
// refuses both.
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
    dismissVisiblePopover();
    // The coming orientation may show the master where the old one hid it, so this layout must
    // also settle the popover.
    m_reconfigurePopup = true;
    // Passes the orientation being turned to; layoutSubviews() would use the one
    // interfaceOrientation() reports.
    if (isViewLoaded())
        layoutSubviewsForInterfaceOrientation(orientation, true);
}
