/*
 * Draws a promotional list of applications as rows or, in style 2, as a two-column grid, with a
 * scrolling strip below for those already installed. buildAppsWithStyle drives it: it stores the
 * style, loads and splits the feed, then lays out views from heights computed out of the style and
 * the resulting lists, so that order matters. Buttons carry list indexes as tags, and a tap leads
 * to an in-app store sheet or, failing that, to an alert that opens the stored link. Taps, the
 * loading button and the alert share m_curLink, while m_isLoadingStore keeps a second sheet from
 * being presented over the first.
 */
#include "screens/more/HonoredApps.h"

#include "cg/Font.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/CacheManager.h"
#include "kit/QVAppUtils.h"
#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/info/SinglePhotoViewCell.h"
#include "screens/more/QVMoreContentView.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/ScrollView.h"
#include "ui/SimpleControls.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"

#include <cmath>

namespace {

// Size of the floating loading button, used both to create it and to centre it on a cell. Its
// spinner (x 5 to 25) and label (x 30 to 150) are placed by hand to fit this size.
constexpr double kLoadingWidth = 160;
constexpr double kLoadingHeight = 30;

// A field that gives no string reads as empty, so callers test for empty instead of handling a
// missing key.
std::string text(const ns::Value& app, const char* key) { return morefeed::string(app[key]).value_or(std::string()); }

// A picture whose download starts at once, its spinner centred.
std::shared_ptr<SinglePhotoViewCell> iconCell(const cg::Rect& frame, const std::string& url)
{
    auto icon = SinglePhotoViewCell::create(frame);
    icon->setIsClipsToBounds(true);
    icon->setBackgroundColor(cg::Color::clear());
    // The spinner is 20 points square: in a 110 by 110 picture it sits at 45, 45.
    icon->resetActivity({ (frame.width() - 20) / 2, (frame.height() - 20) / 2, 20, 20 });
    icon->startDownload(url);
    return icon;
}

} // namespace

HonoredApps::~HonoredApps()
{
    // A store sheet this view opened goes with it.
    if (m_isLoadingStore)
        GoodiesBanner::dismissVisibleStoreSheet();
}

// Installed here means that something on the device can open the entry's scheme. An entry without
// one counts as not installed, so it stays among the applications on offer. When m_canOpen is set,
// it answers in place of the router.
bool HonoredApps::isAppInstalledWithScheme(const ns::Value& scheme) const
{
    auto url = morefeed::string(scheme);
    if (!url || url->empty())
        return false;
    return m_canOpen ? m_canOpen(*url) : ui::URLRouter::shared().canOpenURL(*url);
}

// Filters the feed while keeping its order: 2 gives entries not installed, 3 those installed and
// not promoted, 4 the promoted ones, and another number gives every dictionary. An installed
// promoted entry is in neither list 2 nor list 3, so it is not shown in either section.
ns::Array HonoredApps::buildAppsList(const ns::Array& apps, int displayType) const
{
    ns::Array list;
    for (auto& app : apps) {
        if (!app.isDictionary())
            continue;
        bool promote = morefeed::flag(app["isPromote"]);
        bool installed = isAppInstalledWithScheme(app["schemes"]);
        bool keep = true;
        switch (displayType) {
        case 2:
            keep = !installed;
            break;
        case 3:
            keep = installed && !promote;
            break;
        case 4:
            keep = promote;
            break;
        default:
            break;
        }
        if (keep)
            list.push_back(app);
    }
    return list;
}

// Refreshes both lists and the all-collected flag from one feed. On an empty feed it returns false
// and leaves the earlier lists and flag as they were.
bool HonoredApps::isloadAppsList()
{
    ns::Array apps;
    // A source that is set replaces the cache entirely: if it returns nothing, the cache is not
    // tried.
    if (m_source) {
        apps = m_source();
    } else {
        auto cached = GoodiesBanner::getGoodiesExistAtPotition("apps");
        if (cached.isArray())
            apps = cached.array();
    }
    if (apps.empty())
        return false;
    m_appsList = buildAppsList(apps, 2);
    m_myAppsList = buildAppsList(apps, 3);
    size_t promotions = buildAppsList(apps, 4).size();
    // Entries that are not dictionaries are left out of the count because buildAppsList drops them
    // too; otherwise the comparison below could not match.
    size_t entries = 0;
    for (auto& app : apps)
        entries += app.isDictionary();
    // Promoted entries do not count towards completion. With 6 entries of which 2 are promoted,
    // the flag is set once the other 4 are installed, even if a promoted one is not. At least one
    // installed entry is required, so a feed of promotions alone does not set it.
    m_isAllCollected = !m_myAppsList.empty() && m_myAppsList.size() == entries - promotions;
    return true;
}

