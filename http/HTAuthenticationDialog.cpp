/*
 * Asks the person for server or proxy credentials and hands the answer to the requests that need
 * it. A request that comes in takes the last proxy answer, joins the queue, or gets a dialog of
 * its own. Login and cancel settle the dialog's request together with the matching ones in the
 * queue, then dismiss. The queue, the current dialog and the last proxy answer live in one state
 * shared without a lock. The next queued request gets its turn once the old dialog has
 * disappeared, through viewDidDisappear and presentNextDialog.
 */
#include "http/HTAuthenticationDialog.h"

#include "cg/Font.h"
#include "dev/Device.h"
#include "http/HTRequest.h"
#include "net/HTTPAuthentication.h"
#include "ns/Bundle.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ui/Application.h"
#include "ui/BarItems.h"
#include "ui/DeviceOrientation.h"
#include "ui/Label.h"
#include "ui/SystemNotifications.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <algorithm>

namespace {

// The dialog's words in the device's language, from the application's string tables; the client
// speaks English where an application carries no table of them.
std::string words(const char* key, const char* english)
{
    return ns::Bundle::mainBundle()->localizedStringForKey(key, english);
}

// Used both for the height of the last section's footer and, through heightForFooter, for the
// table's layout.
constexpr double kFooterHeight = 30;
constexpr double kFieldInset = 10;

// What the person last typed into a proxy dialog, and for which proxy.
struct ProxyAnswer {
    // Host, port and realm together identify the proxy; all three must match before the answer is
    // used again.
    std::optional<std::string> host;
    int port { 0 };
    std::optional<std::string> realm;
    std::string user;
    std::string password;
    // Set only when the answered challenge was NTLM; otherwise it stays empty and a request's own
    // proxy domain is left alone.
    std::optional<std::string> domain;
};

struct DialogState {
    // The dialog that holds the screen. It stays set while the dialog is being dismissed, so
    // requests arriving then still join the queue.
    std::shared_ptr<HTAuthenticationDialog> shared;
    // Requests in order of arrival. The request of the current dialog is not among them; the
    // dialog holds it in m_request.
    std::vector<std::shared_ptr<HTRequest>> waiting;
    // Replaced by each login to a proxy dialog. Server credentials are not remembered here.
    std::optional<ProxyAnswer> lastProxyAnswer;
};

// The state is made on first use and never deleted, so references to it stay valid even while
// other static objects are being destroyed.
DialogState& state()
{
    static auto* shared = new DialogState;
    return *shared;
}

using dev::isPad;

std::string lower(const std::string& text) { return ns::lowercaseString(text); }

} // namespace

std::shared_ptr<HTAuthenticationDialog> HTAuthenticationDialog::sharedDialog() { return state().shared; }

// Counts the queue alone: with one dialog on screen and two requests behind it, the result is 2.
size_t HTAuthenticationDialog::waitingRequestCount() { return state().waiting.size(); }

// A request that the proxy challenged while the person was answering a dialog for it (too late to be
// among the requests that answer went to) takes the answer, unless it is the one it already sent
// and the proxy refused. Requests that keep no credentials between them are asked.
static bool tookLastProxyAnswer(HTRequest& request)
{
    // A reference, not a copy: the fields read below are those of the state's current answer.
    auto& answer = state().lastProxyAnswer;
    // The value 2 from authenticationNeeded marks a proxy challenge, the same test that gives a
    // new dialog its type.
    if (!answer || request.authenticationNeeded() != 2 || !request.useSessionPersistence())
        return false;
    if (request.proxyHost() != answer->host || request.proxyPort() != answer->port
        || request.proxyAuthenticationRealm() != answer->realm)
        return false;
    // Without this check a proxy that refuses the answer would get it again on every challenge,
    // and the person would never be asked for a better one. Only user and password are compared,
    // not the domain.
    if (request.proxyUsername() == answer->user && request.proxyPassword() == answer->password)
        return false;
    request.setProxyUsername(answer->user);
    request.setProxyPassword(answer->password);
    if (answer->domain)
        request.setProxyDomain(*answer->domain);
    // The retry comes after the setters, so that it goes out with the new credentials.
    request.retryUsingSuppliedCredentials();
    return true;
}

