/*
 * Turns the feed of applications and goodies into a page of blocks and arranges them by column
 * count. reloadData fetches the feed, and rebuild compares it and the known applications with what
 * the page was built from, replacing the subviews only on a difference. The morefeed functions
 * check the type of feed values, so unusable ones are dropped or replaced by a fallback, and a
 * shared item budget limits how much the feed can add. layoutSubviews then asks each block for its
 * columns, insets, gap and height. Taps on honored applications go to the delegate, those on
 * installed ones to MoreRoutes.
 */
#include "screens/more/QVMoreContentView.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/NSArray+QVKit.h"
#include "kit/QVGoody.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/QVTracker.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVSimpleImageView.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/UserDefaults.h"
#include "screens/more/MoreRoutes.h"
#include "sec/Random.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"

#include <algorithm>
#include <cmath>

// MARK: - Feed values

namespace morefeed {

// Does not convert: a number gives no text here, and the caller skips the value or uses its
// fallback.
std::optional<std::string> string(const ns::Value& value)
{
    if (value.isString())
        return value.string();
    return std::nullopt;
}

// A text such as "1" or "true" reads as false, because the value has to be a number.
bool flag(const ns::Value& value) { return value.isNumber() && value.boolValue(); }

std::optional<int64_t> integer(const ns::Value& value)
{
    if (value.isInteger() || value.isUnsigned())
        return value.integerValue();
    // NaN, infinities and magnitudes from 1e15 up are refused before the conversion, as a real
    // outside the range of int64_t has no defined integer value.
    if (value.isReal() && std::isfinite(value.doubleValue()) && std::abs(value.doubleValue()) < 1e15)
        return value.integerValue();
    return std::nullopt;
}

// The result has three cases: null gives 0, a usable number gives itself, and anything else gives
// nothing, which makes the goodies blocks leave themselves out. Booleans are refused explicitly
// because isNumber alone does not exclude them.
std::optional<float> height(const ns::Value& value)
{
    // The feed's null reads as the key's absence.
    if (value.isNull())
        return 0;
    if (!value.isNumber() || value.isBool())
        return std::nullopt;
    double height = value.doubleValue();
    if (!std::isfinite(height) || height < 0 || height > kMaxBlockHeight)
        return std::nullopt;
    return static_cast<float>(height);
}

const ns::Array& array(const ns::Value& value) { return value.array(); }

// Applications are looked up by text keys, while the feed may list an identifier as a number: 42
// becomes "42".
std::optional<std::string> identifier(const ns::Value& value)
{
    if (value.isString())
        return value.string();
    if (value.isInteger() || value.isUnsigned())
        return value.stringValue();
    return std::nullopt;
}

} // namespace morefeed

namespace {

std::string textOr(const ns::Value& value, const std::string& fallback)
{
    auto text = morefeed::string(value);
    return text ? *text : fallback;
}

void loadIcon(QVSimpleImageView& view, const ns::Value& app)
{
    auto icon = morefeed::string(app["icon"]);
    auto retina = morefeed::string(app["icon_2x"]);
    // The pointers refer to the two optionals above, which outlive this use. Null stands for an
    // address that is absent or not text, and a null result starts no load.
    auto url
        = QVKitUI::objectWithObject<const std::string*>(icon ? &*icon : nullptr, retina ? &*retina : nullptr, nullptr);
    if (url)
        view.asyncLoadWithURL(*url);
}

std::shared_ptr<ui::Label> makeLabel(const cg::Font& font, const cg::Color& color)
{
    auto label = ui::Label::create();
    label->setFont(font);
    label->setTextColor(color);
    label->setShadowColor(cg::Color::white(1));
    label->setShadowOffset({ 0, 1 });
    label->setBackgroundColor(cg::Color::clear());
    label->setTextAlignment(cg::TextAlignment::Left);
    return label;
}

// The caps are the edges that must not stretch. A picture 10 wide with side caps of 4 and 5 keeps
// 1 point to stretch; at 9 wide the caps meet, and it is used without caps.
std::shared_ptr<cg::Image> capped(const std::shared_ptr<const cg::Image>& image, cg::EdgeInsets caps)
{
    if (!image)
        return nullptr;
    auto size = image->size();
    // Caps that leave no stretchable middle (a picture smaller than its caps) draw it as it is.
    if (caps.left < 0 || caps.right < 0 || caps.top < 0 || caps.bottom < 0 || caps.left + caps.right >= size.width
        || caps.top + caps.bottom >= size.height)
        return image->resizableImage({});
    return image->resizableImage(caps);
}

const cg::Color kGrey(0.5, 0.5, 0.5);

QVMoreGoodiesBanner::BannerFactory& bannerFactory()
{
    // One factory serves every banner in the process and is never deleted. Its make function is
    // used when a banner is created, so it has to be installed before that.
    static QVMoreGoodiesBanner::BannerFactory* factory = new QVMoreGoodiesBanner::BannerFactory;
    return *factory;
}

} // namespace

