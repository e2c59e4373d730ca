// The indexer's rules, one byte at a time: the reference that the tests and the
// fuzzer hold the vector indexer to. It knows nothing of masks, escape
// arithmetic or batched writes.
#ifndef TARSEL_REFERENCE_STAGE1_H
#define TARSEL_REFERENCE_STAGE1_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

struct Scan {
    std::vector<uint32_t> entries;
    bool ok;
    bool operator==(const Scan &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Scan &s) {
    os << (s.ok ? "true [" : "false [");
    for (size_t k = 0; k < s.entries.size(); k++) os << (k ? "," : "") << s.entries[k];
    return os << "]";
}

// A whole 32-byte block without a backslash and not starting on an escaped byte
// lets raw control bytes inside strings pass; every other block (and the final
// partial one) fails on them. `capacity` models a tape that cannot grow beyond
// that many entries.
inline Scan reference_scan(const std::string &in, size_t capacity = std::numeric_limits<size_t>::max()) {
    Scan out{{}, false};
    bool in_string = false, prev_sep = true, escape = false;
    auto push = [&](size_t p) {
        if (out.entries.size() == capacity) return false;
        out.entries.push_back(static_cast<uint32_t>(p));
        return true;
    };
    for (size_t block = 0; block < in.size(); block += 32) {
        const size_t end = std::min(block + 32, in.size());
        const bool lenient = end - block == 32 && !escape && in.substr(block, 32).find('\\') == std::string::npos;
        for (size_t p = block; p < end; p++) {
            const auto c = static_cast<unsigned char>(in[p]);
            if (in_string) {
                if (c <= 0x1F && !lenient) return out;
                if (escape) {
                    escape = false;
                } else if (c == '\\') {
                    escape = true;
                } else if (c == '"') {
                    if (!push(p)) return out;
                    in_string = false;
                    prev_sep = true;
                } else {
                    prev_sep = false;
                }
            } else if (c == '"') {
                if (!push(p)) return out;
                in_string = true;
                prev_sep = true;
            } else if (c != 0 && std::strchr("[]{}:,", c)) {
                if (!push(p)) return out;
                prev_sep = true;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                prev_sep = true;
            } else {
                if (prev_sep && !push(p)) return out;
                prev_sep = false;
            }
        }
    }
    out.ok = !in_string && !out.entries.empty();
    return out;
}

#endif  // TARSEL_REFERENCE_STAGE1_H
