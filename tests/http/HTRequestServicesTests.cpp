/*
 * Checks the parts of HTRequest and HTFormDataRequest that work without a network: date, base64,
 * MIME and cookie helpers, defaults, copying, and the building of bodies and headers. No request
 * here is started; the tests call buildPostBody or buildRequestHeaders themselves and read the
 * result, so the loopback URLs are not contacted. Where Python's library offers the same service,
 * it computes the expected text while the test runs. Session cookies and the default user agent
 * belong to the class, not to one request, so the tests that use them set up that state first.
 */
#include "HTTPTestSupport.h"

#include "http/HTFormDataRequest.h"

TEST(HTRequestServices, ReadsRFC1123DatesAsPythonDoes)
{
    // The weekday and the seconds may each be missing, and 2028 is a leap year, so its 29 February
    // must be read.
    for (const char* text : { "Sun, 06 Nov 1994 08:49:37 GMT", "06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49 GMT",
             "Tue, 29 Feb 2028 23:59:59 GMT" }) {
        SCOPED_TRACE(text);
        auto date = HTRequest::dateFromRFC1123String(text);
        ASSERT_TRUE(date);
        auto expected = test::python(
            "import email.utils, sys; print(int(email.utils.parsedate_to_datetime(sys.argv[1]).timestamp()))",
            { text });
        // Python's print ends its line, hence the added newline. The first text gives 784111777 on
        // both sides.
        EXPECT_EQ(std::to_string(int64_t(date->timeIntervalSince1970())) + "\n", expected);
    }
    EXPECT_FALSE(HTRequest::dateFromRFC1123String("yesterday"));
    EXPECT_FALSE(HTRequest::dateFromRFC1123String("Sun, 06 Foo 1994 08:49:37 GMT"));
}

// Every zone a date of a mail or an HTTP header may name: numeric offsets, the universal names and
// the North American ones, in upper or lower case. Python's email.utils reads the same instants.
TEST(HTRequestServices, ReadsEveryZoneOfTheDateFormatAsPythonDoes)
{
    // An offset is taken off the clock time: 08:49:37 +0100 is 07:49:37 universal time, and -0800
    // is 16:49:37, the same as PST. Two entries cross midnight: 23:30 -0930 becomes 09:00 on 7
    // November, and 08:49 +1345 becomes 19:04 on 5 November. The last one lies past January 2038,
    // where a signed 32-bit count of seconds ends.
    const std::vector<std::string> texts = {
        "Sun, 06 Nov 1994 08:49:37 +0100",
        "Sun, 06 Nov 1994 08:49:37 -0800",
        "Sun, 06 Nov 1994 08:49:37 +0530",
        "06 Nov 1994 23:30:00 -0930",
        "Sun, 06 Nov 1994 08:49 +1345",
        "Sun, 06 Nov 1994 08:49:37 +0000",
        "Sun, 06 Nov 1994 08:49:37 UT",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 Z",
        "Sun, 06 Nov 1994 08:49:37 EST",
        "Sun, 06 Nov 1994 08:49:37 EDT",
        "Sun, 06 Nov 1994 08:49:37 CST",
        "Sun, 06 Nov 1994 08:49:37 CDT",
        "Sun, 06 Nov 1994 08:49:37 MST",
        "Sun, 06 Nov 1994 08:49:37 MDT",
        "Sun, 06 Nov 1994 08:49:37 PST",
        "Sun, 06 Nov 1994 08:49:37 PDT",
        "Sun, 06 Nov 1994 08:49:37 AST",
        "Sun, 06 Nov 1994 08:49:37 ADT",
        "Sun, 06 Nov 1994 08:49:37 pst",
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sat, 31 Dec 2039 23:59:59 +1200",
    };
    auto expected = test::python("import email.utils, sys\n"
                                 "for text in sys.argv[1:]:\n"
                                 "    print(int(email.utils.parsedate_to_datetime(text).timestamp()))",
        texts);
    std::string actual;
    for (auto& text : texts) {
        auto date = HTRequest::dateFromRFC1123String(text);
        EXPECT_TRUE(date) << text;
        // An unread date puts its own text in the list, so the later lines stay level with
        // Python's and the mismatch shows which one failed.
        actual += (date ? std::to_string(int64_t(date->timeIntervalSince1970())) : text) + "\n";
    }
    EXPECT_EQ(actual, expected);

    // Zones that name no known offset, and offsets that are not offsets, are not guessed at.
    for (const char* text :
        { "Sun, 06 Nov 1994 08:49:37 XYZ", "Sun, 06 Nov 1994 08:49:37 J", "Sun, 06 Nov 1994 08:49:37 1",
            "Sun, 06 Nov 1994 08:49:37 +01", "Sun, 06 Nov 1994 08:49:37 +0160", "Sun, 06 Nov 1994 08:49:37 +2400",
            "Sun, 06 Nov 1994 08:49:37 0100", "Sun, 06 Nov 1994 08:49:37 +01000", "Sun, 06 Nov 1994 08:49:37" }) {
        // Among these, +0160 has 60 minutes, +2400 is a whole day, 0100 lacks its sign and +01000
        // has a digit too many. The last text has no zone and is refused too, not taken as GMT.
        EXPECT_FALSE(HTRequest::dateFromRFC1123String(text)) << text;
    }
}

