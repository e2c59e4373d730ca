// Number validation and conversion: the grammar, bit-exact values against the C
// library's correctly rounded strtod in the "C" locale, the power-of-ten tables,
// the general conversion's buffers, and its locale under a comma-decimal process
// locale and under concurrent first use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <locale.h>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tarsel.h"
#include "tarsel_eisel_lemire.h"
#include "tarsel_fastfloat.h"
#include "tarsel_stage2.h"
#include "test_allocator.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

uint64_t bits_of(double d) {
    return std::bit_cast<uint64_t>(d);
}

// The exactness reference: glibc's strtod rounds correctly; a locale object of
// its own keeps it apart from the library's.
double reference_value(const std::string &text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// The grammar reference: RFC 8259's number, then optional whitespace.
bool reference_is_number(const std::string &text) {
    static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?[ \t\n\r]*)");
    return std::regex_match(text, number);
}

// A document to lend its allocator to the number step.
struct Doc {
    tarsel_doc_t *doc;
    explicit Doc(const tarsel_allocator_t *alloc = nullptr) : doc(tarsel_doc_new_ex(alloc)) {}
    ~Doc() { tarsel_doc_free(doc); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
};

struct Result {
    tarsel_error_t error;
    double value;
};

// The builder's number step over a whole token.
Result number_step(tarsel_doc_t *doc, const std::string &token) {
    double value = std::nan("");
    const tarsel_error_t err = tarsel_parse_number(doc, token.data(), token.data() + token.size(), &value);
    return {err, value};
}

// The same through the public parse, the number standing at `offset` inside `json`.
struct ParseResult {
    bool valid;
    tarsel_error_t error;
    size_t offset;
    double value;
};

ParseResult parse_json(const std::string &json, const tarsel_allocator_t *alloc = nullptr) {
    tarsel_doc_t *doc = tarsel_parse_ex(json.data(), json.size(), alloc);
    EXPECT_NE(doc, nullptr);
    if (!doc) return {false, TARSEL_ERROR_OOM, 0, 0.0};
    ParseResult r{doc->is_valid, doc->error, doc->error_offset, 0.0};
    if (doc->is_valid) {
        tarsel_val_t v = doc->root;
        while (tarsel_get_type(v) == TARSEL_ARRAY) v = tarsel_get_index(v, 0);
        if (tarsel_get_type(v) == TARSEL_OBJECT) v = tarsel_get(v, "k");
        EXPECT_EQ(tarsel_get_type(v), TARSEL_NUMBER) << json;
        r.value = tarsel_num(v);
    }
    tarsel_doc_free(doc);
    return r;
}

/* ---- Text generators ------------------------------------------------------ */

class TextGen {
  public:
    explicit TextGen(uint64_t seed) : rng_(seed) {}

    uint64_t below(uint64_t n) { return rng_() % n; }
    int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<uint64_t>(hi - lo + 1))); }
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
    uint64_t raw() { return rng_(); }

    std::string digits(size_t n, bool first_nonzero) {
        std::string s;
        for (size_t i = 0; i < n; i++) {
            s.push_back(static_cast<char>('0' + (i == 0 && first_nonzero ? 1 + below(9) : below(10))));
        }
        return s;
    }

    // An integer part as the grammar allows it: "0" or no leading zero.
    std::string int_part(size_t n) { return n == 0 ? "0" : digits(n, true); }

    std::string sign() { return chance(30) ? "-" : ""; }

    std::string exponent(int value) {
        std::string s = chance(50) ? "e" : "E";
        if (value < 0) {
            s += "-";
        } else if (chance(30)) {
            s += "+";
        }
        if (chance(10)) s += std::string(below(4) + 1, '0');
        return s + std::to_string(std::abs(value));
    }

  private:
    std::mt19937_64 rng_;
};

// Applies `edits` random edits to `text`: a byte of `alphabet` inserted, a byte
// removed, or a byte replaced, at a random place.
template <size_t N>
void mutate(TextGen &gen, std::string &text, uint64_t edits, const char (&alphabet)[N]) {
    while (edits-- > 0) {
        const size_t at = gen.below(text.size() + 1);
        const char c = alphabet[gen.below(N - 1)];
        switch (gen.below(3)) {
            case 0:
                text.insert(at, 1, c);
                break;
            case 1:
                if (at < text.size()) text.erase(at, 1);
                break;
            default:
                if (at < text.size()) text[at] = c;
                break;
        }
    }
}

// The exact decimal expansion of m * 2^e, without trailing fraction zeros.
std::string exact_decimal(uint64_t m, int e) {
    constexpr uint32_t kBase = 1000000000;
    std::vector<uint32_t> limbs;  // base 10^9, least significant first
    for (uint64_t v = m; v; v /= kBase) limbs.push_back(static_cast<uint32_t>(v % kBase));
    if (limbs.empty()) limbs.push_back(0);
    auto multiply = [&](uint32_t factor) {
        uint64_t carry = 0;
        for (uint32_t &limb : limbs) {
            const uint64_t v = uint64_t{limb} * factor + carry;
            limb = static_cast<uint32_t>(v % kBase);
            carry = v / kBase;
        }
        for (; carry; carry /= kBase) limbs.push_back(static_cast<uint32_t>(carry % kBase));
    };
    // m * 2^-k = m * 5^k / 10^k: multiply by powers of 5 and place the point.
    int fraction_digits = 0;
    for (int left = e; left > 0; left -= 29) multiply(uint32_t{1} << std::min(left, 29));
    for (int left = -e; left > 0; left -= 13) {
        uint32_t p = 1;
        for (int i = 0; i < std::min(left, 13); i++) p *= 5;
        multiply(p);
    }
    if (e < 0) fraction_digits = -e;
    std::string s = std::to_string(limbs.back());
    for (size_t i = limbs.size() - 1; i-- > 0;) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09u", limbs[i]);
        s += buf;
    }
    if (fraction_digits == 0) return s;
    if (s.size() <= static_cast<size_t>(fraction_digits)) {
        s.insert(0, static_cast<size_t>(fraction_digits) + 1 - s.size(), '0');
    }
    s.insert(s.size() - static_cast<size_t>(fraction_digits), ".");
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// The decimal just below `exact` by one unit in a place `extra` digits past its end.
std::string just_below(std::string s, size_t extra) {
    if (s.find('.') == std::string::npos) s += ".";
    s.append(extra + 1, '0');
    for (size_t i = s.size(); i-- > 0;) {
        if (s[i] == '.') continue;
        if (s[i] != '0') {
            s[i]--;
            break;
        }
        s[i] = '9';
    }
    while (s.size() > 1 && s[0] == '0' && s[1] != '.') s.erase(0, 1);
    return s;
}

