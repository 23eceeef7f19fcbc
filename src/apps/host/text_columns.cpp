#include "apps/host/text_columns.hpp"

namespace corvanta::apps::host {

std::string pad_right(std::string_view text, std::size_t width) {
    std::size_t chars = 0;
    // Every byte that does not continue a sequence starts a character.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace corvanta::apps::host
