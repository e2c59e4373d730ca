// Strict UTF-8 validation: the byte-at-a-time transition table, and a 32-byte
// AVX2 validator that accepts exactly the same byte sequences.
//
// Strict means what the Unicode standard allows and nothing else: no overlong
// forms, no encoded surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no
// stray continuation bytes and no sequence cut short.
#ifndef TARSEL_UTF8_H
#define TARSEL_UTF8_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Bytes 0..255 map a byte to its class; bytes 256..399 are the transitions,
// read at 256 + state * 16 + class. State 0 accepts (between characters), state 1
// rejects and never leaves; states 2..8 wait for continuation bytes, the
// narrower ones (4, 5, 6, 8) for the restricted second byte after 0xE0, 0xED,
// 0xF0 and 0xF4 that rules out overlongs, surrogates and values past U+10FFFF.
alignas(64) inline constexpr uint8_t tarsel_utf8d[400] = {
    // 0x00..0x7F: ASCII
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    // 0x80..0x8F, 0x90..0x9F: continuation bytes, split where the 0xF0/0xF4 and 0xED rules cut
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  //
    // 0xA0..0xBF: continuation bytes
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  //
    // 0xC0, 0xC1: never valid (overlong); 0xC2..0xDF: two-byte leads
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  //
    // 0xE0..0xEF: three-byte leads (0xE0 and 0xED special); 0xF0..0xF4: four-byte leads; 0xF5..0xFF: never valid
    10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,  //
    // state 0: accept
    0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6, 1, 1, 1, 1,  //
    // state 1: reject
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    // state 2: one continuation byte expected
    1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1,  //
    // state 3: two continuation bytes expected
    1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1,  //
    // state 4: after 0xE0, needs 0xA0..0xBF
    1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1,  //
    // state 5: after 0xED, needs 0x80..0x9F
    1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1,  //
    // state 6: after 0xF0, needs 0x90..0xBF
    1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  //
    // state 7: three continuation bytes expected
    1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  //
    // state 8: after 0xF4, needs 0x80..0x8F
    1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
};

inline constexpr uint32_t TARSEL_UTF8_ACCEPT = 0;
inline constexpr uint32_t TARSEL_UTF8_REJECT = 1;

// Feeds one byte to the automaton and returns the new state (also stored in
// *state). *codep accumulates the code point of the character in progress; it is
// complete when the state returns to 0.
static inline uint32_t tarsel_utf8_decode(uint32_t *state, uint32_t *codep, uint32_t byte) {
    const uint32_t cls = tarsel_utf8d[byte & 0xFF];
    *codep = *state != TARSEL_UTF8_ACCEPT ? (byte & 0x3Fu) | (*codep << 6) : (0xFFu >> cls) & byte;
    *state = tarsel_utf8d[256 + *state * 16 + cls];
    return *state;
}

namespace tarsel_detail {

// The vector validator classifies every byte together with the byte before it
// through three 16-entry nibble lookups (high nibble of the previous byte, low
// nibble of the previous byte, high nibble of this byte). Each bit of the result
// names one kind of fault; a pair is wrong when all three lookups agree on a bit.
// Only one rule needs more context: a continuation byte after a continuation byte
// is legal exactly when it is the third or fourth byte of a sequence, which is
// settled by looking two and three bytes back.
inline constexpr uint8_t kU8TooShort = 1 << 0;      // lead byte followed by a lead or ASCII byte
inline constexpr uint8_t kU8TooLong = 1 << 1;       // ASCII followed by a continuation
inline constexpr uint8_t kU8Overlong3 = 1 << 2;     // 0xE0 0x80..0x9F
inline constexpr uint8_t kU8TooLarge = 1 << 3;      // 0xF4 0x90.., 0xF5..0xFF followed by 0x90..0xBF
inline constexpr uint8_t kU8Surrogate = 1 << 4;     // 0xED 0xA0..0xBF
inline constexpr uint8_t kU8Overlong2 = 1 << 5;     // 0xC0, 0xC1
inline constexpr uint8_t kU8TooLarge1000 = 1 << 6;  // 0xF5..0xFF followed by 0x80..0x8F
inline constexpr uint8_t kU8Overlong4 = 1 << 6;     // 0xF0 0x80..0x8F (shares the bit: same second-byte range)
inline constexpr uint8_t kU8TwoConts = 1 << 7;      // continuation after continuation
inline constexpr uint8_t kU8Carry = kU8TooShort | kU8TooLong | kU8TwoConts;

static inline __m256i tarsel_u8_lookup(__m256i table16, __m256i nibbles) {
    return _mm256_shuffle_epi8(table16, nibbles);
}

static inline __m256i tarsel_u8_table(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t t4, uint8_t t5,
                                      uint8_t t6, uint8_t t7, uint8_t t8, uint8_t t9, uint8_t t10, uint8_t t11,
                                      uint8_t t12, uint8_t t13, uint8_t t14, uint8_t t15) {
    return _mm256_setr_epi8(
        static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
        static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
        static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
        static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15),
        static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
        static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
        static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
        static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15));
}

