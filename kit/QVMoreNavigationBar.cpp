/*
 * Creates the bar and its text buttons, each a styled ui::Button wrapped in a bar button item that
 * runs the caller's action on a touch up inside.
 */
#include "kit/QVMoreNavigationBar.h"

#include "cg/Font.h"
#include "cg/Image.h"
#include "ui/Button.h"
#include "ui/Label.h"

std::shared_ptr<QVMoreNavigationBar> QVMoreNavigationBar::create(const cg::Rect& frame)
{
    return make<QVMoreNavigationBar>(frame);
}

std::shared_ptr<ui::BarButtonItem> QVMoreNavigationBar::barButtonItemWithTitle(
    const std::string& title, std::function<void()> action, bool isBackButton, bool isDone)
{
    auto button = ui::Button::create({ 0, 0, 60, 40 });
    if (isBackButton)
        button->setImage(cg::Image::named("QVAppKitResource.bundle/IconMoreBack"), ui::ControlStateNormal);
    button->setTitle(title, ui::ControlStateNormal);
    button->titleLabel()->setFont(cg::Font::boldSystemFont(15));
    // The .0 forces a floating division: 166 / 255.0 is about 0.65, while 166 / 255 would be 0.
    button->setTitleColor(isDone ? cg::Color(32 / 255.0, 122 / 255.0, 207 / 255.0) : cg::Color::white(166 / 255.0),
        ui::ControlStateNormal);
    button->setTitleColor(cg::Color::white(0.85), ui::ControlStateDisabled);
    // Comes after the image, title and font because the fitted size depends on them.
    button->sizeToFit();
    button->addTarget(
        button.get(),
        [action = std::move(action)](ui::Control&) {
            if (action)
                action();
        },
        ui::ControlEventTouchUpInside);
    auto item = ui::BarButtonItem::withCustomView(button);
    item->setTag(0);
    return item;
}
