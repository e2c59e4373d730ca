// Building on documents: reading files into new documents, node creation and
// container edits, deep copy, merge patch; serialisation comes from tarsel_writer.h.
#ifndef TARSEL_BUILDER_H
#define TARSEL_BUILDER_H

#include <cstdio>

#include "tarsel.h"
#include "tarsel_arena.h"
#include "tarsel_stage2.h"
#include "tarsel_writer.h"

/* ==========================================================================
 * Reading files
 * ========================================================================== */

#ifdef TARSEL_IMPLEMENTATION
extern "C" {

TARSEL_API tarsel_doc_t *tarsel_read_file_ex(const char *path, const tarsel_allocator_t *alloc) {
    if (!path) return nullptr;
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return nullptr;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // A failed position query (-1, also for directories) is huge when unsigned.
    if (static_cast<unsigned long>(size) > tarsel_detail::kMaxInput || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    const size_t length = static_cast<size_t>(size);
    auto *block = static_cast<char *>(tarsel_malloc(alloc, length + 1));
    if (!block) {
        std::fclose(f);
        return nullptr;
    }
    const size_t got = length ? std::fread(block, 1, length, f) : 0;
    std::fclose(f);
    if (got != length) {
        tarsel_free(alloc, block);
        return nullptr;
    }
    block[length] = '\0';
    tarsel_doc_t *doc = tarsel_parse_ex(block, length, alloc);
    if (!doc) {
        tarsel_free(alloc, block);
        return nullptr;
    }
    doc->owned_json = block;
    doc->original_json = block;
    return doc;
}

TARSEL_API tarsel_doc_t *tarsel_read_file(const char *path) {
    return tarsel_read_file_ex(path, nullptr);
}

}  // extern "C"
#endif  // TARSEL_IMPLEMENTATION

#endif  // TARSEL_BUILDER_H
