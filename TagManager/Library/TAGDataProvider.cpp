#include "TagManager/Library/TAGDataProvider.h"

#include "TagManager/Library/TAGDispatchUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/DamagedFile.h"
#include "cd/ManagedObject.h"
#include "cd/Model.h"
#include "ns/Date.h"
#include "ns/ReservedRecord.h"

namespace {
constexpr const char* kWillResignActive = "UIApplicationWillResignActiveNotification";
constexpr const char* kWillTerminate = "UIApplicationWillTerminateNotification";
}

std::shared_ptr<const cd::Model> TAGModel::model()
{
    static std::shared_ptr<const cd::Model> s_model = [] {
        auto model = cd::Model::create("TAGHit");
        model->addEntity(kTAGHitEntity, kTAGHitEntity)
            .addAttribute("dispatchURL", cd::AttributeType::String, { .optional = false, .indexed = true })
            .addAttribute("timestamp", cd::AttributeType::Date, { .optional = false, .indexed = true })
            .addAttribute("dispatchTime", cd::AttributeType::Date, { .optional = true, .indexed = true })
            .addAttribute("retryCount", cd::AttributeType::Integer, { .optional = true });
        auto finished = model->finish();
        (void)finished;
        return std::shared_ptr<const cd::Model>(model);
    }();
    return s_model;
}

std::shared_ptr<cd::Context> TAGModel::contextWithURL(const std::string& path)
{
    auto coordinator = cd::Coordinator::create(model());
    // A file that fails to open, or cannot be written (made read-only), would keep every hit to be
    // sent again and lose every new one: it is set aside and made again with its readable rows.
    auto added = cd::addWritableStore(*coordinator, path, {});
    if (added.isError())
        return nullptr;
    auto context = cd::Context::create(cd::ConcurrencyType::Confinement);
    context->setPersistentStoreCoordinator(coordinator);
    context->setMergePolicy(cd::MergePolicy::Overwrite);
    return context;
}

cd::FetchRequest TAGModel::requestHitsWithLimit(size_t limit)
{
    auto request = cd::FetchRequest::withEntityName(kTAGHitEntity);
    request.sortDescriptors = { { "timestamp", true } };
    request.fetchLimit = limit;
    return request;
}

std::shared_ptr<TAGDataProvider> TAGDataProvider::create()
{
    std::shared_ptr<TAGDataProvider> store(new TAGDataProvider);
    std::weak_ptr<TAGDataProvider> weak = store;
    auto onExit = [weak](const ns::Notification&) {
        if (auto self = weak.lock())
            self->onExit();
    };
    auto& center = ns::NotificationCenter::defaultCenter();
    store->m_resignObserver = center.addObserver(kWillResignActive, {}, nullptr, onExit);
    store->m_terminateObserver = center.addObserver(kWillTerminate, {}, nullptr, onExit);
    TAGDispatchUtil::background(
        [store] {
            if (auto path = TAGDispatchUtil::databaseFullPath(kTAGHitStoreName)) {
                store->m_context = TAGModel::contextWithURL(*path);
                store->m_deletions = std::make_unique<ns::UnsavedDeletions>(*path + kTAGSentRecordSuffix);
                if (store->m_context)
                    store->deleteRecordedHits();
            }
            store->setHasHits(true);
        },
        TAGWait::No);
    return store;
}

void TAGDataProvider::deleteRecordedHits()
{
    // Hits an earlier run sent but could not delete (its disk was full) are deleted now, and never
    // handed out again.
    if (!m_deletions->hasRecorded())
        return;
    auto hits = m_context->executeFetchRequest(TAGModel::requestHitsWithLimit(0));
    if (hits.isError())
        return;
    bool found = false;
    for (const auto& hit : *hits) {
        if (m_deletions->takeRecorded(hit->objectID().primaryKey(), hit->stringValue("dispatchURL"))) {
            m_context->deleteObject(hit);
            found = true;
        }
    }
    if (!found)
        m_deletions->saved();
    else
        save();
}

