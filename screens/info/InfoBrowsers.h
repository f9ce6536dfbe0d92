#pragma once

// Hands the link router the kit's browser (and the kit's navigation controller for it). The
// application calls it once at start; the router sits below the screens and cannot make them.
void registerInfoBrowsers();
