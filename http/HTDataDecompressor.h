#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct z_stream_s;

// Inflates gzip or zlib data (the header is detected) in memory, piece by piece, or file to file.
// Output is bounded: a small body can claim to expand without limit, so inflating stops with an
// error once the output of one stream passes `maxInflatedLength`.
class HTDataDecompressor {
public:
    static std::unique_ptr<HTDataDecompressor> decompressor();
    HTDataDecompressor();
    ~HTDataDecompressor();
    HTDataDecompressor(const HTDataDecompressor&) = delete;
    HTDataDecompressor& operator=(const HTDataDecompressor&) = delete;

    std::optional<ns::Error> setupStream();
    std::optional<ns::Error> closeStream();
    bool streamReady() const { return m_streamReady; }

    // The inflated bytes of this piece; nothing for an empty input (no error) or on an error.
    std::optional<ns::Data> uncompressBytes(const uint8_t* bytes, size_t length, ns::Error* error = nullptr);

    static std::optional<ns::Data> uncompressData(const ns::Data&, ns::Error* error = nullptr);
    static bool uncompressDataFromFile(
        const std::string& sourcePath, const std::string& destinationPath, ns::Error* error = nullptr);
    static ns::Error inflateErrorWithCode(int code);

    uint64_t maxInflatedLength() const { return m_maxInflatedLength; }
    void setMaxInflatedLength(uint64_t length) { m_maxInflatedLength = length; }
    // The bound new decompressors start with.
    static uint64_t defaultMaxInflatedLength();
    static void setDefaultMaxInflatedLength(uint64_t);

private:
    std::unique_ptr<z_stream_s> m_zStream;
    bool m_streamReady { false };
    uint64_t m_maxInflatedLength;
};
