// Vector constants of one repeated byte, read from memory.
//
// A broadcast built in registers (move, move to vector, broadcast) costs three
// instructions at every use inside the large builder and writer loops, where
// registers are too few to keep it between uses. These constants are loaded
// instead: one instruction, whatever the pressure around it.
#ifndef TARSEL_LANES_H
#define TARSEL_LANES_H

#include <immintrin.h>

#include <cstdint>

namespace tarsel_detail {

struct alignas(32) ByteLanes {
    uint8_t b[32];
};

consteval ByteLanes lanes_of(uint8_t c) {
    ByteLanes l{};
    for (auto &x : l.b) x = c;
    return l;
}

inline constexpr ByteLanes kLanes1F = lanes_of(0x1F);
inline constexpr ByteLanes kLanes02 = lanes_of(0x02);
inline constexpr ByteLanes kLanesQuote = lanes_of('"');
inline constexpr ByteLanes kLanesBackslash = lanes_of('\\');
inline constexpr ByteLanes kLanesBlank = lanes_of(' ');
inline constexpr ByteLanes kLanesZero = lanes_of('0');
inline constexpr ByteLanes kLanesNine = lanes_of(9);
inline constexpr ByteLanes kLanesPoint = lanes_of('.');

// The loads go through an opaque instruction: seen as a constant, the compiler
// would turn them back into the broadcast.
static inline __m256i load_lanes(const ByteLanes &l) {
    __m256i v;
    asm("vmovdqa %1, %0" : "=x"(v) : "m"(l));
    return v;
}

// Byte-wise v == l, v ^ l and the unsigned minimum of v and l, each constant read
// by the instruction itself: one instruction where a load and the operation are
// two. Inside a loop, where the load could be hoisted, loading once is better.
static inline __m256i cmpeq_lanes(__m256i v, const ByteLanes &l) {
    __m256i r;
    asm("vpcmpeqb %2, %1, %0" : "=x"(r) : "x"(v), "m"(l));
    return r;
}

static inline __m256i xor_lanes(__m256i v, const ByteLanes &l) {
    __m256i r;
    asm("vpxor %2, %1, %0" : "=x"(r) : "x"(v), "m"(l));
    return r;
}

static inline __m256i min_lanes(__m256i v, const ByteLanes &l) {
    __m256i r;
    asm("vpminub %2, %1, %0" : "=x"(r) : "x"(v), "m"(l));
    return r;
}

static inline __m128i load_lanes128(const ByteLanes &l) {
    __m128i v;
    asm("vmovdqa %1, %0" : "=x"(v) : "m"(l));
    return v;
}

}  // namespace tarsel_detail

#endif  // TARSEL_LANES_H
