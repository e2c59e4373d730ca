// Writing JSON: the output buffer, string escaping, number formatting, compact and
// indented layout, round trips through the parser, files and allocation failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarsel.h"
#include "tarsel_powers_ten.h"
#include "tarsel_stage2.h"
#include "tarsel_writer.h"
#include "test_allocator.h"

#if defined(__SANITIZE_ADDRESS__)
#define WRITER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WRITER_TEST_SANITIZED 1
#endif
#endif
#ifndef WRITER_TEST_SANITIZED
#define WRITER_TEST_SANITIZED 0
#endif

namespace {

namespace fs = std::filesystem;

/* ---- Helpers --------------------------------------------------------------- */

// Owns text returned by the library (released with free: these documents use the
// runtime heap).
struct Text {
    char *p = nullptr;
    explicit Text(char *text) : p(text) {}
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { std::free(p); }
    bool null() const { return p == nullptr; }
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

struct Doc {
    tarsel_doc_t *d;
    explicit Doc(std::string_view json) : d(tarsel_parse_copy(json.data(), json.size())) {}
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    ~Doc() { tarsel_doc_free(d); }
};

std::string write(const tarsel_doc_t *doc, int indent = 0) {
    return Text(tarsel_stringify_format(doc, indent)).str();
}

// Parses `json`, which must be valid, and writes it back.
std::string rewrite(std::string_view json, int indent = 0) {
    Doc doc(json);
    EXPECT_TRUE(doc.d && doc.d->is_valid) << json;
    return write(doc.d, indent);
}

// A document whose nodes the test lays out by hand; it allocates nothing itself,
// and text written from it is released with free.
struct HandDoc {
    std::vector<tarsel_node_t> nodes;
    tarsel_doc_t doc{};

    uint32_t add(tarsel_type_t type, uint32_t length = 0) {
        tarsel_node_t n{};
        tarsel_node_set_type_len(&n, type, length);
        n.next_sibling = 0xFFFFFFFFu;
        nodes.push_back(n);
        return static_cast<uint32_t>(nodes.size() - 1);
    }
    tarsel_doc_t *finish() {
        doc.nodes = nodes.data();
        doc.node_count = nodes.size();
        doc.node_capacity = nodes.size();
        doc.is_valid = true;
        doc.root = tarsel_val_t{&doc, 0};
        return &doc;
    }
};

// A buffer as the writer sets one up, through `alloc` (may be a zeroed record).
tarsel_strbuf_t make_buffer(tarsel_allocator_t *alloc, size_t cap) {
    tarsel_strbuf_t sb{};
    sb.alloc = alloc;
    if (cap) {
        sb.buf = static_cast<char *>(tarsel_malloc(alloc, cap));
        sb.cap = cap;
    }
    return sb;
}

std::string contents(const tarsel_strbuf_t &sb) {
    return std::string(sb.buf, sb.len);
}

std::string corpus_path(const char *name) {
    return std::string(TARSEL_CORPUS_DIR) + "/" + name;
}

std::vector<std::string> corpus_files() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(TARSEL_CORPUS_DIR)) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private scratch folder, removed with everything in it.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        path = fs::temp_directory_path() / ("tarsel-writer-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
    std::string file(const char *name) const { return (path / name).string(); }
};

/* ---- References ------------------------------------------------------------ */

// Byte-by-byte JSON string escaping, written independently of the library.
std::string reference_escape(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

bool flagged(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

std::string escape_with_library(std::string_view s, size_t initial_cap) {
    tarsel_allocator_t heap{};
    tarsel_strbuf_t sb = make_buffer(&heap, initial_cap);
    tarsel_stringify_string(&sb, s.data(), s.size());
    EXPECT_FALSE(sb.oom);
    EXPECT_LT(sb.len, sb.cap);  // room for the terminator is always kept
    std::string out = contents(sb);
    std::free(sb.buf);
    return out;
}

/* ==========================================================================
 * Output buffer
 * ========================================================================== */

// Records every growth request and refuses it, so growth rules can be checked on
// sizes no machine could grant. It never touches the old block.
struct RefusingAllocator {
    std::vector<size_t> requests;
    tarsel_allocator_t record() {
        tarsel_allocator_t a{};
        a.malloc_fn = [](size_t size, void *ud) -> void * {
            static_cast<RefusingAllocator *>(ud)->requests.push_back(size);
            return nullptr;
        };
        a.realloc_fn = [](void *, size_t size, void *ud) -> void * {
            static_cast<RefusingAllocator *>(ud)->requests.push_back(size);
            return nullptr;
        };
        a.user_data = this;
        return a;
    }
};

TEST(StrBuf, GrowthRequests) {
    constexpr size_t kMax = SIZE_MAX;
    constexpr size_t kHalf = size_t{1} << 63;
    constexpr size_t kNone = 0;
    constexpr size_t kByte = SIZE_MAX;  // the operation is append_c, not append
    const struct {
        size_t cap, len, append;  // append == kByte: one byte with append_c
        size_t request;           // kNone: no growth asked for
        bool oom;
    } rows[] = {
        {2048, 2040, 10, 4096, true},                  // doubling
        {2048, 0, 10000, 11024, true},                 // a large append jumps to its need + 1024
        {2048, 2037, 10, kNone, false},                // 2047 < 2048: fits, one byte to spare
        {2048, 2038, 10, 4096, true},                  // 2048 would leave no room for the NUL
        {2048, 2047, kByte, 4096, true},               // one byte when len is cap - 1 doubles
        {2048, 2046, kByte, kNone, false},             //
        {0, 0, 1, 2048, true},                         // an empty buffer starts at 2048
        {0, 0, kByte, 2048, true},                     //
        {0, 0, 5000, 6024, true},                      //
        {kHalf, kHalf - 1, kByte, kHalf, true},        // doubling overflows: len + 1
        {kHalf + 8, kHalf, 16, kHalf + 1040, true},    // doubling overflows: need + 1024
        {kMax - 10, kMax - 600, 595, kMax - 5, true},  // need + 1024 overflows: the need
        {kMax - 100, kMax - 200, 1000, kNone, true},   // the length overflows
        {kMax, kMax, kByte, kNone, true},              // no length beyond SIZE_MAX
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "cap " << r.cap << " len " << r.len << " append " << r.append);
        RefusingAllocator refuser;
        tarsel_allocator_t rec = refuser.record();
        std::vector<char> storage(r.request == kNone && !r.oom ? r.cap : 0);
        char sentinel = 0;
        tarsel_strbuf_t sb{};
        sb.buf = storage.empty() ? &sentinel : storage.data();  // never written unless it fits
        sb.cap = r.cap;
        sb.len = r.len;
        sb.alloc = &rec;
        char *const before = sb.buf;
        const std::string payload(r.append == kByte ? 0 : r.append, 'x');
        if (r.append == kByte) {
            tarsel_strbuf_append_c(&sb, 'x');
        } else {
            tarsel_strbuf_append(&sb, payload.data(), payload.size());
        }
        if (r.request == kNone) {
            EXPECT_TRUE(refuser.requests.empty());
        } else {
            ASSERT_EQ(refuser.requests.size(), 1u);
            EXPECT_EQ(refuser.requests[0], r.request);
        }
        EXPECT_EQ(sb.oom, r.oom);
        if (r.oom) {
            EXPECT_EQ(sb.len, r.len);
            EXPECT_EQ(sb.cap, r.cap);
            EXPECT_EQ(sb.buf, before);
            // Sticky: nothing further is attempted.
            tarsel_strbuf_append_c(&sb, 'y');
            tarsel_strbuf_append(&sb, "yy", 2);
            tarsel_stringify_string(&sb, "z\n", 2);
            EXPECT_EQ(sb.len, r.len);
            EXPECT_LE(refuser.requests.size(), 1u);
        } else {
            EXPECT_EQ(sb.len, r.len + (r.append == kByte ? 1 : r.append));
        }
    }
}

TEST(StrBuf, RefusedGrowthKeepsContentsAndLaterAppendsAreDropped) {
    for (const bool with_realloc : {true, false}) {
        TestAllocator a;
        tarsel_allocator_t rec = a.record(with_realloc);
        tarsel_strbuf_t sb = make_buffer(&rec, 2048);
        std::string expected;
        for (int i = 0; i < 200; i++) {
            const std::string piece = std::to_string(i) + ",";
            tarsel_strbuf_append(&sb, piece.data(), piece.size());
            expected += piece;
        }
        tarsel_stringify_string(&sb, "ab\"c", 4);
        expected += "\"ab\\\"c\"";
        ASSERT_FALSE(sb.oom);
        ASSERT_EQ(contents(sb), expected);

        a.fail_at = a.calls + 1;
        a.fail_rest = true;
        const std::string big(4000, 'q');
        tarsel_strbuf_append(&sb, big.data(), big.size());
        EXPECT_TRUE(sb.oom);
        tarsel_strbuf_append_c(&sb, 'x');
        tarsel_strbuf_append(&sb, "x", 1);
        tarsel_stringify_string(&sb, "", 0);
        tarsel_stringify_string(&sb, "plain", 5);
        EXPECT_EQ(contents(sb), expected);
        EXPECT_EQ(sb.cap, 2048u);
        EXPECT_EQ(a.failures, 1u);  // sticky: no further attempt after the first refusal
        tarsel_free(&rec, sb.buf);
        EXPECT_EQ(a.outstanding_blocks, 0u);
    }
}

// Indentation times level beyond INT_MAX is clamped, not wrapped: wrapped, the
// products below would be -2, 2 and 1 spaces. Clamped, they are more spaces than
// the buffer may grow to, so it fails after the spaces it has room for.
TEST(StrBuf, IndentPastIntMaxIsClampedNotWrapped) {
    const struct { int indent, level; } rows[] = {{INT_MAX, 2}, {1431655766, 3}, {INT_MAX, INT_MAX}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.indent) + " x " + std::to_string(r.level));
        TestAllocator a;
        tarsel_allocator_t rec = a.record();
        tarsel_strbuf_t sb = make_buffer(&rec, 2048);
        a.fail_at = a.calls + 1;
        a.fail_rest = true;
        tarsel_strbuf_indent(&sb, r.indent, r.level);
        EXPECT_TRUE(sb.oom);
        EXPECT_EQ(a.failures, 1u);
        ASSERT_GT(sb.len, 1000u);
        EXPECT_EQ(contents(sb), '\n' + std::string(sb.len - 1, ' '));
        tarsel_free(&rec, sb.buf);
    }
}

