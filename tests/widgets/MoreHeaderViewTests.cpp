/*
 * Checks a header view that draws summary figures above four buttons: where the buttons sit, when
 * a new figure asks for a redraw, and whether the texts fit in each language. Drawing goes into a
 * recording context, so the tests read back the texts and their places instead of pixels. The
 * language test takes its expected texts from the string table itself, and so follows changes of
 * wording but not of keys.
 */
#include "cg/Context.h"
#include "cg/Text.h"
#include "ns/Bundle.h"
#include "screens/widgets/MoreHeaderView.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

TEST(MoreHeaderView, ButtonsInTwoRowsOfHalves)
{
    ns::TestEnvironment environment;
    auto view = MoreHeaderView::create({ 0, 0, 320, 187 });
    // Each button is half the width, 320 / 2 = 160, and the second row starts where the first
    // ends: 70 + 46 = 116.
    EXPECT_EQ(view->settingsButton()->frame(), (cg::Rect { 0, 70, 160, 46 }));
    EXPECT_EQ(view->flitcastReceiveButton()->frame(), (cg::Rect { 160, 70, 160, 46 }));
    EXPECT_EQ(view->weiboButton()->frame(), (cg::Rect { 0, 116, 160, 46 }));
    EXPECT_EQ(view->supportButton()->frame(), (cg::Rect { 160, 116, 160, 46 }));
    EXPECT_EQ(view->settingsButton()->imageEdgeInsets(), (cg::EdgeInsets { 0, 0, 0, 40 }));
    EXPECT_EQ(view->settingsButton()->targetCount(), 0u);
    view->setFrame({ 0, 0, 500, 187 });
    // The new frame reaches the buttons in a layout pass, so it has to run before they are read.
    // Only the horizontal values follow the width: 500 / 2 = 250.
    view->layoutIfNeeded();
    EXPECT_EQ(view->supportButton()->frame(), (cg::Rect { 250, 116, 250, 46 }));
}

TEST(MoreHeaderView, RedrawsOnlyOnChangeAndDrawsTheFiguresWhereTheColumnsAre)
{
    ns::TestEnvironment environment;
    auto view = MoreHeaderView::create({ 0, 0, 320, 187 });
    cg::RecordingContext context;
    // Rendering and layout clear the marks a new view starts with. Without that, needsDisplay
    // would say nothing about the setters below.
    view->renderInContext(context);
    view->layoutIfNeeded();
    ASSERT_FALSE(view->needsDisplay());
    // Zero is what a new view already holds, so setting it is no change and must not mark the
    // view.
    view->setNumOfClasses(0);
    view->setNumOfHours(0);
    EXPECT_FALSE(view->needsDisplay());
    view->setNumOfClasses(14);
    EXPECT_TRUE(view->needsDisplay());
    view->setNumOfHours(12);
    EXPECT_EQ(MoreHeaderView::hoursText(12), "12.0h");
    // 3.25 is exact in binary and so a true tie at one decimal: it goes to the even digit, 3.2,
    // not up to 3.3.
    EXPECT_EQ(MoreHeaderView::hoursText(3.25), "3.2h");

    // Drops what the earlier render recorded, so that the map holds the texts of this draw alone.
    context.clear();
    view->drawRect(context, view->bounds());
    std::map<std::string, cg::Point> texts;
    for (auto& operation : context.operationsOfKind(cg::DrawOperation::Kind::DrawText))
        texts[operation.text] = operation.rect.origin;
    // W = 320: the left column at floor(80 - 60) = 20, the right one at floor(240 - 80) = 160.
    EXPECT_EQ(texts["14"], (cg::Point { 60, 30 }));
    // Both figures start 40 points into their column: 20 + 40 = 60 and 160 + 40 = 200.
    EXPECT_EQ(texts["12.0h"], (cg::Point { 200, 30 }));
}

