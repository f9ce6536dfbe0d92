#include "cg/Image.h"
#include "screens/widgets/EditTableViewCell.h"
#include "screens/widgets/MoreHeaderView.h"
#include "screens/widgets/NavigationChrome.h"
#include "screens/widgets/PMSwitch.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

// The widgets drawn together into a picture a person can look at (widgets-phone.png in the build
// folder), read back by Python's own PNG reading.
TEST(WidgetPicture, GalleryOfThePhoneWidgets)
{
    ns::TestEnvironment environment;
    auto window = ui::Window::create({ 0, 0, 320, 400 });
    window->setBackgroundColor(cg::Color::white(0.9));
    auto bar = chrome::VLNavigationBar::create();
    bar->setTintColor(cg::Color(0.2, 0.4, 0.7));
    auto item = std::make_shared<ui::NavigationItem>("Settings");
    item->setRightBarButtonItem(chrome::styledButtonWithTitle("Done", {}));
    bar->pushItem(item);
    window->addSubview(bar);
    auto cell = EditTableViewCell::create(ui::TableViewCellStyle::Default, "edit", {});
    cell->setFrame({ 0, 50, 320, 44 });
    cell->setLabelText("Name", "Course name");
    window->addSubview(cell);
    auto on = PMSwitch::create({ 20, 110, 0, 0 });
    on->setOn(true);
    auto off = PMSwitch::create({ 120, 110, 0, 0 });
    window->addSubview(on);
    window->addSubview(off);
    auto header = MoreHeaderView::create({ 0, 150, 320, 187 });
    header->setNumOfClasses(14);
    header->setNumOfHours(12);
    window->addSubview(header);

    auto image = window->snapshot(1);
    ASSERT_TRUE(image);
    auto png = image->pngData();
    ASSERT_FALSE(png.isError());
    std::string path = std::string(VELTRANE_BINARY_DIR) + "/widgets-phone.png";
    test::writeFile(path, png.value().toString());
    // The edit cell's white row under the bar; the window's grey below the switches.
    EXPECT_EQ(image->pixelAt(300, 60), 0xffffffffu);
    EXPECT_EQ(image->pixelAt(300, 140), 0xffe6e6e6u);
    std::string size = test::python(R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
width, height = struct.unpack('>II', data[16:24])
print(width, height)
)",
        { path });
    EXPECT_EQ(size, "320 400\n");
}
