/*
 * Turns a message into internet mail text and stores it as a numbered .eml file under the device
 * root. serialize writes the headers first, passing subject, recipients and file names through the
 * encoders, then a single base64 body for kind "sms" or a multipart body with attachments for
 * other kinds. writeToDeviceFolder serializes before it opens a file, and makes the finished text
 * visible under its number only as the last step.
 */
#include "dev/MailMessage.h"

#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/ProcessInfo.h"
#include "ns/Sandbox.h"
#include "sec/Base64.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace dev {

namespace {

    // Control characters, tabs and line breaks count as not printable, so text holding a CR or LF
    // is never written raw by the callers that test it here. Empty text passes.
    bool isPlainPrintable(std::string_view text)
    {
        for (unsigned char c : text) {
            if (c < 0x20 || c > 0x7e)
                return false;
        }
        return true;
    }

    // Base64 folded into lines of 76 characters.
    std::string base64Lines(std::span<const uint8_t> bytes)
    {
        auto encoded = sec::Base64::encode(bytes);
        std::string out;
        // Room for two line-end bytes per full line and two more for a partial one. 100 bytes
        // encode to 136 characters, giving lines of 76 and 60 and 136 + 2 + 2 = 140 bytes in all.
        out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
        for (size_t at = 0; at < encoded.size(); at += 76) {
            out.append(encoded, at, 76);
            out += "\r\n";
        }
        return out;
    }

    // Works in UTC, which is why the offset is fixed at +0000, and drops fractions of a second.
    // The name tables keep the text English in any locale. 0 gives "Thu, 01 Jan 1970 00:00:00
    // +0000".
    std::string rfc5322Date(double secondsSince1970)
    {
        static const char* days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
        static const char* months[]
            = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
        std::time_t seconds = static_cast<std::time_t>(secondsSince1970);
        std::tm parts {};
        gmtime_r(&seconds, &parts);
        return ns::format("%s, %02d %s %04d %02d:%02d:%02d +0000", days[parts.tm_wday], parts.tm_mday,
            months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    }

    // Where one UTF-8 sequence starting at `at` ends, so encoded words never split a character.
    size_t characterEnd(std::string_view text, size_t at)
    {
        // Continuation bytes have the form 10xxxxxx, which the mask tests. The result is at least
        // at + 1, so loops built on it advance even over malformed text.
        size_t end = at + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            ++end;
        return end;
    }

    ns::Error posixError(int code)
    {
        return ns::Error::withDescription(ns::NSPOSIXErrorDomain, code, std::strerror(code));
    }

} // namespace

// Returns short printable text unchanged unless encoding is forced. Text containing "=?" is
// encoded too, because a reader could take it for an encoded word and decode it.
std::string MailMessage::encodeHeaderText(std::string_view text, Encoding encoding)
{
    // Long plain lines would break the 998-character limit; they are encoded like any other.
    if (encoding == Encoding::WhenNeeded && isPlainPrintable(text) && text.size() <= 900
        && text.find("=?") == std::string_view::npos)
        return std::string(text);
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size()) {
            size_t next = characterEnd(text, end);
            // 45 bytes become 60 base64 characters, and the 12 around them make 72, within the 75
            // allowed for an encoded word. Thirty two-byte characters split into 44 and 16 bytes,
            // since a 23rd would reach 46. The second condition lets at least one character
            // through.
            if (next - at > 45 && end > at)
                break;
            end = next;
        }
        auto chunk = text.substr(at, end - at);
        // Folds the header onto a new line. Readers ignore white space between neighbouring
        // encoded words, so the pieces join without a gap.
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?"
            + sec::Base64::encode(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())) + "?=";
        at = end;
    }
    return out;
}

// Uses the quoted form for short printable values without a quote or backslash, as either would
// need escaping. Other values take the extended form with percent-encoded UTF-8: "é.png" as
// filename becomes filename*=utf-8''%C3%A9.png.
std::string MailMessage::encodeParameter(std::string_view name, std::string_view value)
{
    if (isPlainPrintable(value) && value.find_first_of("\"\\") == std::string_view::npos && value.size() <= 200)
        return ns::format("%s=\"%s\"", std::string(name).c_str(), std::string(value).c_str());
    std::string out = std::string(name) + "*=utf-8''";
    for (unsigned char c : value) {
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c))
            out += static_cast<char>(c);
        else
            out += ns::format("%%%02X", c);
    }
    return out;
}

