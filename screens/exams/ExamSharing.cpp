#include "screens/exams/ExamSharing.h"
#include "kit/NSString+QVKit.h"

#include "ns/String.h"

#include <optional>

namespace {

// Main thread only, like the pages that call it.
struct State {
    ExamSharing::Hooks hooks;
    std::optional<ExamSharing::MailRequest> unsentMail;
    std::optional<ExamSharing::SMSRequest> unsentSMS;
};

State& state()
{
    static State s_state;
    return s_state;
}

ns::Error unavailable() { return ns::Error::withDescription("ExamSharingErrorDomain", 1, "Sharing is not available."); }

} // namespace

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

void ExamSharing::sendNearby(const NearbyRequest& request)
{
    if (hooks().sendNearby)
        hooks().sendNearby(request);
}

const ExamSharing::MailRequest* ExamSharing::lastUnsentMailForTesting()
{
    return state().unsentMail ? &*state().unsentMail : nullptr;
}

const ExamSharing::SMSRequest* ExamSharing::lastUnsentSMSForTesting()
{
    return state().unsentSMS ? &*state().unsentSMS : nullptr;
}

void ExamSharing::resetForTesting() { state() = {}; }

std::string ExamSharing::attachmentFileName(std::string_view examName)
{
    return qv_safeFileName(examName, "Exam") + ".ivlbak";
}

std::string ExamSharing::htmlEscaped(std::string_view text) { return qv_stringByEscapingHTML(text); }
