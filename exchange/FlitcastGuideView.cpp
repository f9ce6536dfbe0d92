/*
 * Builds the guide card, spins its radar and keeps the card centred, upright and small enough for
 * the window. create leads to didCreate, which assembles the subviews once and calls placeCard; a
 * status-bar frame change later resizes the guide to its parent and calls placeCard again. The
 * turn and scale calculations are static and depend only on their arguments and the key window, so
 * other overlays can use them. Both buttons end in close, which fades the guide out and removes
 * it.
 */
#include "exchange/FlitcastGuideView.h"

#include "ui/Window.h"

#include "cg/Font.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "ui/Animation.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/SystemNotifications.h"
#include "ui/Window.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Keeps the image's own size; centreX is the middle but y is the top edge. An image 62 pt wide
// with its centre at 160 starts at x = 160 - 31 = 129.
std::shared_ptr<ui::ImageView> imageViewCentredAt(const char* name, double centreX, double y)
{
    auto view = ui::ImageView::create(cg::Image::named(name));
    auto size = view->frame().size;
    view->setFrame({ centreX - size.width / 2, y, size.width, size.height });
    return view;
}

std::shared_ptr<ui::Label> guideLabel(const cg::Rect& frame, const cg::Font& font, const char* key)
{
    auto label = ui::Label::create(frame);
    label->setBackgroundColor(cg::Color::clear());
    label->setTextColor(cg::Color::white(1.0 / 3));
    label->setFont(font);
    label->setTextAlignment(cg::TextAlignment::Center);
    // Zero means no fixed limit, so a longer translation wraps onto further lines inside the
    // frame.
    label->setNumberOfLines(0);
    label->setLineBreakMode(cg::LineBreakMode::WordWrap);
    label->setText(ns::localizedString(key));
    return label;
}

} // namespace

std::shared_ptr<FlitcastGuideView> FlitcastGuideView::create(const cg::Rect& frame, bool showMask)
{
    return make<FlitcastGuideView>(frame, showMask);
}

FlitcastGuideView::FlitcastGuideView(const cg::Rect& frame, bool showMask)
    : ui::View(frame)
    , m_showMask(showMask)
{
}

FlitcastGuideView::~FlitcastGuideView() = default;

// The subviews are built here and not in the constructor because configViewsNeedShowMask calls
// shared_from_this, which works only once a shared_ptr owns the view.
void FlitcastGuideView::didCreate() { configViewsNeedShowMask(m_showMask); }

