// Reading documents: lookups by key and index, the scalar accessors, JSON Pointer
// and iteration, and many threads reading one document at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarsel.h"
#include "test_allocator.h"

namespace {

// A parsed document that owns its input text.
class Doc {
  public:
    explicit Doc(std::string text, const tarsel_allocator_t *alloc = nullptr) : text_(std::move(text)) {
        doc_ = tarsel_parse_ex(text_.data(), text_.size(), alloc);
        if (!doc_ || !doc_->is_valid) ADD_FAILURE() << "does not parse: " << text_;
    }
    ~Doc() { tarsel_doc_free(doc_); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    tarsel_val_t root() const { return doc_->root; }
    tarsel_doc_t *doc() const { return doc_; }

  private:
    std::string text_;
    tarsel_doc_t *doc_ = nullptr;
};

// What a handle should show, written as the compact JSON of a scalar ("1",
// "\"s\"", "true", "null") or as "absent" for the null handle. Containers are
// described by their type and size ("array 3", "object 2").
std::string describe(tarsel_val_t v) {
    if (!tarsel_valid(v)) return "absent";
    switch (tarsel_get_type(v)) {
        case TARSEL_NULL:
            return "null";
        case TARSEL_BOOL:
            return tarsel_bool(v) ? "true" : "false";
        case TARSEL_NUMBER: {
            std::ostringstream out;
            out << tarsel_num(v);
            return out.str();
        }
        case TARSEL_STRING: {
            std::string out(1, '"');
            out.append(tarsel_str(v), tarsel_str_len(v));
            return out + '"';
        }
        case TARSEL_ARRAY:
            return "array " + std::to_string(tarsel_size(v));
        case TARSEL_OBJECT:
            return "object " + std::to_string(tarsel_size(v));
    }
    return "bad type";
}

/* ---- Lookups ------------------------------------------------------------------ */

struct KeyCase {
    const char *json;
    std::string key;  // may hold NUL bytes
    const char *want;
};

TEST(Lookup, ByKeyWithLength) {
    using namespace std::string_literals;
    const KeyCase cases[] = {
        {R"({"a":1,"b":2})", "b", "2"},
        {R"({"a":1,"a":2})", "a", "1"},  // the first member wins
        {R"({"a":1,"b":2,"a":3})", "a", "1"},
        {R"({"":5})", "", "5"},
        {R"({"a":5})", "", "absent"},
        {R"({"a\u0000b":1})", "a\0b"s, "1"},
        {R"({"a\u0000b":1})", "a", "absent"},  // length 1 never matches length 3
        {R"({"a\u0000b":1})", "a\0c"s, "absent"},
        {R"({"a\nb":7})", "a\nb", "7"},  // keys compare decoded
        {R"({"\u00e9":8})", "\xc3\xa9", "8"},
        {R"({"ab":1})", "a", "absent"},
        {R"({"a":1})", "ab", "absent"},
        {R"({"A":1})", "a", "absent"},
        {R"({"x":[1,{"a":2}],"a":3})", "a", "3"},  // nested members are not searched
        {R"({"k":{"a":1}})", "k", "object 1"},
        {R"({})", "a", "absent"},
        {R"({})", "", "absent"},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(std::string(c.json) + " key of " + std::to_string(c.key.size()) + " bytes");
        Doc d(c.json);
        EXPECT_EQ(describe(tarsel_get_len(d.root(), c.key.data(), c.key.size())), c.want);
        // tarsel_get sees the key up to its first NUL byte.
        const std::string upto_nul = c.key.c_str();
        EXPECT_EQ(describe(tarsel_get(d.root(), c.key.c_str())),
                  describe(tarsel_get_len(d.root(), upto_nul.data(), upto_nul.size())));
    }
}

TEST(Lookup, NullKeyIsTheEmptyKey) {
    Doc d(R"({"a":1,"":5})");
    EXPECT_EQ(describe(tarsel_get(d.root(), nullptr)), "5");
    EXPECT_EQ(describe(tarsel_get_len(d.root(), nullptr, 3)), "5");
    Doc none(R"({"a":1})");
    EXPECT_EQ(describe(tarsel_get(none.root(), nullptr)), "absent");
}

TEST(Lookup, KeyLongerThanAnyNodeNeverMatches) {
    Doc d(R"({"a":1})");
    // Only the length is compared, so the bytes beyond the first are never read.
    EXPECT_EQ(describe(tarsel_get_len(d.root(), "a", 0x1000000)), "absent");
    EXPECT_EQ(describe(tarsel_get_len(d.root(), "a", SIZE_MAX)), "absent");
}

struct IndexCase {
    const char *json;
    size_t index;
    const char *want;
};

TEST(Lookup, ByIndex) {
    const IndexCase cases[] = {
        {"[10,20,30]", 0, "10"},
        {"[10,20,30]", 2, "30"},
        {"[10,20,30]", 3, "absent"},  // at the end
        {"[10,20,30]", 4, "absent"},
        {"[10,20,30]", SIZE_MAX, "absent"},
        {"[10,20,30]", size_t{1} << 32, "absent"},
        {"[]", 0, "absent"},
        {"[[1,2,3],{\"a\":[4]},\"s\"]", 1, "object 1"},  // subtrees are skipped in one step
        {"[[1,2,3],{\"a\":[4]},\"s\"]", 2, "\"s\""},
        {"{\"a\":1}", 0, "absent"},  // not an array
        {"\"abc\"", 0, "absent"},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(std::string(c.json) + " [" + std::to_string(c.index) + "]");
        Doc d(c.json);
        EXPECT_EQ(describe(tarsel_get_index(d.root(), c.index)), c.want);
    }
}

// An array's chain may run through the node array in any order once a document
// is edited; index lookups must follow it wherever it goes. Each round relinks
// the elements of a parsed array as random runs of consecutive nodes in random
// order (runs of one included), some elements containers whose subtrees the
// chain skips, and looks up every index.
TEST(Lookup, ByIndexFollowsAnyChain) {
    std::mt19937 rng(20261215);
    for (int round = 0; round < 500; round++) {
        const size_t n = 1 + rng() % 48;
        std::string text = "[";
        for (size_t i = 0; i < n; i++) {
            if (i) text += ',';
            text += rng() % 4 == 0 ? "[0,[1]]" : "7";
        }
        Doc d(text + "]");
        tarsel_node_t *nodes = d.doc()->nodes;
        std::vector<uint32_t> elements;
        for (uint32_t at = nodes[0].val.first_child; elements.size() < n; at = nodes[at].next_sibling)
            elements.push_back(at);
        std::vector<std::vector<uint32_t>> runs;
        for (size_t i = 0; i < n; i++) {
            if (runs.empty() || rng() % 3 == 0) runs.emplace_back();
            runs.back().push_back(elements[i]);
        }
        std::shuffle(runs.begin(), runs.end(), rng);
        std::vector<uint32_t> order;
        for (const auto &run : runs) order.insert(order.end(), run.begin(), run.end());
        nodes[0].val.first_child = order.front();
        nodes[0].val.last_child = order.back();
        for (size_t i = 0; i + 1 < n; i++) nodes[order[i]].next_sibling = order[i + 1];
        for (size_t i = 0; i < n; i++) {
            SCOPED_TRACE(text + " relinked, index " + std::to_string(i));
            ASSERT_EQ(tarsel_get_index(d.root(), i).node_idx, order[i]);
        }
    }
}

// The same for objects: members relinked as random runs in random order, every
// key looked up (two members share the key "d"; the one first in the chain is
// the answer), and a key that is absent.
TEST(Lookup, ByKeyFollowsAnyChain) {
    std::mt19937 rng(20261216);
    for (int round = 0; round < 500; round++) {
        const size_t n = 1 + rng() % 32;
        std::vector<std::string> keys;
        std::string text = "{";
        for (size_t i = 0; i < n; i++) {
            keys.emplace_back(i % 7 == 3 ? "d" : "k");
            if (i % 7 != 3) keys.back() += std::to_string(i);
            if (i) text += ',';
            text += '"';
            text += keys.back();
            text += "\":";
            text += rng() % 4 == 0 ? "{\"a\":[1]}" : "7";
        }
        Doc d(text + "}");
        tarsel_node_t *nodes = d.doc()->nodes;
        std::vector<uint32_t> members;  // key nodes
        for (uint32_t at = nodes[0].val.first_child; members.size() < n;
             at = nodes[nodes[at].next_sibling].next_sibling)
            members.push_back(at);
        std::vector<std::vector<size_t>> runs;
        for (size_t i = 0; i < n; i++) {
            if (runs.empty() || rng() % 3 == 0) runs.emplace_back();
            runs.back().push_back(i);
        }
        std::shuffle(runs.begin(), runs.end(), rng);
        std::vector<size_t> order;
        for (const auto &run : runs) order.insert(order.end(), run.begin(), run.end());
        nodes[0].val.first_child = members[order.front()];
        nodes[0].val.last_child = nodes[members[order.back()]].next_sibling;
        for (size_t i = 0; i + 1 < n; i++)
            nodes[nodes[members[order[i]]].next_sibling].next_sibling = members[order[i + 1]];
        for (size_t i = 0; i < n; i++) {
            const std::string &key = keys[order[i]];
            size_t first = 0;
            while (keys[order[first]] != key) first++;
            SCOPED_TRACE(text + " relinked, key " + key);
            ASSERT_EQ(tarsel_get_len(d.root(), key.data(), key.size()).node_idx,
                      nodes[members[order[first]]].next_sibling);
        }
        EXPECT_FALSE(tarsel_valid(tarsel_get(d.root(), "absent")));
    }
}

TEST(Lookup, WrongTypesAndTheNullHandle) {
    Doc d(R"([1,"s",{"a":1}])");
    const tarsel_val_t none = tarsel_make_null_handle();
    for (tarsel_val_t v : {tarsel_get_index(d.root(), 0), tarsel_get_index(d.root(), 1), d.root(), none}) {
        EXPECT_FALSE(tarsel_valid(tarsel_get(v, "a")));
        EXPECT_FALSE(tarsel_valid(tarsel_get_len(v, "a", 1)));
    }
    for (tarsel_val_t v : {tarsel_get_index(d.root(), 2), tarsel_get_index(d.root(), 1), none})
        EXPECT_FALSE(tarsel_valid(tarsel_get_index(v, 0)));
    // A handle with a null document is the null handle whatever its index.
    const tarsel_val_t stray{nullptr, 2};
    EXPECT_FALSE(tarsel_valid(tarsel_get_index(stray, 0)));
    EXPECT_EQ(tarsel_get_type(stray), TARSEL_NULL);
}

/* ---- Scalar accessors ------------------------------------------------------------- */

// Each accessor on every type: the value for its own type, the neutral answer
// for all others and for the null handle.
TEST(Accessors, EveryAccessorOnEveryType) {
    Doc d(R"([null,true,false,-3.99,"s\u0000t",[1,2],{"a":1,"b":2,"c":3},""])");
    struct Row {
        int index;  // -1: the null handle
        tarsel_type_t type;
        const char *str;  // null: not a string
        size_t str_len;
        double num;
        int64_t integer;
        bool boolean, is_null;
        size_t size;
    };
    const Row rows[] = {
        {-1, TARSEL_NULL, nullptr, 0, 0.0, 0, false, true, 0},
        {0, TARSEL_NULL, nullptr, 0, 0.0, 0, false, true, 0},
        {1, TARSEL_BOOL, nullptr, 0, 0.0, 0, true, false, 0},
        {2, TARSEL_BOOL, nullptr, 0, 0.0, 0, false, false, 0},
        {3, TARSEL_NUMBER, nullptr, 0, -3.99, -3, false, false, 0},
        {4, TARSEL_STRING, "s\0t", 3, 0.0, 0, false, false, 0},
        {5, TARSEL_ARRAY, nullptr, 0, 0.0, 0, false, false, 2},
        {6, TARSEL_OBJECT, nullptr, 0, 0.0, 0, false, false, 3},
        {7, TARSEL_STRING, "", 0, 0.0, 0, false, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.index);
        const tarsel_val_t v = r.index < 0 ? tarsel_make_null_handle() : tarsel_get_index(d.root(), r.index);
        EXPECT_EQ(tarsel_get_type(v), r.type);
        if (r.str) {
            ASSERT_NE(tarsel_str(v), nullptr);
            EXPECT_EQ(std::string_view(tarsel_str(v), tarsel_str_len(v)), std::string_view(r.str, r.str_len));
        } else {
            EXPECT_EQ(tarsel_str(v), nullptr);
        }
        EXPECT_EQ(tarsel_str_len(v), r.str_len);
        EXPECT_EQ(tarsel_num(v), r.num);
        EXPECT_EQ(tarsel_int(v), r.integer);
        EXPECT_EQ(tarsel_bool(v), r.boolean);
        EXPECT_EQ(tarsel_is_null(v), r.is_null);
        EXPECT_EQ(tarsel_size(v), r.size);
    }
}

TEST(Accessors, IntTruncatesTowardZeroAndSaturates) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char *number;
        int64_t want;
    };
    const Case cases[] = {
        {"3.99", 3},
        {"-3.99", -3},
        {"-0.0", 0},
        {"0.5", 0},
        {"1e15", 1000000000000000},
        {"9007199254740993", 9007199254740992},        // only as precise as the double
        {"9223372036854774784", 9223372036854774784},  // the largest double below 2^63
        {"9223372036854775807", kMax},                 // rounds to 2^63: out of range
        {"1e19", kMax},
        {"1e400", kMax},                 // stored as infinity
        {"-9223372036854775808", kMin},  // exactly -2^63: in range
        {"-9223372036854777856", kMin},  // the next double below
        {"-1e400", kMin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        Doc d(c.number);
        EXPECT_EQ(tarsel_int(d.root()), c.want);
    }
    // NaN cannot be written in JSON; a node holding one reads as 0.
    tarsel_doc_t *doc = tarsel_doc_new();
    tarsel_node_set_type_len(&doc->nodes[0], TARSEL_NUMBER, 0);
    doc->nodes[0].val.f64 = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(tarsel_int(doc->root), 0);
    tarsel_doc_free(doc);
}

TEST(Accessors, StringsReferenceTheInputOrTheArena) {
    const std::string text = R"(["plain","esc\"aped"])";
    tarsel_doc_t *doc = tarsel_parse(text.data(), text.size());
    ASSERT_TRUE(doc && doc->is_valid);
    const tarsel_val_t plain = tarsel_get_index(doc->root, 0);
    EXPECT_EQ(tarsel_str(plain), text.data() + 2);
    EXPECT_EQ(tarsel_str(plain)[tarsel_str_len(plain)], '"');  // the closing quote, not a NUL
    const tarsel_val_t escaped = tarsel_get_index(doc->root, 1);
    EXPECT_EQ(std::string(tarsel_str(escaped), tarsel_str_len(escaped)), "esc\"aped");
    EXPECT_EQ(tarsel_str(escaped)[tarsel_str_len(escaped)], '\0');
    tarsel_doc_free(doc);
}

