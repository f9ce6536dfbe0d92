/*
 * Draws a pull-to-refresh header whose look follows a single integer state. didCreate builds two
 * labels, an arrow layer and a spinner, layoutSubviews places the arrow and spinner, and setState
 * changes the status text, arrow and spinner together. The previous raw state decides whether the
 * arrow turns back with an animation, so it is read before the new one is stored. setState and
 * setLastRefreshDate write to the labels unchecked, so didCreate must have run before either is
 * called.
 */
#include "kitui/RefreshTableHeaderView.h"

#include "cg/Image.h"
#include "kitui/KitUIOrientation.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/DateFormatter.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/SimpleControls.h"

#include <numbers>

namespace {

std::string text(const std::string& key) { return ns::Bundle::mainBundle()->localizedStringForKey(key, {}); }

} // namespace

std::shared_ptr<RefreshTableHeaderView> RefreshTableHeaderView::create(const cg::Rect& frame)
{
    return make<RefreshTableHeaderView>(frame);
}

std::shared_ptr<RefreshTableHeaderView> RefreshTableHeaderView::createRelativeToFrame(const cg::Rect& frame)
{
    // The origin of the given frame is ignored: (10, 20, 320, 460) gives (0, -460, 320, 460).
    auto header = create({ 0, -frame.height(), frame.width(), frame.height() });
    header->setBottomBorderThickness(1);
    return header;
}

RefreshTableHeaderView::RefreshTableHeaderView(const cg::Rect& frame)
    : View(frame)
{
}

void RefreshTableHeaderView::didCreate()
{
    setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    double W = frame().width();
    double H = frame().height();
    auto grey = cg::Color(0.6, 0.6, 0.6);

    // Both labels are placed from the bottom edge: this one spans H - 30 to H - 10 and the status
    // line H - 48 to H - 28, so extra height becomes empty space above them.
    m_lastUpdatedLabel = ui::Label::create({ 0, H - 30, W, 20 });
    m_lastUpdatedLabel->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_lastUpdatedLabel->setFont(cg::Font::systemFont(13));
    m_lastUpdatedLabel->setTextColor(grey);
    m_lastUpdatedLabel->setShadowColor(cg::Color::whiteColor());
    m_lastUpdatedLabel->setShadowOffset({ 0, 1 });
    m_lastUpdatedLabel->setBackgroundColor(cg::Color::clear());
    m_lastUpdatedLabel->setTextAlignment(cg::TextAlignment::Center);
    m_lastUpdatedLabel->setText(text("RefreshHeaderNeverUpdated"));
    addSubview(m_lastUpdatedLabel);

    m_statusLabel = ui::Label::create({ 0, H - 48, W, 20 });
    m_statusLabel->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_statusLabel->setFont(cg::Font::boldSystemFont(13.5));
    m_statusLabel->setTextColor(grey);
    m_statusLabel->setShadowColor(cg::Color::whiteColor());
    m_statusLabel->setShadowOffset({ 0, 1 });
    m_statusLabel->setBackgroundColor(cg::Color::clear());
    m_statusLabel->setTextAlignment(cg::TextAlignment::Center);
    // Must follow the creation of m_statusLabel, which setState writes to at once. The arrow and
    // spinner do not exist yet, and the initial raw state 0 counts as Pulling, so a turn back is
    // requested too; the null checks in setState and turnArrow reduce this first call to setting
    // the text.
    setState(RefreshState::Normal);
    addSubview(m_statusLabel);

    m_arrowImage = ui::Layer::create();
    m_arrowImage->setContentsGravity(ui::ContentsGravity::ResizeAspect);
    m_arrowImage->setContents(cg::Image::named("refresh.png"));
    layer()->addSublayer(m_arrowImage);

    m_activityView = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::Gray);
    m_activityView->setHidesWhenStopped(true);
    addSubview(m_activityView);
}

