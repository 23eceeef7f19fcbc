// The reply forms of the control API, byte for byte. Every handled request is
// answered "200 OK" with a JSON body (refusals say so in the body); an
// unmatched request gets the fixed 404 reply, every OPTIONS request the fixed
// preflight reply, and a request refused by the Host/Origin check, or by its
// route because of who sent it, a 403. A route answers 413 to a body longer
// than it takes, and 503 when its work could not be done: its deadline
// passed, or the client's account already holds its share of the long-job
// lane; a connection that is not served at all is answered 503 too.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::control {

// The JSON reply writer: frames `body` (already serialised JSON) as it is.
std::string ApiReply(std::string_view body);

// The same with the status 403: a route refused who asked (the body is the
// route's failure form, with the reason).
std::string forbidden_api_reply(std::string_view body);

// The same with the status 413: the announced body is longer than the route
// takes (the body is the route's failure form).
std::string too_large_api_reply(std::string_view body);

// The same with the status 503: the route's work was given up at its
// deadline, or could not start (the body is the route's failure form).
std::string unavailable_api_reply(std::string_view body);

inline constexpr std::string_view kServerBusyMessage =
    "服务繁忙: 同时处理的连接已达上限，本次请求未执行，请稍后再试";

// The answer to a connection that is not served: it got no slot, or its slot
// was given to another connection before its request was served. 503 with
// the body {"message":kServerBusyMessage,"success":false}; nothing was done.
std::string busy_reply();

// The dashboard page: no Content-Length (the connection's end marks the end).
std::string page_reply(std::string_view page);

inline constexpr std::string_view kPreflightReply =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
    "\r\n";

inline constexpr std::string_view kNotFoundReply =
    "HTTP/1.1 404 NOT FOUND\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The refusal of a request from a foreign site: 403 with the body
// {"message":<message>,"success":false}. No CORS header, so the foreign page
// cannot read it.
std::string forbidden_reply(std::string_view message);

inline constexpr std::string_view kMalformedHeaderMessage = "请求头格式错误: 字段名与冒号之间不允许有空白";

// The refusal of a malformed request: 400, with the same body form.
std::string bad_request_reply(std::string_view message);

// {"message":<message>,"success":<success>}: the body of simple actions.
std::string success_body(bool success, std::string_view message);

}  // namespace corvanta::control
