/*
 * Checks how a goodies banner and its picture cell lay themselves out, where a tap leads, and how
 * pictures are fetched, decoded and shown. The fixture gives each test its own folder, which
 * serves as device root and as the place of the device description, and lets a test switch between
 * phone and pad. Geometry is written out as text and compared with formulas run in Python, while
 * the network tests start a local script server and read its request log. Hooks such as the ad
 * detector, the store sheet factory and the decode observer are static, so the tests that install
 * them clear them again at their end. Animations and queues move on only while the test
 * environment is run or advanced.
 */
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "http/HTRequest.h"
#include "kit/QVAppUtils.h"
#include "kit/QVPictureDecoder.h"
#include "ns/Format.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"
#include "ns/Thread.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/info/SinglePhotoViewCell.h"
#include "support/ScriptServer.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/SimpleControls.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// %g drops trailing zeros, so a height of 37.5 prints as "37.5" and a width of 75 as "75".
// Python's %g writes numbers the same way, which lets whole lines be compared as text.
std::string describe(const cg::Rect& rect)
{
    return ns::format("%g %g %g %g", rect.x(), rect.y(), rect.width(), rect.height());
}

// A device of the idiom in a fresh device folder.
class BannerTest : public ::testing::Test {
protected:
    // Writes a small property list holding only the idiom, loads it as a device and makes that the
    // current one. It may be called repeatedly within a test; each call replaces the file and the
    // current device, so views to be laid out for the new idiom have to be created afterwards.
    void useDevice(dev::UserInterfaceIdiom idiom)
    {
        test::writeFile(folder.path() / dev::Device::kFileName,
            std::string(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>idiom</key><string>")
                + (idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone") + "</string></dict></plist>\n");
        auto device = dev::Device::load(folder.path().string());
        // A load that fails ends the helper here, before release() is reached, and the current
        // device stays what it was.
        ASSERT_FALSE(device.isError());
        dev::Device::setCurrentForTesting(device.release());
    }
    void SetUp() override
    {
        // The sandbox root and the device description share one folder. It is a new one for each
        // test, since gtest builds a new fixture object every time.
        ns::Sandbox::setDeviceRoot(folder.path().string());
        useDevice(dev::UserInterfaceIdiom::Phone);
    }
    // Gives the whole log of opened URLs, one per line. A log not yet written counts as empty, so
    // a test can compare with "" to show that nothing was opened.
    std::string openedURLs()
    {
        auto path = ui::URLRouter::openedURLsLogPath();
        return std::filesystem::exists(path) ? test::readFile(path) : std::string();
    }

    // Declared first and therefore destroyed last: the folder outlives the environment and the
    // stored callback below.
    test::TempDir folder;
    ns::TestEnvironment environment;
    // The completion callback of the latest store sheet, kept by the factory in TapRoutes so that
    // the test can end the sheet when it chooses.
    std::function<void(ui::ViewController&)> storeDone;
};

// Nothing is drawn into the context, as the fitting rules tested with it depend on the size alone.
std::shared_ptr<cg::Image> picture(double width, double height)
{
    auto context = cg::BitmapContext::create({ width, height }, 1);
    return context->makeImage();
}

} // namespace

// The detail-page strip on pads of several widths and on the phone, and the picture's fit for
// several picture sizes, against Python computing the formulas.
TEST_F(BannerTest, StripAndPictureGeometry)
{
    std::string actual;
    // The width of 703 makes the rounding visible: (703 - 400) / 2 is 151.5 and rounds up to 152,
    // which puts the picture at x 452 and the label at 142. With 768 the offset is 184 exactly.
    // The phone's positions are fixed and do not use it.
    for (auto [idiom, width] :
        { std::pair { dev::UserInterfaceIdiom::Pad, 768.0 }, { dev::UserInterfaceIdiom::Pad, 703.0 },
            { dev::UserInterfaceIdiom::Pad, 1024.0 }, { dev::UserInterfaceIdiom::Phone, 320.0 } }) {
        useDevice(idiom);
        double height = idiom == dev::UserInterfaceIdiom::Pad ? 75 : 64;
        auto banner = GoodiesBanner::create({ 0, 0, width, height });
        ns::Dictionary ad;
        ad.set("title", ns::Value("Title"));
        ad.set("desc", ns::Value("Words"));
        banner->buildADBannerListWithStyle(2, ad);
        // The second build with the same entry must leave the same views as the first. If anything
        // were added twice, the subview count below would be higher.
        banner->buildADBannerListWithStyle(2, ad);
        actual
            += ns::format("%s %g | pic %s | label %s %g%s | ", idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone",
                width, describe(banner->pic()->frame()).c_str(), describe(banner->labelDesc()->frame()).c_str(),
                banner->labelDesc()->font().pointSize(), banner->labelDesc()->font().isBold() ? " bold" : "");
        // The line is expected to be the first subview and the button the last, so both can be
        // reached by position.
        auto& parts = banner->bannerView()->subviews();
        actual += "line " + describe(parts.front()->frame()) + " | button " + describe(banner->bannerButton()->frame());
        actual += " | text " + ns::format("%s", banner->labelDesc()->text().c_str()) + "\n";
        // The container, the label and the button are made once; the picture is new each time.
        EXPECT_EQ(parts.size(), idiom == dev::UserInterfaceIdiom::Pad ? 5u : 4u);
        // The button has to be last even after a rebuild, although the rebuild puts in a new
        // picture.
        EXPECT_EQ(parts.back(), banner->bannerButton());
    }
    auto cell = SinglePhotoViewCell::create({ 0, 0, 75, 50 });
    // One size for each case. 300x100 is wider than high and fits the width: 75x25 at y 12.5.
    // 100x100 is not wider, so it fits the height: 50x50 at x 12.5. 40x90 also fits the height and
    // becomes about 22.2x50. A width of 0 stands for no image, which gives an empty rectangle.
    for (auto [w, h] : { std::pair { 300.0, 100.0 }, { 100.0, 100.0 }, { 40.0, 90.0 }, { 0.0, 10.0 } }) {
        cell->setIsClipsToBounds(true);
        auto image = w > 0 ? picture(w, h) : nullptr;
        actual += ns::format("fit %g %g | clip %s", w, h, describe(cell->resizeImageView(image)).c_str());
        // The flags are switched so that at most one is on per measurement. Central placing keeps
        // the picture's own size, so 300x100 in a 75x50 cell starts at -112.5, -25.
        cell->setIsClipsToBounds(false);
        cell->setIsAutoFitCentral(true);
        actual += " | central " + describe(cell->resizeImageView(image));
        // With both flags off the picture simply fills the cell, whatever its proportions.
        cell->setIsAutoFitCentral(false);
        actual += " | plain " + describe(cell->resizeImageView(image)) + "\n";
    }
    // The raw string passes the \n in 'Title\nWords' on to Python, which turns it into a real line
    // break, as in the label's text. Each print ends in a newline, matching the one added to every
    // row above.
    auto expected = test::python(R"(
import math
def f(x, y, w, h): return '%g %g %g %g' % (x, y, w, h)
for idiom, W in (('pad', 768), ('pad', 703), ('pad', 1024), ('phone', 320)):
    H = 75 if idiom == 'pad' else 64
    L = math.ceil((W - 400) / 2)
    if idiom == 'pad':
        pic, label, size, text = f(L + 300, 10, 75, 50), f(L - 10, 10, 300, 35), 12, 'Title\nWords'
    else:
        pic, label, size, text = f(240, 15, 50, 34), f(30, 15, 200, 35), 11, 'Words'
    print('%s %g | pic %s | label %s %g bold | line %s | button %s | text %s' % (idiom, W, pic, label, size, f(0, H, W, 12), f(0, 0, W, H), text))
V, U = 75, 50
for w, h in ((300, 100), (100, 100), (40, 90), (0, 10)):
    if w <= 0 or h <= 0:
        clip = central = plain = f(0, 0, 0, 0)
    else:
        cw, ch = (V, h * V / w) if w > h else (w * U / h, U)
        clip = f((V - cw) / 2, (U - ch) / 2, cw, ch)
        central = f((V - w) / 2, (U - h) / 2, w, h)
        plain = f(0, 0, V, U)
    print('fit %g %g | clip %s | central %s | plain %s' % (w, h, clip, central, plain))
)");
    EXPECT_EQ(actual, expected);
}

// A style other than the strip shows the entry as one picture over the whole banner, replacing a
// strip shown before; the strip comes back whole after it, and an entry without a picture
// leaves the banner empty.
TEST_F(BannerTest, OtherStylesShowTheFullSizePicture)
{
    auto banner = GoodiesBanner::create({ 0, 0, 320, 64 });
    ns::Dictionary ad;
    ad.set("img", ns::Value("http://127.0.0.1:9/a.png"));
    ad.set("desc", ns::Value("Words"));
    // Lists the banner's subviews and their direct children with class and frame. Two layouts
    // compare equal only if kinds, order and frames all agree.
    auto shape = [&] {
        std::string out;
        for (auto& view : banner->subviews()) {
            out += view->className() + " [";
            for (auto& part : view->subviews())
                out += " " + part->className() + " " + describe(part->frame());
            out += " ]";
        }
        return out;
    };
    banner->buildADBannerListWithStyle(2, ad);
    // Taken before any other style is shown, as the reference for the strip that has to come back
    // later.
    auto strip = shape();
    for (int style : { 0, 1, 3, 7 }) {
        SCOPED_TRACE(style);
        banner->buildADBannerListWithStyle(style, ad);
        EXPECT_EQ(banner->bannerStyle(), style);
        EXPECT_EQ(shape(), "UIView [ SinglePhotoViewCell 0 0 320 64 UIButton 0 0 320 64 ]");
        EXPECT_FALSE(banner->labelDesc());
    }
    banner->buildADBannerListWithStyle(2, ad);
    EXPECT_EQ(shape(), strip);
    EXPECT_EQ(banner->labelDesc()->text(), "Words");
    // Without "img" the picture style has nothing to show, and even the container has to go: the
    // description becomes an empty string rather than "UIView [ ]".
    ad.remove("img");
    banner->buildADBannerListWithStyle(0, ad);
    EXPECT_EQ(shape(), "");
    // The pictures' requests (to a port nobody serves) end before the test does.
    EXPECT_TRUE(environment.runUntil([] {
        // The decoding queue is waited for as well as the network, because a finished download may
        // still leave a picture to decode.
        return !HTRequest::isNetworkInUse() && HTRequest::sharedQueue()->operationCount() == 0
            && QVPictureDecoder::loadQueue()->operationCount() == 0;
    }));
}

// An ads entry converts key by key; the installed filter keeps entries without the key and drops
// the installed ones.
TEST_F(BannerTest, ConversionAndInstalledFilter)
{
    // Five keys go in and four come out: "img" turns into "pic", "link" into "url", and "id" is
    // dropped. A key that the ad lacks is not made up, hence no "pic_2x".
    ns::Dictionary ad;
    ad.set("id", ns::Value(7));
    ad.set("img", ns::Value("p.png"));
    ad.set("title", ns::Value("T"));
    ad.set("link", ns::Value("http://x/"));
    ad.set("related_app", ns::Value("12"));
    auto entry = GoodiesBanner::bannerEntryFromADEntry(ad);
    EXPECT_EQ(entry.size(), 4u);
    EXPECT_EQ(entry.get("pic").string(), "p.png");
    EXPECT_EQ(entry.get("url").string(), "http://x/");
    EXPECT_FALSE(entry.contains("pic_2x"));
    EXPECT_FALSE(entry.contains("id"));

    // Registering the scheme is what makes an application count as installed for the filter.
    ASSERT_FALSE(ui::URLRouter::shared().registerScheme("installedapp").isError());
    // A null scheme leaves the key out altogether, which is the case the filter has to keep.
    auto app = [](const char* scheme) {
        ns::Dictionary d;
        if (scheme)
            d.set("related_scheme", ns::Value(scheme));
        return ns::Value(d);
    };
    // The filter answers null for something that is not an array, for an empty array, and for one
    // whose entries are all dropped. A caller therefore tests for null and need not look for an
    // empty array.
    EXPECT_TRUE(GoodiesBanner::filterInstalledAppsWithArray(ns::Value(ns::Dictionary {}), "related_scheme").isNull());
    EXPECT_TRUE(GoodiesBanner::filterInstalledAppsWithArray(ns::Value(ns::Array {}), "related_scheme").isNull());
    EXPECT_TRUE(
        GoodiesBanner::filterInstalledAppsWithArray(ns::Value(ns::Array { app("installedapp://") }), "related_scheme")
            .isNull());
    auto kept = GoodiesBanner::filterInstalledAppsWithArray(
        ns::Value(ns::Array { app("installedapp://"), app(nullptr), app("other://") }), "related_scheme");
    // These two checks stop the test on failure, because the lines after them index into the
    // array.
    ASSERT_TRUE(kept.isArray());
    ASSERT_EQ(kept.array().size(), 2u);
    // The order is kept: the entry without the key comes first, then the one whose scheme is not
    // registered.
    EXPECT_FALSE(kept.array()[0].dictionary().contains("related_scheme"));
    EXPECT_EQ(kept.array()[1].dictionary().get("related_scheme").string(), "other://");
}

// The tap: a test entry goes to the test screen whatever else it holds, a "related" that is no
// test is ignored; an installed application asks before it opens; an application with a store id
// opens one store sheet at a time; anything else goes to the link router as a page sheet.
TEST_F(BannerTest, TapRoutes)
{
    auto window = ui::Window::create(cg::Rect { 0, 0, 320, 568 });
    window->makeKeyAndVisible();
    auto root = ui::ViewController::create();
    ui::ViewController::setRootViewController(window, root);
    std::vector<std::string> tests;
    // Replaces the detector with a recorder. It captures a local vector by reference, so it must
    // be removed before the test returns.
    GoodiesBanner::setAdDetector([&](const ns::Dictionary& test) { tests.push_back(test.get("title").string()); });
    int sheets = 0;
    // Stands in for the store's own sheet: it counts the calls, puts the id into the title where
    // the test can read it, and keeps the completion callback.
    QVAppUtils::setStoreSheetFactory([&](int64_t id, std::function<void(ui::ViewController&)> done) {
        ++sheets;
        auto sheet = ui::ViewController::create();
        sheet->setTitle(std::to_string(id));
        storeDone = std::move(done);
        return sheet;
    });
    ASSERT_FALSE(ui::URLRouter::shared().registerScheme("installedapp").isError());

    // Builds a strip and taps it through its button, as a finger would. Returning the banner lets
    // the caller tap the same one again or look at its state.
    auto tap = [&](ns::Dictionary ad) {
        auto banner = GoodiesBanner::create({ 0, 0, 320, 64 });
        banner->buildADBannerListWithStyle(2, ad);
        banner->bannerButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        return banner;
    };
    ns::Dictionary test;
    test.set("title", ns::Value("Exam"));
    // This entry fits three routes at once: a test, an installed application and a store id. Only
    // the first may be taken, so no alert appears.
    ns::Dictionary withTest;
    withTest.set("related", ns::Value(test));
    withTest.set("related_app", ns::Value(5));
    withTest.set("related_scheme", ns::Value("installedapp://"));
    tap(withTest);
    EXPECT_EQ(tests, std::vector<std::string> { "Exam" });
    EXPECT_FALSE(ui::AlertView::topAlert());

    ns::Dictionary notATest;
    notATest.set("related", ns::Value("not a dictionary"));
    notATest.set("link", ns::Value("http://a.example/plain"));
    tap(notATest);
    EXPECT_EQ(tests.size(), 1u);
    ASSERT_TRUE(ui::AlertView::topAlert());
    EXPECT_EQ(ui::AlertView::topAlert()->title(), "Open Link");
    // Dismisses the question so that the alert checked for the next entry is that entry's own.
    ui::AlertView::topAlert()->press(0);

    ns::Dictionary installed;
    installed.set("related_app", ns::Value(5));
    installed.set("related_scheme", ns::Value("installedapp://open"));
    installed.set("link", ns::Value("http://a.example/app"));
    auto banner = tap(installed);
    // The store id 5 is present too, but an installed application is looked for first, so no sheet
    // is made.
    EXPECT_EQ(sheets, 0);
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), "Veltrane will close and open the app.");
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Cancel");
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "OK");
    // Index 0 is Cancel and must leave the log empty. The second tap asks anew, and only index 1
    // opens the application.
    alert->press(0);
    EXPECT_EQ(openedURLs(), "");
    banner->bannerButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    ui::AlertView::topAlert()->press(1);
    EXPECT_EQ(openedURLs(), "installedapp://open\n");
    EXPECT_EQ(banner->curURL(), "installedapp://open");

    ns::Dictionary store;
    // The store id is a string here and a number in the entries above; the sheet's title shows
    // that "77" is read as 77.
    store.set("related_app", ns::Value("77"));
    store.set("link", ns::Value("http://a.example/app"));
    banner = GoodiesBanner::create({ 0, 0, 320, 64 });
    banner->buildADBannerListWithStyle(2, store);
    banner->clickedBtn();
    EXPECT_EQ(sheets, 1);
    ASSERT_TRUE(root->presentedViewController());
    EXPECT_EQ(root->presentedViewController()->title(), "77");
    // The flag is set while the sheet is up and cleared once its completion has run; a second tap
    // in between is held back.
    EXPECT_TRUE(banner->isLoadingStore());
    // While the sheet is up a second tap shows no second sheet and goes no further.
    banner->clickedBtn();
    EXPECT_EQ(root->presentedViewController()->title(), "77");
    // The alert dismissed earlier may still be the top one, so being visible is what counts.
    EXPECT_FALSE(ui::AlertView::topAlert() && ui::AlertView::topAlert()->isVisible());
    // Ends the sheet as the store would. Time has to move on before the checks, so that the
    // dismissal can finish.
    storeDone(*root->presentedViewController());
    environment.advance(1);
    EXPECT_FALSE(banner->isLoadingStore());
    EXPECT_FALSE(root->presentedViewController());

    // Ids of zero or below count as no store id, and the empty string stands for an entry without
    // the key. All three end at the link router.
    for (auto* app : { "0", "-3", "" }) {
        SCOPED_TRACE(app);
        ns::Dictionary link;
        if (*app)
            link.set("related_app", ns::Value(app));
        link.set("link", ns::Value("http://a.example/#direct"));
        tap(link);
    }
    EXPECT_EQ(sheets, 2);
    // The log grows over the whole test, so the first line is from the installed application
    // above. The "#direct" links are logged without an alert being pressed.
    EXPECT_EQ(openedURLs(),
        "installedapp://open\nhttp://a.example/#direct\nhttp://a.example/#direct\nhttp://a.example/#direct\n");
    // Both hooks hold references to locals of this test, so they are taken out before those go
    // away.
    QVAppUtils::setStoreSheetFactory({});
    GoodiesBanner::setAdDetector({});
}

