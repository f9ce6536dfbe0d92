#pragma once

#include "dev/MailComposeViewController.h"
#include "ui/AlertView.h"
#include "ui/InterfaceOrientation.h"
#include "ui/ViewController.h"

#include <memory>

class QVSocialItem;
class QVMailComposeController;
namespace ui {
class ViewController;
}

class QVMailComposeControllerDelegate {
public:
    virtual ~QVMailComposeControllerDelegate() = default;
    virtual void mailComposerDidDismiss(QVMailComposeController&) { }
};

// Shows a share item in the device's mail composer: its title as the subject, an HTML body made
// from its texts, its complete attachments. Without a mail account the user is offered to set one
// up in the mail application.
class QVMailComposeController final : public std::enable_shared_from_this<QVMailComposeController>,
                                      public dev::MailComposeDelegate,
                                      public ui::AlertViewDelegate {
public:
    static std::shared_ptr<QVMailComposeController> create() { return std::make_shared<QVMailComposeController>(); }

    std::shared_ptr<QVMailComposeControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QVMailComposeControllerDelegate> delegate) { m_delegate = std::move(delegate); }

    void displayComposerWithItem(
        const std::shared_ptr<QVSocialItem>&, unsigned presentationStyle, const std::shared_ptr<ui::ViewController>&);
    void launchMailAppOnDevice();
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) const;

    // The HTML body of the item's mail, with the widths of the pad or of the phone.
    static std::string mailBodyForItem(const QVSocialItem&, bool pad);
    // The address the "Set Up" button hands to the mail application.
    static std::string setUpMailURL();

    // The composer on screen, while there is one.
    const std::shared_ptr<dev::MailComposeViewController>& composer() const { return m_composer; }

    void mailComposeControllerDidFinish(
        dev::MailComposeViewController&, dev::MailComposeResult, const std::optional<ns::Error>&) override;
    void clickedButtonAtIndex(ui::AlertView&, int index) override;

private:
    void tellDismissed();
    std::weak_ptr<QVMailComposeControllerDelegate> m_delegate;
    std::shared_ptr<dev::MailComposeViewController> m_composer;
};

// A presentation style of the sharing kit as the platform's modal style of its composers: the value
// itself below 3, a form sheet otherwise.
ui::ModalPresentationStyle composerPresentationStyle(unsigned presentationStyle);
// The tint of the composers' system bars (QVSocialSystemNavigationBarTintColor), when configured.
std::optional<cg::Color> composerBarTint();
// `text` with the characters that mean something in HTML written as entities.
std::string escapedHTML(const std::string& text);
