// Structural indexer back end: AVX2 byte classification and a carry-less
// multiplication for string tracking, 32 bytes per block.
//
// Every block is handled by one of three routes that give the same entries:
//  - the plain vector route, for a whole block holding no backslash and not
//    starting on an escaped byte: quotation marks all toggle the string state.
//    Raw control bytes inside strings pass unnoticed here; string decoding
//    reports them;
//  - the escape route, for a whole block with backslashes or a pending escape:
//    escaped bytes are found with mask arithmetic, then the block proceeds as on
//    the plain route. It is only a faster way to get what the byte route would
//    get, so it gives the block to the byte route whenever the two could differ:
//    a backslash outside a string, where it escapes nothing, or a raw control
//    byte inside a string, where the byte route fails;
//  - the byte route, byte by byte, for those blocks and the final partial block.
// No vector load reaches past the input: only whole blocks are loaded.
#ifndef TARSEL_AVX2_H
#define TARSEL_AVX2_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "../tarsel_tape.h"

namespace tarsel_detail {

// Byte classes of the indexer. Bytes 0x00-0x1F other than the four whitespace
// bytes, and bytes 0x7F-0xFF, are "other".
enum : uint8_t { kStage1Other = 0, kStage1Quote, kStage1Backslash, kStage1Structural, kStage1Whitespace };

struct Stage1ByteClasses {
    uint8_t of[256];
    constexpr Stage1ByteClasses() : of{} {
        of[static_cast<uint8_t>('"')] = kStage1Quote;
        of[static_cast<uint8_t>('\\')] = kStage1Backslash;
        for (const char *c = "[]{}:,"; *c; c++) of[static_cast<uint8_t>(*c)] = kStage1Structural;
        for (const char *c = " \t\n\r"; *c; c++) of[static_cast<uint8_t>(*c)] = kStage1Whitespace;
    }
};
inline constexpr Stage1ByteClasses kStage1Classes{};

// Row [j][v]: the positions of the set bits of byte j of a 32-bit mask whose
// byte j is v, that is 8j + bit, in increasing order, padded with 8j. One row
// turns 8 bits of an entry mask into 8 offsets within the block.
struct Stage1BitPositions {
    alignas(64) uint8_t of[4][256][8];
    constexpr Stage1BitPositions() : of{} {
        for (int j = 0; j < 4; j++) {
            for (int v = 0; v < 256; v++) {
                int n = 0;
                for (int bit = 0; bit < 8; bit++) {
                    if (v & (1 << bit)) of[j][v][n++] = static_cast<uint8_t>(8 * j + bit);
                }
                while (n < 8) of[j][v][n++] = static_cast<uint8_t>(8 * j);
            }
        }
    }
};
inline constexpr Stage1BitPositions kStage1BitPositions{};

// The state carried from block to block by the byte route.
struct Stage1State {
    bool in_string;
    bool prev_sep;  // the byte before the current one is a separator
    bool escape;    // inside a string, the next byte is escaped
};

}  // namespace tarsel_detail

// The byte route over json[begin, end). False when a push fails or a raw control
// byte lies inside a string; the entries pushed so far stay on the tape.
[[gnu::noinline]] static inline bool tarsel_stage1_bytes(const char *json, size_t begin, size_t end,
                                                         tarsel_tape_t *tape, tarsel_detail::Stage1State &s) {
    using namespace tarsel_detail;
    for (size_t p = begin; p < end; p++) {
        const auto c = static_cast<uint8_t>(json[p]);
        if (s.in_string) {
            if (c <= 0x1F) return false;
            if (s.escape) {
                s.escape = false;
            } else if (c == '\\') {
                s.escape = true;
            } else if (c == '"') {
                if (!tarsel_tape_push(tape, static_cast<uint32_t>(p))) return false;
                s.in_string = false;
                s.prev_sep = true;
            } else {
                s.prev_sep = false;
            }
            continue;
        }
        switch (kStage1Classes.of[c]) {
            case kStage1Quote:
                if (!tarsel_tape_push(tape, static_cast<uint32_t>(p))) return false;
                s.in_string = true;
                s.prev_sep = true;
                break;
            case kStage1Structural:
                if (!tarsel_tape_push(tape, static_cast<uint32_t>(p))) return false;
                s.prev_sep = true;
                break;
            case kStage1Whitespace:
                s.prev_sep = true;
                break;
            default:  // other, and a backslash outside a string is just another byte
                if (s.prev_sep && !tarsel_tape_push(tape, static_cast<uint32_t>(p))) return false;
                s.prev_sep = false;
                break;
        }
    }
    return true;
}

