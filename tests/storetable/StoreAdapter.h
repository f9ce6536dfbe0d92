#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace storetable {

// One store of the application as the table drives it: items made through the store's own path,
// the application's moments, and what is kept (in the file the next launch opens) or delivered (to
// the collector, or handed out to be sent), counted by name.
class StoreAdapter {
public:
    virtual ~StoreAdapter() = default;

    // The store's file.
    virtual std::string path() const = 0;
    // Makes the items named, kept in the store's file; the store runs on.
    virtual void make(const std::vector<std::string>& names) = 0;
    // One more item: true when the store said it kept it; otherwise `message` says why.
    virtual bool write(const std::string& name, std::string& message) = 0;
    virtual void background() = 0;
    // The application quits: its process ends after this, so the next start opens the store anew.
    virtual void quit() = 0;
    // A start of the application, or a foreground: it hands out what the store keeps to be sent.
    virtual void send() = 0;
    // The process ends with the store closed.
    virtual void end() = 0;
    // The application quits and starts again; the store is open, nothing is sent. The items made
    // before are in the store's file itself now, no longer in its log.
    virtual void relaunch() = 0;
    // The application quits, the store's file is replaced by `fileBytes` (a file another launch left,
    // its log folded in) and the application starts again on it; nothing is sent.
    virtual void relaunchOnto(const std::string& fileBytes);
    // Whether the store keeps what it held (read at its start, or wrote since) when another
    // program writes over its file in place or cuts it.
    virtual bool keepsWhatItHeldOfAFileChangedInPlace() const = 0;
    // Every item kept or delivered, as often as it was.
    virtual std::multiset<std::string> keptOrDelivered() = 0;
    // From now, every item handed out to be sent is also written to the file at `path` as it is
    // ("sent NAME"), and "done" once the store deleted what it handed out: a process killed on the
    // way leaves what it delivered there. Stores that deliver nothing write nothing.
    void logDeliveriesTo(const std::string& path) { m_deliveryLog = path; }

protected:
    void logDelivery(const std::string& line) const;

private:
    std::string m_deliveryLog;
};

std::unique_ptr<StoreAdapter> timetableStore();
std::unique_ptr<StoreAdapter> legacyHitStore();
std::unique_ptr<StoreAdapter> legacyHitStoreAlone();
std::unique_ptr<StoreAdapter> version3HitStore();
std::unique_ptr<StoreAdapter> tagManagerHitStore();

} // namespace storetable
