/*
 * Declares a screen that is its own table data source, text delegate and sign-in delegate, so its
 * state stays in one object. The owner creates it, sets the style and item, and shows it; the text
 * views come into being later, when the table asks for its row. Until then the accessors for them
 * return null, and updateContent and focus do nothing.
 */
#pragma once

#include "exchange/social/QVSignInWebViewController.h"
#include "exchange/social/QVSocial.h"
#include "ui/TableView.h"
#include "ui/TextField.h"
#include "ui/ViewController.h"

#include <memory>

class QVSocialItem;
namespace ui {
class Label;
}

// The pad's Weibo composer: a grouped table screen shown as a form sheet, its one row holding the
// text to post and a counter against 120 in full-width units. When the service is not signed in,
// the sign-in page comes first, pushed onto this screen's navigation controller.
class QVSocialComposeViewController final : public ui::ViewController,
                                            public QVSignInWebViewControllerDelegate,
                                            public ui::TableViewDataSource,
                                            public ui::TableViewDelegate,
                                            public ui::TextViewDelegate,
                                            public ui::TextFieldDelegate {
public:
    explicit QVSocialComposeViewController(QVSocialServiceType);
    // Use this to make one: the methods call shared_from_this, which needs an object owned by a
    // shared_ptr.
    static std::shared_ptr<QVSocialComposeViewController> create(QVSocialServiceType);

    QVSocialServiceType serviceType() const { return m_serviceType; }
    unsigned presentationStyle() const { return m_presentationStyle; }
    // Has an effect only before the view loads, when the left button is chosen.
    void setPresentationStyle(unsigned style) { m_presentationStyle = style; }
    // The composer's own copy, not the object given to setShareItem; null if none was set.
    const std::shared_ptr<QVSocialItem>& shareItem() const { return m_shareItem; }
    // Keeps a copy of the item.
    void setShareItem(const std::shared_ptr<QVSocialItem>&);

    // Overwrites typed text with the item's title and caption.
    void updateContent();
    void focus();
    void dismiss();
    // Sends what the field holds, then closes the screen whatever the result.
    void post();

    const std::shared_ptr<ui::TextView>& tweetField() const { return m_tweetField; }
    const std::shared_ptr<ui::Label>& tweetCount() const { return m_tweetCount; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }

    void signInWebViewControllerDidLogin(QVSignInWebViewController&) override;
    void signInWebViewControllerDidCancel(QVSignInWebViewController&) override;

    int numberOfRows(ui::TableView&, int) override { return 1; }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<std::string> titleForHeader(ui::TableView&, int section) override;
    // Equals the height of the text field built in cellForRow, so change the two together.
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override { return 110; }
    void textViewDidChange(ui::TextView&) override;
    bool textFieldShouldBeginEditing(ui::TextField&) override { return true; }
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override { return true; }
    unsigned supportedInterfaceOrientations() override { return ui::InterfaceOrientationMaskAll; }

    std::string className() const override { return "QVSocialComposeViewController"; }

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    void updateCounter();
    void focusLater();
    void closeComposer();

    std::shared_ptr<ui::TableView> m_tableView;
    // Made together with m_tweetCount in cellForRow; both are null before that.
    std::shared_ptr<ui::TextView> m_tweetField;
    std::shared_ptr<ui::Label> m_tweetCount;
    QVSocialServiceType m_serviceType;
    // 100 means pushed; other values give the "Close" button.
    unsigned m_presentationStyle { 0 };
    std::shared_ptr<QVSocialItem> m_shareItem;
    std::shared_ptr<ns::Timer> m_focusTimer;
};
