#pragma once

#include "kit/QVConfig.h"

#include "screens/more/QVMoreHeaderView.h"
#include "ui/InterfaceOrientation.h"

#include "ns/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QVGoody;
class QVMoreContentView;
class QVSimpleImageView;
namespace ui {
class ImageView;
class Label;
class ScrollView;
class ViewController;
} // namespace ui

class QVMoreContentViewDelegate {
public:
    virtual ~QVMoreContentViewDelegate() = default;
    virtual ui::InterfaceOrientation moreContentViewInterfaceOrientation(QVMoreContentView&) = 0;
    virtual void moreContentViewDidLayout(QVMoreContentView&) = 0;
    virtual void moreContentViewDidPressURL(QVMoreContentView&, const std::string& url) = 0;
    virtual std::shared_ptr<ui::ViewController> viewControllerForPresenting() = 0;
};

// Feed values read by kind: a value of another kind reads as absent.
namespace morefeed {
std::optional<std::string> string(const ns::Value&);
bool flag(const ns::Value&);
std::optional<int64_t> integer(const ns::Value&);
// Promotions are a few dozen points tall; a block taller than this is no layout but a malformed feed.
inline constexpr double kMaxBlockHeight = 10000;
// A block's "height" in points: absent reads as 0; a value that is no number, or a number that is
// no height (negative, not finite, past kMaxBlockHeight), is nothing, and its block is left out.
std::optional<float> height(const ns::Value&);
// A page shows this many applications and promotions at most, however many blocks the feed names:
// each is a view tree and a picture to download. A real feed has a few dozen.
inline constexpr size_t kMaxPageItems = 120;
// The installed strip shows this many applications at most.
inline constexpr size_t kMaxInstalledApps = 40;
const ns::Array& array(const ns::Value&);
// An application identifier of "apps": a string, or an integer written in decimal.
std::optional<std::string> identifier(const ns::Value&);
} // namespace morefeed

class QVMoreHonoredButton : public ui::Button {
public:
    static std::shared_ptr<QVMoreHonoredButton> create(const cg::Rect& frame = {})
    {
        return make<QVMoreHonoredButton>(frame);
    }
    const std::string& URL() const { return m_URL; }
    void setURL(std::string url) { m_URL = std::move(url); }
    std::string className() const override { return "QVMoreHonoredButton"; }

protected:
    friend class ui::View;
    using ui::Button::Button;

private:
    std::string m_URL;
};

// One application: a list row (style 0), a grid cell (1) or an icon (2).
class QVMoreHonoredAppView : public QVMoreView {
public:
    static std::shared_ptr<QVMoreHonoredAppView> create(int style);
    static cg::Size defaultSizeWithStyle(int style);
    cg::Size defaultSize() const { return defaultSizeWithStyle(m_style); }

    int style() const { return m_style; }
    const std::shared_ptr<QVSimpleImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<ui::Label>& descriptionLabel() const { return m_descriptionLabel; }
    const std::shared_ptr<ui::Button>& priceButton() const { return m_priceButton; }
    const std::shared_ptr<ui::ImageView>& badgeImageView() const { return m_badgeImageView; }
    const std::shared_ptr<ui::ImageView>& topSepratorImageView() const { return m_separator; }
    const std::shared_ptr<QVMoreHonoredButton>& button() const { return m_button; }

    void layoutSubviews() override;
    cg::Size sizeThatFits(cg::Size) const override;
    std::string className() const override { return "QVMoreHonoredAppView"; }

protected:
    friend class ui::View;
    using QVMoreView::QVMoreView;

private:
    void build(int style);
    int m_style { 0 };
    std::shared_ptr<QVSimpleImageView> m_imageView;
    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::Label> m_descriptionLabel;
    std::shared_ptr<ui::Button> m_priceButton;
    std::shared_ptr<ui::ImageView> m_badgeImageView;
    std::shared_ptr<ui::ImageView> m_separator;
    std::shared_ptr<QVMoreHonoredButton> m_button;
};

