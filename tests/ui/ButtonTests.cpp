/*
 * Checks how a Button places its image and title, hands shadows to its label and glows under a
 * touch, and how a Label picks a font size, wraps, cuts and aligns its text. Expected sizes mostly
 * come from the cg text measuring functions, so the tests do not depend on the metrics of one
 * font. Frames are read after layoutIfNeeded, which places the subviews. Drawing is checked either
 * as operations listed by a RecordingContext or as pixels of a BitmapContext. Many tests walk a
 * table of named cases, and the name is printed when a case fails.
 */
#include "cg/BitmapContext.h"
#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "support/TestEnvironment.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace ui;

namespace {

// Makes a plain red picture at scale 1, so its side is the same in points and pixels and the
// layout sums can use it directly.
std::shared_ptr<cg::Image> square(double side)
{
    auto context = cg::BitmapContext::create({ side, side }, 1);
    context->setFillColor(cg::Color(1, 0, 0, 1));
    context->fillRect({ 0, 0, side, side });
    return context->makeImage();
}

} // namespace

TEST(Button, InsetsMoveTheImageAsANarrowerAreaWould)
{
    struct Case {
        const char* name;
        ContentHorizontalAlignment alignment;
        cg::EdgeInsets insets;
        // Expected origin of the image. Centred without insets it is ((160 - 20) / 2, (46 - 20) /
        // 2) = (70, 13). A right inset of 40 leaves 120 points, so x is (120 - 20) / 2 = 50. Left
        // 10 and top 6 give 10 + (150 - 20) / 2 = 75 and 6 + (40 - 20) / 2 = 16. Aligned right
        // with an inset of 10, x is 160 - 10 - 20 = 130.
        cg::Point origin;
    };
    // A 20-point image in a 160 x 46 button.
    for (auto& c : std::vector<Case> {
             { "centred", ContentHorizontalAlignment::Center, {}, { 70, 13 } },
             { "centred, right inset 40", ContentHorizontalAlignment::Center, { 0, 0, 0, 40 }, { 50, 13 } },
             { "centred, left inset 10, top 6", ContentHorizontalAlignment::Center, { 6, 10, 0, 0 }, { 75, 16 } },
             { "left, left inset 10", ContentHorizontalAlignment::Left, { 0, 10, 0, 0 }, { 10, 13 } },
             { "left, right inset ignored", ContentHorizontalAlignment::Left, { 0, 0, 0, 30 }, { 0, 13 } },
             { "right, right inset 10", ContentHorizontalAlignment::Right, { 0, 0, 0, 10 }, { 130, 13 } },
         }) {
        // Environment and button are new for each case, so no inset or alignment carries over from
        // the one before.
        ns::TestEnvironment environment;
        auto button = Button::create({ 0, 0, 160, 46 });
        button->setImage(square(20), ControlStateNormal);
        button->setContentHorizontalAlignment(c.alignment);
        button->setImageEdgeInsets(c.insets);
        button->layoutIfNeeded();
        // The size is compared too: insets move the image but must not shrink it from 20 x 20.
        EXPECT_EQ(button->imageView()->frame(), (cg::Rect { c.origin, { 20, 20 } })) << c.name;
    }

    // With a title the pair is centred together, the title right of the image.
    ns::TestEnvironment environment;
    auto button = Button::create({ 0, 0, 160, 46 });
    button->setImage(square(20), ControlStateNormal);
    button->setTitle("Settings", ControlStateNormal);
    button->layoutIfNeeded();
    double title = button->titleLabel()->frame().width();
    // The title gets its full measured width, so it is not cut and the sums below can use that
    // width.
    EXPECT_EQ(title, cg::sizeWithFont("Settings", button->titleLabel()->font()).width);
    // The space left over is halved and each origin is rounded down to a whole point. If the title
    // were 61 wide, 79 points would be left: the image would start at 39.5, rounded to 39, and the
    // title at 59.5, rounded to 59.
    EXPECT_EQ(button->imageView()->frame().x(), std::floor((160 - 20 - title) / 2));
    EXPECT_EQ(button->titleLabel()->frame().x(), std::floor((160 - 20 - title) / 2 + 20));
}

