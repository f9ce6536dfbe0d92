/*
 * Puts known credentials on a request before it is sent, and answers the authentication challenges
 * of servers and proxies. A challenge enters through attemptToApplyCredentialsAndResume;
 * answerChallenge then tries the credentials already in use, the session stores, the request's own
 * and saved ones, and at last the delegate or the dialog. Their answer comes back on the request's
 * thread through retryUsingSuppliedCredentials or cancelAuthentication. The session stores are
 * shared between requests and guarded by sessionCredentialsLock. Locks nest in one order:
 * m_cancelledLock, delegateAuthenticationLock, sessionCredentialsLock.
 */
#include "http/HTRequest.h"

#include "http/HTAuthenticationDialog.h"
#include "http/HTRequestShared.h"
#include "net/HTTPMessage.h"
#include "net/HTTPReadStream.h"
#include "net/URLCredentialStorage.h"
#include "ns/String.h"
#include "ns/Thread.h"

// An absent scheme compares unequal to the constant, so a request without a scheme is not NTLM.
static bool isNTLM(const std::optional<std::string>& scheme) { return scheme == net::kCFHTTPAuthenticationSchemeNTLM; }

static int portOf(const ns::URL& url)
{
    // A port written in the URL wins. Without one, https in any letter case gives 443 and every
    // other scheme gives 80, so the keychain key for a server is the same with or without its
    // default port.
    return url.port().value_or(ns::lowercaseString(url.scheme()) == "https" ? 443 : 80);
}

bool HTRequest::mayPresentOwnCredentials() const
{
    // The request's own user name and password belong to one origin: that of the server for which
    // an answer was last supplied, or else the original URL. After a redirect to another origin
    // this returns false and they stay unsent. If either URL is missing there is nothing to
    // compare, and the result is true.
    const auto& owner = m_credentialsOrigin ? m_credentialsOrigin : m_originalURL;
    return !m_url || !owner || HTSameOrigin(*m_url, *owner);
}

// Session stores.

void HTRequest::storeAuthenticationCredentialsInSessionStore(std::shared_ptr<HTSessionCredentialRecord> record)
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    // This compares the identity of the shared credentials object, not the text in it. Storing
    // credentials that came from the store therefore replaces their old record, while two separate
    // objects with equal names and passwords keep a record each.
    std::erase_if(s.sessionCredentials, [&](auto& r) { return r->credentials == record->credentials; });
    s.sessionCredentials.push_back(std::move(record));
}

void HTRequest::storeProxyAuthenticationCredentialsInSessionStore(std::shared_ptr<HTSessionCredentialRecord> record)
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    std::erase_if(s.sessionProxyCredentials, [&](auto& r) { return r->credentials == record->credentials; });
    s.sessionProxyCredentials.push_back(std::move(record));
}

static void removeFirst(std::vector<std::shared_ptr<HTSessionCredentialRecord>>& store,
    const std::shared_ptr<const HTCredentials>& credentials)
{
    // The caller must hold sessionCredentialsLock. One removal is enough, because storing a record
    // first drops any other with the same credentials object.
    auto it = std::find_if(store.begin(), store.end(), [&](auto& r) { return r->credentials == credentials; });
    if (it != store.end())
        store.erase(it);
}

void HTRequest::removeAuthenticationCredentialsFromSessionStore(const std::shared_ptr<const HTCredentials>& credentials)
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    removeFirst(s.sessionCredentials, credentials);
}

void HTRequest::removeProxyAuthenticationCredentialsFromSessionStore(
    const std::shared_ptr<const HTCredentials>& credentials)
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    removeFirst(s.sessionProxyCredentials, credentials);
}

