// Every parse entry point on the same input: heap, copying and caller-buffer
// parses agree on validity, code and offset, except that a caller buffer that is
// too small may report out of memory instead; the copying parse's copy is the
// input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "tarsel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *json = reinterpret_cast<const char *>(data);
    tarsel_doc_t *heap = tarsel_parse(json, size);
    tarsel_doc_t *copy = tarsel_parse_copy(json, size);
    FUZZ_CHECK(heap && copy);
    // The copying parse writes its copy while indexing: whole, whatever the outcome.
    FUZZ_CHECK(copy->owned_json && std::memcmp(copy->owned_json, json, size) == 0 && copy->owned_json[size] == '\0');
    FUZZ_CHECK(heap->is_valid == copy->is_valid && heap->error == copy->error &&
               heap->error_offset == copy->error_offset && heap->node_count == copy->node_count);
    FUZZ_CHECK(heap->is_valid == (heap->error == TARSEL_SUCCESS));
    FUZZ_CHECK(heap->is_valid ? heap->error_offset == 0 : heap->error_offset <= size);
    if (heap->is_valid) {
        FUZZ_CHECK(fuzz_well_formed(heap->root));
        FUZZ_CHECK(fuzz_same_value(heap->root, copy->root));
    } else {
        FUZZ_CHECK(!heap->root.doc);
    }

    // A buffer size taken from the input: from far too small to comfortable.
    const size_t sizes[] = {size ? data[0] * 8u : 0u, 512 + size * 20 + (size ? data[size - 1] : 0u)};
    for (size_t buffer_size : sizes) {
        std::vector<uint64_t> storage(buffer_size / 8 + 2);
        // An odd start exercises the alignment of the record.
        char *buffer = reinterpret_cast<char *>(storage.data()) + (size & 1);
        tarsel_doc_t *fixed = tarsel_parse_with_buffer(json, size, buffer, buffer_size);
        if (!fixed) continue;
        if (fixed->error != TARSEL_ERROR_OOM) {
            FUZZ_CHECK(fixed->is_valid == heap->is_valid && fixed->error == heap->error &&
                       fixed->error_offset == heap->error_offset);
            if (fixed->is_valid) FUZZ_CHECK(fuzz_same_value(fixed->root, heap->root));
        }
        tarsel_doc_free(fixed);
    }
    tarsel_doc_free(heap);
    tarsel_doc_free(copy);
    return 0;
}
