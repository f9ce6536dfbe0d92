#pragma once

#include "ns/MainThreadChecker.h"

#include <string>

struct sqlite3;

namespace cd {

class SQLiteStore;

// How long a connection waits for a store file that another connection holds, before the read or
// save fails as busy. A worker waits as long as another's save may take. The main thread waits
// only as long as a finger would not notice: another connection's commit or checkpoint passes in
// that time, and a store held any longer fails the main thread's fetch or save at once, as a store
// that cannot be read or written does; a failed save keeps its changes for the next one.
inline constexpr int kStoreBusyWaitMilliseconds = 10000;
inline constexpr int kMainThreadStoreBusyWaitMilliseconds = 100;

// Reports a read or write of the store's file through its connection on the strict main thread,
// unless the store's options allow the main thread to use it. A read inside a transaction is part
// of the write that began it, and is not reported again.
void noteStoreUse(const SQLiteStore&, sqlite3*, ns::MainThreadWork);

// Makes the connection of the store at `path` wait for a held file as long as the thread may (see
// above); a wait of the main thread is reported. `path` must outlive the connection.
void waitWhileStoreBusy(sqlite3*, const std::string& path);

} // namespace cd
