#pragma once

#include "cg/Color.h"
#include "cg/Font.h"
#include "cg/Geometry.h"
#include "ui/View.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg {
class Image;
}

namespace ui {

enum class BarButtonSystemItem { None, FixedSpace, FlexibleSpace, Done, Cancel, Edit, Add };
enum class BarButtonItemStyle { Plain, Bordered, Done };

// An entry of a navigation bar or toolbar: a title, a system item (spaces included) or a custom view.
class BarButtonItem {
public:
    using Action = std::function<void(BarButtonItem&)>;
    static std::shared_ptr<BarButtonItem> withTitle(std::string title, BarButtonItemStyle, Action = {});
    static std::shared_ptr<BarButtonItem> withSystemItem(BarButtonSystemItem, Action = {});
    // An item that shows a picture (and no title) on its bar.
    static std::shared_ptr<BarButtonItem> withImage(std::shared_ptr<const cg::Image>, BarButtonItemStyle, Action = {});
    static std::shared_ptr<BarButtonItem> withCustomView(std::shared_ptr<View>);
    static std::shared_ptr<BarButtonItem> fixedSpace(double width);

    const std::string& title() const { return m_title; }
    BarButtonItemStyle style() const { return m_style; }
    BarButtonSystemItem systemItem() const { return m_systemItem; }
    const std::shared_ptr<View>& customView() const { return m_customView; }
    const std::shared_ptr<const cg::Image>& image() const { return m_image; }
    double width() const { return m_width; }
    void setWidth(double width) { m_width = width; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    void setAction(Action action) { m_action = std::move(action); }
    // What a tap on an item without a custom view does.
    void press();

private:
    std::string m_title;
    BarButtonItemStyle m_style { BarButtonItemStyle::Plain };
    BarButtonSystemItem m_systemItem { BarButtonSystemItem::None };
    std::shared_ptr<View> m_customView;
    std::shared_ptr<const cg::Image> m_image;
    double m_width { 0 };
    bool m_enabled { true };
    int m_tag { 0 };
    Action m_action;
};

using BarButtonItems = std::vector<std::shared_ptr<BarButtonItem>>;

class NavigationItem;
class Label;
class NavigationBar;

// The title and bar buttons a view controller shows in a navigation bar.
//
// The four setters of the left and right items go through a process-wide policy, which the
// application may install once before any screen is built (to add a spacer, say). The policy gets
// the item and side and sets the items through the raw setters.
class NavigationItem {
public:
    explicit NavigationItem(std::string title = {})
        : m_title(std::move(title))
    {
    }

    const std::string& title() const { return m_title; }
    void setTitle(std::string);
    // A line of text above the title; a bar showing an item with one is taller by PromptHeight.
    const std::string& prompt() const { return m_prompt; }
    void setPrompt(std::string);
    const std::shared_ptr<View>& titleView() const { return m_titleView; }
    void setTitleView(std::shared_ptr<View>);
    const BarButtonItems& leftBarButtonItems() const { return m_left; }
    const BarButtonItems& rightBarButtonItems() const { return m_right; }
    std::shared_ptr<BarButtonItem> leftBarButtonItem() const { return m_left.empty() ? nullptr : m_left.front(); }
    std::shared_ptr<BarButtonItem> rightBarButtonItem() const { return m_right.empty() ? nullptr : m_right.front(); }
    const std::shared_ptr<BarButtonItem>& backBarButtonItem() const { return m_back; }
    void setBackBarButtonItem(std::shared_ptr<BarButtonItem> item) { m_back = std::move(item); }
    bool hidesBackButton() const { return m_hidesBackButton; }
    void setHidesBackButton(bool hides) { m_hidesBackButton = hides; }

    // The installed setters (through the policy).
    void setLeftBarButtonItem(std::shared_ptr<BarButtonItem>);
    void setLeftBarButtonItems(std::optional<BarButtonItems>);
    void setRightBarButtonItem(std::shared_ptr<BarButtonItem>);
    void setRightBarButtonItems(std::optional<BarButtonItems>);
    // The platform's own setters. An absent array (nullopt) clears the side like an empty one.
    void rawSetBarButtonItem(bool left, std::shared_ptr<BarButtonItem>);
    void rawSetBarButtonItems(bool left, std::optional<BarButtonItems>);

    struct SetterPolicy {
        virtual ~SetterPolicy() = default;
        virtual void setItem(NavigationItem&, bool left, std::shared_ptr<BarButtonItem>) = 0;
        virtual void setItems(NavigationItem&, bool left, std::optional<BarButtonItems>) = 0;
    };
    static void installSetterPolicy(std::shared_ptr<SetterPolicy>);

    // The bar showing the item, if any.
    NavigationBar* bar() const { return m_bar; }

private:
    friend class NavigationBar;
    void changed();