std::string just_above(std::string s, size_t extra) {
    if (s.find('.') == std::string::npos) s += ".";
    return s + std::string(extra, '0') + "1";
}

// The midpoint between the positive finite double with these bits and the next
// one up, and texts just below and above it.
std::vector<std::string> midpoint_texts(uint64_t bits, TextGen &gen) {
    const uint64_t fraction = bits & 0xFFFFFFFFFFFFFu;
    const int biased = static_cast<int>(bits >> 52);
    const uint64_t m = biased ? fraction | (uint64_t{1} << 52) : fraction;
    const int e = (biased ? biased : 1) - 1075;
    const std::string mid = exact_decimal(2 * m + 1, e - 1);
    const size_t extra = gen.below(4);
    return {mid, just_below(mid, extra), just_above(mid, extra)};
}

// One text of a randomly chosen shape; every shape is a valid JSON number.
std::string random_number(TextGen &gen, std::vector<std::string> &pending) {
    if (!pending.empty()) {
        std::string s = pending.back();
        pending.pop_back();
        return s;
    }
    const uint64_t shape = gen.below(1000);
    if (shape < 150) {  // integers of 1 to 30 digits
        return gen.sign() + gen.int_part(gen.below(31));
    }
    if (shape < 300) {  // fractions
        return gen.sign() + gen.int_part(gen.below(21)) + "." + gen.digits(gen.below(25) + 1, false);
    }
    if (shape < 500) {  // exponents from -400 to +400
        std::string s = gen.sign() + gen.int_part(gen.below(21));
        if (gen.chance(60)) s += "." + gen.digits(gen.below(20) + 1, false);
        return s + gen.exponent(gen.range(-400, 400));
    }
    if (shape < 580) {  // the subnormal range and the bottom of the normal range
        return gen.sign() + gen.int_part(1) + "." + gen.digits(gen.below(25) + 1, false) +
               gen.exponent(gen.range(-326, -305));
    }
    if (shape < 620) {  // the top of the range, finite and overflowing
        if (gen.chance(50)) return gen.sign() + "1.797693134862315" + gen.digits(gen.below(8), false) + "e308";
        return gen.sign() + gen.int_part(1) + "." + gen.digits(gen.below(20) + 1, false) +
               gen.exponent(gen.range(305, 309));
    }
    if (shape < 700) {  // shortest and longer forms of random doubles
        uint64_t b;
        do b = gen.raw();
        while ((b >> 52 & 0x7FF) == 0x7FF);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*g", gen.range(1, 17), std::bit_cast<double>(b));
        return buf;
    }
    if (shape < 740) {  // long runs of leading and trailing zeros
        const size_t zeros = gen.below(gen.chance(10) ? 700 : 40);
        switch (gen.below(3)) {
            case 0:
                return gen.sign() + "0." + std::string(zeros, '0') + gen.digits(gen.below(19) + 1, true) +
                       (gen.chance(50) ? gen.exponent(static_cast<int>(zeros) + gen.range(-20, 20)) : "");
            case 1:
                return gen.sign() + gen.int_part(gen.below(19) + 1) + std::string(zeros, '0') +
                       (gen.chance(50) ? gen.exponent(-static_cast<int>(zeros) + gen.range(-20, 20)) : "");
            default:
                return gen.sign() + gen.int_part(gen.below(3)) + "." + gen.digits(gen.below(18) + 1, false) +
                       std::string(zeros, '0');
        }
    }
    if (shape < 760) {  // zeros of every sign and form
        return gen.sign() + "0" + (gen.chance(50) ? "." + std::string(gen.below(5) + 1, '0') : "") +
               (gen.chance(50) ? gen.exponent(gen.range(-400, 400)) : "");
    }
    if (shape < 800) {  // midpoints with short expansions (19 digits or fewer reach Eisel-Lemire)
        const uint64_t fraction = gen.raw() & 0xFFFFFFFFFFFFFu;
        const uint64_t biased = static_cast<uint64_t>(gen.range(1023 + 40, 1023 + 66));
        pending = midpoint_texts(biased << 52 | fraction, gen);
        return random_number(gen, pending);
    }
    if (shape < 830) {  // midpoints anywhere, subnormals included
        uint64_t b;
        do b = gen.raw() & 0x7FFFFFFFFFFFFFFFu;
        while ((b >> 52) == 0x7FF);
        pending = midpoint_texts(b, gen);
        for (std::string &s : pending) s = gen.sign() + s;
        return random_number(gen, pending);
    }
    if (shape < 831) {  // long enough to need the heap buffer
        return gen.sign() + gen.int_part(gen.below(5)) + "." + gen.digits(500 + gen.below(500), false) +
               (gen.chance(50) ? gen.exponent(gen.range(-400, 400)) : "");
    }
    // plain decimals of typical data: up to 17 digits around the point
    const size_t total = gen.below(17) + 1;
    const size_t int_digits = gen.below(total + 1);
    std::string s = gen.sign() + gen.int_part(int_digits);
    if (total > int_digits) s += "." + gen.digits(total - int_digits, false);
    return s;
}

