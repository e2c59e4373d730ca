// Number validation and conversion: JSON number text to the correctly rounded
// binary64 value.
//
// Conversion tries, in order: Clinger's fast path (a mantissa below 2^53 times an
// exact power of ten up to 10^22, one rounding), the Eisel-Lemire step (one
// 64 x 64 -> 128-bit product with a 64-bit power of ten from
// tarsel_eisel_lemire.h), and a general conversion through strtod_l in the "C"
// locale. The first two either give the correctly rounded double or decline;
// only declined numbers (more than 19 significant digits, subnormal results,
// products too close to a rounding boundary, enormous exponents) pay for the
// general conversion.
#ifndef TARSEL_FASTFLOAT_H
#define TARSEL_FASTFLOAT_H

#include <immintrin.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <mutex>

#include "tarsel_arena.h"
#include "tarsel_dom.h"
#include "tarsel_eisel_lemire.h"
#include "tarsel_error.h"
#include "tarsel_lanes.h"

/* ---- Grammar -------------------------------------------------------------- */

static inline bool tarsel_is_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

static inline bool tarsel_is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// True when every byte of [str, limit) is a JSON whitespace byte (space, tab,
// line feed, carriage return); true for an empty range.
static inline bool tarsel_is_all_whitespace(const char *str, const char *limit) {
    for (; str < limit; str++) {
        if (!tarsel_is_whitespace(*str)) return false;
    }
    return true;
}

// One bit per byte of the 32 at `p` that is JSON whitespace. The four whitespace
// bytes have distinct low nibbles, so a byte is one of them exactly when it equals
// the table entry its low nibble selects (entries that stand for none hold a byte
// of another low nibble; bytes of 0x80 and above select zero).
static inline uint32_t tarsel_whitespace_lanes(const char *p) {
    const __m256i table = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0,  //
                                           ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v)));
}

// Bits 0 to n - 1 (n from 1 to 32).
static inline uint32_t tarsel_low_lanes(size_t n) {
    return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1;
}

// The end of the non-empty range [start, limit) without the whitespace that
// closes it. One vector step finds it when the range is at most 32 bytes and 32
// bytes from `start` lie below `readable_end`: the whitespace after a value at
// the end of a line of indented text.
static inline const char *tarsel_trim_whitespace(const char *start, const char *limit, const char *readable_end) {
    if (!tarsel_is_whitespace(limit[-1])) [[likely]]
        return limit;
    const auto n = static_cast<size_t>(limit - start);
    if (n <= 32 && readable_end - start >= 32) {
        const uint32_t solid = ~tarsel_whitespace_lanes(start) & tarsel_low_lanes(n);
        return solid ? start + (32 - __builtin_clz(solid)) : start;
    }
    const char *end = limit;
    while (end > start && tarsel_is_whitespace(end[-1])) end--;
    return end;
}

// tarsel_is_all_whitespace with the vector step of tarsel_trim_whitespace: the
// range is all whitespace exactly when trimming leaves nothing of it.
static inline bool tarsel_is_all_whitespace(const char *str, const char *limit, const char *readable_end) {
    return str >= limit || tarsel_trim_whitespace(str, limit, readable_end) == str;
}

// True when [p, limit) is one JSON number (RFC 8259) followed only by whitespace.
// Never reads at or after `limit`.
static inline bool tarsel_is_valid_number(const char *p, const char *limit) {
    if (p < limit && *p == '-') p++;
    if (p >= limit) return false;
    if (*p == '0') {
        p++;
        if (p < limit && tarsel_is_digit(*p)) return false;  // no leading zeros
    } else if (tarsel_is_digit(*p)) {
        while (p < limit && tarsel_is_digit(*p)) p++;
    } else {
        return false;
    }
    if (p < limit && *p == '.') {
        p++;
        if (p >= limit || !tarsel_is_digit(*p)) return false;
        while (p < limit && tarsel_is_digit(*p)) p++;
    }
    if (p < limit && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < limit && (*p == '+' || *p == '-')) p++;
        if (p >= limit || !tarsel_is_digit(*p)) return false;
        while (p < limit && tarsel_is_digit(*p)) p++;
    }
    return tarsel_is_all_whitespace(p, limit);
}

/* ---- Exact conversion of mantissa x 10^exponent --------------------------- */

