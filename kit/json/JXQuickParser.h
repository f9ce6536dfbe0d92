#pragma once

#include <cstddef>

class JXDecoderState;
class JXDocument;
class JXValue;

// The decoder's first reading of a document: one pass over the bytes that reads the grammar and the
// tokens together, looking at sixteen bytes at a time where the target allows it, and builds the
// same tree as the decoder's full parser. It keeps no line count and words no errors: at the first
// thing it does not take (malformed text, or anything that needs the options of comments or
// Unicode line breaks) it gives up, and the full parser reads the document again to tell what is
// wrong or to apply those options.
class JXQuickParser {
public:
    // Whether the document was read; `root` is then its top-level array or dictionary. On failure
    // the state's stacks may hold leftovers and the document may hold unused memory.
    static bool parse(
        JXDecoderState&, JXDocument&, const char* bytes, size_t length, bool mutableCollections, JXValue& root);

    // Whether parse() can read documents with these parse options at all.
    static bool handlesOptions(unsigned parseOptions);
};
