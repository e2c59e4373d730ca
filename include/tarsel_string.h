// String decoding: turns the raw bytes between two quotation marks into a STRING
// node, stored by reference into the input when there is no backslash, else
// decoded into the document's arena and followed by a NUL.
//
// The classifying scan walks the content in units: 32-byte blocks while a whole
// block remains, then 8-byte words, then single bytes. Only the first unit that
// holds a backslash or a control byte decides whether a control byte is reported
// before UTF-8 validation runs; control bytes further on are found while
// decoding, after validation. The scan below computes the same answer with masks
// instead of walking the words and bytes one by one.
#ifndef TARSEL_STRING_H
#define TARSEL_STRING_H

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "tarsel_arena.h"
#include "tarsel_dom.h"
#include "tarsel_error.h"
#include "tarsel_lanes.h"
#include "tarsel_utf8.h"

namespace tarsel_detail {

inline constexpr uint32_t kMaxStringBytes = 0xFFFFFFu;

// Hexadecimal digit values; -1 for every other byte.
inline constexpr std::array<int8_t, 256> kHexDigit = [] {
    std::array<int8_t, 256> t{};
    for (auto &v : t) v = -1;
    for (int c = 0; c < 10; c++) t['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; c++) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
    return t;
}();

// The byte each two-character escape stands for, indexed by the letter after the
// backslash; 0 for letters that are not a two-character escape (`u` included).
inline constexpr std::array<uint8_t, 256> kShortEscape = [] {
    std::array<uint8_t, 256> t{};
    t['"'] = 0x22;
    t['\\'] = 0x5C;
    t['/'] = 0x2F;
    t['b'] = 0x08;
    t['f'] = 0x0C;
    t['n'] = 0x0A;
    t['r'] = 0x0D;
    t['t'] = 0x09;
    return t;
}();

// What the classifying scan learns about a string's raw content.
struct tarsel_string_scan {
    bool has_escape;     // a backslash or control byte somewhere: cannot be referenced
    bool has_control;    // the first unit holding either holds a control byte
    bool has_non_ascii;  // a byte >= 0x80 somewhere: UTF-8 must be validated
};

// Lane masks of a 32-byte block: the return value marks backslashes and control
// bytes, *ctl the control bytes (<= 0x1F unsigned: saturating 0x1F - v is zero).
static inline uint32_t tarsel_special_bytes(__m256i v, uint32_t *ctl) {
    const __m256i is_ctl = _mm256_cmpeq_epi8(_mm256_subs_epu8(v, load_lanes(kLanes1F)), _mm256_setzero_si256());
    const __m256i is_bs = _mm256_cmpeq_epi8(v, load_lanes(kLanesBackslash));
    *ctl = static_cast<uint32_t>(_mm256_movemask_epi8(is_ctl));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(is_ctl, is_bs)));
}

