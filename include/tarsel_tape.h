// The index tape: the hand-over between the two parsing stages. Stage 1 appends
// the byte offset of every token start; stage 2 walks them in order.
#ifndef TARSEL_TAPE_H
#define TARSEL_TAPE_H

#include <cstdint>

#include "tarsel_arena.h"
#include "tarsel_dom.h"

namespace tarsel_detail {
// Entries are 32-bit offsets: the longest input a tape can index.
inline constexpr size_t kMaxInput = 0xFFFFFFFFu;
}  // namespace tarsel_detail

typedef struct tarsel_tape {
    uint32_t *indices;  // entry i: byte offset into the input, strictly increasing
    size_t count;
    size_t capacity;
    bool is_static;             // caller storage: never grown, never released
    tarsel_allocator_t *alloc;  // for a parse: the document's own record; null when static
} tarsel_tape_t;

// Reserves `capacity` entries on the heap. False when the storage cannot be had;
// the tape must then be neither used nor freed.
static inline bool tarsel_tape_init(tarsel_tape_t *tape, size_t capacity, tarsel_allocator_t *alloc) {
    tape->alloc = alloc;
    if (capacity > SIZE_MAX / 4) return false;
    auto *block = static_cast<uint32_t *>(tarsel_malloc(alloc, capacity * 4));
    if (!block) return false;
    tape->indices = block;
    tape->count = 0;
    tape->capacity = capacity;
    tape->is_static = false;
    return true;
}

// Uses caller storage for `capacity` entries; it is never grown or released.
static inline void tarsel_tape_init_static(tarsel_tape_t *tape, uint32_t *buffer, size_t capacity) {
    tape->indices = buffer;
    tape->count = 0;
    tape->capacity = capacity;
    tape->is_static = true;
    tape->alloc = nullptr;
}

// The rare half of a push: doubles the storage (64 entries from empty). False,
// with the tape unchanged, for a static tape or when growth is refused.
[[gnu::noinline, gnu::cold]] static inline bool tarsel_tape_grow(tarsel_tape_t *tape) {
    if (tape->is_static) return false;
    const size_t new_cap = tape->capacity ? 2 * tape->capacity : 64;
    if (new_cap > SIZE_MAX / 4 || new_cap < tape->capacity) return false;
    auto *block = static_cast<uint32_t *>(tarsel_realloc(tape->alloc, tape->indices, tape->capacity * 4, new_cap * 4));
    if (!block) return false;
    tape->indices = block;
    tape->capacity = new_cap;
    return true;
}

// Appends one offset; false (nothing written) when the tape is full and cannot grow.
static inline bool tarsel_tape_push(tarsel_tape_t *tape, uint32_t index) {
    if (__builtin_expect(tape->count >= tape->capacity, 0) && !tarsel_tape_grow(tape)) return false;
    tape->indices[tape->count++] = index;
    return true;
}

// Releases heap storage through the tape's allocator; a static tape releases nothing.
static inline void tarsel_tape_free(tarsel_tape_t *tape) {
    if (tape->indices && !tape->is_static) tarsel_free(tape->alloc, tape->indices);
}

#endif  // TARSEL_TAPE_H
