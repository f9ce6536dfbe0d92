#include "cg/BitmapContext.h"

#include "cg/BoxBlur.h"
#include "cg/CairoSupport.h"
#include "cg/Image.h"
#include "cg/PangoSupport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <thread>

namespace cg {

struct BitmapContext::Cairo {
    CairoSurface surface;
    CairoContext cr;
};

CairoSurface surfaceForImage(const Image& image)
{
    auto* data = reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(image.pixels().data()));
    return CairoSurface(cairo_image_surface_create_for_data(
        data, CAIRO_FORMAT_ARGB32, int(image.pixelWidth()), int(image.pixelHeight()), int(image.pixelWidth()) * 4));
}

void applyTransform(cairo_t* cr, const AffineTransform& t)
{
    cairo_matrix_t matrix { t.a, t.b, t.c, t.d, t.tx, t.ty };
    cairo_transform(cr, &matrix);
}

void setSourceColor(cairo_t* cr, const Color& color, double alpha)
{
    if (auto& image = color.patternImage()) {
        auto surface = surfaceForImage(*image);
        CairoPattern pattern(cairo_pattern_create_for_surface(surface.get()));
        cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_REPEAT);
        cairo_matrix_t matrix;
        cairo_matrix_init_scale(&matrix, image->scale(), image->scale());
        cairo_pattern_set_matrix(pattern.get(), &matrix);
        // FIXME: a pattern colour ignores the context's alpha.
        (void)alpha;
        cairo_set_source(cr, pattern.get());
        return;
    }
    Color c = color.clamped();
    cairo_set_source_rgba(cr, c.red(), c.green(), c.blue(), c.alpha() * alpha);
}

namespace {

    cairo_operator_t cairoOperator(BlendMode mode)
    {
        switch (mode) {
        case BlendMode::Normal:
            return CAIRO_OPERATOR_OVER;
        case BlendMode::Multiply:
            return CAIRO_OPERATOR_MULTIPLY;
        case BlendMode::Screen:
            return CAIRO_OPERATOR_SCREEN;
        case BlendMode::Overlay:
            return CAIRO_OPERATOR_OVERLAY;
        case BlendMode::Copy:
            return CAIRO_OPERATOR_SOURCE;
        case BlendMode::Clear:
            return CAIRO_OPERATOR_CLEAR;
        }
        return CAIRO_OPERATOR_OVER;
    }

    // The pixels of a context asked for ahead: allocated and cleared on a thread of their own, so
    // that the context that takes them does not wait for fresh memory page by page.
    struct PreparedPixels {
        std::mutex lock;
        uint32_t width { 0 };
        uint32_t height { 0 };
        bool ready { false };
        PixelVector pixels;
    };

    PreparedPixels& preparedPixels()
    {
        // Never destroyed: a preparing thread may finish while the process exits.
        static auto* prepared = new PreparedPixels;
        return *prepared;
    }

    bool pixelExtent(Size size, double& scale, uint32_t& width, uint32_t& height)
    {
        if (!(scale > 0))
            scale = 1;
        double w = std::ceil(size.width * scale - 1e-9), h = std::ceil(size.height * scale - 1e-9);
        if (!(w >= 1 && h >= 1) || w > Image::kMaxDimension || h > Image::kMaxDimension
            || w * h > double(Image::kMaxPixels))
            return false;
        width = uint32_t(w);
        height = uint32_t(h);
        return true;
    }

    // Cleared pixels for a context: the prepared ones where they fit and are ready.
    PixelVector clearedPixels(uint32_t width, uint32_t height)
    {
        auto& prepared = preparedPixels();
        {
            std::lock_guard guard(prepared.lock);
            if (prepared.ready && prepared.width == width && prepared.height == height) {
                prepared.ready = false;
                prepared.width = prepared.height = 0;
                return std::move(prepared.pixels);
            }
        }
        return PixelVector(size_t(width) * height);
    }

} // namespace

void BitmapContext::preparePixels(Size size, double scale)
{
    uint32_t width = 0, height = 0;
    if (!pixelExtent(size, scale, width, height))
        return;
    auto& prepared = preparedPixels();
    {
        std::lock_guard guard(prepared.lock);
        // One at a time; pixels of the same size already prepared stay.
        if (prepared.width || prepared.height)
            return;
        prepared.width = width;
        prepared.height = height;
    }
    std::thread([width, height] {
        auto pixels = PixelVector(size_t(width) * height);
        auto& prepared = preparedPixels();
        std::lock_guard guard(prepared.lock);
        prepared.pixels = std::move(pixels);
        prepared.ready = true;
    }).detach();
}

std::unique_ptr<BitmapContext> BitmapContext::create(Size size, double scale, bool opaque)
{
    uint32_t width = 0, height = 0;
    if (!pixelExtent(size, scale, width, height))
        return nullptr;
    auto context = std::unique_ptr<BitmapContext>(new BitmapContext(size, scale, width, height));
    if (opaque)
        std::fill(context->m_pixels.begin(), context->m_pixels.end(), 0xff000000u);
    context->m_opaque = opaque;
    return context;
}

BitmapContext::BitmapContext(Size size, double scale, uint32_t width, uint32_t height)
    : m_size(size)
    , m_scale(scale)
    , m_width(width)
    , m_height(height)
    , m_pixels(clearedPixels(width, height))
    , m_cairo(std::make_unique<Cairo>())
{
    m_cairo->surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(m_pixels.data()),
        CAIRO_FORMAT_ARGB32, int(width), int(height), int(width) * 4));
    m_cairo->cr.reset(cairo_create(m_cairo->surface.get()));
    m_limitRight = int(width);
    m_limitBottom = int(height);
}

