/*
 * Lays out the donation page by hand, with separate measures for phone and pad, and ties its
 * buttons to PurchaseManager. viewDidLoad builds from top to bottom, placing the product row by
 * the measured height of the texts above it, then subscribes to the success notification and fills
 * the badges. A tap goes through donate to the configured identifier and buyFeature; once the
 * purchase is counted, the notification leads to updateBadge, which rereads the stored counts. The
 * product numbers 1 to 3 tie together tags, picture names, configuration keys and, less one, the
 * array slots.
 */
#include "screens/more/QVDonateViewController.h"

#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "kit/QVConfig.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVNavHeaderView.h"
#include "ns/Format.h"
#include "ns/OperationQueue.h"
#include "screens/more/PurchaseManager.h"
#include "screens/more/QVMoreHeaderView.h"
#include "ui/BarItems.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"

namespace {

using dev::isPad;
// With this display type the left button reads Back and dismiss pops the page; with any other type
// it reads Close and dismiss closes the presentation.
constexpr unsigned kDonateDisplayTypePushed = 100;

// Answers null outside 1 to 3. donate checks for that because its tag comes from the caller, while
// updateBadge passes nothing but 1 to 3.
const char* configKey(int product)
{
    switch (product) {
    case 1:
        return QVAppKitDonatePurchase1ProductID;
    case 2:
        return QVAppKitDonatePurchase2ProductID;
    case 3:
        return QVAppKitDonatePurchase3ProductID;
    default:
        return nullptr;
    }
}

std::shared_ptr<ui::Label> sizedLabel(const std::string& text, const cg::Font& font, const cg::Rect& frame)
{
    auto label = ui::Label::create(frame);
    label->setFont(font);
    label->setText(text);
    label->setBackgroundColor(cg::Color::clear());
    return label;
}

} // namespace

void QVDonateViewController::viewDidLoad()
{
    // The closures below are stored in the screen's own buttons and in the notification centre. A
    // strong pointer in them would keep the screen alive through its own views.
    std::weak_ptr<QVDonateViewController> weakSelf
        = std::static_pointer_cast<QVDonateViewController>(shared_from_this());
    auto& root = view();
    bool pad = isPad();
    if (navigationController()) {
        bool pushed = m_displayType == kDonateDisplayTypePushed;
        auto item = qv_barButtonItemWithTitle(
            qv_navigationBarOf(*this), QVKitUIConstants::localizedString(pushed ? "Back" : "Close"),
            [weakSelf] {
                if (auto screen = weakSelf.lock())
                    screen->dismiss();
            },
            pushed);
        qv_setLeftBarButtonItemWithLayoutFix(*navigationItemPointer(), item);
        setTitle(QVAppKitConstants::localizedString("Donate"));
    }

    m_scrollView = ui::ScrollView::create(root->bounds());
    m_scrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    m_scrollView->setContentSize(m_scrollView->bounds().size);
    if (auto pattern = QVAppKitConstants::imageNamed("BackgroundPattern"))
        m_scrollView->setBackgroundColor(cg::Color::pattern(pattern));
    else
        m_scrollView->setBackgroundColor(cg::Color::white(0.96));
    root->addSubview(m_scrollView);
    if (auto mark = QVAppKitConstants::imageNamed("IconDonateMark")) {
        auto markView = ui::ImageView::create(mark);
        // The mark hangs from the right edge and 5 points above the top: in a view 320 wide, a
        // mark 60 wide starts at 260. The flexible left margin keeps it at that edge when the
        // width changes.
        markView->setFrame(
            { root->bounds().size.width - mark->size().width, -5, mark->size().width, mark->size().height });
        markView->setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleBottomMargin);
        m_scrollView->addSubview(markView);
    }

    // The offset is added to the title and the description only; everything further down follows
    // because it is measured from the description's bottom.
    double y0 = m_donateViewOffset;
    auto title
        = sizedLabel(QVAppKitConstants::localizedString("Sponsor Project"), cg::Font::boldSystemFont(pad ? 20 : 14),
            pad ? cg::Rect { 55, y0 + 140, 440, 30 } : cg::Rect { 25, y0 + 10, 270, 20 });
    m_scrollView->addSubview(title);
    auto description
        = sizedLabel(QVAppKitConstants::localizedString("Sponsor Project Desc"), cg::Font::systemFont(pad ? 16 : 13),
            pad ? cg::Rect { 55, y0 + 180, 440, 30 } : cg::Rect { 25, y0 + 35, 275, 90 });
    description->setTextColor(cg::Color(0.5, 0.5, 0.5));
    description->setNumberOfLines(0);
    {
        // Sized to fit within its width.
        auto frame = description->frame();
        // The generous height leaves the width as the limit, so the text wraps and reports the
        // height it needs. On the phone with no offset, a text 48 high runs from 35 to 83 and the
        // next label starts at 103.
        auto fit = description->sizeThatFits({ frame.size.width, 10000 });
        frame.size.height = fit.height;
        description->setFrame(frame);
    }
    m_scrollView->addSubview(description);
    m_productTitleLabel
        = sizedLabel(QVAppKitConstants::localizedString("I want to donate"), cg::Font::boldSystemFont(pad ? 20 : 13),
            { pad ? 55.0 : 25.0, description->frame().maxY() + 20, pad ? 440.0 : 270.0, pad ? 30.0 : 20.0 });
    {
        auto frame = m_productTitleLabel->frame();
        frame.size.height = m_productTitleLabel->sizeThatFits({ frame.size.width, 10000 }).height;
        m_productTitleLabel->setFrame(frame);
    }
    m_scrollView->addSubview(m_productTitleLabel);

    double y = m_productTitleLabel->frame().maxY() + 10;
    // The bool picks the row, phone first and pad second. Phone columns are 92 apart for icons 84
    // wide, leaving gaps of 8; pad columns are 150 apart for icons 133 wide, leaving gaps of 17.
    const double xs[2][3] = { { 26, 118, 210 }, { 55, 205, 355 } };
    for (int product = 1; product <= 3; ++product) {
        double x = xs[pad][product - 1];
        auto icon = ui::Button::create(pad ? cg::Rect { x, y, 133, 128 } : cg::Rect { x, y, 84, 81 });
        icon->setImage(QVAppKitConstants::imageNamed(ns::format("IconIAP%d", product)), ui::ControlStateNormal);
        icon->setImage(
            QVAppKitConstants::imageNamed(ns::format("IconIAP%dPress", product)), ui::ControlStateHighlighted);
        auto second = ui::Button::create(pad ? cg::Rect { x, y + 140, 133, 45 } : cg::Rect { x, y + 90, 84, 30 });
        second->setImage(QVAppKitConstants::imageNamed(ns::format("ButtonIAP%d", product)), ui::ControlStateNormal);
        second->setImage(
            QVAppKitConstants::imageNamed(ns::format("ButtonIAP%dPress", product)), ui::ControlStateHighlighted);
        // The icon and the button below it do the same thing. The product number is captured by
        // value, so each closure keeps its own after the loop moves on.
        for (auto* button : { icon.get(), second.get() }) {
            button->setTag(product);
            button->setAccessibilityLabel(ns::format(QVAppKitConstants::localizedString("Donate %d"), product));
            button->addTarget(
                this,
                [weakSelf, product](ui::Control&) {
                    if (auto screen = weakSelf.lock())
                        screen->donate(product);
                },
                ui::ControlEventTouchUpInside);
        }
        // The badge is a child of the icon, so this frame is relative to the icon. On the phone it
        // spans 70 to 90 across an icon 84 wide, standing out 6 points to the right and 10 above.
        auto badge = ui::Button::create(pad ? cg::Rect { 120, 95, 20, 20 } : cg::Rect { 70, -10, 20, 20 });
        // Lets a touch on the badge reach the icon beneath it, so that it still donates.
        badge->setUserInteractionEnabled(false);
        badge->titleLabel()->setFont(cg::Font::systemFont(13));
        badge->titleLabel()->setTextAlignment(cg::TextAlignment::Center);
        badge->setTitleColor(cg::Color::white(1), ui::ControlStateNormal);
        badge->setBackgroundImage(QVAppKitConstants::imageNamed("IconIAPBadge"), ui::ControlStateNormal);
        icon->addSubview(badge);
        m_scrollView->addSubview(icon);
        m_scrollView->addSubview(second);
        m_icons[product - 1] = icon;
        m_seconds[product - 1] = second;
        m_badges[product - 1] = badge;
    }

    // Without a navigation controller there is no bar to carry a title or a close button, so the
    // page brings its own header. It goes into the root view after the scroll view, which keeps it
    // on top and still while the content scrolls.
    if (!navigationController()) {
        m_navView = QVNavHeaderView::create({ 0, 0, root->bounds().size.width, 44 });
        m_navView->setTitle(QVAppKitConstants::localizedString("Support Us"));
        m_navView->setBackButtonWithTarget(this, [weakSelf] {
            if (auto screen = weakSelf.lock())
                screen->dismissViewController(true);
        });
        root->addSubview(m_navView);
    }

    // Delivered on the main queue because updateBadge changes views. The badges already exist at
    // this point, and the direct call below shows the counts from earlier purchases.
    m_successObserver
        = ns::NotificationCenter::defaultCenter().addObserver(QVAppKitInAppPurchaseUpgradeDidSucceedNotification, {},
            ns::OperationQueue::main(), [weakSelf](const ns::Notification&) {
                if (auto screen = weakSelf.lock())
                    screen->updateBadge();
            });
    updateBadge();
}

