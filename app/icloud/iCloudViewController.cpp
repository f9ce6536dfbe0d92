/*
 * Runs the iCloud chooser: a fixed-size view laid over a window that checks whether iCloud can be
 * used, then lets the user pick how to take it up. showInWindow() adds the view and drives the
 * appearance callbacks by hand; viewDidAppear() fades it in and starts the availability check. One
 * button serves every stage through start(): it closes when iCloud is unavailable, reveals the
 * policy table on the first press, and hands the selected row to the store manager on the next.
 * Every way out goes through close(), which acts only while m_showing is set.
 */
#include "app/icloud/iCloudViewController.h"

#include "app/icloud/UbiquityStoreManager.h"
#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "dev/Device.h"
#include "dev/UbiquityContainer.h"
#include "model/SettingsKeys.h"
#include "ns/Bundle.h"
#include "ns/DispatchQueue.h"
#include "ns/OperationQueue.h"
#include "ns/UserDefaults.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SimpleControls.h"
#include "ui/SystemNotifications.h"
#include "ui/TableViewCell.h"
#include "ui/Window.h"

#include <cmath>

namespace {

// The image is looked up by name; title and description are localization keys, resolved when a
// cell is filled.
struct Policy {
    const char* image;
    const char* title;
    const char* description;
};
// The order matters: start() passes the selected row number unchanged as the option of
// useiCloudStoreWithOption(). Row 2 is therefore the one that removes the container's store first,
// and moving an entry would change what the user's choice does.
constexpr Policy kPolicies[] = {
    { "iCloudIcon1", "iCloudMigrationPolicyMerge", "iCloudMigrationPolicyMergeDescription" },
    { "iCloudIcon2", "iCloudMigrationPolicyServerTrump", "iCloudMigrationPolicyServerTrumpDescription" },
    { "iCloudIcon3", "iCloudMigrationPolicyLocalTrump", "iCloudMigrationPolicyLocalTrumpDescription" },
};

// A card row's shape: the first row rounds its top corners, the last its bottom ones.
class PolicyCardBackground : public ui::View {
public:
    static std::shared_ptr<PolicyCardBackground> create(const cg::Rect& frame, int row, bool chosen)
    {
        return ui::View::make<PolicyCardBackground>(frame, row, chosen);
    }

protected:
    // The constructor is protected, so ui::View needs friendship for its make() to build the card.
    friend class ui::View;
    PolicyCardBackground(const cg::Rect& frame, int row, bool chosen)
        : ui::View(frame)
        , m_row(row)
        , m_chosen(chosen)
    {
    }
    void drawRect(cg::Context& context, const cg::Rect&) override
    {
        // Insets only the sides: a cell 300 wide gets a card 280 wide, while the full height is
        // kept so that neighbouring rows join into one card.
        auto rect = bounds().insetBy(10, 0);
        // Row 2 counts as the last because kPolicies has three entries; a longer table would need
        // this test changed, or its card would round in the middle.
        unsigned corners = m_row == 0 ? (cg::RectCornerTopLeft | cg::RectCornerTopRight)
            : m_row == 2              ? (cg::RectCornerBottomLeft | cg::RectCornerBottomRight)
                                      : 0u;
        auto path = corners ? cg::Path::roundedRect(rect, 5, corners) : cg::Path::rect(rect);
        context.setFillColor(m_chosen ? cg::Color(230 / 255.0, 245 / 255.0, 253 / 255.0, 1) : cg::Color::white(1, 0.8));
        context.fillPath(path);
        // The border is stroked after the fill, which would otherwise cover the inner half of the
        // line.
        context.setStrokeColor(cg::Color::white(0.8));
        context.strokePath(path);
    }

public:
    std::string className() const override { return "iCloudPolicyCardBackground"; }

private:
    // Both values are fixed at construction, so a new selection shows only once willDisplayCell()
    // gives the row a new card.
    int m_row;
    bool m_chosen;
};

// Called when the closing fade ends, after a cancel as well as after a choice, so either one
// clears the first-use setting.
void writeClosedFlags()
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setBool(false, VeltraneSettingsFirstUseICloudKey);
    defaults.synchronize();
}

} // namespace

