#pragma once

#include "dev/ComposeViewController.h"
#include "ns/Data.h"

#include <optional>

namespace dev {

class MailComposeViewController;

enum class MailComposeResult { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };

inline constexpr const char* MailComposeErrorDomain = "MailComposeErrorDomain";

class MailComposeDelegate {
public:
    virtual ~MailComposeDelegate() = default;
    virtual void mailComposeControllerDidFinish(
        MailComposeViewController&, MailComposeResult, const std::optional<ns::Error>&)
        = 0;
};

// The mail composer. Sending writes the mail to the device's Outbox/<n>.eml, saving to Drafts/;
// a mail that cannot be written is reported as failed with the reason.
class MailComposeViewController final : public ComposeViewController {
public:
    static std::shared_ptr<MailComposeViewController> create();
    MailComposeViewController();

    // The device has a mail account.
    static bool canSendMail();

    void setMailComposeDelegate(std::weak_ptr<MailComposeDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::string& subject() const { return m_subject; }
    void setSubject(std::string);
    const std::string& messageBody() const { return m_body; }
    bool isBodyHTML() const { return m_bodyIsHTML; }
    void setMessageBody(std::string body, bool isHTML);
    struct Attachment {
        ns::Data data;
        std::string mimeType;
        std::string fileName;
    };
    const std::vector<Attachment>& attachments() const { return m_attachments; }
    void addAttachmentData(ns::Data, std::string mimeType, std::string fileName);

    ns::ErrorOr<void> perform(ComposeAction) override;
    std::string summary() const override;

protected:
    std::vector<Row> rows() const override;

private:
    void finish(MailComposeResult, std::optional<ns::Error>);
    std::weak_ptr<MailComposeDelegate> m_delegate;
    std::string m_subject;
    std::string m_body;
    bool m_bodyIsHTML { false };
    std::vector<Attachment> m_attachments;
};

// Text for showing an HTML body: tags dropped, line breaks kept, the common entities read.
std::string plainTextOfHTML(const std::string&);

} // namespace dev
