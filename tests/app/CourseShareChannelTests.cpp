// The course pages' Weibo and nearby channels as the application connects them: the Weibo entry
// reaches the social UI, the nearby entry opens one overlay that sends the course and is let go when
// it closes.
#include "AppTestSupport.h"

#include "app/CourseShareChannels.h"
#include "exchange/ExchangePayload.h"
#include "exchange/NearbySendObject.h"
#include "exchange/NearbyViewController.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUI.h"
#include "model/Course.h"
#include "model/DataHandler.h"
#include "screens/timetable/CourseSharing.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

// Makes a course in the main context and saves it without putting it in a timetable. The ID is
// built from the name, so two courses of one test need different names.
std::shared_ptr<Course> savedCourse(apptest::Device& device, const std::string& name)
{
    auto context = device.delegate->managedObjectContext();
    auto course = context->insertNew<Course>("Course");
    course->setCourseID("course-" + name);
    course->setName(name);
    course->setColorInfo(DataHandler::colorInfo()[0]);
    device.delegate->saveContext();
    return course;
}

} // namespace

// Follows one overlay through two sends and its closing. The main interface is loaded and its
// window shown first, because the overlay is expected to appear in that window.
TEST(CourseShareChannels, NearbySendsTheCourseFromOneOverlayUntilItCloses)
{
    apptest::Device device;
    device.delegate->loadMainInterface();
    device.delegate->window()->makeKeyAndVisible();
    auto& services = CourseSharing::services();
    ASSERT_TRUE(services.nearby);
    ASSERT_TRUE(services.weibo);
    auto algebra = savedCourse(device, "Algebra");
    auto history = savedCourse(device, "History");

    services.nearby(algebra, "Phone A asks to send Algebra", nullptr);
    // The cast gives null both when there is no overlay and when it is of another type, so one
    // assertion covers the two.
    auto overlay = std::dynamic_pointer_cast<NearbyViewController>(courseNearbyOverlay());
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->type(), 0) << "send mode";
    EXPECT_EQ(overlay->view()->window(), device.delegate->window());
    auto sent = overlay->sendObject();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type(), 2) << "a course";
    EXPECT_EQ(sent->brief(), "Phone A asks to send Algebra");
    // The bytes are unpacked again as a receiver would do it, which tests the archive itself and
    // not just the object that holds it.
    auto payload = ExchangePayload::fromArchivedData(sent->data());
    ASSERT_FALSE(payload.isError()) << payload.error().description();
    EXPECT_EQ(payload.value().kind(), ExchangePayload::Kind::Course);
    EXPECT_EQ(payload.value().course()->name(), "Algebra");

    // A second send while it is open reuses it with the new course.
    services.nearby(history, "Phone A asks to send History", nullptr);
    EXPECT_EQ(courseNearbyOverlay(), overlay);
    // The send object is asked for anew; `sent` from the first round may still be the one with
    // Algebra.
    auto again = ExchangePayload::fromArchivedData(overlay->sendObject()->data());
    ASSERT_FALSE(again.isError());
    EXPECT_EQ(again.value().course()->name(), "History");

    // Closing takes time: the pending work runs first, then the clock moves on by one second. The
    // local `overlay` still keeps the object alive here, so an empty answer means that the
    // application dropped its reference, not that the object happened to die.
    overlay->close();
    device.environment.runUntilIdle();
    device.environment.advance(1);
    EXPECT_FALSE(courseNearbyOverlay()) << "let go once it has closed";
}

// The Weibo entry hands title, caption and picture to the social UI's composer.
TEST(CourseShareChannels, WeiboGivesTheComposerTheCoursesTextAndPicture)
{
    apptest::Device device;
    device.delegate->loadMainInterface();
    device.delegate->window()->makeKeyAndVisible();
    // The hex escape ends at the P, which is no hex digit. The rest is no real picture, and need
    // not be: the attachment is compared byte for byte.
    auto png = ns::Data::fromString("\x89PNG picture bytes");
    CourseSharing::services().weibo("Algebra", "Tue 8:00 AM - 9:00 AM\nNote of Algebra", png);
    auto composer = QVSocialUI::sharedInstance()->weiboComposeView();
    ASSERT_TRUE(composer);
    auto& item = composer->shareItem();
    ASSERT_TRUE(item);
    // Comparing with a filled optional makes a missing title fail as well as a wrong one.
    EXPECT_EQ(item->title(), std::optional<std::string>("Algebra"));
    EXPECT_EQ(item->caption(), std::optional<std::string>("Tue 8:00 AM - 9:00 AM\nNote of Algebra"));
    // The list may be absent, so its presence is asserted before its size, and its size before
    // front().
    ASSERT_TRUE(item->attachments());
    ASSERT_EQ(item->attachments()->size(), 1u);
    EXPECT_EQ(item->attachments()->front()->data(), std::optional<ns::Data>(png));
}
