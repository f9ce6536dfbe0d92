#pragma once

#include "ns/NotificationCenter.h"
#include "ui/View.h"

namespace ui {
class ImageView;
enum class InterfaceOrientation;
} // namespace ui

// The one-page explanation of the nearby transfer, laid over the whole window: a card with the
// spinning radar, a title, a description, the two steps and a button that dismisses it. Callers add
// it to the window and keep no reference; it removes itself when either of its buttons is tapped.
class FlitcastGuideView : public ui::View {
public:
    static constexpr double kCardWidth = 320;
    static constexpr double kCardHeight = 408;
    static constexpr double kFadeOutDuration = 0.25;
    static constexpr double kStatusBarHeight = 20;

    static std::shared_ptr<FlitcastGuideView> create(const cg::Rect& frame, bool showMask);
    ~FlitcastGuideView() override;

    // The card.
    const std::shared_ptr<ui::ImageView>& contentView() const { return m_contentView; }
    void setContentView(std::shared_ptr<ui::ImageView> view) { m_contentView = std::move(view); }

    void close();

    // Turns a radar's inner part once every two seconds, clockwise, for as long as it is shown.
    static void spinRadar(ui::View&);
    // The card's turn for a status-bar orientation (portrait: none).
    static cg::AffineTransform rotationForOrientation(ui::InterfaceOrientation);
    // The turn a view laid directly on the key window needs to stand upright: the status bar's
    // orientation, less a quarter turn the window's own coordinates already follow (a window whose
    // bounds are landscape in a landscape orientation has turned with the device).
    static cg::AffineTransform rotationInKeyWindow(ui::InterfaceOrientation);
    // How much a card of `size` shrinks to fit into `area` below `top` (1 when it fits as it is):
    // a phone held sideways is lower than the overlays laid on it.
    static double scaleToFit(cg::Size size, const cg::Rect& area, double top);

    std::string className() const override { return "FlitcastGuideView"; }

protected:
    friend class ui::View;
    FlitcastGuideView(const cg::Rect& frame, bool showMask);
    void didCreate() override;

private:
    void configViewsNeedShowMask(bool showMask);
    // Spreads the guide over its window as it is now seen and puts the card upright in its middle.
    void applyStatusBarOrientation();
    void placeCard();

    std::shared_ptr<ui::ImageView> m_contentView;
    ns::NotificationObserver m_statusBarObserver;
    bool m_showMask;
    bool m_closing { false };
};
