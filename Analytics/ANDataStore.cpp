/*
 * Keeps analytics hits and the client id on disk and hands hits out to be sent. Store operations
 * pass through perform, which moves to the analytics thread, replaces a changed store file,
 * inserts the hits addHit queued and then runs the operation; helpers such as fetchOn and saveOn
 * expect to be on that thread already. m_currentContext points at the store that fetches read: the
 * older one while it still holds hits, then the current one. A sent hit goes from fetchHits
 * through deleteHits to save, and its deletion lasts only once saved. Set-up has to succeed before
 * hits can be read or saved.
 */
#include "Analytics/ANDataStore.h"

#include "Analytics/ANHitUtil.h"
#include "Analytics/ANLogger.h"
#include "Analytics/ANThread.h"
#include "Analytics/ANUtil.h"
#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/DamagedFile.h"
#include "cd/Errors.h"
#include "cd/Model.h"
#include "ns/Clock.h"
#include "ns/Exception.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PropertyListSerialization.h"
#include "ns/ReservedRecord.h"
#include "ns/Sandbox.h"
#include "ns/String.h"

namespace {

// Both models use the same entity names, so one fetch request serves either store; only the
// attributes of a hit differ.
constexpr const char* kHitEntity = "ANHit";
constexpr const char* kPropertyEntity = "ANProperty";
constexpr const char* kClientIdProperty = "ClientId";
constexpr const char* kSQLiteErrorDomain = "NSSQLiteErrorDomain";

// Shared by both models, so fetchClientId and storeClientId run unchanged against either store. A
// property is a row found by its name, and the client id is kept in its "string" attribute.
void addPropertyEntity(cd::Model& model)
{
    model.addEntity(kPropertyEntity, kPropertyEntity)
        .addAttribute("name", cd::AttributeType::String, { .optional = false, .indexed = true })
        .addAttribute("string", cd::AttributeType::String, { .optional = true })
        .addAttribute("number", cd::AttributeType::Integer, { .optional = true })
        .addAttribute("anVersion", cd::AttributeType::String, { .optional = false, .indexed = true });
}

// The fields of a hit as stored: a binary property list of its string fields. Unset (NSNull)
// fields are never sent, so they are not kept.
ns::ErrorOr<ns::Data> encodeParameters(const ns::Dictionary& parameters)
{
    ns::Dictionary kept;
    for (const auto& [key, value] : parameters) {
        // For example, {"&t": "event", "&el": null} is stored as {"&t": "event"}. A number would
        // be dropped in the same way, so values must already be strings when they get here.
        if (value.isString())
            kept.set(key, value);
    }
    return ns::PropertyListSerialization::dataWithPropertyList(
        ns::Value(std::move(kept)), ns::PropertyListFormat::Binary);
}

// Answers nullopt when the bytes are no property list, no dictionary, or hold a field that is not
// a string. fetchOn then deletes the whole hit instead of sending part of it.
std::optional<ns::Dictionary> decodeParameters(const ns::Data& data)
{
    auto value = ns::PropertyListSerialization::propertyListWithData(data);
    if (value.isError() || !value->isDictionary())
        return std::nullopt;
    for (const auto& [key, field] : value->dictionary()) {
        if (!field.isString())
            return std::nullopt;
    }
    return value->dictionary();
}

// An older-store hit: its keyed-archived fields (without "&") become the current form.
std::optional<ns::Dictionary> convertOldHit(const cd::ManagedObject& hit)
{
    auto archived = ns::KeyedUnarchiver::unarchivedObject(
        hit.dataValue("parametersData"), ns::KeyedUnarchiver::AllowedClasses().allowFoundation());
    if (archived.isError() || !archived->isDictionary())
        return std::nullopt;
    ns::Dictionary fields;
    for (const auto& [key, value] : archived->dictionary()) {
        // As in decodeParameters, one field of another type makes the whole hit unreadable.
        if (!value.isString())
            return std::nullopt;
        // An archived "t" becomes "&t", the form that fields of current hits already have.
        fields.set("&" + key, value);
    }
    // The colon matters: "https:" has an "s" in that place and does not match, so only hits with a
    // plain "http:" URL get this field.
    if (ns::hasPrefix(hit.stringValue("dispatchUrl"), "http:"))
        fields.set("useSecure", "0");
    fields.set("anVersion", hit.stringValue("anVersion"));
    return fields;
}

// Oldest first: fetchOn hands hits out in this order and deleteExcessOn drops them in it. A limit
// of 0 means no limit, so a caller that counts a limit down must stop before it asks for 0.
cd::FetchRequest hitsRequest(size_t limit)
{
    auto request = cd::FetchRequest::withEntityName(kHitEntity);
    request.sortDescriptors = { { "timestamp", true } };
    request.fetchLimit = limit;
    return request;
}

// What perform answers when set-up has not made the contexts; the operation itself is then not
// run.
ns::Error notSetUpError() { return ns::Error::withDescription(kSQLiteErrorDomain, -1, "The hit store is not set up."); }

} // namespace