void BitmapContext::beginRedraw(const Rect& pixels)
{
    cairo_t* cr = m_cairo->cr.get();
    if (!cr)
        return;
    int left = std::clamp(int(std::floor(pixels.minX())), 0, int(m_width));
    int top = std::clamp(int(std::floor(pixels.minY())), 0, int(m_height));
    int right = std::clamp(int(std::ceil(pixels.maxX())), left, int(m_width));
    int bottom = std::clamp(int(std::ceil(pixels.maxY())), top, int(m_height));
    // Drawing lands on whole rows, the rectangle's and one more above and below; what lies outside
    // the rectangle is put back as it was afterwards. A slanted or curved shape cut at a side of the
    // area is worked out otherwise all along each row where its outline meets that side (such rows
    // are sampled finer), so pixels of it far inside the rectangle, and the shadow blurred from it,
    // come out a shade off: no margin at the sides is wide enough for every shape, while whole rows
    // cut nothing at the sides that drawing the whole picture does not. A shape cut at the top or
    // bottom starts or ends there, on a row boundary, and can differ only in the row next to the cut,
    // which the row more keeps outside.
    constexpr int kRowsMore = 1;
    Redraw& redraw = m_redraw;
    redraw.left = left, redraw.top = top, redraw.right = right, redraw.bottom = bottom;
    redraw.outerLeft = 0, redraw.outerRight = int(m_width);
    redraw.outerTop = std::max(0, top - kRowsMore), redraw.outerBottom = std::min(int(m_height), bottom + kRowsMore);
    redraw.rowsKept = false;
    // States saved before are restored after the redraw has restored its own.
    saveCairoState();
    cairo_surface_flush(m_cairo->surface.get());
    // Most drawing lands on the rectangle's columns alone (see narrowToRedrawnColumns()): at first
    // only the rows more above and below are kept there. The rest of the rows is kept when the
    // first drawing that lands on whole rows comes (keepWholeRows()). Only the rectangle starts
    // cleared, as drawing beside it lands on pixels put back afterwards and no drawing reads the
    // pixels around its own.
    size_t columns = size_t(right - left);
    redraw.edges.resize(columns * size_t(redraw.outerBottom - redraw.outerTop - (bottom - top)));
    uint32_t* edge = redraw.edges.data();
    for (int y = redraw.outerTop; y < redraw.outerBottom; ++y) {
        if (y == top)
            y = bottom;
        if (y >= redraw.outerBottom)
            break;
        edge = std::copy_n(m_pixels.data() + size_t(y) * m_width + size_t(left), columns, edge);
    }
    uint32_t clear = m_opaque ? 0xff000000u : 0;
    for (int y = top; y < bottom; ++y)
        std::fill_n(m_pixels.data() + size_t(y) * m_width + size_t(left), columns, clear);
    cairo_surface_mark_dirty_rectangle(m_cairo->surface.get(), left, top, right - left, bottom - top);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, redraw.outerLeft, redraw.outerTop, redraw.outerRight - redraw.outerLeft,
        redraw.outerBottom - redraw.outerTop);
    cairo_clip(cr);
    m_redrawing = true;
    m_limitLeft = redraw.outerLeft;
    m_limitTop = redraw.outerTop;
    m_limitRight = redraw.outerRight;
    m_limitBottom = redraw.outerBottom;
}

void BitmapContext::keepWholeRows()
{
    Redraw& redraw = m_redraw;
    if (!m_redrawing || redraw.rowsKept)
        return;
    redraw.rowsKept = true;
    // Nothing has landed beside the rectangle's columns yet.
    size_t beside = size_t(redraw.outerRight - redraw.outerLeft - (redraw.right - redraw.left));
    redraw.saved.resize(beside * size_t(redraw.outerBottom - redraw.outerTop));
    uint32_t* kept = redraw.saved.data();
    for (int y = redraw.outerTop; y < redraw.outerBottom; ++y) {
        const uint32_t* row = m_pixels.data() + size_t(y) * m_width;
        kept = std::copy(row + redraw.outerLeft, row + redraw.left, kept);
        kept = std::copy(row + redraw.right, row + redraw.outerRight, kept);
    }
}

void BitmapContext::endRedraw()
{
    cairo_t* cr = m_cairo->cr.get();
    if (!cr)
        return;
    cairo_restore(cr);
    cairo_surface_flush(m_cairo->surface.get());
    Redraw& redraw = m_redraw;
    size_t columns = size_t(redraw.right - redraw.left);
    const uint32_t* edge = redraw.edges.data();
    for (int y = redraw.outerTop; y < redraw.outerBottom; ++y) {
        if (y == redraw.top)
            y = redraw.bottom;
        if (y >= redraw.outerBottom)
            break;
        std::copy_n(edge, columns, m_pixels.data() + size_t(y) * m_width + size_t(redraw.left));
        edge += columns;
    }
    int markedLeft = redraw.left, markedRight = redraw.right;
    if (redraw.rowsKept) {
        const uint32_t* kept = redraw.saved.data();
        for (int y = redraw.outerTop; y < redraw.outerBottom; ++y) {
            uint32_t* row = m_pixels.data() + size_t(y) * m_width;
            size_t before = size_t(redraw.left - redraw.outerLeft), after = size_t(redraw.outerRight - redraw.right);
            std::copy_n(kept, before, row + redraw.outerLeft);
            std::copy_n(kept + before, after, row + redraw.right);
            kept += before + after;
        }
        markedLeft = redraw.outerLeft, markedRight = redraw.outerRight;
    }
    cairo_surface_mark_dirty_rectangle(m_cairo->surface.get(), markedLeft, redraw.outerTop, markedRight - markedLeft,
        redraw.outerBottom - redraw.outerTop);
    m_redrawing = false;
    m_limitLeft = m_limitTop = 0;
    m_limitRight = int(m_width);
    m_limitBottom = int(m_height);
}

BitmapContext::~BitmapContext() = default;

uint32_t BitmapContext::pixelAt(uint32_t x, uint32_t y) const
{
    if (x >= m_width || y >= m_height)
        return 0;
    cairo_surface_flush(m_cairo->surface.get());
    uint32_t p = m_pixels[size_t(y) * m_width + x];
    uint32_t a = p >> 24;
    if (a == 0)
        return 0;
    auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    return (a << 24) | (un((p >> 16) & 0xff) << 16) | (un((p >> 8) & 0xff) << 8) | un(p & 0xff);
}

std::shared_ptr<Image> BitmapContext::makeImage() const
{
    if (m_cairo->surface)
        cairo_surface_flush(m_cairo->surface.get());
    return Image::create(m_width, m_height, m_pixels, m_scale);
}

std::shared_ptr<Image> BitmapContext::takeImage()
{
    if (!m_cairo->surface)
        return makeImage();
    cairo_surface_flush(m_cairo->surface.get());
    // Cairo lets go of the pixels before they move into the image.
    m_cairo->cr.reset();
    m_cairo->surface.reset();
    auto image = Image::create(m_width, m_height, std::move(m_pixels), m_scale);
    m_pixels.clear();
    m_width = m_height = 0;
    return image;
}

void BitmapContext::applyMatrix()
{
    cairo_t* cr = m_cairo->cr.get();
    cairo_identity_matrix(cr);
    cairo_scale(cr, m_scale, m_scale);
    applyTransform(cr, state().transform);
}

// A path's blurred shadow over a rectangle of pixels, with what decided its values: the path, how
// it is filled, where it lands (the matrix), the blur and the coverage's alpha.
struct BitmapContext::KeptShadow {
    Path path;
    PathDrawingMode mode;
    cairo_matrix_t matrix;
    double blur;
    double alpha;
    int left, top, right, bottom;
    std::vector<uint8_t> data;
    CairoSurface mask;

