/*
 * Turns the platform's finding that other accounts could change the configuration file into an
 * error whose text gives the cause and the remedy.
 */
#include "control/state/config_trust.hpp"

#include <fmt/format.h>

#include "base/path_display.hpp"
#include "platform/file_trust.hpp"

namespace corvanta::control {

base::VoidResult refuse_untrusted_config(const std::filesystem::path& config) {
    const auto found = platform::foreign_write(config);
    if (!found) return base::ok();
    return base::Error(fmt::format(
        "配置文件 {} 可被其他账户修改: {}。其他账户可借此更改分流规则并停止服务，已拒绝启动。请执行 {} 后重新启动",
        base::path_display(config), found->why, found->remedy));
}

}  // namespace corvanta::control