std::shared_ptr<HTSessionCredentialRecord> HTRequest::findSessionAuthenticationCredentials()
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    if (!m_url)
        return nullptr;
    // An exact URL match ends the search at once. A record with the same scheme, host and port is
    // only kept aside, the first such one winning, and is returned when the whole list holds no
    // exact match.
    std::shared_ptr<HTSessionCredentialRecord> closeMatch;
    auto realm = authenticationRealm();
    auto user = username();
    auto secret = password();
    for (auto& record : s.sessionCredentials) {
        if (!record->url)
            continue;
        bool exact = *record->url == *m_url;
        // Host and scheme are compared without regard to case, but ports as the URLs state them,
        // so a URL without a port and one with an explicit 443 are not a close match.
        bool close = !exact && !closeMatch
            && ns::lowercaseString(record->url->host()) == ns::lowercaseString(m_url->host())
            && record->url->port() == m_url->port()
            && ns::lowercaseString(record->url->scheme()) == ns::lowercaseString(m_url->scheme());
        if (!exact && !close)
            continue;
        // The realm narrows the search only when the request knows one. Before a challenge it may
        // be unset, and then records of any realm qualify; once a realm is set, a record stored
        // without one is passed over.
        if (realm && record->authenticationRealm != realm)
            continue;
        // A request with its own user name and password must not pick up the session of another
        // user, so a record has to agree with both. If either is missing, the record's account is
        // accepted as it is.
        if (user && secret && record->credentials
            && (record->credentials->username != *user || record->credentials->password != *secret))
            continue;
        if (exact)
            return record;
        closeMatch = record;
    }
    return closeMatch;
}

std::shared_ptr<HTSessionCredentialRecord> HTRequest::findSessionProxyAuthenticationCredentials()
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    auto host = proxyHost();
    int port = proxyPort();
    if (!host)
        return nullptr;
    // Proxy records are matched on exact host text and port alone, the same two values that
    // applyProxyCredentials writes into them. The realm plays no part.
    for (auto& record : s.sessionProxyCredentials) {
        if (record->host == *host && record->port == port)
            return record;
    }
    return nullptr;
}

// The URL credential storage.

void HTRequest::saveCredentials(const HTCredentials& credentials, const std::string& host, int port,
    const std::string& protocol, const std::optional<std::string>& realm)
{
    // The last field keeps entries for servers apart from those for proxies. Looking up and
    // removing must build the same key as saving, or the entry is not found.
    net::URLCredentialStorage::shared().setDefaultCredential(credentials, { host, port, protocol, realm, false });
}

void HTRequest::saveCredentialsForProxy(
    const HTCredentials& credentials, const std::string& host, int port, const std::optional<std::string>& realm)
{
    net::URLCredentialStorage::shared().setDefaultCredential(credentials, { host, port, "", realm, true });
}

std::optional<HTCredentials> HTRequest::savedCredentialsForHost(
    const std::string& host, int port, const std::string& protocol, const std::optional<std::string>& realm)
{
    return net::URLCredentialStorage::shared().defaultCredential({ host, port, protocol, realm, false });
}

std::optional<HTCredentials> HTRequest::savedCredentialsForProxy(
    const std::string& host, int port, const std::optional<std::string>& realm)
{
    return net::URLCredentialStorage::shared().defaultCredential({ host, port, "", realm, true });
}

void HTRequest::removeCredentialsForHost(
    const std::string& host, int port, const std::string& protocol, const std::optional<std::string>& realm)
{
    net::URLCredentialStorage::shared().removeDefaultCredential({ host, port, protocol, realm, false });
}

void HTRequest::removeCredentialsForProxy(const std::string& host, int port, const std::optional<std::string>& realm)
{
    net::URLCredentialStorage::shared().removeDefaultCredential({ host, port, "", realm, true });
}

void HTRequest::saveCredentialsToKeychain(const HTCredentials& credentials)
{
    // The key is made of the same parts that findCredentials looks up: host, effective port,
    // scheme and realm. Changing one without the other would orphan what is saved.
    if (m_url)
        saveCredentials(credentials, m_url->host(), portOf(*m_url), m_url->scheme(), authenticationRealm());
}

void HTRequest::saveProxyCredentialsToKeychain(const HTCredentials& credentials)
{
    if (auto host = proxyHost())
        saveCredentialsForProxy(credentials, *host, proxyPort(), proxyAuthenticationRealm());
}

// Credentials before a challenge.

