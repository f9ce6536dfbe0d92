#pragma once

#include "ns/Value.h"

#include <optional>

// The public test list as the screens take it from the feed or its cache: only an array, and of it
// only the dictionaries with a string "title"; anything else yields nothing.
ns::Array usableTestListEntries(const std::optional<ns::Value>&);

// A key of an entry read only when it has the wanted kind; any other kind reads as absent.
std::optional<std::string> testEntryString(const ns::Dictionary&, std::string_view key);
