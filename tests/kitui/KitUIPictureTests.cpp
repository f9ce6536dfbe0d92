/*
 * Lays out the kit's widgets in a window, takes a snapshot and hands it to save, which writes the
 * PNG and has its dimensions checked. Each test creates the test environment and picks the device
 * before it builds any view. Where a widget animates in, the test advances the environment's clock
 * by 0.3 before drawing, so that the picture shows the settled state. Widgets that may lie outside
 * the application's window are drawn with screenSnapshot, the others with the window's own
 * snapshot.
 */
#include "KitUITestSupport.h"
#include "cg/Image.h"
#include "kitui/ProgressHUD.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVNavHeaderView.h"
#include "kitui/QVPickerView.h"
#include "kitui/QVPopoverView.h"
#include "kitui/QVShareSheet.h"
#include "kitui/QVSimpleImageView.h"
#include "kitui/RefreshTableHeaderView.h"
#include "kitui/TipBoxView.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"

using kitui_test::useDevice;

// The kit's widgets drawn into pictures a person can look at (kitui-*.png in the build folder).
// The checks read a few pixels where a widget must have painted; Python's own reading confirms the
// files are PNGs of the screen's size.
namespace {

// A failed ASSERT leaves only this function, not the test that called it. The size is given in
// points and compared with pixels, which agree because the snapshots are taken at scale 1: { 320,
// 568 } expects "320 568".
void save(const std::string& name, const std::shared_ptr<cg::Image>& image, cg::Size points)
{
    ASSERT_TRUE(image);
    auto png = image->pngData();
    ASSERT_FALSE(png.isError());
    std::string path = std::string(VELTRANE_BINARY_DIR) + "/kitui-" + name + ".png";
    test::writeFile(path, png.value().toString());
    // In a PNG the signature takes 8 bytes and the header chunk's length and type 8 more, so width
    // and height are the two big-endian numbers at bytes 16 to 24.
    std::string size = test::python(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
print(*struct.unpack('>II', data[16:24]))
)",
        { path });
    EXPECT_EQ(size, std::to_string(int(points.width)) + " " + std::to_string(int(points.height)) + "\n");
}

// The window comes back with one subview, the label, which matters to the test that counts
// subviews. Its colour comes to 0xedf2fa in 8-bit channels, the value the dimming checks compare
// against.
std::shared_ptr<ui::Window> backdropWindow(cg::Size size)
{
    auto window = ui::Window::create({ 0, 0, size.width, size.height });
    window->setBackgroundColor(cg::Color(0.93, 0.95, 0.98));
    window->makeKeyAndVisible();
    auto label = ui::Label::create({ 20, 60, size.width - 40, 40 });
    label->setText("Timetable");
    label->setFont(cg::Font::boldSystemFont(24));
    window->addSubview(label);
    return window;
}

// Adds the three colour channels and ignores alpha, so the range is 0 to 765. The undimmed
// backdrop gives 237 + 242 + 250 = 729, and a pixel passes as dimmed below 629.
unsigned brightness(uint32_t argb) { return ((argb >> 16) & 0xff) + ((argb >> 8) & 0xff) + (argb & 0xff); }

// The two tables run in parallel and must stay equally long. Counts above eight start again from
// the first entry.
std::vector<std::shared_ptr<QVShareSheetButtonItem>> icons(int count)
{
    const char* names[] { "ShareSheetMail", "ShareSheetMessage", "ShareSheetPhotoLibrary", "ShareSheetSinaWeibo",
        "ShareSheetWeChat", "ShareSheetWeChatTimeline", "ShareSheetAppStore", "ShareSheetNearby" };
    const char* titles[] { "Mail", "Message", "Photos", "Weibo", "WeChat", "Moments", "App Store", "Nearby" };
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> items;
    for (int i = 0; i < count; ++i)
        items.push_back(
            QVShareSheetButtonItem::buttonItemWithTitle(titles[i % 8], QVKitUIConstants::imageNamed(names[i % 8]), {}));
    return items;
}

} // namespace

