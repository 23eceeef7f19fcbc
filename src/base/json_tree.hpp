// Untyped JSON documents (the update manifest, a side file whose shape is
// checked by hand) read as strictly as the records of json_reader.hpp: one
// value with only white space around it (a NUL byte after it is no white
// space), nesting within kMaxDepth, and a key given twice in one object an
// error.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace corvanta::base::json {

// Integers keep their kind (unsigned, or signed when written with a minus);
// other numbers are floating point.
Result<nlohmann::json> read_tree(std::string_view document);

}  // namespace corvanta::base::json
