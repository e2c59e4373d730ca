// Editing documents: node creation, container edits, deep copy and merge patch.
//
// Documents are compared with a plain reference model (a tree of standard
// containers) by walking them with the query functions; a checker walks every
// reachable node and verifies the links the edit functions maintain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarsel.h"
#include "tarsel_builder.h"
#include "test_allocator.h"

namespace {

using namespace std::string_literals;

/* ---- Reference model ---------------------------------------------------- */

struct Model {
    // Fields that a type does not use have to stay at their defaults, because the defaulted
    // operator== compares all of them whatever the type is.
    tarsel_type_t type = TARSEL_NULL;
    bool b = false;
    // Comparison follows floating-point rules: -0.0 equals 0.0 and a NaN equals nothing. Sign and
    // NaN bits are therefore checked on the stored node and not through a Model.
    double num = 0.0;
    std::string str;
    std::vector<Model> items;                            // array elements
    std::vector<std::pair<std::string, Model>> members;  // object members in order; keys may repeat
    bool operator==(const Model &) const = default;
};

Model m_null() {
    return Model{};
}
Model m_bool(bool b) {
    Model m;
    m.type = TARSEL_BOOL;
    m.b = b;
    return m;
}
Model m_num(double d) {
    Model m;
    m.type = TARSEL_NUMBER;
    m.num = d;
    return m;
}
Model m_str(std::string s) {
    Model m;
    m.type = TARSEL_STRING;
    m.str = std::move(s);
    return m;
}
Model m_arr(std::vector<Model> items = {}) {
    Model m;
    m.type = TARSEL_ARRAY;
    m.items = std::move(items);
    return m;
}
Model m_obj(std::vector<std::pair<std::string, Model>> members = {}) {
    Model m;
    m.type = TARSEL_OBJECT;
    m.members = std::move(members);
    return m;
}

// Returns the first member with the key, as the library's lookup does. The pointer goes into the
// members vector, so appending or erasing a member can leave it dangling.
Model *model_find(Model &obj, const std::string &key) {
    for (auto &[k, v] : obj.members) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Replaces the first member with the key in place, or appends a new one. On {"a":1,"b":2,"a":3},
// setting a to 9 gives {"a":9,"b":2,"a":3}.
void model_set(Model &obj, const std::string &key, Model v) {
    if (Model *old = model_find(obj, key)) {
        *old = std::move(v);
    } else {
        obj.members.emplace_back(key, std::move(v));
    }
}

// Only the first match goes, so a repeated key needs one call for each occurrence before the
// result turns false.
bool model_remove(Model &obj, const std::string &key) {
    for (auto it = obj.members.begin(); it != obj.members.end(); ++it) {
        if (it->first == key) {
            obj.members.erase(it);
            return true;
        }
    }
    return false;
}

// What a deep copy yields: repeated keys collapse onto the first position with
// the last value.
Model model_copy(const Model &m) {
    Model out = m;
    if (m.type == TARSEL_ARRAY) {
        for (auto &item : out.items) item = model_copy(item);
    } else if (m.type == TARSEL_OBJECT) {
        out.members.clear();
        // Setting the members one after another does the collapsing: {"a":1,"b":2,"a":3} first
        // gets a and b, then the last a overwrites the value at the first position, giving
        // {"a":3,"b":2}.
        for (const auto &[k, v] : m.members) model_set(out, k, model_copy(v));
    }
    return out;
}

// A merge patch applied member by member. A patch in the target's document is
// linked as it is; one from elsewhere arrives as a copy.
Model model_merge(Model target, const Model &patch, bool same_doc) {
    // A patch that is not an object replaces the whole target. Only the copy from another document
    // collapses repeated keys, so a linked patch keeps its repeats.
    if (patch.type != TARSEL_OBJECT) return same_doc ? patch : model_copy(patch);
    // A target that is not an object contributes nothing: [1,2] patched with {"a":"b","c":null}
    // gives {"a":"b"}.
    if (target.type != TARSEL_OBJECT) target = m_obj();
    for (const auto &[k, pv] : patch.members) {
        if (pv.type == TARSEL_NULL) {
            // A null removes the first member with the key. If there is none the patch member is
            // dropped, so it never shows up as a null in the result.
            model_remove(target, k);
        } else if (Model *tv = model_find(target, k)) {
            *tv = model_merge(*tv, pv, same_doc);
        } else {
            // A new member is merged onto an empty object and not copied, so that nulls inside it
            // disappear too: {} patched with {"a":{"bb":{"ccc":null}}} becomes {"a":{"bb":{}}}.
            target.members.emplace_back(k, model_merge(m_obj(), pv, same_doc));
        }
    }
    return target;
}

// Reads a value through the query functions. Recursive: for the shallow values
// of these tests only.
Model read(tarsel_val_t v) {
    Model m;
    // The type read here steers the rest, and a scalar leaves the fields of other types at their
    // defaults, so the result compares equal to a Model made by the m_ functions.
    m.type = tarsel_get_type(v);
    switch (m.type) {
        case TARSEL_BOOL:
            m.b = tarsel_bool(v);
            break;
        case TARSEL_NUMBER:
            m.num = tarsel_num(v);
            break;
        case TARSEL_STRING:
            // The length is passed along because strings may contain NUL bytes. Assigning from the
            // pointer alone would cut "a\0b" down to "a".
            m.str.assign(tarsel_str(v), tarsel_str_len(v));
            break;
        case TARSEL_ARRAY:
        case TARSEL_OBJECT: {
            tarsel_iter_t it = tarsel_iter_init(v);
            while (tarsel_iter_next(&it)) {
                if (m.type == TARSEL_ARRAY) {
                    m.items.push_back(read(it.value));
                } else {
                    m.members.emplace_back(std::string(tarsel_str(it.key), tarsel_str_len(it.key)), read(it.value));
                }
            }
            break;
        }
        default:
            break;
    }
    return m;
}

// Writes JSON without using the library's writer, so that an error there cannot hide itself.
// Members come out in order with their repeats, which is how the tests obtain source texts with
// repeated keys.
std::string json_of(const Model &m) {
    switch (m.type) {
        case TARSEL_NULL:
            return "null";
        case TARSEL_BOOL:
            return m.b ? "true" : "false";
        case TARSEL_NUMBER: {
            char buf[40];
            // 17 significant digits are enough for any finite double to parse back to the same
            // value.
            std::snprintf(buf, sizeof buf, "%.17g", m.num);
            return buf;
        }
        case TARSEL_STRING: {
            std::string out = "\"";
            // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative,
            // pass the test for control characters and break the UTF-8 sequence it belongs to.
            for (unsigned char c : m.str) {
                if (c == '"' || c == '\\') {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
            return out + "\"";
        }
        case TARSEL_ARRAY: {
            std::string out = "[";
            for (size_t i = 0; i < m.items.size(); i++) out += (i ? "," : "") + json_of(m.items[i]);
            return out + "]";
        }
        case TARSEL_OBJECT: {
            std::string out = "{";
            for (size_t i = 0; i < m.members.size(); i++)
                out += (i ? "," : "") + json_of(m_str(m.members[i].first)) + ":" + json_of(m.members[i].second);
            return out + "}";
        }
    }
    // Reached only by a type outside the six. The result is not valid JSON, so a parse of it would
    // report the problem.
    return "?";
}

void PrintTo(const Model &m, std::ostream *os) {
    *os << json_of(m);
}

// Parses text into a document owning its copy of the text.
tarsel_doc_t *parse(const std::string &text) {
    // A text that does not parse is recorded as a test failure, but the document is still
    // returned, so the caller frees it as usual.
    tarsel_doc_t *doc = tarsel_parse_copy(text.data(), text.size());
    EXPECT_NE(doc, nullptr);
    if (doc && !doc->is_valid) {
        // The excerpt starts 40 bytes before the error, or at the start of the text when the error
        // is nearer than that: offset 100 shows bytes 60 to 139.
        const size_t from = doc->error_offset < 40 ? 0 : doc->error_offset - 40;
        ADD_FAILURE() << tarsel_error_string(doc->error) << " at " << doc->error_offset << " near "
                      << text.substr(from, 80);
    }
    return doc;
}

// The document can be freed before the model is returned, because read copies string bytes into
// std::string and keeps no pointer into the document.
Model model_of(const std::string &text) {
    tarsel_doc_t *doc = parse(text);
    Model m = read(doc->root);
    tarsel_doc_free(doc);
    return m;
}

// Builds a value in `doc` with the creation and edit functions.
tarsel_val_t build(tarsel_doc_t *doc, const Model &m) {
    // Children are built before they are linked into their parent. Building them may grow and move
    // the node array, but the parent's handle holds an index and stays usable.
    switch (m.type) {
        case TARSEL_NULL:
            return tarsel_create_null(doc);
        case TARSEL_BOOL:
            return tarsel_create_bool(doc, m.b);
        case TARSEL_NUMBER:
            return tarsel_create_number(doc, m.num);
        case TARSEL_STRING: {
            // A string node is what a copy makes; copy one out of a scratch document.
            tarsel_doc_t *scratch = parse(json_of(m));
            // The copy owns its bytes, which is why the scratch document can be freed right away.
            tarsel_val_t v = tarsel_clone_val(doc, scratch->root);
            tarsel_doc_free(scratch);
            return v;
        }
        case TARSEL_ARRAY: {
            tarsel_val_t a = tarsel_create_array(doc);
            for (const auto &item : m.items) EXPECT_TRUE(tarsel_array_push(a, build(doc, item)));
            return a;
        }
        case TARSEL_OBJECT: {
            tarsel_val_t o = tarsel_create_object(doc);
            // Members are added by setting, so a repeated key overwrites its first occurrence. A
            // built object thus equals model_copy of the model, not always the model itself.
            for (const auto &[k, v] : m.members)
                EXPECT_TRUE(tarsel_object_set_len(o, k.data(), k.size(), build(doc, v)));
            return o;
        }
    }
    return tarsel_make_null_handle();
}

// Compares identity, not content: two equal values in different nodes are not the same. The merge
// tests use it to tell linking and in-place edits from copying.
bool same(tarsel_val_t a, tarsel_val_t b) {
    return a.doc == b.doc && a.node_idx == b.node_idx;
}

// Walks every node reachable from `v` without recursion: indices in range, known
// types, string bytes readable, every container's chain bounded by its length and
// ending exactly at last_child, object keys strings, and lookups finding the first
// member with each key. Fails on a node reached twice (shared or cyclic).
::testing::AssertionResult well_formed(tarsel_val_t v) {
    if (!v.doc) return ::testing::AssertionFailure() << "null handle";
    const tarsel_doc_t *doc = v.doc;
    // One flag for each node in use. A tree reaches a node at most once, so a second visit means a
    // cycle or a node shared by two parents. Sharing is an error here because a node has a single
    // next_sibling and cannot sit in two chains freely.
    std::vector<bool> seen(doc->node_count);
    std::vector<uint32_t> todo{v.node_idx};
    auto visit = [&](uint32_t idx) -> ::testing::AssertionResult {
        if (idx >= doc->node_count) return ::testing::AssertionFailure() << "index " << idx << " out of range";
        if (seen[idx]) return ::testing::AssertionFailure() << "node " << idx << " reached twice";
        seen[idx] = true;
        const tarsel_node_t *n = &doc->nodes[idx];
        // The six types are the codes up to TARSEL_OBJECT, so a larger code is an unknown one.
        if (tarsel_node_type(n) > TARSEL_OBJECT) return ::testing::AssertionFailure() << "bad type at " << idx;
        if (tarsel_node_type(n) == TARSEL_STRING) {
            const uint32_t len = tarsel_node_length(n);
            if (len && !n->val.str) return ::testing::AssertionFailure() << "string without bytes at " << idx;
            // The volatile sum forces the bytes to be read, so that a string pointer left behind
            // by a freed document can show up under a memory checker.
            volatile unsigned sum = 0;
            for (uint32_t i = 0; i < len; i++) sum = sum + static_cast<unsigned char>(n->val.str[i]);
        }
        return ::testing::AssertionSuccess();
    };
    if (auto r = visit(v.node_idx); !r) return r;
    while (!todo.empty()) {
        const uint32_t idx = todo.back();
        todo.pop_back();
        const tarsel_node_t *n = &doc->nodes[idx];
        const tarsel_type_t t = tarsel_node_type(n);
        // Scalars have no children to follow. Keys are checked as strings when their object is
        // walked and are never put on the list.
        if (t != TARSEL_ARRAY && t != TARSEL_OBJECT) continue;
        // The length decides how far the chain is followed, because no end marker is kept in the
        // last child. For an empty container first_child is not looked at.
        const uint32_t len = tarsel_node_length(n);
        uint32_t curr = n->val.first_child;
        uint32_t last = 0;
        std::vector<std::pair<std::string, uint32_t>> keys;
        for (uint32_t i = 0; i < len; i++) {
            if (t == TARSEL_OBJECT) {
                if (auto r = visit(curr); !r) return r;
                const tarsel_node_t *k = &doc->nodes[curr];
                if (tarsel_node_type(k) != TARSEL_STRING) return ::testing::AssertionFailure() << "key not a string";
                keys.emplace_back(std::string(k->val.str, tarsel_node_length(k)), k->next_sibling);
                // In an object the chain alternates: a key links to its value and the value links
                // to the next key. One round of this loop therefore consumes two nodes.
                curr = k->next_sibling;
            }
            if (auto r = visit(curr); !r) return r;
            todo.push_back(curr);
            last = curr;
            // The link of the last child must not be followed. A freshly created node, for
            // example, holds its own index plus one there, which need not belong to this
            // container.
            if (i + 1 < len) curr = doc->nodes[curr].next_sibling;
        }
        // An empty container is exempt, since removing the only member may leave old links behind
        // that the next set overwrites.
        if (len && n->val.last_child != last)
            return ::testing::AssertionFailure()
                   << "last_child of " << idx << " is " << n->val.last_child << ", chain ends at " << last;
        // For each member this finds the first one with an equal key, and the lookup must return
        // that one's value. With keys a, b, a the third member expects the value of the first.
        for (size_t i = 0; i < keys.size(); i++) {
            size_t first = i;
            for (size_t j = 0; j < i; j++) {
                if (keys[j].first == keys[i].first) {
                    first = j;
                    break;
                }
            }
            const tarsel_val_t found =
                tarsel_get_len(tarsel_val_t{v.doc, idx}, keys[i].first.data(), keys[i].first.size());
            if (found.node_idx != keys[first].second)
                return ::testing::AssertionFailure() << "lookup of a key does not find its first member";
        }
    }
    return ::testing::AssertionSuccess();
}

// Fills the unused node slots with a pattern, so that a field the creation
// functions should write but do not shows up.
void poison_spare_slots(tarsel_doc_t *doc) {
    // Only slots past node_count are overwritten, so nodes in use keep their contents. The pattern
    // lasts until the array grows, so the nodes to be checked must fit in the present capacity.
    std::memset(static_cast<void *>(doc->nodes + doc->node_count), 0xA5,
                (doc->node_capacity - doc->node_count) * sizeof(tarsel_node_t));
}

/* ---- Node creation -------------------------------------------------------- */

TEST(Create, EachKindWritesTypeLinkAndPayload) {
    tarsel_doc_t *doc = tarsel_doc_new();
    poison_spare_slots(doc);
    // A quiet NaN with extra bits in its payload. The node must keep these 64 bits as they are,
    // and they are compared as an integer because a NaN does not compare equal even to itself.
    uint64_t nan_bits = 0x7FF8000000ABCDEFull;
    double nan_payload;
    std::memcpy(&nan_payload, &nan_bits, sizeof nan_payload);

    struct Row {
        const char *name;
        tarsel_val_t v;
        tarsel_type_t type;
    };
    // The elements of a braced list are evaluated from left to right, so the seven creation calls
    // take indices 1 to 7 in the order of the rows.
    const Row rows[] = {
        {"null", tarsel_create_null(doc), TARSEL_NULL},
        {"true", tarsel_create_bool(doc, true), TARSEL_BOOL},
        {"false", tarsel_create_bool(doc, false), TARSEL_BOOL},
        {"-0.0", tarsel_create_number(doc, -0.0), TARSEL_NUMBER},
        {"nan", tarsel_create_number(doc, nan_payload), TARSEL_NUMBER},
        {"object", tarsel_create_object(doc), TARSEL_OBJECT},
        {"array", tarsel_create_array(doc), TARSEL_ARRAY},
    };
    uint32_t expected_idx = 1;  // node 0 is the new document's root
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.v.doc, doc);
        EXPECT_EQ(r.v.node_idx, expected_idx++);
        const tarsel_node_t *n = &doc->nodes[r.v.node_idx];
        EXPECT_EQ(tarsel_node_type(n), r.type);
        EXPECT_EQ(tarsel_node_length(n), 0u);
        // A new node provisionally links to the index after its own. This is no promise that the
        // node exists; linking the value into a container sets the real link.
        EXPECT_EQ(n->next_sibling, r.v.node_idx + 1);
        if (r.type == TARSEL_OBJECT || r.type == TARSEL_ARRAY) {
            // The slots were filled with 0xA5 before, so zeros here show that creation wrote both
            // child links itself.
            EXPECT_EQ(n->val.first_child, 0u);
            EXPECT_EQ(n->val.last_child, 0u);
            EXPECT_EQ(tarsel_size(r.v), 0u);
        }
    }
    EXPECT_TRUE(tarsel_bool(rows[1].v));
    EXPECT_FALSE(tarsel_bool(rows[2].v));
    // Minus zero compares equal to zero, so only the sign bit shows that it was kept.
    EXPECT_TRUE(std::signbit(tarsel_num(rows[3].v)));
    uint64_t stored;
    std::memcpy(&stored, &doc->nodes[rows[4].v.node_idx].val.f64, sizeof stored);
    EXPECT_EQ(stored, nan_bits);
    EXPECT_EQ(doc->node_count, expected_idx);
    tarsel_doc_free(doc);
}

TEST(Create, NodeArrayGrowsByDoublingFrom128WhenEmpty) {
    tarsel_doc_t *doc = tarsel_doc_new();  // 16 slots, one used
    // The root takes slot 0, so 15 more nodes fit. The next one, index 16, is the first that needs
    // growth, and 16 slots double to 32.
    for (uint32_t i = 1; i < 16; i++) EXPECT_EQ(tarsel_builder_alloc_node(doc), i);
    EXPECT_EQ(doc->node_capacity, 16u);
    EXPECT_EQ(tarsel_builder_alloc_node(doc), 16u);
    EXPECT_EQ(doc->node_capacity, 32u);
    EXPECT_EQ(doc->node_count, 17u);
    tarsel_doc_free(doc);

    // A failed parse has no node array at all.
    tarsel_doc_t *failed = tarsel_parse("", 0);
    ASSERT_EQ(failed->nodes, nullptr);
    // With no root in the way the builder hands out index 0, a valid index. Failure is reported as
    // 0xFFFFFFFF and not as 0.
    EXPECT_EQ(tarsel_builder_alloc_node(failed), 0u);
    EXPECT_EQ(failed->node_capacity, 128u);
    tarsel_doc_free(failed);
}

TEST(Create, NodeCountLimitAndFailedGrowthLeaveDocumentUnchanged) {
    tarsel_doc_t *doc = tarsel_doc_new();
    // The true counters are put back before the document is freed, so that nothing later acts on
    // the faked sizes.
    const size_t real_count = doc->node_count, real_capacity = doc->node_capacity;
    // Only the counters are faked: allocation hands out an index without
    // touching the slot.
    doc->node_capacity = 0xFFFFFFFEu;
    doc->node_count = 0xFFFFFFFDu;
    EXPECT_EQ(tarsel_builder_alloc_node(doc), 0xFFFFFFFDu);  // the last index there is
    EXPECT_EQ(doc->node_count, 0xFFFFFFFEu);
    EXPECT_EQ(tarsel_builder_alloc_node(doc), 0xFFFFFFFFu);
    EXPECT_EQ(doc->node_count, 0xFFFFFFFEu);
    // The failed index has to become a null handle before any field is written, or creation would
    // write to slot 0xFFFFFFFF.
    EXPECT_FALSE(tarsel_valid(tarsel_create_object(doc)));
    doc->node_count = real_count;
    doc->node_capacity = real_capacity;
    tarsel_doc_free(doc);

    TestAllocator a;
    tarsel_allocator_t rec = a.record();
    doc = tarsel_doc_new_ex(&rec);
    while (doc->node_count < doc->node_capacity) tarsel_builder_alloc_node(doc);
    // The address is kept to show that a refused growth leaves the old array in place and does not
    // free or replace it.
    tarsel_node_t *const nodes = doc->nodes;
    a.fail_at = a.calls + 1;
    // Each creation call tries to grow the full array again, so refusing one allocation would let
    // the next call succeed.
    a.fail_rest = true;
    EXPECT_EQ(tarsel_builder_alloc_node(doc), 0xFFFFFFFFu);
    EXPECT_FALSE(tarsel_valid(tarsel_create_null(doc)));
    EXPECT_FALSE(tarsel_valid(tarsel_create_bool(doc, true)));
    EXPECT_FALSE(tarsel_valid(tarsel_create_number(doc, 1)));
    EXPECT_FALSE(tarsel_valid(tarsel_create_array(doc)));
    EXPECT_EQ(doc->nodes, nodes);
    EXPECT_EQ(doc->node_count, 16u);
    EXPECT_EQ(doc->node_capacity, 16u);
    tarsel_doc_free(doc);
    EXPECT_EQ(a.outstanding_blocks, 0u);
}

TEST(Create, StaticDocumentsAcceptNoNodes) {
    const std::string text = R"({"a":1,"b":[true]})";
    alignas(8) static unsigned char buffer[4096];
    tarsel_doc_t *doc = tarsel_parse_with_buffer(text.data(), text.size(), buffer, sizeof buffer);
    ASSERT_TRUE(doc && doc->is_valid && doc->is_static);
    // The count is taken after the parse, and each refused operation has to leave it alone,
    // including a copy or merge that might have started before finding no room.
    const size_t count = doc->node_count;
    EXPECT_EQ(tarsel_builder_alloc_node(doc), 0xFFFFFFFFu);
    EXPECT_FALSE(tarsel_valid(tarsel_create_null(doc)));
    EXPECT_FALSE(tarsel_valid(tarsel_create_bool(doc, false)));
    EXPECT_FALSE(tarsel_valid(tarsel_create_number(doc, 2)));
    EXPECT_FALSE(tarsel_valid(tarsel_create_object(doc)));
    EXPECT_FALSE(tarsel_valid(tarsel_create_array(doc)));
    const tarsel_val_t b = tarsel_get(doc->root, "b");
    EXPECT_FALSE(tarsel_object_set_len(doc->root, "c", 1, b));  // a new key needs a node
    EXPECT_FALSE(tarsel_valid(tarsel_clone_val(doc, doc->root)));
    EXPECT_FALSE(tarsel_valid(tarsel_merge_patch(b, doc->root)));  // needs a new object
    EXPECT_EQ(doc->node_count, count);
    EXPECT_EQ(read(doc->root), model_of(text));
    // Edits that need no new node still work in place.
    EXPECT_TRUE(tarsel_object_set_len(doc->root, "a", 1, b));
    // The same array node now hangs under both keys. It still reads well because b is the last
    // value: the node's next_sibling can point to key b, and the length of 2 stops the walk before
    // that link is followed again. The link checker would reject the shared node, so only the
    // contents are compared.
    EXPECT_EQ(read(doc->root), model_of(R"({"a":[true],"b":[true]})"));
    tarsel_doc_free(doc);
}

/* ---- Container edits ------------------------------------------------------ */

enum OpKind { SET, SET_NULL_KEY, REMOVE, REMOVE_NULL_KEY };

// One step of an edit script. The two null-key kinds pass a null pointer to the library, so their
// key text serves only to give a length.
struct Op {
    OpKind kind;
    // A std::string, since keys are byte strings and some scripts use keys with NUL bytes.
    std::string key;
    const char *value;  // JSON of the value to set
    // What the library call must return; for a removal, false means that the key was absent.
    bool ok;
};

struct EditCase {
    const char *name;
    const char *start;  // a JSON object
    // The steps run in order on one object, so each starts from the links the previous one left,
    // such as an append right after the last member was removed.
    std::vector<Op> ops;
    const char *expect;  // members in order, repeats kept
};

const EditCase kEditCases[] = {
    {"set existing keeps position", R"({"a":1,"b":2,"c":3})", {{SET, "b", "[20]", true}}, R"({"a":1,"b":[20],"c":3})"},
    {"set first", R"({"a":1,"b":2})", {{SET, "a", "5", true}}, R"({"a":5,"b":2})"},
    {"set last then append after it",
     R"({"a":1,"b":2})",
     {{SET, "b", "{}", true}, {SET, "c", "3", true}},
     R"({"a":1,"b":{},"c":3})"},
    {"append to empty", "{}", {{SET, "x", "1", true}, {SET, "y", "null", true}}, R"({"x":1,"y":null})"},
    {"repeated key: set hits the first", R"({"a":1,"b":2,"a":3})", {{SET, "a", "9", true}}, R"({"a":9,"b":2,"a":3})"},
    {"repeated key: remove hits the first",
     R"({"a":1,"b":2,"a":3})",
     {{REMOVE, "a", nullptr, true}, {REMOVE, "a", nullptr, true}, {REMOVE, "a", nullptr, false}},
     R"({"b":2})"},
    {"remove only member, then set makes the first",
     R"({"a":1})",
     {{REMOVE, "a", nullptr, true}, {SET, "b", "2", true}, {SET, "c", "3", true}},
     R"({"b":2,"c":3})"},
    {"remove last, then set appends after new last",
     R"({"a":1,"b":2,"c":3})",
     {{REMOVE, "c", nullptr, true}, {SET, "d", "4", true}},
     R"({"a":1,"b":2,"d":4})"},
    {"remove first", R"({"a":1,"b":2})", {{REMOVE, "a", nullptr, true}, {SET, "c", "3", true}}, R"({"b":2,"c":3})"},
    {"remove middle", R"({"a":1,"b":2,"c":3})", {{REMOVE, "b", nullptr, true}}, R"({"a":1,"c":3})"},
    {"remove everything, refill",
     R"({"a":1,"b":2})",
     {{REMOVE, "b", nullptr, true},
      {REMOVE, "a", nullptr, true},
      {REMOVE, "a", nullptr, false},
      {SET, "a", "true", true},
      {SET, "b", "false", true}},
     R"({"a":true,"b":false})"},
    {"replace then remove the replaced member",
     R"({"a":1,"b":2})",
     {{SET, "b", "[]", true}, {REMOVE, "b", nullptr, true}, {SET, "z", "0", true}},
     R"({"a":1,"z":0})"},
    {"absent key and empty object", "{}", {{REMOVE, "a", nullptr, false}, {REMOVE, "", nullptr, false}}, "{}"},
    {"empty key", R"({"a":1})", {{SET, "", "2", true}, {SET, "", "3", true}}, R"({"a":1,"":3})"},
    {"null key is the empty key",
     R"({"":1,"a":2})",
     {{SET_NULL_KEY, "ignored", "7", true},
      {REMOVE_NULL_KEY, "ignored", nullptr, true},
      {SET_NULL_KEY, "x", "8", true}},
     R"({"a":2,"":8})"},
    {"keys are bytes: NULs and near misses",
     R"({"a\u0000b":1,"ab":2})",
     {{SET, "a\0c"s, "3", true},
      {SET, "a\0b"s, "4", true},
      {SET, "a", "5", true},
      {SET, "ac", "6", true},
      {REMOVE, "a\0"s, nullptr, false},
      {REMOVE, "ab", nullptr, true}},
     R"({"a\u0000b":4,"a\u0000c":3,"a":5,"ac":6})"},
};

// Runs every script on the parsed object and on the same object built in a new
// document (where its keys cannot repeat), checks each result and the links after
// each step, and replays it on the reference model.
TEST(Edit, ObjectScriptsOnParsedAndBuiltObjects) {
    for (const EditCase &c : kEditCases) {
        for (bool built : {false, true}) {
            // Building sets members one by one and cannot produce a repeated key. A start object
            // that changes under model_copy therefore has only its parsed form tested.
            if (built && model_copy(model_of(c.start)) != model_of(c.start)) continue;
            SCOPED_TRACE(std::string(c.name) + (built ? " (built)" : " (parsed)"));
            tarsel_doc_t *doc = built ? tarsel_doc_new() : parse(c.start);
            const tarsel_val_t obj = built ? build(doc, model_of(c.start)) : doc->root;
            Model model = model_of(c.start);
            for (const Op &op : c.ops) {
                bool got = false, want = false;
                switch (op.kind) {
                    case SET:
                    case SET_NULL_KEY: {
                        const Model v = model_of(op.value);
                        const bool null_key = op.kind == SET_NULL_KEY;
                        // With a null pointer the size passed is still that of the script's key, 7
                        // for "ignored". The library must take this as the empty key and not read
                        // 7 bytes from null.
                        got = tarsel_object_set_len(obj, null_key ? nullptr : op.key.data(), op.key.size(),
                                                    build(doc, v));
                        model_set(model, null_key ? "" : op.key, v);
                        want = true;
                        break;
                    }
                    case REMOVE:
                    case REMOVE_NULL_KEY: {
                        const bool null_key = op.kind == REMOVE_NULL_KEY;
                        got = tarsel_object_remove_len(obj, null_key ? nullptr : op.key.data(), op.key.size());
                        want = model_remove(model, null_key ? "" : op.key);
                        break;
                    }
                }
                // The library's answer and the model's answer are each held to the value written
                // in the script, so an error they had in common would still show.
                EXPECT_EQ(got, op.ok);
                EXPECT_EQ(want, op.ok);
                EXPECT_TRUE(well_formed(obj));
            }
            // The final object and the model are both compared with a hand-written result, for the
            // same reason.
            EXPECT_EQ(read(obj), model_of(c.expect));
            EXPECT_EQ(model, model_of(c.expect));
            tarsel_doc_free(doc);
        }
    }
}

TEST(Edit, SetAndRemoveRelinkFirstAndLastChild) {
    tarsel_doc_t *doc = parse(R"({"a":1,"b":2,"c":3})");
    const tarsel_val_t obj = doc->root;
    // Looks up doc->nodes on each call, because creating a node or a key may move the array and
    // leave a stored node pointer dangling.
    auto node = [&](uint32_t i) { return &doc->nodes[i]; };
    // The parsed chain runs key a, 1, key b, 2, key c, 3. The indices are recorded now, since the
    // edits below rewrite the links they are read from.
    const uint32_t key_a = node(0)->val.first_child;
    const uint32_t val_a = node(key_a)->next_sibling;
    const uint32_t key_b = node(val_a)->next_sibling;
    const uint32_t val_b = node(key_b)->next_sibling;
    const uint32_t val_c = node(0)->val.last_child;

    // Replacing the last value moves last_child to the new node.
    const tarsel_val_t nine = tarsel_create_number(doc, 9);
    ASSERT_TRUE(tarsel_object_set_len(obj, "c", 1, nine));
    // Without this update a later append would link its key after the replaced node, which is no
    // longer in the chain, and the new member would be lost.
    EXPECT_EQ(node(0)->val.last_child, nine.node_idx);
    EXPECT_NE(val_c, nine.node_idx);
    // Removing the last member makes b's value the last child.
    ASSERT_TRUE(tarsel_object_remove_len(obj, "c", 1));
    // An object is linked forwards only, so removal must remember the value before the removed
    // key. That value becomes the end of the chain.
    EXPECT_EQ(node(0)->val.last_child, val_b);
    // Removing the first member moves first_child to b's key.
    ASSERT_TRUE(tarsel_object_remove_len(obj, "a", 1));
    EXPECT_EQ(node(0)->val.first_child, key_b);
    // Removing the only member empties the object; the next set rewrites both.
    ASSERT_TRUE(tarsel_object_remove_len(obj, "b", 1));
    EXPECT_EQ(tarsel_size(obj), 0u);
    const tarsel_val_t t = tarsel_create_bool(doc, true);
    ASSERT_TRUE(tarsel_object_set_len(obj, "d", 1, t));
    // The old child links of an emptied object must not be used. The new key becomes the first
    // child and the value handed in becomes the last.
    EXPECT_EQ(node(0)->val.last_child, t.node_idx);
    EXPECT_EQ(node(node(0)->val.first_child)->next_sibling, t.node_idx);
    EXPECT_EQ(node(0)->val.first_child, t.node_idx + 1);  // the key node comes after its value
    EXPECT_EQ(read(obj), model_of(R"({"d":true})"));
    (void)val_a;
    tarsel_doc_free(doc);
}

TEST(Edit, ArrayPushFollowsLastChild) {
    struct Row {
        const char *start;
        std::vector<const char *> pushes;
        const char *expect;
    };
    const Row rows[] = {
        {"[]", {"1"}, "[1]"},
        {"[]", {"1", "[2]", "{}", "\"s\""}, R"([1,[2],{},"s"])"},
        {"[1,2]", {"3"}, "[1,2,3]"},
        {R"([[1],{"a":[]}])", {"null", "[]"}, R"([[1],{"a":[]},null,[]])"},
    };
    for (const Row &r : rows) {
        for (bool built : {false, true}) {
            SCOPED_TRACE(std::string(r.start) + (built ? " (built)" : " (parsed)"));
            tarsel_doc_t *doc = built ? tarsel_doc_new() : parse(r.start);
            const tarsel_val_t arr = built ? build(doc, model_of(r.start)) : doc->root;
            for (const char *p : r.pushes) {
                const tarsel_val_t v = build(doc, model_of(p));
                ASSERT_TRUE(tarsel_array_push(arr, v));
                // The value's own node is linked, not a copy, so last_child must be the index of
                // the handle just pushed.
                EXPECT_EQ(doc->nodes[arr.node_idx].val.last_child, v.node_idx);
                EXPECT_TRUE(well_formed(arr));
            }
            EXPECT_EQ(read(arr), model_of(r.expect));
            tarsel_doc_free(doc);
        }
    }
}

// Makes all the refused calls first and then compares the document with its state before them. The
// values are created before the count is taken, so a growing count can only come from a call that
// should have done nothing.
TEST(Edit, RefusalsChangeNothing) {
    tarsel_doc_t *doc = parse(R"({"o":{"a":1},"arr":[1],"s":"x"})");
    tarsel_doc_t *other = tarsel_doc_new();
    const tarsel_val_t o = tarsel_get(doc->root, "o"), arr = tarsel_get(doc->root, "arr"),
                       s = tarsel_get(doc->root, "s");
    const tarsel_val_t v = tarsel_create_number(doc, 5);
    const tarsel_val_t foreign = tarsel_create_number(other, 6);
    const tarsel_val_t none = tarsel_make_null_handle();
    const Model before = read(doc->root);
    const size_t count = doc->node_count;
    // 16,777,216 bytes, one more than the 24-bit length of a node can express. Storing such a key
    // would shorten its length to 16,777,215.
    const std::string huge(0x1000000, 'k');

    struct Row {
        const char *name;
        bool got;
    };
    // The calls run while this table is being filled, so the loop after it only reports their
    // results. The last row passes two bytes, an a and a NUL, which must not match the key a:
    // lengths count, not just the bytes up to a terminator.
    const Row rows[] = {
        {"set: null object handle", tarsel_object_set_len(none, "a", 1, v)},
        {"set: null value handle", tarsel_object_set_len(o, "a", 1, none)},
        {"set: value from another document", tarsel_object_set_len(o, "a", 1, foreign)},
        {"set: object from another document", tarsel_object_set_len(tarsel_create_object(other), "a", 1, v)},
        {"set: key of 16,777,216 bytes", tarsel_object_set_len(o, huge.data(), huge.size(), v)},
        {"set: target an array", tarsel_object_set_len(arr, "a", 1, v)},
        {"set: target a string", tarsel_object_set_len(s, "a", 1, v)},
        {"push: null value handle", tarsel_array_push(arr, none)},
        {"push: null array handle", tarsel_array_push(none, v)},
        {"push: value from another document", tarsel_array_push(arr, foreign)},
        {"push: target an object", tarsel_array_push(o, v)},
        {"remove: null handle", tarsel_object_remove_len(none, "a", 1)},
        {"remove: target an array", tarsel_object_remove_len(arr, "a", 1)},
        {"remove: absent key", tarsel_object_remove_len(o, "b", 1)},
        {"remove: key that only prefixes", tarsel_object_remove_len(o, "a\0"s.data(), 2)},
    };
    for (const Row &r : rows) EXPECT_FALSE(r.got) << r.name;
    EXPECT_EQ(doc->node_count, count);
    EXPECT_EQ(read(doc->root), before);
    EXPECT_TRUE(well_formed(doc->root));
    tarsel_doc_free(other);
    tarsel_doc_free(doc);
}

TEST(Edit, LongestKeyIsAccepted) {
    tarsel_doc_t *doc = tarsel_doc_new();
    const tarsel_val_t obj = tarsel_create_object(doc);
    // 16,777,215 bytes is the largest length a node can hold. The key is also far larger than the
    // first arena chunk, so it has to get a chunk of its own.
    const std::string key(0xFFFFFF, 'k');
    ASSERT_TRUE(tarsel_object_set_len(obj, key.data(), key.size(), tarsel_create_null(doc)));
    tarsel_iter_t it = tarsel_iter_init(obj);
    ASSERT_TRUE(tarsel_iter_next(&it));
    ASSERT_EQ(tarsel_str_len(it.key), key.size());
    EXPECT_EQ(std::memcmp(tarsel_str(it.key), key.data(), key.size()), 0);
    // A stored key is followed by a NUL that its length does not count, so it can also be read as
    // a C string.
    EXPECT_EQ(tarsel_str(it.key)[key.size()], '\0');
    tarsel_doc_free(doc);
}

TEST(Edit, FullContainersRefuseNewChildren) {
    tarsel_doc_t *doc = tarsel_doc_new();
    // A full object is faked: one member whose value links back to its own key,
    // so that a walk over 0xFFFFFF members stays on real nodes.
    const tarsel_val_t obj = tarsel_create_object(doc);
    const tarsel_val_t one = tarsel_create_number(doc, 1);
    ASSERT_TRUE(tarsel_object_set_len(obj, "k", 1, one));
    tarsel_node_t *o = &doc->nodes[obj.node_idx];
    // The value now leads back to its own key, which closes a ring of two nodes. The pointer o is
    // taken after the set and not used once another node is created, because growth could move the
    // array.
    doc->nodes[one.node_idx].next_sibling = o->val.first_child;
    tarsel_node_set_type_len(o, TARSEL_OBJECT, 0xFFFFFF);

    const tarsel_val_t two = tarsel_create_number(doc, 2);
    const size_t count = doc->node_count;
    // The search passes all 16,777,215 members without a match, and only then is the full object
    // refused. The unchanged count shows that this happens before a key node is made.
    EXPECT_FALSE(tarsel_object_set_len(obj, "new", 3, two));
    EXPECT_EQ(doc->node_count, count);
    // Replacing does not raise the length, so a full object allows it. The new value takes over
    // the old one's link to the key, which keeps the ring closed.
    EXPECT_TRUE(tarsel_object_set_len(obj, "k", 1, two));  // an existing key is still replaced
    EXPECT_EQ(tarsel_num(tarsel_get(obj, "k")), 2.0);
    EXPECT_EQ(tarsel_node_length(&doc->nodes[obj.node_idx]), 0xFFFFFFu);

    const tarsel_val_t arr = tarsel_create_array(doc);
    // The array has no real children, and none are needed, because a push onto a full array must
    // be refused on its length alone.
    tarsel_node_set_type_len(&doc->nodes[arr.node_idx], TARSEL_ARRAY, 0xFFFFFF);
    EXPECT_FALSE(tarsel_array_push(arr, tarsel_create_null(doc)));
    EXPECT_EQ(tarsel_node_length(&doc->nodes[arr.node_idx]), 0xFFFFFFu);
    // One below the limit: the push must succeed and bring the length to exactly 0xFFFFFF, which
    // shows that the limit is not off by one.
    tarsel_node_set_type_len(&doc->nodes[arr.node_idx], TARSEL_ARRAY, 0xFFFFFE);
    doc->nodes[arr.node_idx].val.last_child = arr.node_idx;        // somewhere real to link from
    EXPECT_TRUE(tarsel_array_push(arr, tarsel_create_null(doc)));  // the last free place
    EXPECT_EQ(tarsel_node_length(&doc->nodes[arr.node_idx]), 0xFFFFFFu);
    tarsel_doc_free(doc);
}

TEST(Edit, KeyStorageFailureGivesTheNodeBack) {
    // An empty object would have its first_child written by the new key, while one with a member
    // would have the link of its last value written. Neither may happen before the key's bytes are
    // stored.
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty object" : "object with a member");
        TestAllocator a;
        tarsel_allocator_t rec = a.record();
        tarsel_doc_t *doc = tarsel_doc_new_ex(&rec);
        const tarsel_val_t obj = tarsel_create_object(doc);
        if (!empty) {
            ASSERT_TRUE(tarsel_object_set_len(obj, "a", 1, tarsel_create_number(doc, 1)));
        }
        const tarsel_val_t v = tarsel_create_null(doc);
        // A copy of the node, not a pointer to it, so that the comparison after the failed call
        // sees a change in type, length or child links.
        const tarsel_node_t saved = doc->nodes[obj.node_idx];
        const Model before = read(obj);
        const size_t count = doc->node_count;
        ASSERT_LT(count, doc->node_capacity);  // the key node needs no growth
        // The key is larger than what is left of the first chunk, so storing it
        // needs a new chunk, and that allocation is refused.
        const std::string key(70000, 'q');
        // Only the next call is refused. As fail_rest stays false, the second attempt with the
        // same key can get its chunk.
        a.fail_at = a.calls + 1;
        EXPECT_FALSE(tarsel_object_set_len(obj, key.data(), key.size(), v));
        EXPECT_EQ(a.failures, 1u);
        EXPECT_EQ(doc->node_count, count);
        EXPECT_EQ(std::memcmp(&doc->nodes[obj.node_idx], &saved, sizeof saved), 0);
        EXPECT_EQ(read(obj), before);
        // The slot given back is the next one handed out.
        EXPECT_TRUE(tarsel_object_set_len(obj, key.data(), key.size(), v));
        EXPECT_EQ(doc->node_count, count + 1);
        // The slot at the old count now holds the key, so the failed attempt did not leave an
        // abandoned node behind.
        EXPECT_EQ(tarsel_node_length(&doc->nodes[count]), key.size());
        EXPECT_TRUE(well_formed(obj));
        tarsel_doc_free(doc);
        EXPECT_EQ(a.outstanding_blocks, 0u);
    }
}

/* ---- Deep copy ------------------------------------------------------------ */

const char *const kCopySources[] = {
    "null",
    "true",
    "-12.5e3",
    R"("text")",
    R"("a\u0000b\u0000")",
    "[]",
    "{}",
    R"([1,"two",[3,[4,[]]],{"five":5},null,false])",
    R"({"a":{"b":{"c":[1,2,{"d":"e"}]}},"f":[],"g":{},"\u0000k":"v\u0000"})",
    R"({"a":1,"b":2,"a":3})",
    R"({"x":{"a":1,"a":{"z":[1],"z":[2]}},"y":[{"q":1,"q":null}]})",
    R"({"":"empty key","\u00e9t\u00e9":"\ud83d\ude00","esc":"\"\\\/\b\f\n\r\t"})",
};

