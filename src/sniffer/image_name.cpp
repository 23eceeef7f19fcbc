/*
 * Derives display names from UTF-16 text and fixed pids, without asking the system anything.
 */
#include "sniffer/image_name.hpp"

#include "base/utf8.hpp"

namespace corvanta::sniffer {

std::string toolhelp_exe_name(std::span<const char16_t> units) {
    constexpr std::size_t kMaxPath = 260;
    // The view is bounded before the search, so an entry without a zero ends at the limit or at
    // the span's end.
    std::u16string_view text(units.data(), units.size() < kMaxPath ? units.size() : kMaxPath);
    if (auto zero = text.find(u'\0'); zero != std::u16string_view::npos) text = text.substr(0, zero);
    return base::utf16_to_utf8_lossy(text);
}

std::string image_file_name(std::u16string_view path) {
    const auto is_sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
    // Trailing separators are gone by now, so "C:\dir\app.exe\" yields "app.exe" and "C:\" shrinks
    // to the bare drive rejected below.
    std::size_t start = path.size();
    while (start > 0 && !is_sep(path[start - 1])) --start;
    std::u16string_view last = path.substr(start);
    // "C:" alone is a drive, "." and ".." are not names.
    const bool drive_only = start == 0 && last.size() == 2 && last[1] == u':';
    if (last.empty() || last == u"." || last == u".." || drive_only) return "unknown.exe";
    // Unlike the Toolhelp conversion, invalid UTF-16 is not patched here but replaced by the
    // fallback name.
    return base::utf16_to_utf8(last).value_or("unknown.exe");
}

std::optional<proto::ProcessInfo> pseudo_process_info(std::uint32_t pid) {
    if (pid == 0) return proto::ProcessInfo{"System Idle Process", std::nullopt, std::nullopt, 0};
    if (pid == 4) return proto::ProcessInfo{"System", std::nullopt, std::nullopt, 4};
    return std::nullopt;
}

}  // namespace corvanta::sniffer