TEST(Button, TitleShadowsFollowTheStateAndReverseWhenHighlighted)
{
    ns::TestEnvironment environment;
    auto button = Button::create({ 0, 0, 100, 40 });
    button->setTitle("Go", ControlStateNormal);
    // No shadow shows until the title label is given an offset.
    EXPECT_EQ(button->titleLabel()->shadowOffset(), (cg::Size { 0, 0 }));
    // The offset belongs to the label while the colours belong to the button, one per state. A
    // drawn shadow needs both, so the button has to pass the colour of its current state on to the
    // label.
    button->titleLabel()->setShadowOffset({ 0, -1 });
    button->setTitleShadowColor(cg::Color::black(), ControlStateNormal);
    button->setTitleShadowColor(cg::Color::white(1), ControlStateHighlighted);
    button->setTitleShadowColor(cg::Color(1, 0, 0, 1), ControlStateDisabled);
    button->setReversesTitleShadowWhenHighlighted(true);

    // The steps run in order on one button and build on each other: "released" has to undo the
    // highlight before "disabled" is tried.
    struct Step {
        const char* name;
        std::function<void()> change;
        cg::Color colour;
        // The offset expected in the drawing. Only the highlighted step turns (0, -1) into (0, 1);
        // the release has to turn it back.
        cg::Size offset;
    };
    for (auto& step : std::vector<Step> {
             { "normal", [] {}, cg::Color::black(), { 0, -1 } },
             { "highlighted", [&] { button->setHighlighted(true); }, cg::Color::white(1), { 0, 1 } },
             { "released", [&] { button->setHighlighted(false); }, cg::Color::black(), { 0, -1 } },
             { "disabled", [&] { button->setEnabled(false); }, cg::Color(1, 0, 0, 1), { 0, -1 } },
         }) {
        step.change();
        EXPECT_EQ(button->titleShadowColorForState(button->state()), step.colour) << step.name;
        // The label is drawn by itself, without a layout pass in between, so the colour and offset
        // must already have reached it when the state changed.
        cg::RecordingContext context;
        button->titleLabel()->drawRect(context, button->titleLabel()->bounds());
        auto shadows = context.operationsOfKind(cg::DrawOperation::Kind::SetShadow);
        // An assertion that ends the test, because the next lines index the first entry.
        ASSERT_EQ(shadows.size(), 1u) << step.name;
        EXPECT_EQ(shadows[0].color, step.colour) << step.name;
        EXPECT_EQ(shadows[0].offset, step.offset) << step.name;
    }
}

TEST(Label, ShrinksToTheLargestSizeThatFitsDownToTheMinimum)
{
    ns::TestEnvironment environment;
    std::string text = "Introduction to Linear Algebra";
    cg::Font font = cg::Font::boldSystemFont(20);
    // The width at the full 20 points. The cases are fractions of it, so they stay narrow or wide
    // enough whatever the font measures.
    double full = cg::widthOfText(text, font);
    struct Case {
        const char* name;
        double width;
        // The lower limit can be given in points or, in the next field, as a factor of the label's
        // font size; 0 means that no limit is given that way.
        double minimumFontSize;
        double minimumScaleFactor;
        int lines;
        bool adjusts;
    };
    for (auto& c : std::vector<Case> {
             { "fits as it is", full + 1, 0, 0, 1, true },
             { "a little narrow", full * 0.8, 0, 0, 1, true },
             { "much narrower, minimum size 12", full * 0.3, 12, 0, 1, true },
             { "much narrower, minimum factor 0.75", full * 0.3, 0, 0.75, 1, true },
             { "two lines never shrink", full * 0.5, 0, 0, 2, true },
             { "not asked to", full * 0.5, 0, 0, 1, false },
         }) {
        auto label = Label::create({ 0, 0, c.width, 40 });
        label->setText(text);
        label->setFont(font);
        label->setNumberOfLines(c.lines);
        label->setAdjustsFontSizeToFitWidth(c.adjusts);
        label->setMinimumFontSize(c.minimumFontSize);
        label->setMinimumScaleFactor(c.minimumScaleFactor);
        cg::Font drawn = label->drawnFont();
        // The larger of the two limits applies: 12 in the case with a minimum size, 0.75 * 20 = 15
        // in the case with a factor, and 0 where neither is given.
        double floor = std::max(c.minimumFontSize, c.minimumScaleFactor * 20);
        // Three things keep the font as it is: shrinking was not asked for, the label may have
        // other than one line, or the text fits already.
        if (!c.adjusts || c.lines != 1 || full <= c.width) {
            EXPECT_EQ(drawn, font) << c.name;
        } else if (cg::widthOfText(text, font.withSize(std::max(floor, 1.0))) > c.width) {
            // Even at the limit the text is too wide, so the font stops there and does not go on
            // shrinking. At 0.3 of the full width about 6 points would be needed, below both 12
            // and 15. The condition measures with at least 1 point so that a limit of 0 never asks
            // for a font of size 0.
            EXPECT_EQ(drawn.pointSize(), floor) << c.name;
        } else {
            // The largest whole size that fits: one point more would not.
            EXPECT_EQ(drawn.pointSize(), std::floor(drawn.pointSize())) << c.name;
            // This bound and the next enclose the answer: the chosen size fits and one point more
            // does not. Either one alone would also accept a wrong size.
            EXPECT_LE(cg::widthOfText(text, drawn), c.width) << c.name;
            EXPECT_GT(cg::widthOfText(text, drawn.withSize(drawn.pointSize() + 1)), c.width) << c.name;
        }
        cg::RecordingContext context;
        label->drawRect(context, label->bounds());
        auto texts = context.operationsOfKind(cg::DrawOperation::Kind::DrawText);
        ASSERT_EQ(texts.size(), 1u);
        // Ties the reported font to the one really used in drawing, so drawnFont cannot drift away
        // from drawRect.
        EXPECT_EQ(texts[0].textStyle.font, drawn) << c.name;
    }
}

