// Stage 2 and everything around a document's life: creating and freeing
// documents, growing the node array, the table-driven builder, the parse entry
// points and the read-only query functions.
#ifndef TARSEL_STAGE2_H
#define TARSEL_STAGE2_H

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarsel.h"
#include "tarsel_arena.h"
#include "tarsel_dom.h"
#include "tarsel_fastfloat.h"
#include "tarsel_stage1.h"
#include "tarsel_string.h"
#include "tarsel_tape.h"

namespace tarsel_detail {
inline constexpr size_t kEmptyDocNodes = 16;
inline constexpr size_t kFirstGrowthNodes = 128;
inline constexpr size_t kMaxNodes = 0xFFFFFFFDu;
inline constexpr uint32_t kMaxDepth = 1000;
inline constexpr uint32_t kMaxLength = 0xFFFFFFu;
}  // namespace tarsel_detail

/* ==========================================================================
 * Document lifecycle
 * ========================================================================== */

// A zero-filled record through `alloc` (calloc without a malloc_fn), with the
// caller's record copied in. Null when memory runs out.
static inline tarsel_doc_t *tarsel_doc_create_record(const tarsel_allocator_t *alloc) {
    tarsel_doc_t *doc;
    if (alloc && alloc->malloc_fn) {
        doc = static_cast<tarsel_doc_t *>(alloc->malloc_fn(sizeof(tarsel_doc_t), alloc->user_data));
        if (doc) std::memset(static_cast<void *>(doc), 0, sizeof(*doc));
    } else {
        doc = static_cast<tarsel_doc_t *>(std::calloc(1, sizeof(tarsel_doc_t)));
    }
    if (doc && alloc) doc->alloc = *alloc;
    return doc;
}

// The first arena chunk (64 KiB usable). False when it cannot be allocated.
static inline bool tarsel_doc_add_first_chunk(tarsel_doc_t *doc) {
    using namespace tarsel_detail;
    auto *chunk = static_cast<tarsel_arena_node_t *>(tarsel_malloc(&doc->alloc, kFirstChunkUsable + kChunkHeader));
    if (!chunk) return false;
    chunk->next = nullptr;
    doc->head = chunk;
    doc->current_chunk = reinterpret_cast<uint8_t *>(chunk) + kChunkHeader;
    doc->chunk_size = kFirstChunkUsable;
    doc->chunk_used = 0;
    return true;
}

// Makes node_capacity at least `required`: doubling, 128 from empty, never beyond
// 0xFFFFFFFD slots, never for a static document. New slots are uninitialised.
static inline bool tarsel_grow_nodes(tarsel_doc_t *doc, size_t required) {
    using namespace tarsel_detail;
    if (doc->node_capacity >= required) return true;
    if (doc->is_static) return false;
    size_t new_cap = doc->node_capacity ? 2 * doc->node_capacity : kFirstGrowthNodes;
    if (new_cap < required) new_cap = required;
    if (new_cap > kMaxNodes) return false;
    auto *nodes = static_cast<tarsel_node_t *>(tarsel_realloc(
        &doc->alloc, doc->nodes, doc->node_capacity * sizeof(tarsel_node_t), new_cap * sizeof(tarsel_node_t)));
    if (!nodes) return false;
    doc->nodes = nodes;
    doc->node_capacity = new_cap;
    return true;
}

#ifdef TARSEL_IMPLEMENTATION
extern "C" {

TARSEL_API tarsel_doc_t *tarsel_doc_new_ex(const tarsel_allocator_t *alloc) {
    using namespace tarsel_detail;
    tarsel_doc_t *doc = tarsel_doc_create_record(alloc);
    if (!doc) return nullptr;
    doc->is_valid = true;
    if (!tarsel_doc_add_first_chunk(doc)) {
        tarsel_free(&doc->alloc, doc);
        return nullptr;
    }
    doc->nodes = static_cast<tarsel_node_t *>(tarsel_malloc(&doc->alloc, kEmptyDocNodes * sizeof(tarsel_node_t)));
    if (!doc->nodes) {
        tarsel_doc_free(doc);
        return nullptr;
    }
    doc->node_count = 1;
    doc->node_capacity = kEmptyDocNodes;
    doc->root.doc = doc;
    doc->root.node_idx = 0;
    tarsel_node_set_type_len(&doc->nodes[0], TARSEL_NULL, 0);
    doc->nodes[0].next_sibling = 0xFFFFFFFFu;
    return doc;
}

TARSEL_API tarsel_doc_t *tarsel_doc_new(void) {
    return tarsel_doc_new_ex(nullptr);
}

TARSEL_API void tarsel_doc_free(tarsel_doc_t *doc) {
    if (!doc) return;
    // Copy the record first: the release functions are read from it until the end.
    const tarsel_allocator_t alloc = doc->alloc;
    if (doc->nodes && !doc->is_static) tarsel_free(&alloc, doc->nodes);
    if (doc->owned_json) tarsel_free(&alloc, doc->owned_json);
    if (doc->is_static) return;
    tarsel_arena_node_t *chunk = doc->head;
    while (chunk) {
        tarsel_arena_node_t *next = chunk->next;
        tarsel_free(&alloc, chunk);
        chunk = next;
    }
    tarsel_free(&alloc, doc);
}

}  // extern "C"
#endif  // TARSEL_IMPLEMENTATION

/* ==========================================================================
 * Stage 2: the builder
 * ========================================================================== */

// Allowed-next-token bits; `allowed_mask` is a combination of them.
enum : uint8_t {
    TARSEL_S_VAL = 1,
    TARSEL_S_KEY = 2,
    TARSEL_S_COL = 4,
    TARSEL_S_COM = 8,
    TARSEL_S_OBJ_END = 16,
    TARSEL_S_ARR_END = 32,
    TARSEL_S_EOF = 64
};

