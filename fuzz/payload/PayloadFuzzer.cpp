// The exchange payload's whole reading path: decrypt, unarchive, validate. A first byte of 0 hands
// the rest over as received ciphertext; any other first byte encrypts the rest first, so that
// mutations reach the archive reader and the checks behind the cipher too.

#include "exchange/ExchangePayload.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    ns::Data rest(data + 1, size - 1);
    if (data[0] == 0) {
        (void)ExchangePayload::fromEncryptedData(rest);
        return 0;
    }
    auto encrypted = ExchangePayload::encrypt(rest);
    if (!encrypted.isError())
        (void)ExchangePayload::fromEncryptedData(*encrypted);
    return 0;
}