static inline __m256i tarsel_load32(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Word test without per-byte branches: non-zero when a byte of `w` is a backslash
// (the classic has-zero-byte test on w XOR the backslash pattern; exact as a yes
// or no, though bits above the first hit may be spurious).
static inline uint64_t tarsel_word_backslash(uint64_t w) {
    const uint64_t x = w ^ 0x5C5C5C5C5C5C5C5Cull;
    return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}

// Non-zero when a byte of `w` is <= 0x1F: a byte below 0x80 gains its top bit
// from + 0x60 exactly when it is >= 0x20; no carry crosses a byte.
static inline uint64_t tarsel_word_control(uint64_t w) {
    return ~((w & 0x8080808080808080ull) | ((w & 0x7F7F7F7F7F7F7F7Full) + 0x6060606060606060ull)) &
           0x8080808080808080ull;
}

// Classifies the `len` content bytes at `s`. `end_pos` is the offset of the
// closing quote in the text that starts at `s - start_pos - 1`: when it is at
// least 32, the 32 bytes ending at the closing quote are readable and the tail
// after the last whole block is classified from one vector load, the bytes
// before the tail shifted out.
static inline tarsel_string_scan tarsel_scan_string(const uint8_t *s, uint32_t len, uint32_t end_pos) {
    tarsel_string_scan r{false, false, false};
    __m256i high = _mm256_setzero_si256();
    uint32_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m256i v = tarsel_load32(s + i);
        high = _mm256_or_si256(high, v);
        uint32_t ctl;
        if (tarsel_special_bytes(v, &ctl) != 0) {
            r.has_escape = true;
            r.has_control = ctl != 0;
            // The rest of the content matters only for whether validation runs.
            for (i += 32; i + 32 <= len; i += 32) high = _mm256_or_si256(high, tarsel_load32(s + i));
            if (i < len) high = _mm256_or_si256(high, tarsel_load32(s + len - 32));
            r.has_non_ascii = _mm256_movemask_epi8(high) != 0;
            return r;
        }
    }
    r.has_non_ascii = _mm256_movemask_epi8(high) != 0;
    const uint32_t rem = len - i;
    if (rem == 0) return r;
    if (end_pos >= 32) {
        const __m256i v = tarsel_load32(s + len - 32);
        const uint32_t shift = 32 - rem;  // 1..31
        uint32_t ctl;
        const uint32_t special = tarsel_special_bytes(v, &ctl) >> shift;
        ctl >>= shift;
        if ((static_cast<uint32_t>(_mm256_movemask_epi8(v)) >> shift) != 0) r.has_non_ascii = true;
        if (special != 0) {
            // Whole words come first, then single bytes; the unit of the first
            // backslash or control byte decides.
            const uint32_t first = static_cast<uint32_t>(__builtin_ctz(special));
            const uint32_t words_end = rem & ~7u;
            const uint32_t unit = first < words_end ? 0xFFu << (first & ~7u) : 1u << first;
            r.has_escape = true;
            r.has_control = (ctl & unit) != 0;
        }
        return r;
    }
    // A short string within the first 32 bytes of the text: words, then bytes.
    uint64_t mask = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        mask |= w;
        if (!r.has_escape) {
            if (tarsel_word_backslash(w)) r.has_escape = true;
            if (tarsel_word_control(w)) r.has_control = r.has_escape = true;
        }
    }
    for (; i < len; i++) {
        const uint8_t c = s[i];
        mask |= c;
        if (c == '\\') {
            r.has_escape = true;
        } else if (!r.has_escape && c <= 0x1F) {
            r.has_control = r.has_escape = true;
        }
    }
    if (mask & 0x8080808080808080ull) r.has_non_ascii = true;
    return r;
}

}  // namespace tarsel_detail

