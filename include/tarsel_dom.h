/* The document model: nodes, value handles, the allocator record, the document
 * record and the iterator record. Plain C11 and C++: part of the public interface.
 *
 * A document is a flat array of 16-byte nodes plus an arena for string bytes.
 * Values are addressed by handles (document, node index), never by pointer, so a
 * handle survives the node array being moved by growth. */
#ifndef TARSEL_DOM_H
#define TARSEL_DOM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarsel_error.h"

#if defined(_WIN32)
#define TARSEL_API
#else
#define TARSEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define TARSEL_EXTERN_C_BEGIN extern "C" {
#define TARSEL_EXTERN_C_END }
#else
#define TARSEL_EXTERN_C_BEGIN
#define TARSEL_EXTERN_C_END
#endif

TARSEL_EXTERN_C_BEGIN

#ifdef __cplusplus
enum tarsel_type : uint32_t {
#else
enum tarsel_type {
#endif
    TARSEL_NULL = 0,
    TARSEL_BOOL = 1,
    TARSEL_NUMBER = 2,
    TARSEL_STRING = 3,
    TARSEL_ARRAY = 4,
    TARSEL_OBJECT = 5
};
typedef enum tarsel_type tarsel_type_t;

/* One value. Bits 0-7 of `type_and_length` hold the type, bits 8-31 a 24-bit
 * length: string bytes, array elements or object members (pairs); 0 otherwise.
 * Children of a container form one chain through `next_sibling` starting at
 * `first_child`; an object's chain alternates key and value. The chain has no
 * terminator: readers count `length` elements (2 x `length` nodes for objects). */
typedef struct tarsel_node {
    uint32_t type_and_length;
    uint32_t next_sibling;
    union {
        double f64;      /* TARSEL_NUMBER */
        const char *str; /* TARSEL_STRING: `length` bytes, not NUL-terminated when referenced */
        bool b;          /* TARSEL_BOOL */
        struct {
            uint32_t first_child;
            uint32_t last_child;
        }; /* TARSEL_ARRAY, TARSEL_OBJECT (meaningful when length > 0) */
    } val;
} tarsel_node_t;

struct tarsel_doc;

/* A value handle. It owns nothing and is valid exactly when `doc` is not null. */
typedef struct tarsel_val {
    struct tarsel_doc *doc;
    uint32_t node_idx;
} tarsel_val_t;

/* Caller-supplied memory functions; any member may be null. Allocation uses
 * `malloc_fn` when set, else the runtime heap; release uses `free_fn` when set,
 * else `free`; resizing uses `realloc_fn`, else `malloc_fn` plus a copy, else
 * `realloc`. `user_data` is passed unchanged as the last argument. */
typedef struct tarsel_allocator {
    void *(*malloc_fn)(size_t size, void *user_data);
    void *(*realloc_fn)(void *ptr, size_t size, void *user_data);
    void (*free_fn)(void *ptr, void *user_data);
    void *user_data;
} tarsel_allocator_t;

/* The 8-byte header at the start of every arena chunk. */
typedef struct tarsel_arena_node {
    struct tarsel_arena_node *next;
} tarsel_arena_node_t;

/* A document: node array, error state, input reference, string arena and the
 * caller's allocator record. Freed with tarsel_doc_free. */
typedef struct tarsel_doc {
    tarsel_val_t root; /* node 0 when valid; the null handle after a failed parse */
    tarsel_node_t *nodes;
    size_t node_count;
    size_t node_capacity;
    const char *original_json; /* referenced strings point into this text */
    size_t json_len;
    bool is_valid;
    tarsel_error_t error;
    size_t error_offset;       /* byte offset where the failure was found; 0 without error */
    tarsel_arena_node_t *head; /* most recent arena chunk */
    size_t chunk_size;
    size_t chunk_used;
    uint8_t *current_chunk;
    tarsel_allocator_t alloc;
    bool is_static;   /* lives in a caller buffer: nothing is grown or released */
    char *owned_json; /* input copy owned by the document, or null */
} tarsel_doc_t;

/* Iterator over the entries of one array or object; owned by the caller. */
typedef struct tarsel_iter {
    tarsel_doc_t *doc;  /* null for the null handle or a scalar */
    tarsel_val_t key;   /* current member's key node; null handle for arrays */
    tarsel_val_t value; /* current member value or element */
    uint32_t next_idx;  /* node visited by the next step */
    uint32_t end_idx;   /* entries not yet visited */
    bool is_object;
    bool valid; /* key/value describe an entry */
} tarsel_iter_t;

/* Type byte of a node (no range check). */
static inline tarsel_type_t tarsel_node_type(const tarsel_node_t *n) {
    return (tarsel_type_t)(n->type_and_length & 0xFFu);
}

/* Length of a node: string bytes, elements or member pairs; 0 for scalars. */
static inline uint32_t tarsel_node_length(const tarsel_node_t *n) {
    return n->type_and_length >> 8;
}

/* Rewrites type and length only; a length above 0xFFFFFF saturates. */
static inline void tarsel_node_set_type_len(tarsel_node_t *n, tarsel_type_t type, uint32_t length) {
    uint32_t l = length > 0xFFFFFFu ? 0xFFFFFFu : length;
    n->type_and_length = (l << 8) | ((uint32_t)type & 0xFFu);
}

static inline tarsel_val_t tarsel_make_null_handle(void) {
    tarsel_val_t v;
    v.doc = NULL;
    v.node_idx = 0;
    return v;
}

static inline bool tarsel_valid(tarsel_val_t v) {
    return v.doc != NULL;
}

/* Returns a new empty document whose root is a null node, or null when memory
 * runs out. `alloc` may be null; its members are copied into the document. */
TARSEL_API tarsel_doc_t *tarsel_doc_new_ex(const tarsel_allocator_t *alloc);
/* tarsel_doc_new_ex(NULL). */
TARSEL_API tarsel_doc_t *tarsel_doc_new(void);
/* Releases everything the document owns; `doc` may be null. Borrowed input
 * text is not touched. Handles into the document become meaningless. */
TARSEL_API void tarsel_doc_free(tarsel_doc_t *doc);

TARSEL_EXTERN_C_END

#endif /* TARSEL_DOM_H */