// Built once, on first use, and then shared. contextForID compares model addresses to tell the two
// stores apart, so this must keep returning the same instance.
std::shared_ptr<const cd::Model> ANDataStore::model()
{
    static std::shared_ptr<const cd::Model> s_model = [] {
        auto model = cd::Model::create("analytics-v3");
        model->addEntity(kHitEntity, kHitEntity)
            .addAttribute("timestamp", cd::AttributeType::Date, { .optional = true, .indexed = true })
            .addAttribute("parameters", cd::AttributeType::Binary, { .optional = true });
        addPropertyEntity(*model);
        auto finished = model->finish();
        (void)finished;
        return std::shared_ptr<const cd::Model>(model);
    }();
    return s_model;
}

// Describes the older file, where a hit keeps its fields in "parametersData" and has its dispatch
// URL and version as separate attributes, which convertOldHit folds into the fields. Like model(),
// it must stay a single instance.
std::shared_ptr<const cd::Model> ANDataStore::oldModel()
{
    static std::shared_ptr<const cd::Model> s_model = [] {
        auto model = cd::Model::create("analytics-v2");
        addPropertyEntity(*model);
        model->addEntity(kHitEntity, kHitEntity)
            .addAttribute("timestamp", cd::AttributeType::Date, { .optional = false, .indexed = true })
            .addAttribute("parametersData", cd::AttributeType::Binary, { .optional = false })
            .addAttribute("dispatchUrl", cd::AttributeType::String, { .optional = false, .indexed = true })
            .addAttribute("anVersion", cd::AttributeType::String, { .optional = false, .indexed = true });
        auto finished = model->finish();
        (void)finished;
        return std::shared_ptr<const cd::Model>(model);
    }();
    return s_model;
}

// Answers nullopt when no Library folder is found; setUpCoreData then has no context for that file
// and fails.
std::optional<std::string> ANDataStore::databaseFullPath(const std::string& name)
{
    auto folders = ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Library, ns::UserDomainMask, ns::ExpandTilde::Yes);
    if (folders.empty())
        return std::nullopt;
    return ns::stringByAppendingPathComponent(folders.front(), name);
}

ANDataStore::ANDataStore() = default;

ANDataStore::~ANDataStore()
{
    // The contexts belong to the analytics thread; they end there.
    if (!ANThread::isCurrent() && (m_context || m_oldContext)) {
        // The task does nothing but carry the two contexts. Moving them out empties the members,
        // so the destructor has none left to release on this thread.
        ANThread::perform([old = std::move(m_oldContext), current = std::move(m_context)] {}, ns::WaitUntilDone::No);
    }
}

std::shared_ptr<ANDataStore> ANDataStore::dataStore()
{
    // The constructor is private, so std::make_shared cannot reach it. The store must be owned by
    // a shared_ptr before the weak pointer and the queued set-up below can refer to it.
    std::shared_ptr<ANDataStore> store(new ANDataStore);
    std::weak_ptr<ANDataStore> weak = store;
    // Holds the store weakly, because the store owns the observers: a strong pointer here would
    // form a cycle and keep the store alive for good.
    auto onExit = [weak](const ns::Notification&) {
        if (auto self = weak.lock())
            (void)self->saveAtExit();
    };
    auto& center = ns::NotificationCenter::defaultCenter();
    store->m_resignObserver = center.addObserver(kANApplicationWillResignActiveNotification, {}, nullptr, onExit);
    store->m_terminateObserver = center.addObserver(kANApplicationWillTerminateNotification, {}, nullptr, onExit);
    // This capture is strong, so the store lives at least until its set-up has run, even if the
    // caller drops it at once.
    ANThread::perform([store] { store->setUpCoreData(); }, ns::WaitUntilDone::No);
    return store;
}

