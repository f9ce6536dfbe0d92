/*
 * Checks the geometry, colours and fonts of a navigation header, and the states, layout and texts
 * of a pull-to-refresh header. Each test makes an environment and picks a device, then builds the
 * view, drives it through its setters and reads its parts back. Status bar orientation, kit
 * configuration and preferred languages are shared by the whole process, so they are set before
 * the step that depends on them. Time passes by advancing the environment, which is how an
 * animation is brought to its end.
 */
#include "KitUITestSupport.h"
#include "cg/Image.h"
#include "kit/QVConfig.h"
#include "kitui/QVNavHeaderView.h"
#include "kitui/RefreshTableHeaderView.h"
#include "ns/Bundle.h"
#include "ns/Data.h"
#include "ns/DateFormatter.h"
#include "ns/StringsFile.h"
#include "support/RegionGuard.h"
#include "ui/Button.h"
#include "ui/ColorObject.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/SimpleControls.h"

#include <cmath>
#include <numbers>

using kitui_test::describe;
using kitui_test::useDevice;

TEST(QVNavHeaderView, GeometryBeforeAndFromSystem7)
{
    ns::TestEnvironment environment;
    auto back = cg::Image::named("ButtonBack");
    ASSERT_TRUE(back);
    cg::Size b = back->size();
    // From system 7 on, the content starts 20 points down. The title leaves one back button's
    // width free on both sides and 5 points at the bottom, so in this 64 point header it is 59
    // points high on 6.1 and 39 on 7.0. The 10.3 row also catches versions compared as text, where
    // "10.3" would sort before "7.0".
    struct Case {
        const char* version;
        double top;
    } cases[] { { "6.1", 0 }, { "7.0", 20 }, { "10.3", 20 } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.version);
        useDevice(dev::UserInterfaceIdiom::Phone, ui::InterfaceOrientation::Portrait, c.version);
        auto header = QVNavHeaderView::create({ 0, 0, 320, 64 });
        EXPECT_EQ(describe(header->buttonBack()->frame()), describe({ 0, c.top, b.width, b.height }));
        EXPECT_EQ(
            describe(header->titleLabel()->frame()), describe({ b.width, c.top, 320 - 2 * b.width, 64 - c.top - 5 }));
        // Nothing configured: no background of its own.
        EXPECT_EQ(header->backgroundColor().alpha(), 0);
    }
}

TEST(QVNavHeaderView, ColoursTitleAndOrientation)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    ns::Dictionary configs;
    configs.set(QVKitUICustomizeNavTextColor, ns::Value(ui::ColorObject::create(cg::Color::whiteColor())));
    configs.set(QVKitUICustomizeNavBackground, ns::Value(ui::ColorObject::create(cg::Color(0, 0, 1))));
    configs.set(QVKitUICustomizeNavBackgroundLandscape, ns::Value(ui::ColorObject::create(cg::Color(1, 0, 0))));
    // This configuration outlives the header and the test. It is in place before the header is
    // made, and is emptied on the last line so that a later test finds nothing configured.
    QVConfig::defaultConfig().setConfigs(configs);

    auto header = QVNavHeaderView::create({ 0, 0, 320, 66 });
    header->setTitle("Follow us");
    int backs = 0;
    header->setBackButtonWithTarget(header.get(), [&] { ++backs; });
    EXPECT_EQ(header->titleLabel()->text(), "Follow us");
    EXPECT_EQ(header->titleLabel()->textColor(), cg::Color::whiteColor());
    EXPECT_EQ(header->titleLabel()->font(), cg::Font::boldSystemFont(20));
    EXPECT_EQ(header->backgroundColor(), cg::Color(0, 0, 1));
    header->buttonBack()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    EXPECT_EQ(backs, 1);

    // The status bar turns first, because updateOrientation has to find the new orientation when
    // it chooses the landscape background and the smaller font.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
    header->updateOrientation();
    EXPECT_EQ(header->backgroundColor(), cg::Color(1, 0, 0));
    EXPECT_EQ(header->titleLabel()->font(), cg::Font::fontWithName("HelveticaNeue", 16));
    double h = header->buttonBack()->frame().height();
    // The button is centred in the 46 points left below the top 20, rounded up to a whole point: a
    // button 33 points high would start at 20 + ceil(6.5) = 27.
    EXPECT_EQ(header->buttonBack()->frame().y(), 20 + std::ceil((66 - 20 - h) / 2));
    QVConfig::defaultConfig().setConfigs({});
}

namespace {

// Expected texts come from the application's own bundle, so the checks hold in whichever language
// is preferred.
std::string textOf(const char* key) { return ns::Bundle::mainBundle()->localizedStringForKey(key, {}); }

} // namespace