// MARK: - QVMoreHonoredAppView

cg::Size QVMoreHonoredAppView::defaultSizeWithStyle(int style)
{
    // Style 0 is the full row with price and badge, style 1 the grid cell with two texts, and
    // style 2 the bare icon. An unknown style has no size.
    switch (style) {
    case 0:
        return { 160, 65 };
    case 1:
        return { 76, 95 };
    case 2:
        return { 65, 65 };
    default:
        return { 0, 0 };
    }
}

std::shared_ptr<QVMoreHonoredAppView> QVMoreHonoredAppView::create(int style)
{
    auto size = defaultSizeWithStyle(style);
    // The frame is set before build runs, because build places the badge from the view's width.
    auto view = make<QVMoreHonoredAppView>(cg::Rect { 0, 0, size.width, size.height });
    view->build(style);
    return view;
}

// Which parts exist depends on the style: texts for 0 and 1; separator, price and badge for 0
// alone. layoutSubviews uses the same parts without null checks, so a change here needs the
// matching change there.
void QVMoreHonoredAppView::build(int style)
{
    m_style = style;
    m_imageView = QVSimpleImageView::create();
    m_imageView->setImageContentMode(0);
    addSubview(m_imageView);
    if (style == 0 || style == 1) {
        m_titleLabel = makeLabel(cg::Font::boldSystemFont(style == 0 ? 14 : 12), cg::Color::black());
        m_titleLabel->setMinimumFontSize(style == 0 ? 12 : 10);
        m_titleLabel->setAdjustsFontSizeToFitWidth(true);
        addSubview(m_titleLabel);
        m_descriptionLabel = makeLabel(cg::Font::systemFont(style == 0 ? 13 : 10), kGrey);
        m_descriptionLabel->setMinimumFontSize(style == 0 ? 12 : 9);
        m_descriptionLabel->setBaselineAdjustment(ui::BaselineAdjustment::None);
        m_descriptionLabel->setAdjustsFontSizeToFitWidth(true);
        if (style == 0)
            m_descriptionLabel->setNumberOfLines(0);
        addSubview(m_descriptionLabel);
    }
    if (style == 0) {
        auto line = QVAppKitConstants::imageNamed("IconLine2");
        m_separator = ui::ImageView::create(cg::Rect {});
        if (line) {
            auto size = line->size();
            m_separator->setImage(capped(line, { 4, 4, size.width - 5, size.height - 5 }));
        }
        insertSubview(m_separator, 0);
        m_priceButton = ui::Button::create();
        // The price is a button for its looks alone; touches are left to the button that covers
        // the whole view.
        m_priceButton->setUserInteractionEnabled(false);
        m_priceButton->setBackgroundColor(cg::Color::clear());
        m_priceButton->setTitleColor(kGrey, ui::ControlStateNormal);
        m_priceButton->setTitleShadowColor(cg::Color::white(1), ui::ControlStateNormal);
        m_priceButton->setBackgroundImage(QVAppKitConstants::imageNamed("Button2"), ui::ControlStateNormal);
        m_priceButton->titleLabel()->setFont(cg::Font::fontWithName("HelveticaNeue-Bold", 12));
        m_priceButton->titleLabel()->setShadowOffset({ 0, 1 });
        addSubview(m_priceButton);
        m_badgeImageView = ui::ImageView::create(cg::Rect { bounds().size.width - 46, -2, 48, 48 });
        m_badgeImageView->setAutoresizingMask(
            ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleBottomMargin);
        addSubview(m_badgeImageView);
    }
    // Added last so that it lies above the other parts and makes the whole view a single tap
    // target.
    m_button = QVMoreHonoredButton::create();
    addSubview(m_button);
}

void QVMoreHonoredAppView::layoutSubviews()
{
    auto size = bounds().size;
    double w = size.width, h = size.height;
    m_button->setFrame(bounds());
    switch (m_style) {
    case 0:
        m_separator->setFrame({ -2, 0, w + 2, h });
        m_imageView->setFrame({ 5, 0, 67, 67 });
        // The texts start at 75 and leave 65 on the right for the price, hence 140 in all: a row
        // 320 wide gives them 180. The lower limit of zero keeps a narrow row from producing a
        // negative width.
        m_titleLabel->setFrame({ 75, 10, std::max(0.0, w - 140), 15 });
        m_descriptionLabel->setFrame({ 75, 25, std::max(0.0, w - 140), std::max(0.0, h - 30) });
        m_priceButton->setFrame({ w - 60, 20, 46, 26 });
        m_badgeImageView->setFrame({ w - 46, -2, 48, 48 });
        break;
    case 1:
        m_imageView->setFrame({ 0, 0, 67, 67 });
        m_titleLabel->setFrame({ 10, 62, std::max(0.0, w - 5), 15 });
        m_descriptionLabel->setFrame({ 10, 77, std::max(0.0, w - 5), 14 });
        break;
    default:
        m_imageView->setFrame(bounds());
        break;
    }
}

