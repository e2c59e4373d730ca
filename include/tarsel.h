/* tarsel: the public interface. Plain C11 and C++.
 *
 * Naming: every exported name starts with `tarsel_`. Suffixes name variants:
 *   _ex      takes an allocator record        (tarsel_parse_ex)
 *   _len     takes a key with a byte length   (tarsel_get_len)
 *   _format  takes an indentation             (tarsel_stringify_format)
 *   _val     works on a handle, not a document (tarsel_stringify_val)
 *   _sized   also gives the length of its text (tarsel_stringify_format_sized)
 *
 * Nothing here raises, prints or sets a global error. A parse failure is recorded
 * in the returned document (is_valid false, error, error_offset); null is returned
 * only when no document could be created. Readers answer neutral values (null
 * handle, null pointer, 0, 0.0, false) for a null handle or a wrong type. */
#ifndef TARSEL_H
#define TARSEL_H

#include "tarsel_dom.h"
#include "tarsel_error.h"

#define TARSEL_VERSION "0.1.0"

TARSEL_EXTERN_C_BEGIN

/* ---- Parsing --------------------------------------------------------------
 * Each returns a document to free with tarsel_doc_free, or null when not even the
 * document record (or its first arena chunk) could be allocated. Input longer
 * than 0xFFFFFFFF bytes is refused with TARSEL_ERROR_TOO_LARGE. Linear time. */

/* Parses `length` bytes at `json` (no terminator needed; may be null when length
 * is 0). The input is borrowed: strings without escapes point into it, so it must
 * stay alive and unchanged until the document is freed. Memory through `alloc`
 * (may be null: the runtime heap). */
TARSEL_API tarsel_doc_t *tarsel_parse_ex(const char *json, size_t length, const tarsel_allocator_t *alloc);
/* tarsel_parse_ex(json, length, NULL). */
TARSEL_API tarsel_doc_t *tarsel_parse(const char *json, size_t length);
/* Like tarsel_parse_ex, but the document owns a NUL-terminated copy of the input;
 * null at once when `json` is null. */
TARSEL_API tarsel_doc_t *tarsel_parse_copy_ex(const char *json, size_t length, const tarsel_allocator_t *alloc);
TARSEL_API tarsel_doc_t *tarsel_parse_copy(const char *json, size_t length);
/* Copies the input to `copy` (caller memory with room for `length` bytes, apart
 * from the input; no NUL is added) and parses the copy, as
 * tarsel_parse(copy, length) would after a memcpy, but in one pass over the
 * input: the copy is written while the input is indexed. The document borrows
 * `copy`, which must then stay alive and unchanged until the document is freed.
 * `copy` holds the input when this returns, except when input longer than
 * 0xFFFFFFFF bytes is refused unread. Memory through `alloc`, as for
 * tarsel_parse_ex. */
TARSEL_API tarsel_doc_t *tarsel_parse_copy_to_ex(const char *json, size_t length, char *copy,
                                                 const tarsel_allocator_t *alloc);
/* tarsel_parse_copy_to_ex(json, length, copy, NULL). */
TARSEL_API tarsel_doc_t *tarsel_parse_copy_to(const char *json, size_t length, char *copy);
/* Parses inside the caller's `buffer` of `buffer_size` bytes without allocating:
 * record, tape, nodes and arena all live there, and a buffer that is too small
 * shows as TARSEL_ERROR_OOM. Null when the buffer cannot hold the record. The
 * input is borrowed; the buffer must stay reserved while the document is used. */
TARSEL_API tarsel_doc_t *tarsel_parse_with_buffer(const char *json, size_t length, void *buffer, size_t buffer_size);
/* Reads the whole file at `path` (binary) into a block the document owns and
 * parses it. Null when the path is null, the file cannot be opened or read, is
 * larger than 0xFFFFFFFF bytes, or memory runs out; an empty file gives
 * TARSEL_ERROR_EMPTY_INPUT. */
TARSEL_API tarsel_doc_t *tarsel_read_file_ex(const char *path, const tarsel_allocator_t *alloc);
TARSEL_API tarsel_doc_t *tarsel_read_file(const char *path);

/* Stage 1 alone: appends the offset of every token start of `json` to `tape`, an
 * initialised tarsel_tape_t (see tarsel_tape.h). True when the scan completed with
 * at least one entry; false, without reading the input, when it is longer than
 * 0xFFFFFFFF bytes, which the tape's 32-bit offsets cannot address. Exposed for
 * benchmarks and tests. */
struct tarsel_tape;
TARSEL_API bool tarsel_stage1_build_tape(const char *json, size_t length, struct tarsel_tape *tape);

/* ---- Reading -------------------------------------------------------------- */

/* Value of the first member of `obj` whose key is the `key_len` bytes at `key`
 * (a null key is the empty key); null handle when absent or not an object.
 * Linear in the number of members. */
TARSEL_API tarsel_val_t tarsel_get_len(tarsel_val_t obj, const char *key, size_t key_len);
/* tarsel_get_len with strlen(key). */
TARSEL_API tarsel_val_t tarsel_get(tarsel_val_t obj, const char *key);
/* Element `index` (from 0) of an array; null handle past the end or for another
 * type. Linear in `index`. */
TARSEL_API tarsel_val_t tarsel_get_index(tarsel_val_t arr, size_t index);
/* String bytes (tarsel_str_len of them; not necessarily NUL-terminated, may hold
 * NUL bytes); null for a non-string. Valid while the document lives. */
