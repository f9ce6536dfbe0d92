#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "cg/Text.h"

#include "../support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

using namespace cg;

TEST(Text, WidthsAgreeWithPILMeasuringTheSameFontFiles)
{
    struct Case {
        const char* text;
        Font font;
        const char* pattern; // the fontconfig pattern of the face PIL measures with
    };
    const Case cases[] = {
        { "Monday", Font::systemFont(13), "DejaVu Sans" },
        { "The quick brown fox jumps", Font::systemFont(17), "DejaVu Sans" },
        { "NOON", Font::boldSystemFont(11), "DejaVu Sans:bold" },
        { "Wednesday 10:45", Font::boldSystemFont(14), "DejaVu Sans:bold" },
        { "Calculus II", Font::fontWithName("HelveticaNeue-Bold", 13), "DejaVu Sans:bold" },
        { "星期一", Font::fontWithName("HiraKakuProN-W6", 13), "WenQuanYi Micro Hei" },
        { "高等数学 期中考试", Font::fontWithName("Hiragino Kaku Gothic ProN", 16), "WenQuanYi Micro Hei" },
        { "☀☂★♫", Font::systemFont(15), "DejaVu Sans" },
    };
    std::ostringstream script;
    script << R"(
import subprocess, sys
from PIL import ImageFont, features
engine = ImageFont.Layout.RAQM if features.check('raqm') else ImageFont.Layout.BASIC
lines = sys.stdin.read().split('\n')
for line in lines:
    if not line:
        continue
    pattern, size, text = line.split('\t')
    path = subprocess.run(['fc-match', '--format=%{file}', pattern], capture_output=True, text=True).stdout
    font = ImageFont.truetype(path, int(float(size)), layout_engine=engine)
    print('%.3f' % font.getlength(text))
)";
    std::string input;
    for (auto& c : cases)
        input += std::string(c.pattern) + "\t" + std::to_string(c.font.pointSize()) + "\t" + c.text + "\n";
    std::istringstream widths(test::python(script.str(), {}, input));
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        double expected = 0;
        ASSERT_TRUE(widths >> expected);
        EXPECT_NEAR(widthOfText(c.text, c.font), expected, 1.0);
        EXPECT_EQ(sizeWithFont(c.text, c.font).width, std::ceil(widthOfText(c.text, c.font) - 1e-6));
    }
}

TEST(Text, LineHeightsAndEmptyText)
{
    Font font = Font::systemFont(12);
    EXPECT_GT(font.lineHeight(), 12);
    EXPECT_LT(font.lineHeight(), 18);
    EXPECT_GT(font.ascender(), 0);
    EXPECT_LT(font.descender(), 0);
    EXPECT_EQ(sizeWithFont("", font), (Size { 0, 0 }));
    EXPECT_EQ(sizeWithFont("A", font).height, std::ceil(font.lineHeight() - 1e-6));
    // Bytes that are not UTF-8 are measured with replacement characters, never refused.
    EXPECT_GT(sizeWithFont(std::string("ab\xff\xfe"), font).width, sizeWithFont("ab", font).width);
}

