/*
 * Runs AES-256 and DES over a whole buffer through OpenSSL's EVP interface. The four public
 * methods choose an algorithm name, its sizes and a direction, and run does the rest: it checks
 * the lengths, fetches the cipher, processes the input in one update and one final step, and trims
 * the output to what was written. Each call has its own cipher and context, released by
 * CipherDeleter on every return path.
 */
#include "sec/Cipher.h"

#include "sec/OpenSSL.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace sec {

namespace {

    ns::Error cipherError(int64_t code, std::string description)
    {
        return ns::Error::withDescription(NSOSStatusErrorDomain, code, std::move(description));
    }

    struct CipherDeleter {
        void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
        void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    };

    enum class Direction : int { Decrypt = 0, Encrypt = 1 };

    ns::ErrorOr<ns::Data> run(const char* algorithm, size_t keySize, size_t blockSize, Direction direction,
        std::span<const uint8_t> input, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool usesIV)
    {
        if (key.size() != keySize)
            return cipherError(kCCParamError, "The key has the wrong length.");
        if (usesIV && !iv.empty() && iv.size() != blockSize)
            return cipherError(kCCParamError, "The initialisation vector has the wrong length.");
        // EVP_CipherUpdate takes its length as an int. The margin of two blocks also keeps the
        // padded output length within that range.
        if (input.size() > size_t(INT_MAX) - 2 * blockSize)
            return cipherError(kCCParamError, "The input is too large.");
        ensureProviders();
        std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(EVP_CIPHER_fetch(nullptr, algorithm, nullptr));
        // An algorithm whose provider is not loaded ends here, with a code of its own.
        if (!cipher)
            return cipherError(kCCUnimplemented, std::string("The cipher ") + algorithm + " is not available.");
        std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
        if (!context)
            return cipherError(kCCParamError, "The cipher could not be set up.");
        // Sixteen bytes cover both block sizes in use, 16 for AES and 8 for DES.
        unsigned char zeros[16] = {};
        const unsigned char* ivBytes = !usesIV ? nullptr : iv.empty() ? zeros : iv.data();
        if (!EVP_CipherInit_ex2(context.get(), cipher.get(), key.data(), ivBytes, int(direction), nullptr))
            return cipherError(kCCParamError, "The cipher could not be set up.");
        EVP_CIPHER_CTX_set_padding(context.get(), 1);

        ns::Data out;
        // Padding adds between one byte and a full block, so 16 bytes under AES become 32; the
        // buffer is sized for that before anything is written.
        out.setLength(input.size() + blockSize);
        int written = 0, finalWritten = 0;
        static const unsigned char s_empty = 0;
        // An empty span may hold a null pointer, so an empty input gets a valid address with
        // length 0. Encrypting it still yields one block of padding.
        const unsigned char* inBytes = input.empty() ? &s_empty : input.data();
        // The final step writes right behind the update's output. When decrypting, it is also
        // where bad padding or an incomplete last block shows up.
        if (!EVP_CipherUpdate(context.get(), out.mutableBytes(), &written, inBytes, int(input.size()))
            || !EVP_CipherFinal_ex(context.get(), out.mutableBytes() + written, &finalWritten))
            return cipherError(kCCDecodeError, "The data could not be deciphered.");
        out.setLength(size_t(written) + size_t(finalWritten));
        return out;
    }

} // namespace

ns::ErrorOr<ns::Data> Cipher::aes256CBCEncrypt(
    std::span<const uint8_t> input, std::span<const uint8_t> key, std::span<const uint8_t> iv)
{
    return run("AES-256-CBC", kAES256KeySize, kAESBlockSize, Direction::Encrypt, input, key, iv, true);
}

ns::ErrorOr<ns::Data> Cipher::aes256CBCDecrypt(
    std::span<const uint8_t> input, std::span<const uint8_t> key, std::span<const uint8_t> iv)
{
    return run("AES-256-CBC", kAES256KeySize, kAESBlockSize, Direction::Decrypt, input, key, iv, true);
}

ns::ErrorOr<ns::Data> Cipher::desEncrypt(
    std::span<const uint8_t> input, std::span<const uint8_t> key, CipherMode mode, std::span<const uint8_t> iv)
{
    bool cbc = mode == CipherMode::CBC;
    // Passing cbc as usesIV means that in ECB mode the IV is ignored, whatever its length.
    return run(cbc ? "DES-CBC" : "DES-ECB", kDESKeySize, kDESBlockSize, Direction::Encrypt, input, key, iv, cbc);
}

ns::ErrorOr<ns::Data> Cipher::desDecrypt(
    std::span<const uint8_t> input, std::span<const uint8_t> key, CipherMode mode, std::span<const uint8_t> iv)
{
    bool cbc = mode == CipherMode::CBC;
    return run(cbc ? "DES-CBC" : "DES-ECB", kDESKeySize, kDESBlockSize, Direction::Decrypt, input, key, iv, cbc);
}

} // namespace sec
