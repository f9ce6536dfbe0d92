/*
 * Shows a rounded box with an indicator and up to two labels over a view or window, and times its
 * coming and going. Setters store their value on the main thread and ask for layout and drawing;
 * layoutSubviews() places the children and leaves the box size in m_width and m_height, which
 * drawRect() then paints. show() passes through the grace time to showUsingAnimation(), hide()
 * through the minimum show time to hideUsingAnimation(), and every hide ends in done(). Over a
 * window, m_rotationTransform turns the HUD and is also the base of its zoom animations.
 */
#include "kitui/ProgressHUD.h"

#include "cg/Context.h"
#include "cg/Path.h"
#include "cg/Text.h"
#include "kitui/KitUIOrientation.h"
#include "ns/Clock.h"
#include "ns/Exception.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "ns/Timer.h"
#include "ui/Label.h"
#include "ui/SimpleControls.h"
#include "ui/SystemNotifications.h"
#include "ui/Window.h"

#include <cmath>
#include <numbers>

// MARK: - Pie

std::shared_ptr<RoundProgressView> RoundProgressView::createWithDefaultSize()
{
    return make<RoundProgressView>(cg::Rect { 0, 0, 37, 37 });
}

RoundProgressView::RoundProgressView(const cg::Rect& frame)
    : View(frame)
{
    setBackgroundColor(cg::Color::clear());
}

void RoundProgressView::setProgress(double progress)
{
    m_progress = progress;
    setNeedsDisplay();
}

void RoundProgressView::drawRect(cg::Context& context, const cg::Rect&)
{
    cg::Rect all = bounds().insetBy(2, 2);
    context.setFillColor(cg::Color::white(1, 0.1));
    context.setStrokeColor(cg::Color::whiteColor());
    context.setLineWidth(2);
    context.drawPath(cg::Path::ellipse(all), cg::PathDrawingMode::FillStroke);

    cg::Point center { bounds().midX(), bounds().midY() };
    // The radius matches the outline, which is inset by 2 on each side: a width of 37 gives 16.5
    // for both. Only the width is used, so the view is expected to be square.
    double radius = (bounds().width() - 4) / 2;
    double start = -std::numbers::pi / 2;
    // Angles start at the top, a quarter turn before zero. A progress of 0.25 ends at angle 0, a
    // quarter of the pie; 1 ends a full turn after the start.
    double end = start + 2 * std::numbers::pi * m_progress;
    cg::Path pie;
    pie.moveTo(center);
    pie.addArc(center, radius, start, end, true);
    pie.close();
    context.setFillColor(cg::Color::whiteColor());
    context.fillPath(pie);
}

// MARK: - HUD

std::shared_ptr<ProgressHUD> ProgressHUD::create(const std::shared_ptr<ui::View>& view)
{
    if (!view)
        throw ns::Exception("ProgressHUDViewIsNillException", "The view used in the ProgressHUD initializer is nil.");
    auto hud = make<ProgressHUD>(view->bounds());
    // Only a HUD made for a window is turned by hand; over any other view it keeps the upright
    // frame taken from the view's bounds. m_overWindow has to be set before coverView(), which
    // reads it to decide whether to swap the sides.
    if (std::dynamic_pointer_cast<ui::Window>(view)) {
        hud->m_overWindow = true;
        hud->applyRotation(false, *view);
        hud->coverView(*view);
    }
    return hud;
}

ProgressHUD::ProgressHUD(const cg::Rect& frame)
    : View(frame)
{
}

ProgressHUD::~ProgressHUD()
{
    ns::NotificationCenter::defaultCenter().removeObserver(this);
    if (m_graceTimer)
        m_graceTimer->invalidate();
    if (m_minShowTimer)
        m_minShowTimer->invalidate();
}

