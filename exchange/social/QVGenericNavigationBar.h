#pragma once

#include "ui/BarItems.h"

// The bar of the sharing screens' navigation controllers: the platform's bar under a name of its
// own, so appearance settings can single it out.
class QVGenericNavigationBar : public ui::NavigationBar {
public:
    static std::shared_ptr<QVGenericNavigationBar> create(const cg::Rect& frame = { 0, 0, 320, 44 })
    {
        return make<QVGenericNavigationBar>(frame);
    }
    std::string className() const override { return "QVGenericNavigationBar"; }

protected:
    friend class ui::View;
    explicit QVGenericNavigationBar(const cg::Rect& frame)
        : ui::NavigationBar(frame)
    {
    }
};
