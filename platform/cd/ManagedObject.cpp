/*
 * Keeps an object's attribute values and relationship links, loads them on demand and holds both
 * ends of a relationship in step. Calls by key look the property up in the entity and pass to the
 * versions that take a description, which fire the fault before they touch a slot. setOne, addMany
 * and removeMany work out which objects are affected and change each end through the primitive
 * calls, which leave the inverse alone. A real change ends in noteChanged, which marks the
 * property and tells the context. ToMany holds the destinations of a to-many, with holes where
 * some were removed.
 */
#include "cd/ManagedObject.h"

#include "cd/Context.h"
#include "cd/Model.h"

#include <algorithm>

namespace cd {

// Answers the position of the object, or capacityUsed() when it is absent, which callers compare
// against. Without an index it scans the list; holes and destinations that are gone answer null
// from raw() and so match nothing.
size_t ManagedObject::ToMany::find(const ManagedObject* object) const
{
    if (!object || !m_state)
        return capacityUsed();
    auto& refs = m_state->refs;
    if (!m_state->index) {
        for (size_t i = 0; i < refs.size(); ++i) {
            if (refs[i].raw() == object)
                return i;
        }
        return refs.size();
    }
    auto it = m_state->index->find(object);
    // An entry of a weakly held destination that went may name a new object at the same address.
    if (it == m_state->index->end() || refs[it->second].raw() != object)
        return refs.size();
    return it->second;
}

bool ManagedObject::ToMany::contains(const ManagedObject* object) const { return find(object) != capacityUsed(); }

// Doesn't look for duplicates: the caller must have checked, as primitiveAddMany does, or the
// object would stand in the list twice.
void ManagedObject::ToMany::add(const std::shared_ptr<ManagedObject>& object, bool retain)
{
    if (!m_state)
        m_state = std::make_unique<State>();
    auto& refs = m_state->refs;
    // Written before the append, while refs.size() is still the position the new entry will get.
    // An old entry at the same address is overwritten.
    if (m_state->index)
        (*m_state->index)[object.get()] = refs.size();
    refs.emplace_back().set(object, retain);
    // Holes don't count, so 10 places with 3 holes stay without an index. The eighth occupied
    // place brings one, and since the new entry is already in the list, buildIndex covers it too.
    if (!m_state->index && refs.size() - m_state->holes >= kIndexedFrom)
        buildIndex();
}

bool ManagedObject::ToMany::remove(const ManagedObject* object)
{
    bool present = removeKeepingPlaces(object);
    compactIfSparse();
    return present;
}

// Leaves an empty place instead of shifting the entries behind it. The positions in the index stay
// right, and removeIf can go on walking the list while it removes.
bool ManagedObject::ToMany::removeKeepingPlaces(const ManagedObject* object)
{
    size_t at = find(object);
    if (at == capacityUsed())
        return false;
    // This may let go of the last strong reference to the object. From here on the pointer serves
    // as a key for the index and must not be dereferenced.
    m_state->refs[at].clear();
    ++m_state->holes;
    if (m_state->index)
        m_state->index->erase(object);
    return true;
}

// Makes the index anew from the list, leaving out empty places. The reserve leaves room for growth
// without rehashing soon.
void ManagedObject::ToMany::buildIndex()
{
    auto& refs = m_state->refs;
    m_state->index = std::make_unique<Index>();
    m_state->index->reserve(refs.size() * 2);
    for (size_t i = 0; i < refs.size(); ++i) {
        if (auto* object = refs[i].raw())
            (*m_state->index)[object] = i;
    }
}

void ManagedObject::ToMany::compactIfSparse()
{
    // Compacts when there are more than 16 holes and they make up more than half the list. Of 40
    // places, 20 holes are still kept, while 21 lead to a new list. Waiting for that spreads the
    // cost of moving entries over many removals.
    if (!m_state || m_state->holes <= 16 || m_state->holes * 2 <= m_state->refs.size())
        return;
    std::vector<Ref> kept;
    kept.reserve(m_state->refs.size() - m_state->holes);
    for (auto& ref : m_state->refs) {
        // Weak destinations that have gone are dropped here along with the holes, though they were
        // never counted as such, so fewer entries may be kept than were reserved. The order stays
        // as it was.
        if (ref.raw())
            kept.push_back(std::move(ref));
    }
    m_state->refs = std::move(kept);
    m_state->holes = 0;
    // Every position may have moved, so the old index can't be patched.
    if (m_state->index)
        buildIndex();
}

ManagedObject::ManagedObject() = default;

// The slots are built by hand in raw memory, so no member's destructor would destroy them.
ManagedObject::~ManagedObject() { releaseSlots(); }

std::shared_ptr<ManagedObject> ManagedObject::create(const EntityDescription& entity) { return entity.instantiate(); }

void ManagedObject::initializeEntity(const EntityDescription& entity)
{
    // Leaves to-many relationships marked as not loaded, which the loop below then turns around: a
    // new object has no row to load them from, so empty is already the full answer.
    initializeSlots(entity, [](const AttributeDescription& attribute) { return attribute.defaultValue(); });
    for (auto& relation : m_relations)
        relation.manyLoaded = true;
}

// Destroys the slots and frees their block. Safe to repeat, since the pointers are reset at the
// end; initializeSlots calls it before it builds new ones.
void ManagedObject::releaseSlots()
{
    // The values start the block, even when there are none.
    if (!m_attributes.m_data)
        return;
    std::destroy_n(m_relations.m_data, m_relations.m_size);
    std::destroy_n(m_attributes.m_data, m_attributes.m_size);
    // Slots in the room behind the object belong to the object's own allocation and go with it; a
    // separate block is freed here.
    if (static_cast<void*>(m_attributes.m_data) != m_room)
        ::operator delete(static_cast<void*>(m_attributes.m_data));
    m_attributes = {};
    m_relations = {};
}

std::string ManagedObject::className() const
{
    return m_entity ? m_entity->managedObjectClassName() : "NSManagedObject";
}

// Reads the fault flag without firing it, so that printing an object loads nothing from the store.
std::string ManagedObject::description() const
{
    std::string out
        = "<" + className() + ": " + (m_entity ? m_entity->name() : "?") + " " + m_objectID.uriRepresentation();
    if (m_fault)
        out += " fault";
    return out + ">";
}

// An object outside any context has no queue to be held to, so it isn't checked.
void ManagedObject::checkAccess() const
{
    if (m_context)
        m_context->checkThread();
}

// Const, though it loads values, because readers are const and loading does not count as a change.
// A fault without a context stays one.
void ManagedObject::fireFault() const
{
    if (m_fault && m_context)
        m_context->fireFault(const_cast<ManagedObject&>(*this));
}

bool ManagedObject::isReadable() const
{
    fireFault();
    // A flag that still stands after the attempt means that the values did not arrive.
    return !m_fault && !m_unreachable;
}

// Brings a relationship to the state in which its slot can be read or changed. Without a context a
// to-one's key stays pending and a to-many is taken as it stands.
void ManagedObject::ensureLoaded(const RelationshipDescription& relationship) const
{
    fireFault();
    auto& relation = m_relations[relationship.index()];
    if (!relationship.isToMany()) {
        if (relation.pendingKey && m_context) {
            int64_t key = relation.pendingKey;
            // Cleared before the lookup, so a read that comes back here meanwhile doesn't start it
            // again. If no object is found, the to-one is null from now on and the key isn't tried
            // again. The slot is set directly, without noteChanged, because resolving a key is no
            // change to save.
            relation.pendingKey = 0;
            auto destination = m_context->objectForKey(relationship.destination(), m_objectID.storeToken(), key);
            relation.one.set(destination, relationship.retainsDestination());
        }
        return;
    }
    if (!relation.manyLoaded && m_context)
        m_context->loadToMany(const_cast<ManagedObject&>(*this), relationship);
}

// The result holds the destination strongly even if the relationship does not; it is null when a
// weakly held one has gone.
std::shared_ptr<ManagedObject> ManagedObject::oneValue(const RelationshipDescription& relationship) const
{
    ensureLoaded(relationship);
    return m_relations[relationship.index()].one.get();
}

bool ManagedObject::manyContains(const RelationshipDescription& relationship, const ManagedObject* object) const
{
    ensureLoaded(relationship);
    return m_relations[relationship.index()].many.contains(object);
}

// Slots are numbered with attributes first: with 5 attributes, the relationship of index 2 has
// slot 7. The generation moves on with each change, so values derived earlier can be told to be
// out of date.
void ManagedObject::noteChanged(size_t slot)
{
    ++m_valuesGeneration;
    m_changed.set(slot);
    m_hasChanges = true;
    if (m_context)
        m_context->noteDirty(this);
}

// The reference points into the object's slots, so it must not be used after the object is gone.
const ns::Value& ManagedObject::value(const AttributeDescription& attribute) const
{
    checkAccess();
    fireFault();
    return m_attributes[attribute.index()];
}

void ManagedObject::setValue(const AttributeDescription& attribute, ns::Value value)
{
    checkAccess();
    // Fires first, so that the comparison below is with the stored value and not with what a fault
    // happens to hold.
    fireFault();
    // Coerced before the comparison, so that like is compared with like and the slot keeps the
    // attribute's type.
    auto coerced = attribute.coerce(std::move(value));
    auto& slot = m_attributes[attribute.index()];
    // Setting the value an attribute already has is not a change (and does not make a save write).
    if (slot.kind() == coerced.kind() && slot == coerced)
        return;
    slot = std::move(coerced);
    noteChanged(attribute.index());
}

ns::Value ManagedObject::value(std::string_view key) const
{
    if (!m_entity)
        return {};
    // Attributes are looked up before relationships, here and in the setter.
    if (auto* attribute = m_entity->attribute(key))
        return value(*attribute);
    if (auto* relationship = m_entity->relationship(key)) {
        checkAccess();
        if (!relationship->isToMany())
            return ns::Value(oneValue(*relationship));
        ns::Array array;
        for (auto& object : objects(key))
            array.push_back(ns::Value(object));
        return ns::Value(std::move(array));
    }
    return {};
}

void ManagedObject::setValue(std::string_view key, ns::Value value)
{
    if (!m_entity)
        return;
    if (auto* attribute = m_entity->attribute(key))
        return setValue(*attribute, std::move(value));
    auto* relationship = m_entity->relationship(key);
    if (!relationship)
        return;
    checkAccess();
    if (!relationship->isToMany()) {
        setOne(*relationship, value.objectAs<ManagedObject>());
        return;
    }
    std::vector<std::shared_ptr<ManagedObject>> objects;
    // Elements that are not managed objects are left out. The rest replace the whole relationship,
    // so an array without any such object empties it.
    for (auto& element : value.array()) {
        if (auto object = element.objectAs<ManagedObject>())
            objects.push_back(std::move(object));
    }
    setMany(*relationship, objects);
}

ns::Value ManagedObject::valueForKey(std::string_view key) const { return value(key); }

// Takes one key at a time: for "a.b" the dot is at 1, "a" is read from this object, two characters
// are dropped, and "b" is read from the object found. The last key has no dot, and its value is
// returned whatever its kind.
ns::Value ManagedObject::valueForKeyPath(std::string_view keyPath) const
{
    const ManagedObject* current = this;
    std::shared_ptr<ManagedObject> hold;
    while (true) {
        size_t dot = keyPath.find('.');
        auto value = current->valueForKey(keyPath.substr(0, dot));
        if (dot == std::string_view::npos)
            return value;
        // Keeps the object alive while the next key is read from it; a weakly held destination
        // might otherwise go in between.
        hold = value.objectAs<ManagedObject>();
        if (!hold)
            return {};
        current = hold.get();
        keyPath.remove_prefix(dot + 1);
    }
}

// Goes through value(), so the access check and the fault apply to the typed readers too. Null
// means that the key names no attribute, not that the value is null.
const ns::Value* ManagedObject::storedValue(std::string_view key) const
{
    auto* attribute = m_entity ? m_entity->attribute(key) : nullptr;
    return attribute ? &value(*attribute) : nullptr;
}

// The typed readers read an attribute where it is kept rather than from a copy; other keys read
// as value() answers them.
std::string ManagedObject::stringValue(std::string_view key) const
{
    // A value of another kind reads as an empty string; it is not converted to text. dataValue
    // follows the same rule.
    if (auto* stored = storedValue(key))
        return stored->isString() ? stored->string() : std::string();
    auto v = value(key);
    return v.isString() ? v.string() : std::string();
}

int64_t ManagedObject::integerValue(std::string_view key) const
{
    if (auto* stored = storedValue(key))
        return stored->integerValue();
    return value(key).integerValue();
}

bool ManagedObject::boolValue(std::string_view key) const
{
    if (auto* stored = storedValue(key))
        return stored->boolValue();
    return value(key).boolValue();
}

double ManagedObject::doubleValue(std::string_view key) const
{
    if (auto* stored = storedValue(key))
        return stored->doubleValue();
    return value(key).doubleValue();
}

// An attribute that holds no date answers nullopt, so a missing date can't be mistaken for a real
// one.
std::optional<ns::Date> ManagedObject::dateValue(std::string_view key) const
{
    if (auto* stored = storedValue(key)) {
        if (!stored->isDate())
            return std::nullopt;
        return stored->date();
    }
    auto v = value(key);
    if (!v.isDate())
        return std::nullopt;
    return v.date();
}

ns::Data ManagedObject::dataValue(std::string_view key) const
{
    if (auto* stored = storedValue(key))
        return stored->isData() ? stored->data() : ns::Data();
    auto v = value(key);
    return v.isData() ? v.data() : ns::Data();
}

std::shared_ptr<ManagedObject> ManagedObject::object(std::string_view key) const
{
    auto* relationship = m_entity ? m_entity->relationship(key) : nullptr;
    // A to-many key answers null here, just as an unknown one does.
    if (!relationship || relationship->isToMany())
        return nullptr;
    checkAccess();
    return oneValue(*relationship);
}

void ManagedObject::setObject(std::string_view key, const std::shared_ptr<ManagedObject>& object)
{
    auto* relationship = m_entity ? m_entity->relationship(key) : nullptr;
    if (!relationship || relationship->isToMany())
        return;
    checkAccess();
    setOne(*relationship, object);
}

// Answers a snapshot of strong references, so the caller may add or remove while walking it. Holes
// and destinations that are gone are skipped, and the order is that of adding.
std::vector<std::shared_ptr<ManagedObject>> ManagedObject::objects(std::string_view key) const
{
    std::vector<std::shared_ptr<ManagedObject>> result;
    auto* relationship = m_entity ? m_entity->relationship(key) : nullptr;
    if (!relationship || !relationship->isToMany())
        return result;
    checkAccess();
    ensureLoaded(*relationship);
    auto& many = m_relations[relationship->index()].many;
    result.reserve(many.capacityUsed());
    for (auto& ref : many) {
        if (auto object = ref.get())
            result.push_back(std::move(object));
    }
    return result;
}

// Counts by collecting the objects, since capacityUsed() includes holes and destinations that are
// gone. It costs as much as reading the relationship.
size_t ManagedObject::countOf(std::string_view key) const { return objects(key).size(); }

void ManagedObject::addObject(std::string_view key, const std::shared_ptr<ManagedObject>& object)
{
    auto* relationship = m_entity ? m_entity->relationship(key) : nullptr;
    // Entities are compared by address, so the object's entity must be the very description the
    // relationship names.
    if (!relationship || !relationship->isToMany() || !object || &object->entity() != &relationship->destination())
        return;
    checkAccess();
    addMany(*relationship, object);
}

void ManagedObject::removeObject(std::string_view key, const std::shared_ptr<ManagedObject>& object)
{
    auto* relationship = m_entity ? m_entity->relationship(key) : nullptr;
    // The entity isn't checked here, because removeMany ignores an object that is not in the
    // relationship.
    if (!relationship || !relationship->isToMany() || !object)
        return;
    checkAccess();
    removeMany(*relationship, object);
}

void ManagedObject::setObjects(std::string_view key, const std::vector<std::shared_ptr<ManagedObject>>& objects)
{
    auto* relationship = m_entity ? m_entity->relationship(key) : nullptr;
    if (!relationship || !relationship->isToMany())
        return;
    checkAccess();
    setMany(*relationship, objects);
}

void ManagedObject::primitiveSetOne(
    const RelationshipDescription& relationship, const std::shared_ptr<ManagedObject>& object)
{
    // Loading comes before setting: a key still pending would be resolved at the next read and put
    // the old destination back over the new one.
    ensureLoaded(relationship);
    auto& relation = m_relations[relationship.index()];
    if (relation.one.raw() == object.get())
        return;
    relation.one.set(object, relationship.retainsDestination());
    noteChanged(m_entity->attributes().size() + relationship.index());
}

// manyContains loads the relationship and rules out the duplicate that ToMany::add would not
// notice.
void ManagedObject::primitiveAddMany(
    const RelationshipDescription& relationship, const std::shared_ptr<ManagedObject>& object)
{
    if (manyContains(relationship, object.get()))
        return;
    m_relations[relationship.index()].many.add(object, relationship.retainsDestination());
    noteChanged(m_entity->attributes().size() + relationship.index());
}

void ManagedObject::primitiveRemoveMany(const RelationshipDescription& relationship, const ManagedObject* object)
{
    ensureLoaded(relationship);
    // Removing what isn't there marks no change, so the object is not written for it.
    if (!m_relations[relationship.index()].many.remove(object))
        return;
    noteChanged(m_entity->attributes().size() + relationship.index());
}

// Sets a to-one and repairs up to three other objects. With A linked to X and B to Y, one to one,
// setting Y on A makes X forget A, B forget Y and Y point to A, before A itself points to Y.
void ManagedObject::setOne(const RelationshipDescription& relationship, const std::shared_ptr<ManagedObject>& object)
{
    if (object && &object->entity() != &relationship.destination())
        return;
    auto current = oneValue(relationship);
    if (current == object)
        return;
    // Needs the object to be held by a shared_ptr already, or shared_from_this throws.
    auto self = std::static_pointer_cast<ManagedObject>(shared_from_this());
    if (auto* inverse = relationship.inverse()) {
        if (current) {
            // The old destination lets go of this object. A to-one inverse is cleared only while
            // it still points here, so a link it has to another object is left alone.
            if (inverse->isToMany())
                current->primitiveRemoveMany(*inverse, this);
            else if (current->oneValue(*inverse).get() == this)
                current->primitiveSetOne(*inverse, nullptr);
        }
        if (object) {
            if (inverse->isToMany()) {
                object->primitiveAddMany(*inverse, self);
            } else {
                // One-to-one: the destination's former partner loses it.
                auto previous = object->oneValue(*inverse);
                if (previous && previous.get() != this)
                    previous->primitiveSetOne(relationship, nullptr);
                object->primitiveSetOne(*inverse, self);
            }
        }
    }
    // This object's own end comes last, and is the one step taken when the relationship has no
    // inverse.
    primitiveSetOne(relationship, object);
}

// Adding to a to-many whose inverse is a to-one moves the object: if T is in P and is added to Q,
// P drops T, T points to Q, and then Q lists T.
void ManagedObject::addMany(const RelationshipDescription& relationship, const std::shared_ptr<ManagedObject>& object)
{
    if (manyContains(relationship, object.get()))
        return;
    auto self = std::static_pointer_cast<ManagedObject>(shared_from_this());
    if (auto* inverse = relationship.inverse()) {
        if (inverse->isToMany()) {
            object->primitiveAddMany(*inverse, self);
        } else {
            auto previous = object->oneValue(*inverse);
            if (previous && previous.get() != this)
                previous->primitiveRemoveMany(relationship, object.get());
            // A to-one holds one owner, so this replaces the former one, whose list has just
            // dropped the object.
            object->primitiveSetOne(*inverse, self);
        }
    }
    primitiveAddMany(relationship, object);
}

// Clears the other end first, then this one. An object that isn't in the relationship changes
// neither.
void ManagedObject::removeMany(
    const RelationshipDescription& relationship, const std::shared_ptr<ManagedObject>& object)
{
    if (!manyContains(relationship, object.get()))
        return;
    if (auto* inverse = relationship.inverse()) {
        if (inverse->isToMany())
            object->primitiveRemoveMany(*inverse, this);
        else if (object->oneValue(*inverse).get() == this)
            object->primitiveSetOne(*inverse, nullptr);
    }
    primitiveRemoveMany(relationship, object.get());
}

// Changes just the difference: going from A, B to B, C removes A, leaves B in its place and adds
// C. The same set again marks nothing as changed. The search is linear for each current object, so
// the cost grows with the product of the two sizes.
void ManagedObject::setMany(
    const RelationshipDescription& relationship, const std::vector<std::shared_ptr<ManagedObject>>& objects)
{
    ensureLoaded(relationship);
    // A copy, because removeMany may compact the list and so can't run while the list itself is
    // walked. The copy also keeps the removed objects alive until the end.
    std::vector<std::shared_ptr<ManagedObject>> current;
    for (auto& ref : m_relations[relationship.index()].many) {
        if (auto object = ref.get())
            current.push_back(std::move(object));
    }
    for (auto& object : current) {
        if (std::find(objects.begin(), objects.end(), object) == objects.end())
            removeMany(relationship, object);
    }
    for (auto& object : objects) {
        // Null objects and those of another entity are skipped without a word, while the others
        // are still added. One given twice is added once.
        if (object && &object->entity() == &relationship.destination())
            addMany(relationship, object);
    }
}

// Answers the current values of the changed properties, not those they had before.
ns::Dictionary ManagedObject::changedValues() const
{
    ns::Dictionary changes;
    if (!m_entity)
        return changes;
    for (auto& attribute : m_entity->attributes()) {
        if (m_changed[attribute.index()])
            changes.set(attribute.name(), m_attributes[attribute.index()]);
    }
    for (auto& relationship : m_entity->relationships()) {
        // Relationship flags follow those of the attributes, hence the offset. The value is read
        // by name, which may resolve a destination that isn't loaded yet.
        if (m_changed[m_entity->attributes().size() + relationship.index()])
            changes.set(relationship.name(), value(relationship.name()));
    }
    return changes;
}

// Puts attributes back to their defaults and empties the relationships. It needs an entity, and
// leaves the fault flag and the change flags to the caller.
void ManagedObject::clearValues()
{
    ++m_valuesGeneration;
    for (auto& attribute : m_entity->attributes()) {
        auto& value = m_attributes[attribute.index()];
        auto& fallback = attribute.defaultValue();
        // Skips the assignment when both are null.
        if (!value.isNull() || !fallback.isNull())
            value = fallback;
    }
    for (auto& relation : m_relations) {
        relation.one.clear();
        relation.pendingKey = 0;
        relation.many.clear();
        // Unlike in a new object, empty here means unknown, so the next read asks the context to
        // load the relationship.
        relation.manyLoaded = false;
    }
}

// Forgets what there was to save but keeps the values, which is why the generation doesn't move.
void ManagedObject::clearChanges()
{
    m_changed.clear();
    m_hasChanges = false;
    m_inserted = false;
    m_deleted = false;
}

} // namespace cd
