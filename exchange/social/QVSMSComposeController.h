#pragma once

#include "dev/MessageComposeViewController.h"
#include "ui/AlertView.h"

#include <memory>

class QVSocialItem;
class QVSMSComposeController;
namespace ui {
class ViewController;
}

class QVSMSComposeControllerDelegate {
public:
    virtual ~QVSMSComposeControllerDelegate() = default;
    virtual void smsComposerDidDismiss(QVSMSComposeController&) = 0;
};

// Shows a share item in the device's message composer: its recipients, and its title, tag-free
// caption and signature a line each. A device that sends no text messages says so.
class QVSMSComposeController final : public std::enable_shared_from_this<QVSMSComposeController>,
                                     public dev::MessageComposeDelegate,
                                     public ui::AlertViewDelegate {
public:
    static std::shared_ptr<QVSMSComposeController> create() { return std::make_shared<QVSMSComposeController>(); }

    std::shared_ptr<QVSMSComposeControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QVSMSComposeControllerDelegate> delegate) { m_delegate = std::move(delegate); }

    void displayComposerWithItem(
        const std::shared_ptr<QVSocialItem>&, unsigned presentationStyle, const std::shared_ptr<ui::ViewController>&);

    // The message text of the item.
    static std::string messageBodyForItem(const QVSocialItem&);

    const std::shared_ptr<dev::MessageComposeViewController>& composer() const { return m_composer; }

    void messageComposeViewControllerDidFinish(dev::MessageComposeViewController&, dev::MessageComposeResult) override;

private:
    std::weak_ptr<QVSMSComposeControllerDelegate> m_delegate;
    std::shared_ptr<dev::MessageComposeViewController> m_composer;
};