// Upper 64 bits of the full 128-bit product a * b.
static inline uint64_t tarsel_mul64_high(uint64_t a, uint64_t b) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// mantissa * 10^exponent, correctly rounded to nearest-even, into *out; false
// when this cannot be decided cheaply (the caller then converts the text in
// full): always when `has_truncated` is set, and for results in the subnormal
// range or products too close to a rounding boundary.
static inline bool tarsel_compute_float(uint64_t mantissa, int32_t exponent, bool has_truncated, double *out) {
    if (has_truncated) return false;
    if (mantissa == 0) {
        *out = 0.0;
        return true;
    }
    // Both operands are exact doubles, so the one rounding of the multiplication
    // or division is the correct rounding of the decimal value.
    if (mantissa <= 0x1FFFFFFFFFFFFFu && exponent >= -22 && exponent <= 22) {
        const double m = static_cast<double>(mantissa);
        *out = exponent >= 0 ? m * tarsel_power_of_10[exponent] : m / tarsel_power_of_10[-exponent];
        return true;
    }
    // Even the largest 64-bit mantissa times 10^-349 is below half the smallest
    // subnormal, and any mantissa times 10^343 is beyond the largest double.
    if (exponent < tarsel_eisel_lemire_min_q) {
        *out = 0.0;
        return true;
    }
    if (exponent > tarsel_eisel_lemire_max_q) {
        *out = std::numeric_limits<double>::infinity();
        return true;
    }

    const size_t index = static_cast<size_t>(exponent - tarsel_eisel_lemire_min_q);
    const uint64_t t = tarsel_eisel_lemire_mantissa[index];
    const int e = tarsel_eisel_lemire_exp[index];
    const int lz = __builtin_clzll(mantissa);
    const uint64_t w = mantissa << lz;
    // w and t both have their top bit set, so high >= 2^62.
    const uint64_t high = tarsel_mul64_high(w, t);
    // Its highest set bit is bit 63 or bit 62: 53 bits are kept from there down,
    // the 11 or 10 under them discarded. With bit 62 highest, `high` is doubled
    // first, so the kept and discarded bits sit in the same places either way
    // (and the discarded ones count double): no bit scan and no shift by a
    // computed count on the critical path.
    const uint64_t top = high >> 63;
    int shift = 10 + static_cast<int>(top);
    const uint64_t h = high + (high & (top - 1));
    uint64_t m53 = h >> 11;
    const uint64_t half = 0x400;
    const uint64_t discarded = h & 0x7FF;
    // How far `high` can be from the exact scaled value X = m * 10^q / 2^(e - lz + 64):
    // t is 10^q / 2^e rounded, so w * t differs from the exact product by less
    // than w / 2 < 2^63, and dropping the low 64 bits loses less than one more
    // unit: X lies in (high - 1/2, high + 3/2). The rounding of X to 53 bits
    // therefore agrees with that of `high` unless half lies in
    // (discarded - 1/2, discarded + 3/2), that is unless discarded is half or
    // half - 1; those are left to the general conversion, exact ties among them
    // (2982684663013478.75 lands on half - 1). discarded == 0 is safe: X either
    // rounds down to m53 or lies just below it and rounds up to it.
    if (discarded == half || discarded == half - 1 - (top ^ 1)) return false;  // half - 1, doubled
    m53 += discarded > half;        // an add, not a branch: rounding up is a coin toss
    if (m53 > 0x1FFFFFFFFFFFFFu) {  // rounded up to 2^53: one bit longer
        m53 >>= 1;
        shift++;
    }
    const int final_exp = e - lz + shift;
    const int binary_exp = final_exp + 116;  // unbiased exponent of m53 * 2^(final_exp + 64)
    if (binary_exp < -1022) return false;    // subnormal or zero: needs the other rounding
    if (binary_exp > 1023) {
        *out = std::numeric_limits<double>::infinity();
        return true;
    }
    const uint64_t bits = (static_cast<uint64_t>(binary_exp + 1023) << 52) | (m53 & 0xFFFFFFFFFFFFFu);
    std::memcpy(out, &bits, sizeof bits);
    return true;
}

/* ---- Reading the number text ---------------------------------------------- */