TEST(Copy, IntoNewAndSameDocumentReadsAsCollapsedSource) {
    for (const char *text : kCopySources) {
        SCOPED_TRACE(text);
        const Model source = model_of(text);
        // Comparing with the collapsed model matters for sources such as {"a":1,"b":2,"a":3},
        // whose copy reads {"a":3,"b":2}.
        const Model expect = model_copy(source);
        {
            // Into a new document; the copy outlives the source and its text.
            tarsel_doc_t *dest = tarsel_doc_new();
            tarsel_doc_t *src = parse(text);
            const tarsel_val_t copy = tarsel_clone_val(dest, src->root);
            // The source is freed before the copy is read, so a string still pointing into the old
            // document or its text would be reading released memory.
            tarsel_doc_free(src);
            ASSERT_EQ(copy.doc, dest);
            EXPECT_EQ(read(copy), expect);
            EXPECT_TRUE(well_formed(copy));
            EXPECT_EQ(dest->root.node_idx, 0u);  // the document's own root is untouched
            EXPECT_EQ(tarsel_get_type(dest->root), TARSEL_NULL);
            tarsel_doc_free(dest);
        }
        {
            // Into its own document: a new value after the source, which stays as it was.
            tarsel_doc_t *doc = parse(text);
            const size_t count = doc->node_count;
            const tarsel_val_t copy = tarsel_clone_val(doc, doc->root);
            ASSERT_EQ(copy.doc, doc);
            // Nodes are added at the end, so an index at or past the old count shows that the copy
            // did not hand back a node of the source.
            EXPECT_GE(copy.node_idx, count);
            EXPECT_EQ(read(copy), expect);
            // The source keeps its repeated keys; the collapsing affects the copy only.
            EXPECT_EQ(read(doc->root), source);
            EXPECT_TRUE(well_formed(copy));
            // A copy of the copy, made while the node array keeps moving.
            const tarsel_val_t again = tarsel_clone_val(doc, copy);
            EXPECT_EQ(read(again), expect);
            tarsel_doc_free(doc);
        }
    }
}