double HonoredApps::getTitleHeight() const { return m_style == 2 ? 50 : 30; }

// Height of the upper section without its title. The all-collected picture replaces the cells and
// takes a fixed 120; otherwise 5 applications need 3 grid rows, 330 points, or 5 list rows, 325
// points. The factors must match the cell sizes in getAppItemFrameAtIndex.
double HonoredApps::getHonoredAppsViewHeight() const
{
    if (m_isAllCollected)
        return 120;
    if (m_style == 2)
        return 110 * std::ceil(m_appsList.size() / 2.0);
    return 65.0 * m_appsList.size();
}

double HonoredApps::getMyAppsViewHeight() const
{
    if (m_myAppsList.empty())
        return 0;
    // In the grid this is the 50 point title plus the 110 point icons.
    return m_style == 2 ? 160 : 110;
}

// Total height of the content, valid only after a build has set the style and lists. A grid of 5
// applications with a strip below takes 330 + 160 + 50 = 540. With nothing on offer and the flag
// unset it is 0, title included.
double HonoredApps::getViewHeight() const
{
    if (m_appsList.empty() && !m_isAllCollected)
        return 0;
    return getHonoredAppsViewHeight() + getMyAppsViewHeight() + getTitleHeight();
}

// Frame of a cell inside m_appsView, so the title height is not part of it. In a grid 768 wide,
// index 3 gives column 1 and row ceil(4 / 2) - 1 = 1, that is x 384, y 110; index 2 shares that
// row at x 0.
cg::Rect HonoredApps::getAppItemFrameAtIndex(size_t index) const
{
    double width = bounds().size.width;
    if (m_style == 2) {
        double half = std::ceil(width / 2);
        double row = std::ceil((index + 1) / 2.0) - 1;
        return { index % 2 ? half : 0, row * 110, half, 110 };
    }
    return { 0, 65.0 * index, width, 65 };
}

std::string HonoredApps::iconURL(const ns::Value& app) const
{
    // The grid picture is used only if its double-size address is present; an entry with just
    // "icon_grid" falls back to the ordinary pair.
    if (m_style == 2 && !text(app, "icon_grid_2x").empty())
        return CacheManager::retinaURL(text(app, "icon_grid_2x"), text(app, "icon_grid"));
    return CacheManager::retinaURL(text(app, "icon_2x"), text(app, "icon"));
}

std::shared_ptr<ui::Label> HonoredApps::buildTitleWithFrame(const cg::Rect& frame, const std::string& text) const
{
    auto label = ui::Label::create(frame);
    label->setTextColor(cg::Color(0.5, 0.5, 0.5));
    label->setFont(cg::Font::boldSystemFont(m_style == 2 ? 16 : 13));
    label->setShadowColor(cg::Color::white(1));
    label->setShadowOffset({ 0, 1 });
    label->setTextAlignment(cg::TextAlignment::Left);
    label->setBackgroundColor(cg::Color::clear());
    label->setText(text);
    return label;
}

// Makes an invisible button over an item and routes its tap to a member function, with the list
// index in the tag. This object must already be held by a shared_ptr, because shared_from_this
// needs an owner.
std::shared_ptr<ui::Button> HonoredApps::tapButton(
    const cg::Rect& frame, int tag, void (HonoredApps::*action)(ui::Control&))
{
    auto button = ui::Button::create(frame);
    button->setTag(tag);
    // The button lives inside this view, so a strong pointer in its handler would form a cycle and
    // keep the view from being released.
    std::weak_ptr<HonoredApps> weak = std::static_pointer_cast<HonoredApps>(shared_from_this());
    button->addTarget(
        this,
        [weak, action](ui::Control& sender) {
            if (auto self = weak.lock())
                ((*self).*action)(sender);
        },
        ui::ControlEventTouchUpInside);
    return button;
}

