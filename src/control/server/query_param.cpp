/*
 * Finds one query value by walking the pieces between ampersands from left to right.
 */
#include "control/server/query_param.hpp"

namespace corvanta::control {

std::optional<std::string> query_param(std::string_view path, std::string_view key) {
    auto q = path.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = path.substr(q + 1);
    for (;;) {
        auto amp = rest.find('&');
        // After the last ampersand amp is npos and substr takes the whole rest, so the final piece
        // is still compared before the search ends.
        std::string_view piece = rest.substr(0, amp);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace corvanta::control
