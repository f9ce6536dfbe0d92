#pragma once

#include "cd/FetchRequest.h"
#include "cd/ManagedObject.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cd {

// The result of a sorted fetch, grouped into sections by a key path, kept current: when the
// context reports changes (a save, a merge, processPendingChanges) the fetch runs again, and when
// its result differs, or one of its objects changed, the content-changed callbacks run. A save that
// cannot change which objects the fetch finds or how they are ordered and grouped is answered
// without fetching. The first sort descriptor should order by the section key path, so that each
// section is one run.
class FetchedResultsController {
public:
    struct Section {
        // The key path's value as a string ("" for nil).
        std::string name;
        ns::Value value;
        std::vector<ManagedObjectPtr> objects;
    };

    FetchedResultsController(FetchRequest, std::shared_ptr<Context>, std::string sectionNameKeyPath = {});
    ~FetchedResultsController();
    FetchedResultsController(const FetchedResultsController&) = delete;
    FetchedResultsController& operator=(const FetchedResultsController&) = delete;

    ns::ErrorOr<void> performFetch();

    // Whether changes leave the fetched objects, their order and their sections as they are, so
    // that no new fetch is needed: the last fetch worked, nothing was inserted or deleted, and
    // every updated object is known (of a context on this controller's coordinator) and changed
    // none of the keys the predicate, the sort descriptors or the section key path read, whatever
    // entity it is of. Keys a subclass derives from others are not followed: a controller reading
    // one never answers yes.
    bool resultsUnaffectedBy(const struct SaveChanges&) const;

    const FetchRequest& fetchRequest() const { return m_request; }
    const std::shared_ptr<Context>& managedObjectContext() const { return m_context; }
    const std::string& sectionNameKeyPath() const { return m_sectionNameKeyPath; }
    const std::vector<ManagedObjectPtr>& fetchedObjects() const { return m_objects; }
    const std::vector<Section>& sections() const { return m_sections; }

    // The delegate's callbacks; any may be left empty.
    void setWillChangeContent(std::function<void()> callback) { m_willChange = std::move(callback); }
    void setDidChangeContent(std::function<void()> callback) { m_didChange = std::move(callback); }

private:
    void contextChanged(const struct SaveChanges&);
    void regroup();
    void noteReadKeys();

    FetchRequest m_request;
    std::shared_ptr<Context> m_context;
    std::string m_sectionNameKeyPath;
    std::vector<ManagedObjectPtr> m_objects;
    std::vector<Section> m_sections;
    std::function<void()> m_willChange;
    std::function<void()> m_didChange;
    size_t m_observerToken { 0 };
    // The key names the predicate, the sort descriptors and the section key path pass through.
    std::vector<std::string> m_readKeys;
    // One of them is no stored property of the model: any change may change what it reads.
    bool m_readsDerivedKeys { false };
    bool m_readKeysNoted { false };
    // The last fetch worked: the objects are those of the request.
    bool m_resultsCurrent { false };
};

} // namespace cd