TEST(Text, WrappingAndTruncationFollowTheModes)
{
    Font font = Font::systemFont(12);
    double space = widthOfText("Physics Lab", font) - widthOfText("PhysicsLab", font);
    ASSERT_GT(space, 0);
    double wordsWidth = widthOfText("Physics Lab", font);
    struct Case {
        const char* text;
        LineBreakMode mode;
        int numberOfLines;
        double width;
        double height;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // Word wrap: the line breaks between words, a word too long for a line between characters.
        { "Physics Lab Physics Lab", LineBreakMode::WordWrap, 0, wordsWidth + 2, 1000,
            { "Physics Lab", "Physics Lab" } },
        { "Physics Lab", LineBreakMode::WordWrap, 0, 1000, 1000, { "Physics Lab" } },
        { "Line one\nLine two", LineBreakMode::WordWrap, 0, 1000, 1000, { "Line one", "Line two" } },
        // Character wrap fills each line before breaking.
        { "abcdefghij", LineBreakMode::CharacterWrap, 0, widthOfText("abcde", font) + 2, 1000, { "abcde", "fghij" } },
        // A bounded height keeps only the lines that fit, and always one.
        { "Physics Lab Physics Lab Physics Lab", LineBreakMode::WordWrap, 0, wordsWidth + 2, font.lineHeight() * 2 + 1,
            { "Physics Lab", "Physics Lab" } },
        { "Physics Lab Physics Lab", LineBreakMode::WordWrap, 0, wordsWidth + 2, 1, { "Physics Lab" } },
        { "Physics Lab Physics Lab", LineBreakMode::WordWrap, 1, wordsWidth + 2, 1000, { "Physics Lab" } },
        // Truncation cuts with an ellipsis at the chosen end.
        { "Introduction to Algorithms", LineBreakMode::TruncateTail, 1, widthOfText("Introduction", font), 1000,
            { "Introduct…" } },
        { "Introduction to Algorithms", LineBreakMode::TruncateHead, 1, widthOfText("Algorithms", font), 1000,
            { "…gorithms" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        TextStyle style;
        style.font = font;
        style.lineBreakMode = c.mode;
        style.numberOfLines = c.numberOfLines;
        auto lines = linesOfText(c.text, style, { c.width, c.height });
        if (c.mode == LineBreakMode::TruncateTail || c.mode == LineBreakMode::TruncateHead) {
            // Where exactly the cut falls depends on the glyphs; the end that is kept does not.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("…"), std::string::npos) << lines[0];
            if (c.mode == LineBreakMode::TruncateTail)
                EXPECT_EQ(lines[0].rfind("Intro", 0), 0u) << lines[0];
            else
                EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "thms") << lines[0];
            EXPECT_LE(widthOfText(lines[0], font), c.width + 0.5);
        } else {
            EXPECT_EQ(lines, c.lines);
        }
        Size size = sizeOfText(c.text, style, { c.width, c.height });
        EXPECT_LE(size.width, std::ceil(c.width));
        EXPECT_EQ(size.height, std::ceil(lines.size() * font.lineHeight() - 1e-6));
    }
}

// A text of a million characters (a name that came from outside) costs what its view can show:
// the layout is handed a part of it bounded by the view's size, not the whole, and what is left
// out is marked with "…" at the end the mode cuts (the head mode keeps the text's end, the middle
// mode both ends).
TEST(Text, AMillionCharactersCostWhatTheirViewCanShow)
{
    std::string head = "Head of the name ";
    std::string tail = " tail of the name";
    std::string body;
    // Long words with and without spaces, Latin and Han, so no break and every break are both met.
    while (body.size() < 3000000)
        body += "Algebraé高等数学 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA ";
    std::string text = head + body + tail;
    ASSERT_GT(text.size(), 1000000u * 2);
    struct Case {
        const char* name;
        LineBreakMode mode;
        int numberOfLines;
        Size constraint;
    };
    const Case cases[] = {
        { "one truncated line", LineBreakMode::TruncateTail, 1, { 200, 40 } },
        { "truncated head", LineBreakMode::TruncateHead, 1, { 200, 40 } },
        { "truncated middle", LineBreakMode::TruncateMiddle, 1, { 200, 40 } },
        { "clipped line", LineBreakMode::Clip, 1, { 200, 40 } },
        { "wrapped in a box", LineBreakMode::WordWrap, 0, { 238, 400 } },
        { "two lines of characters", LineBreakMode::CharacterWrap, 2, { 80, 1000 } },
        { "wrapped, unbounded height", LineBreakMode::WordWrap, 0, { 300, kUnboundedTextSize } },
        { "one line, unbounded", LineBreakMode::Clip, 1, { kUnboundedTextSize, kUnboundedTextSize } },
        { "truncating, unbounded", LineBreakMode::TruncateTail, 0, { kUnboundedTextSize, kUnboundedTextSize } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextStyle style;
        style.font = Font::systemFont(17);
        style.lineBreakMode = c.mode;
        style.numberOfLines = c.numberOfLines;
        size_t before = bytesShapedForTesting();
        auto lines = linesOfText(text, style, c.constraint);
        auto context = BitmapContext::create({ 320, 480 });
        context->drawText(
            text, { 0, 0, std::min(c.constraint.width, 320.0), std::min(c.constraint.height, 480.0) }, style);
        // Measured and drawn, nowhere near the text's own length.
        EXPECT_LT(bytesShapedForTesting() - before, 2 * kMaxLaidOutCharacters * 4);
        ASSERT_FALSE(lines.empty());
        std::string shown;
        for (auto& line : lines)
            shown += line;
        EXPECT_LT(shown.size(), kMaxLaidOutCharacters * 4);
        switch (c.mode) {
        case LineBreakMode::TruncateHead:
            EXPECT_EQ(shown.rfind("\u2026", 0), 0u) << shown.substr(0, 40);
            EXPECT_TRUE(shown.ends_with("of the name")) << shown;
            break;
        case LineBreakMode::TruncateMiddle:
            EXPECT_TRUE(shown.starts_with("Head")) << shown;
            EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
            EXPECT_TRUE(shown.ends_with("name")) << shown;
            break;
        case LineBreakMode::Clip:
            EXPECT_TRUE(shown.starts_with("Head of the name")) << shown.substr(0, 40);
            break;
        default:
            EXPECT_TRUE(shown.starts_with("Head of the name")) << shown.substr(0, 40);
            if (c.numberOfLines == 0 && c.constraint.height >= kUnboundedTextSize) {
                EXPECT_TRUE(shown.ends_with("\u2026")) << "what is left out is marked";
            }
            break;
        }
    }
}

TEST(Text, DrawnTextLandsInItsRectangleWithItsAlignment)
{
    auto context = BitmapContext::create({ 200, 30 });
    context->setFillColor({ 0, 0, 0 });
    TextStyle style;
    style.font = Font::boldSystemFont(20);
    style.alignment = TextAlignment::Right;
    Size size = context->drawText("IIII", { 0, 0, 200, 30 }, style);
    // The ink lies in the right part only.
    int leftInk = 0, rightInk = 0;
    for (uint32_t y = 0; y < 30; ++y) {
        for (uint32_t x = 0; x < 200; ++x) {
            if ((context->pixelAt(x, y) >> 24) > 128)
                (x < 200 - size.width - 2 ? leftInk : rightInk)++;
        }
    }
    EXPECT_EQ(leftInk, 0);
    EXPECT_GT(rightInk, 40);
    // CJK text renders (not empty boxes of nothing): there is ink.
    auto cjk = BitmapContext::create({ 60, 20 });
    cjk->setFillColor({ 0, 0, 0 });
    cjk->drawTextAtPoint("星期一", { 0, 0 }, Font::fontWithName("HiraKakuProN-W6", 13));
    int ink = 0;
    for (uint32_t y = 0; y < 20; ++y) {
        for (uint32_t x = 0; x < 60; ++x)
            ink += (cjk->pixelAt(x, y) >> 24) > 128;
    }
    EXPECT_GT(ink, 30);
}

// Emoji in a name draw as the colour pictures of the emoji face, at the size of the text around
// them, in the regular and the bold face and at every scale, never as boxes: text drawn in black
// shows colours only where such a picture is. The picture saved as a PNG is read back by PIL.
TEST(Text, EmojiDrawInColourAtTheTextsSizeNotAsBoxes)
{
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        { "flag", "\U0001F1E8\U0001F1F3" },
        { "books", "\U0001F4DA" },
        { "apple", "\U0001F34E" },
        { "skin tone", "\U0001F44B\U0001F3FD" },
        // Characters the text face has too, asked for as emoji (the heart by its presentation
        // selector, the smiley by default), are still the emoji face's pictures.
        { "heart", "\u2764\uFE0F" },
        { "smiley", "\U0001F600" },
    };
    for (auto& c : cases) {
        for (bool bold : { false, true }) {
            for (double scale : { 1.0, 2.0 }) {
                SCOPED_TRACE(std::string(c.name) + (bold ? " bold" : "") + " at scale " + std::to_string(scale));
                auto context = BitmapContext::create({ 120, 40 }, scale);
                context->setFillColor({ 0, 0, 0 });
                TextStyle style;
                style.font = bold ? Font::boldSystemFont(17) : Font::systemFont(17);
                std::string text = std::string("Go ") + c.text;
                Size size = context->drawText(text, { 0, 10, 120, 30 }, style);
                EXPECT_LT(size.height, 30);
                int coloured = 0;
                uint32_t lowest = 0;
                for (uint32_t y = 0; y < uint32_t(40 * scale); ++y) {
                    for (uint32_t x = 0; x < uint32_t(120 * scale); ++x) {
                        uint32_t p = context->pixelAt(x, y);
                        int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                        if ((p >> 24) > 128 && std::max({ r, g, b }) - std::min({ r, g, b }) > 60) {
                            ++coloured;
                            lowest = std::max(lowest, y);
                        }
                    }
                }
                // A picture of about the text's size: some colour, all of it within the text's line.
                EXPECT_GT(coloured, int(20 * scale * scale));
                EXPECT_LT(lowest, uint32_t((10 + size.height + 2) * scale));
                auto png = context->makeImage()->pngData();
                ASSERT_FALSE(png.isError());
                test::TempDir dir;
                auto path = dir / "emoji.png";
                test::writeFile(path, png.value().toString());
                EXPECT_EQ(test::python(R"PY(
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert("RGBA")
print(any(a > 128 and max(r, g, b) - min(r, g, b) > 60 for r, g, b, a in image.getdata()))
)PY",
                              { path.string() }),
                    "True\n");
            }
        }
    }
}

