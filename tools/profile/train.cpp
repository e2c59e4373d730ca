// The training run of the profile-guided build: parses, reads and writes
// generated documents of the shapes JSON usually comes in, so that the compiler
// learns which way the indexer's, the builder's, the readers' and the writer's
// branches go in practice and lays out and allocates registers for the hot paths
// accordingly.
//
// The documents are made here, from a fixed seed: the profile, and so the
// library built from it, depends on nothing outside the source tree.
//  - records: objects of short keys and mixed values, as API responses and logs
//    are (plain, non-ASCII and escaped strings, integers, booleans, nulls,
//    nested objects and arrays, empty ones among them);
//  - coordinates: pairs of 15-17 digit decimals in nested arrays;
//  - samples: long arrays of short decimals, of 10-12 digit decimals and of
//    numbers with exponents;
//  - integers: arrays of integers of every length;
//  - escaped text: strings that are mostly \u escapes;
// each compact and as the library indents it. Every document is parsed as the
// native entry point and the Python module do it (in place, and copied during
// indexing), read value by value, and written compact and indented.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "tarsel.h"

namespace {

class Random {
  public:
    uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }

  private:
    uint64_t state_ = 0x9E3779B97F4A7C15u;
};

void append_digits(std::string &out, Random &r, int count) {
    for (int i = 0; i < count; i++) out += static_cast<char>('0' + r.below(10));
}

void append_int(std::string &out, Random &r) {
    if (r.chance(15)) out += '-';
    const int digits = r.chance(60) ? 1 + static_cast<int>(r.below(4)) : 5 + static_cast<int>(r.below(14));
    out += static_cast<char>('1' + r.below(9));
    append_digits(out, r, digits - 1);
}

// A decimal with `integer` digits before the point (none: "0.") and `fraction`
// after it.
void append_decimal(std::string &out, Random &r, int integer, int fraction) {
    if (r.chance(40)) out += '-';
    if (integer == 0) {
        out += '0';
    } else {
        out += static_cast<char>('1' + r.below(9));
        append_digits(out, r, integer - 1);
    }
    out += '.';
    append_digits(out, r, fraction);
}

void append_exponent_number(std::string &out, Random &r) {
    append_decimal(out, r, 1, 1 + static_cast<int>(r.below(15)));
    out += r.chance(50) ? 'e' : 'E';
    if (r.chance(70)) out += '-';
    out += static_cast<char>('1' + r.below(9));
    if (r.chance(30)) append_digits(out, r, 1);
}

const char *const kWords[] = {"alpha", "beta",  "gamma",  "delta",       "id",    "name", "value", "type", "created_at",
                              "url",   "count", "status", "description", "items", "user", "x",     "y",    "tags"};
