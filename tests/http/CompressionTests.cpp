/*
 * Checks gzip and zlib compression in both directions, with Python's own modules on the other side
 * so that a mistake shared by compressor and decompressor can't cancel itself out. Data goes
 * through whole, in small pieces and from file to file. Failures are read from the ns::Error that
 * the caller passes in. The last case reads an input stream under a used-up bandwidth allowance.
 */
#include "http/HTDataCompressor.h"
#include "http/HTDataDecompressor.h"
#include "http/HTInputStream.h"
#include "http/HTRequest.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Gives 137930 bytes: rows 0 to 96 repeat, at 6 bytes for a one-digit number and 7 for two digits.
// The repetition makes it compress well, so a small input has to inflate to a much larger output.
std::string sampleText()
{
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "row " + std::to_string(i % 97) + ";";
    return text;
}

// Runs the script with the bytes on standard input and returns its standard output. Any `how`
// other than "gzip" selects zlib.
std::string pythonCompress(const std::string& bytes, const std::string& how)
{
    return test::python(
        "import gzip, zlib, sys\ndata = sys.stdin.buffer.read()\nsys.stdout.buffer.write(gzip.compress(data) if "
        "sys.argv[1] == 'gzip' else zlib.compress(data))",
        { how }, bytes);
}

} // namespace

TEST(HTDataDecompressor, InflatesGzipAndZlibWithOneSetUp)
{
    auto text = sampleText();
    for (auto how : { "gzip", "zlib" }) {
        SCOPED_TRACE(how);
        auto compressed = pythonCompress(text, how);
        // The call isn't told which of the two formats it gets, so it has to recognise the header
        // itself.
        auto inflated = HTDataDecompressor::uncompressData(ns::Data::fromString(compressed));
        ASSERT_TRUE(inflated);
        EXPECT_EQ(inflated->toString(), text);
    }
}

TEST(HTDataDecompressor, InflatesABodyInPiecesToTheSameBytes)
{
    auto text = sampleText();
    auto compressed = pythonCompress(text, "gzip");
    for (size_t piece : { size_t(1), size_t(7), size_t(1000) }) {
        SCOPED_TRACE(piece);
        // Each piece size needs a decompressor of its own, because the stream state carries over
        // from one call to the next.
        auto decompressor = HTDataDecompressor::decompressor();
        std::string out;
        for (size_t offset = 0; offset < compressed.size(); offset += piece) {
            ns::Error error;
            auto part = decompressor->uncompressBytes(reinterpret_cast<const uint8_t*>(compressed.data()) + offset,
                std::min(piece, compressed.size() - offset), &error);
            // A null part is no failure by itself: with one-byte pieces the first calls carry only
            // gzip header and there is nothing to hand out yet. Only an error with a domain
            // counts.
            ASSERT_TRUE(part || error.domain().empty()) << error.description();
            if (part)
                out += part->toString();
        }
        EXPECT_EQ(out, text);
    }
}

TEST(HTDataDecompressor, RefusesBytesThatAreNotCompressed)
{
    ns::Error error;
    auto result
        = HTDataDecompressor::uncompressData(ns::Data::fromString("this is plain text, not a zlib stream"), &error);
    EXPECT_FALSE(result);
    EXPECT_EQ(error.domain(), HTRequestErrorDomain);
    EXPECT_EQ(error.code(), HTCompressionError);
    EXPECT_EQ(error.localizedDescription(), "Decompression of data failed with code -3");
}

TEST(HTDataDecompressor, StopsAtTheBoundInsteadOfExpandingWithoutLimit)
{
    // 50 MB of zeros compress to about 50 KB.
    auto bomb = test::python("import gzip, sys; sys.stdout.buffer.write(gzip.compress(bytes(50 * 1024 * 1024)))");
    auto decompressor = HTDataDecompressor::decompressor();
    // The bound equals the 1048576 in the message. All the input arrives in one call, so the limit
    // has to act while inflating, not between calls.
    decompressor->setMaxInflatedLength(1024 * 1024);
    ns::Error error;
    auto result = decompressor->uncompressBytes(reinterpret_cast<const uint8_t*>(bomb.data()), bomb.size(), &error);
    EXPECT_FALSE(result);
    EXPECT_EQ(error.code(), HTCompressionError);
    EXPECT_NE(error.localizedDescription().find("exceeds 1048576 bytes"), std::string::npos);
}

TEST(HTDataCompressor, MakesGzipPythonReadsAndThatInflatesBack)
{
    auto text = sampleText();
    // For one or two bytes the gzip result is longer than the input, since header and trailer
    // alone take 18 bytes.
    for (const std::string& input : { text, std::string("x"), std::string("ab") }) {
        auto compressed = HTDataCompressor::compressData(ns::Data::fromString(input));
        ASSERT_TRUE(compressed);
        EXPECT_EQ(test::python("import gzip, sys; sys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))",
                      {}, compressed->toString()),
            input);
        EXPECT_EQ(HTDataDecompressor::uncompressData(*compressed)->toString(), input);
    }
    // Empty data yields no result, not an empty gzip stream.
    EXPECT_FALSE(HTDataCompressor::compressData(ns::Data()));
}

TEST(HTDataCompressor, CompressesAndInflatesFileToFile)
{
    test::TempDir dir;
    // Exactly two chunks, so no chunk is the short last one.
    std::string bytes(2 * 262144, '\0');
    // The pattern repeats every 251 bytes, which doesn't divide 262144, so the second chunk starts
    // with 211 where the first starts with 0. Chunks swapped or written twice would show.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * i) % 251);
    test::writeFile(dir / "plain", bytes);
    ns::Error error;
    ASSERT_TRUE(HTDataCompressor::compressDataFromFile((dir / "plain").string(), (dir / "packed").string(), &error))
        << error.description();
    EXPECT_EQ(test::python("import gzip, sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())",
                  { (dir / "packed").string() }),
        bytes);
    ASSERT_TRUE(HTDataDecompressor::uncompressDataFromFile((dir / "packed").string(), (dir / "back").string(), &error))
        << error.description();
    EXPECT_EQ(test::readFile(dir / "back"), bytes);
    EXPECT_FALSE(HTDataCompressor::compressDataFromFile((dir / "missing").string(), (dir / "out").string(), &error));
    EXPECT_EQ(error.localizedDescription(),
        "Compression of " + (dir / "missing").string() + " failed the file does not exist");
}

// The bandwidth measured and the throttling are the process's: a process of its own keeps this
// case's used-up allowance from the requests of later cases.
TEST(HTInputStream, ReadsAtLeastOneByteWhenTheAllowanceIsUsedUp)
{
    if (!test::runInOwnProcess())
        return;
    HTRequest::setMaxBandwidthPerSecond(4);
    HTRequest::incrementBandwidthUsedInLastSecond(100);
    EXPECT_TRUE(HTRequest::isBandwidthThrottled());
    auto stream = HTInputStream::inputStreamWithData(ns::Data::fromString("abcdef"), nullptr);
    ASSERT_TRUE(stream->open());
    uint8_t buffer[16];
    // 100 bytes used against a limit of 4 leave nothing, yet one byte comes back, because a read
    // of 0 would look like the end of the stream.
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 1);
    // Zero lifts the limit, so the remaining 5 of the 6 bytes come in one read.
    HTRequest::setMaxBandwidthPerSecond(0);
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 5);
}
