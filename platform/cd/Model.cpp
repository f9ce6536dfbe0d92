/*
 * Turns a model described by names into one that can be used. Entities first collect attributes
 * and relationships whose destinations and inverses are plain strings; finish() then resolves
 * those strings to pointers, picks the storage for relationships, and computes the version hash,
 * in passes that build on each other. Property lookups answer null until finish() has filled the
 * name index. A finished entity also creates its objects, through a factory, a registered class or
 * the plain base object. A process-wide table behind one mutex maps model names to builders and
 * keeps the models they produced.
 */
#include "cd/Model.h"

#include "cd/Errors.h"
#include "cd/ManagedObject.h"
#include "ns/Object.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace cd {

// Converts between kinds of number only. Anything that isn't a number comes back unchanged, so a
// string given to an Integer attribute stays a string and is left for accepts() to refuse.
ns::Value AttributeDescription::coerce(ns::Value value) const
{
    if (value.isNull())
        return value;
    switch (m_type) {
    case AttributeType::Integer:
        if (value.isNumber() && !value.isInteger())
            return ns::Value(static_cast<long long>(value.integerValue()));
        return value;
    case AttributeType::Boolean:
        if (value.isNumber() && !value.isBool())
            return ns::Value(value.boolValue());
        return value;
    case AttributeType::Real:
        if (value.isNumber() && !value.isReal())
            return ns::Value(value.doubleValue());
        return value;
    case AttributeType::String:
    case AttributeType::Date:
    case AttributeType::Binary:
        return value;
    }
    return value;
}

// Checks the exact kind without converting, so an integer offered to a Real attribute passes only
// after coerce() has turned it into a real. Null passes for each type; whether a value is required
// isn't decided here.
bool AttributeDescription::accepts(const ns::Value& value) const
{
    if (value.isNull())
        return true;
    switch (m_type) {
    case AttributeType::Integer:
        return value.isInteger();
    case AttributeType::Boolean:
        return value.isBool();
    case AttributeType::Real:
        return value.isReal();
    case AttributeType::String:
        return value.isString();
    case AttributeType::Date:
        return value.isDate();
    case AttributeType::Binary:
        return value.isData();
    }
    return false;
}

// An empty class name falls back to the entity name. It is read from m_name because the parameter
// has already been moved from, which relies on m_name being initialized first.
EntityDescription::EntityDescription(std::string name, std::string className)
    : m_name(std::move(name))
    , m_className(className.empty() ? m_name : std::move(className))
{
}

namespace {
    // An entity of a handful of properties finds a name faster by comparing it with each (lengths
    // first) than by hashing it.
    constexpr size_t kScannedProperties = 16;
} // namespace

const AttributeDescription* EntityDescription::attribute(std::string_view name) const
{
    // Names are known once the model is finished.
    if (m_propertyIndex.empty())
        return nullptr;
    // Attributes and relationships are measured separately: with 20 attributes and 3
    // relationships, attribute names go through the index while relationship names are still
    // scanned.
    if (m_attributes.size() <= kScannedProperties) {
        for (auto& attribute : m_attributes) {
            if (attribute.name() == name)
                return &attribute;
        }
        return nullptr;
    }
    auto it = m_propertyIndex.find(name);
    // The index holds both kinds of property. Zero and above is a position in m_attributes; a
    // negative entry means the name belongs to a relationship.
    if (it == m_propertyIndex.end() || it->second < 0)
        return nullptr;
    return &m_attributes[it->second];
}

const RelationshipDescription* EntityDescription::relationship(std::string_view name) const
{
    if (m_propertyIndex.empty())
        return nullptr;
    if (m_relationships.size() <= kScannedProperties) {
        for (auto& relationship : m_relationships) {
            if (relationship.name() == name)
                return &relationship;
        }
        return nullptr;
    }
    auto it = m_propertyIndex.find(name);
    if (it == m_propertyIndex.end() || it->second >= 0)
        return nullptr;
    // Undoes the encoding made in finish(): position 0 is stored as -1 and position 2 as -3, and
    // -1 - (-3) gives 2 again. The offset of one keeps relationship 0 apart from attribute 0.
    return &m_relationships[-1 - it->second];
}

