#pragma once

#include "cg/Geometry.h"
#include "ui/Control.h"

#include <map>
#include <optional>

namespace cg {
class Image;
}

namespace ui {

class Label;
class ImageView;

enum class ContentHorizontalAlignment { Center, Left, Right, Fill };

// A custom-type button: per state a title, title colour, title shadow colour, image and background
// image (a state without its own value shows the normal state's). The background image is drawn
// stretched over the bounds (honouring its caps); the image and the title sit side by side, placed
// by the content alignment and moved by their insets. The title label's font, shadow offset, line
// break and shrinking are the label's own settings; its shadow offset starts at zero (no shadow
// shows until one is given).
class Button : public Control {
public:
    static std::shared_ptr<Button> create(const cg::Rect& frame = {});

    void setTitle(std::optional<std::string>, unsigned state);
    std::optional<std::string> titleForState(unsigned state) const;
    void setTitleColor(std::optional<cg::Color>, unsigned state);
    cg::Color titleColorForState(unsigned state) const;
    void setTitleShadowColor(std::optional<cg::Color>, unsigned state);
    cg::Color titleShadowColorForState(unsigned state) const;
    void setBackgroundImage(std::shared_ptr<const cg::Image>, unsigned state);
    std::shared_ptr<const cg::Image> backgroundImageForState(unsigned state) const;

    // The image shown beside the title (left of it), at its own size, per state like the title.
    void setImage(std::shared_ptr<const cg::Image>, unsigned state);
    std::shared_ptr<const cg::Image> imageForState(unsigned state) const;
    std::shared_ptr<const cg::Image> currentImage() const { return imageForState(state()); }
    const std::shared_ptr<ImageView>& imageView() const { return m_imageView; }
    cg::EdgeInsets imageEdgeInsets() const { return m_imageInsets; }
    void setImageEdgeInsets(cg::EdgeInsets);
    // Where the image and title sit across the bounds.
    ContentHorizontalAlignment contentHorizontalAlignment() const { return m_contentAlignment; }
    void setContentHorizontalAlignment(ContentHorizontalAlignment);
    // While highlighted the title's shadow falls the other way (an engraved title looks pressed).
    bool reversesTitleShadowWhenHighlighted() const { return m_reversesTitleShadow; }
    void setReversesTitleShadowWhenHighlighted(bool);
    bool adjustsImageWhenHighlighted() const { return m_adjustsImageWhenHighlighted; }
    void setAdjustsImageWhenHighlighted(bool adjusts) { m_adjustsImageWhenHighlighted = adjusts; }
    // While highlighted a soft white glow lies over the middle of the button, above its title and
    // image, where the finger is.
    bool showsTouchWhenHighlighted() const { return m_showsTouchWhenHighlighted; }
    void setShowsTouchWhenHighlighted(bool);
    // The glow while it shows, else nothing.
    std::shared_ptr<View> touchGlowView() const;

    std::optional<std::string> currentTitle() const { return titleForState(state()); }
    std::shared_ptr<const cg::Image> currentBackgroundImage() const { return backgroundImageForState(state()); }

    const std::shared_ptr<Label>& titleLabel() const { return m_titleLabel; }
    cg::EdgeInsets titleEdgeInsets() const { return m_titleInsets; }
    void setTitleEdgeInsets(cg::EdgeInsets);

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    cg::Size sizeThatFits(cg::Size) const override;
    std::string className() const override { return "UIButton"; }

protected:
    friend class View;
    explicit Button(const cg::Rect& frame);
    void didCreate() override;
    void stateDidChange() override;

private:
    template <typename T> static std::optional<T> lookup(const std::map<unsigned, T>&, unsigned state);
    void updateTitle();
    void updateTouchGlow();

    std::map<unsigned, std::string> m_titles;
    std::map<unsigned, cg::Color> m_titleColors;
    std::map<unsigned, cg::Color> m_titleShadowColors;
    std::map<unsigned, std::shared_ptr<const cg::Image>> m_backgroundImages;
    std::shared_ptr<Label> m_titleLabel;
    cg::EdgeInsets m_titleInsets;
    std::map<unsigned, std::shared_ptr<const cg::Image>> m_images;
    std::shared_ptr<ImageView> m_imageView;
    cg::EdgeInsets m_imageInsets;
    ContentHorizontalAlignment m_contentAlignment { ContentHorizontalAlignment::Center };
    bool m_adjustsImageWhenHighlighted { true };
    bool m_reversesTitleShadow { false };
    bool m_showsTouchWhenHighlighted { false };
    std::shared_ptr<View> m_touchGlow;
    // Whether the title label's shadow offset is the reverse of the one it was given.
    bool m_titleShadowReversed { false };
};

} // namespace ui
