#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/QVFile.h"
#include "kit/QVFollowListProvider.h"
#include "kit/QVPictureDecoder.h"
#include "kitui/QVSimpleImageView.h"
#include "kitui/TipBoxView.h"
#include "ns/NotificationCenter.h"
#include "ns/Sandbox.h"
#include "screens/info/QVFollowViewCell.h"
#include "screens/info/QVSinaWeiboFollowViewController.h"
#include "screens/info/QVWeiboFollowService.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The sharing layer as the screen sees it, recording what it is asked.
struct RecordingService : QVWeiboFollowService {
    bool signedIn { true };
    bool followSucceeds { true };
    int signInPages { 0 };
    std::function<void()> pendingLogin;
    std::vector<std::set<std::string>> follows;

    bool isAvailable() override { return signedIn; }
    void presentSignIn(const std::shared_ptr<ui::ViewController>&, std::function<void()> didLogin) override
    {
        ++signInPages;
        pendingLogin = std::move(didLogin);
    }
    void follow(std::set<std::string> uids, std::function<void()> success) override
    {
        follows.push_back(uids);
        if (followSucceeds && !uids.empty())
            success();
    }
};

// Five accounts, two checked; one uid is a number, another the same account as a string.
ns::Array feed(const std::string& picture = "http://127.0.0.1:1/a.png")
{
    auto entry = [&](const char* name, ns::Value uid, bool checked) {
        ns::Dictionary d;
        d.set("name", std::string(name));
        d.set("pic", picture);
        d.set("uid", std::move(uid));
        d.set("checked", checked);
        return ns::Value(std::move(d));
    };
    return { entry("Veltrane", std::string("1001"), true), entry("Dovetta", int64_t(1002), false),
        entry("Pello", std::string("1003"), false), entry("Quorv", int64_t(1004), true),
        entry("Quorv (text)", std::string("1004"), false) };
}

struct Screen {
    explicit Screen(dev::UserInterfaceIdiom idiom = dev::UserInterfaceIdiom::Phone, ns::Array list = feed())
    {
        ns::Sandbox::setDeviceRoot(root.path().string());
        dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
        service = std::make_shared<RecordingService>();
        QVWeiboFollowService::setShared(service);
        for (auto& entry : list)
            pictures.push_back(entry.dictionary().find("pic")->string());
        QVFollowListProvider::defaultProvider().setFollowList(std::move(list));
        screen = ui::ViewController::create<QVSinaWeiboFollowViewController>();
        window = ui::Window::create();
        window->addSubview(screen->view());
        window->makeKeyAndVisible();
        screen->view()->layoutIfNeeded();
    }
    ~Screen()
    {
        // Loads of one URL are shared across the process: one left running would hold the next
        // test's loads of that picture behind a request whose run loop is gone.
        environment.runUntil(
            [&] {
                return std::all_of(pictures.begin(), pictures.end(),
                    [](auto& url) { return QVFile::loadingFileCountForTesting(url) == 0; });
            },
            10);
        QVWeiboFollowService::setShared(nullptr);
        QVFollowListProvider::defaultProvider().setFollowList(std::nullopt);
        // The avatars of the window left on the screen keep the room of loads the end of the case
        // left unanswered.
        QVPictureDecoder::resetRoomsForTesting();
    }

    // Each row's name and whether its check mark shows, as the table draws them.
    std::string marks()
    {
        std::string out;
        auto& table = *screen->tableView();
        for (int row = 0; row < screen->numberOfRows(table, 0); ++row) {
            auto cell = std::dynamic_pointer_cast<QVFollowViewCell>(screen->cellForRow(table, { 0, row }));
            out += cell->nameLabel()->text() + (cell->isChecked() ? " [x]" : "") + "\n";
        }
        return out;
    }

    test::TempDir root;
    ns::TestEnvironment environment;
    std::vector<std::string> pictures;
    std::shared_ptr<RecordingService> service;
    std::shared_ptr<QVSinaWeiboFollowViewController> screen;
    std::shared_ptr<ui::Window> window;
};

