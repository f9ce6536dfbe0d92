/*
 * Turns drawing calls into DrawOperation values and hands them one at a time to perform(), which a
 * concrete context supplies. A call that changes the tracked state first updates the top of
 * m_state, then fills the one kept operation through begin() and passes it on with send(). Since
 * send() puts the used fields back to their defaults, a call sets just the fields its kind needs.
 * RecordingContext is the simplest receiver: it stores a copy of what it is given.
 */
#include "cg/Context.h"

#include "cg/Image.h"

#include <algorithm>

namespace cg {

// The base state is pushed here and restoreState() never pops it, so m_state.back() is valid for
// the whole life of the context.
Context::Context() { m_state.emplace_back(); }
Context::~Context() = default;

// Sets the kind and nothing else; the other fields are at their defaults because the previous
// send() left them so. The reference is to the same object every time, so finish one operation
// with send() before beginning another.
DrawOperation& Context::begin(DrawOperation::Kind kind)
{
    m_operation.kind = kind;
    return m_operation;
}

// Puts back the defaults of the fields the operation's kind set, so the next kind finds them so.
void Context::send()
{
    // Must come before the resets below, which wipe the very object perform() is reading.
    perform(m_operation);
    auto& operation = m_operation;
    // A field newly set for a kind has to be reset in its case here too. If options stayed 1 after
    // drawPathShadow(), the next drawPath(), which doesn't set options, would ask for a shadow
    // alone.
    switch (operation.kind) {
    case DrawOperation::Kind::SaveState:
    case DrawOperation::Kind::RestoreState:
        break;
    case DrawOperation::Kind::ConcatTransform:
        operation.transform = {};
        break;
    case DrawOperation::Kind::SetFillColor:
    case DrawOperation::Kind::SetStrokeColor:
        operation.color = {};
        break;
    case DrawOperation::Kind::SetLineWidth:
    case DrawOperation::Kind::SetAlpha:
        operation.value = 0;
        break;
    case DrawOperation::Kind::SetBlendMode:
        operation.blendMode = BlendMode::Normal;
        break;
    case DrawOperation::Kind::SetShadow:
        operation.offset = {};
        operation.value = 0;
        operation.color = {};
        break;
    case DrawOperation::Kind::ClipToRect:
    case DrawOperation::Kind::FillRect:
    case DrawOperation::Kind::StrokeRect:
    case DrawOperation::Kind::ClearRect:
        operation.rect = {};
        break;
    case DrawOperation::Kind::ClipToPath:
    case DrawOperation::Kind::DrawPath:
        // The next path is copied into the storage this one leaves.
        operation.path.removeAllElements();
        operation.mode = PathDrawingMode::Fill;
        operation.options = 0;
        break;
    case DrawOperation::Kind::DrawLinearGradient:
        operation.gradient = {};
        operation.start = {};
        operation.end = {};
        operation.options = 0;
        break;
    case DrawOperation::Kind::DrawImage:
        // Drops the reference at once, so the kept operation does not hold an image alive until
        // the next one is drawn.
        operation.image.reset();
        operation.rect = {};
        break;
    case DrawOperation::Kind::DrawText:
        operation.text.clear();
        operation.rect = {};
        operation.textStyle = {};
        operation.offset = {};
        break;
    }
}

void Context::saveState()
{
    // The copy makes the new top start out equal to the old one; later changes touch the copy
    // alone.
    m_state.push_back(m_state.back());
    begin(DrawOperation::Kind::SaveState);
    send();
}

void Context::restoreState()
{
    // An unbalanced restore is ignored rather than emptying the stack.
    if (m_state.size() <= 1)
        return;
    // Popped before sending, so that state() already gives the restored values inside perform().
    m_state.pop_back();
    begin(DrawOperation::Kind::RestoreState);
    send();
}

void Context::concatTransform(const AffineTransform& transform)
{
    // Operand order matters, as transforms do not commute. The operation carries just the new
    // transform, not the product, so a receiver has to accumulate it itself or read state().
    m_state.back().transform = transform.concat(m_state.back().transform);
    auto& operation = begin(DrawOperation::Kind::ConcatTransform);
    operation.transform = transform;
    send();
}

void Context::setFillColor(const Color& color)
{
    m_state.back().fill = color;
    auto& operation = begin(DrawOperation::Kind::SetFillColor);
    operation.color = color;
    send();
}

void Context::setStrokeColor(const Color& color)
{
    m_state.back().stroke = color;
    auto& operation = begin(DrawOperation::Kind::SetStrokeColor);
    operation.color = color;
    send();
}

void Context::setLineWidth(double width)
{
    m_state.back().lineWidth = width;
    auto& operation = begin(DrawOperation::Kind::SetLineWidth);
    operation.value = width;
    send();
}

void Context::setAlpha(double alpha)
{
    // An alpha of 1.5 becomes 1 and -0.2 becomes 0. The operation below takes the clamped value,
    // so state and receiver agree.
    m_state.back().alpha = std::clamp(alpha, 0.0, 1.0);
    auto& operation = begin(DrawOperation::Kind::SetAlpha);
    operation.value = m_state.back().alpha;
    send();
}

void Context::setBlendMode(BlendMode mode)
{
    m_state.back().blendMode = mode;
    auto& operation = begin(DrawOperation::Kind::SetBlendMode);
    operation.blendMode = mode;
    send();
}

void Context::setShadow(Size offset, double blur, const Color& color)
{
    auto& state = m_state.back();
    state.shadowOffset = offset;
    // A negative blur such as -3 counts as 0, in the state and in the operation alike.
    state.shadowBlur = std::max(0.0, blur);
    state.shadowColor = color;
    auto& operation = begin(DrawOperation::Kind::SetShadow);
    operation.offset = offset;
    operation.value = state.shadowBlur;
    operation.color = color;
    send();
}

// State has no field for the clip, so nothing is recorded here. A context that executes operations
// must keep the clip itself and bring it back on RestoreState.
void Context::clipToRect(const Rect& rect)
{
    auto& operation = begin(DrawOperation::Kind::ClipToRect);
    operation.rect = rect;
    send();
}

void Context::clipToPath(const Path& path)
{
    auto& operation = begin(DrawOperation::Kind::ClipToPath);
    operation.path = path;
    send();
}

void Context::fillRect(const Rect& rect)
{
    auto& operation = begin(DrawOperation::Kind::FillRect);
    operation.rect = rect;
    send();
}

void Context::strokeRect(const Rect& rect)
{
    auto& operation = begin(DrawOperation::Kind::StrokeRect);
    operation.rect = rect;
    send();
}

void Context::clearRect(const Rect& rect)
{
    auto& operation = begin(DrawOperation::Kind::ClearRect);
    operation.rect = rect;
    send();
}

// Leaves options at 0, which is what tells a normal path from the shadow-only one of
// drawPathShadow().
void Context::drawPath(const Path& path, PathDrawingMode mode)
{
    auto& operation = begin(DrawOperation::Kind::DrawPath);
    operation.path = path;
    operation.mode = mode;
    send();
}

void Context::drawPathShadow(const Path& path)
{
    auto& operation = begin(DrawOperation::Kind::DrawPath);
    operation.path = path;
    operation.mode = PathDrawingMode::Fill;
    operation.options = 1;
    send();
}

// Goes through drawPath(), so it arrives as a DrawPath operation in Stroke mode, not as a kind of
// its own.
void Context::strokeLine(Point from, Point to)
{
    Path path;
    path.moveTo(from);
    path.lineTo(to);
    drawPath(path, PathDrawingMode::Stroke);
}

void Context::drawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned options)
{
    auto& operation = begin(DrawOperation::Kind::DrawLinearGradient);
    operation.gradient = gradient;
    operation.start = start;
    operation.end = end;
    operation.options = options;
    send();
}