    bool drawsAlike(const DrawOperation& op, const cairo_matrix_t& m, double otherBlur, double otherAlpha) const
    {
        return mode == op.mode && blur == otherBlur && alpha == otherAlpha && matrix.xx == m.xx && matrix.yx == m.yx
            && matrix.xy == m.xy && matrix.yy == m.yy && matrix.x0 == m.x0 && matrix.y0 == m.y0 && path == op.path;
    }
};

template <typename Draw>
void BitmapContext::withShadow(const Rect& bounds, Draw&& draw, bool shadowOnly, const DrawOperation* shape)
{
    cairo_t* cr = m_cairo->cr.get();
    const State& s = state();
    if (s.shadowColor.alpha() > 0 && !s.shadowColor.isPattern()) {
        // Draw the shape alone over the area it can cover (grown by the blur), blur its coverage, and
        // lay the shadow colour through it at the offset.
        double spread = std::ceil(s.shadowBlur * m_scale * 1.5) + 2;
        double x0 = bounds.minX(), y0 = bounds.minY(), x1 = bounds.maxX(), y1 = bounds.maxY();
        cairo_user_to_device(cr, &x0, &y0);
        cairo_user_to_device(cr, &x1, &y1);
        double cx[2] = { x0, x1 }, cy[2] = { y0, y1 };
        double ux = bounds.maxX(), uy = bounds.minY(), vx = bounds.minX(), vy = bounds.maxY();
        cairo_user_to_device(cr, &ux, &uy);
        cairo_user_to_device(cr, &vx, &vy);
        int left = int(std::floor(std::min({ cx[0], cx[1], ux, vx }) - spread));
        int top = int(std::floor(std::min({ cy[0], cy[1], uy, vy }) - spread));
        int right = int(std::ceil(std::max({ cx[0], cx[1], ux, vx }) + spread));
        int bottom = int(std::ceil(std::max({ cy[0], cy[1], uy, vy }) + spread));
        left = std::max(left, -int(m_width));
        top = std::max(top, -int(m_height));
        right = std::min(right, 2 * int(m_width));
        bottom = std::min(bottom, 2 * int(m_height));
        // Only coverage that can reach the context's pixels is worked out: the blur's three box
        // passes reach three radii, and an offset between pixels samples one pixel more.
        double sigma = s.shadowBlur * m_scale / 2;
        int radius = sigma > 0.25 ? std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2))) : 0;
        double reach = 3 * radius + 2;
        double dx = s.shadowOffset.width * m_scale, dy = s.shadowOffset.height * m_scale;
        left = std::max(left, int(std::floor(m_limitLeft - dx - reach)));
        top = std::max(top, int(std::floor(m_limitTop - dy - reach)));
        right = std::min(right, int(std::ceil(double(m_limitRight) - dx + reach)));
        bottom = std::min(bottom, int(std::ceil(double(m_limitBottom) - dy + reach)));
        // The blurred shadow of a path drawn alike before serves where it covers this one's area:
        // every pixel of it came out as drawing it anew gives it.
        std::shared_ptr<KeptShadow> kept;
        cairo_matrix_t matrix;
        cairo_get_matrix(cr, &matrix);
        double coverage = s.fill.alpha() * s.alpha;
        if (shape && radius > 0 && right > left && bottom > top) {
            for (auto& candidate : m_keptShadows) {
                if (candidate->left <= left && candidate->top <= top && candidate->right >= right
                    && candidate->bottom >= bottom && candidate->drawsAlike(*shape, matrix, s.shadowBlur, coverage)) {
                    kept = candidate;
                    break;
                }
            }
        }
        // The shadow colour laid through a mask whose pixel (0, 0) covers (maskLeft, maskTop).
        // A part of the picture drawn again takes the shadow on its own columns: each pixel of it
        // comes from the mask's pixels alone, wherever the columns cut it.
        auto layShadow = [&](cairo_surface_t* mask, int maskLeft, int maskTop) {
            cairo_save(cr);
            cairo_identity_matrix(cr);
            if (m_redrawing && !m_slantedClip) {
                cairo_rectangle(cr, m_redraw.left, m_redraw.outerTop, m_redraw.right - m_redraw.left,
                    m_redraw.outerBottom - m_redraw.outerTop);
                cairo_clip(cr);
            } else {
                keepWholeRows();
            }
            setSourceColor(cr, s.shadowColor, s.alpha);
            cairo_mask_surface(
                cr, mask, maskLeft + s.shadowOffset.width * m_scale, maskTop + s.shadowOffset.height * m_scale);
            cairo_restore(cr);
        };
        if (kept) {
            layShadow(kept->mask.get(), kept->left, kept->top);
        } else if (right > left && bottom > top) {
            uint32_t width = uint32_t(right - left), height = uint32_t(bottom - top);
            CairoSurface scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height)));
            cairo_surface_set_device_offset(scratch.get(), -left, -top);
            {
                CairoContext scratchCr(cairo_create(scratch.get()));
                cairo_set_matrix(scratchCr.get(), &matrix);
                draw(scratchCr.get());
            }
            cairo_surface_flush(scratch.get());
            // Without a blur the shape's own coverage, its alpha, is the shadow's mask. While part of
            // the picture is drawn again it is laid as an alpha-only mask, as a blurred one is: pixman
            // lays that the quicker way, with the same pixels, and the mask is small then; for a whole
            // picture, taking the alpha out costs more than it saves.
            CairoSurface mask;
            std::vector<uint8_t> maskData;
            if (radius == 0 && !m_redrawing) {
                mask = std::move(scratch);
            } else {
                auto* data = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(scratch.get()));
                int stride = cairo_image_surface_get_stride(scratch.get()) / 4;
                int maskStride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, int(width));
                maskData.resize(size_t(maskStride) * height);
                if (radius == 0) {
                    for (uint32_t y = 0; y < height; ++y) {
                        for (uint32_t x = 0; x < width; ++x)
                            maskData[size_t(y) * maskStride + x] = uint8_t(data[size_t(y) * stride + x] >> 24);
                    }
                } else {
                    std::vector<uint8_t> alpha(size_t(width) * height);
                    for (uint32_t y = 0; y < height; ++y) {
                        for (uint32_t x = 0; x < width; ++x)
                            alpha[size_t(y) * width + x] = uint8_t(data[size_t(y) * stride + x] >> 24);
                    }
                    std::vector<uint8_t> spare(alpha.size());
                    boxBlur(alpha, spare, width, height, radius);
                    for (uint32_t y = 0; y < height; ++y)
                        std::copy_n(&alpha[size_t(y) * width], width, &maskData[size_t(y) * maskStride]);
                }
                mask.reset(cairo_image_surface_create_for_data(
                    maskData.data(), CAIRO_FORMAT_A8, int(width), int(height), maskStride));
            }
            // The mask is placed by its pixels.
            cairo_surface_set_device_offset(mask.get(), 0, 0);
            layShadow(mask.get(), left, top);
            if (shape && radius > 0) {
                constexpr size_t kKeptShadows = 4;
                auto keep = std::make_shared<KeptShadow>(KeptShadow { shape->path, shape->mode, matrix, s.shadowBlur,
                    coverage, left, top, right, bottom, std::move(maskData), std::move(mask) });
                m_keptShadows.insert(m_keptShadows.begin(), std::move(keep));
                if (m_keptShadows.size() > kKeptShadows)
                    m_keptShadows.pop_back();
            }
        }
    }
    if (!shadowOnly)
        draw(cr);
}