cg::Size QVMoreHonoredAppView::sizeThatFits(cg::Size size) const
{
    if (m_style != 0)
        return { 0, 0 };
    // The 140 has to match the text width in layoutSubviews, or the measured wrapping differs from
    // the drawn one. The extra 30 is the 25 above the description and 5 below it: a text 50 high
    // gives 80, while one 20 high is raised to the minimum of 65.
    auto fitting = m_descriptionLabel->sizeThatFits({ std::max(0.0, size.width - 140), 1000 });
    return { size.width, std::max(fitting.height + 30, 65.0) };
}

// MARK: - QVMoreHonoredAppGridView

std::shared_ptr<QVMoreHonoredAppGridView> QVMoreHonoredAppGridView::create(ns::Array items)
{
    auto grid = make<QVMoreHonoredAppGridView>(cg::Rect {});
    // The items are stored first because the loop below reads them from the grid. The cell buttons
    // get their address here but no action; addAppGridWithInfo connects them.
    grid->m_items = std::move(items);
    grid->m_separator = ui::ImageView::create(QVAppKitConstants::imageNamed("IconLine1"));
    grid->addSubview(grid->m_separator);
    grid->m_titleLabel = makeLabel(cg::Font::systemFont(14), kGrey);
    grid->addSubview(grid->m_titleLabel);
    grid->m_contentView = ui::View::create();
    grid->addSubview(grid->m_contentView);
    for (auto& item : grid->m_items) {
        auto cell = QVMoreHonoredAppView::create(1);
        loadIcon(*cell->imageView(), item);
        // The grid's own short name wins, then the general name, then an empty text; the
        // description follows the same order.
        cell->titleLabel()->setText(textOr(item["name_grid"], textOr(item["name"], {})));
        cell->descriptionLabel()->setText(textOr(item["desc_grid"], textOr(item["desc"], {})));
        cell->button()->setURL(textOr(item["url"], {}));
        grid->m_contentView->addSubview(cell);
        grid->m_cells.push_back(cell);
    }
    return grid;
}

// Shared by layoutSubviews and sizeThatFits, so the measured height and the placed cells agree.
// For 6 cells of 76 by 95 in a width of 320, 310 is usable, 4 fit in a row, and 2 rows make the
// content 190 high. The spare 6 points become 3 gaps of 2, so the columns start at 0, 78, 156 and
// 234.
QVMoreHonoredAppGridView::Layout QVMoreHonoredAppGridView::layoutFor(double width, size_t count, cg::Size cell)
{
    Layout layout;
    double usable = std::max(0.0, width - 10);
    // At least one cell per row: a grid narrower than a cell overflows instead of dividing by zero.
    double fit = cell.width > 0 ? std::floor(usable / cell.width) : 1;
    layout.perRow = static_cast<unsigned>(std::clamp(fit, 1.0, 100000.0));
    // Rounds up, so a partly filled last row counts: 6 cells at 4 per row give (6 + 3) / 4 = 2
    // rows.
    layout.rows = static_cast<unsigned>((count + layout.perRow - 1) / layout.perRow);
    layout.content = { 5, 28, usable, cell.height * layout.rows };
    // A single column has no gaps, and the check also avoids dividing by zero.
    double spacing = layout.perRow > 1 ? (usable - cell.width * layout.perRow) / (layout.perRow - 1) : 0;
    for (size_t k = 0; k < count; ++k) {
        auto row = k / layout.perRow;
        auto column = k % layout.perRow;
        layout.cells.push_back(
            { std::floor((spacing + cell.width) * column), cell.height * row, cell.width, cell.height });
    }
    return layout;
}

void QVMoreHonoredAppGridView::layoutSubviews()
{
    // An empty grid has no last cell to take the size from, and back() on an empty vector is
    // undefined.
    if (m_cells.empty())
        return;
    double w = bounds().size.width;
    auto line = m_separator->image();
    m_separator->setFrame({ 0, 0, w, line ? line->size().height : 0 });
    m_titleLabel->setFrame({ 15, 8, std::max(0.0, w - 30), 20 });
    auto layout = layoutFor(w, m_cells.size(), m_cells.back()->defaultSize());
    m_contentView->setFrame(layout.content);
    for (size_t k = 0; k < m_cells.size(); ++k)
        m_cells[k]->setFrame(layout.cells[k]);
}

cg::Size QVMoreHonoredAppGridView::sizeThatFits(cg::Size size) const
{
    auto cell = m_cells.empty() ? QVMoreHonoredAppView::defaultSizeWithStyle(1) : m_cells.back()->defaultSize();
    auto layout = layoutFor(size.width, m_cells.size(), cell);
    // The 36 is the 28 above the cells, where the title sits, plus 8 below them: two rows of 95
    // give 226.
    return { size.width, cell.height * layout.rows + 36 };
}

