/*
 * Draws a light box on the application's window, lets the user edit the words of a share item, and
 * posts them to a Weibo service. The view itself is not put on the window: show() adds a separate
 * overlay, and a later pass of the main run loop lays it out and fills in the text. Layout runs
 * again on each status bar change, reusing the parts already made so that typed text survives.
 * Both posting and closing end in removeLightBox(), which fades the overlay out, takes it down and
 * tells the delegate.
 */
#include "exchange/social/QVWeiboComposeView.h"

#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUIConstants.h"
#include "kit/NSString+QVKit.h"
#include "kitui/KitUIOrientation.h"
#include "kitui/QVKitUIConstants.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/SystemNotifications.h"
#include "ui/Window.h"

#include <cmath>

namespace {

constexpr long kCounterLimit = 120;
const cg::Color kLightGray = cg::Color::white(2.0 / 3.0);
const cg::Color kRed = cg::Color(1, 0, 0, 1);

bool isPortrait(ui::InterfaceOrientation orientation)
{
    return orientation == ui::InterfaceOrientation::Portrait
        || orientation == ui::InterfaceOrientation::PortraitUpsideDown;
}

} // namespace

// The number is what remains, and it goes below zero: 100 gives "20", 125 gives "-5".
std::string QVWeiboCounterText(long count) { return ns::format("%ld", kCounterLimit - count); }
// Exactly 120 still fits; 121 is the first count that is over.
bool QVWeiboCounterIsOver(long count) { return count > kCounterLimit; }

std::shared_ptr<QVWeiboComposeView> QVWeiboComposeView::create(QVSocialServiceType type)
{
    return make<QVWeiboComposeView>(ui::Screen::mainScreen().bounds(), type);
}

QVWeiboComposeView::QVWeiboComposeView(const cg::Rect& frame, QVSocialServiceType type)
    : ui::View(frame)
    , m_serviceType(type)
{
}

// The observers are set up here and not in the constructor, because shared_from_this() needs a
// shared pointer that already owns the object. They capture it weakly: the view holds the
// observers, and a strong capture would keep it alive through its own members.
void QVWeiboComposeView::didCreate()
{
    std::weak_ptr<QVWeiboComposeView> weak = std::static_pointer_cast<QVWeiboComposeView>(shared_from_this());
    auto& center = ns::NotificationCenter::defaultCenter();
    m_statusBarObserver = center.addObserver(
        ui::UIApplicationDidChangeStatusBarFrameNotification, {}, nullptr, [weak](const ns::Notification&) {
            if (auto self = weak.lock())
                self->orientationChanged();
        });
    m_keyboardShowObserver
        = center.addObserver(ui::Keyboard::WillShowNotification, {}, nullptr, [weak](const ns::Notification&) {
              if (auto self = weak.lock())
                  self->moveShareBox("up");
          });
    // The box stays up when the keyboard goes: the user is still composing.
    m_keyboardHideObserver
        = center.addObserver(ui::Keyboard::DidHideNotification, {}, nullptr, [](const ns::Notification&) {});
}

void QVWeiboComposeView::setShareItem(const std::shared_ptr<QVSocialItem>& item)
{
    // post() writes the typed text into this copy, so the caller's item keeps its own words.
    m_shareItem = item ? item->copy() : nullptr;
}

