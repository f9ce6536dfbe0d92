// The application's start and life: what it reports about the device.
#include "AppTestSupport.h"

#include "dev/Device.h"
#include "exchange/ExchangePayload.h"
#include "exchange/WCApiObject.h"
#include "kitui/TipBoxView.h"
#include "ui/AlertView.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

TEST(Lifecycle, TheDeviceReportNamesTheServiceAndKindOfTheIdiom)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad);
        apptest::Device device;
        auto traits = dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone);
        traits.setValue("pushServerHost", ns::Value("127.0.0.1:8123"));
        dev::Device::setCurrentForTesting(traits);
        VLAppDelegate::registerConfig();
        auto parsed = test::python(R"(
import sys
from urllib.parse import urlsplit, parse_qs
url = urlsplit(sys.argv[1])
query = parse_qs(url.query, strict_parsing=True)
print(url.scheme, url.netloc, url.path, query["ver"], query["app_ver"])
)",
            { VLAppDelegate::deviceReportURL() });
        EXPECT_EQ(parsed,
            pad ? "http 127.0.0.1:8123 /app/ivelt_hd/device_token ['hd'] ['11']\n"
                : "http 127.0.0.1:8123 /app/ivelt/device_token ['iphone'] ['11']\n");
    }
}

TEST(Lifecycle, AMessageFromTheMessengerOffersItsFileOnly)
{
    apptest::Device device;
    auto plain = device.root / "exam.plist";
    test::python(
        test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), { "author", "exam", plain.string() });
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto cipher = test::run(
        { "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, test::readFile(plain));
    ASSERT_EQ(cipher.exitCode, 0) << cipher.err;

    auto request = [](std::optional<ns::Data> file) {
        auto object = std::make_shared<WCAppExtendObject>();
        object->fileData = std::move(file);
        auto message = WCMediaMessage::message();
        message->mediaObject = object;
        auto shown = std::make_shared<ShowMessageFromWCReq>();
        shown->message = message;
        return shown;
    };
    // Without a file, or a request of another kind: nothing is asked.
    device.delegate->onReq(request(std::nullopt));
    device.delegate->onReq(std::make_shared<BaseReq>());
    EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
    device.delegate->onReq(request(ns::Data(cipher.out.data(), cipher.out.size())));
    auto alerts = ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.front()->title(), "Add the exam \"Final\"?");
    alerts.front()->press(1);
    device.environment.runUntilIdle();
    EXPECT_EQ(device.sql("SELECT name, place FROM Exam"), "Final|Hall B\n");
}

TEST(Lifecycle, AnImportTheStoreRefusesIsReportedAsFailed)
{
    apptest::Device device;
    auto window = ui::Window::create();
    window->makeKeyAndVisible();
    auto plain = device.root / "exam.plist";
    test::python(
        test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), { "author", "exam", plain.string() });
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto cipher = test::run(
        { "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, test::readFile(plain));
    device.delegate->askToInsertObjectWithData(ns::Data(cipher.out.data(), cipher.out.size()));
    ASSERT_EQ(ui::AlertView::visibleAlerts().size(), 1u);
    // Another program takes the exams' table away before the user answers.
    device.sql("DROP TABLE Exam");
    ui::AlertView::visibleAlerts().front()->press(1);
    device.environment.runUntilIdle();
    auto& tip = *TipBoxView::sharedTipBox();
    ASSERT_TRUE(tip.label());
    EXPECT_EQ(tip.label()->text(), "Could not add");
    EXPECT_FALSE(device.delegate->managedObjectContext()->hasChanges());
}
