#include "cg/Image.h"
#include "dev/Device.h"
#include "dev/NetworkState.h"
#include "ns/Sandbox.h"
#include "ui/Screen.h"

#include "../support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace dev;

TEST(Device, TraitsComeFromDevicePlistWithTheIdiomsDefaults)
{
    test::TempDir root;
    test::writePlistWithPython(root / "device.plist",
        "{'name': 'Lin\\u2019s iPad', 'idiom': 'pad', 'systemVersion': '6.1.3', 'screen': {'width': 768, "
        "'height': 1024, 'scale': 1}, 'capabilities': ['mail', 'ubiquity'], 'airFolder': '/tmp/air'}");
    auto device = Device::load(root.path().string());
    ASSERT_FALSE(device.isError()) << device.error().description();
    Device& d = device.value();
    EXPECT_EQ(d.name(), "Lin’s iPad");
    EXPECT_EQ(d.userInterfaceIdiom(), UserInterfaceIdiom::Pad);
    EXPECT_EQ(d.model(), "iPad");
    EXPECT_EQ(d.systemVersion(), "6.1.3");
    EXPECT_EQ(d.screenSize(), (cg::Size { 768, 1024 }));
    EXPECT_EQ(d.screenScale(), 1);
    EXPECT_TRUE(d.hasCapability(CapabilityUbiquityContainer));
    EXPECT_FALSE(d.hasCapability(CapabilityTextMessages));
    // Keys of other layers stay readable, and survive a save.
    EXPECT_EQ(d.value("airFolder").string(), "/tmp/air");
    EXPECT_TRUE(d.value("missing").isNull());

    // Missing keys take the defaults of the idiom.
    test::TempDir empty;
    auto phone = Device::load(empty.path().string());
    ASSERT_FALSE(phone.isError());
    EXPECT_EQ(phone.value().userInterfaceIdiom(), UserInterfaceIdiom::Phone);
    EXPECT_EQ(phone.value().systemVersion(), "7.0");
    EXPECT_EQ(phone.value().screenSize(), (cg::Size { 320, 568 }));
    EXPECT_EQ(phone.value().screenScale(), 2);
}

TEST(Device, SavedFilesReadBackInPlistlib)
{
    test::TempDir root;
    test::writePlistWithPython(root / "device.plist", "{'idiom': 'pad', 'airFolder': '/tmp/air'}");
    auto device = Device::load(root.path().string()).value();
    auto vendor = device.identifierForVendor(); // made and saved on first use
    ASSERT_TRUE(vendor);
    std::string out = test::python(R"(
import plistlib, sys
d = plistlib.load(open(sys.argv[1], 'rb'))
print(d['idiom'], d['systemVersion'], d['screen']['width'], d['screen']['height'], d['screen']['scale'],
      ','.join(d['capabilities']), d['airFolder'], d['identifierForVendor'])
)",
        { (root / "device.plist").string() });
    EXPECT_EQ(out, "pad 7.0 768 1024 2 mail,cameraRoll /tmp/air " + *vendor + "\n");
    EXPECT_EQ(Device::load(root.path().string()).value().identifierForVendor(), vendor);
}

TEST(Device, BadFilesAreErrorsAndTheCurrentDeviceFallsBackWithoutTouchingThem)
{
    const char* cases[] = {
        "['not', 'a', 'dictionary']",
        "{'idiom': 7}",
        "{'screen': {'width': -5}}",
        "{'screen': {'scale': 3}}",
        "{'screen': 'big'}",
        "{'capabilities': 'mail'}",
        "{'name': b'bytes'}",
    };
    for (const char* literal : cases) {
        SCOPED_TRACE(literal);
        test::TempDir root;
        test::writePlistWithPython(root / "device.plist", literal);
        EXPECT_TRUE(Device::load(root.path().string()).isError());
    }
    test::TempDir root;
    test::writeFile(root / "device.plist", "garbage that is no property list");
    EXPECT_TRUE(Device::load(root.path().string()).isError());
    ns::Sandbox::setDeviceRoot(root.path().string());
    Device& current = Device::current();
    EXPECT_EQ(current.userInterfaceIdiom(), UserInterfaceIdiom::Phone);
    EXPECT_EQ(test::readFile(root / "device.plist"), "garbage that is no property list");
}

