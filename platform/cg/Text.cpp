#include "cg/Text.h"

#include "cg/FontSetup.h"
#include "cg/PangoSupport.h"
#include "ns/String.h"

#include <hb.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace cg {

namespace {

    // Keys of laid-out texts: everything that decides the lines and their sizes. The key of a
    // text's lines alone (`anyWidth`) leaves out the constraint and the alignment.
    // Writes the key into `key`, whose storage is reused.
    void layoutKey(std::string& key, const std::string& text, const TextStyle& style, Size constraint,
        TextAlignment alignment, bool anyWidth = false)
    {
        struct Fields {
            double pointSize;
            double lineSpacing;
            double width;
            double height;
            int numberOfLines;
            int lineBreakMode;
            int alignment;
            bool bold;
        } fields;
        // Padding bytes are zeroed too, so equal fields make equal keys.
        std::memset(&fields, 0, sizeof fields);
        fields.pointSize = style.font.pointSize();
        fields.lineSpacing = style.lineSpacing;
        fields.width = anyWidth ? 0 : constraint.width;
        fields.height = anyWidth ? 0 : constraint.height;
        fields.numberOfLines = style.numberOfLines;
        fields.lineBreakMode = int(style.lineBreakMode);
        fields.alignment = anyWidth ? 0 : int(alignment);
        fields.bold = style.font.isBold();
        key.clear();
        key.reserve(text.size() + style.font.families().size() + sizeof(Fields) + 1);
        key.append(reinterpret_cast<const char*>(&fields), sizeof(Fields));
        key.append(style.font.families());
        key.push_back('\0');
        key.append(text);
    }

    // The texts a thread laid out last, most recent first. Labels are measured by their superview's
    // layout, measured again and drawn on every rendering: laying out the same text with the same
    // style again gives the same lines, so they are kept. Bounded by entries and by text bytes (the
    // keys'); a text too long to be worth keeping is laid out every time.
    class LayoutCache {
    public:
        static constexpr size_t kMaxCachedKey = 16 * 1024;

        LayoutCache(size_t maxEntries, size_t maxKeyBytes)
            : m_maxEntries(maxEntries)
            , m_maxKeyBytes(maxKeyBytes)
        {
        }

        std::shared_ptr<const LaidOutText> find(const std::string& key)
        {
            auto found = m_index.find(std::string_view(key));
            if (found == m_index.end())
                return nullptr;
            m_entries.splice(m_entries.begin(), m_entries, found->second);
            return found->second->second;
        }

        void insert(std::string key, std::shared_ptr<const LaidOutText> text)
        {
            if (key.size() > kMaxCachedKey)
                return;
            // A text kept under the key already gives way to the newer one.
            if (auto found = m_index.find(std::string_view(key)); found != m_index.end()) {
                auto entry = found->second;
                m_keyBytes -= entry->first.size();
                m_index.erase(found);
                m_entries.erase(entry);
            }
            m_keyBytes += key.size();
            m_entries.emplace_front(std::move(key), std::move(text));
            m_index.emplace(std::string_view(m_entries.front().first), m_entries.begin());
            while (m_entries.size() > m_maxEntries || m_keyBytes > m_maxKeyBytes) {
                auto& oldest = m_entries.back();
                m_keyBytes -= oldest.first.size();
                m_index.erase(std::string_view(oldest.first));
                m_entries.pop_back();
            }
        }

        size_t size() const { return m_entries.size(); }
        void clear()
        {
            m_index.clear();
            m_entries.clear();
            m_keyBytes = 0;
        }

    private:
        using Entry = std::pair<std::string, std::shared_ptr<const LaidOutText>>;
        std::list<Entry> m_entries;
        // Keys view the strings of their entries, whose list nodes never move.
        std::unordered_map<std::string_view, std::list<Entry>::iterator> m_index;
        size_t m_keyBytes { 0 };
        size_t m_maxEntries;
        size_t m_maxKeyBytes;
    };