TEST(FollowScreen, TheFeedsCheckedAccountsAreFollowedWithoutATap)
{
    Screen s;
    EXPECT_EQ(s.marks(), "Veltrane [x]\nDovetta\nPello\nQuorv [x]\nQuorv (text) [x]\n");
    EXPECT_FALSE(s.screen->buttonFollow()->isHidden());
    s.screen->buttonFollow()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    ASSERT_EQ(s.service->follows.size(), 1u);
    EXPECT_EQ(s.service->follows[0], (std::set<std::string> { "1001", "1004" }));
    EXPECT_EQ(TipBoxView::sharedTipBox()->label()->text(), "Followed");
}

TEST(FollowScreen, TapsToggleTheAccountAndItsMarksAndARefreshSelectsTheFeedsChoiceAgain)
{
    Screen s;
    auto& table = *s.screen->tableView();
    table.tapRow({ 0, 0 }); // Veltrane off
    table.tapRow({ 0, 1 }); // Dovetta on
    table.tapRow({ 0, 4 }); // the text form of 1004: the same account, off in both rows
    EXPECT_EQ(s.marks(), "Veltrane\nDovetta [x]\nPello\nQuorv\nQuorv (text)\n");
    EXPECT_EQ(s.screen->pendingList(), (std::set<std::string> { "1002" }));
    table.tapRow({ 0, 0 });
    EXPECT_EQ(s.screen->pendingList(), (std::set<std::string> { "1001", "1002" }));
    table.tapRow({ 0, 0 });

    // What the follow gets is the set at the tap; later taps do not reach it.
    s.screen->commitFollow();
    table.tapRow({ 0, 2 });
    ASSERT_EQ(s.service->follows.size(), 1u);
    EXPECT_EQ(s.service->follows[0], (std::set<std::string> { "1002" }));

    // The feed refreshes: its checked accounts are chosen again, on screen too.
    ns::NotificationCenter::defaultCenter().post(QVFollowListDidRefreshNotification);
    EXPECT_EQ(s.screen->pendingList(), (std::set<std::string> { "1001", "1002", "1003", "1004" }));
    EXPECT_EQ(s.marks(), "Veltrane [x]\nDovetta [x]\nPello [x]\nQuorv [x]\nQuorv (text) [x]\n");
}

TEST(FollowScreen, ReusedRowsShowTheirOwnAccountsMark)
{
    Screen s;
    ns::Array many;
    for (int i = 0; i < 40; ++i) {
        ns::Dictionary d;
        d.set("name", "Account " + std::to_string(i));
        d.set("uid", int64_t(5000 + i));
        d.set("checked", i % 3 == 0);
        many.push_back(ns::Value(std::move(d)));
    }
    QVFollowListProvider::defaultProvider().setFollowList(many);
    s.screen->reloadData();
    auto& table = *s.screen->tableView();
    table.tapRow({ 0, 0 }); // a feed-checked account, now off
    table.tapRow({ 0, 1 }); // an unchecked one, now on
    for (double y : { 0.0, 900.0, 1600.0, 0.0 }) {
        table.setContentOffset({ 0, y });
        table.layoutIfNeeded();
        for (auto& cell : table.visibleCells()) {
            auto row = table.indexPathForCell(*cell);
            ASSERT_TRUE(row);
            auto uid = QVSinaWeiboFollowViewController::uidOfEntry(s.screen->followList()[size_t(row->row)]);
            auto follow = std::dynamic_pointer_cast<QVFollowViewCell>(cell);
            ASSERT_TRUE(follow);
            EXPECT_EQ(follow->isChecked(), s.screen->pendingList().count(uid) > 0) << "row " << row->row;
        }
    }
}

TEST(FollowScreen, SigningInComesFirstAndACancelFollowsNothing)
{
    Screen s;
    s.service->signedIn = false;
    s.screen->commitFollow();
    EXPECT_EQ(s.service->signInPages, 1);
    EXPECT_TRUE(s.service->follows.empty()) << "nothing before the user signed in";
    // Cancelled: the button can be tapped again; signed in this time.
    s.screen->commitFollow();
    ASSERT_TRUE(s.service->pendingLogin);
    s.service->pendingLogin();
    ASSERT_EQ(s.service->follows.size(), 1u);
    EXPECT_EQ(s.service->follows[0], (std::set<std::string> { "1001", "1004" }));
}

