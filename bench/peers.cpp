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

bool simdjson_use_avx2() {
    const simdjson::implementation *avx2 = simdjson::get_available_implementations()["haswell"];
    if (!avx2 || !avx2->supported_by_runtime_system()) return false;
    simdjson::get_active_implementation() = avx2;
    return true;
}

Setup simdjson_dom_avx2() {
    return [](const Input &in) -> Iteration {
        if (!simdjson_use_avx2()) return {};
        return simdjson_dom()(in);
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
