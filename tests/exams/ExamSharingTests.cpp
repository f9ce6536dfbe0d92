/*
 * Drives the exam detail pages through a real window and checks what sharing produces, how the
 * pages follow a changed exam list, how the card lays out and when the ad strip appears. The Pages
 * fixture does the setup: it installs the sharing hooks, saves the exams, opens the detail
 * controller and drains the event loop, after which a test fetches a page by index and acts on it.
 * A tap in the share sheet ends in ExamSharing, which keeps the unsent mail for the test to read.
 * The hooks, the default time zone and the current device are shared by the whole process, so the
 * fixture sets them before any page opens.
 */
#include "AppTestSupport.h"

#include "cd/Context.h"
#include "dev/Device.h"
#include "exchange/ExchangePayload.h"
#include "kit/QVFile.h"
#include "kitui/QVShareSheet.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/TimeZone.h"
#include "screens/exams/ExamDetailViewController.h"
#include "screens/exams/ExamPageView.h"
#include "screens/exams/ExamSharing.h"
#include "screens/exams/ExamsScrollView.h"
#include "screens/info/GoodiesBanner.h"
#include "support/ShareSheetTaps.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/URLRouter.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The exchange file as the pages build it, read back by openssl and plistlib alone.
constexpr const char* kReadAttachment = R"(
import plistlib, subprocess, sys
key = sys.argv[2].encode().ljust(32, b"\0").hex()
plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", "0" * 32, "-in", sys.argv[1]],
                       check=True, capture_output=True).stdout
archive = plistlib.loads(plain)
objects = archive["$objects"]
top = objects[archive["$top"]["root"].data]
def value(key):
    item = top[key]
    return objects[item.data] if isinstance(item, plistlib.UID) else item
print(objects[top["$class"].data]["$classname"])
print(value("ExamName"))
print(value("ExamPlace"))
print(value("ExamTopMost"))
)";

// Prints whether a raw bold tag is in the mail, then the text between the first and the second
// line break with its entities decoded. Escaped markup therefore gives two False flags and still
// reads back as the original characters.
constexpr const char* kReadMail = R"(
import html, sys
content = sys.stdin.read()
print("<b>" in content, "</b>" in content)
print(html.unescape(content.split("<br />")[1]))
)";

// The members are destroyed in reverse order of declaration, so the controllers and the window are
// released before the device they were opened on, and the region guard goes last.
struct Pages {
    using Specs = std::vector<std::pair<std::string, std::string>>;
    // `prepare` runs on the new device before the pages open.
    explicit Pages(Specs exams, const std::function<void()>& prepare = {})
    {
        // The device member is already built when the body runs, so files and settings made here
        // belong to it. Doing this after the controllers open would be too late for data they read
        // on opening.
        if (prepare)
            prepare();
        ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named("Europe/Berlin"));
        dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Phone));
        // The reset comes before install, so hooks left by an earlier test are dropped without
        // touching the ones set below.
        ExamSharing::resetForTesting();
        ExamSharing::Hooks hooks;
        // The real payload code supplies the attachment bytes, which lets the mail test decrypt
        // what the exchange format truly holds instead of a stub.
        hooks.encryptedExam
            = [](const std::shared_ptr<Exam>& exam) { return ExchangePayload::withExam(exam).encryptedData(); };
        ExamSharing::install(std::move(hooks));
        auto context = device.delegate->managedObjectContext();
        std::vector<std::shared_ptr<Exam>> list;
        for (auto& [name, place] : exams) {
            auto exam = context->insertNew<Exam>("Exam");
            // The identifier is derived from the name, as "id-Final" for "Final", so the names
            // within one list must differ for the identifiers to differ.
            exam->setExamID("id-" + name);
            exam->setName(name);
            // An empty place leaves the attribute unset, the state in which the page shows its
            // text for an unknown place.
            if (!place.empty())
                exam->setPlace(place);
            // Five days of 86400 seconds ahead; ThePageShowsTheExamsTexts expects the count 5
            // because of this.
            exam->setDate(ns::Date::now().addingTimeInterval(86400 * 5));
            list.push_back(exam);
        }
        // EXPECT is used since the fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_FALSE(context->save().isError());
        window = ui::Window::create();
        detail = ui::ViewController::create<ExamDetailViewController>(list);
        navigation = ui::ViewController::create<ui::NavigationController>(detail);
        ui::ViewController::setRootViewController(window, navigation);
        window->makeKeyAndVisible();
        device.environment.runUntilIdle();
    }

    // Gives null when no page exists for the index, and the tests for a shortened list depend on
    // that.
    std::shared_ptr<ExamPageView> page(unsigned index) const { return detail->entryScrollView()->pageForIndex(index); }

    test::RegionGuard region;
    apptest::Device device;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ExamDetailViewController> detail;
    std::shared_ptr<ui::NavigationController> navigation;
};