// Builds one cell of the upper section at the place its index gives. Subviews are added back to
// front, and the tap button goes last so that it lies over the picture, texts, price and badge.
void HonoredApps::buildAppItem(const ns::Value& app, size_t index)
{
    auto frame = getAppItemFrameAtIndex(index);
    auto cell = ui::View::create(frame);
    if (auto pattern = cg::Image::named("HABackgroundAppCell"))
        cell->setBackgroundColor(cg::Color::pattern(pattern));
    double cw = frame.size.width;
    double ch = frame.size.height;
    bool grid = m_style == 2;
    // Only left-column cells, the even indexes, draw the divider at their right edge.
    if (grid && index % 2 == 0) {
        auto border = ui::ImageView::create(cg::Rect { cw - 2, 0, 2, ch });
        border->setImage(cg::Image::named("HABackgroundAppCellBorder"));
        cell->addSubview(border);
    }
    cell->addSubview(iconCell(grid ? cg::Rect { 0, 0, 110, 110 } : cg::Rect { 5, 0, 67, 67 }, iconURL(app)));
    auto name = ui::Label::create(grid ? cg::Rect { 105, 15, cw, 20 } : cg::Rect { 75, 10, cw - 140, 15 });
    name->setFont(cg::Font::boldSystemFont(grid ? 15 : 14));
    name->setTextColor(cg::Color::black());
    name->setShadowColor(cg::Color::whiteColor());
    name->setShadowOffset({ 0, 1 });
    name->setBackgroundColor(cg::Color::clear());
    name->setText(text(app, "name"));
    cell->addSubview(name);
    auto description = ui::Label::create(grid ? cg::Rect { 105, 35, cw - 190, 50 } : cg::Rect { 75, 22, cw - 140, 40 });
    description->setFont(cg::Font::systemFont(grid ? 14 : 13));
    description->setTextColor(cg::Color(0.5, 0.5, 0.5));
    description->setShadowColor(cg::Color::whiteColor());
    description->setShadowOffset({ 0, 1 });
    description->setBackgroundColor(cg::Color::clear());
    description->setNumberOfLines(3);
    description->setBaselineAdjustment(ui::BaselineAdjustment::None);
    description->setText(text(app, "desc"));
    cell->addSubview(description);
    bool pad = dev::Device::current().isPad();
    auto price = ui::Button::create(
        grid ? cg::Rect { cw - 80, 40, 60, 30 } : cg::Rect { pad ? cw - 60 : cw - 55, 20, 45, 24 });
    if (auto picture = cg::Image::named("HAButtonDownload"))
        price->setBackgroundImage(picture->stretchableImage(5, 5), ui::ControlStateNormal);
    auto priceText = text(app, "price");
    price->setTitle(priceText.empty() ? std::string("FREE") : priceText, ui::ControlStateNormal);
    price->setTitleColor(cg::Color(0.5, 0.5, 0.5), ui::ControlStateNormal);
    price->setTitleShadowColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    price->titleLabel()->setFont(cg::Font::fontWithName("HelveticaNeue-Bold", grid ? 15 : 12));
    cell->addSubview(price);
    // One badge at most, and the first match wins: an entry that is both limited free and new
    // shows the limited free badge.
    const char* badge = morefeed::flag(app["is_promote"]) ? "HAIconAppBadgePromote"
        : morefeed::flag(app["is_limit_free"])            ? "HAIconAppBadgeLimitFree"
        : morefeed::flag(app["is_new"])                   ? "HAIconAppBadgeNew"
                                                          : nullptr;
    if (badge) {
        auto badgeView = ui::ImageView::create(cg::Rect { cw - 46, -2, 48, 48 });
        badgeView->setImage(cg::Image::named(badge));
        cell->addSubview(badgeView);
    }
    // The whole cell is the tap area, over the price too; it speaks the application's name.
    auto tap = tapButton({ 0, 0, cw, ch }, int(index), &HonoredApps::performAppStore);
    tap->setAccessibilityLabel(text(app, "name"));
    cell->addSubview(tap);
    // New cells go behind the earlier ones. The badge reaches 2 points past the cell's right edge
    // (cw - 46 + 48), and this order keeps the right-hand neighbour from covering that part.
    m_appsView->insertSubview(cell, 0);
}

