/*
 * Holds one set of share channels for the whole program, empty until install replaces it as a
 * whole, and hands file name cleaning and HTML escaping to the string helpers.
 */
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
    return qv_safeFileName(name, "Course") + ".ivlbak";
}

std::string CourseSharing::escapeHTML(const std::string& text) { return qv_stringByEscapingHTML(text); }