// Setup that needs shared_from_this() or adds children stands here and not in the constructor,
// where no shared_ptr owns the object yet. The HUD starts at alpha 0 and stays invisible until
// show().
void ProgressHUD::didCreate()
{
    setBackgroundColor(cg::Color::clear());
    setAlpha(0);
    setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleRightMargin
        | ui::AutoresizingFlexibleTopMargin | ui::AutoresizingFlexibleBottomMargin);
    m_label = ui::Label::create();
    m_detailsLabel = ui::Label::create();
    updateIndicator();
    // The callback holds the HUD weakly, so the registration's closure does not keep it alive; the
    // destructor removes the observer.
    std::weak_ptr<ProgressHUD> weakSelf = std::static_pointer_cast<ProgressHUD>(shared_from_this());
    ns::NotificationCenter::defaultCenter().addObserver(
        shared_from_this(),
        [weakSelf](const ns::Notification&) {
            if (auto self = weakSelf.lock())
                self->deviceOrientationDidChange();
        },
        ui::UIDeviceOrientationDidChangeNotification);
}

std::shared_ptr<ProgressHUD> ProgressHUD::showHUDAddedTo(const std::shared_ptr<ui::View>& view, bool animated)
{
    // A null view makes create() throw, so the line below never dereferences one.
    auto hud = create(view);
    view->addSubview(hud);
    hud->show(animated);
    return hud;
}

bool ProgressHUD::hideHUDForView(const std::shared_ptr<ui::View>& view, bool animated)
{
    if (!view)
        return false;
    // Keeps the last match, which is the HUD added latest when several lie on the view. Only
    // direct subviews are searched.
    std::shared_ptr<ProgressHUD> last;
    for (auto& subview : view->subviews()) {
        if (auto hud = std::dynamic_pointer_cast<ProgressHUD>(subview))
            last = hud;
    }
    if (!last)
        return false;
    // Set before hiding, because done() reads it, and without animation or a minimum show time
    // done() runs inside hide().
    last->setRemoveFromSuperViewOnHide(true);
    last->hide(animated);
    return true;
}

// Runs a change at once on the main thread, and otherwise queues it there without waiting. A
// worker that sets a value therefore can't count on it being applied when the setter returns. The
// queued closure owns the HUD, so the change still has an object to work on if everyone else lets
// go.
void ProgressHUD::onMain(std::function<void(ProgressHUD&)> change)
{
    if (ns::Thread::isMainThread()) {
        change(*this);
        return;
    }
    auto self = std::static_pointer_cast<ProgressHUD>(shared_from_this());
    ns::performOnMainThread([self, change = std::move(change)] { change(*self); }, ns::WaitUntilDone::No);
}

void ProgressHUD::setMode(ProgressHUDMode mode)
{
    onMain([mode](ProgressHUD& hud) {
        // Setting the current mode again is ignored, except for Indeterminate, which builds a
        // fresh spinner each time.
        if (mode == hud.m_mode && mode != ProgressHUDMode::Indeterminate)
            return;
        hud.m_mode = mode;
        hud.updateIndicator();
        hud.setNeedsLayout();
        hud.setNeedsDisplay();
    });
}

// Replaces the indicator to suit m_mode. The old one is removed first, so at most one is a child
// at a time. CustomView without a view to show falls back to the spinner, so m_indicator is never
// null on return.
void ProgressHUD::updateIndicator()
{
    if (m_indicator)
        m_indicator->removeFromSuperview();
    if (m_mode == ProgressHUDMode::Determinate) {
        auto pie = RoundProgressView::createWithDefaultSize();
        // Progress set while another mode was active was only stored, so the new pie has to be
        // given it here.
        pie->setProgress(m_progress);
        m_indicator = pie;
    } else if (m_mode == ProgressHUDMode::CustomView && m_customView) {
        m_indicator = m_customView;
    } else {
        auto spinner = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::WhiteLarge);
        spinner->startAnimating();
        m_indicator = spinner;
    }
    addSubview(m_indicator);
}

