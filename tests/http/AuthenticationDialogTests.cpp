#include "HTTPTestSupport.h"
#include "LocalServers.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "http/HTAuthenticationDialog.h"
#include "http/HTRequest.h"
#include "net/ProxyConfiguration.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/Sandbox.h"
#include "support/RegionGuard.h"
#include "support/TestSupport.h"
#include "ui/Animation.h"
#include "ui/Application.h"
#include "ui/BarItems.h"
#include "ui/DeviceOrientation.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/ScreenTaps.h"
#include "ui/SystemNotifications.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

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
    }
    void TearDown() override
    {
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
        // The screen is laid out before anyone sees it.
        window->layoutIfNeeded();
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

    // A request the server challenges, allowed to show the dialog.
    std::shared_ptr<HTRequest> challenged(const std::string& url)
    {
        auto request = HTRequest::requestWithURL(urlOf(url));
        request->setShouldPresentAuthenticationDialog(true);
        request->setUseSessionPersistence(false);
        request->startAsynchronous();
        return request;
    }

    // A request through the local proxy at `proxyPort`, started.
    std::shared_ptr<HTRequest> throughProxy(const std::string& url, uint16_t proxyPort, bool sessionPersistence)
    {
        auto request = HTRequest::requestWithURL(urlOf(url));
        request->setProxyHost("127.0.0.1");
        request->setProxyPort(proxyPort);
        request->setProxyType(net::kCFProxyTypeHTTP);
        request->setUseSessionPersistence(sessionPersistence);
        request->startAsynchronous();
        return request;
    }

    // Each request went through with the proxy's answer: squid's log names the typed user once for
    // each.
    static void expectAnsweredWithTheTypedUser(
        const std::vector<std::shared_ptr<HTRequest>>& requests, servers::Proxy& squid, const std::string& url)
    {
        for (auto& request : requests) {
            ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
            EXPECT_EQ(request->responseStatusCode(), 200);
        }
        auto lines = squid.logLinesWith(url, 2 * requests.size());
        EXPECT_EQ(size_t(std::count_if(lines.begin(), lines.end(),
                      [](auto& line) { return line.find(servers::Proxy::user()) != std::string::npos; })),
            requests.size());
    }

    test::TempDir folder;
    std::optional<ScopedSetting<std::string>> deviceRoot;
    std::optional<ScopedSetting<dev::Device>> device;
    std::shared_ptr<ui::Window> window;
};

bool ended(const HTRequest& request) { return request.isFinished(); }

std::string describe(const cg::Rect& rect)
{
    return ns::format("(%g %g; %g %g)", rect.x(), rect.y(), rect.width(), rect.height());
}

// Where a person sees the view: its bounds in the window's coordinates, through every transform.
cg::Rect onScreen(ui::View& view) { return view.convertRect(view.bounds(), nullptr); }

testing::AssertionResult sameRect(const cg::Rect& actual, const cg::Rect& expected)
{
    constexpr double slack = 1e-6;
    if (std::abs(actual.x() - expected.x()) < slack && std::abs(actual.y() - expected.y()) < slack
        && std::abs(actual.width() - expected.width()) < slack && std::abs(actual.height() - expected.height()) < slack)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << describe(actual) << ", expected " << describe(expected);
}

testing::AssertionResult inside(const cg::Rect& inner, const cg::Rect& outer)
{
    constexpr double slack = 1e-6;
    if (inner.minX() >= outer.minX() - slack && inner.minY() >= outer.minY() - slack
        && inner.maxX() <= outer.maxX() + slack && inner.maxY() <= outer.maxY() + slack)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << describe(inner) << " reaches out of " << describe(outer);
}

} // namespace

