// The public test pages: what a page shows for each kind of entry, read against Python over the same
// entries, and the reading of a test's date.
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/CacheManager.h"
#include "kit/QVFile.h"
#include "kit/QVPictureDecoder.h"
#include "kit/TestListEntry.h"
#include "kitui/QVShareSheet.h"
#include "ns/Bundle.h"
#include "ns/JSONSerialization.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"
#include "ns/TimeZone.h"
#include "screens/exams/ExamSharing.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/settings/TestDetailViewController.h"
#include "screens/settings/TestPageView.h"
#include "screens/settings/TestsScrollView.h"
#include "support/RegionGuard.h"
#include "support/ShareSheetTaps.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/TextField.h"
#include "ui/URLRouter.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// 2026-03-11 10:00:00 UTC, 11:00 in Berlin.
constexpr double kNow = 794916000;

// Turns one JSON object into the entry a test shows on its page. Callers splice titles, dates and
// numbers into the JSON text without escaping them, so a value added to a case this way must hold
// no bare quote or backslash. The failure message carries the JSON, which tells the case apart
// when a test loops.
TestListEntry entry(const std::string& json)
{
    auto value = ns::JSONSerialization::JSONObjectWithBytes(json, ns::JSONSerialization::FragmentsAllowed);
    EXPECT_FALSE(value.isError()) << json;
    auto made = TestListEntry::fromValue(value.isError() ? ns::Value() : value.value());
    EXPECT_TRUE(made) << json;
    return *made;
}

// Gives each test a fixed clock, a directory of its own and one built page. TearDown runs before
// the members are destroyed, so the environment is still there to drain the queues; after that the
// members go in reverse order, the page first and the region guard last.
struct Pages : ::testing::Test {
    void SetUp() override
    {
        // The Python scripts read the written dates as Berlin time, so the default zone must be
        // Berlin before a page reads one. In another zone "2026-03-11 09:00" would be a different
        // moment and the two-hour limit would fall elsewhere.
        ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named("Europe/Berlin"));
        ns::Sandbox::setDeviceRoot(root.path().string());
        // A page is created and then built once; the tests afterwards call updatePageWithEntry on
        // it as often as they like, so what they check is also what an update leaves behind from
        // the entry before.
        page = TestPageView::create({ 0, 0, 320, 460 });
        page->buildPage();
    }
    // Cover downloads still under way are cancelled and heard out before the next test.
    void TearDown() override
    {
        CacheManager::sharedCacheManager()->asyncOperationsQueue()->cancelAllOperations();
        QVPictureDecoder::loadQueue()->cancelAllOperations();
        environment.runUntilIdle();
    }
    test::RegionGuard region;
    test::TempDir root;
    ns::TestEnvironment environment { kNow };
    std::shared_ptr<TestPageView> page;
};

// The share sheet a tap showed, in whichever window it is.
std::shared_ptr<QVShareSheet> findSheet(const std::shared_ptr<ui::View>& view)
{
    // The search goes depth first and tests a view before its subviews. A sheet that is in the
    // tree but not visible does not count, yet its subviews are still searched.
    if (auto sheet = std::dynamic_pointer_cast<QVShareSheet>(view); sheet && sheet->isVisible())
        return sheet;
    for (auto& child : view->subviews())
        if (auto sheet = findSheet(child))
            return sheet;
    return nullptr;
}

// Goes through the windows in order and takes the first visible sheet, so a test need not know
// which window holds it. The result is null when no sheet is up; callers assert on it before
// tapping.
std::shared_ptr<QVShareSheet> shownSheet()
{
    for (auto& window : ui::Window::windows())
        if (auto sheet = findSheet(window))
            return sheet;
    return nullptr;
}

} // namespace

