#pragma once

#include "ns/Data.h"
#include "ns/Value.h"

#include <optional>
#include <string>
#include <vector>

// One entry of the public test list: a public test (an exam date announced by the content server)
// or, with "is_banner" true, an advertisement page. The list comes from a server, so every key is
// read by kind: a key holding a value of another kind reads as absent.
class TestListEntry {
public:
    // An entry needs a string "title"; anything else is no entry.
    static std::optional<TestListEntry> fromValue(const ns::Value&);

    // The usable entries of a decoded list, in order; nothing when the value is not an array or
    // holds no usable entry.
    static std::optional<std::vector<TestListEntry>> entriesFromValue(const ns::Value&);
    // The same from a body as downloaded or cached: nothing for a body past kMaxListSize or one
    // that is not JSON.
    static std::optional<std::vector<TestListEntry>> entriesFromData(const ns::Data&);
    // A real list holds a few dozen entries of a few hundred bytes; a body far past that is not one.
    static constexpr size_t kMaxListSize = 512 * 1024;

    const std::string& title() const { return m_title; }
    std::string content() const { return string("content"); }
    bool isBanner() const { return isBanner(m_dictionary); }
    // Whether an entry as the server sent it is an advertisement: "is_banner" true as a boolean or a
    // number, as servers write it (true, 1). The list and the page read it here alike.
    static bool isBanner(const ns::Dictionary& entry);
    std::string website() const { return string("website"); }
    std::string phone() const { return string("phone"); }
    std::string video() const { return string("video"); }
    std::string summary() const { return string("summary"); }
    std::string cover() const { return string("cover"); }
    std::string coverHD() const { return string("cover_hd"); }
    // The entry as the server sent it.
    const ns::Dictionary& dictionary() const { return m_dictionary; }

private:
    TestListEntry(ns::Dictionary dictionary, std::string title)
        : m_dictionary(std::move(dictionary))
        , m_title(std::move(title))
    {
    }
    // The string under `key`, or the empty string for a missing key or a value of another kind.
    std::string string(std::string_view key) const;

    ns::Dictionary m_dictionary;
    std::string m_title;
};
