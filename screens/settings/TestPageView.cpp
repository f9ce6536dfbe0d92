/*
 * Draws one page of the tests pager, either a test with its countdown or an advertisement with
 * text, cover and link buttons. updatePageWithEntry() stores the entry and buildPage() refills the
 * same subviews, so a page can be reused for another entry. Covers load in the background, and a
 * generation counter drops those that finish after the page has moved on. The add and share
 * buttons work from the stored entry, and sharing also reads the due date label and draws the
 * paper, so the page must be built first. Web and video links go to handlers shared by the pages,
 * while phone numbers are opened here.
 */
#include "screens/settings/TestPageView.h"

#include "cd/Context.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "kit/CacheManager.h"
#include "kit/NSString+QVURLArgumentsAdditions.h"
#include "kit/PMImageHandler.h"
#include "kit/QVPictureDecoder.h"
#include "kit/QVTracker.h"
#include "kitui/QVShareSheet.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/NSDate+Dovetta.h"
#include "net/NetworkActivity.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/DateFormatter.h"
#include "ns/DispatchQueue.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/UUID.h"
#include "screens/exams/ExamSharing.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/widgets/UIImage+iOS7Addition.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/TextField.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>
#include <cmath>

namespace {

// Shared by all pages, so one call to the setter serves the whole pager. While a handler is empty,
// its button does nothing.
std::function<void(const std::string&)> s_videoHandler;
std::function<void(const std::string&)> s_linkHandler;

using dev::isPad;

// Null when the image is missing; buildPage() then falls back to a fixed paper size.
std::shared_ptr<cg::Image> paperImage(bool advertisement)
{
    auto image = cg::Image::named(advertisement ? "BackgroundAdTablePaper" : "BackgroundTestTablePaper");
    return image ? image->stretchableImage(100, 120) : nullptr;
}

// The cap at half the width leaves the middle to stretch, so the ends keep their shape on a wider
// button. An image 41 points wide gets a cap of 20.
std::shared_ptr<cg::Image> halfCapped(const char* name)
{
    auto image = cg::Image::named(name);
    return image ? image->stretchableImage(int(image->size().width / 2), 0) : nullptr;
}

void styleButton(ui::Button& button)
{
    button.titleLabel()->setFont(cg::Font::boldSystemFont(isPad() ? 18 : 15));
    button.setTitleShadowColor(cg::Color(245 / 255.0, 155 / 255.0, 0, 1), ui::ControlStateNormal);
    button.titleLabel()->setShadowOffset({ 0, -1 });
}

// For the text view, which shows plain text. The markers are dropped, not turned into line breaks.
// The search resumes at the same position because the rest of the text has moved up: in "a<br
// /><br />b" both markers are found at 1, leaving "ab".
std::string withoutBreaks(std::string text)
{
    for (auto at = text.find("<br />"); at != std::string::npos; at = text.find("<br />", at))
        text.erase(at, 6);
    return text;
}

// Words of the server as HTML text: everything escaped, the line breaks an advertisement's text
// marks with "<br />" kept as breaks.
std::string mailText(const std::string& text)
{
    // The pieces between the markers are escaped one by one, since escaping the whole text would
    // turn the markers into visible words. "A<br />B & C" is escaped as "A" and "B & C", with the
    // break put back between them.
    std::string html;
    size_t from = 0;
    for (auto at = text.find("<br />"); at != std::string::npos; at = text.find("<br />", from)) {
        html += ExamSharing::htmlEscaped(std::string_view(text).substr(from, at - from)) + "<br />";
        from = at + 6;
    }
    return html + ExamSharing::htmlEscaped(std::string_view(text).substr(from));
}

// Two digits exactly, as a field of the date format.
std::optional<int> digits(std::string_view text, size_t at, size_t count)
{
    // Builds the number from left to right: "2024" gives 2, 20, 202, 2024. The caller must make
    // sure that `at + count` lies within the text, as nothing here checks it.
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::shared_ptr<TestPageView> TestPageView::create(const cg::Rect& frame) { return make<TestPageView>(frame); }

// Makes no subviews, because their actions need shared_from_this(), which does not work inside a
// constructor. buildPage() makes them on first use.
TestPageView::TestPageView(const cg::Rect& frame)
    : ui::View(frame)
{
}

void TestPageView::setVideoHandler(std::function<void(const std::string&)> handler)
{
    s_videoHandler = std::move(handler);
}

void TestPageView::setLinkHandler(std::function<void(const std::string&)> handler)
{
    s_linkHandler = std::move(handler);
}

// The one reader of a test's date, used for the countdown, the added exam and the shared text, so
// the three agree on which dates are valid.
std::optional<ns::Date> TestPageView::testDate(const std::string& content)
{
    // "yyyy-MM-dd HH:mm" and nothing else: a lenient reader would roll 02-30 over into March.
    if (content.size() != 16 || content[4] != '-' || content[7] != '-' || content[10] != ' ' || content[13] != ':')
        return std::nullopt;
    // The length check above makes these fixed offsets valid. Signs and spaces fail in digits(),
    // so no field can be negative.
    auto year = digits(content, 0, 4);
    auto month = digits(content, 5, 2);
    auto day = digits(content, 8, 2);
    auto hour = digits(content, 11, 2);
    auto minute = digits(content, 14, 2);
    // The null checks come first, so the comparisons after them never read an empty optional. The
    // month must be in range before it is used as an index into `days`.
    if (!year || !month || !day || !hour || !minute || *month < 1 || *month > 12 || *day < 1 || *hour > 23
        || *minute > 59)
        return std::nullopt;
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // 2024 divides by 4 and not by 100, so February has 29 days. 1900 divides by 100 but not by
    // 400 and keeps 28, while 2000 divides by 400 and gets 29.
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*day > days[*month - 1] + (*month == 2 && leap ? 1 : 0))
        return std::nullopt;
    ns::DateComponents components;
    components.year = *year;
    components.month = *month;
    components.day = *day;
    components.hour = *hour;
    components.minute = *minute;
    components.second = 0;
    return ns::Calendar::current().dateFromComponents(components);
}

// Empty without an entry, which loadCover() takes as nothing to load.
std::string TestPageView::coverURL() const
{
    if (!m_entry)
        return {};
    return ui::Screen::mainScreen().scale() == 2.0 ? m_entry->coverHD() : m_entry->cover();
}

// Runs once per page, from buildPage(). The labels, text view and banner go inside the paper, so
// their frames are relative to it and they appear in the shared picture. The add button and the
// link buttons belong to the page itself and stay out of that picture.
void TestPageView::makeSubviews()
{
    bool pad = isPad();
    // The page owns its buttons, so actions holding it strongly would keep it alive for good.
    auto weak = std::weak_ptr<TestPageView>(std::static_pointer_cast<TestPageView>(shared_from_this()));
    m_wireframe = ui::ImageView::create(paperImage(false));
    // Image views ignore touches by default, which would also stop the text view inside from
    // scrolling.
    m_wireframe->setUserInteractionEnabled(true);
    addSubview(m_wireframe);

    auto addImage = cg::Image::named("ButtonShare 2");
    // Centres a button 160 points wide right under the paper: on a page 320 wide it starts at 80.
    m_addButton = ui::Button::create({ std::floor(bounds().width() / 2 - 80), m_wireframe->frame().maxY(), 160,
        addImage ? addImage->size().height : 44 });
    m_addButton->setTitle(ns::localizedString("TestDetailPageAddButtonTitle"), ui::ControlStateNormal);
    m_addButton->setBackgroundImage(halfCapped("ButtonShare 2"), ui::ControlStateNormal);
    m_addButton->setBackgroundImage(halfCapped("ButtonShareHighlighted"), ui::ControlStateHighlighted);
    m_addButton->setBackgroundImage(halfCapped("ButtonShareHighlighted"), ui::ControlStateSelected);
    m_addButton->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto page = weak.lock())
                page->addButtonPressed();
        },
        ui::ControlEventTouchUpInside);
    styleButton(*m_addButton);
    // The button keeps its width; a longer title (the pad's larger font, a translation) shrinks.
    m_addButton->titleLabel()->setAdjustsFontSizeToFitWidth(true);
    m_addButton->titleLabel()->setMinimumFontSize(11);
    addSubview(m_addButton);

    // These are created without a frame or superview; buildLinkButtons() places the ones an entry
    // needs. The web button has no title or image yet because both depend on the website.
    m_phoneButton = linkButton("TestDetailPagePhoneButtonTitle", "call", &TestPageView::phoneButtonPressed);
    m_webButton = linkButton(nullptr, nullptr, &TestPageView::webButtonPressed);
    m_videoButton = linkButton("TestDetailPageVideoButtonTitle", "play", &TestPageView::videoButtonPressed);

    auto label = [&](cg::Rect phone, cg::Rect padFrame) {
        auto made = ui::Label::create(pad ? padFrame : phone);
        made->setBackgroundColor(cg::Color::clear());
        m_wireframe->addSubview(made);
        return made;
    };
    m_titleLabel = label({ 40, 17, 240, 40 }, { 10, 39, 380, 80 });
    m_titleLabel->setFont(cg::Font::boldSystemFont(pad ? 20 : 15));
    m_titleLabel->setAdjustsFontSizeToFitWidth(true);
    m_titleLabel->setTextAlignment(cg::TextAlignment::Center);
    // The countdown and the texts on either side get their frames in buildTestTexts(), once the
    // width of the number is known.
    m_countdownLabel = label({}, {});
    m_countdownLabel->setFont(cg::Font::boldSystemFont(pad ? 120 : 100));
    m_countdownLabel->setAdjustsFontSizeToFitWidth(true);
    m_countdownLabel->setTextAlignment(cg::TextAlignment::Center);
    auto textFont = cg::Font::fontWithName("Hiragino Kaku Gothic ProN", pad ? 20 : 15);
    m_leftTextLabel = label({}, {});
    m_leftTextLabel->setFont(textFont);
    m_rightTextLabel = label({}, {});
    m_rightTextLabel->setFont(textFont);
    m_rightTextLabel->setText(ns::localizedString("TestDetailPageCountdownRightText"));
    m_dueDateLabel = label({ 30, 185, 260, 30 }, { 0, 305, 400, 60 });
    m_dueDateLabel->setFont(textFont);
    m_dueDateLabel->setTextColor(cg::Color::white(0.5));
    m_dueDateLabel->setTextAlignment(cg::TextAlignment::Center);
    // The text view and the banner take the same area as the countdown and the due date.
    // buildPage() therefore shows one group and hides the other.
    m_textView = ui::TextView::create(pad ? cg::Rect { 20, 110, 360, 160 } : cg::Rect { 40, 65, 240, 120 });
    m_textView->setFont(cg::Font::systemFont(pad ? 15 : 12));
    m_textView->setBackgroundColor(cg::Color::clear());
    m_textView->setEditable(false);
    m_wireframe->addSubview(m_textView);
    m_banner = ui::ImageView::create(pad ? cg::Rect { 20, 275, 360, 45 } : cg::Rect { 40, 185, 240, 45 });
    m_banner->setContentMode(ui::ContentMode::ScaleAspectFit);
    m_banner->setClipsToBounds(true);
    m_wireframe->addSubview(m_banner);
}

