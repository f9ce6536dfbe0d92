#include "net/Inflater.h"

#include "net/HTTPHeaders.h"

#include <algorithm>
#include <atomic>
#include <zlib.h>

namespace net {

static constexpr size_t kOutputChunk = 64 * 1024;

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
    if (m_ready)
        inflateEnd(m_stream.get());
}

std::optional<Inflater::Error> Inflater::feed(std::span<const uint8_t> input, std::vector<uint8_t>& out)
{
    if (!m_ready || m_failed)
        return Error { Failure::Corrupt, Z_STREAM_ERROR };
    auto fail = [&](Failure failure, int code) -> std::optional<Error> {
        m_failed = true;
        return Error { failure, code };
    };
    m_stream->next_in = const_cast<Bytef*>(input.data());
    m_stream->avail_in = uInt(input.size());
    while (m_stream->avail_in > 0) {
        if (m_atEnd) {
            // Another gzip member follows the one that ended.
            if (inflateReset(m_stream.get()) != Z_OK)
                return fail(Failure::Corrupt, Z_STREAM_ERROR);
            m_atEnd = false;
        }
        size_t start = out.size();
        out.resize(start + kOutputChunk);
        m_stream->next_out = out.data() + start;
        m_stream->avail_out = uInt(kOutputChunk);
        int status = inflate(m_stream.get(), Z_NO_FLUSH);
        size_t produced = kOutputChunk - m_stream->avail_out;
        out.resize(start + produced);
        m_totalOut += produced;
        if (m_totalOut > m_maxOutput)
            return fail(Failure::TooLarge, Z_OK);
        if (status == Z_STREAM_END) {
            m_atEnd = true;
            continue;
        }
        if (status == Z_BUF_ERROR && m_stream->avail_out > 0)
            break;
        if (status != Z_OK && status != Z_BUF_ERROR)
            return fail(Failure::Corrupt, status);
    }
    // Output zlib still holds back once the input is used up.
    while (!m_atEnd) {
        size_t start = out.size();
        out.resize(start + kOutputChunk);
        m_stream->next_out = out.data() + start;
        m_stream->avail_out = uInt(kOutputChunk);
        int status = inflate(m_stream.get(), Z_NO_FLUSH);
        size_t produced = kOutputChunk - m_stream->avail_out;
        out.resize(start + produced);
        m_totalOut += produced;
        if (m_totalOut > m_maxOutput)
            return fail(Failure::TooLarge, Z_OK);
        if (status == Z_STREAM_END)
            m_atEnd = true;
        else if (status != Z_OK && status != Z_BUF_ERROR)
            return fail(Failure::Corrupt, status);
        if (produced == 0)
            break;
    }
    return std::nullopt;
}

std::optional<Inflater::Error> Inflater::finish() const
{
    if (m_failed)
        return Error { Failure::Corrupt, Z_DATA_ERROR };
    if (!m_atEnd)
        return Error { Failure::Truncated, Z_BUF_ERROR };
    return std::nullopt;
}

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

std::optional<Inflater::Error> InflaterChain::feed(std::span<const uint8_t> input, std::vector<uint8_t>& out)
{
    // The last coding applied is undone first.
    std::vector<uint8_t> current(input.begin(), input.end());
    for (size_t i = m_layers.size(); i-- > 0;) {
        std::vector<uint8_t> next;
        if (auto error = m_layers[i]->feed(current, next))
            return error;
        current = std::move(next);
    }
    out.insert(out.end(), current.begin(), current.end());
    return std::nullopt;
}

std::optional<Inflater::Error> InflaterChain::finish()
{
    for (size_t i = m_layers.size(); i-- > 0;) {
        if (auto error = m_layers[i]->finish())
            return error;
    }
    return std::nullopt;
}

} // namespace net
