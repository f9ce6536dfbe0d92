/*
 * Shows one short-lived box over the application window, reusing the same views from tip to tip.
 * labelText moves the call to the main thread, where show fills, centres and fades in the box;
 * with auto-remove, its completion leads to fadeSquare and then removeSquare. Those later steps
 * carry the generation they began with and stop once a newer tip has raised m_generation. Rotation
 * and shrinking share the box's one transform, so squareRotation, which sets it afresh, also
 * restores the size of a box that has shrunk.
 */
#include "kitui/TipBoxView.h"

#include "cg/Image.h"
#include "kitui/KitUIOrientation.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/SimpleControls.h"
#include "ui/SystemNotifications.h"
#include "ui/Window.h"

#include <mutex>

std::shared_ptr<TipBoxView> TipBoxView::sharedTipBox()
{
    static std::once_flag once;
    // The pointer is never deleted, so the instance outlives static destruction and late callers
    // at exit still find it.
    static std::shared_ptr<TipBoxView>* instance = new std::shared_ptr<TipBoxView>;
    std::call_once(once, [] {
        *instance = std::make_shared<TipBoxView>();
        (*instance)->start();
    });
    return *instance;
}

TipBoxView::TipBoxView() = default;

void TipBoxView::start()
{
    // shared_from_this needs an owning shared_ptr, which does not exist during construction; that
    // is why this work is not in the constructor.
    std::weak_ptr<TipBoxView> weakSelf = shared_from_this();
    ns::NotificationCenter::defaultCenter().addObserver(
        shared_from_this(),
        [weakSelf](const ns::Notification&) {
            ns::performOnMainThread(
                [weakSelf] {
                    if (auto self = weakSelf.lock())
                        self->squareRotation();
                },
                ns::WaitUntilDone::No);
        },
        ui::UIDeviceOrientationDidChangeNotification);
}

void TipBoxView::labelText(
    const std::string& title, const std::string& descText, const std::string& imgFileName, bool autoRemove)
{
    auto self = shared_from_this();
    // The caller blocks until show returns, so a background thread must not hold a lock that the
    // main thread may be waiting for.
    ns::performOnMainThread(
        [self, title, descText, imgFileName, autoRemove] { self->show(title, descText, imgFileName, autoRemove); },
        ns::WaitUntilDone::Yes);
}

void TipBoxView::buildSquare()
{
    // The parts are created together with the square, so a non-null m_square means that the
    // labels, image and spinner exist too.
    if (m_square)
        return;
    m_square = ui::View::create({ 180, 100, kSide, kSide });
    m_square->setBackgroundColor(cg::Color(0, 0, 0, 0.7));
    m_square->layer()->setCornerRadius(10);
    m_square->setClipsToBounds(true);

    m_tipImage = ui::ImageView::create(cg::Rect { 29, 15, 70, 70 });
    m_square->addSubview(m_tipImage);

    m_activityView = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::WhiteLarge);
    m_activityView->setFrame({ 46, 45, 35, 35 });
    m_activityView->setHidesWhenStopped(true);
    m_square->addSubview(m_activityView);

    m_label = ui::Label::create({ 0, 90, kSide, 20 });
    m_label->setTextColor(cg::Color::whiteColor());
    m_label->setFont(cg::Font::boldSystemFont(14));
    m_label->setTextAlignment(cg::TextAlignment::Center);
    m_label->setBackgroundColor(cg::Color::clear());
    m_label->setShadowColor(cg::Color(0, 0, 0, 0.75));
    m_label->setShadowOffset({ 0, 1 });
    m_square->addSubview(m_label);

    m_descLabel = ui::Label::create({ 0, 105, kSide, 20 });
    m_descLabel->setTextColor(cg::Color::whiteColor());
    m_descLabel->setFont(cg::Font::boldSystemFont(11));
    m_descLabel->setTextAlignment(cg::TextAlignment::Center);
    m_descLabel->setBackgroundColor(cg::Color::clear());
    m_descLabel->setShadowColor(cg::Color(0, 0, 0, 0.5));
    m_descLabel->setShadowOffset({ 0, 1 });
    m_square->addSubview(m_descLabel);

    // The box does not grow: a line a little too wide for it shrinks onto its one line instead of
    // being cut ("Not saved. Try again." needs a point less than the box's width at 11 points).
    for (auto* label : { m_label.get(), m_descLabel.get() }) {
        label->setAdjustsFontSizeToFitWidth(true);
        label->setMinimumScaleFactor(0.7);
        label->setBaselineAdjustment(ui::BaselineAdjustment::AlignCenters);
    }
}

