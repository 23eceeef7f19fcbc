/*
 * Picks the window's backdrop from the system version and applies it through the facility,
 * stepping down to the next kind when one fails. The returned kind is the one that took effect, so
 * a caller can rely on it rather than on the version.
 */
#include "apps/gui/backdrop.hpp"

#include "base/logger_of.hpp"

namespace corvanta::apps::gui {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_gui::vibrancy">;

// Turns a failure into None after logging it, so both callers can take the result as final.
BackdropKind try_acrylic(BackdropFacility& facility) {
    auto applied = facility.apply_acrylic(kAcrylicTint);
    if (applied) {
        lg().info("[Win10 适配] 成功激活系统原生 Acrylic (亚克力) 模糊视效");
        return BackdropKind::Acrylic;
    }
    lg().warn("[Win10 适配] Acrylic 初始化异常: {}, 启动安全高质感回退", applied.error().message());
    return BackdropKind::None;
}

}  // namespace

BackdropKind apply_backdrop(const WindowsVersion& version, BackdropFacility& facility) {
    lg().info("检测到操作系统内核版本: {}.{}.{}", version.major, version.minor, version.build);
    BackdropKind kind = BackdropKind::None;
    // The build counts only for major version 10: 10.0.22631 tries Mica, 10.0.19045 goes straight
    // to Acrylic, and 10.0.17134 gets neither.
    if (version.major > 10 || (version.major == 10 && version.build >= 22000)) {
        auto applied = facility.apply_mica(false);
        if (applied) {
            lg().info("[Win11 适配] 成功激活系统原生 Mica (云母) 磨砂视效");
            return BackdropKind::Mica;
        }
        lg().warn("[Win11 适配] Mica 初始化异常: {}, 降级至 Acrylic", applied.error().message());
        kind = try_acrylic(facility);
    } else if (version.major == 10 && version.build >= 17763) {
        kind = try_acrylic(facility);
    }
    if (kind == BackdropKind::None) lg().info("[全平台安全兼容] 启用 Microsoft Fluent 2 专属底色渲染，结合前端硬件加速磨砂");
    return kind;
}

}  // namespace corvanta::apps::gui