// A shadow lies under every glyph wherever the text is aligned in a rectangle wider than itself.
TEST(Text, TheShadowOfAlignedTextLiesUnderEveryGlyph)
{
    auto shadowPixels = [](TextAlignment alignment) {
        auto context = BitmapContext::create({ 200, 30 });
        context->setFillColor({ 0, 0, 0 });
        context->setShadow({ 0, 3 }, 0, Color(1, 0, 0, 1));
        TextStyle style;
        style.font = Font::boldSystemFont(20);
        style.alignment = alignment;
        context->drawText("IIII", { 0, 0, 200, 30 }, style);
        int red = 0;
        for (uint32_t y = 0; y < 30; ++y) {
            for (uint32_t x = 0; x < 200; ++x) {
                uint32_t pixel = context->pixelAt(x, y);
                red += (pixel >> 24) > 128 && ((pixel >> 16) & 0xff) > 128;
            }
        }
        return red;
    };
    int left = shadowPixels(TextAlignment::Left);
    EXPECT_GT(left, 20);
    for (auto alignment : { TextAlignment::Center, TextAlignment::Right })
        EXPECT_NEAR(shadowPixels(alignment), left, left / 10) << int(alignment);
}

namespace {

// Every measurement of a style, and the pixels of the text drawn in it.
struct TextOutcome {
    Size size;
    std::vector<std::string> lines;
    PixelVector pixels;
    bool operator==(const TextOutcome&) const = default;
};

TextOutcome measureAndDraw(const std::string& text, const TextStyle& style, Size constraint)
{
    TextOutcome outcome;
    outcome.size = sizeOfText(text, style, constraint);
    outcome.lines = linesOfText(text, style, constraint);
    auto context = BitmapContext::create({ 120, 60 }, 2);
    context->setFillColor({ 0.2, 0.3, 0.9 });
    context->drawText(text, { 3.5, 2, constraint.width, constraint.height }, style);
    auto image = context->makeImage();
    outcome.pixels = image->pixels();
    return outcome;
}

} // namespace

