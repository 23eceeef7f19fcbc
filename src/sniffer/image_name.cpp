#include "sniffer/image_name.hpp"

namespace corvanta::sniffer {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Converts; returns false at the first unpaired surrogate unless `lossy`.
bool convert(std::u16string_view text, bool lossy, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (!lossy) return false;
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return true;
}

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    convert(text, true, out);
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    if (!convert(text, false, out)) return std::nullopt;
    return out;
}

std::string toolhelp_exe_name(std::span<const char16_t> units) {
    constexpr std::size_t kMaxPath = 260;
    std::u16string_view text(units.data(), units.size() < kMaxPath ? units.size() : kMaxPath);
    if (auto zero = text.find(u'\0'); zero != std::u16string_view::npos) text = text.substr(0, zero);
    return utf16_to_utf8_lossy(text);
}

std::string image_file_name(std::u16string_view path) {
    const auto is_sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
    std::size_t start = path.size();
    while (start > 0 && !is_sep(path[start - 1])) --start;
    std::u16string_view last = path.substr(start);
    // "C:" alone is a drive, "." and ".." are not names.
    const bool drive_only = start == 0 && last.size() == 2 && last[1] == u':';
    if (last.empty() || last == u"." || last == u".." || drive_only) return "unknown.exe";
    return utf16_to_utf8(last).value_or("unknown.exe");
}

std::optional<proto::ProcessInfo> pseudo_process_info(std::uint32_t pid) {
    if (pid == 0) return proto::ProcessInfo{"System Idle Process", std::nullopt, std::nullopt, 0};
    if (pid == 4) return proto::ProcessInfo{"System", std::nullopt, std::nullopt, 4};
    return std::nullopt;
}

}  // namespace corvanta::sniffer
