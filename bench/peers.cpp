// The peers we measure against, ready for any family to register.
#include <rapidjson/document.h>
#include <simdjson.h>

#include <memory>

#include "bench.h"

namespace bench {

Setup simdjson_dom() {
    return [](const Input &in) -> Iteration {
        // simdjson reads past the end of its input, so it gets a padded copy
        // (made here, untimed). The parser keeps its buffers between runs.
        auto padded = std::make_shared<simdjson::padded_string>(in.text);
        auto parser = std::make_shared<simdjson::dom::parser>();
        return [padded, parser] {
            simdjson::dom::element root;
            return parser->parse(*padded).get(root) == simdjson::SUCCESS;
        };
    };
}

Setup rapidjson_dom() {
    return [](const Input &in) -> Iteration {
        return [&in] {
            rapidjson::Document doc;
            doc.Parse(in.text.data(), in.text.size());
            keep(&doc);
            return !doc.HasParseError();
        };
    };
}

}  // namespace bench
