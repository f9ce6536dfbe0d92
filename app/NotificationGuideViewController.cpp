/*
 * Shows a guide card over a dimmed screen, with three step pictures, a button for more, an OK
 * button and a close button in the corner. Loading builds the views, records that the guide has
 * been shown and, on the pad, starts listening for status bar changes. Layout passes and pad
 * rotations both end in centreCard(), which places the card and then the close button from the
 * card's frame. The guide never dismisses itself: the buttons report through needClosed and
 * needShowMore, which the owner sets.
 */
#include "app/NotificationGuideViewController.h"

#include "app/NotificationTipsView.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "exchange/social/QVShareKit.h"
#include "model/SettingsKeys.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SystemNotifications.h"

#include <algorithm>

namespace {

// The guide's content: the card and its close button keep to the middle of whatever room the
// content is given.
class GuideContentView final : public ui::View {
public:
    static std::shared_ptr<GuideContentView> create(const cg::Rect& frame) { return make<GuideContentView>(frame); }

    // Lets the guide place its card on each layout pass without this view knowing its controller.
    std::function<void()> didLayOut;

    void layoutSubviews() override
    {
        if (didLayOut)
            didLayOut();
    }

protected:
    friend class ui::View;
    using ui::View::View;
};

std::shared_ptr<ui::Button> guideButton(const cg::Rect& frame, const char* normal, const char* highlighted)
{
    auto button = ui::Button::create(frame);
    button->setBackgroundImage(cg::Image::named(normal), ui::ControlStateNormal);
    button->setBackgroundImage(cg::Image::named(highlighted), ui::ControlStateHighlighted);
    return button;
}

} // namespace

