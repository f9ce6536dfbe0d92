#include "app/icloud/UbiquityStoreManager.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "cd/SQLiteStore.h"
#include "ns/Log.h"
#include "ns/ProcessInfo.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace {

constexpr size_t kBatchSize = 50;

using ObjectPtr = cd::ManagedObjectPtr;

std::string identifierOf(const ObjectPtr& object, const char* key)
{
    auto value = object->value(key);
    return value.isString() ? value.string() : std::string();
}

const char* identifierKey(std::string_view entity)
{
    if (entity == "Veltrane")
        return "tableID";
    if (entity == "Course")
        return "courseID";
    if (entity == "Exam")
        return "examID";
    return nullptr;
}

// One seeding: a read-only view of the source file and a context writing into the target store.
// The copying half also carries single objects over when a switch completes.
class Seeder {
public:
    Seeder(std::shared_ptr<cd::Context> source, std::shared_ptr<cd::Context> target,
        std::shared_ptr<cd::SQLiteStore> store, SeedIndex* index = nullptr)
        : m_source(std::move(source))
        , m_target(std::move(target))
        , m_store(std::move(store))
        , m_index(index)
    {
    }

    ns::ErrorOr<void> run()
    {
        m_copiesPhotosFirst = true;
        ns::ErrorOr<void> result;
        // Photos first: courses of every later batch link to them by their saved IDs.
        runPhase(
            fetchAll("Photo", {}), [&](const ObjectPtr& photo) { copyPhoto(photo); }, result);
        runPhase(
            fetchAll("Veltrane", {}), [&](const ObjectPtr& table) { addTable(table); }, result);
        runPhase(
            fetchAll("Course", cd::Predicate::isNil("veltrane")),
            [&](const ObjectPtr& course) { addCourse(course, nullptr); }, result);
        runPhase(
            fetchAll("Exam", {}), [&](const ObjectPtr& exam) { addExam(exam); }, result);
        if (m_target->hasChanges()) {
            result = save();
            m_target->reset();
        }
        return result;
    }

private:
    std::vector<ObjectPtr> fetchAll(const char* entity, cd::Predicate predicate)
    {
        auto request = cd::FetchRequest::withEntityName(entity);
        request.predicate = std::move(predicate);
        request.fetchBatchSize = kBatchSize;
        auto fetched = m_source->executeFetchRequest(request);
        // A fetch that fails leaves its phase empty.
        return fetched.isError() ? std::vector<ObjectPtr> {} : fetched.release();
    }

    template <typename Copy> void runPhase(const std::vector<ObjectPtr>& objects, Copy copy, ns::ErrorOr<void>& result)
    {
        size_t count = 0;
        for (auto& object : objects) {
            if (!readable(object))
                continue;
            copy(object);
            if (++count % kBatchSize != 0)
                continue;
            result = save();
            if (result.isError())
                return;
            m_target->reset();
        }
    }

public:
    ns::ErrorOr<void> save()
    {
        auto saved = m_target->save();
        if (saved.isError()) {
            ns::log("Error saving during seed: %@", saved.error().description());
            return saved.error();
        }
        for (auto& [source, copy] : m_newPhotos)
            m_photoIDs[source] = copy->objectID();
        m_newPhotos.clear();
        return {};
    }

private:
    // Whether the object's row can be read. One that cannot is not copied (it would arrive as a blank
    // object), and neither is anything reached only through it.
    bool readable(const ObjectPtr& object)
    {
        auto loaded = m_source->existingObjectWithID(object->objectID());
        if (!loaded.isError())
            return true;
        ns::log("Seeding left out %@, which cannot be read: %@", object->objectID().uriRepresentation(),
            loaded.error().localizedDescription());
        return false;
    }

    // Every stored attribute travels, nil ones included, so the copy equals its source.
    ObjectPtr copyOf(const ObjectPtr& source)
    {
        auto copy = m_target->insertNewObject(source->entity().name());
        for (auto& attribute : source->entity().attributes()) {
            if (!attribute.isTransient())
                copy->setValue(attribute, source->value(attribute));
        }
        return copy;
    }

    void copyPhoto(const ObjectPtr& photo)
    {
        auto copy = copyOf(photo);
        m_target->assignObject(copy, m_store);
        m_newPhotos.emplace_back(photo->objectID(), copy);
    }