// The common way in for store operations. The block may run twice, so it must give a sound result
// when repeated, and it should reach the stores through the members, which may point to new
// contexts the second time. It runs on the analytics thread and should use the helpers there
// rather than call perform again. The template is defined in this source file, so only code here
// can instantiate it.
template <typename T> ns::ErrorOr<T> ANDataStore::perform(std::function<ns::ErrorOr<T>()> block, cd::FileLook look)
{
    std::optional<ns::ErrorOr<T>> result;
    ANThread::perform(
        [&] {
            // Set only when both contexts exist, so this one test also covers the blocks that
            // dereference m_oldContext or m_context without checking.
            if (!m_currentContext) {
                result.emplace(notSetUpError());
                return;
            }
            // A file deleted, replaced or emptied under the store would take every hit from now on
            // where nobody reads it: the store is made again first.
            if (auto path = databaseFullPath(kANCurrentStoreName); path && m_context) {
                // If the store cannot be made again, the old context stays in place and the
                // operation still runs on it.
                if (auto lost = cd::changedStoreFile(*m_context, *path, look))
                    makeStoreAgain(*lost);
            }
            // Comes after the file check, so queued hits go into the file now in use, and before
            // the block, so a count, fetch or save takes them in.
            insertPendingHits();
            auto run = [&] {
                try {
                    // emplace replaces an earlier result, so after a second run the caller sees
                    // only the second outcome. If the store could not be made again, the first
                    // error stands.
                    result.emplace(block());
                } catch (const std::exception& exception) {
                    ns::Dictionary info;
                    info.set("exception", exception.what());
                    result.emplace(ns::Error(kSQLiteErrorDomain, -1, std::move(info)));
                }
            };
            run();
            // A file damaged while the store runs, or rewritten with other tables, would fail this and
            // every later operation: it is made again and the operation runs once more.
            if (result->isError() && cd::isDamageError(result->error()) && makeStoreAgain(result->error()))
                run();
        },
        ns::WaitUntilDone::Yes);
    // Each path through the task fills the result, and the call waited for the task, so the value
    // is there and the references it captured were still valid.
    return std::move(*result);
}

std::shared_ptr<cd::Context> ANDataStore::contextWithModel(
    std::shared_ptr<const cd::Model> model, const std::string& path)
{
    auto coordinator = cd::Coordinator::create(model);
    std::optional<ns::Error> setAside;
    // A file set aside and a failure to open are reported separately: the store can be usable
    // after a damaged file was moved away, in which case only the warning is logged and a context
    // is still returned.
    auto added = cd::addWritableStore(*coordinator, path, {}, &setAside);
    if (setAside)
        ANLog::line(ANLogger::Warning, "-[ANDataStore coordinatorWithModel:URL:]", "ANDataStore", 233,
            "Corrupted database with URL %@: %@", path, setAside->description());
    if (added.isError()) {
        ANLog::line(ANLogger::Error, "-[ANDataStore coordinatorWithModel:URL:]", "ANDataStore", 241,
            "Error creating database with URL %@: %@", path, added.error().description());
        return nullptr;
    }
    // A confinement context is bound to one thread, so this must be called on the analytics
    // thread, as setUpCoreData is.
    auto context = cd::Context::create(cd::ConcurrencyType::Confinement);
    context->setPersistentStoreCoordinator(coordinator);
    context->setMergePolicy(cd::MergePolicy::Overwrite);
    return context;
}