    // Pango objects are not shared between threads: every thread measures with a context of its own,
    // hinting off so widths are the fonts' own advances at any scale, and keeps its own layouts.
    struct ThreadTextContext {
        PangoFontMap* fontMap;
        PangoContext* context;
        std::map<std::pair<std::string, double>, PangoFontDescription*> descriptions;
        LayoutCache layouts { kMaxCachedTextLayouts, 512 * 1024 };
        // The texts shaped last, by the key of their lines alone: a text laid out again narrower
        // shares their lines where they all fit.
        // A key is some 100 bytes for a short text: the bytes let as many short texts stay.
        LayoutCache shaped { kMaxShapedTextLayouts, 1024 * 1024 };
        size_t shapedCount { 0 };
        size_t shapedBytes { 0 };
        // The key of the text looked up last: most lookups find their text, and copy no key.
        std::string lookupKey;
        // The attributes every layout takes, shared by them: words broken across lines get no
        // hyphen, as the platform breaks them as they are.
        PangoAttrList* attributes;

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
            attributes = pango_attr_list_new();
            pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
        }
        ~ThreadTextContext()
        {
            layouts.clear();
            shaped.clear();
            pango_attr_list_unref(attributes);
            for (auto& [key, description] : descriptions)
                pango_font_description_free(description);
            g_object_unref(context);
            g_object_unref(fontMap);
        }
    };

    // A thread's text context can be made ready ahead, on a thread of its own, while the thread
    // that will use it does other work: the font map, the fonts' faces and fontsets and their
    // shaping data load there. The thread that asked takes it over, waiting for the fonts still
    // loading, when it first measures or draws text. (Taking it over half ready and loading the
    // rest on the asking thread was measured slower: a font loads faster on a thread that does
    // nothing else.)
    struct PreparedTextContext {
        std::mutex lock;
        std::condition_variable ready;
        std::thread::id owner;
        bool preparing { false };
        // Set when the process ends: the preparation stops after the font it is loading.
        bool stopping { false };
        std::unique_ptr<ThreadTextContext> context;
    };

    PreparedTextContext& preparedTextContext()
    {
        // Never destroyed: a preparing thread may still finish while the process exits.
        static auto* prepared = new PreparedTextContext;
        return *prepared;
    }

    std::unique_ptr<ThreadTextContext>& threadTextContext()
    {
        static thread_local std::unique_ptr<ThreadTextContext> s_context;
        return s_context;
    }

    ThreadTextContext& textContext()
    {
        auto& context = threadTextContext();
        if (!context) {
            auto& prepared = preparedTextContext();
            std::unique_lock guard(prepared.lock);
            if (prepared.owner == std::this_thread::get_id()) {
                prepared.ready.wait(guard, [&] { return !prepared.preparing; });
                context = std::move(prepared.context);
                prepared.owner = {};
            }
        }
        if (!context)
            context = std::make_unique<ThreadTextContext>();
        return *context;
    }

    double toPoints(int pangoUnits) { return double(pangoUnits) / PANGO_SCALE; }

    bool truncates(LineBreakMode mode)
    {
        return mode == LineBreakMode::TruncateHead || mode == LineBreakMode::TruncateMiddle
            || mode == LineBreakMode::TruncateTail;
    }

    bool isBoundedWidth(double width) { return width > 0 && width < kUnboundedTextSize / 2; }

    bool isBoundedHeight(double height) { return height >= 0 && height < kUnboundedTextSize / 2; }

    // The most characters of a text its constraint can show (see kMaxLaidOutCharacters). No glyph
    // is narrower than a tenth of the font's size (the thinnest spaces), nor a line lower than
    // eight tenths of it.
    size_t shownCharacterBudget(const TextStyle& style, Size constraint)
    {
        double size = std::max(style.font.pointSize(), 1.0);
        double perLine = double(kMaxLaidOutCharacters);
        if (isBoundedWidth(constraint.width))
            perLine = std::min(perLine, std::ceil(constraint.width / (size * 0.1)) + 1);
        double lines = double(kMaxLaidOutCharacters);
        bool cuts = truncates(style.lineBreakMode) || style.lineBreakMode == LineBreakMode::Clip;
        if (cuts && style.numberOfLines <= 1)
            lines = 1;
        else if (style.numberOfLines > 0)
            lines = std::min(lines, double(style.numberOfLines));
        // At least one line is laid out, whatever the height.
        if (isBoundedHeight(constraint.height))
            lines = std::min(lines, std::max(1.0, std::ceil(constraint.height / (size * 0.8)) + 1));
        return size_t(std::min(perLine * lines, double(kMaxLaidOutCharacters)));
    }

    // The byte offset after the first `characters` code points of `text` (its size when shorter).
    size_t offsetAfterCharacters(std::string_view text, size_t characters)
    {
        size_t offset = 0;
        for (size_t seen = 0; offset < text.size(); ++offset) {
            if (!ns::isUtf8ContinuationByte(text[offset]) && seen++ == characters)
                break;
        }
        return offset;
    }

    // The byte offset where the last `characters` code points of `text` start (0 when shorter).
    size_t offsetOfLastCharacters(std::string_view text, size_t characters)
    {
        size_t offset = text.size();
        for (size_t seen = 0; offset > 0 && seen < characters;) {
            --offset;
            if (!ns::isUtf8ContinuationByte(text[offset]))
                ++seen;
        }
        return offset;
    }

    // What of `text` is laid out in `constraint`: the text itself when the constraint could show
    // all of it, else the part it can show with "…" in place of the rest (a part of no more
    // characters than the budget, so that it is its own shown part), written into `storage`. Only
    // the characters kept are walked, so the cost does not grow with the text.
    std::string_view shownPart(const std::string& text, const TextStyle& style, Size constraint, std::string& storage)
    {
        size_t budget = shownCharacterBudget(style, constraint);
        // A text of no more bytes than the budget has no more characters either.
        if (text.size() <= budget)
            return text;
        std::string_view whole(text);
        static constexpr std::string_view ellipsis = "\u2026";
        // A clipped line shows no mark where it is cut.
        bool marked = style.lineBreakMode != LineBreakMode::Clip;
        size_t kept = budget - (marked ? 1 : 0);
        storage.clear();
        switch (style.lineBreakMode) {
        case LineBreakMode::TruncateHead: {
            if (offsetOfLastCharacters(whole, budget) == 0)
                return text;
            storage.append(ellipsis);
            storage.append(whole.substr(offsetOfLastCharacters(whole, kept)));
            return storage;
        }
        case LineBreakMode::TruncateMiddle: {
            size_t end = offsetAfterCharacters(whole, budget / 2);
            if (offsetOfLastCharacters(whole.substr(end), budget - budget / 2) == 0)
                return text;
            size_t headEnd = offsetAfterCharacters(whole, kept / 2);
            storage.append(whole.substr(0, headEnd));
            storage.append(ellipsis);
            auto rest = whole.substr(headEnd);
            storage.append(rest.substr(offsetOfLastCharacters(rest, kept - kept / 2)));
            return storage;
        }
        case LineBreakMode::WordWrap:
        case LineBreakMode::CharacterWrap:
        case LineBreakMode::Clip:
        case LineBreakMode::TruncateTail: {
            if (offsetAfterCharacters(whole, budget) == whole.size())
                return text;
            storage.append(whole.substr(0, offsetAfterCharacters(whole, kept)));
            if (marked)
                storage.append(ellipsis);
            return storage;
        }
        }
        return text;
    }

} // namespace

