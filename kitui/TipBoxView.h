#pragma once

#include "cg/Geometry.h"

#include <memory>
#include <string>

namespace ui {
class ActivityIndicatorView;
class ImageView;
class Label;
class View;
class Window;
} // namespace ui

// The application's one transient confirmation: a dark rounded square in the middle of the screen
// with an icon, a title and an optional second line, which pops in and shrinks away by itself.
// The shared instance builds one box and moves it from tip to tip; it is never on screen itself.
//
// A tip may be asked for from any thread: the views are touched on the main thread only, and the
// caller waits until the box is up.
class TipBoxView : public std::enable_shared_from_this<TipBoxView> {
public:
    static std::shared_ptr<TipBoxView> sharedTipBox();

    // Shows a tip; an earlier one vanishes at once. With auto-remove the box shrinks away after a
    // second on screen.
    void labelText(
        const std::string& title, const std::string& descText, const std::string& imgFileName, bool autoRemove);
    void setTipLabel(const std::string&);
    void showActivity(bool);
    // Turns the box to the status bar's orientation.
    void squareRotation();
    void squareRotationAnimated() { squareRotation(); }

    // The box and its parts (main thread).
    const std::shared_ptr<ui::View>& square() const { return m_square; }
    const std::shared_ptr<ui::ImageView>& tipImage() const { return m_tipImage; }
    const std::shared_ptr<ui::Label>& label() const { return m_label; }
    const std::shared_ptr<ui::Label>& descLabel() const { return m_descLabel; }
    const std::shared_ptr<ui::ActivityIndicatorView>& activityView() const { return m_activityView; }
    const cg::AffineTransform& rotationTransform() const { return m_rotationTransform; }

    static constexpr double kSide = 128;
    static constexpr double kPopDuration = 0.3;
    static constexpr double kShowTime = 1.0;
    static constexpr double kShrinkDuration = 0.3;

    TipBoxView();

private:
    void start();
    void show(const std::string& title, const std::string& descText, const std::string& imgFileName, bool autoRemove);
    void buildSquare();
    void fadeSquare(unsigned generation);
    void removeSquare(unsigned generation);

    std::shared_ptr<ui::View> m_square;
    std::shared_ptr<ui::ActivityIndicatorView> m_activityView;
    std::shared_ptr<ui::ImageView> m_tipImage;
    std::shared_ptr<ui::Label> m_label;
    std::shared_ptr<ui::Label> m_descLabel;
    std::string m_labelText;
    std::string m_descText;
    std::string m_imgFileName;
    bool m_isAutoRemove { false };
    cg::AffineTransform m_rotationTransform;
    // Counts the tips shown; an animation's completion acts only for the tip it was started for,
    // so an earlier tip's late completion never touches a later tip.
    unsigned m_generation { 0 };
};