// Takes the action as a member function pointer, so the three link buttons share this setup and
// the weak reference to the page. A null title key or image name leaves that part unset.
std::shared_ptr<ui::Button> TestPageView::linkButton(
    const char* titleKey, const char* image, void (TestPageView::*action)())
{
    auto weak = std::weak_ptr<TestPageView>(std::static_pointer_cast<TestPageView>(shared_from_this()));
    auto button = ui::Button::create();
    if (titleKey)
        button->setTitle(ns::localizedString(titleKey), ui::ControlStateNormal);
    if (image)
        button->setImage(cg::Image::named(image), ui::ControlStateNormal);
    button->setAdjustsImageWhenHighlighted(false);
    button->setImageEdgeInsets({ 0, 20, isPad() ? 4.0 : 2.0, 20 });
    button->addTarget(
        this,
        [weak, action](ui::Control&) {
            if (auto page = weak.lock())
                ((*page).*action)();
        },
        ui::ControlEventTouchUpInside);
    styleButton(*button);
    return button;
}

// Can be called again for a new entry. The order matters: the paper gets its frame first, because
// buildLinkButtons() places buttons under it and buildTestTexts() centres the countdown in its
// width.
void TestPageView::buildPage()
{
    if (!m_wireframe)
        makeSubviews();
    bool advertisement = m_entry && m_entry->isBanner();
    auto paper = paperImage(advertisement);
    m_wireframe->setImage(paper);
    cg::Size size = paper ? paper->size() : cg::Size { 320, 260 };
    // Centres the paper and rounds down to a whole point: a paper 400 wide on a page of 768 starts
    // at 184.
    m_wireframe->setFrame({ std::floor((bounds().width() - size.width) / 2), 0, size.width, size.height });

    buildLinkButtons();
    loadCover();

    // Visibility is set both ways on each build, as the page may have shown the other kind of
    // entry before.
    m_leftTextLabel->setHidden(advertisement);
    m_rightTextLabel->setHidden(advertisement);
    m_dueDateLabel->setHidden(advertisement);
    m_countdownLabel->setHidden(advertisement);
    m_addButton->setHidden(advertisement);
    m_textView->setHidden(!advertisement);
    m_banner->setHidden(!advertisement);
    if (m_entry) {
        if (advertisement) {
            m_titleLabel->setText(m_entry->title());
            m_textView->setText(withoutBreaks(m_entry->content()));
        } else {
            buildTestTexts();
        }
    }
    if (!m_adHidden)
        buildGoodiesBanner();
}