TAGDataProvider::~TAGDataProvider()
{
    // The context belongs to "TAGThread"; it ends there.
    if (m_context && !TAGDispatchUtil::isCurrent())
        TAGDispatchUtil::background([context = std::move(m_context)] {}, TAGWait::No);
}

void TAGDataProvider::setHasHitsObserver(std::function<void()> observer)
{
    std::lock_guard guard(m_observerLock);
    m_hasHitsObserver = std::move(observer);
}

void TAGDataProvider::setHasHits(bool hasHits)
{
    m_hasHits.store(hasHits);
    std::function<void()> observer;
    {
        std::lock_guard guard(m_observerLock);
        observer = m_hasHitsObserver;
    }
    if (observer)
        observer();
}

bool TAGDataProvider::isOpenForTesting() const
{
    bool open = false;
    TAGDispatchUtil::background([&] { open = bool(m_context); }, TAGWait::Yes);
    return open;
}

void TAGDataProvider::addHitWithURLString(const std::string& url)
{
    auto self = shared_from_this();
    TAGDispatchUtil::background(
        [self, url] {
            bool stored = false;
            if (self->m_context) {
                auto hit = self->m_context->insertNewObject(kTAGHitEntity);
                hit->setValue("dispatchURL", url);
                hit->setValue("timestamp", ns::Date::now());
                stored = self->save();
            }
            if (!stored)
                TAGLog::error("Hit could not be stored: " + url);
        },
        TAGWait::No);
}

void TAGDataProvider::fetchHitsWithLimit(
    size_t limit, std::function<void(const std::vector<std::shared_ptr<cd::ManagedObject>>&)> completion)
{
    auto self = shared_from_this();
    TAGDispatchUtil::background(
        [self, limit, completion = std::move(completion)] {
            std::vector<std::shared_ptr<cd::ManagedObject>> hits;
            if (self->m_context) {
                // A fetch that met damage answers the hits it could read; the file is made again
                // with them, so that the damage costs nothing more at the next fetch and the hits
                // handed out can be deleted.
                cd::FetchReport report;
                auto fetched = self->m_context->executeFetchRequest(TAGModel::requestHitsWithLimit(limit), &report);
                auto damage = fetched.isError() ? std::optional<ns::Error>(fetched.error()) : report.firstError;
                if (damage && self->makeStoreAgain(*damage))
                    fetched = self->m_context->executeFetchRequest(TAGModel::requestHitsWithLimit(limit));
                if (fetched.hasValue())
                    hits = std::move(*fetched);
            }
            self->setHasHits(!hits.empty());
            if (completion)
                completion(hits);
        },
        TAGWait::No);
}

void TAGDataProvider::deleteHits(const std::vector<std::shared_ptr<cd::ManagedObject>>& hits)
{
    auto self = shared_from_this();
    TAGDispatchUtil::background(
        [self, hits] {
            if (!self->m_context)
                return;
            for (const auto& hit : hits) {
                if (auto live = self->liveHit(hit)) {
                    if (self->m_deletions)
                        self->m_deletions->deleted(live->objectID().primaryKey(), live->stringValue("dispatchURL"));
                    self->m_context->deleteObject(live);
                }
            }
            self->save();
        },
        TAGWait::No);
}

void TAGDataProvider::updateFailedHits(const std::vector<std::shared_ptr<cd::ManagedObject>>& hits)
{
    auto self = shared_from_this();
    TAGDispatchUtil::background(
        [self, hits] {
            if (!self->m_context)
                return;
            for (const auto& handedOut : hits) {
                auto hit = self->liveHit(handedOut);
                if (hit && !hit->dateValue("dispatchTime"))
                    hit->setValue("dispatchTime", ns::Date::now());
            }
            self->save();
        },
        TAGWait::No);
}

void TAGDataProvider::onExit()
{
    auto self = shared_from_this();
    TAGDispatchUtil::background([self] { (void)self->save(cd::FileLook::Whole); }, TAGWait::Yes);
}