// Rebuilds the view for a style and may be called repeatedly. The title and upper section are
// discarded and made anew, while the strip of installed applications is kept and refilled, or
// hidden when its list is empty.
void HonoredApps::buildAppsWithStyle(int style)
{
    // Set before anything else, since the title height, cell frames, icon choice and fonts below
    // all read m_style.
    m_style = style;
    if (m_appsView) {
        // The loading button, if shown, leaves the screen with its parent here; m_storeLoadingView
        // still holds it, and the next store tap attaches it to the new section.
        m_appsView->removeFromSuperview();
        m_appsView = nullptr;
    }
    // A rebuild shows one title, not one per build.
    if (m_titleLabel) {
        m_titleLabel->removeFromSuperview();
        m_titleLabel = nullptr;
    }
    // The lists must be loaded before the heights below are asked for, because those are computed
    // from the list sizes.
    if (!isloadAppsList())
        return;
    double width = bounds().size.width;
    m_titleLabel = buildTitleWithFrame(
        { style == 2 ? 25.0 : 15.0, 0, width, getTitleHeight() }, ns::localizedString("Honored Apps"));
    addSubview(m_titleLabel);
    m_appsView = ui::View::create({ 0, getTitleHeight(), width, getHonoredAppsViewHeight() });
    addSubview(m_appsView);
    if (m_isAllCollected) {
        auto picture = ui::ImageView::create(cg::Rect { std::ceil((width - 270) / 2), 0, 270, 100 });
        picture->setImage(cg::Image::named("HAIconAllCollected"));
        m_appsView->addSubview(picture);
    } else {
        for (size_t i = 0; i < m_appsList.size(); ++i)
            buildAppItem(m_appsList[i], i);
    }
    if (!m_myAppsList.empty())
        buildMyApps();
    else if (m_myAppsView)
        m_myAppsView->setHidden(true);
}

// Creates the strip on first use and afterwards only moves it and refills its icons. Call it after
// the lists are loaded, as its position depends on the height of the section above.
void HonoredApps::buildMyApps()
{
    double width = bounds().size.width;
    bool grid = m_style == 2;
    cg::Rect section { 0, getTitleHeight() + getHonoredAppsViewHeight(), width, getMyAppsViewHeight() };
    if (!m_myAppsView) {
        m_myAppsView = ui::View::create(section);
        m_myAppsView->setBackgroundColor(cg::Color::clear());
        addSubview(m_myAppsView);
    }
    // The section follows the honored section, whose height changes with each build.
    m_myAppsView->setFrame(section);
    m_myAppsView->setHidden(false);
    if (!m_myAppsScrollView) {
        auto picture = cg::Image::named(grid ? "HABackgroundMyAppsGrid" : "HABackgroundMyApps");
        cg::Size size = picture ? picture->size() : cg::Size {};
        // The background picture's own size decides this frame, which the scroll view then shares
        // so that the icons lie over the picture.
        cg::Rect frame = grid ? cg::Rect { std::ceil((width - size.width) / 2), 50, size.width, size.height }
                              : cg::Rect { 0, 0, width, size.height };
        auto background = ui::ImageView::create(frame);
        if (picture)
            background->setImage(picture->stretchableImage(10, 10));
        m_myAppsView->addSubview(background);
        m_myAppsView->addSubview(
            buildTitleWithFrame(grid ? cg::Rect { 25, 0, width, 50 } : cg::Rect { 15, 15, width, 15 },
                ns::localizedString("My Quorv Apps")));
        m_myAppsScrollView = ui::ScrollView::create(frame);
        m_myAppsScrollView->setContentInset(grid ? cg::EdgeInsets { 0, 20, 0, 20 } : cg::EdgeInsets { 0, 5, 0, 10 });
        m_myAppsScrollView->setAlwaysBounceHorizontal(true);
        m_myAppsScrollView->setScrollsToTop(false);
        m_myAppsView->addSubview(m_myAppsScrollView);
    }
    updateMyApps();
}

// Replaces the icons so that their tags match the current m_myAppsList. m_myAppItems records just
// the icon views, so nothing else in the scroll view is removed.
void HonoredApps::updateMyApps()
{
    if (!m_myAppsScrollView)
        return;
    for (auto& item : m_myAppItems)
        item->removeFromSuperview();
    m_myAppItems.clear();
    for (size_t i = 0; i < m_myAppsList.size(); ++i)
        buildMyAppItem(m_myAppsList[i], i);
    // Must equal the spacing in buildMyAppItem, or the last icons could not be scrolled to. Four
    // applications in the list style give a content width of 268.
    double step = m_style == 2 ? 110 : 67;
    m_myAppsScrollView->setContentSize({ step * m_myAppsList.size(), m_myAppsScrollView->bounds().height() });
}

