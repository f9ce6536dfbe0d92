/*
 * Shows a movie's address and whether it counts as playing, on a black view built in
 * viewDidLoad(). play(), stop() and done() change one flag and pass through update(), which
 * rewrites the label from it.
 */
#include "dev/MoviePlayerViewController.h"

#include "cg/Font.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/LocalizedStrings.h"

namespace dev {

void MoviePlayerViewController::viewDidLoad()
{
    auto& root = view();
    root->setBackgroundColor(cg::Color::black());
    auto bounds = root->bounds();
    // Centred: in a view 480 high the label runs from 200 to 280.
    m_label = ui::Label::create({ 20, bounds.height() / 2 - 40, bounds.width() - 40, 80 });
    m_label->setAutoresizingMask(
        ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin | ui::AutoresizingFlexibleBottomMargin);
    m_label->setTextColor(cg::Color::whiteColor());
    m_label->setTextAlignment(cg::TextAlignment::Center);
    m_label->setNumberOfLines(0);
    m_label->setFont(cg::Font::systemFont(14));
    root->addSubview(m_label);
    m_done = ui::Button::create({ 10, 30, 70, 32 });
    m_done->setTitle(ui::localizedString("Done"), ui::ControlStateNormal);
    m_done->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    // The controller owns the button, so a strong pointer in the button's handler would form a
    // cycle.
    std::weak_ptr<MoviePlayerViewController> weak
        = std::static_pointer_cast<MoviePlayerViewController>(shared_from_this());
    m_done->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto self = weak.lock())
                self->done();
        },
        ui::ControlEventTouchUpInside);
    root->addSubview(m_done);
    update();
}

void MoviePlayerViewController::play()
{
    m_playing = true;
    update();
}

void MoviePlayerViewController::stop()
{
    m_playing = false;
    update();
}

void MoviePlayerViewController::done()
{
    stop();
    dismissViewController(true);
}

void MoviePlayerViewController::update()
{
    // Before the view is loaded there is no label; play() then just sets the flag, which
    // viewDidLoad() shows through its closing update().
    if (m_label)
        m_label->setText(ui::localizedString(m_playing ? "Playing" : "Stopped") + "\n" + m_contentURL);
}

} // namespace dev
