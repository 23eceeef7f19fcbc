// Framing of one control-API request: the head is read until its blank
// line, the end of the stream or the head cap; the request's route then says
// how much body it takes (none for most), and the body is read up to the
// smaller of that and the announced length. The request line and the body
// are then taken out of the bytes received.
//
// Only the Content-Length header steers the reading; every other header is
// left to the caller (the Host/Origin check reads Host and Origin). Text is
// taken as UTF-8 with every ill-formed sequence replaced by U+FFFD, so no
// request is refused for its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "control/server/change_gate.hpp"
#include "control/server/request_client.hpp"

namespace corvanta::control {

inline constexpr std::size_t kReadChunkSize = 4096;
// No further read for the head is made once the buffer holds this many bytes
// without its blank line: a head ends at fewer than kHeadCap +
// kReadChunkSize bytes, and what came is then taken as the head.
inline constexpr std::size_t kHeadCap = 16 * 1024;

// The bytes of one request as they arrive.
class RequestBuffer {
public:
    RequestBuffer() { bytes_.reserve(kReadChunkSize); }

    // Adds the bytes of one read.
    void append(std::string_view chunk);
    // True while another read is wanted for the head: its blank line has not
    // come and the head cap is not reached.
    bool head_wanted() const { return !header_end_ && bytes_.size() < kHeadCap; }
    // True while another read is wanted for a body of at most `limit`
    // bytes: the head is in and fewer body bytes than the announced length
    // (cut to `limit`) are.
    bool body_wanted(std::uint64_t limit) const;
    // Makes room at once for the head and a body of at most `limit` bytes,
    // so that the buffer does not grow past it in steps.
    void reserve_body(std::uint64_t limit);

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
    // is `local`), and who holds the client's end; set by the connection,
    // not by framing.
    std::optional<base::SocketAddr> peer;
    std::optional<base::SocketAddr> local;
    RequestClient client;
    // Set by the route table: the gate the handler's change must pass
    // (change_gate.hpp); null when no deadline applies.
    std::shared_ptr<ChangeGate> change;

    // The handler is about to change something: true when it may, false
    // when the request was answered as given up at its deadline (then it
    // changes nothing, and its answer is dropped).
    bool begin_change() const { return !change || change->begin_change(); }
};

// The request in the bytes received, or nothing when nothing usable arrived
// (no bytes, or a request line of fewer than two tokens). The body is at
// most `body_limit` bytes of the announced length; it is not taken for
// OPTIONS (it is never used).
std::optional<HttpRequest> frame_request(const RequestBuffer& buffer,
                                         std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max());

// The body in the bytes received: after the head, at most the announced
// length cut to `limit` (what came when less did), as text.
std::string request_body(const RequestBuffer& buffer, std::uint64_t limit);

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
