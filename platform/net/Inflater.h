#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct z_stream_s;

namespace net {

// Inflates one gzip or deflate coding as its bytes arrive. A gzip body may hold several members one
// after another (as gzip(1) writes them when files are concatenated); all of them are inflated. The
// input must end with a complete stream: a body cut before the end marker and the checksum is an
// error, never a complete body. Output is bounded, since a small body can claim to expand without
// limit.
class Inflater {
public:
    enum class Failure : uint8_t { Corrupt, Truncated, TooLarge };
    struct Error {
        Failure failure;
        int zlibCode; // the status zlib answered (Corrupt only)
    };

    explicit Inflater(uint64_t maxOutput = UINT64_MAX);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Takes a piece of what the bytes inflate to (at most kPieceLength bytes); answers false to stop
    // (the inflater then takes no more input).
    using Sink = std::function<bool(std::span<const uint8_t>)>;
    static constexpr size_t kPieceLength = 64 * 1024;

    // Hands what the bytes inflate to to `sink` piece by piece, so a small input that inflates to
    // far more is never held whole.
    std::optional<Error> feed(std::span<const uint8_t>, const Sink&);
    // Appends what the bytes inflate to.
    std::optional<Error> feed(std::span<const uint8_t>, std::vector<uint8_t>& out);
    // The input is over: an error unless the last member or stream has ended.
    std::optional<Error> finish() const;

    uint64_t totalOut() const { return m_totalOut; }
    void setMaxOutput(uint64_t value) { m_maxOutput = value; }

private:
    std::unique_ptr<z_stream_s> m_stream;
    bool m_ready { false };
    bool m_atEnd { false };
    bool m_failed { false };
    uint64_t m_totalOut { 0 };
    uint64_t m_maxOutput;
    std::vector<uint8_t> m_piece;
};

// The most one coding layer inflates to when its decoder is given no bound of its own: content and
// transfer codings alike, since a small body can claim to expand without limit whichever header
// names its coding. Process-wide; decoders take the value current when they are made.
uint64_t defaultMaxInflatedLength();
void setDefaultMaxInflatedLength(uint64_t);

// Content and transfer codings named in a header ("gzip, deflate"), in the order they were applied.
// "identity" is dropped; "x-gzip" is gzip; names ignore case. Nothing when a coding is unknown.
enum class Coding : uint8_t { Gzip, Deflate, Chunked };
std::optional<std::vector<Coding>> parseCodings(std::string_view header);

// Undoes a list of gzip and deflate codings (applied in the given order), each bounded.
class InflaterChain {
public:
    explicit InflaterChain(size_t layers, uint64_t maxOutput = defaultMaxInflatedLength());
    // What the last coding's inflater hands on reaches `sink` in pieces; no layer holds more than
    // one piece at a time.
    std::optional<Inflater::Error> feed(std::span<const uint8_t>, const Inflater::Sink&);
    std::optional<Inflater::Error> feed(std::span<const uint8_t>, std::vector<uint8_t>& out);
    std::optional<Inflater::Error> finish();
    size_t layers() const { return m_layers.size(); }
    void setMaxOutput(uint64_t);

private:
    std::optional<Inflater::Error> feedLayer(
        size_t layer, std::span<const uint8_t>, const Inflater::Sink&, bool& stopped);
    std::vector<std::unique_ptr<Inflater>> m_layers;
};

} // namespace net
