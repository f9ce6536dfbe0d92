#pragma once

namespace cg {

// For the leak checker of sanitizer builds: caches the font and drawing libraries keep for the life
// of the process, which are not leaks of ours.
inline constexpr const char* kFontLibraryLeakSuppressions = "leak:libfontconfig.so\n"
                                                            "leak:libpango-1.0.so\n"
                                                            "leak:libpangoft2-1.0.so\n"
                                                            "leak:libharfbuzz.so\n"
                                                            "leak:libglib-2.0.so\n"
                                                            "leak:libgobject-2.0.so\n"
                                                            "leak:libcairo.so\n";

} // namespace cg
