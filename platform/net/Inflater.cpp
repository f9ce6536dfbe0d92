/*
 * Inflates gzip and zlib data as it arrives, and undoes stacked codings by running one decoder
 * into the next. Each feed() drives zlib through one reused piece buffer and pushes the output to
 * a sink, so data passes from the outermost coding inwards on the caller's stack. Decoder state
 * carries over between feeds. finish() must follow the last feed, since only it notices a body
 * that was cut short.
 */
#include "net/Inflater.h"

#include "net/HTTPHeaders.h"

#include <algorithm>
#include <atomic>
#include <zlib.h>

namespace net {

static std::atomic<uint64_t> s_defaultMaxInflatedLength { 64ull * 1024 * 1024 };

uint64_t defaultMaxInflatedLength() { return s_defaultMaxInflatedLength.load(); }

void setDefaultMaxInflatedLength(uint64_t length) { s_defaultMaxInflatedLength.store(length); }

Inflater::Inflater(uint64_t maxOutput)
    : m_stream(std::make_unique<z_stream>())
    , m_maxOutput(maxOutput)
{
    *m_stream = z_stream {};
    // 15 + 32: a gzip or a zlib header, detected.
    m_ready = inflateInit2(m_stream.get(), 15 + 32) == Z_OK;
}

Inflater::~Inflater()
{
    // inflateEnd() may only follow an inflateInit2() that succeeded.
    if (m_ready)
        inflateEnd(m_stream.get());
}

std::optional<Inflater::Error> Inflater::feed(std::span<const uint8_t> input, const Sink& sink)
{
    if (!m_ready || m_failed)
        return Error { Failure::Corrupt, Z_STREAM_ERROR };
    auto fail = [&](Failure failure, int code) -> std::optional<Error> {
        // The flag stays set: zlib's state is not used again, and later feeds answer Corrupt
        // whatever the first failure was.
        m_failed = true;
        return Error { failure, code };
    };
    if (m_piece.size() != kPieceLength)
        m_piece.resize(kPieceLength);
    // One inflate() step into the piece buffer, handed on at once. False when the sink stopped.
    auto step = [&](int& status) -> std::optional<Error> {
        m_stream->next_out = m_piece.data();
        m_stream->avail_out = uInt(kPieceLength);
        status = inflate(m_stream.get(), Z_NO_FLUSH);
        size_t produced = kPieceLength - m_stream->avail_out;
        m_totalOut += produced;
        // The total runs over all members and is tested before the sink sees the piece. With a
        // bound of 100000, a first full piece of 65536 passes; a second makes 131072 and is
        // refused unseen.
        if (m_totalOut > m_maxOutput)
            return fail(Failure::TooLarge, Z_OK);
        // Z_BUF_ERROR only means that no progress was possible for now; more input may still come.
        if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END)
            return fail(Failure::Corrupt, status);
        if (produced && !sink({ m_piece.data(), produced })) {
            // Nothing more is taken: the rest of this input is left uninflated.
            m_failed = true;
            status = Z_STREAM_ERROR;
        }
        return std::nullopt;
    };
    m_stream->next_in = const_cast<Bytef*>(input.data());
    m_stream->avail_in = uInt(input.size());
    while (m_stream->avail_in > 0) {
        // The reset waits for further bytes, so a stream that ends exactly with the input leaves
        // m_atEnd set for finish().
        if (m_atEnd) {
            // Another gzip member follows the one that ended.
            if (inflateReset(m_stream.get()) != Z_OK)
                return fail(Failure::Corrupt, Z_STREAM_ERROR);
            m_atEnd = false;
        }
        int status;
        if (auto error = step(status))
            return error;
        // A stopped sink is not an error here, but finish() will report one.
        if (m_failed)
            return std::nullopt;
        if (status == Z_STREAM_END) {
            m_atEnd = true;
            continue;
        }
        // Nothing moved although output space is left, so looping again would never end.
        if (status == Z_BUF_ERROR && m_stream->avail_out > 0)
            break;
    }
    // Output zlib still holds back once the input is used up.
    while (!m_atEnd) {
        int status;
        if (auto error = step(status))
            return error;
        if (m_failed)
            return std::nullopt;
        if (status == Z_STREAM_END)
            m_atEnd = true;
        // An untouched buffer shows that zlib has nothing left to give until more input comes.
        if (m_stream->avail_out == kPieceLength)
            break;
    }
    return std::nullopt;
}

