#pragma once

#include "cg/Color.h"
#include "cg/Geometry.h"
#include "cg/Path.h"
#include "cg/Text.h"

#include <memory>
#include <string>
#include <vector>

namespace cg {

class Image;

enum class PathDrawingMode { Fill, EOFill, Stroke, FillStroke, EOFillStroke };
enum class BlendMode { Normal, Multiply, Screen, Overlay, Copy, Clear };
enum GradientDrawingOptions : unsigned {
    GradientDrawsBeforeStartLocation = 1,
    GradientDrawsAfterEndLocation = 2,
};

// One drawing operation as a context receives it. The recording context keeps them as they come;
// the bitmap context executes them. Fields that a kind does not use stay at their defaults.
struct DrawOperation {
    enum class Kind {
        SaveState,
        RestoreState,
        ConcatTransform, // transform
        SetFillColor, // color
        SetStrokeColor, // color
        SetLineWidth, // value
        SetAlpha, // value
        SetBlendMode, // blendMode
        SetShadow, // offset, value (blur), color; a clear colour turns the shadow off
        ClipToRect, // rect
        ClipToPath, // path
        FillRect, // rect
        StrokeRect, // rect
        ClearRect, // rect
        DrawPath, // path, mode; options 1: only the shadow of the fill
        DrawLinearGradient, // gradient, start, end, options
        DrawImage, // image, rect (cap insets are honoured: nine-slice)
        DrawText, // text, rect, textStyle (the fill colour colours it); size drawn in `offset`
    };
    DrawOperation(Kind k)
        : kind(k)
    {
    }
    Kind kind;
    AffineTransform transform;
    Color color;
    double value { 0 };
    Rect rect;
    Path path;
    PathDrawingMode mode { PathDrawingMode::Fill };
    BlendMode blendMode { BlendMode::Normal };
    Size offset;
    Gradient gradient;
    Point start;
    Point end;
    unsigned options { 0 };
    std::shared_ptr<const Image> image;
    std::string text;
    TextStyle textStyle;
};

// A drawing destination with a state stack, in points, y down. Concrete contexts: BitmapContext
// (pixels, over cairo) and RecordingContext (the list of operations, for tests).
//
// The state (transform, colours, line width, alpha, blend mode, shadow, clip) is saved and
// restored by saveState()/restoreState(); the context also keeps the current transform so callers
// can convert between user space and the context's base space.
class Context {
public:
    virtual ~Context();

    void saveState();
    void restoreState();

    void concatTransform(const AffineTransform&);
    void translate(double x, double y) { concatTransform(AffineTransform::translation(x, y)); }
    void scale(double sx, double sy) { concatTransform(AffineTransform::scale(sx, sy)); }
    void rotate(double radians) { concatTransform(AffineTransform::rotation(radians)); }
    // User space to the context's base space (points of the whole context).
    const AffineTransform& currentTransform() const { return m_state.back().transform; }

    void setFillColor(const Color&);
    void setStrokeColor(const Color&);
    void setLineWidth(double);
    void setAlpha(double);
    void setBlendMode(BlendMode);
    // Shapes drawn afterwards cast a shadow `offset` away (in base space, unaffected by the
    // transform), blurred over about `blur` points.
    void setShadow(Size offset, double blur, const Color&);
    void clearShadow() { setShadow({}, 0, Color::clear()); }
    const Color& fillColor() const { return m_state.back().fill; }
    const Color& strokeColor() const { return m_state.back().stroke; }
    double lineWidth() const { return m_state.back().lineWidth; }
    double alpha() const { return m_state.back().alpha; }

    void clipToRect(const Rect&);
    void clipToPath(const Path&);

    void fillRect(const Rect&);
    void strokeRect(const Rect&);
    // Makes the rectangle transparent, whatever the blend mode.
    void clearRect(const Rect&);
    void drawPath(const Path&, PathDrawingMode);
    void fillPath(const Path& path) { drawPath(path, PathDrawingMode::Fill); }
    void strokePath(const Path& path) { drawPath(path, PathDrawingMode::Stroke); }
    void strokeLine(Point from, Point to);
    // Casts the current shadow of the path's fill without drawing the fill itself.
    void drawPathShadow(const Path&);
    void drawLinearGradient(const Gradient&, Point start, Point end, unsigned options = 0);
    // Draws the image stretched into `rect`, honouring its cap insets (nine-slice). Nothing happens
    // for a missing image.
    void drawImage(const std::shared_ptr<const Image>&, const Rect&);
    // Draws the image at its own size with its top left corner at `point`.
    void drawImageAtPoint(const std::shared_ptr<const Image>&, Point);
    // Draws text in the fill colour, laid out within `rect`; answers the size it took.
    Size drawText(const std::string&, const Rect&, const TextStyle&);
    // Draws one line of text with its top left corner at `point`.
    Size drawTextAtPoint(const std::string&, Point, const Font&);

protected:
    Context();
    // Called after the context's own state has taken the operation in.
    virtual void perform(const DrawOperation&) = 0;

    struct State {
        AffineTransform transform;
        Color fill { 0, 0, 0, 1 };
        Color stroke { 0, 0, 0, 1 };
        double lineWidth { 1 };
        double alpha { 1 };
        BlendMode blendMode { BlendMode::Normal };
        Size shadowOffset;
        double shadowBlur { 0 };
        Color shadowColor { Color::clear() };
    };
    const State& state() const { return m_state.back(); }

private:
    // Every operation is built in one kept operation: most are state changes that would otherwise
    // make and destroy a whole operation, text style and font included, for a field or two.
    // perform() must not draw into its own context.
    DrawOperation& begin(DrawOperation::Kind);
    void send();
    std::vector<State> m_state;
    DrawOperation m_operation { DrawOperation::Kind::SaveState };
};

// Keeps every operation, in order, for tests to read.
class RecordingContext final : public Context {
public:
    RecordingContext() = default;
    const std::vector<DrawOperation>& operations() const { return m_operations; }
    std::vector<DrawOperation> operationsOfKind(DrawOperation::Kind) const;
    void clear() { m_operations.clear(); }

private:
    void perform(const DrawOperation&) override;
    std::vector<DrawOperation> m_operations;
};

} // namespace cg
