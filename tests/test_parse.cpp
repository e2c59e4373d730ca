// Parsing: the builder's grammar with its error codes and offsets, the node
// layout, the limits, every entry point (heap, copy, caller buffer, files) and
// what each does when memory runs out.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel.h"
#include "tarsel_stage2.h"
#include "reference_utf8.h"
#include "test_allocator.h"

/* ---- Counting the heap calls of this thread --------------------------------
 * The caller-buffer parse promises not to allocate at all, and it takes no
 * allocator record that could tell. So this program watches the heap itself:
 * release builds replace malloc and its relatives with forwarders to the C
 * library's own functions; sanitizer builds own malloc already and offer hooks. */

namespace {
thread_local bool t_counting = false;
std::atomic<size_t> g_heap_calls{0};

void note_heap_call() {
    if (t_counting) g_heap_calls++;
}

// Heap calls made by this thread while `body` runs.
template <class F>
size_t heap_calls_during(F &&body) {
    g_heap_calls = 0;
    t_counting = true;
    body();
    t_counting = false;
    return g_heap_calls;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARSEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARSEL_TEST_SANITIZED 1
#endif
#endif

// Under valgrind the library's heap calls go to valgrind's own allocator, past
// the forwarders below, so this process cannot count them.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TARSEL_TEST_HEAP_UNWATCHED() (RUNNING_ON_VALGRIND != 0)
#else
#define TARSEL_TEST_HEAP_UNWATCHED() false
#endif

#ifdef TARSEL_TEST_SANITIZED
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
namespace {
void on_malloc(const volatile void *, size_t) {
    note_heap_call();
}
void on_free(const volatile void *) {}
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);

void *malloc(size_t size) noexcept {
    note_heap_call();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) noexcept {
    note_heap_call();
    return __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size) noexcept {
    note_heap_call();
    return __libc_realloc(ptr, size);
}
void free(void *ptr) noexcept {
    __libc_free(ptr);
}
}
#endif

/* ---- Two paths that must agree -------------------------------------------- */

namespace {

// The heap parse, the parse that copies the input as it indexes it, and the
// parse into a caller buffer.
enum class Path { kHeap, kCopyTo, kBuffer };

constexpr size_t kRecord = sizeof(tarsel_doc_t);

// Room for everything a caller-buffer parse of `length` bytes can need: the
// record, a tape entry and a node slot per byte, and arena space for decoded
// strings and long-number copies.
size_t roomy_buffer_size(size_t length) {
    return 1024 + kRecord + 32 * (length + 1);
}

// One parse of `text` through one path; owns the input copy, the buffer and the
// document.
class Parsed {
  public:
    Parsed(Path path, std::string_view text) : text_(text) {
        if (path == Path::kHeap) {
            doc_ = tarsel_parse(text_.data(), text_.size());
        } else if (path == Path::kCopyTo) {
            // Garbage first: every byte of the copy must be written by the parse.
            copy_.assign(text_.size(), '\xA5');
            doc_ = tarsel_parse_copy_to(text_.data(), text_.size(), copy_.data());
            if (copy_ != text_) ADD_FAILURE() << "the copy differs from the input";
        } else {
            buffer_.resize(roomy_buffer_size(text_.size()) / 8);
            doc_ = tarsel_parse_with_buffer(text_.data(), text_.size(), buffer_.data(), buffer_.size() * 8);
        }
    }
    ~Parsed() { tarsel_doc_free(doc_); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    tarsel_doc_t *doc() const { return doc_; }
    const std::string &text() const { return text_; }
    // The text the document was made of: the input, or the parse's copy of it.
    const char *input() const { return copy_.empty() ? text_.data() : copy_.data(); }

  private:
    std::string text_;
    std::string copy_;
    std::vector<uint64_t> buffer_;
    tarsel_doc_t *doc_ = nullptr;
};

// Checks the outcome of a parse: valid (code TARSEL_SUCCESS) or failed with
// `code` at `offset`, and what a failed document must look like around it.
::testing::AssertionResult has_outcome(const tarsel_doc_t *doc, tarsel_error_t code, size_t offset) {
    if (!doc) return ::testing::AssertionFailure() << "no document";
    const bool want_valid = code == TARSEL_SUCCESS;
    if (doc->is_valid != want_valid || doc->error != code || doc->error_offset != offset)
        return ::testing::AssertionFailure()
               << "got " << (doc->is_valid ? "valid" : "invalid") << ", " << tarsel_error_string(doc->error) << " at "
               << doc->error_offset << "; want " << tarsel_error_string(code) << " at " << offset;
    if (want_valid && (doc->root.doc != doc || doc->root.node_idx != 0 || doc->node_count == 0))
        return ::testing::AssertionFailure() << "valid document without its root";
    if (!want_valid && (tarsel_valid(doc->root) || doc->node_count != 0))
        return ::testing::AssertionFailure() << "failed document with a root or nodes";
    return ::testing::AssertionSuccess();
}

class ParsePaths : public ::testing::TestWithParam<Path> {};

INSTANTIATE_TEST_SUITE_P(Path, ParsePaths, ::testing::Values(Path::kHeap, Path::kCopyTo, Path::kBuffer),
                         [](const ::testing::TestParamInfo<Path> &info) {
                             return info.param == Path::kHeap     ? "Heap"
                                    : info.param == Path::kCopyTo ? "CopyTo"
                                                                  : "CallerBuffer";
                         });

/* ---- The state machine ------------------------------------------------------ */

// Columns of the token-by-state table, and the token texts standing for each.
enum Column { kString, kOpen, kScalar, kColon, kComma, kCloseBrace, kCloseBracket, kColumns };
const std::vector<std::vector<std::string>> kColumnTokens = {
    {"\"s\""}, {"[", "{"}, {"true", "false", "null", "7", "-0.5e1"}, {":"}, {","}, {"}"}, {"]"},
};

constexpr tarsel_error_t OK = TARSEL_SUCCESS;
constexpr tarsel_error_t UNEXPECTED = TARSEL_ERROR_UNEXPECTED_TOKEN;
constexpr tarsel_error_t TRAILING = TARSEL_ERROR_TRAILING_COMMA;
constexpr tarsel_error_t NO_COLON = TARSEL_ERROR_MISSING_COLON;
constexpr tarsel_error_t NO_COMMA = TARSEL_ERROR_MISSING_COMMA;

// For each allowed_mask: what each column does there (OK: the token is accepted).
struct StateRow {
    uint8_t mask;
    tarsel_error_t cells[kColumns];
};
const StateRow kStateTable[] = {
    {0x01, {OK, OK, OK, UNEXPECTED, UNEXPECTED, UNEXPECTED, TRAILING}},
    {0x02, {OK, UNEXPECTED, UNEXPECTED, UNEXPECTED, UNEXPECTED, TRAILING, UNEXPECTED}},
    {0x04, {NO_COLON, NO_COLON, NO_COLON, OK, NO_COLON, UNEXPECTED, UNEXPECTED}},
    {0x12, {OK, UNEXPECTED, UNEXPECTED, UNEXPECTED, UNEXPECTED, OK, UNEXPECTED}},
    {0x21, {OK, OK, OK, UNEXPECTED, UNEXPECTED, UNEXPECTED, OK}},
    {0x18, {NO_COMMA, NO_COMMA, NO_COMMA, NO_COMMA, OK, OK, UNEXPECTED}},
    {0x28, {NO_COMMA, NO_COMMA, NO_COMMA, NO_COMMA, OK, UNEXPECTED, OK}},
    {0x40, {UNEXPECTED, UNEXPECTED, UNEXPECTED, UNEXPECTED, UNEXPECTED, UNEXPECTED, UNEXPECTED}},
};

// A text that leaves the builder in state `mask`, reached along different
// transitions so that a wrong transition shows in the cells of its target state.
// `inner` is the innermost open container ('{', '[' or 0 at the root) and
// `outer` closes everything around it.
struct StatePrefix {
    uint8_t mask;
    const char *text;
    char inner;
    const char *outer;
};
const StatePrefix kStatePrefixes[] = {
    {0x01, "", 0, ""},
    {0x01, "{\"k\":", '{', ""},
    {0x01, "[0,", '[', ""},
    {0x01, "[{\"k\":[0,", '[', "}]"},
    {0x02, "{\"k\":0,", '{', ""},
    {0x02, "[{\"k\":[],", '{', "]"},
    {0x04, "{\"k\"", '{', ""},
    {0x04, "{\"k\":0,\"j\"", '{', ""},
    {0x04, "[{\"k\"", '{', "]"},
    {0x12, "{", '{', ""},
    {0x12, "[{", '{', "]"},
    {0x12, "{\"k\":{", '{', "}"},
    {0x21, "[", '[', ""},
    {0x21, "{\"k\":[", '[', "}"},
    {0x21, "[[", '[', "]"},
    {0x18, "{\"k\":0", '{', ""},
    {0x18, "{\"k\":\"v\"", '{', ""},
    {0x18, "{\"k\":true", '{', ""},
    {0x18, "{\"k\":null", '{', ""},
    {0x18, "{\"k\":[]", '{', ""},
    {0x18, "[{\"k\":{}", '{', "]"},
    {0x28, "[0", '[', ""},
    {0x28, "[\"v\"", '[', ""},
    {0x28, "[false", '[', ""},
    {0x28, "[[]", '[', ""},
    {0x28, "{\"k\":[{}", '[', "}"},
    {0x28, "[{\"k\":0}", '[', ""},
    {0x40, "0", 0, ""},
    {0x40, "-1.5e3", 0, ""},
    {0x40, "\"v\"", 0, ""},
    {0x40, "null", 0, ""},
    {0x40, "[]", 0, ""},
    {0x40, "{}", 0, ""},
    {0x40, "{\"k\":[0]}", 0, ""},
};

const StateRow &state_row(uint8_t mask) {
    for (const StateRow &row : kStateTable)
        if (row.mask == mask) return row;
    std::abort();
}

// After an accepted token, the text that completes the document, following the
// transition the table names for that cell.
std::string completion(const StatePrefix &p, Column column, const std::string &token) {
    const std::string close_inner = p.inner == '{' ? "}" : p.inner == '[' ? "]" : "";
    const std::string outer = p.outer;
    switch (column) {
        case kString:
            if (p.mask & 0x02) return ":0}" + outer;  // a key, then 4
            return close_inner + outer;
        case kOpen:
            return std::string(token == "[" ? "]" : "}") + close_inner + outer;
        case kScalar:
            return close_inner + outer;
        case kColon:
            return "0}" + outer;  // then 1
        case kComma:
            return (p.inner == '{' ? "\"j\":0}" : "0]") + outer;  // then 2 or 1
        case kCloseBrace:
        case kCloseBracket:
            return outer;  // the innermost container is complete
        default:
            std::abort();
    }
}

TEST_P(ParsePaths, TokenByStateTable) {
    for (const StatePrefix &p : kStatePrefixes) {
        const StateRow &row = state_row(p.mask);
        for (int column = 0; column < kColumns; column++) {
            for (const std::string &token : kColumnTokens[column]) {
                // A space keeps the token apart from a scalar that ends the prefix.
                const std::string text = std::string(p.text) + " " + token;
                char state[8];
                std::snprintf(state, sizeof state, "0x%02x", p.mask);
                SCOPED_TRACE(std::string("state ") + state + ": " + text);
                const tarsel_error_t cell = row.cells[column];
                if (cell != OK) {
                    Parsed parsed(GetParam(), text);
                    EXPECT_TRUE(has_outcome(parsed.doc(), cell, std::strlen(p.text) + 1));
                    continue;
                }
                const std::string rest = completion(p, static_cast<Column>(column), token);
                Parsed whole(GetParam(), text + rest);
                EXPECT_TRUE(has_outcome(whole.doc(), OK, 0)) << "completed as " << whole.text();
                // Cut right after the token, the input is complete or ends inside a container.
                Parsed cut(GetParam(), text);
                if (rest.empty()) {
                    EXPECT_TRUE(has_outcome(cut.doc(), OK, 0));
                } else {
                    EXPECT_TRUE(has_outcome(cut.doc(), TARSEL_ERROR_UNCLOSED_CONTAINER, text.size()));
                }
            }
        }
    }
}

// Every byte value as the whole input: the dispatch table sends each to its handler.
TEST_P(ParsePaths, EveryByteAsWholeInput) {
    for (int b = 0; b < 256; b++) {
        const char c = static_cast<char>(b);
        tarsel_error_t code = TARSEL_ERROR_INVALID_NUMBER;
        size_t offset = 0;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            code = TARSEL_ERROR_EMPTY_INPUT;
            offset = 1;
        } else if (c == '"') {  // never closed: the indexer refuses it
            code = TARSEL_ERROR_UNEXPECTED_TOKEN;
            offset = 1;
        } else if (c == '[' || c == '{') {
            code = TARSEL_ERROR_UNCLOSED_CONTAINER;
            offset = 1;
        } else if (c == ']') {
            code = TARSEL_ERROR_TRAILING_COMMA;
        } else if (c == '}' || c == ':' || c == ',') {
            code = TARSEL_ERROR_UNEXPECTED_TOKEN;
        } else if (c == 't' || c == 'f' || c == 'n') {
            code = TARSEL_ERROR_INVALID_KEYWORD;
        } else if (c >= '0' && c <= '9') {
            code = TARSEL_SUCCESS;
        }
        SCOPED_TRACE("byte " + std::to_string(b));
        Parsed parsed(GetParam(), std::string(1, c));
        EXPECT_TRUE(has_outcome(parsed.doc(), code, offset));
    }
}

/* ---- Codes and offsets -------------------------------------------------------- */

struct OutcomeCase {
    std::string text;
    tarsel_error_t code;
    size_t offset;
    size_t nodes;  // 0 for a failed parse
};

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

const std::vector<OutcomeCase> &outcome_cases() {
    static const std::vector<OutcomeCase> cases = {
        // Valid documents.
        {"[]", OK, 0, 1},
        {"{}", OK, 0, 1},
        {"[1,2]", OK, 0, 3},
        {"[1,[2,3],4]", OK, 0, 6},
        {"{\"a\":1,\"a\":2}", OK, 0, 5},
        {"true  \n", OK, 0, 1},
        {" \t\r\n\"x\" \n", OK, 0, 1},
        {"-0", OK, 0, 1},
        {"{\"a\":[{\"b\":null}],\"c\":\"\\u00e9\"}", OK, 0, 8},
        {repeat("[", 1000) + repeat("]", 1000), OK, 0, 1000},
        {repeat("{\"a\":", 999) + "[]" + repeat("}", 999), OK, 0, 1999},
        {"[[],{}, [ ] ,{ }]", OK, 0, 5},
        {"{\"a\":{},\"b\":[]}", OK, 0, 5},
        // Blank input and what the indexer refuses.
        {"", TARSEL_ERROR_EMPTY_INPUT, 0, 0},
        {"  \n\t", TARSEL_ERROR_EMPTY_INPUT, 4, 0},
        {"\"abc", TARSEL_ERROR_UNEXPECTED_TOKEN, 4, 0},
        {"[1,\"a\x01\"]", TARSEL_ERROR_UNEXPECTED_TOKEN, 8, 0},
        // Unclosed containers: always at the input length.
        {"[1,2", TARSEL_ERROR_UNCLOSED_CONTAINER, 4, 0},
        {"[1,", TARSEL_ERROR_UNCLOSED_CONTAINER, 3, 0},
        {"[[]", TARSEL_ERROR_UNCLOSED_CONTAINER, 3, 0},
        {"{\"a\":1  ", TARSEL_ERROR_UNCLOSED_CONTAINER, 8, 0},
        {"{\"a\":", TARSEL_ERROR_UNCLOSED_CONTAINER, 5, 0},
        {"{", TARSEL_ERROR_UNCLOSED_CONTAINER, 1, 0},
        // Separators.
        {"[1 2]", TARSEL_ERROR_MISSING_COMMA, 3, 0},
        {"[true false]", TARSEL_ERROR_MISSING_COMMA, 6, 0},
        {"{\"a\":1 \"b\":2}", TARSEL_ERROR_MISSING_COMMA, 7, 0},
        {"{\"a\" 1}", TARSEL_ERROR_MISSING_COLON, 5, 0},
        {"{\"a\",1}", TARSEL_ERROR_MISSING_COLON, 4, 0},
        {"{\"a\":1,}", TARSEL_ERROR_TRAILING_COMMA, 7, 0},
        {"[1,]", TARSEL_ERROR_TRAILING_COMMA, 3, 0},
        {"[[],]", TARSEL_ERROR_TRAILING_COMMA, 4, 0},
        {"]", TARSEL_ERROR_TRAILING_COMMA, 0, 0},
        {"{\"a\":]", TARSEL_ERROR_TRAILING_COMMA, 5, 0},
        // Misplaced tokens and content after the root value.
        {"1 2", TARSEL_ERROR_UNEXPECTED_TOKEN, 2, 0},
        {"[1,2]x", TARSEL_ERROR_UNEXPECTED_TOKEN, 5, 0},
        {"{} {}", TARSEL_ERROR_UNEXPECTED_TOKEN, 3, 0},
        {"{1:2}", TARSEL_ERROR_UNEXPECTED_TOKEN, 1, 0},
        {"[1}", TARSEL_ERROR_UNEXPECTED_TOKEN, 2, 0},
        {"{\"a\":1]", TARSEL_ERROR_UNEXPECTED_TOKEN, 6, 0},
        {"[}", TARSEL_ERROR_UNEXPECTED_TOKEN, 1, 0},
        {"{]", TARSEL_ERROR_UNEXPECTED_TOKEN, 1, 0},
        {"{[]}", TARSEL_ERROR_UNEXPECTED_TOKEN, 1, 0},
        {"[]]", TARSEL_ERROR_UNEXPECTED_TOKEN, 2, 0},
        {"[[] {}]", TARSEL_ERROR_MISSING_COMMA, 4, 0},
        {"true,", TARSEL_ERROR_UNEXPECTED_TOKEN, 4, 0},
        {"[1,,2]", TARSEL_ERROR_UNEXPECTED_TOKEN, 3, 0},
        // Keywords.
        {"[tru]", TARSEL_ERROR_INVALID_KEYWORD, 1, 0},
        {"truex", TARSEL_ERROR_INVALID_KEYWORD, 0, 0},
        {"[1,nul", TARSEL_ERROR_INVALID_KEYWORD, 3, 0},
        {"[fals e]", TARSEL_ERROR_INVALID_KEYWORD, 1, 0},
        {"{\"a\":True}", TARSEL_ERROR_INVALID_NUMBER, 5, 0},
        {"nulll", TARSEL_ERROR_INVALID_KEYWORD, 0, 0},
        // Numbers: at their first byte.
        {"[0,01]", TARSEL_ERROR_INVALID_NUMBER, 3, 0},
        {"[1x]", TARSEL_ERROR_INVALID_NUMBER, 1, 0},
        {"{\"a\":-}", TARSEL_ERROR_INVALID_NUMBER, 5, 0},
        {"[1.]", TARSEL_ERROR_INVALID_NUMBER, 1, 0},
        {"+1", TARSEL_ERROR_INVALID_NUMBER, 0, 0},
        {"[\x7f]", TARSEL_ERROR_INVALID_NUMBER, 1, 0},
        // Strings: at their opening quotation mark, keys like values.
        {"[1,\"\\q\"]", TARSEL_ERROR_INVALID_ESCAPE, 3, 0},
        {"{\"ok\":1,\"\\x\":2}", TARSEL_ERROR_INVALID_ESCAPE, 8, 0},
        {"[\"\xff\"]", TARSEL_ERROR_INVALID_UTF8, 1, 0},
        // Depth: the 1001st opening bracket.
        {repeat("[", 1001), TARSEL_ERROR_MAX_DEPTH, 1000, 0},
        {repeat("[", 1001) + repeat("]", 1001), TARSEL_ERROR_MAX_DEPTH, 1000, 0},
        {repeat("[", 1000) + "{}" + repeat("]", 1000), TARSEL_ERROR_MAX_DEPTH, 1000, 0},
        {repeat("{\"a\":", 1001) + "1" + repeat("}", 1001), TARSEL_ERROR_MAX_DEPTH, 5000, 0},
        {repeat("[", 999) + "{\"a\":{", TARSEL_ERROR_MAX_DEPTH, 1004, 0},
    };
    return cases;
}

TEST_P(ParsePaths, CodesAndOffsets) {
    for (const OutcomeCase &c : outcome_cases()) {
        SCOPED_TRACE(c.text.size() > 60 ? c.text.substr(0, 60) + "..." : c.text);
        Parsed parsed(GetParam(), c.text);
        ASSERT_TRUE(has_outcome(parsed.doc(), c.code, c.offset));
        EXPECT_EQ(parsed.doc()->node_count, c.nodes);
    }
}

// A keyword cut short by the end of the input is refused even where the bytes
// in memory after the end complete it: nothing past the length counts.
TEST(Keywords, CutByTheEndOfTheInputWhateverFollows) {
    for (const std::string word : {"true", "false", "null"}) {
        for (const std::string prefix : {"", "[1,"}) {
            for (size_t cut = 1; cut < word.size(); cut++) {
                const std::string memory = prefix + word + "]";
                const size_t length = prefix.size() + cut;
                SCOPED_TRACE(memory.substr(0, length));
                tarsel_doc_t *doc = tarsel_parse(memory.data(), length);
                EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_INVALID_KEYWORD, prefix.size()));
                tarsel_doc_free(doc);

                std::string copy = memory;  // the copy is followed by the rest of the word too
                doc = tarsel_parse_copy_to(memory.data(), length, copy.data());
                EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_INVALID_KEYWORD, prefix.size()));
                tarsel_doc_free(doc);

