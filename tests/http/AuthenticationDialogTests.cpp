#include "HTTPTestSupport.h"
#include "LocalServers.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "http/HTAuthenticationDialog.h"
#include "http/HTRequest.h"
#include "net/ProxyConfiguration.h"
#include "ns/Format.h"
#include "ns/Sandbox.h"
#include "support/TestSupport.h"
#include "ui/BarItems.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

using servers::Apache;

namespace {

class AuthenticationDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device root and the device are the process's: put back when the test ends, before
        // the folder goes.
        deviceRoot.emplace(ns::Sandbox::deviceRoot, ns::Sandbox::setDeviceRoot, folder.path().string());
        device.emplace([] { return dev::Device::current(); }, dev::Device::setCurrentForTesting,
            dev::Device::defaults(dev::UserInterfaceIdiom::Phone));
        window = ui::Window::create();
        window->makeKeyAndVisible();
        HTAuthenticationDialog::install();
    }
    void TearDown() override
    {
        HTRequest::setAuthenticationDialogPresenter({});
        device.reset();
        deviceRoot.reset();
    }

    std::shared_ptr<HTAuthenticationDialog> waitForDialog(size_t waiting)
    {
        // Requests run on the client's thread and transitions on the system clock: the main run
        // loop turns until the dialog is up.
        EXPECT_TRUE(runMainUntil([&] {
            auto dialog = HTAuthenticationDialog::sharedDialog();
            return dialog && dialog->isAppeared() && HTAuthenticationDialog::waitingRequestCount() == waiting;
        }));
        return HTAuthenticationDialog::sharedDialog();
    }
    // The user's part: types into the form and presses a bar button.
    void answer(HTAuthenticationDialog& dialog, const std::string& user, const std::string& password,
        const char* button, const std::string& domain = {})
    {
        ASSERT_TRUE(dialog.usernameField()->isFirstResponder());
        ASSERT_TRUE(user.empty() || dialog.usernameField()->typeText(user));
        ASSERT_TRUE(dialog.passwordField()->becomeFirstResponder());
        ASSERT_TRUE(password.empty() || dialog.passwordField()->typeText(password));
        if (!domain.empty()) {
            ASSERT_TRUE(dialog.domainField());
            ASSERT_TRUE(dialog.domainField()->becomeFirstResponder());
            ASSERT_TRUE(dialog.domainField()->typeText(domain));
        }
        auto item = dialog.navigationBar()->topItem();
        auto& bar = std::string(button) == "Login" ? item->rightBarButtonItems() : item->leftBarButtonItems();
        ASSERT_FALSE(bar.empty());
        bar.front()->press();
    }
    std::string table(const HTAuthenticationDialog& dialog)
    {
        std::string out = dialog.navigationBar()->topItem()->title() + " | " + dialog.prompt();
        for (int section = 0; section < dialog.numberOfSections(); ++section)
            out += ns::format(" | %d rows, header \"%s\" %g, footer \"%s\" %g", dialog.numberOfRowsInSection(section),
                dialog.titleForHeaderInSection(section).c_str(), dialog.heightForHeaderInSection(section),
                dialog.titleForFooterInSection(section).c_str(), dialog.heightForFooterInSection(section));
        return out;
    }

    test::TempDir folder;
    std::optional<ScopedSetting<std::string>> deviceRoot;
    std::optional<ScopedSetting<dev::Device>> device;
    std::shared_ptr<ui::Window> window;
};

bool ended(const HTRequest& request) { return request.isFinished(); }

} // namespace