TEST_F(Pages, ATestPageCountsCalendarDaysAsPythonDoes)
{
    // Now is 11:00 on March 11. March 12 08:00 is 21 hours off but one calendar day. 09:00 is
    // exactly 7200 seconds past and still today, while 08:59 is over. March 30 lies beyond the
    // change to summer time and must still count 19 days. February 30 and "soon" are no dates and
    // show as today with 0 days.
    const std::vector<std::string> contents { "2026-03-12 08:00", "2026-03-11 23:59", "2026-03-11 09:00",
        "2026-03-11 08:59", "2026-03-08 11:00", "2026-03-30 00:30", "2025-12-31 23:00", "2026-02-30 08:00", "soon" };
    std::string seen;
    for (auto& content : contents) {
        page->updatePageWithEntry(entry(R"({"title": "CET", "content": ")" + content + R"("})"));
        // One line for each content: title, number of days, then the word beside the number. The
        // Python script prints the same shape, so a single comparison covers the whole list and
        // one Python run is enough.
        seen += page->titleLabel()->text() + "|" + page->countdownLabel()->text() + "|" + page->leftTextLabel()->text()
            + "\n";
    }
    // Days between the calendar days in Berlin; more than two hours past is over, else today.
    std::string contentList;
    // Each content is followed by a semicolon, so the split in Python ends with one empty piece,
    // which [:-1] drops. A content must not hold a semicolon itself.
    for (auto& content : contents)
        contentList += content + ";";
    // The clock is handed over, as Python would otherwise use the real time; 978307200 moves it
    // from the 2001 reference date to the Unix epoch. Python subtracts two datetimes of the same
    // zone object by wall clock, which equals elapsed time here because no past case lies across a
    // clock change. A new past case that does would differ by an hour.
    auto expected = test::python(R"PY(
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
berlin = ZoneInfo("Europe/Berlin")
now = datetime.fromtimestamp(978307200 + int(sys.argv[1]), timezone.utc).astimezone(berlin)
for content in sys.argv[2].split(";")[:-1]:
    try:
        when = datetime.strptime(content, "%Y-%m-%d %H:%M").replace(tzinfo=berlin)
    except ValueError:
        when = None
    days = (when.date() - now.date()).days if when else 0
    if days >= 1:
        title = "CET"
    elif when and (now - when).total_seconds() > 7200:
        title = "CET (over)"
    else:
        title = "CET (today)"
    print("%s|%d|%s" % (title, abs(days), "in" if days >= 1 else "ago"))
)PY",
        { std::to_string(int64_t(kNow)), contentList });
    EXPECT_EQ(seen, expected);
}

TEST_F(Pages, ContentIsReadAsStrictlyAsStrptime)
{
    // Only the first content is a date: 2024 is a leap year, and 08:00 in Berlin is 07:00 UTC,
    // giving 730882800. The others break one rule each, such as a day the month lacks, hour 24,
    // minute 60, a missing zero, a space at either end, or full-width digits, which strptime
    // itself would accept as digits.
    const std::vector<std::string> contents { "2024-02-29 08:00", "2023-02-29 08:00", "2024-02-30 08:00",
        "2024-13-01 08:00", "2024-04-31 10:00", "2024-01-01 24:00", "2024-01-01 23:60", "2024-1-01 08:00",
        "2024-01-01T08:00", "2024-01-01 08:00 ", " 2024-01-01 08:00", "２０２４-01-01 08:00", "2024-01-01 8:00", "" };
    std::string seen;
    std::string list;
    for (auto& content : contents) {
        auto date = TestPageView::testDate(content);
        // An empty result is written as "none", the word Python prints for a ValueError. The cast
        // drops the fraction so that both sides print whole seconds.
        seen += date ? std::to_string(int64_t(date->timeIntervalSinceReferenceDate())) + "\n" : "none\n";
        // The last content is the empty string, so the list ends in two semicolons. Dropping one
        // trailing piece still leaves an empty content for Python to judge, and both sides give
        // the same number of lines.
        list += content + ";";
    }
    // strptime accepts single digits where the format has two; the page wants the format exactly,
    // so Python also checks the written form.
    auto expected = test::python(R"PY(
import sys
from datetime import datetime
from zoneinfo import ZoneInfo
for content in sys.argv[1].split(";")[:-1]:
    try:
        when = datetime.strptime(content, "%Y-%m-%d %H:%M")
        if when.strftime("%Y-%m-%d %H:%M") != content:
            raise ValueError
        print(int(when.replace(tzinfo=ZoneInfo("Europe/Berlin")).timestamp()) - 978307200)
    except ValueError:
        print("none")
)PY",
        { list });
    EXPECT_EQ(seen, expected);
}

