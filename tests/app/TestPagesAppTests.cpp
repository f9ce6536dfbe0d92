// The public test pages in the application: adding a test to the store, and the cover pictures
// fetched from a local server and kept in the archive cache.
#include "AppTestSupport.h"
#include "FeedServers.h"

#include "cg/Image.h"
#include "kit/CacheManager.h"
#include "kit/QVPictureDecoder.h"
#include "kit/TestListEntry.h"
#include "kitui/QVShareSheet.h"
#include "ns/Thread.h"
#include "screens/settings/TestPageView.h"
#include "ui/AlertView.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

TestListEntry entry(const std::string& json) { return *TestListEntry::fromValue(feeds::parsed(json)); }

// The sheet the page opened, found through the key window's sheet windows.
std::shared_ptr<QVShareSheet> openSheet(const std::shared_ptr<ui::View>& view)
{
    if (auto sheet = std::dynamic_pointer_cast<QVShareSheet>(view))
        return sheet;
    for (auto& subview : view->subviews()) {
        if (auto sheet = openSheet(subview))
            return sheet;
    }
    return nullptr;
}

std::shared_ptr<QVShareSheet> visibleSheet()
{
    ui::Window::keyWindow()->layoutIfNeeded();
    for (auto& window : ui::Window::windows()) {
        if (auto sheet = openSheet(window))
            return sheet;
    }
    return nullptr;
}

} // namespace

TEST(TestPagesApp, AddingATestWritesOneExamAndAnUnreadableDateWritesNone)
{
    apptest::Device device;
    auto window = ui::Window::create({ 0, 0, 320, 568 });
    window->makeKeyAndVisible();
    auto page = TestPageView::create({ 0, 0, 320, 460 });
    window->addSubview(page);
    page->updatePageWithEntry(entry(R"({"title": "CET-4", "content": "2026-12-19 09:00"})"));
    page->addButtonPressed();
    device.environment.advance(1);
    auto sheet = visibleSheet();
    ASSERT_TRUE(sheet);
    ASSERT_EQ(sheet->items().size(), 1u);
    bool dismiss = true;
    sheet->items()[0]->actionBlock()(&dismiss);
    device.environment.runUntilIdle();
    auto rows = device.sql("SELECT name, topMost, place IS NULL, length(examID) FROM Exam");
    EXPECT_EQ(rows, "CET-4|0|1|36\n");

    page->updatePageWithEntry(entry(R"({"title": "Bad", "content": "2024-02-30 08:00"})"));
    page->addButtonPressed();
    ASSERT_EQ(ui::AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(ui::AlertView::visibleAlerts().front()->title(), "This test has no date");
    EXPECT_EQ(device.sql("SELECT count(*) FROM Exam"), "1\n");
}

TEST(TestPagesApp, ACoverIsFetchedOnceAndKeptForTwelveHoursForTheEntryStillShown)
{
    feeds::FeedNginx nginx;
    // The archive cache dates its entries by the files' times: the device's clock starts at the
    // computer's time.
    apptest::Device device(
        double(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count())
        - 978307200);
    ui::Screen::mainScreen().configure({ 320, 568 }, 1);
    auto cover = nginx.url("/img/stripe.png");
    auto withCover = entry(R"({"title": "Ad", "is_banner": true, "cover": ")" + cover + R"("})");
    auto page = TestPageView::create({ 0, 0, 320, 460 });
    page->updatePageWithEntry(withCover);
    ASSERT_TRUE(feeds::runMainUntil([&] { return page->banner()->image() != nullptr; }));
    EXPECT_EQ(page->banner()->image()->size(), (cg::Size { 24, 16 }));
    EXPECT_EQ(nginx.accessLog(1), std::vector<std::string> { "GET /img/stripe.png 200" });
    // The file's name is the address without slashes. Its time is when it was written, in real
    // time, which a slow build puts seconds after the device's start: the half day is counted from
    // there.
    auto kept = cover;
    std::erase(kept, '/');
    auto keptPath = CacheManager::archiveCacheFolder() + kept;
    ASSERT_TRUE(feeds::runMainUntil([&] { return std::filesystem::exists(keptPath); }));
    auto written = std::filesystem::last_write_time(keptPath);
    device.environment.clock().set(double(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::file_clock::to_sys(written).time_since_epoch())
                                              .count())
        - 978307200);

    // From the archive cache at once, for half a day.
    auto second = TestPageView::create({ 0, 0, 320, 460 });
    second->updatePageWithEntry(withCover);
    EXPECT_TRUE(feeds::runMainUntil([&] { return second->banner()->image() != nullptr; }));
    device.environment.advance(43199);
    second->updatePageWithEntry(withCover);
    EXPECT_TRUE(feeds::runMainUntil([&] { return second->banner()->image() != nullptr; }));
    EXPECT_EQ(nginx.accessLog(1).size(), 1u);

    // Past it, fetched again; a page that moved on to another entry meanwhile keeps its own cover.
    device.environment.advance(2);
    EXPECT_FALSE(CacheManager::get(cover));
    second->updatePageWithEntry(withCover);
    second->updatePageWithEntry(entry(R"({"title": "Plain", "is_banner": true})"));
    // The picture arrives and is kept again.
    ASSERT_TRUE(feeds::runMainUntil([&] { return std::filesystem::exists(keptPath); }));
    feeds::drainQueues();
    EXPECT_FALSE(second->banner()->image());
}

