#pragma once

#include "Analytics/ALRecords.h"
#include "cd/DamagedFile.h"
#include "ns/Error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class ALHitBuilder;
namespace ns {
class ReservedRecord;
}

// A prepared statement that finalizes itself; it never outlives the store that made it.
struct ALStatementDeleter {
    void operator()(sqlite3_stmt*) const;
};
using ALStatement = std::unique_ptr<sqlite3_stmt, ALStatementDeleter>;

// Everything the legacy tracker keeps between runs, in one SQLite file ("analytics.sql" in the
// Library folder): the hits waiting to be sent, the visit counters of the cookie, the campaign
// referrer and the last custom variable set at each index. One thread at a time.
class ALPersistentHitStore {
public:
    static constexpr const char* kFileName = "analytics.sql";
    static constexpr unsigned kMaxStoredHits = 1000;
    // Beside the file: the record of hits sent that could not be deleted yet.
    static constexpr const char* kSentRecordSuffix = "-sent";

    // Opens the file at `path`, or "analytics.sql" in the Library folder (moving an older one from
    // Documents). When opening fails the store has no database and openError() says why.
    explicit ALPersistentHitStore(std::shared_ptr<ALHitBuilder>, std::optional<std::string> path = std::nullopt);
    ~ALPersistentHitStore();
    ALPersistentHitStore(const ALPersistentHitStore&) = delete;
    ALPersistentHitStore& operator=(const ALPersistentHitStore&) = delete;

    static std::optional<std::string> defaultPath();

    bool hasDatabase() const { return m_database != nullptr; }
    const std::optional<ns::Error>& openError() const { return m_openError; }
    const std::string& path() const { return m_path; }

    // Stamps the event with its visit, stores its hit strings in one transaction. A sampled-out
    // event succeeds without being stored.
    ns::ErrorOr<void> persistEvent(ALEvent&, bool allowSessionUpdate = true);
    // The oldest stored hits; a negative limit means 1000.
    std::vector<ALHit> peekHits(int limit);
    bool deleteHit(uint64_t hitId);
    bool countHits();
    void startNewSession();

    // The campaign referrer: a query with utm_* keys or a gclid.
    ns::ErrorOr<void> setReferrer(const std::optional<std::string>& campaign);
    std::optional<ALReferrer> getReferrer();
    ns::ErrorOr<std::optional<ALReferrer>> getAndUpdateReferrer();
    ns::ErrorOr<void> setReferrer(const std::optional<std::string>& formatted, int64_t timestamp, int visit, int index);
    static std::optional<std::string> formatReferrer(const std::optional<std::string>& campaign);

    bool putCustomVariables(ALEvent&);
    std::shared_ptr<ALCustomVariableBuffer> getVisitorVarBuffer();
    std::optional<std::string> visitorCustomVarAtIndex(unsigned index);
    std::optional<std::string> visitorIDForAds() const;
    std::optional<std::string> sessionIDForAds() const;

    unsigned storedHits() const { return m_storedHits; }
    unsigned sampleRate() const { return m_sampleRate; }
    void setSampleRate(unsigned rate) { m_sampleRate = rate; }
    bool anonymizeIp() const { return m_anonymizeIp; }
    void setAnonymizeIp(bool value) { m_anonymizeIp = value; }
    int storeID() const { return m_storeID; }
    int timestampFirst() const { return m_timestampFirst; }
    int timestampPrevious() const { return m_timestampPrevious; }
    int timestampCurrent() const { return m_timestampCurrent; }
    int visits() const { return m_visits; }
    bool sessionStarted() const { return m_sessionStarted; }

    // Converts the events an older layout of the file kept, once the hit builder knows the
    // accounts to build their hits for. Until then they wait in their old table.
    void convertOlderEvents();

    void closeDatabase();

    // Waits (at most 30 seconds) until the log is synced past every commit made so far; false when
    // it is not.
    bool waitForLogSyncForTesting();

private:
    struct LogSync;
    static int logCommitted(void* sync, sqlite3*, const char* database, int pages);

    struct Session {
        int first { 0 };
        int previous { 0 };
        int current { 0 };
        int visits { 0 };
        bool started { false };
    };