void ProgressHUD::setLabelText(std::optional<std::string> text)
{
    onMain([text = std::move(text)](ProgressHUD& hud) {
        hud.m_labelText = text;
        hud.setNeedsLayout();
        hud.setNeedsDisplay();
    });
}

void ProgressHUD::setDetailsLabelText(std::optional<std::string> text)
{
    onMain([text = std::move(text)](ProgressHUD& hud) {
        hud.m_detailsLabelText = text;
        hud.setNeedsLayout();
        hud.setNeedsDisplay();
    });
}

void ProgressHUD::setProgress(double progress)
{
    onMain([progress](ProgressHUD& hud) {
        // Stored in every mode, so that a later switch to Determinate starts from the latest
        // value.
        hud.m_progress = progress;
        if (hud.m_mode != ProgressHUDMode::Determinate)
            return;
        if (auto pie = std::dynamic_pointer_cast<RoundProgressView>(hud.m_indicator))
            pie->setProgress(progress);
        hud.setNeedsDisplay();
    });
}

// Builds the box size up from the indicator and centres the whole stack. With a margin of 20, a 37
// x 37 indicator gives a 77 x 77 box; a label 20 high adds 24, making 101, and lifts the indicator
// by 12. The details label does the same again and lifts both items above it. Details are shown
// only when there is a label text too.
void ProgressHUD::layoutSubviews()
{
    cg::Rect b = bounds();
    double m = m_margin;
    cg::Size indicatorSize = m_indicator ? m_indicator->bounds().size : cg::Size {};
    m_width = indicatorSize.width + 2 * m;
    m_height = indicatorSize.height + 2 * m;
    cg::Rect indicatorFrame { std::floor((b.width() - indicatorSize.width) / 2) + m_xOffset,
        std::floor((b.height() - indicatorSize.height) / 2) + m_yOffset, indicatorSize.width, indicatorSize.height };

    auto placeLabel = [&](ui::Label& label, const std::string& text, const cg::Font& font) {
        cg::Size size = cg::sizeWithFont(text, font);
        // A text too wide for the box is cut to leave two margins on each side: with bounds 320
        // wide and a margin of 20, a 300 wide text gets 240, and the box becomes 280.
        if (size.width > b.width() - 2 * m)
            size.width = b.width() - 4 * m;
        label.setFont(font);
        label.setTextAlignment(cg::TextAlignment::Center);
        label.setTextColor(cg::Color::whiteColor());
        label.setBackgroundColor(cg::Color::clear());
        label.setText(text);
        if (m_width < size.width + 2 * m)
            m_width = size.width + 2 * m;
        m_height += size.height + 4;
        return size;
    };

    if (m_labelText) {
        cg::Size size = placeLabel(*m_label, *m_labelText, m_labelFont);
        indicatorFrame.origin.y -= std::floor(size.height / 2 + 2);
        cg::Rect labelFrame { std::floor((b.width() - size.width) / 2) + m_xOffset,
            std::floor(indicatorFrame.maxY() + 4), size.width, size.height };
        m_label->setFrame(labelFrame);
        if (m_label->superview().get() != this)
            addSubview(m_label);
        if (m_detailsLabelText) {
            cg::Size detail = placeLabel(*m_detailsLabel, *m_detailsLabelText, m_detailsLabelFont);
            double up = std::floor(detail.height / 2 + 2);
            indicatorFrame.origin.y -= up;
            labelFrame.origin.y -= up;
            m_label->setFrame(labelFrame);
            m_detailsLabel->setFrame({ std::floor((b.width() - detail.width) / 2) + m_xOffset,
                labelFrame.y() + labelFrame.height() + 4, detail.width, detail.height });
            if (m_detailsLabel->superview().get() != this)
                addSubview(m_detailsLabel);
        } else {
            m_detailsLabel->removeFromSuperview();
        }
    } else {
        m_label->removeFromSuperview();
        m_detailsLabel->removeFromSuperview();
    }
    // Set last, because each label placed above may still have moved the indicator up.
    if (m_indicator)
        m_indicator->setFrame(indicatorFrame);
}