std::string wrap_randomly(const std::string &number, TextGen &gen) {
    static const char *const kSpace[] = {"", " ", "\t", "\r\n", "  \n "};
    const std::string before = kSpace[gen.below(5)], after = kSpace[gen.below(5)];
    switch (gen.below(3)) {
        case 0:
            return before + number + after;
        case 1:
            return "[" + before + number + after + "]";
        default:
            return "{\"k\":" + before + number + after + "}";
    }
}

/* ---- Tables --------------------------------------------------------------- */

TEST(NumberTables, ListedRows) {
    struct Row {
        int q;
        uint64_t t;
        int e;
    };
    const Row rows[] = {
        {-348, 0xFA8FD5A0081C0288u, -1220}, {-347, 0x9C99E58405118195u, -1216}, {-8, 0xABCC77118461CEFDu, -90},
        {0, 0x8000000000000000u, -63},      {1, 0xA000000000000000u, -60},      {27, 0xCECB8F27F4200F3Au, 26},
        {341, 0xDB68C2CA82ED2A06u, 1069},   {342, 0x892179BE91D43A44u, 1073},
    };
    ASSERT_EQ(std::size(tarsel_eisel_lemire_mantissa), 691u);
    ASSERT_EQ(std::size(tarsel_eisel_lemire_exp), 691u);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.q);
        EXPECT_EQ(tarsel_eisel_lemire_mantissa[row.q + 348], row.t);
        EXPECT_EQ(tarsel_eisel_lemire_exp[row.q + 348], row.e);
    }
}

// Every row against its neighbour: T(q+1) * 2^E(q+1) ~ 10 * T(q) * 2^E(q), within
// one unit of each rounding; and rows with 10^q < 2^91 against 10^q itself.
TEST(NumberTables, RowsAreConsistentAndExactWhereRepresentable) {
    for (int i = 0; i < 23; i++) {
        unsigned __int128 p = 1;
        for (int k = 0; k < i; k++) p *= 10;
        EXPECT_EQ(tarsel_power_of_10[i], static_cast<double>(p)) << i;
        EXPECT_EQ(static_cast<unsigned __int128>(tarsel_power_of_10[i]), p) << i;
    }
    for (int q = -348; q <= 342; q++) {
        SCOPED_TRACE(q);
        const uint64_t t = tarsel_eisel_lemire_mantissa[q + 348];
        const int e = tarsel_eisel_lemire_exp[q + 348];
        EXPECT_GE(t, uint64_t{1} << 63);
        if (q >= 0 && q <= 27) {
            unsigned __int128 p = 1;
            for (int k = 0; k < q; k++) p *= 10;
            const unsigned __int128 scaled = e >= 0 ? static_cast<unsigned __int128>(t) << e : p << -e;
            EXPECT_EQ(scaled, e >= 0 ? p : static_cast<unsigned __int128>(t));
        }
        if (q < 342) {
            const uint64_t next = tarsel_eisel_lemire_mantissa[q + 349];
            const int step = tarsel_eisel_lemire_exp[q + 349] - e;
            ASSERT_TRUE(step == 3 || step == 4);
            const unsigned __int128 predicted = (static_cast<unsigned __int128>(t) * 10) >> step;
            const unsigned __int128 diff = predicted > next ? predicted - next : next - predicted;
            EXPECT_LE(diff, 2u);
        }
    }
}

/* ---- Listed values -------------------------------------------------------- */

std::string zeros_then(size_t zeros, const std::string &digits, const std::string &exponent) {
    return "0." + std::string(zeros, '0') + digits + exponent;
}

TEST(NumberValues, ListedCases) {
    struct Case {
        std::string text;
        double expected;
        bool decided_fast;  // tarsel_parse_fast_float decides without the general conversion
    };
    const Case cases[] = {
        {"0", 0.0, true},
        {"-0", -0.0, true},
        {"0.0", 0.0, true},
        {"-0.0e5", -0.0, true},
        {"0.3", 0.3, true},
        {"1e22", 1e22, true},
        {"123456789012345678", 123456789012345680.0, true},
        {"1e23", 1e23, false},                            // exactly halfway: ties to even
        {"9007199254740993", 9007199254740992.0, false},  // 2^53 + 1, halfway: ties to even
        {"9007199254740995", 9007199254740996.0, false},
        // Halfway, but the truncated product lands one below half: rounding up is
        // right, and only the general conversion can tell.
        {"2982684663013478.75", 2982684663013479.0, false},
        // Near a rounding boundary for the power 10^-37, whose table row the
        // generator rounded down by almost half a unit: one unit less in that row
        // decides the wrong neighbour on the fast step.
        {"8238022525930707379e-37", 8238022525930707379e-37, false},
        {"8952030754994415541e-37", 8952030754994415541e-37, false},
        {"1e400", kInf, true},
        {"-1e400", -kInf, true},
        {"1e309", kInf, true},
        {"2e308", kInf, true},
        {"1.7976931348623157e308", DBL_MAX, true},
        {"1.7976931348623158e308", DBL_MAX, true},
        {"1.7976931348623159e308", kInf, true},
        {"2.2250738585072014e-308", DBL_MIN, true},
        {"2.2250738585072011e-308", 2.2250738585072011e-308, false},  // subnormal
        {"1e-400", 0.0, true},
        {"-1e-400", -0.0, true},
        {"5e-324", 4.9406564584124654e-324, false},
        {"2e-324", 0.0, false},
        {"3e-324", 4.9406564584124654e-324, false},
        {"0.1234567890123456789012345", 0.1234567890123456789012345, false},  // 25 digits
        {"1.00000000000000000000", 1.0, false},                               // trailing zeros count as digits
        {"1e0000000000000000000001", 10.0, true},
        {"1e123456", kInf, false},
        {"-1e-123456", -0.0, false},
        {"0." + std::string(598, '3'), 1.0 / 3.0, false},  // 600 bytes: the heap buffer
        // Leading fraction zeros offsetting a large exponent.
        {zeros_then(10000, "1", "e10050"), 1e49, true},
        {zeros_then(100000, "1", "e100050"), 1e49, false},
        {"-" + zeros_then(123455, "25", "e123456"), -2.5, false},
        {zeros_then(99999, "1", "E+0000100000"), 1.0, false},
        {zeros_then(200000, "1", "e-99999999999999999999"), 0.0, false},
        // Exponents past +-100000 once the digits are counted in, held there.
        {zeros_then(3, "1", "e-99999"), 0.0, true},
        {"1" + std::string(25, '0') + "e99999", kInf, false},
        {zeros_then(20, "1234567890123456789", "e30"), 1.234567890123456789e9, true},
    };
    Doc doc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const Result r = number_step(doc.doc, c.text);
        EXPECT_EQ(r.error, TARSEL_SUCCESS);
        EXPECT_EQ(bits_of(r.value), bits_of(c.expected)) << r.value << " vs " << c.expected;
        EXPECT_EQ(bits_of(reference_value(c.text)), bits_of(c.expected));  // the table itself is right

        const char *end = nullptr;
        double fast = 0.0;
        EXPECT_EQ(tarsel_parse_fast_float(c.text.data(), c.text.data() + c.text.size(), &end, &fast), c.decided_fast);
        EXPECT_EQ(end, c.text.data() + c.text.size());
        if (c.decided_fast) {
            EXPECT_EQ(bits_of(fast), bits_of(c.expected));
        }

        const ParseResult p = parse_json("[" + c.text + " ]");
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(bits_of(p.value), bits_of(c.expected));
    }
}

