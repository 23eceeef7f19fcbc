// On Linux every capture remedy is one that exists there: root or
// CAP_NET_ADMIN, a namespace of its own, CORVANTA_ALLOW_HOST_CAPTURE=1;
// never administrator rights, UAC or the Wintun library.
#include "platform/capture_texts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

std::vector<std::string> all_texts() {
    return {adapter_open_failed_text("打开 /dev/net/tun 失败"), std::string(capture_rights_hint()),
            adapter_source_text("wintun.dll"),                 std::string(engine_idle_diagnosis()),
            std::string(elevation_request_text()),             std::string(elevation_refused_text()),
            elevation_tool_missing_text("/opt/corvanta/corvanta-gui")};
}

TEST(LinuxCaptureTexts, NameNoWindowsRemedy) {
    for (const std::string& text : all_texts()) {
        for (const char* windows : {"以管理员身份运行", "管理员权限", "UAC", "Wintun", "wintun.dll", "Windows"})
            EXPECT_EQ(text.find(windows), std::string::npos) << text << " names " << windows;
    }
}

TEST(LinuxCaptureTexts, NameTheLinuxRemedies) {
    const std::string failed = adapter_open_failed_text("打开 /dev/net/tun 失败: Operation not permitted");
    const std::string hint(capture_rights_hint());
    for (const std::string& text : {failed, hint}) {
        for (const char* remedy : {"root", "CAP_NET_ADMIN", "网络命名空间", "CORVANTA_ALLOW_HOST_CAPTURE=1"})
            EXPECT_NE(text.find(remedy), std::string::npos) << text << " lacks " << remedy;
    }
    // The error chain closes the warn record, as on Windows.
    EXPECT_TRUE(failed.ends_with(": 打开 /dev/net/tun 失败: Operation not permitted")) << failed;
    EXPECT_TRUE(hint.starts_with("提示: ")) << hint;
    EXPECT_EQ(adapter_source_text("C:\\x\\wintun.dll"), "使用 TUN 设备: /dev/net/tun");
    EXPECT_NE(std::string(elevation_request_text()).find("pkexec"), std::string::npos);
    EXPECT_NE(std::string(elevation_refused_text()).find("pkexec"), std::string::npos);
}

// Without pkexec the box names what is missing and how to start the program
// as root instead, and asks for no approval window.
TEST(LinuxCaptureTexts, ToolMissingSaysHowToStartAsRoot) {
    const std::string text = elevation_tool_missing_text("/opt/corvanta/corvanta-gui");
    EXPECT_NE(text.find("未安装 pkexec"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("请以 root 身份启动，例如在终端中运行: sudo /opt/corvanta/corvanta-gui")) << text;
    EXPECT_EQ(text.find("认证窗口"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvanta::platform
