/*
 * Compresses data to gzip and inflates compressed data, in memory or from file to file. Both
 * codecs keep the same order: setupStream, then the bytes in one or more calls, then closeStream,
 * which releases the stream and can still report an error. The file functions share transformFile,
 * which reads chunks, hands each to a codec's step and writes what comes out. An empty input can
 * give no result without being a failure, so callers look at the error's domain to tell the two
 * apart. Inflating stops at a maximum output length.
 */
#include "http/HTDataCompressor.h"
#include "http/HTDataDecompressor.h"

#include "http/HTRequestErrors.h"
#include "net/Inflater.h"
#include "ns/Format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <zlib.h>

// Also the test for the end of a file: a read shorter than this is taken as the last chunk.
static constexpr size_t kFileChunkSize = 262144;
// A buffer grows by half the input at least by this much, so a one-byte input cannot stall.
static constexpr size_t kMinimumGrowth = 16384;

// The underlying error is kept as its description text, not as an error object.
static ns::Error fileError(const std::string& description, std::optional<ns::Error> underlying = std::nullopt)
{
    ns::Dictionary userInfo;
    userInfo.set(ns::NSLocalizedDescriptionKey, ns::Value(description));
    if (underlying)
        userInfo.set(ns::NSUnderlyingErrorKey, ns::Value(underlying->description()));
    return ns::Error(HTRequestErrorDomain, HTCompressionError, std::move(userInfo));
}

static ns::Error posixFileError(int code)
{
    return ns::Error::withDescription(ns::NSPOSIXErrorDomain, code, std::strerror(code));
}

// Compressor

std::unique_ptr<HTDataCompressor> HTDataCompressor::compressor()
{
    // A failed setup is not reported here; compressBytes then finds the stream not ready and
    // returns the error.
    auto compressor = std::make_unique<HTDataCompressor>();
    (void)compressor->setupStream();
    return compressor;
}

HTDataCompressor::HTDataCompressor()
    : m_zStream(std::make_unique<z_stream>())
{
}

HTDataCompressor::~HTDataCompressor()
{
    // Frees zlib's memory when the owner did not close the stream, as on an early return after an
    // error.
    if (m_streamReady)
        (void)closeStream();
}

ns::Error HTDataCompressor::deflateErrorWithCode(int code)
{
    return ns::Error::withDescription(
        HTRequestErrorDomain, HTCompressionError, ns::format("Compression of data failed with code %d", code));
}

std::optional<ns::Error> HTDataCompressor::setupStream()
{
    // A second call keeps the running stream, so transformFile can call this whether or not the
    // codec was set up before.
    if (m_streamReady)
        return std::nullopt;
    *m_zStream = z_stream {};
    // In zlib's terms 15 is the largest window (32 KB) and the added 16 asks for a gzip header and
    // trailer instead of the zlib ones.
    int status = deflateInit2(m_zStream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK)
        return deflateErrorWithCode(status);
    m_streamReady = true;
    return std::nullopt;
}

std::optional<ns::Error> HTDataCompressor::closeStream()
{
    if (!m_streamReady)
        return std::nullopt;
    // Cleared before deflateEnd, so the stream is ended once even if this call returns an error.
    m_streamReady = false;
    int status = deflateEnd(m_zStream.get());
    // deflateEnd answers Z_DATA_ERROR when a stream is dropped before it was finished. That is
    // expected when a failed run is cleaned up, so it is not an error here.
    if (status != Z_OK && status != Z_DATA_ERROR)
        return deflateErrorWithCode(status);
    return std::nullopt;
}

// Feeds one piece into the stream and returns the output it gave. The result may be empty when
// zlib only buffers the input; shouldFinish drains everything and ends the gzip stream.
std::optional<ns::Data> HTDataCompressor::compressBytes(
    const uint8_t* bytes, size_t length, ns::Error* error, bool shouldFinish)
{
    // No result and no error: an empty input is not a failure. To end a stream without more input,
    // finishStream is used.
    if (length == 0)
        return std::nullopt;
    if (!m_streamReady) {
        if (error)
            *error = deflateErrorWithCode(Z_STREAM_ERROR);
        return std::nullopt;
    }
    // For 100 bytes of input the buffer starts at 64 and, if that fills up, grows by 16384 to
    // 16448.
    size_t growth = std::max(length / 2, kMinimumGrowth);
    std::vector<uint8_t> output(std::max<size_t>(length / 2, 64));
    m_zStream->next_in = const_cast<Bytef*>(bytes);
    m_zStream->avail_in = uInt(length);
    // total_out counts over the stream's whole life, so the output of this call is the difference
    // from here.
    uLong before = m_zStream->total_out;
    size_t produced = 0;
    do {
        if (produced >= output.size())
            output.resize(output.size() + growth);
        // Set on every round, because resize may have moved the buffer.
        m_zStream->next_out = output.data() + produced;
        m_zStream->avail_out = uInt(output.size() - produced);
        int status = deflate(m_zStream.get(), shouldFinish ? Z_FINISH : Z_NO_FLUSH);
        produced = size_t(m_zStream->total_out - before);
        if (status == Z_STREAM_END)
            break;
        // Z_BUF_ERROR only means that no progress was possible this time, for instance when the
        // previous round had exactly filled the buffer and nothing was left.
        if (status != Z_OK && status != Z_BUF_ERROR) {
            if (error)
                *error = deflateErrorWithCode(status);
            return std::nullopt;
        }
    } while (m_zStream->avail_out == 0 || (shouldFinish && m_zStream->avail_in == 0 && produced == output.size()));
    // Cuts off the part of the buffer that was never written.
    output.resize(produced);
    return ns::Data(std::move(output));
}

