/*
 * Draws the detail page of one course: a paper card with rows for name, class times, note, repeat
 * and period, then a delete and a share button, and a banner while there are entries for it.
 * updatePageWithEntry stores the course and runs buildPage, which creates the subviews on its
 * first run and afterwards only refills and repositions them. The rows are laid out top to bottom,
 * each from the frame of the one before, so the order of the steps matters. The buttons open a
 * sheet that the page holds until it hides, and most of its choices are passed to blocks or to the
 * CourseSharing services. The shared pictures are rendered from the card itself, so the page must
 * have been built before either is asked for.
 */
#include "screens/timetable/CoursePageView.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "kit/QVTracker.h"
#include "kitui/QVShareSheet.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/timetable/CourseSharing.h"
#include "screens/widgets/UIImage+iOS7Addition.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

using dev::isPad;

// The left cap is half the image's width, rounded down, so a picture 21 wide gets a cap of 10 and
// stretches in its middle. With paperCaps the top 45 points also keep their shape while the card
// grows in height. If the named image is missing, the view is created with a null image, and the
// layout code then counts its size as zero.
std::shared_ptr<ui::ImageView> stretchedImageView(const char* name, bool paperCaps)
{
    auto image = cg::Image::named(name);
    if (image)
        image = image->stretchableImage(int(image->size().width * 0.5), paperCaps ? 45 : 0);
    return ui::ImageView::create(image);
}

// Labels start without a useful frame; buildPage gives each its size once the text is known. The
// clear background lets the card's paper show through.
std::shared_ptr<ui::Label> makeLabel(const cg::Color& color, int lines)
{
    auto label = ui::Label::create();
    label->setTextColor(color);
    label->setFont(cg::Font::boldSystemFont(CoursePageView::metrics().fontSize));
    label->setBackgroundColor(cg::Color::clear());
    label->setTextAlignment(cg::TextAlignment::Left);
    label->setNumberOfLines(lines);
    return label;
}

// Moves a view without touching its size, so a label must be fitted to its text before it is
// placed.
void place(ui::View& view, double x, double y)
{
    auto size = view.frame().size;
    view.setFrame({ x, y, size.width, size.height });
}

// A one-line label at the size of its whole text, whatever width it had before.
void fitToText(ui::Label& label)
{
    auto frame = label.frame();
    label.setFrame({ frame.origin, label.sizeThatFits({ 0, 0 }) });
}

// The right and bottom edges are in the coordinates of the view's superview, so they can only be
// compared between siblings, such as the rows on the card.
double maxY(const ui::View& view) { return view.frame().y() + view.frame().height(); }
double maxX(const ui::View& view) { return view.frame().x() + view.frame().width(); }

// Orders a copy of the classes by weekday, then by begin time; the course's own list stays as it
// is. A class without a time counts as day 0 with begin 0, and a missing begin also counts as 0.
// The sort is stable, so classes with equal keys keep the order the course gives them.
std::vector<std::shared_ptr<CourseClass>> sortedClasses(const Course& course)
{
    auto classes = course.courseClasses();
    std::stable_sort(classes.begin(), classes.end(), [](auto& a, auto& b) {
        auto ta = a->time(), tb = b->time();
        int da = ta ? ta->dayOfWeek() : 0, db = tb ? tb->dayOfWeek() : 0;
        if (da != db)
            return da < db;
        double ba = ta && ta->beginAt() ? ta->beginAt()->timeIntervalSinceReferenceDate() : 0;
        double bb = tb && tb->beginAt() ? tb->beginAt()->timeIntervalSinceReferenceDate() : 0;
        return ba < bb;
    });
    return classes;
}

} // namespace

const CoursePageView::Metrics& CoursePageView::metrics()
{
    // Both tables are filled by position, so their values must follow the order in which Metrics
    // declares its fields; a field added or moved there has to be matched in both rows.
    static const Metrics phone { 10, 62, 80, 39, 0, 15, 200, 200, 13, 17, 46, 10, 2 };
    static const Metrics pad { 15, 75, 105, 40, 8, 18, 300, 280, 17, 20, 60, 30, 4 };
    return isPad() ? pad : phone;
}

std::shared_ptr<CoursePageView> CoursePageView::create(const cg::Rect& frame) { return make<CoursePageView>(frame); }