TEST(StrBuf, GrowsThroughEveryAllocatorForm) {
    // Growth by many small appends and by one large one, with and without realloc_fn.
    for (const bool with_realloc : {true, false}) {
        TestAllocator a;
        tarsel_allocator_t rec = a.record(with_realloc);
        tarsel_strbuf_t sb = make_buffer(&rec, 0);
        std::string expected;
        for (int i = 0; i < 3000; i++) {
            tarsel_strbuf_append_c(&sb, static_cast<char>('a' + i % 26));
            expected += static_cast<char>('a' + i % 26);
        }
        EXPECT_EQ(sb.cap, 4096u);
        const std::string big(20000, 'z');
        tarsel_strbuf_append(&sb, big.data(), big.size());
        expected += big;
        EXPECT_EQ(sb.cap, 3000u + 20000u + 1024u);
        EXPECT_EQ(contents(sb), expected);
        tarsel_free(&rec, sb.buf);
        EXPECT_EQ(a.outstanding_blocks, 0u);
    }
}

/* ==========================================================================
 * String escaping
 * ========================================================================== */

TEST(Escape, TableFlagsExactlyControlsQuoteAndBackslash) {
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(tarsel_need_escape[c] != 0, flagged(static_cast<unsigned char>(c))) << c;
    }
    EXPECT_STREQ(tarsel_detail::hex_chars, "0123456789abcdef");
}

TEST(Escape, Examples) {
    using namespace std::string_literals;
    const struct {
        std::string in, out;
    } rows[] = {
        {""s, R"("")"s},
        {"a"s, R"("a")"s},
        {"\0"s, R"("\u0000")"s},
        {"\x0B"s, R"("\u000b")"s},
        {"\x1F"s, R"("\u001f")"s},
        {"\x01"s, R"("\u0001")"s},
        {"\t\n\r\b\f"s, R"("\t\n\r\b\f")"s},
        {"/"s, R"("/")"s},
        {"\x7F"s, "\"\x7F\""s},
        {"\xC3\xA9"s, "\"\xC3\xA9\""s},
        {"\xFF"s, "\"\xFF\""s},
        {"\"\"\"\"\"\"\"\"\"\""s, R"("\"\"\"\"\"\"\"\"\"\"")"s},
        {"\\"s, R"("\\")"s},
        {"a\0b"s, R"("a\u0000b")"s},
        {"0123456789abcdef\"0123456789abcdef"s, R"("0123456789abcdef\"0123456789abcdef")"s},
    };
    for (const auto &r : rows) {
        for (const size_t cap : {size_t{0}, size_t{3}, size_t{2048}}) {
            EXPECT_EQ(escape_with_library(r.in, cap), r.out) << "cap " << cap;
        }
    }
}

TEST(Escape, OneByteAtEveryPositionMatchesReference) {
    // Lengths around the 8-byte words and 32-byte blocks, every flagged byte and a
    // few that must stay raw, at every position of an otherwise clean string.
    std::vector<unsigned char> probes;
    for (int c = 0; c < 256; c++) {
        if (flagged(static_cast<unsigned char>(c))) probes.push_back(static_cast<unsigned char>(c));
    }
    for (const unsigned char raw : {0x20, 0x2F, 0x5B, 0x5D, 0x7F, 0x80, 0xA2, 0xDC, 0xC3, 0xFF}) probes.push_back(raw);
    for (size_t len = 1; len <= 70; len++) {
        for (size_t pos = 0; pos < len; pos++) {
            for (const unsigned char c : probes) {
                std::string s(len, 'k');
                s[pos] = static_cast<char>(c);
                ASSERT_EQ(escape_with_library(s, 2048), reference_escape(s))
                    << "len " << len << " pos " << pos << " byte " << int(c);
            }
        }
    }
}

// The wide form reads 32 bytes whatever the length, so bytes after the string
// are tested too; only the string's own may decide. A flagged or a raw byte at
// every position inside and after strings of every length it takes, against
// the short form and the reference, with either close: a string's quotation
// mark, or a key's with its colon and space.
template <tarsel_detail::Close kClose>
void check_wide_against_short(std::string_view close_text) {
    const unsigned char probes[] = {0x00, 0x0A, 0x1F, '"', '\\', 0x20, 0x2F, 0x7F, 0x80, 0xFF};
    // The wide test is also asked about the empty string (quoted) and strings
    // longer than its block (refused); the short one only about 1 to 32 bytes.
    for (uint32_t len = 0; len <= 40; len++) {
        for (size_t pos = 0; pos < 40; pos++) {
            for (const unsigned char c : probes) {
                char src[40];
                std::memset(src, 'k', sizeof src);
                src[pos] = static_cast<char>(c);
                char wide[40], narrow[40];
                std::memset(wide, '#', sizeof wide);
                std::memset(narrow, '#', sizeof narrow);
                const bool wide_clean = tarsel_detail::quote_wide_clean<kClose>(wide, src, len);
                ASSERT_EQ(wide_clean, len <= 32 && !(pos < len && flagged(c)))
                    << "len " << len << " pos " << pos << " byte " << int(c);
                const std::string quoted = reference_escape(std::string_view(src, len)) + std::string(close_text);
                if (wide_clean) {
                    ASSERT_EQ(std::string(wide, quoted.size()), quoted) << "len " << len << " pos " << pos;
                }
                if (len == 0 || len > 32) continue;
                const bool narrow_clean = tarsel_detail::quote_short_clean<kClose>(narrow, src, len);
                ASSERT_EQ(wide_clean, narrow_clean) << "len " << len << " pos " << pos << " byte " << int(c);
                if (narrow_clean) {
                    ASSERT_EQ(std::string(narrow, quoted.size()), quoted) << "len " << len << " pos " << pos;
                }
            }
        }
    }
}

TEST(Escape, WideQuoteDecidesOnTheStringsOwnBytesOnly) {
    check_wide_against_short<tarsel_detail::Close::kString>("");
    check_wide_against_short<tarsel_detail::Close::kKey>(": ");
}

TEST(Escape, RandomStringsMatchReference) {
    std::mt19937_64 rng(20240611);
    // Mostly clean bytes with the interesting ones frequent enough to cluster.
    const auto pick = [&rng]() -> char {
        const unsigned roll = rng() % 16;
        if (roll < 6) return static_cast<char>('a' + rng() % 26);
        if (roll < 8) return static_cast<char>(rng() % 0x20);
        if (roll == 8) return '"';
        if (roll == 9) return '\\';
        if (roll == 10) return '\x7F';
        if (roll == 11) return "\xC3\xA9\xE2\x82\xAC"[rng() % 5];
        return static_cast<char>(rng() % 256);
    };
    for (int round = 0; round < 60000; round++) {
        const size_t len = rng() % 71;
        std::string s(len, '\0');
        for (auto &ch : s) ch = pick();
        // A small first block makes growth happen inside the string.
        const size_t cap = (round % 3 == 0) ? 1 + rng() % 80 : 2048;
        ASSERT_EQ(escape_with_library(s, cap), reference_escape(s)) << "round " << round;
    }
}

/* ==========================================================================
 * Number formatting
 * ========================================================================== */

std::string number_text(double d) {
    char buf[32];
    const int n = tarsel_write_number(d, buf);
    return std::string(buf, static_cast<size_t>(n));
}