namespace {

    // Whether a transform keeps rectangles upright (no turn or slant).
    bool uprightOnThePixels(const AffineTransform& t) { return t.b == 0 && t.c == 0; }

    // Whether a rectangle in user space lands on whole device pixels (as cairo's fixed point holds
    // them).
    bool onWholePixels(cairo_t* cr, const Rect& rect)
    {
        for (auto [x, y] : { std::pair { rect.minX(), rect.minY() }, std::pair { rect.maxX(), rect.maxY() } }) {
            cairo_user_to_device(cr, &x, &y);
            if (std::fmod(std::nearbyint(x * 256), 256) != 0 || std::fmod(std::nearbyint(y * 256), 256) != 0)
                return false;
        }
        return true;
    }

    // Whether a path is one closed rectangle with upright sides (a layer's bounds without rounded
    // corners), and which: clipping to it under an upright transform clips to a box, as clipping to
    // a rectangle does.
    bool isUprightRectangle(const Path& path, Rect& rect)
    {
        using ElementKind = Path::ElementKind;
        const auto& e = path.elements();
        if (e.size() != 5 || e[0].kind != ElementKind::MoveTo || e[4].kind != ElementKind::Close)
            return false;
        for (size_t i = 1; i < 4; ++i) {
            if (e[i].kind != ElementKind::LineTo)
                return false;
        }
        // The sides go across and down in turn, starting either way.
        for (bool acrossFirst : { true, false }) {
            bool upright = true;
            for (size_t i = 0; i < 4 && upright; ++i) {
                const Point& from = e[i].points[0];
                const Point& to = e[(i + 1) % 4].points[0];
                upright = (i % 2 == 0) == acrossFirst ? from.y == to.y : from.x == to.x;
            }
            if (upright) {
                const Point &a = e[0].points[0], &b = e[2].points[0];
                rect = Rect { a.x, a.y, b.x - a.x, b.y - a.y }.standardized();
                return true;
            }
        }
        return false;
    }

    // Whether a path is made of upright and level lines alone (a grid's lines): stroked on upright
    // pixels, cairo draws it as boxes, each pixel worked out on its own.
    bool isRectilinear(const Path& path)
    {
        using ElementKind = Path::ElementKind;
        Point current, start;
        bool started = false;
        for (const auto& e : path.elements()) {
            switch (e.kind) {
            case ElementKind::MoveTo:
                current = start = e.points[0];
                started = true;
                break;
            case ElementKind::LineTo:
                if (!started || (e.points[0].x != current.x && e.points[0].y != current.y))
                    return false;
                current = e.points[0];
                break;
            case ElementKind::Close:
                if (started && current.x != start.x && current.y != start.y)
                    return false;
                current = start;
                break;
            default:
                return false;
            }
        }
        return true;
    }

    // Where a stroked or filled shape can land: its box grown by half the line width.
    Rect strokeBounds(const Rect& box, double lineWidth, bool strokes)
    {
        double grow = strokes ? lineWidth / 2 + 1 : 1;
        return box.standardized().insetBy(-grow, -grow);
    }

} // namespace

void BitmapContext::saveCairoState()
{
    for (; m_unsavedStates; --m_unsavedStates)
        cairo_save(m_cairo->cr.get());
}

bool BitmapContext::missesRedrawnPixels(const Rect& bounds) const
{
    // Only the rectangle's pixels are kept when part of the picture is drawn again: a drawing that
    // lands wholly elsewhere, shadow included, changes none of them. Operators other than the
    // plain one may reach past the shape, so they are always drawn.
    const State& s = state();
    if (!m_redrawing || s.blendMode != BlendMode::Normal)
        return false;
    Rect box = s.transform.apply(bounds.standardized());
    // Edges are smoothed by how much of each pixel the shape covers, so a shape ending on a pixel's
    // side leaves that pixel alone; the margin only covers the rounding of positions to 1/256 pixel.
    double margin = 1.0 / 64;
    if (castsShadow())
        margin += 3 * s.shadowBlur * m_scale + 8
            + (std::abs(s.shadowOffset.width) + std::abs(s.shadowOffset.height)) * m_scale;
    double left = box.minX() * m_scale - margin, right = box.maxX() * m_scale + margin;
    double top = box.minY() * m_scale - margin, bottom = box.maxY() * m_scale + margin;
    return !(right > m_redraw.left && left < m_redraw.right && bottom > m_redraw.top && top < m_redraw.bottom);
}

namespace {

    // The box of the elements' points, curves' control points and arcs' whole circles, which holds
    // all they draw; false when they have no point.
    bool pointsBox(const Path::Element* first, const Path::Element* last, Rect& box)
    {
        using ElementKind = Path::ElementKind;
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const Path::Element* e = first; e != last; ++e) {
            int points = e->kind == ElementKind::CurveTo ? 3 : e->kind == ElementKind::Close ? 0 : 1;
            double grow = e->kind == ElementKind::Arc ? e->radius : 0;
            for (int p = 0; p < points; ++p) {
                x0 = std::min(x0, e->points[p].x - grow), x1 = std::max(x1, e->points[p].x + grow);
                y0 = std::min(y0, e->points[p].y - grow), y1 = std::max(y1, e->points[p].y + grow);
            }
        }
        if (!(x0 <= x1))
            return false;
        box = { x0, y0, x1 - x0, y1 - y0 };
        return true;
    }

} // namespace

