/*
 * Collects the named values and file parts of an HTML form and writes them out as a URL-encoded
 * string or a multipart/form-data body. The add and set methods only fill two lists; buildPostBody
 * later picks a builder by the post format, and both builders pass their text through
 * appendPostString, which converts it to the form's string encoding. File parts force multipart
 * whatever format was chosen. Values, parts, format and encoding have to be in place before
 * buildPostBody runs, because a body already built is left as it is.
 */
#include "http/HTFormDataRequest.h"

#include "ns/Format.h"
#include "ns/PercentEscape.h"
#include "ns/String.h"

#include <filesystem>
#include <random>

std::shared_ptr<HTFormDataRequest> HTFormDataRequest::requestWithURL(std::optional<ns::URL> url)
{
    return std::shared_ptr<HTFormDataRequest>(new HTFormDataRequest(std::move(url)));
}

HTFormDataRequest::HTFormDataRequest(std::optional<ns::URL> url)
    : HTRequest(std::move(url))
{
    setRequestMethod("POST");
}

std::shared_ptr<HTRequest> HTFormDataRequest::makeEmpty(std::optional<ns::URL> url) const
{
    return requestWithURL(std::move(url));
}

// The cast is unchecked, so it relies on the base copy producing an HTFormDataRequest, the type
// makeEmpty supplies.
std::shared_ptr<HTRequest> HTFormDataRequest::copy() const
{
    auto request = std::static_pointer_cast<HTFormDataRequest>(HTRequest::copy());
    request->m_postData = m_postData;
    request->m_fileData = m_fileData;
    request->m_postFormat = m_postFormat;
    request->m_stringEncoding = m_stringEncoding;
    // The constructor starts every form request as POST, so a method changed since then is carried
    // over here.
    request->setRequestMethod(requestMethod());
    return request;
}

// Adding a key twice keeps both entries in order, so a=1 and a=2 are both sent. Without a key
// nothing is stored.
void HTFormDataRequest::addPostValue(const ns::Value& value, const std::optional<std::string>& key)
{
    if (!key)
        return;
    if (!m_postData)
        m_postData.emplace();
    // Booleans are written as 1 or 0 here instead of relying on their string value.
    std::string text = value.isBool() ? (value.boolValue() ? "1" : "0") : value.stringValue();
    m_postData->push_back({ *key, text });
}

// Removes every entry with this key before adding, so the new value is the only one left and moves
// to the end of the form. A missing key changes nothing, since addPostValue ignores it too.
void HTFormDataRequest::setPostValue(const ns::Value& value, const std::optional<std::string>& key)
{
    if (m_postData && key)
        std::erase_if(*m_postData, [&](auto& entry) { return entry.key == *key; });
    addPostValue(value, key);
}

void HTFormDataRequest::addData(const ns::Data& data, const std::optional<std::string>& fileName,
    const std::optional<std::string>& contentType, const std::string& key)
{
    if (!m_fileData)
        m_fileData.emplace();
    m_fileData->push_back({ key, fileName.value_or("file"), contentType.value_or("application/octet-stream"), data });
}

void HTFormDataRequest::setData(const ns::Data& data, const std::optional<std::string>& fileName,
    const std::optional<std::string>& contentType, const std::string& key)
{
    if (m_fileData)
        std::erase_if(*m_fileData, [&](auto& part) { return part.key == key; });
    addData(data, fileName, contentType, key);
}

void HTFormDataRequest::addFile(const std::string& path, const std::optional<std::string>& fileName,
    const std::optional<std::string>& contentType, const std::string& key)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        failWithError(ns::Error::withDescription(HTRequestErrorDomain, HTInternalErrorWhileBuildingRequestType,
            ns::format("No file exists at %s", path.c_str())));
    if (!m_fileData)
        m_fileData.emplace();
    // A type given by the caller wins; otherwise it is worked out from the path, with generic
    // bytes as the last resort. The name works alike: /tmp/a.png without a name is sent as a.png.
    auto type = contentType ? *contentType : mimeTypeForFileAtPath(path).value_or("application/octet-stream");
    m_fileData->push_back({ key, fileName.value_or(ns::lastPathComponent(path)), type, path });
}

void HTFormDataRequest::setFile(const std::string& path, const std::optional<std::string>& fileName,
    const std::optional<std::string>& contentType, const std::string& key)
{
    if (m_fileData)
        std::erase_if(*m_fileData, [&](auto& part) { return part.key == key; });
    addFile(path, fileName, contentType, key);
}

void HTFormDataRequest::buildPostBody()
{
    // Building again would append every field a second time.
    if (m_haveBuiltPostBody)
        return;
    // With no form fields at all, the body is left entirely to the base class.
    if (!m_postData && !m_fileData) {
        HTRequest::buildPostBody();
        return;
    }
    // The flag is set before a builder runs because the builders append to the body as they go.
    if (m_fileData && !m_fileData->empty())
        setShouldStreamPostDataFromDisk(true);
    if (m_postFormat == HTPostURLEncoded)
        buildURLEncodedPostBody();
    else
        buildMultipartFormDataPostBody();
    HTRequest::buildPostBody();
}

