#pragma once

#include "cg/Color.h"
#include "ns/Object.h"

#include <memory>

namespace ui {

// A colour as an object, for the places that keep colours among other values (configuration
// dictionaries, user info): the platform's colour object.
class ColorObject final : public ns::Object {
public:
    static std::shared_ptr<ColorObject> create(const cg::Color& color) { return std::make_shared<ColorObject>(color); }
    explicit ColorObject(const cg::Color& color)
        : m_color(color)
    {
    }
    const cg::Color& color() const { return m_color; }
    std::string className() const override { return "UIColor"; }

private:
    cg::Color m_color;
};

} // namespace ui
