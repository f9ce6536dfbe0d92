#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ns {

// The root of the platform's shared objects. Objects that several owners retain are held by
// std::shared_ptr; a subclass that wants to be found by name registers itself in the class registry.
class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object();

    // The registered name of the object's class ("NSObject" when the class never registered).
    virtual std::string className() const;
    virtual bool isEqual(const Object& other) const { return this == &other; }
    virtual size_t hash() const;
    virtual std::string description() const;

    // "Is a kind of": true when the object's class, or one of its registered superclasses, is `name`.
    bool isKindOfClass(std::string_view name) const;
};

using ObjectPtr = std::shared_ptr<Object>;

// A class known by name: what `classFromString` answers. `create` makes a fresh instance (it may be
// empty for classes that cannot be made without arguments).
struct Class {
    std::string name;
    std::string superclassName;
    std::function<ObjectPtr()> create;

    const Class* superclass() const;
    bool isSubclassOf(std::string_view ancestor) const;
};

// Registers a class once; a second registration under the same name replaces the first.
void registerClass(Class);
const Class* classFromString(std::string_view name);
// Moves on with every registration: a name not found stays unknown until it changes.
uint64_t classRegistrations();
std::vector<std::string> registeredClassNames();

// Registers T under `name`, made by its default constructor where it has one. Libraries call this
// from a registration function of their own (as the timetable model does): a static registration
// object in a static library's file is dropped by the linker when nothing else in that file is used.
template <typename T> void registerClassOf(const char* name, const char* superclassName)
{
    registerClass(Class { name, superclassName, []() -> ObjectPtr {
                             if constexpr (std::is_default_constructible_v<T>)
                                 return std::make_shared<T>();
                             else
                                 return nullptr;
                         } });
}

// Registers T under `name` at static-initialisation time, for an executable's own sources only (see
// registerClassOf for libraries):
//   NS_REGISTER_CLASS(Widget, "Widget", "NSObject")
template <typename T> struct ClassRegistration {
    ClassRegistration(const char* name, const char* superclassName) { registerClassOf<T>(name, superclassName); }
};

} // namespace ns

#define NS_REGISTER_CLASS_CONCAT2(a, b) a##b
#define NS_REGISTER_CLASS_CONCAT(a, b) NS_REGISTER_CLASS_CONCAT2(a, b)
#define NS_REGISTER_CLASS(Type, name, superName)                                                                       \
    static ::ns::ClassRegistration<Type> NS_REGISTER_CLASS_CONCAT(s_nsClassRegistration_, __LINE__)(name, superName)
