#pragma once

#include "cd/EntityDescription.h"
#include "cd/ObjectID.h"
#include "ns/Object.h"
#include "ns/Value.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace cd {

// An object of an entity. A subclass keeps its own in-memory state in plain members and reads and
// writes the entity's properties through the accessors below; it is made by the entity (factory or
// class registry), never directly, so that it is always held by a shared_ptr.
//
// An object belongs to at most one context and is used only on that context's queue. It may also
// live outside any context (made with create), linked to other such objects, until it is inserted.
//
// A fetched object may be a fault: its values are loaded from the store the first time one is read.
class ManagedObject : public ns::Object {
public:
    ManagedObject();
    ~ManagedObject() override;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    // A new object of the entity that belongs to no context yet.
    static std::shared_ptr<ManagedObject> create(const EntityDescription&);

    const EntityDescription& entity() const { return *m_entity; }
    Context* managedObjectContext() const { return m_context; }
    const ObjectID& objectID() const { return m_objectID; }

    bool isInserted() const { return m_inserted; }
    bool isUpdated() const { return m_hasChanges && !m_inserted && !m_deleted; }
    bool isDeleted() const { return m_deleted; }
    bool isFault() const { return m_fault; }
    // Loads a fault and answers whether the object's row could be read: false when the store cannot
    // read it or it is gone from its store. Whatever is written out of the object (archives,
    // copies) leaves out one that is not, rather than carrying it as a blank object.
    bool isReadable() const;
    bool hasChanges() const { return m_hasChanges || m_inserted || m_deleted; }

    // Values by key. A subclass may answer derived keys by overriding valueForKey (fetched-results
    // sections and in-memory filters and sorts read through it); stores only know stored properties.
    virtual ns::Value valueForKey(std::string_view key) const;
    // "course.veltrane.tableName": follows to-one relationships; nil anywhere on the way gives nil.
    ns::Value valueForKeyPath(std::string_view keyPath) const;

    // A property of the entity: an attribute's value, a to-one's object (or null), a to-many's objects
    // as an array. Unknown keys read as null.
    ns::Value value(std::string_view key) const;
    // Sets an attribute (the value is brought to the attribute's type), a to-one (an object value or
    // null) or a to-many (an array of objects). Unknown keys are ignored.
    void setValue(std::string_view key, ns::Value);
    // The attribute's stored value itself, without a copy: it reads what a later set writes.
    const ns::Value& value(const AttributeDescription&) const;
    void setValue(const AttributeDescription&, ns::Value);

    std::string stringValue(std::string_view key) const;
    int64_t integerValue(std::string_view key) const;
    bool boolValue(std::string_view key) const;
    double doubleValue(std::string_view key) const;
    std::optional<ns::Date> dateValue(std::string_view key) const;
    ns::Data dataValue(std::string_view key) const;

    // To-one relationships. Setting keeps the inverse in step on both old and new destinations.
    std::shared_ptr<ManagedObject> object(std::string_view key) const;
    template <typename T> std::shared_ptr<T> objectAs(std::string_view key) const
    {
        auto destination = object(key);
        // Destinations are mostly of exactly the class asked for, which takes no walk of the
        // class hierarchy to tell.
        if (const ManagedObject* found = destination.get(); found && typeid(*found) == typeid(T))
            return std::static_pointer_cast<T>(std::move(destination));
        return std::dynamic_pointer_cast<T>(std::move(destination));
    }
    void setObject(std::string_view key, const std::shared_ptr<ManagedObject>&);

    // To-many relationships: an unordered set, answered in a stable order.
    std::vector<std::shared_ptr<ManagedObject>> objects(std::string_view key) const;
    size_t countOf(std::string_view key) const;
    void addObject(std::string_view key, const std::shared_ptr<ManagedObject>&);
    void removeObject(std::string_view key, const std::shared_ptr<ManagedObject>&);
    void setObjects(std::string_view key, const std::vector<std::shared_ptr<ManagedObject>>&);

    // The changed properties since the last save or fetch, by name.
    ns::Dictionary changedValues() const;
    // Moves on whenever a property value of the object may have changed (set, loaded from the
    // store, merged, refreshed or let go) and when its ID changes. Whoever keeps what it derived
    // from an object can tell from it that nothing changed without reading the values again.
    uint64_t valuesGeneration() const { return m_valuesGeneration; }

    // Lifecycle hooks.
    // Once, when the object is first inserted into a context.
    virtual void awakeFromInsert() { }
    // When the object's values have been loaded from the store.
    virtual void awakeFromFetch() { }
    // When the object is deleted, before the delete rules run.
    virtual void prepareForDeletion() { }
    // During a save, before the object is written.
    virtual void willSave() { }
    virtual void willTurnIntoFault() { }
    // When the object has let go of its values (refresh, reset, after its deletion was saved).
    virtual void didTurnIntoFault() { }

