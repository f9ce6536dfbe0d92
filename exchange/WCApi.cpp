/*
 * Exchanges records with the messenger application. Going out, sendReq and sendResp pack an object
 * into a record, store it through AppCommunicate under the registered id and only then open the
 * messenger's URL. Coming in, a URL merely announces a record: receive reads and decodes it
 * without touching shared state, and deliver updates that state and calls the delegate, either in
 * one go or split between a queue and the main thread. The id set by registerApp is passed to
 * every one of these steps, and the conversation account of the last delivered record goes out
 * with the next one sent.
 */
#include "exchange/WCApi.h"

#include "exchange/AppCommunicate.h"
#include "exchange/WCApiRegister.h"
#include "exchange/WeChatApiUtil.h"
#include "ns/OperationQueue.h"
#include "ns/String.h"
#include "ui/URLRouter.h"

namespace {

// Empty until registerApp is given an id; it stays set even when the registration itself answers
// false.
std::optional<std::string> s_appID;
// Replaced by each delivered record, also by one that has no account, and cleared once a record is
// stored or openWCApp is called.
std::optional<std::string> s_conversationAccount;

bool openWeChat(const std::string& extra)
{
    auto url = WeChatApiUtil::getWeChatUrl(s_appID, extra);
    return url && ui::URLRouter::shared().openURL(*url);
}

} // namespace

bool WCApi::registerApp(const std::optional<std::string>& appID) { return registerApp(appID, std::nullopt); }

bool WCApi::registerApp(const std::optional<std::string>& appID, const std::optional<std::string>& description)
{
    if (!appID)
        return false;
    s_appID = appID;
    return WCApiRegister::registerApp(appID, description);
}

bool WCApi::isWCAppInstalled()
{
    auto url = WeChatApiUtil::getWeChatUrl(s_appID);
    return url && ui::URLRouter::shared().canOpenURL(*url);
}

bool WCApi::isWCAppSupportApi() { return WeChatApiUtil::isWCAppSupportApi(); }

std::string WCApi::getWCAppInstallUrl() { return "http://itunes.apple.com/cn/app/id414478124?mt=8"; }

std::string WCApi::getApiVersion() { return kWCClientVersion; }

bool WCApi::openWCApp()
{
    // Opening the messenger plainly ends the conversation, so a later request does not carry its
    // account.
    s_conversationAccount.reset();
    return openWeChat("");
}

ns::Dictionary WCApi::parseURLParams(const std::string& query)
{
    ns::Dictionary parameters;
    // Only the first "=" splits a part, so "k=a=b" gives k the value "a=b". Percent escapes are
    // left as they are.
    for (auto& part : ns::componentsSeparatedByString(query, "&")) {
        auto equals = part.find('=');
        if (equals == std::string::npos)
            continue;
        parameters.set(part.substr(0, equals), ns::Value(part.substr(equals + 1)));
    }
    return parameters;
}

// What a record left for the application asks, read and decoded on any thread: steps that touch
// no process-wide value.
struct WCApi::Received {
    // What the URL handler finally answers; it can be false although a record was found.
    bool answer { false };
    // Lets deliver tell "no record", which keeps the current account, from a record without an
    // account, which clears it.
    bool hasRecord { false };
    std::optional<std::string> conversationAccount;
    std::shared_ptr<BaseReq> request;
    std::shared_ptr<BaseResp> response;
};