/* ---- JSON Pointer --------------------------------------------------------------- */

struct PointerCase {
    const char *pointer;
    const char *want;
};

void check_pointers(const char *json, const std::vector<PointerCase> &cases) {
    Doc d(json);
    for (const PointerCase &c : cases) {
        SCOPED_TRACE(c.pointer);
        EXPECT_EQ(describe(tarsel_pointer_get(d.root(), c.pointer)), c.want);
    }
}

// The example document of RFC 6901, section 5, and its whole table.
TEST(Pointer, Rfc6901Examples) {
    check_pointers(R"({
        "foo": ["bar", "baz"],
        "": 0,
        "a/b": 1,
        "c%d": 2,
        "e^f": 3,
        "g|h": 4,
        "i\\j": 5,
        "k\"l": 6,
        " ": 7,
        "m~n": 8
    })",
                   {
                       {"", "object 10"},
                       {"/foo", "array 2"},
                       {"/foo/0", "\"bar\""},
                       {"/", "0"},
                       {"/a~1b", "1"},
                       {"/c%d", "2"},
                       {"/e^f", "3"},
                       {"/g|h", "4"},
                       {"/i\\j", "5"},
                       {"/k\"l", "6"},
                       {"/ ", "7"},
                       {"/m~0n", "8"},
                   });
}

