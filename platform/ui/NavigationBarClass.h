#pragma once

#include "ns/Object.h"

#include <functional>
#include <memory>
#include <string>

namespace ui {

class NavigationBar;

// A navigation-bar class as an object, for configuration dictionaries that name the bar a
// navigation controller is made with: its class name and a way to make a new bar of it.
class NavigationBarClass final : public ns::Object {
public:
    using Factory = std::function<std::shared_ptr<NavigationBar>()>;
    static std::shared_ptr<NavigationBarClass> create(std::string name, Factory factory)
    {
        return std::make_shared<NavigationBarClass>(std::move(name), std::move(factory));
    }
    NavigationBarClass(std::string name, Factory factory)
        : m_name(std::move(name))
        , m_factory(std::move(factory))
    {
    }
    const std::string& name() const { return m_name; }
    std::shared_ptr<NavigationBar> makeBar() const { return m_factory ? m_factory() : nullptr; }
    const Factory& factory() const { return m_factory; }
    std::string className() const override { return "Class"; }

private:
    std::string m_name;
    Factory m_factory;
};

} // namespace ui