EntityDescription& EntityDescription::addAttribute(
    std::string name, AttributeType type, AttributeOptions options, ns::Value defaultValue)
{
    AttributeDescription attribute;
    attribute.m_name = std::move(name);
    attribute.m_type = type;
    attribute.m_options = options;
    // The type must be set before this call, since coerce() switches on m_type. A default of
    // integer 1 on a Boolean attribute is therefore stored as a boolean.
    attribute.m_defaultValue = attribute.coerce(std::move(defaultValue));
    m_attributes.push_back(std::move(attribute));
    return *this;
}

EntityDescription& EntityDescription::addToOne(
    std::string name, std::string destination, std::string inverse, RelationshipOptions options)
{
    RelationshipDescription relationship;
    relationship.m_name = std::move(name);
    relationship.m_destinationName = std::move(destination);
    relationship.m_inverseName = std::move(inverse);
    relationship.m_toMany = false;
    relationship.m_options = options;
    m_relationships.push_back(std::move(relationship));
    return *this;
}

EntityDescription& EntityDescription::addToMany(
    std::string name, std::string destination, std::string inverse, RelationshipOptions options)
{
    addToOne(std::move(name), std::move(destination), std::move(inverse), options);
    // addToOne() has just appended the relationship, so back() is the one to turn into a to-many.
    m_relationships.back().m_toMany = true;
    return *this;
}

EntityDescription& EntityDescription::setFactory(Factory factory)
{
    m_factory = std::move(factory);
    // makeObject() tries the room factory first, so it has to be cleared or the factory set here
    // would never be called.
    m_roomFactory = nullptr;
    return *this;
}

// The entity is attached after construction, whichever way the object was made. The object is
// dereferenced unchecked, so a room factory must not return null.
std::shared_ptr<ManagedObject> EntityDescription::instantiate() const
{
    auto object = makeObject();
    object->initializeEntity(*this);
    return object;
}

// Tries the room factory, then the plain factory, then the class registered under m_className. If
// a plain factory or the class yields nothing, or the class creates something that isn't a
// ManagedObject, a base ManagedObject is made instead.
std::shared_ptr<ManagedObject> EntityDescription::makeObject() const
{
    if (m_roomFactory)
        return m_roomFactory(ManagedObject::slotBytes(*this));
    std::shared_ptr<ManagedObject> object;
    if (m_factory) {
        object = m_factory();
    } else {
        // A class that was found is cached for good. The acquire here pairs with the release store
        // below, so a thread that sees the pointer also sees what was written before it was
        // published.
        auto* cls = m_registeredClass.load(std::memory_order_acquire);
        if (!cls) {
            // The count is read before the lookup. If a class is registered between the two, the
            // older count is remembered as the miss and the next call searches again; reading it
            // afterwards could hide that class until another registration.
            uint64_t registrations = ns::classRegistrations();
            // A failed lookup is repeated only once the registration count has changed. Relaxed
            // order is enough because a stale count costs at most an extra lookup or one more
            // fallback object.
            if (m_missingSince.load(std::memory_order_relaxed) != registrations) {
                cls = ns::classFromString(m_className);
                if (cls)
                    m_registeredClass.store(cls, std::memory_order_release);
                else
                    m_missingSince.store(registrations, std::memory_order_relaxed);
            }
        }
        if (cls && cls->create)
            object = std::dynamic_pointer_cast<ManagedObject>(cls->create());
    }
    if (!object)
        object = makeObjectWithRoom<ManagedObject>(ManagedObject::slotBytes(*this));
    return object;
}

Model::Model(std::string name)
    : m_name(std::move(name))
{
}

// The constructor is private, so std::make_shared could not reach it.
std::shared_ptr<Model> Model::create(std::string name) { return std::shared_ptr<Model>(new Model(std::move(name))); }

namespace {

    struct NamedModels {
        std::mutex lock; // Guards: builders and models.
        std::map<std::string, std::function<std::shared_ptr<Model>()>, std::less<>> builders;
        std::map<std::string, std::shared_ptr<const Model>, std::less<>> models;
    };

    NamedModels& namedModels()
    {
        // Never deleted, so code running during static destruction still finds a live lock and
        // maps.
        static NamedModels* s_models = new NamedModels;
        return *s_models;
    }

    // FNV-1a, 64 bits: the version digest only has to tell models apart, not resist anyone.
    uint64_t fnv1a(std::string_view text)
    {
        uint64_t hash = 0xcbf29ce484222325ull;
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 0x100000001b3ull;
        }
        return hash;
    }

    // A strict order by source entity name, then by relationship name. Both ends of a pair can ask
    // it and get opposite answers, which lets each decide its role alone. Sources must already be
    // set by finish().
    bool precedes(const RelationshipDescription& a, const RelationshipDescription& b)
    {
        if (a.source().name() != b.source().name())
            return a.source().name() < b.source().name();
        return a.name() < b.name();
    }

} // namespace

