/*
 * Finds pictures and strings in the kit's resource bundle and builds the More page's row of header
 * buttons from them. A list of item descriptions becomes styled buttons, whose frames are worked
 * out at layout time from their fixed widths and current heights. A tap runs from the button's
 * handler to the header, which tracks it and then tells a weakly held delegate.
 */
#include "screens/more/QVMoreHeaderView.h"

#include "cg/Image.h"
#include "kit/QVTracker.h"
#include "kitui/QVKitUIConstants.h"
#include "ns/Bundle.h"
#include "ui/Label.h"

#include <cmath>
#include <mutex>

namespace {
constexpr const char* kBundlePrefix = "QVAppKitResource.bundle/";
}

// The lookup runs once, even with several threads calling. If the bundle isn't found the pointer
// stays null for good, so callers must test it. The holder is not freed, which keeps it usable
// while other statics are destroyed at exit.
std::shared_ptr<ns::Bundle> QVAppKitConstants::resourceBundle()
{
    static std::once_flag once;
    static std::shared_ptr<ns::Bundle>* bundle = new std::shared_ptr<ns::Bundle>;
    std::call_once(once, [] {
        if (auto path = ns::Bundle::mainBundle()->pathForResource("QVAppKitResource", "bundle"))
            *bundle = ns::Bundle::bundleWithPath(*path);
    });
    return *bundle;
}

std::shared_ptr<const cg::Image> QVAppKitConstants::imageNamed(const std::string& name)
{
    return cg::Image::named(kBundlePrefix + name);
}

std::string QVAppKitConstants::localizedString(const std::string& key)
{
    auto bundle = resourceBundle();
    return bundle ? bundle->localizedStringForKey(key, "", {}) : std::string();
}

// A titled button's insets follow its width and replace those set at creation: 97 wide gives
// floor(5.82) = 5. They must be set before the base class places the title and picture.
void QVMoreButton::layoutSubviews()
{
    if (auto title = titleForState(ui::ControlStateNormal); title && !title->empty()) {
        double d = std::floor(bounds().size.width * 0.06);
        setTitleEdgeInsets({ 0, d, 0, 0 });
        setImageEdgeInsets({ 0, -2, 0, d });
    }
    ui::Button::layoutSubviews();
}

std::shared_ptr<QVMoreHeaderView> QVMoreHeaderView::create(
    const cg::Rect& frame, std::optional<std::vector<QVMoreButtonItem>> buttonItems)
{
    auto header = make<QVMoreHeaderView>(frame);
    // Filling has to wait until the header is owned by a shared pointer, because
    // addButtonWithItems calls shared_from_this. An empty list gives no buttons; only a missing
    // one gives the defaults.
    header->addButtonWithItems(buttonItems ? *buttonItems : defaultButtonItems());
    return header;
}

std::vector<QVMoreButtonItem> QVMoreHeaderView::defaultButtonItems()
{
    auto preferred = ns::Bundle::mainBundle()->preferredLocalizations();
    // The match is exact, so "en-GB" counts as not English. In English the last two buttons are 50
    // wide with a picture and no title, leaving more room for the first two.
    bool english = !preferred.empty() && preferred.front() == "en";
    std::vector<QVMoreButtonItem> items;
    items.push_back({ kQVMoreButtonSettings, 0, QVAppKitConstants::imageNamed("IconSetting"),
        QVKitUIConstants::localizedString("Settings") });
    items.push_back({ kQVMoreButtonDonate, 0, QVAppKitConstants::imageNamed("IconDonate"),
        QVAppKitConstants::localizedString("Donate") });
    items.push_back({ kQVMoreButtonFeedback, english ? 50.0f : 0.0f, QVAppKitConstants::imageNamed("IconFeedback"),
        english ? std::string() : QVAppKitConstants::localizedString("Feedback") });
    items.push_back({ kQVMoreButtonFollowUs, english ? 50.0f : 0.0f, QVAppKitConstants::imageNamed("IconFollowUs"),
        english ? std::string() : QVAppKitConstants::localizedString("Follow Us") });
    return items;
}

