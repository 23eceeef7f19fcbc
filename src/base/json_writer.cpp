/*
 * Both overloads print without indentation, leave valid non-ASCII text unescaped and replace
 * invalid UTF-8 instead of throwing.
 */
#include "base/json_writer.hpp"

namespace corvanta::base::json {

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvanta::base::json