void HTRequest::addBasicAuthenticationHeaderWithUsername(const std::string& user, const std::string& secret)
{
    // Name and password are joined by a colon and then encoded: user and pass become "Basic
    // dXNlcjpwYXNz".
    m_requestHeaders.set(
        "Authorization", ns::Value("Basic " + base64forData(ns::Data::fromString(user + ":" + secret))));
    // The scheme is recorded because rememberUnchallengedBasicCredentials goes by it later to
    // decide whether the credentials may be kept for the session.
    setAuthenticationScheme(net::kCFHTTPAuthenticationSchemeBasic);
}

void HTRequest::applyAuthorizationHeader()
{
    if (!shouldPresentCredentialsBeforeChallenge())
        return;
    // An Authorization header that is already set wins over everything here. Next come the
    // request's own credentials, if the scheme is already Basic and the origin allows them, and
    // only then the session store. The proxy's credentials below are handled independently of
    // this.
    if (!m_requestHeaders.contains("Authorization")) {
        auto user = username();
        auto secret = password();
        if (user && secret && authenticationScheme() == net::kCFHTTPAuthenticationSchemeBasic
            && mayPresentOwnCredentials()) {
            addBasicAuthenticationHeaderWithUsername(*user, *secret);
        } else if (useSessionPersistence()) {
            if (auto record = findSessionAuthenticationCredentials(); record && record->credentials) {
                if (record->authentication) {
                    // A record that cannot be applied is taken out of the store, so the next
                    // request does not try it again.
                    if (m_request && record->authentication->apply(*record->credentials, *m_request))
                        setAuthenticationScheme(record->authenticationScheme);
                    else
                        removeAuthenticationCredentialsFromSessionStore(record->credentials);
                } else {
                    // A record without an authentication object was stored by
                    // rememberUnchallengedBasicCredentials, so the plain Basic header is rebuilt
                    // from its name and password.
                    addBasicAuthenticationHeaderWithUsername(
                        record->credentials->username, record->credentials->password);
                }
            }
        }
    }
    if (useSessionPersistence()) {
        if (auto record = findSessionProxyAuthenticationCredentials(); record && record->credentials) {
            // There is no header to fall back on for a proxy, so a record without an
            // authentication object is dropped just like one that fails to apply.
            if (!record->authentication || !m_request
                || !record->authentication->apply(*record->credentials, *m_request))
                removeProxyAuthenticationCredentialsFromSessionStore(record->credentials);
        }
    }
}

void HTRequest::rememberUnchallengedBasicCredentials()
{
    auto user = username();
    auto secret = password();
    // Credentials that went through a challenge are left out, since applyCredentials stores those
    // itself together with their authentication object. The origin test keeps the request's own
    // credentials from being filed under the URL of a server they were not given for, where later
    // requests would find them.
    if (m_authenticationNeeded || m_requestAuthentication
        || authenticationScheme() != net::kCFHTTPAuthenticationSchemeBasic || !user || !secret
        || !useSessionPersistence() || !m_url || !mayPresentOwnCredentials())
        return;
    auto record = std::make_shared<HTSessionCredentialRecord>();
    record->credentials = std::make_shared<const HTCredentials>(HTCredentials { *user, *secret, std::nullopt });
    record->url = m_url;
    record->authenticationScheme = net::kCFHTTPAuthenticationSchemeBasic;
    storeAuthenticationCredentialsInSessionStore(std::move(record));
}

// Looking for credentials.

static std::optional<std::string> nonEmpty(const std::optional<std::string>& text)
{
    // Text that is present but empty counts as absent, so callers can go on to their next source.
    return text && !text->empty() ? text : std::nullopt;
}

// NTLM wants an account domain: the one given, else the part before a single backslash.
static void fillDomain(HTCredentials& credentials, const std::optional<std::string>& domain, bool proxy)
{
    // With an explicit domain the user name is left whole, even if it contains a backslash.
    if (nonEmpty(domain)) {
        credentials.domain = domain;
        return;
    }
    // CORP\ann gives two pieces, so the domain becomes CORP and the user name ann. A name such as
    // a\b\c gives three and stays as it is, with an empty domain.
    auto pieces = ns::componentsSeparatedByString(credentials.username, "\\");
    if (pieces.size() == 2) {
        credentials.domain = pieces[0];
        credentials.username = pieces[1];
    } else {
        // The given domain is absent or empty by now, so the field ends up set to an empty string
        // and not left unset.
        credentials.domain = proxy ? domain.value_or("") : "";
    }
}

