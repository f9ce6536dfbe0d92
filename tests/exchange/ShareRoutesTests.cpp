// Where each screen's share buttons lead once the application has wired them: the hook a screen
// calls, the sharing UI screen it ends in, how that screen is presented and what it carries.
#include "SocialTestSupport.h"

#include "app/VLAppDelegate.h"
#include "app/shell/TabBarController.h"
#include "cd/Context.h"
#include "cg/Image.h"
#include "dev/MailComposeViewController.h"
#include "dev/MessageComposeViewController.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUI.h"
#include "kit/QVConfig.h"
#include "kit/TestListEntry.h"
#include "kitui/QVShareSheet.h"
#include "model/Course.h"
#include "ns/Bundle.h"
#include "ns/JSONSerialization.h"
#include "ns/URL.h"
#include "screens/exams/ExamSharing.h"
#include "screens/more/MoreRoutes.h"
#include "screens/settings/TestPageView.h"
#include "screens/timetable/ClassesViewController.h"
#include "screens/timetable/CourseSharing.h"
#include "screens/timetable/TodayViewController.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <functional>

namespace {

enum class Lands { WeiboBox, Mail, Message };

// What the sharing UI shows after a tap, read from the screens it keeps.
struct Shown {
    std::optional<Lands> lands;
    // Read from the Weibo box alone, just as the style is read from the device's composers alone.
    // The style starts as FullScreen, which no row below expects, so a composer whose style was
    // never read cannot pass for a right one.
    QVSocialServiceType service { QVSocialServiceTypeSinaWeibo };
    ui::ModalPresentationStyle style { ui::ModalPresentationStyle::FullScreen };
    // The post's "title|caption", the mail's subject or the message's body.
    std::string text;
    bool picture { false };
};

// Looks in turn at the three slots the shared sharing UI keeps: the Weibo box, the mail controller
// and the message controller. With none open the result has an empty lands. With two open the
// later one overwrites the earlier, so the count is checked to make that visible.
Shown shown()
{
    auto ui = QVSocialUI::sharedInstance();
    Shown seen;
    int count = 0;
    // A box that is kept but no longer on screen does not count: its share view must still have a
    // superview.
    if (auto& box = ui->weiboComposeView(); box && box->shareView() && box->shareView()->superview()) {
        ++count;
        seen.lands = Lands::WeiboBox;
        seen.service = box->serviceType();
        auto& item = box->shareItem();
        // A missing title or caption becomes an empty string but the bar stays, so a post with
        // just the caption "Try it" reads "|Try it".
        seen.text = item->title().value_or("") + "|" + item->caption().value_or("");
        // The list may be null or empty, so both are ruled out before front() is called. A first
        // attachment without bytes does not count as a picture.
        seen.picture = item->attachments() && !item->attachments()->empty() && item->attachments()->front()->data();
    }
    if (auto controller = ui->mailController(); controller && controller->composer()) {
        ++count;
        seen.lands = Lands::Mail;
        seen.style = controller->composer()->modalPresentationStyle();
        seen.text = controller->composer()->subject();
    }
    if (auto controller = ui->smsController(); controller && controller->composer()) {
        ++count;
        seen.lands = Lands::Message;
        seen.style = controller->composer()->modalPresentationStyle();
        seen.text = controller->composer()->body();
    }
    EXPECT_LE(count, 1) << "more than one sharing screen at once";
    return seen;
}

// Closes whatever the tap opened, as the person would.
void closeShown(ns::TestEnvironment& environment)
{
    auto ui = QVSocialUI::sharedInstance();
    if (auto& box = ui->weiboComposeView())
        box->removeLightBox();
    if (auto controller = ui->mailController(); controller && controller->composer())
        (void)controller->composer()->perform(dev::ComposeAction::Cancel);
    if (auto controller = ui->smsController(); controller && controller->composer())
        (void)controller->composer()->perform(dev::ComposeAction::Cancel);
    // Moves the environment on so that the closing is finished before shown() looks again.
    environment.advance(2);
}

std::shared_ptr<cg::Image> picture() { return cg::Image::create(4, 4, cg::PixelVector(16, 0xff3366cc)); }

} // namespace

