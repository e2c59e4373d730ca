// Building on documents: reading files into new documents, node creation and
// container edits, deep copy, merge patch; serialisation comes from tarsel_writer.h.
#ifndef TARSEL_BUILDER_H
#define TARSEL_BUILDER_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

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
    // Only a regular file has a size to read whole; a directory opens on some
    // systems and may even report size 0, which must not read as empty JSON.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return nullptr;
    }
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

/* ==========================================================================
 * Node creation and container edits
 *
 * New nodes are appended to the node array and new key bytes go to the arena;
 * nothing is freed or compacted, so replaced and removed members stay in the
 * document, unreachable, until it is freed. Every function reports failure by
 * its result only and leaves the reachable structure as it was. A node array
 * may move on any allocation: node addresses are recomputed from the document
 * after each one, and handles (document, index) stay valid.
 *
 * Linked values must already be nodes of the same document; the edit functions
 * never copy a value. A node is meant to have one parent: linking it into a
 * second container makes them share it, and an edit of either may rewrite its
 * `next_sibling`.
 * ========================================================================== */

namespace tarsel_detail {
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;  // failed node allocation; never a node
}  // namespace tarsel_detail

// Index of a new, uninitialised node slot, or 0xFFFFFFFF when the document is
// null or static, already holds 0xFFFFFFFE nodes, or the array cannot grow (the
// document is then unchanged). The array grows to 128 slots from empty, then
// doubles, so appends cost amortised constant time.
static inline uint32_t tarsel_builder_alloc_node(tarsel_doc_t *doc) {
    using namespace tarsel_detail;
    if (!doc || doc->is_static) return kNoNode;
    if (doc->node_count > kMaxNodes) return kNoNode;
    if (doc->node_count >= doc->node_capacity) {
        const size_t old_cap = doc->node_capacity;
        if (old_cap > SIZE_MAX / 2 / sizeof(tarsel_node_t)) return kNoNode;
        const size_t new_cap = old_cap ? 2 * old_cap : kFirstGrowthNodes;
        auto *nodes = static_cast<tarsel_node_t *>(
            tarsel_realloc(&doc->alloc, doc->nodes, old_cap * sizeof(tarsel_node_t), new_cap * sizeof(tarsel_node_t)));
        if (!nodes) return kNoNode;
        doc->nodes = nodes;
        doc->node_capacity = new_cap;
    }
    return static_cast<uint32_t>(doc->node_count++);
}

// A fresh node of type `t` and length 0 whose `next_sibling` is the index after
// it, the value the parser gives a node that is its own whole subtree; linking
// the node as a non-last child overwrites it. Payload not written.
static inline tarsel_node_t *tarsel_builder_new_node(tarsel_doc_t *doc, tarsel_type_t t, uint32_t *idx) {
    *idx = tarsel_builder_alloc_node(doc);
    if (*idx == tarsel_detail::kNoNode) return nullptr;
    tarsel_node_t *n = &doc->nodes[*idx];
    tarsel_node_set_type_len(n, t, 0);
    n->next_sibling = *idx + 1;
    return n;
}

// Each creation function returns the handle of a new node in `doc`, or the null
// handle (document unchanged) when no node can be allocated: a null or static
// document, or no memory.
static inline tarsel_val_t tarsel_create_null(tarsel_doc_t *doc) {
    uint32_t idx;
    if (!tarsel_builder_new_node(doc, TARSEL_NULL, &idx)) return tarsel_make_null_handle();
    return tarsel_val_t{doc, idx};
}

static inline tarsel_val_t tarsel_create_bool(tarsel_doc_t *doc, bool val) {
    uint32_t idx;
    tarsel_node_t *n = tarsel_builder_new_node(doc, TARSEL_BOOL, &idx);
    if (!n) return tarsel_make_null_handle();
    n->val.b = val;
    return tarsel_val_t{doc, idx};
}