TEST(Pointer, MembersIndexesAndEscapes) {
    check_pointers(R"({"a":[10,20,{"b/c":1,"m~n":2,"":3,"07":4}],"x~":5,"x~2":6,"~1":7,"/":8,"x":{"":{"":9}}})",
                   {
                       {"/a/1", "20"},
                       {"/a/0", "10"},
                       {"/a/2/b~1c", "1"},
                       {"/a/2/m~0n", "2"},
                       {"/a/2/", "3"},    // an empty last token
                       {"/a/2/07", "4"},  // a member name, not an index
                       {"/x~", "5"},      // a lone ~ at the end stays
                       {"/x~2", "6"},     // ~2 stays the two bytes
                       {"/~01", "7"},     // ~0 first, then the 1
                       {"/~1", "8"},
                       {"/x//", "9"},  // empty member names
                       {"/a/2/b~1c/", "absent"},
                   });
    // Indexes of every digit, and of two.
    check_pointers("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]",
                   {{"/9", "9"}, {"/19", "19"}, {"/20", "20"}, {"/10", "10"}, {"/8", "8"}, {"/21", "absent"}});
}

TEST(Pointer, TokensThatDoNotResolve) {
    check_pointers(R"({"a":[10,20,30,40],"s":"str","n":null,"7":{"x":1}})",
                   {
                       {"a", "absent"},      // no leading slash
                       {"/a/01", "absent"},  // leading zero
                       {"/a/00", "absent"},
                       {"/a/-", "absent"},   // the end-of-array token
                       {"/a/+1", "absent"},  // a sign
                       {"/a/-1", "absent"},
                       {"/a/ 1", "absent"},  // a space
                       {"/a/1 ", "absent"},
                       {"/a/1x", "absent"},
                       {"/a/0x1", "absent"},
                       {"/a/", "absent"},   // an empty index
                       {"/a/4", "absent"},  // past the end
                       {"/a/16777216", "absent"},
                       {"/a/4294967296", "absent"},
                       {"/a/99999999999999999999999", "absent"},  // out of range
                       {"/a/0/x", "absent"},                      // a number has no members
                       {"/s/0", "absent"},                        // nor a string
                       {"/n/x", "absent"},
                       {"/missing", "absent"},
                       {"/missing/0", "absent"},
                       {"/A", "absent"},
                       {"/a/3", "40"},  // for contrast
                       {"/7/x", "1"},   // a digit token on an object is a name
                       {"/a/1/", "absent"},
                   });
}

