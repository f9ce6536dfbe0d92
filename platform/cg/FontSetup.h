#pragma once

// Internal to the drawing layer: how text finds its fonts.

typedef struct _PangoFontMap PangoFontMap;

namespace cg {

// Where font maps made on a thread find their fonts. The platform's configuration knows only the
// font folders Font maps onto, with the rules that decide how their faces are chosen and drawn;
// the system's is fontconfig's own, read from the system's configuration files.
enum class FontConfiguration {
    Platform,
    System,
};

// A new font map for a thread's text context. The first one sets up the platform's configuration
// for the process: reading the system's configuration (dozens of files, every font folder) costs
// the start of the application more than all the text it draws.
PangoFontMap* createFontMap();

// Font maps made later on the calling thread use `configuration`. Tests draw the same text with
// both to show that the platform's configuration draws exactly what the system's does.
void useFontConfigurationForTesting(FontConfiguration);

} // namespace cg
