/*
 * Shows a composer's fields as a column of rows and turns its Cancel and Send buttons into
 * perform() calls. After construction, setUpComposer() enters the composer in a process-wide list,
 * installs the buttons and calls contentChanged(), which takes rows() from the subclass and has
 * the content controller rebuild its views. visibleComposer() later searches the same list,
 * relying on the finished flag that the subclass sets through markFinished().
 */
#include "dev/ComposeViewController.h"

#include "dev/Device.h"
#include "dev/MailMessage.h"
#include "ui/Label.h"
#include "ui/LocalizedStrings.h"
#include "ui/Screen.h"
#include "ui/TextField.h"

#include <algorithm>

namespace dev {

namespace {

    // Composers of this process in the order they were made; finished and released ones drop out.
    std::vector<std::weak_ptr<ComposeViewController>>& composers()
    {
        static std::vector<std::weak_ptr<ComposeViewController>> list;
        return list;
    }

    // The screen under a composer's bar: one label per field, the last (the body) taking the rest.
    class ComposeContentController final : public ui::ViewController {
    public:
        void setRows(std::vector<ComposeViewController::Row> rows)
        {
            m_rows = std::move(rows);
            // Rows may arrive before the view exists; they are then only stored, and viewDidLoad()
            // lays them out.
            if (isViewLoaded())
                layOut();
        }

    protected:
        void viewDidLoad() override
        {
            view()->setBackgroundColor(cg::Color::whiteColor());
            layOut();
        }

    private:
        void layOut()
        {
            auto& root = view();
            // Rebuilds from scratch: m_labels holds the separator lines and the body as well as
            // the labels, so whatever the previous pass added leaves the screen.
            for (auto& label : m_labels)
                label->removeFromSuperview();
            m_labels.clear();
            double width = root->bounds().size.width;
            double y = 0;
            for (size_t index = 0; index < m_rows.size(); ++index) {
                bool last = index + 1 == m_rows.size();
                auto& row = m_rows[index];
                // Rows are 44 points high and the last takes what is left, but never under 44.
                // With four rows in a view 480 high, the body starts at 132 and gets 348.
                double height = last ? std::max(44.0, root->bounds().size.height - y) : 44;
                std::shared_ptr<ui::View> shown;
                if (last) {
                    // The body: a read-only text from the top, as long as it is.
                    auto body = ui::TextView::create({ 10, y, width - 20, height });
                    body->setEditable(false);
                    body->setFont(cg::Font::systemFont(15));
                    body->setText(row.text);
                    body->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
                    shown = body;
                } else {
                    auto label = ui::Label::create({ 15, y, width - 30, height });
                    label->setText(row.label + " " + row.text);
                    label->setFont(cg::Font::systemFont(15));
                    label->setTextColor(cg::Color::white(0.3));
                    label->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
                    shown = label;
                }
                root->addSubview(shown);
                m_labels.push_back(shown);
                if (!last) {
                    // The hairline sits inside the bottom of its row (43.5 to 44 for the first)
                    // and runs from the text's left edge to the right edge of the view.
                    auto line = ui::View::create({ 15, y + height - 0.5, width - 15, 0.5 });
                    line->setBackgroundColor(cg::Color::white(0.8));
                    line->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
                    root->addSubview(line);
                    m_labels.push_back(line);
                }
                y += height;
            }
        }

        std::vector<ComposeViewController::Row> m_rows;
        std::vector<std::shared_ptr<ui::View>> m_labels;
    };

} // namespace

ComposeViewController::ComposeViewController(std::shared_ptr<ui::ViewController> content)
    : ui::NavigationController(content ? content : ui::ViewController::create<ComposeContentController>())
{
    m_content = childViewControllers().empty() ? nullptr : childViewControllers().front();
}

void ComposeViewController::setUpComposer(const std::string& title)
{
    auto& list = composers();
    std::erase_if(list, [](auto& weak) { return weak.expired(); });
    // shared_from_this() needs a shared_ptr that already owns the composer, and contentChanged()
    // below calls the pure virtual rows(); neither would work from this class's constructor.
    auto self = std::static_pointer_cast<ComposeViewController>(shared_from_this());
    list.push_back(self);
    auto content = topViewController();
    if (!content)
        return;
    m_content = content;
    content->setTitle(title);
    // The buttons' handlers hold the composer weakly. It owns the content screen that carries
    // them, so a strong pointer would form a cycle and the composer would never be released.
    std::weak_ptr<ComposeViewController> weak = self;
    auto act = [weak](ComposeAction action) {
        return [weak, action](ui::BarButtonItem&) {
            if (auto composer = weak.lock())
                (void)composer->perform(action);
        };
    };
    content->navigationItem().rawSetBarButtonItem(true,
        ui::BarButtonItem::withTitle(
            ui::localizedString("Cancel"), ui::BarButtonItemStyle::Plain, act(ComposeAction::Cancel)));
    content->navigationItem().rawSetBarButtonItem(false,
        ui::BarButtonItem::withTitle(
            ui::localizedString("Send"), ui::BarButtonItemStyle::Done, act(ComposeAction::Send)));
    contentChanged();
}

void ComposeViewController::contentChanged()
{
    // The cast succeeds only for the built-in row screen; a content controller passed to the
    // constructor gets no rows from here.
    if (auto content = std::dynamic_pointer_cast<ComposeContentController>(m_content))
        content->setRows(rows());
}

std::shared_ptr<ComposeViewController> ComposeViewController::visibleComposer()
{
    auto& list = composers();
    // Newest first, so of two open composers the later one wins. Finished composers can still be
    // in the list, as can ones not presented, hence the checks.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto composer = it->lock();
        if (composer && !composer->isFinished() && composer->presentingViewController())
            return composer;
    }
    return nullptr;
}

ns::ErrorOr<void> ComposeViewController::checkOpen() const
{
    if (m_finished)
        return ns::Error::withDescription("ComposeErrorDomain", 1, "the composer has finished already");
    return {};
}

std::string deviceSenderAddress()
{
    auto name = Device::current().name();
    // Plain means ASCII letters, digits and spaces. An apostrophe or any byte of a non-ASCII UTF-8
    // character sends the whole name through header encoding, while an empty name leaves the
    // address alone.
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
    });
    auto shown = plain || name.empty() ? name : MailMessage::encodeHeaderText(name, MailMessage::Encoding::Always);
    return (shown.empty() ? std::string() : shown + " ") + "<owner@device.invalid>";
}

} // namespace dev