// Bit k set when byte k is escaped, that is follows an odd-length run of
// backslashes. `carry` is 1 when byte 0 is escaped by the bytes before, and
// becomes 1 when the byte after bit 63 is. Valid only where every backslash lies
// inside a string; the caller checks that.
static inline uint64_t tarsel_stage1_escaped(uint64_t backslash, uint64_t &carry) {
    constexpr uint64_t even = 0x5555'5555'5555'5555u, odd = ~even;
    // An escaped backslash is an ordinary byte: it neither starts nor joins a run.
    const uint64_t b = backslash & ~carry;
    const uint64_t starts = b & ~(b << 1);
    // Adding a run's start bit to the run ripples a carry to the byte just after
    // it. That byte is escaped when the run is odd: when the run's start and the
    // byte after it differ in parity. Past bit 63 only an odd start can escape
    // (position 64 is even), so that addition's overflow is the next carry.
    const uint64_t after_even_start = (b + (starts & even)) & ~b;
    uint64_t sum;
    const bool overflow = __builtin_add_overflow(b, starts & odd, &sum);
    const uint64_t after_odd_start = sum & ~b;
    const uint64_t escaped = (after_even_start & odd) | (after_odd_start & even) | carry;
    carry = overflow;
    return escaped;
}

// Writes i + k for every set bit k of the low `Bytes` bytes of `bits`, lowest
// first, and returns how many it wrote. Needs room for 8 * Bytes entries at
// `out`. Each byte of the mask becomes eight candidate offsets by table lookup,
// and all eight are stored where that byte's entries begin: no branch per bit,
// and slots past the last entry are scratch that later writes overwrite.
// The loop is the indexer's largest cost, so its form is chosen for the fewest
// instructions: the bytes come two at a time as the low and high halves of a
// 16-bit piece, and each row is found from a 64-bit byte value and a sub-table
// address, which fold into the load. The table's address passes through an empty
// asm statement: the compiler then derives the four sub-tables' addresses from
// that one register instead of forming each from the instruction pointer, which
// measured 2-3% faster for the whole indexer.
template <int Bytes>
static inline size_t tarsel_stage1_write(uint32_t *out, size_t i, uint64_t bits) {
    static_assert(sizeof(tarsel_detail::kStage1BitPositions.of[0]) == 2048);
    const uint8_t *rows = &tarsel_detail::kStage1BitPositions.of[0][0][0];
    asm("" : "+r"(rows));
    const __m256i at = _mm256_set1_epi32(static_cast<int>(i));
    const __m256i at_high = _mm256_set1_epi32(static_cast<int>(i + 32));
    size_t written = 0;
#pragma GCC unroll 8
    for (int k = 0; k < Bytes; k++) {
        const uint32_t word = static_cast<uint32_t>(bits >> (16 * (k / 2)));
        const size_t byte = k % 2 ? (word >> 8) & 0xFF : word & 0xFF;
        const __m256i offsets =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + (k % 4) * 2048 + byte * 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + written),
                            _mm256_add_epi32(offsets, k < 4 ? at : at_high));
        written += static_cast<size_t>(__builtin_popcount(static_cast<uint32_t>(byte)));
    }
    return written;
}

