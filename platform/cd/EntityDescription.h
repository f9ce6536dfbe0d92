#pragma once

#include "cd/Forward.h"
#include "ns/Value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ns {
struct Class;
}

namespace cd {

enum class AttributeType : uint8_t { Integer, Boolean, Real, String, Date, Binary };

enum class DeleteRule : uint8_t {
    NoAction, // leave the other end alone
    Nullify, // take the deleted object out of the other end
    Cascade, // delete the destination objects too
    Deny, // refuse to save while destination objects remain
};

struct AttributeOptions {
    bool optional = true;
    // Kept in the object only: never stored, never fetched.
    bool transient = false;
    bool indexed = false;
};

class AttributeDescription {
public:
    const std::string& name() const { return m_name; }
    AttributeType type() const { return m_type; }
    bool isOptional() const { return m_options.optional; }
    bool isTransient() const { return m_options.transient; }
    bool isIndexed() const { return m_options.indexed; }
    const ns::Value& defaultValue() const { return m_defaultValue; }
    // Position among the entity's attributes; also the slot of the value in a managed object.
    size_t index() const { return m_index; }

    // Brings a value to the attribute's kind: numbers convert between integer, boolean and real;
    // a value of another kind stays as it is (and fails validation on save).
    ns::Value coerce(ns::Value) const;
    bool accepts(const ns::Value&) const;

private:
    friend class EntityDescription;
    friend class Model;
    std::string m_name;
    AttributeType m_type { AttributeType::String };
    AttributeOptions m_options;
    ns::Value m_defaultValue;
    size_t m_index { 0 };
};

struct RelationshipOptions {
    DeleteRule deleteRule = DeleteRule::Nullify;
    bool optional = true;
};

class RelationshipDescription {
public:
    // How the relationship lives in the store.
    enum class Storage : uint8_t {
        ForeignKey, // a column of this entity's table holds the destination's key (to-one)
        InverseForeignKey, // the destination's table holds this object's key (to-many with a to-one inverse)
        JoinTable, // rows of a join table (many-to-many, or to-many without inverse)
    };

    const std::string& name() const { return m_name; }
    bool isToMany() const { return m_toMany; }
    DeleteRule deleteRule() const { return m_options.deleteRule; }
    bool isOptional() const { return m_options.optional; }
    const EntityDescription& source() const { return *m_source; }
    const EntityDescription& destination() const { return *m_destination; }
    const RelationshipDescription* inverse() const { return m_inverse; }
    // Position among the entity's relationships.
    size_t index() const { return m_index; }

    Storage storage() const { return m_storage; }
    // Join tables: the table, and whether this side's key is in its "source" column.
    const std::string& joinTable() const { return m_joinTable; }
    bool isJoinTableOwner() const { return m_joinTableOwner; }
    // Whether the source object keeps its destinations alive. One end of every pair of inverses
    // holds the other weakly, so graphs that live outside a context do not keep themselves alive.
    bool retainsDestination() const { return m_retainsDestination; }

private:
    friend class EntityDescription;
    friend class Model;
    std::string m_name;
    std::string m_destinationName;
    std::string m_inverseName;
    bool m_toMany { false };
    RelationshipOptions m_options;
    const EntityDescription* m_source { nullptr };
    const EntityDescription* m_destination { nullptr };
    const RelationshipDescription* m_inverse { nullptr };
    size_t m_index { 0 };
    Storage m_storage { Storage::ForeignKey };
    std::string m_joinTable;
    bool m_joinTableOwner { true };
    bool m_retainsDestination { true };
};

template <typename T> std::shared_ptr<ManagedObject> makeObjectWithRoom(size_t room);

// An entity of a model: its attributes and relationships, and the C++ class its objects are made of.
class EntityDescription {
public:
    using Factory = std::function<std::shared_ptr<ManagedObject>()>;

    const std::string& name() const { return m_name; }
    // The class of the entity's objects: a class registered with ns::registerClass under this name
    // (or the factory given with setFactory); plain ManagedObject when neither exists.
    const std::string& managedObjectClassName() const { return m_className; }
    const Model& model() const { return *m_model; }
    // Position of the entity in its model.
    size_t index() const { return m_index; }

    const std::vector<AttributeDescription>& attributes() const { return m_attributes; }
    const std::vector<RelationshipDescription>& relationships() const { return m_relationships; }
    const AttributeDescription* attribute(std::string_view name) const;
    const RelationshipDescription* relationship(std::string_view name) const;

    // Building (before the model is finished).
    EntityDescription& addAttribute(
        std::string name, AttributeType, AttributeOptions = {}, ns::Value defaultValue = {});
    EntityDescription& addToOne(
        std::string name, std::string destination, std::string inverse, RelationshipOptions = {});
    EntityDescription& addToMany(
        std::string name, std::string destination, std::string inverse, RelationshipOptions = {});
    EntityDescription& setFactory(Factory);
    template <typename T> EntityDescription& setClass()
    {
        setFactory([] { return std::make_shared<T>(); });
        m_roomFactory = &makeObjectWithRoom<T>;
        return *this;
    }

    // Every attribute's default value, in attribute order (ready once the model is finished).
    const std::vector<ns::Value>& defaultValues() const { return m_defaultValues; }

    // A new object of the entity's class that belongs to no context.
    std::shared_ptr<ManagedObject> instantiate() const;

private:
    friend class Model;
    friend class SQLiteStore;
    EntityDescription(std::string name, std::string className);
    // An object of the entity's class whose slots are not made yet.
    std::shared_ptr<ManagedObject> makeObject() const;

    std::string m_name;
    std::string m_className;
    const Model* m_model { nullptr };
    size_t m_index { 0 };
    std::vector<AttributeDescription> m_attributes;
    std::vector<RelationshipDescription> m_relationships;
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };
    // >= 0 attribute, < 0 relationship (-1 - index)
    std::unordered_map<std::string, int, NameHash, std::equal_to<>> m_propertyIndex;
    Factory m_factory;
    // The class given with setClass, made with room for its slots.
    std::shared_ptr<ManagedObject> (*m_roomFactory)(size_t) { nullptr };
    // The registered class, looked up once (registrations are never taken back).
    mutable std::atomic<const ns::Class*> m_registeredClass { nullptr };
    // Entities of plain objects have no registered class: the registry is asked again only once
    // something new has been registered since it last answered nothing.
    mutable std::atomic<uint64_t> m_missingSince { UINT64_MAX };
    // Every attribute's default, in attribute order: what a new object starts from.
    std::vector<ns::Value> m_defaultValues;
};

} // namespace cd
