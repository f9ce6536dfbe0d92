#include "ui/Layer.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "ui/AnimationGroup.h"
#include "ui/UIThread.h"
#include "ui/View.h"

#include <algorithm>
#include <cmath>

namespace ui {

std::shared_ptr<Layer> Layer::create() { return std::shared_ptr<Layer>(new Layer); }

Layer::~Layer()
{
    for (auto& sublayer : m_sublayers)
        sublayer->m_superlayer.reset();
}

namespace {

    // While a window draws part of its picture again: that part, in the root layer's space.
    // Sublayers whose subtree drew elsewhere are skipped.
    const cg::Rect* s_redrawArea = nullptr;
    const Layer* s_redrawRoot = nullptr;

    // How far a layer's own drawing may reach past its bounds unmasked (text overhang, a drawn
    // shadow's offset), in points.
    constexpr double kDrawingOverhang = 4;

    cg::Rect unite(const cg::Rect& a, const cg::Rect& b)
    {
        if (a.isEmpty())
            return b;
        if (b.isEmpty())
            return a;
        return a.united(b);
    }

    cg::Rect meet(const cg::Rect& a, const cg::Rect& b)
    {
        if (!a.intersects(b))
            return {};
        return a.intersection(b);
    }

    // Sets a property, marking the layer for drawing when the value changes.
    template <typename T, typename U> void change(Layer& layer, T& slot, U&& value)
    {
        if (slot == value)
            return;
        slot = std::forward<U>(value);
        layer.setNeedsRedraw();
    }

} // namespace

void Layer::setNeedsRedraw()
{
    if (m_needsRedraw)
        return;
    m_needsRedraw = true;
    if (auto parent = m_superlayer.lock())
        parent->noteSubtreeChanged();
}

void Layer::noteSubtreeChanged()
{
    for (Layer* layer = this; layer && !layer->m_subtreeNeedsRedraw; layer = layer->m_superlayer.lock().get())
        layer->m_subtreeNeedsRedraw = true;
}

void Layer::setBounds(const cg::Rect& bounds)
{
    UI_ASSERT_MAIN_THREAD();
    detail::noteLayerChange(*this, "bounds", m_bounds, bounds);
    change(*this, m_bounds, bounds);
}

void Layer::setPosition(cg::Point position)
{
    UI_ASSERT_MAIN_THREAD();
    detail::noteLayerChange(*this, "position", m_position, position);
    change(*this, m_position, position);
}

void Layer::setAnchorPoint(cg::Point anchor) { change(*this, m_anchorPoint, anchor); }

void Layer::setAffineTransform(const cg::AffineTransform& transform)
{
    UI_ASSERT_MAIN_THREAD();
    detail::noteLayerChange(*this, "transform", m_transform, transform);
    change(*this, m_transform, transform);
}

void Layer::setOpacity(double opacity)
{
    UI_ASSERT_MAIN_THREAD();
    opacity = std::isnan(opacity) ? 0 : std::clamp(opacity, 0.0, 1.0);
    detail::noteLayerChange(*this, "opacity", m_opacity, opacity);
    change(*this, m_opacity, opacity);
}

void Layer::setBackgroundColor(const cg::Color& color)
{
    detail::noteLayerChange(*this, "backgroundColor", m_backgroundColor, color);
    change(*this, m_backgroundColor, color);
}

void Layer::setHidden(bool hidden) { change(*this, m_hidden, hidden); }
void Layer::setCornerRadius(double radius) { change(*this, m_cornerRadius, radius); }
void Layer::setMaskedCorners(unsigned corners) { change(*this, m_maskedCorners, corners & cg::RectCornerAllCorners); }
void Layer::setMasksToBounds(bool masks) { change(*this, m_masksToBounds, masks); }
void Layer::setBorderWidth(double width) { change(*this, m_borderWidth, width); }
void Layer::setBorderColor(const cg::Color& color) { change(*this, m_borderColor, color); }
void Layer::setShadowColor(const cg::Color& color) { change(*this, m_shadowColor, color); }
void Layer::setShadowOpacity(double opacity) { change(*this, m_shadowOpacity, opacity); }
void Layer::setShadowOffset(cg::Size offset) { change(*this, m_shadowOffset, offset); }
void Layer::setShadowRadius(double radius) { change(*this, m_shadowRadius, radius); }
void Layer::setShadowPath(std::optional<cg::Path> path) { change(*this, m_shadowPath, std::move(path)); }
void Layer::setContents(std::shared_ptr<const cg::Image> image) { change(*this, m_contents, std::move(image)); }
void Layer::setContentsGravity(ContentsGravity gravity) { change(*this, m_contentsGravity, gravity); }

cg::AffineTransform Layer::transformToSuperlayer() const
{
    double ax = m_bounds.x() + m_anchorPoint.x * m_bounds.width();
    double ay = m_bounds.y() + m_anchorPoint.y * m_bounds.height();
    return cg::AffineTransform::translation(-ax, -ay)
        .concat(m_transform)
        .concat(cg::AffineTransform::translation(m_position.x, m_position.y));
}

cg::Rect Layer::frame() const { return transformToSuperlayer().apply(m_bounds); }

void Layer::setFrame(const cg::Rect& frame)
{
    cg::Rect r = frame.standardized();
    if (m_transform.isIdentity()) {
        setPosition({ r.x() + m_anchorPoint.x * r.width(), r.y() + m_anchorPoint.y * r.height() });
        setBounds({ m_bounds.origin, r.size });
        return;
    }
    // Under a transform the platform leaves the result undefined; keep the transform and place the
    // anchor at the frame's anchor point.
    setPosition({ r.x() + m_anchorPoint.x * r.width(), r.y() + m_anchorPoint.y * r.height() });
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) { insertSublayer(layer, m_sublayers.size()); }

void Layer::insertSublayer(const std::shared_ptr<Layer>& layerReference, size_t index)
{
    // A copy: the caller's reference may be a slot of m_sublayers, which changes below.
    std::shared_ptr<Layer> layer = layerReference;
    if (!layer || layer.get() == this)
        return;
    if (auto old = layer->superlayer()) {
        auto& siblings = old->m_sublayers;
        auto found = std::find(siblings.begin(), siblings.end(), layer);
        if (found != siblings.end()) {
            if (old.get() == this && size_t(found - siblings.begin()) < index)
                --index;
            siblings.erase(found);
            old->noteRemoval(*layer);
        }
    }
    index = std::min(index, m_sublayers.size());
    m_sublayers.insert(m_sublayers.begin() + ptrdiff_t(index), layer);
    layer->m_superlayer = weak_from_this();
    // The layer is drawn at its new place, whatever it was marked for before.
    layer->m_needsRedraw = true;
    noteSubtreeChanged();
}

void Layer::insertSublayerBelow(const std::shared_ptr<Layer>& layer, const Layer* sibling)
{
    auto found = std::find_if(m_sublayers.begin(), m_sublayers.end(), [&](auto& l) { return l.get() == sibling; });
    insertSublayer(layer, found == m_sublayers.end() ? 0 : size_t(found - m_sublayers.begin()));
}

void Layer::insertSublayerAbove(const std::shared_ptr<Layer>& layer, const Layer* sibling)
{
    auto found = std::find_if(m_sublayers.begin(), m_sublayers.end(), [&](auto& l) { return l.get() == sibling; });
    insertSublayer(layer, found == m_sublayers.end() ? m_sublayers.size() : size_t(found - m_sublayers.begin()) + 1);
}

void Layer::removeFromSuperlayer()
{
    auto parent = superlayer();
    if (!parent)
        return;
    auto keep = shared_from_this();
    std::erase(parent->m_sublayers, keep);
    parent->noteRemoval(*this);
    m_superlayer.reset();
}

void Layer::noteRemoval(const Layer& sublayer)
{
    if (sublayer.m_drawn)
        m_removedExtents.push_back(sublayer.m_extent);
    noteSubtreeChanged();
}

cg::Path Layer::boundsPath() const
{
    if (m_cornerRadius > 0)
        return cg::Path::roundedRect(m_bounds, m_cornerRadius, m_maskedCorners);
    return cg::Path::rect(m_bounds);
}

void Layer::drawContent(cg::Context&) { }

void Layer::renderInContext(cg::Context& context)
{
    // Only the window's own drawing skips what lies outside the area drawn again: a layer drawn
    // into other pixels meanwhile (a picture made while laying out) is drawn whole.
    const cg::Rect* area = s_redrawArea;
    if (this != s_redrawRoot)
        s_redrawArea = nullptr;
    renderWhole(context);
    s_redrawArea = area;
}

void Layer::renderWhole(cg::Context& context)
{
    context.saveState();
    context.translate(-m_bounds.x(), -m_bounds.y());
    // The layer's own opacity and transform belong to its superlayer's drawing; a layer rendered
    // on its own draws as it is.
    renderBody(context);
    context.restoreState();
}

void Layer::renderAsSublayer(cg::Context& context)
{
    if (m_hidden || m_opacity <= 0)
        return;
    if (s_redrawArea && !(m_drawn && m_extent.intersects(*s_redrawArea)))
        return;
    context.saveState();
    context.concatTransform(transformToSuperlayer());
    // FIXME: opacity multiplies into every drawing of the subtree rather than compositing the
    // subtree as one group, so overlapping translucent children show through each other.
    context.setAlpha(context.alpha() * m_opacity);
    renderBody(context);
    context.restoreState();
}

void Layer::renderBody(cg::Context& context)
{
    if (m_delegateView)
        m_delegateView->layoutIfNeeded();
    bool hasShadow = m_shadowOpacity > 0 && m_shadowColor.alpha() > 0;
    cg::Color shadow = m_shadowColor.withAlpha(m_shadowColor.alpha() * std::clamp(m_shadowOpacity, 0.0, 1.0));
    // A redraw of pixels that only the layer's shadow or its sublayers reach (a ruler's shadow
    // lying over a changed class) draws the shadow and the sublayers, not the layer's own content.
    bool drawsOwn = !s_redrawArea || !m_drawn || m_ownExtent.intersects(*s_redrawArea);
    if (!drawsOwn && m_delegateView)
        m_delegateView->m_needsDisplay = false;
    if (hasShadow && m_shadowPath && !m_masksToBounds) {
        // The shadow path casts the shadow under the layer's content; the path itself is not drawn.
        context.saveState();
        context.setShadow(m_shadowOffset, m_shadowRadius * 2, shadow);
        context.setFillColor(cg::Color::black());
        context.drawPathShadow(*m_shadowPath);
        context.restoreState();
    }
    // The clip, the border's colours and whatever the content leaves set end with the state the
    // callers saved around the body.
    if (m_masksToBounds)
        context.clipToPath(boundsPath());
    // A background without a shadow path casts the layer's shadow: it is drawn for the shadow.
    bool castsShadow = hasShadow && !m_shadowPath;
    if ((drawsOwn || castsShadow) && (m_backgroundColor.alpha() > 0 || m_backgroundColor.isPattern())) {
        context.saveState();
        if (hasShadow && !m_shadowPath)
            context.setShadow(m_shadowOffset, m_shadowRadius * 2, shadow);
        context.setFillColor(m_backgroundColor);
        if (m_cornerRadius > 0)
            context.fillPath(boundsPath());
        else
            context.fillRect(m_bounds);
        context.restoreState();
    }
    if (m_contents && drawsOwn) {
        cg::Rect target = m_bounds;
        cg::Size natural = m_contents->size();
        if (m_contentsGravity != ContentsGravity::Resize && natural.width > 0 && natural.height > 0) {
            double sx = m_bounds.width() / natural.width, sy = m_bounds.height() / natural.height;
            double s = m_contentsGravity == ContentsGravity::ResizeAspect ? std::min(sx, sy)
                : m_contentsGravity == ContentsGravity::ResizeAspectFill  ? std::max(sx, sy)
                                                                          : 1.0;
            cg::Size size { natural.width * s, natural.height * s };
            target = { m_bounds.midX() - size.width / 2, m_bounds.midY() - size.height / 2, size.width, size.height };
        }
        context.drawImage(m_contents, target);
    }
    if (drawsOwn) {
        drawContent(context);
        if (m_delegateView)
            m_delegateView->drawLayerContent(context);
    }
    // Drawing may change the sublayers: the ones drawn are those at the start, held on a stack
    // that every level of the tree shares (kept by index: deeper levels may move its storage). A
    // partial redraw visits only those whose drawn area reaches the area drawn again.
    static thread_local std::vector<std::shared_ptr<Layer>> s_drawing;
    size_t first = s_drawing.size();
    for (auto& sublayer : m_sublayers) {
        if (!s_redrawArea || (sublayer->m_drawn && sublayer->m_extent.intersects(*s_redrawArea)))
            s_drawing.push_back(sublayer);
    }
    size_t end = s_drawing.size();
    for (size_t i = first; i < end; ++i)
        s_drawing[i]->renderAsSublayer(context);
    s_drawing.resize(first);
    if (drawsOwn && m_borderWidth > 0 && m_borderColor.alpha() > 0) {
        context.setStrokeColor(m_borderColor);
        context.setLineWidth(m_borderWidth);
        cg::Rect inset = m_bounds.insetBy(m_borderWidth / 2, m_borderWidth / 2);
        if (m_cornerRadius > 0)
            context.strokePath(
                cg::Path::roundedRect(inset, std::max(0.0, m_cornerRadius - m_borderWidth / 2), m_maskedCorners));
        else
            context.strokeRect(inset);
    }
}

void Layer::forgetExtent()
{
    m_needsRedraw = m_subtreeNeedsRedraw = false;
    m_drawn = false;
    m_removedExtents.clear();
    for (auto& sublayer : m_sublayers)
        sublayer->forgetExtent();
}

void Layer::refreshExtent(const cg::AffineTransform& toSuperRoot, const cg::Rect& clip, bool whole,
    std::vector<cg::Rect>* damage, bool isRoot)
{
    bool changed = whole || m_needsRedraw;
    if (!changed && !m_subtreeNeedsRedraw && m_removedExtents.empty())
        return;
    if (damage) {
        damage->insert(damage->end(), m_removedExtents.begin(), m_removedExtents.end());
        if (m_needsRedraw && m_drawn)
            damage->push_back(m_extent);
    }
    m_removedExtents.clear();
    bool marked = m_needsRedraw;
    m_needsRedraw = m_subtreeNeedsRedraw = false;
    if (!isRoot && (m_hidden || m_opacity <= 0)) {
        forgetExtent();
        return;
    }
    cg::AffineTransform toRoot = isRoot ? toSuperRoot : transformToSuperlayer().concat(toSuperRoot);
    cg::Rect box = toRoot.apply(m_bounds);
    cg::Rect own = box;
    cg::Rect inner = clip;
    if (m_masksToBounds) {
        inner = meet(clip, box);
    } else {
        own = box.insetBy(-kDrawingOverhang, -kDrawingOverhang);
        if (m_contents && m_contentsGravity != ContentsGravity::Resize) {
            // Contents larger than the bounds draw past them.
            cg::Size natural = m_contents->size();
            double grow = std::max(natural.width, natural.height);
            own = unite(own, toRoot.apply(m_bounds.insetBy(-grow, -grow)));
        }
    }
    m_ownExtent = meet(own, clip);
    if (!m_masksToBounds && m_shadowOpacity > 0 && m_shadowColor.alpha() > 0) {
        cg::Rect source = m_shadowPath ? toRoot.apply(m_shadowPath->boundingBox()) : box;
        double reach = 3 * m_shadowRadius * 2 + 2 + std::abs(m_shadowOffset.width) + std::abs(m_shadowOffset.height);
        own = unite(own, source.insetBy(-reach, -reach));
    }
    cg::Rect extent = meet(own, clip);
    bool newlyMarked = marked && !whole;
    for (auto& sublayer : m_sublayers) {
        sublayer->refreshExtent(toRoot, inner, changed, changed ? nullptr : damage);
        if (sublayer->m_drawn)
            extent = unite(extent, sublayer->m_extent);
    }
    m_extent = extent;
    m_drawn = true;
    if (damage && newlyMarked)
        damage->push_back(m_extent);
}

void Layer::setRedrawArea(const Layer* root, const cg::Rect* area)
{
    s_redrawRoot = root;
    s_redrawArea = area;
}

std::shared_ptr<GradientLayer> GradientLayer::create() { return std::shared_ptr<GradientLayer>(new GradientLayer); }

void GradientLayer::setColors(std::vector<cg::Color> colors) { change(*this, m_colors, std::move(colors)); }
void GradientLayer::setLocations(std::vector<double> locations) { change(*this, m_locations, std::move(locations)); }
void GradientLayer::setStartPoint(cg::Point point) { change(*this, m_startPoint, point); }
void GradientLayer::setEndPoint(cg::Point point) { change(*this, m_endPoint, point); }

void GradientLayer::drawContent(cg::Context& context)
{
    if (m_colors.empty())
        return;
    cg::Rect b = bounds();
    context.saveState();
    context.clipToRect(b);
    cg::Gradient gradient { m_colors, m_locations };
    context.drawLinearGradient(gradient, { b.x() + m_startPoint.x * b.width(), b.y() + m_startPoint.y * b.height() },
        { b.x() + m_endPoint.x * b.width(), b.y() + m_endPoint.y * b.height() },
        cg::GradientDrawsBeforeStartLocation | cg::GradientDrawsAfterEndLocation);
    context.restoreState();
}

} // namespace ui
