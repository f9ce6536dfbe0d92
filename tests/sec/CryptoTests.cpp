/*
 * Compares the digest, HMAC, cipher and Base64 functions with independent implementations:
 * Python's standard modules and the openssl tool, which needs its legacy provider for MD4 and DES.
 * The same bytes go to both sides and the results are compared as text or raw bytes; the ciphers
 * also open what the other side sealed. Random output has no oracle, so only its bounds and spread
 * are tested. The last test runs a child process that exits while a thread is hashing.
 */
#include "sec/Base64.h"
#include "sec/Cipher.h"
#include "sec/Digest.h"
#include "sec/Hmac.h"
#include "sec/Random.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

using sec::Digest;

namespace {

// getline drops the line ends and adds no empty entry after the last one, so five printed digests
// give exactly five lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Two digits make one byte. A last odd digit is ignored, and a pair such as zz makes stoi throw.
// Writing i + 1 < size keeps an empty input from wrapping below zero.
ns::Data fromHex(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return ns::Data(std::move(bytes));
}

std::vector<ns::Data> sampleMessages()
{
    std::string binary;
    // 37 is odd, so i * 37 runs through all 256 byte values before repeating, zero first. Code
    // that stops at a zero byte would be caught, and 1000 bytes span several hash blocks.
    for (int i = 0; i < 1000; ++i)
        binary += char(i * 37);
    return { ns::Data(), ns::Data::fromString("abc"), ns::Data::fromString("\xE8\xAF\xBE\xE7\xA8\x8B"),
        ns::Data::fromString(binary) };
}

TEST(Digest, AgreesWithHashlib)
{
    for (auto& message : sampleMessages()) {
        SCOPED_TRACE(message.length());
        auto expected = lines(test::python(R"(
import hashlib, sys
m = sys.stdin.buffer.read()
for name in ('md5', 'sha1', 'sha256', 'sha384', 'sha512'):
    print(hashlib.new(name, m).hexdigest())
)",
            {}, message.toString()));
        // Ends the test if the script printed less, since the lines below index without a check.
        ASSERT_EQ(expected.size(), 5u);
        EXPECT_EQ(Digest::hex(Digest::md5(message.span())), expected[0]);
        EXPECT_EQ(Digest::hex(Digest::sha1(message.span())), expected[1]);
        EXPECT_EQ(Digest::hex(Digest::sha256(message.span())), expected[2]);
        EXPECT_EQ(Digest::hex(Digest::sha384(message.span())), expected[3]);
        EXPECT_EQ(Digest::hex(Digest::sha512(message.span())), expected[4]);
    }
    EXPECT_EQ(
        Digest::hex(Digest::md5(std::string_view("abc")), sec::HexCase::Upper), "900150983CD24FB0D6963F7D28E17F72");
}

// MD4 lives in OpenSSL's legacy provider, which Python's hashlib does not load; the openssl tool
// is the oracle.
TEST(Digest, MD4AgreesWithOpenSSL)
{
    for (auto& message : sampleMessages()) {
        SCOPED_TRACE(message.length());
        // Naming one provider turns off the automatic loading of the default one, so both are
        // named. With -r the digest comes first on the line, and its 32 hex digits are the 16
        // bytes of MD4.
        auto r = test::run(
            { "openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r" }, message.toString());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Digest::hex(Digest::md4(message.span())), r.out.substr(0, 32));
    }
}

TEST(Hmac, AgreesWithPython)
{
    // 100 bytes is longer than the 64-byte block of these three hashes, a case where HMAC hashes
    // the key first; shorter keys are filled up with zeros.
    const std::string keys[] = { "", "key", std::string(100, 'k') };
    for (auto& key : keys) {
        for (auto& message : sampleMessages()) {
            SCOPED_TRACE(key.size());
            SCOPED_TRACE(message.length());
            auto expected = lines(test::python(R"(
import hmac, sys
m = sys.stdin.buffer.read()
k = bytes.fromhex(sys.argv[1])
for name in ('md5', 'sha1', 'sha256'):
    print(hmac.new(k, m, name).hexdigest())
)",
                { ns::Data::fromString(key).hexString() }, message.toString()));
            ASSERT_EQ(expected.size(), 3u);
            auto k = Digest::bytes(key);
            EXPECT_EQ(Digest::hex(sec::Hmac::md5(k, message.span())), expected[0]);
            EXPECT_EQ(Digest::hex(sec::Hmac::sha1(k, message.span())), expected[1]);
            EXPECT_EQ(Digest::hex(sec::Hmac::sha256(k, message.span())), expected[2]);
        }
    }
}

// keyHex goes to openssl as it is and through fromHex to the library, so it must hold 64 digits
// for a 32-byte key.
struct CipherCase {
    std::string keyHex;
    size_t length;
};

