#include "MoreTestSupport.h"

#include "kit/QVGoody.h"
#include "kit/QVHonoredAppsProvider.h"
#include "ns/JSONSerialization.h"
#include "screens/more/HonoredApps.h"
#include "screens/more/QVMoreContentView.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

#include <cmath>

// Feeds written by someone hostile: wrong kinds everywhere, absurd heights, thousands of blocks.
namespace {

ns::Value feed(const std::string& pythonExpression)
{
    auto json = test::python("import json, sys\nprint(json.dumps(" + pythonExpression + "))\n");
    auto value = ns::JSONSerialization::JSONObjectWithBytes(json, ns::JSONSerialization::FragmentsAllowed);
    EXPECT_FALSE(value.isError());
    return value.isError() ? ns::Value() : value.value();
}

struct Built {
    std::shared_ptr<QVMoreContentView> content;
};

Built build(const ns::Dictionary& info, double width)
{
    auto sorted = QVHonoredAppsProvider::sortApps(info);
    auto content = QVMoreContentView::create({ 0, 0, width, 10 });
    content->setAppsLookupForTesting([sorted](QVMoreContentView::AppsKind kind) -> std::optional<ns::Dictionary> {
        switch (kind) {
        case QVMoreContentView::AppsKind::All:
            return sorted.all;
        case QVMoreContentView::AppsKind::Honored:
            return sorted.notInstalled;
        case QVMoreContentView::AppsKind::Installed:
            return sorted.installed;
        }
        return std::nullopt;
    });
    content->rebuild(info);
    content->layoutIfNeeded();
    return { content };
}

// The applications and promotions a page shows: a row or a banner is one, a grid one a cell.
size_t itemsOf(const QVMoreContentView& content)
{
    size_t items = 0;
    for (auto& block : content.subviews()) {
        if (auto grid = std::dynamic_pointer_cast<QVMoreHonoredAppGridView>(block))
            items += grid->honoredAppViews().size();
        else if (std::dynamic_pointer_cast<QVMoreHonoredAppView>(block)
            || std::dynamic_pointer_cast<QVMoreGoodiesBanner>(block))
            ++items;
    }
    return items;
}

} // namespace

TEST(HostileFeeds, WrongKindsReadAsAbsent)
{
    moretest::Device device;
    auto info = feed(R"({
        'apps': [{'hnd_id': 'a', 'schemes': 'aa://', 'name': 7, 'desc': ['x'], 'price': {'p': 1}, 'url': 3,
                  'is_new': 'YES', 'is_promte': [], 'is_limit_free': None}],
        'grids': [
            {'type': 0, 'apps': 'a', 'is_shuffle': 'yes'},
            {'type': 0, 'apps': [['a'], {'a': 1}, None, 1.5, 'a']},
            {'type': 1, 'title': 5, 'apps': {'a': 1}},
            {'type': 2, 'height': '80', 'goodies': {'title': 'x'}},
            {'type': 3, 'goodies': ['x', 3, None, {'title': 'ok'}]},
            {'type': 3, 'height': [1], 'goodies': [{'title': 'no height'}]},
            {'type': True, 'apps': ['a']},
            {'type': 1.0, 'apps': ['a']},
            'x', 3, None
        ]})");
    auto built = build(info.dictionary(), 320);
    auto& blocks = built.content->subviews();
    // The one row with a known identifier, its texts of the wrong kind empty, no badge; the one
    // promotion dictionary of the pair without a height, 0 points tall (a pair whose height is of
    // another kind is left out); the grid whose type is the number 1.0 (a Boolean is no type); no
    // strip, since nothing is installed.
    ASSERT_EQ(blocks.size(), 3u);
    auto row = std::dynamic_pointer_cast<QVMoreHonoredAppView>(blocks[0]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->titleLabel()->text(), "");
    EXPECT_EQ(row->descriptionLabel()->text(), "");
    EXPECT_EQ(row->priceButton()->titleForState(ui::ControlStateNormal), "");
    EXPECT_FALSE(row->badgeImageView()->image());
    EXPECT_EQ(row->button()->URL(), "");
    auto banner = std::dynamic_pointer_cast<QVMoreGoodiesBanner>(blocks[1]);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->height(), 0);
    EXPECT_EQ(banner->frame().height(), 10);
    auto grid = std::dynamic_pointer_cast<QVMoreHonoredAppGridView>(blocks[2]);
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->honoredAppViews().size(), 1u);
    EXPECT_EQ(grid->titleLabel()->text(), "");
}

TEST(HostileFeeds, AbsurdHeightsAndThousandsOfBlocks)
{
    moretest::Device device;
    auto info = feed(R"({
        'apps': [{'hnd_id': str(i), 'schemes': 's%d://' % i, 'name': 'App %d' % i} for i in range(40)],
        'grids': [{'type': i % 4, 'apps': [str(j) for j in range(i % 40)], 'is_shuffle': i % 2 == 0,
                   'height': [1e308, -5, 0.5, 1e-320, 12345678, -1e308][i % 6],
                   'goodies': [{'title': 'g%d' % k, 'clip': k % 2 == 0} for k in range(i % 4)]}
                  for i in range(3000)]})");
    for (double width : { 320.0, 0.0, 3.0, 100000.0 }) {
        SCOPED_TRACE(width);
        auto built = build(info.dictionary(), width);
        auto& blocks = built.content->subviews();
        ASSERT_GT(blocks.size(), 0u);
        EXPECT_LE(itemsOf(*built.content), morefeed::kMaxPageItems);
        double bottom = 0;
        for (auto& block : blocks) {
            auto frame = block->frame();
            ASSERT_TRUE(std::isfinite(frame.x()) && std::isfinite(frame.y()) && std::isfinite(frame.maxY()));
            ASSERT_GE(frame.width(), 0);
            ASSERT_GE(frame.height(), 0);
            ASSERT_GE(frame.y(), bottom - 20000) << "rows run downwards";
            bottom = std::max(bottom, frame.maxY());
            // Of the heights above only 0.5 and 1e-320 (0 as a float) are heights at all.
            if (auto banner = std::dynamic_pointer_cast<QVMoreGoodiesBanner>(block)) {
                ASSERT_TRUE(banner->height() == 0.5f || banner->height() == 0) << banner->height();
            }
        }
        EXPECT_EQ(built.content->contentSize().height, blocks.back()->frame().maxY());
    }
    // The stand-alone view with the same applications, every one not installed.
    auto view = HonoredApps::create({ 0, 0, 320, 480 });
    auto apps = info["apps"].array();
    view->setAppsSource([apps] { return apps; });
    view->buildAppsWithStyle(2);
    EXPECT_EQ(view->appsList().size(), 40u);
    EXPECT_EQ(view->getViewHeight(), 50 + 110 * 20);
}

