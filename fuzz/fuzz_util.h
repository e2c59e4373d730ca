// Helpers shared by the fuzz targets: a structural checker and a comparison of
// two values that may live in different documents.
#ifndef TARSEL_FUZZ_UTIL_H
#define TARSEL_FUZZ_UTIL_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarsel.h"

#define FUZZ_CHECK(cond)                                                               \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            __builtin_printf("check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// Walks everything reachable from `v` and checks the node invariants: known type
// bytes, zero length for scalars, and child links inside the node array. Walks
// with an explicit stack and gives up (true) beyond `max_nodes` visits, so a
// value linked into itself cannot hang it.
inline bool fuzz_well_formed(tarsel_val_t v, size_t max_nodes = 1u << 22) {
    if (!v.doc) return true;
    const tarsel_doc_t *doc = v.doc;
    std::vector<uint32_t> stack{v.node_idx};
    size_t visits = 0;
    while (!stack.empty() && visits++ < max_nodes) {
        const uint32_t idx = stack.back();
        stack.pop_back();
        if (idx >= doc->node_count) return false;
        const tarsel_node_t *n = &doc->nodes[idx];
        const uint32_t t = tarsel_node_type(n);
        const uint32_t len = tarsel_node_length(n);
        if (t > TARSEL_OBJECT) return false;
        if ((t == TARSEL_NULL || t == TARSEL_BOOL || t == TARSEL_NUMBER) && len != 0) return false;
        if (t == TARSEL_STRING && len && !n->val.str) return false;
        if (t != TARSEL_ARRAY && t != TARSEL_OBJECT) continue;
        uint32_t curr = n->val.first_child;
        for (uint32_t i = 0; i < len; i++) {
            if (curr >= doc->node_count) return false;
            if (t == TARSEL_OBJECT) {
                if (tarsel_node_type(&doc->nodes[curr]) != TARSEL_STRING) return false;
                curr = doc->nodes[curr].next_sibling;
                if (curr >= doc->node_count) return false;
            }
            stack.push_back(curr);
            if (i + 1 == len && curr != n->val.last_child) return false;
            curr = doc->nodes[curr].next_sibling;
        }
    }
    return true;
}

// True when `a` and `b` hold the same value, as the writer would see it: numbers
// compared bit for bit (infinities read as null, since they are written so), and
// anything `level` 1000 or deeper below the written root read as null.
inline bool fuzz_same_value(tarsel_val_t a, tarsel_val_t b, int level = 0) {
    auto as_written = [level](tarsel_val_t v) {
        if (level >= 1000) return TARSEL_NULL;
        const tarsel_type_t t = tarsel_get_type(v);
        if (t == TARSEL_NUMBER && !std::isfinite(tarsel_num(v))) return TARSEL_NULL;
        return t;
    };
    const tarsel_type_t ta = as_written(a), tb = as_written(b);
    if (ta != tb) return false;
    switch (ta) {
        case TARSEL_NULL:
            return true;
        case TARSEL_BOOL:
            return tarsel_bool(a) == tarsel_bool(b);
        case TARSEL_NUMBER: {
            const double x = tarsel_num(a), y = tarsel_num(b);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case TARSEL_STRING:
            return tarsel_str_len(a) == tarsel_str_len(b) &&
                   std::memcmp(tarsel_str(a), tarsel_str(b), tarsel_str_len(a)) == 0;
        case TARSEL_ARRAY:
        case TARSEL_OBJECT: {
            if (tarsel_size(a) != tarsel_size(b)) return false;
            tarsel_iter_t ia = tarsel_iter_init(a), ib = tarsel_iter_init(b);
            while (tarsel_iter_next(&ia)) {
                if (!tarsel_iter_next(&ib)) return false;
                if (ta == TARSEL_OBJECT && !fuzz_same_value(ia.key, ib.key, 0)) return false;
                if (!fuzz_same_value(ia.value, ib.value, level + 1)) return false;
            }
            return !tarsel_iter_next(&ib);
        }
    }
    return false;
}

#endif  // TARSEL_FUZZ_UTIL_H