TEST_F(Pages, LinkButtonsAndLooksFollowTheEntry)
{
    struct Case {
        const char* json;
        std::vector<std::string> buttons; // titles of the buttons on the page, left to right
        bool advertisement;
    };
    // The first case has a phone, both website marks and a video, yet expects two buttons: the app
    // store mark wins over the Weibo one, and the video gets no place. A video alone gives no
    // button, nor does an empty phone, a website without a mark or a video that is not a string. A
    // dated entry offers adding the exam and ignores its phone and website.
    const Case cases[] = {
        { R"({"title": "A", "is_banner": true, "phone": "1", "website": "http://a/#appstore#weibo", "video": "v"})",
            { "Call", "Download" }, true },
        { R"({"title": "A", "is_banner": true, "website": "http://a/#weibo", "video": "v"})", { "Weibo", "Play" },
            true },
        { R"({"title": "A", "is_banner": true, "video": "v"})", {}, true },
        { R"({"title": "A", "is_banner": true, "phone": "", "website": "w", "video": 5})", {}, true },
        { R"({"title": "T", "content": "2026-03-20 09:00", "phone": "1", "website": "w"})", { "Add to my exams" },
            false },
    };
    for (auto& expected : cases) {
        SCOPED_TRACE(expected.json);
        // The same page takes the cases one after another, so a button or label left showing by
        // the entry before fails the next case.
        page->updatePageWithEntry(entry(expected.json));
        std::vector<std::pair<double, std::string>> buttons;
        for (auto& subview : page->subviews()) {
            // Only direct subviews are looked at, and hidden buttons are passed over, since a page
            // may keep a button it does not show. A button moved into a container view would no
            // longer be found here.
            auto button = std::dynamic_pointer_cast<ui::Button>(subview);
            if (button && !button->isHidden())
                buttons.emplace_back(button->frame().x(), button->titleForState(ui::ControlStateNormal).value_or(""));
        }
        // Subviews come in the order they were added, not the order on screen. Sorting pairs of x
        // and title puts the buttons left to right.
        std::sort(buttons.begin(), buttons.end());
        std::vector<std::string> titles;
        for (auto& [x, title] : buttons)
            titles.push_back(title);
        EXPECT_EQ(titles, expected.buttons);
        // The two looks exclude each other: an advertisement shows its text and banner, a dated
        // test its countdown and due date.
        EXPECT_EQ(page->textView()->isHidden(), !expected.advertisement);
        EXPECT_EQ(page->banner()->isHidden(), !expected.advertisement);
        EXPECT_EQ(page->countdownLabel()->isHidden(), expected.advertisement);
        EXPECT_EQ(page->dueDateLabel()->isHidden(), expected.advertisement);
    }
    // On the page the break tags are taken out with nothing in their place, so the three letters
    // run together as "abc". The shared text is different: it keeps the tags as they were sent.
    page->updatePageWithEntry(entry(R"({"title": "Tips", "is_banner": true, "content": "a<br />b<br /><br />c"})"));
    EXPECT_EQ(page->textView()->text(), "abc");
    EXPECT_EQ(page->titleLabel()->text(), "Tips");
}