void QVWeiboComposeView::show()
{
    // On the application's window: a share sheet that asked for the composer is closing, and its
    // window goes with it.
    auto window = kitui::applicationWindow();
    // The overlay is a square with the screen's height as its side, so a quarter turn about its
    // centre leaves it covering the same area.
    double side = ui::Screen::mainScreen().bounds().size.height;
    if (!m_shareView) {
        m_shareView = ui::View::create({ 0, 0, side, side });
        m_shareView->setBackgroundColor(cg::Color(0, 0, 0, 0.3));
        m_shareView->layer()->setShouldRasterize(true);
        // A rasterized layer is drawn into a bitmap; without the screen's scale that bitmap would
        // look blurred on a high density display.
        m_shareView->layer()->setRasterizationScale(ui::Screen::mainScreen().scale());
        m_shareView->setAlpha(0);
    }
    // After a removal the overlay has no superview, so a second show() puts the same overlay back
    // on the window.
    if (window && m_shareView->superview() != window)
        window->addSubview(m_shareView);
    // This button fills the overlay and closes the composer on a tap outside the box. It is added
    // before buildShareBox() makes the box, so the box lies above it and keeps its own touches.
    if (!m_tap2hide) {
        m_tap2hide = ui::Button::create(m_shareView->bounds());
        m_tap2hide->setTitle(std::string(), ui::ControlStateNormal);
        std::weak_ptr<QVWeiboComposeView> weak = std::static_pointer_cast<QVWeiboComposeView>(shared_from_this());
        m_tap2hide->addTarget(
            this,
            [weak](ui::Control&) {
                if (auto self = weak.lock())
                    self->removeLightBox();
            },
            ui::ControlEventTouchUpInside);
        m_shareView->addSubview(m_tap2hide);
    }
    auto self = std::static_pointer_cast<QVWeiboComposeView>(shared_from_this());
    // The item's words fill the box when it shows; a turn only lays the box out again, so what was
    // typed since stays.
    ns::RunLoop::main()->perform([self] {
        // The order matters: progressRotation() creates the text field, and updateContent()
        // returns at once without one. The strong capture keeps the composer alive until the block
        // has run.
        self->progressRotation();
        self->updateContent();
    });
}

void QVWeiboComposeView::orientationChanged()
{
    auto self = std::static_pointer_cast<QVWeiboComposeView>(shared_from_this());
    ns::RunLoop::main()->perform([self] {
        if (self->m_shareView)
            self->progressRotation();
    });
}

void QVWeiboComposeView::progressRotation()
{
    if (!m_shareView)
        return;
    // A window that took the turned screen's shape holds the overlay upright and as large as itself;
    // one that keeps its portrait shape has the overlay turned, a square that covers it either way.
    auto window = m_shareView->window();
    double side = ui::Screen::mainScreen().bounds().size.height;
    // The previous turn is undone before the frame is set, because a view's frame is not
    // meaningful while it is rotated.
    m_shareView->setTransform(cg::AffineTransform::identity());
    m_shareView->setFrame(isWindowTurned() ? window->bounds() : cg::Rect { 0, 0, side, side });
    if (m_tap2hide)
        m_tap2hide->setFrame(m_shareView->bounds());
    // A window that took the landscape shape reports Portrait here, so its overlay gets angle 0
    // and stays upright. In a window that kept its portrait shape, the overlay is turned by a
    // quarter or a half to follow the device.
    double angle = 0;
    switch (kitui::orientationForWindow(window.get())) {
    case ui::InterfaceOrientation::Portrait:
        angle = 0;
        break;
    case ui::InterfaceOrientation::PortraitUpsideDown:
        angle = M_PI;
        break;
    case ui::InterfaceOrientation::LandscapeLeft:
        angle = M_PI / 2;
        m_isLandscape = true;
        break;
    case ui::InterfaceOrientation::LandscapeRight:
        angle = -M_PI / 2;
        m_isLandscape = true;
        break;
    }
    m_shareView->setTransform(cg::AffineTransform::rotation(angle));
    bool wasMovedUp = m_isBoxMovedUp;
    // The landscape flag must be settled before buildShareBox() and moveShareBox() run, since both
    // choose their numbers by it.
    detectLandscape();
    buildShareBox();
    // Laid out afresh, the box is in its resting place; when it was up, it goes up again.
    m_isBoxMovedUp = false;
    updateShareBox();
    if (wasMovedUp)
        moveShareBox("up");
}

// The window counts as turned when the status bar is in landscape while the window's own
// orientation still reads as portrait. A true answer also means that there is a window, which
// progressRotation() relies on when it takes the window's bounds.
bool QVWeiboComposeView::isWindowTurned() const
{
    auto window = m_shareView ? m_shareView->window() : nullptr;
    return window && ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation())
        && kitui::orientationForWindow(window.get()) == ui::InterfaceOrientation::Portrait;
}

void QVWeiboComposeView::detectLandscape()
{
    // Anything but the two portrait orientations counts as landscape.
    m_isLandscape = !isPortrait(ui::Application::sharedApplication().statusBarOrientation());
}

