// Stage 1 alone against a plain copy of the input, against simdjson's stage 1
// alone and against whole parses: the structural indexer's share of the work,
// how far from memory speed it is, and which stage a gap to simdjson lies in
// (a stage's time is input size / MB/s; stage 2 is the parse's time less stage 1's).
#include <simdjson.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench.h"
#include "tarsel.h"
#include "tarsel_tape.h"

namespace {

struct TapeOwner {
    tarsel_tape_t tape;
    explicit TapeOwner(size_t capacity) {
        if (!tarsel_tape_init(&tape, capacity, nullptr)) tape.indices = nullptr;
    }
    ~TapeOwner() { tarsel_tape_free(&tape); }
};

const bench::Contender stage1("stage1", "tarsel_stage1", [](const bench::Input &in) -> bench::Iteration {
    // Sized as a parse sizes it; the tape is reused, so after the first run
    // (untimed warm-up) no run grows it.
    const size_t length = in.text.size();
    auto owner = std::make_shared<TapeOwner>(length < 2048 ? 256 : length / 8);
    if (!owner->tape.indices) return {};
    return [owner, &in] {
        owner->tape.count = 0;
        return tarsel_stage1_build_tape(in.text.data(), in.text.size(), &owner->tape);
    };
});

const bench::Contender copy("stage1", "memcpy", [](const bench::Input &in) -> bench::Iteration {
    auto out = std::make_shared<std::vector<char>>(in.text.size());
    return [out, &in] {
        std::memcpy(out->data(), in.text.data(), in.text.size());
        bench::keep(out->data());
        return true;
    };
});

// simdjson's stage 1 through the parser's benchmarking access, its buffers sized
// by an untimed parse first. It also validates UTF-8 over the whole input, which
// tarsel does in stage 2, string by string.
bench::Iteration simdjson_stage1_run(const bench::Input &in) {
    auto padded = std::make_shared<simdjson::padded_string>(in.text);
    auto parser = std::make_shared<simdjson::dom::parser>();
    simdjson::dom::element root;
    if (parser->parse(*padded).get(root) != simdjson::SUCCESS) return {};
    return [padded, parser] {
        const auto *bytes = reinterpret_cast<const uint8_t *>(padded->data());
        return parser->implementation->stage1(bytes, padded->size(), simdjson::stage1_mode::regular) ==
               simdjson::SUCCESS;
    };
}

const bench::Contender simdjson_stage1("stage1", "simdjson_stage1", simdjson_stage1_run);
const bench::Contender simdjson_stage1_avx2("stage1", "simdjson_stage1_avx2", [](const bench::Input &in) {
    return bench::simdjson_use_avx2() ? simdjson_stage1_run(in) : bench::Iteration{};
});

const bench::Contender simdjson("stage1", "simdjson_dom", bench::simdjson_dom());

const bench::Contender parse("stage1", "tarsel_parse", [](const bench::Input &in) -> bench::Iteration {
    return [&in] {
        tarsel_doc_t *doc = tarsel_parse(in.text.data(), in.text.size());
        const bool ok = doc && doc->is_valid;
        tarsel_doc_free(doc);
        return ok;
    };
});

const bench::Ratio stage1_ratio("stage1", "stage1/simdjson_stage1", "tarsel_stage1", "simdjson_stage1");
const bench::Ratio stage1_avx2_ratio("stage1", "stage1/simdjson_stage1_avx2", "tarsel_stage1", "simdjson_stage1_avx2");
const bench::Ratio parse_ratio("stage1", "parse/simdjson", "tarsel_parse", "simdjson_dom");

}  // namespace