static inline tarsel_val_t tarsel_create_number(tarsel_doc_t *doc, double val) {
    uint32_t idx;
    tarsel_node_t *n = tarsel_builder_new_node(doc, TARSEL_NUMBER, &idx);
    if (!n) return tarsel_make_null_handle();
    n->val.f64 = val;
    return tarsel_val_t{doc, idx};
}

// An empty container: the whole node is zeroed first, so first_child and
// last_child read 0 until a child is linked.
static inline tarsel_val_t tarsel_builder_create_container(tarsel_doc_t *doc, tarsel_type_t t) {
    const uint32_t idx = tarsel_builder_alloc_node(doc);
    if (idx == tarsel_detail::kNoNode) return tarsel_make_null_handle();
    tarsel_node_t *n = &doc->nodes[idx];
    std::memset(static_cast<void *>(n), 0, sizeof(*n));
    tarsel_node_set_type_len(n, t, 0);
    n->next_sibling = idx + 1;
    return tarsel_val_t{doc, idx};
}

static inline tarsel_val_t tarsel_create_object(tarsel_doc_t *doc) {
    return tarsel_builder_create_container(doc, TARSEL_OBJECT);
}

static inline tarsel_val_t tarsel_create_array(tarsel_doc_t *doc) {
    return tarsel_builder_create_container(doc, TARSEL_ARRAY);
}

// Key nodes match raw bytes of the same length. Lengths are compared first and
// then the first byte, which settles most mismatches without a call.
static inline bool tarsel_builder_key_matches(const tarsel_node_t *k, const char *key, size_t key_len) {
    if (tarsel_node_length(k) != key_len) return false;
    if (key_len == 0) return true;
    return k->val.str[0] == key[0] && std::memcmp(k->val.str, key, key_len) == 0;
}

// Sets the member `key` (`key_len` raw bytes, NULs allowed; a null `key` is the
// empty key whatever `key_len` says) of `obj` to `val`, a node of the same
// document. An existing key has its first occurrence's value replaced in place:
// the member keeps its position and later duplicates are not looked at.
// Otherwise a new member is appended, its key bytes copied into the arena.
// False, with the reachable structure unchanged, for: a null handle, handles in
// different documents, a key longer than 0xFFFFFF bytes, a target that is not an
// object, a new key for an object already holding 0xFFFFFF members, or no memory
// for the key node or its bytes (a key node already taken is given back; the
// node array may have grown). Linear in the number of members.
static inline bool tarsel_object_set_len(tarsel_val_t obj, const char *key, size_t key_len, tarsel_val_t val) {
    using namespace tarsel_detail;
    if (!obj.doc || !val.doc || obj.doc != val.doc) return false;
    if (!key) {
        key = "";
        key_len = 0;
    } else if (key_len > kMaxLength) {
        return false;
    }
    tarsel_doc_t *doc = obj.doc;
    tarsel_node_t *nodes = doc->nodes;
    tarsel_node_t *o = &nodes[obj.node_idx];
    if (tarsel_node_type(o) != TARSEL_OBJECT) return false;
    const uint32_t obj_len = tarsel_node_length(o);
    uint32_t key_idx = o->val.first_child;
    uint32_t last_val_idx = kNoNode;
    for (uint32_t i = 0; i < obj_len; i++) {
        tarsel_node_t *k = &nodes[key_idx];
        const uint32_t val_idx = k->next_sibling;
        if (tarsel_builder_key_matches(k, key, key_len)) {
            const uint32_t next_key_idx = nodes[val_idx].next_sibling;
            k->next_sibling = val.node_idx;
            nodes[val.node_idx].next_sibling = next_key_idx;
            if (o->val.last_child == val_idx) o->val.last_child = val.node_idx;
            return true;
        }
        last_val_idx = val_idx;
        key_idx = nodes[val_idx].next_sibling;
    }
    if (obj_len >= kMaxLength) return false;

    const uint32_t new_key = tarsel_builder_alloc_node(doc);
    if (new_key == kNoNode) return false;
    auto *bytes = static_cast<char *>(tarsel_arena_alloc(doc, key_len + 1));
    if (!bytes) {
        doc->node_count--;  // the slot was the last one handed out
        return false;
    }
    if (key_len) std::memcpy(bytes, key, key_len);
    bytes[key_len] = '\0';

    nodes = doc->nodes;  // allocation may have moved the array
    tarsel_node_t *k = &nodes[new_key];
    tarsel_node_set_type_len(k, TARSEL_STRING, static_cast<uint32_t>(key_len));
    k->val.str = bytes;
    k->next_sibling = val.node_idx;
    o = &nodes[obj.node_idx];
    if (obj_len == 0) {
        o->val.first_child = new_key;
    } else {
        nodes[last_val_idx].next_sibling = new_key;
    }
    o->val.last_child = val.node_idx;
    tarsel_node_set_type_len(o, TARSEL_OBJECT, obj_len + 1);
    return true;
}

