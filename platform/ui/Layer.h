#pragma once

#include "cg/Color.h"
#include "cg/Geometry.h"
#include "cg/Path.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg {
class Context;
class Image;
} // namespace cg

namespace ui {

class BasicAnimation;
class View;

enum class ContentsGravity { Resize, ResizeAspect, ResizeAspectFill, Center };

// A rectangle of content in a tree of layers. Geometry follows the platform: `bounds` is the
// layer's own coordinate space, `position` is where its anchor point (the middle by default) sits
// in the superlayer, and `transform` turns the layer around its anchor point. `frame` is derived.
//
// Every view has a layer whose delegate it is; the layers of a view's subviews are sublayers of
// its layer, in the same order, and standalone sublayers (gradients, shines) may sit among them.
// Rendering draws a layer tree into any cg::Context: shadow, background, contents image, the
// delegate view's drawRect, gradient, sublayers, then the border, clipped to the (rounded) bounds
// when the layer masks to them.
class Layer : public std::enable_shared_from_this<Layer> {
public:
    static std::shared_ptr<Layer> create();
    virtual ~Layer();

    cg::Rect bounds() const { return m_bounds; }
    void setBounds(const cg::Rect&);
    cg::Point position() const { return m_position; }
    void setPosition(cg::Point);
    cg::Point anchorPoint() const { return m_anchorPoint; }
    void setAnchorPoint(cg::Point);
    const cg::AffineTransform& affineTransform() const { return m_transform; }
    void setAffineTransform(const cg::AffineTransform&);
    // The bounding box of the transformed bounds in the superlayer.
    cg::Rect frame() const;
    // Sets bounds size and position so that the untransformed layer fills `frame`.
    void setFrame(const cg::Rect&);

    double opacity() const { return m_opacity; }
    void setOpacity(double);
    bool isHidden() const { return m_hidden; }
    void setHidden(bool);
    const cg::Color& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const cg::Color&);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double);
    // Which corners the radius rounds (cg::RectCorner bits); all four unless told.
    unsigned maskedCorners() const { return m_maskedCorners; }
    void setMaskedCorners(unsigned);
    bool masksToBounds() const { return m_masksToBounds; }
    void setMasksToBounds(bool);
    double borderWidth() const { return m_borderWidth; }
    void setBorderWidth(double);
    const cg::Color& borderColor() const { return m_borderColor; }
    void setBorderColor(const cg::Color&);

    const cg::Color& shadowColor() const { return m_shadowColor; }
    void setShadowColor(const cg::Color&);
    double shadowOpacity() const { return m_shadowOpacity; }
    void setShadowOpacity(double);
    cg::Size shadowOffset() const { return m_shadowOffset; }
    void setShadowOffset(cg::Size);
    double shadowRadius() const { return m_shadowRadius; }
    void setShadowRadius(double);
    const std::optional<cg::Path>& shadowPath() const { return m_shadowPath; }
    void setShadowPath(std::optional<cg::Path>);

    // Rasterisation is a flag only: headless rendering always draws the tree.
    bool shouldRasterize() const { return m_shouldRasterize; }
    void setShouldRasterize(bool rasterize) { m_shouldRasterize = rasterize; }
    double rasterizationScale() const { return m_rasterizationScale; }
    void setRasterizationScale(double scale) { m_rasterizationScale = scale; }

    const std::shared_ptr<const cg::Image>& contents() const { return m_contents; }
    void setContents(std::shared_ptr<const cg::Image>);
    ContentsGravity contentsGravity() const { return m_contentsGravity; }
    void setContentsGravity(ContentsGravity);

    // The tree.
    std::shared_ptr<Layer> superlayer() const { return m_superlayer.lock(); }
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return m_sublayers; }
    void addSublayer(const std::shared_ptr<Layer>&);
    void insertSublayer(const std::shared_ptr<Layer>&, size_t index);
    void insertSublayerBelow(const std::shared_ptr<Layer>&, const Layer* sibling);
    void insertSublayerAbove(const std::shared_ptr<Layer>&, const Layer* sibling);
    void removeFromSuperlayer();

    // The view whose layer this is (not owned).
    View* delegateView() const { return m_delegateView; }

    // Maps a point of this layer's space to its superlayer's: the transform about the anchor point.
    cg::AffineTransform transformToSuperlayer() const;

    // Draws this layer and its sublayers in the layer's own space (bounds origin at the context's
    // origin).
    void renderInContext(cg::Context&);

    // Marks what the layer draws as changed: a window that keeps its picture draws the layer's
    // area again (its subtree's old and new places) the next time it is displayed. Every property
    // setter that changes what is drawn calls it; content drawn by a view calls it through
    // View::setNeedsDisplay.
    void setNeedsRedraw();

    // Keyed animations. Adding one under a key in use removes the old one first (not finished).
    void addAnimation(const std::shared_ptr<BasicAnimation>&, const std::string& key);
    std::shared_ptr<BasicAnimation> animationForKey(const std::string& key) const;
    std::vector<std::string> animationKeys() const;
    void removeAnimationForKey(const std::string& key);
    void removeAllAnimations();
    // Removes the animations of this layer and of every layer below it (a removed view stops its
    // animations).
    void removeAllAnimationsInTree();

