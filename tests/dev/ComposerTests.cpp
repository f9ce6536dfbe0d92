/*
 * Drives the mail and text message composers the way a person would and checks both what the
 * delegate hears and what lands in the device's folders. The fixture describes a device in a
 * temporary folder and makes it the current one before each test. A test then fills in a composer,
 * calls perform with the person's answer, and reads the result from a recorder that stands in for
 * the delegate. Written messages are parsed by Python's email package rather than by the project's
 * own code, so a mistake shared by writer and reader can't hide. The device root and current
 * device are process-wide, so they must be set before a composer is used.
 */
#include "dev/Device.h"
#include "dev/MailApplication.h"
#include "dev/MailComposeViewController.h"
#include "dev/MessageComposeViewController.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ui/URLRouter.h"

#include "../support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace dev;

namespace {

// Reads one message with Python's email package and prints what a mail program would show.
constexpr const char* kReadMessage = R"(
import email, email.policy, hashlib, json, sys
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
sender = m['from'].addresses[0]
out = {'subject': m['subject'], 'kind': m['X-Message-Kind'], 'from': [sender.display_name, sender.addr_spec],
       'recipients': [str(r) for r in (m.get_all('X-Recipient') or [])], 'defects': len(m.defects),
       'parts': []}
for part in (m.walk() if m.is_multipart() else [m]):
    if part.is_multipart():
        continue
    out['defects'] += len(part.defects)
    payload = part.get_payload(decode=True)
    entry = {'type': str(part['Content-Type']).split(';')[0], 'filename': part.get_filename(),
             'sha1': hashlib.sha1(payload).hexdigest()}
    if part.get_content_maintype() == 'text':
        entry['text'] = part.get_content()
    out['parts'].append(entry)
print(json.dumps(out, ensure_ascii=False, sort_keys=True))
)";

// The bytes travel on standard input because a command-line argument can't hold the NUL bytes the
// attachments contain. The empty end keeps a newline out of the digest, which is later compared
// inside a JSON string.
std::string sha1(const std::string& bytes)
{
    return test::python(
        "import hashlib,sys; print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest(), end='')", {}, bytes);
}

// Keeps each result in order instead of just the latest, so comparing with a one-element vector
// also proves that the delegate was called exactly once.
class MailRecorder final : public MailComposeDelegate {
public:
    void mailComposeControllerDidFinish(
        MailComposeViewController&, MailComposeResult result, const std::optional<ns::Error>& error) override
    {
        results.push_back(result);
        // Overwritten on each call, even with an empty optional, so it always belongs to the last
        // entry in results.
        lastError = error;
    }
    std::vector<MailComposeResult> results;
    std::optional<ns::Error> lastError;
};

class MessageRecorder final : public MessageComposeDelegate {
public:
    void messageComposeViewControllerDidFinish(MessageComposeViewController&, MessageComposeResult result) override
    {
        results.push_back(result);
    }
    std::vector<MessageComposeResult> results;
};

class Composers : public ::testing::Test {
protected:
    void SetUp() override { useDevice("['mail', 'sms']", "Lin\\u2019s \"Phone\""); }
    // Both arguments are pasted into Python source: capabilities has to be a list literal, and
    // name sits between single quotes, so a plain apostrophe in it would end the string early.
    void useDevice(const std::string& capabilities, const std::string& name)
    {
        test::writePlistWithPython(
            root / "device.plist", "{'name': '" + name + "', 'idiom': 'phone', 'capabilities': " + capabilities + "}");
        ns::Sandbox::setDeviceRoot(root.path().string());
        // The file must already be written here, since load reads it from the root and value()
        // expects a load that succeeded.
        Device::setCurrentForTesting(Device::load(root.path().string()).value());
    }
    std::string readMessage(const std::filesystem::path& path) { return test::python(kReadMessage, { path.string() }); }
    test::TempDir root;
};

} // namespace

