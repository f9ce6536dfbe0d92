#include "cg/BitmapContext.h"
#include "cg/Context.h"
#include "cg/Image.h"
#include "support/ScreenTaps.h"
#include "support/TestEnvironment.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Touch.h"
#include "ui/View.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace ui;

namespace {

// Draws of a view into the window's kept picture, and once more into the whole drawing the redraw
// check compares it with when that check is on.
int drawsPerDisplay()
{
    const char* value = std::getenv("VELTRANE_CHECK_REDRAW");
    return value && *value && std::string(value) != "0" ? 2 : 1;
}

// Counts its passes and remembers the touches it saw.
class ProbeView : public View {
public:
    static std::shared_ptr<ProbeView> create(const cg::Rect& frame) { return make<ProbeView>(frame); }
    void layoutSubviews() override { ++layouts; }
    void drawRect(cg::Context& context, const cg::Rect& rect) override
    {
        ++draws;
        context.setFillColor({ 0, 0, 1 });
        context.fillRect({ rect.x(), rect.y(), 4, 4 });
    }
    void touchesBegan(const TouchSet& touches, Event&) override { log.push_back(phase("began", touches)); }
    void touchesMoved(const TouchSet& touches, Event&) override { log.push_back(phase("moved", touches)); }
    void touchesEnded(const TouchSet& touches, Event&) override { log.push_back(phase("ended", touches)); }
    void touchesCancelled(const TouchSet& touches, Event&) override { log.push_back(phase("cancelled", touches)); }
    std::string phase(const char* name, const TouchSet& touches)
    {
        cg::Point p = (*touches.begin())->locationInView(this);
        char text[64];
        std::snprintf(text, sizeof text, "%s %g,%g", name, p.x, p.y);
        return text;
    }
    int layouts = 0;
    int draws = 0;
    std::vector<std::string> log;

protected:
    friend class View;
    using View::View;
};

} // namespace

TEST(View, ALayoutPassReachesEveryMarkedViewHoweverDeep)
{
    auto window = Window::create({ 0, 0, 100, 100 });
    auto outer = ProbeView::create({ 0, 0, 80, 80 });
    auto middle = ProbeView::create({ 0, 0, 60, 60 });
    auto inner = ProbeView::create({ 0, 0, 40, 40 });
    window->addSubview(outer);
    outer->addSubview(middle);
    middle->addSubview(inner);
    window->layoutIfNeeded();
    EXPECT_EQ(outer->layouts, 1);
    EXPECT_EQ(inner->layouts, 1);
    // The deepest view alone, then a view marked before it joined a laid-out tree.
    inner->setNeedsLayout();
    window->layoutIfNeeded();
    EXPECT_EQ(outer->layouts, 1);
    EXPECT_EQ(middle->layouts, 1);
    EXPECT_EQ(inner->layouts, 2);
    auto detached = ProbeView::create({ 0, 0, 10, 10 });
    auto leaf = ProbeView::create({ 0, 0, 5, 5 });
    detached->addSubview(leaf);
    detached->layoutIfNeeded();
    leaf->setNeedsLayout();
    inner->addSubview(detached);
    window->layoutIfNeeded();
    EXPECT_EQ(detached->layouts, 1);
    EXPECT_EQ(leaf->layouts, 2);
    EXPECT_EQ(inner->layouts, 2);
    // Two marked views on one branch are both laid out.
    inner->setNeedsLayout();
    middle->setNeedsLayout();
    window->layoutIfNeeded();
    EXPECT_EQ(middle->layouts, 2);
    EXPECT_EQ(inner->layouts, 3);
}

