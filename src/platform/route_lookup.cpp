#include "platform/route_lookup.hpp"

#include "base/unicode.hpp"

namespace corvanta::platform {

std::optional<NamedChosenRoute> parse_route_get(std::string_view text) {
    const std::string_view line = base::trim(text.substr(0, text.find('\n')));
    std::string_view rest = line;
    bool next_is_dev = false;
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (word.empty()) continue;
        if (next_is_dev) return NamedChosenRoute{std::string(word), std::string(line)};
        next_is_dev = word == "dev";
    }
    return std::nullopt;
}

}  // namespace corvanta::platform
