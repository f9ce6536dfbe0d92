#include "http/HTAuthenticationDialog.h"

#include "cg/Font.h"
#include "dev/Device.h"
#include "http/HTRequest.h"
#include "net/HTTPAuthentication.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ui/Application.h"
#include "ui/BarItems.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <algorithm>

namespace {

constexpr double kRowHeight = 44;
constexpr double kFooterHeight = 30;

struct DialogState {
    std::shared_ptr<HTAuthenticationDialog> shared;
    std::vector<std::shared_ptr<HTRequest>> waiting;
};

DialogState& state()
{
    static auto* shared = new DialogState;
    return *shared;
}

bool isPad() { return dev::Device::current().isPad(); }

std::string lower(const std::string& text) { return ns::lowercaseString(text); }

} // namespace

void HTAuthenticationDialog::install()
{
    HTRequest::setAuthenticationDialogPresenter(
        [](const std::shared_ptr<HTRequest>& request, bool) { presentAuthenticationDialogForRequest(request); });
}

std::shared_ptr<HTAuthenticationDialog> HTAuthenticationDialog::sharedDialog() { return state().shared; }

size_t HTAuthenticationDialog::waitingRequestCount() { return state().waiting.size(); }

void HTAuthenticationDialog::presentAuthenticationDialogForRequest(const std::shared_ptr<HTRequest>& request)
{
    if (!request)
        return;
    auto& s = state();
    if (s.shared) {
        s.waiting.push_back(request);
        return;
    }
    auto dialog = ui::ViewController::create<HTAuthenticationDialog>();
    s.shared = dialog;
    dialog->m_request = request;
    dialog->m_type = request->authenticationNeeded() == 2 ? ProxyCredentials : ServerCredentials;
    dialog->show();
}

void HTAuthenticationDialog::presentNextDialog()
{
    auto& s = state();
    if (s.shared || s.waiting.empty())
        return;
    auto next = s.waiting.front();
    s.waiting.erase(s.waiting.begin());
    presentAuthenticationDialogForRequest(next);
}

void HTAuthenticationDialog::dismissSharedDialog()
{
    if (auto dialog = state().shared)
        dialog->dismiss();
}

HTAuthenticationDialog::~HTAuthenticationDialog()
{
    if (m_presentingController && m_presentingController->isViewLoaded())
        m_presentingController->view()->removeFromSuperview();
}

std::shared_ptr<ui::ViewController> HTAuthenticationDialog::presentingController()
{
    if (!m_presentingController) {
        m_presentingController = ui::ViewController::create<HTAutorotatingViewController>();
        auto& view = m_presentingController->view();
        view->setFrame({});
        view->setUserInteractionEnabled(false);
        auto windows = ui::Window::windows();
        if (!windows.empty()) {
            windows.front()->addSubview(view);
            // On screen, though invisible: what it presents appears.
            m_presentingController->beginAppearanceTransition(true, false);
            m_presentingController->endAppearanceTransition();
        }
    }
    return m_presentingController;
}

bool HTAuthenticationDialog::isNTLM() const
{
    auto& scheme = m_type == ProxyCredentials ? m_request->proxyAuthenticationScheme : m_request->authenticationScheme;
    return scheme == net::kCFHTTPAuthenticationSchemeNTLM;
}

int HTAuthenticationDialog::numberOfSections() const { return isNTLM() ? 2 : 1; }

std::string HTAuthenticationDialog::titleForHeaderInSection(int section) const
{
    if (section != 0)
        return {};
    // A proxy's dialog names the proxy's realm, not that of a server behind it.
    auto& realm = m_type == ProxyCredentials ? m_request->proxyAuthenticationRealm : m_request->authenticationRealm;
    return realm.value_or("");
}

double HTAuthenticationDialog::heightForHeaderInSection(int section) const
{
    return section == 0 ? (isPad() ? 54 : 30) : 0;
}