// Two requests of one server and realm bring one dialog; Login retries both with the typed
// credentials; a request to another host waits for a dialog of its own, and Cancel fails it.
TEST_F(AuthenticationDialogTest, ServerCredentialsAnswerEveryRequestOfTheRealm)
{
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    auto make = [&](const std::string& url) {
        auto request = HTRequest::requestWithURL(urlOf(url));
        request->shouldPresentAuthenticationDialog = true;
        request->useSessionPersistence = false;
        request->startAsynchronous();
        return request;
    };
    auto first = make(apache->url("/basic/secret.txt"));
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    auto second = make(apache->url("/basic/secret.txt"));
    auto other = make("http://localhost:" + std::to_string(apache->port()) + "/basic/secret.txt");
    ASSERT_TRUE(runMainUntil([&] { return HTAuthenticationDialog::waitingRequestCount() == 2; }));
    EXPECT_EQ(table(*dialog),
        "127.0.0.1 | Login to this secure server. | 2 rows, header \"basic realm\" 30, footer \"Password will be sent "
        "in the "
        "clear.\" 30");
    answer(*dialog, Apache::user(), Apache::password(), "Login");
    ASSERT_TRUE(runMainUntil([&] { return ended(*first) && ended(*second); }));
    for (auto* request : { first.get(), second.get() }) {
        ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
        EXPECT_EQ(request->responseStatusCode(), 200);
        EXPECT_EQ(request->username, Apache::user());
    }
    EXPECT_FALSE(ended(*other));

    auto next = waitForDialog(0);
    ASSERT_TRUE(next);
    EXPECT_NE(next, dialog);
    EXPECT_EQ(next->request(), other);
    EXPECT_EQ(next->navigationBar()->topItem()->title(), "localhost");
    answer(*next, "", "", "Cancel");
    ASSERT_TRUE(runMainUntil([&] { return ended(*other); }));
    ASSERT_TRUE(other->error());
    EXPECT_EQ(other->error()->localizedDescription(), "Authentication needed");
    EXPECT_TRUE(runMainUntil([&] { return !HTAuthenticationDialog::sharedDialog(); }));
}

// A proxy's dialog shows the proxy's realm and warns of Basic in the clear (also for an https
// address behind it); its Login answers only requests waiting on the same proxy.
TEST_F(AuthenticationDialogTest, ProxyCredentialsBelongToTheProxy)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    auto squid = servers::Proxy::startSquid(true);
    auto otherSquid = servers::Proxy::startSquid(true);
    ASSERT_TRUE(squid && otherSquid);
    auto make = [&](uint16_t proxyPort) {
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/proxy-headers")));
        request->proxyHost = "127.0.0.1";
        request->proxyPort = proxyPort;
        request->proxyType = net::kCFProxyTypeHTTP;
        request->useSessionPersistence = false;
        request->startAsynchronous();
        return request;
    };
    auto first = make(squid->port());
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->type(), HTAuthenticationDialog::ProxyCredentials);
    auto second = make(squid->port());
    auto elsewhere = make(otherSquid->port());
    ASSERT_TRUE(runMainUntil([&] { return HTAuthenticationDialog::waitingRequestCount() == 2; }));
    EXPECT_EQ(table(*dialog),
        "127.0.0.1 | Login to this secure proxy server. | 2 rows, header \"veltrane proxy\" 30, footer \"Password will "
        "be "
        "sent in the clear.\" 30");
    auto picture = window->snapshot()->pngData();
    ASSERT_FALSE(picture.isError());
    test::writeFile(std::string(VELTRANE_BINARY_DIR) + "/http-proxy-dialog.png", picture.value().toString());
    answer(*dialog, servers::Proxy::user(), servers::Proxy::password(), "Login");
    ASSERT_TRUE(runMainUntil([&] { return ended(*first) && ended(*second); }));
    for (auto* request : { first.get(), second.get() }) {
        ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
        EXPECT_EQ(request->responseStatusCode(), 200);
    }
    // Squid's log names the typed user for both.
    auto lines = squid->logLinesWith(nginx->url("/proxy-headers"), 4);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](auto& line) { return line.find(servers::Proxy::user()) != std::string::npos; }),
        2);
    EXPECT_FALSE(ended(*elsewhere));
    EXPECT_FALSE(elsewhere->proxyUsername);
    auto next = waitForDialog(0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->request(), elsewhere);
    answer(*next, "", "", "Cancel");
    ASSERT_TRUE(runMainUntil([&] { return ended(*elsewhere); }));
    EXPECT_TRUE(elsewhere->error());
}