// A cover of 6000 x 6000 pixels in 100 KB: decoded away from the main thread and kept, on the page
// and in the archive cache, at the pixels the banner shows (240 x 45 points on a 2x phone).
TEST(TestPagesApp, AHugeCoverIsDecodedOffTheMainThreadAndKeptAtTheSizeShown)
{
    feeds::FeedNginx nginx;
    feeds::writeHugePNG(nginx.root() / "img/huge.png", 6000, 6000);
    apptest::Device device(
        double(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count())
        - 978307200);
    ui::Screen::mainScreen().configure({ 320, 568 }, 2);
    std::atomic<int> onMainThread { 0 }, elsewhere { 0 };
    QVPictureDecoder::setDecodeObserverForTesting([&] { ++(ns::Thread::isMainThread() ? onMainThread : elsewhere); });
    auto cover = nginx.url("/img/huge.png");
    auto withCover
        = entry(R"({"title": "Ad", "is_banner": true, "cover": ")" + cover + R"(", "cover_hd": ")" + cover + R"("})");
    auto page = TestPageView::create({ 0, 0, 320, 460 });
    page->updatePageWithEntry(withCover);
    ASSERT_TRUE(feeds::runMainUntil([&] { return page->banner()->image() != nullptr; }, 60));
    auto shown = page->banner()->image();
    EXPECT_EQ(shown->pixelWidth(), 90u);
    EXPECT_EQ(shown->pixelHeight(), 90u);
    EXPECT_EQ(shown->scale(), 2);
    auto kept = cover;
    std::erase(kept, '/');
    ASSERT_TRUE(
        feeds::runMainUntil([&] { return std::filesystem::exists(CacheManager::archiveCacheFolder() + kept); }));
    feeds::drainQueues();
    auto cached = CacheManager::get(cover);
    ASSERT_TRUE(cached && cached->isData());
    auto stored = cg::Image::decode(cached->data());
    ASSERT_FALSE(stored.isError());
    EXPECT_EQ(stored.value()->pixelWidth(), 90u);

    // Shown again from the cache, decoded away from the main thread too.
    auto second = TestPageView::create({ 0, 0, 320, 460 });
    second->updatePageWithEntry(withCover);
    ASSERT_TRUE(feeds::runMainUntil([&] { return second->banner()->image() != nullptr; }));
    EXPECT_EQ(second->banner()->image()->pixelWidth(), 90u);
    EXPECT_EQ(nginx.accessLog(1).size(), 1u);
    EXPECT_EQ(onMainThread.load(), 0);
    EXPECT_EQ(elsewhere.load(), 2);
    QVPictureDecoder::setDecodeObserverForTesting({});
}
