/*
 * Turns the text of a page into a WebDocument: a title, a flat list of items, and the forms those
 * items refer to by index. The parser walks a view of the page once from front to back. run
 * gathers the text between tags into one of three buffers, parseTag consumes what starts at a '<',
 * and handle opens and closes items as tags come by. The buffers hold text as written; references
 * are decoded and white space collapsed when an item is made. Malformed markup does not stop the
 * walk: it is read as text, skipped, or taken to end where the page ends.
 */
#include "ui/WebDocument.h"

#include "ns/String.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace ui {

namespace {

    // The no-break space is not among these, so one written as &nbsp; survives collapseWhitespace.
    bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

    std::string lower(std::string_view text)
    {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return out;
    }

    // Names are matched exactly, case included: "&AMP;" is not found and stays as written.
    // decodeHTMLEntities gives up on names longer than 10 characters, so a longer entry would
    // never match.
    constexpr std::array<std::pair<std::string_view, char32_t>, 20> kNamedEntities { {
        { "amp", U'&' },
        { "lt", U'<' },
        { "gt", U'>' },
        { "quot", U'"' },
        { "apos", U'\'' },
        { "nbsp", 0xA0 },
        { "copy", 0xA9 },
        { "reg", 0xAE },
        { "laquo", 0xAB },
        { "raquo", 0xBB },
        { "middot", 0xB7 },
        { "times", 0xD7 },
        { "ndash", 0x2013 },
        { "mdash", 0x2014 },
        { "lsquo", 0x2018 },
        { "rsquo", 0x2019 },
        { "ldquo", 0x201C },
        { "rdquo", 0x201D },
        { "hellip", 0x2026 },
        { "yen", 0xA5 },
    } };

    // Elements whose start or end begins a new line of text.
    bool isBlock(std::string_view name)
    {
        static constexpr std::string_view kBlocks[] = { "address", "article", "aside", "blockquote", "body", "br",
            "center", "dd", "div", "dl", "dt", "fieldset", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
            "header", "hr", "html", "li", "main", "nav", "ol", "p", "pre", "section", "table", "td", "th", "tr", "ul" };
        return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
    }

    // Elements whose content is not text of the page.
    bool isRawText(std::string_view name)
    {
        // parseTag asks this before it looks for a title, so a title element inside an svg is
        // skipped with the drawing and cannot become the page's title.
        return name == "script" || name == "style" || name == "noscript" || name == "template" || name == "iframe"
            || name == "object" || name == "svg";
    }

    struct Tag {
        std::string name;
        bool closing { false };
        std::vector<std::pair<std::string, std::string>> attributes;

        // Keys must be given in lower case, as readTag stores them. An attribute written without a
        // value, such as checked, comes back as an empty string, while nullopt means it is absent;
        // callers rely on the difference.
        std::optional<std::string> attribute(std::string_view key) const
        {
            for (auto& [name, value] : attributes) {
                if (name == key)
                    return value;
            }
            return std::nullopt;
        }
    };

    // Good for one run, since run moves the document out at the end. The page is held as a view,
    // so its bytes must outlive the parser.
    class Parser {
    public:
        explicit Parser(std::string_view html)
            : m_html(html)
        {
        }

        WebDocument run();

    private:
        void parseTag();
        std::optional<Tag> readTag();
        void skipRawText(std::string_view name);
        std::string readElementText(std::string_view name);
        void handle(const Tag&);
        void flushText();
        void addItem(WebDocument::Item);
        bool full() const { return m_document.items.size() >= WebDocument::kMaximumItems; }

        std::string_view m_html;
        // The next byte to read. parseTag moves it forward on every path, which is what makes the
        // loop in run end.
        size_t m_pos { 0 };
        WebDocument m_document;
        // Set by the first title element even if that one is empty, so a later one cannot take its
        // place.
        bool m_haveTitle { false };
        std::string m_text;
        // The open link, if any, and the text gathered in it.
        std::optional<std::string> m_linkHref;
        std::string m_linkText;
        // The open button, if any.
        std::optional<WebDocument::Item> m_button;
        int m_form { -1 };
    };