// The manager is held weakly: the chooser doesn't keep it alive, and start() and close() skip
// their calls to it once it is gone.
std::shared_ptr<iCloudViewController> iCloudViewController::create(std::weak_ptr<UbiquityStoreManager> manager)
{
    auto chooser = ui::ViewController::create<iCloudViewController>();
    chooser->m_manager = std::move(manager);
    return chooser;
}

iCloudViewController::~iCloudViewController() = default;

// The table shares its area with the introduction: it spans y 80 to 302, while the cloud image and
// the three labels lie between 100 and 300. Only one of the two sets is meant to be visible, which
// viewDidLoad() and start() arrange through alpha.
void iCloudViewController::loadView()
{
    ui::ViewController::loadView();
    view()->setFrame({ 0, 0, kWidth, kHeight });
    view()->setBackgroundColor(cg::Color::whiteColor());
    m_cloudImageView = ui::ImageView::create(cg::Rect { 110, 100, 100, 64 });
    m_cloudImageView->setImage(cg::Image::named("iCloudCloud"));
    m_cloudLabel = ui::Label::create({ 20, 170, 280, 30 });
    m_cloudLabel->setFont(cg::Font::boldSystemFont(18));
    m_cloudLabel->setTextAlignment(cg::TextAlignment::Center);
    m_tipsLabel = ui::Label::create({ 20, 200, 280, 56 });
    m_tipsLabel->setFont(cg::Font::systemFont(13));
    m_tipsLabel->setNumberOfLines(0);
    m_tipsLabel->setTextAlignment(cg::TextAlignment::Center);
    m_statusLabel = ui::Label::create({ 20, 256, 280, 44 });
    m_statusLabel->setFont(cg::Font::systemFont(13));
    m_statusLabel->setNumberOfLines(0);
    m_statusLabel->setTextAlignment(cg::TextAlignment::Center);
    m_statusLabel->setTextColor(cg::Color::white(0.4));
    m_tableView = ui::TableView::create({ 0, 80, kWidth, 222 });
    m_lineImageView = ui::ImageView::create(cg::Rect { 20, 308, 280, 1 });
    m_lineImageView->setBackgroundColor(cg::Color::white(0.85));
    m_cloudButton = ui::Button::create({ 60, 318, 200, 44 });
    m_cloudButton->setTitleColor(cg::Color(0, 122 / 255.0, 1, 1), ui::ControlStateNormal);
    m_cloudButton->setTitleColor(cg::Color::white(0.6), ui::ControlStateDisabled);
    m_cancelButton = ui::Button::create({ 8, 8, 80, 32 });
    m_cancelButton->setTitle(ns::localizedString("iCloudCancel"), ui::ControlStateNormal);
    m_cancelButton->setTitleColor(cg::Color(0, 122 / 255.0, 1, 1), ui::ControlStateNormal);
    m_cancelButton->setContentHorizontalAlignment(ui::ContentHorizontalAlignment::Left);
    m_activityIndicatorView = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::Gray);
    // 278 is the vertical middle of the status label (256 + 44 / 2). The two take turns: the label
    // stays hidden while the indicator spins.
    m_activityIndicatorView->setCenter({ kWidth / 2, 278 });
    for (auto subview : std::initializer_list<std::shared_ptr<ui::View>> { m_cloudImageView, m_cloudLabel, m_tipsLabel,
             m_statusLabel, m_tableView, m_lineImageView, m_cloudButton, m_activityIndicatorView, m_cancelButton })
        view()->addSubview(subview);
}

