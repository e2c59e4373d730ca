// String decoding and strict UTF-8: the scan units and their precedence, every
// error code, both storage classes, escapes and surrogate pairs, the UTF-8
// automaton and the vector validator, and whole parses through the builder.
//
// The library's scan and decoder are compared with a plain, byte-at-a-time
// rendering of the same steps kept below (namespace plain), on tables of cases
// and on seeded random strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel_stage2.h"
#include "tarsel_string.h"
#include "tarsel_utf8.h"
#include "reference_utf8.h"
#include "test_allocator.h"

namespace {

/* ==========================================================================
 * Plain references
 * ========================================================================== */

namespace plain {

// Strict UTF-8 from first principles: sequence length from the lead byte, then
// the decoded value must be in range for that length and not a surrogate.
bool strict_utf8(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        size_t need;
        uint32_t cp, min;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (n - i <= need) return false;
        for (size_t k = 1; k <= need; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += need + 1;
    }
    return true;
}

// The automaton over every byte: how the decoder defines validity.
bool dfa_accepts(const uint8_t *s, size_t n) {
    uint32_t state = 0, cp = 0;
    for (size_t i = 0; i < n; i++) {
        if (tarsel_utf8_decode(&state, &cp, s[i]) == 1) return false;
    }
    return state == 0;
}
bool dfa_accepts(const std::string &s) {
    return dfa_accepts(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hex4(const std::string &s, size_t at, uint32_t &out) {
    if (s.size() < at + 4) return false;
    out = 0;
    for (size_t k = 0; k < 4; k++) {
        const int d = hex_value(s[at + k]);
        if (d < 0) return false;
        out = out * 16 + static_cast<uint32_t>(d);
    }
    return true;
}

struct Outcome {
    tarsel_error_t error = TARSEL_SUCCESS;
    bool referenced = false;
    std::string content;
};

Outcome failed(tarsel_error_t e) {
    return {e, false, {}};
}

bool is_control(uint8_t b) {
    return b <= 0x1F;
}

// The decoder's steps, one byte at a time: the scan in blocks of 32, words of 8
// and single bytes, the control check, validation, then storage or decoding.
Outcome parse(const std::string &raw) {
    const auto *c = reinterpret_cast<const uint8_t *>(raw.data());
    const size_t len = raw.size();
    if (len > 0xFFFFFF) return failed(TARSEL_ERROR_TOO_LARGE);
    bool has_escape = false, has_control = false, has_non_ascii = false;
    uint8_t mask = 0;
    size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        bool special = false, control = false;
        for (size_t k = i; k < i + 32; k++) {
            if (c[k] >= 0x80) has_non_ascii = true;
            if (c[k] == '\\' || is_control(c[k])) special = true;
            if (is_control(c[k])) control = true;
        }
        if (special) {
            has_escape = true;
            has_control = control;
            break;
        }
    }
    for (; i + 8 <= len; i += 8) {
        bool backslash = false, control = false;
        for (size_t k = i; k < i + 8; k++) {
            mask |= c[k];
            if (c[k] == '\\') backslash = true;
            if (is_control(c[k])) control = true;
        }
        if (!has_escape) {
            if (backslash) has_escape = true;
            if (control) has_escape = has_control = true;
        }
    }
    for (; i < len; i++) {
        mask |= c[i];
        if (c[i] == '\\') {
            has_escape = true;
        } else if (!has_escape && is_control(c[i])) {
            has_escape = has_control = true;
        }
    }
    if (has_control) return failed(TARSEL_ERROR_INVALID_CONTROL_CHAR);
    if (((mask & 0x80) || has_non_ascii) && !dfa_accepts(c, len)) return failed(TARSEL_ERROR_INVALID_UTF8);
    if (!has_escape) return {TARSEL_SUCCESS, true, raw};

    Outcome out{TARSEL_SUCCESS, false, {}};
    for (size_t p = 0; p < len;) {
        if (c[p] != '\\') {
            if (is_control(c[p])) return failed(TARSEL_ERROR_INVALID_CONTROL_CHAR);
            out.content += raw[p++];
            continue;
        }
        if (p + 1 == len) return failed(TARSEL_ERROR_INVALID_ESCAPE);
        switch (raw[p + 1]) {
            case '"':
                out.content += '"';
                break;
            case '\\':
                out.content += '\\';
                break;
            case '/':
                out.content += '/';
                break;
            case 'b':
                out.content += '\b';
                break;
            case 'f':
                out.content += '\f';
                break;
            case 'n':
                out.content += '\n';
                break;
            case 'r':
                out.content += '\r';
                break;
            case 't':
                out.content += '\t';
                break;
            case 'u': {
                uint32_t cp, lo;
                if (!hex4(raw, p + 2, cp)) return failed(TARSEL_ERROR_INVALID_ESCAPE);
                if (cp >= 0xDC00 && cp <= 0xDFFF) return failed(TARSEL_ERROR_INVALID_ESCAPE);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (p + 12 > len || raw[p + 6] != '\\' || raw[p + 7] != 'u' || !hex4(raw, p + 8, lo) ||
                        lo < 0xDC00 || lo > 0xDFFF)
                        return failed(TARSEL_ERROR_INVALID_ESCAPE);
                    out.content += reference_utf8(0x10000 + (cp - 0xD800) * 0x400 + (lo - 0xDC00));
                    p += 12;
                } else {
                    out.content += reference_utf8(cp);
                    p += 6;
                }
                continue;
            }
            default:
                return failed(TARSEL_ERROR_INVALID_ESCAPE);
        }
        p += 2;
    }
    return out;
}

}  // namespace plain

/* ==========================================================================
 * Harness: one string through tarsel_parse_string_impl
 * ========================================================================== */

// Bytes that may precede a string in the text; the decoder must never let them
// count (backslashes, control bytes, non-ASCII, quotes).
const std::string kPrefixBytes = [] {
    std::string s;
    const char pattern[] = "\\\x01\xFF\"\x80\xC0\t\\u\x1F\xE2 [,:\xED";
    while (s.size() < 64) s += std::string(pattern, sizeof(pattern) - 1);
    return s.substr(0, 64);
}();

struct Result {
    tarsel_error_t error = TARSEL_SUCCESS;
    bool referenced = false;      // points at the content inside the text
    bool nul_terminated = false;  // a NUL follows the content
    size_t allocations = 0;       // allocator calls made by the call
    size_t arena_bytes = 0;       // growth of the current chunk's use
    std::string content;
};

class Harness {
  public:
    Harness() : rec_(alloc_.record()), doc_(tarsel_doc_new_ex(&rec_)) {}
    ~Harness() { tarsel_doc_free(doc_); }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    tarsel_doc_t *doc() { return doc_; }