// An NTLM challenge adds a section with the domain; the footer, on that last section, says the
// password goes securely, and Login hands the typed domain to the request, which the server checks.
TEST_F(AuthenticationDialogTest, NTLMAsksForTheDomainAndLoginSendsIt)
{
    auto server = servers::ScriptServer::start("ntlm_server.py", { "ada", "LAB", "Pa55word" });
    ASSERT_TRUE(server);
    struct Case {
        const char* domain;
        bool succeeds;
    };
    for (auto c : { Case { "LAB", true }, Case { "LABS", false } }) {
        SCOPED_TRACE(c.domain);
        HTRequest::clearSession();
        auto request = HTRequest::requestWithURL(urlOf(server->url("/private")));
        request->shouldPresentAuthenticationDialog = true;
        request->useSessionPersistence = false;
        request->startAsynchronous();
        auto dialog = waitForDialog(0);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(table(*dialog),
            "127.0.0.1 | Login to this secure server. | 2 rows, header \"\" 30, footer \"\" 0 | 1 rows, header \"\" 0, "
            "footer \"Password will be sent securely.\" 30");
        ASSERT_TRUE(dialog->domainField());
        EXPECT_EQ(dialog->domainField()->placeholder(), "Domain");
        answer(*dialog, "ada", "Pa55word", "Login", c.domain);
        auto askedAgain = [&] {
            auto shown = HTAuthenticationDialog::sharedDialog();
            return shown && shown != dialog && shown->isAppeared();
        };
        ASSERT_TRUE(runMainUntil([&] { return ended(*request) || askedAgain(); }));
        EXPECT_EQ(request->domain, c.domain);
        if (c.succeeds) {
            ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
            EXPECT_EQ(body(*request), "hello LAB\\ada");
        } else {
            // The server refuses the wrong domain; the request then asks again, and Cancel ends it.
            if (!ended(*request)) {
                auto again = HTAuthenticationDialog::sharedDialog();
                answer(*again, "", "", "Cancel");
                ASSERT_TRUE(runMainUntil([&] { return ended(*request); }));
            }
            EXPECT_TRUE(request->error());
            EXPECT_NE(body(*request), "hello LAB\\ada");
        }
        EXPECT_TRUE(runMainUntil([&] { return !HTAuthenticationDialog::sharedDialog(); }));
    }
}

// On the pad the realm's header is taller; the dialog is drawn there too (http-dialog-pad.png).
TEST_F(AuthenticationDialogTest, OnThePadTheRealmHeaderIsTaller)
{
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    window = ui::Window::create();
    window->makeKeyAndVisible();
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    auto request = HTRequest::requestWithURL(urlOf(apache->url("/basic/secret.txt")));
    request->shouldPresentAuthenticationDialog = true;
    request->useSessionPersistence = false;
    request->startAsynchronous();
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(table(*dialog),
        "127.0.0.1 | Login to this secure server. | 2 rows, header \"basic realm\" 54, footer \"Password will be sent "
        "in the clear.\" 30");
    // The form sheet is narrower than the window: the texts and fields keep their margins in it.
    auto sheet = dialog->view()->convertRect(dialog->view()->bounds(), nullptr);
    EXPECT_LT(sheet.width(), window->bounds().width());
    for (ui::View* part :
        { static_cast<ui::View*>(dialog->usernameField()), static_cast<ui::View*>(dialog->passwordField()) }) {
        auto frame = part->convertRect(part->bounds(), nullptr);
        EXPECT_EQ(frame.x() - sheet.x(), 20);
        EXPECT_EQ(sheet.maxX() - frame.maxX(), 20);
    }
    auto picture = window->snapshot()->pngData();
    ASSERT_FALSE(picture.isError());
    test::writeFile(std::string(VELTRANE_BINARY_DIR) + "/http-dialog-pad.png", picture.value().toString());
    answer(*dialog, "", "", "Cancel");
    ASSERT_TRUE(runMainUntil([&] { return ended(*request); }));
    EXPECT_TRUE(request->error());
}