std::optional<ns::Data> HTDataCompressor::compressData(const ns::Data& data, ns::Error* error)
{
    auto compressor = HTDataCompressor::compressor();
    ns::Error local;
    auto result = compressor->compressBytes(data.bytes(), data.length(), &local, true);
    // A missing result with an empty error domain is the empty input; it passes on to closeStream
    // and comes back as no result, with the caller's error untouched.
    if (!result && !local.domain().empty()) {
        if (error)
            *error = local;
        return std::nullopt;
    }
    if (auto closing = compressor->closeStream()) {
        if (error)
            *error = *closing;
        return std::nullopt;
    }
    return result;
}

// Runs a source file through a codec into a destination file. The step gets each chunk, whether it
// is the last, and a function to write output with. It reports a codec failure by returning false
// with an error set; a failed write returns false without one.
template <typename Codec, typename Step>
static bool transformFile(Codec& codec, const std::string& source, const std::string& destination, ns::Error* error,
    const char* verb, Step step)
{
    std::FILE* out = std::fopen(destination.c_str(), "wb");
    if (!out) {
        if (error)
            *error = fileError(ns::format(
                "%s of %s failed because we were to create a file at %s", verb, source.c_str(), destination.c_str()));
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::exists(source, ec)) {
        std::fclose(out);
        if (error)
            *error = fileError(ns::format("%s of %s failed the file does not exist", verb, source.c_str()));
        return false;
    }
    std::FILE* in = std::fopen(source.c_str(), "rb");
    (void)codec.setupStream();
    // On the heap and used again for each chunk, so memory use does not grow with the size of the
    // file.
    std::vector<uint8_t> buffer(kFileChunkSize);
    bool ok = true;
    while (codec.streamReady()) {
        size_t count = in ? std::fread(buffer.data(), 1, buffer.size(), in) : 0;
        // A short read can mean the end or an error. Without ferror a read error would pass for
        // the last chunk and give a cut-off result. EIO is reported when errno holds nothing.
        if (!in || std::ferror(in)) {
            if (error)
                *error
                    = fileError(ns::format("%s of %s failed because we were unable to read from the source data file",
                                    verb, source.c_str()),
                        posixFileError(errno ? errno : EIO));
            (void)codec.closeStream();
            ok = false;
            break;
        }
        // A file of 300000 bytes is read as 262144 and then 37856, which is last. One of 524288
        // bytes gives two full chunks and then an empty last one.
        bool last = count < buffer.size();
        if (count == 0 && !last)
            break;
        ns::Error stepError;
        bool written = true;
        // Records the outcome in written as well as returning it, so that a full disk can be told
        // from bad data after the step returns.
        auto write = [&](std::span<const uint8_t> piece) {
            written = std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
            return written;
        };
        bool stepped = step(codec, buffer.data(), count, &stepError, last, write);
        if (!stepped && !stepError.domain().empty()) {
            if (error)
                *error = stepError;
            (void)codec.closeStream();
            ok = false;
            break;
        }
        // Reached when the step has no error of its own; the failure is then the file's.
        if (!written) {
            if (error)
                *error = fileError(
                    ns::format("%s of %s failed because we were unable to write to the destination data file at %s",
                        verb, source.c_str(), destination.c_str()),
                    posixFileError(errno ? errno : EIO));
            (void)codec.closeStream();
            ok = false;
            break;
        }
        if (last)
            break;
    }
    if (in)
        std::fclose(in);
    // fclose writes out what is still buffered, so a full disk may show only here. It stands first
    // in the condition because the file must be closed on failure too; ok then keeps an earlier
    // error from being replaced.
    if (std::fclose(out) != 0 && ok) {
        if (error)
            *error = fileError(
                ns::format("%s of %s failed because we were unable to write to the destination data file at %s", verb,
                    source.c_str(), destination.c_str()),
                posixFileError(errno ? errno : EIO));
        ok = false;
    }
    if (ok) {
        // Closing is part of the result: for the decompressor this is where input that ended too
        // soon is found. A failure here also removes the destination.
        if (auto closing = codec.closeStream()) {
            if (error)
                *error = *closing;
            ok = false;
        }
    }
    // A partial result is never left where the whole one is expected.
    if (!ok)
        std::filesystem::remove(destination, ec);
    return ok;
}

