#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// What the headless web view makes of a page: its title and, in document order, the things a
// person reads or acts on. No styles, scripts, images or media: a paragraph of text, a link, a
// form field, a button that submits its form.
struct WebDocument {
    enum class ItemKind { Text, Link, Field, Submit };
    struct Item {
        ItemKind kind { ItemKind::Text };
        // What is shown: the paragraph, the link's or button's text, a field's placeholder.
        std::string text;
        // A link's address as written (unresolved).
        std::string href;
        // The form a field or button belongs to (-1: none).
        int form { -1 };
        // Field and button: the name and value they submit ("" name: nothing submitted); the type
        // of a field ("text", "password", "hidden", ...).
        std::string name;
        std::string value;
        std::string type;
    };
    struct Form {
        std::string action; // as written; empty means the page's own address
        std::string method { "GET" }; // "GET" or "POST"
        std::string enctype;
    };

    std::string title;
    std::vector<Item> items;
    std::vector<Form> forms;

    // Pages from the network are anything at all: the parser takes any bytes, never fails, and
    // stops collecting (keeping what it has) past these bounds.
    static constexpr size_t kMaximumItems = 20000;
    static constexpr size_t kMaximumForms = 1000;

    // `html` is UTF-8 (invalid sequences are replaced).
    static WebDocument parseHTML(std::string_view html);
    static WebDocument plainText(std::string_view text);

    // Every paragraph, link and button text, one a line.
    std::string text() const;
};

// HTML character references in `text` replaced (named ones the parser knows, decimal and hex);
// unknown or malformed ones stay as written.
std::string decodeHTMLEntities(std::string_view text);
// `text` with runs of white space made one space, and none at either end.
std::string collapseWhitespace(std::string_view text);

} // namespace ui