std::string HTAuthenticationDialog::titleForFooterInSection(int section) const
{
    if (section != numberOfSections() - 1)
        return {};
    bool clear;
    if (m_type == ProxyCredentials) {
        // The way to an HTTP proxy is never encrypted, whatever the address behind it.
        clear = m_request->proxyAuthenticationScheme == net::kCFHTTPAuthenticationSchemeBasic;
    } else {
        auto url = m_request->url();
        clear = m_request->authenticationScheme == net::kCFHTTPAuthenticationSchemeBasic
            && (!url || lower(url->scheme()) != "https");
    }
    return clear ? "Password will be sent in the clear." : "Password will be sent securely.";
}

double HTAuthenticationDialog::heightForFooterInSection(int section) const
{
    return section == numberOfSections() - 1 ? kFooterHeight : 0;
}

ui::TextField* HTAuthenticationDialog::usernameField() const
{
    return m_fields.size() > 0 ? m_fields[0].get() : nullptr;
}
ui::TextField* HTAuthenticationDialog::passwordField() const
{
    return m_fields.size() > 1 ? m_fields[1].get() : nullptr;
}
ui::TextField* HTAuthenticationDialog::domainField() const { return m_fields.size() > 2 ? m_fields[2].get() : nullptr; }

void HTAuthenticationDialog::show()
{
    auto& root = view();
    for (auto& subview : std::vector<std::shared_ptr<ui::View>>(root->subviews()))
        subview->removeFromSuperview();
    root->setBackgroundColor(cg::Color(0.85, 0.87, 0.9));

    m_bar = ui::NavigationBar::create({ 0, 0, root->bounds().width(), ui::NavigationBar::Height });
    m_bar->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    auto item = std::make_shared<ui::NavigationItem>();
    auto url = m_request->url();
    item->setTitle(
        m_type == ProxyCredentials ? m_request->proxyHost.value_or("") : (url ? url->host() : std::string()));
    std::weak_ptr<HTAuthenticationDialog> weak = std::static_pointer_cast<HTAuthenticationDialog>(shared_from_this());
    item->rawSetBarButtonItem(
        true, ui::BarButtonItem::withSystemItem(ui::BarButtonSystemItem::Cancel, [weak](ui::BarButtonItem&) {
            if (auto self = weak.lock())
                self->cancelAuthenticationFromDialog();
        }));
    item->rawSetBarButtonItem(
        false, ui::BarButtonItem::withTitle("Login", ui::BarButtonItemStyle::Done, [weak](ui::BarButtonItem&) {
            if (auto self = weak.lock())
                self->loginWithCredentialsFromDialog();
        }));
    m_bar->pushItem(item);
    root->addSubview(m_bar);

    m_form = ui::View::create(
        { 0, ui::NavigationBar::Height, root->bounds().width(), root->bounds().height() - ui::NavigationBar::Height });
    m_form->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    root->addSubview(m_form);
    m_header = ui::Label::create();
    m_header->setTextColor(cg::Color::white(0.3));
    m_header->setText(titleForHeaderInSection(0));
    m_header->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_form->addSubview(m_header);
    m_fields.clear();
    auto addField = [&](const char* placeholder, bool secure) {
        auto field = ui::TextField::create();
        field->setPlaceholder(placeholder);
        field->setSecureTextEntry(secure);
        field->setAutocapitalization(false);
        field->setAutocorrection(false);
        field->setBorderStyle(ui::TextBorderStyle::RoundedRect);
        field->setBackgroundColor(cg::Color::whiteColor());
        // The fields, like the texts around them, follow the form's width (a form sheet's is not
        // the window's).
        field->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
        m_form->addSubview(field);
        m_fields.push_back(field);
    };
    addField("User", false);
    addField("Password", true);
    if (isNTLM())
        addField("Domain", false);
    m_footer = ui::Label::create();
    m_footer->setTextColor(cg::Color::white(0.3));
    m_footer->setTextAlignment(cg::TextAlignment::Center);
    m_footer->setFont(cg::Font::systemFont(13));
    m_footer->setNumberOfLines(0);
    m_footer->setText(titleForFooterInSection(numberOfSections() - 1));
    m_footer->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_form->addSubview(m_footer);
    showTitle();
    layoutForm();
    usernameField()->becomeFirstResponder();

    if (isPad())
        setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    m_presented = true;
    presentingController()->presentViewController(shared_from_this(), true);
}