void Model::registerNamed(std::string name, std::function<std::shared_ptr<Model>()> builder)
{
    auto& named = namedModels();
    std::lock_guard guard(named.lock);
    // Dropping the model built earlier makes the next lookup run the new builder. Callers still
    // holding the old model keep it alive through their own pointer. This comes before the name is
    // moved away below.
    named.models.erase(name);
    named.builders[std::move(name)] = std::move(builder);
}

std::shared_ptr<const Model> Model::named(std::string_view name)
{
    auto& named = namedModels();
    std::lock_guard guard(named.lock);
    if (auto it = named.models.find(name); it != named.models.end())
        return it->second;
    auto builder = named.builders.find(name);
    if (builder == named.builders.end())
        return nullptr;
    // The builder runs with the lock held, so it must not call named() or registerNamed() itself.
    // In return, two threads asking for the same name at once get one model, built once.
    auto model = builder->second();
    if (!model)
        return nullptr;
    if (!model->isFinished()) {
        auto finished = model->finish();
        if (finished.isError()) {
            std::fprintf(
                stderr, "cd: model %s: %s\n", model->name().c_str(), finished.error().localizedDescription().c_str());
            // Failures aren't remembered: a null model or a failed finish() leaves the table as it
            // was, and the next lookup runs the builder again.
            return nullptr;
        }
    }
    named.models.emplace(std::string(name), model);
    return model;
}

EntityDescription& Model::addEntity(std::string name, std::string className)
{
    // Entities are held by pointer, so the reference returned here, and the entity pointers kept
    // by relationships, stay valid as the vector grows.
    m_entities.push_back(
        std::unique_ptr<EntityDescription>(new EntityDescription(std::move(name), std::move(className))));
    auto& entity = *m_entities.back();
    entity.m_model = this;
    entity.m_index = m_entities.size() - 1;
    return entity;
}

// Returns the first entity with the name, which finish() relies on to detect duplicates.
const EntityDescription* Model::entity(std::string_view name) const
{
    for (auto& entity : m_entities) {
        if (entity->name() == name)
            return entity.get();
    }
    return nullptr;
}

