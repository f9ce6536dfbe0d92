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

    // Gives the bars inside the kit's controllers the kit's look, unless a bar class is configured.
    // Each new controller runs it, so the look holds whatever reset the appearances before.
    static void initialize();

    explicit QVMoreNavigationController(std::shared_ptr<ui::ViewController> root, BarFactory);
    std::string className() const override { return "QVMoreNavigationController"; }
};
