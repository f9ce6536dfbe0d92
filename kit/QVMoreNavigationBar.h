#pragma once

#include "ui/BarItems.h"

#include <functional>
#include <memory>
#include <string>

// The app kit's navigation bar: its text buttons are plain titled buttons in the kit's colours,
// blue when they finish something, grey otherwise, with the kit's arrow on a back button.
class QVMoreNavigationBar : public ui::NavigationBar {
public:
    static std::shared_ptr<QVMoreNavigationBar> create(const cg::Rect& frame = { 0, 0, 320, 44 });

    std::shared_ptr<ui::BarButtonItem> barButtonItemWithTitle(
        const std::string& title, std::function<void()> action, bool isBackButton, bool isDone);

    std::string className() const override { return "QVMoreNavigationBar"; }

protected:
    friend class ui::View;
    using ui::NavigationBar::NavigationBar;
};