TEST(NumberValues, InvalidForms) {
    struct Case {
        std::string json;
        size_t offset;  // first byte of the number's token
    };
    const Case cases[] = {
        {"01", 0},       {"-01", 0},       {"1.", 0},   {".5", 0},         {"-.5", 0},           {"+1", 0},
        {"1e", 0},       {"1e+", 0},       {"1E-", 0},  {"-", 0},          {"--1", 0},           {"0x10", 0},
        {"Infinity", 0}, {"-Infinity", 0}, {"NaN", 0},  {"1x", 0},         {"1.5.2", 0},         {"1e5e5", 0},
        {"1e+-5", 0},    {"0.e1", 0},      {"1\v", 0},  {"00", 0},         {"-0-", 0},           {"1.0e", 0},
        {"[1,01]", 3},   {"[-]", 1},       {"[1x]", 1}, {"{\"a\":1.}", 5}, {"[ 1, 2, -01 ]", 8}, {"[0.1e]", 1},
        {"[\t7f]", 2},
    };
    Doc doc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const ParseResult p = parse_json(c.json);
        EXPECT_FALSE(p.valid);
        EXPECT_EQ(p.error, TARSEL_ERROR_INVALID_NUMBER);
        EXPECT_EQ(p.offset, c.offset);
        if (c.offset == 0) {
            EXPECT_FALSE(tarsel_is_valid_number(c.json.data(), c.json.data() + c.json.size()));
            EXPECT_EQ(number_step(doc.doc, c.json).error, TARSEL_ERROR_INVALID_NUMBER);
        }
    }
}

TEST(NumberValues, GrammarReadsNothingPastLimit) {
    // Each prefix of a valid number is judged on its own bytes: what follows the
    // limit (here a digit or letter that would change the verdict) is never read.
    const std::string texts[] = {"-12.5e+7", "0.25E-3", "1234567890123456789012345"};
    Doc doc;
    for (const std::string &text : texts) {
        for (size_t n = 0; n <= text.size(); n++) {
            const std::string prefix = text.substr(0, n);
            std::vector<char> heap(prefix.begin(), prefix.end());  // ASan sees any read past the end
            const char *begin = heap.data(), *limit = heap.data() + heap.size();
            const bool valid = reference_is_number(prefix);
            EXPECT_EQ(tarsel_is_valid_number(begin, limit), valid) << prefix;
            double value = 0.0;
            EXPECT_EQ(tarsel_parse_number(doc.doc, begin, limit, &value),
                      valid ? TARSEL_SUCCESS : TARSEL_ERROR_INVALID_NUMBER)
                << prefix;
            if (valid) {
                EXPECT_EQ(bits_of(value), bits_of(reference_value(prefix))) << prefix;
            }
        }
    }
}

TEST(NumberValues, WhitespaceAroundNumbers) {
    struct Case {
        std::string token;
        bool valid;
    };
    const Case cases[] = {{"1 ", true},   {"1\t\r\n", true}, {"-2.5e3  ", true}, {"1 x", false},
                          {"1\f", false}, {" 1", false},     {"1 2", false},     {std::string("1\0", 2), false}};
    Doc doc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(tarsel_is_valid_number(c.token.data(), c.token.data() + c.token.size()), c.valid);
        EXPECT_EQ(number_step(doc.doc, c.token).error, c.valid ? TARSEL_SUCCESS : TARSEL_ERROR_INVALID_NUMBER);
    }
    EXPECT_TRUE(tarsel_is_all_whitespace(nullptr, nullptr));
}