// Creates each part on the first call and afterwards only sets frames and pictures. This always
// puts the box in its resting place, so a box that was raised has to be raised again by the
// caller.
void QVWeiboComposeView::buildShareBox()
{
    auto screen = ui::Screen::mainScreen().bounds().size;
    double W = screen.width, H = screen.height;
    cg::Rect frame;
    std::string background;
    cg::Rect titleFrame;
    if (!m_isLandscape) {
        // Centred on the screen: on 320 by 568 the box starts at x 22.5 and y 174.
        frame = { (W - 275) / 2, (H - 220) / 2, 275, 220 };
        background = "BackgroundShareSina";
        titleFrame = { 15, 15, 240, 20 };
    } else {
        bool right
            = ui::Application::sharedApplication().statusBarOrientation() == ui::InterfaceOrientation::LandscapeRight;
        // The box's y is measured in the overlay, before any turn. Take a 320 by 568 screen with
        // the 568 square: turned by -90 degrees, the window shows y 0 to 320, so (320 - 140) / 2 =
        // 90 centres the box. Turned by +90 degrees, it shows y 248 to 568, and the box at 320
        // ends at 460, inside that strip. An overlay that stands upright in a turned window uses
        // the centred value too.
        double y = right || isWindowTurned() ? (W - 140) / 2 : (H == 568 ? 320 : 240);
        frame = { (H - 450) / 2, y, 450, 140 };
        background = "BackgroundShareSinaLandscape";
        titleFrame = { 15, 7, 240, 20 };
    }
    if (!m_shareBox) {
        m_shareBox = ui::View::create(frame);
        m_shareBox->setBackgroundColor(cg::Color::clear());
        m_shareView->addSubview(m_shareBox);
    } else {
        m_shareBox->setFrame(frame);
    }
    if (!m_shareBoxBg) {
        m_shareBoxBg = ui::ImageView::create(m_shareBox->bounds());
        m_shareBox->addSubview(m_shareBoxBg);
    }
    m_shareBoxBg->setFrame(m_shareBox->bounds());
    m_shareBoxBg->setImage(QVSocialUIConstants::imageNamed(background));
    if (!m_shareBoxTitle) {
        m_shareBoxTitle = ui::Label::create(titleFrame);
        m_shareBoxTitle->setFont(cg::Font::boldSystemFont(15));
        m_shareBoxTitle->setTextAlignment(cg::TextAlignment::Left);
        m_shareBoxTitle->setTextColor(cg::Color::whiteColor());
        m_shareBoxTitle->setShadowColor(cg::Color::white(0.5));
        m_shareBoxTitle->setShadowOffset({ 0, 1 });
        m_shareBoxTitle->setBackgroundColor(cg::Color::clear());
        m_shareBox->addSubview(m_shareBoxTitle);
    }
    m_shareBoxTitle->setFrame(titleFrame);
    if (!m_imgBoxClose) {
        m_imgBoxClose = ui::Button::create();
        m_imgBoxClose->setImage(QVSocialUIConstants::imageNamed("IconShareClose"), ui::ControlStateNormal);
        m_imgBoxClose->setAccessibilityLabel(QVKitUIConstants::localizedString("Close"));
        std::weak_ptr<QVWeiboComposeView> weak = std::static_pointer_cast<QVWeiboComposeView>(shared_from_this());
        m_imgBoxClose->addTarget(
            this,
            [weak](ui::Control&) {
                if (auto self = weak.lock())
                    self->removeLightBox();
            },
            ui::ControlEventTouchUpInside);
        m_shareBox->addSubview(m_imgBoxClose);
    }
    // The button hangs 10 points over the top right corner: in the 275 wide box it spans x 255 to
    // 285 and y -10 to 20.
    m_imgBoxClose->setFrame({ frame.size.width - 20, -10, 30, 30 });
}

// The text field and its companions are made only for the two Weibo services, and only while the
// service is available. Otherwise the box still fades in, with its background and close button
// alone.
void QVWeiboComposeView::updateShareBox()
{
    if ((m_serviceType == QVSocialServiceTypeSinaWeibo || m_serviceType == QVSocialServiceTypeTencentWeibo)
        && QVSocial::isServiceAvailable(m_serviceType))
        showTweetBox();
    showShareBox();
}

