// Memory: the allocator fallback rule and the document's bump-pointer arena.
//
// Every block the library obtains goes through one of the three helpers below,
// so a caller's allocator record sees every allocation, resize and release.
#ifndef TARSEL_ARENA_H
#define TARSEL_ARENA_H

#include <cstdlib>
#include <cstring>

#include "tarsel_dom.h"

namespace tarsel_detail {
inline constexpr size_t kFirstChunkUsable = 65536;
inline constexpr size_t kChunkHeader = sizeof(tarsel_arena_node_t);
static_assert(kChunkHeader == 8, "arena chunk header is one pointer");
}  // namespace tarsel_detail

// Allocates `size` bytes: the record's malloc_fn when present and set, else malloc.
static inline void *tarsel_malloc(const tarsel_allocator_t *alloc, size_t size) {
    if (alloc && alloc->malloc_fn) return alloc->malloc_fn(size, alloc->user_data);
    return std::malloc(size);
}

// Releases `ptr`: the record's free_fn when present and set, else free.
static inline void tarsel_free(const tarsel_allocator_t *alloc, void *ptr) {
    if (alloc && alloc->free_fn) {
        alloc->free_fn(ptr, alloc->user_data);
    } else {
        std::free(ptr);
    }
}

// Resizes `ptr` from `old_size` to `new_size` bytes. On failure returns null and
// the old block is untouched and still the caller's. `old_size` matters only when
// the record has malloc_fn but no realloc_fn (allocate, copy, release).
static inline void *tarsel_realloc(const tarsel_allocator_t *alloc, void *ptr, size_t old_size, size_t new_size) {
    if (!alloc) return std::realloc(ptr, new_size);
    if (alloc->realloc_fn) return alloc->realloc_fn(ptr, new_size, alloc->user_data);
    if (alloc->malloc_fn) {
        void *block = alloc->malloc_fn(new_size, alloc->user_data);
        if (!block) return nullptr;
        if (ptr) {
            std::memcpy(block, ptr, old_size < new_size ? old_size : new_size);
            tarsel_free(alloc, ptr);
        }
        return block;
    }
    return std::realloc(ptr, new_size);
}

// Hands out `size` bytes (raised to a multiple of 8, so 8-byte aligned) that live
// until the document is freed; null when no chunk can be had. Chunks double in
// usable size; a request larger than the doubled size gets a chunk of its own size
// plus 64 KiB. Space left in an earlier chunk is abandoned. A static document
// (caller buffer) has only the arena its buffer gave it.
static inline void *tarsel_arena_alloc(tarsel_doc_t *doc, size_t size) {
    if (size > SIZE_MAX - 7) return nullptr;
    const size_t aligned = (size + 7) & ~static_cast<size_t>(7);
    if (doc->current_chunk && aligned <= doc->chunk_size - doc->chunk_used) {
        void *out = doc->current_chunk + doc->chunk_used;
        doc->chunk_used += aligned;
        return out;
    }
    if (doc->is_static) return nullptr;
    if (aligned > SIZE_MAX - tarsel_detail::kChunkHeader) return nullptr;
    const size_t min_needed = aligned + tarsel_detail::kChunkHeader;
    size_t new_chunk_size = doc->chunk_size ? 2 * doc->chunk_size : tarsel_detail::kFirstChunkUsable;
    if (new_chunk_size < min_needed) {
        new_chunk_size = min_needed + tarsel_detail::kFirstChunkUsable;
        if (new_chunk_size < min_needed) new_chunk_size = min_needed;
    }
    auto *chunk = static_cast<tarsel_arena_node_t *>(tarsel_malloc(&doc->alloc, new_chunk_size));
    if (!chunk) return nullptr;
    chunk->next = doc->head;
    doc->head = chunk;
    doc->current_chunk = reinterpret_cast<uint8_t *>(chunk) + tarsel_detail::kChunkHeader;
    doc->chunk_size = new_chunk_size - tarsel_detail::kChunkHeader;
    doc->chunk_used = aligned;
    return doc->current_chunk;
}

#endif  // TARSEL_ARENA_H
