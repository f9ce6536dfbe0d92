// What reaches the exams screens from outside: a public test list in any shape, and exam names from
// other devices that become file names and mail text. Besides "no crash": every entry kept is a
// dictionary with a string title, a file name never leaves its folder, and escaped text holds no
// markup.

#include "kit/TestListEntry.h"
#include "ns/JSONSerialization.h"
#include "ns/String.h"
#include "screens/exams/ExamSharing.h"
#include "screens/exams/TestListEntries.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    auto value = ns::JSONSerialization::JSONObjectWithBytes(text, 0);
    if (!value.isError()) {
        for (auto& entry : usableTestListEntries(value.value())) {
            if (!entry.isDictionary() || !testEntryString(entry.dictionary(), "title"))
                abort();
            (void)testEntryString(entry.dictionary(), "content");
            (void)TestListEntry::isBanner(entry.dictionary());
        }
    }

    auto name = ExamSharing::attachmentFileName(text);
    if (name.find('/') != std::string::npos || name.front() == '.' || !ns::isValidUtf8(name))
        abort();
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            abort();
    }
    auto escaped = ExamSharing::htmlEscaped(text);
    if (escaped.find_first_of("<>\"'") != std::string::npos)
        abort();
    return 0;
}