std::shared_ptr<const HTCredentials> HTRequest::findCredentials()
{
    if (!m_url)
        return nullptr;
    std::optional<std::string> user = nonEmpty(m_url->user());
    std::optional<std::string> secret = m_url->password();
    // The sources are tried in order: the URL, the main request, this request, the keychain. A
    // source counts only if it gives both parts, and a later one replaces both, so a name from the
    // URL is never paired with a password from elsewhere. A URL with a name but no password thus
    // falls through.
    if (!user || !secret) {
        auto main = mainRequest();
        // The main request's credentials pass the same origin test as this request's own, so a
        // redirect to another origin does not carry them along.
        if (main && main->username() && main->password() && mayPresentOwnCredentials()) {
            user = main->username();
            secret = main->password();
        } else if (username() && password() && mayPresentOwnCredentials()) {
            user = username();
            secret = password();
        }
    }
    // The keychain needs no origin test, because its key is built from the current URL and yields
    // only what was saved for that server.
    if ((!user || !secret) && useKeychainPersistence()) {
        if (auto saved
            = savedCredentialsForHost(m_url->host(), portOf(*m_url), m_url->scheme(), authenticationRealm())) {
            user = saved->username;
            secret = saved->password;
        }
    }
    if (!user || !secret)
        return nullptr;
    HTCredentials credentials { *user, *secret, std::nullopt };
    if (m_requestAuthentication && m_requestAuthentication->requiresAccountDomain())
        fillDomain(credentials, domain(), false);
    return std::make_shared<const HTCredentials>(std::move(credentials));
}

std::shared_ptr<const HTCredentials> HTRequest::findProxyCredentials()
{
    std::optional<std::string> user, secret;
    auto main = mainRequest();
    // The main request's proxy credentials come first, then this request's own, each taken only as
    // a complete pair.
    if (main && main->proxyUsername() && main->proxyPassword()) {
        user = main->proxyUsername();
        secret = main->proxyPassword();
    } else if (proxyUsername() && proxyPassword()) {
        user = proxyUsername();
        secret = proxyPassword();
    }
    // For an NTLM proxy the request's ordinary user name and password are tried before the saved
    // proxy credentials.
    if ((!user || !secret) && isNTLM(proxyAuthenticationScheme()) && username() && password()) {
        user = username();
        secret = password();
    }
    if (auto host = proxyHost(); (!user || !secret) && host) {
        if (auto saved = savedCredentialsForProxy(*host, proxyPort(), proxyAuthenticationRealm())) {
            user = saved->username;
            secret = saved->password;
        }
    }
    if (!user || !secret)
        return nullptr;
    HTCredentials credentials { *user, *secret, std::nullopt };
    if (m_proxyAuthentication && m_proxyAuthentication->requiresAccountDomain())
        fillDomain(credentials, proxyDomain(), true);
    return std::make_shared<const HTCredentials>(std::move(credentials));
}

// Applying credentials.

bool HTRequest::applyCredentials(std::shared_ptr<const HTCredentials> credentials)
{
    // The attempt is counted before anything can fail, because answerChallenge limits NTLM by this
    // number, failed attempts included.
    m_authenticationRetryCount++;
    if (!credentials || !m_requestAuthentication || !m_request)
        return false;
    if (!m_requestAuthentication->apply(*credentials, *m_request)) {
        // If the credentials came from the session store they must leave it, or the next search
        // would return them again. For others this finds nothing to remove.
        removeAuthenticationCredentialsFromSessionStore(credentials);
        return false;
    }
    if (useKeychainPersistence())
        saveCredentialsToKeychain(*credentials);
    if (useSessionPersistence()) {
        auto record = std::make_shared<HTSessionCredentialRecord>();
        // The record shares the authentication object itself, so a later request can apply it
        // without being challenged first.
        record->authentication = m_requestAuthentication;
        record->credentials = credentials;
        record->url = m_url;
        record->authenticationScheme = authenticationScheme().value_or("");
        record->authenticationRealm = authenticationRealm();
        storeAuthenticationCredentialsInSessionStore(std::move(record));
    }
    // This is set only after a successful apply. When the next challenge arrives, a non-null value
    // tells answerChallenge that these credentials are in use, so it continues with them and does
    // not search again.
    m_requestCredentials = std::move(credentials);
    return true;
}

