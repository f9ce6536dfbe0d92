/*
 * Passes the exam pages' sharing requests to services installed as a table of functions, and draws
 * the picture they share. Each forwarding method tests its hook first, because calling an empty
 * std::function throws. Without a hook the two archive methods return an error, mail and SMS
 * requests are kept in the shared state, and the other requests are dropped. Finding the presenter
 * and composing the picture need no hook.
 */
#include "screens/exams/ExamSharing.h"
#include "kit/NSString+QVKit.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "ns/String.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>

#include <optional>

namespace {

// Main thread only, like the pages that call it.
struct State {
    ExamSharing::Hooks hooks;
    // A kept request also holds its image and presenter, which stay alive until it is replaced or
    // reset.
    std::optional<ExamSharing::MailRequest> unsentMail;
    std::optional<ExamSharing::SMSRequest> unsentSMS;
};

State& state()
{
    // Created on first use, so install can be called before main without depending on the order of
    // static initialization.
    static State s_state;
    return s_state;
}

ns::Error unavailable() { return ns::Error::withDescription("ExamSharingErrorDomain", 1, "Sharing is not available."); }

} // namespace

// Replaces the whole table: a hook left empty in the new one is gone, even if it was set before.
// Requests kept earlier are not sent afterwards.
void ExamSharing::install(Hooks hooks) { state().hooks = std::move(hooks); }

const ExamSharing::Hooks& ExamSharing::hooks() { return state().hooks; }

ns::ErrorOr<ns::Data> ExamSharing::archivedExam(const std::shared_ptr<Exam>& exam)
{
    if (!hooks().archivedExam)
        return unavailable();
    return hooks().archivedExam(exam);
}

ns::ErrorOr<ns::Data> ExamSharing::encryptedExam(const std::shared_ptr<Exam>& exam)
{
    if (!hooks().encryptedExam)
        return unavailable();
    return hooks().encryptedExam(exam);
}

// A missing hook counts as no.
bool ExamSharing::canShareToWeChat() { return hooks().canShareToWeChat && hooks().canShareToWeChat(); }

void ExamSharing::displayMailComposer(const MailRequest& request)
{
    if (hooks().displayMailComposer)
        hooks().displayMailComposer(request);
    else
        state().unsentMail = request;
}

void ExamSharing::displaySMSComposer(const SMSRequest& request)
{
    if (hooks().displaySMSComposer)
        hooks().displaySMSComposer(request);
    else
        state().unsentSMS = request;
}

void ExamSharing::displaySinaWeiboShare(const WeiboRequest& request)
{
    if (hooks().displaySinaWeiboShare)
        hooks().displaySinaWeiboShare(request);
}

void ExamSharing::shareToWeChatSession(const WeChatSessionRequest& request)
{
    if (hooks().shareToWeChatSession)
        hooks().shareToWeChatSession(request);
}

void ExamSharing::shareToWeChatTimeline(const WeChatTimelineRequest& request)
{
    if (hooks().shareToWeChatTimeline)
        hooks().shareToWeChatTimeline(request);
}

void ExamSharing::shareToWeChatPhoto(const WeChatPhotoRequest& request)
{
    if (hooks().shareToWeChatPhoto)
        hooks().shareToWeChatPhoto(request);
}

// Returns null for a view outside a window. On the phone it goes from the root to the selected
// tab, then to that tab's visible controller if it is a navigation controller; each step that
// doesn't apply is skipped, so a root without tabs works too.
std::shared_ptr<ui::ViewController> ExamSharing::presenterFor(const ui::View& view)
{
    auto window = view.window();
    auto root = window ? ui::ViewController::rootViewController(window.get()) : nullptr;
    if (!root || dev::Device::current().isPad())
        return root;
    auto shown = root;
    if (auto* tabs = dynamic_cast<ui::TabBarController*>(root.get()); tabs && tabs->selectedViewController())
        shown = tabs->selectedViewController();
    if (auto* navigation = dynamic_cast<ui::NavigationController*>(shown.get()))
        if (auto visible = navigation->visibleViewController())
            return visible;
    return shown;
}

std::shared_ptr<const cg::Image> ExamSharing::sharePicture(
    ui::View& paper, cg::Size size, cg::Point paperAt, cg::Point barAt)
{
    bool pad = dev::Device::current().isPad();
    double width = paper.frame().width();
    auto barImage = cg::Image::named("BackgroundShardImageComeFromBar");
    cg::Size barSize = barImage ? barImage->size() : cg::Size { 320, 40 };
    double keptAspect = barSize.width > 0 ? width * barSize.height / barSize.width : 0;
    // The bar is never taller than its image. At 320 by 40, a paper 300 wide gives a height of
    // 37.5, while one 400 wide would give 50 and is held to 40, the extra width coming from the
    // stretched column after the left cap.
    auto bar = ui::ImageView::create(cg::Rect { 0, 0, width, std::min(barSize.height, keptAspect) });
    bar->setImage(barImage ? barImage->stretchableImage(202, 0) : nullptr);

    auto context = cg::BitmapContext::create(size, ui::Screen::mainScreen().scale(), false);
    auto background = cg::Image::named("BackgroundTestTable.png");
    // The pad fills with the background as a repeating pattern, or white if it is missing; the
    // phone scales one image to the full size.
    if (pad) {
        context->setFillColor(background ? cg::Color::pattern(background) : cg::Color::whiteColor());
        context->fillRect({ 0, 0, size.width, size.height });
    } else {
        context->drawImage(background, { 0, 0, size.width, size.height });
    }
    // Restoring the state undoes the shift, so barAt is measured from the picture's corner and not
    // from the paper's. The bar is drawn last and covers the paper where they overlap.
    context->saveState();
    context->translate(paperAt.x, paperAt.y);
    paper.renderInContext(*context);
    context->restoreState();
    context->saveState();
    context->translate(barAt.x, barAt.y);
    bar->renderInContext(*context);
    context->restoreState();
    return context->makeImage();
}

void ExamSharing::sendNearby(const NearbyRequest& request)
{
    if (hooks().sendNearby)
        hooks().sendNearby(request);
}

const ExamSharing::MailRequest* ExamSharing::lastUnsentMailForTesting()
{
    // Points into the shared state: a later unsent mail overwrites what it shows, and a reset
    // leaves it dangling.
    return state().unsentMail ? &*state().unsentMail : nullptr;
}

const ExamSharing::SMSRequest* ExamSharing::lastUnsentSMSForTesting()
{
    return state().unsentSMS ? &*state().unsentSMS : nullptr;
}

// Clears the hooks along with the kept requests, so services must be installed again afterwards.
void ExamSharing::resetForTesting() { state() = {}; }

std::string ExamSharing::attachmentFileName(std::string_view examName)
{
    return qv_safeFileName(examName, "Exam") + ".ivlbak";
}

std::string ExamSharing::htmlEscaped(std::string_view text) { return qv_stringByEscapingHTML(text); }
