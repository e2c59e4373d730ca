// Serialisation: output buffer, string escaping, number formatting, compact and
// indented writing, file output.
//
// Every write builds its text in one growable tarsel_strbuf_t. Appends never report
// failure on the spot: the first refused growth sets the sticky `oom` flag, every
// later append is dropped, and the caller checks the flag once at the end.
#ifndef TARSEL_WRITER_H
#define TARSEL_WRITER_H

#include <immintrin.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tarsel.h"
#include "tarsel_arena.h"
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

static inline uint64_t load_word(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Non-zero exactly when one of the 8 bytes of `w` is below 0x20, a quotation mark
// or a backslash. Each subtraction sets a byte's top bit for a byte that matched;
// a borrow can only set bits above a byte that already matched, so a clean word
// always gives zero, and which bits are set beyond that does not matter.
static inline uint64_t word_needs_escape(uint64_t w) {
    const uint64_t low_chars = (w - 0x20 * kOnes) & ~w;
    const uint64_t x1 = w ^ (0x22 * kOnes);
    const uint64_t quote_chars = (x1 - kOnes) & ~x1;
    const uint64_t x2 = w ^ (0x5C * kOnes);
    const uint64_t slash_chars = (x2 - kOnes) & ~x2;
    return (low_chars | quote_chars | slash_chars) & kHighBits;
}

// Byte-exact vector form of the same test on 32 bytes: max(b, 0x1F) == 0x1F
// holds exactly for b <= 0x1F as unsigned bytes.
static inline bool block_needs_escape(const char *p) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i low = _mm256_cmpeq_epi8(_mm256_max_epu8(b, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F));
    const __m256i quote = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('"'));
    const __m256i slash = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\'));
    const __m256i any = _mm256_or_si256(low, _mm256_or_si256(quote, slash));
    return !_mm256_testz_si256(any, any);
}