bool HTRequest::applyProxyCredentials(std::shared_ptr<const HTCredentials> credentials)
{
    // The count is kept apart from the server's, so a proxy exchange does not use up the server's
    // attempts.
    m_proxyAuthenticationRetryCount++;
    if (!credentials || !m_proxyAuthentication || !m_request)
        return false;
    if (!m_proxyAuthentication->apply(*credentials, *m_request)) {
        removeProxyAuthenticationCredentialsFromSessionStore(credentials);
        return false;
    }
    if (useKeychainPersistence())
        saveProxyCredentialsToKeychain(*credentials);
    if (useSessionPersistence()) {
        auto record = std::make_shared<HTSessionCredentialRecord>();
        record->authentication = m_proxyAuthentication;
        record->credentials = credentials;
        record->host = proxyHost().value_or("");
        record->port = proxyPort();
        record->authenticationScheme = proxyAuthenticationScheme().value_or("");
        storeProxyAuthenticationCredentialsInSessionStore(std::move(record));
    }
    m_proxyCredentials = std::move(credentials);
    return true;
}

// Asking the delegate or the dialog.

bool HTRequest::willAskDelegateForCredentials()
{
    if (m_isSynchronous)
        return false;
    auto delegate = this->delegate();
    auto queue = this->queue();
    // These conditions must match the branches of askDelegateForCredentials. If this said yes and
    // no branch there ran, the request would wait for an answer nobody was asked for. The queue is
    // considered only when there is no delegate.
    bool asks = (delegate && delegate->respondsToSelector(HTSelector::authenticationNeededForRequest))
        || (!delegate && queue && queue->respondsToSelector(HTSelector::authenticationNeededForRequest))
        || m_authenticationNeededBlock;
    if (!asks)
        return false;
    // The captured pointer keeps the request alive until the main thread gets to it. The call is
    // not waited for, as the caller may be holding locks that the answer needs.
    auto request = self();
    ns::performOnMainThread([request] { request->askDelegateForCredentials(); }, ns::WaitUntilDone::No);
    return true;
}

bool HTRequest::willAskDelegateForProxyCredentials()
{
    if (m_isSynchronous)
        return false;
    auto delegate = this->delegate();
    auto queue = this->queue();
    // As on the server's side, this test has to stay in step with askDelegateForProxyCredentials.
    bool asks = (delegate && delegate->respondsToSelector(HTSelector::proxyAuthenticationNeededForRequest))
        || (!delegate && queue && queue->respondsToSelector(HTSelector::proxyAuthenticationNeededForRequest))
        || m_proxyAuthenticationNeededBlock;
    if (!asks)
        return false;
    auto request = self();
    ns::performOnMainThread([request] { request->askDelegateForProxyCredentials(); }, ns::WaitUntilDone::No);
    return true;
}

void HTRequest::askDelegateForCredentials()
{
    auto delegate = this->delegate();
    auto queue = this->queue();
    // Exactly one party is asked: the delegate, else the queue if there is no delegate, else the
    // block. A delegate that does not respond to the selector shuts out the queue but not the
    // block.
    if (delegate && delegate->respondsToSelector(HTSelector::authenticationNeededForRequest)) {
        delegate->authenticationNeededForRequest(*this);
        return;
    }
    if (!delegate && queue && queue->respondsToSelector(HTSelector::authenticationNeededForRequest)) {
        queue->authenticationNeededForRequest(*this);
        return;
    }
    if (m_authenticationNeededBlock)
        m_authenticationNeededBlock();
}

void HTRequest::askDelegateForProxyCredentials()
{
    auto delegate = this->delegate();
    auto queue = this->queue();
    if (delegate && delegate->respondsToSelector(HTSelector::proxyAuthenticationNeededForRequest)) {
        delegate->proxyAuthenticationNeededForRequest(*this);
        return;
    }
    if (!delegate && queue && queue->respondsToSelector(HTSelector::proxyAuthenticationNeededForRequest)) {
        queue->proxyAuthenticationNeededForRequest(*this);
        return;
    }
    if (m_proxyAuthenticationNeededBlock)
        m_proxyAuthenticationNeededBlock();
}