PangoAlignment pangoAlignment(TextAlignment alignment)
{
    switch (alignment) {
    case TextAlignment::Left:
        return PANGO_ALIGN_LEFT;
    case TextAlignment::Center:
        return PANGO_ALIGN_CENTER;
    case TextAlignment::Right:
        return PANGO_ALIGN_RIGHT;
    }
    return PANGO_ALIGN_LEFT;
}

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

namespace {

    // How many of the layout's lines are kept in the height, before any cutting.
    int fittingLines(PangoLayout* layout, const TextStyle& style, Size constraint)
    {
        int maxLines = style.numberOfLines > 0 ? style.numberOfLines : INT32_MAX;
        // The cutting modes keep one line unless the caller allows more.
        if (truncates(style.lineBreakMode) || style.lineBreakMode == LineBreakMode::Clip) {
            if (style.numberOfLines == 1 || style.numberOfLines == 0)
                maxLines = 1;
        }
        int lines = pango_layout_get_line_count(layout);
        int fitting = 0;
        double height = 0;
        for (int i = 0; i < lines && fitting < maxLines; ++i) {
            PangoRectangle logical;
            pango_layout_line_get_extents(pango_layout_get_line_readonly(layout, i), nullptr, &logical);
            double next = height + toPoints(logical.height) + (i > 0 ? style.lineSpacing : 0);
            if (fitting > 0 && next > constraint.height + 0.001)
                break;
            height = next;
            ++fitting;
        }
        return std::max(fitting, 1);
    }

} // namespace