// MARK: - QVMoreInstalledAppsView

std::shared_ptr<QVMoreInstalledAppsView> QVMoreInstalledAppsView::create(ns::Array items)
{
    auto strip = make<QVMoreInstalledAppsView>(cg::Rect {});
    strip->m_items = std::move(items);
    auto background = QVAppKitConstants::imageNamed("BackgroundMyApps");
    strip->m_background = ui::ImageView::create(cg::Rect {});
    if (background) {
        double w = background->size().width;
        // The side caps add up to one point less than the width, so only a single column
        // stretches: a picture 40 wide keeps 20 and 19.
        strip->m_background->setImage(capped(background, { 0, w / 2, 0, w / 2 - 1 }));
    }
    strip->addSubview(strip->m_background);
    strip->m_titleLabel = makeLabel(cg::Font::boldSystemFont(14), kGrey);
    strip->addSubview(strip->m_titleLabel);
    strip->m_scrollView = ui::ScrollView::create();
    strip->m_scrollView->setScrollsToTop(false);
    strip->m_scrollView->setAlwaysBounceHorizontal(true);
    bool old = dev::Device::current().compareSystemVersion("7.0") < 0;
    strip->m_scrollView->setShowsHorizontalScrollIndicator(!old);
    strip->m_scrollView->setShowsVerticalScrollIndicator(!old);
    strip->addSubview(strip->m_scrollView);
    // The closures are stored in buttons the strip owns, so a strong pointer would keep the strip
    // alive through itself. The raw button pointer is sound because the closure belongs to that
    // same button.
    std::weak_ptr<ui::View> weakStrip = strip;
    for (auto& item : strip->m_items) {
        auto icon = QVMoreHonoredAppView::create(2);
        loadIcon(*icon->imageView(), item);
        // Here the button carries the application's scheme rather than its store address, and
        // honoredAppPressed finds the item again by comparing it.
        icon->button()->setURL(textOr(item["schemes"], {}));
        auto* button = icon->button().get();
        icon->button()->addTarget(
            strip.get(),
            [weakStrip, button](ui::Control&) {
                if (auto self = std::static_pointer_cast<QVMoreInstalledAppsView>(weakStrip.lock()))
                    self->honoredAppPressed(*button);
            },
            ui::ControlEventTouchUpInside);
        strip->m_scrollView->addSubview(icon);
        strip->m_icons.push_back(icon);
    }
    return strip;
}

void QVMoreInstalledAppsView::layoutSubviews()
{
    if (m_icons.empty())
        return;
    auto size = bounds().size;
    m_background->setFrame({ 0, 0, size.width, size.height });
    m_titleLabel->setFrame({ 15, 8, std::max(0.0, size.width - 30), 20 });
    m_scrollView->setFrame({ 0, 28, size.width, std::max(0.0, size.height - 28) });
    // The icons stand side by side with 5 points at each end: three start at 5, 70 and 135, and
    // the content is 205 wide.
    for (size_t k = 0; k < m_icons.size(); ++k)
        m_icons[k]->setFrame({ 65.0 * k + 5, 0, 65, 65 });
    m_scrollView->setContentSize({ 65.0 * m_icons.size() + 10, m_scrollView->frame().size.height });
}

void QVMoreInstalledAppsView::honoredAppPressed(QVMoreHonoredButton& button)
{
    // Entries without a text scheme are passed over, and when two share a scheme the first one
    // gives the name in the question. Nothing opens directly; the route asks the user first.
    for (auto& item : m_items) {
        auto scheme = morefeed::string(item["schemes"]);
        if (!scheme || *scheme != button.URL())
            continue;
        auto name = textOr(item["name"], {});
        MoreRoutes::shared().askToOpenURL(*scheme, QVAppKitConstants::localizedString("Thanks for your support"),
            ns::format(QVAppKitConstants::localizedString("Open %@ now?"), name),
            QVKitUIConstants::localizedString("Open"));
        return;
    }
}

// MARK: - QVMoreAllInstalledAppsView

std::shared_ptr<QVMoreAllInstalledAppsView> QVMoreAllInstalledAppsView::create(const cg::Rect& frame)
{
    auto view = make<QVMoreAllInstalledAppsView>(frame);
    view->m_imageView = ui::ImageView::create(view->bounds());
    view->m_imageView->setImage(QVAppKitConstants::imageNamed("IconAllInstalled"));
    view->m_imageView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    view->m_imageView->setContentMode(ui::ContentMode::Center);
    view->addSubview(view->m_imageView);
    return view;
}

// MARK: - QVMoreGoodiesBanner