// The attachment is decrypted and parsed by outside tools, so an error made alike in the
// application's writer and reader cannot cancel itself out.
TEST(ExamSharing, MailCarriesTheEncryptedExamUnderItsName)
{
    Pages pages(Pages::Specs { { "Final", "Hall 3" } });
    auto page = pages.page(0);
    ASSERT_TRUE(page);
    auto sheet = page->makeShareSheet();
    ASSERT_TRUE(sheet);
    test::tapShareItem(*sheet, "ExamShareActionSheetMailButtonTitle");
    auto* mail = ExamSharing::lastUnsentMailForTesting();
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->title, "Final");
    EXPECT_EQ(mail->attachmentFileName, "Final.ivlbak");
    EXPECT_EQ(mail->attachmentMimeType, "application/com.pello.Veltrane.backup");
    ASSERT_TRUE(mail->image);

    test::TempDir dir;
    test::writeFile(dir / "Final.ivlbak",
        std::string(reinterpret_cast<const char*>(mail->attachmentData.bytes()), mail->attachmentData.length()));
    // The four lines are the archived class, the name, the place and the pinned flag. Python
    // prints False only for a real boolean, so a flag stored as the number 0 would fail here.
    EXPECT_EQ(test::python(kReadAttachment, { (dir / "Final.ivlbak").string(), ExchangePayloadKey }),
        "Exam\nFinal\nHall 3\nFalse\n");
}

// A name may come from another device: it never names a folder and never becomes markup.
TEST(ExamSharing, AHostileNameIsASafeFileNameAndPlainTextInTheMail)
{
    // The hex escape stops before the final x, which is no hex digit, so the name ends in one
    // control byte followed by a letter.
    std::string hostile = "../<b>Maths & \"Physics\"</b>/\x01x";
    Pages pages(Pages::Specs { { hostile, "" } });
    auto sheet = pages.page(0)->makeShareSheet();
    ASSERT_TRUE(sheet);
    test::tapShareItem(*sheet, "ExamShareActionSheetMailButtonTitle");
    auto* mail = ExamSharing::lastUnsentMailForTesting();
    ASSERT_TRUE(mail);
    auto& name = mail->attachmentFileName;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_NE(name.front(), '.') << name;
    // Read as unsigned, since the bytes of a non-ASCII character would be negative in a signed
    // char and fail the comparison.
    for (unsigned char c : name)
        EXPECT_GE(c, 0x20) << name;
    EXPECT_EQ(name.substr(name.size() - 7), ".ivlbak");

    auto read = test::python(kReadMail, {}, mail->content);
    // shareText gives the plain wording, so equality after decoding shows that escaping neither
    // lost nor altered a character of the name.
    EXPECT_EQ(read, "False False\n" + ExamPageView::shareText(*pages.detail->exams()[0]) + "\n");
}

TEST(ExamSharing, FileNamesStayShortAndValid)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    // A name with nothing usable in it, empty or only dots, falls back to "Exam". The slash, the
    // backslash and the colon each become one underscore, and letters outside ASCII are kept.
    const Case cases[] = {
        { "Final", "Final.ivlbak" },
        { "", "Exam.ivlbak" },
        { "...", "Exam.ivlbak" },
        { "a/b\\c:d", "a_b_c_d.ivlbak" },
        { "期末考试", "期末考试.ivlbak" },
    };
    for (auto& c : cases)
        EXPECT_EQ(ExamSharing::attachmentFileName(c.name), c.expected) << c.name;
    // Long names are cut on a character boundary.
    std::string longName;
    // This character takes three bytes in UTF-8, so a hundred of them make 300 bytes, well over
    // the limit.
    for (int i = 0; i < 100; ++i)
        longName += "考";
    auto cut = ExamSharing::attachmentFileName(longName);
    // The stem may take 200 bytes and the extension adds 7. As 66 characters fill 198 bytes, a
    // plain cut at byte 200 would split the 67th.
    EXPECT_LE(cut.size(), 200u + 7);
    // Python's strict decoding raises an error on a split character, and then "ok" is not printed.
    EXPECT_EQ(test::python("import sys; sys.stdin.buffer.read().decode('utf-8'); print('ok')", {}, cut), "ok\n");
}

