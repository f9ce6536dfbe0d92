/*
 * Builds predicate trees, evaluates them in memory against managed objects, and sorts and filters
 * lists of objects. A predicate without a node is the empty one and matches everything; the
 * combining functions fold it away, so the trees they build hold no empty children. Evaluation
 * walks the tree, follows key paths from object to object and hands the values found to one
 * three-way comparison. Sorting uses that same comparison, so equality, ranges, membership and
 * order agree on how values relate.
 */
#include "cd/Predicate.h"

#include "cd/FetchRequest.h"
#include "cd/ManagedObject.h"

#include <algorithm>
#include <cstring>

namespace cd {

namespace {

    // Ranks kinds so that values of different kinds still have a fixed order: null, then numbers
    // and dates, then strings, then data, then the rest. Kinds that share a rank are compared by
    // content.
    int category(const ns::Value& value)
    {
        switch (value.kind()) {
        case ns::Value::Kind::Null:
            return 0;
        case ns::Value::Kind::Bool:
        case ns::Value::Kind::Integer:
        case ns::Value::Kind::Real:
        case ns::Value::Kind::Date:
            return 1;
        case ns::Value::Kind::String:
            return 2;
        case ns::Value::Kind::Data:
            return 3;
        case ns::Value::Kind::Array:
        case ns::Value::Kind::Dictionary:
        case ns::Value::Kind::Object:
            return 4;
        }
        return 4;
    }

    // Dates turn into seconds since the reference date, so a date can be compared with a plain
    // number.
    double numeric(const ns::Value& value)
    {
        return value.isDate() ? value.date().timeIntervalSinceReferenceDate() : value.doubleValue();
    }

    template <typename T> int threeWay(T a, T b) { return a < b ? -1 : (b < a ? 1 : 0); }

    const ManagedObject* asManagedObject(const ns::Value& value)
    {
        return value.isObject() ? dynamic_cast<const ManagedObject*>(value.object().get()) : nullptr;
    }

    std::shared_ptr<Predicate::Node> makeNode(Predicate::Kind kind)
    {
        auto node = std::make_shared<Predicate::Node>();
        node->kind = kind;
        return node;
    }

    // Empty parts are kept: "a.b" gives "a" and "b", "a." gives "a" and an empty part, and an
    // empty path gives one empty part. The result therefore has at least one element.
    std::vector<std::string> splitKeyPath(std::string_view keyPath)
    {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= keyPath.size()) {
            size_t dot = keyPath.find('.', start);
            if (dot == std::string_view::npos)
                dot = keyPath.size();
            parts.emplace_back(keyPath.substr(start, dot - start));
            start = dot + 1;
        }
        return parts;
    }

    std::string joinKeyPath(const std::vector<std::string>& parts)
    {
        std::string out;
        for (auto& part : parts)
            out += (out.empty() ? "" : ".") + part;
        return out;
    }

    // Strings are quoted and arrays call back into this function for their elements, so nested
    // values read the same at any depth. Managed objects appear as entity and ID, without their
    // properties.
    std::string describeValue(const ns::Value& value)
    {
        if (value.isNull())
            return "nil";
        if (auto* object = asManagedObject(value))
            return "<" + object->entity().name() + " " + object->objectID().uriRepresentation() + ">";
        if (value.isString())
            return "\"" + value.string() + "\"";
        if (value.isArray()) {
            std::string out = "{";
            for (auto& element : value.array())
                out += (out.size() > 1 ? ", " : "") + describeValue(element);
            return out + "}";
        }
        return value.description();
    }

} // namespace

