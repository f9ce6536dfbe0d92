#pragma once

#include "ui/View.h"

#include <memory>
#include <string>

namespace ui {
class Label;
}

// FIXME: a stand-in for the UI kit's shared tip box until the kit's own lands: a dark rounded box
// in the middle of the key window with a title and a description, faded out after its delay.
class TipBoxView : public ui::View {
public:
    static constexpr double kDisplayTime = 1.5;
    static std::shared_ptr<TipBoxView> sharedTipBox();

    void labelText(
        const std::string& title, const std::string& description, const std::string& imageName, bool autoRemove);
    const std::string& title() const { return m_title; }

    std::string className() const override { return "TipBoxView"; }

protected:
    friend class ui::View;
    explicit TipBoxView(const cg::Rect& frame);

private:
    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::Label> m_descriptionLabel;
    std::string m_title;
    unsigned m_generation { 0 };
};