                std::vector<uint64_t> buffer(roomy_buffer_size(length) / 8);
                doc = tarsel_parse_with_buffer(memory.data(), length, buffer.data(), buffer.size() * 8);
                EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_INVALID_KEYWORD, prefix.size()));
                tarsel_doc_free(doc);
            }
        }
    }
}

TEST_P(ParsePaths, NodeLayout) {
    Parsed parsed(GetParam(), "[1,[2,3],4]");
    ASSERT_TRUE(has_outcome(parsed.doc(), OK, 0));
    const tarsel_node_t *n = parsed.doc()->nodes;
    ASSERT_EQ(parsed.doc()->node_count, 6u);
    struct Expect {
        tarsel_type_t type;
        uint32_t length, next_sibling;
        double number;                     // numbers
        uint32_t first_child, last_child;  // containers
    };
    const Expect expect[] = {
        {TARSEL_ARRAY, 3, 6, 0, 1, 5},  {TARSEL_NUMBER, 0, 2, 1, 0, 0}, {TARSEL_ARRAY, 2, 5, 0, 3, 4},
        {TARSEL_NUMBER, 0, 4, 2, 0, 0}, {TARSEL_NUMBER, 0, 5, 3, 0, 0}, {TARSEL_NUMBER, 0, 6, 4, 0, 0},
    };
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tarsel_node_type(&n[i]), expect[i].type);
        EXPECT_EQ(tarsel_node_length(&n[i]), expect[i].length);
        EXPECT_EQ(n[i].next_sibling, expect[i].next_sibling);
        if (expect[i].type == TARSEL_NUMBER) {
            EXPECT_EQ(n[i].val.f64, expect[i].number);
        } else {
            EXPECT_EQ(n[i].val.first_child, expect[i].first_child);
            EXPECT_EQ(n[i].val.last_child, expect[i].last_child);
        }
    }
}

