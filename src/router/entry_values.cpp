/*
 * Walks an entry from semicolon to semicolon, collecting views without copying text.
 */
#include "router/entry_values.hpp"

#include "base/unicode.hpp"

namespace corvanta::router {

std::vector<std::string_view> entry_values(std::string_view entry) {
    std::vector<std::string_view> values;
    for (;;) {
        const auto semi = entry.find(';');
        // With no semicolon left, substr takes the whole rest as the last value.
        const auto value = base::trim(entry.substr(0, semi));
        if (!value.empty()) values.push_back(value);
        if (semi == std::string_view::npos) return values;
        entry.remove_prefix(semi + 1);
    }
}

}  // namespace corvanta::router
