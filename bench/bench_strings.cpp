// String decoding alone, on every string of the string-heavy files: long strings
// with escapes (gsoc-2018.json), \u escapes (twitterescaped.json) and raw
// non-ASCII text (twitter.json). The strings are located beforehand, so a run is
// only the decoder's work; a plain copy of the same bytes is the floor. UTF-8
// validation alone is measured on the strings holding non-ASCII bytes, against
// simdjson's validator on the same strings. MB/s are of the whole file, so the
// ratios are the figures to read.
#include <simdjson.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "tarsel.h"
#include "tarsel_stage2.h"
#include "tarsel_string.h"
#include "tarsel_utf8.h"

namespace {

bool is_string_heavy(const std::string &name) {
    return name == "gsoc-2018.json" || name == "twitterescaped.json" || name == "twitter.json";
}

// The offsets of the quotation marks of every string, found by a plain scan
// (valid JSON has no quotation mark outside strings but their delimiters).
struct Strings {
    std::vector<std::pair<uint32_t, uint32_t>> all, non_ascii;
    size_t decoded_bytes = 0;  // total decoded length: the check of a decoding run
    size_t non_ascii_bytes = 0;
};

std::shared_ptr<Strings> find_strings(const bench::Input &in) {
    if (!is_string_heavy(in.name)) return nullptr;
    auto out = std::make_shared<Strings>();
    const std::string &t = in.text;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] != '"') continue;
        size_t end = i + 1;
        bool non_ascii = false;
        while (end < t.size() && t[end] != '"') {
            if (static_cast<unsigned char>(t[end]) >= 0x80) non_ascii = true;
            end += t[end] == '\\' ? 2 : 1;
        }
        if (end >= t.size()) return nullptr;
        const std::pair<uint32_t, uint32_t> q{static_cast<uint32_t>(i), static_cast<uint32_t>(end)};
        out->all.push_back(q);
        if (non_ascii) {
            out->non_ascii.push_back(q);
            out->non_ascii_bytes += end - i - 1;
        }
        i = end;
    }
    return out;
}

// Decodes every string into a fresh document, as a parse would; the total length
// decoded, or SIZE_MAX when a string fails.
size_t decode_all(const std::string &text, const Strings &s) {
    tarsel_doc_t *doc = tarsel_doc_new();
    if (!doc) return SIZE_MAX;
    tarsel_node_t node;
    size_t total = 0;
    for (const auto &[open, close] : s.all) {
        if (!tarsel_parse_string_impl(doc, &node, text.data(), open, close)) {
            total = SIZE_MAX;
            break;
        }
        total += tarsel_node_length(&node);
    }
    tarsel_doc_free(doc);
    return total;
}

const bench::Contender decode("strings", "tarsel_strings", [](const bench::Input &in) -> bench::Iteration {
    auto s = find_strings(in);
    if (!s) return {};
    s->decoded_bytes = decode_all(in.text, *s);
    if (s->decoded_bytes == SIZE_MAX) return {};
    return [s, &in] { return decode_all(in.text, *s) == s->decoded_bytes; };
});

const bench::Contender copy("strings", "memcpy_strings", [](const bench::Input &in) -> bench::Iteration {
    auto s = find_strings(in);
    if (!s) return {};
    auto out = std::make_shared<std::vector<char>>(in.text.size());
    return [s, out, &in] {
        char *d = out->data();
        for (const auto &[open, close] : s->all) {
            const size_t n = close - open - 1;
            std::memcpy(d, in.text.data() + open + 1, n);
            d += n;
        }
        bench::keep(out->data());
        return true;
    };
});

const bench::Contender utf8("strings", "tarsel_utf8", [](const bench::Input &in) -> bench::Iteration {
    auto s = find_strings(in);
    if (!s || s->non_ascii.empty()) return {};
    return [s, &in] {
        const auto *text = reinterpret_cast<const uint8_t *>(in.text.data());
        bool ok = true;
        for (const auto &[open, close] : s->non_ascii)
            ok &= tarsel_utf8_validate(text + open + 1, close - open - 1, open + 1);
        return ok;
    };
});

const bench::Contender simdjson_utf8("strings", "simdjson_utf8", [](const bench::Input &in) -> bench::Iteration {
    auto s = find_strings(in);
    if (!s || s->non_ascii.empty()) return {};
    return [s, &in] {
        bool ok = true;
        for (const auto &[open, close] : s->non_ascii)
            ok &= simdjson::validate_utf8(in.text.data() + open + 1, close - open - 1);
        return ok;
    };
});

const bench::Ratio strings_ratio("strings", "strings/memcpy", "tarsel_strings", "memcpy_strings");
const bench::Ratio utf8_ratio("strings", "utf8/simdjson", "tarsel_utf8", "simdjson_utf8");

}  // namespace
