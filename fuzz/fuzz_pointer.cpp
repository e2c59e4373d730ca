// JSON Pointer resolution with paths taken from the input: the first line is the
// pointer, the rest the document.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "tarsel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(std::memchr(text, '\n', size));
    const size_t path_len = nl ? static_cast<size_t>(nl - text) : size;
    const std::string path(text, path_len);
    const size_t rest = nl ? size - path_len - 1 : 0;
    tarsel_doc_t *doc = tarsel_parse(nl ? nl + 1 : text + size, rest);
    if (doc->is_valid) {
        const tarsel_val_t v = tarsel_pointer_get(doc->root, path.c_str());
        if (v.doc) {
            FUZZ_CHECK(v.doc == doc && v.node_idx < doc->node_count);
            FUZZ_CHECK(fuzz_well_formed(v));
        }
        // Resolving the empty pointer from any value gives that value back.
        FUZZ_CHECK(tarsel_pointer_get(doc->root, "").node_idx == 0);
    }
    // Pointers never resolve against the null handle.
    FUZZ_CHECK(!tarsel_pointer_get(tarsel_make_null_handle(), path.c_str()).doc);
    tarsel_doc_free(doc);
    return 0;
}