TEST(Copy, StringsAreCopiedWholeAndNeverShared) {
    tarsel_doc_t *doc = parse(R"(["a\u0000b\u0000", "plain", {"k\u0000ey": "v"}])");
    const tarsel_val_t copy = tarsel_clone_val(doc, doc->root);
    // Only the first two elements are strings. The third is an object, whose key is compared
    // through iterators further down.
    for (size_t i = 0; i < 2; i++) {
        const tarsel_val_t s = tarsel_get_index(doc->root, i), c = tarsel_get_index(copy, i);
        ASSERT_EQ(tarsel_str_len(c), tarsel_str_len(s));
        // Even inside one document the copy gets bytes of its own, so the two strings must start
        // at different addresses.
        EXPECT_NE(tarsel_str(c), tarsel_str(s));
        EXPECT_EQ(std::memcmp(tarsel_str(c), tarsel_str(s), tarsel_str_len(s)), 0);
        EXPECT_EQ(tarsel_str(c)[tarsel_str_len(c)], '\0');
    }
    // The bytes are a, NUL, b, NUL. A copy that stopped at the first NUL would have length 1, and
    // one that took the last NUL for a terminator would have length 3.
    EXPECT_EQ(tarsel_str_len(tarsel_get_index(copy, 0)), 4u);
    tarsel_iter_t src_it = tarsel_iter_init(tarsel_get_index(doc->root, 2));
    tarsel_iter_t copy_it = tarsel_iter_init(tarsel_get_index(copy, 2));
    ASSERT_TRUE(tarsel_iter_next(&src_it) && tarsel_iter_next(&copy_it));
    EXPECT_EQ(std::string(tarsel_str(copy_it.key), tarsel_str_len(copy_it.key)), "k\0ey"s);
    EXPECT_NE(tarsel_str(copy_it.key), tarsel_str(src_it.key));
    tarsel_doc_free(doc);
}

