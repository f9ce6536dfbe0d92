/*
 * Shows a panel over a dimmed window and takes it away again. Presenting puts two sibling views in
 * the window, a half-black background and above it a clear dimming view turned to the interface
 * orientation, then places the panel inside the dimming view and fades both in. Frames are worked
 * out in the dimming view's coordinates, so it has to be turned before a panel is placed. The
 * popover refers to both window views weakly, and their absence is what makes the next
 * presentation build new ones. A rotation presents again with the remembered view and mode, which
 * only moves the existing panel.
 */
#include "kitui/QVPopoverView.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "kitui/KitUIOrientation.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVShareSheet.h"
#include "ns/DispatchQueue.h"
#include "ns/NotificationCenter.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/SystemNotifications.h"
#include "ui/Window.h"

#include <algorithm>
#include <cmath>

// MARK: - Dimming view

std::shared_ptr<QVDimmingView> QVDimmingView::create(const cg::Rect& frame) { return make<QVDimmingView>(frame); }

QVDimmingView::QVDimmingView(const cg::Rect& frame)
    : View(frame)
{
    setBackgroundColor(cg::Color::clear());
}

// Remembers the result because touchesEnded needs to know where the touch landed: a tap inside the
// panel can also reach this view, and must not close it.
std::shared_ptr<ui::View> QVDimmingView::hitTest(cg::Point point, ui::Event* event)
{
    auto view = View::hitTest(point, event);
    m_hitView = view;
    return view;
}

void QVDimmingView::touchesEnded(const ui::TouchSet& touches, ui::Event& event)
{
    View::touchesEnded(touches, event);
    if (m_hitView.lock().get() != this || subviews().empty())
        return;
    // finishPresentation adds the popover to this view, so it is expected as the first subview.
    auto popover = std::dynamic_pointer_cast<QVPopoverView>(subviews().front());
    if (!popover)
        return;
    // A share sheet is asked to dismiss itself; the popover's own dismissal and the dismiss block
    // are not used on this path.
    if (auto sheet = std::dynamic_pointer_cast<QVShareSheet>(popover->contentView())) {
        sheet->dismiss({});
        return;
    }
    // The block goes along as the completion, so it runs after the fade, once the views have left
    // the window. It is empty for a popover presented without an anchor.
    popover->dismissAnimated(true, m_dismissBlock);
}

// MARK: - Chrome

std::shared_ptr<QVPopoverChromeView> QVPopoverChromeView::create(const cg::Rect& frame)
{
    return make<QVPopoverChromeView>(frame);
}

QVPopoverChromeView::QVPopoverChromeView(const cg::Rect& frame)
    : View(frame)
    , m_fillColor(cg::Color::pattern(QVKitUIConstants::imageNamed("ShareSheetBackground")))
{
    setBackgroundColor(cg::Color::clear());
}

void QVPopoverChromeView::setArrowDirection(unsigned direction)
{
    if (direction == m_arrowDirection)
        return;
    m_arrowDirection = direction;
    setNeedsDisplay();
}

// drawRect stores the clamped offset back, so passing the same out-of-range value again counts as
// a change and redraws.
void QVPopoverChromeView::setOffset(double offset)
{
    if (offset == m_offset)
        return;
    m_offset = offset;
    setNeedsDisplay();
}