TEST(View, HierarchyOrderTagsAndLayersFollowEachOther)
{
    auto root = View::create({ 0, 0, 100, 100 });
    auto a = View::create(), b = View::create(), c = View::create();
    b->setTag(7);
    root->addSubview(a);
    root->addSubview(c);
    root->insertSubviewBelow(b, c.get());
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>> { a, b, c }));
    // A standalone sublayer between the views' layers keeps its place.
    auto gradient = GradientLayer::create();
    root->layer()->insertSublayerAbove(gradient, a->layer().get());
    root->bringSubviewToFront(a.get());
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>> { b, c, a }));
    auto& layers = root->layer()->sublayers();
    ASSERT_EQ(layers.size(), 4u);
    EXPECT_EQ(layers.back(), a->layer());
    root->sendSubviewToBack(c.get());
    EXPECT_EQ(root->subviews().front(), c);
    EXPECT_EQ(root->viewWithTag(7), b);
    EXPECT_EQ(root->viewWithTag(99), nullptr);
    EXPECT_TRUE(b->isDescendantOfView(root.get()));
    b->removeFromSuperview();
    EXPECT_EQ(b->superview(), nullptr);
    EXPECT_EQ(root->viewWithTag(7), nullptr);
    EXPECT_EQ(root->layer()->sublayers().size(), 3u);
    // Moving a view under another superview takes it away from the first.
    auto other = View::create();
    other->addSubview(a);
    EXPECT_EQ(root->subviews().size(), 1u);
    EXPECT_EQ(a->superview(), other);
    // A view cannot become its own descendant.
    a->addSubview(other);
    EXPECT_EQ(other->superview(), nullptr);
}

TEST(View, LayoutAndDisplayPassesRunWhenAsked)
{
    auto window = Window::create({ 0, 0, 100, 100 });
    auto probe = ProbeView::create({ 0, 0, 50, 50 });
    window->addSubview(probe);
    EXPECT_EQ(probe->window(), window);
    window->layoutIfNeeded();
    EXPECT_EQ(probe->layouts, 1);
    window->layoutIfNeeded();
    EXPECT_EQ(probe->layouts, 1);
    probe->setNeedsLayout();
    window->layoutIfNeeded();
    EXPECT_EQ(probe->layouts, 2);
    // A new size asks for layout; the same size does not.
    probe->setFrame({ 10, 10, 50, 50 });
    EXPECT_FALSE(probe->needsLayout());
    probe->setFrame({ 10, 10, 60, 50 });
    EXPECT_TRUE(probe->needsLayout());
    EXPECT_TRUE(probe->needsDisplay());
    auto image = window->snapshot(1);
    EXPECT_EQ(probe->draws, drawsPerDisplay());
    EXPECT_FALSE(probe->needsDisplay());
    EXPECT_EQ(probe->layouts, 3);
    EXPECT_EQ(image->pixelAt(11, 11), 0xff0000ffu); // drawn in its own coordinates
    probe->removeFromSuperview();
    EXPECT_EQ(probe->window(), nullptr);
}

TEST(View, RenderingDrawsBackgroundsBordersCornersGradientsAndSkipsHiddenViews)
{
    auto root = View::create({ 0, 0, 100, 60 });
    root->setBackgroundColor(cg::Color::whiteColor());
    auto box = View::create({ 10, 10, 40, 40 });
    box->setBackgroundColor({ 1, 0, 0 });
    box->layer()->setCornerRadius(10);
    box->layer()->setBorderWidth(2);
    box->layer()->setBorderColor({ 0, 0, 0 });
    root->addSubview(box);
    auto gradient = GradientLayer::create();
    gradient->setFrame({ 60, 0, 20, 60 });
    gradient->setColors({ cg::Color(0, 0, 0), cg::Color(0, 0, 1) });
    root->layer()->addSublayer(gradient);
    auto hidden = View::create({ 80, 0, 20, 60 });
    hidden->setBackgroundColor({ 0, 1, 0 });
    hidden->setHidden(true);
    root->addSubview(hidden);
    auto half = View::create({ 0, 55, 10, 5 });
    half->setBackgroundColor({ 0, 0, 0 });
    half->setAlpha(0.5);
    root->addSubview(half);

    auto context = cg::BitmapContext::create({ 100, 60 }, 2);
    root->renderInContext(*context);
    EXPECT_EQ(context->pixelAt(60, 60), 0xffff0000u); // inside the box
    EXPECT_EQ(context->pixelAt(21, 21), 0xffffffffu); // its rounded corner shows the white root
    EXPECT_EQ(context->pixelAt(21, 60), 0xff000000u); // its border, 2 points = 4 pixels wide
    EXPECT_EQ(context->pixelAt(180, 60), 0xffffffffu); // the hidden view draws nothing
    uint32_t top = context->pixelAt(140, 1), bottom = context->pixelAt(140, 118);
    EXPECT_LT(top & 0xff, 8u);
    EXPECT_GT(bottom & 0xff, 247u);
    EXPECT_NEAR(int((context->pixelAt(10, 115) >> 16) & 0xff), 128, 2); // black at alpha 0.5 over white
}