TEST(Numbers, WrittenBytes) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char *text;
    } rows[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {1e15, "1000000000000000"},
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9007199254740992"},
        {1152921504606846976.0, "1152921504606847000"},  // 2^60
        {1e16, "1e+16"},
        {1.5e17, "1.5e+17"},
        {1.2345678901234568e20, "123456789012345680000"},
        {1.2345678901234567e23, "123456789012345670000000"},
        {-1.2345678901234567e23, "-1.2345678901234567e+23"},
        {1e23, "99999999999999990000000"},
        {0.1, "0.1"},
        {-0.1, "-0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e-6, "0.000001"},
        {2.5e-5, "0.000025"},
        {1e-7, "1e-7"},
        {1.2345678e-6, "1.2345678e-6"},
        {100.5, "100.5"},
        {1e99, "1e+99"},
        {1e-99, "1e-99"},
        {1e100, "1e+100"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {inf, "null"},
        {-inf, "null"},
        {std::nan(""), "null"},
        {-std::nan(""), "null"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(number_text(r.value), r.text) << r.text;
    }
}

TEST(Numbers, IntegersMatchPrintf) {
    const int64_t fixed[] = {0,
                             1,
                             -1,
                             9,
                             10,
                             99,
                             100,
                             -100,
                             101,
                             999,
                             1000,
                             12345,
                             2147483648LL,
                             4294967295LL,
                             4294967296LL,
                             -4294967296LL,
                             INT64_MAX,
                             INT64_MIN,
                             INT64_MIN + 1,
                             1000000000000000000LL};
    std::mt19937_64 rng(7);
    std::vector<int64_t> values(std::begin(fixed), std::end(fixed));
    for (int i = 0; i < 20000; i++) {
        // Every digit count: shift a random value down by a random amount.
        values.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
    }
    for (const int64_t v : values) {
        char ours[24], theirs[32];
        const int n = tarsel_write_i64(ours, v);
        std::snprintf(theirs, sizeof theirs, "%" PRId64, v);
        ASSERT_EQ(std::string(ours, static_cast<size_t>(n)), theirs);
    }
}

TEST(Numbers, IntegersOfEveryLengthMatchPrintf) {
    // Each digit count from 1 to 19 with its edges, values whose trailing digits
    // are all nines or all zeros (where a digit computed a unit too high or too
    // low shows first), then random magnitudes spread evenly over the digit
    // counts; both signs.
    std::vector<int64_t> values;
    std::mt19937_64 rng(1215);
    int64_t ten = 1;  // 10^(n - 1)
    for (int n = 1; n <= 19; n++, ten = n <= 19 ? ten * 10 : ten) {
        const int64_t top = n == 19 ? INT64_MAX : ten * 10 - 1;
        for (const int64_t v : {ten, ten + 1, top, top - 1, ten * 2 - 1, ten * 5, ten * 9 - 1}) values.push_back(v);
        int64_t tail = 1;
        for (int e = 1; e < n; e++) {
            // lead digits, then e nines or e zeros after them
            tail *= 10;
            for (int i = 0; i < 20; i++) {
                const int64_t lead = static_cast<int64_t>(rng() % static_cast<uint64_t>((top - tail + 1) / tail + 1));
                values.push_back(lead * tail + tail - 1);
                values.push_back(lead * tail);
            }
        }
        for (int i = 0; i < 50000; i++) {
            values.push_back(ten + static_cast<int64_t>(rng() % static_cast<uint64_t>(top - ten + 1)));
        }
    }
    for (const int64_t v : values) {
        for (const int64_t signed_v : {v, -v}) {
            char ours[24], theirs[32];
            const int n = tarsel_write_i64(ours, signed_v);
            std::snprintf(theirs, sizeof theirs, "%" PRId64, signed_v);
            ASSERT_EQ(std::string(ours, static_cast<size_t>(n)), theirs);
        }
    }
}

TEST(Numbers, CachedPowersTable) {
    const struct {
        int index;
        uint64_t frac;
        int exp;
    } rows[] = {
        {0, 0xFA8FD5A0081C0288ull, -1220},
        {43, 0xD1B71758E219652Cull, -77},
        {44, 0x9C40000000000000ull, -50},
        {86, 0xAF87023B9BF0EE6Bull, 1066},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(tarsel_powers_ten[r.index].frac, r.frac) << r.index;
        EXPECT_EQ(tarsel_powers_ten[r.index].exp, r.exp) << r.index;
    }
    // Every entry is normalised, and a step of 10^8 adds 26 or 27 to the exponent
    // (8 log2 10 = 26.58), the significand deciding which.
    for (int i = 0; i < 87; i++) {
        EXPECT_TRUE(tarsel_powers_ten[i].frac >> 63) << i;
        if (i == 0) continue;
        const double ratio = std::log2(static_cast<double>(tarsel_powers_ten[i].frac)) -
                             std::log2(static_cast<double>(tarsel_powers_ten[i - 1].frac)) +
                             (tarsel_powers_ten[i].exp - tarsel_powers_ten[i - 1].exp);
        EXPECT_NEAR(ratio, 8 * std::log2(10.0), 1e-9) << i;
    }
}

// The number writer in its plain textbook form: 32-bit partial products, the
// search for the cached power, one division per integer digit, byte-wise copies.
// The library computes the same digits faster; this is what it must equal.
namespace plain {
struct Fp {
    uint64_t frac;
    int exp;
};
constexpr uint64_t kHidden = 0x0010000000000000ull;
constexpr uint64_t kTens[20] = {10000000000000000000ull,
                                1000000000000000000ull,
                                100000000000000000ull,
                                10000000000000000ull,
                                1000000000000000ull,
                                100000000000000ull,
                                10000000000000ull,
                                1000000000000ull,
                                100000000000ull,
                                10000000000ull,
                                1000000000ull,
                                100000000ull,
                                10000000ull,
                                1000000ull,
                                100000ull,
                                10000ull,
                                1000ull,
                                100ull,
                                10ull,
                                1ull};

Fp build_fp(uint64_t bits) {
    Fp fp{bits & 0x000FFFFFFFFFFFFFull, 0};
    const int e = static_cast<int>((bits >> 52) & 0x7FF);
    if (e) {
        fp.frac += kHidden;
        fp.exp = e - 1075;
    } else {
        fp.exp = -1074;
    }
    return fp;
}

void normalize(Fp &fp) {
    while (!(fp.frac & kHidden)) {
        fp.frac <<= 1;
        fp.exp--;
    }
    fp.frac <<= 11;
    fp.exp -= 11;
}

void boundaries(const Fp &fp, Fp &lower, Fp &upper) {
    upper = {(fp.frac << 1) + 1, fp.exp - 1};
    while (!(upper.frac & (kHidden << 1))) {
        upper.frac <<= 1;
        upper.exp--;
    }
    upper.frac <<= 10;
    upper.exp -= 10;
    const int l_shift = fp.frac == kHidden ? 2 : 1;
    lower = {(fp.frac << l_shift) - 1, fp.exp - l_shift};
    lower.frac <<= lower.exp - upper.exp;
    lower.exp = upper.exp;
}

Fp multiply(const Fp &a, const Fp &b) {
    const uint64_t lomask = 0xFFFFFFFFull;
    const uint64_t ah_bl = (a.frac >> 32) * (b.frac & lomask);
    const uint64_t al_bh = (a.frac & lomask) * (b.frac >> 32);
    const uint64_t al_bl = (a.frac & lomask) * (b.frac & lomask);
    const uint64_t ah_bh = (a.frac >> 32) * (b.frac >> 32);
    const uint64_t tmp = (ah_bl & lomask) + (al_bh & lomask) + (al_bl >> 32) + (1ull << 31);
    return {ah_bh + (ah_bl >> 32) + (al_bh >> 32) + (tmp >> 32), a.exp + b.exp + 64};
}

Fp cached_power(int exp, int &k) {
    const int approx = static_cast<int>(-(exp + 87) * 0.30102999566398114);
    int idx = (approx + 348) / 8;
    for (;;) {
        const int i = std::clamp(idx, 0, 86);
        const int current = exp + tarsel_powers_ten[i].exp + 64;
        if (current < -60) {
            if (idx >= 86) {
                k = 340;
                return {tarsel_powers_ten[86].frac, tarsel_powers_ten[86].exp};
            }
            idx = i + 1;
        } else if (current > -32) {
            if (idx <= 0) {
                k = -348;
                return {tarsel_powers_ten[0].frac, tarsel_powers_ten[0].exp};
            }
            idx = i - 1;
        } else {
            k = -348 + 8 * i;
            return {tarsel_powers_ten[i].frac, tarsel_powers_ten[i].exp};
        }
    }
}

void round_digit(char *digits, int n, uint64_t delta, uint64_t rem, uint64_t kappa, uint64_t frac) {
    while (rem < frac && delta - rem >= kappa && (rem + kappa < frac || frac - rem > rem + kappa - frac)) {
        digits[n - 1]--;
        rem += kappa;
    }
}

int generate_digits(const Fp &fp, const Fp &upper, const Fp &lower, char *digits, int &K) {
    const uint64_t wfrac = upper.frac - fp.frac;
    uint64_t delta = upper.frac - lower.frac;
    const int s = -upper.exp;
    const uint64_t one = 1ull << s;
    // The integer part has at most 32 bits (the cached power saw to that).
    auto part1 = static_cast<uint32_t>(upper.frac >> s);
    uint64_t part2 = upper.frac & (one - 1);
    int idx = 0, kappa = 10;
    for (const uint64_t *divp = kTens + 10; kappa > 0; divp++) {
        const auto div = static_cast<uint32_t>(*divp);
        const uint32_t digit = part1 / div;
        if (digit || idx) digits[idx++] = static_cast<char>('0' + digit);
        part1 -= digit * div;
        kappa--;
        const uint64_t tmp = (static_cast<uint64_t>(part1) << s) + part2;
        if (tmp <= delta) {
            K += kappa;
            round_digit(digits, idx, delta, tmp, static_cast<uint64_t>(div) << s, wfrac);
            return idx;
        }
    }
    const uint64_t *unit = kTens + 18;
    for (;;) {
        part2 *= 10;
        delta *= 10;
        kappa--;
        const uint64_t digit = part2 >> s;
        if (digit || idx) digits[idx++] = static_cast<char>('0' + digit);
        part2 &= one - 1;
        if (part2 < delta) {
            K += kappa;
            round_digit(digits, idx, delta, part2, one, wfrac * *unit);
            return idx;
        }
        if (unit != kTens) unit--;
    }
}

int emit_digits(const char *digits, int n, char *dest, int K, bool neg) {
    int exp = std::abs(K + n - 1);
    if (K >= 0 && exp < n + (neg ? 6 : 7)) {
        std::memcpy(dest, digits, static_cast<size_t>(n));
        std::memset(dest + n, '0', static_cast<size_t>(K));
        return n + K;
    }
    if (K < 0 && (K > -7 || exp < 4)) {
        const int offset = n + K;
        if (offset <= 0) {
            dest[0] = '0';
            dest[1] = '.';
            std::memset(dest + 2, '0', static_cast<size_t>(-offset));
            std::memcpy(dest + 2 - offset, digits, static_cast<size_t>(n));
            return 2 - K;
        }
        std::memcpy(dest, digits, static_cast<size_t>(offset));
        dest[offset] = '.';
        std::memcpy(dest + offset + 1, digits + offset, static_cast<size_t>(n - offset));
        return n + 1;
    }
    n = std::min(n, neg ? 17 : 18);
    int idx = 0;
    dest[idx++] = digits[0];
    if (n > 1) {
        dest[idx++] = '.';
        for (int i = 1; i < n; i++) dest[idx++] = digits[i];
    }
    dest[idx++] = 'e';
    dest[idx++] = K + n - 1 < 0 ? '-' : '+';
    int cent = 0;
    if (exp > 99) {
        cent = exp / 100;
        dest[idx++] = static_cast<char>('0' + cent);
        exp -= cent * 100;
    }
    if (exp > 9) {
        const int dec = exp / 10;
        dest[idx++] = static_cast<char>('0' + dec);
        exp -= dec * 10;
    } else if (cent) {
        dest[idx++] = '0';
    }
    dest[idx++] = static_cast<char>('0' + exp % 10);
    return idx;
}

// As a number node is written: "-0", the exact integer, or the digits above.
// Writes at `out` (32 bytes) and returns the length.
int write_number(double d, char *out) {
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    if (bits == 0x8000000000000000ull) {
        std::memcpy(out, "-0", 2);
        return 2;
    }
    if (d >= -9007199254740991.0 && d <= 9007199254740991.0 && static_cast<double>(static_cast<int64_t>(d)) == d) {
        return std::snprintf(out, 32, "%" PRId64, static_cast<int64_t>(d));
    }
    if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    const bool neg = (bits >> 63) != 0;
    if (neg) *out++ = '-';
    if (d == 0.0) {
        *out = '0';
        return neg + 1;
    }
    Fp w = build_fp(bits), lower, upper;
    boundaries(w, lower, upper);
    normalize(w);
    int k;
    const Fp cp = cached_power(upper.exp, k);
    w = multiply(w, cp);
    upper = multiply(upper, cp);
    lower = multiply(lower, cp);
    lower.frac++;
    upper.frac--;
    int K = -k;
    char digits[18];
    const int n = generate_digits(w, upper, lower, digits, K);
    return neg + emit_digits(digits, n, out, K, neg);
}
}  // namespace plain

TEST(Numbers, CachedPowerLookupEqualsTheSearch) {
    for (int exp = -1300; exp <= 1200; exp++) {
        int k_lib = 0, k_plain = 0;
        const tarsel_fp_t lib = tarsel_find_cachedpow10(exp, &k_lib);
        const plain::Fp ref = plain::cached_power(exp, k_plain);
        ASSERT_EQ(k_lib, k_plain) << exp;
        ASSERT_EQ(lib.frac, ref.frac) << exp;
        ASSERT_EQ(lib.exp, ref.exp) << exp;
    }
}

// The weeding of the last fraction digit, computed at once, against the plain
// loop that moves the digit down one unit at a time. Arguments as the digit
// generation passes them: a rest below delta, a unit of 2^s and any distance
// `frac` to the value (the generation's product may have wrapped).
TEST(Numbers, RoundingStepsAtOnceEqualTheLoop) {
    struct Case {
        uint64_t delta, rem;
        int s;
        uint64_t frac;
    };
    constexpr uint64_t kMax = ~0ull;
    const Case fixed[] = {
        {1000, 10, 5, 0},                          // frac below the rest: no step
        {1000, 10, 5, 10},                         // frac equal to the rest
        {1000, 10, 5, 10 + 16},                    // exactly half a unit away
        {1000, 10, 5, 10 + 17},                    // just over half a unit
        {1000, 10, 5, 10 + 32 * 9 + 16},           // nine units and a half
        {1000, 10, 5, 10 + 32 * 9 + 17},           // ... and one more
        {10 + 32 * 3, 10, 5, kMax},                // delta allows exactly three steps
        {10 + 32 * 3 - 1, 10, 5, kMax},            // ... and two
        {kMax, 0, 63, kMax},                       // the widest unit
        {kMax, kMax - 1, 1, kMax},                 // a rest next to the top
        {1ull << 60, (1ull << 60) - 1, 60, kMax},  // no room for a step
        {3ull << 59, 1, 60, (1ull << 60) + 1},     // one step, then the half-unit test
        {kMax, 12345, 32, 12345 + (7ull << 32)},   // exact multiple of the unit
    };
    std::vector<Case> cases(std::begin(fixed), std::end(fixed));
    std::mt19937_64 rng(20251215);
    for (int i = 0; i < 2000000; i++) {
        // Every unit size; the loop takes at most a few dozen steps in each case,
        // as delta - rem or frac - rem is kept to a few units.
        Case c{};
        c.s = 1 + static_cast<int>(rng() % 63);
        const uint64_t unit = 1ull << c.s;
        const uint64_t few_units = c.s >= 59 ? kMax : 24 * unit;
        c.delta = rng() | 1;
        switch (i % 4) {
            case 0:  // delta - rem a few units, some of them exact multiples
                c.rem = c.delta - 1 - rng() % std::min(c.delta, few_units);
                if (i & 4) c.rem = c.delta - std::max(std::min(c.delta / unit, uint64_t{20}), uint64_t{1}) * unit;
                if (c.rem >= c.delta) c.rem = c.delta - 1;  // delta below one unit
                c.frac = (i & 8) ? rng() : c.rem + rng() % std::min(kMax - c.rem, few_units);
                break;
            case 1:  // frac some units and near a half unit above the rest
                c.rem = rng() % c.delta;
                c.frac = c.rem + (rng() % 12) * unit + unit / 2 + (rng() % 5) - 2;
                break;
            case 2:  // frac right around the rest
                c.rem = rng() % c.delta;
                c.frac = c.rem + (rng() % 5) - 2;
                break;
            default:  // frac below the rest
                c.rem = rng() % c.delta;
                c.frac = c.rem ? rng() % c.rem : 0;
                break;
        }
        if (c.frac > c.rem && c.frac - c.rem > few_units && c.delta - c.rem > few_units) continue;
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        for (const char last : {'0', '5', '9'}) {
            char lib[3] = {'1', '2', last}, ref[3] = {'1', '2', last};
            tarsel_round_digit_pow2(lib, 3, c.delta, c.rem, c.s, c.frac);
            plain::round_digit(ref, 3, c.delta, c.rem, 1ull << c.s, c.frac);
            ASSERT_EQ(std::string_view(lib, 3), std::string_view(ref, 3))
                << "delta " << c.delta << " rem " << c.rem << " s " << c.s << " frac " << c.frac;
        }
    }
}

// The layout of a number text, told from the text alone. No allocation: it runs
// on every value of the property test below.
struct NumberLayout {
    enum Kind { kPlain, kFixed, kExponent, kMalformed } kind = kMalformed;
    bool neg = false;
    char digits[32] = {};  // significant digits, no leading zeros (plain: no trailing zeros)
    int ndigits = 0;
    int K = 0;  // decimal exponent of the last digit
    std::string_view digit_view() const { return std::string_view(digits, static_cast<size_t>(ndigits)); }
};

bool all_digits(std::string_view s) {
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return !s.empty();
}

NumberLayout classify(std::string_view t) {
    NumberLayout l;
    if (t.size() > 30) return l;
    if (!t.empty() && t[0] == '-') {
        l.neg = true;
        t.remove_prefix(1);
    }
    const auto keep = [&l](std::string_view part) {
        for (const char c : part) {
            if (l.ndigits == 0 && c == '0') continue;  // leading zeros
            l.digits[l.ndigits++] = c;
        }
    };
    const size_t e = t.find('e');
    const size_t dot = t.find('.');
    if (e != std::string_view::npos) {
        // d[.ddd]e(+|-)x: a non-zero first digit, x of 1 to 3 digits without leading zeros.
        const std::string_view mant = t.substr(0, e), ex = t.substr(e + 1);
        if (mant.empty() || mant[0] < '1' || mant[0] > '9') return l;
        if (mant.size() > 1 && (mant[1] != '.' || !all_digits(mant.substr(2)))) return l;
        if (ex.size() < 2 || ex.size() > 4 || (ex[0] != '+' && ex[0] != '-') || !all_digits(ex.substr(1)) ||
            ex[1] == '0')
            return l;
        int magnitude = 0;
        for (const char c : ex.substr(1)) magnitude = 10 * magnitude + (c - '0');
        keep(mant.substr(0, 1));
        if (mant.size() > 1) keep(mant.substr(2));
        l.kind = NumberLayout::kExponent;
        l.K = (ex[0] == '-' ? -magnitude : magnitude) - l.ndigits + 1;
        return l;
    }
    if (dot != std::string_view::npos) {
        // w.f: w is "0" or has no leading zero; some digit is not zero.
        const std::string_view whole = t.substr(0, dot), frac = t.substr(dot + 1);
        if (!all_digits(whole) || !all_digits(frac) || (whole.size() > 1 && whole[0] == '0')) return l;
        keep(whole);
        keep(frac);
        if (l.ndigits == 0) return l;
        l.kind = NumberLayout::kFixed;
        l.K = -static_cast<int>(frac.size());
        return l;
    }
    if (!all_digits(t) || t[0] == '0') return l;
    const size_t last = t.find_last_not_of('0');
    keep(t.substr(0, last + 1));
    l.kind = NumberLayout::kPlain;
    l.K = static_cast<int>(t.size() - last - 1);
    return l;
}

// The layout rules: a plain integer when the value is integral and needs at most
// 7 appended zeros (6 after a minus sign); fixed point when the value has a
// fraction and either fewer than 7 decimals or a first digit within 10^-3..10^3;
// exponent notation otherwise.
NumberLayout::Kind expected_kind(const NumberLayout &l) {
    const int first = l.K + l.ndigits - 1;
    const int exp = first < 0 ? -first : first;
    if (l.K >= 0 && exp < l.ndigits + (l.neg ? 6 : 7)) return NumberLayout::kPlain;
    if (l.K < 0 && (l.K > -7 || exp < 4)) return NumberLayout::kFixed;
    return NumberLayout::kExponent;
}

// Checks one double written as a number node would be: length, the plain
// writer's bytes, the exact bits read back by strtod, and the layout rules.
// Returns what is wrong, or nothing; it runs on worker threads, so it reports
// instead of asserting.
std::string number_fault(double d) {
    char text[32];
    const int n = tarsel_write_number(d, text);
    if (n <= 0 || n > 24) return "length " + std::to_string(n);
    text[n] = '\0';
    const std::string_view view(text, static_cast<size_t>(n));
    char expected[32];
    const std::string_view plain_text(expected, static_cast<size_t>(plain::write_number(d, expected)));
    if (view != plain_text) return std::string(view) + " where the plain writer gives " + std::string(plain_text);
    if (!std::isfinite(d)) return view == "null" ? "" : std::string(view) + " for a non-finite value";
    if (std::fabs(d) > 9007199254740991.0 || d != std::trunc(d)) {
        // The library's own steps, digits into a buffer and then laid out, agree
        // with the writer, which generates them in place.
        char digits[32], stepwise[32];
        int K = 0;
        const int ndigits = tarsel_grisu2(d, digits, &K);
        const bool neg = std::signbit(d);
        stepwise[0] = '-';
        const int len = neg + tarsel_emit_digits(digits, ndigits, stepwise + neg, K, neg);
        if (std::string_view(stepwise, static_cast<size_t>(len)) != view) {
            return std::string(view) + " where Grisu2's digits laid out give " + std::string(stepwise, len);
        }
    }
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    char *end = nullptr;
    const double back = std::strtod(text, &end);
    if (end != text + n || std::bit_cast<uint64_t>(back) != bits) return std::string(view) + " reads back differently";
    if (bits == 0x8000000000000000ull) return view == "-0" ? "" : std::string(view) + " for -0";
    if (d == std::trunc(d) && std::fabs(d) <= 9007199254740991.0) {
        // Integer writer: the exact decimal.
        char exact[32];
        const auto res = std::to_chars(exact, exact + sizeof exact, static_cast<int64_t>(d));
        const std::string_view want(exact, static_cast<size_t>(res.ptr - exact));
        return view == want ? "" : std::string(view) + " where the integer is " + std::string(want);
    }
    const NumberLayout l = classify(view);
    if (l.kind == NumberLayout::kMalformed) return std::string(view) + " is malformed";
    if (l.neg != (d < 0)) return std::string(view) + " has the wrong sign";
    if (l.ndigits > 17) return std::string(view) + " has more than 17 digits";
    if (l.kind != expected_kind(l)) return std::string(view) + " has the wrong layout";
    return "";
}

TEST(Numbers, ClassifierAgreesWithTheTable) {
    // The classifier itself, on texts whose layouts are known.
    const struct {
        const char *text;
        NumberLayout::Kind kind;
        const char *digits;
        int K;
    } rows[] = {
        {"1152921504606847000", NumberLayout::kPlain, "1152921504606847", 3},
        {"-1.2345678901234567e+23", NumberLayout::kExponent, "12345678901234567", 7},
        {"0.000025", NumberLayout::kFixed, "25", -6},
        {"100.5", NumberLayout::kFixed, "1005", -1},
        {"5e-324", NumberLayout::kExponent, "5", -324},
        {"1e+16", NumberLayout::kExponent, "1", 16},
        {"01.5", NumberLayout::kMalformed, "", 0},
        {"1e+016", NumberLayout::kMalformed, "", 0},
        {"1.e5", NumberLayout::kMalformed, "", 0},
        {"12e5", NumberLayout::kMalformed, "", 0},
    };
    for (const auto &r : rows) {
        const NumberLayout l = classify(r.text);
        EXPECT_EQ(l.kind, r.kind) << r.text;
        if (r.kind == NumberLayout::kMalformed) continue;
        EXPECT_EQ(l.digit_view(), r.digits) << r.text;
        EXPECT_EQ(l.K, r.K) << r.text;
        EXPECT_EQ(expected_kind(l), r.kind) << r.text;
    }
}

// One sample of the property test: random bit patterns over every exponent
// (NaN and the infinities included), subnormals, integers near 2^53 and of every
// magnitude, short decimals, small integers and halves.
double sample_double(std::mt19937_64 &rng, size_t i) {
    static constexpr double pow10[] = {1,   10,  100,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const uint64_t r = rng();
    double d;
    switch (i % 8) {
        case 0:
        case 1:
        case 2:
            return std::bit_cast<double>(r);
        case 3:
            d = std::bit_cast<double>(r & 0x000FFFFFFFFFFFFFull);
            break;
        case 4: {
            const int64_t delta = static_cast<int64_t>(r % 2048) - 1024;
            d = (r >> 63) ? 9007199254740992.0 + static_cast<double>(delta)
                          : static_cast<double>(r >> 11) * std::ldexp(1.0, static_cast<int>(r >> 58) - 10);
            break;
        }
        case 5:
        case 6: {  // m / 10^j is the double nearest to the decimal
            const uint64_t m = (r >> 20) % static_cast<uint64_t>(pow10[1 + (r & 7)]);
            d = static_cast<double>(m) / pow10[(r >> 3) % 16];
            break;
        }
        default:
            d = static_cast<double>(static_cast<int64_t>(r >> 40) - (int64_t{1} << 23)) / ((r & 1) ? 2 : 1);
            break;
    }
    return (r & 0x100000) ? -d : d;
}

// Runs number_fault over `count` samples, sample(rng, i) for i = 0 .. count - 1
// in 64 fixed seeded chunks shared out among worker threads (the same values
// whatever their number). Returns the first fault found, or nothing.
template <typename Sample>
std::string first_number_fault(size_t count, uint64_t seed, Sample sample) {
    constexpr size_t kChunks = 64;
    std::atomic<size_t> next_chunk{0};
    std::mutex lock;
    std::string first_fault;
    const auto work = [&] {
        for (size_t c; (c = next_chunk++) < kChunks;) {
            std::mt19937_64 rng(seed + c);
            for (size_t i = 0; i < count / kChunks; i++) {
                const double d = sample(rng, i);
                std::string fault = number_fault(d);
                if (fault.empty()) continue;
                const std::lock_guard<std::mutex> hold(lock);
                if (first_fault.empty()) {
                    char bits[32];
                    std::snprintf(bits, sizeof bits, "%016" PRIx64, std::bit_cast<uint64_t>(d));
                    first_fault = "value with bits " + std::string(bits) + ": " + fault;
                }
                next_chunk = kChunks;  // stop everyone
                return;
            }
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; t++) pool.emplace_back(work);
    work();
    for (auto &t : pool) t.join();
    return first_fault;
}

TEST(Numbers, RandomDoublesReadBackExactly) {
    // Ten million values in a plain build, a tenth of them under the sanitizers.
    const size_t count = WRITER_TEST_SANITIZED ? 1000000 : 10000000;
    EXPECT_EQ(first_number_fault(count, 0x5eedd0b1eull, sample_double), "");
}

// The nearest double to a decimal of 1 to 17 significant digits, over magnitudes
// from 10^-17 to 10^17 (beyond the range whose digits are told in advance, on
// both sides), or one or two steps away from it, either sign. The digits of most
// of these doubles are told in advance; the neighbours of short decimals fall
// near the margins of those tests, or past them to Grisu2, and every one must
// give Grisu2's own digits.
double sample_decimal(std::mt19937_64 &rng, size_t i) {
    const uint64_t r = rng();
    const int digits = 1 + static_cast<int>(r % 17);
    uint64_t mantissa = rng() % 100000000000000000ull;  // up to 17 digits
    for (int d = digits; d < 17; d++) mantissa /= 10;
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 "e%d", mantissa, static_cast<int>((r >> 8) % 34) - 16 - digits);
    double d = std::strtod(text, nullptr);
    switch (i % 4) {
        case 1:
            d = std::nextafter(d, 0.0);
            break;
        case 2:
            d = std::nextafter(d, HUGE_VAL);
            break;
        case 3:
            d = std::nextafter(std::nextafter(d, HUGE_VAL), HUGE_VAL);
            break;
        default:
            break;
    }
    return (r >> 63) ? -d : d;
}

TEST(Numbers, DecimalsAndTheirNeighboursMatchThePlainWriter) {
    const size_t count = WRITER_TEST_SANITIZED ? 400000 : 4000000;
    EXPECT_EQ(first_number_fault(count, 0xdec1a1ull, sample_decimal), "");
    // Powers of two, whose lower neighbour is half as far as the upper one, over
    // the range whose digits are told in advance and past it, with their
    // neighbours.
    for (int e = -60; e <= 70; e++) {
        const double p = std::ldexp(1.0, e);
        for (const double d : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), -p}) {
            ASSERT_EQ(number_fault(d), "") << d;
        }
    }
}

// Doubles of the magnitudes whose digits are told without Grisu2, 2^-36 to
// 2^49, and on to 2^53: random significands, whose digits are mostly 16 or 17 and
// fall near every decision's margin, and the doubles around the powers of ten,
// either sign.
double sample_known_range(std::mt19937_64 &rng, size_t i) {
    const uint64_t r = rng();
    const uint64_t exponent = 1023 - 36 + (r >> 56) % 89;
    double d = std::bit_cast<double>((exponent << 52) | (rng() & 0x000FFFFFFFFFFFFFull));
    if (i % 8 == 7) {
        d = std::pow(10.0, static_cast<int>((r >> 48) % 27) - 11);
        for (int steps = static_cast<int>((r >> 8) % 64) - 32; steps; steps += steps < 0 ? 1 : -1) {
            d = std::nextafter(d, steps < 0 ? 0.0 : HUGE_VAL);
        }
    }
    return (r & 1) ? -d : d;
}

TEST(Numbers, DoublesOfTheKnownDigitsRangeMatchThePlainWriter) {
    const size_t count = WRITER_TEST_SANITIZED ? 1000000 : 10000000;
    EXPECT_EQ(first_number_fault(count, 0x6b6e6f776eull, sample_known_range), "");
}

// The sixteen digits of two halves, each split into groups of four: every
// four-digit value in every group, and random halves with the ends of the range.
TEST(Numbers, SixteenDigitsOfTwoHalves) {
    const auto check = [](uint32_t high, uint32_t low) {
        char got[17] = {}, want[17];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(got), tarsel_detail::sixteen_digits(high, low));
        std::snprintf(want, sizeof want, "%08u%08u", high, low);
        return std::string(got, 16) == want ? "" : std::string(got, 16) + " for " + want;
    };
    for (uint32_t g = 0; g < 10000; g++) {
        ASSERT_EQ(check(g * 10000 + (9999 - g), (9999 - g) * 10000 + g), "");
    }
    std::mt19937_64 rng(16);
    for (int i = 0; i < 100000; i++) {
        ASSERT_EQ(check(static_cast<uint32_t>(rng() % 100000000), static_cast<uint32_t>(rng() % 100000000)), "");
    }
    for (const uint32_t v : {0u, 1u, 9999u, 10000u, 99990000u, 99999999u}) ASSERT_EQ(check(v, 99999999u - v), "");
}