// The dialog speaks the device's language: beside the platform's Cancel, its prompt, its note, its
// Login button and its fields' placeholders read as a person of that language reads them, and its
// Login answers in either.
TEST_F(AuthenticationDialogTest, SpeaksTheDevicesLanguage)
{
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    struct Case {
        const char* language;
        const char* cancel;
        const char* login;
        const char* prompt;
        const char* note;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        { "en", "Cancel", "Login", "Login to this secure server.", "Password will be sent in the clear.", "User",
            "Password" },
        { "zh-Hans", "取消", "登录", "登录到此安全服务器。", "密码将以明文发送。", "用户名", "密码" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.language);
        test::RegionGuard region;
        ns::Bundle::setPreferredLanguages({ c.language });
        auto request = challenged(apache->url("/basic/secret.txt"));
        auto dialog = waitForDialog(0);
        ASSERT_TRUE(dialog);
        auto item = dialog->navigationBar()->topItem();
        ASSERT_FALSE(item->leftBarButtonItems().empty());
        ASSERT_FALSE(item->rightBarButtonItems().empty());
        // What the bar shows: the system Cancel has no title of its own, so its button is read.
        std::vector<std::string> barTexts;
        for (auto& view : dialog->navigationBar()->subviews()) {
            for (auto& text : ui::textsOf(*view))
                barTexts.push_back(text);
        }
        EXPECT_NE(std::find(barTexts.begin(), barTexts.end(), c.cancel), barTexts.end());
        EXPECT_NE(std::find(barTexts.begin(), barTexts.end(), c.login), barTexts.end());
        EXPECT_EQ(dialog->prompt(), c.prompt);
        EXPECT_EQ(dialog->titleForFooterInSection(0), c.note);
        EXPECT_EQ(dialog->usernameField()->placeholder(), c.user);
        EXPECT_EQ(dialog->passwordField()->placeholder(), c.password);
        answer(*dialog, Apache::user(), Apache::password(), "Login");
        ASSERT_TRUE(runMainUntil([&] { return ended(*request); }));
        EXPECT_EQ(request->responseStatusCode(), 200);
        EXPECT_TRUE(runMainUntil([&] { return !HTAuthenticationDialog::sharedDialog(); }));
    }
}