// The one-letter military zones of old mail dates (every letter but J, either case) are read as
// "-0000": universal time, the sender's zone unknown. Python reads the same instant from "-0000".
TEST(HTRequestServices, ReadsMilitaryZonesAsUniversalTimeOfAnUnknownZone)
{
    std::vector<std::string> texts;
    // The loop makes 50 texts: 25 letters, each once in upper case with weekday and seconds and
    // once in lower case without them. Setting bit 0x20 turns an ASCII capital into its small
    // letter, 0x41 into 0x61.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (letter == 'J')
            continue;
        texts.push_back(std::string("Sun, 06 Nov 1994 08:49:37 ") + letter);
        texts.push_back(std::string("06 Nov 1994 08:49 ") + char(letter | 0x20));
    }
    auto expected = test::python("import email.utils, sys\n"
                                 "for text in sys.argv[1:]:\n"
                                 "    text = text[:text.rindex(' ')] + ' -0000'\n"
                                 "    print(int(email.utils.parsedate_to_datetime(text).timestamp()))",
        texts);
    std::string actual;
    for (auto& text : texts) {
        auto date = HTRequest::dateFromRFC1123String(text);
        EXPECT_TRUE(date) << text;
        actual += (date ? std::to_string(int64_t(date->timeIntervalSince1970())) : text) + "\n";
    }
    EXPECT_EQ(actual, expected);
}

TEST(HTRequestServices, EncodesBase64AsPythonDoes)
{
    // Lengths 0 to 3 go through every padding case: a gives YQ==, ab gives YWI= and abc gives
    // YWJj. The explicit length of 10 keeps the bytes after the zero byte.
    for (const std::string& input : { std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
             std::string("\xff\x00\x10 binary", 10) }) {
        auto expected = test::python(
            "import base64, sys; print(base64.b64encode(sys.stdin.buffer.read()).decode(), end='')", {}, input);
        EXPECT_EQ(HTRequest::base64forData(ns::Data::fromString(input)), expected);
    }
}

TEST(HTRequestServices, FindsMIMETypesOfFilesThatExist)
{
    test::TempDir dir;
    // Both files hold the same single byte, so the type has to come from the extension, whose case
    // does not matter.
    test::writeFile(dir / "photo.JPG", "x");
    test::writeFile(dir / "thing.unknownextension", "x");
    EXPECT_EQ(HTRequest::mimeTypeForFileAtPath((dir / "photo.JPG").string()), "image/jpeg");
    EXPECT_EQ(HTRequest::mimeTypeForFileAtPath((dir / "thing.unknownextension").string()), "application/octet-stream");
    // A missing file gives no type, although its extension is a known one.
    EXPECT_FALSE(HTRequest::mimeTypeForFileAtPath((dir / "missing.jpg").string()));
}