// Appends `val`, a node of the array's document, after the element at
// `last_child`. False, changing nothing, for a null value handle, handles in
// different documents, a target that is not an array, or a full array
// (0xFFFFFF elements). Constant time; allocates nothing.
static inline bool tarsel_array_push(tarsel_val_t arr, tarsel_val_t val) {
    using namespace tarsel_detail;
    if (!val.doc || val.doc != arr.doc) return false;
    tarsel_node_t *nodes = arr.doc->nodes;
    tarsel_node_t *a = &nodes[arr.node_idx];
    if (tarsel_node_type(a) != TARSEL_ARRAY) return false;
    const uint32_t len = tarsel_node_length(a);
    if (len >= kMaxLength) return false;
    if (len == 0) {
        a->val.first_child = val.node_idx;
    } else {
        nodes[a->val.last_child].next_sibling = val.node_idx;
    }
    a->val.last_child = val.node_idx;
    tarsel_node_set_type_len(a, TARSEL_ARRAY, len + 1);
    return true;
}

// Unlinks the first member of `obj` whose key is `key` (`key_len` raw bytes; a
// null `key` is the empty key). Its nodes stay in the document, unreachable.
// False, changing nothing, for a null handle, a target that is not an object, an
// empty object or an absent key. Linear in the number of members; allocates
// nothing.
static inline bool tarsel_object_remove_len(tarsel_val_t obj, const char *key, size_t key_len) {
    using namespace tarsel_detail;
    if (!obj.doc) return false;
    if (!key) {
        key = "";
        key_len = 0;
    }
    tarsel_node_t *nodes = obj.doc->nodes;
    tarsel_node_t *o = &nodes[obj.node_idx];
    if (tarsel_node_type(o) != TARSEL_OBJECT) return false;
    const uint32_t len = tarsel_node_length(o);
    if (len == 0) return false;
    uint32_t prev_val_idx = kNoNode;
    uint32_t key_idx = o->val.first_child;
    for (uint32_t i = 0; i < len; i++) {
        const tarsel_node_t *k = &nodes[key_idx];
        const uint32_t val_idx = k->next_sibling;
        if (tarsel_builder_key_matches(k, key, key_len)) {
            const uint32_t next_key_idx = nodes[val_idx].next_sibling;
            if (prev_val_idx == kNoNode) {
                o->val.first_child = next_key_idx;
            } else {
                nodes[prev_val_idx].next_sibling = next_key_idx;
            }
            // With no member left, last_child becomes 0xFFFFFFFF, and it is not
            // read again before a set rewrites it.
            if (o->val.last_child == val_idx) o->val.last_child = prev_val_idx;
            tarsel_node_set_type_len(o, TARSEL_OBJECT, len - 1);
            return true;
        }
        prev_val_idx = val_idx;
        key_idx = nodes[val_idx].next_sibling;
    }
    return false;
}

/* ==========================================================================
 * The path stack shared by the deep copy and the merge patch
 * ========================================================================== */