// Returns at the first error with m_finished still false, so a corrected model can be finished
// again. After success, further calls do nothing; properties added later would not be indexed, and
// could move the vectors that inverse pointers refer to.
ns::ErrorOr<void> Model::finish()
{
    if (m_finished)
        return {};
    auto fail = [&](const std::string& what) { return makeError(kCoreDataError, "Model " + m_name + ": " + what); };
    auto validName = [](const std::string& name) {
        return !name.empty() && name[0] != '_' && name.find('"') == std::string::npos;
    };

    for (auto& entity : m_entities) {
        // Underscores are barred from entity names because join tables are named
        // entity_relationship. Only the first underscore can then be the separator: A_b_c is
        // relationship b_c of entity A.
        if (!validName(entity->name()) || entity->name().find('_') != std::string::npos)
            return fail("invalid entity name \"" + entity->name() + "\"");
        // With two entities of one name the lookup yields the first, so the second doesn't find
        // itself and is reported.
        if (this->entity(entity->name()) != entity.get())
            return fail("duplicate entity " + entity->name());
        // Clears what an earlier failed attempt left behind; otherwise its names would count as
        // duplicates now.
        entity->m_propertyIndex.clear();
        entity->m_defaultValues.clear();
        for (auto& attribute : entity->m_attributes)
            entity->m_defaultValues.push_back(attribute.defaultValue());
        for (size_t i = 0; i < entity->m_attributes.size(); ++i) {
            auto& attribute = entity->m_attributes[i];
            attribute.m_index = i;
            if (!validName(attribute.name()) || !entity->m_propertyIndex.emplace(attribute.name(), int(i)).second)
                return fail("invalid or duplicate property " + entity->name() + "." + attribute.name());
        }
        for (size_t i = 0; i < entity->m_relationships.size(); ++i) {
            auto& relationship = entity->m_relationships[i];
            relationship.m_index = i;
            relationship.m_source = entity.get();
            // Relationships share the index with attributes, so a relationship named like an
            // attribute of the same entity fails to insert and is rejected.
            if (!validName(relationship.name())
                || !entity->m_propertyIndex.emplace(relationship.name(), -1 - int(i)).second)
                return fail("invalid or duplicate property " + entity->name() + "." + relationship.name());
            relationship.m_destination = this->entity(relationship.m_destinationName);
            if (!relationship.m_destination)
                return fail(entity->name() + "." + relationship.name() + " names an unknown entity "
                    + relationship.m_destinationName);
        }
    }
    // Needs the first pass complete for all entities: relationship() answers from the name index,
    // and the destination may be declared later in the model.
    for (auto& entity : m_entities) {
        for (auto& relationship : entity->m_relationships) {
            relationship.m_inverse = nullptr;
            if (relationship.m_inverseName.empty())
                continue;
            auto* inverse = relationship.m_destination->relationship(relationship.m_inverseName);
            // The match must hold both ways. If Book.author names Author.books as its inverse,
            // then Author.books must name author and point back at Book.
            if (!inverse || inverse->m_inverseName != relationship.name() || inverse->m_destination != entity.get())
                return fail(entity->name() + "." + relationship.name() + " and its inverse "
                    + relationship.m_inverseName + " do not name each other");
            relationship.m_inverse = inverse;
        }
    }
    for (auto& entity : m_entities) {
        for (auto& relationship : entity->m_relationships) {
            auto* inverse = relationship.m_inverse;
            // A to-one keeps the key on its own side. A to-many with a to-one inverse reuses that
            // inverse's key, as Author.books does with Book.author. A to-many without an inverse,
            // or facing another to-many, needs a join table.
            if (!relationship.m_toMany) {
                relationship.m_storage = RelationshipDescription::Storage::ForeignKey;
            } else if (inverse && !inverse->m_toMany) {
                relationship.m_storage = RelationshipDescription::Storage::InverseForeignKey;
            } else {
                relationship.m_storage = RelationshipDescription::Storage::JoinTable;
                bool owner = !inverse || precedes(relationship, *inverse);
                relationship.m_joinTableOwner = owner;
                // Both ends compute the same table name, taken from the owner. For Post.tags and
                // Tag.posts, Post sorts first, so both use Post_tags and only Post.tags is marked
                // as owner.
                relationship.m_joinTable = owner ? entity->name() + "_" + relationship.name()
                                                 : inverse->source().name() + "_" + inverse->name();
            }
            // One end of each pair of inverses holds the other weakly; the context keeps every
            // object it knows alive, so this only matters for objects outside a context.
            if (!inverse) {
                relationship.m_retainsDestination = true;
            } else if (relationship.m_toMany != inverse->m_toMany) {
                // In a one-to-many pair the to-many end retains: Author.books holds its books
                // strongly and Book.author points back weakly, so the two don't keep each other
                // alive.
                relationship.m_retainsDestination = relationship.m_toMany;
            } else if (!relationship.m_toMany
                && (relationship.deleteRule() == DeleteRule::Cascade)
                    != (inverse->deleteRule() == DeleteRule::Cascade)) {
                // Between two to-ones where just one cascades deletion, the cascading end retains
                // the other. Remaining pairs are settled by name order.
                relationship.m_retainsDestination = relationship.deleteRule() == DeleteRule::Cascade;
            } else {
                relationship.m_retainsDestination = precedes(relationship, *inverse);
            }
        }
    }

    // The text follows declaration order, so reordering entities or properties changes the hash
    // too. A to-many contributes, for example, R:books:Book:author*; while default values, class
    // names and delete rules are left out and can change without affecting it.
    std::string canonical;
    for (auto& entity : m_entities) {
        canonical += "E:" + entity->name() + ";";
        for (auto& attribute : entity->m_attributes) {
            if (attribute.isTransient())
                continue;
            canonical += "A:" + attribute.name() + ":" + std::to_string(int(attribute.type())) + ";";
        }
        for (auto& relationship : entity->m_relationships)
            canonical += "R:" + relationship.name() + ":" + relationship.m_destinationName + ":"
                + relationship.m_inverseName + (relationship.m_toMany ? "*" : "1") + ";";
    }
    // Sixteen hex digits plus the terminator; zero padding keeps the length the same for small
    // hashes.
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a(canonical)));
    m_versionHash = digest;
    m_finished = true;
    return {};
}

} // namespace cd