void QVMoreGoodiesBanner::setBannerFactory(BannerFactory factory) { bannerFactory() = std::move(factory); }

std::shared_ptr<QVMoreGoodiesBanner> QVMoreGoodiesBanner::create(const cg::Rect& frame)
{
    auto view = make<QVMoreGoodiesBanner>(frame);
    auto& factory = bannerFactory();
    view->m_banner = factory.make ? factory.make() : nullptr;
    // A missing factory, or one that returns null, still leaves a plain view, so the later calls
    // can use m_banner without a check.
    if (!view->m_banner)
        view->m_banner = ui::View::create();
    view->addSubview(view->m_banner);
    // These values take effect only while the goody is clipped; the getters below answer zero
    // otherwise, which lets the banner span the full width.
    view->setInsets({ 0, 7, 0, 7 });
    view->setGap(10);
    return view;
}

void QVMoreGoodiesBanner::setGoody(std::shared_ptr<QVGoody> goody)
{
    m_goody = std::move(goody);
    if (auto& reload = bannerFactory().reload)
        reload(*m_banner, m_goody);
}

void QVMoreGoodiesBanner::setViewControllerForPresenting(std::shared_ptr<ui::ViewController> presenter)
{
    if (auto& set = bannerFactory().setPresenter)
        set(*m_banner, std::move(presenter));
}

cg::EdgeInsets QVMoreGoodiesBanner::insets() const
{
    return m_goody && m_goody->clip() ? QVMoreView::insets() : cg::EdgeInsets {};
}

float QVMoreGoodiesBanner::gap() const { return m_goody && m_goody->clip() ? QVMoreView::gap() : 0; }

void QVMoreGoodiesBanner::layoutSubviews()
{
    // The 10 points that sizeThatFits adds are left empty under the banner: a height of 50 asks
    // for a block of 60 and draws the banner 50 high.
    m_banner->setFrame({ 0, 0, bounds().size.width, std::max(0.0, bounds().size.height - 10) });
}

cg::Size QVMoreGoodiesBanner::sizeThatFits(cg::Size) const { return { bounds().size.width, height() + 10.0 }; }

// MARK: - QVMoreContentView

std::shared_ptr<QVMoreContentView> QVMoreContentView::create(const cg::Rect& frame)
{
    return make<QVMoreContentView>(frame);
}

void QVMoreContentView::reloadData()
{
    auto generation = ++m_generation;
    // The provider may answer after the page is gone, so the callback holds it weakly and then
    // does nothing.
    std::weak_ptr<ui::View> weakSelf = shared_from_this();
    QVHonoredAppsProvider::defaultProvider().getHonredInfoWithCompletion(
        [weakSelf, generation](const std::optional<ns::Dictionary>& info) {
            auto self = std::static_pointer_cast<QVMoreContentView>(weakSelf.lock());
            // A later reload's answer wins over an earlier one that arrives after it.
            if (self && self->m_generation == generation)
                self->rebuild(info);
        });
}

void QVMoreContentView::rebuild(const std::optional<ns::Dictionary>& info)
{
    // The installed and honored applications belong to the comparison because they change without
    // the feed: installing an application has to rebuild the page even when the feed is the same.
    // The applications for the blocks are looked up only when there is a feed to use them.
    Source source { info, std::nullopt, apps(AppsKind::Installed), apps(AppsKind::Honored) };
    if (info)
        source.blockApps = appsForBlocks();
    // The feed arrives at launch and again with every refresh: the same feed over the same
    // applications keeps the page it built, so its views, pictures and tracking are made once.
    if (m_builtFrom && *m_builtFrom == source) {
        // A picture that failed before may be there now.
        reloadMissingPictures();
        return;
    }
    m_builtFrom = source;
    // A copy, since removing a view changes the list that would otherwise be walked.
    auto subviews = this->subviews();
    for (auto& view : subviews)
        view->removeFromSuperview();
    // Each build starts with the full budget; the blocks draw on it through takeItems, and the
    // loop ends once it is used up.
    m_itemsLeft = morefeed::kMaxPageItems;
    // Keeps one snapshot for the whole build, so the blocks show the same applications that were
    // compared above. It is dropped after the loop, and later lookups ask the provider again.
    m_blockApps = source.blockApps;
    if (info) {
        for (auto& block : info->get("grids").array()) {
            if (m_itemsLeft == 0)
                break;
            if (!block.isDictionary())
                continue;
            auto type = morefeed::integer(block["type"]);
            if (!type)
                continue;
            // An unknown type is skipped and the blocks after it are still built.
            switch (*type) {
            case 0:
                addAppWithInfo(block.dictionary());
                break;
            case 1:
                addAppGridWithInfo(block.dictionary());
                break;
            case 2:
                addGoodiesWithInfo(block.dictionary());
                break;
            case 3:
                addGoodiesGrideWithInfo(block.dictionary());
                break;
            default:
                break;
            }
        }
    }
    m_blockApps.reset();
    // Built last, and also without a feed, so the installed applications can show even when
    // fetching the feed gave nothing.
    addInstalledAppsWithInfo(nullptr);
    setNeedsLayout();
}

