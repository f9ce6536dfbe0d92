/*
 * Builds a menu of tappable rows and shows it sliding up from the bottom of a phone screen, or
 * inside a popover on a pad. Callers add items first: each becomes a button, a grid cell or a
 * custom view inside a scroll view, and additions are ignored once the sheet is marked visible.
 * Showing sizes the sheet with the same measurements that layout follows. A tap on a button
 * reaches its item, whose block decides whether the sheet is dismissed. On a phone the backdrop
 * must exist before the sheet is measured, because its width sets the sheet's width.
 */
#include "kitui/QVShareSheet.h"

#include "cg/Image.h"
#include "cg/Text.h"
#include "kitui/KitUIOrientation.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVPopoverView.h"
#include "ns/Exception.h"
#include "ns/NotificationCenter.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"
#include "ui/SystemNotifications.h"
#include "ui/Window.h"

#include <climits>
#include <cmath>

namespace {

// Puts the left cap at half the width, so the middle stretches and the two ends keep their shape:
// an image 21 wide gets a cap of 10. A missing image gives null, which the callers hand to the
// button as its background.
std::shared_ptr<const cg::Image> stretchableBackground(const std::string& name)
{
    auto image = QVKitUIConstants::imageNamed(name);
    if (!image)
        return nullptr;
    return image->stretchableImage(int(std::floor(image->size().width / 2)), 0);
}

cg::Font titleFont() { return cg::Font::boldSystemFont(15); }

// The title's colour and the shadow that embosses it.
void setTitleColors(ui::Button& button, const cg::Color& title, const cg::Color& shadow, double shadowOffsetY)
{
    button.setTitleColor(title, ui::ControlStateNormal);
    button.setTitleShadowColor(shadow, ui::ControlStateNormal);
    // The y axis points down, so an offset of 1 puts the shadow under the letters and -1 puts it
    // above them.
    button.titleLabel()->setShadowOffset({ 0, shadowOffsetY });
}

} // namespace

std::shared_ptr<QVShareSheet> QVShareSheet::create(
    std::optional<std::string> title, std::optional<std::string> cancelTitle)
{
    return make<QVShareSheet>(std::move(title), std::move(cancelTitle));
}

QVShareSheet::QVShareSheet(std::optional<std::string> title, std::optional<std::string> cancelTitle)
    : View(cg::Rect { 0, 0, 320, 400 })
    , m_title(std::move(title))
{
    // A pad sheet drops its cancel title here. The later tests of m_cancelTitle and m_cancelButton
    // therefore fail on a pad, which gets no cancel button and no height reserved for one.
    if (!kitui::isPad())
        m_cancelTitle = std::move(cancelTitle);
}

QVShareSheet::~QVShareSheet()
{
    // A pad sheet does not register in didCreate, so the flag keeps the removal matched to an
    // actual registration.
    if (m_observing)
        ns::NotificationCenter::defaultCenter().removeObserver(this);
}

