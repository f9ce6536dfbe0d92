#include "net/HTTPAuthentication.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The input is the value of a WWW-Authenticate field as a server sends it; challenges are parsed,
// an authentication object is made from them and answered, twice, as a request's exchange does,
// and the bytes are also read as an NTLM challenge message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string value(reinterpret_cast<const char*>(data), size);
    (void)net::parseChallenges({ value });
    (void)net::parseNTLMChallenge({ data, size });
    net::HTTPResponseHead head;
    head.headerComplete = true;
    head.statusCode = size % 2 ? 401 : 407;
    head.headers.add(head.statusCode == 401 ? "WWW-Authenticate" : "Proxy-Authenticate", value);
    auto authentication = net::HTTPAuthentication::createFromResponse(head);
    if (!authentication)
        return 0;
    auto message = net::HTTPRequestMessage::create("GET", "http://example.com/a");
    (void)authentication->method();
    (void)authentication->realm();
    (void)authentication->apply({ "user", "password", "DOMAIN" }, *message);
    authentication->receive(head);
    (void)authentication->isValid();
    (void)authentication->apply({ "user", "password", "DOMAIN" }, *message);
    return 0;
}
