// Documents, the allocator fallback rule, the arena, node growth and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarsel.h"
#include "tarsel_arena.h"
#include "tarsel_stage2.h"
#include "test_allocator.h"

// A fresh document already counts one node, because slot 0 holds the null root. That is why the
// first node the builder hands out in such a document has index 1, which the editing tests count
// on. The 16 slots, 65536 usable bytes and zero chunk_used checked here are the starting figures
// for the growth arithmetic in the tests below.
TEST(Document, NewIsValidNullRoot) {
    tarsel_doc_t *doc = tarsel_doc_new();
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(doc->is_valid);
    EXPECT_EQ(doc->error, TARSEL_SUCCESS);
    EXPECT_EQ(doc->error_offset, 0u);
    EXPECT_EQ(doc->node_count, 1u);
    EXPECT_EQ(doc->node_capacity, 16u);
    EXPECT_EQ(doc->chunk_size, 65536u);
    EXPECT_EQ(doc->chunk_used, 0u);
    EXPECT_EQ(doc->original_json, nullptr);
    EXPECT_FALSE(doc->is_static);
    EXPECT_EQ(doc->root.doc, doc);
    EXPECT_EQ(doc->root.node_idx, 0u);
    EXPECT_EQ(tarsel_node_type(&doc->nodes[0]), TARSEL_NULL);
    // The root has no sibling, so its link holds 0xFFFFFFFF, a value that cannot be a node index
    // because the node count stops at 0xFFFFFFFE.
    EXPECT_EQ(doc->nodes[0].next_sibling, 0xFFFFFFFFu);
    EXPECT_TRUE(tarsel_is_null(doc->root));
    tarsel_doc_free(doc);
    tarsel_doc_free(nullptr);  // does nothing
}

TEST(Document, EveryAllocationOfNewFailsCleanly) {
    // The first lambda runs four times: once undisturbed, then with call 1, 2 or 3 refused. It may
    // free the result without a check, since tarsel_doc_free accepts the null pointer of a failed
    // run.
    const size_t total = for_each_allocation_failure(
        [](TestAllocator &a) {
            tarsel_allocator_t rec = a.record();
            tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
            // A nonzero failures count marks a run in which a call was refused. Creation must then
            // return null and not a half-built document.
            if (a.failures) {
                EXPECT_EQ(doc, nullptr);
            } else {
                ASSERT_NE(doc, nullptr);
            }
            tarsel_doc_free(doc);
        },
        [](TestAllocator &a, size_t) {
            EXPECT_EQ(a.outstanding_blocks, 0u);
            EXPECT_EQ(a.outstanding_bytes, 0u);
        });
    EXPECT_EQ(total, 3u);  // record, first arena chunk, node array
}