void TestPageView::layoutSubviews()
{
    // The page keeps its paper, its buttons and its strip in place for whatever width it is given.
    if (!m_wireframe)
        return;
    // The old frame is read before it is replaced, since the link buttons below move by the
    // difference.
    auto paper = m_wireframe->frame();
    double x = std::floor((bounds().width() - paper.width()) / 2);
    m_wireframe->setFrame({ x, 0, paper.width(), paper.height() });
    auto add = m_addButton->frame();
    m_addButton->setFrame({ std::floor(bounds().width() / 2 - 80), paper.maxY(), add.width(), add.height() });
    // The link buttons sit under the paper, so they move with it.
    for (auto& button : { m_phoneButton, m_webButton, m_videoButton }) {
        // Buttons the entry does not use have no superview and are skipped. When the page grows
        // from 768 to 1024, a paper 400 wide moves from 184 to 312, and a button at 239 moves by
        // the same 128 to 367.
        if (button->superview().get() == this) {
            auto frame = button->frame();
            button->setFrame({ frame.x() + x - paper.x(), frame.y(), frame.width(), frame.height() });
        }
    }
    if (m_goodiesBanner)
        GoodiesBanner::placePageStrip(*this, *m_goodiesBanner);
}

void TestPageView::buildGoodiesBanner() { GoodiesBanner::buildPageStrip(*this, m_goodiesBanner, m_adList, m_adJson); }

