// Every fuzz target's leak checker leaves alone what the font and drawing libraries keep for the
// life of the process; targets that lay out text load them.
#include "cg/LeakSuppressions.h"

extern "C" const char* __lsan_default_suppressions() { return cg::kFontLibraryLeakSuppressions; }
