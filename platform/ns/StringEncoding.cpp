/*
 * Converts text between UTF-8 and the bytes of other charsets, and maps encoding numbers to IANA
 * names and back. The table kNames links numbers and names, and the overloads that take a
 * StringEncoding go through it to reach the ones that take a name. Those handle UTF-8 directly and
 * give other charsets to a strict ICU converter, with UTF-16 as the step in between. Conversion is
 * all or nothing: a failure returns nothing, not the part already converted.
 */
#include "ns/StringEncoding.h"

#include "ns/String.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>
#include <vector>

namespace ns {

namespace {

    struct EncodingName {
        StringEncoding encoding;
        const char* iana;
    };

    // A StringEncoding without a row here has no name, so it cannot be converted by number. Both
    // lookups scan from the top, so where two rows match, the earlier one decides.
    constexpr EncodingName kNames[] = {
        { StringEncoding::UTF8, "utf-8" },
        { StringEncoding::ASCII, "us-ascii" },
        { StringEncoding::ISOLatin1, "iso-8859-1" },
        { StringEncoding::ISOLatin2, "iso-8859-2" },
        { StringEncoding::JapaneseEUC, "euc-jp" },
        { StringEncoding::ShiftJIS, "shift_jis" },
        { StringEncoding::Unicode, "utf-16" },
        { StringEncoding::WindowsCP1251, "windows-1251" },
        { StringEncoding::WindowsCP1252, "windows-1252" },
        { StringEncoding::WindowsCP1253, "windows-1253" },
        { StringEncoding::WindowsCP1254, "windows-1254" },
        { StringEncoding::WindowsCP1250, "windows-1250" },
        { StringEncoding::ISO2022JP, "iso-2022-jp" },
        { StringEncoding::MacOSRoman, "macintosh" },
        { StringEncoding::UTF16BigEndian, "utf-16be" },
        { StringEncoding::UTF16LittleEndian, "utf-16le" },
        { StringEncoding::UTF32, "utf-32" },
        { StringEncoding::UTF32BigEndian, "utf-32be" },
        { StringEncoding::UTF32LittleEndian, "utf-32le" },
        { StringEncoding::GB2312, "gb2312" },
        { StringEncoding::GBK, "gbk" },
        { StringEncoding::GB18030, "gb18030" },
        { StringEncoding::Big5, "big5" },
        { StringEncoding::EUCKR, "euc-kr" },
    };

    struct ConverterDeleter {
        void operator()(UConverter* c) const { ucnv_close(c); }
    };
    using Converter = std::unique_ptr<UConverter, ConverterDeleter>;

    // Opens a converter that stops at the first byte or character it cannot convert.
    Converter openStrict(std::string_view name)
    {
        // The name reaches ICU through c_str(), which ends at the first NUL. Without the last
        // test, "gbk" followed by a NUL and more text would be taken for "gbk".
        if (name.empty() || name.size() > 64 || name.find('\0') != std::string_view::npos)
            return nullptr;
        UErrorCode error = U_ZERO_ERROR;
        Converter converter(ucnv_open(std::string(name).c_str(), &error));
        if (U_FAILURE(error) || !converter)
            return nullptr;
        // ICU's default callbacks write a substitute for what they cannot convert and carry on.
        // With the stop callbacks the conversion ends in a failing error code, which the callers
        // turn into an empty result.
        ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
        ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
        if (U_FAILURE(error))
            return nullptr;
        return converter;
    }