// A label of any number of lines wraps its words onto as many lines as its height holds and cuts
// only the last; a label of a set number of lines keeps to that number.
TEST(Label, AnyNumberOfLinesWrapsIntoTheHeight)
{
    ns::TestEnvironment environment;
    std::string text = "Keep your timetables and exams on all your devices, and take them along to a new one.";
    cg::Font font = cg::Font::systemFont(13);
    // Height of the text wrapped at a width with no limit on the height, so no line is dropped.
    // With an unbounded width as well it gives the height of a single line.
    auto height = [&](double width) {
        cg::TextStyle wrapping { font, cg::LineBreakMode::WordWrap };
        return cg::sizeOfText(text, wrapping, { width, cg::kUnboundedTextSize }).height;
    };
    double line = height(cg::kUnboundedTextSize);
    double wrapped = height(200);
    // The cases below allow one or two lines and expect the rest to be missing; with fewer than
    // three lines of text they would prove nothing.
    ASSERT_GE(wrapped, 3 * line);
    // The four cases, in order: spare height is not filled, a height of two lines and a bit holds
    // two, a limit of 2 counts even when there is room for more, and so does a limit of 1.
    struct Case {
        int lines;
        double height;
        double shown; // the height the text takes
    } cases[] = { { 0, wrapped + 20, wrapped }, { 0, 2 * line + 1, 2 * line }, { 2, wrapped + 20, 2 * line },
        { 1, wrapped + 20, line } };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines in " << c.height);
        auto label = Label::create({ 0, 0, 200, c.height });
        label->setFont(font);
        label->setText(text);
        label->setNumberOfLines(c.lines);
        // Two points of slack allow for rounding and are far less than one line of this 13-point
        // font, so a missing or extra line still fails.
        EXPECT_NEAR(label->textRect().height(), c.shown, 2);
        if (c.lines == 0) {
            // The height passed in is 0 and one of these labels is just over two lines high, yet
            // the answer is the whole wrapped height: neither height limits what the label asks
            // for.
            EXPECT_NEAR(label->sizeThatFits({ 200, 0 }).height, wrapped, 2);
        }
    }
}

