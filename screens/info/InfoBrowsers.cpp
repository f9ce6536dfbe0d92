/*
 * Installs two factory callbacks through which other code gets view controllers: one turns a URL
 * and a display type into a configured browser, the other turns an HTML body into a mail composer.
 * The composer's end reaches the caller's callback through a small delegate object that owns
 * itself until then. No controller is made until a factory is called.
 */
#include "screens/info/InfoBrowsers.h"

#include "dev/MailComposeViewController.h"
#include "kit/QVAppUtils.h"
#include "screens/info/QVWebViewController.h"
#include "screens/info/WebViewController.h"

namespace {

// Hears the composer's end; it keeps itself until then.
class MailComposeFinish : public dev::MailComposeDelegate {
public:
    void mailComposeControllerDidFinish(
        dev::MailComposeViewController&, dev::MailComposeResult, const std::optional<ns::Error>&) override
    {
        // Moving the self reference into a local ends the self-ownership but keeps the object
        // alive until m_finished has returned; clearing m_self outright could destroy the object
        // before m_finished is read.
        auto self = std::move(m_self);
        if (m_finished)
            m_finished();
    }
    std::function<void()> m_finished;
    std::shared_ptr<MailComposeFinish> m_self;
};

} // namespace

void registerInfoBrowsers()
{
    QVAppUtils::setBrowserFactory(
        [](const std::string& url, unsigned displayType) -> std::shared_ptr<ui::ViewController> {
            // Both values have to be set before the view loads, because viewDidLoad picks the bar
            // button from the type and requests the URL.
            auto browser = ui::ViewController::create<QVWebViewController>();
            browser->setDisplayType(displayType);
            browser->setWebViewURL(url);
            return browser;
        });
    WebViewController::setMailComposerFactory(
        [](const std::string& htmlBody, std::function<void()> finished) -> std::shared_ptr<ui::ViewController> {
            // Null tells the caller there is no composer to show; the finished callback is then
            // dropped without being called.
            if (!dev::MailComposeViewController::canSendMail())
                return nullptr;
            auto composer = dev::MailComposeViewController::create();
            composer->setMessageBody(htmlBody, true);
            auto finish = std::make_shared<MailComposeFinish>();
            finish->m_finished = std::move(finished);
            // This deliberate cycle keeps the delegate alive after the lambda returns, and only
            // mailComposeControllerDidFinish breaks it.
            finish->m_self = finish;
            composer->setMailComposeDelegate(finish);
            return composer;
        });
}
