/*
 * Keeps pairs of a key and a hash of its contents in a preallocated file, and tracks deletions
 * that still wait to be saved. The constructor loads the file's entries into memory; later lookups
 * use that copy, and changes reach the disk before they reach it. Deletions gather in a map by
 * key, go to the file when a save fails, and leave both once a save succeeds. After a restart, a
 * recorded deletion is matched by key and hash and joins the map again.
 */
#include "ns/ReservedRecord.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ns {

namespace {

    constexpr size_t kEntryBytes = 16;
    constexpr size_t kFileBytes = ReservedRecord::kCapacity * kEntryBytes;

    void put64(unsigned char* at, uint64_t value)
    {
        // Lowest byte first whatever the processor's own order, so 0x0102 is stored as 02 01 and
        // six zeros.
        for (int i = 0; i < 8; ++i)
            at[i] = static_cast<unsigned char>(value >> (8 * i));
    }

    uint64_t get64(const unsigned char* at)
    {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = value << 8 | at[i];
        return value;
    }

} // namespace

ReservedRecord::ReservedRecord(std::string path)
    : m_path(std::move(path))
{
    int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // The room is taken now, while there is some: later writes only go over it.
    if (size_t(st.st_size) < kFileBytes && ::posix_fallocate(fd, 0, off_t(kFileBytes)) != 0) {
        ::close(fd);
        return;
    }
    std::vector<unsigned char> bytes(kFileBytes);
    ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    if (got != ssize_t(bytes.size())) {
        ::close(fd);
        return;
    }
    // Entries are written one after the other: the first empty one ends them.
    for (size_t at = 0; at < kFileBytes; at += kEntryBytes) {
        // Room never written reads as zeros, hence as key 0. With two entries stored, the loop
        // stops at offset 32, where add() writes next.
        Entry entry { get64(&bytes[at]), get64(&bytes[at + 8]) };
        if (!entry.key)
            break;
        m_entries.push_back(entry);
    }
    // Set only once everything was read: after any earlier return it stays -1, which add() and
    // clear() refuse.
    m_fd = fd;
}

ReservedRecord::~ReservedRecord()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ReservedRecord::writeThrough(const void* bytes, size_t length, size_t offset)
{
    size_t done = 0;
    // pwrite() may take fewer bytes than asked, so the rest is sent from where it stopped.
    while (done < length) {
        ssize_t wrote = ::pwrite(m_fd, static_cast<const char*>(bytes) + done, length - done, off_t(offset + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += size_t(wrote);
    }
    return ::fdatasync(m_fd) == 0;
}

bool ReservedRecord::add(Entry entry)
{
    if (m_fd < 0 || !entry.key || m_entries.size() >= kCapacity)
        return false;
    unsigned char bytes[kEntryBytes];
    put64(bytes, entry.key);
    put64(bytes + 8, entry.check);
    // The entry count gives the slot: with three entries, offset 48. After a failure the count is
    // unchanged, so the next add() reuses that slot.
    if (!writeThrough(bytes, sizeof bytes, m_entries.size() * kEntryBytes))
        return false;
    m_entries.push_back(entry);
    return true;
}

bool ReservedRecord::clear()
{
    if (m_fd < 0)
        return false;
    if (m_entries.empty())
        return true;
    // Only the used slots need zeros, as those behind them are still empty.
    std::vector<unsigned char> zeros(m_entries.size() * kEntryBytes);
    if (!writeThrough(zeros.data(), zeros.size(), 0))
        return false;
    m_entries.clear();
    return true;
}

uint64_t ReservedRecord::checkOf(std::string_view contents)
{
    // FNV-1a: small, and the same on every run and every machine.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : contents) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void UnsavedDeletions::deleted(int64_t key, std::string_view contents)
{
    m_unsaved[key] = ReservedRecord::checkOf(contents);
}

bool UnsavedDeletions::saveFailed()
{
    bool recorded = true;
    for (auto& [key, check] : m_unsaved) {
        ReservedRecord::Entry entry { uint64_t(key), check };
        auto& entries = m_record.entries();
        // Repeated failures add no duplicates. add() stands before the && so that one refusal does
        // not keep the remaining deletions from being tried.
        if (std::find(entries.begin(), entries.end(), entry) == entries.end())
            recorded = m_record.add(entry) && recorded;
    }
    return recorded;
}

void UnsavedDeletions::saved()
{
    m_unsaved.clear();
    (void)m_record.clear();
}

bool UnsavedDeletions::takeRecorded(int64_t key, std::string_view contents)
{
    ReservedRecord::Entry entry { uint64_t(key), ReservedRecord::checkOf(contents) };
    auto& entries = m_record.entries();
    if (std::find(entries.begin(), entries.end(), entry) == entries.end())
        return false;
    // Back in the map, the deletion is recorded again if the next save fails; its entry stays in
    // the file until saved().
    m_unsaved[key] = entry.check;
    return true;
}

} // namespace ns