void ProgressHUD::drawRect(cg::Context& context, const cg::Rect&)
{
    cg::Rect b = bounds();
    // Uses the same centre and offsets as layoutSubviews(), so the box stays behind the indicator
    // and labels. The size is that of the last layout, which is why the text and mode setters
    // request layout as well as drawing.
    cg::Rect box { (b.width() - m_width) / 2 + m_xOffset, (b.height() - m_height) / 2 + m_yOffset, m_width, m_height };
    context.setFillColor(cg::Color(0, 0, 0, m_opacity));
    context.fillPath(cg::Path::roundedRect(box, 10));
}

void ProgressHUD::show(bool animated)
{
    m_useAnimation = animated;
    // Tells the grace timer that the HUD is still wanted; hide() clears it.
    m_showPending = true;
    if (m_graceTime > 0) {
        std::weak_ptr<ProgressHUD> weakSelf = std::static_pointer_cast<ProgressHUD>(shared_from_this());
        // A second show() within the grace time starts the wait afresh instead of leaving two
        // timers running.
        if (m_graceTimer)
            m_graceTimer->invalidate();
        m_graceTimer = ns::Timer::scheduled(m_graceTime, ns::Timer::Repeats::No, [weakSelf](ns::Timer&) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            self->m_graceTimer = nullptr;
            // A task that ended within the grace time hid the HUD before it showed; anything
            // still waiting, with or without a task, shows now.
            if (self->m_showPending)
                self->showUsingAnimation(self->m_useAnimation);
        });
        return;
    }
    setNeedsDisplay();
    showUsingAnimation(m_useAnimation);
}

void ProgressHUD::showUsingAnimation(bool animated)
{
    // Stamped here and not in show(), so the grace time does not count towards the minimum show
    // time.
    m_showStarted = ns::Clock::current().now();
    m_isFinished = false;
    if (!animated) {
        setAlpha(1);
        return;
    }
    setAlpha(0);
    // Starts at one and a half times the size and shrinks to normal. Scaling is combined with
    // m_rotationTransform, as a bare scale would set a HUD over a landscape window upright during
    // the animation.
    if (m_animationType == ProgressHUDAnimation::Zoom)
        setTransform(m_rotationTransform.concat(cg::AffineTransform::scale(1.5, 1.5)));
    ui::View::animate(kAnimationDuration, [this] {
        setAlpha(1);
        if (m_animationType == ProgressHUDAnimation::Zoom)
            setTransform(m_rotationTransform);
    });
}

void ProgressHUD::hide(bool animated)
{
    m_useAnimation = animated;
    m_showPending = false;
    // A HUD hidden within its grace time must not appear afterwards, so the waiting timer is
    // cancelled.
    if (m_graceTimer) {
        m_graceTimer->invalidate();
        m_graceTimer = nullptr;
    }
    // Delays the hide until the minimum show time has passed: with a minimum of 1 second and 0.3
    // shown, the timer runs for 0.7. A HUD that has never been shown has no start time and skips
    // the wait.
    if (m_minShowTime > 0 && m_showStarted) {
        double shown = ns::Clock::current().now() - *m_showStarted;
        if (shown < m_minShowTime) {
            std::weak_ptr<ProgressHUD> weakSelf = std::static_pointer_cast<ProgressHUD>(shared_from_this());
            if (m_minShowTimer)
                m_minShowTimer->invalidate();
            m_minShowTimer
                = ns::Timer::scheduled(m_minShowTime - shown, ns::Timer::Repeats::No, [weakSelf](ns::Timer&) {
                      if (auto self = weakSelf.lock()) {
                          self->m_minShowTimer = nullptr;
                          // Reads m_useAnimation when the timer fires, so the choice of the latest
                          // show() or hide() call applies.
                          self->hideUsingAnimation(self->m_useAnimation);
                      }
                  });
            return;
        }
    }
    hideUsingAnimation(m_useAnimation);
}

