#pragma once

#include "ns/MainThreadChecker.h"

#include <string>

struct sqlite3;

namespace cd {

struct StoreOptions;

// How long a connection waits for a store file that another connection holds, before the read or
// save fails as busy. A worker waits as long as another's save may take. The main thread waits
// only as long as a finger would not notice: another connection's commit or checkpoint passes in
// that time, and a store held any longer fails the main thread's fetch or save at once, as a store
// that cannot be read or written does; a failed save keeps its changes for the next one.
inline constexpr int kStoreBusyWaitMilliseconds = 10000;
inline constexpr int kMainThreadStoreBusyWaitMilliseconds = 100;

// Puts the file layer that shows the strict main thread every read, write and sync of every SQLite
// connection of the process under SQLite, as its default; connections opened before it are not
// seen. Once is enough; later calls do nothing.
void seeFileUseOnMainThread();

// Before a store's file is opened: the file layer is in place, and when the options allow the main
// thread to use the store, its files (the database, its log and journal) are let through on the
// main thread by that allowance, within its bound.
void prepareStoreFile(const std::string& path, const StoreOptions&);

// Makes the connection of the store at `path` wait for a held file as long as the thread may (see
// above); a wait of the main thread is reported. `path` must outlive the connection.
void waitWhileStoreBusy(sqlite3*, const std::string& path);

} // namespace cd
