#include "cg/BitmapContext.h"
#include "cg/Text.h"

#include "../support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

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
