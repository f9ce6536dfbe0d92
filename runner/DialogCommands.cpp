#include "runner/DialogCommands.h"

#include "http/HTAuthenticationDialog.h"
#include "ui/BarItems.h"
#include "ui/TextField.h"

bool printCredentialsDialog(FILE* out)
{
    auto dialog = HTAuthenticationDialog::sharedDialog();
    if (!dialog || !dialog->isAppeared())
        return false;
    std::fprintf(out, "credentials: %s\n", dialog->navigationBar()->topItem()->title().c_str());
    if (!dialog->prompt().empty())
        std::fprintf(out, "prompt: %s\n", dialog->prompt().c_str());
    if (auto realm = dialog->titleForHeaderInSection(0); !realm.empty())
        std::fprintf(out, "realm: %s\n", realm.c_str());
    for (auto* field : { dialog->usernameField(), dialog->passwordField(), dialog->domainField() }) {
        if (field)
            std::fprintf(
                out, "field: %s%s\n", field->placeholder().c_str(), field->isFirstResponder() ? " (editing)" : "");
    }
    std::fprintf(out, "note: %s\n", dialog->titleForFooterInSection(dialog->numberOfSections() - 1).c_str());
    std::fprintf(out, "button: Cancel\nbutton: Login\n");
    std::fflush(out);
    return true;
}

std::optional<ns::ErrorOr<void>> pressCredentialsDialog(const std::string& title)
{
    auto dialog = HTAuthenticationDialog::sharedDialog();
    if (!dialog || !dialog->isAppeared())
        return std::nullopt;
    if (title == "Login")
        dialog->loginWithCredentialsFromDialog();
    else if (title == "Cancel")
        dialog->cancelAuthenticationFromDialog();
    else
        return ns::ErrorOr<void>(ns::Error::withDescription("VeltraneRunner", 1,
            "press: the credentials dialog has no button \"" + title + "\"; its buttons: \"Cancel\", \"Login\""));
    return ns::ErrorOr<void>();
}
