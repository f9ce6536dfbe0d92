#include "dev/WebResourceNetworkLoader.h"
#include "ns/Format.h"
#include "support/ScriptServer.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/TextField.h"
#include "ui/WebView.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

const char* typeName(ui::WebViewNavigationType type)
{
    switch (type) {
    case ui::WebViewNavigationType::LinkClicked:
        return "link";
    case ui::WebViewNavigationType::FormSubmitted:
        return "form";
    case ui::WebViewNavigationType::BackForward:
        return "backforward";
    case ui::WebViewNavigationType::Reload:
        return "reload";
    case ui::WebViewNavigationType::FormResubmitted:
        return "resubmit";
    case ui::WebViewNavigationType::Other:
        return "other";
    }
    return "?";
}

// Writes down what the web view asks and tells, one line an event; refuses the path `refuse`.
class WebRecorder : public ui::WebViewDelegate {
public:
    bool webViewShouldStartLoad(ui::WebView&, const ui::WebRequest& request, ui::WebViewNavigationType type) override
    {
        events.push_back(
            ns::format("should %s %s %s", typeName(type), request.HTTPMethod.c_str(), path(request.URL).c_str()));
        return path(request.URL) != refuse;
    }
    void webViewDidStartLoad(ui::WebView& view) override
    {
        events.push_back("start");
        loadingAtStart = view.isLoading();
    }
    void webViewDidFinishLoad(ui::WebView&) override
    {
        events.push_back("finish");
        ++ends;
    }
    void webViewDidFailLoad(ui::WebView&, const ns::Error& error) override
    {
        events.push_back(ns::format("fail %s %d", error.domain().c_str(), int(error.code())));
        ++ends;
    }
    std::string path(const std::string& url) const { return url.starts_with(base) ? url.substr(base.size()) : url; }

    std::string base;
    std::string refuse;
    std::vector<std::string> events;
    int ends { 0 };
    bool loadingAtStart { false };
};

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.isRunning());
        dev::WebResourceNetworkLoader::install();
        view = ui::WebView::create({ 0, 0, 320, 480 });
        recorder = std::make_shared<WebRecorder>();
        recorder->base = server.url("");
        view->setDelegate(recorder);
    }

    // Runs the main run loop until the load under way has ended (one more finish or failure).
    void waitForEnd()
    {
        int ends = recorder->ends;
        ASSERT_TRUE(environment.runUntil([&] { return recorder->ends > ends; }));
    }
    void load(const std::string& path)
    {
        view->loadRequest(ui::WebRequest::requestWithURL(server.url(path)));
        waitForEnd();
    }
    std::vector<std::string> takeEvents() { return std::exchange(recorder->events, {}); }
    // The requests the server logged since the last call. The log is only read on from where the
    // last call stopped, never emptied: a line the server appends meanwhile is kept for the next call.
    std::vector<std::string> fetched()
    {
        std::vector<std::string> lines;
        std::ifstream in(log, std::ios::binary);
        in.seekg(logRead);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        logRead += std::streamoff(start);
        return lines;
    }

    test::TempDir folder;
    std::string log { (folder / "requests.log").string() };
    std::streamoff logRead { 0 };
    test::ScriptServer server { "tests/dev/web_server.py", { log } };
    ns::TestEnvironment environment;
    std::shared_ptr<ui::WebView> view;
    std::shared_ptr<WebRecorder> recorder;
};

using Events = std::vector<std::string>;

} // namespace

