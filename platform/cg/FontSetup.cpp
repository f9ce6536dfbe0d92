#include "cg/FontSetup.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <mutex>

namespace cg {

namespace {

    // The folders of the faces Font maps onto, and the rules of the system's configuration that
    // decide how those faces are chosen and drawn:
    // - the hint style, antialiasing and LCD filter the system puts in every pattern (the text
    //   context's own font options override most of them, but the patterns stay the system's);
    // - the generic families, which pango asks for itself (the boxes it draws for characters no
    //   face has are lettered in "monospace", and the emoji of a text are asked of "emoji", the
    //   colour emoji face, so that a name with a flag or a heart shows them rather than boxes;
    //   asked by the emoji language and for colour, so that a bold emoji is not taken from a text
    //   face that has a black glyph of it, and never emboldened);
    // - the colour emoji face, whose pictures come in one size, scaled to the size asked for;
    // - WenQuanYi Micro Hei unhinted, and a bold made up for faces that have no bold weight.
    // Fonts are found through the caches the system keeps for these folders; a folder without a
    // current cache is read once and cached for the user.
    constexpr const char* kPlatformConfiguration = R"(<?xml version="1.0"?>
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>/usr/share/fonts/truetype/wqy</dir>
  <dir>/usr/share/fonts/truetype/noto</dir>
  <cachedir>/var/cache/fontconfig</cachedir>
  <cachedir prefix="xdg">fontconfig</cachedir>
  <match target="pattern">
    <edit name="hintstyle" mode="append"><const>hintslight</const></edit>
    <edit name="antialias" mode="append"><bool>true</bool></edit>
    <edit name="lcdfilter" mode="append"><const>lcddefault</const></edit>
  </match>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
  <match target="pattern">
    <test name="family"><string>emoji</string></test>
    <edit name="lang" mode="prepend"><string>und-zsye</string></edit>
    <edit name="color" mode="append"><bool>true</bool></edit>
  </match>
  <alias><family>emoji</family><prefer><family>Noto Color Emoji</family></prefer></alias>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <edit name="pixelsizefixupfactor" mode="assign">
      <divide><name target="pattern">pixelsize</name><name target="font">pixelsize</name></divide>
    </edit>
  </match>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <test name="pixelsizefixupfactor" compare="not_eq"><double>1.0</double></test>
    <edit name="matrix" mode="assign">
      <times>
        <name>matrix</name>
        <matrix>
          <name>pixelsizefixupfactor</name><double>0</double>
          <double>0</double><name>pixelsizefixupfactor</name>
        </matrix>
      </times>
    </edit>
    <edit name="size" mode="assign"><divide><name>size</name><name>pixelsizefixupfactor</name></divide></edit>
  </match>
  <match target="font">
    <test name="family"><string>WenQuanYi Micro Hei</string></test>
    <edit name="hinting" mode="assign"><bool>false</bool></edit>
  </match>
  <match target="font">
    <test name="weight" compare="less_eq"><const>medium</const></test>
    <test name="color" compare="eq"><bool>false</bool></test>
    <test target="pattern" name="weight" compare="more_eq"><const>bold</const></test>
    <edit name="embolden" mode="assign"><bool>true</bool></edit>
    <edit name="weight" mode="assign"><const>bold</const></edit>
  </match>
</fontconfig>
)";

    // Made the process's current configuration before the first font map exists, so that neither
    // pango nor anything else reads the system's. Without any of the platform's fonts (a machine
    // without the font packages) the system's configuration is left to find what there is.
    void setUpPlatformConfiguration()
    {
        FcConfig* config = FcConfigCreate();
        if (!config)
            return;
        bool usable
            = FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kPlatformConfiguration), FcTrue)
            && FcConfigBuildFonts(config);
        if (usable) {
            FcFontSet* fonts = FcConfigGetFonts(config, FcSetSystem);
            usable = fonts && fonts->nfont > 0;
        }
        if (usable)
            FcConfigSetCurrent(config);
        FcConfigDestroy(config);
    }

    FcConfig* systemConfiguration()
    {
        static FcConfig* s_config = FcInitLoadConfigAndFonts();
        return s_config;
    }

    thread_local FontConfiguration t_configuration = FontConfiguration::Platform;

} // namespace

PangoFontMap* createFontMap()
{
    static std::once_flag s_once;
    std::call_once(s_once, setUpPlatformConfiguration);
    PangoFontMap* fontMap = pango_cairo_font_map_new();
    if (t_configuration == FontConfiguration::System)
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), systemConfiguration());
    return fontMap;
}

void useFontConfigurationForTesting(FontConfiguration configuration) { t_configuration = configuration; }

} // namespace cg