static inline uint64_t tarsel_load_eight(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The top bit of byte i is set when byte i is no ASCII digit, for the lowest such
// byte at least: adding 0x46 carries into the top bit above '9', subtracting 0x30
// borrows into it below '0'. A borrow or carry can only disturb higher bytes.
static inline uint64_t tarsel_nondigit_bytes(uint64_t v) {
    return ((v + 0x4646464646464646u) | (v - 0x3030303030303030u)) & 0x8080808080808080u;
}

// The value of eight ASCII digits (first digit in the lowest byte): pairs, then
// quads, then the whole, each step one multiply-add across lanes.
static inline uint64_t tarsel_parse_eight_digits(uint64_t v) {
    v -= 0x3030303030303030u;
    v = v * 10 + (v >> 8);  // each even byte now holds a two-digit pair
    const uint64_t mask = 0x000000FF000000FFu;
    const uint64_t mul1 = 100 + (uint64_t{1000000} << 32);
    const uint64_t mul2 = 1 + (uint64_t{10000} << 32);
    return (((v & mask) * mul1) + (((v >> 16) & mask) * mul2)) >> 32;
}

// Tables indexed by a byte count n from 0 to 8, so that the digit reader below
// needs no shift by a variable amount (without BMI2 those cost several uops):
// the low n bytes set; '0' in the low n bytes; multiplying by it shifts a word
// up by n bytes (0 for 8: everything shifted out); 10^n.
static constexpr uint64_t tarsel_low_bytes[9] = {
    0, 0xFFu, 0xFFFFu, 0xFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFFFu, 0xFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFu, ~uint64_t{0},
};
static constexpr uint64_t tarsel_zero_fill[9] = {
    0, 0x30u, 0x3030u, 0x303030u, 0x30303030u, 0x3030303030u, 0x303030303030u, 0x30303030303030u, 0x3030303030303030u,
};
static constexpr uint64_t tarsel_byte_shift[9] = {
    uint64_t{1},       uint64_t{1} << 8,  uint64_t{1} << 16,
    uint64_t{1} << 24, uint64_t{1} << 32, uint64_t{1} << 40,
    uint64_t{1} << 48, uint64_t{1} << 56, 0,
};
static constexpr uint64_t tarsel_small_powers_of_10[9] = {1,      10,      100,      1000,     10000,
                                                          100000, 1000000, 10000000, 100000000};

// Reads the digits at `p` into *mantissa (mantissa * 10 + digit, wrapping past 19
// digits, which the caller detects by counting) and returns the first non-digit.
// Reads only inside [floor, limit).
//
// Eight bytes at a time. With fewer than eight left before `limit`, the eight that
// end at `limit` are loaded instead (when the token has them), the `off` bytes
// before p turned into '0'. The run's last k digits, at bytes [off, first) of the
// word, are moved to its top and '0' filled in below, so one eight-digit parse
// gives their value: a typical number costs no branch per digit.
static inline const char *tarsel_read_digits(const char *floor, const char *p, const char *limit, uint64_t *mantissa) {
    uint64_t m = *mantissa;
    for (;;) {
        const ptrdiff_t left = limit - p;
        uint64_t word;
        size_t off;
        if (left >= 8) {
            word = tarsel_load_eight(p);
            off = 0;
        } else if (limit - floor >= 8) {
            word = tarsel_load_eight(limit - 8);
            off = static_cast<size_t>(8 - left);
        } else {
            break;
        }
        word = (word & ~tarsel_low_bytes[off]) | tarsel_zero_fill[off];
        const uint64_t nondigit = tarsel_nondigit_bytes(word);
        if (nondigit == 0 && off == 0) {
            m = m * 100000000u + tarsel_parse_eight_digits(word);
            p += 8;
            continue;
        }
        // Index of the first non-digit byte, 8 when there is none: the flag of byte
        // i is bit 8i + 7, moved to 8i; the sentinel bit 63 gives (63 + 7) / 8.
        const size_t first = (static_cast<size_t>(__builtin_ctzll((nondigit >> 7) | (uint64_t{1} << 63))) + 7) >> 3;
        const size_t k = first - off;
        const uint64_t padded = word * tarsel_byte_shift[8 - first] | tarsel_zero_fill[8 - first];
        m = m * tarsel_small_powers_of_10[k] + tarsel_parse_eight_digits(padded);
        *mantissa = m;
        return p + k;
    }
    while (p < limit && tarsel_is_digit(*p)) {  // a token shorter than eight bytes
        m = m * 10 + static_cast<uint64_t>(*p - '0');
        p++;
    }
    *mantissa = m;
    return p;
}

// Skips '0' bytes from `p`, eight at a time while eight remain before `limit`.
static inline const char *tarsel_skip_zeros(const char *p, const char *limit) {
    while (limit - p >= 8) {
        const uint64_t other = tarsel_load_eight(p) ^ 0x3030303030303030u;  // zero bytes where '0' was
        if (other != 0) return p + (__builtin_ctzll(other) >> 3);
        p += 8;
    }
    while (p < limit && *p == '0') p++;
    return p;
}

/* ---- Whole tokens, sixteen bytes at once ---------------------------------- */

namespace tarsel_detail {
// Row P: the shuffle that moves lanes 0 to P - 1 up by one lane and keeps the
// lanes above P (lane P, a point, drops out), with lane 0 zeroed.
struct DropPointShuffles {
    alignas(16) uint8_t of[17][16];
    constexpr DropPointShuffles() : of{} {
        for (int p = 0; p <= 16; p++) {
            for (int i = 0; i < 16; i++) of[p][i] = static_cast<uint8_t>(i == 0 ? 0x80 : i <= p ? i - 1 : i);
        }
    }
};
inline constexpr DropPointShuffles kDropPoint{};

// Row N: the shuffle that moves lanes 0 to N - 1 to the top N lanes and zeroes
// the others, so that an N-digit integer reads as itself.
struct AlignRightShuffles {
    alignas(16) uint8_t of[16][16];
    constexpr AlignRightShuffles() : of{} {
        for (int n = 0; n < 16; n++) {
            for (int i = 0; i < 16; i++) of[n][i] = static_cast<uint8_t>(i >= 16 - n ? i - (16 - n) : 0x80);
        }
    }
};
inline constexpr AlignRightShuffles kAlignRight{};
}  // namespace tarsel_detail

// The common token: one number and nothing else, 1 to 16 bytes after the sign
// (digits with at most one point, at most fifteen digits), or 17 to 20 bytes with
// a point among the first fifteen and digits everywhere else; no exponent, no
// whitespace. Every byte of the first sixteen is classified at once in a vector
// (bit i of a mask per class), the grammar becomes a few mask tests, and one
// shuffle from a table drops the point and lines the digits up as a 15-digit
// number that multiply-adds turn into two halves. What this does not take is read
// byte by byte.
//
// [p, limit) is the token after the sign and `v` holds its first sixteen bytes,
// zero in the lanes past its end (a zero byte is neither digit nor point).
// Returns true with *out set to the correctly rounded magnitude when the token
// has this form and the value is decided here. False leaves the token to the
// byte-by-byte reader, which then gives the verdict and value it always gives:
// this step only takes tokens it reads to the same mantissa and exponent, and
// decides them as tarsel_compute_float would (up to 15 digits: its exact fast
// path, as a quotient of the same value; longer ones go through it).
//
// Inlined into the builder's number step, where the compiler would make it a
// call: number-heavy documents parse 1-4% faster (mesh, citm, numbers), the rest
// level.
[[gnu::always_inline]] static inline bool tarsel_scan_short_token(const char *p, const char *limit, __m128i v,
                                                                  double *out) {
    const uint32_t n = static_cast<uint32_t>(limit - p);
    using tarsel_detail::load_lanes128;
    const __m128i d = _mm_sub_epi8(v, load_lanes128(tarsel_detail::kLanesZero));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, load_lanes128(tarsel_detail::kLanesNine)), d);
    const uint32_t digit = static_cast<uint32_t>(_mm_movemask_epi8(is_digit));
    const uint32_t point =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, load_lanes128(tarsel_detail::kLanesPoint))));
    // Lane 0 a digit, not "0" followed by a digit, at most one point.
    if (!(digit & 1) || (*p == '0' && (digit & 2)) || (point & (point - 1))) return false;

    uint32_t end = n;   // lanes of the vector that hold the number
    uint32_t tail = 0;  // digits after the sixteen lanes
    uint64_t tail_value = 0;
    if (n <= 16) {
        // Digits and the point fill the token; it ends with a digit. The lanes past
        // the token are neither, so the filled lanes are the token's n exactly when
        // they form one run from lane 0 that reaches lane n - 1, whose digit bit is
        // tested anyway.
        const uint32_t filled = digit | point;
        if ((filled & (filled + 1)) != 0 || !((digit >> (n - 1)) & 1)) return false;
    } else {
        // Digits, one point among the first fifteen lanes, digits to lane 15, and
        // 1 to 4 digits after it, read from the four bytes that end the token.
        if (((digit | point) != 0xFFFFu) | (point - 1 >= 0x7FFFu)) return false;
        end = 16;
        tail = n - 16;
        uint32_t word;
        std::memcpy(&word, limit - 4, sizeof word);
        // The bytes before the tail (checked above; the point may be among them)
        // become '0'.
        word = (word & ~static_cast<uint32_t>(tarsel_low_bytes[4 - tail])) |
               static_cast<uint32_t>(tarsel_zero_fill[4 - tail]);
        if (((word + 0x46464646u) | (word - 0x30303030u)) & 0x80808080u) return false;
        word -= 0x30303030u;
        word = word * 10 + (word >> 8);  // bytes 0 and 2: the two pairs
        tail_value = (word & 0xFF) * 100 + ((word >> 16) & 0xFF);
    }
    // The digits of the first sixteen lanes, the point left out, become a 15-digit
    // number V: lanes 1 to P take lanes 0 to P - 1 (the integer part, P the
    // point's lane, or the token's length when it has none) and lanes above P
    // keep theirs (the fraction); lane 0 and every lane past the token hold zero.
    // So V is the token's digits followed by zeros up to fifteen digits, an exact
    // double below 10^15, and the token's value is V / 10^(15 - P) whatever the
    // number of digits: one division by an exact power of ten, one rounding.
    const uint32_t point_at = static_cast<uint32_t>(__builtin_ctz(point | (uint32_t{1} << end)));
    if (point_at == 16) return false;  // sixteen digits and no point: V would need sixteen
    // An integer (no point, so at most fifteen bytes here) is lined up at the
    // bottom instead: V is then its value, exact, and needs no division.
    const uint8_t *const row = point ? tarsel_detail::kDropPoint.of[point_at] : tarsel_detail::kAlignRight.of[n];
    const __m128i digits =
        _mm_shuffle_epi8(_mm_and_si128(d, is_digit), _mm_load_si128(reinterpret_cast<const __m128i *>(row)));
    // Lane 0 is the most significant digit: pairs, then fours, then eights.
    const __m128i pairs =
        _mm_maddubs_epi16(digits, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
    const __m128i eights =
        _mm_madd_epi16(_mm_packus_epi32(fours, fours), _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
    const uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
    const uint64_t v15 = (both & 0xFFFFFFFFu) * 100000000u + (both >> 32);
    if (!point) {
        *out = static_cast<double>(v15);
        return true;
    }
    if (n > 16) {
        // The fifteen digits of the vector, then the tail: at most 19 digits, which
        // 64 bits hold, of which 15 - P and the tail follow the point.
        const uint64_t mantissa = v15 * tarsel_small_powers_of_10[tail] + tail_value;
        return tarsel_compute_float(mantissa, -static_cast<int32_t>(15 - point_at + tail), false, out);
    }
    *out = static_cast<double>(v15) / tarsel_power_of_10[15 - point_at];
    return true;
}

// The first sixteen bytes of the n-byte token at p (n from 1 to 20), lanes past
// its end zeroed, from one load: sixteen bytes from p must be readable.
static inline __m128i tarsel_token_lanes(const char *p, uint32_t n) {
    const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i inside = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)), iota);
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), inside);
}