void HonoredApps::buildMyAppItem(const ns::Value& app, size_t index)
{
    bool grid = m_style == 2;
    auto item
        = ui::View::create(grid ? cg::Rect { 110.0 * index, 0, 110, 110 } : cg::Rect { 67.0 * index, 25, 67, 67 });
    auto shadow = ui::ImageView::create(grid ? cg::Rect { 15, 85, 80, 15 } : cg::Rect { 4, 47, 60, 20 });
    shadow->setImage(cg::Image::named("HABackgroundIconShadow"));
    item->addSubview(shadow);
    auto size = item->bounds().size;
    item->addSubview(iconCell({ 0, 0, size.width, size.height }, iconURL(app)));
    auto tap = tapButton({ 0, 0, size.width, size.height }, int(index), &HonoredApps::performMyAppIcon);
    tap->setAccessibilityLabel(text(app, "name"));
    item->addSubview(tap);
    m_myAppsScrollView->addSubview(item);
    m_myAppItems.push_back(item);
}

// The numbers 2 and 3 passed here and below are the same ones buildAppsList uses, and select the
// list that the sender's tag indexes.
void HonoredApps::performAppStore(ui::Control& sender) { performAppStore(sender, 2); }

void HonoredApps::performMyAppIcon(ui::Control& sender) { performAppStore(sender, 3); }

// Handles a tap from either section. It first settles the link to open, then tries the in-app
// store sheet, and asks through an alert only if no sheet could be made.
void HonoredApps::performAppStore(ui::Control& sender, int type)
{
    auto& list = type == 3 ? m_myAppsList : m_appsList;
    // A button left over from an earlier build may name an entry the list no longer has.
    if (sender.tag() < 0 || size_t(sender.tag()) >= list.size())
        return;
    size_t index = size_t(sender.tag());
    auto app = list[index];
    // Kept in a member because the alert is answered later, after this method has returned. An
    // installed application replaces its store address with its scheme, so that confirming opens
    // the application itself.
    m_curLink = text(app, "url");
    bool installed = false;
    if (isAppInstalledWithScheme(app["schemes"])) {
        m_curLink = text(app, "schemes");
        installed = true;
    }
    if (showStorePageWithID(app["id"].integerValue(), index, installed))
        return;
    std::shared_ptr<ui::AlertView> alert;
    if (installed) {
        alert = ui::AlertView::create(ns::localizedString("Thanks for your support"),
            ns::format(ns::localizedString("Open %@ now"), text(app, "name")), {}, ns::localizedString("Cancel"),
            { ns::localizedString("Open") });
    } else {
        alert = ui::AlertView::create(ns::localizedString("Visit App Store"), std::string(), {},
            ns::localizedString("Cancel"), { ns::localizedString("Visit") });
    }
    std::weak_ptr<HonoredApps> weak = std::static_pointer_cast<HonoredApps>(shared_from_this());
    alert->setOnButton([weak](ui::AlertView&, int button) {
        if (auto self = weak.lock())
            self->alertClickedButtonAtIndex(button);
    });
    alert->show();
}

// Returns true when the tap has been dealt with and no alert is needed. Installed applications and
// identifiers below 1 return false, as does a failure to make the sheet.
bool HonoredApps::showStorePageWithID(int64_t appID, size_t index, bool installed)
{
    if (appID < 1 || installed)
        return false;
    std::weak_ptr<HonoredApps> weak = std::static_pointer_cast<HonoredApps>(shared_from_this());
    // The sheet can outlive this view, so the handler holds it weakly and reports whether the view
    // was still there to handle the finish.
    auto sheet = QVAppUtils::makeOwnedStoreSheet(appID, [weak](ui::ViewController& sheet) {
        auto self = weak.lock();
        if (self)
            self->productViewControllerDidFinish(sheet);
        return self != nullptr;
    });
    if (!sheet)
        return false;
    // Done even when another sheet is already loading: the button then moves to the cell tapped
    // last, and true is still returned.
    buildStoreLoadingViewAtIndex(index);
    // One sheet at a time: a tap while one loads shows no second.
    if (!m_isLoadingStore) {
        if (auto presenter = GoodiesBanner::presentingController()) {
            presenter->presentViewController(sheet, true);
            // Set only once a sheet has really been presented. The destructor relies on it to
            // decide whether there is a sheet to take down, and productViewControllerDidFinish
            // clears it.
            m_isLoadingStore = true;
        }
    }
    return true;
}

