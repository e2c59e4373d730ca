// Structural indexer back end: AVX2 byte classification and a carry-less
// multiplication for string tracking, 32 bytes per block.
//
// Every block is handled by one of three routes that give the same entries:
//  - the plain vector route, for a whole block holding no backslash and not
//    starting on an escaped byte: quotation marks all toggle the string state;
//  - the escape route, for a whole block with backslashes or a pending escape:
//    escaped bytes are found with mask arithmetic, then the block proceeds as on
//    the plain route. It is only a faster way to get what the byte route would
//    get, so it gives the block to the byte route whenever the two could differ
//    (a backslash outside a string, where it escapes nothing, or a raw control
//    byte inside a string, where the byte route fails);
//  - the byte route, byte by byte, for those blocks and the final partial block.
// Raw control bytes inside strings on the two vector routes pass unnoticed here;
// string decoding reports them.
#ifndef TARSEL_AVX2_H
#define TARSEL_AVX2_H

#include <immintrin.h>

#include <cstdint>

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

// The state carried from block to block by the byte route.
struct Stage1State {
    bool in_string;
    bool prev_sep;  // the byte before the current one is a separator
    bool escape;    // inside a string, the next byte is escaped
};

}  // namespace tarsel_detail

// The byte route over json[begin, end). False when a push fails or a raw control
// byte lies inside a string; the entries pushed so far stay on the tape.
static inline bool tarsel_stage1_bytes(const char *json, size_t begin, size_t end, tarsel_tape_t *tape,
                                       tarsel_detail::Stage1State &s) {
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

// Bit k set when byte k of the block is escaped, that is follows an odd-length run
// of backslashes. `carry` is 1 when byte 0 is escaped by the previous block, and
// becomes 1 when the next block's byte 0 is. Valid only where every backslash lies
// inside a string; the caller checks that.
static inline uint32_t tarsel_stage1_escaped(uint32_t backslash, uint32_t &carry) {
    // An escaped backslash is an ordinary byte: it neither starts nor joins a run.
    const uint64_t b = backslash & ~carry;
    const uint64_t starts = b & ~(b << 1);
    // Adding a run's start bit to the run ripples the carry to the byte just after
    // it, bit 32 standing for the next block's first byte. That byte is escaped
    // when the run is odd: the run's start and the byte after it differ in parity.
    const uint64_t after_even_start = (b + (starts & 0x5555'5555u)) & ~b;
    const uint64_t after_odd_start = (b + (starts & 0xAAAA'AAAAu)) & ~b;
    const uint64_t escaped = (after_even_start & 0xAAAA'AAAAu) | (after_odd_start & 0x1'5555'5555u) | carry;
    carry = static_cast<uint32_t>(escaped >> 32);
    return static_cast<uint32_t>(escaped);
}

// Appends i + k for every set bit k of `bits`, lowest first. The caller has made
// sure the tape has room for 32 more entries. Entries are written eight at a time
// without a branch per bit; the slots written past the new count are scratch.
static inline void tarsel_stage1_write(uint32_t *out, uint32_t base, uint32_t bits) {
    // The sentinel bit 32 keeps the count of trailing zeros defined after the
    // last real bit is cleared (at most 32 are cleared, so it survives).
    uint64_t rest = bits | (uint64_t{1} << 32);
    const int n = __builtin_popcount(bits);
    auto eight = [&](uint32_t *at) {
        for (int j = 0; j < 8; j++) {
            at[j] = base + static_cast<uint32_t>(__builtin_ctzll(rest));
            rest &= rest - 1;
        }
    };
    eight(out);
    if (__builtin_expect(n > 8, 0)) {
        eight(out + 8);
        if (n > 16) {
            eight(out + 16);
            eight(out + 24);
        }
    }
}

// Indexes json[0, length) onto the tape. True when the scan completed outside a
// string and the tape holds at least one entry.
static inline bool tarsel_stage1_avx2(const char *json, size_t length, tarsel_tape_t *tape) {
    // Byte classes by table lookup: the low nibble and the high nibble each select
    // a set of candidate groups, and a byte belongs to the groups in both sets.
    // Whitespace groups: 1 (tab, LF, CR), 2 (space); structural groups: 4 (,),
    // 8 (:), 16 ([ ] { }). A byte is in at most one group, so a class value above 3
    // means structural and any nonzero value means whitespace or structural.
    const __m256i low_table = _mm256_setr_epi8(2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1 | 8, 16, 4, 1 | 16, 0, 0,  //
                                               2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1 | 8, 16, 4, 1 | 16, 0, 0);
    const __m256i high_table = _mm256_setr_epi8(1, 0, 2 | 4, 8, 0, 16, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                1, 0, 2 | 4, 8, 0, 16, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i three = _mm256_set1_epi8(3);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i control_max = _mm256_set1_epi8(0x1F);
    const __m128i all_ones = _mm_set1_epi64x(-1);

    uint32_t in_string = 0;  // all ones inside a string
    uint32_t prev_sep = 1;   // bit 0: the byte before the block is a separator
    uint32_t escape = 0;     // 1: the block's first byte is escaped
    uint32_t *indices = tape->indices;
    size_t count = tape->count;
    size_t capacity = tape->capacity;

    size_t i = 0;
    for (; length >= 32 && i <= length - 32; i += 32) {
        // A hint only: it cannot fault, wherever the address lies.
        _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(json) + i + 512), _MM_HINT_NTA);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(json + i));
        uint32_t q = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)));
        const uint32_t bs = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, backslash)));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        // Bytes 0x80 and above look up 0 in the low table (the shuffle's zeroing
        // rule), which is right: they are in no group.
        const __m256i cls = _mm256_and_si256(_mm256_shuffle_epi8(low_table, v), _mm256_shuffle_epi8(high_table, hi));
        const uint32_t structural = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(cls, three)));
        const uint32_t ws_or_structural = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cls, zero)));

        uint32_t next_escape = 0;
        if (__builtin_expect((bs | escape) != 0, 0)) {
            next_escape = escape;
            q &= ~tarsel_stage1_escaped(bs, next_escape);
        }
        // Prefix XOR of the quotation marks: bit k is the parity of the quotes in
        // bytes 0..k, so it is set from an opening quote up to its closing quote.
        const uint32_t parity = static_cast<uint32_t>(
            _mm_cvtsi128_si32(_mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(q)), all_ones, 0)));
        const uint32_t in_str = parity ^ in_string;
        if (__builtin_expect((bs | escape) != 0, 0)) {
            const uint32_t control =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(v, control_max), v)));
            if ((bs & ~in_str) | (control & in_str)) {
                tape->count = count;
                tarsel_detail::Stage1State s{in_string != 0, prev_sep != 0, escape != 0};
                if (!tarsel_stage1_bytes(json, i, i + 32, tape, s)) return false;
                in_string = s.in_string ? ~0u : 0u;
                prev_sep = s.prev_sep;
                escape = s.escape;
                indices = tape->indices;
                count = tape->count;
                capacity = tape->capacity;
                continue;
            }
        }
        const uint32_t sep = ((ws_or_structural & ~in_str)) | q;
        const uint32_t starts = ~(in_str | sep) & ((sep << 1) | prev_sep);
        const uint32_t entries = (structural & ~in_str) | q | starts;
        in_string = static_cast<uint32_t>(static_cast<int32_t>(in_str) >> 31);
        prev_sep = sep >> 31;
        escape = next_escape;

        const auto base = static_cast<uint32_t>(i);
        if (__builtin_expect(capacity - count >= 32, 1)) {
            tarsel_stage1_write(indices + count, base, entries);
            count += static_cast<size_t>(__builtin_popcount(entries));
        } else {
            // Near a full tape, push one entry at a time so that growth and failure
            // happen exactly where a plain push would make them happen.
            tape->count = count;
            for (uint32_t rest = entries; rest; rest &= rest - 1) {
                if (!tarsel_tape_push(tape, base + static_cast<uint32_t>(__builtin_ctz(rest)))) return false;
            }
            indices = tape->indices;
            count = tape->count;
            capacity = tape->capacity;
        }
    }
    tape->count = count;

    if (i < length) {
        _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(json) + i + 512), _MM_HINT_NTA);
        tarsel_detail::Stage1State s{in_string != 0, prev_sep != 0, escape != 0};
        if (!tarsel_stage1_bytes(json, i, length, tape, s)) return false;
        in_string = s.in_string ? ~0u : 0u;
    }
    return in_string == 0 && tape->count != 0;
}

#endif  // TARSEL_AVX2_H
