#include "cg/Text.h"

#include "cg/FontSetup.h"
#include "cg/PangoSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace cg {

namespace {

    // Pango objects are not shared between threads: every thread measures with a context of its own,
    // hinting off so widths are the fonts' own advances at any scale.
    struct ThreadTextContext {
        PangoFontMap* fontMap;
        PangoContext* context;
        std::map<std::pair<std::string, double>, PangoFontDescription*> descriptions;

        ThreadTextContext()
        {
            fontMap = createFontMap();
            pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fontMap), 72);
            context = pango_font_map_create_context(fontMap);
            cairo_font_options_t* options = cairo_font_options_create();
            cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
            cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
            cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
            pango_cairo_context_set_font_options(context, options);
            cairo_font_options_destroy(options);
            pango_context_set_round_glyph_positions(context, FALSE);
        }
        ~ThreadTextContext()
        {
            for (auto& [key, description] : descriptions)
                pango_font_description_free(description);
            g_object_unref(context);
            g_object_unref(fontMap);
        }
    };

    ThreadTextContext& textContext()
    {
        static thread_local ThreadTextContext s_context;
        return s_context;
    }

    double toPoints(int pangoUnits) { return double(pangoUnits) / PANGO_SCALE; }

    bool truncates(LineBreakMode mode)
    {
        return mode == LineBreakMode::TruncateHead || mode == LineBreakMode::TruncateMiddle
            || mode == LineBreakMode::TruncateTail;
    }

} // namespace

PangoFontDescription* fontDescription(const Font& font)
{
    auto& context = textContext();
    auto key = std::make_pair(font.families() + (font.isBold() ? ":bold" : ""), font.pointSize());
    if (auto found = context.descriptions.find(key); found != context.descriptions.end())
        return found->second;
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, font.families().c_str());
    pango_font_description_set_weight(description, font.isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(description, std::max(font.pointSize(), 0.01) * PANGO_SCALE);
    context.descriptions.emplace(key, description);
    return description;
}

PangoLayoutHandle makeLayout(const std::string& text, const TextStyle& style, Size constraint, int* lineCount)
{
    PangoLayoutHandle layout(pango_layout_new(textContext().context));
    // Pango wants valid UTF-8: anything else is shown with replacement characters, never refused.
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
        pango_layout_set_text(layout.get(), text.data(), int(text.size()));
    } else {
        gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
        pango_layout_set_text(layout.get(), valid, -1);
        g_free(valid);
    }
    pango_layout_set_font_description(layout.get(), fontDescription(style.font));
    // Words broken across lines get no hyphen: the platform breaks them as they are.
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(layout.get(), attributes);
    pango_attr_list_unref(attributes);
    pango_layout_set_spacing(layout.get(), int(style.lineSpacing * PANGO_SCALE));
    bool boundedWidth = constraint.width > 0 && constraint.width < kUnboundedTextSize / 2;
    int maxLines = style.numberOfLines > 0 ? style.numberOfLines : INT32_MAX;
    switch (style.lineBreakMode) {
    case LineBreakMode::WordWrap:
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        break;
    case LineBreakMode::CharacterWrap:
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_CHAR);
        break;
    case LineBreakMode::Clip:
    case LineBreakMode::TruncateHead:
    case LineBreakMode::TruncateTail:
    case LineBreakMode::TruncateMiddle:
        // The cutting modes keep one line unless the caller allows more, and then wrap words.
        if (style.numberOfLines == 1 || style.numberOfLines == 0)
            maxLines = 1;
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        break;
    }
    if (boundedWidth)
        pango_layout_set_width(layout.get(), int(constraint.width * PANGO_SCALE));
    // How many lines fit the height.
    int lines = pango_layout_get_line_count(layout.get());
    int fitting = 0;
    double height = 0;
    for (int i = 0; i < lines && fitting < maxLines; ++i) {
        PangoRectangle logical;
        pango_layout_line_get_extents(pango_layout_get_line_readonly(layout.get(), i), nullptr, &logical);
        double next = height + toPoints(logical.height) + (i > 0 ? style.lineSpacing : 0);
        if (fitting > 0 && next > constraint.height + 0.001)
            break;
        height = next;
        ++fitting;
    }
    fitting = std::max(fitting, 1);
    if (fitting < lines && truncates(style.lineBreakMode) && boundedWidth) {
        pango_layout_set_ellipsize(layout.get(),
            style.lineBreakMode == LineBreakMode::TruncateHead         ? PANGO_ELLIPSIZE_START
                : style.lineBreakMode == LineBreakMode::TruncateMiddle ? PANGO_ELLIPSIZE_MIDDLE
                                                                       : PANGO_ELLIPSIZE_END);
        pango_layout_set_height(layout.get(), -fitting);
        fitting = std::min(fitting, pango_layout_get_line_count(layout.get()));
    } else if (fitting == 1 && lines > 1 && !boundedWidth) {
        fitting = lines; // hard line breaks in unbounded text
    }
    if (lineCount)
        *lineCount = fitting;
    return layout;
}

