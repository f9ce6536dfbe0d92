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

// A named tile that counts how often a finger's path is asked whether it lies inside one.
class Tile : public ui::View {
public:
    static std::shared_ptr<Tile> create(const cg::Rect& frame, std::string name, long& asked)
    {
        auto tile = make<Tile>(frame, asked);
        tile->setAccessibilityLabel(std::move(name));
        return tile;
    }
    bool pointInside(cg::Point point, ui::Event* event) const override
    {
        ++m_asked;
        return View::pointInside(point, event);
    }

private:
    friend class ui::View;
    Tile(const cg::Rect& frame, long& asked)
        : View(frame)
        , m_asked(asked)
    {
    }
    long& m_asked;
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

// A screen of thousands of named views (a large timetable's grid): finding the one view that is
// called so asks each view of the screen about the finger a bounded number of times, as a tap at a
// point does, rather than once for every named view on the screen.
TEST(ScreenTaps, ATapByTextOnACrowdedScreenAsksEachViewABoundedNumberOfTimes)
{
    Screen screen;
    constexpr int kColumns = 40, kRows = 50;
    long asked = 0;
    auto grid = ui::View::create({ 0, 80, 320, 400 });
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column)
            grid->addSubview(Tile::create(
                { column * 8.0, row * 8.0, 8, 8 }, "Tile " + std::to_string(row * kColumns + column), asked));
    }
    screen.window->addSubview(grid);
    ASSERT_TRUE(test::tap("Save"));
    EXPECT_EQ(screen.tapped, std::vector<std::string> { "Save" });
    EXPECT_LE(asked, 4L * kColumns * kRows);

    // A tile is still found by its name, and what lies over it still keeps it from the finger.
    asked = 0;
    ASSERT_TRUE(test::tap("Tile 1234"));
    EXPECT_LE(asked, 4L * kColumns * kRows);
    screen.window->addSubview(ui::View::create({ 0, 80, 320, 200 }));
    auto covered = test::tap("Tile 5");
    EXPECT_FALSE(covered);
    EXPECT_NE(std::string(covered.message()).find("is covered by"), std::string::npos) << covered.message();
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
