#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

private:
    bool writeThrough(const void*, size_t, size_t offset);

    std::string m_path;
    int m_fd { -1 };
    std::vector<Entry> m_entries;
};

} // namespace ns
