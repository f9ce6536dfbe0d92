#include "cg/BitmapContext.h"
#include "cg/FontSetup.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "ns/String.h"

#include "../support/TestSupport.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <sstream>
#include <thread>

using namespace cg;

namespace {

// Lines the application shows, text in scripts and symbols the two faces share out between them,
// characters neither face has (drawn as boxes lettered in another face), and a sweep through the
// planes the faces cover. Emoji are the colour face's, which each configuration picks by its own
// rules; the drawing tests of text look at them.
std::vector<std::string> corpus()
{
    std::vector<std::string> lines {
        "Monday 10:00 Course 12 · Week 3",
        "星期一 第三节 高等数学 期中考试",
        "Ünïcödé ĀĒĪ ΑΒΓΔ АБВГ ﬁ ﬂ Æ œ ß € ¥ ‰",
        "→ ✓ ★ ⌘ ① ♪ ☂ ∑ ∫ ⅓ ← ↑ ♠",
        "مرحبا שלום 한국어 かな カナ",
        "ไทย 𝐀𝐁𝐂 𝔸",
        "Mixed 混合 text, 标点：「引号」…",
    };
    auto append = [&](char32_t from, char32_t to, char32_t step) {
        std::string line;
        int count = 0;
        for (char32_t c = from; c <= to; c += step) {
            if ((c >= 0xd800 && c < 0xe000) || u_hasBinaryProperty(UChar32(c), UCHAR_EXTENDED_PICTOGRAPHIC))
                continue;
            ns::appendUtf8(line, c);
            if (++count == 32) {
                lines.push_back(line);
                line.clear();
                count = 0;
            }
        }
        if (!line.empty())
            lines.push_back(line);
    };
    append(0x21, 0x2fff, 5);
    append(0x3000, 0x9fff, 89);
    append(0xac00, 0xd7a3, 307);
    append(0xf900, 0xffef, 13);
    append(0x1d400, 0x1d7ff, 23);
    return lines;
}

struct Drawing {
    // A picture a font.
    std::vector<std::shared_ptr<Image>> images;
    std::vector<Size> sizes;
};

// Every thread lays text out with font maps of its own, so each configuration gets a thread.
Drawing draw(FontConfiguration configuration)
{
    const Font fonts[] = {
        Font::systemFont(9),
        Font::systemFont(17),
        Font::boldSystemFont(13),
        Font::fontWithName("HiraKakuProN-W3", 15),
    };
    auto lines = corpus();
    Drawing drawing;
    std::thread([&] {
        useFontConfigurationForTesting(configuration);
        constexpr double lineHeight = 24;
        for (const Font& font : fonts) {
            auto context = BitmapContext::create({ 640, lineHeight * lines.size() }, 2);
            if (!context)
                return;
            TextStyle style;
            style.font = font;
            style.numberOfLines = 1;
            style.lineBreakMode = LineBreakMode::Clip;
            double y = 0;
            for (const std::string& line : lines) {
                drawing.sizes.push_back(sizeOfText(line, style, { kUnboundedTextSize, kUnboundedTextSize }));
                context->drawText(line, { 0, y, 640, lineHeight }, style);
                y += lineHeight;
            }
            drawing.images.push_back(context->makeImage());
        }
    }).join();
    return drawing;
}

::testing::AssertionResult samePixels(const Image& expected, const Image& actual)
{
    if (expected.pixelWidth() != actual.pixelWidth() || expected.pixelHeight() != actual.pixelHeight())
        return ::testing::AssertionFailure() << "the pictures differ in size";
    size_t differing = 0;
    std::optional<std::pair<uint32_t, uint32_t>> first;
    for (uint32_t y = 0; y < expected.pixelHeight(); ++y) {
        for (uint32_t x = 0; x < expected.pixelWidth(); ++x) {
            if (expected.pixelAt(x, y) != actual.pixelAt(x, y)) {
                ++differing;
                if (!first)
                    first = { x, y };
            }
        }
    }
    if (!differing)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " pixels differ, the first at (" << first->first << ", "
                                         << first->second << ")";
}

size_t inkedPixels(const Image& image)
{
    size_t inked = 0;
    for (uint32_t pixel : image.pixels())
        inked += (pixel >> 24) != 0;
    return inked;
}

} // namespace

TEST(FontSetup, ThePlatformConfigurationDrawsTextExactlyAsTheSystemOne)
{
    // The platform's configuration knows the platform's font folders only. Where the system has
    // other fonts, it falls back to them for characters these faces lack, and the two differ by
    // design.
    auto files = test::run({ "fc-list", "--format=%{file}\n" });
    ASSERT_EQ(files.exitCode, 0);
    std::istringstream list(files.out);
    for (std::string file; std::getline(list, file);) {
        if (!file.starts_with("/usr/share/fonts/truetype/dejavu/")
            && !file.starts_with("/usr/share/fonts/truetype/wqy/")
            && file != "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf")
            GTEST_SKIP() << "the system has fonts beyond the platform's: " << file;
    }

    auto system = draw(FontConfiguration::System);
    auto platform = draw(FontConfiguration::Platform);
    ASSERT_EQ(system.images.size(), 4u);
    ASSERT_EQ(platform.images.size(), 4u);
    for (size_t i = 0; i < system.images.size(); ++i) {
        SCOPED_TRACE("font " + std::to_string(i));
        // Something was drawn: most lines leave ink.
        EXPECT_GT(inkedPixels(*system.images[i]), system.images[i]->pixels().size() / 50);
        EXPECT_TRUE(samePixels(*system.images[i], *platform.images[i]));
    }
    ASSERT_EQ(system.sizes.size(), platform.sizes.size());
    for (size_t i = 0; i < system.sizes.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(system.sizes[i], platform.sizes[i]);
    }
}
