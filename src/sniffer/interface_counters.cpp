/*
 * Parses the kernel's interface table into counters and adds them up. Loopback marking falls
 * between the two steps and belongs to the caller, since the text does not carry it.
 */
#include "sniffer/interface_counters.hpp"

#include <array>
#include <charconv>

namespace corvanta::sniffer {

TrafficTotals sum_traffic(std::span<const InterfaceCounters> interfaces) {
    TrafficTotals t;
    for (const auto& i : interfaces) {
        if (i.loopback) continue;
        t.received += i.received;  // unsigned: wraps
        t.sent += i.sent;
    }
    return t;
}

namespace {

std::string_view trim_blanks(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parse_line(std::string_view line, InterfaceCounters& out) {
    // The first colon ends the name; a line without one, such as a table heading, is rejected.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const auto name = trim_blanks(line.substr(0, colon));
    // Blanks inside the name or a column bar also mark a line that is no interface row.
    if (name.empty() || name.find_first_of(" \t|") != std::string_view::npos) return false;

    std::array<std::uint64_t, 16> fields{};
    std::string_view rest = line.substr(colon + 1);
    // All sixteen columns must read, though two are used, so a cut-off line is dropped whole
    // instead of giving partial counts.
    for (auto& f : fields) {
        const auto b = rest.find_first_not_of(" \t");
        if (b == std::string_view::npos) return false;
        rest.remove_prefix(b);
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), f);
        // A number must end at a blank or at the line's end: "12x" fails, and so does a value too
        // large for 64 bits.
        if (ec != std::errc() || (p != rest.data() + rest.size() && *p != ' ' && *p != '\t' && *p != '\r'))
            return false;
        rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    }
    // The output is written once everything has parsed, so a failed line leaves it untouched.
    out.name = std::string(name);
    out.loopback = false;
    out.received = fields[0];
    out.sent = fields[8];
    return true;
}

}  // namespace

std::vector<InterfaceCounters> parse_proc_net_dev(std::string_view text) {
    std::vector<InterfaceCounters> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // Without a newline the length is npos, which takes the rest of the text as the last line.
        const auto line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        InterfaceCounters c;
        if (parse_line(line, c)) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace corvanta::sniffer