// The subpaths of `path` whose points, grown by `reach`, come near the pixels drawn again, or the
// path itself when all do. Only for paths whose every pixel is worked out on its own (see
// narrowToRedrawnColumns()): a subpath away from the kept pixels then changes none of them, as
// neither its outline nor its inside (which lies within its points' box) reaches them.
const Path& BitmapContext::piecesReachingRedrawnPixels(const Path& path, double reach)
{
    using ElementKind = Path::ElementKind;
    const auto& elements = path.elements();
    bool dropped = false;
    m_reachingPieces.removeAllElements();
    for (size_t start = 0; start < elements.size();) {
        size_t end = start + 1;
        while (end < elements.size() && elements[end].kind != ElementKind::MoveTo)
            ++end;
        Rect box;
        if (pointsBox(elements.data() + start, elements.data() + end, box)
            && missesRedrawnPixels(box.insetBy(-reach, -reach)))
            dropped = true;
        else
            m_reachingPieces.addElements(elements.data() + start, elements.data() + end);
        start = end;
    }
    return dropped ? m_reachingPieces : path;
}

bool BitmapContext::narrowToRedrawnColumns(bool columnsAlike)
{
    // A rectangle upright on the pixels, casting no shadow and seen through no slanted clip, comes
    // out alike however the sides of the area cut it (each pixel is worked out on its own): while
    // part of the picture is drawn again, it lands on the columns drawn again alone. Pictures do
    // not: their edges between the pixels come out otherwise when cut.
    if (!m_redrawing)
        return false;
    if (!narrows(columnsAlike)) {
        keepWholeRows();
        return false;
    }
    clipToRedrawnColumns();
    return true;
}

bool BitmapContext::castsShadow() const
{
    const State& s = state();
    return s.shadowColor.alpha() > 0 && !s.shadowColor.isPattern();
}

bool BitmapContext::narrows(bool columnsAlike) const
{
    const State& s = state();
    return m_redrawing && columnsAlike && !m_slantedClip && uprightOnThePixels(s.transform) && !castsShadow();
}

bool BitmapContext::narrowTextToRedrawnColumns()
{
    // Glyphs are put down pixel by pixel from pictures of their own, whatever cuts them, and so is
    // a shadow laid through its mask: text lands on the columns drawn again alone, shadow and all,
    // and its shadow's mask is worked out for those columns only (the blur's reach around them
    // included).
    if (!m_redrawing)
        return false;
    if (m_slantedClip || !uprightOnThePixels(state().transform)) {
        keepWholeRows();
        return false;
    }
    clipToRedrawnColumns();
    m_limitLeft = m_redraw.left;
    m_limitRight = m_redraw.right;
    return true;
}

void BitmapContext::clipToRedrawnColumns()
{
    cairo_t* cr = m_cairo->cr.get();
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(
        cr, m_redraw.left, m_redraw.outerTop, m_redraw.right - m_redraw.left, m_redraw.outerBottom - m_redraw.outerTop);
    cairo_clip(cr);
}

void BitmapContext::endNarrowing()
{
    cairo_restore(m_cairo->cr.get());
    m_limitLeft = m_redraw.outerLeft;
    m_limitRight = m_redraw.outerRight;
}