void TestPageView::buildLinkButtons()
{
    // Takes off the buttons of the previous entry, so a reused page starts with none.
    for (auto& button : { m_phoneButton, m_webButton, m_videoButton })
        button->removeFromSuperview();
    if (!m_entry)
        return;
    auto website = m_entry->website();
    // A marker in the address picks the button's title and image. "#appstore" is tested first and
    // wins if both markers are present.
    if (website.find("#appstore") != std::string::npos) {
        m_webButton->setTitle(ns::localizedString("TestDetailPageDownloadButtonTitle"), ui::ControlStateNormal);
        m_webButton->setImage(cg::Image::named("download"), ui::ControlStateNormal);
    } else if (website.find("#weibo") != std::string::npos) {
        m_webButton->setTitle(ns::localizedString("TestDetailPageWeiboButtonTitle"), ui::ControlStateNormal);
        m_webButton->setImage(cg::Image::named("weibo"), ui::ControlStateNormal);
    } else {
        m_webButton->setTitle(ns::localizedString("TestDetailPageWebsiteButtonTitle"), ui::ControlStateNormal);
        m_webButton->setImage(cg::Image::named("web"), ui::ControlStateNormal);
    }
    // Filled in the fixed order phone, web, video. The first two get the places, so an entry with
    // all three links shows phone and web.
    std::vector<std::shared_ptr<ui::Button>> counted;
    if (!m_entry->phone().empty())
        counted.push_back(m_phoneButton);
    if (!website.empty())
        counted.push_back(m_webButton);
    if (!m_entry->video().empty())
        counted.push_back(m_videoButton);
    // Past this point `counted` holds at least two buttons, which the two place() calls rely on.
    if (!m_entry->isBanner() || counted.size() < 2)
        return;
    auto paper = m_wireframe->frame();
    auto place = [&](const std::shared_ptr<ui::Button>& button, const char* normal, const char* highlighted, double x) {
        auto image = cg::Image::named(normal);
        button->setBackgroundImage(image, ui::ControlStateNormal);
        button->setBackgroundImage(cg::Image::named(highlighted), ui::ControlStateHighlighted);
        button->setBackgroundImage(cg::Image::named(highlighted), ui::ControlStateSelected);
        cg::Size size = image ? image->size() : cg::Size { 140, 44 };
        // A negative x asks for the left place, which depends on the image width known only here.
        // With the paper's middle at 384 and an image 140 wide, the left button spans 239 to 379
        // and the right one starts at 389, leaving 10 points between them.
        button->setFrame({ x < 0 ? std::floor(paper.midX() - size.width - 5) : x, std::floor(paper.maxY()), size.width,
            size.height });
        addSubview(button);
    };
    place(counted[0], "ButtonShare 2", "ButtonShareHighlighted", -1);
    counted[1]->setTitleShadowColor(cg::Color::white(150 / 255.0), ui::ControlStateNormal);
    place(counted[1], "ButtonDelete", "ButtonDeleteHighlighted", std::floor(paper.midX() + 5));
}

