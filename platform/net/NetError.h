#pragma once

#include "ns/Error.h"

#include <string>

namespace net {

// The error domains and codes the network layer answers with; the HTTP client looks at a few of
// them (a dead kept-alive connection is retried once, TLS failures get their own text).
inline constexpr const char* kCFErrorDomainCFNetwork = "kCFErrorDomainCFNetwork";
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";

enum CFNetworkErrorCode : int {
    kCFErrorHTTPConnectionLost = 302, // the connection ended in the middle of a response
    kCFErrorHTTPParseFailure = 303, // the response is not HTTP, or breaks a limit
    kCFErrorHTTPProxyConnectionFailure = 306, // a proxy could not be reached or refused to connect
    kCFErrorHTTPSProxyConnectionFailure = 310, // an HTTP proxy's CONNECT tunnel could not be opened
    kCFErrorHTTPCodedBodyTooLarge = 320, // a transfer-coded body inflates past the bound of a coded body
    kCFSOCKSErrorUnsupportedServerVersion = 101, // the SOCKS proxy does not speak version 5
    kCFSOCKS5ErrorBadResponseAddr = 121, // the SOCKS proxy's reply is malformed
    kCFSOCKS5ErrorNoAcceptableMethod = 124, // the SOCKS proxy wants an authentication we lack
    kCFURLErrorTimedOut = -1001,
    kCFURLErrorUnsupportedURL = -1002,
    kCFURLErrorCannotFindHost = -1003,
    kCFURLErrorNetworkConnectionLost = -1005, // the connection was gone before any response came
};

// Secure-transport statuses, all in -9818 ... -9800.
enum SSLStatus : int {
    errSSLProtocol = -9800,
    errSSLClosedAbort = -9806,
    errSSLXCertChainInvalid = -9807,
    errSSLBadCert = -9808,
    errSSLNoRootCert = -9813,
    errSSLCertExpired = -9814,
    errSSLClosedNoNotify = -9816, // the peer closed without its close notification
};

// POSIX errors in the platform's numbering (the client tests 32 and 57 by number).
inline constexpr int kPOSIXBrokenPipe = 32;
inline constexpr int kPOSIXConnectionReset = 54;
inline constexpr int kPOSIXNotConnected = 57;
inline constexpr int kPOSIXTimedOut = 60;
inline constexpr int kPOSIXConnectionRefused = 61;

ns::Error posixError(int linuxErrno);
ns::Error networkError(int code, std::string description);
ns::Error sslError(int status, std::string description);

} // namespace net
