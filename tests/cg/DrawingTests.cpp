/*
 * Draws into small bitmap contexts and checks chosen pixels against values worked out by hand, by
 * formula or from a second drawing. A recording context takes the same drawing calls but keeps
 * them as a list of operations, which the tests compare field by field. Each test makes its own
 * contexts, so state such as clip, transform, shadow and blend mode carries over only within a
 * test, where saves and restores bound it. Expected values rest on pixels packed as alpha, red,
 * green, blue from the top byte down, with y growing downwards. Blended or blurred results get a
 * small tolerance, while fully covered pixels must match exactly.
 */
#include "cg/BitmapContext.h"
#include "cg/Context.h"
#include "cg/Image.h"

#include "../support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>

#include <cmath>

using namespace cg;

namespace {

// Shift 24 picks alpha, 16 red, 8 green and 0 blue. The result is a signed int from 0 to 255, so
// differences in the near-comparisons can't wrap round.
int channel(uint32_t pixel, int shift) { return int((pixel >> shift) & 0xff); }

} // namespace

TEST(Drawing, LinearGradientsFollowTheirFormulaAtSampledPixels)
{
    // Three stops over a 100-point vertical run: red at 0, green at 0.25, blue at 1.
    auto context = BitmapContext::create({ 10, 100 });
    // The locations are uneven on purpose for the check: the first blend takes 25 points and the
    // second 75, so a gradient that spread its stops evenly would miss the sampled values.
    Gradient gradient { { Color(1, 0, 0), Color(0, 1, 0), Color(0, 0, 1) }, { 0, 0.25, 1 } };
    context->drawLinearGradient(gradient, { 0, 0 }, { 0, 100 });
    for (int y : { 0, 10, 24, 40, 60, 99 }) {
        SCOPED_TRACE(y);
        // Row 40 gives t = 0.405, which lies in the second stretch: green is 1 - 0.155 / 0.75,
        // about 0.79 or 202, and blue about 0.21 or 53. Rows 24 and 40 fall on either side of the
        // green stop.
        double t = (y + 0.5) / 100; // pixel centres
        double r = 0, g = 0, b = 0;
        if (t <= 0.25) {
            r = 1 - t / 0.25;
            g = t / 0.25;
        } else {
            g = 1 - (t - 0.25) / 0.75;
            b = (t - 0.25) / 0.75;
        }
        uint32_t p = context->pixelAt(5, y);
        EXPECT_NEAR(channel(p, 16), r * 255, 2);
        EXPECT_NEAR(channel(p, 8), g * 255, 2);
        EXPECT_NEAR(channel(p, 0), b * 255, 2);
    }
    // Two stops, evenly spread, horizontal, at 2x.
    auto wide = BitmapContext::create({ 50, 4 }, 2);
    // An empty list of locations stands for evenly spread stops, here 0 and 1. The 50 points
    // become 100 pixels at scale 2, which is why t below divides the pixel centre by 100 and not
    // by 50.
    wide->drawLinearGradient({ { Color::white(1), Color::white(0) }, {} }, { 0, 0 }, { 50, 0 });
    for (int x : { 0, 25, 50, 99 }) {
        double t = (x + 0.5) / 100;
        EXPECT_NEAR(channel(wide->pixelAt(x, 3), 16), (1 - t) * 255, 2) << x;
    }
}

