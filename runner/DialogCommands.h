#pragma once

#include "ns/Error.h"

#include <cstdio>
#include <optional>
#include <string>

// The credentials dialog as the runner's "alert" and "press" see it.
// Prints the dialog on screen; false when there is none.
bool printCredentialsDialog(FILE* out);
// Presses the Login or Cancel button of the dialog on screen by the title it shows; nothing when there
// is none.
std::optional<ns::ErrorOr<void>> pressCredentialsDialog(const std::string& title);