void HTAuthenticationDialog::presentAuthenticationDialogForRequest(const std::shared_ptr<HTRequest>& request)
{
    // The last answer is tried before the queue is looked at, so a request that can use it goes on
    // even while a dialog is on screen.
    if (!request || tookLastProxyAnswer(*request))
        return;
    auto& s = state();
    if (s.shared) {
        s.waiting.push_back(request);
        return;
    }
    auto dialog = ui::ViewController::create<HTAuthenticationDialog>();
    // Set before show(), so that a request presented from here on queues instead of opening a
    // second dialog.
    s.shared = dialog;
    // Request and type must be in place before show(): the title, the prompt, the number of fields
    // and the table's sections are all worked out from them.
    dialog->m_request = request;
    dialog->m_type = request->authenticationNeeded() == 2 ? ProxyCredentials : ServerCredentials;
    dialog->show();
}

void HTAuthenticationDialog::presentNextDialog()
{
    // A request that takes the last answer shows nothing: the next one in line may.
    auto& s = state();
    // Ends when a dialog is up or the queue is empty. With three requests waiting, of which the
    // first takes the last proxy answer, the second gets the dialog and the third stays in line.
    while (!s.shared && !s.waiting.empty()) {
        // Copied before the erase, which would otherwise leave nothing to hold on to.
        auto next = s.waiting.front();
        s.waiting.erase(s.waiting.begin());
        presentAuthenticationDialogForRequest(next);
    }
}

// Neither retries nor cancels the request. Other requests stay in the queue, and when a dialog
// goes because of this call they get their turn after it has disappeared.
void HTAuthenticationDialog::withdrawRequest(const std::shared_ptr<HTRequest>& request)
{
    auto& s = state();
    std::erase(s.waiting, request);
    if (s.shared && s.shared->m_request == request)
        s.shared->dismiss();
}

void HTAuthenticationDialog::dismissSharedDialog()
{
    // The local copy keeps the dialog alive during the call. Its request is neither retried nor
    // cancelled by this.
    if (auto dialog = state().shared)
        dialog->dismiss();
}

void HTAuthenticationDialog::didCreate()
{
    // shared_from_this works only once a shared pointer owns the object, which is why this is not
    // done in a constructor. The observers hold a weak pointer, so they do not keep the dialog
    // alive.
    std::weak_ptr<HTAuthenticationDialog> weak = std::static_pointer_cast<HTAuthenticationDialog>(shared_from_this());
    auto& center = ns::NotificationCenter::defaultCenter();
    m_keyboardObserver = center.addObserver(
        ui::Keyboard::WillShowNotification, {}, nullptr, [weak](const ns::Notification& notification) {
            if (auto self = weak.lock())
                self->keyboardWillShow(notification);
        });
    // The pad presents a form sheet the system turns; only the phone's full-screen dialog turns
    // itself, and needs the device to say when it turned.
    if (isPad())
        return;
    // The flag records that this dialog started the notifications. If something else had already
    // started them, the destructor must not end them.
    if (!ui::DeviceOrientationNotifications::isGenerating()) {
        ui::DeviceOrientationNotifications::begin();
        m_didEnableRotationNotifications = true;
    }
    m_orientationObserver = center.addObserver(
        ui::UIDeviceOrientationDidChangeNotification, {}, nullptr, [weak](const ns::Notification&) {
            if (auto self = weak.lock())
                self->orientationChanged();
        });
}

HTAuthenticationDialog::~HTAuthenticationDialog()
{
    if (m_didEnableRotationNotifications)
        ui::DeviceOrientationNotifications::end();
    // The window holds the invisible view as a subview, so it has to be taken out here. Asking
    // isViewLoaded first avoids loading a view just to remove it.
    if (m_presentingController && m_presentingController->isViewLoaded())
        m_presentingController->view()->removeFromSuperview();
}