void BitmapContext::perform(const DrawOperation& op)
{
    cairo_t* cr = m_cairo->cr.get();
    if (!cr)
        return;
    using Kind = DrawOperation::Kind;
    const State& s = state();
    switch (op.kind) {
    case Kind::SaveState:
        // Most saved states change nothing cairo keeps (every drawing sets its matrix, source and
        // line width): cairo saves its own state only once a clip or the operator is about to change.
        ++m_unsavedStates;
        m_slantedClips.push_back(m_slantedClip);
        return;
    case Kind::RestoreState:
        if (m_unsavedStates)
            --m_unsavedStates;
        else
            cairo_restore(cr);
        if (!m_slantedClips.empty()) {
            m_slantedClip = m_slantedClips.back();
            m_slantedClips.pop_back();
        }
        return;
    case Kind::ConcatTransform:
    case Kind::SetFillColor:
    case Kind::SetStrokeColor:
    case Kind::SetLineWidth:
    case Kind::SetAlpha:
    case Kind::SetShadow:
        return; // kept in the state, applied by each drawing operation
    case Kind::SetBlendMode:
        saveCairoState();
        cairo_set_operator(cr, cairoOperator(op.blendMode));
        return;
    case Kind::ClipToRect:
        saveCairoState();
        m_slantedClip = m_slantedClip || !uprightOnThePixels(s.transform);
        applyMatrix();
        cairo_new_path(cr);
        cairo_rectangle(cr, op.rect.x(), op.rect.y(), op.rect.width(), op.rect.height());
        cairo_clip(cr);
        return;
    case Kind::ClipToPath:
        saveCairoState();
        applyMatrix();
        if (Rect box; !m_slantedClip)
            m_slantedClip
                = !uprightOnThePixels(s.transform) || !isUprightRectangle(op.path, box) || !onWholePixels(cr, box);
        cairo_new_path(cr);
        appendPathToCairo(cr, op.path);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr);
        return;
    case Kind::ClearRect:
        keepWholeRows();
        applyMatrix();
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_rectangle(cr, op.rect.x(), op.rect.y(), op.rect.width(), op.rect.height());
        cairo_fill(cr);
        cairo_restore(cr);
        return;
    case Kind::FillRect: {
        if (missesRedrawnPixels(op.rect))
            return;
        bool narrowed = narrowToRedrawnColumns(true);
        applyMatrix();
        withShadow(strokeBounds(op.rect, 0, false), [&](cairo_t* target) {
            cairo_new_path(target);
            cairo_rectangle(target, op.rect.x(), op.rect.y(), op.rect.width(), op.rect.height());
            setSourceColor(target, s.fill, s.alpha);
            cairo_fill(target);
        });
        if (narrowed)
            endNarrowing();
        return;
    }
    case Kind::StrokeRect:
        if (missesRedrawnPixels(op.rect.insetBy(-s.lineWidth, -s.lineWidth)))
            return;
        keepWholeRows();
        applyMatrix();
        withShadow(strokeBounds(op.rect, s.lineWidth, true), [&](cairo_t* target) {
            cairo_new_path(target);
            cairo_rectangle(target, op.rect.x(), op.rect.y(), op.rect.width(), op.rect.height());
            cairo_set_line_width(target, s.lineWidth);
            setSourceColor(target, s.stroke, s.alpha);
            cairo_stroke(target);
        });
        return;
    case Kind::DrawPath: {
        // Without a shadow the box serves only to skip a path drawn wholly away from the kept pixels:
        // the box of its points, which holds the path, does (cairo's own box is a shade tighter).
        Rect box;
        if (castsShadow())
            box = op.path.boundingBox();
        else if (!pointsBox(op.path.elements().data(), op.path.elements().data() + op.path.elements().size(), box))
            box = {};
        // Miter joins reach up to the miter limit (10) times half the line width past the outline.
        if (missesRedrawnPixels(box.insetBy(-5 * s.lineWidth - 1, -5 * s.lineWidth - 1)))
            return;
        // The shadow of a path alone is laid through its mask (see withShadow()).
        bool narrowed = op.options != 1 && narrowToRedrawnColumns(isRectilinear(op.path));
        // A narrowed path is worked out pixel by pixel: cairo gets only its pieces near the kept ones.
        const Path& drawn = narrowed ? piecesReachingRedrawnPixels(op.path, 5 * s.lineWidth + 1) : op.path;
        applyMatrix();
        withShadow(
            strokeBounds(box, s.lineWidth, op.mode != PathDrawingMode::Fill),
            [&](cairo_t* target) {
                cairo_new_path(target);
                appendPathToCairo(target, drawn);
                bool evenOdd = op.mode == PathDrawingMode::EOFill || op.mode == PathDrawingMode::EOFillStroke;
                cairo_set_fill_rule(target, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
                bool fills = op.mode != PathDrawingMode::Stroke;
                bool strokes = op.mode == PathDrawingMode::Stroke || op.mode == PathDrawingMode::FillStroke
                    || op.mode == PathDrawingMode::EOFillStroke;
                if (fills) {
                    setSourceColor(target, s.fill, s.alpha);
                    if (strokes)
                        cairo_fill_preserve(target);
                    else
                        cairo_fill(target);
                }
                if (strokes) {
                    cairo_set_line_width(target, s.lineWidth);
                    setSourceColor(target, s.stroke, s.alpha);
                    cairo_stroke(target);
                }
            },
            op.options == 1, op.options == 1 ? &op : nullptr);
        if (narrowed)
            endNarrowing();
        return;
    }
    case Kind::DrawLinearGradient: {
        keepWholeRows();
        applyMatrix();
        if (op.gradient.colors.empty())
            return;
        CairoPattern pattern(cairo_pattern_create_linear(op.start.x, op.start.y, op.end.x, op.end.y));
        for (size_t i = 0; i < op.gradient.colors.size(); ++i) {
            Color c = op.gradient.colors[i].clamped();
            cairo_pattern_add_color_stop_rgba(pattern.get(), std::clamp(op.gradient.locationAt(i), 0.0, 1.0), c.red(),
                c.green(), c.blue(), c.alpha() * s.alpha);
        }
        cairo_pattern_set_extend(pattern.get(), op.options ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
        double cx0, cy0, cx1, cy1;
        cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
        withShadow({ cx0, cy0, cx1 - cx0, cy1 - cy0 }, [&](cairo_t* target) {
            cairo_set_source(target, pattern.get());
            cairo_paint(target);
        });
        return;
    }
    case Kind::DrawImage:
        if (missesRedrawnPixels(op.rect))
            return;
        applyMatrix();
        withShadow(op.rect.standardized(), [&](cairo_t* target) { drawImageOperation(target, op); });
        return;
    case Kind::DrawText: {
        // The text's own box: its lines are aligned within a bounded width, and glyphs may reach a
        // little beyond it.
        bool boundedWidth = op.rect.width() < kUnboundedTextSize / 2;
        double em = op.textStyle.font.pointSize();
        Rect box { op.rect.origin,
            { boundedWidth ? std::max(op.rect.width(), op.offset.width) : op.offset.width, op.offset.height } };
        // Text wholly away from the pixels drawn again is not drawn: a whole em round its box holds
        // its glyphs (the check adds its shadow's reach).
        if (missesRedrawnPixels(box.insetBy(-em, -em)))
            return;
        bool narrowed = narrowTextToRedrawnColumns();
        applyMatrix();
        withShadow(box.insetBy(-em / 2, -em / 2), [&](cairo_t* target) { drawTextOperation(target, op); });
        if (narrowed)
            endNarrowing();
        return;
    }
    }
}

namespace {

    bool isWhole(double value) { return std::abs(value - std::round(value)) < 1e-7; }

    // The source and destination edges of the nine pieces of an image with cap insets drawn into
    // `dest`: the caps keep their size (shrunk in proportion when the rectangle is smaller than both
    // caps together), the middle row and column stretch.
    struct NineSlice {
        double sx[4], sy[4], dx[4], dy[4];
    };

    NineSlice nineSlice(const Image& image, const Rect& dest)
    {
        Size size = image.size();
        EdgeInsets caps = image.capInsets();
        auto fit = [](double& first, double& second, double available) {
            if (first + second > available && first + second > 0) {
                double ratio = available / (first + second);
                first *= ratio;
                second *= ratio;
            }
        };
        double dl = caps.left, dr = caps.right, dt = caps.top, db = caps.bottom;
        fit(dl, dr, dest.width());
        fit(dt, db, dest.height());
        return { { 0, caps.left, size.width - caps.right, size.width },
            { 0, caps.top, size.height - caps.bottom, size.height },
            { dest.minX(), dest.minX() + dl, dest.maxX() - dr, dest.maxX() },
            { dest.minY(), dest.minY() + dt, dest.maxY() - db, dest.maxY() } };
    }

    // The pixels of the image under a piece given in points. Caps larger than the image (a
    // stretchable image's computed right cap can be negative) must not reach outside its pixels.
    std::array<int, 4> sourcePixels(const Image& image, double sx0, double sy0, double sx1, double sy1)
    {
        double scale = image.scale();
        auto clampX = [&](double x) { return std::clamp(int(std::lround(x * scale)), 0, int(image.pixelWidth())); };
        auto clampY = [&](double y) { return std::clamp(int(std::lround(y * scale)), 0, int(image.pixelHeight())); };
        return { clampX(sx0), clampY(sy0), clampX(sx1), clampY(sy1) };
    }

    // Draws the image stretched into `dest` (user space), piece by piece when it has cap insets.
    void drawImagePieces(cairo_t* cr, const Image& image, const Rect& dest, double alpha)
    {
        auto surface = surfaceForImage(image);
        // Source piece (in image points) into destination piece (in user space).
        auto drawPiece
            = [&](double sx0, double sy0, double sx1, double sy1, double dx0, double dy0, double dx1, double dy1) {
                  if (sx1 - sx0 <= 0 || sy1 - sy0 <= 0 || dx1 - dx0 <= 0 || dy1 - dy0 <= 0)
                      return;
                  auto [px0, py0, px1, py1] = sourcePixels(image, sx0, sy0, sx1, sy1);
                  if (px1 <= px0 || py1 <= py0)
                      return;
                  // A sub-surface keeps the bilinear filter from reaching into the neighbouring pieces.
                  CairoSurface piece(cairo_surface_create_for_rectangle(surface.get(), px0, py0, px1 - px0, py1 - py0));
                  cairo_save(cr);
                  cairo_new_path(cr);
                  cairo_rectangle(cr, dx0, dy0, dx1 - dx0, dy1 - dy0);
                  cairo_clip(cr);
                  cairo_translate(cr, dx0, dy0);
                  cairo_scale(cr, (dx1 - dx0) / (px1 - px0), (dy1 - dy0) / (py1 - py0));
                  cairo_set_source_surface(cr, piece.get(), 0, 0);
                  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
                  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
                  cairo_paint_with_alpha(cr, alpha);
                  cairo_restore(cr);
              };
        Size size = image.size();
        if (!image.hasCapInsets()) {
            drawPiece(0, 0, size.width, size.height, dest.minX(), dest.minY(), dest.maxX(), dest.maxY());
            return;
        }
        NineSlice slice = nineSlice(image, dest);
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column)
                drawPiece(slice.sx[column], slice.sy[row], slice.sx[column + 1], slice.sy[row + 1], slice.dx[column],
                    slice.dy[row], slice.dx[column + 1], slice.dy[row + 1]);
        }
    }

    // Whether a piece draws the same pixels wherever it lands on whole pixels. Filtering samples the
    // source at positions worked out in fixed point from the piece's place on the surface; an axis
    // drawn pixel for pixel samples whole pixels anywhere, and along an axis where the source is
    // the same throughout, any sample gives the same value.
    bool drawsAlikeAnywhere(const Image& image, int px0, int py0, int px1, int py1, double width, double height)
    {
        const auto& pixels = image.pixels();
        size_t stride = image.pixelWidth();
        auto at = [&](int x, int y) { return pixels[size_t(y) * stride + size_t(x)]; };
        if (width != px1 - px0) {
            for (int y = py0; y < py1; ++y) {
                for (int x = px0 + 1; x < px1; ++x) {
                    if (at(x, y) != at(px0, y))
                        return false;
                }
            }
        }
        if (height != py1 - py0) {
            for (int x = px0; x < px1; ++x) {
                for (int y = py0 + 1; y < py1; ++y) {
                    if (at(x, y) != at(x, py0))
                        return false;
                }
            }
        }
        return true;
    }

    // Images with cap insets stretched to a size, as their nine pieces draw them on whole pixels.
    // A button's background is drawn at the same size on every rendering, and the pieces' filtering
    // is most of its cost; the stretched pixels put down in one piece are the same pixels. Each
    // thread keeps its own, the most recently drawn first, bounded by their pixels.
    class StretchedImageCache {
    public:
        static constexpr size_t kMaxPixels = 4 * 1024 * 1024;
        static constexpr size_t kMaxEntryPixels = 512 * 1024;

        struct Key {
            const Image* image;
            double width;
            double height;
            double scale;
            bool operator==(const Key&) const = default;
        };

        struct Entry {
            Key key;
            // Kept alive so that no other image takes its address while the entry stands.
            std::shared_ptr<const Image> image;
            // Null where the pieces must be drawn where they land.
            CairoSurface surface;
            size_t pixels;
        };

        const Entry* find(const Key& key)
        {
            for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
                if (entry->key == key) {
                    m_entries.splice(m_entries.begin(), m_entries, entry);
                    return &m_entries.front();
                }
            }
            return nullptr;
        }

        void insert(const Key& key, std::shared_ptr<const Image> image, CairoSurface surface, size_t pixels)
        {
            // An entry of no pixels still counts, so that their number stays bounded too.
            pixels = std::max<size_t>(pixels, 16 * 1024);
            m_pixels += pixels;
            m_entries.push_front({ key, std::move(image), std::move(surface), pixels });
            while (m_pixels > kMaxPixels && !m_entries.empty()) {
                m_pixels -= m_entries.back().pixels;
                m_entries.pop_back();
            }
        }

    private:
        std::list<Entry> m_entries;
        size_t m_pixels { 0 };
    };

    StretchedImageCache& stretchedImages()
    {
        static thread_local StretchedImageCache s_cache;
        return s_cache;
    }

    // The image stretched into `dest` on pixels of its own, when the context puts `dest` and the
    // pieces' edges on whole pixels without turning or skewing them and the pieces draw alike at any
    // such place; null otherwise. `originX` and `originY` receive where it goes, in device pixels.
    // The surface stays valid until the thread draws the next picture.
    cairo_surface_t* stretchedImage(
        cairo_t* cr, const std::shared_ptr<const Image>& image, const Rect& dest, double& originX, double& originY)
    {
        cairo_matrix_t matrix;
        cairo_get_matrix(cr, &matrix);
        if (matrix.xy != 0 || matrix.yx != 0 || matrix.xx <= 0 || matrix.xx != matrix.yy)
            return nullptr;
        double scale = matrix.xx;
        NineSlice slice = nineSlice(*image, dest);
        for (int i = 0; i < 4; ++i) {
            double x = slice.dx[i], y = slice.dy[i];
            cairo_user_to_device(cr, &x, &y);
            if (!isWhole(x) || !isWhole(y))
                return nullptr;
        }
        originX = dest.minX();
        originY = dest.minY();
        cairo_user_to_device(cr, &originX, &originY);
        originX = std::round(originX);
        originY = std::round(originY);
        double width = std::round(dest.width() * scale), height = std::round(dest.height() * scale);
        if (width < 1 || height < 1 || width * height > double(StretchedImageCache::kMaxEntryPixels))
            return nullptr;
        auto& cache = stretchedImages();
        StretchedImageCache::Key key { image.get(), dest.width(), dest.height(), scale };
        if (auto* found = cache.find(key))
            return found->surface.get();
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) {
                auto [px0, py0, px1, py1]
                    = sourcePixels(*image, slice.sx[column], slice.sy[row], slice.sx[column + 1], slice.sy[row + 1]);
                double width = (slice.dx[column + 1] - slice.dx[column]) * scale;
                double height = (slice.dy[row + 1] - slice.dy[row]) * scale;
                if (px1 > px0 && py1 > py0 && width > 0 && height > 0
                    && !drawsAlikeAnywhere(*image, px0, py0, px1, py1, std::round(width), std::round(height))) {
                    cache.insert(key, image, nullptr, 0);
                    return nullptr;
                }
            }
        }
        CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height)));
        // The pieces are drawn with the context's own matrix; the surface's offset moves them onto
        // its pixels by whole pixels.
        cairo_surface_set_device_offset(surface.get(), -originX, -originY);
        {
            CairoContext stretched(cairo_create(surface.get()));
            cairo_set_matrix(stretched.get(), &matrix);
            drawImagePieces(stretched.get(), *image, dest, 1);
        }
        cairo_surface_flush(surface.get());
        cairo_surface_set_device_offset(surface.get(), 0, 0);
        auto* result = surface.get();
        cache.insert(key, image, std::move(surface), size_t(width * height));
        return result;
    }

    std::atomic<bool> s_reusesStretchedImages { true };

} // namespace

