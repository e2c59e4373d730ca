// Serialisation: output buffer, string escaping, number formatting, compact and
// indented writing, file output.
//
// Every write builds its text in one growable tarsel_strbuf_t. Appends never report
// failure on the spot: the first refused growth sets the sticky `oom` flag, every
// later append is dropped, and the caller checks the flag once at the end.
#ifndef TARSEL_WRITER_H
#define TARSEL_WRITER_H

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tarsel.h"
#include "tarsel_arena.h"
#include "tarsel_lanes.h"
#include "tarsel_powers_ten.h"

/* ==========================================================================
 * Output buffer
 * ========================================================================== */

// While `oom` is false, `buf` holds `cap` bytes and len < cap, so one more byte
// always fits (the terminating NUL). When `oom` is true the fields still describe
// the last good block, which the buffer still owns.
typedef struct tarsel_strbuf {
    char *buf;
    size_t len;
    size_t cap;
    tarsel_allocator_t *alloc;  // the written document's own allocator record
    bool oom;
} tarsel_strbuf_t;

namespace tarsel_detail {
inline constexpr size_t kFirstOutputBlock = 2048;
inline constexpr size_t kLargeAppendSlack = 1024;
inline constexpr int kMaxWriteDepth = 1000;

inline constexpr char hex_chars[17] = "0123456789abcdef";

// Indentation is copied from here, up to 64 spaces per append.
inline constexpr char spaces[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

}  // namespace tarsel_detail

// 1 for the bytes a JSON string must escape: 0x00-0x1F, quotation mark, backslash.
// Everything else (0x7F and every byte from 0x80 up included) is copied raw.
// clang-format off
inline constexpr unsigned char tarsel_need_escape[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x10
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // 0x50
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xD0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xE0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xF0
};
// clang-format on

// Replaces the block by one of `new_cap` bytes; on refusal sets `oom` and keeps the
// old block. Kept out of line so the appends' fast paths stay small.
[[gnu::noinline]] static inline bool tarsel_strbuf_regrow(tarsel_strbuf_t *sb, size_t new_cap) {
    void *block = tarsel_realloc(sb->alloc, sb->buf, sb->cap, new_cap);
    if (!block) {
        sb->oom = true;
        return false;
    }
    sb->buf = static_cast<char *>(block);
    sb->cap = new_cap;
    return true;
}

// The growing and failing half of tarsel_strbuf_append.
[[gnu::noinline]] static inline void tarsel_strbuf_append_slow(tarsel_strbuf_t *sb, const char *str, size_t len) {
    if (sb->oom) return;
    const size_t new_len = sb->len + len;
    if (new_len < sb->len) {  // size_t overflow: no block could hold it
        sb->oom = true;
        return;
    }
    if (new_len >= sb->cap) {
        size_t new_cap = sb->cap ? 2 * sb->cap : tarsel_detail::kFirstOutputBlock;
        // One large append outruns the doubling: jump to what it needs plus slack.
        if (new_len >= new_cap) {
            new_cap = new_len + tarsel_detail::kLargeAppendSlack;
            if (new_cap < new_len) new_cap = new_len;
        }
        if (!tarsel_strbuf_regrow(sb, new_cap)) return;
    }
    std::memcpy(sb->buf + sb->len, str, len);
    sb->len = new_len;
}

// Appends `len` bytes. The fast path is exactly the case in which no growth would
// happen (len + n < cap), so growth follows the same steps either way.
static inline void tarsel_strbuf_append(tarsel_strbuf_t *sb, const char *str, size_t len) {
    if (!sb->oom && len < sb->cap - sb->len) {
        std::memcpy(sb->buf + sb->len, str, len);
        sb->len += len;
        return;
    }
    tarsel_strbuf_append_slow(sb, str, len);
}

[[gnu::noinline]] static inline void tarsel_strbuf_append_c_slow(tarsel_strbuf_t *sb, char c) {
    if (sb->oom) return;
    if (sb->len == SIZE_MAX) {
        sb->oom = true;
        return;
    }
    if (sb->len + 1 >= sb->cap) {
        size_t new_cap = sb->cap ? 2 * sb->cap : tarsel_detail::kFirstOutputBlock;
        if (new_cap < sb->cap) new_cap = sb->len + 1;  // the doubling overflowed
        if (!tarsel_strbuf_regrow(sb, new_cap)) return;
    }
    sb->buf[sb->len++] = c;
}

// Appends one byte.
static inline void tarsel_strbuf_append_c(tarsel_strbuf_t *sb, char c) {
    if (!sb->oom && sb->cap - sb->len > 1) {
        sb->buf[sb->len++] = c;
        return;
    }
    tarsel_strbuf_append_c_slow(sb, c);
}

// Room for `n` more bytes with one to spare, without growing: the caller may then
// write up to `n` bytes at buf + len directly. False means take the appends.
static inline bool tarsel_strbuf_has_room(const tarsel_strbuf_t *sb, size_t n) {
    return !sb->oom && n < sb->cap - sb->len;
}

/* ==========================================================================
 * String escaping
 * ========================================================================== */

namespace tarsel_detail {
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

// One bit per byte of `b` that needs escaping: below 0x20, a quotation mark or a
// backslash. Flipping bit 1 maps the bytes below 0x20 onto themselves and the
// quotation mark (0x22) onto 0x20, and no other byte to 0x20 or below, so one
// unsigned minimum finds both; the backslash is compared alone. Each constant is
// read by the instruction that uses it, the fewest instructions for a single
// block.
static inline uint32_t escape_lanes(__m256i b) {
    const __m256i flipped = xor_lanes(b, kLanes02);
    const __m256i low = _mm256_cmpeq_epi8(min_lanes(flipped, kLanesBlank), flipped);
    const __m256i slash = cmpeq_lanes(b, kLanesBackslash);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(low, slash)));
}

// The same test for loops over many blocks: the constants are loaded once, into
// registers, instead of once per block (more loads a block, which a loop that
// also loads and stores the text cannot absorb).
struct EscapeLanes {
    __m256i flip = load_lanes(kLanes02);
    __m256i blank = load_lanes(kLanesBlank);
    __m256i slash = load_lanes(kLanesBackslash);

    uint32_t of(__m256i b) const {
        const __m256i flipped = _mm256_xor_si256(b, flip);
        const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(flipped, blank), flipped);
        return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(low, _mm256_cmpeq_epi8(b, slash))));
    }
};

static inline uint64_t load_word(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Non-zero exactly when one of the 8 bytes of `w` is below 0x20, a quotation mark
// or a backslash. Each subtraction sets a byte's top bit for a byte that matched;
// a borrow can only set bits above a byte that already matched, so a clean word
// always gives zero and the lowest bit set marks the first byte that matched;
// which bits are set above it does not matter.
static inline uint64_t word_needs_escape(uint64_t w) {
    const uint64_t low_chars = (w - 0x20 * kOnes) & ~w;
    const uint64_t x1 = w ^ (0x22 * kOnes);
    const uint64_t quote_chars = (x1 - kOnes) & ~x1;
    const uint64_t x2 = w ^ (0x5C * kOnes);
    const uint64_t slash_chars = (x2 - kOnes) & ~x2;
    return (low_chars | quote_chars | slash_chars) & kHighBits;
}

// Byte-exact vector form of the same test on 32 bytes.
static inline bool block_needs_escape(__m256i b) {
    return escape_lanes(b) != 0;
}

// Whether any of the `len` bytes at `str` needs escaping. Words of 8 bytes (or
// blocks of 32) are tested at once; the last partial word or block is tested as an
// overlapping load ending at the last byte, which reads only bytes of the string
// and gives the same answer as testing the leftover bytes one by one.
static inline bool needs_escape(const char *str, size_t len) {
    if (len >= 32) {
        const EscapeLanes lanes;
        size_t i = 0;
        for (; i + 32 <= len; i += 32) {
            if (lanes.of(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + i)))) return true;
        }
        return i < len && lanes.of(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + len - 32)));
    }
    if (len >= 8) {
        uint64_t escape_mask = 0;
        size_t i = 0;
        for (; i + 8 <= len; i += 8) escape_mask |= word_needs_escape(load_word(str + i));
        if (i < len) escape_mask |= word_needs_escape(load_word(str + len - 8));
        return escape_mask != 0;
    }
    unsigned flagged = 0;
    for (size_t i = 0; i < len; i++) flagged |= tarsel_need_escape[static_cast<unsigned char>(str[i])];
    return flagged != 0;
}

// What follows a string stored quoted in place: its closing quotation mark, or
// for a member's key the quotation mark, the colon and a space, as one store of
// four bytes. The bytes past the colon (compact) or the space (indented) are
// not part of the text: later stores overwrite them, or the text ends before
// them. One store spares a key the separate stores of each.
enum class Close { kString, kKey };

template <Close kClose>
static inline void put_close(char *at) {
    if (kClose == Close::kKey) {
        std::memcpy(at, "\": ", 4);
    } else {
        *at = '"';
    }
}

// Strings of 1 to 32 bytes (most keys and many values): tests them with two
// overlapping loads that together cover every byte exactly, and when none needs
// escaping stores the same two loads, quoted, at `out`, which must have room for
// len + 2 bytes (len + 5 with a key's close). No byte outside the string is read,
// none outside those bytes written, and there is no call for a variable-length
// copy. Returns false, having written nothing that counts, when the string needs
// escaping.
template <Close kClose = Close::kString>
static inline bool quote_short_clean(char *out, const char *str, size_t len) {
    if (len >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(str));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(str + len - 16));
        if (block_needs_escape(_mm256_set_m128i(b, a))) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 1), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 1 + len - 16), b);
    } else if (len >= 8) {
        const uint64_t a = load_word(str), b = load_word(str + len - 8);
        if (word_needs_escape(a) | word_needs_escape(b)) return false;
        std::memcpy(out + 1, &a, 8);
        std::memcpy(out + 1 + len - 8, &b, 8);
    } else if (len >= 4) {
        uint32_t a, b;
        std::memcpy(&a, str, 4);
        std::memcpy(&b, str + len - 4, 4);
        if (word_needs_escape(a | static_cast<uint64_t>(b) << 32)) return false;
        std::memcpy(out + 1, &a, 4);
        std::memcpy(out + 1 + len - 4, &b, 4);
    } else {
        // 1 to 3 bytes: the first, middle and last byte are all of them.
        const char c0 = str[0], c1 = str[len / 2], c2 = str[len - 1];
        if (tarsel_need_escape[static_cast<unsigned char>(c0)] | tarsel_need_escape[static_cast<unsigned char>(c1)] |
            tarsel_need_escape[static_cast<unsigned char>(c2)])
            return false;
        out[1] = c0;
        out[1 + len / 2] = c1;
        out[len] = c2;
    }
    out[0] = '"';
    put_close<kClose>(out + len + 1);
    return true;
}

// Strings of 32 bytes or more: tests and stores them 32 bytes at a time, the
// last block as an overlapping load ending at the last byte, so the one pass
// that tests the bytes also copies them to out + 1 on. `out` must have room for
// len + 2 bytes. Returns len when no byte needs escaping, the string then stored
// quoted; else the start of the block holding the first flagged byte, the bytes
// before it stored at out + 1 on and nothing else that counts.
static inline size_t quote_long_clean(char *out, const char *str, size_t len) {
    const EscapeLanes lanes;
    size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + i));
        if (lanes.of(b)) return i;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 1 + i), b);
    }
    if (i < len) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + len - 32));
        if (lanes.of(b)) return i;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 1 + len - 32), b);
    }
    out[0] = '"';
    out[len + 1] = '"';
    return len;
}

// Writes the escape sequence of one flagged byte at `d` (room for 6 bytes) and
// returns its end.
static inline char *put_escape(char *d, unsigned char c) {
    d[0] = '\\';
    switch (c) {
        case '"':
        case '\\':
            d[1] = static_cast<char>(c);
            return d + 2;
        case '\b':
            d[1] = 'b';
            return d + 2;
        case '\f':
            d[1] = 'f';
            return d + 2;
        case '\n':
            d[1] = 'n';
            return d + 2;
        case '\r':
            d[1] = 'r';
            return d + 2;
        case '\t':
            d[1] = 't';
            return d + 2;
        default:
            d[1] = 'u';
            d[2] = '0';
            d[3] = '0';
            d[4] = hex_chars[c >> 4];
            d[5] = hex_chars[c & 0x0F];
            return d + 6;
    }
}

// Appends the escape sequence of one flagged byte, as one unit.
static inline void append_escape(tarsel_strbuf_t *sb, unsigned char c) {
    char esc[6];
    tarsel_strbuf_append(sb, esc, static_cast<size_t>(put_escape(esc, c) - esc));
}