bool TAGDataProvider::save(cd::FileLook look)
{
    if (!m_context)
        return false;
    // A file deleted, replaced or emptied under the store would take this hit and every later one
    // where nobody reads it: the store is made again first. Also with nothing to save, as when the
    // application goes to the background or quits: the hits only its connection still reads would
    // go with it.
    if (auto path = TAGDispatchUtil::databaseFullPath(kTAGHitStoreName)) {
        if (auto lost = cd::changedStoreFile(*m_context, *path, look))
            makeStoreAgain(*lost);
    }
    if (!m_context->hasChanges())
        return true;
    deleteExcessHits();
    auto saved = m_context->save();
    // A file damaged while the store runs, or rewritten with other tables, would lose this hit and
    // every later one: it is made again, keeping what can be read, and the changes are saved there.
    if (saved.isError() && makeStoreAgain(saved.error())) {
        deleteExcessHits();
        saved = m_context->save();
    }
    // Hits deleted as sent would go again after the end of this process.
    if (m_deletions && saved.isError() && !m_deletions->saveFailed())
        TAGLog::error("Sent hits could not be recorded");
    else if (m_deletions && saved.hasValue())
        m_deletions->saved();
    auto count = m_context->countForFetchRequest(cd::FetchRequest::withEntityName(kTAGHitEntity));
    if (count.isError() && makeStoreAgain(count.error()))
        count = m_context->countForFetchRequest(cd::FetchRequest::withEntityName(kTAGHitEntity));
    if (count.hasValue())
        setHasHits(*count != 0);
    return saved.hasValue();
}

bool TAGDataProvider::makeStoreAgain(const ns::Error& damage)
{
    auto path = TAGDispatchUtil::databaseFullPath(kTAGHitStoreName);
    if (!m_context || !path || !cd::isDamageError(damage))
        return false;
    TAGLog::warning("Corrupted database " + *path + ": " + damage.description() + "; recreating it");
    auto made = cd::makeStoreAgain(*m_context, *path);
    if (made.isError()) {
        TAGLog::error("Error creating database " + *path + ": " + made.error().description());
        return false;
    }
    m_context = made->context;
    m_replacedStores[made->oldStoreToken] = made->newStoreToken;
    return true;
}

std::shared_ptr<cd::ManagedObject> TAGDataProvider::liveHit(const std::shared_ptr<cd::ManagedObject>& hit)
{
    auto id = hit->objectID();
    auto found = m_replacedStores.find(id.storeToken());
    if (found == m_replacedStores.end())
        return hit;
    // A hit handed out before its store was made again is the row of the same key in the new one.
    for (; found != m_replacedStores.end(); found = m_replacedStores.find(id.storeToken()))
        id = cd::ObjectID::permanent(hit->entity(), found->second, id.primaryKey());
    auto live = m_context->existingObjectWithID(id);
    return live.hasValue() ? *live : nullptr;
}

bool TAGDataProvider::deleteExcessHits()
{
    if (!m_context)
        return false;
    bool ok = true;
    if (double age = maxHitAge(); age != 0) {
        auto request = cd::FetchRequest::withEntityName(kTAGHitEntity);
        request.predicate = cd::Predicate::lessOrEqual("timestamp", ns::Date::now().addingTimeInterval(-age));
        request.includesPropertyValues = false;
        auto stale = m_context->executeFetchRequest(request);
        if (stale.hasValue()) {
            for (const auto& hit : *stale)
                m_context->deleteObject(hit);
        } else {
            ok = false;
        }
    }
    if (uint32_t cap = maxHitCount(); cap != 0) {
        auto count = m_context->countForFetchRequest(cd::FetchRequest::withEntityName(kTAGHitEntity));
        if (count.hasValue() && *count > cap) {
            auto request = TAGModel::requestHitsWithLimit(*count - cap);
            request.includesPropertyValues = false;
            auto oldest = m_context->executeFetchRequest(request);
            if (oldest.hasValue()) {
                for (const auto& hit : *oldest)
                    m_context->deleteObject(hit);
            } else {
                ok = false;
            }
        } else if (count.isError()) {
            ok = false;
        }
    }
    return ok;
}