// A row laid out again for the same account (the pad's sheet lays its table out more than once)
// keeps the avatar it has: it does not start over behind a spinner every time.
TEST(FollowScreen, RowsBuiltAgainKeepTheirAvatars)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        std::string name = idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone";
        SCOPED_TRACE(name);
        // A picture of its own: no load another test left running holds this one's.
        Screen s(idiom, feed("http://127.0.0.1:1/again-" + name + ".png"));
        auto& table = *s.screen->tableView();
        auto avatars = [&] {
            std::vector<std::shared_ptr<QVSimpleImageView>> out;
            for (int row = 0; row < s.screen->numberOfRows(table, 0); ++row) {
                auto cell = std::dynamic_pointer_cast<QVFollowViewCell>(table.cellForRow({ 0, row }));
                out.push_back(cell ? cell->avatar() : nullptr);
            }
            return out;
        };
        auto before = avatars();
        ASSERT_FALSE(before.empty());
        // The pictures' server is not there: every load ends, without a picture.
        ASSERT_TRUE(s.environment.runUntil([&] {
            return std::none_of(
                before.begin(), before.end(), [](auto& avatar) { return !avatar || avatar->isLoading(); });
        }));
        table.reloadData();
        table.layoutIfNeeded();
        // Rows may come back in other cells; every picture is one that was already there.
        auto after = avatars();
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
        for (auto& avatar : after)
            EXPECT_FALSE(avatar && avatar->isLoading());
    }
}

// The table laid out again hands every row back to the cell that showed it: a row moved to a cell
// that showed another picture would start its avatar over behind a spinner.
TEST(FollowScreen, ReloadedRowsWithDifferentPicturesDoNotStartOver)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        std::string idiomName = idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone";
        SCOPED_TRACE(idiomName);
        ns::Array list;
        for (const char* name : { "Veltrane", "Dovetta", "Pello" }) {
            ns::Dictionary d;
            d.set("name", std::string(name));
            d.set("pic", "http://127.0.0.1:1/" + idiomName + "-" + name + ".png");
            d.set("uid", std::string(name));
            list.push_back(ns::Value(std::move(d)));
        }
        Screen s(idiom, list);
        auto& table = *s.screen->tableView();
        auto loading = [&] {
            std::vector<std::string> out;
            for (int row = 0; row < s.screen->numberOfRows(table, 0); ++row) {
                auto cell = std::dynamic_pointer_cast<QVFollowViewCell>(table.cellForRow({ 0, row }));
                if (!cell || !cell->avatar() || cell->avatar()->isLoading())
                    out.push_back(cell ? cell->nameLabel()->text() : "row " + std::to_string(row));
            }
            return out;
        };
        // The pictures' server is not there: every load ends, without a picture.
        ASSERT_TRUE(s.environment.runUntil([&] { return loading().empty(); }));
        table.reloadData();
        table.layoutIfNeeded();
        EXPECT_EQ(loading(), std::vector<std::string> {});
    }
}

TEST(FollowScreen, NoListHidesTheButtonAndThePictureShowsTheList)
{
    {
        Screen s;
        auto png = s.window->snapshot()->pngData();
        ASSERT_FALSE(png.isError());
        auto path = std::string(VELTRANE_BINARY_DIR) + "/follow-list.png";
        test::writeFile(path, png.value().toString());
        EXPECT_EQ(test::python("import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)", { path }),
            "640 1136\n");
    }
    {
        // The pad draws the list across its screen (follow-list-pad.png), every account a row.
        Screen s(dev::UserInterfaceIdiom::Pad);
        EXPECT_EQ(s.marks(), "Veltrane [x]\nDovetta\nPello\nQuorv [x]\nQuorv (text) [x]\n");
        auto png = s.window->snapshot()->pngData();
        ASSERT_FALSE(png.isError());
        auto path = std::string(VELTRANE_BINARY_DIR) + "/follow-list-pad.png";
        test::writeFile(path, png.value().toString());
        EXPECT_EQ(test::python("import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)", { path }),
            "1536 2048\n");
    }
    QVFollowListProvider::defaultProvider().setFollowList(ns::Array {});
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    ns::TestEnvironment environment;
    auto screen = ui::ViewController::create<QVSinaWeiboFollowViewController>();
    screen->view();
    EXPECT_TRUE(screen->buttonFollow()->isHidden());
    EXPECT_EQ(screen->numberOfRows(*screen->tableView(), 0), 0);
}

} // namespace