// Shows the loading button over a cell, creating it once and reusing it later. It is itself
// tappable, which lets the user go to the store link without waiting for the sheet.
void HonoredApps::buildStoreLoadingViewAtIndex(size_t index)
{
    if (!m_storeLoadingView) {
        m_storeLoadingView = ui::Button::create({ 0, 0, kLoadingWidth, kLoadingHeight });
        m_storeLoadingView->setBackgroundColor(cg::Color::white(0, 0.5));
        m_storeLoadingView->layer()->setCornerRadius(15);
        std::weak_ptr<HonoredApps> weak = std::static_pointer_cast<HonoredApps>(shared_from_this());
        m_storeLoadingView->addTarget(
            this,
            [weak](ui::Control&) {
                if (auto self = weak.lock())
                    self->visitAppStore();
            },
            ui::ControlEventTouchUpInside);
        auto label = ui::Label::create(cg::Rect { 30, 0, 120, 30 });
        label->setText(ns::localizedString("Connecting App Store"));
        label->setTextAlignment(cg::TextAlignment::Center);
        label->setFont(cg::Font::boldSystemFont(12));
        label->setTextColor(cg::Color::whiteColor());
        label->setShadowColor(cg::Color::white(0, 0.5));
        label->setShadowOffset({ 0, -1 });
        label->setBackgroundColor(cg::Color::clear());
        label->setAdjustsFontSizeToFitWidth(true);
        m_storeLoadingView->addSubview(label);
        auto spinner = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::White);
        spinner->setFrame({ 5, 5, 20, 20 });
        spinner->startAnimating();
        m_storeLoadingView->addSubview(spinner);
    }
    auto cell = getAppItemFrameAtIndex(index);
    // The tag tells visitAppStore which application the button currently stands for.
    m_storeLoadingView->setTag(int(index));
    // Centred across the cell and 70 points below its top in the grid, 50 in the list. For index 2
    // in a list 320 wide the frame is x 80, y 130 + 50 = 180.
    m_storeLoadingView->setFrame({ cell.x() + (cell.width() - kLoadingWidth) / 2,
        cell.y() + (m_style == 2 ? 40 : 20) + 30, kLoadingWidth, kLoadingHeight });
    m_storeLoadingView->setHidden(false);
    // Added at the end of the subviews, so it lies in front of the cells, which are inserted at
    // the back.
    if (m_appsView)
        m_appsView->addSubview(m_storeLoadingView);
}

void HonoredApps::visitAppStore()
{
    if (!m_storeLoadingView)
        return;
    // The link is read again from the tag because m_curLink may since have been changed by a tap
    // on another item. The range check covers a list that became shorter after the button was
    // placed.
    int index = m_storeLoadingView->tag();
    if (index < 0 || size_t(index) >= m_appsList.size())
        return;
    m_curLink = text(m_appsList[size_t(index)], "url");
    openCurLink();
}

// Ends the store visit: clearing the flag lets the next tap present a sheet again, and the loading
// button is hidden but kept. The sheet is dismissed through the controller that presented it.
void HonoredApps::productViewControllerDidFinish(ui::ViewController& sheet)
{
    m_isLoadingStore = false;
    if (m_storeLoadingView)
        m_storeLoadingView->setHidden(true);
    if (auto presenter = sheet.presentingViewController())
        presenter->dismissViewController(true);
}

void HonoredApps::alertClickedButtonAtIndex(int index)
{
    // Button 1 is the Open or Visit button; Cancel leaves the link unopened.
    if (index == 1)
        openCurLink();
}

// Shared last step for the alert and the loading button. m_curLink must be set beforehand and may
// be a store address or an application's scheme; it is reported to the tracker before the router
// opens it.
void HonoredApps::openCurLink()
{
    (void)QVTracker::sharedTracker().trackEvent(std::string("App"), std::string("Honored"), m_curLink, -1);
    ui::URLRouter::shared().openURL(m_curLink);
}