TEST(Text, LayoutsKeptForReuseMeasureAndDrawAsFreshOnes)
{
    // Styles that differ from the first in one thing each: a kept layout of one must never stand in
    // for another.
    TextStyle base;
    base.font = Font::boldSystemFont(12);
    base.lineBreakMode = LineBreakMode::CharacterWrap;
    base.alignment = TextAlignment::Center;
    base.numberOfLines = 3;
    struct Case {
        std::string text;
        TextStyle style;
        Size constraint;
    };
    std::vector<Case> cases;
    Size constraint { 80, 40 };
    const std::string text = "Organic Chemistry\nRoom 204";
    auto with = [&](auto change) {
        TextStyle style = base;
        Size size = constraint;
        std::string string = text;
        change(style, size, string);
        cases.push_back({ string, style, size });
    };
    with([](TextStyle&, Size&, std::string&) {});
    with([](TextStyle&, Size&, std::string& s) { s = "Organic Physics\nRoom 204"; });
    with([](TextStyle& s, Size&, std::string&) { s.font = Font::systemFont(12); });
    with([](TextStyle& s, Size&, std::string&) { s.font = Font::boldSystemFont(13); });
    with([](TextStyle& s, Size&, std::string&) { s.font = Font::fontWithName("HiraKakuProN-W6", 12); });
    with([](TextStyle& s, Size&, std::string&) { s.lineBreakMode = LineBreakMode::WordWrap; });
    with([](TextStyle& s, Size&, std::string&) { s.lineBreakMode = LineBreakMode::TruncateTail; });
    with([](TextStyle& s, Size&, std::string&) { s.lineBreakMode = LineBreakMode::TruncateHead; });
    with([](TextStyle& s, Size&, std::string&) { s.alignment = TextAlignment::Left; });
    with([](TextStyle& s, Size&, std::string&) { s.alignment = TextAlignment::Right; });
    with([](TextStyle& s, Size&, std::string&) { s.numberOfLines = 1; });
    with([](TextStyle& s, Size&, std::string&) { s.numberOfLines = 0; });
    with([](TextStyle& s, Size&, std::string&) { s.lineSpacing = 3; });
    with([](TextStyle&, Size& c, std::string&) { c.width = 50; });
    with([](TextStyle&, Size& c, std::string&) { c.height = 20; });
    with([](TextStyle&, Size& c, std::string&) { c = { kUnboundedTextSize, kUnboundedTextSize }; });
    with([](TextStyle& s, Size& c, std::string&) {
        s.alignment = TextAlignment::Right;
        c = { kUnboundedTextSize, kUnboundedTextSize };
    });
    with([](TextStyle&, Size& c, std::string&) { c.width = 0; });
    with([](TextStyle&, Size&, std::string& s) { s = std::string("Organic\xff Chemistry"); });

    // A thread of its own starts with nothing kept: what it finds is the fresh layouts' outcome.
    std::vector<TextOutcome> fresh(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::thread([&, i] {
            EXPECT_EQ(cachedTextLayoutCountForTesting(), 0u);
            fresh[i] = measureAndDraw(cases[i].text, cases[i].style, cases[i].constraint);
        }).join();
    }
    // Here every case is laid out after all the others, twice over, in both orders.
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < cases.size(); ++k) {
            size_t i = round == 0 ? k : cases.size() - 1 - k;
            SCOPED_TRACE(testing::Message() << "case " << i << " round " << round);
            EXPECT_TRUE(measureAndDraw(cases[i].text, cases[i].style, cases[i].constraint) == fresh[i]);
        }
    }
    // The cases are told apart: no two share an outcome where they should differ.
    EXPECT_FALSE(fresh[0] == fresh[1]);
    EXPECT_FALSE(fresh[0] == fresh[8]);
    EXPECT_FALSE(fresh[0] == fresh[13]);
}