// The same from loads inside the token alone (n from 4 to 20): its first eight
// bytes and its last eight shifted down so that byte 8 lands in lane 8 (two
// shifts, as n = 8 shifts out all 64 bits); below eight bytes, its first four and
// its last four shifted up to end at lane n - 1.
static inline __m128i tarsel_token_lanes_within(const char *p, const char *limit) {
    const uint32_t n = static_cast<uint32_t>(limit - p);
    if (n >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    uint64_t lo, hi = 0;
    if (n >= 8) {
        lo = tarsel_load_eight(p);
        hi = (tarsel_load_eight(limit - 8) >> (8 * (15 - n))) >> 8;
    } else {
        uint32_t a, b;
        std::memcpy(&a, p, sizeof a);
        std::memcpy(&b, limit - 4, sizeof b);
        lo = a | (static_cast<uint64_t>(b) << (8 * (n - 4)));
    }
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// An integer token of 1 to 7 digits (after the sign), in one 64-bit word: every
// byte checked at once, the digits moved to the top of the word and read as one
// eight-digit number. Returns false for any other token, which is then read
// byte by byte.
static inline bool tarsel_scan_small_integer(const char *p, const char *limit, double *out) {
    const uint32_t n = static_cast<uint32_t>(limit - p);
    uint64_t x;
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, sizeof a);
        std::memcpy(&b, limit - 4, sizeof b);
        x = a | (static_cast<uint64_t>(b) << (8 * (n - 4)));
    } else {
        x = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
            static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << (8 * (n >> 1)) |
            static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << (8 * (n - 1));
    }
    // Bytes past the token become '0', which adds nothing once they are shifted
    // out below; then every byte must be a digit.
    const uint64_t past = ~tarsel_low_bytes[n];
    x = (x & ~past) | (0x3030303030303030u & past);
    const uint64_t nondigit =
        ((x & 0x7F7F7F7F7F7F7F7Fu) + 0x4646464646464646u) | ~((x | 0x8080808080808080u) - 0x3030303030303030u) | x;
    if ((nondigit & 0x8080808080808080u) != 0 || ((x & 0xFF) == '0' && n > 1)) return false;
    *out = static_cast<double>(tarsel_parse_eight_digits((x << (8 * (8 - n))) | tarsel_zero_fill[8 - n]));
    return true;
}

