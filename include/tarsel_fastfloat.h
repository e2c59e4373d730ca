// Number validation and conversion (placeholder: validate, then strtod_l).
#ifndef TARSEL_FASTFLOAT_H
#define TARSEL_FASTFLOAT_H

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "tarsel_arena.h"
#include "tarsel_dom.h"
#include "tarsel_eisel_lemire.h"

static inline bool tarsel_is_all_whitespace(const char *str, const char *limit) {
    for (; str < limit; str++) {
        const char c = *str;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

static inline bool tarsel_is_valid_number(const char *p, const char *limit) {
    if (p >= limit) return false;
    if (*p == '-') {
        p++;
        if (p >= limit) return false;
    }
    if (*p == '0') {
        p++;
        if (p < limit && *p >= '0' && *p <= '9') return false;
    } else if (*p >= '1' && *p <= '9') {
        while (p < limit && *p >= '0' && *p <= '9') p++;
    } else
        return false;
    if (p < limit && *p == '.') {
        p++;
        if (p >= limit || !(*p >= '0' && *p <= '9')) return false;
        while (p < limit && *p >= '0' && *p <= '9') p++;
    }
    if (p < limit && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < limit && (*p == '+' || *p == '-')) p++;
        if (p >= limit || !(*p >= '0' && *p <= '9')) return false;
        while (p < limit && *p >= '0' && *p <= '9') p++;
    }
    return tarsel_is_all_whitespace(p, limit);
}

static inline tarsel_error_t tarsel_parse_number(tarsel_doc_t *doc, const char *start, const char *limit, double *out) {
    if (!tarsel_is_valid_number(start, limit)) return TARSEL_ERROR_INVALID_NUMBER;
    size_t run = 0;
    while (start + run < limit && std::strchr("+-.0123456789Ee", start[run]) && start[run]) run++;
    char stack_buf[512];
    char *buf = stack_buf;
    if (run > 511) {
        buf = static_cast<char *>(tarsel_malloc(&doc->alloc, run + 1));
        if (!buf) return TARSEL_ERROR_OOM;
    }
    std::memcpy(buf, start, run);
    buf[run] = '\0';
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    char *stop = buf;
    *out = strtod_l(buf, &stop, c_locale);
    const bool converted = stop != buf;
    const size_t used = static_cast<size_t>(stop - buf);
    if (buf != stack_buf) tarsel_free(&doc->alloc, buf);
    if (!converted) return TARSEL_ERROR_INVALID_NUMBER;
    return tarsel_is_all_whitespace(start + used, limit) ? TARSEL_SUCCESS : TARSEL_ERROR_INVALID_NUMBER;
}

#endif  // TARSEL_FASTFLOAT_H