// The owning screen drives the header by the pull distance; the states follow the offsets.
TEST(RefreshTableHeaderView, StatesAgainstDragOffsets)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    // The header's bottom edge lies at -460 + 460 = 0, directly above where the content of a
    // scrolling view begins.
    auto header = RefreshTableHeaderView::create({ 0, -460, 320, 460 });
    EXPECT_EQ(header->state(), RefreshState::Normal);
    EXPECT_EQ(header->lastUpdatedLabel()->text(), textOf("RefreshHeaderNeverUpdated"));
    EXPECT_EQ(header->statusLabel()->text(), textOf("RefreshHeaderPullToRefresh"));

    // The screen's rule: beyond -65 while dragging a normal header pulls; between -65 and 0 a
    // pulling header goes back to normal; a drag ending beyond -65 loads.
    double threshold = -65;
    // The rows are one continuous drag: each starts from the state the row before left behind, so
    // their order matters. At -20 no rule applies and the header stays normal; -40 gives Normal
    // only because -70 had made it pull.
    struct Step {
        double offset;
        bool released;
        RefreshState state;
        const char* text;
        bool arrowShown;
    } steps[] {
        { -20, false, RefreshState::Normal, "RefreshHeaderPullToRefresh", true },
        { -70, false, RefreshState::Pulling, "RefreshHeaderReleaseToRefresh", true },
        { -40, false, RefreshState::Normal, "RefreshHeaderPullToRefresh", true },
        { -90, false, RefreshState::Pulling, "RefreshHeaderReleaseToRefresh", true },
        { -90, true, RefreshState::Loading, "RefreshHeaderUpdating", false },
    };
    // The header takes no offsets itself, so the loop plays the screen and turns them into
    // setState calls. The release is tested first: a normal header let go beyond the threshold
    // would otherwise start pulling instead of loading.
    for (auto& step : steps) {
        SCOPED_TRACE(step.offset);
        if (step.released && step.offset < threshold)
            header->setState(RefreshState::Loading);
        else if (header->state() == RefreshState::Normal && step.offset < threshold)
            header->setState(RefreshState::Pulling);
        else if (header->state() == RefreshState::Pulling && step.offset > threshold && step.offset < 0)
            header->setState(RefreshState::Normal);
        EXPECT_EQ(header->state(), step.state);
        EXPECT_EQ(header->statusLabel()->text(), textOf(step.text));
        EXPECT_EQ(!header->arrowImage()->isHidden(), step.arrowShown);
    }
    EXPECT_TRUE(header->activityView()->isAnimating());
    // Loading straight after pulling turned the arrow back, over 0.18 s.
    EXPECT_TRUE(header->arrowImage()->affineTransform().isIdentity());
    // No time has passed since the change to Loading, so the turn is still attached to the arrow
    // although its transform already has the final value.
    auto turn = header->arrowImage()->animationForKey("transform");
    ASSERT_TRUE(turn);
    EXPECT_DOUBLE_EQ(turn->duration(), RefreshTableHeaderView::kArrowTurnDuration);

    header->setState(RefreshState::Normal);
    EXPECT_FALSE(header->activityView()->isAnimating());
    EXPECT_FALSE(header->arrowImage()->isHidden());
}

TEST(RefreshTableHeaderView, ArrowTurnsAndNormalTwiceDoesNotAnimate)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto header = RefreshTableHeaderView::create({ 0, -460, 320, 460 });
    header->setState(RefreshState::Pulling);
    EXPECT_EQ(header->arrowImage()->affineTransform(), cg::AffineTransform::rotation(std::numbers::pi / 2));
    // One second is well beyond the 0.18 s turn, so the finished animation is gone and the next
    // check can only see a new one.
    environment.advance(1);
    EXPECT_FALSE(header->arrowImage()->animationForKey("transform"));
    header->setState(RefreshState::Normal);
    EXPECT_TRUE(header->arrowImage()->animationForKey("transform"));
    environment.advance(1);
    // Normal is set on a header that is already normal: with the earlier turn finished, an
    // animation found here would have been started by this call.
    header->setState(RefreshState::Normal);
    EXPECT_FALSE(header->arrowImage()->animationForKey("transform"));
    EXPECT_TRUE(header->arrowImage()->affineTransform().isIdentity());

    header->setState(RefreshState::UpToDate);
    EXPECT_EQ(header->statusLabel()->text(), textOf("RefreshHeaderUpToDate"));
    EXPECT_TRUE(header->arrowImage()->isHidden());
    // A number that matches none of the states used here leaves the status text as it was.
    header->setState(7);
    EXPECT_EQ(header->statusLabel()->text(), textOf("RefreshHeaderUpToDate"));
}

