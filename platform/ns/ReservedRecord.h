#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ns {

// A small file of fixed length whose room on the disk is taken when it is made, so that it can
// still be written when the disk has no room left for anything else. A store keeps in it what it
// could not write into itself on a full disk (the keys of items that were sent but could not be
// deleted), and the next start of the application still knows them. Each entry pairs a key with a
// check of what the key named, so that a key handed out again later is not taken for it.
class ReservedRecord {
public:
    struct Entry {
        uint64_t key { 0 };
        uint64_t check { 0 };
        bool operator==(const Entry&) const = default;
    };
    static constexpr size_t kCapacity = 1024;

    // Opens the record at `path`, making it when it is missing. Without room for it on the disk it
    // is not available, and every operation answers false or nothing.
    explicit ReservedRecord(std::string path);
    ~ReservedRecord();
    ReservedRecord(const ReservedRecord&) = delete;
    ReservedRecord& operator=(const ReservedRecord&) = delete;

    bool isAvailable() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }
    // The entries, oldest first.
    const std::vector<Entry>& entries() const { return m_entries; }
    // Adds an entry and writes it through to the disk; false when it could not, or the record is
    // full. Key 0 is no key.
    bool add(Entry);
    // Empties the record, which keeps its room; false when that could not be written.
    bool clear();

    // A check of what a key names, the same in every run.
    static uint64_t checkOf(std::string_view contents);

private:
    bool writeThrough(const void*, size_t, size_t offset);

    std::string m_path;
    int m_fd { -1 };
    std::vector<Entry> m_entries;
};

// The deletions of items sent that a store could not save yet (its disk is full), which the end of
// the process would otherwise forget: they are written to a ReservedRecord beside the store's file
// when a save fails, so that a later start deletes the items instead of sending them again.
class UnsavedDeletions {
public:
    explicit UnsavedDeletions(std::string recordPath)
        : m_record(std::move(recordPath))
    {
    }
    // The item under `key`, with these contents, was deleted; the deletion is not saved yet.
    void deleted(int64_t key, std::string_view contents);
    // Saving the deletions failed: they are recorded. False when the record could not take them.
    bool saveFailed();
    // The deletions are saved: the record is emptied.
    void saved();
    // Whether the record holds deletions of an earlier run.
    bool hasRecorded() const { return !m_record.entries().empty(); }
    // Whether the item is one whose deletion an earlier run recorded; when it is, its deletion is
    // taken up again as one not saved yet (the caller deletes it).
    bool takeRecorded(int64_t key, std::string_view contents);

private:
    ReservedRecord m_record;
    std::unordered_map<int64_t, uint64_t> m_unsaved;
};

} // namespace ns
