/*
 * Mounts a size-limited tmpfs over a folder and uses up its space with one filler file, whose
 * removal frees it again. A mount that fails leaves only a reason: filling then does nothing and
 * the destructor unmounts nothing.
 */
#include "support/SmallDisk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace test {

SmallDisk::SmallDisk(const std::filesystem::path& folder, uint64_t bytes)
    : m_folder(folder)
    , m_filler(folder / ".filler")
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    auto options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_reason = std::string("a small filesystem cannot be mounted here: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallDisk::~SmallDisk()
{
    // A lazy unmount takes the filesystem out of the folder at once even while files in it are
    // open, where a plain one would fail with EBUSY.
    if (m_mounted)
        umount2(m_folder.c_str(), MNT_DETACH);
}

void SmallDisk::fill()
{
    if (!m_mounted)
        return;
    // Appending lets a second call go on where the filler ends, taking blocks freed since the
    // first.
    int fd = open(m_filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::vector<char> block(4096, 'f');
    // Whole blocks first, then single bytes for what a block no longer fits in.
    for (size_t size : { block.size(), size_t(1) }) {
        while (write(fd, block.data(), size) == ssize_t(size)) { }
    }
    close(fd);
}

void SmallDisk::makeRoom()
{
    std::error_code error;
    std::filesystem::remove(m_filler, error);
}

} // namespace test