// The subviews are built here and not in the constructor because the tap targets and the observer
// need shared_from_this, which works only once a shared_ptr owns the sheet.
void QVShareSheet::didCreate()
{
    setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    m_scrollView = ui::ScrollView::create();
    m_scrollView->setBackgroundColor(cg::Color::clear());
    addSubview(m_scrollView);

    if (m_title) {
        m_titleLabel = ui::Label::create();
        m_titleLabel->setFont(titleFont());
        // The line limit is lifted so that the label can show as many lines as titleTextHeight
        // measured.
        m_titleLabel->setNumberOfLines(INT_MAX);
        m_titleLabel->setLineBreakMode(cg::LineBreakMode::WordWrap);
        m_titleLabel->setTextAlignment(cg::TextAlignment::Left);
        m_titleLabel->setBackgroundColor(cg::Color::clear());
        m_titleLabel->setTextColor(cg::Color::white(0.5));
        m_titleLabel->setText(*m_title);
        m_scrollView->addSubview(m_titleLabel);
    }

    if (m_cancelTitle) {
        m_cancelButton = ui::Button::create();
        m_cancelButton->setTitle(*m_cancelTitle, ui::ControlStateNormal);
        m_cancelButton->setBackgroundImage(
            stretchableBackground("ShareSheetActionCancelButtonBackground"), ui::ControlStateNormal);
        auto pressed = stretchableBackground("ShareSheetActionCancelButtonBackgroundPress");
        m_cancelButton->setBackgroundImage(pressed, ui::ControlStateHighlighted);
        m_cancelButton->setBackgroundImage(pressed, ui::ControlStateSelected);
        m_cancelButton->titleLabel()->setFont(cg::Font::boldSystemFont(17));
        setTitleColors(*m_cancelButton, cg::Color(0, 0, 0, 0.8), cg::Color::whiteColor(), 1);
        // The cancel button and the backdrop share this handler, so a tap on either one runs the
        // cancel block before hiding.
        dismissOnTap(*m_cancelButton);
        addSubview(m_cancelButton);
        m_seperator = ui::ImageView::create(QVKitUIConstants::imageNamed("ShareSheetSeperatorLine"));
        addSubview(m_seperator);
    }

    setClipsToBounds(false);
    setBackgroundColor(cg::Color::pattern(QVKitUIConstants::imageNamed("ShareSheetBackground")));

    if (!kitui::isPad()) {
        m_observing = true;
        auto self = std::static_pointer_cast<QVShareSheet>(shared_from_this());
        ns::NotificationCenter::defaultCenter().addObserver(
            self, &QVShareSheet::statusBarFrameDidChange, ui::UIApplicationDidChangeStatusBarFrameNotification);
    }
}

// MARK: - Geometry

bool QVShareSheet::isLandscapePhone() const { return !kitui::isPad() && kitui::isLandscape(); }

double QVShareSheet::contentHorizontalPadding() const
{
    if (kitui::isPad())
        return 10;
    return kitui::isLandscape() ? 20 : 10;
}

// A pad sheet is 300 wide in total, leaving 280 for content. A phone sheet takes its width from
// the backdrop, so before the first show, and again after a dismissal, the result is negative: 0 -
// 2 * 10 = -20 in portrait.
double QVShareSheet::preferredContentWidth() const
{
    if (kitui::isPad())
        return 300 - 2 * contentHorizontalPadding();
    double backdropWidth = m_backgroundView ? m_backgroundView->bounds().width() : 0;
    return backdropWidth - 2 * contentHorizontalPadding();
}

double QVShareSheet::preferredWidth() const { return preferredContentWidth() + 2 * contentHorizontalPadding(); }

double QVShareSheet::titleTextHeight() const
{
    if (!m_title)
        return 0;
    // The width must match the one layoutSubviews gives the label, or the text would wrap
    // differently from its measurement. The clamp covers a phone sheet without a backdrop, where
    // the subtraction gives -26.
    double width = std::max(preferredContentWidth() - 6, 0.0);
    return cg::sizeWithFont(*m_title, titleFont(), { width, cg::kUnboundedTextSize }, cg::LineBreakMode::WordWrap)
        .height;
}

// Adds up the heights that layoutSubviews will hand out, so a change to a gap or row height in one
// must be made in the other. With no title, two action rows and a cancel button the sum is 10 + 50
// + 6 + 50 + 12 + 60 + 10 = 198.
double QVShareSheet::preferredContentHeight() const
{
    double padding = contentVerticalPadding();
    double height = padding;
    if (m_title)
        height += titleTextHeight() + 3;
    for (auto& view : m_itemViews) {
        // A height still equal to the padding means nothing has been placed yet, so the first row
        // of an untitled sheet gets no gap above it.
        if (height > padding)
            height += 6;
        // The delete button derives from the action button, so this cast matches both kinds of
        // full-width row.
        if (std::dynamic_pointer_cast<QVShareSheetActionButton>(view))
            height += 50;
        else if (auto grid = std::dynamic_pointer_cast<QVShareSheetGridView>(view))
            height += grid->preferredHeight();
        else
            height += view->bounds().height();
    }
    if (m_cancelTitle) {
        if (height > padding)
            height += 12;
        height += 60;
    }
    height += padding;
    // The popover gets the full height, while a phone sheet is capped and lets its scroll view
    // take the excess.
    if (kitui::isPad())
        return height;
    return std::min(std::floor(height), 400.0);
}

