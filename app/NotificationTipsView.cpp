/*
 * Builds a one-line invitation bar with a close button inside it, and retires the bar once it has
 * been used. Set-up runs in didCreate, which also subscribes to status bar frame changes so that
 * the bar is placed anew in its superview. A tap on the bar goes through handleTap to close and
 * then to didTapped, while the inner button goes to close alone. close stores the shown flag,
 * fades the bar out, removes it and reports through didClose.
 */
#include "app/NotificationTipsView.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "ui/Application.h"
#include "ui/Label.h"
#include "ui/SystemNotifications.h"

#include <algorithm>
#include <cmath>

std::shared_ptr<NotificationTipsView> NotificationTipsView::create(const cg::Rect& frame)
{
    return make<NotificationTipsView>(frame);
}

NotificationTipsView::NotificationTipsView(const cg::Rect& frame)
    : ui::Button({ frame.x(), frame.y(), kWidth, kHeight })
{
}

NotificationTipsView::~NotificationTipsView()
{
    // shared_from_this cannot be used during destruction, so the observer is named by its bare
    // address. The handler registered in didCreate holds a raw pointer and must not outlive the
    // view.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

// Work that needs shared_from_this is done here, since no shared_ptr owns the object yet while its
// constructor runs.
void NotificationTipsView::didCreate()
{
    ui::Button::didCreate();
    auto self = std::static_pointer_cast<NotificationTipsView>(shared_from_this());
    ns::NotificationCenter::defaultCenter().addObserver(
        self, [raw = self.get()](const ns::Notification&) { raw->handleStatusBarChange(); },
        ui::UIApplicationDidChangeStatusBarFrameNotification);
    setTitle(ns::localizedString("NotificationGuideViewTitle"), ui::ControlStateNormal);
    titleLabel()->setFont(cg::Font::systemFont(14));
    // The bar's width is fixed and a translation may be longer than it: the title shrinks to fit
    // on its line rather than losing words.
    titleLabel()->setAdjustsFontSizeToFitWidth(true);
    titleLabel()->setMinimumFontSize(10);
    titleLabel()->setLineBreakMode(cg::LineBreakMode::TruncateTail);
    setTitleColor(cg::Color::white(0.25), ui::ControlStateNormal);
    setTitleShadowColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    titleLabel()->setShadowOffset({ 0, -0.5 });
    setBackgroundImage(cg::Image::named("btn_notification_tips_normal"), ui::ControlStateNormal);
    setBackgroundImage(cg::Image::named("btn_notification_tips_highlighted"), ui::ControlStateHighlighted);
    if (!cg::Image::named("btn_notification_tips_normal"))
        setBackgroundColor(cg::Color(1, 0.95, 0.7, 1));
    setContentHorizontalAlignment(ui::ContentHorizontalAlignment::Left);
    // The title spans x from 14 to 311 - 46 = 265, and the close button starts at 311 - 22 - 23 =
    // 266, so the two do not overlap.
    setTitleEdgeInsets({ 0, 14, 0, 46 });
    std::weak_ptr<NotificationTipsView> weak = self;
    addTarget(
        this,
        [weak](ui::Control&) {
            if (auto tip = weak.lock())
                tip->handleTap();
        },
        ui::ControlEventTouchUpInside);
    m_closeButton = ui::Button::create({ kWidth - 22 - kHeight / 2, 0, kHeight, kHeight });
    m_closeButton->setAccessibilityLabel(ns::localizedString("NotificationTipsCloseLabel"));
    m_closeButton->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto tip = weak.lock())
                tip->close();
        },
        ui::ControlEventTouchUpInside);
    addSubview(m_closeButton);
}

void NotificationTipsView::handleTap()
{
    // Without a didTapped handler a tap does nothing: the bar stays up and the shown flag is not
    // written.
    if (!didTapped)
        return;
    close();
    didTapped(*this);
}

void NotificationTipsView::close()
{
    // A second call during the fade would start another animation and report didClose twice.
    if (m_closing)
        return;
    m_closing = true;
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setBool(true, kHasBeenShowKey);
    defaults.synchronize();
    // The animation blocks share ownership of the bar, so it is still alive for didClose after its
    // superview lets go of it.
    auto self = std::static_pointer_cast<NotificationTipsView>(shared_from_this());
    ui::View::animate(
        kFadeDuration, [self] { self->setAlpha(0); },
        [self](bool) {
            self->removeFromSuperview();
            if (self->didClose)
                self->didClose(*self);
        });
}

void NotificationTipsView::handleStatusBarChange()
{
    auto parent = superview();
    if (!parent)
        return;
    auto orientation = ui::Application::sharedApplication().statusBarOrientation();
    auto bounds = parent->bounds();
    // The window is laid out the way the screen is seen, so the bar never turns itself: on the pad
    // (always landscape) and on a phone held upright it lies across the foot of the window.
    setTransform(cg::AffineTransform::identity());
    if (dev::Device::current().isPad()) {
        setCenter({ bounds.width() / 2, bounds.height() - kPadFootInset });
    } else if (!ui::isLandscape(orientation)) {
        setCenter({ bounds.width() / 2, bounds.height() - 80 });
    } else {
        // 40 points above the bottom of the landscape screen, whichever way the host's frame is kept.
        auto frame = parent->frame();
        // A host frame of 320 x 480 and one of 480 x 320 give the same centre, (240, 280).
        setCenter({ std::max(frame.width(), frame.height()) / 2, std::min(frame.width(), frame.height()) - 40 });
    }
}