// Needs the paper's frame for centring. It also fills the due date label that shareTexts() reads
// later.
void TestPageView::buildTestTexts()
{
    bool pad = isPad();
    auto date = testDate(m_entry->content());
    // A test whose date cannot be read counts as today: nothing is known about it.
    int days = date ? Dovetta::numberOfDaysToCome(*date) : 0;
    // With days below 1, a test counts as today's until 7200 seconds, or two hours, after its
    // start. One that began 5400 seconds ago still gets the today text; at 9000 seconds it gets
    // the finished text.
    if (days >= 1)
        m_titleLabel->setText(m_entry->title());
    else if (date && ns::Date::now().timeIntervalSinceDate(*date) > 7200)
        m_titleLabel->setText(ns::localizedStringWithFormat("TestDetailPageCountdownFinishText", m_entry->title()));
    else
        m_titleLabel->setText(ns::localizedStringWithFormat("TestDetailPageCountdownTodayText", m_entry->title()));
    // Past days come as negative numbers and are shown without the sign: -3 reads "3".
    m_countdownLabel->setText(std::to_string(std::abs(days)));
    m_leftTextLabel->setText(
        ns::localizedString(days >= 1 ? "TestDetailPageCountdownLeftText" : "TestDetailPageCountdownFinishLeftText"));
    if (date) {
        ns::DateFormatter formatter;
        formatter.setDateStyle(ns::DateFormatterStyle::Full);
        formatter.setTimeStyle(ns::DateFormatterStyle::Short);
        m_dueDateLabel->setText(formatter.stringFromDate(*date));
    } else {
        // Cleared so that a reused page does not show, or share, the date of its previous test.
        m_dueDateLabel->setText("");
    }
    double paperWidth = m_wireframe->frame().width();
    // A number wider than a third of the paper is held to that width and its font shrinks to fit.
    // On a phone with a paper 320 wide, a number 60 wide starts at 130; the left text then spans
    // 90 to 130 and the right text starts at 200.
    double w = std::min(cg::sizeWithFont(m_countdownLabel->text(), m_countdownLabel->font()).width, paperWidth / 3);
    double x = std::floor((paperWidth - w) / 2);
    if (pad) {
        m_countdownLabel->setFrame({ x, 140, w, 120 });
        m_leftTextLabel->setFrame({ x - 50, 180, w, 60 });
        m_rightTextLabel->setFrame({ x + w + 20, 180, 40, 60 });
    } else {
        m_countdownLabel->setFrame({ x, 65, w, 100 });
        m_leftTextLabel->setFrame({ x - 40, 105, 40, 30 });
        m_rightTextLabel->setFrame({ x + w + 10, 105, 20, 30 });
    }
}