typedef enum tarsel_number_scan {
    TARSEL_NUMBER_DONE,     // converted; *out_val set
    TARSEL_NUMBER_GENERAL,  // well formed, but the general conversion must decide
    TARSEL_NUMBER_INVALID,  // not a JSON number
} tarsel_number_scan_t;

// Exponent digits are accumulated while the value so far is at most this; later
// digits are consumed but not added.
static constexpr int64_t tarsel_exponent_cap = 9999;

// One pass, byte by byte (long digit runs eight at a time), over the number at
// `s` that both checks the grammar (up to the end of the number; the caller
// checks what follows) and converts. On DONE and GENERAL, *out_end is the
// position after the number's last byte. Reads nothing at or after `limit`.
static inline tarsel_number_scan_t tarsel_scan_number_bytes(const char *s, const char *limit, const char **out_end,
                                                            double *out_val) {
    const char *p = s;
    const bool negative = p < limit && *p == '-';
    p += negative;
    if (p >= limit) return TARSEL_NUMBER_INVALID;

    // Integer part. Mostly short: a few digits byte by byte, the rest of a long one
    // eight at a time. A leading '0' adds nothing to the mantissa, so it needs no
    // path of its own; only a digit after it is refused.
    if (!tarsel_is_digit(*p)) return TARSEL_NUMBER_INVALID;
    const char *const int_start = p;
    uint64_t mantissa = static_cast<uint64_t>(*p++ - '0');
    for (int i = 0; i < 3 && p < limit && tarsel_is_digit(*p); i++) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    if (p - int_start == 4) p = tarsel_read_digits(s, p, limit, &mantissa);
    const size_t int_digits = static_cast<size_t>(p - int_start);
    if (*int_start == '0' && int_digits > 1) return TARSEL_NUMBER_INVALID;

    // Fraction. Its leading zeros (in 0.000123) go into the mantissa as zeros too;
    // they are told apart from significant digits only when the count matters.
    // 64 bits: a run of up to 4 GiB of fraction digits cannot overflow it.
    int64_t exponent = 0;
    size_t frac_digits = 0;
    if (p < limit && *p == '.') {
        p++;
        const char *const fraction = p;
        p = tarsel_read_digits(s, p, limit, &mantissa);
        if (p == fraction) return TARSEL_NUMBER_INVALID;
        frac_digits = static_cast<size_t>(p - fraction);
        exponent = -static_cast<int64_t>(frac_digits);
    }
    // Significant digits count from the first non-zero digit; beyond 19 the
    // mantissa has wrapped and the general conversion decides. Below 19 digits
    // in all, no zero needs telling apart.
    bool truncated = false;
    if (int_digits + frac_digits > 19) [[unlikely]] {
        size_t significant = int_digits + frac_digits;
        if (*int_start == '0') {
            const char *const fraction = int_start + 2;
            const char *const frac_end = fraction + frac_digits;
            significant = static_cast<size_t>(frac_end - tarsel_skip_zeros(fraction, frac_end));
        }
        truncated = significant > 19;
    }

    bool exponent_capped = false;
    if (p < limit && (*p | 0x20) == 'e') {
        p++;
        bool exponent_negative = false;
        if (p < limit && (*p == '+' || *p == '-')) {
            exponent_negative = *p == '-';
            p++;
        }
        if (p >= limit || !tarsel_is_digit(*p)) return TARSEL_NUMBER_INVALID;
        int64_t exp_val = 0;
        do {
            if (exp_val <= tarsel_exponent_cap) {
                exp_val = exp_val * 10 + (*p - '0');
            } else {
                exponent_capped = true;
            }
            p++;
        } while (p < limit && tarsel_is_digit(*p));
        exponent += exponent_negative ? -exp_val : exp_val;
    }
    *out_end = p;

    // A capped exponent is no longer the written one, and a long run of leading
    // fraction zeros can offset any written exponent (0.<100000 zeros>1e100050 is
    // 1e49), so such a number is converted from its text.
    if (exponent_capped) return TARSEL_NUMBER_GENERAL;
    // Past +-100000 the value is 0 or infinity whatever the (at most 19-digit)
    // mantissa is; clamping keeps the exponent within 32 bits.
    if (exponent < -100000 || exponent > 100000) [[unlikely]] {
        exponent = exponent < 0 ? -100000 : 100000;
    }
    double value;
    if (!tarsel_compute_float(mantissa, static_cast<int32_t>(exponent), truncated, &value)) {
        return TARSEL_NUMBER_GENERAL;
    }
    // The sign goes into the sign bit alone (so "-0" is negative zero), without a
    // branch on data that is often unpredictable.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits ^= static_cast<uint64_t>(negative) << 63;
    std::memcpy(out_val, &bits, sizeof bits);
    return TARSEL_NUMBER_DONE;
}

