// String decoding (placeholder).
#ifndef TARSEL_STRING_H
#define TARSEL_STRING_H

#include <cstdint>

#include "tarsel_arena.h"
#include "tarsel_dom.h"
#include "tarsel_utf8.h"

static inline bool tarsel_parse_hex4(const char *p, uint32_t *out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        const char c = p[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        v = (v << 4) | d;
    }
    *out = v;
    return true;
}

static inline int tarsel_encode_utf8(uint32_t cp, char *out) {
    if (cp <= 0x7F) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp <= 0x7FF) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

static inline bool tarsel_string_fail(tarsel_doc_t *doc, tarsel_error_t e) {
    doc->error = e;
    doc->is_valid = false;
    return false;
}

static inline bool tarsel_parse_string_impl(tarsel_doc_t *doc, tarsel_node_t *out_node, const char *json,
                                            uint32_t start_pos, uint32_t end_pos) {
    const uint32_t len = end_pos - start_pos - 1;
    if (len > 0xFFFFFFu) return tarsel_string_fail(doc, TARSEL_ERROR_TOO_LARGE);
    const char *s = json + start_pos + 1;
    bool esc = false, nonascii = false;
    for (uint32_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\')
            esc = true;
        else if (c <= 0x1F && !esc)
            return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_CONTROL_CHAR);
        if (c >= 0x80) nonascii = true;
    }
    if (nonascii && !tarsel_utf8_valid_simple(reinterpret_cast<const unsigned char *>(s), len))
        return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_UTF8);
    if (!esc) {
        tarsel_node_set_type_len(out_node, TARSEL_STRING, len);
        out_node->val.str = s;
        return true;
    }
    char *out = static_cast<char *>(tarsel_arena_alloc(doc, static_cast<size_t>(len) + 1));
    if (!out) return tarsel_string_fail(doc, TARSEL_ERROR_OOM);
    char *d = out;
    for (uint32_t i = 0; i < len;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != '\\') {
            if (c <= 0x1F) return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_CONTROL_CHAR);
            *d++ = static_cast<char>(c);
            i++;
            continue;
        }
        if (i + 1 >= len) return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
        const char e = s[i + 1];
        switch (e) {
            case '"':
                *d++ = '"';
                i += 2;
                continue;
            case '\\':
                *d++ = '\\';
                i += 2;
                continue;
            case '/':
                *d++ = '/';
                i += 2;
                continue;
            case 'b':
                *d++ = '\b';
                i += 2;
                continue;
            case 'f':
                *d++ = '\f';
                i += 2;
                continue;
            case 'n':
                *d++ = '\n';
                i += 2;
                continue;
            case 'r':
                *d++ = '\r';
                i += 2;
                continue;
            case 't':
                *d++ = '\t';
                i += 2;
                continue;
            case 'u':
                break;
            default:
                return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
        }
        uint32_t cp;
        if (len - i < 6 || !tarsel_parse_hex4(s + i + 2, &cp))
            return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t cp2;
            if (len - i < 12 || s[i + 6] != '\\' || s[i + 7] != 'u' || !tarsel_parse_hex4(s + i + 8, &cp2) ||
                cp2 < 0xDC00 || cp2 > 0xDFFF)
                return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
            d += tarsel_encode_utf8(0x10000 + (((cp - 0xD800) << 10) | (cp2 - 0xDC00)), d);
            i += 12;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
        } else {
            d += tarsel_encode_utf8(cp, d);
            i += 6;
        }
    }
    *d = '\0';
    tarsel_node_set_type_len(out_node, TARSEL_STRING, static_cast<uint32_t>(d - out));
    out_node->val.str = out;
    return true;
}

#endif  // TARSEL_STRING_H