static bool presentDialog(const std::shared_ptr<HTRequest>& request)
{
    // A request thread does not wait for the user; the call is waited for only when it is made on
    // the main thread itself. The true returned means that the dialog was requested, not that
    // credentials were given.
    ns::performOnMainThread([request] { HTAuthenticationDialog::presentAuthenticationDialogForRequest(request); },
        ns::Thread::isMainThread() ? ns::WaitUntilDone::Yes : ns::WaitUntilDone::No);
    return true;
}

bool HTRequest::showAuthenticationDialog()
{
    if (m_isSynchronous || !shouldPresentAuthenticationDialog())
        return false;
    return presentDialog(self());
}

bool HTRequest::showProxyAuthenticationDialog()
{
    if (m_isSynchronous || !shouldPresentProxyAuthenticationDialog())
        return false;
    return presentDialog(self());
}

// Answers of the delegate or the dialog.

void HTRequest::retryUsingSuppliedCredentials()
{
    // The answer may be given on any thread, so the work moves to the request's own.
    auto request = self();
    ns::performOnThread(
        threadForRequest(this),
        [request] {
            // The lock stays held while attemptToApplyCredentialsAndResume takes it again on the
            // same thread, so it has to be a recursive one.
            std::unique_lock lock(request->m_cancelledLock);
            // An answer that comes after the request was cancelled (or failed) is not sent.
            if (!request->m_waitingForCredentials || request->m_cancelled || request->m_error)
                return;
            // Clearing the flag makes a second answer to the same question return at the test
            // above.
            request->m_waitingForCredentials = false;
            // What the delegate or the user gave answers the server that asked (after a redirect,
            // not the one the request was made for); it goes to no other.
            if (request->m_authenticationNeeded != 2 && request->m_url)
                request->m_credentialsOrigin = request->m_url;
            // With a message at hand the pending challenge is answered; without one the request
            // starts over from main().
            if (request->m_request)
                request->attemptToApplyCredentialsAndResume();
            else
                request->main();
        },
        ns::WaitUntilDone::No);
}

void HTRequest::cancelAuthentication()
{
    auto request = self();
    ns::performOnThread(
        threadForRequest(this), [request] { request->failAuthentication(); }, ns::WaitUntilDone::No);
}

void HTRequest::failAuthentication()
{
    std::unique_lock lock(m_cancelledLock);
    // The flag is cleared under the lock, so an answer already on its way finds no one waiting and
    // is ignored.
    m_waitingForCredentials = false;
    m_refusedChallenge.reset();
    failWithError(shared().authenticationError);
}

void HTRequest::endWaitForCredentials()
{
    // Without a wait there is no dialog to withdraw, and repeated calls do nothing.
    if (!m_waitingForCredentials)
        return;
    m_waitingForCredentials = false;
    m_refusedChallenge.reset();
    // A dialog that asks for this request goes (or its place in the line of waiting requests).
    auto request = self();
    ns::performOnMainThread([request] { HTAuthenticationDialog::withdrawRequest(request); }, ns::WaitUntilDone::No);
}

// The challenge flows.

// A server's challenge and a proxy's are answered by one flow; this names the state and the
// steps each side keeps apart.
struct HTRequest::Challenge {
    // The two tables below fill these members by position. setScheme and setRealm have the same
    // type, as do willAskDelegate and showDialog, so the compiler would not notice if such a pair
    // were swapped.
    std::shared_ptr<net::HTTPAuthentication> HTRequest::*authentication;
    std::shared_ptr<const HTCredentials> HTRequest::*credentials;
    int HTRequest::*retryCount;
    std::optional<std::string> (HTRequest::*scheme)() const;
    void (HTRequest::*setScheme)(std::optional<std::string>);
    void (HTRequest::*setRealm)(std::optional<std::string>);
    // This is a plain function pointer, not a pointer to member, because the removal methods are
    // static and work on the shared stores alone.
    void (*removeFromSessionStore)(const std::shared_ptr<const HTCredentials>&);
    std::shared_ptr<HTSessionCredentialRecord> (HTRequest::*findSessionCredentials)();
    std::shared_ptr<const HTCredentials> (HTRequest::*findCredentials)();
    bool (HTRequest::*applyCredentials)(std::shared_ptr<const HTCredentials>);
    bool (HTRequest::*willAskDelegate)();
    bool (HTRequest::*showDialog)();
    // A server's challenge that takes no user name and password fails at once: nothing could
    // answer it later, and waiting would hang a synchronous request.
    bool failsWithoutUserNameAndPassword;
    const char* applyFailure;
};

