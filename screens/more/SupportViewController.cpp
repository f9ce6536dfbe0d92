/*
 * Shows three purchase buttons with count badges and starts a purchase when one is tapped.
 * viewDidLoad builds the views and subscribes to the purchase-succeeded notification; a tap goes
 * through donate and productIdentifier to the purchase manager. Nothing is counted here: the
 * notification makes updateBadge read the counts again. Product numbers run from 1 to 3, while the
 * member arrays they index start at 0.
 */
#include "screens/more/SupportViewController.h"

#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/OperationQueue.h"
#include "screens/more/PurchaseManager.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/BarItems.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

#include <cmath>

namespace {

using dev::isPad;

// Any number outside 1 to 3 gives null. donate tests for that; updateBadge does not need to, since
// its loop stays within the range.
const char* productIdentifier(int product)
{
    switch (product) {
    case 1:
        return SupportViewController::kProduct1;
    case 2:
        return SupportViewController::kProduct2;
    case 3:
        return SupportViewController::kProduct3;
    default:
        return nullptr;
    }
}

} // namespace

void SupportViewController::viewDidLoad()
{
    // Resolves to this class's own setTitle, so the styled title label is installed as well.
    setTitle(ns::localizedString("SupportTitle"));
    if (auto* navigation = navigationController())
        navigation->navigationBar()->setTintColor(cg::Color(48 / 255.0, 82 / 255.0, 66 / 255.0));
    // The closures below hold the screen weakly. The screen owns the buttons and the observer, so
    // a strong capture would keep it alive through its own members.
    std::weak_ptr<SupportViewController> weakSelf = std::static_pointer_cast<SupportViewController>(shared_from_this());
    navigationItemPointer()->setLeftBarButtonItem(
        chrome::backButtonWithTitle(ns::localizedString("NavigationBarBackButtonTitle"), [weakSelf] {
            if (auto screen = weakSelf.lock())
                screen->dismiss();
        }));

    // The screen's own layout: a background, and per product a button with its badge at the
    // button's top right corner.
    auto& root = view();
    auto size = root->bounds().size;
    m_backgroundView = ui::ImageView::create(root->bounds());
    m_backgroundView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    root->addSubview(m_backgroundView);
    double buttonWidth = isPad() ? 360 : 260;
    // Rounded down to a whole point: a phone view 375 wide gives (375 - 260) / 2 = 57.5, so x is
    // 57. The flexible side margins keep the button centred when the width changes later.
    double x = std::floor((size.width - buttonWidth) / 2);
    for (int product = 1; product <= 3; ++product) {
        // Tops are at 150, 230 and 310 on the phone and at 200, 310 and 420 on the pad. With
        // buttons 56 high that leaves gaps of 24 and 54.
        double y = (isPad() ? 200 : 150) + (product - 1) * (isPad() ? 110 : 80);
        auto button = ui::Button::create({ x, y, buttonWidth, 56 });
        button->setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleRightMargin);
        button->setBackgroundColor(cg::Color(1, 1, 1, 0.9));
        button->setTitle(ns::localizedString(ns::format("SupportProduct%dTitle", product)), ui::ControlStateNormal);
        button->setTitleColor(cg::Color(48 / 255.0, 82 / 255.0, 66 / 255.0), ui::ControlStateNormal);
        button->titleLabel()->setFont(cg::Font::boldSystemFont(17));
        // The localized string is itself the format, so each translation must keep one integer
        // placeholder for the product number.
        button->setAccessibilityLabel(ns::format(ns::localizedString("SupportProductAccessibilityLabel"), product));
        button->addTarget(
            this,
            [weakSelf, product](ui::Control&) {
                if (auto screen = weakSelf.lock())
                    screen->donate(product);
            },
            ui::ControlEventTouchUpInside);
        root->addSubview(button);
        m_products[product - 1] = button;
        // Starts 14 points inside the button's right edge and 8 above its top. The width of 20 is
        // provisional, as resizeBadge replaces it.
        auto badge = ui::Button::create({ x + buttonWidth - 14, y - 8, 20, 20 });
        badge->setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleRightMargin);
        // The badge overlaps the button's corner and lies above it; with interaction off, a touch
        // there reaches the button.
        badge->setUserInteractionEnabled(false);
        badge->titleLabel()->setFont(cg::Font::boldSystemFont(13));
        badge->setTitleColor(cg::Color::white(1), ui::ControlStateNormal);
        root->addSubview(badge);
        m_badges[product - 1] = badge;
    }

    // Delivered on the main queue because the handler changes views.
    m_successObserver
        = ns::NotificationCenter::defaultCenter().addObserver(QVAppKitInAppPurchaseUpgradeDidSucceedNotification, {},
            ns::OperationQueue::main(), [weakSelf](const ns::Notification&) {
                if (auto screen = weakSelf.lock())
                    screen->updateBadge();
            });
    updateBadge();
    // The left half and the top 300 points keep their shape while the picture stretches to the
    // view. Without the picture the background view stays empty.
    if (auto background = cg::Image::named("BackgroundIAP"))
        m_backgroundView->setImage(
            background->stretchableImage(static_cast<int>(std::floor(background->size().width / 2)), 300));
}

