/*
 * Builds complete HTTP/1.1 replies as strings, head and body together. The API routes' replies
 * share one framing that lets pages of other origins read them, while refusals by the server
 * itself use a second one without those headers. Both framings announce that the connection
 * closes, and both take the status line without its line break.
 */
#include "control/server/http_replies.hpp"

#include <fmt/format.h>

#include "base/json_writer.hpp"

namespace corvanta::control {
namespace {

// Content-Length counts bytes, not characters, and size() gives just that: a usual Chinese
// character adds three in UTF-8. The body goes in as an argument, so its braces are not read as
// format fields.
std::string json_reply(std::string_view status_line, std::string_view body) {
    return fmt::format(
        "{}\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n"
        "Content-Length: {}\r\n"
        "Connection: close\r\n"
        "\r\n"
        "{}",
        status_line, body.size(), body);
}

// The refusal of a request the server itself turns away: no CORS headers.
std::string refusal_reply(std::string_view status_line, std::string_view message) {
    const std::string body = success_body(false, message);
    return fmt::format(
        "{}\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Content-Length: {}\r\n"
        "Connection: close\r\n"
        "\r\n"
        "{}",
        status_line, body.size(), body);
}

}  // namespace

std::string ApiReply(std::string_view body) { return json_reply("HTTP/1.1 200 OK", body); }

std::string forbidden_api_reply(std::string_view body) { return json_reply("HTTP/1.1 403 Forbidden", body); }

std::string too_large_api_reply(std::string_view body) { return json_reply("HTTP/1.1 413 Payload Too Large", body); }

std::string unavailable_api_reply(std::string_view body) {
    return json_reply("HTTP/1.1 503 Service Unavailable", body);
}

std::string busy_reply() { return unavailable_api_reply(success_body(false, kServerBusyMessage)); }

std::string page_reply(std::string_view page) {
    std::string out =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Connection: close\r\n"
        "\r\n";
    out.append(page);
    return out;
}

std::string success_body(bool success, std::string_view message) {
    // nlohmann::json keeps object keys sorted, so message comes before success whatever the order
    // here.
    nlohmann::json body{{"success", success}, {"message", std::string(message)}};
    return base::json::dump(body);
}

std::string forbidden_reply(std::string_view message) { return refusal_reply("HTTP/1.1 403 Forbidden", message); }

std::string bad_request_reply(std::string_view message) { return refusal_reply("HTTP/1.1 400 Bad Request", message); }

}  // namespace corvanta::control
