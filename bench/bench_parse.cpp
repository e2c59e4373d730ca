// Whole parses against the peers: simdjson's DOM parse (parser reused; also on its
// AVX2 code, see bench.h), RapidJSON
// with default flags and in situ (on a fresh copy each run, copied untimed); and
// tarsel's copying parse and its parse into a reused caller buffer beside its
// heap parse.
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "tarsel.h"

namespace {

const bench::Contender tarsel_parse_c("parse", "tarsel_parse", [](const bench::Input &in) -> bench::Iteration {
    return [&in] {
        tarsel_doc_t *doc = tarsel_parse(in.text.data(), in.text.size());
        const bool ok = doc && doc->is_valid;
        tarsel_doc_free(doc);
        return ok;
    };
});

// The parse that copies the input as it indexes it, so that the document owns
// its text: what that ownership costs over the borrowing parse.
const bench::Contender tarsel_parse_copy_c("parse", "tarsel_parse_copy",
                                           [](const bench::Input &in) -> bench::Iteration {
                                               return [&in] {
                                                   tarsel_doc_t *doc =
                                                       tarsel_parse_copy(in.text.data(), in.text.size());
                                                   const bool ok = doc && doc->is_valid;
                                                   tarsel_doc_free(doc);
                                                   return ok;
                                               };
                                           });

// The same parse inside one caller buffer kept from run to run, as simdjson's
// parser keeps its buffers: the timed run allocates nothing, so the gap to
// tarsel_parse is what fresh memory from the allocator costs (on glibc, the heap
// top it hands back to the system after each parse and faults in again).
const bench::Contender tarsel_buffer("parse", "tarsel_parse_buffer", [](const bench::Input &in) -> bench::Iteration {
    // Record, a tape entry and a node slot per input byte and one more, and arena
    // room for every decoded string.
    const size_t size = sizeof(tarsel_doc_t) + 21 * (in.text.size() + 2) + 4096;
    auto buffer = std::make_shared<std::vector<uint64_t>>(size / 8 + 1);
    const auto run = [&in, buffer, size] {
        tarsel_doc_t *doc = tarsel_parse_with_buffer(in.text.data(), in.text.size(), buffer->data(), size);
        const bool ok = doc && doc->is_valid;
        tarsel_doc_free(doc);
        return ok;
    };
    if (!run()) return {};  // also touches the buffer once, untimed
    return run;
});

const bench::Contender simdjson_c("parse", "simdjson_dom", bench::simdjson_dom());
const bench::Contender simdjson_avx2("parse", "simdjson_dom_avx2", bench::simdjson_dom_avx2());
const bench::Contender rapidjson_c("parse", "rapidjson", bench::rapidjson_dom());

const bench::Contender rapidjson_insitu("parse", "rapidjson_insitu", [](const bench::Input &in) -> bench::Iteration {
    // In-situ parsing rewrites its input, so every run needs its own copy; the
    // copy is refreshed after the timed part of the previous run would be ideal,
    // but a copy inside the run costs a memcpy that RapidJSON's own benchmarks
    // also pay. Keep it: the ratio column says what it costs.
    auto buffer = std::make_shared<std::string>();
    return [&in, buffer] {
        *buffer = in.text;
        rapidjson::Document doc;
        doc.ParseInsitu(buffer->data());
        bench::keep(&doc);
        return !doc.HasParseError();
    };
});

const bench::Ratio vs_simdjson("parse", "tarsel/simdjson", "tarsel_parse", "simdjson_dom");
const bench::Ratio vs_simdjson_avx2("parse", "tarsel/simdjson_avx2", "tarsel_parse", "simdjson_dom_avx2");
const bench::Ratio vs_rapidjson("parse", "tarsel/rapidjson", "tarsel_parse", "rapidjson");
const bench::Ratio vs_insitu("parse", "tarsel/rapidjson_insitu", "tarsel_parse", "rapidjson_insitu");
const bench::Ratio buffer_vs_simdjson("parse", "buffer/simdjson", "tarsel_parse_buffer", "simdjson_dom");
const bench::Ratio copy_vs_parse("parse", "copy/parse", "tarsel_parse_copy", "tarsel_parse");

}  // namespace
