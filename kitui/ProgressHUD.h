#pragma once

#include "cg/Font.h"
#include "ui/View.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ns {
class Timer;
}
namespace ui {
class Label;
}

class ProgressHUD;

// Hears when a HUD has gone.
class ProgressHUDDelegate {
public:
    virtual ~ProgressHUDDelegate() = default;
    virtual void hudWasHidden() { }
};

// The pie of a determinate HUD: a faint disc with a white rim, filled clockwise from the top.
class RoundProgressView : public ui::View {
public:
    static std::shared_ptr<RoundProgressView> createWithDefaultSize();
    double progress() const { return m_progress; }
    void setProgress(double);
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "RoundProgressView"; }

protected:
    friend class ui::View;
    explicit RoundProgressView(const cg::Rect& frame);

private:
    double m_progress { 0 };
};

enum class ProgressHUDMode : int { Indeterminate = 0, Determinate = 1, CustomView = 2 };
enum class ProgressHUDAnimation : int { Fade = 0, Zoom = 1 };

// A translucent rounded box laid over a view while work runs: a spinner, a pie or a caller's view
// with up to two lines of text, shown after an optional grace time and kept for an optional minimum
// time. The mode, texts and progress may be set from any thread; views change on the main thread.
class ProgressHUD : public ui::View {
public:
    // Throws "ProgressHUDViewIsNillException" for a missing view.
    static std::shared_ptr<ProgressHUD> create(const std::shared_ptr<ui::View>&);
    static std::shared_ptr<ProgressHUD> showHUDAddedTo(const std::shared_ptr<ui::View>&, bool animated);
    // Hides the last HUD over the view and removes it once hidden; false when there is none.
    static bool hideHUDForView(const std::shared_ptr<ui::View>&, bool animated);
    ~ProgressHUD() override;

    ProgressHUDMode mode() const { return m_mode; }
    void setMode(ProgressHUDMode);
    ProgressHUDAnimation animationType() const { return m_animationType; }
    void setAnimationType(ProgressHUDAnimation type) { m_animationType = type; }
    const std::optional<std::string>& labelText() const { return m_labelText; }
    void setLabelText(std::optional<std::string>);
    const std::optional<std::string>& detailsLabelText() const { return m_detailsLabelText; }
    void setDetailsLabelText(std::optional<std::string>);
    const cg::Font& labelFont() const { return m_labelFont; }
    void setLabelFont(const cg::Font& font) { m_labelFont = font; }
    const cg::Font& detailsLabelFont() const { return m_detailsLabelFont; }
    void setDetailsLabelFont(const cg::Font& font) { m_detailsLabelFont = font; }
    double opacity() const { return m_opacity; }
    void setOpacity(double opacity) { m_opacity = opacity; }
    double xOffset() const { return m_xOffset; }
    void setXOffset(double offset) { m_xOffset = offset; }
    double yOffset() const { return m_yOffset; }
    void setYOffset(double offset) { m_yOffset = offset; }
    double margin() const { return m_margin; }
    void setMargin(double margin) { m_margin = margin; }
    double width() const { return m_width; }
    double height() const { return m_height; }
    double graceTime() const { return m_graceTime; }
    void setGraceTime(double seconds) { m_graceTime = seconds; }
    double minShowTime() const { return m_minShowTime; }
    void setMinShowTime(double seconds) { m_minShowTime = seconds; }
    std::optional<double> showStarted() const { return m_showStarted; }
    double progress() const { return m_progress; }
    void setProgress(double);
    const std::shared_ptr<ui::View>& indicator() const { return m_indicator; }
    const std::shared_ptr<ui::View>& customView() const { return m_customView; }
    void setCustomView(std::shared_ptr<ui::View> view) { m_customView = std::move(view); }
    bool taskInProgress() const { return m_taskInProgress; }
    bool removeFromSuperViewOnHide() const { return m_removeFromSuperViewOnHide; }
    void setRemoveFromSuperViewOnHide(bool remove) { m_removeFromSuperViewOnHide = remove; }
    std::shared_ptr<ProgressHUDDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<ProgressHUDDelegate> delegate) { m_delegate = std::move(delegate); }
    const cg::AffineTransform& rotationTransform() const { return m_rotationTransform; }
    const std::shared_ptr<ui::Label>& label() const { return m_label; }
    const std::shared_ptr<ui::Label>& detailsLabel() const { return m_detailsLabel; }
    bool isFinished() const { return m_isFinished; }

    void show(bool animated);
    void hide(bool animated);
    // Runs `task` on a thread of its own with the HUD up, and hides the HUD when it returns.
    void showWhileExecuting(std::function<void()> task, bool animated);

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "ProgressHUD"; }

    static constexpr double kAnimationDuration = 0.3;

protected:
    friend class ui::View;
    explicit ProgressHUD(const cg::Rect& frame);
    void didCreate() override;

private:
    void onMain(std::function<void(ProgressHUD&)>);
    void updateIndicator();
    void showUsingAnimation(bool animated);
    void hideUsingAnimation(bool animated);
    void done();
    void cleanUp();
    // Turns the HUD for the status bar over WINDOW, the window it covers.
    void applyRotation(bool animated, const ui::View& window);
    void deviceOrientationDidChange();
    void coverView(const ui::View&);

    ProgressHUDMode m_mode { ProgressHUDMode::Indeterminate };
    ProgressHUDAnimation m_animationType { ProgressHUDAnimation::Fade };
    std::optional<std::string> m_labelText;
    std::optional<std::string> m_detailsLabelText;
    cg::Font m_labelFont { cg::Font::boldSystemFont(16) };
    cg::Font m_detailsLabelFont { cg::Font::boldSystemFont(12) };
    double m_opacity { 0.8 };
    double m_xOffset { 0 };
    double m_yOffset { 0 };
    double m_margin { 20 };
    double m_width { 0 };
    double m_height { 0 };
    double m_graceTime { 0 };
    double m_minShowTime { 0 };
    std::shared_ptr<ns::Timer> m_graceTimer;
    std::shared_ptr<ns::Timer> m_minShowTimer;
    std::optional<double> m_showStarted;
    double m_progress { 0 };
    std::shared_ptr<ui::View> m_indicator;
    std::shared_ptr<ui::View> m_customView;
    bool m_taskInProgress { false };
    bool m_removeFromSuperViewOnHide { false };
    std::weak_ptr<ProgressHUDDelegate> m_delegate;
    cg::AffineTransform m_rotationTransform;
    std::shared_ptr<ui::Label> m_label;
    std::shared_ptr<ui::Label> m_detailsLabel;
    bool m_useAnimation { false };
    bool m_isFinished { false };
    // Set by show() and cleared by hide(): whether the grace timer, when it fires, still has a
    // HUD to show.
    bool m_showPending { false };
    bool m_overWindow { false };
};