TEST(Drawing, ClippingTransformsAndAlphaComposeAsThePlatformDoes)
{
    auto context = BitmapContext::create({ 40, 40 }, 1);
    // The save bounds the clip. Without the matching restore, the clip would also cut off the
    // rotated rectangle and the alpha square drawn later.
    context->saveState();
    context->clipToRect({ 10, 10, 10, 10 });
    context->setFillColor({ 0, 0, 1 });
    context->fillRect({ 0, 0, 40, 40 });
    context->restoreState();
    // The fill asked for the whole context, so only the clip can have kept the other two pixels at
    // zero, which is fully transparent.
    EXPECT_EQ(context->pixelAt(15, 15), 0xff0000ffu);
    EXPECT_EQ(context->pixelAt(5, 5), 0u);
    EXPECT_EQ(context->pixelAt(25, 15), 0u);

    // Translate then rotate a quarter turn: a 10x5 rectangle at the origin lands at x 25..30, y 0..10.
    context->saveState();
    // Calls compose so that the last one applies to the shape first: a point (x, y) is rotated to
    // (-y, x), then moved to (30 - y, x). The corner (10, 5) therefore lands at (25, 10). In the
    // opposite order the rectangle would leave this area.
    context->translate(30, 0);
    context->rotate(M_PI / 2);
    context->setFillColor({ 1, 0, 0 });
    context->fillRect({ 0, 0, 10, 5 });
    context->restoreState();
    EXPECT_EQ(context->pixelAt(27, 5), 0xffff0000u);
    EXPECT_EQ(context->pixelAt(31, 5), 0u);
    // Restoring must bring back the transform as well as the clip and colours, since the next fill
    // is given in untransformed coordinates.
    EXPECT_EQ(context->currentTransform(), AffineTransform::identity());

    // Global alpha multiplies the colour's own.
    context->setAlpha(0.5);
    context->setFillColor({ 0, 1, 0, 0.5 });
    context->fillRect({ 0, 30, 10, 10 });
    // 0.5 times 0.5 is 0.25, and 0.25 of 255 is 63.75, hence 64 within one level. The rows from 30
    // down were untouched until now, so nothing underneath adds to the alpha.
    EXPECT_NEAR(channel(context->pixelAt(5, 35), 24), 64, 1);
}

TEST(Drawing, BlendModesAndClipsEndWithTheStateTheyWereSetIn)
{
    // The opaque blue base makes the modes tell apart: copying leaves a half-transparent pixel,
    // while normal blending over blue stays opaque. Two nested saves follow, the inner one to end
    // the blend mode and the outer one to end the clip.
    auto context = BitmapContext::create({ 40, 10 }, 1);
    context->setFillColor({ 0, 0, 1 });
    context->fillRect({ 0, 0, 40, 10 });
    context->saveState();
    context->saveState();
    // Copied: half-transparent red takes the blue's place.
    context->setBlendMode(BlendMode::Copy);
    context->setFillColor({ 1, 0, 0, 0.5 });
    context->fillRect({ 0, 0, 10, 10 });
    context->restoreState();
    // Laid over the blue again, now through a clip.
    context->setFillColor({ 1, 0, 0, 0.5 });
    context->fillRect({ 10, 0, 10, 10 });
    // Nothing is drawn under this clip. It is set only so that the fill after the restore, from x
    // 20 to 40, would lose its right half if the clip outlived its state.
    context->clipToRect({ 20, 0, 10, 10 });
    context->restoreState();
    context->setFillColor({ 1, 0, 0, 0.5 });
    context->fillRect({ 20, 0, 20, 10 });
    uint32_t copied = context->pixelAt(5, 5);
    // Red reads 255 at alpha 128, so pixelAt reports the colour without the alpha multiplied in; a
    // multiplied value would read about 128.
    EXPECT_NEAR(channel(copied, 24), 128, 1);
    EXPECT_EQ(channel(copied, 16), 255);
    EXPECT_EQ(channel(copied, 0), 0);
    // The three columns stand for blending after the inner restore (15), the area inside the ended
    // clip (25) and the area outside it (35). Half red over opaque blue gives about 127.5 in both
    // channels, so each is allowed one level either way.
    for (uint32_t x : { 15u, 25u, 35u }) {
        SCOPED_TRACE(x);
        uint32_t over = context->pixelAt(x, 5);
        EXPECT_EQ(channel(over, 24), 255);
        EXPECT_NEAR(channel(over, 16), 128, 1);
        EXPECT_NEAR(channel(over, 0), 127, 1);
    }
}

