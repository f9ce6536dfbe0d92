#pragma once

#include "ns/Data.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// zlib compression of request bodies. Every failure answers nothing (and says why in the log); the
// zlib stream is released on every path.
class ANCompressionUtil {
public:
    enum class Mode { Zlib = 0, Gzip = 1, Raw = 2 };
    static constexpr int kDefaultLevel = -1;

    ANCompressionUtil() = delete;

    static std::optional<ns::Data> compress(const uint8_t* bytes, size_t length, int level, Mode);
    // Raw deflate, or zlib and gzip told apart by their headers.
    static std::optional<ns::Data> inflate(const uint8_t* bytes, size_t length, bool isRawData);

    static std::optional<ns::Data> gzip(const ns::Data& data, int level = kDefaultLevel)
    {
        return compress(data.bytes(), data.length(), level, Mode::Gzip);
    }
    static std::optional<ns::Data> deflate(const ns::Data& data, int level = kDefaultLevel)
    {
        return compress(data.bytes(), data.length(), level, Mode::Zlib);
    }
    static std::optional<ns::Data> rawDeflate(const ns::Data& data, int level = kDefaultLevel)
    {
        return compress(data.bytes(), data.length(), level, Mode::Raw);
    }
    static std::optional<ns::Data> inflate(const ns::Data& data) { return inflate(data.bytes(), data.length(), false); }
    static std::optional<ns::Data> rawInflate(const ns::Data& data)
    {
        return inflate(data.bytes(), data.length(), true);
    }
};