TEST_P(ParsePaths, ObjectMembersChainKeyThenValue) {
    Parsed parsed(GetParam(), "{\"a\":1,\"b\":{\"c\":[]}}");
    ASSERT_TRUE(has_outcome(parsed.doc(), OK, 0));
    const tarsel_node_t *n = parsed.doc()->nodes;
    ASSERT_EQ(parsed.doc()->node_count, 7u);
    EXPECT_EQ(tarsel_node_length(&n[0]), 2u);  // members, not child nodes
    EXPECT_EQ(n[0].val.first_child, 1u);
    EXPECT_EQ(n[0].val.last_child, 4u);
    EXPECT_EQ(n[0].next_sibling, 7u);
    const uint32_t next[] = {7, 2, 3, 4, 7, 6, 7};
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(n[i].next_sibling, next[i]) << i;
    EXPECT_EQ(tarsel_node_type(&n[3]), TARSEL_STRING);  // keys are strings
    EXPECT_EQ(n[4].val.last_child, 6u);
    EXPECT_EQ(tarsel_node_length(&n[6]), 0u);
}

TEST_P(ParsePaths, UnescapedStringsPointIntoTheInput) {
    Parsed parsed(GetParam(), "[\"abc\",\"d\\ne\"]");
    ASSERT_TRUE(has_outcome(parsed.doc(), OK, 0));
    const tarsel_node_t *n = parsed.doc()->nodes;
    EXPECT_EQ(n[1].val.str, parsed.doc()->original_json + 2);
    EXPECT_EQ(tarsel_node_length(&n[1]), 3u);
    // With an escape the decoded copy lives in the arena, NUL-terminated.
    EXPECT_EQ(std::string(n[2].val.str, 3), "d\ne");
    EXPECT_EQ(n[2].val.str[3], '\0');
    EXPECT_EQ(parsed.doc()->original_json, parsed.input());
}

/* ---- Limits ---------------------------------------------------------------------- */

constexpr size_t kMaxChildren = 0xFFFFFF;

// One input for both sizes: an array of kMaxChildren + 1 zeros; ending it one
// element earlier makes the largest array allowed. Objects likewise with "":0.
void check_container_limit(const std::string &member, char open, char close, size_t nodes_per_member) {
    const size_t unit = member.size() + 1;
    std::string text(1 + unit * (kMaxChildren + 1), ',');
    text[0] = open;
    member.copy(&text[1], member.size());
    // Doubling copies keep this cheap under the sanitizers too.
    for (size_t done = unit; done < text.size() - 1; done *= 2)
        std::memcpy(&text[1 + done], &text[1], std::min(done, text.size() - 1 - done));
    text.back() = close;
    {
        tarsel_doc_t *doc = tarsel_parse(text.data(), text.size());
        EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_TOO_LARGE, text.size() - 1));  // the closing bracket
        tarsel_doc_free(doc);
    }
    const size_t shorter = text.size() - member.size() - 1;
    text[shorter - 1] = close;
    tarsel_doc_t *doc = tarsel_parse(text.data(), shorter);
    ASSERT_TRUE(has_outcome(doc, OK, 0));
    EXPECT_EQ(tarsel_size(doc->root), kMaxChildren);
    EXPECT_EQ(doc->node_count, 1 + nodes_per_member * kMaxChildren);
    tarsel_doc_free(doc);
}

TEST(Limits, ArrayOfMaximumLength) {
    check_container_limit("0", '[', ']', 1);
}

TEST(Limits, ObjectOfMaximumSize) {
    check_container_limit("\"\":0", '{', '}', 2);
}

// Input longer than a 32-bit offset can address is refused before any byte of it
// is read: the mapping has no access rights at all, so a read would fault.
TEST(Limits, InputBeyondFourGibibytesIsRefusedUnread) {
    const size_t length = size_t{0xFFFFFFFF} + 2;
    void *map = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const char *json = static_cast<const char *>(map);
    const size_t offset = size_t{1} << 32;
    for (size_t len : {length - 1, length, SIZE_MAX}) {
        SCOPED_TRACE(len);
        tarsel_doc_t *doc = tarsel_parse(json, len);
        EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_TOO_LARGE, offset));
        tarsel_doc_free(doc);

        // Nor is a byte copied: the destination has no access rights either.
        doc = tarsel_parse_copy_to(json, len, static_cast<char *>(map));
        EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_TOO_LARGE, offset));
        tarsel_doc_free(doc);

        TestAllocator a;
        tarsel_allocator_t rec = a.record();
        doc = tarsel_parse_copy_ex(json, len, &rec);
        EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_TOO_LARGE, offset));
        EXPECT_EQ(a.mallocs, 2u);  // the record and its first arena chunk: no copy, no tape
        EXPECT_EQ(doc->owned_json, nullptr);
        tarsel_doc_free(doc);
        EXPECT_EQ(a.outstanding_blocks, 0u);

        std::vector<uint64_t> buffer(256);
        doc = tarsel_parse_with_buffer(json, len, buffer.data(), buffer.size() * 8);
        EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_TOO_LARGE, offset));
        tarsel_doc_free(doc);
    }
    munmap(map, length);
}