// The last of three pages is current when the list shrinks to one exam, so the index 2 has to fall
// back to 0 and the pages beyond the end have to go.
TEST(ExamPages, AShorterListLeavesNoPageForAMissingExamAndTheIndexInRange)
{
    Pages pages(Pages::Specs { { "One", "" }, { "Two", "" }, { "Three", "" } });
    pages.detail->setCurrentPage(2);
    ASSERT_TRUE(pages.page(2));
    auto remaining = std::vector<std::shared_ptr<Exam>> { pages.detail->exams()[0] };
    ns::Array objects;
    for (auto& exam : remaining)
        objects.push_back(ns::Value(exam));
    // The checks follow without running the event loop, so the pages must have adapted by the time
    // post returns.
    ns::NotificationCenter::defaultCenter().post(ExamsDidUpdateNotification, ns::Value(objects));
    ASSERT_EQ(pages.detail->exams().size(), 1u);
    EXPECT_FALSE(pages.page(2));
    EXPECT_FALSE(pages.page(1));
    for (auto& page : pages.detail->entryScrollView()->visiblePages())
        EXPECT_LT(page->index(), 1u);
    auto current = pages.detail->currentExam();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->name(), "One");
    EXPECT_EQ(pages.detail->currentPage(), 0);
}

TEST(ExamPages, ThePageShowsTheExamsTexts)
{
    Pages pages(Pages::Specs { { "Algebra", "" } });
    auto page = pages.page(0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->titleLabel()->text(), "Algebra");
    EXPECT_EQ(page->countdownLabel()->text(), "5");
    EXPECT_EQ(page->leftTextLabel()->text(), ns::localizedString("ExamDetailPageCountdownLeftText"));
    EXPECT_EQ(page->placeLabel()->text(), ns::localizedString("ExamDetailPageUnknowPlace"));
    // The buttons sit under the card.
    EXPECT_EQ(page->shareButton()->frame().y(), page->wireframe()->frame().maxY());
    EXPECT_EQ(page->deleteButton()->frame().y(), page->wireframe()->frame().maxY());
}

} // namespace

namespace {

TEST(ExamPages, ALongPlaceWrapsAndTheButtonsFollowTheTallerCard)
{
    Pages pages(Pages::Specs { { "Short", "Hall" },
        { "Long", "Room 12, the long building behind the library by the river, second floor, third door" } });
    auto shortPage = pages.page(0);
    ASSERT_TRUE(shortPage);
    // The short page's frames are copied before paging on, so the comparison does not depend on
    // that page staying loaded.
    auto shortCard = shortPage->wireframe()->frame();
    auto shortPlace = shortPage->placeLabel()->frame();
    pages.detail->setCurrentPage(1);
    auto longPage = pages.page(1);
    ASSERT_TRUE(longPage);
    auto longCard = longPage->wireframe()->frame();
    EXPECT_GT(longPage->placeLabel()->frame().height(), shortPlace.height());
    // The card grows by just the extra height of the place label; any other difference would mean
    // that another part of the card moved or stretched.
    EXPECT_DOUBLE_EQ(
        longCard.height() - shortCard.height(), longPage->placeLabel()->frame().height() - shortPlace.height());
    EXPECT_EQ(longPage->shareButton()->frame().y(), longCard.maxY());
    // The scrolled content reaches at least 20 points below the buttons, so they can be scrolled
    // fully into view on a tall card.
    EXPECT_GE(longPage->contentView()->contentSize().height, longPage->shareButton()->frame().maxY() + 20);
}

} // namespace