TEST(Device, TheCurrentDeviceConfiguresTheScreen)
{
    test::TempDir root;
    test::writePlistWithPython(
        root / "device.plist", "{'idiom': 'phone', 'screen': {'width': 320, 'height': 480, 'scale': 1}}");
    ns::Sandbox::setDeviceRoot(root.path().string());
    EXPECT_EQ(Device::current().screenSize(), (cg::Size { 320, 480 }));
    EXPECT_EQ(ui::Screen::mainScreen().bounds(), (cg::Rect { 0, 0, 320, 480 }));
    EXPECT_EQ(ui::Screen::mainScreen().scale(), 1);
    EXPECT_EQ(ui::Screen::mainScreen().applicationFrame(), (cg::Rect { 0, 20, 320, 460 }));
}

// One process is one device: once the device root is another folder, the current device is the
// one described there, and the screen follows it.
TEST(Device, TheCurrentDeviceFollowsTheDeviceRoot)
{
    test::TempDir pad;
    test::TempDir phone;
    test::writePlistWithPython(pad / "device.plist", "{'idiom': 'pad'}");
    test::writePlistWithPython(phone / "device.plist", "{'screen': {'width': 320, 'height': 480, 'scale': 1}}");
    struct Case {
        const test::TempDir& root;
        UserInterfaceIdiom idiom;
        cg::Size screen;
    };
    for (auto& c :
        { Case { phone, UserInterfaceIdiom::Phone, { 320, 480 } }, Case { pad, UserInterfaceIdiom::Pad, { 768, 1024 } },
            Case { phone, UserInterfaceIdiom::Phone, { 320, 480 } } }) {
        SCOPED_TRACE(c.root.path().string());
        ns::Sandbox::setDeviceRoot(c.root.path().string());
        EXPECT_EQ(Device::current().userInterfaceIdiom(), c.idiom);
        EXPECT_EQ(ui::Screen::mainScreen().bounds().size, c.screen);
    }
}

// current() hands out a reference: a thread that asked for the device (a load starting on the
// network thread) still reads that device whole after another thread has set the next one.
TEST(Device, ADeviceAThreadHoldsOutlivesItsReplacement)
{
    auto previous = Device::current();
    Device::setCurrentForTesting(Device::defaults(UserInterfaceIdiom::Phone));
    std::promise<void> held;
    std::promise<void> replaced;
    std::string nameAfter;
    int comparisonAfter = 99;
    std::thread reader([&, replacedFuture = replaced.get_future()]() mutable {
        auto& device = Device::current();
        held.set_value();
        replacedFuture.wait();
        nameAfter = device.name();
        comparisonAfter = device.compareSystemVersion("4.0");
    });
    held.get_future().wait();
    Device::setCurrentForTesting(Device::defaults(UserInterfaceIdiom::Pad));
    replaced.set_value();
    reader.join();
    EXPECT_EQ(nameAfter, "Veltrane Phone");
    EXPECT_EQ(comparisonAfter, 1);
    EXPECT_TRUE(Device::current().isPad());
    Device::setCurrentForTesting(previous);
}

TEST(Device, SystemVersionsCompareNumerically)
{
    test::TempDir root;
    test::writePlistWithPython(root / "device.plist", "{'systemVersion': '7.0'}");
    auto device = Device::load(root.path().string()).value();
    struct Case {
        const char* version;
        int expected;
    };
    const Case cases[] = { { "6.1", 1 }, { "7", 0 }, { "7.0.0", 0 }, { "7.1", -1 }, { "10.0", -1 }, { "", 1 } };
    for (auto& c : cases)
        EXPECT_EQ(device.compareSystemVersion(c.version), c.expected) << c.version;
}