void HTFormDataRequest::appendPostString(const std::string& text)
{
    // UTF-8 text is taken byte for byte; other encodings go through a conversion that can fail, in
    // which case nothing is appended.
    auto bytes = m_stringEncoding == ns::StringEncoding::UTF8 ? std::optional<ns::Data>(ns::Data::fromString(text))
                                                              : ns::bytesFromString(text, m_stringEncoding);
    if (bytes)
        appendPostData(*bytes);
}

// In UTF-8 a space becomes %20 and é, the bytes C3 A9, becomes %C3%A9. Text that cannot be
// expressed in the encoding, or is not valid UTF-8 when that is the encoding, gives an empty
// string.
std::string HTFormDataRequest::encodeURL(const std::string& text) const
{
    // Everything but letters, digits, '-', '.' and '_' is escaped, byte by byte in the form's
    // encoding.
    static constexpr ns::AsciiSet kLeftAlone = ns::AsciiAlphanumerics + ns::AsciiSet("-._");
    auto bytes = m_stringEncoding == ns::StringEncoding::UTF8 ? std::optional<ns::Data>(ns::Data::fromString(text))
                                                              : ns::bytesFromString(text, m_stringEncoding);
    if (!bytes || (m_stringEncoding == ns::StringEncoding::UTF8 && !ns::isValidUtf8(text)))
        return {};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (uint8_t byte : bytes->vector()) {
        if (kLeftAlone.contains(char(byte))) {
            out += char(byte);
        } else {
            // The high four bits come first: for byte C3 the digits are hex[12], C, and hex[3], 3.
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

void HTFormDataRequest::buildURLEncodedPostBody()
{
    // A URL-encoded body has no place for file parts, so the stored format is switched as well,
    // and postFormat() then reports what is really sent.
    if (m_fileData && !m_fileData->empty()) {
        m_postFormat = HTPostMultipart;
        buildMultipartFormDataPostBody();
        return;
    }
    addRequestHeader("Content-Type",
        ns::format("application/x-www-form-urlencoded; charset=%s", ns::ianaCharsetName(m_stringEncoding).c_str()));
    if (!m_postData)
        return;
    size_t count = m_postData->size();
    for (size_t i = 0; i < count; ++i) {
        auto& entry = (*m_postData)[i];
        // Pairs are joined by & with none after the last: a=1 and b=x y give a=1&b=x%20y. Keys and
        // values are escaped separately, so an = or & inside them cannot be taken for a delimiter.
        appendPostString(encodeURL(entry.key) + "=" + encodeURL(entry.value) + (i + 1 < count ? "&" : ""));
    }
}

// A quote or a line break in a name would end the header line of its part early; browsers
// escape them the same way.
static std::string escapedPartName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

static std::string newUUIDString()
{
    std::random_device random;
    uint8_t bytes[16];
    for (auto& b : bytes)
        b = uint8_t(random());
    // Marks the UUID as version 4 (random) and sets the standard variant bits: A7 in byte 6
    // becomes 47, and FF in byte 8 becomes BF.
    bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80);
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

// Writes the opening boundary, then the values, then the files, with a separator only between two
// parts, and last the closing boundary. A fresh random boundary per body makes it very unlikely
// that the content contains it.
void HTFormDataRequest::buildMultipartFormDataPostBody()
{
    std::string boundary = "0xKhTmLbOuNdArY-" + newUUIDString();
    addRequestHeader("Content-Type",
        ns::format("multipart/form-data; charset=%s; boundary=%s", ns::ianaCharsetName(m_stringEncoding).c_str(),
            boundary.c_str()));
    appendPostString("--" + boundary + "\r\n");
    // The leading line break belongs to the boundary, not to the part before it, so a value or
    // file keeps its exact bytes.
    std::string separator = "\r\n--" + boundary + "\r\n";
    bool hasFiles = m_fileData && !m_fileData->empty();
    if (m_postData) {
        size_t count = m_postData->size();
        for (size_t i = 0; i < count; ++i) {
            auto& entry = (*m_postData)[i];
            appendPostString("Content-Disposition: form-data; name=\"" + escapedPartName(entry.key) + "\"\r\n\r\n");
            appendPostString(entry.value);
            // The last value still needs a separator when files follow.
            if (i + 1 < count || hasFiles)
                appendPostString(separator);
        }
    }
    if (hasFiles) {
        size_t count = m_fileData->size();
        for (size_t i = 0; i < count; ++i) {
            auto& part = (*m_fileData)[i];
            appendPostString("Content-Disposition: form-data; name=\"" + escapedPartName(part.key) + "\"; filename=\""
                + escapedPartName(part.fileName) + "\"\r\n");
            appendPostString("Content-Type: " + part.contentType + "\r\n\r\n");
            // The variant's string is a path whose contents are appended; otherwise the part holds
            // the bytes themselves.
            if (auto* path = std::get_if<std::string>(&part.data))
                appendPostDataFromFile(*path);
            else
                appendPostData(std::get<ns::Data>(part.data));
            if (i + 1 < count)
                appendPostString(separator);
        }
    }
    // The two dashes after the boundary mark the end of the whole body, which is why no separator
    // is written after the last part.
    appendPostString("\r\n--" + boundary + "--\r\n");
}