    // Parses `content` placed after `prefix_len` bytes of text, in a heap block
    // that ends right at the closing quote, so any read past it is caught by
    // AddressSanitizer.
    Result parse(const std::string &content, size_t prefix_len) {
        const size_t n = prefix_len + content.size() + 2;
        std::unique_ptr<char[]> text(new char[n]);
        std::memcpy(text.get(), kPrefixBytes.data() + kPrefixBytes.size() - prefix_len, prefix_len);
        text[prefix_len] = '"';
        std::memcpy(text.get() + prefix_len + 1, content.data(), content.size());
        text[n - 1] = '"';
        return parse_text(text.get(), n, static_cast<uint32_t>(prefix_len), static_cast<uint32_t>(n - 1));
    }

    Result parse_text(const char *text, size_t n, uint32_t start, uint32_t end) {
        doc_->error = TARSEL_SUCCESS;
        doc_->is_valid = true;
        const size_t calls = alloc_.calls;
        const tarsel_arena_node_t *head = doc_->head;
        const size_t used = doc_->chunk_used;
        tarsel_node_t node{};
        node.next_sibling = 0x12345678u;
        const bool ok = tarsel_parse_string_impl(doc_, &node, text, start, end);
        Result r;
        r.allocations = alloc_.calls - calls;
        r.arena_bytes = doc_->head == head ? doc_->chunk_used - used : SIZE_MAX;
        EXPECT_EQ(node.next_sibling, 0x12345678u);  // only type, length and pointer are written
        if (!ok) {
            EXPECT_FALSE(doc_->is_valid);
            EXPECT_NE(doc_->error, TARSEL_SUCCESS);
            r.error = doc_->error;
            return r;
        }
        EXPECT_TRUE(doc_->is_valid);
        EXPECT_EQ(doc_->error, TARSEL_SUCCESS);
        EXPECT_EQ(tarsel_node_type(&node), TARSEL_STRING);
        const size_t len = tarsel_node_length(&node);
        r.content.assign(node.val.str, len);
        r.referenced = node.val.str == text + start + 1;
        // A decoded string lives in the arena, never in the text.
        if (!r.referenced) {
            EXPECT_TRUE(node.val.str + len < text || node.val.str >= text + n);
            r.nul_terminated = node.val.str[len] == '\0';
        }
        return r;
    }