    // Alternates between a stretch of text up to the next '<' and the markup found there. For "Hi
    // <b>you</b>" the chunks "Hi " and "you" both land in m_text, since b is not a block, and come
    // out as one item, "Hi you".
    WebDocument Parser::run()
    {
        while (m_pos < m_html.size()) {
            size_t lt = m_html.find('<', m_pos);
            size_t end = lt == std::string_view::npos ? m_html.size() : lt;
            auto chunk = m_html.substr(m_pos, end - m_pos);
            if (m_button)
                m_button->text += chunk;
            else if (m_linkHref)
                m_linkText += chunk;
            else
                m_text += chunk;
            m_pos = end;
            if (m_pos < m_html.size())
                parseTag();
        }
        // A page can end with a link or button still open. A made-up end tag sends it through the
        // same code as a real one, so its text is not lost.
        if (m_linkHref)
            handle(Tag { "a", true, {} });
        if (m_button)
            handle(Tag { "button", true, {} });
        flushText();
        return std::move(m_document);
    }

    void Parser::parseTag()
    {
        // At '<'.
        auto rest = m_html.substr(m_pos);
        // Tested before the plain "<!" case, because a comment may contain a '>' that does not end
        // it. A comment left open swallows the rest of the page.
        if (rest.starts_with("<!--")) {
            size_t close = m_html.find("-->", m_pos + 4);
            m_pos = close == std::string_view::npos ? m_html.size() : close + 3;
            return;
        }
        if (rest.starts_with("<!") || rest.starts_with("<?")) {
            size_t close = m_html.find('>', m_pos);
            m_pos = close == std::string_view::npos ? m_html.size() : close + 1;
            return;
        }
        size_t nameStart = m_pos + 1 + (rest.size() > 1 && rest[1] == '/' ? 1 : 0);
        // A tag name begins with a letter. In "a < b" the '<' goes to the buffer run is filling
        // and just that character is consumed; " b" follows as the next chunk. The bounds test
        // also gives readTag the character it reads after '<' without a check of its own.
        if (nameStart >= m_html.size() || !std::isalpha(static_cast<unsigned char>(m_html[nameStart]))) {
            // A lone '<' is text.
            (m_button ? m_button->text : m_linkHref ? m_linkText : m_text) += '<';
            ++m_pos;
            return;
        }
        auto tag = readTag();
        if (!tag)
            return;
        if (!tag->closing && isRawText(tag->name)) {
            skipRawText(tag->name);
            return;
        }
        if (!tag->closing && tag->name == "title") {
            auto title = readElementText("title");
            if (!m_haveTitle) {
                m_document.title = collapseWhitespace(decodeHTMLEntities(title));
                m_haveTitle = true;
            }
            return;
        }
        if (!tag->closing && tag->name == "textarea") {
            WebDocument::Item field;
            field.kind = WebDocument::ItemKind::Field;
            field.type = "textarea";
            field.name = tag->attribute("name").value_or("");
            field.value = decodeHTMLEntities(readElementText("textarea"));
            field.text = tag->attribute("placeholder").value_or(field.name);
            field.form = m_form;
            flushText();
            addItem(std::move(field));
            return;
        }
        handle(*tag);
    }

