#include "http/HTRequest.h"

#include "http/HTRequestShared.h"
#include "net/HTTPResponseParser.h"
#include "ns/Format.h"

#include <filesystem>

HTRequest::PartialFileAnswer HTRequest::partialFileAnswer() const
{
    if (!allowResumeForFileDownloads() || m_partialDownloadSize == 0)
        return PartialFileAnswer::Replaces;
    auto range = net::parseContentRange(responseHeader("Content-Range").value_or(""));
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
    auto stream = HTOpenFileStream(*m_temporaryFileDownloadPath, append);
    if (!stream) {
        failWithError(stream.error());
        return false;
    }
    m_fileDownloadOutputStream = stream.release();
    if (inflating) {
        if (!m_temporaryUncompressedDataDownloadPath)
            m_temporaryUncompressedDataDownloadPath = uniqueTemporaryPath();
        // One that cannot be opened fails the first write into it.
        auto inflated = HTOpenFileStream(*m_temporaryUncompressedDataDownloadPath, append);
        m_inflatedFileDownloadOutputStream = inflated ? inflated.release() : nullptr;
    }
    return true;
}