    bool isUtf8Name(std::string_view name)
    {
        return isEqualIgnoringCase(name, "utf-8") || isEqualIgnoringCase(name, "utf8");
    }

} // namespace

std::string ianaCharsetName(StringEncoding encoding)
{
    for (auto& entry : kNames) {
        if (entry.encoding == encoding)
            return entry.iana;
    }
    return {};
}

std::optional<StringEncoding> encodingForIanaCharsetName(std::string_view name)
{
    for (auto& entry : kNames) {
        if (isEqualIgnoringCase(name, entry.iana))
            return entry.encoding;
    }
    // Aliases ("latin1", "UTF8", "csGB2312", ...) resolve through the converter library's names.
    if (name.empty() || name.size() > 64 || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    UErrorCode error = U_ZERO_ERROR;
    const char* canonical = ucnv_getCanonicalName(std::string(name).c_str(), "IANA", &error);
    // ICU calls do nothing when the error code passed in already holds a failure, so it is reset
    // before this second lookup, which falls back to the converter's own name.
    if (U_FAILURE(error) || !canonical)
        canonical = ucnv_getAlias(std::string(name).c_str(), 0, &(error = U_ZERO_ERROR));
    if (U_FAILURE(error) || !canonical)
        return std::nullopt;
    std::string wanted = canonical;
    // Each row's name is resolved by the same two steps as the input, so both sides compare in the
    // same form: "latin1" and "iso-8859-1" meet at one name and give ISOLatin1.
    for (auto& entry : kNames) {
        UErrorCode e = U_ZERO_ERROR;
        const char* standard = ucnv_getCanonicalName(entry.iana, "IANA", &e);
        if (U_FAILURE(e) || !standard)
            standard = ucnv_getAlias(entry.iana, 0, &(e = U_ZERO_ERROR));
        if (standard && isEqualIgnoringCase(standard, wanted))
            return entry.encoding;
    }
    return std::nullopt;
}

std::optional<std::string> stringFromBytes(std::string_view bytes, std::string_view charset)
{
    if (isUtf8Name(charset)) {
        if (!isValidUtf8(bytes))
            return std::nullopt;
        return std::string(bytes);
    }
    Converter converter = openStrict(charset);
    if (!converter)
        return std::nullopt;
    // Two units per byte plus 16, so ten bytes get room for 36 units. Output that did not fit
    // would set an overflow error and give nothing.
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    UChar* target = reinterpret_cast<UChar*>(units.data());
    const char* source = bytes.data();
    UErrorCode error = U_ZERO_ERROR;
    ucnv_toUnicode(
        converter.get(), &target, target + units.size(), &source, bytes.data() + bytes.size(), nullptr, true, &error);
    if (U_FAILURE(error))
        return std::nullopt;
    units.resize(size_t(target - reinterpret_cast<UChar*>(units.data())));
    // Unpaired surrogates (from UTF-16 input) are not text.
    std::u16string_view view = units;
    // A high surrogate must be followed at once by a low one, and the pair is stepped over
    // together. This has to come before fromUtf16, which would replace a lone half with U+FFFD and
    // hide the bad input.
    for (size_t i = 0; i < view.size(); ++i) {
        char16_t u = view[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= view.size() || view[i + 1] < 0xDC00 || view[i + 1] > 0xDFFF)
                return std::nullopt;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return fromUtf16(view);
}

std::optional<std::string> stringFromBytes(std::string_view bytes, StringEncoding encoding)
{
    std::string name = ianaCharsetName(encoding);
    if (name.empty())
        return std::nullopt;
    return stringFromBytes(bytes, name);
}

std::optional<Data> bytesFromString(std::string_view text, std::string_view charset)
{
    // toUtf16 would turn ill-formed bytes into U+FFFD, which a Unicode charset could then encode
    // as if it had been in the text.
    if (!isValidUtf8(text))
        return std::nullopt;
    if (isUtf8Name(charset))
        return Data(text.data(), text.size());
    Converter converter = openStrict(charset);
    if (!converter)
        return std::nullopt;
    std::u16string units = toUtf16(text);
    // Eight bytes per unit leaves room for four-byte characters and for the escape sequences of
    // ISO-2022-JP.
    std::vector<uint8_t> out(units.size() * 8 + 16);
    char* target = reinterpret_cast<char*>(out.data());
    const UChar* source = reinterpret_cast<const UChar*>(units.data());
    UErrorCode error = U_ZERO_ERROR;
    ucnv_fromUnicode(converter.get(), &target, reinterpret_cast<char*>(out.data()) + out.size(), &source,
        source + units.size(), nullptr, true, &error);
    if (U_FAILURE(error))
        return std::nullopt;
    out.resize(size_t(target - reinterpret_cast<char*>(out.data())));
    return Data(std::move(out));
}

std::optional<Data> bytesFromString(std::string_view text, StringEncoding encoding)
{
    std::string name = ianaCharsetName(encoding);
    if (name.empty())
        return std::nullopt;
    return bytesFromString(text, name);
}

} // namespace ns
