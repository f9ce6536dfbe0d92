/*
 * Carries the recipients and body of a text message and turns the user's choice into one result
 * for the delegate. perform() decides: a send goes through MailMessage into the Outbox folder,
 * while cancelling and failing write nothing, and these three end in finish(). rows() and
 * summary() build their text anew from the same two fields that the setters store.
 */
#include "dev/MessageComposeViewController.h"

#include "dev/Device.h"
#include "dev/MailMessage.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ui/LocalizedStrings.h"

namespace dev {

std::shared_ptr<MessageComposeViewController> MessageComposeViewController::create()
{
    // The public constructor alone does not run setUpComposer(), so composers are made here.
    auto composer = ui::ViewController::create<MessageComposeViewController>();
    composer->setUpComposer(ui::localizedString("New Message"));
    return composer;
}

MessageComposeViewController::MessageComposeViewController()
    : ComposeViewController(nullptr)
{
}

bool MessageComposeViewController::canSendText() { return Device::current().hasCapability(CapabilityTextMessages); }

bool MessageComposeViewController::canSendAttachments()
{
    return canSendText() && Device::current().compareSystemVersion("7.0") >= 0;
}

void MessageComposeViewController::setRecipients(std::vector<std::string> recipients)
{
    m_recipients = std::move(recipients);
    contentChanged();
}

void MessageComposeViewController::setBody(std::string body)
{
    m_body = std::move(body);
    contentChanged();
}

ns::ErrorOr<void> MessageComposeViewController::perform(ComposeAction action)
{
    // An error from checkOpen() is returned before a message is written or the delegate told.
    NS_TRY(checkOpen());
    switch (action) {
    case ComposeAction::Save:
        // Refused without finish(), so the delegate hears nothing.
        return ns::Error::withDescription("ComposeErrorDomain", 2, "a text message cannot be saved as a draft");
    case ComposeAction::Cancel:
        finish(MessageComposeResult::Cancelled);
        return {};
    case ComposeAction::Fail:
        finish(MessageComposeResult::Failed);
        return {};
    case ComposeAction::Send:
        break;
    }
    MailMessage message;
    message.kind = "sms";
    message.from = deviceSenderAddress();
    message.recipients = m_recipients;
    message.body = m_body;
    auto written = message.writeToDeviceFolder("Outbox");
    if (written.isError()) {
        // A failed write reaches the delegate as Failed; the caller of perform() still gets
        // success.
        ns::log("The text message could not be sent: %s", written.error().localizedDescription().c_str());
        finish(MessageComposeResult::Failed);
    } else {
        finish(MessageComposeResult::Sent);
    }
    return {};
}

void MessageComposeViewController::finish(MessageComposeResult result)
{
    // Marked first, so the delegate is handed a composer that is already finished.
    markFinished();
    if (auto delegate = m_delegate.lock())
        delegate->messageComposeViewControllerDidFinish(*this, result);
}

std::vector<ComposeViewController::Row> MessageComposeViewController::rows() const
{
    std::string to;
    // The separator goes in once there is text: "a" and "b" give "a, b".
    for (auto& recipient : m_recipients)
        to += (to.empty() ? "" : ", ") + recipient;
    return { { ui::localizedString("To:"), to }, { "", m_body } };
}

std::string MessageComposeViewController::summary() const
{
    std::string to;
    for (auto& recipient : m_recipients)
        to += (to.empty() ? "" : ", ") + recipient;
    return ns::format("[Message] to: %s\nbody: %s\n", to.c_str(), m_body.c_str());
}

} // namespace dev
