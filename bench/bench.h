// The benchmark registry: families of named contenders, and the ratios between
// them that a family reports. See driver.cpp for how measurements are run.
#ifndef TARSEL_BENCH_H
#define TARSEL_BENCH_H

#include <cstddef>
#include <functional>
#include <string>

namespace bench {

// One input file, loaded whole by the measuring process.
struct Input {
    std::string name;  // file name without its folder
    std::string text;  // the file's bytes (std::string keeps a NUL after them)
};

// One timed run over the input. False when the run got a wrong result; the
// measurement is then reported as failed rather than timed.
using Iteration = std::function<bool()>;

// Untimed preparation for one input: copies, parser objects, buffers. Returns the
// timed run, or an empty Iteration when the contender does not apply to this
// input (reported as skipped). The Input outlives the Iteration.
using Setup = std::function<Iteration(const Input &)>;

// Registers contender `name` in `family`; define one as a static object.
struct Contender {
    Contender(const char *family, const char *name, Setup setup);
};

// Registers a column `label` of `family`: the median over rounds of the ratio
// numerator / denominator, both measured in the same round.
struct Ratio {
    Ratio(const char *family, const char *label, const char *numerator, const char *denominator);
};

// Makes `family` count `bytes(input)` per run in its MB/s instead of the input's
// size, with `what` naming those bytes in the table's heading: for families whose
// runs produce text, such as writing, whose speed is that of the text made. The
// count is the same for every contender of the family, so MB/s still compare as
// the times do.
using ByteCount = std::function<size_t(const Input &)>;
struct Throughput {
    Throughput(const char *family, const char *what, ByteCount bytes);
};

// Keeps the compiler from dropping work whose result nobody reads.
inline void keep(const void *p) {
    asm volatile("" : : "r"(p) : "memory");
}

// Peers every family may register under its own name (peers.cpp).
Setup simdjson_dom();   // simdjson DOM parse; one parser reused across runs
Setup rapidjson_dom();  // RapidJSON DOM parse, default flags, fresh document per run

// simdjson picks the widest vector unit of the machine at run time: on a
// processor with AVX-512 it runs its AVX-512 code, which tarsel (AVX2 only) has
// no counterpart to. The `_avx2` contenders make simdjson's AVX2 code the active
// one first, so that a ratio against them compares like with like; without
// AVX-512 they measure the same as the plain ones. False when simdjson has no
// AVX2 code that this machine runs.
bool simdjson_use_avx2();
Setup simdjson_dom_avx2();

}  // namespace bench

#endif  // TARSEL_BENCH_H