// The common numbers, a token that holds one number and nothing else: true with
// *out set to the value when decided here, false when the token is to be read
// byte by byte. The sign goes into the sign bit alone (so "-0" is negative zero).
// Bytes from `limit` up to `readable_end` may be loaded, never used: with sixteen
// readable bytes from the token's first digit, every token but a single digit
// takes one load and the vector reader, with no branch on its length or shape.
// The byte at `s` is read whatever `limit` is: it must lie below `readable_end`.
static inline bool tarsel_scan_whole_token(const char *s, const char *limit, const char *readable_end, double *out) {
    const bool negative = *s == '-';
    const char *const p = s + negative;
    const ptrdiff_t n = limit - p;
    if (n < 1 || n > 20) return false;
    double magnitude;
    bool decided;
    if (n == 1) {
        // One digit (0 and 1 above all, as flags and counts often are): the value
        // is the digit, without the vector reader's chain of steps.
        const auto digit = static_cast<uint8_t>(*p - '0');
        if (digit > 9) return false;
        magnitude = static_cast<double>(digit);
        decided = true;
    } else if (readable_end - p >= 16) [[likely]] {
        decided = tarsel_scan_short_token(p, limit, tarsel_token_lanes(p, static_cast<uint32_t>(n)), &magnitude);
    } else {
        // Near the end of the input. Below eight bytes mostly integers; a short
        // fraction gets a second try.
        decided =
            n < 8 ? tarsel_scan_small_integer(p, limit, &magnitude) ||
                        (n >= 4 && tarsel_scan_short_token(p, limit, tarsel_token_lanes_within(p, limit), &magnitude))
                  : tarsel_scan_short_token(p, limit, tarsel_token_lanes_within(p, limit), &magnitude);
    }
    if (!decided) return false;
    uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    bits ^= static_cast<uint64_t>(negative) << 63;
    std::memcpy(out, &bits, sizeof bits);
    return true;
}