void QVPopoverChromeView::drawRect(cg::Context& context, const cg::Rect&)
{
    cg::Rect r = bounds();
    // The view's background is clear: nothing is painted outside the panel and its arrow.
    cg::Rect body = r.insetBy(kMargin, kMargin);

    bool horizontalEdge
        = m_arrowDirection == QVPopoverArrowDirectionDown || m_arrowDirection == QVPopoverArrowDirectionUp;
    double side = horizontalEdge ? body.width() : body.height();
    // Keeps the whole arrow base on the straight part of the edge, clear of the rounded corners. A
    // body 220 wide gives 110 - (6 + 15) = 89, so an offset of -100 is drawn at -89. The lower
    // bound of 0 keeps the clamp range valid for a body shorter than 42, whose arrow then stays in
    // the middle.
    double limit = std::max(0.0, side / 2 - (kCornerRadius + kArrowHalfBase));
    m_offset = std::clamp(m_offset, -limit, limit);

    cg::Path path;
    double midX = body.midX() + m_offset;
    double midY = body.midY() + m_offset;
    switch (m_arrowDirection) {
    case QVPopoverArrowDirectionDown:
        path.moveTo({ midX - kArrowHalfBase, body.maxY() });
        path.lineTo({ midX, body.maxY() + kArrowDepth });
        path.lineTo({ midX + kArrowHalfBase, body.maxY() });
        path.close();
        break;
    case QVPopoverArrowDirectionUp:
        path.moveTo({ midX - kArrowHalfBase, body.minY() });
        path.lineTo({ midX, body.minY() - kArrowDepth });
        path.lineTo({ midX + kArrowHalfBase, body.minY() });
        path.close();
        break;
    case QVPopoverArrowDirectionRight:
        path.moveTo({ body.maxX(), midY - kArrowHalfBase });
        path.lineTo({ body.maxX() + kArrowDepth, midY });
        path.lineTo({ body.maxX(), midY + kArrowHalfBase });
        path.close();
        break;
    case QVPopoverArrowDirectionLeft:
        path.moveTo({ body.minX(), midY - kArrowHalfBase });
        path.lineTo({ body.minX() - kArrowDepth, midY });
        path.lineTo({ body.minX(), midY + kArrowHalfBase });
        path.close();
        break;
    default:
        break;
    }
    // The arrow is a closed triangle of its own that shares its base with the body's edge; one
    // path lets both be stroked, filled and shadowed together.
    path.addPath(cg::Path::roundedRect(body, kCornerRadius));

    // Stroked before the fill, which then paints over the inner half of the line and over the seam
    // between the arrow and the body.
    context.setStrokeColor(m_strokeColor);
    context.strokePath(path);
    // The saved state confines the shadow to this one fill.
    context.saveState();
    context.setShadow(m_shadowOffset, m_shadowRadius, m_shadowColor);
    context.setFillColor(m_fillColor);
    context.fillPath(path);
    context.restoreState();
    // Clipping comes last: applied earlier, it would cut off the shadow and the outer half of the
    // stroke.
    context.clipToPath(path);
}

// MARK: - Popover

std::shared_ptr<QVPopoverView> QVPopoverView::create() { return make<QVPopoverView>(); }

QVPopoverView::QVPopoverView()
    : View(cg::Rect {})
{
    layer()->setShouldRasterize(true);
    // A rasterized layer is cached at scale 1 by default, which would look blurred on a denser
    // screen.
    layer()->setRasterizationScale(ui::Screen::mainScreen().scale());
}

QVPopoverView::~QVPopoverView()
{
    if (m_observing)
        ns::NotificationCenter::defaultCenter().removeObserver(this);
}

// Made on first use, so a caller can set its colours before presenting. The flexible mask makes it
// follow the popover's size when a later presentation changes the frame.
const std::shared_ptr<QVPopoverChromeView>& QVPopoverView::chromeView()
{
    if (!m_chromeView) {
        m_chromeView = QVPopoverChromeView::create(bounds());
        m_chromeView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    }
    return m_chromeView;
}

// Builds the window views once per presentation. The presenting view is stored even when they
// already exist, and without a window nothing is built, so the callers stop before placing a panel
// or running their completion.
void QVPopoverView::setUpPresentation(const std::shared_ptr<ui::View>& presentingView, bool anchored)
{
    m_presentingView = presentingView;
    if (dimmingView())
        return;
    auto window = presentingView ? presentingView->window() : nullptr;
    if (!window)
        return;
    auto background = ui::View::create(window->bounds());
    background->setBackgroundColor(cg::Color::white(0, 0.5));
    window->addSubview(background);
    auto dimming = QVDimmingView::create();
    window->addSubview(dimming);
    if (anchored) {
        // Weak, because the dimming view owns this block and also holds the popover as a subview:
        // a strong reference would close a cycle. The popover's block is looked up at the time of
        // the tap, so one set after presenting still counts.
        std::weak_ptr<QVPopoverView> weakSelf = std::static_pointer_cast<QVPopoverView>(shared_from_this());
        dimming->setDismissBlock([weakSelf] {
            auto self = weakSelf.lock();
            if (self && self->m_dismissBlock)
                self->m_dismissBlock();
        });
    }
    m_backgroundView = background;
    m_dimmingView = dimming;
    // Registration happens once in the popover's life, however often it is presented; the
    // destructor undoes it.
    if (!m_observing) {
        m_observing = true;
        auto self = std::static_pointer_cast<QVPopoverView>(shared_from_this());
        auto& center = ns::NotificationCenter::defaultCenter();
        center.addObserver(
            self, &QVPopoverView::orientationWillChange, ui::UIApplicationWillChangeStatusBarOrientationNotification);
        center.addObserver(
            self, &QVPopoverView::orientationDidChange, ui::UIApplicationDidChangeStatusBarOrientationNotification);
    }
}

