// The sub-commands that `corvanta` and `corvanta-agent` both have, as their
// parsers return them; each program's command variant lists these beside
// its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::apps::host {

struct Run {
    std::filesystem::path config;
    bool operator==(const Run&) const = default;
};
struct ListProcesses {
    std::optional<std::string> filter;  // an empty filter is a present one
    bool operator==(const ListProcesses&) const = default;
};
struct TestRule {
    std::string process;
    std::string target;
    std::filesystem::path config;
    bool operator==(const TestRule&) const = default;
};

}  // namespace corvanta::apps::host
