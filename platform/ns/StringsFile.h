#pragma once

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Value.h"

namespace ns {

// Parses a string table in the old-style text format of `.strings` files:
//
//     /* A comment */
//     "key" = "value";    // another comment
//     "shorthand";        /* maps the key to itself */
//
// with the usual escapes (\n, \t, \", \\, \U20AC, octal \101, ...), quoted or bare keys and values,
// optional braces around the whole, in UTF-8 (with or without a byte-order mark) or UTF-16 with a
// byte-order mark. A table may also be an XML or binary property list of strings. A malformed table is an error as a
// whole (NSCocoaErrorDomain 3840, with the line), so that a broken translation falls back to the keys instead of
// answering half a table.
ErrorOr<Dictionary> parseStringsFile(const Data&);

} // namespace ns