void HTAuthenticationDialog::layoutForm()
{
    double width = m_form->bounds().width();
    double y = heightForHeaderInSection(0);
    m_header->setFrame({ 20, 0, width - 40, y });
    for (size_t i = 0; i < m_fields.size(); ++i) {
        // The domain opens a section of its own.
        if (i == 2)
            y += 20;
        m_fields[i]->setFrame({ 10 + 10, y + 6, width - 40, kRowHeight - 12 });
        y += kRowHeight;
    }
    m_footer->setFrame({ 20, y, width - 40, kFooterHeight });
}

void HTAuthenticationDialog::showTitle()
{
    auto orientation = ui::Application::sharedApplication().statusBarOrientation();
    bool portrait = orientation == ui::InterfaceOrientation::Portrait
        || orientation == ui::InterfaceOrientation::PortraitUpsideDown;
    if (portrait)
        m_prompt = m_type == ProxyCredentials ? "Login to this secure proxy server." : "Login to this secure server.";
    else
        m_prompt.clear();
}

void HTAuthenticationDialog::orientationChanged() { showTitle(); }

void HTAuthenticationDialog::keyboardWillShow(double keyboardHeight)
{
    if (isPad() || !m_form)
        return;
    auto frame = m_form->frame();
    m_form->setFrame(
        { frame.x(), frame.y(), frame.width(), std::max(0.0, view()->bounds().height() - frame.y() - keyboardHeight) });
}

std::vector<std::shared_ptr<HTRequest>> HTAuthenticationDialog::requestsRequiringTheseCredentials() const
{
    std::vector<std::shared_ptr<HTRequest>> matching;
    auto url = m_request->url();
    for (auto& waiting : state().waiting) {
        if (waiting->authenticationNeeded() != m_request->authenticationNeeded())
            continue;
        if (m_type == ProxyCredentials) {
            // Proxy credentials belong to the proxy: the one at the same host and port.
            if (waiting->proxyHost != m_request->proxyHost || waiting->proxyPort != m_request->proxyPort)
                continue;
            if (waiting->proxyAuthenticationRealm != m_request->proxyAuthenticationRealm)
                continue;
        } else {
            auto other = waiting->url();
            if (!url || !other || other->host() != url->host() || other->port() != url->port()
                || lower(other->scheme()) != lower(url->scheme()))
                continue;
            if (waiting->authenticationRealm != m_request->authenticationRealm)
                continue;
        }
        matching.push_back(waiting);
    }
    matching.push_back(m_request);
    return matching;
}

void HTAuthenticationDialog::loginWithCredentialsFromDialog()
{
    auto keepAlive = shared_from_this();
    std::string user = usernameField()->text();
    std::string password = passwordField()->text();
    std::string domain = domainField() ? domainField()->text() : std::string();
    bool ntlm = isNTLM();
    auto& waiting = state().waiting;
    for (auto& request : requestsRequiringTheseCredentials()) {
        if (m_type == ProxyCredentials) {
            request->proxyUsername = user;
            request->proxyPassword = password;
            if (ntlm)
                request->proxyDomain = domain;
        } else {
            request->username = user;
            request->password = password;
            if (ntlm)
                request->domain = domain;
        }
        request->retryUsingSuppliedCredentials();
        std::erase(waiting, request);
    }
    dismiss();
}

void HTAuthenticationDialog::cancelAuthenticationFromDialog()
{
    auto keepAlive = shared_from_this();
    auto& waiting = state().waiting;
    for (auto& request : requestsRequiringTheseCredentials()) {
        request->cancelAuthentication();
        std::erase(waiting, request);
    }
    dismiss();
}

void HTAuthenticationDialog::dismiss()
{
    if (!m_presented)
        return;
    m_presented = false;
    if (auto* field = ui::TextField::firstResponder())
        field->resignFirstResponder();
    if (auto presenter = presentingViewController())
        presenter->dismissViewController(true);
}

void HTAuthenticationDialog::viewDidDisappear(bool)
{
    auto& s = state();
    if (s.shared.get() == this) {
        // Held until here (and until the later turn on which the next waiting request gets its
        // dialog).
        ns::RunLoop::main()->perform([dialog = std::move(s.shared)] { presentNextDialog(); });
    }
}