    std::string className() const override;
    std::string description() const override;

private:
    template <typename T> friend std::shared_ptr<ManagedObject> makeObjectWithRoom(size_t);
    friend class Context;
    friend class EntityDescription;
    friend class SQLiteStore;
    friend struct SaveTransaction;

    // A destination held strongly, or weakly with its address beside it, so that asking which
    // object it is (the common case) takes no reference.
    struct Ref {
        std::shared_ptr<ManagedObject> strong;
        std::weak_ptr<ManagedObject> weak;
        ManagedObject* pointer { nullptr };
        std::shared_ptr<ManagedObject> get() const { return strong ? strong : weak.lock(); }
        ManagedObject* raw() const { return strong ? strong.get() : (weak.expired() ? nullptr : pointer); }
        void set(const std::shared_ptr<ManagedObject>& object, bool retain)
        {
            if (retain) {
                strong = object;
                weak.reset();
            } else {
                strong.reset();
                weak = object;
            }
            pointer = object.get();
        }
        void clear() { strong.reset(), weak.reset(), pointer = nullptr; }
    };
    // A to-many relationship's destinations in the order they were added, with a hash index
    // beside them, so that finding, adding and removing one costs the same whatever the size.
    // Removing leaves a hole (an empty Ref, which every reader skips) until holes are half the list.
    // An empty relationship (and every to-one's unused one) is a null pointer.
    class ToMany {
    public:
        using const_iterator = const Ref*;
        const_iterator begin() const { return m_state ? m_state->refs.data() : nullptr; }
        const_iterator end() const { return m_state ? m_state->refs.data() + m_state->refs.size() : nullptr; }
        size_t capacityUsed() const { return m_state ? m_state->refs.size() : 0; }

        bool contains(const ManagedObject*) const;
        // Adds a destination that is not there yet.
        void add(const std::shared_ptr<ManagedObject>&, bool retain);
        bool remove(const ManagedObject*);
        template <typename Predicate> void removeIf(Predicate predicate)
        {
            if (!m_state)
                return;
            for (auto& ref : m_state->refs) {
                if (auto* object = ref.raw(); object && predicate(object))
                    removeKeepingPlaces(object);
            }
            compactIfSparse();
        }
        void clear() { m_state.reset(); }

    private:
        // Small relationships go without an index.
        static constexpr size_t kIndexedFrom = 8;
        using Index = std::unordered_map<const ManagedObject*, size_t>;
        struct State {
            std::vector<Ref> refs;
            std::unique_ptr<Index> index;
            size_t holes { 0 };
        };

        size_t find(const ManagedObject*) const;
        bool removeKeepingPlaces(const ManagedObject*);
        void compactIfSparse();
        void buildIndex();

        std::unique_ptr<State> m_state;
    };
    struct Relation {
        Ref one;
        int64_t pendingKey { 0 }; // a to-one read from the store and not resolved to an object yet
        bool manyLoaded { false };
        ToMany many;
    };

    // An object's attribute values and relationship slots: two runs of one allocation, made once
    // the entity is known.
    template <typename T> class Slots {
    public:
        T* begin() const { return m_data; }
        T* end() const { return m_data + m_size; }
        size_t size() const { return m_size; }
        T& operator[](size_t index) const { return m_data[index]; }

    private:
        friend class ManagedObject;
        T* m_data { nullptr };
        size_t m_size { 0 };
    };

    // Every attribute starts from its default, every relationship as known and empty.
    void initializeEntity(const EntityDescription&);
    // Makes the slots of the entity: each attribute's value is `valueFor(attribute)`, asked in
    // attribute order, and every relationship starts not loaded.
    template <typename ValueFor> void initializeSlots(const EntityDescription&, ValueFor&& valueFor);
    void releaseSlots();
    // The bytes the slots of the entity's objects take.
    static size_t slotBytes(const EntityDescription& entity)
    {
        return entity.attributes().size() * sizeof(ns::Value) + entity.relationships().size() * sizeof(Relation);
    }
    void checkAccess() const;
    void fireFault() const;
    // The attribute's stored value, or null when the key names no attribute.
    const ns::Value* storedValue(std::string_view key) const;
    void ensureLoaded(const RelationshipDescription&) const;
    std::shared_ptr<ManagedObject> oneValue(const RelationshipDescription&) const;
    bool manyContains(const RelationshipDescription&, const ManagedObject*) const;
    void noteChanged(size_t slot);

    // Changes one end only; the public setters call them on both ends.
    void primitiveSetOne(const RelationshipDescription&, const std::shared_ptr<ManagedObject>&);
    void primitiveAddMany(const RelationshipDescription&, const std::shared_ptr<ManagedObject>&);
    void primitiveRemoveMany(const RelationshipDescription&, const ManagedObject*);
    void setOne(const RelationshipDescription&, const std::shared_ptr<ManagedObject>&);
    void addMany(const RelationshipDescription&, const std::shared_ptr<ManagedObject>&);
    void removeMany(const RelationshipDescription&, const std::shared_ptr<ManagedObject>&);
    void setMany(const RelationshipDescription&, const std::vector<std::shared_ptr<ManagedObject>>&);