void FlitcastGuideView::configViewsNeedShowMask(bool showMask)
{
    auto bounds = this->bounds();
    if (showMask) {
        auto mask = ui::View::create(bounds);
        mask->setBackgroundColor(cg::Color(0, 0, 0, 0.5));
        // placeCard moves only the card, so the mask relies on these flexible sizes to keep
        // covering the guide when applyStatusBarOrientation changes its frame.
        mask->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
        addSubview(mask);
    }

    m_contentView = ui::ImageView::create(cg::Image::named("BackgroundiCloud"));
    // Only the size matters at this point; placeCard sets the position at the end. The children
    // below use the card's own coordinates, 320 by 408.
    m_contentView->setFrame({ 0, 0, kCardWidth, kCardHeight });
    // Both buttons are children of this image view and get their taps through it.
    m_contentView->setUserInteractionEnabled(true);
    addSubview(m_contentView);

    double centre = kCardWidth / 2;
    auto radar = imageViewCentredAt("RadarBackground", centre, 30);
    m_contentView->addSubview(radar);
    auto inner = ui::ImageView::create(cg::Image::named("RadarInner"));
    // The same frame as the still background, so the turning part shares its middle.
    inner->setFrame(radar->frame());
    m_contentView->addSubview(inner);
    spinRadar(*inner);

    m_contentView->addSubview(guideLabel({ 35, 96, 240, 20 }, cg::Font::boldSystemFont(18), "FlitcastGuideTitle"));
    m_contentView->addSubview(guideLabel({ 35, 110, 240, 60 }, cg::Font::systemFont(14), "FlitcastGuideDescription"));

    auto send = imageViewCentredAt("BackgroundFlitcastHowToSendVeltrane", centre, 214);
    m_contentView->addSubview(send);
    auto receive = ui::ImageView::create(cg::Image::named("BackgroundFlitcastHowToReceive"));
    // Takes its left edge from the first step instead of being centred, so the two steps line up
    // even if their images differ in width.
    receive->setFrame({ send->frame().x(), 284, receive->frame().width(), receive->frame().height() });
    m_contentView->addSubview(receive);
    m_contentView->addSubview(imageViewCentredAt("iCloudLine", centre, 327));

    // The guide owns the card, the card owns the buttons and the buttons own this action. A strong
    // pointer in it would close that circle and the guide would never be freed; the same weak
    // pointer serves the observer below.
    std::weak_ptr<FlitcastGuideView> weak = std::static_pointer_cast<FlitcastGuideView>(shared_from_this());
    auto closeAction = [weak](ui::Control&) {
        if (auto self = weak.lock())
            self->close();
    };
    auto dismiss = ui::Button::create({ 20, 332, 280, 47 });
    dismiss->setBackgroundImage(cg::Image::named("ButtoniCloud"), ui::ControlStateNormal);
    dismiss->setBackgroundImage(cg::Image::named("ButtoniCloudPress"), ui::ControlStateHighlighted);
    dismiss->setTitle(ns::localizedString("FlitcastGuideDismissButtonTitle"), ui::ControlStateNormal);
    dismiss->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    dismiss->titleLabel()->setFont(cg::Font::boldSystemFont(20));
    dismiss->addTarget(this, closeAction, ui::ControlEventTouchUpInside);
    m_contentView->addSubview(dismiss);

    // A second way to close, 60 by 60 pt in the top right corner (x from 260 to 320). It is given
    // no image or title, so the accessibility label is what describes it.
    auto corner = ui::Button::create({ kCardWidth - 60, 0, 60, 60 });
    corner->setAccessibilityLabel(ns::localizedString("NearbyGuideCloseLabel"));
    corner->addTarget(this, closeAction, ui::ControlEventTouchUpInside);
    m_contentView->addSubview(corner);

    placeCard();
    // The window is laid out the way the screen is seen: on either idiom the guide follows a turn.
    m_statusBarObserver = ns::NotificationCenter::defaultCenter().addObserver(
        ui::UIApplicationDidChangeStatusBarFrameNotification, {}, nullptr, [weak](const ns::Notification&) {
            if (auto self = weak.lock())
                self->applyStatusBarOrientation();
        });
}

// Reads the present angle from the matrix (atan2 of b and a) and animates from it through one full
// turn, for example from 0 to -6.283. Both ends look the same, so the repeat has no visible jump,
// and the layer's own transform is already at the end value.
void FlitcastGuideView::spinRadar(ui::View& view)
{
    auto layer = view.layer();
    double from = std::atan2(layer->affineTransform().b, layer->affineTransform().a);
    double to = from - 2 * std::numbers::pi;
    layer->setAffineTransform(cg::AffineTransform::rotation(to));
    auto animation = ui::BasicAnimation::create("transform.rotation");
    animation->setFromValue(from);
    animation->setToValue(to);
    animation->setDuration(2);
    // It turns for as long as the view searches: until it is removed.
    animation->setRepeatCount(std::numeric_limits<double>::infinity());
    // A constant speed: an eased curve would slow down and speed up at the seam of each turn.
    animation->setCurve(ui::AnimationCurve::Linear);
    animation->setRemovedOnCompletion(false);
    layer->addAnimation(animation, "transform.rotation");
}

cg::AffineTransform FlitcastGuideView::rotationForOrientation(ui::InterfaceOrientation orientation)
{
    switch (orientation) {
    case ui::InterfaceOrientation::LandscapeRight:
        return cg::AffineTransform::rotation(std::numbers::pi / 2);
    case ui::InterfaceOrientation::LandscapeLeft:
        return cg::AffineTransform::rotation(-std::numbers::pi / 2);
    case ui::InterfaceOrientation::PortraitUpsideDown:
        return cg::AffineTransform::rotation(std::numbers::pi);
    case ui::InterfaceOrientation::Portrait:
        break;
    }
    return cg::AffineTransform::identity();
}

