#pragma once

// Hands the link router the kit's browser, and the feedback browser the device's mail composer. The
// application calls it once at start; the router sits below the screens and cannot make them.
void registerInfoBrowsers();