// Reads the four bytes at `p` as hexadecimal digits (0-9, a-f, A-F), most
// significant first, into *out. False at the first byte that is not a digit; no
// byte after it is read.
static inline bool tarsel_parse_hex4(const char *p, uint32_t *out) {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
        const int8_t d = tarsel_detail::kHexDigit[static_cast<uint8_t>(p[k])];
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

namespace tarsel_detail {

// tarsel_parse_hex4 for four bytes that are all readable: every byte is looked
// up and one test finds a non-digit among them, its entry's sign having spread
// into the top bits.
static inline bool hex4_readable(const uint8_t *p, uint32_t *out) {
    const int32_t v = int32_t{kHexDigit[p[0]]} << 12 | int32_t{kHexDigit[p[1]]} << 8 | int32_t{kHexDigit[p[2]]} << 4 |
                      int32_t{kHexDigit[p[3]]};
    if (v < 0) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace tarsel_detail

// Writes code point `cp` (at most 0x10FFFF) as 1 to 4 UTF-8 bytes at `out` and
// returns how many. Surrogate values are encoded like any other; the decoder
// never passes one.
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

// Decodes the `len` content bytes at `s`, which hold at least one backslash, into
// the arena: len + 1 bytes always suffice, since every escape is at least as long
// as what it stands for. Runs without a backslash or control byte are copied 32
// bytes at a time; a store may run past the run's end, but never past len bytes
// because the output trails the input.
static inline bool tarsel_decode_string(tarsel_doc_t *doc, tarsel_node_t *out_node, const uint8_t *s, uint32_t len) {
    using namespace tarsel_detail;
    char *const out = static_cast<char *>(tarsel_arena_alloc(doc, static_cast<size_t>(len) + 1));
    if (!out) return tarsel_string_fail(doc, TARSEL_ERROR_OOM);
    const uint8_t *p = s;
    const uint8_t *const end = s + len;
    char *d = out;
    while (p < end) {
        // Escapes often come in runs (text in a non-Latin script, all of it \u);
        // the next one then needs no search.
        if (*p == '\\') goto special_byte;
        while (end - p >= 32) {
            const __m256i v = tarsel_load32(p);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
            uint32_t ctl;
            const uint32_t special = tarsel_special_bytes(v, &ctl);
            if (special != 0) {
                const int k = __builtin_ctz(special);
                p += k;
                d += k;
                goto special_byte;
            }
            p += 32;
            d += 32;
        }
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            std::memcpy(d, &w, 8);
            // The lowest bit of either test is exact, so the lowest of both
            // marks the first backslash or control byte.
            const uint64_t special = tarsel_word_backslash(w) | tarsel_word_control(w);
            if (special != 0) {
                const int k = __builtin_ctzll(special) / 8;
                p += k;
                d += k;
                goto special_byte;
            }
            p += 8;
            d += 8;
        }
        while (p < end && *p != '\\' && *p > 0x1F) *d++ = static_cast<char>(*p++);
        if (p == end) break;
    special_byte:
        if (*p != '\\') return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_CONTROL_CHAR);
        if (end - p < 2) return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
        if (p[1] != 'u') {
            const uint8_t b = kShortEscape[p[1]];
            if (b == 0) return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
            *d++ = static_cast<char>(b);
            p += 2;
            continue;
        }
        uint32_t cp;
        if (end - p < 6 || !hex4_readable(p + 2, &cp)) return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate is only meaningful with a low one escaped right after it.
            uint32_t lo;
            if (end - p < 12 || p[6] != '\\' || p[7] != 'u' || !hex4_readable(p + 8, &lo) || lo < 0xDC00 || lo > 0xDFFF)
                return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
            d += tarsel_encode_utf8(0x10000 + (((cp - 0xD800) << 10) | (lo - 0xDC00)), d);
            p += 12;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_ESCAPE);
        } else {
            d += tarsel_encode_utf8(cp, d);
            p += 6;
        }
    }
    *d = '\0';
    tarsel_node_set_type_len(out_node, TARSEL_STRING, static_cast<uint32_t>(d - out));
    out_node->val.str = out;
    return true;
}

// The general case of tarsel_parse_string_impl below: any content, escapes,
// control bytes and non-ASCII bytes included.
[[gnu::noinline]] static inline bool tarsel_parse_string_general(tarsel_doc_t *doc, tarsel_node_t *out_node,
                                                                 const char *json, uint32_t start_pos,
                                                                 uint32_t end_pos) {
    using namespace tarsel_detail;
    const uint32_t len = end_pos - start_pos - 1;
    if (len > kMaxStringBytes) return tarsel_string_fail(doc, TARSEL_ERROR_TOO_LARGE);
    const uint8_t *const s = reinterpret_cast<const uint8_t *>(json) + start_pos + 1;
    const tarsel_string_scan scan = tarsel_scan_string(s, len, end_pos);
    if (scan.has_control) return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_CONTROL_CHAR);
    if (scan.has_non_ascii && !tarsel_utf8_validate(s, len, size_t{start_pos} + 1))
        return tarsel_string_fail(doc, TARSEL_ERROR_INVALID_UTF8);
    if (!scan.has_escape) {
        tarsel_node_set_type_len(out_node, TARSEL_STRING, len);
        out_node->val.str = reinterpret_cast<const char *>(s);
        return true;
    }
    return tarsel_decode_string(doc, out_node, s, len);
}