std::string MailMessage::serialize() const
{
    std::string out;
    auto header
        = [&](const char* field, const std::string& value) { out += ns::format("%s: %s\r\n", field, value.c_str()); };
    header("From", from);
    // A text message's recipients are numbers or names, not addresses: one field each, so a comma
    // inside one never splits it.
    if (kind == "sms") {
        for (auto& recipient : recipients)
            header("X-Recipient", encodeHeaderText(recipient));
    } else if (!recipients.empty()) {
        std::string joined;
        // Each further address goes on a folded line; the leading space marks it as part of the
        // same header.
        for (auto& recipient : recipients)
            joined += (joined.empty() ? "" : ",\r\n ") + encodeHeaderText(recipient);
        header("To", joined);
    }
    header("Subject", encodeHeaderText(subject));
    header("Date", rfc5322Date(ns::Date::now().timeIntervalSince1970()));
    header("MIME-Version", "1.0");
    header("X-Message-Kind", kind);
    auto bodyBytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    auto textType = bodyIsHTML ? "text/html; charset=\"utf-8\"" : "text/plain; charset=\"utf-8\"";
    if (kind == "sms") {
        header("Content-Type", textType);
        header("Content-Transfer-Encoding", "base64");
        // The blank line ends the headers; without it the body would be read as more of them.
        out += "\r\n" + base64Lines(bodyBytes);
        return out;
    }
    // Unique for each message. The part bodies are base64, which has no underscore, so the
    // boundary cannot turn up inside one.
    auto boundary = "=_part_" + ns::ProcessInfo::processInfo().globallyUniqueString();
    header("Content-Type", ns::format("multipart/mixed; boundary=\"%s\"", boundary.c_str()));
    out += "\r\nThis is a multi-part message in MIME format.\r\n";
    out += "--" + boundary + "\r\n";
    out += ns::format("Content-Type: %s\r\nContent-Transfer-Encoding: base64\r\n\r\n", textType);
    out += base64Lines(bodyBytes);
    for (auto& attachment : attachments) {
        out += "--" + boundary + "\r\n";
        // A type with a space, semicolon or quote, or without a slash, is replaced by the generic
        // one, so it cannot add parameters or lines to the header. "text/html; charset=x" is
        // therefore sent as application/octet-stream.
        auto type = isPlainPrintable(attachment.mimeType)
                && attachment.mimeType.find_first_of(" ;\"") == std::string::npos
                && attachment.mimeType.find('/') != std::string::npos
            ? attachment.mimeType
            : std::string("application/octet-stream");
        out += ns::format(
            "Content-Type: %s; %s\r\n", type.c_str(), encodeParameter("name", attachment.fileName).c_str());
        out += ns::format(
            "Content-Disposition: attachment; %s\r\n", encodeParameter("filename", attachment.fileName).c_str());
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        out += base64Lines(attachment.data.span());
    }
    // The two trailing dashes mark the end of the last part.
    out += "--" + boundary + "--\r\n";
    return out;
}

ns::ErrorOr<std::string> MailMessage::writeToDeviceFolder(const std::string& folder) const
{
    auto directory = ns::Sandbox::deviceRoot() + "/" + folder;
    auto& files = ns::FileManager::defaultManager();
    NS_TRY(files.createDirectoryAtPath(directory, ns::IntermediateDirectories::Yes));
    auto text = serialize();
    // Written aside first and then linked under the first free number, so a reader never sees half
    // a message and two devices' processes never take one number.
    auto temporary = directory + "/.writing-" + ns::ProcessInfo::processInfo().globallyUniqueString();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return posixError(errno);
    size_t written = 0;
    // write may take only part of the text, so the loop continues from what was accepted and
    // retries after an interrupting signal.
    while (written < text.size()) {
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, because close and unlink may change errno. A write that returns 0 may
            // leave no error code, and EIO stands in for it.
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return posixError(error ? error : EIO);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return posixError(error);
    }
    // link fails with EEXIST when the name is taken, where a rename would replace the file. The
    // lowest free number wins: with 1.eml and 3.eml present the message becomes 2.eml, so a higher
    // number need not mean a newer mail.
    for (unsigned number = 1; number < 1000000; ++number) {
        auto path = ns::format("%s/%u.eml", directory.c_str(), number);
        if (::link(temporary.c_str(), path.c_str()) == 0) {
            ::unlink(temporary.c_str());
            return path;
        }
        if (errno != EEXIST) {
            int error = errno;
            ::unlink(temporary.c_str());
            return posixError(error);
        }
    }
    ::unlink(temporary.c_str());
    // Reached only when every number up to 999999 is taken.
    return posixError(ENOSPC);
}

} // namespace dev
