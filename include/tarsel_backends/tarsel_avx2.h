// Structural indexer back end (placeholder: byte-by-byte scan of every block).
#ifndef TARSEL_AVX2_H
#define TARSEL_AVX2_H

#include <cstdint>

#include "../tarsel_tape.h"

static inline bool tarsel_stage1_avx2(const char *json, size_t length, tarsel_tape_t *tape) {
    bool in_string = false, prev_sep = true, escape = false;
    for (size_t p = 0; p < length; p++) {
        const unsigned char c = static_cast<unsigned char>(json[p]);
        bool ok = true;
        if (in_string) {
            if (c <= 0x1F) return false;
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                ok = tarsel_tape_push(tape, static_cast<uint32_t>(p));
                in_string = false;
                prev_sep = true;
            } else {
                prev_sep = false;
            }
        } else if (c == '"') {
            ok = tarsel_tape_push(tape, static_cast<uint32_t>(p));
            in_string = true;
            prev_sep = true;
        } else if (c == '[' || c == ']' || c == '{' || c == '}' || c == ':' || c == ',') {
            ok = tarsel_tape_push(tape, static_cast<uint32_t>(p));
            prev_sep = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            prev_sep = true;
        } else {
            if (prev_sep) ok = tarsel_tape_push(tape, static_cast<uint32_t>(p));
            prev_sep = false;
        }
        if (!ok) return false;
    }
    return !in_string && tape->count != 0;
}

#endif  // TARSEL_AVX2_H