TEST_F(Pages, TheCoverAddressFollowsTheScreenScale)
{
    auto cover = entry(R"({"title": "A", "is_banner": true, "cover": "http://c/1.png", "cover_hd": "http://c/2.png"})");
    // The larger cover is taken at scale 2 alone; scale 3 goes back to the ordinary one, so the
    // rule is not "2 and above". The scale is set before the update, and the address is read after
    // it.
    for (auto [scale, url] : std::vector<std::pair<double, std::string>> {
             { 1, "http://c/1.png" }, { 2, "http://c/2.png" }, { 3, "http://c/1.png" } }) {
        ui::Screen::mainScreen().configure({ 320, 568 }, scale);
        page->updatePageWithEntry(cover);
        EXPECT_EQ(page->coverURL(), url) << scale;
    }
}

TEST_F(Pages, ATelephoneNumberStaysOneAddress)
{
    std::vector<std::string> opened;
    ui::URLRouter::shared().setHandlerForTesting(
        "tel", [&](const std::string& url, const std::string&) { opened.push_back(url); });
    // The number holds characters with a meaning in an address. Left bare, "#" would start a
    // fragment and the part after it would be lost from the path; escaped, the whole number is the
    // path and Python's unquote gives it back unchanged.
    const std::string number = "+86 10-1234 5678#9&x=1/?";
    page->updatePageWithEntry(entry(R"({"title": "T", "content": "2026-03-20 09:00", "phone": ")" + number + R"("})"));
    // The press method is called directly: a dated entry with a phone shows no Call button that
    // could be tapped, as the case table for the buttons has it.
    page->phoneButtonPressed();
    environment.runUntilIdle();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(test::python(R"PY(
import sys
from urllib.parse import urlsplit, unquote
url = urlsplit(sys.argv[1])
print(url.scheme, unquote(url.path) == sys.argv[2], url.query == "" and url.fragment == "")
)PY",
                  { opened[0], number }),
        "tel True True\n");

    // Nothing to dial: the user hears so.
    page->updatePageWithEntry(entry(R"({"title": "T", "content": "2026-03-20 09:00", "phone": "ask us"})"));
    page->phoneButtonPressed();
    environment.runUntilIdle();
    // The count is still the one from the first number, so "ask us" opened no address at all.
    EXPECT_EQ(opened.size(), 1u);
    ASSERT_EQ(ui::AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(ui::AlertView::visibleAlerts().front()->title(), "Cannot call");
}

TEST_F(Pages, SharingActsOnThePageOnScreenAndRecycledPagesShowTheirNewEntry)
{
    std::vector<TestListEntry> entries;
    for (int i = 0; i < 50; ++i)
        entries.push_back(entry(R"({"title": "T)" + std::to_string(i) + R"(", "content": "2026-03-20 09:00"})"));
    auto screen = ui::ViewController::create<TestDetailViewController>(entries);
    screen->view()->setFrame({ 0, 0, 320, 460 });
    // The pair stands in for a container showing the screen without animation, since this test
    // puts it in no window or navigation controller.
    screen->beginAppearanceTransition(true, false);
    screen->endAppearanceTransition();
    auto& pager = *screen->entryScrollView();
    // Clears what sharing recorded before, so that the mail read below can only come from this
    // tap.
    ExamSharing::resetForTesting();
    // A swipe that shows the next page and springs back: the last page placed is off screen again.
    pager.scrollView()->setContentOffset({ 200, 0 });
    // At 200 of 320 points the second page fills most of the view and has been placed; back at 0
    // it is the first page that counts. Sharing must go by the offset, giving T0, and not by the
    // page placed last, which would give T1.
    pager.scrollView()->setContentOffset({ 0, 0 });
    screen->share();
    environment.advance(1);
    auto sheet = shownSheet();
    ASSERT_TRUE(sheet);
    test::tapShareItem(*sheet, "TestShareActionSheetMailButtonTitle");
    auto* mail = ExamSharing::lastUnsentMailForTesting();
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->title, "T0");
    sheet->dismiss();
    environment.advance(1);
    // Through the whole list only the pages in view are kept, each showing its own entry.
    for (int i = 0; i < 50; ++i) {
        pager.scrollView()->setContentOffset({ 320.0 * i, 0 });
        // Setting the offset in code is no swipe and brings no end of deceleration, so the
        // callback is made by hand. The steps of 320 match the width given to the view above.
        pager.scrollViewDidEndDecelerating(*pager.scrollView());
        auto page = screen->pageOnScreen();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->titleLabel()->text(), "T" + std::to_string(i));
    }
    // After a walk over 50 entries at most three pages are held. The titles checked on the way
    // show that a page used again has taken on its new entry.
    EXPECT_LE(pager.pageCount(), 3u);
}

