/*
 * Posts bodies to real servers and checks the bytes that arrive, not only the state of the
 * request. The form tests share a fixture that starts Apache for each test; its /echo path returns
 * the body and its Content-Type, so the response stands for what went over the wire. Python then
 * parses the echoed body and prints plain lines to compare. The gzip test has a server of its own,
 * and the redirect test sends a request through nginx to Apache.
 */
#include "HTTPTestSupport.h"

#include "http/HTFormDataRequest.h"
#include "ns/String.h"

using servers::Apache;

namespace {

class FormAgainstApache : public testing::Test {
protected:
    void SetUp() override
    {
        apache = Apache::start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use apache
        // without a null check.
        ASSERT_TRUE(apache) << "apache2 did not start";
    }
    std::unique_ptr<Apache> apache;
};

// Python's parse_qs reads the echoed body; its answer as "key=value" lines in order.
std::string parsedQuery(const std::string& body)
{
    // strict_parsing makes Python raise an error on a malformed pair instead of skipping it.
    // Repeated keys are grouped, so n=7&n=8 gives two lines, one after the other.
    return test::python(R"PY(
import sys, urllib.parse
for key, values in urllib.parse.parse_qs(sys.stdin.read(), keep_blank_values=True, strict_parsing=True).items():
    for value in values:
        print(key + "=" + value)
)PY",
        {}, body);
}

} // namespace

TEST_F(FormAgainstApache, PostsURLEncodedValuesPythonReadsBack)
{
    auto request = HTFormDataRequest::requestWithURL(urlOf(apache->url("/echo")));
    request->setPostValue(ns::Value("first"), std::string("a b"));
    request->setPostValue(ns::Value("x&y=z"), std::string("a b")); // replaces the first
    request->addPostValue(ns::Value(7), std::string("n"));
    request->addPostValue(ns::Value(8), std::string("n"));
    request->addPostValue(ns::Value("汉字 ü+%/?#"), std::string("text"));
    request->addPostValue(ns::Value(true), std::string("flag"));
    // A value without a key is left out; the expected lines below have no trace of it.
    request->addPostValue(ns::Value("ignored"), std::nullopt);
    EXPECT_FALSE(request->shouldAttemptPersistentConnection());
    request->startSynchronous();
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseHeader("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    auto body = request->responseData()->toString();
    // Python would also read a plus sign as a space, so this raw prefix is what pins the escape
    // %20.
    EXPECT_TRUE(ns::hasPrefix(body, "a%20b=x%26y%3Dz&")) << body;
    EXPECT_EQ(parsedQuery(body), "a b=x&y=z\nn=7\nn=8\ntext=汉字 ü+%/?#\nflag=1\n");
}

TEST_F(FormAgainstApache, PostsMultipartPartsPythonsEmailParserReadsBack)
{
    test::TempDir dir;
    std::string fileBytes;
    // 31 and 251 share no factor, so the bytes run 0, 31, 62 and on through all values from 0 to
    // 250 before they repeat. Zero bytes and bytes above 127 are thus in the file, and as 251
    // divides no power of two, blocks of such a size put in the wrong order change the hash.
    for (int i = 0; i < 300000; ++i)
        fileBytes += char(i * 31 % 251);
    test::writeFile(dir / "photo.jpg", fileBytes);
    auto request = HTFormDataRequest::requestWithURL(urlOf(apache->url("/echo")));
    request->addPostValue(ns::Value("hello world"), std::string("status"));
    request->addPostValue(ns::Value("second line\r\nwith CRLF"), std::string("note"));
    // The length is given because the data starts with a zero byte, which would end a C string:
    // three raw bytes and the five of " tiny" make 8.
    request->setData(ns::Data("\x00\x01\xff tiny", 8), std::string("tiny.bin"), std::nullopt, "blob");
    request->addFile((dir / "photo.jpg").string(), "pic");
    request->addData(ns::Data::fromString("quoted"), std::string("a\"b.txt"), std::string("text/plain"), "odd\"name");
    request->startSynchronous();
    ASSERT_FALSE(request->error()) << request->error()->description();
    // Kept for the parser below, which can split the body only if it gets the boundary named in
    // this header.
    auto contentType = request->responseHeader("Content-Type").value_or("");
    EXPECT_TRUE(ns::hasPrefix(contentType, "multipart/form-data; charset=utf-8; boundary=0xKhTmLbOuNdArY-"))
        << contentType;
    // The body file was the request's own and is gone.
    auto parts = test::python(R"PY(
import sys, email, email.policy, hashlib
raw = sys.stdin.buffer.read()
ctype = sys.argv[1]
message = email.message_from_bytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + raw, policy=email.policy.HTTP)
assert message.is_multipart()
for part in message.iter_parts():
    payload = part.get_payload(decode=True)
    print(part.get_param("name", header="content-disposition"), part.get_filename(), part.get_content_type(), len(payload), hashlib.md5(payload).hexdigest())
)PY",
        { contentType }, request->responseData()->toString());
    auto md5 = [](const std::string& bytes) {
        return test::python(
            "import sys, hashlib; print(hashlib.md5(sys.stdin.buffer.read()).hexdigest(), end='')", {}, bytes);
    };
    // Each line is name, file name, type, length and hash, in the order the parts were added.
    // Python prints None where there is no file name. The 22 is 11 + 2 + 9 bytes, so the CRLF
    // inside the value must survive. Quotes come back as %22, since a bare one would end the
    // quoted name.
    std::string expected;
    expected += "status None text/plain 11 " + md5("hello world") + "\n";
    expected += "note None text/plain 22 " + md5("second line\r\nwith CRLF") + "\n";
    expected += "blob tiny.bin application/octet-stream 8 " + md5(std::string("\x00\x01\xff tiny", 8)) + "\n";
    expected += "pic photo.jpg image/jpeg " + std::to_string(fileBytes.size()) + " " + md5(fileBytes) + "\n";
    expected += "odd%22name a%22b.txt text/plain 6 " + md5("quoted") + "\n";
    EXPECT_EQ(parts, expected);
}

