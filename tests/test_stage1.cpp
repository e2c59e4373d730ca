// The index tape and the structural indexer. Every indexer result is checked
// against reference_scan (reference_stage1.h), a plain byte-by-byte statement of
// the rules that knows nothing of masks, escape arithmetic or batched writes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel_stage1.h"
#include "tarsel_tape.h"
#include "reference_stage1.h"
#include "test_allocator.h"

namespace {

// Runs the indexer on a copy of `in` in a block of exactly its size, so that
// AddressSanitizer sees any read past the end.
Scan index_heap(const std::string &in, size_t initial_capacity = 0) {
    std::unique_ptr<char[]> copy(new char[in.size() ? in.size() : 1]);
    std::memcpy(copy.get(), in.data(), in.size());
    tarsel_tape_t tape;
    EXPECT_TRUE(tarsel_tape_init(&tape, initial_capacity, nullptr));
    Scan out;
    out.ok = tarsel_stage1_build_tape(copy.get(), in.size(), &tape);
    out.entries.assign(tape.indices, tape.indices + tape.count);
    tarsel_tape_free(&tape);
    return out;
}

Scan index_static(const std::string &in, size_t capacity) {
    // Slots past `capacity` are a canary: the indexer must never write them.
    std::vector<uint32_t> buffer(capacity + 64, 0xDEADBEEF);
    tarsel_tape_t tape;
    tarsel_tape_init_static(&tape, buffer.data(), capacity);
    Scan out;
    out.ok = tarsel_stage1_build_tape(in.data(), in.size(), &tape);
    EXPECT_LE(tape.count, capacity);
    EXPECT_EQ(tape.capacity, capacity);
    EXPECT_EQ(tape.indices, buffer.data());
    for (size_t k = capacity; k < buffer.size(); k++) EXPECT_EQ(buffer[k], 0xDEADBEEF) << "slot " << k;
    out.entries.assign(tape.indices, tape.indices + tape.count);
    return out;
}

/* ---- Tape ---------------------------------------------------------------- */

TEST(Tape, HeapTapeDoublesWhenFullAndKeepsEntries) {
    TestAllocator a;
    tarsel_allocator_t rec = a.record();
    tarsel_tape_t tape;
    ASSERT_TRUE(tarsel_tape_init(&tape, 256, &rec));
    EXPECT_EQ(a.last_size, 256u * 4);
    for (uint32_t k = 0; k < 256; k++) ASSERT_TRUE(tarsel_tape_push(&tape, k * 3));
    EXPECT_EQ(a.reallocs, 0u);
    EXPECT_EQ(tape.capacity, 256u);
    ASSERT_TRUE(tarsel_tape_push(&tape, 9999));
    EXPECT_EQ(a.reallocs, 1u);
    EXPECT_EQ(tape.capacity, 512u);
    EXPECT_EQ(tape.count, 257u);
    for (uint32_t k = 0; k < 256; k++) ASSERT_EQ(tape.indices[k], k * 3);
    EXPECT_EQ(tape.indices[256], 9999u);
    tarsel_tape_free(&tape);
    EXPECT_EQ(a.frees, 1u);
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

TEST(Tape, EmptyHeapTapeGrowsTo64) {
    for (bool with_realloc : {true, false}) {
        TestAllocator a;
        tarsel_allocator_t rec = a.record(with_realloc);
        tarsel_tape_t tape;
        ASSERT_TRUE(tarsel_tape_init(&tape, 0, &rec));
        EXPECT_EQ(tape.count, 0u);
        EXPECT_FALSE(tape.is_static);
        EXPECT_EQ(tape.alloc, &rec);
        ASSERT_TRUE(tarsel_tape_push(&tape, 7));
        EXPECT_EQ(tape.capacity, 64u);
        EXPECT_EQ(a.last_size, 64u * 4);
        for (uint32_t k = 1; k < 65; k++) ASSERT_TRUE(tarsel_tape_push(&tape, k));
        EXPECT_EQ(tape.capacity, 128u);
        EXPECT_EQ(tape.indices[0], 7u);
        EXPECT_EQ(tape.indices[64], 64u);
        tarsel_tape_free(&tape);
        EXPECT_EQ(a.outstanding_blocks, 0u);
    }
    // Without an allocator record the runtime heap serves the tape.
    tarsel_tape_t tape;
    ASSERT_TRUE(tarsel_tape_init(&tape, 0, nullptr));
    for (uint32_t k = 0; k < 1000; k++) ASSERT_TRUE(tarsel_tape_push(&tape, k));
    EXPECT_EQ(tape.capacity, 1024u);
    tarsel_tape_free(&tape);
}

TEST(Tape, RefusedStorageLeavesTapeUnchanged) {
    TestAllocator a;
    a.fail_at = 1;
    tarsel_allocator_t rec = a.record();
    tarsel_tape_t tape;
    EXPECT_FALSE(tarsel_tape_init(&tape, 16, &rec));
    // Reserving more than a size_t can count is refused before any allocation.
    a.reset_counts();
    EXPECT_FALSE(tarsel_tape_init(&tape, SIZE_MAX / 2, &rec));
    EXPECT_EQ(a.calls, 0u);

    a.reset_counts();
    ASSERT_TRUE(tarsel_tape_init(&tape, 2, &rec));
    ASSERT_TRUE(tarsel_tape_push(&tape, 1));
    ASSERT_TRUE(tarsel_tape_push(&tape, 2));
    a.fail_at = 2;  // the growth
    uint32_t *before = tape.indices;
    EXPECT_FALSE(tarsel_tape_push(&tape, 3));
    EXPECT_EQ(tape.indices, before);
    EXPECT_EQ(tape.count, 2u);
    EXPECT_EQ(tape.capacity, 2u);
    EXPECT_EQ(tape.indices[1], 2u);
    tarsel_tape_free(&tape);
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

TEST(Tape, StaticTapeNeverGrowsNorReleases) {
    uint32_t buffer[5] = {0, 0, 0, 0, 0xAAAA};
    tarsel_tape_t tape;
    tarsel_tape_init_static(&tape, buffer, 4);
    EXPECT_TRUE(tape.is_static);
    EXPECT_EQ(tape.alloc, nullptr);
    for (uint32_t k = 0; k < 4; k++) ASSERT_TRUE(tarsel_tape_push(&tape, k + 10));
    EXPECT_FALSE(tarsel_tape_push(&tape, 99));
    EXPECT_EQ(tape.count, 4u);
    EXPECT_EQ(buffer[3], 13u);
    EXPECT_EQ(buffer[4], 0xAAAAu);
    tarsel_tape_free(&tape);  // must not hand the stack buffer to free()

    tarsel_tape_init_static(&tape, nullptr, 0);
    EXPECT_FALSE(tarsel_tape_push(&tape, 0));
    EXPECT_EQ(tape.count, 0u);
}

/* ---- Indexer: the documented cases --------------------------------------- */

struct Case {
    const char *name;
    std::string input;
    std::vector<uint32_t> entries;
    bool ok;
};

std::string pad_to(std::string s, size_t length, char fill = ' ') {
    s.resize(length, fill);
    return s;
}

TEST(Stage1, DocumentedCases) {
    const std::vector<Case> cases = {
        {"object", R"({"a":[1,2]})", {0, 1, 3, 4, 5, 6, 7, 8, 9, 10}, true},
        {"literal among spaces", "  true ", {2}, true},
        {"escaped quote", R"("a\"b")", {0, 5}, true},
        {"one run of other bytes", "123abc", {0}, true},
        {"scalars without comma", "[1 2]", {0, 1, 3, 4}, true},
        {"empty", "", {}, false},
        {"whitespace only", " \t\n\r  ", {}, false},
        {"whitespace only, whole blocks", std::string(70, ' '), {}, false},
        {"unterminated string", R"(["abc)", {0, 1}, false},
        {"unterminated string, whole block", pad_to("[\"", 32, 'a'), {0, 1}, false},
        {"escaped closing quote", R"("abc\")", {0}, false},
        {"backslash outside a string escapes nothing", R"(\"x")", {0, 1, 3}, true},
        // 32 bytes on the vector route, 8 on the byte route.
        {"forty bytes",
         R"({"key": [10, 20, 30], "x": "yz", "w": 1})",
         {0, 1, 5, 6, 8, 9, 11, 13, 15, 17, 19, 20, 22, 24, 25, 27, 30, 31, 33, 35, 36, 38, 39},
         true},
        // A raw tab inside a string: allowed in a whole block without backslashes,
        // fatal in the final partial block.
        {"raw tab, vector block", pad_to("[\"a\tb\"]", 32), {0, 1, 5, 6}, true},
        {"raw tab, last bytes", std::string(32, ' ') + "[\"a\tb\"]", {32, 33}, false},
        {"raw control, block with backslash", pad_to("[\"a\x01\\n\"]", 32), {0, 1}, false},
        {"control byte outside a string", pad_to("[\x01]", 32), {0, 1, 2}, true},
        // The backslash at byte 31 escapes byte 32, a quotation mark.
        {"escape across blocks", pad_to("\"", 31, 'a') + "\\\"x\"", {0, 34}, true},
        {"escaped backslash at block end", pad_to("\"", 30, 'a') + "\\\\\"1", {0, 32, 33}, true},
        {"control byte after a pending escape", pad_to("\"", 31, 'a') + "\\\t\"" + std::string(30, ' '), {0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Scan expected{c.entries, c.ok};
        EXPECT_EQ(reference_scan(c.input), expected);
        EXPECT_EQ(index_heap(c.input), expected);
        EXPECT_EQ(index_heap(c.input, 256), expected);
    }
}

TEST(Stage1, StaticTapeTooSmall) {
    const Scan got = index_static("[1,2,3]", 4);
    EXPECT_EQ(got, (Scan{{0, 1, 2, 3}, false}));
}

/* ---- Indexer against the reference --------------------------------------- */

// Every byte value, outside and inside a string, on each route: a whole block
// without backslash, a whole block with one, and the final partial block.
TEST(Stage1, EveryByteValueOnEveryRoute) {
    for (int b = 0; b < 256; b++) {
        const std::string c(1, static_cast<char>(b));
        const std::vector<std::string> inputs = {
            pad_to("[1," + c + "x]", 32),
            pad_to("[\"a" + c + "b\"," + c + "]", 32),
            pad_to("[\"\\\\" + c + "\"]", 32),
            pad_to("[\"\\" + c + "\",1]", 32),
            std::string(32, ' ') + c + "a" + c,
            std::string(32, ' ') + "\"" + c + "\"",
            pad_to("\"\\\"", 31, 'a') + c + c + "\"1",
        };
        for (const std::string &in : inputs) {
            SCOPED_TRACE(testing::Message() << "byte " << b << " in " << testing::PrintToString(in));
            ASSERT_EQ(index_heap(in), reference_scan(in));
        }
    }
}

// Random text from the pieces JSON is made of and the bytes that break it. The
// lengths crowd around multiples of 32 so that runs, strings and escapes keep
// meeting block boundaries; a backslash run is often placed to end on a block's
// last byte.
class InputGenerator {
  public:
    explicit InputGenerator(uint32_t seed) : rng_(seed) {}

    std::string next() {
        const size_t length = pick_length();
        // A third of the inputs hold no backslash at all, a third are JSON-like
        // text whose strings hold escapes and rarely a raw control byte, and a
        // third are any mix of pieces at all.
        const size_t kind = uniform(3);
        const bool escapes = kind != 0;
        std::string s;
        while (s.size() < length) {
            if (kind != 2 && uniform(3) == 0) {
                append_string(s, escapes);
            } else {
                append_piece(s, kind == 2);
            }
            if (escapes && uniform(6) == 0) {
                // A backslash run ending on the last byte of the current block.
                const size_t block_end = (s.size() / 32 + 1) * 32;
                const size_t run = 1 + uniform(4);
                if (block_end - s.size() > run) s.append(block_end - s.size() - run, 'a');
                s.append(run, '\\');
            }
        }
        s.resize(length);
        return s;
    }

  private:
    size_t uniform(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    size_t pick_length() {
        if (uniform(4) == 0) return uniform(301);
        const size_t near = 32 * uniform(10);
        const size_t offset = uniform(7);
        return std::min<size_t>(300, near + offset >= 3 ? near + offset - 3 : 0);
    }

    template <size_t N>
    const char *pick(const char *const (&pieces)[N]) {
        return pieces[uniform(N)];
    }

    void append_string(std::string &s, bool escapes) {
        static const char *const kPlain[] = {"a", "b", "xyz", "\xC3\xA9", "\xE2\x82\xAC", "[", ",", "}", ":", " "};
        static const char *const kEscapes[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\\\\\", "\\\\\\\"", "\\/"};
        s += '"';
        for (size_t k = uniform(40); k > 0; k--) {
            if (uniform(80) == 0) {
                s += static_cast<char>(uniform(32));  // a raw control byte
            } else if (escapes && uniform(4) == 0) {
                s += pick(kEscapes);
            } else {
                s += pick(kPlain);
            }
        }
        if (uniform(10) != 0) s += '"';
    }

    void append_piece(std::string &s, bool noisy) {
        static const char *const kJson[] = {"[",  "]",    "{",  "}",    ":",    ",",      " ", "\t", "\n",
                                            "\r", "    ", "\"", "true", "null", "-1.5e3", "0", "f",  "x"};
        static const char *const kNoise[] = {"\\",   "\\\\", "\\\\\\",           "\x01", "\x1F", "\x7F", "\xFF",
                                             "\xC3", "\xA9", "\xF0\x9F\x98\x80", "\x00"};
        if (noisy && uniform(3) == 0) {
            const char *piece = pick(kNoise);
            s.append(piece, *piece ? std::strlen(piece) : 1);
        } else {
            s += pick(kJson);
        }
    }

    std::mt19937 rng_;
};

TEST(Stage1, RandomInputsMatchReference) {
    InputGenerator gen(20240917);
    for (int n = 0; n < 40000; n++) {
        const std::string in = gen.next();
        const Scan expected = reference_scan(in);
        // From an empty tape every doubling happens mid-scan; from a roomy one
        // every block writes its entries in bulk.
        const Scan got = index_heap(in, n % 2 ? 0 : 400);
        ASSERT_EQ(got, expected) << "input " << n << ": " << testing::PrintToString(in);
    }
}

// A static tape of every size from empty to one more than needed: the indexer
// stops at exactly `capacity` entries, the ones the reference had written then.
TEST(Stage1, RandomInputsOnStaticTapes) {
    InputGenerator gen(77);
    for (int n = 0; n < 600; n++) {
        const std::string in = gen.next();
        const size_t needed = reference_scan(in).entries.size();
        for (size_t capacity = 0; capacity <= needed + 1; capacity++) {
            ASSERT_EQ(index_static(in, capacity), reference_scan(in, capacity))
                << "capacity " << capacity << ": " << testing::PrintToString(in);
        }
    }
}

// Runs of every length from every offset, inside a string and outside one:
// the escape arithmetic meets every block and pair boundary with every parity.
TEST(Stage1, BackslashRunsAtEveryOffset) {
    for (size_t offset = 0; offset < 72; offset++) {
        for (size_t run = 1; run <= 70; run++) {
            std::string inside(1, '"');
            inside.append(offset, 'a').append(run, '\\').append("\"x\" 1");
            std::string outside(offset, ' ');
            outside.append(run, '\\').append("\"x\\\"y\" 1");
            for (const std::string &in : {inside, outside, inside + std::string(64, ' ')}) {
                ASSERT_EQ(index_heap(in), reference_scan(in)) << "offset " << offset << ", run " << run << ": " << in;
            }
        }
    }
}

// Real documents, escape-heavy ones included, against the reference.
TEST(Stage1, CorpusFilesMatchReference) {
    const std::filesystem::path dir(TARSEL_CORPUS_DIR);
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream f(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const Scan expected = reference_scan(text);
        EXPECT_TRUE(expected.ok) << entry.path();
        EXPECT_EQ(index_heap(text, text.size() / 8), expected) << entry.path();
    }
}

TEST(Stage1, StaticTapeFillsExactly) {
    // A long flat array: almost every block writes many entries at once.
    std::string in = "[";
    for (int k = 0; k < 400; k++) in += std::to_string(k % 10) + ",";
    in += "0]";
    const Scan full = reference_scan(in);
    ASSERT_TRUE(full.ok);
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{63}, size_t{64},
                            size_t{65}, size_t{100}, full.entries.size() - 1}) {
        const Scan got = index_static(in, capacity);
        EXPECT_FALSE(got.ok) << capacity;
        EXPECT_EQ(got.entries.size(), capacity);
        EXPECT_TRUE(std::equal(got.entries.begin(), got.entries.end(), full.entries.begin())) << capacity;
    }
    EXPECT_EQ(index_static(in, full.entries.size()), full);
}

// Growth refused at each of its steps: the indexer fails with the entries that
// fitted, and nothing leaks.
TEST(Stage1, HeapTapeGrowthRefused) {
    std::string in = "[";
    for (int k = 0; k < 300; k++) in += "\"s\\\"" + std::to_string(k) + "\"," + std::to_string(k) + ",";
    in += "{}]";
    const Scan full = reference_scan(in);
    ASSERT_TRUE(full.ok);
    for (bool with_realloc : {true, false}) {
        const size_t total = for_each_allocation_failure(
            [&](TestAllocator &a) {
                tarsel_allocator_t rec = a.record(with_realloc);
                tarsel_tape_t tape;
                if (!tarsel_tape_init(&tape, 0, &rec)) return;
                const bool ok = tarsel_stage1_build_tape(in.data(), in.size(), &tape);
                if (a.failures == 0) {
                    EXPECT_TRUE(ok);
                    EXPECT_EQ(Scan(std::vector<uint32_t>(tape.indices, tape.indices + tape.count), ok), full);
                } else {
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(tape.count, tape.capacity);  // failed exactly when full
                    EXPECT_EQ(reference_scan(in, tape.capacity),
                              Scan(std::vector<uint32_t>(tape.indices, tape.indices + tape.count), ok));
                }
                tarsel_tape_free(&tape);
            },
            [](TestAllocator &a, size_t) { EXPECT_EQ(a.outstanding_blocks, 0u); });
        EXPECT_GT(total, 3u);  // the initial block and several doublings
    }
}

// Input that ends exactly where an unreadable page begins.
TEST(Stage1, InputEndingAtGuardPage) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *base = static_cast<char *>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    InputGenerator gen(5);
    const std::string plain = "{\"name\": \"value\", \"list\": [1, 2.5, true, null], \"s\": \"tab\t\"} ";
    for (size_t length = 0; length <= 96; length++) {
        std::vector<std::string> inputs = {pad_to(plain, length), pad_to("\"", length, '\\')};
        for (int k = 0; k < 8; k++) inputs.push_back(pad_to(gen.next(), length, 'x'));
        for (const std::string &in : inputs) {
            char *start = base + page - length;
            std::memcpy(start, in.data(), length);
            tarsel_tape_t tape;
            ASSERT_TRUE(tarsel_tape_init(&tape, 0, nullptr));
            const bool ok = tarsel_stage1_build_tape(start, length, &tape);
            const Scan got{std::vector<uint32_t>(tape.indices, tape.indices + tape.count), ok};
            tarsel_tape_free(&tape);
            ASSERT_EQ(got, reference_scan(in)) << testing::PrintToString(in);
        }
    }
    munmap(map, 2 * page);
}

// Offsets past 0xFFFFFFFF would wrap: a longer input is refused before a byte of
// it is read (the mapping has no access rights).
TEST(Stage1, InputBeyondFourGibibytesIsRefusedUnread) {
    const size_t length = size_t{0xFFFFFFFF} + 1;
    void *map = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    for (const size_t len : {length, SIZE_MAX}) {
        tarsel_tape_t tape;
        ASSERT_TRUE(tarsel_tape_init(&tape, 0, nullptr));
        EXPECT_FALSE(tarsel_stage1_build_tape(static_cast<const char *>(map), len, &tape));
        EXPECT_EQ(tape.count, 0u);
        tarsel_tape_free(&tape);
    }
    munmap(map, length);
}

}  // namespace