void QVMoreHeaderView::addButtonWithItems(const std::vector<QVMoreButtonItem>& items)
{
    auto normal = QVAppKitConstants::imageNamed("btn_more");
    auto pressed = QVAppKitConstants::imageNamed("btn_more_pressed");
    double w = normal ? normal->size().width : 0;
    double h = normal ? normal->size().height : 0;
    // The caps leave one column to stretch: a picture 20 wide keeps 10 on the left and 9 on the
    // right. Below a width of 2 the right cap would turn negative, hence the check further down.
    cg::EdgeInsets caps { 0, w / 2, 0, w / 2 - 1 };
    std::vector<std::shared_ptr<QVMoreButton>> list;
    for (auto& item : items) {
        // The width of 100 is provisional, but the height matters: layoutSubviews reads it back
        // from the frame and keeps it.
        auto button = QVMoreButton::create({ 0, 0, 100, h });
        button->setImage(item.image, ui::ControlStateNormal);
        button->setTitle(item.title, ui::ControlStateNormal);
        button->setIdentifier(item.identifier);
        button->setFixedWidth(item.fixedWidth);
        if (normal && w >= 2) {
            button->setBackgroundImage(normal->resizableImage(caps), ui::ControlStateNormal);
            if (pressed)
                button->setBackgroundImage(pressed->resizableImage(caps), ui::ControlStateHighlighted);
        }
        button->setTitleColor(cg::Color(90 / 255.0, 90 / 255.0, 90 / 255.0), ui::ControlStateNormal);
        button->setTitleShadowColor(cg::Color::white(0.7, 0.2), ui::ControlStateNormal);
        button->titleLabel()->setShadowOffset({ 0, -1 });
        if (item.fixedWidth == 0) {
            button->setTitleEdgeInsets({ 0, 3, 0, 0 });
            button->setImageEdgeInsets({ 0, -2, 0, 3 });
        }
        button->titleLabel()->setFont(cg::Font::boldSystemFont(14));
        button->titleLabel()->setAdjustsFontSizeToFitWidth(true);
        button->titleLabel()->setMinimumFontSize(5);
        // The button's own handler must not own the button, or the two would keep each other
        // alive, so it captures a raw pointer.
        auto* raw = button.get();
        std::weak_ptr<ui::View> weakSelf = shared_from_this();
        button->addTarget(
            this,
            [weakSelf, raw](ui::Control&) {
                if (auto self = std::static_pointer_cast<QVMoreHeaderView>(weakSelf.lock()))
                    self->moreButtonPressed(*raw);
            },
            ui::ControlEventTouchUpInside);
        addSubview(button);
        list.push_back(button);
    }
    m_buttons = std::move(list);
    setNeedsLayout();
}

void QVMoreHeaderView::moreButtonPressed(QVMoreButton& button)
{
    (void)QVTracker::sharedTracker().trackEvent("App", "More", button.identifier(), -1);
    if (auto delegate = m_delegate.lock())
        delegate->moreHeaderViewDidPressButton(*this, button);
}

// The 10 is the two outer margins and the 15 the three gaps between four buttons. For a width of
// 320 and fixed widths 0, 0, 50, 50, the share is (310 - 100 - 15) / 2 = 97.5, floored to 97, so
// the buttons start at 5, 107, 209 and 264. A negative share becomes 0.
std::vector<cg::Rect> QVMoreHeaderView::buttonFrames(
    const cg::Rect& bounds, const std::vector<float>& fixedWidths, const std::vector<double>& buttonHeights)
{
    double available = bounds.size.width - 10;
    double fixed = 0;
    int flexible = 0;
    for (auto width : fixedWidths) {
        if (width > 0)
            fixed += width;
        else
            ++flexible;
    }
    double share = flexible ? (available - fixed - 15) / flexible : 0;
    std::vector<cg::Rect> frames;
    double x = 5;
    for (size_t i = 0; i < fixedWidths.size(); ++i) {
        double width = fixedWidths[i] > 0 ? fixedWidths[i] : std::max(0.0, std::floor(share));
        double height = i < buttonHeights.size() ? buttonHeights[i] : 0;
        cg::Rect frame { x, std::floor((bounds.size.height - height) * 0.5), width, height };
        frames.push_back(frame);
        x = frame.maxX() + 5;
    }
    return frames;
}

void QVMoreHeaderView::layoutSubviews()
{
    std::vector<float> widths;
    std::vector<double> heights;
    for (auto& button : m_buttons) {
        widths.push_back(button->fixedWidth());
        heights.push_back(button->frame().size.height);
    }
    auto frames = buttonFrames(bounds(), widths, heights);
    for (size_t i = 0; i < m_buttons.size(); ++i)
        m_buttons[i]->setFrame(frames[i]);
}