CoursePageView::CoursePageView(const cg::Rect& frame)
    : ui::View(frame)
{
}

// Can be called again with another course to reuse the page. A null course is allowed: the title
// is then empty, the note shows its placeholder and the repeat and period rows are hidden.
void CoursePageView::updatePageWithEntry(const std::shared_ptr<Course>& course)
{
    m_course = course;
    buildPage();
}

// Gives one line per class that has a time, each ending in a line break, the last included. The
// page, the Weibo and SMS texts and the mail all use this text.
std::string CoursePageView::timesText() const
{
    if (!m_course)
        return {};
    ns::DateFormatter time;
    time.setDateStyle(ns::DateFormatterStyle::None);
    time.setTimeStyle(ns::DateFormatterStyle::Short);
    auto symbols = time.shortWeekdaySymbols();
    std::string text;
    for (auto& courseClass : sortedClasses(*m_course)) {
        auto classTime = courseClass->time();
        if (!classTime)
            continue;
        int day = classTime->dayOfWeek();
        // The weekday is used directly as an index into the symbols, counted from 0. A value
        // outside the list gives an empty symbol instead of reading past the end, and the line
        // still shows its times.
        auto symbol = day >= 0 && size_t(day) < symbols.size() ? symbols[size_t(day)] : std::string();
        auto format = [&](std::optional<ns::Date> date) { return date ? time.stringFromDate(*date) : ""; };
        text += ns::format("%@ %@ - %@\n", symbol, format(classTime->beginAt()), format(classTime->endAt()));
    }
    return text;
}

// Only an absent note is replaced by the placeholder; a note that is present but empty is returned
// empty.
std::string CoursePageView::noteText() const
{
    auto note = m_course ? m_course->note() : std::nullopt;
    return note ? *note : ns::localizedString("CourseDetailPageBlankNote");
}

// Must run once per page, since a second run would add a second set of views. It sets no final
// positions; buildPage does that.
void CoursePageView::makeSubviews()
{
    auto& m = metrics();
    auto bounds = this->bounds();
    // The scroll view stops short of the page's bottom by freeStrip.
    m_scrollView = ui::ScrollView::create({ bounds.x(), bounds.y(), bounds.width(), bounds.height() - m.freeStrip });
    addSubview(m_scrollView);
    m_wireframe = stretchedImageView("BackgroundClassPaper", true);
    // Image views ignore touches by default in UIKit, and that would also cut off whatever lies
    // inside the card.
    m_wireframe->setUserInteractionEnabled(true);
    m_scrollView->addSubview(m_wireframe);
    for (auto& line : m_lines) {
        line = stretchedImageView("BackgroundClassPaperSeperator", false);
        m_wireframe->addSubview(line);
    }
    auto icon = [&](const char* name) {
        auto view = ui::ImageView::create(cg::Image::named(name));
        m_wireframe->addSubview(view);
        return view;
    };
    m_titleImageView = icon("itemTitle");
    m_alertImageView = icon("alertOn");
    m_timesImageView = icon("itemTime");
    m_noteImageView = icon("itemNote");
    m_periodImageView = icon("itemPeriod");
    m_repeatImageView = icon("itemWeeklyRepeat");

    // shared_from_this needs a shared_ptr that already owns the page, so this method can't be
    // called from the constructor. The button actions hold the page weakly because the page owns
    // the buttons, and a strong pointer would form a cycle that keeps both alive.
    std::weak_ptr<CoursePageView> weak = std::static_pointer_cast<CoursePageView>(shared_from_this());
    struct ButtonLook {
        const char* titleKey;
        const char* image;
        const char* background;
        const char* highlighted;
        cg::Color shadow;
    };
    // The action is a pointer to a member function, called on the locked page; if the page is
    // gone, the tap does nothing.
    auto makeButton = [&](const ButtonLook& look, void (CoursePageView::*action)()) {
        auto button = ui::Button::create({});
        button->setTitle(ns::localizedString(look.titleKey), ui::ControlStateNormal);
        button->setImage(cg::Image::named(look.image), ui::ControlStateNormal);
        button->setBackgroundImage(cg::Image::named(look.background), ui::ControlStateNormal);
        auto highlighted = cg::Image::named(look.highlighted);
        button->setBackgroundImage(highlighted, ui::ControlStateHighlighted);
        button->setBackgroundImage(highlighted, ui::ControlStateSelected);
        button->setTitleShadowColor(look.shadow, ui::ControlStateNormal);
        button->setImageEdgeInsets({ 0, 0, metrics().buttonImageInset, 20 });
        // The icon isn't dimmed on touch; the swapped background shows the press instead.
        button->setAdjustsImageWhenHighlighted(false);
        button->titleLabel()->setFont(cg::Font::boldSystemFont(metrics().fontSize));
        button->titleLabel()->setShadowOffset({ 0, -1 });
        button->addTarget(
            this,
            [weak, action](ui::Control&) {
                if (auto strong = weak.lock())
                    ((*strong).*action)();
            },
            ui::ControlEventTouchUpInside);
        m_scrollView->addSubview(button);
        return button;
    };
    m_deleteButton = makeButton({ "CourseDetailPageDeleteButtonTitle", "DetailIconDelete", "ButtonDelete",
                                    "ButtonDeleteHighlighted", cg::Color(150 / 255.0, 150 / 255.0, 150 / 255.0, 1) },
        &CoursePageView::deleteButtonPressed);
    m_shareButton = makeButton({ "CourseDetailPageShareButtonTitle", "DetailIconShare", "ButtonShare 2",
                                   "ButtonShareHighlighted", cg::Color(245 / 255.0, 155 / 255.0, 0, 1) },
        &CoursePageView::shareButtonPressed);

    auto dark = cg::Color::white(1.0 / 3);
    m_titleLabel = makeLabel(cg::Color::black(), 1);
    m_timesLabel = makeLabel(dark, 1000);
    m_noteLabel = makeLabel(dark, 100);
    m_noteLabel->setLineBreakMode(cg::LineBreakMode::WordWrap);
    m_repeatLabel = makeLabel(dark, 1);
    m_periodLabel = makeLabel(dark, 1);
    for (auto& label : { m_titleLabel, m_timesLabel, m_noteLabel, m_repeatLabel, m_periodLabel })
        m_wireframe->addSubview(label);
}

