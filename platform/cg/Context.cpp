#include "cg/Context.h"

#include "cg/Image.h"

#include <algorithm>

namespace cg {

Context::Context() { m_state.emplace_back(); }
Context::~Context() = default;

void Context::send(DrawOperation&& operation) { perform(operation); }

void Context::saveState()
{
    m_state.push_back(m_state.back());
    send({ DrawOperation::Kind::SaveState });
}

void Context::restoreState()
{
    // An unbalanced restore is ignored rather than emptying the stack.
    if (m_state.size() <= 1)
        return;
    m_state.pop_back();
    send({ DrawOperation::Kind::RestoreState });
}

void Context::concatTransform(const AffineTransform& transform)
{
    m_state.back().transform = transform.concat(m_state.back().transform);
    DrawOperation operation { DrawOperation::Kind::ConcatTransform };
    operation.transform = transform;
    send(std::move(operation));
}

void Context::setFillColor(const Color& color)
{
    m_state.back().fill = color;
    DrawOperation operation { DrawOperation::Kind::SetFillColor };
    operation.color = color;
    send(std::move(operation));
}

void Context::setStrokeColor(const Color& color)
{
    m_state.back().stroke = color;
    DrawOperation operation { DrawOperation::Kind::SetStrokeColor };
    operation.color = color;
    send(std::move(operation));
}

void Context::setLineWidth(double width)
{
    m_state.back().lineWidth = width;
    DrawOperation operation { DrawOperation::Kind::SetLineWidth };
    operation.value = width;
    send(std::move(operation));
}

void Context::setAlpha(double alpha)
{
    m_state.back().alpha = std::clamp(alpha, 0.0, 1.0);
    DrawOperation operation { DrawOperation::Kind::SetAlpha };
    operation.value = m_state.back().alpha;
    send(std::move(operation));
}

void Context::setBlendMode(BlendMode mode)
{
    m_state.back().blendMode = mode;
    DrawOperation operation { DrawOperation::Kind::SetBlendMode };
    operation.blendMode = mode;
    send(std::move(operation));
}

void Context::setShadow(Size offset, double blur, const Color& color)
{
    auto& state = m_state.back();
    state.shadowOffset = offset;
    state.shadowBlur = std::max(0.0, blur);
    state.shadowColor = color;
    DrawOperation operation { DrawOperation::Kind::SetShadow };
    operation.offset = offset;
    operation.value = state.shadowBlur;
    operation.color = color;
    send(std::move(operation));
}

void Context::clipToRect(const Rect& rect)
{
    DrawOperation operation { DrawOperation::Kind::ClipToRect };
    operation.rect = rect;
    send(std::move(operation));
}

void Context::clipToPath(const Path& path)
{
    DrawOperation operation { DrawOperation::Kind::ClipToPath };
    operation.path = path;
    send(std::move(operation));
}

void Context::fillRect(const Rect& rect)
{
    DrawOperation operation { DrawOperation::Kind::FillRect };
    operation.rect = rect;
    send(std::move(operation));
}

void Context::strokeRect(const Rect& rect)
{
    DrawOperation operation { DrawOperation::Kind::StrokeRect };
    operation.rect = rect;
    send(std::move(operation));
}

void Context::clearRect(const Rect& rect)
{
    DrawOperation operation { DrawOperation::Kind::ClearRect };
    operation.rect = rect;
    send(std::move(operation));
}

void Context::drawPath(const Path& path, PathDrawingMode mode)
{
    DrawOperation operation { DrawOperation::Kind::DrawPath };
    operation.path = path;
    operation.mode = mode;
    send(std::move(operation));
}

void Context::drawPathShadow(const Path& path)
{
    DrawOperation operation { DrawOperation::Kind::DrawPath };
    operation.path = path;
    operation.mode = PathDrawingMode::Fill;
    operation.options = 1;
    send(std::move(operation));
}

void Context::strokeLine(Point from, Point to)
{
    Path path;
    path.moveTo(from);
    path.lineTo(to);
    drawPath(path, PathDrawingMode::Stroke);
}

void Context::drawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned options)
{
    DrawOperation operation { DrawOperation::Kind::DrawLinearGradient };
    operation.gradient = gradient;
    operation.start = start;
    operation.end = end;
    operation.options = options;
    send(std::move(operation));
}

void Context::drawImage(const std::shared_ptr<const Image>& image, const Rect& rect)
{
    if (!image)
        return;
    DrawOperation operation { DrawOperation::Kind::DrawImage };
    operation.image = image;
    operation.rect = rect;
    send(std::move(operation));
}

void Context::drawImageAtPoint(const std::shared_ptr<const Image>& image, Point point)
{
    if (!image)
        return;
    drawImage(image, { point, image->size() });
}

Size Context::drawText(const std::string& text, const Rect& rect, const TextStyle& style)
{
    Size size = sizeOfText(text, style, rect.size);
    DrawOperation operation { DrawOperation::Kind::DrawText };
    operation.text = text;
    operation.rect = rect;
    operation.textStyle = style;
    operation.offset = size;
    send(std::move(operation));
    return size;
}

Size Context::drawTextAtPoint(const std::string& text, Point point, const Font& font)
{
    TextStyle style;
    style.font = font;
    style.lineBreakMode = LineBreakMode::Clip;
    style.numberOfLines = 1;
    Size size = sizeOfText(text, style, { kUnboundedTextSize, kUnboundedTextSize });
    DrawOperation operation { DrawOperation::Kind::DrawText };
    operation.text = text;
    operation.rect = { point, { kUnboundedTextSize, kUnboundedTextSize } };
    operation.textStyle = style;
    operation.offset = size;
    send(std::move(operation));
    return size;
}

void RecordingContext::perform(const DrawOperation& operation) { m_operations.push_back(operation); }

std::vector<DrawOperation> RecordingContext::operationsOfKind(DrawOperation::Kind kind) const
{
    std::vector<DrawOperation> out;
    for (auto& operation : m_operations) {
        if (operation.kind == kind)
            out.push_back(operation);
    }
    return out;
}

} // namespace cg
