// A window keeps its picture and draws again only where layers changed: after every kind of change
// the kept picture must equal the window drawn whole afresh, and what lies elsewhere is not drawn.

#include "cg/BitmapContext.h"
#include "cg/Context.h"
#include "cg/Font.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "support/TestEnvironment.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/ScrollView.h"
#include "ui/SimpleControls.h"
#include "ui/View.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace ui;

namespace {

// A view drawing a mark that depends on its state, counting its draws.
class MarkView : public View {
public:
    static std::shared_ptr<MarkView> create(const cg::Rect& frame) { return make<MarkView>(frame); }
    // Called both for the kept picture and for a whole drawing into another context, and draws
    // counts both. Tests that compare counts therefore do so before they draw the window whole.
    void drawRect(cg::Context& context, const cg::Rect& rect) override
    {
        ++draws;
        context.setFillColor(color);
        context.fillRect({ rect.x() + 2, rect.y() + 2, rect.width() / 2, rect.height() / 2 });
        // The line is partly transparent, so drawing it a second time over old pixels would come
        // out darker and show up in the comparison.
        context.setStrokeColor({ 0, 0, 0, 0.6 });
        context.strokeLine({ rect.x(), rect.maxY() }, { rect.maxX(), rect.y() });
    }
    // The colour is a plain member that the layer knows nothing about, so the view has to ask to
    // be drawn again itself.
    void setColor(const cg::Color& newColor)
    {
        color = newColor;
        setNeedsDisplay();
    }
    cg::Color color { 0.9, 0.2, 0.1, 1 };
    int draws = 0;

protected:
    friend class View;
    using View::View;
};

// A view that settles a subview only when it is laid out, as some views do while they are drawn.
class SettlingView : public View {
public:
    static std::shared_ptr<SettlingView> create(const cg::Rect& frame) { return make<SettlingView>(frame); }
    // The first layout adds the child, and each layout places it 14 points from the right edge: at
    // x 26 for a width of 40, at 42 for 56. The change to the child comes only with the layout,
    // after the view itself has changed.
    void layoutSubviews() override
    {
        if (!child) {
            child = View::create({ 4, 4, 10, 10 });
            child->setBackgroundColor({ 0.1, 0.6, 0.2, 1 });
            addSubview(child);
        }
        child->setFrame({ bounds().width() - 14, 4, 10, 10 });
    }
    std::shared_ptr<View> child;

protected:
    friend class View;
    using View::View;
};

// A view that makes a picture of a layer of its own while it is drawn, and draws the picture.
class PictureView : public View {
public:
    static std::shared_ptr<PictureView> create(const cg::Rect& frame) { return make<PictureView>(frame); }
    // Renders a second, unattached layer tree in the middle of drawing this view. The window's
    // record of what has changed must not be disturbed by those layers.
    void drawRect(cg::Context& context, const cg::Rect& rect) override
    {
        auto layer = Layer::create();
        layer->setBounds({ 0, 0, rect.width(), rect.height() });
        auto gradient = GradientLayer::create();
        gradient->setFrame(layer->bounds());
        gradient->setColors({ top, { 0.1, 0.1, 0.4, 1 } });
        layer->addSublayer(gradient);
        auto pixels = cg::BitmapContext::create(rect.size, 2);
        layer->renderInContext(*pixels);
        context.drawImage(pixels->takeImage(), rect);
    }
    // Setting this alone changes nothing on screen; whoever sets it must call setNeedsDisplay as
    // well.
    cg::Color top { 0.9, 0.9, 0.2, 1 };

protected:
    friend class View;
    using View::View;
};

// A disc of 8 by 8 points at scale 2, so 16 by 16 pixels, on a ground left unpainted. What lies
// behind the image therefore shows at its corners.
std::shared_ptr<cg::Image> picture(cg::Color color)
{
    auto context = cg::BitmapContext::create({ 8, 8 }, 2);
    context->setFillColor(color);
    context->fillPath(cg::Path::ellipse({ 0, 0, 8, 8 }));
    return context->takeImage();
}

// A small window in which views overlap, clip, scroll and cast shadows, so that one change can
// affect neighbours. The changes below refer to these members by name, and several expectations
// depend on the exact frames.
struct Scene {
    Scene()
        : environment(0)
    {
        window = Window::create({ 0, 0, 160, 120 });
        window->setBackgroundColor(cg::Color::white(0.95, 1));
        container = View::create({ 10, 10, 100, 70 });
        container->setBackgroundColor({ 0.8, 0.85, 0.9, 1 });
        // The container cuts its children off at 100 by 70 points, shadows included; some changes
        // push the card over this edge or lift the clipping.
        container->setClipsToBounds(true);
        window->addSubview(container);
        card = View::create({ 8, 8, 30, 20 });
        card->setBackgroundColor({ 0.2, 0.4, 0.8, 1 });
        card->layer()->setShadowOpacity(0.7);
        card->layer()->setShadowRadius(2);
        card->layer()->setShadowOffset({ 1, 2 });
        container->addSubview(card);
        label = Label::create({ 40, 30, 56, 16 });
        label->setText("Algebra");
        label->setFont(cg::Font::systemFont(11));
        container->addSubview(label);
        mark = MarkView::create({ 120, 10, 30, 30 });
        window->addSubview(mark);
        far = MarkView::create({ 120, 84, 30, 30 });
        window->addSubview(far);
        image = ImageView::create(picture({ 0.9, 0.6, 0.1, 1 }));
        image->setFrame({ 70, 6, 16, 16 });
        container->addSubview(image);
        gradient = GradientLayer::create();
        gradient->setColors({ { 1, 1, 1, 0.8 }, { 1, 1, 1, 0 } });
        gradient->setFrame({ 0, 0, 30, 10 });
        // Added straight to the card's layer and not as a view, so changes to a bare sublayer are
        // covered too.
        card->layer()->addSublayer(gradient);
        scroll = ScrollView::create({ 10, 86, 100, 30 });
        scroll->setBackgroundColor({ 0.7, 0.9, 0.7, 1 });
        scroll->setContentSize({ 300, 30 });
        window->addSubview(scroll);
        // The cells start 50 points apart, so six fill the content width of 300, while the scroll
        // view shows only 100 of it at a time.
        for (int i = 0; i < 6; ++i) {
            auto cell = Label::create({ 50.0 * i + 2, 4, 46, 22 });
            cell->setText("Day " + std::to_string(i + 1));
            cell->setBackgroundColor({ 0.3, 0.3 + 0.1 * i, 0.6, 1 });
            scroll->addSubview(cell);
        }
        // A bar casting a soft shadow from its path over its neighbours, as the week's rulers do.
        bar = View::create({ 112, 66, 46, 14 });
        bar->setBackgroundColor({ 0.95, 0.95, 0.9, 1 });
        bar->layer()->setShadowOpacity(0.6);
        bar->layer()->setShadowOffset({ 0, 1 });
        // The bar ends at y 80, four points above the far mark, so its soft shadow comes down
        // towards that view without the bar itself touching it.
        bar->layer()->setShadowPath(cg::Path::rect(bar->bounds()));
        window->addSubview(bar);
        pictured = PictureView::create({ 84, 2, 24, 6 });
        window->addSubview(pictured);
        settling = SettlingView::create({ 112, 44, 40, 20 });
        settling->setBackgroundColor({ 0.5, 0.5, 0.5, 1 });
        window->addSubview(settling);
        window->makeKeyAndVisible();
    }

