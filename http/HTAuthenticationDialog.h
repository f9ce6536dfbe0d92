#pragma once

#include "ns/NotificationCenter.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

class HTRequest;

namespace ui {
class NavigationBar;
class TextField;
} // namespace ui

// A controller that turns to every orientation: the dialog, and the invisible controller it is
// presented from.
class HTAutorotatingViewController : public ui::ViewController {
public:
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override { return true; }
    unsigned supportedInterfaceOrientations() override { return ui::InterfaceOrientationMaskAll; }
};

// The modal credentials sheet an asynchronous request shows when a server or a proxy asks for
// authentication and nobody else answers: a grouped table of user name, password and, for NTLM,
// domain. One dialog is on screen at a time; later requests wait for it, and its answer goes to
// every waiting request that needs the same credentials (the same server and realm, or the same
// proxy). On the phone it keeps its form above the keyboard and turns with the device. Main thread
// only.
class HTAuthenticationDialog : public HTAutorotatingViewController,
                               public ui::TableViewDataSource,
                               public ui::TableViewDelegate {
public:
    enum Type { ServerCredentials = 0, ProxyCredentials = 1 };

    static constexpr double RotationAnimationDuration = 0.3;

    static void presentAuthenticationDialogForRequest(const std::shared_ptr<HTRequest>&);
    // Dismisses the dialog on screen.
    static void dismissSharedDialog();
    static std::shared_ptr<HTAuthenticationDialog> sharedDialog();
    static size_t waitingRequestCount();
    static void presentNextDialog();
    // The request no longer waits (it was cancelled): its dialog goes, or it leaves the line.
    static void withdrawRequest(const std::shared_ptr<HTRequest>&);

    void dismiss();
    void show();
    void showTitle();
    void orientationChanged();
    void keyboardWillShow(const ns::Notification&);
    void loginWithCredentialsFromDialog();
    void cancelAuthenticationFromDialog();
    std::vector<std::shared_ptr<HTRequest>> requestsRequiringTheseCredentials() const;

    const std::shared_ptr<HTRequest>& request() const { return m_request; }
    Type type() const { return m_type; }
    // The text field of a row of the form: the first subview of its cell's content view.
    ui::TextField* textFieldInRow(int row, int section) const;
    ui::TextField* usernameField() const { return textFieldInRow(0, 0); }
    ui::TextField* passwordField() const { return textFieldInRow(1, 0); }
    ui::TextField* domainField() const { return textFieldInRow(0, 1); }
    const std::shared_ptr<ui::NavigationBar>& navigationBar() const { return m_bar; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    // The line above the bar's title (empty when the device is held sideways).
    std::string prompt() const;
    bool didEnableRotationNotifications() const { return m_didEnableRotationNotifications; }

    // The form's table.
    int numberOfSections() const;
    int numberOfRowsInSection(int section) const { return section == 0 ? 2 : 1; }
    std::string titleForHeaderInSection(int section) const;
    double heightForHeaderInSection(int section) const;
    std::string titleForFooterInSection(int section) const;
    double heightForFooterInSection(int section) const;

    int numberOfSections(ui::TableView&) override { return numberOfSections(); }
    int numberOfRows(ui::TableView&, int section) override { return numberOfRowsInSection(section); }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<std::string> titleForHeader(ui::TableView&, int section) override;
    std::optional<std::string> titleForFooter(ui::TableView&, int section) override;
    std::optional<double> heightForHeader(ui::TableView&, int section) override;
    std::optional<double> heightForFooter(ui::TableView&, int section) override;
    std::shared_ptr<ui::View> viewForFooter(ui::TableView&, int section) override;

    std::string className() const override { return "HTAuthenticationDialog"; }
    ~HTAuthenticationDialog() override;

protected:
    void didCreate() override;
    void viewDidDisappear(bool animated) override;

private:
    bool isNTLM() const;
    void makeFields();
    std::shared_ptr<ui::ViewController> presentingController();

    std::shared_ptr<HTRequest> m_request;
    Type m_type { ServerCredentials };
    std::shared_ptr<ui::NavigationBar> m_bar;
    std::shared_ptr<ui::TableView> m_tableView;
    // User, password and (for NTLM) domain, in the order of the rows.
    std::vector<std::shared_ptr<ui::TextField>> m_fields;
    std::shared_ptr<ui::ViewController> m_presentingController;
    bool m_didEnableRotationNotifications { false };
    ns::NotificationObserver m_keyboardObserver;
    ns::NotificationObserver m_orientationObserver;
    bool m_presented { false };
};