TEST(RefreshTableHeaderView, ArrowPlaceAndDates)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Phone);
    auto header = RefreshTableHeaderView::create({ 0, -460, 320, 460 });
    header->layoutIfNeeded();
    ASSERT_TRUE(header->arrowImage()->contents());
    EXPECT_EQ(header->arrowImage()->bounds().size, (cg::Size { 30, 30 }));
    // Spinner and arrow share one centre, 28 points above the bottom edge, here y = 432, so one
    // can take the other's place.
    EXPECT_EQ(header->activityView()->center(), (cg::Point { 40, 460 - 28 }));
    EXPECT_EQ(header->arrowImage()->position(), (cg::Point { 40, 460 - 28 }));
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeLeft);
    // The turn moves the arrow from x = 40 to 120 at the next layout. The view has to be marked
    // first, since layoutIfNeeded does nothing for a view whose layout is up to date.
    header->setNeedsLayout();
    header->layoutIfNeeded();
    EXPECT_EQ(header->arrowImage()->position(), (cg::Point { 120, 460 - 28 }));

    ns::Date date = ns::Date(400000000);
    // A turned arrow keeps its size and place.
    header->setState(RefreshState::Pulling);
    // Laying out while the arrow is rotated must not resize or shift it. Size and position are
    // read from bounds and position, which a transform leaves alone, unlike the frame.
    header->setNeedsLayout();
    header->layoutIfNeeded();
    EXPECT_EQ(header->arrowImage()->bounds().size, (cg::Size { 30, 30 }));
    EXPECT_EQ(header->arrowImage()->position(), (cg::Point { 120, 460 - 28 }));

    header->setLastRefreshDate(date);
    std::string when = ns::DateFormatter::localizedStringFromDate(
        date, ns::DateFormatterStyle::Short, ns::DateFormatterStyle::Short);
    EXPECT_EQ(header->lastUpdatedLabel()->text(), ns::format(textOf("RefreshHeaderLastUpdated %@"), when));
    // Guards the check above: if the table's text had lost its placeholder, both sides there could
    // agree without showing the date.
    EXPECT_NE(header->lastUpdatedLabel()->text().find(when), std::string::npos);
    header->setLastRefreshDate(std::nullopt);
    EXPECT_EQ(header->lastUpdatedLabel()->text(), textOf("RefreshHeaderNeverUpdated"));
}

namespace {

// A Chinese character (or CJK punctuation) is encoded in UTF-8 with a lead byte from E3 to E9.
bool hasChinese(const std::string& text)
{
    // The cast matters where char is signed: the lead byte E6 would read as -26 and never reach
    // E3. Continuation bytes run from 80 to BF and accented Latin letters start with C3 to C5, so
    // neither counts as Chinese; an ellipsis, starting with E2, passes too.
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0xE3 && byte <= 0xE9;
    });
}

} // namespace

// Every text of the header has an entry in both tables of the application, and on an English
// device none of them, in any state, before or after a refresh, is Chinese.
TEST(RefreshTableHeaderView, TextsFollowTheLanguage)
{
    ns::TestEnvironment environment;
    test::RegionGuard region;
    useDevice(dev::UserInterfaceIdiom::Phone);
    const char* keys[] = { "RefreshHeaderNeverUpdated", "RefreshHeaderLastUpdated %@", "RefreshHeaderReleaseToRefresh",
        "RefreshHeaderPullToRefresh", "RefreshHeaderUpdating", "RefreshHeaderUpToDate" };
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        auto path
            = test::sourceDir() / "resources/Veltrane.app" / (std::string(language) + ".lproj") / "Localizable.strings";
        // The tables are read from the source folder, not through the bundle, so both languages
        // are checked whatever language is preferred.
        auto table = ns::parseStringsFile(ns::Data::fromString(test::readFile(path)));
        ASSERT_FALSE(table.isError());
        for (const char* key : keys) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(table->get(key).isString());
            EXPECT_FALSE(table->get(key).string().empty());
            // A translation must carry the placeholder exactly when its key does; of these keys
            // only "RefreshHeaderLastUpdated %@" has one.
            EXPECT_EQ(table->get(key).string().find("%@") != std::string::npos,
                std::string(key).find("%@") != std::string::npos);
            if (std::string(language) == "en") {
                EXPECT_FALSE(hasChinese(table->get(key).string()));
            }
        }
    }

    // The language is chosen before the header is made, because the date label already has its
    // text on creation.
    ns::Bundle::setPreferredLanguages({ "en" });
    auto header = RefreshTableHeaderView::create({ 0, -460, 320, 460 });
    // Six texts are collected: the date line before a refresh, the status line in four states, and
    // the date line after a refresh. Normal comes after Pulling so that its text is set by a real
    // change of state.
    std::vector<std::string> shown { header->lastUpdatedLabel()->text() };
    for (auto state : { RefreshState::Pulling, RefreshState::Normal, RefreshState::Loading, RefreshState::UpToDate }) {
        header->setState(state);
        shown.push_back(header->statusLabel()->text());
    }
    header->setLastRefreshDate(ns::Date(400000000));
    shown.push_back(header->lastUpdatedLabel()->text());
    for (auto& text : shown) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(text.empty());
        EXPECT_FALSE(hasChinese(text));
    }
}
