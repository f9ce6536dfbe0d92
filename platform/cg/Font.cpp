/*
 * Maps the font names an application asks for onto lists of installed families and a bold flag,
 * and measures the resulting faces through Pango. The factories settle name, families and weight
 * once; copies and withSize() then share those names. The metrics are worked out afresh on each
 * call from a temporary layout, so a caller needing them often may want to keep the result.
 */
#include "cg/Font.h"

#include "cg/PangoSupport.h"

#include <algorithm>

namespace cg {

namespace {

    constexpr const char* kLatinFamilies = "DejaVu Sans,WenQuanYi Micro Hei";
    constexpr const char* kCJKFamilies = "WenQuanYi Micro Hei,DejaVu Sans";

    // The length check comes first because the subtraction is unsigned: for "Arial" and "-Medium",
    // 5 - 7 would wrap round to a huge position.
    bool nameEndsWith(const std::string& s, const std::string& suffix)
    {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

} // namespace

Font::Font(std::shared_ptr<const Names> names, double size, bool bold)
    : m_names(std::move(names))
    , m_pointSize(size)
    , m_bold(bold)
{
}

// The system faces' names are never destroyed: text may still be measured on a detached thread
// while the process exits.
Font Font::systemFont(double size)
{
    static const auto* s_names = new std::shared_ptr<const Names>(new Names { kSystemFontName, kLatinFamilies });
    return Font(*s_names, size, false);
}

Font Font::boldSystemFont(double size)
{
    static const auto* s_names = new std::shared_ptr<const Names>(new Names { kBoldSystemFontName, kLatinFamilies });
    return Font(*s_names, size, true);
}

Font Font::fontWithName(const std::string& name, double size)
{
    // The system names must be caught before the suffix test: ".HelveticaNeueInterface-MediumP4"
    // ends in none of the suffixes and would come out regular.
    if (name == kSystemFontName)
        return systemFont(size);
    if (name == kBoldSystemFontName)
        return boldSystemFont(size);
    // The Japanese Gothic faces carry CJK first. WenQuanYi has one weight; it is used as it is
    // rather than emboldened, so its widths stay the face's own.
    if (name.rfind("HiraKaku", 0) == 0 || name.rfind("Hiragino", 0) == 0)
        return Font(std::make_shared<const Names>(Names { name, kCJKFamilies }), size, false);
    // "HelveticaNeue-Medium" is bold and "Helvetica-Light" is not. A Hiragino name ending in "-W6"
    // has already returned above as regular.
    bool bold = nameEndsWith(name, "-Bold") || nameEndsWith(name, "-W6") || nameEndsWith(name, "-Medium");
    return Font(std::make_shared<const Names>(Names { name, kLatinFamilies }), size, bold);
}

Font Font::withSize(double size) const
{
    Font font = *this;
    font.m_pointSize = size;
    return font;
}

namespace {
    // The empty layout serves only to supply a Pango context. The caller owns the returned metrics
    // and must unref them.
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
    // Pango counts in units of 1/1024: an ascent of 12288 gives 12. Converting to double before
    // dividing keeps the fraction.
    double value = double(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return value;
}

double Font::descender() const
{
    PangoFontMetrics* metrics = metricsFor(*this);
    // Pango reports the descent as a positive distance, so it is negated: 3072 units give -3.
    double value = -double(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return value;
}

double Font::lineHeight() const
{
    TextStyle style;
    style.font = *this;
    // Measures a line actually laid out instead of adding ascender and descender, so the height
    // comes from the layout itself.
    auto layout = makeLayout("Hg", style, { kUnboundedTextSize, kUnboundedTextSize });
    return layoutSize(layout.get(), 1).height;
}

} // namespace cg