// The button and observer callbacks capture a weak pointer, because the controller holds the
// buttons and a strong capture would keep both alive in a cycle.
void iCloudViewController::viewDidLoad()
{
    auto self = std::static_pointer_cast<iCloudViewController>(shared_from_this());
    std::weak_ptr<iCloudViewController> weak = self;
    m_cloudLabel->setAlpha(1);
    // Alpha 0 is also state: start() reads it to tell the first press from the one that confirms a
    // policy.
    m_tableView->setAlpha(0);
    m_tableView->setSeparatorStyle(ui::TableViewSeparatorStyle::None);
    m_tableView->setBackgroundColor(cg::Color::clear());
    m_tableView->setDataSource(self);
    m_tableView->setTableDelegate(self);
    m_cloudButton->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->start();
        },
        ui::ControlEventTouchUpInside);
    m_cancelButton->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto strong = weak.lock())
                strong->close(true);
        },
        ui::ControlEventTouchUpInside);
    m_backgroudView = ui::View::create();
    m_backgroudView->setBackgroundColor(cg::Color::black());
    m_backgroudView->setAlpha(0.5);
    m_statusBarObserver
        = ns::NotificationCenter::defaultCenter().addObserver(ui::UIApplicationDidChangeStatusBarFrameNotification, {},
            ns::OperationQueue::main(), [weak](const ns::Notification&) {
                if (auto strong = weak.lock())
                    strong->rotateToStatusBar();
            });
}

// Without a window nothing changes, and m_showing stays as it was.
void iCloudViewController::showInWindow(const std::shared_ptr<ui::Window>& window)
{
    if (!window)
        return;
    m_showing = true;
    view()->removeFromSuperview();
    window->addSubview(view());
    // The view is added straight to the window rather than presented, so the appearance callbacks
    // are triggered here. This must follow addSubview(), since viewDidAppear() looks up the view's
    // window to place the dimming and centre the chooser.
    beginAppearanceTransition(true, false);
    endAppearanceTransition();
}

// Both views start transparent so that viewDidAppear() has something to fade in. The visible
// setting written here is cleared again by viewWillDisappear().
void iCloudViewController::viewWillAppear(bool)
{
    view()->setAlpha(0);
    m_backgroudView->setAlpha(0);
    ns::UserDefaults::standardUserDefaults().setBool(true, iCloudViewVisibleKey);
}

void iCloudViewController::viewDidAppear(bool)
{
    auto window = view()->window();
    if (!m_placed && window) {
        m_placed = true;
        m_backgroudView->setFrame(window->bounds());
        // The dimming goes directly below the chooser's view, so it darkens the rest of the window
        // but not the chooser.
        window->insertSubviewBelow(m_backgroudView, view().get());
    }
    if (window) {
        view()->setBounds({ 0, 0, kWidth, kHeight });
        auto bounds = window->bounds();
        view()->setCenter({ bounds.midX(), bounds.midY() });
    }
    rotateToStatusBar();
    auto chooserView = view();
    auto dimming = m_backgroudView;
    ui::View::animate(kFadeDuration, [chooserView, dimming] {
        chooserView->setAlpha(1);
        dimming->setAlpha(0.5);
    });
    checkAvailability();
}

// Reached through beginAppearanceTransition() in close(), so the setting is cleared as the
// fade-out starts, not when the view has gone.
void iCloudViewController::viewWillDisappear(bool)
{
    ns::UserDefaults::standardUserDefaults().setBool(false, iCloudViewVisibleKey);
}

void iCloudViewController::rotateToStatusBar()
{
    // The window is laid out the way the screen is seen after every turn, so the chooser stays
    // upright and only moves back to the middle of the window and its dimming covers it whole.
    view()->setTransform(cg::AffineTransform::identity());
    auto window = view()->window();
    // The status bar notification can arrive while the view is in no window; there is then nothing
    // to centre in.
    if (!window)
        return;
    // For example, a window that turns from 320 by 568 to 568 by 320 moves the chooser's centre
    // from (160, 284) to (284, 160).
    auto bounds = window->bounds();
    view()->setCenter({ bounds.midX(), bounds.midY() });
    if (m_backgroudView->superview() == window)
        m_backgroudView->setFrame(bounds);
}