// Near a full tape: pushes one entry at a time, so that growth and failure come
// exactly where single pushes would make them come.
[[gnu::noinline]] static inline bool tarsel_stage1_push_each(tarsel_tape_t *tape, uint32_t base, uint32_t bits) {
    for (; bits; bits &= bits - 1) {
        if (!tarsel_tape_push(tape, base + static_cast<uint32_t>(__builtin_ctz(bits)))) return false;
    }
    return true;
}

namespace tarsel_detail {

// Byte classification of a 32-byte block. The low nibble and the high nibble of
// a byte each select a set of groups by table lookup, and the byte belongs to the
// groups in both sets. Whitespace groups: 1 (tab, LF, CR), 2 (space); structural
// groups: 4 (,), 8 (:), 16 ([ ] { }). A byte is in at most one group, so a class
// above 3 means structural and any nonzero class means whitespace or structural.
// The constants are built once per scan and stay in registers.
struct Stage1Classifier {
    __m256i low_table = _mm256_setr_epi8(2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1 | 8, 16, 4, 1 | 16, 0, 0,  //
                                         2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1 | 8, 16, 4, 1 | 16, 0, 0);
    __m256i high_table = _mm256_setr_epi8(1, 0, 2 | 4, 8, 0, 16, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          1, 0, 2 | 4, 8, 0, 16, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0);
    __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i three = _mm256_set1_epi8(3);
    __m256i quote_byte = _mm256_set1_epi8('"');
    __m256i backslash_byte = _mm256_set1_epi8('\\');
    __m256i control_max = _mm256_set1_epi8(0x1F);

    uint32_t quote(__m256i v) const { return mask(_mm256_cmpeq_epi8(v, quote_byte)); }
    uint32_t backslash(__m256i v) const { return mask(_mm256_cmpeq_epi8(v, backslash_byte)); }
    // Nonzero when either block holds a backslash.
    uint32_t backslash_either(__m256i v0, __m256i v1) const {
        return mask(_mm256_or_si256(_mm256_cmpeq_epi8(v0, backslash_byte), _mm256_cmpeq_epi8(v1, backslash_byte)));
    }
    // Bytes 0x00-0x1F.
    uint32_t control(__m256i v) const { return mask(_mm256_cmpeq_epi8(_mm256_min_epu8(v, control_max), v)); }

    __m256i classes(__m256i v) const {
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        // Bytes 0x80 and above look up 0 in the low table (the shuffle zeroes a lane
        // whose index has its top bit set), which is right: they are in no group.
        return _mm256_and_si256(_mm256_shuffle_epi8(low_table, v), _mm256_shuffle_epi8(high_table, hi));
    }
    uint32_t structural(__m256i cls) const { return mask(_mm256_cmpgt_epi8(cls, three)); }
    uint32_t ws_or_structural(__m256i cls) const { return mask(_mm256_cmpgt_epi8(cls, _mm256_setzero_si256())); }

    static uint32_t mask(__m256i m) { return static_cast<uint32_t>(_mm256_movemask_epi8(m)); }
};

inline __m256i stage1_load(const char *json, size_t at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(json + at));
}

// A hint only: it cannot fault, wherever the address lies. The bytes are brought
// into every cache level rather than with a non-temporal hint: stage 2 reads the
// same input again, and on inputs larger than L2 the temporal hint measured
// 1.2-1.4x faster for stage 1 and a few percent for the whole parse.
inline void stage1_prefetch(const char *json, size_t at) {
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(json) + at), _MM_HINT_T0);
}

// Prefix XOR by carry-less multiplication with all ones: bit k of the result is
// the parity of bits 0..k. Over the quotation marks, it is set from an opening
// quotation mark up to, not including, its closing one.
inline uint64_t stage1_prefix_xor(uint64_t bits) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(bits)), _mm_set1_epi64x(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

}  // namespace tarsel_detail