namespace {

TEST(ExamPages, SharingActsOnThePageOnScreen)
{
    Pages pages(Pages::Specs { { "First", "" }, { "Second", "" } });
    std::vector<std::string> briefs;
    // Works on a copy of the installed hooks, so the encryption hook from the fixture survives
    // when the changed set is installed again.
    auto hooks = ExamSharing::hooks();
    // The archive is merely the exam's name, which makes the bytes of a request tell which exam
    // was sent.
    hooks.archivedExam
        = [](const std::shared_ptr<Exam>& exam) { return ns::ErrorOr<ns::Data>(ns::Data::fromString(exam->name())); };
    // The hook holds a reference to the local list, so it may run only during this test; the next
    // Pages resets the hooks first.
    hooks.sendNearby = [&](const ExamSharing::NearbyRequest& request) {
        briefs.push_back(std::string(reinterpret_cast<const char*>(request.archive.bytes()), request.archive.length()));
    };
    ExamSharing::install(hooks);
    pages.detail->setCurrentPage(1);
    auto second = pages.page(1);
    ASSERT_TRUE(second);
    // The stored index lags behind (the scroll has not settled): the sheet still acts on its page.
    pages.detail->didMovePage(0);
    second->shareViaFlitcastTappedBlock(second->thumbnail());
    EXPECT_EQ(briefs, std::vector<std::string> { "Second" });
}

} // namespace

namespace {

// Has to match the tag of the bar in the detail controller's view, or viewWithTag finds nothing.
constexpr int kExamAdBarTag = 143;

// The ads of applications the device lacks reach every page's strip at its foot; an installed
// application's ad never shows; without ads there is neither strip nor bar.
TEST(ExamPages, CachedAdsOfMissingAppsShowInAStripAtEveryPagesFoot)
{
    Pages pages(Pages::Specs { { "First", "" }, { "Second", "" } }, [] {
        // A registered scheme counts as an installed application. The first ad below names this
        // scheme and must be left out, while the second names one that nobody registered.
        ASSERT_FALSE(ui::URLRouter::shared().registerScheme("examsinstalledapp").isError());
        auto folder = QVFile::pathForPosition(QVFileCachePositionDocuments) + "/goodies";
        std::filesystem::create_directories(folder);
        test::writeFile(folder + "/ads.json",
            R"([{"id": 1, "title": "Installed", "desc": "Already here", "related_scheme": "examsinstalledapp://"},
                {"id": 2, "title": "Flash cards", "desc": "Learn words", "related_scheme": "flashcards-missing://",
                 "link": "https://example.invalid/app"}])");
    });
    auto bar = pages.detail->view()->viewWithTag(kExamAdBarTag);
    ASSERT_TRUE(bar);
    // The kept list is read off the main thread: the strips show once it arrives.
    ASSERT_TRUE(pages.device.environment.runUntil([&] { return !bar->isHidden(); }, 60));
    for (unsigned index : { 0u, 1u }) {
        SCOPED_TRACE(index);
        pages.detail->setCurrentPage(int(index));
        auto page = pages.page(index);
        ASSERT_TRUE(page);
        auto strip = page->goodiesBanner();
        ASSERT_TRUE(strip);
        EXPECT_EQ(strip->superview().get(), page.get());
        // The frame is in the page's own coordinates: 64 points high, full width and flush with
        // the bottom edge.
        EXPECT_EQ(strip->frame(), (cg::Rect { 0, page->bounds().height() - 64, page->frame().width(), 64 }));
        ASSERT_TRUE(page->adJson().isDictionary());
        EXPECT_EQ(page->adJson().dictionary().get("id").intValue(), 2);
        ASSERT_TRUE(strip->labelDesc());
        EXPECT_EQ(strip->labelDesc()->text(), "Learn words");
        // The strip lies below the card's scroller, not over it.
        EXPECT_LE(page->contentView()->frame().maxY(), strip->frame().y());
    }
}

TEST(ExamPages, WithoutAdsThereIsNoStripAndNoBar)
{
    Pages pages(Pages::Specs { { "Only", "" } });
    auto bar = pages.detail->view()->viewWithTag(kExamAdBarTag);
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->isHidden());
    auto page = pages.page(0);
    ASSERT_TRUE(page);
    // With no ads file the bar still exists but stays hidden, whereas a page creates no strip at
    // all.
    EXPECT_FALSE(page->goodiesBanner());
    EXPECT_TRUE(page->adJson().isNull());
}

} // namespace