// Chooses the check by system version, read from the first three characters: "7.1.2" gives 7.1,
// and "10.3" gives "10.", read as 10. The leading "0" makes an empty version read as 0 instead of
// making std::stod throw. Both ways end in applyAvailability().
void iCloudViewController::checkAvailability()
{
    m_activityIndicatorView->startAnimating();
    // Disabled until the answer is in; a press before that would find m_canUseiCloud still false
    // and close the chooser.
    m_cloudButton->setEnabled(false);
    m_cloudButton->setTitle(ns::localizedString("iCloudCheckAvailability"), ui::ControlStateNormal);
    m_statusLabel->setHidden(true);
    // Set while hidden: applyAvailability() shows this text if iCloud is available and replaces it
    // if not.
    m_statusLabel->setText(ns::localizedString("iCloudTips"));
    m_cloudLabel->setText(ns::localizedString("Start using iCloud"));
    m_tipsLabel->setText(ns::localizedString("Start using iCloud Tips"));
    // Systems that offer the identity token answer at once; older ones ask for the container, which
    // may take a while, off the main thread.
    if (std::stod("0" + dev::Device::current().systemVersion().substr(0, 3)) >= 6.0) {
        applyAvailability(dev::UbiquityContainer::ubiquityIdentityToken().has_value());
        return;
    }
    std::weak_ptr<iCloudViewController> weak = std::static_pointer_cast<iCloudViewController>(shared_from_this());
    // The queue is static, so all choosers share it and their container lookups run one after
    // another.
    static auto queue = ns::DispatchQueue::createSerial("iCloudAvalibility");
    queue->async([weak] {
        bool available = dev::UbiquityContainer::URLForUbiquityContainerIdentifier().has_value();
        // Views are touched only on the main queue, so just the flag is carried back. If the
        // chooser has been destroyed meanwhile, the answer is dropped.
        ns::DispatchQueue::main()->async([weak, available] {
            if (auto strong = weak.lock())
                strong->applyAvailability(available);
        });
    });
}

void iCloudViewController::applyAvailability(bool available)
{
    m_activityIndicatorView->stopAnimating();
    // Enabled for both answers: when iCloud is unavailable the button serves to close the chooser,
    // through the first test in start().
    m_cloudButton->setEnabled(true);
    if (available) {
        m_canUseiCloud = true;
        m_cloudButton->setTitle(ns::localizedString("iCloudStart"), ui::ControlStateNormal);
    } else {
        m_statusLabel->setText(ns::localizedString("iCloudUnavailable"));
        m_cloudButton->setTitle(ns::localizedString("iCloudUnavailableConfirm"), ui::ControlStateNormal);
    }
    m_statusLabel->setHidden(false);
}

// The button's single action, decided by state: close if iCloud can't be used, reveal the policies
// if the table is still transparent, otherwise confirm the selected row.
void iCloudViewController::start()
{
    if (!m_canUseiCloud) {
        close(true);
        return;
    }
    if (m_tableView->alpha() == 0) {
        // The first policy is preselected, so pressing again without tapping a row passes option
        // 0.
        m_selectedIndex = 0;
        m_tableView->reloadData();
        auto move = [](const std::shared_ptr<ui::View>& moved, double dy) {
            auto frame = moved->frame();
            moved->setFrame({ frame.x(), frame.y() + dy, frame.width(), frame.height() });
        };
        auto self = std::static_pointer_cast<iCloudViewController>(shared_from_this());
        ui::View::animate(0.5, [self, move] {
            // Makes room for the table: the image goes from y 100 to 10 and so ends at 74, above
            // the table's top at 80. The line moves from 308 to 343 and the button from 318 to
            // 353, both below its end at 302.
            move(self->m_cloudImageView, -90);
            move(self->m_cloudButton, 35);
            move(self->m_lineImageView, 35);
            self->m_cloudLabel->setAlpha(0);
            self->m_tipsLabel->setAlpha(0);
            self->m_statusLabel->setAlpha(0);
            self->m_tableView->setAlpha(1);
        });
        return;
    }
    int option = m_selectedIndex;
    // Closes without cancelling, since a cancel would report false to the manager just before it
    // is asked to switch.
    close(false);
    if (auto manager = m_manager.lock())
        manager->useiCloudStoreWithOption(option);
}