// The longest string escape_in_place takes, so that its room never overflows.
inline constexpr size_t kMaxInPlaceEscape = SIZE_MAX / 8;

// Room escape_in_place needs: every byte escaped as six, both quotes, and the
// slack of one 32-byte store.
static inline size_t in_place_escape_room(size_t len) {
    return 6 * len + 2 + 32;
}

// Writes the string quoted and escaped at `out` (in_place_escape_room(len) bytes
// of room) and returns the byte count. Its first `clean` bytes are known to need
// no escaping and are already at out + 1 on. Blocks of 32 bytes (then words of 8)
// are stored whole and tested; at a flagged byte the store up to it is kept, its
// escape written, and the next block starts right after it. The bytes are those
// of the appends, run by run.
static inline size_t escape_in_place(char *out, const char *str, size_t len, size_t clean) {
    out[0] = '"';
    char *d = out + 1 + clean;
    size_t i = clean;
    const EscapeLanes lanes;
    while (i + 32 <= len) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), b);
        uint32_t flagged = lanes.of(b);
        if (!flagged) {
            i += 32;
            d += 32;
            continue;
        }
        // The block's flagged bytes in turn, from its one mask: after each escape
        // the text that follows is stored again from the input (its bytes up to
        // the next flagged one are clean), while 32 bytes of it remain; the next
        // block test starts after the last escape.
        const size_t block = i;
        for (;;) {
            const size_t k = block + static_cast<size_t>(__builtin_ctz(flagged)) - i;
            d = put_escape(d + k, static_cast<unsigned char>(str[i + k]));
            i += k + 1;
            flagged &= flagged - 1;
            if (!flagged || i + 32 > len) break;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + i)));
        }
    }
    while (i + 8 <= len) {
        const uint64_t w = load_word(str + i);
        std::memcpy(d, &w, 8);
        const uint64_t flagged = word_needs_escape(w);
        if (!flagged) {
            i += 8;
            d += 8;
            continue;
        }
        const auto k = static_cast<size_t>(__builtin_ctzll(flagged) / 8);
        d = put_escape(d + k, static_cast<unsigned char>(str[i + k]));
        i += k + 1;
    }
    for (; i < len; i++) {
        const auto c = static_cast<unsigned char>(str[i]);
        if (tarsel_need_escape[c]) {
            d = put_escape(d, c);
        } else {
            *d++ = static_cast<char>(c);
        }
    }
    *d++ = '"';
    return static_cast<size_t>(d - out);
}

// Escapes the flagged bytes of str[from, to), appending the clean runs between
// them; `start` is the first byte not yet copied and is moved past each escape.
static inline void escape_bytes(tarsel_strbuf_t *sb, const char *str, size_t from, size_t to, size_t *start) {
    for (size_t p = from; p < to; p++) {
        const auto c = static_cast<unsigned char>(str[p]);
        if (!tarsel_need_escape[c]) continue;
        if (p > *start) tarsel_strbuf_append(sb, str + *start, p - *start);
        append_escape(sb, c);
        *start = p + 1;
    }
}
}  // namespace tarsel_detail

namespace tarsel_detail {
// Everything of tarsel_stringify_string but the short clean case: long strings,
// strings needing escapes, and a buffer about to grow. `dirty` is true when the
// string is already known to need escaping.
[[gnu::noinline]] static inline void stringify_string_rest(tarsel_strbuf_t *sb, const char *str, size_t len,
                                                           bool dirty) {
    if (len == 0) {
        tarsel_strbuf_append_c(sb, '"');
        tarsel_strbuf_append_c(sb, '"');
        return;
    }
    size_t clean = 0;  // leading bytes known clean and already in place
    if (!dirty) {
        if (len >= 32 && len < SIZE_MAX - 2 && tarsel_strbuf_has_room(sb, len + 2)) {
            // Copied while tested, in place: no append of it could grow the buffer.
            clean = quote_long_clean(sb->buf + sb->len, str, len);
            if (clean == len) {
                sb->len += len + 2;
                return;
            }
        } else if (!needs_escape(str, len)) {
            // Clean, but the buffer must grow first (or has failed).
            tarsel_strbuf_append_c(sb, '"');
            tarsel_strbuf_append(sb, str, len);
            tarsel_strbuf_append_c(sb, '"');
            return;
        }
    }
    if (len <= kMaxInPlaceEscape && tarsel_strbuf_has_room(sb, in_place_escape_room(len))) {
        // No append of it could grow the buffer: write it in place, after the clean
        // bytes quote_long_clean already stored.
        sb->len += escape_in_place(sb->buf + sb->len, str, len, clean);
        return;
    }
    tarsel_strbuf_append_c(sb, '"');
    // Clean words are skipped without per-byte work; their bytes stay pending in
    // the run that starts at `start` and are copied with one append per run.
    size_t start = 0;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        if (word_needs_escape(load_word(str + i))) escape_bytes(sb, str, i, i + 8, &start);
    }
    escape_bytes(sb, str, i, len, &start);
    if (start < len) tarsel_strbuf_append(sb, str + start, len - start);
    tarsel_strbuf_append_c(sb, '"');
}
}  // namespace tarsel_detail

// Appends `len` bytes (any bytes, NUL included) as a quoted JSON string. Only the
// bytes flagged in tarsel_need_escape change; UTF-8 is neither checked nor
// re-encoded. A clean string, the common case, costs one scan and one copy.
static inline void tarsel_stringify_string(tarsel_strbuf_t *sb, const char *str, size_t len) {
    using namespace tarsel_detail;
    if (len - 1 < 32 && tarsel_strbuf_has_room(sb, len + 2)) {  // 1 to 32 bytes
        if (quote_short_clean(sb->buf + sb->len, str, len)) {
            sb->len += len + 2;
            return;
        }
        stringify_string_rest(sb, str, len, true);
        return;
    }
    stringify_string_rest(sb, str, len, false);
}

/* ==========================================================================
 * Number formatting
 * ========================================================================== */

// 10^(19 - i) at entry i.
inline constexpr uint64_t tarsel_tens[20] = {10000000000000000000ull,
                                             1000000000000000000ull,
                                             100000000000000000ull,
                                             10000000000000000ull,
                                             1000000000000000ull,
                                             100000000000000ull,
                                             10000000000000ull,
                                             1000000000000ull,
                                             100000000000ull,
                                             10000000000ull,
                                             1000000000ull,
                                             100000000ull,
                                             10000000ull,
                                             1000000ull,
                                             100000ull,
                                             10000ull,
                                             1000ull,
                                             100ull,
                                             10ull,
                                             1ull};

// The two ASCII digits of n at offset 2n, for n = 0 .. 99.
inline constexpr char tarsel_digit_table[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

namespace tarsel_detail {
inline constexpr uint64_t kFracMask = 0x000FFFFFFFFFFFFFull;
inline constexpr uint64_t kExpMask = 0x7FF0000000000000ull;
inline constexpr uint64_t kHiddenBit = 0x0010000000000000ull;
inline constexpr uint64_t kSignBit = 0x8000000000000000ull;
inline constexpr int kExpBias = 1075;  // 1023, plus 52 for reading the significand as an integer
inline constexpr int kMinExp = -1074;
inline constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1
// The window of binary exponents for which the digit generation's integer part
// fits 32 bits and the fraction part leaves enough bits to generate digits.
inline constexpr int kWindowMin = -60;
inline constexpr int kWindowMax = -32;
inline constexpr double one_log_ten = 0.30102999566398114;

// Writes the decimal digits of `mag` so that the last one ends just before `end`,
// two at a time from the end.
static inline void write_digits_backwards(char *end, uint64_t mag) {
    char *p = end;
    while (mag >= 100) {
        const auto two = static_cast<unsigned>(mag % 100);
        mag /= 100;
        p -= 2;
        std::memcpy(p, tarsel_digit_table + 2 * two, 2);
    }
    if (mag >= 10) {
        std::memcpy(p - 2, tarsel_digit_table + 2 * mag, 2);
    } else {
        p[-1] = static_cast<char>('0' + mag);
    }
}

// Integers of up to ten digits are written from the first digit, with
// multiplications alone. With `pairs` digit pairs after the leading one or two
// digits, t = floor(n * kPairScale / 2^kPairShift) + 1 is n / 100^pairs in 32.32
// fixed point: its high half is the leading digits, and each multiplication of
// its low half by 100 brings the next pair into the high half. Every pair is
// exact when t lies in [n, n + 1) * 2^32 / 100^pairs. Each scale is
// 2^(32 + shift) / 100^pairs rounded up, so t is at least the low end (the + 1
// covers the floor) and exceeds it by less than n * excess / 2^shift + 1, the
// excess being the scale's rounding; pair_scales_exact checks that this stays
// below the interval's width 2^32 / 100^pairs for the largest n of the digit
// count, and that n * scale fits 64 bits.
inline constexpr uint64_t kPairScale[5] = {0, 42949673u, 429497u, 140737489u, 1441151881u};
inline constexpr int kPairShift[5] = {0, 0, 0, 15, 25};

consteval bool pair_scales_exact() {
    using u128 = unsigned __int128;
    u128 hundreds = 1;  // 100^pairs
    for (int pairs = 1; pairs <= 4; pairs++) {
        hundreds *= 100;
        const u128 unit = u128{1} << (32 + kPairShift[pairs]);
        const u128 scale = kPairScale[pairs];
        const u128 largest = pairs == 4 ? u128{UINT32_MAX} : hundreds * 100 - 1;
        const u128 excess = scale * hundreds - unit;  // the rounding, times 100^pairs
        // scale is unit / 100^pairs rounded up; n * scale < 2^64; and
        // largest * excess / (2^shift * 100^pairs) + 1 < 2^32 / 100^pairs.
        if (excess >= hundreds || largest * scale >> 64 != 0 ||
            largest * excess + (hundreds << kPairShift[pairs]) >= unit)
            return false;
    }
    return true;
}
static_assert(pair_scales_exact());

static inline void put_next_pair(char *at, uint64_t &t) {
    t = uint64_t{static_cast<uint32_t>(t)} * 100;
    std::memcpy(at, tarsel_digit_table + 2 * (t >> 32), 2);
}

// The leading one or two digits of the `count`-digit n, then its Pairs pairs.
// One instance per pair count, each a straight run of multiplications and
// stores, so a number takes one dispatch on its pair count (the lead's width
// aside).
template <int Pairs>
static inline void write_lead_and_pairs(char *out, uint32_t n, int count) {
    uint64_t t = ((uint64_t{n} * kPairScale[Pairs]) >> kPairShift[Pairs]) + 1;
    const auto lead = static_cast<uint32_t>(t >> 32);
    if (count & 1) {
        out[0] = static_cast<char>('0' + lead);
    } else {
        std::memcpy(out, tarsel_digit_table + 2 * lead, 2);
    }
    char *const pairs = out + count - 2 * Pairs;
#pragma GCC unroll 4
    for (int i = 0; i < Pairs; i++) put_next_pair(pairs + 2 * i, t);
}

// Writes the decimal digits of `n` (at least 100) at `out`, from the first, and
// returns their end. Comparisons find the width, and lead to the one instance of
// write_lead_and_pairs that writes it.
static inline char *write_u32_from_100(char *out, uint32_t n) {
    int count;
    if (n < 1000000) {
        if (n < 10000) {
            count = 3 + (n >= 1000);
            write_lead_and_pairs<1>(out, n, count);
        } else {
            count = 5 + (n >= 100000);
            write_lead_and_pairs<2>(out, n, count);
        }
    } else if (n < 100000000) {
        count = 7 + (n >= 10000000);
        write_lead_and_pairs<3>(out, n, count);
    } else {
        count = 9 + (n >= 1000000000);
        write_lead_and_pairs<4>(out, n, count);
    }
    return out + count;
}

// Writes the decimal digits of `n` at `out`, from the first, and returns their
// end: one or two digits at once, more through write_u32_from_100.
static inline char *write_u32(char *out, uint32_t n) {
    if (n < 10) {
        *out = static_cast<char>('0' + n);
        return out + 1;
    }
    if (n < 100) {
        std::memcpy(out, tarsel_digit_table + 2 * n, 2);
        return out + 2;
    }
    return write_u32_from_100(out, n);
}

// Writes the `count` decimal digits of `n` (count is its exact digit count, 1 to
// 10) at `out`, from the first.
static inline void write_digits_forward(char *out, uint32_t n, int count) {
    switch ((count - 1) / 2) {
        case 0:
            if (count == 2) {
                std::memcpy(out, tarsel_digit_table + 2 * n, 2);
            } else {
                out[0] = static_cast<char>('0' + n);
            }
            return;
        case 1:
            return write_lead_and_pairs<1>(out, n, count);
        case 2:
            return write_lead_and_pairs<2>(out, n, count);
        case 3:
            return write_lead_and_pairs<3>(out, n, count);
        default:
            return write_lead_and_pairs<4>(out, n, count);
    }
}
// The sixteen decimal digits of high * 10^8 + low (both below 10^8), leading
// zeros included, as ASCII bytes in order. Each half splits into two groups of
// four digits; each group, spread over four 16-bit lanes, gives its 1-, 2-, 3-
// and 4-digit prefixes by multiplication (v * 8389 >> 23 is v / 1000 for
// v < 10^4, and likewise 5243 >> 19 for 100, 13108 >> 17 for 10), and a prefix
// less ten times the one before it is a digit.
static inline __m128i sixteen_digits(uint32_t high, uint32_t low) {
    const __m128i halves = _mm_set_epi64x(low, high);
    const __m128i upper = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi64x(0xD1B71759)), 45);  // / 10^4
    const __m128i lower = _mm_sub_epi32(halves, _mm_mul_epu32(upper, _mm_set1_epi64x(10000)));
    // The four groups times 4 as 32-bit lanes, each spread over four 16-bit lanes.
    const __m128i groups = _mm_slli_epi32(_mm_or_si128(upper, _mm_slli_epi64(lower, 32)), 2);
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(groups), _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5,  //
                                                              8, 9, 8, 9, 8, 9, 8, 9, 12, 13, 12, 13, 12, 13, 12, 13));
    const __m256i divide = _mm256_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768,  //
                                             8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
    const __m256i shift = _mm256_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768,  //
                                            1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768);
    const __m256i prefixes = _mm256_mulhi_epu16(_mm256_mulhi_epu16(spread, divide), shift);
    const __m256i digits =
        _mm256_sub_epi16(prefixes, _mm256_slli_epi64(_mm256_mullo_epi16(prefixes, _mm256_set1_epi16(10)), 16));
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(digits), _mm256_extracti128_si256(digits, 1));
    return _mm_add_epi8(bytes, load_lanes128(kLanesZero));
}

