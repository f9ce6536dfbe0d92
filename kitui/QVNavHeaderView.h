#pragma once

#include "ui/View.h"

#include <functional>
#include <string>

namespace ui {
class Button;
class Label;
} // namespace ui

// The kit's own navigation header for screens shown without a navigation bar: a back button at
// the left and a centred title, over the configured background colour of the orientation. From
// system 7 on the top 20 points lie under the status bar.
class QVNavHeaderView : public ui::View {
public:
    static std::shared_ptr<QVNavHeaderView> create(const cg::Rect& frame);

    // Header classes an application names in its configuration ("QVKitUICustomizeNavigationBarClass")
    // register here with a maker; a later registration under a name replaces the earlier one.
    using Maker = std::function<std::shared_ptr<QVNavHeaderView>(const cg::Rect& frame)>;
    static void registerHeaderClass(const std::string& name, Maker);
    // A header of the class registered under `name`; a plain QVNavHeaderView when the name is empty,
    // names no registered header class, or its maker makes nothing.
    static std::shared_ptr<QVNavHeaderView> createOfClass(const std::string& name, const cg::Rect& frame);

    const std::shared_ptr<ui::Button>& buttonBack() const { return m_buttonBack; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return m_titleLabel; }

    // `target` identifies the registration (it is not called or owned); `action` runs on
    // touch-up-inside.
    void setBackButtonWithTarget(const void* target, std::function<void()> action);
    void setTitle(const std::string&);
    // Background, back button position and title face for the current orientation.
    void updateOrientation();

    std::string className() const override { return "QVNavHeaderView"; }

protected:
    friend class ui::View;
    explicit QVNavHeaderView(const cg::Rect& frame);
    void didCreate() override;

private:
    void applyBackgroundColor();
    double topInset() const;

    std::shared_ptr<ui::Button> m_buttonBack;
    std::shared_ptr<ui::Label> m_titleLabel;
};