// Numbers inside documents take the node writer's own paths (a run of array
// elements, a member value, magnitudes below 2^32 in line); each must come out as
// tarsel_write_number writes it alone. Whole numbers around every digit-count
// edge and 2^32, both signs and zeros, fractions below and above 2^32, and the
// infinities (from out-of-range literals).
TEST(Numbers, NumbersInDocumentsMatchTheNumberWriter) {
    std::vector<double> values = {0.0,    -0.0,    1.0,        -1.0,         9.0,           10.0,
                                  99.0,   100.0,   -100.0,     0.5,          -0.5,          1e-300,
                                  5e-324, -5e-324, 1e300,      -1e300,       HUGE_VAL,      -HUGE_VAL,
                                  0x1p53, -0x1p53, 0x1p53 - 1, 4294967295.5, -4294967295.5, 4294967294.75};
    for (double p10 = 1; p10 <= 1e16; p10 *= 10) {
        for (const double d : {p10 - 1, p10, p10 + 1}) values.insert(values.end(), {d, -d});
    }
    for (const double edge : {4294967295.0, 4294967296.0, 4294967297.0}) {
        values.insert(values.end(), {edge, -edge, std::nextafter(edge, 0.0), -std::nextafter(edge, 0.0)});
    }
    std::mt19937_64 rng(32);
    for (int i = 0; i < 20000; i++) {
        const double whole = static_cast<double>(rng() >> (rng() % 64));
        const double below = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
        values.insert(values.end(), {whole, -whole, below, -below});
    }
    std::string array = "[", object = "{", want_array = "[", want_object = "{";
    for (size_t i = 0; i < values.size(); i++) {
        // %.17g reads back as the same double; the infinities as literals too
        // large for one.
        char literal[40], written[32];
        if (std::isinf(values[i])) {
            std::snprintf(literal, sizeof literal, "%s", values[i] > 0 ? "1e400" : "-1e400");
        } else {
            std::snprintf(literal, sizeof literal, "%.17g", values[i]);
        }
        const std::string number(written, static_cast<size_t>(tarsel_write_number(values[i], written)));
        const std::string sep = i ? "," : "";
        array += sep + literal;
        want_array += sep + number;
        object += sep + "\"" + std::to_string(i) + "\":" + literal;
        want_object += sep + "\"" + std::to_string(i) + "\":" + number;
    }
    array += "]";
    object += "}";
    want_array += "]";
    want_object += "}";
    for (const auto &[in, want] : {std::pair{array, want_array}, std::pair{object, want_object}}) {
        Doc doc(in);
        ASSERT_TRUE(doc.d && doc.d->is_valid);
        EXPECT_EQ(write(doc.d), want);
        // Indented, the same numbers follow line feeds and padding.
        std::string indented = write(doc.d, 2);
        std::erase_if(indented, [](char c) { return c == '\n' || c == ' '; });
        EXPECT_EQ(indented, want);
    }
}

