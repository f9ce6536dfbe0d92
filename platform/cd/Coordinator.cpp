/*
 * Keeps the list of open SQLite stores that share one model and finds them by path, by token or by
 * the identifier inside an object's URI. The list changes only in addSQLiteStore and removeStore,
 * and the methods that walk it hold the recursive m_lock while they do. Work that spans the
 * stores, such as importing peer logs or keeping opened files, goes on past a failing store and
 * returns the first error at the end. A repeating timer can drive the imports.
 */
#include "cd/Coordinator.h"

#include "cd/Errors.h"
#include "cd/Model.h"
#include "cd/UbiquitousContent.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/Timer.h"

#include <algorithm>
#include <filesystem>

namespace cd {

Coordinator::Coordinator(std::shared_ptr<const Model> model)
    : m_model(std::move(model))
{
    m_lock.setName("a store coordinator");
}

Coordinator::~Coordinator()
{
    if (m_importTimer)
        m_importTimer->invalidate();
}

bool Coordinator::noteUnreadableFirstTime(const std::string& what)
{
    std::lock_guard guard(m_reportedLock);
    // insert answers true in second only when the text was not yet in the set, so the test and the
    // recording are one step under the lock.
    return m_reportedUnreadable.insert(what).second;
}

ns::ErrorOr<void> Coordinator::importUbiquitousChanges()
{
    ImportedChanges all;
    std::optional<ns::Error> firstError;
    {
        std::lock_guard guard(m_lock);
        for (auto& store : m_stores) {
            auto* content = store->ubiquitousContent();
            if (!content)
                continue;
            auto imported = content->importPeerLogs();
            if (imported.isError()) {
                ns::log("Importing ubiquitous changes failed: %@", imported.error().localizedDescription());
                if (!firstError)
                    firstError = imported.error();
                continue;
            }
            for (auto list : { &ImportedChanges::inserted, &ImportedChanges::updated, &ImportedChanges::deleted })
                (all.*list).insert((all.*list).end(), (imported.value().*list).begin(), (imported.value().*list).end());
        }
    }
    // The lock taken above is released by now, so observers do not run under it. Changes from the
    // stores that succeeded are announced even when another store failed.
    if (!all.empty()) {
        auto self = std::static_pointer_cast<Coordinator>(shared_from_this());
        ns::NotificationCenter::defaultCenter().post(
            PersistentStoreDidImportUbiquitousContentChangesNotification, ns::Value(self), all.userInfo());
    }
    if (firstError)
        return *firstError;
    return {};
}

void Coordinator::scheduleUbiquitousImports(double interval)
{
    // The old timer stops before a new one is made, so at most one runs. An interval of zero or
    // less ends here with none.
    if (m_importTimer) {
        m_importTimer->invalidate();
        m_importTimer = nullptr;
    }
    if (interval <= 0)
        return;
    // The coordinator owns the timer, so a strong pointer in its callback would form a cycle and
    // the destructor would not run.
    std::weak_ptr<Coordinator> weak = std::static_pointer_cast<Coordinator>(shared_from_this());
    m_importTimer = ns::Timer::scheduled(interval, ns::Timer::Repeats::Yes, [weak](ns::Timer&) {
        // The result can be dropped because importUbiquitousChanges logs each store's failure
        // itself.
        if (auto coordinator = weak.lock())
            (void)coordinator->importUbiquitousChanges();
    });
}

std::shared_ptr<Coordinator> Coordinator::create(std::shared_ptr<const Model> model)
{
    return std::shared_ptr<Coordinator>(new Coordinator(std::move(model)));
}

ns::ErrorOr<std::shared_ptr<SQLiteStore>> Coordinator::addSQLiteStore(const std::string& path, StoreOptions options)
{
    std::lock_guard guard(m_lock);
    if (!m_model || !m_model->isFinished())
        return makeError(kPersistentStoreInvalidTypeError, "The coordinator has no finished model.");
    for (auto& store : m_stores) {
        std::error_code error;
        // The text comparison also matches when no file exists at the path. equivalent catches
        // other spellings and links to the same file, and with an error code it answers false
        // instead of throwing when a file is missing.
        if (store->path() == path || std::filesystem::equivalent(store->path(), path, error))
            return makeError(
                kPersistentStoreOperationError, "The store at " + path + " is already added to this coordinator.");
    }
    auto opened = SQLiteStore::open(path, m_model, options);
    if (opened.isError())
        return opened.error();
    std::shared_ptr<SQLiteStore> store(opened.release().release());
    m_stores.push_back(store);
    return store;
}

ns::ErrorOr<void> Coordinator::removeStore(const std::shared_ptr<SQLiteStore>& store)
{
    // makeStoreAgain calls this with the lock already held, which works because the lock is
    // recursive.
    std::lock_guard guard(m_lock);
    auto it = std::find(m_stores.begin(), m_stores.end(), store);
    if (it == m_stores.end())
        return makeError(kPersistentStoreOperationError, "The store is not one of this coordinator's stores.");
    m_stores.erase(it);
    // Closing the file now lets the caller delete or replace it at once, whoever still holds the
    // store object.
    store->close();
    return {};
}

ns::ErrorOr<void> Coordinator::keepOpenedFiles(FileLook look)
{
    std::lock_guard guard(m_lock);
    std::optional<ns::Error> first;
    for (auto& store : m_stores) {
        // The call sits in the if's initializer, so it runs for every store, also after an error
        // was recorded.
        if (auto kept = store->keepOpenedFile(look); kept.isError() && !first)
            first = kept.error();
    }
    if (first)
        return *first;
    return {};
}

std::vector<std::shared_ptr<SQLiteStore>> Coordinator::stores() const
{
    std::lock_guard guard(m_lock);
    // Returns a copy, so the caller can walk it without the lock while stores are added or
    // removed.
    return m_stores;
}

std::shared_ptr<SQLiteStore> Coordinator::storeForPath(const std::string& path) const
{
    std::lock_guard guard(m_lock);
    for (auto& store : m_stores) {
        std::error_code error;
        if (store->path() == path || std::filesystem::equivalent(store->path(), path, error))
            return store;
    }
    return nullptr;
}

std::shared_ptr<SQLiteStore> Coordinator::storeForToken(uint64_t token) const
{
    std::lock_guard guard(m_lock);
    for (auto& store : m_stores) {
        if (store->token() == token)
            return store;
    }
    return nullptr;
}

ObjectID Coordinator::objectIDForURIRepresentation(const std::string& uri) const
{
    static constexpr std::string_view scheme = "cd://";
    if (uri.compare(0, scheme.size(), scheme) != 0)
        return {};
    auto rest = std::string_view(uri).substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return {}; // temporary IDs are private to their context
    auto identifier = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    slash = rest.find('/');
    if (slash == std::string_view::npos)
        return {};
    auto* entity = m_model ? m_model->entity(rest.substr(0, slash)) : nullptr;
    auto key = rest.substr(slash + 1);
    // At most 19 characters means "p" and 18 digits, so the largest value, 999999999999999999,
    // fits in int64_t and the loop below cannot overflow.
    if (!entity || key.size() < 2 || key.size() > 19 || key[0] != 'p')
        return {};
    int64_t value = 0;
    for (char c : key.substr(1)) {
        if (c < '0' || c > '9')
            return {};
        value = value * 10 + (c - '0');
    }
    if (value <= 0)
        return {};
    // Parsing needs only the URI and the model, so the lock is taken just for the walk over the
    // stores.
    std::lock_guard guard(m_lock);
    for (auto& store : m_stores) {
        // The URI names the store by its identifier, while the ID returned carries the token of
        // the open store.
        if (store->identifier() == identifier)
            return ObjectID::permanent(*entity, store->token(), value);
    }
    return {};
}

} // namespace cd