TEST_F(Composers, SentMailIsMimeThatPythonReadsBackExactly)
{
    auto recorder = std::make_shared<MailRecorder>();
    auto composer = MailComposeViewController::create();
    composer->setMailComposeDelegate(recorder);
    // A subject with a line break and non-ASCII text must stay one header; names with quotes,
    // slashes and Chinese must come back as they were.
    composer->setSubject("Timetable \"Spring\"\r\nBcc: evil@example.com 课程表 — week 1");
    std::string html = "<div>Hi, <br />Caf\xC3\xA9 &amp; 课程 \xF0\x9F\x98\x80</div>";
    composer->setMessageBody(html, true);
    // The explicit length is needed because the literal holds two NULs: 8 signature bytes, 2 NULs,
    // the 6 letters of "binary" and 0xff make 17. Without it the string would stop after the first
    // 8.
    std::string png("\x89PNG\r\n\x1a\n\0\0binary\xff", 17);
    std::string backup(70000, '\0');
    // The i / 251 term keeps the data from repeating every 256 bytes: byte 0 is 0, but byte 256 is
    // 1792 + 1, which is 1 modulo 256. A block lost, doubled or swapped in transfer encoding
    // therefore changes the digest.
    for (size_t i = 0; i < backup.size(); ++i)
        backup[i] = static_cast<char>(i * 7 + i / 251);
    composer->addAttachmentData(ns::Data::fromString(png), "image/png", "image.png");
    composer->addAttachmentData(
        ns::Data::fromString(backup), "application/com.pello.Veltrane.backup", "高数 \"A\"\\1.ivlbak");
    ASSERT_FALSE(composer->perform(ComposeAction::Send).isError());
    ASSERT_EQ(recorder->results, std::vector<MailComposeResult> { MailComposeResult::Sent });
    EXPECT_TRUE(composer->isFinished());
    // A finished composer refuses a second answer, so one mail can't be sent twice.
    EXPECT_TRUE(composer->perform(ComposeAction::Send).isError());

    auto shown = readMessage(root / "Outbox/1.eml");
    // In this raw string the escapes are decoded by Python, not C++: \r\n in the subject becomes a
    // real line break and the doubled backslash in the file name a single one. Both sides print
    // JSON with sorted keys, so whole strings can be compared.
    auto expected = test::python(R"(
import json, sys
print(json.dumps({'subject': 'Timetable "Spring"\r\nBcc: evil@example.com 课程表 — week 1', 'kind': 'mail',
  'from': ['Lin\u2019s "Phone"', 'owner@device.invalid'], 'recipients': [], 'defects': 0,
  'parts': [{'type': 'text/html', 'filename': None, 'sha1': sys.argv[1], 'text': sys.argv[2]},
            {'type': 'image/png', 'filename': 'image.png', 'sha1': sys.argv[3]},
            {'type': 'application/com.pello.Veltrane.backup', 'filename': '高数 "A"\\1.ivlbak', 'sha1': sys.argv[4]}]},
  ensure_ascii=False, sort_keys=True))
)",
        { sha1(html), html, sha1(png), sha1(backup) });
    EXPECT_EQ(shown, expected);
    // No header line of the file starts with the injected field.
    auto raw = test::readFile(root / "Outbox/1.eml");
    EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos);
}

TEST_F(Composers, EachAnswerOfThePersonReachesTheDelegateAndOnlySendingFillsTheOutbox)
{
    struct Case {
        ComposeAction action;
        MailComposeResult result;
        // Null where the answer writes no message. Drafts is checked inside the loop, the Outbox
        // once after it, when both sends are done.
        const char* folderWritten;
        bool error;
    } cases[] = {
        { ComposeAction::Cancel, MailComposeResult::Cancelled, nullptr, false },
        { ComposeAction::Save, MailComposeResult::Saved, "Drafts", false },
        { ComposeAction::Fail, MailComposeResult::Failed, nullptr, true },
        { ComposeAction::Send, MailComposeResult::Sent, "Outbox", false },
        { ComposeAction::Send, MailComposeResult::Sent, "Outbox", false },
    };
    int sent = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        auto recorder = std::make_shared<MailRecorder>();
        auto composer = MailComposeViewController::create();
        composer->setMailComposeDelegate(recorder);
        composer->setSubject("plain");
        composer->setMessageBody("text body", false);
        // Even the Fail answer is carried out without an error from perform; the failure reaches
        // the delegate as a result with an error attached.
        ASSERT_FALSE(composer->perform(c.action).isError());
        EXPECT_EQ(recorder->results, std::vector<MailComposeResult> { c.result });
        EXPECT_EQ(recorder->lastError.has_value(), c.error);
        if (c.action == ComposeAction::Send)
            ++sent;
        if (c.folderWritten && std::string(c.folderWritten) == "Drafts") {
            EXPECT_TRUE(std::filesystem::exists(root / "Drafts/1.eml"));
        }
    }
    // Numbers follow one another, and nothing but the two sent mails is in the Outbox.
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(root / "Outbox"))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "1.eml", "2.eml" }));
    EXPECT_EQ(sent, 2);
}