// The longest input accepted, 0xFFFFFFFF bytes, is taken on, as its first
// allocation beyond what a refusal makes shows: refused there, it ends the
// parse before a byte of the input is read. (A refused length gives TOO_LARGE.)
TEST(Limits, InputOfFourGibibytesLessOneIsTakenOn) {
    const size_t length = 0xFFFFFFFF;
    void *map = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const char *json = static_cast<const char *>(map);

    // The record and its first arena chunk, then the tape.
    TestAllocator a;
    a.fail_at = 3;
    tarsel_allocator_t rec = a.record();
    tarsel_doc_t *doc = tarsel_parse_ex(json, length, &rec);
    EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_OOM, 0));
    EXPECT_EQ(a.failures, 1u);
    tarsel_doc_free(doc);
    EXPECT_EQ(a.outstanding_blocks, 0u);

    // The copy comes first.
    TestAllocator b;
    b.fail_at = 1;
    rec = b.record();
    EXPECT_EQ(tarsel_parse_copy_ex(json, length, &rec), nullptr);
    EXPECT_EQ(b.failures, 1u);
    EXPECT_EQ(b.outstanding_blocks, 0u);
    munmap(map, length);
}

/* ---- Entry points ------------------------------------------------------------------ */

TEST(EntryPoints, NullInputOfLengthZeroIsEmpty) {
    tarsel_doc_t *doc = tarsel_parse(nullptr, 0);
    EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_EMPTY_INPUT, 0));
    tarsel_doc_free(doc);
    alignas(8) unsigned char buffer[1024];
    doc = tarsel_parse_with_buffer(nullptr, 0, buffer, sizeof buffer);
    EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_EMPTY_INPUT, 0));
    tarsel_doc_free(doc);
}

TEST(EntryPoints, CopyOwnsATerminatedCopy) {
    EXPECT_EQ(tarsel_parse_copy(nullptr, 3), nullptr);
    char *text = static_cast<char *>(std::malloc(5));
    std::memcpy(text, "[\"a\"]", 5);
    tarsel_doc_t *doc = tarsel_parse_copy(text, 5);
    std::free(text);  // the document must not need it
    ASSERT_TRUE(has_outcome(doc, OK, 0));
    ASSERT_NE(doc->owned_json, nullptr);
    EXPECT_EQ(doc->owned_json, doc->original_json);
    EXPECT_EQ(doc->json_len, 5u);
    EXPECT_EQ(doc->owned_json[5], '\0');
    EXPECT_EQ(std::string(tarsel_str(tarsel_get_index(doc->root, 0)), 1), "a");
    EXPECT_EQ(tarsel_str(tarsel_get_index(doc->root, 0)), doc->owned_json + 2);
    tarsel_doc_free(doc);

    // A failed parse keeps its copy, released with the document.
    TestAllocator a;
    tarsel_allocator_t rec = a.record();
    doc = tarsel_parse_copy_ex("[1,", 3, &rec);
    EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_UNCLOSED_CONTAINER, 3));
    EXPECT_NE(doc->owned_json, nullptr);
    tarsel_doc_free(doc);
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

TEST(EntryPoints, HeapParseUsesOnlyTheGivenAllocator) {
    TestAllocator a;
    tarsel_allocator_t rec = a.record();
    const std::string text = "{\"k\":[\"v\\n\"," + repeat("1,", 2000) + "1]}";
    tarsel_doc_t *doc = nullptr;
    // The test allocator takes each of its blocks from the heap: one heap call per
    // allocation it grants, and none of the library's own.
    const size_t calls = heap_calls_during([&] { doc = tarsel_parse_ex(text.data(), text.size(), &rec); });
    EXPECT_EQ(calls, a.mallocs + a.reallocs);
    EXPECT_TRUE(has_outcome(doc, OK, 0));
    EXPECT_EQ(a.outstanding_blocks, 3u);  // record, arena chunk, node array; the tape is gone
    tarsel_doc_free(doc);
    EXPECT_GT(a.reallocs, 0u);  // the tape grew
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

/* ---- The caller's buffer --------------------------------------------------------- */

// An 8-byte aligned block with `misalign` bytes skipped at its start.
struct Buffer {
    explicit Buffer(size_t size, size_t misalign = 0) : words((size + misalign) / 8 + 1), misalign(misalign) {}
    unsigned char *base() { return reinterpret_cast<unsigned char *>(words.data()) + misalign; }
    std::vector<uint64_t> words;
    size_t misalign;
};

// The record sits at the next multiple of 8; `skipped` bytes come first.
size_t skipped(size_t misalign) {
    return misalign ? 8 - misalign : 0;
}

TEST(CallerBuffer, TooSmallForTheRecordGivesNull) {
    for (size_t misalign = 0; misalign < 8; misalign++) {
        SCOPED_TRACE(misalign);
        Buffer buf(kRecord + 8, misalign);
        const size_t need = skipped(misalign) + kRecord;
        EXPECT_EQ(tarsel_parse_with_buffer("1", 1, buf.base(), need - 1), nullptr);
        tarsel_doc_t *doc = tarsel_parse_with_buffer("1", 1, buf.base(), need);
        EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_OOM, 0));  // a record, but no tape
        tarsel_doc_free(doc);
    }
    EXPECT_EQ(tarsel_parse_with_buffer("1", 1, nullptr, 4096), nullptr);
}

TEST(CallerBuffer, RecordAtTheNextMultipleOfEight) {
    for (size_t misalign = 0; misalign < 8; misalign++) {
        SCOPED_TRACE(misalign);
        Buffer buf(4096, misalign);
        tarsel_doc_t *doc = tarsel_parse_with_buffer("[1,2,3]", 7, buf.base(), 4096);
        ASSERT_TRUE(has_outcome(doc, OK, 0));
        EXPECT_EQ(reinterpret_cast<unsigned char *>(doc), buf.base() + skipped(misalign));
        EXPECT_TRUE(doc->is_static);
        EXPECT_EQ(doc->node_count, 4u);
        tarsel_doc_free(doc);
    }
}

TEST(CallerBuffer, SmallTapeIsOutOfMemory) {
    Buffer buf(kRecord + 64);
    // Room for three tape entries: refused before the indexer runs.
    tarsel_doc_t *doc = tarsel_parse_with_buffer("1", 1, buf.base(), kRecord + 3 * 4 + 3);
    EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_OOM, 0));
    EXPECT_EQ(doc->nodes, nullptr);
    tarsel_doc_free(doc);
    // Room for six entries, where [1,2,3] needs seven: the indexer runs out.
    doc = tarsel_parse_with_buffer("[1,2,3]", 7, buf.base(), kRecord + 6 * 4);
    EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_OOM, 7));
    EXPECT_EQ(doc->nodes, nullptr);
    tarsel_doc_free(doc);
}

// [1,2,3]: 7 tape entries (28 bytes, nodes from the next multiple of 8 at 32),
// then 8 node slots of 16 bytes.
TEST(CallerBuffer, BufferEndingAtTheLastNodeSlot) {
    for (size_t misalign : {0, 5}) {
        SCOPED_TRACE(misalign);
        const size_t exact = skipped(misalign) + kRecord + 32 + 8 * 16;
        Buffer buf(exact, misalign);
        tarsel_doc_t *doc = tarsel_parse_with_buffer("[1,2,3]", 7, buf.base(), exact);
        ASSERT_TRUE(has_outcome(doc, OK, 0));
        EXPECT_EQ(doc->node_count, 4u);
        EXPECT_EQ(doc->node_capacity, 8u);
        EXPECT_EQ(reinterpret_cast<unsigned char *>(doc->nodes), buf.base() + exact - 8 * 16);
        EXPECT_EQ(doc->head, nullptr);  // nothing left for an arena
        EXPECT_EQ(doc->chunk_size, 0u);
        EXPECT_EQ(tarsel_num(tarsel_get_index(doc->root, 2)), 3.0);
        tarsel_doc_free(doc);

        doc = tarsel_parse_with_buffer("[1,2,3]", 7, buf.base(), exact - 1);
        EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_OOM, 0));
        EXPECT_EQ(doc->nodes, nullptr);  // the builder never ran
        tarsel_doc_free(doc);
    }
}

// ["a\n"]: 4 tape entries, then 5 node slots; an arena needs an 8-byte header
// and its usable bytes after that.
TEST(CallerBuffer, DecodedStringsNeedArenaSpace) {
    const size_t nodes_end = kRecord + 16 + 5 * 16;
    struct Case {
        const char *text;
        size_t extra;  // bytes after the node array
        tarsel_error_t code;
        size_t offset;
    };
    const Case cases[] = {
        {"[\"a\\n\"]", 0, TARSEL_ERROR_OOM, 1},
        {"[\"a\\n\"]", 7, TARSEL_ERROR_OOM, 1},
        {"[\"a\\n\"]", 8, TARSEL_ERROR_OOM, 1},
        {"[\"a\\n\"]", 15, TARSEL_ERROR_OOM, 1},
        {"[\"a\\n\"]", 16, OK, 0},
        {"[\"ab\"]", 0, OK, 0},  // no escape, no copy
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " +" + std::to_string(c.extra));
        Buffer buf(nodes_end + c.extra);
        tarsel_doc_t *doc = tarsel_parse_with_buffer(c.text, std::strlen(c.text), buf.base(), nodes_end + c.extra);
        ASSERT_TRUE(has_outcome(doc, c.code, c.offset));
        if (c.code == OK) {
            EXPECT_EQ(tarsel_str_len(tarsel_get_index(doc->root, 0)), 2u);
        }
        tarsel_doc_free(doc);
    }
}

