#pragma once

#include "ns/Data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// The platform's string encoding numbers (NSStringEncoding), for the places that store or send them.
enum class StringEncoding : uint32_t {
    ASCII = 1,
    JapaneseEUC = 3,
    UTF8 = 4,
    ISOLatin1 = 5,
    ShiftJIS = 8,
    ISOLatin2 = 9,
    Unicode = 10,
    WindowsCP1251 = 11,
    WindowsCP1252 = 12,
    WindowsCP1253 = 13,
    WindowsCP1254 = 14,
    WindowsCP1250 = 15,
    ISO2022JP = 21,
    MacOSRoman = 30,
    UTF16BigEndian = 0x90000100,
    UTF16LittleEndian = 0x94000100,
    UTF32 = 0x8c000100,
    UTF32BigEndian = 0x98000100,
    UTF32LittleEndian = 0x9c000100,
    GB2312 = 0x80000930,
    GBK = 0x80000631,
    GB18030 = 0x80000632,
    Big5 = 0x80000A03,
    EUCKR = 0x80000940,
};

// The IANA charset name of an encoding ("utf-8", "iso-8859-1", "gbk", ...).
std::string ianaCharsetName(StringEncoding);
// The encoding of an IANA charset name or alias, case-insensitively; nothing for names the platform
// does not know.
std::optional<StringEncoding> encodingForIanaCharsetName(std::string_view);

// Decodes bytes in the named charset into UTF-8 text. Nothing for an unknown charset or bytes that
// are not valid in it.
std::optional<std::string> stringFromBytes(std::string_view bytes, std::string_view ianaCharset);
std::optional<std::string> stringFromBytes(std::string_view bytes, StringEncoding);
// Encodes UTF-8 text in the named charset. Nothing for an unknown charset, invalid UTF-8 or a
// character the charset cannot represent.
std::optional<Data> bytesFromString(std::string_view text, std::string_view ianaCharset);
std::optional<Data> bytesFromString(std::string_view text, StringEncoding);

} // namespace ns
