/*
 * Reads the credentials dialog out as text and presses its buttons by title, both through the
 * shared HTAuthenticationDialog. The two public functions first check that the dialog exists and
 * has appeared, so nothing is printed or pressed otherwise. Printing lists the same two titles
 * that pressing compares with, so a printed title can be handed straight back.
 */
#include "runner/DialogCommands.h"

#include "http/HTAuthenticationDialog.h"
#include "ui/BarItems.h"
#include "ui/LocalizedStrings.h"
#include "ui/TextField.h"

namespace {

// The dialog's two buttons as its bar shows them, in the device's language.
std::string cancelTitle() { return ui::localizedString("Cancel"); }

// Read from the bar itself; empty when the bar has no right-hand item.
std::string loginTitle(HTAuthenticationDialog& dialog)
{
    auto item = dialog.navigationBar()->topItem()->rightBarButtonItem();
    return item ? item->title() : std::string();
}

} // namespace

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
    // A null field is skipped, so the output can list fewer than three.
    for (auto* field : { dialog->usernameField(), dialog->passwordField(), dialog->domainField() }) {
        if (field)
            std::fprintf(
                out, "field: %s%s\n", field->placeholder().c_str(), field->isFirstResponder() ? " (editing)" : "");
    }
    std::fprintf(out, "note: %s\n", dialog->titleForFooterInSection(dialog->numberOfSections() - 1).c_str());
    std::fprintf(out, "button: %s\nbutton: %s\n", cancelTitle().c_str(), loginTitle(*dialog).c_str());
    std::fflush(out);
    return true;
}

// An empty optional means no dialog was up, an error means no button has that title, and a plain
// ErrorOr means a button was pressed.
std::optional<ns::ErrorOr<void>> pressCredentialsDialog(const std::string& title)
{
    auto dialog = HTAuthenticationDialog::sharedDialog();
    if (!dialog || !dialog->isAppeared())
        return std::nullopt;
    // Login is compared first, so it wins should both titles be equal.
    if (title == loginTitle(*dialog))
        dialog->loginWithCredentialsFromDialog();
    else if (title == cancelTitle())
        dialog->cancelAuthenticationFromDialog();
    else
        return ns::ErrorOr<void>(ns::Error::withDescription("VeltraneRunner", 1,
            "press: the credentials dialog has no button \"" + title + "\"; its buttons: \"" + cancelTitle() + "\", \""
                + loginTitle(*dialog) + "\""));
    return ns::ErrorOr<void>();
}