// A number too long for the converter's stack copy is copied into the buffer's
// arena, not onto the heap.
TEST(CallerBuffer, LongNumberIsCopiedIntoTheArena) {
    const std::string text = "[0." + repeat("1", 700) + "]";  // a copy of 703 bytes, 704 in the arena
    const size_t nodes_end = kRecord + 16 + 4 * 16;           // 3 tape entries, 4 node slots
    for (size_t extra : {size_t{0}, size_t{8 + 703}, size_t{8 + 704}}) {
        SCOPED_TRACE(extra);
        Buffer buf(nodes_end + extra);
        tarsel_doc_t *doc = nullptr;
        const size_t calls = heap_calls_during(
            [&] { doc = tarsel_parse_with_buffer(text.data(), text.size(), buf.base(), nodes_end + extra); });
        EXPECT_EQ(calls, 0u);
        if (extra < 8 + 704) {  // a header and 704 usable bytes
            EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_OOM, 1));
        } else {
            ASSERT_TRUE(has_outcome(doc, OK, 0));
            EXPECT_DOUBLE_EQ(tarsel_num(tarsel_get_index(doc->root, 0)), 1.0 / 9.0);
            EXPECT_EQ(doc->alloc.malloc_fn, nullptr);  // the document has no allocator
        }
        tarsel_doc_free(doc);
    }
}

// A value that fails leaves its node slot as it was, whichever path of the number
// step or the string step finds the fault; the buffer's bytes show it.
TEST(CallerBuffer, FailedValueLeavesItsSlotAsItWas) {
    const struct {
        const char *text;
        tarsel_error_t code;
        size_t offset;
    } cases[] = {
        {"[1,2x]", TARSEL_ERROR_INVALID_NUMBER, 3},                        // whole-token reader
        {"[1,-]", TARSEL_ERROR_INVALID_NUMBER, 3},                         // byte-by-byte reader
        {"[1,12345678901234567890123x]", TARSEL_ERROR_INVALID_NUMBER, 3},  // general conversion
        {"[1,0.5e]", TARSEL_ERROR_INVALID_NUMBER, 3},
        {"[1,\"a\\q\"]", TARSEL_ERROR_INVALID_ESCAPE, 3},
        {"[1,tru]", TARSEL_ERROR_INVALID_KEYWORD, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const size_t size = roomy_buffer_size(std::strlen(c.text));
        Buffer buf(size);
        std::memset(buf.base(), 0xA5, size);
        tarsel_doc_t *doc = tarsel_parse_with_buffer(c.text, std::strlen(c.text), buf.base(), size);
        ASSERT_TRUE(has_outcome(doc, c.code, c.offset));
        ASSERT_NE(doc->nodes, nullptr);
        // Node 0 is the array (written only when it closes), node 1 the number 1,
        // node 2 the failed value.
        const auto *slot = reinterpret_cast<const unsigned char *>(&doc->nodes[2]);
        for (size_t i = 0; i < sizeof(tarsel_node_t); i++) EXPECT_EQ(slot[i], 0xA5) << "byte " << i;
        EXPECT_EQ(doc->nodes[1].val.f64, 1.0);
        tarsel_doc_free(doc);
    }
}

TEST(CallerBuffer, NoHeapCallAtAll) {
    if (TARSEL_TEST_HEAP_UNWATCHED()) GTEST_SKIP() << "valgrind takes the heap calls past the watch";
    const std::string inputs[] = {
        "{\"a\":[1,2.5e3,\"x\\u00e9\\ud83d\\ude00\"],\"b\":{\"c\":null,\"d\":[true,false]}}",
        "[1," + repeat("9", 600) + "]",
        repeat("[", 1001),
        "{\"a\" 1}",
        "\"unterminated",
        "   ",
        repeat("1,", 500),
    };
    for (const std::string &text : inputs) {
        SCOPED_TRACE(text.substr(0, 40));
        for (size_t size : {kRecord + 16, kRecord + 256, roomy_buffer_size(text.size())}) {
            Buffer buf(size);
            tarsel_doc_t *doc = nullptr;
            EXPECT_EQ(
                heap_calls_during([&] { doc = tarsel_parse_with_buffer(text.data(), text.size(), buf.base(), size); }),
                0u);
            ASSERT_NE(doc, nullptr);
            tarsel_doc_free(doc);
        }
    }
    // The watch itself sees the library's heap calls.
    EXPECT_GT(heap_calls_during([] { tarsel_doc_free(tarsel_parse("[1]", 3)); }), 0u);
}

/* ---- Running out of memory -------------------------------------------------------- */

// Fails each allocation of a parse in turn: the result is then null or a document
// that says out of memory, and nothing stays allocated after freeing it.
template <class Parse>
void fail_each_allocation(const Parse &parse, tarsel_error_t code, size_t offset, bool with_realloc = true) {
    for_each_allocation_failure(
        [&](TestAllocator &a) {
            tarsel_allocator_t rec = a.record(with_realloc);
            tarsel_doc_t *doc = parse(&rec);
            if (a.failures == 0) {
                EXPECT_TRUE(has_outcome(doc, code, offset));
            } else if (doc) {
                EXPECT_TRUE(doc->error == TARSEL_ERROR_OOM && !doc->is_valid && !tarsel_valid(doc->root))
                    << "allocation " << a.fail_at << ": " << tarsel_error_string(doc->error);
            }
            tarsel_doc_free(doc);
        },
        [](TestAllocator &a, size_t n) {
            EXPECT_EQ(a.outstanding_blocks, 0u) << "allocation " << n << " refused";
            EXPECT_EQ(a.outstanding_bytes, 0u);
        });
}

struct FailureInput {
    const char *what;
    std::string text;
    tarsel_error_t code;
    size_t offset;
};

const std::vector<FailureInput> &failure_inputs() {
    static const std::vector<FailureInput> inputs = {
        {"dense tokens: the tape grows", "[" + repeat("0,", 5000) + "0]", OK, 0},
        {"escapes beyond the first arena chunk", "[\"" + repeat("\\n", 70000) + "\",\"" + repeat("\\t", 140000) + "\"]",
         OK, 0},
        {"a number longer than the stack copy", "[" + repeat("7", 600) + "]", OK, 0},
        {"the node array grows on the way to an error", repeat("[", 1001), TARSEL_ERROR_MAX_DEPTH, 1000},
    };
    return inputs;
}

TEST(OutOfMemory, EveryAllocationOfAHeapParse) {
    for (const FailureInput &in : failure_inputs()) {
        SCOPED_TRACE(in.what);
        for (bool with_realloc : {true, false}) {
            fail_each_allocation(
                [&](const tarsel_allocator_t *rec) { return tarsel_parse_ex(in.text.data(), in.text.size(), rec); },
                in.code, in.offset, with_realloc);
        }
        // Whatever fails, a document owns a whole copy of the input.
        fail_each_allocation(
            [&](const tarsel_allocator_t *rec) {
                tarsel_doc_t *doc = tarsel_parse_copy_ex(in.text.data(), in.text.size(), rec);
                if (doc && (!doc->owned_json || std::string_view(doc->owned_json, doc->json_len) != in.text ||
                            doc->owned_json[doc->json_len] != '\0'))
                    ADD_FAILURE() << "the document's copy differs from the input";
                return doc;
            },
            in.code, in.offset);
        // The caller's copy is written whatever fails after the record.
        std::string copy;
        fail_each_allocation(
            [&](const tarsel_allocator_t *rec) {
                copy.assign(in.text.size(), '\xA5');
                tarsel_doc_t *doc = tarsel_parse_copy_to_ex(in.text.data(), in.text.size(), copy.data(), rec);
                if (doc && copy != in.text) ADD_FAILURE() << "the copy differs from the input";
                return doc;
            },
            in.code, in.offset);
    }
}

// The allocations the table above claims to reach are really made.
TEST(OutOfMemory, InputsReachEachKindOfAllocation) {
    const std::vector<FailureInput> &in = failure_inputs();
    auto count = [](const std::string &text) {
        TestAllocator a;
        tarsel_allocator_t rec = a.record();
        tarsel_doc_free(tarsel_parse_ex(text.data(), text.size(), &rec));
        return a;
    };
    EXPECT_GE(count(in[0].text).reallocs, 3u);  // tape growth
    EXPECT_GE(count(in[1].text).mallocs, 6u);   // record, chunk, tape, nodes, two more chunks
    EXPECT_EQ(count(in[2].text).mallocs, 5u);   // record, chunk, tape, nodes, number copy
    EXPECT_EQ(count(in[3].text).last_size, 1002 * sizeof(tarsel_node_t));  // node growth from 501 slots
}

TEST(OutOfMemory, RefusedTapeGrowthIsNotBadInput) {
    const std::string &text = failure_inputs()[0].text;  // dense: the tape grows
    TestAllocator a;
    a.fail_at = 4;  // record, chunk, tape, then its first growth
    tarsel_allocator_t rec = a.record();
    tarsel_doc_t *doc = tarsel_parse_ex(text.data(), text.size(), &rec);
    EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_OOM, text.size()));
    tarsel_doc_free(doc);
    EXPECT_EQ(a.outstanding_blocks, 0u);

    // The tape itself and the first node array (the last allocation) fail before
    // any token is read.
    TestAllocator clean;
    tarsel_allocator_t rc = clean.record();
    tarsel_doc_free(tarsel_parse_ex(text.data(), text.size(), &rc));
    for (size_t fail_at : {size_t{3}, clean.calls}) {
        TestAllocator b;
        b.fail_at = fail_at;
        tarsel_allocator_t rb = b.record();
        doc = tarsel_parse_ex(text.data(), text.size(), &rb);
        EXPECT_TRUE(has_outcome(doc, TARSEL_ERROR_OOM, 0)) << fail_at;
        tarsel_doc_free(doc);
    }
}