    ObjectPtr photoFor(const ObjectPtr& source)
    {
        for (auto& [id, copy] : m_newPhotos) {
            if (id == source->objectID())
                return copy;
        }
        auto it = m_photoIDs.find(source->objectID());
        if (it != m_photoIDs.end()) {
            auto found = m_target->existingObjectWithID(it->second);
            return found.isError() ? nullptr : found.value();
        }
        if (m_copiesPhotosFirst)
            return nullptr;
        // Carrying a single course: its photos are those of the target with the same identifier,
        // or new copies.
        auto id = identifierOf(source, "photoID");
        if (!id.empty()) {
            auto request = cd::FetchRequest::withEntityName("Photo");
            request.predicate = cd::Predicate::equal("photoID", ns::Value(id));
            request.fetchLimit = 1;
            if (auto found = m_target->executeFetchRequest(request); !found.isError() && !found.value().empty())
                return found.value().front();
        }
        auto copy = copyOf(source);
        m_target->assignObject(copy, m_store);
        return copy;
    }

public:
    void note(const ObjectPtr& source)
    {
        if (!m_index)
            return;
        if (auto* key = identifierKey(source->entity().name()))
            m_index->identifiers[{ source->entity().name(), source->objectID().primaryKey() }]
                = identifierOf(source, key);
    }

    void addTable(const ObjectPtr& table)
    {
        note(table);
        auto copy = copyOf(table);
        m_target->assignObject(copy, m_store);
        for (auto& course : table->objects("courses")) {
            if (readable(course))
                addCourse(course, copy);
        }
    }

    void addCourse(const ObjectPtr& course, const ObjectPtr& table)
    {
        note(course);
        auto copy = copyOf(course);
        copy->setObject("veltrane", table);
        m_target->assignObject(copy, m_store);
        for (auto& lesson : course->objects("courseClasses")) {
            if (readable(lesson))
                addClass(lesson, copy);
        }
        for (auto& photo : course->objects("photos")) {
            if (!readable(photo))
                continue;
            if (auto photoCopy = photoFor(photo))
                copy->addObject("photos", photoCopy);
        }
    }

    void addClass(const ObjectPtr& lesson, const ObjectPtr& course)
    {
        auto copy = copyOf(lesson);
        copy->setObject("course", course);
        m_target->assignObject(copy, m_store);
        // A class without its time is copied without one.
        if (auto time = lesson->object("time"); time && readable(time))
            addClassTime(time, copy);
    }

    void addClassTime(const ObjectPtr& time, const ObjectPtr& lesson)
    {
        auto copy = copyOf(time);
        m_target->assignObject(copy, m_store);
        copy->setObject("courseClass", lesson);
    }

    void addExam(const ObjectPtr& exam)
    {
        note(exam);
        auto copy = copyOf(exam);
        m_target->assignObject(copy, m_store);
    }

    std::shared_ptr<cd::Context> m_source;
    std::shared_ptr<cd::Context> m_target;
    std::shared_ptr<cd::SQLiteStore> m_store;
    SeedIndex* m_index;
    bool m_copiesPhotosFirst { false };
    std::vector<std::pair<cd::ObjectID, ObjectPtr>> m_newPhotos;
    std::unordered_map<cd::ObjectID, cd::ObjectID, cd::ObjectIDHash> m_photoIDs;
};

// The objects of an entity, the last modified (then the last created) first.
ns::ErrorOr<std::vector<ObjectPtr>> latestFirst(cd::Context& context, const char* entity, cd::Predicate predicate = {})
{
    auto request = cd::FetchRequest::withEntityName(entity);
    request.predicate = std::move(predicate);
    request.sortDescriptors = { { "lastModified", false }, { "createdAt", false } };
    return context.executeFetchRequest(request);
}

} // namespace

ns::ErrorOr<void> UbiquityStoreManager::seedStore(const std::shared_ptr<cd::Coordinator>& targetCoordinator,
    const std::shared_ptr<cd::SQLiteStore>& target, const std::string& sourcePath, SeedIndex* index) const
{
    auto sourceCoordinator = cd::Coordinator::create(m_model);
    cd::StoreOptions options;
    options.readOnly = true;
    auto source = sourceCoordinator->addSQLiteStore(sourcePath, options);
    if (source.isError()) {
        ns::log("Error adding seed store: %@", source.error().description());
        return source.error();
    }
    auto sourceContext = cd::Context::create();
    sourceContext->setPersistentStoreCoordinator(sourceCoordinator);
    auto targetContext = cd::Context::create();
    targetContext->setPersistentStoreCoordinator(targetCoordinator);
    auto result = Seeder(sourceContext, targetContext, target, index).run();
    sourceContext->reset();
    (void)sourceCoordinator->removeStore(source.value());
    return result;
}