// A layer's clip, opacity, border colours and its place end with its own drawing: the layer
// drawn after it, and whatever the context draws after the whole tree, take none of them.
TEST(View, WhatALayerSetsEndsWithItsDrawing)
{
    auto root = Layer::create();
    root->setBounds({ 0, 0, 40, 20 });
    root->setBackgroundColor(cg::Color::whiteColor());
    root->setMasksToBounds(true);
    auto first = Layer::create();
    first->setFrame({ 0, 0, 20, 20 });
    first->setBackgroundColor({ 1, 0, 0 });
    first->setMasksToBounds(true);
    first->setCornerRadius(4);
    first->setOpacity(0.5);
    first->setBorderWidth(2);
    first->setBorderColor({ 0, 1, 0 });
    first->setAffineTransform(cg::AffineTransform::scale(0.5, 0.5));
    root->addSublayer(first);
    auto second = Layer::create();
    second->setFrame({ 20, 0, 20, 20 });
    second->setBackgroundColor({ 0, 0, 1 });
    root->addSublayer(second);

    auto context = cg::BitmapContext::create({ 40, 30 }, 1);
    root->renderInContext(*context);
    for (auto [x, y] : { std::pair { 20u, 0u }, { 30u, 10u }, { 39u, 19u } })
        EXPECT_EQ(context->pixelAt(x, y), 0xff0000ffu) << x << "," << y; // opaque, whole and unshifted
    EXPECT_EQ(context->pixelAt(1, 1), 0xffffffffu); // the shrunk first layer leaves the corner white
    EXPECT_EQ(context->currentTransform(), cg::AffineTransform::identity());
    EXPECT_EQ(context->alpha(), 1);
    // Below the root's bounds: drawn only if the root's clip has ended.
    context->setFillColor({ 1, 0, 0 });
    context->fillRect({ 0, 20, 40, 10 });
    EXPECT_EQ(context->pixelAt(20, 25), 0xffff0000u);
}

TEST(View, ClippingToBoundsCutsSubviews)
{
    auto root = View::create({ 0, 0, 40, 40 });
    auto clip = View::create({ 0, 0, 20, 20 });
    clip->setClipsToBounds(true);
    auto big = View::create({ 0, 0, 40, 40 });
    big->setBackgroundColor({ 0, 0, 1 });
    clip->addSubview(big);
    root->addSubview(clip);
    auto context = cg::BitmapContext::create({ 40, 40 });
    root->renderInContext(*context);
    EXPECT_EQ(context->pixelAt(10, 10), 0xff0000ffu);
    EXPECT_EQ(context->pixelAt(30, 30), 0u);
}