TEST(NumberValues, WhitespaceRunsMatchTheByteLoops) {
    // The vector forms of the whitespace test and trim against the byte loops, on
    // ranges of 0 to 40 bytes at every offset of a buffer (trim takes non-empty
    // ones): mostly whitespace of all four kinds, with bytes that share a low
    // nibble with one of them or are near it, and a readable end that sometimes
    // stops the vector step.
    std::mt19937_64 rng(1512);
    const char others[] = {'\x0B', '\x0C', '\x10', '\x19', '\x1A', '\x1D', '\x2A', '\x8D', '\xA0', '\0', '0', ']'};
    const char blanks[] = {' ', '\t', '\n', '\r'};
    for (int round = 0; round < 20000; round++) {
        std::string buf(80, ' ');
        for (char &c : buf) {
            const unsigned roll = rng() % 16;
            c = roll < 12 ? blanks[rng() % 4] : others[rng() % sizeof others];
        }
        const size_t from = rng() % 40;
        const size_t len = rng() % 41;
        const char *start = buf.data() + from;
        const char *limit = start + len;
        const size_t readable = rng() % 4 ? buf.size() : std::min<size_t>(from + len + rng() % 8, buf.size());
        const char *readable_end = buf.data() + readable;
        const char *end = limit;
        while (end > start && tarsel_is_whitespace(end[-1])) end--;
        if (len > 0) {
            ASSERT_EQ(tarsel_trim_whitespace(start, limit, readable_end), end) << "round " << round;
        }
        ASSERT_EQ(tarsel_is_all_whitespace(start, limit, readable_end), tarsel_is_all_whitespace(start, limit))
            << "round " << round;
    }
}

/* ---- Exactness over many seeded texts ------------------------------------- */

TEST(NumberExactness, SeededTextsOfEveryShapeMatchStrtod) {
    Doc doc;
    TextGen gen(0x7a75e1);
    std::vector<std::string> pending;
    int failures = 0;
    for (int i = 0; i < 1000000; i++) {
        const std::string text = random_number(gen, pending);
        const Result r = number_step(doc.doc, text);
        const double expected = reference_value(text);
        if (r.error != TARSEL_SUCCESS || bits_of(r.value) != bits_of(expected)) {
            ADD_FAILURE() << "text " << text << ": error " << r.error << ", got " << r.value << " (0x" << std::hex
                          << bits_of(r.value) << "), want " << expected << " (0x" << bits_of(expected) << ")";
            if (++failures == 20) break;
        }
        double fast = 0.0;
        const char *end = nullptr;
        if (tarsel_parse_fast_float(text.data(), text.data() + text.size(), &end, &fast)) {
            ASSERT_EQ(bits_of(fast), bits_of(expected)) << text;
        }
        if (i % 61 == 0) {
            ASSERT_TRUE(tarsel_is_valid_number(text.data(), text.data() + text.size())) << text;
            const std::string json = wrap_randomly(text, gen);
            const ParseResult p = parse_json(json);
            ASSERT_TRUE(p.valid) << json;
            ASSERT_EQ(bits_of(p.value), bits_of(expected)) << json;
        }
    }
}

TEST(NumberExactness, ComputeFloatMatchesStrtodWheneverItDecides) {
    TextGen gen(0xc0ffee);
    for (int i = 0; i < 300000; i++) {
        const int bits = gen.range(1, 64);
        const uint64_t m = (gen.raw() >> (64 - bits)) | (uint64_t{1} << (bits - 1));
        const int q = gen.range(-360, 360);
        double value = 0.0;
        if (tarsel_compute_float(m, q, false, &value)) {
            const std::string text = std::to_string(m) + "e" + std::to_string(q);
            ASSERT_EQ(bits_of(value), bits_of(reference_value(text))) << text;
        }
        EXPECT_FALSE(tarsel_compute_float(m, q, true, &value));
    }
}

TEST(NumberExactness, MutatedTextsAgreeWithReferenceGrammar) {
    Doc doc;
    TextGen gen(0xbad5eed);
    std::vector<std::string> pending;
    static const char kAlphabet[] = "0123456789+-.eE x\t";
    for (int i = 0; i < 60000; i++) {
        std::string text;
        do text = random_number(gen, pending);
        while (text.size() > 40);
        mutate(gen, text, gen.below(3) + 1, kAlphabet);
        const bool valid = reference_is_number(text);
        ASSERT_EQ(tarsel_is_valid_number(text.data(), text.data() + text.size()), valid) << '"' << text << '"';
        const Result r = number_step(doc.doc, text);
        ASSERT_EQ(r.error, valid ? TARSEL_SUCCESS : TARSEL_ERROR_INVALID_NUMBER) << '"' << text << '"';
        if (valid) {
            ASSERT_EQ(bits_of(r.value), bits_of(reference_value(text))) << '"' << text << '"';
        }
    }
}

/* ---- The fast readers against a plain reader ------------------------------ */

// The number step written plainly, one byte at a time, as its steps go: the
// grammar check, digit accumulation (at most 19 digits counted from the first
// non-zero one; integer digits past them raise the exponent, and any digit past
// them marks the mantissa truncated), the exponent (accumulated while at most
// 9,999; a longer one leaves the number to the general conversion, as does a
// truncated mantissa), then tarsel_compute_float. The library reads the same
// tokens in wider steps; the two must agree on every verdict and every bit.
struct PlainNumber {
    bool number = false;   // a JSON number starts the text (what follows unchecked)
    bool decided = false;  // converted without the general conversion
    double value = 0.0;
    size_t end = 0;  // offset after the number
};