// Each row starts one margin below the line above it, and the next line follows one margin below
// the row's text. With a margin of 15 and a title 20 high, the title sits at 15 and the first line
// at 50. Text that grows therefore pushes down everything after it, so a new row has to be
// inserted at its place in this sequence.
void CoursePageView::buildPage()
{
    auto& m = metrics();
    if (!m_built) {
        makeSubviews();
        m_built = true;
    }
    // The width is read afresh on each build, so a page that was resized needs another build to
    // fit.
    double W = bounds().width();
    // Has to be set before the title is laid out, because the room for the title depends on
    // whether the mark is hidden.
    m_alertImageView->setHidden(!(m_course && m_course->shouldAlert()));

    // Lines are numbered from 1 here, but m_lines counts from 0: lineAt(1, ...) sets m_lines[0],
    // which the times row then reads. A line without an image gets height 0 and the rows below
    // still follow.
    auto lineAt = [&](int i, double y) {
        auto& line = m_lines[size_t(i - 1)];
        double height = line->image() ? line->image()->size().height : 0;
        line->setFrame({ 0, y, W, height });
    };
    // The icon is raised by iconLift above the top of its row's text.
    auto iconAt = [&](ui::ImageView& icon, double rowY) {
        auto size = icon.image() ? icon.image()->size() : cg::Size {};
        icon.setFrame({ m.iconX, rowY - m.iconLift, size.width, size.height });
    };

    auto alertSize = m_alertImageView->image() ? m_alertImageView->image()->size() : cg::Size {};
    // On a card 320 wide with a mark 30 wide, the mark starts at 250. The title may then reach
    // 242, or 280 when the mark is hidden.
    double alertX = W - alertSize.width - 40;
    m_titleLabel->setText(m_course ? m_course->name() : std::string());
    fitToText(*m_titleLabel);
    place(*m_titleLabel, m.labelX, m.margin);
    // A long name ends in "…" inside the card: short of the alert mark beside it, or where the rows
    // below end when there is none.
    double titleEnd = m_alertImageView->isHidden() ? W - 40 : alertX - 8;
    if (maxX(*m_titleLabel) > titleEnd) {
        auto frame = m_titleLabel->frame();
        // The width is held at 0 or more, since on a very narrow page the limit could lie left of
        // the label's start.
        m_titleLabel->setFrame({ frame.origin, { std::max(0.0, titleEnd - frame.x()), frame.height() } });
    }
    iconAt(*m_titleImageView, m.margin);
    lineAt(1, maxY(*m_titleLabel) + m.margin);

    auto times = timesText();
    m_timesLabel->setText(times);
    double timesHeight
        = cg::sizeWithFont(times, m_timesLabel->font(), { m.noteWidth, 1000 }, cg::LineBreakMode::WordWrap).height;
    double timesY = maxY(*m_lines[0]) + m.margin;
    m_timesLabel->setFrame({ m.labelX, timesY, m.timesWidth, timesHeight });
    iconAt(*m_timesImageView, timesY);
    lineAt(2, maxY(*m_timesLabel) + m.margin);

    auto note = noteText();
    m_noteLabel->setText(note);
    double noteHeight
        = cg::sizeWithFont(note, m_noteLabel->font(), { m.noteWidth, 1000 }, cg::LineBreakMode::WordWrap).height;
    double noteY = maxY(*m_lines[1]) + m.margin;
    m_noteLabel->setFrame({ m.labelX, noteY, m.noteWidth, noteHeight });
    iconAt(*m_noteImageView, noteY);
    lineAt(3, maxY(*m_noteLabel) + m.margin);

    // The repeat and the dates are read from the first class in the course's own order, not the
    // sorted one, and stand for the whole course. Without classes both rows end up hidden.
    std::shared_ptr<CourseClass> any;
    if (m_course) {
        auto classes = m_course->courseClasses();
        if (!classes.empty())
            any = classes.front();
    }
    // One of the two dates is enough to show both rows; the missing one then appears as the
    // unknown-date text.
    bool hasDates = any && (any->startDate() || any->endDate());

    int64_t repeat = any ? any->weeklyRepeat() : 0;
    // A repeat below 1, which is also the value used without a class, reads as every week; from 1
    // upwards the number is put into the text.
    m_repeatLabel->setText(repeat < 1 ? ns::localizedString("CourseDetailPageRepeatEveryWeek")
                                      : ns::localizedStringWithFormat("CourseDetailPageRepeatWeeks", repeat));
    fitToText(*m_repeatLabel);
    place(*m_repeatLabel, m.labelX, maxY(*m_lines[2]) + m.margin);
    iconAt(*m_repeatImageView, maxY(*m_lines[2]) + m.margin);
    lineAt(4, maxY(*m_repeatLabel) + m.margin);

    auto medium = [&](std::optional<ns::Date> date) {
        return date ? ns::DateFormatter::localizedStringFromDate(
                   *date, ns::DateFormatterStyle::Medium, ns::DateFormatterStyle::None)
                    : ns::localizedString("CourseDetailPageUnknownDate");
    };
    auto period = ns::format(
        "%@ - %@", medium(any ? any->startDate() : std::nullopt), medium(any ? any->endDate() : std::nullopt));
    m_periodLabel->setText(period);
    if (cg::sizeWithFont(period, m_periodLabel->font()).width > m_periodLabel->frame().width())
        m_periodLabel->setFont(cg::Font::systemFont(m.periodFontSize));
    fitToText(*m_periodLabel);
    place(*m_periodLabel, m.labelX, maxY(*m_lines[3]) + m.margin);
    iconAt(*m_periodImageView, maxY(*m_lines[3]) + m.margin);

    // The third and fourth lines go together with the rows they introduce. The hidden views are
    // still laid out on each build, so their frames are right when a later course has dates.
    for (auto* view : std::initializer_list<ui::View*> { m_lines[2].get(), m_repeatLabel.get(), m_repeatImageView.get(),
             m_lines[3].get(), m_periodLabel.get(), m_periodImageView.get() })
        view->setHidden(!hasDates);

    // The card ends below the fourth line when the dates are shown and below the note otherwise,
    // so hidden rows leave no gap. Everything under the card is placed from this height.
    double cardHeight = hasDates ? maxY(*m_lines[3]) + m.paddingWithDates : maxY(*m_noteLabel) + m.paddingWithoutDates;
    m_wireframe->setFrame({ 0, 30, W, cardHeight });

    m_alertImageView->setFrame({ alertX, 5, alertSize.width, alertSize.height });

    // A button takes the size of its normal background picture, and collapses to zero if that
    // picture is missing.
    auto buttonSize = [](ui::Button& button) {
        auto image = button.backgroundImageForState(ui::ControlStateNormal);
        return image ? image->size() : cg::Size {};
    };
    double buttonsY = maxY(*m_wireframe) + m.buttonGap;
    auto deleteSize = buttonSize(*m_deleteButton);
    auto shareSize = buttonSize(*m_shareButton);
    // The buttons stand 5 points to either side of the middle. With a page 320 wide and a delete
    // button 130 wide, delete covers 25 to 155 and share starts at 165. Rounding down keeps the
    // positions on whole points.
    m_deleteButton->setFrame(
        { std::floor(W * 0.5 - deleteSize.width - 5), buttonsY, deleteSize.width, deleteSize.height });
    m_shareButton->setFrame({ std::floor(W * 0.5 + 5), buttonsY, shareSize.width, shareSize.height });
    // The scrollable height is taken from the delete button alone, so a taller share button would
    // need to be counted here too.
    m_scrollView->setContentSize({ W, maxY(*m_deleteButton) + 20 });

    buildGoodiesBanner();
}