bool HTDataCompressor::compressDataFromFile(const std::string& source, const std::string& destination, ns::Error* error)
{
    // The last chunk finishes the stream; an input that is an exact multiple of the chunk size
    // ends with an empty finishing chunk.
    HTDataCompressor codec;
    return transformFile(codec, source, destination, error, "Compression",
        [](HTDataCompressor& codec, const uint8_t* bytes, size_t length, ns::Error* e, bool last, auto& write) {
            // compressBytes returns nothing for an empty chunk, so the empty last chunk goes to
            // finishStream. An empty source file takes this way on its first read and becomes a
            // valid gzip stream of no data.
            auto produced = length == 0 && last ? codec.finishStream(e) : codec.compressBytes(bytes, length, e, last);
            return produced ? write(produced->span()) : e->domain().empty();
        });
}

// Writes out what zlib still holds and the gzip trailer. The stream stays allocated afterwards;
// closeStream is still needed.
std::optional<ns::Data> HTDataCompressor::finishStream(ns::Error* error)
{
    if (!m_streamReady)
        return std::nullopt;
    std::vector<uint8_t> tail(64);
    ns::Data result;
    m_zStream->next_in = nullptr;
    m_zStream->avail_in = 0;
    int status;
    do {
        m_zStream->next_out = tail.data();
        m_zStream->avail_out = uInt(tail.size());
        status = deflate(m_zStream.get(), Z_FINISH);
        // Appends only the part of the 64 bytes that was filled. Z_OK means more output is
        // waiting, so 150 bytes would take three rounds: 64, 64 and 22.
        result.append(tail.data(), tail.size() - m_zStream->avail_out);
    } while (status == Z_OK);
    if (status != Z_STREAM_END) {
        if (error)
            *error = deflateErrorWithCode(status);
        return std::nullopt;
    }
    return result;
}

// Decompressor

uint64_t HTDataDecompressor::defaultMaxInflatedLength() { return net::defaultMaxInflatedLength(); }

// Each decompressor copies the default when it is constructed, so a change reaches only those made
// later.
void HTDataDecompressor::setDefaultMaxInflatedLength(uint64_t length) { net::setDefaultMaxInflatedLength(length); }

std::unique_ptr<HTDataDecompressor> HTDataDecompressor::decompressor(size_t layers)
{
    auto decompressor = std::make_unique<HTDataDecompressor>(layers);
    (void)decompressor->setupStream();
    return decompressor;
}

HTDataDecompressor::HTDataDecompressor(size_t layers)
    : m_layers(layers)
    , m_maxInflatedLength(defaultMaxInflatedLength())
{
}

HTDataDecompressor::~HTDataDecompressor() = default;

void HTDataDecompressor::setMaxInflatedLength(uint64_t length)
{
    // Kept for a chain not yet made and for the error text, and passed on to a chain that is
    // already running.
    m_maxInflatedLength = length;
    if (m_chain)
        m_chain->setMaxOutput(length);
}

ns::Error HTDataDecompressor::inflateErrorWithCode(int code)
{
    return ns::Error::withDescription(
        HTRequestErrorDomain, HTCompressionError, ns::format("Decompression of data failed with code %d", code));
}

std::optional<ns::Error> HTDataDecompressor::setupStream()
{
    if (m_streamReady)
        return std::nullopt;
    // The chain takes its bound here; later changes reach it through setMaxInflatedLength.
    m_chain = std::make_unique<net::InflaterChain>(m_layers, m_maxInflatedLength);
    m_streamReady = true;
    return std::nullopt;
}

ns::Error HTDataDecompressor::inflatedTooLargeError(uint64_t bound)
{
    return ns::Error::withDescription(HTRequestErrorDomain, HTCompressionError,
        ns::format("Decompression of data stopped: the inflated data exceeds %llu bytes",
            static_cast<unsigned long long>(bound)));
}