TEST(Pointer, NullArgumentsAndSubtrees) {
    Doc d(R"({"a":{"b":[1,{"c":2}]}})");
    EXPECT_FALSE(tarsel_valid(tarsel_pointer_get(d.root(), nullptr)));
    EXPECT_FALSE(tarsel_valid(tarsel_pointer_get(tarsel_make_null_handle(), "/a")));
    EXPECT_FALSE(tarsel_valid(tarsel_pointer_get(tarsel_make_null_handle(), "")));
    const tarsel_val_t b = tarsel_pointer_get(d.root(), "/a/b");
    EXPECT_EQ(describe(tarsel_pointer_get(b, "/1/c")), "2");  // relative to any value
    const tarsel_val_t same = tarsel_pointer_get(b, "");
    EXPECT_EQ(same.doc, b.doc);
    EXPECT_EQ(same.node_idx, b.node_idx);
}

// Tokens longer than 255 bytes are unescaped into a block from the document's
// allocator, which is released before the call returns.
TEST(Pointer, LongTokensUseAHeapBufferReleasedAfterUse) {
    const std::string k255(255, 'k'), k256(256, 'k'), k300(300, 'k');
    const std::string json =
        "{\"" + k255 + "\":1,\"" + k256 + "\":2,\"" + k300 + "\":{\"x\":3},\"a/" + std::string(298, 'b') + "\":4}";
    TestAllocator a;
    tarsel_allocator_t rec = a.record();
    Doc d(json, &rec);
    struct Case {
        std::string pointer;
        const char *want;
        size_t heap_blocks;  // blocks the resolution takes
        size_t last_size;    // size of the last block taken, when any
    };
    const Case cases[] = {
        {"/" + k255, "1", 0, 0},
        {"/" + k256, "2", 1, 257},
        {"/" + k300, "object 1", 1, 301},
        {"/" + k300 + "/x", "3", 1, 301},
        {"/" + k300 + "k", "absent", 1, 302},           // missing: released all the same
        {"/a~1" + std::string(298, 'b'), "4", 1, 302},  // the escape is decoded in the block
        {"/" + k300 + "/y", "absent", 1, 301},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pointer.size());
        const size_t mallocs = a.mallocs, blocks = a.outstanding_blocks;
        EXPECT_EQ(describe(tarsel_pointer_get(d.root(), c.pointer.c_str())), c.want);
        EXPECT_EQ(a.mallocs - mallocs, c.heap_blocks);
        if (c.heap_blocks) {
            EXPECT_EQ(a.last_size, c.last_size);
        }
        EXPECT_EQ(a.outstanding_blocks, blocks);
    }
    // When the block cannot be had, the pointer does not resolve.
    a.fail_at = a.calls + 1;
    EXPECT_FALSE(tarsel_valid(tarsel_pointer_get(d.root(), ("/" + k300).c_str())));
    EXPECT_EQ(a.failures, 1u);
    EXPECT_EQ(describe(tarsel_pointer_get(d.root(), ("/" + k300 + "/x").c_str())), "3");
}

