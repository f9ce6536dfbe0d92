#pragma once

#include "kitui/QVKitUI.h"
#include "ui/BarItems.h"
#include "ui/Button.h"

#include <functional>
#include <memory>
#include <string>

namespace ui {
class Label;
class ViewController;
}

// The application's navigation chrome: bar buttons made of stretchable pictures with white bold
// titles, icon buttons of a fixed set of styles, the two bar classes, and the 11-point pull of bar
// buttons towards the screen edges on phones from system 7.
namespace chrome {

using Action = std::function<void()>;

std::shared_ptr<ui::BarButtonItem> styledButtonWithTitle(const std::string& title, Action);
std::shared_ptr<ui::BarButtonItem> backButtonWithTitle(const std::string& title, Action);
std::shared_ptr<ui::BarButtonItem> styledButtonWithStyle(int style, Action);
std::shared_ptr<ui::Label> styledTitleLabelWithText(const std::string& text);

// YES on the phone from system version 7 on.
bool isIOS7();
// A new fixed space of width -11.
std::shared_ptr<ui::BarButtonItem> spacer();
// Installs the spacing rule for every navigation item's four setters. Idempotent.
void installNavigationItemSpacing();

// The back swipe of pushed screens, each time one has appeared: with more than one controller on
// its navigation stack the screen becomes the swipe's delegate (when it is a gesture delegate) and
// the swipe is enabled; alone on the stack it disables the swipe. Nothing outside a navigation stack.
void applyInteractivePopRule(ui::ViewController& screen);

// On the pad from system 7 the sheet that shows `screen` is a card: its navigation view rounded to
// 5 points with nothing drawn past the corners, the sheet's own background clear so that what lies
// behind shows there. Nothing on the phone, outside a navigation controller or in one that is not
// presented (a pane of the pad's split view).
void roundSheetCorners(ui::ViewController& screen);

// The bar's window step shared by every bar of the application: on the phone a soft shadow
// rasterised at the screen's scale.
void applyDefaultStyle(ui::NavigationBar&);

// The phone's bar: the header picture, the default style when it enters a window.
// Kit screens shown in it ask it for their text buttons and get the application's.
class VLNavigationBar : public ui::NavigationBar, public QVBarButtonProvider {
public:
    static std::shared_ptr<VLNavigationBar> create(const cg::Rect& frame = { 0, 0, 320, 44 });
    std::shared_ptr<ui::BarButtonItem> barButtonItemWithTitle(
        const std::string&, std::function<void()>, bool isBackButton) override;
    void willMoveToWindow(ui::Window*) override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "VLNavigationBar"; }
    // The picture drawn last (for tests and the runner's printout).
    const std::string& drawnPicture() const { return m_drawn; }

protected:
    friend class ui::View;
    using ui::NavigationBar::NavigationBar;
    std::string m_drawn;
};

// The pad's bar: 62 points high (50 in a 540-point form sheet), its subviews pulled up to the
// middle of the taller bar.
class IPNavigationBar : public VLNavigationBar {
public:
    static std::shared_ptr<IPNavigationBar> create(const cg::Rect& frame = { 0, 0, 768, 62 });
    void willMoveToWindow(ui::Window*) override;
    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    cg::Size sizeThatFits(cg::Size) const override;
    std::string className() const override { return "IPNavigationBar"; }

    static constexpr int UnshiftedTitleTag = 555;

protected:
    friend class ui::View;
    using VLNavigationBar::VLNavigationBar;
};

} // namespace chrome