TEST(MoreHeaderView, ShowsTheTablesTextsWithoutOverlapsInEachLanguage)
{
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        ns::TestEnvironment environment;
        // Set before the view is built, so that its button titles and its drawn texts both come
        // from this language.
        ns::Bundle::setPreferredLanguages({ language });
        // The table's own texts, read by Python from the file.
        std::string path = (test::sourceDir() / "resources/Veltrane.app" / (std::string(language) + ".lproj")
            / "Localizable.strings")
                               .string();
        // Prints one key=value line per matching entry. A value with an escaped quote in it does
        // not match the pattern and would show as a missing entry in the count below.
        std::string listing = test::python(R"py(
import re, sys
text = open(sys.argv[1], encoding='utf-8').read()
for key, value in re.findall(r'"(MoreHeader\w+)"\s*=\s*"([^"]*)";', text):
    print(key + '=' + value)
)py",
            { path });
        std::map<std::string, std::string> table;
        std::istringstream lines(listing);
        // Splits at the first equals sign only, so a value may contain more of them; a key cannot,
        // as the pattern limits it to word characters.
        for (std::string line; std::getline(lines, line);)
            table[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        // Three summary texts and four button titles. The test stops here on a mismatch, because
        // looking up a missing key below would quietly give an empty text.
        ASSERT_EQ(table.size(), 7u);

        auto view = MoreHeaderView::create({ 0, 0, 320, 187 });
        view->setNumOfClasses(128);
        view->setNumOfHours(99.5);
        view->layoutIfNeeded();
        cg::RecordingContext context;
        view->drawRect(context, view->bounds());
        std::vector<std::pair<std::string, cg::Rect>> texts;
        // The offset of a text operation serves here as the size of its rectangle.
        for (auto& operation : context.operationsOfKind(cg::DrawOperation::Kind::DrawText))
            texts.emplace_back(operation.text, cg::Rect { operation.rect.origin, operation.offset });
        std::vector<std::string> drawn;
        for (auto& [text, rect] : texts)
            drawn.push_back(text);
        // The order counts too: title and captions first, then the figures.
        EXPECT_EQ(drawn,
            (std::vector<std::string> { table["MoreHeaderSummaryTitle"], table["MoreHeaderSummaryClasses"],
                table["MoreHeaderSummaryTimes"], "128", "99.5h" }));
        // Starting j after i compares each pair once and no text with itself; five texts make ten
        // pairs.
        for (size_t i = 0; i < texts.size(); ++i) {
            for (size_t j = i + 1; j < texts.size(); ++j)
                EXPECT_FALSE(texts[i].second.intersects(texts[j].second)) << texts[i].first << " / " << texts[j].first;
        }

        // Each button shows its whole title beside its icon, inside the button.
        std::vector<std::pair<std::shared_ptr<ui::Button>, const char*>> buttons {
            { view->settingsButton(), "MoreHeaderSettingsButtonTitle" },
            { view->flitcastReceiveButton(), "MoreHeaderFlitcastReceiveButtonTitle" },
            { view->weiboButton(), "MoreHeaderWeiboButtonTitle" },
            { view->supportButton(), "MoreHeaderSupportButtonTitle" }
        };
        for (auto& [button, key] : buttons) {
            button->layoutIfNeeded();
            auto title = button->titleLabel();
            EXPECT_EQ(title->text(), table[key]);
            // A title exactly as wide as its measured text has not been squeezed or cut short.
            EXPECT_EQ(title->frame().width(), cg::sizeWithFont(title->text(), title->font()).width) << key;
            ASSERT_TRUE(button->imageView());
            cg::Rect icon = button->imageView()->frame();
            EXPECT_FALSE(icon.isEmpty()) << key;
            EXPECT_LE(icon.maxX(), title->frame().x()) << key;
            // The intersection equals the icon only when the icon lies wholly inside the button;
            // the next line asks the same of the title.
            EXPECT_EQ(button->bounds().intersection(icon), icon) << key;
            EXPECT_EQ(button->bounds().intersection(title->frame()), title->frame()) << key;
        }
    }
}
