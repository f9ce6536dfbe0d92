#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace net {
class InflaterChain;
}

// Inflates gzip or zlib data (the header is detected) in memory, piece by piece, or file to file,
// through as many layers as the body was compressed ("gzip, gzip" is two). Every gzip member is
// inflated, and a stream that ends before its end marker and checksum is an error when the stream
// is closed. Output in memory is bounded: a small body can claim to expand without limit, so
// inflating stops with an error once the output passes `maxInflatedLength`; file to file, only the
// disk bounds it.
class HTDataDecompressor {
public:
    static std::unique_ptr<HTDataDecompressor> decompressor(size_t layers = 1);
    explicit HTDataDecompressor(size_t layers = 1);
    ~HTDataDecompressor();
    HTDataDecompressor(const HTDataDecompressor&) = delete;
    HTDataDecompressor& operator=(const HTDataDecompressor&) = delete;

    std::optional<ns::Error> setupStream();
    // Ends the stream: an error when the input stopped before the end of the compressed data.
    std::optional<ns::Error> closeStream();
    bool streamReady() const { return m_streamReady; }

    // The inflated bytes of this piece; nothing for an empty input (no error) or on an error.
    std::optional<ns::Data> uncompressBytes(const uint8_t* bytes, size_t length, ns::Error* error = nullptr);
    // Hands what this piece inflates to to `sink` in pieces of a few KiB, so that a few coded bytes
    // never inflate whole into one buffer; the sink answers false to stop. False on an error (set
    // in `error`) or when the sink stopped (`error` left alone).
    using Sink = std::function<bool(std::span<const uint8_t>)>;
    bool uncompressBytes(const uint8_t* bytes, size_t length, const Sink&, ns::Error* error = nullptr);

    // Inflates whole data, to at most `maxInflatedLength` bytes (0: the default bound).
    static std::optional<ns::Data> uncompressData(
        const ns::Data&, ns::Error* error = nullptr, size_t layers = 1, uint64_t maxInflatedLength = 0);
    // Inflates a file into another, to at most `maxInflatedLength` bytes (0: the process-wide bound;
    // UINT64_MAX: the disk's).
    static bool uncompressDataFromFile(const std::string& sourcePath, const std::string& destinationPath,
        ns::Error* error = nullptr, size_t layers = 1, uint64_t maxInflatedLength = 0);
    static ns::Error inflateErrorWithCode(int code);
    // The failure of output that passed the bound, whichever coding (content or transfer) it had.
    static ns::Error inflatedTooLargeError(uint64_t bound);

    uint64_t maxInflatedLength() const { return m_maxInflatedLength; }
    // The last failure was output past maxInflatedLength (not a damaged stream).
    bool exceededMaxInflatedLength() const { return m_exceeded; }
    void setMaxInflatedLength(uint64_t length);
    // The bound new decompressors start with: the network layer's, shared with transfer codings.
    static uint64_t defaultMaxInflatedLength();
    static void setDefaultMaxInflatedLength(uint64_t);

private:
    std::unique_ptr<net::InflaterChain> m_chain;
    size_t m_layers;
    bool m_streamReady { false };
    bool m_exceeded { false };
    uint64_t m_maxInflatedLength;
};