cg::AffineTransform FlitcastGuideView::rotationInKeyWindow(ui::InterfaceOrientation orientation)
{
    auto window = ui::Window::keyWindow();
    // A window 568 by 320 in landscape has already turned, so nothing is added; one still 320 by
    // 568 needs the quarter turn. Without a key window the full turn is used too, and upside-down
    // portrait is never exempt.
    if (window && ui::isLandscape(orientation) && window->bounds().width() > window->bounds().height())
        return cg::AffineTransform::identity();
    return rotationForOrientation(orientation);
}

// Uses the tighter of the two ratios. A card of 320 by 408 in an area of 568 by 320 with top 20
// has 300 pt of height: 300 / 408 = 0.74 against 568 / 320 = 1.78, so it shrinks to 0.74. An empty
// size answers 1, which avoids dividing by zero, and 0.1 is the floor even when no room is left.
double FlitcastGuideView::scaleToFit(cg::Size size, const cg::Rect& area, double top)
{
    double room = area.height() - top;
    if (size.height <= 0 || size.width <= 0 || (size.height <= room && size.width <= area.width()))
        return 1;
    return std::max(0.1, std::min(room / size.height, area.width() / size.width));
}

void FlitcastGuideView::applyStatusBarOrientation()
{
    // A guide no longer on a window has nothing to follow.
    auto parent = superview();
    if (!parent || !window())
        return;
    // The frame comes first because placeCard works from the guide's bounds.
    setFrame(parent->bounds());
    placeCard();
}

// Finds the card's centre, then applies turn and scale about it. On a phone of 320 by 568, y is
// 284 - 204 + 20 = 100, less 1 after rounding, so the centre is (160, 303) at full size.
void FlitcastGuideView::placeCard()
{
    if (!m_contentView)
        return;
    auto bounds = this->bounds();
    bool pad = dev::Device::current().isPad();
    double x = bounds.midX() - kCardWidth / 2;
    double y = bounds.midY() - kCardHeight / 2 + (pad ? 0 : 20);
    if (pad) {
        x = std::floor(x) - 1;
        y = std::floor(y);
    } else {
        y = std::floor(y) - 1;
    }
    double top = pad ? 0 : kStatusBarHeight;
    double scale = scaleToFit({ kCardWidth, kCardHeight }, bounds, top);
    cg::Point centre { x + kCardWidth / 2, y + kCardHeight / 2 };
    // Centres the card in the space below the status bar when it was shrunk, or when the 20 pt
    // shift pushes it off the bottom. At a height of 430 the scale is 1, but y = 30 would end at
    // 438; the centre becomes 20 + 410 / 2 = 225 and the card ends at 429.
    if (scale < 1 || y + kCardHeight > bounds.maxY())
        centre.y = top + (bounds.height() - top) / 2;
    auto turn = rotationInKeyWindow(ui::Application::sharedApplication().statusBarOrientation());
    // Placed through bounds and centre, not the frame, which under a turn or scale is only the box
    // around the card. Starting from identity lets this run again after each change.
    m_contentView->setTransform(cg::AffineTransform::identity());
    m_contentView->setBounds({ 0, 0, kCardWidth, kCardHeight });
    m_contentView->setCenter(centre);
    m_contentView->setTransform(scale < 1 ? turn.scaled(scale, scale) : turn);
}

void FlitcastGuideView::close()
{
    // A second tap during the fade must not start another fade and removal.
    if (m_closing)
        return;
    m_closing = true;
    // Stopped before the fade, so a turn of the device no longer moves the card while it
    // disappears.
    m_statusBarObserver.remove();
    // Callers keep no reference, so the animation blocks hold the guide until it has left its
    // superview.
    auto self = shared_from_this();
    ui::View::animate(
        kFadeOutDuration, [self] { self->setAlpha(0); }, [self](bool) { self->removeFromSuperview(); });
}