void QVDonateViewController::updateBadge()
{
    auto& config = QVConfig::defaultConfig();
    for (int product = 1; product <= 3; ++product) {
        auto& badge = m_badges[product - 1];
        // The badges are made in viewDidLoad, so a call before that finds null slots and does
        // nothing.
        if (!badge)
            continue;
        auto count = PurchaseManager::purchaseCount(config.objectForKey(configKey(product)).stringValue());
        auto text = ns::format("%lld", static_cast<long long>(count));
        badge->setHidden(count == 0);
        badge->setTitle(text, ui::ControlStateNormal);
        auto frame = badge->frame();
        // The width follows the number while the left edge stays, so the badge grows to the right:
        // a text 20 wide gives 20, one 21 wide gives 31.
        frame.size.width = badgeWidth(cg::widthOfText(text, badge->titleLabel()->font()));
        badge->setFrame(frame);
    }
}

void QVDonateViewController::donate(int tag)
{
    auto* key = configKey(tag);
    if (!key)
        return;
    auto& identifier = QVConfig::defaultConfig().objectForKey(key);
    // A product whose identifier is not configured as text starts no purchase.
    if (identifier.isString())
        PurchaseManager::sharedManager().buyFeature(identifier.string());
}

void QVDonateViewController::dismiss()
{
    auto* navigation = navigationController();
    // A pushed page removes only itself from the stack. Otherwise the navigation controller, when
    // there is one, is dismissed together with this page.
    if (m_displayType == kDonateDisplayTypePushed) {
        if (navigation)
            navigation->popViewController(true);
        return;
    }
    if (navigation)
        navigation->dismissViewController(true);
    else
        dismissViewController(true);
}

// The values are bit masks: 26 is 16 + 8 + 2, so the pad accepts the phone's single orientation
// and two more.
unsigned QVDonateViewController::supportedInterfaceOrientations() { return isPad() ? 26 : 2; }