/* ---- Files ------------------------------------------------------------------------ */

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("tarsel_parse_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string &name, const std::string &content) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(Files, WhatCannotBeReadGivesNull) {
    EXPECT_EQ(tarsel_read_file(nullptr), nullptr);
    EXPECT_EQ(tarsel_read_file((dir_ / "missing.json").c_str()), nullptr);
    EXPECT_EQ(tarsel_read_file(dir_.c_str()), nullptr);
    // A device opens and reads as no bytes, which must not pass for an empty file.
    if (std::filesystem::exists("/dev/null")) {
        EXPECT_EQ(tarsel_read_file("/dev/null"), nullptr);
    }
}

TEST_F(Files, ContentsDecideTheOutcome) {
    const OutcomeCase cases[] = {
        {"", TARSEL_ERROR_EMPTY_INPUT, 0, 0},
        {" \n", TARSEL_ERROR_EMPTY_INPUT, 2, 0},
        {"{\"a\":[1,2,]}", TARSEL_ERROR_TRAILING_COMMA, 10, 0},
        {"{\"a\":[1,2],\"b\":\"\\u00e9\"}\n", OK, 0, 7},
    };
    for (const OutcomeCase &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write("doc.json", c.text);
        tarsel_doc_t *doc = tarsel_read_file(path.c_str());
        ASSERT_TRUE(has_outcome(doc, c.code, c.offset));
        EXPECT_EQ(doc->node_count, c.nodes);
        ASSERT_NE(doc->owned_json, nullptr);  // the contents belong to the document
        EXPECT_EQ(doc->owned_json, doc->original_json);
        EXPECT_EQ(doc->json_len, c.text.size());
        EXPECT_EQ(doc->owned_json[c.text.size()], '\0');
        tarsel_doc_free(doc);
    }
}

TEST_F(Files, EveryAllocationOfAFileRead) {
    const std::string text = "{\"a\":[\"x\\n\"," + repeat("1,", 300) + "1]}";
    const std::string path = write("doc.json", text);
    fail_each_allocation([&](const tarsel_allocator_t *rec) { return tarsel_read_file_ex(path.c_str(), rec); }, OK, 0);
}

/* ---- The corpus, against an independent reading ------------------------------------ */

// Reads valid JSON by plain recursive descent and lists, in document order, what
// the builder must store: one entry per node with its type and length, plus the
// decoded strings, the numbers (through strtod) and the booleans.
class IndependentReading {
  public:
    explicit IndependentReading(const std::string &text) : p_(text.data()), end_(text.data() + text.size()) {
        value();
        space();
        if (p_ != end_) throw std::runtime_error("content after the root value");
    }
    struct Entry {
        tarsel_type_t type;
        uint32_t length;
    };
    std::vector<Entry> nodes;
    std::vector<std::string> strings;
    std::vector<double> numbers;
    std::vector<bool> bools;

  private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
    }
    void expect(char c) {
        space();
        if (p_ == end_ || *p_ != c) throw std::runtime_error(std::string("expected ") + c);
        p_++;
    }
    void value() {
        space();
        if (p_ == end_) throw std::runtime_error("unexpected end");
        const char c = *p_;
        if (c == '{' || c == '[') {
            const size_t self = nodes.size();
            nodes.push_back({c == '{' ? TARSEL_OBJECT : TARSEL_ARRAY, 0});
            p_++;
            space();
            uint32_t count = 0;
            const char close = c == '{' ? '}' : ']';
            if (*p_ != close) {
                for (;;) {
                    if (c == '{') {
                        space();
                        string();
                        expect(':');
                    }
                    value();
                    count++;
                    space();
                    if (*p_ == ',') {
                        p_++;
                        continue;
                    }
                    break;
                }
            }
            expect(close);
            nodes[self].length = count;
        } else if (c == '"') {
            string();
        } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (std::string_view(p_, std::min<size_t>(word.size(), end_ - p_)) != word)
                throw std::runtime_error("bad keyword");
            p_ += word.size();
            nodes.push_back({c == 'n' ? TARSEL_NULL : TARSEL_BOOL, 0});
            if (c != 'n') bools.push_back(c == 't');
        } else {
            const char *start = p_;
            while (p_ < end_ && std::strchr("+-.0123456789eE", *p_) && *p_) p_++;
            numbers.push_back(std::strtod(std::string(start, p_).c_str(), nullptr));
            nodes.push_back({TARSEL_NUMBER, 0});
        }
    }
    static uint32_t hex4(const char *p) { return static_cast<uint32_t>(std::stoul(std::string(p, 4), nullptr, 16)); }
    void string() {
        if (*p_ != '"') throw std::runtime_error("expected a string");
        p_++;
        std::string out;
        while (*p_ != '"') {
            if (*p_ != '\\') {
                out += *p_++;
                continue;
            }
            const char e = p_[1];
            p_ += 2;
            const char *simple = std::strchr("\"\"\\\\//b\bf\fn\nr\rt\t", e);
            if (e != 'u') {
                out += simple[1];
                continue;
            }
            uint32_t cp = hex4(p_);
            p_ += 4;
            if (cp >= 0xD800 && cp < 0xDC00) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p_ + 2) - 0xDC00);
                p_ += 6;
            }
            out += reference_utf8(cp);
        }
        p_++;
        nodes.push_back({TARSEL_STRING, static_cast<uint32_t>(out.size())});
        strings.push_back(std::move(out));
    }
    const char *p_;
    const char *end_;
};

// Walks the tree through the iterators from `v`, which must be node `next` in
// pre-order, and checks every link against that order. Returns the index after
// the subtree.
uint32_t check_links(tarsel_val_t v, uint32_t next) {
    const tarsel_node_t *nodes = v.doc->nodes;
    EXPECT_EQ(v.node_idx, next);
    const uint32_t self = next++;
    tarsel_iter_t it = tarsel_iter_init(v);
    uint32_t last_value = 0;
    while (tarsel_iter_next(&it)) {
        if (it.is_object) {
            EXPECT_EQ(it.key.node_idx, next);
            EXPECT_EQ(nodes[next].next_sibling, next + 1);  // a key links to its value
            next++;
        }
        last_value = next;
        next = check_links(it.value, next);
    }
    const tarsel_node_t &n = nodes[self];
    if ((tarsel_node_type(&n) == TARSEL_ARRAY || tarsel_node_type(&n) == TARSEL_OBJECT) && tarsel_node_length(&n) > 0) {
        EXPECT_EQ(n.val.first_child, self + 1);
        EXPECT_EQ(n.val.last_child, last_value);
    }
    EXPECT_EQ(n.next_sibling, next);  // the first node after the subtree
    return next;
}

std::vector<std::filesystem::path> corpus_files() {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(TARSEL_CORPUS_DIR))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_all(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Corpus, StructureMatchesAnIndependentReading) {
    const auto files = corpus_files();
    ASSERT_FALSE(files.empty());
    for (const auto &path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::string text = read_all(path);
        const IndependentReading want(text);
        tarsel_doc_t *doc = tarsel_read_file(path.c_str());
        ASSERT_TRUE(has_outcome(doc, OK, 0));
        ASSERT_EQ(doc->node_count, want.nodes.size());
        size_t s = 0, num = 0, b = 0, mismatches = 0;
        for (size_t i = 0; i < doc->node_count && mismatches < 5; i++) {
            const tarsel_node_t &n = doc->nodes[i];
            const bool same =
                tarsel_node_type(&n) == want.nodes[i].type && tarsel_node_length(&n) == want.nodes[i].length;
            bool content = true;
            switch (tarsel_node_type(&n)) {
                case TARSEL_STRING:
                    content = std::string_view(n.val.str, tarsel_node_length(&n)) == want.strings[s++];
                    break;
                case TARSEL_NUMBER:
                    content = n.val.f64 == want.numbers[num++];
                    break;
                case TARSEL_BOOL:
                    content = n.val.b == want.bools[b++];
                    break;
                default:
                    break;
            }
            if (!same || !content) {
                ADD_FAILURE() << "node " << i << " differs";
                mismatches++;
            }
        }
        EXPECT_EQ(check_links(doc->root, 0), doc->node_count);

        // The caller-buffer parse builds the same nodes.
        std::vector<uint64_t> buffer(roomy_buffer_size(text.size()) / 8);
        tarsel_doc_t *fixed = tarsel_parse_with_buffer(text.data(), text.size(), buffer.data(), buffer.size() * 8);
        ASSERT_TRUE(has_outcome(fixed, OK, 0));
        ASSERT_EQ(fixed->node_count, doc->node_count);
        for (size_t i = 0; i < doc->node_count; i++) {
            const tarsel_node_t &x = doc->nodes[i], &y = fixed->nodes[i];
            if (x.type_and_length != y.type_and_length || x.next_sibling != y.next_sibling) {
                ADD_FAILURE() << "caller-buffer node " << i << " differs";
                break;
            }
        }
        tarsel_doc_free(fixed);
        tarsel_doc_free(doc);
    }
}

}  // namespace

/* ---- The builder against a plain walk of the tape ------------------------------
 * The builder keeps its innermost container in locals, writes container nodes
 * when they close (an empty one when it opens), takes the colon after a key in
 * line and goes from a comma straight to the key after it. The walk below takes the documented steps one
 * token at a time, with the three stacks and a switch, and both must agree on
 * every outcome: validity, code and offset, and for a valid document every node. */