void BitmapContext::setReusesStretchedImagesForTesting(bool reuses) { s_reusesStretchedImages = reuses; }

void BitmapContext::drawImageOperation(cairo_t* cr, const DrawOperation& op)
{
    const Image& image = *op.image;
    Rect dest = op.rect.standardized();
    Size size = image.size();
    if (dest.isEmpty() || size.width <= 0 || size.height <= 0)
        return;
    double alpha = state().alpha;
    double x = 0, y = 0;
    cairo_surface_t* stretched
        = image.hasCapInsets() && s_reusesStretchedImages ? stretchedImage(cr, op.image, dest, x, y) : nullptr;
    // A picture put down pixel for pixel on whole pixels (stretched ones, or one drawn at its own
    // size) gives each pixel its source pixel, however the redrawn area's columns cut it.
    bool narrowed = false;
    if (cr == m_cairo->cr.get() && m_redrawing) {
        bool alike = stretched != nullptr;
        if (!stretched && !image.hasCapInsets()) {
            cairo_matrix_t m;
            cairo_get_matrix(cr, &m);
            double x0 = dest.minX(), y0 = dest.minY();
            cairo_user_to_device(cr, &x0, &y0);
            alike = m.xy == 0 && m.yx == 0 && m.xx > 0 && m.yy > 0 && dest.width() * m.xx == image.pixelWidth()
                && dest.height() * m.yy == image.pixelHeight() && x0 == std::floor(x0) && y0 == std::floor(y0);
        }
        narrowed = narrowToRedrawnColumns(alike);
    }
    if (!stretched) {
        if (narrowed)
            applyMatrix();
        drawImagePieces(cr, image, dest, alpha);
    } else {
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_set_source_surface(cr, stretched, x, y);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
    }
    if (narrowed)
        endNarrowing();
}