protected:
    Layer() = default;
    // Draws the layer's own content in its bounds; the default draws nothing.
    virtual void drawContent(cg::Context&);

private:
    friend class View;
    friend class Window;
    void renderAsSublayer(cg::Context&);
    void noteSubtreeChanged();
    // Retained drawing (Window::display): works out where the subtree draws now, in the root
    // layer's space (`toSuperRoot` maps the superlayer's space there, `clip` is what the ancestors'
    // masks leave), adding to `damage` the old and new places of what changed. Clears the marks.
    // The root layer (`isRoot`) draws whatever its own place, opacity and visibility, and
    // `toSuperRoot` maps its own space.
    void refreshExtent(const cg::AffineTransform& toSuperRoot, const cg::Rect& clip, bool whole,
        std::vector<cg::Rect>* damage, bool isRoot = false);
    void forgetExtent();
    void noteRemoval(const Layer& sublayer);
    static void setRedrawArea(const Layer* root, const cg::Rect*);
    void renderWhole(cg::Context&);
    // Draws the layer in the current space; the caller saves the state around it.
    void renderBody(cg::Context&);
    void animationDidFinish(const std::string& key, const BasicAnimation*);
    cg::Path boundsPath() const;

    cg::Rect m_bounds;
    cg::Point m_position;
    cg::Point m_anchorPoint { 0.5, 0.5 };
    cg::AffineTransform m_transform;
    double m_opacity { 1 };
    bool m_hidden { false };
    cg::Color m_backgroundColor { cg::Color::clear() };
    double m_cornerRadius { 0 };
    unsigned m_maskedCorners { 0xf };
    bool m_masksToBounds { false };
    double m_borderWidth { 0 };
    cg::Color m_borderColor { cg::Color::black() };
    cg::Color m_shadowColor { cg::Color::black() };
    double m_shadowOpacity { 0 };
    cg::Size m_shadowOffset { 0, -3 };
    double m_shadowRadius { 3 };
    std::optional<cg::Path> m_shadowPath;
    bool m_shouldRasterize { false };
    double m_rasterizationScale { 1 };
    std::shared_ptr<const cg::Image> m_contents;
    ContentsGravity m_contentsGravity { ContentsGravity::Resize };
    std::weak_ptr<Layer> m_superlayer;
    std::vector<std::shared_ptr<Layer>> m_sublayers;
    View* m_delegateView { nullptr };
    std::vector<std::pair<std::string, std::shared_ptr<BasicAnimation>>> m_animations;
    // What retained drawing knows of the layer: whether it changed since it was last displayed,
    // whether something below it did, and where its subtree drew then (root space).
    bool m_needsRedraw { true };
    bool m_subtreeNeedsRedraw { false };
    bool m_drawn { false };
    cg::Rect m_extent;
    // Where the layer's own drawing (background, contents, drawn content, border) lands, without
    // its shadow (root space): a redraw that only its shadow reaches leaves the rest undrawn.
    cg::Rect m_ownExtent;
    // Where sublayers removed since then drew.
    std::vector<cg::Rect> m_removedExtents;
};

// A layer filled with a linear gradient from `startPoint` to `endPoint` (unit coordinates of the
// bounds; top middle to bottom middle by default).
class GradientLayer : public Layer {
public:
    static std::shared_ptr<GradientLayer> create();
    const std::vector<cg::Color>& colors() const { return m_colors; }
    void setColors(std::vector<cg::Color>);
    const std::vector<double>& locations() const { return m_locations; }
    void setLocations(std::vector<double>);
    cg::Point startPoint() const { return m_startPoint; }
    void setStartPoint(cg::Point);
    cg::Point endPoint() const { return m_endPoint; }
    void setEndPoint(cg::Point);

protected:
    GradientLayer() = default;
    void drawContent(cg::Context&) override;

private:
    std::vector<cg::Color> m_colors;
    std::vector<double> m_locations;
    cg::Point m_startPoint { 0.5, 0 };
    cg::Point m_endPoint { 0.5, 1 };
};

} // namespace ui