// One whole 32-byte block at offset i, on whichever route it needs; `s` carries
// the state in and out. False when a push fails or the byte route fails.
[[gnu::noinline]] static inline bool tarsel_stage1_block(const char *json, size_t i, tarsel_tape_t *tape,
                                                         tarsel_detail::Stage1State &s) {
    using namespace tarsel_detail;
    const Stage1Classifier c;
    const __m256i v = stage1_load(json, i);
    const uint32_t bs = c.backslash(v);
    uint32_t q = c.quote(v);
    uint64_t next_escape = 0;
    const bool escapes = bs != 0 || s.escape;
    if (escapes) {
        uint64_t carry = s.escape;
        const uint64_t escaped = tarsel_stage1_escaped(bs, carry);
        // With 32 bits in play, a run ending on byte 31 escapes bit 32.
        next_escape = escaped >> 32;
        q &= ~static_cast<uint32_t>(escaped);
    }
    const uint32_t in_str = static_cast<uint32_t>(stage1_prefix_xor(q)) ^ (s.in_string ? ~0u : 0u);
    if (escapes && ((bs & ~in_str) | (c.control(v) & in_str))) return tarsel_stage1_bytes(json, i, i + 32, tape, s);
    const __m256i cls = c.classes(v);
    const uint32_t sep = (c.ws_or_structural(cls) & ~in_str) | q;
    const uint32_t starts = ~(in_str | sep) & ((sep << 1) | (s.prev_sep ? 1u : 0u));
    const uint32_t entries = (c.structural(cls) & ~in_str) | q | starts;
    s.in_string = in_str >> 31;
    s.prev_sep = sep >> 31;
    s.escape = next_escape != 0;
    if (tape->capacity - tape->count >= 32) {
        tape->count += tarsel_stage1_write<4>(tape->indices + tape->count, i, entries);
        return true;
    }
    return tarsel_stage1_push_each(tape, static_cast<uint32_t>(i), entries);
}

