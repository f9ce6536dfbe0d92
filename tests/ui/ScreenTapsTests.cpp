// Taps by text reach only what a finger reaches.
#include "support/ScreenTaps.h"
#include "support/TestEnvironment.h"
#include "ui/Button.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

struct Screen {
    Screen()
    {
        window = ui::Window::create({ 0, 0, 320, 480 });
        window->makeKeyAndVisible();
        save = button("Save", { 20, 20, 100, 44 });
        window->addSubview(save);
    }

    std::shared_ptr<ui::Button> button(const std::string& title, const cg::Rect& frame)
    {
        auto made = ui::Button::create(frame);
        made->setTitle(title, ui::ControlStateNormal);
        made->addTarget(
            this, [this, title](ui::Control&) { tapped.push_back(title); }, ui::ControlEventTouchUpInside);
        return made;
    }

    // A field at the top edits, so the keyboard lies along the window's foot.
    void editKeyboardUp()
    {
        field = ui::TextField::create({ 20, 80, 200, 30 });
        window->addSubview(field);
        field->becomeFirstResponder();
    }

    ns::TestEnvironment environment;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::TextField> field;
    std::shared_ptr<ui::Button> save;
    std::shared_ptr<ui::Window> cover;
    std::vector<std::string> tapped;
};

} // namespace

TEST(ScreenTaps, ATapByTextReachesTheButtonThatShowsIt)
{
    Screen screen;
    ASSERT_TRUE(test::tap("Save"));
    EXPECT_EQ(screen.tapped, std::vector<std::string> { "Save" });
}

TEST(ScreenTaps, WhatCannotBeReachedIsNotTapped)
{
    struct Case {
        const char* name;
        std::function<void(Screen&)> arrange;
        const char* says;
    };
    for (auto& c : std::vector<Case> {
             { "hidden", [](Screen& s) { s.save->setHidden(true); }, "nothing on the screen is called" },
             { "outside its window",
                 [](Screen& s) {
                     s.save->setFrame({ 400, 20, 100, 44 });
                 },
                 "nothing on the screen is called" },
             { "under a view of its window",
                 [](Screen& s) {
                     s.window->addSubview(ui::View::create({ 0, 0, 320, 100 }));
                 },
                 "is covered by" },
             { "under a window above",
                 [](Screen& s) {
                     s.cover = ui::Window::create({ 0, 0, 320, 480 });
                     s.cover->setWindowLevel(2000);
                     s.cover->setHidden(false);
                 },
                 "is covered by" },
             { "under the keyboard",
                 [](Screen& s) {
                     s.editKeyboardUp();
                     s.save->setFrame({ 20, 300, 100, 44 });
                 },
                 "is under the keyboard" },
             { "two of one name",
                 [](Screen& s) {
                     s.window->addSubview(s.button("Save", { 20, 200, 100, 44 }));
                 },
                 "names more than one view" },
         }) {
        SCOPED_TRACE(c.name);
        Screen screen;
        c.arrange(screen);
        auto result = test::tap("Save");
        EXPECT_FALSE(result);
        EXPECT_NE(std::string(result.message()).find(c.says), std::string::npos) << result.message();
        EXPECT_TRUE(screen.tapped.empty());
    }
}

// A view partly under the keyboard is tapped where it shows above it, and the keyboard is not
// pressed.
TEST(ScreenTaps, AViewPartlyUnderTheKeyboardIsTappedAboveIt)
{
    Screen screen;
    screen.editKeyboardUp();
    screen.field->setText("Room");
    screen.save->setFrame({ 20, 250, 100, 44 });
    ASSERT_LT(ui::Keyboard::frameInWindow(*screen.window).minY(), screen.save->frame().maxY());
    ASSERT_TRUE(test::tap("Save"));
    EXPECT_EQ(screen.tapped, std::vector<std::string> { "Save" });
    EXPECT_EQ(screen.field->text(), "Room");
}
