/*
 * Builds a promotion banner from one entry and reports when it is shown and when it is tapped. A
 * reload drops the old content, then makes a new content view whose style decides which subviews
 * exist, and fills in the picture, the texts and the button's action. The content view creates its
 * subviews once and afterwards just positions them, so a change of style needs a new content view.
 * A tap goes back to the banner, which opens the entry's link and records an event.
 */
#include "kitui/QVGoodiesBanner.h"

#include "kitui/QVKitUIConstants.h"

#include "cg/Font.h"
#include "kit/QVAppUtils.h"
#include "kit/QVGoody.h"
#include "kit/QVTracker.h"
#include "kitui/KitUIOrientation.h"
#include "kitui/QVSimpleImageView.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/ViewController.h"

namespace {

const cg::Color kBrown { 144 / 255.0, 110 / 255.0, 56 / 255.0 };

// Anything that is not a string becomes an empty one, so callers can treat a missing and a
// mistyped value alike.
std::string stringOf(const ns::Value& value) { return value.isString() ? value.string() : std::string(); }

} // namespace

std::shared_ptr<QVGoodiesBannerContentView> QVGoodiesBannerContentView::create(unsigned style)
{
    return make<QVGoodiesBannerContentView>(style);
}

QVGoodiesBannerContentView::QVGoodiesBannerContentView(unsigned style)
    : View(cg::Rect {})
    , m_style(style)
{
}

// The style decides what is made: the picture for 0 to 3, the title for 1 to 3, the detail line
// for 3 alone. Whatever is left out stays null, and layoutSubviews() must keep to the same split
// because it uses the pointers unchecked.
void QVGoodiesBannerContentView::didCreate()
{
    bool pad = kitui::isPad();
    if (m_style <= 3) {
        m_imageView = QVSimpleImageView::create();
        m_imageView->setClipsToBounds(true);
        m_imageView->setImageContentMode(1);
        addSubview(m_imageView);
    }
    if (m_style >= 1 && m_style <= 3) {
        m_textLabel = ui::Label::create();
        m_textLabel->setBackgroundColor(cg::Color::clear());
        if (pad) {
            m_textLabel->setNumberOfLines(2);
            m_textLabel->setLineBreakMode(cg::LineBreakMode::WordWrap);
        } else {
            m_textLabel->setNumberOfLines(0);
            m_textLabel->setLineBreakMode(cg::LineBreakMode::TruncateTail);
        }
        switch (m_style) {
        case 1:
            m_textLabel->setFont(cg::Font::systemFont(12));
            m_textLabel->setTextAlignment(pad ? cg::TextAlignment::Right : cg::TextAlignment::Left);
            m_textLabel->setTextColor(cg::Color::white(1.0 / 3));
            m_textLabel->setShadowColor(cg::Color::white(1, 0.6));
            m_textLabel->setShadowOffset({ 0, -1 });
            break;
        case 2:
            m_textLabel->setFont(cg::Font::boldSystemFont(12));
            m_textLabel->setTextAlignment(cg::TextAlignment::Right);
            m_textLabel->setTextColor(cg::Color::whiteColor());
            m_textLabel->setShadowColor(cg::Color::white(0, 0.4));
            m_textLabel->setShadowOffset({ 0, 1 });
            break;
        default:
            m_textLabel->setFont(cg::Font::boldSystemFont(13));
            m_textLabel->setTextAlignment(pad ? cg::TextAlignment::Right : cg::TextAlignment::Left);
            m_textLabel->setTextColor(kBrown);
            m_textLabel->setShadowColor(cg::Color::white(1, 0.6));
            m_textLabel->setShadowOffset({ 0, 1 });
            break;
        }
        addSubview(m_textLabel);
    }
    if (m_style == 3) {
        m_detailTextLabel = ui::Label::create();
        m_detailTextLabel->setBackgroundColor(cg::Color::clear());
        m_detailTextLabel->setNumberOfLines(1);
        m_detailTextLabel->setFont(cg::Font::systemFont(12));
        m_detailTextLabel->setTextAlignment(cg::TextAlignment::Right);
        m_detailTextLabel->setTextColor(kBrown.withAlpha(0.6));
        m_detailTextLabel->setShadowColor(cg::Color::clear());
        m_detailTextLabel->setShadowOffset({ 0, -1 });
        addSubview(m_detailTextLabel);
    }
    // Added last so that it lies over the picture and labels and takes touches across the whole
    // content.
    m_button = ui::Button::create();
    m_button->setShowsTouchWhenHighlighted(true);
    addSubview(m_button);
}