TEST_F(FormAgainstApache, AMissingFileFailsTheRequestOnceWithCode6)
{
    auto request = HTFormDataRequest::requestWithURL(urlOf(apache->url("/echo")));
    auto recorder = std::make_shared<Recorder>();
    request->setDelegate(recorder);
    request->addFile("/no/such/file.jpg", "pic");
    // Adding the file already sets the error, before any start. The delegate was attached earlier,
    // so its counts below cover the adding as well as the start.
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTInternalErrorWhileBuildingRequestType);
    EXPECT_EQ(request->error()->localizedDescription(), "No file exists at /no/such/file.jpg");
    request->startSynchronous();
    EXPECT_EQ(recorder->count("failed"), 1);
    EXPECT_EQ(recorder->count("started"), 0);
}

TEST(HTRequest, SendsAGzipBodyPythonInflates)
{
    auto server = servers::BrokenServer::start("gunzip-echo");
    ASSERT_TRUE(server);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "compressible line " + std::to_string(i % 10) + "\n";
    auto request = HTRequest::requestWithURL(urlOf(server->url("/")));
    request->setShouldCompressRequestBody(true);
    request->appendPostData(ns::Data::fromString(text));
    request->addRequestHeader("Content-Type", "text/plain");
    request->startSynchronous();
    ASSERT_FALSE(request->error()) << request->error()->description();
    // Each line has 20 bytes, so the text has 40000 and the limit is 4000: postLength must count
    // the compressed bytes.
    EXPECT_LT(request->postLength(), text.size() / 10);
    EXPECT_EQ(request->responseData()->toString(), text);
}

TEST_F(FormAgainstApache, DropsAuthorizationOnARedirectToAnotherServer)
{
    auto nginx = servers::Nginx::start(apache->port());
    ASSERT_TRUE(nginx);
    auto request = HTRequest::requestWithURL(urlOf(nginx->url("/redirect/other-host")));
    request->addRequestHeader("Authorization", "Bearer secret");
    request->appendPostData(ns::Data::fromString("payload"));
    request->startSynchronous();
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->url()->absoluteString(), apache->url("/echo"));
    EXPECT_EQ(request->responseData()->toString(), "payload"); // a 307 keeps the body
    // The streamed message is evaluated only when the check fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(request->responseHeader("X-Seen-Authorization")) << *request->responseHeader("X-Seen-Authorization");

    // Asked directly, the echo does show the header, so its absence above means something.
    auto direct = HTRequest::requestWithURL(urlOf(apache->url("/echo")));
    direct->addRequestHeader("Authorization", "Bearer secret");
    direct->appendPostData(ns::Data::fromString("payload"));
    direct->startSynchronous();
    EXPECT_EQ(direct->responseHeader("X-Seen-Authorization"), "Bearer secret");
}
