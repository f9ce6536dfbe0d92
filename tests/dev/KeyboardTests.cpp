/*
 * Raises the keyboard for a text field, turns the interface under it and checks the result in
 * three ways: the frame the keyboard reports, the notifications it posts and the pixels of a
 * screen snapshot. A table of device idioms and orientations drives the one test, and each row
 * builds its own environment, window and field. Within a turn the window's frame is set first,
 * then the status bar orientation, and the test clock is run for the animation before
 * notifications and picture are compared.
 */
#include "cg/Image.h"
#include "dev/Device.h"
#include "ns/NotificationCenter.h"
#include "ui/Application.h"
#include "ui/Screen.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include "../support/OrientationGuard.h"
#include "../support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace dev;

namespace {

// The window's background, Color(1, 0, 0), as a snapshot pixel: where it shows, nothing covers the
// window.
constexpr uint32_t kTurnTestRed = 0xFFFF0000;

// Takes the main screen's bounds as upright whatever the orientation and swaps the sides for
// landscape: 320 by 480 becomes 480 by 320. Upside down keeps the upright size.
cg::Size turnedScreenSize(ui::InterfaceOrientation orientation)
{
    cg::Size upright = ui::Screen::mainScreen().bounds().size;
    return ui::isLandscape(orientation) ? cg::Size { upright.height, upright.width } : upright;
}

} // namespace

// The device tells the keyboard how tall it is when the interface lies on its side. Turned while it
// is up, the keyboard lies along the foot of the turned screen (which the window's coordinates are,
// the window having taken the turned size), says so again with will- and did-show notifications, and
// a picture of the screen shows it there.
TEST(Keyboard, TurnsWithTheInterface)
{
    struct Case {
        const char* name;
        UserInterfaceIdiom idiom;
        ui::InterfaceOrientation orientation;
        double portraitHeight;
        double turnedHeight;
    } cases[] = {
        { "phone, landscape left", UserInterfaceIdiom::Phone, ui::InterfaceOrientation::LandscapeLeft, 216, 162 },
        { "phone, landscape right", UserInterfaceIdiom::Phone, ui::InterfaceOrientation::LandscapeRight, 216, 162 },
        { "phone, upside down", UserInterfaceIdiom::Phone, ui::InterfaceOrientation::PortraitUpsideDown, 216, 216 },
        { "pad, landscape left", UserInterfaceIdiom::Pad, ui::InterfaceOrientation::LandscapeLeft, 216, 352 },
        { "pad, landscape right", UserInterfaceIdiom::Pad, ui::InterfaceOrientation::LandscapeRight, 216, 352 },
        { "pad, upside down", UserInterfaceIdiom::Pad, ui::InterfaceOrientation::PortraitUpsideDown, 216, 216 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ns::TestEnvironment environment;
        test::OrientationGuard guard;
        Device::setCurrentForTesting(Device::defaults(c.idiom));
        auto& application = ui::Application::sharedApplication();
        application.setStatusBarOrientation(ui::InterfaceOrientation::Portrait);
        auto window = ui::Window::create();
        window->setBackgroundColor(cg::Color(1, 0, 0));
        window->makeKeyAndVisible();
        auto field = ui::TextField::create({ 10, 30, 200, 30 });
        window->addSubview(field);

        // Name and end frame of each notification, in order of arrival. The observers' lambdas
        // refer to this vector, so it is declared before them and outlives them.
        std::vector<std::pair<std::string, cg::Rect>> notes;
        std::vector<ns::NotificationObserver> observers;
        for (auto name : { ui::Keyboard::WillShowNotification, ui::Keyboard::DidShowNotification,
                 ui::Keyboard::WillHideNotification, ui::Keyboard::DidHideNotification }) {
            observers.push_back(ns::NotificationCenter::defaultCenter().addObserver(
                name, {}, nullptr, [&notes](const ns::Notification& note) {
                    notes.emplace_back(
                        note.name, ui::Keyboard::frameFromUserInfo(note.userInfo, ui::Keyboard::FrameEndKey));
                }));
        }
        ASSERT_TRUE(field->becomeFirstResponder());
        // Lets the first raise finish, so that its notifications are in before the first step
        // clears the list.
        environment.advance(ui::Keyboard::AnimationDuration);

        // Each step turns the window as the device does (it takes the turned size), then the interface.
        struct Step {
            ui::InterfaceOrientation orientation;
            double height;
        };
        // The second step turns back to portrait with the keyboard still up, so the upright height
        // must return too.
        for (auto step :
            { Step { c.orientation, c.turnedHeight }, Step { ui::InterfaceOrientation::Portrait, c.portraitHeight } }) {
            SCOPED_TRACE(static_cast<int>(step.orientation));
            notes.clear();
            cg::Size turned = turnedScreenSize(step.orientation);
            window->setFrame({ 0, 0, turned.width, turned.height });
            application.setStatusBarOrientation(step.orientation);
            // On a 320 by 480 screen, a phone in landscape has a turned size of 480 by 320 and a
            // height of 162, giving { 0, 158, 480, 162 }.
            cg::Rect expected { 0, turned.height - step.height, turned.width, step.height };
            // Asked before the clock moves: the reported frame is the final one from the start of
            // the turn.
            EXPECT_EQ(window->convertRectFrom(ui::Keyboard::frame(), nullptr), expected);
            environment.advance(ui::Keyboard::AnimationDuration);
            // The whole list is compared, so a hide notification or a repeated show fails as well.
            EXPECT_EQ(notes,
                (std::vector<std::pair<std::string, cg::Rect>> { { ui::Keyboard::WillShowNotification, expected },
                    { ui::Keyboard::DidShowNotification, expected } }));

            // At scale 1 a point is a pixel, so the expected frame can index the picture directly.
            auto picture = ui::Window::screenSnapshot(1);
            ASSERT_TRUE(picture);
            ASSERT_EQ(picture->pixelWidth(), uint32_t(turned.width));
            ASSERT_EQ(picture->pixelHeight(), uint32_t(turned.height));
            // The samples lie one row to either side of this edge: for 158, rows 157 and 159.
            uint32_t top = uint32_t(expected.y());
            EXPECT_EQ(picture->pixelAt(1, top - 1), kTurnTestRed) << "the window just above the keyboard";
            EXPECT_NE(picture->pixelAt(1, top + 1), kTurnTestRed) << "the keyboard's top left";
            EXPECT_NE(picture->pixelAt(uint32_t(turned.width) - 2, uint32_t(turned.height) - 2), kTurnTestRed)
                << "the keyboard's bottom right";
        }
        field->resignFirstResponder();
        environment.advance(ui::Keyboard::AnimationDuration);
    }
}
