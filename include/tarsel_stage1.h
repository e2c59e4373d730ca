// Stage 1: the structural indexer. Fills the tape with the offset of every token
// start; the work is done by the AVX2 back end.
#ifndef TARSEL_STAGE1_H
#define TARSEL_STAGE1_H

#include "tarsel_backends/tarsel_avx2.h"
#include "tarsel_tape.h"

#ifdef TARSEL_IMPLEMENTATION
extern "C" TARSEL_API bool tarsel_stage1_build_tape(const char *json, size_t length, tarsel_tape_t *tape) {
    return tarsel_stage1_avx2(json, length, tape);
}
#endif

#endif  // TARSEL_STAGE1_H