// Builds the STRING node for the string whose quotation marks are at offsets
// `start_pos` and `end_pos` of `json`. Writes only the node's type, length and
// val.str, and returns true; on failure records the code in the document, clears
// is_valid and returns false. Without a backslash the node points into `json`
// (not NUL-terminated) and nothing is allocated; with one the content is decoded
// into the arena. Reads only json[0 .. end_pos]. Linear in the content length.
//
// Most strings are short plain ASCII: no backslash, no control byte, no byte of
// 0x80 or above. For those every step of the general case ends in a referenced
// node, so they are recognised here with a few vector operations (one load when
// the content is shorter than 32 bytes: the 32 bytes ending at the closing quote,
// those before the content masked off). A short string of valid UTF-8 with no
// backslash or control byte is then taken with the UTF-8 check of that block;
// everything else goes to the general case.
static inline bool tarsel_parse_string_impl(tarsel_doc_t *doc, tarsel_node_t *out_node, const char *json,
                                            uint32_t start_pos, uint32_t end_pos) {
    using namespace tarsel_detail;
    const uint32_t len = end_pos - start_pos - 1;
    const uint8_t *const s = reinterpret_cast<const uint8_t *>(json) + start_pos + 1;
    if (__builtin_expect(end_pos >= 32, 1)) {
        const __m256i bs = load_lanes(kLanesBackslash);
        const __m256i space = load_lanes(kLanesBlank);
        // A lane is unusual when it is a backslash, a control byte (<= 0x1F) or
        // non-ASCII (>= 0x80). Read as signed bytes, the last two kinds are
        // exactly the bytes below a space (0x20), so one comparison finds both.
        const auto unusual = [&](__m256i v) {
            return _mm256_or_si256(_mm256_cmpeq_epi8(v, bs), _mm256_cmpgt_epi8(space, v));
        };
        const __m256i last = tarsel_load32(reinterpret_cast<const uint8_t *>(json) + end_pos - 32);
        const auto reference = [&] {
            tarsel_node_set_type_len(out_node, TARSEL_STRING, len);
            out_node->val.str = reinterpret_cast<const char *>(s);
            return true;
        };
        // Most strings are short and clean: the hints keep their path straight,
        // with no jump taken, and put the long strings' loop and the UTF-8 check
        // out of line.
        if (__builtin_expect(len >= 32, 0)) {
            if (len > kMaxStringBytes) return tarsel_parse_string_general(doc, out_node, json, start_pos, end_pos);
            // Block by block, stopping at the first unusual one: the general
            // case reads the whole string again, so reading on would be wasted.
            __m256i acc = _mm256_or_si256(unusual(last), unusual(tarsel_load32(s)));
            for (uint32_t i = 32; _mm256_movemask_epi8(acc) == 0; i += 32) {
                if (i + 32 > len) return reference();
                acc = unusual(tarsel_load32(s + i));
            }
            return tarsel_parse_string_general(doc, out_node, json, start_pos, end_pos);
        }
        const uint32_t keep = static_cast<uint32_t>(0xFFFFFFFF00000000ull >> len);
        const uint32_t flagged = static_cast<uint32_t>(_mm256_movemask_epi8(unusual(last))) & keep;
        // A short string whose only unusual bytes are non-ASCII: the general case
        // would find neither escape nor control byte and validate the same 32
        // bytes, those before the content read as zero, as one block. Valid, the
        // node is the same; anything else goes there for its verdict.
        if (__builtin_expect(flagged == 0, 1) ||
            ((flagged & ~static_cast<uint32_t>(_mm256_movemask_epi8(last))) == 0 &&
             tarsel_utf8_block_valid(tarsel_u8_window(s, static_cast<ptrdiff_t>(len) - 32))))
            return reference();
    }
    return tarsel_parse_string_general(doc, out_node, json, start_pos, end_pos);
}

#endif  // TARSEL_STRING_H