TEST(KitUIPicture, ShareSheetOnThePhone)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = backdropWindow({ 320, 568 });
    auto sheet = QVShareSheet::create(std::string("Share this timetable"), std::string("Cancel"));
    sheet->addShareButtonItems(icons(5));
    sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Save picture", nullptr, {}));
    sheet->addDeleteButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Delete timetable", nullptr, {}));
    sheet->showInView(window);
    // The sheet slides in, so a snapshot taken at once would catch it part of the way.
    environment.advance(0.3);
    auto image = ui::Window::screenSnapshot(1);
    save("sharesheet-phone", image, { 320, 568 });
    // The backdrop dims the application's window above the sheet.
    EXPECT_LT(brightness(image->pixelAt(300, 20)), brightness(0xffedf2fa) - 100);
}

// Turned a quarter: the backdrop and the sheet lie across the window, which never turns.
TEST(KitUIPicture, ShareSheetOnALandscapePhone)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone, ui::InterfaceOrientation::LandscapeRight);
    // The window keeps its upright size although the device is in landscape; only what is shown
    // inside it turns.
    auto window = backdropWindow({ 320, 568 });
    auto sheet = QVShareSheet::create(std::string("Share this timetable"), std::string("Cancel"));
    sheet->addShareButtonItems(icons(5));
    sheet->showInView(window);
    environment.advance(0.3);
    auto image = ui::Window::screenSnapshot(1);
    save("sharesheet-phone-landscape", image, { 320, 568 });
    // The sheet's bottom edge lies along the window's left side.
    cg::Rect onScreen = sheet->convertRect(sheet->bounds(), nullptr);
    // Converting to nullptr gives window coordinates. Because the sheet is turned, its height runs
    // along x from the left edge and its width fills all 568 points of y. Taking the integral
    // rectangle evens out fractions left by the rotation.
    EXPECT_EQ(onScreen.integral(), (cg::Rect { 0, 0, sheet->preferredHeight(), 568 }));
}

TEST(KitUIPicture, ShareSheetAndPopoverOnThePad)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto window = backdropWindow({ 768, 1024 });
    // Placed near the lower right corner, which leaves the lower left free for the pixel check on
    // the dimmed backdrop.
    auto anchor = ui::View::create({ 640, 900, 44, 44 });
    anchor->setBackgroundColor(cg::Color(0.2, 0.5, 0.9));
    window->addSubview(anchor);
    auto sheet = QVShareSheet::create(std::string("Share this timetable"), std::string("Cancel"));
    sheet->addShareButtonItems(icons(6));
    sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Save picture", nullptr, {}));
    sheet->showFromView(anchor);
    environment.advance(0.3);
    auto image = ui::Window::screenSnapshot(1);
    save("sharesheet-pad", image, { 768, 1024 });
    // This point is level with the lower part of the screen but far to the left of the anchor, so
    // it shows the backdrop rather than the popover.
    EXPECT_LT(brightness(image->pixelAt(20, 1000)), brightness(0xffedf2fa) - 100);

    sheet->dismiss();
    environment.advance(0.3);
    // Once the dismissal has run its course only the label and the anchor remain; a third subview
    // would be a leftover of the popover.
    EXPECT_EQ(window->subviews().size(), 2u);

    // Has neither a cancel title nor an anchor view, so on the pad it appears in the centre
    // instead of pointing at something.
    auto centred = QVShareSheet::create(std::string("Clear all exams?"), std::nullopt);
    centred->addDeleteButtonItem(QVShareSheetButtonItem::buttonItemWithTitle("Clear", nullptr, {}));
    centred->showInView(window);
    environment.advance(0.3);
    save("popover-centred-pad", ui::Window::screenSnapshot(1), { 768, 1024 });
}