// A promotion block's height is a number of points or nothing: the block of a height that is no
// height, or no number at all, is left out, as a block of the wrong shape is; an absent (or null)
// height reads as 0.
TEST(HostileFeeds, PromotionsWithoutASensibleHeightAreLeftOut)
{
    moretest::Device device;
    struct Case {
        const char* height; // a Python expression, or nothing for an absent key
        std::optional<float> expected;
    };
    const Case cases[] = {
        { "80", 80.0f },
        { "0", 0.0f },
        { "0.5", 0.5f },
        { "1e-320", 0.0f },
        { "10000", 10000.0f },
        { nullptr, 0.0f },
        { "None", 0.0f },
        { "'80'", std::nullopt },
        { "'abc'", std::nullopt },
        { "[1]", std::nullopt },
        { "{'h': 1}", std::nullopt },
        { "True", std::nullopt },
        { "10000.5", std::nullopt },
        { "1e300", std::nullopt },
        { "12345678", std::nullopt },
        { "-5", std::nullopt },
        { "-1e-320", std::nullopt },
        { "-1e308", std::nullopt },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.height ? c.height : "absent");
        std::string height = c.height ? std::string("'height': ") + c.height + ", " : "";
        auto info = feed("{'apps': [], 'grids': [{'type': 2, " + height + "'goodies': [{'title': 'a'}]}, {'type': 3, "
            + height + "'goodies': [{'title': 'b'}, {'title': 'c'}]}]}");
        auto built = build(info.dictionary(), 320);
        auto& blocks = built.content->subviews();
        if (!c.expected) {
            EXPECT_TRUE(blocks.empty());
            EXPECT_EQ(built.content->contentSize().height, 0);
            continue;
        }
        ASSERT_EQ(blocks.size(), 3u);
        for (auto& block : blocks) {
            auto banner = std::dynamic_pointer_cast<QVMoreGoodiesBanner>(block);
            ASSERT_TRUE(banner);
            EXPECT_EQ(banner->height(), *c.expected);
            EXPECT_EQ(banner->frame().height(), double(*c.expected) + 10);
        }
    }
}

// 15 000 small blocks (1.6 MB of feed, within its cap) make a page of the feed's first blocks, no
// more than the page's bound of applications and promotions, whatever kinds the blocks are; a
// grid past the bound shows the cells that fit. The same feed again builds nothing anew.
TEST(HostileFeeds, ThousandsOfBlocksMakeABoundedPageOfTheFirstOnes)
{
    moretest::Device device;
    struct Case {
        const char* name;
        const char* block; // a Python expression of i
    };
    const Case cases[] = {
        { "rows", "{'type': 0, 'apps': [str(i % 40)]}" },
        { "grids", "{'type': 1, 'title': 'G%d' % i, 'apps': [str(j) for j in range(7)]}" },
        { "promotions", "{'type': 2, 'height': 30, 'goodies': [{'title': 'g%d' % i}]}" },
        { "pairs", "{'type': 3, 'height': 30, 'goodies': [{'title': 'a%d' % i}, {'title': 'b%d' % i}]}" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = feed(std::string("{'apps': [{'hnd_id': str(i), 'schemes': 's%d://' % i, 'name': 'App %d' % i} "
                                     "for i in range(40)], 'grids': [")
            + c.block + " for i in range(15000)]}");
        auto built = build(info.dictionary(), 320);
        EXPECT_EQ(itemsOf(*built.content), morefeed::kMaxPageItems);
        auto& blocks = built.content->subviews();
        ASSERT_FALSE(blocks.empty());
        if (auto row = std::dynamic_pointer_cast<QVMoreHonoredAppView>(blocks.front())) {
            EXPECT_EQ(row->titleLabel()->text(), "App 0");
        }
        if (auto grid = std::dynamic_pointer_cast<QVMoreHonoredAppGridView>(blocks.back())) {
            EXPECT_EQ(grid->titleLabel()->text(), "G" + std::to_string(morefeed::kMaxPageItems / 7));
            EXPECT_EQ(grid->honoredAppViews().size(), morefeed::kMaxPageItems % 7);
        }
        if (auto banner = std::dynamic_pointer_cast<QVMoreGoodiesBanner>(blocks.front())) {
            EXPECT_EQ(banner->goody()->title().stringValue(), std::string(c.name) == "pairs" ? "a0" : "g0");
        }
        // Built from the same feed again, the page keeps the views it has.
        auto first = blocks.front();
        built.content->rebuild(info.dictionary());
        EXPECT_EQ(built.content->subviews().front(), first);
    }
}