  private:
    TestAllocator alloc_;
    tarsel_allocator_t rec_;
    tarsel_doc_t *doc_;
};

std::string describe(const std::string &s) {
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// The library's result agrees with the plain steps, including where the bytes
// live and what the decoded path allocates.
void expect_same(const Result &got, const plain::Outcome &want, const std::string &raw, size_t prefix) {
    SCOPED_TRACE("content \"" + describe(raw) + "\" (" + std::to_string(raw.size()) + " bytes) after " +
                 std::to_string(prefix) + " bytes");
    ASSERT_EQ(got.error, want.error) << tarsel_error_string(got.error) << " vs " << tarsel_error_string(want.error);
    if (want.error != TARSEL_SUCCESS) return;
    EXPECT_EQ(got.referenced, want.referenced);
    EXPECT_EQ(got.content, want.content);
    if (want.referenced) {
        EXPECT_EQ(got.allocations, 0u);
        EXPECT_EQ(got.arena_bytes, 0u);
    } else {
        EXPECT_TRUE(got.nul_terminated);
        // One arena request of len + 1 bytes, rounded up to 8.
        if (got.arena_bytes != SIZE_MAX) {
            EXPECT_EQ(got.arena_bytes, (raw.size() + 1 + 7) / 8 * 8);
        }
    }
}

// Prefix lengths: none (the string opens the text, so short strings take the
// word-and-byte route), and enough that 32 bytes before the closing quote exist.
constexpr size_t kPrefixes[] = {0, 40};

// `len` filler bytes with the given pieces written over them at their offsets.
std::string place(size_t len, std::initializer_list<std::pair<size_t, std::string>> pieces, char fill = 'z') {
    std::string s(len, fill);
    for (const auto &[at, bytes] : pieces) s.replace(at, bytes.size(), bytes);
    return s.substr(0, len);
}

const char *phase_of(size_t len, size_t pos) {
    const size_t blocks_end = len / 32 * 32;
    if (pos < blocks_end) return "block";
    return pos < blocks_end + (len - blocks_end) / 8 * 8 ? "word" : "byte";
}

/* ==========================================================================
 * Helpers: hex digits, UTF-8 encoding, the automaton, the vector validator
 * ========================================================================== */

TEST(Hex4, EveryByteInEveryPosition) {
    for (int pos = 0; pos < 4; pos++) {
        for (int b = 0; b < 256; b++) {
            std::string s = "a0F9";
            s[pos] = static_cast<char>(b);
            uint32_t got = 0xDEADBEEF;
            const bool ok = tarsel_parse_hex4(s.data(), &got);
            uint32_t want;
            ASSERT_EQ(ok, plain::hex4(s, 0, want)) << pos << " " << b;
            if (ok) {
                EXPECT_EQ(got, want);
            } else {
                EXPECT_EQ(got, 0xDEADBEEFu);  // untouched on failure
            }
            // The decoder's form, which reads all four bytes, decides the same.
            uint32_t wide = 0xDEADBEEF;
            ASSERT_EQ(tarsel_detail::hex4_readable(reinterpret_cast<const uint8_t *>(s.data()), &wide), ok);
            EXPECT_EQ(wide, got);
        }
    }
}

TEST(Hex4, StopsReadingAtTheFirstNonDigit) {
    // Blocks exactly as long as the bytes read up to the bad digit: reading one
    // byte further would be caught by AddressSanitizer.
    for (size_t bad = 0; bad < 4; bad++) {
        std::unique_ptr<char[]> p(new char[bad + 1]);
        std::memset(p.get(), '7', bad);
        p[bad] = 'g';
        uint32_t v;
        EXPECT_FALSE(tarsel_parse_hex4(p.get(), &v));
    }
}

TEST(Utf8, EncodeRoundTripsEveryScalarValue) {
    char buf[4];
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const int n = tarsel_encode_utf8(cp, buf);
        const int want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(n, want) << cp;
        uint32_t state = 0, decoded = 0;
        for (int k = 0; k < n; k++) tarsel_utf8_decode(&state, &decoded, static_cast<uint8_t>(buf[k]));
        ASSERT_EQ(state, 0u) << cp;
        ASSERT_EQ(decoded, cp);
    }
}

// One byte from each run of bytes the automaton treats alike, with both ends of
// every range that strict UTF-8 draws.
const std::vector<uint8_t> kEdgeBytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                         0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};

// Every sequence of 1 to 4 edge bytes, passed to `check`.
template <class F>
void for_each_edge_sequence(F check) {
    const size_t k = kEdgeBytes.size();
    uint8_t s[4];
    for (size_t n = 1; n <= 4; n++) {
        size_t total = 1;
        for (size_t j = 0; j < n; j++) total *= k;
        for (size_t code = 0; code < total; code++) {
            size_t c = code;
            for (size_t j = 0; j < n; j++, c /= k) s[j] = kEdgeBytes[c % k];
            check(s, n);
        }
    }
}

TEST(Utf8, AutomatonIsStrictUtf8) {
    for (uint32_t a = 0; a < 0x10000; a++) {
        const uint8_t two[2] = {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
        ASSERT_EQ(plain::dfa_accepts(two, 2), plain::strict_utf8(two, 2)) << a;
        ASSERT_EQ(plain::dfa_accepts(two, 1), plain::strict_utf8(two, 1)) << a;
    }
    for_each_edge_sequence([](const uint8_t *s, size_t n) {
        ASSERT_EQ(plain::dfa_accepts(s, n), plain::strict_utf8(s, n)) << describe(std::string(s, s + n));
    });
    // Rejection is final, whatever follows.
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t state = 1, cp = 0;
        EXPECT_EQ(tarsel_utf8_decode(&state, &cp, b), 1u);
    }
}

// An input of `len` bytes after exactly `before` bytes of foreign text (which the
// validator may read but must not judge), in a heap block of exactly that size,
// so that a read outside it is caught by AddressSanitizer.
class PlacedInput {
  public:
    PlacedInput(size_t before, size_t len) : before_(before), len_(len), block_(new uint8_t[before + len]) {
        std::memcpy(block_.get(), kPrefixBytes.data() + kPrefixBytes.size() - before, before);
    }
    size_t before() const { return before_; }
    size_t len() const { return len_; }

    // Validates `s` written at `at` over a filler of 'a'.
    bool validate(const uint8_t *s, size_t n, size_t at) {
        uint8_t *in = block_.get() + before_;
        std::memset(in, 'a', len_);
        std::memcpy(in + at, s, n);
        return tarsel_utf8_validate(in, len_, before_);
    }
    bool validate(const std::string &s) { return validate(reinterpret_cast<const uint8_t *>(s.data()), s.size(), 0); }

  private:
    size_t before_, len_;
    std::unique_ptr<uint8_t[]> block_;
};

TEST(Utf8, VectorValidatorAgreesOnEdgeSequencesAcrossBlockBoundaries) {
    // The sequence alone, at the start, across the first block boundary and at
    // the very end of inputs of several lengths (a cut-off sequence there has no
    // byte after it), with no readable bytes before the input, a few, or many:
    // the last partial block is then copied out or read in place.
    std::vector<PlacedInput> inputs;
    for (size_t before : {0, 28, 64}) {
        for (size_t len : {1, 2, 3, 4, 32, 33, 70}) inputs.emplace_back(before, len);
    }
    for_each_edge_sequence([&](const uint8_t *s, size_t n) {
        const bool want = plain::strict_utf8(s, n);
        for (PlacedInput &in : inputs) {
            if (in.len() <= 4 && in.len() != n) continue;
            // Four-byte sequences are the bulk of the cases: fewer placements.
            if (n == 4 && in.before() == 28 && in.len() > 4) continue;
            for (size_t at : {size_t{0}, size_t{30}, in.len() - n}) {
                if (at + n > in.len() || (n == 4 && at == 0 && in.len() > 4)) continue;
                ASSERT_EQ(in.validate(s, n, at), want) << describe(std::string(s, s + n)) << " at " << at << " of "
                                                       << in.len() << " after " << in.before();
            }
        }
    });
}