TEST(Copy, NodesAreMadeInDepthFirstOrderWithKeysAfterValues) {
    tarsel_doc_t *src = parse(R"({"a":[1,2],"b":"x","a":true})");
    tarsel_doc_t *dest = tarsel_doc_new();  // node 0 is its root
    const tarsel_val_t obj = tarsel_clone_val(dest, src->root);
    // 1 object, 2 array, 3-4 its elements, 5 key a, 6 "x", 7 key b, 8 true
    // (replacing the array at a's first position).
    EXPECT_EQ(obj.node_idx, 1u);
    // This pointer is used only until the next copy into dest, which may move the node array. The
    // later checks go through dest->nodes again.
    const tarsel_node_t *n = dest->nodes;
    EXPECT_EQ(n[1].val.first_child, 5u);
    // Key a was first linked to the array at 2. The second a in the source replaced that value
    // with node 8, which then links on to key b at 7.
    EXPECT_EQ(n[5].next_sibling, 8u);
    EXPECT_EQ(n[8].next_sibling, 7u);
    EXPECT_EQ(n[7].next_sibling, 6u);
    // The string "x" is still the last value, although node 8 was made after it, because the
    // replacement happened at the first position.
    EXPECT_EQ(n[1].val.last_child, 6u);
    EXPECT_EQ(n[2].val.first_child, 3u);
    EXPECT_EQ(n[2].val.last_child, 4u);
    // The root and 8 copied nodes. The array at 2 and its elements 3 and 4 are no longer reachable
    // but still count, since replacing a value does not give its slots back.
    EXPECT_EQ(dest->node_count, 9u);
    EXPECT_EQ(read(obj), model_of(R"({"a":true,"b":"x"})"));

    // The pointer lookup finds the first member named a, which in the source is still the array,
    // and copying starts just as well from an inner value.
    const tarsel_val_t array = tarsel_clone_val(dest, tarsel_pointer_get(src->root, "/a"));
    EXPECT_EQ(read(array), model_of("[1,2]"));
    for (const char *text : {"[]", "{}"}) {
        tarsel_doc_t *e = parse(text);
        const tarsel_val_t c = tarsel_clone_val(dest, e->root);
        EXPECT_EQ(dest->nodes[c.node_idx].val.first_child, 0u);
        EXPECT_EQ(dest->nodes[c.node_idx].val.last_child, 0u);
        tarsel_doc_free(e);
    }
    tarsel_doc_free(dest);
    tarsel_doc_free(src);
}

