#include "sniffer/process_order.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/unicode.hpp"

namespace corvanta::sniffer {

void sort_by_lowercase_name(std::vector<proto::ProcessInfo>& list) {
    // Lower-case each name once, not once per comparison.
    std::vector<std::pair<std::string, proto::ProcessInfo>> keyed;
    keyed.reserve(list.size());
    for (auto& p : list) keyed.emplace_back(base::to_lowercase(p.name), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // std::string compares its chars as unsigned bytes (char_traits<char>).
        return a.first < b.first;
    });
    list.clear();
    for (auto& [key, p] : keyed) list.push_back(std::move(p));
}

}  // namespace corvanta::sniffer