// The title and the links of a page, against Python's html.parser reading the same page and
// urllib.parse.urljoin resolving each link against the page's address.
TEST_F(WebViewTest, ReadsTitleAndLinksAsPythonDoes)
{
    load("/start");
    EXPECT_EQ(takeEvents(), (Events { "should other GET /start", "start", "finish" }));
    EXPECT_TRUE(recorder->loadingAtStart);
    EXPECT_FALSE(view->isLoading());

    std::string expected = test::python(R"(
import html.parser, sys, urllib.parse, urllib.request
url = sys.argv[1]
page = urllib.request.urlopen(url).read().decode('utf-8')
class Reader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.title, self.in_title, self.href, self.text, self.links = '', False, None, '', []
    def handle_starttag(self, tag, attrs):
        if tag == 'title': self.in_title = True
        if tag == 'a': self.href, self.text = dict(attrs).get('href'), ''
    def handle_endtag(self, tag):
        if tag == 'title': self.in_title = False
        if tag == 'a' and self.href is not None:
            self.links.append((' '.join(self.text.split()), urllib.parse.urljoin(url, self.href.strip())))
            self.href = None
    def handle_data(self, data):
        if self.in_title: self.title += data
        if self.href is not None: self.text += data
reader = Reader()
reader.feed(page)
print(' '.join(reader.title.split()))
for text, link in reader.links: print(text + '|' + link)
)",
        { server.url("/start") });
    std::string actual = view->stringByEvaluatingJavaScriptFromString("document.title") + "\n";
    for (auto& link : view->links())
        actual += link.text + "|" + link.URL + "\n";
    EXPECT_EQ(actual, expected);
    // The fetch of the oracle is not the view's.
    fetched();

    EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString(" document.title; "), "Start & Welcome page");
    EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.body.innerHTML"), "");
    // Scripts and styles are not text of the page; references are decoded.
    auto text = view->document().text();
    EXPECT_NE(text.find("Hello there\nSome bold text <here> \u00e9\u4e2d.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("color"), std::string::npos);
    EXPECT_EQ(text.find("not run"), std::string::npos);
    EXPECT_EQ(text.find("Hidden"), std::string::npos);
}

// Links, back, forward and reload: what the delegate is asked, the history's buttons, the address
// after a redirect (every hop asked before it is fetched).
TEST_F(WebViewTest, HistoryAndRedirects)
{
    load("/start");
    EXPECT_FALSE(view->canGoBack());
    takeEvents();
    fetched();

    ASSERT_TRUE(view->tapElement("Second page"));
    waitForEnd();
    EXPECT_EQ(takeEvents(), (Events { "should link GET /page2", "start", "finish" }));
    EXPECT_EQ(view->request()->URL, server.url("/page2"));
    EXPECT_TRUE(view->canGoBack());
    EXPECT_FALSE(view->canGoForward());

    view->goBack();
    waitForEnd();
    EXPECT_EQ(takeEvents(), (Events { "should backforward GET /start", "start", "finish" }));
    EXPECT_FALSE(view->canGoBack());
    EXPECT_TRUE(view->canGoForward());

    ASSERT_TRUE(view->tapElement("Redirected"));
    waitForEnd();
    EXPECT_EQ(
        takeEvents(), (Events { "should link GET /redirect?to=/page2", "start", "should other GET /page2", "finish" }));
    EXPECT_EQ(view->request()->URL, server.url("/page2"));
    EXPECT_EQ(view->documentTitle(), "Page2");
    // A new page drops the forward history.
    EXPECT_FALSE(view->canGoForward());
    EXPECT_TRUE(view->canGoBack());

    view->reload();
    waitForEnd();
    EXPECT_EQ(takeEvents(), (Events { "should reload GET /page2", "start", "finish" }));
    EXPECT_EQ(
        fetched(), (Events { "GET /page2", "GET /start", "GET /redirect?to=/page2", "GET /page2", "GET /page2" }));
}

// A refused navigation or redirect is never fetched; the page shown stays.
TEST_F(WebViewTest, RefusedNavigationsAreNotFetched)
{
    recorder->refuse = "/page3";
    view->loadRequest(ui::WebRequest::requestWithURL(server.url("/page3")));
    environment.runUntilIdle();
    EXPECT_EQ(takeEvents(), (Events { "should other GET /page3" }));
    EXPECT_FALSE(view->isLoading());

    load("/start");
    takeEvents();
    recorder->refuse = "/secret";
    ASSERT_TRUE(view->tapElement("Refused"));
    waitForEnd();
    EXPECT_EQ(takeEvents(),
        (Events { "should link GET /redirect?to=/secret", "start", "should other GET /secret",
            "fail WebKitErrorDomain 102" }));
    EXPECT_EQ(fetched(), (Events { "GET /start", "GET /redirect?to=/secret" }));
    EXPECT_EQ(view->request()->URL, server.url("/start"));
    EXPECT_EQ(view->documentTitle(), "Start & Welcome page");
    EXPECT_FALSE(view->isLoading());
}

// Forms: the POST body and the GET query the server decodes (urllib.parse.parse_qs) are the
// fields as typed, the hidden ones, a ticked box and the pressed button; a POST answered by a
// redirect lands on a GET of the new address.
TEST_F(WebViewTest, SubmitsFormsAsTyped)
{
    load("/form");
    takeEvents();
    ASSERT_TRUE(view->setValueForField("user", "Zo\u00eb & co=1+2"));
    // Typing into the page's field is the same as setting it.
    ui::TextField* password = nullptr;
    std::function<void(const ui::View&)> find = [&](const ui::View& v) {
        for (auto& sub : v.subviews()) {
            if (auto* field = dynamic_cast<ui::TextField*>(sub.get()); field && field->placeholder() == "Password")
                password = field;
            find(*sub);
        }
    };
    find(*view);
    ASSERT_TRUE(password);
    EXPECT_TRUE(password->isSecureTextEntry());
    password->setText("p%w d");
    ASSERT_TRUE(view->tapElement("Sign in"));
    waitForEnd();
    EXPECT_EQ(takeEvents(), (Events { "should form POST /submit?from=form", "start", "finish" }));
    EXPECT_EQ(view->documentTitle(), "Got");
    EXPECT_EQ(view->document().items.at(0).text,
        R"({"form": {"go": ["Sign in"], "pass": ["p%w d"], "remember": ["on"], "token": ["t&1"], "user": ["Zoë & co=1+2"]}, )"
        R"("query": "from=form", "type": "application/x-www-form-urlencoded"})");

    view->goBack();
    waitForEnd();
    takeEvents();
    ASSERT_TRUE(view->setValueForField("q", "two words"));
    ASSERT_TRUE(view->tapElement("Search"));
    waitForEnd();
    EXPECT_EQ(takeEvents(), (Events { "should form GET /submit?q=two+words", "start", "finish" }));
    EXPECT_EQ(view->document().items.at(0).text, R"({"q": ["two words"]})");

    view->goBack();
    waitForEnd();
    takeEvents();
    ASSERT_TRUE(view->tapElement("Post and move"));
    waitForEnd();
    EXPECT_EQ(takeEvents(),
        (Events { "should form POST /postredirect", "start", "should other GET /page2?after=post", "finish" }));
    EXPECT_EQ(view->request()->URL, server.url("/page2?after=post"));
    EXPECT_EQ(view->request()->HTTPMethod, "GET");
    // Going back to the page a POST made asks as a resubmission.
    view->goBack();
    waitForEnd();
    view->goForward();
    waitForEnd();
    auto events = takeEvents();
    EXPECT_EQ(events.at(3), "should backforward GET /page2?after=post");
}

// Error pages are pages; no answer, an address it does not load, a stop and a time-out fail.
TEST_F(WebViewTest, ErrorPagesFinishAndFailuresFail)
{
    load("/start");
    takeEvents();
    ASSERT_TRUE(view->tapElement("Broken"));
    waitForEnd();
    EXPECT_EQ(takeEvents(), (Events { "should link GET /error", "start", "finish" }));
    EXPECT_EQ(view->documentTitle(), "Server trouble");

    ASSERT_TRUE(view->tapElement("try later") == false);
    view->goBack();
    waitForEnd();
    takeEvents();
    ASSERT_TRUE(view->tapElement("Reset"));
    waitForEnd();
    auto events = takeEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[2].starts_with("fail ")) << events[2];
    // The page shown stays.
    EXPECT_EQ(view->documentTitle(), "Start & Welcome page");

    for (auto* name : { "Mail", "File" }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(view->tapElement(name));
        waitForEnd();
        events = takeEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], "fail NSURLErrorDomain -1002");
    }
    EXPECT_EQ(fetched(), (Events { "GET /start", "GET /error", "GET /start", "GET /reset" }));

    ASSERT_TRUE(view->tapElement("Slow"));
    ASSERT_TRUE(environment.runUntil([&] { return fetched() == Events { "GET /slow" }; }));
    EXPECT_TRUE(view->isLoading());
    view->stopLoading();
    EXPECT_FALSE(view->isLoading());
    EXPECT_EQ(takeEvents(), (Events { "should link GET /slow", "start", "fail NSURLErrorDomain -999" }));
    environment.runUntilIdle();
    EXPECT_TRUE(takeEvents().empty());

    auto slow = ui::WebRequest::requestWithURL(server.url("/slow"));
    slow.timeoutInterval = 5;
    view->loadRequest(slow);
    ASSERT_TRUE(environment.runUntil([&] { return fetched() == Events { "GET /slow" }; }));
    environment.advance(6);
    EXPECT_EQ(takeEvents(), (Events { "should other GET /slow", "start", "fail NSURLErrorDomain -1001" }));
    EXPECT_EQ(view->documentTitle(), "Start & Welcome page");
}