PlainNumber plain_read_number(const std::string &text) {
    PlainNumber r;
    size_t i = 0;
    const size_t n = text.size();
    const auto digit_at = [&](size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
    const bool negative = i < n && text[i] == '-';
    if (negative) i++;
    if (!digit_at(i)) return r;
    uint64_t mantissa = 0;
    int digits = 0;
    int64_t exponent = 0;
    bool truncated = false;
    const auto take = [&](bool fraction) {
        const int d = text[i] - '0';
        if (fraction) exponent--;
        if (digits >= 19) {
            truncated = true;
            if (!fraction) exponent++;
        } else if (mantissa != 0 || d != 0) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(d);
            digits++;
        }
        i++;
    };
    if (text[i] == '0') {
        i++;
        if (digit_at(i)) return r;
    } else {
        while (digit_at(i)) take(false);
    }
    if (i < n && text[i] == '.') {
        i++;
        if (!digit_at(i)) return r;
        while (digit_at(i)) take(true);
    }
    bool capped = false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        bool minus = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
        if (!digit_at(i)) return r;
        int64_t value = 0;
        for (; digit_at(i); i++) {
            if (value <= 9999) {
                value = value * 10 + (text[i] - '0');
            } else {
                capped = true;
            }
        }
        exponent += minus ? -value : value;
    }
    r.number = true;
    r.end = i;
    if (capped) return r;
    exponent = std::clamp<int64_t>(exponent, -100000, 100000);
    double value = 0.0;
    if (!tarsel_compute_float(mantissa, static_cast<int32_t>(exponent), truncated, &value)) return r;
    r.decided = true;
    r.value = negative ? -value : value;
    return r;
}

bool plain_is_whitespace(const std::string &text, size_t from) {
    return text.find_first_not_of(std::string(" \t\n\r"), from) == std::string::npos;
}

// Checks the library against the plain reader on one token held in a block of
// exactly its size, so that AddressSanitizer sees any read outside it. Returns
// a description of the first disagreement, empty when they agree.
std::string compare_with_plain(tarsel_doc_t *doc, const std::string &text) {
    const std::unique_ptr<char[]> block(new char[text.size()]);
    char *const begin = block.get();
    std::memcpy(begin, text.data(), text.size());
    const char *const limit = begin + text.size();
    const PlainNumber plain = plain_read_number(text);
    const bool valid = plain.number && plain_is_whitespace(text, plain.end);
    const std::string quoted = "\"" + text + "\"";

    if (tarsel_is_valid_number(begin, limit) != valid) return quoted + ": grammar verdict differs";
    double value = std::nan("");
    const tarsel_error_t err = tarsel_parse_number(doc, begin, limit, &value);
    if (err != (valid ? TARSEL_SUCCESS : TARSEL_ERROR_INVALID_NUMBER)) {
        return quoted + ": number step error " + std::to_string(err);
    }
    if (valid) {
        const double want = plain.decided ? plain.value : reference_value(text);
        if (bits_of(value) != bits_of(want)) return quoted + ": number step value differs";
    }
    // Again with the token inside a longer input: the bytes after it may be
    // loaded but never used, so digits, points and signs there change nothing.
    // (That form takes tokens of at least one byte, as the builder's are.)
    static const char kAfter[] = "9.5e+7-0123456789.9e9-1234567890";
    for (const size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, sizeof kAfter - 1}) {
        if (text.empty()) break;
        std::vector<char> longer(text.begin(), text.end());
        longer.insert(longer.end(), kAfter, kAfter + after);
        const char *const lbegin = longer.data();
        double lvalue = std::nan("");
        const tarsel_error_t lerr =
            tarsel_parse_number(doc, lbegin, lbegin + text.size(), lbegin + longer.size(), &lvalue);
        if (lerr != err || (valid && bits_of(lvalue) != bits_of(value))) {
            return quoted + ": number step differs with " + std::to_string(after) + " readable bytes after it";
        }
    }
    double fast = std::nan("");
    const char *end = nullptr;
    const bool decided = tarsel_parse_fast_float(begin, limit, &end, &fast);
    if (decided != (plain.number && plain.decided)) return quoted + ": fast conversion decides differently";
    if (decided && (bits_of(fast) != bits_of(plain.value) || end != begin + plain.end)) {
        return quoted + ": fast conversion value or end differs";
    }
    return "";
}

// The reader itself against the library's grammar and strtod, so that agreeing
// with it means something.
TEST(NumberFastPaths, PlainReaderIsRight) {
    TextGen gen(0x91a1);
    std::vector<std::string> pending;
    for (int i = 0; i < 20000; i++) {
        const std::string text = random_number(gen, pending);
        const PlainNumber plain = plain_read_number(text);
        ASSERT_TRUE(plain.number && plain.end == text.size()) << text;
        if (plain.decided) {
            ASSERT_EQ(bits_of(plain.value), bits_of(reference_value(text))) << text;
        }
    }
    for (const char *text : {"01", "1.", ".5", "+1", "1e", "1e+", "-", "--1", "1.e5", "-.5", ""}) {
        EXPECT_FALSE(plain_read_number(text).number) << text;
    }
    EXPECT_EQ(plain_read_number("0x10").end, 1u);  // the number "0"; the caller refuses the rest
    EXPECT_EQ(plain_read_number("1.5 x").end, 3u);
    EXPECT_FALSE(plain_read_number("12345678901234567890").decided);  // 20 digits
    EXPECT_TRUE(plain_read_number("1234567890123456789").decided);
    EXPECT_FALSE(plain_read_number("1e123456").decided);  // exponent past the cap
    EXPECT_EQ(plain_read_number("1e0000000000000000000001").value, 10.0);
}

// Every layout the whole-token readers classify: each length up to 22 bytes,
// the point at each place or absent, with and without a sign, then each byte in
// turn replaced by each byte of a set that breaks or bends the grammar.
TEST(NumberFastPaths, EveryLayoutAndEveryReplacedByteAgreeWithPlainReader) {
    Doc doc;
    TextGen gen(0x1a40);
    static const char kReplacements[] = {'0', '1',  '9', '.', '-', '+',  'e',    'E',
                                         ' ', '\t', 'x', '/', ':', '\0', '\x80', '\xB5'};
    int failures = 0;
    for (size_t length = 1; length <= 22; length++) {
        for (size_t point = 0; point <= length; point++) {  // point == length: none
            for (const bool sign : {false, true}) {
                std::string body = gen.digits(length, true);
                if (point < length) body[point] = '.';
                const std::string base = (sign ? "-" : "") + body;
                std::vector<std::string> texts = {base};
                if (base.size() > 1 && point != 0) texts.push_back((sign ? "-0" : "0") + body.substr(1));
                for (size_t at = 0; at < base.size(); at++) {
                    for (const char c : kReplacements) {
                        std::string t = base;
                        t[at] = c;
                        texts.push_back(t);
                    }
                }
                for (const std::string &text : texts) {
                    const std::string problem = compare_with_plain(doc.doc, text);
                    if (!problem.empty()) {
                        ADD_FAILURE() << problem;
                        if (++failures == 20) return;
                    }
                }
            }
        }
    }
}

