#pragma once

#include "kit/json/JXDictionary.h"
#include "kit/json/JXDocument.h"
#include "kit/json/JXValue.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a JSONDecoder keeps from one parse to the next: its options, the stacks the elements of open
// containers wait on, and the cache of shared dictionary keys. Both of the decoder's readers build
// their trees through it, so that they make the same tree of the same text.
class JXDecoderState {
public:
    explicit JXDecoderState(uint32_t options)
        : options(options)
    {
        std::memset(static_cast<void*>(cache), 0, sizeof cache);
        std::memset(static_cast<void*>(models), 0, sizeof models);
    }

    // Only the entries that were filled are emptied: a small document leaves most of the cache
    // untouched, and clearing all of it would cost more than reading the document.
    void clearCache()
    {
        for (uint32_t i = 0; i < filledCount; ++i)
            cache[filled[i]] = CacheItem {};
        filledCount = 0;
        std::memset(static_cast<void*>(models), 0, sizeof models);
    }

    // A dictionary of `count` members with the members of an open object: made with the index of
    // the last indexed dictionary of as many members when the keys are the same.
    JXDictionary* makeDictionary(JXDocument& document, const JXDictionaryEntry* members, uint32_t count, bool isMutable)
    {
        const JXDictionary*& model = models[count % s_modelCount];
        JXDictionary* dictionary = JXDictionary::make(document, members, count, isMutable, model);
        if (dictionary->tableCapacity())
            model = dictionary;
        return dictionary;
    }

    // Keys repeat from one element of a feed to the next: equal keys share one copy and one hash.
    // The cache is small and a full set of probes overwrites the first of them, so no choice of
    // keys makes a lookup cost more than four probes.
    //
    // Objects of one kind list their keys in the same order, so the keys that followed a key last
    // (in its object) are tried first, and so are the keys that opened the last objects held by a
    // key. `link` names the place of the key being read among those (siblingsOf() the entry of the
    // key before it in its object, childrenOf() the siblings of the key that holds its object, or
    // topLevel), and becomes siblingsOf() this key's entry. Two keys are remembered for each
    // place, as objects of two kinds that share a key alternate in many feeds; a guess that is
    // wrong only costs the compares before the probes.
    [[gnu::always_inline]] JXDictionaryEntry key(JXDocument& document, std::string_view text, uint32_t& link)
    {
        if (text.empty()) {
            link = siblingsOf(emptyKey);
            return { "", 0, JXDictionary::hashKey(text), JXValue() };
        }
        auto length = uint32_t(text.size());
        KeyPrint print = keyPrint(text);
        auto& ways = successors[link];
        if (matches(cache[ways.recent], text, print))
            return found(ways.recent, link);
        if (matches(cache[ways.earlier], text, print)) {
            std::swap(ways.recent, ways.earlier);
            return found(ways.recent, link);
        }
        uint64_t mixed = (print.head * 0x9E3779B97F4A7C15ULL) ^ print.tail ^ length;
        auto slot = uint32_t((mixed * 0xBF58476D1CE4E5B9ULL) >> 54);
        int insertion = -1;
        for (uint32_t probe = 0; probe < 4; ++probe) {
            auto& item = cache[slot];
            if (!item.bytes) {
                insertion = int(slot);
                break;
            }
            if (matches(item, text, print)) {
                remember(ways, slot);
                return found(slot, link);
            }
            if (insertion < 0)
                insertion = int(slot);
            slot = (slot + probe + 1) & (s_cacheSize - 1);
        }
        uint32_t hash = JXDictionary::hashKey(text);
        const char* bytes = document.makeString(text).stringBytes();
        if (!cache[insertion].bytes)
            filled[filledCount++] = uint16_t(insertion);
        cache[insertion] = { bytes, length, hash, print.head, print.tail, isPlain(text) };
        remember(ways, uint32_t(insertion));
        return found(uint32_t(insertion), link);
    }

    // Whether the input at `p`, of which `available` bytes may be read, is one of the keys guessed
    // at `link` as it would be written without escapes, with its closing quote. If so, `key` is
    // that key and `link` moves on as key() moves it: the text is already known good, since bytes
    // equal to a plain key's are well-formed UTF-8 without quotes, backslashes or control
    // characters.
    [[gnu::always_inline]] bool guessPlainKey(const char* p, size_t available, uint32_t& link, JXDictionaryEntry& key)
    {
        auto& ways = successors[link];
        if (spelled(ways.recent, p, available)) {
            key = found(ways.recent, link);
            return true;
        }
        if (spelled(ways.earlier, p, available)) {
            std::swap(ways.recent, ways.earlier);
            key = found(ways.recent, link);
            return true;
        }
        return false;
    }

    JXDictionaryEntry key(JXDocument& document, std::string_view text)
    {
        uint32_t link = topLevel;
        return key(document, text, link);
    }