TEST(Utf8, VectorValidatorAgreesOnRandomText) {
    std::mt19937_64 rng(20240611);
    const uint32_t ranges[][2] = {{0x20, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    for (int iter = 0; iter < 20000; iter++) {
        std::string s;
        const size_t target = rng() % 4 == 0 ? rng() % 300 : rng() % 80;
        while (s.size() < target) {
            const auto &r = ranges[rng() % 5];
            s += reference_utf8(r[0] + static_cast<uint32_t>(rng() % (r[1] - r[0] + 1)));
        }
        // Most strings get a few bytes disturbed: replaced, dropped or inserted.
        const int faults = rng() % 3 == 0 ? 0 : static_cast<int>(rng() % 3) + 1;
        for (int f = 0; f < faults && !s.empty(); f++) {
            const size_t at = rng() % s.size();
            switch (rng() % 3) {
                case 0:
                    s[at] = static_cast<char>(rng());
                    break;
                case 1:
                    s.erase(at, 1);
                    break;
                default:
                    s.insert(at, 1, static_cast<char>(0x80 | (rng() & 0x7F)));
                    break;
            }
        }
        PlacedInput in(rng() % 65, s.size());
        ASSERT_EQ(in.validate(s), plain::dfa_accepts(s)) << describe(s) << " after " << in.before();
    }
}

/* ==========================================================================
 * The string decoder: cases with known answers
 * ========================================================================== */

struct Case {
    std::string content;
    tarsel_error_t error;
    const char *decoded;  // null: stored by reference, content unchanged
    size_t decoded_len;
};

Case ok_ref(std::string c) {
    return {std::move(c), TARSEL_SUCCESS, nullptr, 0};
}
template <size_t N>
Case ok_dec(std::string c, const char (&d)[N]) {
    return {std::move(c), TARSEL_SUCCESS, d, N - 1};
}
Case fails(std::string c, tarsel_error_t e) {
    return {std::move(c), e, nullptr, 0};
}

TEST(StringDecoder, KnownCases) {
    const Case cases[] = {
        ok_ref(""), ok_ref("abc"), ok_ref("\x7F"), ok_ref("\xE2\x82\xAC"),
        ok_ref("\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80\xC2\x80"),
        ok_ref("'\"/ {}[]:,"),  // a raw quote is just a byte here; the indexer decides where strings end
        ok_dec("a\\nb", "a\nb"), ok_dec("\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"), ok_dec("\\u0000", "\0"),
        ok_dec("a\\u0000b", "a\0b"), ok_dec("\\u00e9", "\xC3\xA9"), ok_dec("\\u00E9", "\xC3\xA9"),
        ok_dec("\\u20AC", "\xE2\x82\xAC"), ok_dec("\\u007f\\u0080\\u07FF\\u0800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"),
        ok_dec("\\uD7FF\\uE000\\uFFFF", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"),
        ok_dec("\\uD83D\\uDE00", "\xF0\x9F\x98\x80"),
        ok_dec("\\ud800\\udc00\\uDBFF\\uDFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"),
        ok_dec("\xC3\xA9\\n\xF0\x9F\x98\x80", "\xC3\xA9\n\xF0\x9F\x98\x80"),
        fails("\\uD83D", TARSEL_ERROR_INVALID_ESCAPE), fails("\\uD83Dx", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\uD83D\\u0041", TARSEL_ERROR_INVALID_ESCAPE), fails("\\uD83D\\uD83D", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\uD83D\\uE000", TARSEL_ERROR_INVALID_ESCAPE), fails("\\uD83D\\n\\uDE00", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\uD83D\\", TARSEL_ERROR_INVALID_ESCAPE), fails("\\uD83D\\u", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\uD83D\\uDE0", TARSEL_ERROR_INVALID_ESCAPE), fails("\\uD83D\\uDE0g", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\uDE00", TARSEL_ERROR_INVALID_ESCAPE), fails("\\uDFFF\\uD83D", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\u12", TARSEL_ERROR_INVALID_ESCAPE), fails("\\u", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\u12G4", TARSEL_ERROR_INVALID_ESCAPE), fails("\\U0041", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\x", TARSEL_ERROR_INVALID_ESCAPE), fails("\\'", TARSEL_ERROR_INVALID_ESCAPE),
        fails("\\0", TARSEL_ERROR_INVALID_ESCAPE), fails("\\", TARSEL_ERROR_INVALID_ESCAPE),
        fails("abc\\", TARSEL_ERROR_INVALID_ESCAPE), fails("a\tb", TARSEL_ERROR_INVALID_CONTROL_CHAR),
        fails("a\nb", TARSEL_ERROR_INVALID_CONTROL_CHAR),
        fails(std::string("a\0b", 3), TARSEL_ERROR_INVALID_CONTROL_CHAR),
        fails("\\n\x1F", TARSEL_ERROR_INVALID_CONTROL_CHAR),
        // A backslash then a control byte: single bytes are separate units, so the
        // escape is read first; inside one word, the scan sees the control byte.
        fails("\\\t", TARSEL_ERROR_INVALID_ESCAPE), fails("\\\tzzzzzz", TARSEL_ERROR_INVALID_CONTROL_CHAR),
        fails("\xC0\x80", TARSEL_ERROR_INVALID_UTF8), fails("\xED\xA0\x80", TARSEL_ERROR_INVALID_UTF8),
        fails("\xF4\x90\x80\x80", TARSEL_ERROR_INVALID_UTF8), fails("ab\xE2\x82", TARSEL_ERROR_INVALID_UTF8),
        fails("\xE2\x82\\n", TARSEL_ERROR_INVALID_UTF8),  // escapes do not complete a sequence
        fails("\\u00e9\xA9", TARSEL_ERROR_INVALID_UTF8),  // nor do the bytes an escape produces
    };
    for (const Case &c : cases) {
        for (size_t prefix : kPrefixes) {
            Harness h;
            const Result got = h.parse(c.content, prefix);
            SCOPED_TRACE("content \"" + describe(c.content) + "\" after " + std::to_string(prefix) + " bytes");
            ASSERT_EQ(got.error, c.error) << tarsel_error_string(got.error);
            if (c.error != TARSEL_SUCCESS) continue;
            if (c.decoded) {
                EXPECT_FALSE(got.referenced);
                EXPECT_TRUE(got.nul_terminated);
                EXPECT_EQ(got.content, std::string(c.decoded, c.decoded_len));
            } else {
                EXPECT_TRUE(got.referenced);
                EXPECT_EQ(got.content, c.content);
                EXPECT_EQ(got.allocations, 0u);
            }
            expect_same(got, plain::parse(c.content), c.content, prefix);
        }
    }
}

TEST(StringDecoder, EmptyContentPointsAtTheClosingQuote) {
    Harness h;
    const char text[] = "\"\"";
    tarsel_node_t node{};
    ASSERT_TRUE(tarsel_parse_string_impl(h.doc(), &node, text, 0, 1));
    EXPECT_EQ(node.val.str, text + 1);
    EXPECT_EQ(tarsel_node_length(&node), 0u);
}

// Faults written over a filler, with the code each one must give wherever it
// lies. Fillers are not hex digits, so a short `\u` escape stays short.
struct Fault {
    std::string bytes;
    tarsel_error_t error;
};

const Fault kFaults[] = {
    {std::string(1, '\0'), TARSEL_ERROR_INVALID_CONTROL_CHAR},
    {"\x01", TARSEL_ERROR_INVALID_CONTROL_CHAR},
    {"\t", TARSEL_ERROR_INVALID_CONTROL_CHAR},
    {"\n", TARSEL_ERROR_INVALID_CONTROL_CHAR},
    {"\x1F", TARSEL_ERROR_INVALID_CONTROL_CHAR},
    {"\\x", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\", TARSEL_ERROR_INVALID_ESCAPE},  // followed by the filler, or last
    {"\\U", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\u", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\u12", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\u12G4", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\uD83D", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\uDBFF\\u", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\uD83D\\u0041", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\uD83D\\uD83D", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\uD83D\\UDE00", TARSEL_ERROR_INVALID_ESCAPE},  // after the high surrogate, a capital U escape
    {"\\uD83DxuDE00", TARSEL_ERROR_INVALID_ESCAPE},   // or no backslash
    {"\\uDC00", TARSEL_ERROR_INVALID_ESCAPE},
    {"\\uDFFF", TARSEL_ERROR_INVALID_ESCAPE},
    {"\xC0\x80", TARSEL_ERROR_INVALID_UTF8},          // overlong
    {"\xC1\xBF", TARSEL_ERROR_INVALID_UTF8},          // overlong
    {"\xE0\x80\x80", TARSEL_ERROR_INVALID_UTF8},      // overlong
    {"\xE0\x9F\xBF", TARSEL_ERROR_INVALID_UTF8},      // overlong
    {"\xF0\x80\x80\x80", TARSEL_ERROR_INVALID_UTF8},  // overlong
    {"\xF0\x8F\xBF\xBF", TARSEL_ERROR_INVALID_UTF8},  // overlong
    {"\xED\xA0\x80", TARSEL_ERROR_INVALID_UTF8},      // encoded surrogate
    {"\xED\xBF\xBF", TARSEL_ERROR_INVALID_UTF8},      // encoded surrogate
    {"\xF4\x90\x80\x80", TARSEL_ERROR_INVALID_UTF8},  // above U+10FFFF
    {"\xF5\x80\x80\x80", TARSEL_ERROR_INVALID_UTF8},  // above U+10FFFF
    {"\xFF", TARSEL_ERROR_INVALID_UTF8},
    {"\x80", TARSEL_ERROR_INVALID_UTF8},  // stray continuation
    {"\xBF", TARSEL_ERROR_INVALID_UTF8},  // stray continuation
    {"\xC3", TARSEL_ERROR_INVALID_UTF8},  // missing continuation, or cut by the quote
    {"\xE2\x82", TARSEL_ERROR_INVALID_UTF8},
    {"\xF0\x9F\x98", TARSEL_ERROR_INVALID_UTF8},
    {"\xE2\x82\xAC\xAC", TARSEL_ERROR_INVALID_UTF8},  // one continuation too many
};

TEST(StringDecoder, EachFaultInEachScanPhase) {
    // Lengths around one word and one block, every position: the faulty byte
    // falls in the block, the word and the byte phase of the scan.
    const size_t lengths[] = {7, 8, 9, 16, 17, 31, 32, 33, 40, 41, 64, 65, 72};
    // The fault alone; after a valid escape (decoded storage); before valid
    // non-ASCII text (validation runs).
    const std::pair<std::string, std::string> frames[] = {{"", ""}, {"\\n", ""}, {"", "\xC3\xA9"}};
    Harness h;
    for (const Fault &f : kFaults) {
        for (size_t len : lengths) {
            for (const auto &[head, tail] : frames) {
                {
                    for (size_t at = head.size(); at + f.bytes.size() + tail.size() <= len; at++) {
                        const std::string raw = place(len, {{0, head}, {at, f.bytes}, {len - tail.size(), tail}});
                        for (size_t prefix : kPrefixes) {
                            const Result got = h.parse(raw, prefix);
                            ASSERT_EQ(got.error, f.error)
                                << "\"" << describe(raw) << "\" fault at " << at << " (" << phase_of(len, at)
                                << " phase), after " << prefix << " bytes";
                            expect_same(got, plain::parse(raw), raw, prefix);
                        }
                    }
                }
            }
        }
    }
}

TEST(StringDecoder, ControlByteIsReportedFirstOnlyInTheFirstUnitWithABackslashOrControlByte) {
    // Each of these also holds invalid UTF-8. A control byte in the first unit
    // (block, word or byte) holding a backslash or control byte wins; one further
    // on is only met while decoding, after validation has failed.
    const std::string bad = "\xC0";
    struct Precedence {
        std::string raw;
        tarsel_error_t error;
        const char *why;
    };
    const Precedence cases[] = {
        {place(64, {{40, "\t"}, {50, bad}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "control alone in block 1"},
        {place(64, {{0, bad}, {40, "\t"}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "control in block 1"},
        {place(64, {{0, "\\n"}, {31, "\t"}, {50, bad}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "same block"},
        {place(64, {{0, "\\n"}, {32, "\t"}, {50, bad}}), TARSEL_ERROR_INVALID_UTF8, "next block"},
        {place(64, {{0, "\\n"}, {63, "\t"}, {10, bad}}), TARSEL_ERROR_INVALID_UTF8, "last block"},
        {place(16, {{0, "\\n"}, {7, "\t"}, {12, bad}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "same word"},
        {place(16, {{0, "\\n"}, {8, "\t"}, {12, bad}}), TARSEL_ERROR_INVALID_UTF8, "next word"},
        {place(40, {{30, "\\n"}, {32, "\t"}, {35, bad}}), TARSEL_ERROR_INVALID_UTF8, "block, then word"},
        {place(40, {{2, bad}, {33, "\\n"}, {39, "\x01"}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "word after block"},
        {place(19, {{2, bad}, {16, "\\n"}, {18, "\t"}}), TARSEL_ERROR_INVALID_UTF8, "byte, then byte"},
        {place(19, {{2, bad}, {16, "\t"}, {17, "\\n"}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "first byte"},
        {place(19, {{2, bad}, {15, "\\n"}, {17, "\t"}}), TARSEL_ERROR_INVALID_UTF8, "word, then byte"},
        {place(43, {{0, bad}, {40, "\\n"}, {42, "\x1F"}}), TARSEL_ERROR_INVALID_UTF8, "bytes after block and word"},
        {place(43, {{0, bad}, {40, "\x1F"}, {41, "\\n"}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "byte after block"},
        // Without invalid UTF-8 the later control byte is still refused, unless a
        // bad escape comes first.
        {place(64, {{0, "\\n"}, {40, "\t"}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "found while decoding"},
        {place(64, {{0, "\\x"}, {40, "\t"}}), TARSEL_ERROR_INVALID_ESCAPE, "bad escape before it"},
        {place(64, {{0, "\\n"}, {40, "\t"}, {45, "\\x"}}), TARSEL_ERROR_INVALID_CONTROL_CHAR, "bad escape after it"},
    };
    Harness h;
    for (const Precedence &c : cases) {
        for (size_t prefix : kPrefixes) {
            const Result got = h.parse(c.raw, prefix);
            EXPECT_EQ(got.error, c.error) << c.why << ": \"" << describe(c.raw) << "\" after " << prefix;
            expect_same(got, plain::parse(c.raw), c.raw, prefix);
        }
    }
}

/* ==========================================================================
 * The string decoder: seeded random strings
 * ========================================================================== */

// Random text written in every way JSON allows: code points of 1 to 4 UTF-8
// bytes, raw or as \u escapes (surrogate pairs for astral ones), and the short
// escapes. Decoding must give back the original UTF-8.
TEST(StringDecoder, RandomStringsDecodeToTheirOriginal) {
    std::mt19937_64 rng(7331);
    const char *short_escapes[][2] = {{"\\\"", "\""}, {"\\\\", "\\"}, {"\\/", "/"},  {"\\b", "\b"},
                                      {"\\f", "\f"},  {"\\n", "\n"},  {"\\r", "\r"}, {"\\t", "\t"}};
    auto hex = [&](uint32_t v) {
        std::string s;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const char *digits = rng() % 2 ? "0123456789abcdef" : "0123456789ABCDEF";
            s += digits[(v >> shift) & 0xF];
        }
        return s;
    };
    Harness h;
    for (int iter = 0; iter < 20000; iter++) {
        const bool raw_only = rng() % 2 == 0;
        const size_t target = rng() % 8 == 0 ? rng() % 400 : rng() % 80;
        std::string raw, want;
        while (raw.size() < target) {
            const unsigned pick = static_cast<unsigned>(rng() % 100);
            if (!raw_only && pick < 12) {
                const auto &e = short_escapes[rng() % 8];
                raw += e[0];
                want += e[1];
                continue;
            }
            uint32_t cp;
            if (pick < 45) {
                cp = 0x20 + static_cast<uint32_t>(rng() % 0x60);
                if (cp == '"' || cp == '\\') cp = 'q';
            } else if (pick < 60) {
                cp = 0x80 + static_cast<uint32_t>(rng() % (0x800 - 0x80));
            } else if (pick < 80) {
                do cp = 0x800 + static_cast<uint32_t>(rng() % (0x10000 - 0x800));
                while (cp >= 0xD800 && cp <= 0xDFFF);
            } else if (pick < 95) {
                cp = 0x10000 + static_cast<uint32_t>(rng() % (0x110000 - 0x10000));
            } else {
                cp = static_cast<uint32_t>(rng() % 0x80);  // escaped only: control bytes and ASCII
                if (raw_only) continue;
            }
            const bool escape = !raw_only && (pick >= 95 || rng() % 3 == 0);
            want += reference_utf8(cp);
            if (!escape) {
                raw += reference_utf8(cp);
            } else if (cp < 0x10000) {
                raw += "\\u" + hex(cp);
            } else {
                const uint32_t v = cp - 0x10000;
                raw += "\\u" + hex(0xD800 + (v >> 10)) + "\\u" + hex(0xDC00 + (v & 0x3FF));
            }
        }
        const size_t prefix = rng() % 48;
        const Result got = h.parse(raw, prefix);
        SCOPED_TRACE("content \"" + describe(raw) + "\" after " + std::to_string(prefix) + " bytes");
        ASSERT_EQ(got.error, TARSEL_SUCCESS) << tarsel_error_string(got.error);
        ASSERT_EQ(got.content, want);
        const bool has_backslash = raw.find('\\') != std::string::npos;
        ASSERT_EQ(got.referenced, !has_backslash);
        if (has_backslash) {
            EXPECT_TRUE(got.nul_terminated);
        } else {
            EXPECT_EQ(got.allocations, 0u);
            EXPECT_EQ(got.arena_bytes, 0u);
        }
    }
}

// Random bytes drawn to hit the decoder's decisions (backslashes, escape letters,
// hex digits, surrogate halves, control bytes, every kind of UTF-8 byte), dense
// or sparse in a filler, at lengths around the word and block sizes: the result
// equals the plain steps' result in code, storage class and content.
TEST(StringDecoder, RandomBytesMatchThePlainSteps) {
    std::mt19937_64 rng(424242);
    const std::vector<std::string> pieces = {"\\",
                                             "\\",
                                             "\\",
                                             "u",
                                             "u",
                                             "n",
                                             "t",
                                             "/",
                                             "\"",
                                             "0",
                                             "8",
                                             "D",
                                             "d",
                                             "E",
                                             "f",
                                             "F",
                                             "x",
                                             "\\u",
                                             "\\u",
                                             "\\uD83D",
                                             "\\uDE00",
                                             "\\udbff",
                                             "\\uDC0",
                                             "\\u00e9",
                                             std::string(1, '\0'),
                                             "\x01",
                                             "\t",
                                             "\x1F",
                                             " ",
                                             "\x7F",
                                             "\x80",
                                             "\x9F",
                                             "\xA0",
                                             "\xBF",
                                             "\xC0",
                                             "\xC2",
                                             "\xDF",
                                             "\xE0",
                                             "\xED",
                                             "\xEF",
                                             "\xF0",
                                             "\xF4",
                                             "\xF5",
                                             "\xFF",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "zz",
                                             "zzzz"};
    const std::string fillers[] = {"z", "\xC3\xA9", "\xE2\x82\xAC"};
    Harness h;
    for (int iter = 0; iter < 40000; iter++) {
        std::string raw;
        const size_t target = rng() % 6 == 0 ? rng() % 200 : rng() % 72;
        if (rng() % 2 == 0) {
            while (raw.size() < target) raw += pieces[rng() % pieces.size()];
        } else {
            const std::string &fill = fillers[rng() % 3];
            while (raw.size() < target) raw += rng() % 10 == 0 ? pieces[rng() % pieces.size()] : fill;
        }
        const size_t prefix = rng() % 48;
        expect_same(h.parse(raw, prefix), plain::parse(raw), raw, prefix);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

/* ==========================================================================
 * Limits and memory
 * ========================================================================== */

TEST(StringDecoder, LengthLimit) {
    constexpr size_t kMax = 0xFFFFFF;
    // One text serves both sizes: quotes at 0 and kMax + 1, or at 0 and kMax + 2.
    const size_t n = kMax + 3;
    std::unique_ptr<char[]> text(new char[n]);
    std::memset(text.get(), 'a', n);
    text[0] = '"';
    text[kMax + 1] = '"';
    text[kMax + 2] = '"';
    Harness h;
    Result r = h.parse_text(text.get(), kMax + 2, 0, kMax + 1);
    EXPECT_EQ(r.error, TARSEL_SUCCESS);
    EXPECT_TRUE(r.referenced);
    EXPECT_EQ(r.content.size(), kMax);
    EXPECT_EQ(r.allocations, 0u);
    r = h.parse_text(text.get(), n, 0, kMax + 2);
    EXPECT_EQ(r.error, TARSEL_ERROR_TOO_LARGE);

    // The longest content with an escape is decoded into an arena chunk of its own.
    text[kMax - 1] = '\\';
    text[kMax] = 'n';
    r = h.parse_text(text.get(), kMax + 2, 0, kMax + 1);
    EXPECT_EQ(r.error, TARSEL_SUCCESS);
    EXPECT_FALSE(r.referenced);
    EXPECT_TRUE(r.nul_terminated);
    ASSERT_EQ(r.content.size(), kMax - 1);
    EXPECT_EQ(r.content.back(), '\n');
    EXPECT_EQ(r.content.find_first_not_of('a'), kMax - 2);

    // A closing offset not after the opening one wraps to a huge length.
    r = h.parse_text(text.get(), n, 5, 5);
    EXPECT_EQ(r.error, TARSEL_ERROR_TOO_LARGE);
}

TEST(StringDecoder, ArenaExhaustionIsOutOfMemory) {
    // Decoded content larger than the first chunk needs a second one; refusing
    // any allocation (document or chunk) fails cleanly and leaks nothing.
    const std::string raw = place(70000, {{0, "\\t"}});
    std::string text = "\"" + raw + "\"";
    for_each_allocation_failure(
        [&](TestAllocator &a) {
            tarsel_allocator_t rec = a.record();
            tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
            if (!doc) return;
            tarsel_node_t node{};
            const bool ok = tarsel_parse_string_impl(doc, &node, text.data(), 0, static_cast<uint32_t>(raw.size() + 1));
            if (a.failures) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(doc->error, TARSEL_ERROR_OOM);
            } else {
                EXPECT_TRUE(ok);
                EXPECT_EQ(tarsel_node_length(&node), raw.size() - 1);
            }
            tarsel_doc_free(doc);
        },
        [](TestAllocator &a, size_t) { EXPECT_EQ(a.outstanding_blocks, 0u); });
}

/* ==========================================================================
 * Whole parses through the builder
 * ========================================================================== */

struct Parsed {
    tarsel_doc_t *doc;
    explicit Parsed(const std::string &text) : doc(tarsel_parse(text.data(), text.size())) {}
    ~Parsed() { tarsel_doc_free(doc); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
};

std::string str_of(tarsel_val_t v) {
    return std::string(tarsel_str(v), tarsel_str_len(v));
}

TEST(StringParse, KeysAndValuesUseBothStorageClasses) {
    const std::string text =
        "{\"plain\":\"abc\",\"k\\u00e9y\":\"a\\nb\",\"caf\xC3\xA9\":\"\\uD83D\\uDE00\",\"nul\":\"x\\u0000y\"}";
    Parsed p(text);
    ASSERT_TRUE(p.doc->is_valid) << tarsel_error_string(p.doc->error);
    const tarsel_val_t root = p.doc->root;
    const tarsel_val_t plain_val = tarsel_get(root, "plain");
    EXPECT_EQ(str_of(plain_val), "abc");
    EXPECT_EQ(tarsel_str(plain_val), text.data() + text.find("abc"));  // by reference into the input
    EXPECT_EQ(str_of(tarsel_get(root, "k\xC3\xA9y")), "a\nb");
    const tarsel_val_t astral = tarsel_get(root, "caf\xC3\xA9");
    EXPECT_EQ(str_of(astral), "\xF0\x9F\x98\x80");
    EXPECT_EQ(tarsel_str(astral)[4], '\0');
    EXPECT_EQ(str_of(tarsel_get(root, "nul")), std::string("x\0y", 3));
}

TEST(StringParse, ErrorsAreReportedAtTheOpeningQuote) {
    struct Bad {
        std::string text;
        tarsel_error_t error;
        size_t offset;
    };
    const Bad cases[] = {
        {"[\"ok\",\"\\uD83D\"]", TARSEL_ERROR_INVALID_ESCAPE, 6},
        {"{\"a\\x\":1}", TARSEL_ERROR_INVALID_ESCAPE, 1},
        {"{\"a\":\"\\uDE00\"}", TARSEL_ERROR_INVALID_ESCAPE, 5},
        {"[1, \"\xC0\x80\"]", TARSEL_ERROR_INVALID_UTF8, 4},
        {"{\"\xED\xA0\x80\":true}", TARSEL_ERROR_INVALID_UTF8, 1},
        {"[\"\xF4\x90\x80\x80\", 2]", TARSEL_ERROR_INVALID_UTF8, 1},
        // A string inside one 32-byte block without a backslash passes the
        // indexer's vector path; the raw tab is refused here.
        {"[\"a\tb\"," + std::string(60, ' ') + "1]", TARSEL_ERROR_INVALID_CONTROL_CHAR, 1},
    };
    for (const Bad &b : cases) {
        Parsed p(b.text);
        ASSERT_NE(p.doc, nullptr);
        EXPECT_FALSE(p.doc->is_valid) << describe(b.text);
        EXPECT_EQ(p.doc->error, b.error) << describe(b.text) << ": " << tarsel_error_string(p.doc->error);
        EXPECT_EQ(p.doc->error_offset, b.offset) << describe(b.text);
    }
}

TEST(StringParse, CorpusStringsMatchThePlainSteps) {
    // Every string of the benchmark documents, found by a plain quote scan: the
    // library and the plain steps agree, and the whole document parses.
    Harness h;
    for (const char *name : {"twitter.json", "twitterescaped.json", "gsoc-2018.json"}) {
        const std::string path = std::string(TARSEL_CORPUS_DIR) + "/" + name;
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) GTEST_SKIP() << "corpus not found: " << path;
        std::string text;
        char buf[1 << 16];
        for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, got);
        std::fclose(f);
        {
            Parsed p(text);
            EXPECT_TRUE(p.doc->is_valid) << name << ": " << tarsel_error_string(p.doc->error);
        }
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] != '"') continue;
            size_t end = i + 1;
            while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            const std::string raw = text.substr(i + 1, end - i - 1);
            expect_same(h.parse_text(text.data(), text.size(), static_cast<uint32_t>(i), static_cast<uint32_t>(end)),
                        plain::parse(raw), raw, i);
            if (::testing::Test::HasFatalFailure()) return;
            i = end;
        }
    }
}

}  // namespace
