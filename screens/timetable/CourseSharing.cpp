#include "screens/timetable/CourseSharing.h"

#include "kit/NSString+QVKit.h"

namespace {
CourseSharing::Services& installed()
{
    static CourseSharing::Services s_services;
    return s_services;
}
} // namespace

void CourseSharing::install(Services services) { installed() = std::move(services); }

const CourseSharing::Services& CourseSharing::services() { return installed(); }

std::string CourseSharing::exchangeFileName(const std::string& name)
{
    std::string safe;
    for (unsigned char c : name) {
        bool unsafe = c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '"' || c == '\'' || c == ':';
        safe += unsafe ? '_' : char(c);
    }
    if (safe.empty() || safe == "." || safe == "..")
        safe = "_" + safe;
    return safe + ".ivlbak";
}

std::string CourseSharing::escapeHTML(const std::string& text) { return qv_stringByEscapingHTML(text); }