// Tries the cached cover first and downloads when there is none or it does not decode. If the
// download fails too, the banner stays blank.
void TestPageView::loadCover()
{
    // Removes the previous entry's cover, which would otherwise show until the new one arrives.
    m_banner->setImage(nullptr);
    // Raised before the empty URL check, so a load still running for the old entry is dropped even
    // when the new entry has no cover.
    auto generation = ++m_generation;
    auto url = coverURL();
    if (url.empty())
        return;
    double scale = ui::Screen::mainScreen().scale();
    // The cover is kept at the pixels the banner shows, whatever size the server's picture claims.
    auto frame = m_banner->frame();
    auto box = QVPictureDecoder::boxForPoints(frame.width(), frame.height(), scale);
    auto weak = std::weak_ptr<TestPageView>(std::static_pointer_cast<TestPageView>(shared_from_this()));
    // Holds the generation of this load by value. If the page is at 4 when a load started at 3
    // finishes, that picture is ignored. The weak reference lets the page go away while a load is
    // running.
    auto show = [weak, generation](const std::shared_ptr<cg::Image>& image) {
        // A page recycled for another entry meanwhile keeps its own cover.
        auto page = weak.lock();
        if (image && page && page->m_generation == generation)
            page->m_banner->setImage(image);
    };
    auto download = [url, box, scale, show] {
        PMImageHandler::downloadImageForURL(url, box, scale, [show, url](const std::shared_ptr<cg::Image>& image) {
            if (!image)
                return;
            // The cache keeps the reduced picture, encoded and written away from the main thread.
            ns::DispatchQueue::global()->async([image, url] {
                // A picture that cannot be encoded is just not cached; it is still shown.
                if (auto png = image->pngData(); !png.isError())
                    CacheManager::write(url, ns::Value(png.value()), kCoverExpiry);
            });
            show(image);
        });
    };
    // The kept cover is a file: it is read away from the main thread, and decoded there too.
    ns::DispatchQueue::global()->async([url, box, scale, show, download, load = net::NetworkActivity::beginLoad()] {
        auto cached = CacheManager::get(url);
        // The type is checked before data() is read. Missing, wrongly typed and empty values are
        // handled alike, by a download started from the main thread.
        if (!cached || !cached->isData() || cached->data().isEmpty())
            return ns::DispatchQueue::main()->async(download);
        // A cached cover that no longer decodes is fetched again.
        QVPictureDecoder::decode(cached->data(), box, scale, [show, download](std::shared_ptr<cg::Image> image) {
            if (image)
                show(image);
            else
                download();
        });
    });
}

// The entry is stored first because buildPage() and the methods it calls read it from m_entry.
void TestPageView::updatePageWithEntry(const TestListEntry& entry)
{
    m_entry = entry;
    buildPage();
}

void TestPageView::addButtonPressed()
{
    if (!m_entry)
        return;
    // Title and date are copied into the sheet's action, so the exam added is the one offered even
    // if the page gets another entry while the sheet is open.
    auto title = m_entry->title();
    auto date = testDate(m_entry->content());
    if (!date) {
        // An exam without a date could never be counted down or reminded of.
        auto alert = ui::AlertView::create(ns::localizedString("TestAddInvalidDateAlertTitle"),
            ns::localizedStringWithFormat("TestAddInvalidDateAlertMessage", title), {},
            ns::localizedString("AlertViewCancelButtonTitle"));
        alert->show();
        return;
    }
    auto sheet = QVShareSheet::create(
        ns::localizedString("TestAddActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle(
        ns::localizedString("TestAddActionSheetAddButtonTitle"), nullptr, [title, when = *date](bool*) {
            // Fetched when the user confirms, not when the sheet is made. Without a context
            // nothing is added.
            auto context = DataHandler::applicationMainContext();
            if (!context)
                return;
            auto exam = context->insertNew<Exam>("Exam");
            // A new identifier for each exam, so adding the same test again makes a separate exam.
            exam->setExamID(ns::UUID().UUIDString());
            // One reading of the clock serves both stamps, so a new exam has equal creation and
            // modification times.
            auto now = ns::Date::now();
            exam->setCreatedAt(now);
            exam->setLastModified(now);
            exam->setName(title);
            exam->setDate(when);
            exam->setTopMost(false);
            if (auto saved = context->save(); saved.isError())
                ns::log("The test could not be added: %@", saved.error().localizedDescription());
        }));
    // The pad's sheet points at the add button, while the phone's covers the window. A phone page
    // that is in no window shows no sheet.
    if (isPad())
        sheet->showFromView(m_addButton);
    else if (auto window = this->window())
        sheet->showInView(std::static_pointer_cast<ui::View>(window->shared_from_this()));
}