// Every plaintext length that matters for padding, under several keys (the payload key's shape
// among them: 24 ASCII bytes and eight zeros).
std::vector<CipherCase> aesCases()
{
    std::vector<std::string> keys = {
        std::string(64, '0'),
        ns::Data::fromString("e83b1f6a09c4d27758ab0f3c").hexString() + std::string(16, '0'),
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
    };
    std::vector<CipherCase> cases;
    for (auto& key : keys) {
        for (size_t length : { 0, 1, 15, 16, 17, 32 })
            cases.push_back({ key, length });
    }
    return cases;
}

std::string plaintext(size_t length)
{
    std::string s;
    // Each byte is a letter, 97 or more, so it cannot be mistaken for padding, which is 16 at
    // most.
    for (size_t i = 0; i < length; ++i)
        s += char('a' + i % 26);
    return s;
}

TEST(Cipher, AESAgreesWithOpenSSLBothWays)
{
    for (auto& c : aesCases()) {
        SCOPED_TRACE(c.keyHex + " / " + std::to_string(c.length));
        std::string plain = plaintext(c.length);
        ns::Data key = fromHex(c.keyHex);
        // openssl fills the short IV up with zeros. The library call takes no IV, so equal output
        // shows that it uses sixteen zero bytes as well.
        auto theirs = test::run({ "openssl", "enc", "-aes-256-cbc", "-K", c.keyHex, "-iv", "0" }, plain);
        ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
        auto ours = sec::Cipher::aes256CBCEncrypt(Digest::bytes(plain), key.span());
        ASSERT_TRUE(ours) << ours.error().description();
        EXPECT_EQ(ours->toString(), theirs.out);
        // Padding adds 1 to 16 bytes, so 15 bytes seal to 16 and 16 bytes to 32.
        EXPECT_EQ(ours->length(), (c.length / 16 + 1) * 16);

        // Each side opens what the other sealed, so a mistake made alike in the library's own two
        // directions cannot cancel out.
        auto back = test::run({ "openssl", "enc", "-d", "-aes-256-cbc", "-K", c.keyHex, "-iv", "0" }, ours->toString());
        ASSERT_EQ(back.exitCode, 0) << back.err;
        EXPECT_EQ(back.out, plain);
        auto decrypted = sec::Cipher::aes256CBCDecrypt(Digest::bytes(theirs.out), key.span());
        ASSERT_TRUE(decrypted) << decrypted.error().description();
        EXPECT_EQ(decrypted->toString(), plain);
    }
}

TEST(Cipher, AWrongKeyAnswersNothing)
{
    // Still 64 digits, so opening fails on the padding and not on the key length.
    std::string wrongKey = "ff" + std::string(62, '1');
    for (auto& c : aesCases()) {
        SCOPED_TRACE(c.keyHex + " / " + std::to_string(c.length));
        auto sealed
            = sec::Cipher::aes256CBCEncrypt(Digest::bytes(plaintext(c.length)), fromHex(c.keyHex).span()).value();
        auto opened = sec::Cipher::aes256CBCDecrypt(sealed.span(), fromHex(wrongKey).span());
        auto theirs
            = test::run({ "openssl", "enc", "-d", "-aes-256-cbc", "-K", wrongKey, "-iv", "0" }, sealed.toString());
        // Under a wrong key the padding almost never checks out; when it does by chance, both
        // implementations agree on it.
        EXPECT_EQ(opened.hasValue(), theirs.exitCode == 0);
        if (opened.isError()) {
            EXPECT_EQ(opened.error().code(), sec::kCCDecodeError);
        }
    }
    // These fail whatever the key: 15 bytes are not a whole block, and empty input cannot be
    // sealed text, since even an empty message seals to 16 bytes. The last check refuses a
    // one-byte key.
    EXPECT_TRUE(sec::Cipher::aes256CBCDecrypt(Digest::bytes(std::string(15, 'x')), fromHex(std::string(64, '0')).span())
                    .isError());
    EXPECT_TRUE(sec::Cipher::aes256CBCDecrypt(Digest::bytes(""), fromHex(std::string(64, '0')).span()).isError());
    EXPECT_TRUE(sec::Cipher::aes256CBCEncrypt(Digest::bytes("x"), fromHex("00").span()).isError());
}

