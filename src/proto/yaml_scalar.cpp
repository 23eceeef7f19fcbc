#include "proto/yaml_scalar.hpp"

#include <regex>

namespace corvanta::proto::yaml {
namespace {

bool is_null_form(std::string_view t) {
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool matches(const std::regex& re, std::string_view t) {
    return std::regex_match(t.begin(), t.end(), re);
}

const std::regex& core_int() {
    static const std::regex re("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
    return re;
}

const std::regex& core_float() {
    static const std::regex re(
        "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
        "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
    return re;
}

// The implicit types of YAML 1.1 readers that the core schema does not have.
const std::regex& yaml11_extra() {
    static const std::regex re(
        "y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF|<<|="
        "|[-+]?0b[01_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
        "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
        "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?"
        "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*");
    return re;
}

}  // namespace

std::optional<bool> parse_bool(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

ScalarType resolve_plain(std::string_view t) {
    if (is_null_form(t)) return ScalarType::Null;
    if (parse_bool(t)) return ScalarType::Bool;
    // Cheap pre-check: every number starts with a sign, a digit or a dot.
    char c = t.front();
    if (!(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9'))) return ScalarType::String;
    if (matches(core_int(), t)) return ScalarType::Int;
    if (matches(core_float(), t)) return ScalarType::Float;
    return ScalarType::String;
}

std::optional<IntValue> parse_int(std::string_view t) {
    if (!matches(core_int(), t)) return std::nullopt;
    IntValue v;
    unsigned base = 10;
    if (t.front() == '-' || t.front() == '+') {
        v.negative = t.front() == '-';
        t.remove_prefix(1);
    } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
        base = t[1] == 'x' ? 16 : 8;
        t.remove_prefix(2);
    }
    for (char ch : t) {
        unsigned d = ch <= '9' ? unsigned(ch - '0') : unsigned((ch | 0x20) - 'a' + 10);
        if (v.magnitude > (UINT64_MAX - d) / base) {
            v.overflow = true;
            v.magnitude = UINT64_MAX;
            break;
        }
        v.magnitude = v.magnitude * base + d;
    }
    return v;
}

bool plain_is_ambiguous(std::string_view t) {
    if (resolve_plain(t) != ScalarType::String) return true;
    return matches(yaml11_extra(), t);
}

bool needs_double_quotes(std::string_view t) {
    if (t.empty()) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(t.front()) || blank(t.back())) return true;
    for (std::size_t i = 0; i < t.size();) {
        auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) return true;
            ++i;
            continue;
        }
        int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > t.size()) return true;  // not UTF-8: let the emitter refuse it
        char32_t cp = b & (0x3F >> (len - 1));
        for (int k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(t[i + k]);
            if ((cb & 0xC0) != 0x80) return true;
            cp = cp << 6 | (cb & 0x3F);
        }
        // C1 controls (NEL among them), the Unicode line and paragraph
        // separators, the byte order mark and the two non-characters.
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
            cp == 0xFFFE || cp == 0xFFFF)
            return true;
        i += len;
    }
    return false;
}

}  // namespace corvanta::proto::yaml
