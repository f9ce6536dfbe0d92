#include "http/HTRequest.h"

#include "http/HTRequestShared.h"
#include "net/HTTPHeaders.h"
#include "ns/Format.h"

#include <cerrno>
#include <charconv>
#include <filesystem>

namespace {

// A "Content-Range" value of a byte range: "bytes 10-99/100" (the length may be "*") or, for an
// unsatisfiable range, "bytes */100".
struct ContentRange {
    std::optional<uint64_t> first;
    std::optional<uint64_t> completeLength;
};

std::optional<uint64_t> decimal(std::string_view text)
{
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<ContentRange> parseContentRange(std::string_view text)
{
    text = net::trimWhitespace(text);
    if (text.size() < 6 || !net::equalsIgnoringCase(text.substr(0, 6), "bytes "))
        return std::nullopt;
    text = net::trimWhitespace(text.substr(6));
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto range = text.substr(0, slash);
    auto length = text.substr(slash + 1);
    ContentRange result;
    if (length != "*") {
        result.completeLength = decimal(length);
        if (!result.completeLength)
            return std::nullopt;
    }
    if (range == "*")
        return result.completeLength ? std::optional(result) : std::nullopt;
    auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    result.first = decimal(range.substr(0, dash));
    auto last = decimal(range.substr(dash + 1));
    if (!result.first || !last || *last < *result.first || (result.completeLength && *last >= *result.completeLength))
        return std::nullopt;
    return result;
}

} // namespace

HTRequest::PartialFileAnswer HTRequest::partialFileAnswer() const
{
    if (!m_allowResumeForFileDownloads || m_partialDownloadSize == 0)
        return PartialFileAnswer::Replaces;
    auto range = parseContentRange(responseHeader("Content-Range").value_or(""));
    if (m_responseStatusCode == 206)
        return range && range->first == m_partialDownloadSize ? PartialFileAnswer::Continues
                                                              : PartialFileAnswer::DoesNotFit;
    // The range asked for starts past the end: the file is whole when it is as long as the resource.
    if (m_responseStatusCode == 416)
        return range && !range->first && range->completeLength == m_partialDownloadSize ? PartialFileAnswer::IsComplete
                                                                                        : PartialFileAnswer::DoesNotFit;
    return PartialFileAnswer::Replaces;
}

bool HTRequest::openDownloadFile(bool inflating)
{
    auto answer = partialFileAnswer();
    if (answer == PartialFileAnswer::IsComplete)
        return false;
    if (answer == PartialFileAnswer::DoesNotFit) {
        // Appending would make a file that is no copy of the resource. What is there is dropped,
        // so that the next attempt starts from the beginning.
        std::error_code ec;
        if (m_temporaryFileDownloadPath)
            std::filesystem::remove(*m_temporaryFileDownloadPath, ec);
        cancelLoad();
        failWithError(ns::Error::withDescription(HTRequestErrorDomain, HTConnectionFailureErrorType,
            ns::format(
                "The server's answer (status %d) does not continue the partial download", m_responseStatusCode)));
        return false;
    }
    bool append = answer == PartialFileAnswer::Continues;
    if (!append && m_partialDownloadSize > 0) {
        incrementDownloadSizeBy(-int64_t(m_partialDownloadSize));
        m_partialDownloadSize = 0;
    }
    if (!m_temporaryFileDownloadPath)
        m_temporaryFileDownloadPath = uniqueTemporaryPath();
    errno = 0;
    m_fileDownloadOutputStream.reset(std::fopen(m_temporaryFileDownloadPath->c_str(), append ? "ab" : "wb"));
    if (!m_fileDownloadOutputStream) {
        failWithError(HTFileWriteError(*m_temporaryFileDownloadPath, errno ? errno : EIO));
        return false;
    }
    if (inflating) {
        if (!m_temporaryUncompressedDataDownloadPath)
            m_temporaryUncompressedDataDownloadPath = uniqueTemporaryPath();
        m_inflatedFileDownloadOutputStream.reset(
            std::fopen(m_temporaryUncompressedDataDownloadPath->c_str(), append ? "ab" : "wb"));
    }
    return true;
}
