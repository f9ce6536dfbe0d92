#pragma once

#include "exchange/WCApiObject.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ns {
class OperationQueue;
}

// Receives the messenger's requests and answers. Both are optional: an implementation that does
// not override one is never called with it.
class WCApiDelegate {
public:
    virtual ~WCApiDelegate() = default;
    virtual bool respondsToOnReq() const { return false; }
    virtual bool respondsToOnResp() const { return false; }
    virtual void onReq(const std::shared_ptr<BaseReq>&) { }
    virtual void onResp(const std::shared_ptr<BaseResp>&) { }
};

// The client interface to the messenger application on the same device: requests and answers
// travel as records on the shared pasteboards, followed by opening the other application's URL.
// Class methods over two process-wide values (the registered application id and the conversation
// account of the last record received). Main thread only; every entry answers false on failure.
class WCApi {
public:
    static bool registerApp(const std::optional<std::string>& appID);
    static bool registerApp(const std::optional<std::string>& appID, const std::optional<std::string>& description);
    static bool isWCAppInstalled();
    static bool isWCAppSupportApi();
    static std::string getWCAppInstallUrl();
    static std::string getApiVersion();
    static bool openWCApp();
    // "a=1&b=2" as {a: 1, b: 2}; a part without "=" is skipped.
    static ns::Dictionary parseURLParams(const std::string& query);

    static bool handleOpenURL(const std::string& url, WCApiDelegate*);
    // The same, with the record (up to its bound of several megabytes) read from the pasteboard and
    // decoded on `queue`: the delegate hears on the main thread, and `done` then has the answer. A
    // URL of another scheme is answered at once, leaving any record where it is.
    static void handleOpenURLInBackground(const std::string& url, std::shared_ptr<WCApiDelegate>,
        const std::shared_ptr<ns::OperationQueue>& queue, std::function<void(bool)> done = {});
    static bool sendReq(const std::shared_ptr<BaseReq>&);
    static bool sendResp(const std::shared_ptr<BaseResp>&);

    static std::optional<std::string> registeredAppIDForTesting();
    struct Received;
    static std::optional<std::string> conversationAccountForTesting();
    static void resetForTesting();
};
