// Framing of one control-API request: reading stops once the header block
// and the announced body are in, at end of stream, or at the request cap;
// then the request line and the body are taken out of the bytes received.
//
// Only the Content-Length header steers the reading; every other header is
// left to the caller (the Host/Origin check reads Host and Origin). Text is
// taken as UTF-8 with every ill-formed sequence replaced by U+FFFD, so no
// request is refused for its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::control {

inline constexpr std::size_t kReadChunkSize = 4096;
// No further read is made once the buffer holds this many bytes, so a request
// buffer ends at fewer than kRequestCap + kReadChunkSize bytes.
inline constexpr std::size_t kRequestCap = 2 * 1024 * 1024;

// The bytes of one request as they arrive.
class RequestBuffer {
public:
    RequestBuffer() { bytes_.reserve(kReadChunkSize); }

    // Adds the bytes of one read.
    void append(std::string_view chunk);
    // True while another read is wanted: the header block or the announced
    // body is incomplete and the cap is not reached.
    bool wants_more() const;

    const std::string& bytes() const { return bytes_; }
    // Index just past the blank line that ends the header block.
    std::optional<std::size_t> header_end() const { return header_end_; }
    std::uint64_t content_length() const { return content_length_; }

private:
    void find_header_end();

    std::string bytes_;
    std::optional<std::size_t> header_end_;
    std::uint64_t content_length_ = 0;
    // Prefixes already known to hold no CR LF CR LF / LF LF.
    std::size_t crlf_scanned_ = 0;
    std::size_t lf_scanned_ = 0;
};

// A framed request: what the route table and the handlers see.
struct HttpRequest {
    std::string method;
    std::string path;  // as received: query string kept, nothing decoded
    std::string head;  // the header block as text, request line included
    std::string body;
    // The connection's two ends, as the server sees them (its own address
    // is `local`); set by the connection, not by framing.
    std::optional<base::SocketAddr> peer;
    std::optional<base::SocketAddr> local;
};

// The request in the bytes received, or nothing when nothing usable arrived
// (no bytes, or a request line of fewer than two tokens). The body is not
// taken for OPTIONS (it is never used).
std::optional<HttpRequest> frame_request(const RequestBuffer& buffer);

// The value of a Content-Length line ("content-length:" in any letter case,
// then a decimal number with an optional "+", white space around it), or
// nothing for another line or a value that does not read.
std::optional<std::uint64_t> content_length_value(std::string_view line);

// The values of every header line named `name` (ASCII case-insensitive),
// trimmed, in order; the request line is not a header line.
std::vector<std::string> header_values(std::string_view head, std::string_view name);

// False when a header line has white space between its name and the colon
// ("Host : x"). HTTP/1.1 has such a request refused: a server that read the
// name trimmed and one that did not would see different requests.
bool header_names_well_formed(std::string_view head);

}  // namespace corvanta::control