// The input shifted by N bytes towards higher lanes, the gap filled from the end
// of the previous block: lane i holds the byte N positions before lane i.
template <int N>
static inline __m256i tarsel_u8_prev(__m256i input, __m256i prev_input) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev_input, input, 0x21), 16 - N);
}

struct tarsel_u8_checker {
    __m256i error = _mm256_setzero_si256();
    __m256i prev_input = _mm256_setzero_si256();
    __m256i prev_incomplete = _mm256_setzero_si256();

    // Non-zero lanes where the block's trailing lead bytes still want more bytes.
    static inline __m256i incomplete(__m256i input) {
        const __m256i max_ok = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                                                static_cast<char>(0xDF), static_cast<char>(0xBF));
        return _mm256_subs_epu8(input, max_ok);
    }

    // Faults among the pairs of `input`, whose preceding 32 bytes are `prev`.
    static inline __m256i check(__m256i input, __m256i prev) {
        const __m256i nib = _mm256_set1_epi8(0x0F);
        const __m256i prev1 = tarsel_u8_prev<1>(input, prev);
        const __m256i byte_1_high = tarsel_u8_lookup(
            tarsel_u8_table(kU8TooLong, kU8TooLong, kU8TooLong, kU8TooLong, kU8TooLong, kU8TooLong, kU8TooLong,
                            kU8TooLong, kU8TwoConts, kU8TwoConts, kU8TwoConts, kU8TwoConts, kU8TooShort | kU8Overlong2,
                            kU8TooShort, kU8TooShort | kU8Overlong3 | kU8Surrogate,
                            kU8TooShort | kU8TooLarge | kU8TooLarge1000 | kU8Overlong4),
            _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nib));
        const __m256i byte_1_low = tarsel_u8_lookup(
            tarsel_u8_table(kU8Carry | kU8Overlong3 | kU8Overlong2 | kU8Overlong4, kU8Carry | kU8Overlong2, kU8Carry,
                            kU8Carry, kU8Carry | kU8TooLarge, kU8Carry | kU8TooLarge | kU8TooLarge1000,
                            kU8Carry | kU8TooLarge | kU8TooLarge1000, kU8Carry | kU8TooLarge | kU8TooLarge1000,
                            kU8Carry | kU8TooLarge | kU8TooLarge1000, kU8Carry | kU8TooLarge | kU8TooLarge1000,
                            kU8Carry | kU8TooLarge | kU8TooLarge1000, kU8Carry | kU8TooLarge | kU8TooLarge1000,
                            kU8Carry | kU8TooLarge | kU8TooLarge1000,
                            kU8Carry | kU8TooLarge | kU8TooLarge1000 | kU8Surrogate,
                            kU8Carry | kU8TooLarge | kU8TooLarge1000, kU8Carry | kU8TooLarge | kU8TooLarge1000),
            _mm256_and_si256(prev1, nib));
        const __m256i byte_2_high = tarsel_u8_lookup(
            tarsel_u8_table(kU8TooShort, kU8TooShort, kU8TooShort, kU8TooShort, kU8TooShort, kU8TooShort, kU8TooShort,
                            kU8TooShort,
                            kU8TooLong | kU8Overlong2 | kU8TwoConts | kU8Overlong3 | kU8TooLarge1000 | kU8Overlong4,
                            kU8TooLong | kU8Overlong2 | kU8TwoConts | kU8Overlong3 | kU8TooLarge,
                            kU8TooLong | kU8Overlong2 | kU8TwoConts | kU8Surrogate | kU8TooLarge,
                            kU8TooLong | kU8Overlong2 | kU8TwoConts | kU8Surrogate | kU8TooLarge, kU8TooShort,
                            kU8TooShort, kU8TooShort, kU8TooShort),
            _mm256_and_si256(_mm256_srli_epi16(input, 4), nib));
        const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
        // Third and fourth bytes of a sequence: two back is 0xE0.. or three back is 0xF0..
        const __m256i prev2 = tarsel_u8_prev<2>(input, prev);
        const __m256i prev3 = tarsel_u8_prev<3>(input, prev);
        const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        const __m256i must23 =
            _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
        return _mm256_xor_si256(must23, special);
    }

    // The next 32 bytes of the input.
    inline void block(__m256i input) {
        if (_mm256_movemask_epi8(input) == 0) {
            // An ASCII block cannot complete a sequence the previous one left open.
            error = _mm256_or_si256(error, prev_incomplete);
            prev_incomplete = _mm256_setzero_si256();
        } else {
            error = _mm256_or_si256(error, check(input, prev_input));
            prev_incomplete = incomplete(input);
        }
        prev_input = input;
    }

    // The last 32 bytes of the input, `prev` the 32 before them, when these
    // overlap bytes already checked: pairs are judged on their own bytes alone, so
    // checking one again changes nothing, and whether the input ends inside a
    // sequence is now up to this block.
    inline void last_block(__m256i input, __m256i prev) {
        error = _mm256_or_si256(error, check(input, prev));
        prev_incomplete = incomplete(input);
    }

    inline bool finish() const {
        return _mm256_testz_si256(_mm256_or_si256(error, prev_incomplete), _mm256_set1_epi8(-1));
    }
};