// Runs at the end of each build, so each update picks an entry again and may show a different one.
// An empty list removes the banner.
void CoursePageView::buildGoodiesBanner()
{
    if (m_adList.empty()) {
        if (m_goodiesBanner)
            m_goodiesBanner->removeFromSuperview();
        m_goodiesBanner = nullptr;
        return;
    }
    // The generator is seeded once and shared by all pages. The distribution includes its upper
    // bound, hence size() - 1, which would wrap around for an empty list; the early return above
    // rules that out.
    static std::mt19937 s_random { std::random_device {}() };
    m_adJson = m_adList[std::uniform_int_distribution<size_t>(0, m_adList.size() - 1)(s_random)];
    // An entry that isn't a dictionary is handed on as an empty optional; the banner is still
    // built.
    std::optional<ns::Dictionary> entry;
    if (m_adJson.isDictionary())
        entry = m_adJson.dictionary();
    // An existing banner is refilled in place, so only the first entry creates a view and adds it
    // to the page.
    if (m_goodiesBanner) {
        m_goodiesBanner->buildADBannerListWithStyle(2, entry);
        return;
    }
    double height = isPad() ? 75 : 64;
    m_goodiesBanner = GoodiesBanner::create({ 0, bounds().height() - height, frame().width(), height });
    // The flexible top margin keeps the banner at the bottom edge when the page changes height. It
    // is a sibling of the scroll view, not its child, so it stays put while the card scrolls.
    m_goodiesBanner->setAutoresizingMask(ui::AutoresizingFlexibleTopMargin);
    m_goodiesBanner->buildADBannerListWithStyle(2, entry);
    insertSubviewAbove(m_goodiesBanner, m_scrollView.get());
}