// The lane indices first, first + 1, ..., first + 15: a byte shuffle by them
// moves lane `first` down to lane 0 and the lanes after it behind it.
static inline __m128i lanes_from(int first) {
    return _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                        _mm_set1_epi8(static_cast<char>(first)));
}
}  // namespace tarsel_detail

// Writes `val` in decimal (no leading zeros, no plus sign) at `buf`; returns the
// byte count, at most 20, and stores nothing past buf[19]. One or two digits go
// out at once. A magnitude that fits 32 bits goes out from the first digit by
// multiplications alone; a wider one, of ten to sixteen digits, from vector
// lanes, all sixteen at once with the leading zeros shifted out (bytes past the
// count are stored too, within the 17 from buf); more, two per division by 100
// from the last. For nine and ten digits the vector lanes take fewer
// instructions than the multiplications, yet a document full of nine-digit
// integers (citm_catalog.json) was written 7-12% faster with the latter.
static inline int tarsel_write_i64(char *buf, int64_t val) {
    int sign = 0;
    uint64_t mag = static_cast<uint64_t>(val);
    if (val < 0) {
        buf[0] = '-';
        sign = 1;
        mag = 0 - mag;  // unsigned, so INT64_MIN has a magnitude too
    }
    // The end pointer, not a count: returning sign + a count from each width
    // made the compiler hold every count in a register of its own.
    if (mag <= UINT32_MAX) {
        return static_cast<int>(tarsel_detail::write_u32(buf + sign, static_cast<uint32_t>(mag)) - buf);
    }
    // floor(log10) from the bit length (1233 / 4096 ~ log10 2), corrected once.
    int digits = ((64 - __builtin_clzll(mag)) * 1233) >> 12;
    if (digits < 20 && mag >= tarsel_tens[19 - digits]) digits++;
    if (digits <= 16) {
        const __m128i all = tarsel_detail::sixteen_digits(static_cast<uint32_t>(mag / 100000000u),
                                                          static_cast<uint32_t>(mag % 100000000u));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(buf + sign),
                         _mm_shuffle_epi8(all, tarsel_detail::lanes_from(16 - digits)));
    } else {
        tarsel_detail::write_digits_backwards(buf + sign + digits, mag);
    }
    return sign + digits;
}

static inline uint64_t tarsel_get_dbits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// The significand and binary exponent of |d| (d finite).
static inline tarsel_fp_t tarsel_build_fp(double d) {
    using namespace tarsel_detail;
    const uint64_t bits = tarsel_get_dbits(d);
    tarsel_fp_t fp;
    fp.frac = bits & kFracMask;
    const int e = static_cast<int>((bits & kExpMask) >> 52);
    if (e) {
        fp.frac += kHiddenBit;
        fp.exp = e - kExpBias;
    } else {
        fp.exp = kMinExp;  // subnormal
    }
    return fp;
}

// Shifts a non-zero significand up until its top bit is set.
static inline void tarsel_normalize(tarsel_fp_t *fp) {
    const int shift = __builtin_clzll(fp->frac);
    fp->frac <<= shift;
    fp->exp -= shift;
}

// The midpoints to the neighbouring doubles, both with the upper one's exponent
// and the upper one normalised. Below a power of two the lower neighbour is half
// as far away, hence the extra shift.
static inline void tarsel_get_normalized_boundaries(const tarsel_fp_t *fp, tarsel_fp_t *lower, tarsel_fp_t *upper) {
    using namespace tarsel_detail;
    upper->frac = (fp->frac << 1) + 1;
    upper->exp = fp->exp - 1;
    tarsel_normalize(upper);
    const int l_shift = fp->frac == kHiddenBit ? 2 : 1;
    lower->frac = (fp->frac << l_shift) - 1;
    lower->exp = fp->exp - l_shift;
    lower->frac <<= lower->exp - upper->exp;
    lower->exp = upper->exp;
}

namespace tarsel_detail {
// The search for the cached power that brings a value with binary exponent
// `exp` into the window, as an index into tarsel_powers_ten. The first guess from
// log10(2) is at most one entry off; the clamps keep every probe inside the
// table. Where two entries fit, the direction of the search decides.
constexpr int cached_power_slot(int exp) {
    const int approx = static_cast<int>(-(exp + kCachedPowers) * one_log_ten);
    int idx = (approx - kFirstCachedPower) / kCachedPowerStep;
    for (;;) {
        const int i = idx < 0 ? 0 : (idx > kCachedPowers - 1 ? kCachedPowers - 1 : idx);
        const int current = exp + tarsel_powers_ten[i].exp + 64;
        if (current < kWindowMin) {
            if (idx >= kCachedPowers - 1) return kCachedPowers - 1;
            idx = i + 1;
        } else if (current > kWindowMax) {
            if (idx <= 0) return 0;
            idx = i - 1;
        } else {
            return i;
        }
    }
}

// The search's answer for every exponent a normalised upper boundary can have
// (-1138 for the smallest subnormal to 960 for the largest double, with a
// margin), computed by the compiler with the very same function, so a lookup
// gives exactly what the search would and skips its mispredicted branches.
inline constexpr int kSlotMinExp = -1150;
inline constexpr int kSlotMaxExp = 970;
struct CachedPowerSlots {
    uint8_t slot[kSlotMaxExp - kSlotMinExp + 1];
};
consteval CachedPowerSlots make_cached_power_slots() {
    CachedPowerSlots t{};
    for (int e = kSlotMinExp; e <= kSlotMaxExp; e++)
        t.slot[e - kSlotMinExp] = static_cast<uint8_t>(cached_power_slot(e));
    return t;
}
inline constexpr CachedPowerSlots kCachedPowerSlots = make_cached_power_slots();
}  // namespace tarsel_detail

// The cached power that brings a value with binary exponent `exp` into the
// window -60 .. -32; `*k` receives its decimal exponent.
static inline tarsel_fp_t tarsel_find_cachedpow10(int exp, int *k) {
    using namespace tarsel_detail;
    const int i =
        exp >= kSlotMinExp && exp <= kSlotMaxExp ? kCachedPowerSlots.slot[exp - kSlotMinExp] : cached_power_slot(exp);
    *k = kFirstCachedPower + kCachedPowerStep * i;
    return tarsel_powers_ten[i];
}

// The upper 64 bits of the 128-bit product of the significands, rounded to
// nearest (half up). The classic form sums four 32 x 32-bit partial products plus
// 2^31 in the lower half; that equals (a * b + 2^63) >> 64 exactly, which one
// 64 x 64 -> 128-bit multiplication gives.
static inline tarsel_fp_t tarsel_multiply(const tarsel_fp_t *a, const tarsel_fp_t *b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a->frac) * b->frac + (1ull << 63);
    tarsel_fp_t r;
    r.frac = static_cast<uint64_t>(product >> 64);
    r.exp = a->exp + b->exp + 64;
    return r;
}

// Moves the last digit down while that brings the digits closer to the scaled
// value `frac` and stays inside the rounding interval of width `delta`.
static inline void tarsel_round_digit(char *digits, int ndigits, uint64_t delta, uint64_t rem, uint64_t kappa,
                                      uint64_t frac) {
    while (rem < frac && delta - rem >= kappa && (rem + kappa < frac || frac - rem > rem + kappa - frac)) {
        digits[ndigits - 1]--;
        rem += kappa;
    }
}

// tarsel_round_digit for a unit of 2^s (s >= 1), as the fraction digits have,
// without the loop. Along the loop the rest grows by the unit and each of its
// three tests, once false, stays false: rem < frac; delta - rem >= unit, that is
// (rem + unit) <= delta; and the third, which given the first says
// frac - rem > unit / 2. So the number of steps is the smaller of the counts
// of the second and third, both quotients by a power of two, and the digit goes
// down by that much at once (the same byte arithmetic as one step at a time).
// Whether it goes down at all is a coin toss from number to number, so the two
// tests that decide it select by a mask rather than by branches (16% faster
// on 17-digit doubles); without them the quotients are unused wrapped values.
static inline void tarsel_round_digit_pow2(char *digits, int ndigits, uint64_t delta, uint64_t rem, int s,
                                           uint64_t frac) {
    const uint64_t gap = frac - rem;
    const uint64_t half = 1ull << (s - 1);
    const uint64_t by_gap = ((gap - half - 1) >> s) + 1;  // steps while frac - rem > unit / 2
    const uint64_t by_delta = (delta - rem) >> s;         // steps while rem + unit <= delta
    uint64_t steps = by_gap < by_delta ? by_gap : by_delta;
    steps &= 0 - static_cast<uint64_t>((rem < frac) & (gap > half));
    digits[ndigits - 1] = static_cast<char>(digits[ndigits - 1] - static_cast<char>(steps));
}

