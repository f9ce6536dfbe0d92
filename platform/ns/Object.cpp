/*
 * Keeps a process-wide table of classes by name and answers questions of kind from it. An object
 * gives its class name, the table gives that class, and the walk goes up from there through
 * superclass names, each looked up anew under the table's lock.
 */
#include "ns/Object.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <typeinfo>

namespace ns {

namespace {

    struct Registry {
        // Guards: classes.
        std::mutex lock;
        // The transparent comparison lets a string_view be looked up without building a string.
        std::map<std::string, Class, std::less<>> classes;
        std::atomic<uint64_t> registrations { 0 };
    };

    Registry& registry()
    {
        // Never destroyed, so lookups still work during process exit; made on first use, so
        // registrations from static initialisers find it ready.
        static Registry* s_registry = new Registry;
        return *s_registry;
    }

} // namespace

Object::~Object() = default;

std::string Object::className() const { return "NSObject"; }

size_t Object::hash() const { return std::hash<const void*>()(this); }

std::string Object::description() const
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, ": %p>", static_cast<const void*>(this));
    return "<" + className() + buffer;
}

bool Object::isKindOfClass(std::string_view name) const
{
    std::string own = className();
    // Answers for the object's own class even when that class was never registered.
    if (own == name)
        return true;
    const Class* cls = classFromString(own);
    return cls && cls->isSubclassOf(name);
}

const Class* Class::superclass() const { return superclassName.empty() ? nullptr : classFromString(superclassName); }

bool Class::isSubclassOf(std::string_view ancestor) const
{
    // Registered hierarchies are shallow; the bound guards against a class registered as its own
    // ancestor.
    const Class* cls = this;
    for (int depth = 0; cls && depth < 64; ++depth) {
        if (cls->name == ancestor)
            return true;
        // Compares the name before looking the superclass up, so an ancestor that is named but not
        // registered still counts.
        if (cls->superclassName == ancestor)
            return true;
        cls = cls->superclass();
    }
    return false;
}

void registerClass(Class cls)
{
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    std::string name = cls.name;
    reg.classes.insert_or_assign(std::move(name), std::move(cls));
    // Raised after the insertion, so whoever sees the new count finds the class.
    reg.registrations.fetch_add(1, std::memory_order_release);
}

uint64_t classRegistrations() { return registry().registrations.load(std::memory_order_acquire); }

const Class* classFromString(std::string_view name)
{
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    auto it = reg.classes.find(name);
    // Entries are never erased, only replaced in place, so the pointer stays valid.
    return it == reg.classes.end() ? nullptr : &it->second;
}

std::vector<std::string> registeredClassNames()
{
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    std::vector<std::string> names;
    for (auto& [name, cls] : reg.classes)
        names.push_back(name);
    return names;
}

} // namespace ns