TEST(Document, SecondAllocationFailureReleasesRecordThroughFreeFn) {
    TestAllocator a;
    // The first call, for the record, succeeds and the second, for the arena chunk, is refused.
    // TestAllocator counts a malloc only after the refusal test, so one malloc and one free mean
    // that the record alone was made and was given back through free_fn.
    a.fail_at = 2;
    tarsel_allocator_t rec = a.record();
    EXPECT_EQ(tarsel_doc_new_ex(&rec), nullptr);
    EXPECT_EQ(a.mallocs, 1u);
    EXPECT_EQ(a.frees, 1u);
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

TEST(Document, GrowthWithoutReallocFnCopiesAndFrees) {
    TestAllocator a;
    tarsel_allocator_t rec = a.record(/*with_realloc=*/false);
    tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
    ASSERT_NE(doc, nullptr);
    const size_t frees_before = a.frees;
    // Asking for 17 nodes with 16 slots doubles the array to 32, and 32 nodes of 16 bytes are the
    // 512 bytes seen in last_size. Without realloc_fn the old array has to be freed separately,
    // which is the one extra free.
    ASSERT_TRUE(tarsel_grow_nodes(doc, 17));
    EXPECT_EQ(doc->node_capacity, 32u);
    EXPECT_EQ(a.last_size, 512u);
    EXPECT_EQ(a.frees, frees_before + 1);
    EXPECT_EQ(a.reallocs, 0u);
    tarsel_doc_free(doc);
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

TEST(Document, ReallocFallsBackToRuntimeWithoutFunctions) {
    tarsel_allocator_t empty{};
    void *p = tarsel_realloc(&empty, nullptr, 0, 16);
    ASSERT_NE(p, nullptr);
    // The third argument is the block's old size, needed when growth is done by copying. A null
    // record and a record without functions must use the same runtime heap, since the block made
    // by the first call is resized here and then released with std::free.
    p = tarsel_realloc(nullptr, p, 16, 32);
    ASSERT_NE(p, nullptr);
    std::free(p);
}

// With malloc_fn alone, growth is malloc_fn, a copy and the runtime free: the
// runtime realloc would bypass the caller's function.
TEST(Document, OnlyMallocFnIsUsedForGrowth) {
    struct Count {
        size_t calls = 0, largest = 0;
    } count;
    tarsel_allocator_t rec{};
    rec.user_data = &count;
    // A lambda without captures converts to the plain function pointer the record needs, so the
    // counters have to arrive through user_data.
    rec.malloc_fn = [](size_t size, void *user_data) {
        auto *c = static_cast<Count *>(user_data);
        c->calls++;
        c->largest = std::max(c->largest, size);
        return std::malloc(size);
    };
    tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
    ASSERT_NE(doc, nullptr);
    // Dropping the counts of tarsel_doc_new_ex leaves only the growth, which must be a single call
    // for the 512 bytes of 32 nodes.
    count = {};
    ASSERT_TRUE(tarsel_grow_nodes(doc, 17));
    EXPECT_EQ(count.calls, 1u);
    EXPECT_EQ(count.largest, 512u);
    tarsel_doc_free(doc);

    // A parse whose tape and a write whose buffer grow, through the same record.
    std::string text = "[1";
    // The text has 3001 elements, so brackets, commas and numbers give 6003 structural positions,
    // enough to make the tape outgrow its first size.
    for (int i = 0; i < 3000; i++) text += ",1";
    text += "]";
    count = {};
    doc = tarsel_parse_ex(text.data(), text.size(), &rec);
    ASSERT_TRUE(doc && doc->is_valid);
    const size_t parse_calls = count.calls;
    EXPECT_GE(parse_calls, 6u);  // record, first chunk, tape and its growths, nodes
    char *out = tarsel_stringify_format(doc, 4);
    ASSERT_NE(out, nullptr);
    std::string expected = "[\n    1";
    for (int i = 0; i < 3000; i++) expected += ",\n    1";
    EXPECT_EQ(out, expected + "\n]");
    EXPECT_GT(count.calls, parse_calls + 1);  // the output buffer grew through malloc_fn
    EXPECT_GT(count.largest, expected.size());
    std::free(out);
    tarsel_doc_free(doc);
}

TEST(Document, OnlyFreeFnIsStillUsed) {
    // The counter is static so that the lambda can reach it without a capture, which would stop it
    // from converting to a function pointer.
    static int freed = 0;
    tarsel_allocator_t rec{};
    rec.free_fn = [](void *p, void *) {
        freed++;
        std::free(p);
    };
    tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
    ASSERT_NE(doc, nullptr);
    tarsel_doc_free(doc);
    // The three blocks are the record, the first chunk and the node array. They came from the
    // runtime malloc, yet their release still goes through the caller's free_fn.
    EXPECT_EQ(freed, 3);
}

TEST(Arena, AlignsAndBumps) {
    tarsel_doc_t *doc = tarsel_doc_new();
    uint8_t *base = doc->current_chunk;
    // Sizes are rounded up to multiples of 8: 1 byte uses 8, and the following 9 bytes use 16, so
    // chunk_used goes from 0 to 8 to 24.
    EXPECT_EQ(tarsel_arena_alloc(doc, 1), base);
    EXPECT_EQ(doc->chunk_used, 8u);
    EXPECT_EQ(tarsel_arena_alloc(doc, 9), base + 8);
    EXPECT_EQ(doc->chunk_used, 24u);
    tarsel_doc_free(doc);
}

TEST(Arena, LargeRequestGetsItsOwnChunkPlusSpare) {
    TestAllocator a;
    tarsel_allocator_t rec = a.record();
    tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
    // The block is the request plus 65536 spare bytes plus 8 bytes of chunk header: 200000 + 65536
    // + 8 = 265544. chunk_size leaves the header out, which gives 265536. The later request for
    // 70000 bytes does not fit in the 65536 left over, so it forces another chunk.
    void *p = tarsel_arena_alloc(doc, 200000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a.last_size, 265544u);
    EXPECT_EQ(doc->chunk_size, 265536u);
    EXPECT_EQ(doc->chunk_used, 200000u);
    // The next chunk doubles the usable size.
    ASSERT_NE(tarsel_arena_alloc(doc, 70000), nullptr);
    EXPECT_EQ(doc->chunk_size, 2 * 265536u - 8);
    tarsel_doc_free(doc);
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

// The next chunk's block is twice the current usable size: a request that fills
// its usable part exactly takes it, and one 8 bytes larger gets a block of its
// own size plus 64 KiB.
TEST(Arena, RequestFillingTheDoubledChunkExactlyTakesIt) {
    for (const size_t extra : {size_t{0}, size_t{8}}) {
        SCOPED_TRACE(extra);
        TestAllocator a;
        tarsel_allocator_t rec = a.record();
        tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
        // With the first chunk of 65536 this is 131072. A request of 131064 leaves just the 8
        // header bytes and takes that block, while 131072 needs a block of 131072 + 8 + 65536 =
        // 196616.
        const size_t doubled = 2 * doc->chunk_size;
        const size_t request = doubled - 8 + extra;
        ASSERT_NE(tarsel_arena_alloc(doc, request), nullptr);
        EXPECT_EQ(a.last_size, extra ? request + 8 + 65536 : doubled);
        EXPECT_EQ(doc->chunk_size, a.last_size - 8);
        EXPECT_EQ(doc->chunk_used, request);
        tarsel_doc_free(doc);
        EXPECT_EQ(a.outstanding_blocks, 0u);
    }
}

TEST(Arena, RefusedChunkLeavesDocumentUnchanged) {
    TestAllocator a;
    tarsel_allocator_t rec = a.record();
    tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
    // The refusal is set only after creation, so it hits the chunk that 70000 bytes need. Head and
    // chunk_used must stay as they were, or later requests would be served from a chunk that was
    // never made.
    a.fail_at = a.calls + 1;
    const tarsel_arena_node_t *head = doc->head;
    EXPECT_EQ(tarsel_arena_alloc(doc, 70000), nullptr);
    EXPECT_EQ(doc->head, head);
    EXPECT_EQ(doc->chunk_used, 0u);
    tarsel_doc_free(doc);
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

TEST(Arena, StaticDocumentDoesNotGrow) {
    alignas(8) unsigned char buffer[512];
    tarsel_doc_t *doc = tarsel_parse_with_buffer("[1]", 3, buffer, sizeof buffer);
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(doc->is_static);
    // Taking exactly the room that is left must work, and then even one byte must fail, because a
    // document in a caller's buffer cannot add a chunk.
    const size_t room = doc->chunk_size - doc->chunk_used;
    EXPECT_NE(tarsel_arena_alloc(doc, room), nullptr);
    EXPECT_EQ(tarsel_arena_alloc(doc, 1), nullptr);
    tarsel_doc_free(doc);
}

TEST(Nodes, GrowthSizes) {
    // A zeroed document on the stack has no allocator functions, so its node array comes from the
    // runtime heap and std::free releases it. Growth from zero slots starts at 128, since doubling
    // zero would get nowhere.
    tarsel_doc_t doc{};
    ASSERT_TRUE(tarsel_grow_nodes(&doc, 1));
    EXPECT_EQ(doc.node_capacity, 128u);
    std::free(doc.nodes);
    doc = tarsel_doc_t{};
    doc.nodes = static_cast<tarsel_node_t *>(std::malloc(300 * sizeof(tarsel_node_t)));
    doc.node_capacity = 300;
    // Doubling 300 gives 600, which covers the 301 asked for. The refused request further down
    // must leave this capacity standing.
    ASSERT_TRUE(tarsel_grow_nodes(&doc, 301));
    EXPECT_EQ(doc.node_capacity, 600u);
    EXPECT_TRUE(tarsel_grow_nodes(&doc, 600));  // already enough
    EXPECT_EQ(doc.node_capacity, 600u);
    EXPECT_FALSE(tarsel_grow_nodes(&doc, 0xFFFFFFFEull));
    EXPECT_EQ(doc.node_capacity, 600u);
    std::free(doc.nodes);
}

TEST(Nodes, HelpersSaturateAndHandlesAreNullByDocument) {
    tarsel_node_t n{};
    // 0x1000000 is one more than 24 bits can hold. The length must stop at 16777215 and not carry
    // into the type, which shares the same word.
    tarsel_node_set_type_len(&n, TARSEL_STRING, 0x1000000u);
    EXPECT_EQ(tarsel_node_type(&n), TARSEL_STRING);
    EXPECT_EQ(tarsel_node_length(&n), 16777215u);
    n.next_sibling = 7;
    tarsel_node_set_type_len(&n, TARSEL_ARRAY, 3);
    EXPECT_EQ(n.next_sibling, 7u);
    EXPECT_EQ(tarsel_node_length(&n), 3u);
    tarsel_val_t v = tarsel_make_null_handle();
    EXPECT_FALSE(tarsel_valid(v));
    // Only the document pointer decides whether a handle is valid, so an index without a document
    // does not make it so.
    v.node_idx = 5;
    EXPECT_FALSE(tarsel_valid(v));
    static_assert(sizeof(tarsel_node_t) == 16);
    static_assert(sizeof(tarsel_type_t) == 4);
    static_assert(sizeof(tarsel_error_t) == 4);
}

TEST(Errors, Messages) {
    const struct {
        uint32_t code;
        const char *message;
    } cases[] = {
        {0, "success"},
        {1, "out of memory"},
        {2, "empty input or whitespace only"},
        {3, "unterminated string (missing closing quote)"},
        {4, "invalid raw control character in string"},
        {5, "invalid escape sequence inside string"},
        {6, "invalid json number format"},
        {7, "invalid keyword (expected true, false, or null)"},
        {8, "nesting depth limit exceeded"},
        {9, "missing comma separator"},
        {10, "missing colon separator"},
        {11, "trailing comma is not allowed"},
        {12, "unexpected token"},
        {13, "unclosed container"},
        {14, "trailing garbage after root value"},
        {15, "invalid utf-8 sequence in string"},
        {16, "string or container size exceeds 24-bit maximum (16MB/16M elements)"},
        {17, "unknown error"},
        {0xFFFFFFFFu, "unknown error"},
    };
    for (const auto &c : cases) {
        // The std::string makes the comparison go by content and not by pointer. Code 17, the
        // first after the known ones, and the largest 32-bit code must both reach the fallback
        // message.
        const std::string msg = tarsel_error_string(static_cast<tarsel_error_t>(c.code));
        EXPECT_EQ(msg, c.message) << c.code;
        EXPECT_NE(msg.back(), '.');
    }
}