// Fits the dimming view to the window minus a 20-point strip, which lies at the top, bottom, right
// or left of the window's own coordinates depending on the orientation.
void QVPopoverView::turnDimmingView()
{
    auto dimming = dimmingView();
    auto presenting = m_presentingView.lock();
    auto window = presenting ? presenting->window() : nullptr;
    if (!dimming || !window)
        return;
    double w = window->bounds().width();
    double h = window->bounds().height();
    auto orientation = kitui::orientationForWindow(window.get());
    cg::Rect frame;
    switch (orientation) {
    case ui::InterfaceOrientation::Portrait:
        frame = { 0, 20, w, h - 20 };
        break;
    case ui::InterfaceOrientation::PortraitUpsideDown:
        frame = { 0, 0, w, h - 20 };
        break;
    case ui::InterfaceOrientation::LandscapeRight:
        frame = { 0, 0, w - 20, h };
        break;
    case ui::InterfaceOrientation::LandscapeLeft:
        frame = { 20, 0, w - 20, h };
        break;
    }
    // The interface area in interface coordinates: turned bounds centred on the strip left free.
    auto turn = kitui::rotationForOrientation(orientation);
    // In landscape the sides are swapped before turning. A 320 x 480 window in LandscapeLeft
    // leaves the frame {20, 0, 300, 480}: the bounds become 480 x 300, centred on (170, 240), and
    // the quarter turn makes them cover that frame.
    cg::Size size = ui::isLandscape(orientation) ? cg::Size { frame.height(), frame.width() } : frame.size;
    dimming->setTransform(cg::AffineTransform::identity());
    dimming->setBounds({ 0, 0, size.width, size.height });
    dimming->setCenter(frame.center());
    dimming->setTransform(turn);
}

// Content size plus the insets and the 20-point chrome margin on each side. Content of 200 x 100
// with insets of 10 gives 260 x 160. Both presentations choose their own origin and use only the
// size.
cg::Rect QVPopoverView::panelFrame() const
{
    cg::Size content = m_contentView ? m_contentView->bounds().size : cg::Size {};
    const auto& in = m_contentViewInset;
    return { -20 - in.left, -20 - in.top, content.width + 40 + in.left + in.right,
        content.height + 40 + in.top + in.bottom };
}

void QVPopoverView::presentPopoverInView(const std::shared_ptr<ui::View>& view, Completion completion)
{
    m_showInView = true;
    setUpPresentation(view, false);
    turnDimmingView();
    auto dimming = dimmingView();
    if (!dimming)
        return;
    cg::Rect frame = panelFrame();
    cg::Rect area = dimming->bounds();
    frame.origin = { area.midX() - frame.width() / 2, area.midY() - frame.height() / 2 };
    setFrame(frame);
    // Without a direction no arrow is drawn, so the large offset has no visible effect.
    finishPresentation(QVPopoverArrowDirectionNone, 1000, std::move(completion));
}

