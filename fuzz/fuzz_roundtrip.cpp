// Parse, write compact and indented, parse again: the same document.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "tarsel.h"

static void check_round_trip(const tarsel_doc_t *doc, int indent) {
    char *text = tarsel_stringify_format(doc, indent);
    FUZZ_CHECK(text);
    tarsel_doc_t *again = tarsel_parse(text, std::strlen(text));
    FUZZ_CHECK(again && again->is_valid);
    // An infinity in doc is written as null, and the comparison reads it as null too, so the two
    // still match.
    FUZZ_CHECK(fuzz_same_value(doc->root, again->root));
    // Writing is a fixed point after one round.
    char *text2 = tarsel_stringify_format(again, indent);
    FUZZ_CHECK(text2 && std::strcmp(text, text2) == 0);
    std::free(text2);
    // Strings without escapes in again point into text, so text must be freed after it.
    tarsel_doc_free(again);
    std::free(text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tarsel_doc_t *doc = tarsel_parse(reinterpret_cast<const char *>(data), size);
    if (doc->is_valid) {
        check_round_trip(doc, 0);
        check_round_trip(doc, 2);
        // The first byte picks an indent from 0 to 8: a leading '[' (91) gives 1, '{' (123) gives
        // 6.
        check_round_trip(doc, size ? data[0] % 9 : 4);
    } else {
        FUZZ_CHECK(tarsel_stringify(doc) == nullptr);
    }
    tarsel_doc_free(doc);
    return 0;
}