// Indexes json[0, length) onto the tape. True when the scan completed outside a
// string and the tape holds at least one entry.
//
// The main loop takes two blocks at a time with 64-bit masks: the same
// computation as two one-block steps in a row with the state carried between
// them. Whenever either block needs the byte route, or the tape lacks room for 64
// entries, the pair goes through tarsel_stage1_block one block at a time instead.
// The loop keeps its state in locals and shares nothing by reference with the
// out-of-line steps, so that it stays in registers.
//
// With kCopy, the input is also copied to `copy` (length bytes) in the same pass:
// the main loop stores every pair it loads, those it leaves to the one-block steps
// included; the bytes after the last whole pair are copied before they are
// scanned, and a scan that stops early copies what it did not reach. On every
// return `copy` holds all of json[0, length).
template <bool kCopy>
static inline bool tarsel_stage1_scan(const char *json, size_t length, tarsel_tape_t *tape, char *copy) {
    using namespace tarsel_detail;
    const auto copy_rest = [json, length, copy](size_t from) {
        if (kCopy && from < length) std::memcpy(copy + from, json + from, length - from);
    };
    const Stage1Classifier c;
    uint64_t in_string = 0;                       // all ones inside a string
    uint64_t prev_sep = 1;                        // 1: the byte before the next block is a separator
    uint64_t escape = 0;                          // 1: the next block's first byte is escaped
    uint32_t *out = tape->indices + tape->count;  // where the next entry goes
    // A pair may write 64 entries (some of them scratch): from this address on,
    // the tape lacks room for that. Compared as integers, so that a tape with no
    // storage at all needs no pointer arithmetic.
    auto full_at = [tape] {
        return tape->capacity >= 64 ? reinterpret_cast<uintptr_t>(tape->indices + (tape->capacity - 63)) : 0;
    };
    uintptr_t full = full_at();
    Stage1State s;

    auto join = [](uint32_t low, uint32_t high) { return low | (static_cast<uint64_t>(high) << 32); };
    auto whole_pair = [length](size_t at) { return length >= 64 && at <= length - 64; };
    size_t i = 0;
    while (whole_pair(i)) {
        // The hot loop makes no call, so its constants can stay in registers; a
        // pair that needs the one-block steps leaves it for the code below.
        for (; whole_pair(i); i += 64) {
            stage1_prefetch(json, i + 512);
            stage1_prefetch(json, i + 544);
            const __m256i v0 = stage1_load(json, i), v1 = stage1_load(json, i + 32);
            if (kCopy) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + i), v0);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + i + 32), v1);
            }
            uint64_t q = join(c.quote(v0), c.quote(v1));
            // Whether the pair holds a backslash is one mask of both blocks; which
            // bytes they are is needed only then.
            uint64_t bs = 0;
            uint64_t next_escape = 0;
            const bool escapes = (c.backslash_either(v0, v1) | escape) != 0;
            if (__builtin_expect(escapes, 0)) {
                bs = join(c.backslash(v0), c.backslash(v1));
                next_escape = escape;
                q &= ~tarsel_stage1_escaped(bs, next_escape);
            }
            const uint64_t in_str = stage1_prefix_xor(q) ^ in_string;
            const bool by_block = (escapes && ((bs & ~in_str) | (join(c.control(v0), c.control(v1)) & in_str))) ||
                                  reinterpret_cast<uintptr_t>(out) >= full;
            if (__builtin_expect(by_block, 0)) break;
            // A pair wholly inside a string (long text values) has no separator
            // but quotation marks and no entry but them; it needs no classes.
            uint64_t sep = q, entries = q;
            if (in_str != ~uint64_t{0}) {
                const __m256i cls0 = c.classes(v0), cls1 = c.classes(v1);
                sep |= join(c.ws_or_structural(cls0), c.ws_or_structural(cls1)) & ~in_str;
                const uint64_t starts = ~(in_str | sep) & ((sep << 1) | prev_sep);
                entries |= (join(c.structural(cls0), c.structural(cls1)) & ~in_str) | starts;
            }
            in_string = static_cast<uint64_t>(static_cast<int64_t>(in_str) >> 63);
            prev_sep = sep >> 63;
            escape = next_escape;
            // Inside long strings whole pairs hold no entry; skipping them pays.
            if (entries) {
                out += tarsel_stage1_write<8>(out, i, entries);
            }
        }
        if (!whole_pair(i)) break;
        tape->count = static_cast<size_t>(out - tape->indices);
        s = {in_string != 0, prev_sep != 0, escape != 0};
        // The pair is in the copy already: the loop stored it before leaving.
        if (!tarsel_stage1_block(json, i, tape, s) || !tarsel_stage1_block(json, i + 32, tape, s)) {
            copy_rest(i + 64);
            return false;
        }
        in_string = s.in_string ? ~uint64_t{0} : 0;
        prev_sep = s.prev_sep;
        escape = s.escape;
        out = tape->indices + tape->count;
        full = full_at();
        i += 64;
    }
    tape->count = static_cast<size_t>(out - tape->indices);
    s = {in_string != 0, prev_sep != 0, escape != 0};
    copy_rest(i);
    if (length >= 32 && i <= length - 32) {
        stage1_prefetch(json, i + 512);
        if (!tarsel_stage1_block(json, i, tape, s)) return false;
        i += 32;
    }
    if (i < length) {
        stage1_prefetch(json, i + 512);
        if (!tarsel_stage1_bytes(json, i, length, tape, s)) return false;
    }
    return !s.in_string && tape->count != 0;
}

static inline bool tarsel_stage1_avx2(const char *json, size_t length, tarsel_tape_t *tape) {
    return tarsel_stage1_scan<false>(json, length, tape, nullptr);
}

#endif  // TARSEL_AVX2_H