namespace {

// A text measured in a label's bounds and drawn there with a title's offset shadow, as a button's
// title is: the size, the lines and the pixels.
TextOutcome measureAndDrawTitle(
    const std::string& text, const TextStyle& style, Size constraint, double scale, Point at)
{
    TextOutcome outcome;
    outcome.size = sizeOfText(text, style, constraint);
    outcome.lines = linesOfText(text, style, constraint);
    auto context = BitmapContext::create({ 110, 50 }, scale);
    context->setShadow({ 0, -1 }, 0, Color(0, 0, 0, 0.5));
    context->setFillColor({ 0.9, 0.9, 0.95 });
    context->drawText(text, { at, constraint }, style);
    outcome.pixels = context->makeImage()->pixels();
    return outcome;
}

} // namespace

TEST(Text, TextLaidOutWiderFirstMeasuresAndDrawsNarrowerAsAFreshLayout)
{
    struct Case {
        std::string text;
        LineBreakMode mode;
        TextAlignment alignment;
        int numberOfLines;
        // The first layout's width (unbounded or bounded, in an unbounded height), then the
        // narrower one's: the first layout's rounded width plus `extra`, in `height`.
        double widerWidth;
        double extra;
        double height;
        double scale;
        Point at;
        // Whether anything is shaped again: not where the narrower layout keeps the first one's
        // lines and they are drawn moved by whole steps of the device's fixed point.
        bool shapedAgain;
    };
    const double unbounded = kUnboundedTextSize;
    const std::vector<Case> cases = {
        // Titles of classes: two lines broken between characters, centred in a label as wide as
        // the widest line.
        { "Course 0 #17", LineBreakMode::CharacterWrap, TextAlignment::Center, 2, 50, 0, 40, 2, { 3, 2 }, false },
        { "Course 12 #345", LineBreakMode::CharacterWrap, TextAlignment::Center, 2, 61, 0, 40, 2, { 2.5, 1 }, false },
        { "Course 12 #345", LineBreakMode::CharacterWrap, TextAlignment::Center, 2, 61, 1, 40, 1, { 2, 3 }, false },
        { "Course 12 #345", LineBreakMode::CharacterWrap, TextAlignment::Left, 2, 61, 0, 40, 2, { 1, 1 }, false },
        // Kerned pairs on both sides of a break.
        { "AVATAR To Ty", LineBreakMode::CharacterWrap, TextAlignment::Center, 3, 45, 0, 50, 2, { 1, 0 }, false },
        // Lines broken after a space keep the space off their width.
        { "Physics Lab Physics Lab", LineBreakMode::WordWrap, TextAlignment::Center, 0, 80, 0, 50, 2, { 4, 1 }, false },
        { "Physics Lab Physics Lab", LineBreakMode::WordWrap, TextAlignment::Right, 0, 70, 0.2, 50, 2, { 4, 1 },
            false },
        // Measured on one line first, then bounded by its width; hard breaks keep their lines.
        { "Organic Chemistry", LineBreakMode::TruncateTail, TextAlignment::Left, 1, unbounded, 0, 20, 2, { 1, 5 },
            false },
        { "Organic\nChemistry Hall", LineBreakMode::WordWrap, TextAlignment::Left, 0, unbounded, 0.5, 50, 2, { 1, 5 },
            false },
        // A height that keeps fewer lines clips the rest.
        { "Course 12 #345", LineBreakMode::CharacterWrap, TextAlignment::Center, 0, 61, 0, 15, 2, { 3, 2 }, false },
        // Moves between steps of the fixed point, or lines moved unlike: laid out again to be drawn.
        { "Course 12 #345", LineBreakMode::CharacterWrap, TextAlignment::Center, 2, 61, 0.3, 40, 1, { 2, 3 }, true },
        { "WAVE Ta Te To", LineBreakMode::WordWrap, TextAlignment::Center, 0, 50, 0.6, 50, 2, { 1, 0 }, true },
        { "Organic Chemistry", LineBreakMode::TruncateTail, TextAlignment::Center, 1, unbounded, 0, 20, 2, { 1, 5 },
            true },
        { "Organic\nChemistry Hall", LineBreakMode::WordWrap, TextAlignment::Center, 0, unbounded, 0.5, 50, 2, { 1, 5 },
            true },
        { "Course 12 #345", LineBreakMode::CharacterWrap, TextAlignment::Center, 2, 61, 0, 40, 2, { 1.0 / 3, 1 },
            true },
        // Wider than the first layout, or narrower than its lines: they break anew.
        { "Course 12 #345", LineBreakMode::CharacterWrap, TextAlignment::Right, 2, 61, 1.7, 40, 2, { 0, 0 }, true },
        { "Course 12 #345", LineBreakMode::CharacterWrap, TextAlignment::Center, 3, 61, -15, 50, 2, { 3, 2 }, true },
        // Cut with an ellipsis in the narrower height.
        { "Physics Lab Physics Lab", LineBreakMode::TruncateMiddle, TextAlignment::Center, 0, 80, 0, 15, 2, { 4, 1 },
            true },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.text);
        TextStyle style;
        style.font = Font::boldSystemFont(12);
        style.lineBreakMode = c.mode;
        style.alignment = c.alignment;
        style.numberOfLines = c.numberOfLines;
        Size narrower;
        TextOutcome fresh, reused;
        size_t shapedForNarrower = 0;
        std::thread([&] {
            Size wider = sizeOfText(c.text, style, { c.widerWidth, unbounded });
            narrower = { wider.width + c.extra, c.height };
            size_t before = textsShapedForTesting();
            reused = measureAndDrawTitle(c.text, style, narrower, c.scale, c.at);
            shapedForNarrower = textsShapedForTesting() - before;
        }).join();
        std::thread([&] { fresh = measureAndDrawTitle(c.text, style, narrower, c.scale, c.at); }).join();
        EXPECT_EQ(reused.size, fresh.size);
        EXPECT_EQ(reused.lines, fresh.lines);
        EXPECT_TRUE(reused.pixels == fresh.pixels);
        if (c.shapedAgain)
            EXPECT_GT(shapedForNarrower, 0u);
        else
            EXPECT_EQ(shapedForNarrower, 0u);
    }
}