double QVShareSheet::preferredHeight() const
{
    double content = preferredContentHeight();
    if (kitui::isPad())
        return content;
    // A landscape phone has less height to give, so the cap drops to 300: content of 360 yields a
    // sheet of 300 there and of 360 in portrait.
    return std::min(content, kitui::isLandscape() ? 300.0 : 400.0);
}

// Stacks the title and rows from the top of the scroll view and pins the cancel button to the
// bottom of the sheet. Rows beyond the capped height are reached by scrolling, while the cancel
// button stays in place.
void QVShareSheet::layoutSubviews()
{
    double width = bounds().width();
    double height = bounds().height();
    double contentWidth = preferredContentWidth();
    double x0 = std::floor((width - contentWidth) / 2);
    m_scrollView->setFrame(bounds());

    double y = 10;
    if (m_titleLabel) {
        double textHeight = titleTextHeight();
        m_titleLabel->setFrame(
            { std::floor((width - (contentWidth - 6)) / 2), y, contentWidth - 6, std::floor(textHeight) });
        m_titleLabel->setTextAlignment(
            textHeight > titleFont().lineHeight() ? cg::TextAlignment::Center : cg::TextAlignment::Left);
        // The 9 is the 3 below the title plus the 6 between rows in preferredContentHeight. A
        // title 18 high puts the first row at 10 + 18 + 9 = 37 in both calculations.
        y += m_titleLabel->frame().height() + 9;
    }
    for (auto& view : m_itemViews) {
        double rowHeight;
        if (std::dynamic_pointer_cast<QVShareSheetActionButton>(view)) {
            rowHeight = 50;
            view->setFrame({ x0, y, contentWidth, rowHeight });
        } else if (auto grid = std::dynamic_pointer_cast<QVShareSheetGridView>(view)) {
            rowHeight = grid->preferredHeight();
            view->setFrame({ x0, y, contentWidth, rowHeight });
        } else {
            // A custom view keeps the height its caller gave it; only its position and width are
            // set here.
            rowHeight = view->bounds().height();
            view->setFrame({ 10, y, contentWidth, rowHeight });
        }
        y += rowHeight + 6;
    }
    // y includes the gap after the last row. Two action rows without a title give 10 + 56 + 56 =
    // 122.
    m_scrollView->setContentSize({ m_scrollView->bounds().width(), y });

    // The scroll view filled the sheet until now and is cut off at the separator, so rows do not
    // run under the button. In a sheet 198 high the button starts at 138, the separator at 124,
    // and the scroll view is 124 high, which holds the 122 of two action rows.
    if (m_cancelButton) {
        m_cancelButton->setFrame({ x0, height - 60, contentWidth, 40 });
        // A separator without an image gets zero height but still marks where the scroll view
        // ends.
        double separatorHeight = m_seperator->image() ? m_seperator->image()->size().height : 0;
        m_seperator->setFrame({ x0, m_cancelButton->frame().y() - 14, contentWidth, separatorHeight });
        cg::Rect scroll = m_scrollView->frame();
        scroll.size.height = m_seperator->frame().y();
        m_scrollView->setFrame(scroll);
    }
}

// MARK: - Rows

static void requireItem(const void* item, const char* reason)
{
    // The untyped pointer lets one check serve items, the vector of items and custom views.
    if (!item)
        throw ns::Exception(ns::NSInvalidArgumentException, reason);
}

// Adds one item and one view together. A grid adds several items for a single view, so an index
// into m_items does not in general match one into m_itemViews.
void QVShareSheet::addRow(const std::shared_ptr<QVShareSheetButtonItem>& item, const std::shared_ptr<ui::View>& view)
{
    m_items.push_back(item);
    m_itemViews.push_back(view);
    m_scrollView->addSubview(view);
    setNeedsLayout();
}

// The null check comes before the visibility check, so a missing item throws even while the sheet
// is up. The visibility check must precede the build, because makeButton returns null for a
// visible sheet and the result is dereferenced.
template <typename MakeButton>
void QVShareSheet::addButtonRow(const std::shared_ptr<QVShareSheetButtonItem>& item, MakeButton makeButton)
{
    requireItem(item.get(), "Button item can not be nil.");
    if (m_visible)
        return;
    auto button = (this->*makeButton)(item->title(), item->image());
    button->setRepresentativeItem(item);
    addRow(item, button);
}

void QVShareSheet::addActionButtonItem(const std::shared_ptr<QVShareSheetButtonItem>& item)
{
    addButtonRow(item, &QVShareSheet::actionButtonWithTitle);
}

void QVShareSheet::addDeleteButtonItem(const std::shared_ptr<QVShareSheetButtonItem>& item)
{
    addButtonRow(item, &QVShareSheet::deleteButtonWithTitle);
}

void QVShareSheet::addShareButtonItems(const std::vector<std::shared_ptr<QVShareSheetButtonItem>>* items)
{
    requireItem(items, "Button items can not be nil.");
    // Every item is checked before anything is added, so a null in the middle of the list throws
    // and leaves the sheet unchanged.
    for (auto& item : *items)
        requireItem(item.get(), "Button item can not be nil.");
    if (m_visible)
        return;
    std::vector<std::shared_ptr<QVShareSheetShareButton>> buttons;
    for (auto& item : *items) {
        auto button = shareButtonWithTitle(item->title(), item->image());
        button->setRepresentativeItem(item);
        buttons.push_back(button);
        m_items.push_back(item);
    }
    // The whole list becomes one grid and counts as one row in layout, even when the list is
    // empty.
    auto grid = QVShareSheetGridView::create();
    grid->setNumberOfColumns(grid->numberOfColumns());
    grid->setButtons(std::move(buttons));
    m_itemViews.push_back(grid);
    m_scrollView->addSubview(grid);
    setNeedsLayout();
}

void QVShareSheet::addCustomViewItem(const std::shared_ptr<QVShareSheetButtonItem>& item)
{
    requireItem(item.get(), "Button item can not be nil.");
    requireItem(item->view().get(), "Custom view can not be nil.");
    if (m_visible)
        return;
    // The caller's view is used as it is, with no tap target added: the item's block does not run
    // from a tap unless the view arranges that itself.
    addRow(item, item->view());
}

void QVShareSheet::dismissOnTap(ui::Button& button)
{
    // The sheet owns these buttons, so a strong reference in the handler would form a cycle and
    // keep the sheet alive. Locking it for the call also keeps the sheet alive while dismiss runs.
    std::weak_ptr<QVShareSheet> weakSelf = std::static_pointer_cast<QVShareSheet>(shared_from_this());
    button.addTarget(
        this,
        [weakSelf](ui::Control&) {
            if (auto self = weakSelf.lock())
                self->dismiss();
        },
        ui::ControlEventTouchUpInside);
}

// The item is read from the sender at the moment of the tap. That is why the button can be wired
// up first and given its item afterwards, as addButtonRow and addShareButtonItems do.
template <typename RowButton> void QVShareSheet::sendTapsToItem(RowButton& button)
{
    std::weak_ptr<QVShareSheet> weakSelf = std::static_pointer_cast<QVShareSheet>(shared_from_this());
    button.addTarget(
        this,
        [weakSelf](ui::Control& sender) {
            auto self = weakSelf.lock();
            auto* row = dynamic_cast<RowButton*>(&sender);
            if (self && row)
                self->buttonTapped(row->representativeItem());
        },
        ui::ControlEventTouchUpInside);
}

std::shared_ptr<QVShareSheetShareButton> QVShareSheet::shareButtonWithTitle(
    const std::string& title, std::shared_ptr<const cg::Image> image)
{
    if (m_visible)
        return nullptr;
    auto button = QVShareSheetShareButton::create();
    button->setTitle(title, ui::ControlStateNormal);
    button->setImage(image, ui::ControlStateNormal);
    button->setBackgroundColor(cg::Color::clear());
    // With an icon the content moves to the left edge, and the title's left inset exceeds the
    // icon's by 10 to set the two apart.
    if (image) {
        button->setContentHorizontalAlignment(ui::ContentHorizontalAlignment::Left);
        button->setImageEdgeInsets({ 0, 10, 0, 0 });
        button->setTitleEdgeInsets({ 0, 20, 0, 10 });
    }
    button->titleLabel()->setFont(cg::Font::boldSystemFont(16));
    button->titleLabel()->setAdjustsFontSizeToFitWidth(true);
    button->setAdjustsImageWhenHighlighted(false);
    setTitleColors(*button, cg::Color(0, 0, 0, 0.8), cg::Color::whiteColor(), 1);
    sendTapsToItem(*button);
    return button;
}

template <typename ButtonType>
static void styleRow(ButtonType& button, const std::string& title, const std::shared_ptr<const cg::Image>& image)
{
    button.setTitle(title, ui::ControlStateNormal);
    button.setImage(image, ui::ControlStateNormal);
    button.titleLabel()->setFont(cg::Font::boldSystemFont(17));
    // As in the grid's cells, a title longer than its room shrinks rather than being cut.
    button.titleLabel()->setAdjustsFontSizeToFitWidth(true);
    button.setAdjustsImageWhenHighlighted(false);
    // A row without an icon keeps the button's default alignment.
    if (image)
        button.setContentHorizontalAlignment(ui::ContentHorizontalAlignment::Left);
}

std::shared_ptr<QVShareSheetActionButton> QVShareSheet::actionButtonWithTitle(
    const std::string& title, std::shared_ptr<const cg::Image> image)
{
    if (m_visible)
        return nullptr;
    auto button = QVShareSheetActionButton::create();
    styleRow(*button, title, image);
    setTitleColors(*button, cg::Color(0, 0, 0, 0.8), cg::Color::whiteColor(), 1);
    sendTapsToItem(*button);
    return button;
}

std::shared_ptr<QVShareSheetDeleteButton> QVShareSheet::deleteButtonWithTitle(
    const std::string& title, std::shared_ptr<const cg::Image> image)
{
    if (m_visible)
        return nullptr;
    auto button = QVShareSheetDeleteButton::create();
    styleRow(*button, title, image);
    // Light letters with a faint dark shadow above them, the reverse of the other buttons' dark
    // letters with a white shadow below.
    setTitleColors(*button, cg::Color::whiteColor(), cg::Color(0, 0, 0, 0.1), -1);
    sendTapsToItem(*button);
    return button;
}

void QVShareSheet::buttonTapped(const std::shared_ptr<QVShareSheetButtonItem>& item)
{
    // The sheet must outlive the item's block, which may drop the caller's last reference.
    auto self = std::static_pointer_cast<QVShareSheet>(shared_from_this());
    // The flag starts out true, so a block that ignores it closes the sheet.
    bool shouldDismiss = true;
    if (item && item->actionBlock())
        item->actionBlock()(&shouldDismiss);
    // An empty completion is passed on purpose: plain dismiss() would run the cancel block,
    // although the user chose an item.
    if (shouldDismiss || !item || !item->actionBlock())
        dismiss([] {});
}

// MARK: - Showing and hiding

void QVShareSheet::turnBackdrop()
{
    if (!m_backgroundView || !m_window)
        return;
    auto orientation = kitui::orientationForWindow(m_window.get());
    cg::Rect window = m_window->bounds();
    cg::Size size = ui::isLandscape(orientation) ? cg::Size { window.height(), window.width() } : window.size;
    // The transform is reset first so that bounds and centre are set on an unrotated view. In a
    // window of 320 by 480 with a landscape orientation the backdrop becomes 480 by 320, and a
    // quarter turn about the window's centre then makes it cover the window exactly.
    m_backgroundView->setTransform(cg::AffineTransform::identity());
    m_backgroundView->setBounds({ 0, 0, size.width, size.height });
    m_backgroundView->setCenter(window.center());
    m_backgroundView->setTransform(kitui::rotationForOrientation(orientation));
}

void QVShareSheet::showInView(const std::shared_ptr<ui::View>& view)
{
    if (kitui::isPad()) {
        presentInPopover([view](QVPopoverView& popover,
                             std::function<void()> shown) { popover.presentPopoverInView(view, std::move(shown)); },
            false);
        return;
    }
    // Must be read before the sheet's own window becomes key, since dismiss gives key status back
    // to the window noted here. The reference is weak, so the sheet does not keep that window
    // alive.
    m_keywindow = ui::Window::keyWindow();
    auto self = std::static_pointer_cast<QVShareSheet>(shared_from_this());
    if (!m_window) {
        auto host = view ? view->window() : nullptr;
        m_window = ui::Window::create(host ? host->bounds() : ui::Screen::mainScreen().bounds());
        // Just above the status bar's level, so that the backdrop dims the status bar too.
        m_window->setWindowLevel(ui::WindowLevelStatusBar + 0.1);
        m_window->makeKeyAndVisible();
    }
    if (!m_backgroundView) {
        m_backgroundView = ui::Button::create(m_window->bounds());
        m_backgroundView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
        m_backgroundView->setBackgroundColor(cg::Color(0, 0, 0, 0.5));
        m_backgroundView->setAlpha(0);
        dismissOnTap(*m_backgroundView);
        m_window->addSubview(m_backgroundView);
    }
    // Settles the backdrop's size before the delegate is told and before preferredHeight is
    // called, which wraps the title to the backdrop's width.
    turnBackdrop();
    if (auto delegate = this->delegate())
        delegate->shareSheetWillShow(*this);
    cg::Rect backdrop = m_backgroundView->bounds();
    if (!superview()) {
        setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
        // Starts directly below the visible area. On a backdrop 480 high, a sheet of 198 starts at
        // y 480 and slides up to 282.
        setFrame({ 0, backdrop.maxY(), backdrop.width(), preferredHeight() });
        layer()->setShouldRasterize(true);
        // Without the screen's scale the cached bitmap would be drawn at one pixel per point and
        // look blurred on a denser screen.
        layer()->setRasterizationScale(ui::Screen::mainScreen().scale());
        // From here the backdrop holds the sheet and the sheet holds the backdrop. This cycle
        // keeps the sheet alive after the caller lets go of it, and dismiss breaks it.
        m_backgroundView->addSubview(self);
    }
    // The first block captures locals by reference, so it has to run before this function returns;
    // the completion runs later and holds the sheet by a strong pointer. Taps on the backdrop are
    // off during the slide, so they cannot start a dismissal halfway.
    ui::View::animate(
        kAnimationDuration,
        [&] {
            m_backgroundView->setUserInteractionEnabled(false);
            m_backgroundView->setAlpha(1);
            cg::Rect frame = this->frame();
            frame.origin.y = backdrop.height() - frame.height();
            setFrame(frame);
        },
        [self](bool) {
            self->m_backgroundView->setUserInteractionEnabled(true);
            // Set at the end of the slide, so items can still be added from shareSheetWillShow,
            // though the frame has by then been measured if they come after that call.
            self->m_visible = true;
            if (auto delegate = self->delegate())
                delegate->shareSheetDidShow(*self);
        });
}

void QVShareSheet::showFromView(const std::shared_ptr<ui::View>& anchor, unsigned preferredArrowDirections)
{
    presentInPopover(
        [anchor, preferredArrowDirections](QVPopoverView& popover, std::function<void()> shown) {
            popover.presentPopoverFromView(anchor, preferredArrowDirections, std::move(shown));
        },
        true);
}

void QVShareSheet::presentInPopover(const PopoverPresenter& present, bool anchored)
{
    if (auto delegate = this->delegate())
        delegate->shareSheetWillShow(*this);
    auto self = std::static_pointer_cast<QVShareSheet>(shared_from_this());
    auto popover = QVPopoverView::create();
    // The sheet needs its size before it becomes the popover's content; on a pad the width comes
    // to 300.
    setBounds({ 0, 0, preferredWidth(), preferredHeight() });
    // A sheet anchored to a view gives up its own background and the popover's inset, so the
    // popover's look shows through behind the rows.
    if (anchored) {
        setBackgroundColor(cg::Color::clear());
        popover->setContentViewInset({});
    }
    popover->setContentView(self);
    std::weak_ptr<QVShareSheet> weakSelf = self;
    // The callback holds the sheet weakly, so a pending presentation does not by itself keep it
    // alive.
    present(*popover, [weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->m_visible = true;
            if (auto delegate = self->delegate())
                delegate->shareSheetDidShow(*self);
        }
    });
}

void QVShareSheet::dismiss(const std::function<void()>& completion)
{
    // Runs before the delegate hears of the hiding and before any animation starts, so the sheet
    // is still on screen while this block executes.
    if (completion)
        completion();
    if (auto delegate = this->delegate())
        delegate->shareSheetWillHide(*this);
    auto self = std::static_pointer_cast<QVShareSheet>(shared_from_this());
    if (kitui::isPad()) {
        // The sheet keeps no pointer to its popover and finds it by climbing the view hierarchy
        // from its own superview.
        for (auto view = superview(); view; view = view->superview()) {
            if (auto popover = std::dynamic_pointer_cast<QVPopoverView>(view)) {
                popover->dismissAnimated(true, [self] {
                    self->m_visible = false;
                    if (auto delegate = self->delegate())
                        delegate->shareSheetDidHide(*self);
                });
                return;
            }
        }
        return;
    }
    if (!m_backgroundView)
        return;
    ui::View::animate(
        kAnimationDuration,
        [&] {
            cg::Rect backdrop = m_backgroundView->bounds();
            m_backgroundView->setAlpha(0);
            // The same position below the edge that showInView starts from, so the sheet leaves
            // the way it came.
            setFrame({ 0, backdrop.maxY(), backdrop.width(), preferredHeight() });
        },
        [self](bool) {
            self->m_visible = false;
            if (auto delegate = self->delegate())
                delegate->shareSheetDidHide(*self);
            self->removeFromSuperview();
            // The sheet's window covers the whole screen and would take every touch meant for the
            // application, however long a caller keeps the sheet: it goes with the sheet, and a
            // sheet shown again makes a new one.
            if (self->m_window) {
                self->m_window->setHidden(true);
                self->m_backgroundView->removeFromSuperview();
                self->m_window = nullptr;
                self->m_backgroundView = nullptr;
            }
            // Comes after the sheet's window is hidden and released, and does nothing if the
            // earlier key window no longer exists.
            if (auto keywindow = self->m_keywindow.lock())
                keywindow->makeKeyWindow();
        });
}

void QVShareSheet::statusBarFrameDidChange(const ns::Notification&)
{
    // The sheet stays registered from creation to destruction, so changes also arrive while it is
    // not shown and there is nothing to lay out.
    if (!m_backgroundView)
        return;
    // The sheet's window lies exactly over the application's: when that one takes the turned
    // screen's shape, so does this one, and the sheet stands upright in it as the screen below does.
    auto application = kitui::applicationWindow();
    if (m_window && application && application != m_window)
        m_window->setFrame(application->frame());
    // The backdrop has to turn before its bounds are read: both the new width and the preferred
    // height depend on them. The sheet is then placed against the bottom edge again.
    turnBackdrop();
    cg::Rect backdrop = m_backgroundView->bounds();
    setFrame({ 0, backdrop.height() - preferredHeight(), backdrop.width(), preferredHeight() });
}