// What a shared entry says: the date and the days to it or since it for a test, the title and the
// stored text for an advertisement.
TEST_F(Pages, SharedTextsFollowTheEntry)
{
    struct Case {
        std::string json;
        bool dated;
        // Read for advertisements only; a dated case leaves it empty because its heading is
        // compared with the due date label instead.
        std::string heading;
        std::string content;
    };
    // The counts are calendar days again: March 12 08:00 is 21 hours away and gives "1 days to
    // go", with no singular form. March 11 09:00, though the page calls it today, is worded as
    // past with 0 days.
    const Case cases[] = {
        { R"({"title": "CET", "content": "2026-03-14 09:00"})", true, "", "CET: 3 days to go." },
        { R"({"title": "CET", "content": "2026-03-12 08:00"})", true, "", "CET: 1 days to go." },
        { R"({"title": "CET", "content": "2026-03-08 11:00"})", true, "", "CET was 3 days ago." },
        { R"({"title": "CET", "content": "2026-03-11 09:00"})", true, "", "CET was 0 days ago." },
        { R"({"title": "Camp", "content": "Two weeks<br />by the sea", "is_banner": true})", false, "Camp",
            "Two weeks<br />by the sea" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto made = entry(c.json);
        page->updatePageWithEntry(made);
        ASSERT_EQ(made.isBanner(), !c.dated);
        auto texts = page->shareTexts();
        if (c.dated) {
            // Without this check an empty label and an empty heading would agree and the two
            // comparisons below would pass on nothing.
            EXPECT_FALSE(page->dueDateLabel()->text().empty());
            EXPECT_EQ(texts.heading, page->dueDateLabel()->text());
            EXPECT_EQ(texts.mailHeading, page->dueDateLabel()->text());
        } else {
            EXPECT_EQ(texts.heading, c.heading);
            EXPECT_EQ(texts.mailHeading, "");
        }
        EXPECT_EQ(texts.content, c.content);
    }
}

// The sheet offers the messenger only where it is there; Weibo, messages and mail always.
TEST_F(Pages, TheShareSheetOffersTheMessengerOnlyWhenItIsThere)
{
    page->updatePageWithEntry(entry(R"({"title": "CET", "content": "2026-03-14 09:00"})"));
    for (bool messenger : { true, false }) {
        SCOPED_TRACE(messenger);
        ExamSharing::Hooks hooks;
        hooks.canShareToWeChat = [messenger] { return messenger; };
        // The hooks go in before the sheet is made, because the items are compared as the sheet
        // has them from the start. Each pass builds a fresh set, so moving it away is harmless to
        // the next.
        ExamSharing::install(std::move(hooks));
        auto sheet = page->makeShareSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->title(), ns::localizedString("TestShareActionSheetTitle"));
        std::vector<std::string> titles;
        for (auto& item : sheet->items())
            titles.push_back(item->title());
        // The expected titles are looked up by key, so the test does not depend on the language.
        // Comparing the lists also fixes the order: the two messenger items stand between Weibo
        // and messages.
        std::vector<std::string> expected { ns::localizedString("TestShareActionSheetSinaButtonTitle") };
        if (messenger) {
            expected.push_back(ns::localizedString("ExamShareActionSheetWeChatTitle"));
            expected.push_back(ns::localizedString("ExamShareActionSheetWeChatTimelineTitle"));
        }
        expected.push_back(ns::localizedString("TestShareActionSheetSMSButtonTitle"));
        expected.push_back(ns::localizedString("TestShareActionSheetMailButtonTitle"));
        EXPECT_EQ(titles, expected);
    }
    ExamSharing::resetForTesting();
    ExamSharing::install({});
}