void QVGoodiesBannerContentView::layoutSubviews()
{
    double width = bounds().width();
    switch (m_style) {
    case 0:
        m_imageView->setFrame(bounds());
        break;
    // Styles 1 and 2 use fixed positions with a gap of 10 between picture and title: here the
    // picture ends at 15 + 50 = 65 and the title starts at 75.
    case 1:
        m_imageView->setFrame({ 15, 10, 50, 34 });
        m_textLabel->setFrame({ 75, 10, 215, 35 });
        break;
    case 2:
        m_imageView->setFrame({ 250, 10, 50, 34 });
        m_textLabel->setFrame({ 25, 10, 215, 35 });
        break;
    // Measured from the right edge: at a width of 320 the picture spans 220 to 320 and both texts
    // end at 200, which leaves a gap of 20.
    case 3:
        m_imageView->setFrame({ width - 100, 28, 100, 68 });
        m_textLabel->setFrame({ 0, 30, width - 120, 40 });
        m_detailTextLabel->setFrame({ 0, 65, width - 120, 25 });
        break;
    default:
        break;
    }
    m_button->setFrame(bounds());
}

std::shared_ptr<QVGoodiesBanner> QVGoodiesBanner::create(const cg::Rect& frame) { return make<QVGoodiesBanner>(frame); }

std::shared_ptr<QVGoodiesBanner> QVGoodiesBanner::bannerWithStyle(unsigned style, std::shared_ptr<QVGoody> goody)
{
    // The banner starts with an empty frame; layoutSubviews() resizes the content once the banner
    // has been given its size.
    auto banner = create();
    banner->reloadDataWithStyle(style, std::move(goody));
    return banner;
}

QVGoodiesBanner::QVGoodiesBanner(const cg::Rect& frame)
    : View(frame)
{
}

void QVGoodiesBanner::reloadDataWithStyle(unsigned style, std::shared_ptr<QVGoody> goody)
{
    m_style = style;
    m_currentGoody = std::move(goody);
    reloadData();
}

void QVGoodiesBanner::reloadData()
{
    // The old content goes before the checks below, so an entry that fails them leaves the banner
    // empty instead of showing the previous one.
    if (m_contentView) {
        m_contentView->removeFromSuperview();
        m_contentView = nullptr;
    }
    if (!m_currentGoody)
        return;
    // The picture address is required in every style. Without it no content is built and no
    // tracking URL is fired.
    auto imageURL = stringOf(m_currentGoody->imageURL());
    if (imageURL.empty())
        return;
    auto content = QVGoodiesBannerContentView::create(m_style);
    content->setFrame(bounds());
    // The corner radius cuts off the picture's corners only together with clipping, so the two are
    // set as a pair.
    if (m_currentGoody->clip()) {
        content->setClipsToBounds(true);
        content->layer()->setCornerRadius(6);
    } else {
        content->setClipsToBounds(false);
    }
    // The picture and label pointers are null in the styles that lack them, hence the test before
    // each use.
    if (auto& image = content->imageView())
        image->asyncLoadWithURL(imageURL, [](bool) {});
    addSubview(content);
    m_contentView = content;
    if (auto& label = content->textLabel())
        label->setText(stringOf(m_currentGoody->title()));
    if (auto& detail = content->detailTextLabel())
        detail->setText(QVKitUIConstants::localizedString("GoodiesPoweredBy"));
    // The banner owns the content, the content its button, and the button this handler. A strong
    // reference here would close that circle and keep the banner alive for good.
    std::weak_ptr<QVGoodiesBanner> weak = std::static_pointer_cast<QVGoodiesBanner>(shared_from_this());
    content->button()->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto self = weak.lock())
                self->buttonClicked();
        },
        ui::ControlEventTouchUpInside);
    // Fires on each reload that gets this far, so reloading the same entry counts as showing it
    // again.
    if (auto& urls = m_currentGoody->trackerURLs(); urls.isArray() && !urls.array().empty())
        QVTracker::sharedTracker().trackPageViewWithURLs(urls.array(), false);
}

void QVGoodiesBanner::buttonClicked()
{
    // The entry is read at the time of the tap, and setCurrentGoody() may have cleared or replaced
    // it since the content was built.
    if (!m_currentGoody)
        return;
    auto url = stringOf(m_currentGoody->URL());
    // The presenter is held weakly, so a null pointer is passed on when none was set or it is
    // already gone.
    auto presenter = m_presenter.lock();
    QVAppUtils::openURL(url, presenter.get(), QVPresentationStyleFullScreen);
    (void)QVTracker::sharedTracker().trackEvent(std::string("App"), std::string("Honored"), url, -1);
}

void QVGoodiesBanner::layoutSubviews()
{
    if (m_contentView)
        m_contentView->setFrame(bounds());
}
