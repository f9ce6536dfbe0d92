// Drawing part of a kept picture again: inside the rectangle the pixels come out as drawing the
// whole picture afresh gives them, and outside it they stay as they were.

#include "cg/BitmapContext.h"
#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "cg/Text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace cg;

namespace {

// A picture drawn in two states: `shade` 0 before the change, 1 after it.
struct RedrawnPicture {
    // Appears in the failure message and, with its punctuation turned into underscores, as the
    // test's name, so two entries must still differ after that change.
    const char* name;
    std::function<void(Context&, double shade)> drawing;

    void draw(Context& context, double shade) const
    {
        // The drawings leave transforms, clips, colours and shadows set. The test draws twice into
        // one context, so without this pair the second drawing would start from what the first one
        // left behind.
        context.saveState();
        drawing(context, shade);
        context.restoreState();
    }
};

// Built on the first call and kept, so the table is ready whether the suite's instantiation or a
// test asks first. The index of an entry is the test parameter, and a new entry becomes a test of
// its own without further changes.
const std::vector<RedrawnPicture>& redrawnPictures()
{
    static const std::vector<RedrawnPicture> table {
        { "slightly turned rectangle",
            [](Context& c, double shade) {
                c.setFillColor({ 0.2, 0.4 + 0.3 * shade, 0.8, 1 });
                c.translate(8, 14);
                c.rotate(0.045);
                c.fillRect({ 0, 0, 170, 40 });
            } },
        { "slightly turned hairline",
            [](Context& c, double shade) {
                c.setStrokeColor({ 0.1 * shade, 0, 0, 1 });
                // Half a unit is one pixel at two pixels to the unit. The line drops 11 units over
                // 194, about one pixel in every 18 across, so its coverage shifts gradually from
                // row to row.
                c.setLineWidth(0.5);
                c.strokeLine({ 2, 20 }, { 196, 31 });
            } },
        { "turned rounded rectangle with a border",
            [](Context& c, double shade) {
                c.translate(100, 60);
                c.rotate(-0.08);
                c.setFillColor({ 0.9, 0.8, 0.1 * shade, 1 });
                c.fillPath(Path::roundedRect({ -80, -30, 160, 60 }, 9));
                c.setStrokeColor({ 0, 0, 0, 0.7 });
                c.setLineWidth(1.5);
                c.strokePath(Path::roundedRect({ -80, -30, 160, 60 }, 9));
            } },
        { "upright rectangles through a curved clip",
            [](Context& c, double shade) {
                c.saveState();
                c.clipToPath(Path::ellipse({ 6, 4, 188, 52 }));
                // At alpha 0.9 a second coat over the first would reach 0.99, so a redraw that
                // left the old pixels underneath would not match a fresh drawing.
                c.setFillColor({ 0.1, 0.5, 0.2 + 0.6 * shade, 0.9 });
                c.fillRect({ 0, 10.5, 200, 17.25 });
                c.fillRect({ 40.3, 0, 21.4, 60 });
                c.restoreState();
                // Past the clip again.
                c.setFillColor({ 0.8, 0.2 * shade, 0.3, 0.5 });
                c.fillRect({ 3.7, 33.2, 190.1, 9.3 });
            } },
        { "upright rectangles through rectangle clips on whole pixels",
            [](Context& c, double shade) {
                // The shift and the clip add up to whole pixels: the left side is 0.5 + 5.5 = 6
                // units, pixel 12, and the top is 1.5 + 3 = 4.5 units, pixel 9. Changing one
                // number without the other breaks the alignment this entry is about.
                c.translate(0.5, 1.5);
                c.clipToPath(Path::rect({ 5.5, 3, 170, 49.5 }));
                c.setFillColor({ 0.2 + 0.6 * shade, 0.5, 0.3, 0.8 });
                c.fillRect({ 0, 10.4, 200, 21.3 });
                // Adds to the earlier shift, so the origin is now at 31, 1.5. The sides of both
                // clips below still land on whole pixels, for example 31 + 12.5 = 43.5 units,
                // pixel 87.
                c.translate(30.5, 0);
                // Drawn down the side first.
                Path down;
                down.moveTo({ 12.5, 1 });
                down.lineTo({ 12.5, 58.5 });
                down.lineTo({ 112, 58.5 });
                down.lineTo({ 112, 1 });
                down.close();
                c.clipToPath(down);
                // Clips narrow one another. With this third one the open area starts at pixel 87
                // from the left, set by the path above, and at pixel 9 from the top, set by the
                // first clip.
                c.clipToRect({ 0, 2.5, 100, 50 });
                c.setFillColor({ 0.9, 0.1 * shade, 0.6, 0.7 });
                c.fillRect({ -20, 5.1, 190, 30.7 });
                c.fillRect({ 50.2, 0, 7.7, 60 });
            } },
        { "upright rectangles through a four-sided slanted clip",
            [](Context& c, double shade) {
                Path slanted;
                slanted.moveTo({ 10, 5 });
                slanted.lineTo({ 190, 9.5 });
                slanted.lineTo({ 185.3, 55 });
                slanted.lineTo({ 6.2, 50.5 });
                slanted.close();
                c.clipToPath(slanted);
                c.setFillColor({ 0.3, 0.7 * shade, 0.9, 0.85 });
                c.fillRect({ 0, 12.3, 200, 19.6 });
                c.fillRect({ 70.4, 0, 33.3, 60 });
            } },
        { "grid of lines stroked and filled as one path",
            [](Context& c, double shade) {
                c.translate(0.5, 0);
                c.setFillColor({ 0.97, 0.97, 0.97, 1 });
                c.setStrokeColor({ 0.2, 0.3 * shade, 0.6, 0.9 });
                // The width grows from 0.5 to 1.3, so the change alters which pixels the lines
                // cover as well as their colour. Outside the redrawn rectangle the thin lines have
                // to survive.
                c.setLineWidth(0.5 + shade * 0.8);
                Path grid;
                // A step of 7.3 units is 14.6 pixels, so the eight lines fall on differing
                // fractions of a pixel.
                for (double y = 2.25; y < 60; y += 7.3) {
                    grid.moveTo({ 1.5, y });
                    grid.lineTo({ 197.1, y });
                }
                for (double x = 3.1; x < 200; x += 23.45) {
                    grid.moveTo({ x, 0 });
                    grid.lineTo({ x, 58.6 });
                }
                // Closes only the last upright line. Each piece of this path is a single line
                // without area, so what shows comes from the stroke.
                grid.close();
                c.drawPath(grid, PathDrawingMode::FillStroke);
                c.setLineWidth(1.3);
                c.strokePath(Path::rect({ 12.2, 8.7, 61.1, 30.3 }));
            } },
        { "pictures put down pixel for pixel, stretched and scaled",
            [](Context& c, double shade) {
                // Caps of varied pixels round a middle of one colour, so that the picture stretches
                // in one piece.
                PixelVector pixels(40 * 24);
                for (uint32_t y = 0; y < 24; ++y) {
                    for (uint32_t x = 0; x < 40; ++x) {
                        // Folds the middle onto one column and one row: x from 8 to 31 gives 8 and
                        // y from 10 to 13 gives 10. The far caps carry on from there, so x 39
                        // gives 15 and y 23 gives 19.
                        uint32_t cx = x < 8 ? x : x >= 32 ? x - 24 : 8, cy = y < 10 ? y : y >= 14 ? y - 4 : 10;
                        uint32_t a = 90 + cx * 6 + cy * 4, r = (a * (cx + 3)) / 20, g = (a * (cy + 1)) / 21;
                        // Blue alone follows the shade, going from 0 to three quarters of a.
                        uint32_t b = uint32_t(a * shade) * 3 / 4;
                        pixels[y * 40 + x] = a << 24 | r << 16 | g << 8 | b;
                    }
                }
                auto picture = Image::create(40, 24, pixels, 2);
                // 40 by 24 pixels at two to the unit fill 20 by 12 units, and the corner at 10.5,
                // 6 is pixel 21, 12, so no resampling is needed. The third placing below has
                // neither a matching size nor a whole-pixel corner.
                c.drawImage(picture, { 10.5, 6, 20, 12 });
                c.drawImage(picture, { 31, 20.5, 20, 12 });
                c.drawImage(picture, { 3.3, 30.2, 27.1, 15.7 });
                // The insets are in units and have to agree with the caps made above: 5 units are
                // the 10 rows at top and bottom, 4 units the 8 columns at each side.
                c.drawImage(picture->resizableImage({ 5, 4, 5, 4 }), { 60.5, 3, 37, 51 });
            } },
        { "wide shadow",
            [](Context& c, double shade) {
                c.setFillColor({ 0.95, 0.95, 0.9 - 0.2 * shade, 1 });
                // The shadow is the same in both states and spreads far beyond the box. A redrawn
                // rectangle may touch only its faint edge, yet must get the same values although
                // the shape casting it lies elsewhere.
                c.setShadow({ 0, 3 }, 30, { 0, 0, 0, 0.8 });
                c.fillRect({ 20, 30, 150, 24 });
            } },
        { "wide shadow of a turned shape",
            [](Context& c, double shade) {
                c.translate(18, 40);
                c.rotate(0.03);
                c.setFillColor({ 0.3, 0.3, 0.3 + 0.5 * shade, 1 });
                c.setShadow({ 2, 4 }, 24, { 0, 0, 0.2, 0.9 });
                c.fillPath(Path::ellipse({ 0, 0, 160, 46 }));
            } },
        { "shadow path cast alone",
            [](Context& c, double shade) {
                c.translate(30, 20);
                c.rotate(0.02);
                // The blur itself changes, from 16 to 20, so the reach of the shadow differs
                // between the two states.
                c.setShadow({ 0, 2 }, 16 + 4 * shade, { 0, 0, 0, 0.6 });
                c.drawPathShadow(Path::roundedRect({ 0, 0, 140, 70 }, 6));
            } },
        { "shadow path cast alone through a slanted clip",
            [](Context& c, double shade) {
                Path slanted;
                slanted.moveTo({ 4, 3 });
                slanted.lineTo({ 196, 8.5 });
                slanted.lineTo({ 190.3, 57 });
                slanted.lineTo({ 2.2, 52.5 });
                slanted.close();
                c.clipToPath(slanted);
                c.setShadow({ 0.5, 1.5 }, 6 + 4 * shade, { 0, 0, 0, 0.7 });
                c.drawPathShadow(Path::rect({ 20.5, 10, 150, 30 }));
            } },
        { "text with a sharp shadow and with a blurred one",
            [](Context& c, double shade) {
                TextStyle style;
                style.font = Font::boldSystemFont(15);
                style.alignment = TextAlignment::Center;
                style.lineBreakMode = LineBreakMode::TruncateMiddle;
                style.numberOfLines = 2;
                c.setFillColor({ 0.85, 0.9, 0.6 * shade, 1 });
                c.fillRect({ 0, 0, 100, 60 });
                c.setFillColor({ 1, 1, 1, 1 });
                c.setShadow({ 0, 1 }, 0, { 0, 0, 0, 0.5 });
                // One digit changes in the middle of a centred text. If its width differs, the
                // letters around it move too, so the change is not confined to the digit.
                c.drawText(shade > 0 ? "Course 0 #127 Wave" : "Course 0 #126 Wave", { 3.5, 2, 90, 36 }, style);
                c.setFillColor({ 0.1, 0.2, 0.7, 0.9 });
                c.setShadow({ 1.5, 2 }, 3, { 0.3, 0, 0, 0.8 });
                c.drawText(shade > 0 ? "Mgij Wfl" : "Mgij Wfk", { 20.25, 38.5, 70, 20 }, style);
            } },
        { "short texts with shadows aligned in wide boxes, and text that does not change",
            [](Context& c, double shade) {
                TextStyle style;
                style.font = Font::boldSystemFont(12);
                c.setFillColor({ 0.3, 0.3 + 0.4 * shade, 0.2, 1 });
                c.setShadow({ 0, 1 }, 0, { 1, 1, 1, 0.7 });
                style.alignment = TextAlignment::Center;
                // Losing a letter moves the remaining ones, because the shorter text is centred
                // afresh in a box much wider than itself.
                c.drawText(shade > 0 ? "Art" : "Arts", { 2, 4, 96, 16 }, style);
                style.alignment = TextAlignment::Right;
                c.drawText(shade > 0 ? "Law" : "Lab", { 2, 22, 96, 16 }, style);
                c.setFillColor({ 0.2, 0.2, 0.2, 1 });
                c.setShadow({ 1, 1 }, 2, { 0, 0, 0, 0.5 });
                // Neither the text, its colour nor its shadow depends on the shade, so a rectangle
                // cutting through it must leave no seam.
                c.drawText("Kept", { 40, 42, 20, 16 }, style);
            } },
        { "text through a slanted clip",
            [](Context& c, double shade) {
                c.clipToPath(Path::ellipse({ 4, 2, 92, 56 }));
                TextStyle style;
                style.font = Font::systemFont(17);
                c.setFillColor({ 0.2, 0.1, 0.5 * shade, 1 });
                c.setShadow({ 0, -1 }, 0, { 0, 0, 0, 0.4 });
                c.drawText("Wavy glyphs, cut", { 6, 18, 88, 24 }, style);
            } },
        { "sharp miter joins reaching past the outline",
            [](Context& c, double shade) {
                c.setStrokeColor({ 0.1, 0.3 + 0.5 * shade, 0.5, 1 });
                c.setLineWidth(4);
                Path spike;
                spike.moveTo({ 38, 58 });
                // The arms meet at about 27 degrees, so at width 4 a mitred point reaches 2 /
                // sin(13.3°), about 8.7 units, past this corner. Ink therefore starts near y 11.3
                // while the path's own bounds start at 20.
                spike.lineTo({ 45, 20 });
                spike.lineTo({ 56, 58 });
                c.strokePath(spike);
            } },
        { "shapes ending on the sides of pixels or a shade past them",
            [](Context& c, double shade) {
                c.setFillColor({ 0.6, 0.2 + 0.5 * shade, 0.1, 1 });
                c.fillRect({ 0, 0, 10, 60 });
                c.fillRect({ 14.5, 3.5, 8.7, 40 });
                // The left side is at pixel 59.996, which covers just 0.004 of column 59, about
                // one step in 255. Rounding the side to 60 would lose that trace.
                c.fillRect({ 29.998, 10, 3, 2.15 });
                c.setStrokeColor({ 0.2 * shade, 0.1, 0.7, 0.8 });
                c.setLineWidth(1);
                // With a width of 1 the line runs from 40 to 41 units, pixels 80 to 82, so the
                // border ends exactly on pixel sides.
                c.strokeRect({ 40.5, 7, 16, 13.5 });
                // The added 100 stays within the lowest byte, 128 + 100 = 228, so no other channel
                // changes.
                PixelVector pixels(8 * 8, 0xff204080u + uint32_t(shade * 100));
                c.drawImage(Image::create(8, 8, pixels, 2), { 66.5, 20, 4, 4 });
                c.drawImage(Image::create(8, 8, pixels, 2), { 80, 30.25, 6.5, 4.5 });
            } },
        { "a grid of level and upright lines in one path, with a filled box and a corner",
            [](Context& c, double shade) {
                c.setFillColor({ 0.3, 0.6, 0.2 + 0.5 * shade, 0.7 });
                c.setStrokeColor({ 0.2 * shade, 0.2, 0.4, 0.9 });
                c.setLineWidth(1.5);
                Path grid;
                for (int row = 0; row < 6; ++row) {
                    // In pixels the centre is 8.5 + 21 * row and the line is 3 wide, so the first
                    // one covers rows 7 to 9 exactly.
                    grid.moveTo({ 0, 4.25 + row * 10.5 });
                    grid.lineTo({ 100, 4.25 + row * 10.5 });
                }
                for (int column = 0; column < 8; ++column) {
                    // In pixels the centre is 13 + 24.5 * column, so even columns have
                    // half-covered sides, 11.5 to 14.5 for the first, and odd ones whole sides, 36
                    // to 39 for the second.
                    grid.moveTo({ 6.5 + column * 12.25, 0 });
                    grid.lineTo({ 6.5 + column * 12.25, 60 });
                }
                // A box whose inside is filled, going on from its start once closed.
                grid.moveTo({ 20, 15 });
                grid.lineTo({ 70, 15 });
                grid.lineTo({ 70, 45 });
                grid.lineTo({ 20, 45 });
                grid.close();
                grid.lineTo({ 20, 58 });
                // A corner joined with a miter.
                grid.moveTo({ 80, 5 });
                grid.lineTo({ 95, 5 });
                grid.lineTo({ 95, 25 });
                c.drawPath(grid, PathDrawingMode::FillStroke);
            } },
        { "columns drawn alone, then whole rows, then columns again",
            [](Context& c, double shade) {
                c.setFillColor({ 0.97, 0.97, 0.97, 1 });
                c.fillRect({ 0, 0, 100, 60 });
                // This and the two layers after it are translucent, so their order shows in the
                // result and a redraw has to repeat it.
                c.setFillColor({ 0.4, 0.6 * shade, 0.2, 0.6 });
                c.fillRect({ 10, 12, 70, 31 });
                c.saveState();
                c.clipToRect({ 5, 5, 90, 50 });
                // Only the green of the end stop follows the shade, so the difference grows from
                // nothing at 3, 0 towards 97, 60.
                c.drawLinearGradient(
                    { { { 0.1, 0.2, 0.9, 0.5 }, { 0.9, 0.3 * shade, 0.1, 0.4 } }, {} }, { 3, 0 }, { 97, 60 });
                c.restoreState();
                c.setFillColor({ 0.1, 0.1, 0.1 + 0.5 * shade, 0.7 });
                c.fillRect({ 30, 20, 40, 11 });
            } },
    };
    return table;
}

// Gives the reference pixels from a new context. Its size and scale must equal those of the
// context in the test, since the images are compared index by index.
std::shared_ptr<Image> drawnWhole(const RedrawnPicture& picture, double shade)
{
    auto context = BitmapContext::create({ 100, 60 }, 2);
    picture.draw(*context, shade);
    return context->takeImage();
}

class RedrawOfAPicture : public testing::TestWithParam<size_t> { };

} // namespace