TEST(Copy, NullArgumentsAndUnknownTypes) {
    tarsel_doc_t *doc = parse(R"([1,2,3])");
    const size_t count = doc->node_count;
    EXPECT_FALSE(tarsel_valid(tarsel_clone_val(nullptr, doc->root)));
    EXPECT_FALSE(tarsel_valid(tarsel_clone_val(doc, tarsel_make_null_handle())));
    EXPECT_EQ(doc->node_count, count);
    // A node with a type code outside the six is left out of its container.
    const uint32_t second = tarsel_get_index(doc->root, 1).node_idx;
    // Overwrites the whole word that holds type and length, but leaves next_sibling, so the chain
    // still leads on to the third element.
    doc->nodes[second].type_and_length = 9;
    EXPECT_FALSE(tarsel_valid(tarsel_clone_val(doc, tarsel_val_t{doc, second})));
    // The copy must step past the unknown node and also leave it out of the length, so [1,2,3]
    // with the middle one spoiled gives [1,3].
    EXPECT_EQ(read(tarsel_clone_val(doc, doc->root)), model_of("[1,3]"));
    tarsel_doc_free(doc);
}

TEST(Copy, ValueLinkedIntoItselfIsLeftOut) {
    // The self links come last: a member appended after one would rewrite the
    // shared node's next_sibling.
    tarsel_doc_t *doc = tarsel_doc_new();
    const tarsel_val_t obj = tarsel_create_object(doc);
    ASSERT_TRUE(tarsel_object_set_len(obj, "n", 1, tarsel_create_number(doc, 1)));
    // Linking the object under its own key makes a cycle: following self arrives at the same node,
    // and a copy that kept descending would never end.
    ASSERT_TRUE(tarsel_object_set_len(obj, "self", 4, obj));
    ASSERT_TRUE(tarsel_object_set_len(obj, "again", 5, obj));  // two ways back: no exponential walk
    const tarsel_val_t arr = tarsel_create_array(doc);
    ASSERT_TRUE(tarsel_array_push(arr, tarsel_create_bool(doc, true)));
    ASSERT_TRUE(tarsel_array_push(arr, arr));
    ASSERT_TRUE(tarsel_array_push(arr, arr));

    tarsel_doc_t *dest = tarsel_doc_new();
    const tarsel_val_t copy = tarsel_clone_val(dest, obj);
    // A member that leads back is dropped together with its key. Neither a null nor an empty
    // object stands in for it.
    EXPECT_EQ(read(copy), model_of(R"({"n":1})"));
    EXPECT_TRUE(well_formed(copy));
    EXPECT_EQ(read(tarsel_clone_val(dest, arr)), model_of("[true]"));
    // The same holds when source and destination are one document, where new nodes are added
    // beside the cycle being walked.
    EXPECT_EQ(read(tarsel_clone_val(doc, arr)), model_of("[true]"));
    tarsel_doc_free(dest);
    tarsel_doc_free(doc);
}

// Links back to containers far above, met after the path has outgrown its
// first frames (32, then 64): the containers entered before each growth must
// still be found on the path, or the cycle is walked once more before it is seen.
TEST(Copy, LinksFarUpAPathThatGrewAreLeftOut) {
    // 100 levels take the path past 32 and then past 64 frames, so both growths happen before the
    // links back are met at the bottom.
    constexpr int kDepth = 100;
    tarsel_doc_t *doc = tarsel_doc_new();
    std::vector<tarsel_val_t> a;
    for (int i = 0; i < kDepth; i++) {
        a.push_back(tarsel_create_array(doc));
        if (i > 0) {
            ASSERT_TRUE(tarsel_array_push(a[i - 1], a[i]));
        }
    }
    ASSERT_TRUE(tarsel_array_push(a.back(), tarsel_create_bool(doc, true)));
    // Each linked array is the only element of its parent, so the links may
    // share its next_sibling.
    ASSERT_TRUE(tarsel_array_push(a.back(), a[5]));
    ASSERT_TRUE(tarsel_array_push(a.back(), a[40]));

    // One bracket for each array on each side of the single true. A cycle noticed too late would
    // add further levels inside.
    const std::string expected = std::string(kDepth, '[') + "true" + std::string(kDepth, ']');
    tarsel_doc_t *dest = tarsel_doc_new();
    EXPECT_EQ(read(tarsel_clone_val(dest, a[0])), model_of(expected));
    EXPECT_EQ(read(tarsel_clone_val(doc, a[0])), model_of(expected));
    tarsel_doc_free(dest);
    tarsel_doc_free(doc);
}

/* ---- Merge patch ---------------------------------------------------------- */

struct MergeCase {
    // All three are JSON texts. The result lists members in the order the merge must leave them:
    // those of the target first, then the new ones as the patch names them.
    const char *target, *patch, *result;
};