TEST_F(Composers, MailThatCannotBeWrittenIsReportedAsFailedNotSent)
{
    // A plain file holding the folder's name keeps the Outbox from being created, which makes the
    // write fail without touching permissions.
    test::writeFile(root / "Outbox", "a file where the folder should be");
    auto recorder = std::make_shared<MailRecorder>();
    auto composer = MailComposeViewController::create();
    composer->setMailComposeDelegate(recorder);
    ASSERT_FALSE(composer->perform(ComposeAction::Send).isError());
    EXPECT_EQ(recorder->results, std::vector<MailComposeResult> { MailComposeResult::Failed });
    EXPECT_TRUE(recorder->lastError.has_value());
}

TEST_F(Composers, TextMessageCarriesRecipientsAndUtf8Body)
{
    auto recorder = std::make_shared<MessageRecorder>();
    auto composer = MessageComposeViewController::create();
    composer->setMessageComposeDelegate(recorder);
    composer->setRecipients({ "+86 138 0000 0000", "李雷 <lei@example.com>" });
    // Mixes a bare LF, a CRLF and a four-byte emoji, so any line ending normalised on the way
    // would show.
    std::string body = "高等数学\nMon 08:00 \xF0\x9F\x93\x9A\r\nline two";
    composer->setBody(body);
    // A text message has no draft to save: the answer is refused, the delegate hears nothing, and
    // the composer stays open for the Send that follows.
    EXPECT_TRUE(composer->perform(ComposeAction::Save).isError());
    EXPECT_TRUE(recorder->results.empty());
    ASSERT_FALSE(composer->perform(ComposeAction::Send).isError());
    EXPECT_EQ(recorder->results, std::vector<MessageComposeResult> { MessageComposeResult::Sent });
    auto out = test::python(R"(
import email, email.policy, sys
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print(m['X-Message-Kind'], '|'.join(str(r) for r in m.get_all('X-Recipient')), repr(m.get_content()), len(m.defects))
)",
        { (root / "Outbox/1.eml").string() });
    // The body passes through repr on both sides, so line breaks appear as visible escapes and the
    // output stays on one line.
    auto expected = test::python("import sys; print('sms', '+86 138 0000 0000|李雷 <lei@example.com>', "
                                 "repr(sys.argv[1]), 0)",
        { body });
    EXPECT_EQ(out, expected);
}

TEST_F(Composers, CapabilitiesComeFromTheDevice)
{
    // Attachments need more than the sms capability: with it, system version 7.0 allows them and
    // 6.1 doesn't, while plain text works on both.
    struct Case {
        const char* capabilities;
        const char* version;
        bool mail, text, attachments;
    } cases[] = {
        { "['mail', 'sms']", "7.0", true, true, true },
        { "['sms']", "6.1", false, true, false },
        { "[]", "7.0", false, false, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.capabilities);
        test::writePlistWithPython(root / "device.plist",
            std::string("{'capabilities': ") + c.capabilities + ", 'systemVersion': '" + c.version + "'}");
        // Rewriting the file isn't enough, because SetUp has already set a current device; it is
        // loaded again so that the composers answer for this case.
        Device::setCurrentForTesting(Device::load(root.path().string()).value());
        EXPECT_EQ(MailComposeViewController::canSendMail(), c.mail);
        EXPECT_EQ(MessageComposeViewController::canSendText(), c.text);
        EXPECT_EQ(MessageComposeViewController::canSendAttachments(), c.attachments);
    }
}

TEST_F(Composers, TheMailApplicationKeepsTheMailtoUrlsItIsHanded)
{
    ASSERT_FALSE(MailApplication::install().isError());
    EXPECT_TRUE(ui::URLRouter::shared().canOpenURL("mailto:someone@example.com"));
    ASSERT_TRUE(ui::URLRouter::shared().openURL("mailto:a@example.com?subject=&body="));
    ASSERT_TRUE(ui::URLRouter::shared().openURL("mailto:b@example.com"));
    // The URLs come back whole and in the order they were opened, empty query fields included. The
    // address that was only asked about with canOpenURL isn't among them.
    EXPECT_EQ(MailApplication::receivedURLs(),
        (std::vector<std::string> { "mailto:a@example.com?subject=&body=", "mailto:b@example.com" }));
}