TEST(Cipher, DESAgreesWithOpenSSL)
{
    std::string keyHex = "0123456789abcdef";
    std::string ivHex = "0011223344556677";
    for (auto mode : { sec::CipherMode::ECB, sec::CipherMode::CBC }) {
        for (size_t length : { 0, 1, 7, 8, 9, 40 }) {
            bool cbc = mode == sec::CipherMode::CBC;
            SCOPED_TRACE(std::string(cbc ? "cbc " : "ecb ") + std::to_string(length));
            std::string plain = plaintext(length);
            std::vector<std::string> argv { "openssl", "enc", cbc ? "-des-cbc" : "-des-ecb", "-K", keyHex, "-provider",
                "legacy", "-provider", "default" };
            // ECB chains nothing and takes no IV, so openssl gets none and the library an empty
            // one.
            if (cbc) {
                argv.push_back("-iv");
                argv.push_back(ivHex);
            }
            auto theirs = test::run(argv, plain);
            ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
            auto iv = cbc ? fromHex(ivHex) : ns::Data();
            auto ours = sec::Cipher::desEncrypt(Digest::bytes(plain), fromHex(keyHex).span(), mode, iv.span());
            ASSERT_TRUE(ours) << ours.error().description();
            EXPECT_EQ(ours->toString(), theirs.out);
            auto back = sec::Cipher::desDecrypt(Digest::bytes(theirs.out), fromHex(keyHex).span(), mode, iv.span());
            ASSERT_TRUE(back) << back.error().description();
            EXPECT_EQ(back->toString(), plain);
        }
    }
}

TEST(Base64, AgreesWithPython)
{
    // Covers all three remainders by 3, which give none, two or one = at the end. 48 bytes make 64
    // characters, and 49 go past them, where an encoder that wraps lines would put a break.
    for (size_t length : { 0, 1, 2, 3, 4, 5, 47, 48, 49, 100 }) {
        SCOPED_TRACE(length);
        ns::Data bytes = sec::Random::bytes(length);
        auto expected = test::python(
            "import base64, sys; print(base64.b64encode(sys.stdin.buffer.read()).decode())", {}, bytes.toString());
        std::string encoded = sec::Base64::encode(bytes);
        EXPECT_EQ(encoded + "\n", expected);
        auto decoded = sec::Base64::decode(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded.value(), bytes);
    }
}

TEST(Base64, DecodingRefusesBadInput)
{
    const std::pair<const char*, const char*> accepted[]
        = { { "", "" }, { "QUJD", "ABC" }, { "QUI=", "AB" }, { "QQ==", "A" } };
    for (auto& [text, bytes] : accepted) {
        SCOPED_TRACE(text);
        auto decoded = sec::Base64::decode(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->toString(), bytes);
    }
    // A text must be the exact encoding of some bytes: padding complete and last, no blanks or
    // line ends, no - or _ from the URL alphabet. In QR== the R is 17, or 010001; its first two
    // bits finish the A, and the other four must be zero, as they are in QQ==. Taking it would
    // give one byte two spellings.
    for (const char* text : { "QUI", "QQ", "QUJD\r\n", "QU JD", "QQ==QQ==", "Q===", "====", "QR==", "QUJ=", "QUJD-_",
             "QU=D", "\xC3\xA9\xC3\xA9" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(sec::Base64::decode(text));
    }
}

TEST(Random, DrawsDifferAndStayInBounds)
{
    EXPECT_EQ(sec::Random::bytes(33).length(), 33u);
    EXPECT_NE(sec::Random::bytes(32), sec::Random::bytes(32));
    // No number lies below 0, so a bound of 0 needs an answer of its own.
    EXPECT_EQ(sec::Random::uniform(0), 0u);
    EXPECT_EQ(sec::Random::uniform(1), 0u);
    bool seen[7] = {};
    for (int i = 0; i < 2000; ++i) {
        uint32_t r = sec::Random::uniform(7);
        // Has to stop the test before r is used as an index into seven entries.
        ASSERT_LT(r, 7u);
        seen[r] = true;
    }
    // With 2000 draws, the chance of missing one of seven values by luck is below 1 in 10 to the
    // 100th.
    for (bool s : seen)
        EXPECT_TRUE(s);
}

} // namespace

// A worker still hashing while the process exits (a download finishing as the application quits)
// finds every algorithm where it was: nothing is torn down under it.
TEST(DigestDeathTest, HashingGoesOnSafelyWhileTheProcessExits)
{
    // In this style the child starts the test program anew instead of only forking, so it does not
    // inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Whether exit meets a hash halfway is a matter of timing, so one round could pass by luck.
    for (int round = 0; round < 20; ++round) {
        EXPECT_EXIT(
            {
                static std::atomic<bool> started { false };
                std::thread([] {
                    for (uint64_t i = 0;; ++i) {
                        auto text = std::to_string(i);
                        (void)Digest::md5(text);
                        (void)Digest::sha256(text);
                        (void)Digest::md4(Digest::bytes(text));
                        // Set after a full pass, so all three algorithms have been used before
                        // exit begins its teardown. The flag is static because the detached thread
                        // outlives the block that started it.
                        started = true;
                    }
                }).detach();
                while (!started)
                    std::this_thread::yield();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
