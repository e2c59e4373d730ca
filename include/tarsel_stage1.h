// Stage 1: the structural indexer. Fills the tape with the offset of every token
// start; the work is done by the AVX2 back end.
#ifndef TARSEL_STAGE1_H
#define TARSEL_STAGE1_H

#include "tarsel_backends/tarsel_avx2.h"
#include "tarsel_tape.h"

#ifdef TARSEL_IMPLEMENTATION
// A longer input than the tape's offsets can address would be indexed with
// wrapped offsets; it is refused unread. (The parse entry points refuse it
// before they get here.)
extern "C" TARSEL_API bool tarsel_stage1_build_tape(const char *json, size_t length, tarsel_tape_t *tape) {
    if (length > tarsel_detail::kMaxInput) return false;
    return tarsel_stage1_avx2(json, length, tape);
}
#endif

#endif  // TARSEL_STAGE1_H