    static constexpr uint32_t s_cacheSize = 1024;
    // The place of the keys after the key of cache entry `entry` in its object, and of the first
    // keys of the objects held by the key whose siblings are at `siblings`.
    static constexpr uint32_t siblingsOf(uint32_t entry) { return 2 * entry; }
    static constexpr uint32_t childrenOf(uint32_t siblings) { return siblings + 1; }
    // The empty key has no entry in the cache, but places of its own.
    static constexpr uint32_t emptyKey = s_cacheSize;
    // The place of the first keys of objects that no key holds.
    static constexpr uint32_t topLevel = 2 * emptyKey + 2;

    // A shared dictionary key: its bytes in the document being built, with its hash and its print,
    // and the entry of the key that followed it last.
    struct CacheItem {
        const char* bytes;
        uint32_t length;
        uint32_t hash;
        uint64_t head;
        uint64_t tail;
        // The key is written the same without escapes.
        bool plain;
    };

    // The entries of the keys last read at one place, the more recent first. They are only hints:
    // an entry's key is compared before it is taken, so they need not be cleared with the cache.
    struct Successors {
        uint16_t recent;
        uint16_t earlier;
    };

    uint32_t options;
    std::vector<JXValue> values;
    std::vector<JXDictionaryEntry> members;
    // The unescaped text of the string being read, when it had escapes.
    std::string unescaped;
    CacheItem cache[s_cacheSize];
    // The entries of the cache that hold a key, in the order they were first filled.
    uint16_t filled[s_cacheSize];
    uint32_t filledCount { 0 };
    Successors successors[topLevel + 1] {};
    // Indexed dictionaries of the document being built, by their number of members.
    static constexpr uint32_t s_modelCount = 64;
    const JXDictionary* models[s_modelCount];

private:
    [[gnu::always_inline]] JXDictionaryEntry found(uint32_t entry, uint32_t& link) const
    {
        link = siblingsOf(entry);
        const auto& item = cache[entry];
        return { item.bytes, item.length, item.hash, JXValue() };
    }

    static void remember(Successors& ways, uint32_t entry)
    {
        if (ways.recent != entry) {
            ways.earlier = ways.recent;
            ways.recent = uint16_t(entry);
        }
    }

    // Whether the input at `p` spells the plain key of `entry` and its closing quote.
    [[gnu::always_inline]] bool spelled(uint32_t entry, const char* p, size_t available) const
    {
        const auto& item = cache[entry];
        if (!item.plain || available <= item.length || p[item.length] != '"')
            return false;
        std::string_view text(p, item.length);
        return matches(item, text, keyPrint(text));
    }

    // What finds a key in the cache: its first and last bytes, which for keys of up to sixteen
    // bytes are all of them, so that a key seen before is neither hashed nor compared again.
    struct KeyPrint {
        uint64_t head { 0 };
        uint64_t tail { 0 };
    };
    static KeyPrint keyPrint(std::string_view text)
    {
        KeyPrint print;
        const char* p = text.data();
        size_t n = text.size();
        if (n >= 8) {
            std::memcpy(&print.head, p, 8);
            std::memcpy(&print.tail, p + n - 8, 8);
        } else if (n >= 4) {
            uint32_t head, tail;
            std::memcpy(&head, p, 4);
            std::memcpy(&tail, p + n - 4, 4);
            print.head = head;
            print.tail = tail;
        } else {
            print.head = uint8_t(p[0]) | uint32_t(uint8_t(p[n / 2])) << 8 | uint32_t(uint8_t(p[n - 1])) << 16;
        }
        return print;
    }
    static constexpr size_t s_printCoversKey = 16;

    static bool isPlain(std::string_view text)
    {
        for (char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\')
                return false;
        }
        return true;
    }

    static bool matches(const CacheItem& item, std::string_view text, KeyPrint print)
    {
        auto length = uint32_t(text.size());
        return item.length == length && item.head == print.head && item.tail == print.tail
            && (length <= s_printCoversKey || sameMiddle(item.bytes, text.data(), length));
    }

    // Whether two keys longer than sixteen bytes whose prints are equal have the same bytes between
    // them. Up to 32 bytes two words settle it, read where the prints left off and where they take
    // up again.
    static bool sameMiddle(const char* a, const char* b, size_t length)
    {
        if (length > 32)
            return std::memcmp(a + 8, b + 8, length - 16) == 0;
        uint64_t a1, a2, b1, b2;
        std::memcpy(&a1, a + 8, 8);
        std::memcpy(&b1, b + 8, 8);
        std::memcpy(&a2, a + length - 16, 8);
        std::memcpy(&b2, b + length - 16, 8);
        return ((a1 ^ b1) | (a2 ^ b2)) == 0;
    }
};
