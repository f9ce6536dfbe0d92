#pragma once

#include "ui/ViewController.h"

#include <functional>
#include <memory>

namespace ui {
class Button;
class ImageView;
} // namespace ui

// A dimmed full-screen overlay with a card of three steps that tell how to turn notifications on,
// a button for the guide video and an OK button. Its delegate closes it.
class NotificationGuideViewController : public ui::ViewController {
public:
    ~NotificationGuideViewController() override;

    // The delegate's operations; an empty one is an operation the delegate does not answer.
    std::function<void(NotificationGuideViewController&)> needClosed;
    std::function<void(NotificationGuideViewController&)> needShowMore;

    void buildSubviews();
    void close();
    void showMore();
    // On the pad, keeps the content upright and the card in the middle after the device turned.
    void turnContentView();

    const std::shared_ptr<ui::View>& contenView() const { return m_contenView; }
    const std::shared_ptr<ui::Button>& okButton() const { return m_okButton; }
    const std::shared_ptr<ui::ImageView>& card() const { return m_card; }
    const std::shared_ptr<ui::Button>& closeButton() const { return m_closeButton; }

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    unsigned supportedInterfaceOrientations() override;
    std::string className() const override { return "NotificationGuideViewController"; }

protected:
    void viewDidLoad() override;

private:
    void centreCard();

    std::shared_ptr<ui::View> m_contenView;
    std::shared_ptr<ui::Button> m_okButton;
    std::shared_ptr<ui::ImageView> m_card;
    std::shared_ptr<ui::Button> m_closeButton;
};