TEST(Drawing, RoundedRectanglesRoundOnlyTheChosenCorners)
{
    auto context = BitmapContext::create({ 40, 40 });
    context->setFillColor({ 0, 0, 0 });
    // The corner mask picks opposite corners, so mixing up left and right or top and bottom would
    // change which pixels are empty. Pixel (0, 0) has its centre about 13.4 from the arc's centre
    // at (10, 10), well outside the radius of 10.
    context->fillPath(Path::roundedRect({ 0, 0, 40, 40 }, 10, RectCornerTopLeft | RectCornerBottomRight));
    EXPECT_EQ(context->pixelAt(0, 0) >> 24, 0u); // rounded away
    EXPECT_EQ(context->pixelAt(39, 39) >> 24, 0u);
    EXPECT_EQ(context->pixelAt(39, 0) >> 24, 255u); // square corners stay
    EXPECT_EQ(context->pixelAt(0, 39) >> 24, 255u);
    EXPECT_EQ(context->pixelAt(20, 20) >> 24, 255u);
    // Rounding must not shift or widen the bounds: the box still starts at x 5 and ends at y 6 +
    // 10 = 16.
    Rect box = Path::roundedRect({ 5, 6, 20, 10 }, 3).boundingBox();
    EXPECT_NEAR(box.x(), 5, 1e-9);
    EXPECT_NEAR(box.maxY(), 16, 1e-9);
    EXPECT_TRUE(Path::roundedRect({ 0, 0, 40, 40 }, 10).contains({ 20, 20 }));
    // Without a corner mask this corner is rounded too: (1, 1) lies about 12.7 from (10, 10),
    // beyond the radius.
    EXPECT_FALSE(Path::roundedRect({ 0, 0, 40, 40 }, 10).contains({ 1, 1 }));
}

TEST(Drawing, StrokesAndArcs)
{
    auto context = BitmapContext::create({ 40, 40 });
    context->setStrokeColor({ 1, 0, 0 });
    context->setLineWidth(2);
    // A stroke is centred on its line, so width 2 at y 20 covers y 19 to 21, which is exactly
    // pixel rows 19 and 20. That is why both can be compared without tolerance.
    context->strokeLine({ 0, 20 }, { 40, 20 });
    EXPECT_EQ(context->pixelAt(10, 19), 0xffff0000u);
    EXPECT_EQ(context->pixelAt(10, 20), 0xffff0000u);
    EXPECT_EQ(context->pixelAt(10, 22), 0u);
    // A pie slice: the quarter from 0 to 90 degrees, towards +y.
    Path pie;
    // Starting at the centre makes the shape a slice. With the arc alone, closing would cut
    // straight from (35, 20) to (20, 35), and pixel (26, 26) would fall on the empty side of that
    // cut.
    pie.moveTo({ 20, 20 });
    pie.addArc({ 20, 20 }, 15, 0, M_PI / 2, true);
    pie.close();
    context->setFillColor({ 0, 0, 1 });
    context->fillPath(pie);
    EXPECT_EQ(context->pixelAt(26, 26), 0xff0000ffu);
    // An arc taken the other way round would cover the remaining three quarters, filling this
    // pixel and leaving (26, 26) empty.
    EXPECT_EQ(context->pixelAt(14, 26), 0u);
}

TEST(Drawing, ShadowsAreOffsetAndBlurred)
{
    auto context = BitmapContext::create({ 60, 60 }, 1);
    // With no blur the shadow is the square moved from 10..30 to 20..40. Pixel (20, 20) lies in
    // both, so it also shows that the shape is drawn over its own shadow.
    context->setShadow({ 10, 10 }, 0, Color(0, 0, 0, 0.5));
    context->setFillColor({ 1, 1, 1 });
    context->fillRect({ 10, 10, 20, 20 });
    EXPECT_EQ(context->pixelAt(20, 20), 0xffffffffu); // the shape itself
    EXPECT_NEAR(channel(context->pixelAt(35, 35), 24), 128, 2); // its hard shadow
    EXPECT_EQ(context->pixelAt(45, 45), 0u);

    auto blurred = BitmapContext::create({ 60, 60 }, 1);
    blurred->setShadow({ 0, 0 }, 8, Color(0, 0, 0, 1));
    blurred->setFillColor({ 1, 1, 1 });
    blurred->fillRect({ 20, 20, 20, 20 });
    // Outside the shape the shadow fades with the distance; it reaches a few points out.
    int near = channel(blurred->pixelAt(41, 30), 24), far = channel(blurred->pixelAt(46, 30), 24);
    // The square ends at x 40, so the samples lie about 1, 6 and 18 pixels out. With no offset,
    // whatever shows there comes from the blur alone.
    EXPECT_GT(near, far);
    EXPECT_GT(near, 40);
    EXPECT_EQ(channel(blurred->pixelAt(58, 30), 24), 0);
    // The next square ends at 5, so pixel (6, 6) is close enough for a leftover blurred shadow to
    // show.
    blurred->clearShadow();
    blurred->fillRect({ 0, 0, 5, 5 });
    EXPECT_EQ(channel(blurred->pixelAt(6, 6), 24), 0);
}

