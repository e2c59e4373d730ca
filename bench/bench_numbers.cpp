// Number conversion alone, on the number texts of the number-heavy files split
// out beforehand, against the C library's strtod; and the whole parse of those
// files against simdjson, where conversion dominates.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "tarsel.h"
#include "tarsel_fastfloat.h"
#include "tarsel_tape.h"

namespace {

bool is_number_heavy(const std::string &name) {
    return name == "canada.json" || name == "numbers.json" || name == "mesh.json" || name == "marine_ik.json";
}

// Every number of the input, each copied out and NUL-terminated, with the sum of
// the bit patterns of their values as strtod reads them (the check of a run).
struct NumberTexts {
    std::string bytes;
    std::vector<size_t> starts, lengths;
    uint64_t checksum = 0;
    tarsel_doc_t *doc = nullptr;  // lends its allocator to the conversion
    ~NumberTexts() { tarsel_doc_free(doc); }
};

uint64_t bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

std::shared_ptr<NumberTexts> split_numbers(const bench::Input &in) {
    if (!is_number_heavy(in.name)) return nullptr;
    tarsel_tape_t tape;
    if (!tarsel_tape_init(&tape, in.text.size() / 2 + 256, nullptr)) return nullptr;
    auto texts = std::make_shared<NumberTexts>();
    if (tarsel_stage1_build_tape(in.text.data(), in.text.size(), &tape)) {
        for (size_t i = 0; i < tape.count; i++) {
            const char *s = in.text.data() + tape.indices[i];
            if (*s != '-' && (*s < '0' || *s > '9')) continue;
            size_t n = 0;
            while (std::strchr("0123456789+-.eE", s[n]) && s[n]) n++;
            texts->starts.push_back(texts->bytes.size());
            texts->lengths.push_back(n);
            texts->bytes.append(s, n);
            texts->bytes.push_back('\0');
        }
    }
    tarsel_tape_free(&tape);
    for (size_t start : texts->starts) texts->checksum += bits_of(std::strtod(texts->bytes.data() + start, nullptr));
    texts->doc = tarsel_doc_new();
    if (texts->starts.empty() || !texts->doc) return nullptr;
    return texts;
}

const bench::Contender tarsel_number("numbers", "tarsel_number", [](const bench::Input &in) -> bench::Iteration {
    auto texts = split_numbers(in);
    if (!texts) return {};
    return [texts] {
        uint64_t sum = 0;
        // Held in locals, as the range loop of the strtod contender holds its own:
        // the rare out-of-line step could otherwise make them be read again.
        const char *const base = texts->bytes.data(), *const end = base + texts->bytes.size();
        const size_t *const starts = texts->starts.data(), *const lengths = texts->lengths.data();
        const size_t count = texts->starts.size();
        tarsel_doc_t *const doc = texts->doc;
        for (size_t i = 0; i < count; i++) {
            const char *s = base + starts[i];
            double value;
            if (tarsel_parse_number(doc, s, s + lengths[i], end, &value) != TARSEL_SUCCESS) return false;
            sum += bits_of(value);
        }
        return sum == texts->checksum;
    };
});

const bench::Contender strtod_peer("numbers", "strtod", [](const bench::Input &in) -> bench::Iteration {
    auto texts = split_numbers(in);
    if (!texts) return {};
    return [texts] {
        uint64_t sum = 0;
        const char *base = texts->bytes.data();
        for (size_t start : texts->starts) sum += bits_of(std::strtod(base + start, nullptr));
        return sum == texts->checksum;
    };
});

const bench::Contender parse("numbers", "tarsel_parse", [](const bench::Input &in) -> bench::Iteration {
    if (!is_number_heavy(in.name)) return {};
    return [&in] {
        tarsel_doc_t *doc = tarsel_parse(in.text.data(), in.text.size());
        const bool ok = doc && doc->is_valid;
        tarsel_doc_free(doc);
        return ok;
    };
});

const bench::Contender simdjson("numbers", "simdjson_dom", [](const bench::Input &in) -> bench::Iteration {
    if (!is_number_heavy(in.name)) return {};
    return bench::simdjson_dom()(in);
});

const bench::Ratio conversion_ratio("numbers", "number/strtod", "tarsel_number", "strtod");
const bench::Ratio parse_ratio("numbers", "parse/simdjson", "tarsel_parse", "simdjson_dom");

}  // namespace