// Tries the sides in turn: above or below, then left, then right, stopping at the first that needs
// no shift along the anchor. The mask ranks the candidates compared and does not exclude any: a
// disallowed side is still used when nothing better was found.
QVPopoverPlacement QVPopoverView::placementForAnchor(const cg::Rect& a, cg::Size pop, cg::Size area, unsigned mask)
{
    struct Candidate {
        unsigned direction;
        cg::Rect frame;
        double shift;
    };
    // How far the panel must move back to stay inside: positive past the far edge, negative before
    // the near one. The same number becomes the arrow's offset, which keeps the arrow on the
    // anchor's middle although the panel moved.
    auto shiftAlong = [](double near, double length, double limit) {
        double far = near + length;
        if (far > limit)
            return far - limit;
        if (near < 0)
            return near;
        return 0.0;
    };
    auto horizontal = [&](unsigned direction, double y) {
        // Centres the panel on the anchor, rounding half points down. An anchor {10, 100, 40, 20}
        // and a panel 260 wide give x = 10 - 110 = -100, so the shift is -100 and the panel starts
        // at 0. Its middle, 130, plus the offset of -100 is 30, the anchor's middle.
        double x = a.x() - std::floor((pop.width - a.width()) / 2);
        double shift = shiftAlong(x, pop.width, area.width);
        return Candidate { direction, { x - shift, y, pop.width, pop.height }, shift };
    };
    auto vertical = [&](unsigned direction, double x) {
        double y = a.y() - std::floor((pop.height - a.height()) / 2);
        double shift = shiftAlong(y, pop.height, area.height);
        return Candidate { direction, { x, y - shift, pop.width, pop.height }, shift };
    };

    std::optional<Candidate> best;
    auto consider = [&](const Candidate& candidate) {
        if (!best) {
            best = candidate;
            return;
        }
        bool candidateAllowed = mask & candidate.direction;
        bool bestAllowed = mask & best->direction;
        // An allowed direction beats a disallowed one even if shifted; between equals, only a
        // candidate without shift replaces the earlier one.
        if ((candidateAllowed && !bestAllowed) || (candidateAllowed == bestAllowed && candidate.shift == 0))
            best = candidate;
    };
    auto settled = [&] { return best && best->shift == 0; };

    // Above only when the panel fits between the anchor and the top edge: a panel pushed past the
    // top would hide its own upper part under the status bar.
    if (a.maxY() + pop.height > area.height && a.y() - pop.height >= 0)
        consider(horizontal(QVPopoverArrowDirectionDown, a.y() - pop.height));
    else if (area.height - a.maxY() > pop.height)
        consider(horizontal(QVPopoverArrowDirectionUp, a.maxY()));
    if (!settled() && a.x() > pop.width)
        consider(vertical(QVPopoverArrowDirectionRight, a.x() - pop.width));
    // With that anchor, a 260 x 160 panel in a 320 x 460 area first goes below with a shift of
    // -100. On the right 320 - 50 = 270 points are free and y = 100 - 70 = 30 needs no shift, so
    // with every direction allowed the panel ends at (50, 30) with its arrow on the left edge.
    if (!settled() && area.width - a.maxX() > pop.width)
        consider(vertical(QVPopoverArrowDirectionLeft, a.maxX()));

    QVPopoverPlacement placement;
    if (best) {
        placement = { best->frame, best->direction, best->shift };
    } else {
        // Nowhere beside the anchor: centred in the area, without an arrow.
        placement.frame = { (area.width - pop.width) / 2, (area.height - pop.height) / 2, pop.width, pop.height };
        placement.arrowOffset = 1000;
    }

    bool verticalArrow = placement.arrowDirection == QVPopoverArrowDirectionDown
        || placement.arrowDirection == QVPopoverArrowDirectionUp;
    // A panel larger than the area cannot be shifted inside, so it is centred to overhang equally,
    // and the arrow offset takes up the move. Width 400 in 320 with a start of -10: shift 70 puts
    // it at -80, centring at -40, and the offset becomes 70 - 40 = 30. The middle, 160, plus 30 is
    // still the anchor's 190.
    if (verticalArrow && pop.width > area.width) {
        double x = (area.width - pop.width) / 2;
        placement.arrowOffset += placement.frame.x() - x;
        placement.frame.origin.x = x;
    } else if (!verticalArrow && pop.height > area.height) {
        double y = (area.height - pop.height) / 2;
        // Without a candidate there is no arrow to keep in place.
        if (best)
            placement.arrowOffset += placement.frame.y() - y;
        placement.frame.origin.y = y;
    }
    return placement;
}

void QVPopoverView::presentPopoverFromView(
    const std::shared_ptr<ui::View>& anchor, unsigned preferredArrowDirections, Completion completion)
{
    // The mode and the mask are kept so that a rotation can repeat this presentation.
    m_showInView = false;
    m_preferredArrowDirections = preferredArrowDirections;
    setUpPresentation(anchor, true);
    turnDimmingView();
    auto dimming = dimmingView();
    if (!dimming || !anchor)
        return;
    // A view's frame is expressed in its superview's coordinates, hence the superview as the
    // source. The conversion depends on the dimming view's transform, so it must follow
    // turnDimmingView.
    cg::Rect a = dimming->convertRectFrom(anchor->frame(), anchor->superview().get());
    auto placement = placementForAnchor(a, panelFrame().size, dimming->bounds().size, preferredArrowDirections);
    setFrame(placement.frame);
    finishPresentation(placement.arrowDirection, placement.arrowOffset, std::move(completion));
}