Size layoutSize(PangoLayout* layout, int lineCount)
{
    double width = 0, height = 0;
    int spacing = pango_layout_get_spacing(layout);
    for (int i = 0; i < lineCount && i < pango_layout_get_line_count(layout); ++i) {
        PangoRectangle logical;
        pango_layout_line_get_extents(pango_layout_get_line_readonly(layout, i), nullptr, &logical);
        width = std::max(width, toPoints(logical.width));
        height += toPoints(logical.height) + (i > 0 ? toPoints(spacing) : 0);
    }
    return { width, height };
}

Size sizeOfText(const std::string& text, const TextStyle& style, Size constraint)
{
    if (text.empty())
        return { 0, 0 };
    int lines = 0;
    auto layout = makeLayout(text, style, constraint, &lines);
    Size size = layoutSize(layout.get(), lines);
    size.width = std::ceil(size.width - 1e-6);
    size.height = std::ceil(size.height - 1e-6);
    if (constraint.width > 0 && constraint.width < kUnboundedTextSize / 2)
        size.width = std::min(size.width, std::ceil(constraint.width));
    return size;
}

Size sizeWithFont(const std::string& text, const Font& font)
{
    TextStyle style;
    style.font = font;
    style.lineBreakMode = LineBreakMode::Clip;
    style.numberOfLines = 1;
    return sizeOfText(text, style, { kUnboundedTextSize, kUnboundedTextSize });
}

Size sizeWithFont(const std::string& text, const Font& font, Size constraint, LineBreakMode mode)
{
    TextStyle style;
    style.font = font;
    style.lineBreakMode = mode;
    return sizeOfText(text, style, constraint);
}

double widthOfText(const std::string& text, const Font& font)
{
    TextStyle style;
    style.font = font;
    style.lineBreakMode = LineBreakMode::Clip;
    style.numberOfLines = 1;
    auto layout = makeLayout(text, style, { kUnboundedTextSize, kUnboundedTextSize });
    return layoutSize(layout.get(), 1).width;
}

std::vector<std::string> linesOfText(const std::string& text, const TextStyle& style, Size constraint)
{
    int count = 0;
    auto layout = makeLayout(text, style, constraint, &count);
    std::vector<std::string> lines;
    const char* base = pango_layout_get_text(layout.get());
    for (int i = 0; i < count; ++i) {
        PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), i);
        if (pango_layout_is_ellipsized(layout.get())) {
            // The ellipsised text lives only in the glyph runs: rebuild it from their clusters.
            std::string out;
            for (GSList* run = line->runs; run; run = run->next) {
                auto* glyphRun = static_cast<PangoGlyphItem*>(run->data);
                PangoItem* item = glyphRun->item;
                const char* itemText = base + item->offset;
                // The ellipsis run is shaped from a text of its own.
                if (item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS)
                    out += "…";
                else
                    out.append(itemText, size_t(item->length));
            }
            lines.push_back(out);
        } else {
            std::string piece(base + line->start_index, size_t(line->length));
            while (!piece.empty() && (piece.back() == '\n' || piece.back() == ' '))
                piece.pop_back();
            lines.push_back(piece);
        }
    }
    return lines;
}

} // namespace cg