void QVWeiboComposeView::showShareBox()
{
    // The overlay starts at alpha 0 and is back at 0 after removeLightBox(), so each show() fades
    // it in. On a turn it is normally at 1 already and nothing visible changes.
    auto overlay = m_shareView;
    ui::View::animate(0.3, [overlay] { overlay->setAlpha(1); });
}

void QVWeiboComposeView::showTweetBox()
{
    m_shareBoxTitle->setText(QVSocialUIConstants::localizedString("Share Makes a Better World"));
    bool landscape = m_isLandscape;
    // Picks one of two fixed frames, in the box's coordinates: the first for the 275 by 220
    // portrait box, the second for the 450 by 140 landscape one.
    auto place = [landscape](const std::shared_ptr<ui::View>& view, cg::Rect portrait, cg::Rect wide) {
        view->setFrame(landscape ? wide : portrait);
    };
    std::weak_ptr<QVWeiboComposeView> weak = std::static_pointer_cast<QVWeiboComposeView>(shared_from_this());
    if (!m_tweetField) {
        m_tweetField = ui::TextView::create();
        m_tweetField->setBackgroundColor(cg::Color(0, 0, 0, 0.5));
        m_tweetField->setTextColor(cg::Color::whiteColor());
        m_tweetField->setFont(cg::Font::systemFont(12));
        m_tweetField->setKeyboardAppearance(ui::KeyboardAppearance::Dark);
        m_tweetField->setEditable(true);
        m_tweetField->setScrollsToTop(false);
        m_tweetField->setEnablesReturnKeyAutomatically(true);
        // The field is owned by this view, so it gets only a weak pointer back; a strong one would
        // form a cycle.
        m_tweetField->setDelegate(
            std::weak_ptr<ui::TextViewDelegate>(std::static_pointer_cast<QVWeiboComposeView>(shared_from_this())));
        m_shareBox->addSubview(m_tweetField);
    }
    place(m_tweetField, { 20, 50, 235, 110 }, { 15, 30, 415, 60 });
    if (!m_imageAttached) {
        m_imageAttached = ui::ImageView::create(QVSocialUIConstants::imageNamed("IconImgAttached"));
        m_shareBox->addSubview(m_imageAttached);
    }
    place(m_imageAttached, { 20, 170, 35, 35 }, { 15, 95, 35, 35 });
    if (!m_tweetCount) {
        m_tweetCount = ui::Label::create();
        m_tweetCount->setFont(cg::Font::systemFont(10));
        m_tweetCount->setTextAlignment(cg::TextAlignment::Right);
        m_tweetCount->setTextColor(kLightGray);
        m_tweetCount->setShadowColor(cg::Color::black());
        m_tweetCount->setShadowOffset({ 0, 1 });
        m_tweetCount->setBackgroundColor(cg::Color::clear());
        m_shareBox->addSubview(m_tweetCount);
    }
    // The counter sits in the bottom right corner of the text field and is added after it, so it
    // draws on top. In portrait the field ends at x 255 and y 160, the counter at 250 and 160.
    place(m_tweetCount, { 205, 150, 45, 10 }, { 380, 80, 45, 10 });
    if (!m_submitBtn) {
        m_submitBtn = ui::Button::create();
        m_submitBtn->setImage(QVSocialUIConstants::imageNamed("ButtonShareSubmit"), ui::ControlStateNormal);
        // The button is a picture alone: the label is how a screen reader (or a script) names it.
        m_submitBtn->setAccessibilityLabel(QVSocialUIConstants::localizedString("Send"));
        m_submitBtn->addTarget(
            this,
            [weak](ui::Control&) {
                if (auto self = weak.lock())
                    self->post();
            },
            ui::ControlEventTouchUpInside);
        m_shareBox->addSubview(m_submitBtn);
    }
    place(m_submitBtn, { 157, 170, 104, 35 }, { 332, 95, 104, 35 });
    // The close button stays on top of the parts.
    if (m_imgBoxClose)
        m_shareBox->bringSubviewToFront(m_imgBoxClose.get());
}