PangoLayoutHandle makeLayout(const std::string& wholeText, const TextStyle& style, Size constraint, int* lineCount)
{
    auto& context = textContext();
    std::string storage;
    std::string_view text = shownPart(wholeText, style, constraint, storage);
    ++context.shapedCount;
    context.shapedBytes += text.size();
    PangoLayoutHandle layout(pango_layout_new(context.context));
    // Pango wants valid UTF-8: anything else is shown with replacement characters, never refused.
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
        pango_layout_set_text(layout.get(), text.data(), int(text.size()));
    } else {
        gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
        pango_layout_set_text(layout.get(), valid, -1);
        g_free(valid);
    }
    pango_layout_set_font_description(layout.get(), fontDescription(style.font));
    pango_layout_set_attributes(layout.get(), context.attributes);
    pango_layout_set_spacing(layout.get(), int(style.lineSpacing * PANGO_SCALE));
    bool boundedWidth = isBoundedWidth(constraint.width);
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
        // The cutting modes wrap words when the caller allows more than one line.
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        break;
    }
    if (boundedWidth) {
        pango_layout_set_width(layout.get(), int(constraint.width * PANGO_SCALE));
        // Alignment moves lines within the width only: measuring is the same for every alignment.
        pango_layout_set_alignment(layout.get(), pangoAlignment(style.alignment));
    }
    int lines = pango_layout_get_line_count(layout.get());
    int fitting = fittingLines(layout.get(), style, constraint);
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

namespace {

    // Where pango puts a line `lineWidth` wide in a layout `width` wide (-1: unbounded) with the
    // alignment, relative to a left-aligned line; false where that is not worked out here.
    bool lineOffset(int width, PangoAlignment alignment, int lineWidth, int* offset)
    {
        if (alignment == PANGO_ALIGN_LEFT) {
            *offset = 0;
            return true;
        }
        if (width < 0)
            return false;
        if (alignment == PANGO_ALIGN_RIGHT) {
            *offset = width - lineWidth;
            return true;
        }
        // Centred lines are rounded to whole points where both widths are whole points.
        if ((width % PANGO_SCALE) == 0 && (lineWidth % PANGO_SCALE) == 0)
            return false;
        *offset = (width - lineWidth) / 2;
        return true;
    }