// Every request asks for the network settings, so reads are answered from the last one while the
// file stays as it was; a change written by another hand, even at once and at the same size, is
// read.
TEST(NetworkState, ChangesToTheFileAreReadEvenWhenTheyKeepItsSize)
{
    test::TempDir root;
    auto path = root / "NetworkState.plist";
    auto write = [&](const char* interface, const char* host) {
        // Rewritten in place, as a plain editor or script does: same file, same length.
        std::ofstream(path, std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>Interface</key><string>" << interface << "</string><key>Proxies</key><dict>"
            << "<key>HTTPProxy</key><string>" << host << "</string></dict></dict></plist>\n";
    };
    dev::NetworkState state(path.string());
    EXPECT_EQ(state.interface(), NetworkInterface::WiFi);
    write("none", "10.0.0.1");
    EXPECT_EQ(state.interface(), NetworkInterface::None);
    EXPECT_EQ(state.proxySettings().find("HTTPProxy")->string(), "10.0.0.1");
    write("wifi", "10.0.0.2");
    EXPECT_EQ(state.interface(), NetworkInterface::WiFi);
    EXPECT_EQ(state.proxySettings().find("HTTPProxy")->string(), "10.0.0.2");
    write("none", "10.0.0.3");
    EXPECT_EQ(state.proxySettings().find("HTTPProxy")->string(), "10.0.0.3");
    EXPECT_EQ(state.interface(), NetworkInterface::None);
    // Changes made through the object itself are read back at once.
    state.setInterface(NetworkInterface::Cellular);
    EXPECT_EQ(state.interface(), NetworkInterface::Cellular);
    std::filesystem::remove(path);
    EXPECT_EQ(state.interface(), NetworkInterface::WiFi);
    EXPECT_TRUE(state.proxySettings().empty());
}

// Another process's tools replace the file rather than rewrite it, and a device folder may be
// removed and made again under the same name: every such change is read by the next question.
TEST(NetworkState, ReplacedFilesAndRemadeFoldersAreRead)
{
    test::TempDir root;
    auto folder = root / "device";
    auto path = folder / "NetworkState.plist";
    auto replace = [&](const char* interface) {
        std::filesystem::create_directories(folder);
        auto temporary = folder / "NetworkState.plist.new";
        std::ofstream(temporary) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                 << "<key>Interface</key><string>" << interface << "</string></dict></plist>\n";
        std::filesystem::rename(temporary, path);
    };
    dev::NetworkState state(path.string());
    EXPECT_EQ(state.interface(), NetworkInterface::WiFi);
    replace("none");
    EXPECT_EQ(state.interface(), NetworkInterface::None);
    replace("cellular");
    EXPECT_EQ(state.interface(), NetworkInterface::Cellular);
    // Asked again with nothing changed, the answer stays.
    EXPECT_EQ(state.interface(), NetworkInterface::Cellular);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(state.interface(), NetworkInterface::WiFi);
    replace("none");
    EXPECT_EQ(state.interface(), NetworkInterface::None);
    std::filesystem::remove_all(folder);
    replace("cellular");
    EXPECT_EQ(state.interface(), NetworkInterface::Cellular);
}

// The shared state is the one of the device the process is: a change made on one device stays
// there when the device root moves to another folder.
TEST(NetworkState, TheSharedStateFollowsTheDeviceRoot)
{
    test::TempDir offline;
    test::TempDir online;
    ns::Sandbox::setDeviceRoot(offline.path().string());
    dev::NetworkState::shared().setInterface(NetworkInterface::None);
    EXPECT_EQ(dev::NetworkState::shared().interface(), NetworkInterface::None);
    ns::Sandbox::setDeviceRoot(online.path().string());
    EXPECT_EQ(dev::NetworkState::shared().interface(), NetworkInterface::WiFi);
    EXPECT_FALSE(std::filesystem::exists(online / "NetworkState.plist"));
    ns::Sandbox::setDeviceRoot(offline.path().string());
    EXPECT_EQ(dev::NetworkState::shared().interface(), NetworkInterface::None);
}