// Whether any of the `len` bytes at `str` needs escaping. Words of 8 bytes (or
// blocks of 32) are tested at once; the last partial word or block is tested as an
// overlapping load ending at the last byte, which reads only bytes of the string
// and gives the same answer as testing the leftover bytes one by one.
static inline bool needs_escape(const char *str, size_t len) {
    if (len >= 32) {
        size_t i = 0;
        for (; i + 32 <= len; i += 32) {
            if (block_needs_escape(str + i)) return true;
        }
        return i < len && block_needs_escape(str + len - 32);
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

// Appends the escape sequence of one flagged byte, as one unit.
static inline void append_escape(tarsel_strbuf_t *sb, unsigned char c) {
    char esc[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
    switch (c) {
        case '"':
        case '\\':
            break;
        case '\b':
            esc[1] = 'b';
            break;
        case '\f':
            esc[1] = 'f';
            break;
        case '\n':
            esc[1] = 'n';
            break;
        case '\r':
            esc[1] = 'r';
            break;
        case '\t':
            esc[1] = 't';
            break;
        default:
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = hex_chars[c >> 4];
            esc[5] = hex_chars[c & 0x0F];
            tarsel_strbuf_append(sb, esc, 6);
            return;
    }
    tarsel_strbuf_append(sb, esc, 2);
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

// Appends `len` bytes (any bytes, NUL included) as a quoted JSON string. Only the
// bytes flagged in tarsel_need_escape change; UTF-8 is neither checked nor
// re-encoded. A clean string, the common case, costs one scan and one copy.
static inline void tarsel_stringify_string(tarsel_strbuf_t *sb, const char *str, size_t len) {
    using namespace tarsel_detail;
    if (len == 0) {
        tarsel_strbuf_append_c(sb, '"');
        tarsel_strbuf_append_c(sb, '"');
        return;
    }
    if (!needs_escape(str, len)) {
        // Both quotes and the bytes fit without growth: write them in place.
        if (len < SIZE_MAX - 2 && tarsel_strbuf_has_room(sb, len + 2)) {
            char *out = sb->buf + sb->len;
            out[0] = '"';
            std::memcpy(out + 1, str, len);
            out[len + 1] = '"';
            sb->len += len + 2;
            return;
        }
        tarsel_strbuf_append_c(sb, '"');
        tarsel_strbuf_append(sb, str, len);
        tarsel_strbuf_append_c(sb, '"');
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
}  // namespace tarsel_detail

// Writes `val` in decimal (no leading zeros, no plus sign) at `buf`; returns the
// byte count, at most 20. Two digits per division by 100.
static inline int tarsel_write_i64(char *buf, int64_t val) {
    if (val == 0) {
        buf[0] = '0';
        return 1;
    }
    int sign = 0;
    uint64_t mag = static_cast<uint64_t>(val);
    if (val < 0) {
        buf[0] = '-';
        sign = 1;
        mag = 0 - mag;  // unsigned, so INT64_MIN has a magnitude too
    }
    char scratch[24];
    char *p = scratch + sizeof scratch;
    while (mag >= 100) {
        const unsigned two = static_cast<unsigned>(mag % 100);
        mag /= 100;
        p -= 2;
        std::memcpy(p, tarsel_digit_table + 2 * two, 2);
    }
    if (mag >= 10) {
        p -= 2;
        std::memcpy(p, tarsel_digit_table + 2 * mag, 2);
    } else {
        *--p = static_cast<char>('0' + mag);
    }
    const int digits = static_cast<int>(scratch + sizeof scratch - p);
    std::memcpy(buf + sign, p, static_cast<size_t>(digits));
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

// The cached power that brings a value with binary exponent `exp` into the
// window; `*k` receives its decimal exponent. The first guess from log10(2) is at
// most one entry off; the clamps keep every probe inside the table.
static inline tarsel_fp_t tarsel_find_cachedpow10(int exp, int *k) {
    using namespace tarsel_detail;
    const int approx = static_cast<int>(-(exp + kCachedPowers) * one_log_ten);
    int idx = (approx - kFirstCachedPower) / kCachedPowerStep;
    for (;;) {
        const int i = idx < 0 ? 0 : (idx > kCachedPowers - 1 ? kCachedPowers - 1 : idx);
        const int current = exp + tarsel_powers_ten[i].exp + 64;
        if (current < kWindowMin) {
            if (idx >= kCachedPowers - 1) {
                *k = kFirstCachedPower + kCachedPowerStep * (kCachedPowers - 1);
                return tarsel_powers_ten[kCachedPowers - 1];
            }
            idx = i + 1;
        } else if (current > kWindowMax) {
            if (idx <= 0) {
                *k = kFirstCachedPower;
                return tarsel_powers_ten[0];
            }
            idx = i - 1;
        } else {
            *k = kFirstCachedPower + kCachedPowerStep * i;
            return tarsel_powers_ten[i];
        }
    }
}

// The upper 64 bits of the 128-bit product of the significands, rounded to nearest.
static inline tarsel_fp_t tarsel_multiply(const tarsel_fp_t *a, const tarsel_fp_t *b) {
    const uint64_t lomask = 0xFFFFFFFFull;
    const uint64_t ah_bl = (a->frac >> 32) * (b->frac & lomask);
    const uint64_t al_bh = (a->frac & lomask) * (b->frac >> 32);
    const uint64_t al_bl = (a->frac & lomask) * (b->frac & lomask);
    const uint64_t ah_bh = (a->frac >> 32) * (b->frac >> 32);
    uint64_t tmp = (ah_bl & lomask) + (al_bh & lomask) + (al_bl >> 32);
    tmp += 1ull << 31;  // round
    tarsel_fp_t r;
    r.frac = ah_bh + (ah_bl >> 32) + (al_bh >> 32) + (tmp >> 32);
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

// Generates digits of the scaled upper boundary until the rest falls inside the
// interval to the lower one. The integer part (at most 32 bits, as the cached
// power put the exponent in the window) goes through ten fixed divisors.
static inline int tarsel_generate_digits(const tarsel_fp_t *fp, const tarsel_fp_t *upper, const tarsel_fp_t *lower,
                                         char *digits, int *K) {
    const uint64_t wfrac = upper->frac - fp->frac;
    uint64_t delta = upper->frac - lower->frac;
    const int s = -upper->exp;
    const uint64_t one = 1ull << s;
    auto part1 = static_cast<uint32_t>(upper->frac >> s);
    uint64_t part2 = upper->frac & (one - 1);

    int idx = 0;
    int kappa = 10;
#pragma GCC unroll 10
    for (int t = 10; t < 20; t++) {
        // Fully unrolled, every divisor is a constant and each division a multiply.
        const auto div = static_cast<uint32_t>(tarsel_tens[t]);
        const uint32_t digit = part1 / div;
        if (digit || idx) digits[idx++] = static_cast<char>('0' + digit);
        part1 -= digit * div;
        kappa--;
        const uint64_t tmp = (static_cast<uint64_t>(part1) << s) + part2;
        if (tmp <= delta) {
            *K += kappa;
            tarsel_round_digit(digits, idx, delta, tmp, static_cast<uint64_t>(div) << s, wfrac);
            return idx;
        }
    }

    const uint64_t *unit = tarsel_tens + 18;
    for (;;) {
        part2 *= 10;
        delta *= 10;
        kappa--;
        const auto digit = static_cast<unsigned>(part2 >> s);
        if (digit || idx) digits[idx++] = static_cast<char>('0' + digit);
        part2 &= one - 1;
        if (part2 < delta) {
            *K += kappa;
            tarsel_round_digit(digits, idx, delta, part2, one, wfrac * *unit);
            return idx;
        }
        if (unit != tarsel_tens) unit--;
    }
}

// Grisu2: the decimal digits of |d| (finite, non-zero) into `digits` (18 bytes),
// with `*K` the decimal exponent of the last digit. Returns the digit count. The
// digits read back as d but are not always the shortest such digits.
static inline int tarsel_grisu2(double d, char *digits, int *K) {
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
    return tarsel_generate_digits(&w, &upper, &lower, digits, K);
}

// Lays out `ndigits` digits times 10^K at `dest`: a plain integer with up to 7
// zeros appended (6 after a minus sign, so the longest form stays within 24
// bytes), fixed point for modest negative exponents, exponent notation otherwise.
// `neg` says a minus sign was already written before `dest`. Returns the length.
static inline int tarsel_emit_digits(const char *digits, int ndigits, char *dest, int K, bool neg) {
    int exp = K + ndigits - 1;
    if (exp < 0) exp = -exp;
    const int max_trailing_zeros = neg ? 6 : 7;

    if (K >= 0 && exp < ndigits + max_trailing_zeros) {
        std::memcpy(dest, digits, static_cast<size_t>(ndigits));
        std::memset(dest + ndigits, '0', static_cast<size_t>(K));
        return ndigits + K;
    }

    if (K < 0 && (K > -7 || exp < 4)) {
        const int offset = ndigits + K;
        if (offset <= 0) {
            dest[0] = '0';
            dest[1] = '.';
            std::memset(dest + 2, '0', static_cast<size_t>(-offset));
            std::memcpy(dest + 2 - offset, digits, static_cast<size_t>(ndigits));
            return 2 - K;
        }
        std::memcpy(dest, digits, static_cast<size_t>(offset));
        dest[offset] = '.';
        std::memcpy(dest + offset + 1, digits + offset, static_cast<size_t>(ndigits - offset));
        return ndigits + 1;
    }

    const int cap = 18 - (neg ? 1 : 0);
    if (ndigits > cap) ndigits = cap;
    int idx = 0;
    dest[idx++] = digits[0];
    if (ndigits > 1) {
        dest[idx++] = '.';
        std::memcpy(dest + idx, digits + 1, static_cast<size_t>(ndigits - 1));
        idx += ndigits - 1;
    }
    dest[idx++] = 'e';
    dest[idx++] = K + ndigits - 1 < 0 ? '-' : '+';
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

// Writes `d` at `dest` (room for 24 bytes) through Grisu2; NaN and the infinities,
// which JSON cannot hold, become "null" whatever their sign. Returns the length.
static inline int tarsel_fpconv_dtoa(double d, char *dest) {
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
    char digits[18];
    int K = 0;
    const int ndigits = tarsel_grisu2(d, digits, &K);
    return str_len + tarsel_emit_digits(digits, ndigits, dest + str_len, K, neg);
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
static inline void append_number(tarsel_strbuf_t *sb, double d) {
    // With room for the widest form, write in place; otherwise through a scratch
    // array and one append, which grows the buffer exactly as usual.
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
}  // namespace tarsel_detail

// A line feed and indent x level spaces, up to 64 per append. The product is
// clamped to INT_MAX: a huge indentation then simply runs out of memory instead
// of overflowing.
static inline void tarsel_strbuf_indent(tarsel_strbuf_t *sb, int indent, int level) {
    tarsel_strbuf_append_c(sb, '\n');
    const long long wide = static_cast<long long>(indent) * level;
    int count = wide > INT_MAX ? INT_MAX : static_cast<int>(wide);
    // Once the buffer has failed every append is dropped, so stop copying.
    while (count > 0 && !sb->oom) {
        const int n = count < 64 ? count : 64;
        tarsel_strbuf_append(sb, tarsel_detail::spaces, static_cast<size_t>(n));
        count -= n;
    }
}

// Writes the value `val` at nesting `level` (the written root is level 0);
// `indent` > 0 indents by that many spaces per level. A value 1000 levels down is
// written as null, which bounds the recursion. Members are written in stored
// order. Links that leave the node array fail the whole write (see
// fail_broken_link) rather than read outside it.
static inline void tarsel_stringify_node(tarsel_strbuf_t *sb, tarsel_val_t val, int indent, int level) {
    using namespace tarsel_detail;
    if (!val.doc) return;
    if (level >= kMaxWriteDepth) {
        tarsel_strbuf_append(sb, "null", 4);
        return;
    }
    const tarsel_node_t *nodes = val.doc->nodes;
    const size_t count = val.doc->node_count;
    if (val.node_idx >= count) {
        fail_broken_link(sb);
        return;
    }
    const tarsel_node_t *node = &nodes[val.node_idx];
    switch (tarsel_node_type(node)) {
        case TARSEL_NULL:
            tarsel_strbuf_append(sb, "null", 4);
            return;
        case TARSEL_BOOL:
            if (node->val.b) {
                tarsel_strbuf_append(sb, "true", 4);
            } else {
                tarsel_strbuf_append(sb, "false", 5);
            }
            return;
        case TARSEL_NUMBER:
            append_number(sb, node->val.f64);
            return;
        case TARSEL_STRING:
            tarsel_stringify_string(sb, node->val.str, tarsel_node_length(node));
            return;
        case TARSEL_ARRAY: {
            const uint32_t n = tarsel_node_length(node);
            if (n == 0) {
                tarsel_strbuf_append(sb, "[]", 2);
                return;
            }
            tarsel_strbuf_append_c(sb, '[');
            tarsel_val_t child = val;
            child.node_idx = node->val.first_child;
            for (uint32_t i = 0; i < n; i++) {
                if (i > 0) tarsel_strbuf_append_c(sb, ',');
                if (indent > 0) tarsel_strbuf_indent(sb, indent, level + 1);
                if (child.node_idx >= count) {
                    fail_broken_link(sb);
                    return;
                }
                tarsel_stringify_node(sb, child, indent, level + 1);
                child.node_idx = nodes[child.node_idx].next_sibling;
            }
            if (indent > 0) tarsel_strbuf_indent(sb, indent, level);
            tarsel_strbuf_append_c(sb, ']');
            return;
        }
        case TARSEL_OBJECT: {
            const uint32_t n = tarsel_node_length(node);
            if (n == 0) {
                tarsel_strbuf_append(sb, "{}", 2);
                return;
            }
            tarsel_strbuf_append_c(sb, '{');
            uint32_t curr = node->val.first_child;
            for (uint32_t i = 0; i < n; i++) {
                if (i > 0) tarsel_strbuf_append_c(sb, ',');
                if (indent > 0) tarsel_strbuf_indent(sb, indent, level + 1);
                if (curr >= count) {
                    fail_broken_link(sb);
                    return;
                }
                const tarsel_node_t *kn = &nodes[curr];
                tarsel_stringify_string(sb, kn->val.str, tarsel_node_length(kn));
                tarsel_strbuf_append_c(sb, ':');
                if (indent > 0) tarsel_strbuf_append_c(sb, ' ');
                tarsel_val_t child = val;
                child.node_idx = kn->next_sibling;
                if (child.node_idx >= count) {
                    fail_broken_link(sb);
                    return;
                }
                tarsel_stringify_node(sb, child, indent, level + 1);
                curr = nodes[child.node_idx].next_sibling;
            }
            if (indent > 0) tarsel_strbuf_indent(sb, indent, level);
            tarsel_strbuf_append_c(sb, '}');
            return;
        }
        default:
            return;
    }
}

#ifdef TARSEL_IMPLEMENTATION
extern "C" {

TARSEL_API char *tarsel_stringify_val_format(tarsel_val_t v, int indent_spaces) {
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
    return sb.buf;
}

TARSEL_API char *tarsel_stringify_val(tarsel_val_t v) {
    return tarsel_stringify_val_format(v, 0);
}

TARSEL_API char *tarsel_stringify_format(const tarsel_doc_t *doc, int indent_spaces) {
    if (!doc || !doc->is_valid) return nullptr;
    return tarsel_stringify_val_format(doc->root, indent_spaces);
}

TARSEL_API char *tarsel_stringify(const tarsel_doc_t *doc) {
    return tarsel_stringify_format(doc, 0);
}

TARSEL_API bool tarsel_write_file_format(const char *path, const tarsel_doc_t *doc, int indent_spaces) {
    if (!path || !doc) return false;
    // The text is complete before the file is opened, so a document that cannot
    // be written leaves the file system untouched.
    char *json_str = tarsel_stringify_format(doc, indent_spaces);
    if (!json_str) return false;
    std::FILE *f = std::fopen(path, "wb");
    if (!f) {
        tarsel_free(&doc->alloc, json_str);
        return false;
    }
    const size_t len = std::strlen(json_str);
    const size_t written = std::fwrite(json_str, 1, len, f);
    std::fclose(f);
    tarsel_free(&doc->alloc, json_str);
    return written == len;
}

TARSEL_API bool tarsel_write_file(const char *path, const tarsel_doc_t *doc) {
    return tarsel_write_file_format(path, doc, 0);
}

}  // extern "C"
#endif  // TARSEL_IMPLEMENTATION

#endif  // TARSEL_WRITER_H