TEST(Text, KeptLayoutsStayBoundedAndBelongToTheirThread)
{
    std::thread([] {
        Font font = Font::systemFont(11);
        for (size_t i = 0; i < kMaxCachedTextLayouts + 100; ++i)
            sizeWithFont("Course " + std::to_string(i), font);
        EXPECT_EQ(cachedTextLayoutCountForTesting(), kMaxCachedTextLayouts);
        // Long texts are laid out every time rather than kept.
        size_t before = cachedTextLayoutCountForTesting();
        std::string longText(20 * 1024, 'x');
        Size first = sizeWithFont(longText, font);
        EXPECT_EQ(cachedTextLayoutCountForTesting(), before);
        EXPECT_EQ(sizeWithFont(longText, font), first);
    }).join();

    // Threads measuring and drawing the same texts at once each get what one thread alone gets.
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i)
        texts.push_back("Lecture " + std::to_string(i % 10) + " in hall " + std::to_string(i % 7));
    TextStyle style;
    style.font = Font::boldSystemFont(12);
    style.numberOfLines = 2;
    std::vector<TextOutcome> expected;
    for (auto& text : texts)
        expected.push_back(measureAndDraw(text, style, { 60, 40 }));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches { 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < texts.size(); ++i) {
                    if (!(measureAndDraw(texts[i], style, { 60, 40 }) == expected[i]))
                        ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Text, ALongListsTextsComeBackInOtherWidthsWithoutBeingShapedAgain)
{
    // The rows of a long list: names seen once each, measured in the width of their label, then
    // again in other widths as the rows come back with other neighbours.
    std::thread([] {
        TextStyle style;
        style.font = Font::boldSystemFont(17);
        style.lineBreakMode = LineBreakMode::TruncateTail;
        style.numberOfLines = 1;
        const double widths[] = { 220, 205, 190 };
        std::vector<Size> first;
        for (size_t i = 0; i < kMaxShapedTextLayouts; ++i)
            first.push_back(sizeOfText("Course " + std::to_string(i), style, { widths[0], 20 }));
        size_t shaped = textsShapedForTesting();
        EXPECT_GE(shaped, kMaxShapedTextLayouts);
        // More widths than the kept layouts hold, yet every text keeps its lines.
        for (double width : widths) {
            for (size_t i = 0; i < kMaxShapedTextLayouts; ++i) {
                SCOPED_TRACE(testing::Message() << "text " << i << " in " << width);
                ASSERT_EQ(sizeOfText("Course " + std::to_string(i), style, { width, 20 }), first[i]);
            }
        }
        EXPECT_EQ(textsShapedForTesting(), shaped);
    }).join();
}