// tarsel_scan_number_bytes, with the common whole-token numbers taken first.
static inline tarsel_number_scan_t tarsel_scan_number(const char *s, const char *limit, const char **out_end,
                                                      double *out_val) {
    if (s < limit && tarsel_scan_whole_token(s, limit, limit, out_val)) [[likely]] {
        *out_end = limit;
        return TARSEL_NUMBER_DONE;
    }
    return tarsel_scan_number_bytes(s, limit, out_end, out_val);
}

// Parses the number at `s` without reading at or after `limit`. Once the whole
// number has been read, *out_end is the position after it; true with *out_val set
// when the value was decided here, false when the general conversion must decide
// (more than 19 significant digits, subnormal results, undecided rounding, an
// exponent too long to accumulate) or the text is no number.
static inline bool tarsel_parse_fast_float(const char *s, const char *limit, const char **out_end, double *out_val) {
    return tarsel_scan_number(s, limit, out_end, out_val) == TARSEL_NUMBER_DONE;
}

/* ---- General conversion --------------------------------------------------- */

namespace tarsel_detail {
// The "C" locale object of the general conversion: created once, on first use,
// for the whole process, and never released. Only read after its creation.
inline locale_t s_c_locale_posix = nullptr;
inline std::once_flag s_c_locale_once;
// How many times creation was attempted; lets tests observe that concurrent
// first uses create exactly one object.
inline std::atomic<uint32_t> s_c_locale_creations{0};
}  // namespace tarsel_detail

// The process-wide "C" locale, or null when it could not be created.
static inline locale_t tarsel_c_locale(void) {
    std::call_once(tarsel_detail::s_c_locale_once, [] {
        tarsel_detail::s_c_locale_creations.fetch_add(1, std::memory_order_relaxed);
        tarsel_detail::s_c_locale_posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    });
    return tarsel_detail::s_c_locale_posix;
}

// strtod in the process locale, made to read '.' as the decimal separator: the
// first '.' is swapped for the locale's single-byte separator for the duration of
// the call. Only used when no "C" locale object exists.
static inline double tarsel_strtod_process_locale(char *buf, char **endptr) {
    const struct lconv *conv = std::localeconv();
    if (conv && conv->decimal_point && conv->decimal_point[0] != '.' && conv->decimal_point[0] != '\0') {
        char *dot = std::strchr(buf, '.');
        if (dot) {
            *dot = conv->decimal_point[0];
            const double value = std::strtod(buf, endptr);
            *dot = '.';
            return value;
        }
    }
    return std::strtod(buf, endptr);
}

// Converts the NUL-terminated `buf` with '.' as the decimal separator whatever the
// process locale is; *endptr is where conversion stopped (`buf` when nothing was
// converted). Correctly rounded; +-infinity on overflow, zero or a subnormal on
// underflow. Safe to call from several threads at once.
static inline double tarsel_strtod(char *buf, char **endptr) {
    const locale_t c_locale = tarsel_c_locale();
    if (c_locale) return strtod_l(buf, endptr, c_locale);
    return tarsel_strtod_process_locale(buf, endptr);
}