namespace tarsel_detail {

// Neither the copy nor the merge recurses on the machine stack: the parser bounds
// nesting at 1000 levels, but the edit functions do not, and a chain built with
// them may be any depth. Each walks containers with an explicit stack of frames
// instead, one frame per container on the path from the top value down; the
// frames' `node` is the index of the container being walked (in the source, or in
// the patch).
//
// A container linked into itself (the caller's error) would make the walk endless
// and, with two such links in one object, exponential. So the stack also answers
// "is this container already on the path?" in constant time through a chained
// hash over `node`. The chains link frame positions; frames leave in the reverse
// order they came, so a leaving frame is always the head of its chain and is
// unlinked with one store.
//
// The first kInline frames live in the record itself, on the caller's stack, so
// ordinary values cost no allocation. Deeper paths move to one block from the
// allocator record (frames, then buckets) that doubles as needed. The record
// points into itself: it must not be copied.
template <class Frame>
struct PathStack {
    static constexpr uint32_t kInline = 32;  // a power of two, like every capacity

    explicit PathStack(const tarsel_allocator_t *a) : alloc(a) { std::memset(buckets, 0xFF, sizeof(inline_buckets)); }
    PathStack(const PathStack &) = delete;
    PathStack &operator=(const PathStack &) = delete;
    ~PathStack() {
        if (frames != inline_frames) tarsel_free(alloc, frames);
    }

    bool empty() const { return depth == 0; }
    Frame &top() { return frames[depth - 1]; }

    bool contains(uint32_t node) const {
        for (int32_t p = buckets[slot(node)]; p >= 0; p = frames[p].chain) {
            if (frames[p].node == node) return true;
        }
        return false;
    }

    // Room for one more frame; false when the stack cannot grow (then nothing
    // changed). After it succeeds, push cannot fail.
    bool reserve() { return depth < capacity || grow(); }

    void push(const Frame &f) {
        Frame &dst = frames[depth];
        dst = f;
        const uint32_t s = slot(f.node);
        dst.chain = buckets[s];
        buckets[s] = static_cast<int32_t>(depth);
        depth++;
    }

    void pop() {
        depth--;
        buckets[slot(frames[depth].node)] = frames[depth].chain;
    }

  private:
    // Fibonacci hashing: the top bits of the product, as many as the capacity has.
    uint32_t slot(uint32_t node) const { return (node * 0x9E3779B1u) >> shift; }

    bool grow() {
        if (capacity >= (1u << 30)) return false;  // frame positions are int32_t
        const uint32_t new_cap = 2 * capacity;
        const size_t bytes = static_cast<size_t>(new_cap) * (sizeof(Frame) + sizeof(int32_t));
        void *block = tarsel_malloc(alloc, bytes);
        if (!block) return false;
        auto *new_frames = static_cast<Frame *>(block);
        std::memcpy(static_cast<void *>(new_frames), frames, depth * sizeof(Frame));
        if (frames != inline_frames) tarsel_free(alloc, frames);
        frames = new_frames;
        buckets = reinterpret_cast<int32_t *>(new_frames + new_cap);
        capacity = new_cap;
        shift--;
        std::memset(buckets, 0xFF, new_cap * sizeof(int32_t));
        for (uint32_t i = 0; i < depth; i++) {
            const uint32_t s = slot(frames[i].node);
            frames[i].chain = buckets[s];
            buckets[s] = static_cast<int32_t>(i);
        }
        return true;
    }

    const tarsel_allocator_t *alloc;
    Frame inline_frames[kInline];
    int32_t inline_buckets[kInline];
    Frame *frames = inline_frames;
    int32_t *buckets = inline_buckets;
    uint32_t depth = 0;
    uint32_t capacity = kInline;
    uint32_t shift = 32 - 5;  // log2(kInline) bits of hash
    static_assert(kInline == 32, "shift follows kInline");
};

}  // namespace tarsel_detail

/* ==========================================================================
 * Deep copy
 * ========================================================================== */

