#include "cg/Font.h"

#include "cg/PangoSupport.h"

#include <algorithm>

namespace cg {

namespace {

    constexpr const char* kLatinFamilies = "DejaVu Sans,WenQuanYi Micro Hei";
    constexpr const char* kCJKFamilies = "WenQuanYi Micro Hei,DejaVu Sans";

    bool nameEndsWith(const std::string& s, const std::string& suffix)
    {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

} // namespace

Font::Font(std::string name, double size, std::string families, bool bold)
    : m_name(std::move(name))
    , m_pointSize(size)
    , m_families(std::move(families))
    , m_bold(bold)
{
}

Font Font::systemFont(double size) { return Font(kSystemFontName, size, kLatinFamilies, false); }
Font Font::boldSystemFont(double size) { return Font(kBoldSystemFontName, size, kLatinFamilies, true); }

Font Font::fontWithName(const std::string& name, double size)
{
    if (name == kSystemFontName)
        return systemFont(size);
    if (name == kBoldSystemFontName)
        return boldSystemFont(size);
    // The Japanese Gothic faces carry CJK first. WenQuanYi has one weight; it is used as it is
    // rather than emboldened, so its widths stay the face's own.
    if (name.rfind("HiraKaku", 0) == 0 || name.rfind("Hiragino", 0) == 0)
        return Font(name, size, kCJKFamilies, false);
    bool bold = nameEndsWith(name, "-Bold") || nameEndsWith(name, "-W6") || nameEndsWith(name, "-Medium");
    return Font(name, size, kLatinFamilies, bold);
}

Font Font::withSize(double size) const
{
    Font font = *this;
    font.m_pointSize = size;
    return font;
}

namespace {
    PangoFontMetrics* metricsFor(const Font& font)
    {
        TextStyle style;
        style.font = font;
        auto layout = makeLayout("", style, { kUnboundedTextSize, kUnboundedTextSize });
        return pango_context_get_metrics(pango_layout_get_context(layout.get()), fontDescription(font), nullptr);
    }
} // namespace

double Font::ascender() const
{
    PangoFontMetrics* metrics = metricsFor(*this);
    double value = double(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return value;
}

double Font::descender() const
{
    PangoFontMetrics* metrics = metricsFor(*this);
    double value = -double(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return value;
}

double Font::lineHeight() const
{
    TextStyle style;
    style.font = *this;
    auto layout = makeLayout("Hg", style, { kUnboundedTextSize, kUnboundedTextSize });
    return layoutSize(layout.get(), 1).height;
}

} // namespace cg
