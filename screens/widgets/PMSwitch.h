#pragma once

#include "ui/Control.h"

#include <functional>

namespace ui {
class ImageView;
}

// An on/off switch drawn from one picture ("ButtonON&OFF") seen through a 75 x 25 window: the
// picture sits at x 0 when on and at x -38 when off. A tap toggles it; a horizontal drag moves the
// picture and lets it go to the nearer side. `on` changes only when the slide has ended, and
// value-changed is sent then, once.
class PMSwitch : public ui::Control {
public:
    static std::shared_ptr<PMSwitch> create(const cg::Rect& frame);

    bool isOn() const { return m_on; }
    void setOn(bool on) { setOn(on, false); }
    void setOn(bool on, bool animated) { setOn(on, animated, {}); }
    void setOn(bool on, bool animated, std::function<void(bool finished)> completion);
    bool isDragging() const { return m_dragging; }
    const std::shared_ptr<ui::ImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<ui::ImageView>& contentView() const { return m_contentView; }
    void setContentView(std::shared_ptr<ui::ImageView> view) { m_contentView = std::move(view); }
    cg::Rect onRect() const { return m_onRect; }
    cg::Rect offRect() const { return m_offRect; }

    void touchesBegan(const ui::TouchSet&, ui::Event&) override;
    void touchesMoved(const ui::TouchSet&, ui::Event&) override;
    void touchesEnded(const ui::TouchSet&, ui::Event&) override;
    void touchesCancelled(const ui::TouchSet&, ui::Event&) override;
    std::string className() const override { return "PMSwitch"; }

    static constexpr double SlideDuration = 0.2;
    static constexpr double OffX = -38;

protected:
    friend class ui::View;
    explicit PMSwitch(const cg::Rect& frame);
    void didCreate() override;

private:
    void touchUpInside();

    bool m_on { false };
    bool m_dragging { false };
    std::shared_ptr<ui::ImageView> m_imageView;
    std::shared_ptr<ui::ImageView> m_contentView;
    cg::Point m_beginPoint;
    cg::Rect m_onRect;
    cg::Rect m_offRect;
    // Moves made while a slide runs replace it: only the latest slide's end stores its state.
    unsigned m_slide { 0 };
};
