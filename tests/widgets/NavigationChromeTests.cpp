/*
 * Checks the helpers that style navigation bars: the negative spacer put before bar buttons, the
 * ready-made buttons and title labels, and the pad bar's own height, shifts and background
 * picture. What comes out depends on the current device, so each test first sets up an idiom and a
 * system version through a scope object. The spacing rule is installed separately, after the
 * scope, by the tests that need it. Positions are read only after a layout pass on the bar.
 */
#include "cg/Context.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "screens/widgets/NavigationChrome.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Makes a device with the given idiom and version current for as long as it lives. The current
// device and the navigation item setter policy are shared by the whole process, so the destructor
// resets both; otherwise one case would carry over into the next.
struct DeviceScope {
    DeviceScope(dev::UserInterfaceIdiom idiom, const std::string& version)
    {
        // Local to the constructor, so the device has to be loaded from it before the constructor
        // returns.
        test::TempDir root;
        // The version travels as a program argument, so the plist stores it as a string, "7.0",
        // and not as a number.
        test::python("import plistlib, sys; plistlib.dump({'idiom': sys.argv[2], 'systemVersion': sys.argv[3]}, "
                     "open(sys.argv[1], 'wb'))",
            { (root / "device.plist").string(), idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone", version });
        auto device = dev::Device::load(root.path().string());
        EXPECT_TRUE(device.hasValue());
        dev::Device::setCurrentForTesting(device.value());
    }
    ~DeviceScope()
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults());
        ui::NavigationItem::installSetterPolicy(nullptr);
    }
};

} // namespace

TEST(NavigationChrome, SpacerRuleOnPhonesFromSystemSeven)
{
    struct Case {
        dev::UserInterfaceIdiom idiom;
        std::string version;
        bool spaced;
    };
    for (auto& c : std::vector<Case> { { dev::UserInterfaceIdiom::Phone, "7.0", true },
             { dev::UserInterfaceIdiom::Phone, "7.1", true }, { dev::UserInterfaceIdiom::Phone, "6.1", false },
             { dev::UserInterfaceIdiom::Pad, "7.0", false } }) {
        ns::TestEnvironment environment;
        DeviceScope scope(c.idiom, c.version);
        // Installed afresh for each case, because the end of the previous scope removed the
        // policy.
        chrome::installNavigationItemSpacing();
        // False for the pad even at 7.0: the answer depends on the idiom as well as the version.
        EXPECT_EQ(chrome::isIOS7(), c.spaced) << c.version;
        ui::NavigationItem item("Title");
        auto button = chrome::styledButtonWithTitle("Edit", {});
        item.setRightBarButtonItem(button);
        if (c.spaced) {
            // Stops the test on a wrong count, since the lines below index into the list.
            ASSERT_EQ(item.rightBarButtonItems().size(), 2u);
            EXPECT_EQ(item.rightBarButtonItems()[0]->systemItem(), ui::BarButtonSystemItem::FixedSpace);
            EXPECT_EQ(item.rightBarButtonItems()[0]->width(), -11);
            EXPECT_EQ(item.rightBarButtonItems()[1], button);
        } else {
            EXPECT_EQ(item.rightBarButtonItems(), (ui::BarButtonItems { button }));
        }
        // Clearing a side must leave it empty, with no lone spacer behind; the same holds for an
        // empty list.
        item.setRightBarButtonItem(nullptr);
        EXPECT_TRUE(item.rightBarButtonItems().empty());
        item.setLeftBarButtonItems(ui::BarButtonItems {});
        EXPECT_TRUE(item.leftBarButtonItems().empty());
        item.setLeftBarButtonItems(ui::BarButtonItems { button, button });
        // One spacer goes before the whole list, not before each button: two buttons make three
        // items.
        EXPECT_EQ(item.leftBarButtonItems().size(), c.spaced ? 3u : 2u);
        // Each spacer is a new item.
        item.setRightBarButtonItem(button);
        if (c.spaced) {
            EXPECT_NE(item.rightBarButtonItems()[0], item.leftBarButtonItems()[0]);
        }
    }
}

TEST(NavigationChrome, TheSpacerPullsTheButtonToTheEdgeOfTheBar)
{
    ns::TestEnvironment environment;
    DeviceScope scope(dev::UserInterfaceIdiom::Phone, "7.0");
    chrome::installNavigationItemSpacing();
    auto bar = chrome::VLNavigationBar::create();
    auto item = std::make_shared<ui::NavigationItem>("Week");
    auto edit = chrome::styledButtonWithTitle("Edit", {});
    auto add = chrome::styledButtonWithStyle(0, {});
    item->setLeftBarButtonItem(edit);
    item->setRightBarButtonItem(add);
    bar->pushItem(item);
    bar->layoutIfNeeded();
    double width = edit->customView()->frame().width();
    EXPECT_EQ(width, cg::sizeWithFont("Edit", cg::Font::boldSystemFont(14)).width + 20);
    EXPECT_EQ(edit->customView()->frame().x(), ui::NavigationBar::EdgeMargin - 11);
    // The right edge lies at 320 - 16 + 11 = 315, so the 52-point button starts at 263. Without
    // the spacer it would end at 304.
    EXPECT_EQ(add->customView()->frame(), (cg::Rect { 320 - 16 + 11 - 52, 6, 52, 31 }));
}