// RFC 7386: the example of its section 3, then every example of Appendix A.
const MergeCase kRfcCases[] = {
    {R"({"title":"Goodbye!","author":{"givenName":"John","familyName":"Doe"},"tags":["example","sample"],
        "content":"This will be unchanged"})",
     R"({"title":"Hello!","phoneNumber":"+01-123-456-7890","author":{"familyName":null},"tags":["example"]})",
     R"({"title":"Hello!","author":{"givenName":"John"},"tags":["example"],"content":"This will be unchanged",
        "phoneNumber":"+01-123-456-7890"})"},
    {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
    {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
    {R"({"a":"b"})", R"({"a":null})", R"({})"},
    {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
    {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
    {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
    {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
    {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
    {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
    {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
    {R"({"a":"foo"})", "null", "null"},
    {R"({"a":"foo"})", R"("bar")", R"("bar")"},
    {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
    {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
    {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
};

// The cases of the merge's own rules: repeated keys, in-place merges, new
// objects, members that hold other types.
const MergeCase kRuleCases[] = {
    {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
    {R"({"x":0})", R"({"c":{"d":null,"e":1}})", R"({"x":0,"c":{"e":1}})"},
    {R"({"a":[1,2],"b":0})", R"({"a":[3]})", R"({"a":[3],"b":0})"},
    {R"({"a":1,"b":0})", R"({"a":{"x":1}})", R"({"a":{"x":1},"b":0})"},
    {R"({"a":1,"b":2,"a":3})", R"({"a":null})", R"({"b":2,"a":3})"},
    {R"({"a":1,"a":2})", R"({"a":{"y":1}})", R"({"a":{"y":1},"a":2})"},
    {R"("str")", R"({"k":"v"})", R"({"k":"v"})"},
    {R"({"a":1})", "{}", R"({"a":1})"},
    {"[1]", "{}", "{}"},
    {R"({"a":1})", R"({"a":2,"a":3})", R"({"a":3})"},
    {R"({"a":1})", R"({"a":{"x":1},"a":null})", R"({})"},
    {R"({"a":{"x":1}})", R"({"a":{"y":2},"a":{"z":3}})", R"({"a":{"x":1,"y":2,"z":3}})"},
    {R"({})", R"({"n":{"a":1,"a":2,"b":null}})", R"({"n":{"a":2}})"},
    {R"({"k":null})", R"({"k":null,"m":null})", R"({})"},
    {R"({"deep":{"er":{"est":1,"keep":true}}})", R"({"deep":{"er":{"est":{"x":[]}}}})",
     R"({"deep":{"er":{"est":{"x":[]},"keep":true}}})"},
    {R"({"\u0000":1,"":2})", R"({"":null,"\u0000":{}})", R"({"\u0000":{}})"},
};

// Applies a case with the patch in another document (freed before the result is
// read) and with the patch copied into the target's document.
// A patch copied into the target's document has its repeated keys collapsed, so
// there the model decides.
void run_merge_case(const MergeCase &c) {
    const Model patch_model = model_of(c.patch);
    // The model itself is checked against the written result first, since it later supplies the
    // expectation for same-document patches with repeated keys.
    EXPECT_EQ(model_merge(model_of(c.target), patch_model, false), model_of(c.result));
    for (bool same_doc : {false, true}) {
        const Model expect = same_doc && model_copy(patch_model) != patch_model
                                 ? model_merge(model_of(c.target), model_copy(patch_model), true)
                                 : model_of(c.result);
        SCOPED_TRACE(std::string(c.target) + " + " + c.patch + (same_doc ? " (same document)" : ""));
        tarsel_doc_t *doc = parse(c.target);
        tarsel_doc_t *patch_doc = parse(c.patch);
        tarsel_val_t patch = patch_doc->root;
        if (same_doc) {
            // Copying brings the patch into the target's document. After that the merge may link
            // the patch's nodes directly.
            patch = tarsel_clone_val(doc, patch_doc->root);
            tarsel_doc_free(patch_doc);
            // Cleared because the common free after the merge would otherwise release the document
            // twice; freeing null does nothing.
            patch_doc = nullptr;
        }
        const tarsel_val_t target = doc->root;
        const tarsel_val_t result = tarsel_merge_patch(target, patch);
        // Freed before the result is read, so a value merged from the other document must have
        // been copied in full, strings included.
        tarsel_doc_free(patch_doc);
        ASSERT_EQ(result.doc, doc);
        EXPECT_EQ(read(result), expect);
        EXPECT_TRUE(well_formed(result));
        if (model_of(c.target).type == TARSEL_OBJECT && model_of(c.patch).type == TARSEL_OBJECT) {
            // Callers that hold a handle to an object target can go on using it, because an object
            // patch edits that node and does not replace it.
            EXPECT_TRUE(same(result, target));  // patched in place
        }
        if (model_of(c.patch).type != TARSEL_OBJECT) {
            EXPECT_EQ(read(target), model_of(c.target));  // the target is left alone
            // With a patch in the same document the handle returned is the patch's own; otherwise
            // it must be a different one that belongs to the target's document.
            EXPECT_EQ(same(result, patch), same_doc);     // linked, or a copy
        }
        tarsel_doc_free(doc);
    }
}

TEST(Merge, Rfc7386Examples) {
    for (const MergeCase &c : kRfcCases) run_merge_case(c);
}

TEST(Merge, RulesOfTheSteps) {
    for (const MergeCase &c : kRuleCases) run_merge_case(c);
}

TEST(Merge, NonObjectTargetBecomesANewObject) {
    tarsel_doc_t *doc = parse(R"(["s",{"a":1}])");
    const tarsel_val_t s = tarsel_get_index(doc->root, 0);
    tarsel_doc_t *patch = parse(R"({"k":[1]})");
    const tarsel_val_t result = tarsel_merge_patch(s, patch->root);
    // The new object is returned but not linked where the string stood. A caller who wants it in
    // the array or object has to put it there.
    EXPECT_FALSE(same(result, s));
    EXPECT_EQ(result.doc, doc);
    EXPECT_EQ(read(result), model_of(R"({"k":[1]})"));
    EXPECT_EQ(read(doc->root), model_of(R"(["s",{"a":1}])"));  // the string node is unchanged
    tarsel_doc_free(patch);
    tarsel_doc_free(doc);
}

TEST(Merge, NullHandlesReturnTheTargetUnchanged) {
    tarsel_doc_t *doc = parse(R"({"a":1})");
    const size_t count = doc->node_count;
    // A null patch leaves the target as it is, while a null target gives a null handle, as there
    // is no document to build a result in.
    EXPECT_TRUE(same(tarsel_merge_patch(doc->root, tarsel_make_null_handle()), doc->root));
    EXPECT_FALSE(tarsel_valid(tarsel_merge_patch(tarsel_make_null_handle(), doc->root)));
    EXPECT_EQ(doc->node_count, count);
    EXPECT_EQ(read(doc->root), model_of(R"({"a":1})"));
    tarsel_doc_free(doc);
}

TEST(Merge, SameDocumentPatchValuesAreLinkedNotCopied) {
    tarsel_doc_t *doc = parse(R"({"t":{"a":1,"b":[0]},"p":{"a":[2,3],"c":"new","b":{"x":true}}})");
    const tarsel_val_t t = tarsel_get(doc->root, "t"), p = tarsel_get(doc->root, "p");
    const tarsel_val_t pa = tarsel_get(p, "a"), pc = tarsel_get(p, "c"), pb = tarsel_get(p, "b");
    const tarsel_val_t result = tarsel_merge_patch(t, p);
    EXPECT_TRUE(same(result, t));
    // Identity is compared because a copy would read the same. The array and the string are taken
    // over as nodes, without using new slots for their contents.
    EXPECT_TRUE(same(tarsel_get(t, "a"), pa));
    EXPECT_TRUE(same(tarsel_get(t, "c"), pc));
    EXPECT_FALSE(same(tarsel_get(t, "b"), pb));  // objects are merged into new objects
    // a and b keep the places they have in the target, and c, which is new there, goes to the end
    // although the patch lists it before b.
    EXPECT_EQ(read(t), model_of(R"({"a":[2,3],"b":{"x":true},"c":"new"})"));
    // Checked from t and not from the root: nodes such as the array are now reachable from both t
    // and p, which the checker would report as reached twice.
    EXPECT_TRUE(well_formed(t));
    tarsel_doc_free(doc);
}

TEST(Merge, PatchLinkedIntoItselfIsNotAppliedAgain) {
    tarsel_doc_t *pdoc = tarsel_doc_new();
    const tarsel_val_t p = tarsel_create_object(pdoc);
    ASSERT_TRUE(tarsel_object_set_len(p, "v", 1, tarsel_create_number(pdoc, 1)));
    const tarsel_val_t inner = tarsel_create_object(pdoc);
    ASSERT_TRUE(tarsel_object_set_len(inner, "w", 1, tarsel_create_number(pdoc, 2)));
    // inner refers twice to p, and p contains inner once the last link below is made. Applying the
    // patch without tracking its open objects would go round without end.
    ASSERT_TRUE(tarsel_object_set_len(inner, "up", 2, p));
    ASSERT_TRUE(tarsel_object_set_len(inner, "up2", 3, p));
    ASSERT_TRUE(tarsel_object_set_len(p, "in", 2, inner));

    tarsel_doc_t *doc = parse(R"({"v":0})");
    EXPECT_EQ(read(tarsel_clone_val(doc, p)), model_of(R"({"v":1,"in":{"w":2}})"));
    const tarsel_val_t result = tarsel_merge_patch(doc->root, p);
    EXPECT_TRUE(same(result, doc->root));
    // The members up and up2 are missing altogether. An empty object in their place would mean
    // that the merge created the target before it noticed the cycle.
    EXPECT_EQ(read(result), model_of(R"({"v":1,"in":{"w":2}})"));
    EXPECT_TRUE(well_formed(result));
    tarsel_doc_free(doc);
    tarsel_doc_free(pdoc);
}

TEST(Merge, PatchLinkedFarUpAPathThatGrewIsNotAppliedAgain) {
    constexpr int kDepth = 100;
    tarsel_doc_t *pdoc = tarsel_doc_new();
    std::vector<tarsel_val_t> o;
    for (int i = 0; i < kDepth; i++) {
        o.push_back(tarsel_create_object(pdoc));
        if (i > 0) {
            ASSERT_TRUE(tarsel_object_set_len(o[i - 1], "k", 1, o[i]));
        }
    }
    ASSERT_TRUE(tarsel_object_set_len(o.back(), "x", 1, tarsel_create_number(pdoc, 1)));
    // Object 5 lies among the first frames of the path and object 40 was entered after an early
    // growth, so both must still be found when the path is 100 levels deep. Each is the only
    // member of its parent, so linking it again does not disturb other members.
    ASSERT_TRUE(tarsel_object_set_len(o.back(), "up", 2, o[5]));
    ASSERT_TRUE(tarsel_object_set_len(o.back(), "up2", 3, o[40]));

    std::string expected = R"({"x":1})";
    // Works from the inside out: {"x":1} is the innermost of the 100 objects, and 99 wrappings
    // supply the others.
    for (int i = 1; i < kDepth; i++) expected = R"({"k":)" + expected + "}";
    tarsel_doc_t *doc = parse("{}");
    const tarsel_val_t result = tarsel_merge_patch(doc->root, o[0]);
    EXPECT_EQ(read(result), model_of(expected));
    EXPECT_TRUE(well_formed(result));
    tarsel_doc_free(doc);
    tarsel_doc_free(pdoc);
}

/* ---- Allocation failures -------------------------------------------------- */

// A value that makes a copy allocate in every way it can: node growth, several
// arena chunks, and a path deeper than the stack's inline frames.
Model allocation_heavy_value() {
    Model deep = m_str("bottom");
    // Objects at even i, arrays at odd i. Each level carries a number beside the nested value, so
    // a copy that fails below still has something to link after it.
    for (int i = 0; i < 80; i++) deep = (i % 2) ? m_arr({deep, m_num(i)}) : m_obj({{"k", deep}, {"n", m_num(i)}});
    Model root = m_obj();
    root.members.emplace_back("deep", deep);
    Model strings = m_arr();
    // 40 strings of 5000 bytes are 200000 bytes, about three times what the first chunk of 65536
    // offers.
    for (int i = 0; i < 40; i++) strings.items.push_back(m_str(std::string(5000, static_cast<char>('a' + i % 26))));
    root.members.emplace_back("strings", strings);
    Model many = m_obj();
    // 200 members are 400 nodes with their keys, which takes several doublings from the 16 slots
    // of a new document.
    for (int i = 0; i < 200; i++) many.members.emplace_back("key" + std::to_string(i), m_num(i));
    root.members.emplace_back(std::string(3000, 'K'), many);
    Model nest = m_num(1);
    // Objects only, unlike the alternating value above. A merge descends through objects and takes
    // an array as a whole, so this branch is what makes the merge's own path deep.
    for (int i = 0; i < 40; i++) nest = m_obj({{"o", nest}, {"i", m_num(i)}});
    root.members.emplace_back("nest", nest);
    return root;
}

// True when `part` is `whole` with some children left out, at any depth.
bool is_part_of(const Model &part, const Model &whole) {
    if (part.type != whole.type) return false;
    if (part.type == TARSEL_ARRAY) {
        size_t j = 0;
        for (const Model &item : part.items) {
            while (j < whole.items.size() && !is_part_of(item, whole.items[j])) j++;
            // Out of candidates means the item has no counterpart. Otherwise the increment uses up
            // the match, so two items cannot claim the same one and the order has to agree: [1,3]
            // is part of [1,2,3], but [3,1] is not.
            if (j++ == whole.items.size()) return false;
        }
        return true;
    }
    if (part.type == TARSEL_OBJECT) {
        size_t j = 0;
        for (const auto &[k, v] : part.members) {
            // A member counts only if its key is equal and its value is a part of the other value,
            // so a child linked under the wrong key is noticed.
            while (j < whole.members.size() && !(whole.members[j].first == k && is_part_of(v, whole.members[j].second)))
                j++;
            if (j++ == whole.members.size()) return false;
        }
        return true;
    }
    // Scalars must agree completely. A string cut short by a failed allocation is not accepted as
    // a part.
    return part == whole;
}

// Runs `op` on a fresh destination document, prepared by `setup`, once for every
// allocation `op` makes, refusing that one (and, in a second pass, every one
// after it too).
template <class Setup, class Op, class Check>
void fail_each_allocation(Setup setup, Op op, Check check) {
    for (bool rest : {false, true}) {
        // The number of allocations is not known beforehand. n keeps rising until a run ends
        // without a refusal, and that run has shown the complete result.
        for (size_t n = 1;; n++) {
            SCOPED_TRACE("allocation " + std::to_string(n) + (rest ? " and after" : ""));
            TestAllocator a;
            tarsel_allocator_t rec = a.record(n % 2 == 0);  // both growth paths
            tarsel_doc_t *dest = tarsel_doc_new_ex(&rec);
            ASSERT_NE(dest, nullptr);
            const tarsel_val_t prepared = setup(dest);
            // Counted from the calls made so far, so creating and preparing the document is never
            // disturbed and n = 1 is the first allocation of op.
            a.fail_at = a.calls + n;
            a.fail_rest = rest;
            const tarsel_val_t result = op(prepared);
            const bool failed = a.failures > 0;
            // The check also runs for the refused runs, before the document is freed, so that
            // whatever was returned can be walked. The allocator's balance is examined after that.
            check(dest, result, failed);
            tarsel_doc_free(dest);
            EXPECT_EQ(a.outstanding_blocks, 0u);
            EXPECT_EQ(a.outstanding_bytes, 0u);
            if (!failed) {
                EXPECT_GT(n, 5u);  // the value really does allocate
                break;
            }
        }
    }
}

TEST(AllocationFailure, CopyLeavesOutWhatItCannotMake) {
    const Model source = allocation_heavy_value();
    tarsel_doc_t *src = parse(json_of(source));
    fail_each_allocation(
        [&](tarsel_doc_t *dest) {
            // This handle to the new root only carries the document to op, because prepared is the
            // one value handed on.
            return tarsel_val_t{dest, 0};
        },
        [&](tarsel_val_t dest_root) { return tarsel_clone_val(dest_root.doc, src->root); },
        [&](tarsel_doc_t *, tarsel_val_t copy, bool failed) {
            if (!failed) {
                // A complete copy equals the source itself without model_copy, since the value
                // built for this test has no repeated keys within an object.
                EXPECT_EQ(read(copy), source);
            } else if (copy.doc) {
                EXPECT_TRUE(well_formed(copy));
                // What could not be made may be missing, but what is there has to be unaltered and
                // in order. A null handle is accepted as well, for the case where even the top
                // value could not be made.
                EXPECT_TRUE(is_part_of(read(copy), source));
            }
        });
    tarsel_doc_free(src);
}

TEST(AllocationFailure, MergeKeepsTheTargetWellFormed) {
    const Model patch_model = allocation_heavy_value();
    const std::string target_text = R"({"deep":{"k":1,"z":[1]},"strings":null,"other":{"x":[1,2]}})";
    const Model expect = model_merge(model_of(target_text), patch_model, false);
    tarsel_doc_t *patch = parse(json_of(patch_model));
    tarsel_doc_t *target_src = parse(target_text);
    // With false the target is the null root of the new document, so the merge has to create the
    // top object too and may fail at that step.
    for (bool object_target : {true, false}) {
        fail_each_allocation(
            [&](tarsel_doc_t *dest) { return object_target ? tarsel_clone_val(dest, target_src->root) : dest->root; },
            [&](tarsel_val_t target) { return tarsel_merge_patch(target, patch->root); },
            [&](tarsel_doc_t *, tarsel_val_t result, bool failed) {
                if (!failed) {
                    // For the null target the result is the patch alone. Otherwise it also
                    // contains what the target had, such as the members z and other.
                    EXPECT_EQ(read(result), object_target ? expect : model_merge(m_null(), patch_model, false));
                } else if (result.doc) {
                    // After a failure the target may be patched in part, and how much is left
                    // open. Only its links and strings have to be sound.
                    EXPECT_TRUE(well_formed(result));
                }
            });
    }
    tarsel_doc_free(target_src);
    tarsel_doc_free(patch);
}

/* ---- Deep values ---------------------------------------------------------- */

// Builds arrays and objects alternating `depth` levels down, innermost a string.
tarsel_val_t build_chain(tarsel_doc_t *doc, uint32_t depth) {
    const tarsel_val_t top = tarsel_create_array(doc);
    tarsel_val_t curr = top;
    for (uint32_t i = 1; i < depth; i++) {
        // The top level is 0 and an array, so odd levels are objects. chain_depth expects the same
        // alternation.
        const bool object = i % 2;
        const tarsel_val_t next = object ? tarsel_create_object(doc) : tarsel_create_array(doc);
        if (tarsel_get_type(curr) == TARSEL_OBJECT) {
            EXPECT_TRUE(tarsel_object_set_len(curr, "k", 1, next));
        } else {
            EXPECT_TRUE(tarsel_array_push(curr, next));
        }
        curr = next;
    }
    // The innermost value is a string, so reading "bottom" at the end shows that the copy reached
    // the last level.
    tarsel_doc_t *scratch = parse(R"("bottom")");
    const tarsel_val_t bottom = tarsel_clone_val(doc, scratch->root);
    tarsel_doc_free(scratch);
    if (tarsel_get_type(curr) == TARSEL_OBJECT) {
        EXPECT_TRUE(tarsel_object_set_len(curr, "k", 1, bottom));
    } else {
        EXPECT_TRUE(tarsel_array_push(curr, bottom));
    }
    return top;
}

// Walks down a chain without recursion; its depth, or 0 when it is not one.
uint32_t chain_depth(tarsel_val_t v) {
    uint32_t depth = 0;
    while (tarsel_get_type(v) == TARSEL_ARRAY || tarsel_get_type(v) == TARSEL_OBJECT) {
        // Every level must hold exactly one child. An empty container would be the sign of a copy
        // that gave up on the way down.
        if (tarsel_size(v) != 1) return 0;
        const tarsel_type_t expect = depth % 2 ? TARSEL_OBJECT : TARSEL_ARRAY;
        if (tarsel_get_type(v) != expect) return 0;
        tarsel_iter_t it = tarsel_iter_init(v);
        tarsel_iter_next(&it);
        v = it.value;
        depth++;
    }
    return std::string(tarsel_str(v), tarsel_str_len(v)) == "bottom" ? depth : 0;
}

TEST(Deep, HundredThousandLevelsCopyWithoutRecursion) {
    // At this depth a call for each level could exhaust the thread's stack, so the copy has to
    // keep its path elsewhere. The recursive read cannot be used for the same reason, and
    // chain_depth takes its place.
    constexpr uint32_t kDepth = 100000;
    tarsel_doc_t *doc = tarsel_doc_new();
    const tarsel_val_t chain = build_chain(doc, kDepth);
    // The source is checked first, so that a wrong depth in a copy cannot be blamed on the way the
    // chain was built.
    ASSERT_EQ(chain_depth(chain), kDepth);

    tarsel_doc_t *dest = tarsel_doc_new();
    EXPECT_EQ(chain_depth(tarsel_clone_val(dest, chain)), kDepth);
    tarsel_doc_free(dest);
    EXPECT_EQ(chain_depth(tarsel_clone_val(doc, chain)), kDepth);
    tarsel_doc_free(doc);
}

TEST(Deep, HundredThousandLevelsMergeWithoutRecursion) {
    constexpr uint32_t kDepth = 100000;
    tarsel_doc_t *pdoc = tarsel_doc_new();
    const tarsel_val_t patch = tarsel_create_object(pdoc);
    tarsel_val_t curr = patch;
    // Together with the outer patch object this makes 100000 objects. The merge has to enter each
    // of them, because only values that are not objects are linked or copied whole.
    for (uint32_t i = 1; i < kDepth; i++) {
        const tarsel_val_t next = tarsel_create_object(pdoc);
        ASSERT_TRUE(tarsel_object_set_len(curr, "k", 1, next));
        curr = next;
    }
    ASSERT_TRUE(tarsel_object_set_len(curr, "leaf", 4, tarsel_create_number(pdoc, 7)));

    auto depth_of = [](tarsel_val_t v) {
        uint32_t depth = 0;
        for (; tarsel_get_type(v) == TARSEL_OBJECT; depth++) {
            const tarsel_val_t next = tarsel_get(v, "k");
            // The innermost object has no k, so the lookup gives a null handle. It counts as a
            // level itself, hence the plus one, but only if its leaf holds 7.
            if (!next.doc) return tarsel_num(tarsel_get(v, "leaf")) == 7 ? depth + 1 : 0;
            v = next;
        }
        // The suffix is needed because a lambda's return statements must all deduce the same type,
        // here that of depth + 1.
        return 0u;
    };
    tarsel_doc_t *doc = tarsel_doc_new();
    const tarsel_val_t target = tarsel_create_object(doc);
    EXPECT_TRUE(same(tarsel_merge_patch(target, patch), target));  // every level new
    EXPECT_EQ(depth_of(target), kDepth);
    EXPECT_TRUE(same(tarsel_merge_patch(target, patch), target));  // every level in place
    EXPECT_EQ(depth_of(target), kDepth);
    tarsel_doc_free(doc);
    tarsel_doc_free(pdoc);
}

/* ---- Random edits against the reference model ----------------------------- */

class RandomEdits {
  public:
    // The seed alone determines the sequence, and the test prints it with a failure, so a failing
    // run can be repeated.
    explicit RandomEdits(uint32_t seed) : rng_(seed) {}

    Model value(int depth, bool patch = false) {
        // At depth 0 only kinds 0 to 3, the scalars, can come up, which ends the recursion. Above
        // that, kinds 5 and 6 both fall to the default, so objects are twice as likely as arrays.
        const int kind = pick(depth > 0 ? 7 : 4);
        // In a patch about a quarter of the values are turned into null at each level, so that
        // deletions occur often enough, nested ones included.
        if (patch && pick(4) == 0) return m_null();
        switch (kind) {
            case 0:
                return m_null();
            case 1:
                return m_bool(pick(2));
            case 2:
                // Either a whole number from -1000 to 999 or a multiple of 1/64. Both are exact as
                // doubles, so a difference after a round trip is not a matter of rounding.
                return m_num(pick(3) ? static_cast<double>(pick(2000)) - 1000 : pick(100000) / 64.0);
            case 3:
                return m_str(key());
            case 4: {
                Model a = m_arr();
                for (int i = pick(4); i > 0; i--) a.items.push_back(value(depth - 1, patch));
                return a;
            }
            default: {
                Model o = m_obj();
                // Zero to four members with keys drawn independently, so the same key can appear
                // twice. Such repeats survive in parsed documents only.
                for (int i = pick(5); i > 0; i--) o.members.emplace_back(key(), value(depth - 1, patch));
                return o;
            }
        }
    }

    std::string key() {
        // There are only eight keys, which makes hits on existing members and repeats frequent.
        // Among them are the empty key, one with a NUL, one that needs escaping, a two-byte
        // character and a control character.
        static const std::string keys[] = {"a", "b", "c", "", "k\0ey"s, "\"q\"", "\xc3\xa9", "\n"};
        return keys[pick(std::size(keys))];
    }

    // n must be at least 1, since n - 1 would wrap around for 0. How the distribution maps the
    // generator's output is up to the standard library, so a seed repeats its run only with the
    // same one.
    int pick(size_t n) { return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_)); }

    // A path from the root to a random value, or to a random container.
    std::vector<size_t> path(const Model &root, bool container) {
        std::vector<std::vector<size_t>> found;
        std::vector<size_t> current;
        collect(root, container, current, found);
        // An empty path normally means the root itself. It also results when a container was asked
        // for and the root is a scalar, so a caller that can meet this has to check the type.
        return found.empty() ? std::vector<size_t>{} : found[pick(found.size())];
    }

  private:
    static void collect(const Model &m, bool container, std::vector<size_t> &current,
                        std::vector<std::vector<size_t>> &found) {
        const bool is_container = m.type == TARSEL_ARRAY || m.type == TARSEL_OBJECT;
        // The path so far is recorded before descending, which puts the root in the list as the
        // empty path.
        if (!container || is_container) found.push_back(current);
        const size_t n = m.type == TARSEL_ARRAY ? m.items.size() : m.members.size();
        for (size_t i = 0; is_container && i < n; i++) {
            current.push_back(i);
            collect(m.type == TARSEL_ARRAY ? m.items[i] : m.members[i].second, container, current, found);
            // Takes the step back off, so that the next sibling starts from the same prefix.
            current.pop_back();
        }
    }

    std::mt19937 rng_;
};

tarsel_val_t follow(tarsel_val_t v, const std::vector<size_t> &path) {
    // Steps are positions and not keys, because a lookup by key could not reach the second of two
    // members with the same name. Position 2 takes three calls of the iterator.
    for (size_t step : path) {
        tarsel_iter_t it = tarsel_iter_init(v);
        for (size_t i = 0; i <= step; i++) tarsel_iter_next(&it);
        v = it.value;
    }
    return v;
}

// The counterpart for the model: the same path leads to the matching value. The reference ends
// with the next change to a vector above it, so each use edits through it at once.
Model &follow(Model &m, const std::vector<size_t> &path) {
    Model *p = &m;
    for (size_t step : path) p = p->type == TARSEL_ARRAY ? &p->items[step] : &p->members[step].second;
    return *p;
}

// Links `v` into a random container on both sides.
void link_somewhere(RandomEdits &r, tarsel_val_t root, Model &model, tarsel_val_t v, const Model &mv) {
    const std::vector<size_t> path = r.path(model, true);
    // Nothing is linked when the model has no container at all; the value in the document then
    // stays unused.
    if (path.empty() && model.type != TARSEL_ARRAY && model.type != TARSEL_OBJECT) return;
    Model &target = follow(model, path);
    const tarsel_val_t handle = follow(root, path);
    if (target.type == TARSEL_ARRAY) {
        // The value handed in must not be linked anywhere yet, as a node fits in only one chain.
        // The callers pass copies they have just made.
        ASSERT_TRUE(tarsel_array_push(handle, v));
        target.items.push_back(mv);
    } else {
        const std::string k = r.key();
        ASSERT_TRUE(tarsel_object_set_len(handle, k.data(), k.size(), v));
        model_set(target, k, mv);
    }
}

TEST(RandomEdits, AgreeWithTheReferenceModel) {
    for (uint32_t seed = 1; seed <= 150; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomEdits r(seed);
        tarsel_doc_t *doc;
        Model model;
        tarsel_val_t root;
        if (seed % 2) {
            model = r.value(3);
            // Edits need a container at the top, so a scalar is wrapped as the only member of an
            // object.
            if (model.type != TARSEL_OBJECT && model.type != TARSEL_ARRAY) model = m_obj({{"a", model}});
            doc = parse(json_of(model));
            root = doc->root;
        } else {
            doc = tarsel_doc_new();
            // Even seeds start from an empty container: seeds divisible by 4 from an array, the
            // other even ones from an object.
            model = seed % 4 ? m_obj() : m_arr();
            root = build(doc, model);
            // The built value replaces the null root that the document was created with, because
            // the writer at the end works on the document and starts from doc->root.
            doc->root = root;
        }
        for (int step = 0; step < 40; step++) {
            const int op = r.pick(7);
            SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
            if (op == 0 || op == 1) {  // set or push a built value
                // The path is chosen once on the model and followed on both sides, so the library
                // and the model edit the same place.
                const std::vector<size_t> path = r.path(model, true);
                Model &target = follow(model, path);
                // The handle is an index and outlasts the building of the new value, even if the
                // node array moves meanwhile.
                const tarsel_val_t handle = follow(root, path);
                const Model v = model_copy(r.value(2));  // a built value has no repeated keys
                if (target.type == TARSEL_OBJECT) {
                    const std::string k = r.key();
                    ASSERT_TRUE(tarsel_object_set_len(handle, k.data(), k.size(), build(doc, v)));
                    model_set(target, k, v);
                } else if (target.type == TARSEL_ARRAY) {
                    ASSERT_TRUE(tarsel_array_push(handle, build(doc, v)));
                    target.items.push_back(v);
                }
            } else if (op == 2) {  // remove
                const std::vector<size_t> path = r.path(model, true);
                Model &target = follow(model, path);
                if (target.type == TARSEL_OBJECT) {
                    const std::string k = r.key();
                    // The two arguments may be evaluated in either order, which does no harm
                    // because one changes only the document and the other only the model.
                    EXPECT_EQ(tarsel_object_remove_len(follow(root, path), k.data(), k.size()),
                              model_remove(target, k));
                }
            } else if (op == 3) {  // copy a value of the document into itself
                const std::vector<size_t> path = r.path(model, false);
                // Taken before the copy is linked, because the chosen container may lie inside the
                // copied value, and the copy must not contain itself.
                const Model copied = model_copy(follow(model, path));
                const tarsel_val_t copy = tarsel_clone_val(doc, follow(root, path));
                ASSERT_EQ(read(copy), copied);
                link_somewhere(r, root, model, copy, copied);
            } else if (op == 4) {  // copy a value from another document
                const Model v = r.value(3);
                tarsel_doc_t *other = parse(json_of(v));
                const tarsel_val_t copy = tarsel_clone_val(doc, other->root);
                // The other document goes before the copy is linked, so each later read in this
                // run depends on the copy's own strings.
                tarsel_doc_free(other);
                link_somewhere(r, root, model, copy, model_copy(v));
            } else {  // merge into the root or into an object's member
                const bool same_doc = op == 6;
                const Model pm = r.value(3, true);
                tarsel_doc_t *other = same_doc ? nullptr : parse(json_of(pm));
                const tarsel_val_t patch = same_doc ? build(doc, pm) : other->root;
                // Read before the merge. A patch from the same document may have its nodes linked
                // into the target, which rewrites their next_sibling and leaves the patch itself
                // no longer readable as it was.
                const Model patch_read = read(patch);  // a built patch has its repeats collapsed
                std::vector<size_t> path = r.path(model, true);
                Model &parent = follow(model, path);
                // Two times in three a member is patched if the chosen container is an object that
                // has any; otherwise the merge goes to the root.
                if (parent.type == TARSEL_OBJECT && !parent.members.empty() && r.pick(3)) {
                    const std::string k = parent.members[r.pick(parent.members.size())].first;
                    const tarsel_val_t parent_handle = follow(root, path);
                    // The key may be repeated, and the lookup returns the first member with it.
                    // model_find does the same, so both sides patch the same member.
                    const tarsel_val_t target = tarsel_get_len(parent_handle, k.data(), k.size());
                    const tarsel_val_t result = tarsel_merge_patch(target, patch);
                    // A different handle means that the member was not an object, or the patch was
                    // not one. Such a result belongs to no container yet and has to be set under
                    // the key by the caller.
                    if (!same(result, target)) {
                        ASSERT_TRUE(tarsel_object_set_len(parent_handle, k.data(), k.size(), result));
                    }
                    Model &tm = *model_find(parent, k);
                    tm = model_merge(tm, patch_read, same_doc);
                } else {
                    root = tarsel_merge_patch(root, patch);
                    // A root that is an array, or a patch that is not an object, gives a new root
                    // node. Without this update the document would still be written out from the
                    // old one.
                    doc->root = root;
                    model = model_merge(model, patch_read, same_doc);
                }
                tarsel_doc_free(other);
            }
            ASSERT_EQ(root.doc, doc);
            ASSERT_TRUE(well_formed(root));
            // The whole document is compared after each step, so a failure is reported at the step
            // that caused it.
            ASSERT_EQ(read(root), model);
        }
        // Written out, compact and indented, the document parses back the same.
        ASSERT_TRUE(same(doc->root, root));
        for (char *text : {tarsel_stringify(doc), tarsel_stringify_format(doc, 2)}) {
            ASSERT_NE(text, nullptr);
            // Parsing the output again tests writer and editor together: a wrong link or a badly
            // escaped key would change the model that comes back.
            EXPECT_EQ(model_of(text), model);
            // These documents were made without an allocator record, so the text comes from the
            // runtime heap.
            std::free(text);
        }
        tarsel_doc_free(doc);
    }
}

}  // namespace