// Two requests of one server and realm bring one dialog; Login retries both with the typed
// credentials; a request to another host waits for a dialog of its own, and Cancel fails it.
TEST_F(AuthenticationDialogTest, ServerCredentialsAnswerEveryRequestOfTheRealm)
{
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    auto make = [&](const std::string& url) {
        auto request = HTRequest::requestWithURL(urlOf(url));
        request->setShouldPresentAuthenticationDialog(true);
        request->setUseSessionPersistence(false);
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
        EXPECT_EQ(request->username(), Apache::user());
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
    auto make = [&](uint16_t proxyPort) { return throughProxy(nginx->url("/proxy-headers"), proxyPort, false); };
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
    expectAnsweredWithTheTypedUser({ first, second }, *squid, nginx->url("/proxy-headers"));
    EXPECT_FALSE(ended(*elsewhere));
    EXPECT_FALSE(elsewhere->proxyUsername());
    auto next = waitForDialog(0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->request(), elsewhere);
    answer(*next, "", "", "Cancel");
    ASSERT_TRUE(runMainUntil([&] { return ended(*elsewhere); }));
    EXPECT_TRUE(elsewhere->error());
}

// A second request challenged by the same proxy just as the person presses Login (its turn to ask is
// on its way to the main thread, too late to be among the requests the dialog answers) takes the
// answer just given: the person is not asked again for what they have just typed.
TEST_F(AuthenticationDialogTest, AProxyChallengeArrivingAsLoginIsPressedTakesThatAnswer)
{
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(nginx);
    auto squid = servers::Proxy::startSquid(true);
    ASSERT_TRUE(squid);
    auto make = [&] { return throughProxy(nginx->url("/proxy-headers"), squid->port(), true); };
    auto first = make();
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    auto second = make();
    // The main run loop does not turn here: the second request's ask waits in it.
    for (int i = 0; i < 2000 && !second->isWaitingForCredentials(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(second->isWaitingForCredentials());
    EXPECT_EQ(HTAuthenticationDialog::waitingRequestCount(), 0u);
    answer(*dialog, servers::Proxy::user(), servers::Proxy::password(), "Login");
    bool askedAgain = false;
    ASSERT_TRUE(runMainUntil([&] {
        auto shown = HTAuthenticationDialog::sharedDialog();
        askedAgain = askedAgain || (shown && shown != dialog);
        return ended(*first) && ended(*second);
    })) << (askedAgain ? "a second dialog asks for the same proxy" : "");
    EXPECT_FALSE(askedAgain);
    expectAnsweredWithTheTypedUser({ first, second }, *squid, nginx->url("/proxy-headers"));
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
        request->setShouldPresentAuthenticationDialog(true);
        request->setUseSessionPersistence(false);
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
        EXPECT_EQ(request->domain(), c.domain);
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
    request->setShouldPresentAuthenticationDialog(true);
    request->setUseSessionPersistence(false);
    request->startAsynchronous();
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(table(*dialog),
        "127.0.0.1 | Login to this secure server. | 2 rows, header \"basic realm\" 54, footer \"Password will be sent "
        "in the clear.\" 30");
    // The form sheet is narrower than the window: the rows span it, and the fields keep their
    // margins in them.
    auto sheet = onScreen(*dialog->view());
    EXPECT_LT(sheet.width(), window->bounds().width());
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        auto cell = dialog->tableView()->cellForRow({ 0, row });
        auto* field = dialog->textFieldInRow(row, 0);
        ASSERT_TRUE(cell && field);
        EXPECT_TRUE(sameRect(onScreen(*field), onScreen(*cell).insetBy(10, 10)));
        EXPECT_EQ(onScreen(*field).x() - sheet.x(), 10);
        EXPECT_EQ(sheet.maxX() - onScreen(*field).maxX(), 10);
    }
    // The pad's sheet leaves the keyboard to the system, and never turns itself.
    EXPECT_EQ(dialog->tableView()->contentInset().bottom, 0);
    EXPECT_FALSE(ui::DeviceOrientationNotifications::isGenerating());
    auto picture = window->snapshot()->pngData();
    ASSERT_FALSE(picture.isError());
    test::writeFile(std::string(VELTRANE_BINARY_DIR) + "/http-dialog-pad.png", picture.value().toString());
    answer(*dialog, "", "", "Cancel");
    ASSERT_TRUE(runMainUntil([&] { return ended(*request); }));
    EXPECT_TRUE(request->error());
    EXPECT_TRUE(runMainUntil([&] { return !HTAuthenticationDialog::sharedDialog(); }));
}

// On the phone the form is a grouped table below the bar and its prompt, one field to a row; the
// keyboard that comes up for the user name leaves the table's content and indicators above it;
// the dialog asks the device to tell it when it turns for as long as it lives.
TEST_F(AuthenticationDialogTest, ThePhoneFormIsATableBelowThePromptAndAboveTheKeyboard)
{
    ASSERT_FALSE(ui::DeviceOrientationNotifications::isGenerating());
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    auto request = challenged(apache->url("/basic/secret.txt"));
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    auto& table = dialog->tableView();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->style(), ui::TableViewStyle::Grouped);
    EXPECT_EQ(table->superview(), dialog->view());

    auto bar = dialog->navigationBar()->frame();
    EXPECT_EQ(bar.height(), ui::NavigationBar::Height + ui::NavigationBar::PromptHeight);
    auto& promptLabel = dialog->navigationBar()->promptLabel();
    ASSERT_TRUE(promptLabel);
    EXPECT_FALSE(promptLabel->isHidden());
    EXPECT_EQ(promptLabel->text(), "Login to this secure server.");
    auto bounds = dialog->view()->bounds();
    EXPECT_TRUE(sameRect(table->frame(), { 0, bar.maxY(), bounds.width(), bounds.height() - bar.maxY() }));

    auto dialogOnScreen = onScreen(*dialog->view());
    double above = onScreen(*dialog->navigationBar()).maxY();
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        auto cell = table->cellForRow({ 0, row });
        auto* field = dialog->textFieldInRow(row, 0);
        ASSERT_TRUE(cell && field);
        EXPECT_EQ(field->superview(), cell->contentView());
        EXPECT_EQ(cell->selectionStyle(), ui::TableViewCellSelectionStyle::None);
        EXPECT_TRUE(sameRect(onScreen(*field), onScreen(*cell).insetBy(10, 10)));
        EXPECT_TRUE(inside(onScreen(*field), dialogOnScreen));
        EXPECT_GE(onScreen(*field).minY(), above);
        above = onScreen(*field).maxY();
    }
    EXPECT_EQ(dialog->usernameField()->placeholder(), "User");
    EXPECT_EQ(dialog->passwordField()->placeholder(), "Password");
    EXPECT_TRUE(dialog->passwordField()->isSecureTextEntry());
    EXPECT_FALSE(dialog->domainField());

    ASSERT_TRUE(ui::Keyboard::isVisible());
    double keyboard = ui::Keyboard::frame().height();
    ASSERT_GT(keyboard, 0);
    EXPECT_EQ(table->contentInset().bottom, keyboard);
    EXPECT_EQ(table->scrollIndicatorInsets().bottom, keyboard);

    EXPECT_TRUE(ui::DeviceOrientationNotifications::isGenerating());
    EXPECT_TRUE(dialog->didEnableRotationNotifications());
    answer(*dialog, "", "", "Cancel");
    ASSERT_TRUE(runMainUntil([&] { return ended(*request) && !HTAuthenticationDialog::sharedDialog(); }));
    std::weak_ptr<HTAuthenticationDialog> gone = dialog;
    dialog.reset();
    EXPECT_TRUE(runMainUntil([&] { return gone.expired(); }));
    EXPECT_FALSE(ui::DeviceOrientationNotifications::isGenerating());
}