void RefreshTableHeaderView::layoutSubviews()
{
    // Horizontal centre of the spinner. In portrait it spans x 30 to 50 around (40, height - 28),
    // and the 30-point arrow spans x 25 to 55 around the same point.
    double c = kitui::isLandscape() ? 120 : 40;
    double height = frame().height();
    if (m_activityView)
        m_activityView->setFrame({ c - 10, height - 38, 20, 20 });
    // The arrow shares the spinner's centre. Its bounds and position are set rather than its
    // frame, which a turned arrow does not take.
    if (m_arrowImage) {
        m_arrowImage->setBounds({ 0, 0, 30, 30 });
        m_arrowImage->setPosition(m_activityView ? m_activityView->center() : cg::Point { c + 2, height - 30 });
    }
}

void RefreshTableHeaderView::turnArrow(const cg::AffineTransform& transform, bool animated)
{
    if (!m_arrowImage)
        return;
    if (animated) {
        auto animation = ui::BasicAnimation::create("transform");
        animation->setDuration(kArrowTurnDuration);
        // Read before the layer takes the new transform below, so the turn starts at the angle set
        // last; after the assignment both ends would be equal and nothing would move.
        animation->setFromValue(m_arrowImage->affineTransform());
        animation->setToValue(transform);
        m_arrowImage->addAnimation(animation, "transform");
    }
    m_arrowImage->setAffineTransform(transform);
}

void RefreshTableHeaderView::setState(int newState)
{
    int old = m_rawState;
    bool wasPulling = old == int(RefreshState::Pulling);
    switch (newState) {
    case int(RefreshState::Pulling):
        m_statusLabel->setText(text("RefreshHeaderReleaseToRefresh"));
        turnArrow(cg::AffineTransform::rotation(std::numbers::pi / 2), true);
        break;
    case int(RefreshState::Normal):
        if (wasPulling)
            turnArrow(cg::AffineTransform::identity(), true);
        m_statusLabel->setText(text("RefreshHeaderPullToRefresh"));
        if (m_activityView)
            m_activityView->stopAnimating();
        if (m_arrowImage) {
            ui::Transaction::begin();
            ui::Transaction::setDisableActions(true);
            m_arrowImage->setHidden(false);
            // Also straightens an arrow that was not turned back on the way here: Pulling to
            // UpToDate hides it still turned, and the next Normal resets it in the same step that
            // shows it.
            m_arrowImage->setAffineTransform(cg::AffineTransform::identity());
            ui::Transaction::commit();
        }
        break;
    case int(RefreshState::Loading):
        if (wasPulling)
            turnArrow(cg::AffineTransform::identity(), true);
        m_statusLabel->setText(text("RefreshHeaderUpdating"));
        if (m_activityView)
            m_activityView->startAnimating();
        if (m_arrowImage) {
            ui::Transaction::begin();
            // Layer changes animate implicitly by default; with actions disabled the arrow
            // disappears at once instead of fading over the spinner on the same spot.
            ui::Transaction::setDisableActions(true);
            m_arrowImage->setHidden(true);
            ui::Transaction::commit();
        }
        break;
    case int(RefreshState::UpToDate):
        m_statusLabel->setText(text("RefreshHeaderUpToDate"));
        if (m_activityView)
            m_activityView->stopAnimating();
        if (m_arrowImage) {
            ui::Transaction::begin();
            ui::Transaction::setDisableActions(true);
            m_arrowImage->setHidden(true);
            ui::Transaction::commit();
        }
        break;
    default:
        break;
    }
    // After setState(7) from Pulling, rawState() is 7 while state() still says Pulling. A
    // following Normal then sees 7 as the old state and resets the arrow without an animated turn.
    m_rawState = newState;
    if (newState >= 0 && newState <= 3)
        m_state = RefreshState(newState);
}

void RefreshTableHeaderView::setLastRefreshDate(std::optional<ns::Date> date)
{
    if (!date) {
        m_lastUpdatedLabel->setText(text("RefreshHeaderNeverUpdated"));
        return;
    }
    std::string when = ns::DateFormatter::localizedStringFromDate(
        *date, ns::DateFormatterStyle::Short, ns::DateFormatterStyle::Short);
    // The placeholder is part of the lookup key, and a translation needs it too, since that is
    // where the formatted date goes.
    m_lastUpdatedLabel->setText(ns::format(text("RefreshHeaderLastUpdated %@"), when));
}

void RefreshTableHeaderView::setCurrentDate() { setLastRefreshDate(ns::Date::now()); }
