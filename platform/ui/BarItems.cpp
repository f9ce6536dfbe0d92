/*
 * Builds the buttons, navigation items and bars at the top of a screen, and lays a navigation bar
 * out from its stack of items. A navigation item points back at the bar showing it, so changing
 * the item calls the bar's rebuild(), which clears the placed views and asks for layout.
 * layoutSubviews() then places the back button and the left and right items from the edges
 * inwards, and gives the title what is left between them. Looks that a bar does not set itself
 * come from a process-wide appearance registry, read when the bar is laid out or drawn.
 */
#include "ui/BarItems.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/LocalizedStrings.h"

#include <algorithm>
#include <cmath>

namespace ui {

std::shared_ptr<BarButtonItem> BarButtonItem::withTitle(std::string title, BarButtonItemStyle style, Action action)
{
    auto item = std::make_shared<BarButtonItem>();
    item->m_title = std::move(title);
    item->m_style = style;
    item->m_action = std::move(action);
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withSystemItem(BarButtonSystemItem system, Action action)
{
    auto item = std::make_shared<BarButtonItem>();
    item->m_systemItem = system;
    item->m_action = std::move(action);
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withImage(
    std::shared_ptr<const cg::Image> image, BarButtonItemStyle style, Action action)
{
    auto item = std::make_shared<BarButtonItem>();
    item->m_image = std::move(image);
    item->m_style = style;
    item->m_action = std::move(action);
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withCustomView(std::shared_ptr<View> view)
{
    auto item = std::make_shared<BarButtonItem>();
    item->m_customView = std::move(view);
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::fixedSpace(double width)
{
    // Carries no action; layoutSubviews() uses only its width, to move the next item along.
    auto item = withSystemItem(BarButtonSystemItem::FixedSpace);
    item->m_width = width;
    return item;
}

// A disabled item, or one without an action, ignores the press.
void BarButtonItem::press()
{
    if (m_enabled && m_action)
        m_action(*this);
}

namespace {
    // Process-wide; while it is null the bar button setters store directly.
    std::shared_ptr<NavigationItem::SetterPolicy>& setterPolicy()
    {
        static std::shared_ptr<NavigationItem::SetterPolicy> policy;
        return policy;
    }
} // namespace

void NavigationItem::installSetterPolicy(std::shared_ptr<SetterPolicy> policy) { setterPolicy() = std::move(policy); }

void NavigationItem::setTitle(std::string title)
{
    m_title = std::move(title);
    changed();
}

void NavigationItem::setPrompt(std::string prompt)
{
    m_prompt = std::move(prompt);
    changed();
}

void NavigationItem::setTitleView(std::shared_ptr<View> view)
{
    m_titleView = std::move(view);
    changed();
}

void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item)
{
    // The local copy keeps the policy alive through the call even if another is installed
    // meanwhile. With a policy in place this setter stores nothing itself; the raw setters are
    // what change the lists.
    if (auto policy = setterPolicy())
        policy->setItem(*this, true, std::move(item));
    else
        rawSetBarButtonItem(true, std::move(item));
}

void NavigationItem::setLeftBarButtonItems(std::optional<BarButtonItems> items)
{
    if (auto policy = setterPolicy())
        policy->setItems(*this, true, std::move(items));
    else
        rawSetBarButtonItems(true, std::move(items));
}

void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> item)
{
    if (auto policy = setterPolicy())
        policy->setItem(*this, false, std::move(item));
    else
        rawSetBarButtonItem(false, std::move(item));
}

void NavigationItem::setRightBarButtonItems(std::optional<BarButtonItems> items)
{
    if (auto policy = setterPolicy())
        policy->setItems(*this, false, std::move(items));
    else
        rawSetBarButtonItems(false, std::move(items));
}

// Null gives an empty list, not a list holding a null, because layout dereferences each entry.
void NavigationItem::rawSetBarButtonItem(bool left, std::shared_ptr<BarButtonItem> item)
{
    (left ? m_left : m_right) = item ? BarButtonItems { std::move(item) } : BarButtonItems {};
    changed();
}

// No value empties the side. Entries are not filtered, so a given list must hold no null items.
void NavigationItem::rawSetBarButtonItems(bool left, std::optional<BarButtonItems> items)
{
    (left ? m_left : m_right) = items ? std::move(*items) : BarButtonItems {};
    changed();
}

// An item that is in no bar just keeps its new values; they show when a bar takes it.
void NavigationItem::changed()
{
    if (m_bar)
        m_bar->rebuild();
}

namespace {
    // byContainer is keyed by bar class and then container class, and is looked up before byClass.
    struct AppearanceRegistry {
        std::map<std::string, BarAppearance> byClass;
        std::map<std::pair<std::string, std::string>, BarAppearance> byContainer;
    };
    AppearanceRegistry& registry()
    {
        static AppearanceRegistry registry;
        return registry;
    }
} // namespace

// Creates an empty entry on first use, which changes nothing until an attribute is set, since
// lookups skip entries lacking the attribute they want. The reference survives later insertions,
// as std::map does not move its elements.
BarAppearance& NavigationBar::appearance(const std::string& barClass) { return registry().byClass[barClass]; }

BarAppearance& NavigationBar::appearanceWhenContainedIn(const std::string& barClass, const std::string& container)
{
    return registry().byContainer[{ barClass, container }];
}

// Destroys every entry, so references handed out by the two functions above must not be used
// afterwards.
void NavigationBar::resetAppearance() { registry() = {}; }

std::shared_ptr<NavigationBar> NavigationBar::create(const cg::Rect& frame) { return make<NavigationBar>(frame); }

std::shared_ptr<TabBar> TabBar::create(const cg::Rect& frame) { return make<TabBar>(frame); }

TabBar::TabBar(const cg::Rect& frame)
    : View(frame)
{
    setBackgroundColor(cg::Color::white(0.1));
}

NavigationBar::NavigationBar(const cg::Rect& frame)
    : View(frame)
{
}

void NavigationBar::didCreate() { ensureTitleLabel(); }

void NavigationBar::ensureTitleLabel()
{
    // Subclasses made without create() (a bar class's factory using new) get it on first layout.
    if (m_titleLabel)
        return;
    m_titleLabel = Label::create();
    m_titleLabel->setTextAlignment(cg::TextAlignment::Center);
    m_titleLabel->setBackgroundColor(cg::Color::clear());
    addSubview(m_titleLabel);
}

// The fallback is decided for each attribute, not for a whole entry. If the container entry sets
// only a tint and the class entry only title attributes, the bar takes its tint from the first and
// its title attributes from the second. The pointer leads into the registry and is good only until
// that is reset.
const BarAppearance* NavigationBar::appearanceFor(const std::function<bool(const BarAppearance&)>& has) const
{
    auto& reg = registry();
    auto contained = reg.byContainer.find({ className(), m_containerClass });
    if (contained != reg.byContainer.end() && has(contained->second))
        return &contained->second;
    auto plain = reg.byClass.find(className());
    if (plain != reg.byClass.end() && has(plain->second))
        return &plain->second;
    return nullptr;
}

// The bar's own colour wins, then the appearance; with neither, drawRect() supplies the default.
std::optional<cg::Color> NavigationBar::tintColor() const
{
    if (m_tintColor)
        return m_tintColor;
    auto found = appearanceFor([](const BarAppearance& a) { return a.tintColor.has_value(); });
    return found ? found->tintColor : std::nullopt;
}

// Taken whole from a single source: attributes set on the bar hide the appearance's entirely, even
// the fields they leave unset, which layout then fills with defaults.
TitleTextAttributes NavigationBar::titleTextAttributes() const
{
    if (m_titleAttributes)
        return *m_titleAttributes;
    auto found = appearanceFor([](const BarAppearance& a) { return a.titleTextAttributes.has_value(); });
    return found ? *found->titleTextAttributes : TitleTextAttributes {};
}

// No value hands the title back to the appearance. Layout is what applies the attributes to the
// label, so a redraw alone would not show them.
void NavigationBar::setTitleTextAttributes(std::optional<TitleTextAttributes> attributes)
{
    m_titleAttributes = std::move(attributes);
    setNeedsLayout();
}

std::shared_ptr<const cg::Image> NavigationBar::backgroundImage() const
{
    if (m_backgroundImage)
        return m_backgroundImage;
    auto found = appearanceFor([](const BarAppearance& a) { return a.backgroundImage != nullptr; });
    return found ? found->backgroundImage : nullptr;
}

void NavigationBar::setBackgroundImage(std::shared_ptr<const cg::Image> image)
{
    m_backgroundImage = std::move(image);
    setNeedsDisplay();
}

std::shared_ptr<NavigationItem> NavigationBar::backItem() const
{
    // With items A, B and C this is B. The size check also keeps the unsigned subtraction from
    // wrapping round.
    return m_items.size() < 2 ? nullptr : m_items[m_items.size() - 2];
}

void NavigationBar::pushItem(std::shared_ptr<NavigationItem> item)
{
    if (!item)
        return;
    if (item->m_bar && item->m_bar != this)
        item->m_bar = nullptr;
    // This back pointer is what lets a later change to the item reach the bar.
    item->m_bar = this;
    m_items.push_back(std::move(item));
    rebuild();
}

void NavigationBar::popItem()
{
    if (m_items.empty())
        return;
    // Unlinked before the removal, which may release the last reference to the item.
    m_items.back()->m_bar = nullptr;
    m_items.pop_back();
    rebuild();
}

void NavigationBar::setItems(std::vector<std::shared_ptr<NavigationItem>> items)
{
    // The old items are unlinked before the new ones are linked; the other way round, an item in
    // both lists would end up without its bar.
    for (auto& item : m_items)
        item->m_bar = nullptr;
    m_items = std::move(items);
    for (auto& item : m_items)
        item->m_bar = this;
    rebuild();
}

namespace {

    // What a system item without a title of its own shows.
    std::string shownTitle(const BarButtonItem& item)
    {
        // An explicit title wins over the system item's; system kinds not listed below show an
        // empty title.
        if (!item.title().empty())
            return item.title();
        switch (item.systemItem()) {
        case BarButtonSystemItem::Done:
            return localizedString("Done");
        case BarButtonSystemItem::Cancel:
            return localizedString("Cancel");
        case BarButtonSystemItem::Edit:
            return localizedString("Edit");
        case BarButtonSystemItem::Add:
            return "+";
        default:
            return {};
        }
    }

} // namespace

// Gives the same button for the same item across layouts, since layoutSubviews() takes views out
// and puts them back each time. A custom view is returned as it is and is not cached.
std::shared_ptr<View> NavigationBar::viewForItem(const std::shared_ptr<BarButtonItem>& item)
{
    if (item->customView())
        return item->customView();
    // Items are held weakly, so entries whose item has gone are dropped here, along with their
    // buttons.
    std::erase_if(m_builtViews, [](auto& entry) { return entry.first.expired(); });
    auto found = std::find_if(
        m_builtViews.begin(), m_builtViews.end(), [&item](auto& entry) { return entry.first.lock() == item; });
    if (found == m_builtViews.end()) {
        m_builtViews.emplace_back(item, nullptr);
        found = m_builtViews.end() - 1;
    }
    auto& built = found->second;
    if (!built) {
        auto button = Button::create();
        if (item->image())
            button->setImage(item->image(), ControlStateNormal);
        else {
            button->setTitle(shownTitle(*item), ControlStateNormal);
            button->titleLabel()->setFont(cg::Font::boldSystemFont(12));
        }
        button->sizeToFit();
        cg::Rect frame = button->frame();
        // The button is 20 points wider than its fitted size, or as wide as the item asks if that
        // is more: a fitted width of 34 gives 54, while an item width of 80 gives 80.
        button->setFrame({ 0, 0, std::max(item->width(), frame.width() + 20), 30 });
        // A strong reference here would let the cached button keep its item alive, and the entry
        // would then never expire.
        std::weak_ptr<BarButtonItem> weak = item;
        button->addTarget(
            this,
            [weak](Control&) {
                if (auto item = weak.lock())
                    item->press();
            },
            ControlEventTouchUpInside);
        built = button;
    }
    return built;
}

// Only clears and marks; the views come back in layoutSubviews(), so several item changes in a row
// cost one layout.
void NavigationBar::rebuild()
{
    for (auto& view : m_itemViews)
        view->removeFromSuperview();
    m_itemViews.clear();
    if (m_backButton)
        m_backButton->removeFromSuperview();
    m_backButton.reset();
    setNeedsLayout();
}

void NavigationBar::layoutSubviews()
{
    ensureTitleLabel();
    // Needed although rebuild() does the same, because a layout can also be asked for without it,
    // as setTitleTextAttributes() does.
    for (auto& view : m_itemViews)
        view->removeFromSuperview();
    m_itemViews.clear();
    if (m_backButton)
        m_backButton->removeFromSuperview();
    m_backButton.reset();
    cg::Size size = bounds().size;
    auto top = topItem();
    // A prompt takes a band at the top; the items and the title share what is below it.
    double band = top && !top->prompt().empty() ? std::min(PromptHeight, size.height) : 0;
    // Made the first time a prompt appears, then kept and hidden while there is none.
    if (!m_promptLabel && band > 0) {
        m_promptLabel = Label::create();
        m_promptLabel->setFont(cg::Font::systemFont(13));
        m_promptLabel->setTextAlignment(cg::TextAlignment::Center);
        addSubview(m_promptLabel);
    }
    if (m_promptLabel) {
        m_promptLabel->setHidden(band <= 0);
        // A band above 0 implies there is a top item, so `top` is not null when its prompt is
        // read.
        m_promptLabel->setText(band > 0 ? top->prompt() : std::string());
        m_promptLabel->setFrame({ EdgeMargin, 0, std::max(0.0, size.width - 2 * EdgeMargin), band });
    }
    // From here on the height is the room below the prompt, and vertical positions add the band
    // back.
    size.height -= band;
    // Puts a view at x and moves x past it. From the left, x is the view's left edge and grows;
    // from the right, it is the right edge and shrinks. A view 30 high in a room of 44 with no
    // prompt sits at y 7.
    auto place = [&](const std::shared_ptr<View>& view, double& x, bool fromRight) {
        cg::Size viewSize = view->bounds().size;
        double y = band + std::floor((size.height - viewSize.height) / 2);
        view->setFrame({ fromRight ? x - viewSize.width : x, y, viewSize.width, viewSize.height });
        addSubview(view);
        m_itemViews.push_back(view);
        x += fromRight ? -(viewSize.width + ItemSpacing) : viewSize.width + ItemSpacing;
    };
    // These two edges close in as items are placed; the title gets the stretch between them.
    double left = EdgeMargin;
    double right = size.width - EdgeMargin;
    if (top) {
        // The back button shows only if the top item has no left items of its own, something lies
        // below it and it does not hide the button.
        if (top->leftBarButtonItems().empty() && backItem() && !top->hidesBackButton()) {
            auto back = backItem();
            auto item = back->backBarButtonItem();
            if (!item) {
                // One back item per item below, kept while it shows, so its button is made once.
                std::string title = back->title().empty() ? localizedString("Back") : back->title();
                // Buttons are cached by item, so a fresh item each layout would mean a fresh
                // button. A new one is made only when the item below or its title has changed.
                if (m_autoBackFor.lock() != back || !m_autoBackItem || m_autoBackItem->title() != title) {
                    m_autoBackItem = BarButtonItem::withTitle(title, BarButtonItemStyle::Bordered);
                    m_autoBackFor = back;
                }
                item = m_autoBackItem;
                // The bar owns this item, and so its action; a strong pointer back to the bar
                // would form a cycle and neither would be freed.
                std::weak_ptr<View> weakBar = weak_from_this();
                item->setAction([weakBar](BarButtonItem&) {
                    auto bar = std::static_pointer_cast<NavigationBar>(weakBar.lock());
                    if (bar && bar->m_backAction)
                        bar->m_backAction();
                });
            }
            m_backButton = viewForItem(item);
            // The back button also lands in m_itemViews, and moves `left` on so the title keeps
            // clear of it.
            place(m_backButton, left, false);
        }
        for (auto& item : top->leftBarButtonItems()) {
            // A fixed space moves the edge by exactly its width, without ItemSpacing and without a
            // view.
            if (item->systemItem() == BarButtonSystemItem::FixedSpace && !item->customView())
                left += item->width();
            else
                place(viewForItem(item), left, false);
        }
        // The first item sits at the right edge and each later one to the left of it.
        for (auto& item : top->rightBarButtonItems()) {
            if (item->systemItem() == BarButtonSystemItem::FixedSpace && !item->customView())
                right -= item->width();
            else
                place(viewForItem(item), right, true);
        }
    }
    TitleTextAttributes attributes = titleTextAttributes();
    m_titleLabel->setFont(attributes.font.value_or(cg::Font::boldSystemFont(20)));
    m_titleLabel->setTextColor(attributes.textColor.value_or(cg::Color::black()));
    m_titleLabel->setShadowColor(attributes.textShadowColor.value_or(cg::Color::clear()));
    m_titleLabel->setShadowOffset(attributes.textShadowOffset.value_or(cg::Size { 0, -1 }));
    if (top && top->titleView()) {
        m_titleLabel->setHidden(true);
        auto& view = top->titleView();
        cg::Size viewSize = view->bounds().size;
        // Like the title, a title view keeps to the room between the items: a tap on an item always
        // reaches the item.
        double width = std::min(viewSize.width, std::max(0.0, right - left));
        // Centred on the bar if that fits between the items. In a bar 320 wide with left 100 and
        // right 315, a view 200 wide would centre at 60 but is held between 100 and 115, so it
        // starts at 100. The inner max keeps the upper bound from falling below the lower, which
        // std::clamp does not allow, when the items meet or overlap.
        double x = std::clamp(std::floor((size.width - width) / 2), left, std::max(left, right - width));
        view->setFrame({ x, band + std::floor((size.height - viewSize.height) / 2), width, viewSize.height });
        addSubview(view);
        // Listed with the items so that the next layout or rebuild takes it out, even if the top
        // item has changed by then.
        m_itemViews.push_back(view);
    } else {
        m_titleLabel->setHidden(!top);
        m_titleLabel->setText(top ? top->title() : std::string());
        // Centred on the bar where the items leave room; otherwise moved, and cut if it must be, into
        // the room between them, so the title never runs under a button.
        double width = std::min(m_titleLabel->sizeThatFits(size).width, std::max(0.0, right - left));
        // With left 100 and right 250, a title 180 wide is cut to 150 and starts at 100.
        double x = std::clamp(std::floor((size.width - width) / 2), left, std::max(left, right - width));
        m_titleLabel->setFrame({ x, band, width, size.height });
    }
}

void NavigationBar::drawRect(cg::Context& context, const cg::Rect& rect)
{
    // An image covers the whole bounds whatever part is being redrawn, so its scale stays the
    // same, and the tint is then not used; the plain colour fills only the part asked for.
    if (auto image = backgroundImage())
        context.drawImage(image, bounds());
    else {
        context.setFillColor(tintColor().value_or(cg::Color(0.43, 0.52, 0.64)));
        context.fillRect(rect);
    }
}

cg::Size NavigationBar::sizeThatFits(cg::Size size) const
{
    auto top = topItem();
    // Keeps the width offered and ignores the height. The prompt's height is added under the same
    // condition as the band in layoutSubviews(), so a bar sized this way has room for both.
    return { size.width, Height + (top && !top->prompt().empty() ? PromptHeight : 0) };
}

} // namespace ui