    // Expects m_pos at a '<' that starts a tag, as parseTag has checked. A tag cut off by the end
    // of the page is returned with what was read so far, and m_pos is left at the end.
    std::optional<Tag> Parser::readTag()
    {
        Tag tag;
        size_t i = m_pos + 1;
        if (m_html[i] == '/') {
            tag.closing = true;
            ++i;
        }
        size_t start = i;
        while (i < m_html.size() && !isSpace(m_html[i]) && m_html[i] != '>' && m_html[i] != '/')
            ++i;
        tag.name = lower(m_html.substr(start, i - start));
        while (i < m_html.size()) {
            while (i < m_html.size() && (isSpace(m_html[i]) || m_html[i] == '/'))
                ++i;
            if (i >= m_html.size())
                break;
            if (m_html[i] == '>') {
                ++i;
                break;
            }
            size_t keyStart = i;
            while (i < m_html.size() && !isSpace(m_html[i]) && m_html[i] != '>' && m_html[i] != '=' && m_html[i] != '/')
                ++i;
            // Spaces, '/' and '>' are dealt with above, so this is a stray '='. Stepping over it
            // keeps the loop from standing still.
            if (i == keyStart) {
                ++i;
                continue;
            }
            std::string key = lower(m_html.substr(keyStart, i - keyStart));
            while (i < m_html.size() && isSpace(m_html[i]))
                ++i;
            std::string value;
            if (i < m_html.size() && m_html[i] == '=') {
                ++i;
                while (i < m_html.size() && isSpace(m_html[i]))
                    ++i;
                if (i < m_html.size() && (m_html[i] == '"' || m_html[i] == '\'')) {
                    char quote = m_html[i++];
                    // Inside quotes a '>' is plain text, so title="a > b" does not end the tag.
                    // Without a closing quote the value runs to the end of the page.
                    size_t close = m_html.find(quote, i);
                    if (close == std::string_view::npos)
                        close = m_html.size();
                    value = decodeHTMLEntities(m_html.substr(i, close - i));
                    // When the quote was never closed, close + 1 lies past the end, and a later
                    // substr starting from m_pos would throw.
                    i = std::min(close + 1, m_html.size());
                } else {
                    size_t valueStart = i;
                    while (i < m_html.size() && !isSpace(m_html[i]) && m_html[i] != '>')
                        ++i;
                    value = decodeHTMLEntities(m_html.substr(valueStart, i - valueStart));
                }
            }
            // The first of two attributes of one name counts, as in browsers.
            if (!tag.attribute(key))
                tag.attributes.emplace_back(std::move(key), std::move(value));
        }
        m_pos = i;
        return tag;
    }

    // Past the end tag of `name` (or to the end of the page), case-insensitively.
    void Parser::skipRawText(std::string_view name) { (void)readElementText(name); }

    // Returns the undecoded content from m_pos up to the end tag of `name` and moves m_pos past
    // that tag. Tags inside are not looked at. `name` must be in lower case, since the page's text
    // is lowered before the comparison. With no end tag the content is the rest of the page.
    std::string Parser::readElementText(std::string_view name)
    {
        std::string closing = "</" + std::string(name);
        size_t i = m_pos;
        while (true) {
            size_t lt = m_html.find("</", i);
            if (lt == std::string_view::npos) {
                std::string text(m_html.substr(m_pos));
                m_pos = m_html.size();
                return text;
            }
            if (lt + closing.size() <= m_html.size() && lower(m_html.substr(lt, closing.size())) == closing) {
                size_t after = lt + closing.size();
                // The name has to end here: inside a title, "</titles>" begins with "</title" but
                // does not close it.
                if (after >= m_html.size() || isSpace(m_html[after]) || m_html[after] == '>' || m_html[after] == '/') {
                    std::string text(m_html.substr(m_pos, lt - m_pos));
                    size_t close = m_html.find('>', after);
                    m_pos = close == std::string_view::npos ? m_html.size() : close + 1;
                    return text;
                }
            }
            i = lt + 2;
        }
    }

    void Parser::addItem(WebDocument::Item item)
    {
        if (!full())
            m_document.items.push_back(std::move(item));
    }

    void Parser::flushText()
    {
        auto text = collapseWhitespace(decodeHTMLEntities(m_text));
        m_text.clear();
        if (text.empty())
            return;
        WebDocument::Item item;
        item.text = std::move(text);
        addItem(std::move(item));
    }