void QVMoreContentView::reloadMissingPictures()
{
    // A named std::function captured by reference lets the lambda call itself for each level of
    // subviews.
    std::function<void(ui::View&)> walk = [&](ui::View& view) {
        if (auto* picture = dynamic_cast<QVSimpleImageView*>(&view))
            picture->reloadIfWithoutPicture();
        for (auto& subview : view.subviews())
            walk(*subview);
    };
    walk(*this);
}

// May grant less than was asked: with 3 left, a request for 5 gets 3 and the next one gets 0.
// Callers treat 0 as a sign to build nothing.
size_t QVMoreContentView::takeItems(size_t wanted)
{
    size_t taken = std::min(wanted, m_itemsLeft);
    m_itemsLeft -= taken;
    return taken;
}

// No value means that no answer came within the call, while an empty dictionary means the answer
// was that there are none. addInstalledAppsWithInfo relies on this difference.
std::optional<ns::Dictionary> QVMoreContentView::apps(AppsKind kind) const
{
    if (m_appsLookup)
        return m_appsLookup(kind);
    auto& provider = QVHonoredAppsProvider::defaultProvider();
    // The provider answers within the call when it holds its sorted applications; an answer that
    // comes later finds the builder gone, and its block is left out.
    auto answer = std::make_shared<std::optional<ns::Dictionary>>();
    // Only the first answer is kept. The slot is shared with the callback, so it is still valid if
    // the provider calls after this method has returned.
    auto take = [answer](const ns::Dictionary& dictionary) {
        if (!*answer)
            *answer = dictionary;
    };
    switch (kind) {
    case AppsKind::All:
        provider.getAllAppsWithCompletion(take);
        break;
    case AppsKind::Honored:
        provider.getHonoredAppsWithCompletion(take);
        break;
    case AppsKind::Installed:
        provider.getInstalledAppsWithCompletion(take);
        break;
    }
    auto result = *answer;
    // Whatever arrives after this point is not used.
    *answer = ns::Dictionary();
    return result;
}

ns::Dictionary QVMoreContentView::appsForBlocks() const
{
    if (m_blockApps)
        return *m_blockApps;
    // The user default decides whether the blocks may name any application or just the honored
    // ones. No answer is treated as no applications, which leaves the application blocks out.
    bool all = ns::UserDefaults::standardUserDefaults().boolForKey(QVUserDefaultsHonorAllApps);
    return apps(all ? AppsKind::All : AppsKind::Honored).value_or(ns::Dictionary());
}

void QVMoreContentView::connect(QVMoreHonoredButton& button)
{
    std::weak_ptr<ui::View> weakSelf = shared_from_this();
    // The closure is stored in this button, so the raw pointer is valid whenever the closure runs.
    auto* raw = &button;
    button.addTarget(
        this,
        [weakSelf, raw](ui::Control&) {
            if (auto self = std::static_pointer_cast<QVMoreContentView>(weakSelf.lock()))
                self->honoredAppPressed(*raw);
        },
        ui::ControlEventTouchUpInside);
}

void QVMoreContentView::addAppWithInfo(const ns::Dictionary& block)
{
    auto apps = appsForBlocks();
    std::vector<std::string> ids;
    for (auto& value : block.get("apps").array()) {
        // Identifiers that the dictionary does not know are dropped before the choice, so a
        // shuffle cannot pick one of them.
        if (auto id = morefeed::identifier(value); id && apps.contains(*id))
            ids.push_back(*id);
    }
    // The empty check comes first, so a block with nothing to show uses none of the budget.
    if (ids.empty() || !takeItems(1))
        return;
    // The list is not empty here, so the remainder is defined: with 3 identifiers, a draw of 7
    // picks index 1, the second.
    auto& chosen = morefeed::flag(block.get("is_shuffle")) ? ids[sec::Random::uniform32() % ids.size()] : ids[0];
    auto& app = apps.get(chosen);
    auto view = QVMoreHonoredAppView::create(0);
    loadIcon(*view->imageView(), app);
    view->titleLabel()->setText(textOr(app["name"], {}));
    view->descriptionLabel()->setText(textOr(app["desc"], {}));
    auto& price = app["price"];
    // A missing price counts as free, whereas a price that is present but not text leaves the
    // label empty.
    view->priceButton()->setTitle(
        price.isNull() ? ns::localizedString("MoreAppFreePriceTitle") : textOr(price, {}), ui::ControlStateNormal);
    // One badge at most: promotion goes before limited-time free, and that before new.
    const char* badge = nullptr;
    if (morefeed::flag(app["is_promte"]))
        badge = "IconAppBadgePromote";
    else if (morefeed::flag(app["is_limit_free"]))
        badge = "IconAppBadgeLimitFree";
    else if (morefeed::flag(app["is_new"]))
        badge = "IconAppBadgeNew";
    view->badgeImageView()->setImage(badge ? QVAppKitConstants::imageNamed(badge) : nullptr);
    // This is a minimum; the layout takes the fitting height instead when a long description needs
    // more.
    view->setHeight(static_cast<float>(view->defaultSize().height));
    view->setColumnCountPortrait(1);
    view->setColumnCountLandscape(2);
    view->button()->setURL(textOr(app["url"], {}));
    connect(*view->button());
    addSubview(view);
}