// Turns the inflater's failure into an error with a message of its own for the bound and for
// truncated input; corrupt data falls through to the message with zlib's code.
static ns::Error inflateError(const net::Inflater::Error& error, uint64_t bound)
{
    switch (error.failure) {
    case net::Inflater::Failure::TooLarge:
        return HTDataDecompressor::inflatedTooLargeError(bound);
    case net::Inflater::Failure::Truncated:
        return ns::Error::withDescription(HTRequestErrorDomain, HTCompressionError,
            "Decompression of data failed: the compressed data ends before its end");
    case net::Inflater::Failure::Corrupt:
        break;
    }
    return HTDataDecompressor::inflateErrorWithCode(error.zlibCode);
}

std::optional<ns::Error> HTDataDecompressor::closeStream()
{
    if (!m_streamReady)
        return std::nullopt;
    m_streamReady = false;
    // Moved to a local so that the chain is freed on return, whether or not finish reports an
    // error.
    auto chain = std::move(m_chain);
    if (auto error = chain->finish())
        return inflateError(*error, m_maxInflatedLength);
    return std::nullopt;
}

// Gathers the pieces of the overload below into one buffer. Empty input gives no result here but
// counts as success there.
std::optional<ns::Data> HTDataDecompressor::uncompressBytes(const uint8_t* bytes, size_t length, ns::Error* error)
{
    if (length == 0)
        return std::nullopt;
    if (!m_streamReady) {
        if (error)
            *error = inflateErrorWithCode(Z_STREAM_ERROR);
        return std::nullopt;
    }
    std::vector<uint8_t> output;
    if (!uncompressBytes(
            bytes, length,
            [&](std::span<const uint8_t> piece) {
                output.insert(output.end(), piece.begin(), piece.end());
                // This sink never stops the work, so a false result can only come from an error.
                return true;
            },
            error))
        return std::nullopt;
    return ns::Data(std::move(output));
}

// Returns false both when inflating fails and when the sink asks to stop, but sets the error only
// for the first. transformFile relies on this difference.
bool HTDataDecompressor::uncompressBytes(const uint8_t* bytes, size_t length, const Sink& sink, ns::Error* error)
{
    if (length == 0)
        return true;
    if (!m_streamReady) {
        if (error)
            *error = inflateErrorWithCode(Z_STREAM_ERROR);
        return false;
    }
    bool stopped = false;
    auto failure = m_chain->feed({ bytes, length }, [&](std::span<const uint8_t> piece) {
        // Remembered here because the failure feed returns is an inflater's error and does not
        // speak for the sink.
        stopped = !sink(piece);
        return !stopped;
    });
    if (failure) {
        // Lets the owner tell a body that went over the bound from one that is damaged.
        m_exceeded = failure->failure == net::Inflater::Failure::TooLarge;
        if (error)
            *error = inflateError(*failure, m_maxInflatedLength);
        return false;
    }
    return !stopped;
}

std::optional<ns::Data> HTDataDecompressor::uncompressData(
    const ns::Data& data, ns::Error* error, size_t layers, uint64_t maxInflatedLength)
{
    auto decompressor = HTDataDecompressor::decompressor(layers);
    // Zero means no bound from the caller and keeps the default. The chain already exists at this
    // point, so the setter has to pass the value on to it.
    if (maxInflatedLength)
        decompressor->setMaxInflatedLength(maxInflatedLength);
    ns::Error local;
    auto result = decompressor->uncompressBytes(data.bytes(), data.length(), &local);
    if (!result && !local.domain().empty()) {
        if (error)
            *error = local;
        return std::nullopt;
    }
    // Data that inflated without error may still have ended early; only closing the stream shows
    // that, and the output gathered so far is then dropped.
    if (auto closing = decompressor->closeStream()) {
        if (error)
            *error = *closing;
        return std::nullopt;
    }
    return result;
}

bool HTDataDecompressor::uncompressDataFromFile(const std::string& source, const std::string& destination,
    ns::Error* error, size_t layers, uint64_t maxInflatedLength)
{
    // Each chunk of the file inflates in pieces that are written as they come: the caller's bound
    // holds on the way to the disk as it does for a body kept in memory, and no chunk is held whole.
    HTDataDecompressor codec(layers);
    // The stream is not set up yet, so the bound is in place when transformFile makes the chain.
    if (maxInflatedLength)
        codec.setMaxInflatedLength(maxInflatedLength);
    return transformFile(codec, source, destination, error, "Decompression",
        [](HTDataDecompressor& codec, const uint8_t* bytes, size_t length, ns::Error* e, bool, auto& write) {
            // The last-chunk flag is not needed: an empty chunk changes nothing, and the end of
            // the data is checked by closeStream.
            return codec.uncompressBytes(bytes, length, write, e);
        });
}