// Opens both stores, finishes deletions left from an earlier run, picks the store to drain and
// settles the client id. A second call after success returns at once; after a failure nothing is
// kept, so a later call would start afresh.
bool ANDataStore::setUpCoreData()
{
    if (m_setUp.load())
        return true;
    auto oldPath = databaseFullPath(kANOlderStoreName);
    auto currentPath = databaseFullPath(kANCurrentStoreName);
    if (oldPath)
        m_oldContext = contextWithModel(oldModel(), *oldPath);
    if (currentPath)
        m_context = contextWithModel(model(), *currentPath);
    // Both or neither: later code uses the two contexts together, so one that opened is dropped
    // when the other did not.
    if (!m_oldContext || !m_context) {
        m_oldContext.reset();
        m_context.reset();
        ANLog::line(
            ANLogger::Error, "-[ANDataStore setUpCoreData]", "ANDataStore", 468, "Can not setup Core Data stack");
        return false;
    }
    m_currentContext = m_context.get();
    // Both records must exist before the first deleteRecordedHits, since that can call saveOn,
    // which uses the two of them.
    m_deletions = std::make_unique<ns::UnsavedDeletions>(*currentPath + kSentRecordSuffix);
    m_oldDeletions = std::make_unique<ns::UnsavedDeletions>(*oldPath + kSentRecordSuffix);
    deleteRecordedHits(*m_context, *m_deletions);
    deleteRecordedHits(*m_oldContext, *m_oldDeletions);
    // Counted after the recorded deletions, so an older store whose only hits were already sent
    // and are now deleted is not chosen for draining.
    auto oldCount = countHits(*m_oldContext);
    if (oldCount.hasValue() && *oldCount) {
        // Switched before the stale hits go, because the save inside removeStaleHits moves back to
        // the current store if that leaves the older one empty.
        m_currentContext = m_oldContext.get();
        (void)removeStaleHits(*m_oldContext);
    }
    // The id lives in both stores; whichever still has it (a lost or recreated file has not) gives
    // it back to the other.
    auto id = fetchClientId(*m_oldContext);
    // If the older store lost its id and the current one has "A", id becomes "A": the older store
    // is written and the current one is left alone. If they differ, the older store's id wins. A
    // new id is generated only when neither has one.
    auto copy = fetchClientId(*m_context);
    if (!id)
        id = copy;
    if (!id)
        id = ANHitUtil::generateClientId();
    if (fetchClientId(*m_oldContext) != id)
        storeClientId(*m_oldContext, *id);
    if (copy != id)
        storeClientId(*m_context, *id);
    {
        std::lock_guard guard(m_clientIdLock);
        m_clientId = id;
    }
    // Set last, because addHit reads it on other threads and from then on queues hits without
    // checking anything else.
    m_setUp.store(true);
    return true;
}

// Any context other than the older one is taken to be the current one.
const char* ANDataStore::storedFieldsOf(const cd::Context& context) const
{
    return &context == m_oldContext.get() ? "parametersData" : "parameters";
}

void ANDataStore::deleteRecordedHits(cd::Context& context, ns::UnsavedDeletions& deletions)
{
    // Hits an earlier run sent but could not delete (its disk was full) are deleted now, and never
    // handed out again.
    if (!deletions.hasRecorded())
        return;
    // A limit of 0 fetches all hits, since a recorded one may be anywhere in the store.
    auto hits = context.executeFetchRequest(hitsRequest(0));
    if (hits.isError())
        return;
    bool found = false;
    for (const auto& hit : *hits) {
        // Looked up by primary key and stored bytes together, the same pair deleteHits passes on
        // when a sent hit is deleted.
        if (deletions.takeRecorded(hit->objectID().primaryKey(), hit->dataValue(storedFieldsOf(context)).view())) {
            context.deleteObject(hit);
            found = true;
        }
    }
    // None of the recorded hits is in the store any more, so there is nothing to delete and the
    // record is closed. Otherwise saveOn closes it once the deletions are saved.
    if (!found)
        deletions.saved();
    else
        (void)saveOn();
}

// A failed fetch, a missing row and an empty string all answer nullopt, so the callers treat each
// of them as a lost id and write it again.
std::optional<std::string> ANDataStore::fetchClientId(cd::Context& context)
{
    auto request = cd::FetchRequest::withEntityName(kPropertyEntity);
    request.predicate = cd::Predicate::equal("name", kClientIdProperty);
    request.fetchLimit = 1;
    auto found = context.executeFetchRequest(request);
    if (found.isError() || found->empty())
        return std::nullopt;
    auto value = found->front()->value("string");
    if (!value.isString() || value.string().empty())
        return std::nullopt;
    return value.string();
}

