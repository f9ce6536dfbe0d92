/*
 * Makes the bar buttons and title labels, paints and sizes the two navigation bars, and applies
 * rules to navigation items and controllers. Each button function dresses a plain button and ends
 * in wrap, which attaches the action and turns the button into a bar item. The spacing policy,
 * once installed, sees the items set on navigation items and puts a negative space before them on
 * newer phones. IPNavigationBar builds on VLNavigationBar, whose window step runs first and is
 * then partly overridden. Device checks decide most sizes and pictures, and several functions do
 * nothing on one kind of device.
 */
#include "screens/widgets/NavigationChrome.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "screens/widgets/UIImage+iOS7Addition.h"
#include "ui/GestureRecognizer.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/ViewController.h"

#include <algorithm>
#include <cmath>

namespace chrome {

namespace {

    bool isPad() { return dev::Device::current().isPad(); }

    std::shared_ptr<const cg::Image> stretchable(const std::string& name, int left, int top)
    {
        auto image = cg::Image::named(name);
        return image ? image->stretchableImage(left, top) : nullptr;
    }

    // A missing picture counts as height 0, so a button sized from it has no height.
    double heightOf(const std::string& name)
    {
        auto image = cg::Image::named(name);
        return image ? image->size().height : 0;
    }

    std::shared_ptr<ui::BarButtonItem> wrap(const std::shared_ptr<ui::Button>& button, Action action)
    {
        // An empty action adds no target, since calling an empty function would throw. The lambda
        // holds its own copy of the action, so it lives as long as the button's target.
        if (action)
            button->addTarget(
                nullptr, [action](ui::Control&) { action(); }, ui::ControlEventTouchUpInside);
        return ui::BarButtonItem::withCustomView(button);
    }