    // Opens the file and prepares the kept statements.
    ns::ErrorOr<void> openStore(std::optional<std::string> path);
    // The error says the file is not a database or is damaged.
    static bool isDamage(const ns::Error&);
    // SQLite's result says the file is damaged, is no database or cannot be written.
    static bool isUnwritableOrDamaged(int result);
    // Gives the file its mark (see cd::markOpenedFile), unless it has one already.
    ns::ErrorOr<void> markFile();
    // Opening failed on a file that cannot become this store: damaged, of other tables, a folder.
    bool isUnusableFile(const ns::Error&) const;
    // Sets the file aside and makes the store again at its path, with the rows that can still be
    // read from it.
    ns::ErrorOr<void> makeAgain(const ns::Error& damage);
    // When SQLite's result says the file is damaged, makes the store again (keeping the visit of
    // memory) and answers true: the caller then runs its statement once more.
    bool recover(int result);
    bool hitStatements();
    // The check of the hit stored under the id, when there is one.
    std::optional<uint64_t> storedCheck(uint64_t hitId);
    // A sent hit whose deletion failed: never handed out again, deleted when it can be.
    void rememberSent(uint64_t hitId);
    void deleteSentHits();
    ns::ErrorOr<void> persistOnce(ALEvent&, bool allowSessionUpdate);
    std::vector<ALHit> peekOnce(int limit, int& result);
    int deleteOnce(uint64_t hitId);
    int countHitsOnce();
    ns::ErrorOr<void> openDatabase(std::optional<std::string> path);
    ns::ErrorOr<void> createTables();
    bool prepareStatements();
    // Reads the session row (or makes one); answers the result of the read.
    int initializeSession();
    ns::ErrorOr<void> updateSession();
    ns::ErrorOr<void> writeSessionRow(const Session&);
    sqlite3_stmt* statement(ALStatement&, const char* sql, const char* description);
    ALStatement prepareSql(const char* sql, const char* description);
    int executeSql(const char* sql, const char* description);
    int step(sqlite3_stmt*);
    // The result, with "no such table" of an open store taken as the damage it is.
    int damageOf(int result) const;
    // Makes the store again when its file was deleted, replaced, emptied, written over or cut while
    // open; before each event the file is read only when its path's status changed since the last
    // look, and read whole when the store closes.
    void makeAgainIfFileChanged(cd::FileLook = cd::FileLook::SinceLastLook);
    ns::Error storeError(int code) const;
    ns::ErrorOr<void> beginTransaction();
    ns::ErrorOr<void> endTransaction();
    void rollback();
    ns::ErrorOr<void> storeHit(const std::string&);
    bool tableExists(const char* name);
    bool deleteTable(const char* name);
    bool populateCustomVariableCache();
    bool hasOlderEvents();
    void migrateEventsToHits();
    Session snapshot() const;
    void restore(const Session&);

    std::shared_ptr<ALHitBuilder> m_hitBuilder;
    std::string m_path;
    sqlite3* m_database { nullptr };
    // The file opened, to notice one deleted, replaced, emptied, written over or cut under the store.
    cd::OpenedFile m_openedFile;
    // The mark of the file in its header (see cd::markOpenedFile); 0 for none.
    uint32_t m_mark { 0 };
    std::optional<ns::Error> m_openError;
    // Hits sent whose deletion failed, by id, with the check of their text; also in m_sentRecord.
    std::map<uint64_t, uint64_t> m_sentButStored;
    std::unique_ptr<ns::ReservedRecord> m_sentRecord;
    // Shared with the worker that syncs the log, which may outlive the store.
    std::shared_ptr<LogSync> m_logSync;

    ALStatement m_begin;
    ALStatement m_end;
    ALStatement m_rollback;
    ALStatement m_updateCustomVarCache;
    ALStatement m_selectSession;
    ALStatement m_createSession;
    ALStatement m_deleteSession;
    ALStatement m_selectReferrer;
    ALStatement m_insertHit;
    ALStatement m_selectHits;
    ALStatement m_deleteHit;

    unsigned m_storedHits { 0 };
    int m_timestampFirst { 0 };
    int m_timestampPrevious { 0 };
    int m_timestampCurrent { 0 };
    int m_visits { 0 };
    int m_storeID { 0 };
    bool m_anonymizeIp { false };
    unsigned m_sampleRate { 100 };
    bool m_sessionStarted { false };
    bool m_useStoredVisitorVars { true };
    bool m_opening { false };
    // Opening the store made again, before the rows of the file set aside are kept.
    bool m_remaking { false };
};