void QVMoreContentView::addAppGridWithInfo(const ns::Dictionary& block)
{
    auto apps = appsForBlocks();
    ns::Array items;
    for (auto& value : block.get("apps").array()) {
        auto id = morefeed::identifier(value);
        if (!id)
            continue;
        if (auto* app = apps.find(*id); app && app->isDictionary())
            items.push_back(*app);
    }
    // Cuts from the end when the budget is short, so the feed's first applications stay.
    items.resize(takeItems(items.size()));
    if (items.empty())
        return;
    auto grid = QVMoreHonoredAppGridView::create(std::move(items));
    grid->titleLabel()->setText(textOr(block.get("title"), {}));
    // With zero here the layout always uses the grid's own fitting height, which depends on how
    // many cells fit in a row.
    grid->setHeight(0);
    grid->setColumnCountPortrait(1);
    grid->setColumnCountLandscape(1);
    grid->setMustBeLeaderOftheRow(true);
    for (auto& cell : grid->honoredAppViews())
        connect(*cell->button());
    addSubview(grid);
}

std::vector<ns::Value> QVMoreContentView::visibleGoodies(const ns::Dictionary& block) const
{
    std::vector<ns::Value> goodies;
    for (auto& goody : block.get("goodies").array()) {
        if (!goody.isDictionary())
            continue;
        auto scheme = morefeed::string(goody["schemes"]);
        // A goody whose application can already be opened is not offered; one without a scheme
        // cannot be checked and stays.
        if (scheme && ui::URLRouter::shared().canOpenURL(*scheme))
            continue;
        goodies.push_back(goody);
    }
    // The callers take goodies from the front, so shuffling the list is what makes their choice
    // random.
    if (morefeed::flag(block.get("is_shuffle")))
        goodies = shuffledArray(goodies);
    return goodies;
}

void QVMoreContentView::addBanner(const ns::Value& goody, float height, unsigned columns, bool leader)
{
    auto banner = QVMoreGoodiesBanner::create();
    banner->setHeight(height);
    banner->setColumnCountPortrait(columns);
    banner->setColumnCountLandscape(columns);
    banner->setGoody(QVGoody::goodyWithDictionary(goody.dictionary()));
    if (auto delegate = m_delegate.lock())
        banner->setViewControllerForPresenting(delegate->viewControllerForPresenting());
    banner->setMustBeLeaderOftheRow(leader);
    addSubview(banner);
}

void QVMoreContentView::addGoodiesWithInfo(const ns::Dictionary& block)
{
    auto goodies = visibleGoodies(block);
    auto height = morefeed::height(block.get("height"));
    // The height is checked before the budget is touched, so a block with an unusable height costs
    // the later ones nothing.
    if (goodies.empty() || !height || !takeItems(1))
        return;
    addBanner(goodies.front(), *height, 1, true);
}

void QVMoreContentView::addGoodiesGrideWithInfo(const ns::Dictionary& block)
{
    auto goodies = visibleGoodies(block);
    auto height = morefeed::height(block.get("height"));
    if (!height)
        return;
    // At most two goodies, each half the width. The first is marked as leader and starts at its
    // left inset; the second continues beside it.
    size_t shown = takeItems(std::min<size_t>(goodies.size(), 2));
    for (size_t i = 0; i < shown; ++i)
        addBanner(goodies[i], *height, 2, i == 0);
}

void QVMoreContentView::addInstalledAppsWithInfo(const ns::Dictionary*)
{
    auto installed = apps(AppsKind::Installed);
    // With no installed application, or no answer, neither the strip nor the picture above it is
    // added.
    if (!installed || installed->empty())
        return;
    auto notInstalled = apps(AppsKind::Honored);
    // The picture needs a definite empty answer; a missing one does not count as having everything
    // installed.
    if (notInstalled && notInstalled->empty()) {
        auto all = QVMoreAllInstalledAppsView::create({ 0, 0, 320, 60 });
        auto picture = all->imageView()->image();
        all->setHeight(picture ? static_cast<float>(picture->size().height) : 0);
        all->setColumnCountPortrait(1);
        all->setColumnCountLandscape(1);
        all->setMustBeLeaderOftheRow(true);
        addSubview(all);
    }
    ns::Array items;
    for (auto& [id, app] : *installed) {
        // The strip has its own limit and takes nothing from the feed's budget.
        if (items.size() == morefeed::kMaxInstalledApps)
            break;
        if (app.isDictionary())
            items.push_back(app);
    }
    auto strip = QVMoreInstalledAppsView::create(std::move(items));
    strip->titleLabel()->setText(QVAppKitConstants::localizedString("My Quorv Apps"));
    strip->setHeight(0);
    strip->setColumnCountPortrait(1);
    strip->setColumnCountLandscape(1);
    strip->setMustBeLeaderOftheRow(true);
    addSubview(strip);
}

