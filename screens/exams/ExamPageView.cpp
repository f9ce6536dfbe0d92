/*
 * Shows one exam as a paper card in a scroll view and prepares its sharing. updatePageWithEntry
 * stores the exam and runs buildPage, which makes the subviews on its first pass and afterwards
 * only refreshes their texts and frames. The card grows with the wrapped place text, so the
 * buttons, the content size and the promotion strip are settled after that text is measured.
 * Sharing starts from the built card: makeShareSheet renders and encrypts up front, then its items
 * pass the results to ExamSharing or to the blocks set on the page.
 */
#include "screens/exams/ExamPageView.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "kit/QVTracker.h"
#include "kitui/QVShareSheet.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "screens/exams/ExamSharing.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/widgets/UIImage+iOS7Addition.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>
#include <cmath>

namespace {

using dev::isPad;

constexpr const char* kBackupMimeType = "application/com.pello.Veltrane.backup";

std::shared_ptr<ui::Label> makeLabel(ui::View& parent)
{
    auto label = ui::Label::create();
    // The paper image has to show through the text's background.
    label->setBackgroundColor(cg::Color::clear());
    parent.addSubview(label);
    return label;
}

// The title is a localization key and also gives the accessibility label. The button takes its
// size from the normal background image, and placeButtons later keeps that size and moves only the
// origin; if the image is missing the size is 0 by 0.
std::shared_ptr<ui::Button> makeButton(const char* title, const char* image, const char* background,
    const char* highlighted, cg::Color shadow, double shadowY, bool pad)
{
    auto normal = cg::Image::named(background);
    auto button = ui::Button::create({ 0, 0, normal ? normal->size().width : 0, normal ? normal->size().height : 0 });
    button->setTitle(ns::localizedString(title), ui::ControlStateNormal);
    button->setImage(cg::Image::named(image), ui::ControlStateNormal);
    button->setBackgroundImage(normal, ui::ControlStateNormal);
    button->setBackgroundImage(cg::Image::named(highlighted), ui::ControlStateHighlighted);
    button->setBackgroundImage(cg::Image::named(highlighted), ui::ControlStateSelected);
    button->setTitleShadowColor(shadow, ui::ControlStateNormal);
    button->titleLabel()->setShadowOffset({ 0, shadowY });
    button->setImageEdgeInsets({ 0, 0, pad ? 4.0 : 2.0, 20 });
    // The highlighted state has its own background image, so the automatic dimming is switched
    // off.
    button->setAdjustsImageWhenHighlighted(false);
    button->titleLabel()->setFont(cg::Font::boldSystemFont(pad ? 18 : 15));
    button->setAccessibilityLabel(ns::localizedString(title));
    return button;
}

// An exam without a date gives an empty string; otherwise the date is in long style and the time
// in short style.
std::string dueDateText(const Exam& exam)
{
    auto date = exam.date();
    return date
        ? ns::DateFormatter::localizedStringFromDate(*date, ns::DateFormatterStyle::Long, ns::DateFormatterStyle::Short)
        : std::string();
}

void track(const char* category, const char* action, const char* label)
{
    (void)QVTracker::sharedTracker().trackEvent(category, action, label, -1);
}

} // namespace

// The new page has no subviews yet: until buildPage runs, the label, button and wireframe
// accessors return null.
std::shared_ptr<ExamPageView> ExamPageView::create(const cg::Rect& frame) { return make<ExamPageView>(frame); }

// A null exam is allowed: the page is still built, with an empty name and date, and makeShareSheet
// then returns null.
void ExamPageView::updatePageWithEntry(std::shared_ptr<Exam> exam)
{
    m_exam = std::move(exam);
    buildPage();
}