namespace tarsel_detail {
// One step of the integer part: the digit for divisor 10^(kappa - 1), then the
// stop test. A constant divisor makes the division a multiplication.
template <uint32_t Div>
static inline bool integer_digit(uint32_t &part1, uint64_t part2, uint64_t delta, int s, uint64_t wfrac, char *digits,
                                 int &idx, int &kappa, int &k) {
    const uint32_t digit = part1 / Div;
    if (digit || idx) digits[idx++] = static_cast<char>('0' + digit);
    part1 -= digit * Div;
    kappa--;
    const uint64_t tmp = (static_cast<uint64_t>(part1) << s) + part2;
    if (tmp <= delta) {
        k += kappa;
        tarsel_round_digit(digits, idx, delta, tmp, static_cast<uint64_t>(Div) << s, wfrac);
        return true;
    }
    return false;
}

// Generates digits of the scaled upper boundary until the rest falls inside the
// interval to the lower one. The integer part (at most 32 bits, as the cached
// power put the exponent in the window) goes through the ten divisors 10^9 .. 1,
// the fraction part through multiplications by 10.
//
// The digits go to `place(first)`, where `first` is the decimal exponent of the
// first digit, known before any digit is written: the first digit is the first
// non-zero one of the integer part, and rounding only ever lowers the last digit
// (never to a leading zero, as the interval holds no zero), so the digits end up
// with K + ndigits - 1 == first.
template <typename Place>
static inline int generate_digits_at(const tarsel_fp_t *fp, const tarsel_fp_t *upper, const tarsel_fp_t *lower,
                                     Place &&place, int *K) {
    const uint64_t wfrac = upper->frac - fp->frac;
    uint64_t delta = upper->frac - lower->frac;
    const int s = -upper->exp;
    const uint64_t one = 1ull << s;
    auto part1 = static_cast<uint32_t>(upper->frac >> s);
    uint64_t part2 = upper->frac & (one - 1);
    int idx = 0;
    // The exponent is kept in a local and stored once at the end: through the
    // pointer, the stores of digits (char, which may alias anything) would keep
    // it in memory, on the path of every number.
    int k = *K;
    const auto finish = [&] {
        *K = k;
        return idx;
    };

    // A leading zero of the integer part stores nothing and leaves the rest equal
    // to the whole upper boundary, which exceeds delta (the lower boundary is at
    // least 1), so it cannot stop the generation: start at the first non-zero digit.
    int kappa = 1;
    for (uint32_t bound = 10; kappa < 10 && part1 >= bound; bound *= 10) kappa++;
    char *const digits = place(k + kappa - 1);
    if (part2 > delta) {
        // Every integer step leaves a rest of at least part2, so none can stop: the
        // integer part is simply all digits of part1, written two at a time.
        tarsel_detail::write_digits_forward(digits, part1, kappa);
        idx = kappa;
        kappa = 0;
    } else {
        switch (kappa) {
            case 10:
                if (integer_digit<1000000000>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            case 9:
                if (integer_digit<100000000>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            case 8:
                if (integer_digit<10000000>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            case 7:
                if (integer_digit<1000000>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            case 6:
                if (integer_digit<100000>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            case 5:
                if (integer_digit<10000>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            case 4:
                if (integer_digit<1000>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            case 3:
                if (integer_digit<100>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            case 2:
                if (integer_digit<10>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
                [[fallthrough]];
            default:
                if (integer_digit<1>(part1, part2, delta, s, wfrac, digits, idx, kappa, k)) return finish();
        }
    }

    // The integer part stored at least its first digit, so no fraction digit is a
    // leading zero. After j fraction digits the rest is in units of 2^-s / 10^j,
    // hence wfrac times 10^j (never more than 10^19) for the rounding.
    int steps = 0;
    if (s <= 57) {
        // Four digits per step first. Scaled back by 10^-j, the rest after j
        // digits is the error of cutting the fraction there, which never grows
        // with j, and the bound is delta: once the stop test passes it passes for
        // every later digit. So a step whose fourth digit fails the test stops at
        // none of its four, which go out at once; the step where it passes is
        // left to the pairs below. The rest after four digits is
        // (part2 * 10^4) mod 2^s, from the low word of the product (2^s divides
        // 2^64), so the next step waits on one multiplication; the digits come
        // from two multiplications by 100 beside it. delta * 10^4 may pass 64
        // bits only when delta is so close to 2^s that the stop comes within two
        // digits; such a bound passes the test.
        constexpr uint64_t kQuadDeltaMax = UINT64_MAX / 10000;
        for (;;) {
            const uint64_t rest4 = (part2 * 10000) & (one - 1);
            const uint64_t bound = delta > kQuadDeltaMax ? UINT64_MAX : delta * 10000;
            if (rest4 < bound) break;
            const uint64_t pair = part2 * 100;
            const uint64_t pair2 = (pair & (one - 1)) * 100;
            std::memcpy(digits + idx, tarsel_digit_table + 2 * (pair >> s), 2);
            std::memcpy(digits + idx + 2, tarsel_digit_table + 2 * (pair2 >> s), 2);
            idx += 4;
            part2 = rest4;
            delta *= 10000;
            steps += 4;
        }
        // Two digits per step while part2 * 100 fits 64 bits: the pair comes from
        // one multiplication by 100, and the rest after the first digit, needed
        // only for the stop test, from a multiplication by 10 beside it. Digits,
        // rests and stop are exactly those of two single steps.
        for (;;) {
            const uint64_t rest1 = (part2 * 10) & (one - 1);
            const uint64_t delta1 = delta * 10;
            if (rest1 < delta1) {
                digits[idx++] = static_cast<char>('0' + ((part2 * 10) >> s));
                part2 = rest1;
                delta = delta1;
                steps++;
                break;
            }
            const uint64_t pair = part2 * 100;
            std::memcpy(digits + idx, tarsel_digit_table + 2 * (pair >> s), 2);
            idx += 2;
            part2 = pair & (one - 1);
            delta = delta1 * 10;
            steps += 2;
            if (part2 < delta) break;
        }
    } else {
        for (;;) {
            part2 *= 10;
            delta *= 10;
            steps++;
            digits[idx++] = static_cast<char>('0' + (part2 >> s));
            part2 &= one - 1;
            if (part2 < delta) break;
        }
    }
    k += kappa - steps;
    const uint64_t unit = tarsel_tens[steps < 19 ? 19 - steps : 0];
    tarsel_round_digit_pow2(digits, idx, delta, part2, s, wfrac * unit);
    return finish();
}

// Grisu2 up to the digit generation, whose digits go where `place` says (see
// generate_digits_at).
template <typename Place>
static inline int grisu2_at(double d, Place &&place, int *K) {
    tarsel_fp_t w = tarsel_build_fp(d);
    tarsel_fp_t lower, upper;
    tarsel_get_normalized_boundaries(&w, &lower, &upper);
    tarsel_normalize(&w);
    int k;
    const tarsel_fp_t cp = tarsel_find_cachedpow10(upper.exp, &k);
    w = tarsel_multiply(&w, &cp);
    upper = tarsel_multiply(&upper, &cp);
    lower = tarsel_multiply(&lower, &cp);
    // Shrink the interval by one unit each side: the products carry rounding error.
    lower.frac++;
    upper.frac--;
    *K = -k;
    return generate_digits_at(&w, &upper, &lower, place, K);
}
}  // namespace tarsel_detail

// The digit generation into `digits` (18 bytes).
static inline int tarsel_generate_digits(const tarsel_fp_t *fp, const tarsel_fp_t *upper, const tarsel_fp_t *lower,
                                         char *digits, int *K) {
    const auto into_digits = [digits](int) { return digits; };
    return tarsel_detail::generate_digits_at(fp, upper, lower, into_digits, K);
}

// Grisu2: the decimal digits of |d| (finite, non-zero) into `digits` (18 bytes),
// with `*K` the decimal exponent of the last digit. Returns the digit count. The
// digits read back as d but are not always the shortest such digits.
static inline int tarsel_grisu2(double d, char *digits, int *K) {
    const auto into_digits = [digits](int) { return digits; };
    return tarsel_detail::grisu2_at(d, into_digits, K);
}

namespace tarsel_detail {
// Copies n <= 18 digit bytes with two overlapping fixed-size moves instead of a
// call for a variable-length copy; touches only src[0, n) and dst[0, n).
static inline void copy_digits(char *dst, const char *src, int n) {
    if (n >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16), b);
    } else if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n > 0) {
        const char c0 = src[0], c1 = src[n / 2], c2 = src[n - 1];
        dst[0] = c0;
        dst[n / 2] = c1;
        dst[n - 1] = c2;
    }
}

inline constexpr char kEightZeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};

// Copies 16 bytes, of which the caller keeps the first n <= 16: one fixed-size
// move for any digit count, where `src` may be read and `dst` written that far.
static inline void copy_digits16(char *dst, const char *src) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
}

// Copies n digits: up to 16 by the fixed move above (so with its room), more by
// copy_digits.
static inline void copy_digits_padded(char *dst, const char *src, int n) {
    if (n <= 16) {
        copy_digits16(dst, src);
    } else {
        copy_digits(dst, src, n);
    }
}

// The three layouts of a number's digits.
enum class DigitLayout {
    kInteger,  // the digits and K appended zeros
    kFixed,    // a point among or before the digits
    kExponent,
};

// A plain integer with up to 7 zeros appended (6 after a minus sign, so the
// longest form stays within 24 bytes), fixed point for modest negative
// exponents, exponent notation otherwise.
static inline DigitLayout digit_layout(int ndigits, int K, bool neg) {
    int exp = K + ndigits - 1;
    if (exp < 0) exp = -exp;
    if (K >= 0 && exp < ndigits + (neg ? 6 : 7)) return DigitLayout::kInteger;
    if (K < 0 && (K > -7 || exp < 4)) return DigitLayout::kFixed;
    return DigitLayout::kExponent;
}

// The digits exponent notation keeps: at most 18 with the sign.
static inline int exponent_digit_count(int ndigits, bool neg) {
    const int cap = 18 - (neg ? 1 : 0);
    return ndigits > cap ? cap : ndigits;
}

// "e", the sign and the decimal exponent `first` (no leading zeros) at `dest`;
// returns the length.
static inline int put_exponent(char *dest, int first) {
    int idx = 0;
    dest[idx++] = 'e';
    dest[idx++] = first < 0 ? '-' : '+';
    int exp = first < 0 ? -first : first;
    int cent = 0;
    if (exp > 99) {
        cent = exp / 100;
        dest[idx++] = static_cast<char>('0' + cent);
        exp -= 100 * cent;
    }
    if (exp > 9) {
        const int dec = exp / 10;
        dest[idx++] = static_cast<char>('0' + dec);
        exp -= 10 * dec;
    } else if (cent) {
        dest[idx++] = '0';
    }
    dest[idx++] = static_cast<char>('0' + exp);
    return idx;
}
}  // namespace tarsel_detail

// Lays out `ndigits` digits times 10^K at `dest` (see digit_layout). `neg` says
// a minus sign was already written before `dest`. Returns the length. `dest`
// needs room for 31 bytes: runs of zeros are stored 8 at a time and digits 16 at
// a time, beyond the length returned; for the same reason 32 bytes must be
// readable at `digits`.
static inline int tarsel_emit_digits(const char *digits, int ndigits, char *dest, int K, bool neg) {
    using namespace tarsel_detail;
    const DigitLayout layout = digit_layout(ndigits, K, neg);

    if (layout == DigitLayout::kInteger) {
        // K <= 7 here, so one block of eight zeros covers the appended ones.
        copy_digits_padded(dest, digits, ndigits);
        std::memcpy(dest + ndigits, kEightZeros, 8);
        return ndigits + K;
    }

    if (layout == DigitLayout::kFixed) {
        const int offset = ndigits + K;
        if (offset <= 0) {
            // "0." and at most 5 zeros: K > -7 and ndigits >= 1, or exp < 4.
            dest[0] = '0';
            dest[1] = '.';
            std::memcpy(dest + 2, kEightZeros, 8);
            copy_digits_padded(dest + 2 - offset, digits, ndigits);
            return 2 - K;
        }
        if (offset <= 14 && ndigits - offset <= 16) {
            // The digits before the point, the point over the first one after
            // it, then those after it: at most 14 + 1 + 16 bytes.
            copy_digits16(dest, digits);
            dest[offset] = '.';
            copy_digits16(dest + offset + 1, digits + offset);
            return ndigits + 1;
        }
        copy_digits(dest, digits, offset);
        dest[offset] = '.';
        copy_digits(dest + offset + 1, digits + offset, ndigits - offset);
        return ndigits + 1;
    }

    const int first = K + ndigits - 1;
    ndigits = exponent_digit_count(ndigits, neg);
    int idx = 0;
    dest[idx++] = digits[0];
    if (ndigits > 1) {
        dest[idx++] = '.';
        copy_digits_padded(dest + idx, digits + 1, ndigits - 1);
        idx += ndigits - 1;
    }
    return idx + put_exponent(dest + idx, first);
}

namespace tarsel_detail {
// Moves the n digits at p + 1 down to p, one byte at a time (reading p[n + 1]
// too). Each byte is read back from the one store that wrote it, which the
// processor forwards at once; a wider read across several of the digit stores
// just made waits until they have all reached the cache.
static inline void shift_digits_down(char *p, int n) {
    char next = p[1];
    for (int i = 0; i < n; i++) {
        const char c = next;
        next = p[i + 2];
        p[i] = c;
    }
}

// tarsel_emit_digits for digits that were generated at `out` + 1: the layout
// needs at most those before the point moved down by one. Only a fixed point
// layout with zeros after the point (which the generation places itself when
// the first digit's exponent tells it) is laid out from a copy.
static inline int lay_out_shifted_digits(char *out, int ndigits, int K, bool neg) {
    const DigitLayout layout = digit_layout(ndigits, K, neg);
    if (layout == DigitLayout::kInteger) {
        shift_digits_down(out, ndigits);
        std::memcpy(out + ndigits, kEightZeros, 8);
        return ndigits + K;
    }
    if (layout == DigitLayout::kFixed) {
        const int offset = ndigits + K;
        if (offset > 0) {
            shift_digits_down(out, offset);
            out[offset] = '.';
            return ndigits + 1;
        }
        char digits[32];
        std::memcpy(digits, out + 1, 18);
        return tarsel_emit_digits(digits, ndigits, out, K, neg);
    }
    const int first = K + ndigits - 1;
    ndigits = exponent_digit_count(ndigits, neg);
    out[0] = out[1];
    int idx = 1;
    if (ndigits > 1) {
        out[1] = '.';
        idx = ndigits + 1;
    }
    return idx + put_exponent(out + idx, first);
}
}  // namespace tarsel_detail

namespace tarsel_detail {
// Digits known in advance.
//
// Grisu2 works on approximations of the double's rounding interval (between the
// midpoints to its neighbours) and of the double itself, each off by at most
// three units of a scaled value of at least 2^62 units (the cached power's
// rounding, the product's, the shrinking by one unit), while the interval spans
// at least 2^9 of them: under 0.006 units in the last place of the double. Apart
// from that it writes the fewest significant digits n for which an n-digit
// decimal lies in the interval, and of those n-digit decimals the one nearest
// the double (the upper one of a tie). Wherever every decision that involves is
// clear by a margin of 0.01 units, its digits can be told by exact integer
// arithmetic instead:
//  - 15 digits or fewer: two decimals of at most 15 significant digits lie at
//    least 4.5 units apart (10^-15 relative against 2^-52), so the nearest one,
//    D15, is the only candidate. It is the answer when it lies within 0.49 units
//    of the double (0.24 below a power of two, whose lower neighbour is half as
//    far); a shorter decimal would be another candidate. Beyond 0.51 units there
//    is none;
//  - otherwise 16 digits, when the nearest 16-digit decimal D16 lies within 0.49
//    units and also nearer than the next one by 0.02 units; beyond 0.51 there is
//    none;
//  - otherwise 17: decimals of 17 digits lie less than 0.91 units apart, so the
//    nearest, D17, is always inside the interval, and is the answer when it is
//    nearer than the next one by 0.02 units.
// Every other case goes to Grisu2: those within the margins, powers of two past
// the 15-digit test, magnitudes outside [2^kKnownMinExp, 2^(kKnownMaxExp + 1)),
// and below 2^kLongMinExp those past the 15-digit test.
//
// With a = |d| = m * 2^(e - 52) and 10^k chosen so that X = a * 10^k lies in
// [10^16, 10^17), D17, D16 and D15 are X, X / 10 and X / 100 rounded to an
// integer (times 1, 10 and 100). Each comes from one product of m and an integer
// scale: 5^(k - j) * 2^(k - j + e - 52 + F) times m is X / 10^j shifted up by F
// bits, exact, so its bits above F are the integer part and those below the
// fraction, and a unit in the last place of a is the scale in the same units.
// Below kKnownMinExp that power of two is a fraction for X / 100 (F = 64), below
// kLongMinExp for X / 10 and X (F = 62 and 59).
inline constexpr int kKnownMinExp = -36;
inline constexpr int kLongMinExp = -33;
inline constexpr int kKnownMaxExp = 48;             // above, k may be below 2
inline constexpr int kKnownBits[3] = {64, 62, 59};  // F for X / 100, X / 10 and X
inline constexpr uint64_t kTenTo8 = tarsel_tens[19 - 8];
inline constexpr uint64_t kTenTo16 = tarsel_tens[19 - 16];
inline constexpr uint64_t kTenTo17 = tarsel_tens[19 - 17];

// floor(log10(2^x)), by comparing exact powers.
consteval int floor_log10_pow2(int x) {
    using u128 = unsigned __int128;
    const u128 two = u128{1} << (x < 0 ? -x : x);
    int e = 0;
    u128 ten = 1;
    if (x >= 0) {
        while (ten * 10 <= two) {
            ten *= 10;
            e++;
        }
        return e;
    }
    while (ten < two) {  // 2^x = 1 / two lies in [10^-e, 10^(1 - e))
        ten *= 10;
        e++;
    }
    return -e;
}

// A row's scales and bounds, in two parts: what the test of D15 needs, and what
// the longer decimals need besides. Distances are in the units of the product
// they come from.
struct KnownDigitsScale {
    uint64_t scale15;   // for X / 100
    uint64_t within15;  // D15 is the answer nearer than this: 0.49 units
    uint64_t below15;   // the same for D15 under a power of two: 0.24 units
    uint64_t k;
};
struct KnownDigitsLongScale {
    uint64_t scale16;   // for X / 10
    uint64_t scale17;   // for X
    uint64_t beyond15;  // no D15 is in the interval farther than this: 0.51 units
    uint64_t near16;    // D16 is the answer nearer than this: 0.49 units, and
                        // 0.02 units nearer than the next D16
    uint64_t beyond16;  // as beyond15
    uint64_t near17;    // as near16, but only the next D17 counts
};
struct KnownDigitsScales {
    // Row 2 * (e - kKnownMinExp) for the binade's larger values, the next row,
    // one more power of ten, for those of its values below its power of ten.
    KnownDigitsScale of[2 * (kKnownMaxExp - kKnownMinExp + 1)];
    KnownDigitsLongScale long_of[2 * (kKnownMaxExp - kKnownMinExp + 1)];
    // The smallest significand m of the binade whose X with the first row's k
    // reaches 10^16: those below it take the second row.
    uint64_t ten_to_16_at[kKnownMaxExp - kKnownMinExp + 1];
    bool exact;  // every row used fits the arithmetic above
};

consteval KnownDigitsScales make_known_digits_scales() {
    using u128 = unsigned __int128;
    const auto pow = [](u128 base, int n) {
        u128 p = 1;
        for (int i = 0; i < n; i++) p *= base;
        return p;
    };
    KnownDigitsScales t{};
    t.exact = true;
    for (int e = kKnownMinExp; e <= kKnownMaxExp; e++) {
        // a < 2^(e + 1) <= 10^(E + 1) with E = floor(log10(2^(e + 1))), so
        // a * 10^(16 - E) lies below 10^17, and at or above 5 * 10^16 as a >= 2^e.
        const int first_k = 16 - floor_log10_pow2(e + 1);
        const int q = e - 52;
        // X >= 10^16 with the first row's k: m >= 10^(16 - k) / 2^(k + q)
        // = 5^(16 - k) * 2^(16 - k - q), rounded up.
        const int five = 16 - first_k, two = 16 - first_k - q;
        const u128 num = pow(5, five > 0 ? five : 0) * pow(2, two > 0 ? two : 0);
        const u128 den = pow(5, five < 0 ? -five : 0) * pow(2, two < 0 ? -two : 0);
        const u128 threshold = (num + den - 1) / den;
        t.ten_to_16_at[e - kKnownMinExp] = threshold > (u128{1} << 53) ? uint64_t{1} << 53 : uint64_t(threshold);
        for (int row = 0; row < 2; row++) {
            // The second row serves only a binade that holds a power of ten.
            if (row == 1 && threshold <= (u128{1} << 52)) continue;
            const int k = first_k + row;
            KnownDigitsScale &s = t.of[2 * (e - kKnownMinExp) + row];
            KnownDigitsLongScale &l = t.long_of[2 * (e - kKnownMinExp) + row];
            u128 scale[3] = {};
            for (int j = 0; j < (e < kLongMinExp ? 1 : 3); j++) {
                const int shift = k - (2 - j) + q + kKnownBits[j];
                if (k < 2 || shift < 0 || shift > 127) {
                    t.exact = false;
                    break;
                }
                scale[j] = pow(5, k - (2 - j)) << shift;
                if (scale[j] >> 64 != 0) t.exact = false;
            }
            if (!t.exact) continue;
            const auto part = [&](int j, int percent) { return uint64_t(percent * scale[j] / 100); };
            const auto near = [&](int j) {
                // Nearer than the next decimal, one unit of the product away.
                const uint64_t tie = uint64_t(((u128{1} << kKnownBits[j]) - part(j, 2) - 1) / 2);
                return part(j, 49) < tie ? part(j, 49) : tie;
            };
            s.scale15 = uint64_t(scale[0]);
            s.within15 = part(0, 49);
            s.below15 = part(0, 24);
            s.k = uint64_t(k);
            l.scale16 = uint64_t(scale[1]);
            l.scale17 = uint64_t(scale[2]);
            l.beyond15 = part(0, 51) + 1;
            l.near16 = near(1);
            l.beyond16 = part(1, 51) + 1;
            l.near17 = near(2);
        }
    }
    return t;
}
inline constexpr KnownDigitsScales kKnownDigits = make_known_digits_scales();
static_assert(kKnownDigits.exact);

// The product of m and `scale` read as F fraction bits: the nearest integer
// (the upper one of a tie), and tests of its distance to it, in the product's
// units, each a sum and one comparison with no branch (which way the nearest
// integer lies is a coin toss from number to number). With the fraction f and
// t = (f + L) mod 2^F: the distance lies below L when f lies within L of 0 or of
// 2^F, that is when t lies in (0, 2L); and above L when t lies above 2L.
template <int F>
struct Scaled {
    uint64_t value;
    uint64_t fraction;
    Scaled(uint64_t m, uint64_t scale) {
        // The two words of the product straight from the multiplication: as a
        // 128-bit value, the compiler passes some of them through memory.
        uint64_t low, high;
        asm("mulq %3" : "=a"(low), "=d"(high) : "a"(m), "rm"(scale) : "cc");
        fraction = low & kMask;
        const uint64_t whole = F == 64 ? high : (high << ((64 - F) % 64)) | (low >> (F % 64));
        value = whole + (fraction >> (F - 1));
    }
    // Distance < `limit`; with `below`, the limit for an integer below the value
    // is `below` instead (each at most half the unit).
    bool within(uint64_t limit, uint64_t below) const { return ((fraction + limit) & kMask) - 1 < limit + below - 1; }
    bool within(uint64_t limit) const { return within(limit, limit); }
    // Distance > `bound`.
    bool beyond(uint64_t bound) const { return ((fraction + bound) & kMask) > 2 * bound; }

  private:
    static constexpr uint64_t kMask = F == 64 ? ~uint64_t{0} : (uint64_t{1} << (F % 64)) - 1;
};

// All ones when `b`.
static inline uint64_t mask_of(bool b) {
    return 0 - static_cast<uint64_t>(b);
}

// Lays out D15 as tarsel_emit_digits would lay out its significant digits,
// given n = D15 * 10^(k - 2); returns the length, or 0 for the layouts left to
// Grisu2 and for n = 10^15 (D15 rounded up to the next power of ten).
static inline int lay_out_short_decimal(char *out, uint64_t n, uint64_t k, bool neg) {
    if (n >= kTenTo17 / 100) return 0;
    const __m128i digits = sixteen_digits(static_cast<uint32_t>(n / kTenTo8), static_cast<uint32_t>(n % kTenTo8));
    // The significant digits run from the first non-zero byte to the last.
    const auto nonzero = static_cast<uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(digits, load_lanes128(kLanesZero))));
    const int lead = __builtin_ctz(nonzero);
    const int last = 31 - __builtin_clz(nonzero & 0xFFFF);
    const int ndigits = last - lead + 1;
    const int K = 17 - last - static_cast<int>(k);
    if (K >= 0) return 0;  // integral: the integer layout, left to Grisu2
    const __m128i lanes = lanes_from(0);
    const __m128i from_lead = lanes_from(lead);
    // The significant digits with a point at byte `at` and those after it one
    // byte up.
    const auto point_at = [&](int at) {
        const __m128i where = _mm_set1_epi8(static_cast<char>(at));
        const __m128i point = _mm_cmpeq_epi8(lanes, where);
        // Lanes past the point take the byte before; the point's lane selects zero.
        const __m128i index = _mm_or_si128(_mm_add_epi8(from_lead, _mm_cmpgt_epi8(lanes, where)), point);
        return _mm_or_si128(_mm_shuffle_epi8(digits, index), _mm_and_si128(point, load_lanes128(kLanesPoint)));
    };
    switch (digit_layout(ndigits, K, neg)) {
        case DigitLayout::kFixed: {
            const int offset = ndigits + K;
            if (offset > 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out), point_at(offset));
                return ndigits + 1;
            }
            // "0." and at most 5 zeros (see tarsel_emit_digits).
            out[0] = '0';
            out[1] = '.';
            std::memcpy(out + 2, kEightZeros, 8);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 - offset), _mm_shuffle_epi8(digits, from_lead));
            return 2 - K;
        }
        case DigitLayout::kExponent: {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                             ndigits > 1 ? point_at(1) : _mm_shuffle_epi8(digits, from_lead));
            const int len = ndigits > 1 ? ndigits + 1 : 1;
            return len + put_exponent(out + len, K + ndigits - 1);
        }
        default:
            return 0;
    }
}

