#pragma once

#include <string>

namespace ui {

// The platform's own words (the titles of its system buttons, its table rows' red "Delete") in the
// device's language, from the platform's bundle; a word the bundle lacks answers itself.
std::string localizedString(const std::string& key);

} // namespace ui