// Four bytes at `p` as one word, for comparing a keyword in one step.
static inline uint32_t tarsel_load_word4(const char *p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

static constexpr uint32_t tarsel_word4(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// The state after a complete value inside the innermost open container: `depth`
// containers are open, the innermost an object when `in_object`.
static inline uint8_t tarsel_get_next_mask(uint32_t depth, bool in_object) {
    if (depth == 0) return TARSEL_S_EOF;
    return in_object ? (TARSEL_S_COM | TARSEL_S_OBJ_END) : (TARSEL_S_COM | TARSEL_S_ARR_END);
}

// Walks the tape once and appends one node per value and per key in document
// order. Tokens are classified by one indirect jump through `dispatch_table`,
// straight from handler to handler, with the exceptions below; the grammar
// lives in `allowed_mask` and the explicit stack of open containers, so there is
// no recursion. On the first error the code and offset are recorded and the
// document is left invalid.
//
// The innermost open container lives in locals (its node, last child, nested
// node count and the state after one of its values); only the containers around
// it sit in the stacks, spilled on open and reloaded on close. A container node
// is written once, whole, when it closes: a failed parse leaves node_count at 0,
// so nodes of unclosed containers are never read.
//
// Its entry count is not counted entry by entry. The nodes after a container's
// own are its entries (keys and values) and the nodes inside the containers
// among them, and only closing containers add to the latter, so at its close
// the count is the nodes after it less `cur_nested`, the nodes its closed
// child containers held. A counter that every entry increments would also do,
// but it does not stay in a register across the handlers, and a memory
// increment per node chains each node's step to the one before.
//
// Three tokens are nearly always predictable from the one before: a colon
// follows a key, a comma follows a value inside a container, and a key follows a
// comma inside an object. The key handler therefore looks at the next byte itself
// and, when it is a colon, takes the colon step in line (exactly the step that
// handler would take, success being the only outcome that can arise there)
// before dispatching the token after it; every value handler does the same with
// a comma that has a token after it (TARSEL_AFTER_VALUE); and the comma step goes
// straight to the string step when a quotation mark follows it in an object.
// Likewise an opening bracket followed by its closing one: the empty container's
// node is written by the opening handler, as the closing step would write it
// (with no entry, that step could only succeed), and the state is that after
// any value, with nothing saved on the stacks and restored. Any other byte is
// dispatched as usual, so every error is found by the same handler with the same
// state. The live state is kept small so that it stays in registers across the
// handlers: the current token's offset is read back from the tape where it is
// needed, and the next node's slot is a pointer that moves with its index,
// compared with the end of the array for growth.
static inline bool tarsel_stage2_build(tarsel_doc_t *doc, const char *json, const tarsel_tape_t *tape) {
    using namespace tarsel_detail;
    const size_t count = tape->count;
    if (count == 0) return false;
    if (!doc->nodes) {
        // Every node but the root and a container's first child is preceded by a
        // comma or colon entry, and a container costs two entries, so count/2 + 1
        // slots hold every valid input: growth happens only on the way to an error.
        const size_t alloc_count = count / 2 + 1;
        tarsel_node_t *nodes = nullptr;
        if (alloc_count <= kMaxNodes)
            nodes = static_cast<tarsel_node_t *>(tarsel_malloc(&doc->alloc, alloc_count * sizeof(tarsel_node_t)));
        if (!nodes) {
            doc->error = TARSEL_ERROR_OOM;
            return false;
        }
        doc->nodes = nodes;
        doc->node_capacity = alloc_count;
    }

    const char *const json_end = json + doc->json_len;
    const uint32_t *tp = tape->indices;  // the entry being handled
    const uint32_t *const tape_end = tp + count;
    tarsel_node_t *nodes = doc->nodes;
    uint32_t node_idx = 0;
    // The slot of node node_idx, and the end of the array: the slot a token needs
    // is at hand without an address computation.
    tarsel_node_t *next_node = nodes;
    tarsel_node_t *nodes_end = nodes + doc->node_capacity;
    uint32_t parent_depth = 0;
    // The innermost open container (meaningless while parent_depth is 0).
    uint32_t cur_idx = 0;
    uint32_t cur_nested = 0;  // nodes inside its closed child containers
    uint32_t cur_last = 0;
    // The state after a complete value: TARSEL_S_EOF at depth 0, else that of the
    // innermost container (whose kind it tells by its end bit).
    uint8_t after_value = TARSEL_S_EOF;
    uint8_t allowed_mask = TARSEL_S_VAL;
    // Entry d: what the innermost container of depth d (nothing, for d = 0) was
    // while a deeper one is open, and the state after one of its values (its
    // after_value). Entry 0 thus brings back the state after the root, and
    // containers open and close without a test of the depth.
    uint32_t parent_stack[kMaxDepth];
    uint32_t nested_stack[kMaxDepth];
    uint32_t last_stack[kMaxDepth];
    uint8_t after_stack[kMaxDepth];
    tarsel_node_t *n;

#define D &&l_default
#define QT &&l_string
#define OA &&l_arr_start
#define CA &&l_arr_end
#define OB &&l_obj_start
#define CB &&l_obj_end
#define CO &&l_colon
#define CM &&l_comma
#define TR &&l_true
#define FA &&l_false
#define NU &&l_null
    static void *const dispatch_table[256] = {
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0x00
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0x10
        D, D, QT, D, D,  D, D,  D, D, D, D,  D,  CM, D,  D,  D,  // 0x20
        D, D, D,  D, D,  D, D,  D, D, D, CO, D,  D,  D,  D,  D,  // 0x30
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0x40
        D, D, D,  D, D,  D, D,  D, D, D, D,  OA, D,  CA, D,  D,  // 0x50
        D, D, D,  D, D,  D, FA, D, D, D, D,  D,  D,  D,  NU, D,  // 0x60
        D, D, D,  D, TR, D, D,  D, D, D, D,  OB, D,  CB, D,  D,  // 0x70
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0x80
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0x90
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0xA0
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0xB0
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0xC0
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0xD0
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0xE0
        D, D, D,  D, D,  D, D,  D, D, D, D,  D,  D,  D,  D,  D,  // 0xF0
    };
#undef D
#undef QT
#undef OA
#undef CA
#undef OB
#undef CB
#undef CO
#undef CM
#undef TR
#undef FA
#undef NU

// The byte of the current token.
#define TARSEL_TOKEN() json[*tp]

#define TARSEL_DISPATCH()                                                              \
    do {                                                                               \
        if (tp < tape_end) goto *dispatch_table[static_cast<uint8_t>(TARSEL_TOKEN())]; \
        goto end_loop;                                                                 \
    } while (0)

#define TARSEL_FAIL(code)    \
    do {                     \
        doc->error = (code); \
        goto fail;           \
    } while (0)

// A token needing a state bit that allowed_mask lacks.
#define TARSEL_MISPLACED()                                                   \
    TARSEL_FAIL((allowed_mask & TARSEL_S_COL)   ? TARSEL_ERROR_MISSING_COLON \
                : (allowed_mask & TARSEL_S_COM) ? TARSEL_ERROR_MISSING_COMMA \
                                                : TARSEL_ERROR_UNEXPECTED_TOKEN)

#define TARSEL_ENSURE_NODE()                                                          \
    do {                                                                              \
        if (__builtin_expect(next_node >= nodes_end, 0)) {                            \
            if (!tarsel_grow_nodes(doc, node_idx + 1)) TARSEL_FAIL(TARSEL_ERROR_OOM); \
            nodes = doc->nodes;                                                       \
            nodes_end = nodes + doc->node_capacity;                                   \
            next_node = nodes + node_idx;                                             \
        }                                                                             \
        n = next_node;                                                                \
    } while (0)

// The start of the next token, or the end of the input.
#define TARSEL_SCALAR_LIMIT() (tp + 1 < tape_end ? json + tp[1] : json_end)

// Outside any container the child count and last child are never read.
#define TARSEL_FINISH_VALUE()           \
    do {                                \
        n->next_sibling = node_idx + 1; \
        cur_last = node_idx;            \
        node_idx++;                     \
        next_node++;                    \
        allowed_mask = after_value;     \
    } while (0)

// Dispatches the token after a value. Inside a container that is nearly always a
// comma, whose step is taken here when a token follows it: the state after a
// value in a container allows a comma, and the tape does not end after it, so
// the comma handler could only succeed, setting the state for a value in an
// array and going on to the key in an object.
#define TARSEL_AFTER_VALUE()                                                \
    do {                                                                    \
        if (tp + 1 < tape_end && TARSEL_TOKEN() == ',') [[likely]] {        \
            if (after_value & TARSEL_S_ARR_END) {                           \
                tp++;                                                       \
                allowed_mask = TARSEL_S_VAL;                                \
                goto *dispatch_table[static_cast<uint8_t>(TARSEL_TOKEN())]; \
            }                                                               \
            if (after_value & TARSEL_S_OBJ_END) {                           \
                tp++;                                                       \
                goto comma_in_object;                                       \
            }                                                               \
        }                                                                   \
        TARSEL_DISPATCH();                                                  \
    } while (0)

    TARSEL_DISPATCH();

l_string:
    TARSEL_ENSURE_NODE();
    if (!(allowed_mask & (TARSEL_S_VAL | TARSEL_S_KEY))) TARSEL_MISPLACED();
string_body:                                      // the node slot ensured, the string allowed here
    if (tp + 1 >= tape_end) goto fail_exhausted;  // no closing quotation mark
    if (__builtin_expect(!tarsel_parse_string_impl(doc, n, json, tp[0], tp[1]), 0)) goto fail;
    tp += 2;
    if (allowed_mask & TARSEL_S_KEY) {
        n->next_sibling = node_idx + 1;
        node_idx++;
        next_node++;
        allowed_mask = TARSEL_S_COL;
        // Hinted so that the usual key, colon, value sequence takes no jump here.
        if (__builtin_expect(tp < tape_end && TARSEL_TOKEN() == ':', 1)) {
            tp++;
            allowed_mask = TARSEL_S_VAL;
        }
        TARSEL_DISPATCH();
    }
    TARSEL_FINISH_VALUE();
    TARSEL_AFTER_VALUE();

// The container handlers, one copy for braces and one for brackets, so that the
// kind is a constant in each: `brace` selects it.
#define TARSEL_OPEN_CONTAINER(brace)                                                                    \
    do {                                                                                                \
        TARSEL_ENSURE_NODE();                                                                           \
        if (!(allowed_mask & TARSEL_S_VAL)) TARSEL_MISPLACED();                                         \
        if (parent_depth >= kMaxDepth) TARSEL_FAIL(TARSEL_ERROR_MAX_DEPTH);                             \
        if (tp + 1 < tape_end && json[tp[1]] == ((brace) ? '}' : ']')) {                                \
            /* Empty: its closing step could only succeed, and leaves the state */                      \
            /* as after any other value, so the node is written here whole. */                          \
            tarsel_node_set_type_len(n, (brace) ? TARSEL_OBJECT : TARSEL_ARRAY, 0);                     \
            n->val.first_child = node_idx + 1;                                                          \
            n->val.last_child = node_idx;                                                               \
            TARSEL_FINISH_VALUE();                                                                      \
            tp += 2;                                                                                    \
            TARSEL_AFTER_VALUE();                                                                       \
        }                                                                                               \
        parent_stack[parent_depth] = cur_idx;                                                           \
        nested_stack[parent_depth] = cur_nested;                                                        \
        last_stack[parent_depth] = node_idx;                                                            \
        after_stack[parent_depth] = after_value;                                                        \
        cur_idx = node_idx;                                                                             \
        cur_nested = 0;                                                                                 \
        cur_last = node_idx;                                                                            \
        parent_depth++;                                                                                 \
        node_idx++;                                                                                     \
        next_node++;                                                                                    \
        tp++;                                                                                           \
        after_value = tarsel_get_next_mask(parent_depth, (brace));                                      \
        allowed_mask = (brace) ? (TARSEL_S_KEY | TARSEL_S_OBJ_END) : (TARSEL_S_VAL | TARSEL_S_ARR_END); \
        if (tp >= tape_end) {                                                                           \
            doc->error = TARSEL_ERROR_UNCLOSED_CONTAINER;                                               \
            goto fail_exhausted;                                                                        \
        }                                                                                               \
        TARSEL_DISPATCH();                                                                              \
    } while (0)

// An end bit is set only inside a container of the matching kind. The
// container's node is written here, whole; the state after it is the one its
// parent saved when it opened (at depth 0, the end of input).
#define TARSEL_CLOSE_CONTAINER(brace)                                                                              \
    do {                                                                                                           \
        if (!(allowed_mask & ((brace) ? TARSEL_S_OBJ_END : TARSEL_S_ARR_END)))                                     \
            TARSEL_FAIL((allowed_mask & ((brace) ? TARSEL_S_KEY : TARSEL_S_VAL)) ? TARSEL_ERROR_TRAILING_COMMA     \
                                                                                 : TARSEL_ERROR_UNEXPECTED_TOKEN); \
        const uint32_t inside = node_idx - cur_idx - 1;                                                            \
        const uint32_t entries = inside - cur_nested;                                                              \
        const uint32_t children = (brace) ? entries / 2 : entries;                                                 \
        if (children > kMaxLength) TARSEL_FAIL(TARSEL_ERROR_TOO_LARGE);                                            \
        tarsel_node_t *const pnode = &nodes[cur_idx];                                                              \
        tarsel_node_set_type_len(pnode, (brace) ? TARSEL_OBJECT : TARSEL_ARRAY, children);                         \
        pnode->next_sibling = node_idx;                                                                            \
        pnode->val.first_child = cur_idx + 1;                                                                      \
        pnode->val.last_child = cur_last;                                                                          \
        tp++;                                                                                                      \
        parent_depth--;                                                                                            \
        cur_idx = parent_stack[parent_depth];                                                                      \
        cur_nested = nested_stack[parent_depth] + inside;                                                          \
        cur_last = last_stack[parent_depth];                                                                       \
        after_value = after_stack[parent_depth];                                                                   \
        allowed_mask = after_value;                                                                                \
        TARSEL_AFTER_VALUE();                                                                                      \
    } while (0)

l_obj_start:
    TARSEL_OPEN_CONTAINER(true);
l_arr_start:
    TARSEL_OPEN_CONTAINER(false);
l_obj_end:
    TARSEL_CLOSE_CONTAINER(true);
l_arr_end:
    TARSEL_CLOSE_CONTAINER(false);

l_colon:
    if (!(allowed_mask & TARSEL_S_COL))
        TARSEL_FAIL((allowed_mask & TARSEL_S_COM) ? TARSEL_ERROR_MISSING_COMMA : TARSEL_ERROR_UNEXPECTED_TOKEN);
    tp++;
    allowed_mask = TARSEL_S_VAL;
    TARSEL_DISPATCH();

l_comma:
    // The comma bit is set only inside a container.
    if (!(allowed_mask & TARSEL_S_COM))
        TARSEL_FAIL((allowed_mask & TARSEL_S_COL) ? TARSEL_ERROR_MISSING_COLON : TARSEL_ERROR_UNEXPECTED_TOKEN);
    tp++;
    if (tp >= tape_end) {
        doc->error = TARSEL_ERROR_UNCLOSED_CONTAINER;
        goto fail_exhausted;
    }
    if (after_value & TARSEL_S_OBJ_END) {
    comma_in_object:  // also from a value's handler, with tp past the comma
        allowed_mask = TARSEL_S_KEY;
        // A key nearly always follows: its handler without the dispatch.
        if (TARSEL_TOKEN() == '"') {
            TARSEL_ENSURE_NODE();
            goto string_body;
        }
    } else {
        allowed_mask = TARSEL_S_VAL;
    }
    TARSEL_DISPATCH();

l_true : {
    TARSEL_ENSURE_NODE();
    if (!(allowed_mask & TARSEL_S_VAL)) TARSEL_MISPLACED();
    const char *const s = json + *tp;
    const char *const limit = TARSEL_SCALAR_LIMIT();
    if (limit - s < 4 || tarsel_load_word4(s) != tarsel_word4("true") ||
        !tarsel_is_all_whitespace(s + 4, limit, json_end))
        TARSEL_FAIL(TARSEL_ERROR_INVALID_KEYWORD);
    tarsel_node_set_type_len(n, TARSEL_BOOL, 0);
    n->val.b = true;
    TARSEL_FINISH_VALUE();
    tp++;
    TARSEL_AFTER_VALUE();
}

l_false : {
    TARSEL_ENSURE_NODE();
    if (!(allowed_mask & TARSEL_S_VAL)) TARSEL_MISPLACED();
    const char *const s = json + *tp;
    const char *const limit = TARSEL_SCALAR_LIMIT();
    if (limit - s < 5 || tarsel_load_word4(s + 1) != tarsel_word4("alse") ||
        !tarsel_is_all_whitespace(s + 5, limit, json_end))
        TARSEL_FAIL(TARSEL_ERROR_INVALID_KEYWORD);
    tarsel_node_set_type_len(n, TARSEL_BOOL, 0);
    n->val.b = false;
    TARSEL_FINISH_VALUE();
    tp++;
    TARSEL_AFTER_VALUE();
}

l_null : {
    TARSEL_ENSURE_NODE();
    if (!(allowed_mask & TARSEL_S_VAL)) TARSEL_MISPLACED();
    const char *const s = json + *tp;
    const char *const limit = TARSEL_SCALAR_LIMIT();
    if (limit - s < 4 || tarsel_load_word4(s) != tarsel_word4("null") ||
        !tarsel_is_all_whitespace(s + 4, limit, json_end))
        TARSEL_FAIL(TARSEL_ERROR_INVALID_KEYWORD);
    tarsel_node_set_type_len(n, TARSEL_NULL, 0);
    TARSEL_FINISH_VALUE();
    tp++;
    TARSEL_AFTER_VALUE();
}

l_default : {
    TARSEL_ENSURE_NODE();
    if (!(allowed_mask & TARSEL_S_VAL)) TARSEL_MISPLACED();
    // The value goes straight into the node: the conversion stores it only on
    // success, so a failed number leaves the slot as it was.
    const tarsel_error_t err = tarsel_parse_number(doc, json + *tp, TARSEL_SCALAR_LIMIT(), json_end, &n->val.f64);
    if (err != TARSEL_SUCCESS) TARSEL_FAIL(err);
    tarsel_node_set_type_len(n, TARSEL_NUMBER, 0);
    TARSEL_FINISH_VALUE();
    tp++;
    TARSEL_AFTER_VALUE();
}

end_loop:
    if (parent_depth != 0) {
        doc->error = TARSEL_ERROR_UNCLOSED_CONTAINER;
        goto fail_exhausted;
    }
    doc->node_count = node_idx;
    doc->is_valid = true;
    doc->root.doc = doc;
    doc->root.node_idx = 0;
    return true;

    {
        size_t offset;
    fail:
        offset = *tp;  // every failure at a token is found before tp moves past it
        goto fail_common;
    fail_exhausted:
        offset = doc->json_len;
    fail_common:
        doc->is_valid = false;
        if (doc->error == TARSEL_SUCCESS)
            doc->error = parent_depth >= kMaxDepth ? TARSEL_ERROR_MAX_DEPTH : TARSEL_ERROR_UNEXPECTED_TOKEN;
        doc->error_offset = offset;
        return false;
    }

#undef TARSEL_TOKEN
#undef TARSEL_DISPATCH
#undef TARSEL_FAIL
#undef TARSEL_MISPLACED
#undef TARSEL_ENSURE_NODE
#undef TARSEL_SCALAR_LIMIT
#undef TARSEL_FINISH_VALUE
#undef TARSEL_AFTER_VALUE
#undef TARSEL_OPEN_CONTAINER
#undef TARSEL_CLOSE_CONTAINER
}

/* ==========================================================================
 * Parse entry points
 * ========================================================================== */

static inline bool tarsel_all_whitespace_input(const char *json, size_t length) {
    for (size_t i = 0; i < length; i++) {
        const char c = json[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Classifies a failed stage 1 on a heap tape (on a full static tape the caller
// reports out of memory instead).
static inline void tarsel_record_stage1_failure(tarsel_doc_t *doc, const char *json, size_t length) {
    doc->is_valid = false;
    doc->error_offset = length;
    doc->error = tarsel_all_whitespace_input(json, length) ? TARSEL_ERROR_EMPTY_INPUT : TARSEL_ERROR_UNEXPECTED_TOKEN;
}

// Stage 1 answers only true or false, yet a tape that could not grow must not be
// reported as invalid input. A heap tape therefore allocates through this record,
// which forwards every call to the document's allocator and remembers a refusal.
struct tarsel_tape_watch {
    const tarsel_allocator_t *doc_alloc;
    const tarsel_tape_t *tape;
    bool refused;
};

static inline void *tarsel_tape_watch_malloc(size_t size, void *user_data) {
    auto *w = static_cast<tarsel_tape_watch *>(user_data);
    void *p = tarsel_malloc(w->doc_alloc, size);
    if (!p) w->refused = true;
    return p;
}

// Called only to grow the tape, whose old size the document's own fallback
// (allocate, copy, release) needs: it is the tape's capacity before the growth.
static inline void *tarsel_tape_watch_realloc(void *ptr, size_t size, void *user_data) {
    auto *w = static_cast<tarsel_tape_watch *>(user_data);
    void *p = tarsel_realloc(w->doc_alloc, ptr, w->tape->capacity * sizeof(uint32_t), size);
    if (!p) w->refused = true;
    return p;
}

static inline void tarsel_tape_watch_free(void *ptr, void *user_data) {
    tarsel_free(static_cast<tarsel_tape_watch *>(user_data)->doc_alloc, ptr);
}

// Tape offsets are 32-bit: longer input cannot be indexed and is refused before
// a byte of it is read. The offset is the first byte a tape entry cannot address.
static inline bool tarsel_refuse_oversized(tarsel_doc_t *doc, size_t length) {
    if (length <= tarsel_detail::kMaxInput) return false;
    doc->is_valid = false;
    doc->error = TARSEL_ERROR_TOO_LARGE;
    doc->error_offset = static_cast<size_t>(tarsel_detail::kMaxInput) + 1;
    return true;
}

// A caller-buffer parse must not touch the heap, yet the number step copies a
// number longer than 511 bytes into a temporary block from the document's
// allocator. During the build that allocator hands out arena space of the buffer
// instead; the space is abandoned after use, like any arena space.
static inline void *tarsel_buffer_scratch_malloc(size_t size, void *user_data) {
    return tarsel_arena_alloc(static_cast<tarsel_doc_t *>(user_data), size);
}

static inline void tarsel_buffer_scratch_free(void *, void *) {}

namespace tarsel_detail {

// The heap parse of json[0, length). With `copy` (room for `length` bytes), the
// text is first copied there and the document made of the copy, as
// tarsel_parse_ex(copy) would make it after a memcpy; but the copy is written by
// the indexer as it reads the text, so the text is read once, and everything after
// the indexer reads the copy. `copy` holds the text on every return except the
// refusal of oversized input, which reads nothing.
static inline tarsel_doc_t *parse_heap(const char *json, size_t length, const tarsel_allocator_t *alloc, char *copy) {
    const char *const text = copy ? copy : json;
    const auto copy_all = [&] {
        if (copy && length) std::memcpy(copy, json, length);
    };
    tarsel_doc_t *doc = tarsel_doc_create_record(alloc);
    if (!doc) {
        copy_all();
        return nullptr;
    }
    doc->original_json = text;
    doc->json_len = length;
    if (!tarsel_doc_add_first_chunk(doc)) {
        tarsel_doc_free(doc);
        copy_all();
        return nullptr;
    }
    if (tarsel_refuse_oversized(doc, length)) return doc;
    tarsel_tape_t tape;
    tarsel_tape_watch watch{&doc->alloc, &tape, false};
    tarsel_allocator_t tape_alloc{&tarsel_tape_watch_malloc, &tarsel_tape_watch_realloc, &tarsel_tape_watch_free,
                                  &watch};
    if (!tarsel_tape_init(&tape, length < 2048 ? 256 : length / 8, &tape_alloc)) {
        copy_all();
        doc->error = TARSEL_ERROR_OOM;
        return doc;
    }
    const bool indexed =
        copy ? tarsel_stage1_scan<true>(json, length, &tape, copy) : tarsel_stage1_build_tape(json, length, &tape);
    if (!indexed) {
        tarsel_record_stage1_failure(doc, text, length);
        // Out of memory, not bad input, when the tape was refused room to grow.
        if (watch.refused) doc->error = TARSEL_ERROR_OOM;
    } else {
        tarsel_stage2_build(doc, text, &tape);
    }
    tarsel_tape_free(&tape);
    return doc;
}

}  // namespace tarsel_detail

#ifdef TARSEL_IMPLEMENTATION
extern "C" {

TARSEL_API tarsel_doc_t *tarsel_parse_ex(const char *json, size_t length, const tarsel_allocator_t *alloc) {
    return tarsel_detail::parse_heap(json, length, alloc, nullptr);
}

TARSEL_API tarsel_doc_t *tarsel_parse(const char *json, size_t length) {
    return tarsel_parse_ex(json, length, nullptr);
}

TARSEL_API tarsel_doc_t *tarsel_parse_copy_to_ex(const char *json, size_t length, char *copy,
                                                 const tarsel_allocator_t *alloc) {
    return tarsel_detail::parse_heap(json, length, alloc, copy);
}

TARSEL_API tarsel_doc_t *tarsel_parse_copy_to(const char *json, size_t length, char *copy) {
    return tarsel_parse_copy_to_ex(json, length, copy, nullptr);
}

TARSEL_API tarsel_doc_t *tarsel_parse_copy_ex(const char *json, size_t length, const tarsel_allocator_t *alloc) {
    if (!json) return nullptr;
    // Oversized input is refused without copying it.
    if (length > tarsel_detail::kMaxInput) return tarsel_parse_ex(json, length, alloc);
    auto *copy = static_cast<char *>(tarsel_malloc(alloc, length + 1));
    if (!copy) return nullptr;
    copy[length] = '\0';
    tarsel_doc_t *doc = tarsel_detail::parse_heap(json, length, alloc, copy);
    if (!doc) {
        tarsel_free(alloc, copy);
        return nullptr;
    }
    doc->owned_json = copy;
    return doc;
}

TARSEL_API tarsel_doc_t *tarsel_parse_copy(const char *json, size_t length) {
    return tarsel_parse_copy_ex(json, length, nullptr);
}

TARSEL_API tarsel_doc_t *tarsel_parse_with_buffer(const char *json, size_t length, void *buffer, size_t buffer_size) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(buffer);
    const size_t offset = (addr % 8) ? 8 - (addr % 8) : 0;
    if (!buffer || buffer_size < offset || buffer_size - offset < sizeof(tarsel_doc_t)) return nullptr;
    uint8_t *const base = static_cast<uint8_t *>(buffer);
    uint8_t *const end = base + buffer_size;
    auto *doc = reinterpret_cast<tarsel_doc_t *>(base + offset);
    std::memset(static_cast<void *>(doc), 0, sizeof(*doc));
    doc->is_static = true;
    doc->original_json = json;
    doc->json_len = length;
    if (tarsel_refuse_oversized(doc, length)) return doc;

    uint8_t *const tape_start = base + offset + sizeof(tarsel_doc_t);
    const size_t tape_max_capacity = static_cast<size_t>(end - tape_start) / 4;
    if (tape_max_capacity < 4) {
        doc->error = TARSEL_ERROR_OOM;
        return doc;
    }
    tarsel_tape_t tape;
    tarsel_tape_init_static(&tape, reinterpret_cast<uint32_t *>(tape_start), tape_max_capacity);
    if (!tarsel_stage1_build_tape(json, length, &tape)) {
        if (tape.count == tape.capacity) {
            doc->is_valid = false;
            doc->error_offset = length;
            doc->error = TARSEL_ERROR_OOM;
        } else {
            tarsel_record_stage1_failure(doc, json, length);
        }
        return doc;
    }

    // The node array follows the used part of the tape, 8-byte aligned.
    const size_t alloc_count = tape.count + 1;
    const uintptr_t used_end = reinterpret_cast<uintptr_t>(tape_start + tape.count * 4);
    uint8_t *const nodes_start = tape_start + tape.count * 4 + ((8 - used_end % 8) % 8);
    if (nodes_start > end || static_cast<size_t>(end - nodes_start) / sizeof(tarsel_node_t) < alloc_count) {
        doc->error = TARSEL_ERROR_OOM;
        return doc;
    }
    doc->nodes = reinterpret_cast<tarsel_node_t *>(nodes_start);
    doc->node_capacity = alloc_count;
    uint8_t *const arena = nodes_start + alloc_count * sizeof(tarsel_node_t);
    if (end - arena >= 8) {
        auto *chunk = reinterpret_cast<tarsel_arena_node_t *>(arena);
        chunk->next = nullptr;
        doc->head = chunk;
        doc->current_chunk = arena + 8;
        doc->chunk_size = static_cast<size_t>(end - arena) - 8;
        doc->chunk_used = 0;
    }
    doc->alloc.malloc_fn = &tarsel_buffer_scratch_malloc;
    doc->alloc.free_fn = &tarsel_buffer_scratch_free;
    doc->alloc.user_data = doc;
    tarsel_stage2_build(doc, json, &tape);
    doc->alloc = tarsel_allocator_t{};  // the document has no allocator of its own
    return doc;
}

}  // extern "C"
#endif  // TARSEL_IMPLEMENTATION

/* ==========================================================================
 * Query functions
 * ========================================================================== */

#ifdef TARSEL_IMPLEMENTATION
extern "C" {

static inline const tarsel_node_t *tarsel_node_of(tarsel_val_t v) {
    return &v.doc->nodes[v.node_idx];
}

namespace tarsel_detail {
// The node `steps` links along the sibling chain from node `curr`: the node that
// following the links one by one reaches, having read the same nodes. In a
// parsed document a scalar's link leads to the node just after it, so runs of
// such links are checked against a counter rather than followed: the loads of a
// run then do not wait on one another. The run is a loop of its own: written as
// one step that picks either the counter or the link, the compiler sees that both
// are the link and follows it again.
static inline uint32_t follow_siblings(const tarsel_node_t *nodes, uint32_t curr, size_t steps) {
    while (steps != 0) {
        for (; steps != 0 && nodes[curr].next_sibling == curr + 1; steps--) curr++;
        if (steps == 0) break;
        curr = nodes[curr].next_sibling;
        steps--;
    }
    return curr;
}
}  // namespace tarsel_detail

TARSEL_API tarsel_val_t tarsel_get_len(tarsel_val_t obj, const char *key, size_t key_len) {
    if (!obj.doc) return tarsel_make_null_handle();
    if (!key) {
        key = "";
        key_len = 0;
    }
    const tarsel_node_t *nodes = obj.doc->nodes;
    const tarsel_node_t *o = &nodes[obj.node_idx];
    if (tarsel_node_type(o) != TARSEL_OBJECT) return tarsel_make_null_handle();
    const auto matches = [&](const tarsel_node_t *k) {
        return tarsel_node_length(k) == key_len && std::memcmp(k->val.str, key, key_len) == 0;
    };
    uint32_t curr = o->val.first_child;
    uint32_t left = tarsel_node_length(o);
    while (left != 0) {
        // A run of members whose key and value lie in consecutive nodes, as in a
        // parsed document wherever the value is a scalar: the next key's node is
        // checked against a counter, as in follow_siblings.
        for (; left != 0 && nodes[curr].next_sibling == curr + 1 && nodes[curr + 1].next_sibling == curr + 2;
             left--, curr += 2) {
            if (matches(&nodes[curr])) return tarsel_val_t{obj.doc, curr + 1};
        }
        if (left == 0) break;
        const tarsel_node_t *k = &nodes[curr];
        const uint32_t value_idx = k->next_sibling;
        if (matches(k)) return tarsel_val_t{obj.doc, value_idx};
        curr = nodes[value_idx].next_sibling;
        left--;
    }
    return tarsel_make_null_handle();
}

TARSEL_API tarsel_val_t tarsel_get(tarsel_val_t obj, const char *key) {
    return tarsel_get_len(obj, key, key ? std::strlen(key) : 0);
}

TARSEL_API tarsel_val_t tarsel_get_index(tarsel_val_t arr, size_t index) {
    if (!arr.doc) return tarsel_make_null_handle();
    const tarsel_node_t *nodes = arr.doc->nodes;
    const tarsel_node_t *a = &nodes[arr.node_idx];
    if (tarsel_node_type(a) != TARSEL_ARRAY || index >= tarsel_node_length(a)) return tarsel_make_null_handle();
    return tarsel_val_t{arr.doc, tarsel_detail::follow_siblings(nodes, a->val.first_child, index)};
}

TARSEL_API const char *tarsel_str(tarsel_val_t v) {
    if (!v.doc || tarsel_node_type(tarsel_node_of(v)) != TARSEL_STRING) return nullptr;
    return tarsel_node_of(v)->val.str;
}

TARSEL_API size_t tarsel_str_len(tarsel_val_t v) {
    if (!v.doc || tarsel_node_type(tarsel_node_of(v)) != TARSEL_STRING) return 0;
    return tarsel_node_length(tarsel_node_of(v));
}

TARSEL_API double tarsel_num(tarsel_val_t v) {
    if (!v.doc || tarsel_node_type(tarsel_node_of(v)) != TARSEL_NUMBER) return 0.0;
    return tarsel_node_of(v)->val.f64;
}

TARSEL_API int64_t tarsel_int(tarsel_val_t v) {
    if (!v.doc || tarsel_node_type(tarsel_node_of(v)) != TARSEL_NUMBER) return 0;
    const double d = tarsel_node_of(v)->val.f64;
    // Truncation outside the int64 range is undefined in C++; saturate instead.
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

TARSEL_API bool tarsel_bool(tarsel_val_t v) {
    if (!v.doc || tarsel_node_type(tarsel_node_of(v)) != TARSEL_BOOL) return false;
    return tarsel_node_of(v)->val.b;
}

TARSEL_API bool tarsel_is_null(tarsel_val_t v) {
    return !v.doc || tarsel_node_type(tarsel_node_of(v)) == TARSEL_NULL;
}

TARSEL_API tarsel_type_t tarsel_get_type(tarsel_val_t v) {
    if (!v.doc) return TARSEL_NULL;
    return tarsel_node_type(tarsel_node_of(v));
}

TARSEL_API size_t tarsel_size(tarsel_val_t v) {
    if (!v.doc) return 0;
    const tarsel_node_t *n = tarsel_node_of(v);
    const tarsel_type_t t = tarsel_node_type(n);
    return (t == TARSEL_ARRAY || t == TARSEL_OBJECT) ? tarsel_node_length(n) : 0;
}

TARSEL_API tarsel_val_t tarsel_pointer_get(tarsel_val_t root, const char *path) {
    if (!root.doc || !path) return tarsel_make_null_handle();
    if (*path == '\0') return root;
    if (*path != '/') return tarsel_make_null_handle();
    const tarsel_allocator_t *alloc = &root.doc->alloc;
    tarsel_val_t curr = root;
    const char *p = path;
    char unescaped[256];
    for (;;) {
        const char *token = p + 1;
        const char *next_slash = std::strchr(token, '/');
        const size_t token_len = next_slash ? static_cast<size_t>(next_slash - token) : std::strlen(token);
        const bool needs_free = token_len > 255;
        char *buf = unescaped;
        if (needs_free) {
            buf = static_cast<char *>(tarsel_malloc(alloc, token_len + 1));
            if (!buf) return tarsel_make_null_handle();
        }
        size_t out = 0;
        for (size_t i = 0; i < token_len; i++) {
            if (token[i] == '~' && i + 1 < token_len && (token[i + 1] == '0' || token[i + 1] == '1')) {
                buf[out++] = token[i + 1] == '1' ? '/' : '~';
                i++;
            } else {
                buf[out++] = token[i];
            }
        }
        buf[out] = '\0';
        bool ok = true;
        switch (tarsel_get_type(curr)) {
            case TARSEL_OBJECT:
                curr = tarsel_get(curr, buf);
                break;
            case TARSEL_ARRAY: {
                bool digits = out > 0 && (buf[0] != '0' || out == 1);
                for (size_t i = 0; digits && i < out; i++) digits = buf[i] >= '0' && buf[i] <= '9';
                if (!digits) {
                    ok = false;
                    break;
                }
                errno = 0;
                const unsigned long index = std::strtoul(buf, nullptr, 10);
                if (errno == ERANGE || index > tarsel_detail::kMaxLength) {
                    ok = false;
                    break;
                }
                curr = tarsel_get_index(curr, index);
                break;
            }
            default:
                ok = false;
        }
        if (needs_free) tarsel_free(alloc, buf);
        if (!ok || !curr.doc) return tarsel_make_null_handle();
        p = token + token_len;
        if (*p != '/') return curr;
    }
}

TARSEL_API tarsel_iter_t tarsel_iter_init(tarsel_val_t v) {
    tarsel_iter_t it;
    std::memset(static_cast<void *>(&it), 0, sizeof(it));
    if (!v.doc) return it;
    const tarsel_node_t *n = tarsel_node_of(v);
    const tarsel_type_t t = tarsel_node_type(n);
    if (t != TARSEL_ARRAY && t != TARSEL_OBJECT) return it;
    it.doc = v.doc;
    it.next_idx = n->val.first_child;
    it.end_idx = tarsel_node_length(n);
    it.is_object = t == TARSEL_OBJECT;
    return it;
}

TARSEL_API bool tarsel_iter_next(tarsel_iter_t *iter) {
    if (!iter) return false;
    if (!iter->doc || iter->end_idx == 0) {
        iter->valid = false;
        return false;
    }
    const tarsel_node_t *nodes = iter->doc->nodes;
    iter->end_idx--;
    const uint32_t idx = iter->next_idx;
    const uint32_t next = nodes[idx].next_sibling;
    if (iter->is_object) {
        iter->key = tarsel_val_t{iter->doc, idx};
        iter->value = tarsel_val_t{iter->doc, next};
        iter->next_idx = nodes[next].next_sibling;
    } else {
        iter->key = tarsel_make_null_handle();
        iter->value = tarsel_val_t{iter->doc, idx};
        iter->next_idx = next;
    }
    iter->valid = true;
    return true;
}

}  // extern "C"
#endif  // TARSEL_IMPLEMENTATION

#endif  // TARSEL_STAGE2_H
