/*
 * Shows one shared message box in the middle of the key window and can fade it out after a delay.
 * Each showing takes a new generation number, and delayed steps act only while theirs is still
 * current.
 */
#include "app/standins/TipBoxView.h"

#include "ns/RunLoop.h"
#include "ui/Label.h"
#include "ui/Window.h"

std::shared_ptr<TipBoxView> TipBoxView::sharedTipBox()
{
    static auto box = make<TipBoxView>(cg::Rect { 0, 0, 160, 90 });
    return box;
}

TipBoxView::TipBoxView(const cg::Rect& frame)
    : ui::View(frame)
{
    setBackgroundColor(cg::Color(0, 0, 0, 0.75));
    setUserInteractionEnabled(false);
    m_titleLabel = ui::Label::create({ 8, 20, frame.width() - 16, 28 });
    m_titleLabel->setTextColor(cg::Color::whiteColor());
    m_titleLabel->setFont(cg::Font::boldSystemFont(16));
    m_titleLabel->setTextAlignment(cg::TextAlignment::Center);
    m_titleLabel->setBackgroundColor(cg::Color::clear());
    addSubview(m_titleLabel);
    m_descriptionLabel = ui::Label::create({ 8, 50, frame.width() - 16, 22 });
    m_descriptionLabel->setTextColor(cg::Color::white(0.85));
    m_descriptionLabel->setFont(cg::Font::systemFont(13));
    m_descriptionLabel->setTextAlignment(cg::TextAlignment::Center);
    m_descriptionLabel->setBackgroundColor(cg::Color::clear());
    addSubview(m_descriptionLabel);
}

void TipBoxView::labelText(
    const std::string& title, const std::string& description, const std::string&, bool autoRemove)
{
    m_title = title;
    m_titleLabel->setText(title);
    m_descriptionLabel->setText(description);
    // Without a key window the texts are stored, but nothing is shown and the generation stays as
    // it was.
    auto window = ui::Window::keyWindow();
    if (!window)
        return;
    auto bounds = window->bounds();
    setCenter({ bounds.width() / 2, bounds.height() / 2 });
    // An earlier fade may have left the box at alpha 0.
    setAlpha(1);
    window->addSubview(shared_from_this());
    // If tips come at 0 s and 1 s, the first timer fires at 1.5 s, finds 2 instead of 1 and stops;
    // the second fades the box from 2.5 s. The count also rises without autoRemove, so an older
    // timer can't remove a lasting tip.
    unsigned generation = ++m_generation;
    if (!autoRemove)
        return;
    std::weak_ptr<TipBoxView> weak = std::static_pointer_cast<TipBoxView>(shared_from_this());
    ns::RunLoop::main()->performAfterDelay(kDisplayTime, [weak, generation] {
        auto box = weak.lock();
        if (!box || box->m_generation != generation)
            return;
        ui::View::animate(
            0.3, [box] { box->setAlpha(0); },
            [weak, generation](bool) {
                // Checked again because a new tip may arrive during the fade.
                if (auto box = weak.lock(); box && box->m_generation == generation)
                    box->removeFromSuperview();
            });
    });
}