namespace {

// Lets a plain function serve as the sheet's delegate; its only job is to report which sheet has
// hidden.
class SheetRelease final : public QVShareSheetDelegate {
public:
    explicit SheetRelease(std::function<void(QVShareSheet&)> hidden)
        : m_hidden(std::move(hidden))
    {
    }
    void shareSheetDidHide(QVShareSheet& sheet) override { m_hidden(sheet); }

private:
    std::function<void(QVShareSheet&)> m_hidden;
};

} // namespace

// Holds the sheet from before it is shown until it reports that it has hidden. The delegate is
// made once, kept by the page and reused for later sheets.
void CoursePageView::keepSheet(const std::shared_ptr<QVShareSheet>& sheet)
{
    m_sheet = sheet;
    if (!m_sheetRelease) {
        std::weak_ptr<CoursePageView> weak = std::static_pointer_cast<CoursePageView>(shared_from_this());
        m_sheetRelease = std::make_shared<SheetRelease>([weak](QVShareSheet& hidden) {
            // The sheet is compared with the one held now, so an older sheet that hides late
            // doesn't release a newer one that has taken its place.
            if (auto page = weak.lock(); page && page->m_sheet.get() == &hidden)
                page->m_sheet.reset();
        });
    }
    sheet->setDelegate(m_sheetRelease);
}

