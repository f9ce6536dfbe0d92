#pragma once

#include "cg/Context.h"
#include "cg/PixelVector.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace cg {

class Image;

}

typedef struct _cairo cairo_t;

namespace cg {

// A context that draws into pixels: `size` points at `scale` pixels per point (the screen's 1x or
// 2x), premultiplied 32-bit pixels, transparent at the start (black for an opaque context).
// Shadows are blurred with three box passes (close to a Gaussian of sigma blur / 2).
class BitmapContext final : public Context {
public:
    // Nothing when the size is empty or beyond the image caps.
    static std::unique_ptr<BitmapContext> create(Size, double scale = 1, bool opaque = false);
    ~BitmapContext() override;

    Size size() const { return m_size; }
    double scale() const { return m_scale; }
    uint32_t pixelWidth() const { return m_width; }
    uint32_t pixelHeight() const { return m_height; }
    // The pixel at (x, y) in pixels, unpremultiplied into 0xAARRGGBB.
    uint32_t pixelAt(uint32_t x, uint32_t y) const;
    // A snapshot of the pixels so far.
    std::shared_ptr<Image> makeImage() const;

    // The pixels so far as an image, without copying them; the context is left empty (no pixels,
    // draws nothing).
    std::shared_ptr<Image> takeImage();

    // Draws part of the picture again (a window that keeps its picture): `pixels`, a rectangle of
    // whole pixels, is cleared as a new context starts and drawing lands inside it alone until
    // endRedraw(). Pixels inside come out as drawing the whole picture afresh gives them.
    void beginRedraw(const Rect& pixels);
    void endRedraw();

    // Starts clearing the pixels of a context of this size and scale on a thread of its own (a
    // window's, before its first picture): the next create() of that size takes them ready instead
    // of waiting for fresh memory. One size at a time.
    static void preparePixels(Size, double scale);

    // Images with cap insets are stretched once per size and put down whole where that gives the
    // same pixels as their pieces; tests compare with the pieces drawn every time.
    static void setReusesStretchedImagesForTesting(bool);

private:
    BitmapContext(Size, double scale, uint32_t width, uint32_t height);
    void perform(const DrawOperation&) override;
    void applyMatrix();
    // While part of the picture is drawn again, clips the next drawing to the rectangle's columns
    // when that changes none of its pixels there and `columnsAlike` says the shape comes out alike
    // however the columns cut it (true: endNarrowing() after it); otherwise the drawing lands on
    // whole rows, which are kept first.
    bool narrowToRedrawnColumns(bool columnsAlike);
    // Whether narrowToRedrawnColumns() would narrow the next drawing.
    bool narrows(bool columnsAlike) const;
    // Saves cairo's state for each saved state it has not saved it for yet (see perform()).
    void saveCairoState();
    bool castsShadow() const;
    // Whether a drawing that lands only within `bounds` (user space) leaves every pixel of the
    // rectangle drawn again as it was.
    bool missesRedrawnPixels(const Rect& bounds) const;
    const Path& piecesReachingRedrawnPixels(const Path&, double reach);
    // The same for text, whose shadow is worked out for the columns alone.
    bool narrowTextToRedrawnColumns();
    void clipToRedrawnColumns();
    void endNarrowing();
    // Keeps what the rows drawn again hold beside the rectangle, before drawing first lands there.
    void keepWholeRows();
    // Runs `draw` with the current shadow first cast under it. `bounds` (user space) is where the
    // drawing can land; the shadow is worked out over that area only.
    // `shape`, for a path casting a shadow alone, lets the blurred shadow be kept and used again
    // while the same path is drawn alike (a window drawing part of its picture again).
    template <typename Draw>
    void withShadow(const Rect& bounds, Draw&&, bool shadowOnly = false, const DrawOperation* shape = nullptr);
    void drawImageOperation(cairo_t*, const DrawOperation&);
    void drawTextOperation(cairo_t*, const DrawOperation&);

    // Blurred shadows of paths kept for drawing them again, the latest first.
    struct KeptShadow;
    std::vector<std::shared_ptr<KeptShadow>> m_keptShadows;
    Size m_size;
    double m_scale;
    bool m_opaque { false };
    // The rectangle being drawn again, inside the pixels drawing lands on, and what those held:
    // the rows more above and below within the rectangle's columns (`edges`), and the rows beside
    // the rectangle's columns once drawing lands there (`saved`, when `rowsKept`).
    struct Redraw {
        int left, top, right, bottom;
        int outerLeft, outerTop, outerRight, outerBottom;
        std::vector<uint32_t> edges;
        std::vector<uint32_t> saved;
        bool rowsKept { false };
    };
    Redraw m_redraw {};
    bool m_redrawing { false };
    // Whether a clip turned or slanted on the pixels, or of a path other than an upright rectangle on
    // whole pixels, is in force (its cut at the sides of a redrawn area changes the shapes drawn
    // through it), with those of the saved states.
    bool m_slantedClip { false };
    std::vector<bool> m_slantedClips;
    // The pieces of the path drawn last that reach the pixels drawn again; storage kept.
    Path m_reachingPieces;
    // How many of the latest saved states cairo has not saved its own state for: nothing it keeps
    // has changed since they were saved.
    size_t m_unsavedStates { 0 };
    // The pixels drawing can reach: all of them, or those of the rectangle drawn again.
    int m_limitLeft { 0 }, m_limitTop { 0 }, m_limitRight { 0 }, m_limitBottom { 0 };
    uint32_t m_width;
    uint32_t m_height;
    PixelVector m_pixels;
    struct Cairo;
    std::unique_ptr<Cairo> m_cairo;
};

} // namespace cg
