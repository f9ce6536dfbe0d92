/*
 * Builds the network layer's errors, translating selected Linux errno values into the platform's
 * POSIX numbers.
 */
#include "net/NetError.h"

#include <cerrno>
#include <cstring>

namespace net {

ns::Error posixError(int linuxErrno)
{
    // Numbers not listed below pass through unchanged.
    int code = linuxErrno;
    switch (linuxErrno) {
    case EPIPE:
        code = kPOSIXBrokenPipe;
        break;
    case ECONNRESET:
        code = kPOSIXConnectionReset;
        break;
    case ENOTCONN:
        code = kPOSIXNotConnected;
        break;
    case ETIMEDOUT:
        code = kPOSIXTimedOut;
        break;
    case ECONNREFUSED:
        code = kPOSIXConnectionRefused;
        break;
    default:
        break;
    }
    // The text is looked up by the Linux number: ECONNRESET is 104 there and becomes 54, which
    // strerror() would describe as another error.
    return ns::Error::withDescription(ns::NSPOSIXErrorDomain, code, std::strerror(linuxErrno));
}

ns::Error networkError(int code, std::string description)
{
    return ns::Error::withDescription(kCFErrorDomainCFNetwork, code, std::move(description));
}

ns::Error sslError(int status, std::string description)
{
    return ns::Error::withDescription(NSOSStatusErrorDomain, status, std::move(description));
}

} // namespace net