namespace {

    bool isPowerOfTwo(double value)
    {
        int exponent = 0;
        return value > 0 && std::frexp(value, &exponent) == 0.5 && exponent >= -3 && exponent <= 5;
    }

    // A multiple of 2^-16 well within 2^20: sums of such numbers, pango units and fixed-point
    // device positions, scaled by powers of two, are exact in doubles.
    bool isCoarse(double value)
    {
        double scaled = value * 65536;
        return std::abs(value) < 1048576 && scaled == std::floor(scaled);
    }

    bool isOnGrid(double value) { return value == std::floor(value); }

    // Whether a layout drawn from (x, y) moved right by `shift` pango units (by moving the point)
    // lands every glyph exactly `shift` further right on the device than drawn from (x, y).
    // Pango places glyphs from the point as the device holds it, in fixed point (1/256 of a
    // pixel): the point must lie on that grid and the move be whole steps of it, and the sums
    // must be exact (transformations that only scale by powers of two and move by coarse steps).
    bool movesExactly(cairo_t* cr, double x, double y, int shift)
    {
        if (!isCoarse(x) || !isCoarse(y))
            return false;
        cairo_matrix_t user, device;
        cairo_get_matrix(cr, &user);
        cairo_matrix_init_identity(&device);
        cairo_surface_t* target = cairo_get_group_target(cr);
        cairo_surface_get_device_scale(target, &device.xx, &device.yy);
        cairo_surface_get_device_offset(target, &device.x0, &device.y0);
        for (auto& m : { user, device }) {
            if (m.xy != 0 || m.yx != 0 || !isPowerOfTwo(m.xx) || !isPowerOfTwo(m.yy) || !isCoarse(m.x0)
                || !isCoarse(m.y0))
                return false;
        }
        double deviceX = device.xx * (user.xx * x + user.x0) + device.x0;
        double deviceY = device.yy * (user.yy * y + user.y0) + device.y0;
        double step = device.xx * user.xx * shift / PANGO_SCALE;
        return isOnGrid(deviceX * 256) && isOnGrid(deviceY * 256) && isOnGrid(step * 256);
    }

} // namespace

void BitmapContext::drawTextOperation(cairo_t* cr, const DrawOperation& op)
{
    if (op.text.empty())
        return;
    bool boundedWidth = op.rect.width() < kUnboundedTextSize / 2;
    std::shared_ptr<const LaidOutText> laidOut;
    PangoLayoutHandle uncached;
    PangoLayout* layout = nullptr;
    int lines = 0;
    if (!boundedWidth || op.rect.width() > 0) {
        // The measured layout, aligned in its width, is the one drawn.
        laidOut = layOutText(op.text, op.textStyle, op.rect.size);
        layout = laidOut->layout.get();
        lines = laidOut->lineCount;
        if (laidOut->shift != 0 && !movesExactly(cr, op.rect.x(), op.rect.y(), laidOut->shift)) {
            // Lines moved from another width could land a rounding away: laid out afresh here.
            uncached = makeLayout(op.text, op.textStyle, op.rect.size, &lines);
            layout = uncached.get();
        }
    } else {
        // A rectangle without width wraps at every character where the measurement did not wrap.
        uncached = makeLayout(op.text, op.textStyle, op.rect.size, &lines);
        layout = uncached.get();
        pango_layout_set_alignment(layout, pangoAlignment(op.textStyle.alignment));
        pango_layout_set_width(layout, int(op.rect.width() * PANGO_SCALE));
    }
    Size kept = laidOut ? laidOut->size : layoutSize(layout, lines);
    cairo_save(cr);
    cairo_new_path(cr);
    if (lines < pango_layout_get_line_count(layout)) {
        cairo_rectangle(cr, op.rect.x(), op.rect.y(), boundedWidth ? op.rect.width() : kept.width + 1, kept.height);
        cairo_clip(cr);
    }
    setSourceColor(cr, state().fill, state().alpha);
    // The layout of another width is drawn from a point moved by the difference of the lines'
    // places in the two widths: every glyph lands where the fresh layout puts it.
    double shift = laidOut && layout == laidOut->layout.get() ? double(laidOut->shift) / PANGO_SCALE : 0;
    cairo_move_to(cr, op.rect.x() + shift, op.rect.y());
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

} // namespace cg
