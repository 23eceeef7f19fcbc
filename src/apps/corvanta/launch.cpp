/*
 * Starts one application with the proxy that the configured rules give it. launch builds the
 * engine from the configuration file, has it route a test flow for the application, lets
 * proxy_address_for turn the chosen outbound's tag into an address and passes that to the
 * launcher.
 */
#include "apps/corvanta/launch.hpp"

#include <fmt/format.h>

#include "apps/host/engine_from_file.hpp"
#include "apps/host/result_banner.hpp"
#include "base/logger_of.hpp"
#include "base/log_text.hpp"
#include "base/service_constants.hpp"
#include "launcher/launch_with_proxy.hpp"

namespace corvanta::apps::cli {

constexpr auto lg = &base::log::logger_of<"corvanta">;

std::string proxy_address_for(const std::vector<proto::OutboundConfig>& outbounds, const std::string& tag) {
    for (const auto& o : outbounds) {
        if (o.tag != tag) continue;
        if (o.protocol.kind == proto::OutboundProtocol::Kind::Socks5) {
            return fmt::format("{}:{}", o.protocol.proxy.server, o.protocol.proxy.port);
        }
        // The first outbound with the tag settles it: when it is not SOCKS5, a later one with the
        // same tag is not tried.
        break;
    }
    return base::kLocalProxyAddress;
}

base::Result<void> launch(std::ostream& out, const Launch& args) {
    auto engine = host::engine_from_file(args.config);
    if (!engine) return std::move(engine).error();
    // The flow goes to kPublicWebHost on port 443 whatever args.url says, so the URL has no part
    // in the decision.
    auto decision = engine->route(host::test_flow(args.app, proto::TargetAddr::domain(kPublicWebHost, 443)));

    lg().info("规则评估结果: 应用 [{}] 命中 [{}] -> 出站策略 [{}]", base::loggable(args.app),
              base::loggable(decision.rule_name), base::loggable(decision.outbound));

    const std::string proxy = proxy_address_for(engine->config().outbounds, decision.outbound);
    host::print_banner(out, {"应用程序代理分流启动", 55},
                       {"目标应用: " + args.app, host::matched_rule_line(decision.rule_name),
                        "出站代理: SOCKS5 " + proxy, "访问测试: " + args.url});

    auto pid = launcher::launch_with_proxy(args.app, proxy, args.url);
    if (!pid) return std::move(pid).error();
    lg().info("应用已成功启动，PID: {}", *pid);
    return base::ok();
}

}  // namespace corvanta::apps::cli
