/*
 * Runs the screen on which a user edits a Weibo post and sends it. The table asks for its row,
 * cellForRow builds the text field and counter there, and updateContent fills them from the stored
 * item; each edit then refreshes the counter. viewDidLoad either schedules the keyboard or pushes
 * the sign-in page, whose delegate calls lead back to the keyboard or close the screen. Sending
 * copies the field into the item, hands it to QVSocial and closes without waiting for the outcome.
 * Callbacks into the screen hold it weakly, so a button or timer can't keep it alive.
 */
#include "exchange/social/QVSocialComposeViewController.h"

#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUIConstants.h"
#include "exchange/social/QVWeiboComposeView.h"
#include "kit/NSString+QVKit.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVKitUIConstants.h"
#include "ns/Timer.h"
#include "ui/Label.h"
#include "ui/TableViewCell.h"

namespace {

// Same value as QVSocialPresentationStylePush, so a style passed on from QVSocialUI compares equal
// here.
constexpr unsigned kComposerPushed = 100;
constexpr double kFocusDelay = 0.5;

} // namespace

// A service other than the two Weibo ones leaves the title unset.
QVSocialComposeViewController::QVSocialComposeViewController(QVSocialServiceType type)
    : m_serviceType(type)
{
    if (type == QVSocialServiceTypeSinaWeibo)
        setTitle(QVSocialUIConstants::localizedString("Share to Sina Weibo"));
    else if (type == QVSocialServiceTypeTencentWeibo)
        setTitle(QVSocialUIConstants::localizedString("Share to Tencent Weibo"));
}

std::shared_ptr<QVSocialComposeViewController> QVSocialComposeViewController::create(QVSocialServiceType type)
{
    return ui::ViewController::create<QVSocialComposeViewController>(type);
}

void QVSocialComposeViewController::setShareItem(const std::shared_ptr<QVSocialItem>& item)
{
    // The copy matters because post() rewrites the title and captions of the item it holds; the
    // caller's item stays as it was. A null item clears the old one.
    m_shareItem = item ? item->copy() : nullptr;
    // Before the table has built its row there is no field to fill, and cellForRow calls
    // updateContent itself once there is. Afterwards a new item replaces whatever was typed.
    if (m_tweetField)
        updateContent();
}

void QVSocialComposeViewController::loadView()
{
    // The size is only a starting frame, since the mask below lets the table follow its container.
    // The table is itself the screen's view, with no wrapper around it.
    m_tableView = ui::TableView::create({ 0, 0, 540, 576 }, ui::TableViewStyle::Grouped);
    m_tableView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    setView(m_tableView);
}

void QVSocialComposeViewController::viewDidLoad()
{
    auto self = std::static_pointer_cast<QVSocialComposeViewController>(shared_from_this());
    std::weak_ptr<QVSocialComposeViewController> weak = self;
    // The style is read once, here, so it has to be set before the view loads. With 100 the left
    // button says "Back" in its pushed form; with the default 0 it says "Close".
    bool pushed = m_presentationStyle == kComposerPushed;
    auto left = qv_barButtonItemWithTitle(
        qv_navigationBarOf(*this), QVKitUIConstants::localizedString(pushed ? "Back" : "Close"),
        [weak] {
            if (auto composer = weak.lock())
                composer->dismiss();
        },
        pushed);
    auto right = qv_barButtonItemWithTitle(
        qv_navigationBarOf(*this), QVKitUIConstants::localizedString("Share"),
        [weak] {
            if (auto composer = weak.lock())
                composer->post();
        },
        false, true);
    qv_setLeftBarButtonItemWithLayoutFix(navigationItem(), left);
    qv_setRightBarButtonItemWithLayoutFix(navigationItem(), right);
    // Data source and delegate go in before reloadData, so that the reload finds the row, its
    // height and the header text here.
    m_tableView->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
    m_tableView->setTableDelegate(
        std::shared_ptr<ui::TableViewDelegate>(self, static_cast<ui::TableViewDelegate*>(self.get())));
    m_tableView->reloadData();
    if (QVSocial::isServiceAvailable(m_serviceType)) {
        focusLater();
        return;
    }
    // The page is pushed without animation, so the user meets it first with the composer beneath.
    // Without a navigation controller no sign-in page appears.
    if (auto* navigation = navigationController()) {
        auto page = QVSignInWebViewController::controllerWithServiceType(m_serviceType);
        page->setDisplayType(kComposerPushed);
        page->setDelegate(std::weak_ptr<QVSignInWebViewControllerDelegate>(self));
        navigation->pushViewController(page, false);
    }
}

std::optional<std::string> QVSocialComposeViewController::titleForHeader(ui::TableView&, int section)
{
    return section == 0 ? QVSocialUIConstants::localizedString("Share Makes a Better World") : std::string();
}

