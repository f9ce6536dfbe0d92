#pragma once

#include "ui/ViewController.h"

#include <memory>

// The app kit's navigation controller. Its bar is of the class the configuration names under
// "QVMoreNavigationBarClass" (the application names its own bars there), else a
// `QVMoreNavigationBar`; without a configured bar class the kit gives the bars inside it its own
// look (title colour, shadow and font, background picture).
class QVMoreNavigationController : public ui::NavigationController {
public:
    static std::shared_ptr<QVMoreNavigationController> create(std::shared_ptr<ui::ViewController> root);

    // Sets the kit's bar look once per process, unless a bar class is configured.
    static void initialize();

    explicit QVMoreNavigationController(std::shared_ptr<ui::ViewController> root, BarFactory);
    std::string className() const override { return "QVMoreNavigationController"; }
};