void ProgressHUD::hideUsingAnimation(bool animated)
{
    if (!animated) {
        setAlpha(0);
        done();
        return;
    }
    // The completion owns the HUD, so that it lives until done() has run even if its owner drops
    // it during the animation.
    auto self = std::static_pointer_cast<ProgressHUD>(shared_from_this());
    ui::View::animate(
        kAnimationDuration,
        [this] {
            setAlpha(0.02);
            if (m_animationType == ProgressHUDAnimation::Zoom)
                setTransform(m_rotationTransform.concat(cg::AffineTransform::scale(0.5, 0.5)));
        },
        [self](bool) { self->done(); });
}

// The common end of animated and plain hides. The delegate is told before the HUD leaves its
// superview. Without m_removeFromSuperViewOnHide it stays there, invisible.
void ProgressHUD::done()
{
    m_isFinished = true;
    setAlpha(0);
    if (auto delegate = this->delegate())
        delegate->hudWasHidden();
    if (m_removeFromSuperViewOnHide)
        removeFromSuperview();
}

// Runs the task on a new thread and hides the HUD when it returns. The thread's closure owns the
// HUD for as long as the task takes, and an empty task goes straight on to the clean-up. The hide
// is posted to the main thread, since it touches views; when the caller is on the main thread too,
// it can't overtake the show() below.
void ProgressHUD::showWhileExecuting(std::function<void()> task, bool animated)
{
    m_taskInProgress = true;
    auto self = std::static_pointer_cast<ProgressHUD>(shared_from_this());
    ns::Thread::detachNew("ProgressHUD task", [self, task = std::move(task)] {
        if (task)
            task();
        ns::performOnMainThread([self] { self->cleanUp(); }, ns::WaitUntilDone::No);
    });
    show(animated);
}

void ProgressHUD::cleanUp()
{
    m_taskInProgress = false;
    if (m_indicator)
        m_indicator->removeFromSuperview();
    m_indicator = nullptr;
    // Goes through hide(), so that a short task still honours the minimum show time and one that
    // ended within the grace time never shows the HUD.
    hide(m_useAnimation);
}

void ProgressHUD::applyRotation(bool animated, const ui::View& window)
{
    // Kept in the field as well as applied, because the zoom animations start from it and return
    // to it.
    m_rotationTransform = kitui::rotationForOrientation(kitui::orientationForWindow(&window));
    if (animated)
        ui::View::animate(kAnimationDuration, [this] { setTransform(m_rotationTransform); });
    else
        setTransform(m_rotationTransform);
}

void ProgressHUD::deviceOrientationDidChange()
{
    auto parent = superview();
    if (!parent)
        return;
    if (std::dynamic_pointer_cast<ui::Window>(parent))
        applyRotation(true, *parent);
    // Needed for any parent, as its size may have changed with the turn; over a window it also
    // swaps the HUD's sides to suit the new orientation.
    coverView(*parent);
    setNeedsDisplay();
}

void ProgressHUD::coverView(const ui::View& view)
{
    // Over a window the HUD is turned: its bounds are the interface's (the window's sides swapped
    // in landscape), so that once turned it covers the window exactly. A turned view's frame
    // cannot be set, so bounds and centre are.
    cg::Rect area = view.bounds();
    bool turned = m_overWindow && ui::isLandscape(kitui::orientationForWindow(&view));
    // For a 320 x 480 window under a landscape status bar the bounds become 480 x 320 around the
    // centre (160, 240), and the quarter turn makes them cover the window.
    setBounds({ 0, 0, turned ? area.height() : area.width(), turned ? area.width() : area.height() });
    setCenter(area.center());
}
