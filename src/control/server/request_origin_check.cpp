/*
 * Decides from a request's head whether it may be served as one of our own site. Three headers are
 * checked in turn, and one bad value refuses the request even beside good ones; an absent header
 * gives its loop nothing to refuse. Values are lowercased and then compared whole, not by prefix.
 */
#include "control/server/request_origin_check.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "control/server/http_framing.hpp"

namespace corvanta::control {
namespace {

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool loopback_host(std::string_view value, std::uint16_t port) {
    const std::string host = ascii_lowercase(value);
    const std::string with_port = fmt::format(":{}", port);
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        // With port 8080, localhost and localhost:8080 pass, while localhost:80 and
        // localhost.example.com do not.
        if (host == name || host == std::string(name) + with_port) return true;
    }
    return false;
}

bool own_origin(std::string_view value, std::uint16_t port) {
    const std::string origin = ascii_lowercase(value);
    // The port is required here, unlike in Host, and an opaque origin sent as null fails too.
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
}

}  // namespace

bool request_from_own_site(std::string_view head, std::uint16_t port) {
    for (const auto& host : header_values(head, "host"))
        if (!loopback_host(host, port)) return false;
    for (const auto& origin : header_values(head, "origin"))
        if (!own_origin(origin, port)) return false;
    for (const auto& site : header_values(head, "sec-fetch-site")) {
        const std::string value = ascii_lowercase(site);
        if (value == "cross-site" || value == "same-site") return false;
    }
    return true;
}

}  // namespace corvanta::control