std::shared_ptr<ui::TableViewCell> QVSocialComposeViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    // A reused cell still carries its field and counter, so the views are built only when there is
    // no cell to reuse.
    auto cell = table.dequeueReusableCell("WeiboTweet");
    if (!cell) {
        cell = ui::TableViewCell::create(ui::TableViewCellStyle::Default, "WeiboTweet");
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
        if (path.section == 0 && path.row == 0) {
            // The field is as tall as the row, 110, and spans x 40 to 495. The counter covers x
            // 455 to 500 and y 90 to 105, so it overlaps the field's lower right corner and is
            // added second to lie on top.
            m_tweetField = ui::TextView::create({ 40, 0, 455, 110 });
            m_tweetField->setDelegate(std::weak_ptr<ui::TextViewDelegate>(
                std::static_pointer_cast<QVSocialComposeViewController>(shared_from_this())));
            m_tweetField->setEditable(true);
            m_tweetField->setScrollsToTop(false);
            m_tweetField->setEnablesReturnKeyAutomatically(true);
            m_tweetField->setKeyboardAppearance(ui::KeyboardAppearance::Dark);
            m_tweetField->setBackgroundColor(cg::Color::clear());
            m_tweetField->setFont(cg::Font::systemFont(18));
            cell->contentView()->addSubview(m_tweetField);
            m_tweetCount = ui::Label::create({ 455, 90, 45, 15 });
            m_tweetCount->setFont(cg::Font::systemFont(13));
            m_tweetCount->setTextAlignment(cg::TextAlignment::Right);
            m_tweetCount->setTextColor(cg::Color::white(2.0 / 3.0));
            m_tweetCount->setBackgroundColor(cg::Color::clear());
            cell->contentView()->addSubview(m_tweetCount);
            // The item's words fill the field once, as it is made; a later layout of the table (a
            // turn, the keyboard) keeps what was typed since.
            updateContent();
        }
    }
    return cell;
}

void QVSocialComposeViewController::updateContent()
{
    if (!m_tweetField)
        return;
    std::string text;
    // Title and caption become one text, such as "Title - Caption" when both are there; with no
    // item the field is emptied.
    if (m_shareItem)
        text = joinedStringWithString(m_shareItem->title(), m_shareItem->caption(), " - ").value_or("");
    m_tweetField->setText(text);
    // Called by hand so that the counter is right for text set from code as well as for typed
    // text.
    updateCounter();
}

void QVSocialComposeViewController::updateCounter()
{
    if (!m_tweetCount || !m_tweetField)
        return;
    long count = static_cast<long>(fullWidthCount(m_tweetField->text()));
    m_tweetCount->setText(QVWeiboCounterText(count));
    // The normal colour is set again each time, so the counter turns back from red once the text
    // is short enough.
    m_tweetCount->setTextColor(QVWeiboCounterIsOver(count) ? cg::Color(1, 0, 0, 1) : cg::Color::white(2.0 / 3.0));
}

void QVSocialComposeViewController::textViewDidChange(ui::TextView&) { updateCounter(); }

void QVSocialComposeViewController::focusLater()
{
    std::weak_ptr<QVSocialComposeViewController> weak
        = std::static_pointer_cast<QVSocialComposeViewController>(shared_from_this());
    // The timer fires once, half a second later, and does nothing if the composer has gone by
    // then.
    m_focusTimer = ns::Timer::scheduled(kFocusDelay, ns::Timer::Repeats::No, [weak](ns::Timer&) {
        if (auto composer = weak.lock())
            composer->focus();
    });
}

void QVSocialComposeViewController::focus()
{
    if (m_tweetField)
        m_tweetField->becomeFirstResponder();
}

void QVSocialComposeViewController::closeComposer()
{
    // Holds a reference for the whole call, because the dismissal may drop the last other owner of
    // this screen.
    auto self = shared_from_this();
    std::shared_ptr<ui::ViewController> presented = self;
    // When the composer sits in a navigation controller, that controller is what was presented, so
    // its presenter is the one to ask. With no presenter nothing happens.
    if (auto* navigation = navigationController())
        presented = navigation->shared_from_this();
    if (auto presenting = presented->presentingViewController())
        presenting->dismissViewController(true);
}

void QVSocialComposeViewController::dismiss() { closeComposer(); }

void QVSocialComposeViewController::post()
{
    // The item edited here is the composer's own copy, and its attachments and other fields go out
    // unchanged. With no item set, a fresh one carries just the text.
    auto item = m_shareItem ? m_shareItem : QVSocialItem::create();
    // updateContent already joined the title into the field's text, so leaving it set would carry
    // it twice.
    item->setTitle(std::nullopt);
    item->setCaption(m_tweetField ? m_tweetField->text() : std::string());
    // The text on screen is what goes out: a raw caption left in place would be posted instead.
    item->setCaptionRaw(std::nullopt);
    auto type = m_serviceType;
    // The callbacks capture the item and type by value and not the composer, so the result can
    // still be announced after the screen is closed.
    QVSocial::postItem(
        item, type, [item, type] { QVSocial::postResultNotification(true, type, item); },
        [item, type](const std::optional<ns::Error>&) { QVSocial::postResultNotification(false, type, item); });
    closeComposer();
}

void QVSocialComposeViewController::signInWebViewControllerDidLogin(QVSignInWebViewController& page)
{
    // Only the sign-in page goes; the composer under it stays, with its text, and gets the
    // keyboard after the usual delay.
    page.dismiss();
    focusLater();
}

// The page was pushed onto the composer's own navigation controller, so dismissing that controller
// takes both away.
void QVSocialComposeViewController::signInWebViewControllerDidCancel(QVSignInWebViewController&) { closeComposer(); }