std::optional<Inflater::Error> Inflater::feed(std::span<const uint8_t> input, std::vector<uint8_t>& out)
{
    // Pieces appended before an error stay in `out`.
    return feed(input, [&](std::span<const uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
}

std::optional<Inflater::Error> Inflater::finish() const
{
    // Answers Corrupt even after TooLarge or a stopped sink; the precise cause is what feed()
    // returned.
    if (m_failed)
        return Error { Failure::Corrupt, Z_DATA_ERROR };
    // An inflater that was never fed ends here too, so an empty body counts as truncated.
    if (!m_atEnd)
        return Error { Failure::Truncated, Z_BUF_ERROR };
    return std::nullopt;
}

// "gzip;q=1, identity, X-GZIP" yields two Gzip entries. Empty items are skipped, so an empty
// header yields an empty list, not nothing.
std::optional<std::vector<Coding>> parseCodings(std::string_view header)
{
    std::vector<Coding> codings;
    while (true) {
        auto comma = header.find(',');
        auto item = trimWhitespace(header.substr(0, comma));
        // Parameters (";q=...") do not change the coding.
        if (auto semicolon = item.find(';'); semicolon != std::string_view::npos)
            item = trimWhitespace(item.substr(0, semicolon));
        if (equalsIgnoringCase(item, "gzip") || equalsIgnoringCase(item, "x-gzip"))
            codings.push_back(Coding::Gzip);
        else if (equalsIgnoringCase(item, "deflate"))
            codings.push_back(Coding::Deflate);
        else if (equalsIgnoringCase(item, "chunked"))
            codings.push_back(Coding::Chunked);
        else if (!item.empty() && !equalsIgnoringCase(item, "identity"))
            return std::nullopt;
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }
    return codings;
}

// The bound applies to each layer separately, not to their sum.
InflaterChain::InflaterChain(size_t layers, uint64_t maxOutput)
{
    for (size_t i = 0; i < layers; ++i)
        m_layers.push_back(std::make_unique<Inflater>(maxOutput));
}

void InflaterChain::setMaxOutput(uint64_t value)
{
    for (auto& layer : m_layers)
        layer->setMaxOutput(value);
}

std::optional<Inflater::Error> InflaterChain::feedLayer(
    size_t layer, std::span<const uint8_t> input, const Inflater::Sink& sink, bool& stopped)
{
    // The last coding applied is undone first; each piece it hands on is undone by the next layer
    // before the first takes more input.
    if (layer == 0)
        return m_layers[0]->feed(
            input, [&](std::span<const uint8_t> piece) { return stopped = !sink(piece), !stopped; });
    // An error in a deeper layer makes the sink answer false, which the outer inflater takes for a
    // plain stop. It is kept here so that it can be returned in place of the outer's empty answer.
    std::optional<Inflater::Error> inner;
    auto outer = m_layers[layer]->feed(input, [&](std::span<const uint8_t> piece) {
        inner = feedLayer(layer - 1, piece, sink, stopped);
        return !inner && !stopped;
    });
    return inner ? inner : outer;
}

std::optional<Inflater::Error> InflaterChain::feed(std::span<const uint8_t> input, const Inflater::Sink& sink)
{
    if (m_layers.empty()) {
        if (!input.empty())
            (void)sink(input);
        return std::nullopt;
    }
    bool stopped = false;
    return feedLayer(m_layers.size() - 1, input, sink, stopped);
}

std::optional<Inflater::Error> InflaterChain::feed(std::span<const uint8_t> input, std::vector<uint8_t>& out)
{
    return feed(input, [&](std::span<const uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
}

std::optional<Inflater::Error> InflaterChain::finish()
{
    // Starts with the layer that reads the raw input, since a cut there also starves the layers it
    // feeds.
    for (size_t i = m_layers.size(); i-- > 0;) {
        if (auto error = m_layers[i]->finish())
            return error;
    }
    return std::nullopt;
}

} // namespace net