int compareValues(const ns::Value& a, const ns::Value& b)
{
    int ca = category(a), cb = category(b);
    if (ca != cb)
        return ca < cb ? -1 : 1;
    switch (ca) {
    case 0:
        return 0;
    case 1:
        // Signed integers are compared as integers because a double cannot tell 9007199254740993
        // from 9007199254740992. Other pairings, such as an integer with a real, go through
        // double.
        if (a.isInteger() && b.isInteger() && !a.isUnsigned() && !b.isUnsigned())
            return threeWay(a.integerValue(), b.integerValue());
        return threeWay(numeric(a), numeric(b));
    case 2: {
        int c = a.string().compare(b.string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 3: {
        auto& da = a.data();
        auto& db = b.data();
        size_t common = std::min(da.length(), db.length());
        // With no common bytes memcmp is skipped, as an empty value may have no buffer to point
        // at. When the common part is equal the shorter value comes first.
        int c = common ? std::memcmp(da.bytes(), db.bytes(), common) : 0;
        if (c)
            return c < 0 ? -1 : 1;
        return threeWay(da.length(), db.length());
    }
    default: {
        auto* oa = asManagedObject(a);
        auto* ob = asManagedObject(b);
        if (oa && ob) {
            if (oa == ob)
                return 0;
            auto& ia = oa->objectID();
            auto& ib = ob->objectID();
            // The ID must be non-null to count: two different objects that both lack an ID are not
            // the same object.
            if (ia && ia == ib)
                return 0;
            // Saved objects come before unsaved ones, then store and key decide. Two temporary IDs
            // share store token 0 and so are ordered by their numbers.
            if (ia.isTemporaryID() != ib.isTemporaryID())
                return ia.isTemporaryID() ? 1 : -1;
            if (ia.storeToken() != ib.storeToken())
                return threeWay(ia.storeToken(), ib.storeToken());
            if (ia.primaryKey() != ib.primaryKey())
                return threeWay(ia.primaryKey(), ib.primaryKey());
            // Reached when store and key agree but the IDs do not, for instance for different
            // entities, or when both IDs are null. Addresses keep distinct objects unequal, but
            // this order does not carry over to another run.
            return threeWay(static_cast<const void*>(oa), static_cast<const void*>(ob));
        }
        return a == b ? 0 : threeWay(static_cast<const void*>(&a), static_cast<const void*>(&b));
    }
    }
}

bool valuesEqual(const ns::Value& a, const ns::Value& b) { return compareValues(a, b) == 0; }

Predicate Predicate::truePredicate() { return Predicate(makeNode(Kind::True)); }

Predicate Predicate::falsePredicate() { return Predicate(makeNode(Kind::False)); }

Predicate Predicate::compare(std::string_view keyPath, Operator op, ns::Value value)
{
    auto node = makeNode(Kind::Comparison);
    // The path is split once here, so that evaluating the predicate for many objects does not
    // parse it again.
    node->keyPath = splitKeyPath(keyPath);
    node->op = op;
    node->value = std::move(value);
    return Predicate(std::move(node));
}

Predicate Predicate::in(std::string_view keyPath, ns::Array values)
{
    return compare(keyPath, Operator::In, ns::Value(std::move(values)));
}

Predicate Predicate::allOf(std::vector<Predicate> predicates)
{
    auto node = makeNode(Kind::And);
    for (auto& predicate : predicates) {
        // An empty predicate matches everything and adds nothing to a conjunction. If all are
        // empty, the result is the empty predicate too.
        if (predicate.isEmpty())
            continue;
        // Flattening keeps the top-level conjunction visible to the store's join planning.
        if (predicate.node()->kind == Kind::And)
            node->children.insert(
                node->children.end(), predicate.node()->children.begin(), predicate.node()->children.end());
        else
            node->children.push_back(std::move(predicate));
    }
    if (node->children.empty())
        return Predicate();
    // A lone condition is returned itself, without an And node around it.
    if (node->children.size() == 1)
        return node->children.front();
    return Predicate(std::move(node));
}

Predicate Predicate::anyOf(std::vector<Predicate> predicates)
{
    auto node = makeNode(Kind::Or);
    for (auto& predicate : predicates) {
        if (predicate.isEmpty())
            return Predicate(); // one branch matches everything
        if (predicate.node()->kind == Kind::Or)
            node->children.insert(
                node->children.end(), predicate.node()->children.begin(), predicate.node()->children.end());
        else
            node->children.push_back(std::move(predicate));
    }
    // Without any predicates the node keeps no children and evaluates to false, unlike allOf,
    // whose empty list matches everything.
    if (node->children.size() == 1)
        return node->children.front();
    return Predicate(std::move(node));
}

Predicate Predicate::negation(Predicate predicate)
{
    // The empty predicate matches everything, so its negation matches nothing. It has no node, and
    // a Not node needs a child with one.
    if (predicate.isEmpty())
        return falsePredicate();
    auto node = makeNode(Kind::Not);
    node->children.push_back(std::move(predicate));
    return Predicate(std::move(node));
}

static bool compareWith(const ns::Value& lhs, Predicate::Operator op, const ns::Value& rhs)
{
    using Op = Predicate::Operator;
    switch (op) {
    // Null equals null here, so comparing with a null value finds the objects where the property
    // is unset.
    case Op::Equal:
        return valuesEqual(lhs, rhs);
    case Op::NotEqual:
        return !valuesEqual(lhs, rhs);
    case Op::Less:
    case Op::LessOrEqual:
    case Op::Greater:
    case Op::GreaterOrEqual: {
        // Null has a rank for sorting but no size: ordering against it is false from either side.
        // A negated "age < 5" is therefore true for an object with no age, as the inner comparison
        // gives false.
        if (lhs.isNull() || rhs.isNull())
            return false;
        int c = compareValues(lhs, rhs);
        if (op == Op::Less)
            return c < 0;
        if (op == Op::LessOrEqual)
            return c <= 0;
        if (op == Op::Greater)
            return c > 0;
        return c >= 0;
    }
    case Op::In:
        // Elements are matched by the same equality as elsewhere, so the integer 3 is found in a
        // list holding 3.0. The right-hand value must be an array.
        for (auto& element : rhs.array()) {
            if (valuesEqual(lhs, element))
                return true;
        }
        return false;
    }
    return false;
}

static bool evaluateNode(const Predicate::Node& node, const ManagedObject& object)
{
    switch (node.kind) {
    case Predicate::Kind::True:
        return true;
    case Predicate::Kind::False:
        return false;
    case Predicate::Kind::Comparison: {
        ns::Value lhs;
        const ManagedObject* current = &object;
        // For "owner.name" the first pass reads the owner and steps to it, and the second reads
        // its name. When a step before the last does not lead to a managed object, the walk stops.
        for (size_t i = 0; i < node.keyPath.size() && current; ++i) {
            lhs = current->valueForKey(node.keyPath[i]);
            if (i + 1 < node.keyPath.size()) {
                current = asManagedObject(lhs);
                // Cleared so that a value from the middle of the path is not compared as if it
                // were the last key's; a broken path counts as null.
                if (!current)
                    lhs = ns::Value();
            }
        }
        return compareWith(lhs, node.op, node.value);
    }
    case Predicate::Kind::And:
        for (auto& child : node.children) {
            if (!evaluateNode(*child.node(), object))
                return false;
        }
        return true;
    case Predicate::Kind::Or:
        for (auto& child : node.children) {
            if (evaluateNode(*child.node(), object))
                return true;
        }
        return false;
    case Predicate::Kind::Not:
        // Not nodes hold exactly one child, which negation puts there.
        return !evaluateNode(*node.children.front().node(), object);
    }
    return false;
}

bool Predicate::evaluate(const ManagedObject& object) const { return !m_node || evaluateNode(*m_node, object); }

std::string Predicate::description() const
{
    if (!m_node)
        return "TRUEPREDICATE";
    auto& node = *m_node;
    switch (node.kind) {
    case Kind::True:
        return "TRUEPREDICATE";
    case Kind::False:
        return "FALSEPREDICATE";
    case Kind::Comparison: {
        // Indexed by the operator's numeric value, so this list must stay in the order of the
        // enumerators.
        static const char* const names[] = { "==", "!=", "<", "<=", ">", ">=", "IN" };
        return joinKeyPath(node.keyPath) + " " + names[int(node.op)] + " " + describeValue(node.value);
    }
    case Kind::And:
    case Kind::Or: {
        std::string out;
        // Children are put in parentheses so that mixed AND and OR read without knowledge of
        // precedence.
        for (auto& child : node.children)
            out += (out.empty() ? "" : (node.kind == Kind::And ? " AND " : " OR ")) + ("(" + child.description() + ")");
        return out;
    }
    case Kind::Not:
        return "NOT (" + node.children.front().description() + ")";
    }
    return {};
}

void sortObjects(std::vector<std::shared_ptr<ManagedObject>>& objects, const std::vector<SortDescriptor>& descriptors)
{
    // Reading each key once per object keeps derived keys and key paths from being computed
    // again for every comparison.
    struct Keyed {
        std::vector<ns::Value> keys;
        std::shared_ptr<ManagedObject> object;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(objects.size());
    for (auto& object : objects) {
        // The entry shares the object and does not take it from the list, so the list is still
        // whole if reading a key or sorting throws.
        Keyed entry { {}, object };
        for (auto& descriptor : descriptors)
            entry.keys.push_back(object->valueForKeyPath(descriptor.keyPath));
        keyed.push_back(std::move(entry));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        // The first descriptor whose keys differ decides. Descending reverses that key alone, so
        // nulls come first when ascending and last when descending.
        for (size_t i = 0; i < descriptors.size(); ++i) {
            int c = compareValues(a.keys[i], b.keys[i]);
            if (c)
                return descriptors[i].ascending ? c < 0 : c > 0;
        }
        // Ties fall back to the store's order of keys, as the store's own sort does.
        return compareValues(ns::Value(a.object), ns::Value(b.object)) < 0;
    });
    // The sorted entries have as many elements as the list, so each position is overwritten once.
    for (size_t i = 0; i < objects.size(); ++i)
        objects[i] = std::move(keyed[i].object);
}

std::vector<std::shared_ptr<ManagedObject>> filterObjects(
    const std::vector<std::shared_ptr<ManagedObject>>& objects, const Predicate& predicate)
{
    std::vector<std::shared_ptr<ManagedObject>> result;
    // Matches keep their order and are shared with the input list. Its pointers must not be null,
    // since they are dereferenced unchecked.
    for (auto& object : objects) {
        if (predicate.evaluate(*object))
            result.push_back(object);
    }
    return result;
}

} // namespace cd