// Shared end of both presentations, called once the popover's frame is set, since the chrome and
// the content are laid out from its bounds.
void QVPopoverView::finishPresentation(unsigned direction, double offset, Completion completion)
{
    auto& chrome = chromeView();
    if (chrome->superview().get() != this) {
        // The chrome may have been created earlier, while the popover was still empty, so its
        // frame is set again.
        chrome->setFrame(bounds());
        addSubview(chrome);
    }
    if (m_contentView && !m_contentView->superview()) {
        const auto& in = m_contentViewInset;
        cg::Rect b = bounds();
        // The reverse of panelFrame: taking margins and insets off gives the content its own size
        // back. Only its margins are flexible, so the size survives a rotation and panelFrame
        // measures the same panel again.
        m_contentView->setFrame({ b.x() + 20 + in.left, b.y() + 20 + in.top, b.width() - 40 - in.left - in.right,
            b.height() - 40 - in.top - in.bottom });
        m_contentView->setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleRightMargin
            | ui::AutoresizingFlexibleBottomMargin);
        chrome->addSubview(m_contentView);
    }
    chrome->setArrowDirection(direction);
    chrome->setOffset(offset);
    // Already on screen: a repeated presentation ends here with the new frame and arrow, without
    // another fade and without running its completion.
    if (superview())
        return;
    auto dimming = dimmingView();
    auto background = backgroundView();
    if (!dimming)
        return;
    dimming->addSubview(shared_from_this());
    if (background)
        background->setAlpha(0);
    dimming->setAlpha(0);
    ui::View::animate(
        kFadeDuration,
        [&] {
            if (background)
                background->setAlpha(1);
            dimming->setAlpha(1);
        },
        [completion = std::move(completion)](bool) {
            if (completion)
                completion();
        });
}

// Fades the window views out, then removes them and runs the completion. Without animation all of
// this happens before the call returns.
void QVPopoverView::dismissAnimated(bool animated, Completion completion)
{
    m_contentView = nullptr;
    // Both blocks hold the popover strongly: removing it from its superview may drop the last
    // other reference while the steps after it still need the object.
    auto self = std::static_pointer_cast<QVPopoverView>(shared_from_this());
    auto fade = [self] {
        if (auto background = self->backgroundView())
            background->setAlpha(0);
        if (auto dimming = self->dimmingView())
            dimming->setAlpha(0);
    };
    auto finish = [self, completion = std::move(completion)](bool) {
        auto dimming = self->dimmingView();
        auto background = self->backgroundView();
        self->removeFromSuperview();
        if (dimming)
            dimming->removeFromSuperview();
        if (background)
            background->removeFromSuperview();
        if (completion)
            completion();
    };
    if (animated) {
        ui::View::animate(kFadeDuration, fade, finish);
    } else {
        fade();
        finish(true);
    }
}

// The notification before the change carries the new orientation, the one after it the previous
// one. An unknown number leaves the last orientation in place.
void QVPopoverView::orientationWillChange(const ns::Notification& notification)
{
    if (auto orientation = kitui::orientationFromNumber(
            notification.userInfo.get(ui::UIApplicationStatusBarOrientationUserInfoKey).integerValue()))
        m_orientation = *orientation;
    std::weak_ptr<QVPopoverView> weakSelf = std::static_pointer_cast<QVPopoverView>(shared_from_this());
    // Hidden in a later turn of the main queue, which runs blocks in order: this one comes before
    // the block that orientationDidChange queues, so the panel is out of sight while it is moved.
    ns::DispatchQueue::main()->async([weakSelf] {
        if (auto self = weakSelf.lock())
            self->setHidden(true);
    });
}

void QVPopoverView::orientationDidChange(const ns::Notification& notification)
{
    auto old = kitui::orientationFromNumber(
        notification.userInfo.get(ui::UIApplicationStatusBarOrientationUserInfoKey).integerValue());
    double duration = ui::StatusBarOrientationAnimationDuration + 0.1;
    auto current = m_orientation;
    // Both landscape or both portrait means a half turn, which takes twice as long; the extra 0.1
    // is doubled too.
    if (old && ui::isLandscape(*old) == ui::isLandscape(current))
        duration *= 2;
    std::weak_ptr<QVPopoverView> weakSelf = std::static_pointer_cast<QVPopoverView>(shared_from_this());
    ns::DispatchQueue::main()->async([weakSelf, duration] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        ui::View::animate(
            duration, 0, ui::AnimationOptionCurveLinear,
            [&] {
                // If the presenting view is gone, the dimming view keeps its former geometry and
                // an anchored panel its frame, but the panel is still shown again afterwards.
                auto presenting = self->m_presentingView.lock();
                if (self->m_showInView)
                    self->presentPopoverInView(presenting);
                else
                    self->presentPopoverFromView(presenting, self->m_preferredArrowDirections);
            },
            [weakSelf](bool) {
                auto self = weakSelf.lock();
                if (!self)
                    return;
                // Shown only when the move has finished; the dimming view is then raised above its
                // siblings in the window so that it receives the taps again.
                self->setHidden(false);
                auto presenting = self->m_presentingView.lock();
                auto window = presenting ? presenting->window() : nullptr;
                if (auto dimming = self->dimmingView(); dimming && window)
                    window->bringSubviewToFront(dimming.get());
            });
    });
}