// Cancelling tells the manager that no switch happens; otherwise the caller goes on to start one.
// The m_showing test makes a second press during the fade do nothing, so the manager is told once
// and the transition begins once.
void iCloudViewController::close(bool cancelling)
{
    if (!m_showing)
        return;
    m_showing = false;
    if (cancelling) {
        if (auto manager = m_manager.lock())
            manager->didSwitchToiCloud(false);
    }
    beginAppearanceTransition(false, true);
    // The completion block holds the controller strongly, so it lives until the views are removed
    // and the transition begun above is ended, even if its owner lets go of it during the fade.
    auto self = std::static_pointer_cast<iCloudViewController>(shared_from_this());
    auto chooserView = view();
    auto dimming = m_backgroudView;
    ui::View::animate(
        kFadeDuration,
        [chooserView, dimming] {
            chooserView->setAlpha(0);
            dimming->setAlpha(0);
        },
        [self, chooserView, dimming](bool) {
            // Removal waits for the end of the fade; done earlier, the views would vanish at once.
            chooserView->removeFromSuperview();
            dimming->removeFromSuperview();
            self->endAppearanceTransition();
            writeClosedFlags();
        });
}

// Cells are reused, so everything that depends on the row is set each time, including the absence
// of a checkmark; otherwise a recycled cell could show another row's state.
std::shared_ptr<ui::TableViewCell> iCloudViewController::cellForRow(ui::TableView& table, ui::IndexPath path)
{
    auto cell = table.dequeueReusableCell("CellIdentifier");
    if (!cell)
        cell = ui::TableViewCell::create(ui::TableViewCellStyle::Subtitle, "CellIdentifier");
    // The clamp keeps the index inside kPolicies: a row of 5 would show the last policy rather
    // than read past the array.
    auto& policy = kPolicies[std::clamp(path.row, 0, 2)];
    cell->imageView()->setImage(cg::Image::named(policy.image));
    cell->textLabel()->setText(ns::localizedString(policy.title));
    cell->setAccessibilityLabel(cell->textLabel()->text());
    cell->textLabel()->setFont(cg::Font::boldSystemFont(14));
    cell->textLabel()->setBackgroundColor(cg::Color::clear());
    cell->detailTextLabel()->setText(ns::localizedString(policy.description));
    cell->detailTextLabel()->setFont(cg::Font::systemFont(12));
    cell->detailTextLabel()->setNumberOfLines(2);
    cell->detailTextLabel()->setBackgroundColor(cg::Color::clear());
    cell->setBackgroundColor(cg::Color::whiteColor());
    cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
    cell->setAccessoryType(
        path.row == m_selectedIndex ? ui::TableViewCellAccessory::Checkmark : ui::TableViewCellAccessory::None);
    return cell;
}

void iCloudViewController::willDisplayCell(ui::TableView& table, ui::TableViewCell& cell, ui::IndexPath path)
{
    if (&table != m_tableView.get())
        return;
    // Replaces the white set in cellForRow(), which would show around the rounded corners and
    // behind the translucent card.
    cell.setBackgroundColor(cg::Color::clear());
    cell.setBackgroundView(PolicyCardBackground::create(cell.bounds(), path.row, path.row == m_selectedIndex));
    // A clear view keeps a tapped row from being highlighted; the checkmark and the card's colour
    // show the choice instead.
    auto selected = ui::View::create(cell.bounds());
    selected->setBackgroundColor(cg::Color::clear());
    cell.setSelectedBackgroundView(selected);
}

// Only records the choice; the manager hears of it when start() confirms. Reloading everything
// updates both the row that lost the checkmark and the one that gained it.
void iCloudViewController::didSelectRow(ui::TableView& table, ui::IndexPath path)
{
    m_selectedIndex = path.row;
    table.reloadData();
}