// When the phone turns, the window takes the turned size (as the runner turns it) and the dialog
// follows it: it covers the window unturned from its top edge, hides the prompt sideways, and keeps
// what was typed in the field being edited, whose text runs across the screen.
TEST_F(AuthenticationDialogTest, ThePhoneDialogFollowsTheTurnedWindow)
{
    auto& application = ui::Application::sharedApplication();
    ScopedSetting<ui::InterfaceOrientation> orientation([&] { return application.statusBarOrientation(); },
        [&](ui::InterfaceOrientation value) { application.setStatusBarOrientation(value); },
        ui::InterfaceOrientation::Portrait);
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    auto request = challenged(apache->url("/basic/secret.txt"));
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(dialog->usernameField()->typeText("ada"));
    auto portrait = window->bounds();

    const ui::InterfaceOrientation turns[] = {
        ui::InterfaceOrientation::LandscapeLeft,
        ui::InterfaceOrientation::LandscapeRight,
        ui::InterfaceOrientation::Portrait,
        ui::InterfaceOrientation::PortraitUpsideDown,
        ui::InterfaceOrientation::LandscapeRight,
        ui::InterfaceOrientation::Portrait,
    };
    for (auto turn : turns) {
        SCOPED_TRACE(int(turn));
        // The device turns: the status bar goes with it, the window takes the turned size, and the
        // device says so to those who asked.
        ASSERT_TRUE(ui::DeviceOrientationNotifications::isGenerating());
        bool sideways = ui::isLandscape(turn);
        application.setStatusBarOrientation(turn);
        window->setFrame(sideways ? cg::Rect { 0, 0, portrait.height(), portrait.width() } : portrait);
        ns::NotificationCenter::defaultCenter().post(ui::UIDeviceOrientationDidChangeNotification);
        window->layoutIfNeeded();

        auto& view = dialog->view();
        EXPECT_TRUE(view->transform().isIdentity());
        EXPECT_TRUE(sameRect(onScreen(*view), window->bounds()));
        EXPECT_EQ(dialog->prompt().empty(), sideways);
        double barHeight = ui::NavigationBar::Height + (sideways ? 0 : ui::NavigationBar::PromptHeight);
        EXPECT_EQ(dialog->navigationBar()->frame().height(), barHeight);
        EXPECT_TRUE(sameRect(dialog->tableView()->frame(),
            { 0, barHeight, view->bounds().width(), view->bounds().height() - barHeight }));

        auto* field = dialog->usernameField();
        ASSERT_TRUE(field);
        EXPECT_EQ(field->text(), "ada");
        EXPECT_TRUE(field->isFirstResponder());
        auto fieldOnScreen = onScreen(*field);
        EXPECT_TRUE(inside(fieldOnScreen, window->bounds()));
        EXPECT_GT(fieldOnScreen.width(), fieldOnScreen.height());
    }
    answer(*dialog, "", "", "Cancel");
    ASSERT_TRUE(runMainUntil([&] { return ended(*request); }));
    EXPECT_TRUE(runMainUntil([&] { return !HTAuthenticationDialog::sharedDialog(); }));
}

