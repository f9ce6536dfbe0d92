/*
 * Lays a set of widgets out in one window, takes a snapshot of it and checks the result both as
 * pixels in memory and as a PNG file on disk. While drawing, the code records where some widgets
 * went, and the pixel checks work from those positions, so moving a widget moves its checks with
 * it. The two tests differ in device, language and window size, which they set before drawing
 * starts. Afterwards Python reads the file's size, independently of the code that wrote it.
 */
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/DataHandler.h"
#include "ns/Bundle.h"
#include "screens/timetable/ColorPickerTableViewCell.h"
#include "screens/widgets/EditTableViewCell.h"
#include "screens/widgets/MoreHeaderView.h"
#include "screens/widgets/NavigationChrome.h"
#include "screens/widgets/PMSwitch.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"
#include "ui/SimpleControls.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

// The widgets drawn together into pictures a person can look at (widgets-phone.png in English and
// widgets-pad.png in Chinese, in the build folder), read back by Python's own PNG reading.
namespace {

// What drawing hands to the checks. The image is null if the snapshot failed, and the window is
// kept because its width is needed to find the middle of the bar.
struct Gallery {
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<cg::Image> image;
    // Where the widgets were put, for the pixel checks.
    cg::Rect cell;
    // Only the origins are kept, since a switch takes its own size of 75 by 25.
    cg::Point onSwitch;
    cg::Point offSwitch;
    cg::Rect header;
};

// Places widgets from top to bottom: y is the top of the next row and grows by each row's height
// plus a gap. If the bar ends at 44, the cell starts at 52, the switches at 108, the colours at
// 148 and the header at 210.
Gallery drawGallery(bool pad, const std::string& path)
{
    Gallery g;
    double width = pad ? 768 : 320;
    g.window = ui::Window::create({ 0, 0, width, pad ? 720.0 : 680.0 });
    g.window->setBackgroundColor(cg::Color::white(0.9));
    g.window->makeKeyAndVisible();

    std::shared_ptr<chrome::VLNavigationBar> bar;
    if (pad)
        bar = chrome::IPNavigationBar::create({ 0, 0, width, 44 });
    else
        bar = chrome::VLNavigationBar::create();
    ui::TitleTextAttributes title;
    title.textColor = cg::Color::whiteColor();
    title.font = cg::Font::boldSystemFont(pad ? 18 : 20);
    bar->setTitleTextAttributes(title);
    g.window->addSubview(bar);
    // Must come before y is worked out below, which reads the bar's final frame.
    bar->sizeToFit();
    auto back = std::make_shared<ui::NavigationItem>(pad ? "课表" : "Week");
    auto item = std::make_shared<ui::NavigationItem>(pad ? "设置" : "Settings");
    item->setRightBarButtonItem(chrome::styledButtonWithStyle(10, {}));
    item->setLeftBarButtonItem(chrome::backButtonWithTitle(pad ? "课表" : "Week", {}));
    bar->pushItem(back);
    bar->pushItem(item);
    double y = bar->frame().maxY() + 8;

    auto cell = EditTableViewCell::create(ui::TableViewCellStyle::Default, "edit", {});
    g.cell = { 0, y, width, 44 };
    cell->setFrame(g.cell);
    cell->setLabelText(pad ? "名称" : "Name", pad ? "课程名称" : "Course name");
    g.window->addSubview(cell);
    y += 56;

    // The zero size is ignored. At 75 points wide this switch ends at 95, clear of the next one at
    // 110.
    auto on = PMSwitch::create({ 20, y, 0, 0 });
    on->setOn(true);
    auto off = PMSwitch::create({ 110, y, 0, 0 });
    g.onSwitch = { 20, y };
    g.offSwitch = { 110, y };
    auto platformOn = ui::Switch::create({ 200, y - 1, 0, 0 });
    platformOn->setOn(true);
    auto spinner = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::Gray);
    spinner->setFrame({ 290, y + 2, 20, 20 });
    spinner->startAnimating();
    for (auto& view : std::vector<std::shared_ptr<ui::View>> { on, off, platformOn, spinner })
        g.window->addSubview(view);
    y += 40;

    auto colours = ColorPickerTableViewCell::create(ui::TableViewCellStyle::Default, "colour");
    colours->setFrame({ 0, y, width, 54 });
    colours->setColors(DataHandler::colorInfo());
    // Needs at least three entries in colorInfo().
    colours->setSelectedColor(DataHandler::colorInfo()[2]);
    g.window->addSubview(colours);
    y += 62;

    auto header = MoreHeaderView::create({ 0, y, width, 187 });
    header->setNumOfClasses(14);
    header->setNumOfHours(12);
    g.header = header->frame();
    g.window->addSubview(header);
    y += 195;

    auto picker = ui::DatePicker::create({ 0, y, 320, 216 });
    // A named time zone and a fixed instant keep the picker's picture independent of the clock and
    // zone of the machine running the test.
    ns::Calendar calendar;
    calendar.setTimeZone(*ns::TimeZone::named("Asia/Shanghai"));
    picker->setCalendar(calendar);
    picker->setMode(pad ? ui::DatePickerMode::Date : ui::DatePickerMode::DateAndTime);
    picker->setDate(ns::Date::fromTimeIntervalSince1970(1772320800));
    g.window->addSubview(picker);

