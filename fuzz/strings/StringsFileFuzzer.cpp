// String tables are read from bundles that translators edit; a broken one must be an error, never a
// crash, and a table that parses holds only UTF-8 text.

#include "ns/StringsFile.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool isUTF8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto table = ns::parseStringsFile(ns::Data(data, size));
    if (table.hasValue()) {
        for (const auto& [key, value] : *table) {
            if (!isUTF8(key) || !value.isString() || !isUTF8(value.string()))
                std::abort();
        }
    }
    return 0;
}