// A titled grid of application cells.
class QVMoreHonoredAppGridView : public QVMoreView {
public:
    static std::shared_ptr<QVMoreHonoredAppGridView> create(ns::Array items);
    const ns::Array& items() const { return m_items; }
    const std::vector<std::shared_ptr<QVMoreHonoredAppView>>& honoredAppViews() const { return m_cells; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<ui::ImageView>& topSepratorImageView() const { return m_separator; }
    const std::shared_ptr<ui::View>& contentView() const { return m_contentView; }

    struct Layout {
        unsigned perRow { 1 };
        unsigned rows { 0 };
        cg::Rect content;
        std::vector<cg::Rect> cells;
    };
    // The grid of `count` cells of `cell` size in a view `width` wide. A width too narrow for two
    // cells lays out one column.
    static Layout layoutFor(double width, size_t count, cg::Size cell);

    void layoutSubviews() override;
    cg::Size sizeThatFits(cg::Size) const override;
    std::string className() const override { return "QVMoreHonoredAppGridView"; }

protected:
    friend class ui::View;
    using QVMoreView::QVMoreView;

private:
    ns::Array m_items;
    std::vector<std::shared_ptr<QVMoreHonoredAppView>> m_cells;
    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::ImageView> m_separator;
    std::shared_ptr<ui::View> m_contentView;
};

// The horizontal strip of the maker's applications installed on the device.
class QVMoreInstalledAppsView : public QVMoreView {
public:
    static std::shared_ptr<QVMoreInstalledAppsView> create(ns::Array items);
    const ns::Array& items() const { return m_items; }
    const std::vector<std::shared_ptr<QVMoreHonoredAppView>>& honoredAppViews() const { return m_icons; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<ui::ScrollView>& contentView() const { return m_scrollView; }
    const std::shared_ptr<ui::ImageView>& backgroundImageView() const { return m_background; }
    void honoredAppPressed(QVMoreHonoredButton&);

    void layoutSubviews() override;
    cg::Size sizeThatFits(cg::Size size) const override { return { size.width, 110 }; }
    std::string className() const override { return "QVMoreInstalledAppsView"; }

protected:
    friend class ui::View;
    using QVMoreView::QVMoreView;

private:
    ns::Array m_items;
    std::vector<std::shared_ptr<QVMoreHonoredAppView>> m_icons;
    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::ImageView> m_background;
};

// The picture shown above the strip when every application of the maker is installed.
class QVMoreAllInstalledAppsView : public QVMoreView {
public:
    static std::shared_ptr<QVMoreAllInstalledAppsView> create(const cg::Rect& frame);
    const std::shared_ptr<ui::ImageView>& imageView() const { return m_imageView; }
    std::string className() const override { return "QVMoreAllInstalledAppsView"; }

protected:
    friend class ui::View;
    using QVMoreView::QVMoreView;

private:
    std::shared_ptr<ui::ImageView> m_imageView;
};

// One promotion of the feed, in the kit's goodies banner.
class QVMoreGoodiesBanner : public QVMoreView {
public:
    static std::shared_ptr<QVMoreGoodiesBanner> create(const cg::Rect& frame = {});

    // How a promotion's banner is made and filled; the application hands in the kit's goodies
    // banner. Without a factory a plain view stands in, and the block stays blank.
    struct BannerFactory {
        std::function<std::shared_ptr<ui::View>()> make;
        std::function<void(ui::View& banner, const std::shared_ptr<QVGoody>&)> reload;
        std::function<void(ui::View& banner, std::shared_ptr<ui::ViewController>)> setPresenter;
    };
    static void setBannerFactory(BannerFactory);