// Lays out D16 or D17 likewise, given `decimal`, it times 10^k as an integer of
// 17 digits, and `ndigits`, 16 or 17. The count is known in advance, which makes
// the length, which the next number's stores wait for, independent of the
// digits.
static inline int lay_out_long_decimal(char *out, uint64_t decimal, int ndigits, uint64_t k, bool neg) {
    // The first digit, then sixteen in a vector from two halves, the divisions
    // side by side.
    const auto lead = static_cast<uint32_t>(decimal / kTenTo16);
    const uint64_t upper = decimal / kTenTo8;
    const auto middle = static_cast<uint32_t>(upper - lead * kTenTo8);
    const auto lower = static_cast<uint32_t>(decimal - upper * kTenTo8);
    const __m128i digits = sixteen_digits(middle, lower);
    // k >= 2, so K < 0: never the integer layout.
    const int K = 17 - ndigits - static_cast<int>(k);
    const char first = static_cast<char>('0' + lead);
    const auto put16 = [](char *at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v); };
    switch (digit_layout(ndigits, K, neg)) {
        case DigitLayout::kFixed: {
            const int offset = ndigits + K;
            if (offset > 0) {
                // The digits before the point, the point over the first one after
                // it, then those after it from the vector moved down: the last
                // store ends offset + 17 bytes from `out`, inside the room only
                // for 14 digits before the point.
                if (offset > 14) return 0;
                out[0] = first;
                put16(out + 1, digits);
                out[offset] = '.';
                put16(out + offset + 1, _mm_shuffle_epi8(digits, lanes_from(offset - 1)));
                return ndigits + 1;
            }
            // "0." and at most 2 zeros, as the first digit's exponent is at least -3.
            out[0] = '0';
            out[1] = '.';
            std::memcpy(out + 2, kEightZeros, 8);
            out[2 - offset] = first;
            put16(out + 3 - offset, digits);
            return 2 - K;
        }
        case DigitLayout::kExponent: {
            out[0] = first;
            out[1] = '.';
            put16(out + 2, digits);
            return ndigits + 1 + put_exponent(out + ndigits + 1, K + ndigits - 1);
        }
        default:
            return 0;
    }
}