// Updates the existing row if there is one, so the name and version are written only on first
// insertion. A failed save is logged and not returned.
void ANDataStore::storeClientId(cd::Context& context, const std::string& id)
{
    auto request = cd::FetchRequest::withEntityName(kPropertyEntity);
    request.predicate = cd::Predicate::equal("name", kClientIdProperty);
    request.fetchLimit = 1;
    auto found = context.executeFetchRequest(request);
    cd::ManagedObjectPtr property;
    if (found.hasValue() && !found->empty())
        property = found->front();
    if (!property) {
        property = context.insertNewObject(kPropertyEntity);
        property->setValue("name", kClientIdProperty);
        property->setValue("anVersion", kANProductVersion);
    }
    property->setValue("string", id);
    // This saves the whole context, so hits inserted there but not yet saved are written along
    // with the id.
    auto saved = context.save();
    if (saved.isError())
        ANLog::line(ANLogger::Error, "-[ANDataStore setClientId:]", "ANDataStore", 213, "Datastore error: %@",
            saved.error().description());
}

std::optional<std::string> ANDataStore::clientId()
{
    {
        std::lock_guard guard(m_clientIdLock);
        if (m_clientId)
            return m_clientId;
    }
    // Waits behind the set-up, which was queued first.
    ANThread::perform([] {}, ns::WaitUntilDone::Yes);
    std::lock_guard guard(m_clientIdLock);
    return m_clientId;
}

void ANDataStore::setClientId(const std::string& id)
{
    {
        std::lock_guard guard(m_clientIdLock);
        m_clientId = id;
    }
    // The id goes to both stores, so that either can restore it to the other. Each is saved by
    // storeClientId itself, and no later save() is needed.
    auto done = perform<bool>([&]() -> ns::ErrorOr<bool> {
        storeClientId(*m_oldContext, id);
        storeClientId(*m_context, id);
        return true;
    });
    (void)done;
}

ns::ErrorOr<void> ANDataStore::addHit(ns::Date timestamp, const ns::Dictionary& parameters)
{
    // Encoded on the caller's thread, so a failure is returned at once and the queue holds
    // finished bytes instead of the caller's dictionary.
    auto encoded = encodeParameters(parameters);
    if (encoded.isError())
        return encoded.error();
    // Once the store is set up nothing is left to fail, so a caller on another thread neither waits
    // for the insert nor wakes the analytics thread for it: the hit waits here for the save, count
    // or fetch it asks for next, which inserts it first. A hit is durable only once saved either
    // way; the key comes with the save's own transaction.
    if (m_setUp.load() && !ANThread::isCurrent()) {
        std::lock_guard guard(m_pendingLock);
        m_pendingHits.push_back({ timestamp, std::move(*encoded) });
        return {};
    }
    auto added = perform<bool>([&]() -> ns::ErrorOr<bool> {
        insertHit(timestamp, *encoded);
        return true;
    });
    if (added.isError())
        return added.error();
    return {};
}

void ANDataStore::insertPendingHits()
{
    std::vector<PendingHit> hits;
    {
        std::lock_guard guard(m_pendingLock);
        // The swap takes the whole queue while the lock is held briefly; the inserts then run
        // without it, so addHit on other threads is not held up.
        hits.swap(m_pendingHits);
    }
    for (auto& hit : hits) {
        // A hit that throws is logged and dropped, and the rest are still inserted. Their callers
        // were already told of success, so the log is the only trace.
        try {
            insertHit(hit.timestamp, hit.parameters);
        } catch (const std::exception& exception) {
            ANLog::line(ANLogger::Error, "-[ANDataStore addHit:]", "ANDataStore", 260, "Failed to add a hit: %@",
                std::string(exception.what()));
        }
    }
}

// New hits go to m_context even while the older store is being drained, so the older one only
// shrinks.
void ANDataStore::insertHit(ns::Date timestamp, const ns::Data& parameters)
{
    auto hit = m_context->insertNewObject(kHitEntity);
    hit->setValue("timestamp", timestamp);
    hit->setValue("parameters", parameters);
}

ns::ErrorOr<size_t> ANDataStore::countHits(cd::Context& context)
{
    return context.countForFetchRequest(cd::FetchRequest::withEntityName(kHitEntity));
}