TEST(HTRequestServices, ParsesTheCharsetOfAContentType)
{
    std::string type;
    ns::StringEncoding encoding = ns::StringEncoding::ISOLatin1;
    HTRequest::parseMimeType(&type, &encoding, std::string("text/html; charset=UTF-8"));
    EXPECT_EQ(type, "text/html");
    EXPECT_EQ(encoding, ns::StringEncoding::UTF8);
    // Reset, as the call above changed it. The checks below show that Latin-1 comes back out when
    // the header names no charset or an unknown one.
    encoding = ns::StringEncoding::ISOLatin1;
    HTRequest::parseMimeType(&type, &encoding, std::string(" application/json "));
    EXPECT_EQ(type, "application/json");
    EXPECT_EQ(encoding, ns::StringEncoding::ISOLatin1);
    HTRequest::parseMimeType(&type, &encoding, std::string("text/plain; charset=no-such-charset"));
    EXPECT_EQ(encoding, ns::StringEncoding::ISOLatin1);
}

TEST(HTRequestServices, ASessionCookieReplacesTheOneWithItsIdentity)
{
    EmptyCookieJar jar;
    auto url = *net::URLParts::parse("http://a.example.com/");
    auto first = net::Cookie::parse("k=1; Path=/", url, ns::Date::now());
    auto other = net::Cookie::parse("j=1; Path=/", url, ns::Date::now());
    auto second = net::Cookie::parse("k=2; Path=/", url, ns::Date::now());
    HTRequest::addSessionCookie(*first);
    // Put between the two k cookies so that the order tells how the replacement works: the old k
    // leaves its place and the new one goes to the end, which gives j=1, k=2.
    HTRequest::addSessionCookie(*other);
    HTRequest::addSessionCookie(*second);
    auto cookies = HTRequest::sessionCookies();
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].name, "j");
    EXPECT_EQ(cookies[1].value, "2");
}

// Callers that set nothing rely on these values, so a changed default changes their requests too.
TEST(HTRequestProperties, NewRequestsStartWithTheDefaults)
{
    auto request = HTRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    EXPECT_EQ(request->requestMethod(), "GET");
    EXPECT_EQ(request->timeOutSeconds(), 10.0);
    EXPECT_TRUE(request->shouldAttemptPersistentConnection());
    EXPECT_EQ(request->persistentConnectionTimeoutSeconds(), 60.0);
    EXPECT_TRUE(request->shouldRedirect());
    EXPECT_TRUE(request->allowCompressedResponse());
    EXPECT_TRUE(request->shouldWaitToInflateCompressedResponses());
    EXPECT_TRUE(request->validatesSecureCertificate());
    EXPECT_EQ(request->defaultResponseEncoding(), ns::StringEncoding::ISOLatin1);
    EXPECT_EQ(request->runLoopMode(), ns::RunLoopDefaultMode);
    EXPECT_FALSE(request->downloadCache());
}

TEST(HTRequestProperties, PostAndPutSwitchPersistentConnectionsOff)
{
    auto request = HTRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    // Setting the method is what turns the persistent connection off. A form request starts as
    // POST and has it off from the beginning.
    request->setRequestMethod("PUT");
    EXPECT_FALSE(request->shouldAttemptPersistentConnection());
    auto form = HTFormDataRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    EXPECT_EQ(form->requestMethod(), "POST");
    EXPECT_FALSE(form->shouldAttemptPersistentConnection());
}

TEST(HTRequestProperties, ACopyTakesTheSettingsButNotTheBlocksOrTheRunState)
{
    auto request = HTRequest::requestWithURL(urlOf("http://127.0.0.1/a"));
    request->setRequestMethod("POST");
    // This must follow setRequestMethod, which would switch it off again. The copy has to end up
    // with both POST and true, so a copy that set its method last would lose the flag.
    request->setShouldAttemptPersistentConnection(true);
    request->addRequestHeader("X-A", "1");
    request->setTimeOutSeconds(3);
    request->setTag(9);
    request->setCompletionBlock([] {});
    auto queue = std::make_shared<HTRequestQueueDelegate>();
    request->setQueue(queue);
    request->setCachePolicy(4);
    auto copy = request->copy();
    EXPECT_EQ(copy->requestMethod(), "POST");
    EXPECT_TRUE(copy->shouldAttemptPersistentConnection());
    EXPECT_EQ(copy->requestHeaders()["X-A"].string(), "1");
    EXPECT_EQ(copy->timeOutSeconds(), 3.0);
    EXPECT_EQ(copy->tag(), 9);
    // The queue and the cache policy are not carried over: the copy has no queue, and its policy
    // is 0 in place of 4.
    EXPECT_FALSE(copy->queue());
    EXPECT_EQ(copy->cachePolicy(), 0);
    // Changing the copy's headers leaves the original's alone.
    copy->addRequestHeader("X-A", "2");
    EXPECT_EQ(request->requestHeaders()["X-A"].string(), "1");
}

