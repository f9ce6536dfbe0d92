/*
 * Holds the result of a fetch, grouped into sections, and brings it up to date as the context
 * reports changes. performFetch collects the key names the request reads, fetches, groups the
 * objects and, once a fetch has worked, registers an observer on the context. Each later change
 * reaches contextChanged, which asks resultsUnaffectedBy whether the fetch can be skipped and
 * otherwise fetches again and compares. The two callbacks bracket the replacement: the first still
 * sees the old objects and sections, the second the new ones.
 */
#include "cd/FetchedResultsController.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "cd/Predicate.h"

#include <algorithm>

namespace cd {

FetchedResultsController::FetchedResultsController(
    FetchRequest request, std::shared_ptr<Context> context, std::string sectionNameKeyPath)
    : m_request(std::move(request))
    , m_context(std::move(context))
    , m_sectionNameKeyPath(std::move(sectionNameKeyPath))
{
}

FetchedResultsController::~FetchedResultsController()
{
    // The observer captures a bare this, so it must be gone before the controller is. A token of 0
    // means none was registered.
    if (m_context && m_observerToken)
        m_context->removeChangeObserver(m_observerToken);
}

ns::ErrorOr<void> FetchedResultsController::performFetch()
{
    if (!m_context)
        return ns::Error::withDescription(ns::NSCocoaErrorDomain, 134060, "The controller has no context.");
    noteReadKeys();
    auto fetched = m_context->executeFetchRequest(m_request);
    // After a failure the earlier objects and sections stay in place, and the cleared flag makes
    // resultsUnaffectedBy answer false until a fetch works again.
    m_resultsCurrent = !fetched.isError();
    if (fetched.isError())
        return fetched.error();
    m_objects = fetched.release();
    regroup();
    // Registered once, however often performFetch runs, so that one change is not handled twice.
    if (!m_observerToken)
        m_observerToken = m_context->addChangeObserver([this](const SaveChanges& changes) { contextChanged(changes); });
    return {};
}

void FetchedResultsController::regroup()
{
    m_sections.clear();
    if (m_sectionNameKeyPath.empty()) {
        // Without a key path everything is one section, empty or not.
        m_sections.push_back(Section { "", ns::Value(), m_objects });
        return;
    }
    for (auto& object : m_objects) {
        auto value = object->valueForKeyPath(m_sectionNameKeyPath);
        // Only the last section is compared, so sections are runs: values A, A, B, A give three
        // sections, A, B and A.
        if (m_sections.empty() || !valuesEqual(m_sections.back().value, value)) {
            Section section;
            section.name = value.isNull() ? std::string() : value.stringValue();
            section.value = value;
            m_sections.push_back(std::move(section));
        }
        m_sections.back().objects.push_back(object);
    }
}

void FetchedResultsController::noteReadKeys()
{
    if (m_readKeysNoted)
        return;
    // Without a model the keys stay unnoted: each change then leads to a fetch, and the next
    // performFetch tries again.
    auto& coordinator = m_context->persistentStoreCoordinator();
    if (!coordinator || !coordinator->model())
        return;
    m_readKeysNoted = true;
    auto note = [&](std::string_view key) {
        if (std::find(m_readKeys.begin(), m_readKeys.end(), key) == m_readKeys.end())
            m_readKeys.emplace_back(key);
    };
    auto notePath = [&](std::string_view path) {
        // "courseClass.course" notes "courseClass", then "course"; without a dot, substr takes all
        // that is left.
        while (true) {
            size_t dot = path.find('.');
            note(path.substr(0, dot));
            if (dot == std::string_view::npos)
                return;
            path.remove_prefix(dot + 1);
        }
    };
    std::vector<const Predicate::Node*> nodes;
    if (auto* root = m_request.predicate.node())
        nodes.push_back(root);
    while (!nodes.empty()) {
        auto* node = nodes.back();
        nodes.pop_back();
        for (auto& key : node->keyPath)
            note(key);
        for (auto& child : node->children) {
            if (auto* childNode = child.node())
                nodes.push_back(childNode);
        }
    }
    for (auto& sort : m_request.sortDescriptors)
        notePath(sort.keyPath);
    if (!m_sectionNameKeyPath.empty())
        notePath(m_sectionNameKeyPath);
    // Stored properties change only through their setters, which the save reports; a key a subclass
    // answers itself may follow any of them.
    for (auto& key : m_readKeys) {
        bool stored = false;
        // Every entity is searched, not just the fetched one, because later parts of a path name
        // properties of its destinations.
        for (auto& entity : coordinator->model()->entities()) {
            if (entity->attribute(key) || entity->relationship(key)) {
                stored = true;
                break;
            }
        }
        if (!stored)
            m_readsDerivedKeys = true;
    }
}

bool FetchedResultsController::resultsUnaffectedBy(const SaveChanges& changes) const
{
    if (!m_context || !m_resultsCurrent || !m_readKeysNoted || m_readsDerivedKeys || changes.hasUnknownObjects
        || !changes.inserted.empty() || !changes.deleted.empty())
        return false;
    for (auto& object : changes.updated) {
        // The objects of another coordinator's contexts may be anywhere; this context has merged
        // its own coordinator's saves before it hears of them.
        auto* context = object->managedObjectContext();
        if (!context || context->persistentStoreCoordinator() != m_context->persistentStoreCoordinator())
            return false;
        // Null means the changed keys are not known, so a change to a key that was read cannot be
        // ruled out.
        auto* keys = changes.changedKeysOf(*object);
        if (!keys)
            return false;
        for (auto& key : *keys) {
            if (std::find(m_readKeys.begin(), m_readKeys.end(), key) != m_readKeys.end())
                return false;
        }
    }
    return true;
}

void FetchedResultsController::contextChanged(const SaveChanges& changes)
{
    bool differs = false;
    std::vector<ManagedObjectPtr> objects;
    bool refetched = !resultsUnaffectedBy(changes);
    if (refetched) {
        auto fetched = m_context->executeFetchRequest(m_request);
        m_resultsCurrent = !fetched.isError();
        if (fetched.isError())
            return;
        objects = fetched.release();
        // Order counts: the same objects in another sequence differ.
        differs = objects != m_objects;
    }
    if (!differs) {
        // Same objects in the same order: still a change when one of them was updated.
        for (auto& updated : changes.updated) {
            if (std::find(m_objects.begin(), m_objects.end(), updated) != m_objects.end()) {
                differs = true;
                break;
            }
        }
    }
    if (!differs)
        return;
    if (m_willChange)
        m_willChange();
    if (refetched) {
        m_objects = std::move(objects);
        // Runs even when the objects came back the same, since an updated object may have a new
        // section value without having moved.
        regroup();
    }
    if (m_didChange)
        m_didChange();
}

} // namespace cd