const HTRequest::Challenge HTRequest::s_serverChallenge {
    &HTRequest::m_requestAuthentication,
    &HTRequest::m_requestCredentials,
    &HTRequest::m_authenticationRetryCount,
    &HTRequest::authenticationScheme,
    &HTRequest::setAuthenticationScheme,
    &HTRequest::setAuthenticationRealm,
    &HTRequest::removeAuthenticationCredentialsFromSessionStore,
    &HTRequest::findSessionAuthenticationCredentials,
    &HTRequest::findCredentials,
    &HTRequest::applyCredentials,
    &HTRequest::willAskDelegateForCredentials,
    &HTRequest::showAuthenticationDialog,
    true,
    "Failed to apply credentials to request",
};

const HTRequest::Challenge HTRequest::s_proxyChallenge {
    &HTRequest::m_proxyAuthentication,
    &HTRequest::m_proxyCredentials,
    &HTRequest::m_proxyAuthenticationRetryCount,
    &HTRequest::proxyAuthenticationScheme,
    &HTRequest::setProxyAuthenticationScheme,
    &HTRequest::setProxyAuthenticationRealm,
    &HTRequest::removeProxyAuthenticationCredentialsFromSessionStore,
    &HTRequest::findSessionProxyAuthenticationCredentials,
    &HTRequest::findProxyCredentials,
    &HTRequest::applyProxyCredentials,
    &HTRequest::willAskDelegateForProxyCredentials,
    &HTRequest::showProxyAuthenticationDialog,
    false,
    "Failed to apply proxy credentials to request",
};

bool HTRequest::handOverForCredentials(const Challenge& side)
{
    // The dialog is tried only if no delegate, queue or block takes the question.
    if (!(this->*side.willAskDelegate)() && !(this->*side.showDialog)())
        return false;
    // The question may already be on its way to the main thread here. An answer still cannot miss
    // the flag, since its handler needs m_cancelledLock, which attemptToApplyCredentialsAndResume
    // holds throughout.
    m_waitingForCredentials = true;
    return true;
}

void HTRequest::attemptToApplyCredentialsAndResume()
{
    std::unique_lock lock(m_cancelledLock);
    if (m_error || m_cancelled)
        return;
    // The value 2 selects the proxy; any other value is treated as the server's challenge.
    answerChallenge(m_authenticationNeeded == 2 ? s_proxyChallenge : s_serverChallenge);
}