// A label knows when its text does not all show: cut with "…", clipped at its edge, or short of
// the lines it needs; a text that fits, wrapped or shrunk, is whole.
TEST(Label, TellsWhenItsTextIsCut)
{
    ns::TestEnvironment environment;
    std::string text = "Not saved. Try again.";
    cg::Font font = cg::Font::boldSystemFont(11);
    double width = cg::widthOfText(text, font);
    double line = cg::sizeWithFont(text, font).height;
    struct Case {
        const char* name;
        double width;
        double height;
        // 0 stands for as many lines as the height holds, which is what lets the wrapped cases
        // differ by height alone.
        int lines;
        cg::LineBreakMode mode;
        bool shrinks;
        bool cut;
    };
    // The widths are chosen around the measured one: 0.8 of it is too narrow for one line, and 0.7
    // is enough when the words spread over two lines. The same 0.7 with a height of one line loses
    // the second line and so counts as cut.
    const Case cases[] = {
        { "one line, wide enough", width + 1, line, 1, cg::LineBreakMode::TruncateTail, false, false },
        { "one line, cut with an ellipsis", width * 0.8, line, 1, cg::LineBreakMode::TruncateTail, false, true },
        { "one line, cut in the middle", width * 0.8, line, 1, cg::LineBreakMode::TruncateMiddle, false, true },
        { "one line, clipped", width * 0.8, line, 1, cg::LineBreakMode::Clip, false, true },
        { "wrapped into two lines", width * 0.7, 2 * line + 2, 0, cg::LineBreakMode::WordWrap, false, false },
        { "wrapped, one line high", width * 0.7, line, 0, cg::LineBreakMode::WordWrap, false, true },
        { "shrunk to fit", width * 0.8, line, 1, cg::LineBreakMode::TruncateTail, true, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto label = Label::create({ 0, 0, c.width, c.height });
        label->setFont(font);
        label->setText(text);
        label->setNumberOfLines(c.lines);
        label->setLineBreakMode(c.mode);
        label->setAdjustsFontSizeToFitWidth(c.shrinks);
        // Shrinking to 0.8 of 11 points needs a size of about 8, which is above this minimum, so
        // the shrunk case can fit. Where shrinking is off the minimum has no effect.
        label->setMinimumFontSize(6);
        EXPECT_EQ(label->isTextCut(), c.cut);
        // What is drawn says the same: every word of the text, or an ellipsis in its place.
        auto drawn = cg::linesOfText(
            text,
            [&] {
                // The label's layout style with the font replaced by the one it draws with;
                // measured at the unshrunk size, the shrunk case would appear to be cut.
                auto style = label->layoutStyle();
                style.font = label->drawnFont();
                return style;
            }(),
            label->bounds().size);
        // The lines are joined so that an ellipsis is found on whichever line it falls, and the
        // whole text can be printed on failure.
        std::string joined;
        for (auto& shown : drawn)
            joined += shown;
        // Only the truncating modes put an ellipsis in the text. Clipped or wrapped text can be
        // cut without one, so those cases rest on isTextCut alone.
        if (c.mode == cg::LineBreakMode::TruncateTail || c.mode == cg::LineBreakMode::TruncateMiddle) {
            EXPECT_EQ(joined.find("…") != std::string::npos, c.cut) << joined;
        }
    }
    // No text means nothing to cut, even when the label has no room at all.
    auto empty = Label::create({ 0, 0, 0, 0 });
    EXPECT_FALSE(empty->isTextCut());
}

TEST(Label, AShrunkTextKeepsItsBaselineOrItsCentre)
{
    ns::TestEnvironment environment;
    cg::Font font = cg::Font::systemFont(24);
    std::string text = "Timetable";
    // Half the needed width forces the font to shrink, while the height of 60 leaves room to see
    // where the smaller text is placed.
    auto label = Label::create({ 0, 0, cg::widthOfText(text, font) / 2, 60 });
    label->setText(text);
    label->setFont(font);
    label->setAdjustsFontSizeToFitWidth(true);
    cg::Font drawn = label->drawnFont();
    // If the font had not shrunk, the three placements below would coincide and the test would say
    // nothing.
    ASSERT_LT(drawn.pointSize(), 24);
    double fullHeight = cg::sizeWithFont(text, font).height;
    double drawnHeight = cg::sizeWithFont(text, drawn).height;
    // Where the text would start at full size: centred in the height of 60 and rounded down.
    double fullTop = std::floor((60 - fullHeight) / 2);
    // A baseline lies at the top plus the ascender. By default the smaller text keeps the baseline
    // of the full-size text, so its top moves down by the difference of the ascenders: with
    // ascenders of 22 and 10 it would start 12 points lower.
    EXPECT_DOUBLE_EQ(label->textRect().y() + drawn.ascender(), fullTop + font.ascender());
    label->setBaselineAdjustment(BaselineAdjustment::AlignCenters);
    // Now the smaller text is centred by its own height.
    EXPECT_EQ(label->textRect().y(), std::floor((60 - drawnHeight) / 2));
    label->setBaselineAdjustment(BaselineAdjustment::None);
    // With no adjustment the top stays where the full-size text would have it.
    EXPECT_EQ(label->textRect().y(), fullTop);
}

TEST(Button, ALongTitleWrapsShrinksOrIsCutAsItsLabelSays)
{
    ns::TestEnvironment environment;
    std::string title = "Receive a timetable from a nearby phone";
    auto button = Button::create({ 0, 0, 120, 60 });
    button->setTitle(title, ControlStateNormal);
    // A reference to the button's own label; the cases change its settings through it and the
    // button has to lay it out accordingly.
    auto& label = button->titleLabel();
    cg::Font font = label->font();
    double lineHeight = cg::sizeWithFont("Receive", font).height;
    // The cases share one button and run in order, so each starts from the settings of the one
    // before. That is why the third sets the line count and the break mode back before it turns
    // shrinking on.
    struct Case {
        const char* name;
        std::function<void()> setUp;
        int lines;
        bool shrunk;
    };
    for (auto& c : std::vector<Case> {
             { "cut in the middle (the default)", [] {}, 1, false },
             { "wrapped on two lines",
                 [&] {
                     label->setNumberOfLines(2);
                     label->setLineBreakMode(cg::LineBreakMode::WordWrap);
                 },
                 2, false },
             { "shrunk on one line",
                 [&] {
                     label->setNumberOfLines(1);
                     label->setLineBreakMode(cg::LineBreakMode::TruncateTail);
                     label->setAdjustsFontSizeToFitWidth(true);
                     label->setMinimumScaleFactor(0.5);
                 },
                 1, true },
         }) {
        c.setUp();
        // The settings were changed on the label, so the button is marked by hand to make the next
        // call place the title again.
        button->setNeedsLayout();
        button->layoutIfNeeded();
        // One line fills the width; two lines are as wide as the wider of them.
        if (c.lines == 1) {
            EXPECT_EQ(label->frame().width(), 120) << c.name;
            EXPECT_EQ(label->frame().height(), lineHeight) << c.name;
        } else {
            EXPECT_LE(label->frame().width(), 120) << c.name;
            // One and a half lines lies between one line and two, so this shows a second line
            // without fixing the spacing between them.
            EXPECT_GT(label->frame().height(), 1.5 * lineHeight) << c.name;
        }
        EXPECT_EQ(label->drawnFont().pointSize() < font.pointSize(), c.shrunk) << c.name;
        // Breaks the title again with the label's own style and bounds, so the number of lines
        // follows from the frame that layout gave it.
        auto lines = cg::linesOfText(title, label->textStyle(), label->bounds().size);
        EXPECT_EQ(int(lines.size()), c.lines) << c.name;
    }
}

// A button that shows touches lights up under the finger while highlighted: a white glow centred on
// it, above its title and image, brightest in the middle and gone past its rim; released, or with
// the setting off, nothing lights up.
TEST(Button, ATouchGlowsOnlyWhileHighlightedAndOnlyWhenAsked)
{
    ns::TestEnvironment environment;
    struct Case {
        const char* name;
        bool showsTouch;
        bool highlighted;
        bool glows;
    };
    for (auto c : std::vector<Case> {
             { "shows touches, pressed", true, true, true },
             { "shows touches, released", true, false, false },
             { "plain, pressed", false, true, false },
         }) {
        SCOPED_TRACE(c.name);
        auto button = Button::create({ 0, 0, 100, 60 });
        // On black the red channel is 0, so any red outside the picture can only come from the
        // glow.
        button->setBackgroundColor(cg::Color::black());
        button->setImage(square(10), ControlStateNormal);
        button->setShowsTouchWhenHighlighted(c.showsTouch);
        EXPECT_EQ(button->showsTouchWhenHighlighted(), c.showsTouch);
        // Each button is pressed first and then brought to its final state, so the released case
        // has had its highlight and must lose the glow again.
        button->setHighlighted(true);
        button->setHighlighted(c.highlighted);
        button->layoutIfNeeded();
        auto glow = button->touchGlowView();
        ASSERT_EQ(bool(glow), c.glows);
        if (glow) {
            EXPECT_EQ(button->subviews().back(), glow) << "the glow lies over the title and the image";
            EXPECT_EQ(glow->center(), (cg::Point { 50, 30 }));
            // The glow covers part of the button and must not take touches meant for it.
            EXPECT_FALSE(glow->isUserInteractionEnabled());
        }
        auto context = cg::BitmapContext::create({ 100, 60 }, 1);
        button->renderInContext(*context);
        auto image = context->makeImage();
        // Red is in bits 16 to 23 of a pixel. A white glow raises it as much as the other
        // channels, so one channel is enough to measure the light.
        auto red = [&](uint32_t x, uint32_t y) { return (image->pixelAt(x, y) >> 16) & 0xff; };
        // Left of the red picture in the middle, and a ring further out.
        uint32_t inner = red(41, 30);
        // The picture is 10 points wide and centred, so it covers x from 45 to 55. The samples at
        // x = 41 and x = 32 lie outside it, about 9 and 18 points from the centre at 50. The one
        // at y = 2 is about 28 points above the centre, where the glow must have ended.
        uint32_t outer = red(32, 30);
        uint32_t beyond = red(50, 2);
        if (c.glows) {
            EXPECT_GT(inner, 80u);
            EXPECT_GT(outer, 0u);
            EXPECT_GT(inner, outer) << "the glow fades outwards";
        } else {
            EXPECT_EQ(inner, 0u);
            EXPECT_EQ(outer, 0u);
        }
        EXPECT_EQ(beyond, 0u) << "nothing lights past the glow's rim";
    }
}