    std::string m_title;
    std::string m_prompt;
    std::shared_ptr<View> m_titleView;
    BarButtonItems m_left;
    BarButtonItems m_right;
    std::shared_ptr<BarButtonItem> m_back;
    bool m_hidesBackButton { false };
    NavigationBar* m_bar { nullptr };
};

// Title attributes a bar draws its title with.
struct TitleTextAttributes {
    std::optional<cg::Font> font;
    std::optional<cg::Color> textColor;
    std::optional<cg::Color> textShadowColor;
    std::optional<cg::Size> textShadowOffset;
};

// Values bars take from the appearance settings unless set on the bar itself.
struct BarAppearance {
    std::shared_ptr<const cg::Image> backgroundImage;
    std::optional<TitleTextAttributes> titleTextAttributes;
    std::optional<cg::Color> tintColor;
};

// A bar of navigation items: the top item's title (or title view) centred, its left items (or a
// back button for the item below) and right items at the sides, 16 points from the edges; a
// fixed-space item takes its width, negative ones pull the next item outwards.
class NavigationBar : public View {
public:
    static std::shared_ptr<NavigationBar> create(const cg::Rect& frame = { 0, 0, 320, 44 });

    const std::vector<std::shared_ptr<NavigationItem>>& items() const { return m_items; }
    std::shared_ptr<NavigationItem> topItem() const { return m_items.empty() ? nullptr : m_items.back(); }
    std::shared_ptr<NavigationItem> backItem() const;
    void pushItem(std::shared_ptr<NavigationItem>);
    void popItem();
    void setItems(std::vector<std::shared_ptr<NavigationItem>>);

    std::optional<cg::Color> tintColor() const;
    void setTintColor(std::optional<cg::Color> color)
    {
        if (color == m_tintColor)
            return;
        m_tintColor = std::move(color);
        setNeedsDisplay();
    }
    TitleTextAttributes titleTextAttributes() const;
    void setTitleTextAttributes(std::optional<TitleTextAttributes> attributes);
    std::shared_ptr<const cg::Image> backgroundImage() const;
    void setBackgroundImage(std::shared_ptr<const cg::Image>);

    // Process-wide appearance: for every bar of a class, or for bars of a class inside a
    // controller of a class (the controller's className()).
    static BarAppearance& appearance(const std::string& barClass);
    static BarAppearance& appearanceWhenContainedIn(const std::string& barClass, const std::string& containerClass);
    static void resetAppearance();
    // The container class name (set by the navigation controller that holds the bar).
    void setContainerClassName(std::string name) { m_containerClass = std::move(name); }

    // Where the bar shows each view (title, item custom views, back button), after layout.
    const std::shared_ptr<Label>& titleLabel() const { return m_titleLabel; }
    // Shows the top item's prompt; hidden when it has none.
    const std::shared_ptr<Label>& promptLabel() const { return m_promptLabel; }
    const std::shared_ptr<View>& backButtonView() const { return m_backButton; }
    // What the back button does when the item below names no back item with an action of its own
    // (a navigation controller pops).
    void setBackAction(std::function<void()> action) { m_backAction = std::move(action); }

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    cg::Size sizeThatFits(cg::Size) const override;
    std::string className() const override { return "UINavigationBar"; }

    static constexpr double Height = 44;
    static constexpr double PromptHeight = 30;
    static constexpr double EdgeMargin = 16;
    static constexpr double ItemSpacing = 8;

protected:
    friend class View;
    explicit NavigationBar(const cg::Rect& frame);
    void didCreate() override;

private:
    friend class NavigationItem;
    const BarAppearance* appearanceFor(const std::function<bool(const BarAppearance&)>& has) const;
    void rebuild();
    void ensureTitleLabel();
    std::shared_ptr<View> viewForItem(const std::shared_ptr<BarButtonItem>&);

    std::vector<std::shared_ptr<NavigationItem>> m_items;
    std::optional<cg::Color> m_tintColor;
    std::optional<TitleTextAttributes> m_titleAttributes;
    std::shared_ptr<const cg::Image> m_backgroundImage;
    std::string m_containerClass;
    std::shared_ptr<Label> m_titleLabel;
    std::shared_ptr<Label> m_promptLabel;
    std::shared_ptr<View> m_backButton;
    std::vector<std::shared_ptr<View>> m_itemViews;
    std::vector<std::pair<std::weak_ptr<BarButtonItem>, std::shared_ptr<View>>> m_builtViews;
    std::shared_ptr<BarButtonItem> m_autoBackItem;
    std::weak_ptr<NavigationItem> m_autoBackFor;
    std::function<void()> m_backAction;
};

// The strip of tabs along the foot of a tab bar controller. The controller lays it out at the height
// the bar asks for (sizeThatFits), so a bar class of another height keeps it through every layout.
class TabBar : public View {
public:
    static std::shared_ptr<TabBar> create(const cg::Rect& frame = { 0, 0, 320, Height });
    cg::Size sizeThatFits(cg::Size size) const override { return { size.width, Height }; }
    std::string className() const override { return "UITabBar"; }

    static constexpr double Height = 49;

protected:
    friend class View;
    explicit TabBar(const cg::Rect& frame);
};

} // namespace ui
