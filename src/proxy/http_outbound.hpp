// Flows through an upstream HTTP proxy with the CONNECT method, with Basic
// proxy authorization when a non-empty user name and a password are set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/config.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/outbound.hpp"

namespace corvanta::proxy {

class HttpOutbound final : public Outbound {
public:
    // Resolves and connects to the server through `path`; `tag` names the
    // outbound in the warning of a proxy that cannot be reached.
    HttpOutbound(proto::ProxyServer server, DirectPathHandle path, std::string tag = {})
        : server_(std::move(server)), path_(std::move(path)), tag_(std::move(tag)) {}

    asio::awaitable<base::Result<void>> handle(std::unique_ptr<ProxyStream> stream,
                                               const proto::TargetAddr& target) const override;
    asio::awaitable<void> start(std::unique_ptr<ProxyStream> stream, const proto::TargetAddr& target,
                                Finished finished) const override;

    const proto::ProxyServer& server() const { return server_; }

private:
    proto::ProxyServer server_;
    DirectPathHandle path_;
    std::string tag_;
};

// The status code of an HTTP status line ("HTTP/1.1 200 Connection
// established"): three digits after the version, followed by a space or
// the end of the line. Nothing when the line is not of that form.
std::optional<int> parse_http_status_code(std::string_view status_line);

}  // namespace corvanta::proxy