TARSEL_API const char *tarsel_str(tarsel_val_t v);
TARSEL_API size_t tarsel_str_len(tarsel_val_t v);
/* The number as stored (a double); 0.0 for a non-number. */
TARSEL_API double tarsel_num(tarsel_val_t v);
/* The number truncated toward zero. Values outside the int64 range saturate to
 * INT64_MIN or INT64_MAX (infinities included); NaN gives 0; 0 for a non-number. */
TARSEL_API int64_t tarsel_int(tarsel_val_t v);
TARSEL_API bool tarsel_bool(tarsel_val_t v);
/* True for a JSON null and for the null handle. */
TARSEL_API bool tarsel_is_null(tarsel_val_t v);
/* The node's type; TARSEL_NULL for the null handle. */
TARSEL_API tarsel_type_t tarsel_get_type(tarsel_val_t v);
/* Elements of an array or members of an object; 0 otherwise. */
TARSEL_API size_t tarsel_size(tarsel_val_t v);
/* Resolves an RFC 6901 JSON Pointer (NUL-terminated) against `root`; the empty
 * pointer gives `root`. Null handle when it does not resolve. Allocates only for
 * reference tokens longer than 255 bytes, through the document's allocator. */
TARSEL_API tarsel_val_t tarsel_pointer_get(tarsel_val_t root, const char *path);
/* Prepares an iterator over an array or object; a scalar or the null handle gives
 * an iterator whose every step returns false. */
TARSEL_API tarsel_iter_t tarsel_iter_init(tarsel_val_t v);
/* Moves to the next entry: true when `key` (objects) and `value` describe one. */
TARSEL_API bool tarsel_iter_next(tarsel_iter_t *iter);

/* ---- Copy and merge -------------------------------------------------------- */

/* Deep-copies `src` (with everything below it) into `dest`, which may be the
 * source's own document, and returns the copy's handle; the null handle when
 * `dest` or `src` is null, `dest` is static, or memory runs out for the top value.
 * Every string and key is copied into `dest`'s arena, so the copy outlives the
 * source document. A key repeated in a source object gives one member, at the
 * first occurrence's position, holding the last occurrence's value. Children that
 * cannot be copied (no memory, or a container linked into itself) are left out
 * and their container comes out shorter. `dest`'s root is not changed. Any depth:
 * the walk keeps an explicit stack, beyond 32 levels in memory from `dest`'s
 * allocator, and no recursion. Linear in the nodes copied, plus quadratic in each
 * object's member count (keys are searched as they are added). */
TARSEL_API tarsel_val_t tarsel_clone_val(tarsel_doc_t *dest, tarsel_val_t src);
/* Applies an RFC 7386 merge patch to `target` and returns the patched value:
 *   - either handle null: `target`, unchanged;
 *   - `patch` not an object: `patch` itself when it lies in the target's document,
 *     else a copy of it there; the target is not changed;
 *   - `target` an object: `target`, edited in place. A null member of the patch
 *     removes the first member with its key; a nested object is merged into the
 *     member's object (or into a new object when the member is absent or not an
 *     object); any other value replaces the first member with its key in place,
 *     or is appended, in patch order;
 *   - `target` not an object: a new object in the target's document built from
 *     the patch, or the null handle when it cannot be created.
 * Patch values from another document are copied; values already in the target's
 * document are linked, which consumes such a patch. A result that differs from
 * `target` is for the caller to record where the target belonged (root, member).
 * Members that cannot be applied (no memory, or a patch object linked into
 * itself) are left as they were. Any depth, as for tarsel_clone_val, with the
 * target document's allocator. Each patch member costs a search of the target's
 * members. */
TARSEL_API tarsel_val_t tarsel_merge_patch(tarsel_val_t target, tarsel_val_t patch);

/* ---- Writing --------------------------------------------------------------
 * Text is returned NUL-terminated and owned by the caller, who releases it with
 * the document's allocator (its free_fn, else free). Null on failure. An
 * `indent_spaces` above 0 indents by that many spaces per level; 0 or less is
 * compact. Values nested 1000 levels below the written value are written as null. */
TARSEL_API char *tarsel_stringify_val_format(tarsel_val_t v, int indent_spaces);
TARSEL_API char *tarsel_stringify_val(tarsel_val_t v);
/* Null for a null or invalid document. */
TARSEL_API char *tarsel_stringify(const tarsel_doc_t *doc);
TARSEL_API char *tarsel_stringify_format(const tarsel_doc_t *doc, int indent_spaces);
/* As tarsel_stringify_val_format and tarsel_stringify_format, and stores the
 * text's length (the bytes before its NUL) through `out_len` when that is not
 * null: 0 with a null result. The text holds no NUL of its own, so this is its
 * strlen without a second pass over it. */
TARSEL_API char *tarsel_stringify_val_format_sized(tarsel_val_t v, int indent_spaces, size_t *out_len);
TARSEL_API char *tarsel_stringify_format_sized(const tarsel_doc_t *doc, int indent_spaces, size_t *out_len);
/* Writes the document to `path` (binary, created or truncated). True when the
 * whole text was written; false, creating nothing, for an invalid document. */
TARSEL_API bool tarsel_write_file(const char *path, const tarsel_doc_t *doc);
TARSEL_API bool tarsel_write_file_format(const char *path, const tarsel_doc_t *doc, int indent_spaces);

TARSEL_EXTERN_C_END

#endif /* TARSEL_H */