TEST(View, SynthesisedTouchesReachTheViewTheyBeganIn)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 200, 200 });
    window->makeKeyAndVisible();
    auto probe = ProbeView::create({ 50, 50, 100, 100 });
    window->addSubview(probe);
    auto sequence = TouchSequence::begin(window, { 60, 70 });
    EXPECT_EQ(sequence->touch().view(), probe);
    sequence->moveTo({ 190, 190 }); // outside: still the same view
    sequence->end();
    EXPECT_EQ(probe->log, (std::vector<std::string> { "began 10,20", "moved 140,140", "ended 140,140" }));
    probe->log.clear();
    {
        auto abandoned = TouchSequence::begin(window, { 55, 55 });
    }
    EXPECT_EQ(probe->log, (std::vector<std::string> { "began 5,5", "cancelled 5,5" }));
    // A touch on a plain subview goes up the responder chain to the probe.
    auto plain = View::create({ 0, 0, 10, 10 });
    probe->addSubview(plain);
    probe->log.clear();
    tap(window, { 52, 52 });
    EXPECT_EQ(probe->log, (std::vector<std::string> { "began 2,2", "ended 2,2" }));
}

TEST(View, ButtonsSendTouchUpInsideOnlyForTouchesThatEndNearThem)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 400, 400 });
    window->makeKeyAndVisible();
    auto button = Button::create({ 100, 100, 50, 30 });
    window->addSubview(button);
    button->setTitle("Physics", ControlStateNormal);
    button->setTitle("Pressed", ControlStateHighlighted);
    std::vector<std::string> events;
    int target;
    button->addTarget(
        &target, [&](Control&) { events.push_back("down"); }, ControlEventTouchDown);
    button->addTarget(
        &target, [&](Control&) { events.push_back("up-inside"); }, ControlEventTouchUpInside);
    button->addTarget(
        &target, [&](Control&) { events.push_back("up-outside"); }, ControlEventTouchUpOutside);
    auto touch = TouchSequence::begin(window, { 110, 110 });
    EXPECT_TRUE(button->isHighlighted());
    EXPECT_EQ(button->titleLabel()->text(), "Pressed");
    touch->moveTo({ 200, 150 }); // within the 70-point slop
    touch->end();
    EXPECT_FALSE(button->isHighlighted());
    EXPECT_EQ(button->titleLabel()->text(), "Physics");
    touch = TouchSequence::begin(window, { 110, 110 });
    touch->moveTo({ 390, 390 });
    EXPECT_FALSE(button->isHighlighted());
    touch->end();
    EXPECT_EQ(events, (std::vector<std::string> { "down", "up-inside", "down", "up-outside" }));
    button->removeTarget(&target, ControlEventTouchDown);
    events.clear();
    tap(window, { 120, 120 });
    EXPECT_EQ(events, (std::vector<std::string> { "up-inside" }));
    button->setEnabled(false);
    events.clear();
    tap(window, { 120, 120 });
    EXPECT_TRUE(events.empty());
}

TEST(View, WindowsStackByLevelAndOneIsKey)
{
    auto main = Window::create({ 0, 0, 50, 50 });
    auto overlay = Window::create({ 0, 0, 50, 50 });
    overlay->setWindowLevel(WindowLevelStatusBar + 1);
    auto alert = Window::create({ 0, 0, 50, 50 });
    alert->setWindowLevel(WindowLevelAlert);
    main->makeKeyAndVisible();
    EXPECT_TRUE(main->isKeyWindow());
    overlay->makeKeyAndVisible();
    EXPECT_EQ(Window::keyWindow(), overlay);
    main->makeKeyWindow();
    EXPECT_FALSE(overlay->isKeyWindow());
    auto windows = Window::windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0], main);
    EXPECT_EQ(windows[1], overlay);
    EXPECT_EQ(windows[2], alert);
    windows.clear();
    alert.reset();
    EXPECT_EQ(Window::windows().size(), 2u);
}