TEST(Drawing, PatternColoursTileTheirImage)
{
    // The pixels run row by row, red and blue, then blue and red. The colour at (x, y) is the
    // tile's pixel at (x % 2, y % 2), so (7, 6) takes the tile's (1, 0), which is blue.
    auto tile = Image::create(2, 2, { 0xffff0000, 0xff0000ff, 0xff0000ff, 0xffff0000 });
    auto context = BitmapContext::create({ 8, 8 });
    context->setFillColor(Color::pattern(tile));
    context->fillRect({ 0, 0, 8, 8 });
    EXPECT_EQ(context->pixelAt(0, 0), 0xffff0000u);
    EXPECT_EQ(context->pixelAt(1, 0), 0xff0000ffu);
    EXPECT_EQ(context->pixelAt(6, 6), 0xffff0000u);
    EXPECT_EQ(context->pixelAt(7, 6), 0xff0000ffu);
}

TEST(Drawing, TheRecordingContextKeepsTheOperationsInOrder)
{
    RecordingContext context;
    context.setFillColor({ 1, 0, 0 });
    context.fillRect({ 1, 2, 3, 4 });
    context.saveState();
    context.translate(5, 5);
    context.drawTextAtPoint("Mon", { 3, 4 }, Font::boldSystemFont(13));
    context.restoreState();
    context.restoreState(); // unbalanced: ignored
    using K = DrawOperation::Kind;
    auto& ops = context.operations();
    // Seven calls give six operations, because the restore without a matching save leaves no
    // record.
    ASSERT_EQ(ops.size(), 6u);
    EXPECT_EQ(ops[0].kind, K::SetFillColor);
    EXPECT_EQ(ops[1].kind, K::FillRect);
    EXPECT_EQ(ops[1].rect, (Rect { 1, 2, 3, 4 }));
    // The translation is recorded as a matrix. Text drawn at a point keeps that point as the
    // origin of its rectangle.
    EXPECT_EQ(ops[3].transform, AffineTransform::translation(5, 5));
    EXPECT_EQ(ops[4].kind, K::DrawText);
    EXPECT_EQ(ops[4].text, "Mon");
    EXPECT_EQ(ops[4].rect.origin, (Point { 3, 4 }));
    EXPECT_EQ(ops[4].textStyle.font, Font::boldSystemFont(13));
    EXPECT_EQ(ops[5].kind, K::RestoreState);
    EXPECT_EQ(context.currentTransform(), AffineTransform::identity());
    EXPECT_EQ(context.operationsOfKind(K::FillRect).size(), 1u);
}