void QVWeiboComposeView::updateContent()
{
    if (!m_tweetField)
        return;
    std::string text;
    if (m_shareItem) {
        // A raw caption is taken alone, even when it is empty. Without one, title "A" and caption
        // "B" become "A - B".
        if (m_shareItem->captionRaw())
            text = *m_shareItem->captionRaw();
        else
            text = joinedStringWithString(m_shareItem->title(), m_shareItem->caption(), " - ").value_or("");
    }
    m_tweetField->setText(text);
    // Setting the text from code is not an edit by the user, so the counter is refreshed here and
    // not left to textViewDidChange().
    updateCounter();
    auto first = m_shareItem ? m_shareItem->firstAttachment() : nullptr;
    // The mark appears only when the first attachment is an image with a URL or data behind it; a
    // picture further down the list does not count.
    bool picture = first && first->type() == QVSocialAttachmentTypeImage && (first->URL() || first->data());
    if (m_imageAttached)
        m_imageAttached->setAlpha(picture ? 1 : 0);
    // Focus brings up the keyboard, whose notification then moves the box up.
    m_tweetField->becomeFirstResponder();
}

void QVWeiboComposeView::updateCounter()
{
    if (!m_tweetCount || !m_tweetField)
        return;
    // The length is in UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two.
    long count = static_cast<long>(ns::utf16Length(m_tweetField->text()));
    m_tweetCount->setText(QVWeiboCounterText(count));
    m_tweetCount->setTextColor(QVWeiboCounterIsOver(count) ? kRed : kLightGray);
}

void QVWeiboComposeView::textViewDidChange(ui::TextView&) { updateCounter(); }

void QVWeiboComposeView::moveShareBox(const std::string& direction)
{
    if (!m_shareBox)
        return;
    // The way down must use the same distance as the way up. That holds across a turn because
    // progressRotation() first returns the box to rest and then raises it by the new orientation's
    // distance.
    double distance = m_isLandscape ? 75 : 90;
    bool up = direction == "up";
    // The keyboard can announce itself repeatedly while it is up; without this test each notice
    // would lift the box further. Any direction other than "up" means down.
    if (up == m_isBoxMovedUp)
        return;
    auto box = m_shareBox;
    auto frame = box->frame();
    frame.origin.y += up ? -distance : distance;
    ui::View::animate(0.3, [box, frame] { box->setFrame(frame); });
    // The flag changes at once, not when the animation ends, so a second call during the 0.3
    // seconds is already measured against the new state.
    m_isBoxMovedUp = up;
}

void QVWeiboComposeView::post()
{
    auto item = m_shareItem ? m_shareItem : QVSocialItem::create();
    std::string text = m_tweetField ? m_tweetField->text() : std::string();
    // The text goes back where updateContent() took it from. Without a raw caption the field
    // already holds title and caption joined, so the title is cleared; left in place, it would be
    // posted twice.
    if (item->captionRaw()) {
        item->setCaptionRaw(text);
    } else {
        item->setTitle(std::nullopt);
        item->setCaption(text);
    }
    auto type = m_serviceType;
    // The blocks hold the item and the service type but not the composer, which starts closing
    // right after this call and may be gone when the result arrives.
    QVSocial::postItem(
        item, type, [item, type] { QVSocial::postResultNotification(true, type, item); },
        [item, type](const std::optional<ns::Error>&) { QVSocial::postResultNotification(false, type, item); });
    removeLightBox();
}

void QVWeiboComposeView::removeLightBox()
{
    if (m_tweetField)
        m_tweetField->resignFirstResponder();
    if (!m_shareView)
        return;
    // The completion block holds the composer strongly, so it lives through the fade even if its
    // owner lets go, and removeLBView() still runs.
    auto self = std::static_pointer_cast<QVWeiboComposeView>(shared_from_this());
    auto overlay = m_shareView;
    ui::View::animate(
        0.3, [overlay] { overlay->setAlpha(0); }, [self](bool) { self->removeLBView(); });
}

void QVWeiboComposeView::removeLBView()
{
    // The delegate may drop the last reference to the composer in its callback; this local one
    // keeps the object alive until the method returns.
    auto self = std::static_pointer_cast<QVWeiboComposeView>(shared_from_this());
    // The overlay leaves the window but stays in m_shareView with its parts, ready for another
    // show().
    if (m_shareView)
        m_shareView->removeFromSuperview();
    if (auto delegate = m_delegate.lock())
        delegate->weiboComposeViewDidRemove(*this);
}