    // At scale 1 a point is one pixel, so the recorded positions serve directly as pixel
    // coordinates and the PNG has the window's size.
    g.image = g.window->snapshot(1);
    // ASSERT_TRUE works only in functions returning void, hence the EXPECT_TRUE followed by a
    // return by hand.
    EXPECT_TRUE(g.image);
    if (!g.image)
        return g;
    auto png = g.image->pngData();
    EXPECT_FALSE(png.isError());
    if (!png.isError())
        test::writeFile(path, png.value().toString());
    return g;
}

// Returns what the script prints, such as "320 680" and a newline. In a PNG the 8-byte signature
// is followed by the first chunk's length and type, 4 bytes each, so width and height are
// big-endian numbers at bytes 16 to 23.
std::string pngSize(const std::string& path)
{
    return test::python(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
width, height = struct.unpack('>II', data[16:24])
print(width, height)
)",
        { path });
}

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Pixels are 0xAARRGGBB and alpha is dropped: 0xff4cbe5c becomes { 76, 190, 92 }.
Rgb rgb(uint32_t pixel) { return { int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff) }; }

// A failed ASSERT_TRUE leaves only this function; the calling test carries on.
void checkGallery(const Gallery& g)
{
    ASSERT_TRUE(g.image);
    // The bar's blue picture at the top.
    Rgb bar = rgb(g.image->pixelAt(g.window->bounds().width() / 2, 3));
    EXPECT_GT(bar.b, bar.r + 60);
    // The edit cell's white row, right of the label column.
    EXPECT_EQ(g.image->pixelAt(uint32_t(g.cell.maxX() - 20), uint32_t(g.cell.midY())), 0xffffffffu);
    // The switches' picture: green left of the knob when on, grey right of it when off.
    EXPECT_EQ(g.image->pixelAt(uint32_t(g.onSwitch.x + 8), uint32_t(g.onSwitch.y + 12)), 0xff4cbe5cu);
    EXPECT_EQ(g.image->pixelAt(uint32_t(g.offSwitch.x + 70), uint32_t(g.offSwitch.y + 12)), 0xffdededeu);
    // Each state shows its own colour only: no green anywhere in an off switch (its left edge
    // included), no grey field in an on switch.
    auto greenish = [](Rgb c) { return c.g > c.r + 40 && c.g > c.b + 40; };
    // The same grey as 0xffdedede above. The match is exact, so other greys, such as blended
    // edges, do not count.
    auto greyField = [](Rgb c) { return c == Rgb { 222, 222, 222 }; };
    int offGreen = 0, onGreen = 0, onGrey = 0;
    // Leaves out the top two and bottom two of the 25 rows but covers the full width of 75.
    for (int y = 2; y < 23; ++y) {
        for (int x = 0; x < 75; ++x) {
            Rgb off = rgb(g.image->pixelAt(uint32_t(g.offSwitch.x + x), uint32_t(g.offSwitch.y + y)));
            Rgb on = rgb(g.image->pixelAt(uint32_t(g.onSwitch.x + x), uint32_t(g.onSwitch.y + y)));
            // A bool adds 0 or 1, so these are pixel counts.
            offGreen += greenish(off);
            onGreen += greenish(on);
            onGrey += greyField(on);
        }
    }
    EXPECT_EQ(offGreen, 0);
    EXPECT_EQ(onGrey, 0);
    // Shows that greenish does recognise the switch's green; without this, a count of zero for the
    // off switch would prove little.
    EXPECT_GT(onGreen, 0);
    // The summary band: slate behind the title, paper behind the figures.
    Rgb slate = rgb(g.image->pixelAt(2, uint32_t(g.header.y() + 4)));
    // The two samples lie 4 and 50 points below the header's top, one in each band, and red alone
    // is enough to tell dark from light.
    Rgb paper = rgb(g.image->pixelAt(2, uint32_t(g.header.y() + 50)));
    EXPECT_LT(slate.r, 110);
    EXPECT_GT(paper.r, 220);
}

} // namespace

TEST(WidgetPicture, GalleryOfThePhoneWidgets)
{
    ns::TestEnvironment environment;
    ns::Bundle::setPreferredLanguages({ "en" });
    std::string path = std::string(VELTRANE_BINARY_DIR) + "/widgets-phone.png";
    auto gallery = drawGallery(false, path);
    checkGallery(gallery);
    EXPECT_EQ(pngSize(path), "320 680\n");
}

TEST(WidgetPicture, GalleryOfThePadWidgetsInChinese)
{
    ns::TestEnvironment environment;
    // The current device outlives this test's local variables. It is set apart from drawGallery's
    // pad flag, which chooses only the sizes, titles, kind of bar and picker mode.
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    ns::Bundle::setPreferredLanguages({ "zh-Hans" });
    std::string path = std::string(VELTRANE_BINARY_DIR) + "/widgets-pad.png";
    auto gallery = drawGallery(true, path);
    checkGallery(gallery);
    EXPECT_EQ(pngSize(path), "768 720\n");
    // Puts the default device back for tests that run later in the same process. It is reached
    // even when a check above has failed.
    dev::Device::setCurrentForTesting(dev::Device::defaults());
}
