#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <memory>
#include <optional>
#include <string>

struct z_stream_s;

// Deflates request bodies into the gzip format, in memory or file to file.
class HTDataCompressor {
public:
    static std::unique_ptr<HTDataCompressor> compressor();
    HTDataCompressor();
    ~HTDataCompressor();
    HTDataCompressor(const HTDataCompressor&) = delete;
    HTDataCompressor& operator=(const HTDataCompressor&) = delete;

    std::optional<ns::Error> setupStream();
    std::optional<ns::Error> closeStream();
    bool streamReady() const { return m_streamReady; }

    // The compressed bytes this piece produced; nothing for an empty input (no error) or on an error.
    std::optional<ns::Data> compressBytes(const uint8_t* bytes, size_t length, ns::Error* error, bool shouldFinish);

    // Ends the gzip member when the last piece was not compressed with `shouldFinish`.
    std::optional<ns::Data> finishStream(ns::Error* error);

    static std::optional<ns::Data> compressData(const ns::Data&, ns::Error* error = nullptr);
    static bool compressDataFromFile(
        const std::string& sourcePath, const std::string& destinationPath, ns::Error* error = nullptr);
    static ns::Error deflateErrorWithCode(int code);

private:
    std::unique_ptr<z_stream_s> m_zStream;
    bool m_streamReady { false };
};
