/*
 * Builds a form row with a text field beside the standard label and image. didCreate makes the
 * field, hands it the delegate kept by the constructor and passes it to setTextField, which owns
 * swapping one field for another. layoutSubviews lets the base cell place its parts and then
 * overrides the label, field and image frames, so changes of text or field ask for a new layout.
 * The selection and reuse overrides call the base class first and then adjust the field, skipping
 * it when there is none.
 */
#include "screens/widgets/EditTableViewCell.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Window.h"

namespace {

// A picture that can't be found yields an image view made with a null image, so callers get a view
// either way.
std::shared_ptr<ui::ImageView> stretched(const char* name, int left, int top)
{
    auto image = cg::Image::named(name);
    return ui::ImageView::create(image ? image->stretchableImage(left, top) : nullptr);
}

} // namespace

std::shared_ptr<EditTableViewCell> EditTableViewCell::create(
    ui::TableViewCellStyle, std::string reuseIdentifier, std::weak_ptr<ui::TextFieldDelegate> delegate)
{
    return make<EditTableViewCell>(std::move(reuseIdentifier), std::move(delegate));
}

EditTableViewCell::EditTableViewCell(std::string reuseIdentifier, std::weak_ptr<ui::TextFieldDelegate> delegate)
    : TableViewCell(ui::TableViewCellStyle::Value1, std::move(reuseIdentifier))
    , m_delegate(std::move(delegate))
{
}

void EditTableViewCell::didCreate()
{
    TableViewCell::didCreate();
    bool pad = dev::Device::current().isPad();
    auto field = ui::TextField::create();
    field->setContentVerticalAlignment(ui::ContentVerticalAlignment::Center);
    field->setFont(cg::Font::systemFont(pad ? 16 : 14));
    field->setTextColor(darkTextColor());
    field->setBackgroundColor(cg::Color::clear());
    field->setAutocorrection(false);
    field->setAutocapitalization(false);
    field->setClearButtonMode(ui::TextFieldViewMode::WhileEditing);
    field->setDelegate(m_delegate);
    setTextField(field);
    contentView()->setBackgroundColor(cg::Color::clear());
    setBackgroundView(stretched("BackgroundTestTableAddList", 80, 10));
    setSelectedBackgroundView(stretched("ButtonEditViewCellHighlighted", 8, 8));
}

void EditTableViewCell::setTextField(std::shared_ptr<ui::TextField> field)
{
    // The old field leaves the view tree before its pointer is replaced; otherwise both fields
    // would stay on the row. A null argument leaves the row without a field.
    if (m_textField)
        m_textField->removeFromSuperview();
    m_textField = std::move(field);
    if (m_textField)
        addSubview(m_textField);
    setNeedsLayout();
}

void EditTableViewCell::setLabelText(const std::string& label, const std::string& placeholder)
{
    textLabel()->setText(label);
    if (m_textField)
        m_textField->setPlaceholder(placeholder);
    setNeedsLayout();
    // The label's width depends on whether its text is empty, so the layout is settled here and
    // callers can read final frames on return.
    layoutIfNeeded();
}

void EditTableViewCell::layoutSubviews()
{
    // The base layout must come first, since the code below keeps its y positions and heights and
    // replaces the rest. On a phone with a content width of 320 the field starts at 70 and is 320
    // - 70 - 10 = 240 wide.
    TableViewCell::layoutSubviews();
    bool pad = dev::Device::current().isPad();
    double width = contentView()->frame().width();
    cg::Rect label = textLabel()->frame();
    textLabel()->setFrame({ label.x(), label.y(), textLabel()->text().empty() ? 38.0 : 60.0, label.height() });
    textLabel()->setBackgroundColor(cg::Color::clear());
    if (m_textField) {
        double x = pad ? 80 : 70;
        m_textField->setFrame({ x, pad ? 14.0 : 12.0, width - x - 10, 21 });
        m_textField->setBackgroundColor(cg::Color::clear());
    }
    cg::Rect image = imageView()->frame();
    imageView()->setFrame({ pad ? 10.0 : 20.0, image.y(), image.width(), image.height() });
}

void EditTableViewCell::setSelected(bool selected, bool animated)
{
    TableViewCell::setSelected(selected, animated);
    if (m_textField)
        m_textField->setTextColor(selected ? cg::Color::black() : darkTextColor());
}

void EditTableViewCell::beginEditingOnScreen(
    const std::shared_ptr<ui::View>& form, const std::function<std::shared_ptr<ui::TextField>()>& field)
{
    if (!form)
        return;
    if (auto window = form->window())
        window->layoutIfNeeded();
    else
        form->layoutIfNeeded();
    // The field is looked up only after the layout above, because that layout may have given the
    // row another cell. A null answer leaves the keyboard alone.
    if (auto shown = field())
        shown->becomeFirstResponder();
}

void EditTableViewCell::prepareForReuse()
{
    TableViewCell::prepareForReuse();
    if (m_textField) {
        m_textField->resignFirstResponder();
        m_textField->setText({});
    }
}
