#include "cg/Context.h"
#include "screens/widgets/MoreHeaderView.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

TEST(MoreHeaderView, ButtonsInTwoRowsOfHalves)
{
    ns::TestEnvironment environment;
    auto view = MoreHeaderView::create({ 0, 0, 320, 187 });
    EXPECT_EQ(view->settingsButton()->frame(), (cg::Rect { 0, 70, 160, 46 }));
    EXPECT_EQ(view->flitcastReceiveButton()->frame(), (cg::Rect { 160, 70, 160, 46 }));
    EXPECT_EQ(view->weiboButton()->frame(), (cg::Rect { 0, 116, 160, 46 }));
    EXPECT_EQ(view->supportButton()->frame(), (cg::Rect { 160, 116, 160, 46 }));
    EXPECT_EQ(view->settingsButton()->imageEdgeInsets(), (cg::EdgeInsets { 0, 0, 0, 40 }));
    EXPECT_EQ(view->settingsButton()->targetCount(), 0u);
    view->setFrame({ 0, 0, 500, 187 });
    view->layoutIfNeeded();
    EXPECT_EQ(view->supportButton()->frame(), (cg::Rect { 250, 116, 250, 46 }));
}

TEST(MoreHeaderView, RedrawsOnlyOnChangeAndDrawsTheFiguresWhereTheColumnsAre)
{
    ns::TestEnvironment environment;
    auto view = MoreHeaderView::create({ 0, 0, 320, 187 });
    cg::RecordingContext context;
    view->renderInContext(context);
    view->layoutIfNeeded();
    ASSERT_FALSE(view->needsDisplay());
    view->setNumOfClasses(0);
    view->setNumOfHours(0);
    EXPECT_FALSE(view->needsDisplay());
    view->setNumOfClasses(14);
    EXPECT_TRUE(view->needsDisplay());
    view->setNumOfHours(12);
    EXPECT_EQ(MoreHeaderView::hoursText(12), "12.0h");
    EXPECT_EQ(MoreHeaderView::hoursText(3.25), "3.2h");

    context.clear();
    view->drawRect(context, view->bounds());
    std::map<std::string, cg::Point> texts;
    for (auto& operation : context.operationsOfKind(cg::DrawOperation::Kind::DrawText))
        texts[operation.text] = operation.rect.origin;
    // W = 320: the left column at floor(80 - 60) = 20, the right one at floor(240 - 80) = 160.
    EXPECT_EQ(texts["14"], (cg::Point { 60, 30 }));
    EXPECT_EQ(texts["12.0h"], (cg::Point { 200, 30 }));
}
