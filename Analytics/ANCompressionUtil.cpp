/*
 * Compresses and expands byte buffers with zlib in zlib, gzip or raw deflate form. Both directions
 * check the input, set up a stream, hand its release to a small owner object and loop over a fixed
 * stack buffer until zlib reports the end of the stream.
 */
#include "Analytics/ANCompressionUtil.h"

#include "ns/Log.h"

#include <algorithm>
#include <zlib.h>

namespace {

constexpr size_t kChunk = 1024;
// Inflated output larger than this is refused: bodies here are a few kilobytes, and a hostile
// stream may expand a thousandfold.
constexpr size_t kMaxInflatedSize = 4u << 20;

// One zlib stream, ended whatever way the operation leaves.
class DeflateStream {
public:
    explicit DeflateStream(z_stream& stream)
        : m_stream(stream)
    {
    }
    ~DeflateStream() { deflateEnd(&m_stream); }

private:
    z_stream& m_stream;
};

// Separate from DeflateStream because zlib pairs each kind of stream with its own end function.
class InflateStream {
public:
    explicit InflateStream(z_stream& stream)
        : m_stream(stream)
    {
    }
    ~InflateStream() { inflateEnd(&m_stream); }

private:
    z_stream& m_stream;
};

} // namespace

std::optional<ns::Data> ANCompressionUtil::compress(const uint8_t* bytes, size_t length, int level, Mode mode)
{
    // avail_in holds 32 bits, so a longer input would be cut short by the cast below.
    if (!bytes || !length || length > UINT32_MAX)
        return std::nullopt;
    // The default of -1 passes through for zlib to interpret; other levels are clamped, so 0
    // becomes 1 and 12 becomes 9.
    if (level != kDefaultLevel)
        level = std::clamp(level, 1, 9);
    // zlib reads the format from this number: 15 is the window with a zlib header, 16 more asks
    // for gzip, and a negative value means no header.
    int windowBits = mode == Mode::Zlib ? 15 : (mode == Mode::Gzip ? 31 : -15);
    z_stream stream {};
    int result = deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        ns::log("Failed to init for deflate w/ level %d, error %d", level, result);
        return std::nullopt;
    }
    // Created only after a successful init, and declared after the stream so that it is destroyed
    // first.
    DeflateStream owner(stream);
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = uInt(length);
    ns::Data output;
    output.vector().reserve(length / 4);
    uint8_t buffer[kChunk];
    // Z_OK under Z_FINISH means the buffer filled up before the end, so another pass is needed.
    do {
        stream.next_out = buffer;
        stream.avail_out = kChunk;
        result = ::deflate(&stream, Z_FINISH);
        if (result != Z_OK && result != Z_STREAM_END) {
            ns::log("Error trying to deflate some of the payload, error %d", result);
            return std::nullopt;
        }
        output.append(buffer, kChunk - stream.avail_out);
    } while (result != Z_STREAM_END);
    if (stream.avail_in)
        ns::log("finished deflate w/o using all input, %u bytes left", unsigned(stream.avail_in));
    return output;
}

std::optional<ns::Data> ANCompressionUtil::inflate(const uint8_t* bytes, size_t length, bool isRawData)
{
    if (!bytes || !length || length > UINT32_MAX)
        return std::nullopt;
    z_stream stream {};
    // 47 is 15 plus 32, which makes zlib detect a zlib or gzip header by itself.
    int result = inflateInit2(&stream, isRawData ? -15 : 47);
    if (result != Z_OK) {
        ns::log("Failed to init for inflate, error %d", result);
        return std::nullopt;
    }
    InflateStream owner(stream);
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = uInt(length);
    ns::Data output;
    output.vector().reserve(std::min(length * 4, kMaxInflatedSize));
    uint8_t buffer[kChunk];
    do {
        stream.next_out = buffer;
        stream.avail_out = kChunk;
        result = ::inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            // Z_BUF_ERROR here means the input ended before the stream did.
            ns::log("Error trying to inflate some of the payload, error %d: %s", result, stream.msg ? stream.msg : "");
            return std::nullopt;
        }
        output.append(buffer, kChunk - stream.avail_out);
        // Checked after every chunk, so the output passes the limit by at most 1024 bytes before
        // it is refused.
        if (output.length() > kMaxInflatedSize) {
            ns::log("Error trying to inflate some of the payload, error %d: %s", Z_MEM_ERROR, "output too large");
            return std::nullopt;
        }
    } while (result != Z_STREAM_END);
    // Bytes after the end of the stream are an error here, while compress only logs unused input.
    if (stream.avail_in) {
        ns::log("tfinished inflate w/o using all input, %u bytes left", unsigned(stream.avail_in));
        return std::nullopt;
    }
    return output;
}