ns::ErrorOr<void> UbiquityStoreManager::dedupeStore(
    const std::shared_ptr<cd::Coordinator>& coordinator, const std::shared_ptr<cd::SQLiteStore>&) const
{
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    std::optional<ns::Error> fetchError;
    auto fetch = [&](const char* entity, cd::Predicate predicate = {}) {
        auto fetched = latestFirst(*context, entity, std::move(predicate));
        if (fetched.isError()) {
            fetchError = fetched.error();
            return std::vector<ObjectPtr> {};
        }
        return fetched.release();
    };

    // Timetables: a duplicate hands its courses to the survivor before it goes, so that courses
    // that exist only in one copy are not lost with it.
    {
        std::map<std::string, ObjectPtr> survivors;
        for (auto& table : fetch("Veltrane")) {
            auto id = identifierOf(table, "tableID");
            if (id.empty())
                continue; // without an identifier nothing says what it duplicates
            auto [it, first] = survivors.emplace(id, table);
            if (first)
                continue;
            for (auto& course : table->objects("courses"))
                course->setObject("veltrane", it->second);
            context->deleteObject(table);
        }
    }

    // The timetable a course belongs to, as a grouping key.
    auto owner = [](const ObjectPtr& course) {
        auto table = course->object("veltrane");
        return table ? table->objectID().uriRepresentation() : std::string();
    };

    // Courses without identifier: same-named courses of one timetable whose classes are the same.
    {
        std::map<std::pair<std::string, std::string>, std::vector<ObjectPtr>> groups;
        for (auto& course : fetch("Course", cd::Predicate::isNil("courseID")))
            groups[{ owner(course), identifierOf(course, "name") }].push_back(course);
        for (auto& [key, members] : groups) {
            std::stable_sort(members.begin(), members.end(),
                [](auto& a, auto& b) { return a->countOf("courseClasses") < b->countOf("courseClasses"); });
            auto classIDs = [](const ObjectPtr& course) {
                std::set<std::string> ids;
                for (auto& lesson : course->objects("courseClasses"))
                    ids.insert(identifierOf(lesson, "classID"));
                return ids;
            };
            ObjectPtr reference;
            std::set<std::string> referenceIDs;
            for (auto& course : members) {
                auto ids = classIDs(course);
                if (reference && course->countOf("courseClasses") == reference->countOf("courseClasses")
                    && std::includes(ids.begin(), ids.end(), referenceIDs.begin(), referenceIDs.end())) {
                    context->deleteObject(course);
                    continue;
                }
                course->setValue("courseID", ns::ProcessInfo::processInfo().globallyUniqueString());
                reference = course;
                referenceIDs = std::move(ids);
            }
        }
    }

    // Courses: one per identifier within a timetable.
    {
        std::set<std::pair<std::string, std::string>> seen;
        for (auto& course : fetch("Course")) {
            auto id = identifierOf(course, "courseID");
            if (id.empty())
                continue;
            if (!seen.emplace(owner(course), id).second)
                context->deleteObject(course);
        }
    }

    // Exams: one per identifier.
    {
        std::set<std::string> seen;
        for (auto& exam : fetch("Exam")) {
            auto id = identifierOf(exam, "examID");
            if (!id.empty() && !seen.insert(id).second)
                context->deleteObject(exam);
        }
    }

    // Photos: every seeding copies them again, so they are kept one per identifier too; the
    // survivor takes over the courses of the copies that go.
    {
        std::map<std::string, ObjectPtr> survivors;
        auto request = cd::FetchRequest::withEntityName("Photo");
        request.sortDescriptors = { { "createdAt", false } };
        auto photos = context->executeFetchRequest(request);
        if (photos.isError())
            fetchError = photos.error();
        for (auto& photo : photos.isError() ? std::vector<ObjectPtr> {} : photos.value()) {
            auto id = identifierOf(photo, "photoID");
            if (id.empty())
                continue;
            auto [it, first] = survivors.emplace(id, photo);
            if (first)
                continue;
            for (auto& course : photo->objects("course")) {
                if (!course->isDeleted())
                    it->second->addObject("course", course);
            }
            context->deleteObject(photo);
        }
    }

    if (fetchError)
        return *fetchError;
    if (!context->hasChanges())
        return {};
    auto saved = context->save();
    context->reset();
    return saved;
}