void QVMoreContentView::honoredAppPressed(QVMoreHonoredButton& button)
{
    (void)QVTracker::sharedTracker().trackEvent("App", "Honored", button.URL(), -1);
    // The tap has been tracked by now, so it is recorded even when the delegate is gone.
    if (auto delegate = m_delegate.lock())
        delegate->moreContentViewDidPressURL(*this, button.URL());
}

cg::Size QVMoreContentView::contentSize() const
{
    // Read from the current frames, so it holds for the last layout; the delegate can ask for it
    // once moreContentViewDidLayout arrives.
    auto& views = subviews();
    return { bounds().size.width, views.empty() ? 0 : views.back()->frame().maxY() };
}

// Works on plain numbers without touching views. Take two half-width blocks, the first a leader,
// in a width of 320 with side insets of 7, a gap of 10 and a height of 60. Then 296 is available
// and each is 148 wide. The first spans 7 to 155, short of the limit of 295, so the row stays
// open; the second spans 165 to 313 and closes it, and the next top is 60.
std::vector<cg::Rect> QVMoreContentView::layoutBlocks(
    double width, const std::vector<Block>& blocks, const std::function<double(size_t, double)>& fittingHeight)
{
    std::vector<cg::Rect> frames;
    double x = 0, top = 0, bottom = 0;
    unsigned previousColumns = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto& block = blocks[i];
        unsigned c = block.columns;
        double left = (!block.leader && c == previousColumns) ? x + block.gap : block.insets.left;
        left = std::floor(left);
        // The column count is converted before the subtraction, because an unsigned zero minus one
        // would wrap to a huge number.
        double available = width - block.insets.left - block.insets.right - block.gap * (double(c) - 1);
        double w = std::floor(available / std::max(c, 1u));
        // A block never gets a negative width, however narrow the page.
        w = std::max(0.0, w);
        // The fitting height is asked for only now because it depends on the width just computed.
        // A block's own height is its minimum.
        double fit = fittingHeight ? fittingHeight(i, w) : block.fittingHeight;
        double h = block.height >= fit ? block.height : fit;
        cg::Rect frame { left, top, w, h };
        frames.push_back(frame);
        // Remembers the lowest edge so far, so the next row starts below the tallest block and not
        // just below the last one.
        bottom = std::max(bottom, frame.maxY());
        previousColumns = c;
        // The one-point allowance makes up for the rounding down of widths: in 321 points without
        // insets or gap, two blocks of 160 end at 320, and the row still counts as full.
        if (frame.maxX() < available - 1) {
            x = frame.maxX();
        } else {
            x = 0;
            top = bottom;
        }
    }
    return frames;
}

void QVMoreContentView::layoutSubviews()
{
    auto delegate = m_delegate.lock();
    // Without a delegate to ask, the page uses its portrait columns.
    bool portrait = true;
    if (delegate) {
        auto orientation = delegate->moreContentViewInterfaceOrientation(*this);
        portrait = orientation == ui::InterfaceOrientation::Portrait
            || orientation == ui::InterfaceOrientation::PortraitUpsideDown;
    }
    std::vector<QVMoreView*> views;
    std::vector<Block> blocks;
    for (auto& subview : subviews()) {
        // Other kinds of subview keep their frames. The views and blocks are filled together, so
        // one index serves both, and the frames come back in the same order.
        auto* view = dynamic_cast<QVMoreView*>(subview.get());
        if (!view)
            continue;
        views.push_back(view);
        Block block;
        block.columns = portrait ? view->columnCountPortrait() : view->columnCountLandscape();
        block.leader = view->mustBeLeaderOftheRow();
        block.insets = view->insets();
        block.gap = view->gap();
        block.height = view->height();
        blocks.push_back(block);
    }
    auto frames = layoutBlocks(bounds().size.width, blocks, [&](size_t i, double w) {
        return views[i]->sizeThatFits({ w, 1000 }).height;
    });
    for (size_t i = 0; i < views.size(); ++i)
        views[i]->setFrame(frames[i]);
    // Reported after the frames are set, so the delegate can read the new contentSize from within
    // the call.
    if (delegate)
        delegate->moreContentViewDidLayout(*this);
}