/* ==========================================================================
 * Layout
 * ========================================================================== */

TEST(Layout, ExampleDocumentCompactAndIndented) {
    const char *json = R"({"a":1,"b":[1,2],"c":{}})";
    EXPECT_EQ(rewrite(json), json);
    EXPECT_EQ(rewrite(json).size(), 24u);
    EXPECT_EQ(rewrite(json, 2),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"c\": {}\n"
              "}");
}

TEST(Layout, Cases) {
    const struct {
        const char *json;
        int indent;
        std::string out;
    } rows[] = {
        // Scalars and empty containers at the root: no line break in any mode.
        {"null", 0, "null"},
        {"null", 2, "null"},
        {"true", 4, "true"},
        {"false", 0, "false"},
        {" 1 ", 4, "1"},
        {"-0.0", 4, "-0"},
        {"\"s\"", 4, "\"s\""},
        {"[]", 4, "[]"},
        {"{}", 4, "{}"},
        {"[1e400, -1e400]", 0, "[null,null]"},
        // Empty containers nested in indented output end their line directly.
        {R"({"a":[],"b":{},"c":[[],{}]})", 2, "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    [],\n    {}\n  ]\n}"},
        // Indentation 0 and below is compact.
        {"[ 1 , { \"k\" : [ ] } ]", 0, "[1,{\"k\":[]}]"},
        {"[ 1 , { \"k\" : [ ] } ]", -3, "[1,{\"k\":[]}]"},
        {"[ 1 , { \"k\" : [ ] } ]", INT_MIN, "[1,{\"k\":[]}]"},
        // 100 spaces at level 1: one block of 64 and one of 36.
        {"[1]", 100, "[\n" + std::string(100, ' ') + "1\n]"},
        {"[[1]]", 100,
         "[\n" + std::string(100, ' ') + "[\n" + std::string(200, ' ') + "1\n" + std::string(100, ' ') + "]\n]"},
        {"[1,2]", 1, "[\n 1,\n 2\n]"},
        // Keys are escaped like values; members keep their stored order, duplicates too.
        {R"({"a\"\nb":"\u0000\/"})", 0, R"({"a\"\nb":"\u0000/"})"},
        {R"({"z":1,"a":2,"z":3})", 0, R"({"z":1,"a":2,"z":3})"},
        {R"({"k":{"k":[true,null]}})", 3,
         "{\n   \"k\": {\n      \"k\": [\n         true,\n         null\n      ]\n   }\n}"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(rewrite(r.json, r.indent), r.out) << r.json << " indent " << r.indent;
    }
}