    // Changes which buffer is filled and which form is current. A tag with no branch here, such as
    // b or span, changes nothing, so the text around it stays one paragraph.
    void Parser::handle(const Tag& tag)
    {
        if (tag.name == "a") {
            if (m_linkHref) {
                // An open link ends here (links do not nest).
                auto text = collapseWhitespace(decodeHTMLEntities(m_linkText));
                WebDocument::Item link;
                link.kind = WebDocument::ItemKind::Link;
                link.href = *m_linkHref;
                // A link without text of its own, around an image for instance, shows its address,
                // so there is something to see and tap.
                link.text = text.empty() ? *m_linkHref : text;
                m_linkHref.reset();
                m_linkText.clear();
                addItem(std::move(link));
            }
            if (!tag.closing) {
                if (auto href = tag.attribute("href")) {
                    // With the text flushed first, 'See <a href="/x">this</a> now' gives the text
                    // "See", the link "this" and the text "now".
                    flushText();
                    m_linkHref = ns::trimmingWhitespaceAndNewlines(*href);
                }
            }
            return;
        }
        if (tag.name == "form") {
            flushText();
            if (tag.closing) {
                m_form = -1;
            } else if (m_document.forms.size() < WebDocument::kMaximumForms) {
                WebDocument::Form form;
                form.action = ns::trimmingWhitespaceAndNewlines(tag.attribute("action").value_or(""));
                form.method = lower(tag.attribute("method").value_or("get")) == "post" ? "POST" : "GET";
                form.enctype = lower(tag.attribute("enctype").value_or(""));
                m_document.forms.push_back(std::move(form));
                m_form = int(m_document.forms.size()) - 1;
            }
            return;
        }
        if (tag.name == "input" && !tag.closing) {
            auto type = lower(tag.attribute("type").value_or("text"));
            WebDocument::Item item;
            item.form = m_form;
            item.name = tag.attribute("name").value_or("");
            item.value = tag.attribute("value").value_or("");
            item.type = type;
            if (type == "submit" || type == "image") {
                item.kind = WebDocument::ItemKind::Submit;
                item.text = tag.attribute("value").value_or("Submit");
            } else if (type == "checkbox" || type == "radio") {
                // Only a ticked box submits anything; it is sent as it stands.
                if (!tag.attribute("checked"))
                    return;
                item.kind = WebDocument::ItemKind::Field;
                // Stored as hidden, the box is not drawn by the web view, yet its name and value
                // are still sent with the form.
                item.type = "hidden";
                if (!tag.attribute("value"))
                    item.value = "on";
            } else if (type == "button" || type == "reset" || type == "file") {
                return;
            } else {
                item.kind = WebDocument::ItemKind::Field;
                item.text = tag.attribute("placeholder").value_or(item.name);
            }
            // Reached by inputs that leave an item. Those that returned above do not split the
            // paragraph they stand in.
            flushText();
            addItem(std::move(item));
            return;
        }
        if (tag.name == "button") {
            if (tag.closing) {
                if (m_button) {
                    auto button = std::move(*m_button);
                    m_button.reset();
                    button.text = collapseWhitespace(decodeHTMLEntities(button.text));
                    if (button.text.empty())
                        button.text = "Submit";
                    addItem(std::move(button));
                }
                return;
            }
            auto type = lower(tag.attribute("type").value_or("submit"));
            // Other kinds of button do nothing without scripts. They do not set m_button, so their
            // caption is read as ordinary text.
            if (type != "submit")
                return;
            flushText();
            WebDocument::Item button;
            button.kind = WebDocument::ItemKind::Submit;
            button.form = m_form;
            button.name = tag.attribute("name").value_or("");
            button.value = tag.attribute("value").value_or("");
            button.type = "submit";
            m_button = std::move(button);
            return;
        }
        if (isBlock(tag.name)) {
            // The space keeps words apart: "one<br>two" in a link reads "one two", not "onetwo".
            if (m_linkHref) {
                // A block inside a link: the link text simply goes on.
                m_linkText += ' ';
                return;
            }
            flushText();
        }
    }