namespace tarsel_detail {

struct CloneFrame {
    uint32_t node;  // source container being copied
    int32_t chain;
    uint32_t copy;  // its copy in the destination
    tarsel_iter_t iter;
};

// Copies a value without children. The source node is read whole before any
// allocation: within one document, growing the node array moves it.
static inline tarsel_val_t tarsel_clone_scalar(tarsel_doc_t *dest, tarsel_val_t src) {
    const tarsel_node_t n = src.doc->nodes[src.node_idx];
    switch (tarsel_node_type(&n)) {
        case TARSEL_NULL:
            return tarsel_create_null(dest);
        case TARSEL_BOOL:
            return tarsel_create_bool(dest, n.val.b);
        case TARSEL_NUMBER:
            return tarsel_create_number(dest, n.val.f64);
        case TARSEL_STRING: {
            const uint32_t len = tarsel_node_length(&n);
            const uint32_t idx = tarsel_builder_alloc_node(dest);
            if (idx == kNoNode) return tarsel_make_null_handle();
            tarsel_node_set_type_len(&dest->nodes[idx], TARSEL_STRING, len);
            dest->nodes[idx].next_sibling = idx + 1;
            auto *bytes = static_cast<char *>(tarsel_arena_alloc(dest, static_cast<size_t>(len) + 1));
            if (!bytes) {
                dest->node_count--;  // give the node back
                return tarsel_make_null_handle();
            }
            // Arena chunks never move or go away, so the source bytes are still
            // there even when they live in `dest` and a new chunk was just added.
            if (len) std::memcpy(bytes, n.val.str, len);
            bytes[len] = '\0';
            dest->nodes[idx].val.str = bytes;
            return tarsel_val_t{dest, idx};
        }
        default:
            return tarsel_make_null_handle();
    }
}

}  // namespace tarsel_detail

#ifdef TARSEL_IMPLEMENTATION
extern "C" {

// Depth-first in document order, as a recursive copy would go: a container's
// node is made before its children, each child completely before the next, and
// an object member's key node (made by tarsel_object_set_len) after its value's
// nodes. Containers are walked through iterators, which hold indices and reread
// the node array at each step, so copying into the source's own document is safe
// while that array moves.
TARSEL_API tarsel_val_t tarsel_clone_val(tarsel_doc_t *dest, tarsel_val_t src) {
    using namespace tarsel_detail;
    if (!dest || !src.doc) return tarsel_make_null_handle();
    const tarsel_type_t type = tarsel_get_type(src);
    if (type != TARSEL_ARRAY && type != TARSEL_OBJECT) return tarsel_clone_scalar(dest, src);
    const tarsel_val_t top = tarsel_builder_create_container(dest, type);
    if (!top.doc) return top;

    PathStack<CloneFrame> stack(&dest->alloc);
    stack.push(CloneFrame{src.node_idx, 0, top.node_idx, tarsel_iter_init(src)});
    for (;;) {
        CloneFrame &frame = stack.top();
        tarsel_val_t copy;
        if (tarsel_iter_next(&frame.iter)) {
            const tarsel_val_t child = frame.iter.value;
            const tarsel_type_t child_type = tarsel_get_type(child);
            if (child_type != TARSEL_ARRAY && child_type != TARSEL_OBJECT) {
                copy = tarsel_clone_scalar(dest, child);
            } else if (stack.contains(child.node_idx) || !stack.reserve()) {
                // A container inside itself, or no memory to go deeper: left out
                // like any child that cannot be copied.
                copy = tarsel_make_null_handle();
            } else {
                copy = tarsel_builder_create_container(dest, child_type);
                if (copy.doc) {
                    stack.push(CloneFrame{child.node_idx, 0, copy.node_idx, tarsel_iter_init(child)});
                    continue;  // linked to its parent once its own children are done
                }
            }
        } else {
            copy = tarsel_val_t{dest, frame.copy};
            stack.pop();
            if (stack.empty()) return copy;
        }
        // A failed child is left out and the container comes out shorter.
        if (!copy.doc) continue;
        CloneFrame &parent = stack.top();
        const tarsel_val_t parent_copy{dest, parent.copy};
        if (parent.iter.is_object) {
            // A repeated key lands on its first occurrence's position, and the
            // last occurrence's value wins.
            tarsel_object_set_len(parent_copy, tarsel_str(parent.iter.key), tarsel_str_len(parent.iter.key), copy);
        } else {
            tarsel_array_push(parent_copy, copy);
        }
    }
}

}  // extern "C"
#endif  // TARSEL_IMPLEMENTATION