// The pad's sheet, placed above the keyboard as soon as it is shown, stays where it is when the pad
// turns from one landscape side to the other.
TEST_F(AuthenticationDialogTest, ThePadSheetStaysPutWhenThePadTurnsOver)
{
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    auto& application = ui::Application::sharedApplication();
    ScopedSetting<ui::InterfaceOrientation> orientation([&] { return application.statusBarOrientation(); },
        [&](ui::InterfaceOrientation value) { application.setStatusBarOrientation(value); },
        ui::InterfaceOrientation::LandscapeLeft);
    window = ui::Window::create();
    auto portrait = window->bounds();
    window->setFrame({ 0, 0, portrait.height(), portrait.width() });
    window->makeKeyAndVisible();
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    auto request = challenged(apache->url("/basic/secret.txt"));
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(ui::Keyboard::isVisible());
    // Where the sheet is once the main run loop has done what is queued so far.
    auto settled = [&] {
        auto done = std::make_shared<bool>(false);
        ns::RunLoop::main()->perform([done] { *done = true; });
        EXPECT_TRUE(runMainUntil([done] { return *done; }));
        window->layoutIfNeeded();
        return onScreen(*dialog->view());
    };
    auto before = settled();
    application.setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
    ui::Keyboard::interfaceDidTurn(ui::InterfaceOrientation::LandscapeLeft);
    EXPECT_TRUE(sameRect(settled(), before));
    answer(*dialog, "", "", "Cancel");
    ASSERT_TRUE(runMainUntil([&] { return ended(*request); }));
    EXPECT_TRUE(runMainUntil([&] { return !HTAuthenticationDialog::sharedDialog(); }));
}

namespace {

// Who shows the dialog: a server area of Apache, or squid in front of nginx.
struct DialogChallenger {
    const char* name;
    bool proxy;
};

void PrintTo(const DialogChallenger& c, std::ostream* os) { *os << c.name; }

class AuthenticationDialogAgain : public AuthenticationDialogTest,
                                  public testing::WithParamInterface<DialogChallenger> {
protected:
    void SetUp() override
    {
        AuthenticationDialogTest::SetUp();
        HTRequest::clearSession();
        if (!GetParam().proxy) {
            apache = Apache::start();
            ASSERT_TRUE(apache);
            user = Apache::user();
            password = Apache::password();
            return;
        }
        nginx = servers::Nginx::start();
        squid = servers::Proxy::startSquid(true);
        ASSERT_TRUE(nginx && squid);
        user = servers::Proxy::user();
        password = servers::Proxy::password();
    }
    std::shared_ptr<HTRequest> start()
    {
        if (apache)
            return challenged(apache->url("/digest/secret.txt"));
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/proxy-headers")));
        request->setProxyHost("127.0.0.1");
        request->setProxyPort(squid->port());
        request->setProxyType(net::kCFProxyTypeHTTP);
        request->setUseSessionPersistence(false);
        request->startAsynchronous();
        return request;
    }
    std::unique_ptr<Apache> apache;
    std::unique_ptr<servers::Nginx> nginx;
    std::unique_ptr<servers::Proxy> squid;
    std::string user, password;
};

} // namespace

// A refused login brings the dialog back, and what is typed into it then is what is sent.
TEST_P(AuthenticationDialogAgain, TheSecondLoginIsSent)
{
    auto request = start();
    auto first = waitForDialog(0);
    ASSERT_TRUE(first);
    answer(*first, user, "not the password", "Login");
    ASSERT_TRUE(runMainUntil([&] {
        auto shown = HTAuthenticationDialog::sharedDialog();
        return ended(*request) || (shown && shown != first && shown->isAppeared());
    }));
    ASSERT_FALSE(ended(*request)) << request->error()->localizedDescription();
    auto second = waitForDialog(0);
    answer(*second, user, password, "Login");
    ASSERT_TRUE(runMainUntil([&] { return ended(*request); }));
    ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
    EXPECT_EQ(request->responseStatusCode(), 200);
    EXPECT_TRUE(runMainUntil([&] { return !HTAuthenticationDialog::sharedDialog(); }));
}

// Cancelling a request whose dialog is up ends the request as cancelled and takes the dialog away;
// nothing is left on screen to answer it.
TEST_P(AuthenticationDialogAgain, CancellingTheRequestClosesItsDialog)
{
    auto request = start();
    auto dialog = waitForDialog(0);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(dialog->usernameField()->typeText(user));
    request->cancel();
    ASSERT_TRUE(runMainUntil([&] { return ended(*request) && !HTAuthenticationDialog::sharedDialog(); }));
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTRequestCancelledErrorType);
    EXPECT_FALSE(dialog->isAppeared());
    EXPECT_EQ(HTAuthenticationDialog::waitingRequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, AuthenticationDialogAgain,
    testing::Values(DialogChallenger { "server", false }, DialogChallenger { "proxy", true }),
    [](const testing::TestParamInfo<DialogChallenger>& info) { return std::string(info.param.name); });