TEST(NavigationChrome, IconButtonsAndTitleButtons)
{
    ns::TestEnvironment environment;
    {
        DeviceScope scope(dev::UserInterfaceIdiom::Phone, "7.0");
        for (auto [language, title] : { std::pair { "zh-Hans", "反馈" }, std::pair { "en", "Feedback" } }) {
            // The language has to be set before the button is made, as the title is read from the
            // finished button.
            ns::Bundle::setPreferredLanguages({ language });
            auto button = std::static_pointer_cast<ui::Button>(chrome::styledButtonWithStyle(11, {})->customView());
            EXPECT_EQ(button->titleForState(ui::ControlStateNormal), title) << language;
        }
        auto feedback = std::static_pointer_cast<ui::Button>(chrome::styledButtonWithStyle(11, {})->customView());
        EXPECT_EQ(feedback->imageForState(ui::ControlStateNormal), nullptr);
        EXPECT_EQ(feedback->titleLabel()->font(), cg::Font::boldSystemFont(16));
        EXPECT_EQ(feedback->frame(), (cg::Rect { 0, 0, 52, 31 }));
        auto plain = std::static_pointer_cast<ui::Button>(chrome::styledButtonWithStyle(12, {})->customView());
        // No title was set at all, which is not the same as an empty one.
        EXPECT_FALSE(plain->titleForState(ui::ControlStateNormal).has_value());
        EXPECT_TRUE(plain->isExclusiveTouch());

        int pressed = 0;
        auto item = chrome::backButtonWithTitle("Back", [&] { ++pressed; });
        auto back = std::static_pointer_cast<ui::Button>(item->customView());
        // Five points more than the 20 that a plain title button adds to its text, with the title
        // itself inset by 10 from the left.
        EXPECT_EQ(back->frame().width(), cg::sizeWithFont("Back", cg::Font::boldSystemFont(14)).width + 25);
        EXPECT_EQ(back->titleEdgeInsets(), (cg::EdgeInsets { 0, 10, 0, 0 }));
        EXPECT_EQ(back->titleLabel()->shadowOffset(), (cg::Size { 0, -0.5 }));
        // Sends the event directly, with no window or touch, so it tests only that the callback is
        // tied to touch-up-inside.
        back->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        EXPECT_EQ(pressed, 1);
        auto label = chrome::styledTitleLabelWithText("Exams");
        EXPECT_EQ(label->shadowColor(), cg::Color(133 / 255.0, 176 / 255.0, 0, 1));
        EXPECT_EQ(label->frame().size, label->sizeThatFits({}));
    }
    // The block above has already ended the phone scope. On the pad all four styles share one
    // size, 65 by 38, while style 11 was 52 by 31 on the phone.
    DeviceScope pad(dev::UserInterfaceIdiom::Pad, "7.0");
    for (int style : { 0, 10, 11, 12 })
        EXPECT_EQ(chrome::styledButtonWithStyle(style, {})->customView()->frame(), (cg::Rect { 0, 0, 65, 38 }));
}

TEST(NavigationChrome, PadBarsInAFormSheetAndFullWidth)
{
    struct Case {
        double width;
        double height;
        const char* picture;
        double titleShift; // how far the other subviews move up
        double taggedShift;
    };
    for (auto& c : std::vector<Case> { { 540, 50, "BackgroundHead2", 3, 3 }, { 768, 62, "BackgroundHead0", 6, 9 },
             { 320, 62, "BackgroundHead1", 6, 9 } }) {
        ns::TestEnvironment environment;
        DeviceScope scope(dev::UserInterfaceIdiom::Pad, "7.0");
        auto sheet = ui::View::create({ 0, 0, c.width, 620 });
        auto bar = chrome::IPNavigationBar::create({ 0, 0, c.width, 44 });
        sheet->addSubview(bar);
        // The bar starts 44 points high; this replaces the height with its own, 50 at width 540
        // and 62 at the other two.
        bar->sizeToFit();
        EXPECT_EQ(bar->bounds().size, (cg::Size { c.width, c.height }));
        auto tagged = ui::View::create({ 0, 0, 100, 30 });
        tagged->setTag(chrome::IPNavigationBar::UnshiftedTitleTag);
        auto item = std::make_shared<ui::NavigationItem>("Exams");
        item->setTitleView(tagged);
        bar->pushItem(item);
        // Set after the item was pushed: the bar must pick up a change to an item it already
        // shows.
        item->setRightBarButtonItem(chrome::styledButtonWithStyle(1, {}));
        bar->layoutIfNeeded();
        // Centred in the bar, then moved up: the tagged title view by its own amount; every later
        // layout pass lands in the same place.
        for (int pass = 0; pass < 3; ++pass) {
            // At width 540 the tagged view lands at (50 - 30) / 2 - 3 = 7 and the button at (50 -
            // 38) / 2 - 3 = 3. At 768 they land at 16 - 9 = 7 and 12 - 6 = 6.
            EXPECT_EQ(tagged->frame().y(), std::floor((c.height - 30) / 2) - c.taggedShift) << c.width;
            EXPECT_EQ(
                item->rightBarButtonItem()->customView()->frame().y(), std::floor((c.height - 38) / 2) - c.titleShift)
                << c.width;
            // The mark forces a real pass. A shift taken from the current frame instead of the
            // centred place would creep: 7, then 4, then 1.
            bar->setNeedsLayout();
            bar->layoutIfNeeded();
        }
        // A title view as tall as the bar is not pulled past its top: it fills the bar.
        auto tall = ui::View::create({ 0, 0, 100, c.height });
        // Centring gives 0, and the shift alone would then put the view at -3 or -9, so the result
        // has to be held at 0.
        tall->setTag(chrome::IPNavigationBar::UnshiftedTitleTag);
        item->setTitleView(tall);
        bar->setNeedsLayout();
        bar->layoutIfNeeded();
        EXPECT_EQ(tall->frame().y(), 0) << c.width;
        cg::RecordingContext context;
        // The picture's name is asked for after drawing, as it tells which one the bar drew.
        bar->drawRect(context, bar->bounds());
        EXPECT_EQ(bar->drawnPicture(), c.picture);
    }
}