// Can be called again at any time: each group of views is created behind a null check, while
// frames and texts are set on every pass, so a changed frame or exam is picked up. The page must
// already be owned by a shared_ptr, because shared_from_this is used below; a constructor can't
// call this.
void ExamPageView::buildPage()
{
    bool pad = isPad();
    auto frame = this->frame();
    double bottomBar = pad ? 75 : 64;
    if (!m_contentView) {
        m_contentView = ui::ScrollView::create();
        addSubview(m_contentView);
    }
    m_contentView->setFrame({ 0, 0, frame.width(), frame.height() - bottomBar });

    auto paper = cg::Image::named("BackgroundTestTablePaper");
    cg::Size paperSize = paper ? paper->size() : cg::Size { 300, 260 };
    if (!m_wireframe) {
        // The caps keep the card's upper part undistorted when it is made taller for a long place;
        // the row just after the top cap is what stretches.
        m_wireframe = ui::ImageView::create(paper ? paper->stretchableImage(100, pad ? 360 : 180) : nullptr);
        m_wireframe->setUserInteractionEnabled(true);
        m_contentView->addSubview(m_wireframe);
    }
    // Rounding down keeps the card on whole points: a 375 point page with a 300 point paper gives
    // 37.5, so x is 37.
    m_wireframe->setFrame({ std::floor((frame.width() - paperSize.width) / 2), 0, paperSize.width, paperSize.height });

    // The page owns the buttons and the buttons own their handlers, so a strong pointer here would
    // form a cycle and the page would never be freed.
    auto weak = std::weak_ptr<ExamPageView>(std::static_pointer_cast<ExamPageView>(shared_from_this()));
    // Both buttons are created together, so the check on the delete button also stands for the
    // share button.
    if (!m_deleteButton) {
        m_deleteButton = makeButton("ExamDetailPageDeleteButtonTitle", "DetailIconDelete", "ButtonDelete",
            "ButtonDeleteHighlighted", cg::Color(150 / 255.0, 150 / 255.0, 150 / 255.0, 1), -0.5, pad);
        m_shareButton = makeButton("ExamDetailPageShareButtonTitle", "DetailIconShare", "ButtonShare 2",
            "ButtonShareHighlighted", cg::Color(245 / 255.0, 155 / 255.0, 0, 1), -1, pad);
        m_deleteButton->addTarget(
            this,
            [weak](ui::Control& sender) {
                if (auto page = weak.lock())
                    page->deleteButtonPressed(sender.shared_from_this());
            },
            ui::ControlEventTouchUpInside);
        m_shareButton->addTarget(
            this,
            [weak](ui::Control& sender) {
                if (auto page = weak.lock())
                    page->shareButtonPressed(sender.shared_from_this());
            },
            ui::ControlEventTouchUpInside);
        m_contentView->addSubview(m_deleteButton);
        m_contentView->addSubview(m_shareButton);
    }
    auto card = m_wireframe->frame();
    // Captures card by reference on purpose: the second call, after the card has its final height,
    // must see the updated frame. The buttons sit 5 points to each side of the card's middle. With
    // the middle at 160 and a delete button 130 wide, delete starts at 25 and share at 165,
    // leaving a gap of 10.
    auto placeButtons = [&](double y) {
        auto d = m_deleteButton->frame();
        auto s = m_shareButton->frame();
        m_deleteButton->setFrame({ std::floor(card.midX() - d.width() - 5), y, d.width(), d.height() });
        m_shareButton->setFrame({ std::floor(card.midX() + 5), y, s.width(), s.height() });
    };
    placeButtons(std::floor(card.maxY()));

    auto regular = cg::Font::fontWithName("Hiragino Kaku Gothic ProN", pad ? 20 : 15);
    // The title label stands for all six labels, which are created together. Fonts, colours and
    // alignments are set only on this first pass, so anything that depends on the exam belongs
    // below this block.
    bool first = !m_titleLabel;
    if (first) {
        m_titleLabel = makeLabel(*m_wireframe);
        m_countdownLabel = makeLabel(*m_wireframe);
        m_leftTextLabel = makeLabel(*m_wireframe);
        m_rightTextLabel = makeLabel(*m_wireframe);
        m_dueDateLabel = makeLabel(*m_wireframe);
        m_placeLabel = makeLabel(*m_wireframe);
        m_titleLabel->setFont(cg::Font::boldSystemFont(pad ? 20 : 15));
        m_titleLabel->setTextAlignment(cg::TextAlignment::Center);
        m_titleLabel->setAdjustsFontSizeToFitWidth(true);
        m_countdownLabel->setFont(cg::Font::boldSystemFont(pad ? 120 : 100));
        m_countdownLabel->setTextAlignment(cg::TextAlignment::Center);
        m_countdownLabel->setAdjustsFontSizeToFitWidth(true);
        m_countdownLabel->setBaselineAdjustment(ui::BaselineAdjustment::AlignCenters);
        m_leftTextLabel->setFont(regular);
        m_rightTextLabel->setFont(regular);
        // This text is the same for all exams, so it is not set again on later passes.
        m_rightTextLabel->setText(ns::localizedString("ExamDetailPageCountdownRightText"));
        m_dueDateLabel->setFont(regular);
        m_dueDateLabel->setTextColor(cg::Color::white(0.5));
        m_dueDateLabel->setTextAlignment(cg::TextAlignment::Center);
        m_placeLabel->setFont(regular);
        m_placeLabel->setTextColor(cg::Color::white(0.5));
        m_placeLabel->setTextAlignment(cg::TextAlignment::Center);
        m_placeLabel->setNumberOfLines(0);
        m_placeLabel->setLineBreakMode(cg::LineBreakMode::WordWrap);
    }

    // Without an exam the count is 0, which leads into the branch below with over false: the page
    // then shows the "today" text around an empty name.
    int countDown = m_exam ? m_exam->countDown() : 0;
    std::string name = m_exam ? m_exam->name() : std::string();
    // Counts below 1 cover both today and past days; isOverdue decides between them. An exam with
    // count 0 that is already overdue gets the finished text, one that isn't gets the today text.
    // From 1 upwards the title is just the name.
    if (countDown < 1) {
        bool over = m_exam && m_exam->isOverdue();
        m_titleLabel->setText(ns::format(
            ns::localizedString(over ? "ExamDetailPageCountdownFinishText" : "ExamDetailPageCountdownTodayText"),
            name));
    } else {
        m_titleLabel->setText(name);
    }
    // The number is shown without its direction; the text to its left tells whether the days are
    // still to come. That text switches at the same limit of 1, so today shares the wording of a
    // finished exam.
    m_countdownLabel->setText(ns::format("%d", m_exam ? m_exam->absoluteCountDown() : 0));
    m_leftTextLabel->setText(ns::localizedString(
        countDown < 1 ? "ExamDetailPageCountdownFinishLeftText" : "ExamDetailPageCountdownLeftText"));
    m_dueDateLabel->setText(m_exam ? dueDateText(*m_exam) : std::string());
    auto place = m_exam ? m_exam->givenPlace() : std::nullopt;
    // Only a missing place gets the fallback text; a place that is present but empty would stay
    // empty.
    m_placeLabel->setText(place.value_or(ns::localizedString("ExamDetailPageUnknowPlace")));

    double cardWidth = m_wireframe->bounds().width();
    // The number takes at most a third of the card, and a wider one is shrunk by the label's font
    // adjustment. On a 300 point card a number 160 wide gets w = 100 and x = 100, while one 56
    // wide keeps w = 56 and gets x = 122.
    double w = std::min(cg::widthOfText(m_countdownLabel->text(), m_countdownLabel->font()), cardWidth / 3);
    double x = std::floor((cardWidth - w) / 2);
    double placeWidth = pad ? 380 : 250;
    // Measured with the same width, font and line break mode that the place label uses, and
    // without a height limit, so h fits all the wrapped lines. If one of these changes in the
    // label, it has to change here too, or the text is cut or the card gets the wrong height.
    double h = cg::sizeWithFont(
        m_placeLabel->text(), m_placeLabel->font(), { placeWidth, cg::kUnboundedTextSize }, cg::LineBreakMode::WordWrap)
                   .height;
    if (pad) {
        m_titleLabel->setFrame({ 10, 39, 380, 80 });
        m_countdownLabel->setFrame({ x, 140, w, 120 });
        m_leftTextLabel->setFrame({ x - 50, 180, w, 60 });
        m_rightTextLabel->setFrame({ x + w + 20, 180, 40, 60 });
        m_dueDateLabel->setFrame({ 0, 305, 400, 60 });
        m_placeLabel->setFrame({ 15, 355, placeWidth, h });
    } else {
        m_titleLabel->setFrame({ 40, 17, 240, 40 });
        // The side texts are placed from x and w, so they follow the number's width. With x = 122
        // and w = 56 the left text spans 82 to 122 and the right one starts at 188.
        m_countdownLabel->setFrame({ x, 65, w, 100 });
        m_leftTextLabel->setFrame({ x - 40, 105, 40, 30 });
        m_rightTextLabel->setFrame({ x + w + 10, 105, 20, 30 });
        m_dueDateLabel->setFrame({ 30, 185, 260, 30 });
        m_placeLabel->setFrame({ 35, 215, placeWidth, h });
    }

    card = m_wireframe->frame();
    // Starts from the paper's own height, not from the card's current one, so repeated builds
    // don't make the card grow. On the phone a 260 point paper with h = 36 gives 286; the place
    // label then ends at 251, inside the card.
    m_wireframe->setFrame({ card.x(), card.y(), card.width(), paperSize.height - (pad ? 20 : 10) + h });
    card = m_wireframe->frame();
    placeButtons(card.maxY());
    auto contentFrame = m_contentView->frame();
    // The content is at least as tall as the scroll view and leaves 20 points below the buttons.
    // In a 416 point view, buttons ending at 330 give 416, and buttons ending at 450 give 470,
    // which scrolls.
    m_contentView->setContentSize(
        { contentFrame.width(), std::max(contentFrame.height(), m_shareButton->frame().maxY() + 20) });
    buildGoodiesBanner();
}