// Each item hands the service the page's words and picture.
TEST_F(Pages, EachShareItemHandsTheServiceThePagesWordsAndPicture)
{
    page->updatePageWithEntry(entry(R"({"title": "CET", "content": "2026-03-14 09:00"})"));
    // The date as the page words it, kept to compare with each service's text, so that no date
    // format is written into the test.
    auto when = page->dueDateLabel()->text();
    std::vector<ExamSharing::WeChatPhotoRequest> chats, timeline;
    std::vector<ExamSharing::WeiboRequest> posts;
    ExamSharing::resetForTesting();
    ExamSharing::Hooks hooks;
    hooks.canShareToWeChat = [] { return true; };
    hooks.shareToWeChatPhoto = [&](const ExamSharing::WeChatPhotoRequest& r) { chats.push_back(r); };
    hooks.shareToWeChatTimeline = [&](const ExamSharing::WeChatPhotoRequest& r) { timeline.push_back(r); };
    hooks.displaySinaWeiboShare = [&](const ExamSharing::WeiboRequest& r) { posts.push_back(r); };
    ExamSharing::install(std::move(hooks));
    auto sheet = page->makeShareSheet();
    ASSERT_TRUE(sheet);
    // The five items are tapped on one sheet, one after another. Weibo and the messenger end in
    // the hooks' lists, while the message and the mail are read back from what sharing kept as
    // unsent.
    for (auto key : { "TestShareActionSheetSinaButtonTitle", "ExamShareActionSheetWeChatTitle",
             "ExamShareActionSheetWeChatTimelineTitle", "TestShareActionSheetSMSButtonTitle",
             "TestShareActionSheetMailButtonTitle" })
        test::tapShareItem(*sheet, key);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].title, when);
    EXPECT_EQ(posts[0].caption, "CET: 3 days to go.");
    EXPECT_GT(posts[0].photoData.length(), 8u);
    for (auto* sent : { &chats, &timeline }) {
        ASSERT_EQ(sent->size(), 1u);
        auto& r = sent->front();
        EXPECT_EQ(r.title, "CET");
        EXPECT_EQ(r.description, "CET: 3 days to go.");
        ASSERT_TRUE(r.photo && r.thumbnail);
        // A single-scale copy of 0.3 of the picture's pixels.
        EXPECT_NEAR(r.thumbnail->pixelWidth(), r.photo->pixelWidth() * 0.3, 1);
        // For example, a picture 640 pixels wide gives a thumbnail of 192, with one pixel allowed
        // for rounding. At scale 1 its size in points equals its size in pixels.
        EXPECT_EQ(r.thumbnail->scale(), 1);
    }
    auto* sms = ExamSharing::lastUnsentSMSForTesting();
    ASSERT_TRUE(sms);
    // Heading and content are the same words in both, but the message is plain text and joins them
    // with a newline, while the mail is HTML and joins them with a break tag.
    EXPECT_EQ(sms->body, when + "\nCET: 3 days to go.");
    EXPECT_EQ(sms->sign, ns::localizedString("Recommend via SMS Sign"));
    auto* mail = ExamSharing::lastUnsentMailForTesting();
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->title, "CET");
    EXPECT_EQ(mail->content, when + "<br />CET: 3 days to go.");
    EXPECT_EQ(mail->preContent, ns::localizedString("TestSharePreContent"));
    EXPECT_TRUE(mail->image);
    // The hooks refer to this test's local lists, so they must be replaced before those lists go
    // out of scope.
    ExamSharing::resetForTesting();
    ExamSharing::install({});
}

// The list's titles and an advertisement's text come from a server: in the mail they are text,
// read back by Python's HTML parser as they were sent; only an advertisement's line breaks stay
// breaks.
TEST_F(Pages, TheMailTakesTheServersWordsAsText)
{
    struct Case {
        const char* json;
        const char* tags; // the mail content's elements, as the parser meets them
        const char* text; // its text pieces, joined by "|"; WHEN stands for the due date
    };
    // The dated case has one break, between date and text, and its title's tag must come back as
    // text. The advertisement holds one break but two are expected: its mail heading is empty, and
    // the break that joins heading and text is still there. An empty heading adds no text piece.
    const Case cases[] = {
        { R"({"title": "<img src=\"http://t.invalid/p.png\">CET & co", "content": "2026-03-14 09:00"})", "br",
            "WHEN|<img src=\"http://t.invalid/p.png\">CET & co: 3 days to go." },
        { R"({"title": "Camp", "content": "Two weeks<br />by the <b>sea</b> & <img src=x>", "is_banner": true})",
            "br br", "Two weeks|by the <b>sea</b> & <img src=x>" },
    };
    ExamSharing::resetForTesting();
    ExamSharing::install({});
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        page->updatePageWithEntry(entry(c.json));
        auto sheet = page->makeShareSheet();
        ASSERT_TRUE(sheet);
        test::tapShareItem(*sheet, "TestShareActionSheetMailButtonTitle");
        auto* mail = ExamSharing::lastUnsentMailForTesting();
        ASSERT_TRUE(mail);
        // The parser turns character references back into characters, so escaped text comes out as
        // it was sent. It may hold back the last text until close. The replacement is skipped for
        // an empty date, as replacing an empty string in Python would put WHEN between all the
        // letters.
        auto read = test::python(R"PY(
import sys
from html.parser import HTMLParser
class Reader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.text = [], []
    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
    def handle_data(self, data):
        self.text.append(data)
reader = Reader()
reader.feed(sys.stdin.read())
reader.close()
print(' '.join(reader.tags))
print('|'.join(reader.text).replace(sys.argv[1], 'WHEN') if sys.argv[1] else '|'.join(reader.text))
)PY",
            { page->dueDateLabel()->text() }, mail->content);
        EXPECT_EQ(read, std::string(c.tags) + "\n" + c.text + "\n");
    }
    ExamSharing::resetForTesting();
    ExamSharing::install({});
}