// Whether D15 is the answer, given the row's bounds.
static inline bool is_short_decimal(const Scaled<kKnownBits[0]> &d15, const KnownDigitsScale &s, bool power_of_two) {
    return d15.within(s.within15, power_of_two ? s.below15 : s.within15);
}

// The first test, for |d| (its bit pattern `bits`, sign cleared, finite and
// non-zero): for the nearest double to a short decimal, writes at `out` what
// Grisu2's digits laid out would give and returns the length; returns 0, having
// written nothing, for every other value. `neg` as for tarsel_emit_digits.
//
// It takes the binade's first row, whose X may lie below 10^16, where its
// multiples of 100 are decimals of 14 digits, not 15. Such a decimal inside the
// interval is the answer all the same (it is the one candidate of 15 digits or
// fewer), and the short decimals, most of the numbers of many documents, are
// told without the comparison that picks the row.
static inline int write_short_decimal(uint64_t bits, char *out, bool neg) {
    const int e = static_cast<int>(bits >> 52) - 1023;
    if (static_cast<unsigned>(e - kKnownMinExp) > static_cast<unsigned>(kKnownMaxExp - kKnownMinExp)) return 0;
    const uint64_t m = (bits & kFracMask) | kHiddenBit;
    const KnownDigitsScale &s = kKnownDigits.of[2 * static_cast<size_t>(e - kKnownMinExp)];
    const Scaled<kKnownBits[0]> d15(m, s.scale15);
    return is_short_decimal(d15, s, m == kHiddenBit) ? lay_out_short_decimal(out, d15.value, s.k, neg) : 0;
}

// The other tests, on the decimal's own row, for what write_short_decimal
// leaves; the same contract. They need many registers, so they run out of line
// (see grisu2_layout).
static inline int write_long_decimal(uint64_t bits, char *out, bool neg) {
    const int e = static_cast<int>(bits >> 52) - 1023;
    if (static_cast<unsigned>(e - kKnownMinExp) > static_cast<unsigned>(kKnownMaxExp - kKnownMinExp)) return 0;
    const uint64_t m = (bits & kFracMask) | kHiddenBit;
    const bool power_of_two = m == kHiddenBit;
    const size_t row = 2 * static_cast<size_t>(e - kKnownMinExp) + (m < kKnownDigits.ten_to_16_at[e - kKnownMinExp]);
    const KnownDigitsScale &s = kKnownDigits.of[row];
    const KnownDigitsLongScale &l = kKnownDigits.long_of[row];
    const Scaled<kKnownBits[0]> d15(m, s.scale15);
    // The 15-digit test again: on the second row its 15 digits may be a decimal
    // that the first row's 14 missed. (Testing it only there, the row's parity
    // becomes a branch that mispredicts on documents mixing the two rows.)
    if (is_short_decimal(d15, s, power_of_two)) return lay_out_short_decimal(out, d15.value, s.k, neg);
    if (!d15.beyond(l.beyond15) || power_of_two || e < kLongMinExp) return 0;
    const Scaled<kKnownBits[1]> d16(m, l.scale16);
    const Scaled<kKnownBits[2]> d17(m, l.scale17);
    // Whether a number needs 16 digits or 17 is a coin toss from number to
    // number: the choice is a selection, not a branch.
    const bool take16 = d16.within(l.near16);
    const bool take17 = d16.beyond(l.beyond16) & d17.within(l.near17);
    const uint64_t decimal = d17.value ^ ((d17.value ^ (d16.value * 10)) & mask_of(take16));
    // Rounded up to 10^17, it is left to Grisu2.
    if (!(take16 | take17) || decimal >= kTenTo17) return 0;
    return lay_out_long_decimal(out, decimal, 17 - take16, s.k, neg);
}

// tarsel_fpconv_dtoa past the short decimals: `out` follows the sign, if any
// (str_len bytes at dest).
[[gnu::noinline]] static int grisu2_layout(double d, char *out, int str_len, bool neg) {
    // Grisu2's digits, laid out as tarsel_emit_digits lays them out, but
    // generated in place: copying them from a buffer reads back digits just
    // stored one or two at a time, which stalls every number until the stores
    // are done. A first digit of exponent -1 to -3 always goes after "0." and
    // as many zeros as that takes, whatever the digit count; any other number
    // gets one free byte before its digits, for the point after the first ones.
    const auto after_zeros = [](int first) { return first >= -3 && first <= -1; };
    const auto place = [out, after_zeros](int first) {
        if (!after_zeros(first)) return out + 1;
        std::memcpy(out, "0.00", 4);
        return out + 1 - first;
    };
    int K = 0;
    const int ndigits = grisu2_at(d, place, &K);
    if (after_zeros(K + ndigits - 1)) return str_len + 2 - K;
    return str_len + lay_out_shifted_digits(out, ndigits, K, neg);
}

// tarsel_fpconv_dtoa past the short decimals, as grisu2_layout: the longer
// decimals whose digits are known in advance, then Grisu2. Out of line, so that
// the registers the longer decimals need are saved only for them.
[[gnu::noinline]] static int write_past_short_decimal(double d, char *out, int str_len, bool neg) {
    if (const int n = write_long_decimal(tarsel_get_dbits(d) & ~kSignBit, out, neg)) return str_len + n;
    return grisu2_layout(d, out, str_len, neg);
}
}  // namespace tarsel_detail

// Writes `d` at `dest` through Grisu2 (where its digits are known in advance,
// the same text by the shortcut above); NaN and the infinities, which JSON
// cannot hold, become "null" whatever their sign. Returns the length, at most
// 24; `dest` needs room for 32 bytes (see tarsel_emit_digits). Grisu2 proper is
// a function of its own, so that the shortcut runs without saving the registers
// it needs.
[[gnu::noinline]] static inline int tarsel_fpconv_dtoa(double d, char *dest) {
    using namespace tarsel_detail;
    const uint64_t bits = tarsel_get_dbits(d);
    if ((bits & kExpMask) == kExpMask) {
        std::memcpy(dest, "null", 4);
        return 4;
    }
    int str_len = 0;
    bool neg = false;
    if (bits & kSignBit) {
        dest[0] = '-';
        str_len = 1;
        neg = true;
    }
    if (d == 0.0) {
        dest[str_len] = '0';
        return str_len + 1;
    }
    char *const out = dest + str_len;
    if (const int n = write_short_decimal(bits & ~kSignBit, out, neg)) return str_len + n;
    return write_past_short_decimal(d, out, str_len, neg);
}

// Writes a number node's value at `dest` (room for 32 bytes) as serialisation
// does: negative zero as "-0", integral values up to 2^53 - 1 in magnitude as
// exact integers, everything else through Grisu2. Returns the length.
static inline int tarsel_write_number(double d, char *dest) {
    using namespace tarsel_detail;
    if (tarsel_get_dbits(d) == kSignBit) {
        dest[0] = '-';
        dest[1] = '0';
        return 2;
    }
    // NaN fails both comparisons; inside the range the truncation is defined.
    if (d >= -kMaxSafeInteger && d <= kMaxSafeInteger) {
        const auto i = static_cast<int64_t>(d);
        if (static_cast<double>(i) == d) return tarsel_write_i64(dest, i);
    }
    return tarsel_fpconv_dtoa(d, dest);
}

/* ==========================================================================
 * Value serialisation
 * ========================================================================== */

namespace tarsel_detail {
// A line feed and `pad` (0 to 64) spaces at `out`, which needs room for 65
// bytes: the line feed and two stores of 32 spaces, of which `pad` are kept.
// Returns the end of the padding.
static inline char *put_line(char *out, int pad) {
    out[0] = '\n';
    const __m256i blanks = load_lanes(kLanesBlank);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 1), blanks);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 33), blanks);
    return out + 1 + pad;
}
}  // namespace tarsel_detail

namespace tarsel_detail {
// indent x level, clamped to INT_MAX: a huge indentation then simply runs out of
// memory instead of overflowing.
static inline int padding(int indent, int level) {
    const long long wide = static_cast<long long>(indent) * level;
    return wide > INT_MAX ? INT_MAX : static_cast<int>(wide);
}

// `count` spaces (none when it is not positive), up to 64 per append.
static inline void append_spaces(tarsel_strbuf_t *sb, int count) {
    // Once the buffer has failed every append is dropped, so stop copying.
    while (count > 0 && !sb->oom) {
        const int n = count < 64 ? count : 64;
        tarsel_strbuf_append(sb, spaces, static_cast<size_t>(n));
        count -= n;
    }
}
}  // namespace tarsel_detail

// A line feed and indent x level spaces (see padding), up to 64 per append.
static inline void tarsel_strbuf_indent(tarsel_strbuf_t *sb, int indent, int level) {
    const int count = tarsel_detail::padding(indent, level);
    if (count <= 64 && tarsel_strbuf_has_room(sb, 1 + 64)) {
        // The usual case in one go; the spaces stored beyond the length lie
        // inside the block.
        char *const out = sb->buf + sb->len;
        sb->len += static_cast<size_t>(tarsel_detail::put_line(out, count > 0 ? count : 0) - out);
        return;
    }
    tarsel_strbuf_append_c(sb, '\n');
    tarsel_detail::append_spaces(sb, count);
}

namespace tarsel_detail {
// Writes a number node's value, in place when the widest form fits without
// growth, else through a scratch array and one append, which grows the buffer
// exactly as usual.
static inline void append_number(tarsel_strbuf_t *sb, double d) {
    if (tarsel_strbuf_has_room(sb, 32)) {
        sb->len += static_cast<size_t>(tarsel_write_number(d, sb->buf + sb->len));
        return;
    }
    char tmp[32];
    const int n = tarsel_write_number(d, tmp);
    tarsel_strbuf_append(sb, tmp, static_cast<size_t>(n));
}

// Marks the output as failed: the node links lead outside the node array, so
// whatever was written could not be the document.
static inline void fail_broken_link(tarsel_strbuf_t *sb) {
    sb->oom = true;
}

// What the walk needs of one write, read once.
struct NodeWriter {
    tarsel_strbuf_t *sb;
    const tarsel_node_t *nodes;
    size_t count;
    int indent;
    // Strings starting at one of the wide_count addresses from wide_lo on lie in
    // the source text with at least 32 of its bytes from their start, so 32 bytes
    // may be read there whatever their length (see quote_wide_clean). One
    // unsigned comparison tests an address: at - wide_lo < wide_count.
    uintptr_t wide_lo;
    uintptr_t wide_count;
};

// NodeWriter::wide_lo and wide_count for a document's source text.
static inline void wide_read_range(const tarsel_doc_t *doc, uintptr_t *lo, uintptr_t *count) {
    *lo = 0;
    *count = 0;
    if (!doc->original_json || doc->json_len < 32) return;
    *lo = reinterpret_cast<uintptr_t>(doc->original_json);
    *count = doc->json_len - 31;
}

// A string of `len` bytes at `str`, from which 32 bytes may be read: when it has
// at most 32 bytes and none needs escaping, stores it quoted at `out` (34 bytes
// of room, 37 with a key's close; the bytes after the close are left as they
// fall) and returns true; a longer string returns false, as the bit scan below
// finds a flag within its first 33 lanes. One 32-byte test and store whatever
// the length, the test's lanes beyond the string ignored; the bytes kept are
// exactly those quote_short_clean keeps, and for the empty string just the
// quotation marks.
template <Close kClose>
static inline bool quote_wide_clean(char *out, const char *str, uint32_t len) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(str));
    // Clean when the first flagged lane lies past the string: a bit scan, where a
    // mask of the low len lanes would need a shift by a variable amount (several
    // micro-operations without BMI2).
    if (static_cast<uint32_t>(__builtin_ctzll(escape_lanes(b) | (uint64_t{1} << 32))) < len) return false;
    out[0] = '"';
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 1), b);
    put_close<kClose>(out + len + 1);
    return true;
}

