#include "sniffer/process_order.hpp"

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

TEST(ProcessOrder, LowerCasedNameStableAndBytewise) {
    auto p = [](const char* name, std::uint32_t pid) {
        return proto::ProcessInfo{name, std::nullopt, std::nullopt, pid};
    };
    std::vector<proto::ProcessInfo> list = {
        p("svchost.exe", 1), p("Zoom.exe", 2), p("chrome.exe", 3), p("SVCHOST.EXE", 4),
        p("Chrome.exe", 5),  p("微信.exe", 6),  p("Édge.exe", 7),   p("code", 8),
        p("code.exe", 9),    p("svchost.exe", 10),
    };
    sort_by_lowercase_name(list);
    std::vector<std::uint32_t> pids;
    for (const auto& i : list) pids.push_back(i.pid);
    // "code" before "code.exe" (prefix first); equal keys keep their order;
    // "é" (0xC3 0xA9) and "微" (0xE5 ...) sort after ASCII by their bytes.
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{3, 5, 8, 9, 1, 4, 10, 2, 7, 6}));
}

}  // namespace
}  // namespace corvanta::sniffer
