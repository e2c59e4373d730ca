// Two documents from the input (split at the first NUL byte, or in half): merge
// the second into the first as a patch, copy the result into a fresh document,
// write it; the text parses and every document stays well formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "tarsel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(std::memchr(text, '\0', size));
    const size_t first = nul ? static_cast<size_t>(nul - text) : size / 2;
    const size_t second_at = nul ? first + 1 : first;
    tarsel_doc_t *target = tarsel_parse(text, first);
    tarsel_doc_t *patch = tarsel_parse(text + second_at, size - second_at);
    if (target->is_valid && patch->is_valid) {
        // Once from another document, once from the target's own document.
        const tarsel_val_t merged = tarsel_merge_patch(target->root, patch->root);
        FUZZ_CHECK(fuzz_well_formed(target->root));
        if (merged.doc) {
            FUZZ_CHECK(merged.doc == target);
            FUZZ_CHECK(fuzz_well_formed(merged));
            const tarsel_val_t own_patch = tarsel_clone_val(target, patch->root);
            if (own_patch.doc) {
                const tarsel_val_t again = tarsel_merge_patch(merged, own_patch);
                FUZZ_CHECK(fuzz_well_formed(again));
            }
            tarsel_doc_t *fresh = tarsel_doc_new();
            const tarsel_val_t copy = tarsel_clone_val(fresh, merged);
            FUZZ_CHECK(copy.doc == fresh && fuzz_well_formed(copy));
            tarsel_doc_free(patch);
            patch = nullptr;
            char *out = tarsel_stringify_val(copy);
            FUZZ_CHECK(out);
            tarsel_doc_t *reparsed = tarsel_parse(out, std::strlen(out));
            FUZZ_CHECK(reparsed->is_valid);
            FUZZ_CHECK(fuzz_same_value(reparsed->root, copy));
            tarsel_doc_free(reparsed);
            std::free(out);
            tarsel_doc_free(fresh);
        }
    }
    tarsel_doc_free(patch);
    tarsel_doc_free(target);
    return 0;
}