    void appendCodePoint(std::string& out, char32_t c)
    {
        // References to nothing a page may hold read as the replacement character, as in browsers.
        if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        ns::appendUtf8(out, c);
    }

} // namespace

// Works in one pass and does not look again at what it has written: "&amp;lt;" becomes "&lt;" and
// stays so.
std::string decodeHTMLEntities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        i = amp + 1;
        size_t semicolon = text.find(';', i);
        // A bare '&' is common in text and addresses, as in "a=1&b=2". Without a ';' after 1 to 10
        // characters the '&' is written as it is and the loop goes on right behind it, so a later
        // reference is still found.
        if (semicolon == std::string_view::npos || semicolon - i > 10 || semicolon == i) {
            out += '&';
            continue;
        }
        auto name = text.substr(i, semicolon - i);
        std::optional<char32_t> value;
        if (name[0] == '#' && name.size() > 1) {
            bool hex = name[1] == 'x' || name[1] == 'X';
            auto digits = name.substr(hex ? 2 : 1);
            // Eight digits give at most 0xFFFFFFFF, so `number` cannot overflow. "&#x41;" has the
            // digits 41 and yields 4 * 16 + 1 = 65, the letter A.
            if (!digits.empty() && digits.size() <= 8) {
                uint64_t number = 0;
                bool ok = true;
                for (char c : digits) {
                    int digit
                        = hex ? ns::hexDigitValue(c) : (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : -1);
                    if (digit < 0) {
                        ok = false;
                        break;
                    }
                    number = number * (hex ? 16 : 10) + uint64_t(digit);
                }
                if (ok)
                    value = number > 0x10FFFF ? char32_t(0xFFFD) : char32_t(number);
            }
        } else {
            for (auto& [entity, codePoint] : kNamedEntities) {
                if (entity == name)
                    value = codePoint;
            }
        }
        if (!value) {
            out += '&';
            continue;
        }
        appendCodePoint(out, *value);
        i = semicolon + 1;
    }
    return out;
}

std::string collapseWhitespace(std::string_view text)
{
    std::string out;
    bool pendingSpace = false;
    for (char c : text) {
        if (isSpace(c)) {
            // A space is noted once something has been written, and put out when the next
            // character arrives. That drops white space at both ends: "  a \n b " gives "a b".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace)
            out += ' ';
        pendingSpace = false;
        out += c;
    }
    return out;
}

WebDocument WebDocument::parseHTML(std::string_view html)
{
    if (ns::isValidUtf8(html))
        return Parser(html).run();
    // Has to live until run returns, since the parser reads it through a view.
    auto clean = ns::sanitizedUtf8(html);
    return Parser(clean).run();
}

WebDocument WebDocument::plainText(std::string_view text)
{
    WebDocument document;
    auto clean = ns::sanitizedUtf8(text);
    size_t start = 0;
    // A last line without a newline is ended at the size of the text, which puts start at size + 1
    // and ends the loop. "a\n\nb" gives the two items "a" and "b".
    while (start <= clean.size() && document.items.size() < kMaximumItems) {
        size_t newline = clean.find('\n', start);
        if (newline == std::string::npos)
            newline = clean.size();
        auto line = ns::trimmingWhitespaceAndNewlines(std::string_view(clean).substr(start, newline - start));
        if (!line.empty()) {
            Item item;
            item.text = std::move(line);
            document.items.push_back(std::move(item));
        }
        start = newline + 1;
    }
    return document;
}

std::string WebDocument::text() const
{
    std::string out;
    for (auto& item : items) {
        // A field's text is a placeholder or a name, not something the page says.
        if (item.kind == ItemKind::Field)
            continue;
        out += item.text;
        out += '\n';
    }
    return out;
}

} // namespace ui