// The share picture is a square on the phone and the paper with a margin on the pad, read back by PIL.
TEST_F(Pages, TheSharePictureHasThePhonesSquareOrThePadsMargins)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad);
        // The device is set before the page is created, so that the page is laid out and drawn for
        // it. The fixture's own page was built earlier and is not used here.
        dev::Device::setCurrentForTesting(
            dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
        auto shown = TestPageView::create(pad ? cg::Rect { 0, 0, 768, 960 } : cg::Rect { 0, 0, 320, 460 });
        shown->buildPage();
        shown->updatePageWithEntry(entry(R"({"title": "CET", "content": "2026-03-14 09:00"})"));
        auto paper = shown->wireframe()->frame();
        auto picture = shown->sharePicture();
        ASSERT_TRUE(picture);
        auto png = picture->pngData();
        ASSERT_FALSE(png.isError());
        test::TempDir dir;
        test::writeFile(
            dir / "share.png", std::string(reinterpret_cast<const char*>(png.value().bytes()), png.value().length()));
        double scale = ui::Screen::mainScreen().scale();
        // On the pad the picture is 60 points wider and 30 higher than the paper. On the phone it
        // is 320 by 320 although the page is 460 high. PIL reports pixels, so both are multiplied
        // by the screen scale: 320 points at scale 2 are 640 pixels.
        cg::Size expected = pad ? cg::Size { paper.width() + 60, paper.height() + 30 } : cg::Size { 320, 320 };
        EXPECT_EQ(test::python("import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)",
                      { (dir / "share.png").string() }),
            std::to_string(int(std::lround(expected.width * scale))) + " "
                + std::to_string(int(std::lround(expected.height * scale))) + "\n");
    }
    // The current device is shared between tests, so the default is put back for those that
    // follow.
    dev::Device::setCurrentForTesting(dev::Device::defaults());
}