namespace plain_walk {

constexpr uint32_t kDepth = 1000;
enum : uint8_t { VAL = 1, KEY = 2, COL = 4, COM = 8, OBJ_END = 16, ARR_END = 32, END = 64 };

bool build(tarsel_doc_t *doc, const char *json, const tarsel_tape_t *tape) {
    const size_t count = tape->count;
    if (count == 0) return false;
    if (!doc->nodes) {
        const size_t alloc_count = count / 2 + 1;
        auto *nodes = static_cast<tarsel_node_t *>(tarsel_malloc(&doc->alloc, alloc_count * sizeof(tarsel_node_t)));
        if (!nodes) {
            doc->error = TARSEL_ERROR_OOM;
            return false;
        }
        doc->nodes = nodes;
        doc->node_capacity = alloc_count;
    }
    size_t node_idx = 0, tape_idx = 0;
    uint32_t pos = 0, parent_depth = 0;
    std::vector<uint32_t> parent_stack(kDepth), count_stack(kDepth);
    std::vector<uint8_t> parent_type_stack(kDepth);
    uint8_t allowed = VAL;
    bool exhausted = false;

    auto next_mask = [&]() -> uint8_t {
        if (parent_depth == 0) return END;
        return parent_type_stack[parent_depth - 1] == TARSEL_OBJECT ? (COM | OBJ_END) : (COM | ARR_END);
    };
    auto misplaced = [&] {
        return (allowed & COL)   ? TARSEL_ERROR_MISSING_COLON
               : (allowed & COM) ? TARSEL_ERROR_MISSING_COMMA
                                 : TARSEL_ERROR_UNEXPECTED_TOKEN;
    };
    auto ensure = [&] { return node_idx < doc->node_capacity || tarsel_grow_nodes(doc, node_idx + 1); };
    auto count_child = [&] {
        if (parent_depth > 0) count_stack[parent_depth - 1]++;
    };
    auto finish_value = [&] {
        doc->nodes[node_idx].next_sibling = static_cast<uint32_t>(node_idx + 1);
        count_child();
        if (parent_depth > 0)
            doc->nodes[parent_stack[parent_depth - 1]].val.last_child = static_cast<uint32_t>(node_idx);
        node_idx++;
        allowed = next_mask();
    };
    auto limit = [&] { return json + (tape_idx + 1 < count ? tape->indices[tape_idx + 1] : doc->json_len); };
    auto keyword = [&](const char *word, size_t n) {
        const char *s = json + pos;
        return static_cast<size_t>(limit() - s) >= n && std::memcmp(s, word, n) == 0 &&
               tarsel_is_all_whitespace(s + n, limit());
    };

#define WALK_FAIL(code)      \
    do {                     \
        doc->error = (code); \
        goto fail;           \
    } while (0)

    while (tape_idx < count) {
        pos = tape->indices[tape_idx];
        const char c = json[pos];
        switch (c) {
            case '"': {
                if (!ensure()) WALK_FAIL(TARSEL_ERROR_OOM);
                if (!(allowed & (VAL | KEY))) WALK_FAIL(misplaced());
                if (tape_idx + 1 >= count) {
                    exhausted = true;
                    goto fail;
                }
                tarsel_node_t *n = &doc->nodes[node_idx];
                if (!tarsel_parse_string_impl(doc, n, json, pos, tape->indices[tape_idx + 1])) goto fail;
                if (allowed & KEY) {
                    n->next_sibling = static_cast<uint32_t>(node_idx + 1);
                    count_child();
                    node_idx++;
                    allowed = COL;
                } else {
                    finish_value();
                }
                tape_idx += 2;
                break;
            }
            case '[':
            case '{': {
                if (!ensure()) WALK_FAIL(TARSEL_ERROR_OOM);
                if (!(allowed & VAL)) WALK_FAIL(misplaced());
                if (parent_depth >= kDepth) WALK_FAIL(TARSEL_ERROR_MAX_DEPTH);
                const tarsel_type_t t = c == '{' ? TARSEL_OBJECT : TARSEL_ARRAY;
                tarsel_node_t *n = &doc->nodes[node_idx];
                tarsel_node_set_type_len(n, t, 0);
                n->val.first_child = static_cast<uint32_t>(node_idx + 1);
                count_child();
                if (parent_depth > 0)
                    doc->nodes[parent_stack[parent_depth - 1]].val.last_child = static_cast<uint32_t>(node_idx);
                parent_stack[parent_depth] = static_cast<uint32_t>(node_idx);
                parent_type_stack[parent_depth] = static_cast<uint8_t>(t);
                count_stack[parent_depth] = 0;
                parent_depth++;
                node_idx++;
                tape_idx++;
                allowed = c == '{' ? (KEY | OBJ_END) : (VAL | ARR_END);
                if (tape_idx >= count) {
                    exhausted = true;
                    WALK_FAIL(TARSEL_ERROR_UNCLOSED_CONTAINER);
                }
                break;
            }
            case ']':
            case '}': {
                const bool brace = c == '}';
                if (brace && !(allowed & OBJ_END))
                    WALK_FAIL((allowed & KEY) ? TARSEL_ERROR_TRAILING_COMMA : TARSEL_ERROR_UNEXPECTED_TOKEN);
                if (!brace && !(allowed & ARR_END))
                    WALK_FAIL((allowed & VAL) ? TARSEL_ERROR_TRAILING_COMMA : TARSEL_ERROR_UNEXPECTED_TOKEN);
                if (parent_depth == 0) WALK_FAIL(TARSEL_ERROR_UNEXPECTED_TOKEN);
                uint32_t children = count_stack[parent_depth - 1];
                tarsel_node_t *pnode = &doc->nodes[parent_stack[parent_depth - 1]];
                const tarsel_type_t ptype = static_cast<tarsel_type_t>(parent_type_stack[parent_depth - 1]);
                if (ptype != (brace ? TARSEL_OBJECT : TARSEL_ARRAY)) WALK_FAIL(TARSEL_ERROR_UNEXPECTED_TOKEN);
                pnode->next_sibling = static_cast<uint32_t>(node_idx);
                if (brace) children /= 2;
                if (children > 0xFFFFFF) WALK_FAIL(TARSEL_ERROR_TOO_LARGE);
                tarsel_node_set_type_len(pnode, ptype, children);
                tape_idx++;
                parent_depth--;
                allowed = next_mask();
                break;
            }
            case ':':
                if (!(allowed & COL))
                    WALK_FAIL((allowed & COM) ? TARSEL_ERROR_MISSING_COMMA : TARSEL_ERROR_UNEXPECTED_TOKEN);
                tape_idx++;
                allowed = VAL;
                break;
            case ',':
                if (!(allowed & COM))
                    WALK_FAIL((allowed & COL) ? TARSEL_ERROR_MISSING_COLON : TARSEL_ERROR_UNEXPECTED_TOKEN);
                if (parent_depth == 0) WALK_FAIL(TARSEL_ERROR_UNEXPECTED_TOKEN);
                tape_idx++;
                allowed = parent_type_stack[parent_depth - 1] == TARSEL_OBJECT ? KEY : VAL;
                if (tape_idx >= count) {
                    exhausted = true;
                    WALK_FAIL(TARSEL_ERROR_UNCLOSED_CONTAINER);
                }
                break;
            case 't':
            case 'f':
            case 'n': {
                if (!ensure()) WALK_FAIL(TARSEL_ERROR_OOM);
                if (!(allowed & VAL)) WALK_FAIL(misplaced());
                const bool ok = c == 't' ? keyword("true", 4) : c == 'f' ? keyword("false", 5) : keyword("null", 4);
                if (!ok) WALK_FAIL(TARSEL_ERROR_INVALID_KEYWORD);
                tarsel_node_t *n = &doc->nodes[node_idx];
                tarsel_node_set_type_len(n, c == 'n' ? TARSEL_NULL : TARSEL_BOOL, 0);
                if (c != 'n') n->val.b = c == 't';
                finish_value();
                tape_idx++;
                break;
            }
            default: {
                if (!ensure()) WALK_FAIL(TARSEL_ERROR_OOM);
                if (!(allowed & VAL)) WALK_FAIL(misplaced());
                double value;
                const tarsel_error_t err = tarsel_parse_number(doc, json + pos, limit(), &value);
                if (err != TARSEL_SUCCESS) WALK_FAIL(err);
                tarsel_node_t *n = &doc->nodes[node_idx];
                tarsel_node_set_type_len(n, TARSEL_NUMBER, 0);
                n->val.f64 = value;
                finish_value();
                tape_idx++;
                break;
            }
        }
    }
    if (parent_depth != 0) {
        exhausted = true;
        WALK_FAIL(TARSEL_ERROR_UNCLOSED_CONTAINER);
    }
    doc->node_count = node_idx;
    doc->is_valid = true;
    doc->root.doc = doc;
    doc->root.node_idx = 0;
    return true;
#undef WALK_FAIL
fail:
    doc->is_valid = false;
    if (doc->error == TARSEL_SUCCESS)
        doc->error = parent_depth >= kDepth ? TARSEL_ERROR_MAX_DEPTH : TARSEL_ERROR_UNEXPECTED_TOKEN;
    doc->error_offset = exhausted ? doc->json_len : pos;
    return false;
}

// A fresh heap document for `text`, as the parse entry point makes it, built by
// `builder` from the tape of `text`; null when stage 1 rejects the text.
template <class Builder>
tarsel_doc_t *built(const std::string &text, Builder builder) {
    tarsel_tape_t tape;
    if (!tarsel_tape_init(&tape, text.size() + 1, nullptr)) std::abort();
    tarsel_doc_t *doc = nullptr;
    if (tarsel_stage1_build_tape(text.data(), text.size(), &tape)) {
        doc = tarsel_doc_create_record(nullptr);
        doc->original_json = text.data();
        doc->json_len = text.size();
        if (!tarsel_doc_add_first_chunk(doc)) std::abort();
        builder(doc, text.data(), &tape);
    }
    tarsel_tape_free(&tape);
    return doc;
}

::testing::AssertionResult same_outcome(const tarsel_doc_t *got, const tarsel_doc_t *want) {
    if (got->is_valid != want->is_valid || got->error != want->error || got->error_offset != want->error_offset ||
        got->node_count != want->node_count)
        return ::testing::AssertionFailure()
               << "valid " << got->is_valid << " error " << got->error << " at " << got->error_offset << ", "
               << got->node_count << " nodes; the walk: " << want->is_valid << " " << want->error << " at "
               << want->error_offset << ", " << want->node_count << " nodes";
    for (size_t i = 0; i < got->node_count; i++) {
        const tarsel_node_t &a = got->nodes[i], &b = want->nodes[i];
        const tarsel_type_t type = tarsel_node_type(&a);
        bool same = type == tarsel_node_type(&b) && tarsel_node_length(&a) == tarsel_node_length(&b) &&
                    a.next_sibling == b.next_sibling;
        if (same && type == TARSEL_BOOL) same = a.val.b == b.val.b;
        if (same && type == TARSEL_NUMBER) same = std::memcmp(&a.val.f64, &b.val.f64, sizeof(double)) == 0;
        if (same && type == TARSEL_STRING) same = std::memcmp(a.val.str, b.val.str, tarsel_node_length(&a)) == 0;
        // An empty container names no last child.
        if (same && (type == TARSEL_ARRAY || type == TARSEL_OBJECT))
            same = a.val.first_child == b.val.first_child &&
                   (tarsel_node_length(&a) == 0 || a.val.last_child == b.val.last_child);
        if (!same) return ::testing::AssertionFailure() << "node " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

// Token soup: fragments that are whole tokens, broken tokens and separators,
// strung together with and without whitespace.
std::string soup(std::mt19937_64 &rng) {
    static const char *const kPieces[] = {
        "[",
        "]",
        "{",
        "}",
        ":",
        ",",
        "\"a\"",
        "\"key\"",
        "\"\\n\"",
        "\"\\u00e9x\"",
        "\"\\q\"",
        "\"\x01\"",
        "\"\xc3\xa9\"",
        "\"\xc3\"",
        "\"",
        "1",
        "-2.5e3",
        "0",
        "01",
        "1.",
        "-",
        "true",
        "false",
        "null",
        "tru",
        "nul",
        "falsey",
        "x",
        "\\",
        "1e400",
        "\"a\\\"b\"",
        "[[[[",
        "]]]]",
        "{\"k\":",
        "\"k\":\"v\",",
    };
    static const char *const kGaps[] = {"", "", " ", "\n", "\t "};
    std::string out;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; i++) {
        out += kPieces[rng() % std::size(kPieces)];
        out += kGaps[rng() % std::size(kGaps)];
    }
    return out;
}

// A random valid document, then a few bytes deleted, duplicated or replaced by
// JSON punctuation.
std::string mutated(std::mt19937_64 &rng) {
    std::string out;
    auto value = [&](auto &&self, int depth) -> void {
        const int kind = static_cast<int>(rng() % (depth > 5 ? 4 : 6));
        switch (kind) {
            case 0:
                out += std::to_string(static_cast<int64_t>(rng() % 2000) - 1000);
                break;
            case 1:
                out += rng() % 2 ? "\"text\"" : "\"t\\u0041b\"";
                break;
            case 2:
                out += rng() % 2 ? "true" : "null";
                break;
            case 3:
                out += "-0.5e-3";
                break;
            case 4: {
                out += '[';
                const size_t n = rng() % 4;
                for (size_t i = 0; i < n; i++) {
                    if (i) out += rng() % 8 ? "," : " , ";
                    self(self, depth + 1);
                }
                out += ']';
                break;
            }
            default: {
                out += '{';
                const size_t n = rng() % 4;
                for (size_t i = 0; i < n; i++) {
                    if (i) out += ',';
                    out += "\"k" + std::to_string(i) + "\"";
                    out += rng() % 8 ? ":" : " : ";
                    self(self, depth + 1);
                }
                out += '}';
                break;
            }
        }
    };
    value(value, 0);
    const size_t edits = rng() % 3;
    for (size_t e = 0; e < edits && !out.empty(); e++) {
        const size_t at = rng() % out.size();
        switch (rng() % 3) {
            case 0:
                out.erase(at, 1);
                break;
            case 1:
                out.insert(at, 1, out[at]);
                break;
            default:
                out[at] = "[]{}:,\" "[rng() % 8];
                break;
        }
    }
    return out;
}

}  // namespace plain_walk

TEST(Builder, AgreesWithAPlainWalkOfTheTape) {
    std::mt19937_64 rng(20261215);
    size_t valid = 0, compared = 0;
    for (int i = 0; i < 60000; i++) {
        std::string text = i % 2 ? plain_walk::soup(rng) : plain_walk::mutated(rng);
        if (i % 97 == 0) text = std::string(995 + rng() % 10, '[') + text;  // around the depth limit
        tarsel_doc_t *got = plain_walk::built(text, tarsel_stage2_build);
        tarsel_doc_t *want = plain_walk::built(text, plain_walk::build);
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (got) {
            EXPECT_TRUE(plain_walk::same_outcome(got, want)) << "input: " << text;
            compared++;
            valid += got->is_valid;
        }
        tarsel_doc_free(got);
        tarsel_doc_free(want);
        if (HasFailure()) break;
    }
    // Both kinds of outcome must be well represented for the comparison to mean much.
    EXPECT_GT(valid, compared / 5);
    EXPECT_GT(compared - valid, compared / 5);
}

// Every kind of value followed by a comma, in an array, an object and at the root,
// with the comma ending the input or followed by each kind of token: the handlers
// take such a comma in line, and must end exactly as the plain walk does.
TEST(Builder, EveryValueBeforeACommaAgreesWithThePlainWalk) {
    const char *const values[] = {"0",     "1",        "-2.5", "1e3",      "123456789012345678901234",
                                  "\"s\"", "\"e\\n\"", "true", "false",    "null",
                                  "[]",    "{}",       "[1]",  "{\"a\":1}"};
    const char *const shapes[] = {"[V,",         "[V,]",
                                  "[V,V]",       "[V,:",
                                  "[V,,",        "[V ,\n V ]",
                                  "{\"k\":V,",   "{\"k\":V,}",
                                  "{\"k\":V,V}", "{\"k\":V,\"j\":V}",
                                  "{\"k\":V,,",  "{\"k\":V,:",
                                  "V,",          "V,V",
                                  "[[V],V]",     "{\"a\":{\"k\":V},\"b\":V}"};
    for (const char *shape : shapes) {
        for (const char *value : values) {
            std::string text;
            for (const char *c = shape; *c; c++) {
                if (*c == 'V') {
                    text += value;
                } else {
                    text += *c;
                }
            }
            tarsel_doc_t *got = plain_walk::built(text, tarsel_stage2_build);
            tarsel_doc_t *want = plain_walk::built(text, plain_walk::build);
            ASSERT_TRUE(got && want) << "input: " << text;
            EXPECT_TRUE(plain_walk::same_outcome(got, want)) << "input: " << text;
            tarsel_doc_free(got);
            tarsel_doc_free(want);
        }
    }
}

// The parse that copies as it indexes gives the document that parsing a copy
// made beforehand gives, and leaves the whole input in the copy however far the
// indexer got: documents of many lengths, with raw control bytes, stray
// backslashes and cuts that stop the indexer in any block, and the corpus.
TEST(EntryPoints, CopyingParseMatchesAParseOfACopy) {
    std::mt19937_64 rng(20261216);
    std::vector<std::string> pieces;  // valid documents
    while (pieces.size() < 2000) {
        std::string piece = plain_walk::mutated(rng);
        tarsel_doc_t *doc = tarsel_parse(piece.data(), piece.size());
        if (doc->is_valid) pieces.push_back(std::move(piece));
        tarsel_doc_free(doc);
    }
    std::vector<std::string> inputs;
    for (int i = 0; i < 20000; i++) {
        std::string text = "[";
        for (size_t n = rng() % 40, k = 0; k < n; k++) {
            if (k) text += ',';
            text += pieces[rng() % pieces.size()];
        }
        text += ']';
        if (rng() % 4 == 0) text.insert(rng() % text.size(), 1, static_cast<char>(1 + rng() % 0x1F));
        if (rng() % 4 == 0) text.insert(rng() % text.size(), 1, '\\');
        if (rng() % 8 == 0) text.resize(rng() % text.size());
        inputs.push_back(std::move(text));
    }
    // The indexer stops in the second block of a long input: a raw control byte in
    // a string of a block that holds a backslash.
    inputs.push_back("[\"\\n\x01\"," + repeat("12345,", 200) + "0]");
    for (const auto &path : corpus_files()) inputs.push_back(read_all(path));

    size_t stopped_early = 0, valid = 0;
    for (const std::string &text : inputs) {
        std::string copy(text.size(), '\xA5');
        const std::string before = text;  // a copy made beforehand, parsed in place
        tarsel_doc_t *got = tarsel_parse_copy_to(text.data(), text.size(), copy.data());
        tarsel_doc_t *want = tarsel_parse(before.data(), before.size());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->original_json, copy.data());
        EXPECT_TRUE(copy == text) << "input: " << text;
        EXPECT_TRUE(plain_walk::same_outcome(got, want)) << "input: " << text;
        stopped_early += got->error == TARSEL_ERROR_UNEXPECTED_TOKEN && got->error_offset == text.size();
        valid += got->is_valid;
        tarsel_doc_free(got);
        tarsel_doc_free(want);
        if (HasFailure()) break;
    }
    EXPECT_GT(stopped_early, inputs.size() / 20);
    EXPECT_GT(valid, inputs.size() / 20);
}