namespace {

// Every field of two operations, so that a field left over from an earlier operation shows.
testing::AssertionResult sameOperation(const DrawOperation& a, const DrawOperation& b)
{
    auto sameStyle = [](const TextStyle& x, const TextStyle& y) {
        return x.font == y.font && x.lineBreakMode == y.lineBreakMode && x.alignment == y.alignment
            && x.numberOfLines == y.numberOfLines && x.lineSpacing == y.lineSpacing;
    };
    // The names of all differing fields are gathered before reporting, so one failure shows
    // everything that leaked from an earlier operation and not just the first field.
    std::vector<std::string> differing;
    auto check = [&](bool same, const char* field) {
        if (!same)
            differing.emplace_back(field);
    };
    check(a.kind == b.kind, "kind");
    check(a.transform == b.transform, "transform");
    check(a.color == b.color, "color");
    check(a.value == b.value, "value");
    check(a.rect == b.rect, "rect");
    check(a.path == b.path, "path");
    check(a.mode == b.mode, "mode");
    check(a.blendMode == b.blendMode, "blendMode");
    check(a.offset == b.offset, "offset");
    check(a.gradient.colors == b.gradient.colors && a.gradient.locations == b.gradient.locations, "gradient");
    check(a.start == b.start && a.end == b.end, "start/end");
    check(a.options == b.options, "options");
    check(a.image == b.image, "image");
    check(a.text == b.text, "text");
    check(sameStyle(a.textStyle, b.textStyle), "textStyle");
    if (differing.empty())
        return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << "fields differ:";
    for (auto& field : differing)
        failure << " " << field;
    return failure;
}

} // namespace

// Whatever came before, an operation carries only what its own call gave it: the same call on a
// fresh context records the same operation.
TEST(Drawing, AnOperationCarriesNothingOfTheOperationsBeforeIt)
{
    // Made once and shared by every call below, so both contexts are handed the same image and the
    // image field can't differ merely because two were created.
    std::shared_ptr<const Image> image = Image::create(2, 2, PixelVector(4, 0xff00ff00));
    Path triangle;
    triangle.moveTo({ 1, 1 });
    triangle.lineTo({ 9, 1 });
    triangle.lineTo({ 5, 8 });
    triangle.close();
    TextStyle style;
    style.font = Font::boldSystemFont(11);
    style.lineBreakMode = LineBreakMode::TruncateMiddle;
    style.alignment = TextAlignment::Right;
    style.numberOfLines = 2;
    style.lineSpacing = 3;
    Gradient gradient { { Color(1, 0, 0), Color(0, 0, 1) }, { 0.2, 0.9 } };
    struct Call {
        const char* name;
        std::function<void(Context&)> make;
    };
    // Every entry serves both as the earlier and as the later call, itself included, so a new
    // drawing call needs only one entry here to be tested against all the others. The lambdas
    // capture the locals above by reference, which holds as long as the list stays within this
    // test.
    const std::vector<Call> calls {
        { "save", [](Context& c) { c.saveState(); } },
        { "restore", [](Context& c) { c.restoreState(); } },
        { "transform",
            [](Context& c) {
                c.concatTransform({ 2, 0.5, -0.5, 3, 7, 9 });
            } },
        { "fill colour",
            [](Context& c) {
                c.setFillColor({ 0.1, 0.2, 0.3, 0.4 });
            } },
        { "stroke colour", [&](Context& c) { c.setStrokeColor(Color::pattern(image)); } },
        { "line width", [](Context& c) { c.setLineWidth(4.5); } },
        { "alpha", [](Context& c) { c.setAlpha(0.25); } },
        { "blend mode", [](Context& c) { c.setBlendMode(BlendMode::Screen); } },
        { "shadow",
            [](Context& c) {
                c.setShadow({ 2, 3 }, 6, { 0, 0, 0, 0.5 });
            } },
        { "clip rect",
            [](Context& c) {
                c.clipToRect({ 1, 2, 30, 40 });
            } },
        { "clip path", [&](Context& c) { c.clipToPath(triangle); } },
        { "fill rect",
            [](Context& c) {
                c.fillRect({ 3, 4, 5, 6 });
            } },
        { "stroke rect",
            [](Context& c) {
                c.strokeRect({ 6, 5, 4, 3 });
            } },
        { "clear rect",
            [](Context& c) {
                c.clearRect({ 0, 1, 2, 3 });
            } },
        { "stroke path", [&](Context& c) { c.drawPath(triangle, PathDrawingMode::EOFillStroke); } },
        { "path shadow", [&](Context& c) { c.drawPathShadow(triangle); } },
        { "gradient",
            [&](Context& c) {
                c.drawLinearGradient(gradient, { 1, 2 }, { 3, 4 }, 3);
            } },
        { "image",
            [&](Context& c) {
                c.drawImage(image, { 5, 6, 7, 8 });
            } },
        { "text",
            [&](Context& c) {
                c.drawText("Lecture hall B", { 1, 1, 60, 30 }, style);
            } },
        { "text at point",
            [](Context& c) {
                c.drawTextAtPoint("Tue", { 4, 2 }, Font::systemFont(9));
            } },
    };
    for (auto& earlier : calls) {
        for (auto& later : calls) {
            SCOPED_TRACE(std::string(later.name) + " after " + earlier.name);
            RecordingContext fresh, used;
            // Restores need saved states to take back.
            for (auto* context : { &fresh, &used }) {
                // Two saves are needed for the pair of restore after restore. With one, the second
                // restore would be unbalanced, go unrecorded and upset the counts below.
                context->saveState();
                context->saveState();
            }
            earlier.make(used);
            later.make(fresh);
            later.make(used);
            // Two saves and the later call make three; the used context has the earlier call as
            // well. The counts make sure that the last operation really is the later call before
            // the two are compared.
            ASSERT_EQ(fresh.operations().size(), 3u);
            ASSERT_EQ(used.operations().size(), 4u);
            EXPECT_TRUE(sameOperation(used.operations().back(), fresh.operations().back()));
        }
    }
}

