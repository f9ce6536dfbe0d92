#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <string>
#include <string_view>
#include <vector>

namespace dev {

// One message the composers leave in the device's Outbox: RFC 5322 with MIME parts, CRLF line ends,
// every text part and attachment in base64, every header text that is not plain printable ASCII as
// RFC 2047 encoded words and every such file name as an RFC 2231 parameter, so a name or subject
// carrying line breaks can never add a header of its own.
class MailMessage {
public:
    struct Attachment {
        ns::Data data;
        std::string mimeType;
        std::string fileName;
    };

    // The header fields the device adds itself.
    std::string from;
    std::string subject;
    std::vector<std::string> recipients;
    std::string body;
    bool bodyIsHTML { false };
    std::vector<Attachment> attachments;
    // "mail" or "sms", in the header X-Message-Kind. A text message has a plain body and no parts.
    std::string kind { "mail" };

    std::string serialize() const;

    // Writes the message as the next free `<folder>/<n>.eml` under the device root (n from 1,
    // never overwriting, safe between processes); answers its path.
    ns::ErrorOr<std::string> writeToDeviceFolder(const std::string& folder) const;

    // Header text as it goes on the wire: itself when printable ASCII (unless told to encode
    // always, as a display name with specials must be), else encoded words.
    enum class Encoding { WhenNeeded, Always };
    static std::string encodeHeaderText(std::string_view, Encoding = Encoding::WhenNeeded);
    // A parameter of a Content-Type or Content-Disposition field: name="value" or name*=utf-8''...
    static std::string encodeParameter(std::string_view name, std::string_view value);
};

} // namespace dev