// Draws the old state, redraws one rectangle with the new state, then checks each pixel against
// one of two references: the new picture inside the rectangle, the old one outside.
TEST_P(RedrawOfAPicture, InsideComesOutAsDrawnWholeAndOutsideStays)
{
    const RedrawnPicture& picture = redrawnPictures()[GetParam()];
    auto before = drawnWhole(picture, 0), after = drawnWhole(picture, 1);
    const uint32_t width = before->pixelWidth(), height = before->pixelHeight();
    std::vector<std::string> failures;
    // Rectangles of a few sizes laid over every part of the picture, the edges included.
    for (auto [w, h] : { std::pair { 22, 14 }, std::pair { 9, 31 }, std::pair { 60, 6 } }) {
        // The casts matter: compared with an unsigned height, -4 would become a huge number and
        // the loop would not run. Starting below zero and stepping up to the far side makes
        // rectangles hang over the edges.
        for (int top = -4; top < int(height); top += 7) {
            for (int left = -6; left < int(width); left += 13) {
                // Each rectangle gets its own context, because a redraw leaves the picture in a
                // mixed state that the next one must not start from.
                auto context = BitmapContext::create({ 100, 60 }, 2);
                picture.draw(*context, 0);
                // The rectangle is in pixels, unlike the units the drawings use, as the comparison
                // below relies on. The whole picture is then drawn again, and keeping it inside
                // the rectangle is left to the context.
                context->beginRedraw({ double(left), double(top), double(w), double(h) });
                picture.draw(*context, 1);
                context->endRedraw();
                auto kept = context->takeImage();
                size_t wrong = 0;
                std::string first;
                for (uint32_t y = 0; y < height; ++y) {
                    for (uint32_t x = 0; x < width; ++x) {
                        // The far sides are exclusive: left -6 with width 22 takes in the columns
                        // 0 to 15 that exist.
                        bool inside = int(x) >= left && int(x) < left + w && int(y) >= top && int(y) < top + h;
                        size_t i = size_t(y) * width + x;
                        uint32_t expected = inside ? after->pixels()[i] : before->pixels()[i];
                        // The counter goes up only on a mismatch, and its old value is zero only
                        // once, so the position kept is that of the first wrong pixel in reading
                        // order.
                        if (kept->pixels()[i] != expected && !wrong++)
                            first = std::to_string(x) + "," + std::to_string(y);
                    }
                }
                // Failures are gathered rather than reported at once, so a broken picture gives
                // one message with a count instead of hundreds.
                if (wrong) {
                    failures.push_back(std::to_string(wrong) + " wrong pixels redrawing " + std::to_string(w) + "x"
                        + std::to_string(h) + " at " + std::to_string(left) + "," + std::to_string(top)
                        + ", the first at " + first);
                }
            }
        }
    }
    // The streamed parts are evaluated only when the expectation fails, so front() is not reached
    // with an empty list.
    EXPECT_TRUE(failures.empty()) << picture.name << ": " << failures.size() << " rectangles redrawn wrong, e.g. "
                                  << failures.front();
}

INSTANTIATE_TEST_SUITE_P(Pictures, RedrawOfAPicture, testing::Range(size_t(0), redrawnPictures().size()),
    [](const testing::TestParamInfo<size_t>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "text through a slanted
        // clip" becomes text_through_a_slanted_clip.
        std::string name = redrawnPictures()[info.param].name;
        for (char& c : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });
