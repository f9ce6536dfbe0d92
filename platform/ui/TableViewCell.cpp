/*
 * Builds, lays out and draws one table row: image, labels, accessory, backgrounds and the controls
 * for deleting or inserting. didCreate makes the labels and image view that layoutSubviews and
 * rowText use without a null check, so it has to run before either. Setters that change the row's
 * shape record state and ask for layout; layoutSubviews then places the backgrounds, accessory,
 * editing controls and content in that order, because each step fixes the width left for the next.
 * Selection and highlight skip layout and go through updateBackgrounds. Taps on the editing
 * controls travel from the control to the cell and on to the TableView that is its superview.
 */
#include "ui/TableViewCell.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "cg/Text.h"
#include "ui/Control.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/LocalizedStrings.h"
#include "ui/TableView.h"
#include "ui/TextField.h"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {
    // Space kept at the row's ends and after the image; half of it separates the content from the
    // Delete button.
    constexpr double Margin = 10;
    // The least width an accessory takes from the content. A wider one takes its own width plus
    // Margin.
    constexpr double AccessoryWidth = 30;
    // The narrowest the title column of a Value2 row gets.
    constexpr double Value2TitleWidth = 67;

    // The tick of a checked row, drawn in the system's tint.
    class CheckmarkAccessory : public View {
    public:
        explicit CheckmarkAccessory(const cg::Rect& frame)
            : View(frame)
        {
        }
        void drawRect(cg::Context& context, const cg::Rect&) override
        {
            // The points are fixed for the 20 by 20 frame that setAccessoryType gives and do not
            // scale with the bounds.
            cg::Path tick;
            tick.moveTo({ 3, 10.5 });
            tick.lineTo({ 8, 15.5 });
            tick.lineTo({ 17, 4.5 });
            context.setStrokeColor({ 0, 0.48, 1 });
            context.setLineWidth(2);
            context.strokePath(tick);
        }
    };

    // The chevron of a row that leads to another screen.
    class DisclosureAccessory : public View {
    public:
        explicit DisclosureAccessory(const cg::Rect& frame)
            : View(frame)
        {
        }
        void drawRect(cg::Context& context, const cg::Rect&) override
        {
            // Like the tick, drawn in fixed points that suit a 20 by 20 frame.
            cg::Path chevron;
            chevron.moveTo({ 7, 4 });
            chevron.lineTo({ 13, 10 });
            chevron.lineTo({ 7, 16 });
            context.setStrokeColor({ 0.7, 0.7, 0.73 });
            context.setLineWidth(2.5);
            context.strokePath(chevron);
        }
    };

    const cg::Color DeleteRed { 0.89, 0.16, 0.14 };
    const cg::Color InsertGreen { 0.18, 0.67, 0.25 };
    // Measures the coloured disc alone; the white ring around it adds 1.5 on each side, 25 across
    // in total.
    constexpr double DiscDiameter = 22;
    // Space on each side of the button's title.
    constexpr double ConfirmationPadding = 12;
    constexpr double ConfirmationMinimumWidth = 64;
    // The red button's title, in the device's language.
    std::string deleteTitle() { return localizedString("Delete"); }

    // Used both to measure the title in fittingSize and to draw it in drawRect. The two must
    // agree, or the title would no longer fit the width worked out for it.
    cg::TextStyle confirmationStyle()
    {
        cg::TextStyle style;
        style.font = cg::Font::boldSystemFont(15);
        style.alignment = cg::TextAlignment::Center;
        style.numberOfLines = 1;
        return style;
    }

    // The round control at the left of an editing row: a red disc with a white bar for a row that
    // can be deleted (the bar stands upright while the deletion waits for its confirmation), a green
    // disc with a white cross for a row that inserts.
    class EditingControl final : public Control {
    public:
        // The style is fixed for the control's life. When the row's style changes,
        // layoutEditingControls replaces the control.
        EditingControl(const cg::Rect& frame, TableViewCellEditingStyle style)
            : Control(frame)
            , m_style(style)
        {
            setBackgroundColor(cg::Color::clear());
        }
        TableViewCellEditingStyle style() const { return m_style; }
        // Called on each layout pass that shows the control, so an unchanged state returns early
        // and causes no redraw.
        void setConfirming(bool confirming)
        {
            if (confirming == m_confirming)
                return;
            m_confirming = confirming;
            setNeedsDisplay();
        }
        void drawRect(cg::Context& context, const cg::Rect&) override
        {
            cg::Rect b = bounds();
            cg::Point centre { b.width() / 2, b.height() / 2 };
            double r = DiscDiameter / 2;
            // A white ring keeps the disc apart from a dark or patterned row.
            context.setFillColor(cg::Color::whiteColor());
            // Painted before the coloured disc, which covers all but the outer 1.5 of it.
            context.fillPath(cg::Path::ellipse({ centre.x - r - 1.5, centre.y - r - 1.5, 2 * r + 3, 2 * r + 3 }));
            context.setFillColor(m_style == TableViewCellEditingStyle::Insert ? InsertGreen : DeleteRed);
            context.fillPath(cg::Path::ellipse({ centre.x - r, centre.y - r, 2 * r, 2 * r }));
            context.setFillColor(cg::Color::whiteColor());
            // Both bars are 12 by 3 around the centre: half of 12 is 6 and half of 3 is 1.5, hence
            // the offsets. Drawn together they make the cross.
            cg::Rect across { centre.x - 6, centre.y - 1.5, 12, 3 };
            cg::Rect upright { centre.x - 1.5, centre.y - 6, 3, 12 };
            if (m_style == TableViewCellEditingStyle::Insert) {
                context.fillRect(across);
                context.fillRect(upright);
            } else {
                context.fillRect(m_confirming ? upright : across);
            }
        }
        std::string className() const override { return "UITableViewCellEditControl"; }

    private:
        TableViewCellEditingStyle m_style;
        bool m_confirming { false };
    };

    // The red button that confirms a row's deletion, its title in white on one line.
    class DeleteConfirmationButton final : public Control {
    public:
        explicit DeleteConfirmationButton(const cg::Rect& frame)
            : Control(frame)
        {
            setBackgroundColor(cg::Color::clear());
            // The title is painted in drawRect and not held by a Label, so the accessibility label
            // is what carries it as text.
            setAccessibilityLabel(deleteTitle());
        }
        // The button's size for a row of the given height. A title 38.4 wide rounds up to 39, plus
        // 24 of padding gives 63, so the minimum of 64 applies; one 50 wide gives 74. A row 44
        // high gets a button 30 high, a row 30 high gets 22, and a row of 8 or less gets 0 instead
        // of a negative height.
        static cg::Size fittingSize(double rowHeight)
        {
            double textWidth
                = cg::sizeOfText(deleteTitle(), confirmationStyle(), { cg::kUnboundedTextSize, cg::kUnboundedTextSize })
                      .width;
            return { std::max(ConfirmationMinimumWidth, std::ceil(textWidth) + 2 * ConfirmationPadding),
                std::max(0.0, std::min(30.0, rowHeight - 8)) };
        }
        void drawRect(cg::Context& context, const cg::Rect&) override
        {
            cg::Rect b = bounds();
            context.setFillColor(isHighlighted() ? cg::Color(0.7, 0.1, 0.09) : DeleteRed);
            context.fillPath(cg::Path::roundedRect(b, 6));
            auto style = confirmationStyle();
            std::string title = deleteTitle();
            // The measured height centres the title: in a button 30 high, text 18 high starts at
            // 6.
            double textHeight = cg::sizeOfText(title, style, { b.width(), b.height() }).height;
            context.setFillColor(cg::Color::whiteColor());
            context.drawText(title, { 0, (b.height() - textHeight) / 2, b.width(), textHeight }, style);
        }
        std::string className() const override { return "UITableViewCellDeleteConfirmationButton"; }

    protected:
        // The fill colour depends on the highlight, so a change of state has to repaint the
        // button.
        void stateDidChange() override { setNeedsDisplay(); }
    };

    // The first text a person reads in `view`'s subtree, leaving out the row's own controls.
    std::string firstText(const View& view, const View* skip1, const View* skip2)
    {
        // A hidden view ends the search for its whole subtree. Either skip pointer may be null,
        // which matches no view.
        if (&view == skip1 || &view == skip2 || view.isHidden())
            return {};
        if (auto* label = dynamic_cast<const Label*>(&view); label && !label->text().empty())
            return label->text();
        // What was typed wins over the placeholder. A field with neither falls through to its
        // subviews.
        if (auto* field = dynamic_cast<const TextField*>(&view)) {
            if (!field->text().empty())
                return field->text();
            if (!field->placeholder().empty())
                return field->placeholder();
        }
        // Depth first, in subview order: the first subtree that yields text ends the search.
        for (auto& subview : view.subviews()) {
            if (auto text = firstText(*subview, skip1, skip2); !text.empty())
                return text;
        }
        return {};
    }
} // namespace

std::shared_ptr<TableViewCell> TableViewCell::create(TableViewCellStyle style, std::string reuseIdentifier)
{
    return make<TableViewCell>(style, std::move(reuseIdentifier));
}

// Sets members and the background colour; the subviews are left to didCreate. The size is a
// starting value.
TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(cg::Rect { 0, 0, 320, DefaultHeight })
    , m_style(style)
    , m_reuseIdentifier(std::move(reuseIdentifier))
{
    setBackgroundColor(cg::Color::whiteColor());
}

// Subviews are added in the order image, title, detail. The detail label exists for styles other
// than Default, so code that uses m_detailTextLabel must check the style first.
void TableViewCell::didCreate()
{
    m_contentView = View::create(bounds());
    m_contentView->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    addSubview(m_contentView);
    m_imageView = ImageView::create(cg::Rect {});
    m_contentView->addSubview(m_imageView);
    m_textLabel = Label::create();
    // Value2 puts a small title in a narrow column beside its value, hence 12 where the other
    // styles use 17.
    m_textLabel->setFont(cg::Font::boldSystemFont(m_style == TableViewCellStyle::Value2 ? 12 : 17));
    m_textLabel->setBackgroundColor(cg::Color::clear());
    m_contentView->addSubview(m_textLabel);
    if (m_style != TableViewCellStyle::Default) {
        m_detailTextLabel = Label::create();
        m_detailTextLabel->setBackgroundColor(cg::Color::clear());
        switch (m_style) {
        case TableViewCellStyle::Value1:
            m_detailTextLabel->setFont(cg::Font::systemFont(17));
            m_detailTextLabel->setTextColor({ 0.22, 0.33, 0.53 });
            m_detailTextLabel->setTextAlignment(cg::TextAlignment::Right);
            break;
        case TableViewCellStyle::Value2:
            m_textLabel->setTextColor({ 0.32, 0.4, 0.57 });
            m_textLabel->setTextAlignment(cg::TextAlignment::Right);
            m_detailTextLabel->setFont(cg::Font::boldSystemFont(15));
            break;
        // Reached by Subtitle, the remaining style that the layout handles.
        default:
            m_textLabel->setFont(cg::Font::boldSystemFont(17));
            m_detailTextLabel->setFont(cg::Font::systemFont(14));
            m_detailTextLabel->setTextColor(cg::Color::white(0.5));
            break;
        }
        m_contentView->addSubview(m_detailTextLabel);
    }
}

// Replaces the built-in accessory. The old view leaves the row before its pointer is dropped,
// otherwise it would stay behind as a subview. With None the pointer stays null and layout gives
// the content the full width, unless a custom accessory view is set.
void TableViewCell::setAccessoryType(TableViewCellAccessory type)
{
    m_accessoryType = type;
    if (m_builtInAccessory)
        m_builtInAccessory->removeFromSuperview();
    m_builtInAccessory.reset();
    if (type != TableViewCellAccessory::None) {
        cg::Rect frame { 0, 0, 20, 20 };
        switch (type) {
        case TableViewCellAccessory::Checkmark:
            m_builtInAccessory = make<CheckmarkAccessory>(frame);
            break;
        case TableViewCellAccessory::DisclosureIndicator:
            m_builtInAccessory = make<DisclosureAccessory>(frame);
            break;
        // Other types get a view that draws nothing itself but still takes up an accessory's room.
        default:
            m_builtInAccessory = View::create(frame);
            break;
        }
        m_builtInAccessory->setBackgroundColor(cg::Color::clear());
        // Marks the view with the number of its type, which is what distinguishes the undrawn
        // ones.
        m_builtInAccessory->setTag(static_cast<int>(type));
        addSubview(m_builtInAccessory);
    }
    setNeedsLayout();
}

// Leaves the built-in accessory and its type alone, so passing null makes the next layout fall
// back to the built-in one.
void TableViewCell::setAccessoryView(std::shared_ptr<View> view)
{
    if (m_accessoryView)
        m_accessoryView->removeFromSuperview();
    m_accessoryView = std::move(view);
    if (m_accessoryView)
        addSubview(m_accessoryView);
    setNeedsLayout();
}

void TableViewCell::setBackgroundView(std::shared_ptr<View> view)
{
    if (m_backgroundView)
        m_backgroundView->removeFromSuperview();
    m_backgroundView = std::move(view);
    // Index 0 puts it beneath everything, including the selection clip; updateBackgrounds then
    // sets the clip directly above it.
    if (m_backgroundView)
        insertSubview(m_backgroundView, 0);
    updateBackgrounds();
    setNeedsLayout();
}

// The view is placed inside m_selectionClip, not in the row itself, so that parts reaching past
// the row's edges are cut off. The clip is made on first use and kept for later views. Whenever
// m_selectedBackgroundView is set the clip exists; updateBackgrounds and layoutSubviews rely on
// that.
void TableViewCell::setSelectedBackgroundView(std::shared_ptr<View> view)
{
    if (m_selectedBackgroundView)
        m_selectedBackgroundView->removeFromSuperview();
    m_selectedBackgroundView = std::move(view);
    if (m_selectedBackgroundView && !m_selectionClip) {
        m_selectionClip = View::create(bounds());
        m_selectionClip->setBackgroundColor(cg::Color::clear());
        m_selectionClip->setClipsToBounds(true);
        // Lets touches pass the highlight by and reach the row.
        m_selectionClip->setUserInteractionEnabled(false);
    }
    if (m_selectedBackgroundView)
        m_selectionClip->addSubview(m_selectedBackgroundView);
    else if (m_selectionClip)
        m_selectionClip->removeFromSuperview();
    // Also puts the clip into the row: up to here it has merely been given its content.
    updateBackgrounds();
    setNeedsLayout();
}

// The position affects the frame of the selected background, which is worked out during layout.
void TableViewCell::setPosition(TableViewCellPosition position)
{
    if (position == m_position)
        return;
    m_position = position;
    setNeedsLayout();
}

// Restores the order of the backgrounds and shows or hides the selected one. Run it after any
// change to the selection, the highlight or either background view.
void TableViewCell::updateBackgrounds()
{
    // The selected background lies over the background and under everything else of the row.
    if (m_selectedBackgroundView) {
        // The background view may since have been moved to another parent, and then it is no
        // sibling to insert above; the clip goes to the bottom instead.
        if (m_backgroundView && m_backgroundView->superview().get() == this)
            insertSubviewAbove(m_selectionClip, m_backgroundView.get());
        else
            insertSubview(m_selectionClip, 0);
    }
    // Selection and highlight share one background, so it stays visible until both are off. Style
    // None keeps it hidden either way.
    bool showSelection = (m_selected || m_highlighted) && m_selectionStyle != TableViewCellSelectionStyle::None;
    if (m_selectedBackgroundView) {
        m_selectedBackgroundView->setHidden(!showSelection);
        m_selectionClip->setHidden(!showSelection);
    }
}

cg::Rect TableViewCell::selectedBackgroundFrame() const
{
    // A selected background that is a box with alike rounded corners (a picture stretched from its
    // middle, its top and bottom caps equal) is rounded only where the row ends its section's block:
    // at an edge shared with a neighbouring row it reaches past the row by its cap, and the row
    // clips the corners away, so the highlight meets the neighbour square.
    cg::Rect rect = bounds();
    auto* picture = dynamic_cast<ImageView*>(m_selectedBackgroundView.get());
    auto image = picture ? picture->image() : nullptr;
    if (!image || !image->hasCapInsets())
        return rect;
    const cg::EdgeInsets& caps = image->capInsets();
    // Unequal caps, or caps that together exceed the row's height, get the plain bounds. In a row
    // 44 high, caps of 25 need 50 and fail the test.
    if (caps.top <= 0 || caps.top != caps.bottom || 2 * caps.top > rect.height())
        return rect;
    // The remaining position shares neither edge and keeps both pairs of rounded corners.
    bool sharesTop = m_position == TableViewCellPosition::Middle || m_position == TableViewCellPosition::Last;
    bool sharesBottom = m_position == TableViewCellPosition::Middle || m_position == TableViewCellPosition::First;
    double above = sharesTop ? caps.top : 0;
    double below = sharesBottom ? caps.bottom : 0;
    // With caps of 10 in a row 44 high, Middle gives y -10 and height 64, First gives y 0 and
    // height 54, and Last gives y -10 and height 54.
    return { rect.x(), rect.y() - above, rect.width(), rect.height() + above + below };
}

// The unnamed second argument is ignored: the change shows at once, without animation.
void TableViewCell::setSelected(bool selected, bool)
{
    m_selected = selected;
    updateBackgrounds();
}

void TableViewCell::setHighlighted(bool highlighted, bool)
{
    m_highlighted = highlighted;
    updateBackgrounds();
}

// Leaving editing also drops a waiting confirmation. Since that happens on any call with false, a
// confirmation outside editing mode has to be set after this call, not before it.
void TableViewCell::setEditing(bool editing, bool)
{
    m_editing = editing;
    if (!editing)
        m_showingDeleteConfirmation = false;
    setNeedsLayout();
}

void TableViewCell::setEditingStyle(TableViewCellEditingStyle style)
{
    if (style == m_editingStyle)
        return;
    m_editingStyle = style;
    setNeedsLayout();
}

// Records the state; the button itself is made or removed in the next layout pass.
void TableViewCell::setShowingDeleteConfirmation(bool showing)
{
    if (showing == m_showingDeleteConfirmation)
        return;
    m_showingDeleteConfirmation = showing;
    setNeedsLayout();
}

// The text that names the row in its editing control's accessibility label. The title label wins
// when it is visible and not empty; otherwise the subviews are searched, which finds text in
// custom rows too. Empty when the row has none.
std::string TableViewCell::rowText() const
{
    if (!m_textLabel->text().empty() && !m_textLabel->isHidden())
        return m_textLabel->text();
    for (auto& subview : subviews()) {
        if (auto text = firstText(*subview, m_editingControl.get(), m_deleteConfirmation.get()); !text.empty())
            return text;
    }
    return {};
}

// Uses shared_from_this, so the cell must already be owned by a shared_ptr; it cannot be called
// from the constructor.
std::weak_ptr<TableViewCell> TableViewCell::weakSelf()
{
    return std::static_pointer_cast<TableViewCell>(shared_from_this());
}

// A cell whose direct superview is not a TableView ignores the tap. The local pointer keeps the
// table alive during the call.
void TableViewCell::editingControlTapped()
{
    auto table = std::dynamic_pointer_cast<TableView>(superview());
    if (table)
        table->editingControlTapped(*this);
}

void TableViewCell::deleteConfirmationTapped()
{
    auto table = std::dynamic_pointer_cast<TableView>(superview());
    if (table)
        table->deleteConfirmationTapped(*this);
}

// Creates, updates or removes the editing control and the Delete button to match the row's state.
// contentLeft and contentRight come in as the content's edges and are moved inwards to make room
// for what is shown; otherwise they stay unchanged.
void TableViewCell::layoutEditingControls(cg::Rect rect, double& contentLeft, double& contentRight)
{
    bool showControl = m_editing && m_editingStyle != TableViewCellEditingStyle::None;
    // The cast relies on m_editingControl being given nothing but an EditingControl, as is done
    // below.
    auto* control = static_cast<EditingControl*>(m_editingControl.get());
    if (control && (!showControl || control->style() != m_editingStyle)) {
        m_editingControl->removeFromSuperview();
        m_editingControl.reset();
        control = nullptr;
    }
    std::string name = rowText();
    if (showControl) {
        if (!control) {
            auto made = make<EditingControl>(cg::Rect {}, m_editingStyle);
            // The cell owns the control and the control keeps this handler, so a strong pointer
            // here would form a cycle and neither would be freed.
            made->addTarget(
                this,
                [weak = weakSelf()](Control&) {
                    if (auto cell = weak.lock())
                        cell->editingControlTapped();
                },
                ControlEventTouchUpInside);
            m_editingControl = made;
            control = made.get();
            addSubview(m_editingControl);
        }
        std::string verb = localizedString(m_editingStyle == TableViewCellEditingStyle::Insert ? "Insert" : "Delete");
        // Set again on each pass, since a reused cell may show another row. For a row reading
        // "Milk" and the verb "Delete" it becomes "Delete Milk".
        control->setAccessibilityLabel(name.empty() ? verb : verb + " " + name);
        control->setConfirming(m_showingDeleteConfirmation);
        // As high as the row and wider than the disc needs, so touches near the disc count as
        // well; drawRect centres the disc in it.
        control->setFrame({ 4, 0, EditingIndent - 4, rect.height() });
        bringSubviewToFront(m_editingControl.get());
        contentLeft = EditingIndent;
    }
    if (m_showingDeleteConfirmation) {
        // Independent of m_editing: a swipe can ask for the button outside editing mode, where
        // there is no round control.
        if (!m_deleteConfirmation) {
            m_deleteConfirmation = make<DeleteConfirmationButton>(cg::Rect {});
            m_deleteConfirmation->addTarget(
                this,
                [weak = weakSelf()](Control&) {
                    if (auto cell = weak.lock())
                        cell->deleteConfirmationTapped();
                },
                ControlEventTouchUpInside);
            addSubview(m_deleteConfirmation);
        }
        cg::Size size = DeleteConfirmationButton::fittingSize(rect.height());
        m_deleteConfirmation->setFrame(
            { rect.width() - Margin - size.width, (rect.height() - size.height) / 2, size.width, size.height });
        m_deleteConfirmation->setNeedsDisplay();
        bringSubviewToFront(m_deleteConfirmation.get());
        // In a row 320 wide with a button 64 wide, the button starts at 246 and the content ends
        // at 241. Taking the minimum means the edge can move left but not right.
        contentRight = std::min(contentRight, rect.width() - Margin - size.width - Margin / 2);
    } else if (m_deleteConfirmation) {
        m_deleteConfirmation->removeFromSuperview();
        m_deleteConfirmation.reset();
    }
}

// Clears the state that belonged to the row shown before. Texts, image, accessory and editing
// style are kept, so whoever fills the cell again must set them. The Delete button's view goes in
// the next layout pass.
void TableViewCell::prepareForReuse()
{
    m_selected = false;
    m_highlighted = false;
    m_showingDeleteConfirmation = false;
    updateBackgrounds();
}

void TableViewCell::layoutSubviews()
{
    cg::Rect rect = bounds();
    if (m_backgroundView)
        m_backgroundView->setFrame(rect);
    if (m_selectedBackgroundView) {
        m_selectionClip->setFrame(rect);
        m_selectedBackgroundView->setFrame(selectedBackgroundFrame());
    }
    // A custom accessory view takes precedence over the built-in one.
    View* accessory = m_accessoryView ? m_accessoryView.get() : m_builtInAccessory.get();
    // Serves first as the content's right edge in the row's coordinates, and later, once the
    // content view is placed, as that view's width.
    double contentWidth = rect.width();
    // An editing row, and one whose deletion waits for confirmation, shows its editing controls in
    // place of the accessory.
    bool accessoryShown = !m_editing && !m_showingDeleteConfirmation;
    if (accessory) {
        // Only what the row hid itself is shown again.
        if (!accessoryShown && !accessory->isHidden()) {
            accessory->setHidden(true);
            // Remembers that the row did the hiding, so an accessory its owner had hidden
            // beforehand stays hidden when editing ends.
            m_accessoryHiddenForEditing = true;
        } else if (accessoryShown && m_accessoryHiddenForEditing) {
            accessory->setHidden(false);
            m_accessoryHiddenForEditing = false;
        }
        if (accessoryShown) {
            cg::Size size = accessory->bounds().size;
            // In a row 320 wide, an accessory 20 wide leaves 290 for the content, and one 50 wide
            // leaves 260.
            contentWidth = rect.width() - std::max(AccessoryWidth, size.width + Margin);
            accessory->setFrame(
                { rect.width() - Margin - size.width, (rect.height() - size.height) / 2, size.width, size.height });
            // The accessory is drawn over whatever else the row holds, as the row's own control.
            bringSubviewToFront(accessory);
        }
    }
    double contentLeft = 0;
    layoutEditingControls(rect, contentLeft, contentWidth);
    // Clamped at 0, since in a narrow row the controls on both sides can take more than the whole
    // width.
    m_contentView->setFrame({ contentLeft, 0, std::max(0.0, contentWidth - contentLeft), rect.height() });
    contentWidth = m_contentView->bounds().width();

    double height = rect.height();
    double x = Margin;
    if (auto image = m_imageView->image()) {
        cg::Size size = image->size();
        // The image keeps its own size and is centred; one taller than the row gets a negative y
        // and reaches past both edges.
        m_imageView->setFrame({ x, (height - size.height) / 2, size.width, size.height });
        x += size.width + Margin;
    } else {
        m_imageView->setFrame({});
    }
    // From here on the coordinates are the content view's own. At 320 wide without an image, x is
    // 10, right is 310 and width is 300; an image 29 wide moves x to 49 and leaves 261.
    double right = contentWidth - Margin;
    double width = std::max(0.0, right - x);
    switch (m_style) {
    case TableViewCellStyle::Default:
        m_textLabel->setFrame({ x, 0, width, height });
        break;
    case TableViewCellStyle::Value1: {
        // The detail is measured first and the title gets what remains. Of 300, a detail 80 wide
        // leaves the title at most 220, so a long title is cut before the detail is.
        double detailWidth = std::min(width, m_detailTextLabel->sizeThatFits({ width, height }).width);
        double textWidth = std::min(width - detailWidth, m_textLabel->sizeThatFits({ width, height }).width);
        m_textLabel->setFrame({ x, 0, std::max(0.0, textWidth), height });
        m_detailTextLabel->setFrame({ right - detailWidth, 0, detailWidth, height });
        break;
    }
    case TableViewCellStyle::Value2: {
        // The title column widens for a longer title, up to half the row, so the title shows whole.
        double titleWidth = std::max(Value2TitleWidth,
            std::min(std::ceil(m_textLabel->sizeThatFits({ width, height }).width), (right - Margin) / 2));
        m_textLabel->setFrame({ Margin, 0, titleWidth, height });
        // With right at 310, a title 40 wide keeps the column at 67, so the detail starts at 83
        // and is 227 wide. A title 200 wide is held to 150. Both labels are placed from Margin,
        // not from x, so an image does not shift them.
        m_detailTextLabel->setFrame(
            { Margin + titleWidth + 6, 0, std::max(0.0, right - Margin - titleWidth - 6), height });
        break;
    }
    case TableViewCellStyle::Subtitle: {
        // Without detail text the title takes the full height and is centred like a Default row.
        // With it, a row 44 high gives the title 2 to 22 and the detail 22 to 42.
        bool detail = !m_detailTextLabel->text().empty();
        m_textLabel->setFrame({ x, detail ? 2.0 : 0.0, width, detail ? height / 2 - 2 : height });
        m_detailTextLabel->setFrame({ x, height / 2, width, detail ? height / 2 - 2 : 0 });
        break;
    }
    }
}

} // namespace ui