// Makes the invisible presenter on first use and returns the same one afterwards. It is the
// controller show() presents from, not the inherited presentingViewController that dismiss() asks.
std::shared_ptr<ui::ViewController> HTAuthenticationDialog::presentingController()
{
    if (!m_presentingController) {
        m_presentingController = ui::ViewController::create<HTAutorotatingViewController>();
        auto& view = m_presentingController->view();
        // An empty frame and no interaction, so the view in the window neither covers anything nor
        // takes touches.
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

// Reads the scheme from the request at each call, not from a stored copy, and from the proxy's or
// the server's challenge according to the type.
bool HTAuthenticationDialog::isNTLM() const
{
    auto scheme
        = m_type == ProxyCredentials ? m_request->proxyAuthenticationScheme() : m_request->authenticationScheme();
    return scheme == net::kCFHTTPAuthenticationSchemeNTLM;
}

// The domain has a section of its own, so NTLM gives two sections (rows 2 and 1) and other schemes
// give one.
int HTAuthenticationDialog::numberOfSections() const { return isNTLM() ? 2 : 1; }

std::string HTAuthenticationDialog::titleForHeaderInSection(int section) const
{
    if (section != 0)
        return {};
    // A proxy's dialog names the proxy's realm, not that of a server behind it.
    auto realm = m_type == ProxyCredentials ? m_request->proxyAuthenticationRealm() : m_request->authenticationRealm();
    return realm.value_or("");
}

double HTAuthenticationDialog::heightForHeaderInSection(int section) const
{
    // Sections after the first have no header title and take no header height.
    return section == 0 ? (isPad() ? 54 : 30) : 0;
}

std::string HTAuthenticationDialog::titleForFooterInSection(int section) const
{
    // The note belongs under the whole form: section 0 without NTLM, section 1 with it.
    if (section != numberOfSections() - 1)
        return {};
    bool clear;
    if (m_type == ProxyCredentials) {
        // The way to an HTTP proxy is never encrypted, whatever the address behind it.
        clear = m_request->proxyAuthenticationScheme() == net::kCFHTTPAuthenticationSchemeBasic;
    } else {
        // Only Basic counts as sent in the clear here, and only when the address is not https. A
        // scheme written "HTTPS" is lowered first and counts as https; a request with no address
        // counts as clear.
        auto url = m_request->url();
        clear = m_request->authenticationScheme() == net::kCFHTTPAuthenticationSchemeBasic
            && (!url || lower(url->scheme()) != "https");
    }
    return clear ? words("AuthenticationDialogPasswordInTheClear", "Password will be sent in the clear.")
                 : words("AuthenticationDialogPasswordSecure", "Password will be sent securely.");
}

double HTAuthenticationDialog::heightForFooterInSection(int section) const
{
    return section == numberOfSections() - 1 ? kFooterHeight : 0;
}

// The table's delegate methods turn an empty title into no title at all.
std::optional<std::string> HTAuthenticationDialog::titleForHeader(ui::TableView&, int section)
{
    auto title = titleForHeaderInSection(section);
    if (title.empty())
        return std::nullopt;
    return title;
}

std::optional<std::string> HTAuthenticationDialog::titleForFooter(ui::TableView&, int section)
{
    auto title = titleForFooterInSection(section);
    if (title.empty())
        return std::nullopt;
    return title;
}

std::optional<double> HTAuthenticationDialog::heightForHeader(ui::TableView&, int section)
{
    return heightForHeaderInSection(section);
}

std::optional<double> HTAuthenticationDialog::heightForFooter(ui::TableView&, int section)
{
    return heightForFooterInSection(section);
}

std::shared_ptr<ui::View> HTAuthenticationDialog::viewForFooter(ui::TableView&, int section)
{
    // The note is a sentence under the form, smaller than the realm above it, so it fits a phone's
    // width on one line.
    auto title = titleForFooterInSection(section);
    // Sections other than the last have no note, and get no view.
    if (title.empty())
        return nullptr;
    auto note = ui::Label::create();
    note->setText(title);
    note->setFont(cg::Font::systemFont(13));
    note->setTextColor(cg::Color::white(0.3));
    note->setTextAlignment(cg::TextAlignment::Center);
    note->setBackgroundColor(cg::Color::clear());
    return note;
}

// Places the dialog's own field in a new cell. Section 0 rows 0 and 1 map to fields 0 (user) and 1
// (password), and other sections map to field 2 (domain). Without NTLM there are two fields, so
// index 2 gives back an empty cell.
std::shared_ptr<ui::TableViewCell> HTAuthenticationDialog::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    // Cells are not reused, but the fields are the dialog's: a table that loads its rows again
    // (it does when its width changes, as when the device turns) keeps what was typed and where.
    size_t index = path.section == 0 ? size_t(std::clamp(path.row, 0, 1)) : 2;
    auto cell = ui::TableViewCell::create(ui::TableViewCellStyle::Default, {});
    if (index >= m_fields.size())
        return cell;
    // The cell gets its size first, because the field's frame is taken from the content view's
    // bounds. A content view of 320 by 44 would give a field of 300 by 24.
    cell->setFrame({ 0, 0, table.bounds().width(), table.rowHeight() });
    cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
    auto& content = cell->contentView();
    auto& field = m_fields[index];
    field->setFrame(content->bounds().insetBy(kFieldInset, kFieldInset));
    // Index 0 matters: textFieldInRow takes the first subview of the content view to be the field.
    content->insertSubview(field, 0);
    return cell;
}

// Builds new, empty fields, so it drops anything typed before. The order of the calls to add is
// the index that cellForRow uses.
void HTAuthenticationDialog::makeFields()
{
    m_fields.clear();
    auto add = [&](const std::string& placeholder, bool secure) {
        auto field = ui::TextField::create();
        field->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
        field->setAutocapitalization(false);
        field->setAutocorrection(false);
        field->setPlaceholder(placeholder);
        field->setSecureTextEntry(secure);
        m_fields.push_back(std::move(field));
    };
    add(words("AuthenticationDialogUserPlaceholder", "User"), false);
    add(words("AuthenticationDialogPasswordPlaceholder", "Password"), true);
    if (isNTLM())
        add(words("AuthenticationDialogDomainPlaceholder", "Domain"), false);
}

// Finds the field through the table's cell, so it gives null before show(), for a section the form
// does not have, or when the table has no cell for the row. The pointer is not owning; m_fields
// and the cell hold the field.
ui::TextField* HTAuthenticationDialog::textFieldInRow(int row, int section) const
{
    if (!m_tableView || section >= const_cast<HTAuthenticationDialog*>(this)->numberOfSections())
        return nullptr;
    auto cell = m_tableView->cellForRow({ section, row });
    if (!cell || cell->contentView()->subviews().empty())
        return nullptr;
    return dynamic_cast<ui::TextField*>(cell->contentView()->subviews().front().get());
}

std::string HTAuthenticationDialog::prompt() const
{
    auto item = m_bar ? m_bar->topItem() : nullptr;
    return item ? item->prompt() : std::string();
}

void HTAuthenticationDialog::show()
{
    auto& root = view();
    // Runs over a copy of the list, since removing a subview changes the original.
    for (auto& subview : std::vector<std::shared_ptr<ui::View>>(root->subviews()))
        subview->removeFromSuperview();

    m_bar = ui::NavigationBar::create({ 0, 0, root->bounds().width(), ui::NavigationBar::Height });
    m_bar->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    auto item = std::make_shared<ui::NavigationItem>();
    auto url = m_request->url();
    item->setTitle(
        m_type == ProxyCredentials ? m_request->proxyHost().value_or("") : (url ? url->host() : std::string()));
    // The buttons are held by the bar, and the bar by the dialog; a strong pointer in their
    // actions would close a circle and the dialog would never be freed.
    std::weak_ptr<HTAuthenticationDialog> weak = std::static_pointer_cast<HTAuthenticationDialog>(shared_from_this());
    item->rawSetBarButtonItem(
        true, ui::BarButtonItem::withSystemItem(ui::BarButtonSystemItem::Cancel, [weak](ui::BarButtonItem&) {
            if (auto self = weak.lock())
                self->cancelAuthenticationFromDialog();
        }));
    item->rawSetBarButtonItem(false,
        ui::BarButtonItem::withTitle(words("AuthenticationDialogLoginButtonTitle", "Login"),
            ui::BarButtonItemStyle::Done, [weak](ui::BarButtonItem&) {
                if (auto self = weak.lock())
                    self->loginWithCredentialsFromDialog();
            }));
    m_bar->pushItem(item);
    root->addSubview(m_bar);
    m_bar->sizeToFit();

    // Measured after sizeToFit, so the table starts at the bar's real lower edge.
    double barHeight = m_bar->frame().height();
    m_tableView = ui::TableView::create(
        { 0, barHeight, root->bounds().width(), root->bounds().height() - barHeight }, ui::TableViewStyle::Grouped);
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    auto self = std::static_pointer_cast<HTAuthenticationDialog>(shared_from_this());
    // The fields must exist before the table first loads its rows, or every cell would come out
    // empty.
    makeFields();
    m_tableView->setDataSource(self);
    m_tableView->setTableDelegate(self);
    root->addSubview(m_tableView);
    showTitle();
    m_tableView->reloadData();

    if (isPad())
        setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    // Set before presenting, because dismiss() does nothing while it is false.
    m_presented = true;
    presentingController()->presentViewController(shared_from_this(), true);
    // The keyboard comes up for a sheet already on screen, so the sheet is placed above it now,
    // not only when the device next turns.
    if (auto* field = usernameField())
        field->becomeFirstResponder();
}

// Sets the prompt for portrait or clears it for landscape, then moves the table to fit the bar.
// Called from show() and after each turn.
void HTAuthenticationDialog::showTitle()
{
    // The status bar's orientation decides, not the device's own, so the prompt follows what the
    // interface shows.
    auto orientation = ui::Application::sharedApplication().statusBarOrientation();
    bool portrait = orientation == ui::InterfaceOrientation::Portrait
        || orientation == ui::InterfaceOrientation::PortraitUpsideDown;
    std::string prompt;
    if (portrait)
        prompt = m_type == ProxyCredentials
            ? words("AuthenticationDialogProxyPrompt", "Login to this secure proxy server.")
            : words("AuthenticationDialogServerPrompt", "Login to this secure server.");
    // The orientation observer is registered before show() makes the bar and the table, so either
    // may still be missing.
    if (!m_bar || !m_tableView)
        return;
    m_bar->topItem()->setPrompt(prompt);
    double oldHeight = m_bar->frame().height();
    m_bar->sizeToFit();
    double barHeight = m_bar->frame().height();
    // The table starts below the bar, whatever height the prompt gives it.
    auto frame = m_tableView->frame();
    // The table's lower edge stays put. If the prompt raises the bar from 44 to 74, the table
    // moves to 74 and loses 30 in height, but never goes below zero.
    m_tableView->setFrame(
        { frame.x(), barHeight, frame.width(), std::max(0.0, frame.height() - (barHeight - oldHeight)) });
}

void HTAuthenticationDialog::orientationChanged()
{
    // The window turns with the device and takes the turned size itself: the dialog, presented over
    // the whole window, follows the window's bounds unturned, only its prompt changes.
    auto& root = view();
    auto window = root->window();
    // Without a window the view keeps its own frame.
    cg::Rect area = window ? window->bounds() : root->frame();
    ui::View::animate(RotationAnimationDuration, [&] {
        root->setTransform(cg::AffineTransform::identity());
        root->setFrame(area);
    });
    showTitle();
}

void HTAuthenticationDialog::keyboardWillShow(const ns::Notification& notification)
{
    // Only the phone's full-screen form has to make room. The insets are assigned, not added to,
    // so repeated notifications do not pile up.
    if (isPad() || !m_tableView)
        return;
    double height = ui::Keyboard::frameFromUserInfo(notification.userInfo, ui::Keyboard::FrameEndKey).height();
    auto insets = m_tableView->contentInset();
    insets.bottom = height;
    m_tableView->setContentInset(insets);
    auto indicators = m_tableView->scrollIndicatorInsets();
    indicators.bottom = height;
    m_tableView->setScrollIndicatorInsets(indicators);
}

// Collects the waiting requests this dialog's answer also settles, with the dialog's own request
// last. The result is a separate list, so login and cancel can erase from the queue while they go
// through it.
std::vector<std::shared_ptr<HTRequest>> HTAuthenticationDialog::requestsRequiringTheseCredentials() const
{
    std::vector<std::shared_ptr<HTRequest>> matching;
    auto url = m_request->url();
    for (auto& waiting : state().waiting) {
        // Keeps proxy and server challenges apart, even for the same address.
        if (waiting->authenticationNeeded() != m_request->authenticationNeeded())
            continue;
        if (m_type == ProxyCredentials) {
            // Proxy credentials belong to the proxy: the one at the same host and port.
            if (waiting->proxyHost() != m_request->proxyHost() || waiting->proxyPort() != m_request->proxyPort())
                continue;
            if (waiting->proxyAuthenticationRealm() != m_request->proxyAuthenticationRealm())
                continue;
        } else {
            // Host, port and scheme must all agree, so an answer given for https does not go to
            // http on the same host. If either address is missing, the requests do not match.
            auto other = waiting->url();
            if (!url || !other || other->host() != url->host() || other->port() != url->port()
                || lower(other->scheme()) != lower(url->scheme()))
                continue;
            if (waiting->authenticationRealm() != m_request->authenticationRealm())
                continue;
        }
        matching.push_back(waiting);
    }
    matching.push_back(m_request);
    return matching;
}

// Reads the fields once, then gives every matching request the same credentials and retries it. A
// missing field counts as an empty string.
void HTAuthenticationDialog::loginWithCredentialsFromDialog()
{
    // Holds the dialog until the method returns, whatever the calls below let go of.
    auto keepAlive = shared_from_this();
    std::string user = usernameField() ? usernameField()->text() : std::string();
    std::string password = passwordField() ? passwordField()->text() : std::string();
    std::string domain = domainField() ? domainField()->text() : std::string();
    // Taken before any retry, so that all requests are treated alike whatever a retry does to the
    // challenge m_request holds.
    bool ntlm = isNTLM();
    // Stored before the retries, so a request challenged while they go on can already use the
    // answer.
    if (m_type == ProxyCredentials)
        state().lastProxyAnswer
            = ProxyAnswer { m_request->proxyHost(), m_request->proxyPort(), m_request->proxyAuthenticationRealm(), user,
                  password, ntlm ? std::optional<std::string>(domain) : std::nullopt };
    auto& waiting = state().waiting;
    for (auto& request : requestsRequiringTheseCredentials()) {
        if (m_type == ProxyCredentials) {
            request->setProxyUsername(user);
            request->setProxyPassword(password);
            if (ntlm)
                request->setProxyDomain(domain);
        } else {
            request->setUsername(user);
            request->setPassword(password);
            if (ntlm)
                request->setDomain(domain);
        }
        request->retryUsingSuppliedCredentials();
        // An answered request left in the queue would get a dialog of its own later. For
        // m_request, which is not in the queue, this does nothing.
        std::erase(waiting, request);
    }
    dismiss();
}

// Cancelling covers the matching requests too, so the person is not asked again for credentials
// just declined. Requests for other servers or proxies stay in line.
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

// Only starts the dismissal. The shared state is let go in viewDidDisappear, so nothing new is
// presented while this dialog is still leaving.
void HTAuthenticationDialog::dismiss()
{
    // Login, cancel, withdrawRequest and dismissSharedDialog all end here, so a second call must
    // do nothing.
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
    // Moving the pointer leaves the shared state empty, while the block keeps the dialog alive
    // past this method. If another request opens a dialog before the block runs, presentNextDialog
    // finds it and leaves the queue alone.
    if (s.shared.get() == this) {
        // Held until here (and until the later turn on which the next waiting request gets its
        // dialog).
        ns::RunLoop::main()->perform([dialog = std::move(s.shared)] { presentNextDialog(); });
    }
}