// Only asks for confirmation; the deletion itself is left to deleteCourseBlock. The course is read
// when the user confirms, so it is the one the page holds at that moment, not necessarily the one
// it had when the sheet opened.
void CoursePageView::deleteButtonPressed()
{
    auto sheet = QVShareSheet::create(
        ns::localizedString("CourseDeleteActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    std::weak_ptr<CoursePageView> weak = std::static_pointer_cast<CoursePageView>(shared_from_this());
    sheet->addDeleteButtonItem(QVShareSheetButtonItem::buttonItemWithTitle(
        ns::localizedString("CourseDeleteActionSheetDeleteButtonTitle"), nullptr, [weak](bool*) {
            auto strong = weak.lock();
            if (strong && strong->deleteCourseBlock)
                strong->deleteCourseBlock(strong->m_course);
        }));
    keepSheet(sheet);
    // On the iPad the sheet is attached to the button; elsewhere it covers the page's superview,
    // and nothing is shown if the page has none.
    if (isPad())
        sheet->showFromView(m_deleteButton);
    else if (auto parent = superview())
        sheet->showInView(parent);
}

// Renders the card alone, without backdrop or bar, and shrinks it to 0.8 of its size on the iPad
// and 0.9 elsewhere. Returns null if no bitmap context can be made.
std::shared_ptr<cg::Image> CoursePageView::thumbnail() const
{
    auto card = m_wireframe->bounds().size;
    auto context = cg::BitmapContext::create(card, ui::Screen::mainScreen().scale(), false);
    if (!context)
        return nullptr;
    m_wireframe->renderInContext(*context);
    auto image = context->makeImage();
    return ImageAddition::scaledWithMultiple(image, isPad() ? 0.8 : 0.9);
}

// Composes the larger picture: backdrop, card, and a bar below it. Returns null if no bitmap
// context can be made, which the callers have to allow for.
std::shared_ptr<cg::Image> CoursePageView::sharePicture() const
{
    auto card = m_wireframe->frame();
    auto bar = stretchedImageView("BackgroundShardImageComeFromBar", false);
    // Replaces the half-width cap from stretchedImageView with a left cap of 202, so the first 202
    // points of the bar keep their shape.
    if (auto image = cg::Image::named("BackgroundShardImageComeFromBar"))
        bar->setImage(image->stretchableImage(202, 0));
    double barHeight = bar->image() ? bar->image()->size().height : 0;
    bar->setFrame({ 0, 0, isPad() ? card.width() - 40 : card.width(), barHeight });
    // The extra height covers 30 above the card, 10 between card and bar, and the rest below: 10,
    // or 30 on the iPad. Off the iPad, a card 400 high and a bar 60 high give a picture of 510,
    // with the card from 30 to 430 and the bar from 440 to 500.
    cg::Size size { card.width(), barHeight + card.height() + (isPad() ? 70 : 50) };
    auto context = cg::BitmapContext::create(size, ui::Screen::mainScreen().scale(), false);
    if (!context)
        return nullptr;
    auto backdrop = ui::View::create({ 0, 0, size.width, size.height });
    if (auto pattern = cg::Image::named("BackgroundTestTable.png"))
        backdrop->setBackgroundColor(cg::Color::pattern(pattern));
    // The backdrop must be drawn first, as later drawing covers it. Each part is moved inside its
    // own saved state, so the card's offset isn't added to the bar's.
    backdrop->renderInContext(*context);
    context->saveState();
    context->translate(0, 30);
    m_wireframe->renderInContext(*context);
    context->restoreState();
    context->saveState();
    context->translate(isPad() ? 20 : 0, 30 + card.height() + 10);
    bar->renderInContext(*context);
    context->restoreState();
    return context->makeImage();
}

// Takes the pictures and texts before the sheet opens, and the choices use these copies; a page
// updated meanwhile doesn't change what is sent. The title comes from the label, so the page must
// have been built.
void CoursePageView::shareButtonPressed()
{
    auto& services = CourseSharing::services();
    auto picture = sharePicture();
    auto thumb = thumbnail();
    auto title = m_titleLabel->text();
    auto times = timesText();
    auto note = noteText();
    auto& tracker = QVTracker::sharedTracker();
    std::weak_ptr<CoursePageView> weak = std::static_pointer_cast<CoursePageView>(shared_from_this());

    auto sheet = QVShareSheet::create(
        ns::localizedString("CourseShareActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    auto item = [](const char* key, const char* image, std::function<void()> action) {
        return QVShareSheetButtonItem::buttonItemWithTitle(
            ns::localizedString(key), cg::Image::named(image), [action](bool*) { action(); });
    };
    // A choice is offered only if its service is set at this moment. Nearby sending is the
    // exception: it is always listed, and does nothing but record the event if its block is
    // missing.
    if (services.weibo) {
        sheet->addActionButtonItem(
            item("CourseShareActionSheetSinaButtonTitle", "QVKitUIResource.bundle/ShareSheetSinaWeibo", [=, &tracker] {
                // A missing picture or a failed PNG conversion gives empty data, so the text is
                // still passed on.
                auto png = picture ? picture->pngData() : ns::ErrorOr<ns::Data>(ns::Data());
                CourseSharing::services().weibo(
                    title, ns::format("%@\n%@", times, note), png.isError() ? ns::Data() : png.value());
                (void)tracker.trackEvent("Share", "Course", "Weibo", -1);
            }));
    }
    // The copying capture takes the weak pointer and never uses the page directly, so an open
    // sheet doesn't keep the page alive. The tracker is captured by reference because a plain
    // copying capture would copy the tracker object itself.
    sheet->addActionButtonItem(
        item("CourseShareActionSheetBluetoothButtonOnTiltle", "ShareSheetNearbySend", [=, &tracker] {
            if (auto strong = weak.lock(); strong && strong->shareViaBluetoothTappesBlock)
                strong->shareViaBluetoothTappesBlock(thumb);
            (void)tracker.trackEvent("App", "Nearby", "Send Course", -1);
        }));
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> shares;
    // Both WeChat choices depend on this one check, made when the sheet opens. The first hands
    // over the small thumbnail, the timeline the full picture.
    if (services.canShareToWeChat && services.canShareToWeChat()) {
        shares.push_back(item(
            "CourseShareActionSheetWeChatButtonOnTiltle", "QVKitUIResource.bundle/ShareSheetWeChat", [=, &tracker] {
                if (auto strong = weak.lock(); strong && strong->shareViaWeChatButtonTappedBlock)
                    strong->shareViaWeChatButtonTappedBlock(thumb);
                (void)tracker.trackEvent("Share", "Course", "WeChat", -1);
            }));
        shares.push_back(item("CourseShareActionSheetWeChatTimelineButtonOnTiltle",
            "QVKitUIResource.bundle/ShareSheetWeChatTimeline", [=, &tracker] {
                if (auto strong = weak.lock(); strong && strong->shareViaWeChatTimelineButtonTappedBlock)
                    strong->shareViaWeChatTimelineButtonTappedBlock(picture);
                (void)tracker.trackEvent("Share", "Course", "WeChat Timeline", -1);
            }));
    }
    if (services.sms) {
        shares.push_back(
            item("CourseShareActionSheetSMSButtonTitle", "QVKitUIResource.bundle/ShareSheetMessage", [=, &tracker] {
                CourseSharing::services().sms(
                    ns::format("%@\n%@\n%@", title, times, note), ns::localizedString("Recommend via SMS Sign"));
                (void)tracker.trackEvent("Share", "Course", "SMS", -1);
            }));
    }
    if (services.mail) {
        CourseSharing::Mail mail;
        mail.title = title;
        // The content is HTML, so the times and the note are escaped to keep characters such as <
        // from being read as markup. The tips are inserted as they are.
        mail.content = ns::format("%@<br />%@<br /><br />%@", CourseSharing::escapeHTML(times),
            CourseSharing::escapeHTML(note), ns::localizedString("CourseShareMailTips"));
        mail.preContent = ns::localizedString("CourseSharePreContent");
        mail.picture = picture;
        // The mail holds the course itself and is copied into the action, so the course stays
        // alive as long as the action does, even if the page moves on to another one.
        mail.course = m_course;
        mail.fileName = CourseSharing::exchangeFileName(title);
        shares.push_back(
            item("CourseShareActionSheetMailButtonTitle", "QVKitUIResource.bundle/ShareSheetMail", [mail, &tracker] {
                CourseSharing::services().mail(mail);
                (void)tracker.trackEvent("Share", "Course", "Mail", -1);
            }));
    }
    if (!shares.empty())
        sheet->addShareButtonItems(shares);
    keepSheet(sheet);
    if (isPad())
        sheet->showFromView(m_shareButton);
    else if (auto parent = superview())
        sheet->showInView(parent);
}