    // `wider` laid out again in `constraint`, sharing its lines, or nothing where they would not
    // all be the same. Breaking lines takes whatever fits the width, line after line, so lines
    // that each fit a narrower width break there at the same places; the shaped lines are then
    // only moved within the new width by its alignment, all alike (lines moved by different
    // amounts are laid out afresh: they could not be drawn as the fresh layout draws them).
    std::shared_ptr<const LaidOutText> withSameLines(const LaidOutText& wider, const TextStyle& style, Size constraint)
    {
        PangoLayout* layout = wider.layout.get();
        if (!isBoundedWidth(constraint.width) || pango_layout_get_ellipsize(layout) != PANGO_ELLIPSIZE_NONE)
            return nullptr;
        int width = int(constraint.width * PANGO_SCALE);
        int widerWidth = pango_layout_get_width(layout);
        if (width <= 0 || (widerWidth >= 0 && widerWidth < width))
            return nullptr;
        PangoAlignment alignment = pangoAlignment(style.alignment);
        PangoAlignment widerAlignment = pango_layout_get_alignment(layout);
        int lines = pango_layout_get_line_count(layout);
        int shift = 0;
        for (int i = 0; i < lines; ++i) {
            PangoLayoutLine* line = pango_layout_get_line_readonly(layout, i);
            // Right-to-left lines swap the alignment's sides.
            if (line->resolved_dir != PANGO_DIRECTION_LTR)
                return nullptr;
            PangoRectangle logical;
            pango_layout_line_get_extents(line, nullptr, &logical);
            int offset = 0, widerOffset = 0;
            if (logical.width > width || !lineOffset(width, alignment, logical.width, &offset)
                || !lineOffset(widerWidth, widerAlignment, logical.width, &widerOffset))
                return nullptr;
            if (i > 0 && offset - widerOffset != shift)
                return nullptr;
            shift = offset - widerOffset;
        }
        int fitting = fittingLines(layout, style, constraint);
        // Lines cut with an ellipsis are shaped anew.
        if (fitting < lines && truncates(style.lineBreakMode))
            return nullptr;
        auto laidOut = std::make_shared<LaidOutText>();
        laidOut->layout = PangoLayoutHandle(static_cast<PangoLayout*>(g_object_ref(layout)));
        laidOut->lineCount = fitting;
        laidOut->size = layoutSize(layout, fitting);
        laidOut->shift = shift;
        return laidOut;
    }

} // namespace

std::shared_ptr<const LaidOutText> layOutText(const std::string& wholeText, const TextStyle& style, Size constraint)
{
    auto& context = textContext();
    // A text too long for its constraint is looked up, kept and laid out by the part it shows.
    std::string cut;
    bool isCut = shownPart(wholeText, style, constraint, cut).data() != wholeText.data();
    const std::string& text = isCut ? cut : wholeText;
    auto& cache = context.layouts;
    // Without a width to align in, every alignment lays out alike.
    TextAlignment alignment = isBoundedWidth(constraint.width) ? style.alignment : TextAlignment::Left;
    layoutKey(context.lookupKey, text, style, constraint, alignment);
    if (auto found = cache.find(context.lookupKey))
        return found;
    std::string key = context.lookupKey;
    auto& shaped = context.shaped;
    std::string linesKey;
    layoutKey(linesKey, text, style, constraint, alignment, true);
    if (auto wider = shaped.find(linesKey)) {
        if (auto reused = withSameLines(*wider, style, constraint)) {
            cache.insert(std::move(key), reused);
            return reused;
        }
    }
    auto laidOut = std::make_shared<LaidOutText>();
    laidOut->layout = makeLayout(text, style, constraint, &laidOut->lineCount);
    laidOut->size = layoutSize(laidOut->layout.get(), laidOut->lineCount);
    cache.insert(std::move(key), laidOut);
    if (pango_layout_get_ellipsize(laidOut->layout.get()) == PANGO_ELLIPSIZE_NONE)
        shaped.insert(std::move(linesKey), laidOut);
    return laidOut;
}

size_t cachedTextLayoutCountForTesting() { return textContext().layouts.size(); }

size_t textsShapedForTesting() { return textContext().shapedCount; }

size_t bytesShapedForTesting() { return textContext().shapedBytes; }

namespace {

