#pragma once

#include "kit/json/JSONDecoder.h"
#include "ns/Error.h"
#include "ns/Value.h"

#include <gtest/gtest.h>
#include <string>

namespace jsontest {

// The description of a decoder error, or "" when the text decoded.
inline std::string decodeError(std::string_view text, uint32_t options = 0)
{
    ns::Error error;
    auto object = objectFromJSONStringWithParseOptions(text, options, &error);
    if (object)
        return "";
    return error.userInfo()[ns::NSLocalizedDescriptionKey].string();
}

} // namespace jsontest

// Skips the test when the shared data folder is not there.
#define JSON_SHARED_DATA_OR_SKIP(variable, relative)                                                                   \
    auto variable##Optional = test::sharedData(relative);                                                              \
    if (!variable##Optional)                                                                                           \
        GTEST_SKIP() << "shared JSON data not found: " << relative;                                                    \
    const std::filesystem::path variable = *variable##Optional