/* ==========================================================================
 * Merge patch
 * ========================================================================== */

namespace tarsel_detail {

struct MergeFrame {
    uint32_t node;  // patch object being applied
    int32_t chain;
    tarsel_val_t target;  // the object it is applied to
    tarsel_iter_t iter;
    // The member whose nested merge runs in the frame above: its key, and its
    // value before that merge (the null handle when the key was absent).
    const char *key;
    size_t key_len;
    tarsel_val_t old_val;
};

static inline bool tarsel_same_handle(tarsel_val_t a, tarsel_val_t b) {
    return a.doc == b.doc && a.node_idx == b.node_idx;
}

}  // namespace tarsel_detail

#ifdef TARSEL_IMPLEMENTATION
extern "C" {

// One frame per patch object on the path; a nested patch object is applied in
// the frame above its member's, and the member is set in the parent when that
// frame is done.
TARSEL_API tarsel_val_t tarsel_merge_patch(tarsel_val_t target, tarsel_val_t patch) {
    using namespace tarsel_detail;
    if (!target.doc || !patch.doc) return target;
    tarsel_doc_t *doc = target.doc;
    if (tarsel_get_type(patch) != TARSEL_OBJECT) return patch.doc == doc ? patch : tarsel_clone_val(doc, patch);
    if (tarsel_get_type(target) != TARSEL_OBJECT) {
        target = tarsel_create_object(doc);
        if (!target.doc) return target;
    }

    PathStack<MergeFrame> stack(&doc->alloc);
    stack.push(MergeFrame{patch.node_idx, 0, target, tarsel_iter_init(patch), nullptr, 0, tarsel_make_null_handle()});
    for (;;) {
        MergeFrame &frame = stack.top();
        if (!tarsel_iter_next(&frame.iter)) {
            const tarsel_val_t merged = frame.target;
            stack.pop();
            if (stack.empty()) return merged;
            // A member object merged in place needs no relinking; a new object
            // (the key was absent, or held a non-object) replaces or appends.
            MergeFrame &parent = stack.top();
            if (!tarsel_same_handle(merged, parent.old_val))
                tarsel_object_set_len(parent.target, parent.key, parent.key_len, merged);
            continue;
        }
        // Key bytes live in an arena or the input text, which never move.
        const char *key = tarsel_str(frame.iter.key);
        const size_t key_len = tarsel_str_len(frame.iter.key);
        const tarsel_val_t patch_val = frame.iter.value;
        if (tarsel_is_null(patch_val)) {
            tarsel_object_remove_len(frame.target, key, key_len);
            continue;
        }
        const tarsel_val_t target_val = tarsel_get_len(frame.target, key, key_len);
        if (tarsel_get_type(patch_val) == TARSEL_OBJECT) {
            // A patch object inside itself, or no memory to go deeper: the member
            // is left as it was.
            if (stack.contains(patch_val.node_idx) || !stack.reserve()) continue;
            tarsel_val_t inner = target_val;
            if (tarsel_get_type(target_val) != TARSEL_OBJECT) {
                inner = tarsel_create_object(doc);
                if (!inner.doc) continue;
            }
            MergeFrame &parent = stack.top();  // reserve may have moved the frames
            parent.key = key;
            parent.key_len = key_len;
            parent.old_val = target_val;
            stack.push(MergeFrame{patch_val.node_idx, 0, inner, tarsel_iter_init(patch_val), nullptr, 0,
                                  tarsel_make_null_handle()});
            continue;
        }
        // Any other value replaces the member whole: linked when it already lies
        // in the target's document, copied otherwise.
        const tarsel_val_t new_val = patch_val.doc == doc ? patch_val : tarsel_clone_val(doc, patch_val);
        if (!tarsel_same_handle(new_val, target_val)) tarsel_object_set_len(frame.target, key, key_len, new_val);
    }
}

}  // extern "C"
#endif  // TARSEL_IMPLEMENTATION

#endif  // TARSEL_BUILDER_H
