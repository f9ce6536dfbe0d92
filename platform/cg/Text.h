#pragma once

#include "cg/Font.h"
#include "cg/Geometry.h"

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace cg {

// How text that does not fit is broken or cut.
enum class LineBreakMode {
    WordWrap, // lines break between words; a word wider than the line breaks between characters
    CharacterWrap,
    Clip, // one line, cut at the edge
    TruncateHead, // one line (or the last line that fits), "…" replacing what is cut
    TruncateTail,
    TruncateMiddle,
};

enum class TextAlignment { Left, Center, Right };

struct TextStyle {
    Font font = Font::systemFont(17);
    LineBreakMode lineBreakMode { LineBreakMode::WordWrap };
    TextAlignment alignment { TextAlignment::Left };
    // 0: as many lines as the height allows.
    int numberOfLines { 0 };
    // Extra space between lines, in points.
    double lineSpacing { 0 };
};

inline constexpr double kUnboundedTextSize = std::numeric_limits<double>::max();

// Text measurement. Sizes are in points, rounded up to whole points as the platform rounds them.
// Lines that do not fit a bounded height are dropped, but at least one line is always laid out.

// The size of `text` on one line.
Size sizeWithFont(const std::string& text, const Font&);
// The size of `text` laid out within `constraint`.
Size sizeWithFont(const std::string& text, const Font&, Size constraint, LineBreakMode);
Size sizeOfText(const std::string& text, const TextStyle&, Size constraint);
// The exact, unrounded advance width of `text` on one line.
double widthOfText(const std::string& text, const Font&);
// The lines as they are laid out within `constraint` (truncated lines end in "…"), for tests and
// for controls that show lines one by one.
std::vector<std::string> linesOfText(const std::string& text, const TextStyle&, Size constraint);

// Whether all of `text` shows within `constraint`: no line is cut with "…", dropped for want of
// height, or wider than the constraint (as a clipped line is).
bool textFits(const std::string& text, const TextStyle&, Size constraint);

// Each thread keeps the texts it laid out last, so that measuring and drawing the same text again
// in the same style and constraint reuses their lines; at most this many. A long list shows new
// rows at every step but comes back to the same names and places over and over: the texts of
// several hundred distinct rows stay, each in a few widths.
inline constexpr size_t kMaxCachedTextLayouts = 2048;
// Besides, the texts shaped last by their lines alone (any width): a text shown again in another
// width or height whose lines all fit takes their lines instead of being shaped again; at most this
// many. A week of many courses shows each course's title in classes of several lengths, in one or
// two lines: the titles of some two thousand courses stay (a short text's lines take some 2.5 KB).
inline constexpr size_t kMaxShapedTextLayouts = 8192;
size_t cachedTextLayoutCountForTesting();
// How many bytes of text the calling thread has handed to the layout engine, in all.
size_t bytesShapedForTesting();

// A text is laid out only as far as its constraint can show it: no line holds more characters than
// its width could fit at the narrowest advance a font gives (a tenth of its size), no text more
// lines than its height, line count or mode allows. What is left out becomes "…" at the end the mode
// cuts. A text without bounds (measured on one unbounded line, or wrapped in an unbounded height)
// is laid out to this many characters at most, far past what any screen shows.
inline constexpr size_t kMaxLaidOutCharacters = 16 * 1024;
// How many texts the calling thread has laid out afresh (shaping their glyphs).
size_t textsShapedForTesting();

// Starts making the calling thread's text ready on a thread of its own: its font map and the
// fonts given, first to last (their faces, fontsets and shaping data take about a millisecond
// each). The calling thread takes it over the first time it measures or draws text, waiting for
// the fonts still loading. Nothing while another thread's text is being prepared, or for a thread
// that has measured or drawn text already.
void prepareTextForThisThread(std::vector<Font>);

} // namespace cg