// setAdList only stores the list; it reaches the strip when this runs, either directly or at the
// end of buildPage.
void ExamPageView::buildGoodiesBanner() { GoodiesBanner::buildPageStrip(*this, m_goodiesBanner, m_adList, m_adJson); }

std::string ExamPageView::shareText(const Exam& exam)
{
    int countDown = exam.countDown();
    // Today counts as finished here too. The localized formats must take the name first and the
    // number second.
    if (countDown < 1)
        return ns::format(ns::localizedString("ExamShareFinishContent"), exam.name(), exam.absoluteCountDown());
    return ns::format(ns::localizedString("ExamShareContent"), exam.name(), countDown);
}

std::shared_ptr<const cg::Image> ExamPageView::sharePicture() const
{
    if (!m_wireframe)
        return nullptr;
    bool pad = isPad();
    auto card = m_wireframe->frame();
    auto barImage = cg::Image::named("BackgroundShardImageComeFromBar");
    cg::Size barSize = barImage ? barImage->size() : cg::Size { 320, 40 };
    double s = barSize.width > 0 ? card.width() * barSize.height / barSize.width : 0;
    return ExamSharing::sharePicture(*m_wireframe,
        { card.width() + (pad ? 60 : 0), s + card.height() - (pad ? 40 : 0) }, { pad ? 30.0 : 0.0, pad ? -20.0 : 10.0 },
        { pad ? 30.0 : 0.0, card.height() - (pad ? 60 : 10) });
}