// quote_wide_clean when the string allows the wide read, else quote_short_clean
// for 1 to 32 bytes; false, with nothing written that counts, otherwise. The
// wide test itself refuses strings over 32 bytes, so only the other path asks
// for the length.
// Strings are met in the order of the source text, so the text a little ahead is
// asked for meanwhile: a hint, which cannot fault. On documents of many short
// keys and strings (citm_catalog.json, twitter.json) it measured 2% faster, about
// the same for distances from 512 to 2048 bytes.
template <Close kClose>
static inline bool quote_clean(const NodeWriter &w, char *out, const char *str, uint32_t len) {
    const auto at = reinterpret_cast<uintptr_t>(str);
    _mm_prefetch(str + 1024, _MM_HINT_T0);
    if (at - w.wide_lo < w.wide_count) return quote_wide_clean<kClose>(out, str, len);
    return len - 1 < 32 && quote_short_clean<kClose>(out, str, len);
}

// `loaded`, a node index that the walk has just read and that usually equals
// `guess`, an index it has at hand. When they are equal the guess is returned,
// so that what the walk loads next need not wait for this load (the branch is
// predicted, and the empty asm statement keeps the compiler from returning the
// loaded copy). The walk's uses of it made compact writing of twitter.json 10%
// faster, citm_catalog.json 9%.
static inline uint32_t predicted_index(uint32_t loaded, uint32_t guess) {
    if (__builtin_expect(loaded == guess, 1)) {
        asm volatile("" : "+r"(guess));
        return guess;
    }
    return loaded;
}

// `link`, read from node `idx`. In a document as parsed, a key's value, a
// scalar's next sibling and a container's first child are all the very next
// slot.
static inline uint32_t link_from(uint32_t link, uint32_t idx) {
    return predicted_index(link, idx + 1);
}

// Writes a null, bool, number or string node; false for a container.
static inline bool write_scalar(tarsel_strbuf_t *sb, const tarsel_node_t *node) {
    switch (tarsel_node_type(node)) {
        case TARSEL_NULL:
            tarsel_strbuf_append(sb, "null", 4);
            return true;
        case TARSEL_BOOL:
            if (node->val.b) {
                tarsel_strbuf_append(sb, "true", 4);
            } else {
                tarsel_strbuf_append(sb, "false", 5);
            }
            return true;
        case TARSEL_NUMBER:
            append_number(sb, node->val.f64);
            return true;
        case TARSEL_STRING:
            tarsel_stringify_string(sb, node->val.str, tarsel_node_length(node));
            return true;
        case TARSEL_ARRAY:
        case TARSEL_OBJECT:
            return false;
        default:
            return true;  // an unknown type writes nothing
    }
}

// Unchecked writers for the fast path of write_node: each stores at `out`, which
// the caller has made sure lies well inside the block, and advances it.

// A number as tarsel_write_number writes it. Magnitudes below 2^32, most
// numbers of many documents, are written here in line, without that call and its
// wider tests: whole ones as a sign and digits (negative zero too, as "-0"), the
// others straight through tarsel_fpconv_dtoa. As bits, the magnitudes below 2^32
// are exactly those below 2^32's bits (the infinities and NaN lie above).
[[gnu::always_inline]] static inline void put_number(char *&out, double d) {
    constexpr uint64_t kTwoTo32Bits = 0x41F0000000000000ull;
    const uint64_t bits = tarsel_get_dbits(d);
    const double mag = std::fabs(d);
    // The low 32 bits of the truncated magnitude read back as the magnitude
    // exactly when it is whole and below 2^32 (the conversion of one beyond
    // 2^63, or of NaN, gives a value whose low bits are zero).
    const auto u = static_cast<uint32_t>(_mm_cvttsd_si64(_mm_set_sd(mag)));
    if (static_cast<double>(u) != mag) {
        if ((bits & ~kSignBit) >= kTwoTo32Bits) {
            out += tarsel_write_number(d, out);
        } else {
            out += tarsel_fpconv_dtoa(d, out);
        }
        return;
    }
    *out = '-';
    out = write_u32(out + (bits >> 63), u);
}

// What goes before an entry's value: in indented mode the line feed and `pad`
// (at most 64) spaces, and for a member its key, colon and (indented) space.
// False when the key needs escaping or is longer than 32 bytes (or, outside the
// source text, empty); nothing counts then.
template <bool kIndented>
static inline bool put_prefix(const NodeWriter &w, char *&out, int pad, const tarsel_node_t *key) {
    char *p = out;
    if (kIndented) p = tarsel_detail::put_line(p, pad);
    if (key) {
        const uint32_t klen = tarsel_node_length(key);
        if (!quote_clean<Close::kKey>(w, p, key->val.str, klen)) return false;
        p += klen + (kIndented ? 4 : 3);
    }
    out = p;
    return true;
}

// A null, bool, number, string of at most 32 clean bytes, or an empty array or
// object. False for anything else; nothing counts then.
[[gnu::always_inline]] static inline bool put_scalar(const NodeWriter &w, char *&out, const tarsel_node_t *node) {
    // Numbers, the commonest scalar, are tested first: the other cases then
    // compile to a few comparisons instead of an indirect jump through a table,
    // which took 3-5% more instructions per write on string-heavy documents.
    if (tarsel_node_type(node) == TARSEL_NUMBER) {
        put_number(out, node->val.f64);
        return true;
    }
    switch (tarsel_node_type(node)) {
        case TARSEL_NULL:
            std::memcpy(out, "null", 4);
            out += 4;
            return true;
        case TARSEL_BOOL:
            if (node->val.b) {
                std::memcpy(out, "true", 4);
                out += 4;
            } else {
                std::memcpy(out, "false", 5);
                out += 5;
            }
            return true;
        case TARSEL_STRING: {
            const uint32_t len = tarsel_node_length(node);
            if (len == 0) {
                std::memcpy(out, "\"\"", 2);
                out += 2;
                return true;
            }
            if (!quote_clean<Close::kString>(w, out, node->val.str, len)) return false;
            out += len + 2;
            return true;
        }
        case TARSEL_ARRAY:
        case TARSEL_OBJECT:
            // Only empty ones: "[]" or "{}", in indented mode too.
            if (tarsel_node_length(node) != 0) return false;
            std::memcpy(out, &"[]{}"[2 * (tarsel_node_type(node) - TARSEL_ARRAY)], 2);
            out += 2;
            return true;
        default:
            return false;
    }
}

// Room the fast path needs: line feed, 64 spaces, a 32-byte key with quotes,
// colon and space, a value of at most 34 bytes (a 32-byte string with its
// quotes; numbers take at most 32) and the comma after it.
inline constexpr size_t kEntryRoom = 1 + 64 + 34 + 2 + 34 + 1;

// What goes before an element or member value, through the appends one by one.
template <bool kIndented>
static inline void write_prefix(tarsel_strbuf_t *sb, int indent, int level, const tarsel_node_t *key) {
    if (kIndented) tarsel_strbuf_indent(sb, indent, level);
    if (!key) return;
    // The key is written as a string whatever its node's type says.
    tarsel_stringify_string(sb, key->val.str, tarsel_node_length(key));
    tarsel_strbuf_append_c(sb, ':');
    if (kIndented) tarsel_strbuf_append_c(sb, ' ');
}