// Pictures: a picture seen before shows without a request (the server's log); an error
// page, a reset connection and bytes that are no picture leave the cell empty and not loaded.
TEST_F(BannerTest, PicturesComeFromTheDownloadCache)
{
    // The shared download cache settles its folder in the device root of its first use; this case
    // needs that to be its own device.
    if (!test::runInOwnProcess())
        return;
    std::string log = (folder / "requests.log").string();
    test::ScriptServer server("tests/dev/web_server.py", { log });
    ASSERT_TRUE(server.isRunning());
    // Reads the log afresh on each call, so it shows what the server has been asked up to that
    // moment.
    auto requests = [&] {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    auto first = SinglePhotoViewCell::create({ 0, 0, 75, 50 });
    first->setIsClipsToBounds(true);
    int finished = 0;
    first->setRequestDidFinishHandler([&] { ++finished; });
    first->startDownload(server.url("/pic-60x30.png"));
    // The indicator runs as soon as startDownload returns, before any answer can have been
    // handled.
    EXPECT_TRUE(first->activity()->isAnimating());
    ASSERT_TRUE(environment.runUntil([&] { return first->imageView() != nullptr; }));
    EXPECT_TRUE(first->loaded());
    EXPECT_FALSE(first->activity()->isAnimating());
    // Faded in: shown once the fade has run.
    EXPECT_EQ(finished, 0);
    // The picture is set and loaded is true before the fade ends; the finish handler runs only
    // after it.
    environment.advance(SinglePhotoViewCell::kFadeDuration);
    EXPECT_EQ(first->imageView()->alpha(), 1);
    EXPECT_EQ(finished, 1);
    // A 60x30 picture fits the width of 75, giving a height of 30 * 75 / 60 = 37.5 and a top
    // margin of (50 - 37.5) / 2 = 6.25.
    EXPECT_EQ(describe(first->imageView()->frame()), "0 6.25 75 37.5");

    auto again = SinglePhotoViewCell::create({ 0, 0, 75, 50 });
    again->startDownload(server.url("/pic-60x30.png"));
    ASSERT_TRUE(environment.runUntil([&] { return again->imageView() != nullptr; }));
    // Full opacity without advancing the clock: a picture from the cache is shown at once, with no
    // fade.
    EXPECT_EQ(again->imageView()->alpha(), 1);
    // Lets pending work run out first, so that a needless second request would be in the log by
    // now.
    environment.runUntilIdle();
    EXPECT_EQ(requests(), std::vector<std::string> { "GET /pic-60x30.png" });

    for (auto* path : { "/missing.png", "/reset", "/bad.png" }) {
        SCOPED_TRACE(path);
        auto cell = SinglePhotoViewCell::create({ 0, 0, 75, 50 });
        cell->startDownload(server.url(path));
        // On failure no picture ever arrives, so the stopped indicator is the sign that the load
        // is over.
        ASSERT_TRUE(environment.runUntil([&] { return !cell->activity()->isAnimating(); }));
        EXPECT_FALSE(cell->loaded());
        EXPECT_FALSE(cell->imageView());
    }
}

// The pictures a server may send a banner cell, made by PIL (which also says what colour each
// shows): each is decoded away from the main thread into no more pixels than the cell shows it at,
// also when it comes again from the download cache; what is no picture, or lies about its size,
// leaves the cell empty.
TEST_F(BannerTest, PicturesOfEveryKindAreDecodedOffTheMainThreadAtTheSizeShown)
{
    if (!test::runInOwnProcess())
        return;
    // Besides six good pictures this makes damaged ones. The JPEG's frame header is found by its
    // marker FF C0, with height and width stored big-endian from byte 5 on; they are changed from
    // 6000 to 12000. In the GIF, bytes 6 to 9 hold the screen size, little-endian. Colours are
    // read back from the saved files, so that encoding losses are part of the expected value.
    test::python(R"(
import os, struct, sys
from PIL import Image
d = sys.argv[1]
def solid(mode, size, colour):
    return Image.new(mode, size, colour)
solid('RGB', (6000, 6000), (200, 30, 40)).save(os.path.join(d, 'huge.jpg'), quality=85)
solid('CMYK', (300, 200), (0, 200, 255, 40)).save(os.path.join(d, 'cmyk.jpg'), quality=95)
solid('L', (300, 200), 90).save(os.path.join(d, 'grey.jpg'), quality=95)
solid('RGB', (300, 200), (20, 90, 200)).save(os.path.join(d, 'progressive.jpg'), quality=95, progressive=True)
solid('RGB', (300, 200), (30, 160, 60)).quantize(8).save(os.path.join(d, 'still.gif'))
frames = [solid('RGB', (300, 200), c).quantize(8) for c in ((230, 20, 20), (20, 20, 230))]
frames[0].save(os.path.join(d, 'animated.gif'), save_all=True, append_images=frames[1:], duration=100, loop=0)
with open(os.path.join(d, 'colours'), 'w') as out:
    for name in ('huge.jpg', 'cmyk.jpg', 'grey.jpg', 'progressive.jpg', 'still.gif', 'animated.gif'):
        im = Image.open(os.path.join(d, name))
        r, g, b = im.convert('RGB').getpixel((im.size[0] // 2, im.size[1] // 2))
        out.write('%s %d %d %d\n' % (name, r, g, b))
raw = open(os.path.join(d, 'progressive.jpg'), 'rb').read()
open(os.path.join(d, 'truncated.jpg'), 'wb').write(raw[:len(raw) // 3])
raw = bytearray(open(os.path.join(d, 'huge.jpg'), 'rb').read())
k = raw.find(b'\xff\xc0')
raw[k + 5:k + 9] = struct.pack('>HH', 12000, 12000)
open(os.path.join(d, 'lying.jpg'), 'wb').write(bytes(raw))
raw = open(os.path.join(d, 'still.gif'), 'rb').read()
open(os.path.join(d, 'truncated.gif'), 'wb').write(raw[:len(raw) // 2])
open(os.path.join(d, 'lying.gif'), 'wb').write(raw[:6] + struct.pack('<HH', 16000, 16000) + raw[10:])
open(os.path.join(d, 'text.jpg'), 'wb').write(b'<html>not a picture</html>')
)",
        { folder.path().string() });
    // Holds only the good pictures, so having an entry here also tells the loop below that a name
    // should load.
    std::map<std::string, uint32_t> colours;
    {
        std::istringstream in(test::readFile(folder / "colours"));
        std::string name;
        unsigned r, g, b;
        // Packs the colour as opaque alpha, red, green, blue, the order pixelAt is compared in: 20
        // 90 200 becomes 0xff145ac8.
        while (in >> name >> r >> g >> b)
            colours[name] = 0xff000000u | r << 16 | g << 8 | b;
    }
    std::string log = (folder / "requests.log").string();
    test::ScriptServer server("tests/info/picture_server.py", { folder.path().string(), log });
    ASSERT_TRUE(server.isRunning());
    // Atomic because the observer is called from decoding threads while the test runs on the main
    // one.
    std::atomic<int> onMainThread { 0 }, elsewhere { 0 };
    QVPictureDecoder::setDecodeObserverForTesting([&] { ++(ns::Thread::isMainThread() ? onMainThread : elsewhere); });
    const cg::Rect frame { 0, 0, 75, 50 };
    // The limit in pixels depends on the screen's scale, so it is computed from the frame rather
    // than written down.
    auto box = QVPictureDecoder::boxForPoints(frame.width(), frame.height(), ui::Screen::mainScreen().scale());
    // Compares byte by byte, alpha included, allowing a difference of 3 because decoders round
    // differently. The bytes become int before subtracting, since an unsigned difference would
    // wrap around.
    auto near = [](uint32_t actual, uint32_t expected) {
        for (int shift : { 0, 8, 16, 24 }) {
            if (std::abs(int((actual >> shift) & 0xff) - int((expected >> shift) & 0xff)) > 3)
                return false;
        }
        return true;
    };
    // Compares the whole line, so a request for another path is never counted.
    auto requestsFor = [&](const std::string& name) {
        std::ifstream in(log);
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line == "GET /" + name;
        return count;
    };
    // Waits for the indicator rather than for an image, so it works for bad pictures too, then
    // lets the fade finish. It uses EXPECT because gtest's ASSERT cannot be used in a function
    // that returns a value.
    auto show = [&](const std::string& name) {
        auto cell = SinglePhotoViewCell::create(frame);
        cell->setIsClipsToBounds(true);
        cell->startDownload(server.url("/" + name));
        EXPECT_TRUE(environment.runUntil([&] { return !cell->activity()->isAnimating(); }));
        environment.advance(SinglePhotoViewCell::kFadeDuration);
        return cell;
    };
    for (const char* name : { "huge.jpg", "cmyk.jpg", "grey.jpg", "progressive.jpg", "still.gif", "animated.gif",
             "truncated.jpg", "lying.jpg", "truncated.gif", "lying.gif", "text.jpg" }) {
        SCOPED_TRACE(name);
        bool picture = colours.count(name);
        // The second round uses a new cell for the same URL, so the picture can only come from the
        // cache.
        for (const char* from : { "server", "download cache" }) {
            SCOPED_TRACE(from);
            auto asked = requestsFor(name);
            auto cell = show(name);
            // A picture longer than the first room a load takes is asked for again whole; the kept
            // one is not asked for at all.
            if (picture) {
                // The first round may need more than one request, so the check is whether the
                // count changed, not by how much.
                EXPECT_EQ(requestsFor(name) == asked, std::string(from) == "download cache");
            }
            EXPECT_EQ(cell->loaded(), picture);
            if (!picture) {
                EXPECT_FALSE(cell->imageView());
                continue;
            }
            ASSERT_TRUE(cell->imageView() && cell->imageView()->image());
            auto& image = *cell->imageView()->image();
            EXPECT_LE(image.pixelWidth(), box.pixelWidth);
            EXPECT_LE(image.pixelHeight(), box.pixelHeight);
            // Each picture is one plain colour, so scaling does not alter the middle pixel. For
            // the animated GIF the expected colour is that of its first frame, which is where PIL
            // opens it.
            auto centre = image.pixelAt(image.pixelWidth() / 2, image.pixelHeight() / 2);
            EXPECT_TRUE(near(centre, colours[name])) << std::hex << centre << " not " << colours[name];
            EXPECT_EQ(cell->imageView()->alpha(), 1);
        }
    }
    EXPECT_EQ(onMainThread, 0);
    // Six good pictures, each decoded in two rounds, make at least 12 decodes. The damaged ones
    // may add to that, so it is a lower bound.
    EXPECT_GE(elsewhere, 6 * 2);
    // The observer refers to the local counters and must not outlive them.
    QVPictureDecoder::setDecodeObserverForTesting({});
}

// A fade that has not ended when the cell is let go keeps nothing alive, and ending later reaches
// nothing.
TEST_F(BannerTest, ACellLetGoDuringItsFadeIsFreed)
{
    if (!test::runInOwnProcess())
        return;
    std::string log = (folder / "requests.log").string();
    test::ScriptServer server("tests/dev/web_server.py", { log });
    ASSERT_TRUE(server.isRunning());
    auto cell = SinglePhotoViewCell::create({ 0, 0, 75, 50 });
    int finished = 0;
    cell->setRequestDidFinishHandler([&] { ++finished; });
    cell->startDownload(server.url("/pic-60x30.png?fade"));
    // loaded turns true when the picture is set, which is before the fade ends; the count of 0
    // below confirms that the fade is still under way.
    ASSERT_TRUE(environment.runUntil([&] { return cell->loaded(); }));
    ASSERT_EQ(finished, 0);
    std::weak_ptr<SinglePhotoViewCell> weak = cell;
    // Drops the only strong reference the test holds. Expiring at once shows that neither the
    // running fade nor the finished download owns the cell.
    cell.reset();
    EXPECT_TRUE(weak.expired());
    // Runs past the moment the fade would have ended; the handler must not be called any more.
    environment.advance(SinglePhotoViewCell::kFadeDuration);
    EXPECT_EQ(finished, 0);
}

// The strips of the detail pages (phone and pad) and the Today tab's picture banner, drawn into
// pictures a person can look at (info-banner-*.png in the build folder).
TEST_F(BannerTest, BannerPictures)
{
    std::string log = (folder / "requests.log").string();
    test::ScriptServer server("tests/dev/web_server.py", { log });
    ASSERT_TRUE(server.isRunning());
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        // Set before any view is created, because the strip chooses its layout by the current
        // device.
        useDevice(idiom);
        bool pad = idiom == dev::UserInterfaceIdiom::Pad;
        double width = pad ? 768 : 320;
        auto window = ui::Window::create(cg::Rect { 0, 0, width, 200 });
        window->setBackgroundColor(cg::Color(0.95, 0.93, 0.88));
        window->makeKeyAndVisible();
        ns::Dictionary ad;
        ad.set("img", ns::Value(server.url("/pic-150x100.png")));
        ad.set("title", ns::Value("Veltrane Notes"));
        ad.set("desc", ns::Value("Keep your lecture notes next to your timetable."));
        auto strip = GoodiesBanner::create({ 0, 0, width, pad ? 75.0 : 64.0 });
        strip->buildADBannerListWithStyle(2, ad);
        window->addSubview(strip);
        ns::Dictionary entry;
        // The Today banner takes entries with "pic", the key bannerEntryFromADEntry gives to an
        // ad's "img", while the strip above reads "img" itself.
        entry.set("pic", ns::Value(server.url("/pic-300x65.png")));
        auto today = GoodiesBanner::create({ 0, 110, width, pad ? 85.0 : 65.0 });
        today->buildBannerForArray(ns::Value(ns::Array { ns::Value(entry) }));
        window->addSubview(today);
        ASSERT_TRUE(environment.runUntil([&] { return strip->pic()->loaded() && today->pic()->loaded(); }));
        // Both pictures are loaded but may still be fading in; without this second the snapshot
        // could show them half transparent.
        environment.advance(1);
        auto png = window->snapshot()->pngData();
        // Only the encoding is checked. The look of the result is not compared with anything and
        // is left to the eye.
        ASSERT_FALSE(png.isError());
        test::writeFile(std::string(VELTRANE_BINARY_DIR) + "/info-banner-" + (pad ? "pad" : "phone") + ".png",
            png.value().toString());
    }
}