int64_t ANDataStore::hitCount()
{
    auto count = perform<size_t>([&]() -> ns::ErrorOr<size_t> {
        size_t total = NS_TRY(countHits(*m_context));
        // With 30 hits in the older store and 12 in the current one, the answer is 42 while
        // draining and 12 once the older store is done.
        if (m_currentContext == m_oldContext.get())
            total += NS_TRY(countHits(*m_oldContext));
        return total;
    });
    return count.hasValue() ? int64_t(*count) : -1;
}

ns::ErrorOr<std::vector<ANHitRecord>> ANDataStore::fetchHits(size_t limit)
{
    return perform<std::vector<ANHitRecord>>([&] { return fetchOn(limit); });
}

// Reads one store at a time: while the older one is drained, the result may hold fewer than
// `limit` hits although the current store has more.
ns::ErrorOr<std::vector<ANHitRecord>> ANDataStore::fetchOn(size_t limit)
{
    std::vector<ANHitRecord> records;
    // A hit whose stored fields cannot be read is deleted and the fetch goes on, so one damaged
    // record never blocks every later hit.
    for (bool first = true;; first = false) {
        // Looked up again on each pass, because makeStoreAgain replaces the context and a
        // reference from the pass before would dangle.
        cd::Context& context = *m_currentContext;
        bool older = m_currentContext == m_oldContext.get();
        cd::FetchReport report;
        auto hits = NS_TRY(context.executeFetchRequest(hitsRequest(limit), &report));
        // The fetch met damage and answered the hits it could read: the file (named by the error)
        // is made again with them, once, so that the damage costs nothing more at the next fetch
        // and the hits handed out can be deleted, and the fetch runs there.
        if (first && report.firstError && cd::isDamageError(*report.firstError)
            && report.firstError->userInfo().get(ns::NSFilePathErrorKey).isString()
            && makeStoreAgain(*report.firstError))
            continue;
        // Hits not saved yet get their keys now: the records' IDs must still name them after the
        // next save, when the hits are deleted once sent.
        std::vector<cd::ManagedObjectPtr> unsaved;
        for (const auto& hit : hits) {
            if (hit->objectID().isTemporaryID())
                unsaved.push_back(hit);
        }
        if (!unsaved.empty())
            NS_TRY(context.obtainPermanentIDs(unsaved));
        // Each pass starts over, so the result comes from a single fetch and holds no hit twice.
        records.clear();
        bool removedDamaged = false;
        for (const auto& hit : hits) {
            std::optional<ns::Dictionary> fields;
            if (older)
                fields = convertOldHit(*hit);
            else
                fields = decodeParameters(hit->dataValue("parameters"));
            // Deleted without going through the UnsavedDeletions record, since this hit was never
            // sent.
            if (!fields) {
                context.deleteObject(hit);
                removedDamaged = true;
                continue;
            }
            records.push_back(
                { hit->dateValue("timestamp").value_or(ns::Date()), std::move(*fields), hit->objectID() });
        }
        // With a limit of 20 and 3 unreadable hits, this pass gives 17 records; the loop deletes
        // the 3, saves and fetches again to fill the gap. Each repeat has removed at least one
        // hit, so the loop comes to an end.
        if (!removedDamaged)
            break;
        ANLog::line(ANLogger::Warning, "-[ANDataStore fetchHitsWithLimit:error:]", "ANDataStore", 300,
            "Deleted unreadable stored hit(s).");
        NS_TRY(context.save());
    }
    return records;
}

