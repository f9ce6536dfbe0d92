#pragma once

// Internal to the drawing layer: the text layouts shared by measurement and drawing.

#include "cg/Text.h"

#include <pango/pangocairo.h>

#include <memory>

namespace cg {

struct GObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};
using PangoLayoutHandle = std::unique_ptr<PangoLayout, GObjectDeleter>;

// A layout of `text` in `style`, bounded by `constraint`, with the lines that do not fit dropped
// (or, in the truncating modes, cut with an ellipsis). `lineCount` receives the lines kept. The
// layout belongs to the calling thread's text context.
PangoLayoutHandle makeLayout(const std::string& text, const TextStyle&, Size constraint, int* lineCount = nullptr);
// A text laid out by layOutText. Shared with the calling thread's cache of recent layouts: it
// must not be changed.
struct LaidOutText {
    PangoLayoutHandle layout;
    // The lines kept, and their logical size, unrounded.
    int lineCount { 0 };
    Size size;
    // Where `layout` was laid out in another width (shared with that text) with the same lines:
    // how much further right its lines lie in this text's width and alignment, in pango units.
    int shift { 0 };
};
// As makeLayout, from the cache of the texts the calling thread laid out last where it holds the
// same text in the same style and constraint. In a bounded width the lines take the style's
// alignment. A text laid out last in a wider (or the same) width whose lines all fit this one
// breaks into the same lines: its layout is shared instead of shaping the text again, with
// `shift` placing the lines in this width.
std::shared_ptr<const LaidOutText> layOutText(const std::string& text, const TextStyle&, Size constraint);
// How pango places lines of the alignment within their width.
PangoAlignment pangoAlignment(TextAlignment);
// The logical size of the first `lineCount` lines, unrounded.
Size layoutSize(PangoLayout*, int lineCount);
PangoFontDescription* fontDescription(const Font&);

} // namespace cg