/* ---- Iteration -------------------------------------------------------------------- */

// The entries an iterator visits, as "key=value" (objects) or "value" (arrays).
std::vector<std::string> visit(tarsel_val_t v) {
    std::vector<std::string> out;
    tarsel_iter_t it = tarsel_iter_init(v);
    while (tarsel_iter_next(&it)) {
        EXPECT_TRUE(it.valid);
        if (it.is_object) {
            EXPECT_EQ(tarsel_get_type(it.key), TARSEL_STRING);
            out.push_back(std::string(tarsel_str(it.key), tarsel_str_len(it.key)) + "=" + describe(it.value));
        } else {
            EXPECT_FALSE(tarsel_valid(it.key));
            out.push_back(describe(it.value));
        }
    }
    EXPECT_FALSE(it.valid);
    EXPECT_EQ(it.end_idx, 0u);
    return out;
}

TEST(Iteration, EntriesInDocumentOrder) {
    struct Case {
        const char *json;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"[]", {}},
        {"{}", {}},
        {"[1,[2,3],4]", {"1", "array 2", "4"}},  // nested entries are not visited
        {R"({"a":1,"a":2})", {"a=1", "a=2"}},    // duplicates, both in order
        {R"({"x":{"y":[1]},"":null,"z":"s"})", {"x=object 1", "=null", "z=\"s\""}},
        {R"([{"a":[]},[],{}])", {"object 1", "array 0", "object 0"}},
        {R"(["only"])", {"\"only\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        Doc d(c.json);
        EXPECT_EQ(visit(d.root()), c.want);
    }
}

TEST(Iteration, ScalarsAndTheNullHandleGiveNothing) {
    Doc d(R"([1,"s",true,null])");
    for (tarsel_val_t v : {tarsel_get_index(d.root(), 0), tarsel_get_index(d.root(), 1), tarsel_get_index(d.root(), 2),
                           tarsel_get_index(d.root(), 3), tarsel_make_null_handle()}) {
        tarsel_iter_t it = tarsel_iter_init(v);
        EXPECT_EQ(it.doc, nullptr);
        EXPECT_FALSE(tarsel_iter_next(&it));
        EXPECT_FALSE(tarsel_iter_next(&it));
        EXPECT_FALSE(it.valid);
    }
    EXPECT_FALSE(tarsel_iter_next(nullptr));
}

TEST(Iteration, PastTheEndKeepsTheLastEntry) {
    Doc d(R"({"a":1,"b":[2]})");
    tarsel_iter_t it = tarsel_iter_init(d.root());
    EXPECT_FALSE(it.valid);  // before the first step
    EXPECT_FALSE(tarsel_valid(it.key));
    EXPECT_FALSE(tarsel_valid(it.value));
    ASSERT_TRUE(tarsel_iter_next(&it));
    ASSERT_TRUE(tarsel_iter_next(&it));
    const tarsel_val_t key = it.key, value = it.value;
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(tarsel_iter_next(&it));
        EXPECT_FALSE(it.valid);
        EXPECT_EQ(it.end_idx, 0u);
        EXPECT_EQ(it.key.node_idx, key.node_idx);  // left as they were
        EXPECT_EQ(it.value.node_idx, value.node_idx);
    }
    EXPECT_EQ(describe(value), "array 1");
}