TEST(Layout, FreshDocumentAndHandles) {
    tarsel_doc_t *fresh = tarsel_doc_new();
    EXPECT_EQ(write(fresh), "null");
    EXPECT_EQ(write(fresh, 2), "null");
    tarsel_doc_free(fresh);

    Doc doc(R"({"a":[1,{"b":"c"}],"d":null})");
    const tarsel_val_t a = tarsel_get(doc.d->root, "a");
    EXPECT_EQ(Text(tarsel_stringify_val(a)).str(), R"([1,{"b":"c"}])");
    // A value is written as its own root: level 0, no leading indentation.
    EXPECT_EQ(Text(tarsel_stringify_val_format(a, 1)).str(), "[\n 1,\n {\n  \"b\": \"c\"\n }\n]");
    EXPECT_EQ(Text(tarsel_stringify_val(tarsel_get(doc.d->root, "d"))).str(), "null");

    EXPECT_TRUE(Text(tarsel_stringify_val(tarsel_make_null_handle())).null());
    EXPECT_TRUE(Text(tarsel_stringify_val_format(tarsel_make_null_handle(), 2)).null());
    EXPECT_TRUE(Text(tarsel_stringify(nullptr)).null());
    EXPECT_TRUE(Text(tarsel_stringify_format(nullptr, 2)).null());

    Doc bad("[1,");
    ASSERT_NE(bad.d, nullptr);
    ASSERT_FALSE(bad.d->is_valid);
    EXPECT_TRUE(Text(tarsel_stringify(bad.d)).null());
    EXPECT_TRUE(Text(tarsel_stringify_format(bad.d, 2)).null());

    // The sized forms: the same text and its length; 0 with every null result;
    // the length pointer may be null.
    size_t len = 99;
    EXPECT_EQ(Text(tarsel_stringify_val_format_sized(a, 1, &len)).str(), "[\n 1,\n {\n  \"b\": \"c\"\n }\n]");
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(Text(tarsel_stringify_format_sized(doc.d, 0, &len)).str(), R"({"a":[1,{"b":"c"}],"d":null})");
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(Text(tarsel_stringify_format_sized(doc.d, 0, nullptr)).str(), R"({"a":[1,{"b":"c"}],"d":null})");
    const auto refused = [](auto write) {
        size_t n = 99;
        char *text = write(&n);
        std::free(text);
        return text == nullptr && n == 0;
    };
    EXPECT_TRUE(refused([](size_t *n) { return tarsel_stringify_val_format_sized(tarsel_make_null_handle(), 0, n); }));
    EXPECT_TRUE(refused([](size_t *n) { return tarsel_stringify_format_sized(nullptr, 2, n); }));
    EXPECT_TRUE(refused([&bad](size_t *n) { return tarsel_stringify_format_sized(bad.d, 0, n); }));
}

// A chain of `depth` arrays, each the only element of the one above, around the
// number 1: node i is the array at level i.
HandDoc nested_arrays(int depth) {
    HandDoc h;
    for (int i = 0; i < depth; i++) {
        const uint32_t idx = h.add(TARSEL_ARRAY, 1);
        h.nodes[idx].val.first_child = idx + 1;
        h.nodes[idx].val.last_child = idx + 1;
    }
    const uint32_t one = h.add(TARSEL_NUMBER);
    h.nodes[one].val.f64 = 1.0;
    return h;
}

// Padding grows past the 64 spaces that one in-place store covers a few levels
// down: every line, below and beyond that point, opening and closing, is padded
// exactly.
TEST(Layout, PaddingBeyondSixtyFourSpaces) {
    HandDoc deep = nested_arrays(12);
    deep.finish();
    for (const int indent : {1, 7, 21, 32, 33, 64, 65}) {
        std::string expected;
        for (int level = 0; level < 12; level++)
            expected.append("[\n").append(static_cast<size_t>(indent * (level + 1)), ' ');
        expected += "1";
        for (int level = 11; level >= 0; level--)
            expected.append(1, '\n').append(static_cast<size_t>(indent * level), ' ').append("]");
        EXPECT_EQ(write(&deep.doc, indent), expected) << indent;
    }
}

TEST(Layout, DepthCutOffAtLevelThousand) {
    HandDoc deep = nested_arrays(1001);
    const std::string compact = write(deep.finish());
    EXPECT_EQ(compact, std::string(1000, '[') + "null" + std::string(1000, ']'));

    // Indented, the cut-off value sits on its own line at level 1000.
    const std::string indented = write(&deep.doc, 1);
    std::string expected;
    for (int level = 0; level < 1000; level++) expected.append("[\n").append(static_cast<size_t>(level + 1), ' ');
    expected += "null";
    for (int level = 999; level >= 0; level--)
        expected.append(1, '\n').append(static_cast<size_t>(level), ' ').append("]");
    EXPECT_EQ(indented, expected);

    HandDoc shallow = nested_arrays(999);
    EXPECT_EQ(write(shallow.finish()), std::string(999, '[') + "1" + std::string(999, ']'));

    // The deepest document the parser accepts: its innermost number is 1000 levels down.
    const std::string thousand = std::string(1000, '[') + "1" + std::string(1000, ']');
    EXPECT_EQ(rewrite(thousand), std::string(1000, '[') + "null" + std::string(1000, ']'));
    // Members at the cut-off keep their keys; every value there is null.
    const std::string members = std::string(999, '[') + R"({"k":1,"s":"x","t":true})" + std::string(999, ']');
    EXPECT_EQ(rewrite(members), std::string(999, '[') + R"({"k":null,"s":null,"t":null})" + std::string(999, ']'));
}

TEST(Layout, BrokenLinksFailInsteadOfReadingOutside) {
    // An array claiming more elements than its chain holds, an object whose key
    // has no value, and a handle past the node array: the write fails with null.
    HandDoc short_chain;
    short_chain.add(TARSEL_ARRAY, 2);
    short_chain.nodes[0].val.first_child = short_chain.add(TARSEL_NULL);
    EXPECT_TRUE(Text(tarsel_stringify(short_chain.finish())).null());

    // The same with numbers, which an array writes in a run of their own.
    HandDoc short_numbers;
    short_numbers.add(TARSEL_ARRAY, 3);
    short_numbers.nodes[0].val.first_child = short_numbers.add(TARSEL_NUMBER);
    short_numbers.nodes[1].next_sibling = short_numbers.add(TARSEL_NUMBER);
    short_numbers.nodes[1].val.f64 = 0.5;
    short_numbers.nodes[2].val.f64 = 2;
    for (const int indent : {0, 2}) {
        EXPECT_TRUE(Text(tarsel_stringify_format(short_numbers.finish(), indent)).null()) << indent;
    }

    HandDoc keyless;
    keyless.add(TARSEL_OBJECT, 1);
    keyless.nodes[0].val.first_child = keyless.add(TARSEL_STRING, 1);
    keyless.nodes[1].val.str = "k";
    EXPECT_TRUE(Text(tarsel_stringify(keyless.finish())).null());

    // The key links to the slot just past the array, as a parsed key links to
    // its value: the value's slot must still be checked before it is read (the
    // array is trimmed to its size, so that a read there is one past the block).
    for (const int indent : {0, 2}) {
        HandDoc last_key;
        last_key.add(TARSEL_OBJECT, 1);
        last_key.nodes[0].val.first_child = last_key.add(TARSEL_STRING, 1);
        last_key.nodes[1].val.str = "k";
        last_key.nodes[1].next_sibling = 2;
        last_key.nodes.shrink_to_fit();
        EXPECT_TRUE(Text(tarsel_stringify_format(last_key.finish(), indent)).null()) << indent;
    }

    HandDoc one;
    one.add(TARSEL_NULL);
    one.finish();
    EXPECT_TRUE(Text(tarsel_stringify_val(tarsel_val_t{&one.doc, 1})).null());
    EXPECT_EQ(Text(tarsel_stringify_val(tarsel_val_t{&one.doc, 0})).str(), "null");
}

