#pragma once

// Taps an item of an open share sheet by its localized title, as a user would.

#include "kitui/QVShareSheet.h"
#include "ns/Bundle.h"

#include <gtest/gtest.h>

#include <string>

namespace test {

inline void tapShareItem(QVShareSheet& sheet, const std::string& titleKey)
{
    for (auto& item : sheet.items()) {
        if (item->title() == ns::localizedString(titleKey)) {
            bool dismiss = true;
            item->actionBlock()(&dismiss);
            return;
        }
    }
    ADD_FAILURE() << "no item " << titleKey;
}

} // namespace test