// An advertisement gives its title, an empty second text and its content with the break markers
// still in it, which mailText() handles. A test gives its due date twice, then the countdown
// sentence.
TestPageView::ShareTexts TestPageView::shareTexts() const
{
    if (!m_entry)
        return {};
    if (m_entry->isBanner())
        return { m_entry->title(), std::string(), m_entry->content() };
    auto date = testDate(m_entry->content());
    int days = date ? Dovetta::numberOfDaysToCome(*date) : 0;
    // Taken from the label, so it matches what the page shows and is empty for a test without a
    // readable date.
    auto when = m_dueDateLabel->text();
    // The sign picks the sentence and is then removed: 5 days to come uses the first with 5, while
    // -3 uses the second with 3.
    return { when, when,
        days >= 1 ? ns::format(ns::localizedString("TestShareContent"), m_entry->title(), days)
                  : ns::format(ns::localizedString("TestShareFinishContent"), m_entry->title(), -days) };
}

// Draws the paper with its labels, so the page must have been built. On the pad, a paper of 400 by
// 400 gives a size of 460 by 430 and the points (30, -20) and (30, 345).
std::shared_ptr<const cg::Image> TestPageView::sharePicture() const
{
    auto paper = m_wireframe->frame();
    if (isPad())
        return ExamSharing::sharePicture(
            *m_wireframe, { paper.width() + 60, paper.height() + 30 }, { 30, -20 }, { 30, -20 + paper.height() - 35 });
    return ExamSharing::sharePicture(*m_wireframe, { 320, 320 }, { 0, 0 }, { 0, paper.height() - 20 });
}

// Shows the sheet from the sender on the pad, else in the presenter's view, else in the page
// itself. The event recorded here counts opened sheets; the choice made in the sheet is recorded
// by its own action.
void TestPageView::shareButtonPressed(const std::shared_ptr<ui::View>& sender)
{
    auto sheet = makeShareSheet();
    if (!sheet)
        return;
    auto presenter = ExamSharing::presenterFor(*this);
    if (isPad() && sender)
        sheet->showFromView(sender);
    else if (presenter && presenter->view())
        sheet->showInView(presenter->view());
    else
        sheet->showInView(std::static_pointer_cast<ui::View>(shared_from_this()));
    (void)QVTracker::sharedTracker().trackEvent("App", "Share", "test", -1);
}