void Context::drawImage(const std::shared_ptr<const Image>& image, const Rect& rect)
{
    // Returns before begin(), so a missing image sends no operation at all.
    if (!image)
        return;
    auto& operation = begin(DrawOperation::Kind::DrawImage);
    operation.image = image;
    operation.rect = rect;
    send();
}

void Context::drawImageAtPoint(const std::shared_ptr<const Image>& image, Point point)
{
    // drawImage() checks too, but image->size() below would dereference the null pointer before
    // getting there.
    if (!image)
        return;
    drawImage(image, { point, image->size() });
}

Size Context::drawText(const std::string& text, const Rect& rect, const TextStyle& style)
{
    // Measured against the size of the rectangle; the same result goes to the receiver in offset
    // and back to the caller.
    Size size = sizeOfText(text, style, rect.size);
    auto& operation = begin(DrawOperation::Kind::DrawText);
    operation.text = text;
    operation.rect = rect;
    operation.textStyle = style;
    operation.offset = size;
    send();
    return size;
}

Size Context::drawTextAtPoint(const std::string& text, Point point, const Font& font)
{
    TextStyle style;
    style.font = font;
    style.lineBreakMode = LineBreakMode::Clip;
    style.numberOfLines = 1;
    // The unbounded box leaves the line its natural width, and the same box goes into the
    // operation, so measuring and drawing work from equal limits.
    Size size = sizeOfText(text, style, { kUnboundedTextSize, kUnboundedTextSize });
    auto& operation = begin(DrawOperation::Kind::DrawText);
    operation.text = text;
    operation.rect = { point, { kUnboundedTextSize, kUnboundedTextSize } };
    operation.textStyle = style;
    operation.offset = size;
    send();
    return size;
}

// The copy is essential: send() resets the operation as soon as this returns, so a kept pointer or
// reference would show defaults.
void RecordingContext::perform(const DrawOperation& operation) { m_operations.push_back(operation); }

std::vector<DrawOperation> RecordingContext::operationsOfKind(DrawOperation::Kind kind) const
{
    // Matches are copied in recorded order, so the result outlives a later clear(); it is empty
    // when nothing matches.
    std::vector<DrawOperation> out;
    for (auto& operation : m_operations) {
        if (operation.kind == kind)
            out.push_back(operation);
    }
    return out;
}

} // namespace cg