// 32 zero bytes then 32 bytes 0xFF: loading at kLeadingZeros + 32 - z gives a
// mask that clears the first z lanes.
alignas(64) inline constexpr uint8_t kLeadingZeros[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// The 32 bytes at s + off with those before s (-32 < off < 0) read as zero
// (ASCII); the caller has made sure s + off is readable.
static inline __m256i tarsel_u8_window(const uint8_t *s, ptrdiff_t off) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + off));
    if (off >= 0) return v;
    return _mm256_and_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLeadingZeros + 32 + off)));
}

// True when the 32 bytes of `block`, as a whole input after nothing, are strict
// UTF-8: what the validator below decides for an input it reads as one block.
static inline bool tarsel_utf8_block_valid(__m256i block) {
    const __m256i faults =
        _mm256_or_si256(tarsel_u8_checker::check(block, _mm256_setzero_si256()), tarsel_u8_checker::incomplete(block));
    return _mm256_testz_si256(faults, faults);
}

}  // namespace tarsel_detail

// True when the `len` bytes at `s` are strict UTF-8, exactly when the table above
// ends in the accepting state without passing the rejecting one. `before` bytes
// ahead of `s` may be read too (their values never matter); with enough of them,
// or a long input, the last partial block is read in place rather than copied.
// Linear; ASCII blocks cost one test each.
static inline bool tarsel_utf8_validate(const uint8_t *s, size_t len, size_t before = 0) {
    using namespace tarsel_detail;
    tarsel_u8_checker c;
    size_t i = 0;
    for (; i + 32 <= len; i += 32) c.block(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i)));
    if (i < len) {
        const auto end = static_cast<ptrdiff_t>(len);
        if (len >= 32 && before + len >= 64) {
            // The 32 bytes ending the input, with the 32 before them as context.
            c.last_block(tarsel_u8_window(s, end - 32), tarsel_u8_window(s, end - 64));
        } else if (len < 32 && before + len >= 32) {
            c.block(tarsel_u8_window(s, end - 32));
        } else {
            // Zero padding is ASCII, so a sequence cut by the end of the input is
            // reported as one cut by an ASCII byte.
            alignas(32) uint8_t tail[32] = {};
            std::memcpy(tail, s + i, len - i);
            c.block(_mm256_load_si256(reinterpret_cast<const __m256i *>(tail)));
        }
    }
    return c.finish();
}

#endif  // TARSEL_UTF8_H