    // The window drawn whole into fresh pixels.
    std::shared_ptr<cg::Image> drawnWhole() const
    {
        // Goes through renderInContext into an empty context, so nothing of the window's kept
        // picture is reused. This is the yardstick for the comparisons.
        auto context = cg::BitmapContext::create(window->bounds().size, kScale);
        window->renderInContext(*context);
        return context->takeImage();
    }

    static constexpr double kScale = 2;
    // Declared first, so it is built before the views and destroyed after them.
    ns::TestEnvironment environment;
    std::shared_ptr<Window> window;
    std::shared_ptr<View> container, card;
    std::shared_ptr<Label> label;
    std::shared_ptr<MarkView> mark, far;
    std::shared_ptr<ImageView> image;
    std::shared_ptr<GradientLayer> gradient;
    std::shared_ptr<ScrollView> scroll;
    std::shared_ptr<SettlingView> settling;
    std::shared_ptr<View> bar;
    std::shared_ptr<PictureView> pictured;
};

// One row of the table: a name for the test, the change made after the first display, and
// optionally additions to the scene made before it.
struct Change {
    const char* name;
    std::function<void(Scene&)> apply;
    // What the scene holds besides before it is first displayed.
    std::function<void(Scene&)> prepare = nullptr;
};

// Pixels that differ between two pictures of the same size, and where the first one is.
std::string differences(const cg::Image& kept, const cg::Image& whole)
{
    // The loop below uses one index for both pictures, so different sizes have to be ruled out
    // first.
    if (kept.pixelWidth() != whole.pixelWidth() || kept.pixelHeight() != whole.pixelHeight())
        return "the pictures' sizes differ";
    size_t count = 0, first = 0;
    for (size_t i = 0; i < kept.pixels().size(); ++i) {
        // The count goes up for each differing pixel, but !count++ is true only the first time, so
        // first keeps the earliest index.
        if (kept.pixels()[i] != whole.pixels()[i] && !count++)
            first = i;
    }
    if (!count)
        return {};
    // Pixels lie row by row, so the remainder gives x and the quotient y. With a picture 320
    // pixels wide, index 645 is reported as 5,2.
    return std::to_string(count) + " pixels differ, the first at " + std::to_string(first % kept.pixelWidth()) + ","
        + std::to_string(first / kept.pixelWidth());
}

// The test parameters are indexes into this table, and a new row becomes a new test by itself. Its
// name must stay unique even after other characters are turned into underscores.
const std::vector<Change>& changes()
{
    static const std::vector<Change> table {
        { "moved",
            [](Scene& s) {
                // Both places need drawing: the old one, where the container shows again, and the
                // new one, which the card now covers along with part of the label.
                s.card->setFrame({ 50, 40, 30, 20 });
            } },
        { "resized",
            [](Scene& s) {
                s.card->setFrame({ 8, 8, 60, 34 });
            } },
        { "hidden", [](Scene& s) { s.card->setHidden(true); } },
        { "faded", [](Scene& s) { s.card->setAlpha(0.4); } },
        { "recoloured",
            [](Scene& s) {
                s.card->setBackgroundColor({ 0.9, 0.1, 0.5, 1 });
            } },
        { "rounded", [](Scene& s) { s.card->layer()->setCornerRadius(6); } },
        { "bordered",
            [](Scene& s) {
                s.card->layer()->setBorderWidth(2);
                s.card->layer()->setBorderColor({ 0, 0, 0, 1 });
            } },
        { "shadow grown", [](Scene& s) { s.card->layer()->setShadowRadius(5); } },
        { "shadow moved",
            [](Scene& s) {
                // Only the shadow moves, so the area to draw has to cover more than the card's
                // frame, for the old offset as well as the new.
                s.card->layer()->setShadowOffset({ 6, 6 });
            } },
        { "turned", [](Scene& s) { s.card->setTransform(cg::AffineTransform::rotation(0.4)); } },
        { "gradient",
            [](Scene& s) {
                s.gradient->setColors({ { 0, 0, 0, 0.5 }, { 0, 0, 0, 0 } });
            } },
        { "relabelled", [](Scene& s) { s.label->setText("Geometry and more"); } },
        { "drawn state",
            [](Scene& s) {
                s.mark->setColor({ 0.1, 0.3, 0.9, 1 });
            } },
        { "new picture",
            [](Scene& s) {
                s.image->setImage(picture({ 0.2, 0.7, 0.3, 1 }));
            } },
        { "added",
            [](Scene& s) {
                // Overlaps the image from x 70 to 80, so the newcomer must be painted above it, in
                // the order of the subviews.
                auto added = View::create({ 60, 2, 20, 20 });
                added->setBackgroundColor({ 0.3, 0.2, 0.1, 1 });
                s.container->addSubview(added);
            } },
        { "removed", [](Scene& s) { s.label->removeFromSuperview(); } },
        { "moved to another parent", [](Scene& s) { s.window->addSubview(s.card); } },
        { "sent to back", [](Scene& s) { s.container->sendSubviewToBack(s.label.get()); } },
        { "partly clipped",
            [](Scene& s) {
                // The card now reaches 115 by 75 in a container of 100 by 70, so 15 points on the
                // right and 5 at the bottom must be cut off.
                s.card->setFrame({ 85, 55, 30, 20 });
            } },
        { "unclipped",
            [](Scene& s) {
                // The same position without clipping: the parts beyond the container's edge have
                // to appear outside the container's own frame.
                s.card->setFrame({ 85, 55, 30, 20 });
                s.container->setClipsToBounds(false);
            } },
        { "scrolled",
            [](Scene& s) {
                // The visible part becomes 70 to 170 of the content. Day 1 leaves it, Day 2 is cut
                // at the left, and Days 3 and 4 come in.
                s.scroll->setContentOffset({ 70, 0 });
            } },
        { "settled while drawn",
            [](Scene& s) {
                // The new width moves the child only when the view is laid out, so the child's old
                // and new places must still be found at that point.
                s.settling->setFrame({ 100, 44, 56, 30 });
            } },
        { "under a cast shadow",
            [](Scene& s) {
                // The far mark changes while the bar above it does not, so the bar's shadow has to
                // be laid over the new pixels again.
                s.far->setColor({ 0.2, 0.2, 0.9, 1 });
            } },
        { "shadow path moved",
            [](Scene& s) {
                // The path is given in the bar's own coordinates, so the shadow has to travel with
                // the frame although the path is not set again.
                s.bar->setFrame({ 100, 70, 46, 14 });
            } },
        { "shadow path changed",
            [](Scene& s) { s.bar->layer()->setShadowPath(cg::Path::roundedRect(s.bar->bounds(), 5)); } },
        { "a picture made while drawn",
            [](Scene& s) {
                s.pictured->top = { 0.2, 0.8, 0.8, 1 };
                s.pictured->setNeedsDisplay();
            } },
        { "window recoloured",
            [](Scene& s) {
                s.window->setBackgroundColor({ 0.2, 0.2, 0.2, 1 });
            } },
        { "moved partly under a wide shadow",
            [](Scene& s) {
                // The card ends up partly under the tray, which lies above the container and is
                // added before the first display. Its wide shadow must be put back over the card's
                // new pixels.
                s.card->setFrame({ 50, 40, 30, 20 });
            },
            [](Scene& s) {
                auto tray = View::create({ 56, 52, 90, 16 });
                tray->setBackgroundColor({ 0.97, 0.97, 0.95, 1 });
                tray->layer()->setShadowOpacity(0.8);
                tray->layer()->setShadowRadius(12);
                tray->layer()->setShadowOffset({ 0, 3 });
                tray->layer()->setShadowPath(cg::Path::roundedRect(tray->bounds(), 8));
                tray->setTransform(cg::AffineTransform::rotation(-0.03));
                s.window->addSubview(tray);
            } },
        { "redrawn beside a slightly turned view",
            [](Scene& s) {
                s.mark->setColor({ 0.1, 0.3, 0.9, 1 });
            },
            [](Scene& s) {
                // At 0.04 radians, 150 points of length add about 6 points of height, so the
                // ribbon's upright box is about 16 points high instead of 10. It crosses the mark,
                // and its slanted edges must match where the redrawn area ends.
                auto ribbon = View::create({ 4, 24, 150, 10 });
                ribbon->setBackgroundColor({ 0.6, 0.1, 0.4, 1 });
                ribbon->setTransform(cg::AffineTransform::rotation(0.04));
                s.window->addSubview(ribbon);
            } },
        { "nothing", [](Scene&) {} },
    };
    return table;
}

class RetainedDisplay : public testing::TestWithParam<size_t> { };

// The check mode draws every displayed window whole once more, which the counts of draws see.
bool redrawsAreChecked()
{
    // An unset variable, an empty one and "0" all mean that the check is off.
    const char* value = std::getenv("VELTRANE_CHECK_REDRAW");
    return value && *value && std::string(value) != "0";
}

} // namespace