TEST(Drawing, ContextsRefuseSizesBeyondTheCaps)
{
    // A refused size gives a null pointer, so callers must check the result. The 20000-point width
    // is refused although it would hold only 200,000 pixels.
    EXPECT_EQ(BitmapContext::create({ 0, 10 }), nullptr);
    EXPECT_EQ(BitmapContext::create({ 20000, 10 }), nullptr);
    EXPECT_EQ(BitmapContext::create({ 8000, 8000 }), nullptr);
    EXPECT_EQ(BitmapContext::create({ -5, 10 }), nullptr);
    auto context = BitmapContext::create({ 30.5, 10 }, 2);
    ASSERT_TRUE(context);
    // The pixel width is the size in points times the scale, 30.5 * 2 = 61, so a fractional point
    // size can still give whole pixels.
    EXPECT_EQ(context->pixelWidth(), 61u);
}

TEST(Drawing, ShadowsReachingPastTheEdgesDrawAsOnALargerContext)
{
    // The same drawing on a small context and, moved by whole pixels, on one large enough to hold
    // every shadow whole: the small one must show exactly its window of the large one.
    auto draw = [](Context& context) {
        context.setFillColor({ 0.9, 0.2, 0.1, 0.8 });
        for (auto [blur, dx, dy] : { std::tuple { 6.0, 3.3, -2.7 }, { 0.0, -1.5, 2.25 }, { 2.5, -4.0, 0.0 } }) {
            context.saveState();
            context.setShadow({ dx, dy }, blur, Color(0, 0, 0.3, 0.7));
            // The bar runs from x -20 to 70 across a context 40 points wide, so it and its shadow
            // pass both sides. The rounded box below ends at y 38, past the bottom edge at 30.
            context.fillRect({ -20, 5 + blur, 90, 6 });
            context.fillPath(Path::roundedRect({ 30 - 4 * blur, 24, 20, 14 }, 5));
            context.restoreState();
        }
        context.setShadow({ 2, 2 }, 4, Color(0, 0, 0, 1));
        context.setFillColor({ 1, 1, 1 });
        // The text starts above and to the left of the context, so its shadow crosses the top and
        // left edges, which the shapes before it leave out at the top.
        context.drawText("Chemistry", { -6, -3, 60, 20 }, TextStyle { Font::boldSystemFont(12) });
    };
    auto small = BitmapContext::create({ 40, 30 }, 2);
    draw(*small);
    auto large = BitmapContext::create({ 140, 130 }, 2);
    // The margin is 50 points on each side, which at scale 2 is exactly 100 pixels, the shift used
    // in the comparison. A move by part of a pixel would change the edge coverage and make an
    // exact match impossible.
    large->translate(50, 50);
    draw(*large);
    int mismatches = 0;
    for (uint32_t y = 0; y < small->pixelHeight(); ++y) {
        for (uint32_t x = 0; x < small->pixelWidth(); ++x)
            mismatches += small->pixelAt(x, y) != large->pixelAt(x + 100, y + 100);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Drawing, PixelsPreparedAheadComeClearedAndOnlyToTheirSize)
{
    // Preparing names only a size and a scale, so the same prepared pixels must come out right for
    // both kinds of context.
    for (bool opaque : { false, true }) {
        BitmapContext::preparePixels({ 50, 40 }, 2);
        // Another size does not take them, whether they are ready or not.
        auto other = BitmapContext::create({ 40, 50 }, 2, opaque);
        // Leaves time for the pixels to become ready. The checks hold whether they are or not, so
        // a slow machine can't fail the test here.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto context = BitmapContext::create({ 50, 40 }, 2, opaque);
        ASSERT_TRUE(context && other);
        for (auto* made : { context.get(), other.get() }) {
            auto pixels = made->makeImage()->pixels();
            // 100 by 80 and 80 by 100 both come to 8000 pixels, so a match on the pixel count
            // alone would wrongly take the prepared ones for the other context.
            EXPECT_EQ(pixels.size(), 8000u);
            EXPECT_TRUE(std::all_of(
                pixels.begin(), pixels.end(), [&](uint32_t p) { return p == (opaque ? 0xff000000u : 0u); }));
        }
        context->setFillColor({ 0, 1, 0 });
        context->fillRect({ 10, 10, 5, 5 });
        // At scale 2 the square covers pixels 20 to 29, so (25, 25) is inside and (5, 5) must
        // still show the cleared background.
        EXPECT_EQ(context->pixelAt(25, 25), 0xff00ff00u);
        EXPECT_EQ(context->pixelAt(5, 5), opaque ? 0xff000000u : 0u);
    }
}

TEST(Drawing, TakingTheImageHandsOverThePixelsAndLeavesTheContextEmpty)
{
    auto context = BitmapContext::create({ 20, 10 }, 2);
    context->setShadow({ 2, 2 }, 3, Color(0, 0, 0, 0.5));
    context->setFillColor({ 1, 0, 0 });
    context->fillRect({ 2, 2, 8, 4 });
    // The copy must come before the image is taken, since taking empties the context. It then
    // serves as the record of what the taken image should hold.
    auto copy = context->makeImage();
    auto taken = context->takeImage();
    ASSERT_TRUE(copy && taken);
    EXPECT_EQ(taken->pixelWidth(), 40u);
    EXPECT_EQ(taken->pixelHeight(), 20u);
    EXPECT_EQ(taken->scale(), 2);
    EXPECT_EQ(taken->pixels(), copy->pixels());
    // Drawing afterwards reaches neither the image nor anything else.
    context->fillRect({ 0, 0, 20, 10 });
    EXPECT_EQ(taken->pixels(), copy->pixels());
    // Reading from the emptied context gives zero, even though the fill just before covered this
    // pixel.
    EXPECT_EQ(context->pixelAt(0, 0), 0u);
}

TEST(Drawing, AShadowCanBeCastWithoutItsShape)
{
    auto context = BitmapContext::create({ 40, 40 });
    context->setShadow({ 10, 0 }, 0, Color(0, 0, 0, 0.5));
    // The shadow of the 0..20 square lands at x 10 to 30. Pixel 5 is inside the shape but outside
    // the shadow, and pixel 25 the reverse, so each shows one of the two alone.
    context->drawPathShadow(Path::rect({ 0, 0, 20, 20 }));
    EXPECT_EQ(context->pixelAt(5, 5), 0u); // the shape itself stays empty
    EXPECT_NEAR(channel(context->pixelAt(25, 5), 24), 128, 2);
}