TEST(Text, TheTitlesOfAWeekOfManyCoursesAreShapedOnceWhateverTheirClassesHeights)
{
    // A week of 1 400 courses: each title with and without its note on a line of its own, in one
    // or two lines, in classes of several lengths. Laying the week out again (drawing it, filling
    // the next week) shapes none of them again.
    std::thread([] {
        TextStyle style;
        style.font = Font::boldSystemFont(12);
        style.lineBreakMode = LineBreakMode::CharacterWrap;
        const double heights[] = { 22.5, 45, 50, 60, 90 };
        auto layOutWeek = [&] {
            for (int lines : { 1, 2 }) {
                style.numberOfLines = lines;
                for (int course = 0; course < 1400; ++course) {
                    std::string name = "Big course " + std::to_string(course);
                    std::string note = "Hall " + std::to_string(course % 50);
                    for (double height : heights) {
                        sizeOfText(name + "\n" + note, style, { 88, height });
                        sizeOfText(name + " " + note, style, { 88, height });
                    }
                }
            }
        };
        layOutWeek();
        size_t shaped = textsShapedForTesting();
        layOutWeek();
        EXPECT_EQ(textsShapedForTesting(), shaped);
    }).join();
}

TEST(Text, TextPreparedAheadIsTakenOverByTheThreadThatAskedAlone)
{
    TextStyle style;
    style.font = Font::boldSystemFont(12);
    style.numberOfLines = 2;
    const std::vector<std::string> texts { "Organic Chemistry", "Room 204", "Mon", "\xe5\x91\xa8\xe4\xb8\x80" };
    // Threads of their own without preparation give the outcome to expect.
    std::vector<TextOutcome> expected(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        std::thread([&, i] { expected[i] = measureAndDraw(texts[i], style, { 60, 40 }); }).join();

    std::thread([&] {
        prepareTextForThisThread({ Font::boldSystemFont(12), Font::systemFont(14) });
        // Another thread laying text out meanwhile starts from nothing of its own.
        std::thread([] {
            EXPECT_EQ(cachedTextLayoutCountForTesting(), 0u);
            EXPECT_GT(sizeWithFont("Tue", Font::boldSystemFont(12)).width, 0);
        }).join();
        // This thread takes over what was prepared: the two fonts' sample texts are kept already.
        EXPECT_EQ(cachedTextLayoutCountForTesting(), 2u);
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_TRUE(measureAndDraw(texts[i], style, { 60, 40 }) == expected[i]) << texts[i];
        // Asking again once the thread has its text changes nothing.
        prepareTextForThisThread({ Font::systemFont(9) });
        EXPECT_EQ(cachedTextLayoutCountForTesting(), 2u + texts.size());
    }).join();

    // The next thread to ask gets a preparation of its own, even with no fonts at all.
    std::thread([&] {
        prepareTextForThisThread({});
        EXPECT_EQ(cachedTextLayoutCountForTesting(), 0u);
        EXPECT_TRUE(measureAndDraw(texts[0], style, { 60, 40 }) == expected[0]);
    }).join();
}

TEST(TextDeathTest, AProcessEndsSafelyWhileItsTextIsBeingPrepared)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 24; ++round) {
        EXPECT_EXIT(
            {
                prepareTextForThisThread({ Font::boldSystemFont(15), Font::systemFont(14), Font::boldSystemFont(12),
                    Font::fontWithName("HiraKakuProN-W6", 13), Font::boldSystemFont(11) });
                // The process ends at a different point of the preparation each round.
                std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