// Runs the rows against one application instance, in table order. The set-up order counts: the
// configuration is registered before the redirect address is read from it, and the test page is
// filled before its label is read into the table.
TEST(ShareRoutes, EachScreensShareButtonsEndInTheirSharingScreen)
{
    // With both services on offer the shares open the device's composers; without them the person
    // would get an alert, and the mail and message rows would find nothing open.
    socialtest::Device device({ "mail", "sms" });
    auto delegate = VLAppDelegate::create();
    VLAppDelegate::registerConfig();
    delegate->setUpTimetableStore();
    delegate->managedObjectContext();
    delegate->loadMainInterface();
    delegate->window()->makeKeyAndVisible();
    device.environment.runUntilIdle();
    // Signs in to Sina Weibo before the Weibo rows run. The answer is the configured redirect
    // address with the token fields in its fragment, good for 3600 seconds.
    ASSERT_TRUE(QVSinaWeiboAPI::handleSignInResponse(
        *ns::URL::URLWithString(QVConfig::defaultConfig().objectForKey(QVSocialSinaWeiboRedirectUrl).stringValue()
            + "#access_token=tok&remind_in=3600&expires_in=3600&uid=42")));
    ASSERT_TRUE(delegate->tabBarController());
    std::shared_ptr<ui::ViewController> presenter = delegate->tabBarController()->visibleViewController();
    ASSERT_TRUE(presenter);
    auto course = delegate->managedObjectContext()->insertNew<Course>("Course");
    course->setName("Algebra");
    auto png = picture()->pngData().value();
    // A public test's page on the screen the user sees; its sheet's items are tapped as the user would.
    auto testPage = TestPageView::create({ 0, 0, 320, 460 });
    testPage->buildPage();
    auto testJson = ns::JSONSerialization::JSONObjectWithBytes(
        std::string(R"({"title": "CET", "content": "2030-06-01 09:00"})"), ns::JSONSerialization::FragmentsAllowed);
    ASSERT_FALSE(testJson.isError());
    testPage->updatePageWithEntry(*TestListEntry::fromValue(testJson.value()));
    presenter->view()->addSubview(testPage);
    // Builds a fresh sheet for the tap and picks the item by its localized title, so the order of
    // the items does not matter. The action block is run directly, without showing the sheet. A
    // key that matches no item records a failure and taps nothing.
    auto tapTestItem = [&](const char* key) {
        auto sheet = testPage->makeShareSheet();
        for (auto& item : sheet->items())
            if (item->title() == ns::localizedString(key)) {
                bool dismiss = true;
                item->actionBlock()(&dismiss);
                return;
            }
        ADD_FAILURE() << "no item " << key;
    };

    struct Row {
        const char* button;
        std::function<void()> tap;
        Lands lands;
        ui::ModalPresentationStyle style; // for the device's composers
        std::string text;
        bool picture;
    };
    // Mail rows expect a page sheet and message rows a form sheet, apart from "more mail", which
    // expects a form sheet. The style in the Weibo rows is a filler that is not compared.
    const auto page = ui::ModalPresentationStyle::PageSheet;
    const auto form = ui::ModalPresentationStyle::FormSheet;
    auto& today = TodayViewController::services();
    auto& courses = CourseSharing::services();
    auto& exams = ExamSharing::hooks();
    // The lambdas capture the locals by reference, so the rows must run inside this test. The
    // expected texts, by contrast, are fixed when the table is built, such as the due date label's
    // text.
    Row rows[] = {
        { "today weibo", [&] { today.displaySinaWeiboShare("Today", "Two classes", *presenter); }, Lands::WeiboBox,
            form, "Today|Two classes", false },
        { "today mail", [&] { today.displayMailComposer("Today", "Two classes", "Look", *presenter); }, Lands::Mail,
            page, "Today", false },
        { "today message", [&] { today.displaySMSComposer("Two classes", "sent by me", *presenter); }, Lands::Message,
            form, "Two classes", false },
        { "course weibo", [&] { courses.weibo("Algebra", "Mon 8:00", png); }, Lands::WeiboBox, form, "Algebra|Mon 8:00",
            true },
        { "course message", [&] { courses.sms("Algebra on Monday", "sent by me"); }, Lands::Message, form,
            "Algebra on Monday", false },
        { "course mail",
            [&] {
                courses.mail(
                    CourseSharing::Mail { "Algebra", "Mon 8:00", "Look", picture(), course, "Algebra.ivlbak" });
            },
            Lands::Mail, page, "Algebra", false },
        { "exam weibo",
            [&] {
                exams.displaySinaWeiboShare({ "In 9 days", "Final, Hall 2", png, presenter });
            },
            Lands::WeiboBox, form, "In 9 days|Final, Hall 2", true },
        { "exam mail",
            [&] {
                ExamSharing::MailRequest mail;
                mail.title = "Final";
                mail.content = "Hall 2";
                mail.presenter = presenter;
                exams.displayMailComposer(mail);
            },
            Lands::Mail, page, "Final", false },
        { "exam message",
            [&] {
                ExamSharing::SMSRequest sms;
                sms.body = "Final in Hall 2";
                sms.presenter = presenter;
                exams.displaySMSComposer(sms);
            },
            Lands::Message, form, "Final in Hall 2", false },
        { "test weibo", [&] { tapTestItem("TestShareActionSheetSinaButtonTitle"); }, Lands::WeiboBox, form,
            testPage->dueDateLabel()->text() + "|CET: ", true },
        { "test mail", [&] { tapTestItem("TestShareActionSheetMailButtonTitle"); }, Lands::Mail, page, "CET", false },
        { "test message", [&] { tapTestItem("TestShareActionSheetSMSButtonTitle"); }, Lands::Message, form,
            testPage->dueDateLabel()->text() + "\nCET: ", false },
        { "week weibo", [&] { ClassesViewController::routes().shareOperation("shareViaWeibo"); }, Lands::WeiboBox, form,
            "My timetable|", true },
        { "week mail", [&] { ClassesViewController::routes().shareOperation("shareViaMail"); }, Lands::Mail, page,
            "My timetable", false },
        { "more weibo", [&] { MoreRoutes::shared().share("weibo", {}, "Try it", {}, {}, presenter); }, Lands::WeiboBox,
            form, "|Try it", false },
        { "more mail", [&] { MoreRoutes::shared().share("mail", "A timetable", "Try it", "Hi", {}, presenter); },
            Lands::Mail, form, "A timetable", false },
        { "more message", [&] { MoreRoutes::shared().share("sms", {}, "Try it", {}, {}, presenter); }, Lands::Message,
            form, "Try it", false },
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.button);
        row.tap();
        device.environment.advance(1);
        auto seen = shown();
        // Stops the whole test, not just the row, because lands is dereferenced next.
        ASSERT_TRUE(seen.lands);
        EXPECT_EQ(*seen.lands, row.lands);
        if (row.lands == Lands::WeiboBox) {
            EXPECT_EQ(seen.service, QVSocialServiceTypeSinaWeibo);
            // Compares the beginning only, since some rows know just the start of the post: "My
            // timetable|" checks its 13 characters and leaves the caption open.
            EXPECT_EQ(seen.text.substr(0, row.text.size()), row.text) << seen.text;
            EXPECT_EQ(seen.picture, row.picture);
        } else {
            EXPECT_EQ(seen.style, row.style);
            // A message body can carry a signature after the text, so the expected text need only
            // occur in it.
            EXPECT_NE(seen.text.find(row.text), std::string::npos) << seen.text;
        }
        closeShown(device.environment);
        // A screen left open here would be counted together with the next row's and spoil its
        // result.
        EXPECT_FALSE(shown().lands) << "still open";
    }
}
