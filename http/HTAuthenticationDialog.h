#pragma once

#include "ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

class HTRequest;

namespace ui {
class Label;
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
// authentication and nobody else answers: user name, password and, for NTLM, domain. One dialog is
// on screen at a time; later requests wait for it, and its answer goes to every waiting request
// that needs the same credentials (the same server and realm, or the same proxy). Main thread only.
class HTAuthenticationDialog : public HTAutorotatingViewController {
public:
    enum Type { ServerCredentials = 0, ProxyCredentials = 1 };

    // Makes the dialog what requests show (HTRequest's dialog presenter).
    static void install();
    static void presentAuthenticationDialogForRequest(const std::shared_ptr<HTRequest>&);
    // Dismisses the dialog on screen.
    static void dismissSharedDialog();
    static std::shared_ptr<HTAuthenticationDialog> sharedDialog();
    static size_t waitingRequestCount();
    static void presentNextDialog();

    void dismiss();
    void show();
    void showTitle();
    void orientationChanged();
    void keyboardWillShow(double keyboardHeight);
    void loginWithCredentialsFromDialog();
    void cancelAuthenticationFromDialog();
    std::vector<std::shared_ptr<HTRequest>> requestsRequiringTheseCredentials() const;

    const std::shared_ptr<HTRequest>& request() const { return m_request; }
    Type type() const { return m_type; }
    ui::TextField* usernameField() const;
    ui::TextField* passwordField() const;
    ui::TextField* domainField() const;
    const std::shared_ptr<ui::NavigationBar>& navigationBar() const { return m_bar; }
    const std::string& prompt() const { return m_prompt; }

    // The form's table.
    int numberOfSections() const;
    int numberOfRowsInSection(int section) const { return section == 0 ? 2 : 1; }
    std::string titleForHeaderInSection(int section) const;
    double heightForHeaderInSection(int section) const;
    std::string titleForFooterInSection(int section) const;
    double heightForFooterInSection(int section) const;

    std::string className() const override { return "HTAuthenticationDialog"; }
    ~HTAuthenticationDialog() override;

protected:
    void viewDidDisappear(bool animated) override;

private:
    bool isNTLM() const;
    void layoutForm();
    std::shared_ptr<ui::ViewController> presentingController();

    std::shared_ptr<HTRequest> m_request;
    Type m_type { ServerCredentials };
    std::shared_ptr<ui::NavigationBar> m_bar;
    std::shared_ptr<ui::View> m_form;
    std::vector<std::shared_ptr<ui::TextField>> m_fields;
    std::shared_ptr<ui::Label> m_header;
    std::shared_ptr<ui::Label> m_footer;
    std::shared_ptr<ui::ViewController> m_presentingController;
    std::string m_prompt;
    bool m_presented { false };
};