/* ---- Many readers -------------------------------------------------------------------- */

// Everything the readers can say about `v`, as one text: every entry, every
// lookup of each key and index, and a JSON Pointer for each value.
void read_everything(tarsel_val_t root, tarsel_val_t v, const std::string &pointer, std::string &out) {
    out += pointer;
    out += ' ';
    out += describe(v);
    out += '\n';
    const tarsel_val_t again = tarsel_pointer_get(root, pointer.c_str());
    if (again.node_idx != v.node_idx) out += "pointer mismatch\n";
    tarsel_iter_t it = tarsel_iter_init(v);
    size_t index = 0;
    while (tarsel_iter_next(&it)) {
        std::string token;
        if (it.is_object) {
            const std::string key(tarsel_str(it.key), tarsel_str_len(it.key));
            if (tarsel_get_len(v, key.data(), key.size()).node_idx != it.value.node_idx) out += "first of duplicates\n";
            for (char c : key) token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
        } else {
            if (tarsel_get_index(v, index).node_idx != it.value.node_idx) out += "index mismatch\n";
            token = std::to_string(index);
        }
        index++;
        // Keys holding a NUL byte cannot be written as a pointer.
        if (token.find('\0') == std::string::npos) read_everything(root, it.value, pointer + "/" + token, out);
    }
}

std::string read_file_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Threads, ConcurrentReadersAgree) {
    Doc d(read_file_text(std::filesystem::path(TARSEL_CORPUS_DIR) / "github_events.json"));
    std::string expected;
    read_everything(d.root(), d.root(), "", expected);
    ASSERT_GT(expected.size(), 1000u);
    constexpr int kThreads = 4;
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                std::string mine;
                read_everything(d.root(), d.root(), "", mine);
                if (mine != expected) seen[t] = mine;
            }
        });
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; t++) EXPECT_TRUE(seen[t].empty()) << "thread " << t << " saw something else";
}

}  // namespace
