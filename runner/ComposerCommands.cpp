/*
 * Turns two typed commands into actions on the open composer and a listing of what the mail
 * application received. The return value only tells whether the command belongs here; whether it
 * succeeded travels separately in the result, as an error with a message or as an empty success.
 */
#include "runner/ComposerCommands.h"

#include "dev/ComposeViewController.h"
#include "dev/MailApplication.h"
#include "runner/DeviceSession.h"

#include <cstdio>

namespace {

ns::ErrorOr<void> failure(std::string message)
{
    return ns::Error::withDescription("VeltraneRunner", 1, std::move(message));
}

ns::ErrorOr<void> composer(const std::vector<std::string>& args, DeviceSession& session)
{
    auto composer = dev::ComposeViewController::visibleComposer();
    if (!composer)
        return failure("composer: no mail or message composer is open");
    // Without an argument the composer is only described: nothing is performed and the session is
    // not drained.
    if (args.empty()) {
        std::fputs(composer->summary().c_str(), runnerOutput());
        return {};
    }
    if (args.size() != 1)
        return failure("composer takes send, save, cancel or fail");
    const auto& word = args[0];
    dev::ComposeAction action;
    if (word == "send")
        action = dev::ComposeAction::Send;
    else if (word == "save")
        action = dev::ComposeAction::Save;
    else if (word == "cancel")
        action = dev::ComposeAction::Cancel;
    else if (word == "fail")
        action = dev::ComposeAction::Fail;
    else
        return failure("composer takes send, save, cancel or fail, not \"" + word + "\"");
    auto done = composer->perform(action);
    if (done.isError())
        return failure("composer: " + done.error().localizedDescription());
    // Reached only when the action succeeded; a refused one has already returned its error.
    session.drain();
    return {};
}

} // namespace

bool handleComposerCommand(
    const std::string& command, const std::vector<std::string>& args, DeviceSession& session, ns::ErrorOr<void>& result)
{
    if (command == "composer") {
        result = composer(args, session);
        return true;
    }
    if (command == "mailapp") {
        if (!args.empty()) {
            result = failure("mailapp takes nothing");
            return true;
        }
        for (auto& url : dev::MailApplication::receivedURLs())
            std::fprintf(runnerOutput(), "%s\n", url.c_str());
        result = {};
        return true;
    }
    // The result is left untouched here, so a caller may read it only after an answer of true.
    return false;
}
