// Configuration texts for the sub-command tests.
#pragma once

#include <string>

namespace corvanta::testing {

// Outbounds: "proxy-http" (HTTP CONNECT) first, so it is the default, then
// "remote-socks" (SOCKS5 10.0.0.5:1080), "direct". Rules: code.exe to the
// HTTP outbound, chrome.exe to remote-socks, gateway:8443 (domain) and
// 1.1.1.1 (address) to direct.
inline std::string sample_config() {
    return R"(tun:
  name: CorvantaTun
dns: {}
outbounds:
  - tag: proxy-http
    protocol: {type: Http, server: 127.0.0.1, port: 8080}
  - tag: remote-socks
    protocol: {type: Socks5, server: 10.0.0.5, port: 1080}
  - tag: direct
    protocol: {type: Direct}
rules:
  - name: 编辑器
    applications: [code.exe]
    outbound: proxy-http
  - name: 浏览器
    applications: [chrome.exe]
    outbound: remote-socks
  - name: 网关
    domains: [gateway]
    ports: ["8443"]
    outbound: direct
  - name: 地址
    target_ips: [1.1.1.1/32]
    outbound: direct
)";
}

}  // namespace corvanta::testing
