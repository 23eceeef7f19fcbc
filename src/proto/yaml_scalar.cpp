/*
 * Decides what an unquoted YAML text means by testing it against hand-coded grammars in a fixed
 * order: null, boolean, integer, float, else string. plain_is_ambiguous reuses that decision and
 * then adds the wider YAML 1.1 forms. Writer::text pairs it with needs_double_quotes, which looks
 * at the bytes and not at the meaning. The functions keep no state and work on views, so they can
 * be called in any order.
 */
#include "proto/yaml_scalar.hpp"

namespace corvanta::proto::yaml {
namespace {

// Hand-written matchers rather than std::regex: libstdc++'s regex recurses
// once per character and would overflow the stack on a long text.

bool is_null_form(std::string_view t) {
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Number of leading characters of `t` from `pos` on that satisfy `pred`.
template <class P>
std::size_t span_of(std::string_view t, std::size_t pos, P pred) {
    // A `pos` at or past the end gives 0, so callers may pass i + 1 without a bounds check.
    std::size_t n = pos;
    while (n < t.size() && pred(t[n])) ++n;
    return n - pos;
}

template <class P>
bool all_of_nonempty(std::string_view t, P pred) {
    return !t.empty() && span_of(t, 0, pred) == t.size();
}

// Takes off one sign at most: "--1" keeps a "-" and then fails the digit tests.
std::string_view drop_sign(std::string_view t) {
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
    return t;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool core_int(std::string_view t) {
    // The prefixes are tested with the sign still on, so "-0x1F" falls through to the decimal test
    // and fails at the "x". A bare "0x" fails for want of digits.
    if (t.starts_with("0o")) return all_of_nonempty(t.substr(2), is_oct);
    if (t.starts_with("0x")) return all_of_nonempty(t.substr(2), is_hex);
    return all_of_nonempty(drop_sign(t), is_dec);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool core_float(std::string_view t) {
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
    std::string_view u = drop_sign(t);
    if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
    std::size_t i = span_of(u, 0, is_dec);
    const bool int_digits = i > 0;
    if (i < u.size() && u[i] == '.') {
        std::size_t frac = span_of(u, i + 1, is_dec);
        // "5." and ".5" pass, a lone "." does not.
        if (!int_digits && frac == 0) return false;
        i += 1 + frac;
    } else if (!int_digits) {
        return false;
    }
    if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
        ++i;
        if (i < u.size() && (u[i] == '-' || u[i] == '+')) ++i;
        std::size_t exp = span_of(u, i, is_dec);
        if (exp == 0) return false;
        i += exp;
    }
    // Leftover characters make it no number: "1.2.3" stops at the second dot, with i at 3 of 5.
    return i == u.size();
}

// What YAML 1.1 readers take as booleans, numbers or the merge key, beyond
// the core schema. Deliberately generous: a needless quote costs nothing.
bool yaml11_extra(std::string_view t) {
    static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no", "No",
                                                 "NO", "on", "On",  "ON",  "off", "Off", "OFF", "<<", "="};
    for (auto w : words)
        if (t == w) return true;
    // Unlike in core_int, the sign goes before the prefixes are tested, so "-0x1F" counts here.
    std::string_view u = drop_sign(t);
    auto dec_ = [](char c) { return is_dec(c) || c == '_'; };
    if (u.starts_with("0b")) return all_of_nonempty(u.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (u.starts_with("0x")) return all_of_nonempty(u.substr(2), [](char c) { return is_hex(c) || c == '_'; });
    // A lone sign ends here; front() below needs a character.
    if (u.empty()) return false;
    // Integers with underscores or leading zeros, and sexagesimal numbers
    // (1:20, 12:30:45.5).
    if (is_dec(u.front()) && all_of_nonempty(u, [&](char c) { return dec_(c) || c == ':' || c == '.'; }) &&
        u.find('.') == u.rfind('.'))
        return true;
    // Floats: ([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?
    std::size_t i = 0;
    if (is_dec(u.front())) i = span_of(u, 0, dec_);
    if (i >= u.size() || u[i] != '.') return false;
    i += 1 + span_of(u, i + 1, dec_);
    if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
        ++i;
        if (i >= u.size() || (u[i] != '-' && u[i] != '+')) return false;
        ++i;
        std::size_t exp = span_of(u, i, is_dec);
        if (exp == 0) return false;
        i += exp;
    }
    return i == u.size();
}

}  // namespace

std::optional<bool> parse_bool(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

ScalarType resolve_plain(std::string_view t) {
    if (is_null_form(t)) return ScalarType::Null;
    // Tests whether a value is present, not the value itself, so "false" is a Bool too.
    if (parse_bool(t)) return ScalarType::Bool;
    // Cheap pre-check: every number starts with a sign, a digit or a dot.
    char c = t.front();
    if (!(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9'))) return ScalarType::String;
    // Must come before core_float, which also accepts plain digits such as "12".
    if (core_int(t)) return ScalarType::Int;
    if (core_float(t)) return ScalarType::Float;
    return ScalarType::String;
}

std::optional<IntValue> parse_int(std::string_view t) {
    // From here on every digit is known to be valid for its base, so the loop below does not
    // check.
    if (!core_int(t)) return std::nullopt;
    IntValue v;
    unsigned base = 10;
    if (t.front() == '-' || t.front() == '+') {
        // "-0" gives negative with magnitude 0.
        v.negative = t.front() == '-';
        t.remove_prefix(1);
    } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
        base = t[1] == 'x' ? 16 : 8;
        t.remove_prefix(2);
    }
    for (char ch : t) {
        // Digits sort before letters in ASCII, and 0x20 folds upper case to lower: "F" becomes
        // "f", 15.
        unsigned d = ch <= '9' ? unsigned(ch - '0') : unsigned((ch | 0x20) - 'a' + 10);
        // Tested before multiplying, since the product itself could wrap. With 1844674407370955161
        // read so far, a last digit 5 just fits UINT64_MAX, while a 6 lowers the limit to ...160
        // and overflows.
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
    return yaml11_extra(t);
}

bool needs_double_quotes(std::string_view t) {
    // Keeps front() and back() valid; the empty text is caught as a null form by
    // plain_is_ambiguous.
    if (t.empty()) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(t.front()) || blank(t.back())) return true;
    for (std::size_t i = 0; i < t.size();) {
        auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            // Line breaks must be caught here: the writer later indents whole lines and relies on
            // each scalar staying on one.
            if (b < 0x20 || b == 0x7F) return true;
            ++i;
            continue;
        }
        int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > t.size()) return true;  // not UTF-8: let the emitter refuse it
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 80
        // A8 goes 0x2, 0x80, 0x2028, a line separator.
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
