// On Windows the capture remedies are the product's own texts, unchanged.
#include "platform/capture_texts.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(WindowsCaptureTexts, AreTheProductTexts) {
    // The reason passed in comes back after the colon exactly as given, so the sample is itself
    // non-ASCII; adapter_source_text below appends its path the same way. Every comparison is of
    // the whole text, so a changed space or punctuation mark fails too.
    EXPECT_EQ(adapter_open_failed_text("拒绝访问。"), "未能创建 Wintun 虚拟驱动（Windows 虚拟网卡需要管理员权限）: 拒绝访问。");
    EXPECT_EQ(capture_rights_hint(), "提示: 若需使用系统级底层透明虚拟网卡分流，请右键选择【以管理员身份运行】。");
    EXPECT_EQ(adapter_source_text("C:\\Corvanta\\wintun.dll"), "使用 Wintun 动态库路径: C:\\Corvanta\\wintun.dll");
    EXPECT_EQ(engine_idle_diagnosis(), "网络引擎处于待命状态，尚未启动流量接管，请检查是否以管理员权限运行。");
    EXPECT_EQ(elevation_request_text(), "当前未以管理员权限运行，正在请求 Windows UAC 提权...");
    EXPECT_EQ(elevation_refused_text(),
              "Corvanta 依赖 Wintun 虚拟网卡驱动进行进程级透明分流，必须拥有管理员权限才能正常工作。\n\n"
              "请在启动时允许 Windows 用户账户控制 (UAC) 提权申请。");
}

}  // namespace
}  // namespace corvanta::platform