// The node `idx` (inside the node array) at `level` (below the cut-off).
//
// The walk keeps its own stack of open containers instead of recursing, so
// entering and leaving a container costs a few stores, and the buffer's fields
// stay in locals across all of it: stores into the text could alias them, so
// each entry would otherwise reload the length the entry before it just stored.
// They go back before, and are read again after, every call that touches the
// buffer, and before every return. A container below the cut-off has at most
// kMaxWriteDepth - 1 open containers above it, so the stack cannot overflow.
//
// Each entry (line, key, scalar value, comma) is first tried as one unchecked
// store sequence, when the block has room for the largest such entry: no append
// of the entry could then grow the buffer, so the text and the growth are those
// of the appends one by one, which every other entry takes.
//
// Every entry is followed by a comma, and a container's closing bracket (in
// indented mode, its line feed) replaces the last one, so that no entry asks
// whether it is the first. The appends are those of a comma before every entry
// but the first and of the closing line and bracket: the same sizes in the same
// order, so the growth is the same too.
//
// In indented mode the fast path's tests carry a hint that they pass, so that an
// entry written in place runs straight through (measured 5% faster there); the
// compact walk is laid out best without them.
//
// The walk was arranged by measurement around its own hints, and a
// profile-guided build (see CMakeLists.txt) compiles it without the trained
// branch weights: with them it took 5% more instructions on citm_catalog.json and
// wrote it 3-5% slower. GCC notes the walk's missing counts when it builds the
// callers ("Missing counts for called function"); that is this choice. The
// helpers it inlines keep their counts.
#if defined(__GNUC__) && !defined(__clang__)
#define TARSEL_UNPROFILED [[gnu::optimize("no-branch-probabilities")]]
#else
#define TARSEL_UNPROFILED
#endif
#define TARSEL_INDENTED_LIKELY(c) (kIndented ? __builtin_expect(!!(c), 1) : !!(c))
template <bool kIndented>
TARSEL_UNPROFILED static void write_node(const NodeWriter &writer, uint32_t idx, int level) {
    // A copy of its own: the text's stores (char, which may alias anything)
    // would otherwise make every use of a field read it again through the
    // reference.
    const NodeWriter w = writer;
    tarsel_strbuf_t *sb = w.sb;
    const tarsel_node_t *nodes = w.nodes;
    const tarsel_node_t *root = &nodes[idx];
    if (write_scalar(sb, root)) return;
    if (tarsel_node_length(root) == 0) {
        tarsel_strbuf_append(sb, tarsel_node_type(root) == TARSEL_OBJECT ? "{}" : "[]", 2);
        return;
    }
    // The stack of containers whose entries are not all written yet: the node
    // of each one's next entry (the key, in an object), the entries it has
    // still to write, and its kind as its closing bracket. Three arrays rather
    // than one of records, whose stores the compiler would assemble in vector
    // registers on every entry.
    uint32_t stack_next[kMaxWriteDepth];
    uint32_t stack_left[kMaxWriteDepth];
    char stack_closer[kMaxWriteDepth];
    // Open containers besides the current one, whose entries are at level
    // first_level + depth.
    int depth = 0;
    const int first_level = level + 1;
    // The current container, its kind told by its closing bracket (the
    // opening one's successor but one, for both kinds).
    char closer = tarsel_node_type(root) == TARSEL_OBJECT ? '}' : ']';
    const auto object = [&] { return closer == '}'; };
    uint32_t curr = root->val.first_child;
    uint32_t left = tarsel_node_length(root);
    tarsel_strbuf_append_c(sb, closer - 2);
    // After a refused growth nothing more is kept, so the walk stops at once:
    // a document whose containers hold themselves more than once would
    // otherwise be walked for an astronomical time below the depth cut-off. The
    // flag can only change in the calls that touch the buffer, so it is tested
    // after them.
    if (sb->oom) return;
    // The end of the text, and the address below which it leaves more than
    // kEntryRoom bytes of its block (0 when the block is no larger than that).
    char *pos;
    uintptr_t block_room_end;
    // Entries may take the in-place path while depth <= fast_depth: above the
    // cut-off (whose entries are written as null), and in indented mode (where
    // w.indent > 0) with a padding of at most 64 spaces, `pad`. Both tests are
    // one: an entry is stored in place while pos < room_end, which is
    // block_room_end at such a depth and 0 below it.
    const int last_fast_level = kIndented ? std::min(kMaxWriteDepth - 1, 64 / w.indent) : kMaxWriteDepth - 1;
    const int fast_depth = last_fast_level - first_level;
    int pad = 0;
    uintptr_t room_end;
    const auto set_level = [&] {
        const bool fast = depth <= fast_depth;
        if (kIndented) pad = fast ? w.indent * (first_level + depth) : 0;
        room_end = fast ? block_room_end : 0;
    };
    const auto store_len = [&] { sb->len = static_cast<size_t>(pos - sb->buf); };
    const auto reload = [&] {
        pos = sb->buf + sb->len;
        block_room_end = sb->cap > kEntryRoom ? reinterpret_cast<uintptr_t>(sb->buf) + (sb->cap - kEntryRoom) : 0;
        set_level();
    };
    reload();
    const auto in_place = [&] { return reinterpret_cast<uintptr_t>(pos) < room_end; };
    // A step of the depth by one. In compact mode only the step across
    // fast_depth changes room_end: one comparison instead of the whole setting,
    // and a jump that is nearly never taken rather than a conditional move (the
    // empty asm statement keeps the compiler from making one): citm 1.5% faster.
    const auto deeper = [&] {
        depth++;
        if (kIndented) {
            set_level();
        } else if (__builtin_expect(depth == fast_depth + 1, 0)) {
            asm volatile("");
            room_end = 0;
        }
    };
    const auto shallower = [&] {
        depth--;
        if (kIndented) {
            set_level();
        } else if (__builtin_expect(depth == fast_depth, 0)) {
            asm volatile("");
            room_end = block_room_end;
        }
    };
    // The non-empty container `value` becomes the current one; the current one
    // waits on the stack.
    const auto enter = [&](const tarsel_node_t *value, uint32_t value_idx, bool is_object) {
        stack_next[depth] = curr;
        stack_left[depth] = left;
        stack_closer[depth] = closer;
        deeper();
        closer = is_object ? '}' : ']';
        curr = link_from(value->val.first_child, value_idx);
        left = tarsel_node_length(value);
    };
    for (;;) {
        if (left == 0) {
            // The container is complete (it has entries: empty ones are
            // written whole): its closing line and bracket in place of the
            // last comma, then the comma after it as an entry of the one
            // holding it. With room for an entry neither append could grow
            // the buffer, so they are stores in place, as for the entries.
            if (in_place()) {
                char *out = pos - 1;
                if (kIndented) out = put_line(out, pad - w.indent);
                *out++ = closer;
                pos = out;
                if (depth == 0) return store_len();
                *pos++ = ',';
            } else {
                store_len();
                if (kIndented) {
                    sb->buf[sb->len - 1] = '\n';
                    append_spaces(sb, padding(w.indent, first_level + depth - 1));
                    tarsel_strbuf_append_c(sb, closer);
                } else {
                    sb->buf[sb->len - 1] = closer;
                }
                if (depth == 0) return;
                tarsel_strbuf_append_c(sb, ',');
                if (sb->oom) return;
                reload();
            }
            shallower();
            // The entry after the container is where the link of its last
            // entry leads, in a document as parsed (the last entry links to the
            // node after it, as every value does).
            curr = predicted_index(stack_next[depth], curr);
            left = stack_left[depth];
            closer = stack_closer[depth];
            continue;
        }
        // A run of numbers in an array, the common case of number-heavy
        // documents, in a loop of its own: each element is an entry of the fast
        // path below with neither key nor other type to consider. Anything else
        // leaves the run to that path, and an array whose next element is no
        // number (as in an array of objects) does not enter it.
        if (!object() && curr < w.count && tarsel_node_type(&nodes[curr]) == TARSEL_NUMBER) {
            while (left != 0 && curr < w.count && in_place()) {
                const tarsel_node_t *value = &nodes[curr];
                if (tarsel_node_type(value) != TARSEL_NUMBER) break;
                char *out = pos;
                put_prefix<kIndented>(w, out, pad, nullptr);  // without a key it cannot fail
                put_number(out, value->val.f64);
                *out = ',';
                pos = out + 1;
                curr = link_from(value->next_sibling, curr);
                left--;
            }
            if (left == 0) continue;
        }
        // The entry's nodes. A member whose value is the node after its key, as
        // in a parsed document, needs one bound for both, and the value's slot is
        // the one after the key's.
        const tarsel_node_t *key = nullptr;
        const tarsel_node_t *value;
        uint32_t value_idx;
        if (object() && size_t{curr} + 1 < w.count && nodes[curr].next_sibling == curr + 1) [[likely]] {
            key = &nodes[curr];
            value = key + 1;
            value_idx = curr + 1;
        } else {
            if (__builtin_expect(curr >= w.count, 0)) {
                store_len();
                return fail_broken_link(sb);
            }
            value_idx = curr;
            if (object()) {
                key = &nodes[curr];
                value_idx = key->next_sibling;
                if (__builtin_expect(value_idx >= w.count, 0)) {
                    store_len();
                    return fail_broken_link(sb);
                }
            }
            value = &nodes[value_idx];
        }
        left--;
        if (TARSEL_INDENTED_LIKELY(in_place())) {
            char *out = pos;
            if (TARSEL_INDENTED_LIKELY(put_prefix<kIndented>(w, out, pad, key))) {
                if (TARSEL_INDENTED_LIKELY(put_scalar(w, out, value))) {
                    *out = ',';
                    pos = out + 1;
                    curr = link_from(value->next_sibling, value_idx);
                    continue;
                }
                curr = value->next_sibling;
                const tarsel_type_t type = tarsel_node_type(value);
                if (type == TARSEL_ARRAY || type == TARSEL_OBJECT) {
                    // Not empty (put_scalar writes those): its opening bracket
                    // in place too, and it becomes the current container.
                    const bool is_object = type == TARSEL_OBJECT;
                    *out++ = is_object ? '{' : '[';
                    pos = out;
                    enter(value, value_idx, is_object);
                    continue;
                }
                // A string longer than 32 bytes: tested and copied in place
                // when the block (which ends at room_end + kEntryRoom here) has
                // room for it whole (no append of it could grow the buffer
                // then); clean, it is done.
                const uint32_t slen = tarsel_node_length(value);
                if (type == TARSEL_STRING && slen > 32) {
                    if (size_t{slen} + 3 < room_end + kEntryRoom - reinterpret_cast<uintptr_t>(out) &&
                        quote_long_clean(out, value->val.str, slen) == slen) {
                        out[slen + 2] = ',';
                        pos = out + slen + 3;
                        continue;
                    }
                }
                // A long or escaped string: the separator and key are done, the
                // value goes the usual way.
                pos = out;
                store_len();
            } else {
                curr = value->next_sibling;
                store_len();
                write_prefix<kIndented>(sb, w.indent, first_level + depth, key);
            }
        } else {
            curr = value->next_sibling;
            store_len();
            write_prefix<kIndented>(sb, w.indent, first_level + depth, key);
        }
        // The value by the appends, and the comma after it; a container's comma
        // follows its closing bracket.
        const tarsel_type_t type = tarsel_node_type(value);
        if (first_level + depth >= kMaxWriteDepth) {
            tarsel_strbuf_append(sb, "null", 4);
            tarsel_strbuf_append_c(sb, ',');
        } else if (type != TARSEL_ARRAY && type != TARSEL_OBJECT) {
            write_scalar(sb, value);
            tarsel_strbuf_append_c(sb, ',');
        } else if (tarsel_node_length(value) == 0) {
            tarsel_strbuf_append(sb, type == TARSEL_OBJECT ? "{}" : "[]", 2);
            tarsel_strbuf_append_c(sb, ',');
        } else {
            // Open it and make it the current container.
            tarsel_strbuf_append_c(sb, type == TARSEL_OBJECT ? '{' : '[');
            enter(value, value_idx, type == TARSEL_OBJECT);
        }
        if (sb->oom) return;
        reload();
    }
}
#undef TARSEL_INDENTED_LIKELY
#undef TARSEL_UNPROFILED
}  // namespace tarsel_detail

// Writes the value `val` at nesting `level` (the written root is level 0);
// `indent` > 0 indents by that many spaces per level. A value 1000 levels down is
// written as null, which bounds the walk's stack of open containers. Members are
// written in stored order. Links that leave the node array fail the whole write
// (see fail_broken_link) rather than read outside it.
static inline void tarsel_stringify_node(tarsel_strbuf_t *sb, tarsel_val_t val, int indent, int level) {
    using namespace tarsel_detail;
    if (!val.doc) return;
    if (level >= kMaxWriteDepth) {
        tarsel_strbuf_append(sb, "null", 4);
        return;
    }
    if (val.node_idx >= val.doc->node_count) return fail_broken_link(sb);
    NodeWriter w{sb, val.doc->nodes, val.doc->node_count, indent, 0, 0};
    wide_read_range(val.doc, &w.wide_lo, &w.wide_count);
    if (indent > 0) {
        write_node<true>(w, val.node_idx, level);
    } else {
        write_node<false>(w, val.node_idx, level);
    }
}

#ifdef TARSEL_IMPLEMENTATION
extern "C" {

TARSEL_API char *tarsel_stringify_val_format_sized(tarsel_val_t v, int indent_spaces, size_t *out_len) {
    if (out_len) *out_len = 0;
    if (!v.doc) return nullptr;
    tarsel_doc_t *doc = v.doc;
    // Sized from the source text (or 16 bytes a node) so that a typical document
    // is written without regrowth; indentation adds about half.
    size_t initial_cap = doc->json_len ? doc->json_len : doc->node_count * 16;
    if (indent_spaces > 0) initial_cap += initial_cap / 2;
    if (initial_cap < tarsel_detail::kFirstOutputBlock) initial_cap = tarsel_detail::kFirstOutputBlock;

    tarsel_strbuf_t sb;
    sb.buf = static_cast<char *>(tarsel_malloc(&doc->alloc, initial_cap));
    if (!sb.buf) return nullptr;
    sb.len = 0;
    sb.cap = initial_cap;
    sb.alloc = &doc->alloc;
    sb.oom = false;

    tarsel_stringify_node(&sb, v, indent_spaces, 0);
    tarsel_strbuf_append_c(&sb, '\0');
    if (sb.oom) {
        tarsel_free(&doc->alloc, sb.buf);
        return nullptr;
    }
    if (out_len) *out_len = sb.len - 1;
    return sb.buf;
}

TARSEL_API char *tarsel_stringify_val_format(tarsel_val_t v, int indent_spaces) {
    return tarsel_stringify_val_format_sized(v, indent_spaces, nullptr);
}

TARSEL_API char *tarsel_stringify_val(tarsel_val_t v) {
    return tarsel_stringify_val_format(v, 0);
}

TARSEL_API char *tarsel_stringify_format_sized(const tarsel_doc_t *doc, int indent_spaces, size_t *out_len) {
    if (!doc || !doc->is_valid) {
        if (out_len) *out_len = 0;
        return nullptr;
    }
    return tarsel_stringify_val_format_sized(doc->root, indent_spaces, out_len);
}

TARSEL_API char *tarsel_stringify_format(const tarsel_doc_t *doc, int indent_spaces) {
    return tarsel_stringify_format_sized(doc, indent_spaces, nullptr);
}

TARSEL_API char *tarsel_stringify(const tarsel_doc_t *doc) {
    return tarsel_stringify_format(doc, 0);
}

TARSEL_API bool tarsel_write_file_format(const char *path, const tarsel_doc_t *doc, int indent_spaces) {
    if (!path || !doc) return false;
    // The text is complete before the file is opened, so a document that cannot
    // be written leaves the file system untouched.
    size_t len;
    char *json_str = tarsel_stringify_format_sized(doc, indent_spaces, &len);
    if (!json_str) return false;
    std::FILE *f = std::fopen(path, "wb");
    if (!f) {
        tarsel_free(&doc->alloc, json_str);
        return false;
    }
    const size_t written = std::fwrite(json_str, 1, len, f);
    // A short text sits in the stream's buffer until the close writes it out, so
    // a full disk often shows only there; a failed close is a failed write.
    const bool closed = std::fclose(f) == 0;
    tarsel_free(&doc->alloc, json_str);
    return written == len && closed;
}

TARSEL_API bool tarsel_write_file(const char *path, const tarsel_doc_t *doc) {
    return tarsel_write_file_format(path, doc, 0);
}

}  // extern "C"
#endif  // TARSEL_IMPLEMENTATION

#endif  // TARSEL_WRITER_H