// The pages' promotion strip: one cached ad at the foot of every page, on the phone and the pad,
// with the bar behind it; a screen opened with ads hidden has neither, and no page carries ads.
TEST_F(Pages, EveryPageShowsACachedAdAtItsFootUnlessAdsAreHidden)
{
    auto folder = QVFile::pathForPosition(QVFileCachePositionDocuments) + "/goodies";
    std::filesystem::create_directories(folder);
    test::writeFile(folder + "/ads.json",
        R"([{"id": 9, "title": "Flash cards", "desc": "Learn words", "related_scheme": "flashcards-missing://"}])");
    // One dated test and one advertisement, so the strip is checked on both kinds of page.
    std::vector<TestListEntry> entries { entry(R"({"title": "CET", "content": "2026-03-20 09:00"})"),
        entry(R"({"title": "Ad", "content": "Text", "is_banner": true})") };
    struct Case {
        bool pad;
        bool adHidden;
    };
    for (auto [pad, adHidden] : { Case { false, false }, Case { true, false }, Case { false, true } }) {
        SCOPED_TRACE(std::string(pad ? "pad" : "phone") + (adHidden ? ", ads hidden" : ""));
        dev::Device::setCurrentForTesting(
            dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
        double width = pad ? 540 : 320;
        auto screen = ui::ViewController::create<TestDetailViewController>(entries, adHidden);
        screen->view()->setFrame({ 0, 0, width, 600 });
        screen->beginAppearanceTransition(true, false);
        screen->endAppearanceTransition();
        // Looked up once, after the screen has appeared: the wait below watches this same view for
        // being unhidden, so the bar must already exist by then. With ads hidden the lookup gives
        // null.
        auto bar = screen->view()->viewWithTag(234);
        auto& pager = *screen->entryScrollView();
        // The kept list is read off the main thread: the strips show once it arrives.
        if (!adHidden) {
            ASSERT_TRUE(environment.runUntil([&] { return bar && !bar->isHidden(); }, 60));
        }
        for (int index : { 0, 1 }) {
            // The screen turns to the page before asking for it, since the pager keeps just the
            // pages in view.
            screen->setCurrentPage(index);
            auto page = pager.pageForIndex(index);
            ASSERT_TRUE(page);
            if (adHidden) {
                EXPECT_FALSE(bar);
                EXPECT_TRUE(page->adList().empty());
                EXPECT_FALSE(page->goodiesBanner());
                continue;
            }
            ASSERT_TRUE(bar);
            EXPECT_FALSE(bar->isHidden());
            auto strip = page->goodiesBanner();
            ASSERT_TRUE(strip);
            double height = pad ? 75 : 64;
            // The strip spans the page's width and ends at its bottom edge, so its top is the
            // page's height less 64 points on the phone or 75 on the pad.
            EXPECT_EQ(
                strip->frame(), (cg::Rect { 0, page->bounds().height() - height, page->frame().width(), height }));
            ASSERT_TRUE(page->adJson().isDictionary());
            EXPECT_EQ(page->adJson().dictionary().get("id").intValue(), 9);
        }
    }
    dev::Device::setCurrentForTesting(dev::Device::defaults());
}

// New entries replace the pages: the page shown stays while the list still has it, else the last
// page shows; moving to an entry turns to its page, and an entry the screen does not show moves
// nothing. An empty list closes the screen.
TEST_F(Pages, NewEntriesReplaceThePagesAndAnEmptyListCloses)
{
    auto make = [](int count, const std::string& prefix) {
        std::vector<TestListEntry> entries;
        for (int i = 0; i < count; ++i)
            entries.push_back(
                entry(R"({"title": ")" + prefix + std::to_string(i) + R"(", "content": "2026-03-20 09:00"})"));
        return entries;
    };
    auto window = ui::Window::create();
    auto root = ui::ViewController::create();
    auto navigation = ui::ViewController::create<ui::NavigationController>(root);
    ui::ViewController::setRootViewController(window, navigation);
    window->makeKeyAndVisible();
    auto screen = ui::ViewController::create<TestDetailViewController>(make(5, "A"));
    // The screen is pushed over a root controller in a real window, because closing it means going
    // back to what lies beneath.
    navigation->pushViewController(screen, false);
    environment.advance(1);
    screen->setCurrentPage(4);
    ASSERT_EQ(screen->pageOnScreen()->titleLabel()->text(), "A4");

    EXPECT_TRUE(screen->moveToTest(screen->allTests()[2]));
    EXPECT_EQ(screen->currentPage(), 2);
    EXPECT_EQ(screen->pageOnScreen()->titleLabel()->text(), "A2");
    EXPECT_FALSE(screen->moveToTest(make(1, "elsewhere")[0]));
    EXPECT_EQ(screen->currentPage(), 2);

    // The third page was showing, and the new list has two entries, neither of them A2. The last
    // page, index 1, takes its place.
    screen->setTests(make(2, "B"));
    ASSERT_EQ(screen->tests().size(), 2u);
    EXPECT_EQ(screen->currentPage(), 1);
    ASSERT_TRUE(screen->pageOnScreen());
    EXPECT_EQ(screen->pageOnScreen()->titleLabel()->text(), "B1");
    // Two pages of 320 points make 640; the width for the five old entries must not remain, or the
    // user could scroll past the end.
    EXPECT_EQ(screen->entryScrollView()->scrollView()->contentSize().width, 2 * 320);
    EXPECT_TRUE(screen->moveToTest(screen->allTests()[0]));
    EXPECT_EQ(screen->pageOnScreen()->titleLabel()->text(), "B0");

    screen->setTests({});
    // Gives the closing time to finish before the top controller is read.
    environment.advance(1);
    EXPECT_EQ(navigation->topViewController(), root);
}
