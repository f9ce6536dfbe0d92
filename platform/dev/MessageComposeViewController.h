#pragma once

#include "dev/ComposeViewController.h"

namespace dev {

class MessageComposeViewController;

enum class MessageComposeResult { Cancelled = 0, Sent = 1, Failed = 2 };

class MessageComposeDelegate {
public:
    virtual ~MessageComposeDelegate() = default;
    virtual void messageComposeViewControllerDidFinish(MessageComposeViewController&, MessageComposeResult) = 0;
};

// The text-message composer. Sending writes the recipients and the UTF-8 body to the device's
// Outbox/<n>.eml; there are no drafts.
class MessageComposeViewController final : public ComposeViewController {
public:
    static std::shared_ptr<MessageComposeViewController> create();
    MessageComposeViewController();

    static bool canSendText();
    // Messages carry attachments from system 7.0 on.
    static bool canSendAttachments();

    void setMessageComposeDelegate(std::weak_ptr<MessageComposeDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::vector<std::string>& recipients() const { return m_recipients; }
    void setRecipients(std::vector<std::string>);
    const std::string& body() const { return m_body; }
    void setBody(std::string);

    ns::ErrorOr<void> perform(ComposeAction) override;
    std::string summary() const override;

protected:
    std::vector<Row> rows() const override;

private:
    void finish(MessageComposeResult);
    std::weak_ptr<MessageComposeDelegate> m_delegate;
    std::vector<std::string> m_recipients;
    std::string m_body;
};

} // namespace dev