    void setBackgrounds(
        ui::Button& button, std::shared_ptr<const cg::Image> normal, std::shared_ptr<const cg::Image> pressed)
    {
        button.setBackgroundImage(std::move(normal), ui::ControlStateNormal);
        button.setBackgroundImage(pressed, ui::ControlStateHighlighted);
        button.setBackgroundImage(pressed, ui::ControlStateSelected);
    }

} // namespace

std::shared_ptr<ui::BarButtonItem> styledButtonWithTitle(const std::string& title, Action action)
{
    auto button = ui::Button::create();
    setBackgrounds(*button, stretchable("ButtonItemBg", 30, 0), stretchable("ButtonItemPressBg", 30, 0));
    cg::Font font = cg::Font::boldSystemFont(14);
    double width = cg::sizeWithFont(title, font).width;
    // The button is as wide as its title plus 20 points, measured with the same font the label
    // gets below. A title 45 points wide makes a button of 65. Changing one font without the other
    // would cut or pad the title.
    button->setFrame({ 0, 0, width + 20, heightOf("ButtonItemBg") });
    auto& label = button->titleLabel();
    label->setTextAlignment(cg::TextAlignment::Left);
    label->setShadowColor(cg::Color::black());
    label->setShadowOffset({ 0, 0.5 });
    label->setFont(font);
    button->setTitle(title, ui::ControlStateNormal);
    button->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    button->setTitleShadowColor(cg::Color::black(), ui::ControlStateNormal);
    return wrap(button, std::move(action));
}

std::shared_ptr<ui::BarButtonItem> backButtonWithTitle(const std::string& title, Action action)
{
    auto normal = cg::Image::named("BackButtonItemBg");
    auto pressed = cg::Image::named("BackButtonItemPressBg");
    // The left cap is half the picture's width, cut to a whole number: a picture 41 points wide
    // gets a cap of 20. The null check covers a picture that fails to load.
    auto half = [](const std::shared_ptr<cg::Image>& image) -> std::shared_ptr<const cg::Image> {
        return image ? image->stretchableImage(static_cast<int>(image->size().width / 2), 0) : nullptr;
    };
    auto button = ui::Button::create();
    button->setExclusiveTouch(true);
    setBackgrounds(*button, half(normal), half(pressed));
    cg::Font font = cg::Font::boldSystemFont(14);
    // The 25 extra points leave room for the title inset of 10 on the left set below, with 15 to
    // spare.
    button->setFrame({ 0, 0, cg::sizeWithFont(title, font).width + 25, normal ? normal->size().height : 0 });
    auto& label = button->titleLabel();
    label->setTextAlignment(cg::TextAlignment::Center);
    label->setShadowColor(cg::Color::black());
    label->setShadowOffset({ 0, -0.5 });
    label->setFont(font);
    button->setTitleEdgeInsets({ 0, 10, 0, 0 });
    button->setTitle(title, ui::ControlStateNormal);
    button->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    button->setTitleShadowColor(cg::Color::black(), ui::ControlStateNormal);
    return wrap(button, std::move(action));
}

// Styles 0 to 10 index the picture table, each row being normal then pressed. Style 11 shows a
// localized text instead, and other values give a button with a background only. The frame has a
// fixed size for each device, whatever the picture or text measures.
std::shared_ptr<ui::BarButtonItem> styledButtonWithStyle(int style, Action action)
{
    static const char* const pictures[][2] = { { "ButtonAdd", "ButtonAddHighlighted" },
        { "info_button_item", "info_button_item_highlighted" }, { "ButtonHelp", "ButtonHelpPress" },
        { "track_button_item", "track_button_item_highlighted" }, { "Buttonload", "ButtonloadHighlighted" },
        { "ButtonLike", "ButtonLikeHighlighted" }, { "NavButtonShare", "NavButtonShareHighlighted" },
        { "ButtonSwitch", "ButtonSwitchPress" }, { "ButtonBack", "ButtonBackPress" },
        { "ButtonEdit", "ButtonEditPress" }, { "ButtonDone", "ButtonDonePress" } };
    auto button = ui::Button::create();
    button->setExclusiveTouch(true);
    // Style 10, the last row of the table, is the one with the blue background; its pressed
    // background is the common one.
    setBackgrounds(*button, style == 10 ? stretchable("ButtonItemBgBlue", 30, 15) : stretchable("ButtonItemBg", 30, 0),
        stretchable("ButtonItemPressBg", 30, 0));
    // The upper bound must follow the table: it has eleven rows, so 10 is the last valid index. A
    // new row also collides with style 11, which is taken by the text button.
    if (style >= 0 && style <= 10) {
        auto pressed = cg::Image::named(pictures[style][1]);
        button->setImage(cg::Image::named(pictures[style][0]), ui::ControlStateNormal);
        button->setImage(pressed, ui::ControlStateHighlighted);
        button->setImage(pressed, ui::ControlStateSelected);
    } else if (style == 11) {
        button->setTitle(ns::localizedString("MoreFeedbackButtonTitle"), ui::ControlStateNormal);
        button->titleLabel()->setFont(cg::Font::boldSystemFont(16));
    }
    button->setFrame(isPad() ? cg::Rect { 0, 0, 65, 38 } : cg::Rect { 0, 0, 52, 31 });
    return wrap(button, std::move(action));
}

std::shared_ptr<ui::Label> styledTitleLabelWithText(const std::string& text)
{
    auto label = ui::Label::create();
    label->setText(text);
    label->setTextColor(cg::Color::whiteColor());
    label->setFont(cg::Font::boldSystemFont(16));
    label->setBackgroundColor(cg::Color::clear());
    label->setTextAlignment(cg::TextAlignment::Center);
    // Colour components run from 0 to 1, so the byte values are divided by 255.0; 133 becomes
    // about 0.52. An integer division would give 0.
    label->setShadowColor({ 133 / 255.0, 176 / 255.0, 0, 1 });
    label->setShadowOffset({ 0, -1 });
    // Sizing comes last because it depends on the text and font set above.
    label->sizeToFit();
    return label;
}

// The pad answers false whatever its system version, so the spacing rule applies to phones alone.
bool isIOS7() { return !isPad() && dev::Device::current().compareSystemVersion("7") >= 0; }

std::shared_ptr<ui::BarButtonItem> spacer() { return ui::BarButtonItem::fixedSpace(-11); }

namespace {
    // Decides what really reaches a navigation item when its left or right buttons are set. A null
    // or empty value passes through without a spacer, so clearing a side leaves it empty.
    struct Spacing : ui::NavigationItem::SetterPolicy {
        void setItem(ui::NavigationItem& item, bool left, std::shared_ptr<ui::BarButtonItem> button) override
        {
            if (isIOS7() && button) {
                // The single item is cleared before the pair of spacer and button goes in through
                // the list setter.
                item.rawSetBarButtonItem(left, nullptr);
                item.rawSetBarButtonItems(left, ui::BarButtonItems { spacer(), std::move(button) });
            } else {
                item.rawSetBarButtonItem(left, std::move(button));
            }
        }
        void setItems(ui::NavigationItem& item, bool left, std::optional<ui::BarButtonItems> buttons) override
        {
            if (isIOS7() && buttons && !buttons->empty()) {
                // The spacer goes first and the buttons keep their order, so two buttons become a
                // list of three. The caller's buttons are copied into a new list with space
                // reserved for the extra entry.
                ui::BarButtonItems spaced;
                spaced.reserve(buttons->size() + 1);
                spaced.push_back(spacer());
                spaced.insert(spaced.end(), buttons->begin(), buttons->end());
                item.rawSetBarButtonItems(left, std::move(spaced));
            } else {
                item.rawSetBarButtonItems(left, std::move(buttons));
            }
        }
    };
} // namespace

void installNavigationItemSpacing() { ui::NavigationItem::installSetterPolicy(std::make_shared<Spacing>()); }

void applyDefaultStyle(ui::NavigationBar& bar)
{
    if (isPad())
        return;
    auto& layer = bar.layer();
    layer->setShadowColor(cg::Color::black());
    layer->setShadowOffset({ 0, 0.2 });
    layer->setShadowOpacity(0.5);
    // The shadow falls outside the bar's bounds, so clipping would hide it.
    bar.setClipsToBounds(false);
    layer->setShouldRasterize(true);
    // Without the screen's scale the rasterised layer would be kept at scale 1 and look blurred on
    // denser screens.
    layer->setRasterizationScale(ui::Screen::mainScreen().scale());
}

std::shared_ptr<VLNavigationBar> VLNavigationBar::create(const cg::Rect& frame) { return make<VLNavigationBar>(frame); }

std::shared_ptr<ui::BarButtonItem> VLNavigationBar::barButtonItemWithTitle(
    const std::string& title, std::function<void()> action, bool isBackButton)
{
    return isBackButton ? backButtonWithTitle(title, std::move(action))
                        : styledButtonWithTitle(title, std::move(action));
}

void VLNavigationBar::willMoveToWindow(ui::Window* window)
{
    ui::NavigationBar::willMoveToWindow(window);
    applyDefaultStyle(*this);
}

void VLNavigationBar::drawRect(cg::Context& context, const cg::Rect& rect)
{
    // On the pad this class paints no picture, and the name of the last one is cleared to match.
    if (isPad()) {
        setTintColor(tintColor());
        m_drawn.clear();
        return;
    }
    m_drawn = "BackgroundHeader";
    context.drawImage(ImageAddition::imageNamedNeue("BackgroundHeader"), rect);
}

std::shared_ptr<IPNavigationBar> IPNavigationBar::create(const cg::Rect& frame) { return make<IPNavigationBar>(frame); }

void IPNavigationBar::willMoveToWindow(ui::Window* window)
{
    // The inherited step turns clipping off on the phone, so it has to run before clipping is
    // turned on below. In the opposite order the phone's bar would end up unclipped.
    VLNavigationBar::willMoveToWindow(window);
    setBackgroundColor(cg::Color::clear());
    setClipsToBounds(true);
    ui::TitleTextAttributes attributes;
    attributes.textColor = cg::Color::whiteColor();
    attributes.font = cg::Font::boldSystemFont(18);
    setTitleTextAttributes(attributes);
}

// The proposed size is ignored. On the pad the width is the superview's, or the bar's own while it
// has none; a width of exactly 540 gives a height of 50, and others give 62.
cg::Size IPNavigationBar::sizeThatFits(cg::Size) const
{
    if (!isPad())
        return { 320, 44 };
    auto parent = superview();
    double width = parent ? parent->bounds().width() : bounds().width();
    return { width, width == 540 ? 50.0 : 62.0 };
}

void IPNavigationBar::layoutSubviews()
{
    VLNavigationBar::layoutSubviews();
    double height = bounds().height();
    bool sheet = bounds().width() == 540;
    for (auto& view : subviews()) {
        // The correction of 3 points applies on the pad outside the 540-point sheet, except to
        // views carrying the unshifted tag.
        double k = sheet || !isPad() || view->tag() == UnshiftedTitleTag ? 0 : 3;
        cg::Rect frame = view->frame();
        // Moves the view by half the difference between 44 and the bar's height, relative to where
        // the base layout left it. At a height of 62 that is -9 + 3 = -6, so a view at y 15 goes
        // to 9; at 50 in the sheet it is -3. At 44 on the phone nothing moves.
        frame.origin.y = std::floor(frame.y() + (44 - height) / 2 + k);
        // The pull never lifts a view past the bar's top edge: a title view as tall as the bar
        // (the exams screen's switch) stays whole, centred in it.
        if (frame.height() <= height)
            frame.origin.y = std::max(frame.y(), 0.0);
        view->setFrame(frame);
    }
}

void IPNavigationBar::drawRect(cg::Context& context, const cg::Rect& rect)
{
    std::shared_ptr<cg::Image> picture;
    if (isPad()) {
        // The width picks the picture: 768 gives the first, exactly 540 the second and anything
        // narrower the third.
        m_drawn = rect.width() > 540 ? "BackgroundHead0" : rect.width() == 540 ? "BackgroundHead2" : "BackgroundHead1";
        picture = cg::Image::named(m_drawn);
    } else {
        m_drawn = "BackgroundHeader";
        picture = ImageAddition::imageNamedNeue(m_drawn);
    }
    context.drawImage(picture, rect);
}

void roundSheetCorners(ui::ViewController& screen)
{
    if (!isPad() || dev::Device::current().compareSystemVersion("7.0") < 0)
        return;
    auto* navigation = screen.navigationController();
    // A pane of the split view keeps its square corners; only a presented sheet is a card.
    if (!navigation || !navigation->presentingViewController())
        return;
    navigation->view()->layer()->setCornerRadius(5);
    // The radius alone doesn't clip the subviews' content; masking does.
    navigation->view()->layer()->setMasksToBounds(true);
    if (auto sheet = navigation->view()->superview())
        sheet->setBackgroundColor(cg::Color::clear());
}

// The swipe recognizer belongs to the navigation controller and is shared by its screens, so the
// last screen to call this decides its state. With one controller on the stack there is nothing to
// go back to.
void applyInteractivePopRule(ui::ViewController& screen)
{
    auto* navigation = screen.navigationController();
    if (!navigation)
        return;
    auto& gesture = navigation->interactivePopGestureRecognizer();
    if (navigation->viewControllers().size() > 1) {
        // The cast gives null for a screen that isn't a gesture delegate, and that null replaces
        // the delegate set by an earlier screen.
        gesture->setDelegate(std::dynamic_pointer_cast<ui::GestureRecognizerDelegate>(screen.shared_from_this()));
        gesture->setEnabled(true);
    } else {
        gesture->setEnabled(false);
    }
}

} // namespace chrome