    // Forgets values and changes (the context keeps the object registered or drops it).
    void clearValues();
    void clearChanges();

    const EntityDescription* m_entity { nullptr };
    Context* m_context { nullptr };
    ObjectID m_objectID;
    uint64_t m_assignedStore { 0 };
    Slots<ns::Value> m_attributes;
    Slots<Relation> m_relations;
    // Room for the slots in the object's own allocation, when it was made with some.
    void* m_room { nullptr };
    size_t m_roomBytes { 0 };
    // One flag a property, attributes first, then relationships; inline up to 64 properties, so
    // that a loaded object costs no allocation for them.
    class ChangeFlags {
    public:
        void assign(size_t count)
        {
            m_count = count;
            m_inline = 0;
            m_words.reset(count > 64 ? new uint64_t[(count + 63) / 64]() : nullptr);
        }
        size_t size() const { return m_count; }
        bool operator[](size_t slot) const
        {
            if (slot >= m_count)
                return false;
            uint64_t word = m_words ? m_words[slot / 64] : m_inline;
            return (word >> (slot % 64)) & 1;
        }
        void set(size_t slot)
        {
            if (slot >= m_count)
                return;
            (m_words ? m_words[slot / 64] : m_inline) |= uint64_t(1) << (slot % 64);
        }
        void clear()
        {
            m_inline = 0;
            if (m_words)
                std::fill(m_words.get(), m_words.get() + (m_count + 63) / 64, 0);
        }

    private:
        size_t m_count { 0 };
        uint64_t m_inline { 0 };
        std::unique_ptr<uint64_t[]> m_words; // more than 64 properties
    };
    ChangeFlags m_changed;
    int64_t m_version { 0 };
    uint64_t m_valuesGeneration { 0 };
    // The objects of a batched fetch that are loaded together with this one.
    std::shared_ptr<std::vector<std::weak_ptr<ManagedObject>>> m_batch;
    mutable bool m_fault { false };
    bool m_inserted { false };
    bool m_deleted { false };
    bool m_hasChanges { false };
    bool m_dirtyListed { false };
    bool m_awokeFromInsert { false };
    mutable bool m_unreachable { false };
};

template <typename ValueFor> void ManagedObject::initializeSlots(const EntityDescription& entity, ValueFor&& valueFor)
{
    static_assert(sizeof(ns::Value) % alignof(Relation) == 0);
    releaseSlots();
    m_entity = &entity;
    size_t attributeCount = entity.attributes().size();
    size_t relationCount = entity.relationships().size();
    m_changed.assign(attributeCount + relationCount);
    if (!attributeCount && !relationCount)
        return;
    size_t bytes = slotBytes(entity);
    void* block = bytes <= m_roomBytes ? m_room : ::operator new(bytes);
    auto* values = static_cast<ns::Value*>(block);
    size_t made = 0;
    try {
        for (; made < attributeCount; ++made)
            std::construct_at(values + made, valueFor(entity.attributes()[made]));
    } catch (...) {
        std::destroy_n(values, made);
        if (block != m_room)
            ::operator delete(block);
        throw;
    }
    auto* relations = reinterpret_cast<Relation*>(values + attributeCount);
    std::uninitialized_value_construct_n(relations, relationCount);
    m_attributes.m_data = values;
    m_attributes.m_size = attributeCount;
    m_relations.m_data = relations;
    m_relations.m_size = relationCount;
}

namespace detail {
    // Allocates an object's shared block with `room` more bytes at its end, and says where they start.
    template <typename T> struct RoomAllocator {
        using value_type = T;
        size_t room;
        void** where;

        RoomAllocator(size_t room, void** where)
            : room(room)
            , where(where)
        {
        }
        template <typename U>
        RoomAllocator(const RoomAllocator<U>& other)
            : room(other.room)
            , where(other.where)
        {
        }
        T* allocate(size_t count)
        {
            static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
            constexpr size_t align = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
            size_t bytes = (count * sizeof(T) + align - 1) & ~(align - 1);
            auto* block = static_cast<std::byte*>(::operator new(bytes + room));
            *where = room ? block + bytes : nullptr;
            return reinterpret_cast<T*>(block);
        }
        void deallocate(T* pointer, size_t) noexcept { ::operator delete(static_cast<void*>(pointer)); }
        template <typename U> bool operator==(const RoomAllocator<U>&) const { return true; }
    };
} // namespace detail

// An object of class T whose attribute values and relationship slots (`room` bytes) share its
// allocation: one allocation an object instead of two.
template <typename T> std::shared_ptr<ManagedObject> makeObjectWithRoom(size_t room)
{
    void* where = nullptr;
    std::shared_ptr<ManagedObject> object = std::allocate_shared<T>(detail::RoomAllocator<T>(room, &where));
    object->m_room = where;
    object->m_roomBytes = where ? room : 0;
    return object;
}

using ManagedObjectPtr = std::shared_ptr<ManagedObject>;

} // namespace cd