// Converts the number at `start` through tarsel_strtod on a NUL-terminated copy
// of its run of number bytes: on the stack up to 511 bytes, otherwise in a block
// from the document's allocator that is released before returning (failure:
// TARSEL_ERROR_OOM). Sets *out_end after the converted text and *out_val.
static inline tarsel_error_t tarsel_convert_number_general(tarsel_doc_t *doc, const char *start, const char *limit,
                                                           const char **out_end, double *out_val) {
    size_t run = 0;
    while (start + run < limit) {
        const char c = start[run];
        if (!tarsel_is_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') break;
        run++;
    }
    if (run == 0) return TARSEL_ERROR_INVALID_NUMBER;
    char stack_buf[512];
    char *buf = stack_buf;
    if (run > sizeof stack_buf - 1) {
        buf = static_cast<char *>(tarsel_malloc(&doc->alloc, run + 1));
        if (!buf) return TARSEL_ERROR_OOM;
    }
    std::memcpy(buf, start, run);
    buf[run] = '\0';
    char *stop = buf;
    const double value = tarsel_strtod(buf, &stop);  // a range error still gives the right value
    const size_t used = static_cast<size_t>(stop - buf);
    if (buf != stack_buf) tarsel_free(&doc->alloc, buf);
    if (used == 0) return TARSEL_ERROR_INVALID_NUMBER;
    *out_end = start + used;
    *out_val = value;
    return TARSEL_SUCCESS;
}

// The number step's way for every number the fast paths leave undecided, and for
// every error. Kept out of line: the common step then keeps its values in
// registers and the builder's frame stays small.
[[gnu::noinline, gnu::cold]] static inline tarsel_error_t tarsel_parse_number_slow(tarsel_doc_t *doc, const char *start,
                                                                                   const char *limit,
                                                                                   tarsel_number_scan_t scan,
                                                                                   const char *end, double *out) {
    if (scan == TARSEL_NUMBER_INVALID || !tarsel_is_all_whitespace(end, limit)) return TARSEL_ERROR_INVALID_NUMBER;
    double value;
    const tarsel_error_t err = tarsel_convert_number_general(doc, start, limit, &end, &value);
    if (err != TARSEL_SUCCESS) return err;
    if (!tarsel_is_all_whitespace(end, limit)) return TARSEL_ERROR_INVALID_NUMBER;
    *out = value;
    return TARSEL_SUCCESS;
}

// The number step for every token the whole-token readers leave: read byte by
// byte (grammar check and conversion in one pass), then the trailing whitespace,
// then the general conversion when needed. Out of line, so that the common step
// inlines small into the builder.
[[gnu::noinline]] static inline tarsel_error_t tarsel_parse_number_bytes(tarsel_doc_t *doc, const char *start,
                                                                         const char *limit, double *out) {
    const char *end = start;
    double value = 0.0;
    const tarsel_number_scan_t scan = tarsel_scan_number_bytes(start, limit, &end, &value);
    if (scan == TARSEL_NUMBER_DONE && tarsel_is_all_whitespace(end, limit)) [[likely]] {
        *out = value;
        return TARSEL_SUCCESS;
    }
    return tarsel_parse_number_slow(doc, start, limit, scan, end, out);
}

// The builder's number step for the token [start, limit), never empty (a token
// holds at least the byte that starts it): the text must be one JSON number
// followed only by whitespace (else TARSEL_ERROR_INVALID_NUMBER);
// TARSEL_ERROR_OOM when a long number's buffer cannot be had. On success *out is
// the correctly rounded value. The bytes from `limit` up to `readable_end` may be
// loaded (their values never matter), which makes the common numbers cheaper.
//
// The result is the same as checking with tarsel_is_valid_number first and
// converting after: the whole token is validated before the general conversion
// may allocate.
static inline tarsel_error_t tarsel_parse_number(tarsel_doc_t *doc, const char *start, const char *limit,
                                                 const char *readable_end, double *out) {
    // In indented text the last value of a container runs into the line break
    // after it: the whole-token readers get the token without that whitespace.
    const char *const end = tarsel_trim_whitespace(start, limit, readable_end);
    if (tarsel_scan_whole_token(start, end, readable_end, out)) [[likely]]
        return TARSEL_SUCCESS;
    return tarsel_parse_number_bytes(doc, start, limit, out);
}

// The same for any range, empty ones included, reading nothing at or after
// `limit`.
static inline tarsel_error_t tarsel_parse_number(tarsel_doc_t *doc, const char *start, const char *limit, double *out) {
    if (start >= limit) return TARSEL_ERROR_INVALID_NUMBER;
    return tarsel_parse_number(doc, start, limit, limit, out);
}

#endif  // TARSEL_FASTFLOAT_H
