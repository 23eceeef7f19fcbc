/*
 * Collects the raw bytes of a request, finds where its head ends and cuts out the method, path and
 * body. RequestBuffer does the searching as chunks are appended; until it has found the blank
 * line, body_wanted is false and reserve_body does nothing. frame_request and request_body then
 * read the finished buffer without changing it. Offsets and lengths count raw bytes, and text is
 * made well-formed only after a slice is cut, because replacing bad sequences can change its
 * length.
 */
#include "control/server/http_framing.hpp"

#include <algorithm>
#include <limits>

#include "base/text_lines.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace corvanta::control {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Decodes the code point at `i` of well-formed UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The lead byte gives the length and the top bits, and each following byte adds six: E2 80 83
    // is three bytes long and yields 2, then 0x80, then 0x2003.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_token = false;
    while (i < s.size()) {
        // Decoding moves `i` past the code point, so its start is kept here as the possible edge
        // of a token.
        std::size_t at = i;
        bool ws = base::is_whitespace(next_code_point(s, i));
        if (ws && in_token) {
            out.push_back(s.substr(start, at - start));
            in_token = false;
        } else if (!ws && !in_token) {
            start = at;
            in_token = true;
        }
    }
    if (in_token) out.push_back(s.substr(start));
    return out;
}

// One leading "+" is accepted; a lone "+", a minus sign or any other non-digit gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently: after
        // 1844674407370955161 a 5 still fits and a 6 is rejected.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<std::uint64_t> content_length_value(std::string_view line) {
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size() || !iequals_ascii(line.substr(0, name.size()), name)) return std::nullopt;
    return parse_u64(base::trim(line.substr(name.size())));
}

std::vector<std::string> header_values(std::string_view head, std::string_view name) {
    std::vector<std::string> out;
    auto lines = base::split_lines(head);
    for (std::size_t k = 1; k < lines.size(); ++k) {
        auto colon = lines[k].find(':');
        // Only the first colon splits the line, so "Host: a:80" gives "a:80".
        if (colon == std::string_view::npos || !iequals_ascii(lines[k].substr(0, colon), name)) continue;
        out.emplace_back(base::trim(lines[k].substr(colon + 1)));
    }
    return out;
}

bool header_names_well_formed(std::string_view head) {
    auto lines = base::split_lines(head);
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const auto colon = lines[k].find(':');
        // A colon at index 0 has no character before it, and `colon - 1` would wrap.
        if (colon == 0 || colon == std::string_view::npos) continue;
        const char last = lines[k][colon - 1];
        if (last == ' ' || last == '\t') return false;
    }
    return true;
}

void RequestBuffer::append(std::string_view chunk) {
    bytes_.append(chunk);
    // Once found, the end of the head is fixed, so a blank line inside the body cannot move it.
    if (!header_end_) find_header_end();
}

void RequestBuffer::find_header_end() {
    // A CR LF CR LF anywhere wins over an earlier LF LF, as if the whole
    // buffer were searched for each in turn; only the new bytes (and the
    // three before them) can hold a match not seen before.
    std::size_t at = bytes_.find("\r\n\r\n", crlf_scanned_);
    std::size_t end = 0;
    if (at != std::string::npos) {
        end = at + 4;
    } else {
        // After 10 bytes without a match the next search starts at index 7, the earliest place
        // where a four-byte match could include a new byte.
        crlf_scanned_ = bytes_.size() < 3 ? 0 : bytes_.size() - 3;
        at = bytes_.find("\n\n", lf_scanned_);
        if (at == std::string::npos) {
            lf_scanned_ = bytes_.size() < 1 ? 0 : bytes_.size() - 1;
            return;
        }
        end = at + 2;
    }
    header_end_ = end;
    // Cut before the blank line. When no line yields a length, content_length_ stays 0 and no body
    // is wanted.
    const std::string head = base::utf8_lossy(std::string_view(bytes_).substr(0, at));
    for (auto line : base::split_lines(head))
        if (auto v = content_length_value(line)) content_length_ = *v;
}

bool RequestBuffer::body_wanted(std::uint64_t limit) const {
    if (!header_end_) return false;
    const std::uint64_t have = bytes_.size() - *header_end_;
    // With 5000 bytes announced, a limit of 1000 and 400 received, another read is wanted; a limit
    // of 0 never wants one.
    return have < std::min(content_length_, limit);
}

void RequestBuffer::reserve_body(std::uint64_t limit) {
    if (!header_end_) return;
    const std::uint64_t body = std::min(content_length_, limit);
    // The last read may bring up to a chunk more than the body.
    bytes_.reserve(static_cast<std::size_t>(*header_end_ + body + kReadChunkSize));
}

std::string request_body(const RequestBuffer& buffer, std::uint64_t limit) {
    const std::string& bytes = buffer.bytes();
    // Without a blank line everything received counts as head, so the body is empty.
    const std::size_t head_len = buffer.header_end().value_or(bytes.size());
    if (head_len >= bytes.size()) return {};
    const std::uint64_t available = bytes.size() - head_len;
    // The smallest of three bounds: with 10 bytes available, 6 announced and a limit of 4, 4 are
    // taken. A character split by the cut comes out as U+FFFD.
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(available, std::min(buffer.content_length(), limit)));
    return base::utf8_lossy(std::string_view(bytes).substr(head_len, take));
}

std::optional<HttpRequest> frame_request(const RequestBuffer& buffer, std::uint64_t body_limit) {
    const std::string& bytes = buffer.bytes();
    if (bytes.empty()) return std::nullopt;
    const std::size_t head_len = buffer.header_end().value_or(bytes.size());

    HttpRequest req;
    req.head = base::utf8_lossy(std::string_view(bytes).substr(0, head_len));
    auto lines = base::split_lines(req.head);
    auto tokens = split_whitespace(lines.empty() ? std::string_view() : lines.front());
    // A method and a path are enough; a missing version is not checked here.
    if (tokens.size() < 2) return std::nullopt;
    req.method = std::string(tokens[0]);
    req.path = std::string(tokens[1]);
    if (req.method == "OPTIONS") return req;
    req.body = request_body(buffer, body_limit);
    return req;
}

}  // namespace corvanta::control
