#pragma once

#include "cd/Forward.h"
#include "ns/Value.h"

#include <memory>
#include <string>
#include <vector>

namespace cd {

// A condition on objects as a small expression tree, built in C++:
//
//   using P = cd::Predicate;
//   auto week = P::equal("courseClass.course.veltrane", table) && P::less("beginAt", noon);
//
// Key paths follow to-one relationships; when any step on the way is nil the whole path reads as
// nil. A value compared with a relationship is a managed object (or null). Comparisons with nil:
// "= nil" is true for nil only, "!= nil" for everything else, ordering comparisons are false.
// Strings compare by their UTF-8 bytes; numbers and dates by value.
class Predicate {
public:
    enum class Operator { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual, In };
    enum class Kind { True, False, Comparison, And, Or, Not };

    struct Node {
        Kind kind { Kind::True };
        std::vector<std::string> keyPath;
        Operator op { Operator::Equal };
        ns::Value value; // In: an array
        std::vector<Predicate> children;
    };

    // The empty predicate matches every object.
    Predicate() = default;
    static Predicate truePredicate();
    static Predicate falsePredicate();
    static Predicate compare(std::string_view keyPath, Operator, ns::Value);
    static Predicate equal(std::string_view keyPath, ns::Value value)
    {
        return compare(keyPath, Operator::Equal, std::move(value));
    }
    static Predicate notEqual(std::string_view keyPath, ns::Value value)
    {
        return compare(keyPath, Operator::NotEqual, std::move(value));
    }
    static Predicate less(std::string_view keyPath, ns::Value value)
    {
        return compare(keyPath, Operator::Less, std::move(value));
    }
    static Predicate lessOrEqual(std::string_view keyPath, ns::Value value)
    {
        return compare(keyPath, Operator::LessOrEqual, std::move(value));
    }
    static Predicate greater(std::string_view keyPath, ns::Value value)
    {
        return compare(keyPath, Operator::Greater, std::move(value));
    }
    static Predicate greaterOrEqual(std::string_view keyPath, ns::Value value)
    {
        return compare(keyPath, Operator::GreaterOrEqual, std::move(value));
    }
    static Predicate isNil(std::string_view keyPath) { return compare(keyPath, Operator::Equal, ns::Value()); }
    static Predicate isNotNil(std::string_view keyPath) { return compare(keyPath, Operator::NotEqual, ns::Value()); }
    static Predicate in(std::string_view keyPath, ns::Array values);
    static Predicate allOf(std::vector<Predicate>);
    static Predicate anyOf(std::vector<Predicate>);
    static Predicate negation(Predicate);

    bool isEmpty() const { return !m_node; }
    const Node* node() const { return m_node.get(); }

    // Evaluates the predicate on an object in memory (through valueForKey, so derived keys work).
    bool evaluate(const ManagedObject&) const;
    // "(courseClass.course.veltrane == <Veltrane p3>) AND (dayOfWeek == 1)", for logs.
    std::string description() const;

private:
    explicit Predicate(std::shared_ptr<const Node> node)
        : m_node(std::move(node))
    {
    }
    std::shared_ptr<const Node> m_node;
};

inline Predicate operator&&(Predicate a, Predicate b) { return Predicate::allOf({ std::move(a), std::move(b) }); }
inline Predicate operator||(Predicate a, Predicate b) { return Predicate::anyOf({ std::move(a), std::move(b) }); }
inline Predicate operator!(Predicate a) { return Predicate::negation(std::move(a)); }

// Compares two values as predicates and sort descriptors do: nil first, then numbers and dates,
// then strings, then data, then objects (by identity). <0, 0, >0.
int compareValues(const ns::Value&, const ns::Value&);
bool valuesEqual(const ns::Value&, const ns::Value&);

} // namespace cd
