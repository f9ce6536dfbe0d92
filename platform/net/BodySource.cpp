/*
 * Feeds a request's body from memory or from a file through the same open, read and close steps.
 */
#include "net/BodySource.h"

#include "net/NetError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace net {

BodySource::~BodySource() = default;

long DataBodySource::read(uint8_t* buffer, size_t length)
{
    // With 10 bytes left and a buffer of 4, the reads give 4, 4, 2 and then 0, the end.
    size_t count = std::min(length, m_data.length() - m_offset);
    std::memcpy(buffer, m_data.bytes() + m_offset, count);
    m_offset += count;
    return long(count);
}

FileBodySource::~FileBodySource() { close(); }

bool FileBodySource::open()
{
    if (m_file)
        return true;
    m_file = std::fopen(m_path.c_str(), "rb");
    if (!m_file)
        m_error = posixError(errno);
    return m_file != nullptr;
}

long FileBodySource::read(uint8_t* buffer, size_t length)
{
    if (!m_file)
        return -1;
    size_t count = std::fread(buffer, 1, length, m_file);
    // Bytes read before a failure count as a normal read; only a read that yields none reports the
    // error.
    if (count == 0 && std::ferror(m_file)) {
        m_error = posixError(errno ? errno : EIO);
        return -1;
    }
    return long(count);
}

void FileBodySource::close()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

} // namespace net
