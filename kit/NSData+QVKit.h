#pragma once

#include "ns/Data.h"

#include <optional>
#include <string>
#include <string_view>

// The kit's additions to data: the AES-256 envelope of the exchange payload and the lenient Base64
// codec.

// AES-256-CBC with an all-zero IV and PKCS#7 padding. The key is the key string's UTF-8 bytes,
// zero-padded (or cut) to 32 bytes. Nothing on any cipher error, never partial output.
std::optional<ns::Data> qv_AES256EncryptWithKey(const ns::Data&, std::string_view key);
std::optional<ns::Data> qv_AES256DecryptWithKey(const ns::Data&, std::string_view key);

// Decodes what it can: characters outside the Base64 alphabet (padding, line breaks, blanks) are
// skipped and "=" does not end the data. A text with any non-ASCII character decodes to nothing.
ns::Data qv_dataFromBase64String(std::string_view);
// The standard alphabet with padding, in lines of 64 characters separated by CR LF.
std::string qv_base64EncodedString(const ns::Data&);
std::string qv_base64EncodedStringWithSeparateLines(const ns::Data&, bool separateLines);
