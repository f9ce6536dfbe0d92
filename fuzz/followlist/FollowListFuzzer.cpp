// A hostile follow-list feed into the follow-us screen: the rows are built and every row tapped.
// Besides "no crash": every row's check mark is its account's membership of the chosen set.

#include "dev/Device.h"
#include "kit/QVCloudFile.h"
#include "kit/QVFollowListProvider.h"
#include "ns/Clock.h"
#include "ns/Data.h"
#include "ns/Sandbox.h"
#include "screens/info/QVFollowViewCell.h"
#include "screens/info/QVSinaWeiboFollowViewController.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // The clock, sandbox folder and device are set once, before the first screen is made, and stay
    // for later inputs.
    static bool ready = [] {
        ns::Clock::install(std::make_shared<ns::VirtualClock>(794916000));
        auto root = std::filesystem::temp_directory_path() / "veltrane-fuzz-follow-list";
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        dev::Device::setCurrentForTesting(dev::Device::defaults());
        return true;
    }();
    (void)ready;
    auto value = QVCloudFile::parse(ns::Data(bytes, size));
    if (!value || !value->isArray())
        return 0;
    // The provider is shared by the whole process, so the list goes in before the screen is made
    // and is taken out at the end.
    QVFollowListProvider::defaultProvider().setFollowList(value->array());
    auto screen = ui::ViewController::create<QVSinaWeiboFollowViewController>();
    screen->view();
    auto& table = *screen->tableView();
    int rows = screen->numberOfRows(table, 0);
    // The second pass taps each row again, starting from the state the first one left. At most 64
    // rows are tapped, which bounds the work for a long feed.
    for (int pass = 0; pass < 2; ++pass) {
        for (int row = 0; row < rows && row < 64; ++row) {
            table.tapRow({ 0, row });
            auto cell = std::dynamic_pointer_cast<QVFollowViewCell>(screen->cellForRow(table, { 0, row }));
            auto uid = QVSinaWeiboFollowViewController::uidOfEntry(screen->followList()[size_t(row)]);
            // Compared with the set right after the tap rather than with a fixed state, so a feed
            // that lists one account twice needs no special case. A cell of another type aborts
            // too.
            if (!cell || cell->isChecked() != (screen->pendingList().count(uid) > 0))
                abort();
        }
    }
    QVFollowListProvider::defaultProvider().setFollowList(std::nullopt);
    return 0;
}
