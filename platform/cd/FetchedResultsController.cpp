#include "cd/FetchedResultsController.h"

#include "cd/Context.h"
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
    if (m_context && m_observerToken)
        m_context->removeChangeObserver(m_observerToken);
}

ns::ErrorOr<void> FetchedResultsController::performFetch()
{
    if (!m_context)
        return ns::Error::withDescription(ns::NSCocoaErrorDomain, 134060, "The controller has no context.");
    auto fetched = m_context->executeFetchRequest(m_request);
    if (fetched.isError())
        return fetched.error();
    m_objects = fetched.release();
    regroup();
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
        if (m_sections.empty() || !valuesEqual(m_sections.back().value, value)) {
            Section section;
            section.name = value.isNull() ? std::string() : value.stringValue();
            section.value = value;
            m_sections.push_back(std::move(section));
        }
        m_sections.back().objects.push_back(object);
    }
}

void FetchedResultsController::contextChanged(const SaveChanges& changes)
{
    auto fetched = m_context->executeFetchRequest(m_request);
    if (fetched.isError())
        return;
    auto objects = fetched.release();
    bool differs = objects != m_objects;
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
    m_objects = std::move(objects);
    regroup();
    if (m_didChange)
        m_didChange();
}

} // namespace cd