    // The shaping library frees data of its own when the process ends (the languages it has
    // seen, among others), in exit handlers it registers when it first needs that data. A
    // preparation still shaping then would use freed memory. So the data is set up here, on the
    // thread that asks, before a handler of ours is registered: ours runs first at exit and lets
    // the preparation finish the font it is loading before the shaping library cleans up.
    void finishPreparationAtExit()
    {
        auto& prepared = preparedTextContext();
        std::unique_lock guard(prepared.lock);
        prepared.stopping = true;
        prepared.ready.wait(guard, [&] { return !prepared.preparing; });
    }

    void holdPreparationsAtExit()
    {
        static std::once_flag s_once;
        std::call_once(s_once, [] {
            hb_buffer_t* buffer = hb_buffer_create();
            hb_buffer_add_utf8(buffer, "0Aa", -1, 0, -1);
            hb_buffer_set_language(
                buffer, hb_language_from_string(pango_language_to_string(pango_language_get_default()), -1));
            hb_buffer_guess_segment_properties(buffer);
            hb_font_t* font = hb_font_create(hb_face_get_empty());
            hb_shape(font, buffer, nullptr, 0);
            hb_font_destroy(font);
            hb_buffer_destroy(buffer);
            std::atexit(finishPreparationAtExit);
        });
    }

} // namespace

void prepareTextForThisThread(std::vector<Font> fonts)
{
    auto& prepared = preparedTextContext();
    {
        std::lock_guard guard(prepared.lock);
        // One preparation at a time, and none for a thread that has its text context already.
        if (prepared.owner != std::thread::id() || threadTextContext() || prepared.stopping)
            return;
    }
    holdPreparationsAtExit();
    {
        std::lock_guard guard(prepared.lock);
        if (prepared.owner != std::thread::id() || prepared.stopping)
            return;
        prepared.owner = std::this_thread::get_id();
        prepared.preparing = true;
    }
    std::thread([fonts = std::move(fonts)] {
        auto& prepared = preparedTextContext();
        // Digits and letters in each font, in the order given.
        for (auto& font : fonts) {
            {
                std::lock_guard guard(prepared.lock);
                if (prepared.stopping)
                    break;
            }
            widthOfText("0Aa", font);
        }
        std::unique_lock guard(prepared.lock);
        if (!prepared.stopping) {
            guard.unlock();
            // The font map is made here even without fonts.
            textContext();
            guard.lock();
        }
        prepared.context = std::move(threadTextContext());
        prepared.preparing = false;
        prepared.ready.notify_all();
    }).detach();
}

Size sizeOfText(const std::string& text, const TextStyle& style, Size constraint)
{
    if (text.empty())
        return { 0, 0 };
    Size size = layOutText(text, style, constraint)->size;
    size.width = std::ceil(size.width - 1e-6);
    size.height = std::ceil(size.height - 1e-6);
    if (isBoundedWidth(constraint.width))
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
    return layoutSize(layOutText(text, style, { kUnboundedTextSize, kUnboundedTextSize })->layout.get(), 1).width;
}

std::vector<std::string> linesOfText(const std::string& text, const TextStyle& style, Size constraint)
{
    auto laidOut = layOutText(text, style, constraint);
    PangoLayout* layout = laidOut->layout.get();
    std::vector<std::string> lines;
    const char* base = pango_layout_get_text(layout);
    for (int i = 0; i < laidOut->lineCount; ++i) {
        PangoLayoutLine* line = pango_layout_get_line_readonly(layout, i);
        if (pango_layout_is_ellipsized(layout)) {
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

bool textFits(const std::string& text, const TextStyle& style, Size constraint)
{
    // Lines break at spaces and line breaks, which they drop: the rest of the text is kept.
    auto printed = [](std::string_view piece, std::string& out) {
        for (char c : piece) {
            if (c != ' ' && c != '\n' && c != '\t')
                out += c;
        }
    };
    std::string whole;
    printed(text, whole);
    std::string shown;
    for (auto& line : linesOfText(text, style, constraint)) {
        if (widthOfText(line, style.font) > constraint.width + 0.5)
            return false;
        printed(line, shown);
    }
    return shown == whole;
}

} // namespace cg
