/*
 * Holds the parts of a mail being composed and turns the user's choice into a result for the
 * delegate. The setters store a part and call contentChanged, while rows and summary render the
 * stored parts for the screen and as text. perform builds a MailMessage from them, writes it to a
 * device folder and ends through finish. plainTextOfHTML serves only the display; the mail itself
 * carries the body as it was given.
 */
#include "dev/MailComposeViewController.h"

#include "dev/Device.h"
#include "dev/MailMessage.h"
#include "ns/Format.h"

#include "ui/LocalizedStrings.h"
#include <cctype>
#include <cstring>

namespace dev {

std::shared_ptr<MailComposeViewController> MailComposeViewController::create()
{
    auto composer = ui::ViewController::create<MailComposeViewController>();
    composer->setUpComposer(ui::localizedString("New Message"));
    return composer;
}

MailComposeViewController::MailComposeViewController()
    : ComposeViewController(nullptr)
{
}

bool MailComposeViewController::canSendMail() { return Device::current().hasCapability(CapabilityMailAccount); }

void MailComposeViewController::setSubject(std::string subject)
{
    m_subject = std::move(subject);
    // The fallback affects the title alone: m_subject stays empty, and the mail is written with an
    // empty subject.
    if (auto content = topViewController())
        content->setTitle(m_subject.empty() ? ui::localizedString("New Message") : m_subject);
    contentChanged();
}

void MailComposeViewController::setMessageBody(std::string body, bool isHTML)
{
    m_body = std::move(body);
    m_bodyIsHTML = isHTML;
    contentChanged();
}

void MailComposeViewController::addAttachmentData(ns::Data data, std::string mimeType, std::string fileName)
{
    m_attachments.push_back({ std::move(data), std::move(mimeType), std::move(fileName) });
    contentChanged();
}

// An error is returned only when checkOpen refuses the action. Once past that check the call
// succeeds even if the message could not be written, and the failure reaches the delegate as
// Failed with its reason.
ns::ErrorOr<void> MailComposeViewController::perform(ComposeAction action)
{
    NS_TRY(checkOpen());
    if (action == ComposeAction::Cancel) {
        finish(MailComposeResult::Cancelled, std::nullopt);
        return {};
    }
    if (action == ComposeAction::Fail) {
        finish(MailComposeResult::Failed,
            ns::Error::withDescription(MailComposeErrorDomain, 1, "The message could not be sent."));
        return {};
    }
    MailMessage message;
    message.from = deviceSenderAddress();
    message.subject = m_subject;
    message.body = m_body;
    message.bodyIsHTML = m_bodyIsHTML;
    for (auto& attachment : m_attachments)
        message.attachments.push_back({ attachment.data, attachment.mimeType, attachment.fileName });
    // Cancel and Fail have returned by now, and an action other than Send is treated as saving a
    // draft.
    bool sending = action == ComposeAction::Send;
    auto written = message.writeToDeviceFolder(sending ? "Outbox" : "Drafts");
    if (written.isError())
        finish(MailComposeResult::Failed, written.error());
    else
        finish(sending ? MailComposeResult::Sent : MailComposeResult::Saved, std::nullopt);
    return {};
}

// Marks the composer finished before telling the delegate, so the delegate's callback meets it in
// its final state. The delegate is held weakly; if it is gone, the result goes unreported.
void MailComposeViewController::finish(MailComposeResult result, std::optional<ns::Error> error)
{
    markFinished();
    if (auto delegate = m_delegate.lock())
        delegate->mailComposeControllerDidFinish(*this, result, error);
}

std::vector<ComposeViewController::Row> MailComposeViewController::rows() const
{
    std::vector<Row> rows;
    rows.push_back({ ui::localizedString("To:"), "" });
    rows.push_back({ ui::localizedString("Subject:"), m_subject });
    // Joins the file names for a single row, such as "a.png, b.pdf". Without attachments the row
    // is left out.
    std::string names;
    for (auto& attachment : m_attachments)
        names += (names.empty() ? "" : ", ") + attachment.fileName;
    if (!names.empty())
        rows.push_back({ ui::localizedString("Attached:"), names });
    rows.push_back({ "", m_bodyIsHTML ? plainTextOfHTML(m_body) : m_body });
    return rows;
}

// Prints the body as stored, tags included, where rows shows an HTML body as plain text.
std::string MailComposeViewController::summary() const
{
    std::string out = ns::format(
        "[Mail] subject: %s\nbody (%s): %s\n", m_subject.c_str(), m_bodyIsHTML ? "html" : "text", m_body.c_str());
    for (auto& attachment : m_attachments)
        out += ns::format("attachment: %s (%s, %zu bytes)\n", attachment.fileName.c_str(), attachment.mimeType.c_str(),
            attachment.data.length());
    return out;
}

// Scans once from left to right, dropping tags, turning some into line breaks and replacing the
// listed entities. For example, "<p>a</p>&lt;b" gives "a", a line break and "<b".
std::string plainTextOfHTML(const std::string& html)
{
    std::string out;
    size_t at = 0;
    while (at < html.size()) {
        char c = html[at];
        if (c == '<') {
            auto end = html.find('>', at);
            // A '<' that is never closed ends the scan, and the text from there on is left out.
            if (end == std::string::npos)
                break;
            auto tag = html.substr(at + 1, end - at - 1);
            for (auto& ch : tag)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (tag.starts_with("style")) {
                auto close = html.find("</style>", end);
                // The closing tag has eight characters, so close + 7 is its '>' and the scan
                // resumes right after it. Without a closing tag, end becomes the last index and
                // the loop stops.
                end = close == std::string::npos ? html.size() - 1 : close + 7;
            } else if (tag.starts_with("br") || tag.starts_with("/div") || tag.starts_with("/p")) {
                out += '\n';
            }
            at = end + 1;
            continue;
        }
        if (c == '&') {
            static const std::pair<const char*, const char*> entities[] = { { "&lt;", "<" }, { "&gt;", ">" },
                { "&amp;", "&" }, { "&quot;", "\"" }, { "&#39;", "'" }, { "&nbsp;", " " } };
            bool matched = false;
            for (auto& [entity, text] : entities) {
                if (html.compare(at, std::strlen(entity), entity) == 0) {
                    out += text;
                    // Moves past the whole entity, so its replacement is not read again:
                    // "&amp;lt;" becomes "&lt;" and not "<". An '&' that matches no entity is
                    // copied as it stands.
                    at += std::strlen(entity);
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        out += c;
        ++at;
    }
    return out;
}

} // namespace dev