TEST(Layout, RunawayOutputFailsCleanly) {
    // indent x level exceeds INT_MAX at level 2; it is clamped, and the allocator
    // refuses such a block, so the write fails without overflowing anything.
    struct Capped {
        static void *grow(void *p, size_t size, void *) { return size > (4u << 20) ? nullptr : std::realloc(p, size); }
        static void *take(size_t size, void *) { return size > (4u << 20) ? nullptr : std::malloc(size); }
    };
    tarsel_allocator_t rec{};
    rec.malloc_fn = Capped::take;
    rec.realloc_fn = Capped::grow;
    tarsel_doc_t *doc = tarsel_parse_ex("[[1]]", 5, &rec);
    ASSERT_TRUE(doc && doc->is_valid);
    EXPECT_EQ(tarsel_stringify_format(doc, INT_MAX / 2 + 1), nullptr);
    EXPECT_EQ(tarsel_stringify_format(doc, INT_MAX), nullptr);

    // An array holding itself twice would write 2^1000 values before the depth
    // cut-off; the write ends soon after the first refused growth instead.
    HandDoc loop;
    loop.add(TARSEL_ARRAY, 2);
    loop.nodes[0].val.first_child = 0;
    loop.nodes[0].next_sibling = 0;
    loop.finish();
    loop.doc.alloc = rec;
    EXPECT_EQ(tarsel_stringify(&loop.doc), nullptr);
    EXPECT_EQ(tarsel_stringify_format(&loop.doc, 1), nullptr);
    tarsel_doc_free(doc);
}

/* ---- Random documents against a reference writer --------------------------- */

// Numbers whose written form is fixed, as (text in the document, text written).
const char *const kNumberForms[][2] = {
    {"0", "0"},
    {"-0", "-0"},
    {"7", "7"},
    {"-12", "-12"},
    {"1.5e17", "1.5e+17"},
    {"0.1", "0.1"},
    {"2.5e-5", "0.000025"},
    {"1E-7", "1e-7"},
    {"100.50", "100.5"},
    {"1e400", "null"},
    {"9007199254740993", "9007199254740992"},
    {"-1e-100", "-1e-100"},
};

struct RefWriter {
    std::mt19937_64 &rng;
    std::string in;                // the document as parsed: varied whitespace, escapes as \u00XX
    std::vector<std::string> out;  // expected text for each indentation of kIndents
    static constexpr int kIndents[] = {0, 1, 2, 4, 7};

    void raw(std::string_view s) {
        in += s;
        for (auto &o : out) o += s;
    }
    void out_only(std::string_view s) {
        for (auto &o : out) o += s;
    }
    void ws() {
        static const char *const gaps[] = {"", "", " ", "\n", "\t ", "\r\n  "};
        in += gaps[rng() % 6];
    }
    void line(int level) {
        for (size_t i = 0; i < out.size(); i++) {
            if (kIndents[i] > 0) out[i].append(1, '\n').append(static_cast<size_t>(kIndents[i] * level), ' ');
        }
    }
    void colon_space() {
        for (size_t i = 0; i < out.size(); i++) {
            if (kIndents[i] > 0) out[i] += ' ';
        }
    }
    void string() {
        static const char *const pieces[] = {"a",    "key", "\xC3\xA9", "\xE2\x82\xAC",        "\xF0\x9F\x98\x80",
                                             "\x7F", "/",   " ",        "0123456789abcdefghij"};
        std::string s;
        const size_t parts = rng() % 6;
        for (size_t p = 0; p < parts; p++) {
            const unsigned roll = rng() % 4;
            if (roll == 0) {
                s += static_cast<char>(rng() % 0x20);
            } else if (roll == 1) {
                s += "\"\\"[rng() % 2];
            } else {
                s += pieces[rng() % std::size(pieces)];
            }
        }
        std::string escaped_in = "\"";
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == '"' || c == '\\') {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", c);
                escaped_in += esc;
            } else {
                escaped_in += ch;
            }
        }
        in += escaped_in + "\"";
        out_only(reference_escape(s));
    }
    void value(int level) {
        ws();
        const unsigned roll = level > 6 ? rng() % 5 : rng() % 8;
        switch (roll) {
            case 0:
                raw("null");
                break;
            case 1:
                raw(rng() % 2 ? "true" : "false");
                break;
            case 2: {
                const auto &form = kNumberForms[rng() % std::size(kNumberForms)];
                in += form[0];
                out_only(form[1]);
                break;
            }
            case 3:
            case 4:
                string();
                break;
            case 5:
            case 6: {
                const size_t n = rng() % 5;
                raw("[");
                for (size_t i = 0; i < n; i++) {
                    if (i) raw(",");
                    line(level + 1);
                    value(level + 1);
                }
                ws();
                if (n) line(level);
                raw("]");
                break;
            }
            default: {
                const size_t n = rng() % 5;
                raw("{");
                for (size_t i = 0; i < n; i++) {
                    if (i) raw(",");
                    line(level + 1);
                    ws();
                    string();
                    ws();
                    raw(":");
                    colon_space();
                    value(level + 1);
                }
                ws();
                if (n) line(level);
                raw("}");
            }
        }
        ws();
    }
};

TEST(Layout, RandomDocumentsMatchReferenceWriter) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 3000; round++) {
        RefWriter w{rng, {}, std::vector<std::string>(std::size(RefWriter::kIndents))};
        w.value(0);
        Doc doc(w.in);
        ASSERT_TRUE(doc.d && doc.d->is_valid) << (doc.d ? tarsel_error_string(doc.d->error) : "no document") << " at "
                                              << (doc.d ? doc.d->error_offset : 0) << " in\n"
                                              << w.in;
        for (size_t i = 0; i < std::size(RefWriter::kIndents); i++) {
            ASSERT_EQ(write(doc.d, RefWriter::kIndents[i]), w.out[i])
                << "round " << round << " indent " << RefWriter::kIndents[i] << "\n"
                << w.in;
        }
    }
}

// The node writer as a plain sequence of appends, one per piece, exactly as the
// layout rules read. The library stores whole entries at once when the block has
// room; it must give the same text and ask for the same growth at the same time.
void plain_write_node(tarsel_strbuf_t *sb, const tarsel_doc_t *doc, uint32_t idx, int indent, int level) {
    const auto line = [&](int lvl) {
        if (indent <= 0) return;
        tarsel_strbuf_append_c(sb, '\n');
        for (int count = indent * lvl; count > 0; count -= 64) {
            tarsel_strbuf_append(sb, tarsel_detail::spaces, static_cast<size_t>(std::min(count, 64)));
        }
    };
    if (level >= 1000) return tarsel_strbuf_append(sb, "null", 4);
    const tarsel_node_t &n = doc->nodes[idx];
    const uint32_t len = tarsel_node_length(&n);
    switch (tarsel_node_type(&n)) {
        case TARSEL_NULL:
            return tarsel_strbuf_append(sb, "null", 4);
        case TARSEL_BOOL:
            return n.val.b ? tarsel_strbuf_append(sb, "true", 4) : tarsel_strbuf_append(sb, "false", 5);
        case TARSEL_NUMBER: {
            char text[32];
            return tarsel_strbuf_append(sb, text, static_cast<size_t>(plain::write_number(n.val.f64, text)));
        }
        case TARSEL_STRING:
            return tarsel_stringify_string(sb, n.val.str, len);
        case TARSEL_ARRAY:
        case TARSEL_OBJECT: {
            const bool object = tarsel_node_type(&n) == TARSEL_OBJECT;
            if (len == 0) return tarsel_strbuf_append(sb, object ? "{}" : "[]", 2);
            tarsel_strbuf_append_c(sb, object ? '{' : '[');
            uint32_t curr = n.val.first_child;
            for (uint32_t i = 0; i < len; i++) {
                if (i > 0) tarsel_strbuf_append_c(sb, ',');
                line(level + 1);
                if (object) {
                    const tarsel_node_t &key = doc->nodes[curr];
                    tarsel_stringify_string(sb, key.val.str, tarsel_node_length(&key));
                    tarsel_strbuf_append_c(sb, ':');
                    if (indent > 0) tarsel_strbuf_append_c(sb, ' ');
                    curr = key.next_sibling;
                }
                plain_write_node(sb, doc, curr, indent, level + 1);
                curr = doc->nodes[curr].next_sibling;
            }
            line(level);
            return tarsel_strbuf_append_c(sb, object ? '}' : ']');
        }
        default:
            return;
    }
}

// Grants every request through the heap and records its size.
struct RecordingAllocator {
    std::vector<size_t> requests;
    tarsel_allocator_t record() {
        tarsel_allocator_t a{};
        a.malloc_fn = [](size_t size, void *ud) -> void * {
            static_cast<RecordingAllocator *>(ud)->requests.push_back(size);
            return std::malloc(size);
        };
        a.realloc_fn = [](void *p, size_t size, void *ud) -> void * {
            static_cast<RecordingAllocator *>(ud)->requests.push_back(size);
            return std::realloc(p, size);
        };
        a.free_fn = [](void *p, void *) { std::free(p); };
        a.user_data = this;
        return a;
    }
};

TEST(Layout, EntryStoresMatchPlainAppendsFromAnyFirstBlock) {
    // Small first blocks put the end of the block at every point of an entry, so
    // both the in-place stores and the appends they fall back to are exercised.
    std::mt19937_64 rng(4242);
    for (int round = 0; round < 1500; round++) {
        RefWriter w{rng, {}, std::vector<std::string>(std::size(RefWriter::kIndents))};
        w.value(0);
        Doc doc(w.in);
        ASSERT_TRUE(doc.d && doc.d->is_valid) << w.in;
        for (const int indent : {0, 2, 70}) {
            const size_t first = 1 + rng() % 300;
            RecordingAllocator lib_alloc, plain_alloc;
            tarsel_allocator_t lib_rec = lib_alloc.record(), plain_rec = plain_alloc.record();
            tarsel_strbuf_t lib = make_buffer(&lib_rec, first), ref = make_buffer(&plain_rec, first);
            tarsel_stringify_node(&lib, doc.d->root, indent, 0);
            plain_write_node(&ref, doc.d, doc.d->root.node_idx, indent, 0);
            ASSERT_FALSE(lib.oom);
            ASSERT_EQ(contents(lib), contents(ref)) << "round " << round << " indent " << indent << "\n" << w.in;
            ASSERT_EQ(lib_alloc.requests, plain_alloc.requests) << "round " << round << " indent " << indent;
            std::free(lib.buf);
            std::free(ref.buf);
        }
    }
}