TEST(HTRequestBody, ABodyTurnsGetIntoPostOnceMeasured)
{
    auto request = HTRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    request->appendPostData(ns::Data::fromString("abc"));
    request->appendPostData(ns::Data());
    request->buildPostBody();
    EXPECT_EQ(request->requestMethod(), "POST");
    EXPECT_EQ(request->requestHeaders()["Content-Length"].string(), "3");
    // The first build has measured the body, so bytes added afterwards do not count: the length
    // stays 3, not 6.
    request->appendPostData(ns::Data::fromString("def"));
    request->buildPostBody();
    EXPECT_EQ(request->postLength(), 3u);

    auto put = HTRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    put->setRequestMethod("PUT");
    put->appendPostData(ns::Data::fromString("abc"));
    put->buildPostBody();
    EXPECT_EQ(put->requestMethod(), "PUT");

    // Without a body the header is left out altogether, not sent with a zero.
    auto plain = HTRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    plain->buildPostBody();
    EXPECT_FALSE(plain->requestHeaders().contains("Content-Length"));
}

TEST(HTRequestBody, SendsCookiesInOrderAndKeepsACallersUserAgent)
{
    auto request = HTRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    // The exact match on the Cookie header below leaves no room for a stored cookie beside the two
    // pushed here.
    request->setUseCookiePersistence(false);
    auto url = *net::URLParts::parse("http://127.0.0.1/");
    request->requestCookies().push_back(*net::Cookie::parse("a=1", url, ns::Date::now()));
    request->requestCookies().push_back(*net::Cookie::parse("b=2", url, ns::Date::now()));
    request->addRequestHeader("User-Agent", "Mine/1.0");
    ScopedSetting<std::optional<std::string>> agent(
        HTRequest::defaultUserAgentString, HTRequest::setDefaultUserAgentString, std::string("Default/2.0"));
    request->buildRequestHeaders();
    EXPECT_EQ(request->requestHeaders()["Cookie"].string(), "a=1; b=2");
    EXPECT_EQ(request->requestHeaders()["User-Agent"].string(), "Mine/1.0");
    EXPECT_EQ(request->requestHeaders()["Accept-Encoding"].string(), "gzip");
}

TEST(HTFormDataRequest, EscapesValuesAsTheFormNeeds)
{
    auto form = HTFormDataRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    EXPECT_EQ(form->encodeURL("a b"), "a%20b");
    EXPECT_EQ(form->encodeURL("x&y=z"), "x%26y%3Dz");
    // Of this text only the hyphen, the dot, the underscore, the letters and the digit pass
    // unescaped; even ~ becomes %7E.
    EXPECT_EQ(form->encodeURL(":/?#[]@!$ &'()*+,;=\"<>%{}|\\^~`-._aZ9"),
        "%3A%2F%3F%23%5B%5D%40%21%24%20%26%27%28%29%2A%2B%2C%3B%3D%22%3C%3E%25%7B%7D%7C%5C%5E%7E%60-._aZ9");
    auto expected = test::python("import urllib.parse, sys; print(urllib.parse.quote(sys.argv[1], safe='', "
                                 "encoding='utf-8').replace('~', '%7E'), end='')",
        { "汉字 é" });
    EXPECT_EQ(form->encodeURL("汉字 é"), expected);
    form->setStringEncoding(ns::StringEncoding::ISOLatin1);
    // The escapes follow the bytes of the chosen encoding: é is the one byte E9 in Latin-1, but
    // would be %C3%A9 in UTF-8.
    EXPECT_EQ(form->encodeURL("é"), "%E9");
}

TEST(HTFormDataRequest, AFormWithNothingSendsNoBody)
{
    auto form = HTFormDataRequest::requestWithURL(urlOf("http://127.0.0.1/"));
    // A form is POST from the start, but without values it gets neither a body nor a Content-Type.
    form->buildPostBody();
    EXPECT_EQ(form->postLength(), 0u);
    EXPECT_FALSE(form->requestHeaders().contains("Content-Type"));
}
