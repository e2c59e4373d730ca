// Lookups in a parsed document: for every array its last element by index, and
// for every object its last member by key, the lookups that walk a container's
// whole chain. Each contender parses the file once, untimed, and finds its
// containers; a run is the lookups alone. MB/s are of the whole file, so the
// ratio is the figure to read.
#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"
#include "tarsel.h"

namespace {

// `arrays` and `objects` refer into `doc`, which is parsed over `text`, so all of them live and
// die together in one shared object. `last_keys[i]` belongs to `objects[i]`: the two vectors must
// grow in step.
struct TarselLookups {
    std::string text;
    tarsel_doc_t *doc = nullptr;
    std::vector<tarsel_val_t> arrays, objects;
    std::vector<std::string> last_keys;  // of each object
    ~TarselLookups() { tarsel_doc_free(doc); }
};

// Records containers depth first, children before their parent. For {"a":[1,2],"b":{}} it stores
// the array, then the outer object with last key "b"; the empty object is left out.
void find_containers(tarsel_val_t v, TarselLookups &out) {
    tarsel_iter_t it = tarsel_iter_init(v);
    // Local to each call, so the recursion into a member's value cannot overwrite the key held for
    // this object.
    std::string last_key;
    while (tarsel_iter_next(&it)) {
        if (it.is_object) last_key.assign(tarsel_str(it.key), tarsel_str_len(it.key));
        find_containers(it.value, out);
    }
    // An empty container has no last entry, and the timed run's size - 1 would wrap around to a
    // huge index.
    if (tarsel_size(v) == 0) return;
    if (tarsel_get_type(v) == TARSEL_ARRAY) out.arrays.push_back(v);
    if (tarsel_get_type(v) == TARSEL_OBJECT) {
        out.objects.push_back(v);
        out.last_keys.push_back(last_key);
    }
}

const bench::Contender tarsel_lookup("lookup", "tarsel_lookup", [](const bench::Input &in) -> bench::Iteration {
    auto s = std::make_shared<TarselLookups>();
    s->text = in.text;
    s->doc = tarsel_parse(s->text.data(), s->text.size());
    if (!s->doc || !s->doc->is_valid) return {};
    find_containers(s->doc->root, *s);
    return [s] {
        size_t found = 0;
        for (tarsel_val_t a : s->arrays) found += tarsel_valid(tarsel_get_index(a, tarsel_size(a) - 1));
        for (size_t i = 0; i < s->objects.size(); i++) {
            const std::string &key = s->last_keys[i];
            found += tarsel_valid(tarsel_get_len(s->objects[i], key.data(), key.size()));
        }
        // Every recorded container has a last entry, so a single failed lookup makes the sum fall
        // short and the run count as wrong. The values found are not compared.
        return found == s->arrays.size() + s->objects.size();
    };
});

// The containers and key views point into memory owned by `parser`, so it must stay alive and
// parse nothing else while they are in use.
struct SimdjsonLookups {
    simdjson::padded_string text;
    simdjson::dom::parser parser;
    std::vector<simdjson::dom::array> arrays;
    std::vector<simdjson::dom::object> objects;
    std::vector<std::string_view> last_keys;
};

// The failed `get` calls serve as type tests: a scalar matches neither branch and ends the
// recursion.
void find_containers(simdjson::dom::element v, SimdjsonLookups &out) {
    simdjson::dom::array a;
    simdjson::dom::object o;
    if (v.get(a) == simdjson::SUCCESS) {
        for (simdjson::dom::element e : a) find_containers(e, out);
        if (a.size() != 0) out.arrays.push_back(a);
    } else if (v.get(o) == simdjson::SUCCESS) {
        std::string_view last_key;
        for (simdjson::dom::key_value_pair kv : o) {
            last_key = kv.key;
            find_containers(kv.value, out);
        }
        if (o.size() != 0) {
            out.objects.push_back(o);
            out.last_keys.push_back(last_key);
        }
    }
}

const bench::Contender simdjson_lookup("lookup", "simdjson_lookup", [](const bench::Input &in) -> bench::Iteration {
    auto s = std::make_shared<SimdjsonLookups>();
    s->text = simdjson::padded_string(in.text);
    simdjson::dom::element root;
    if (s->parser.parse(s->text).get(root) != simdjson::SUCCESS) return {};
    find_containers(root, *s);
    return [s] {
        size_t found = 0;
        for (simdjson::dom::array a : s->arrays) found += a.at(a.size() - 1).error() == simdjson::SUCCESS;
        for (size_t i = 0; i < s->objects.size(); i++)
            found += s->objects[i].at_key(s->last_keys[i]).error() == simdjson::SUCCESS;
        return found == s->arrays.size() + s->objects.size();
    };
});

// Above 1 means tarsel is faster: 300 MB/s against 200 prints as 1.50x.
const bench::Ratio lookup_ratio("lookup", "lookup/simdjson", "tarsel_lookup", "simdjson_lookup");

}  // namespace