// Seeded texts of every shape, most of them short: numbers as data holds them
// (up to 19 digits around a point), the other shapes of the exactness test, and
// both with bytes inserted, removed or replaced and whitespace after them.
TEST(NumberFastPaths, SeededTextsAgreeWithPlainReader) {
    Doc doc;
    TextGen gen(0x5eed1e);
    std::vector<std::string> pending;
    static const char kAlphabet[] = "0123456789+-.eE \t\n\rx";
    int failures = 0;
    for (int i = 0; i < 1500000 && failures < 20; i++) {
        std::string text;
        if (gen.chance(70)) {
            const size_t total = gen.below(20) + 1;
            const size_t int_digits = gen.below(total + 1);
            text = gen.sign() + gen.int_part(int_digits);
            if (total > int_digits) text += "." + gen.digits(total - int_digits, false);
            if (gen.chance(10)) text += gen.exponent(gen.range(-30, 30));
        } else {
            text = random_number(gen, pending);
        }
        if (gen.chance(10)) text += std::string(gen.below(3) + 1, " \t\n\r"[gen.below(4)]);
        if (gen.chance(25)) {
            mutate(gen, text, gen.below(2) + 1, kAlphabet);
        }
        const std::string problem = compare_with_plain(doc.doc, text);
        if (!problem.empty()) {
            ADD_FAILURE() << problem;
            failures++;
        }
    }
}

/* ---- Helpers with a contract of their own --------------------------------- */

TEST(NumberHelpers, Mul64High) {
    struct Case {
        uint64_t a, b, high;
    };
    const Case cases[] = {
        {0, 0, 0},
        {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0} - 1},
        {uint64_t{1} << 63, 2, 1},
        {uint64_t{1} << 32, uint64_t{1} << 32, 1},
        {0x123456789ABCDEF0u, 0x0FEDCBA987654321u, 0x0121FA00AD77D742u},
        {~uint64_t{0}, 1, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(tarsel_mul64_high(c.a, c.b), c.high) << c.a << " * " << c.b;
}

TEST(NumberHelpers, ComputeFloatDeclinesOrDecides) {
    struct Case {
        uint64_t m;
        int32_t q;
        bool truncated;
        bool decides;
        double value;  // when it decides
    };
    const Case cases[] = {
        {1, 0, true, false, 0},
        {0, 400, false, true, 0.0},
        {0, -400, false, true, 0.0},
        {1, -349, false, true, 0.0},
        {~uint64_t{0}, -349, false, true, 0.0},
        {1, 343, false, true, kInf},
        {(uint64_t{1} << 53) - 1, 22, false, true, 9007199254740991e22},
        {(uint64_t{1} << 53) - 1, -22, false, true, 9007199254740991e-22},
        {1, 23, false, false, 0},    // an exact tie
        {5, -324, false, false, 0},  // subnormal
        {~uint64_t{0}, 0, false, true, 18446744073709551615.0},
        {17976931348623157u, 292, false, true, DBL_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + "e" + std::to_string(c.q));
        double value = -1.0;
        ASSERT_EQ(tarsel_compute_float(c.m, c.q, c.truncated, &value), c.decides);
        if (c.decides) {
            EXPECT_EQ(bits_of(value), bits_of(c.value));
        }
    }
}

/* ---- The general conversion's buffers ------------------------------------- */

// Records the size of every allocation request, then forwards to TestAllocator.
struct SizeLog {
    TestAllocator *inner;
    std::vector<size_t> sizes;
    static void *do_malloc(size_t size, void *ud) {
        auto *self = static_cast<SizeLog *>(ud);
        self->sizes.push_back(size);
        return TestAllocator::do_malloc(size, self->inner);
    }
    static void *do_realloc(void *p, size_t size, void *ud) {
        auto *self = static_cast<SizeLog *>(ud);
        self->sizes.push_back(size);
        return TestAllocator::do_realloc(p, size, self->inner);
    }
    static void do_free(void *p, void *ud) { TestAllocator::do_free(p, static_cast<SizeLog *>(ud)->inner); }
    tarsel_allocator_t record() { return {&do_malloc, &do_realloc, &do_free, this}; }
};

TEST(NumberBuffers, LongNumbersUseAHeapBufferFromTheDocumentAllocator) {
    struct Case {
        size_t run;  // bytes of the number
        bool heap;   // needs a block of run + 1 bytes
    };
    const Case cases[] = {{511, false}, {512, true}, {600, true}, {5000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.run);
        bool number_buffer_refused = false;
        const std::string number = "0." + std::string(c.run - 3, '3') + "4";
        const double expected = reference_value(number);
        const std::string json = "[" + number + "]";
        for_each_allocation_failure(
            [&](TestAllocator &a) {
                SizeLog log{&a, {}};
                const tarsel_allocator_t rec = log.record();
                tarsel_doc_t *doc = tarsel_parse_ex(json.data(), json.size(), &rec);
                const size_t number_requests = std::count(log.sizes.begin(), log.sizes.end(), c.run + 1);
                if (!a.failures) {
                    ASSERT_NE(doc, nullptr);
                    EXPECT_TRUE(doc->is_valid);
                    EXPECT_EQ(bits_of(tarsel_num(tarsel_get_index(doc->root, 0))), bits_of(expected));
                    EXPECT_EQ(number_requests, c.heap ? 1u : 0u);
                } else if (doc && log.sizes.back() == c.run + 1 && c.heap) {
                    // The refused request was the number's buffer.
                    number_buffer_refused = true;
                    EXPECT_FALSE(doc->is_valid);
                    EXPECT_EQ(doc->error, TARSEL_ERROR_OOM);
                    EXPECT_EQ(doc->error_offset, 1u);
                }
                tarsel_doc_free(doc);
            },
            [](TestAllocator &a, size_t) { EXPECT_EQ(a.outstanding_blocks, 0u); });
        EXPECT_EQ(number_buffer_refused, c.heap);
    }
}

TEST(NumberBuffers, InvalidLongNumberFailsAsInvalidBeforeAnyAllocation) {
    // A 600-digit number with a stray letter: the whole token is checked before the
    // general conversion could ask for a buffer, so a refusing allocator changes nothing.
    const std::string token = std::string(600, '7') + "x";
    TestAllocator a;
    a.fail_at = 1;
    a.fail_rest = true;
    const tarsel_allocator_t rec = a.record();
    tarsel_doc_t doc_record{};
    doc_record.alloc = rec;
    double value = 0.0;
    EXPECT_EQ(tarsel_parse_number(&doc_record, token.data(), token.data() + token.size(), &value),
              TARSEL_ERROR_INVALID_NUMBER);
    EXPECT_EQ(a.calls, 0u);
    const std::string valid = std::string(600, '7');
    EXPECT_EQ(tarsel_parse_number(&doc_record, valid.data(), valid.data() + valid.size(), &value), TARSEL_ERROR_OOM);
}

/* ---- The "C" locale of the general conversion ----------------------------- */

// Switches the process to a locale whose decimal separator is a comma, for the
// duration of a test.
class CommaLocale {
  public:
    CommaLocale() {
        for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8",
                                 "de_DE", "fr_FR"}) {
            if (std::setlocale(LC_ALL, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
                name_ = name;
                return;
            }
        }
        std::setlocale(LC_ALL, "C");
    }
    ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
    const char *name() const { return name_; }

  private:
    const char *name_ = nullptr;
};