// An open alert takes every touch: a button under it hears nothing, whether a finger lands on its
// place or a tap looks for it by its title, until the alert is answered.
TEST(View, AnOpenAlertTakesEveryTouch)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto tea = Button::create({ 40, 200, 240, 44 });
    tea->setTitle("A cup of tea", ControlStateNormal);
    int purchases = 0;
    tea->addTarget(
        nullptr, [&](Control&) { ++purchases; }, ControlEventTouchUpInside);
    window->addSubview(tea);
    auto alert = AlertView::create("Purchase failed", "The store could not be reached.", {}, "OK");
    alert->show();

    tap(window, { 160, 222 });
    auto touch = TouchSequence::begin(window, { 160, 222 });
    touch->moveTo({ 162, 224 });
    touch->end();
    ASSERT_TRUE(test::tapPoint(160, 222)) << "the finger lands on the alert";
    auto refused = test::tap("A cup of tea");
    EXPECT_FALSE(refused);
    EXPECT_NE(std::string(refused.message()).find("under the open alert \"Purchase failed\""), std::string::npos)
        << refused.message();
    EXPECT_EQ(purchases, 0);

    ASSERT_TRUE(AlertView::pressButton("OK"));
    ASSERT_TRUE(test::tap("A cup of tea"));
    EXPECT_EQ(purchases, 1);
}

TEST(View, LabelsAndImageViewsSizeToTheirContent)
{
    auto label = Label::create();
    label->setFont(cg::Font::boldSystemFont(14));
    label->setText("Monday");
    label->sizeToFit();
    EXPECT_EQ(label->frame().size, cg::sizeWithFont("Monday", cg::Font::boldSystemFont(14)));
    auto image = cg::Image::create(6, 4, cg::PixelVector(24, 0xff00ff00), 2);
    auto imageView = ImageView::create(image);
    EXPECT_EQ(imageView->frame(), (cg::Rect { 0, 0, 3, 2 }));
    EXPECT_FALSE(imageView->isUserInteractionEnabled());
    EXPECT_EQ(ImageView::create(nullptr)->frame().size, (cg::Size { 0, 0 }));
}

// A view kept after its window went is in no window: asking for it gives nothing, never the window
// that is gone.
TEST(View, AViewKeptAfterItsWindowWentIsInNoWindow)
{
    ns::TestEnvironment environment;
    auto window = ui::Window::create({ 0, 0, 320, 480 });
    auto outer = ui::View::create({ 0, 0, 100, 100 });
    auto inner = ui::View::create({ 10, 10, 20, 20 });
    outer->addSubview(inner);
    window->addSubview(outer);
    ASSERT_EQ(inner->window(), window);
    window.reset();
    EXPECT_FALSE(outer->superview());
    EXPECT_FALSE(outer->window());
    EXPECT_FALSE(inner->window());
}

// Arranging the subviews at once ends as the same moves one at a time would: the views left out
// leave the window and their superview, a view from elsewhere moves over, each layer follows its
// view, and a standalone sublayer keeps its place among the views' layers.
TEST(View, ArrangingSubviewsAtOnceMovesAddsAndRemovesAsSingleMovesWould)
{
    auto window = Window::create({ 0, 0, 100, 100 });
    auto root = ProbeView::create({ 0, 0, 100, 100 });
    window->addSubview(root);
    auto a = View::create(), b = View::create(), c = View::create(), d = View::create();
    root->addSubview(a);
    root->addSubview(b);
    root->addSubview(c);
    auto gradient = GradientLayer::create();
    root->layer()->insertSublayerAbove(gradient, a->layer().get());
    auto elsewhere = View::create();
    elsewhere->addSubview(d);

    root->arrangeSubviews({ c, d, nullptr, a, c, root });

    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>> { c, d, a }));
    EXPECT_EQ(root->layer()->sublayers(),
        (std::vector<std::shared_ptr<Layer>> { c->layer(), gradient, d->layer(), a->layer() }));
    EXPECT_EQ(b->superview(), nullptr);
    EXPECT_EQ(b->window(), nullptr);
    EXPECT_EQ(b->layer()->superlayer(), nullptr);
    EXPECT_EQ(d->superview(), root);
    EXPECT_EQ(d->window(), window);
    EXPECT_TRUE(elsewhere->subviews().empty());
    EXPECT_TRUE(elsewhere->layer()->sublayers().empty());
    for (auto& view : root->subviews())
        EXPECT_EQ(view->layer()->superlayer(), root->layer());
}