std::shared_ptr<const cg::Image> ExamPageView::thumbnail() const
{
    if (!m_wireframe)
        return nullptr;
    auto bounds = m_wireframe->bounds();
    // Rendered at the screen's scale first and reduced afterwards.
    auto context = cg::BitmapContext::create(bounds.size, ui::Screen::mainScreen().scale(), false);
    m_wireframe->renderInContext(*context);
    auto image = context->makeImage();
    return ImageAddition::scaledWithMultiple(image, isPad() ? 0.8 : 0.9);
}

void ExamPageView::deleteButtonPressed(const std::shared_ptr<ui::View>& sender)
{
    auto sheet = QVShareSheet::create(
        ns::localizedString("ExamDeleteActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    // The handler holds the exam shown at the moment of the tap, so a page given another exam
    // while the sheet is open still deletes the one the user was asked about.
    auto exam = m_exam;
    sheet->addDeleteButtonItem(QVShareSheetButtonItem::buttonItemWithTitle(
        ns::localizedString("ExamDeleteActionSheetDeleteButtonTitle"), nullptr, [exam](bool*) {
            if (exam)
                DataHandler::deleteExam(exam);
        }));
    if (isPad())
        sheet->showFromView(sender);
    else
        sheet->showInView(sender);
}

// Without an exam there is no sheet, and no event is tracked either.
void ExamPageView::shareButtonPressed(const std::shared_ptr<ui::View>& sender)
{
    auto sheet = makeShareSheet();
    if (!sheet)
        return;
    if (isPad())
        sheet->showFromView(sender);
    else
        sheet->showInView(sender);
    track("button_press", "share", "exam");
}

// Builds the sheet without showing it; the caller does that. Picture, thumbnail, texts and
// encrypted file are made now and copied into the handlers, so a tap shares the page as it stood
// when the sheet was made. The handlers reach the page only through a weak pointer, since the
// sheet may outlive it. Without an exam the result is null.
std::shared_ptr<QVShareSheet> ExamPageView::makeShareSheet()
{
    if (!m_exam)
        return nullptr;
    auto exam = m_exam;
    auto picture = sharePicture();
    auto thumb = thumbnail();
    std::string text = shareText(*exam);
    // Prefers the text on the card, so the date in the message matches the one in the picture.
    std::string dateText = m_dueDateLabel ? m_dueDateLabel->text() : dueDateText(*exam);
    auto presenter = ExamSharing::presenterFor(*this);
    auto encrypted = ExamSharing::encryptedExam(exam);
    std::string fileName = ExamSharing::attachmentFileName(exam->name());
    auto pictureData = picture ? picture->pngData() : ns::ErrorOr<ns::Data>(ns::Data());

    auto sheet = QVShareSheet::create(
        ns::localizedString("ExamShareActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    auto weak = std::weak_ptr<ExamPageView>(std::static_pointer_cast<ExamPageView>(shared_from_this()));
    // A page without a picture and a failed PNG encoding both end as empty data, so the Weibo
    // request is still made.
    ns::Data photo = pictureData.isError() ? ns::Data() : pictureData.value();
    sheet->addActionButtonItem(
        QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("ExamShareActionSheetSinaButtonTitle"),
            cg::Image::named("QVKitUIResource.bundle/ShareSheetSinaWeibo"), [=](bool*) {
                ExamSharing::displaySinaWeiboShare({ dateText, text, photo, presenter });
                track("Share", "Exam", "Weibo");
            }));
    sheet->addActionButtonItem(QVShareSheetButtonItem::buttonItemWithTitle(
        ns::localizedString("ExamShareActionSheetFlitcastTitle"), cg::Image::named("ShareSheetNearbySend"), [=](bool*) {
            // The page's owner does the sending through this block; if the page is gone or no
            // block is set, only the tap is tracked.
            if (auto page = weak.lock(); page && page->shareViaFlitcastTappedBlock)
                page->shareViaFlitcastTappedBlock(thumb);
            track("App", "Nearby", "Send Exam");
        }));
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> shares;
    // Asked once, while the sheet is built: both WeChat items are present or both are absent. The
    // order of the pushes is the order of the list given to the sheet.
    if (ExamSharing::canShareToWeChat()) {
        shares.push_back(
            QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("ExamShareActionSheetWeChatTitle"),
                cg::Image::named("QVKitUIResource.bundle/ShareSheetWeChat"), [=](bool*) {
                    if (auto page = weak.lock(); page && page->shareViaWeChatTappedBlock)
                        page->shareViaWeChatTappedBlock(thumb);
                    track("Share", "Exam", "WeChat");
                }));
        shares.push_back(
            QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("ExamShareActionSheetWeChatTimelineTitle"),
                cg::Image::named("QVKitUIResource.bundle/ShareSheetWeChatTimeline"), [=](bool*) {
                    // The timeline gets the full picture, whereas the chat item above gets the
                    // reduced thumbnail.
                    if (auto page = weak.lock(); page && page->shareViaWeChatTimelineTappedBlock)
                        page->shareViaWeChatTimelineTappedBlock(picture);
                    track("Share", "Exam", "WeChat Timeline");
                }));
    }
    shares.push_back(
        QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("ExamShareActionSheetSMSButtonTitle"),
            cg::Image::named("QVKitUIResource.bundle/ShareSheetMessage"), [=](bool*) {
                // The date goes on the first line and the share text on the next.
                ExamSharing::displaySMSComposer(
                    { ns::format("%@\n%@", dateText, text), ns::localizedString("Recommend via SMS Sign"), presenter });
                track("Share", "Exam", "SMS");
            }));
    ns::Data attachment = encrypted.isError() ? ns::Data() : encrypted.value();
    // If encryption failed the mail is still offered, but data, type and file name are all empty
    // together. The request is filled by position, so its values must keep the order of
    // MailRequest's fields.
    bool attachable = !encrypted.isError();
    shares.push_back(
        QVShareSheetButtonItem::buttonItemWithTitle(ns::localizedString("ExamShareActionSheetMailButtonTitle"),
            cg::Image::named("QVKitUIResource.bundle/ShareSheetMail"), [=](bool*) {
                // The name may come from another device: it is text in the mail, never markup.
                ExamSharing::MailRequest mail { exam->name(),
                    ns::format("%@<br />%@<br /><br />%@", ExamSharing::htmlEscaped(dateText),
                        ExamSharing::htmlEscaped(text), ns::localizedString("ExamShareMailTips")),
                    ns::localizedString("ExamSharePreContent"), picture, attachment,
                    attachable ? kBackupMimeType : std::string(), attachable ? fileName : std::string(), presenter };
                ExamSharing::displayMailComposer(mail);
                track("Share", "Exam", "Mail");
            }));
    sheet->addShareButtonItems(shares);
    return sheet;
}

void ExamPageView::adViewClicked() { GoodiesBanner::adViewClicked(m_adJson); }