TEST(Layout, StringsAnywhereInTheSourceTextMatchReference) {
    // Strings that lie in the source text are read 32 bytes at a time when 32
    // bytes of text follow their start. Every key and value string here points at
    // a random slice of a text filled afterwards with every kind of byte: slices
    // of all lengths, near the start and right at the end of the text, where the
    // wide read is not allowed. The parsed text was only needed for the layout.
    // It lies in a block of its own size, so that a read past its end is one
    // past the block (which AddressSanitizer reports).
    std::mt19937_64 rng(8080);
    const auto pick = [&rng]() -> char {
        const unsigned roll = rng() % 12;
        if (roll < 5) return static_cast<char>('a' + rng() % 26);
        if (roll < 7) return static_cast<char>(rng() % 0x20);
        if (roll == 7) return '"';
        if (roll == 8) return '\\';
        return static_cast<char>(rng() % 256);
    };
    for (int round = 0; round < 1500; round++) {
        const int members = 1 + static_cast<int>(rng() % 24);
        std::string text = "{";
        for (int i = 0; i < members; i++) text += i ? ",\"k\":\"v\"" : "\"k\":\"v\"";
        text += "}";
        text.append(rng() % 80, ' ');  // texts from 8 bytes up
        const auto block = std::make_unique<char[]>(text.size());
        std::memcpy(block.get(), text.data(), text.size());
        tarsel_doc_t *doc = tarsel_parse(block.get(), text.size());
        ASSERT_TRUE(doc && doc->is_valid) << text;
        for (auto &ch : text) ch = pick();
        std::memcpy(block.get(), text.data(), text.size());
        std::string compact = "{", indented = "{";
        uint32_t curr = doc->nodes[doc->root.node_idx].val.first_child;
        for (int i = 0; i < members; i++) {
            std::string parts[2];
            for (auto &part : parts) {
                tarsel_node_t &n = doc->nodes[curr];
                const size_t len = std::min<size_t>(rng() % 41, text.size());
                const size_t room = text.size() - len;
                const size_t off = rng() % 2 ? room - std::min<size_t>(room, rng() % 8) : rng() % (room + 1);
                n.val.str = block.get() + off;
                tarsel_node_set_type_len(&n, TARSEL_STRING, static_cast<uint32_t>(len));
                part = reference_escape(std::string_view(text.data() + off, len));
                curr = n.next_sibling;
            }
            compact += (i ? "," : "") + parts[0] + ":" + parts[1];
            indented += (i ? ",\n  " : "\n  ") + parts[0] + ": " + parts[1];
        }
        compact += "}";
        indented += "\n}";
        EXPECT_EQ(write(doc, 0), compact) << "round " << round;
        EXPECT_EQ(write(doc, 2), indented) << "round " << round;
        tarsel_doc_free(doc);
        if (HasFailure()) return;
    }
}

/* ==========================================================================
 * Round trips over the corpus
 * ========================================================================== */

// Same types, string bytes, numbers bit for bit, lengths and order.
void expect_same(const tarsel_doc_t *a, uint32_t ia, const tarsel_doc_t *b, uint32_t ib, std::string &where, bool &ok) {
    if (!ok) return;
    const tarsel_node_t &x = a->nodes[ia];
    const tarsel_node_t &y = b->nodes[ib];
    const auto fail = [&](const char *what) {
        ok = false;
        ADD_FAILURE() << what << " differs at " << where;
    };
    if (tarsel_node_type(&x) != tarsel_node_type(&y)) return fail("type");
    if (tarsel_node_length(&x) != tarsel_node_length(&y)) return fail("length");
    const uint32_t n = tarsel_node_length(&x);
    switch (tarsel_node_type(&x)) {
        case TARSEL_BOOL:
            if (x.val.b != y.val.b) fail("bool");
            return;
        case TARSEL_NUMBER:
            if (std::bit_cast<uint64_t>(x.val.f64) != std::bit_cast<uint64_t>(y.val.f64)) fail("number");
            return;
        case TARSEL_STRING:
            if (std::memcmp(x.val.str, y.val.str, n) != 0) fail("string");
            return;
        case TARSEL_ARRAY:
        case TARSEL_OBJECT: {
            const bool object = tarsel_node_type(&x) == TARSEL_OBJECT;
            uint32_t ca = x.val.first_child, cb = y.val.first_child;
            for (uint32_t i = 0; i < n && ok; i++) {
                const size_t mark = where.size();
                where.append(1, '/').append(std::to_string(i));
                if (object) {
                    expect_same(a, ca, b, cb, where, ok);
                    ca = a->nodes[ca].next_sibling;
                    cb = b->nodes[cb].next_sibling;
                }
                expect_same(a, ca, b, cb, where, ok);
                ca = a->nodes[ca].next_sibling;
                cb = b->nodes[cb].next_sibling;
                where.resize(mark);
            }
            return;
        }
        default:
            return;
    }
}

TEST(RoundTrip, EveryCorpusFileWritesAndParsesBack) {
    const auto names = corpus_files();
    ASSERT_GE(names.size(), 10u);
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        tarsel_doc_t *doc = tarsel_read_file(corpus_path(name.c_str()).c_str());
        ASSERT_TRUE(doc && doc->is_valid);
        for (const int indent : {0, 2, 4}) {
            size_t len = 0;
            Text text(tarsel_stringify_format_sized(doc, indent, &len));
            ASSERT_FALSE(text.null());
            ASSERT_EQ(len, std::strlen(text.p)) << "indent " << indent;
            Doc back(std::string_view(text.p, len));
            ASSERT_TRUE(back.d && back.d->is_valid) << "indent " << indent;
            std::string where;
            bool ok = true;
            expect_same(doc, 0, back.d, 0, where, ok);
            EXPECT_TRUE(ok) << "indent " << indent;
            // Writing what was read back gives the same text again.
            EXPECT_EQ(write(back.d, indent), text.p) << "indent " << indent;
        }
        tarsel_doc_free(doc);
    }
}

/* ==========================================================================
 * Files
 * ========================================================================== */

TEST(Files, WrittenFileHoldsExactlyTheText) {
    ScratchDir dir;
    Doc doc(R"({"a":[1,2.5,"x\ny"],"b":{"c":null}})");
    const std::string out = dir.file("out.json");
    for (const int indent : {0, 2, 3}) {
        ASSERT_TRUE(tarsel_write_file_format(out.c_str(), doc.d, indent));
        EXPECT_EQ(read_bytes(out), write(doc.d, indent)) << indent;
    }
    // A shorter text truncates the previous file.
    Doc small("[]");
    ASSERT_TRUE(tarsel_write_file(out.c_str(), small.d));
    EXPECT_EQ(read_bytes(out), "[]");
}

TEST(Files, FullDeviceIsAFailure) {
    // The device accepts the open and reports "no space" on the first real write,
    // which for a short text happens when the file is closed.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Doc small("[1,2,3]");
    EXPECT_FALSE(tarsel_write_file("/dev/full", small.d));
    EXPECT_FALSE(tarsel_write_file_format("/dev/full", small.d, 2));
    std::string big = "[";
    for (int i = 0; i < 100000; i++) big += "1,";
    big += "1]";
    Doc large(big);
    EXPECT_FALSE(tarsel_write_file("/dev/full", large.d));
}

TEST(Files, FailuresCreateNothingAndLeakNothing) {
    ScratchDir dir;
    TestAllocator a;
    tarsel_allocator_t rec = a.record();
    const char *json = "[1,2,3]";
    tarsel_doc_t *doc = tarsel_parse_ex(json, std::strlen(json), &rec);
    ASSERT_TRUE(doc && doc->is_valid);
    const size_t blocks = a.outstanding_blocks;

    const std::string missing_dir = dir.file("no-such-dir/out.json");
    EXPECT_FALSE(tarsel_write_file(missing_dir.c_str(), doc));
    EXPECT_FALSE(tarsel_write_file_format(missing_dir.c_str(), doc, 2));
    EXPECT_EQ(a.outstanding_blocks, blocks);
    EXPECT_FALSE(fs::exists(dir.path / "no-such-dir"));

    const std::string out = dir.file("out.json");
    EXPECT_FALSE(tarsel_write_file(nullptr, doc));
    EXPECT_FALSE(tarsel_write_file(out.c_str(), nullptr));
    EXPECT_FALSE(tarsel_write_file_format(out.c_str(), nullptr, 2));
    tarsel_doc_free(doc);
    EXPECT_EQ(a.outstanding_blocks, 0u);

    Doc bad("{\"a\":");
    ASSERT_FALSE(bad.d->is_valid);
    EXPECT_FALSE(tarsel_write_file(out.c_str(), bad.d));
    EXPECT_FALSE(tarsel_write_file_format(out.c_str(), bad.d, 4));
    EXPECT_FALSE(fs::exists(out));
}

/* ==========================================================================
 * Allocation failures
 * ========================================================================== */

TEST(AllocationFailure, EveryAllocationOfAWriteFailsCleanly) {
    // A document whose indented text is far larger than its source, so the
    // buffer grows many times; each allocation of each write is refused in turn.
    std::string json;
    for (int i = 0; i < 40; i++) json += "[\"\\u0001\\\"\",";
    // Each 1e15 is written as 16 digits, so even the compact text outgrows its source.
    for (int i = 0; i < 400; i++) json += "1e15,";
    json += "{\"k\":-1.5e-7}";
    for (int i = 0; i < 40; i++) json += "]";
    ScratchDir dir;
    const std::string out = dir.file("out.json");

    for (const bool with_realloc : {true, false}) {
        for (const int indent : {0, 9}) {
            SCOPED_TRACE(testing::Message() << "realloc " << with_realloc << " indent " << indent);
            std::string expected;
            {
                Doc plain(json);
                expected = write(plain.d, indent);
            }
            size_t total = 0;
            for (size_t n = 0;; n++) {
                TestAllocator a;
                tarsel_allocator_t rec = a.record(with_realloc);
                tarsel_doc_t *doc = tarsel_parse_ex(json.data(), json.size(), &rec);
                ASSERT_TRUE(doc && doc->is_valid);
                const size_t before_calls = a.calls;
                const size_t before_blocks = a.outstanding_blocks;
                if (n) a.fail_at = before_calls + n;
                size_t len = 99;
                char *text = tarsel_stringify_format_sized(doc, indent, &len);
                const size_t used = a.calls - before_calls;
                if (n == 0) {
                    total = used;
                    ASSERT_NE(text, nullptr);
                    EXPECT_EQ(text, expected);
                    EXPECT_EQ(len, expected.size());
                    EXPECT_GE(total, 3u);  // the first block and at least two growths
                    tarsel_free(&rec, text);
                } else {
                    EXPECT_EQ(text, nullptr) << "refused allocation " << n;
                    EXPECT_EQ(len, 0u) << "refused allocation " << n;
                    EXPECT_EQ(a.outstanding_blocks, before_blocks) << "refused allocation " << n;
                    // The file form fails the same way and creates nothing.
                    a.reset_counts();
                    a.fail_at = n;
                    EXPECT_FALSE(tarsel_write_file_format(out.c_str(), doc, indent));
                    EXPECT_FALSE(fs::exists(out));
                }
                tarsel_doc_free(doc);
                EXPECT_EQ(a.outstanding_blocks, 0u);
                if (n == total) break;
            }
        }
    }
}

}  // namespace