// Passes the title to the base class, then shows it in a label of its own so that font and colour
// can be chosen. sizeToFit has to follow the font and the text, which it measures.
void SupportViewController::setTitle(const std::string& title)
{
    ui::ViewController::setTitle(title);
    auto label = ui::Label::create();
    label->setBackgroundColor(cg::Color::clear());
    label->setFont(cg::Font::boldSystemFont(isPad() ? 23 : 18));
    label->setTextAlignment(cg::TextAlignment::Center);
    label->setTextColor(cg::Color::white(1));
    label->setText(title);
    label->sizeToFit();
    navigationItemPointer()->setTitleView(label);
}

// Takes the counts from the purchase manager, so it can be repeated at any time. Badges that
// viewDidLoad has not made yet are skipped, and a count of 0 hides the badge.
void SupportViewController::updateBadge()
{
    for (int product = 1; product <= 3; ++product) {
        auto& badge = m_badges[product - 1];
        if (!badge)
            continue;
        auto count = PurchaseManager::purchaseCount(productIdentifier(product));
        badge->setHidden(count == 0);
        if (count != 0)
            badge->setTitle(ns::format("%lld", static_cast<long long>(count)), ui::ControlStateNormal);
        resizeBadge(*badge);
    }
}

// Fits the badge to its title: text 15 points wide gives a width of 25. Origin and height stay, so
// a longer number grows to the right. The 10000-point limit keeps the text from wrapping while it
// is measured.
void SupportViewController::resizeBadge(ui::Button& badge)
{
    auto text = badge.titleForState(ui::ControlStateNormal).value_or(std::string());
    auto size = cg::sizeWithFont(text, badge.titleLabel()->font(), { 10000, 10000 }, cg::LineBreakMode::WordWrap);
    badge.setTitle(text, ui::ControlStateNormal);
    if (auto mark = cg::Image::named("RedMark.png"))
        badge.setBackgroundImage(mark->stretchableImage(10, 0), ui::ControlStateNormal);
    auto frame = badge.frame();
    frame.size.width = size.width + 10;
    badge.setFrame(frame);
}

// An unknown product number does nothing. The badge is left alone here and changes when the
// success notification arrives.
void SupportViewController::donate(int product)
{
    if (auto* identifier = productIdentifier(product))
        PurchaseManager::sharedManager().buyFeature(identifier);
}

// Leaves by the way the screen was shown: popped if it was pushed over another screen, cleared
// from the detail pane if a live split view was set, otherwise dismissed as a presented screen.
// The setter is tested too, because calling an empty std::function throws.
void SupportViewController::dismiss()
{
    auto* navigation = navigationController();
    if (navigation && navigation->viewControllers().size() > 1) {
        navigation->popViewController(true);
    } else if (m_split && m_split.setDetailViewController) {
        m_split.setDetailViewController(nullptr);
    } else {
        dismissViewController(true);
    }
}

bool SupportViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