NotificationGuideViewController::~NotificationGuideViewController()
{
    // The pad's observer calls back through a raw pointer, so it must be removed before the guide
    // is gone. The removal also runs on the phone, where no observer was added.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

void NotificationGuideViewController::viewDidLoad()
{
    // The views come first because turnContentView() below returns early while the card is
    // missing.
    buildSubviews();
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    // The guide counts as shown once it loads, not when it is closed, so one that is cut short is
    // recorded too.
    defaults.setBool(true, NotificationTipsView::kHasBeenShowKey);
    defaults.synchronize();
    if (dev::Device::current().isPad()) {
        auto self = std::static_pointer_cast<NotificationGuideViewController>(shared_from_this());
        // The callback captures a raw pointer because an owning one would keep the guide alive for
        // as long as it stays registered, and the destructor that removes it would not run.
        ns::NotificationCenter::defaultCenter().addObserver(
            self, [raw = self.get()](const ns::Notification&) { raw->turnContentView(); },
            ui::UIApplicationDidChangeStatusBarFrameNotification);
        // The first fit is made by hand, since the notification tells only of later changes.
        turnContentView();
    }
}

void NotificationGuideViewController::turnContentView()
{
    if (!m_contenView || !m_card)
        return;
    // The pad's window turns with the interface and takes the turned size, so the content keeps
    // upright in it: the guide fills the window again and the card and its close button come back
    // to the middle of the screen as the user now holds it.
    auto& root = view();
    // While the view loads it may have no superview yet; it then keeps its present size and only
    // the content is fitted to it.
    if (auto parent = root->superview())
        root->setFrame(parent->bounds());
    auto size = root->bounds().size;
    // The transform is reset before the frame is set: in UIKit's geometry a frame is reliable only
    // under the identity transform.
    m_contenView->setTransform(cg::AffineTransform::identity());
    m_contenView->setFrame({ 0, 0, size.width, size.height });
    centreCard();
}

void NotificationGuideViewController::centreCard()
{
    // A layout pass can arrive before the close button exists, because the layout callback is set
    // earlier than the button in buildSubviews().
    if (!m_contenView || !m_card || !m_closeButton)
        return;
    auto size = m_contenView->bounds().size;
    // A screen lower than the card (a turned phone) shows its top, where the close button hangs, and
    // lets the foot of its picture run off: the buttons end above it.
    auto cardSize = m_card->bounds().size;
    // With a card 330 points high, a height of 480 puts the centre at 240 and the top at 75. A
    // height of 320 is raised to 330, so the centre is 165 and the top stays at 0.
    m_card->setCenter({ size.width / 2, std::max(size.height, cardSize.height) / 2 });
    auto card = m_card->frame();
    // The button is 37 points wide but starts 30 before the card's right edge, so it sticks out by
    // 7. On a 320-point screen a 306-point card ends at 313 and the button at 320.
    m_closeButton->setFrame({ card.x() + card.width() - 30, card.y(), 37, 39 });
}

void NotificationGuideViewController::buildSubviews()
{
    auto& root = view();
    auto size = root->bounds().size;
    auto dimming = ui::View::create({ 0, 0, size.width, size.height });
    dimming->setBackgroundColor(cg::Color(0, 0, 0, 0.5));
    dimming->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    // Added before the content, so the dimming lies beneath the card.
    root->addSubview(dimming);
    m_contenView = GuideContentView::create({ 0, 0, size.width, size.height });
    m_contenView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    root->addSubview(m_contenView);

    auto cardImage = cg::Image::named("bg_notification_guide");
    // Without the picture the card takes a fixed size and a nearly white background, which still
    // leaves room for the buttons placed further down.
    cg::Size cardSize = cardImage ? cardImage->size() : cg::Size { 306, 330 };
    auto card = ui::ImageView::create(cg::Rect { 0, 0, cardSize.width, cardSize.height });
    card->setImage(cardImage);
    if (!cardImage)
        card->setBackgroundColor(cg::Color::white(0.97));
    card->setCenter({ size.width / 2, size.height / 2 });
    // Image views in UIKit ignore touches by default, and that would cut off the buttons inside
    // the card as well.
    card->setUserInteractionEnabled(true);
    m_contenView->addSubview(card);
    m_card = card;
    auto cardFrame = card->frame();

    // The guide owns the views and the views own these handlers, so a shared pointer captured here
    // would form a cycle and the guide would never be freed.
    std::weak_ptr<NotificationGuideViewController> weak
        = std::static_pointer_cast<NotificationGuideViewController>(shared_from_this());
    std::static_pointer_cast<GuideContentView>(m_contenView)->didLayOut = [weak] {
        if (auto guide = weak.lock())
            guide->centreCard();
    };
    auto onClose = [weak](ui::Control&) {
        if (auto guide = weak.lock())
            guide->close();
    };
    // The same placement as in centreCard(); a change to one has to be made in the other.
    auto closeButton = guideButton({ cardFrame.x() + cardFrame.width() - 30, cardFrame.y(), 37, 39 },
        "btn_notification_guide_colse_normal", "btn_notification_guide_colse_highlighted");
    closeButton->setAccessibilityLabel(ns::localizedString("NotificationGuideCloseLabel"));
    closeButton->addTarget(this, onClose, ui::ControlEventTouchUpInside);
    // The button belongs to the content view, not to the card: the part that sticks out beyond the
    // card would get no touches as the card's subview.
    m_contenView->addSubview(closeButton);
    m_closeButton = closeButton;

    double y = 0;
    double stepX[3] = { 0, 4, 0 };
    const char* stepKeys[3] = { "NotificationGuideViewControllerStep1ImageName",
        "NotificationGuideViewControllerStep2ImageName", "NotificationGuideViewControllerStep3ImageName" };
    // Each step starts where the one before it ends: heights of 80 and 90 would put the three at
    // 0, 80 and 170. The picture names come from the localized strings, so they can differ by
    // language.
    for (int i = 0; i < 3; ++i) {
        auto picture = cg::Image::named(ns::localizedString(stepKeys[i]));
        auto step = ui::ImageView::create(picture);
        step->setFrame({ stepX[i], y, step->frame().width(), step->frame().height() });
        y += step->frame().height();
        card->addSubview(step);
    }

    // The two buttons sit side by side: this one spans 10 to 153, where the OK button begins. Both
    // end at 318, inside the 330-point fallback card.
    auto more = guideButton(
        { 10, 264, 143, 54 }, "btn_notification_guide_white_normal", "btn_notification_guide_white_highlighted");
    more->setTitle(ns::localizedString("NotificationGuideViewControllerShowMoreButtonTitle"), ui::ControlStateNormal);
    more->setTitleColor(cg::Color::white(0.5), ui::ControlStateNormal);
    more->titleLabel()->setFont(cg::Font::boldSystemFont(16));
    more->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto guide = weak.lock())
                guide->showMore();
        },
        ui::ControlEventTouchUpInside);
    card->addSubview(more);
    m_okButton = guideButton(
        { 153, 264, 143, 54 }, "btn_notification_guide_yellow_normal", "btn_notification_guide_yellow_highlighted");
    m_okButton->setTitle(ns::localizedString("NotificationGuideViewControllerOkeyButtonTitle"), ui::ControlStateNormal);
    m_okButton->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    // If the button pictures are missing, plain colours keep the buttons visible; the white title
    // would otherwise have nothing behind it.
    if (!cg::Image::named("btn_notification_guide_yellow_normal"))
        m_okButton->setBackgroundColor(cg::Color(0.95, 0.7, 0.1, 1));
    if (!cg::Image::named("btn_notification_guide_white_normal"))
        more->setBackgroundColor(cg::Color::white(0.9));
    m_okButton->titleLabel()->setFont(cg::Font::boldSystemFont(16));
    // OK and the corner button share one handler, so both end in close().
    m_okButton->addTarget(this, onClose, ui::ControlEventTouchUpInside);
    card->addSubview(m_okButton);
}

// Asks the owner to take the guide away, and does nothing if no handler is set. The caller's
// locked pointer keeps the guide alive even if the owner releases it during the call.
void NotificationGuideViewController::close()
{
    if (needClosed)
        needClosed(*this);
}

void NotificationGuideViewController::showMore()
{
    // If no address is stored, an empty string goes to the player, and needShowMore is called just
    // the same.
    auto url = ns::UserDefaults::standardUserDefaults().stringForKey(VeltraneNotificationGuideVideoURLKey);
    QVShareKit::sharedManager().playVideoWithURL(url.value_or(""), shared_from_this());
    if (needShowMore)
        needShowMore(*this);
}

// Gives the same answer as supportedInterfaceOrientations() in the older per-orientation form: any
// on the pad, upright portrait only on the phone. The two have to change together.
bool NotificationGuideViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return dev::Device::current().isPad() || orientation == ui::InterfaceOrientation::Portrait;
}

unsigned NotificationGuideViewController::supportedInterfaceOrientations()
{
    return dev::Device::current().isPad() ? ui::InterfaceOrientationMaskAll : ui::InterfaceOrientationMaskPortrait;
}
