#include "kit/QVAppKit.h"
#include "kit/QVConfig.h"
#include "kit/QVMoreNavigationBar.h"
#include "kit/QVMoreNavigationController.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/NavigationBarClass.h"

#include <gtest/gtest.h>

// The app kit's navigation: which controller wraps its modal screens, the bar inside it and that
// bar's look and buttons.
namespace {

// Puts back the process-wide settings these cases change: the app kit's class, the configuration
// and the bars' appearances.
struct KitState {
    KitState()
        : savedClass(QVAppKit::sharedInstance().navigationControllerClass())
        , savedConfigs(QVConfig::defaultConfig().configs())
    {
        QVConfig::defaultConfig().setConfigs({});
    }
    ~KitState()
    {
        QVAppKit::sharedInstance().setNavigationControllerClass(savedClass);
        QVConfig::defaultConfig().setConfigs(savedConfigs);
        ui::NavigationBar::resetAppearance();
    }
    ns::TestEnvironment environment;
    QVAppKit::NavigationControllerClass savedClass;
    ns::Dictionary savedConfigs;
};

} // namespace

// Unset, the class is the kit's More navigation controller, kept as the setting; with no bar class
// configured its bar is the kit's own, titled in the kit's grey at 18 points over a white shadow.
// A bar class the application configures replaces the bar and leaves its look alone.
TEST(QVAppKit, TheMoreNavigationControllerAndItsBar)
{
    KitState state;
    auto& kit = QVAppKit::sharedInstance();
    kit.setNavigationControllerClass({});
    auto made = kit.navigationControllerWithRootViewController(ui::ViewController::create());
    EXPECT_EQ(made->className(), "QVMoreNavigationController");
    ASSERT_TRUE(kit.navigationControllerClass());
    EXPECT_EQ(made->viewControllers().size(), 1u);
    auto& bar = made->navigationBar();
    EXPECT_EQ(bar->className(), "QVMoreNavigationBar");
    auto title = bar->titleTextAttributes();
    ASSERT_TRUE(title.textColor && title.font && title.textShadowOffset);
    EXPECT_EQ(*title.textColor, cg::Color::white(128 / 255.0));
    EXPECT_EQ(title.font->pointSize(), 18);
    EXPECT_EQ(*title.textShadowOffset, (cg::Size { 0, 1 }));
    // Bars elsewhere keep the platform's look.
    auto plain = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create());
    EXPECT_FALSE(plain->navigationBar()->titleTextAttributes().textColor);

    ui::NavigationBar::resetAppearance();
    QVConfig::defaultConfig().setConfigs(
        { { QVMoreNavigationBarClass, ns::Value(ui::NavigationBarClass::create("TallBar", [] {
               return ui::NavigationBar::create({ 0, 0, 320, 62 });
           })) } });
    auto configured = QVMoreNavigationController::create(ui::ViewController::create());
    EXPECT_EQ(configured->navigationBar()->bounds().height(), 62);
    EXPECT_FALSE(configured->navigationBar()->titleTextAttributes().textColor);
}

// A class set replaces what wraps the kit's screens.
TEST(QVAppKit, ASetClassWrapsTheScreens)
{
    KitState state;
    auto& kit = QVAppKit::sharedInstance();
    int made = 0;
    kit.setNavigationControllerClass([&](std::shared_ptr<ui::ViewController> root) {
        ++made;
        return ui::ViewController::create<ui::NavigationController>(std::move(root));
    });
    auto root = ui::ViewController::create();
    auto navigation = kit.navigationControllerWithRootViewController(root);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(navigation->className(), "UINavigationController");
    EXPECT_EQ(navigation->topViewController(), root);
}

// The kit bar's text buttons: blue when they finish something, grey otherwise, greyer disabled,
// the kit's arrow on a back button, sized to their title; a tap runs the action.
TEST(QVAppKit, TheBarsTextButtons)
{
    KitState state;
    auto bar = QVMoreNavigationBar::create();
    struct Case {
        bool back, done;
        cg::Color colour;
    };
    const Case cases[] = {
        { false, true, cg::Color(32 / 255.0, 122 / 255.0, 207 / 255.0) },
        { false, false, cg::Color::white(166 / 255.0) },
        { true, false, cg::Color::white(166 / 255.0) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.back ? "back" : "") + (c.done ? "done" : "plain"));
        int taps = 0;
        auto item = bar->barButtonItemWithTitle(
            "Close", [&] { ++taps; }, c.back, c.done);
        auto button = std::dynamic_pointer_cast<ui::Button>(item->customView());
        ASSERT_TRUE(button);
        EXPECT_EQ(item->tag(), 0);
        EXPECT_EQ(button->titleForState(ui::ControlStateNormal).value_or(""), "Close");
        EXPECT_EQ(button->titleColorForState(ui::ControlStateNormal), c.colour);
        EXPECT_EQ(button->titleColorForState(ui::ControlStateDisabled), cg::Color::white(0.85));
        EXPECT_EQ(button->titleLabel()->font().pointSize(), 15);
        EXPECT_EQ(button->frame().size, button->sizeThatFits({}));
        button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        EXPECT_EQ(taps, 1);
    }
}
