/*
 * Declares a request that gathers form fields and turns them into a POST body when buildPostBody
 * is called. Text is kept as given and encoded only during the build, so the format and string
 * encoding may change until then and apply to all fields at once.
 */
#pragma once

#include "http/HTRequest.h"

#include <variant>

// A preference for the body's layout; a form with file parts goes out as multipart either way.
enum HTPostFormat : int {
    HTPostMultipart = 0,
    HTPostURLEncoded = 1,
};

// A request that posts an HTML form: named values and named file parts, sent URL-encoded or as
// multipart/form-data.
class HTFormDataRequest : public HTRequest {
public:
    struct PostValue {
        std::string key;
        std::string value;
    };
    // The alternative held by data tells in-memory bytes from a file path, so a string stored here
    // is read as a path, not as content.
    struct FilePart {
        std::string key;
        std::string fileName;
        std::string contentType;
        // The bytes, or the path of a file whose contents are sent.
        std::variant<ns::Data, std::string> data;
    };

    static std::shared_ptr<HTFormDataRequest> requestWithURL(std::optional<ns::URL>);

    // A value is sent as its description (a number as its decimal text).
    void addPostValue(const ns::Value&, const std::optional<std::string>& key);
    // Replaces all values of the key, where addPostValue keeps them side by side.
    void setPostValue(const ns::Value&, const std::optional<std::string>& key);
    void addData(const ns::Data&, const std::optional<std::string>& fileName,
        const std::optional<std::string>& contentType, const std::string& key);
    // Without a name or type, the part is sent as "file" with type application/octet-stream.
    void addData(const ns::Data& data, const std::string& key) { addData(data, std::nullopt, std::nullopt, key); }
    void setData(const ns::Data&, const std::optional<std::string>& fileName,
        const std::optional<std::string>& contentType, const std::string& key);
    void setData(const ns::Data& data, const std::string& key) { setData(data, std::nullopt, std::nullopt, key); }
    void addFile(const std::string& path, const std::optional<std::string>& fileName,
        const std::optional<std::string>& contentType, const std::string& key);
    // The file name and content type are derived from the path.
    void addFile(const std::string& path, const std::string& key) { addFile(path, std::nullopt, std::nullopt, key); }
    void setFile(const std::string& path, const std::optional<std::string>& fileName,
        const std::optional<std::string>& contentType, const std::string& key);
    void setFile(const std::string& path, const std::string& key) { setFile(path, std::nullopt, std::nullopt, key); }

    // Does nothing once the body has been built.
    void buildPostBody() override;
    void buildURLEncodedPostBody();
    void buildMultipartFormDataPostBody();
    void appendPostString(const std::string&);
    // Returns an empty string for text the form's encoding cannot hold.
    std::string encodeURL(const std::string&) const;

    std::shared_ptr<HTRequest> copy() const override;

    const std::optional<std::vector<PostValue>>& postData() const { return m_postData; }
    const std::optional<std::vector<FilePart>>& fileData() const { return m_fileData; }
    HTPostFormat postFormat() const { return m_postFormat; }
    void setPostFormat(HTPostFormat format) { m_postFormat = format; }
    ns::StringEncoding stringEncoding() const { return m_stringEncoding; }
    void setStringEncoding(ns::StringEncoding encoding) { m_stringEncoding = encoding; }

protected:
    explicit HTFormDataRequest(std::optional<ns::URL>);
    std::shared_ptr<HTRequest> makeEmpty(std::optional<ns::URL>) const override;

private:
    // Unset until the first value is added; a vector keeps the order of adding and permits
    // repeated keys.
    std::optional<std::vector<PostValue>> m_postData;
    std::optional<std::vector<FilePart>> m_fileData;
    HTPostFormat m_postFormat { HTPostURLEncoded };
    ns::StringEncoding m_stringEncoding { ns::StringEncoding::UTF8 };
};
