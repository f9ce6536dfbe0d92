/*
 * Puts a test on a chosen device and gives it a window to work in. useDevice writes a small
 * property list, loads it as the current device and then turns the status bar, so it is called
 * before views are made; describe turns a rectangle into text that compares and prints easily.
 */
#pragma once

#include "dev/Device.h"
#include "ns/Value.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"
#include "ui/Application.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace kitui_test {

// A device of the idiom (system `version`), turned to `orientation`.
inline void useDevice(dev::UserInterfaceIdiom idiom,
    ui::InterfaceOrientation orientation = ui::InterfaceOrientation::Portrait, const std::string& version = "7.0")
{
    // One folder serves the whole program; each call overwrites the same file in it.
    static test::TempDir root;
    test::writeFile(root.path() / dev::Device::kFileName,
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>")
            + "<key>idiom</key><string>" + (idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone") + "</string>"
            + "<key>systemVersion</key><string>" + version + "</string></dict></plist>\n");
    auto device = dev::Device::load(root.path().string());
    // A failed assertion leaves only this function: the caller goes on with the device it had
    // before.
    ASSERT_FALSE(device.isError());
    dev::Device::setCurrentForTesting(device.release());
    ui::Application::sharedApplication().setStatusBarOrientation(orientation);
}

// The application's window over the whole screen, key and visible.
inline std::shared_ptr<ui::Window> appWindow()
{
    auto window = ui::Window::create();
    window->makeKeyAndVisible();
    return window;
}

inline std::string describe(const cg::Rect& rect)
{
    std::ostringstream out;
    out << rect.x() << " " << rect.y() << " " << rect.width() << " " << rect.height();
    return out.str();
}

} // namespace kitui_test