TEST_P(RetainedDisplay, TheKeptPictureEqualsTheWindowDrawnWhole)
{
    const Change& change = changes()[GetParam()];
    SCOPED_TRACE(change.name);
    // A new scene for each change, so no change sees the traces of another.
    Scene scene;
    if (change.prepare)
        change.prepare(scene);
    // Makes the kept picture before the change. Without it the snapshot would be a first, whole
    // drawing and the comparison would prove nothing.
    scene.window->display(Scene::kScale);
    change.apply(scene);
    auto kept = scene.window->snapshot(Scene::kScale);
    // An empty string means equal; otherwise the failure message tells how many pixels differ and
    // where the first one is.
    EXPECT_EQ(differences(*kept, *scene.drawnWhole()), "");
    // Twice: what the first display drew leaves nothing to draw, and a second change on top of the
    // first is drawn as well.
    scene.mark->setColor({ 0.4, 0.8, 0.4, 1 });
    kept = scene.window->snapshot(Scene::kScale);
    EXPECT_EQ(differences(*kept, *scene.drawnWhole()), "");
}

// GoogleTest accepts only letters, digits and underscores in these names, so "shadow grown"
// becomes shadow_grown.
INSTANTIATE_TEST_SUITE_P(Changes, RetainedDisplay, testing::Range(size_t(0), changes().size()),
    [](const testing::TestParamInfo<size_t>& info) {
        std::string name = changes()[info.param].name;
        for (char& c : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char may hold.
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST(RetainedDisplayDrawing, OnlyWhatChangedIsDrawnAgain)
{
    if (redrawsAreChecked())
        GTEST_SKIP() << "the redraw check draws every window twice";
    Scene scene;
    scene.window->display(Scene::kScale);
    // Counts are compared with these values and not with zero, since the first display has already
    // drawn both marks.
    int markDraws = scene.mark->draws, farDraws = scene.far->draws;
    scene.window->display(Scene::kScale);
    EXPECT_EQ(scene.mark->draws, markDraws) << "nothing changed";
    scene.mark->setColor({ 0.1, 0.3, 0.9, 1 });
    scene.window->display(Scene::kScale);
    EXPECT_EQ(scene.mark->draws, markDraws + 1);
    EXPECT_EQ(scene.far->draws, farDraws) << "a view elsewhere is left as it was drawn";
    // A view moved onto another is drawn with it.
    scene.card->setFrame({ 105, 70, 30, 20 });
    // At x 105 and y 70 the card lies wholly outside the container's 100 by 70, so it is not
    // visible and nothing near the far mark changes.
    scene.window->display(Scene::kScale);
    EXPECT_EQ(scene.far->draws, farDraws) << "the card stays inside its clipping container";
    scene.window->addSubview(scene.card);
    // In the window's coordinates the card now covers x 125 to 145 and y 90 to 110, inside the far
    // mark's frame. The change of parent and the new frame are drawn together, so the mark is
    // drawn once more, not twice.
    scene.card->setFrame({ 125, 90, 20, 20 });
    scene.window->display(Scene::kScale);
    EXPECT_EQ(scene.far->draws, farDraws + 1);
    EXPECT_EQ(differences(*scene.window->snapshot(Scene::kScale), *scene.drawnWhole()), "");
}

// Painting a shadow again must not call drawRect of the view that casts it. The ruler ends at y 10
// and the mark starts at 18, so only the blurred shadow, moved down by 1 point, links the two.
TEST(RetainedDisplayDrawing, AShadowOverAChangeIsDrawnAgainWithoutItsCastersContent)
{
    if (redrawsAreChecked())
        GTEST_SKIP() << "the redraw check draws every window twice";
    ns::TestEnvironment environment(0);
    auto window = Window::create({ 0, 0, 100, 60 });
    window->setBackgroundColor(cg::Color::white(0.95, 1));
    auto under = MarkView::create({ 20, 18, 30, 12 });
    window->addSubview(under);
    // A ruler over it, whose soft shadow falls on the mark's top.
    auto ruler = MarkView::create({ 0, 0, 100, 10 });
    ruler->setBackgroundColor({ 0.95, 0.95, 0.9, 1 });
    ruler->layer()->setShadowOpacity(0.8);
    ruler->layer()->setShadowRadius(6);
    ruler->layer()->setShadowOffset({ 0, 1 });
    ruler->layer()->setShadowPath(cg::Path::rect(ruler->bounds()));
    window->addSubview(ruler);
    window->makeKeyAndVisible();
    window->display(2);
    int rulerDraws = ruler->draws, underDraws = under->draws;
    // Drawing the window whole calls drawRect on both marks and raises their counts, so the exact
    // counts are checked before this is first used.
    auto whole = [&] {
        auto context = cg::BitmapContext::create(window->bounds().size, 2);
        window->renderInContext(*context);
        return context->takeImage();
    };

    under->setColor({ 0.1, 0.3, 0.9, 1 });
    auto kept = window->snapshot(2);
    EXPECT_EQ(under->draws, underDraws + 1);
    EXPECT_EQ(ruler->draws, rulerDraws) << "only its shadow reaches the mark";
    // Redrawing the shadow must not leave the ruler marked as changed either, or the next display
    // would draw it for nothing.
    EXPECT_FALSE(ruler->needsDisplay());
    EXPECT_EQ(differences(*kept, *whole()), "") << "the shadow is drawn again over the mark";

    // A change of the ruler's own drawing draws it again.
    ruler->setColor({ 0.2, 0.7, 0.3, 1 });
    kept = window->snapshot(2);
    EXPECT_GT(ruler->draws, rulerDraws);
    EXPECT_EQ(differences(*kept, *whole()), "");
}

TEST(RetainedDisplayDrawing, TheFirstPictureLeavesOutWhatIsScrolledOutOfSight)
{
    if (redrawsAreChecked())
        GTEST_SKIP() << "the redraw check draws every window twice";
    Scene scene;
    auto hidden = MarkView::create({ 240, 2, 26, 26 });
    // It lies at 240 to 266 in the content while the scroll view shows 0 to 100, so the first
    // display has no reason to draw it.
    scene.scroll->addSubview(hidden);
    scene.window->display(Scene::kScale);
    EXPECT_EQ(hidden->draws, 0) << "it lies outside the scroll view's visible part";
    EXPECT_GT(scene.far->draws, 0);
    EXPECT_EQ(differences(*scene.window->snapshot(Scene::kScale), *scene.drawnWhole()), "");
    // Now 180 to 280 is visible, which takes in the whole mark.
    scene.scroll->setContentOffset({ 180, 0 });
    scene.window->display(Scene::kScale);
    EXPECT_GT(hidden->draws, 0) << "scrolled into sight";
    EXPECT_EQ(differences(*scene.window->snapshot(Scene::kScale), *scene.drawnWhole()), "");
}

TEST(RetainedDisplayDrawing, ANewScaleOrSizeDrawsTheWindowWhole)
{
    if (redrawsAreChecked())
        GTEST_SKIP() << "the redraw check draws every window twice";
    Scene scene;
    scene.window->display(2);
    int draws = scene.far->draws;
    // Pixels kept at scale 2 are of no use at scale 1, so the far mark is drawn again although no
    // view has changed.
    auto one = scene.window->snapshot(1);
    EXPECT_EQ(scene.far->draws, draws + 1);
    EXPECT_EQ(one->pixelWidth(), 160u);
    // A new window size likewise calls for a picture of new dimensions, which accounts for the
    // second extra draw.
    scene.window->setFrame({ 0, 0, 200, 150 });
    auto larger = scene.window->snapshot(1);
    EXPECT_EQ(larger->pixelWidth(), 200u);
    EXPECT_EQ(scene.far->draws, draws + 2);
    // Made here because drawnWhole() works at scale 2, while the snapshot to compare with was
    // taken at scale 1.
    auto context = cg::BitmapContext::create({ 200, 150 }, 1);
    scene.window->renderInContext(*context);
    EXPECT_EQ(differences(*larger, *context->takeImage()), "");
}

// Compares pictures and not counts of draws, so it also runs when the redraw check is switched on.
TEST(RetainedDisplayDrawing, ASpinningIndicatorTurnsWithTheClockAndStopsWhereItStopped)
{
    Scene scene;
    auto spinner = ActivityIndicatorView::create(ActivityIndicatorStyle::Gray);
    spinner->setFrame({ 60, 90, 20, 20 });
    scene.window->addSubview(spinner);
    spinner->startAnimating();
    auto first = scene.window->snapshot(Scene::kScale);
    // Nothing is set on the spinner between the two snapshots; the passing of virtual time alone
    // has to make the window draw it again.
    scene.environment.advance(0.25);
    auto turned = scene.window->snapshot(Scene::kScale);
    EXPECT_NE(differences(*first, *turned), "") << "the spokes moved on";
    EXPECT_EQ(differences(*turned, *scene.drawnWhole()), "");
    scene.environment.advance(0.2);
    spinner->stopAnimating();
    // A spinner that is not hidden on stopping remains to be compared. After another second of
    // virtual time, the kept picture and the whole drawing must still agree on where its spokes
    // stand.
    spinner->setHidesWhenStopped(false);
    scene.environment.advance(1);
    EXPECT_EQ(differences(*scene.window->snapshot(Scene::kScale), *scene.drawnWhole()), "");
}