// Plain text shows as its lines; a page in another charset is read in it.
TEST_F(WebViewTest, ReadsPlainTextAndDeclaredCharsets)
{
    load("/plain");
    EXPECT_EQ(view->document().text(), "first line\nsecond line\n");
    load("/latin1");
    EXPECT_EQ(view->documentTitle(), "Caf\u00e9");
}

// Hostile markup: nothing breaks, and what can be read is read.
TEST(WebDocument, HostileMarkup)
{
    struct Case {
        std::string html;
        std::string title;
        std::string text;
    };
    const Case cases[] = {
        { "", "", "" },
        { "<", "", "<\n" },
        { "<title>unclosed", "unclosed", "" },
        { "<title>a</title><title>b</title>x", "a", "x\n" },
        { "<a href=x>link<a href=y>next</a>", "", "link\nnext\n" },
        { "<p>&#0;&#xD800;&#99999999;&bogus;&amp", "", "\ufffd\ufffd\ufffd&bogus;&amp\n" },
        { "<script>if (a < b) { '</p>' }</script>after", "", "after\n" },
        { "<SCRIPT>x</SCRIPT >ok", "", "ok\n" },
        { "<!-- unclosed comment <p>gone", "", "" },
        { "<div <p>>x", "", ">x\n" },
        { "\xff\xfe<p>bad\xc3</p>", "", "\ufffd\ufffd\nbad\ufffd\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.html);
        auto document = ui::WebDocument::parseHTML(c.html);
        EXPECT_EQ(document.title, c.title);
        EXPECT_EQ(document.text(), c.text);
    }
    std::string many;
    for (int i = 0; i < 30000; ++i)
        many += "<p>x</p>";
    EXPECT_EQ(ui::WebDocument::parseHTML(many).items.size(), ui::WebDocument::kMaximumItems);
}

// Pages are bounded like every other load: one that announces more than the browser takes is refused
// from its head, before the server could send the cap's worth, and one that never ends ends at the
// deadline however steadily its bytes come.
TEST_F(WebViewTest, EndlessPagesEndWithinTheLoadBounds)
{
    view->loadRequest(ui::WebRequest::requestWithURL(server.url("/endless")));
    waitForEnd();
    EXPECT_EQ(takeEvents(), (Events { "should other GET /endless", "start", "fail NSURLErrorDomain -1103" }));
    uint64_t sent = 0;
    ASSERT_TRUE(environment.runUntil([&] {
        for (auto& line : fetched()) {
            if (line.starts_with("SENT /endless "))
                sent = std::stoull(line.substr(14)) + 1;
        }
        return sent > 0;
    }));
    EXPECT_LT(sent, dev::WebResourceNetworkLoader::kMaximumPageSize);

    view->loadRequest(ui::WebRequest::requestWithURL(server.url("/trickle")));
    ASSERT_TRUE(environment.runUntil([&] {
        auto lines = fetched();
        return std::find(lines.begin(), lines.end(), "GET /trickle") != lines.end();
    }));
    EXPECT_TRUE(view->isLoading());
    environment.advance(dev::WebResourceNetworkLoader::kDeadline.count() + 1);
    ASSERT_TRUE(environment.runUntil([&] { return !view->isLoading(); }));
    EXPECT_EQ(takeEvents(), (Events { "should other GET /trickle", "start", "fail NSURLErrorDomain -1001" }));
}
