// Writing JSON: every file parsed once (untimed) by each library into its own
// document, then written back, compact against RapidJSON's Writer and simdjson's
// to_string, indented by 4 spaces against RapidJSON's PrettyWriter (whose default
// is 4 spaces). A timed run produces the whole text in memory and checks its
// length against the first run's.
//
// MB/s are of output: of the text tarsel writes for the file, the same count for
// every contender (the peers' texts differ from it at most in number spellings),
// so that the MB/s and the ratios compare the time each takes for the document.
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench.h"
#include "tarsel.h"

namespace {

constexpr int kIndent = 4;

struct TarselDoc {
    tarsel_doc_t *doc = nullptr;
    ~TarselDoc() { tarsel_doc_free(doc); }
};

// Length of the text tarsel writes, 0 when it cannot be written.
size_t tarsel_length(const tarsel_doc_t *doc, int indent) {
    size_t n;
    std::free(tarsel_stringify_format_sized(doc, indent, &n));
    return n;
}

// Bytes of the text tarsel writes for the input, the output the MB/s count.
bench::ByteCount tarsel_output(int indent) {
    return [indent](const bench::Input &in) -> size_t {
        TarselDoc holder;
        holder.doc = tarsel_parse(in.text.data(), in.text.size());
        return holder.doc && holder.doc->is_valid ? tarsel_length(holder.doc, indent) : 0;
    };
}

bench::Setup tarsel_writer(int indent) {
    return [indent](const bench::Input &in) -> bench::Iteration {
        auto holder = std::make_shared<TarselDoc>();
        holder->doc = tarsel_parse(in.text.data(), in.text.size());
        if (!holder->doc || !holder->doc->is_valid) return {};
        const size_t expected = tarsel_length(holder->doc, indent);
        if (!expected) return {};
        return [holder, indent, expected] {
            // Like every peer, tarsel hands over the text with its length.
            size_t n;
            char *text = tarsel_stringify_format_sized(holder->doc, indent, &n);
            bench::keep(text);
            std::free(text);
            return n == expected;
        };
    };
}

template <class Writer>
bench::Setup rapidjson_writer() {
    return [](const bench::Input &in) -> bench::Iteration {
        auto doc = std::make_shared<rapidjson::Document>();
        doc->Parse(in.text.data(), in.text.size());
        if (doc->HasParseError()) return {};
        auto write = [doc] {
            rapidjson::StringBuffer out;
            Writer writer(out);
            doc->Accept(writer);
            bench::keep(out.GetString());
            return out.GetSize();
        };
        const size_t expected = write();
        return [write, expected] { return write() == expected; };
    };
}

bench::Setup simdjson_to_string() {
    return [](const bench::Input &in) -> bench::Iteration {
        auto padded = std::make_shared<simdjson::padded_string>(in.text);
        auto parser = std::make_shared<simdjson::dom::parser>();
        auto root = std::make_shared<simdjson::dom::element>();
        if (parser->parse(*padded).get(*root) != simdjson::SUCCESS) return {};
        const size_t expected = simdjson::to_string(*root).size();
        return [padded, parser, root, expected] {
            const std::string text = simdjson::to_string(*root);
            bench::keep(text.data());
            return text.size() == expected;
        };
    };
}

const bench::Throughput compact_output("write", "output", tarsel_output(0));
const bench::Contender compact("write", "tarsel_stringify", tarsel_writer(0));
const bench::Contender rj_writer("write", "rapidjson_writer",
                                 rapidjson_writer<rapidjson::Writer<rapidjson::StringBuffer>>());
const bench::Contender simd_writer("write", "simdjson_to_string", simdjson_to_string());
const bench::Ratio compact_rj("write", "tarsel/rapidjson", "tarsel_stringify", "rapidjson_writer");
const bench::Ratio compact_simd("write", "tarsel/simdjson", "tarsel_stringify", "simdjson_to_string");

const bench::Throughput indented_output("write_indented", "output", tarsel_output(kIndent));
const bench::Contender indented("write_indented", "tarsel_stringify_format", tarsel_writer(kIndent));
const bench::Contender rj_pretty("write_indented", "rapidjson_pretty",
                                 rapidjson_writer<rapidjson::PrettyWriter<rapidjson::StringBuffer>>());
const bench::Ratio indented_rj("write_indented", "tarsel/rapidjson", "tarsel_stringify_format", "rapidjson_pretty");

}  // namespace