// Non-ASCII text of two- and three-byte sequences, and one of four.
const char *const kForeign[] = {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xF0\x9F\x98\x80"};
const char *const kEscapes[] = {"\\n", "\\\"", "\\\\", "\\/", "\\t", "\\u00e9", "\\u3042", "\\ud83d\\ude00"};

void append_string(std::string &out, Random &r) {
    out += '"';
    const uint32_t kind = r.below(100);
    const int words = r.chance(50) ? 1 : 1 + static_cast<int>(r.below(r.chance(20) ? 30 : 8));
    for (int w = 0; w < words; w++) {
        if (w) out += ' ';
        if (kind < 15 && r.chance(50)) {
            out += kForeign[r.below(std::size(kForeign))];
        } else if (kind < 25 && r.chance(30)) {
            out += kEscapes[r.below(std::size(kEscapes))];
        } else {
            out += kWords[r.below(std::size(kWords))];
        }
    }
    out += '"';
}

void append_value(std::string &out, Random &r, int depth);

void append_object(std::string &out, Random &r, int depth) {
    const int members = r.chance(5) ? 0 : 1 + static_cast<int>(r.below(10));
    out += '{';
    for (int m = 0; m < members; m++) {
        if (m) out += ',';
        out += '"';
        out += kWords[r.below(std::size(kWords))];
        out += "\":";
        append_value(out, r, depth + 1);
    }
    out += '}';
}

void append_value(std::string &out, Random &r, int depth) {
    const uint32_t kind = r.below(100);
    if (depth < 4 && kind < 12) return append_object(out, r, depth);
    if (depth < 4 && kind < 20) {
        const int elements = r.chance(10) ? 0 : 1 + static_cast<int>(r.below(6));
        out += '[';
        for (int e = 0; e < elements; e++) {
            if (e) out += ',';
            append_value(out, r, depth + 1);
        }
        out += ']';
        return;
    }
    if (kind < 60) return append_string(out, r);
    if (kind < 78) return append_int(out, r);
    if (kind < 84) return append_decimal(out, r, 1 + static_cast<int>(r.below(3)), 1 + static_cast<int>(r.below(6)));
    if (kind < 94) {
        out += r.chance(50) ? "true" : "false";
        return;
    }
    out += "null";
}

template <typename Element>
std::string array_of(int count, Element element) {
    std::string out = "[";
    for (int i = 0; i < count; i++) {
        if (i) out += ',';
        element(out);
    }
    return out + "]";
}

std::vector<std::string> documents() {
    Random r;
    std::vector<std::string> docs;
    docs.push_back(array_of(3000, [&](std::string &out) { append_object(out, r, 0); }));
    docs.push_back(array_of(400, [&](std::string &out) {
        out += array_of(1 + static_cast<int>(r.below(60)), [&](std::string &pair) {
            pair += '[';
            append_decimal(pair, r, 1 + static_cast<int>(r.below(3)), 12 + static_cast<int>(r.below(4)));
            pair += ',';
            append_decimal(pair, r, 1 + static_cast<int>(r.below(3)), 12 + static_cast<int>(r.below(4)));
            pair += ']';
        });
    }));
    docs.push_back(array_of(60000, [&](std::string &out) {
        const uint32_t kind = r.below(10);
        if (kind < 6) {
            append_decimal(out, r, static_cast<int>(r.below(2)), 5 + static_cast<int>(r.below(2)));
        } else if (kind < 9) {
            append_decimal(out, r, 1, 9 + static_cast<int>(r.below(4)));
        } else {
            append_exponent_number(out, r);
        }
    }));
    docs.push_back(array_of(40000, [&](std::string &out) { append_int(out, r); }));
    docs.push_back(array_of(4000, [&](std::string &out) {
        out += '"';
        for (int i = 0, n = 2 + static_cast<int>(r.below(20)); i < n; i++) {
            if (r.chance(80)) {
                char escape[7];
                std::snprintf(escape, sizeof escape, "\\u%04x", 0x3041 + r.below(80));
                out += escape;
            } else {
                out += 'x';
            }
        }
        out += '"';
    }));
    return docs;
}

// Reads every value below `v` as a program does: each container's entries by
// iteration, each member again by its key, the last element of each array by
// index, and each scalar through its accessor.
void read_all(tarsel_val_t v) {
    switch (tarsel_get_type(v)) {
        case TARSEL_OBJECT:
        case TARSEL_ARRAY: {
            const bool is_array = tarsel_get_type(v) == TARSEL_ARRAY;
            tarsel_iter_t it = tarsel_iter_init(v);
            while (tarsel_iter_next(&it)) {
                read_all(it.value);
                if (!is_array) tarsel_get_len(v, tarsel_str(it.key), tarsel_str_len(it.key));
            }
            if (is_array && tarsel_size(v) != 0) tarsel_get_index(v, tarsel_size(v) - 1);
            return;
        }
        case TARSEL_STRING:
            tarsel_str(v);
            return;
        case TARSEL_NUMBER:
            tarsel_num(v);
            tarsel_int(v);
            return;
        case TARSEL_BOOL:
            tarsel_bool(v);
            return;
        default:
            tarsel_is_null(v);
    }
}

// Parses a document a few times, as the native entry point and as the Python
// module do, reads it, and writes it compact and indented; the indented text
// goes to `indented` when that is not null.
bool exercise(const std::string &text, std::string *indented) {
    std::vector<char> copy(text.size());
    for (int round = 0; round < 3; round++) {
        tarsel_doc_t *copied = tarsel_parse_copy_to(text.data(), text.size(), copy.data());
        tarsel_doc_t *doc = tarsel_parse(text.data(), text.size());
        const bool valid = copied && copied->is_valid && doc && doc->is_valid;
        if (valid) {
            read_all(doc->root);
            std::free(tarsel_stringify(doc));
            char *pretty = tarsel_stringify_format(doc, 2);
            if (pretty && indented) *indented = pretty;
            std::free(pretty);
        }
        tarsel_doc_free(copied);
        tarsel_doc_free(doc);
        if (!valid) return false;
    }
    return true;
}

}  // namespace

int main() {
    for (const std::string &doc : documents()) {
        std::string indented;
        if (!exercise(doc, &indented) || !exercise(indented, nullptr)) {
            std::fprintf(stderr, "profile training: a generated document failed to parse\n");
            return 1;
        }
    }
    return 0;
}
