/*
 * Cuts an entry at each semicolon into trimmed views, which stay valid only while the caller's
 * text does.
 */
#include "router/entry_pieces.hpp"

#include "base/unicode.hpp"

namespace corvanta::router {

std::vector<std::string_view> entry_pieces(std::string_view entry) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto semi = entry.find(';');
        const auto piece = base::trim(entry.substr(0, semi));
        if (!piece.empty()) pieces.push_back(piece);
        // Tested after the push, so the last piece is kept.
        if (semi == std::string_view::npos) return pieces;
        entry.remove_prefix(semi + 1);
    }
}

}  // namespace corvanta::router
