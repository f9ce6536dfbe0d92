/*
 * Reads a request body from a file or from memory while keeping to the shared upload bandwidth
 * limit. Each read asks HTRequest how much may be sent, lets the request throttle itself, then
 * reports the bytes actually read.
 */
#include "http/HTInputStream.h"

#include "http/HTRequest.h"
#include "ns/Lock.h"

#include <algorithm>

// Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
static ns::Lock& readLock()
{
    static ns::Lock* s_lock = new ns::Lock;
    return *s_lock;
}

std::shared_ptr<HTInputStream> HTInputStream::inputStreamWithFileAtPath(
    const std::string& path, const std::shared_ptr<HTRequest>& request)
{
    return std::shared_ptr<HTInputStream>(new HTInputStream(std::make_unique<net::FileBodySource>(path), request));
}

std::shared_ptr<HTInputStream> HTInputStream::inputStreamWithData(
    const ns::Data& data, const std::shared_ptr<HTRequest>& request)
{
    return std::shared_ptr<HTInputStream>(new HTInputStream(std::make_unique<net::DataBodySource>(data), request));
}

HTInputStream::HTInputStream(std::unique_ptr<net::BodySource> stream, const std::shared_ptr<HTRequest>& request)
    : m_stream(std::move(stream))
    , m_request(request)
{
}

long HTInputStream::read(uint8_t* buffer, size_t length)
{
    size_t toRead = length;
    {
        std::lock_guard lock(readLock());
        if (HTRequest::isBandwidthThrottled()) {
            toRead = std::min<size_t>(HTRequest::maxUploadReadLength(), length);
            if (toRead == 0)
                toRead = 1;
            if (auto request = m_request.lock())
                request->performThrottling();
        }
    }
    // Read outside the lock, so a slow file does not hold up other streams; end of data and errors
    // add nothing to the count.
    long count = m_stream->read(buffer, toRead);
    if (count > 0)
        HTRequest::incrementBandwidthUsedInLastSecond((unsigned long)count);
    return count;
}