// Texts, title and picture are gathered once and copied into the actions, so the sheet shares the
// entry it was opened for even if the page changes meanwhile. Null without an entry.
std::shared_ptr<QVShareSheet> TestPageView::makeShareSheet()
{
    if (!m_entry)
        return nullptr;
    auto texts = shareTexts();
    auto title = m_entry->title();
    auto picture = sharePicture();
    // With no picture, or one that cannot be encoded, the photo is empty data and the sheet is
    // still offered.
    auto png = picture ? picture->pngData() : ns::ErrorOr<ns::Data>(ns::Data());
    ns::Data photo = png.isError() ? ns::Data() : png.value();
    auto presenter = ExamSharing::presenterFor(*this);
    auto track = [](const char* label) { (void)QVTracker::sharedTracker().trackEvent("Share", "Test", label, -1); };

    auto sheet = QVShareSheet::create(
        ns::localizedString("TestShareActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    sheet->addActionButtonItem(
        QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("TestShareActionSheetSinaButtonTitle"),
            cg::Image::named("QVKitUIResource.bundle/ShareSheetSinaWeibo"), [=](bool*) {
                ExamSharing::displaySinaWeiboShare({ texts.heading, texts.content, photo, presenter });
                track("Weibo");
            }));
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> shares;
    // The two WeChat items, and the thumbnail only they use, are made when sharing to WeChat is
    // possible. Message and mail are added in any case.
    if (ExamSharing::canShareToWeChat()) {
        auto thumbnail = ImageAddition::scaledWithMultiple(picture, 0.3);
        shares.push_back(
            QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("ExamShareActionSheetWeChatTitle"),
                cg::Image::named("QVKitUIResource.bundle/ShareSheetWeChat"), [=](bool*) {
                    ExamSharing::shareToWeChatPhoto({ picture, thumbnail, title, texts.content });
                    track("WeChat");
                }));
        shares.push_back(
            QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("ExamShareActionSheetWeChatTimelineTitle"),
                cg::Image::named("QVKitUIResource.bundle/ShareSheetWeChatTimeline"), [=](bool*) {
                    ExamSharing::shareToWeChatTimeline({ picture, thumbnail, title, texts.content });
                    track("WeChat Timeline");
                }));
    }
    shares.push_back(
        QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("TestShareActionSheetSMSButtonTitle"),
            cg::Image::named("QVKitUIResource.bundle/ShareSheetMessage"), [=](bool*) {
                ExamSharing::displaySMSComposer({ ns::format("%@\n%@", texts.heading, texts.content),
                    ns::localizedString("Recommend via SMS Sign"), presenter });
                track("SMS");
            }));
    shares.push_back(
        QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("TestShareActionSheetMailButtonTitle"),
            cg::Image::named("QVKitUIResource.bundle/ShareSheetMail"), [=](bool*) {
                ExamSharing::MailRequest mail;
                mail.title = title;
                // The mail body is HTML, so both texts are escaped by mailText(), while the break
                // joining them is added outside it and keeps its meaning.
                mail.content = ns::format("%@<br />%@", mailText(texts.mailHeading), mailText(texts.content));
                mail.preContent = ns::localizedString("TestSharePreContent");
                mail.image = picture;
                mail.presenter = presenter;
                ExamSharing::displayMailComposer(mail);
                track("Mail");
            }));
    sheet->addShareButtonItems(shares);
    return sheet;
}

// The event at the end is recorded whether or not the call could be started.
void TestPageView::phoneButtonPressed()
{
    if (!m_entry)
        return;
    auto number = m_entry->phone();
    // The number comes from a server: escaped, it stays one telephone address.
    auto url = "tel:" + url_stringByEscapingForURLArgument(number);
    // Escaping alone would let a text without any digit through as an address, so at least one
    // digit is required.
    bool dialable = std::any_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The checks run from left to right, so openURL() is tried only for a number with a digit and
    // an address the device can open. A failure at any step leads to the same alert, which shows
    // the number as the entry gives it.
    if (!dialable || !ui::URLRouter::shared().canOpenURL(url) || !ui::URLRouter::shared().openURL(url)) {
        auto alert = ui::AlertView::create(ns::localizedString("TestPhoneUnavailableAlertTitle"),
            ns::localizedStringWithFormat("TestPhoneUnavailableAlertMessage", number), {},
            ns::localizedString("AlertViewCancelButtonTitle"));
        alert->show();
    }
    (void)QVTracker::sharedTracker().trackEvent("App", "Phone", url, -1);
}

// Passes the address on whole, including a marker such as "#weibo", so the handler can tell the
// kinds of link apart.
void TestPageView::webButtonPressed()
{
    if (m_entry && s_linkHandler)
        s_linkHandler(m_entry->website());
}

void TestPageView::videoButtonPressed()
{
    if (m_entry && s_videoHandler)
        s_videoHandler(m_entry->video());
}

void TestPageView::adViewClicked() { GoodiesBanner::adViewClicked(m_adJson); }
