#pragma once

#include "ui/Application.h"

namespace test {

// Which way the device is turned is kept by the process's shared application. A guard notes it when
// it is made and puts it back when it goes, so a case may turn the device without the cases after it
// finding it turned.
class OrientationGuard {
public:
    OrientationGuard()
        : m_orientation(ui::Application::sharedApplication().statusBarOrientation())
    {
    }
    ~OrientationGuard() { ui::Application::sharedApplication().setStatusBarOrientation(m_orientation); }
    OrientationGuard(const OrientationGuard&) = delete;
    OrientationGuard& operator=(const OrientationGuard&) = delete;

private:
    ui::InterfaceOrientation m_orientation;
};

} // namespace test