// The context is replaced in place, so everything that points to it or names its hits is put right
// here too: m_currentContext, the tokens in m_replacedStores and the client id.
bool ANDataStore::makeStoreAgain(const ns::Error& damage)
{
    auto oldPath = databaseFullPath(kANOlderStoreName);
    auto currentPath = databaseFullPath(kANCurrentStoreName);
    auto& named = damage.userInfo().get(ns::NSFilePathErrorKey);
    // Only an error that names the older file's path picks the older store; one with another path,
    // or none, is taken to concern the current store.
    bool older = oldPath && named.isString() && named.string() == *oldPath;
    auto& context = older ? m_oldContext : m_context;
    auto path = older ? oldPath : currentPath;
    if (!context || !path)
        return false;
    ANLog::line(ANLogger::Warning, "-[ANDataStore coordinatorWithModel:URL:]", "ANDataStore", 233,
        "Corrupted database with URL %@: %@", *path, damage.description());
    auto made = cd::makeStoreAgain(*context, *path);
    if (made.isError()) {
        ANLog::line(ANLogger::Error, "-[ANDataStore coordinatorWithModel:URL:]", "ANDataStore", 241,
            "Error creating database with URL %@: %@", *path, made.error().description());
        return false;
    }
    // Compared before the assignment below, which can destroy the old context and leave
    // m_currentContext dangling.
    bool wasCurrent = m_currentContext == context.get();
    context = made->context;
    if (wasCurrent)
        m_currentContext = context.get();
    m_replacedStores[made->oldStoreToken] = made->newStoreToken;
    // The id lives in both stores: the file made again gets it back when it lost it.
    std::optional<std::string> id;
    {
        std::lock_guard guard(m_clientIdLock);
        id = m_clientId;
    }
    if (id && fetchClientId(*context) != id)
        storeClientId(*context, *id);
    return true;
}

cd::ObjectID ANDataStore::liveID(cd::ObjectID id) const
{
    // Hits handed out before their store was made again name it by its earlier token.
    for (auto found = m_replacedStores.find(id.storeToken()); found != m_replacedStores.end() && id.entity();
         found = m_replacedStores.find(id.storeToken()))
        id = cd::ObjectID::permanent(*id.entity(), found->second, id.primaryKey());
    return id;
}

// An ID's entity leads to its model, and each store has its own, so comparing addresses is enough.
// An ID from elsewhere answers nullptr, and deleteHits skips it.
cd::Context* ANDataStore::contextForID(const cd::ObjectID& id)
{
    if (!id.entity())
        return nullptr;
    if (&id.entity()->model() == oldModel().get())
        return m_oldContext.get();
    if (&id.entity()->model() == model().get())
        return m_context.get();
    return nullptr;
}

ns::ErrorOr<void> ANDataStore::deleteHits(const std::vector<cd::ObjectID>& ids)
{
    auto done = perform<bool>([&]() -> ns::ErrorOr<bool> {
        for (const auto& handedOut : ids) {
            // Translated inside the block, so if perform makes the store again and repeats the
            // block, the IDs are matched to the newest file.
            auto id = liveID(handedOut);
            cd::Context* context = contextForID(id);
            if (!context)
                continue;
            // A hit that is already gone, perhaps dropped as excess while it was being sent, is
            // skipped and is no error.
            auto object = context->existingObjectWithID(id);
            if (object.isError() || !*object)
                continue;
            auto& deletions = context == m_context.get() ? *m_deletions : *m_oldDeletions;
            // Noted before the object is deleted, while its stored bytes can still be read. If the
            // next save fails, saveOn records these hits so that the next run does not send them
            // again.
            deletions.deleted(id.primaryKey(), (*object)->dataValue(storedFieldsOf(*context)).view());
            context->deleteObject(*object);
        }
        return true;
    });
    if (done.isError())
        return done.error();
    return {};
}

ns::ErrorOr<void> ANDataStore::deleteAllHits()
{
    auto done = perform<bool>([&]() -> ns::ErrorOr<bool> {
        // Both stores are emptied, whichever is being drained. The change lasts only after a save.
        for (auto* context : { m_oldContext.get(), m_context.get() }) {
            auto request = cd::FetchRequest::withEntityName(kHitEntity);
            // Only the objects themselves are needed for deletion, so their stored fields are not
            // asked for.
            request.includesPropertyValues = false;
            for (const auto& hit : NS_TRY(context->executeFetchRequest(request)))
                context->deleteObject(hit);
        }
        return true;
    });
    if (done.isError())
        return done.error();
    return {};
}

ns::ErrorOr<void> ANDataStore::removeStaleHits(cd::Context& context)
{
    auto request = cd::FetchRequest::withEntityName(kHitEntity);
    // The limit is inclusive: a hit exactly 2592000 seconds old is removed, and one a second
    // younger stays.
    request.predicate = cd::Predicate::lessOrEqual("timestamp", ns::Date::now().addingTimeInterval(-kStaleHitAge));
    request.includesPropertyValues = false;
    for (const auto& hit : NS_TRY(context.executeFetchRequest(request)))
        context.deleteObject(hit);
    return saveOn();
}