TEST(KitUIPicture, TipBoxNavHeaderRefreshImageAndHUD)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = backdropWindow({ 320, 568 });
    auto header = QVNavHeaderView::create({ 0, 0, 320, 64 });
    header->setBackgroundColor(cg::Color(0.1, 0.45, 0.75));
    header->setTitle("Follow us");
    header->titleLabel()->setTextColor(cg::Color::whiteColor());
    window->addSubview(header);

    auto refresh = RefreshTableHeaderView::create({ 0, 70, 320, 80 });
    refresh->setBackgroundColor(cg::Color(0.9, 0.9, 0.92));
    // The state is set by hand, as there is no scroll view here whose dragging would bring it
    // about.
    refresh->setState(RefreshState::Pulling);
    window->addSubview(refresh);

    auto remote = QVSimpleImageView::create({ 20, 160, 120, 80 });
    remote->setBackgroundColor(cg::Color::white(0.8));
    remote->imageView()->setImage(cg::Image::named("WeChatThumb"));
    remote->setImageContentMode(QVSimpleImageView::kContentModeFitHeight);
    window->addSubview(remote);

    // The HUD gets a small host of its own, so it covers this square and not the other widgets in
    // the picture.
    auto hudHost = ui::View::create({ 160, 160, 150, 150 });
    window->addSubview(hudHost);
    auto hud = ProgressHUD::showHUDAddedTo(hudHost, false);
    // Progress shows only in a mode that draws it, so the mode is set along with the value.
    hud->setMode(ProgressHUDMode::Determinate);
    hud->setProgress(0.4);
    hud->setLabelText(std::string("Saving"));

    TipBoxView::sharedTipBox()->labelText(
        "Followed", "Thanks for Support", "QVKitUIResource.bundle/IconTipCheck", false);
    environment.advance(0.3);
    // Everything here lives in the application's window.
    auto image = window->snapshot(1);
    // The pixel read next, at (100, 230), also lies inside the remote image view, whose light grey
    // background alone would give 612. A value under 200 therefore means the tip box was painted
    // on top.
    save("widgets-phone", image, { 320, 568 });
    // The tip box's dark square in the middle of the application frame.
    EXPECT_LT(brightness(image->pixelAt(100, 230)), 200u);
}

TEST(KitUIPicture, WheelPicker)
{
    // Serves as both data source and delegate. Component 0 has 30 rows of minutes and component 1
    // has 12 of weeks; titles count from one while rows count from zero.
    struct Months : QVPickerViewDataSource, QVPickerViewDelegate {
        int numberOfComponentsInPickerView(QVPickerView&) override { return 2; }
        int numberOfRowsInComponent(QVPickerView&, int component) override { return component ? 12 : 30; }
        std::optional<std::string> titleForRow(QVPickerView&, int row, int component) override
        {
            return component ? "Week " + std::to_string(row + 1) : std::to_string(row + 1) + " min";
        }
        // At 40 points a row, the picker's 216 points show a little over five rows.
        std::optional<double> rowHeightForComponent(QVPickerView&, int) override { return 40; }
    };
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto window = backdropWindow({ 320, 568 });
    // Held in a local so that it outlives the drawing, whatever kind of reference the picker
    // keeps.
    auto months = std::make_shared<Months>();
    auto picker = QVPickerView::create({ 0, 300, 320, 216 });
    picker->setBackgroundColor(cg::Color(0.15, 0.17, 0.2));
    picker->setDataSource(months);
    picker->setDelegate(months);
    picker->setPickerSelectionImage(QVKitUIConstants::imageNamed("ShareSheetActionCancelButtonBackgroundPress"));
    picker->setComponentsGap(2);
    picker->setContentInsets({ 0, 10, 0, 10 });
    // Selected after the data source is set, because the rows come from it. Row 14 reads "15 min"
    // and row 3 of the other component "Week 4". Without animation the wheels stand still at once,
    // so the snapshot needs no advance of the clock.
    picker->selectRow(14, 0, false);
    picker->selectRow(3, 1, false);
    window->addSubview(picker);
    auto image = window->snapshot(1);
    save("picker-phone", image, { 320, 568 });
}
