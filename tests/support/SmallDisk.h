#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace test {

// A real full disk: a filesystem of its own (tmpfs) of `bytes` mounted over `folder` while it
// lives, filled to the last block so that every write that needs room fails with ENOSPC, as on a
// device whose storage ran out. What the folder held before stays hidden under it until it goes.
// Mounting needs the right to mount; `works()` says whether it took, and `reason()` why not.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool works() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }
    // Takes every free block, so that the next write fails.
    void fill();
    // Gives the blocks `fill` took back.
    void makeRoom();

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_filler;
    bool m_mounted { false };
    std::string m_reason;
};

} // namespace test