SavedIdentifiers UbiquityStoreManager::describeSave(const ns::Dictionary& userInfo)
{
    SavedIdentifiers saved;
    auto changed = [&](const ObjectPtr& object) {
        if (!object)
            return;
        auto& entity = object->entity().name();
        if (auto* key = identifierKey(entity)) {
            saved.changed.emplace(entity, identifierOf(object, key));
            return;
        }
        // A class or class time changes the course it belongs to.
        ObjectPtr course;
        if (entity == "CourseClass")
            course = object->object("course");
        else if (entity == "ClassTime")
            if (auto lesson = object->object("courseClass"))
                course = lesson->object("course");
        if (course)
            saved.changed.emplace("Course", identifierOf(course, "courseID"));
    };
    for (const char* key : { cd::InsertedObjectsKey, cd::UpdatedObjectsKey }) {
        for (auto& value : userInfo.get(key).array())
            changed(value.objectAs<cd::ManagedObject>());
    }
    for (auto& value : userInfo.get(cd::DeletedObjectsKey).array()) {
        auto object = value.objectAs<cd::ManagedObject>();
        if (object && identifierKey(object->entity().name()))
            saved.deleted.emplace_back(object->entity().name(), object->objectID().primaryKey());
    }
    return saved;
}

ns::ErrorOr<void> UbiquityStoreManager::carrySaves(const std::vector<SavedIdentifiers>& saves, const SeedIndex& index)
{
    auto local = cd::Context::create();
    local->setPersistentStoreCoordinator(m_coordinator);
    auto target = cd::Context::create();
    target->setPersistentStoreCoordinator(m_iCloudCoordinator);
    Seeder copier(local, target, m_iCloudStore);
    auto withIdentifier = [](cd::Context& context, const std::string& entity, const std::string& id) {
        auto request = cd::FetchRequest::withEntityName(entity);
        request.predicate = cd::Predicate::equal(identifierKey(entity), ns::Value(id));
        return context.executeFetchRequest(request);
    };

    std::set<std::pair<std::string, std::string>> changed, deleted;
    for (auto& save : saves) {
        changed.insert(save.changed.begin(), save.changed.end());
        for (auto& key : save.deleted) {
            if (auto it = index.identifiers.find(key); it != index.identifiers.end())
                deleted.emplace(key.first, it->second);
        }
    }
    for (auto& [entity, id] : deleted) {
        if (id.empty() || !NS_TRY(withIdentifier(*local, entity, id)).empty())
            continue;
        for (auto& object : NS_TRY(withIdentifier(*target, entity, id)))
            target->deleteObject(object);
    }
    for (auto& [entity, id] : changed) {
        if (id.empty())
            continue;
        auto sources = NS_TRY(withIdentifier(*local, entity, id));
        auto copies = NS_TRY(withIdentifier(*target, entity, id));
        if (entity == "Veltrane") {
            if (sources.empty())
                continue;
            if (copies.empty()) {
                copier.addTable(sources.front());
                continue;
            }
            for (auto& copy : copies) {
                for (auto& attribute : copy->entity().attributes()) {
                    if (!attribute.isTransient())
                        copy->setValue(attribute, sources.front()->value(attribute));
                }
            }
            continue;
        }
        for (auto& copy : copies)
            target->deleteObject(copy);
        for (auto& source : sources) {
            if (entity == "Exam") {
                copier.addExam(source);
                continue;
            }
            ObjectPtr table;
            if (auto sourceTable = source->object("veltrane")) {
                auto tables = NS_TRY(withIdentifier(*target, "Veltrane", identifierOf(sourceTable, "tableID")));
                table = tables.empty() ? nullptr : tables.front();
            }
            copier.addCourse(source, table);
        }
    }
    if (!target->hasChanges())
        return {};
    return copier.save();
}