void TipBoxView::show(
    const std::string& title, const std::string& descText, const std::string& imgFileName, bool autoRemove)
{
    // Raised before anything else changes, so pending completions of the previous tip no longer
    // match and cannot shrink or remove the box now being reused.
    unsigned generation = ++m_generation;
    if (m_square)
        m_square->removeFromSuperview();
    m_labelText = title;
    m_descText = descText;
    m_imgFileName = imgFileName;
    m_isAutoRemove = autoRemove;

    buildSquare();
    m_square->setAlpha(0);
    if (auto window = kitui::applicationWindow())
        window->addSubview(m_square);

    m_tipImage->setImage(cg::Image::named(m_imgFileName));
    m_label->setText(m_labelText);
    m_descLabel->setText(m_descText);
    // With a second line the title moves up 5 points and spans 85 to 105, ending where the
    // description begins; alone it sits at 90.
    m_label->setFrame({ 0, m_descText.empty() ? 90.0 : 85.0, kSide, 20 });

    m_rotationTransform = cg::AffineTransform::identity();
    // Must come after the box joins the window, because the orientation is taken from its
    // superview. It also replaces the 0.01 scale left by an earlier fade.
    squareRotation();

    cg::Rect application = ui::Screen::mainScreen().applicationFrame();
    // A window already laid out in landscape holds the box at its own centre.
    auto window = m_square->superview();
    if (window && window->bounds().width() > window->bounds().height() && application.width() < application.height())
        application = window->bounds();
    // Works out to half of each dimension: for 320 by 460, (320 - 128) / 2 + 64 = 160 and (460 -
    // 128) / 2 + 64 = 230. The centre is set rather than the frame because a rotated view's frame
    // is not reliable.
    m_square->setCenter(
        { (application.width() - kSide) / 2 + kSide / 2, (application.height() - kSide) / 2 + kSide / 2 });

    std::weak_ptr<TipBoxView> weakSelf = shared_from_this();
    ui::View::animate(
        kPopDuration, [&] { m_square->setAlpha(1); },
        [weakSelf, generation, autoRemove](bool finished) {
            // An interrupted fade-in starts no removal, and without auto-remove the box stays up
            // until a later show takes it down.
            auto self = weakSelf.lock();
            if (self && finished && autoRemove)
                self->fadeSquare(generation);
        });
}

void TipBoxView::fadeSquare(unsigned generation)
{
    if (generation != m_generation || !m_square)
        return;
    std::weak_ptr<TipBoxView> weakSelf = shared_from_this();
    ui::View::animate(
        kShrinkDuration, kShowTime, ui::AnimationOptionCurveEaseInOut,
        [&] { m_square->setTransform(m_rotationTransform.concat(cg::AffineTransform::scale(0.01, 0.01))); },
        [weakSelf, generation](bool) {
            if (auto self = weakSelf.lock())
                self->removeSquare(generation);
        });
}

void TipBoxView::removeSquare(unsigned generation)
{
    if (generation != m_generation || !m_square)
        return;
    // Only detached: the box and its parts are kept for the next tip.
    m_square->removeFromSuperview();
}

void TipBoxView::setTipLabel(const std::string& text)
{
    // Lasts for the current tip only, since the next show overwrites it with its own title.
    m_labelText = text;
    if (m_label)
        m_label->setText(text);
}

void TipBoxView::showActivity(bool show)
{
    // Lets the spinner be chosen before the first tip. The choice persists, as show does not reset
    // it: after showActivity(true), later tips hide their image until showActivity(false).
    buildSquare();
    if (show) {
        m_activityView->startAnimating();
        m_tipImage->setHidden(true);
    } else {
        m_activityView->stopAnimating();
        m_tipImage->setHidden(false);
    }
}

void TipBoxView::squareRotation()
{
    auto window = m_square ? m_square->superview() : nullptr;
    m_rotationTransform = kitui::rotationForOrientation(kitui::orientationForWindow(window.get()));
    if (m_square)
        m_square->setTransform(m_rotationTransform);
}
