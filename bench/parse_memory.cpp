// Memory a parse needs, per input byte: tarsel's peak during tarsel_parse (every
// block counted through an allocator record) against what simdjson's DOM parser
// holds after parsing the same file (the heap in use, from mallinfo2).
//   tarsel_parse_memory FILE...
#include <malloc.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tarsel.h"

namespace {

struct Counter {
    // Both count bytes as requested, without the 16-byte header; peak never falls, so it can still
    // be read after the document is freed.
    size_t now = 0, peak = 0;
};

// Stores the size in front of the block so count_free can subtract it: a request for 100 bytes
// allocates 116 and adds 100 to now.
void *count_malloc(size_t size, void *ud) {
    auto *c = static_cast<Counter *>(ud);
    auto *p = static_cast<size_t *>(std::malloc(size + 16));
    if (!p) return nullptr;
    *p = size;
    c->now += size;
    if (c->now > c->peak) c->peak = c->now;
    return p + 2;
}

void count_free(void *ptr, void *ud) {
    if (!ptr) return;
    auto *p = static_cast<size_t *>(ptr) - 2;
    static_cast<Counter *>(ud)->now -= *p;
    std::free(p);
}

// Large blocks are mapped outside the arena, so hblkhd is added to uordblks.
size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

}  // namespace

int main(int argc, char **argv) {
    std::printf("%-22s %14s %14s %10s\n", "file", "tarsel B/B", "simdjson B/B", "ratio");
    for (int i = 1; i < argc; i++) {
        std::ifstream f(argv[i], std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string text = ss.str();
        // A file that cannot be opened also ends up here; skipping it avoids dividing by zero
        // below.
        if (text.empty()) continue;

        Counter counter;
        const tarsel_allocator_t alloc{&count_malloc, nullptr, &count_free, &counter};
        tarsel_doc_t *doc = tarsel_parse_ex(text.data(), text.size(), &alloc);
        const bool ok = doc && doc->is_valid;
        tarsel_doc_free(doc);

        const simdjson::padded_string padded(text);
        // Taken after the padded copy exists, so held leaves the input out.
        const size_t before = heap_in_use();
        size_t held = 0;
        {
            simdjson::dom::parser parser;
            simdjson::dom::element root;
            if (parser.parse(padded).get(root) != simdjson::SUCCESS) continue;
            // Read while parser is in scope, because it owns the DOM's memory.
            held = heap_in_use() - before;
        }
        const std::string path = argv[i];
        const double t = double(counter.peak) / text.size(), s = double(held) / text.size();
        // Without a slash, npos + 1 wraps to 0 and the whole name is printed.
        std::printf("%-22s %14.2f %14.2f %10.2f%s\n", path.substr(path.find_last_of('/') + 1).c_str(), t, s, t / s,
                    ok ? "" : "  (invalid)");
    }
    return 0;
}