TEST(NumberLocale, CommaDecimalProcessLocaleStillReadsPoint) {
    CommaLocale locale;
    if (!locale.name()) {
        GTEST_SKIP() << "no locale with a comma decimal separator is installed (tools/setup.sh generates "
                        "de_DE.UTF-8); the locale independence of number conversion was NOT checked";
    }
    char probe[] = "0.5";
    char *stop = nullptr;
    std::strtod(probe, &stop);
    ASSERT_EQ(stop, probe + 1) << "the process locale " << locale.name() << " should stop strtod at '.'";

    TextGen gen(0x10ca1e);
    Doc doc;
    for (int i = 0; i < 2000; i++) {
        const size_t int_digits = gen.below(26);
        std::string text = gen.sign() + gen.int_part(int_digits);
        if (int_digits < 25) text += "." + gen.digits(25 - int_digits, true);
        if (gen.chance(30)) text += gen.exponent(gen.range(-300, 300));
        SCOPED_TRACE(text);
        const double expected = reference_value(text);
        const Result r = number_step(doc.doc, text);
        ASSERT_EQ(r.error, TARSEL_SUCCESS);
        ASSERT_EQ(bits_of(r.value), bits_of(expected));

        // The fallback used when no locale object can be made: the separator is
        // swapped in for the call and the text is left as it was.
        std::string copy = text;
        char *end = nullptr;
        ASSERT_EQ(bits_of(tarsel_strtod_process_locale(copy.data(), &end)), bits_of(expected));
        ASSERT_EQ(end, copy.data() + copy.size());
        ASSERT_EQ(copy, text);
    }
    const ParseResult p = parse_json("[0.1234567890123456789012345]");
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(bits_of(p.value), bits_of(0.1234567890123456789012345));
}

TEST(NumberLocale, StrtodReportsWhereConversionStopped) {
    struct Case {
        const char *text;
        size_t consumed;
        double value;
    };
    const Case cases[] = {{"1.5", 3, 1.5}, {"", 0, 0.0}, {"-", 0, 0.0}, {"2.5e", 3, 2.5}, {"1e999", 5, kInf}};
    for (const Case &c : cases) {
        std::string buf = c.text;
        char *end = nullptr;
        EXPECT_EQ(bits_of(tarsel_strtod(buf.data(), &end)), bits_of(c.value)) << c.text;
        EXPECT_EQ(end, buf.data() + c.consumed) << c.text;
    }
}

// Releases threads at once into their first general conversion; the exit code
// says what went wrong (0: one locale object was created and every value is right).
int first_conversions_at_once() {
    if (tarsel_detail::s_c_locale_creations.load() != 0) return 2;  // not a fresh process
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            static const char kJson[] = "[0.1234567890123456789012345]";  // 25 digits: general conversion
            start.arrive_and_wait();
            tarsel_doc_t *d = tarsel_parse(kJson, sizeof kJson - 1);
            if (!d || !d->is_valid || tarsel_num(tarsel_get_index(d->root, 0)) != 0.1234567890123456789012345) {
                wrong++;
            }
            tarsel_doc_free(d);
        });
    }
    for (std::thread &t : threads) t.join();
    if (wrong.load() != 0) return 3;
    if (tarsel_detail::s_c_locale_creations.load() != 1 || !tarsel_detail::s_c_locale_posix) return 4;
    return 0;
}

// In a fresh process (the threadsafe style re-executes the test program), so that
// no earlier test has created the locale object. Under ThreadSanitizer a race
// turns the exit code into 66.
TEST(NumberLocaleDeathTest, ConcurrentFirstUsesCreateOneLocaleObject) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(first_conversions_at_once()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