void HTRequest::answerChallenge(const Challenge& side)
{
    auto& s = shared();
    // These are references, so assigning to them below changes the request's own members.
    auto& authentication = this->*side.authentication;
    auto& credentials = this->*side.credentials;
    auto failToApply = [&](const char* description) {
        failWithError(
            ns::Error::withDescription(HTRequestErrorDomain, HTInternalErrorWhileApplyingCredentialsType, description));
    };
    auto head = m_readStream ? m_readStream->responseHeader() : std::nullopt;
    if (!authentication) {
        if (!head)
            head = m_refusedChallenge;
        // The kept challenge serves one answer only. It is dropped even when the stream supplied a
        // header, so an old challenge cannot be used later.
        m_refusedChallenge.reset();
        if (head)
            authentication = net::HTTPAuthentication::createFromResponse(*head);
        if (!authentication) {
            cancelLoad();
            failToApply("Failed to get authentication object from response headers");
            return;
        }
        (this->*side.setScheme)(authentication->method());
    } else if (head) {
        // When an answer resumes the request and no header is at hand, the object simply keeps the
        // state it had.
        authentication->receive(*head);
    }
    (this->*side.setRealm)({});
    // The realm was cleared just above, so one from an earlier challenge cannot filter the
    // searches below. For schemes that need an account domain it stays unset, and records of any
    // realm can match.
    if (!authentication->requiresAccountDomain())
        (this->*side.setRealm)(authentication->realm());

    ns::Error invalid;
    if (!authentication->isValid(&invalid)) {
        // A refused object is not used again; the next pass creates a new one from a challenge.
        authentication = nullptr;
        // Only a bad user name or password can be mended by other credentials. Any other error
        // ends the request.
        if (invalid.domain() == net::kCFErrorDomainCFNetworkHTTP
            && (invalid.code() == net::kCFStreamErrorHTTPAuthenticationBadUserName
                || invalid.code() == net::kCFStreamErrorHTTPAuthenticationBadPassword)) {
            std::unique_lock delegateLock(s.delegateAuthenticationLock);
            // The refused credentials must go before the search below, which could otherwise
            // return them at once. Clearing the member also sends the next pass through the search
            // and not into a repeat of the same attempt.
            side.removeFromSessionStore(credentials);
            credentials = nullptr;
            if (m_error || m_cancelled)
                return;
            // The answer to come makes a new authentication object from this challenge.
            m_refusedChallenge = head;
            cancelLoad();
            if (useSessionPersistence()) {
                // The record's own authentication object is applied directly, because this
                // request's was dropped above and applyCredentials would return false without one.
                if (auto record = (this->*side.findSessionCredentials)(); record && record->authentication
                    && record->credentials && record->authentication->apply(*record->credentials, *m_request)) {
                    delegateLock.unlock();
                    startRequest();
                    return;
                }
            }
            m_lastActivityTime.reset();
            // The request waits for the delegate or the dialog.
            if (handOverForCredentials(side))
                return;
            // Nobody can be asked, so no answer will come to use the kept challenge.
            m_refusedChallenge.reset();
            delegateLock.unlock();
            failWithError(s.authenticationError);
            return;
        }
        cancelLoad();
        failWithError(s.authenticationError);
        return;
    }

    cancelLoad();
    if (credentials) {
        bool ntlm = isNTLM((this->*side.scheme)());
        // Credentials in use are sent again, for NTLM at most once more. The first apply makes the
        // count 1, so the next challenge passes the test and raises it to 2; a further challenge
        // then ends in an authentication error. If the second apply itself fails, the count is 2
        // as well and the error is the same. Other schemes have no such limit here.
        if ((!ntlm || this->*side.retryCount <= 1) && (this->*side.applyCredentials)(credentials))
            startRequest();
        else if (ntlm && this->*side.retryCount == 2)
            failWithError(s.authenticationError);
        else
            failToApply(side.applyFailure);
        return;
    }
    if (side.failsWithoutUserNameAndPassword && !authentication->requiresUserNameAndPassword()) {
        failWithError(s.authenticationError);
        return;
    }
    // The lock is shared by all requests, so one at a time searches for credentials or asks for
    // them. A request that had to wait here can then find in the session store what another has
    // just stored.
    std::unique_lock delegateLock(s.delegateAuthenticationLock);
    if (m_error || m_cancelled)
        return;
    if (useSessionPersistence()) {
        // If applying fails, applyCredentials has already removed the record, and the search goes
        // on to the other sources.
        if (auto record = (this->*side.findSessionCredentials)();
            record && record->credentials && (this->*side.applyCredentials)(record->credentials)) {
            delegateLock.unlock();
            startRequest();
            return;
        }
    }
    auto found = (this->*side.findCredentials)();
    if (!found) {
        // The question is put while the lock is still held, but the lock is released before
        // failing or starting the request, so other requests are not held up by that work.
        bool handedOver = handOverForCredentials(side);
        delegateLock.unlock();
        if (!handedOver)
            failWithError(s.authenticationError);
        return;
    }
    bool applied = (this->*side.applyCredentials)(found);
    delegateLock.unlock();
    if (applied)
        startRequest();
    else
        failToApply(side.applyFailure);
}