ns::ErrorOr<void> ANDataStore::save()
{
    auto done = perform<bool>([&]() -> ns::ErrorOr<bool> {
        NS_TRY(saveOn());
        return true;
    });
    if (done.isError())
        return done.error();
    return {};
}

ns::ErrorOr<void> ANDataStore::saveAtExit()
{
    auto done = perform<bool>(
        [&]() -> ns::ErrorOr<bool> {
            NS_TRY(saveOn());
            return true;
        },
        cd::FileLook::Whole);
    if (done.isError())
        return done.error();
    return {};
}

ns::ErrorOr<void> ANDataStore::saveOn()
{
    // With no changes in either context, not even the cap is applied. A lowered maximum takes
    // effect at the next save that has something to write, or through deleteExcessHits.
    if (!m_context->hasChanges() && !m_oldContext->hasChanges())
        return {};
    // Trimmed before saving, so the files are written with the excess already gone.
    NS_TRY(deleteExcessOn());
    // Hits deleted as sent, of either store, would go again after the end of this process: a save
    // that fails records them.
    for (auto [context, deletions] :
        { std::pair { m_context.get(), m_deletions.get() }, std::pair { m_oldContext.get(), m_oldDeletions.get() } }) {
        if (auto saved = context->save(); saved.isError()) {
            if (!deletions->saveFailed())
                ANLog::line(ANLogger::Error, "-[ANDataStore save:]", "ANDataStore", 213, "Datastore error: %@",
                    std::string("sent hits could not be recorded"));
            return saved.error();
        }
        // The deletions are in the file now, so they need no record.
        deletions->saved();
    }
    // Saved objects are forgotten: nothing here holds them, hits are named by their IDs and read
    // again when needed, so the contexts stay small however many hits pass through.
    for (auto* context : { m_context.get(), m_oldContext.get() }) {
        // A context with changes is left alone, because a reset would throw them away.
        if (!context->hasChanges())
            context->reset();
    }
    // The older store is finished once it is empty, and fetches move to the current one. If the
    // count fails, draining goes on and the next save that has changes tries again.
    if (m_currentContext == m_oldContext.get()) {
        auto count = countHits(*m_oldContext);
        if (count.hasValue() && !*count)
            m_currentContext = m_context.get();
    }
    return {};
}

ns::ErrorOr<void> ANDataStore::deleteExcessHits()
{
    auto done = perform<bool>([&]() -> ns::ErrorOr<bool> {
        NS_TRY(deleteExcessOn());
        return true;
    });
    if (done.isError())
        return done.error();
    return {};
}

// Applies one cap to both stores together; a cap of 0 means no cap. With a cap of 2000, 100 older
// hits and 2150 current ones, the excess is 250: the older store gives up its 100 and the current
// one its 150 oldest.
ns::ErrorOr<void> ANDataStore::deleteExcessOn()
{
    unsigned cap = maxHitCount();
    if (!cap)
        return {};
    size_t total = NS_TRY(countHits(*m_context));
    if (m_currentContext == m_oldContext.get())
        total += NS_TRY(countHits(*m_oldContext));
    if (total <= cap)
        return {};
    ANLog::line(ANLogger::Verbose, "-[ANDataStore deleteExcessHits:]", "ANDataStore", 122, "Deleting excess hits.");
    size_t excess = total - cap;
    // The oldest hits go: those of the store being drained first.
    for (auto* context : { m_currentContext, m_context.get() }) {
        // Needed for correctness, not just speed: an excess of 0 would become a fetch limit of 0,
        // which means all hits, and would empty the store. It also ends the loop when both entries
        // are the same context.
        if (!excess)
            break;
        auto request = hitsRequest(excess);
        request.includesPropertyValues = false;
        for (const auto& hit : NS_TRY(context->executeFetchRequest(request))) {
            context->deleteObject(hit);
            --excess;
        }
    }
    return {};
}

// Answers false on an error too, so false does not prove that the older store is empty.
bool ANDataStore::isDrainingOlderStore()
{
    auto draining = perform<bool>([&]() -> ns::ErrorOr<bool> { return m_currentContext == m_oldContext.get(); });
    return draining.hasValue() && *draining;
}