namespace {

// The id comes in as a parameter, not from s_appID, so this can run away from the main thread.
WCApi::Received receive(const std::optional<std::string>& appID)
{
    WCApi::Received received;
    auto record = AppCommunicate::appCommunicateDataForAppID(appID);
    if (!record)
        return received;
    received.hasRecord = true;
    received.conversationAccount = record->conversationAccount;
    switch (record->command()) {
    case WCCommandMediaMessage:
    case WCCommandGetMessage:
    case WCCommandLaunch: {
        auto request = record->dataToReq();
        // The decoded object has to be of the kind the command names. A failed decode gives null,
        // fails the cast too, and leaves the answer false with no request to deliver.
        bool expected = record->command() == WCCommandMediaMessage
            ? bool(std::dynamic_pointer_cast<ShowMessageFromWCReq>(request))
            : record->command() == WCCommandGetMessage ? bool(std::dynamic_pointer_cast<GetMessageFromWCReq>(request))
                                                       : bool(std::dynamic_pointer_cast<LaunchFromWCReq>(request));
        if (expected) {
            received.request = std::move(request);
            received.answer = true;
        }
        break;
    }
    case WCCommandSendMessageResponseOld:
    case WCCommandSendMessageResponse:
        received.response = std::dynamic_pointer_cast<SendMessageToWCResp>(record->dataToResp());
        received.answer = bool(received.response);
        break;
    default:
        // Any other command counts as handled, though the delegate hears nothing of it.
        received.answer = true;
        break;
    }
    return received;
}

// On the main thread: the conversation account and the delegate's call.
bool deliver(const WCApi::Received& received, WCApiDelegate& delegate)
{
    if (!received.hasRecord)
        return false;
    // Set before the delegate is called, so that a sendResp made inside onReq already carries this
    // record's account.
    s_conversationAccount = received.conversationAccount;
    if (received.request && delegate.respondsToOnReq())
        delegate.onReq(received.request);
    if (received.response && delegate.respondsToOnResp())
        delegate.onResp(received.response);
    // The answer tells how the record decoded, not whether the delegate took it.
    return received.answer;
}

} // namespace

bool WCApi::handleOpenURL(const std::string& url, WCApiDelegate* delegate)
{
    if (!delegate || !WeChatApiUtil::isAppOpenUrl(url, s_appID))
        return false;
    return deliver(receive(s_appID), *delegate);
}

void WCApi::handleOpenURLInBackground(const std::string& url, std::shared_ptr<WCApiDelegate> delegate,
    const std::shared_ptr<ns::OperationQueue>& queue, std::function<void(bool)> done)
{
    if (!delegate || !queue || !WeChatApiUtil::isAppOpenUrl(url, s_appID)) {
        // This refusal calls `done` before the function returns, not on a later turn.
        if (done)
            done(false);
        return;
    }
    // The system version is asked on the main thread, where the device's description is read.
    (void)WeChatApiUtil::isiOS7plus();
    auto main = ns::OperationQueue::main();
    // The id is copied now, so a registerApp made while the read is queued does not change which
    // record is read. The captured pointer keeps the delegate alive until it has been called.
    queue->addOperation([appID = s_appID, delegate = std::move(delegate), done = std::move(done), main] {
        auto received = std::make_shared<Received>(receive(appID));
        main->addOperation([received, delegate, done] {
            bool answer = deliver(*received, *delegate);
            if (done)
                done(answer);
        });
    });
}

bool WCApi::sendReq(const std::shared_ptr<BaseReq>& request)
{
    if (!request)
        return false;
    auto record = std::make_shared<AppCommunicateData>();
    record->conversationAccount = s_conversationAccount;
    if (!record->reqToData(request))
        return false;
    if (!AppCommunicate::setAppCommunicateData(record, s_appID))
        return false;
    // Cleared only after the record is stored: a failed conversion or store keeps the account for
    // another try, but a failure to open the URL does not.
    s_conversationAccount.reset();
    return openWeChat("sendreq/?");
}

bool WCApi::sendResp(const std::shared_ptr<BaseResp>& response)
{
    if (!response)
        return false;
    auto record = std::make_shared<AppCommunicateData>();
    record->conversationAccount = s_conversationAccount;
    record->returnFromApp = true;
    // The error code is set on the record directly, before respToData adds the response.
    record->result = response->errCode;
    if (!record->respToData(response))
        return false;
    if (!AppCommunicate::setAppCommunicateData(record, s_appID))
        return false;
    s_conversationAccount.reset();
    return openWeChat("sendresp/?");
}

std::optional<std::string> WCApi::registeredAppIDForTesting() { return s_appID; }

std::optional<std::string> WCApi::conversationAccountForTesting() { return s_conversationAccount; }

void WCApi::resetForTesting()
{
    // Clears the two values here; what registerApp passed on to WCApiRegister is not undone.
    s_appID.reset();
    s_conversationAccount.reset();
}