    const std::shared_ptr<QVGoody>& goody() const { return m_goody; }
    void setGoody(std::shared_ptr<QVGoody>);
    const std::shared_ptr<ui::View>& goodiesBanner() const { return m_banner; }
    void setViewControllerForPresenting(std::shared_ptr<ui::ViewController>);
    cg::EdgeInsets insets() const override;
    float gap() const override;
    void layoutSubviews() override;
    cg::Size sizeThatFits(cg::Size) const override;
    std::string className() const override { return "QVMoreGoodiesBanner"; }

protected:
    friend class ui::View;
    using QVMoreView::QVMoreView;

private:
    std::shared_ptr<QVGoody> m_goody;
    std::shared_ptr<ui::View> m_banner;
};

// The body of the More page: the blocks of the honored-info feed laid out in rows.
class QVMoreContentView : public ui::View {
public:
    static std::shared_ptr<QVMoreContentView> create(const cg::Rect& frame = {});

    void setDelegate(std::weak_ptr<QVMoreContentViewDelegate> delegate) { m_delegate = std::move(delegate); }
    void reloadData();
    // The next reload builds the page anew even from the feed it was built from (the user changed
    // what the page shows).
    void forgetBuiltPage() { m_builtFrom.reset(); }
    // Asks again for the pictures of the page that did not arrive; the page and its tracking stay.
    void reloadMissingPictures();
    // Rebuilds the blocks from `info` (nothing: only the installed strip).
    void rebuild(const std::optional<ns::Dictionary>& info);
    void addAppWithInfo(const ns::Dictionary&);
    void addAppGridWithInfo(const ns::Dictionary&);
    void addGoodiesWithInfo(const ns::Dictionary&);
    void addGoodiesGrideWithInfo(const ns::Dictionary&);
    void addInstalledAppsWithInfo(const ns::Dictionary*);
    void honoredAppPressed(QVMoreHonoredButton&);

    cg::Size contentSize() const;
    void layoutSubviews() override;
    std::string className() const override { return "QVMoreContentView"; }

    // Where the builders take the applications from instead of the honored-apps provider (tests and
    // the fuzz target, which have no network).
    enum class AppsKind { All, Honored, Installed };
    using AppsLookup = std::function<std::optional<ns::Dictionary>(AppsKind)>;
    void setAppsLookupForTesting(AppsLookup lookup) { m_appsLookup = std::move(lookup); }

    // One block as the row layout sees it.
    struct Block {
        unsigned columns { 1 };
        bool leader { false };
        cg::EdgeInsets insets;
        double gap { 0 };
        double fittingHeight { 0 }; // of sizeThatFits(w, 1000)
        double height { 0 };
    };
    // The frames of the blocks in a view `width` wide. `fittingHeight` is asked for each block's
    // width (nothing: the block's own value).
    static std::vector<cg::Rect> layoutBlocks(
        double width, const std::vector<Block>&, const std::function<double(size_t, double width)>& fittingHeight = {});

protected:
    friend class ui::View;
    using ui::View::View;

private:
    ns::Dictionary appsForBlocks() const;
    std::optional<ns::Dictionary> apps(AppsKind) const;
    std::vector<ns::Value> visibleGoodies(const ns::Dictionary&) const;
    void addBanner(const ns::Value& goody, float height, unsigned columns, bool leader);
    void connect(QVMoreHonoredButton&);
    // Takes up to `wanted` items from what the page may still show; answers how many it may add.
    size_t takeItems(size_t wanted);

    std::weak_ptr<QVMoreContentViewDelegate> m_delegate;
    unsigned m_generation { 0 };
    // Items the page being built may still add.
    size_t m_itemsLeft { morefeed::kMaxPageItems };
    // What the page was last built from: the same feed with the same applications is not built
    // again (and its promotions not tracked again).
    struct Source {
        std::optional<ns::Dictionary> info;
        std::optional<ns::Dictionary> blockApps;
        std::optional<ns::Dictionary> installed;
        std::optional<ns::Dictionary> notInstalled;
        bool operator==(const Source&) const = default;
    };
    std::optional<Source> m_builtFrom;
    // The applications of the blocks while a page is built (asked for once, not once a block).
    std::optional<ns::Dictionary> m_blockApps;
    AppsLookup m_appsLookup;
};
